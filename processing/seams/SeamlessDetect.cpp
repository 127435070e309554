// The measurement of one seam in a strip of raw data: level profiles on both sides, their
// relative deviation, smoothing along the seam, and the near and far gains.

#include "processing/seams/Seamless.h"

#include "core/foundation/DebugManager.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "processing/seams/SeamKeys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compares the two sides of a seam channel by channel and turns the difference into one near and
// one far factor per position. Detect splits the strip into planes, and for each channel Profiles,
// Deviations, Smooth and Gains run in that order, each working on the previous one's result. Bad
// data travels as marks: level 65535 means no samples, deviation -1 means no usable level, and
// both end as gain 1. A false return leaves the caller's gain arrays unwritten; Measure then fills
// them with 1, and SeamlessCorrectInPlace skips the blend.
constexpr double kEpsilon = 1.0 / 8388608.0;  // 2^-23
// Must stay below 65535, the level RoundedMean returns without samples, so that LevelValid turns
// such positions away.
constexpr int32_t kLevelMax = 60000;
constexpr int32_t kLevelMin = 256;

// The initialisers run when the struct is built, so every Detect call works with one consistent
// set of settings. Each key read here is also listed in kGainKeys of the correction; a key added
// only here would let kept gains be reused after its value changed.
struct sDetectKeys {
    double threshold = seams::KeyValue("SeamlessThr", 0.03);
    double rejectSigma = seams::KeyValue("SeamlessRejSig", 1.1);
    double sdDiffQ = seams::KeyValue("SeamlSdDiffQThr", 0.1);
    double minSdFactor = seams::KeyValue("SeamlminsdFact", 0.1);
    int32_t profileWindow = seams::KeyInt("Seamlessfilt0", 256);
    int32_t lines = seams::KeyInt("SeamSrcLines", 4);
    bool noExtremes = seams::KeySet("SeamlessNoExtr");
    int32_t smoothWindow = seams::KeyInt("Seamlessfilt", 32);
    bool rejectExtremes2 = seams::KeySet("SeamlessRejXtr2");
    bool collapseGreens = seams::KeySet("SeamlessCollapseGG");
};

// A channel plane seen along the seam: position p and line l (rows across the seam for a
// row seam, columns for a column seam).
struct sPlaneView {
    const CGenImage* plane;
    bool alongRows;
    // Does no range check: Detect limits the seam and the line count, and Profiles the positions,
    // before this is called.
    uint16_t At(int32_t p, int32_t l) const
    {
        const int32_t x = alongRows ? p : l, y = alongRows ? l : p;
        return reinterpret_cast<const uint16_t*>(plane->GetRow(y))[x];
    }
};

uint16_t RoundedMean(const CStatistics<double>& stat)
{
    sStatValues v;
    if (!stat.ComputeStat(v, false) || v.nSamples <= 0)
        return 65535;
    // Adding just under a half before truncating rounds to nearest with exact halves going down:
    // 1000.5 gives 1000, 1000.6 gives 1001.
    return uint16_t(std::clamp(v.mean + (0.5 - kEpsilon), 0.0, 65535.0));
}

// The near and far level of one position over the window [w0, w1) of positions, from the
// pairs of lines (a - L + k, a + k).
void ProfileAt(const sPlaneView& view, int32_t w0, int32_t w1, int32_t a, int32_t lines, const sDetectKeys& keys,
               uint16_t& nearLevel, uint16_t& farLevel)
{
    CStatistics<double> nearStat(nullptr), farStat(nullptr);
    for (int32_t q = w0; q < w1; ++q) {
        for (int32_t k = 0; k < lines; ++k) {
            nearStat.CollectStat(view.At(q, a - lines + k));
            farStat.CollectStat(view.At(q, a + k));
        }
    }
    if (!keys.noExtremes) {
        sStatValues n, f;
        const bool haveNear = nearStat.ComputeStat(n, false) && n.nSamples > 0;
        const bool haveFar = farStat.ComputeStat(f, false) && f.nSamples > 0;
        // Samples are never negative, so bounds left at -1 accept nothing and both levels become
        // 65535. This happens when the line count is 0.
        double nLo = -1, nHi = -1, fLo = -1, fHi = -1;
        if (haveNear && haveFar) {
            // Compares the spreads on a scale from -1 to 1; epsilon avoids 0 / 0 on two flat
            // sides. The clearly noisier side is judged around the other side's mean: with spreads
            // 60 near and 40 far, q is 0.2, above 0.1, so the near range is centred on the far
            // mean.
            const double q = (n.sd - f.sd) / (n.sd + f.sd + kEpsilon);
            const double nearCentre = q > keys.sdDiffQ ? f.mean : n.mean;
            const double farCentre = q < -keys.sdDiffQ ? n.mean : f.mean;
            // The mean-based floor keeps the range from closing on very even data. With mean 2000,
            // sd 150 and the defaults, max(200, 150) x 1.1 gives a half-width of about 220.
            const double nearHalf = std::max(keys.minSdFactor * n.mean, n.sd) * keys.rejectSigma;
            const double farHalf = std::max(keys.minSdFactor * f.mean, f.sd) * keys.rejectSigma;
            nLo = double(seams::IntegerPart(nearCentre - nearHalf));
            nHi = double(seams::IntegerPart(nearCentre + nearHalf));
            fLo = double(seams::IntegerPart(farCentre - farHalf));
            fHi = double(seams::IntegerPart(farCentre + farHalf));
        }
        CStatistics<double> nearKept(nullptr), farKept(nullptr);
        for (int32_t q = w0; q < w1; ++q) {
            for (int32_t k = 0; k < lines; ++k) {
                const double sn = view.At(q, a - lines + k), sf = view.At(q, a + k);
                // A pair counts only if both samples are in range, so both levels come from the
                // same positions and an outlier on one side cannot tilt the comparison.
                if (sn >= nLo && sn <= nHi && sf >= fLo && sf <= fHi) {
                    nearKept.CollectStat(sn);
                    farKept.CollectStat(sf);
                }
            }
        }
        nearLevel = RoundedMean(nearKept);
        farLevel = RoundedMean(farKept);
        return;
    }
    nearLevel = RoundedMean(nearStat);
    farLevel = RoundedMean(farStat);
}

