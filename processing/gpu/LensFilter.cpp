/*
 * Removes light fall-off, colour fringing and distortion from an image by running at most two
 * kernel passes over it. outputImage() reads the inputs, works out the zoom, chooses between a
 * node grid and a radial table, and lets the distortion pass read the result of the colour and
 * fall-off pass. Each pass method gives its kernel a list of samplers and numbers, along with a
 * rule for which part of each source a requested rectangle needs. The twin functions redo the
 * kernel arithmetic in C++ and fetch those arguments by position, so a list and its twin have to
 * change together. A pass that cannot run yields an empty image, which outputImage() hands on.
 */
#include "processing/gpu/LensFilter.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

constexpr int kRadialEntries = 4096;
constexpr int kRadialSide = 64;
// Four planes per entry, so a full table is 16384 floats; DataMap() refuses a shorter one before a
// region is worked out from it.
constexpr size_t kRadialFloats = size_t(kRadialEntries) * 4;
constexpr double kMapModeBelow = 0.00001;
constexpr double kWeightsWidth = 512, kWeightsHeight = 2;
constexpr float kCentreRadius = 0.000001f;
// Far beyond a usable pixel position, yet small enough that a held coordinate still converts to
// int without overflow.
constexpr float kHold = 1000000.0f;

// The values are positions in kernels_. 4 and 5 have no name here but are reached as
// kDistortionCubic + type - 2, so the three distortion kernels must stay next to each other in the
// order cubic, Lanczos-3, Lanczos-4.
enum eKernel {
    kVignetting = 1,
    kAberrationVignetting = 2,
    kDistortionCubic = 3,
    kMapVignetting = 6,
    kMapAberrationVignetting = 7,
    kMapDistortionLinear = 8,
    kMapDistortion = 9,
    kDng = 12,
    kKernelCount = 13,
};

// ---- The twins of Lensfilter.cikernel, operation for operation -------------------------------

Vec4 Add(const Vec4& a, const Vec4& b)
{
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
}

Vec4 Scale(const Vec4& a, float s)
{
    return {a[0] * s, a[1] * s, a[2] * s, a[3] * s};
}

// fmax and fmin return the other operand when one is NaN, so a NaN coordinate becomes -kHold and
// the later conversion to int stays defined.
float Hold(float v)
{
    return std::fmin(std::fmax(v, -kHold), kHold);
}

// Texel centres lie at half positions, so the added 0.5 makes a nearest sampler return exactly
// texel (i, j).
Vec4 Texel(const KernelEnv& env, size_t arg, int i, int j)
{
    return env.sample(arg, {float(i) + 0.5f, float(j) + 0.5f});
}

// Interpolates by hand because the samplers read nearest. The 0.5 is taken off first so that whole
// numbers mean texel centres: p.x = 10.25 gives u = 9.75, texel 9 and fx = 0.75, so texel 9 counts
// a quarter and texel 10 three quarters.
Vec4 Bilinear(const KernelEnv& env, size_t arg, Vec2 p)
{
    const float u = Hold(p.x - 0.5f);
    const float v = Hold(p.y - 0.5f);
    const float i0 = std::floor(u);
    const float j0 = std::floor(v);
    const float fx = u - i0;
    const float fy = v - j0;
    const int i = int(i0);
    const int j = int(j0);
    const float gx = 1.0f - fx;
    const float gy = 1.0f - fy;
    const Vec4 a = Texel(env, arg, i, j), b = Texel(env, arg, i + 1, j);
    const Vec4 c = Texel(env, arg, i, j + 1), d = Texel(env, arg, i + 1, j + 1);
    return Add(Scale(Add(Scale(a, gx), Scale(b, fx)), gy), Scale(Add(Scale(c, gx), Scale(d, fx)), fy));
}

// Looks up the eight tap weights for the fraction f. The columns run against f: f = 0.25 reads
// column 384, and f = 0 would give 512, which the min holds at the last column, 511. Row 1 holds
// the weights of taps 0 to 3 and row 0 those of taps 4 to 7.
void Weights(const KernelEnv& env, size_t arg, float f, float out[8])
{
    const int column = std::min(int((1.0f - f) * 512.0f), 511);
    const Vec4 lo = Texel(env, arg, column, 1), hi = Texel(env, arg, column, 0);
    for (size_t k = 0; k < 4; ++k) {
        out[k] = lo[k];
        out[4 + k] = hi[k];
    }
}

