/*
 * Turns one TIFF-based raw capture into a flat header record and then fetches the blocks that
 * record points at. ReadTiffHeader picks the full-resolution and preview directories, checks that
 * they describe a capture, and hands them to FillHeader, which copies TIFF, Exif and maker-note
 * values into header_. AddHeader, SeekToRaw and ReadPreviewRGB work from header_ and the preview
 * members, so they need a successful ReadTiffHeader first. The tag readers in the unnamed
 * namespace report an unreadable value as false or as empty text, which lets header defaults
 * survive. The methods share one stream and most of them move its position.
 */
#include "core/rawfile/KeltraPicture.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/ImageUniqueId.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawfile/WhiteBalanceService.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace TiffTags;

namespace {

// Tags of the capture besides those of TiffTagsPrivate.h.
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kTransferFunction = 301;
constexpr uint16_t kSoftware = 305;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kExposureTime = 33434;
constexpr uint16_t kFNumber = 33437;
constexpr uint16_t kISOSpeedRatings = 34855;
constexpr uint16_t kShutterSpeedValue = 37377;
constexpr uint16_t kMeteringMode = 37383;
constexpr uint16_t kFocalLength = 37386;
constexpr uint16_t kContrast = 41992;
constexpr uint16_t kSaturation = 41993;
constexpr uint16_t kSharpness = 41994;
constexpr uint16_t kUniqueCameraModel = 50708;
constexpr uint16_t kBlackLevel = 50714;
constexpr uint16_t kWhiteLevel = 50717;
constexpr uint16_t kDefaultCropOrigin = 50719;
constexpr uint16_t kDefaultCropSize = 50720;
constexpr uint16_t kAsShotNeutral = 50728;
// A value of the photometric field, not a tag number like its neighbours; ReadTiffHeader accepts
// it for the full-resolution image.
constexpr uint16_t kPhotometricCFA = 32803;

constexpr uint16_t kMakerNoteValue74 = 74;

// The maker's camera modules.
constexpr uint32_t kModuleSensorType = 18;
// Lies above 14, so FillHeader also reads the Orientation tag for a module.
constexpr uint32_t kModuleBackType = 100;
constexpr uint32_t kModuleModelCode = 200;

// Limits of the loaded blocks and plausible sizes.
constexpr uint32_t kMaxHeaderSize = 65536;
// AddHeader allocates at least this much and zero-fills the rest: a header of 100 bytes still
// gives a buffer of 4096.
constexpr uint32_t kMinHeaderBuffer = 4096;
// Limits of a preview that AddHeader loads uncompressed; shot mode 20 is exempt from them.
constexpr uint32_t kMaxPreviewWidth = 1499, kMaxPreviewHeight = 1199;
// ReadPreviewRGB has this limit of its own, independent of the two above.
constexpr uint32_t kMaxRgbPreviewSide = 999;
constexpr uint32_t kMaxRawSide = 14999;
// FillHeader logs and ignores a crop origin above this, which also keeps the origin within the
// 16-bit crop fields.
constexpr int64_t kSuspiciousCropOrigin = 32000;

// The header keeps image and preview sizes in 16 bits; FillHeader tests them with this before it
// narrows them.
bool Fits16(uint32_t v)
{
    return v <= 0xFFFF;
}

/// Bytes of one value of a TIFF type as the picture reads it (a rational is one 8-byte
/// value of two 32-bit terms); 0 for unknown types.
uint32_t ElementSize(uint16_t type)
{
    switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined: return 1;
    case kTypeShort: case kTypeSShort: return 2;
    case kTypeLong: case kTypeSLong: case kTypeFloat: case kTypeIfd: return 4;
    case kTypeRational: case kTypeSRational: case kTypeDouble: return 8;
    default: return 0;
    }
}

// The one path by which the picture reads values stored out of line: n values of a type
// at offset, in the stream's byte order, into out in host order (8-byte values as two
// 32-bit terms). Nothing is read, and the result is false, unless all n lie in the stream.
bool ReadValuesAt(CStream& stream, uint64_t offset, uint16_t type, uint64_t n, uint8_t* out)
{
    const uint32_t size = ElementSize(type);
    // The order of the tests matters: size 0 is refused before it can divide, and the division
    // shows that n * size cannot wrap before the product is formed for the range test.
    if (size == 0 || n > UINT64_MAX / size || !RangeInFile(offset, n * size, stream.GetSize())) {
        DebugLog("Error! CKeltraPicture: %llu values of type %u at %llu do not lie in the stream of %llu bytes",
                 static_cast<unsigned long long>(n), unsigned(type), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(stream.GetSize()));
        return false;
    }
    // The position is not restored here, unlike in ReadBytesAt; afterwards the stream stands
    // behind the last value read.
    stream.SetPosition(offset);
    // Values are read one by one because the stream has to order the bytes of each according to
    // its width. The copies go through memcpy, so out needs no particular alignment.
    for (uint64_t i = 0; i < n; ++i) {
        switch (size) {
        case 1: out[i] = stream.ReadUChar(); break;
        case 2: { uint16_t v = stream.ReadUShort(); std::memcpy(out + 2 * i, &v, 2); break; }
        case 4: { uint32_t v = stream.ReadULong(); std::memcpy(out + 4 * i, &v, 4); break; }
        default: {
            // A braced list is evaluated from left to right, so the numerator is certain to be
            // read before the denominator.
            uint32_t v[2] = {stream.ReadULong(), stream.ReadULong()};
            std::memcpy(out + 8 * i, v, 8);
            break;
        }
        }
    }
    return true;
}

// The length bytes at offset, the stream's position kept.
std::optional<std::string> ReadBytesAt(CStream& stream, uint64_t offset, uint64_t length)
{
    // Tested before the string is allocated, so a length taken from a damaged file cannot ask for
    // more memory than the file has bytes.
    if (!RangeInFile(offset, length, stream.GetSize())) {
        DebugLog("Error! CKeltraPicture::ReadStringAt() %llu bytes at %llu do not lie in the stream of %llu bytes",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(stream.GetSize()));
        return std::nullopt;
    }
    uint64_t position = stream.GetPosition();
    std::string text(static_cast<size_t>(length), '\0');
    stream.SetPosition(offset);
    if (length > 0)
        stream.ReadBytes(text.data(), text.size());
    stream.SetPosition(position);
    return text;
}

