// The camera's displayed-preview record and its flat single-block form.
//
// Flat block: bytes 0-111 the record's own fields (0, 8, 16 the three values; 24 the header
// pointer; 32-47 left as they were; 48 first image, 56 second block, 64 parameters, 72 third
// image; 80-95 the eight 16-bit values; 96 the last pointer; 104 and 105 the two bytes), 112
// the 392-byte preview header, 504 the first image, then the second block, then the third
// image, each only when the record has it. Pointers are written as they are; a record made
// to describe a block points into it.

#include "camera/control/CameraProxyHelper.h"

#include "camera/control/Camera.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/X12ImageDirectory.h"

#include <cstring>
#include <new>

namespace {

// Copying the bytes lets the value sit at an unaligned offset of a byte block; the result is in
// the machine's own byte order.
uint16_t ReadU16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void WritePointer(uint8_t* at, const void* pointer)
{
    const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(pointer));
    std::memcpy(at, &value, sizeof value);
}

uint64_t ReadWord(const uint8_t* at)
{
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

/// The sizes of the images and of the second block that a preview header describes.
struct sFlatSizes {
    size_t image = 0;
    size_t second = 0;
};

// Works out byte sizes from the format code. Code 16 has 3 bytes per pixel and a fixed 1536-byte
// second block; a lower code has 6 bytes per pixel and 6 per pixel of the second block's own size;
// a higher code has 6 and no second block. With format 16 and 100 x 50 pixels, image is 15000 and
// second 1536. A null header gives zero for both.
sFlatSizes SizesOf(const uint8_t* header)
{
    sFlatSizes sizes;
    if (header == nullptr)
        return sizes;
    const uint8_t format = header[56];
    const size_t pixels = size_t(ReadU16(header + 58)) * ReadU16(header + 60);
    sizes.image = (format == 16 ? 3 : 6) * pixels;
    if (format == 16)
        sizes.second = 1536;
    else if (format < 16)
        sizes.second = 6 * size_t(ReadU16(header + 270)) * ReadU16(header + 272);
    return sizes;
}

// Flattening and unflattening both size a block here, so they agree on its length. The 504 leading
// bytes count even without a header, and the third image has the first one's size: with sizes
// 15000 and 1536, all three parts give 504 + 15000 + 1536 + 15000 = 32040.
size_t TotalOf(const uint8_t* header, bool first, bool second, bool third)
{
    const sFlatSizes sizes = SizesOf(header);
    return CCameraProxyHelper::kDataOffset + (first ? sizes.image : 0) + (second ? sizes.second : 0) +
           (third ? sizes.image : 0);
}

}  // namespace

// Without a camera no record is made, and the preview methods then return without doing anything.
CCameraProxyHelper::CCameraProxyHelper(CCamera* camera, uint8_t ownership) : fCamera(camera)
{
    if (camera != nullptr) {
        fPreview = std::make_unique<sDisplayedPreview>();
        fPreview->flags[1] = ownership;
    }
}

void CCameraProxyHelper::UpdatePreview()
{
    if (!fPreview || fCamera == nullptr)
        return;
    fCamera->ShowCapturePreview(nullptr);
}

// The pointers are read out of the header's bytes at the time of the call. The caller should set
// its three variables beforehand, since they keep their values when there is no record or header.
void CCameraProxyHelper::GetPreviewPointers(void** first, void** second, void** third) const
{
    if (!fPreview || fPreview->header == nullptr)
        return;
    const uint8_t* header = fPreview->header;
    *first = reinterpret_cast<void*>(uintptr_t(ReadWord(header + 88)));
    *second = reinterpret_cast<void*>(uintptr_t(ReadWord(header + 96)));
    *third = reinterpret_cast<void*>(uintptr_t(ReadWord(header + 104)));
}