// Separable filter over 8 x 8 texels: each row is summed with the horizontal weights, then the
// rows with the vertical ones. The sum is not divided by the total weight, so the weight table has
// to be normalised already.
Vec4 Resample(const KernelEnv& env, size_t arg, size_t weights, Vec2 p)
{
    const float u = Hold(p.x - 0.5f);
    const float v = Hold(p.y - 0.5f);
    const float i0 = std::floor(u);
    const float j0 = std::floor(v);
    float wx[8], wy[8];
    Weights(env, weights, u - i0, wx);
    Weights(env, weights, v - j0, wy);
    // Puts the position between taps 3 and 4: with i0 = 20 the taps read texels 17 to 24.
    const int i = int(i0) - 3, j = int(j0) - 3;
    Vec4 sum{0, 0, 0, 0};
    for (int r = 0; r < 8; ++r) {
        Vec4 row{0, 0, 0, 0};
        for (int c = 0; c < 8; ++c)
            row = Add(row, Scale(Texel(env, arg, i + c, j + r), wx[c]));
        sum = Add(sum, Scale(row, wy[r]));
    }
    return sum;
}

// Fetches the table entry for a distance of rho pixels, without interpolating between entries. A
// product rho * pz of 130.7 becomes entry 130, which is texel (2, 2) of the 64 x 64 image;
// anything past 4095 reads the last entry.
Vec4 Radial(const KernelEnv& env, size_t data, float rho, float pz)
{
    const int k = int(std::fmax(std::fmin(rho * pz, 4095.0f), 0.0f));
    return Texel(env, data, k % kRadialSide, k / kRadialSide);
}

// Unit vector away from the centre. At the centre itself it is zero, which avoids a division by
// zero and leaves that point where it is.
Vec2 Direction(Vec2 d, float rho)
{
    return rho > kCentreRadius ? Vec2{d.x / rho, d.y / rho} : Vec2{0.0f, 0.0f};
}

// Turns a pixel position into a position on the node grid, whose origin is the corner e[0], e[1]
// of the image. With scale 8 and z 0.5 the nodes are 4 pixels apart, so a point 12 pixels from the
// corner lands on 3.5, the centre of texel 3, and Bilinear() returns that node unmixed.
Vec4 Node(const KernelEnv& env, size_t arg, Vec2 p, float z, const Vec4& e, float scale)
{
    const float s = scale * z;
    return Bilinear(env, arg, {(p.x - e[0]) / s + 0.5f, (p.y - e[1]) / s + 0.5f});
}

// A destination point p, its offset d from the optical centre and the length rho of that offset,
// all in pixels of the zoomed image.
struct sCentre {
    Vec2 p, d;
    float rho;
};

sCentre Centre(const KernelEnv& env, size_t centreArg)
{
    sCentre c;
    c.p = env.destCoord();
    const Vec2 C = env.vec2Arg(centreArg);
    c.d = {c.p.x - C.x, c.p.y - C.y};
    c.rho = std::sqrt(c.d.x * c.d.x + c.d.y * c.d.y);
    return c;
}

Vec4 CopyTwin(const KernelEnv& env)
{
    return env.sample(0, env.destCoord());
}

// The fourth plane stores gain minus one, so an entry of 0 leaves the colour unchanged. Alpha is
// passed through without the gain.
Vec4 VignettingTwin(const KernelEnv& env)
{
    const sCentre c = Centre(env, 2);
    const Vec4 e = Radial(env, 1, c.rho, env.floatArg(3));
    const Vec4 v = env.sample(0, c.p);
    const float g = 1.0f + e[3];
    return {v[0] * g, v[1] * g, v[2] * g, v[3]};
}

// Red and blue are each read from a place shifted along the radius, while green and alpha stay put
// and serve as the reference. The shifts are stored for zoom 1, hence the factor z. The fall-off
// gain is applied in the same pass.
Vec4 AberrationVignettingTwin(const KernelEnv& env)
{
    const sCentre c = Centre(env, 2);
    const float z = env.floatArg(4);
    const Vec4 e = Radial(env, 1, c.rho, env.floatArg(3));
    const Vec2 u = Direction(c.d, c.rho);
    const float rs = e[0] * z;
    const float bs = e[2] * z;
    const Vec4 r = Bilinear(env, 0, {c.p.x + u.x * rs, c.p.y + u.y * rs});
    const Vec4 b = Bilinear(env, 0, {c.p.x + u.x * bs, c.p.y + u.y * bs});
    const Vec4 v = env.sample(0, c.p);
    const float g = 1.0f + e[3];
    return {r[0] * g, v[1] * g, b[2] * g, v[3]};
}

