/*
 * Corrects the dark level and gain of CMOS image lines and replaces their defective pixels.
 * LoadCmosDarkModel fills the model from the calibration file and sets one of two modes: stored
 * dark maps, or profiles measured on the image. CMosDark then takes the black level per channel
 * from the capture and builds the profiles or refits the dark scale, so it has to run before
 * CorrectCmosDarkLine. CorrectBlemishLine repairs single pixels from their neighbours and keeps
 * its place in the list inside the model, so simultaneous calls must not share one. A channel
 * index is line parity x 2 + column parity.
 */
#include "processing/rawcorrection/CmosDarkModel.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/LinearRegression.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr int32_t kBlackTop = 56, kBlackBottom = 93;  // lines of the black measurement
constexpr int32_t kProfileBottom = 89;                // last line of the column medians
constexpr int32_t kMaskedLines = 96;
constexpr int32_t kTileStride = 2094, kTileRows = 1576;
constexpr size_t kMaxExposureEntries = 10;

// A single outlier among three samples is rejected: 10, 900 and 12 give max(10, min(900, 12)) =
// 12.
int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

int32_t DebugInteger(const char* key, int32_t fallback)
{
    return IsDebugKeySet(key) ? int32_t(GetDebugValue(key)) : fallback;
}

// The range is half that of 16 bits, so two limited entries can be added without leaving 16 bits.
// A value outside it is logged and cut, not refused.
int16_t LimitProfile(int64_t v, const char* what)
{
    if (v < -16384 || v > 16383) {
        DebugLog("CMosDark() %s-Profile overflow %lld", what, (long long)v);
        return int16_t(v < 0 ? -16384 : 16383);
    }
    return int16_t(v);
}

