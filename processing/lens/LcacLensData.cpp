/*
 * Turns the raw bytes of a lens and a capture into correction coefficients and a light fall-off
 * curve by searching and interpolating the tables in tables_. FindLens comes first: it writes the
 * coefficients and leaves the matched setup in setupIndex_. GetIlluminationCurve reads that index
 * and fills curve_ and curveLength_, which FilterIlluminationCurve then smooths into filtered_.
 * Each step overwrites the result of its previous run, so results must be used before the next
 * request. GetFocalRowCoefficients and the tilt readers need no earlier lookup.
 */
#include "processing/lens/LcacLensData.h"

#include "processing/lens/ChromaticAberration.h"

#include "processing/lens/IllumCache.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Tested in identity byte 0; without it both tilt readers return false and leave their outputs
// unset.
constexpr uint8_t kTiltShiftFlag = 0x20;

/// A 12-bit two's-complement value from a high nibble and a low byte.
int32_t Signed12(uint32_t highNibble, uint8_t low)
{
    // For example, nibble 0xF and byte 0x9C make 0xF9C = 3996, which becomes 3996 - 4096 = -100.
    const int32_t v = int32_t(((highNibble & 0x0F) << 8) | low);
    return v >= 0x800 ? v - 0x1000 : v;
}

/// The identity's raw tilt value (hundredths of a degree).
int32_t RawTilt(const sLensIdentity& id) { return Signed12(id.bytes[11], id.bytes[12]); }

/// Linear interpolation of n floats at x between x0 and x1, into doubles.
void Interpolate(const float* lo, const float* hi, double* out, int32_t n, double x, double x0, double x1)
{
    for (int32_t i = 0; i < n; ++i) {
        // Values outside the interval hold the nearer end. The two end tests also catch x0 equal
        // to x1, so the division below never sees a zero span.
        if (x <= x0) {
            out[i] = lo[i];
        } else if (x >= x1) {
            out[i] = hi[i];
        } else {
            const float t = float((x - x0) / (x1 - x0));
            out[i] = double(lo[i]) + double(t * (hi[i] - lo[i]));
        }
    }
}

void Copy5(const tLcacCoefficients& from, double* out)
{
    std::copy(from.begin(), from.end(), out);
}

/// Samples a knot list on 0..last, from 1000 at the centre, with integer steps. The upper
/// curve of a blend also writes each segment's end; the lower one ends on its last value.
void SampleKnots(const sLcacIllum& knots, int32_t last, bool writeEnds, int32_t* samples)
{
    int32_t k = 0, v = 1000, written = -1;
    for (size_t i = 0; i < knots.positions.size() && k < last; ++i) {
        const int32_t k2 = knots.positions[i], v2 = knots.values[i];
        // Positions must rise strictly from above 0, or this divides by zero. The step is cut
        // towards zero: from 1000 at 0 to 905 at 10 it is -95 / 10 = -9, so position 9 gets 919.
        // The error does not build up, because the next segment starts from the knot's exact
        // value.
        const int32_t step = (v2 - v) / (k2 - k);
        // Without writeEnds a segment stops one short and the next one writes the knot. With it
        // the end comes from the step, 910 in the example above, and stays so only if no further
        // segment overwrites it.
        const int32_t end = std::min(writeEnds ? k2 : k2 - 1, last);
        for (int32_t j = k; j <= end; ++j)
            samples[j] = v + (j - k) * step;
        written = std::max(written, end);
        k = k2;
        v = v2;
    }
    if (!writeEnds) {
        samples[last] = knots.values.back();
        written = last;
    }
    // An upper list that ends before the lower one holds its last sample.
    for (int32_t j = written + 1; j <= last; ++j)
        samples[j] = written >= 0 ? samples[written] : 1000;
}

}  // namespace

CLcacLensData::CLcacLensData() : CLcacLensData(GetLcacTables()) {}

// A null set is replaced by an empty one, so the methods can use tables_ without a null check and
// lookups simply find nothing.
CLcacLensData::CLcacLensData(std::shared_ptr<const sLcacTables> tables)
    : tables_(tables ? std::move(tables) : std::make_shared<const sLcacTables>())
{
}

CLcacLensData::~CLcacLensData() = default;

