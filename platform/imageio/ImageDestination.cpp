// JPEG and TIFF files written from 8-bit RGB images with their metadata.

#include "platform/imageio/ImageDestination.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>

namespace imageio {

namespace {

// These are the TIFF field type codes that BuildExifBlock hands to SetTag; a rational takes two
// 32-bit words, a numerator and a denominator.
constexpr uint16_t kAscii = 2, kShort = 3, kRational = 5, kByte = 1;
// The IPTC-IIM tag of a TIFF directory, and the most of it that is read.
constexpr uint32_t kTagIPTC = 33723;
// The limit is 64 MiB (67108864 bytes); ReadTiffMetadataBlocks does not read a larger out-of-line
// block and reports it as empty.
constexpr uint64_t kMaxIPTCBytes = 64 << 20;

// Looks a key up in one of the nested dictionaries. A missing dictionary and a missing key both
// give null, which TextOf and NumberOf accept, so callers can chain the calls without checks.
const sPropertyValue* Find(const CPropertyDictionary& properties, const char* dictionary, const char* key)
{
    const CPropertyDictionary* d = properties.FindDictionary(dictionary);
    return d != nullptr ? d->Find(key) : nullptr;
}

// Null and values of another kind both come back as the empty string, so the writers treat
// "absent" and "not text" alike and test only empty().
std::string TextOf(const sPropertyValue* v)
{
    return v != nullptr && v->kind == sPropertyValue::kText ? v->text : std::string();
}

// Takes integers, reals and arrays, using the first element of an array: an ISO list of {400, 800}
// gives 400. An empty array, text or null gives false. The value may already have been stored in
// out when an infinity or NaN makes the result false, so callers must go by the result and not by
// out.
bool NumberOf(const sPropertyValue* v, double& out)
{
    if (v == nullptr)
        return false;
    if (v->kind == sPropertyValue::kInteger)
        out = double(v->integer);
    else if (v->kind == sPropertyValue::kDouble)
        out = v->real;
    else if (v->kind == sPropertyValue::kArray && !v->array.empty())
        return NumberOf(&v->array[0], out);
    else
        return false;
    return std::isfinite(out);
}

// The metadata both writers put, read once from the dictionaries.
struct sMetadata {
    // Copies, not pointers into the dictionaries, so the object does not depend on the properties
    // after construction. An empty string means that there is nothing to write.
    std::string make, model, documentName, dateTimeOriginal, dateTimeDigitized;
    double exposureTime = 0, fNumber = 0, focalLength = 0, iso = 0;
    // Separate flags are needed because zero is a real value for several of these fields, such as
    // a latitude on the equator or an altitude at sea level.
    bool hasExposure = false, hasFNumber = false, hasFocal = false, hasIso = false;
    // The values may be signed. The writers store the magnitude and take the hemisphere from the
    // reference string, falling back on the sign only when that string is empty: -33.5 without a
    // reference is written as 33.5 "S".
    double latitude = 0, longitude = 0, altitude = 0;
    std::string latitudeRef, longitudeRef;
    bool hasLatitude = false, hasLongitude = false, hasAltitude = false;

