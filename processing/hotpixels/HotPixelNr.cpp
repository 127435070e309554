/*
 * Replaces defective samples of a single-capture raw mosaic, testing each site at least six
 * samples from the border against thresholds derived from black level, noise and gain. Run checks
 * every size, computes the thresholds and picks what the tests read: the caller's source, a whole
 * copy, or a moving band of original rows. Scan then walks the rows in pairs and hands each site
 * to the kernel for its colour, which writes to fImage; a debug key puts the group step
 * HotPixFakeOcl in its place. Reads must come from unmodified samples, or one correction would
 * influence the next. fCurX and fCurY carry the current position between the methods.
 */
#include "processing/hotpixels/HotPixelNr.h"

#include "core/foundation/DebugManager.h"
#include "processing/hotpixels/HotPixGroup.h"
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixScreen.h"
#include "processing/hotpixels/HotPixStats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using HotPix::TruncToInt32;

// One number for the whole process; Run advances it only after its last dump, so the dumps before
// and after a pass share a number.
std::atomic<int32_t> gHotPixDumpCount{0};

// The limits are exclusive. A gain of 10 with a black SD of 30 gives a product of 300: high noise
// for a long integration (above 80), but not for a short one (not above 400). A gain above 15 is
// enough by itself.
bool IsHighNoiseExposure(bool longIntegration, double totalGain, double blackSd)
{
    return totalGain > 15.0 || totalGain * blackSd > 400.0 || (longIntegration && totalGain * blackSd > 80.0);
}

