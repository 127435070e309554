// The image services of reading devices over their ReadData: previews, pixels, metadata, the
// streaming of a capture with read-ahead and retries, and deletion on the camera.
#include "camera/device/CameraDevicePixelRead.h"

#include "camera/device/ParameterNames.h"
#include "camera/device/PixelReadAnalysis.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Task.h"
#include "core/foundation/WholeFileWrite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace CameraDevice {

namespace {

constexpr uint32_t kMinimumBlockSize = 4096;
// A header that runs past the first block must be at least this long: shorter ones come from
// a capture cut below its own header.
constexpr uint32_t kMinimumLongHeader = 4001;
constexpr uint32_t kSlowJoinMs = 300;


bool IsCompleteCapture(const sCameraDeviceImage& image)
{
    return image.kind == kImageMemoryCameraData && image.state == 3;
}

// Writes the header into the Logs folder of the support folder under a name no other dump
// has: the image number and the first free serial number.
void DumpHeader(const uint8_t* header, uint32_t size, uint32_t index)
{
    for (int serial = 1; serial <= 10000; ++serial) {
        const std::string path = GetLogFilePath("dumpHeader-" + std::to_string(index) + "-" +
                                                std::to_string(serial) + ".3fr");
        if (path.empty()) {
            CCameraDevice::Log("Error! CCameraDevicePixelRead::ReadImageData() no folder for the header dump");
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (std::filesystem::exists(path, ec) || ec)
            continue;
        if (WriteFileWhole(path, std::string(reinterpret_cast<const char*>(header), size)))
            CCameraDevice::Log("ReadImageData() header of %u bytes dumped to %s", size, path.c_str());
        return;
    }
    CCameraDevice::Log("Error! CCameraDevicePixelRead::ReadImageData() no free name for the header dump");
}

// The read-ahead of one ReadImageData call: a worker thread that runs one job at a time (the
// read of the next block, or the deletion on the camera after the last block) while the
// consumer handles the current block. The worker starts with the first job and is joined when
// the call ends, so it never outlives the call.
//
// A job the worker has not begun when the consumer needs it is taken back and run by the
// consumer: waking a thread can take longer on a busy machine than a quick consumer takes for
// its block, and the read must not wait for that. Each job runs once, on one of the two
// threads, so the device's ReadData and Action are never called at the same time, and blocks
// are still read in stream order.
class CReadAhead {
public:
    using Job = std::function<ResultCode()>;

    CReadAhead() = default;
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;
    ~CReadAhead()
    {
        Drop();
        mState.store(kStop, std::memory_order_release);
        mState.notify_all();
        if (mThread.joinable())
            mThread.join();
    }

    /// Hands the worker its next job; the one before must have been taken or dropped.
    void Post(Job job)
    {
        mJob = std::move(job);
        mState.store(kPosted, std::memory_order_release);
        if (!mThread.joinable()) {
            mThread = std::thread([this] { Work(); });
        } else if (mLate < kLateBeforeBackOff || ++mPostsSinceWake >= kProbeEvery) {
            mPostsSinceWake = 0;
            mState.notify_all();
        }
    }

    /// The result of the posted job: run here when the worker has not begun it, else waited
    /// for. kVarOK when nothing was posted.
    ResultCode Take()
    {
        int state = kPosted;
        if (mState.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel)) {
            mLate = std::min(mLate + 1, kLateBeforeBackOff);
            return std::exchange(mJob, nullptr)();
        }
        mLate = 0;
        state = WaitWhileRunning(state);
        if (state != kDone)
            return kVarOK;
        mState.store(kIdle, std::memory_order_relaxed);
        return mResult;
    }

    /// Drops the posted job when the worker has not begun it, else waits for it to end.
    void Drop()
    {
        int state = kPosted;
        if (mState.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel)) {
            mJob = nullptr;
            return;
        }
        if (WaitWhileRunning(state) == kDone)
            mState.store(kIdle, std::memory_order_relaxed);
    }

private:
    // kPosted → kRunning by the worker or → kIdle by the consumer, whichever comes first;
    // kRunning → kDone by the worker; kDone → kIdle by the consumer. The state is all the two
    // threads share beside the job and its result, which it hands over: no lock is taken,
    // so the consumer never waits for the worker merely to look at a job it then leaves.
    enum : int { kIdle, kPosted, kRunning, kDone, kStop };