    explicit sMetadata(const CPropertyDictionary& p)
    {
        make = TextOf(Find(p, kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFMake));
        model = TextOf(Find(p, kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFModel));
        documentName = TextOf(Find(p, kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFDocumentName));
        dateTimeOriginal = TextOf(Find(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifDateTimeOriginal));
        dateTimeDigitized = TextOf(Find(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifDateTimeDigitized));
        hasExposure = NumberOf(Find(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifExposureTime), exposureTime);
        hasFNumber = NumberOf(Find(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifFNumber), fNumber);
        hasFocal = NumberOf(Find(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifFocalLength), focalLength);
        hasIso = NumberOf(Find(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifISOSpeedRatings), iso);
        hasLatitude = NumberOf(Find(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSLatitude), latitude);
        hasLongitude = NumberOf(Find(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSLongitude), longitude);
        hasAltitude = NumberOf(Find(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSAltitude), altitude);
        // Only the first letter is kept, as the Exif reference fields hold a single letter:
        // "North" becomes "N". An absent reference stays empty, which lets the writers derive it
        // from the sign.
        latitudeRef = TextOf(Find(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSLatitudeRef)).substr(0, 1);
        longitudeRef = TextOf(Find(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSLongitudeRef)).substr(0, 1);
    }
    // Decides whether an Exif directory is made at all; a single date is enough. Any new Exif
    // field must be added here too, or a file that has only that field loses it.
    bool HasExif() const
    {
        return hasExposure || hasFNumber || hasFocal || hasIso || !dateTimeOriginal.empty() ||
               !dateTimeDigitized.empty();
    }
    // The reference letters alone do not count, because without a coordinate they say nothing.
    bool HasGPS() const { return hasLatitude || hasLongitude || hasAltitude; }
};

// Degrees as three rationals of degrees, minutes and hundredths of seconds.
void DegreesToRationals(double degrees, uint32_t out[6])
{
    // The sign is dropped since the rationals are unsigned; the caller writes the hemisphere
    // separately. For example 48.8583 gives 48 degrees, 0.8583 * 60 = 51.498 so 51 minutes, and
    // 0.498 * 60 = 29.88 seconds, stored as 48/1, 51/1, 2988/100.
    degrees = std::fabs(degrees);
    const double d = std::floor(degrees);
    const double m = std::floor((degrees - d) * 60.0);
    const double s = ((degrees - d) * 60.0 - m) * 60.0;
    out[0] = uint32_t(d), out[1] = 1, out[2] = uint32_t(m), out[3] = 1, out[4] = uint32_t(std::lround(s * 100)),
    out[5] = 100;
}

// Stores a value in thousandths: 2.8 becomes 2800/1000. Negative input becomes zero, so callers
// pass a magnitude where the sign matters.
void Rational(double value, uint32_t out[2])
{
    // The cap of 4e6 keeps the numerator at or below 4000000000, which still fits in 32 unsigned
    // bits (largest 4294967295).
    value = std::fmax(0.0, std::fmin(value, 4e6));
    out[0] = uint32_t(std::lround(value * 1000)), out[1] = 1000;
}

// The libjpeg error manager must stay the first member: the library knows only a pointer to it,
// and ErrorExit casts that pointer back to the whole structure to reach the jump buffer.
struct sErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

// Replaces libjpeg's default handler, which ends the process. It must not return to the library,
// so it jumps back to the setjmp in CompressJpeg, which cleans up and reports failure.
void ErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<sErrorManager*>(cinfo->err)->jump, 1);
}

// Keeps libjpeg's messages from being printed to stderr.
void Quiet(j_common_ptr) {}

// The markers' payloads are at most 65533 bytes; the XMP and Photoshop headers take their share.
constexpr const char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";
constexpr const char kPhotoshopHeader[] = "Photoshop 3.0";
// A JPEG segment has a 16-bit length that counts its own two bytes, which leaves 65535 - 2 for the
// payload.
constexpr size_t kMaxMarkerPayload = 65533;