int32_t CLcacLensData::FocalLengthFromCodeValue(int32_t code)
{
    // Codes come from bytes less a signed converter code; anything far outside is clamped so
    // that the result stays an integer.
    code = std::clamp(code, -512, 512);
    // Each 24 codes double the focal length: code 1 is 9.375, code 25 is 18.75 and rounds to 19,
    // code 97 is 150.
    const double f = 9.375 * std::pow(2.0, double(code - 1) / 24.0);
    if (f < 44)
        return int32_t(std::floor(f + 0.5));
    // Longer focal lengths snap to round steps: code 61 gives about 53.03, which becomes 55.
    const double step = f < 200 ? 5 : f < 500 ? 10 : 50;
    return int32_t(std::floor(f / step + 0.5) * step);
}

bool CLcacLensData::GetTiltDegrees(const sLensIdentity& identity, int32_t& degrees) const
{
    if ((identity.bytes[0] & kTiltShiftFlag) == 0)
        return false;
    // Adding 0.5 before floor rounds to nearest for negative values too: raw -120 is -1.2 degrees,
    // and floor(-0.7) gives -1.
    degrees = std::clamp(int32_t(std::floor(RawTilt(identity) * 0.01 + 0.5)), -10, 10);
    return true;
}

bool CLcacLensData::GetTiltShift(const sLensIdentity& identity, double& shift, double& tilt, double& rotation) const
{
    if ((identity.bytes[0] & kTiltShiftFlag) == 0)
        return false;
    // Byte 11 is shared: its low nibble belongs to the tilt and its high nibble to the rotation.
    // Tilt and rotation leave in radians; a raw rotation of 1800 is 90 degrees, or pi / 2.
    shift = Signed12(identity.bytes[9] >> 4, identity.bytes[10]) * 0.01;
    tilt = RawTilt(identity) * 0.01 * std::numbers::pi / 180;
    rotation = Signed12(identity.bytes[11] >> 4, identity.bytes[13]) * 0.05 * std::numbers::pi / 180;
    return true;
}

// Writes red to out[0..4] and blue to out[5..9], interpolated between the two records around the
// code. The run of records must be non-empty, lie inside the aperture table and rise by code.
void CLcacLensData::GetApertureCoefficients(uint32_t first, uint32_t count, uint8_t code, double out[10]) const
{
    const std::vector<sLcacAperture>& a = tables_->apertures;
    const sLcacAperture& head = a[first];
    if (count == 1 || code <= head.code) {
        Copy5(head.red, out);
        Copy5(head.blue, out + 5);
        return;
    }
    uint32_t i = first + 1;
    while (i + 1 < first + count && a[i].code < code)
        ++i;
    const sLcacAperture& prev = a[i - 1];
    const sLcacAperture& found = a[i];
    // A record with code 255 is placed 18 codes after its predecessor: after 40 it counts as 58,
    // so code 49 lies halfway, and from 58 on its own values hold.
    const double x1 = found.code == 255 ? double(prev.code) + 18 : double(found.code);
    Interpolate(prev.red.data(), found.red.data(), out, 5, code, prev.code, x1);
    Interpolate(prev.blue.data(), found.blue.data(), out + 5, 5, code, prev.code, x1);
}

