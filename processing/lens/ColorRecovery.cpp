/*
 * Fills marked pixels by growing colour inward from their unmarked surroundings, then damps the
 * result against the input. ColorRecovery insets the views for a CRecovery, whose constructor must
 * record lightness, chroma and copies before anything is filled. Run finds the marked regions; in
 * each, RecoverRegion lists proposals from Candidate and commits the cheapest tenth per round, and
 * a committed pixel becomes a source for its neighbours. The mask holds each pixel's state, while
 * cost and origin travel along with the copied colour. FinalPass must come last, since it rescales
 * the whole image.
 */
#include "processing/lens/ColorRecovery.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kNoSource = 0xFFFFFFFFu;
// A found source's cost never reaches the no-source mark: sums saturate just below it.
constexpr uint64_t kMaxCost = kNoSource - 1;
constexpr int32_t kFinalPasses = 20;
constexpr uint16_t kNormalGrey = 16383;

// A free pixel can give colour, a marked one waits to be filled, and a pending one is already
// listed, which keeps it from being added twice.
enum : uint8_t { kFree = 0, kMarked = 1, kPending = 2 };

// A proposal to fill (x, y): the colour to copy, the pixel it first came from, and the cost summed
// over the whole chain of copies.
struct sCandidate {
    uint32_t cost;
    int32_t originX;
    int32_t originY;
    uint16_t colour[3];
    int32_t x;
    int32_t y;
};

double Luminance(double r, double g, double b) { return 0.21 * r + 0.72 * g + 0.07 * b; }

class CRecovery {
public:
    CRecovery(const CRGBView& image, const CMaskView& mask, int32_t radius)
        : fImage(image),
          fMap(mask),
          fRadius(radius),
          fBackup(image),
          fMaskCopy(mask),
          fLightChroma(image.fWidth, image.fHeight),
          fCost(image.fWidth, image.fHeight, 0),
          fOrigin(image.fWidth, image.fHeight)
    {
        for (int32_t y = 0; y < image.fHeight; ++y) {
            const uint16_t* p = image.Row(y);
            uint32_t* lc = fLightChroma.Row(y);
            int32_t* o = fOrigin.Row(y);
            for (int32_t x = 0; x < image.fWidth; ++x, p += 3, lc += 2, o += 2) {
                const uint32_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
                lc[0] = hi / 2 + lo / 2;
                lc[1] = hi == 0 ? 0 : hi - lo;
                o[0] = x;
                o[1] = y;
            }
        }
    }