// Little-endian reads of the calibration file; a read outside it gives false.
class CFileBytes {
public:
    explicit CFileBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // Subtracting from the size, after testing the start, avoids the wraparound that at + count
    // could have with large offsets from the file.
    bool Has(uint64_t at, uint64_t count) const { return at <= bytes_.size() && count <= bytes_.size() - at; }
    // The readers do not check their position, so Has must have confirmed the bytes first.
    uint16_t U16(uint64_t at) const { return uint16_t(bytes_[at] | (bytes_[at + 1] << 8)); }
    uint32_t U32(uint64_t at) const { return uint32_t(U16(at)) | (uint32_t(U16(at + 2)) << 16); }
    int8_t S8(uint64_t at) const { return int8_t(bytes_[at]); }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// The last checksum of each back's border, so that a repeated capture is noticed.
bool SameChecksumAsBefore(uint32_t serial, uint64_t checksum)
{
    static std::mutex mutex;
    static std::map<uint32_t, uint64_t> last;
    // The map is shared by all callers in the process, hence the lock. The first capture of a
    // serial number finds no entry and counts as new.
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = last.find(serial);
    const bool same = it != last.end() && it->second == checksum;
    last[serial] = checksum;
    return same;
}

// The median bin of a histogram: the first at which the running count reaches half.
uint32_t HistogramMedian(const std::vector<uint32_t>& histogram)
{
    // For the counts 1, 0, 2, 1 the total is 4; the running count reaches 3 at bin 2, and 3 x 2 >=
    // 4 makes that the median. An empty histogram gives 0.
    uint64_t total = 0;
    for (uint32_t n : histogram)
        total += n;
    uint64_t running = 0;
    for (size_t i = 0; i < histogram.size(); ++i) {
        running += histogram[i];
        if (running * 2 >= total && total > 0)
            return uint32_t(i);
    }
    return 0;
}

// Builds the row profile along x from the left reference band, then the vertical profiles along y
// from a band at either edge. It relies on fBlack being set already, since the row profile is the
// difference from it.
void MeasureProfiles(std::span<const uint16_t> raw, int32_t stride, sCmosDarkModel& m, int32_t hFlat)
{
    const int32_t W = m.fWidth, H = m.fHeight;
    auto p = [&](int32_t x, int32_t y) { return int32_t(raw[size_t(y) * size_t(stride) + size_t(x)]); };
    m.fRowDarkA.assign(size_t(W), 0);
    m.fRowDarkB.assign(size_t(W), 0);
    for (auto* v : {&m.fLeftProfile, &m.fLeftProfileOdd, &m.fRightProfile, &m.fRightProfileOdd})
        v->assign(size_t(H), 0);
    const int32_t bottom = std::min(kProfileBottom, H - 5);
    if (IsDebugKeySet("DumpBSD")) {
        // This pass only logs the sums for each column pair and changes nothing in the model.
        for (int32_t k = 5; k <= W - 3; k += 2) {
            int64_t sums[4] = {0, 0, 0, 0};
            for (int32_t y = kBlackTop; y <= bottom; ++y)
                for (int32_t x : {k - 1, k})
                    sums[(y & 1) * 2 + (x & 1)] += Median3(p(x, y), p(x, y + 2), p(x, y + 4));
            DebugLog("%d\t%lld\t%lld\t%lld\t%lld", k - 1, (long long)sums[0], (long long)sums[1], (long long)sums[2],
                     (long long)sums[3]);
        }
    }
    // The left reference band's level per channel.
    int64_t refSum[4] = {0, 0, 0, 0}, refCount[4] = {0, 0, 0, 0};
    for (int32_t y = kBlackTop; y <= bottom; ++y)
        for (int32_t x = 4; x <= std::min(23, W - 1); ++x) {
            const int c = (y & 1) * 2 + (x & 1);
            refSum[c] += Median3(p(x, y), p(x, y + 2), p(x, y + 4));
            ++refCount[c];
        }
    int64_t ref[4];
    for (int c = 0; c < 4; ++c)
        ref[c] = refCount[c] > 0 ? (refSum[c] + refCount[c] / 2) / refCount[c] : m.fBlack[c];
    for (int r = 0; r < 2; ++r) {
        std::vector<int16_t>& row = r == 0 ? m.fRowDarkA : m.fRowDarkB;
        for (int32_t x = 0; x < W; ++x) {
            const int c = r * 2 + (x & 1);
            const int64_t level = ref[c] - m.fBlack[c];
            // The level holds for the first four columns and then falls linearly to 0 at hFlat.
            // With hFlat = 1500 and a level of 748, column 752 gets 748 x 748 / 1496 = 374. The
            // test hFlat > 4 keeps the divisor positive.
            int64_t v = 0;
            if (x < 4)
                v = level;
            else if (x < std::min(W, hFlat) && hFlat > 4)
                v = (int64_t(hFlat - x) * level) / (hFlat - 4);
            row[size_t(x)] = LimitProfile(v, "H");
        }
    }
    int32_t vStep = DebugInteger("BlackProfileVStep", 30);
    // An odd step is rounded up, 31 to 32, because the support lines must keep their parity.
    vStep = std::max(2, vStep + (vStep & 1));
    const int32_t vAverage = std::max(1, DebugInteger("BlackProfileVAverage", 11));
    // For a width of 8400 the blend runs from column 2941 to 5460. Both positions are set before
    // the return below, so they are valid even when the vertical profiles stay zero.
    m.fBlendStart = DebugInteger("BlackProfileVl2rPos", (W * 35 - 70) / 100 + 2);
    m.fBlendEnd = DebugInteger("BlackProfileVr2lPos", (W * 65 - 130) / 100 + 2);
    if (H <= kMaskedLines)
        return;
    struct sBand {
        int32_t first, last;
        std::vector<int16_t>* even;
        std::vector<int16_t>* odd;
    };
    // On a narrow model the limits shrink to W - 3, and the right band may then be that single
    // column.
    const sBand bands[2] = {{4, std::min(41, W - 3), &m.fLeftProfile, &m.fLeftProfileOdd},
                            {std::min(8332, W - 3), W - 3, &m.fRightProfile, &m.fRightProfileOdd}};
    for (const sBand& band : bands) {
        std::vector<int16_t> values[2] = {std::vector<int16_t>(size_t(H), 0), std::vector<int16_t>(size_t(H), 0)};
        std::vector<int64_t> average[2] = {std::vector<int64_t>(size_t(H), 0), std::vector<int64_t>(size_t(H), 0)};
        // Sums and line counts per channel: column parity x 2 + line parity.
        int64_t total[4] = {0, 0, 0, 0}, lines[4] = {0, 0, 0, 0};
        for (int32_t y = kMaskedLines; y < H; ++y)
            for (int parity = 0; parity < 2; ++parity) {
                int64_t sum = 0, n = 0;
                for (int32_t x = band.first; x <= band.last; ++x)
                    if ((x & 1) == parity && x >= 2 && x + 2 < W) {
                        // Neighbours two columns apart share the parity, so the median never mixes
                        // channels.
                        sum += Median3(p(x - 2, y), p(x, y), p(x + 2, y));
                        ++n;
                    }
                average[parity][size_t(y)] = n > 0 ? sum / n : 0;
                total[parity * 2 + (y & 1)] += average[parity][size_t(y)];
                ++lines[parity * 2 + (y & 1)];
            }
        for (int parity = 0; parity < 2; ++parity) {
            int64_t mean[2];
            // The mean is taken off per line parity, so the profile holds deviations along y and
            // leaves the constant level to fBlack.
            for (int r = 0; r < 2; ++r) {
                const int64_t n = lines[parity * 2 + r];
                mean[r] = n > 0 ? (total[parity * 2 + r] + n / 2) / n : 0;
            }
            for (int32_t y = kMaskedLines; y < H; ++y)
                values[parity][size_t(y)] = LimitProfile(average[parity][size_t(y)] - mean[y & 1], "V");
            for (int32_t y = kMaskedLines - 1; y >= 0; --y)
                values[parity][size_t(y)] = values[parity][size_t(y + 2)];
            SmoothProfile(values[parity].data(), H, 2, vAverage, 1.0);
        }
        if (IsDebugKeySet("DumpBSD"))
            for (int32_t y = kMaskedLines; y + 1 < H; y += 2)
                DebugLog("%d\t%d\t%d\t%d\t%d", y, values[0][size_t(y)], values[1][size_t(y)], values[0][size_t(y + 1)],
                         values[1][size_t(y + 1)]);
        // Piecewise linear between the smoothed values at every VStep-th line.
        for (int parity = 0; parity < 2; ++parity) {
            std::vector<int16_t>& stored = parity == 0 ? *band.even : *band.odd;
            std::fill(stored.begin(), stored.end(), 0);
            for (int32_t b = kMaskedLines; b < H; b += vStep)
                for (int32_t r = 0; r < 2; ++r) {
                    const int32_t first = b + r;
                    // The last segment ends near the bottom of the image instead of a full step
                    // away.
                    const int32_t last = first + vStep < H ? first + vStep : ((H - 2) & ~1) + r;
                    if (first >= H || last < first)
                        continue;
                    const int32_t s = values[parity][size_t(first)], e = values[parity][size_t(last)];
                    for (int32_t y = first, k = 0; y <= last; y += 2, ++k)
                        stored[size_t(y)] = int16_t(s + (2 * k * (e - s)) / (last - first + 1));
                }
        }
    }
}

void FitDarkScale(std::span<const uint16_t> raw, int32_t stride, sCmosDarkModel& m)
{
    const int32_t W = m.fWidth, H = m.fHeight;
    std::vector<uint32_t> with[4], without[4];
    for (int c = 0; c < 4; ++c) {
        with[c].assign(65536, 0);
        without[c].assign(65536, 0);
    }
    CLinearRegression fit;
    for (int32_t y = 40; y <= std::min(kBlackBottom, H - 1); ++y)
        for (int32_t x = 2000; x <= W - 2001; ++x) {
            const uint16_t v = raw[size_t(y) * size_t(stride) + size_t(x)];
            const int c = (y & 1) * 2 + (x & 1);
            if (y < kBlackTop) {
                ++without[c][v];
                continue;
            }
            ++with[c][v];
        }
    for (int32_t y = kBlackTop; y <= std::min(kBlackBottom, H - 1); ++y)
        for (int32_t x = 0; x < W; ++x) {
            const int32_t d = m.fDarkMap2.empty() ? 127 : m.fDarkMap2[size_t(y) * size_t(W) + size_t(x)];
            if (d != 127)
                fit.Add(double(d * std::abs(d)), raw[size_t(y) * size_t(stride) + size_t(x)]);
        }
    double slope = 0, intercept = 0;
    fit.Fit(slope, intercept);
    uint32_t medianWith[4], medianWithout[4];
    int64_t rise = 0;
    for (int c = 0; c < 4; ++c) {
        medianWith[c] = HistogramMedian(with[c]);
        medianWithout[c] = HistogramMedian(without[c]);
        // A channel whose median falls counts as 0, so it cannot cancel the rise of another.
        rise += std::max<int64_t>(0, int64_t(medianWith[c]) - medianWithout[c]);
    }
    DebugLog("CMosDark() mul=%.3f slope=%.3f intercept=%.1f MedianWith=[%u %u %u %u] MedianWithout=[%u %u %u %u]",
             m.fDarkScale / 65536.0, slope, intercept, medianWith[0], medianWith[1], medianWith[2], medianWith[3],
             medianWithout[0], medianWithout[1], medianWithout[2], medianWithout[3]);
    if (m.fNormaliser == 0) {
        DebugLog("Warning! CMosDark() the calibration's normaliser is 0: dark scale kept");
        return;
    }
    // The rise is a sum over four channels, and 16384 is 65536 / 4, so the result is the mean rise
    // in 16.16 per unit of the normaliser. A rise of 10 in each channel and a normaliser of 1000
    // give 40 x 16384 / 1000 = 655.
    m.fDarkScale = int32_t(std::clamp<int64_t>(rise * 16384 / m.fNormaliser, INT32_MIN, INT32_MAX));
}

}  // namespace

