/*
 * Builds the correction as a chain of kernel passes, each reading the previous result as its
 * sampler 0; nothing is computed until the result is rendered. The anonymous namespace holds the
 * per-pixel twins, and outputImage() assembles the passes from the filter's keyed values. The
 * twins read arguments by position, so each argument list in outputImage() must keep the order its
 * twin expects. Passes are picked by index from the loaded kernels, while twins are matched by
 * name. Every twin here hands the source alpha through unchanged.
 */
#include "processing/gpu/ColorCorrectionAllFilter.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/gpu/GradationFilter.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

// The twins of ColorCorrectAll.cikernel.
Vec4 Columns(const Vec4& a, const Vec4& b, const Vec4& c, float x, float y, float z)
{
    // A matrix given by columns times (x, y, z). The fourth component is computed too, but callers
    // replace or ignore it.
    Vec4 out;
    for (size_t i = 0; i < 4; ++i)
        out[i] = a[i] * x + b[i] * y + c[i] * z;
    return out;
}

Vec4 FinalTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    Vec4 x = Columns(env.vec4Arg(2), env.vec4Arg(3), env.vec4Arg(4), v[0], v[1], v[2]);
    const Vec4 start = env.vec4Arg(8), limits = env.vec4Arg(9);
    const float div = env.floatArg(10);
    const Vec4 grey = env.vec4Arg(11), desatLimits = env.vec4Arg(12), desatParams = env.vec4Arg(13);
    const float y = x[0] * grey[0] + x[1] * grey[1] + x[2] * grey[2];
    const float cb = x[2] - y, cr = x[0] - y;
    // The chroma pair picks a map cell: with cb 0.25, start -0.5 and factor 10, floor(7.5) gives
    // cell 7, read at its centre 7.5. Limits are cell counts, so 16 allows 0 to 15. fmax also
    // turns a NaN into cell 0.
    float mx = std::fmax(std::floor((cb - start[0]) * div), 0.0f);
    float my = std::fmax(std::floor((cr - start[1]) * div), 0.0f);
    mx = std::fmin(mx, std::fmax(limits[0] - 1.0f, 0.0f));
    my = std::fmin(my, std::fmax(limits[1] - 1.0f, 0.0f));
    const Vec4 m = env.sample(1, {mx + 0.5f, my + 0.5f});
    for (size_t i = 0; i < 3; ++i)
        x[i] += m[i];
    // A smooth step over luminance: limits 0.25 and 0.75 with y 0.5 give t 0.5 and half the full
    // strength. Equal or reversed limits would divide by zero or a negative span, so they become a
    // hard threshold at the first limit.
    const float span = desatLimits[1] - desatLimits[0];
    const float t = span > 0.0f ? std::fmin(std::fmax((y - desatLimits[0]) / span, 0.0f), 1.0f)
                                : (y >= desatLimits[0] ? 1.0f : 0.0f);
    const float a = desatParams[0] * t * t * (3.0f - 2.0f * t);
    // Blends towards the luminance taken before the map offset was added; strength 0 changes
    // nothing and 1 gives pure grey.
    for (size_t i = 0; i < 3; ++i)
        x[i] = x[i] + (y - x[i]) * a;
    Vec4 out = Columns(env.vec4Arg(5), env.vec4Arg(6), env.vec4Arg(7), x[0], x[1], x[2]);
    out[3] = v[3];
    return out;
}

Vec4 CopyTwin(const KernelEnv& env)
{
    return env.sample(0, env.destCoord());
}

Vec4 LocalEVTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 v = env.sample(0, p);
    // Argument 4 is the direction: with strength 2 and a map value of 1 the gain is 4 for
    // direction 1 and 1/4 for -1.
    const float gain =
        std::exp2(env.floatArg(4) * (env.floatArg(2) + env.floatArg(3) * env.sample(1, p)[0]));
    return {v[0] * gain, v[1] * gain, v[2] * gain, v[3]};
}

Vec4 TempTintTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 v = env.sample(0, p);
    const float T = env.floatArg(4) + env.floatArg(6) * env.sample(1, p)[0];
    const float n = env.floatArg(5) + env.floatArg(7) * env.sample(2, p)[0];
    const Sampler& table = std::get<Sampler>((*env.args)[3]);
    // The table is one row of texels, so its width less one is the last valid index. The
    // fractional temperature is floored, not interpolated, and reading at k + 0.5 hits a texel
    // centre, where linear filtering returns that texel alone.
    const float last = std::fmax(float(table.image().extent().MaxX()) - 1.0f, 0.0f);
    const float k = std::fmin(std::fmax(std::floor(T), 0.0f), last);
    Vec4 g = env.sample(3, {k + 0.5f, 0.5f});
    // Tint divides green only: n 0.25 scales it by 1/1.25. A zero divisor leaves green as the
    // table gives it.
    const float d = 1.0f + n;
    g[1] = d != 0.0f ? g[1] / d : g[1];
    const Vec4 gain = env.vec4Arg(13);
    Vec4 out = Columns(env.vec4Arg(8), env.vec4Arg(9), env.vec4Arg(10), v[0] * g[0] * gain[0], v[1] * g[1] * gain[1],
                       v[2] * g[2] * gain[2]);
    if (env.floatArg(11) != 0.0f)
        for (float& c : out)
            c = c * env.floatArg(12);
    out[3] = v[3];
    return out;
}

