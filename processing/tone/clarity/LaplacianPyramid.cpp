/*
 * Splits a float image into band-pass levels and puts it back together by enlarging and adding.
 * There are two independent routes. One halves and enlarges through Downscale and UpscaleToSize
 * with the clarity object; the other uses the 1-2-1 smoothing, DecimateEven and UpsampleLinear
 * defined here. A Laplacian level holds what enlarging the next smaller level fails to reproduce,
 * so a pyramid has to be collapsed with the same enlargement that built it. The smallest level is
 * kept whole and starts the collapse.
 */
#include "processing/tone/clarity/LaplacianPyramid.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/clarity/PyramidScaling.h"

#include <algorithm>
#include <vector>

namespace {

float* Row(CGenImage& image, int32_t y) { return reinterpret_cast<float*>(image.GetRow(y)); }
const float* Row(const CGenImage& image, int32_t y) { return reinterpret_cast<const float*>(image.GetRow(y)); }

std::unique_ptr<CGenImage> CopyOf(const CGenImage& image)
{
    return std::make_unique<CGenImage>(image, CGenImage::kCopy);
}

// Both sides must be under 3, so a 1x100 image keeps being halved along its long side while the
// short one stays at 1.
bool SmallerThan3(const CGenImage& image) { return image.fWidth < 3 && image.fHeight < 3; }

// a becomes a + sign * b, sample by sample (same sizes).
void AddInto(CGenImage& a, const CGenImage& b, float sign)
{
    for (int32_t y = 0; y < a.fHeight; ++y) {
        float* r = Row(a, y);
        const float* s = Row(b, y);
        for (int32_t x = 0; x < a.fWidth; ++x)
            r[x] += sign * s[x];
    }
}

// a becomes b - a.
void SubtractFrom(CGenImage& a, const CGenImage& b)
{
    for (int32_t y = 0; y < a.fHeight; ++y) {
        float* r = Row(a, y);
        const float* s = Row(b, y);
        for (int32_t x = 0; x < a.fWidth; ++x)
            r[x] = s[x] - r[x];
    }
}

// Level sizes must follow the rounded-up half, so 5x4 is followed by 3x2. The null test comes
// first in each round, which lets the size test read the previous level without checking it again.
bool IsPyramid(const ImagePyramid& pyramid, const char* caller)
{
    if (pyramid.empty()) {
        DebugLog("Error! %s empty pyramid", caller);
        return false;
    }
    for (size_t i = 0; i < pyramid.size(); ++i) {
        if (pyramid[i] == nullptr || !IsFloatLevel(*pyramid[i], caller))
            return false;
        if (i > 0 && (pyramid[i]->fWidth != (pyramid[i - 1]->fWidth + 1) / 2 ||
                      pyramid[i]->fHeight != (pyramid[i - 1]->fHeight + 1) / 2)) {
            DebugLog("Error! %s level %zu is %dx%d, not the half of %dx%d", caller, i, pyramid[i]->fWidth,
                     pyramid[i]->fHeight, pyramid[i - 1]->fWidth, pyramid[i - 1]->fHeight);
            return false;
        }
    }
    return true;
}

// Smoothing of n samples `stride` apart, from the unsmoothed neighbours; one sample stays.
void Smooth121Line(float* p, int32_t n, int64_t stride, std::vector<float>& s)
{
    if (n < 2)
        return;
    for (int32_t k = 0; k < n; ++k)
        s[size_t(k)] = p[k * stride];
    // The ends use weights 1/2 and 1/2, the same as mirroring the missing neighbour, so weights
    // sum to 1 and a constant line is unchanged. For example 0, 8, 0, 0 becomes 4, 4, 2, 0.
    p[0] = 0.5f * s[0] + 0.5f * s[1];
    for (int32_t k = 1; k < n - 1; ++k)
        p[k * stride] = 0.25f * s[size_t(k) - 1] + 0.5f * s[size_t(k)] + 0.25f * s[size_t(k) + 1];
    p[(n - 1) * stride] = 0.5f * s[size_t(n) - 1] + 0.5f * s[size_t(n) - 2];
}

}  // namespace

