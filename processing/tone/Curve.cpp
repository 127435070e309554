/*
 * Maps tone levels through curves on two scales, 14-bit values of 0 to 16383 and 8-bit values of 0
 * to 255. Buffered curves such as gamma, contrast and point curves compute a lookup table in
 * FillTable16 or FillTable8 and then answer from it, while the high/shadow, threshold and
 * aggregate curves work out each level as it is asked for. Update16 or Update8 has to run before
 * mapping, since that is where tables are filled and parameters are read from the correction.
 * CHighShadowCurve and CAggregateCurve wrap other curves and pass updates, levels and dumps on to
 * them. RegisterToneCurves hands a factory for these kinds to the curve interface.
 */
#include "processing/tone/Curve.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ImageCorrection.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <new>

namespace {

constexpr int32_t kTop16 = 16383;
constexpr int32_t kTop8 = 255;
// The smallest gamma base: the moved base 1 - 0.8 (1 - g) reaches 0 at Gamma 0.75 and would
// divide by zero, below it give a negative exponent base.
constexpr double kMinGammaBase = 0.01;

uint16_t Limit16(double v)
{
    // Written as a negated test so that NaN gives 0 as well. The range is checked before the cast
    // because converting a double outside the target type is undefined.
    if (!(v > 0.0))
        return 0;
    return v >= kTop16 ? uint16_t(kTop16) : uint16_t(v);
}

uint8_t Limit8(double v)
{
    if (!(v > 0.0))
        return 0;
    return v >= kTop8 ? uint8_t(kTop8) : uint8_t(v);
}

// The 8-bit side of a curve held through the records' interface: only tone curves have one.
uint8_t Map8Of(CCurveValues& curve, uint8_t level)
{
    // A curve of another kind has no 8-bit side, so the level comes back unchanged.
    auto* tone = dynamic_cast<CCurve*>(&curve);
    return tone != nullptr ? tone->Map8(level) : level;
}

void Update8Of(CCurveValues& curve)
{
    if (auto* tone = dynamic_cast<CCurve*>(&curve))
        tone->Update8();
}

void DumpLevels(FILE* file, const uint16_t* levels, uint32_t step)
{
    for (uint32_t x = 0; x < uint32_t(kCurveLevels16); x += step)
        std::fprintf(file, "%u\t", unsigned(levels[x]));
    std::fprintf(file, "\n");
}

// A working table of 16384 levels, or empty when it cannot be had (the dump then says so).
std::vector<uint16_t> WorkTable()
{
    try {
        return std::vector<uint16_t>(size_t(kCurveLevels16));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void Identity16(uint16_t* table)
{
    for (int32_t i = 0; i < kCurveLevels16; ++i)
        table[i] = uint16_t(i);
}

void Identity8(uint8_t* table)
{
    for (int32_t i = 0; i < kCurveLevels8; ++i)
        table[i] = uint8_t(i);
}

// printf into a string, for the dump's parameter lines.
std::string Format(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
std::string Format(const char* format, ...)
{
    // A piece longer than 255 characters is cut off, so long lines are put together from several
    // calls, as in CPointCurve::ParameterLine.
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

// ---- CCurve ---------------------------------------------------------------------------------

CCurve::CCurve() = default;
CCurve::~CCurve() = default;

// Asks Map8 for each level. A curve whose Map8 reads a table needs its own version of this method,
// or it would fill the table from itself.
void CCurve::FillTable8(uint8_t* table)
{
    for (int32_t i = 0; i < kCurveLevels8; ++i)
        table[i] = fActive ? Map8(uint8_t(i)) : uint8_t(i);
}

void CCurve::FillTable16(uint16_t* table)
{
    for (int32_t i = 0; i < kCurveLevels16; ++i)
        table[i] = fActive ? Map16(uint16_t(i)) : uint16_t(i);
}

// Refills the one scratch buffer on each call, so the returned pointer shows the latest result and
// belongs to the curve.
const uint8_t* CCurve::GetTable8Scratch()
{
    scratch_.resize(size_t(kCurveLevels8));
    FillTable8(scratch_.data());
    return scratch_.data();
}

std::string CCurve::ParameterLine()
{
    return {};
}

bool CCurve::DumpHeader(FILE* file, uint32_t level, uint32_t number, int32_t type)
{
    // A curve without a parameter line writes its header whatever it is asked, and no samples.
    const std::string line = ParameterLine();
    // Level 1, or a type of at most 1, gets the header; samples follow for level 1 or type 1. So a
    // curve with a parameter line at level 2 writes nothing for type 2 and a header alone for type
    // 0.
    const bool all = level == 1 || type <= 1;
    if (all || line.empty()) {
        std::fprintf(file, "\n\n");
        std::fprintf(file, "%s\tLevel %u, No %u\n", "Ej cross", level, number);
        std::fputs(line.c_str(), file);
    }
    return !line.empty() && (level == 1 || type == 1);
}

void CCurve::DumpSamples(FILE* file, uint32_t step)
{
    for (uint32_t x = 0; x < uint32_t(kCurveLevels16); x += step)
        std::fprintf(file, "%u\t", unsigned(Map16(uint16_t(x))));
    std::fprintf(file, "\n");
}

void CCurve::DumpCurve(FILE* file, uint32_t step, uint32_t level, uint32_t number, int32_t type,
                       const uint16_t* values)
{
    (void)values;
    if (file == nullptr)
        return;
    // A step of 0 would keep the sampling loops from ending.
    step = std::max<uint32_t>(step, 1);
    if (DumpHeader(file, level, number, type))
        DumpSamples(file, step);
}

// ---- CBufferedCurve -------------------------------------------------------------------------

uint8_t CBufferedCurve::Map8(uint8_t level)
{
    // Before the first rebuild there is no table and the level passes unchanged.
    return table8_.empty() ? level : table8_[level];
}

uint8_t CBufferedCurve::Map16To8(uint16_t level)
{
    if (table16_.empty())
        return uint8_t(std::min<int32_t>(level, kTop16) >> 6);
    // Uses the 14-bit table and drops the lower six bits, so 16383 becomes 255.
    return uint8_t(table16_[std::min<int32_t>(level, kTop16)] >> 6);
}

uint16_t CBufferedCurve::Map16(uint16_t level)
{
    const int32_t v = std::min<int32_t>(level, kTop16);
    return table16_.empty() ? uint16_t(v) : table16_[size_t(v)];
}

// The table is allocated on first use and filled with 0, so levels a FillTable16 does not write
// read as 0, or as their earlier value on a later rebuild.
void CBufferedCurve::RebuildTable16()
{
    if (table16_.empty())
        table16_.assign(size_t(kCurveLevels16), 0);
    FillTable16(table16_.data());
    valid16_ = true;
}

void CBufferedCurve::RebuildTable8()
{
    if (table8_.empty())
        table8_.assign(size_t(kCurveLevels8), 0);
    FillTable8(table8_.data());
    valid8_ = true;
}

// Rebuilds whether or not the table is valid, so values changed in a correction the curve merely
// points to are picked up. CPointCurve, which owns its points, checks the flag first.
void CBufferedCurve::Update16()
{
    RebuildTable16();
}

void CBufferedCurve::Update8()
{
    RebuildTable8();
}

// The tables are not rebuilt here, and Map8 and Map16 do not look at the valid flags, so Update8
// or Update16 has to follow.
void CBufferedCurve::SetActive(bool active)
{
    if (active != fActive)
        Invalidate();
    fActive = active;
}

// ---- CGammaCurve ----------------------------------------------------------------------------

double CGammaCurve::GetExponentBase() const
{
    double gamma = correction_ != nullptr ? double(correction_->Gamma) : 2.0;
    if (!std::isfinite(gamma)) {
        DebugLog("CGammaCurve: Gamma is no number; the identity");
        gamma = 2.0;
    }
    double g = gamma - 1.0;
    if (g < 1.0)
        g = 1.0 - 0.8 * (1.0 - g);
    return std::max(g, kMinGammaBase);
}

// The exponent is the inverse of the base, so a base above 1 brightens. Gamma 3 means an exponent
// of 0.5, and level 4096 becomes 16383 * sqrt(4096 / 16383) = 8191.75, stored as 8191.
void CGammaCurve::FillTable16(uint16_t* table)
{
    const double p = 1.0 / GetExponentBase();
    for (int32_t i = 0; i < kCurveLevels16; ++i)
        table[i] = fActive ? Limit16(std::trunc(16383.0 * std::pow(i / 16383.0, p))) : uint16_t(i);
}

void CGammaCurve::FillTable8(uint8_t* table)
{
    const double p = 1.0 / GetExponentBase();
    for (int32_t i = 0; i < kCurveLevels8; ++i)
        table[i] = fActive ? Limit8(std::trunc(255.0 * std::pow(i / 255.0, p))) : uint8_t(i);
}

std::string CGammaCurve::ParameterLine()
{
    // Prints the base in use rather than the Gamma of the correction: Gamma 1.5 shows as 6.00e-01.
    std::string line;
    line += Format("Parameters:\tGamma %.2e\n", GetExponentBase());
    return line;
}

// ---- CContrastCurve -------------------------------------------------------------------------

void CContrastCurve::Fill(uint16_t* table16, uint8_t* table8) const
{
    // The caller passes exactly one of the two tables, and that choice sets the scale for the
    // whole fill.
    const bool wide = table16 != nullptr;
    // The two scales: their top level, their middle, their full count, and the upper
    // reference of the quadratic brightness and of the power form, which differ on 8 bits.
    const double top = wide ? 16383.0 : 255.0;
    const double half = wide ? 8192.0 : 128.0;
    const double full = wide ? 16384.0 : 256.0;
    const double upper = wide ? 16383.0 : 256.0;
    const int32_t count = wide ? kCurveLevels16 : kCurveLevels8;
    // Settings of -50 to 50 become factors of -1 to 1; without a correction both are 0.
    const double C = correction_ != nullptr ? correction_->Contrast / 50.0 : 0.0;
    const double B = correction_ != nullptr ? correction_->Brightness / 50.0 : 0.0;
    const bool power = correction_ != nullptr && correction_->ExpToolVersion > 2;
    const double P = 1.0 + 0.85 * std::fabs(B);
    for (int32_t i = 0; i < count; ++i) {
        const double x = i;
        double v = x;
        if (!fActive) {
            v = x;
        } else if (!power) {
            // The contrast term is 0 at both ends and in the middle, so the curve bends around the
            // middle. On 14 bits with Contrast 50, level 4096 gives 4096 - 2048 = 2048 and 12288
            // gives 14336. The brightness term has the same value on both sides of the middle when
            // B is positive, so the halves meet; what passes the top is cut by the limit.
            if (x < half)
                v = x + (B > 0 ? B * x : half * B) + 2 * C * (x - half) * x / full;
            else
                v = x + (B > 0 ? half * B : B * (upper - x)) + 2 * C * (x - half) * (full - x) / full;
        } else if (i == 0 || i == count - 1) {
            // The power form would lift or lower the ends, so black and white are pinned.
            v = x;
        } else {
            // A positive B lifts the curve, and a negative one mirrors the lifted curve at the
            // diagonal. On 14 bits with Brightness 50, level 8192 goes to about 11839; with -50 it
            // goes to 2 * 8192 - 11839, about 4545.
            double u = top - full * std::pow((upper - x) / full, P);
            if (B < 0)
                u = 2 * x - u;
            // Limited before the contrast is added, so that contrast works on a value inside the
            // scale.
            u = std::max(std::min(u, top), 0.0);
            v = u + C * (x - half) * (x < half ? x : full - x) / full;
        }
        if (wide)
            table16[i] = Limit16(std::trunc(v));
        else
            table8[i] = Limit8(std::trunc(v));
    }
}

void CContrastCurve::FillTable16(uint16_t* table)
{
    Fill(table, nullptr);
}

void CContrastCurve::FillTable8(uint8_t* table)
{
    Fill(nullptr, table);
}

std::string CContrastCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters:\tc %i\tb %i\n", correction_ != nullptr ? int(correction_->Contrast) : 0,
                 correction_ != nullptr ? int(correction_->Brightness) : 0);
    return line;
}

// ---- CGammaNegCurve -------------------------------------------------------------------------

void CGammaNegCurve::Set(int32_t channel, const CImageCorrection* correction)
{
    channel_ = channel;
    correction_ = correction;
}

void CGammaNegCurve::FillTable16(uint16_t* table)
{
    // Identity whatever the channel, the correction or the active flag; the Gamma of 2.0 in the
    // parameter line is the value at which CGammaCurve is the identity too.
    Identity16(table);
}

void CGammaNegCurve::FillTable8(uint8_t* table)
{
    Identity8(table);
}

std::string CGammaNegCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters:\tGamma %.2e\n", 2.0);
    return line;
}

// ---- CCurvePoint ----------------------------------------------------------------------------

int16_t CCurvePoint::WriteKeys(CKeyCoder& coder)
{
    // The slope is an untrusted float of a stored curve: held within 32 bits, 0 for no number.
    int32_t dy = 0;
    if (std::isfinite(DY))
        dy = DY >= double(INT32_MAX) ? INT32_MAX : DY <= double(INT32_MIN) ? INT32_MIN : int32_t(DY);
    coder.SetInt("X", X);
    coder.SetInt("Y", Y);
    // The slope is stored as a whole number, so 1.75 comes back from ReadKeys as 1, while
    // CPointCurve::Write keeps the fraction.
    coder.SetInt("DY", dy);
    return 0;
}

int16_t CCurvePoint::ReadKeys(CKeyCoder& coder)
{
    const int32_t x = coder.GetInt("X");
    const int32_t y = coder.GetInt("Y");
    DY = coder.GetInt("DY");
    // The coordinates are limited so that they fit a byte; the -1 below still tells the caller
    // that the stored ones did not, and CPointCurve::ReadKeys then resets the curve.
    X = uint8_t(std::clamp(x, 0, 255));
    Y = uint8_t(std::clamp(y, 0, 255));
    return x >= 0 && x <= 255 && y >= 0 && y <= 255 ? 0 : -1;
}

// ---- CPointCurve ----------------------------------------------------------------------------

CPointCurve::CPointCurve()
{
    Reset();
}

// Returns to the two-point diagonal. The count is cleared first so that AddPoint does not find old
// points, and the flags are set last because AddPoint invalidates. The 8-bit table is ready
// afterwards; the 14-bit one waits for Update16.
void CPointCurve::Reset()
{
    fNumPoints = 0;
    fMarker = -1;
    AddPoint(0, 0, 1.0);
    AddPoint(255, 255, 1.0);
    if (table8_.empty())
        table8_.assign(size_t(kCurveLevels8), 0);
    Identity8(table8_.data());
    valid8_ = true;
    valid16_ = false;
}

// X must rise strictly, as a repeated X would leave two outputs for one level. On failure the
// curve is already reset when false comes back, so callers need no repair of their own. Fewer than
// two points pass.
bool CPointCurve::CheckPoints(const char* caller)
{
    for (int16_t i = 1; i < fNumPoints; ++i) {
        if (fPoints[i].X <= fPoints[i - 1].X) {
            DebugLog("CPointCurve::%s - point %d at x %u does not follow x %u; the curve is reset", caller, int(i),
                     unsigned(fPoints[i].X), unsigned(fPoints[i - 1].X));
            Reset();
            return false;
        }
    }
    return true;
}

bool CPointCurve::Read(CStream& stream)
{
    const bool base = CStreamable::Read(stream);
    // The count is checked before it drives the loop, because fPoints has room for
    // kCurveMaxPoints. The order of fields has to match Write: count, then X, Y and slope of each
    // point, then the marker.
    const int16_t count = stream.ReadShort();
    if (count < 0 || count > kCurveMaxPoints) {
        DebugLog("CPointCurve::Read - point count %d outside 0 to %d; the curve is reset", int(count),
                 int(kCurveMaxPoints));
        Reset();
        return false;
    }
    for (int16_t i = 0; i < count; ++i) {
        fPoints[i].X = stream.ReadUChar();
        fPoints[i].Y = stream.ReadUChar();
        fPoints[i].DY = stream.ReadFloat();
    }
    fNumPoints = count;
    fMarker = stream.ReadShort();
    Invalidate();
    // After a failed check Reset has filled the table already. The points being refused does not
    // turn the result false; that reports the base class's read.
    if (CheckPoints("Read"))
        RebuildTable8();
    return base;
}

void CPointCurve::Write(CStream& stream)
{
    CStreamable::Write(stream);
    stream.WriteShort(fNumPoints);
    for (int16_t i = 0; i < fNumPoints; ++i) {
        stream.WriteUChar(fPoints[i].X);
        stream.WriteUChar(fPoints[i].Y);
        stream.WriteFloat(float(fPoints[i].DY));
    }
    stream.WriteShort(fMarker);
}

int16_t CPointCurve::WriteKeys(CKeyCoder& coder)
{
    CStreamable* points[kCurveMaxPoints];
    for (int16_t i = 0; i < fNumPoints; ++i)
        points[i] = &fPoints[i];
    // Hands over pointers to the points themselves, each of which writes its own keys. fMarker is
    // not among them, unlike in Write.
    coder.SetStreamableArray("Points", points, size_t(fNumPoints));
    return 0;
}

int16_t CPointCurve::ReadKeys(CKeyCoder& coder)
{
    std::vector<std::unique_ptr<CKeyCoder>> points = coder.GetCoderArray("Points");
    // Points beyond kCurveMaxPoints are ignored.
    const size_t count = std::min(points.size(), size_t(kCurveMaxPoints));
    bool inRange = true;
    // ReadKeys stands before the && so that each point is read even after an earlier one was out
    // of range.
    for (size_t i = 0; i < count; ++i)
        inRange = fPoints[i].ReadKeys(*points[i]) == 0 && inRange;
    fNumPoints = int16_t(count);
    Invalidate();
    if (!inRange) {
        DebugLog("CPointCurve::ReadKeys - a point lies outside 0 to 255; the curve is reset");
        Reset();
        return 0;
    }
    // The result can be ignored because a failed check resets the curve itself.
    CheckPoints("ReadKeys");
    return 0;
}

void CPointCurve::Update16()
{
    if (!valid16_)
        RebuildTable16();
}

void CPointCurve::Update8()
{
    if (!valid8_)
        RebuildTable8();
}

// Inserts by X and returns the new index, or -1 when the curve is full or X is already taken.
// Adding X 128 between 0 and 255 returns 1 and moves 255 to index 2.
int16_t CPointCurve::AddPoint(const CCurvePoint& point)
{
    if (fNumPoints >= kCurveMaxPoints || FindPoint(point.X) >= 0)
        return -1;
    int16_t at = 0;
    while (at < fNumPoints && fPoints[at].X <= point.X)
        ++at;
    // Shifts from the end, as going upwards would overwrite points not yet moved.
    for (int16_t i = fNumPoints; i > at; --i)
        fPoints[i] = fPoints[i - 1];
    fPoints[at] = point;
    ++fNumPoints;
    Invalidate();
    return at;
}

void CPointCurve::RemovePoint(int16_t index)
{
    if (index < 0 || index >= fNumPoints)
        return;
    for (int16_t i = index; i + 1 < fNumPoints; ++i)
        fPoints[i] = fPoints[i + 1];
    --fNumPoints;
    // The tables keep the removed point's effect until the next update.
    Invalidate();
}

int16_t CPointCurve::FindPoint(uint8_t x) const
{
    for (int16_t i = 0; i < fNumPoints; ++i)
        if (fPoints[i].X == x)
            return i;
    return -1;
}

CCurvePoint CPointCurve::GetPoint(int16_t index) const
{
    // A bad index gives the point (0, 0) with slope 1, so a caller that needs to tell the
    // difference has to check the index itself.
    if (index < 0 || index >= fNumPoints)
        return CCurvePoint(0, 0, 1.0);
    return fPoints[index];
}

// Rebuilds the 8-bit table at once, so Map8 shows the move directly; the 14-bit side waits for
// Update16. CheckPoints is not run here, so x must stay strictly between the neighbours' X values.
void CPointCurve::MovePoint(int16_t index, uint8_t x, uint8_t y)
{
    if (index < 0 || index >= fNumPoints)
        return;
    fPoints[index].X = x;
    fPoints[index].Y = y;
    Invalidate();
    RebuildTable8();
}

void CPointCurve::SetPoints(int16_t count, const CCurvePoint* points)
{
    // A count of 0 is accepted even with a null pointer; a positive count needs the array.
    if (count < 0 || count > kCurveMaxPoints || (count > 0 && points == nullptr)) {
        DebugLog("CPointCurve::SetPoints - point count %d outside 0 to %d; the curve is reset", int(count),
                 int(kCurveMaxPoints));
        Reset();
        return;
    }
    for (int16_t i = 0; i < count; ++i)
        fPoints[i] = points[i];
    fNumPoints = count;
    Invalidate();
    // Checked after storing, so an order error ends in the reset curve and not in the old points.
    // No table is filled here unless the check resets.
    CheckPoints("SetPoints");
}

void CPointCurve::FillLinear16(uint16_t* table) const
{
    // Joins neighbouring points by straight lines; levels before the first and after the last
    // point are not written.
    for (int16_t i = 0; i + 1 < fNumPoints; ++i) {
        const CCurvePoint& a = fPoints[i];
        const CCurvePoint& b = fPoints[i + 1];
        const int32_t start = a.X * 64;
        // Byte values are scaled by 64, but 255 goes to 16383 instead of 16320, so that a curve
        // ending there reaches the last level.
        const int32_t end = b.X == 255 ? kTop16 : b.X * 64;
        const int32_t y0 = a.Y * 64;
        const int32_t y1 = b.Y == 255 ? kTop16 : b.Y * 64;
        if (end < start)
            continue;
        for (int32_t k = 0; k <= end - start; ++k)
            table[start + k] = uint16_t(end == start ? y0 : y0 + k * (y1 - y0) / (end - start));
    }
}

namespace {

// The Bézier curve of n control points as a B-spline of order n over n zero knots and n one
// knots, the basis by the Cox-de Boor recursion (a term over a zero span counts as 0): one
// (X, Y) sample at t, each coordinate the sum of the truncated weighted control values.
struct sBezierSampler {
    int32_t n;
    double knots[2 * kCurveMaxPoints];
    double basis[2 * kCurveMaxPoints];

    explicit sBezierSampler(int32_t count) : n(count)
    {
        // With n zeros followed by n ones, the single span with any width lies between entries n -
        // 1 and n.
        for (int32_t i = 0; i < 2 * n; ++i)
            knots[i] = i < n ? 0.0 : 1.0;
    }

    void Basis(double t)
    {
        // The spans are half open, so at t = 1 no basis value would be set. Both callers therefore
        // stop one step short of 1 and draw the last piece separately.
        for (int32_t i = 0; i + 1 < 2 * n; ++i)
            basis[i] = knots[i] <= t && t < knots[i + 1] ? 1.0 : 0.0;
        // Raises the order in place. Going upwards is required: basis[i + 1] must still hold the
        // previous order when basis[i] is computed. For n = 3 and t = 0.5 the first three values
        // end as 0.25, 0.5 and 0.25.
        for (int32_t k = 2; k <= n; ++k) {
            for (int32_t i = 0; i + k < 2 * n; ++i) {
                const double d0 = knots[i + k - 1] - knots[i];
                const double d1 = knots[i + k] - knots[i + 1];
                const double a = d0 != 0.0 ? (t - knots[i]) / d0 * basis[i] : 0.0;
                const double b = d1 != 0.0 ? (knots[i + k] - t) / d1 * basis[i + 1] : 0.0;
                basis[i] = a + b;
            }
        }
    }
};

}  // namespace

// Steps t along the curve, which gives X and Y samples at uneven X, and joins them so that each
// level in between gets a value. Inner points pull the curve without lying on it in general.
void CPointCurve::FillBezier16(uint16_t* table) const
{
    sBezierSampler sampler(fNumPoints);
    int32_t prevX = 0, prevY = 0;
    double t = 0.0;
    for (int32_t s = 0; s < kTop16; ++s) {
        sampler.Basis(t);
        int32_t x = 0, y = 0;
        for (int16_t i = 0; i < fNumPoints; ++i) {
            // Each product is truncated before the sum, so samples can fall a few levels low. X
            // values 0, 128 and 255 at t = 0.5 give 0 + 4096 + 4080 = 8176.
            x += int32_t(std::trunc(64.0 * fPoints[i].X * sampler.basis[i]));
            y += int32_t(std::trunc(64.0 * fPoints[i].Y * sampler.basis[i]));
        }
        x = std::clamp(x, 0, kTop16);
        y = std::clamp(y, 0, kTop16);
        // Levels are written when X has moved forward, which also keeps the divisor above 0. A
        // step that stays on the same X just updates the previous sample.
        if (s > 0 && prevX < x)
            for (int32_t j = prevX; j <= x; ++j)
                table[j] = uint16_t(prevY + (j - prevX) * (y - prevY) / (x - prevX));
        prevX = x;
        prevY = y;
        t += 1.0 / 16383.0;
    }
    // A straight line leads from the last sample to (16383, 16383), wherever the last point lies.
    // A curve ending at X 200 samples up to about 12800 and takes the line from there.
    if (prevX <= kTop16 - 1)
        for (int32_t j = prevX; j <= kTop16; ++j)
            table[j] = uint16_t(prevY + (j - prevX) * (kTop16 - prevY) / (kTop16 - prevX));
}

// The same method with 255 steps on the 8-bit scale. It works from the points and not from the
// 14-bit table, so the two can differ by rounding.
void CPointCurve::FillBezier8(uint8_t* table) const
{
    sBezierSampler sampler(fNumPoints);
    int32_t prevX = 0, prevY = 0;
    double t = 0.0;
    for (int32_t s = 0; s < kTop8; ++s) {
        sampler.Basis(t);
        int32_t x = 0, y = 0;
        for (int16_t i = 0; i < fNumPoints; ++i) {
            x += int32_t(std::trunc(double(fPoints[i].X) * sampler.basis[i]));
            y += int32_t(std::trunc(double(fPoints[i].Y) * sampler.basis[i]));
        }
        x = std::clamp(x, 0, kTop8);
        y = std::clamp(y, 0, kTop8);
        if (s > 0 && prevX < x)
            for (int32_t j = prevX; j <= x; ++j)
                table[j] = uint8_t(prevY + (j - prevX) * (y - prevY) / (x - prevX));
        prevX = x;
        prevY = y;
        t += 1.0 / 255.0;
    }
    if (prevX <= kTop8 - 1)
        for (int32_t j = prevX; j <= kTop8; ++j)
            table[j] = uint8_t(prevY + (j - prevX) * (kTop8 - prevY) / (kTop8 - prevX));
}

void CPointCurve::FillTable16(uint16_t* table)
{
    if (!fActive) {
        Identity16(table);
        return;
    }
    // Without points the table is left as it was handed in.
    if (fNumPoints <= 0)
        return;
    // Points that all lie on the diagonal describe the identity; the straight lines reproduce it
    // exactly, while the truncated Bézier sums would fall below it.
    bool diagonal = true;
    for (int16_t i = 0; i < fNumPoints; ++i)
        diagonal = diagonal && fPoints[i].X == fPoints[i].Y;
    if (fNumPoints < 3 || diagonal)
        FillLinear16(table);
    else
        FillBezier16(table);
}

void CPointCurve::FillTable8(uint8_t* table)
{
    if (!fActive) {
        Identity8(table);
        return;
    }
    if (fNumPoints <= 0)
        return;
    // Two points take a straight line, written from the first X to the second. There is no
    // diagonal test as on 14 bits, so other counts go through the Bézier fill.
    if (fNumPoints == 2) {
        const CCurvePoint& a = fPoints[0];
        const CCurvePoint& b = fPoints[1];
        if (b.X < a.X)
            return;
        for (int32_t k = 0; k <= b.X - a.X; ++k)
            table[a.X + k] = uint8_t(b.X == a.X ? a.Y : a.Y + k * (b.Y - a.Y) / (b.X - a.X));
        return;
    }
    FillBezier8(table);
}

std::string CPointCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters:\tNumOfPoints (X,Y): %i\t", int(fNumPoints));
    for (int16_t i = 0; i < fNumPoints; ++i)
        line += Format("(%u , %u)\t", unsigned(fPoints[i].X), unsigned(fPoints[i].Y));
    line += Format("\n");
    return line;
}

// ---- CHighShadowCurve -----------------------------------------------------------------------

CHighShadowCurve::CHighShadowCurve(int32_t channel, const CImageCorrection* correction,
                                   std::shared_ptr<CCurveValues> inner)
    : correction_(correction), channel_(channel), inner_(std::move(inner))
{
}

void CHighShadowCurve::ReadParameters()
{
    // Without a correction or with ApplyHistogram off, these values make the outer scaling the
    // identity and leave the inner curve alone.
    if (correction_ == nullptr || !correction_->ApplyHistogram) {
        shadow_ = 0;
        highlight_ = kTop16;
        dotmax_ = 0;
        dotmin_ = kTop16;
        xScale_ = yScale_ = 1.0f;
        shadowMode_ = highlightMode_ = 0;
        return;
    }
    // The channel is limited to the entries read from each table, 0 to 6 for the dots and 0 to 3
    // for the levels.
    const size_t dot = size_t(std::clamp(channel_, 0, 6));
    const size_t level = size_t(std::clamp(channel_, 0, 3));
    // Brings a byte to 14 bits: 128 becomes 128 * 16383 / 255 = 8223.
    dotmax_ = uint16_t(correction_->DotColor[0][dot] * kTop16 / 255);
    dotmin_ = uint16_t(correction_->DotColor[1][dot] * kTop16 / 255);
    // Levels are 14-bit; the highlight lies at least one level above the shadow, so that the
    // input scale and the highlight ramp never divide by zero.
    shadow_ = std::min<uint16_t>(correction_->Shadow[level], kTop16 - 1);
    highlight_ = std::clamp<uint16_t>(correction_->Highlight[level], uint16_t(shadow_ + 1), kTop16);
    // xScale_ stretches shadow to highlight over the full range; yScale_ squeezes the full range
    // into dotmax to dotmin and is negative when dotmin is the smaller one.
    xScale_ = float(kTop16) / float(highlight_ - shadow_);
    yScale_ = float(int32_t(dotmin_) - int32_t(dotmax_)) / float(kTop16);
    shadowMode_ = correction_->EndPoints[0];
    highlightMode_ = correction_->EndPoints[1];
}

uint16_t CHighShadowCurve::InputScale(uint16_t level) const
{
    if (level < shadow_)
        return 0;
    if (level >= highlight_)
        return kTop16;
    // With shadow 1000 and highlight 13000, level 7000 becomes 6000 * 1.36525 = 8191.5, cut to
    // 8191.
    return uint16_t(std::trunc(float(level - shadow_) * xScale_));
}

uint16_t CHighShadowCurve::OutputScale(uint16_t level) const
{
    // Level 0 gives dotmax_ and 16383 gives dotmin_, up to float rounding.
    return uint16_t(std::max(0.0f, std::trunc(float(level) * yScale_ + float(dotmax_))));
}

uint16_t CHighShadowCurve::Map16(uint16_t a)
{
    // Being below shadow_ means shadow_ is above 0, so the division in the ramp holds. Mode 1
    // rises from 0 towards dotmax_, mode 0 stays at dotmax_, and other modes give 0.
    if (a < shadow_) {
        if (shadowMode_ == 1)
            return uint16_t(uint32_t(dotmax_) * a / shadow_);
        return shadowMode_ == 0 ? dotmax_ : 0;
    }
    if (a < highlight_) {
        // Between shadow and highlight the level is stretched, sent through the inner curve and
        // squeezed into the output range.
        const uint16_t u = uint16_t(std::trunc(float(a - shadow_) * xScale_));
        const uint16_t w = inner_ != nullptr ? inner_->Map16(u) : u;
        return OutputScale(w);
    }
    switch (highlightMode_) {
    case 2:
        return kTop16;
    case 1:
        // Ramps from dotmin_ towards the top. With highlight and dotmin_ both at 16000, level
        // 16192 gives 16000 + 383 * 192 / 384 = 16191. Counting to 16384 keeps the divisor at 1 or
        // more.
        return uint16_t(int32_t(dotmin_) + (kTop16 - int32_t(dotmin_)) * (int32_t(a) - highlight_) /
                                               (kCurveLevels16 - int32_t(highlight_)));
    case 0:
        return dotmin_;
    default:
        return 0;
    }
}

uint8_t CHighShadowCurve::Map8(uint8_t a)
{
    // The four levels lose their lower six bits, while the two scales are ratios and serve both
    // depths unchanged.
    const int32_t shadow = shadow_ >> 6, highlight = highlight_ >> 6;
    const int32_t dotmax = dotmax_ >> 6, dotmin = dotmin_ >> 6;
    if (a < shadow) {
        if (shadowMode_ == 1)
            return uint8_t(dotmax * a / shadow);
        return shadowMode_ == 0 ? uint8_t(dotmax) : 0;
    }
    if (a < highlight) {
        const uint8_t u = uint8_t(uint32_t(std::trunc(float(a - shadow) * xScale_)) & 0xFF);
        // An inner curve without an 8-bit side passes the level through.
        const uint8_t w = inner_ != nullptr ? Map8Of(*inner_, u) : u;
        return uint8_t(uint32_t(std::max(0.0f, std::trunc(float(w) * yScale_ + float(dotmax)))) & 0xFF);
    }
    switch (highlightMode_) {
    case 2:
        return 255;
    case 1:
        return uint8_t(dotmin + (a - highlight) * (255 - dotmin) / (256 - highlight));
    case 0:
        return uint8_t(dotmin);
    default:
        return 0;
    }
}

void CHighShadowCurve::Update16()
{
    // Copies the correction's values into the members Map16 and Map8 use, so a later change of the
    // correction has no effect until the next update.
    ReadParameters();
    if (inner_ != nullptr)
        inner_->Update16();
}

void CHighShadowCurve::Update8()
{
    ReadParameters();
    if (inner_ != nullptr)
        Update8Of(*inner_);
}

std::string CHighShadowCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters:\tHighlight %u\tShadow %u\tDotmax %u\tDotmin %u\n", unsigned(highlight_),
                 unsigned(shadow_), unsigned(dotmax_), unsigned(dotmin_));
    return line;
}

