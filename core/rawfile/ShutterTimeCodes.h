#pragma once
// ThirdStopCodeToShutterRational converts a one-third-stop shutter class into an exposure
// time through a table of shutter-time codes: the camera link's codes (ShutterCodeToMicroseconds)
// unless the layer that knows the camera registers its own at start-up.

#include <cstdint>
#include <functional>

/// The exposure time in microseconds of a shutter-time code, from the camera's table.
using tShutterTimeCodeMicroseconds = std::function<bool(int32_t shutterTimeCode, int64_t& microseconds)>;
/// Installs the table (none goes back to ShutterCodeToMicroseconds).
void SetShutterTimeCodeTable(tShutterTimeCodeMicroseconds table);
/// The exposure time of a one-third-stop shutter class 0 to 45 as a packed rational: class c
/// is the shutter-time code 10 x (c / 3) + 30, 33 or 37 for the remainders 0, 1 and 2. 0,
/// logged, for a class out of range, a code the table lacks, or a time with no packed form.
int32_t ThirdStopCodeToShutterRational(int32_t code);
