#pragma once
// The decoders behind CImageSource, one per format, and what they share.

#include "platform/imageio/RGB8Image.h"
#include "platform/imageprops/ImageProperties.h"

#include <cstdint>
#include <span>
#include <vector>

namespace imageio {

/// What a decoder's header pass finds.
struct sHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    bool complete = false;
    std::vector<uint8_t> iccProfile;
    CPropertyDictionary properties;  // TIFF, Exif, ExifAux, GPS dictionaries and Orientation
};

bool SizeAccepted(uint64_t width, uint64_t height, const char* who);

bool IsJpeg(std::span<const uint8_t> data);
bool IsPng(std::span<const uint8_t> data);
bool IsTiff(std::span<const uint8_t> data);

bool ReadJpegHeader(std::span<const uint8_t> data, sHeader& header);
/// Decodes with the DCT scaled down by a power of two (scaleDenominator 1, 2, 4 or 8).
bool DecodeJpeg(std::span<const uint8_t> data, uint32_t scaleDenominator, sRGB8Image& image);
/// The JPEG thumbnail an Exif block holds in IFD 1; empty without one.
std::vector<uint8_t> ExifThumbnailBytes(std::span<const uint8_t> data);

bool ReadPngHeader(std::span<const uint8_t> data, sHeader& header);
bool DecodePng(std::span<const uint8_t> data, sRGB8Image& image);

bool ReadTiffHeader(std::span<const uint8_t> data, sHeader& header);
bool DecodeTiff(std::span<const uint8_t> data, sRGB8Image& image);
/// Whether a TIFF-structured file is a camera raw file (DNG, or a directory of CFA data).
bool IsTiffRaw(std::span<const uint8_t> data);

bool ReadRawHeader(std::span<const uint8_t> data, sHeader& header);
bool DecodeRaw(std::span<const uint8_t> data, sRGB8Image& image);
/// The raw image developed to 16-bit linear sRGB with the camera's white balance, no
/// brightening and a linear curve (what dcraw_emu -4 -w gives), in its stored orientation.
bool DecodeRawLinear16(std::span<const uint8_t> data, uint32_t& width, uint32_t& height, std::vector<uint16_t>& rgb);
/// The raw file's embedded preview, decoded; false without one.
bool DecodeRawThumbnail(std::span<const uint8_t> data, sRGB8Image& image);

/// Converts the image from the profile's RGB space to sRGB; leaves it as it is for a
/// profile that is not an RGB display or input profile, or that does not parse.
void ConvertToSRGB(sRGB8Image& image, const std::vector<uint8_t>& profile);

}  // namespace imageio