size_t CCameraProxyHelper::FlatSize(const sDisplayedPreview* record)
{
    if (record == nullptr)
        return 0;
    return TotalOf(record->header, record->firstImage != nullptr, record->secondBlock != nullptr,
                   record->thirdImage != nullptr);
}

ResultCode CCameraProxyHelper::FlattenPreview(sDisplayedPreview* record, uint8_t* destination, uint32_t& length)
{
    if (record == nullptr)
        return kVarOK;
    // Refreshes the first six words from the parameter block and leaves the last two alone. This
    // happens on a size query too, which is why the record is not const.
    if (record->parameters != nullptr)
        std::memcpy(record->words, record->parameters, 12);
    const size_t total = FlatSize(record);
    if (destination != nullptr) {
        // The refusal comes before the first write, so a destination that is too small stays
        // unchanged, and length keeps the caller's value.
        if (length < total)
            return kVarBufferToSmall;
        std::memcpy(destination, record->values, sizeof record->values);
        WritePointer(destination + 24, record->header);
        WritePointer(destination + 48, record->firstImage);
        WritePointer(destination + 56, record->secondBlock);
        WritePointer(destination + 64, record->parameters);
        WritePointer(destination + 72, record->thirdImage);
        std::memcpy(destination + 80, record->words, sizeof record->words);
        WritePointer(destination + 96, record->last);
        destination[104] = record->flags[0];
        destination[105] = record->flags[1];
        uint8_t* header = destination + kRecordBytes;
        // The header's place is filled even without a header, so the image data starts at 504 in
        // every block.
        if (record->header != nullptr)
            std::memcpy(header, record->header, sDisplayedPreview::kHeaderBytes);
        else
            std::memset(header, 0, sDisplayedPreview::kHeaderBytes);
        // The parts follow each other without gaps, and an absent one takes no room. With sizes
        // 15000 and 1536 the first image lies at 504, the second block at 15504 and the third
        // image at 17040; without the second block the third image moves up to 15504.
        const sFlatSizes sizes = SizesOf(record->header);
        uint8_t* at = destination + kDataOffset;
        if (record->firstImage != nullptr) {
            std::memcpy(at, record->firstImage, sizes.image);
            at += sizes.image;
        }
        if (record->secondBlock != nullptr) {
            std::memcpy(at, record->secondBlock, sizes.second);
            at += sizes.second;
        }
        if (record->thirdImage != nullptr)
            std::memcpy(at, record->thirdImage, sizes.image);
    }
    // Also reached without a destination, so a caller can ask for the size first and allocate
    // afterwards.
    length = uint32_t(total);
    return kVarOK;
}

// Checks the length in two stages: the fixed 504 bytes must be there before the header can be
// read, and then the header tells how much image data must follow. The record is written only
// after both checks. It copies no image bytes, so the block must outlive the record's use of it.
ResultCode CCameraProxyHelper::UnflattenPreview(sDisplayedPreview& record, uint8_t* block, size_t length)
{
    if (block == nullptr || length < kDataOffset) {
        DebugLog("CCameraProxyHelper::UnflattenPreview block of %zu bytes is shorter than its record", length);
        return kVarERROR;
    }
    // These words hold the writer's addresses, so they only tell which parts are present; the new
    // pointers are worked out from the offsets in this block.
    const bool hasHeader = ReadWord(block + 24) != 0;
    const bool first = ReadWord(block + 48) != 0;
    const bool second = ReadWord(block + 56) != 0;
    const bool parameters = ReadWord(block + 64) != 0;
    const bool third = ReadWord(block + 72) != 0;
    uint8_t* header = hasHeader ? block + kRecordBytes : nullptr;
    const size_t needed = TotalOf(header, first, second, third);
    if (length < needed) {
        DebugLog("CCameraProxyHelper::UnflattenPreview block of %zu bytes, its header asks for %zu", length, needed);
        return kVarERROR;
    }
    std::memcpy(record.values, block, sizeof record.values);
    std::memcpy(record.words, block + 80, sizeof record.words);
    record.flags[0] = block[104];
    record.flags[1] = block[105];
    record.last = reinterpret_cast<uint8_t*>(uintptr_t(ReadWord(block + 96)));
    record.header = header;
    // Points at the record's own words, as the block carries no separate parameter area. A plain
    // copy of the record would still point at the words of the one it was copied from.
    record.parameters = parameters ? reinterpret_cast<uint8_t*>(record.words) : nullptr;
    const sFlatSizes sizes = SizesOf(header);
    uint8_t* at = block + kDataOffset;
    record.firstImage = first ? at : nullptr;
    at += first ? sizes.image : 0;
    record.secondBlock = second ? at : nullptr;
    if (second)
        record.last = at;
    at += second ? sizes.second : 0;
    record.thirdImage = third ? at : nullptr;
    return kVarOK;
}

