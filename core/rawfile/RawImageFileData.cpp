/*
 * Translates between the tags of a CRawTiffHeader and the values the program works with: geometry,
 * pixel format, levels and gains, maker-note lists, identity and dates. The methods work on the
 * header they are given, so they depend on its tags and not on earlier calls. Integer lists are
 * read through ReadIntegers, whose result is the stored count. Several values build on others: the
 * component count on the data format, the sensor areas on the raw crop, the white level on the raw
 * correction bits. The partner model codes are the one state shared by the whole process, and the
 * make check registered at the end reads them.
 */
#include "core/rawfile/RawImageFileData.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/ImageUniqueId.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

using namespace TiffTags;

namespace {

constexpr uint16_t kOrientation = 274;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kXMP = 700;
constexpr uint16_t kExposureTime = 33434;
constexpr uint16_t kISOSpeedRatings = 34855;
constexpr uint16_t kShutterSpeedValue = 37377;
constexpr uint16_t kBlackLevel = 50714;
constexpr uint16_t kWhiteLevel = 50717;
constexpr uint16_t kDefaultCropOrigin = 50719;
constexpr uint16_t kDefaultCropSize = 50720;
constexpr uint16_t kColorMatrix1 = 50721;
constexpr uint16_t kAnalogBalance = 50727;
constexpr uint16_t kAsShotNeutral = 50728;
constexpr uint16_t kBaselineExposure = 50730;
constexpr uint16_t kActiveArea = 50829;
constexpr int32_t kPhotometricCFA = 32803;
constexpr int32_t kPhotometricRGB = 2;
constexpr int32_t kCompressionNone = 1;
constexpr int32_t kCompressionLossless = 7;

// Bounds the strip lists GetRawDataPosition reads; a file with more strips is refused there.
constexpr uint32_t kMaxStrips = 500;
// Bit 32 of the raw correction is the lowest bit of its second stored word, so a file that holds
// one word cannot have it set.
constexpr uint64_t kWhiteLevelDoubledBit = uint64_t(1) << 32;
// 2^14: a gain of 1.5 is stored as 24576 / 16384.
constexpr int32_t kSensitivityDenominator = 16384;
constexpr uint32_t kCheckSumVersion = 1;
// Slot 14, the highest, takes values 14 and 15, which makes 16 in all.
constexpr uint32_t kCheckSumCapacity = 16;
constexpr uint32_t kMaxCorrectionInfoValues = 64;

// The model codes of the partner firm's products (settings).
struct sPartnerModels {
    std::string drone;
    std::string partnerCamera;
};

// One pair for the whole process, created at the first call. Both codes are empty until
// SetPartnerModelCodes assigns them, and an empty code matches no model.
sPartnerModels& PartnerModels()
{
    static sPartnerModels models;
    return models;
}

// The entry's count, with up to capacity of its values delivered into values; -1 when the
// entry is missing or its values cannot be read as integers.
int64_t ReadIntegers(const CRawTiffHeader* header, int32_t slot, uint32_t tag, int32_t* values, uint32_t capacity)
{
    const CRawTiffTag* entry = header->GetTag(slot, tag);
    if (entry == nullptr)
        return -1;
    // Passed in as the room in values, so a longer list is cut and cannot overrun the caller's
    // array.
    uint32_t n = capacity;
    if (!header->GetMultiIntegerTag(slot, tag, values, &n))
        return -1;
    // This is the stored count, which can exceed capacity. Callers that compare it with an exact
    // length so refuse longer lists as well as shorter ones; callers that go on to use it as a
    // length have to limit it to capacity first.
    return entry->count;
}

// The rectangle at (left, top) of width x height; false, with an empty rectangle, when an
// edge lies outside what an int holds (values of a damaged file).
bool SetRect(CXRect* rect, int64_t left, int64_t top, int64_t width, int64_t height)
{
    // The sums are formed in 64 bits because left + width can pass the int range: 2147483647 + 10
    // is caught by the check below instead of wrapping to a negative edge.
    int64_t edges[4] = {left, top, left + width, top + height};
    for (int64_t edge : edges) {
        if (edge < INT32_MIN || edge > INT32_MAX) {
            rect->Set(0, 0, 0, 0);
            return false;
        }
    }
    rect->Set(int32_t(edges[0]), int32_t(edges[1]), int32_t(edges[2]), int32_t(edges[3]));
    return true;
}

// An entry has one type for all its values, so a single negative value makes the whole list
// signed: {-8, 0} goes out as SLONG, {100, 50} as LONG.
int32_t LongTypeBySign(const int32_t* values, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (values[i] < 0)
            return kTypeSLong;
    return kTypeLong;
}

bool SetLongsBySign(CRawTiffHeader* header, int32_t slot, uint32_t tag, const int32_t* values, uint32_t count)
{
    return header->SetMultiIntegerTag(slot, tag, values, count, LongTypeBySign(values, count));
}

bool SetLongBySign(CRawTiffHeader* header, int32_t slot, uint32_t tag, int32_t value)
{
    return header->SetIntegerTag(slot, tag, value, value < 0 ? kTypeSLong : kTypeLong);
}

// The value of a debug key as a 16-bit level, when the key is set.
bool LookupLevel(const char* key, uint16_t& level)
{
    double value = 0;
    if (gDebugManager == nullptr || !gDebugManager->LookupValue(key, value))
        return false;
    // Written as a negation so that NaN also ends up as 0; converting NaN or a negative number to
    // uint16_t would be undefined. 70000 is held at 65535.
    if (!(value > 0))
        level = 0;
    else
        level = uint16_t(std::min(value, 65535.0));
    return true;
}

// numerator / denominator of a packed rational in lowest terms, so that the fractions
// ApproximateFraction finds (546/32760) read as the marked values (1/60).
int32_t ReducePacked(int32_t packed)
{
    // The upper 16 bits are a signed numerator, the lower 16 an unsigned denominator.
    int32_t numerator = int16_t(uint32_t(packed) >> 16);
    int32_t denominator = int32_t(uint32_t(packed) & 0xFFFF);
    // For 546/32760 the divisor is 546, which leaves 1/60. The gcd is never negative, so the sign
    // stays with the numerator, and it is 0 for 0/0, which the test below keeps from being divided
    // by.
    int32_t divisor = std::gcd(numerator, denominator);
    if (divisor > 1) {
        numerator /= divisor;
        denominator /= divisor;
    }
    // The numerator passes through uint16_t so that the sign bits of a negative one do not spread
    // beyond its own half.
    return int32_t(uint32_t(uint16_t(int16_t(numerator))) << 16 | uint32_t(denominator));
}

// One row of kFormatTags, the values SetDataFormat writes for a format. Rows are found by format
// number, so their order must follow the numbering; bits applies to each sample.
struct sFormatTags {
    int32_t compression;
    int32_t samples;
    int32_t bits;
    int32_t photometric;
};

// The tags of data formats 1 to 12; format 6 has none (samples 0).
constexpr sFormatTags kFormatTags[13] = {
    {0, 0, 0, 0},
    {kCompressionNone, 1, 16, kPhotometricCFA},
    {kCompressionLossless, 1, 16, kPhotometricCFA},
    {kCompressionLossless, 1, 16, kPhotometricCFA},
    {kCompressionNone, 3, 8, kPhotometricRGB},
    {kCompressionNone, 3, 16, kPhotometricRGB},
    {0, 0, 0, 0},
    {kCompressionNone, 6, 16, kPhotometricCFA},
    {kCompressionLossless, 6, 16, kPhotometricCFA},
    {kCompressionNone, 4, 16, kPhotometricCFA},
    {kCompressionLossless, 4, 16, kPhotometricCFA},
    {kCompressionNone, 16, 16, kPhotometricCFA},
    {kCompressionLossless, 16, 16, kPhotometricCFA},
};

}  // namespace

