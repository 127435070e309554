// The seamless correction of a crop: the four seams measured on the file's seam strips (the
// results kept for the image's later crops) and blended into the crop with ramps, and the
// older path that measures and corrects on the crop itself.

#include "processing/seams/Seamless.h"

#include "core/foundation/DebugManager.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"
#include "core/records/RawDescription.h"
#include "processing/seams/CustomWhitePrivate.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "processing/seams/SeamKeys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- ramps ----------------------------------------------------------------------------------

struct sRamp {
    int32_t order = 2;
    int32_t length = 512;

    // The share of the correction at step x of a ramp of length b.
    double Near(int32_t x, int32_t b) const { return order == 0 ? 1.0 : Share(x, b); }
    double Far(int32_t x, int32_t b) const { return order == 0 ? 0.0 : Share(x, b); }
    double Share(int32_t x, int32_t b) const
    {
        const double t = double(x) / double(b);
        return order == 1 ? t : t * t;
    }
};

sRamp ReadRamp(int32_t logLevel)
{
    sRamp ramp;
    ramp.order = seams::KeyInt("SeamlessAlphaOrder", 2);
    if (ramp.order < 0 || ramp.order > 2) {
        if (logLevel >= 1)
            DebugTrace("Warning! SeamlessAlphaOrder %d is not 0, 1 or 2: 2 used", ramp.order);
        ramp.order = 2;
    }
    ramp.length = std::max(seams::KeyInt("SeamlessBlendSize", 512), 0);
    return ramp;
}

// Samples times their factors, clamped and truncated; saturated samples stay as they are.
// Written without branches so that the loop vectorises.
inline uint16_t Scaled(uint16_t sample, float factor)
{
    float v = float(sample) * factor;
    v = std::min(v > 0.0f ? v : 0.0f, 65535.0f);  // NaN gives 0
    const uint16_t scaled = uint16_t(int32_t(v));
    return sample == 65535 ? sample : scaled;
}

// A row seam's line: factor 1 + excess x share, with the vector blocks of `width` (from
// VectorWidth) first.
void ScaleLine(uint16_t* s, const float* excess, float share, int32_t n, int width)
{
    int32_t i = width >= 512   ? SeamBlendKernels::ScaleLine512(s, excess, share, n)
                : width >= 256 ? SeamBlendKernels::ScaleLine256(s, excess, share, n)
                               : 0;
    for (; i < n; ++i)
        s[i] = Scaled(s[i], 1.0f + excess[i] * share);
}

// A column seam's run: factor 1 + share x (base + step x odd), odd 1 for a pair's second
// channel.
void ScaleRun(uint16_t* s, const float* share, const float* odd, float base, float step, int32_t n, int width)
{
    int32_t i = width >= 512   ? SeamBlendKernels::ScaleRun512(s, share, odd, base, step, n)
                : width >= 256 ? SeamBlendKernels::ScaleRun256(s, share, odd, base, step, n)
                               : 0;
    for (; i < n; ++i)
        s[i] = Scaled(s[i], 1.0f + share[i] * (base + step * odd[i]));
}

int32_t Clamp(int64_t value, int32_t high)
{
    return int32_t(std::clamp<int64_t>(value, 0, high));
}

// The crop seen by the blends: width x height samples, rows lineWidth apart.
struct sCropView {
    uint16_t* data;
    int32_t width;
    int32_t height;
    int32_t lineWidth;
    int vectorWidth;  // the line passes' vector blocks, from VectorWidth
    uint16_t* Row(int32_t y) const { return data + size_t(y) * size_t(lineWidth); }
};

using tGainArrays = std::vector<double>[4];

