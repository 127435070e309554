#pragma once
// Writing 8-bit RGB images as JPEG (libjpeg-turbo, quality 75, with an Exif block written by
// the program's own TIFF directory writer) or TIFF (libtiff, with Exif and GPS directories),
// with the metadata of an image's property dictionaries (TIFF, Exif, GPS). The file is
// written whole or not at all: into a new file beside the target, then renamed over it.

#include "platform/imageio/RGB8Image.h"
#include "platform/imageprops/ImageProperties.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imageio {

enum eDestinationType { kDestinationJPEG, kDestinationTIFF };

/// The quality the JPEG is written with (the tables of "cjpeg -quality 75").
inline constexpr int kJpegQuality = 75;

/// The Exif block ("Exif\0\0" and a TIFF structure) of the properties' TIFF, Exif and GPS
/// dictionaries; empty when they hold nothing this writer puts.
std::vector<uint8_t> BuildExifBlock(const CPropertyDictionary& properties);

/// Writes the image to path; false (logged, nothing left at path that was not there) when
/// the image is empty or the file cannot be written.
bool WriteImageFile(const std::string& path, eDestinationType type, const sRGB8Image& image,
                    const CPropertyDictionary& properties);

/// What a JPEG carries besides the properties' Exif block: the quality (1 to 100), an XMP
/// packet (APP1, at most 65502 bytes; a longer one is left out, logged) and an IPTC-IIM
/// block (APP13 as a Photoshop resource 0x0404; likewise bounded).
struct sJpegOptions {
    int quality = kJpegQuality;
    std::string xmpPacket;
    std::vector<uint8_t> iptcBlock;
};
/// WriteImageFile for a JPEG with those options; the same whole-or-nothing write.
bool WriteJpegFile(const std::string& path, const sRGB8Image& image, const CPropertyDictionary& properties,
                   const sJpegOptions& options);

/// A bitmap of any output colour mode: rows top down without padding, 1 (grey), 3 (RGB) or 4
/// (CMYK) samples a pixel of 8 or 16 bits; 16-bit samples in the host's order.
struct sBitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    uint32_t bits = 8;
    std::vector<uint8_t> data;
};
/// The JPEG quality (1 to 100), the ICC profile embedded (APP2 markers, TIFF tag 34675) and the
/// resolution in pixels per inch (JFIF density, X/YResolution; 0 writes none).
struct sBitmapOptions {
    int quality = kJpegQuality;
    std::vector<uint8_t> iccProfile;
    double dpi = 0;
};
/// Writes the bitmap with the properties' TIFF, Exif and GPS metadata (a JPEG takes 16-bit
/// samples to 8 bits); the same whole-or-nothing write. False (logged) for a bitmap of
/// another shape or data shorter than it.
bool WriteBitmapFile(const std::string& path, eDestinationType type, const sBitmap& bitmap,
                     const CPropertyDictionary& properties, const sBitmapOptions& options);

/// The XMP packet (tag 700) and IPTC-IIM block (tag 33723) of a TIFF file's first directory,
/// read with libtiff; each empty when absent. False when the file is not a TIFF libtiff opens.
bool ReadTiffMetadataBlocks(const std::string& path, std::string& xmpPacket, std::vector<uint8_t>& iptcBlock);

}  // namespace imageio