// Up to maxValues values of a tag as integers (RATIONAL and SRATIONAL as numerator and
// denominator pairs). False when the tag is absent, holds text or reals, or its values do
// not all lie in the file; nothing is made up for a value that is not there.
bool ReadTagInts(const CImageFileDirectory* dir, uint32_t id, std::vector<int64_t>& out, uint32_t maxValues)
{
    // Cleared before any test, so a false result leaves out empty and no values of an earlier tag
    // remain.
    out.clear();
    const CTag* tag = dir != nullptr ? dir->FindTag(id) : nullptr;
    if (tag == nullptr)
        return false;
    uint16_t type = tag->type;
    bool rational = type == kTypeRational || type == kTypeSRational;
    uint32_t size = rational ? 8 : CTag::TypeSize(type);
    if (size == 0 || type == kTypeAscii || type == kTypeFloat || type == kTypeDouble)
        return false;
    // The count comes from the file; capping it here bounds the buffer by what the caller asked
    // for.
    uint32_t n = std::min(tag->count, maxValues);
    // At least 4 bytes, because the inline branch copies the whole 4-byte field even for a single
    // BYTE.
    std::vector<uint8_t> buffer(std::max<size_t>(4, size_t(n) * size));
    if (!tag->IsOffset())
        std::memcpy(buffer.data(), &tag->value, 4);
    else if (dir->GetStream() == nullptr || !ReadValuesAt(*dir->GetStream(), tag->GetField(), type, n, buffer.data()))
        return false;
    const uint8_t* p = buffer.data();
    for (uint32_t i = 0; i < n; ++i) {
        switch (type) {
        case kTypeSByte: out.push_back(int8_t(p[i])); break;
        case kTypeShort: { uint16_t v; std::memcpy(&v, p + 2 * i, 2); out.push_back(v); break; }
        case kTypeSShort: { int16_t v; std::memcpy(&v, p + 2 * i, 2); out.push_back(v); break; }
        case kTypeLong: case kTypeIfd: { uint32_t v; std::memcpy(&v, p + 4 * i, 4); out.push_back(v); break; }
        case kTypeSLong: { int32_t v; std::memcpy(&v, p + 4 * i, 4); out.push_back(v); break; }
        case kTypeRational: case kTypeSRational: {
            uint32_t v[2];
            std::memcpy(v, p + 8 * i, 8);
            bool isSigned = type == kTypeSRational;
            // The term 0xFFFFFFFF becomes -1 for SRATIONAL and 4294967295 for RATIONAL.
            for (uint32_t term : v)
                out.push_back(isSigned ? int64_t(int32_t(term)) : int64_t(term));
            break;
        }
        default: out.push_back(p[i]); break;
        }
    }
    // An inline tag with a count of 0 also ends here, with out empty, so callers test the size as
    // well as the result.
    return true;
}

// The first value of an integer tag. On false, value is untouched; a rational is refused, since
// its numerator alone would pass for a whole number.
bool ReadTagInt(const CImageFileDirectory* dir, uint32_t id, int64_t& value)
{
    std::vector<int64_t> v;
    if (!ReadTagInts(dir, id, v, 1) || v.empty())
        return false;
    // FindTag cannot return null here, because ReadTagInts has just found the same tag.
    uint16_t type = dir->FindTag(id)->type;
    if (type == kTypeRational || type == kTypeSRational)
        return false;
    value = v[0];
    return true;
}

// The first rational of a tag as its two terms, unreduced. Other types are refused, and the
// denominator may be zero, so callers test it before dividing.
bool ReadRational(const CImageFileDirectory* dir, uint32_t id, int64_t& numerator, int64_t& denominator)
{
    std::vector<int64_t> v;
    const CTag* tag = dir != nullptr ? dir->FindTag(id) : nullptr;
    if (tag == nullptr || (tag->type != kTypeRational && tag->type != kTypeSRational) || !ReadTagInts(dir, id, v, 1) ||
        v.size() < 2)
        return false;
    numerator = v[0];
    denominator = v[1];
    return true;
}

// Integer values and rationals alike as numbers (a rational with a zero denominator fails).
bool ReadNumbers(const CImageFileDirectory* dir, uint32_t id, std::vector<double>& out, uint32_t maxValues)
{
    out.clear();
    std::vector<int64_t> v;
    if (!ReadTagInts(dir, id, v, maxValues))
        return false;
    uint16_t type = dir->FindTag(id)->type;
    if (type != kTypeRational && type != kTypeSRational) {
        out.assign(v.begin(), v.end());
        return true;
    }
    // Takes the flat list in pairs: 3, 2, 10, 4 gives 1.5 and 2.5. When a later denominator is
    // zero, the earlier quotients are still in out, so out counts only when the result is true.
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
        if (v[i + 1] == 0)
            return false;
        out.push_back(double(v[i]) / double(v[i + 1]));
    }
    return true;
}

// The text of an ASCII tag up to its first NUL and at most maxLength characters.
std::string ReadText(const CImageFileDirectory* dir, uint32_t id, size_t maxLength = std::string::npos)
{
    // A missing tag, another type and a value outside the file all give an empty string; callers
    // cannot tell them apart from an empty text.
    const CTag* tag = dir != nullptr ? dir->FindTag(id) : nullptr;
    if (tag == nullptr || tag->type != kTypeAscii)
        return std::string();
    std::string text;
    if (!tag->IsOffset()) {
        // A short text sits in the directory entry itself, so this branch needs no stream.
        text.assign(reinterpret_cast<const char*>(tag->value.bytes), tag->count);
    } else if (dir->GetStream() != nullptr) {
        std::optional<std::string> read = ReadBytesAt(*dir->GetStream(), tag->GetField(), tag->count);
        if (read)
            text = std::move(*read);
    }
    // Cut at the NUL before the length limit applies, so that padding behind the text does not
    // count as text.
    size_t end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    if (text.size() > maxLength)
        text.resize(maxLength);
    return text;
}

// The two 16-bit halves of a tag's first 32 bits: two SHORTs, or one LONG low half first.
bool ReadHalves(const CImageFileDirectory* dir, uint32_t id, int64_t& low, int64_t& high)
{
    std::vector<int64_t> v;
    if (!ReadTagInts(dir, id, v, 2) || v.empty())
        return false;
    uint16_t type = dir->FindTag(id)->type;
    // Two values are the pair itself (the raw file's own form of the sizes is two LONGs);
    // a single 32-bit value packs the pair into its halves.
    if (type == kTypeShort || type == kTypeSShort || v.size() > 1) {
        // A single SHORT is the low half, with 0 as the high one.
        low = v[0];
        high = v.size() > 1 ? v[1] : 0;
    } else {
        // A single LONG of 0x00140008 gives low 8 and high 20.
        uint32_t word = uint32_t(v[0]);
        low = word & 0xFFFF;
        high = word >> 16;
    }
    return true;
}

// Sharpness, saturation and contrast of Exif (0 normal, 1 low, 2 high) as the picture's codes.
bool MapExifLevel(int64_t exif, int32_t& code)
{
    // Other levels leave code as it was, which in FillHeader means the default of 2, the code for
    // normal.
    switch (exif) {
    case 0: code = 2; return true;
    case 1: code = 3; return true;
    case 2: code = 1; return true;
    default: return false;
    }
}

