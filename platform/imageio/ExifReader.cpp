// Exif blocks into image-property dictionaries, through the TIFF directory reader.

#include "platform/imageio/ExifReader.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "platform/imageprops/ImageProperties.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// TIFF field types.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7,
                   kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12;
// Entries of IFD 0 that lead to a further directory; ReadExifProperties follows them with
// FindSubDirectory.
constexpr uint32_t kExifDirectoryTag = 34665;
constexpr uint32_t kGPSDirectoryTag = 34853;
// Most values of one tag taken as numbers: no field this reader fills has more.
constexpr uint32_t kMaxValues = 64;

// How a value is stored in the dictionary. The form depends on the property, not on the type found
// in the file: a kFormInt field held as the rational 5/2 becomes 2. kFormText and kFormBytesText
// take the same path in PutFields.
enum eForm { kFormText, kFormInt, kFormDouble, kFormIntArray, kFormBytesText };

struct sField {
    uint32_t tag;
    const char* key;
    eForm form;
};

constexpr sField kTiffFields[] = {
    {269, kCGImagePropertyTIFFDocumentName, kFormText}, {271, kCGImagePropertyTIFFMake, kFormText},
    {272, kCGImagePropertyTIFFModel, kFormText},        {274, kCGImagePropertyTIFFOrientation, kFormInt},
    {282, "XResolution", kFormDouble},                  {283, "YResolution", kFormDouble},
    {296, "ResolutionUnit", kFormInt},                  {305, kCGImagePropertyTIFFSoftware, kFormText},
    {306, kCGImagePropertyTIFFDateTime, kFormText},
};

// ISOSpeedRatings is an array even when the file holds one number, so a plain 400 is stored as a
// list of one.
constexpr sField kExifFields[] = {
    {33434, kCGImagePropertyExifExposureTime, kFormDouble},
    {33437, kCGImagePropertyExifFNumber, kFormDouble},
    {34850, kCGImagePropertyExifExposureProgram, kFormInt},
    {34855, kCGImagePropertyExifISOSpeedRatings, kFormIntArray},
    {36864, kCGImagePropertyExifVersion, kFormBytesText},
    {36867, kCGImagePropertyExifDateTimeOriginal, kFormText},
    {36868, kCGImagePropertyExifDateTimeDigitized, kFormText},
    {37377, kCGImagePropertyExifShutterSpeedValue, kFormDouble},
    {37378, kCGImagePropertyExifApertureValue, kFormDouble},
    {37381, kCGImagePropertyExifMaxApertureValue, kFormDouble},
    {37382, kCGImagePropertyExifSubjectDistance, kFormDouble},
    {37383, kCGImagePropertyExifMeteringMode, kFormInt},
    {37385, kCGImagePropertyExifFlash, kFormInt},
    {37386, kCGImagePropertyExifFocalLength, kFormDouble},
    {40962, kCGImagePropertyExifPixelXDimension, kFormInt},
    {40963, kCGImagePropertyExifPixelYDimension, kFormInt},
    {41989, kCGImagePropertyExifFocalLenIn35mmFilm, kFormInt},
};

// Exif 2.3 keeps the lens model and the body's serial number in the Exif directory; the
// properties show them in the ExifAux dictionary.
constexpr sField kExifAuxFields[] = {
    {42033, kCGImagePropertyExifAuxSerialNumber, kFormText},
    {42036, kCGImagePropertyExifAuxLensModel, kFormText},
};

// Tags 2, 4 and 7 are left out because their values have to be combined; PutCoordinate and
// PutTimeStamp do that. The references stay entries of their own, and no sign is applied to
// latitude, longitude or altitude.
constexpr sField kGPSFields[] = {
    {0, kCGImagePropertyGPSVersion, kFormIntArray},      {1, kCGImagePropertyGPSLatitudeRef, kFormText},
    {3, kCGImagePropertyGPSLongitudeRef, kFormText},     {5, kCGImagePropertyGPSAltitudeRef, kFormInt},
    {6, kCGImagePropertyGPSAltitude, kFormDouble},
};

