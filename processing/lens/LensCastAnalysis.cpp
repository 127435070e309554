/*
 * Samples an image along its two diagonals and over a tile grid and turns the samples into text
 * reports. AnalyzeLensCast cuts each diagonal at the centre into two lists running outwards,
 * divides the samples by the centre's colour and formats the four resulting quadrants side by
 * side. It then calls MeasureColorFlatness, which works from the image alone and writes its own
 * report, and puts the three returned figures at the end of the summary. The reports are built in
 * memory and written one by one, so one that cannot be written does not stop the others.
 */
#include "processing/lens/LensCastAnalysis.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/WholeFileWrite.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t kTiles = 20;
constexpr int32_t kDefaultPoints = 55;
// In the order red, green, blue. The report lines in AnalyzeLensCast spell the same numbers out as
// text, so both must change together.
constexpr double kFlatnessLimits[3] = {0.045, 0.02, 0.04};

struct sRgb {
    double r = 0, g = 0, b = 0;
};

/// a / b, with 0 where b is 0 (a black sample has no ratio).
double Ratio(double a, double b)
{
    return b != 0 ? a / b : 0;
}

/// printf into a growing text.
void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& text, const char* format, ...)
{
    // One call adds at most 511 characters; vsnprintf cuts off the rest. Long tables are therefore
    // built with a call per row or per value.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += line;
}

/// Writes a report into the dump folder; skipped (logged) when the folder or file cannot be
/// written.
void WriteReport(const char* name, const std::string& text)
{
    // The name is joined on directly, so the folder has to bring its own trailing separator.
    const std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty() || !WriteFileWhole(folder + name, text))
        DebugLog("Warning! AnalyzeLensCast() report %s not written", name);
}

/// The mean of the 5 x 5 window centred at (x, y).
sRgb Window(const CBufferedImage& image, int32_t x, int32_t y)
{
    sRgb s;
    for (int32_t j = y - 2; j <= y + 2; ++j)
        for (int32_t i = x - 2; i <= x + 2; ++i) {
            const uint16_t* p = image.GetPixelPtr(i, j);
            // The divisor below stays 25, so a skipped pixel would count as black. AnalyzeLensCast
            // keeps its centres at least 2 pixels from each edge, which puts the whole window
            // inside the image.
            if (p == nullptr)
                continue;
            s.r += p[0];
            s.g += p[1];
            s.b += p[2];
        }
    s.r /= 25;
    s.g /= 25;
    s.b /= 25;
    return s;
}

}  // namespace

