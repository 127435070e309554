/*
 * Runs a colour matrix, a division by a white reference and a multiplication by a gain map as GPU
 * kernel passes, each paired with a C++ twin that computes one pixel. A filter's constructor takes
 * its kernels from a ClassKernels object shared by the whole process, whose Load registers the
 * twins first. outputImage then reads the attributes by key, derives scales and offsets, and
 * passes them as a positional list. The twins read that list by index, so its order must change in
 * both places together. A missing image or kernel gives an empty Image.
 */
#include "processing/gpu/ColorCorrectionFilters.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

// The twins of ColorCorrect.cikernel, CustomWhite.cikernel and GainMap.cikernel.
Vec4 ColorCorrectTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    const Vec4 c1 = env.vec4Arg(1), c2 = env.vec4Arg(2), c3 = env.vec4Arg(3);
    Vec4 out;
    // The vectors are columns, so each output channel takes one element from all three. With
    // column1 (1, 0.1, 0) and the other two of the identity, the pixel (0.5, 0.2, 0) gets green
    // 0.1 * 0.5 + 0.2 = 0.25. The fourth elements are not used.
    for (size_t i = 0; i < 3; ++i)
        out[i] = c1[i] * v[0] + c2[i] * v[1] + c3[i] * v[2];
    out[3] = v[3];
    return out;
}

// Divides colour by reference, so 0.4 under a reference of 0.8 becomes 0.5. The lower bound of
// 1/65535 keeps a black reference pixel from dividing by zero; alpha passes through.
Vec4 FlatField(const Vec4& v, const Vec4& r)
{
    Vec4 out = v;
    for (size_t i = 0; i < 3; ++i)
        out[i] = v[i] / std::fmax(r[i], 1.0f / 65535.0f);
    return out;
}

// Maps an image position to the reference. The half added lands on texel centres: with an image
// 4000 wide and a reference 401 wide the plain scale is 0.1, so offsets 0 to 4000 map to 0.5 to
// 400.5, the centres of the first and last texels.
Vec2 ReferencePosition(const KernelEnv& env, Vec2 p)
{
    const Vec2 scale = env.vec2Arg(2), origin = env.vec2Arg(3);
    return {(p.x - origin.x) * scale.x + 0.5f, (p.y - origin.y) * scale.y + 0.5f};
}

Vec4 CustomWhiteTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    return FlatField(env.sample(0, p), env.sample(1, ReferencePosition(env, p)));
}

Vec4 CustomWhiteStitchedTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    Vec2 q = ReferencePosition(env, p);
    const Vec4 sx = env.vec4Arg(4), sy = env.vec4Arg(5);
    // The smallest and largest of the four positions bound the box, so the corners may come in any
    // order.
    const float x0 = std::fmin(std::fmin(sx[0], sx[1]), std::fmin(sx[2], sx[3]));
    const float x1 = std::fmax(std::fmax(sx[0], sx[1]), std::fmax(sx[2], sx[3]));
    const float y0 = std::fmin(std::fmin(sy[0], sy[1]), std::fmin(sy[2], sy[3]));
    const float y1 = std::fmax(std::fmax(sy[0], sy[1]), std::fmax(sy[2], sy[3]));
    // OpenCL's clamp: min(max(x, lo), hi).
    q.x = std::fmin(std::fmax(q.x, x0), x1);
    q.y = std::fmin(std::fmax(q.y, y0), y1);
    // Only the reference position is held inside the box; the image is still read at p.
    return FlatField(env.sample(0, p), env.sample(1, q));
}

Vec4 GainMapTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 v = env.sample(0, p);
    const Vec4 info = env.vec4Arg(1);
    const float scale = env.floatArg(3);
    // A cell size below 1, which a negative bias can produce, is raised to 1, so the division
    // below cannot meet zero.
    const float cx = std::fmax(info[0], 1.0f), cy = std::fmax(info[1], 1.0f);
    // With scale 0.5, cell size 8 and p.x 100 the map is read at x = 100 * 0.5 / 8 = 6.25.
    const Vec4 gain = env.sample(2, {p.x * scale / cx, p.y * scale / cy});
    Vec4 out = v;
    for (size_t i = 0; i < 3; ++i)
        out[i] = v[i] * gain[i];
    return out;
}