void CHighShadowCurve::DumpCurve(FILE* file, uint32_t step, uint32_t level, uint32_t number, int32_t type,
                                 const uint16_t* values)
{
    if (file == nullptr)
        return;
    step = std::max<uint32_t>(step, 1);
    if (DumpHeader(file, level, number, type))
        DumpSamples(file, step);
    // The stages are dumped for type 1, starting from all levels in order, and for type 2,
    // starting from the caller's values, which must then hold 16384 entries.
    if (type != 1 && (type != 2 || values == nullptr))
        return;
    std::vector<uint16_t> in = WorkTable();
    std::vector<uint16_t> out = WorkTable();
    if (in.empty() || out.empty()) {
        std::fprintf(file, "Failed to allocate memory; CHighShadowCurve::DumpCurve\n");
        return;
    }
    // The three stages appear one level deeper as No 1, 2 and 3: input scale, inner curve, output
    // scale. The inner curve receives the output of the first stage as its values.
    for (int32_t i = 0; i < kCurveLevels16; ++i)
        in[size_t(i)] = InputScale(type == 2 ? values[i] : uint16_t(i));
    std::fprintf(file, "%s\tLevel %u, No %i\n", "Ej cross", level + 1, 1);
    std::fprintf(file, "Parameters:\tX-scale %.3e\tShadow %u\tDotmax %u\n", double(xScale_), unsigned(shadow_),
                 unsigned(dotmax_));
    DumpLevels(file, in.data(), step);
    if (auto* inner = dynamic_cast<CCurve*>(inner_.get()))
        inner->DumpCurve(file, step, level + 1, 2, type, in.data());
    for (int32_t i = 0; i < kCurveLevels16; ++i) {
        const uint16_t w = inner_ != nullptr ? inner_->Map16(in[size_t(i)]) : in[size_t(i)];
        // Shows the output scale alone; the end modes of Map16 are not part of this table.
        out[size_t(i)] = OutputScale(w);
    }
    std::fprintf(file, "%s\tLevel %u, No %i\n", "Ej cross", level + 1, 3);
    std::fprintf(file, "Parameters:\tY-scale %.3e\tDotmin %u\tDotmax %u\tHighlight %u\n", double(yScale_),
                 unsigned(dotmin_), unsigned(dotmax_), unsigned(highlight_));
    DumpLevels(file, out.data(), step);
}

