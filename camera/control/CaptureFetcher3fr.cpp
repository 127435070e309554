/*
 * Writes each capture's bytes into its own 3FR file as they come from the camera.
 * CreateNewCaptureData opens the file and writes its start, FetchCaptureData appends the image
 * blocks, and after the last block it calls OnCaptureDone, which on a classic link goes back and
 * overwrites the header area. The calibration block and the last valid header are kept between
 * captures: one spares repeated device reads, the other stands in for a damaged header.
 * FetchCaptureData and OnCaptureDone take fMutex for stream writes and capture state, and device
 * calls run between BeginDevice and EndDevice.
 */
#include "camera/control/CaptureFetcher3fr.h"

#include "camera/control/Camera.h"
#include "camera/control/TaskSaveCaptures.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/ThreadMessage.h"
#include "core/metadata/GPSHelper.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace CameraControl {

namespace {

// The destructor passes ten times this value to StopThread, so 10000.
constexpr uint32_t kSaveQuitPollMs = 1000;
constexpr uint16_t kImageWidthTag = 256;
constexpr uint16_t kExifTag = 34665;
constexpr uint16_t kRawDataUniqueIDTag = 50781;
constexpr uint16_t kImageUniqueIDTag = 42016;
constexpr uint16_t kByteType = 1;
constexpr uint16_t kAsciiType = 2;
constexpr uint16_t kShortType = 3;
constexpr uint16_t kLongType = 4;

// No bounds check here: callers first establish that the bytes exist, through IsLittleEndianTiff,
// EntryCount or ValuePlace.
uint16_t Get16(const std::vector<uint8_t>& b, uint64_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at)
{
    // Each byte is widened before its shift, since a promoted int shifted by 24 could run into the
    // sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

bool IsLittleEndianTiff(const std::vector<uint8_t>& b)
{
    // The 8 bytes are the byte order mark, the number 42 and the offset of the first IFD. The
    // header checks here then take the first IFD to start at byte 8, directly behind them.
    return b.size() >= 8 && b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00;
}

// The entry count of the IFD at `at` when all its entries and the next-IFD word lie in the
// header; 0 otherwise.
uint32_t EntryCount(const std::vector<uint8_t>& b, uint64_t at)
{
    // Testing at > size first keeps the unsigned subtraction from wrapping; the two bytes asked
    // for are the entry count itself.
    if (at > b.size() || b.size() - at < 2)
        return 0;
    const uint32_t n = Get16(b, at);
    // Each entry takes 12 bytes, and the 6 are the count (2) plus the next-IFD word (4). Ten
    // entries therefore need 126 bytes from `at`.
    return uint64_t(n) * 12 + 6 <= b.size() - at ? n : 0;
}

// The place of an entry's values when they lie wholly in the header, else none.
std::optional<uint64_t> ValuePlace(const std::vector<uint8_t>& b, uint64_t entry, uint64_t bytes)
{
    // TIFF keeps values of up to 4 bytes inside the entry, at its byte 8; for longer ones that
    // word is an offset from the start of the header.
    const uint64_t place = bytes <= 4 ? entry + 8 : Get32(b, entry + 8);
    if (place > b.size() || bytes > b.size() - place)
        return std::nullopt;
    return place;
}

}  // namespace

CCaptureFetcher3fr::CCaptureFetcher3fr(CCamera* camera, CTaskManager* taskManager, int32_t value, bool saveTask,
                                       ::CCameraMemory* memory, CGPSStack* gpsStack)
    : CCaptureFetcher(camera, taskManager, value),
      fSaveTaskEnabled(saveTask),
      fZeroBlock(kZeroBlockSize, 0),
      fCameraMemory(memory),
      fGpsStack(gpsStack)
{
    fHeaderMode = 1;  // every 3FR header owns its preview
    // Without a task manager, or without saveTask, fSaveTask stays null and CanFetch sets no
    // limit.
    if (fSaveTaskEnabled && taskManager != nullptr) {
        fSaveTask = std::make_shared<CTaskSaveCaptures>(taskManager->CreateMutex());
        // An id of 0 means the task was not added. Dropping the pointer makes CanFetch and the
        // destructor behave as if no save task had been asked for.
        if (taskManager->AddTask(fSaveTask) == 0) {
            DebugLog("Error! CCaptureFetcher3fr the save task could not be started");
            fSaveTask.reset();
        }
    }
}

CCaptureFetcher3fr::~CCaptureFetcher3fr()
{
    // The fetch task calls this class's operations: it ends before anything of it goes.
    StopTasks();
    // The save task goes after the fetch task, as CanFetch still looks at its queue. It is told to
    // quit, stopped and taken from the task manager before this reference is released.
    if (fSaveTask != nullptr) {
        fSaveTask->PostCommand(CThreadMessage(CThreadMessage::kQuit));
        fSaveTask->StopThread(kSaveQuitPollMs * 10);
        if (fTaskManager != nullptr && fSaveTask->GetId() != 0)
            fTaskManager->RemoveTask(fSaveTask->GetId());
        fSaveTask.reset();
    }
}

uint32_t CCaptureFetcher3fr::NextCaptureNumber() const
{
    return uint32_t(fNameHandler.fSequenceCounter);
}

bool CCaptureFetcher3fr::CanFetch()
{
    if (fSaveTask == nullptr)
        return true;
    // Holds back fetching while saving lags: with the default limit of 3, two queued saves and a
    // capture count of 2 still allow a fetch, while a third of either refuses it.
    return fSaveTask->QueueLength() < size_t(fMaxSaveBacklog) && CaptureCount(true) <= 2;
}

ResultCode CCaptureFetcher3fr::ReadCalibration(uint64_t size)
{
    // A run of captures with the same calibration size asks the device only once; a changed size
    // discards the old block.
    if (size == fCalibrationSize)
        return kVarOK;
    fCalibrationBlock.clear();
    fCalibrationSize = size;
    if (size == 0)
        return kVarERROR;
    // EndDevice is called only when BeginDevice gave a device, so the null branch returns without
    // it.
    CameraDevice::CCameraDevicePixelRead* device = BeginDevice("ReadCalibration");
    if (device == nullptr) {
        fCalibrationBlock.assign(size, 0);
        return CameraDevice::kDeviceNotConnected;
    }
    int32_t unit = 0;
    uint64_t rounded = size;
    // Rounds up to whole device blocks: size 1000 with unit 512 gives 1511 / 512 = 2 blocks, so
    // 1024 bytes. When the parameter is missing or not positive, the exact size is read.
    if (CameraDevice::ReadParameterInt(*device, "Device:CalibrationBlockSize", unit) == kVarOK && unit > 0)
        rounded = (size + uint64_t(unit) - 1) / uint64_t(unit) * uint64_t(unit);
    // Filled with zeros first, so whatever the device does not deliver stays zero in the file. The
    // block may end up longer than the size asked for; CreateNewCaptureData cuts it back.
    fCalibrationBlock.assign(rounded, 0);
    uint32_t length = uint32_t(std::min<uint64_t>(rounded, UINT32_MAX));
    const ResultCode result = device->ReadData(CameraDevice::MakeLocation(CameraDevice::kCalibrationCameraData, 1), 0,
                                               fCalibrationBlock.data(), length);
    EndDevice();
    return result;
}

bool CCaptureFetcher3fr::WriteZeros(CStream& stream, uint64_t count)
{
    while (count > 0) {
        // Padding goes out in pieces of the shared zero block: 2.5 MiB becomes two writes of 1 MiB
        // and one of 0.5 MiB. A count of 0 writes nothing and succeeds.
        const uint32_t piece = uint32_t(std::min<uint64_t>(count, kZeroBlockSize));
        if (stream.WriteBytes(fZeroBlock.data(), piece) < 0)
            return false;
        count -= piece;
    }
    return true;
}

// Has three outcomes: null when the classic layout cannot fit, a CCaptureData without a stream
// when no file could be opened, and otherwise one that owns the open stream, positioned behind the
// file's start.
std::unique_ptr<CCaptureData> CCaptureFetcher3fr::CreateNewCaptureData(uint32_t id, const uint8_t* bytes,
                                                                       uint32_t size,
                                                                       const std::shared_ptr<sCaptureHeader>& header)
{
    bool classic = false;
    // Without a device `classic` stays false and the bytes are written just as given. The device
    // is released here because ReadCalibration begins it again itself.
    if (CameraDevice::CCameraDevicePixelRead* device = BeginDevice("CreateNewCaptureData")) {
        classic = device->IsClassicLink();
        EndDevice();
    }
    // h is the header length, c the calibration length and d the offset where raw data begins. A
    // missing header record makes all three 0, which passes the check below and adds no padding.
    const uint64_t h = header != nullptr ? header->picture.headerSize : 0;
    const uint64_t c = header != nullptr ? header->picture.correctionData[1] : 0;
    const uint64_t d = header != nullptr ? uint32_t(header->picture.rawOffset) : 0;
    // h > d is tested first, so d - h cannot wrap in the second test. With h = 4096, c = 8192 and
    // d = 16384 the layout fits and leaves 4096 bytes of padding.
    if (classic && (h > d || c > d - h || c > kMaxCalibrationSize)) {
        // The layout would need negative padding or an absurd calibration block.
        DebugLog("Error! CCaptureFetcher3fr::CreateNewCaptureData( id: %ld ) header %llu + calibration %llu do not "
                 "fit before the data at %llu",
                 long(id), (unsigned long long)h, (unsigned long long)c, (unsigned long long)d);
        return nullptr;
    }
    // A failed read does not stop the file: calibration bytes that are missing from the block are
    // made up with zeros below.
    if (classic && ReadCalibration(c) < 0)
        DebugLog("ReadCalibration( %ld ) failed", long(c));
    if (gStreamFactory == nullptr)
        InitStreamFactory();
    CFileSpec spec = CreateUniqueCaptureFile(fNameHandler, fDestination, ".3fr", nullptr);
    std::unique_ptr<CStream> stream;
    if (!spec.GetFullPath().empty()) {
        spec.SetAccess(CFileSpec::kReadWrite);
        stream = gStreamFactory->NewFileStream(spec);
    }
    if (stream == nullptr) {
        DebugLog("CCaptureFetcher3fr::CreateNewCaptureData - could not create stream for id %ld", long(id));
        // An object without a stream lets the fetch go on; FetchCaptureData notices the missing
        // stream and drops the blocks.
        return std::make_unique<CCaptureData>();
    }
    bool written = true;
    try {
        if (!classic) {
            written = stream->WriteBytes(bytes, size) >= 0;
        } else {
            // Brings the header area to exactly h bytes: 3000 given bytes with h = 4096 are
            // followed by 1096 zeros, and bytes beyond h are left out. OnCaptureDone writes over
            // this area later.
            const uint32_t first = uint32_t(std::min<uint64_t>(size, h));
            written = stream->WriteBytes(bytes, first) >= 0 && WriteZeros(*stream, h - first);
            // The block can be longer than c through rounding, so a 1024-byte block with c = 1000
            // gives only 1000 bytes.
            const uint64_t calibration = std::min<uint64_t>(c, fCalibrationBlock.size());
            if (written && calibration > 0)
                written = stream->WriteBytes(fCalibrationBlock.data(), calibration) >= 0;
            // Tops up the calibration area to c, then pads to d. The parts add up to h + c + (d -
            // h - c) = d, so the first image block lands on the raw data offset.
            written = written && WriteZeros(*stream, c - calibration) && WriteZeros(*stream, d - (h + c));
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CCaptureFetcher3fr::CreateNewCaptureData( id: %ld ) %s", long(id), e.what());
        written = false;
    }
    if (!written)
        DebugLog("Error! CCaptureFetcher3fr::CreateNewCaptureData( id: %ld ) the file's start was not written",
                 long(id));
    // The second argument is the length of the start just laid out: d on a classic link, otherwise
    // the size of the given bytes.
    return std::make_unique<CCaptureData>(std::move(stream), uint32_t(classic ? d : size));
}

ResultCode CCaptureFetcher3fr::SetCaptureHeader(uint32_t id, const uint8_t* bytes, uint32_t size, bool replace,
                                                uint32_t index, uint32_t groupSize)
{
    // The base does the work and its result is returned unchanged; the look-up afterwards only
    // logs a capture that has no data or no stream.
    const ResultCode result = CCaptureFetcher::SetCaptureHeader(id, bytes, size, replace, index, groupSize);
    CCaptureData* data = CaptureDataForID(id);
    if (data == nullptr)
        DebugLog("CaptureDataForID( id: %d ) returned NULL", int(id));
    else if (data->GetStream() == nullptr)
        DebugLog("CaptureDataForID( id: %d ) RawStream is NULL", int(id));
    return result;
}

ResultCode CCaptureFetcher3fr::FetchCaptureData(uint32_t id, const uint8_t* data, uint64_t offset, uint32_t size,
                                                bool last)
{
    // Blocks are appended at the stream's current position, so they must arrive in order and
    // without gaps.
    static_cast<void>(offset);
    CCaptureData* cd = nullptr;
    CStream* stream = nullptr;
    {
        // Held from the look-up through the write, so the state and its stream are used under the
        // same lock that OnCaptureDone takes for its rewrite.
        CMutexProtector hold(fMutex.get());
        sCaptureState* state = StateOf(id);
        cd = state != nullptr ? state->data.get() : nullptr;
        stream = cd != nullptr ? cd->GetStream() : nullptr;
        // Blocks for an unknown capture, or for one without a file, are dropped with kVarOK, so
        // they do not count as a device failure.
        if (cd == nullptr) {
            DebugLog("CaptureDataForID( id: %d ) returned NULL", int(id));
            return kVarOK;
        }
        if (stream == nullptr) {
            DebugLog("CaptureDataForID( id: %d ) RawStream is NULL", int(id));
            return kVarOK;
        }
        bool written = true;
        try {
            // An empty block counts as written, so a last block of size 0 can still complete the
            // capture.
            written = size == 0 || stream->WriteBytes(data, size) >= 0;
        } catch (const std::exception& e) {
            DebugLog("Error! CCaptureFetcher3fr::FetchCaptureData( id: %d ) %s", int(id), e.what());
            written = false;
        }
        // A failed write marks both the state and the data and returns before `last` is looked at,
        // so this call does not mark the capture complete.
        if (!written) {
            state->failed = true;
            cd->fFetchFailed = true;
            return CameraDevice::kDeviceFailed;
        }
        state->received += size;
    }
    if (last) {
        // fMutex is free again at this point, which OnCaptureDone needs because it takes the mutex
        // itself.
        OnCaptureDone(id, cd);
        CMutexProtector hold(fMutex.get());
        // The state is looked up anew because the lock was released in between. Completion is
        // marked only now, after the header area has had its rewrite.
        if (sCaptureState* state = StateOf(id)) {
            state->data->MarkComplete();
            state->fetched = true;
        }
    }
    return kVarOK;
}

// Accepts a header by its structure and its first ImageWidth entry alone: the width must be a
// SHORT or LONG and not zero. No such entry, or one of another type, rejects the header.
bool CCaptureFetcher3fr::IsValidHeader(const std::vector<uint8_t>& header)
{
    if (!IsLittleEndianTiff(header))
        return false;
    // 12n + 14 bytes: the mark and offset (8), the count (2), the entries and the next-IFD word.
    const uint32_t n = EntryCount(header, 8);
    if (n == 0)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t entry = 10 + uint64_t(i) * 12;
        if (Get16(header, entry) != kImageWidthTag)
            continue;
        // A SHORT fills only the first two of the four value bytes, so the type decides how many
        // are read.
        const uint16_t type = Get16(header, entry + 2);
        if (type == kShortType)
            return Get16(header, entry + 8) != 0;
        if (type == kLongType)
            return Get32(header, entry + 8) != 0;
        return false;
    }
    return false;
}

bool CCaptureFetcher3fr::WriteGPSFix(std::vector<uint8_t>& header, uint64_t length, const sGPSFix& fix, uint32_t id)
{
    // The directories are rewritten in a copy limited to the bytes that go back into the
    // file: the header keeps its length, and a fix that does not fit leaves it as it was.
    length = std::min<uint64_t>(length, header.size());
    // Fewer than 8 bytes cannot hold even the TIFF header, so the copy would have no directory to
    // extend.
    if (!IsLittleEndianTiff(header) || length < 8)
        return false;
    std::vector<uint8_t> work(header.begin(), header.begin() + ptrdiff_t(length));
    bool written = false;
    try {
        CStreamDirectMemory stream(work.data(), work.size());
        CImageFileDirectory root(&stream, true, true);  // force: keep what was read
        // Read even when the image structure is not one this reader accepts: only the first
        // IFD's entries and links matter here, and those were read with their bounds checked.
        if (root.GetOffset() != 0 && root.GetNumberOfTags() > 0) {
            CImageFileDirectory* gps = root.AddSubDirectory(CGPSHelper::kGPSDirectoryTag);
            CGPSHelper helper(gps);
            helper.SetLatitude(fix.latitude);
            helper.SetLongitude(fix.longitude);
            helper.SetAltitude(fix.altitude);
            // The GPS directory is flushed before the root that links to it. The first step that
            // fails ends the chain, and the changed copy is then discarded.
            written = gps != nullptr && helper.WriteGPSTags() && gps->Flush(true) && root.Flush(true);
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CCaptureFetcher3fr::WriteGPSFix( id: %ld ) %s", long(id), e.what());
        written = false;
    }
    if (!written) {
        DebugLog("Error! CCaptureFetcher3fr::WriteGPSFix( id: %ld ) the GPS directory does not fit in the header of "
                 "%llu bytes",
                 long(id), (unsigned long long)length);
        return false;
    }
    // Only the first `length` bytes come back from the copy; those behind them were not touched.
    std::copy(work.begin(), work.end(), header.begin());
    return true;
}

bool CCaptureFetcher3fr::UpdateFakeHeader(std::vector<uint8_t>& header, uint32_t id)
{
    if (!IsLittleEndianTiff(header))
        return false;
    char digits[9];
    // Always eight digits, filled with zeros: id 0x1A2B gives "00001A2B". The ninth byte of the
    // buffer is for the terminator, which is not copied into the header.
    std::snprintf(digits, sizeof digits, "%08X", unsigned(id));
    bool written = false;
    const uint32_t n = EntryCount(header, 8);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t entry = 10 + uint64_t(i) * 12;
        const uint16_t tag = Get16(header, entry);
        const uint16_t type = Get16(header, entry + 2);
        const uint32_t count = Get32(header, entry + 4);
        // Overwrites the last 8 of `count` bytes, so a 16-byte id keeps bytes 0 to 7. Requiring
        // more than 8 leaves at least one original byte in front.
        if (tag == kRawDataUniqueIDTag && type == kByteType && count > 8) {
            if (const auto place = ValuePlace(header, entry, count)) {
                std::memcpy(header.data() + *place + count - 8, digits, 8);
                written = true;
            }
        } else if (tag == kExifTag) {
            const uint64_t exif = Get32(header, entry + 8);
            // An Exif offset outside the header gives a count of 0, so the loop below does not
            // run.
            const uint32_t m = EntryCount(header, exif);
            for (uint32_t j = 0; j < m; ++j) {
                const uint64_t e = exif + 2 + uint64_t(j) * 12;
                const uint32_t ecount = Get32(header, e + 4);
                // An ASCII count includes the terminator, so more than 9 means at least one
                // character stays before the digits. With a count of 33, bytes 24 to 31 are
                // replaced and byte 32 stays.
                if (Get16(header, e) != kImageUniqueIDTag || Get16(header, e + 2) != kAsciiType || ecount <= 9)
                    continue;
                const auto place = ValuePlace(header, e, ecount);
                if (!place)
                    continue;
                // The eight characters before the terminating NUL.
                uint8_t* text = header.data() + *place;
                // strnlen bounds the copy by the entry's count, as a damaged text may have no
                // terminator.
                const std::string before(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<char*>(text), ecount));
                std::memcpy(text + ecount - 9, digits, 8);
                const std::string after(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<char*>(text), ecount));
                DebugLog("CCaptureFetcher3fr::UpdateFakeHeader( id: %ld ), source header id: %s new header id: %s",
                         long(id), before.c_str(), after.c_str());
                written = true;
            }
        }
    }
    return written;
}