void SetCmosDarkModelMode(sCmosDarkModel& model, bool profileMode)
{
    // Tests the mode being left, so it must come before the flag is overwritten. The arrays are
    // also cleared when the mode stays the same, so a reload does not keep an earlier file's tile
    // map.
    if (model.fProfileMode) {
        for (auto* v : {&model.fRowDarkA, &model.fRowDarkB, &model.fLeftProfile, &model.fLeftProfileOdd,
                        &model.fRightProfile, &model.fRightProfileOdd})
            v->clear();
    } else {
        model.fDarkMap1.clear();
        model.fDarkMap2.clear();
        model.fTileMap.clear();
    }
    model.fProfileMode = profileMode;
}

// Checks each section against the file size before reading it. Once the mode has been set, a
// refusal leaves the model partly filled, so it must not be used after a false return.
bool LoadCmosDarkModel(sCmosDarkModel& model, const sQFCalibrationHeader& header, bool secondTileSection,
                       double gainFactor, double darkFactor, double exposureSeconds)
{
    const std::string path = CcdCalibrationPath(header.fSerialNumber);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        DebugLog("Error! LoadCmosDarkModel() no calibration file %s", path.c_str());
        return false;
    }
    const CFileBytes file(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    auto refuse = [&](const char* why) {
        DebugLog("Error! LoadCmosDarkModel() %s: %s", path.c_str(), why);
        return false;
    };
    if (!file.Has(0, kQuadCcdKeyBytes))
        return refuse("shorter than its header");
    const int32_t W = file.U16(44), H = file.U16(46);
    const int32_t gainOffset = int16_t(file.U16(162)), gainScale = int16_t(file.U16(164));
    const uint32_t pixelArray = file.U32(92), blemish = file.U32(100);
    // Five is the least size at which medians with neighbours two away exist. The upper limit
    // bounds the arrays at 2^28 pixels.
    if (W < 5 || H < 5 || W > 16384 || H > 16384)
        return refuse("image size");
    // The 88 bytes are two 32-bit words and ten entries of 8 bytes, so they go with
    // kMaxExposureEntries; the 28 bytes reach to the end of the fifth offset.
    if (!file.Has(blemish, 88) || !file.Has(pixelArray, 28))
        return refuse("exposure table or layout record outside the file");
    const uint32_t version = file.U32(blemish), entries = file.U32(blemish + 4);
    if (entries > kMaxExposureEntries)
        return refuse("more than ten exposure entries");
    const uint32_t layout = file.U32(pixelArray);
    const bool profileMode = !(version == 1 && layout >= 100 && layout <= 255);
    SetCmosDarkModelMode(model, profileMode);
    model.fWidth = W;
    model.fHeight = H;
    model.fSerialNumber = header.fSerialNumber;
    model.fBlemishList.clear();
    model.fGainMap.clear();
    // The cached position belongs to the old list and has to be reset together with it.
    model.fBlemishLine = -1;
    model.fBlemishCursor = 0;
    const size_t pixels = size_t(W) * size_t(H);
    uint64_t gainAt = pixelArray, blemishAt = blemish;
    if (!profileMode) {
        uint32_t chosen = 0;
        for (uint32_t i = 0; i < entries; ++i)
            if (file.U32(blemish + 8 + 8 * i) / 1000.0 < exposureSeconds)
                chosen = i;
        blemishAt = file.U32(blemish + 12 + 8 * chosen);
        uint64_t offsets[5];
        for (int i = 0; i < 5; ++i)
            offsets[i] = file.U32(pixelArray + 8 + 4 * i);
        // A nonzero offset that points before the layout record cannot be a file position here, so
        // all five are then taken as relative to the record: 28 with a record at 5000 becomes
        // 5028.
        if (std::any_of(offsets, offsets + 5, [&](uint64_t o) { return o != 0 && o < pixelArray; }))
            for (uint64_t& o : offsets)
                o += pixelArray;
        gainAt = offsets[0];
        model.fNormaliser = file.U16(pixelArray + 4);
        model.fTileStride = kTileStride;
        model.fTileSize = 4;
        const double dark = darkFactor * 65536;
        // A factor of 127 or more gets the fixed scale 16777215, and the lower bound keeps the
        // cast inside 32 bits.
        model.fDarkScale = dark >= 8323072 ? 16777215 : int32_t(std::max(dark, -2147483648.0));
        // Both scales are applied with a shift by 16. At a gain factor of 1 a tile value of 8
        // therefore adds 8 x 16384 / 65536 = 2, while a fDarkMap1 value counts in full.
        model.fTileScale = int32_t(std::floor(16384 * gainFactor + 0.5));
        model.fMap1Scale = int32_t(std::floor(65536 * gainFactor + 0.5));
        if (!file.Has(offsets[1], pixels) || !file.Has(offsets[2], pixels))
            return refuse("dark maps outside the file");
        model.fDarkMap1.resize(pixels);
        model.fDarkMap2.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) {
            model.fDarkMap1[i] = file.S8(offsets[1] + i);
            model.fDarkMap2[i] = file.S8(offsets[2] + i);
        }
        const uint64_t tileAt = offsets[secondTileSection ? 4 : 3];
        const uint64_t tileBytes = uint64_t(kTileStride) * kTileRows;
        // A missing tile map is no reason to refuse: the correction skips that term, and CMosDark
        // keeps the dark scale set above.
        if (tileAt != 0 && file.Has(tileAt, tileBytes)) {
            model.fTileMap.resize(size_t(tileBytes));
            for (size_t i = 0; i < model.fTileMap.size(); ++i)
                model.fTileMap[i] = file.S8(tileAt + i);
        } else {
            DebugLog("Warning! LoadCmosDarkModel() %s has no whole tile map", path.c_str());
        }
    }
    // The gain map: a signed byte per pixel (map mode) or bytes 2 and 3 of every 4-byte
    // group (profile mode).
    const uint64_t gainBytes = profileMode ? uint64_t(pixels) * 2 : pixels;
    if (!file.Has(gainAt, gainBytes))
        return refuse("gain map outside the file");
    model.fGainMap.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        // In profile mode pixel 5 lies in group 2 and is read from byte 4 x 2 + 2 + 1 = 11 of the
        // section.
        const uint64_t at = profileMode ? gainAt + 4 * (i / 2) + 2 + (i & 1) : gainAt + i;
        // The correction multiplies by this value and shifts by 15, so 16384 halves a pixel.
        model.fGainMap[i] = int16_t(gainOffset + gainScale * file.S8(at));
    }
    // The blemish list: fHeight line groups from the blemish section on.
    uint64_t at = blemishAt, values = 0;
    for (int32_t y = 0; y < H; ++y) {
        if (!file.Has(at, 4))
            return refuse("blemish groups run past the file");
        // The second word of a group counts its entries of two words each: a count of 3 makes 8
        // words or 16 bytes. A line without defects still takes two words. The whole chain is
        // checked before anything is copied.
        const uint64_t groupValues = 2 + 2 * uint64_t(file.U16(at + 2));
        if (!file.Has(at, groupValues * 2))
            return refuse("blemish groups run past the file");
        at += groupValues * 2;
        values += groupValues;
    }
    model.fBlemishList.resize(size_t(values));
    for (uint64_t i = 0; i < values; ++i)
        model.fBlemishList[size_t(i)] = file.U16(blemishAt + 2 * i);
    return true;
}