// "YYYY:MM:DD HH:MM:SS": digits, with ' ', '-' or ':' allowed only between the fields.
bool ParseDateTime(const std::string& text, sPictureHeader& h)
{
    // A longer text is accepted, but nothing past the 19th character is looked at.
    if (text.size() < 19)
        return false;
    for (size_t i = 0; i < 19; ++i) {
        char c = text[i];
        // A digit also passes at a separator's place; at the other places nothing but a digit
        // does, so the subtraction of '0' below yields 0 to 9.
        bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        bool digit = c >= '0' && c <= '9';
        if (!(digit || (separator && (c == ' ' || c == '-' || c == ':'))))
            return false;
    }
    auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    // Reached after all 19 characters have passed, so a malformed text changes no field of the
    // header. "2021:03:09 14:05:00" gives 2021, 3, 9, 14, 5 and 0.
    h.year = int16_t(number(0, 4));
    h.month = uint8_t(number(5, 2));
    h.day = uint8_t(number(8, 2));
    h.hour = uint8_t(number(11, 2));
    h.minute = uint8_t(number(14, 2));
    h.second = uint8_t(number(17, 2));
    return true;
}

// Whether the image size fits the sensor type (types without a known size pass).
bool GeometryFits(uint32_t sensorType, uint32_t width, uint32_t height)
{
    struct sRange {
        uint32_t type, minWidth, maxWidth, minHeight, maxHeight;
    };
    // Both ends of a range are included. Type 9 passes at 7200x5400 and fails at 7200x5000; type
    // 7, the header's default, is not listed and passes with any size.
    static constexpr sRange kRanges[] = {
        {6, 4000, 4200, 5350, 5550},
        {8, 6450, 6650, 4800, 5000},
        {9, 7150, 7350, 5350, 5550},
        {11, 8200, 8400, 6150, 6350},
    };
    for (const sRange& r : kRanges)
        if (r.type == sensorType)
            return width >= r.minWidth && width <= r.maxWidth && height >= r.minHeight && height <= r.maxHeight;
    return true;
}

}  // namespace

// The directories of one capture: IFD0 (root), the full-resolution one, the preview, the
// Exif and maker-note directories. All belong to root.
struct CKeltraPicture::sDirectories {
    // Sole owner of the directories; the pointers below die with it when ReadTiffHeader returns,
    // so FillHeader copies values and keeps no pointer to a tag.
    std::unique_ptr<CImageFileDirectory> root;
    // The same object as root when the file has no sub-IFDs.
    CImageFileDirectory* full = nullptr;
    CImageFileDirectory* preview = nullptr;
    CImageFileDirectory* exif = nullptr;
    // Null when the capture has no maker note; the tag readers accept a null directory and report
    // the tag as absent.
    CImageFileDirectory* note = nullptr;
};

// A null stream is accepted; the methods that read test for it and report failure or do nothing.
CKeltraPicture::CKeltraPicture(CStream* stream) : stream_(stream)
{
    ResetHeader(header_);
}

// Defined here, where CRawTiffIfd is a complete type, as the destruction of gpsIfd_ requires.
CKeltraPicture::~CKeltraPicture() = default;

// Sets the values that stand for tags a capture lacks. FillHeader overwrites most of them only
// when the tag reads, so a change here shows in the headers of sparse files.
void CKeltraPicture::ResetHeader(sPictureHeader& h)
{
    h = sPictureHeader();
    h.sharpnessCode = h.saturationCode = h.contrastCode = 2;
    h.sensorType = 7;
    h.backType = 13;
    h.cameraModelCode = 132;
    h.iso = 100;
    h.compressionMaker = 1;
    h.exposureNumerator = 1;
    h.exposureDenominator = 8;
    h.fNumberTimes10 = 56;
    // The packed form of a rational, numerator in the upper 16 bits and denominator in the lower:
    // 200/1.
    h.focalLength = 200u << 16 | 1;
    // The preset form of a light code; FillWhiteBalanceFromLightCode maps its last digit, 3, to
    // preset 5.
    h.lightCode = 0xA003;
    h.colorTemperature = 5700;
    for (double& g : h.whiteBalanceGains)
        g = 1.0;
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix, so this is the identity.
    for (int i = 0; i < 9; ++i)
        h.colorMatrix[i] = i % 4 == 0 ? 1.0 : 0.0;
    h.whiteScale = 1.0;
    h.shotMode = 3;
    h.resolutionMaker = 12;
    // Both halves at -1 mean that the capture has no ImageUniqueID; FillHeader stores 1 in both
    // for a text that does not parse.
    h.imageIdHigh = h.imageIdLow = -1;
    h.approvalLevel = 255;
}

// Selects the directories and rejects files that are not captures, then leaves the tags to
// FillHeader. A false result does not mean an unchanged object: headerSize is set first, GPS tags
// may already be loaded, and a geometry mismatch is reported after the whole header has been
// filled. With checkGeometry, a second sub-IFD may also become the preview and the size is checked
// against the sensor type.
bool CKeltraPicture::ReadTiffHeader(bool checkGeometry)
{
    header_.headerSize = kDefaultHeaderSize;
    if (stream_ == nullptr)
        return false;
    sDirectories d;
    d.root = std::make_unique<CImageFileDirectory>(stream_, true, false);
    CImageFileDirectory* root = d.root.get();
    if (!root->IsValid()) {
        DebugLog("Error! CKeltraPicture::ReadTiffHeader() no TIFF image directory");
        return false;
    }
    // Two layouts are known. With sub-IFDs, IFD0 is the preview and the first sub-IFD the full
    // image; without them, IFD0 is the full image and the next directory the preview.
    if (root->GetSubIFDListSize() > 0) {
        d.full = root->GetSubIFD(0);
        d.preview = root;
    } else if (root->GetNext() != nullptr) {
        d.full = root;
        d.preview = root->GetNext();
    } else {
        DebugLog("Error! CKeltraPicture::ReadTiffHeader() neither a sub-IFD nor a next IFD");
        return false;
    }
    // Both branches above leave preview non-null, so only full needs the null test.
    if (d.full == nullptr || !d.full->IsValid() || !d.preview->IsValid()) {
        DebugLog("Error! CKeltraPicture::ReadTiffHeader() the full-resolution or preview directory does not read");
        return false;
    }
    // Uses the preview directory of the basic layout, before a second sub-IFD can take its place
    // below.
    if (const CImageFileDirectory* gps = d.preview->FindSubDirectory(kTagGPS))
        ReadGpsTags(*gps);
    uint32_t fullPhotometric = d.full->GetPhotometric();
    uint32_t previewBits = d.preview->GetBitsPerSample();
    // Bit 0 of NewSubfileType marks a reduced-resolution image: the preview must have it and the
    // full image must not. Photometric values up to 2 are the two grey forms and RGB.
    if ((d.preview->GetNewSubfileType() & 1) == 0 || (d.full->GetNewSubfileType() & 1) != 0 ||
        !(fullPhotometric == kPhotometricCFA || fullPhotometric <= 2) || (previewBits != 8 && previewBits != 16)) {
        DebugLog("Error! CKeltraPicture::ReadTiffHeader() not a capture: preview subfile %u, full subfile %u, "
                 "photometric %u, preview bits %u",
                 d.preview->GetNewSubfileType(), d.full->GetNewSubfileType(), fullPhotometric, previewBits);
        return false;
    }
    if (checkGeometry && root->GetSubIFDListSize() > 1) {
        CImageFileDirectory* second = root->GetSubIFD(1);
        if (second != nullptr && second->IsValid()) {
            // The header ends where the first pixel data of either preview begins: strips at 8192
            // and 300000 give 8192. This must precede the switch below, after which both offsets
            // would come from one directory.
            header_.headerSize = std::min(d.preview->GetStripOffset(0), second->GetStripOffset(0));
            // Of the two previews, the taller one is used from here on; at equal height the first
            // stays.
            if (second->GetHeight() > d.preview->GetHeight())
                d.preview = second;
        }
    }
    // The maker note is looked for inside the Exif directory first and directly under IFD0 only
    // when it is not there.
    d.exif = root->FindSubDirectory(kExifIFDOffset);
    d.note = d.exif != nullptr ? d.exif->FindSubDirectory(kMakerNote) : nullptr;
    if (d.note == nullptr)
        d.note = root->FindSubDirectory(kMakerNote);
    return FillHeader(d, checkGeometry);
}