void ColorCorrectTwins()
{
    Kernel::registerTwin("lgColorCorrect", ColorCorrectTwin);
}

void CustomWhiteTwins()
{
    Kernel::registerTwin("lgCustomWhite", CustomWhiteTwin);
    Kernel::registerTwin("lgCustomWhiteStitched", CustomWhiteStitchedTwin);
}

void GainMapTwins()
{
    Kernel::registerTwin("lgGainMap", GainMapTwin);
}

ClassKernels& ColorCorrectKernels()
{
    static ClassKernels kernels("cc", "ColorCorrect", 1, ColorCorrectTwins);
    return kernels;
}

ClassKernels& CustomWhiteKernels()
{
    // Two kernels are needed, in this order: outputImage takes index 0 for the plain form and
    // index 1 for the stitched one.
    static ClassKernels kernels("cw", "CustomWhite", 2, CustomWhiteTwins);
    return kernels;
}

ClassKernels& GainMapKernels()
{
    static ClassKernels kernels("gm", "GainMap", 1, GainMapTwins);
    return kernels;
}

Vec4 VectorOr(const Filter& filter, const char* key, const Vec4& fallback)
{
    Vec4 v;
    return VectorValue(filter, key, v) ? v : fallback;
}

int32_t IntegerOr(const Filter& filter, const char* key, int32_t fallback)
{
    const double* v = NumberValue(filter, key);
    // Clamping comes before the cast because converting a double outside the int32_t range is
    // undefined. So 3e9 becomes 2147483647, 200.9 is cut to 200, and NaN or an infinity gives the
    // fallback.
    return v && std::isfinite(*v) ? int32_t(std::clamp(*v, -2147483648.0, 2147483647.0)) : fallback;
}

}  // namespace

// ---- ColorCorrectionFilter -------------------------------------------------------------------

ColorCorrectionFilter::ColorCorrectionFilter() : kernels_(ColorCorrectKernels().Load()) {}

std::map<std::string, std::map<std::string, std::string>> ColorCorrectionFilter::customAttributes()
{
    const std::map<std::string, std::string> rectangle = {{"CIAttributeType", "CIAttributeTypeRectangle"}};
    return {{"inputColumn1", rectangle}, {"inputColumn2", rectangle}, {"inputColumn3", rectangle}};
}

Image ColorCorrectionFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input || kernels_.empty())
        return Image();
    // Unset columns are those of the identity.
    return kernels_[0]->apply(input->extent(), RoiCallback(),
                              {Sampler(*input), VectorOr(*this, "inputColumn1", {1, 0, 0, 0}),
                               VectorOr(*this, "inputColumn2", {0, 1, 0, 0}),
                               VectorOr(*this, "inputColumn3", {0, 0, 1, 0})});
}

// ---- CustomWhiteFilter -----------------------------------------------------------------------

CustomWhiteFilter::CustomWhiteFilter() : kernels_(CustomWhiteKernels().Load()) {}

Rect CustomWhiteFilter::regionOf(int index, const Rect& destRect)
{
    // Reference coordinates follow from scale and origin, which this static function does not
    // know, so destRect cannot be turned into a smaller region here.
    return index == 1 ? Rect::Infinite() : destRect;
}