    // A filled region is free afterwards, so the scan does not start it again. With a mask of 0
    // and 1 a region fails only when it covers the whole view.
    void Run()
    {
        for (int32_t y = 0; y < fImage.fHeight; ++y)
            for (int32_t x = 0; x < fImage.fWidth; ++x)
                if (*fMap.Pixel(x, y) == kMarked && !RecoverRegion(x, y))
                    return;
        FinalPass();
    }

private:
    uint8_t& Map(int32_t x, int32_t y) const { return *fMap.Pixel(x, y); }
    bool Inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < fImage.fWidth && y < fImage.fHeight; }

    // False when the region has no border pixel: then nothing can be recovered at all.
    bool RecoverRegion(int32_t seedX, int32_t seedY)
    {
        std::vector<std::pair<int32_t, int32_t>> region, stack{{seedX, seedY}};
        Map(seedX, seedY) = kPending;
        while (!stack.empty()) {
            const auto [x, y] = stack.back();
            stack.pop_back();
            region.emplace_back(x, y);
            const int32_t next[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
            for (const auto& n : next)
                if (Inside(n[0], n[1]) && Map(n[0], n[1]) == kMarked) {
                    Map(n[0], n[1]) = kPending;
                    stack.emplace_back(n[0], n[1]);
                }
        }
        // The growth below queues only marked pixels, so the flood's visited marks must be taken
        // back first.
        for (const auto& [x, y] : region)
            Map(x, y) = kMarked;
        std::vector<std::pair<int32_t, int32_t>> border;
        // Only a free neighbour makes a border, not the view's edge; the break keeps a pixel with
        // several from being listed twice.
        for (const auto& [x, y] : region) {
            const int32_t next[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
            for (const auto& n : next)
                if (Inside(n[0], n[1]) && Map(n[0], n[1]) == kFree) {
                    border.emplace_back(x, y);
                    break;
                }
        }
        std::vector<sCandidate> list;
        for (const auto& [x, y] : border) {
            Map(x, y) = kPending;
            list.push_back(Candidate(x, y));
        }
        if (list.empty()) {
            DebugLog("Defringe has removed all pixels, color recovery impossible!");
            return false;
        }
        std::vector<std::pair<int32_t, int32_t>> committed, queued;
        // Each round sorts the list by descending cost, stably. What stays of the list after
        // a round is still sorted, so the round's stable sort is the stable merge of that
        // part with the newly added candidates, sorted on their own.
        const auto higher = [](const sCandidate& a, const sCandidate& b) { return a.cost > b.cost; };
        size_t sorted = 0;
        while (!list.empty()) {
            std::stable_sort(list.begin() + std::ptrdiff_t(sorted), list.end(), higher);
            std::inplace_merge(list.begin(), list.begin() + std::ptrdiff_t(sorted), list.end(), higher);
            // At least one is taken so that the loop ends: 25 entries commit 2, 7 entries commit
            // 1.
            const size_t count = std::max<size_t>(1, list.size() / 10);
            committed.clear();
            // The cheapest sit at the end, so the resize below drops them without moving the rest.
            // Among equal costs the later added go first.
            for (size_t i = list.size() - count; i < list.size(); ++i) {
                const sCandidate& c = list[i];
                std::copy(c.colour, c.colour + 3, fImage.Pixel(c.x, c.y));
                *fCost.Pixel(c.x, c.y) = c.cost;
                // Passing on the first origin makes fRadius limit the distance to the real source,
                // however many copies lie between.
                fOrigin.Pixel(c.x, c.y)[0] = c.originX;
                fOrigin.Pixel(c.x, c.y)[1] = c.originY;
                Map(c.x, c.y) = kFree;
                committed.emplace_back(c.x, c.y);
            }
            list.resize(list.size() - count);
            sorted = list.size();
            queued.clear();
            for (const auto& [x, y] : committed) {
                const int32_t next[4][2] = {{x - 1, y}, {x, y - 1}, {x + 1, y}, {x, y + 1}};
                for (const auto& n : next)
                    if (Inside(n[0], n[1]) && Map(n[0], n[1]) == kMarked) {
                        Map(n[0], n[1]) = kPending;
                        queued.emplace_back(n[0], n[1]);
                    }
            }
            // Costs are taken once the whole batch is free, so new candidates can draw on all of
            // it. Entries already listed are not recomputed.
            for (const auto& [x, y] : queued)
                list.push_back(Candidate(x, y));
        }
        return true;
    }

    // Searches the 5 x 5 window around (x, y), cut at the view's edges, for the free pixel with
    // the lowest total cost. On equal costs the first in row order wins.
    sCandidate Candidate(int32_t x, int32_t y) const
    {
        // Stays as it is when no source qualifies: the pixel is filled white with itself as
        // origin. Such entries sort to the front, and a pixel that later copies from one gets the
        // cost kMaxCost.
        sCandidate best{kNoSource, x, y, {65535, 65535, 65535}, x, y};
        const uint32_t* target = fLightChroma.Pixel(x, y);
        bool found = false;
        const int32_t x1 = std::min(x + 3, fImage.fWidth), y1 = std::min(y + 3, fImage.fHeight);
        for (int32_t sy = std::max(y, 2) - 2; sy < y1; ++sy)
            for (int32_t sx = std::max(x, 2) - 2; sx < x1; ++sx) {
                if (Map(sx, sy) != kFree)
                    continue;
                const int32_t* origin = fOrigin.Pixel(sx, sy);
                if (std::max(std::abs(x - origin[0]), std::abs(y - origin[1])) > fRadius)
                    continue;
                // The match compares the input's lightness and chroma at both places, not the
                // filled colour. Target (1000, 500) and source (900, 650) with cost 300 give 100 +
                // 150 + 300 = 550.
                const uint32_t* source = fLightChroma.Pixel(sx, sy);
                const uint64_t cost = std::min<uint64_t>(
                    uint64_t(target[0] > source[0] ? target[0] - source[0] : source[0] - target[0]) +
                        (target[1] > source[1] ? target[1] - source[1] : source[1] - target[1]) +
                        *fCost.Pixel(sx, sy),
                    kMaxCost);
                if (found && cost >= best.cost)
                    continue;
                found = true;
                const uint16_t* colour = fImage.Pixel(sx, sy);
                best = {uint32_t(cost), origin[0], origin[1], {colour[0], colour[1], colour[2]}, x, y};
            }
        return best;
    }

    // Scales each pixel to the luminance of one grey, so that only colour differences remain; a
    // black pixel becomes grey.
    static void NormaliseLuminance(const CRGBView& view)
    {
        const RGB16 grey{kNormalGrey, kNormalGrey, kNormalGrey};
        for (int32_t y = 0; y < view.fHeight; ++y) {
            uint16_t* p = view.Row(y);
            for (int32_t x = 0; x < view.fWidth; ++x, p += 3) {
                const RGB16 c = RecoverColor(grey, {p[0], p[1], p[2]}, false);
                std::copy(c.begin(), c.end(), p);
            }
        }
    }

    // (sum of |2c - a - b| over the channels) / 3, a and b the pixels `step` samples before and after.
    static int32_t Measure(const uint16_t* p, int64_t step)
    {
        int32_t sum = 0;
        for (int c = 0; c < 3; ++c)
            sum += std::abs(2 * int32_t(p[c]) - p[c - step] - p[c + step]);
        return sum / 3;
    }

    // The mean of the four neighbours of the sample at p (pixels 3 samples apart, rows
    // `stride` samples apart), truncated.
    static int32_t Mean(const uint16_t* p, int64_t stride) { return (int32_t(p[-3]) + p[3] + p[-stride] + p[stride]) / 4; }

    // One damping step of the pixel at p: the measure looks `measureStep` samples before and
    // after it, the neighbours' means `acrossStep` samples before and after it (left and right
    // for the vertical measure, up and down for the horizontal one).
    static void Damp(uint16_t* p, int32_t backupMeasure, int64_t measureStep, int64_t acrossStep, int64_t stride)
    {
        const int32_t current = Measure(p, measureStep);
        if (backupMeasure >= current)
            return;
        // Here current is above backupMeasure and so above 0, which the division needs; the gain
        // lies in -2048..0. Measures of 30 (backup) and 60 give -1024, and with m = 1000 and
        // around = 1800 the value is 1000 - 1024 * 200 / 4096 = 950.
        const int32_t gain =
            std::clamp<int32_t>(int32_t((int64_t(backupMeasure) - current) * 4096 / current), -4096, 4096) / 2;
        int32_t value[3];
        for (int c = 0; c < 3; ++c) {
            const int32_t m = Mean(p + c, stride);
            // These means reach two pixels from p, hence the two-pixel inset of the visits in
            // FinalPass.
            const int32_t around = Mean(p + c - acrossStep, stride) + Mean(p + c + acrossStep, stride);
            value[c] = std::clamp<int32_t>(int32_t(m + int64_t(gain) * (2 * m - around) / 4096), 0, 65535);
        }
        for (int c = 0; c < 3; ++c)
            p[c] = uint16_t(value[c]);
    }

    void FinalPass()
    {
        // Both are rescaled whole, unmarked pixels included, so that their measures compare at one
        // luminance. The image leaves at this level, not at the input's.
        NormaliseLuminance(fBackup);
        NormaliseLuminance(fImage);
        const int32_t w = fImage.fWidth, h = fImage.fHeight;
        const int64_t stride = fImage.fStride;
        // The visited pixels (marked at the start, two pixels inside), in row order, with the
        // backup's two measures.
        struct sVisit {
            int32_t x, y;
            int32_t vertical, horizontal;
        };
        std::vector<sVisit> visits;
        for (int32_t y = 2; y <= h - 3; ++y)
            for (int32_t x = 2; x <= w - 3; ++x)
                if (*fMaskCopy.Pixel(x, y) != 0) {
                    const uint16_t* b = fBackup.Pixel(x, y);
                    visits.push_back({x, y, Measure(b, fBackup.fStride), Measure(b, 3)});
                }
        // The damping works in place: later pixels, and the second call on the same pixel, read
        // values already changed, so the visiting order affects the result.
        for (int32_t pass = 0; pass < kFinalPasses; ++pass)
            for (const sVisit& v : visits) {
                uint16_t* p = fImage.Pixel(v.x, v.y);
                Damp(p, v.vertical, stride, 3, stride);
                Damp(p, v.horizontal, 3, stride, stride);
            }
    }

    CRGBView fImage;
    CMaskView fMap;
    int32_t fRadius;
    COwnedRGBView fBackup;
    // The mask before filling; fMap no longer tells which pixels were marked once they are free.
    COwnedMaskView fMaskCopy;
    COwnedImageView<uint32_t, 2> fLightChroma;
    COwnedImageView<uint32_t, 1> fCost;
    COwnedImageView<int32_t, 2> fOrigin;
};

}  // namespace