// Moves all channels together by the displacement in plane 1. The weights sampler sits at argument
// 2, which is why the centre and the numbers start one place later than in the two radial twins
// above.
Vec4 DistortionTwin(const KernelEnv& env)
{
    const sCentre c = Centre(env, 3);
    const Vec4 e = Radial(env, 1, c.rho, env.floatArg(4));
    const Vec2 u = Direction(c.d, c.rho);
    const float s = e[1] * env.floatArg(5);
    return Resample(env, 0, 2, {c.p.x + u.x * s, c.p.y + u.y * s});
}

Vec4 MapVignettingTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 n = Node(env, 1, p, env.floatArg(2), env.vec4Arg(3), env.floatArg(4));
    const Vec4 v = env.sample(0, p);
    const float g = 1.0f + n[2];
    return {v[0] * g, v[1] * g, v[2] * g, v[3]};
}

Vec4 MapAberrationVignettingTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const float z = env.floatArg(3);
    const Vec4 e = env.vec4Arg(4);
    const float scale = env.floatArg(5);
    const Vec4 n = Node(env, 1, p, z, e, scale);
    const Vec4 a = Node(env, 2, p, z, e, scale);
    // The node displacements count y downwards while the image coordinates count it upwards, so
    // the x part is added and the y part subtracted.
    const Vec4 r = Bilinear(env, 0, {p.x + a[0] * z, p.y - a[1] * z});
    const Vec4 b = Bilinear(env, 0, {p.x + a[2] * z, p.y - a[3] * z});
    const Vec4 v = env.sample(0, p);
    const float g = 1.0f + n[2];
    return {r[0] * g, v[1] * g, b[2] * g, v[3]};
}

Vec4 MapDistortionLinearTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const float z = env.floatArg(2);
    const Vec4 n = Node(env, 1, p, z, env.vec4Arg(3), env.floatArg(4));
    return Bilinear(env, 0, {p.x + n[0] * z, p.y - n[1] * z});
}

// Same displacement as the linear version, but read with eight taps. The extra weights sampler at
// argument 2 moves zoom, extent and scale to 3, 4 and 5.
Vec4 MapDistortionTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const float z = env.floatArg(3);
    const Vec4 n = Node(env, 1, p, z, env.vec4Arg(4), env.floatArg(5));
    return Resample(env, 0, 2, {p.x + n[0] * z, p.y - n[1] * z});
}

// Here the table holds factors and not shifts: a factor of 1.01 reads a point 200 pixels from the
// centre at 202 pixels. Each colour has its own factor and its own resampling, and alpha comes
// along with green. The zoom needs no use, as a ratio is the same at every scale.
Vec4 DngTwin(const KernelEnv& env)
{
    const sCentre c = Centre(env, 3);
    const Vec2 C = env.vec2Arg(3);
    const Vec4 e = Radial(env, 1, c.rho, env.floatArg(4));
    const Vec4 r = Resample(env, 0, 2, {C.x + c.d.x * e[0], C.y + c.d.y * e[0]});
    const Vec4 g = Resample(env, 0, 2, {C.x + c.d.x * e[1], C.y + c.d.y * e[1]});
    const Vec4 b = Resample(env, 0, 2, {C.x + c.d.x * e[2], C.y + c.d.y * e[2]});
    return {r[0], g[1], b[2], g[3]};
}

// The three radial distortion kernels share one twin because they differ in the weight table
// passed as argument 2, not in arithmetic. The unused positions get a plain copy.
void LensTwins()
{
    Kernel::registerTwin("lgLensSpare0", CopyTwin);
    Kernel::registerTwin("lgLensVignetting", VignettingTwin);
    Kernel::registerTwin("lgLensAberrationVignetting", AberrationVignettingTwin);
    Kernel::registerTwin("lgLensDistortionCubic", DistortionTwin);
    Kernel::registerTwin("lgLensDistortionLanczos3", DistortionTwin);
    Kernel::registerTwin("lgLensDistortionLanczos4", DistortionTwin);
    Kernel::registerTwin("lgLensMapVignetting", MapVignettingTwin);
    Kernel::registerTwin("lgLensMapAberrationVignetting", MapAberrationVignettingTwin);
    Kernel::registerTwin("lgLensMapDistortionLinear", MapDistortionLinearTwin);
    Kernel::registerTwin("lgLensMapDistortion", MapDistortionTwin);
    Kernel::registerTwin("lgLensSpare10", CopyTwin);
    Kernel::registerTwin("lgLensSpare11", CopyTwin);
    Kernel::registerTwin("lgLensDng", DngTwin);
}

