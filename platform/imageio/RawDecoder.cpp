// Raw files of other camera makers over LibRaw (through its C interface): the size and
// orientation, a few capture properties, the embedded preview and the developed image.
// LibRaw reports failures by result codes; its memory use is bounded by its own raw limit
// and by our size cap, checked right after the file is opened.

#include "ImageSourcePrivate.h"
#include "core/foundation/DebugManager.h"

#include <libraw/libraw.h>
#include <cstring>
#include <memory>

namespace imageio {

namespace {

// Turns a raw file's bytes into header fields, 8-bit RGB or linear 16-bit samples. Every path
// starts in OpenRaw, which applies the limits; the header needs nothing further, the preview
// unpacks only the thumbnail, and Develop runs the full processing for both decoders. The LibRaw
// handle is owned by a tRawPtr and closed on every return, and the caller's bytes must outlive it.
// Images LibRaw makes in memory are separate allocations, which ToImage or DecodeRawLinear16 must
// release.
struct sRawCloser {
    void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
using tRawPtr = std::unique_ptr<libraw_data_t, sRawCloser>;

// LibRaw's flip codes as Exif orientations.
int32_t OrientationOfFlip(int flip)
{
    // 5 and 6 are the quarter turns, counter-clockwise and clockwise, which Exif numbers 8 and 6.
    // Other codes count as upright.
    switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
    }
}

tRawPtr OpenRaw(std::span<const uint8_t> data)
{
    tRawPtr raw(libraw_init(0));
    if (raw == nullptr)
        return nullptr;
    // Eight bytes for each allowed pixel, in megabytes: 300,000,000 * 8 >> 20 is 2288. It has to
    // be set before LibRaw reads the file.
    raw->params.max_raw_memory_mb = unsigned(kMaxImagePixels * 8 >> 20);
    const int result = libraw_open_buffer(raw.get(), const_cast<uint8_t*>(data.data()), data.size());
    if (result != LIBRAW_SUCCESS)
        return nullptr;
    // The raw size covers the whole sensor area with its borders, the other the visible picture;
    // both must be accepted because unpacking works with the larger one.
    if (!SizeAccepted(raw->sizes.raw_width, raw->sizes.raw_height, "CImageSource raw") ||
        !SizeAccepted(raw->sizes.width, raw->sizes.height, "CImageSource raw"))
        return nullptr;
    return raw;
}

// Takes over processed and releases it whether or not the conversion works; null is a plain
// failure. The caller must not touch it afterwards.
bool ToImage(libraw_processed_image_t* processed, sRGB8Image& image)
{
    if (processed == nullptr)
        return false;
    bool ok = false;
    // data_size is compared with the full pixel count before the copy, so a short buffer is
    // refused instead of read past its end.
    if (processed->type == LIBRAW_IMAGE_BITMAP && processed->colors == 3 && processed->bits == 8 &&
        SizeAccepted(processed->width, processed->height, "CImageSource raw") &&
        processed->data_size >= uint64_t(processed->width) * processed->height * 3) {
        image = MakeRGB8Image(processed->width, processed->height);
        std::copy(processed->data, processed->data + image.pixels.size(), image.pixels.begin());
        ok = true;
    } else if (processed->type == LIBRAW_IMAGE_JPEG) {
        // Embedded previews are often JPEG streams. The span points into processed, so decoding
        // has to finish before the memory is cleared below.
        ok = DecodeJpeg(std::span<const uint8_t>(processed->data, processed->data_size), 1, image);
    }
    libraw_dcraw_clear_mem(processed);
    return ok;
}

// The raw image developed to sRGB with the camera's white balance in its stored orientation
// (the orientation is a property): 8 bits with the sRGB curve, or 16 bits linear without
// brightening. Null (logged) when it does not develop.
tRawPtr Develop(std::span<const uint8_t> data, bool linear16)
{
    tRawPtr raw = OpenRaw(data);
    if (raw == nullptr)
        return nullptr;
    raw->params.output_bps = linear16 ? 16 : 8;
    raw->params.output_color = 1;
    // 0 overrides the turn recorded in the file. Without it LibRaw would turn the pixels, and a
    // caller applying the orientation property would turn them again.
    raw->params.user_flip = 0;
    raw->params.use_camera_wb = 1;
    // Both gamma values at 1.0 make the curve a straight line, and without automatic brightening
    // the samples keep their proportion to the light.
    if (linear16) {
        raw->params.no_auto_bright = 1;
        raw->params.gamm[0] = 1.0;
        raw->params.gamm[1] = 1.0;
    }
    // Processing works on the unpacked sensor data, so it runs only after unpacking succeeds;
    // result then holds the code of whichever step failed.
    int result = libraw_unpack(raw.get());
    if (result == LIBRAW_SUCCESS)
        result = libraw_dcraw_process(raw.get());
    if (result != LIBRAW_SUCCESS) {
        DebugLog("Error! CImageSource raw: %s", libraw_strerror(result));
        return nullptr;
    }
    return raw;
}

}  // namespace

bool ReadRawHeader(std::span<const uint8_t> data, sHeader& header)
{
    tRawPtr raw = OpenRaw(data);
    if (raw == nullptr)
        return false;
    header.width = raw->sizes.width;
    header.height = raw->sizes.height;
    header.complete = true;
    // The size above is that of the unturned picture, so the turn is passed on here: flip 5 is
    // stored as 8.
    header.properties.Set(kCGImagePropertyOrientation, sPropertyValue::Integer(OrientationOfFlip(raw->sizes.flip)));
    auto tiff = std::make_shared<CPropertyDictionary>();
    if (raw->idata.make[0] != '\0')
        tiff->Set(kCGImagePropertyTIFFMake, sPropertyValue::Text(raw->idata.make));
    if (raw->idata.model[0] != '\0')
        tiff->Set(kCGImagePropertyTIFFModel, sPropertyValue::Text(raw->idata.model));
    if (!tiff->IsEmpty())
        header.properties.Set(kCGImagePropertyTIFFDictionary, sPropertyValue::Dictionary(tiff));
    auto exif = std::make_shared<CPropertyDictionary>();
    // Values that are zero or less are left out, so a reader sees a missing key rather than an
    // exposure of 0.
    if (raw->other.shutter > 0)
        exif->Set(kCGImagePropertyExifExposureTime, sPropertyValue::Double(raw->other.shutter));
    if (raw->other.aperture > 0)
        exif->Set(kCGImagePropertyExifFNumber, sPropertyValue::Double(raw->other.aperture));
    if (raw->other.focal_len > 0)
        exif->Set(kCGImagePropertyExifFocalLength, sPropertyValue::Double(raw->other.focal_len));
    // Stored as an array of one whole number; a fraction is cut, so 125.9 becomes 125.
    if (raw->other.iso_speed > 0)
        exif->Set(kCGImagePropertyExifISOSpeedRatings,
                  sPropertyValue::Array({sPropertyValue::Integer(int64_t(raw->other.iso_speed))}));
    if (!exif->IsEmpty())
        header.properties.Set(kCGImagePropertyExifDictionary, sPropertyValue::Dictionary(exif));
    return true;
}

bool DecodeRaw(std::span<const uint8_t> data, sRGB8Image& image)
{
    image = sRGB8Image();
    tRawPtr raw = Develop(data, false);
    if (raw == nullptr)
        return false;
    int error = 0;
    // raw stays open until ToImage has returned, as it is closed only when the function ends.
    return ToImage(libraw_dcraw_make_mem_image(raw.get(), &error), image);
}

bool DecodeRawLinear16(std::span<const uint8_t> data, uint32_t& width, uint32_t& height, std::vector<uint16_t>& rgb)
{
    width = height = 0;
    rgb.clear();
    tRawPtr raw = Develop(data, true);
    if (raw == nullptr)
        return false;
    int error = 0;
    libraw_processed_image_t* processed = libraw_dcraw_make_mem_image(raw.get(), &error);
    if (processed == nullptr)
        return false;
    const uint64_t samples = uint64_t(processed->width) * processed->height * 3;
    // ToImage accepts only 8-bit bitmaps, so the 16-bit result has its own check. Each sample
    // takes two bytes: 6000 x 4000 pixels are 72,000,000 samples and need 144,000,000 bytes.
    bool ok = processed->type == LIBRAW_IMAGE_BITMAP && processed->colors == 3 && processed->bits == 16 &&
              SizeAccepted(processed->width, processed->height, "CImageSource raw") &&
              processed->data_size >= samples * 2;
    if (ok) {
        // LibRaw gives the samples in the host's order.
        rgb.resize(size_t(samples));
        std::memcpy(rgb.data(), processed->data, size_t(samples * 2));
        // The size is set only on success; after a failure it stays 0 x 0 with rgb empty.
        width = processed->width;
        height = processed->height;
    }
    libraw_dcraw_clear_mem(processed);
    return ok;
}

bool DecodeRawThumbnail(std::span<const uint8_t> data, sRGB8Image& image)
{
    image = sRGB8Image();
    tRawPtr raw = OpenRaw(data);
    // Only the preview is unpacked, which avoids developing the sensor data. The null test comes
    // first so that the call gets an open handle.
    if (raw == nullptr || libraw_unpack_thumb(raw.get()) != LIBRAW_SUCCESS)
        return false;
    int error = 0;
    return ToImage(libraw_dcraw_make_mem_thumb(raw.get(), &error), image);
}

}  // namespace imageio