void CCameraProxyHelper::CopyToPreviewBuffer(sDisplayedPreview* record)
{
    if (fFlatLength != 0)
        DebugLog("CCameraProxyHelper::CopyToPreviewBuffer Buffer not used");
    const size_t size = FlatSize(record);
    if (size > fFlatCapacity) {
        // Rounds up to whole steps of 1048576 bytes, so small changes in size do not reallocate:
        // 1500000 becomes 2097152, while exactly 1048576 stays as it is.
        const size_t capacity = (size + kBufferStep - 1) / kBufferStep * kBufferStep;
        // The old bytes are given up before the larger block is requested, so they are not copied
        // over and the two blocks need not exist together.
        fFlatBuffer.clear();
        fFlatBuffer.shrink_to_fit();
        try {
            fFlatBuffer.resize(capacity);
            fFlatCapacity = uint32_t(capacity);
        } catch (const std::bad_alloc&) {
            // Zero makes the test below report the lack of memory, and makes the next call try the
            // allocation again.
            fFlatCapacity = 0;
        }
    }
    // Cleared before flattening, so a failure leaves no copy to fetch.
    fFlatLength = 0;
    ResultCode result = kErrorOutOfMemory;
    if (fFlatCapacity != 0) {
        uint32_t length = fFlatCapacity;
        result = FlattenPreview(record, fFlatBuffer.data(), length);
        if (result == kVarOK)
            fFlatLength = length;
    }
    if (result != kVarOK)
        DebugLog("CCameraProxyHelper::CopyToPreviewBuffer HwPreviewBuffer failed %X", unsigned(result));
}

ResultCode CCameraProxyHelper::CopyPreviewBuffer(uint8_t* destination, uint32_t& length)
{
    if (fFlatLength == 0) {
        DebugLog("CCameraProxyHelper::CopyPreviewBuffer Buffer not used");
        return kVarERROR;
    }
    const uint32_t room = length;
    // Set before the room is tested, so a caller whose buffer is too small learns the size it
    // needs.
    length = fFlatLength;
    if (destination != nullptr) {
        if (room < fFlatLength)
            return kVarBufferToSmall;
        std::memcpy(destination, fFlatBuffer.data(), fFlatLength);
        // Only the length marks a copy as present; the buffer and its capacity stay for the next
        // preview.
        fFlatLength = 0;
    }
    return kVarOK;
}

ResultCode CCameraProxyHelper::ImageDirectoryFromBuffer(CX12_ImageDirectory& directory, const uint8_t* block,
                                                        uint64_t size)
{
    return directory.SetFromBuffer(block, size);
}

// The ownership byte counts only in the call that creates the helper; later calls return the same
// helper with its first byte. The result is null when none exists and create is false.
std::shared_ptr<CCameraProxyHelper> CCamera::GetProxyHelper(bool create, uint8_t ownership)
{
    if (!fProxyHelper && create)
        fProxyHelper = std::make_shared<CCameraProxyHelper>(this, ownership);
    return fProxyHelper;
}