// Copies the tags in order of dependence: sensor and back type first, the light code and IR filter
// before the white balance, rotation before its copy. Most fields change only if their tag reads,
// so the defaults of ResetHeader remain; some, such as the exposure time, are written in any case.
// Early returns leave the fields set so far.
bool CKeltraPicture::FillHeader(const sDirectories& d, bool checkGeometry)
{
    sPictureHeader& h = header_;
    const CImageFileDirectory* root = d.root.get();
    const CImageFileDirectory* exif = d.exif;
    const CImageFileDirectory* note = d.note;
    const CImageFileDirectory* full = d.full;
    const CImageFileDirectory* preview = d.preview;
    if (!Fits16(full->GetWidth()) || !Fits16(full->GetHeight()) || !Fits16(preview->GetWidth()) ||
        !Fits16(preview->GetHeight())) {
        DebugLog("Error! CKeltraPicture::ReadTiffHeader() image %ux%u or preview %ux%u too large", full->GetWidth(),
                 full->GetHeight(), preview->GetWidth(), preview->GetHeight());
        return false;
    }
    description_ = ReadText(root, kImageDescription);
    make_ = ReadText(root, kMake);
    model_ = ReadText(root, kModel);
    software_ = ReadText(root, kSoftware);

    int64_t v = 0, n = 0, den = 0;
    std::vector<int64_t> values;

    // Identity first: the other members depend on the sensor and back types.
    bool haveBack = ReadTagInt(note, kBackModelMaker, v);
    if (haveBack)
        h.backType = uint32_t(v);
    if (ReadTagInt(note, kCCDTypeMaker, v))
        h.sensorType = uint32_t(v);
    // A back model in the maker note outranks Make and Model, so a capture that names its back is
    // not taken for a module.
    bool module = !haveBack && CRawTiffHeader::IsCameraModule(make_.c_str(), model_.c_str());
    if (module) {
        h.sensorType = kModuleSensorType;
        h.backType = kModuleBackType;
    }

    if (ReadTagInt(exif, kSharpness, v))
        MapExifLevel(v, h.sharpnessCode);
    // The maker's saturation is stored as it is, while the Exif level, used only without it, goes
    // through MapExifLevel.
    if (ReadTagInt(note, kSaturationMaker, v))
        h.saturationCode = int32_t(v);
    else if (ReadTagInt(exif, kSaturation, v))
        MapExifLevel(v, h.saturationCode);
    if (ReadTagInt(exif, kContrast, v))
        MapExifLevel(v, h.contrastCode);
    if (ReadTagInt(note, kCompressionMaker, v))
        h.compressionMaker = uint8_t(v);
    if (ReadTagInt(note, kResolutionMaker, v))
        h.resolutionMaker = uint8_t(v);
    if (ReadTagInt(exif, kISOSpeedRatings, v))
        h.iso = int16_t(v);
    if (ReadTagInt(note, kMoireMaker, v))
        h.moireFlag = v != 0;
    if (ReadTagInt(note, kWhiteBalanceMaker, v))
        h.lightCode = uint16_t(v);
    if (ReadTagInt(note, kManualColorTemperatureMaker, v))
        h.manualColorTemperature = int16_t(v);

    // Exposure time: ExposureTime, else ShutterSpeedValue (APEX) to the millisecond, else 0.
    // Both terms are kept within 16 bits (reduced when they do not fit).
    int32_t packed = 0;
    bool exposure = false;
    // PackRational puts the numerator into the upper and the denominator into the lower 16 bits of
    // packed, which is how the two exposure fields are taken apart below.
    if (ReadRational(exif, kExposureTime, n, den))
        exposure = PackRational(n, den, packed);
    if (!exposure && ReadRational(exif, kShutterSpeedValue, n, den) && den != 0) {
        // An APEX value of 3 is 2^-3 s, or 125 ms, and is packed from 125/1000.
        double milliseconds = std::round(std::pow(2.0, -double(n) / double(den)) * 1000.0);
        // Bounds the conversion to an integer: an APEX value of -40 would be about 1.1e15 ms and
        // counts as no exposure time.
        exposure = milliseconds < 2147483647.0 && PackRational(int64_t(milliseconds), 1000, packed);
    }
    // Two zeros stand for an unknown exposure time and also replace the 1/8 s set by ResetHeader.
    h.exposureNumerator = exposure ? int16_t(uint32_t(packed) >> 16) : 0;
    h.exposureDenominator = exposure ? uint16_t(packed) : 0;

    if (ReadRational(exif, kFNumber, n, den)) {
        // Truncated, not rounded: 17/3 gives 170 / 3 = 56. A zero denominator gives 0 instead of
        // dividing, and 64-bit terms keep n * 10 from overflowing.
        int64_t tenths = den >= 1 ? n * 10 / den : 0;
        h.fNumberTimes10 = tenths >= INT16_MIN && tenths <= INT16_MAX ? int16_t(tenths) : 0;
        h.fNumberPacked = PackRational(n, den, packed) ? packed : 0;
    }
    // A focal length that is present but unusable becomes 0; an absent one keeps the default of
    // 200/1.
    if (ReadRational(exif, kFocalLength, n, den))
        h.focalLength = n >= 1 && den >= 1 && PackRational(n, den, packed) ? uint32_t(packed) : 0;
    if (ReadTagInt(note, kEV10Maker, v))
        h.ev10Maker = int16_t(v);
    // The result is not needed: a text that does not parse leaves the date fields as they were.
    ParseDateTime(ReadText(root, kDateTime), h);
    if (ReadTagInt(exif, kMeteringMode, v))
        h.meteringMode = uint8_t(v);
    if (ReadTagInt(note, kAutoLensMaker, v))
        h.autoLensMaker = uint8_t(v);
    if (ReadTagInt(note, kProfileMaker, v))
        h.profileMaker = uint8_t(v);

    h.width = uint16_t(full->GetWidth());
    h.height = uint16_t(full->GetHeight());
    if (ReadTagInt(note, kPreviewTypeMaker, v))
        h.shotMode = uint8_t(v);
    // AddHeader reads modes 16 and 18 alike, with one byte per sample.
    if (h.shotMode == 16 && h.backType >= 60 && h.backType <= 65)
        h.shotMode = 18;
    // Compressions 6 and 7 are the JPEG ones of TIFF. This comes last because it overrides any
    // mode from the maker note; AddHeader relies on 20 to treat the preview as compressed.
    if (preview->GetCompression() == 6 || preview->GetCompression() == 7)
        h.shotMode = 20;
    h.previewWidth = uint16_t(preview->GetWidth());
    h.previewHeight = uint16_t(preview->GetHeight());
    // Orientations 3, 6 and 8 become degrees and the rest 0. Back types up to 14, which include
    // the default of 13, do not have the tag read.
    if (h.backType > 14 && ReadTagInt(root, kOrientation, v))
        h.rotation = v == 3 ? 180 : v == 6 ? 90 : v == 8 ? 270 : 0;

    // The whole image is the crop until the tags below supply a usable one.
    h.cropLeft = h.cropTop = 0;
    // The crop fields are signed 16-bit while the width may reach 65535; a width of 40000 is held
    // at 32767.
    h.cropRight = int16_t(std::min<uint32_t>(h.width, INT16_MAX));
    h.cropBottom = int16_t(std::min<uint32_t>(h.height, INT16_MAX));
    std::vector<double> origin, size;
    if (ReadNumbers(full, kDefaultCropOrigin, origin, 2) && origin.size() == 2) {
        if (origin[0] > kSuspiciousCropOrigin || origin[1] > kSuspiciousCropOrigin || origin[0] < 0 || origin[1] < 0) {
            // Logged as read: a damaged value need not fit an int.
            DebugLog("CKeltraPicture::ReadTiffHeader() suspicious kDNGDefaultCropOrigin values=%.0f,%.0f", origin[0],
                     origin[1]);
        } else {
            int64_t left = int64_t(origin[0]), top = int64_t(origin[1]);
            int64_t right = h.width, bottom = h.height;
            // Without a usable size the crop runs from its origin to the image's edges. An origin
            // of 12, 8 with a size of 7200, 5400 ends at 7212, 5408.
            if (ReadNumbers(full, kDefaultCropSize, size, 2) && size.size() == 2 && size[0] >= 0 && size[1] >= 0 &&
                size[0] <= INT16_MAX && size[1] <= INT16_MAX) {
                right = left + int64_t(size[0]);
                bottom = top + int64_t(size[1]);
            }
            // The four edges change together or not at all, so an old edge is not mixed with a new
            // one.
            if (right <= INT16_MAX && bottom <= INT16_MAX) {
                h.cropLeft = int16_t(left);
                h.cropTop = int16_t(top);
                h.cropRight = int16_t(right);
                h.cropBottom = int16_t(bottom);
            }
        }
    }

    // Camera model: the body of IFD0's Model, overridden by the maker note, fixed for back
    // type 15, looked up again through UniqueCameraModel when unknown; the modules are 200.
    h.cameraModelCode = uint32_t(ParseCameraBodyName(model_.c_str()));
    if (ReadTagInt(note, kCameraModelMaker, v))
        h.cameraModelCode = uint32_t(v);
    if (h.backType == 15)
        h.cameraModelCode = 128;
    // Runs after the two overrides, so the second name is consulted only if the code is still
    // unknown.
    if (h.cameraModelCode == uint32_t(kUnknownBodyCode)) {
        std::string unique = ReadText(root, kUniqueCameraModel, 99);
        if (!unique.empty())
            h.cameraModelCode = uint32_t(ParseCameraBodyName(unique.c_str()));
    }
    // Stands last so that neither a model name nor the maker note can displace the module's code.
    if (module)
        h.cameraModelCode = kModuleModelCode;

    // Presence is tested apart from parsing, to tell an absent id (-1, -1) from a damaged one (1,
    // 1).
    if (exif != nullptr && exif->FindTag(kImageUniqueID) != nullptr) {
        uint64_t id = 0;
        if (ParseImageUniqueID(ReadText(exif, kImageUniqueID), id)) {
            h.imageIdHigh = int32_t(uint32_t(id >> 32));
            h.imageIdLow = int32_t(uint32_t(id));
        } else {
            h.imageIdHigh = h.imageIdLow = 1;
        }
    }

    bool timing = ReadTagInts(note, kExposureTimingVariablesMaker, values, 7);
    // The first six values are the timing ones; those the tag lacks become 0. The seventh is the
    // sensor temperature, which changes only if it is there.
    for (size_t i = 0; i < 6; ++i)
        h.exposureTiming[i] = timing && i < values.size() ? uint32_t(values[i]) : 0;
    if (timing && values.size() >= 7)
        h.sensorTemperature = int32_t(values[6]);

    // The IR filter picks the sensor's LUT, which the white balance of a light code needs.
    if (ReadTagInt(note, kIRFilterMaker, v))
        h.irFilter = uint32_t(v);

    // White balance: the maker's neutral gains, else the reciprocals of AsShotNeutral, which
    // the light code replaces when all three are 1.
    bool gains = ReadTagInts(note, kNeutralGainMaker, values, 3) && values.size() == 3;
    if (gains) {
        // Fixed point with 8192 as 1.0: 12288 gives 1.5. The cast to int16_t restores the sign of
        // values stored as unsigned SHORT, so 57344 is -8192 and gives -1.0.
        for (int i = 0; i < 3; ++i)
            h.whiteBalanceGains[i] = double(int16_t(values[size_t(i)])) / 8192.0;
    } else if (ReadTagInts(exif, kAsShotNeutral, values, 3) && values.size() == 6 &&
               (exif->FindTag(kAsShotNeutral)->type == kTypeRational ||
                exif->FindTag(kAsShotNeutral)->type == kTypeSRational)) {
        bool allOne = true;
        for (int i = 0; i < 3; ++i) {
            int64_t num = values[size_t(2 * i)], div = values[size_t(2 * i + 1)];
            // The gain is the reciprocal of the neutral: 1/2 gives 2.0. A zero numerator has no
            // reciprocal and gives 0.
            h.whiteBalanceGains[i] = num != 0 ? double(div) / double(num) : 0.0;
            allOne = allOne && num != 0 && num == div;
        }
        // A neutral of 1, 1, 1 says nothing about the light. The call uses the sensor type, IR
        // filter and light code read above, and the gains of 1.0 just stored remain if it finds
        // none.
        if (allOne)
            FillWhiteBalanceFromLightCode();
    }
    // All nine values or none; the scale is the same 8192 as for the neutral gains.
    if (ReadTagInts(note, kColorMatrixMaker, values, 9) && values.size() == 9)
        for (int i = 0; i < 9; ++i)
            h.colorMatrix[i] = double(int16_t(values[size_t(i)])) / 8192.0;

    std::vector<int64_t> correction;
    bool haveCorrection = ReadTagInts(note, kRawCorrectionMaker, correction, 2);
    // The cast to uint32_t drops a sign extension that would otherwise spill into the other word
    // when the two are joined. Words 5 and 1 make 0x0000000100000005.
    uint64_t low = haveCorrection && !correction.empty() ? uint32_t(correction[0]) : 0;
    uint64_t high = haveCorrection && correction.size() > 1 ? uint32_t(correction[1]) : 0;
    h.rawCorrection = high << 32 | low;
    // The lowest bit of the high word doubles the white level: 32768 gives a scale of 2.0 without
    // the bit and 1.0 with it. The test v > 0 keeps the divisor from being zero.
    if (ReadTagInt(exif, kWhiteLevel, v) && v > 0)
        h.whiteScale = 65536.0 / double(uint64_t(v) << (high & 1));
    // Substitutes used only while the correction is zero; of the two, the one for back type 15 is
    // tried first.
    if (h.rawCorrection == 0 && h.backType == 15 && h.width == 4096)
        h.rawCorrection = 1;
    else if (h.rawCorrection == 0 && h.sensorType == 9)
        h.rawCorrection = 510;

    // The two imprints, when both fit the 40 bytes.
    std::vector<int64_t> standard, lens;
    // Asks for 41 values, one more than fits, so that an overlong imprint fails the sum test
    // instead of being cut to 40 unnoticed.
    if (ReadTagInts(note, kStandardImprintMaker, standard, 41) && ReadTagInts(note, kLensImprintMaker, lens, 41) &&
        standard.size() + lens.size() <= sizeof h.imprint) {
        std::memset(h.imprint, 0, sizeof h.imprint);
        // Becomes true when a value other than the leading one of either imprint is nonzero.
        bool other = false;
        for (size_t i = 0; i < standard.size(); ++i) {
            h.imprint[i] = uint8_t(standard[i]);
            other = other || (i > 0 && standard[i] != 0);
        }
        // The lens imprint follows the standard one directly, so its start depends on the length
        // of the first; no boundary is stored in imprint itself.
        for (size_t i = 0; i < lens.size(); ++i) {
            h.imprint[standard.size() + i] = uint8_t(lens[i]);
            other = other || (i > 0 && lens[i] != 0);
        }
        // Valid when both imprints begin with 1 and carry something more; two imprints of 1
        // followed by zeros count as blank.
        h.imprintValid = !standard.empty() && !lens.empty() && standard[0] == 1 && lens[0] == 1 && other;
    }

    h.firstStripByteCount = full->GetStripByteCount(0);
    std::vector<double> black;
    // Clamped first, because converting a double outside the range of int16_t is undefined.
    if (ReadNumbers(full, kBlackLevel, black, 1) && !black.empty())
        h.blackLevel = int16_t(std::clamp(black[0], double(INT16_MIN), double(INT16_MAX)));
    int64_t a = 0, b = 0;
    if (ReadHalves(note, kTopBlackSizeMaker, a, b)) {
        // The larger size comes first whichever way the file has them: 0 and 100 are stored as
        // 100, 0. Both are narrowed to int16_t before the comparison, so 0xFFFF counts as -1.
        h.topBlackSize[0] = int16_t(std::max(int16_t(a), int16_t(b)));
        h.topBlackSize[1] = int16_t(std::min(int16_t(a), int16_t(b)));
    }
    if (ReadHalves(note, kExtraPreviewDarkSizeMaker, a, b)) {
        h.extraPreviewDarkSize[0] = uint16_t(a);
        h.extraPreviewDarkSize[1] = uint16_t(b);
    }
    // Nothing is read from the data here: the entry's field and its byte length are kept, and
    // AddHeader tests them against the file.
    const CTag* dark = note != nullptr ? note->FindTag(kExtraPreviewDarkDataMaker) : nullptr;
    if (dark != nullptr) {
        h.extraPreviewDarkData[0] = int32_t(dark->GetField());
        h.extraPreviewDarkData[1] = int32_t(std::min<uint64_t>(dark->GetByteSize(), INT32_MAX));
    } else if (const CTag* transfer = preview->FindTag(kTransferFunction)) {
        h.extraPreviewDarkData[0] = int32_t(transfer->GetField());
        h.extraPreviewDarkData[1] = int32_t(std::min<uint64_t>(transfer->GetByteSize(), INT32_MAX));
        if (h.extraPreviewDarkSize[0] == 0 && h.extraPreviewDarkSize[1] == 0) {
            h.extraPreviewDarkSize[0] = 3;
            h.extraPreviewDarkSize[1] = uint16_t(std::min<int64_t>(h.extraPreviewDarkData[1] / 6, 0xFFFF));
        }
    }

    h.lossless = full->GetCompression() == 7;
    h.compression65123 = full->GetCompression() == 65123;
    if (ReadTagInt(note, kApprovalLevelMaker, v))
        h.approvalLevel = uint8_t(v);
    if (ReadTagInt(note, kPreviewIdMaker, v))
        h.previewId = int32_t(v);
    h.makerNoteValue74 = ReadTagInt(note, kMakerNoteValue74, v) ? uint32_t(v) : 255;
    // The first value is the number of shots, 1 to 17, and the others go to shotPositions in
    // order. Any other number counts as no multi-shot capture.
    if (ReadTagInts(note, kMultiShotMaker, values, 36) && !values.empty() && values[0] >= 1 && values[0] <= 17) {
        h.shotCount = uint16_t(values[0]);
        for (size_t i = 1; i < values.size() && i <= 35; ++i)
            h.shotPositions[i - 1] = uint16_t(values[i]);
    } else {
        h.shotCount = 0;
    }
    h.bitsPerSample = full->GetBitsPerSample();
    h.rawOffset = int32_t(full->GetStripOffset(0));
    h.previewOffset = int32_t(preview->GetStripOffset(0));
    if (const CTag* tag = note != nullptr ? note->FindTag(kCorrectionDataMaker) : nullptr) {
        h.correctionData[0] = tag->GetField();
        h.correctionData[1] = tag->count;
    }
    if (const CTag* tag = note != nullptr ? note->FindTag(kTopBlackDataMaker) : nullptr) {
        int32_t value = int32_t(tag->GetField()), count = int32_t(tag->count);
        // Some backs wrote the two fields the other way round.
        if (value <= 1999999 && uint32_t(tag->count) > 2000000)
            std::swap(value, count);
        // SeekToRaw starts at this offset when it is positive and falls back to rawOffset
        // otherwise.
        h.topBlackData[0] = value;
        h.topBlackData[1] = count;
    }
    h.rotationCopy = h.rotation;
    // Photometric 2 is RGB, which SeekToRaw refuses as raw data.
    h.rawPhotometric = full->GetPhotometric() != 2;
    // Kept outside the header for ReadPreviewRGB, which goes by these two and not by shotMode.
    previewBits_ = preview->GetBitsPerSample();
    previewCompression_ = preview->GetCompression();
    // Set before the geometry test, so it stays true when that test makes the method return false:
    // the tags were read, only the size does not fit.
    h.read = true;

    if (checkGeometry && !GeometryFits(h.sensorType, h.width, h.height)) {
        DebugLog("ReadTiffHeader() failed ccd=%d width=%d height=%d", int(h.sensorType), int(h.width), int(h.height));
        return false;
    }
    return true;
}