CRawImageFileData::CRawImageFileData(CRawTiffHeader* header, CStream* stream) : header_(header), stream_(stream) {}

CRawImageFileData::~CRawImageFileData() = default;

// ---------------------------------------------------------------------------------------
// Geometry

bool CRawImageFileData::GetRawDataPosition(CRawTiffHeader* header, uint32_t* offset, uint32_t* length)
{
    // Only offset is required; a caller that needs just the start passes null for length.
    if (header == nullptr || offset == nullptr)
        return false;
    const CRawTiffTag* offsets = header->GetTag(kRawIfd, kStripOffsets);
    const CRawTiffTag* counts = header->GetTag(kRawIfd, kStripByteCounts);
    if (offsets == nullptr || counts == nullptr)
        return false;
    uint64_t start = 0, bytes = 0;
    int32_t single = 0, singleCount = 0;
    // If a single strip cannot be read here, the list branch below tries it again, since a count
    // of 1 passes its checks too.
    if (offsets->count == 1 && counts->count == 1 && header->GetIntegerTag(kRawIfd, kStripOffsets, single) &&
        header->GetIntegerTag(kRawIfd, kStripByteCounts, singleCount)) {
        // The cast restores positions above 2 GB that arrive as negative ints: -1294967296 becomes
        // 3000000000.
        start = uint32_t(single);
        bytes = uint32_t(singleCount);
    } else {
        // The strips are taken to follow each other.
        if (offsets->count != counts->count || offsets->count < 1 || offsets->count > kMaxStrips)
            return false;
        std::vector<int32_t> strips(kMaxStrips), sizes(kMaxStrips);
        // The counts were limited to kMaxStrips above, so equality here means that both lists were
        // read and fit the vectors.
        if (ReadIntegers(header, kRawIfd, kStripOffsets, strips.data(), kMaxStrips) != offsets->count ||
            ReadIntegers(header, kRawIfd, kStripByteCounts, sizes.data(), kMaxStrips) != counts->count)
            return false;
        start = uint32_t(strips[0]);
        // The sum is kept in 64 bits, which 500 sizes of up to 4 GB each cannot overflow.
        for (uint32_t i = 0; i < counts->count; ++i)
            bytes += uint32_t(sizes[i]);
    }
    if (length != nullptr) {
        // A size of 0 or less counts as unknown, and then the length is not cut to the file.
        uint64_t fileSize = uint64_t(std::max(header->GetFileSize(), 0));
        // A strip that runs past the end is shortened, not refused: in a file of 1000 bytes, 300
        // bytes at 900 give a length of 100, and a start beyond the end gives 0. The result is
        // true in both cases.
        if (fileSize > 0 && !RangeInFile(start, bytes, fileSize))
            bytes = start < fileSize ? fileSize - start : 0;
        *length = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
    }
    *offset = uint32_t(start);
    return true;
}

bool CRawImageFileData::GetRawSize(const CRawTiffHeader* header, CXPoint* size)
{
    if (header == nullptr || size == nullptr)
        return false;
    int32_t width = 0, height = 0;
    bool haveWidth = header->GetIntegerTag(kRawIfd, kImageWidth, width);
    // Each side is stored as soon as it is found, so after a false result one of them may be new
    // and the other still the caller's old value.
    if (haveWidth)
        size->x = width;
    bool haveHeight = header->GetIntegerTag(kRawIfd, kImageLength, height);
    if (haveHeight)
        size->y = height;
    return haveWidth && haveHeight;
}

bool CRawImageFileData::SetRawSize(CRawTiffHeader* header, CXPoint size)
{
    // The height is written only if the width was, so false can mean that the width has already
    // changed.
    return header != nullptr && SetLongBySign(header, kRawIfd, kImageWidth, size.x) &&
           SetLongBySign(header, kRawIfd, kImageLength, size.y);
}

bool CRawImageFileData::SetMainImageSize(CRawTiffHeader* header, CXPoint size)
{
    return header != nullptr && SetLongBySign(header, kMainIfd, kImageWidth, size.x) &&
           SetLongBySign(header, kMainIfd, kImageLength, size.y);
}

bool CRawImageFileData::GetRawCrop(const CRawTiffHeader* header, CXRect* rect)
{
    if (header == nullptr || rect == nullptr)
        return false;
    int32_t origin[2] = {0, 0}, size[2] = {0, 0};
    // Exactly two values are required; a list of any other length counts as missing.
    bool haveOrigin = ReadIntegers(header, kRawIfd, kDefaultCropOrigin, origin, 2) == 2;
    bool haveSize = ReadIntegers(header, kRawIfd, kDefaultCropSize, size, 2) == 2;
    if (!haveOrigin)
        origin[0] = origin[1] = 0;
    if (!haveSize)
        size[0] = size[1] = 0;
    int64_t dx = 0, dy = 0;
    // DefaultCropOrigin counts from the corner of the active area, so that corner is added to get
    // sensor coordinates: origin 10,20 in an area with top 100 and left 50 gives 60,120. Without a
    // four-value ActiveArea the origin is used as it stands.
    if (haveOrigin && haveSize) {
        int32_t active[4] = {0, 0, 0, 0};  // top, left, bottom, right
        if (ReadIntegers(header, kRawIfd, kActiveArea, active, 4) == 4) {
            dx = active[1];
            dy = active[0];
        }
    }
    if (!SetRect(rect, int64_t(origin[0]) + dx, int64_t(origin[1]) + dy, size[0], size[1])) {
        DebugLog("Warning! CRawImageFileData::GetRawCrop() origin %d,%d size %d,%d lie outside any image", origin[0],
                 origin[1], size[0], size[1]);
        return false;
    }
    // The rectangle is filled in even when a tag is missing. A size without an origin gives a
    // rectangle at 0,0 together with false, and GetOrientedCropSize hands both on.
    return haveOrigin && haveSize;
}