void AnalyzeLensCast(const CBufferedImage& image)
{
    const int32_t W = int32_t(image.fWidth), H = int32_t(image.fHeight);
    if (image.fData == nullptr || image.fSamplesPerPixel < 3 || W < 5 || H < 5) {
        DebugLog("Warning! AnalyzeLensCast() cannot sample an image of %d x %d x %u", W, H, image.fSamplesPerPixel);
        return;
    }
    // Without a debug manager, or with a setting below 6, the default of 55 applies. This also
    // keeps N - 1 below from being 0.
    int32_t N = gDebugManager != nullptr ? gDebugManager->GetInt("castPoints", 0) : 0;
    if (N < 6)
        N = kDefaultPoints;
    // The centres run from 2 to W - 3. A width of 1085 with 55 points gives a step of 1080 / 54 =
    // 20 and centres at 2, 22 and so on up to 1082. The 0.0001 added below keeps a product that
    // lands just under a whole number from being truncated to the pixel before.
    const double dx = double(W - 5) / (N - 1), dy = double(H - 5) / (N - 1);
    std::vector<sRgb> d1(static_cast<size_t>(N)), d2(static_cast<size_t>(N));
    for (int32_t h = 0; h < N; ++h) {
        const int32_t x = int32_t(h * dx + 2 + 0.0001), y = int32_t(h * dy + 2 + 0.0001);
        const int32_t y2 = int32_t((H - 1) - h * dy - 2 + 0.0001);
        d1[size_t(h)] = Window(image, x, y);
        d2[size_t(h)] = Window(image, x, y2);
    }
    // Each quadrant list runs from the centre outwards: Q1 top right, Q2 top left, Q3 bottom
    // left, Q4 bottom right (y down: D1 runs towards the bottom right, D2 towards the top
    // right).
    const int32_t half = N / 2, first = N - half - 1, count = N - half;
    std::vector<sRgb> q[4];
    // With N = 55, half and first are both 27 and count is 28, so the four lists share the middle
    // sample. With N = 6 they are 3, 2 and 3, and the lists start on either side of the centre, at
    // samples 3 and 2.
    for (int32_t k = 0; k < count; ++k) {
        q[0].push_back(d2[size_t(half + k)]);
        q[1].push_back(d1[size_t(first - k)]);
        q[2].push_back(d2[size_t(first - k)]);
        q[3].push_back(d1[size_t(half + k)]);
    }
    // Q1's innermost sample is the reference for all four quadrants, so with an even N the first
    // rows of Q2 to Q4 need not be exactly 1.
    const sRgb c0 = q[0][0];
    std::vector<sRgb> n[4];
    // Divides each sample's red/green and blue/green by those of the centre, which cancels
    // brightness and leaves colour. Red 800 and green 1000 against a centre of 2000 and 2000 gives
    // 0.8.
    for (int32_t l = 0; l < 4; ++l)
        for (const sRgb& s : q[l])
            n[l].push_back({Ratio(s.r * c0.g, s.g * c0.r), 1, Ratio(s.b * c0.g, s.g * c0.b)});

    std::string cast = "Smpl\tRQ1\tRQ2\tRQ3\tRQ4\tGQ1\tGQ2\tGQ3\tGQ4\tBQ1\tBQ2\tBQ3\tBQ4\n";
    std::string norm = "Smpl\tRQ1\tRQ2\tRQ3\tRQ4\tBQ1\tBQ2\tBQ3\tBQ4\n";
    std::string average = "Smpl\tRed\tBlue\n";
    std::string falloff = "Smpl\tQ1\tQ2\tQ3\tQ4\tAverage\n";
    for (size_t i = 0; i < size_t(count); ++i) {
        Append(cast, "%d\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\t%2.2f\n",
               int32_t(i), q[0][i].r, q[1][i].r, q[2][i].r, q[3][i].r, q[0][i].g, q[1][i].g, q[2][i].g, q[3][i].g,
               q[0][i].b, q[1][i].b, q[2][i].b, q[3][i].b);
        Append(norm, "%d\t%2.4f\t%2.4f\t%2.4f\t%2.4f\t%2.4f\t%2.4f\t%2.4f\t%2.4f\n", int32_t(i), n[0][i].r, n[1][i].r,
               n[2][i].r, n[3][i].r, n[0][i].b, n[1][i].b, n[2][i].b, n[3][i].b);
        Append(average, "%zu\t%2.4f\t%2.4f\n", i, (n[0][i].r + n[1][i].r + n[2][i].r + n[3][i].r) / 4,
               (n[0][i].b + n[1][i].b + n[2][i].b + n[3][i].b) / 4);
        // Fall-off is taken from the raw green samples, because green in the normalised lists is
        // fixed at 1.
        double g[4];
        for (int32_t l = 0; l < 4; ++l)
            g[l] = Ratio(q[l][i].g, c0.g);
        Append(falloff, "%zu\t%2.4f\t%2.4f\t%2.4f\t%2.4f\t%2.4f\n", i, g[0], g[1], g[2], g[3],
               (g[0] + g[1] + g[2] + g[3]) / 4);
    }
    WriteReport("cast.txt", cast);
    WriteReport("cast-red-blue-norm.txt", norm);
    WriteReport("cast-red-blue-norm-avg.txt", average);
    WriteReport("cast-light-falloff.txt", falloff);

    // The summary: corners are each list's last sample; the top pair is (Q2, Q1), the bottom
    // pair (Q3, Q4). Casts in percent of (ratio - 1), fall-off in percent of the ratio.
    const sRgb* corner[4];
    double gr[4], bg[4], br[4], fall[4];
    // Green is 1 in the normalised lists, so g/r is simply 1 / r. A corner with r = 0.8 and b =
    // 1.1 gives ratios of 1.25, 1.1 and 1.375, printed as 25.00, 10.00 and 37.50 percent.
    for (int32_t l = 0; l < 4; ++l) {
        corner[l] = &n[l].back();
        gr[l] = Ratio(1, corner[l]->r);
        bg[l] = corner[l]->b;
        br[l] = Ratio(corner[l]->b, corner[l]->r);
        fall[l] = Ratio(q[l].back().g, q[l].front().g);
    }
    auto pct = [](double ratio) { return (ratio - 1) * 100; };
    std::string report = "\t\tLeft\t\tRight\n\tBlue Cast\t[%]\t\t[%]\n";
    const char* rows[2] = {"Top", "Bottom"};
    const int32_t pair[2][2] = {{1, 0}, {2, 3}};
    for (int32_t p = 0; p < 2; ++p) {
        const int32_t a = pair[p][0], b = pair[p][1];
        Append(report, "%s\tg/r\t%2.2f\t\t%2.2f\n", rows[p], pct(gr[a]), pct(gr[b]));
        Append(report, "\tb/g\t%2.2f\t\t%2.2f\n", pct(bg[a]), pct(bg[b]));
        Append(report, "\tb/r\t%2.2f\t\t%2.2f\n\n", pct(br[a]), pct(br[b]));
    }
    // Both fall-off rows carry the same label; the first is the top pair and the second the bottom
    // pair, left before right.
    Append(report, "Light Fall-off\tCorner/Center\t%2.2f\t\t%2.2f\n", fall[1] * 100, fall[0] * 100);
    Append(report, "Light Fall-off\tCorner/Center\t%2.2f\t\t%2.2f\n\n", fall[2] * 100, fall[3] * 100);
    auto mean = [](const double v[4]) { return (v[0] + v[1] + v[2] + v[3]) / 4; };
    report += "===========\n\nAverage Blue Cast\t\t[%]\n";
    Append(report, "\tg/r\t%2.2f\n", pct(mean(gr)));
    Append(report, "\tb/g\t%2.2f\n", pct(mean(bg)));
    Append(report, "\tb/r\t%2.2f\n", pct(mean(br)));
    report += "Average Light Fall-off\t\t[%]\n";
    Append(report, "\tCorner/Center\t%2.2f\n", mean(fall) * 100);
    // Needs 20 pixels each way, so an image of 5 to 19 pixels in either direction still gets its
    // cast reports but shows zeros here.
    const std::array<double, 3> flatness = MeasureColorFlatness(image);
    report += "===========\n\nColor Flatness\n";
    // The line break stands at the start of the next entry, so that the "!" for an exceeded limit
    // lands on the line it belongs to.
    const char* lines[3] = {"\tr:\t%2.4f\t[0.045]", "\n\tg:\t%2.4f\t[0.02]", "\n\tb:\t%2.4f\t[0.04]"};
    for (size_t k = 0; k < 3; ++k) {
        char text[64];
        std::snprintf(text, sizeof text, lines[k], flatness[k]);
        report += text;
        if (flatness[k] > kFlatnessLimits[k])
            report += "\t!";
    }
    WriteReport("cast-Report.txt", report);
}

