/*
 * Renders a tree of image nodes into a caller's bitmap, on the GPU when one is in use and on the
 * CPU otherwise. Both paths pull: a region of the output is asked of a node, InputRegion works out
 * which part of each input that needs, and the input is evaluated first as a tile of RGBA floats,
 * recursively down to bitmaps and constants. Tiles hold their rows bottom first in premultiplied
 * working-space colour, while the destination runs top first, so render() flips rows as it writes.
 * WriteRow does the colour conversion and quantising at the very end. Work is split over threads
 * by rows, and a thread-local flag keeps a render worker from starting threads of its own.
 */
#include "processing/gpu/CIContext.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/MetalDevice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace cimg {

namespace {

// Limits for one tile. 2^28 pixels of four floats come to 4 GiB, and a square tile reaches that at
// 16384 by 16384, well before the side limit. Products of two sides within the limit fit easily in
// int64_t.
constexpr int64_t kMaxTileSide = 65535;
constexpr int64_t kMaxTilePixels = int64_t{1} << 28;

// A half-open pixel rectangle: it covers x up to but not including x + w, and y likewise. A width
// or height of zero or less counts as empty.
struct sIRect {
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    Rect rect() const { return {double(x), double(y), double(w), double(h)}; }
};

// The pixel grid of a rectangle; false when it is not finite or too large for a tile.
bool ToGrid(const Rect& r, sIRect& out)
{
    // An empty rectangle is a valid answer, not a failure. Only the size is set here, so the
    // caller has to supply an origin, as InputRegion does.
    if (r.IsEmpty()) {
        out.w = out.h = 0;
        return true;
    }
    if (!r.IsFinite())
        return false;
    // Rounds outward, so partly covered pixels are included: x = 1.2 with width 2.5 spans 1.2 to
    // 3.7 and becomes x = 1, w = 3.
    double x0 = std::floor(r.x), y0 = std::floor(r.y);
    double x1 = std::ceil(r.MaxX()), y1 = std::ceil(r.MaxY());
    // The test is made on doubles, before the casts, because converting a double that int64_t
    // cannot hold is undefined. The bound on the origin also keeps later sums such as x + w far
    // from overflow.
    if (x1 - x0 > kMaxTileSide || y1 - y0 > kMaxTileSide || std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9)
        return false;
    out = {int64_t(x0), int64_t(y0), int64_t(x1 - x0), int64_t(y1 - y0)};
    return out.w * out.h <= kMaxTilePixels;
}

// The region of an input that the output region of a node needs.
bool InputRegion(const sNode& node, size_t argument, const sIRect& out, const sNode& input, sIRect& in)
{
    // Each kind of node has its own rule for what it reads. The result may be larger than what is
    // finally sampled but must not be smaller, since a tile reads as transparent outside its
    // region.
    Rect want;
    Rect outRect = out.rect();
    if (node.kind == sNode::kResample) {
        if (node.crop) {
            want = outRect.Intersect(node.cropRect);
        } else if (node.clamp) {
            // Positions outside the clamp rectangle read its edge pixels, so the region is pulled
            // to that edge but kept at least one pixel wide. With a rectangle from 0 to 100 and an
            // output of 150 to 160, x0 becomes 99 and x1 becomes 100: the last column alone.
            const Rect& e = node.clampRect;
            double x0 = std::clamp(outRect.x, e.x, e.MaxX() - 1), x1 = std::clamp(outRect.MaxX(), e.x + 1, e.MaxX());
            double y0 = std::clamp(outRect.y, e.y, e.MaxY() - 1), y1 = std::clamp(outRect.MaxY(), e.y + 1, e.MaxY());
            want = {x0, y0, x1 - x0, y1 - y0};
        } else {
            // The inverse transform takes output positions to input positions. The extra pixel on
            // each side covers the bilinear neighbours: for an output of 0 to 4 shifted by 0.5,
            // the centres land on 1.0 to 4.0 and read texels 0 to 4, one more than the four pixels
            // asked for.
            Rect back = node.inverse.ApplyToRect(outRect);
            want = {back.x - 1, back.y - 1, back.width + 2, back.height + 2};
        }
    } else {
        // Region-of-interest rules count only the image arguments.
        int imageIndex = 0;
        // Turns an argument index into an image index. For arguments (sampler, float, sampler),
        // argument 2 is image 1.
        for (size_t k = 0; k < argument && k < node.args.size(); ++k)
            imageIndex += std::holds_alternative<Sampler>(node.args[k]) ? 1 : 0;
        want = node.roi(imageIndex, outRect);
    }
    // Clipping to the input's extent avoids computing pixels that are transparent anyway. An
    // infinite extent clips nothing, so a region that is itself infinite is then refused by
    // ToGrid.
    want = want.Intersect(input.extent.IsInfinite() ? Rect::Infinite() : input.extent.Integral());
    if (!ToGrid(want, in)) {
        DebugLog("Error! cimg::Context region %g,%g %gx%g cannot be a tile", want.x, want.y, want.width, want.height);
        return false;
    }
    // Nothing of the input is needed. The empty region gets the output's origin so that its
    // position is defined, and EvalView and EvalGpu turn it into a single transparent pixel.
    if (in.empty())
        in = {out.x, out.y, 0, 0};
    return true;
}

// CPU tiles: rows bottom first. A tile stands for its region: pixels outside it read as
// transparent. It either owns its pixels or is a view of a bitmap's own rows.
struct sCpuTile {
    // px is what readers use, whether or not own is set. When own is null the pixels belong to a
    // bitmap node, so that node has to outlive the tile.
    sIRect r;
    std::unique_ptr<float[]> own;
    const float* px = nullptr;  // pixel (r.x, r.y)
    ptrdiff_t stride = 0;       // floats from a row to the one above it
};

thread_local bool tSerialRows = false;  // set on the render's own workers: no nested threads

// Runs fn(row0, row1) over the rows, split over the hardware threads for large tiles.
template <typename F>
void ForRows(int64_t rows, int64_t width, F fn)
{
    // hardware_concurrency() may return 0 when the count is unknown, which also takes the serial
    // path. The size limit equals 512 by 512 pixels; below it, starting threads is not attempted.
    unsigned threads = std::thread::hardware_concurrency();
    if (tSerialRows || threads <= 1 || rows * width < 262144) {
        fn(int64_t{0}, rows);
        return;
    }
    threads = std::min<unsigned>(threads, static_cast<unsigned>(rows));
    std::vector<std::thread> workers;
    // Rounded up so that the chunks cover all the rows. With 10 rows and 8 threads, per is 2,
    // chunks start at 0, 2, 4, 6 and 8, and the loop stops at t = 5, where r0 reaches 10.
    int64_t per = (rows + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
        int64_t r0 = per * t, r1 = std::min(rows, per * (t + 1));
        if (r0 >= r1)
            break;
        // fn is captured by reference, which holds because the workers are joined before this
        // function returns. r0 and r1 change with each turn of the loop and so are copied.
        workers.emplace_back([&fn, r0, r1] {
            pthread_setname_np(pthread_self(), "lg-cimg-rows");
            tSerialRows = true;
            fn(r0, r1);
        });
    }
    // The calling thread takes the first chunk itself instead of waiting idle. fn runs at the same
    // time on several threads, so it may write only to its own rows.
    fn(int64_t{0}, std::min(rows, per));
    for (auto& w : workers)
        w.join();
}

inline const float* Fetch(const sCpuTile& t, int64_t i, int64_t j)
{
    // i and j count from the tile's own corner. The shared zero pixel lets callers load four
    // floats from the result without a test of their own.
    static const float kZero[4] = {0, 0, 0, 0};
    if (i < 0 || j < 0 || i >= t.r.w || j >= t.r.h)
        return kZero;
    return t.px + j * t.stride + i * 4;
}

// floor for the values a tile is sampled at (well inside the range of int64_t).
inline int64_t FloorToInt(float v)
{
    // The cast truncates toward zero, which is one too high for negative fractions: -0.25 gives 0,
    // and 0 > -0.25 brings it down to -1. For 2.75 the cast already gives 2.
    auto i = int64_t(v);
    return float(i) > v ? i - 1 : i;
}

// The bilinear mix of the four texels from (i, j), weighted by the fractions.
inline __m128 MixAt(const sCpuTile& t, int64_t i, int64_t j, float fx, float fy)
{
    __m128 vgx = _mm_set1_ps(1.0f - fx), vfx = _mm_set1_ps(fx), vgy = _mm_set1_ps(1.0f - fy), vfy = _mm_set1_ps(fy);
    const float *a, *b, *c, *d;
    // When all four texels lie inside the tile their addresses follow from the first one, with one
    // range check in place of four. At the border each goes through Fetch, so edges blend into
    // transparent. For fx = 0.25 and fy = 0.5 the weights of a, b, c and d are 0.375, 0.125, 0.375
    // and 0.125.
    if (i >= 0 && j >= 0 && i + 1 < t.r.w && j + 1 < t.r.h) {
        a = t.px + j * t.stride + i * 4;
        b = a + 4;
        c = a + t.stride;
        d = c + 4;
    } else {
        a = Fetch(t, i, j);
        b = Fetch(t, i + 1, j);
        c = Fetch(t, i, j + 1);
        d = Fetch(t, i + 1, j + 1);
    }
    // (a * gx + b * fx) * gy + (c * gx + d * fx) * fy, four channels at once.
    __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a), vgx), _mm_mul_ps(_mm_loadu_ps(b), vfx));
    __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(c), vgx), _mm_mul_ps(_mm_loadu_ps(d), vfx));
    return _mm_add_ps(_mm_mul_ps(top, vgy), _mm_mul_ps(bottom, vfy));
}