// ---- CAggregateCurve ------------------------------------------------------------------------

CAggregateCurve::CAggregateCurve(const std::vector<sCurveEntry>& entries)
{
    for (const auto& entry : entries)
        AddCurve(entry.curve, entry.mode);
}

// Curves and modes are parallel lists and have to grow together. A null curve may be added;
// mapping and updates skip it, and it keeps its place in the dump numbering.
void CAggregateCurve::AddCurve(std::shared_ptr<CCurveValues> curve, int32_t mode)
{
    curves_.push_back(std::move(curve));
    modes_.push_back(mode);
}

std::shared_ptr<CCurveValues> CAggregateCurve::GetCurve(size_t index) const
{
    return index < curves_.size() ? curves_[index] : nullptr;
}

void CAggregateCurve::Clear()
{
    curves_.clear();
    modes_.clear();
}

uint16_t CAggregateCurve::Map16(uint16_t a)
{
    // The running value may pass 16383 after an addition (a later subtraction can bring it
    // back); only what is returned is limited.
    int32_t base = std::min<int32_t>(a, kTop16);
    int32_t result = base;
    for (size_t i = 0; i < curves_.size(); ++i) {
        if (curves_[i] == nullptr)
            continue;
        // Mode 0 chains: the curve takes the running result, and its output becomes the new base.
        // Modes 1 and 2 add or subtract the curve's value at the base. From base 1000, adding 500
        // and then subtracting 200 gives 1300, with both curves asked for level 1000.
        switch (modes_[i]) {
        case 0:
            result = base = curves_[i]->Map16(uint16_t(result));
            break;
        case 1:
            result += curves_[i]->Map16(uint16_t(base));
            break;
        case 2: {
            const int32_t r = result - curves_[i]->Map16(uint16_t(base));
            // A set bit above the lower 14 means the value passed 16383.
            result = r < 0 ? 0 : (r & ~kTop16) != 0 ? kTop16 : r;
            break;
        }
        default:
            break;
        }
    }
    return uint16_t(std::min(result, kTop16));
}