bool CRawImageFileData::SetRawCrop(CRawTiffHeader* header, const CXRect& rect)
{
    if (header == nullptr)
        return false;
    int32_t origin[2] = {rect.left, rect.top};
    // The tag holds width and height, not the far corner: the rectangle 10,20,110,220 is stored as
    // size 100,200.
    int32_t size[2] = {rect.right - rect.left, rect.bottom - rect.top};
    return SetLongsBySign(header, kRawIfd, kDefaultCropOrigin, origin, 2) &&
           SetLongsBySign(header, kRawIfd, kDefaultCropSize, size, 2);
}

bool CRawImageFileData::GetOrientedCropSize(const CRawTiffHeader* header, int32_t* width, int32_t* height)
{
    if (header == nullptr || width == nullptr || height == nullptr)
        return false;
    CXRect crop;
    bool ok = GetRawCrop(header, &crop);
    uint32_t rotation = GetOrientation(header);
    if (GetComponentCount(header) == 3) {
        // Three-component multi-shot data is stored already turned.
        int32_t shots[34] = {0};
        // Just the first value matters here; when it is above 1 the pixels need no further turn
        // and the recorded orientation is ignored.
        if (ReadIntegers(header, kMakerNoteIfd, kMultiShotMaker, shots, 34) >= 1 && shots[0] > 1)
            rotation = 0;
    }
    // A quarter turn swaps the sides: a 6000 x 4000 crop at 90 degrees is reported as 4000 x 6000.
    if (rotation == 90 || rotation == 270) {
        *width = crop.GetHeight();
        *height = crop.GetWidth();
    } else {
        *width = crop.GetWidth();
        *height = crop.GetHeight();
    }
    return ok;
}

// Has no result to report failure with: a null header, missing tags and values out of range give
// an empty rectangle. With a size but no origin the crop starts at 0,0. Unlike GetRawCrop it adds
// no active-area offset.
void CRawImageFileData::GetUserCrop(CXRect* out, const CRawTiffHeader* header)
{
    if (out == nullptr)
        return;
    out->Set(0, 0, 0, 0);
    if (header == nullptr)
        return;
    int32_t origin[2] = {0, 0}, size[2] = {0, 0};
    if (ReadIntegers(header, kMakerNoteIfd, kUserCropOriginMaker, origin, 2) != 2)
        origin[0] = origin[1] = 0;
    if (ReadIntegers(header, kMakerNoteIfd, kUserCropSizeMaker, size, 2) != 2)
        size[0] = size[1] = 0;
    if (!SetRect(out, origin[0], origin[1], size[0], size[1]))
        DebugLog("Warning! CRawImageFileData::GetUserCrop() origin %d,%d size %d,%d lie outside any image", origin[0],
                 origin[1], size[0], size[1]);
}

// A null header gives all bits set, which reads as -1 when taken as a signed number, while a
// header without the tag gives 0. Callers that treat the result as an angle need to tell the two
// apart.
uint32_t CRawImageFileData::GetOrientation(const CRawTiffHeader* header)
{
    if (header == nullptr)
        return 0xFFFFFFFFu;
    int32_t orientation = 0;
    if (!header->GetIntegerTag(kMainIfd, kOrientation, orientation))
        return 0;
    return uint32_t(OrientationToDegrees(orientation));
}

// The mirrored orientations 2, 4, 5 and 7 and values outside the standard are treated as unturned.
int32_t CRawImageFileData::OrientationToDegrees(int32_t orientation)
{
    switch (orientation) {
    case 3: return 180;
    case 6: return 90;
    case 8: return 270;
    default: return 0;
    }
}

// Rounds any angle to the nearest quarter turn: 44 gives 1, 45 gives 6, 135 gives 3 and 315 gives
// 1 again.
int32_t CRawImageFileData::DegreesToOrientation(int32_t degrees)
{
    int32_t angle = degrees % 360;
    // The remainder keeps the sign of the angle, so -90 has to be brought to 270 before the ranges
    // are tested; it then gives 8.
    if (angle < 0)
        angle += 360;
    if (angle >= 45 && angle <= 134)
        return 6;
    if (angle >= 135 && angle <= 224)
        return 3;
    if (angle >= 225 && angle <= 314)
        return 8;
    return 1;
}

// The bit depth of the main directory tells which preview it describes: 16 bits the large one, 8
// bits the small one. Only the large one is also looked for in the preview directory. The size is
// 0,0 whenever the result is false.
bool CRawImageFileData::GetPreviewSize(const CRawTiffHeader* header, CXPoint* size, bool large)
{
    if (size == nullptr)
        return false;
    size->Set(0, 0);
    if (header == nullptr)
        return false;
    int32_t bits[3] = {0, 0, 0};
    int64_t count = ReadIntegers(header, kMainIfd, kBitsPerSample, bits, 3);
    int32_t mainBits = 0;
    // Accepts one depth for all samples or three equal ones; anything else leaves 0, which matches
    // neither preview.
    if (count == 1 || (count == 3 && bits[0] == bits[1] && bits[1] == bits[2]))
        mainBits = bits[0];
    int32_t width = 0, height = 0;
    if ((mainBits == 16 && large) || (mainBits == 8 && !large)) {
        if (header->GetIntegerTag(kMainIfd, kImageWidth, width) &&
            header->GetIntegerTag(kMainIfd, kImageLength, height)) {
            size->Set(width, height);
            return true;
        }
        // The directory matched but lacks a dimension; the preview directory is not tried in its
        // place.
        return false;
    }
    if (large && header->GetIntegerTag(kPreviewIfd, kImageWidth, width) &&
        header->GetIntegerTag(kPreviewIfd, kImageLength, height)) {
        int32_t orientation = 0;
        // Orientations 6 and 8 are quarter turns, so the stored sides are swapped to give the size
        // as it is viewed.
        if (header->GetIntegerTag(kPreviewIfd, kOrientation, orientation) && (orientation == 6 || orientation == 8))
            std::swap(width, height);
        size->Set(width, height);
        return true;
    }
    return false;
}

// Works for CMOS sensors only, whose dark area and margins come from the sensor catalogue. The
// dark area is cut to the rows of the raw crop, and the crop is widened sideways towards the dark
// columns. A false result may leave either rectangle changed.
bool CRawImageFileData::GetSensorAreas(const CRawTiffHeader* header, CXRect* darkArea, CXRect* imageArea)
{
    if (header == nullptr || darkArea == nullptr || imageArea == nullptr)
        return false;
    int32_t type = GetCCDType(header);
    if (!IsCmosSensor(type) || !GetRawCrop(header, imageArea))
        return false;
    GetSensorDarkArea(type, *darkArea);
    darkArea->top = std::max(darkArea->top, imageArea->top);
    darkArea->bottom = std::min(darkArea->bottom, imageArea->bottom);
    int32_t leftMargin = 0, rightMargin = 0;
    if (!GetSensorDarkMargins(type, leftMargin, rightMargin))
        return false;
    // The crop is only ever widened here. With the dark area from 0 to 8000 and margins of 64 and
    // 32, a crop from 100 to 7900 becomes 64 to 7968; a crop that already reaches further keeps
    // its edges.
    imageArea->left = std::min(imageArea->left, darkArea->left + leftMargin);
    imageArea->right = std::max(imageArea->right, darkArea->right - rightMargin);
    return true;
}