void SmoothProfile(int16_t* profile, int32_t length, int32_t step, int32_t window, double scale)
{
    if (profile == nullptr || length <= 0 || window < 1 || step < 1)
        return;
    // Averaging reads from a copy, because earlier results would otherwise feed into later ones.
    const std::vector<int16_t> copy(profile, profile + length);
    for (int32_t i = 0; i < length; ++i) {
        // The window is centred on i when it is odd. At the ends it averages what lies inside:
        // with window 3 and step 2, entry 0 is the mean of entries 0 and 2.
        const int64_t start = int64_t(i) - int64_t(step) * (window / 2);
        int64_t sum = 0, n = 0;
        for (int64_t j = start; j < start + int64_t(step) * window; j += step)
            if (j >= 0 && j < length) {
                sum += copy[size_t(j)];
                ++n;
            }
        const double mean = n > 0 ? double(sum) / double(n) * scale : 0;
        profile[i] = int16_t(std::clamp<double>(std::round(mean), -16384, 16383));
    }
}

// Measures the black level per channel first, because MeasureProfiles subtracts it. It reads the
// raw data without changing them; the results go into the model.
void CMosDark(std::span<const uint16_t> raw, int32_t stride, sCmosDarkModel& model)
{
    const int32_t W = model.fWidth, H = model.fHeight;
    // This check covers the unchecked sample reads here and in the two measuring functions.
    if (W < 5 || H < 5 || stride < W || raw.size() < size_t(stride) * size_t(H)) {
        DebugLog("Error! CMosDark() %zu samples, stride %d, for a model of %d x %d", raw.size(), stride, W, H);
        return;
    }
    auto p = [&](int32_t x, int32_t y) { return int32_t(raw[size_t(y) * size_t(stride) + size_t(x)]); };
    const int32_t hFlat = DebugInteger("BlackProfileHFlat", 1500);
    int64_t sums[4] = {0, 0, 0, 0}, counts[4] = {0, 0, 0, 0};
    uint64_t checksum = 0;
    for (int32_t y = kBlackTop; y <= std::min(kBlackBottom, H - 1); ++y)
        for (int32_t k = std::max(2, hFlat + 2); k <= W - 3; ++k) {
            const int32_t median = Median3(p(k - 2, y), p(k, y), p(k + 2, y));
            const int c = (y & 1) * 2 + (k & 1);
            sums[c] += median;
            ++counts[c];
            checksum += uint64_t(median);
        }
    for (int c = 0; c < 4; ++c)
        model.fBlack[c] = counts[c] > 0 ? int32_t(double(sums[c]) / double(counts[c]) + 0.5) : 0;
    // A repeat is only logged; the measurement goes on as usual.
    if (SameChecksumAsBefore(model.fSerialNumber, checksum))
        DebugLog("------------    S A M E   C H E C K S U M  (%d)   ------------", int32_t(checksum));
    if (model.fProfileMode)
        MeasureProfiles(raw, stride, model, hFlat);
    else if (!model.fTileMap.empty())
        FitDarkScale(raw, stride, model);
}