// Narrows from lens to focus step to setup, then interpolates by aperture and colour temperature.
// Below level 10 it fails; from 10 it fills out[0..9], and from 15 also the distortion in
// out[10..14]. On failure out is untouched.
bool CLcacLensData::FindLens(const sLensState& state, const sLensIdentity& identity, int32_t tiltPosition,
                             double colorTemperature, int32_t level, double out[kLensCoefficientCount])
{
    // A failed lookup leaves no setup behind, so no later curve belongs to another lens.
    setupIndex_ = kLcacNoEntry;
    // The converter byte is signed and shifts all three focal codes: 24 halves the focal length
    // before rounding, and a negative byte lengthens it.
    const int32_t c = int8_t(identity.bytes[3]);
    const int32_t fMin = FocalLengthFromCodeValue(int32_t(identity.bytes[1]) - c);
    const int32_t fMax = FocalLengthFromCodeValue(int32_t(identity.bytes[2]) - c);
    const int32_t fNow = FocalLengthFromCodeValue(int32_t(state.bytes[13]) - c);
    int32_t degrees = 0;
    // Tilt takes part in the match only when byte 4 is 0, and then by size alone, without its
    // sign.
    const int32_t t = identity.bytes[4] == 0 && GetTiltDegrees(identity, degrees) ? std::abs(degrees) : 0;
    if (level < 10)
        return false;

    const sLcacTables& tables = *tables_;
    int32_t match = kLcacNoEntry;
    for (size_t l = 0; l < tables.lenses.size() && match == kLcacNoEntry; ++l) {
        const sLcacLens& lens = tables.lenses[l];
        if (lens.focalMin != fMin || lens.focalMax != fMax || lens.focal != fNow || lens.kind != identity.bytes[6] ||
            lens.focusStepCount == 0)
            continue;
        // The run is clipped to the table, so a record pointing past the end yields fewer
        // candidates, not a read outside.
        const size_t stepEnd = std::min<size_t>(size_t(lens.firstFocusStep) + lens.focusStepCount,
                                                tables.focusSteps.size());
        for (size_t f = lens.firstFocusStep; f < stepEnd && match == kLcacNoEntry; ++f) {
            const sLcacFocusStep& step = tables.focusSteps[f];
            if (step.step != identity.bytes[5] || step.setupCount == 0)
                continue;
            const size_t setupEnd = std::min<size_t>(size_t(step.firstSetup) + step.setupCount, tables.setups.size());
            for (size_t s = step.firstSetup; s < setupEnd; ++s) {
                const sLcacSetup& setup = tables.setups[s];
                // The tilt position is compared as a byte, so -1 matches a stored 255.
                if (setup.extension == identity.bytes[4] && setup.converter == identity.bytes[3] &&
                    setup.tiltMagnitude == t && uint8_t(setup.tiltPosition) == uint8_t(tiltPosition)) {
                    match = int32_t(s);
                    break;
                }
            }
        }
    }
    if (match == kLcacNoEntry)
        return false;
    const sLcacSetup& setup = tables.setups[size_t(match)];
    if (setup.colorTempCount == 0 || size_t(setup.firstColorTemp) + setup.colorTempCount > tables.colorTemps.size())
        return false;
    auto apertures = [&](const sLcacColorTemp& ct, double values[10]) {
        GetApertureCoefficients(ct.firstAperture, ct.apertureCount, state.bytes[7], values);
    };
    const sLcacColorTemp* temps = &tables.colorTemps[setup.firstColorTemp];
    const int32_t n = setup.colorTempCount;
    if (colorTemperature <= temps[0].kelvin) {
        apertures(temps[0], out);
    } else if (colorTemperature >= temps[n - 1].kelvin) {
        apertures(temps[n - 1], out);
    } else {
        int32_t i = 1;
        // Stops at the first record not below the temperature. With 3000, 5000 and 6500 kelvin,
        // 5500 stops at 6500 and takes a third of the way from 5000.
        while (i < n - 1 && temps[i].kelvin < colorTemperature)
            ++i;
        double lo[10], hi[10];
        apertures(temps[i - 1], lo);
        apertures(temps[i], hi);
        float loF[10], hiF[10];
        std::copy(lo, lo + 10, loF);
        std::copy(hi, hi + 10, hiF);
        Interpolate(loF, hiF, out, 10, colorTemperature, temps[i - 1].kelvin, temps[i].kelvin);
    }
    if (level >= 15)
        Copy5(setup.distortion, out + 10);
    // Stored only once every check has passed, since the illumination requests rely on this index.
    setupIndex_ = match;
    return true;
}

bool CLcacLensData::GetFocalRowCoefficients(int32_t level, double out[kLensCoefficientCount], float focal) const
{
    const std::vector<sLcacFocalRow>& rows = tables_->focalRows;
    if (level < 15 || rows.empty())
        return false;
    size_t row = rows.size() - 1;
    // The negated test also sends NaN to the first row. A focal length beyond all rows keeps the
    // last one, set above.
    if (!(focal > rows[0].focal)) {
        row = 0;
    } else {
        for (size_t i = 1; i < rows.size(); ++i) {
            if (rows[i].focal >= focal) {
                // The nearer row is taken whole, without interpolation, and a tie goes to the
                // shorter one: 29.5 between 24 and 35 picks 24.
                row = focal - rows[i - 1].focal <= rows[i].focal - focal ? i - 1 : i;
                break;
            }
        }
    }
    Copy5(rows[row].red, out);
    Copy5(rows[row].blue, out + 5);
    Copy5(rows[row].distortion, out + 10);
    return true;
}