// A seam along row r: rows [r - b, r) take the near gains, [r, r + b) the far ones, both
// clamped to the crop. The ramp steps and the channel pairs count from the seam's own ramp
// ends, not from the crop's edge, so that every crop of an image gets the same correction.
// Along a row the gain index is firstIndex plus the column pair, up to lastIndex. A sample
// becomes s x (1 + (G - 1) x share): the near share is P, the far one 1 - P.
void BlendRowSeam(const sCropView& crop, int64_t r, int32_t b, const sRamp& ramp, const tGainArrays& nearGain,
                  const tGainArrays& farGain, int32_t firstIndex, int32_t lastIndex)
{
    const int64_t origin = r - b;
    const int32_t start = Clamp(origin, crop.height), seam = Clamp(r, crop.height), end = Clamp(r + b, crop.height);
    if (start >= end)
        return;
    // G - 1 along a row, for the rows of channels 0 and 1 and of 2 and 3, on each side.
    const size_t w = size_t(crop.width);
    std::vector<float> excess[2][2];
    for (int side = 0; side < 2; ++side) {
        for (int pair = 0; pair < 2; ++pair) {
            excess[side][pair].resize(w);
            const tGainArrays& g = side == 0 ? nearGain : farGain;
            for (size_t x = 0; x < w; ++x) {
                const int32_t index = std::min(firstIndex + int32_t(x / 2), lastIndex);
                excess[side][pair][x] = float(g[2 * pair + int32_t(x & 1)][size_t(index)] - 1.0);
            }
        }
    }
    for (int32_t y = start; y < end; ++y) {
        const bool nearSide = y < seam;
        const int64_t step = nearSide ? y - origin : y - r;
        const float share = float(nearSide ? ramp.Near(int32_t(step + 1), b) : 1.0 - ramp.Far(int32_t(step), b));
        ScaleLine(crop.Row(y), excess[nearSide ? 0 : 1][step & 1].data(), share, crop.width, crop.vectorWidth);
    }
}

// A seam along column c: columns [c - b, c) near, [c, c + b) far, clamped to the crop, with
// steps and pairs counted as for a row seam. The gain index is (firstIndex + row) / 2, from
// 0 up to lastIndex.
void BlendColumnSeam(const sCropView& crop, int64_t c, int32_t b, const sRamp& ramp, const tGainArrays& nearGain,
                     const tGainArrays& farGain, int64_t firstIndex, int32_t lastIndex)
{
    const int64_t origin = c - b;
    const int32_t start = Clamp(origin, crop.width), seam = Clamp(c, crop.width), end = Clamp(c + b, crop.width);
    if (start >= end)
        return;
    // Each column's share of the correction and its channel parity (1 for the second
    // channel of a pair).
    const size_t n = size_t(end - start);
    std::vector<float> share(n), odd(n);
    for (int32_t x = start; x < end; ++x) {
        const bool nearSide = x < seam;
        const int64_t step = nearSide ? x - origin : x - c;
        share[size_t(x - start)] =
            float(nearSide ? ramp.Near(int32_t(step + 1), b) : 1.0 - ramp.Far(int32_t(step), b));
        odd[size_t(x - start)] = float(step & 1);
    }
    const int32_t nearCount = seam - start;
    for (int32_t y = 0; y < crop.height; ++y) {
        const size_t index = size_t(std::clamp<int64_t>((firstIndex + (y & ~1)) / 2, 0, lastIndex));
        const int32_t first = 2 * (y & 1);
        // G - 1 of the pair's first channel, and what the second adds to it.
        const float nearBase = float(nearGain[first][index] - 1.0);
        const float nearStep = float(nearGain[first + 1][index] - 1.0) - nearBase;
        const float farBase = float(farGain[first][index] - 1.0);
        const float farStep = float(farGain[first + 1][index] - 1.0) - farBase;
        uint16_t* line = crop.Row(y) + start;
        ScaleRun(line, share.data(), odd.data(), nearBase, nearStep, nearCount, crop.vectorWidth);
        ScaleRun(line + nearCount, share.data() + nearCount, odd.data() + nearCount, farBase, farStep,
                 int32_t(n) - nearCount, crop.vectorWidth);
    }
}

// The "Before"/"After" lines of a seam: per channel the two lines next to it, where both lie
// inside the crop.
void LogSeamLevels(const sCropView& crop, int64_t seam, bool rowSeam, const char* when)
{
    for (int32_t c = 0; c < 4; ++c) {
        CStatistics<double> before(nullptr), after(nullptr);
        const int64_t lineBefore = seam - 2 + (rowSeam ? c / 2 : c % 2), lineAfter = seam + (rowSeam ? c / 2 : c % 2);
        const int32_t limit = rowSeam ? crop.height : crop.width;
        if (lineBefore < 0 || lineAfter >= limit)
            continue;
        if (rowSeam) {
            for (int32_t x = c % 2; x < crop.width; x += 2) {
                before.CollectStat(crop.Row(int32_t(lineBefore))[x]);
                after.CollectStat(crop.Row(int32_t(lineAfter))[x]);
            }
        } else {
            for (int32_t y = c / 2; y < crop.height; y += 2) {
                before.CollectStat(crop.Row(y)[lineBefore]);
                after.CollectStat(crop.Row(y)[lineAfter]);
            }
        }
        sStatValues b, a;
        before.ComputeStat(b, false);
        after.ComputeStat(a, false);
        DebugTrace(rowSeam ? "%s: Top=%g/%g Bot=%g/%g Diff=%g" : "%s: Left=%g/%g Right=%g/%g Diff=%g", when, b.mean,
                   b.sd, a.mean, a.sd, b.mean - a.mean);
    }
}

