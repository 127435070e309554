/*
 * Converts between white-balance gains and a colour temperature with a tint offset, by
 * interpolating between neighbouring isotemperature lines. Towards gains, a point on the white
 * locus is moved along its line, turned into XYZ and taken through the backward matrix to a camera
 * response, whose reciprocals are the gains. The other way the gains become a camera white, the
 * forward matrix gives its chromaticity, and the two lines around it give temperature and tint.
 * The two directions agree only while the matrices are inverses of each other. The free functions
 * build a conversion for each call.
 */
#include "processing/color/ColorTempConversion.h"

#include "core/foundation/DebugManager.h"
#include "core/records/Neutralization.h"
#include "processing/color/RawColorParams.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

struct sIsotemperature {
    double mired, u, v, t;
};

// Robertson's isotemperature lines: (mired, u, v, slope of the line in the (u, v) plane).
constexpr sIsotemperature kLines[CColorTempConversion::kIsotemperatureRows] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},  {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},  {40, 0.18293, 0.27407, -0.3047},   {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},  {80, 0.1874, 0.28668, -0.40955},
    {90, 0.1888, 0.28997, -0.44278},   {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901}, {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},  {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.2401, 0.34308, -2.0637},   {325, CColorTempConversion::k325MiredU, 0.34655, -2.4681},
    {350, 0.25591, 0.34951, -2.9641},  {375, 0.264, 0.352, -3.5814},      {400, 0.27218, 0.35407, -4.3633},
    {425, 0.28039, 0.35577, -5.3762},  {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},
    {500, 0.30505, 0.35907, -11.324},  {525, 0.3132, 0.35968, -15.628},   {550, 0.32129, 0.36011, -23.325},
    {575, 0.32931, 0.36038, -40.77},   {600, 0.33724, 0.36051, -116.45}};
// Index 30, the 600-mired row. Both searches stop early enough that the pair of rows they settle
// on lies inside the table.
constexpr int32_t kLast = CColorTempConversion::kIsotemperatureRows - 1;

// The white-balance presets: temperature and user tint.
struct sPreset {
    const char* name;
    int32_t temperature;
    // In user units, not a (u, v) distance: at -3000 to one, 10 means an offset of about -0.0033,
    // so it needs TintToUvOffset before CalculateGains.
    int32_t tint;
};
constexpr sPreset kPresets[] = {{"Daylight", 5500, 10}, {"Cloudy", 6500, 10},      {"Shade", 7500, 10},
                                {"Tungsten", 2850, 0},  {"Fluorescent", 3800, 21}, {"Flash", 5500, 0}};

struct sUV {
    double u, v;
};

// The unit vector along row k's isotemperature line.
sUV Direction(int32_t k)
{
    const double t = kLines[k].t;
    const double n = std::sqrt(1.0 + t * t);
    return {1.0 / n, t / n};
}

// w · direction of row a + (1 - w) · direction of row b, normalised.
sUV Blend(int32_t a, int32_t b, double w)
{
    // Unit vectors are mixed instead of slopes, because slopes run from -0.24 to -116.45 and the
    // steep one would swamp the mean. The result is scaled back to length 1 so that a tint offset
    // stays a true distance.
    const sUV da = Direction(a), db = Direction(b);
    const double u = w * da.u + (1.0 - w) * db.u, v = w * da.v + (1.0 - w) * db.v;
    const double n = std::hypot(u, v);
    return {u / n, v / n};
}

CMatrix3x3 InverseOrIdentity(const CMatrix3x3& m)
{
    bool ok = false;
    const CMatrix3x3 inverse = m.SafeInverse(ok);
    if (!ok)
        DebugLog("Error! CColorTempConversion the camera white matrix has no inverse; the identity is taken");
    return inverse;
}

// Also rejects NaN and infinity; zero has to go because the gains are used as divisors.
bool IsGain(double g)
{
    return std::isfinite(g) && g > 0.0;
}

}  // namespace