// Replaces the white-balance gains with those the service computes for header_.lightCode, which is
// either a colour temperature or a preset code. When no service is present or it finds no gains,
// the old gains stay.
void CKeltraPicture::FillWhiteBalanceFromLightCode()
{
    sPictureHeader& h = header_;
    double kelvin = 0, tintOffset = 0;
    // Codes 0 to 5 and codes with the top bit set are presets; 6 to 32767 is a temperature, so
    // 5700 means 5700 K.
    bool preset = !(h.lightCode > 5 && (h.lightCode & 0x8000) == 0);
    std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
    if (!preset) {
        kelvin = h.lightCode;
    } else {
        // Brings a bare code into the same form as the others: 3 becomes 0xA003, and the header
        // keeps the new form.
        if (h.lightCode <= 5)
            h.lightCode = uint16_t(0xA000 | h.lightCode);
        // Preset codes of the camera in the order of the program's presets.
        static constexpr int32_t kPresetOfCode[6] = {3, 4, 0, 5, 1, 2};
        uint32_t low = h.lightCode & 0x0FFF;
        // Code 0xA001 selects preset 4. A code with another leading digit, or with low bits of 6
        // or more, selects preset 5.
        int32_t index = (h.lightCode & 0xF000) == 0xA000 && low < 6 ? kPresetOfCode[low] : 5;
        int32_t tint = 0;
        if (service == nullptr) {
            DebugLog("Warning! CKeltraPicture::ReadTiffHeader() no white-balance service: light code 0x%04X keeps "
                     "the gains %g, %g, %g",
                     h.lightCode, h.whiteBalanceGains[0], h.whiteBalanceGains[1], h.whiteBalanceGains[2]);
            return;
        }
        if (service->GetWhiteBalancePreset(index, kelvin, tint))
            tintOffset = service->TintToUvOffset(tint);
        else
            kelvin = 0;
    }
    if (service == nullptr) {
        DebugLog("Warning! CKeltraPicture::ReadTiffHeader() no white-balance service: %g K keeps the gains %g, %g, %g",
                 kelvin, h.whiteBalanceGains[0], h.whiteBalanceGains[1], h.whiteBalanceGains[2]);
        return;
    }
    // Filled apart from the header, so a failed calculation cannot leave half-changed gains there.
    double gains[3] = {0, 0, 0};
    if (service->CalculateGainsFromTemperature(h.sensorType, int32_t(h.irFilter), kelvin, tintOffset, gains))
        std::copy(gains, gains + 3, h.whiteBalanceGains);
    else
        DebugLog("Warning! CKeltraPicture::ReadTiffHeader() no gains for %g K", kelvin);
}