    // Waking the worker costs the consumer a system call on every block. A worker that has
    // not begun its last few jobs when the consumer came for them (a consumer quicker than a
    // thread's wake-up) is only woken for every kProbeEvery-th job until it is in time again.
    static constexpr int kLateBeforeBackOff = 4;
    static constexpr int kProbeEvery = 8;

    int WaitWhileRunning(int state)
    {
        while (state == kRunning) {
            mState.wait(kRunning, std::memory_order_acquire);
            state = mState.load(std::memory_order_acquire);
        }
        return state;
    }

    void Work()
    {
        SetCurrentThreadName("ReadAhead");
        for (;;) {
            int state = mState.load(std::memory_order_acquire);
            if (state == kStop)
                return;
            if (state == kPosted && mState.compare_exchange_strong(state, kRunning, std::memory_order_acq_rel)) {
                mResult = std::exchange(mJob, nullptr)();
                mState.store(kDone, std::memory_order_release);
                mState.notify_all();
                continue;
            }
            mState.wait(state, std::memory_order_acquire);
        }
    }

    std::atomic<int> mState{kIdle};
    Job mJob;                     // written before kPosted, taken by whoever leaves kPosted
    ResultCode mResult = kVarOK;  // written before kDone
    int mLate = 0;                // the consumer's own: jobs in a row it took back
    int mPostsSinceWake = 0;      // the consumer's own
    std::thread mThread;
};

// One read of `length` bytes at `offset`: a device that delivers another count fails the
// read, so that no block is passed on with bytes the camera never sent.
ResultCode ReadWholeBlock(CCameraDevice& device, Location location, uint32_t offset, uint8_t* buffer,
                          uint32_t length)
{
    uint32_t n = length;
    ResultCode result = device.ReadData(location, offset, buffer, n);
    if (result == kVarOK && n != length) {
        CCameraDevice::Log("Error! CCameraDevicePixelRead::ReadImageData() read %u of %u bytes at %u", n, length,
                           offset);
        result = kDeviceFailed;
    }
    return result;
}

}  // namespace

CCameraDevicePixelRead::CCameraDevicePixelRead() = default;

CCameraDevicePixelRead::~CCameraDevicePixelRead()
{
    if (!mReaderTask)
        return;
    mReaderTask->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    CThreadMessage reply;
    while (mReaderTask->GetReply(reply, true) && reply.GetType() != CThreadMessage::kQuit) {
    }
    mReaderTask.reset();
}

void CCameraDevicePixelRead::SetReaderTask(std::unique_ptr<CTask> task)
{
    mReaderTask = std::move(task);
    mReaderBusy = false;
}

bool CCameraDevicePixelRead::SignalReader()
{
    if (!mReaderTask)
        return true;
    if (mReaderBusy) {
        CThreadMessage reply;
        while (mReaderTask->GetReply(reply, true) && reply.GetType() != CThreadMessage::kWork) {
        }
        mReaderBusy = false;
    }
    mReaderTask->PostCommand(CThreadMessage(CThreadMessage::kWork));
    mReaderBusy = true;
    return true;
}

std::vector<uint8_t> CCameraDevicePixelRead::TakeBlockBuffer()
{
    std::lock_guard<std::mutex> lock(mBlockBufferLock);
    return std::exchange(mBlockBuffer, {});
}