CColorTempConversion::CColorTempConversion() = default;

CColorTempConversion::CColorTempConversion(int32_t sensorType, int32_t variant)
{
    fBackward = GetNeutralColorMatrix(sensorType, variant, 0, 0);
    fForward = InverseOrIdentity(fBackward);
    // Inverting back keeps the pair consistent: if the sensor's matrix has no inverse, both
    // matrices end as the identity.
    fBackward = InverseOrIdentity(fForward);
}

CColorTempConversion::CColorTempConversion(const CMatrix3x3& forward)
{
    SetMatrix(forward);
}

CColorTempConversion::~CColorTempConversion() = default;

void CColorTempConversion::SetMatrix(const CMatrix3x3& forward)
{
    fForward = forward;
    fBackward = InverseOrIdentity(forward);
}

void CColorTempConversion::CalculateGains(CVector3& gains, int32_t temperature, double tintOffset) const
{
    // Mired is a million divided by kelvin: 5500 K gives 181.8.
    const double mired = temperature <= 0 ? 100000.0 : 1e6 / temperature;
    int32_t j = kLast;
    // Finds the first row above the wanted mired; 181.8 stops at the 200 row, j = 14. From 575
    // mired on, the last pair is used.
    for (int32_t k = 1; k < kLast; ++k)
        if (kLines[k].mired > mired) {
            j = k;
            break;
        }
    // Weight of the lower row: (200 - 181.8) / 25 = 0.727 for 5500 K. Above 600 mired it turns
    // negative and the last segment is extended.
    const double a = (kLines[j].mired - mired) / (kLines[j].mired - kLines[j - 1].mired);
    const double b = 1.0 - a;
    const sUV d = Blend(j - 1, j, a);
    const double u = a * kLines[j - 1].u + b * kLines[j].u + tintOffset * d.u;
    const double v = a * kLines[j - 1].v + b * kLines[j].v + tintOffset * d.v;
    // From CIE 1960 (u, v) to (x, y), with numerator and denominator of the standard formulas
    // halved.
    const double n = u - 4.0 * v + 2.0;
    const double x = 1.5 * u / n, y = v / n;
    const CVector3 c = fBackward * CVector3(x, y, 1.0 - x - y);
    const double top = c.Max();
    // A response of (0.5, 1, 0.8) gives gains (2, 1, 1.25). The floor of 0.001 prevents division
    // by a zero or negative channel.
    gains = CVector3(top / std::max(c.x, 0.001), top / std::max(c.y, 0.001), top / std::max(c.z, 0.001));
}

int32_t TruncatedKelvin(double kelvin)
{
    // Only NaN differs from itself; it must leave here because clamp would pass it on to an
    // undefined integer conversion.
    if (!(kelvin == kelvin))
        return 0;
    return int32_t(std::clamp(kelvin, double(std::numeric_limits<int32_t>::min()),
                              double(std::numeric_limits<int32_t>::max())));
}

CVector3 CColorTempConversion::CalculateGains(double kelvin, double tintOffset) const
{
    CVector3 gains;
    CalculateGains(gains, TruncatedKelvin(kelvin), tintOffset);
    return gains;
}