// One list serves all LensFilter objects; the static is built on first use, and LensTwins is
// handed over as the function that registers the twins.
ClassKernels& LensKernels()
{
    static ClassKernels kernels("lf", "Lensfilter", kKernelCount, LensTwins);
    return kernels;
}

const Rect kWeightsRect{0, 0, kWeightsWidth, kWeightsHeight};

Rect Grown(const Rect& r, double by)
{
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

/// The DNG pass's regions: the radial source bounds of the three warp planes for the
/// image, its data and weights as they are.
class CDngDefinition : public KernelDefinition {
public:
    CDngDefinition(std::vector<float> table, Vec2 centre, float pixelSizeOverZoom, float zoom)
        : table_(std::move(table)), centre_(centre), pz_(pixelSizeOverZoom), zoom_(zoom)
    {
    }
    // The indices follow the argument list of kernelDNG(): 0 is the image, 1 the radial table and
    // 2 the weights. The table is asked for whole, since a small output rectangle can still need
    // entries from anywhere in it.
    Rect regionOf(int index, const Rect& destRect, const std::vector<Argument>&) const override
    {
        if (index == 0)
            return LensFilter::RadialSourceBounds(table_, centre_, pz_, zoom_, true, destRect);
        return index == 1 ? Rect::Infinite() : kWeightsRect;
    }

private:
    std::vector<float> table_;
    Vec2 centre_;
    float pz_, zoom_;
};

}  // namespace

// If loading gives fewer than kKernelCount kernels, each pass method notices the short list and
// returns an empty image, so no position in kernels_ is read out of range.
LensFilter::LensFilter() : kernels_(LensKernels().Load()) {}

// A missing value, a NaN and an infinity all give the fallback, so callers work with finite
// numbers throughout.
double LensFilter::Number(const char* key, double fallback) const
{
    const double* v = NumberValue(*this, key);
    return v != nullptr && std::isfinite(*v) ? *v : fallback;
}

// needed counts floats, not entries or nodes. The returned pointer still belongs to the filter's
// input, so the region functions capture a copy of the data instead of the pointer.
const FloatData* LensFilter::DataMap(size_t needed) const
{
    const FloatData* data = valueAs<FloatData>("inputDataMap");
    if (data == nullptr || data->size() < needed) {
        DebugLog("Error! LensFilter inputDataMap holds %zu floats, %zu needed; no image", data ? data->size() : 0,
                 needed);
        return nullptr;
    }
    return data;
}

Sampler LensFilter::dataSampler() const
{
    const Image* data = ImageValue(*this, "inputData");
    return Sampler(data != nullptr ? *data : Image(), eFilterMode::kNearest, eWrapMode::kBlack);
}

// A row is 64 texels of 4 floats, hence 256, and rows are stored in reverse, entry 0 being in the
// last one. Entry 130 of plane 1 is at 1 + 4 * 2 + 256 * 61 = 15625. An index past the end of a
// short table reads as 0.
float LensFilter::RadialEntry(const std::vector<float>& table, int k, int plane)
{
    k = std::clamp(k, 0, kRadialEntries - 1);
    const size_t index =
        size_t(plane) + 4 * size_t(k % kRadialSide) + 256 * size_t(kRadialSide - 1 - k / kRadialSide);
    return index < table.size() ? table[index] : 0.0f;
}