// Matches lg_sample of the kernel prelude operation for operation.
inline __m128 SampleTile4(const sCpuTile& t, bool linear, Vec2 p)
{
    // The origin is held as float because the GPU receives it that way in BindInput. Changing the
    // type or the order of the subtractions could alter rounding and make the two paths differ.
    const float ox = float(t.r.x), oy = float(t.r.y);
    if (!linear)
        return _mm_loadu_ps(Fetch(t, FloorToInt(p.x) - int64_t(ox), FloorToInt(p.y) - int64_t(oy)));
    // Texel centres lie at half positions, hence the 0.5. At p.x = 3.5 in a tile starting at 2, u
    // is 1.0, so texel 1 is read with fraction 0 and comes back unchanged, the same texel the
    // nearest filter picks.
    float u = (p.x - 0.5f) - ox;
    float v = (p.y - 0.5f) - oy;
    int64_t i = FloorToInt(u), j = FloorToInt(v);
    return MixAt(t, i, j, u - float(i), v - float(j));
}

// Four output pixels of an affine bilinear resample from row position x0 (output pixel
// centres x0 + k + 0.5, row centre py): the coordinates four at a time, with the same
// operations as SampleTile4; false when a coordinate is too far out for 32-bit texel indices.
inline bool ResampleFour(const sCpuTile& t, const float m[6], int64_t x0, float py, __m128 out[4])
{
    const __m128 half = _mm_set1_ps(0.5f);
    // The integer positions are added before the conversion to float, as the scalar path does with
    // float(r.x + i) + 0.5, so both give the same centres.
    __m128 px = _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(int32_t(x0)), _mm_setr_epi32(0, 1, 2, 3))), half);
    __m128 vpy = _mm_set1_ps(py);
    __m128 qx = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m[0]), px), _mm_mul_ps(_mm_set1_ps(m[2]), vpy)),
                           _mm_set1_ps(m[4]));
    __m128 qy = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m[1]), px), _mm_mul_ps(_mm_set1_ps(m[3]), vpy)),
                           _mm_set1_ps(m[5]));
    __m128 u = _mm_sub_ps(_mm_sub_ps(qx, half), _mm_set1_ps(float(t.r.x)));
    __m128 v = _mm_sub_ps(_mm_sub_ps(qy, half), _mm_set1_ps(float(t.r.y)));
    // The limit is 2^30. Below it the truncation to 32 bits is valid and the index of the next
    // texel still fits. The mask clears the sign bit, which gives the absolute value.
    const __m128 limit = _mm_set1_ps(1073741824.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 far = _mm_or_ps(_mm_cmpge_ps(_mm_and_ps(u, absMask), limit), _mm_cmpge_ps(_mm_and_ps(v, absMask), limit));
    // One coordinate out of range rejects the whole group of four. Nothing has been written to out
    // by then, and the caller carries on from the same pixel with the scalar path, which uses
    // 64-bit indices.
    if (_mm_movemask_ps(far) != 0)
        return false;
    // floor: truncate, then one less where the truncation came out above.
    __m128i iu = _mm_cvttps_epi32(u), iv = _mm_cvttps_epi32(v);
    // A true comparison is a lane of all ones, which is -1 as an integer, so adding the mask
    // subtracts one exactly where it is needed. For u = -0.25 the truncation gives 0, the mask is
    // -1 and the index becomes -1, leaving a fraction of 0.75.
    iu = _mm_add_epi32(iu, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(iu), u)));
    iv = _mm_add_epi32(iv, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(iv), v)));
    alignas(16) int32_t is[4], js[4];
    alignas(16) float fx[4], fy[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(is), iu);
    _mm_store_si128(reinterpret_cast<__m128i*>(js), iv);
    _mm_store_ps(fx, _mm_sub_ps(u, _mm_cvtepi32_ps(iu)));
    _mm_store_ps(fy, _mm_sub_ps(v, _mm_cvtepi32_ps(iv)));
    for (int k = 0; k < 4; ++k)
        out[k] = MixAt(t, is[k], js[k], fx[k], fy[k]);
    return true;
}

