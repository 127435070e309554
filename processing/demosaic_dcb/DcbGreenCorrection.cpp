// Green at the red and blue sites of fImageDir once more, from the direction codes: the
// correction mixes the vertical and horizontal green means by how strongly the codes around
// the site vote vertical; its contrast form adds each direction's second difference of the
// site's own colour; the refinement rebuilds green from colour ratios along both directions
// and limits what overshoots the neighbours. Only green is written, and only at red and blue
// sites; every value goes through Dcb::ToSample.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <vector>

namespace {

enum class eWeightForm { k16, k44, k40 };

struct sWeight {
    int32_t t;  // the vertical vote
    int32_t k;  // the whole vote; k - t is the horizontal one
};

// The vote at pixel p of an image w pixels wide (4 values a pixel, the code last). Every form
// reads up to two pixels away.
sWeight DirectionWeight(const uint16_t* image, int32_t w, int64_t p, eWeightForm form)
{
    auto d = [&](int dr, int dc) { return int32_t(image[(p + int64_t(dr) * w + dc) * 4 + 3]); };
    const int32_t direct = d(-1, 0) + d(1, 0) + d(0, -1) + d(0, 1);
    const int32_t twoAway = d(-2, 0) + d(2, 0) + d(0, -2) + d(0, 2);
    switch (form) {
    case eWeightForm::k16: return {4 * d(0, 0) + 2 * direct + twoAway, 16};
    case eWeightForm::k44: {
        const int32_t diagonal = d(-1, -1) + d(-1, 1) + d(1, -1) + d(1, 1);
        return {16 * d(0, 0) + 4 * direct + 2 * diagonal + twoAway, 44};
    }
    case eWeightForm::k40: break;
    }
    // At most 40 of 44: some of the horizontal estimate always remains.
    return {16 * d(0, 0) + 4 * direct + 2 * twoAway, 44};
}

eWeightForm CorrectionForm(int32_t weight)
{
    return weight == 0 ? eWeightForm::k16 : weight == 1 ? eWeightForm::k44 : eWeightForm::k40;
}

// Rows first .. height - first - 1, the red and blue sites from column first while below
// width - first: visit(r, c, p).
template <class Visit>
void SiteSweep(const CDcbInterpolation& dcb, int32_t first, Visit visit)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    for (int32_t r = first; r <= h - first - 1; ++r) {
        for (int32_t c = first + ((r - first) & 1); c < w - first; c += 2)
            visit(r, c, int64_t(r) * w + c);
    }
}

// The sites of SiteSweep a row at a time in vector code (only where CandidateVectorWidth is
// 512), the green correction of the form with the contrast terms or without, each site's vote
// into the trace map (where it is asked for); lowest and highest widen to the votes. The
// corrections read only the greens of green sites, own colours and codes, none of which they
// write, so a row's sites may go together.
void VectorSweep(CDcbInterpolation& dcb, int32_t first, eWeightForm form, bool contrast, int32_t traceIndex,
                 int32_t& lowest, int32_t& highest)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    uint16_t* image = dcb.fImageDir.get();
    const bool trace = dcb.fTrace != nullptr && traceIndex >= 0 && traceIndex < 3;
    const int formIndex = form == eWeightForm::k16 ? 0 : form == eWeightForm::k44 ? 1 : 2;
    for (int32_t r = first; r <= h - first - 1; ++r) {
        const int32_t c0 = first + ((r - first) & 1);
        if (c0 >= w - first)
            continue;
        const int32_t sites = (w - first - 1 - c0) / 2 + 1;
        const int64_t p0 = int64_t(r) * w + c0;
        Dcb::GreenCorrectionRow512(image, w, p0, sites, formIndex, contrast, CDcbInterpolation::ColorAt(r, c0),
                                   trace ? dcb.fTrace.get() + p0 * 3 + traceIndex : nullptr, lowest, highest);
    }
}

void Trace(CDcbInterpolation& dcb, int64_t p, int32_t traceIndex, int32_t t)
{
    if (dcb.fTrace != nullptr && traceIndex >= 0 && traceIndex < 3)
        dcb.fTrace[p * 3 + traceIndex] = uint8_t(t);
}