std::array<double, 3> MeasureColorFlatness(const CBufferedImage& image)
{
    const int32_t W = int32_t(image.fWidth), H = int32_t(image.fHeight);
    if (image.fData == nullptr || image.fSamplesPerPixel < 3 || W < kTiles || H < kTiles) {
        DebugLog("Warning! MeasureColorFlatness() cannot tile an image of %d x %d x %u", W, H, image.fSamplesPerPixel);
        return {0, 0, 0};
    }
    // The tile pitch keeps its fraction while the pixel count per tile is cut to a whole number. A
    // height of 1010 gives a pitch of 50.5: tiles start at rows 0, 50, 101 and so on, and sum 50
    // rows each.
    const double th = double(H) / kTiles, tw = double(W) / kTiles;
    const int32_t rowsPerTile = int32_t(th), columnsPerTile = int32_t(tw);
    std::vector<double> tiles(size_t(kTiles * kTiles * 3), 0.0);
    for (int32_t i = 0; i < kTiles; ++i) {
        const int32_t y0 = int32_t(i * th);
        for (int32_t j = 0; j < kTiles; ++j) {
            const int32_t x0 = int32_t(j * tw);
            double sum[3] = {0, 0, 0};
            for (int32_t y = y0; y < y0 + rowsPerTile; ++y) {
                // Fetched once per row and then advanced by a whole pixel, so samples beyond the
                // first three are passed over.
                const uint16_t* p = image.GetPixelPtr(x0, y);
                for (int32_t x = 0; x < columnsPerTile; ++x, p += image.fSamplesPerPixel)
                    for (int32_t k = 0; k < 3; ++k)
                        sum[k] += p[k];
            }
            for (int32_t k = 0; k < 3; ++k)
                tiles[size_t((i * kTiles + j) * 3 + k)] = sum[k] / (th * tw);
        }
    }
    CGenImage dump(kTiles, kTiles, 3, 6, CGenImage::kWrap, tiles.data());
    dump.DumpAsTxt("tiles");
    std::vector<uint16_t> whole(tiles.size());
    // The clamp keeps the cast to 16 bits defined, and the fraction is dropped. Only the raw dump
    // uses these values; the flatness is worked out from the unrounded means.
    for (size_t i = 0; i < tiles.size(); ++i)
        whole[i] = uint16_t(std::clamp(tiles[i], 0.0, 65535.0));
    CGenImage::DumpRawBuffer(kTiles, kTiles, whole.data(), "tiles", 3);

    double channelMean[3] = {0, 0, 0};
    for (size_t t = 0; t < size_t(kTiles * kTiles); ++t)
        for (size_t k = 0; k < 3; ++k)
            channelMean[k] += tiles[t * 3 + k] / (kTiles * kTiles);
    std::vector<double> even(tiles.size());
    for (size_t t = 0; t < size_t(kTiles * kTiles); ++t) {
        const double r = Ratio(tiles[t * 3], channelMean[0]), g = Ratio(tiles[t * 3 + 1], channelMean[1]),
                     b = Ratio(tiles[t * 3 + 2], channelMean[2]);
        // Scales each tile so that r + 2g + b is 4, which removes its brightness: 0.5, 0.5, 0.5
        // gets k = 2 and becomes 1, 1, 1. A black tile gets k = 0 and stays at 0.
        const double k = Ratio(4, r + 2 * g + b);
        even[t * 3] = k * r;
        even[t * 3 + 1] = k * g;
        even[t * 3 + 2] = k * b;
    }
    std::array<double, 3> flatness{};
    for (size_t k = 0; k < 3; ++k) {
        // The flatness is the spread between the extreme tiles, so a single odd tile decides it.
        // Red from 0.98 to 1.03 gives 0.05, above the limit of 0.045.
        double lo = even[k], hi = even[k];
        for (size_t t = 0; t < size_t(kTiles * kTiles); ++t) {
            lo = std::min(lo, even[t * 3 + k]);
            hi = std::max(hi, even[t * 3 + k]);
        }
        flatness[k] = hi - lo;
    }
    std::string text = "Color Flatness\n";
    Append(text, "r:\t%2.4f\tg:\t%2.4f\tb:\t%2.4f\n", flatness[0], flatness[1], flatness[2]);
    const char* titles[3] = {"Color Flatness Red:\n", "Color Flatness Green:\n", "Color Flatness Blue:\n"};
    // One 20 x 20 grid per channel, a text line per tile row, holding the scaled values and not
    // the tile means.
    for (size_t k = 0; k < 3; ++k) {
        text += titles[k];
        for (int32_t i = 0; i < kTiles; ++i) {
            for (int32_t j = 0; j < kTiles; ++j)
                Append(text, "%2.4f\t", even[size_t((i * kTiles + j) * 3) + k]);
            text += "\n";
        }
    }
    WriteReport("colorFlatness.txt", text);
    return flatness;
}
