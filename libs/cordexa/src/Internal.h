#pragma once
// Helpers shared by the library's own sources; not installed, not exported.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cordexa {

inline uint32_t ReadLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void WriteLE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void WriteLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

/// Rounds `size` up to a multiple of `unit` (unit > 0).
inline size_t PadTo(size_t size, size_t unit)
{
    const size_t rest = size % unit;
    return rest == 0 ? size : size + (unit - rest);
}

/// Names the calling thread in the library's log and for the system (cut to 15 chars).
void NameThread(const std::string& name);

/// Signal name for log lines, or null when the id is outside the table.
const char* SignalName(uint16_t id);

}  // namespace cordexa