// The green ratio estimate along one direction (step: pixels between neighbours on it) at a
// site whose own value x is at least 2: (5 f0 + 3 f1 + f2 + 3 f3 + f4) / 13.
double RatioEstimate(const uint16_t* image, int64_t p, int64_t step, int own, double x)
{
    auto g = [&](int64_t k) { return double(image[(p + k * step) * 4 + 1]); };
    const double xBefore = image[(p - 2 * step) * 4 + own];
    const double xAfter = image[(p + 2 * step) * 4 + own];
    const double f0 = (g(-1) + g(1)) / (2 * x);
    double f1 = f0, f2 = f0, f3 = f0, f4 = f0;
    if (xBefore != 0) {
        f1 = 2 * g(-1) / (xBefore + x);
        f2 = (g(-1) + g(-3)) / (2 * xBefore);
    }
    if (xAfter != 0) {
        f3 = 2 * g(1) / (xAfter + x);
        f4 = (g(1) + g(3)) / (2 * xAfter);
    }
    return (5 * f0 + 3 * f1 + f2 + 3 * f3 + f4) / 13;
}

// The overshoot limit of the refinement for the new green at site p (its green still the old
// one): within its two direction neighbours' greens, or outside them, the eight neighbours'
// range bounds it unless red and blue both peak (or both dip) at the site as well.
uint16_t LimitOvershoot(const uint16_t* image, int32_t w, int64_t p, uint16_t fresh, bool oldRule)
{
    uint16_t lo = 65535;
    uint16_t hi = 0;
    for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
            if (dr == 0 && dc == 0)
                continue;
            const uint16_t g = image[(p + int64_t(dr) * w + dc) * 4 + 1];
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
    }
    auto limit = [&](uint16_t v) { return std::clamp(v, lo, hi); };
    if (oldRule)
        return limit(fresh);
    const int64_t step = image[p * 4 + 3] == 1 ? w : 1;
    const uint16_t* a = image + (p - step) * 4;
    const uint16_t* b = image + (p + step) * 4;
    const uint16_t* centre = image + p * 4;
    if (fresh >= std::min(a[1], b[1]) && fresh <= std::max(a[1], b[1]))
        return limit(fresh);
    int64_t product[3];
    for (int q = 0; q < 3; ++q)
        product[q] = (int64_t(a[q]) - centre[q]) * (int64_t(centre[q]) - b[q]);
    if (product[0] < 0 && product[2] < 0)
        return fresh;
    const bool allPositive = product[0] > 0 && product[1] > 0 && product[2] > 0;
    const bool allNegative = product[0] < 0 && product[1] < 0 && product[2] < 0;
    return allPositive || allNegative ? limit(centre[1]) : limit(fresh);
}

}  // namespace

void CDcbInterpolation::DoCorrection(int32_t first, int32_t traceIndex)
{
    uint16_t* image = fImageDir.get();
    if (image == nullptr)
        return;
    // The vote reads two pixels away, so no site is nearer the edge than that.
    first = std::max(first, int32_t(2));
    const eWeightForm form = CorrectionForm(fCorrectionWeight);
    const int32_t w = fDirWidth;
    int32_t lowest = 65535;
    int32_t highest = 0;
    if (Dcb::CandidateVectorWidth() >= 512) {
        VectorSweep(*this, first, form, false, traceIndex, lowest, highest);
        if (fLogLevel > 9)
            DebugTrace("DoCorrection curMin=%d curmax=%d", int(lowest), int(highest));
        return;
    }
    SiteSweep(*this, first, [&](int32_t, int32_t, int64_t p) {
        const sWeight v = DirectionWeight(image, w, p, form);
        const double vertical = (double(image[(p - w) * 4 + 1]) + image[(p + w) * 4 + 1]) / 2;
        const double horizontal = (double(image[(p - 1) * 4 + 1]) + image[(p + 1) * 4 + 1]) / 2;
        image[p * 4 + 1] = Dcb::ToSample((v.t * vertical + (v.k - v.t) * horizontal) / v.k);
        Trace(*this, p, traceIndex, v.t);
        lowest = std::min(lowest, v.t);
        highest = std::max(highest, v.t);
    });
    if (fLogLevel > 9)
        DebugTrace("DoCorrection curMin=%d curmax=%d", int(lowest), int(highest));
}

