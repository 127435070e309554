#include "processing/gpu/GradationFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/records/ImageCorrection.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/tone/GradationFilter.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

constexpr float kTop = 16383.0f;

// The twins of the kernels in Gradation.cikernel, step for step; the hue keeping and the
// ratios are the CPU stage's own.

// floor() without a library call on processors without a rounding instruction: the same value
// for every float (whole-number part by conversion where it fits, else floor itself).
inline float Floor(float x)
{
    if (!(std::fabs(x) < 2147483520.0f))
        return std::floor(x);
    const float t = float(int32_t(x));
    return t > x ? t - 1.0f : t;
}
inline float Level14(float v)
{
    const float l = std::clamp(Floor(v * 65535.0f + 0.5f), 0.0f, 65535.0f);
    return Floor(l * 0.25f);
}

Vec2 Entry(float k, Vec2 size)
{
    const float row = Floor(k / size.x);
    return {k - row * size.x + 0.5f, row + 0.5f};
}

// A table argument read at an entry: straight from its bitmap when the table is one at the
// origin (the tables built here; the same texel the sampler gives), else through the sampler.
class TableReader {
public:
    TableReader(const KernelEnv& env, size_t argument, Vec2 size) : env_(env), argument_(argument), size_(size)
    {
        const auto* sampler = std::get_if<Sampler>(&(*env.args)[argument]);
        const sNode* node = sampler ? sampler->image().node().get() : nullptr;
        if (node && node->kind == sNode::kBitmap && node->pixels && node->extent == Rect{0, 0, size.x, size.y} &&
            node->width == uint32_t(size.x) && node->height == uint32_t(size.y))
            pixels_ = node->pixels->data();
    }
    float operator()(float entry, size_t channel) const
    {
        if (!pixels_)
            return env_.sample(argument_, Entry(entry, size_))[channel];
        const Vec2 at = Entry(entry, size_);
        const int64_t x = int64_t(Floor(at.x)), y = int64_t(Floor(at.y));
        if (x < 0 || y < 0 || x >= int64_t(size_.x) || y >= int64_t(size_.y))
            return 0.0f;
        return pixels_[(size_t(y) * size_t(size_.x) + size_t(x)) * 4 + channel];
    }

protected:
    const KernelEnv& env_;
    size_t argument_;
    Vec2 size_;
    const float* pixels_ = nullptr;
};

// The reader of a row twin, made once a row: a whole entry of a table of the built size is
// its texel index (rows of 512, a power of two, so the division in Entry is exact), read
// without the texel arithmetic; any other entry as TableReader reads it, or through the
// sampler for throughSampler (then only a nearest sampler's bitmap is read directly, the
// texel the sampler gives).
class RowTableReader : public TableReader {
public:
    RowTableReader(const KernelEnv& env, size_t argument, Vec2 size, bool throughSampler = false)
        : TableReader(env, argument, size), throughSampler_(throughSampler)
    {
        const auto* sampler = std::get_if<Sampler>(&(*env.args)[argument]);
        direct_ = pixels_ && size.x == float(GradationFilter::kTableWidth) &&
                  size.y == float(GradationFilter::kTableHeight) &&
                  (!throughSampler || sampler->filter() == eFilterMode::kNearest);
    }
    float operator()(float entry, size_t channel) const
    {
        if (direct_ && entry >= 0.0f && entry < kEntries) {
            const auto k = int32_t(entry);
            if (float(k) == entry)
                return pixels_[size_t(k) * 4 + channel];
        }
        if (throughSampler_)
            return env_.sample(argument_, Entry(entry, size_))[channel];
        return TableReader::operator()(entry, channel);
    }

private:
    static constexpr float kEntries = float(GradationFilter::kTableWidth * GradationFilter::kTableHeight);
    bool throughSampler_;
    bool direct_ = false;
};

// The film kernel for one pixel of colour v, the table read through film(entry, channel).
template <typename Reader>
inline Vec4 FilmPixel(const Vec4& v, const Reader& film)
{
    Vec4 out = v;
    for (size_t c = 0; c < 3; ++c)
        out[c] = film(Level14(v[c]), c);
    return out;
}

Vec4 FilmTwin(const KernelEnv& env)
{
    const Vec2 size = env.vec2Arg(2);
    auto film = [&env, size](float entry, size_t c) { return env.sample(1, Entry(entry, size))[c]; };
    return FilmPixel(env.sample(0, env.destCoord()), film);
}