void CCaptureFetcher3fr::OnCaptureDone(uint32_t id, CCaptureData* data)
{
    CameraDevice::CCameraDevicePixelRead* device = BeginDevice("OnCaptureDone");
    if (device == nullptr)
        return;
    const bool classic = device->IsClassicLink();
    int32_t headerSize = 0;
    if (classic && CameraDevice::ReadParameterInt(*device, "Device:ImageHeaderSize", headerSize) != kVarOK)
        headerSize = 0;
    // Other links need no second pass: the file stays as it was streamed.
    if (!classic) {
        EndDevice();
        return;
    }
    CStream* stream = data != nullptr ? data->GetStream() : nullptr;
    if (stream == nullptr) {
        EndDevice();
        DebugLog("CCaptureFetcher3fr::OnCaptureDone( id: %ld ), Stream is NULL", long(id));
        return;
    }
    // When the header size is unknown or negative the buffer is empty, and the method ends later
    // at count == 0 without writing.
    std::vector<uint8_t> header(uint32_t(std::max(headerSize, 0)));
    uint32_t length = uint32_t(header.size());
    CameraDevice::sCameraDeviceImage image;
    image.kind = CameraDevice::kImageMemoryCameraData;
    image.index = id;
    image.size = length;
    ResultCode result = kVarOK;
    try {
        result = device->ReadImageBlock(header.data(), length, image);
    } catch (const std::exception&) {
        // The exception becomes a result code so that EndDevice below runs on this path too.
        result = CameraDevice::kDeviceFailed;
    }
    EndDevice();
    if (result != kVarOK) {
        DebugLog("CCaptureFetcher3fr::OnCaptureDone( id: %ld ), ReadHeaderData", long(id));
        return;
    }
    header.resize(std::min<size_t>(length, header.size()));
    // A kept header may only replace one of the same length, so a change of length discards it.
    if (int64_t(header.size()) != fLastHeaderLength) {
        if (!fLastHeader.empty())
            DebugLog("CCaptureFetcher3fr::OnCaptureDone( id: %ld ), Header lenght %ld - changed", long(id),
                     long(header.size()));
        fLastHeader.clear();
        fLastHeaderLength = int64_t(header.size());
    }
    if (IsValidHeader(header)) {
        // Kept before WriteGPSFix runs, so a later capture that falls back on this copy does not
        // inherit this capture's position.
        fLastHeader = header;
    } else {
        DebugLog("CCaptureFetcher3fr::OnCaptureDone( id: %ld ), Invalid header len: %ld lastHeaderLen: %ld", long(id),
                 long(header.size()), long(fLastHeaderLength));
        if (!fLastHeader.empty() && fLastHeader.size() == header.size()) {
            header = fLastHeader;
            UpdateFakeHeader(header, id);
        }
    }
    uint64_t h = 0;
    {
        CMutexProtector hold(fMutex.get());
        if (data->GetHeader() != nullptr)
            h = data->GetHeader()->picture.headerSize;
    }
    // Limits the rewrite to the header area, so a longer device header cannot run into the
    // calibration block: 8192 bytes read with h = 4096 writes 4096.
    const uint64_t count = std::min<uint64_t>(header.size(), h);
    sGPSFix fix;
    // Pop comes last in the condition, so no fix is taken from the stack when there is no header
    // to write it to.
    if (count > 0 && fGpsStack != nullptr && fGpsStack->Pop(fix))
        WriteGPSFix(header, count, fix, id);
    if (header.size() < h)
        DebugLog("CCaptureFetcher3fr::OnCaptureDone( id: %ld ), Header lenght %ld", long(id), long(header.size()));
    if (count == 0) {
        DebugLog("CCaptureFetcher3fr::OnCaptureDone( id: %ld ), headerLenght == 0", long(id));
        return;
    }
    CMutexProtector hold(fMutex.get());
    // The position is put back after the rewrite, so the stream stands at the end of the image
    // data again.
    const uint64_t position = stream->GetPosition();
    stream->SetPosition(0);
    stream->WriteBytes(header.data(), size_t(count));
    stream->SetPosition(position);
}

}  // namespace CameraControl