// The returned pointers lead into this object's own buffers and hold only until the next request.
// With noData set they are not assigned, so callers must test it before using them.
bool CLcacLensData::GetIlluminationCurve(const sLensState& state, bool& noData, int32_t& count,
                                         const uint8_t*& positions, const uint16_t*& values)
{
    noData = false;
    const sLcacTables& tables = *tables_;
    if (setupIndex_ == kLcacNoEntry || size_t(setupIndex_) >= tables.setups.size())
        return false;
    const sLcacSetup& setup = tables.setups[size_t(setupIndex_)];
    if (setup.illumCount == 0 || size_t(setup.firstIllum) + setup.illumCount > tables.illums.size()) {
        noData = true;
        count = 0;
        return true;
    }
    const sLcacIllum* list = &tables.illums[setup.firstIllum];
    const int32_t n = setup.illumCount;
    const uint8_t a = state.bytes[7];
    int32_t lo = 0, hi = 0;
    if (n == 1 || a <= list[0].code) {
        lo = hi = 0;
    } else if (a >= list[n - 1].code) {
        lo = hi = n - 1;
    } else {
        hi = 1;
        // Needs no bound, because the branch above already took codes at or past the last record.
        // Codes 20, 40 and 60 at 40 give the pair 40 and 60.
        while (list[hi].code <= a)
            ++hi;
        lo = hi - 1;
    }
    if (!list[lo].HasData() || !list[hi].HasData()) {
        noData = true;
        count = 0;
        return true;
    }
    BlendIlluminationCurves(list[lo].code, list[hi].code, a, list[lo], list[hi]);
    for (int32_t i = 0; i < curveLength_; ++i)
        positions_[i] = uint8_t(i);
    knotCount_ = curveLength_;
    count = curveLength_;
    positions = positions_;
    values = curve_;
    return true;
}

void CLcacLensData::BlendIlluminationCurves(uint8_t codeLo, uint8_t codeHi, uint8_t code, const sLcacIllum& lo,
                                            const sLcacIllum& hi)
{
    // The lower list sets the length, capped at the 46 entries of the buffers. It must hold at
    // least one knot, as back() on an empty list is undefined.
    const int32_t last = std::min<int32_t>(lo.positions.back(), kMaxCurve - 1);
    int32_t low[kMaxCurve] = {}, high[kMaxCurve] = {};
    SampleKnots(lo, last, false, low);
    if (codeLo != codeHi)
        SampleKnots(hi, last, true, high);
    for (int32_t j = 0; j <= last; ++j) {
        int32_t v = low[j];
        // Blends in whole numbers: 800 and 900 at codes 20 and 40 give 800 + 100 * 5 / 20 = 825 at
        // code 25. The test for equal codes also keeps the divisor from being zero.
        if (codeLo != codeHi)
            v = low[j] + ((high[j] - low[j]) * (code - codeLo)) / (codeHi - codeLo);
        curve_[j] = uint16_t(std::clamp(v, 0, 65535));
    }
    curveLength_ = last + 1;
}

void CLcacLensData::FilterIlluminationCurve(int32_t n, const double* weights)
{
    for (int32_t i = 0; i < curveLength_; ++i) {
        double sum = 0, weight = 0;
        // Only the sample itself and those nearer the centre take part, and dividing by the
        // weights actually used keeps the level near the centre. With weights 1 and 1, a curve of
        // 1000, 980 becomes 1000, 990.
        for (int32_t j = 0; j < std::min(n, i + 1); ++j) {
            sum += curve_[i - j] * weights[j];
            weight += weights[j];
        }
        // Weights that add up to nothing smooth nothing.
        filtered_[i] = n <= 0 || weight == 0 ? double(curve_[i]) : sum / weight;
    }
}

void CLcacLensData::GetIllumination(const sLensState& state, const sLensIdentity& identity, int32_t count,
                                    int32_t step, double* out)
{
    // A setup must have been stored by FindLens before this, or GetIlluminationCurve has no curve
    // to give.
    RequestIllumination(this, state, identity, count, step, out);
}

double CLcacLensData::DistortionZoom(int32_t width, int32_t height, const double coefficients[kLensCoefficientCount],
                                     double& zoom, double pitchMeters) const
{
    return CCorrectChromaticAberration::CalculateDistortionZoom(width, height, coefficients, zoom, pitchMeters);
}

double CLcacLensData::DistortionOffset(int32_t width, int32_t height,
                                       const double coefficients[kLensCoefficientCount], double pitchMeters) const
{
    return CCorrectChromaticAberration::OldDistortionOffset(width, height, coefficients, pitchMeters);
}