uint8_t CAggregateCurve::Map8(uint8_t a)
{
    // The same modes on bytes. Additions may pass 255 here as well, since the limit comes at the
    // return.
    int32_t base = a;
    int32_t result = base;
    for (size_t i = 0; i < curves_.size(); ++i) {
        if (curves_[i] == nullptr)
            continue;
        switch (modes_[i]) {
        case 0:
            result = base = Map8Of(*curves_[i], uint8_t(result & 0xFF));
            break;
        case 1:
            result += Map8Of(*curves_[i], uint8_t(base));
            break;
        case 2:
            result = std::max(0, result - Map8Of(*curves_[i], uint8_t(base)));
            break;
        default:
            break;
        }
    }
    return uint8_t(std::min(result, kTop8));
}

void CAggregateCurve::Update16()
{
    for (auto& curve : curves_)
        if (curve != nullptr)
            curve->Update16();
}

void CAggregateCurve::Update8()
{
    for (auto& curve : curves_)
        if (curve != nullptr)
            Update8Of(*curve);
}

std::string CAggregateCurve::ParameterLine()
{
    std::string line;
    line += Format("Contain %i curves\n", int(curves_.size()));
    return line;
}

void CAggregateCurve::DumpCurve(FILE* file, uint32_t step, uint32_t level, uint32_t number, int32_t type,
                                const uint16_t* values)
{
    if (file == nullptr)
        return;
    step = std::max<uint32_t>(step, 1);
    if (DumpHeader(file, level, number, type))
        DumpSamples(file, step);
    // Type 1 shows each curve by itself with the same values; type 2 goes on to follow the values
    // through the chain.
    if (type == 1) {
        for (size_t i = 0; i < curves_.size(); ++i)
            if (auto* curve = dynamic_cast<CCurve*>(curves_[i].get()))
                curve->DumpCurve(file, step, level + 1, uint32_t(i + 1), type, values);
        return;
    }
    if (type != 2 || values == nullptr)
        return;
    std::vector<uint16_t> running = WorkTable();
    std::vector<uint16_t> base = WorkTable();
    if (running.empty() || base.empty()) {
        std::fprintf(file, "Failed to allocate memory; CAggregateCurve::DumpCurve\n");
        return;
    }
    for (int32_t i = 0; i < kCurveLevels16; ++i)
        running[size_t(i)] = base[size_t(i)] = std::min<uint16_t>(values[i], kTop16);
    for (size_t e = 0; e < curves_.size(); ++e) {
        if (curves_[e] == nullptr)
            continue;
        // Dumped before the curve is applied, so it shows the values that enter it.
        if (auto* curve = dynamic_cast<CCurve*>(curves_[e].get()))
            curve->DumpCurve(file, step, level + 1, uint32_t(e + 1), type, running.data());
        for (size_t i = 0; i < running.size(); ++i) {
            const int32_t r = running[i];
            switch (modes_[e]) {
            case 0:
                running[i] = base[i] = curves_[e]->Map16(uint16_t(r));
                break;
            case 1:
                // The sum is limited at each step here, unlike in Map16: 16000 + 1000 - 2000 gives
                // 14383 in the dump and 15000 there.
                running[i] = uint16_t(std::min(r + curves_[e]->Map16(base[i]), kTop16));
                break;
            case 2:
                running[i] = uint16_t(std::clamp(r - int32_t(curves_[e]->Map16(base[i])), 0, kTop16));
                break;
            default:
                break;
            }
        }
        DumpLevels(file, running.data(), step);
    }
}