Rect LensFilter::RadialSourceBounds(const std::vector<float>& table, Vec2 C, float pz, float zoom, bool dng,
                                    const Rect& destRect)
{
    // An infinite or empty request has no edges to sample and is returned as it came.
    if (!destRect.IsFinite() || destRect.IsEmpty())
        return destRect;
    const double minX = destRect.x, minY = destRect.y, maxX = destRect.MaxX(), maxY = destRect.MaxY();
    // Source of p for one plane: the distance in whole pixels picks the entry; a point less
    // than a pixel from the centre has no direction and stays where it is.
    auto source = [&](double px, double py, int plane, double& sx, double& sy) {
        const double dx = px - C.x, dy = py - C.y;
        const double rho = std::trunc(std::sqrt(dx * dx + dy * dy));
        const int k = int(std::clamp(std::trunc(rho * pz), 0.0, double(kRadialEntries - 1)));
        const double v = RadialEntry(table, k, plane);
        // With dng the entry is a factor on the offset from the centre and needs no zoom;
        // otherwise it is a shift in pixels at zoom 1 and has to be scaled.
        if (dng) {
            sx = C.x + dx * v;
            sy = C.y + dy * v;
        } else if (rho > 0) {
            sx = px + dx / rho * v * zoom;
            sy = py + dy / rho * v * zoom;
        } else {
            sx = px;
            sy = py;
        }
    };
    // Each edge: the extreme and the runner-up of its five points, the bound 2 extreme -
    // runner-up; with dng over the three planes.
    struct sEdge {
        bool largest;
        double first, second;
        // Keeps the two most extreme values in the chosen direction. A repeated extreme fills the
        // second place too, and a NaN fails each comparison and is ignored.
        void Take(double v)
        {
            if (largest ? v > first : v < first) {
                second = first;
                first = v;
            } else if (largest ? v > second : v < second) {
                second = v;
            }
        }
        // Steps past the extreme by its lead over the runner-up, to allow for a curve that peaks
        // between two sampled points: 110 and 107 give 113, while two equal values add nothing.
        double Bound() const { return 2 * first - second; }
    };
    const double inf = INFINITY;
    sEdge top{true, -inf, -inf}, bottom{false, inf, inf}, left{false, inf, inf}, right{true, -inf, -inf};
    // Plane 1 comes first because without dng the loop runs once, and that is the plane holding
    // the distortion displacement.
    const int planes[3] = {1, 0, 2};
    for (int p = 0; p < (dng ? 3 : 1); ++p) {
        sEdge t{true, -inf, -inf}, b{false, inf, inf}, l{false, inf, inf}, r{true, -inf, -inf};
        for (int i = 0; i <= 4; ++i) {
            const double x = minX + (maxX - minX) * i / 4, y = minY + (maxY - minY) * i / 4;
            double sx = 0, sy = 0;
            source(x, maxY, planes[p], sx, sy);
            t.Take(sy);
            source(x, minY, planes[p], sx, sy);
            b.Take(sy);
            source(minX, y, planes[p], sx, sy);
            l.Take(sx);
            source(maxX, y, planes[p], sx, sy);
            r.Take(sx);
        }
        top.Take(t.Bound());
        bottom.Take(b.Bound());
        left.Take(l.Bound());
        right.Take(r.Bound());
    }
    const double L = left.first, R = right.first, T = top.first, B = bottom.first;
    // Edges that had no usable value still hold their infinite start values. The whole source is
    // then requested, because a rectangle cannot be built from them.
    if (!std::isfinite(L) || !std::isfinite(R) || !std::isfinite(T) || !std::isfinite(B))
        return Rect::Infinite();
    return {L - 3, B - 3, (R - L) + 6, (T - B) + 6};
}