std::optional<std::string> CKeltraPicture::ReadStringAt(uint64_t offset, uint64_t length)
{
    if (stream_ == nullptr)
        return std::nullopt;
    return ReadBytesAt(*stream_, offset, length);
}

// Has three outcomes when true. Up to 4 bytes, the value comes from the entry itself and count is
// not written. From kTagValueOffsetOnly bytes on, count is the size in bytes and buffer holds the
// file offset. In between, buffer holds the values in host order and count says how many.
bool CKeltraPicture::ReadTagValue(uint64_t& count, uint32_t& elementSize, tTagValueBuffer& buffer, const CTag& tag)
{
    // Types numbered above SRATIONAL, FLOAT and DOUBLE among them, are refused.
    if (tag.type < kTypeByte || tag.type > kTypeSRational)
        return false;
    elementSize = ElementSize(tag.type);
    // In 64 bits: a 32-bit count of 8-byte values must not wrap to a small size.
    const uint64_t bytes = uint64_t(tag.count) * elementSize;
    if (bytes <= 4) {
        switch (elementSize) {
        case 4: std::memcpy(buffer.data(), &tag.value.word, 4); break;
        case 2: std::memcpy(buffer.data(), tag.value.shorts, tag.count == 1 ? 2 : 4); break;
        default: buffer[0] = tag.value.bytes[0]; break;
        }
        return true;
    }
    const uint32_t offset = tag.GetField();
    // Such a value is left for the caller to read, so buffer receives its 4-byte offset in place
    // of data.
    if (bytes >= kTagValueOffsetOnly) {
        count = bytes;
        std::memcpy(buffer.data(), &offset, 4);
        return true;
    }
    // As many whole values as the buffer holds; a longer tag is cut, and count then reports the
    // shorter number.
    const uint64_t n = std::min<uint64_t>(tag.count, buffer.size() / elementSize);
    if (stream_ == nullptr || !ReadValuesAt(*stream_, offset, tag.type, n, buffer.data()))
        return false;
    count = n;
    return true;
}