// ---- the further curve kinds ----------------------------------------------------------------

void CNegativeCurve::FillTable16(uint16_t* table)
{
    // The fills do not use the point (x1_, y1_); it shows up in the parameter line, scaled by 64
    // to 14 bits.
    Identity16(table);
}

void CNegativeCurve::FillTable8(uint8_t* table)
{
    Identity8(table);
}

std::string CNegativeCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters (X1,Y1):\t(%.3e , %.3e)\n", double(x1_) * 64, double(y1_) * 64);
    return line;
}

void CSinglePointCurve::SetPoint(float x, float y)
{
    // A NaN or infinite coordinate would spread through the whole table, so the previous point is
    // kept.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        DebugLog("CSinglePointCurve::SetPoint - (%g, %g) is no point; kept", double(x), double(y));
        return;
    }
    x1_ = x;
    y1_ = y;
    Invalidate();
}

namespace {

// The single-point quadratic on a scale with top level `top`: through (0, 0), (b, a) and
// (top, top); a term over a zero span counts as 0.
double SinglePoint(double x, double b, double a, double top)
{
    // Both parts give a at x = b with a slope of 1, so they join smoothly. With b = 100 and a =
    // 60, x = 50 gives 50 * 0.2 + 0.004 * 2500 = 20. For b = 0 this branch is not reached with x
    // from 0 up, so nothing is divided by 0.
    if (x < b)
        return x * (1 - (2 * b - 2 * a) / b) + (b - a) / (b * b) * x * x;
    const double span = (top - b) * (top - b);
    return (span != 0 ? (b - a) / span * (x - b) * (x - b) : 0.0) + (x - b) + a;
}

}  // namespace