Rect LensFilter::wtxRegionOfDist(const std::vector<float>& map, int W, int H, double biasX, double biasY,
                                 double zoom, double scale, const Rect& d)
{
    if (!d.IsFinite() || d.IsEmpty() || W <= 0 || H <= 0 || map.size() < size_t(W) * size_t(H) * 4)
        return Rect{};
    // Nodes per pixel of the zoomed image. A zero scale or zoom makes it infinite, and no region
    // can be derived.
    const double G = 1 / (scale * zoom);
    if (!std::isfinite(G))
        return Rect{};
    auto column = [&](double v) { return int(std::clamp(v, 0.0, double(W - 1))); };
    auto row = [&](double v) { return int(std::clamp(v, 0.0, double(H - 1))); };
    // Rounded outwards and then held to the grid, so the chosen columns enclose the request
    // wherever the grid reaches that far.
    const int c0 = column(std::floor((d.x - biasX) * G)), c1 = column(std::ceil((d.MaxX() - biasX) * G));
    // Node rows count from the top while y counts upwards. With H = 10 and edges at 4.3 and 1.2
    // node steps above the bottom, the top edge uses row 10 - 5 - 1 = 4 and the lower edge row 10
    // - 1 - 1 = 8.
    const int rTop = row(H - std::ceil((d.MaxY() - biasY) * G) - 1);
    const int rBottom = row(H - std::floor((d.y - biasY) * G) - 1);
    auto dx = [&](int c, int r) { return double(map[(size_t(r) * size_t(W) + size_t(c)) * 4]); };
    auto dy = [&](int c, int r) { return double(map[(size_t(r) * size_t(W) + size_t(c)) * 4 + 1]); };
    // Start values for a request that spans no column or no row. The loop is then skipped and the
    // size shrinks by 19998, which the test at the end turns into an empty region once it is no
    // longer positive.
    double top = -9999, bottom = 9999, left = 9999, right = -9999;
    if (c0 < c1) {
        top = -INFINITY;
        bottom = INFINITY;
        for (int c = c0; c < c1; ++c) {
            // The sign flips because node displacements count y downwards.
            top = std::max(top, -(dy(c, rTop) * zoom));
            bottom = std::min(bottom, -(dy(c, rBottom) * zoom));
        }
    }
    if (rTop < rBottom) {
        left = INFINITY;
        right = -INFINITY;
        for (int r = rTop; r < rBottom; ++r) {
            left = std::min(left, dx(c0, r) * zoom);
            right = std::max(right, dx(c1, r) * zoom);
        }
    }
    // Shifts each side by its own reach: a request from 100 to 150 with left = -2 and right = 3
    // becomes 98 to 153.
    const Rect region{d.x + left, d.y + bottom, d.width + right - left, d.height + top - bottom};
    // Less than one node column or row: nothing to read, rather than a region of negative
    // size.
    if (!(region.width > 0) || !(region.height > 0))
        return Rect{};
    return region;
}

Image LensFilter::kernelVignetting(const Sampler& S, Vec2 C, float zoom) const
{
    if (kernels_.size() < kKernelCount)
        return Image();
    const Sampler data = dataSampler();
    const Rect dataExtent = data.image().extent();
    // The table is indexed by distance at zoom 1, so the division undoes the zoom. With
    // inputPixelSize 2 and zoom 0.5, pz is 4, and a point 100 pixels out reads entry 400, the same
    // as 200 pixels at full size.
    const float pz = float(Number("inputPixelSize", 0) / zoom);
    return kernels_[kVignetting]->apply(
        S.image().extent(), [dataExtent](int index, const Rect& r) { return index == 0 ? r : dataExtent; },
        {S, data, C, pz, zoom});
}

Image LensFilter::kernelAberrationVignetting(const Sampler& S, Vec2 C, float zoom) const
{
    if (kernels_.size() < kKernelCount)
        return Image();
    // The largest shift at this zoom, plus one pixel for the neighbour that the bilinear read
    // touches.
    const double grow = Number("inputMaxMoveCA", 0) * zoom + 1;
    const float pz = float(Number("inputPixelSize", 0) / zoom);
    return kernels_[kAberrationVignetting]->apply(
        S.image().extent(), [grow](int index, const Rect& r) { return index == 0 ? Grown(r, grow) : Rect::Infinite(); },
        {S, dataSampler(), C, pz, zoom});
}

Image LensFilter::kernelDistortion(const Sampler& S, Vec2 C, int type, float zoom) const
{
    if (kernels_.size() < kKernelCount || type < 2 || type > 4)
        return Image();
    const FloatData* table = DataMap(kRadialFloats);
    if (table == nullptr)
        return Image();
    const Sampler& weights = type == 2 ? CubicWeightSampler() : type == 3 ? Lanczos3WeightSampler() : Lanczos4WeightSampler();
    const float pz = float(Number("inputPixelSize", 0) / zoom);
    const bool dng = Number("inputUseDNG", 0) != 0;
    // Type 2 picks kernel 3, type 3 kernel 4 and type 4 kernel 5, in step with the weights chosen
    // above. The region function owns a copy of the table, so it does not depend on the filter's
    // input still being there when it is called.
    return kernels_[size_t(kDistortionCubic + type - 2)]->apply(
        S.image().extent(),
        [table = *table, C, pz, zoom, dng](int index, const Rect& r) {
            if (index == 0)
                return RadialSourceBounds(table, C, pz, zoom, dng, r);
            return index == 1 ? Rect::Infinite() : kWeightsRect;
        },
        {S, dataSampler(), weights, C, pz, zoom});
}