// The values of a tag as numbers, at most kMaxValues of them; rationals with a zero
// denominator count as 0.
std::vector<double> Numbers(const CImageFileDirectory& directory, uint32_t tag)
{
    uint32_t count = 0;
    uint16_t type = 0;
    // This first call passes no buffer and serves to learn whether the tag can be read; a negative
    // result gives the caller an empty list.
    if (directory.GetTagValues(tag, count, type, 0, nullptr, true) < 0)
        return {};
    // 64 values of the widest types, 8 bytes each, take 512 bytes; 8 zeroed bytes follow. The loop
    // stops at 64 values whatever n says, so its last read starts at 504 at the furthest and stays
    // inside.
    std::vector<uint8_t> buffer(8 * size_t(kMaxValues) + 8, 0);
    const int64_t n = directory.GetTagValues(tag, count, type, 8 * kMaxValues, buffer.data(), true);
    std::vector<double> values;
    for (int64_t i = 0; i < n && i < int64_t(kMaxValues); ++i) {
        const uint8_t* p = buffer.data();
        // The type found in the file sets the stride: 1, 2, 4 or 8 bytes. The copies take the
        // numbers in the host's byte order, so they depend on GetTagValues delivering them that
        // way.
        switch (type) {
        case kByte: case kUndefined: case kAscii: values.push_back(p[i]); break;
        case kSByte: values.push_back(int8_t(p[i])); break;
        case kShort: { uint16_t v; std::memcpy(&v, p + 2 * i, 2); values.push_back(v); break; }
        case kSShort: { int16_t v; std::memcpy(&v, p + 2 * i, 2); values.push_back(v); break; }
        case kLong: { uint32_t v; std::memcpy(&v, p + 4 * i, 4); values.push_back(v); break; }
        case kSLong: { int32_t v; std::memcpy(&v, p + 4 * i, 4); values.push_back(v); break; }
        // NaN and infinity become 0, since they would otherwise spread through later sums such as
        // the one in PutCoordinate.
        case kFloat: { float v; std::memcpy(&v, p + 4 * i, 4); values.push_back(std::isfinite(v) ? v : 0); break; }
        // Numerator first, then denominator, 4 bytes each: 1 and 250 give an exposure time of
        // 0.004.
        case kRational: {
            uint32_t num, den;
            std::memcpy(&num, p + 8 * i, 4);
            std::memcpy(&den, p + 8 * i + 4, 4);
            values.push_back(den != 0 ? double(num) / double(den) : 0);
            break;
        }
        case kSRational: {
            int32_t num, den;
            std::memcpy(&num, p + 8 * i, 4);
            std::memcpy(&den, p + 8 * i + 4, 4);
            values.push_back(den != 0 ? double(num) / double(den) : 0);
            break;
        }
        case kDouble: { double v; std::memcpy(&v, p + 8 * i, 8); values.push_back(std::isfinite(v) ? v : 0); break; }
        // The type is the same for the whole tag, so an unknown one returns on the first pass with
        // an empty list and the callers skip the field.
        default: return values;
        }
    }
    return values;
}