void CSinglePointCurve::FillTable16(uint16_t* table)
{
    const double b = 64.0 * x1_, a = 64.0 * y1_;
    for (int32_t i = 0; i < kCurveLevels16; ++i) {
        const double v = SinglePoint(i, b, a, kTop16);
        // A steep curve can leave the scale. A value that is not above 0 and below 16384 becomes 0
        // left of the point and the top level from the point on.
        table[i] = v > 0 && v < kCurveLevels16 ? uint16_t(v) : (i < b ? 0 : kTop16);
    }
}

void CSinglePointCurve::FillTable8(uint8_t* table)
{
    const double b = x1_, a = y1_;
    for (int32_t i = 0; i < kCurveLevels8; ++i) {
        const double v = SinglePoint(i, b, a, kTop8);
        table[i] = v > 0 && v < kCurveLevels8 ? uint8_t(v) : (i < b ? 0 : kTop8);
    }
}

uint16_t CSinglePointCurve::Map16(uint16_t level)
{
    // With pointActive_ off the level passes unchanged, without the limit to 16383 that the table
    // lookup applies.
    return pointActive_ ? CBufferedCurve::Map16(level) : level;
}

std::string CSinglePointCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters (X1,Y1):\t(%.3e , %.3e)\n", double(x1_) * 64, double(y1_) * 64);
    return line;
}

