// CImageSource: recognises the format, reads the header and hands decoding to the decoder.

#include "platform/imageio/ImageSource.h"

#include "ImageSourcePrivate.h"
#include "core/foundation/DebugManager.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

using namespace imageio;

// Turns a block of bytes into an image source and, on request, into pixels. CreateWithFile loads a
// file and passes its bytes to CreateWithData, which keeps its own copy in data_, picks format_
// from tests on the bytes and fills size, profile and properties from the header pass.
// CreateImage, CreateLinearImage16 and CreateThumbnail later choose a decoder by format_ and run
// it over data_ again; decoded pixels go to the caller and are not kept.
CImageSource::~CImageSource() = default;

// A zero side is refused silently, an oversized image with a log line. The 64-bit product cannot
// wrap for sides that come from 32-bit header fields.
bool imageio::SizeAccepted(uint64_t width, uint64_t height, const char* who)
{
    if (width == 0 || height == 0)
        return false;
    if (width * height > kMaxImagePixels) {
        DebugLog("Error! %s image of %llu x %llu pixels is larger than %llu pixels", who, (unsigned long long)width,
                 (unsigned long long)height, (unsigned long long)kMaxImagePixels);
        return false;
    }
    return true;
}

std::unique_ptr<CImageSource> CImageSource::CreateWithFile(const std::string& path)
{
    // The smart pointer closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    struct stat info {};
    // The size is taken from the open handle, so it belongs to the file that is read. Directories
    // and pipes are turned away because their st_size is no count of readable bytes.
    if (file == nullptr || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    if (uint64_t(info.st_size) > kMaxFileBytes) {
        DebugLog("Error! CImageSource::CreateWithFile() %s holds more than %llu bytes", path.c_str(),
                 (unsigned long long)kMaxFileBytes);
        return nullptr;
    }
    std::vector<uint8_t> bytes(size_t(info.st_size));
    // A file that shrinks after the size was taken gives a short read and no source.
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        DebugLog("Error! CImageSource::CreateWithFile() %s cannot be read", path.c_str());
        return nullptr;
    }
    return CreateWithData(bytes);
}

std::unique_ptr<CImageSource> CImageSource::CreateWithData(std::span<const uint8_t> data)
{
    std::unique_ptr<CImageSource> source(new CImageSource());
    source->data_.assign(data.begin(), data.end());
    // The view is over the source's own copy, so the caller's bytes need not outlive this call.
    std::span<const uint8_t> bytes(source->data_);
    sHeader header;
    bool ok = false;
    // The order matters: a TIFF-structured camera file fails the third test and falls through to
    // the raw reader, as does other unrecognised data of at least 16 bytes.
    if (IsJpeg(bytes)) {
        source->format_ = kFormatJPEG;
        ok = ReadJpegHeader(bytes, header);
    } else if (IsPng(bytes)) {
        source->format_ = kFormatPNG;
        ok = ReadPngHeader(bytes, header);
    } else if (IsTiff(bytes) && !IsTiffRaw(bytes)) {
        source->format_ = kFormatTIFF;
        ok = ReadTiffHeader(bytes, header);
    } else if (bytes.size() >= 16) {
        source->format_ = kFormatRaw;
        ok = ReadRawHeader(bytes, header);
    }
    if (!ok || !SizeAccepted(header.width, header.height, "CImageSource::CreateWithData()"))
        return nullptr;
    source->width_ = header.width;
    source->height_ = header.height;
    source->complete_ = header.complete;
    source->iccProfile_ = std::move(header.iccProfile);
    source->properties_ = std::move(header.properties);
    // Set after the move above, which replaces the whole dictionary.
    source->properties_.Set(kCGImagePropertyPixelWidth, sPropertyValue::Integer(header.width));
    source->properties_.Set(kCGImagePropertyPixelHeight, sPropertyValue::Integer(header.height));
    // Only a missing orientation is filled in. An out-of-range one stays in the dictionary, and
    // GetOrientation answers 1 for it.
    if (source->properties_.Find(kCGImagePropertyOrientation) == nullptr)
        source->properties_.Set(kCGImagePropertyOrientation, sPropertyValue::Integer(1));
    return source;
}

int32_t CImageSource::GetOrientation() const
{
    const sPropertyValue* value = properties_.Find(kCGImagePropertyOrientation);
    return value != nullptr && value->kind == sPropertyValue::kInteger && value->integer >= 1 && value->integer <= 8
               ? int32_t(value->integer)
               : 1;
}

