// The classic camera device: memory slots, block transfers over the link and the data
// locations.

#include "camera/device/CameraDeviceClassic.h"

#include "camera/device/ParameterNames.h"
#include "camera/link/CameraHW.h"
#include "camera/link/HWInterface.h"
#include "camera/link/ModePages.h"
#include "camera/link/VarnelholmHW.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace CameraDevice {

namespace {

constexpr ResultCode kBlockTransferFailed = MakeResultError(0xD6, 0x106);
constexpr ResultCode kStorageReadFailed = MakeResultError(0xD6, 0x206);
constexpr ResultCode kRelayPageFailed = MakeResultError(0xD6, 0x306);
// Memory, live video and firmware transfers are measured in units of this many bytes; some paths
// round up to it and others round down.
constexpr uint32_t kSector = 512;
constexpr uint32_t kRelayDataLength = 32;

// Reads four bytes as a little-endian number, so 00 02 00 00 gives 512. The casts come before the
// shifts so that a high top byte is not shifted into the sign bit of an int.
uint32_t Le32(const uint8_t* p)
{
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Turns the link's integer result into a device result for SelectMemorySlot. Codes without a case
// of their own become kDeviceFailed.
ResultCode MapHardwareResult(int result)
{
    if (result == 0)
        return kVarOK;
    if (result == -8)
        return kDeviceNotSupported;
    if (result == 2)
        return kDeviceBusy;
    return kDeviceFailed;
}

}  // namespace

// Looks an image id up among the latest slot records and returns the slot number stored in the
// first match, not its position in the list. Records with state 0 are skipped, so an id left in
// one does not match. Returns -1 when nothing matches, which callers must test before using the
// number.
int CCameraDeviceClassic::FindMemorySlot(Location location)
{
    uint32_t id = LocationIndex(location);
    for (const sMemorySlot& slot : LatestSlots())
        if (slot.state != 0 && slot.imageId == id)
            return slot.slot;
    return -1;
}

// Handles one slot record: notes the capture time in a ring, then adds the image to the device's
// list if a registered callback wants it. Records with state 0, or an id below mNextExpectedId,
// have no effect beyond sizing the table.
void CCameraDeviceClassic::CheckMemorySlot(const sMemorySlot& slot)
{
    if (mCaptureTimes.empty()) {
        // The table is sized by the slot count of the page the slot came from, and never
        // beyond the records that page really holds.
        uint32_t count = 0;
        // The memory page has 14 bytes before records of 20 bytes each, so a transfer length of 94
        // holds (94 - 14) / 20 = 4 records. The test for at least 14 keeps the unsigned
        // subtraction from wrapping.
        if (CModePageSystemStatus* page = LatestStatusPage(); page && Generation() == 4)
            count = std::min<uint32_t>(page->GetMemorySlotCount(), page->GetMemorySlotCapacity());
        else if (mMemory && mMemory->GetTransferLength() >= 14)
            count = std::min<uint32_t>(mMemory->GetMemorySlotCount(), (mMemory->GetTransferLength() - 14) / 20);
        // With a count of zero the table stays empty, so the next call tries to size it again.
        if (count != 0)
            mCaptureTimes.assign(count, sCaptureTime{});
    }
    if (slot.imageId < mNextExpectedId || slot.state == 0)
        return;
    if (!mCaptureTimes.empty()) {
        // The insert counter only grows here and the remainder picks the entry, so the oldest one
        // is overwritten: in a table of 4, insert 5 lands in entry 1.
        sCaptureTime& entry = mCaptureTimes[mCaptureTimeInsert % mCaptureTimes.size()];
        entry = {slot.imageId, Now(), 0};
        uint32_t shutter = 0;
        // The shutter time is a fraction in seconds, numerator in the upper 16 bits and
        // denominator in the lower. 0x00010004 is 1/4 s and gives 1 * 1000 / 4 = 250 ms. If the
        // read fails or the denominator is zero, the exposure stays 0.
        if (ReadParameterRational(*this, FullParameterName(kParamShutter), shutter) == 0 && (shutter & 0xFFFF) != 0)
            entry.exposureMs = (shutter >> 16) * 1000 / (shutter & 0xFFFF);
        ++mCaptureTimeInsert;
    }
    const char* tag = slot.final ? "mem" : slot.preview ? "prv" : "alo";
    // The complete callback asks for final slots and the preview callback for preview slots, while
    // kAnyImageCallback accepts a slot in either condition or neither.
    bool offer = (GetImageCallback(kCompleteImageCallback) && slot.final) ||
                 (GetImageCallback(kPreviewCallback) && slot.preview) || GetImageCallback(kAnyImageCallback);
    if (!offer)
        return;
    std::fprintf(stderr, "CheckMemorySlot(%u %u/%u %c%c) Add\n", slot.imageId, slot.currentSize, slot.totalSize,
                 slot.final ? 'F' : 'f', slot.preview ? 'P' : 'p');
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.index = slot.imageId;
    image.size = slot.currentSize;
    image.state = slot.final ? 3 : 1;
    // Four characters are copied so that the terminator goes along with the three letters.
    std::copy_n(tag, 4, image.tag.data());
    AddImage(image);
    // Raises the lower bound tested at the top: after id 7 is added the bound is 8, so a later
    // record with id 7 returns early.
    mNextExpectedId = slot.imageId + 1;
    mLastAddedId = slot.imageId;
    // A time of 0 stands for "no image added", as ClearMemorySlot sets it, so a clock reading of 0
    // is stored as 1.
    mLastAddedTime = Now() == 0 ? 1 : Now();
}

// Reports how much of an image is in memory, from the latest slot records alone and without a
// command of its own. When no live record has the id, the outputs are 0 and false and the result
// is kDeviceDataKindNotAccessible.
ResultCode CCameraDeviceClassic::GetMemorySlotData(Location location, uint32_t& available, bool& preview, bool& final)
{
    std::lock_guard lock(mDeviceMutex);
    available = 0;
    preview = false;
    final = false;
    uint32_t id = LocationIndex(location);
    for (const sMemorySlot& slot : LatestSlots()) {
        if (slot.state == 0 || slot.imageId != id)
            continue;
        available = slot.currentSize;
        final = slot.final;
        // A final image also counts as having its preview, so callers waiting for a preview need
        // not test both flags.
        preview = slot.preview || slot.final;
        return kVarOK;
    }
    return kDeviceDataKindNotAccessible;
}

// Resolves the image id to a slot and sends that slot number to the camera. Without classic
// hardware or a matching slot no command is sent, slotOut is left untouched and the result is
// kDeviceDataKindNotAccessible.
ResultCode CCameraDeviceClassic::SelectMemorySlot(Location location, int* slotOut)
{
    std::lock_guard lock(mDeviceMutex);
    BeginOperation("SelectMemorySlot");
    int slot = FindMemorySlot(location);
    CVarnelholmHW* classic = GetCameraHW();
    ResultCode result = kDeviceDataKindNotAccessible;
    if (classic != nullptr && slot >= 0) {
        // Stored before the command goes out, so the caller gets the slot number even if the
        // selection then fails.
        if (slotOut != nullptr)
            *slotOut = slot;
        result = MapHardwareResult(classic->SendExposeCommand(true, slot));
        if (result == kVarOK) {
            mLastSelectedId = LocationIndex(location);
            mLastSelectedTime = Now() == 0 ? 1 : Now();
        }
    }
    EndOperation();
    return result;
}

// Optionally waits until the slot is no longer being written, then sends the clear command and
// drops the image from the device's own bookkeeping. The bookkeeping is updated even when the
// command fails; only the pending exposure count and the poll depend on success.
ResultCode CCameraDeviceClassic::ClearMemorySlot(Location location, bool wait)
{
    std::lock_guard lock(mDeviceMutex);
    uint32_t id = LocationIndex(location);
    if (wait) {
        int slot = FindMemorySlot(location);
        if (slot < 0) {
            Log("ClearMemorySlot(%u %c) not found", id, 'T');
        } else {
            uint32_t started = Now();
            // State 1 marks a slot still being written. The loop polls about every 30 ms and gives
            // up after 1500 ms; the clear command follows in either case.
            for (;;) {
                bool writing = false;
                for (const sMemorySlot& record : LatestSlots())
                    writing |= record.slot == slot && record.state == 1;
                if (!writing || Now() - started >= 1500)
                    break;
                Pause(30);
                PollNow();
            }
            Log("ClearMemorySlot(%u %c) %u", id, 'F', Now() - started);
        }
    }
    uint32_t length = 0;
    // Command 9 with length zero is the clear request. ReadWrite10 sends one command even when
    // there is no data, which this relies on.
    ResultCode result = ReadWrite10(9, 0, length, nullptr, false);
    sCameraDeviceImage limit;
    limit.kind = kImageMemoryCameraData;
    limit.index = id;
    if (result == kVarOK) {
        // The count is unsigned-style bookkeeping that must not drop below zero, since a clear can
        // arrive with no exposure pending.
        if (mPendingExposures > 0)
            --mPendingExposures;
        ClearImage(limit);
        PollNow();
    } else {
        ClearImage(limit);
    }
    // On success this runs after PollNow, so the list is cleared for this id once more when the
    // poll is over.
    ClearImage(limit);
    if (mPendingExposures == 0 && GetImageCount() == 0)
        mRemoteExposureStart = 0;
    if (id == mLastAddedId) {
        mLastAddedId = 0;
        mLastAddedTime = 0;
    }
    // Zero means no stop id is set. A stop id of 12 is dropped by clearing image 12 or 13, but not
    // by clearing 11.
    if (mStopId != 0 && id >= static_cast<uint32_t>(mStopId))
        mStopId = 0;
    return result;
}

// Splits a transfer into blocks the link can carry. On entry length is the number of bytes wanted;
// on return it is the number moved, which after a failure covers the blocks completed before it.
// ClearMemorySlot and WriteData call this while holding mDeviceMutex, so the mutex must allow the
// same thread to lock it again.
ResultCode CCameraDeviceClassic::ReadWrite10(uint8_t command, uint32_t index, uint32_t& length, uint8_t* data, bool write)
{
    std::lock_guard lock(mDeviceMutex);
    uint32_t wanted = length;
    length = 0;
    if (mTransport == nullptr || !mHW)
        return kDeviceNotConnected;
    uint32_t maximum = mHW->MaxBlockSize();
    if (maximum == 0)
        return kDeviceNotConnected;
    bool oldFirmware = false;
    if (command == 6) {
        if (write)
            return kDeviceInvalidArgument;
        // Such firmware gets the plain index as the address, with no room for a block position, so
        // a request must fit in one block.
        oldFirmware = Generation() < 4 && mHW->GetVersionInfo(19) < 200;
        if (oldFirmware && wanted > maximum)
            return kDeviceInvalidArgument;
        std::fprintf(stderr, "ReadWrite10(%u %u %u)\n", 6u, index, wanted);
    }
    uint32_t start = command == 6 ? 0 : index;
    // Only command 9 reads that carry data are timed, so the empty clear command leaves the
    // figures alone. A read from address 0 starts the totals afresh and later reads add to them.
    bool timed = command == 9 && !write && wanted != 0;
    uint32_t began = Now();
    if (timed && start == 0) {
        mTransferMs = 0;
        mTransferBytes = 0;
    }

    // A block rounded up past the caller's data goes through a buffer of the device, so the
    // link never reads or writes beyond what the caller handed in.
    std::vector<uint8_t> bounce;
    uint32_t moved = 0;
    ResultCode result = kVarOK;
    // The test is at the end so that a request for zero bytes still sends one command.
    do {
        uint32_t block = std::min(maximum, wanted - moved);
        bool last = moved + block >= wanted;
        uint32_t onWire = block;
        // The last memory block is rounded up to whole sectors as far as the link's maximum
        // allows: 700 bytes become 1024 on the wire, while moved still grows by 700.
        if (command == 9 && last && block % kSector != 0)
            onWire = std::min(maximum, (block + kSector - 1) / kSector * kSector);
        uint32_t address;
        // The command 6 address packs three things: the index in the low 7 bits, 0x80 while more
        // blocks follow, and the position above them. Reading 5000 bytes of index 3 in blocks of
        // 4096 gives 0x83, then 0x1003.
        if (command == 6)
            address = oldFirmware ? index : ((moved & 0xFFFF00u) | (index & 0x7F) | (last ? 0 : 0x80));
        else
            address = start + moved;
        uint8_t* target = data != nullptr ? data + moved : nullptr;
        if (onWire != block && target != nullptr) {
            bounce.assign(onWire, 0);
            if (write)
                std::memcpy(bounce.data(), target, block);
            target = bounce.data();
        }
        int16_t sent;
        if (!write)
            sent = mHW->SendRawCommand(command, address, onWire, target);
        else if (command == 13 || command == 14 || command == 20 || command == 150)
            sent = mHW->SendRawWriteCommandAndWait(command, address, onWire, target);
        else
            sent = mHW->SendRawWriteCommand(command, address, onWire, target);
        if (sent != 0) {
            result = kBlockTransferFailed;
            break;
        }
        // Only the bytes asked for are copied back; the padding stays in the bounce buffer.
        if (!write && target == bounce.data() && data != nullptr && !bounce.empty())
            std::memcpy(data + moved, bounce.data(), block);
        moved += block;
    } while (moved < wanted);
    length = moved;
    if (timed) {
        mTransferMs += Now() - began;
        mTransferBytes += moved;
    }
    return result;
}

// Keeps a copy of the calibration and works out how many of its bytes are usable. Without a
// recognised header the usable size keeps its earlier value, which ReadData has set to 0 before
// calling.
void CCameraDeviceClassic::SetupCalibrationData(const uint8_t* data, uint32_t length)
{
    mCalibration.assign(data, data + length);
    if (length >= 512 && std::memcmp(data, "GAIN", 4) == 0) {
        uint16_t type = static_cast<uint16_t>(data[66] | data[67] << 8);
        // The header gives the size at byte 92 only for these three types; others get 0x300000.
        // The clamp at the end then limits it to what was read, so 0x100000 bytes of another type
        // give 0x100000.
        mCalibrationUsable = type == 12 || type == 14 || type == 16 ? Le32(data + 92) : 0x300000;
    } else if (data != nullptr && length >= 4) {
        Log("CCameraDeviceClassic::SetupCalibrationData(0x%x 0x%x 0x%x 0x%x %u)", data[0], data[1], data[2], data[3],
            length);
    } else {
        Log("CCameraDeviceClassic::SetupCalibrationData(%p %u)", static_cast<const void*>(data), length);
    }
    mCalibrationUsable = std::min(mCalibrationUsable, length);
}

// Reads from one of the data locations, chosen by the kind in the location. On entry length is the
// room in the buffer and on return it is what was delivered, though calibration counts it from the
// start of the data.
ResultCode CCameraDeviceClassic::ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length)
{
    sDeviceLock lock(*this);
    int32_t kind = LocationKind(location);
    uint32_t index = LocationIndex(location);
    std::string kindName(GetCameraDataKindName(kind));
    BeginOperation("ReadData((%s %d) %d %d)", kindName.c_str(), static_cast<int>(index), static_cast<int>(offset),
                   static_cast<int>(length));
    // Only a header read of an image read in progress lets the next call continue from
    // where it ended; every other outcome clears that.
    struct sEnd {
        CCameraDeviceClassic& device;
        bool continuation = false;
        // The destructor covers every return path. Because this object is declared after the lock,
        // it runs while the device is still locked.
        ~sEnd()
        {
            device.mContinuationAllowed = continuation;
            device.EndOperation();
        }
    } end{*this};
    if (mTransport == nullptr || !mHW) {
        length = 0;
        return kDeviceNotConnected;
    }
    switch (kind) {
    case kImageMemoryCameraData: {
        bool headerRead = false;
        ResultCode result = ReadImageMemory(index, offset, buffer, length, kindName, headerRead);
        end.continuation = headerRead && mImageReadActive;
        return result;
    }
    case kCalibrationCameraData: {
        // Cleared before the read, so a failed read does not leave older calibration in place.
        mCalibration.clear();
        mCalibrationUsable = 0;
        uint32_t block = mHW->CalibrationBlockSize();
        uint32_t transfer = mHW->CalibrationTransferSize();
        uint8_t command = Generation() >= 3 || (index & 2) != 0 ? 138 : 10;
        // The low two bits select how the read may end early: 0 reads the full length, 1 takes the
        // size from header byte 92, and 2 and 3 take it from byte 4. With 3, the caller's buffer
        // must arrive holding an earlier header, which is saved here before the read overwrites
        // it.
        uint32_t low = index & 3;
        std::vector<uint8_t> kept;
        if (low == 3 && length >= 512 && buffer != nullptr)
            kept.assign(buffer, buffer + 512);
        uint32_t total = length;
        uint32_t at = offset;
        ResultCode result = kVarOK;
        // Only whole blocks are read, so 1300 bytes with a block of 512 end at 1024. Each piece is
        // stored at buffer + at, so the buffer stands for the calibration from its beginning even
        // when offset is not zero.
        while (block != 0 && transfer != 0 && buffer != nullptr && at < total / block * block) {
            uint32_t remaining = total / block * block - at;
            uint32_t piece = std::min(transfer, remaining / block * block);
            if (mHW->SendRawCommand(command, at, piece, buffer + at) != 0) {
                result = kStorageReadFailed;
                break;
            }
            if (at == 0 && low != 0 && piece >= 512 && std::memcmp(buffer, "GAIN", 4) == 0) {
                // The header's size is trusted only as far as it shortens the read.
                uint32_t size = Le32(buffer + (low == 1 ? 92 : 4));
                // An unchanged header means the caller already has this calibration, so reading
                // stops after the first piece.
                if (low == 3 && !kept.empty() && std::memcmp(buffer, kept.data(), 512) == 0)
                    size = piece;
                if (size < total)
                    total = size;
            }
            at += piece;
        }
        // The first piece may run past the size in the header: with 65536 bytes read and a size of
        // 40000, length becomes 40000.
        length = offset == 0 ? std::min(at, total) : at;
        if (length != 0 && buffer != nullptr)
            SetupCalibrationData(buffer, length);
        return result;
    }
    case kImageStorageCameraData:
    case kFileAllocationCameraData: {
        uint8_t command = 80;
        uint32_t address = index;
        if (kind == kImageStorageCameraData) {
            bool top = (index & 0x80000000u) != 0;
            address = index & 0x7FFFFFFFu;
            // The top bit of the index picks the command pair and the offset picks within it:
            // first read or continuation. Index 0x80000005 at offset 0 gives command 8 and address
            // 5. The offset itself is not sent.
            command = top ? (offset == 0 ? 8 : 9) : (offset == 0 ? 7 : 13);
        }
        if (buffer == nullptr || mHW->SendRawCommand(command, address, length, buffer) != 0) {
            length = 0;
            return kStorageReadFailed;
        }
        return kVarOK;
    }
    case kVideoMemoryCameraData: {
        if (!mLiveVideoRunning) {
            length = 0;
            return kVarOK;
        }
        bool newProtocol = HasCmosSensor() && mHW->GetVersionInfo(34) > 0x03020CFF;
        // On the older protocol a frame must be started with a read at offset 0, which loads the
        // position and size that later reads of the frame depend on. If the page can't be read,
        // the call reports success with no data.
        if (!newProtocol && offset == 0) {
            CModePageLiveVideoCF page;
            if (mHW->ReadModePage(page, 0x26) != 0) {
                length = 0;
                return kVarOK;
            }
            mFramePosition = page.GetFrameNumber();
            mFrameRemaining = page.GetFrameBytes();
            PollNow();
            mPreviousFrameReady = false;
        }
        // The two protocols count differently: here mFrameRemaining stays the full size and the
        // offset is subtracted, while the older path lowers it with each read.
        if (newProtocol)
            length = offset >= mFrameRemaining ? 0 : std::min(length, mFrameRemaining - offset);
        else
            length = std::min(length, mFrameRemaining);
        // Rounded down to whole sectors, so 1300 becomes 1024 and anything below 512 becomes 0,
        // which ends the call with success and no data.
        length = length / kSector * kSector;
        if (length < kSector)
            return kVarOK;
        if (newProtocol)
            return ReadWrite10(93, offset, length, buffer, false);
        mFrameRemaining -= length;
        if (buffer == nullptr || mHW->SendRawCommand(83, offset + mFramePosition, length, buffer) != 0) {
            length = 0;
            return kBlockTransferFailed;
        }
        return kVarOK;
    }
    case kDebugCameraData: {
        CVarnelholmHW* classic = GetCameraHW();
        uint32_t textLength = 0;
        std::unique_ptr<char[]> text = classic ? classic->ReadCameraLog(textLength) : nullptr;
        if (!text) {
            length = 0;
            return kDeviceFailed;
        }
        uint32_t size = static_cast<uint32_t>(strnlen(text.get(), textLength)) + 1;
        uint32_t copied = std::min(length, size);
        if (buffer != nullptr && copied != 0) {
            std::memcpy(buffer, text.get(), copied);
            // A log that doesn't fit is cut and still terminated: 10 characters into a 5-byte
            // buffer give 4 characters and a zero.
            buffer[copied - 1] = size <= length ? buffer[copied - 1] : 0;
        }
        length = copied;
        return kVarOK;
    }
    case kI2CCameraData: {
        if (length != kRelayDataLength)
            return kDeviceInvalidArgument;
        CModePageI2Crelay2 page(true);
        if (mHW->ReadModePage(page, 0x2D) != 0 || page.GetDataBuffer() == nullptr)
            return kRelayPageFailed;
        if (buffer != nullptr)
            std::memcpy(buffer, page.GetDataBuffer(), kRelayDataLength);
        return kVarOK;
    }
    default:
        Log("ReadData((%s %d) %d %d) Illegal location", kindName.c_str(), static_cast<int>(index),
            static_cast<int>(offset), static_cast<int>(length));
        length = 0;
        return kDeviceDataKindNotAccessible;
    }
}

