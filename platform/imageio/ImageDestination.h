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

}  // namespace imageio