// Fills both profiles of a channel; windows are kept inside [0, n).
void Profiles(const sPlaneView& view, int32_t n, int32_t a, int32_t lines, const sDetectKeys& keys,
              std::vector<uint16_t>& nearProfile, std::vector<uint16_t>& farProfile)
{
    // With the default 256, h is 128 and e is 32: inner positions average 256 positions, those 32
    // to 127 from an end average 64, and the outermost 32 keep the single sample next to the seam.
    const int32_t h = keys.profileWindow / 2, e = keys.profileWindow / 8;
    nearProfile.assign(size_t(n), 0);
    farProfile.assign(size_t(n), 0);
    for (int32_t p = 0; p < n; ++p) {
        nearProfile[size_t(p)] = view.At(p, a - 1);
        farProfile[size_t(p)] = view.At(p, a);
    }
    for (int32_t p = 0; p < n; ++p) {
        int32_t half;
        if (p >= h && p < n - h)
            half = h;
        else if ((p >= e && p < h) || (p >= n - h && p < n - e))
            half = e;
        else
            continue;
        // The clamp matters on short seams: with n = 120, position 100 takes the 64-wide window,
        // which would otherwise run to 132.
        const int32_t w0 = std::max(p - half, 0), w1 = std::min(p + half, n);
        ProfileAt(view, w0, w1, a, lines, keys, nearProfile[size_t(p)], farProfile[size_t(p)]);
    }
}

struct sDeviation {
    // Relative deviation per position, positive where the near side is brighter, or -1 where a
    // level was unusable. Two valid levels can never give -1 themselves.
    std::vector<double> relDev;
    int32_t accepted = 0;
    int32_t invVal = 0;
    int32_t invDiff = 0;
};

bool LevelValid(int32_t level)
{
    return level >= kLevelMin && level <= kLevelMax;
}

sDeviation Deviations(const std::vector<uint16_t>& nearProfile, const std::vector<uint16_t>& farProfile,
                      double threshold)
{
    sDeviation dev;
    dev.relDev.assign(nearProfile.size(), 0);
    for (size_t p = 0; p < nearProfile.size(); ++p) {
        const int32_t n = nearProfile[p], r = farProfile[p];
        if (!LevelValid(n) || !LevelValid(r)) {
            dev.relDev[p] = -1;
            ++dev.invVal;
            continue;
        }
        // Near 1020 and far 980 give 40 / 2000 = 0.02, accepted at the default 0.03. Near 1100 and
        // far 900 give 0.1, which is taken as image content and set to 0. Valid levels are at
        // least 256, so the divisor is never 0.
        const double d = double(n - r) / double(n + r);
        if (std::fabs(d) < threshold) {
            dev.relDev[p] = d;
            ++dev.accepted;
        } else {
            dev.relDev[p] = 0;
            ++dev.invDiff;
        }
    }
    return dev;
}

