#pragma once
// CCameraProxyHelper: the camera's displayed-preview record and a flat copy of it. The camera
// makes one on request and keeps it; the proxy asks it to refresh the preview from the
// capture manager's current capture and reads the three pointers of the preview's header.
// The flat form puts the record, its 392-byte preview header and its images into one block
// (for a peer in another address space); a record can be made to describe such a block
// again. The reading of a camera image directory from a flat block is the directory's own.
//
// The record frees nothing: its pointers point into the block or the capture that holds the
// bytes, which outlive it.

#include "core/foundation/ResultCode.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CCamera;
class CX12_ImageDirectory;
struct sCaptureHeader;

/// The displayed-preview record, as far as its flat form carries it.
struct sDisplayedPreview {
    static constexpr size_t kHeaderBytes = 392;

    uint64_t values[3] = {};
    /// The preview header (kHeaderBytes): pixel format code (u8 at 56), image width and
    /// height (u16 at 58 and 60), three pointers (88, 96, 104) and the second block's image
    /// size (u16 at 270 and 272).
    uint8_t* header = nullptr;
    /// The capture it shows; not part of the flat form.
    std::shared_ptr<const sCaptureHeader> capture;
    uint8_t* firstImage = nullptr;
    uint8_t* secondBlock = nullptr;
    /// A 16-byte block of parameters; its first 12 bytes are carried in `words`.
    uint8_t* parameters = nullptr;
    uint8_t* thirdImage = nullptr;
    /// Six and then two 16-bit values.
    uint16_t words[8] = {};
    uint8_t* last = nullptr;
    /// The second is the ownership byte given at creation.
    uint8_t flags[2] = {};
};

class CCameraProxyHelper {
public:
    static constexpr size_t kRecordBytes = 112;
    static constexpr size_t kDataOffset = kRecordBytes + sDisplayedPreview::kHeaderBytes;  // 504
    static constexpr size_t kBufferStep = 1 << 20;

    /// With a camera, the preview record is made (pointers cleared) with the ownership byte.
    explicit CCameraProxyHelper(CCamera* camera, uint8_t ownership = 0);

    /// With a preview record, the camera refreshes the preview from the capture manager's
    /// current capture. Every preview the camera renders becomes the record's capture.
    void UpdatePreview();
    /// The three pointers of the record's preview header; left as they are without a header.
    void GetPreviewPointers(void** first, void** second, void** third) const;
    sDisplayedPreview* GetPreview() { return fPreview.get(); }

    /// Stores a flat copy of the record (logged when the last copy was not taken).
    void CopyToPreviewBuffer(sDisplayedPreview* record);
    /// The stored copy's length; with a destination and a stored copy, the bytes, and the
    /// copy counts as taken. length gives the destination's size: kVarBufferToSmall (the
    /// copy kept) when it is below the copy's. kVarERROR without a copy.
    ResultCode CopyPreviewBuffer(uint8_t* destination, uint32_t& length);

    /// The flat size of a record (0 without one).
    static size_t FlatSize(const sDisplayedPreview* record);
    /// Writes the flat form into destination when given (kVarBufferToSmall when length is
    /// below the size); length becomes the size. Without a record: 0, nothing written.
    static ResultCode FlattenPreview(sDisplayedPreview* record, uint8_t* destination, uint32_t& length);
    /// Makes the record describe the flat block of `length` bytes (its pointers point into
    /// the block). kVarERROR, the record untouched, for a block shorter than its own
    /// record and header say.
    static ResultCode UnflattenPreview(sDisplayedPreview& record, uint8_t* block, size_t length);
    /// The directory from a flat block: a 32-byte name, a u32 count n and n 64-byte entries;
    /// kVarERROR (logged) unless the size is exactly 36 + 64 x n.
    static ResultCode ImageDirectoryFromBuffer(CX12_ImageDirectory& directory, const uint8_t* block, uint64_t size);

private:
    CCamera* fCamera = nullptr;
    std::unique_ptr<sDisplayedPreview> fPreview;
    std::vector<uint8_t> fFlatBuffer;
    uint32_t fFlatLength = 0;
    uint32_t fFlatCapacity = 0;
};