void CContrastBrightnessCurve::Update16()
{
    const double c = correction_ != nullptr ? correction_->Contrast : 0;
    const double b = correction_ != nullptr ? correction_->Brightness : 0;
    // Contrast -50 gives slope 0, -25 gives 0.5, 0 gives 1 and 30 gives 2; the two forms meet at
    // 0.
    slope_ = c < 0 ? (c + 50) / 50 : c / 30 + 1;
    // Chosen so that the input 8192 - 160 * b lands on 8192. With slope 2 and b = 0 the offset is
    // -8192 and the middle stays put; with slope 1 and b = 10 it is 1600.
    offset_ = 8192 - (8192 - 160 * b) * slope_;
}

uint16_t CContrastBrightnessCurve::Map16(uint16_t level)
{
    return Limit16(std::trunc(level * slope_ + offset_));
}

uint8_t CContrastBrightnessCurve::Map8(uint8_t level)
{
    // The level goes to the 14-bit scale by a plain factor of 64, so 255 enters as 16320 and not
    // as 16383.
    return Map16To8(uint16_t(level * 64));
}

std::string CContrastBrightnessCurve::ParameterLine()
{
    std::string line;
    line += Format("Parameters:\ta %.3e\tb %.3e\n", slope_, offset_);
    return line;
}