void CColorTempConversion::CalculateTemperature(int32_t& temperature, double& tintOffset, bool snap, double gainR,
                                                double gainG, double gainB) const
{
    auto fallback = [&](const char* what) {
        DebugLog("Error! CColorTempConversion::CalculateTemperature() gains %g, %g, %g %s; %d K and tint 0 are "
                 "taken",
                 gainR, gainG, gainB, what, kFallbackTemperature);
        temperature = kFallbackTemperature;
        tintOffset = 0.0;
    };
    if (!IsGain(gainR) || !IsGain(gainG) || !IsGain(gainB))
        return fallback("are not all positive and finite");
    // Undoes the reciprocals of CalculateGains: gains (2, 1, 1.25) become the white (0.5, 1, 0.8),
    // largest channel 1.
    const double m = std::min({gainR, gainG, gainB});
    const CVector3 xyz = fForward * CVector3(m / gainR, m / gainG, m / gainB);
    const double sum = xyz.x + xyz.y + xyz.z;
    const double x = xyz.x / sum, y = xyz.y / sum;
    const double denominator = 6.0 * y - x + 1.5;
    const double u = 2.0 * x / denominator, v = 3.0 * y / denominator;
    // Catches a zero sum or denominator from the divisions above, which would otherwise spread
    // into the search.
    if (!std::isfinite(u) || !std::isfinite(v))
        return fallback("give no chromaticity");

    // Signed perpendicular distance of the white from line k; the sign change from positive to
    // negative marks the two lines around it.
    auto distance = [&](int32_t k) {
        const sIsotemperature& line = kLines[k];
        return ((v - line.v) - line.t * (u - line.u)) / std::sqrt(1.0 + line.t * line.t);
    };
    int32_t k = 0;
    double next = distance(1);
    // On leaving with k above 0, distance(k) is positive, since it was the value that let the loop
    // advance.
    while (next > 0.0 && k < kLast - 1) {
        ++k;
        next = distance(k + 1);
    }
    double w = 1.0;
    if (k == 0) {
        // The white lies at or before the 10-mired line; w stays 1, so the tint is measured from
        // row 0.
        temperature = kHottest;
    } else {
        // Distances 0.003 and -0.001 give w = 0.25; between 175 and 200 mired that is 193.75, or
        // 5161 K. Past the last line beyond is 0, so w is 0 and the result 1667 K.
        const double beyond = std::min(0.0, next);
        w = -beyond / (distance(k) - beyond);
        const double mired = w * kLines[k].mired + (1.0 - w) * kLines[k + 1].mired;
        temperature = int32_t(std::lround(1e6 / mired));
    }
    const double uL = w * kLines[k].u + (1.0 - w) * kLines[k + 1].u;
    const double vL = w * kLines[k].v + (1.0 - w) * kLines[k + 1].v;
    const sUV d = Blend(k, k + 1, w);
    // Projects the offset from the locus onto the unit direction, the reverse of the tint shift in
    // CalculateGains.
    tintOffset = d.u * (u - uL) + d.v * (v - vL);
    // Snapping comes last, so the tint is measured from the exact temperature, not from the slider
    // step.
    if (snap) {
        temperature = ColorTemperatureFromStep(StepFromColorTemperature(temperature));
        tintOffset = TintToUvOffset(UvOffsetToTint(tintOffset));
    }
}

void CalculateTemperatureFromGains(int32_t sensorType, int32_t variant, const CVector3& gains, int32_t& temperature,
                                   double& tintOffset, bool snap)
{
    const CColorTempConversion conversion(sensorType, variant);
    conversion.CalculateTemperature(temperature, tintOffset, snap, gains.x, gains.y, gains.z);
}

void CalculateGainsFromTemperature(CVector3& gains, int32_t sensorType, int32_t variant, int32_t temperature,
                                   double tintOffset)
{
    const CColorTempConversion conversion(sensorType, variant);
    conversion.CalculateGains(gains, temperature, tintOffset);
}

void CalculateGainsFromMatrix(CVector3& gains, const CMatrix3x3& forward, int32_t temperature, double tintOffset)
{
    const CColorTempConversion conversion(forward);
    conversion.CalculateGains(gains, temperature, tintOffset);
}

bool GetWhiteBalancePreset(uint16_t index, int32_t& temperature, int32_t& tint)
{
    if (index >= std::size(kPresets))
        return false;
    temperature = kPresets[index].temperature;
    tint = kPresets[index].tint;
    return true;
}

std::vector<float> GetIsotemperatureTable()
{
    std::vector<float> table;
    table.reserve(4 * CColorTempConversion::kIsotemperatureRows);
    for (const sIsotemperature& line : kLines)
        table.insert(table.end(), {float(line.mired), float(line.u), float(line.v), float(line.t)});
    return table;
}