#if defined(__SSE2__)

namespace {

// Lets single functions use SSE4.1 while the rest is built for the base instruction set, so they
// may run only after CmosLanesAvailable has returned true.
#define LG_SSE41 __attribute__((target("sse4.1")))

// The profile-mode correction of eight pixels a block (SSE4.1). dark0 and dark1 hold the
// black level plus the vertical profile of the block's pixels 0 .. 3 and 4 .. 7 as 32-bit
// lanes; the row profile and the gain come from their lines. The lanes give the scalar
// code's values exactly while the dark sum is not negative (the difference then fits 16
// bits and its product with the gain 32): false, nothing written, when a lane's is.
struct sCmosLanes {
    const uint16_t* source;
    uint16_t* destination;
    const int16_t* horizontal;  // null without a row profile
    const int16_t* gain;        // null without a gain map
    int32_t pedestal;
};

LG_SSE41 inline bool CmosProfileBlock(const sCmosLanes& p, int32_t x, __m128i dark0, __m128i dark1)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.source + x));
    if (p.horizontal != nullptr) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.horizontal + x));
        dark0 = _mm_add_epi32(dark0, _mm_cvtepi16_epi32(h));
        dark1 = _mm_add_epi32(dark1, _mm_cvtepi16_epi32(_mm_srli_si128(h, 8)));
    }
    // The sign bits of both vectors are tested at once. A negative dark sum raises the pixel in
    // the scalar code, whereas the unsigned packing below would turn it into 0.
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(dark0, dark1))) != 0)
        return false;
    // Above 65533 the pixel is saturated: 65535 whatever the rest gives.
    const __m128i saturated =
        _mm_cmpgt_epi16(_mm_xor_si128(v, _mm_set1_epi16(int16_t(0x8000))), _mm_set1_epi16(int16_t(65533 ^ 0x8000)));
    // A dark sum above 65535 packs to 65535, and the saturating subtraction stops at 0, matching
    // the scalar case where dark exceeds the value.
    const __m128i r = _mm_subs_epu16(v, _mm_packus_epi32(dark0, dark1));
    __m128i q0, q1;
    if (p.gain != nullptr) {
        // The signed 32-bit product of the unsigned difference and the signed gain, >> 15.
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.gain + x));
        const __m128i lo = _mm_mullo_epi16(r, g);
        // The high multiply reads r as signed, so from 32768 on it sees r - 65536 and its result
        // is too small by g. The mask adds g back for just those lanes: 40000 is read as -25536
        // and corrected this way.
        const __m128i hi = _mm_add_epi16(_mm_mulhi_epi16(r, g), _mm_and_si128(g, _mm_srai_epi16(r, 15)));
        q0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15);
        q1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15);
    } else {
        q0 = _mm_cvtepu16_epi32(r);
        q1 = _mm_cvtepu16_epi32(_mm_srli_si128(r, 8));
    }
    const __m128i pedestal = _mm_set1_epi32(p.pedestal);
    // Packing limits the sum to 0 to 65535 and the minimum lowers the top to 65534, which reserves
    // 65535 for saturated pixels. Their all-ones mask is then merged in with OR.
    const __m128i out = _mm_min_epu16(_mm_packus_epi32(_mm_add_epi32(q0, pedestal), _mm_add_epi32(q1, pedestal)),
                                      _mm_set1_epi16(int16_t(65534)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.destination + x), _mm_or_si128(out, saturated));
    return true;
}