bool CKeltraPicture::FindTagValue(uint64_t& count, uint32_t& elementSize, tTagValueBuffer& buffer,
                                  const CImageFileDirectory& directory, uint32_t tagId, uint32_t makerNoteEntry)
{
    // The search runs below directory, not in it. For kMakerNote it goes down one level more and
    // looks for makerNoteEntry there instead of tagId.
    const CImageFileDirectory* sub = directory.FindExifOrMakerNoteDirectory();
    if (sub != nullptr && tagId == kMakerNote) {
        sub = sub->FindExifOrMakerNoteDirectory();
        tagId = makerNoteEntry;
    }
    const CTag* tag = sub != nullptr ? sub->FindTag(tagId) : nullptr;
    return tag != nullptr && ReadTagValue(count, elementSize, buffer, *tag);
}

void CKeltraPicture::ReadGpsTags(const CImageFileDirectory& gps)
{
    // A new directory replaces the GPS tags of an earlier read.
    gpsIfd_ = std::make_unique<CRawTiffIfd>();
    gpsIfd_->Init(kGpsIfd);
    for (uint32_t id = 0; id <= 29; ++id) {
        const CTag* tag = gps.FindTag(id);
        if (tag == nullptr)
            continue;
        uint16_t type = tag->type;
        uint64_t bytes = uint64_t(tag->count) * ElementSize(type);
        // Up to 4 bytes fit in the entry, so its field is passed on as it stands, without reading
        // the stream.
        if (bytes < 5) {
            gpsIfd_->SetTag(id, type, tag->count, tag->GetField(), nullptr, false);
            continue;
        }
        bool supported = type == kTypeAscii || type == kTypeShort || type == kTypeSShort || type == kTypeLong ||
                         type == kTypeSLong || type == kTypeRational || type == kTypeSRational;
        // Values that are not all in the stream are left out, before anything is allocated.
        if (!supported || stream_ == nullptr || !RangeInFile(tag->GetField(), bytes, stream_->GetSize()))
            continue;
        std::vector<uint8_t> data(static_cast<size_t>(bytes));
        if (ReadValuesAt(*stream_, tag->GetField(), type, tag->count, data.data()))
            gpsIfd_->SetTag(id, type, tag->count, 0, data.data(), true);
    }
}