// Averages the channels as sum * 21845 >> 16, close to a third. The largest sum, 196605, gives
// 4294836225, which still fits 32 unsigned bits. The shift rounds down, so equal channels of 65535
// give 65534 and 1000 gives 999, while 0 stays 0.
std::unique_ptr<CGenImage> MakeGrayImage16(const CGenImage& rgb)
{
    if (!rgb.IsValid() || rgb.fChannels != 3 || rgb.fType != 1) {
        DebugLog("Error! MakeGrayImage16() needs a 3-channel 16-bit image (%dx%d, %d channels, type %d)", rgb.fWidth,
                 rgb.fHeight, rgb.fChannels, rgb.fType);
        return nullptr;
    }
    auto gray = std::make_unique<CGenImage>(rgb.fWidth, rgb.fHeight, 1, 1, CGenImage::kUninitialised, nullptr);
    for (int32_t y = 0; y < rgb.fHeight; ++y) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(rgb.GetRow(y));
        uint16_t* g = reinterpret_cast<uint16_t*>(gray->GetRow(y));
        for (int32_t x = 0; x < rgb.fWidth; ++x)
            g[x] = uint16_t(((uint32_t(s[3 * x]) + s[3 * x + 1] + s[3 * x + 2]) * 21845u) >> 16);
    }
    return gray;
}

ImagePyramid BuildGaussianPyramid(const CClarity& clarity, const CGenImage& image, int levelLimit)
{
    ImagePyramid pyramid;
    if (!IsFloatLevel(image, "BuildGaussianPyramid()"))
        return pyramid;
    pyramid.push_back(CopyOf(image));
    for (int i = 0;; ++i) {
        std::unique_ptr<CGenImage> next = Downscale(clarity, *pyramid.back());
        // A failed halving ends the pyramid early but keeps the levels made so far, so callers can
        // receive just the copy of the input.
        if (next == nullptr) {
            DebugLog("Error! BuildGaussianPyramid() level %d could not be halved", i);
            break;
        }
        pyramid.push_back(std::move(next));
        // At this point the pyramid has i + 2 levels. A limit of 5 therefore stops at i = 4 with 6
        // levels, and a limit of 0 or 1 still gives 2, since the test follows the first halving.
        if (i + 2 > levelLimit || SmallerThan3(*pyramid.back()))
            break;
    }
    return pyramid;
}

// Gives as many levels as the Gaussian pyramid, or an empty pyramid if any enlargement fails. A
// single-level input yields just its copy.
ImagePyramid BuildLaplacianPyramid(const CClarity& clarity, const ImagePyramid& gaussian)
{
    ImagePyramid laplacian;
    if (!IsPyramid(gaussian, "BuildLaplacianPyramid()"))
        return laplacian;
    for (size_t i = 0; i + 1 < gaussian.size(); ++i) {
        const CGenImage& level = *gaussian[i];
        std::unique_ptr<CGenImage> up = UpscaleToSize(clarity, *gaussian[i + 1], level.fWidth, level.fHeight);
        if (up == nullptr) {
            DebugLog("Error! BuildLaplacianPyramid() level %zu could not be enlarged", i + 1);
            return ImagePyramid();
        }
        // The enlarged image is reused as the result: it becomes level minus enlargement, the term
        // CollapsePyramid adds back.
        SubtractFrom(*up, level);
        laplacian.push_back(std::move(up));
    }
    laplacian.push_back(CopyOf(*gaussian.back()));
    return laplacian;
}