uint16_t CThresholdCurve::Map16(uint16_t level)
{
    // The threshold applies in Mode 3 alone; otherwise the level passes unchanged.
    if (correction_ == nullptr || correction_->Mode != 3)
        return level;
    // A level equal to the threshold counts as dark: with Threshold 128, 8192 gives 0 and 8193
    // gives 16383.
    return level > uint32_t(correction_->Threshold) * 64 ? kTop16 : 0;
}

uint8_t CThresholdCurve::Map8(uint8_t level)
{
    if (correction_ == nullptr || correction_->Mode != 3)
        return level;
    return level > correction_->Threshold ? 255 : 0;
}

// ---- dumps and registration -----------------------------------------------------------------

bool DumpCurveToFile(CCurve& curve, const std::string& name, uint32_t step, uint32_t level, int32_t type,
                     const uint16_t* values)
{
    const std::string path = CStreamFactory::GetDumpFilePath(name, 0);
    if (path.empty())
        return false;
    // Opened for appending, so repeated dumps under one name collect in one file. The deleter
    // closes it on return. The curve is not updated here; the dump shows the state of its last
    // update.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "a"), &std::fclose);
    if (file == nullptr) {
        DebugLog("Error! DumpCurveToFile() %s cannot be opened", path.c_str());
        return false;
    }
    curve.DumpCurve(file.get(), step, level, 1, type, values);
    return true;
}

namespace {

// Builds the curves behind the CCurveMaker interface. Curves made from a correction read it
// through a pointer at each update, so the correction has to outlive them. An inner curve and
// aggregate entries are shared with whoever else holds them.
class CToneCurveMaker : public CCurveMaker {
public:
    std::shared_ptr<CCurveValues> NewPointCurve() override { return std::make_shared<CPointCurve>(); }
    std::shared_ptr<CCurveValues> NewGammaCurve(CImageCorrection& correction) override
    {
        return std::make_shared<CGammaCurve>(&correction);
    }
    std::shared_ptr<CCurveValues> NewContrastCurve(CImageCorrection& correction) override
    {
        return std::make_shared<CContrastCurve>(&correction);
    }
    std::shared_ptr<CCurveValues> NewGammaNegCurve(int channel, CImageCorrection& correction) override
    {
        auto curve = std::make_shared<CGammaNegCurve>();
        curve->Set(channel, &correction);
        return curve;
    }
    std::shared_ptr<CCurveValues> NewHighShadowCurve(int channel, CImageCorrection& correction,
                                                     std::shared_ptr<CCurveValues> inner) override
    {
        return std::make_shared<CHighShadowCurve>(channel, &correction, std::move(inner));
    }
    std::shared_ptr<CCurveValues> NewAggregateCurve(const std::vector<sCurveEntry>& entries) override
    {
        return std::make_shared<CAggregateCurve>(entries);
    }
};

}  // namespace

// Code that creates curves through the maker interface gets the kinds above once this has run.
void RegisterToneCurves()
{
    SetCurveMaker(std::make_shared<CToneCurveMaker>());
}
