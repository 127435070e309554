// The classic camera device: reading the captures its memory slots hold (the header block,
// then the data while the camera may still be writing it), the correction-data area filled
// from the kept calibration, and deleting a capture.

#include "camera/device/CameraDeviceClassic.h"

#include "camera/link/CameraHW.h"
#include "camera/link/CameraHWRecords.h"
#include "camera/link/HWInterface.h"
#include "camera/link/ModePages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace CameraDevice {

namespace {

// A capture is read in two stages: the header block, polled for until the camera has a preview or
// the whole image, then the data at offsets counted from the header's end. mImageReadActive and
// mImageHeaderSize choose the stage, so the header size must be set before data is asked for. The
// streaming read interprets the header, fills the calibration area behind it and hands block after
// block to a sink. Reading the last data clears the memory slot at once or after the next header
// read, while deletion waits for the slot to reach state 2 first.
constexpr uint32_t kHeaderCacheLimit = 4096;
constexpr uint32_t kHeaderPollMs = 30;
// This limit holds for one data read, not for a whole image: the clock starts anew with each call.
constexpr uint32_t kDataWaitMs = 10000;
constexpr uint32_t kDeletePollMs = 100;

// Two integers of a metadata entry (an offset and a size).
bool TwoIntegers(const tParameterMap& metadata, const char* key, uint64_t& first, uint64_t& second)
{
    auto it = metadata.find(key);
    if (it == metadata.end() || it->second.values.size() != 2)
        return false;
    int32_t a = 0;
    int32_t b = 0;
    // Negative values are refused because the results are unsigned. The outputs are written only
    // when both values are good.
    if (ConvertParameterToInt(it->second.values[0], it->second.type, a) != kVarOK ||
        ConvertParameterToInt(it->second.values[1], it->second.type, b) != kVarOK || a < 0 || b < 0)
        return false;
    first = static_cast<uint32_t>(a);
    second = static_cast<uint32_t>(b);
    return true;
}

}  // namespace

// ReadImageMemory adds this to its wait for the header, so an exposure of 30 s lengthens the limit
// by 30000 ms. A capture with no entry in use gives 0 and gets the plain limit.
uint32_t CCameraDeviceClassic::CaptureExposureMs(uint32_t id) const
{
    for (const sCaptureTime& entry : mCaptureTimes)
        if (entry.imageId == id && entry.added != 0)
            return entry.exposureMs;
    return 0;
}

// The calling thread may hold the device mutex several times over, so it is released mLockDepth
// times to really let other threads in, then taken again as often. The depth is changed only while
// the mutex is held. Device state can change during the pause, so callers must look up slots again
// afterwards.
void CCameraDeviceClassic::PauseUnlocked(uint32_t ms)
{
    const int depth = mLockDepth;
    mLockDepth = 0;
    for (int i = 0; i < depth; ++i)
        mDeviceMutex.unlock();
    Pause(ms);
    for (int i = 0; i < depth; ++i)
        mDeviceMutex.lock();
    mLockDepth = depth;
}