inline Vec4 SampleTile(const sCpuTile& t, bool linear, Vec2 p)
{
    Vec4 r;
    _mm_storeu_ps(r.data(), SampleTile4(t, linear, p));
    return r;
}

// What a per-pixel twin sees while it runs: the current pixel centre and its input tiles. dest
// changes for each pixel, so every thread needs its own object, while the vectors behind the
// pointers are shared and only read.
class CTwinEnv : public KernelEnv {
public:
    Vec2 dest;
    const std::vector<sCpuTile>* tiles = nullptr;
    const std::vector<int>* tileOf = nullptr;
    const std::vector<bool>* linear = nullptr;
    Vec2 destCoord() const override { return dest; }
    Vec4 sample(size_t argument, Vec2 position) const override
    {
        // tileOf is indexed by argument, but tiles and linear are indexed by tile. An argument
        // that is not an image has -1 there and samples as transparent.
        if (argument >= tileOf->size() || (*tileOf)[argument] < 0)
            return {0, 0, 0, 0};
        size_t t = size_t((*tileOf)[argument]);
        return SampleTile((*tiles)[t], (*linear)[t], position);
    }
};

// A run of pixels of one row for a row twin: pixels x0 .. x0 + width - 1 of row y.
class CRowTwinEnv : public KernelRowEnv {
public:
    int64_t x0 = 0, y = 0;
    const std::vector<sCpuTile>* tiles = nullptr;
    const std::vector<int>* tileOf = nullptr;
    const std::vector<bool>* linear = nullptr;
    void setRun(int64_t first, int64_t row, size_t width)
    {
        // Has to be called before the row twin runs: width_ decides how many pixels sampleRow
        // writes, so the output buffer must have room for that many.
        x0 = first;
        y = row;
        width_ = width;
    }
    // The centre of the first pixel of the run; the pixel k places on has its centre k further
    // right.
    Vec2 destCoord() const override { return {float(x0) + 0.5f, float(y) + 0.5f}; }
    Vec4 sample(size_t argument, Vec2 position) const override
    {
        if (argument >= tileOf->size() || (*tileOf)[argument] < 0)
            return {0, 0, 0, 0};
        size_t t = size_t((*tileOf)[argument]);
        return SampleTile((*tiles)[t], (*linear)[t], position);
    }
    void sampleRow(size_t argument, float* out) const override
    {
        if (argument >= tileOf->size() || (*tileOf)[argument] < 0) {
            memset(out, 0, width_ * 16);
            return;
        }
        const size_t t = size_t((*tileOf)[argument]);
        const sCpuTile& tile = (*tiles)[t];
        const bool lin = (*linear)[t];
        // The centres as the per-pixel path computes them.
        const float py = float(y) + 0.5f;
        // Each centre is computed afresh from its integer position and not by adding 1 to the last
        // one, so no rounding error builds up along the row.
        for (size_t k = 0; k < width_; ++k)
            _mm_storeu_ps(out + k * 4, SampleTile4(tile, lin, {float(x0 + int64_t(k)) + 0.5f, py}));
    }
};

// Destination rows: row j of a region at out + j * stride (floats; the stride may be negative).
struct sRows {
    // A negative stride lets bottom-first evaluation write straight into a bitmap stored top
    // first: row 0 is then the highest address used and each following row lies below it in
    // memory.
    float* out;
    ptrdiff_t stride;
    float* row(int64_t j) const { return out + j * stride; }
};

void ZeroRows(const sRows& dst, const sIRect& r)
{
    for (int64_t j = 0; j < r.h; ++j)
        memset(dst.row(j), 0, size_t(r.w) * 16);
}

// Declared ahead because EvalView and EvalInto call each other while walking down the tree.
bool EvalInto(const sNode& node, const sIRect& r, const sRows& dst);

// A tile of the region: a view where the node is a bitmap that holds the whole region.
bool EvalView(const sNode& node, const sIRect& region, sCpuTile& tile)
{
    tile.r = region;
    // A single zeroed pixel stands in for an empty region, so the tile still has a valid pointer
    // and a size that a texture can be made from.
    if (region.empty()) {
        tile.r.w = tile.r.h = 1;
        tile.own.reset(new float[4]());
        tile.px = tile.own.get();
        tile.stride = 4;
        return true;
    }
    // No pixels are copied here. The stride is that of the whole bitmap, and px points at the
    // region's first pixel inside it: region (2, 3) of a bitmap 10 wide starts at float 3 * 40 + 8
    // = 128.
    if (node.kind == sNode::kBitmap && region.x >= 0 && region.y >= 0 && region.x + region.w <= node.width &&
        region.y + region.h <= node.height) {
        tile.stride = ptrdiff_t(node.width) * 4;
        tile.px = node.pixels->data() + region.y * tile.stride + region.x * 4;
        return true;
    }
    // The buffer is left uninitialised because EvalInto writes all of it; a new node kind must
    // keep to that, clearing the pixels it has no colour for.
    tile.own.reset(new float[size_t(region.w * region.h * 4)]);
    tile.px = tile.own.get();
    tile.stride = ptrdiff_t(region.w) * 4;
    return EvalInto(node, region, {tile.own.get(), tile.stride});
}

