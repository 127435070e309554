#pragma once
// The Exif reader of the image source: it reads the TIFF structure of an Exif block (from a
// JPEG's APP1 segment, a PNG's eXIf chunk, or a TIFF file itself) with the program's own
// TIFF directory reader and puts what it finds into image-property dictionaries.

#include <cstdint>
#include <span>
#include <vector>

class CPropertyDictionary;

/// Reads the TIFF bytes (they start with "II" or "MM"; an "Exif\0\0" prefix is skipped) and
/// puts IFD 0's fields into the TIFF dictionary and the Orientation at the top level, the Exif
/// directory into the Exif dictionary (lens model and body serial number into ExifAux) and the
/// GPS directory into the GPS dictionary. Existing entries are replaced. False, with the
/// properties unchanged, when the bytes hold no TIFF structure.
bool ReadExifProperties(std::span<const uint8_t> bytes, CPropertyDictionary& properties);

/// The JPEG thumbnail that IFD 1 of the TIFF bytes points to (JPEGInterchangeFormat and its
/// length); empty when there is none or it lies outside the bytes.
std::vector<uint8_t> ExifThumbnailJpeg(std::span<const uint8_t> bytes);