// On entry length is the number of bytes wanted, on return the number read. It is set to 0 early,
// so each early error return reports no bytes. headerRead is set only by a successful header read.
ResultCode CCameraDeviceClassic::ReadImageMemory(uint32_t id, uint32_t offset, uint8_t* buffer, uint32_t& length,
                                                 const std::string& kindName, bool& headerRead)
{
    const Location location = MakeLocation(kImageMemoryCameraData, id);
    const uint32_t wanted = length;
    const char* kind = kindName.c_str();
    const int shownId = static_cast<int>(id);
    const int shownOffset = static_cast<int>(offset);
    const int shownLength = static_cast<int>(wanted);
    auto gone = [this] { return mTransport != nullptr && mTransport->IsDeviceDisappeared(); };
    length = 0;

    if (!mImageReadActive || mImageHeaderSize == 0) {
        // The header block: once the camera has a preview (or the whole image) in the slot.
        if (FindMemorySlot(location) < 0)
            return kDeviceInvalidArgument;
        const uint32_t started = Now();
        // The sum is made in 64 bits so that a long exposure cannot wrap it into a short limit.
        const uint64_t limit = uint64_t{CaptureExposureMs(id)} + kImageWaitLimitMs;
        uint32_t available = 0;
        bool preview = false;
        bool final = false;
        ResultCode result;
        while ((result = GetMemorySlotData(location, available, preview, final)) == kVarOK && !preview && !final) {
            if (gone()) {
                Log("ReadData((%s %d) %d %d) Device Disappeared", kind, shownId, shownOffset, shownLength);
                return kDeviceNotAvailable;
            }
            if (Now() - started >= limit) {
                Log("ReadData((%s %d) %d %d) Timeout 2", kind, shownId, shownOffset, shownLength);
                return kDeviceNoAnswer;
            }
            PauseUnlocked(kHeaderPollMs);
            PollNow();
        }
        // A slot that went away while waiting holds no header to read.
        const int slot = FindMemorySlot(location);
        if (result != kVarOK || slot < 0) {
            if (gone()) {
                Log("ReadData((%s %d) %d %d) Device Disappeared", kind, shownId, shownOffset, shownLength);
                return kDeviceNotAvailable;
            }
            return result != kVarOK ? result : kDeviceInvalidArgument;
        }
        uint32_t got = wanted;
        result = ReadWrite10(6, static_cast<uint32_t>(slot), got, buffer, false);
        length = got;
        if (result == kVarOK) {
            headerRead = true;
            // The start of the header is kept with its capture's id, so ReadPixels can find the
            // image format without another header read. Without a buffer there is nothing to keep.
            if (buffer != nullptr) {
                mHeaderCacheId = id;
                mHeaderCache.assign(buffer, buffer + std::min(got, kHeaderCacheLimit));
            }
        }
        // A clear put off by the last data read of an earlier capture is carried out here, once
        // the next header has arrived.
        if (mDeferredClear) {
            mDeferredClear = false;
            if (result == kVarOK)
                ClearMemorySlot(MakeLocation(kImageMemoryCameraData, mDeferredClearId), false);
        }
        if (result != kVarOK && gone())
            return kDeviceNotAvailable;
        return result;
    }

    // The data after the header block, at offsets from the header size on.
    if (mContinuationAllowed)
        mImageHeaderSize = offset;
    // If continuation is allowed, the header size has just become the offset itself, so this read
    // counts as the start of the data.
    const uint32_t header = mImageHeaderSize;
    if (offset < header) {
        Log("ReadData(kImageMemoryCameraDeviceData,%d) %d < %d\n", shownId, shownOffset, static_cast<int>(header));
        return kDeviceFailed;
    }
    // The data command below passes an offset but no slot, so the slot is selected before the
    // first data read unless the camera already has this capture selected.
    if (offset == header && mCameraSelectedId != id) {
        int slot = -1;
        ResultCode result = SelectMemorySlot(location, &slot);
        if (result != kVarOK) {
            Log("ReadData((%s %d) %d %d) %d %d %d 0x%x", kind, shownId, shownOffset, shownLength, slot,
                static_cast<int>(header), static_cast<int>(mCameraSelectedId), static_cast<unsigned>(result));
            return gone() ? kDeviceNotAvailable : result;
        }
    }
    // A remembered selection serves one data read. Starting again at the header's end therefore
    // selects the slot anew.
    mCameraSelectedId = 0;
    const uint32_t dataOffset = offset - header;
    uint32_t available = 0;
    bool preview = false;
    bool final = false;
    ResultCode result = GetMemorySlotData(location, available, preview, final);
    const uint32_t started = Now();
    // Waits until the whole request is there or the image is final. With a data offset of 32768
    // and 65536 bytes wanted, 98304 must be available. Unlike the header wait, this loop does not
    // release the lock itself.
    while (result == kVarOK && !final && uint64_t{available} < uint64_t{dataOffset} + wanted) {
        if (gone())
            break;
        if (Now() - started >= kDataWaitMs) {
            Log("ReadData((%s %d) %d %d) Timeout", kind, shownId, shownOffset, shownLength);
            return kDeviceNoAnswer;
        }
        PollNow();
        result = GetMemorySlotData(location, available, preview, final);
    }
    if (result != kVarOK || gone()) {
        Log("ReadData((%s %d) %d %d) DataLength()=0x%x", kind, shownId, shownOffset, shownLength,
            static_cast<unsigned>(result));
        return gone() ? kDeviceNotAvailable : result;
    }
    // A final image may end inside the request: with 80000 bytes available, offset 65536 and 65536
    // wanted, 14464 are read. At or past the end the count is 0.
    uint32_t count = wanted;
    if (uint64_t{available} < uint64_t{dataOffset} + count)
        count = available > dataOffset ? available - dataOffset : 0;
    // Besides reaching the end of a final image, a first data read larger than one block counts as
    // the last. ReadImageData asks for at most one block at a time, so such a request comes from a
    // caller taking the data in one go.
    const bool last = (final && uint64_t{dataOffset} + count >= available) ||
                      (dataOffset == 0 && count > mHW->MaxBlockSize());
    // A read of no bytes is the link's clear command: nothing is sent for it.
    uint32_t got = count;
    result = count == 0 ? kVarOK : ReadWrite10(9, dataOffset, got, buffer, false);
    length = got;
    if (result == kVarOK) {
        if (last) {
            const sHWState* state = mHW->GetHWState();
            // When the low four bits are 10, the slot is left alone for now and its id is kept for
            // the next successful header read to clear.
            if (state != nullptr && (state->tetherWord & 7) == 2 && (state->tetherWord & 8) != 0) {
                mDeferredClear = true;
                mDeferredClearId = id;
                return kVarOK;
            }
            ClearMemorySlot(location, false);
            mDeferredClear = false;
        }
        return kVarOK;
    }
    if (gone()) {
        Log("ReadData((%s %d) %d %d) Device Disappeared", kind, shownId, shownOffset, shownLength);
        return kDeviceNotAvailable;
    }
    Log("ReadData((%s %d) %d %d) ReadWrite10=0x%x clear memory slot", kind, shownId, shownOffset, shownLength,
        static_cast<unsigned>(result));
    ClearMemorySlot(location, true);
    return result;
}

