/*
 * Halves and enlarges single-channel float levels with one of several filters. Downscale and
 * UpscaleToSize read the method key and pass the level to a reduction or an expansion, which
 * checks its input first. Apart from the box reductions, which write their result directly, each
 * filter is described by two tap tables, one for the width and one for the height, that Separable
 * applies. The table builders settle all edge handling, so Separable reads the indices without
 * checking them. The only state kept between calls is the flag that limits the warning about an
 * unknown method.
 */
#include "processing/tone/clarity/PyramidScaling.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/clarity/Clarity.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

// The cast is valid only for float levels, which is why the public functions call IsFloatLevel or
// CheckTarget before any row is read.
float* Row(CGenImage& image, int32_t y) { return reinterpret_cast<float*>(image.GetRow(y)); }
const float* Row(const CGenImage& image, int32_t y) { return reinterpret_cast<const float*>(image.GetRow(y)); }

// One output position of a separable pass: up to five input positions and their weights.
struct sTaps {
    int32_t count = 0;
    int32_t index[5] = {};
    float weight[5] = {};
    // There is no bounds check: a builder may add at most five taps per position. The same index
    // may occur twice after clamping or mirroring; Separable then simply adds both weights.
    void Add(int32_t i, float w)
    {
        index[count] = i;
        weight[count] = w;
        ++count;
    }
};
using TapTable = std::vector<sTaps>;

// Index beyond an edge: mirrored with the edge sample repeated (-1 -> 0, -2 -> 1), or the
// edge sample itself; always inside 0 .. n - 1.
int32_t Mirror(int32_t i, int32_t n)
{
    // For n = 5, index 5 becomes 4 and 6 becomes 3. The final clamp matters for very short sides:
    // with n = 1, index -2 mirrors to 1, which is still outside.
    if (i < 0)
        i = -i - 1;
    else if (i >= n)
        i = 2 * n - 1 - i;
    return std::clamp(i, 0, n - 1);
}
int32_t Clamp(int32_t i, int32_t n) { return std::clamp(i, 0, n - 1); }

// Applies the row taps (width = row taps) to every row, then the column taps over those rows.
std::unique_ptr<CGenImage> Separable(const CGenImage& image, const TapTable& rows, const TapTable& columns)
{
    // The table lengths set the output size. Row indices must lie within the image width and
    // column indices within its height, as the intermediate level keeps the input height.
    const int32_t ow = int32_t(rows.size()), oh = int32_t(columns.size());
    std::unique_ptr<CGenImage> t = NewFloatLevel(ow, image.fHeight);
    for (int32_t y = 0; y < image.fHeight; ++y) {
        const float* s = Row(image, y);
        float* o = Row(*t, y);
        for (int32_t j = 0; j < ow; ++j) {
            const sTaps& taps = rows[size_t(j)];
            float acc = taps.weight[0] * s[taps.index[0]];
            for (int32_t k = 1; k < taps.count; ++k)
                acc += taps.weight[k] * s[taps.index[k]];
            o[j] = acc;
        }
    }
    std::unique_ptr<CGenImage> out = NewFloatLevel(ow, oh);
    for (int32_t i = 0; i < oh; ++i) {
        const sTaps& taps = columns[size_t(i)];
        float* o = Row(*out, i);
        const float w0 = taps.weight[0];
        const float* r0 = Row(*t, taps.index[0]);
        // The first tap assigns instead of adding, because the new level is not cleared; the
        // remaining taps then accumulate on top. Working on whole rows keeps the column pass in
        // memory order.
        for (int32_t x = 0; x < ow; ++x)
            o[x] = w0 * r0[x];
        for (int32_t k = 1; k < taps.count; ++k) {
            const float w = taps.weight[k];
            const float* r = Row(*t, taps.index[k]);
            for (int32_t x = 0; x < ow; ++x)
                o[x] += w * r[x];
        }
    }
    return out;
}