// The black level plus a constant vertical term per column parity for pixels x .. x + 3.
inline __m128i ParityLanes(const int64_t dark[2], int32_t x)
{
    // The order follows the parity of x, so a block that starts on an odd column begins with the
    // odd channel.
    const int32_t a = int32_t(dark[x & 1]), b = int32_t(dark[(x + 1) & 1]);
    return _mm_setr_epi32(a, b, a, b);
}

// The blend's vertical term of two pixels: (f * right + (n - f) * left) / n rounded toward
// zero, in doubles (the products and their sum are exact far beyond these ranges, and the
// quotient cannot round across an integer), as two 32-bit lanes.
inline __m128i BlendPair(__m128d f, __m128d right, __m128d left, __m128d n)
{
    const __m128d sum = _mm_add_pd(_mm_mul_pd(f, right), _mm_mul_pd(_mm_sub_pd(n, f), left));
    return _mm_cvttpd_epi32(_mm_div_pd(sum, n));
}

// Blocks of eight from x while they fit before end, each lane's dark term given by dark
// (pixel x of the block) as two vectors; a block the lanes cannot take goes to scalar.
// Returns where the blocks stopped.
template <typename Dark, typename Scalar>
LG_SSE41 int32_t CmosProfileBlocks(const sCmosLanes& p, int32_t x, int32_t end, Dark dark, Scalar scalar)
{
    for (; x + 8 <= end; x += 8) {
        __m128i d0, d1;
        dark(x, d0, d1);
        // A refused block has not been written yet, so the scalar code still finds the original
        // pixels when source and destination are the same line.
        if (!CmosProfileBlock(p, x, d0, d1))
            for (int32_t i = x; i < x + 8; ++i)
                scalar(i);
    }
    // Up to seven pixels can remain, and the caller's scalar loop finishes them from this
    // position.
    return x;
}

bool CmosLanesAvailable()
{
    // The processor is asked once, while VectorCodeAllowed is consulted on every call and can
    // still switch the lanes off.
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available && VectorCodeAllowed();
}

}  // namespace

#define LG_CMOS_SIMD 1
#endif

