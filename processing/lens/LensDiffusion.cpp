/*
 * Turns a lens's data bytes into three filter coefficients. The bytes become focal lengths, an
 * accessory code and a focus step, which select one value from the shared LCAC tables. A linear
 * formula then maps that value to the coefficients, and the default lens joins at this last stage.
 */
#include "processing/lens/LensDiffusion.h"

#include "processing/lens/LcacLensData.h"
#include "processing/lens/LcacTables.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

constexpr double kK0[3] = {-0.01769, -0.00119, 0.03743};
constexpr double kK1[3] = {0.00012, 0, -0.0003};

}  // namespace

bool CLensDiffusion::GetDiffusion(double out[3], const uint8_t lensData[32], double* value)
{
    const uint8_t* state = lensData;
    const uint8_t* identity = lensData + 16;
    // Signed, so the code offset can go either way; any nonzero offset also counts as a converter.
    const int32_t c = int8_t(identity[3]);
    return GetCoefficients(out, CLcacLensData::FocalLengthFromCodeValue(int32_t(identity[1]) - c),
                           CLcacLensData::FocalLengthFromCodeValue(int32_t(identity[2]) - c),
                           CLcacLensData::FocalLengthFromCodeValue(int32_t(state[13]) - c), identity[4], c != 0,
                           identity[5], value);
}

bool CLensDiffusion::GetDefaultDiffusion(double out[3], double* value)
{
    return GetCoefficients(out, 80, 80, 80, 0, false, 14, value);
}

bool CLensDiffusion::GetCoefficients(double out[3], int32_t focalMin, int32_t focalMax, int32_t focal,
                                     int32_t extension, bool converter, int32_t step, double* value)
{
    const double v = LookUp(focalMin, focalMax, focal, extension, converter, step);
    for (int i = 0; i < 3; ++i)
        out[i] = kK1[i] * v + kK0[i];
    // Keeps the outputs in ascending order: out[2] would drop below out[1] from v of about 129,
    // and out[0] would rise above it from about 138.
    out[0] = std::min(out[0], out[1]);
    out[2] = std::max(out[2], out[1]);
    if (value != nullptr)
        *value = v;
    // On false, out is still filled, computed from v = -1.
    return v >= 0;
}

double CLensDiffusion::LookUp(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t extension, bool converter,
                              int32_t step)
{
    // With a converter, extension selects the record; without one, it is added to the value found.
    const int32_t index = FindRecord(focalMin, focalMax, focal, converter ? extension : -1);
    if (index < 0)
        return -1;
    const sLensDiffusion& record = GetLcacTables()->diffusion[size_t(index)];
    const double v = record.values[size_t(std::clamp(step, 0, 14))];
    return converter ? v : v + extension;
}

int32_t CLensDiffusion::FindRecord(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t accessory)
{
    const std::vector<sLensDiffusion>& records = GetLcacTables()->diffusion;
    int32_t nearest = -1;
    int64_t best = std::numeric_limits<int64_t>::max();
    // Scanning from the end with a strict comparison makes the later record win among duplicates
    // and equal distances.
    for (int32_t i = int32_t(records.size()) - 1; i >= 0; --i) {
        const sLensDiffusion& r = records[size_t(i)];
        const bool sameAccessory = r.accessory == accessory || (r.accessory < 0 && accessory < 0);
        if (r.focalMin == focalMin && r.focalMax == focalMax && r.focal == focal && sameAccessory)
            return i;
        int64_t distance = std::llabs(int64_t(r.focalMin) - focalMin) + std::llabs(int64_t(r.focalMax) - focalMax) +
                           std::llabs(int64_t(r.focal) - focal);
        // A negative accessory adds no distance, so a record with any accessory can be nearest.
        if (accessory >= 0)
            distance += std::llabs(int64_t(r.accessory) - accessory);
        if (distance < best) {
            best = distance;
            nearest = i;
        }
    }
    return nearest;
}