// ---------------------------------------------------------------------------------------
// Data format

int32_t CRawImageFileData::GetDataFormat(const CRawTiffHeader* header, int32_t ifd)
{
    if (header == nullptr)
        return kDataFormatUnknown;
    int32_t compression = 0;
    if (!header->GetIntegerTag(ifd, kCompression, compression)) {
        // Pixels set in memory but not yet described: 8-bit RGB when the block holds
        // exactly three bytes per pixel of its rectangle.
        const CRawTiffBuffer* block = header->FindBuffer(ifd, kStripOffsets);
        if (block == nullptr || block->rectangle.IsEmpty())
            return kDataFormatUnknown;
        // The sides are converted before multiplying, so the product is formed in 64 bits. A 160 x
        // 120 preview needs exactly 57600 bytes.
        uint64_t expected = uint64_t(block->rectangle.GetWidth()) * uint64_t(block->rectangle.GetHeight()) * 3;
        return block->GetWriteSize() == expected ? kDataFormatRgb8 : kDataFormatUnknown;
    }
    // A missing sample count becomes 0: lossless data then fall into the default case as
    // compressed single-sample data, and uncompressed data are logged and reported as unknown.
    int32_t samples = 0;
    if (!header->GetIntegerTag(ifd, kSamplesPerPixel, samples))
        samples = 0;
    if (compression == kCompressionLossless) {
        switch (samples) {
        case 4: return kDataFormatFourShotLossless;
        case 6: return kDataFormatSixShotLossless;
        case 16: return kDataFormatSixteenShotLossless;
        default: return kDataFormatCfa16Compressed;
        }
    }
    if (compression != kCompressionNone)
        return kDataFormatUnknown;
    int32_t bits[3] = {0, 0, 0};
    switch (samples) {
    case 1:
        return header->GetIntegerTag(ifd, kBitsPerSample, bits[0]) && bits[0] == 16 ? kDataFormatCfa16
                                                                                    : kDataFormatUnknown;
    case 3:
        // One value is enough, and only the first decides between 8 and 16 bits.
        if (ReadIntegers(header, ifd, kBitsPerSample, bits, 3) < 1)
            return kDataFormatUnknown;
        return bits[0] == 8 ? kDataFormatRgb8 : bits[0] == 16 ? kDataFormatRgb16 : kDataFormatUnknown;
    // The multi-shot formats are told by their sample count alone; their bit depth is not looked
    // at.
    case 4: return kDataFormatFourShot;
    case 6: return kDataFormatSixShot;
    case 16: return kDataFormatSixteenShot;
    default:
        DebugLog("CRawImageFileData::GetDataFormat() unexpected nb of componenets = %d", samples);
        return kDataFormatUnknown;
    }
}

// Formats not listed, the unknown one included, count as one component, so the result is at least
// 1.
int32_t CRawImageFileData::ComponentsOfFormat(int32_t format)
{
    switch (format) {
    case kDataFormatRgb8: case kDataFormatRgb16: case kDataFormatUndefined6: return 3;
    case kDataFormatSixShot: case kDataFormatSixShotLossless: return 6;
    case kDataFormatFourShot: case kDataFormatFourShotLossless: return 4;
    case kDataFormatSixteenShot: case kDataFormatSixteenShotLossless: return 16;
    default: return 1;
    }
}

int32_t CRawImageFileData::GetComponentCount(const CRawTiffHeader* header)
{
    return ComponentsOfFormat(GetDataFormat(header, kRawIfd));
}

// Writes the four tags that GetDataFormat later tells the format by. Only for kDataFormatCfa16,
// and only when pixels is given, does it also set up the strip, and that needs width and height to
// be in the same directory beforehand. For other formats pixels is left untouched.
bool CRawImageFileData::SetDataFormat(CRawTiffHeader* header, int32_t format, bool mainIfd, void** pixels,
                                      bool overwritten)
{
    // These checks also keep the index into kFormatTags within its 13 rows and away from the empty
    // row 6.
    if (header == nullptr || format < 1 || format > 12 || format == kDataFormatUndefined6)
        return false;
    const sFormatTags& tags = kFormatTags[format];
    int32_t slot = mainIfd ? kMainIfd : kRawIfd;
    // 16 is the largest sample count in the table, and BitsPerSample needs one value for each
    // sample.
    int16_t bits[16];
    std::fill(std::begin(bits), std::end(bits), int16_t(tags.bits));
    if (!header->SetIntegerTag(slot, kCompression, tags.compression, kTypeShort) ||
        !header->SetIntegerTag(slot, kSamplesPerPixel, tags.samples, kTypeShort) ||
        !header->SetMultiShortTag(slot, kBitsPerSample, bits, uint32_t(tags.samples), kTypeShort) ||
        !header->SetIntegerTag(slot, kPhotometric, tags.photometric, kTypeShort))
        return false;
    if (format != kDataFormatCfa16 || pixels == nullptr)
        return true;
    *pixels = nullptr;
    int32_t width = 0, height = 0;
    // The format tags are already written at this point, so a false result from here on leaves
    // them in the header.
    if (!header->GetIntegerTag(slot, kImageWidth, width) || !header->GetIntegerTag(slot, kImageLength, height) ||
        width <= 0 || height <= 0)
        return false;
    // Two bytes per pixel: 8000 x 6000 gives 96000000. The product is checked against INT32_MAX
    // because the byte count is passed on as a signed int.
    uint64_t bytes = uint64_t(width) * uint64_t(height) * 2;
    if (bytes > INT32_MAX) {
        DebugLog("Error! CRawImageFileData::SetDataFormat() %d x %d pixels do not fit one strip", width, height);
        return false;
    }
    if (!header->SetIntegerTag(slot, kStripByteCounts, int32_t(bytes), kTypeLong))
        return false;
    // The caller receives the address of this block's data and fills in the pixels there; they are
    // not copied from a buffer of its own.
    CRawTiffBuffer* block = header->GetTagBuffer(slot, kStripOffsets, uint32_t(bytes), true, 1, nullptr, overwritten);
    if (block == nullptr)
        return false;
    *pixels = block->data;
    return true;
}

// False covers a null header, a missing tag and other kinds of compression, so it does not prove
// that the data are plain.
bool CRawImageFileData::IsRawDataCompressed(const CRawTiffHeader* header)
{
    int32_t compression = 0;
    return header != nullptr && header->GetIntegerTag(kRawIfd, kCompression, compression) &&
           compression == kCompressionLossless;
}

// ---------------------------------------------------------------------------------------
// Levels and gains