// The part of a region inside an integral rectangle, or nothing when the rectangle is not
// integral.
bool InsideIntegral(const sIRect& r, const Rect& rect, sIRect& inside)
{
    // A rectangle with fractional edges is left to the general path, which tests pixel centres
    // against it.
    if (!rect.IsFinite() || !(rect == rect.Integral()))
        return false;
    int64_t x0 = std::max(r.x, int64_t(rect.x)), y0 = std::max(r.y, int64_t(rect.y));
    int64_t x1 = std::min(r.x + r.w, int64_t(rect.MaxX())), y1 = std::min(r.y + r.h, int64_t(rect.MaxY()));
    inside = {x0, y0, std::max<int64_t>(0, x1 - x0), std::max<int64_t>(0, y1 - y0)};
    return true;
}

// Writes every pixel of the (non-empty) region into the rows.
bool EvalInto(const sNode& node, const sIRect& r, const sRows& dst)
{
    // The rows may be a tile's buffer, part of a larger one or the caller's own bitmap, so nothing
    // outside the region may be written. On failure the contents are unspecified.
    switch (node.kind) {
    case sNode::kEmpty: ZeroRows(dst, r); return true;
    case sNode::kConstant:
        for (int64_t j = 0; j < r.h; ++j) {
            float* o = dst.row(j);
            for (int64_t i = 0; i < r.w; ++i)
                memcpy(o + i * 4, node.color.data(), 16);
        }
        return true;
    case sNode::kBitmap: {
        // Splits each row into a clear left part, a copied middle and a clear right part. For x =
        // -2, w = 10 and a bitmap 5 wide, x0 is 0 and x1 is 5: two pixels cleared, five copied,
        // three cleared.
        int64_t x0 = std::clamp<int64_t>(r.x, 0, node.width), x1 = std::clamp<int64_t>(r.x + r.w, 0, node.width);
        for (int64_t j = 0; j < r.h; ++j) {
            float* o = dst.row(j);
            int64_t y = r.y + j;
            // The test on x1 has to come before the copies: for a region wholly beside the bitmap,
            // the sizes computed below would turn negative and wrap to huge values.
            if (y < 0 || y >= node.height || x1 <= x0) {
                memset(o, 0, size_t(r.w) * 16);
                continue;
            }
            memset(o, 0, size_t(x0 - r.x) * 16);
            memcpy(o + (x0 - r.x) * 4, node.pixels->data() + (y * node.width + x0) * 4, size_t(x1 - x0) * 16);
            memset(o + (x1 - r.x) * 4, 0, size_t(r.x + r.w - x1) * 16);
        }
        return true;
    }
    case sNode::kResample: {
        sIRect inside;
        if (node.identity && node.crop && !node.clamp && InsideIntegral(r, node.cropRect, inside)) {
            // A crop on the pixel grid passes its input's pixels through.
            if (inside.w == r.w && inside.h == r.h)
                return EvalInto(*node.input, r, dst);
            // The whole region is cleared first, then the input writes over the inside part
            // through the same stride. For a region at (0, 0) and a crop at (2, 3), it starts at
            // row 3, float 8.
            ZeroRows(dst, r);
            return inside.empty() ||
                   EvalInto(*node.input, inside, {dst.row(inside.y - r.y) + (inside.x - r.x) * 4, dst.stride});
        }
        sIRect inRegion;
        sCpuTile in;
        if (!InputRegion(node, 0, r, *node.input, inRegion) || !EvalView(*node.input, inRegion, in))
            return false;
        const AffineTransform& m = node.inverse;
        const float a = float(m.a), b = float(m.b), c = float(m.c), d = float(m.d), tx = float(m.tx),
                    ty = float(m.ty);
        // Clamping goes to the centres of the edge pixels, not to the edges themselves. For a
        // rectangle from 0 to 100 the range is 0.5 to 99.5, and at 99.5 the bilinear fraction is
        // 0, so the transparent neighbour beyond the edge adds nothing.
        const float cx0 = float(node.clampRect.x + 0.5), cy0 = float(node.clampRect.y + 0.5);
        const float cx1 = float(node.clampRect.MaxX() - 0.5), cy1 = float(node.clampRect.MaxY() - 0.5);
        const float kx0 = float(node.cropRect.x), ky0 = float(node.cropRect.y);
        const float kx1 = float(node.cropRect.MaxX()), ky1 = float(node.cropRect.MaxY());
        const bool linear = node.filter == eFilterMode::kLinear;
        // The limit of 2^24 is where float stops holding each integer exactly; it also keeps
        // positions within the 32-bit lanes of ResampleFour. Crop, clamp and identity need
        // per-pixel choices that the four-wide loop does not make.
        const bool general = linear && !node.crop && !node.clamp && !node.identity &&
                             std::abs(r.x) + r.w < (int64_t{1} << 24);
        const float matrix[6] = {a, b, c, d, tx, ty};
        ForRows(r.h, r.w, [&](int64_t row0, int64_t row1) {
            for (int64_t j = row0; j < row1; ++j) {
                float* o = dst.row(j);
                // Rows written whole and aligned bypass the cache: nothing reads them back soon.
                bool stream = reinterpret_cast<uintptr_t>(o) % 16 == 0;
                int64_t i = 0;
                if (general) {
                    // The plain affine bilinear case, four pixels at a time.
                    const float py = float(r.y + j) + 0.5f;
                    __m128 four[4];
                    for (; i + 4 <= r.w && ResampleFour(in, matrix, r.x + i, py, four); i += 4, o += 16)
                        for (int k = 0; k < 4; ++k) {
                            if (stream)
                                _mm_stream_ps(o + 4 * k, four[k]);
                            else
                                _mm_storeu_ps(o + 4 * k, four[k]);
                        }
                }
                // Finishes the row from wherever the loop above stopped: the last one to three
                // pixels, the rest after a coordinate that was too far out, or all of it when
                // general is false.
                for (; i < r.w; ++i, o += 4) {
                    Vec2 p{float(r.x + i) + 0.5f, float(r.y + j) + 0.5f};
                    __m128 v;
                    // The crop is tested on the output position, before the transform, whereas the
                    // clamp below acts on the transformed position. The test is half-open, so a
                    // pixel centred exactly on the right or upper edge is dropped.
                    if (node.crop && (p.x < kx0 || p.y < ky0 || p.x >= kx1 || p.y >= ky1)) {
                        v = _mm_setzero_ps();
                    } else {
                        Vec2 q = node.identity ? p : Vec2{a * p.x + c * p.y + tx, b * p.x + d * p.y + ty};
                        if (node.clamp) {
                            q.x = std::fmin(std::fmax(q.x, cx0), cx1);
                            q.y = std::fmin(std::fmax(q.y, cy0), cy1);
                        }
                        v = SampleTile4(in, linear, q);
                    }
                    if (stream)
                        _mm_stream_ps(o, v);
                    else
                        _mm_storeu_ps(o, v);
                }
                // Streaming stores are weakly ordered. The fence makes this row visible before the
                // thread finishes and another one reads the tile.
                if (stream)
                    _mm_sfence();
            }
        });
        return true;
    }
    case sNode::kKernel: {
        // The per-pixel twin is required even where a row twin exists and does the work.
        if (!node.kernel->twin()) {
            DebugLog("Error! cimg::Context kernel %s has no CPU twin", node.kernel->name().c_str());
            return false;
        }
        std::vector<sCpuTile> tiles;
        // For arguments (sampler, float, sampler) tileOf becomes 0, -1, 1, while tiles and linear
        // hold two entries each. All three are complete before any thread starts and are only read
        // after that.
        std::vector<int> tileOf(node.args.size(), -1);
        std::vector<bool> linear;
        tiles.reserve(node.args.size());
        for (size_t i = 0; i < node.args.size(); ++i) {
            const Sampler* s = std::get_if<Sampler>(&node.args[i]);
            if (!s)
                continue;
            sIRect inRegion;
            tiles.emplace_back();
            // Inputs are evaluated in full, one after another, before the kernel runs on any
            // pixel. Returning here frees the tiles made so far.
            if (!InputRegion(node, i, r, *s->image().node(), inRegion) ||
                !EvalView(*s->image().node(), inRegion, tiles.back()))
                return false;
            tileOf[i] = int(tiles.size() - 1);
            linear.push_back(s->filter() == eFilterMode::kLinear);
        }
        Rect e = node.extent;
        if (const KernelRowTwin& rowTwin = node.kernel->rowTwin()) {
            // Each row's run inside the extent at once; the pixels outside it are transparent.
            ForRows(r.h, r.w, [&](int64_t row0, int64_t row1) {
                CRowTwinEnv env;
                env.args = &node.args;
                env.tiles = &tiles;
                env.tileOf = &tileOf;
                env.linear = &linear;
                const bool bounded = !e.IsInfinite();
                // The same centre test as in the per-pixel path below, so both kinds of twin cut
                // the extent at the same pixels.
                auto outside = [&](int64_t i) {
                    const float x = float(r.x + i) + 0.5f;
                    return x < e.x || x >= e.MaxX();
                };
                for (int64_t j = row0; j < row1; ++j) {
                    float* o = dst.row(j);
                    const float y = float(r.y + j) + 0.5f;
                    int64_t i0 = 0, i1 = r.w;
                    // Narrows the run from both ends. A row above or below the extent gets i1 = 0,
                    // so the last memset clears all of it. If no pixel fits sideways, i0 climbs to
                    // r.w and the first memset does so instead.
                    if (bounded) {
                        if (y < e.y || y >= e.MaxY())
                            i1 = 0;
                        while (i0 < i1 && outside(i0))
                            ++i0;
                        while (i1 > i0 && outside(i1 - 1))
                            --i1;
                    }
                    memset(o, 0, size_t(i0) * 16);
                    if (i1 > i0) {
                        env.setRun(r.x + i0, r.y + j, size_t(i1 - i0));
                        rowTwin(env, o + i0 * 4);
                    }
                    memset(o + std::max(i0, i1) * 4, 0, size_t(r.w - std::max(i0, i1)) * 16);
                }
            });
            return true;
        }
        ForRows(r.h, r.w, [&](int64_t row0, int64_t row1) {
            CTwinEnv env;
            env.args = &node.args;
            env.tiles = &tiles;
            env.tileOf = &tileOf;
            env.linear = &linear;
            for (int64_t j = row0; j < row1; ++j) {
                float* o = dst.row(j);
                for (int64_t i = 0; i < r.w; ++i, o += 4) {
                    env.dest = {float(r.x + i) + 0.5f, float(r.y + j) + 0.5f};
                    if (!e.IsInfinite() && (env.dest.x < e.x || env.dest.y < e.y || env.dest.x >= e.MaxX() ||
                                            env.dest.y >= e.MaxY())) {
                        memset(o, 0, 16);
                        continue;
                    }
                    // The twin is called once per pixel, and only for centres inside the extent;
                    // the others were cleared above.
                    Vec4 v = node.kernel->twin()(env);
                    memcpy(o, v.data(), 16);
                }
            }
        });
        return true;
    }
    }
    return false;
}

