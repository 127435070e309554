// The grid maps and raw masks of CMoireMaskGenerator.
#include "processing/noise/MoireMaskGenerator.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/noise/MoireMaskPrivate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kU8 = 0, kU16 = 1, kFloat = 5;

uint8_t Clip255(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 255 ? 255 : uint8_t(v);
}

bool IsByteMap(const CGenImage& image, int32_t channels)
{
    return image.IsValid() && image.fType == kU8 && image.fChannels == channels;
}

bool IsFloatMap(const CGenImage& image)
{
    return image.IsValid() && image.fType == kFloat && image.fChannels == 1;
}

float FloatAt(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const float*>(image.GetRow(y))[x];
}

// The edge templates (shared with the vector unit).
constexpr const auto& kEdgeTemplates = kMoireEdgeTemplates;

// The entries of each edge template on its positive and its negative side, ascending: the
// order in which the sides' sums are taken, so that they round as a running sum over the 3 x 3
// neighbourhood would.
struct sTemplateSides {
    int32_t positive[9];
    int32_t negative[9];
    int32_t positiveCount = 0;
    int32_t negativeCount = 0;
};

constexpr std::array<sTemplateSides, 8> MakeTemplateSides()
{
    std::array<sTemplateSides, 8> sides{};
    for (size_t d = 0; d < 8; ++d)
        for (int32_t i = 0; i < 9; ++i) {
            sTemplateSides& t = sides[d];
            if (kEdgeTemplates[d][size_t(i)] > 0)
                t.positive[t.positiveCount++] = i;
            else
                t.negative[t.negativeCount++] = i;
        }
    return sides;
}

constexpr std::array<sTemplateSides, 8> kTemplateSides = MakeTemplateSides();

// Every template has entries on both sides: no side's mean is that of an empty side.
constexpr bool BothSidesFilled()
{
    for (const sTemplateSides& t : kTemplateSides)
        if (t.positiveCount == 0 || t.negativeCount == 0)
            return false;
    return true;
}
static_assert(BothSidesFilled());

// The mean and population deviation of template D's positive (or negative) side, summed over
// its entries in ascending order; every side holds entries (checked above).
template <size_t D, bool Positive>
void SideStats(const double (&values)[9], double& mean, double& sd)
{
    constexpr sTemplateSides t = kTemplateSides[D];
    constexpr int32_t count = Positive ? t.positiveCount : t.negativeCount;
    double sum = 0, squares = 0;
    for (int32_t k = 0; k < count; ++k) {
        const double v = values[Positive ? t.positive[k] : t.negative[k]];
        sum += v;
        squares += v * v;
    }
    const double n = count;
    mean = sum / n;
    const double variance = squares / n - mean * mean;
    sd = variance < 0 ? 0.0 : std::sqrt(variance);
}

// The contrast across template D: the sides' mean difference over the smaller deviation.
template <size_t D>
double TemplateContrast(const double (&values)[9], double factor, double addend)
{
    double pm, psd, nm, nsd;
    SideStats<D, true>(values, pm, psd);
    SideStats<D, false>(values, nm, nsd);
    return std::fabs(pm - nm) * factor / (std::min(psd, nsd) + addend);
}

using ContrastFunction = double (*)(const double (&)[9], double, double);
template <size_t... D>
constexpr std::array<ContrastFunction, 8> ContrastTable(std::index_sequence<D...>)
{
    return {&TemplateContrast<D>...};
}
constexpr std::array<ContrastFunction, 8> kContrasts = ContrastTable(std::make_index_sequence<8>());

// The difference of the means of template D's two sides, each side summed over its entries
// in ascending order (the template fixed at compilation, so the sums read fixed entries).
template <size_t D>
double SideStep(const double (&values)[9])
{
    constexpr sTemplateSides t = kTemplateSides[D];
    double positive = 0, negative = 0;
    for (int32_t k = 0; k < t.positiveCount; ++k)
        positive += values[t.positive[k]];
    for (int32_t k = 0; k < t.negativeCount; ++k)
        negative += values[t.negative[k]];
    return std::fabs(positive / double(t.positiveCount) - negative / double(t.negativeCount));
}

template <size_t... D>
int32_t EdgeDirection(const double (&values)[9], std::index_sequence<D...>)
{
    const double steps[] = {SideStep<D>(values)...};
    int32_t best = 0;
    double bestStep = -1;
    for (int32_t d = 0; d < int32_t(sizeof...(D)); ++d)
        if (steps[d] > bestStep) {
            bestStep = steps[d];
            best = d;
        }
    return best;
}