void CCameraDevicePixelRead::GiveBackBlockBuffer(std::vector<uint8_t> buffer)
{
    std::lock_guard<std::mutex> lock(mBlockBufferLock);
    mBlockBuffer = std::move(buffer);
}

RawStreamReader CCameraDevicePixelRead::CaptureReader(const sCameraDeviceImage& image)
{
    const Location location = MakeLocation(image.kind, image.index);
    return [this, location](uint64_t offset, uint64_t& size, uint8_t* buffer) -> int {
        if (offset > std::numeric_limits<uint32_t>::max()) {
            size = 0;
            return kDeviceInvalidArgument;
        }
        uint32_t n = uint32_t(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
        const ResultCode result = ReadData(location, uint32_t(offset), buffer, n);
        size = std::min<uint64_t>(n, size);
        return result;
    };
}

ResultCode CCameraDevicePixelRead::ReadPixelsInterpret(std::unique_ptr<CRawImageInterpreter>& interpreter,
                                                       const sCameraDeviceImage& image,
                                                       sCameraDeviceImageFormat& format)
{
    interpreter = std::make_unique<CRawImageInterpreter>(CaptureReader(image));
    std::vector<sCameraDeviceImageFormat> list;
    if (!interpreter->InterpretImageFormats(list, false) || list.size() != 1)
        return kDeviceImageUnusable;
    format = list[0];
    return kVarOK;
}

ResultCode CCameraDevicePixelRead::ReadPreview(sCameraDeviceImage image, uint8_t* buffer, uint64_t bufferSize,
                                               sCameraDeviceImageFormat& format, const PreviewAllocator& allocate)
{
    const double wanted = double(format.width) * double(format.height);
    if (!(wanted > 0))
        return kDeviceInvalidArgument;
    CRawImageInterpreter interpreter(CaptureReader(image));
    std::vector<sCameraDeviceImageFormat> list;
    if (!interpreter.InterpretImageFormats(list, true) || list.empty())
        return kDeviceImageUnusable;
    const sCameraDeviceImageFormat* chosen = nullptr;
    double best = 0;
    for (const sCameraDeviceImageFormat& f : list) {
        if (f.bits != format.bits)
            continue;
        const double pixels = double(f.width) * double(f.height);
        const double ratio = pixels > wanted ? pixels / wanted : wanted / pixels;
        if (chosen == nullptr || ratio < best) {
            chosen = &f;
            best = ratio;
        }
    }
    if (chosen == nullptr)
        return kDeviceImageUnusable;
    const bool compressed = format.compressed;
    format = *chosen;
    format.compressed = compressed;
    const double pixels = double(format.width) * double(format.height);
    format.scale = wanted >= pixels ? 1 : int((std::sqrt(wanted - 1) + std::sqrt(pixels)) / std::sqrt(wanted));
    if (buffer != nullptr)
        return interpreter.ReadImageBytes(buffer, bufferSize, format) ? kVarOK : kDeviceFailed;
    if (!allocate || format.size <= 0)
        return kVarOK;
    // The read writes format.size bytes whatever the scale: that is what is asked for.
    uint8_t* allocated = allocate(uint32_t(format.size));
    if (allocated == nullptr)
        return kVarOK;
    return interpreter.ReadImageBytes(allocated, uint32_t(format.size), format) ? kVarOK : kDeviceFailed;
}

ResultCode CCameraDevicePixelRead::ReadImageBlock(uint8_t* buffer, uint32_t& length, sCameraDeviceImage image)
{
    return ReadData(MakeLocation(image.kind, image.index), 0, buffer, length);
}

ResultCode CCameraDevicePixelRead::ReadPixels(uint8_t* pixels, sCameraDeviceImageFormat& format,
                                              sCameraDeviceImage image)
{
    const bool acceptCompressed = format.compressed;
    const int capacity = std::max(format.size, 0);
    std::unique_ptr<CRawImageInterpreter> interpreter;
    const ResultCode result = ReadPixelsInterpret(interpreter, image, format);
    if (result != kVarOK)
        return result;
    format.size = std::min(format.size, capacity);
    if (!acceptCompressed)
        format.compressed = false;
    return interpreter->ReadImageBytes(pixels, uint64_t(capacity), format) ? kVarOK : kDeviceFailed;
}

ResultCode CCameraDevicePixelRead::ReadMeta(sCameraDeviceImage image, tParameterMap& map)
{
    map.clear();
    CRawImageInterpreter interpreter(CaptureReader(image));
    return interpreter.ReadMetadata(map) ? kVarOK : kDeviceImageUnusable;
}

ResultCode CCameraDevicePixelRead::DeleteImageData(sCameraDeviceImage image)
{
    const uint32_t start = Now();
    int ignore = 0;
    GetDebugInt("IgnoreCaptures", ignore);
    std::fprintf(stderr, "BURST: DeleteImageData %u\n", image.index);
    ResultCode result = kDeviceInvalidArgument;
    if (IsCompleteCapture(image)) {
        result = kVarOK;
        int32_t blockSize = 0;
        if (ignore >= 2 && ReadParameterInt(*this, FullParameterName(kParamMaxBlockSize), blockSize) == kVarOK &&
            blockSize > 0) {
            std::vector<uint8_t> scratch(static_cast<size_t>(blockSize));
            const Location location = MakeLocation(image.kind, image.index);
            for (uint32_t p = 0; p < image.size;) {
                uint32_t n = std::min<uint32_t>(uint32_t(blockSize), image.size - p);
                result = ReadData(location, p, scratch.data(), n);
                if (result != kVarOK || n == 0)
                    break;
                p += std::min<uint32_t>(n, image.size - p);
            }
        }
        if (CanDoAction(kDeleteCaptureAction, &image) == kVarOK)
            Action(kDeleteCaptureAction, &image);
    }
    std::fprintf(stderr, "BURST: DeleteImageData %u %ums %x\n", image.index, Now() - start, unsigned(result));
    return result;
}

ResultCode CCameraDevicePixelRead::ReadImageData(const ImageDataSink& sink, const ImagePixelSink& /*pixelSink*/,
                                                 sCameraDeviceImage image)
{
    const bool readAhead = !IsDebugKey("ReadImageDataWithoutThread");
    const bool dump = IsDebugKey("Dump3FRHeader");
    const bool analyse = IsDebugKey("ReadImageDataAnalyse");
    int retryKey = 3;
    GetDebugInt("ReadImageDataRetry", retryKey);
    std::fprintf(stderr, "BURST: ReadImageData %u\n", image.index);

    ResultCode result = kVarOK;
    bool retried = false;
    if (!IsCompleteCapture(image)) {
        result = kDeviceInvalidArgument;
    } else {
        const Location location = MakeLocation(image.kind, image.index);
        int32_t blockSize = 0;
        result = ReadParameterInt(*this, FullParameterName(kParamMaxBlockSize), blockSize);
        if (result == kVarOK && blockSize < int32_t(kMinimumBlockSize)) {
            Log("ReadImageData() blockSize was %d", blockSize);
            result = kDeviceFailed;
        }
        const bool canDelete = CanDoAction(kDeleteCaptureAction, &image) == kVarOK;
        std::atomic<bool> deleted{false};
        if (result == kVarOK) {
            const uint32_t block = uint32_t(blockSize);
            int retries = canDelete ? std::max(retryKey, 0) : 0;
            std::vector<uint8_t> buffer = TakeBlockBuffer();
            for (;;) {
                CReadAhead ahead;
                // What the read-ahead was last given and not yet taken back.
                enum class eAhead { kNone, kRead, kDelete } posted = eAhead::kNone;
                uint32_t aheadLength = 0;
                uint32_t aheadBufferOffset = 0;
                std::vector<uint8_t> header;
                sCameraDeviceImageFormat format;
                CPixelReadAnalysis analysis;
                uint32_t h = 0;
                bool collecting = false;
                int half = 0;
                uint32_t p = 0;
                // Until the consumer has shown how long it takes over a block, its pace at
                // the end of the last call stands (the same consumer, as a rule).
                bool aheadWorth = mReadAheadLastWorth;
                result = kVarOK;
                auto startAhead = [&](uint32_t offset, uint32_t length) {
                    aheadBufferOffset = uint32_t(1 - half) * block;
                    aheadLength = length;
                    uint8_t* target = buffer.data() + aheadBufferOffset;
                    ahead.Post([this, location, offset, target, length] {
                        return ReadWholeBlock(*this, location, offset, target, length);
                    });
                    posted = eAhead::kRead;
                };
                while (p < image.size && result == kVarOK) {
                    uint32_t length = std::min(block, image.size - p);
                    // Kept from the last capture when the block size is the same: a fresh
                    // buffer of several MiB costs its page faults on every capture.
                    const size_t bufferSize = size_t(block) * (readAhead ? 2 : 1);
                    if (buffer.size() != bufferSize) {
                        buffer.clear();
                        buffer.shrink_to_fit();
                        buffer.assign(bufferSize, 0);
                    }
                    bool aheadStarted = false;
                    if (posted == eAhead::kRead) {
                        result = ahead.Take();
                        posted = eAhead::kNone;
                        length = aheadLength;
                    } else {
                        result = ReadWholeBlock(*this, location, p, buffer.data() + size_t(half) * block, length);
                    }
                    if (result != kVarOK)
                        break;
                    const auto handlingStart = std::chrono::steady_clock::now();
                    uint8_t* current = buffer.data() + size_t(half) * block;
                    const bool last = uint64_t(p) + length >= image.size;
                    if (!sink) {
                        p += length;
                        continue;
                    }
                    if (p == 0) {
                        CRawImageInterpreter interpreter;
                        interpreter.AddBlock(0, length, current);
                        std::vector<sCameraDeviceImageFormat> list;
                        interpreter.InterpretImageFormats(list, false);
                        if (list.size() != 1) {
                            std::string bytes;
                            char hex[8];
                            for (uint32_t i = 0; i < std::min<uint32_t>(length, 16); ++i) {
                                std::snprintf(hex, sizeof hex, " 0x%02x", current[i]);
                                bytes += hex;
                            }
                            Log("ReadImageData() InterpretImageFormats %d %s", int(list.size()), bytes.c_str());
                            result = kDeviceImageUnusable;
                            break;
                        }
                        format = list[0];
                        // The header size is the camera's word: it must lie within the
                        // capture before anything is sized by it.
                        if (format.offset < 0 || uint32_t(format.offset) > image.size) {
                            Log("ReadImageData() InterpretImageFormats header %d beyond capture %u", format.offset,
                                image.size);
                            result = kDeviceImageUnusable;
                            break;
                        }
                        h = uint32_t(format.offset);
                        analysis.Begin(format, h, interpreter.IsLittleEndian());
                        if (h > length) {
                            if (h < kMinimumLongHeader) {
                                Log("ReadImageData() InterpretImageFormats %d/%d", int(h), int(length));
                                result = kDeviceImageUnusable;
                                break;
                            }
                            int32_t extra = 0;
                            if (ReadParameterInt(*this, FullParameterName(kParamMinDataBlockSize), extra) != kVarOK)
                                extra = 0;
                            extra = std::clamp<int32_t>(extra, 0, int32_t(block));
                            header.assign((uint64_t(h) + 1023) / 1024 * 1024 + uint32_t(extra), 0);
                            std::memcpy(header.data(), current, length);
                            collecting = true;
                        } else {
                            if (readAhead && aheadWorth && image.size > length) {
                                startAhead(length, std::min(block, image.size - length));
                                aheadStarted = true;
                            }
                            sink(current, 0, h, false);
                            if (analyse && !analysis.Feed(current + h, h, length - h)) {
                                result = kDeviceFailed;
                                break;
                            }
                            sink(current + h, h, length - h, last);
                        }
                    } else {
                        const uint8_t* data = current;
                        uint32_t dataOffset = p, dataLength = length;
                        if (collecting) {
                            const uint32_t take = std::min(length, h - p);
                            std::memcpy(header.data() + p, current, take);
                            if (p + take >= h) {
                                collecting = false;
                                if (dump)
                                    DumpHeader(header.data(), h, image.index);
                                sink(header.data(), 0, h, false);
                                data = current + take;
                                dataOffset = h;
                                dataLength = length - take;
                            }
                        }
                        if (!collecting) {
                            if (analyse && !analysis.Feed(data, dataOffset, dataLength)) {
                                result = kDeviceFailed;
                                break;
                            }
                            if (readAhead && aheadWorth) {
                                if (!last) {
                                    startAhead(p + length, std::min(block, image.size - (p + length)));
                                    aheadStarted = true;
                                } else if (canDelete) {
                                    ahead.Post([this, &deleted, image]() mutable {
                                        Action(kDeleteCaptureAction, &image);
                                        deleted = true;
                                        return kVarOK;
                                    });
                                    posted = eAhead::kDelete;
                                }
                            }
                            if (dataLength > 0 || last)
                                sink(data, dataOffset, dataLength, last);
                        }
                    }
                    if (aheadStarted)
                        half = 1 - half;
                    p += length;
                    // Below mReadAheadWorth the hand-over to the read-ahead thread and back
                    // (two thread wake-ups) costs more than the overlap saves.
                    aheadWorth = std::chrono::steady_clock::now() - handlingStart >= mReadAheadWorth;
                }
                mReadAheadLastWorth = aheadWorth;
                // A block read ahead of a pass that ended early is not needed: dropped when
                // not yet begun, else waited for. The deletion, posted only after the last
                // block, is never outstanding beside a read.
                if (posted == eAhead::kRead) {
                    Log("CCameraDevicePixelRead::ReadImageData({%d,%d, %d, %d}) 0x%x ReadThread active %d %c",
                        image.kind, int(image.index), int(image.size), image.state, unsigned(result),
                        int(aheadBufferOffset), 'F');
                    const uint32_t waitStart = Now();
                    ahead.Drop();
                    const uint32_t waited = Now() - waitStart;
                    if (waited > kSlowJoinMs)
                        Log("CCameraDevicePixelRead::ReadImageData({%d,%d, %d, %d}) 0x%x ReadThread active %d %c %ums",
                            image.kind, int(image.index), int(image.size), image.state, unsigned(result),
                            int(aheadBufferOffset), 'F', waited);
                } else if (posted == eAhead::kDelete) {
                    ahead.Take();
                }
                posted = eAhead::kNone;
                if (result == kVarOK || retries <= 0)
                    break;
                Log("CCameraDevicePixelRead::ReadImageData({%d,%d, %d, %d}) 0x%x ReTry %d pos %d", image.kind,
                    int(image.index), int(image.size), image.state, unsigned(result), retries, int(p));
                --retries;
                retried = true;
            }
            GiveBackBlockBuffer(std::move(buffer));
        }
        // A capture that could not be read stays on the camera: deleting it there would lose it.
        if (canDelete && !deleted && result == kVarOK)
            Action(kDeleteCaptureAction, &image);
    }
    if (result != kVarOK || retried)
        Trace("CCameraDevicePixelRead::ReadImageData({%d,%d, %d, %d}) 0x%x", image.kind, int(image.index),
              int(image.size), image.state, unsigned(result));
    std::fprintf(stderr, "BURST: ReadImageData %u (%d) %x\n", image.index, -1, unsigned(result));
    return result;
}

}  // namespace CameraDevice
