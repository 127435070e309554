#pragma once
// The clock of the classic camera link's cameras and backs, and the conversions of their
// aperture and shutter codes into packed ratios (numerator << 16 | denominator).
//
// Codes: an aperture index counts third stops from f/2 (0 f/2, 3 f/2.8); an aperture code is
// ten times the APEX value (20 f/2, 30 f/2.8). A shutter index counts third stops from
// 1/1000 s; a shutter code counts ten per stop from 1/8000 s (0 1/8000 s, 30 1/1000 s,
// 130 1 s). 255 is "no value" for both codes.

#include "core/foundation/Streamable.h"

#include <cstdint>

/// The camera's date and time. Its stream and keyed forms are the base's alone.
class CX12_Date : public CStreamable {
public:
    CX12_Date() = default;
    ~CX12_Date() override;

    uint16_t year = 2002;
    uint8_t month = 8;
    uint8_t day = 19;
    uint8_t hour = 13;
    uint8_t minute = 21;
    uint8_t second = 58;
};

inline constexpr int32_t kX12NoValue = 255;

/// 10 x (index / 3) + 20, 23 or 27.
uint16_t ApertureIndexToCode(uint16_t index);
/// The f-number 2^(code / 20), code limited to 130 (f/90.5), as a packed ratio; 0 for 255.
uint32_t ApertureCodeToRatio(int32_t code);
/// 10 x (index / 3) + 30, 33 or 37.
uint16_t ShutterIndexToCode(uint16_t index);
/// The exposure time of a shutter code in microseconds: 125 at code 0, doubling every ten
/// with the camera's own steps at 70 (1/60 s), 100 (1/8 s) and 170 (15 s), and fractional
/// powers of two between. Times beyond 32 bits saturate at 0xFFFFFFFF; codes below 10 give
/// 125 x 2^(code / 10) when positive, 125 otherwise.
uint32_t ShutterCodeToMicroseconds(int16_t code);
/// The exposure time of a shutter code in seconds as a packed ratio; 0 for 255.
uint32_t ShutterCodeToRatio(int32_t code);