// An ASCII field up to its first NUL; trailing blanks are kept as the file has them.
std::string Text(const CImageFileDirectory& directory, uint32_t tag)
{
    std::string text = directory.GetStringTag(tag);
    const size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

// Converting a double outside the range of int64_t is undefined in C++, hence the clamp to 9.2e18,
// just below 2^63. Fractions are cut towards zero, and NaN or infinity gives 0.
int64_t ClampedInt(double value)
{
    return std::isfinite(value) ? int64_t(std::fmax(-9.2e18, std::fmin(9.2e18, value))) : 0;
}

// Copies the listed tags the directory holds into out. A tag that is missing, or that yields no
// text or no numbers, leaves an entry already in out as it was; otherwise the new value is set
// under the same key.
void PutFields(const CImageFileDirectory& directory, std::span<const sField> fields, CPropertyDictionary& out)
{
    for (const sField& field : fields) {
        if (directory.FindTag(field.tag) == nullptr)
            continue;
        if (field.form == kFormText || field.form == kFormBytesText) {
            std::string text = Text(directory, field.tag);
            if (!text.empty())
                out.Set(field.key, sPropertyValue::Text(std::move(text)));
            continue;
        }
        const std::vector<double> values = Numbers(directory, field.tag);
        if (values.empty())
            continue;
        // The integer and double forms take the first value and ignore further ones; the array
        // form below keeps up to kMaxValues.
        if (field.form == kFormInt) {
            out.Set(field.key, sPropertyValue::Integer(ClampedInt(values[0])));
        } else if (field.form == kFormDouble) {
            out.Set(field.key, sPropertyValue::Double(values[0]));
        } else {
            std::vector<sPropertyValue> array;
            for (double v : values)
                array.push_back(sPropertyValue::Integer(ClampedInt(v)));
            out.Set(field.key, sPropertyValue::Array(std::move(array)));
        }
    }
}

// Degrees, minutes and seconds as decimal degrees; fewer values count as zero.
void PutCoordinate(const CImageFileDirectory& gps, uint32_t tag, const char* key, CPropertyDictionary& out)
{
    const std::vector<double> v = Numbers(gps, tag);
    if (v.empty())
        return;
    // 48, 51 and 30 give 48 + 0.85 + 0.00833 = 48.85833. The hemisphere is not part of the result;
    // it stays in the Ref entry.
    double degrees = v[0];
    if (v.size() > 1)
        degrees += v[1] / 60.0;
    if (v.size() > 2)
        degrees += v[2] / 3600.0;
    out.Set(key, sPropertyValue::Double(degrees));
}

// The time of day as the file holds it: each value it holds, two digits for whole values,
// joined by ':'. A stamp of two values stays "10:05", so its missing seconds remain visible.
void PutTimeStamp(const CImageFileDirectory& gps, CPropertyDictionary& out)
{
    const std::vector<double> v = Numbers(gps, 7);
    if (v.empty())
        return;
    std::string text;
    for (size_t i = 0; i < v.size() && i < 3; ++i) {
        char part[32];
        // The clamp to 0..1e9 keeps the cast to unsigned defined and the printed text well within
        // part. A whole 7 prints as "07", while 7.5 prints as "07.50".
        const double value = std::fmax(0.0, std::fmin(v[i], 1e9));
        if (value == std::floor(value))
            std::snprintf(part, sizeof part, "%02u", unsigned(value));
        else
            std::snprintf(part, sizeof part, "%05.2f", value);
        if (i > 0)
            text += ':';
        text += part;
    }
    out.Set(kCGImagePropertyGPSTimeStamp, sPropertyValue::Text(text));
}

// Starts from a copy of the dictionary already stored under key, or from an empty one, so entries
// from an earlier source survive unless a new field replaces them. The stored dictionary is not
// touched until PutDictionary sets the result.
std::shared_ptr<CPropertyDictionary> Merged(const CPropertyDictionary& properties, const char* key)
{
    auto dictionary = std::make_shared<CPropertyDictionary>();
    if (const CPropertyDictionary* existing = properties.FindDictionary(key))
        *dictionary = *existing;
    return dictionary;
}

// An empty dictionary is not stored, so a key present in properties has at least one entry when it
// was set here.
void PutDictionary(CPropertyDictionary& properties, const char* key, std::shared_ptr<CPropertyDictionary> dictionary)
{
    if (!dictionary->IsEmpty())
        properties.Set(key, sPropertyValue::Dictionary(std::move(dictionary)));
}

// The TIFF bytes of an Exif block without its "Exif\0\0" prefix; empty when they are none.
std::span<const uint8_t> TiffBytes(std::span<const uint8_t> bytes)
{
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), "Exif\0\0", 6) == 0)
        bytes = bytes.subspan(6);
    // A TIFF header takes 8 bytes: byte order, the number 42 and the offset of the first
    // directory. The result begins at the byte order mark because offsets inside the block count
    // from there.
    if (bytes.size() < 8)
        return {};
    const bool little = bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42 && bytes[3] == 0;
    const bool big = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 42;
    return little || big ? bytes : std::span<const uint8_t>();
}

// The directory reader over the caller's bytes. It only reads them (nothing is ever
// written or flushed through this stream), so they need not be copied.
struct sTree {
    explicit sTree(std::span<const uint8_t> bytes)
        : stream(const_cast<uint8_t*>(bytes.data()), bytes.size()),
          // Forced: an Exif block's IFD 0 describes no image of its own.
          root(&stream, true, true)
    {
    }
    // The stream has to be declared before root: members are built in this order and destroyed in
    // reverse, and root is given the stream's address. The caller's bytes must outlive the whole
    // tree.
    CStreamDirectMemory stream;
    CImageFileDirectory root;
};

}  // namespace

