#include "camera/link/CameraValueCodes.h"

#include "core/foundation/SystemUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

struct sCodeValue {
    int32_t code;
    uint16_t numerator;
    uint16_t denominator;
    constexpr uint32_t Packed() const { return uint32_t(numerator) << 16 | denominator; }
};

// Shutter codes with the times printed on dials. Codes 18/20, 30/32, 40/42 and 52/54 share a
// time: the 1/3-stop and 1/2-stop marks meet there.
constexpr sCodeValue kShutterTable[] = {
    {-60, 32, 1},   {-56, 25, 1},   {-54, 23, 1},   {-52, 20, 1},    {-48, 16, 1},    {-44, 13, 1},
    {-42, 11, 1},   {-40, 10, 1},   {-36, 8, 1},    {-32, 63, 10},   {-30, 6, 1},     {-28, 5, 1},
    {-24, 4, 1},    {-20, 32, 10},  {-18, 3, 1},    {-16, 25, 10},   {-12, 2, 1},     {-8, 16, 10},
    {-6, 14, 10},   {-4, 13, 10},   {0, 1, 1},      {4, 8, 10},      {6, 7, 10},      {8, 6, 10},
    {12, 5, 10},    {16, 4, 10},    {18, 3, 10},    {20, 3, 10},     {24, 1, 4},      {28, 1, 5},
    {30, 1, 6},     {32, 1, 6},     {36, 1, 8},     {40, 1, 10},     {42, 1, 10},     {44, 1, 13},
    {48, 1, 15},    {52, 1, 20},    {54, 1, 20},    {56, 1, 25},     {60, 1, 30},     {64, 1, 40},
    {66, 1, 45},    {68, 1, 50},    {72, 1, 60},    {76, 1, 80},     {78, 1, 90},     {80, 1, 100},
    {84, 1, 125},   {88, 1, 160},   {90, 1, 180},   {92, 1, 200},    {96, 1, 250},    {100, 1, 320},
    {102, 1, 350},  {104, 1, 400},  {108, 1, 500},  {112, 1, 640},   {114, 1, 750},   {116, 1, 800},
    {120, 1, 1000}, {124, 1, 1250}, {126, 1, 1500}, {128, 1, 1600},  {132, 1, 2000},  {136, 1, 2500},
    {138, 1, 3000}, {140, 1, 3200}, {144, 1, 4000}, {148, 1, 5000},  {150, 1, 6000},  {152, 1, 6400},
    {156, 1, 8000}, {160, 1, 10500}, {162, 1, 12000}, {164, 1, 13500}, {168, 1, 16000},
    {253, 1, 0},    {254, 3, 0},    {255, 0, 0},
};

constexpr sCodeValue kApertureTable[] = {
    {0, 1, 1},    {4, 11, 10},  {6, 12, 10},  {8, 13, 10},  {12, 14, 10}, {16, 16, 10}, {18, 17, 10},
    {20, 18, 10}, {24, 2, 1},   {28, 22, 10}, {30, 24, 10}, {32, 25, 10}, {36, 28, 10}, {40, 32, 10},
    {42, 34, 10}, {44, 35, 10}, {48, 4, 1},   {52, 45, 10}, {54, 48, 10}, {56, 5, 1},   {60, 56, 10},
    {64, 63, 10}, {66, 68, 10}, {68, 71, 10}, {72, 8, 1},   {76, 9, 1},   {78, 95, 10}, {80, 10, 1},
    {84, 11, 1},  {88, 12, 1},  {90, 13, 1},  {92, 14, 1},  {96, 16, 1},  {100, 18, 1}, {102, 19, 1},
    {104, 20, 1}, {108, 22, 1}, {112, 25, 1}, {114, 27, 1}, {116, 29, 1}, {120, 32, 1}, {124, 36, 1},
    {126, 39, 1}, {128, 41, 1}, {132, 45, 1}, {136, 51, 1}, {138, 55, 1}, {140, 58, 1}, {144, 64, 1},
    {148, 73, 1}, {150, 77, 1}, {152, 82, 1}, {156, 90, 1},
};

constexpr int32_t kShortestShutterCode = 168;
constexpr int32_t kLongestShutterCode = -192;
constexpr int32_t kLargestApertureCode = 156;
constexpr double kMaxMicroseconds = 4294967295.0;