Image CustomWhiteFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    const Image* reference = ImageValue(*this, "customWhiteImage");
    if (!input || !reference || kernels_.size() < 2)
        return Image();
    const int32_t version = IntegerOr(*this, "cwVersion", 0);
    const int32_t orientation = IntegerOr(*this, "orientation", 0);
    const Rect e = input->extent(), c = reference->extent();
    // The scales below divide by the image's size, so an empty or infinite extent must stop here.
    if (!e.IsFinite() || e.IsEmpty() || !c.IsFinite() || c.IsEmpty()) {
        DebugLog("Error! CustomWhiteFilter the image or the reference has no finite extent");
        return Image();
    }
    const Vec4 offsetV = VectorOr(*this, "ofsCwRU60", {0, 0, 0, 0});
    double ox = offsetV[0], oy = offsetV[1];
    double scaleX, scaleY;
    if (version == 200) {
        const Vec4 s = VectorOr(*this, "scaleCwRU60", {1, 1, 0, 0});
        scaleX = (c.width - 1) * s[0] / e.width;
        scaleY = (c.height - 1) * s[1] / e.height;
        // Offsets are given for a side of 8956 and shrink with the image: on a side of 4478 an
        // offset of 10 becomes 5. At 90 or 270 the height is the side to measure.
        const double d = (orientation == 90 || orientation == 270) ? e.height : e.width;
        ox *= d / 8956.0;
        oy *= d / 8956.0;
    } else {
        scaleX = (c.width - 1) / e.width;
        scaleY = (c.height - 1) / e.height;
    }
    const Vec2 scale{float(scaleX), float(scaleY)};
    // Adding the extent's corner makes positions relative to the image, so one that does not start
    // at (0, 0) maps the same way.
    const Vec2 origin{float(ox + e.x), float(oy + e.y)};
    std::vector<Argument> args = {Sampler(*input), Sampler(*reference), scale, origin};
    if (version == 200) {
        const Vec4 sx = VectorOr(*this, "stitchPosX", {0, 0, 0, 0});
        const Vec4 sy = VectorOr(*this, "stitchPosY", {0, 0, 0, 0});
        // The y positions are turned over against the reference height: at height 100 a position
        // of 20 becomes 80.
        const float ch = float(c.height);
        args.push_back(sx);
        args.push_back(Vec4{ch - sy[0], ch - sy[1], ch - sy[2], ch - sy[3]});
        return kernels_[1]->apply(e, regionOf, args);
    }
    return kernels_[0]->apply(e, regionOf, args);
}

// ---- GainMapFilter ---------------------------------------------------------------------------

GainMapFilter::GainMapFilter() : kernels_(GainMapKernels().Load()) {}

Image GainMapFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    const Image* map = ImageValue(*this, "inputMap");
    if (!input || !map || kernels_.empty())
        return Image();
    // Stored only once the inputs are present; a request that returned above leaves the former
    // extent in place.
    fullExtent_ = input->extent();
    double maxDimension = 1.0;
    if (const double* m = NumberValue(*this, "inputMaxDimension")) {
        if (*m > 0.0 && std::isfinite(*m))
            maxDimension = *m;
        else
            DebugLog("Error! GainMapFilter inputMaxDimension %g is no size; 1 is taken", *m);
    }
    // With a maximum dimension of 6000, a longer side of 1500 gives 0.25 and keeps the map info as
    // it is, while 1200 gives 0.2 and adds the bias.
    const double scale = std::max(fullExtent_.width, fullExtent_.height) / maxDimension;
    Vec4 info = VectorOr(*this, "inputMapInfo", {1, 1, 0, 0});
    Vec4 bias;
    if (scale < 0.249 && VectorValue(*this, "inputLoresBias", bias))
        info = {info[0] + bias[0], info[1] + bias[1], 0, 0};
    const Rect mapExtent = map->extent();
    // The callback's index counts samplers, not arguments, so the map is 1 there though it stands
    // at argument 2. Its extent is captured by value, leaving the callback independent of the
    // attribute pointer.
    return kernels_[0]->apply(
        fullExtent_, [mapExtent](int index, const Rect& r) { return index == 1 ? mapExtent : r; },
        {Sampler(*input), info, Sampler(*map, eFilterMode::kNearest, eWrapMode::kClamp), float(scale)});
}

}  // namespace cimg