namespace {

// A debug value whose default is not 0: the key's value only when the key is set.
double KeyedValue(const char* key, double defaultValue)
{
    if (gDebugManager == nullptr || !gDebugManager->IsKeySet(key))
        return defaultValue;
    return gDebugManager->GetDouble(key, defaultValue);
}

// Without a debug manager the level is 0, which keeps the trace output that depends on it off.
int32_t LevelValue(const char* key)
{
    return gDebugManager == nullptr ? 0 : TruncToInt32(gDebugManager->GetDouble(key, 0.0));
}

// Saturates instead of wrapping. Threshold sums are formed in 64 bits and pass through here, so an
// extreme black offset ends at the int32_t limit and does not change sign.
int32_t ClampToInt32(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void DumpOutput(const CMosaicImage& image, const char* pattern)
{
    char name[64];
    std::snprintf(name, sizeof name, pattern, int(gHotPixDumpCount.load()));
    image.DumpRaw(name);
}

}  // namespace

// Leaves the object without an image. Run then wraps the destination buffer itself, which it
// accepts only when source and destination are the same buffer.
CHotPixelNr::CHotPixelNr(bool detectTwinClusters, bool noCrossColorEstimation, int32_t noiseFilterBias,
                         int32_t blackOfs, bool darkInterpolation, int32_t pass, bool capThresholds, double blackSd,
                         double exposureWeight, double sdFactUpper, double sensorGain, double absMeanDiffFact,
                         double capSdFact)
{
    Init(detectTwinClusters, noCrossColorEstimation, noiseFilterBias, blackOfs, darkInterpolation, pass,
         capThresholds, blackSd, exposureWeight, sdFactUpper, sensorGain, absMeanDiffFact, capSdFact);
}

// Wraps the caller's buffer without copying it, so the buffer must outlive the object's use. The
// image is lineWidth wide, not as wide as rect, so Scan measures its right border from the end of
// the line.
CHotPixelNr::CHotPixelNr(uint16_t* buffer, const CXRect& rect, int32_t lineWidth, bool detectTwinClusters,
                         bool noCrossColorEstimation, int32_t noiseFilterBias, int32_t blackOfs,
                         bool darkInterpolation, int32_t pass, bool capThresholds, double blackSd,
                         double exposureWeight, double sdFactUpper, double sensorGain, double absMeanDiffFact,
                         double capSdFact)
{
    Init(detectTwinClusters, noCrossColorEstimation, noiseFilterBias, blackOfs, darkInterpolation, pass,
         capThresholds, blackSd, exposureWeight, sdFactUpper, sensorGain, absMeanDiffFact, capSdFact);
    fSrcWidth = fDstWidth = rect.GetWidth();
    fSrcHeight = fDstHeight = rect.GetHeight();
    fSrcLineWidth = fDstLineWidth = lineWidth;
    if (lineWidth < 0 || fSrcHeight < 0) {
        // No image over a negative size: Run then reports the missing buffer.
        DebugTrace("Error! CHotPixelNr::CHotPixelNr() line width %d and %d rows cannot hold an image", lineWidth,
                   fSrcHeight);
        fImage = std::make_unique<CMosaicImage>(0, 0, 1, 1, CGenImage::kWrap, nullptr, -1, 0);
        return;
    }
    fImage = std::make_unique<CMosaicImage>(lineWidth, fSrcHeight, 1, 1, CGenImage::kWrap, buffer, -1, 0);
}

CHotPixelNr::~CHotPixelNr() = default;

// Shared by both constructors. The gain has to be made valid before fBlackClip is computed,
// because that divides by it.
void CHotPixelNr::Init(bool detectTwinClusters, bool noCrossColorEstimation, int32_t noiseFilterBias,
                       int32_t blackOfs, bool darkInterpolation, int32_t pass, bool capThresholds, double blackSd,
                       double exposureWeight, double sdFactUpper, double sensorGain, double absMeanDiffFact,
                       double capSdFact)
{
    fDetectTwinClusters = detectTwinClusters;
    fNoCrossColorEstimation = noCrossColorEstimation;
    fNoiseFilterBias = noiseFilterBias;
    fBlackOfs = blackOfs;
    fDarkInterpolation = darkInterpolation;
    fPass = pass;
    fCapThresholds = capThresholds;
    // The floor of 20 keeps a very small or zero noise figure from removing the noise margin in
    // ComputeThresholds.
    fBlackSd = std::max(blackSd, 20.0);
    fSdFactLower = 3.0 - exposureWeight;
    fSdFactUpper = sdFactUpper;
    // A gain that is not a positive number would make every threshold meaningless (or a
    // division by zero); such a gain counts as 1.
    if (!(sensorGain > 0) || std::isinf(sensorGain)) {
        DebugTrace("Warning! CHotPixelNr::CHotPixelNr() sensor gain %g counts as 1.0", sensorGain);
        sensorGain = 1.0;
    }
    fSensorGain = sensorGain;
    fAbsMeanDiffFact = absMeanDiffFact;
    fCapSdFact = capSdFact;
    // The clip level falls as the gain rises: with no offset, a gain of 1 gives 65535 / 8 = 8191
    // and a gain of 4 gives 2047.
    fBlackClip = ClampToInt32(int64_t(blackOfs) + TruncToInt32(65535.0 / (8.0 * sensorGain)));
    fOuterMinFact = detectTwinClusters ? 1.0 : 0.5;
    fOuterMeanFact = detectTwinClusters ? 1 : 3;
    fSdFactAll = KeyedValue("SDFactAll", 3.0);
    fDiffMinMaxFact = KeyedValue("DiffMinMaxFactAll", 1.4);
    fMaxRidgeContrib = KeyedValue("MaxRidgeContrib", 2.0);
    fLogLevel = LevelValue("LogHotPixNr");
    fTimeLevel = LevelValue("TimeHotPix");
}

// Sets the strides and heights without a Run, and leaves the two widths as they are. Run
// overwrites all of these values with those of its own call.
void CHotPixelNr::SetGeometry(int32_t srcLineWidth, int32_t srcHeight, int32_t dstLineWidth, int32_t dstHeight)
{
    fSrcLineWidth = srcLineWidth;
    fSrcHeight = srcHeight;
    fDstLineWidth = dstLineWidth;
    fDstHeight = dstHeight;
    fOutStride = dstLineWidth;
}

// Example with offset 0, gain 1, black SD 20, bias 0 and no twin detection: e = 8191 - 100 = 8091,
// capped to g0 = 1900. That gives hotPixThr 1900, diffThr 950, brightFloor 819, negDiff -633 and
// zeroFill 118. At gain 100 the clip level is only 81, so e rises to its floor, and hotPixThr,
// diffThr and brightFloor all become 84.
sHotPixThresholds CHotPixelNr::ComputeThresholds() const
{
    sHotPixThresholds t;
    // The bias is halved as an integer, so only every second step counts: biases 2 and 3 both
    // widen the margin from five to six black SDs.
    int64_t e = int64_t(fBlackClip) - TruncToInt32(double(fNoiseFilterBias / 2 + 5) * fBlackSd);
    e = std::max<int64_t>(e, 84);
    const int64_t g0 = std::min<int64_t>(fDetectTwinClusters ? 1400 : 1900, e);
    t.hotPixThr = ClampToInt32(g0 + fBlackOfs);
    t.diffThr = ClampToInt32(std::max<int64_t>(g0 / 2, int64_t(fBlackOfs) + 84));
    int64_t b = std::max<int64_t>(TruncToInt32(65535.0 / (fSensorGain * 80.0)), 84);
    b += fBlackOfs;
    // The two limits cannot conflict: g0 is at least 84, so hotPixThr is never below the lower
    // limit applied next.
    b = std::min<int64_t>(b, t.hotPixThr);
    b = std::max<int64_t>(b, int64_t(fBlackOfs) + 84);
    t.brightFloor = ClampToInt32(b);
    t.negDiff = TruncToInt32(-t.hotPixThr / 3.0);
    t.zeroFill = ClampToInt32(std::max<int64_t>(int64_t(fBlackOfs) + 42, t.hotPixThr / 16));
    return t;
}

// Returns false for a buffer or size it cannot use, before any sample is changed. An image too
// small to have an inner site is not an error: it returns true with nothing corrected.
bool CHotPixelNr::Run(const uint16_t* srcBuffer, const CXRect& srcRect, int32_t srcLineWidth, uint16_t* dstBuffer,
                      const CXRect& dstRect, int32_t dstLineWidth, eGreenRing ring)
{
    const int32_t srcW = srcRect.GetWidth(), srcH = srcRect.GetHeight();
    const int32_t dstW = dstRect.GetWidth(), dstH = dstRect.GetHeight();
    // Every size is checked before a pixel is read: the kernels trust the strides.
    if (srcBuffer == nullptr || dstBuffer == nullptr || srcW < 0 || srcH < 0 || dstW < 0 || dstH < 0 ||
        srcLineWidth < srcW || dstLineWidth < dstW) {
        DebugTrace("Error! CHotPixelNr::Run() source %dx%d in lines of %d, destination %dx%d in lines of %d: "
                   "not a valid buffer",
                   srcW, srcH, srcLineWidth, dstW, dstH, dstLineWidth);
        return false;
    }
    if (fImage != nullptr && fImage->fBuffer.pV == nullptr) {
        DebugTrace("CHotPixelNr::Run(): source Image Buffer NULL!");
        return false;
    }
    // Only equal start addresses count as in place. Buffers that overlap in any other way are
    // treated as separate, and then no snapshot protects the source, so callers must not pass
    // them.
    const bool inPlace = srcBuffer == dstBuffer;
    if (fImage == nullptr) {
        if (!inPlace) {
            DebugTrace("Error! CHotPixelNr::Run() two buffers without an output image");
            return false;
        }
        fImage = std::make_unique<CMosaicImage>(dstLineWidth, dstH, 1, 1, CGenImage::kWrap, dstBuffer, -1, 0);
        // A null buffer is a failure only when there are pixels to hold; an empty image passes.
        if (fImage->fBuffer.pV == nullptr && int64_t(dstLineWidth) * dstH > 0) {
            DebugTrace("CHotPixelNr::Run(): source Image Buffer NULL!");
            return false;
        }
    }
    const int32_t H = fImage->fHeight, W = fImage->fWidth;
    const int32_t outStride = fImage->fLineBytes / 2;
    // In place, the band and the copy are stepped with the source stride and fImage with its own,
    // so the two must be equal. With two buffers, Scan covers the whole of fImage, so the source
    // must be at least as wide and as high as that image.
    const bool workFits = inPlace ? srcLineWidth == outStride && srcH <= H : srcLineWidth >= W && srcH >= H;
    if (dstLineWidth > W || dstH > H || !workFits) {
        DebugTrace("Error! CHotPixelNr::Run() source %dx%d in lines of %d, destination %dx%d in lines of %d do not "
                   "fit the image of %dx%d",
                   srcW, srcH, srcLineWidth, dstW, dstH, dstLineWidth, W, H);
        return false;
    }
    // Stored only after all size checks, so a call refused for its sizes leaves the former
    // geometry in place.
    fSrcWidth = srcW;
    fSrcHeight = srcH;
    fSrcLineWidth = srcLineWidth;
    fDstWidth = dstW;
    fDstHeight = dstH;
    fDstLineWidth = dstLineWidth;
    fOutStride = outStride;

    const bool dump = IsDebugKeySet("DumpHotNr");
    if (dump)
        DumpOutput(*fImage, "BefHotNr%d");
    const auto start = std::chrono::steady_clock::now();
    const sHotPixThresholds thr = ComputeThresholds();

    // In place, the scan reads a snapshot of the rows around the current one, taken before
    // any of them is written (the same values as a copy of the whole image, in a band that
    // stays in the cache); the group step and the plain scan read a whole copy.
    const bool fakeOcl = IsDebugKeySet("HotPixFakeOcl");
    const bool banded = inPlace && !fakeOcl && fUseLookAhead;
    std::unique_ptr<CMosaicImage> work;
    if (!banded) {
        // With two buffers the source is wrapped, not copied. The const_cast only satisfies the
        // wrapper's parameter type: Scan and HotPixFakeOcl both take the work image as const.
        if (inPlace)
            work = std::make_unique<CMosaicImage>(*fImage, CGenImage::kCopy);
        else
            work = std::make_unique<CMosaicImage>(srcLineWidth, srcH, 1, 1, CGenImage::kWrap,
                                                  const_cast<uint16_t*>(srcBuffer), -1, 0);
        if (work->fBuffer.pV == nullptr && int64_t(W) * H > 0) {
            DebugTrace("CHotPixelNr::Run(): Source Image Buffer allocation failure!");
            return false;
        }
    }

    // Takes the place of the scan, so the thresholds and the ring choice have no effect on this
    // path.
    if (fakeOcl) {
        HotPixFakeOcl(*work, 6, H - 6, 6, W - 6, *fImage);
        work.reset();
        if (dump) {
            DumpOutput(*fImage, "hotDumpFakeOcl%d");
            ++gHotPixDumpCount;
        }
        return true;
    }

    if (int64_t(W) * H > 0)
        Scan(work.get(), thr, ring);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fTimeLevel > 0)
        DebugTrace("Pass#%d Poisson NoiseReduction of %d x %d pixels took %f seconds", fPass, fSrcLineWidth,
                   fSrcHeight, seconds);
    if (fLogLevel > 0)
        DebugTrace("Pass#%d Poisson NoiseReduction of %dx%d pixels HotPixThr=%d, blackSD=%g, BlackOfs=%d", fPass,
                   fSrcLineWidth, fSrcHeight, thr.hotPixThr, fBlackSd, fBlackOfs);
    work.reset();
    if (dump) {
        DumpOutput(*fImage, "hotDump%d");
        ++gHotPixDumpCount;
    }
    return true;
}