// Builds the APP1 payload of header and packet. An empty result means "write no marker", both for
// an empty packet and for one that is too long; the image is still written without it.
std::vector<uint8_t> XmpMarker(const std::string& packet)
{
    std::vector<uint8_t> out(kXmpHeader, kXmpHeader + sizeof kXmpHeader);  // with its NUL
    if (packet.empty())
        return {};
    // The header takes 29 bytes with its NUL, so the longest packet is 65533 - 29 = 65504 bytes.
    // Subtracting on the right avoids an overflow in the sum.
    if (packet.size() > kMaxMarkerPayload - out.size()) {
        DebugLog("Warning! imageio::WriteJpegFile() XMP packet of %zu bytes does not fit a marker", packet.size());
        return {};
    }
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// "Photoshop 3.0\0", then one image resource block: "8BIM", id 0x0404, an empty name padded to
// two bytes, the size (big-endian) and the data padded to an even length.
std::vector<uint8_t> IptcMarker(const std::vector<uint8_t>& iptc)
{
    if (iptc.empty())
        return {};
    // sizeof counts the terminating NUL, which belongs to the signature in the file.
    std::vector<uint8_t> out(kPhotoshopHeader, kPhotoshopHeader + sizeof kPhotoshopHeader);
    const uint8_t head[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    out.insert(out.end(), head, head + sizeof head);
    const uint32_t n = uint32_t(iptc.size());
    // At this point out holds 14 + 8 = 22 bytes; the 5 more are the four size bytes and a possible
    // pad byte. The largest block that passes is therefore 65506 bytes.
    if (iptc.size() + out.size() + 5 > kMaxMarkerPayload) {
        DebugLog("Warning! imageio::WriteJpegFile() IPTC block of %zu bytes does not fit a marker", iptc.size());
        return {};
    }
    // The size goes out highest byte first and is that of the data without the pad byte: 300 bytes
    // give 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(n >> shift));
    out.insert(out.end(), iptc.begin(), iptc.end());
    if (n % 2 != 0)
        out.push_back(0);
    return out;
}

// What the writers take: rows top down without padding, 1, 3 or 4 samples a pixel of 8 or
// 16 bits (16-bit samples in the host's order).
struct sRaster {
    // Four channels mean CMYK in both writers, not RGB with alpha.
    uint32_t width = 0, height = 0, channels = 3, bits = 8;
    // The raster does not own the samples; the image or bitmap it was made from must stay alive
    // and unchanged until the write returns.
    const uint8_t* data = nullptr;
    // Widened to 64 bits before multiplying, so that wide rows do not overflow. A row of 100 RGB
    // pixels at 16 bits takes 100 * 3 * 2 = 600 bytes.
    uint64_t RowBytes() const { return uint64_t(width) * channels * (bits / 8); }
};

sRaster RasterOf(const sRGB8Image& image)
{
    return sRaster{image.width, image.height, 3, 8, image.pixels.data()};
}

// The compression itself, with its error jump; row8 is the caller's, so that no object of this
// frame is built or changed between the jump's set-up and a jump back to it.
bool CompressJpeg(FILE* file, const sRaster& image, const std::vector<uint8_t>& exif, int quality,
                  const std::vector<uint8_t>& xmp, const std::vector<uint8_t>& iptc, const std::vector<uint8_t>& icc,
                  double dpi, std::vector<uint8_t>& row8)
{
    jpeg_compress_struct cinfo {};
    sErrorManager errors {};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ErrorExit;
    errors.base.output_message = Quiet;
    jpeg_create_compress(&cinfo);
    // setjmp returns zero on the first pass and non-zero when ErrorExit jumps here. libjpeg's
    // memory is then released; the file stays open, as the caller opened it and closes it in
    // either case.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = int(image.channels);
    // The colour space has to be set before jpeg_set_defaults, which derives the file's colour
    // space and component settings from it. The quality comes after the defaults, which would
    // otherwise reset it.
    cinfo.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : image.channels == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    // Zero means that no resolution is known and leaves the library's default density. Unit 1 is
    // dots per inch, held in 16 bits, so 299.7 is stored as 300 and larger values stop at 65535.
    if (dpi > 0) {
        cinfo.write_JFIF_header = TRUE;
        cinfo.density_unit = 1;
        cinfo.X_density = cinfo.Y_density = uint16_t(std::clamp(std::lround(dpi), 1L, 65535L));
    }
    // Extra markers may be written only after this call and before the first scanline, so the
    // order of the steps from here to the loop matters.
    jpeg_start_compress(&cinfo, TRUE);
    // A block too long for one segment is left out and the image is still written.
    if (!exif.empty() && exif.size() <= kMaxMarkerPayload)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    if (!xmp.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, xmp.data(), unsigned(xmp.size()));
    // Needs no segment limit as the other blocks do, because libjpeg splits a profile over as many
    // APP2 segments as it takes. The bound is only for the narrowing to unsigned.
    if (!icc.empty() && icc.size() <= UINT32_MAX)
        jpeg_write_icc_profile(&cinfo, icc.data(), unsigned(icc.size()));
    if (!iptc.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 13, iptc.data(), unsigned(iptc.size()));
    // libjpeg advances next_scanline itself as rows are accepted, so the counter both selects the
    // source row and ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint8_t* source = image.data + uint64_t(cinfo.next_scanline) * image.RowBytes();
        JSAMPROW row = const_cast<uint8_t*>(source);
        if (image.bits == 16) {
            const uint16_t* wide = reinterpret_cast<const uint16_t*>(source);
            // Scales 0..65535 to 0..255 with rounding: 65535 gives 255, 32768 gives 128, 128 gives
            // 0 and 129 gives 1. The largest intermediate, 65535 * 255 + 32767, fits in 32 bits.
            for (size_t i = 0; i < row8.size(); ++i)
                row8[i] = uint8_t((uint32_t(wide[i]) * 255 + 32767) / 65535);
            row = row8.data();
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Holds the row buffer outside CompressJpeg, since a longjmp runs no destructors; here the vector
// is released normally whether the compression succeeds or fails. For 8-bit images it stays empty
// and rows go to libjpeg straight from the source.
bool WriteJpeg(FILE* file, const sRaster& image, const std::vector<uint8_t>& exif, int quality = kJpegQuality,
               const std::vector<uint8_t>& xmp = {}, const std::vector<uint8_t>& iptc = {},
               const std::vector<uint8_t>& icc = {}, double dpi = 0)
{
    // Rows of 16-bit samples are brought to 8 bits one at a time (JPEG holds 8).
    std::vector<uint8_t> row8(image.bits == 16 ? size_t(image.width) * image.channels : 0);
    return CompressJpeg(file, image, exif, quality, xmp, iptc, icc, dpi, row8);
}

// Handler given to libtiff for each file opened here, for writing and reading alike. Messages
// longer than 511 characters are cut. The non-zero result tells libtiff that the message is dealt
// with, so the global handler is not called as well.
int TiffError(TIFF*, void*, const char* module, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    DebugLog("Error! imageio::WriteImageFile() TIFF %s: %s", module != nullptr ? module : "", text);
    return 1;
}

// Drops warnings, again returning non-zero so that the global handler does not print them.
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool WriteTiff(const std::string& path, const sRaster& image, const sMetadata& m, const std::vector<uint8_t>& icc = {},
               double dpi = 0)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, nullptr);
    TIFF* tiff = TIFFOpenExt(path.c_str(), "w", options);
    // The options can go as soon as the file is open, since libtiff keeps its own copy of the
    // settings; freeing them here covers the failure path too.
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr)
        return false;
    bool ok = true;
    // The Exif and GPS directories go first, so that the image directory written last can
    // point to them.
    uint64_t exifOffset = 0, gpsOffset = 0;
    // Writes the directory apart from the main chain and receives its file offset. An offset still
    // at zero later means "no such directory", which is unambiguous because a TIFF file begins
    // with its header.
    if (m.HasExif()) {
        ok = ok && TIFFCreateEXIFDirectory(tiff) == 0;
        if (m.hasExposure)
            TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, m.exposureTime);
        if (m.hasFNumber)
            TIFFSetField(tiff, EXIFTAG_FNUMBER, m.fNumber);
        if (m.hasFocal)
            TIFFSetField(tiff, EXIFTAG_FOCALLENGTH, m.focalLength);
        if (m.hasIso) {
            // Clamped before the conversion, because converting an out-of-range double to a 16-bit
            // integer is undefined. An ISO of 102400 is stored as 65535. The field holds a list,
            // hence the count of 1 and the pointer.
            const uint16_t iso = uint16_t(std::fmin(std::fmax(m.iso, 0.0), 65535.0));
            TIFFSetField(tiff, EXIFTAG_ISOSPEEDRATINGS, 1, &iso);
        }
        if (!m.dateTimeOriginal.empty())
            TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, m.dateTimeOriginal.c_str());
        if (!m.dateTimeDigitized.empty())
            TIFFSetField(tiff, EXIFTAG_DATETIMEDIGITIZED, m.dateTimeDigitized.c_str());
        ok = ok && TIFFWriteCustomDirectory(tiff, &exifOffset) == 1;
        // Clears the directory held in memory, so that its fields do not carry over into the next
        // one.
        TIFFFreeDirectory(tiff);
    }
    if (ok && m.HasGPS()) {
        ok = TIFFCreateGPSDirectory(tiff) == 0;
        const uint8_t version[4] = {2, 2, 0, 0};
        TIFFSetField(tiff, GPSTAG_VERSIONID, version);
        if (m.hasLatitude) {
            const double dms[3] = {std::floor(std::fabs(m.latitude)), 0, 0};
            const double whole = std::fabs(m.latitude);
            const double v[3] = {dms[0], std::floor((whole - dms[0]) * 60),
                                 ((whole - dms[0]) * 60 - std::floor((whole - dms[0]) * 60)) * 60};
            TIFFSetField(tiff, GPSTAG_LATITUDEREF, m.latitudeRef.empty() ? (m.latitude < 0 ? "S" : "N")
                                                                          : m.latitudeRef.c_str());
            TIFFSetField(tiff, GPSTAG_LATITUDE, v);
        }
        if (m.hasLongitude) {
            // Splits the magnitude into degrees, minutes and seconds as the latitude does: -2.2945
            // gives 2, 17 and 40.2, with "W" from the sign if no reference was supplied.
            const double whole = std::fabs(m.longitude);
            const double d = std::floor(whole), mi = std::floor((whole - d) * 60);
            const double v[3] = {d, mi, ((whole - d) * 60 - mi) * 60};
            TIFFSetField(tiff, GPSTAG_LONGITUDEREF, m.longitudeRef.empty() ? (m.longitude < 0 ? "W" : "E")
                                                                            : m.longitudeRef.c_str());
            TIFFSetField(tiff, GPSTAG_LONGITUDE, v);
        }
        if (m.hasAltitude) {
            // The reference byte is 0 above sea level and 1 below, and only the altitude's sign
            // decides it: -12.5 is written as 1 and 12.5.
            const uint8_t below = m.altitude < 0 ? 1 : 0;
            TIFFSetField(tiff, GPSTAG_ALTITUDEREF, below);
            TIFFSetField(tiff, GPSTAG_ALTITUDE, std::fabs(m.altitude));
        }
        ok = ok && TIFFWriteCustomDirectory(tiff, &gpsOffset) == 1;
        TIFFFreeDirectory(tiff);
    }
    if (ok) {
        // Starts a fresh image directory after the custom ones; without it the image fields would
        // be set on whatever directory state those left behind.
        TIFFCreateDirectory(tiff);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, image.channels);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, image.bits);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, image.channels == 1   ? PHOTOMETRIC_MINISBLACK
                                                : image.channels == 4 ? PHOTOMETRIC_SEPARATED
                                                                      : PHOTOMETRIC_RGB);
        if (image.channels == 4)
            TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
        if (dpi > 0) {
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(dpi));
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(dpi));
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        if (!icc.empty() && icc.size() <= UINT32_MAX)
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        // The default strip size is worked out from the row size, so width, samples, bits and
        // planar layout must already be set.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        if (!m.make.empty())
            TIFFSetField(tiff, TIFFTAG_MAKE, m.make.c_str());
        if (!m.model.empty())
            TIFFSetField(tiff, TIFFTAG_MODEL, m.model.c_str());
        if (!m.documentName.empty())
            TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, m.documentName.c_str());
        if (exifOffset != 0)
            TIFFSetField(tiff, TIFFTAG_EXIFIFD, exifOffset);
        if (gpsOffset != 0)
            TIFFSetField(tiff, TIFFTAG_GPSIFD, gpsOffset);
        // The file is opened in the host's byte order, so 16-bit samples go out as they are. The
        // first failing row ends the loop, and the directory is then not written.
        for (uint32_t y = 0; ok && y < image.height; ++y)
            ok = TIFFWriteScanline(tiff, const_cast<uint8_t*>(image.data + uint64_t(y) * image.RowBytes()), y, 0) == 1;
        ok = ok && TIFFWriteDirectory(tiff) == 1;
    }
    TIFFClose(tiff);
    return ok;
}

}  // namespace