void CDcbInterpolation::DoContrastCorrection(int32_t traceIndex)
{
    uint16_t* image = fImageDir.get();
    if (image == nullptr)
        return;
    const eWeightForm form = fCorrectionWeight == 1 ? eWeightForm::k44 : eWeightForm::k16;
    const int32_t w = fDirWidth;
    if (Dcb::CandidateVectorWidth() >= 512) {
        int32_t lowest = 65535;
        int32_t highest = 0;
        VectorSweep(*this, 4, form, true, traceIndex, lowest, highest);
        return;
    }
    SiteSweep(*this, 4, [&](int32_t r, int32_t c, int64_t p) {
        const int own = ColorAt(r, c);
        auto at = [&](int64_t k, int q) { return double(image[(p + k) * 4 + q]); };
        const sWeight v = DirectionWeight(image, w, p, form);
        const double x = at(0, own);
        const double vertical = (at(-w, 1) + at(w, 1)) / 2 + x - (at(-2 * w, own) + at(2 * w, own)) / 2;
        const double horizontal = (at(-1, 1) + at(1, 1)) / 2 + x - (at(-2, own) + at(2, own)) / 2;
        image[p * 4 + 1] = Dcb::ToSample((v.t * vertical + (v.k - v.t) * horizontal) / v.k);
        Trace(*this, p, traceIndex, v.t);
    });
}

bool CDcbInterpolation::DoRefined(int32_t traceIndex)
{
    uint16_t* image = fImageDir.get();
    if (image == nullptr)
        return false;
    const eWeightForm form = CorrectionForm(fCorrectionWeight);
    const int32_t w = fDirWidth;
    int64_t unchanged = 0;
    if (Dcb::CandidateVectorWidth() >= 512) {
        // A site reads the greens of its eight neighbours and of pixels one and three away
        // along both directions; those in its own row are greens of green pixels, which the
        // pass never writes, and its diagonal neighbours are sites of the rows above (already
        // refined, as the plain sweep finds them) and below (not yet). So a row's greens come
        // from the image as the rows before it left it and are stored once the row is done,
        // which gives every site the values the plain sweep reads.
        const bool trace = fTrace != nullptr && traceIndex >= 0 && traceIndex < 3;
        const int formIndex = form == eWeightForm::k16 ? 0 : form == eWeightForm::k44 ? 1 : 2;
        std::vector<uint16_t> greens(size_t(std::max(w, int32_t(0))) / 2 + 16);
        for (int32_t r = 4; r <= fDirHeight - 5; ++r) {
            const int32_t c0 = 4 + ((r - 4) & 1);
            if (c0 >= w - 4)
                continue;
            const int32_t sites = (w - 5 - c0) / 2 + 1;
            const int64_t p0 = int64_t(r) * w + c0;
            unchanged += Dcb::RefinedGreenRow512(image, w, p0, sites, formIndex, fUseOldRefinement, ColorAt(r, c0),
                                                 trace ? fTrace.get() + p0 * 3 + traceIndex : nullptr, greens.data());
            Dcb::StoreSiteGreens512(image, p0, sites, greens.data());
        }
    } else {
        SiteSweep(*this, 4, [&](int32_t r, int32_t c, int64_t p) {
            const int own = ColorAt(r, c);
            const uint16_t x = image[p * 4 + own];
            const uint16_t before = image[p * 4 + 1];
            const sWeight v = DirectionWeight(image, w, p, form);
            Trace(*this, p, traceIndex, v.t);
            uint16_t green = x;
            // A site of 0 or 1 has no ratio to speak of: it keeps its own value as green.
            if (x >= 2) {
                const double vertical = RatioEstimate(image, p, w, own, x);
                const double horizontal = RatioEstimate(image, p, 1, own, x);
                const uint16_t fresh = Dcb::ToSample(x * (v.t * vertical + (v.k - v.t) * horizontal) / v.k);
                green = LimitOvershoot(image, w, p, fresh, fUseOldRefinement);
            }
            image[p * 4 + 1] = green;
            unchanged += green == before ? 1 : 0;
        });
    }
    if (fLogLevel > 1) {
        const uint64_t pixels = PixelCount();
        DebugTrace("CDcbInterpolation::DoRefined %g %% greens UseOldRefinement=%d",
                   pixels == 0 ? 0.0 : 100.0 * (double(pixels) - double(unchanged)) / double(pixels),
                   int(fUseOldRefinement));
    }
    return true;
}