// A null work image selects the band, which requires equal source and output strides. Rows and
// columns closer than six to the border are read as neighbours but not tested.
void CHotPixelNr::Scan(const CMosaicImage* work, const sHotPixThresholds& thr, eGreenRing ring)
{
    const int32_t H = fImage->fHeight, W = fImage->fWidth;
    const int64_t ws = fSrcLineWidth;
    const int64_t os = fOutStride;
    const uint16_t* in = work != nullptr ? work->fBuffer.pUS : nullptr;
    uint16_t* outBase = fImage->fBuffer.pUS;
    const bool twin = fDetectTwinClusters;

    // Without a work image: a band of original rows of fImage. A row pair (y, y + 1) reads
    // rows y - 4 .. y + 5 and writes rows y - 1 .. y + 2, so the band keeps rows from y - 5
    // and takes new rows (not yet written) from fImage as the scan moves down. In place the
    // two strides are equal.
    constexpr int32_t kBandRows = 76;
    std::vector<uint16_t> band;
    int32_t bandFirst = 0, bandRows = 0;
    if (in == nullptr) {
        bandRows = std::min(H, kBandRows);
        band.resize(size_t(bandRows) * size_t(ws));
        std::memcpy(band.data(), outBase, band.size() * 2);
    }
    // Must run before a row pair is processed, while the rows it fetches are still original. With
    // 76 rows held from row 0, y = 70 needs rows up to 76: the band restarts at row 65, keeps its
    // 11 rows 65 to 75 and copies from row 76 on. The pair at 68 wrote no further than row 70, so
    // the fetched rows are untouched. The kept rows must come from the band, since fImage may
    // already hold corrections there.
    auto ensureRows = [&](int32_t y) {
        if (in != nullptr || std::min(H, y + 7) <= bandFirst + bandRows)
            return;
        const int32_t newFirst = y - 5;
        const int32_t keep = bandFirst + bandRows - newFirst;
        std::memmove(band.data(), band.data() + int64_t(newFirst - bandFirst) * ws, size_t(keep) * size_t(ws) * 2);
        const int32_t newRows = std::min(kBandRows, H - newFirst);
        std::memcpy(band.data() + int64_t(keep) * ws, outBase + int64_t(newFirst + keep) * os,
                    size_t(newRows - keep) * size_t(ws) * 2);
        bandFirst = newFirst;
        bandRows = newRows;
    };
    auto workRow = [&](int32_t y) { return in != nullptr ? in + y * ws : band.data() + int64_t(y - bandFirst) * ws; };

    // Sites the look ahead passes over are left as they are; the kernels would not change
    // them. The kernels still see every site's fCurX, so the object ends as a full scan would.
    const HotPix::sScreenKind kind{twin, ring == kGreenRing12};
    std::vector<uint8_t> skip(size_t(std::max(W, 0)), 0);
    const uint8_t* rowSkip = skip.data();
    // place is the position in the 2x2 mosaic cell: 0 and 1 on the first row of a pair, 2 and 3 on
    // the second. Places 0 and 3 are red or blue, 1 and 2 green.
    auto site = [&](int32_t x, int32_t y, int32_t place) {
        fCurX = x;
        if (rowSkip[x - 6])
            return;
        const uint16_t* p = workRow(y) + x;
        uint16_t* out = outBase + y * os + x;
        // A zero sample never reaches the hot-pixel tests. Without dark interpolation it stays
        // zero.
        if (*p == 0) {
            if (fDarkInterpolation)
                HotPixZeroPixel(p, x, y, thr.zeroFill, out);
            return;
        }
        if (place == 0 || place == 3) {
            if (twin)
                HotPixTestRBTwin(p, thr.diffThr, thr.hotPixThr, thr.negDiff, thr.brightFloor, out);
            else
                HotPixTestRB(p, thr.diffThr, thr.hotPixThr, thr.negDiff, thr.brightFloor, out);
            return;
        }
        if (ring == kGreenRing12) {
            if (twin)
                HotPixTestGTwinWide(p, thr.diffThr, thr.hotPixThr, thr.negDiff, thr.brightFloor, out, place);
            else
                HotPixTestGWide(p, thr.diffThr, thr.hotPixThr, thr.negDiff, thr.brightFloor, out, place);
        } else {
            if (twin)
                HotPixTestGTwin(p, thr.diffThr, thr.hotPixThr, thr.negDiff, thr.brightFloor, out, place);
            else
                HotPixTestG(p, thr.diffThr, thr.hotPixThr, thr.negDiff, thr.brightFloor, out, place);
        }
    };

    // With 12 or fewer rows or columns no site has the full border around it.
    if (H - 6 <= 6 || W - 6 <= 6)
        return;
    const int32_t xEnd = 6 + 2 * ((W - 12 + 1) / 2);  // the last pair ends at W - 6 for an odd W
    // The skip flags are shared by all rows, so each row must be screened right before it is
    // scanned. Without the look ahead they stay 0 and every site is visited.
    auto screen = [&](int32_t y) {
        if (fUseLookAhead)
            HotPix::ScreenRow(workRow(y), ws, y, 6, xEnd, kind, skip.data());
    };
    // One row of sites; runs of eight passed-over sites are stepped over at once.
    auto scanRow = [&](int32_t y, int32_t firstPlace) {
        for (int32_t x = 6; x < W - 6; x += 2) {
            // The bound keeps the eight flags inside the screened part of the row. The comparison
            // needs each flag to be exactly 1, and holds for either byte order.
            if (x + 8 <= xEnd) {
                uint64_t eight;
                std::memcpy(&eight, rowSkip + (x - 6), 8);
                if (eight == 0x0101010101010101ull) {
                    // Together with the loop's own step of 2 this moves on by eight sites.
                    x += 6;
                    continue;
                }
            }
            site(x, y, firstPlace);
            site(x + 1, y, firstPlace + 1);
        }
        fCurX = xEnd - 1;  // the last site of the row, as when every site is visited
    };
    // For an odd height the last pair also covers row H - 6, whose neighbours down to the pair's y
    // + 5 still lie inside the image.
    for (int32_t y = 6; y < H - 6; y += 2) {
        ensureRows(y);
        fCurY = y;
        screen(y);
        scanRow(y, 0);
        fCurY = y + 1;
        screen(y + 1);
        scanRow(y + 1, 2);
    }
}