// Splits the line into an untouched start, a corrected middle and an untouched end. Source and
// destination may be the same line, in which case the copies do nothing.
void CorrectCmosDarkLine(uint16_t* destination, const uint16_t* source, int32_t pixels, int32_t pedestal,
                         const sCmosDarkModel& m, int32_t y)
{
    if (destination == nullptr || source == nullptr || pixels <= 0)
        return;
    auto copy = [&](int32_t from, int32_t to) {
        if (destination != source && to > from)
            std::memmove(destination + from, source + from, size_t(to - from) * 2);
    };
    if (!m.fFullWidth && y < kMaskedLines) {
        copy(0, pixels);
        return;
    }
    const int32_t first = std::min(m.fFullWidth ? 2 : 48, pixels);
    // The corrected columns end at the sensor's fixed column, inside the model and the line.
    const int32_t end = std::max(first, std::min({m.fFullWidth ? 8373 : 8327, m.fWidth - 3, pixels}));
    copy(0, first);
    // For a line outside the model the black levels still apply, but gain, maps and vertical
    // profiles do not.
    const bool inModel = y >= 0 && y < m.fHeight;
    const size_t row = inModel ? size_t(y) * size_t(m.fWidth) : 0;
    const bool gain = !m.fGainMap.empty() && inModel;
    const int32_t* black = m.fBlack + (y & 1) * 2;
    if (m.fProfileMode) {
        const std::vector<int16_t>& horizontal = (y & 1) ? m.fRowDarkB : m.fRowDarkA;
        const bool vertical = inModel && size_t(m.fHeight) <= m.fLeftProfile.size() &&
                              size_t(m.fHeight) <= m.fLeftProfileOdd.size() &&
                              size_t(m.fHeight) <= m.fRightProfile.size() &&
                              size_t(m.fHeight) <= m.fRightProfileOdd.size();
        const int32_t left[2] = {vertical ? m.fLeftProfile[size_t(y)] : 0, vertical ? m.fLeftProfileOdd[size_t(y)] : 0};
        const int32_t right[2] = {vertical ? m.fRightProfile[size_t(y)] : 0,
                                  vertical ? m.fRightProfileOdd[size_t(y)] : 0};
        const bool rowProfile = horizontal.size() >= size_t(end);
        const int16_t* gainRow = gain ? m.fGainMap.data() + row : nullptr;
        auto correct = [&](int32_t x, int64_t v, int64_t verticalDark) {
            if (v > 65533) {
                destination[x] = 65535;
                return;
            }
            const int64_t dark = black[x & 1] + (rowProfile ? horizontal[size_t(x)] : 0) + verticalDark;
            // A dark sum above the pixel gives 0 before the gain. For a value of 1000, a dark sum
            // of 200, a gain of 16384 and a pedestal of 100, the result is (800 x 16384 >> 15) +
            // 100 = 500.
            int64_t r = dark > v ? 0 : v - dark;
            if (gainRow != nullptr)
                r = (r * gainRow[x]) >> 15;
            destination[x] = uint16_t(std::clamp<int64_t>(r + pedestal, 0, 65534));
        };
        // Up to the blend's start the left band's profile, from its end the right band's, and
        // in between a mix that moves from one to the other pixel by pixel.
        const int32_t leftEnd = std::clamp(m.fBlendStart + 1, first, end);
        const int32_t rightStart = std::clamp(m.fBlendEnd, leftEnd, end);
        const int32_t n = m.fBlendEnd - m.fBlendStart;
        auto leftPixel = [&](int32_t x) { correct(x, source[x], left[x & 1]); };
        auto blendPixel = [&](int32_t x) {
            // The weight starts at 1 when the blend start is not clamped. With n = 4, left 0 and
            // right 8, the three blended columns get 2, 4 and 6. Whenever this range has pixels, n
            // is positive.
            const int64_t f = x - leftEnd + 1;
            correct(x, source[x], (f * right[x & 1] + (n - f) * left[x & 1]) / n);
        };
        auto rightPixel = [&](int32_t x) { correct(x, source[x], right[x & 1]); };
        // Each range has its own cursor, which the vector blocks move forward and the scalar loops
        // below then take to the end.
        int32_t x = first, xBlend = leftEnd, xRight = rightStart;
#if defined(LG_CMOS_SIMD)
        // Eight lanes a block where the sums stay inside 32 bits (black levels and pedestal
        // far from the limits, a blend shorter than 2^24 columns).
        constexpr int32_t kLimit = 1 << 29;
        if (std::abs(black[0]) < kLimit && std::abs(black[1]) < kLimit && std::abs(pedestal) < kLimit &&
            CmosLanesAvailable()) {
            const sCmosLanes p{source, destination, rowProfile ? horizontal.data() : nullptr, gainRow, pedestal};
            const int64_t leftDark[2] = {black[0] + left[0], black[1] + left[1]};
            const int64_t rightDark[2] = {black[0] + right[0], black[1] + right[1]};
            const int64_t blackOnly[2] = {black[0], black[1]};
            x = CmosProfileBlocks(
                p, x, leftEnd,
                [&](int32_t at, __m128i& d0, __m128i& d1) { d0 = d1 = ParityLanes(leftDark, at); }, leftPixel);
            if (rightStart > leftEnd && n < (1 << 24)) {
                const __m128d nd = _mm_set1_pd(double(n));
                const __m128d rightPair[2] = {_mm_setr_pd(right[0], right[1]), _mm_setr_pd(right[1], right[0])};
                const __m128d leftPair[2] = {_mm_setr_pd(left[0], left[1]), _mm_setr_pd(left[1], left[0])};
                xBlend = CmosProfileBlocks(
                    p, xBlend, rightStart,
                    [&](int32_t at, __m128i& d0, __m128i& d1) {
                        // Two pixels advance the column by an even number, so the pair order
                        // chosen for the block's first pixel holds for all four pairs.
                        const __m128d R = rightPair[at & 1], L = leftPair[at & 1], two = _mm_set1_pd(2);
                        __m128d f = _mm_setr_pd(double(at - leftEnd + 1), double(at - leftEnd + 2));
                        const __m128i a = BlendPair(f, R, L, nd);
                        f = _mm_add_pd(f, two);
                        const __m128i b = BlendPair(f, R, L, nd);
                        f = _mm_add_pd(f, two);
                        const __m128i c = BlendPair(f, R, L, nd);
                        f = _mm_add_pd(f, two);
                        const __m128i d = BlendPair(f, R, L, nd);
                        // The black level is added after the division, as in the scalar code;
                        // including it in the blend would change what the truncation toward zero
                        // cuts off.
                        const __m128i base = ParityLanes(blackOnly, at);
                        d0 = _mm_add_epi32(_mm_unpacklo_epi64(a, b), base);
                        d1 = _mm_add_epi32(_mm_unpacklo_epi64(c, d), base);
                    },
                    blendPixel);
            }
            xRight = CmosProfileBlocks(
                p, xRight, end,
                [&](int32_t at, __m128i& d0, __m128i& d1) { d0 = d1 = ParityLanes(rightDark, at); }, rightPixel);
        }
#endif
        for (; x < leftEnd; ++x)
            leftPixel(x);
        for (; xBlend < rightStart; ++xBlend)
            blendPixel(xBlend);
        for (; xRight < end; ++xRight)
            rightPixel(xRight);
    } else {
        // In this mode fNoMaps switches off the gain as well as the dark maps and leaves the black
        // level and pedestal.
        const bool maps = !m.fNoMaps && inModel;
        for (int32_t x = first; x < end; ++x) {
            const int32_t v = source[x];
            // Here just 65535 counts as saturated, while the profile mode already treats 65534
            // that way.
            if (v == 65535) {
                destination[x] = 65535;
                continue;
            }
            int64_t dark = black[x & 1];
            if (maps) {
                if (!m.fTileMap.empty() && m.fTileSize > 0) {
                    const int64_t tileRow = 2 * (y / (2 * m.fTileSize)) + (y & 1);
                    const int64_t index = tileRow * m.fTileStride + 2 * (x / (2 * m.fTileSize)) + (x & 1);
                    if (index < int64_t(m.fTileMap.size()))
                        dark += (int64_t(m.fTileMap[size_t(index)]) * m.fTileScale) >> 16;
                }
                if (row + size_t(x) < m.fDarkMap2.size()) {
                    const int64_t d2 = m.fDarkMap2[row + size_t(x)];
                    // The map value enters as its signed square, so -10 counts as -100 and lowers
                    // the dark level.
                    dark += (d2 * m.fDarkScale * std::abs(d2)) >> 16;
                }
                if (row + size_t(x) < m.fDarkMap1.size())
                    dark += (int64_t(m.fDarkMap1[row + size_t(x)]) * m.fMap1Scale) >> 16;
            }
            int64_t r = v - dark;
            // A result below zero bypasses the gain and is not cut yet, so the pedestal can still
            // lift it into the output range.
            if (gain && r >= 0 && !m.fNoMaps)
                r = (r * m.fGainMap[row + size_t(x)]) >> 15;
            destination[x] = uint16_t(std::clamp<int64_t>(r + pedestal, 0, 65534));
        }
    }
    copy(end, pixels);
}