template <size_t N>
const sCodeValue* FindCode(const sCodeValue (&table)[N], int32_t code)
{
    for (const sCodeValue& entry : table) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

// The largest code whose value is the fraction: the tables are sorted by code.
template <size_t N>
const sCodeValue* FindValue(const sCodeValue (&table)[N], uint32_t fraction)
{
    for (size_t i = N; i-- > 0;) {
        if (table[i].Packed() == fraction)
            return &table[i];
    }
    return nullptr;
}

// Microseconds of a shutter code by the formula; the code is read as a signed 16-bit value.
int64_t CodeMicroseconds(int32_t code)
{
    const int16_t c = static_cast<int16_t>(code & 0xFFFF);
    const double us = std::exp2(c / -12.0) * 1000000.0 + 0.5;
    return static_cast<int64_t>(std::min(us, kMaxMicroseconds));
}

// F-number × 10 by the formula, kept within int32 so that no code overflows it.
int64_t FormulaTimes10(int32_t code)
{
    switch (code) {
    case 43: return 34;
    case 44: return 35;
    case 91: return 137;
    case 92: return 140;
    default: break;
    }
    const double value = std::exp2(code / 24.0) * 10.0 + 0.5;
    return static_cast<int64_t>(std::min(value, double(std::numeric_limits<int32_t>::max())));
}

// Moves a first estimate one step when the neighbour in the direction of the target is
// strictly closer; ties keep the estimate. `higherCodeIsLarger` says which way the values run.
template <typename Value>
int32_t Refine(int32_t estimate, int64_t target, Value value, bool higherCodeIsLarger)
{
    const int64_t here = value(estimate);
    const int64_t distance = std::llabs(here - target);
    const bool wantLarger = here < target;
    const int32_t neighbour = wantLarger == higherCodeIsLarger ? estimate + 1 : estimate - 1;
    return std::llabs(value(neighbour) - target) < distance ? neighbour : estimate;
}

}  // namespace

uint32_t ShutterCodeToExposureTime(int32_t code)
{
    if (const sCodeValue* entry = FindCode(kShutterTable, code))
        return entry->Packed();
    uint32_t ratio = 0;
    ScaleToRatio(double(CodeMicroseconds(code)) / 1000000.0, ratio);
    return ratio;
}

int32_t ExposureTimeToShutterCode(uint32_t fraction)
{
    if (const sCodeValue* entry = FindValue(kShutterTable, fraction))
        return entry->code;
    const uint32_t numerator = fraction >> 16;
    const uint32_t denominator = fraction & 0xFFFF;
    // 65535 s is more microseconds than 32 bits hold: such times, and n/0, count as the
    // longest time the conversion knows.
    const double us = denominator == 0 ? kMaxMicroseconds
                                       : std::min(double(numerator) / denominator * 1000000.0, kMaxMicroseconds);
    return ExposureMicrosecondsToShutterCode(static_cast<uint32_t>(us));
}

int32_t ExposureMicrosecondsToShutterCode(uint32_t microseconds)
{
    if (microseconds == 0)
        return kShortestShutterCode;
    const auto estimate = static_cast<int32_t>(std::log(double(microseconds)) * -17.31234049 + 239.17882283189);
    // A higher code is a shorter time.
    const int32_t code = Refine(estimate, microseconds, CodeMicroseconds, false);
    return std::clamp(code, kLongestShutterCode, kShortestShutterCode);
}

uint32_t ApertureCodeToFNumber(int32_t code)
{
    if (const sCodeValue* entry = FindCode(kApertureTable, code))
        return entry->Packed();
    if (code >= 252 && code <= 255)
        return 0;
    uint32_t ratio = 0;
    ScaleToRatio(double(FormulaTimes10(code)) / 10.0, ratio);
    return ratio;
}

int32_t FNumberToApertureCode(uint32_t fraction)
{
    if (fraction == 0)
        return 255;
    if (const sCodeValue* entry = FindValue(kApertureTable, fraction))
        return entry->code;
    const uint32_t numerator = fraction >> 16;
    const uint32_t denominator = fraction & 0xFFFF;
    if (denominator == 0)
        return kLargestApertureCode;
    return FNumberTimes10ToApertureCode(static_cast<int32_t>(double(numerator) / denominator * 10.0));
}

int32_t ApertureCodeToFNumberTimes10(int32_t code)
{
    return static_cast<int32_t>(FormulaTimes10(code));
}

int32_t FNumberTimes10ToApertureCode(int32_t fNumberTimes10)
{
    if (fNumberTimes10 <= 0)
        return 0;
    const auto estimate = static_cast<int32_t>(std::log(double(fNumberTimes10)) * 34.62468098 - 79.72627428);
    const int32_t code = Refine(estimate, fNumberTimes10, FormulaTimes10, true);
    return std::clamp(code, 0, kLargestApertureCode);
}

int32_t IsoToIsoCode(int32_t iso)
{
    if (iso == -1)
        return 32766;
    if (iso == 80)
        return 32;
    int32_t code = 24;
    // Compared unsigned: a negative ISO other than -1 reads as a very large one.
    for (auto value = static_cast<uint32_t>(iso); value > 50; value /= 2)
        code += 12;
    return code;
}

int32_t IsoCodeToIso(int32_t code)
{
    if (code == 0 || code == 32766)
        return -1;
    if (code == 32)
        return 80;
    if (code < 25)
        return 50;
    // A 16-bit code doubles 50 far past 32 bits; the ISO stops at the largest int.
    int64_t iso = 50;
    for (int32_t c = code; c > 24 && iso <= std::numeric_limits<int32_t>::max(); c -= 12)
        iso *= 2;
    return static_cast<int32_t>(std::min<int64_t>(iso, std::numeric_limits<int32_t>::max()));
}

bool IsValidExposureTime(uint32_t fraction)
{
    return (fraction & 0xFFFF) != 0 || fraction == (1u << 16) || fraction == (3u << 16);
}
