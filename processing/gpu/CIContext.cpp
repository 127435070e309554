#include "processing/gpu/CIContext.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/MetalDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace cimg {

namespace {

constexpr int64_t kMaxTileSide = 65535;
constexpr int64_t kMaxTilePixels = int64_t{1} << 28;

struct sIRect {
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    Rect rect() const { return {double(x), double(y), double(w), double(h)}; }
};

// The pixel grid of a rectangle; false when it is not finite or too large for a tile.
bool ToGrid(const Rect& r, sIRect& out)
{
    if (r.IsEmpty()) {
        out.w = out.h = 0;
        return true;
    }
    if (!r.IsFinite())
        return false;
    double x0 = std::floor(r.x), y0 = std::floor(r.y);
    double x1 = std::ceil(r.MaxX()), y1 = std::ceil(r.MaxY());
    if (x1 - x0 > kMaxTileSide || y1 - y0 > kMaxTileSide || std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9)
        return false;
    out = {int64_t(x0), int64_t(y0), int64_t(x1 - x0), int64_t(y1 - y0)};
    return out.w * out.h <= kMaxTilePixels;
}

// The region of an input that the output region of a node needs.
bool InputRegion(const sNode& node, size_t argument, const sIRect& out, const sNode& input, sIRect& in)
{
    Rect want;
    Rect outRect = out.rect();
    if (node.kind == sNode::kResample) {
        if (node.crop) {
            want = outRect.Intersect(node.cropRect);
        } else if (node.clamp) {
            const Rect& e = node.clampRect;
            double x0 = std::clamp(outRect.x, e.x, e.MaxX() - 1), x1 = std::clamp(outRect.MaxX(), e.x + 1, e.MaxX());
            double y0 = std::clamp(outRect.y, e.y, e.MaxY() - 1), y1 = std::clamp(outRect.MaxY(), e.y + 1, e.MaxY());
            want = {x0, y0, x1 - x0, y1 - y0};
        } else {
            Rect back = node.inverse.ApplyToRect(outRect);
            want = {back.x - 1, back.y - 1, back.width + 2, back.height + 2};
        }
    } else {
        want = node.roi(static_cast<int>(argument), outRect);
    }
    want = want.Intersect(input.extent.IsInfinite() ? Rect::Infinite() : input.extent.Integral());
    if (!ToGrid(want, in)) {
        DebugLog("Error! cimg::Context region %g,%g %gx%g cannot be a tile", want.x, want.y, want.width, want.height);
        return false;
    }
    if (in.empty())
        in = {out.x, out.y, 0, 0};
    return true;
}

// CPU tiles: rows bottom first; an empty region is one transparent pixel at its origin.
struct sCpuTile {
    sIRect r;
    std::vector<float> px;
};

void MakeTile(sCpuTile& tile, const sIRect& r)
{
    tile.r = r;
    if (tile.r.empty())
        tile.r.w = tile.r.h = 1;
    tile.px.assign(size_t(tile.r.w * tile.r.h * 4), 0.0f);
}

inline const float* Fetch(const sCpuTile& t, int64_t i, int64_t j)
{
    static const float kZero[4] = {0, 0, 0, 0};
    if (i < 0 || j < 0 || i >= t.r.w || j >= t.r.h)
        return kZero;
    return &t.px[size_t((j * t.r.w + i) * 4)];
}

// Matches lg_sample of the kernel prelude operation for operation.
inline Vec4 SampleTile(const sCpuTile& t, bool linear, Vec2 p)
{
    const float ox = float(t.r.x), oy = float(t.r.y);
    if (!linear) {
        const float* v = Fetch(t, int64_t(std::floor(p.x)) - int64_t(ox), int64_t(std::floor(p.y)) - int64_t(oy));
        return {v[0], v[1], v[2], v[3]};
    }
    float u = (p.x - 0.5f) - ox;
    float v = (p.y - 0.5f) - oy;
    float i0 = std::floor(u);
    float j0 = std::floor(v);
    float fx = u - i0;
    float fy = v - j0;
    int64_t i = int64_t(i0), j = int64_t(j0);
    float gx = 1.0f - fx;
    float gy = 1.0f - fy;
    const float* a = Fetch(t, i, j);
    const float* b = Fetch(t, i + 1, j);
    const float* c = Fetch(t, i, j + 1);
    const float* d = Fetch(t, i + 1, j + 1);
    Vec4 r;
    for (int k = 0; k < 4; ++k)
        r[k] = (a[k] * gx + b[k] * fx) * gy + (c[k] * gx + d[k] * fx) * fy;
    return r;
}

// Runs fn(row0, row1) over the rows, split over the hardware threads for large tiles.
template <typename F>
void ForRows(int64_t rows, int64_t width, F fn)
{
    unsigned threads = std::thread::hardware_concurrency();
    if (threads <= 1 || rows * width < 262144) {
        fn(int64_t{0}, rows);
        return;
    }
    threads = std::min<unsigned>(threads, static_cast<unsigned>(rows));
    std::vector<std::thread> workers;
    int64_t per = (rows + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
        int64_t r0 = per * t, r1 = std::min(rows, per * (t + 1));
        if (r0 >= r1)
            break;
        workers.emplace_back([&fn, r0, r1] {
            pthread_setname_np(pthread_self(), "lg-cimg-rows");
            fn(r0, r1);
        });
    }
    fn(int64_t{0}, std::min(rows, per));
    for (auto& w : workers)
        w.join();
}

class CTwinEnv : public KernelEnv {
public:
    Vec2 dest;
    const std::vector<sCpuTile>* tiles = nullptr;
    const std::vector<int>* tileOf = nullptr;
    const std::vector<bool>* linear = nullptr;
    Vec2 destCoord() const override { return dest; }
    Vec4 sample(size_t argument, Vec2 position) const override
    {
        if (argument >= tileOf->size() || (*tileOf)[argument] < 0)
            return {0, 0, 0, 0};
        size_t t = size_t((*tileOf)[argument]);
        return SampleTile((*tiles)[t], (*linear)[t], position);
    }
};

bool EvalCpu(const sNode& node, const sIRect& r, sCpuTile& out)
{
    MakeTile(out, r);
    if (r.empty())
        return true;
    switch (node.kind) {
    case sNode::kEmpty: return true;
    case sNode::kConstant:
        for (size_t i = 0; i < out.px.size(); i += 4)
            memcpy(&out.px[i], node.color.data(), 16);
        return true;
    case sNode::kBitmap: {
        int64_t x0 = std::max<int64_t>(r.x, 0), x1 = std::min<int64_t>(r.x + r.w, node.width);
        for (int64_t y = std::max<int64_t>(r.y, 0); y < std::min<int64_t>(r.y + r.h, node.height); ++y)
            if (x1 > x0)
                memcpy(&out.px[size_t(((y - r.y) * r.w + (x0 - r.x)) * 4)],
                       &(*node.pixels)[size_t((y * node.width + x0) * 4)], size_t(x1 - x0) * 16);
        return true;
    }
    case sNode::kResample: {
        sIRect inRegion;
        sCpuTile in;
        if (!InputRegion(node, 0, r, *node.input, inRegion) || !EvalCpu(*node.input, inRegion, in))
            return false;
        const AffineTransform& m = node.inverse;
        const float a = float(m.a), b = float(m.b), c = float(m.c), d = float(m.d), tx = float(m.tx),
                    ty = float(m.ty);
        const float cx0 = float(node.clampRect.x + 0.5), cy0 = float(node.clampRect.y + 0.5);
        const float cx1 = float(node.clampRect.MaxX() - 0.5), cy1 = float(node.clampRect.MaxY() - 0.5);
        const float kx0 = float(node.cropRect.x), ky0 = float(node.cropRect.y);
        const float kx1 = float(node.cropRect.MaxX()), ky1 = float(node.cropRect.MaxY());
        const bool linear = node.filter == eFilterMode::kLinear;
        ForRows(r.h, r.w, [&](int64_t row0, int64_t row1) {
            for (int64_t j = row0; j < row1; ++j) {
                float* o = &out.px[size_t(j * r.w * 4)];
                for (int64_t i = 0; i < r.w; ++i, o += 4) {
                    Vec2 p{float(r.x + i) + 0.5f, float(r.y + j) + 0.5f};
                    if (node.crop && (p.x < kx0 || p.y < ky0 || p.x >= kx1 || p.y >= ky1))
                        continue;
                    Vec2 q = node.identity ? p : Vec2{a * p.x + c * p.y + tx, b * p.x + d * p.y + ty};
                    if (node.clamp) {
                        q.x = std::fmin(std::fmax(q.x, cx0), cx1);
                        q.y = std::fmin(std::fmax(q.y, cy0), cy1);
                    }
                    Vec4 v = SampleTile(in, linear, q);
                    memcpy(o, v.data(), 16);
                }
            }
        });
        return true;
    }
    case sNode::kKernel: {
        if (!node.kernel->twin()) {
            DebugLog("Error! cimg::Context kernel %s has no CPU twin", node.kernel->name().c_str());
            return false;
        }
        std::vector<sCpuTile> tiles;
        std::vector<int> tileOf(node.args.size(), -1);
        std::vector<bool> linear;
        tiles.reserve(node.args.size());
        for (size_t i = 0; i < node.args.size(); ++i) {
            const Sampler* s = std::get_if<Sampler>(&node.args[i]);
            if (!s)
                continue;
            sIRect inRegion;
            tiles.emplace_back();
            if (!InputRegion(node, i, r, *s->image().node(), inRegion) ||
                !EvalCpu(*s->image().node(), inRegion, tiles.back()))
                return false;
            tileOf[i] = int(tiles.size() - 1);
            linear.push_back(s->filter() == eFilterMode::kLinear);
        }
        Rect e = node.extent;
        ForRows(r.h, r.w, [&](int64_t row0, int64_t row1) {
            CTwinEnv env;
            env.args = &node.args;
            env.tiles = &tiles;
            env.tileOf = &tileOf;
            env.linear = &linear;
            for (int64_t j = row0; j < row1; ++j) {
                float* o = &out.px[size_t(j * r.w * 4)];
                for (int64_t i = 0; i < r.w; ++i, o += 4) {
                    env.dest = {float(r.x + i) + 0.5f, float(r.y + j) + 0.5f};
                    if (!e.IsInfinite() && (env.dest.x < e.x || env.dest.y < e.y || env.dest.x >= e.MaxX() ||
                                            env.dest.y >= e.MaxY()))
                        continue;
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
    static std::once_flag once;
    std::call_once(once, [] { MetalDevice::registerLibrarySource("cimg-builtin", Kernel::kernelPrelude() + kResampleSource); });
}

struct sGpuTile {
    sIRect r;
    std::shared_ptr<MetalTexture> texture;
};

bool EvalGpu(MetalDevice& device, const sNode& node, const sIRect& r, sGpuTile& out);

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
    sIRect r = region;
    if (r.empty())
        r.w = r.h = 1;
    out.r = r;
    if (node.kind == sNode::kEmpty || node.kind == sNode::kConstant || node.kind == sNode::kBitmap || region.empty()) {
        sCpuTile cpu;
        if (!EvalCpu(node, region, cpu))
            return false;
        out.texture = device.textureWithBytes(eMetalPixelFormat::kRGBA32Float, uint32_t(r.w), uint32_t(r.h),
                                              kMetalUsageRead, cpu.px.data(), size_t(r.w) * 16);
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
        cl_int flags = (node.clamp ? 1 : 0) | (node.crop ? 2 : 0) | (node.identity ? 4 : 0);
        uint32_t index = 2;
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
    if (e.IsInfinite() || e.Intersect(r.rect()) == r.rect())
        return true;
    // Pixels past the kernel's extent are transparent: crop the tile on the device.
    sNode cut;
    cut.kind = sNode::kResample;
    cut.identity = cut.crop = true;
    cut.cropRect = e;
    auto encoder2 = device.makeComputeEncoder("lgResample");
    auto cropped = device.textureWithFormat(eMetalPixelFormat::kRGBA32Float, uint32_t(r.w), uint32_t(r.h),
                                            kMetalUsageReadWrite);
    if (!encoder2 || !cropped)
        return false;
    cl_float4 zero4 = {{1, 0, 0, 1}};
    cl_float2 zero2 = {{0, 0}};
    cl_float4 cropRect = {{float(e.x), float(e.y), float(e.MaxX()), float(e.MaxY())}};
    cl_int flags = 2 | 4;
    index = 2;
    ok = encoder2->setTexture(0, *cropped) && encoder2->setValue(1, rect) && BindInput(*encoder2, index, out, false);
    ok = ok && encoder2->setValue(index++, zero4) && encoder2->setValue(index++, zero2) &&
         encoder2->setValue(index++, zero4) && encoder2->setValue(index++, cropRect) &&
         encoder2->setValue(index++, flags);
    if (!ok || !device.dispatchAndSync(*encoder2, uint32_t(r.w), uint32_t(r.h), false))
        return false;
    out.texture = cropped;
    return true;
}

}  // namespace

bool Context::render(const Image& image, const Rect& bounds, void* data, size_t rowBytes, ePixelFormat format,
                     const ColorSpace* colorSpace)
{
    usedGpu_ = false;
    sIRect r;
    if (!data || bounds.IsEmpty() || !bounds.IsFinite()) {
        DebugLog("Error! cimg::Context::render() nothing to render (%g,%g %gx%g)", bounds.x, bounds.y, bounds.width,
                 bounds.height);
        return false;
    }
    double x0 = std::floor(bounds.x), y0 = std::floor(bounds.y);
    r = {int64_t(x0), int64_t(y0), int64_t(std::ceil(bounds.width)), int64_t(std::ceil(bounds.height))};
    if (r.w > kMaxTileSide || r.h > kMaxTileSide || std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9 ||
        rowBytes < size_t(r.w) * BytesPerPixel(format)) {
        DebugLog("Error! cimg::Context::render() refused %lld x %lld with %zu bytes a row", (long long)r.w,
                 (long long)r.h, rowBytes);
        return false;
    }
    std::vector<float> pixels;  // bottom row first
    if (useGpu_ && MetalDevice::isSupported()) {
        RegisterBuiltins();
        MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
        sGpuTile tile;
        if (lease && EvalGpu(*lease, *image.node(), r, tile)) {
            pixels.resize(size_t(r.w * r.h * 4));
            usedGpu_ = lease->readTexture(*tile.texture, pixels.data(), size_t(r.w) * 16);
        }
        if (!usedGpu_)
            DebugLog("Warning! cimg::Context::render() the GPU path failed, rendering on the CPU");
    }
    if (!usedGpu_) {
        sCpuTile tile;
        if (!EvalCpu(*image.node(), r, tile))
            return false;
        pixels = std::move(tile.px);
    }
    // Top row first, out of the working space.
    size_t count = size_t(r.w * r.h);
    std::vector<float> top(count * 4);
    for (int64_t k = 0; k < r.h; ++k)
        memcpy(&top[size_t(k * r.w * 4)], &pixels[size_t((r.h - 1 - k) * r.w * 4)], size_t(r.w) * 16);
    if (colorSpace && !colorSpace->isWorkingSpace()) {
        for (size_t i = 0; i < count; ++i) {
            float a = top[i * 4 + 3];
            if (a > 0 && a != 1)
                for (int c = 0; c < 3; ++c)
                    top[i * 4 + c] /= a;
        }
        if (!ColorSpace::Convert(ColorSpace::LinearSRGB(), *colorSpace, top.data(), count))
            return false;
        for (size_t i = 0; i < count; ++i) {
            float a = top[i * 4 + 3];
            if (a != 1)
                for (int c = 0; c < 3; ++c)
                    top[i * 4 + c] = a > 0 ? top[i * 4 + c] * a : 0.0f;
        }
    }
    auto* bytes = static_cast<uint8_t*>(data);
    for (int64_t k = 0; k < r.h; ++k) {
        const float* in = &top[size_t(k * r.w * 4)];
        uint8_t* row = bytes + size_t(k) * rowBytes;
        size_t n = size_t(r.w) * 4;
        switch (format) {
        case ePixelFormat::kRGBAf: memcpy(row, in, n * 4); break;
        case ePixelFormat::kRGBA16:
            for (size_t i = 0; i < n; ++i) {
                float v = in[i] > 0.0f ? (in[i] < 1.0f ? in[i] : 1.0f) : 0.0f;  // NaN gives 0
                uint16_t q = uint16_t(v * 65535.0f + 0.5f);
                memcpy(row + i * 2, &q, 2);
            }
            break;
        case ePixelFormat::kRGBA8:
            for (size_t i = 0; i < n; ++i)
                row[i] = uint8_t((in[i] > 0.0f ? (in[i] < 1.0f ? in[i] : 1.0f) : 0.0f) * 255.0f + 0.5f);
            break;
        }
    }
    return true;
}

}  // namespace cimg
