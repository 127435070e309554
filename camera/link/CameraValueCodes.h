#pragma once
// Camera value codes: shutter time, aperture and ISO as the camera bodies and backs exchange
// them, in steps of 1/12 stop, and their conversions to packed fractions (numerator << 16 |
// denominator) and plain ISO numbers.
//
// Shutter code: 0 = 1 s, larger codes are shorter times, time = 2^(-code/12) s; codes above
// 0x7FFF read as negative 16-bit values in the formula; 253 (1/0), 254 (3/0) and 255 (0/0,
// no value) are specials. Aperture code: 0 = f/1.0, F-number = 2^(code/24), 0..156; 252..255
// mean no value. ISO code: 24 = ISO 50, 12 more per doubling; 32 = ISO 80; 32766 = no value.
//
// The nominal values photographers expect (1/125 s, f/5.6) come from fixed tables; the
// formula covers only the codes outside them. Every function gives an answer for every input:
// nothing here fails, and no input makes a non-finite value reach an integer.

#include <cstdint>

/// The packed exposure time of a shutter code: the table value, else the formula's time.
uint32_t ShutterCodeToExposureTime(int32_t code);
/// A packed exposure time with a denominator, or one of the special settings 1/0 and 3/0.
bool IsValidExposureTime(uint32_t fraction);
/// The shutter code of a packed exposure time. Table values give their code (the larger one
/// where two codes share a value); others go through the microsecond conversion. A time with
/// denominator 0 other than the specials counts as the longest time.
int32_t ExposureTimeToShutterCode(uint32_t fraction);
/// The code nearest to a time in microseconds, -192..168; 0 µs gives the shortest code 168.
int32_t ExposureMicrosecondsToShutterCode(uint32_t microseconds);

/// The packed F-number of an aperture code; 252..255 give 0/0.
uint32_t ApertureCodeToFNumber(int32_t code);
/// The aperture code of a packed F-number: 0/0 gives 255, table values their code, others
/// the F × 10 conversion. An F-number with denominator 0 counts as the largest.
int32_t FNumberToApertureCode(uint32_t fraction);
/// F-number × 10 of an aperture code, rounded; at most 2147483647.
int32_t ApertureCodeToFNumberTimes10(int32_t code);
/// The aperture code 0..156 nearest to F-number × 10; 0 and below give 0.
int32_t FNumberTimes10ToApertureCode(int32_t fNumberTimes10);

/// The ISO code of an ISO value (-1 = none gives 32766); values between doublings of 50 go
/// to the code of the next doubling.
int32_t IsoToIsoCode(int32_t iso);
/// The ISO of an ISO code (0 and 32766 give -1); at most 2147483647.
int32_t IsoCodeToIso(int32_t code);