void ColorRecovery(int32_t margin, int32_t reach, const CRGBView& image, const CMaskView& mask)
{
    UImageView::CheckConsistent(image, mask);
    // Margin pixels are neither filled nor used as sources, as CRecovery sees only the inner view.
    const CRGBView inner = image.SubView(margin, margin, image.fWidth - 2 * margin, image.fHeight - 2 * margin);
    const CMaskView innerMask = mask.SubView(margin, margin, mask.fWidth - 2 * margin, mask.fHeight - 2 * margin);
    CRecovery(inner, innerMask, reach - margin).Run();
}

RGB16 RecoverColor(const RGB16& a, const RGB16& b, bool limitChroma)
{
    const double ya = Luminance(a[0], a[1], a[2]);
    const double o = ya / Luminance(b[0], b[1], b[2]);
    // Catches a black b (infinite or NaN ratio) and a black a (ratio 0).
    if (!std::isnormal(o) || o < 0) {
        const uint16_t grey = uint16_t(std::clamp(ya, 0.0, 65535.0));
        return {grey, grey, grey};
    }
    double c[3] = {b[0] * o, b[1] * o, b[2] * o};
    const bool aGrey = a[0] == a[1] && a[1] == a[2];
    const bool bGrey = c[0] == c[1] && c[1] == c[2];
    // A grey on either side has a spread of 0, which the divisions by s and t below cannot take.
    if (limitChroma && !aGrey && !bGrey) {
        const double t = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
        const double s = double(std::max({a[0], a[1], a[2]})) - std::min({a[0], a[1], a[2]});
        const double mu = (c[0] + c[1] + c[2]) / 3;
        // The spread t is brought to at most 1.1 s: t = 3000 and s = 1000 give v = 1.1 * 1000 /
        // 3000 and a spread of 1100. Below the limit v is 1 up to rounding.
        const double v = std::min(t / s, 1.1) * s / t;
        for (double& x : c)
            x = (x - mu) * v + mu;
        const double y = Luminance(c[0], c[1], c[2]);
        if (y > 0)
            for (double& x : c)
                x *= ya / y;
    }
    // Clip each channel in turn at 65535 and raise the channels not yet clipped so that the
    // luminance stays.
    static constexpr double kWeight[3] = {0.21, 0.72, 0.07};
    static constexpr double kBound[3] = {0.21 * 65535, 0.72 * 65535, 0.07 * 65535};
    bool clipped[3] = {false, false, false};
    // Red and green are tested again because clipping a later channel raises them. A clipped
    // channel sits at its bound and fails the strict test.
    for (int channel : {0, 1, 2, 0, 1}) {
        if (!(kWeight[channel] * c[channel] > kBound[channel]))
            continue;
        c[channel] = 65535;
        clipped[channel] = true;
        // With c = (100000, 10000, 0) and ya = 28200, red is clipped: fixed = 13762.35, free =
        // 7200, and green is scaled by 14437.65 / 7200 to about 20052.
        double fixed = 0, free = 0;
        for (int i = 0; i < 3; ++i)
            (clipped[i] ? fixed : free) += kWeight[i] * c[i];
        if (free > 0)
            for (int i = 0; i < 3; ++i)
                if (!clipped[i])
                    c[i] *= (ya - fixed) / free;
    }
    RGB16 result;
    for (int i = 0; i < 3; ++i)
        result[i] = uint16_t(std::clamp(c[i], 0.0, 65535.0));
    return result;
}