// Lays the metadata out as a small TIFF structure in memory and returns it behind the "Exif"
// prefix, ready to be the payload of an APP1 marker. An empty result means that there is nothing
// to write or that the layout failed; the JPEG writer then leaves the marker out.
std::vector<uint8_t> BuildExifBlock(const CPropertyDictionary& properties)
{
    const sMetadata m(properties);
    if (m.make.empty() && m.model.empty() && m.documentName.empty() && !m.HasExif() && !m.HasGPS())
        return {};
    CStreamDirectMemory stream(nullptr, 1 << 16);
    stream.SetSwap(true);
    CImageFileDirectory root(&stream, false, false);
    // Within each directory the entries are set in ascending tag number, the order that TIFF
    // prescribes for the entries of a directory.
    if (!m.documentName.empty())
        root.SetStringTag(269, m.documentName.c_str());
    if (!m.make.empty())
        root.SetStringTag(271, m.make.c_str());
    if (!m.model.empty())
        root.SetStringTag(272, m.model.c_str());
    if (m.HasExif()) {
        CImageFileDirectory* exif = root.AddSubDirectory(34665);
        uint32_t r[2];
        if (m.hasExposure) {
            Rational(m.exposureTime, r);
            // The last argument is true for rationals, whose eight bytes each exceed the four-byte
            // value field of a classic TIFF entry, and false for the short and byte values, which
            // fit in it.
            exif->SetTag(33434, 1, kRational, r, true);
        }
        if (m.hasFNumber) {
            Rational(m.fNumber, r);
            exif->SetTag(33437, 1, kRational, r, true);
        }
        if (m.hasIso) {
            const uint16_t iso = uint16_t(std::fmin(std::fmax(m.iso, 0.0), 65535.0));
            exif->SetTag(34855, 1, kShort, &iso, false);
        }
        if (!m.dateTimeOriginal.empty())
            exif->SetStringTag(36867, m.dateTimeOriginal.c_str());
        if (!m.dateTimeDigitized.empty())
            exif->SetStringTag(36868, m.dateTimeDigitized.c_str());
        if (m.hasFocal) {
            Rational(m.focalLength, r);
            exif->SetTag(37386, 1, kRational, r, true);
        }
    }
    if (m.HasGPS()) {
        CImageFileDirectory* gps = root.AddSubDirectory(34853);
        const uint8_t version[4] = {2, 2, 0, 0};
        gps->SetTag(0, 4, kByte, version, false);
        uint32_t dms[6];
        if (m.hasLatitude) {
            gps->SetStringTag(1, m.latitudeRef.empty() ? (m.latitude < 0 ? "S" : "N") : m.latitudeRef.c_str());
            DegreesToRationals(m.latitude, dms);
            gps->SetTag(2, 3, kRational, dms, true);
        }
        if (m.hasLongitude) {
            gps->SetStringTag(3, m.longitudeRef.empty() ? (m.longitude < 0 ? "W" : "E") : m.longitudeRef.c_str());
            DegreesToRationals(m.longitude, dms);
            gps->SetTag(4, 3, kRational, dms, true);
        }
        if (m.hasAltitude) {
            const uint8_t below = m.altitude < 0 ? 1 : 0;
            gps->SetTag(5, 1, kByte, &below, false);
            uint32_t r[2];
            Rational(std::fabs(m.altitude), r);
            gps->SetTag(6, 1, kRational, r, true);
        }
    }
    (void)kAscii;
    // IFD 0 of an Exif block describes no image: each directory is laid out plainly.
    bool ok = root.Flush(true);
    for (uint32_t tag : {34665u, 34853u})
        if (CImageFileDirectory* sub = root.FindSubDirectory(tag))
            ok = sub->Flush(true) && ok;
    if (!ok) {
        DebugLog("Error! imageio::BuildExifBlock() the Exif directories could not be laid out");
        return {};
    }
    // Bounded by the stream's size, so that the copy below cannot run past the bytes that it
    // holds.
    const uint64_t end = std::min<uint64_t>(root.GetEndOfData(), stream.GetSize());
    std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), stream.GetData(), stream.GetData() + end);
    return block;
}