// Writes to the few locations that accept data: firmware, calibration and the I2C relay page.
// Other kinds are refused without touching the link.
ResultCode CCameraDeviceClassic::WriteData(Location location, uint32_t offset, const uint8_t* bytes, uint32_t& length)
{
    std::lock_guard lock(mDeviceMutex);
    int32_t kind = LocationKind(location);
    uint32_t index = LocationIndex(location);
    std::string kindName(GetCameraDataKindName(kind));
    BeginOperation("WriteData((%s %d) %d %d)", kindName.c_str(), static_cast<int>(index), static_cast<int>(offset),
                   static_cast<int>(length));
    struct sEnd {
        CCameraDeviceClassic& device;
        ~sEnd() { device.EndOperation(); }
    } end{*this};
    if (!mHW)
        return kDeviceNotConnected;
    switch (kind) {
    case kFirmwareCameraData: {
        if (mHW->GetLinkProtocol() != 1)
            return kDeviceNotConnected;
        if (index == 0)
            return kDeviceNotSupported;
        // The sum covers the caller's bytes only, yet it also holds for the padded data, because
        // the padding is zero.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < length && bytes != nullptr; ++i)
            sum += bytes[i];
        uint32_t rounded = (length + kSector - 1) / kSector * kSector;
        uint8_t announcement[8];
        // Length and sum go out low byte first, length in the first four bytes. For 1000 bytes the
        // rounded length is 1024, sent as 00 04 00 00.
        for (int i = 0; i < 4; ++i) {
            announcement[i] = static_cast<uint8_t>(rounded >> (8 * i));
            announcement[4 + i] = static_cast<uint8_t>(sum >> (8 * i));
        }
        uint32_t eight = 8;
        ResultCode result = ReadWrite10(20, 0, eight, announcement, true);
        uint32_t maximum = mHW->MaxBlockSize();
        uint32_t sent = 0;
        std::vector<uint8_t> padded;
        while (result == kVarOK && maximum != 0 && sent < length) {
            Pause(200);
            uint32_t block = std::min(maximum, length - sent);
            // ReadWrite10 rounds only command 9, so firmware blocks are padded here before they
            // are passed on.
            uint32_t onWire = std::min(maximum, (block + kSector - 1) / kSector * kSector);
            // A padded last block is built in a buffer of the device, never read past the data.
            padded.assign(onWire, 0);
            std::memcpy(padded.data(), bytes + sent, block);
            uint32_t n = onWire;
            // The first block uses command 13 and the following ones 14, each with its byte
            // position as the address. No block exceeds the link maximum, so each call sends
            // exactly one command.
            result = ReadWrite10(sent == 0 ? 13 : 14, sent, n, padded.data(), true);
            sent += block;
        }
        Pause(300);
        // Command 150 carries no data and follows only when every block went through; index 2
        // leaves it out.
        if (result == kVarOK && index != 2) {
            uint32_t none = 0;
            result = ReadWrite10(150, 0, none, nullptr, true);
        }
        if (result == kVarOK && index == 1 && Generation() == 4)
            mHW->SetInterface(nullptr);
        return result;
    }
    case kCalibrationCameraData:
        // ReadWrite10 takes one pointer type for both directions, hence the cast; with write set
        // it copies nothing into the caller's data.
        return ReadWrite10(138, index, length, const_cast<uint8_t*>(bytes), true);
    case kI2CCameraData: {
        if (length != kRelayDataLength)
            return kDeviceInvalidArgument;
        CModePageI2Crelay2 page(true);
        // The page is read first so that the fields around the 32 data bytes go back as the camera
        // reported them.
        if (mHW->ReadModePage(page, 0x2D) != 0 || page.GetDataBuffer() == nullptr)
            return kRelayPageFailed;
        std::memcpy(page.GetDataBuffer(), bytes, kRelayDataLength);
        return mHW->WriteModePage(page, 0x2D, false) == 0 ? kVarOK : kRelayPageFailed;
    }
    default:
        return kDeviceDataKindNotAccessible;
    }
}

