/*
 * Stores a named white-balance neutralization in keyed form and does the arithmetic of the tint
 * and the temperature slider. The tint functions undo each other within the tint limit, and the
 * step functions do so on the slider's own stops. Both step functions walk the same segment table,
 * so a change to it moves them together.
 */
#include "core/records/Neutralization.h"

#include "core/foundation/KeyCoder.h"

#include <algorithm>
#include <cmath>

namespace {

// The temperature slider: each segment starts at a temperature and moves by its step until
// the next segment starts; the last one ends at 50000 K.
struct sSliderSegment {
    int32_t start;
    int32_t step;
};
constexpr sSliderSegment kSliderSegments[] = {{2000, 50}, {8000, 100}, {10000, 1000}, {20000, 5000}};
constexpr int32_t kSliderEnd = 50000;
constexpr size_t kSegmentCount = sizeof kSliderSegments / sizeof kSliderSegments[0];

int32_t SegmentEnd(size_t index)
{
    return index + 1 < kSegmentCount ? kSliderSegments[index + 1].start : kSliderEnd;
}

constexpr double kTintScale = 3000.0;
constexpr double kTintLimit = 150.0;

}  // namespace

CNeutralization::CNeutralization(const char* name, bool normalized, double red, double green, double blue)
    : Gain{red, green, blue}, Name(name != nullptr ? name : ""), Normalized(normalized)
{
}

CNeutralization::~CNeutralization() = default;

int16_t CNeutralization::WriteKeys(CKeyCoder& coder)
{
    coder.SetString("Name", Name);
    coder.SetDoubleArray("Gain", Gain, 3);
    coder.SetBool("Normalized", Normalized);
    coder.SetInt("Temperature", Temperature);
    coder.SetInt("Tint", Tint);
    return 0;
}

int16_t CNeutralization::ReadKeys(CKeyCoder& coder)
{
    Name = coder.GetString("Name");
    size_t count = 3;
    coder.GetDoubleArray("Gain", Gain, &count);
    Normalized = coder.GetBool("Normalized");
    Temperature = coder.GetInt("Temperature");
    Tint = coder.GetInt("Tint");
    return 0;
}

double TintToUvOffset(int32_t tint)
{
    return tint * (-1.0 / kTintScale);
}

int32_t UvOffsetToTint(double offset)
{
    if (std::isnan(offset))
        return 0;
    // Clamping before the cast keeps an infinite offset from overflowing the integer. An offset of
    // 0.01 gives a tint of -30.
    double tint = std::clamp(offset * -kTintScale, -kTintLimit, kTintLimit);
    return static_cast<int32_t>(std::round(tint));
}

int32_t StepFromColorTemperature(double kelvin)
{
    // The negated comparison sends NaN to step 0 as well.
    if (!(kelvin > kSliderSegments[0].start))
        return 0;
    int32_t steps = 0;
    for (size_t i = 0; i < kSegmentCount; ++i) {
        const sSliderSegment& segment = kSliderSegments[i];
        if (!(segment.start < kelvin))
            break;
        // For 9000 K the first segment adds 6000 / 50 = 120 and the second 1000 / 100 = 10,
        // together step 130.
        double covered = std::min(kelvin, static_cast<double>(SegmentEnd(i))) - segment.start;
        steps += static_cast<int32_t>(std::round(covered / segment.step));
    }
    return steps;
}

int32_t ColorTemperatureFromStep(int32_t step)
{
    if (step <= 0)
        return kSliderSegments[0].start;
    for (size_t i = 0; i < kSegmentCount; ++i) {
        const sSliderSegment& segment = kSliderSegments[i];
        int32_t count = (SegmentEnd(i) - segment.start) / segment.step;
        if (step <= count)
            return segment.start + step * segment.step;
        // Step 130 exceeds the 120 of the first segment; the remaining 10 give 8000 + 10 * 100 =
        // 9000 K.
        step -= count;
    }
    return kSliderEnd;
}