// GPU tiles.

const char* const kResampleSource = R"CL(
__kernel void lgResample(LG_KERNEL_ARGS, LG_SAMPLER(src), float4 m, float2 t, float4 clampRect,
                         float4 cropRect, int flags)
{
    LG_PIXEL
    float2 p = LG_DEST_COORD;
    if ((flags & 2) != 0 && (p.x < cropRect.x || p.y < cropRect.y || p.x >= cropRect.z || p.y >= cropRect.w)) {
        LG_WRITE((float4)(0.0f, 0.0f, 0.0f, 0.0f));
        return;
    }
    float2 q = p;
    if ((flags & 4) == 0)
        q = (float2)(m.x * p.x + m.z * p.y + t.x, m.y * p.x + m.w * p.y + t.y);
    if ((flags & 1) != 0) {
        q.x = fmin(fmax(q.x, clampRect.x), clampRect.z);
        q.y = fmin(fmax(q.y, clampRect.y), clampRect.w);
    }
    LG_WRITE(LG_SAMPLE(src, q));
}
)CL";

void RegisterBuiltins()
{
    // Registration happens once per process, even when several renders start together. The prelude
    // goes in front because the source relies on its LG_ macros.
    static std::once_flag once;
    std::call_once(once, [] { MetalDevice::registerLibrarySource("cimg-builtin", Kernel::kernelPrelude() + kResampleSource); });
}