// Appends to the caller's list without clearing it. Kind 10 is listed only when the hardware
// reports feature 0x800.
ResultCode CCameraDeviceClassic::ListLocations(std::vector<int32_t>& kinds)
{
    for (int32_t kind : {1, 2, 3, 4, 5, 6, 8, 9})
        kinds.push_back(kind);
    if (mHW && mHW->SupportsFeature(0x800))
        kinds.push_back(10);
    kinds.push_back(11);
    return kVarOK;
}

// Gives the three flags and an integer parameter spec for a location kind. Outputs are reset
// first, so a refused kind, or one above 13, comes back with all flags false.
ResultCode CCameraDeviceClassic::ReadWriteLocationSpec(int32_t kind, bool& first, bool& second, bool& third,
                                                       sCameraParameterRange& spec)
{
    first = second = third = false;
    spec = sCameraParameterRange{};
    spec.type = kParameterInt;
    if (kind > 13)
        return kVarOK;
    switch (kind) {
    case 0:
    case 7:
    case 13: return kDeviceDataKindNotAccessible;
    case 5:
    case 9: first = second = true; break;
    case 4:
    case 6:
    case 8:
    case 10: second = true; break;
    default: second = third = true; break;
    }
    return kVarOK;
}

// Storage listings are handled here and other kinds go to the base class. The images and the card
// file names are emptied before the hardware is checked, so an early return leaves no old entries.
ResultCode CCameraDeviceClassic::ListImages(std::vector<sCameraDeviceImage>& images, int kind)
{
    if (kind != kImageStorageCameraData)
        return CCameraDevicePixelRead::ListImages(images, kind);
    images.clear();
    std::lock_guard lock(mDeviceMutex);
    mCardFileNames.clear();
    if (!mHW)
        return kDeviceNotConnected;
    if (mCardChangeTime != 0)
        return kVarOK;
    // The card directory reader is not part of this layer yet: the card lists nothing.
    Log("ListImages(%d) no card directory reader", kind);
    // A value other than zero makes later calls return early with an empty list, so a clock
    // reading of 0 is stored as 1.
    mCardChangeTime = Now() == 0 ? 1 : Now();
    mCardListingDone = true;
    return kVarOK;
}

ResultCode CCameraDeviceClassic::GetLocationName(Location location, std::string& name)
{
    if (LocationKind(location) != kImageStorageCameraData)
        return CCameraDevicePixelRead::GetLocationName(location, name);
    std::lock_guard lock(mDeviceMutex);
    // The index is a position in the card file names, so while that list is empty every index is
    // refused.
    if (LocationIndex(location) >= mCardFileNames.size())
        return kDeviceInvalidArgument;
    name = mCardFileNames[LocationIndex(location)];
    return kVarOK;
}

}  // namespace CameraDevice