namespace {

// Common end of all the writers. The file is built under a temporary name beside the target and
// renamed over it only when complete, so a failed write leaves an existing target as it was. Every
// type other than JPEG is written as TIFF, where the quality, XMP and IPTC options are not used.
bool WriteRaster(const std::string& path, eDestinationType type, const sRaster& image,
                 const CPropertyDictionary& properties, const sJpegOptions& options, const std::vector<uint8_t>& icc,
                 double dpi)
{
    if (image.width == 0 || image.height == 0 || image.data == nullptr || path.empty())
        return false;
    const std::string temporary = path + ".lgtmp";
    bool ok = false;
    if (type == kDestinationJPEG) {
        FILE* file = std::fopen(temporary.c_str(), "wb");
        if (file != nullptr) {
            ok = WriteJpeg(file, image, BuildExifBlock(properties), options.quality, XmpMarker(options.xmpPacket),
                           IptcMarker(options.iptcBlock), icc, dpi);
            // The order matters: fflush hands the stdio buffer to the system, fsync brings it to
            // the disk, and only then may the rename expose the file. Each call stands left of its
            // && so that it runs, and the file is closed, even after an earlier failure.
            ok = std::fflush(file) == 0 && ok;
            ok = fsync(fileno(file)) == 0 && ok;
            ok = std::fclose(file) == 0 && ok;
        }
    } else {
        ok = WriteTiff(temporary, image, sMetadata(properties), icc, dpi);
    }
    // The temporary file is in the same directory and so normally on the same file system, which
    // rename needs to replace the target in one step.
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    DebugLog("Error! imageio::WriteImageFile() %s could not be written", path.c_str());
    unlink(temporary.c_str());
    return false;
}

bool WriteImage(const std::string& path, eDestinationType type, const sRGB8Image& image,
                const CPropertyDictionary& properties, const sJpegOptions& options)
{
    if (image.IsEmpty())
        return false;
    // The empty profile and the zero resolution make the writers leave out the ICC profile and the
    // density.
    return WriteRaster(path, type, RasterOf(image), properties, options, {}, 0);
}

}  // namespace