bool CRawImageFileData::GetBlackLevel(const CRawTiffHeader* header, uint16_t* level)
{
    if (header == nullptr || level == nullptr)
        return false;
    // The debug key comes before the file and gives true even when the file has no BlackLevel.
    if (LookupLevel("ForceInputBlackLevel", *level))
        return true;
    // A stored value outside 1 to 65535, such as -5 or 70000, is read as level 0 but still
    // reported as found; only a missing tag gives false.
    int32_t value = 0;
    if (!header->GetIntegerTag(kRawIfd, kBlackLevel, value)) {
        *level = 0;
        return false;
    }
    *level = value >= 1 && value <= 65535 ? uint16_t(value) : 0;
    return true;
}

bool CRawImageFileData::SetBlackLevel(CRawTiffHeader* header, int32_t level)
{
    return header != nullptr && SetLongBySign(header, kRawIfd, kBlackLevel, level);
}

bool CRawImageFileData::SetWhiteLevel(CRawTiffHeader* header, uint16_t level)
{
    return header != nullptr && SetLongBySign(header, kRawIfd, kWhiteLevel, level);
}

// The WhiteLevel of IFD 1, doubled (plus 1) when the raw corrections say the data were
// shifted up by one bit, then divided by 2^BaselineExposure when asked.
bool CRawImageFileData::GetWhiteLevel(const CRawTiffHeader* header, uint16_t* level, bool applyBaselineExposure)
{
    if (header == nullptr || level == nullptr)
        return false;
    int32_t value = 0;
    bool read = header->GetIntegerTag(kRawIfd, kWhiteLevel, value);
    // This full-scale level stays for a missing tag and for stored values above 65535.
    uint32_t white = 65535;
    if (read && value < 0) {
        white = 0;
    } else if (read && value <= 65535) {
        // With the bit set, 16383 becomes 32767. Full scale is 2^n - 1, so doubling alone would
        // fall one short; 40000 would give 80001 and is held at 65535.
        int64_t v = value;
        if ((GetRawCorrection(header) & kWhiteLevelDoubledBit) != 0)
            v = v * 2 + 1;
        white = uint32_t(std::min<int64_t>(v, 65535));
    }
    bool result = read;
    if (applyBaselineExposure && read) {
        double baseline = 0;
        if (header->GetDoubleTag(kMainIfd, kBaselineExposure, baseline)) {
            // An exposure of +1 halves the level, 32767 to 16383.5, stored as 16383. An exposure
            // of -1 turns 40000 into 80000: that is logged, the level is held at 65535 and the
            // result is false.
            double d = std::pow(2.0, baseline);
            double g = d > 0 ? double(white) / d : double(white);
            if (!(g < 65540 && d > 0 && g > 0)) {
                DebugLog("CRawImageFileData::GetWhiteLevel %d %.2f", int(white), baseline);
                result = false;
            }
            white = uint32_t(std::clamp(g, 0.0, 65535.0));
        }
    }
    *level = uint16_t(white);
    // Applied last, so the key overrides everything above, but result still tells whether the file
    // itself gave a usable level.
    uint16_t forced = 0;
    if (LookupLevel("ForceWhiteLevel", forced))
        *level = forced;
    return result;
}

// The factor that brings the white level to the full 16-bit range: 16383 gives 65536 / 16384 = 4,
// and 65535 gives 1. Adding 1 also keeps the divisor above zero. Without a usable level the gain
// is neutral.
double CRawImageFileData::GetWhiteLevelGain(const CRawTiffHeader* header)
{
    uint16_t level = 0;
    if (!GetWhiteLevel(header, &level, true))
        return 1.0;
    return 65536.0 / (double(level) + 1.0);
}

uint64_t CRawImageFileData::GetRawCorrection(const CRawTiffHeader* header)
{
    if (header == nullptr)
        return 0;
    int32_t words[2] = {0, 0};
    int64_t count = ReadIntegers(header, kMakerNoteIfd, kRawCorrectionMaker, words, 2);
    // The low word is stored first: the words {0, 1} give bit 32. The casts to uint32_t keep a
    // negative low word from filling the upper half with ones.
    if (count >= 2)
        return uint64_t(uint32_t(words[1])) << 32 | uint32_t(words[0]);
    if (count == 1)
        return uint32_t(words[0]);
    return 0;
}

bool CRawImageFileData::SetRawCorrection(CRawTiffHeader* header, uint64_t bits)
{
    if (header == nullptr)
        return false;
    // This has to come before the new words are written, because GetWhiteLevel doubles by the bit
    // still stored. With no BaselineExposure, a WhiteLevel of 16383 is then kept as 32767. If the
    // level cannot be read, the tag stays as it is.
    if ((bits & kWhiteLevelDoubledBit) == 0 && (GetRawCorrection(header) & kWhiteLevelDoubledBit) != 0) {
        // The data are no longer shifted: keep the level they reach as the plain WhiteLevel.
        uint16_t level = 0;
        if (GetWhiteLevel(header, &level, true))
            SetWhiteLevel(header, level);
    }
    int32_t words[2] = {int32_t(uint32_t(bits)), int32_t(uint32_t(bits >> 32))};
    // The second word is written only when it has bits set; GetRawCorrection reads both forms.
    if (words[1] != 0)
        return header->SetMultiIntegerTag(kMakerNoteIfd, kRawCorrectionMaker, words, 2, kTypeLong);
    return header->SetIntegerTag(kMakerNoteIfd, kRawCorrectionMaker, words[0], kTypeLong);
}

bool CRawImageFileData::GetAsShotGains(const CRawTiffHeader* header, double gains[3])
{
    if (header == nullptr || gains == nullptr)
        return false;
    const CRawTiffTag* entry = header->GetTag(kMainIfd, kAsShotNeutral);
    double values[3] = {0, 0, 0};
    uint32_t count = 3;
    if (entry == nullptr || entry->count != 3 || !header->GetMultiDoubleTag(kMainIfd, kAsShotNeutral, values, &count) ||
        count != 3)
        return false;
    // Zero, negative and NaN values are refused before the division below; gains is not touched in
    // that case.
    for (double v : values)
        if (!(v > 0))
            return false;
    // Dividing the largest value by each keeps the gains at 1 or more: a neutral of 0.5, 1, 0.8
    // gives 2, 1, 1.25. Starting from 1.0 means that three values below 1 all give gains above 1.
    double largest = std::max({1.0, values[0], values[1], values[2]});
    for (int i = 0; i < 3; ++i)
        gains[i] = largest / values[i];
    return true;
}

bool CRawImageFileData::SetAnalogBalance(CRawTiffHeader* header, const double balance[3])
{
    return header != nullptr && balance != nullptr &&
           header->SetMultiDoubleTag(kMainIfd, kAnalogBalance, balance, 3, kTypeUndefined);
}