// Returns a copy of the thumbnail, independent of bytes, or an empty vector when the block has no
// second directory or no usable offset and length.
std::vector<uint8_t> ExifThumbnailJpeg(std::span<const uint8_t> bytes)
{
    bytes = TiffBytes(bytes);
    if (bytes.empty())
        return {};
    sTree tree(bytes);
    // The thumbnail is described by IFD 1, the directory after the main one: tag 513 holds its
    // offset and tag 514 its length in bytes.
    const CImageFileDirectory* ifd1 = tree.root.GetNext();
    if (ifd1 == nullptr)
        return {};
    const std::vector<double> offset = Numbers(*ifd1, 513);
    const std::vector<double> length = Numbers(*ifd1, 514);
    if (offset.empty() || length.empty() || offset[0] < 0 || length[0] <= 0)
        return {};
    const uint64_t start = uint64_t(offset[0]), count = uint64_t(length[0]);
    // Testing start first means the subtraction cannot wrap, and no sum is formed that could
    // overflow. In a block of 1000 bytes, a start of 900 with a count of 200 is refused because
    // 100 bytes remain.
    if (start > bytes.size() || count > bytes.size() - start)
        return {};
    return std::vector<uint8_t>(bytes.begin() + start, bytes.begin() + start + count);
}

// Adds what the block holds to properties, keeping unrelated entries. False means there was no
// TIFF header or no tag in IFD 0, and properties is then unchanged; true does not promise that a
// listed field was found.
bool ReadExifProperties(std::span<const uint8_t> bytes, CPropertyDictionary& properties)
{
    bytes = TiffBytes(bytes);
    if (bytes.empty())
        return false;
    sTree tree(bytes);
    const CImageFileDirectory& root = tree.root;
    if (root.GetNumberOfTags() == 0)
        return false;

    std::shared_ptr<CPropertyDictionary> tiff = Merged(properties, kCGImagePropertyTIFFDictionary);
    PutFields(root, kTiffFields, *tiff);
    // The orientation is also set at the top level, but just for 1 to 8; a 0 stays in the TIFF
    // dictionary alone. The lookup sees the merged dictionary, so an earlier value counts when
    // this block has none. It has to come before tiff is moved away below.
    if (const sPropertyValue* orientation = tiff->Find(kCGImagePropertyTIFFOrientation);
        orientation != nullptr && orientation->integer >= 1 && orientation->integer <= 8)
        properties.Set(kCGImagePropertyOrientation, *orientation);
    PutDictionary(properties, kCGImagePropertyTIFFDictionary, std::move(tiff));

    if (const CImageFileDirectory* exifDirectory = root.FindSubDirectory(kExifDirectoryTag)) {
        std::shared_ptr<CPropertyDictionary> exif = Merged(properties, kCGImagePropertyExifDictionary);
        PutFields(*exifDirectory, kExifFields, *exif);
        PutDictionary(properties, kCGImagePropertyExifDictionary, std::move(exif));
        // The same Exif directory is read a second time with another table, because these two tags
        // belong to a different dictionary.
        std::shared_ptr<CPropertyDictionary> aux = Merged(properties, kCGImagePropertyExifAuxDictionary);
        PutFields(*exifDirectory, kExifAuxFields, *aux);
        PutDictionary(properties, kCGImagePropertyExifAuxDictionary, std::move(aux));
    }
    if (const CImageFileDirectory* gpsDirectory = root.FindSubDirectory(kGPSDirectoryTag)) {
        std::shared_ptr<CPropertyDictionary> gps = Merged(properties, kCGImagePropertyGPSDictionary);
        PutFields(*gpsDirectory, kGPSFields, *gps);
        // Both coordinates and the time go into the same dictionary as the plain GPS fields, so
        // they have to be added before it is moved into properties.
        PutCoordinate(*gpsDirectory, 2, kCGImagePropertyGPSLatitude, *gps);
        PutCoordinate(*gpsDirectory, 4, kCGImagePropertyGPSLongitude, *gps);
        PutTimeStamp(*gpsDirectory, *gps);
        PutDictionary(properties, kCGImagePropertyGPSDictionary, std::move(gps));
    }
    return true;
}
