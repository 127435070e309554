#pragma once
// Tag numbers, field types and small helpers shared by the TIFF directory reader, its
// writer, the IFD report and the raw capture header.

#include <cstdint>

namespace TiffTags {

enum eFieldType : uint16_t {
    kTypeByte = 1,
    kTypeAscii = 2,
    kTypeShort = 3,
    kTypeLong = 4,
    kTypeRational = 5,
    kTypeSByte = 6,
    kTypeUndefined = 7,
    kTypeSShort = 8,
    kTypeSLong = 9,
    kTypeSRational = 10,
    kTypeFloat = 11,
    kTypeDouble = 12,
    kTypeIfd = 13,
};

enum eTagId : uint16_t {
    kNewSubfile = 254,
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kImageDescription = 270,
    kMake = 271,
    kModel = 272,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kXResolution = 282,
    kYResolution = 283,
    kResolutionUnit = 296,
    kTileWidth = 322,
    kTileLength = 323,
    kTileOffsets = 324,
    kTileByteCounts = 325,
    kTESubIFD = 330,
    kExifIFDOffset = 34665,
    kTagGPS = 34853,
    kMakerNote = 37500,
    kImageUniqueID = 42016,
    kImageSettings = 46272,
    kTagBurnout = 46281,
    kTagUngainedPreview = 50460,
    kTagSourceFileInfo = 50459,
    // Some writers store the SubIFDs pointer under this number; it is read as 330.
    kAlternateSubIFD = 50462,
    kDNGMakerNoteSafety = 50741,
};

// Maker-note tags kBlemishListMaker and kBlackHotPixMaker (MakerNoteTags.h) are always
// loaded into memory, whatever their size.

// Blocks of 256 bytes or more stay out of the first 4104 bytes of a written file.
constexpr uint64_t kSmallBlockLimit = 256;
constexpr uint64_t kLargeBlockStart = 4104;
constexpr uint64_t kHeaderSize = 8;
constexpr uint32_t kCopyChunk = 1u << 20;

/// Bytes of one value of a TIFF 6.0 type (1 to 12); rationals count 4 here and are
/// doubled by ByteSize. 0 for any other type.
inline uint32_t TypeSize(uint16_t type)
{
    switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined: return 1;
    case kTypeShort: case kTypeSShort: return 2;
    case kTypeLong: case kTypeRational: case kTypeSLong: case kTypeSRational: case kTypeFloat: return 4;
    case kTypeDouble: return 8;
    default: return 0;
    }
}

/// count x size, doubled for the two rational types; 64-bit so that no count overflows.
inline uint64_t ByteSize(uint16_t type, uint32_t count)
{
    uint64_t size = uint64_t(count) * TypeSize(type);
    return (type == kTypeRational || type == kTypeSRational) ? size * 2 : size;
}

inline uint64_t AlignUp4(uint64_t value) { return (value + 3) & ~uint64_t(3); }

/// True when [offset, offset + length) lies within a file of fileSize bytes.
inline bool RangeInFile(uint64_t offset, uint64_t length, uint64_t fileSize)
{
    return offset <= fileSize && length <= fileSize - offset;
}

}  // namespace TiffTags