bool WriteImageFile(const std::string& path, eDestinationType type, const sRGB8Image& image,
                    const CPropertyDictionary& properties)
{
    return WriteImage(path, type, image, properties, sJpegOptions{});
}

bool WriteJpegFile(const std::string& path, const sRGB8Image& image, const CPropertyDictionary& properties,
                   const sJpegOptions& options)
{
    return WriteImage(path, kDestinationJPEG, image, properties, options);
}

bool WriteBitmapFile(const std::string& path, eDestinationType type, const sBitmap& bitmap,
                     const CPropertyDictionary& properties, const sBitmapOptions& options)
{
    // Limits the pixel count before the byte size is computed: the || below evaluates the product
    // only for an accepted shape. A bitmap of 100 x 50 RGB pixels at 16 bits needs 600 * 50 =
    // 30000 bytes; extra data behind that is ignored.
    const bool shape = (bitmap.channels == 1 || bitmap.channels == 3 || bitmap.channels == 4) &&
                       (bitmap.bits == 8 || bitmap.bits == 16) && bitmap.width > 0 && bitmap.height > 0 &&
                       uint64_t(bitmap.width) * bitmap.height <= kMaxImagePixels;
    const sRaster raster{bitmap.width, bitmap.height, bitmap.channels, bitmap.bits, bitmap.data.data()};
    if (!shape || bitmap.data.size() < raster.RowBytes() * bitmap.height) {
        DebugLog("Error! imageio::WriteBitmapFile() no bitmap of %u x %u x %u at %u bits for %s", bitmap.width,
                 bitmap.height, bitmap.channels, bitmap.bits, path.c_str());
        return false;
    }
    // Only the quality is carried over; the other JPEG options keep their defaults.
    sJpegOptions jpeg;
    jpeg.quality = options.quality;
    return WriteRaster(path, type, raster, properties, jpeg, options.iccProfile, options.dpi);
}