bool CropView(const CCustomWhite& white, uint16_t* data, CXRect crop, int32_t lineWidth, const char* method,
              sCropView& view)
{
    const int64_t width = int64_t(crop.right) - crop.left, height = int64_t(crop.bottom) - crop.top;
    if (data == nullptr || width <= 0 || height <= 0 || width > lineWidth || height > INT32_MAX) {
        DebugTrace("Error! %s() crop %d,%d,%d,%d of line width %d refused", method, crop.left, crop.top, crop.right,
                   crop.bottom, lineWidth);
        return false;
    }
    view = {data, int32_t(width), int32_t(height), lineWidth, CustomWhiteKernels::VectorWidth(white.fVectorWidth)};
    return true;
}

// ---- kept gains -----------------------------------------------------------------------------

// Everything the gains of an image depend on besides the strips' samples, which the file
// name stands for. The grid is the one the strips were flat-field corrected with.
// The custom white's grid itself stands in for its hash: comparing it costs less than
// hashing it for every crop, and equal grids are certain.
struct sGainKey {
    std::string fileName;
    std::vector<double> values;
    std::vector<uint16_t> grid;  // filled only in a kept entry
    bool Matches(const sGainKey& kept, const std::vector<uint16_t>& currentGrid) const
    {
        return fileName == kept.fileName && values == kept.values && currentGrid == kept.grid;
    }
};

// The debug keys the strips' flat field and the detection read.
const char* const kGainKeys[] = {"SeamlessThr",      "SeamlessRejSig",      "SeamlSdDiffQThr", "SeamlminsdFact",
                                 "Seamlessfilt0",    "SeamSrcLines",        "SeamlessNoExtr",  "Seamlessfilt",
                                 "SeamlessRejXtr2",  "SeamlessCollapseGG",  "IgnCW",           "CWallowRGBSample",
                                 "CWnoforceDivMinGain", "CWmarkX",          "CWmarkY",         "CWmarkX1",
                                 "CWmarkY1",         "CWmarkX2",            "CWmarkY2"};

// False when the gains cannot be kept: no file name, or keys that bring in outside data.
bool GainKey(const CCustomWhiteRU60& white, const sCwSmlData& data, sGainKey& key)
{
    if (data.fFileName.empty() || seams::KeySet("CwReadRaw2") || seams::KeySet("CWSeamlessOld"))
        return false;
    key.fileName = data.fFileName;
    std::vector<double>& v = key.values;
    for (const auto& strip : data.fStrips) {
        v.push_back(strip->fWidth);
        v.push_back(strip->fHeight);
    }
    for (int32_t value : {int32_t(white.fUseCenterAsRef), int32_t(white.fAdjustColors), int32_t(white.fAdjustLight),
                          white.fVersion, white.fWidth, white.fHeight, white.fOrientation, white.fImageOrientation,
                          white.fTileSizeX, white.fTileSizeY, white.fStitchOfsX, white.fStrength, white.fBlackOffset,
                          int32_t(white.fAverageGreens), int32_t(white.fDirectGains)})
        v.push_back(value);
    for (int i = 0; i < 3; ++i) {
        v.push_back(white.fStitchX[i]);
        v.push_back(white.fStitchY[i]);
        v.push_back(white.fStitchCol[i]);
        v.push_back(white.fStitchRow[i]);
        v.push_back(white.fColorWeights[i]);
    }
    v.push_back(white.fGainScale);
    for (const char* name : kGainKeys) {
        const bool set = seams::KeySet(name);
        v.push_back(set ? 1 : 0);
        v.push_back(set ? gDebugManager->GetDouble(name, 0) : 0);
    }
    return true;
}

// The last few images' gains, for renders of several images at once.
constexpr size_t kKeptImages = 4;

struct sGainCache {
    std::mutex mutex;  // guards all below
    std::list<std::pair<sGainKey, std::shared_ptr<const sSeamGains>>> entries;
    sSeamGainCacheCounts counts;
};

sGainCache& Cache()
{
    static sGainCache cache;
    return cache;
}