Image LensFilter::kernelDNG(const Sampler& S, Vec2 C, float zoom) const
{
    if (kernels_.size() < kKernelCount)
        return Image();
    const FloatData* table = DataMap(kRadialFloats);
    if (table == nullptr)
        return Image();
    const float pz = float(Number("inputPixelSize", 0) / zoom);
    // Takes a definition object in place of a region function, because its source bounds must
    // cover the red, green and blue factors together. The resampling uses the Lanczos-3 weights
    // regardless of any type.
    return kernels_[kDng]->apply(S.image().extent(), std::make_shared<CDngDefinition>(*table, C, pz, zoom),
                                 {S, dataSampler(), Lanczos3WeightSampler(), C, pz, zoom});
}

Image LensFilter::vignetting(const Sampler& S, float zoom) const
{
    if (kernels_.size() < kKernelCount)
        return Image();
    const Sampler data = dataSampler();
    const Rect dataExtent = data.image().extent();
    // The corner of the image is also the origin of the node grid, so the extent goes to the
    // kernel as an argument for Node().
    const Rect E = S.image().extent();
    return kernels_[kMapVignetting]->apply(
        E, [dataExtent](int index, const Rect& r) { return index == 0 ? r : dataExtent; },
        {S, data, zoom, Vec4{float(E.x), float(E.y), float(E.width), float(E.height)},
         float(Number("inputScaleFactor", 1))});
}

// Needs two grids of the same layout: inputData for the gain and inputCA for the red and blue
// shifts. Without inputCA an empty image takes its place.
Image LensFilter::aberrationVignetting(const Sampler& S, float zoom) const
{
    if (kernels_.size() < kKernelCount)
        return Image();
    const Sampler data = dataSampler();
    const Image* ca = ImageValue(*this, "inputCA");
    const Sampler chromatic(ca != nullptr ? *ca : Image(), eFilterMode::kNearest, eWrapMode::kBlack);
    const Rect dataExtent = data.image().extent(), caExtent = chromatic.image().extent();
    const double grow = Number("inputMaxMoveCA", 0) * zoom + 1;
    const Rect E = S.image().extent();
    return kernels_[kMapAberrationVignetting]->apply(
        E,
        [grow, dataExtent, caExtent](int index, const Rect& r) {
            return index == 0 ? Grown(r, grow) : index == 1 ? dataExtent : caExtent;
        },
        {S, data, chromatic, zoom, Vec4{float(E.x), float(E.y), float(E.width), float(E.height)},
         float(Number("inputScaleFactor", 1))});
}

Image LensFilter::distortion(const Image& image, float zoom) const
{
    if (kernels_.size() < kKernelCount)
        return Image();
    const int W = int(Number("InputMapWidth", 0)), H = int(Number("InputMapHeight", 0));
    if (W <= 0 || H <= 0) {
        DebugLog("Error! LensFilter node map of %d x %d nodes; no image", W, H);
        return Image();
    }
    // Four floats per node; a map shorter than W * H nodes is refused here, before the region
    // function indexes into it.
    const FloatData* map = DataMap(size_t(W) * size_t(H) * 4);
    if (map == nullptr)
        return Image();
    const Sampler S(image, eFilterMode::kNearest, eWrapMode::kBlack);
    const Rect E = image.extent();
    const double scale = Number("inputScaleFactor", 1);
    const bool linear = IsDebugKeySet("PrevLensLinear");
    // The node map's region, grown by the reach of the pass's interpolation (one texel
    // bilinearly, four with eight taps) so that no tap reads outside what was pulled.
    const double reach = linear ? 1 : 4;
    RoiCallback roi = [map = *map, W, H, E, zoom, scale, reach](int index, const Rect& r) {
        if (index == 0) {
            const Rect region = wtxRegionOfDist(map, W, H, E.x, E.y, zoom, scale, r);
            // An empty region stays empty; growing it would ask for pixels that no node accounts
            // for.
            return region.IsEmpty() ? region : Grown(region, reach);
        }
        return index == 1 ? Rect::Infinite() : kWeightsRect;
    };
    const Vec4 extent{float(E.x), float(E.y), float(E.width), float(E.height)};
    // The linear kernel takes no weights sampler, so its list is one shorter and zoom, extent and
    // scale each sit one place earlier.
    if (linear)
        return kernels_[kMapDistortionLinear]->apply(E, roi, {S, dataSampler(), zoom, extent, float(scale)});
    return kernels_[kMapDistortion]->apply(E, roi,
                                           {S, dataSampler(), Lanczos3WeightSampler(), zoom, extent, float(scale)});
}