Vec4 ExposureTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    const Vec4 gain = env.vec4Arg(1);
    const float e = std::exp2(env.floatArg(2));
    const float hrTrunc = env.floatArg(3), hrMax = env.floatArg(4);
    Vec4 out = v;
    for (size_t i = 0; i < 3; ++i) {
        float c = v[i] * e * gain[i];
        // Values above hrTrunc bend towards hrMax without passing it, starting at slope 1 so no
        // edge shows. With hrTrunc 1 and hrMax 2, an input of 2 becomes about 1.63. Limits that
        // are zero or out of order switch the roll-off off.
        if (hrTrunc > 0.0f && hrMax > hrTrunc && c > hrTrunc) {
            const float span = hrMax - hrTrunc;
            c = hrTrunc + span * (1.0f - std::exp(-(c - hrTrunc) / span));
        }
        out[i] = c;
    }
    return out;
}

void Twins()
{
    Kernel::registerTwin("lgCcaFinal", FinalTwin);
    Kernel::registerTwin("lgCcaCopy1", CopyTwin);
    Kernel::registerTwin("lgCcaCopy2", CopyTwin);
    Kernel::registerTwin("lgCcaCopy3", CopyTwin);
    Kernel::registerTwin("lgCcaLocalEV", LocalEVTwin);
    Kernel::registerTwin("lgCcaTempTint", TempTintTwin);
    Kernel::registerTwin("lgCcaExposure", ExposureTwin);
}

ClassKernels& Kernels()
{
    // Built on first use and shared by all instances of the filter.
    static ClassKernels kernels("ca", "ColorCorrectAll", 7, Twins);
    return kernels;
}

float Number(const Filter& filter, const char* key, float fallback = 0.0f)
{
    const double* v = NumberValue(filter, key);
    return v ? float(*v) : fallback;
}

Vec4 Vector(const Filter& filter, const char* key, const Vec4& fallback = {0, 0, 0, 0})
{
    Vec4 v;
    return VectorValue(filter, key, v) ? v : fallback;
}

Rect Requested(int, const Rect& r)
{
    // For kernels that read their images only at the output pixel's own position.
    return r;
}

// Image argument 1 (a table) is read anywhere, the others where asked.
Rect SecondAnywhere(int index, const Rect& r)
{
    return index == 1 ? Rect::Infinite() : r;
}

}  // namespace

ColorCorrectionAllFilter::ColorCorrectionAllFilter()
    : kernels_(Kernels().Load()), tableKernels_(GradationFilter::classKernels())
{
}

void ColorCorrectionAllFilter::buildTempTable(const float* texels, size_t size)
{
    // Once a table is held, later calls are ignored, even with different texels. A refused table
    // leaves the filter without one, and the temperature pass is then skipped.
    if (!tempTable_.isEmpty())
        return;
    if (!texels || size == 0 || size > 65535) {
        DebugLog("Error! ColorCorrectionAllFilter::buildTempTable() %zu texels refused", size);
        return;
    }
    // 16 bytes are one texel of four floats. Passing no colour space keeps the values as they are;
    // they are gains, not colours to convert.
    tempTable_ = Image::FromBitmap(texels, size * 16, uint32_t(size), 1, ePixelFormat::kRGBAf, nullptr);
}

