#pragma once
// The debug keys that configure the seam corrections: a switch is the key's presence, a
// numeric setting the key's value when present and the built-in default otherwise; integer
// settings take the integer part (toward zero).

#include "core/foundation/DebugManager.h"

#include <cmath>
#include <cstdint>

namespace seams {

inline bool KeySet(const char* name)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(name);
}

inline double KeyValue(const char* name, double fallback)
{
    return KeySet(name) ? gDebugManager->GetDouble(name, 0) : fallback;
}

/// The integer part of a value, limited to the int32 range (NaN gives 0).
inline int32_t IntegerPart(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return int32_t(value);
}

inline int32_t KeyInt(const char* name, int32_t fallback)
{
    return KeySet(name) ? IntegerPart(gDebugManager->GetDouble(name, 0)) : fallback;
}

}  // namespace seams
