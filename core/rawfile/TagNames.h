#pragma once
// The names of the TIFF, Exif, DNG, GPS and maker-note tags the system knows, as its log
// texts and the IFD report use them.

#include <cstdint>

/// One row of a name array; the last row of an array has `last` set.
struct sTagNameRow {
    bool last;
    uint32_t id;
    const char* name;
};

/// The name of tag id in a directory reached through parentTag: the maker-note names for
/// 37500, the GPS names for 34853, the main names otherwise; "" when the id is unknown.
const char* GetTagName(uint32_t id, uint32_t parentTag);
