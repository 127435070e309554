#include "processing/hotpixels/HotPixelMultiNr.h"

#include "core/foundation/DebugManager.h"
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixStats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using HotPix::TruncToInt32;

std::atomic<int32_t> gHotPixMultiDumpCount{0};

namespace {

// A debug value: the key's value only when the key is set, else the default.
double KeyedValue(const char* key, double defaultValue)
{
    if (gDebugManager == nullptr || !gDebugManager->IsKeySet(key))
        return defaultValue;
    return gDebugManager->GetDouble(key, defaultValue);
}

int32_t LevelValue(const char* key)
{
    return gDebugManager == nullptr ? 0 : TruncToInt32(gDebugManager->GetDouble(key, 0.0));
}

bool KeySet(const char* key)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(key);
}

int32_t ClampToInt32(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

CHotPixelMultiNr::CHotPixelMultiNr(uint16_t* buffer, int32_t shots, const CXRect& imageRect, const CXRect& cropRect,
                                   int32_t width, double blackSd, double maxRidgeContrib, double exposureWeight,
                                   double sdFactUpper, double sensorGain, double slopeFactor, double capSdFact,
                                   bool detectTwinClusters, bool noCrossColorEstimation, int32_t nrLevel,
                                   int32_t blackOfs, bool darkInterpolation, int32_t pass, bool horizontalFirst,
                                   const uint16_t* blackHotList, int32_t blackHotListSize, int32_t imageLeft,
                                   int32_t imageTop)
{
    // A size that cannot hold an image gives an image without pixels: the operations then
    // report the missing buffer.
    const int64_t height = int64_t(imageRect.bottom) - imageRect.top;
    const bool usable = shots >= 1 && width >= 0 && height >= 0 && height <= INT32_MAX &&
                        int64_t(width) * shots <= INT32_MAX;
    if (!usable)
        DebugTrace("Error! CHotPixelMultiNr::CHotPixelMultiNr() %d x %lld pixels of %d samples cannot hold an image",
                   width, static_cast<long long>(height), shots);
    fShots = usable ? shots : 1;
    const int32_t w = usable ? width : 0;
    fBlackSd = std::max(blackSd, 20.0);
    fRowStride = fShots * w;
    fHeight = usable ? int32_t(height) : 0;
    // A gain that is not a positive number would make every level meaningless (or divide by
    // zero); such a gain counts as 1.
    if (!(sensorGain > 0) || std::isinf(sensorGain)) {
        DebugTrace("Warning! CHotPixelMultiNr::CHotPixelMultiNr() sensor gain %g counts as 1.0", sensorGain);
        sensorGain = 1.0;
    }
    fSensorGain = sensorGain;
    fSdFactAll = KeyedValue("SDFactAll", 3.0);
    fDiffMinMaxFact = KeyedValue("DiffMinMaxFactAll", 1.4);
    fSdFactUpper = sdFactUpper;
    fSdFactLower = 3.0 - exposureWeight;
    fCapSdFact = capSdFact;
    fBlackClip = ClampToInt32(int64_t(blackOfs) + TruncToInt32(65535.0 / (8.0 * sensorGain)));
    fBlackOfs = blackOfs;
    fMaxRidgeContrib = maxRidgeContrib;
    fDetectTwinClusters = detectTwinClusters;
    fDump = KeySet("DumpHotNr") || KeySet("DumpMulti");
    fLogLevel = LevelValue("LogHotNr");
    fTimeLevel = LevelValue("TimeHotPix");
    fNoCrossColorEstimation = noCrossColorEstimation;
    fTwinCount = detectTwinClusters ? 1 : 3;
    fSlopeFactor = slopeFactor;
    fCropRect = cropRect;
    fNrLevel = nrLevel;
    fDarkInterpolation = darkInterpolation;
    fPass = pass;
    fHorizontalFirst = horizontalFirst;
    fBlackHotList = blackHotList;
    fBlackHotListSize = blackHotListSize;
    fImageLeft = imageLeft;
    fImageTop = imageTop;
    fHotLevel =
        ClampToInt32(int64_t(blackOfs) + std::max(TruncToInt32(65535.0 / (2.8 * sensorGain)), int32_t(4096)));
    fStep1 = fShots;
    fStep2 = 2 * fShots;
    fStep3 = 3 * fShots;
    fStep4 = 4 * fShots;
    fRowStep2 = 2 * fRowStride;
    fRowStep3 = 3 * fRowStride;
    fRowStep4 = 4 * fRowStride;
    fImage = std::make_unique<CMosaicImage>(w, fHeight, fShots, 1, CGenImage::kWrap, usable ? buffer : nullptr, -1, 0);
    fHist = std::make_unique<CStatHist<int>>(nullptr, 0, 65535, 65536);
    fMultiSdFactHi = KeyedValue("MultiSDFactHi", 0.9);
    fMultiSdFactLo = KeyedValue("MultiSDFactLo", 2.0);
    fGreenSdFactorLow = KeyedValue("MultiIMGreenSDFactorLow", 4.0);
    fGreenSdFactor = KeyedValue("MultiIMGreenSDFactor", 2.0);
    fRedSdFactor = KeyedValue("MultiRedSDFactor", detectTwinClusters ? sdFactUpper : 4.0);
    fMaxSdRg = KeyedValue("MultiMaxSDRG", detectTwinClusters ? (horizontalFirst ? 2.2 : 3.5) : 7.0);
    fMaxSdRgBlackNeighbour = KeyedValue("MultiMaxSDRGBlkNeib", 1.5);
    fIgnoreColorRatioThr = KeyedValue("MultiIgnoreColorRatioThr", 0.15);
    fForceBadColorRatioThr = KeyedValue("MultiForceBadColorRatioThr", 2.0);
    fMultiMean = !KeySet("HotNrNoMultiMean");
    fBlackHotPixOnly = KeySet("HotNrBlackHotPixOnly");
    fFixMean = KeySet("HotMultiNrFixMean");
    fBlackHotAbsLevelThr = TruncToInt32(KeyedValue("HotMultiBlackHotAbsLevelThr", 128.0));
    fUseMultiMean2 = KeySet("HotMultiUseMultiMean2");
    fSdCombinedBlackFact = KeyedValue("HotMultiNrSdCombinedBlackFact", 2.0);
    fCosmicSdFact = KeyedValue("HotMultiNrCosmicSdFact", 2.3);
    fCosmicRelDiffThr = KeyedValue("HotMultiNrCosmicRelDiffThr", 2.0);
    SetColourModelOffsets();
}

CHotPixelMultiNr::~CHotPixelMultiNr() = default;

namespace {

void DumpImage(const CMosaicImage& image, const char* pattern)
{
    char name[64];
    std::snprintf(name, sizeof name, pattern, int(gHotPixMultiDumpCount.load()));
    image.DumpRaw(name);
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps a row's marks in ascending order, so that a lookup is a membership test whatever
// order the passes add them in.
void AddMark(std::vector<int32_t>& marks, int32_t x)
{
    marks.insert(std::lower_bound(marks.begin(), marks.end(), x), x);
}

bool HasMark(const std::vector<int32_t>& marks, int32_t x)
{
    return std::binary_search(marks.begin(), marks.end(), x);
}

// The pixels of a row that a pass looks at: none (skip), or of pixels n = 0, 1, .. (column
// firstX + 2 n) those below `flagged` whose flags[n] is set, and every one from `flagged` on.
struct sRowPlan {
    bool skip = false;
    const uint8_t* flags = nullptr;
    int32_t flagged = 0;
};

// The rows of the image as they were when a pass began, for the rows the pass still reads. A
// pass reads at most four rows either side of the row it works on (the outer rings and the
// pairs of the green upper limit; kReach holds two more) and writes only that row and the two
// beside it, so a row below the one after the last row worked on still holds its value from
// the pass's start: the rows are taken from the image as the work reaches them, into a window
// of whole rows that slides down with it. This stands in for a copy of the whole image, its
// memory and the time to fill it.
class CPassRows {
public:
    static constexpr int32_t kReach = 6;
    CPassRows(const uint16_t* image, int64_t stride, int32_t height)
        : fImage(image),
          fStride(stride),
          fHeight(height),
          fCapacity(std::min(height, 32)),
          fRows(size_t(std::max<int64_t>(fCapacity * stride, 0)))
    {
    }
    // A new pass over the image as it is now.
    void Start() { fBase = fEnd = 0; }
    // Rows r - kReach .. r + kReach (those inside the image) as the pass found them; rows come
    // in ascending order within a pass.
    void Hold(int32_t r)
    {
        const int32_t lo = std::max(0, r - kReach), hi = std::min(fHeight, r + kReach + 1);
        if (hi > fBase + fCapacity) {
            const int32_t keep = std::max(lo, fBase);
            if (fEnd > keep)
                std::memmove(fRows.data(), Row(keep), size_t((fEnd - keep) * fStride) * sizeof(uint16_t));
            fBase = lo;
            fEnd = std::max(fEnd, lo);
        }
        if (fEnd < hi) {
            std::memcpy(fRows.data() + (fEnd - fBase) * fStride, fImage + fEnd * fStride,
                        size_t((hi - fEnd) * fStride) * sizeof(uint16_t));
            fEnd = hi;
        }
    }
    // Row y, held by the last Hold.
    const uint16_t* Row(int32_t y) const { return fRows.data() + (y - fBase) * fStride; }

private:
    const uint16_t* fImage;
    int64_t fStride;
    int32_t fHeight, fCapacity;
    std::vector<uint16_t> fRows;
    int32_t fBase = 0, fEnd = 0;  // rows [fBase, fEnd) are held
};

// The walk through the known hot-pixel list of one pass: one record (a count, then that many
// sensor columns) per sensor row from row 0. A record is taken only when it lies inside the
// list and its columns inside the sensor; a record that does not drops the list for the
// whole run (broken), one with too many columns drops it for this pass.
struct sListWalk {
    const uint16_t* list = nullptr;
    int64_t size = 0;
    int32_t maxPerRow = 0;
    int32_t sensorWidth = 0;
    int32_t width = 0;
    int32_t logLevel = 0;
    int64_t sum = 0;
    int32_t row = 0;
    bool inUse = true;
    const uint16_t* entries = nullptr;
    int32_t count = 0;

    void Suspicious(int64_t n, int32_t sensorRow) const
    {
        const int32_t first = n > 0 && sum + 1 < size ? list[sum + 1] : 0;
        DebugLog("Suspicious nBHVals=%d at x,y=%d %d BlackHotPixListSize=%d xMin=%d xMax=%d", int32_t(n), first,
                 sensorRow, int32_t(size), 6, width - 6);
    }
    // Reads the record at sum; false (logged, list dropped) when it cannot be used.
    bool Read(int32_t logRow, int32_t sensorRow, bool& broken)
    {
        const int64_t n = list[sum];
        if (n != 0 && logLevel >= 10)
            DebugLog("nBHVals=%d at x,y=%d %d", int32_t(n), sum + 1 < size ? int32_t(list[sum + 1]) : 0, logRow);
        bool bad = n >= maxPerRow;
        if (!bad && sum + 1 + n > size)
            bad = broken = true;
        for (int64_t i = 0; !bad && i < n; ++i)
            bad = broken = list[sum + 1 + i] >= sensorWidth;
        if (bad) {
            Suspicious(n, sensorRow);
            inUse = false;
            return false;
        }
        entries = list + sum + 1;
        count = int32_t(n);
        sum += n + 1;
        return true;
    }
    // Skips the records of the sensor rows above image row 6.
    void Start(int32_t yOfs, bool& broken)
    {
        for (int32_t r = 0; inUse && r < yOfs + 6 && sum < size; ++r) {
            if (!Read(row, row, broken))
                return;
            ++row;
        }
        entries = nullptr;
        count = 0;
    }
    // The entries of image row y (none while the image lies above the sensor's first row).
    void Row(int32_t y, int32_t yOfs, int32_t cropBottom, bool& broken)
    {
        entries = nullptr;
        count = 0;
        if (!inUse)
            return;
        if (row > 0 && row >= cropBottom) {
            inUse = false;
            return;
        }
        if (y + yOfs >= 0 && sum < size)
            Read(y, y + yOfs, broken);
        if (row > 0)
            ++row;
    }
    bool Listed(int32_t sensorColumn) const
    {
        for (int32_t i = 0; i < count; ++i)
            if (entries[i] == sensorColumn)
                return true;
        return false;
    }
};

}  // namespace

bool CHotPixelMultiNr::Run()
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr) {
        DebugLog("CHotPixelMultiNr::Run(): Bayer Image Buffer allocation failure!");
        return false;
    }
    // The work areas and the colour model hold four or six shots.
    if (fShots != 4 && fShots != 6) {
        DebugLog("CHotPixelMultiNr::Run(): %d samples per pixel are not supported, the capture stays uncorrected",
                 fShots);
        return false;
    }
    SetColourModelOffsets();
    if (fDump)
        DumpImage(*fImage, "BefHotNr%d");
    const auto start = std::chrono::steady_clock::now();
    const int32_t N = fShots;
    const int32_t width = Width();
    const int64_t W = fRowStride;

    const int64_t brightLimit =
        std::max<int64_t>(int64_t(fBlackClip) - TruncToInt32((fNrLevel / 2 + 5) * fBlackSd), 84);
    const int64_t range = std::min<int64_t>(fDetectTwinClusters ? 1400 : 1900, brightLimit);
    const int32_t diffLevel = ClampToInt32(std::max<int64_t>(range / 2, int64_t(fBlackOfs) + 84));
    const int32_t brightThreshold = ClampToInt32(std::max<int64_t>(
        std::min<int64_t>(int64_t(fBlackOfs) + std::max(TruncToInt32(65535.0 / (80.0 * fSensorGain)), int32_t(84)),
                          range + fBlackOfs),
        int64_t(fBlackOfs) + 84));
    const int32_t neighbourUpper = ClampToInt32(range + fBlackOfs);
    const int32_t neighbourLower = TruncToInt32(-neighbourUpper / 3.0);
    const int32_t darkLevel = ClampToInt32(std::max<int64_t>(int64_t(fBlackOfs) + 42, neighbourUpper / 16));

    // Each pass reads the image as it was at the pass's start (source) and writes the image.
    uint16_t* dst = fImage->fBuffer.pUS;
    CPassRows source(dst, W, fHeight);
    auto from = [&](int32_t r, int32_t x) { return source.Row(r) + int64_t(x) * N; };

    const int32_t maxPerRow = std::min((width - 12) / 10, std::max(fBlackHotListSize, 0) / 100);
    std::vector<std::vector<int32_t>> rowMarks(static_cast<size_t>(fHeight));

    // Row pairs (y, y + 1) from row 6 while y < fHeight - 6; a pass's columns by its colour:
    // greens at odd x in even rows and even x in odd rows, red and blue the other way round.
    // The row's plan (row(r)) may spare pixels that need no look; fCurX and fCurY end each row
    // as a visit of every pixel would leave them.
    auto visit = [&](bool green, auto&& row, auto&& pixel) {
        source.Start();
        for (int32_t y = 6; y < fHeight - 6; y += 2) {
            for (int32_t r = y; r <= y + 1; ++r) {
                fCurY = r;
                const sRowPlan plan = row(r);
                const int32_t firstX = ((r & 1) == 0) == green ? 7 : 6;
                if (firstX >= width - 6)
                    continue;
                if (!plan.skip)
                    source.Hold(r);
                const int32_t count = (width - 7 - firstX) / 2 + 1;
                const int32_t flagged = plan.skip ? count : std::min(plan.flagged, count);
                for (int32_t n = 0; n < flagged && !plan.skip; n += 8) {
                    uint64_t eight = 0;
                    std::memcpy(&eight, plan.flags + n, std::min<size_t>(8, size_t(flagged - n)));
                    for (; eight != 0; eight &= eight - 1) {
                        const int32_t x = firstX + 2 * (n + __builtin_ctzll(eight) / 8);
                        fCurX = x;
                        pixel(x, r, r & 1);
                    }
                }
                for (int32_t n = flagged; n < count; ++n) {
                    fCurX = firstX + 2 * n;
                    pixel(fCurX, r, r & 1);
                }
                fCurX = firstX + 2 * (count - 1);
            }
        }
    };
    const sRowPlan everyPixel;
    // The same-colour neighbours of all shots into a work area; their count.
    auto collect = [&](const uint16_t* p, bool green, int32_t* work) {
        static constexpr int32_t kDiag[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        static constexpr int32_t kRing[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2},
                                                {0, 2},   {2, -2}, {2, 0},  {2, 2}};
        const int32_t n = green ? 4 : 8;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t dy = green ? kDiag[i][0] : kRing[i][0], dx = green ? kDiag[i][1] : kRing[i][1];
            for (int32_t k = 0; k < N; ++k)
                work[i * N + k] = p[dy * W + int64_t(dx) * N + k];
        }
        return n * N;
    };
    auto gather = [&](const uint16_t* p, bool green, int32_t* work) {
        return HotPix::SampleStats(work, collect(p, green, work));
    };

    // Passes 1 and 2: the known hot pixels of the list.
    const int32_t xOfs = fCropRect.left + fImageLeft;
    const int32_t yOfs = fCropRect.top + fImageTop;
    bool listBroken = false;
    if (fBlackHotList != nullptr) {
        if (fLogLevel >= 2)
            DebugLog("CHotPixelMultiNr::Run() BlackHotPixListSize=%d", fBlackHotListSize);
        const auto listStart = std::chrono::steady_clock::now();
        int32_t fixed[2][2] = {{0, 0}, {0, 0}};  // [pass][row parity]
        for (int32_t pass = 0; pass < 2; ++pass) {
            const bool green = pass == 0;
            sListWalk walk;
            walk.list = fBlackHotList;
            walk.size = std::max(fBlackHotListSize, 0);
            walk.maxPerRow = maxPerRow;
            walk.sensorWidth = std::max(fCropRect.right, xOfs + width);
            walk.width = width;
            walk.logLevel = fLogLevel;
            walk.inUse = !listBroken;
            if (walk.inUse)
                walk.Start(yOfs, listBroken);
            visit(
                green,
                [&](int32_t r) {
                    walk.Row(r, yOfs, fCropRect.bottom, listBroken);
                    return sRowPlan{walk.count == 0};
                },
                [&](int32_t x, int32_t r, int32_t parity) {
                    if (walk.count == 0 || !walk.Listed(x + xOfs))
                        return;
                    AddMark(rowMarks[size_t(r - 1)], x);
                    AddMark(rowMarks[size_t(r + 1)], x);
                    const int64_t at = r * W + int64_t(x) * N;
                    const uint16_t* src = from(r, x);
                    const HotPix::sRobustStats st = gather(src, green, green ? fWork4 : fWork8);
                    const int32_t level =
                        std::max(fBlackHotAbsLevelThr, TruncToInt32(fSdCombinedBlackFact * st.sd + st.mean));
                    for (int32_t k = 0; k < N; ++k) {
                        if (fUseMultiMean2 || src[k] > level) {
                            dst[at + k] = uint16_t(std::clamp(TruncToInt32(st.mean), 0, 65535));
                            ++fixed[pass][parity];
                        }
                    }
                });
            if (green && fTimeLevel >= 3)
                DebugLog("Black list green Loop took %fsecs", SecondsSince(listStart));
        }
        if (fDump)
            DumpImage(*fImage, "BlackHotListPass%d");
        if (fTimeLevel >= 2)
            DebugLog("Black list hot Loop took %fsecs", SecondsSince(listStart));
        if (fLogLevel >= 1)
            DebugLog("CHotPixelMultiNr::Run() blackHotPixList fixed=%d %d %d %d", fixed[1][0], fixed[0][0],
                     fixed[0][1], fixed[1][1]);
    }

    int32_t hot[2][2] = {{0, 0}, {0, 0}};  // [pass 5, pass 6][row parity]
    if (!fBlackHotPixOnly) {
        if (fDarkInterpolation) {
            const auto darkStart = std::chrono::steady_clock::now();
            // Most rows hold no zero sample at all: one pass over the row's samples (both
            // colours) settles that before any pixel is looked at. The green pass writes only
            // samples that are zero, so a row without zeros has none for the red and blue pass
            // either, and the look before the green pass serves both.
            const bool vectorScan = HotPix::CFourShotRows::Allowed();
            std::vector<uint8_t> rowHasZero(size_t(fHeight), 0);
            for (int32_t r = 6; r <= fHeight - 6; ++r) {
                const uint16_t* first = dst + r * W + int64_t(6) * N;
                const int64_t n = int64_t(width - 12) * N;
                rowHasZero[size_t(r)] =
                    vectorScan ? HotPix::HasZeroSampleAvx2(first, n) : HotPix::HasZeroSample(first, n);
            }
            for (int32_t pass = 0; pass < 2; ++pass) {
                const bool green = pass == 0;
                visit(
                    green, [&](int32_t r) { return sRowPlan{rowHasZero[size_t(r)] == 0}; },
                    [&](int32_t x, int32_t r, int32_t) {
                        const int64_t at = r * W + int64_t(x) * N;
                        const uint16_t* src = from(r, x);
                        bool anyZero = false;
                        for (int32_t k = 0; k < N; ++k)
                            anyZero = anyZero || src[k] == 0;
                        if (!anyZero)
                            return;
                        const HotPix::sRobustStats st = gather(src, green, green ? fWork4 : fWork8);
                        const int32_t low =
                            green ? std::max(TruncToInt32(st.low) / 8, TruncToInt32(st.mean - fGreenSdFactorLow * st.sd))
                                  : TruncToInt32(st.mean - fRedSdFactor * st.sd);
                        for (int32_t k = 0; k < N; ++k)
                            if (src[k] == 0)
                                FixDarkSample(src + k, x, r, darkLevel, dst + at + k, low);
                    });
                if (green && fDump)
                    DumpImage(*fImage, "blkGrnPassDump%d");
            }
            if (fTimeLevel >= 2)
                DebugLog("Black Loop took %fsecs", SecondsSince(darkStart));
            if (fDump)
                DumpImage(*fImage, "blkRBPassDump%d");
        }

        const auto greenStart = std::chrono::steady_clock::now();
        // With four shots the vector form takes the first test of a row's unmarked pixels in
        // blocks of eight; the marked ones, the pixels it leaves open and those after its last
        // whole block take the scalar path below. Both passes' vector forms read the rows
        // the pass holds.
        const bool vectorRows = N == 4 && HotPix::CFourShotRows::Allowed();
        std::vector<uint8_t> flags(vectorRows ? size_t(width / 2 + 8) : 0);
        auto heldRow = [&](int32_t y) { return source.Row(y); };
        auto greenRows =
            vectorRows ? std::make_unique<HotPix::CFourShotRows>(heldRow, width, fHeight, fHorizontalFirst) : nullptr;
        const HotPix::sGreenRowGate greenGate{diffLevel,  brightThreshold, fDetectTwinClusters,
                                              fMultiMean, fRatioLow,       fRatioHigh};
        auto greenPlan = [&](int32_t r) {
            if (greenRows == nullptr)
                return everyPixel;
            source.Hold(r);
            const sRowPlan plan{false, flags.data(), greenRows->GreenRow(r, greenGate, flags.data())};
            const int32_t firstX = 7 - (r & 1);
            for (int32_t x : rowMarks[size_t(r)])
                if (x >= firstX && (x - firstX) % 2 == 0 && (x - firstX) / 2 < plan.flagged)
                    flags[size_t((x - firstX) / 2)] = 1;
            return plan;
        };
        visit(
            true, greenPlan,
            [&](int32_t x, int32_t r, int32_t parity) {
                const int64_t at = r * W + int64_t(x) * N;
                const uint16_t* src = from(r, x);
                const bool marked = HasMark(rowMarks[size_t(r)], x);
                // The multi-shot mean first, and its ratio band alone: most pixels keep every
                // sample by it or by their left neighbours, without the SD. Four shots take
                // the vector form of both.
                const int32_t n = 4 * N;
                int64_t sum = 0;
                if (N == 4) {
                    sum = HotPix::DiagonalSum4(src, W);
                } else {
                    collect(src, true, fWork4);
                    for (int32_t i = 0; i < n; ++i)
                        sum += fWork4[i];
                }
                sLevelBands ratioBand = GreenLevelBands(double(sum) / n, 0.0);
                ratioBand.sdLow = ratioBand.sdHigh = 0;
                bool open = false;
                if (N == 4) {
                    const HotPix::sGreenGate gate{diffLevel,  brightThreshold,     !marked && !fDetectTwinClusters,
                                                  fMultiMean, ratioBand.ratioLow, ratioBand.ratioHigh};
                    open = HotPix::GreenOpenShots4(src, gate) != 0;
                }
                for (int32_t k = 0; N != 4 && k < N && !open; ++k)
                    open = src[k] != 0 && GreenMayBeHot(src + k, diffLevel, brightThreshold, ratioBand, marked);
                if (!open)
                    return;
                if (N == 4)
                    collect(src, true, fWork4);
                const HotPix::sRobustStats st = HotPix::SampleStats(fWork4, n);
                const int32_t lowLevel = TruncToInt32(st.mean - fGreenSdFactorLow * st.sd);
                const int32_t highLevel = TruncToInt32(fGreenSdFactor * st.sd + st.high);
                const sLevelBands multiBands = GreenLevelBands(st.mean, st.sd);
                bool anyHot = false;
                for (int32_t k = 0; k < N; ++k) {
                    if (src[k] == 0 || !GreenMayBeHot(src + k, diffLevel, brightThreshold, multiBands, marked))
                        continue;
                    anyHot = CheckGreenSample(src + k, diffLevel, neighbourUpper, neighbourLower, st.mean, st.sd,
                                              brightThreshold, dst + at + k, lowLevel, highLevel, parity == 0,
                                              hot[0][parity], marked) ||
                             anyHot;
                }
                if (anyHot) {
                    AddMark(rowMarks[size_t(r - 1)], x);
                    AddMark(rowMarks[size_t(r + 1)], x);
                }
            });
        greenRows.reset();
        if (fDump)
            DumpImage(*fImage, "hotGrnPassDump%d");
        if (fTimeLevel >= 2)
            DebugLog("Green Loop took %fsecs", SecondsSince(greenStart));

        const auto redBlueStart = std::chrono::steady_clock::now();
        // The vector form answers the shortcut for a row's pixels in blocks of eight, the
        // scalar test for the pixels after the last whole block.
        const double least = std::min(fIgnoreColorRatioThr, fForceBadColorRatioThr);
        auto redBlueRows = vectorRows && least > 0
                               ? std::make_unique<HotPix::CFourShotRows>(heldRow, width, fHeight, fHorizontalFirst)
                               : nullptr;
        const HotPix::sNeighbourGate redBlueGate{fDetectTwinClusters, diffLevel, neighbourUpper, neighbourLower,
                                                 brightThreshold};
        int32_t settled = 0;
        auto redBluePlan = [&](int32_t r) {
            settled = 0;
            if (redBlueRows != nullptr) {
                source.Hold(r);
                settled = redBlueRows->RedBlueRow(r, redBlueGate, least, flags.data());
            }
            return sRowPlan{false, flags.data(), settled};
        };
        visit(
            false, redBluePlan,
            [&](int32_t x, int32_t r, int32_t parity) {
                const int64_t at = r * W + int64_t(x) * N;
                const uint16_t* src = from(r, x);
                const int32_t n = (x - 6 - (r & 1)) / 2;
                if (n < settled ? flags[size_t(n)] == 0
                                : !RedBlueMayBeHot(src, diffLevel, neighbourUpper, neighbourLower, brightThreshold))
                    return;
                const double s8 = PredictRedBlue(src, HasMark(rowMarks[size_t(r)], x));
                for (int32_t k = 0; k < N; ++k) {
                    if (src[k] != 0)
                        CheckRedBlueSample(src + k, k, diffLevel, neighbourUpper, neighbourLower,
                                           brightThreshold, s8, dst + at + k, hot[1][parity]);
                }
            });
        if (fTimeLevel >= 2)
            DebugLog("RedBlue Loop took %fsecs", SecondsSince(redBlueStart));
    }
    rowMarks.clear();
    if (fLogLevel >= 1)
        DebugLog("DetectTwinClusters=%d nHot=%d %d %d %d nBlack= %d %d %d %d", int(fDetectTwinClusters), hot[1][0],
                 hot[0][0], hot[0][1], hot[1][1], 0, 0, 0, 0);
    if (fTimeLevel >= 1)
        DebugLog("Pass#%d Poisson NoiseReduction of %dx%dx%d pixels took %fsecs", fPass, fRowStride / N, fHeight, N,
                 SecondsSince(start));
    if (fDump) {
        DumpImage(*fImage, "hotDump%d");
        ++gHotPixMultiDumpCount;
    }
    return true;
}