// The sample test and the smoothing along the seam, in place. The smoothing needs more
// positions than its window; with fewer it is left out.
void Smooth(sDeviation& dev, int32_t channel, const sDetectKeys& keys, int32_t logLevel, int32_t lowpassLogLevel)
{
    std::vector<double>& s = dev.relDev;
    const int32_t n = int32_t(s.size());
    // At most a tenth accepted is too little to trust, so the whole channel goes to 0, meaning
    // gain 1. With 1000 positions at least 101 must be accepted.
    if (dev.accepted <= n / 10) {
        if (logLevel >= 1)
            DebugTrace("Insufficient nSamp[%d] Ok=%d (invVal=%d invDiff=%d)", channel, dev.accepted, dev.invVal,
                       dev.invDiff);
        std::fill(s.begin(), s.end(), 0.0);
        return;
    }
    const int32_t w = keys.smoothWindow;
    if (w <= 0)
        return;
    // This return and the one above keep the raw deviations, -1 marks included, which is why Gains
    // still has to test for them.
    if (w >= n) {
        if (logLevel >= 1)
            DebugTrace("Warning! Seamless smoothing window %d not below %d positions: no smoothing", w, n);
        return;
    }
    const int32_t k = w / 2;
    int32_t nDevInvVal = 0, nDevInvDiff = 0, nDevNoSamples = 0;
    std::vector<double> window;
    window.reserve(size_t(w));
    // Results are written back into the series being read, so positions before p usually enter the
    // window already smoothed and those from p on are raw. Using a separate output would change
    // the gains.
    for (int32_t p = k; p <= n - k - 1; ++p) {
        window.clear();
        for (int32_t q = p - k; q < p + k; ++q) {
            if (s[size_t(q)] <= -1)
                ++nDevInvVal;
            else
                window.push_back(s[size_t(q)]);
        }
        // More than half the window must be usable: at least 17 of 32 by default. Otherwise the
        // position gets no correction.
        if (int32_t(window.size()) > k) {
            if (keys.rejectExtremes2) {
                const bool two = window.size() >= 2;
                window.erase(std::min_element(window.begin(), window.end()));
                if (two)
                    window.erase(std::max_element(window.begin(), window.end()));
            }
            double sum = 0;
            for (double v : window)
                sum += v;
            const double mean = window.empty() ? 0 : sum / double(window.size());
            if (std::fabs(mean) < keys.threshold) {
                s[size_t(p)] = mean;
            } else {
                s[size_t(p)] = 0;
                ++nDevInvDiff;
            }
        } else {
            s[size_t(p)] = 0;
            ++nDevNoSamples;
        }
    }
    if (w >= 2) {
        // The ends have no full window and copy the nearest smoothed value. With n = 1000 and k =
        // 16, positions 0 to 15 take s[16] and 984 to 999 take s[983]. Any -1 left there is
        // overwritten too.
        std::fill(s.begin(), s.begin() + k, s[size_t(k)]);
        std::fill(s.begin() + (n - k), s.end(), s[size_t(n - k - 1)]);
    }
    if (logLevel >= lowpassLogLevel)
        DebugTrace("Lowpass: nDevInvVal=%d nDevInvDiff=%d nDevNoSamples=%d", nDevInvVal, nDevInvDiff, nDevNoSamples);
}

void DumpSeries(const std::vector<double>& series, const std::string& name)
{
    CGenImage table(int32_t(series.size()), 1, 1, 6, CGenImage::kWrap, const_cast<double*>(series.data()), -1);
    table.DumpAsTxt(name.c_str());
}

struct sRowStat {
    double mean = 0;
    double sd = -1;
    bool ok = false;
};

// Measures the single raw line beside the seam for the log messages; the gains do not depend on
// it.
sRowStat LineStat(const sPlaneView& view, int32_t n, int32_t line)
{
    CStatistics<double> stat(nullptr);
    for (int32_t p = 0; p < n; ++p)
        stat.CollectStat(view.At(p, line));
    sStatValues v;
    sRowStat out;
    out.ok = stat.ComputeStat(v, false) && v.nSamples > 0;
    out.mean = v.mean;
    out.sd = v.sd;
    return out;
}

// Moves both sides to a common level: near 1020 and far 980 give d = 0.02, and 1020 x 0.98 and 980
// x 1.02 are both 999.6. Writes one entry per position, so the caller's arrays must be at least
// that long.
void Gains(const std::vector<double>& relDev, double* nearGain, double* farGain)
{
    for (size_t p = 0; p < relDev.size(); ++p) {
        const double d = relDev[p];
        nearGain[p] = d > -1 ? 1 - d : 1;
        farGain[p] = d > -1 ? 1 + d : 1;
    }
}