std::unique_ptr<CGenImage> CollapsePyramid(const CClarity& clarity, const ImagePyramid& laplacian)
{
    if (!IsPyramid(laplacian, "CollapsePyramid()"))
        return nullptr;
    // The key counts levels from 1, so 1 leaves out the finest level's detail and 0 leaves out
    // nothing. The smallest level cannot be skipped, because it is the starting image rather than
    // an added one.
    int avoid = 0;
    if (gDebugManager->IsKeySet("avoidLPLevel"))
        avoid = gDebugManager->GetInt("avoidLPLevel", 0);
    const CGenImage* current = laplacian.back().get();
    std::unique_ptr<CGenImage> owned;
    for (size_t i = laplacian.size() - 1; i-- > 0;) {
        const CGenImage& level = *laplacian[i];
        std::unique_ptr<CGenImage> up = UpscaleToSize(clarity, *current, level.fWidth, level.fHeight);
        if (up == nullptr) {
            DebugLog("Error! CollapsePyramid() level %zu could not be enlarged", i + 1);
            return nullptr;
        }
        if (avoid != int(i) + 1)
            AddInto(*up, level, 1.0f);
        // The previous result is released only here, after the enlargement has finished reading it
        // through current.
        owned = std::move(up);
        current = owned.get();
    }
    // With a single level the loop never runs and nothing is owned, so the caller gets a copy
    // instead of the pyramid's own image.
    return owned ? std::move(owned) : CopyOf(*current);
}

// Source samples land on even positions and the odd ones between them are averaged. The target
// must have the source as its rounded-up half: 3 samples can become 5 or 6, nothing else.
std::unique_ptr<CGenImage> UpsampleLinear(const CGenImage& image, int width, int height)
{
    if (!IsFloatLevel(image, "UpsampleLinear()"))
        return nullptr;
    const int32_t sw = image.fWidth, sh = image.fHeight;
    if (width < 1 || height < 1 || (width + 1) / 2 != sw || (height + 1) / 2 != sh) {
        DebugLog("Error! UpsampleLinear() cannot make %dx%d from %dx%d", width, height, sw, sh);
        return nullptr;
    }
    std::unique_ptr<CGenImage> out = NewFloatLevel(width, height);
    for (int32_t j = 0; j < sh; ++j) {
        const float* s = Row(image, j);
        float* t = Row(*out, 2 * j);
        for (int32_t k = 0; k + 1 < sw; ++k) {
            t[2 * k] = s[k];
            t[2 * k + 1] = (s[k] + s[k + 1]) * 0.5f;
        }
        // The last source sample has no right neighbour to average with. Samples a, b, c become a,
        // (a+b)/2, b, (b+c)/2, c for width 5, and a further c is appended for width 6.
        t[width - 1] = s[sw - 1];
        if (width % 2 == 0)
            t[width - 2] = s[sw - 1];
    }
    // Needs the even rows complete, as each odd row is the mean of the two around it. An even
    // height leaves the last row without one below, so it is copied from the row above.
    for (int32_t y = 1; y + 1 < height; y += 2) {
        const float *a = Row(*out, y - 1), *b = Row(*out, y + 1);
        float* t = Row(*out, y);
        for (int32_t x = 0; x < width; ++x)
            t[x] = (a[x] + b[x]) * 0.5f;
    }
    if (height % 2 == 0)
        std::copy_n(Row(*out, height - 2), width, Row(*out, height - 1));
    return out;
}

// Inverse of BuildPyramidsBinomial up to float rounding, since both enlarge with UpsampleLinear.
std::unique_ptr<CGenImage> CollapsePyramidLinear(const ImagePyramid& laplacian)
{
    if (!IsPyramid(laplacian, "CollapsePyramidLinear()"))
        return nullptr;
    std::unique_ptr<CGenImage> current = CopyOf(*laplacian.back());
    for (size_t i = laplacian.size() - 1; i-- > 0;) {
        const CGenImage& level = *laplacian[i];
        current = UpsampleLinear(*current, level.fWidth, level.fHeight);
        if (current == nullptr)
            return nullptr;
        AddInto(*current, level, 1.0f);
    }
    return current;
}

void SmoothRows121Float(CGenImage& image)
{
    if (!IsFloatLevel(image, "SmoothRows121Float()"))
        return;
    std::vector<float> s(static_cast<size_t>(image.fWidth));
    for (int32_t y = 0; y < image.fHeight; ++y)
        Smooth121Line(Row(image, y), image.fWidth, 1, s);
}