// The parity of n decides where an output sample sits. For even n it lies between samples 2j and
// 2j + 1 and takes four taps; for odd n it lies on sample 2j and takes five. With n = 6, j = 2
// reads 3, 4, 5 and 6, the last mirrored to 5; with n = 5, j = 2 reads 2, 3, 4, then 4 and 3
// again.
TapTable GaussReduceTaps(int32_t n, const sGaussKernels& k)
{
    TapTable table(static_cast<size_t>((n + 1) / 2));
    for (int32_t j = 0; j < int32_t(table.size()); ++j) {
        if (n % 2 == 0) {
            for (int32_t l = 0; l < 4; ++l)
                table[size_t(j)].Add(Mirror(2 * j + l - 1, n), k.k4[size_t(l)]);
        } else {
            for (int32_t l = 0; l < 5; ++l)
                table[size_t(j)].Add(Mirror(2 * j + l - 2, n), k.k5[size_t(l)]);
        }
    }
    return table;
}

// The weights sum to 1, so a reduction keeps a constant level constant.
constexpr float kBurtAdelson[5] = {-0.15f, 0.25f, 0.8f, 0.25f, -0.15f};
// The even entries sum to 1 but the odd ones to 1.15, so the expansion depends on AddNormalised to
// keep brightness equal between even and odd positions.
constexpr float kPolyphase[9] = {-0.15f, 0.05f, 0.25f, 0.525f, 0.8f, 0.525f, 0.25f, 0.05f, -0.15f};

// Centred on sample 2j for even n too, and the edge sample is repeated rather than mirrored. With
// n = 6, j = 2 reads 2, 3, 4, 5, 5, so sample 5 gets 0.25 - 0.15 = 0.1.
TapTable BurtAdelsonReduceTaps(int32_t n)
{
    TapTable table(static_cast<size_t>((n + 1) / 2));
    for (int32_t j = 0; j < int32_t(table.size()); ++j)
        for (int32_t l = 0; l < 5; ++l)
            table[size_t(j)].Add(Clamp(2 * j + l - 2, n), kBurtAdelson[l]);
    return table;
}

// Expansion of n samples to target (at most 2n) positions.
TapTable GaussExpandTaps(int32_t n, int32_t target, const sGaussKernels& k)
{
    TapTable table(static_cast<size_t>(target));
    for (int32_t p = 0; p < target; ++p) {
        const int32_t j = p / 2;
        sTaps& t = table[size_t(p)];
        // The parity of the target mirrors the choice in GaussReduceTaps. For an even target every
        // position lies between two input samples: p = 3 takes sample 1 with near and sample 2
        // with far. For an odd target even positions lie on a sample and odd ones midway. Each set
        // of weights sums to 1, so repeating an edge sample keeps the total.
        if (target % 2 == 0) {
            t.Add(Clamp(j, n), k.near);
            t.Add(Clamp(p % 2 == 0 ? j - 1 : j + 1, n), k.far);
        } else if (p % 2 == 0) {
            t.Add(Clamp(j - 1, n), k.g);
            t.Add(Clamp(j, n), k.e);
            t.Add(Clamp(j + 1, n), k.g);
        } else {
            t.Add(Clamp(j, n), 0.5f);
            t.Add(Clamp(j + 1, n), 0.5f);
        }
    }
    return table;
}

// Keeps the taps inside 0 .. n - 1 and divides their weights by the sum of those kept.
void AddNormalised(sTaps& t, const int32_t* index, const float* weight, int32_t count, int32_t n)
{
    // The sum must be complete before the first division, hence two passes. It stays positive
    // because sample p / 2 is kept whenever the target is at most 2n, and the negative weights
    // never outweigh it.
    float sum = 0;
    for (int32_t l = 0; l < count; ++l)
        if (index[l] >= 0 && index[l] < n)
            sum += weight[l];
    for (int32_t l = 0; l < count; ++l)
        if (index[l] >= 0 && index[l] < n)
            t.Add(index[l], weight[l] / sum);
}