std::shared_ptr<const sSeamGains> FindGains(const sGainKey& key, const std::vector<uint16_t>& grid)
{
    sGainCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (key.Matches(it->first, grid)) {
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            ++cache.counts.reused;
            return cache.entries.front().second;
        }
    }
    return nullptr;
}

void KeepGains(sGainKey key, std::shared_ptr<const sSeamGains> gains)
{
    sGainCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.emplace_front(std::move(key), std::move(gains));
    if (cache.entries.size() > kKeptImages)
        cache.entries.pop_back();
}

void CountMeasurement()
{
    sGainCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    ++cache.counts.measured;
}

// ---- measurement ----------------------------------------------------------------------------

void Reverse(std::vector<double>& values)
{
    std::reverse(values.begin(), values.end());
}

// The table of sensor orientation rearranged for an image turned by orientation.
void Rearrange(sSeamGains& g, int32_t orientation)
{
    if (orientation != 90 && orientation != 180 && orientation != 270)
        return;
    for (int c = 0; c < 4; ++c) {
        if (orientation != 270)
            std::swap(g.near[0][c], g.far[0][c]);
        if (orientation != 90) {
            Reverse(g.near[0][c]);
            Reverse(g.far[0][c]);
        }
        if (orientation != 90) {
            std::swap(g.near[1][c], g.far[3][c]);
            std::swap(g.far[1][c], g.near[3][c]);
            std::swap(g.near[2][c], g.far[2][c]);
        }
        if (orientation != 270) {
            for (int s = 1; s < 4; ++s) {
                Reverse(g.near[s][c]);
                Reverse(g.far[s][c]);
            }
        }
    }
}

std::shared_ptr<const sSeamGains> Measure(CCustomWhiteRU60& white, sCwSmlData& data)
{
    CountMeasurement();
    auto gains = std::make_shared<sSeamGains>();
    const int32_t orientation = white.fImageOrientation;
    white.fImageOrientation = 0;  // the strips are in sensor orientation
    for (int32_t i = 0; i < 4; ++i) {
        CMosaicImage& strip = *data.fStrips[i];
        const int32_t w = strip.fWidth, h = strip.fHeight;
        const int32_t left = i == 0 ? white.fStitchOfsX : white.fStitchX[i - 1] - w / 2;
        const int32_t top = i == 0 ? white.fStitchY[0] - h / 2 : 0;
        const CXRect rect(left, top, left + w, top + h);
        if (!white.ApplyCorrection(strip.fBuffer.pUS, rect, strip.fLineBytes / 2, white.fStitchOfsX, 0) &&
            white.fLogLevel >= 1)
            DebugTrace("Warning! DoCWSeamless() strip %d: no flat field", i);
        const size_t n = size_t(i == 0 ? w / 2 : h / 2);
        double* nearPtr[4];
        double* farPtr[4];
        for (int c = 0; c < 4; ++c) {
            gains->near[i][c].assign(n, 0.0);
            gains->far[i][c].assign(n, 0.0);
            nearPtr[c] = gains->near[i][c].data();
            farPtr[c] = gains->far[i][c].data();
        }
        const bool ok = i == 0 ? SeamLessVert(white, strip, h / 2, nearPtr, farPtr)
                               : SeamlessHori(white, strip, w / 2, nearPtr, farPtr);
        if (!ok) {
            for (int c = 0; c < 4; ++c) {
                std::fill(gains->near[i][c].begin(), gains->near[i][c].end(), 1.0);
                std::fill(gains->far[i][c].begin(), gains->far[i][c].end(), 1.0);
            }
        }
    }
    white.fImageOrientation = orientation;
    Rearrange(*gains, orientation);
    return gains;
}

}  // namespace

bool sSeamGains::operator==(const sSeamGains& other) const
{
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    for (int s = 0; s < 4; ++s)
        for (int c = 0; c < 4; ++c)
            if (!same(near[s][c], other.near[s][c]) || !same(far[s][c], other.far[s][c]))
                return false;
    return true;
}

sSeamGainCacheCounts SeamGainCacheCounts()
{
    sGainCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.counts;
}

void ResetSeamGainCache()
{
    sGainCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.clear();
    cache.counts = {};
}

