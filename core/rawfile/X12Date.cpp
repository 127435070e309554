/*
 * Turns exposure indices into camera codes and codes into packed ratios through ScaleToRatio;
 * shutter codes pass through whole microseconds on the way.
 */
#include "core/rawfile/X12Date.h"

#include "core/foundation/SystemUtilities.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t kMicrosecondsMax = UINT32_MAX;

// Index 4 with the aperture offsets gives 10 * 1 + 23 = 33.
uint16_t ThirdStops(uint16_t index, const uint16_t (&offsets)[3])
{
    return static_cast<uint16_t>(10 * (index / 3) + offsets[index % 3]);
}

}  // namespace

CX12_Date::~CX12_Date() = default;

uint16_t ApertureIndexToCode(uint16_t index)
{
    static constexpr uint16_t kOffsets[3] = {20, 23, 27};
    return ThirdStops(index, kOffsets);
}

uint16_t ShutterIndexToCode(uint16_t index)
{
    static constexpr uint16_t kOffsets[3] = {30, 33, 37};
    return ThirdStops(index, kOffsets);
}

uint32_t ApertureCodeToRatio(int32_t code)
{
    if (code == kX12NoValue)
        return 0;
    uint32_t ratio = 0;
    ScaleToRatio(std::pow(2.0, std::min(code, 130) / 20.0), ratio);
    return ratio;
}

uint32_t ShutterCodeToMicroseconds(int16_t code)
{
    // 64 bits with saturation: the longest codes pass 2^31 at 250 and 2^32 at 252.
    uint64_t t = 125;
    // The last multiple of ten reached. An override tested against it sets the time of the next
    // one, so step == 60 gives the time for 70.
    int32_t step = 0;
    for (int32_t b = 10; b <= code; b += 10) {
        if (step == 60)
            t = 16667;
        else if (step == 90)
            t = 125000;
        else if (step == 160)
            t = 15000000;
        else
            t = std::min(2 * t, kMicrosecondsMax);
        step = b;
    }
    // Code 75 starts from 16667 at step 70 and multiplies by 2^0.5, giving 23570 after truncation.
    // Negative codes skip both the loop and this branch and keep 125.
    if (code > step) {
        double scaled = std::trunc(static_cast<double>(t) * std::pow(2.0, (code - step) / 10.0));
        t = scaled >= static_cast<double>(kMicrosecondsMax) ? kMicrosecondsMax : static_cast<uint64_t>(scaled);
    }
    return static_cast<uint32_t>(std::min(t, kMicrosecondsMax));
}

uint32_t ShutterCodeToRatio(int32_t code)
{
    if (code == kX12NoValue)
        return 0;
    uint32_t ratio = 0;
    ScaleToRatio(ShutterCodeToMicroseconds(static_cast<int16_t>(code)) / 1000000.0, ratio);
    return ratio;
}