TapTable BurtAdelson5ExpandTaps(int32_t n, int32_t target)
{
    TapTable table(static_cast<size_t>(target));
    for (int32_t p = 0; p < target; ++p) {
        int32_t index[5];
        float weight[5];
        int32_t count = 0;
        // Only the even positions k of the enlarged grid hold input samples (k / 2).
        for (int32_t l = 0; l < 5; ++l) {
            const int32_t k = p - 2 + l;
            // For p = 4 the positions 2, 4 and 6 remain, that is samples 1, 2 and 3 with -0.15,
            // 0.8 and -0.15. They sum to 0.5, so normalising turns them into -0.3, 1.6 and -0.3;
            // an inner odd p gets two halves.
            if (k >= 0 && k < target && k % 2 == 0) {
                index[count] = k / 2;
                weight[count++] = kBurtAdelson[l];
            }
        }
        AddNormalised(table[size_t(p)], index, weight, count, n);
    }
    return table;
}

TapTable BurtAdelson9ExpandTaps(int32_t n, int32_t target)
{
    TapTable table(static_cast<size_t>(target));
    for (int32_t p = 0; p < target; ++p) {
        const int32_t m = p / 2;
        int32_t index[5];
        float weight[5];
        int32_t count = 0;
        // An odd position lies midway between samples m and m + 1 and takes the odd kernel
        // entries; after division by 1.15 the inner weights are about 0.457 each and the outer
        // ones 0.043. An even position lies on sample m and takes the even entries.
        if (p % 2 != 0) {
            for (int32_t l = 0; l < 4; ++l) {
                index[count] = m - 1 + l;
                weight[count++] = kPolyphase[2 * l + 1];
            }
        } else {
            for (int32_t l = 0; l < 5; ++l) {
                index[count] = m - 2 + l;
                weight[count++] = kPolyphase[2 * l];
            }
        }
        AddNormalised(table[size_t(p)], index, weight, count, n);
    }
    return table;
}

TapTable LinearExpandTaps(int32_t n, int32_t target)
{
    TapTable table(static_cast<size_t>(target));
    for (int32_t p = 0; p < target; ++p) {
        // Even positions copy a sample, odd ones average two. At the end of an even target the
        // second index is clamped, so with n = 3 position 5 repeats sample 2.
        if (p % 2 == 0) {
            table[size_t(p)].Add(Clamp(p / 2, n), 1.0f);
        } else {
            table[size_t(p)].Add(Clamp(p / 2, n), 0.5f);
            table[size_t(p)].Add(Clamp(p / 2 + 1, n), 0.5f);
        }
    }
    return table;
}

bool CheckTarget(const CGenImage& image, int width, int height, const char* caller)
{
    if (!IsFloatLevel(image, caller))
        return false;
    // The upper bound keeps p / 2 below the input size in every expansion table. It is computed in
    // 64 bits so that doubling a large side cannot overflow. Smaller targets are accepted.
    if (width < 1 || height < 1 || width > 2 * int64_t(image.fWidth) || height > 2 * int64_t(image.fHeight)) {
        DebugLog("Error! %s cannot enlarge %dx%d to %dx%d", caller, image.fWidth, image.fHeight, width, height);
        return false;
    }
    return true;
}

int ScalingMethod(bool expansion)
{
    int method = 0;
    gDebugManager->LookupInt("CLScalingMethod", method);
    if (method < 0 || method > 4) {
        // The atomic exchange lets just one thread log. The flag serves both directions and every
        // unknown value, so a different bad value later on stays silent.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            DebugLog("Warning! CLScalingMethod %d unknown; the Gaussian method is used", method);
        return 0;
    }
    // The box edges have no expansion of their own; the linear one belongs with them.
    if (expansion && method == 4)
        return 3;
    return method;
}

}  // namespace

bool IsFloatLevel(const CGenImage& image, const char* caller)
{
    if (image.IsValid() && image.fChannels == 1 && image.fType == 5)
        return true;
    DebugLog("Error! %s needs a single-channel float image (%dx%d, %d channels, type %d)", caller, image.fWidth,
             image.fHeight, image.fChannels, image.fType);
    return false;
}