void SmoothColumns121Float(CGenImage& image)
{
    if (!IsFloatLevel(image, "SmoothColumns121Float()") || image.fHeight < 2)
        return;
    // Whole rows at a time, from a copy of the rows before the pass.
    const int32_t w = image.fWidth, h = image.fHeight;
    // prev keeps the unsmoothed row above, because the image's own copy is overwritten by the time
    // the next row needs it. The row below is still untouched and is read in place.
    std::vector<float> prev(Row(image, 0), Row(image, 0) + w), cur(size_t(w), 0.0f);
    float* r = Row(image, 0);
    const float* next = Row(image, 1);
    for (int32_t x = 0; x < w; ++x)
        r[x] = 0.5f * prev[size_t(x)] + 0.5f * next[x];
    for (int32_t y = 1; y < h - 1; ++y) {
        r = Row(image, y);
        next = Row(image, y + 1);
        std::copy_n(r, w, cur.data());
        for (int32_t x = 0; x < w; ++x)
            r[x] = 0.25f * prev[size_t(x)] + 0.5f * cur[size_t(x)] + 0.25f * next[x];
        // The saved current row becomes the row above for the next round, and the old buffer is
        // reused.
        prev.swap(cur);
    }
    r = Row(image, h - 1);
    for (int32_t x = 0; x < w; ++x)
        r[x] = 0.5f * r[x] + 0.5f * prev[size_t(x)];
}

// Keeps samples 0, 2, 4 and so on, giving rounded-up halves: width 5 keeps columns 0, 2 and 4,
// width 4 keeps 0 and 2. It does no filtering, so callers smooth first.
std::unique_ptr<CGenImage> DecimateEven(const CGenImage& image)
{
    if (!IsFloatLevel(image, "DecimateEven()"))
        return nullptr;
    const int32_t ow = (image.fWidth + 1) / 2, oh = (image.fHeight + 1) / 2;
    std::unique_ptr<CGenImage> out = NewFloatLevel(ow, oh);
    for (int32_t i = 0; i < oh; ++i) {
        const float* s = Row(image, 2 * i);
        float* o = Row(*out, i);
        for (int32_t j = 0; j < ow; ++j)
            o[j] = s[2 * j];
    }
    return out;
}

// Both pyramids are emptied before the image is read, so the image must not be a level of either.
// An invalid image leaves both empty; otherwise they end with equal level counts, under the same
// stopping rule as BuildGaussianPyramid.
void BuildPyramidsBinomial(const CGenImage& image, int levelLimit, ImagePyramid& gaussian, ImagePyramid& laplacian)
{
    gaussian.clear();
    laplacian.clear();
    if (!IsFloatLevel(image, "BuildPyramidsBinomial()"))
        return;
    gaussian.push_back(CopyOf(image));
    for (int i = 0;; ++i) {
        const CGenImage& level = *gaussian.back();
        std::unique_ptr<CGenImage> t = CopyOf(level);
        SmoothColumns121Float(*t);
        SmoothRows121Float(*t);
        std::unique_ptr<CGenImage> d = DecimateEven(*t);
        std::unique_ptr<CGenImage> u = UpsampleLinear(*d, t->fWidth, t->fHeight);
        // The difference is taken from the unsmoothed level, so the detail removed by smoothing is
        // stored too and the collapse can restore it.
        SubtractFrom(*u, level);
        laplacian.push_back(std::move(u));
        gaussian.push_back(std::move(d));
        if (i + 2 > levelLimit || SmallerThan3(*gaussian.back()))
            break;
    }
    laplacian.push_back(CopyOf(*gaussian.back()));
}

void DumpPyramid(const ImagePyramid& pyramid, const std::string& prefix, bool raw, bool absolute)
{
    for (size_t i = 0; i < pyramid.size(); ++i) {
        const CGenImage* level = pyramid[i].get();
        // Skipped levels still use up their number, so a dump's suffix matches its pyramid index.
        if (level == nullptr)
            continue;
        const std::string name = prefix + std::to_string(i);
        // The absolute flag has an effect only when raw is false.
        if (raw)
            level->DumpRaw(name.c_str());
        else
            CGenImage::DumpRawFloatBuffer(level->fWidth, level->fHeight, level->fBuffer.pF, name.c_str(),
                                          level->fChannels, -1, 65536.0f, absolute);
    }
}