// Replaces the listed pixels in place. The line must lie inside an image with two readable lines
// above and below it, and neighbours repaired earlier are read in their new state.
void CorrectBlemishLine(uint16_t* line, int32_t stride, sCmosDarkModel& m, int32_t y)
{
    const std::vector<uint16_t>& list = m.fBlemishList;
    if (line == nullptr || y < 2 || y > m.fHeight - 3 || list.empty())
        return;
    // Find the line's group, walking on from the cached one when it lies at or before y.
    if (m.fBlemishLine < 0 || m.fBlemishLine > y) {
        m.fBlemishLine = 0;
        m.fBlemishCursor = 0;
    }
    while (m.fBlemishLine < y) {
        if (m.fBlemishCursor + 2 > list.size())
            return;
        // Skips the two leading words and two words per entry, so a group with 3 entries moves the
        // cursor by 8.
        m.fBlemishCursor += 2 + 2 * size_t(list[m.fBlemishCursor + 1]);
        ++m.fBlemishLine;
    }
    if (m.fBlemishCursor + 2 > list.size())
        return;
    // The count is limited to the entries that the list still holds.
    const size_t count = std::min<size_t>(list[m.fBlemishCursor + 1], (list.size() - m.fBlemishCursor - 2) / 2);
    const int32_t fallBack = DebugInteger("FallBackBlemish", 0);
    // The offsets are all 0 or 2 away, so a neighbour has the pixel's own line and column parity.
    // The order is symmetric, which makes 7 - a the opposite of a.
    static constexpr int kNeighbour[8][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {2, 0}, {-2, 2}, {0, 2}, {2, 2}};
    const int32_t lastColumn = std::min(m.fWidth, stride) - 3;
    for (size_t e = 0; e < count; ++e) {
        const int32_t x = list[m.fBlemishCursor + 2 + 2 * e];
        uint32_t flags = list[m.fBlemishCursor + 3 + 2 * e];
        if (x < 2 || x > lastColumn)
            continue;
        auto q = [&](int32_t dx, int32_t dy) { return int32_t(line[int64_t(dy) * stride + x + dx]); };
        if (fallBack == 1) {
            for (int a = 0; a < 8; ++a) {
                const int b = 7 - a;  // the opposite neighbour
                if ((flags & (1u << a)) && (flags & (1u << b)) &&
                    5 * q(kNeighbour[b][0], kNeighbour[b][1]) + 1250 < q(kNeighbour[a][0], kNeighbour[a][1]))
                    flags &= ~((1u << a) | 0x400u);
            }
        }
        if (flags & 0x400) {
            int32_t sum = 0;
            for (int k = 0; k < 25; ++k)
                sum += kQuadDefectKernel[k] * q(k % 5 - 2, k / 5 - 2);
            line[x] = uint16_t(uint32_t(sum) >> 3);
            continue;
        }
        uint32_t sum = 0, n = 0;
        for (int b = 0; b < 8; ++b)
            if (flags & (1u << b)) {
                sum += uint32_t(q(kNeighbour[b][0], kNeighbour[b][1]));
                ++n;
            }
        // Without a usable neighbour flag the pixel takes the value two columns to its left.
        if (n > 0)
            line[x] = uint16_t(sum / n);
        else
            line[x] = uint16_t(q(-2, 0));
    }
}
