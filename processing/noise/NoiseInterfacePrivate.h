#pragma once
// Helpers the files of CNoiseInterface share: debug-key reads and the sensor groups.

#include "core/foundation/DebugManager.h"
#include "core/image/NoiseReduction.h"

#include <cmath>
#include <cstdint>
#include <ctime>

namespace noise {

inline bool Key(const char* name) { return IsDebugKeySet(name); }
/// The key's value, or the default when the key is absent.
inline double Value(const char* name, double defaultValue) { return CNoiseReduction::DebugValue(name, defaultValue); }
/// A level key truncated to an integer (0 when absent).
inline int32_t Level(const char* name) { return CNoiseReduction::ClampToInt(Value(name, 0)); }
inline int32_t LogLevel() { return Level("LogNr"); }

inline bool IsCmos(int32_t type) { return type == 15 || type == 17 || type == 18 || type == 19; }
inline bool IsType12_14_16(int32_t type) { return type == 12 || type == 14 || type == 16; }
inline bool IsKnownType(int32_t type) { return type >= 0 && type <= 19; }
/// "eThirdPartyQuin" for 18, "eZyqOneInch" for 19.
inline const char* PartnerName(int32_t type) { return type == 18 ? "eThirdPartyQuin" : "eZyqOneInch"; }

/// A gain that is not a positive number counts as 1.
inline double SaneGain(double g) { return std::isfinite(g) && g > 0 ? g : 1.0; }
/// A value that is not a finite number counts as `fallback`.
inline double Finite(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

/// One line for the whole process when a GPU pass is asked for and no maker is registered.
void LogNoGpuMakerOnce(const char* what);

/// Seconds of processor time, for the timing lines.
inline double ProcessorSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace noise
