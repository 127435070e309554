#pragma once
// The IPTC reader of the image source: IPTC-IIM datasets (from a JPEG's Photoshop APP13
// segment or a TIFF's IPTC tag) into the IPTC property dictionary, through the program's own
// IPTC block reader.

#include <cstdint>
#include <span>

class CImageFileDirectory;
class CPropertyDictionary;

/// Puts the record-2 datasets of an IIM block into the IPTC dictionary (repeatable datasets
/// as arrays of texts, the others as texts); nothing when the block holds none.
void ReadIPTCBlock(std::span<const uint8_t> block, CPropertyDictionary& properties);
/// The same from the IPTC tag (33723) of a TIFF directory.
void ReadIPTCDirectory(CImageFileDirectory& directory, CPropertyDictionary& properties);
/// The IIM block of a Photoshop image resource block ("Photoshop 3.0\0" and 8BIM resources,
/// resource 0x0404); empty when there is none or the resources are damaged.
std::span<const uint8_t> PhotoshopIPTCBlock(std::span<const uint8_t> segment);