// The first read is capped at the link's image block size, and a second one fetches the rest. For
// 1000000 bytes and a block of 262144, that leaves 737856. A short, empty or failed first read
// ends it there.
ResultCode CCameraDeviceClassic::ReadImageBlock(uint8_t* buffer, uint32_t& length, sCameraDeviceImage image)
{
    if (image.kind != kImageMemoryCameraData || !mHW)
        return CCameraDevicePixelRead::ReadImageBlock(buffer, length, image);
    sDeviceLock lock(*this);
    const Location location = MakeLocation(image.kind, image.index);
    const uint32_t wanted = length;
    uint32_t got = std::min(wanted, mHW->MaxImageBlockSize());
    ResultCode result = ReadData(location, 0, buffer, got);
    length = got;
    if (result != kVarOK || got >= wanted || got == 0)
        return result;
    sImageRead read(*this, got);
    uint32_t rest = wanted - got;
    result = ReadData(location, got, buffer != nullptr ? buffer + got : nullptr, rest);
    length = got + rest;
    return result;
}

ResultCode CCameraDeviceClassic::ReadPixels(uint8_t* pixels, sCameraDeviceImageFormat& format,
                                            sCameraDeviceImage image)
{
    sDeviceLock lock(*this);
    // The kept header must belong to this very capture; otherwise the base class does the work.
    if (image.kind != kImageMemoryCameraData || !mHW || mHeaderCache.empty() || mHeaderCacheId != image.index)
        return CCameraDevicePixelRead::ReadPixels(pixels, format, image);
    CRawImageInterpreter interpreter;
    interpreter.AddBlock(0, mHeaderCache.size(), mHeaderCache.data());
    std::vector<sCameraDeviceImageFormat> list;
    // The format must be unambiguous and match the caller's compression. Its offset must be above
    // 0, because it serves as the header size below and a size of 0 would mean a header read.
    if (!interpreter.InterpretImageFormats(list, false) || list.size() != 1 || list[0].compressed != format.compressed ||
        list[0].offset <= 0 || list[0].size < 0)
        return kDeviceImageUnusable;
    // A negative request becomes 0 and one beyond the image is cut to its size. The caller gets
    // back the format found, with this size in it.
    const int size = std::min(std::max(format.size, 0), list[0].size);
    format = list[0];
    format.size = size;
    sImageRead read(*this, static_cast<uint32_t>(format.offset));
    uint32_t length = static_cast<uint32_t>(size);
    return ReadData(MakeLocation(image.kind, image.index), static_cast<uint32_t>(format.offset), pixels, length);
}