bool CRawImageFileData::GetColorMatrix(const CRawTiffHeader* header, double matrix[9])
{
    uint32_t count = 9;
    return header != nullptr && matrix != nullptr && header->GetMultiDoubleTag(kMainIfd, kColorMatrix1, matrix, &count);
}

// The gain is stored over 16384. Numerators of 32768 and more go out as SRATIONAL (the form
// stored files hold); a numerator past 16 bits (a gain of 4 or more) is first reduced to a
// fraction with 15-bit terms, so the value is kept instead of wrapping.
bool CRawImageFileData::SetSensitivityGain(CRawTiffHeader* header, double gain)
{
    if (header == nullptr)
        return false;
    // The upper limit is a gain just below 131072; it is tested before rounding so that the
    // numerator fits an int.
    if (!std::isfinite(gain) || gain < 0 || gain * kSensitivityDenominator >= double(INT32_MAX)) {
        DebugLog("Error! CRawImageFileData::SetSensitivityGain() gain %g cannot be stored", gain);
        return false;
    }
    int64_t numerator = std::llround(gain * kSensitivityDenominator);
    int64_t denominator = kSensitivityDenominator;
    // A gain of 5 gives 81920 over 16384 and takes this path; a gain of 3 gives 49152 and keeps
    // the fixed denominator.
    if (numerator > 65535)
        ApproximateFraction(numerator, denominator);
    if (numerator > INT32_MAX || denominator > INT32_MAX) {
        DebugLog("Error! CRawImageFileData::SetSensitivityGain() gain %g cannot be stored", gain);
        return false;
    }
    uint32_t words[2] = {uint32_t(numerator), uint32_t(denominator)};
    // A gain of 2 gives exactly 32768 and is the first to go out as signed.
    int32_t type = numerator >= 32768 ? kTypeSRational : kTypeRational;
    return header->SetTag(kMakerNoteIfd, kSensitivityGainMaker, type, 1, 0, words, true);
}

// -1 means that no gain is stored, so callers must test for it before they multiply by the result.
double CRawImageFileData::GetAnalogGain(const CRawTiffHeader* header)
{
    double value = -1;
    if (header == nullptr || !header->GetDoubleTag(kMakerNoteIfd, kAnalogGainMaker, value))
        return -1;
    return value;
}

double CRawImageFileData::GetIsoValue(const CRawTiffHeader* header)
{
    double value = -1;
    if (header == nullptr || !header->GetDoubleTag(kMakerNoteIfd, kIsoValueMaker, value))
        return -1;
    return value;
}

// Reads the Exif rating, while GetIsoValue reads the maker note; either can be present without the
// other.
bool CRawImageFileData::GetIsoSpeed(const CRawTiffHeader* header, double* iso)
{
    return header != nullptr && iso != nullptr && header->GetDoubleTag(kExifIfd, kISOSpeedRatings, *iso);
}

// ExposureTime when it has a packed form; else the APEX time of ShutterSpeedValue,
// t = 2^-value seconds, as the closest fraction with 16-bit terms. Very short and long times
// keep their value (1/8000 s stays 1/8000, 60 s stays 60/1); a time the packed form cannot
// hold gives 0.
int32_t CRawImageFileData::GetExposureTime(const CRawTiffHeader* header)
{
    if (header == nullptr)
        return 0;
    int32_t packed = 0;
    if (header->GetPackedRationalTag(kExifIfd, kExposureTime, packed))
        return packed;
    int64_t numerator = 0, denominator = 0;
    // A zero denominator is turned away here because the exponent below divides by it.
    if (!header->GetRationalTag(kExifIfd, kShutterSpeedValue, numerator, denominator) || denominator == 0)
        return 0;
    double seconds = std::pow(2.0, -double(numerator) / double(denominator));
    constexpr double kScale = 1073741824.0;  // 2^30: keeps nine digits of the time
    // The scaled time has to stay below the 64-bit limit of about 9.22e18 for llround, and reach
    // 0.5 so that it does not round to 0. The negated tests also turn NaN away.
    if (!(seconds * kScale < 9.0e18) || !(seconds * kScale >= 0.5)) {
        DebugTrace("CRawImageFileData::GetExposureTime() ShutterSpeedValue %g gives no exposure time",
                   double(numerator) / double(denominator));
        return 0;
    }
    // A ShutterSpeedValue of 13/1 means 2^-13 s, which is passed on as 131072 over 2^30.
    if (!PackRational(std::llround(seconds * kScale), int64_t(kScale), packed))
        return 0;
    return ReducePacked(packed);
}

// ---------------------------------------------------------------------------------------
// Maker-note values

int32_t CRawImageFileData::GetCCDType(const CRawTiffHeader* header)
{
    // 0 also stands for a null header or a missing tag, so a stored 0 cannot be told from none.
    int32_t value = 0;
    return header != nullptr && header->GetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, value) ? value : 0;
}

int32_t CRawImageFileData::GetBackModel(const CRawTiffHeader* header)
{
    int32_t value = 0;
    return header != nullptr && header->GetIntegerTag(kMakerNoteIfd, kBackModelMaker, value) ? value : 0;
}

bool CRawImageFileData::SetIRFilter(CRawTiffHeader* header, int32_t filter)
{
    return header != nullptr && SetLongBySign(header, kMakerNoteIfd, kIRFilterMaker, filter);
}

int32_t CRawImageFileData::GetFilmCurve(const CRawTiffHeader* header)
{
    // Files without the tag read as curve 6, which callers cannot tell from a stored 6.
    int32_t value = 6;
    return header != nullptr && header->GetIntegerTag(kMakerNoteIfd, kFilmCurveMaker, value) ? value : 6;
}

bool CRawImageFileData::SetFilmCurve(CRawTiffHeader* header, int32_t curve)
{
    return header != nullptr && SetLongBySign(header, kMakerNoteIfd, kFilmCurveMaker, curve);
}

bool CRawImageFileData::GetExposureTimingVariables(const CRawTiffHeader* header, int32_t* values, uint32_t* count)
{
    if (header == nullptr || values == nullptr || count == nullptr)
        return false;
    // count carries the room in values on entry and the number delivered on return. A caller with
    // room for 10 still gets at most 7; on false count is unchanged.
    uint32_t capacity = std::min<uint32_t>(*count, 7);
    int64_t n = ReadIntegers(header, kMakerNoteIfd, kExposureTimingVariablesMaker, values, capacity);
    if (n < 0)
        return false;
    *count = uint32_t(std::min<int64_t>(n, capacity));
    return true;
}

// Seven values are read from the pointer whatever array the caller declares, so a shorter one must
// not be passed.
bool CRawImageFileData::SetExposureTimingVariables(CRawTiffHeader* header, const int32_t values[7])
{
    return header != nullptr && values != nullptr &&
           header->SetMultiIntegerTag(kMakerNoteIfd, kExposureTimingVariablesMaker, values, 7, kTypeLong);
}