struct sGpuTile {
    sIRect r;
    std::shared_ptr<MetalTexture> texture;
};

bool EvalGpu(MetalDevice& device, const sNode& node, const sIRect& r, sGpuTile& out);

// An input takes two consecutive slots: the texture, then its origin with the filter flag. The
// index moves on by 2 even on failure, and the caller is left to check the result.
bool BindInput(MetalComputeEncoder& encoder, uint32_t& index, const sGpuTile& tile, bool linear)
{
    cl_float4 info = {{float(tile.r.x), float(tile.r.y), linear ? 1.0f : 0.0f, 0.0f}};
    bool ok = encoder.setTexture(index, *tile.texture);
    ok = encoder.setValue(index + 1, info) && ok;
    index += 2;
    return ok;
}

bool EvalGpu(MetalDevice& device, const sNode& node, const sIRect& region, sGpuTile& out)
{
    // The output texture needs at least one pixel, so an empty region becomes 1 by 1. EvalView
    // makes the same choice for its tile, which keeps the upload below in step with the texture
    // size.
    sIRect r = region;
    if (r.empty())
        r.w = r.h = 1;
    out.r = r;
    // Nodes without inputs are made on the CPU and uploaded. A bitmap that holds the region is
    // uploaded from its own rows, which is why the row length passed is the tile's stride in bytes
    // and not the region's width.
    if (node.kind == sNode::kEmpty || node.kind == sNode::kConstant || node.kind == sNode::kBitmap || region.empty()) {
        sCpuTile cpu;
        if (!EvalView(node, region, cpu))
            return false;
        out.texture = device.textureWithBytes(eMetalPixelFormat::kRGBA32Float, uint32_t(r.w), uint32_t(r.h),
                                              kMetalUsageRead, cpu.px, size_t(cpu.stride) * 4);
        return out.texture != nullptr;
    }
    out.texture = device.textureWithFormat(eMetalPixelFormat::kRGBA32Float, uint32_t(r.w), uint32_t(r.h),
                                           kMetalUsageReadWrite);
    if (!out.texture)
        return false;
    cl_int4 rect = {{cl_int(r.x), cl_int(r.y), cl_int(r.w), cl_int(r.h)}};
    if (node.kind == sNode::kResample) {
        sIRect inRegion;
        sGpuTile in;
        // The input is finished before an encoder is made for this node, so the tree is worked
        // through depth first.
        if (!InputRegion(node, 0, r, *node.input, inRegion) || !EvalGpu(device, *node.input, inRegion, in))
            return false;
        auto encoder = device.makeComputeEncoder("lgResample");
        if (!encoder)
            return false;
        const AffineTransform& m = node.inverse;
        cl_float4 mat = {{float(m.a), float(m.b), float(m.c), float(m.d)}};
        cl_float2 t = {{float(m.tx), float(m.ty)}};
        cl_float4 clampRect = {{float(node.clampRect.x + 0.5), float(node.clampRect.y + 0.5),
                                float(node.clampRect.MaxX() - 0.5), float(node.clampRect.MaxY() - 0.5)}};
        cl_float4 cropRect = {{float(node.cropRect.x), float(node.cropRect.y), float(node.cropRect.MaxX()),
                               float(node.cropRect.MaxY())}};
        // The bits match those tested in lgResample: 1 clamps, 2 crops and 4 skips the matrix. A
        // crop without a transform gives 2 + 4 = 6.
        cl_int flags = (node.clamp ? 1 : 0) | (node.crop ? 2 : 0) | (node.identity ? 4 : 0);
        uint32_t index = 2;
        // Slot 0 is the output and slot 1 its region; the kernel's own arguments start at 2 and
        // have to follow the order of its parameter list.
        bool ok = encoder->setTexture(0, *out.texture) && encoder->setValue(1, rect);
        ok = BindInput(*encoder, index, in, node.filter == eFilterMode::kLinear) && ok;
        ok = ok && encoder->setValue(index++, mat) && encoder->setValue(index++, t) &&
             encoder->setValue(index++, clampRect) && encoder->setValue(index++, cropRect) &&
             encoder->setValue(index++, flags);
        return ok && device.dispatchAndSync(*encoder, uint32_t(r.w), uint32_t(r.h), false);
    }
    // A kernel: its extent limits what it writes, so a tile past it is cut by a crop after.
    std::vector<sGpuTile> inputs(node.args.size());
    for (size_t i = 0; i < node.args.size(); ++i) {
        const Sampler* s = std::get_if<Sampler>(&node.args[i]);
        sIRect inRegion;
        if (s && (!InputRegion(node, i, r, *s->image().node(), inRegion) ||
                  !EvalGpu(device, *s->image().node(), inRegion, inputs[i])))
            return false;
    }
    auto encoder = device.makeComputeEncoder(node.kernel->name());
    if (!encoder)
        return false;
    bool ok = encoder->setTexture(0, *out.texture) && encoder->setValue(1, rect);
    uint32_t index = 2;
    // Slots are handed out in argument order, two for an image and one for a plain value:
    // (sampler, float, sampler) uses 2 and 3, then 4, then 5 and 6. The loop stops at the first
    // failure.
    for (size_t i = 0; i < node.args.size() && ok; ++i) {
        const Argument& arg = node.args[i];
        if (const Sampler* s = std::get_if<Sampler>(&arg)) {
            ok = BindInput(*encoder, index, inputs[i], s->filter() == eFilterMode::kLinear);
        } else if (const float* f = std::get_if<float>(&arg)) {
            ok = encoder->setValue(index++, *f);
        } else if (const Vec2* v2 = std::get_if<Vec2>(&arg)) {
            cl_float2 v = {{v2->x, v2->y}};
            ok = encoder->setValue(index++, v);
        } else if (const Vec4* v4 = std::get_if<Vec4>(&arg)) {
            cl_float4 v = {{(*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]}};
            ok = encoder->setValue(index++, v);
        }
    }
    if (!ok || !device.dispatchAndSync(*encoder, uint32_t(r.w), uint32_t(r.h), false))
        return false;
    Rect e = node.extent;
    // When the extent covers the tile there is nothing to cut, and the second pass is skipped.
    if (e.IsInfinite() || e.Intersect(r.rect()) == r.rect())
        return true;
    // Pixels past the kernel's extent are transparent: crop the tile on the device.
    sNode cut;
    cut.kind = sNode::kResample;
    cut.identity = cut.crop = true;
    cut.cropRect = e;
    auto encoder2 = device.makeComputeEncoder("lgResample");
    // The crop needs a texture of its own because it reads the kernel's result while writing.
    auto cropped = device.textureWithFormat(eMetalPixelFormat::kRGBA32Float, uint32_t(r.w), uint32_t(r.h),
                                            kMetalUsageReadWrite);
    if (!encoder2 || !cropped)
        return false;
    // lgResample expects a value in each slot, but with flags 2 and 4 it reads neither the matrix,
    // the offset nor the clamp rectangle, so one vector serves for two of them.
    cl_float4 zero4 = {{1, 0, 0, 1}};
    cl_float2 zero2 = {{0, 0}};
    cl_float4 cropRect = {{float(e.x), float(e.y), float(e.MaxX()), float(e.MaxY())}};
    cl_int flags = 2 | 4;
    index = 2;
    // The nearest filter is enough: output centres fall on the texel centres of a tile with the
    // same region, so pixels inside the crop are copied unchanged.
    ok = encoder2->setTexture(0, *cropped) && encoder2->setValue(1, rect) && BindInput(*encoder2, index, out, false);
    ok = ok && encoder2->setValue(index++, zero4) && encoder2->setValue(index++, zero2) &&
         encoder2->setValue(index++, zero4) && encoder2->setValue(index++, cropRect) &&
         encoder2->setValue(index++, flags);
    if (!ok || !device.dispatchAndSync(*encoder2, uint32_t(r.w), uint32_t(r.h), false))
        return false;
    out.texture = cropped;
    return true;
}