// The template across which the values change most (the first on ties): the largest
// difference of the two sides' means.
int32_t EdgeDirection(const double (&values)[9])
{
    return EdgeDirection(values, std::make_index_sequence<8>());
}

int32_t Mod8(int32_t v)
{
    return ((v % 8) + 8) % 8;
}

// Where mask cell (j, i) reads the gradient image, for the morphology of the path without
// labelling.
struct sMaskMapping {
    int32_t d = 1, f = 1, o = 0, rowOffset = 0;
    sMaskMapping(const CGenImage& mask, const CGenImage& gradient)
    {
        d = (gradient.fWidth + 4) / mask.fWidth;
        f = (gradient.fHeight + 4) / mask.fHeight;
        int32_t e = d / 2;
        if ((e & 1) == 0)
            e += d < 4 ? 1 : -1;
        o = e < 2 ? e : e - 2;
        rowOffset = (f / 2) & ~1;
    }
    int32_t Column(int32_t j) const { return d * j + o; }
    int32_t Row(int32_t i) const { return f * i + rowOffset; }
};

double GradientMean3x3(const CGenImage& gradient, int32_t x, int32_t y)
{
    double sum = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx)
            sum += FloatAt(gradient, x + dx, y + dy);
    return sum / 9.0;
}

// Whether n values of bytes less offset (n up to 9) always sum exactly in doubles, in any
// order: offset is below 2048 and a multiple of 2^-32. Then a side's sum is fixed by its bytes'
// sum, and its division by the side's count can be looked up.
bool EdgeSumsExact(double offset)
{
    if (!(offset >= 0 && offset < 2048))
        return false;
    const double scaled = offset * 4294967296.0;
    return scaled == std::trunc(scaled);
}

// The vector cells' table of side means for a channel offset (kMoireEdgeMeansSize values),
// each the division the plain loop makes of the side's (exact) sum.
void EdgeMeans(double offset, double* means)
{
    for (int32_t b = 0; b <= 3 * 255; ++b)
        means[b] = (double(b) - 3 * offset) / 3.0;
    for (int32_t b = 0; b <= 6 * 255; ++b)
        means[kMoireEdgeMeansOfSix + b] = (double(b) - 6 * offset) / 6.0;
}