// The samples are uninitialised, so whoever calls this must write every one of them.
std::unique_ptr<CGenImage> NewFloatLevel(int width, int height)
{
    return std::make_unique<CGenImage>(width, height, 1, 5, CGenImage::kUninitialised, nullptr);
}

// Each weight is exp(-d^2 / (2 sigma^2)) for the distance d in fine samples, then divided by its
// group's sum. With sigma = 1, wi is 0.882 and wo 0.325, which gives k4 = 0.134, 0.366, 0.366,
// 0.134 and near = 0.731. Sigma must be large enough that wi does not underflow to 0, or the
// division yields NaN.
sGaussKernels MakeGaussKernels(float sigma)
{
    sGaussKernels k;
    const float twoSigma2 = 2.0f * sigma * sigma;
    const float wi = std::exp(-0.25f / twoSigma2), wo = std::exp(-2.25f / twoSigma2);
    const float sum4 = 2.0f * (wi + wo);
    k.k4 = {wo / sum4, wi / sum4, wi / sum4, wo / sum4};
    const float w0 = 1.0f, w1 = std::exp(-1.0f / twoSigma2), w2 = std::exp(-4.0f / twoSigma2);
    const float sum5 = w0 + 2.0f * (w1 + w2);
    k.k5 = {w2 / sum5, w1 / sum5, w0 / sum5, w1 / sum5, w2 / sum5};
    k.near = wi / (wi + wo);
    k.far = wo / (wi + wo);
    k.e = w0 / (w0 + 2.0f * w2);
    k.g = w2 / (w0 + 2.0f * w2);
    return k;
}

std::unique_ptr<CGenImage> Downscale(const CClarity& clarity, const CGenImage& image)
{
    switch (ScalingMethod(false)) {
    case 1:
    // Methods 1 and 2 differ only in their expansion.
    case 2:
        return ReduceBurtAdelson(image);
    case 3:
        return ReduceBox(image);
    case 4:
        return ReduceBoxEdges(image);
    default:
        return ReduceGauss(clarity, image);
    }
}

std::unique_ptr<CGenImage> UpscaleToSize(const CClarity& clarity, const CGenImage& image, int width, int height)
{
    switch (ScalingMethod(true)) {
    case 1:
        return ExpandBurtAdelson5(image, width, height);
    case 2:
        return ExpandBurtAdelson9(image, width, height);
    case 3:
        return ExpandLinear(image, width, height);
    default:
        return ExpandGauss(clarity, image, width, height);
    }
}

std::unique_ptr<CGenImage> ReduceGauss(const CClarity& clarity, const CGenImage& image)
{
    if (!IsFloatLevel(image, "ReduceGauss()"))
        return nullptr;
    // One set of kernels serves both axes, yet each axis picks its four or five taps by its own
    // parity, so a 6 x 5 level mixes the two.
    const sGaussKernels k = MakeGaussKernels(clarity.fGaussian);
    return Separable(image, GaussReduceTaps(image.fWidth, k), GaussReduceTaps(image.fHeight, k));
}

std::unique_ptr<CGenImage> ReduceBurtAdelson(const CGenImage& image)
{
    if (!IsFloatLevel(image, "ReduceBurtAdelson()"))
        return nullptr;
    return Separable(image, BurtAdelsonReduceTaps(image.fWidth), BurtAdelsonReduceTaps(image.fHeight));
}