bool CRawImageFileData::GetMultiShot(const CRawTiffHeader* header, int32_t* values, uint32_t* count)
{
    if (header == nullptr || values == nullptr || count == nullptr)
        return false;
    // As above, count is the room on entry and the number delivered on return, but there is no
    // upper limit here other than the caller's own.
    int64_t n = ReadIntegers(header, kMakerNoteIfd, kMultiShotMaker, values, *count);
    if (n < 0)
        return false;
    *count = uint32_t(std::min<int64_t>(n, *count));
    return true;
}

bool CRawImageFileData::SetDutVariables(CRawTiffHeader* header, const CVector3& vector, const CMatrix3x3& matrix)
{
    if (header == nullptr)
        return false;
    double values[12];
    // The vector takes values 0 to 2 and the matrix 3 to 11, twelve in all.
    vector.Get(values);
    matrix.Get(values + 3);
    return header->SetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, values, 12, kTypeUndefined);
}

bool CRawImageFileData::GetThumbnailCrop(const CRawTiffHeader* header, int32_t values[5])
{
    // Only a list of exactly five values is accepted; values may have been partly filled even when
    // the result is false.
    return header != nullptr && values != nullptr &&
           ReadIntegers(header, kMakerNoteIfd, kThumbnailCropMaker, values, 5) == 5;
}

namespace {

// The (key, value) pairs of kCorrectionInfoMaker, at most 32; an odd last value is dropped.
std::vector<int32_t> ReadCorrectionInfo(const CRawTiffHeader* header)
{
    std::vector<int32_t> list(kMaxCorrectionInfoValues, 0);
    int64_t n = ReadIntegers(header, kMakerNoteIfd, kCorrectionInfoMaker, list.data(), kMaxCorrectionInfoValues);
    // A missing or unreadable list becomes an empty one, so SetCorrectionInfo can start a new list
    // from it.
    if (n < 0)
        n = 0;
    // Clearing the lowest bit makes the length even, so 7 values leave three pairs. The loops
    // below rely on this when they read the value at i + 1.
    list.resize(size_t(std::min<int64_t>(n, kMaxCorrectionInfoValues)) & ~size_t(1));
    return list;
}

}  // namespace

// Takes the value before the key, the reverse of GetCorrectionInfo; both are int32_t, so the
// compiler does not notice a swap.
bool CRawImageFileData::SetCorrectionInfo(CRawTiffHeader* header, int32_t value, int32_t key)
{
    if (header == nullptr)
        return false;
    std::vector<int32_t> list = ReadCorrectionInfo(header);
    bool found = false;
    for (size_t i = 0; i < list.size(); i += 2) {
        if (list[i] != key)
            continue;
        // Nothing to change, so the header is not written to.
        if (list[i + 1] == value)
            return true;
        list[i + 1] = value;
        found = true;
        // Only the first pair with the key is updated, which is also the one GetCorrectionInfo
        // finds if a key occurs twice.
        break;
    }
    if (!found) {
        // The limit applies to new keys only; a key already in a full list can still be given a
        // new value.
        if (list.size() >= 2 * size_t(kMaxCorrectionInfoPairs)) {
            DebugLog("Error! CRawImageFileData::SetCorrectionInfo() list full, key %d not stored", key);
            return false;
        }
        list.push_back(key);
        list.push_back(value);
    }
    // The whole list is written again, and a negative key or value makes all of it signed.
    return SetLongsBySign(header, kMakerNoteIfd, kCorrectionInfoMaker, list.data(), uint32_t(list.size()));
}

bool CRawImageFileData::GetCorrectionInfo(const CRawTiffHeader* header, int32_t key, int32_t* value)
{
    if (header == nullptr || value == nullptr)
        return false;
    std::vector<int32_t> list = ReadCorrectionInfo(header);
    for (size_t i = 0; i < list.size(); i += 2) {
        if (list[i] == key) {
            *value = list[i + 1];
            return true;
        }
    }
    return false;
}

// The table: value 0 its version (1), value 1 the slots in use as bits, and the checksum of
// slot i (2 to 14) as its high word at i and its low word at i + 1.
bool CRawImageFileData::SetCheckSum(CRawTiffHeader* header, uint64_t sum, int32_t index)
{
    // Values 0 and 1 are the version and the bits, so slots start at 2. A slot takes two values:
    // slot 2 fills 2 and 3, so writing slot 3 would replace its low word. Slots in use together
    // must be at least two apart.
    if (header == nullptr || index < 2 || index > 14)
        return false;
    int32_t table[kCheckSumCapacity] = {0};
    int64_t count = ReadIntegers(header, kMakerNoteIfd, kCheckSumsMaker, table, kCheckSumCapacity);
    if (count < 0) {
        // A new table starts with 8 values: the version, the bits and room for slots 2, 4 and 6.
        count = 8;
        table[0] = kCheckSumVersion;
    } else if (count < 2 || count > int64_t(kCheckSumCapacity) || uint32_t(table[0]) != kCheckSumVersion) {
        // A table that slot 14 filled holds 16 values; it stays writable.
        DebugLog("Error! CRawImageFileData::SetCheckSum() table of %d values, version %d", int(count), table[0]);
        return false;
    }
    uint32_t used = uint32_t(table[1]);
    // A sum of 0 frees the slot, so 0 cannot be stored as a checksum and GetCheckSum then gives
    // false.
    if (sum != 0)
        used |= 1u << index;
    else
        used &= ~(1u << index);
    table[1] = int32_t(used);
    // The sum 0x0000000100000002 in slot 4 puts 1 into value 4 and 2 into value 5, and sets bit 4
    // (16) in value 1.
    table[index] = int32_t(uint32_t(sum >> 32));
    table[index + 1] = int32_t(uint32_t(sum));
    // The table grows when the slot lies beyond its end and never shrinks: slot 8 takes a table of
    // 8 values to 10.
    count = std::max<int64_t>(count, index + 2);
    return header->SetMultiIntegerTag(kMakerNoteIfd, kCheckSumsMaker, table, uint32_t(count), kTypeLong);
}

bool CRawImageFileData::GetCheckSum(const CRawTiffHeader* header, uint64_t* sum, int32_t index)
{
    if (header == nullptr || sum == nullptr || index < 2 || index > 14)
        return false;
    int32_t table[kCheckSumCapacity] = {0};
    int64_t count = ReadIntegers(header, kMakerNoteIfd, kCheckSumsMaker, table, kCheckSumCapacity);
    // Both words must lie inside the stored table: with 8 values slot 6 can be read and slot 7
    // cannot. The bit tells a slot in use from one that merely holds zeros.
    if (count < 2 || index + 1 >= std::min<int64_t>(count, kCheckSumCapacity) || (uint32_t(table[1]) & (1u << index)) == 0)
        return false;
    *sum = uint64_t(uint32_t(table[index])) << 32 | uint32_t(table[index + 1]);
    return true;
}