// On entry length is how much of stream is filled, and requested is the room it has. On success
// length covers the inserted data as well and never shrinks.
ResultCode CCameraDeviceClassic::InsertCalibrationData(uint8_t* stream, uint32_t& length, uint32_t requested,
                                                       const sCameraDeviceImageFormat& image,
                                                       const tParameterMap& metadata)
{
    uint64_t start = 0;
    uint64_t areaSize = 0;
    if (!TwoIntegers(metadata, "MakerNote:CorrectionDataMaker", start, areaSize))
        return kDeviceFailed;
    // The image's whole size: where its pixel data ends.
    const uint64_t total = uint64_t(std::max(image.offset, 0)) + uint64_t(std::max(image.size, 0));
    uint64_t end = total;
    uint64_t blackOffset = 0;
    uint64_t blackSize = 0;
    // Black data, if declared, must end exactly where the image ends, and calibration stops before
    // it. With a total of 100000 and black data of 4000 bytes at 96000, the end becomes 96000.
    if (metadata.count("MakerNote:TopBlackDataMaker") != 0) {
        if (!TwoIntegers(metadata, "MakerNote:TopBlackDataMaker", blackOffset, blackSize) ||
            blackOffset + blackSize != total)
            return kDeviceFailed;
        end = blackOffset;
    }
    if (end < start)
        return kDeviceFailed;
    // Nothing is written past the area the camera declares: what follows it is image data.
    end = std::min(end, start + areaSize);
    // The block already reaches past the area, so nothing is missing. This comes before the check
    // for kept calibration, which is then not needed.
    if (length >= end)
        return kVarOK;
    if (mCalibration.empty())
        return kDeviceFailed;
    if (start >= requested)
        return kDeviceNotConnected;
    // Within the buffer (requested bytes) and the area, never beyond what is kept.
    const uint64_t copy = std::min({uint64_t{mCalibration.size()}, end - start, uint64_t{requested} - start});
    // With start 60000, end 96000, room for 131072 and 30000 bytes kept, the copy is 30000 bytes.
    // A length of 65536 then grows to 90000; bytes of the block from start on are overwritten.
    if (stream != nullptr && copy != 0)
        std::memcpy(stream + start, mCalibration.data(), static_cast<size_t>(copy));
    length = static_cast<uint32_t>(std::max<uint64_t>(length, start + copy));
    return kVarOK;
}

// Holds the device lock throughout, except where a wait releases it. Once the block sizes are
// known to be usable, a given sink gets a closing call with last set, even after an error.
ResultCode CCameraDeviceClassic::ReadImageData(const ImageDataSink& sink, const ImagePixelSink& pixelSink,
                                               sCameraDeviceImage image)
{
    if (image.kind != kImageMemoryCameraData)
        return CCameraDevicePixelRead::ReadImageData(sink, pixelSink, image);
    sDeviceLock lock(*this);
    struct sBusy {
        bool& flag;
        bool old;
        explicit sBusy(bool& f) : flag(f), old(f) { flag = true; }
        ~sBusy() { flag = old; }
    } busy(mImageReadBusy);
    if (!mHW)
        return kDeviceNotConnected;
    const Location location = MakeLocation(image.kind, image.index);
    const uint32_t headerBlock = mHW->MaxImageBlockSize();
    const uint32_t block = mHW->MaxBlockSize();
    if (headerBlock == 0 || block == 0)
        return kDeviceNotConnected;
    // The buffer must hold the header block and the calibration placed behind it, as well as a
    // plain data block, whichever is larger.
    std::vector<uint8_t> work(std::max<size_t>(size_t{headerBlock} + mCalibrationUsable, block));
    const bool callerHasHeader = std::strncmp(image.tag.data(), "Hdr", image.tag.size()) == 0;

    bool lastSent = false;
    // The read state is put back after the sink returns, so the next ReadData goes on with the
    // data stage whatever the sink read in between.
    auto give = [&](const uint8_t* data, uint32_t at, uint32_t count, bool last) {
        if (!sink)
            return;
        // The sink may read the device itself: it sees no image read in progress.
        const bool active = mImageReadActive;
        const uint32_t header = mImageHeaderSize;
        const bool continuation = mContinuationAllowed;
        mImageReadActive = false;
        mImageHeaderSize = 0;
        sink(data, at, count, last);
        mImageReadActive = active;
        mImageHeaderSize = header;
        mContinuationAllowed = continuation;
        lastSent |= last;
    };

    ResultCode result = kVarOK;
    uint32_t offset = 0;  // of the block in the capture's stream
    uint32_t count = 0;
    std::optional<sImageRead> read;
    if (!callerHasHeader) {
        count = headerBlock;
        result = ReadData(location, 0, work.data(), count);
        if (result == kVarOK)
            read.emplace(*this, count);
    } else {
        // A caller that has the header starts at the data. The header size must be in place before
        // this read, or it would fetch the header block again.
        read.emplace(*this, headerBlock);
        offset = headerBlock;
        count = block;
        result = ReadData(location, offset, work.data(), count);
    }
    bool firstBlock = !callerHasHeader;
    while (result == kVarOK) {
        bool last;
        if (firstBlock) {
            CRawImageInterpreter interpreter;
            interpreter.AddBlock(0, count, work.data());
            std::vector<sCameraDeviceImageFormat> list;
            tParameterMap metadata;
            if (!interpreter.InterpretImageFormats(list, false) || list.empty() || !interpreter.ReadMetadata(metadata)) {
                result = kDeviceImageUnusable;
                break;
            }
            auto exposure = metadata.find("Exif:ExposureTime");
            uint32_t fraction = 0;
            // The denominator is checked because it divides below. An exposure of 1/4 s is
            // 0x00010004 and gives 1 * 1000 / 4 = 250 ms.
            if (exposure != metadata.end() && !exposure->second.values.empty() &&
                ConvertParameterToRational(exposure->second.values[0], exposure->second.type, fraction) == kVarOK &&
                (fraction & 0xFFFF) != 0) {
                for (sCaptureTime& entry : mCaptureTimes)
                    if (entry.imageId == image.index)
                        entry.exposureMs = (fraction >> 16) * 1000 / (fraction & 0xFFFF);
            }
            // count can grow here. If 65536 header bytes become 90000, the sink gets 90000, and
            // the next read at stream offset 90000 is data offset 0.
            result = InsertCalibrationData(work.data(), count, static_cast<uint32_t>(work.size()), list[0], metadata);
            if (result != kVarOK)
                break;
            // The camera's data begins after the area it does not send.
            mImageHeaderSize = count;
            last = false;
        } else {
            // An image may end exactly on a block boundary, where a full block says nothing about
            // the end. A slot that no longer holds the capture then marks it; if the clear was put
            // off, the next read returns 0 bytes and ends the loop.
            last = count < block || FindMemorySlot(location) < 0;
        }
        give(work.data(), offset, count, last);
        if (last)
            break;
        offset += count;
        count = block;
        result = ReadData(location, offset, work.data(), count);
        firstBlock = false;
    }
    // The sink relies on one call with last set to finish, so an error or an unusable header is
    // closed with an empty block at the current offset.
    if (!lastSent && sink) {
        Log("CCameraDeviceClassic::ReadImageData(%d) dummy block %p %p %d %c%c 0x%x", static_cast<int>(image.index),
            static_cast<const void*>(work.data()), static_cast<const void*>(&sink), static_cast<int>(offset),
            pixelSink ? 'P' : '-', callerHasHeader ? 'H' : '-', static_cast<unsigned>(result));
        give(work.data(), offset, 0, true);
    }
    read.reset();
    if (result != kVarOK)
        Log("CCameraDeviceClassic::ReadImageData(%d) 0x%x", static_cast<int>(image.index), static_cast<unsigned>(result));
    return result;
}