// Loads up to three blocks: the preview, its dark data and the first headerSize bytes of the file.
// The stream's position is not restored.
void CKeltraPicture::AddHeader()
{
    if (stream_ == nullptr)
        return;
    const sPictureHeader& h = header_;
    uint64_t fileSize = stream_->GetSize();
    // Zero stands for a compressed preview, which is not read here; modes 16 and 18 hold 8-bit
    // samples and the rest 16-bit ones.
    uint32_t bytesPerSample = h.shotMode == 20 ? 0 : (h.shotMode == 16 || h.shotMode == 18) ? 1 : 2;
    if (h.previewWidth != 0 && h.previewHeight != 0 && h.previewOffset > 0 &&
        (h.shotMode == 20 || (h.previewWidth <= kMaxPreviewWidth && h.previewHeight <= kMaxPreviewHeight))) {
        // A preview of 320x240 has 230400 samples, or 460800 bytes at 16 bits. The 64-bit product
        // cannot wrap, even at 65535x65535.
        uint64_t samples = uint64_t(h.previewWidth) * h.previewHeight * 3;
        uint64_t bytes = samples * bytesPerSample;
        // A preview outside the file ends the whole method, so the dark data and header bytes are
        // not loaded either.
        if (!RangeInFile(uint32_t(h.previewOffset), bytes, fileSize))
            return;
        // The buffer holds 16-bit samples whatever the file holds. A compressed preview is
        // decoded into it later, so nothing of the file bounds its size: it is refused when
        // larger than the whole file, so that a hostile size cannot make it allocate more
        // than the capture brought. An uncompressed preview is bounded by its bytes above.
        if (bytesPerSample == 0 && samples * 2 > fileSize) {
            DebugLog("Error! CKeltraPicture::AddHeader() preview %ux%u larger than the file (%llu bytes)",
                     h.previewWidth, h.previewHeight, static_cast<unsigned long long>(fileSize));
        } else {
            preview_.assign(size_t(samples), 0);
            // In the 8-bit modes the bytes go in as they are, two to a 16-bit element, and fill
            // the first half of the buffer.
            if (bytes > 0) {
                stream_->SetPosition(uint32_t(h.previewOffset));
                if (bytesPerSample == 2)
                    stream_->ReadShortArray(preview_.data(), uint32_t(samples));
                else
                    stream_->ReadBytes(preview_.data(), size_t(bytes));
            }
        }
    }
    uint64_t darkOffset = uint32_t(h.extraPreviewDarkData[0]);
    uint64_t darkLength = uint32_t(h.extraPreviewDarkData[1]);
    // Six bytes for each cell of the dark area, that is three 16-bit samples.
    uint64_t darkMinimum = uint64_t(h.extraPreviewDarkSize[0]) * h.extraPreviewDarkSize[1] * 6;
    if (h.extraPreviewDarkData[0] > 0 && h.extraPreviewDarkData[1] > 0 && darkLength >= darkMinimum &&
        RangeInFile(darkOffset, darkLength, fileSize)) {
        // The extra element makes room for an odd length: 7 bytes take 4 elements.
        previewDark_.assign(size_t(darkLength / 2 + 1), 0);
        stream_->SetPosition(darkOffset);
        stream_->ReadBytes(previewDark_.data(), size_t(darkLength));
    }
    if (h.headerSize >= 1 && h.headerSize <= kMaxHeaderSize) {
        if (h.headerSize > fileSize) {
            DebugLog("Warning! CKeltraPicture::AddHeader() header of %u bytes in a file of %llu", h.headerSize,
                     static_cast<unsigned long long>(fileSize));
        } else {
            headerBytes_.assign(std::max(h.headerSize, kMinHeaderBuffer), 0);
            stream_->SetPosition(0);
            stream_->ReadBytes(headerBytes_.data(), h.headerSize);
        }
    }
}

// Leaves the stream at the first raw byte for the caller, who must read before another method
// moves it. Captures that are not 16-bit, not of maker compression 1 or stored as RGB are refused
// without touching the position.
bool CKeltraPicture::SeekToRaw()
{
    const sPictureHeader& h = header_;
    if (stream_ == nullptr || !h.rawPhotometric || h.bitsPerSample != 16 || h.compressionMaker != 1 || h.width < 1 ||
        h.width > kMaxRawSide || h.height < 1 || h.height > kMaxRawSide)
        return false;
    // rawOffset is a signed field; going through uint32_t turns the negative form of an offset of
    // 2 GB or more back into the real one.
    uint64_t position = h.topBlackData[0] > 0 ? uint64_t(h.topBlackData[0]) : uint64_t(uint32_t(h.rawOffset));
    // Tests the start only; whether all rows follow is left to the reading code.
    if (position >= stream_->GetSize()) {
        DebugLog("Error! CKeltraPicture::SeekToRaw() raw data at %llu past the end of the file (%llu)",
                 static_cast<unsigned long long>(position), static_cast<unsigned long long>(stream_->GetSize()));
        return false;
    }
    stream_->SetPosition(position);
    return true;
}

// Returns the preview as three 8-bit samples per pixel, or an empty vector on failure. It reads
// straight from the file, so it does not depend on AddHeader.
std::vector<uint8_t> CKeltraPicture::ReadPreviewRGB()
{
    const sPictureHeader& h = header_;
    std::vector<uint8_t> rgb;
    if (stream_ == nullptr || h.previewWidth < 1 || h.previewWidth > kMaxRgbPreviewSide || h.previewHeight < 1 ||
        h.previewHeight > kMaxRgbPreviewSide || h.previewOffset <= 0 || previewCompression_ != 1 ||
        (previewBits_ != 8 && previewBits_ != 16))
        return rgb;
    uint64_t samples = uint64_t(h.previewWidth) * h.previewHeight * 3;
    // Tested before anything is allocated, so the buffer cannot be larger than what the file
    // holds.
    if (!RangeInFile(uint32_t(h.previewOffset), samples * (previewBits_ / 8), stream_->GetSize()))
        return rgb;
    rgb.resize(size_t(samples));
    stream_->SetPosition(uint32_t(h.previewOffset));
    if (previewBits_ == 8) {
        stream_->ReadBytes(rgb.data(), rgb.size());
    } else {
        std::vector<uint16_t> wide(static_cast<size_t>(samples));
        stream_->ReadShortArray(wide.data(), uint32_t(samples));
        // Keeps the high byte of a 16-bit sample: 0xABCD becomes 0xAB.
        for (size_t i = 0; i < wide.size(); ++i)
            rgb[i] = uint8_t(wide[i] >> 8);
    }
    return rgb;
}