inline uint8_t Quantize8(float v)
{
    // Clamps to 0..1, then rounds to the nearest code by adding a half before truncating: 0.5
    // gives 127.5 + 0.5 = 128, and 1.0 gives 255.
    return uint8_t((v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * 255.0f + 0.5f);  // NaN gives 0
}

inline uint16_t Quantize16(float v)
{
    return uint16_t((v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * 65535.0f + 0.5f);  // NaN gives 0
}

// Writes n premultiplied working pixels into one destination row of the format and space.
// scratch holds n float pixels.
bool WriteRow(const float* in, size_t n, uint8_t* row, ePixelFormat format, const ColorSpace* space, float* scratch)
{
    // Already in the right space: only the number format changes, and the colours stay
    // premultiplied. scratch is not touched on this branch, so it may be null.
    if (!space || space->isWorkingSpace()) {
        switch (format) {
        case ePixelFormat::kRGBAf: memcpy(row, in, n * 16); break;
        case ePixelFormat::kRGBA16:
            for (size_t i = 0; i < n * 4; ++i) {
                uint16_t q = Quantize16(in[i]);
                // Copied by bytes because the destination row need not be aligned for 16-bit
                // values.
                memcpy(row + i * 2, &q, 2);
            }
            break;
        case ePixelFormat::kRGBA8:
            for (size_t i = 0; i < n * 4; ++i)
                row[i] = Quantize8(in[i]);
            break;
        }
        return true;
    }
    const uint8_t* table = format == ePixelFormat::kRGBA8 ? space->FromWorking8Table() : nullptr;
    bool opaque = table != nullptr;
    // A single pixel with alpha other than exactly 1 sends the whole row down the slower path,
    // since its colours would have to be divided by alpha before the lookup.
    for (size_t i = 0; i < n && opaque; ++i)
        opaque = in[i * 4 + 3] == 1.0f;
    if (opaque) {
        // Opaque 8-bit rows of a space that works per channel: its codes by table.
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(65535.0f),
                     half = _mm_set1_ps(0.5f);
        alignas(16) int32_t q[4];
        for (size_t i = 0; i < n; ++i) {
            // Quantize16 of the four channels (max with zero first, so NaN gives 0).
            __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i * 4), zero), one);
            // The clamp above keeps each index within 0..65535, and so inside its channel's part
            // of the table: 0.5 gives 32767.5 + 0.5 = 32768, looked up at 32768 for red and at
            // 65536 + 32768 for green.
            _mm_store_si128(reinterpret_cast<__m128i*>(q), _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half)));
            row[i * 4] = table[q[0]];
            row[i * 4 + 1] = table[65536 + q[1]];
            row[i * 4 + 2] = table[2 * 65536 + q[2]];
            row[i * 4 + 3] = 255;
        }
        return true;
    }
    memcpy(scratch, in, n * 16);
    // FromWorking takes unpremultiplied colour, as a curve applied to premultiplied values would
    // give wrong results. A red of 0.2 at alpha 0.5 is converted as 0.4 and multiplied by 0.5
    // again afterwards. Pixels with alpha 0 are not divided.
    for (size_t i = 0; i < n; ++i) {
        float a = scratch[i * 4 + 3];
        if (a > 0 && a != 1)
            for (int c = 0; c < 3; ++c)
                scratch[i * 4 + c] /= a;
    }
    if (!space->FromWorking(scratch, n))
        return false;
    for (size_t i = 0; i < n; ++i) {
        float a = scratch[i * 4 + 3];
        if (a != 1)
            for (int c = 0; c < 3; ++c)
                scratch[i * 4 + c] = a > 0 ? scratch[i * 4 + c] * a : 0.0f;
    }
    // The row is now in its final space, so a null space sends it through the plain format branch
    // at the top, and the call goes no deeper.
    return WriteRow(scratch, n, row, format, nullptr, nullptr);
}