// Takes the sample and its four neighbours two steps away, which have the same colour in a 2x2
// mosaic. x and y must be at least 2 from every border, as nothing is checked here.
uint16_t CHotPixelNr::Median5(const uint16_t* work, int32_t stride, int32_t x, int32_t y)
{
    const uint16_t* c = work + int64_t(y) * stride + x;
    const int64_t s = stride;
    return HotPix::Median5(c[0], c[-2], c[2], c[-2 * s], c[2 * s]);
}

// Works on groups four columns wide, so both column bounds are rounded down to a multiple of 4:
// Run's 6 to 94 for a width of 100 becomes 4 to 92. Rows are not rounded. If no range or no buffer
// is left, nothing is written and the result is still true.
bool CHotPixelNr::HotPixFakeOcl(const CMosaicImage& work, int32_t firstRow, int32_t endRow, int32_t firstColumn,
                                int32_t endColumn, CMosaicImage& output, int32_t threads)
{
    HotPix::sGroupParams params = HotPix::DefaultGroupParams(fDetectTwinClusters);
    params.sdFact = float(KeyedValue("OclHotPixSdFact", params.sdFact));
    params.extraPolFact = float(KeyedValue("OclHotPixelextraPolFact", params.extraPolFact));
    params.trivialDiffThr = float(KeyedValue("OclHotPixTrivialDiffThr", params.trivialDiffThr));

    int32_t x0 = firstColumn & ~3;
    int32_t x1 = endColumn & ~3;
    // A group reads four rows and columns around its window; bounds that would leave either
    // image are pulled in.
    const int32_t width = std::min(work.fWidth, output.fWidth);
    const int32_t height = std::min(work.fHeight, output.fHeight);
    // 4 is itself a multiple of 4, so raising the start keeps the groups aligned; the end is
    // rounded again for the same reason.
    x0 = std::max(x0, 4);
    x1 = std::min(x1, (width - 4) & ~3);
    firstRow = std::max(firstRow, 4);
    endRow = std::min(endRow, height - 4);
    if (work.fBuffer.pV != nullptr && output.fBuffer.pV != nullptr && x0 < x1 && firstRow < endRow) {
        const HotPix::sGroupCounts counts =
            HotPix::HotPixGroupRows(work.fBuffer.pUS, work.fLineBytes / 2, firstRow, endRow, x0, x1, params,
                                    output.fBuffer.pUS, output.fLineBytes / 2, threads);
        // The counts add up over calls on the same object and saturate, so the percentages logged
        // below cover all calls so far, not just this one.
        for (int k = 0; k < 4; ++k)
            fHotCount[k] = ClampToInt32(int64_t(fHotCount[k]) + counts.n[k]);
        // Leaves the position at the last row and at the first column of the last group.
        fCurY = endRow - 1;
        fCurX = x1 - 4;
    }
    if (fLogLevel > 0) {
        const double pixels = double(work.fWidth) * double(work.fHeight);
        auto pct = [&](int k) { return pixels > 0 ? fHotCount[k] * 100.0 / pixels : 0.0; };
        DebugTrace("HotPixFakeOcl() DetectTwinClusters=%d Nhot= %6d %6d %6d %6d pct= %g %g %g %g",
                   int(fDetectTwinClusters), fHotCount[0], fHotCount[1], fHotCount[2], fHotCount[3], pct(0), pct(1),
                   pct(2), pct(3));
    }
    return true;
}