// False means that libtiff could not open the file, with both outputs empty. True does not promise
// that a block was found: each output is empty when its block is absent or unusable.
bool ReadTiffMetadataBlocks(const std::string& path, std::string& xmpPacket, std::vector<uint8_t>& iptcBlock)
{
    xmpPacket.clear();
    iptcBlock.clear();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, nullptr);
    // Limits a single allocation by libtiff to 64 MiB, so that a huge size declared in the file
    // makes the read fail instead of using up memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, 64 << 20);
    TIFF* tiff = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr)
        return false;
    uint32_t count = 0;
    void* data = nullptr;
    // The data belongs to the open TIFF handle, so the packet has to be copied before TIFFClose.
    if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &count, &data) == 1 && data != nullptr && count > 0) {
        const char* text = static_cast<const char*>(data);
        // A packet stored with its terminating zero keeps only its text.
        xmpPacket.assign(text, strnlen(text, count));
    }
    TIFFClose(tiff);
    // The IPTC block is read by the program's own directory reader: libtiff takes the tag as
    // LONG words in the host's order (so the bytes of a file of the other byte order come
    // out swapped) and its count unit differs between versions. The file holds the block's
    // bytes in their own order, whatever type the entry declares.
    CStreamUnixFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnlyNoMap));
    // Still a success, because the XMP packet has already been read; only the IPTC block stays
    // empty.
    if (!stream.IsOpen())
        return true;
    CImageFileDirectory root(&stream, true, true);
    const CTag* tag = root.FindTag(kTagIPTC);
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    // A value small enough to sit inside the directory entry is copied from there; a larger one is
    // read through a stream over its place in the file.
    if (tag != nullptr && !tag->IsOffset()) {
        size = tag->GetByteSize();
        bytes.assign(tag->value.bytes, tag->value.bytes + size);
    } else if (CStream* data = root.GetTagStream(kTagIPTC, &size); data != nullptr && size <= kMaxIPTCBytes) {
        bytes.resize(size_t(size));
        data->ReadBytes(bytes.data(), bytes.size());
    }
    // Taken again from what was read: size may still hold the declared length of a block that was
    // over the limit and skipped.
    size = bytes.size();
    // A LONG entry pads the block with zeros to whole words: keep the whole datasets (0x1C,
    // record, number, a 16-bit length) and nothing after them.
    uint64_t end = 0;
    // Example with 12 bytes: 1C 02 78 00 05, five bytes of text and two zeros. The length 5 is
    // within the 12 - 0 - 5 = 7 bytes left, so end becomes 10; then 10 + 5 exceeds 12 and the loop
    // stops, dropping the two zeros. The loop condition also guarantees that size - end - 5 cannot
    // wrap below zero.
    while (end + 5 <= size && bytes[end] == 0x1C) {
        const uint64_t length = uint64_t(bytes[end + 3]) << 8 | bytes[end + 4];
        if ((length & 0x8000) != 0 || length > size - end - 5)
            break;  // extended datasets are not written by IIM tools for text
        end += 5 + length;
    }
    iptcBlock.assign(bytes.begin(), bytes.begin() + std::ptrdiff_t(end));
    return true;
}

}  // namespace imageio