bool CRawImageFileData::GetImprint(const CRawTiffHeader* header, uint8_t buffer[64])
{
    if (header == nullptr || buffer == nullptr)
        return false;
    std::memset(buffer, 0, 64);
    uint32_t standard = 64;
    // The first part has to leave at least one of the 64 bytes for the lens part, which follows it
    // directly.
    if (!header->CopyBytesTag(kMakerNoteIfd, kStandardImprintMaker, buffer, &standard) || standard > 63)
        return false;
    uint32_t lens = 64 - standard;
    if (!header->CopyBytesTag(kMakerNoteIfd, kLensImprintMaker, buffer + standard, &lens) || standard + lens > 64 ||
        lens < 2)
        return false;
    // The first lens byte is skipped: the imprint counts as present only when a later one is not
    // zero. The buffer stays filled even when the result is false.
    for (uint32_t i = 1; i < lens; ++i)
        if (buffer[standard + i] != 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Identity, dates and packets

uint64_t CRawImageFileData::GetImageUniqueID(const CRawTiffHeader* header)
{
    if (header == nullptr)
        return 0;
    // The array starts as zeros and the call is told one byte less, so the text ends with a zero
    // even at full length.
    char text[256] = {0};
    if (!header->GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text - 1))
        return 0;
    uint64_t id = 0;
    // 0 stands for no id, whether the tag is missing or its text cannot be parsed.
    return ParseImageUniqueID(text, id) ? id : 0;
}

bool CRawImageFileData::SetImageUniqueID(CRawTiffHeader* header, uint64_t id)
{
    if (header == nullptr)
        return false;
    char text[kImageUniqueIDChars + 1];
    // The tag holds 128 bits as 32 hexadecimal digits. The id takes the lower half and the upper
    // is zeros, so 0x1A2B ends in 0000000000001A2B.
    std::snprintf(text, sizeof text, "0000000000000000%016" PRIX64, id);
    return header->SetStringTag(kExifIfd, kImageUniqueID, text);
}

bool CRawImageFileData::SetDateTime(CRawTiffHeader* header, const CDateTime& dateTime)
{
    if (header == nullptr)
        return false;
    // An Exif date, YYYY:MM:DD HH:MM:SS, has 19 characters and a terminator, so 32 bytes are
    // enough.
    char text[32] = {0};
    dateTime.FormatExif(text, sizeof text);
    return header->SetStringTag(kMainIfd, kDateTime, text);
}

// Tries the three places a packet can be in: the entry itself, the data loaded with the header,
// and the file. An empty result covers a missing tag, another type, and a packet that would need a
// stream when none is given.
std::vector<uint8_t> CRawImageFileData::CopyXMPPacket(const CRawTiffHeader* header, CStream* stream)
{
    std::vector<uint8_t> packet;
    const CRawTiffTag* entry = header != nullptr ? header->GetTag(kMainIfd, kXMP) : nullptr;
    if (entry == nullptr || (entry->type != kTypeByte && entry->type != kTypeUndefined) || entry->count == 0)
        return packet;
    // TIFF keeps values of up to four bytes in the entry's own value field, where larger ones have
    // an offset.
    if (entry->count <= 4) {
        packet.assign(entry->value.bytes, entry->value.bytes + entry->count);
        return packet;
    }
    if (entry->data != nullptr) {
        const uint8_t* bytes = static_cast<const uint8_t*>(entry->data);
        packet.assign(bytes, bytes + entry->count);
        return packet;
    }
    // Large packets are not loaded with the header: read them where the entry points, as far
    // as the file holds them.
    if (stream == nullptr)
        return packet;
    uint64_t offset = entry->value.word;
    // Tested before the resize, so a damaged count cannot ask for up to 4 GB of memory.
    if (!RangeInFile(offset, entry->count, stream->GetSize())) {
        DebugLog("Error! CRawImageFileData::CopyXMPPacket() %u bytes at %" PRIu64 " lie past the file's end",
                 entry->count, offset);
        return packet;
    }
    packet.resize(entry->count);
    // The stream is left at the end of the packet; a caller that reads on from its own place has
    // to set the position again.
    stream->SetPosition(offset);
    stream->ReadBytes(packet.data(), packet.size());
    return packet;
}

// ---------------------------------------------------------------------------------------
// Accepted makes

void CRawImageFileData::SetPartnerModelCodes(const std::string& droneModel, const std::string& partnerCameraModel)
{
    // Replaces both codes at once; an empty one switches off the match for that product.
    PartnerModels() = {droneModel, partnerCameraModel};
}

// Returns bits: 1 and 2 from the debug keys, 4 when make and model both belong to the partner
// firm. 0 means that the make is not accepted.
int32_t CRawImageFileData::IsAcceptedMake(const char* make, const char* model)
{
    int32_t flags = 0;
    if (gDebugManager != nullptr) {
        if (gDebugManager->IsKeySet("AcceptMakeZYQ"))
            flags |= 1;
        if (gDebugManager->IsKeySet("AcceptMakeSony"))
            flags |= 2;
    }
    // A debug key settles the answer before make and model are looked at, so AcceptPartnerMake
    // still has to compare them with the flags.
    if (flags != 0 || make == nullptr || model == nullptr)
        return flags;
    bool partnerMake = std::strcmp(make, "ZYQ") == 0 || std::strcmp(make, "VARNELHOLM") == 0;
    const std::string& drone = PartnerModels().drone;
    const std::string& partner = PartnerModels().partnerCamera;
    bool partnerModel = (!drone.empty() && drone == model) || (!partner.empty() && partner == model);
    return partnerMake && partnerModel ? 4 : 0;
}

bool CRawImageFileData::AcceptPartnerMake(int32_t flags, const char* make, const char* model)
{
    if (make == nullptr || model == nullptr)
        return false;
    const std::string& partner = PartnerModels().partnerCamera;
    bool zyq = std::strcmp(make, "ZYQ") == 0 || (!partner.empty() && partner == model);
    // 5 is bits 1 and 4 together: the partner products pass with either of them. Bit 2 admits the
    // other make alone, so flags of 2 do not let a partner file through.
    return ((flags & 5) != 0 && zyq) || ((flags & 2) != 0 && std::strcmp(make, "SONY") == 0);
}

void CRawImageFileData::RegisterMakeAcceptance()
{
    // The function captures nothing and looks up the partner codes when it is called, so codes set
    // after the registration still count.
    CRawTiffHeader::SetMakeAcceptance([](const CRawTiffHeader& header, const std::string& make, bool& accepted) {
        char model[100] = {0};
        // If the tag is missing, model stays an empty string, which matches no partner code.
        header.GetStringTag(kMainIfd, kModel, model, sizeof model - 1);
        int32_t flags = IsAcceptedMake(make.c_str(), model);
        accepted = flags != 0 && AcceptPartnerMake(flags, make.c_str(), model);
        return true;
    });
}