bool CImageSource::CreateImage(sRGB8Image& image)
{
    std::span<const uint8_t> bytes(data_);
    bool ok = false;
    switch (format_) {
    case kFormatJPEG: ok = DecodeJpeg(bytes, 1, image); break;
    case kFormatPNG: ok = DecodePng(bytes, image); break;
    case kFormatTIFF: ok = DecodeTiff(bytes, image); break;
    case kFormatRaw: ok = DecodeRaw(bytes, image); break;
    }
    if (!ok || image.IsEmpty())
        return false;
    // Raw output is kept as decoded, even if the header pass found a profile.
    if (!iccProfile_.empty() && format_ != kFormatRaw)
        ConvertToSRGB(image, iccProfile_);
    return true;
}

bool CImageSource::CreateLinearImage16(uint32_t& width, uint32_t& height, std::vector<uint16_t>& rgb)
{
    if (format_ == kFormatRaw)
        return DecodeRawLinear16(std::span<const uint8_t>(data_), width, height, rgb);
    // Cleared first, so a failed decode leaves zero sizes and no samples.
    width = height = 0;
    rgb.clear();
    sRGB8Image image;
    if (!CreateImage(image))
        return false;
    // The sRGB curve undone for each 8-bit code once.
    uint16_t linear[256];
    for (int v = 0; v < 256; ++v) {
        const double c = v / 255.0;
        // Code 10 (0.0392) is on the straight part and gives 199; code 11 (0.0431) is on the power
        // part and gives 219; code 255 gives 65535.
        const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        linear[v] = uint16_t(std::lround(l * 65535.0));
    }
    rgb.resize(image.pixels.size());
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = linear[image.pixels[i]];
    width = image.width;
    height = image.height;
    return true;
}

bool CImageSource::CreateThumbnail(const sThumbnailOptions& options, sRGB8Image& image)
{
    std::span<const uint8_t> bytes(data_);
    const uint32_t longer = std::max(width_, height_);
    bool ok = false;
    // With fromImageIfAbsent and a limit of 1600, a 6000-pixel image needs a preview of at least
    // 1600, but a 1200-pixel image only one of 1200.
    if (format_ == kFormatRaw) {
        // A camera's embedded preview does when it is large enough, or when the image itself
        // may not be decoded.
        ok = DecodeRawThumbnail(bytes, image) &&
             (!options.fromImageIfAbsent || options.maxPixelSize == 0 ||
              std::max(image.width, image.height) >= std::min(options.maxPixelSize, longer));
        if (!ok && options.fromImageIfAbsent)
            ok = DecodeRaw(bytes, image);
    } else if (options.fromImageIfAbsent) {
        if (format_ == kFormatJPEG) {
            // The DCT scaling gives the smallest power-of-two reduction that still covers
            // the asked size; the rest is averaged down.
            uint32_t denominator = 1;
            // Goes on while half the current size, rounded up, still reaches the limit. For 4000
            // pixels and a limit of 900: 2000 and 1000 pass, 500 does not, so the denominator is 4
            // and 1000 pixels are decoded.
            while (denominator < 8 && options.maxPixelSize != 0 &&
                   (longer + 2 * denominator - 1) / (2 * denominator) >= options.maxPixelSize)
                denominator *= 2;
            ok = DecodeJpeg(bytes, denominator, image);
        } else {
            ok = CreateImage(image);
        }
        // The scaled decode bypasses CreateImage and so needs its own conversion; the format test
        // keeps the other branch from being converted twice.
        if (ok && format_ == kFormatJPEG && !iccProfile_.empty())
            ConvertToSRGB(image, iccProfile_);
    } else {
        // This walks JPEG markers, so a PNG or TIFF source yields no thumbnail here.
        const std::vector<uint8_t> thumbnail = ExifThumbnailBytes(bytes);
        ok = !thumbnail.empty() && DecodeJpeg(thumbnail, 1, image);
    }
    if (!ok || image.IsEmpty())
        return false;
    // Scaling comes before turning: a quarter turn keeps the longer side, so the limit still
    // holds, and the smaller image is the one turned.
    image = FitWithin(image, options.maxPixelSize);
    if (options.withTransform)
        image = ApplyOrientation(image, GetOrientation());
    return true;
}