// Averages whole 2 x 2 blocks; an odd side leaves a last column or row that is averaged in pairs,
// and the corner of two odd sides is copied. A 5 x 3 level gives 3 x 2, whose last sample is input
// sample (4, 2).
std::unique_ptr<CGenImage> ReduceBoxEdges(const CGenImage& image)
{
    if (!IsFloatLevel(image, "ReduceBoxEdges()"))
        return nullptr;
    const int32_t w = image.fWidth, h = image.fHeight, ow = (w + 1) / 2, oh = (h + 1) / 2;
    std::unique_ptr<CGenImage> out = NewFloatLevel(ow, oh);
    for (int32_t i = 0; i < h / 2; ++i) {
        const float *a = Row(image, 2 * i), *b = Row(image, 2 * i + 1);
        float* o = Row(*out, i);
        for (int32_t j = 0; j < w / 2; ++j)
            o[j] = (a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1]) * 0.25f;
        if (w % 2 != 0)
            o[ow - 1] = (a[w - 1] + b[w - 1]) * 0.5f;
    }
    if (h % 2 != 0) {
        const float* a = Row(image, h - 1);
        float* o = Row(*out, oh - 1);
        for (int32_t j = 0; j < w / 2; ++j)
            o[j] = (a[2 * j] + a[2 * j + 1]) * 0.5f;
        if (w % 2 != 0)
            o[ow - 1] = a[w - 1];
    }
    return out;
}

std::unique_ptr<CGenImage> ReduceBox(const CGenImage& image)
{
    // The box edges give every sample a value; the odd-sized cross then replaces the inner
    // ones, so no sample of the result is left unset.
    std::unique_ptr<CGenImage> out = ReduceBoxEdges(image);
    if (out == nullptr)
        return nullptr;
    const int32_t w = image.fWidth, h = image.fHeight;
    if (w % 2 == 0 || h % 2 == 0 || w / 2 < 4 || h / 2 < 4)
        return out;
    // The bounds keep all reads of the cross inside the image and leave a border of box values.
    // For a width of 11 only columns 1 and 2 of the 6 output columns are replaced. The five
    // weights sum to 1, as the box weights do, so the two regions agree on constant areas.
    for (int32_t i = 1; i <= h / 2 - 3; ++i) {
        const float *up = Row(image, 2 * i - 1), *c = Row(image, 2 * i), *down = Row(image, 2 * i + 1);
        float* o = Row(*out, i);
        for (int32_t j = 1; j <= w / 2 - 3; ++j)
            o[j] = 0.4f * c[2 * j] + 0.15f * up[2 * j] + 0.15f * down[2 * j] + 0.15f * c[2 * j - 1] +
                   0.15f * c[2 * j + 1];
    }
    return out;
}

std::unique_ptr<CGenImage> ExpandGauss(const CClarity& clarity, const CGenImage& image, int width, int height)
{
    if (!CheckTarget(image, width, height, "ExpandGauss()"))
        return nullptr;
    const sGaussKernels k = MakeGaussKernels(clarity.fGaussian);
    return Separable(image, GaussExpandTaps(image.fWidth, width, k), GaussExpandTaps(image.fHeight, height, k));
}

std::unique_ptr<CGenImage> ExpandBurtAdelson5(const CGenImage& image, int width, int height)
{
    if (!CheckTarget(image, width, height, "ExpandBurtAdelson5()"))
        return nullptr;
    return Separable(image, BurtAdelson5ExpandTaps(image.fWidth, width),
                     BurtAdelson5ExpandTaps(image.fHeight, height));
}

std::unique_ptr<CGenImage> ExpandBurtAdelson9(const CGenImage& image, int width, int height)
{
    if (!CheckTarget(image, width, height, "ExpandBurtAdelson9()"))
        return nullptr;
    return Separable(image, BurtAdelson9ExpandTaps(image.fWidth, width),
                     BurtAdelson9ExpandTaps(image.fHeight, height));
}

// Input samples reappear unchanged at even positions: a row a, b, c enlarged to 5 becomes a, (a +
// b) / 2, b, (b + c) / 2, c.
std::unique_ptr<CGenImage> ExpandLinear(const CGenImage& image, int width, int height)
{
    if (!CheckTarget(image, width, height, "ExpandLinear()"))
        return nullptr;
    return Separable(image, LinearExpandTaps(image.fWidth, width), LinearExpandTaps(image.fHeight, height));
}