// Runs fn(band0, band1) for every band of rows on the hardware threads, each taking the next
// free band; false when any call failed.
template <typename F>
bool ForBands(int64_t rows, int64_t width, int64_t bandRows, F fn)
{
    // Rounded up, so the last band may be short: 100 rows in bands of 32 make 4 bands, the last
    // from 96 to 100.
    int64_t bands = (rows + bandRows - 1) / bandRows;
    unsigned threads = std::thread::hardware_concurrency();
    // No more threads than bands, and 64 at most. The outer max covers a hardware count of 0.
    threads = std::max(1u, std::min<unsigned>(threads, unsigned(std::min<int64_t>(bands, 64))));
    if (rows * width < 65536)
        threads = 1;
    std::atomic<int64_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        // The shared counter gives each band to exactly one thread, and quick threads simply take
        // more of them. After a failure no new band is run, but those already under way finish.
        for (int64_t b = next++; b < bands && ok; b = next++)
            if (!fn(b * bandRows, std::min(rows, (b + 1) * bandRows)))
                ok = false;
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t)
        workers.emplace_back([&] {
            pthread_setname_np(pthread_self(), "lg-cimg-rows");
            tSerialRows = true;
            work();
        });
    bool serial = tSerialRows;
    // The calling thread works too, so it gets the same flag while other threads are running. With
    // a single thread the flag keeps its value, which lets ForRows split the rows inside a band.
    // The old value is restored because this thread outlives the call.
    tSerialRows = threads > 1 || serial;
    work();
    tSerialRows = serial;
    for (auto& w : workers)
        w.join();
    return ok;
}

}  // namespace

bool Context::render(const Image& image, const Rect& bounds, void* data, size_t rowBytes, ePixelFormat format,
                     const ColorSpace* colorSpace)
{
    // Reset first, so that a refused or failed render does not report the GPU use of an earlier
    // one.
    usedGpu_ = false;
    sIRect r;
    if (!data || bounds.IsEmpty() || !bounds.IsFinite()) {
        DebugLog("Error! cimg::Context::render() nothing to render (%g,%g %gx%g)", bounds.x, bounds.y, bounds.width,
                 bounds.height);
        return false;
    }
    double x0 = std::floor(bounds.x), y0 = std::floor(bounds.y);
    r = {int64_t(x0), int64_t(y0), int64_t(std::ceil(bounds.width)), int64_t(std::ceil(bounds.height))};
    // rowBytes may exceed the width of the pixels, which leaves padding that is not written. A
    // smaller value would make rows overlap, so it is refused.
    if (r.w > kMaxTileSide || r.h > kMaxTileSide || std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9 ||
        rowBytes < size_t(r.w) * BytesPerPixel(format)) {
        DebugLog("Error! cimg::Context::render() refused %lld x %lld with %zu bytes a row", (long long)r.w,
                 (long long)r.h, rowBytes);
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    const ColorSpace* space = colorSpace && !colorSpace->isWorkingSpace() ? colorSpace : nullptr;
    // The destination row of row k of the region counted from its bottom (the destination's
    // rows run top first).
    auto destRow = [&](int64_t k) { return bytes + size_t(r.h - 1 - k) * rowBytes; };
    // Rows bottom first (row y0 .. y1 of the region) of a tile handed on into the destination.
    auto writeRows = [&](const sCpuTile& tile, int64_t y0, int64_t y1) {
        // Each call has its own scratch row, since bands are written by several threads at once.
        // It stays empty when no conversion is needed.
        std::vector<float> scratch(space ? size_t(r.w) * 4 : 0);
        for (int64_t y = y0; y < y1; ++y)
            if (!WriteRow(tile.px + (y - y0) * tile.stride, size_t(r.w), destRow(y), format, space, scratch.data()))
                return false;
        return true;
    };

    if (useGpu_ && MetalDevice::isSupported()) {
        RegisterBuiltins();
        MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
        // Declared after the lease, so its reference to the texture is dropped before the lease
        // ends.
        sGpuTile gpuTile;
        sCpuTile tile;
        if (lease && EvalGpu(*lease, *image.node(), r, gpuTile)) {
            tile.r = r;
            tile.own.reset(new float[size_t(r.w * r.h * 4)]);
            tile.px = tile.own.get();
            tile.stride = ptrdiff_t(r.w) * 4;
            usedGpu_ = lease->readTexture(*gpuTile.texture, tile.own.get(), size_t(r.w) * 16);
        }
        if (usedGpu_)
            return ForBands(r.h, r.w, 64, [&](int64_t b0, int64_t b1) {
                sCpuTile band;
                // The band is only a pointer and a stride into the full tile; writeRows does not
                // read its region. The bands can run in parallel because they write separate
                // destination rows.
                band.px = tile.px + b0 * tile.stride;
                band.stride = tile.stride;
                return writeRows(band, b0, b1);
            });
        // A failure on the GPU is not an error for the caller: the CPU path below starts again
        // from the nodes and writes all the rows.
        DebugLog("Warning! cimg::Context::render() the GPU path failed, rendering on the CPU");
    }
    // Working floats go straight into aligned destination rows; anything else through a band
    // tile that is converted row by row.
    bool direct = format == ePixelFormat::kRGBAf && !space && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0 &&
                  rowBytes % sizeof(float) == 0;
    return ForBands(r.h, r.w, 32, [&](int64_t b0, int64_t b1) {
        // Each band evaluates the tree for its own rows only, which keeps the intermediate tiles
        // small. Neighbouring bands may compute some of the same input rows twice.
        sIRect band{r.x, r.y + b0, r.w, b1 - b0};
        if (direct)
            return EvalInto(*image.node(), band,
                            {reinterpret_cast<float*>(destRow(b0)), -ptrdiff_t(rowBytes / sizeof(float))});
        sCpuTile tile;
        return EvalView(*image.node(), band, tile) && writeRows(tile, b0, b1);
    });
}

}  // namespace cimg