bool DoCWSeamless(CCustomWhiteRU60& white, uint16_t* data, CXRect crop, int32_t lineWidth, sCwSmlData* smallData)
{
    if (smallData == nullptr)
        return false;
    const int64_t cropWidth = int64_t(crop.right) - crop.left;
    if (white.fLogLevel >= 1 && cropWidth != lineWidth)
        DebugTrace("DoCWSeamless() Warning! srcRect.Width()=%d srcStride=%d", int32_t(cropWidth), lineWidth);
    if (!smallData->HasStrips()) {
        DebugTrace("Error! DoCWSeamless() the small data of %s has no strips", smallData->fFileName.c_str());
        return false;
    }
    const int32_t along = smallData->fStrips[0]->fWidth / 2, across = smallData->fStrips[1]->fHeight / 2;
    for (int i = 0; i < 4; ++i) {
        const CMosaicImage& strip = *smallData->fStrips[i];
        const bool usable = strip.fBuffer.pV != nullptr && strip.GetElementType() == 1 && strip.fChannels == 1 &&
                            (i == 0 || strip.fHeight / 2 == across);
        if (!usable || along < 1 || across < 1) {
            DebugTrace("Error! DoCWSeamless() strip %d of %d x %d of %s refused", i, strip.fWidth, strip.fHeight,
                       smallData->fFileName.c_str());
            return false;
        }
    }

    sGainKey key;
    const bool keep = GainKey(white, *smallData, key);
    std::shared_ptr<const sSeamGains> gains = keep ? FindGains(key, white.fRGGBData) : nullptr;
    if (gains == nullptr) {
        key.grid = white.fRGGBData;
        gains = Measure(white, *smallData);
        if (keep)
            KeepGains(std::move(key), gains);
    }

    if (white.fLogLevel > 4) {
        for (int s = 0; s < 4; ++s) {
            sStatValues v[4];
            for (int c = 0; c < 4; ++c) {
                CStatMinMax<double> stat(nullptr);
                for (double g : gains->near[s][c])
                    stat.CollectStat(g);
                stat.ComputeStat(v[c], false);
            }
            DebugTrace("statStruct[%d] mean= %g %g %g %g sd= %g %g %g %g", s, v[0].mean, v[1].mean, v[2].mean,
                       v[3].mean, v[0].sd, v[1].sd, v[2].sd, v[3].sd);
        }
    }

    const int32_t orientation = white.fImageOrientation;
    if (orientation == 0)
        return CWSeamlessCorrect(white, crop, data, lineWidth, along - 1, across - 1, *gains);
    CCustomWhiteRU60 turned(white, orientation, true);
    turned.fImageOrientation = orientation;
    const bool quarter = orientation == 90 || orientation == 270;
    return CWSeamlessCorrect(turned, crop, data, lineWidth, quarter ? across - 1 : along - 1,
                             quarter ? along - 1 : across - 1, *gains);
}

bool CWSeamlessCorrect(const CCustomWhiteRU60& white, CXRect crop, uint16_t* data, int32_t lineWidth, int32_t nAlong,
                       int32_t nAcross, const sSeamGains& gains)
{
    const bool quarter = white.fImageOrientation == 90 || white.fImageOrientation == 270;
    // Row seams and column seams: which table seams they use, and how long those must be.
    const int rowSeams = quarter ? 3 : 1, columnSeams = quarter ? 1 : 3;
    const int firstRowTable = quarter ? 1 : 0, firstColumnTable = quarter ? 0 : 1;
    for (int s = 0; s < 4; ++s) {
        for (int c = 0; c < 4; ++c) {
            if (gains.near[s][c].empty()) {
                DebugTrace("CWSeamlessCorrect: invalid aLTCorr");
                return false;
            }
        }
    }
    auto longEnough = [&](int table, int32_t last) {
        for (int c = 0; c < 4; ++c)
            if (last < 0 || gains.near[table][c].size() <= size_t(last) || gains.far[table][c].size() <= size_t(last))
                return false;
        return true;
    };
    for (int k = 0; k < rowSeams; ++k)
        if (!longEnough(firstRowTable + k, nAlong)) {
            DebugTrace("Error! CWSeamlessCorrect() gains shorter than index %d", nAlong);
            return false;
        }
    for (int k = 0; k < columnSeams; ++k)
        if (!longEnough(firstColumnTable + k, nAcross)) {
            DebugTrace("Error! CWSeamlessCorrect() gains shorter than index %d", nAcross);
            return false;
        }
    sCropView view;
    if (!CropView(white, data, crop, lineWidth, "CWSeamlessCorrect", view))
        return false;
    const sRamp ramp = ReadRamp(white.fLogLevel);
    const bool log = white.fLogLevel >= 3;

    for (int k = 0; k < rowSeams; ++k) {
        const int64_t r = int64_t(white.fStitchY[k]) + white.fSeamLessOfsCorrY - crop.top;
        const int32_t b = ramp.order == 0 ? Clamp(r, view.height) : ramp.length;
        if (log)
            LogSeamLevels(view, r, true, "Before");
        const int32_t first = std::max(std::min(nAlong, crop.left / 2), 0);
        const int table = firstRowTable + k;
        BlendRowSeam(view, r, b, ramp, gains.near[table], gains.far[table], first, nAlong);
        if (log)
            LogSeamLevels(view, r, true, "After");
    }
    const int64_t firstColumn = int64_t(white.fStitchX[0]) + white.fSeamLessOfsCorrX - crop.left;
    for (int k = 0; k < columnSeams; ++k) {
        const int64_t c = int64_t(white.fStitchX[k]) + white.fSeamLessOfsCorrX - crop.left;
        const int32_t b = ramp.order == 0 ? Clamp(firstColumn, INT32_MAX) : ramp.length;
        if (log)
            LogSeamLevels(view, c, false, "Before");
        const int table = firstColumnTable + k;
        BlendColumnSeam(view, c, b, ramp, gains.near[table], gains.far[table], crop.top, nAcross);
        if (log)
            LogSeamLevels(view, c, false, "After");
    }
    if (white.fDump) {
        std::vector<uint16_t> packed(size_t(view.width) * size_t(view.height));
        for (int32_t y = 0; y < view.height; ++y)
            std::copy(view.Row(y), view.Row(y) + view.width, packed.begin() + size_t(y) * view.width);
        CGenImage::DumpRawBuffer(view.width, view.height, packed.data(), "CWSeamlessCorrect");
        CMosaicImage::DumpRawChannels(view.width, view.height, packed.data(), "CWSeamlessCorrect");
    }
    return true;
}

