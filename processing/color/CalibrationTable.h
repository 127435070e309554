#pragma once
// The per-channel 16-bit tables of a closed-loop calibration may be stored reduced: n entries
// taken at even steps of the 16-bit range. ExpandTable turns such a table back into the full
// 65536-entry one.

#include <cstdint>
#include <vector>

/// Entry i of an n-entry table is the sample at x = i × (65536 / n) / 65536; with the closing
/// point (1, 1) the table is rebuilt by linear interpolation into 65536 entries. Tables of
/// fewer than 2 or more than 65535 entries, or whose length does not divide 65536, are left
/// unchanged.
void ExpandTable(std::vector<uint16_t>& table);