// The tables kernel for one pixel of colour v.
template <typename Reader>
inline Vec4 TablesPixel(const Vec4& v, const Reader& gradation, const Reader& contrast, const Reader& user,
                        float luma)
{
    float g[3], gi[3], k[3], m[3];
    for (size_t c = 0; c < 3; ++c) {
        g[c] = Floor(gradation(Level14(v[c]), c) * kTop + 0.5f);
        gi[c] = std::min(g[c], kTop);
    }
    for (size_t c = 0; c < 3; ++c) {
        k[c] = Floor(contrast(gi[c], c) * kTop + 0.5f);
        m[c] = Floor(user(gi[c], c) * kTop + 0.5f);
    }
    // A curve that leaves the colour as it is keeps it exactly.
    auto same = [&g](const float* t) { return t[0] == g[0] && t[1] == g[1] && t[2] == g[2]; };
    if (luma >= 0.5f && !same(k)) {
        float kept[3];
        CGradationFilter::KeepHue(k, g, kept);
        std::copy(kept, kept + 3, k);
    }
    float keptUser[3] = {m[0], m[1], m[2]};
    if (!same(m))
        CGradationFilter::KeepHue(m, g, keptUser);
    Vec4 out = v;
    for (size_t c = 0; c < 3; ++c) {
        const float level =
            g[c] * CGradationFilter::Ratio(k[c], g[c]) * CGradationFilter::Ratio(keptUser[c], g[c]);
        out[c] = std::clamp(level, 0.0f, kTop) / kTop;
    }
    return out;
}

Vec4 TablesTwin(const KernelEnv& env)
{
    const float luma = env.floatArg(4);
    const Vec2 size = env.vec2Arg(5);
    const TableReader gradation(env, 1, size), contrast(env, 2, size), user(env, 3, size);
    return TablesPixel(env.sample(0, env.destCoord()), gradation, contrast, user, luma);
}

// The row twins: the arguments and readers once a row, the source row read into the output
// and mapped in place.
void FilmRowTwin(const KernelRowEnv& env, float* out)
{
    const Vec2 size = env.vec2Arg(2);
    const RowTableReader film(env, 1, size, true);
    env.sampleRow(0, out);
    for (size_t i = 0; i < env.width(); ++i, out += 4) {
        Vec4 v;
        std::copy(out, out + 4, v.begin());
        const Vec4 r = FilmPixel(v, film);
        std::copy(r.begin(), r.end(), out);
    }
}

void TablesRowTwin(const KernelRowEnv& env, float* out)
{
    const float luma = env.floatArg(4);
    const Vec2 size = env.vec2Arg(5);
    const RowTableReader gradation(env, 1, size), contrast(env, 2, size), user(env, 3, size);
    env.sampleRow(0, out);
    for (size_t i = 0; i < env.width(); ++i, out += 4) {
        Vec4 v;
        std::copy(out, out + 4, v.begin());
        const Vec4 r = TablesPixel(v, gradation, contrast, user, luma);
        std::copy(r.begin(), r.end(), out);
    }
}

void RegisterTwins()
{
    Kernel::registerTwin("lgGradationFilm", FilmTwin);
    Kernel::registerTwin("lgGradationTables", TablesTwin);
    Kernel::registerRowTwin("lgGradationFilm", FilmRowTwin);
    Kernel::registerRowTwin("lgGradationTables", TablesRowTwin);
}

ClassKernels& Kernels()
{
    static ClassKernels kernels("gr", "Gradation", 2, RegisterTwins);
    return kernels;
}

// The tables are read in whole texels: the pass needs its tables whole, wherever it renders.
Rect TablesRoi(int index, const Rect& destRect)
{
    return index == 0 ? destRect : Rect::Infinite();
}

bool IsTable(const Image& image, const char* key)
{
    const Rect e = image.extent();
    if (e.width == GradationFilter::kTableWidth && e.height == GradationFilter::kTableHeight && e.x == 0 && e.y == 0)
        return true;
    DebugLog("Error! GradationFilter %s is %gx%g at (%g, %g), not a 512x32 table; the pass is left out", key,
             e.width, e.height, e.x, e.y);
    return false;
}