bool SeamlessCorrectInPlace(const CCustomWhiteRU60& white, int32_t lineWidth, int32_t height, uint16_t* data,
                            int32_t row, const int32_t* columns, int32_t columnCount)
{
    sCropView view;
    if (!CropView(white, data, CXRect(0, 0, lineWidth, height), lineWidth, "SeamlessCorrectInPlace", view))
        return false;
    const CMosaicImage mosaic(lineWidth, height, 1, 1, CGenImage::kWrap, data, -1, 0);
    const sRamp ramp = ReadRamp(white.fLogLevel);
    const bool log = white.fLogLevel >= 3;
    auto detect = [&](bool rowSeam, int32_t seam, tGainArrays& nearGain, tGainArrays& farGain) {
        const size_t n = size_t(rowSeam ? lineWidth / 2 : height / 2);
        double* nearPtr[4];
        double* farPtr[4];
        for (int c = 0; c < 4; ++c) {
            nearGain[c].assign(n, 0.0);
            farGain[c].assign(n, 0.0);
            nearPtr[c] = nearGain[c].data();
            farPtr[c] = farGain[c].data();
        }
        if (n < 1)
            return false;
        return rowSeam ? SeamLessVert(white, mosaic, seam, nearPtr, farPtr)
                       : SeamlessHori(white, mosaic, seam, nearPtr, farPtr);
    };

    {
        std::vector<double> nearGain[4], farGain[4];
        if (!detect(true, row, nearGain, farGain)) {
            if (white.fLogLevel >= 1)
                DebugTrace("Seamless Vertical detection at row %d failed - no correction performed", row);
        } else {
            const int32_t b = ramp.order == 0 ? Clamp(row, height) : ramp.length;
            BlendRowSeam(view, row, b, ramp, nearGain, farGain, 0, lineWidth / 2 - 1);
            if (log)
                LogSeamLevels(view, row, true, "After");
        }
    }
    bool result = false;
    const int32_t count = columns != nullptr ? std::clamp(columnCount, 0, 3) : 0;
    for (int32_t k = 0; k < count; ++k) {
        std::vector<double> nearGain[4], farGain[4];
        result = detect(false, columns[k], nearGain, farGain);
        if (!result) {
            if (white.fLogLevel >= 1)
                DebugTrace("Seamless Horizontal detection at col %d failed - no correction performed", columns[k]);
            continue;
        }
        const int32_t b = ramp.order == 0 ? Clamp(columns[0], INT32_MAX) : ramp.length;
        BlendColumnSeam(view, columns[k], b, ramp, nearGain, farGain, 0, height / 2 - 1);
        if (log)
            LogSeamLevels(view, columns[k], false, "After");
    }
    return result;
}