Image ColorCorrectionAllFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input)
        return Image();
    const double* mode = NumberValue(*this, "inputMode");
    // The mode is cut to a whole number, so 0.5 still counts as 0, as does a missing mode.
    if (mode && std::trunc(*mode) != 0.0)
        return Image();
    if (kernels_.size() < 7 || tableKernels_.empty())
        return Image();
    const Rect e = input->extent();
    if (!e.IsFinite() || e.IsEmpty())
        return Image();
    // A local map covers the input exactly.
    auto placed = [&e](const Image& map) { return MapOverRect(map, e); };
    const float localEV = Number(*this, "inputLocalEV");
    Image current = *input;
    if (const Image* gradation = ImageValue(*this, "inputGradation")) {
        const Image* gradationMap = ImageValue(*this, "gradationLocalEVMap");
        // The local exposure is taken out before the gradation table and put back after it with
        // the opposite sign, so the table sees values without the local gain, yet the result keeps
        // it.
        if (gradationMap)
            current = kernels_[4]->apply(e, Requested, {Sampler(current), Sampler(placed(*gradationMap)), 0.0f, localEV, -1.0f});
        const Vec2 size{float(gradation->extent().width), float(gradation->extent().height)};
        current = tableKernels_[0]->apply(e, SecondAnywhere,
                                          {Sampler(current), GradationFilter::gradationSampler(*gradation), size});
        if (gradationMap)
            current = kernels_[4]->apply(e, Requested, {Sampler(current), Sampler(placed(*gradationMap)), 0.0f, localEV, 1.0f});
    }
    // This pass runs even with no parameters set: a missing inputEV is 0, which gives a gain of 1,
    // and missing limits mean no roll-off.
    current = kernels_[6]->apply(e, Requested, {Sampler(current), Vec4{1, 1, 1, 1}, Number(*this, "inputEV"),
                                                Number(*this, "hrTrunc"), Number(*this, "hrMax")});
    if (const Image* map = ImageValue(*this, "inputLocalEVMap"))
        current = kernels_[4]->apply(e, Requested, {Sampler(current), Sampler(placed(*map)), 0.0f, localEV, 1.0f});
    const Image* tempMap = ImageValue(*this, "inputLocalTempMap");
    const Image* tintMap = ImageValue(*this, "inputLocalTintMap");
    // Both maps and the table are needed; with one missing the whole pass is left out, including
    // its matrix and inputGain.
    if (tempMap && tintMap && !tempTable_.isEmpty()) {
        double hrFactor = 1.0;
        if (const double* f = NumberValue(*this, "inputHRFactor")) {
            // Zero, negative, infinite and NaN factors are refused here, which keeps the
            // reciprocal below from dividing by zero.
            if (*f > 0.0 && std::isfinite(*f))
                hrFactor = *f;
            else
                DebugLog("Error! ColorCorrectionAllFilter inputHRFactor %g is no factor; 1 is taken", *f);
        }
        // Only the table, image 3, is read away from the output position. A factor below 1 sets
        // the flag that scales the result by the reciprocal, so 0.5 doubles it; from 1 upward the
        // reciprocal is passed but not applied.
        current = kernels_[5]->apply(
            e, [](int index, const Rect& r) { return index == 3 ? Rect::Infinite() : r; },
            {Sampler(current), Sampler(placed(*tempMap)), Sampler(placed(*tintMap)), Sampler(tempTable_),
             Number(*this, "inputTemp"), Number(*this, "inputTint"), Number(*this, "inputTempScale"),
             Number(*this, "inputTintScale"), Vector(*this, "inputXYZColumn1", {1, 0, 0, 0}),
             Vector(*this, "inputXYZColumn2", {0, 1, 0, 0}), Vector(*this, "inputXYZColumn3", {0, 0, 1, 0}),
             hrFactor < 1.0 ? 1.0f : 0.0f, float(1.0 / hrFactor), Vector(*this, "inputGain", {1, 1, 1, 1})});
    }
    // Without a colour map the map pass reads a single zero texel.
    static const Image noMap = Image::Constant({0, 0, 0, 0}).imageByCroppingToRect({0, 0, 1, 1});
    const Image* colorMap = ImageValue(*this, "inputColorMap");
    // With no keys set, the identity columns, the zero map texel and zero desaturation strength
    // make this pass return its input. Nearest filtering keeps neighbouring map cells from mixing.
    return kernels_[0]->apply(
        e, SecondAnywhere,
        {Sampler(current), Sampler(colorMap ? *colorMap : noMap, eFilterMode::kNearest),
         Vector(*this, "inputColumn1", {1, 0, 0, 0}), Vector(*this, "inputColumn2", {0, 1, 0, 0}),
         Vector(*this, "inputColumn3", {0, 0, 1, 0}), Vector(*this, "inputOutColumn1", {1, 0, 0, 0}),
         Vector(*this, "inputOutColumn2", {0, 1, 0, 0}), Vector(*this, "inputOutColumn3", {0, 0, 1, 0}),
         Vector(*this, "inputStartCbCr"), Vector(*this, "inputCbCrLimits", {1, 1, 0, 0}), Number(*this, "inputDivFactor"),
         Vector(*this, "inputDesatGray", {0.2126f, 0.7152f, 0.0722f, 0}), Vector(*this, "inputDesatLimits"),
         Vector(*this, "inputDesatParams")});
}

}  // namespace cimg