// A slot is cleared only once it is in state 2. A capture that is in no slot, or leaves its slot
// during the wait, gives kDeviceFailed.
ResultCode CCameraDeviceClassic::DeleteImageData(sCameraDeviceImage image)
{
    if (image.kind != kImageMemoryCameraData || !mHW)
        return CCameraDevicePixelRead::DeleteImageData(image);
    sDeviceLock lock(*this);
    struct sBusy {
        bool& flag;
        bool old;
        explicit sBusy(bool& f) : flag(f), old(f) { flag = true; }
        ~sBusy() { flag = old; }
    } busy(mImageReadBusy);
    // The slot holding the capture, from the highest slot index down; its state now.
    auto find = [&](int& state) {
        std::vector<sMemorySlot> slots = LatestSlots();
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            if (it->state != 0 && it->imageId == image.index) {
                state = it->state;
                return static_cast<int>(it->slot);
            }
        }
        return -1;
    };
    int state = 0;
    int slot = find(state);
    if (slot < 0)
        return kDeviceFailed;
    std::fprintf(stderr, "Found in slot %d\n", slot);
    const uint32_t started = Now();
    while (state != 2) {
        if (mTransport != nullptr && mTransport->IsDeviceDisappeared())
            return kDeviceNotAvailable;
        if (Now() - started >= kImageWaitLimitMs) {
            Log("DeleteImageData(%u) slot %d still in state %d", image.index, slot, state);
            return kDeviceNoAnswer;
        }
        // The lock is free during this pause, so the search is repeated after the poll: the
        // capture may have gone, moved to another slot or changed state.
        PauseUnlocked(kDeletePollMs);
        PollNow();
        if ((slot = find(state)) < 0)
            return kDeviceFailed;
    }
    std::fprintf(stderr, "Deleted after %u\n", Now() - started);
    const Location location = MakeLocation(image.kind, image.index);
    SelectMemorySlot(location, nullptr);
    ClearMemorySlot(location, false);
    return kVarOK;
}

}  // namespace CameraDevice