Image LensFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (input == nullptr)
        return Image();
    const Rect E = input->extent();
    if (!E.IsFinite() || E.IsEmpty())
        return Image();
    Vec4 centre{};
    const bool centreGiven = VectorValue(*this, "inputCenter", centre);
    // With a centre of y-down coordinates the image is corrected upside down and turned
    // back at the end, whichever passes run.
    const AffineTransform flip{1, 0, 0, -1, 0, 2 * E.y + E.height};
    // The flip maps E onto itself: with E.y = 10 and a height of 100, y = 10 goes to 110 and 110
    // to 10. The passes can therefore use the same extent whether or not the image was turned.
    Image I = centreGiven ? input->imageByApplyingTransform(flip).imageByCroppingToRect(E) : *input;
    const Sampler S(I, eFilterMode::kNearest, eWrapMode::kBlack);

    int flags = int(Number("inputCorrection", 0));
    double pixelWidth = Number("inputPixelWidth", 0);
    // The width is the divisor of the zoom; replacing it with the larger side makes the quotient
    // exactly 1.
    if (!(pixelWidth > 0)) {
        DebugLog("Error! LensFilter inputPixelWidth %g is no width; the zoom is 1", pixelWidth);
        pixelWidth = std::max(E.width, E.height);
    }
    const bool centreMode = Number("inputPixelSize", 0) >= kMapModeBelow;
    double z = std::max(E.width, E.height) / pixelWidth;
    if (centreMode && centreGiven)
        z = 1;
    // For a small preview the fringes are too narrow to matter. At zoom 0.25 a largest move of 6
    // pixels is 1.5, so bit 1 goes; flags 5 become 4 and the plain fall-off pass runs instead.
    if (z < 0.49 && Number("inputMaxMoveCA", 0) * z < 2)
        flags &= ~1;
    // Returns the input itself and not I, which may be upside down at this point.
    if ((flags & 7) == 0)
        return *input;

    const float zoom = float(z);
    Image R = I;
    // The chromatic passes apply the fall-off gain as well, so the separate fall-off pass is an
    // alternative and not a second step; running both would brighten the corners twice.
    if (!centreMode) {
        if (flags & 1)
            R = aberrationVignetting(S, zoom);
        else if (flags & 4)
            R = vignetting(S, zoom);
        // An empty result from the first pass is kept, so a failure there is not hidden by
        // distorting nothing.
        if (flags & 2)
            R = R.isEmpty() ? R : distortion(R, zoom);
    } else {
        Vec2 C{centre[0], centre[1]};
        if (!centreGiven) {
            // The centre of the extent, raised by 0.01 where it falls on a pixel edge.
            auto middle = [](double origin, double size) {
                float c = float(origin + size / 2);
                // A width of 100 from origin 0 gives 50, which becomes 50.01; a width of 101 gives
                // 50.5 and stays.
                if (c - std::floor(c) < 0.01f)
                    c += 0.01f;
                return c;
            };
            C = {middle(E.x, E.width), middle(E.y, E.height)};
        }
        // This one pass replaces the whole chain: its per-colour factors cover distortion and
        // fringing together, it applies no fall-off gain, and it runs whichever of the three
        // correction bits is set.
        if (Number("inputUseDNG", 0) != 0) {
            R = kernelDNG(Sampler(R, eFilterMode::kNearest, eWrapMode::kBlack), C, zoom);
        } else {
            if (flags & 1)
                R = kernelAberrationVignetting(S, C, zoom);
            else if (flags & 4)
                R = kernelVignetting(S, C, zoom);
            if ((flags & 2) && !R.isEmpty())
                R = kernelDistortion(Sampler(R, eFilterMode::kNearest, eWrapMode::kBlack), C, 3, zoom);
        }
    }
    if (R.isEmpty() || !centreGiven)
        return R;
    // The flip is its own inverse, so applying it a second time restores the orientation.
    return R.imageByApplyingTransform(flip).imageByCroppingToRect(E);
}

}  // namespace cimg