// A 512 x 32 RGBA float table image from one value function of (entry, channel).
template <typename F>
Image TableImage(F value)
{
    const uint32_t w = GradationFilter::kTableWidth, h = GradationFilter::kTableHeight;
    std::vector<float> texels(size_t{w} * h * 4, 0.0f);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t entry = size_t{h - 1 - r} * w + x;
            float* t = &texels[(size_t{r} * w + x) * 4];
            for (size_t c = 0; c < 3; ++c)
                t[c] = value(entry, c);
            t[3] = 1.0f;
        }
    return Image::FromBitmap(texels.data(), size_t{w} * 16, w, h, ePixelFormat::kRGBAf, nullptr);
}

const Image& IdentityTable()
{
    static const Image table = TableImage([](size_t k, size_t) { return float(k) / kTop; });
    return table;
}

}  // namespace

GradationFilter::GradationFilter() : kernels_(Kernels().Load()) {}

std::vector<std::shared_ptr<Kernel>> GradationFilter::classKernels()
{
    return Kernels().Load();
}

Image GradationFilter::CurveTableImage(const uint16_t* const tables[3])
{
    if (!tables[0] || !tables[1] || !tables[2])
        return Image();
    return TableImage([tables](size_t k, size_t c) { return float(tables[c][k]) / kTop; });
}

Image GradationFilter::FilmCurveTableImage(const uint16_t* table)
{
    if (!table)
        return Image();
    return TableImage([table](size_t k, size_t) { return float(table[k * 4]) / 65535.0f; });
}

Sampler GradationFilter::gradationSampler(const Image& image)
{
    return Sampler(image, eFilterMode::kNearest);
}

bool GradationFilter::updateGradationFilter(GradationFilter& filter, CImageCorrection& correction,
                                            const uint16_t* filmCurve, GradationFilter* filmCurveFilter)
{
    correction.CalculateCurveLUTs();
    auto set = [&filter](const char* key, const uint16_t* const tables[3]) {
        Image image = CurveTableImage(tables);
        if (image.isEmpty()) {
            DebugLog("GradationFilter::updateGradationFilter() the correction has no %s tables", key);
            filter.setValue(key, Value());
        } else {
            filter.setValue(key, image);
        }
    };
    const uint16_t* gradation[3], *contrast[3], *user[3];
    for (int c = 0; c < 3; ++c) {
        gradation[c] = correction.GetGradationLUT(c + 1);
        contrast[c] = correction.GetContrastCurveLUT(c + 1);
        user[c] = correction.GetUserCurveLUT(c + 1);
    }
    set("inputGradation", gradation);
    set("inputContrastCurve", contrast);
    set("inputUserCurve", user);
    filter.setValue("inputUseLumaContrast", correction.ExpToolVersion > 2 ? 1.0 : 0.0);
    filter.setValue("inputFilmCurve", Value());
    if (filmCurveFilter) {
        if (filmCurve) {
            Image film = FilmCurveTableImage(filmCurve);
            filter.setValue("inputFilmCurve", film);
            filmCurveFilter->setValue("inputFilmCurve", film);
        }
        filmCurveFilter->setValue("inputGradation", Value());
    }
    return true;
}

Image GradationFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input)
        return Image();
    Image current = *input;
    const Image* film = ImageValue(*this, "inputFilmCurve");
    const Image* gradation = ImageValue(*this, "inputGradation");
    if ((film || gradation) && kernels_.size() < 2)
        return Image();
    if (film && IsTable(*film, "inputFilmCurve")) {
        const Vec2 size{float(film->extent().width), float(film->extent().height)};
        current = kernels_[0]->apply(input->extent(), TablesRoi, {Sampler(current), gradationSampler(*film), size});
    }
    if (gradation && IsTable(*gradation, "inputGradation")) {
        // A missing contrast or user table acts as the identity.
        const Image* contrast = ImageValue(*this, "inputContrastCurve");
        const Image* user = ImageValue(*this, "inputUserCurve");
        if ((contrast && !IsTable(*contrast, "inputContrastCurve")) || (user && !IsTable(*user, "inputUserCurve")))
            return current;
        const double* luma = NumberValue(*this, "inputUseLumaContrast");
        const Vec2 size{float(gradation->extent().width), float(gradation->extent().height)};
        current = kernels_[1]->apply(current.extent(), TablesRoi,
                                     {Sampler(current), gradationSampler(*gradation),
                                      gradationSampler(contrast ? *contrast : IdentityTable()),
                                      gradationSampler(user ? *user : IdentityTable()),
                                      luma ? float(*luma) : 0.0f, size});
    }
    return current;
}

}  // namespace cimg