bool CanMapMask(const CGenImage& mask, const CGenImage& gradient, const char* caller)
{
    if (!IsByteMap(mask, 1) || !IsFloatMap(gradient) || mask.fWidth < 3 || mask.fHeight < 3) {
        DebugTrace("CMoireMaskGenerator::%s() needs an 8-bit mask of 3 x 3 cells or more and a float gradient image",
                   caller);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<CGenImage> CMoireMaskGenerator::NewGridMap(int32_t g, int32_t channels, const char* caller) const
{
    if (g < 1 || (g & 1) != 0) {
        DebugTrace("CMoireMaskGenerator::%s() grid size %d is not even and positive", caller, g);
        return nullptr;
    }
    if (fBayerImage == nullptr || !fBayerImage->IsValid() || fBayerImage->fType != kU16 ||
        fBayerImage->fChannels != 1) {
        DebugTrace("CMoireMaskGenerator::%s() no 16-bit single-channel mosaic", caller);
        return nullptr;
    }
    auto map = std::make_unique<CGenImage>(fBayerImage->fWidth / g + 1, fBayerImage->fHeight / g + 1, channels, kU8,
                                           CGenImage::kZeroed, nullptr);
    return map->IsValid() ? std::move(map) : nullptr;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::MakeLumImage() const
{
    const int32_t g = fGridSize;
    auto map = NewGridMap(g, 1, "MakeLumImage");
    if (map == nullptr)
        return nullptr;
    const CGenImage& m = *fBayerImage;
    const double n = double(g) * g;
    for (int32_t y = 0; (y + 1) * g <= m.fHeight; ++y) {
        uint8_t* out = map->GetRow(y);
        for (int32_t x = 0; (x + 1) * g <= m.fWidth; ++x) {
            double sum = 0;
            for (int32_t r = 0; r < g; ++r) {
                const auto* row = reinterpret_cast<const uint16_t*>(m.GetRow(y * g + r)) + x * g;
                for (int32_t c = 0; c < g; ++c)
                    sum += row[c];
            }
            out[x] = Clip255(std::trunc(fIntensityScale / 255.0 * (sum / n)));
        }
    }
    return map;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::MakeLabMap(int32_t gridSize) const
{
    const int32_t g = gridSize;
    auto map = NewGridMap(g, 3, "MakeLabMap");
    if (map == nullptr)
        return nullptr;
    const CGenImage& m = *fBayerImage;
    const double v = fIntensityScale / 255.0, a = 65535.0 / (2.0 * fIntensityScale);
    const double phase = double(g / 2) * (g / 2);
    const bool vector = g == 2 && ProcessorHasAvx512() && VectorCodeAllowed();
    for (int32_t y = 0; (y + 1) * g <= m.fHeight; ++y) {
        uint8_t* out = map->GetRow(y);
        int32_t x = 0;
        // Eight cells a step in vector lanes, each step reading 16 samples of both rows.
        for (; vector && 2 * (x + 8) <= m.fWidth; x += 8) {
            uint8_t bytes[3][8];
            MoireLabCellsAvx512(reinterpret_cast<const uint16_t*>(m.GetRow(2 * y)) + 2 * x,
                                reinterpret_cast<const uint16_t*>(m.GetRow(2 * y + 1)) + 2 * x, v, a, bytes);
            for (int32_t j = 0; j < 8; ++j)
                for (int32_t c = 0; c < 3; ++c)
                    out[3 * (x + j) + c] = bytes[c][j];
        }
        for (; (x + 1) * g <= m.fWidth; ++x) {
            double sums[4] = {0, 0, 0, 0};
            if (g == 2) {
                // One sample of each colour: each sum is that sample (0 plus it).
                const auto* top = reinterpret_cast<const uint16_t*>(m.GetRow(2 * y)) + 2 * x;
                const auto* bottom = reinterpret_cast<const uint16_t*>(m.GetRow(2 * y + 1)) + 2 * x;
                sums[0] = top[0];
                sums[1] = top[1];
                sums[2] = bottom[0];
                sums[3] = bottom[1];
            } else {
                for (int32_t r = 0; r < g; ++r) {
                    const auto* row = reinterpret_cast<const uint16_t*>(m.GetRow(y * g + r)) + x * g;
                    for (int32_t c = 0; c < g; ++c)
                        sums[((r & 1) << 1) | (c & 1)] += row[c];
                }
            }
            const double red = sums[0] / phase, green = (sums[1] + sums[2]) / (2 * phase), blue = sums[3] / phase;
            const double all = (sums[0] + sums[1] + sums[2] + sums[3]) / (4 * phase);
            out[3 * x] = Clip255(v * all);
            out[3 * x + 1] = Clip255((green - red + a) * v);
            out[3 * x + 2] = Clip255((green - blue + a) * v);
        }
    }
    if (fDumpLevel > 1)
        map->DumpRaw("LabMap");
    return map;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::MakeColorEdgeMap(const CGenImage& labMap,
                                                                 std::unique_ptr<CGenImage>* texture) const
{
    if (!IsByteMap(labMap, 3)) {
        DebugTrace("CMoireMaskGenerator::MakeColorEdgeMap() the Lab map is not 8-bit with 3 channels");
        return nullptr;
    }
    const int32_t w = labMap.fWidth, h = labMap.fHeight;
    auto edges = std::make_unique<CGenImage>(w, h, 3, kU8, CGenImage::kZeroed, nullptr);
    if (!edges->IsValid())
        return nullptr;
    std::unique_ptr<CGenImage> textureMap;
    if (texture != nullptr) {
        textureMap = std::make_unique<CGenImage>(w, h, 1, kU8, CGenImage::kZeroed, nullptr);
        if (!textureMap->IsValid())
            return nullptr;
    }
    const double offset = 65535.0 / (2.0 * fIntensityScale * 256.0);
    // The contrast across a template: its entries are +1 or -1, so its two sides split all
    // nine values.
    auto contrast = [this](const double (&values)[9], int32_t direction) {
        return kContrasts[size_t(direction)](values, fContrastFactor, fContrastAddend);
    };
    // Each neighbourhood row of each channel as doubles, the channel's offset taken off: the
    // values the contrasts are measured on.
    const bool vector = ProcessorHasAvx512() && VectorCodeAllowed();
    constexpr int32_t kLanes = 8;
    // With sums that are exact, the vector cells look the sides' means up instead of dividing.
    std::vector<double> meanTables;
    const double* means[3] = {nullptr, nullptr, nullptr};
    const double offsets[3] = {0.0, offset, offset};
    if (vector && EdgeSumsExact(offset)) {
        meanTables.resize(2 * size_t(kMoireEdgeMeansSize));
        EdgeMeans(0.0, meanTables.data());
        EdgeMeans(offset, meanTables.data() + kMoireEdgeMeansSize);
        means[0] = meanTables.data();
        means[1] = means[2] = meanTables.data() + kMoireEdgeMeansSize;
    }
    // The luminance divisor of the edge strength for each Lab map luminance byte: the cell's
    // own luminance is that byte less no offset, so the divisor is one of 256.
    double lumDivisors[256];
    for (int32_t v = 0; v < 256; ++v)
        lumDivisors[v] = std::sqrt(double(v) / 48.0) + 1.0;
    // Each map row is converted once, into the slot of its row number modulo 3.
    std::vector<double> planes(size_t(9) * size_t(w));
    int32_t top = 1;  // the cells' row whose neighbourhood the slots hold
    auto plane = [&](int32_t c, int32_t dy) {
        return planes.data() + size_t(c * 3 + (top + dy - 1) % 3) * size_t(w);
    };
    auto convert = [&](int32_t mapRow) {
        const uint8_t* row = labMap.GetRow(mapRow);
        for (int32_t c = 0; c < 3; ++c) {
            double* values = planes.data() + size_t(c * 3 + mapRow % 3) * size_t(w);
            for (int32_t x = 0; x < w; ++x)
                values[x] = double(row[3 * x + c]) - (c == 0 ? 0.0 : offset);
        }
    };
    for (int32_t y = 1; y + 1 < h; ++y) {
        top = y;
        if (y == 1)
            for (int32_t mapRow = 0; mapRow < 3; ++mapRow)
                convert(mapRow);
        else
            convert(y + 1);
        uint8_t* out = edges->GetRow(y);
        const uint8_t* lab = labMap.GetRow(y);
        auto finish = [&](int32_t x, int32_t d0, int32_t d1, int32_t d2, double k0, double k1, double k2, double s,
                          double r) {
            if (x < w - 2 && y < h - 2) {
                const int32_t a = Mod8(d0 - d1), b = Mod8(d0 - d2);
                const bool opposed = a >= 3 && b >= 3 && Mod8(d1 - d2) <= 1 && a + b > 4;
                const double e = std::fabs((k2 - r) * (k1 - s));
                if (textureMap != nullptr)
                    textureMap->GetRow(y)[x] = uint8_t(std::min(255.0, 64.0 * e));
                double v = std::sqrt(s * s + r * r) - 4.0;
                if (k0 > fLumContrastLimit) {
                    if (v > 0 && a >= 2 && b >= 2)
                        v /= 2;
                } else if (v > 0) {
                    v = opposed ? -e : v / 4;
                } else {
                    v /= 2;
                }
                k0 += v;
            }
            out[3 * x + 1] = Clip255(k0 * fEdgeGain / lumDivisors[lab[3 * x]]);
            out[3 * x] = uint8_t(std::min(255.0, 30.0 * std::fabs(k1)));
            out[3 * x + 2] = uint8_t(std::min(255.0, 30.0 * std::fabs(k2)));
        };
        for (int32_t x = 1; x + 1 < w;) {
            if (vector && x + kLanes < w) {
                // Eight cells in vector lanes, their values read from column x - 1 on.
                const double* const rows[3][3] = {{plane(0, 0) + x - 1, plane(0, 1) + x - 1, plane(0, 2) + x - 1},
                                                  {plane(1, 0) + x - 1, plane(1, 1) + x - 1, plane(1, 2) + x - 1},
                                                  {plane(2, 0) + x - 1, plane(2, 1) + x - 1, plane(2, 2) + x - 1}};
                int32_t directions[3][kLanes];
                double contrasts[5][kLanes];
                MoireEdgeCellsAvx512(rows, fContrastFactor, fContrastAddend, means, offsets, directions, contrasts);
                // The cells' bytes in the lanes too, finished as finish() does.
                double divisors[kLanes];
                uint32_t inner = 0;
                for (int32_t j = 0; j < kLanes; ++j) {
                    divisors[j] = lumDivisors[lab[3 * (x + j)]];
                    inner |= uint32_t(x + j < w - 2 && y < h - 2) << j;
                }
                uint8_t bytes[4][kLanes];
                MoireEdgeBytesAvx512(directions, contrasts, divisors, inner, fLumContrastLimit, fEdgeGain, bytes);
                uint8_t* textureRow = textureMap != nullptr ? textureMap->GetRow(y) : nullptr;
                for (int32_t j = 0; j < kLanes; ++j) {
                    for (int32_t c = 0; c < 3; ++c)
                        out[3 * (x + j) + c] = bytes[c][j];
                    if (textureRow != nullptr && ((inner >> j) & 1) != 0)
                        textureRow[x + j] = bytes[3][j];
                }
                x += kLanes;
                continue;
            }
            double p[3][9];
            for (int32_t dy = 0; dy < 3; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    for (int32_t c = 0; c < 3; ++c)
                        p[c][dy * 3 + dx + 1] = plane(c, dy)[x + dx];
            const int32_t d0 = EdgeDirection(p[0]), d1 = EdgeDirection(p[1]), d2 = EdgeDirection(p[2]);
            finish(x, d0, d1, d2, contrast(p[0], d0), contrast(p[1], d1), contrast(p[2], d2), contrast(p[1], d0),
                   contrast(p[2], d0));
            ++x;
        }
    }
    if (texture != nullptr)
        *texture = std::move(textureMap);
    return edges;
}

bool CMoireMaskGenerator::AddColorTexture(CGenImage& gradient, const CGenImage& texture) const
{
    const int32_t g = fGridSize;
    if (g < 1 || !IsFloatMap(gradient) || !IsByteMap(texture, 1) || (gradient.fWidth - 1) / g >= texture.fWidth ||
        (gradient.fHeight - 1) / g >= texture.fHeight) {
        DebugTrace("CMoireMaskGenerator::AddColorTexture() the texture map does not cover the gradient image");
        return false;
    }
    for (int32_t y = 0; y < gradient.fHeight; ++y) {
        float* row = reinterpret_cast<float*>(gradient.GetRow(y));
        const uint8_t* cells = texture.GetRow(y / g);
        for (int32_t x = 0; x < gradient.fWidth; ++x) {
            const int32_t c = cells[x / g];
            if (c > 128 && double(row[x]) > 9.0 / 256.0)
                row[x] = float(double(row[x]) + (c - 128) / 1024.0);
        }
    }
    return true;
}

namespace {

// Clears the weak gradients (0 < v < 0.3) of the image on the strong edge cells, cell by cell
// of the edge map (g samples a side).
void ClearEdgeGradients(CGenImage& image, const CGenImage& edgeMap, int32_t g, int32_t cellThreshold)
{
    const bool vector = g == 2 && ProcessorHasAvx512() && VectorCodeAllowed();
    for (int32_t y = 0; y < image.fHeight; ++y) {
        float* row = reinterpret_cast<float*>(image.GetRow(y));
        const uint8_t* cells = edgeMap.GetRow(y / g);
        int32_t cx = 0;
        // Eight cells (sixteen samples) a step in vector lanes.
        if (vector) {
            cx = MoireClearEdgeRowAvx512(row, cells, image.fWidth / 2 / 8 * 8, cellThreshold);
        }
        for (int32_t x0 = cx * g; x0 < image.fWidth; ++cx, x0 += g) {
            if (cells[3 * cx + 1] <= cellThreshold)
                continue;
            for (int32_t x = x0; x < std::min(x0 + g, image.fWidth); ++x)
                if (row[x] > 0 && double(row[x]) < 0.3)
                    row[x] = 0;
        }
    }
}

}  // namespace

bool CMoireMaskGenerator::EdgeMapCovers(const CGenImage& gradient, const CGenImage& edgeMap) const
{
    const int32_t g = fGridSize;
    if (g < 1 || !IsFloatMap(gradient) || !IsByteMap(edgeMap, 3) || (gradient.fWidth - 1) / g >= edgeMap.fWidth ||
        (gradient.fHeight - 1) / g >= edgeMap.fHeight) {
        DebugTrace("CMoireMaskGenerator::SuppressEdgeGradients() the edge map does not cover the gradient image");
        return false;
    }
    return true;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::SuppressEdgeGradients(const CGenImage& gradient,
                                                                      const CGenImage& edgeMap) const
{
    if (!EdgeMapCovers(gradient, edgeMap))
        return nullptr;
    auto out = std::make_unique<CGenImage>(gradient, CGenImage::kCopy);
    if (!out->IsValid())
        return nullptr;
    ClearEdgeGradients(*out, edgeMap, fGridSize, fEdgeCellThreshold);
    return out;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::SuppressEdgeGradients(std::unique_ptr<CGenImage> gradient,
                                                                      const CGenImage& edgeMap) const
{
    if (gradient == nullptr || !EdgeMapCovers(*gradient, edgeMap))
        return nullptr;
    ClearEdgeGradients(*gradient, edgeMap, fGridSize, fEdgeCellThreshold);
    return gradient;
}

namespace {

// A zeroed raw mask for the working gradient; null (logged) for a grid size that is odd or not
// positive or a gradient image that is not float.
std::unique_ptr<CGenImage> NewRawMask(const CGenImage& gradient, int32_t g, const char* caller)
{
    if (g < 1 || (g & 1) != 0 || !IsFloatMap(gradient)) {
        DebugTrace("CMoireMaskGenerator::%s() grid size %d or gradient image refused", caller, g);
        return nullptr;
    }
    auto mask = std::make_unique<CGenImage>(gradient.fWidth / g + 1, gradient.fHeight / g + 1, 1, kU8,
                                            CGenImage::kZeroed, nullptr);
    return mask->IsValid() ? std::move(mask) : nullptr;
}

// Visits the window centres of the raw-mask builders: even positions from (a - 1) & ~1 up to,
// not including, (side - a) & ~1, in steps of g, with the a x a window copied row-major.
template <class Cell>
void ForMaskWindows(const CGenImage& gradient, int32_t a, int32_t g, CGenImage& mask, Cell cell)
{
    std::vector<float> window(size_t(a) * size_t(a));
    const int32_t start = (a - 1) & ~1, half = a / 2;
    const int32_t xEnd = (gradient.fWidth - a) & ~1, yEnd = (gradient.fHeight - a) & ~1;
    for (int32_t y = start; y < yEnd; y += g)
        for (int32_t x = start; x < xEnd; x += g) {
            size_t k = 0;
            for (int32_t dy = -half; dy <= half; ++dy) {
                const float* row = reinterpret_cast<const float*>(gradient.GetRow(y + dy));
                for (int32_t dx = -half; dx <= half; ++dx)
                    window[k++] = row[x + dx];
            }
            mask.GetRow(y / g)[x / g] = cell(window);
        }
}

}  // namespace

std::unique_ptr<CGenImage> CMoireMaskGenerator::MakeRawMask(const CGenImage& gradient) const
{
    auto mask = NewRawMask(gradient, fGridSize, "MakeRawMask");
    if (mask == nullptr)
        return nullptr;
    const int32_t outlierCount = int32_t(81 * fRatioCountFraction), minCount = int32_t(81 * fMinCountFraction);
    // The window centres of ForMaskWindows, several cells of a row at a time: their windows'
    // running sums advance together, each cell's and class's in its own order, so that the
    // additions of different cells overlap instead of waiting on each other (eight cells in
    // vector lanes where the processor and the vector switch allow, else four).
    constexpr int32_t kLanes = 8, kBatch = 4;
    const int32_t a = fWindow, g = fGridSize, size = a * a, width = gradient.fWidth;
    const int32_t start = (a - 1) & ~1, half = a / 2;
    const int32_t xEnd = (gradient.fWidth - a) & ~1, yEnd = (gradient.fHeight - a) & ~1;
    // The two checkerboard classes of the window; the last sample belongs to neither.
    const int32_t used = (size - 1) & ~1, perClass = used / 2;
    // What the vector loop reads of a window row past the first window's left sample.
    const int32_t reach = g == 2 ? 16 + (a - 1) : 7 * g + a;
    const bool vector = ProcessorHasAvx512() && VectorCodeAllowed();
    const sMoireRawMaskRule rule{fMaskScale, fOutlierRatioHigh, fOutlierRatioLow, fMaskThreshold, fMaskThreshold2,
                                 outlierCount, minCount};
    std::vector<const float*> rows(size_t(std::max(a, 1)));
    for (int32_t y = start; y < yEnd; y += g)
        for (int32_t x0 = start; x0 < xEnd;) {
            for (int32_t dy = 0; dy < a; ++dy)
                rows[size_t(dy)] = reinterpret_cast<const float*>(gradient.GetRow(y + dy - half)) + x0 - half;
            // Per class and cell: the mean, and the running sum, count and large count of the
            // samples kept (below the rejection limit).
            double means[2][kLanes], keptSums[2][kLanes];
            int32_t keptCounts[2][kLanes], larges[2][kLanes];
            int32_t cells = 0;
            if (vector && x0 + (kLanes - 1) * g < xEnd && x0 - half + reach <= width) {
                MoireRawMaskSumsAvx512(rows.data(), a, g, fLargeSampleFloor, fRejectFactor, means, keptSums,
                                       keptCounts, larges);
                // The cells' bytes in the lanes too.
                uint8_t bytes[kLanes];
                MoireRawMaskCellsAvx512(means, keptSums, keptCounts, larges, rule, bytes);
                uint8_t* maskRow = mask->GetRow(y / g);
                for (int32_t j = 0; j < kLanes; ++j)
                    maskRow[(x0 + j * g) / g] = bytes[j];
                x0 += kLanes * g;
                continue;
            } else {
                // The first pass also finds each class's largest sample and counts its large
                // ones: when even the largest stays under the rejection limit every sample is
                // kept, and the kept sum is the class sum itself (the same additions in the
                // same order).
                cells = std::min(kBatch, (xEnd - x0 + g - 1) / g);
                double sum[2][kBatch] = {};
                float top[2][kBatch] = {};
                int32_t largeAll[2][kBatch] = {};
                for (int32_t i = 0; i < used; i += 2)
                    for (int32_t jj = 0; jj < kBatch; ++jj)
                        for (int32_t c = 0; c < 2; ++c) {
                            const int32_t j = std::min(jj, cells - 1);
                            const float v = rows[size_t((i + c) / a)][(i + c) % a + j * g];
                            sum[c][jj] += v;
                            top[c][jj] = i == 0 || v > top[c][jj] ? v : top[c][jj];
                            largeAll[c][jj] += v >= fLargeSampleFloor;
                        }
                for (int32_t j = 0; j < cells; ++j)
                    for (int32_t c = 0; c < 2; ++c) {
                        means[c][j] = sum[c][j] / double(perClass);
                        const float limit = float(fRejectFactor * means[c][j]);
                        // A NaN sample (which no comparison keeps) makes the sum NaN: the
                        // plain pass.
                        if (!std::isnan(sum[c][j]) && top[c][j] < limit) {
                            keptSums[c][j] = sum[c][j];
                            keptCounts[c][j] = perClass;
                            larges[c][j] = largeAll[c][j];
                            continue;
                        }
                        // The class's samples in window order; a sample left out adds +0,
                        // which leaves a sum that started at +0 as it was.
                        double classSum = 0;
                        int32_t classCount = 0, classLarge = 0, row = 0, column = c;
                        for (int32_t i = c; i < used; i += 2) {
                            const float v = rows[size_t(row)][column + j * g];
                            const bool in = v < limit;
                            classSum += in ? double(v) : 0.0;
                            classCount += in;
                            classLarge += in && v >= fLargeSampleFloor;
                            for (column += 2; column >= a; column -= a)
                                ++row;
                        }
                        keptSums[c][j] = classSum;
                        keptCounts[c][j] = classCount;
                        larges[c][j] = classLarge;
                    }
            }
            for (int32_t j = 0; j < cells; ++j) {
                const double mean[2] = {means[0][j], means[1][j]}, keptSum[2] = {keptSums[0][j], keptSums[1][j]};
                const int32_t keptCount[2] = {keptCounts[0][j], keptCounts[1][j]}, large[2] = {larges[0][j], larges[1][j]};
                double kept[2] = {-1, -1};
                for (int32_t c = 0; c < 2; ++c)
                    if (keptCount[c] > 0)
                        kept[c] = keptSum[c] / keptCount[c];
                const int32_t chosen = kept[0] > kept[1] ? 0 : 1;
                const double k = kept[chosen];
                int32_t bigCount = large[chosen];
                double ratio = k > 0 ? mean[chosen] / k : 65535.0;
                if (k < 0) {
                    bigCount = 0;
                    ratio = fOutlierRatioHigh + 1;
                }
                uint8_t v = Clip255(k * fMaskScale);
                if (v >= fMaskThreshold) {
                    const bool outliers = ratio > fOutlierRatioHigh && bigCount < outlierCount;
                    const bool weak = ratio <= fOutlierRatioHigh &&
                                      ((ratio < fOutlierRatioLow && v < fMaskThreshold2) || bigCount < minCount);
                    if (outliers || weak)
                        v = 0;
                }
                const int32_t x = x0 + j * g;
                mask->GetRow(y / g)[x / g] = v;
            }
            x0 += cells * g;
        }
    return mask;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::MakeRawMaskNoLab(const CGenImage& gradient) const
{
    auto mask = NewRawMask(gradient, fGridSize, "MakeRawMaskNoLab");
    if (mask == nullptr)
        return nullptr;
    const int32_t outlierCount = int32_t(81 * fRatioCountFraction), minCount = int32_t(81 * fMinCountFraction);
    ForMaskWindows(gradient, fWindow, fGridSize, *mask, [&](const std::vector<float>& window) -> uint8_t {
        double sum = 0;
        for (float x : window)
            sum += x;
        const double mean = sum / double(window.size());
        const float limit = float(fRejectFactor * mean);
        double keptSum = 0;
        int32_t keptCount = 0, large = 0;
        for (float x : window)
            if (x > 0 && x < limit) {
                keptSum += x;
                ++keptCount;
                if (x >= fLargeSampleFloor && x <= 1)
                    ++large;
            }
        double k = 0, ratio = fOutlierRatioHigh + 1;
        if (keptCount > 0) {
            k = keptSum / keptCount;
            ratio = k > 0x1p-23 ? mean / k : 65535.0;
        }
        const uint8_t v = Clip255(k * fMaskScale);
        if (v < fMaskThreshold)
            return 0;
        const bool outliers = ratio > fOutlierRatioHigh && large < outlierCount;
        const bool weak = ratio <= fOutlierRatioHigh &&
                          ((ratio < fOutlierRatioLow && v < fMaskThreshold2) || large < minCount);
        return outliers || weak ? 0 : v;
    });
    return mask;
}

bool CMoireMaskGenerator::UnmaskBlack(const CGenImage& luminance, CGenImage& rawMask) const
{
    if (!IsByteMap(luminance, 1) || !IsByteMap(rawMask, 1) || fBlackDivisor < 1) {
        DebugTrace("CMoireMaskGenerator::UnmaskBlack() maps refused");
        return false;
    }
    const int32_t t = fBlackLimit / (fBlackDivisor * 256);
    if (t < 1)
        return true;
    const int32_t d = GridSizeRatio(luminance.fWidth, rawMask.fWidth);
    const int32_t f = GridSizeRatio(luminance.fHeight, rawMask.fHeight);
    for (int32_t y = 0; y < luminance.fHeight; ++y) {
        const uint8_t* lum = luminance.GetRow(y);
        if (y / f >= rawMask.fHeight)
            break;
        uint8_t* cells = rawMask.GetRow(y / f);
        for (int32_t x = 0; x < luminance.fWidth && x / d < rawMask.fWidth; ++x) {
            uint8_t& m = cells[x / d];
            if (lum[x] >= t || m == 0)
                continue;
            const int32_t lowered = int32_t(std::min(255.0, m * std::sqrt(double(lum[x]) / t)));
            m = lowered < fMaskThreshold ? 0 : uint8_t(lowered);
        }
    }
    return true;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::DilateMask(const CGenImage& mask, int32_t strongLevel,
                                                           const CGenImage& gradient, double flatLimit)
{
    if (!CanMapMask(mask, gradient, "DilateMask"))
        return nullptr;
    auto out = std::make_unique<CGenImage>(mask, CGenImage::kZeroed);
    if (!out->IsValid())
        return nullptr;
    const sMaskMapping map(mask, gradient);
    for (int32_t i = 1; i + 1 < mask.fHeight && map.Row(i) < gradient.fHeight - 1; ++i) {
        const uint8_t* in = mask.GetRow(i);
        for (int32_t j = 1; j + 1 < mask.fWidth; ++j) {
            const uint8_t m = in[j];
            if (m == 0)
                continue;
            if (map.Column(j) >= gradient.fWidth - 1)
                break;
            out->GetRow(i)[j] = m;
            if (m >= strongLevel || GradientMean3x3(gradient, map.Column(j), map.Row(i)) > flatLimit)
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    uint8_t* row = out->GetRow(i + dy);
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        if (row[j + dx] == 0)
                            row[j + dx] = m;
                }
        }
    }
    return out;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::ErodeMask(const CGenImage& mask, int32_t strongLevel,
                                                          const CGenImage& gradient, double flatLimit)
{
    if (!CanMapMask(mask, gradient, "ErodeMask"))
        return nullptr;
    auto out = std::make_unique<CGenImage>(mask, CGenImage::kCopy);
    if (!out->IsValid())
        return nullptr;
    const sMaskMapping map(mask, gradient);
    for (int32_t i = 1; i + 1 < mask.fHeight && map.Row(i) < gradient.fHeight - 1; ++i) {
        const uint8_t* in = mask.GetRow(i);
        for (int32_t j = 1; j + 1 < mask.fWidth; ++j) {
            if (in[j] != 0)
                continue;
            if (map.Column(j) >= gradient.fWidth - 1)
                break;
            if (GradientMean3x3(gradient, map.Column(j), map.Row(i)) > flatLimit)
                continue;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                uint8_t* row = out->GetRow(i + dy);
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (row[j + dx] >= 1 && row[j + dx] < strongLevel)
                        row[j + dx] = 0;
            }
        }
    }
    return out;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::FinishMaskNoLab(const CGenImage& rawMask,
                                                                const CGenImage& gradient) const
{
    const int32_t l = fSuppressionIndex;
    const CGenImage* mask = &rawMask;
    std::unique_ptr<CGenImage> dilated;
    if (l >= 2) {
        dilated = DilateMask(rawMask, 200, gradient, fMaskThreshold * (11.0 - l) / fMaskScale);
        if (dilated == nullptr || l > 4)
            return dilated;
        mask = dilated.get();
    }
    const float q = l <= 0 ? 4.0f : 4.0f / float(l);
    return ErodeMask(*mask, 200, gradient, double(float(fMaskThreshold * q / fMaskScale)));
}