bool Detect(const CCustomWhiteRU60& white, const CMosaicImage& strip, int32_t seam, double* const near[4],
            double* const far[4], bool alongRows)
{
    const char* kind = alongRows ? "Vert" : "Hori";
    const char* method = alongRows ? "SeamLessVert" : "SeamlessHori";
    std::unique_ptr<CGenImage> planes[4];
    if (!strip.SplitChannels(planes))
        return false;
    const int32_t n = alongRows ? planes[0]->fWidth : planes[0]->fHeight;
    const int32_t across = alongRows ? planes[0]->fHeight : planes[0]->fWidth;
    // The seam is given in strip samples, while a plane holds every second line, hence the
    // halving. Line a is the first on the far side, and the test below ensures a line exists on
    // both sides.
    const int32_t a = seam / 2;
    if (seam < 0 || a < 1 || a >= across || n < 1) {
        DebugTrace("Error! %s() seam %d outside the strip's %d channel lines", method, seam, across);
        return false;
    }
    const sDetectKeys keys;
    const int32_t logLevel = white.fLogLevel;
    // Every line read lies inside the planes: at most a lines before the seam, across - a
    // after it.
    const int32_t lines = std::clamp(keys.lines, 0, std::min(a, across - a));
    if (lines != keys.lines && logLevel >= 1)
        DebugTrace("Warning! %s() SeamSrcLines %d limited to %d", method, keys.lines, lines);

    std::vector<uint16_t> nearProfile[4], farProfile[4];
    std::vector<double> relDev[4];
    sRowStat nearRow[4], farRow[4];
    for (int c = 0; c < 4; ++c) {
        const sPlaneView view{planes[c].get(), alongRows};
        Profiles(view, n, a, lines, keys, nearProfile[c], farProfile[c]);
        sDeviation dev = Deviations(nearProfile[c], farProfile[c], keys.threshold);
        nearRow[c] = LineStat(view, n, a - 1);
        farRow[c] = LineStat(view, n, a);
        if (logLevel >= 3) {
            if (!nearRow[c].ok || !farRow[c].ok)
                DebugTrace(alongRows ? "SeamLessVert: No samples" : "SeamlessHori: No samples");
            else
                DebugTrace(alongRows ? "Raw Before: Top=%g/%g Bot=%g/%g Diff=%g"
                                     : "Raw Before: left=%g/%g right=%g/%g Diff=%g",
                           nearRow[c].mean, nearRow[c].sd, farRow[c].mean, farRow[c].sd,
                           nearRow[c].mean - farRow[c].mean);
        }
        if (white.fDump) {
            char name[64];
            std::snprintf(name, sizeof(name), "SeamSplit%s%s", strip.GetChannelName(c), kind);
            planes[c]->DumpRaw(name);
            std::snprintf(name, sizeof(name), "RelDevRaw%s%s", strip.GetChannelName(c), kind);
            DumpSeries(dev.relDev, name);
        }
        Smooth(dev, c, keys, logLevel, alongRows ? 3 : 4);
        if (white.fDump) {
            char name[64];
            std::snprintf(name, sizeof(name), "RelDev%sLp%d", strip.GetChannelName(c), keys.smoothWindow);
            DumpSeries(dev.relDev, name);
        }
        relDev[c] = std::move(dev.relDev);
    }
    if (logLevel >= 3)
        DebugTrace(alongRows ? "gradientTop=%g gradientStitch=%g gradientBot=%g"
                             : "gradientleft=%g gradientStitch=%g gradientright=%g",
                   nearRow[2].mean - nearRow[1].mean, farRow[1].mean - nearRow[2].mean,
                   farRow[2].mean - farRow[1].mean);

    // Has to come before the green step, which overwrites the gains of channels 1 and 2.
    for (int c = 0; c < 4; ++c)
        Gains(relDev[c], near[c], far[c]);
    if (keys.collapseGreens) {
        // Green2 before the seam against green1 after it sets both greens.
        sDeviation pair = Deviations(nearProfile[2], farProfile[1], keys.threshold);
        // Channel 4 is only a label for the log message, telling this pair from the four real
        // channels.
        Smooth(pair, 4, keys, logLevel, alongRows ? 3 : 4);
        Gains(pair.relDev, near[1], far[1]);
        Gains(pair.relDev, near[2], far[2]);
    }
    return true;
}

}  // namespace

// Row seam: near is above, far is below, and the gains run along the columns, one per column pair.
bool SeamLessVert(const CCustomWhiteRU60& white, const CMosaicImage& strip, int32_t seam, double* const near[4],
                  double* const far[4])
{
    return Detect(white, strip, seam, near, far, true);
}

// Column seam: near is left, far is right, with one gain per row pair.
bool SeamlessHori(const CCustomWhiteRU60& white, const CMosaicImage& strip, int32_t seam, double* const near[4],
                  double* const far[4])
{
    return Detect(white, strip, seam, near, far, false);
}
