#pragma once
// Conversions between the XMP properties of an image and its image-property dictionaries:
// the IPTC dictionary of an image read from outside fills an XMP record, and an XMP record
// gives the IPTC, TIFF, Exif, ExifAux and GPS dictionaries an exported image is written
// with.

#include "platform/imageprops/ImageProperties.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CXMPData;

/// The dictionary key of a property, or none (29, 30, 32, 43, 47 to 51, outside 0 to 61).
std::optional<std::string> PropertyDictionaryKey(int32_t number);
/// The non-empty texts of the array, each but the last position followed by ";".
std::string JoinStringArray(const std::vector<sPropertyValue>& array);

/// Clears data and fills it from the IPTC dictionary (nothing without data). Values of
/// unexpected forms are skipped.
void DictionaryToIPTCCore(CXMPData* data, const CPropertyDictionary* dictionary);

// Each builder returns null without data, without properties or when nothing was put.
std::unique_ptr<CPropertyDictionary> IPTCCoreToDictionary(const CXMPData* data);
std::unique_ptr<CPropertyDictionary> TiffPropertiesToDictionary(const CXMPData* data);
std::unique_ptr<CPropertyDictionary> ExifPropertiesToDictionary(const CXMPData* data);
std::unique_ptr<CPropertyDictionary> ExifAuxPropertiesToDictionary(const CXMPData* data);
/// The GPS dictionary; the altitude is its magnitude with its reference (1 below sea level,
/// 0 above).
std::unique_ptr<CPropertyDictionary> GPSPropertiesToDictionary(const CXMPData* data);
