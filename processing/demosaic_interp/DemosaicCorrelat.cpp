/*
 * Turns one tile of a Bayer mosaic into RGB through a chain of passes over two buffers the caller
 * lends. The constructor settles geometry, tuning and image wrappers; Run checks them, applies the
 * gains in place, fetches moire data if wanted and then calls the passes in a fixed order. The
 * flat-area pass writes the samples and the zeros that mean "open", so GreenPass fills just what
 * it left. A work plane that lives for one Run takes the codes written with each interpolated
 * green. Output offsets and moire rows are per-row state, set before the sites of a row are
 * visited.
 */
#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/image/RGBImage.h"
#include "processing/demosaic_interp/DemosaicCorrelatPrivate.h"
#include "processing/demosaic_interp/PlaneBlocks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

using correlat::kEps;
using correlat::ToSample;

namespace {

// Objects on several threads may read this in Run while a registration stores it; being atomic, a
// read gives either the old or the new pointer and needs no lock.
std::atomic<CorrelatMoireFactory> gMoireFactory{nullptr};

}  // namespace

void SetCorrelatMoireFactory(CorrelatMoireFactory factory)
{
    gMoireFactory.store(factory);
}

CorrelatMoireFactory GetCorrelatMoireFactory()
{
    return gMoireFactory.load();
}

CDemosaicCorrelat::CDemosaicCorrelat(int32_t bayerWidth, int32_t bayerHeight, uint16_t* bayer,
                                     const CXRect& destRect, int32_t bayerLeft, double scale, double blackSD,
                                     int32_t bayerTop, int32_t rotation, int32_t moireLevel, const double* gains,
                                     uint16_t* rgbOut, int32_t highlightArg, int32_t whiteLevel,
                                     const int32_t* levelTable, bool simd, CTaskQueues* progress)
{
    // The zeros at index 41 and 43 are placeholders: both depend on blackSD and are set below,
    // after the copy.
    static constexpr double kDefaults[kTuningCount] = {
        0.08, 0.17, 0.11, 0.1,  0.049, 0.1, 0.17, 0.25, 0.68, 0.25, 0.2,  2.5, 0.9,   1.1, 0.031,
        0.034, 0.25, 0.5, 1.0,  10.0,  2.0, 0.38, 0.19, 0.8,  1.1,  1.8,  0.3, 0.8,   1.5, 0.96,
        1.04, 0.2,  0.5,  2.0,  1.0,   1.0, 0.5,  2.0,  0.004, 2.5, 0.15, 0,   20,    0,   0.2};
    std::copy(std::begin(kDefaults), std::end(kDefaults), fTuning);
    // The flatness threshold T of NoGradientPass shrinks as the moire level grows, so fewer sites
    // count as flat: level 1 gives 0.08, level 2 gives 0.04, and from level 3 on the floor of 0.03
    // holds. Level 0 takes 0.08 and avoids the division.
    fTuning[0] = moireLevel > 0 ? std::max(0.08 / moireLevel, 0.03) : 0.08;
    fTuning[41] = blackSD;
    fTuning[42] = 20;
    // Stays between 5 and 16: a blackSD of 20 or less gives 5, 40 gives 10, and 64 or more gives
    // 16.
    fTuning[43] = std::min(std::max(blackSD, 20.0) * 0.25, 16.0);

    fMaxRidgeContrib = 2.0;
    if (gDebugManager != nullptr && gDebugManager->IsKeySet("MaxRidgeContrib"))
        fMaxRidgeContrib = gDebugManager->GetDouble("MaxRidgeContrib", 0);

    fBayerWidth = bayerWidth;
    fBayerHeight = bayerHeight;
    fDestRect = destRect;
    fRotation = rotation;
    // Sides in 64 bits: a rectangle whose side an int cannot hold is refused by Run.
    const int64_t outWidth = int64_t(destRect.right) - destRect.left;
    const int64_t outHeight = int64_t(destRect.bottom) - destRect.top;
    fOutWidth = outWidth > 0 && outWidth <= CGenImage::kMaxSide ? int32_t(outWidth) : 0;
    fOutHeight = outHeight > 0 && outHeight <= CGenImage::kMaxSide ? int32_t(outHeight) : 0;
    fBayerLeft = bayerLeft;
    fBayerTop = bayerTop;
    // A refused side counts as 0 here. The sum is taken in 64 bits and capped, so a large
    // bayerLeft cannot overflow it.
    fBayerRight = int32_t(std::min<int64_t>(int64_t(bayerLeft) + fOutWidth, INT32_MAX));
    fBayerBottom = int32_t(std::min<int64_t>(int64_t(bayerTop) + fOutHeight, INT32_MAX));
    fBayerColLimit = std::min(fBayerRight, fBayerWidth);
    fBayerRowLimit = std::min(fBayerBottom, fBayerHeight);
    fOutStartElem = 0;
    fOutStartRow = 0;
    fOutEndElem = 3 * fOutWidth;
    fOutEndRow = fOutHeight;
    // Row +1 has no slot in these nine: indices 0 to 4 go up, 5 to 8 go down from +2. For the
    // output, fOutRowStep holds the +1 offset instead.
    static constexpr int kRows[9] = {-1, -2, -3, -4, -5, 2, 3, 4, 5};
    for (int k = 0; k < 9; ++k)
        fBayerRowOfs[k] = ptrdiff_t(kRows[k]) * fBayerWidth;
    fOutRowStep = ptrdiff_t(3) * fOutWidth;
    for (int k = 0; k < 9; ++k)
        fOutRowOfs[k] = ptrdiff_t(kRows[k]) * fOutRowStep;
    for (int k = -5; k <= 5; ++k) {
        fOutRowAt[k + 5] = ptrdiff_t(k) * fOutRowStep;
        fBayerRowAt[k + 5] = ptrdiff_t(k) * fBayerWidth;
    }
    fMoireMaskFull = 26;
    fMoireLevel = moireLevel;
    if (gDebugManager != nullptr && gDebugManager->IsKeySet("ForcemoireMaskGridSize"))
        fMoireGridSize = gDebugManager->GetInt("ForcemoireMaskGridSize", 2);
    else
        fMoireGridSize = moireLevel < 5 ? 2 : 4;
    // A debug key could set 0 or less, and both moire lookups divide by this value.
    fMoireGridSize = std::max(fMoireGridSize, 1);

    fGains = gains;
    if (gains != nullptr)
        fMaxGain = std::max(gains[0], std::max(gains[1], gains[2]));
    fScale = scale;
    // A negative white level means none was given and selects the full 16-bit range.
    fWhiteLevel = whiteLevel < 0 ? 65535 : whiteLevel;
    fProgress = progress;
    fProgressSteps = 0;
    fUseMoireMask = moireLevel > 0;
    fHighlightArg = highlightArg;
    fLevelTable = levelTable;

    fBayer = std::make_unique<CMosaicImage>(std::max(bayerWidth, 0), std::max(bayerHeight, 0), 1, 1,
                                            CGenImage::kWrap, bayer, -1, 0);
    fRGB = std::make_unique<CRGBImage>(fOutWidth, fOutHeight, 1, CGenImage::kWrap, rgbOut);
    fSimd = simd;
    fDump = gDebugManager != nullptr && gDebugManager->IsKeySet("DumpCDM");

    for (int c = 0; c < 3; ++c) {
        fClipLevelA[c] = fWhiteLevel;
        fClipLevelB[c] = fWhiteLevel;
        // Dividing by the largest gain puts the strongest channel at 1. Gains of 2, 1 and 1.5 give
        // 1, 0.5 and 0.75, and gain levels of 262144, 131072 and 196608.
        fNormGains[c] = gains != nullptr ? gains[c] / fMaxGain : 1.0;
        fGainLevel[c] = std::trunc(65536.0 * fNormGains[c] * 4.0);
    }
}

CDemosaicCorrelat::~CDemosaicCorrelat()
{
    // The chroma image may view the grid map's storage: it goes first.
    fMoireChroma.reset();
    fMoireMask.reset();
    fGridMap.reset();
}

// A negative dest.left of -8 on a mosaic 100 wide gives left 8 and right 100: the sides move in,
// the right and bottom edges stay. Any rotation other than 0 gets the full rectangle.
CXRect CDemosaicCorrelat::MaskRect(const CXRect& dest, int32_t width, int32_t height, int32_t rotation)
{
    CXRect r(0, 0, width, height);
    if (rotation == 0) {
        if (dest.left < 0)
            r.left = -dest.left;
        if (dest.top < 0)
            r.top = -dest.top;
    }
    return r;
}

// Runs before the first write, so a refusal leaves both buffers as they came. Later code relies on
// it: Neutralize reads fGains without a null test, and the passes index the Bayer buffer from
// fBayerLeft and fBayerTop.
bool CDemosaicCorrelat::CheckRun() const
{
    if (fBayer == nullptr || fBayer->fBuffer.pV == nullptr || fBayerWidth <= 0 || fBayerHeight <= 0) {
        DebugLog("CDemosaicCorrelat::Run() BayerImage invalid - not enough memory ?");
        return false;
    }
    if (fRGB == nullptr || fRGB->fBuffer.pV == nullptr || fOutWidth <= 0 || fOutHeight <= 0) {
        DebugLog("CDemosaicCorrelat::Run() RGBImage invalid - not enough memory ?");
        return false;
    }
    // The output's Bayer area must start inside the Bayer buffer; rows and columns past its
    // right and bottom edges stay 0 like the margins.
    if (fBayerLeft < 0 || fBayerTop < 0 || fBayerLeft >= fBayerWidth || fBayerTop >= fBayerHeight) {
        DebugLog("CDemosaicCorrelat::Run() BayerImage invalid - not enough memory ?");
        DebugLog("CDemosaicCorrelat::Run() output at Bayer site (%d, %d) lies outside the %d x %d Bayer buffer",
                 fBayerLeft, fBayerTop, fBayerWidth, fBayerHeight);
        return false;
    }
    if (fRotation != 0 || fHighlightArg > 0 || fLevelTable != nullptr || fGains == nullptr) {
        DebugLog("CDemosaicCorrelat::Run() rotation %d, highlight %d, level table %s, gains %s: not supported",
                 fRotation, fHighlightArg, fLevelTable != nullptr ? "given" : "none",
                 fGains != nullptr ? "given" : "none");
        return false;
    }
    return true;
}

// Reports no failure, since moire data is optional. Once a source exists, the method ends with
// mask and chroma both usable or both null; a null mask is what makes SelectMoireRow switch the
// moire pull off for a row.
void CDemosaicCorrelat::MakeMoireData()
{
    const CorrelatMoireFactory factory = GetCorrelatMoireFactory();
    if (factory == nullptr) {
        DebugTrace("CDemosaicCorrelat::Run() no moire mask generator registered: no moire data");
        return;
    }
    // Built from the size of the whole Bayer buffer, not of the output tile, so mask cells count
    // from Bayer column and row 0, as the lookups by Bayer position expect.
    const CXRect r = MaskRect(fDestRect, fBayer->fWidth, fBayer->fHeight, fRotation);
    std::unique_ptr<CCorrelatMoireSource> source =
        factory(*fBayer, fMoireLevel, r, fSimd, fProgress, fScale, fTuning[41]);
    if (source == nullptr)
        return;
    // An earlier chroma image may view the current grid map, which is replaced below, so it has to
    // go first.
    fMoireChroma.reset();
    fMoireMask = source->CreateMoireMask();
    if (fMoireMask != nullptr) {
        if (gDebugManager != nullptr && gDebugManager->IsKeySet("ReadMoireMask"))
            fMoireMask->ReadRaw("TestMoireMap", 0, 0, 0, 0);
        fGridMap = std::make_unique<CBayerGridMap>();
        if (fGridMap->Init(fBayerWidth, fBayerHeight, fMoireGridSize, fMoireGridSize, 0, 0, 2, 5) == kVarOK)
            fMoireChroma = source->CreateMoireChroma(*fMoireMask, *fGridMap);
    }
    // Mask and chroma are used long after this point, so neither may view memory that the source
    // owns.
    source.reset();
    // A mask is of use only with the chroma and as one byte per cell.
    if (fMoireChroma == nullptr || fMoireMask == nullptr || fMoireMask->fBuffer.pV == nullptr ||
        fMoireMask->fType != 0 || fMoireMask->fChannels != 1 || fMoireChroma->fBuffer.pV == nullptr ||
        fMoireChroma->fType != 5 || fMoireChroma->fChannels != 2) {
        fMoireChroma.reset();
        fMoireMask.reset();
    }
}

bool CDemosaicCorrelat::Run()
{
    if (!CheckRun())
        return false;
    // The gains are multiplied into the caller's buffer, so a second Run on the same samples would
    // apply them again. The moire source and all passes below work on the gained values.
    if (!Neutralize())
        return false;
    if (fUseMoireMask)
        MakeMoireData();
    if (!NoGradientPass())
        return false;
    // The work plane comes zero-filled from this thread's kept blocks: taken fresh for every
    // object, each of its pages would fault when first written. It outlives fWork.
    const planeblocks::tPlane<uint8_t> workBlock =
        planeblocks::NewPlane<uint8_t>(size_t(fBayerWidth) * size_t(fBayerHeight) * 2);
    // The image only wraps workBlock, a local of this call. That is why each way out from here
    // resets fWork before the block is released.
    fWork = std::make_unique<CGenImage>(fBayerWidth, fBayerHeight, 2, 0, CGenImage::kWrap, workBlock.get());
    if (workBlock == nullptr || !fWork->IsValid()) {
        DebugLog("CDemosaicCorrelat::Run() work plane %d x %d not allocated", fBayerWidth, fBayerHeight);
        fWork.reset();
        return false;
    }
    if (!GreenPass() || !OppositeColourPass() || !GreenSiteColourPass()) {
        fWork.reset();
        return false;
    }
    // Scaling has to wait until the passes are done: they are given Bayer samples and output
    // pixels side by side, which must share one scale, and a small scale could round a value to 0,
    // the mark of an open channel.
    FinishOutput();
    fWork.reset();
    if (fDump)
        fRGB->DumpRaw("DemosaicCorrelat");
    return true;
}

// Returns false only when the queue was cancelled; without a queue the work cannot be cancelled.
bool CDemosaicCorrelat::Progress(int32_t steps)
{
    if (fProgress == nullptr)
        return true;
    if (fProgress->IsCancelled())
        return false;
    fProgressSteps += steps;
    // Hands over the running total, not the step. The cap stops the cast from wrapping: a total of
    // 70000 would otherwise arrive as 4464.
    fProgress->AdvanceProgress(uint16_t(std::min(fProgressSteps, 65535)));
    return true;
}

// Even rows alternate red and green, odd rows green and blue, so two gains per row are enough. A
// cancel, tested once in 2048 rows, leaves the rows below ungained.
bool CDemosaicCorrelat::Neutralize()
{
    const double gRed = fGains[0], gGreen = fGains[1], gBlue = fGains[2];
    uint16_t* base = fBayer->fBuffer.pUS;
    const size_t w = size_t(fBayerWidth);
    auto gainRow = [&](uint16_t* row, double even, double odd) {
        // A gain of 1 keeps every 16-bit sample as it is.
        if (even == 1.0 && odd == 1.0)
            return;
        for (size_t x = 0; x + 1 < w; x += 2) {
            row[x] = ToSample(row[x] * even);
            row[x + 1] = ToSample(row[x + 1] * odd);
        }
        // With an odd width the last sample has no partner. Its column is even (width 5: pairs 0-1
        // and 2-3, then column 4), so it takes the even gain.
        if ((w & 1) != 0)
            row[w - 1] = ToSample(row[w - 1] * even);
    };
    for (int32_t y = 0; y < fBayerHeight; y += 2) {
        gainRow(base + size_t(y) * w, gRed, gGreen);
        if ((y & 2047) == 0 && !Progress(1))
            return false;
        if (y + 1 < fBayerHeight)
            gainRow(base + size_t(y + 1) * w, gGreen, gBlue);
    }
    if (fDump)
        fBayer->DumpRaw("Neutralized");
    return true;
}

double CDemosaicCorrelat::SiteMeanAndContrast(const uint16_t* s, bool top, bool left, bool right, bool bottom,
                                              double& range) const
{
    const ptrdiff_t w = fBayerWidth;
    if (right && bottom) {
        range = 0;
        return s[0];
    }
    // A flagged border swaps a diagonal for the one opposite it through the centre. With top
    // alone, ul reads s[w + 1] and ur reads s[w - 1], so the two lower diagonals count twice in
    // the mean.
    const double ul = (top || left) ? s[w + 1] : s[-w - 1];
    const double ur = (top || right) ? s[w - 1] : s[-w + 1];
    const double dl = (bottom || left) ? s[-w + 1] : s[w - 1];
    const double dr = (bottom || right) ? s[-w - 1] : s[w + 1];
    const double c = s[0];
    const double lo = std::min({c, ul, ur, dl, dr}), hi = std::max({c, ul, ur, dl, dr});
    range = (top || left || right || bottom) ? 0.0 : hi - lo;
    return (c + ul + ur + dl + dr) / 5.0;
}

// For an output and Bayer buffer both 100 rows high from row 0, margins of 6 give first 6, rowEnd
// 94 and output rows 6 to 94. The constructor sets fOutStartRow to 0, so an edgeMargin of 6
// applies the margin wherever the tile lies. A tile too low yields rowEnd at or below first, and
// the callers' loops then do nothing.
int32_t CDemosaicCorrelat::GetRowRange(int32_t rowMargin, int32_t edgeMargin, int32_t& rowEnd, int32_t& outRowFirst,
                                       int32_t& outRowEnd, int32_t& outElemFirst) const
{
    const int32_t margin = (fBayerTop < rowMargin || fOutStartRow < edgeMargin) ? rowMargin : 0;
    const int32_t first = fBayerTop + margin;
    // The end also keeps a kernel's rows (five below the site) inside the Bayer buffer.
    rowEnd = std::min(fBayerBottom - margin, fBayerHeight - 6);
    outRowFirst = fOutStartRow + fRowStepRows * margin;
    outRowEnd = outRowFirst + std::max(rowEnd - first, 0) * fRowStepRows;
    outElemFirst = 0;
    return first;
}

// Keeps reads of the output inside its buffer. With 100 rows and outRow 97, +1 reaches row 98 and
// +2 to +5 all reach row 99; at outRow 2, -2 to -5 all reach row 0. It must run before the sites
// of a row are interpolated.
void CDemosaicCorrelat::SetOutputRowOffsets(int32_t outRow)
{
    const ptrdiff_t s = ptrdiff_t(3) * fOutWidth;
    const int32_t h = fOutHeight;
    for (int k = 1; k <= 5; ++k) {
        ptrdiff_t down = ptrdiff_t(std::min(k, h - 1 - outRow)) * s;
        ptrdiff_t up = -ptrdiff_t(std::min(k, outRow)) * s;
        if (outRow >= h - 1)
            down = up = 0;
        fOutRowAt[5 + k] = down;
        fOutRowAt[5 - k] = up;
        fOutRowOfs[k - 1] = up;
        if (k >= 2)
            fOutRowOfs[3 + k] = down;
        else
            fOutRowStep = down;
    }
    fOutRowAt[5] = 0;
}

// Copies each site's sample to its own channel and zeroes the other two, then fills those two only
// if the neighbourhood varies by less than the share T of its mean. Both are written together, so
// a pixel leaves either with both values or with both still open.
bool CDemosaicCorrelat::NoGradientPass()
{
    const double T = fTuning[0];
    int32_t rowEnd = 0, outFirst = 0, outEnd = 0, elemFirst = 0;
    const int32_t first = GetRowRange(6, 6, rowEnd, outFirst, outEnd, elemFirst);
    int32_t cStart = fBayerLeft, cEnd = fBayerColLimit;
    if (fBayerLeft < 2) {
        cStart += 2;
        cEnd -= 2;
    }
    // The neighbours reach two columns to either side.
    cEnd = std::min(cEnd, fBayerWidth - 2);
    const ptrdiff_t w = fBayerWidth;
    uint16_t* bayer = fBayer->fBuffer.pUS;
    uint16_t* out = fRGB->fBuffer.pUS;
    // Inside the zones, rows take 16 sites a step in vector lanes where the processor has
    // AVX-512 and vector code is allowed, the same tests and values as the sites one by one.
    const bool lanes = ProcessorHasAvx512() && VectorCodeAllowed();
    for (int32_t y = first; y < rowEnd; ++y) {
        if (cStart < cEnd) {
            // In the first six and last five rows, and likewise columns, the flatness tests are
            // skipped and missing sides are replaced by the opposite neighbour. These sites are
            // filled whatever their contrast, unless a mean comes out as 0.
            const bool zt = y < first + 6, zb = y >= rowEnd - 5;
            const bool redRow = (y & 1) == 0;
            uint16_t* rowOut = out + (size_t(y - fBayerTop) * size_t(fOutWidth)) * 3;
            // The steps cover whole sites between the left zone and the right one.
            const int32_t laneFirst = cStart + 6, laneEnd = cEnd - 5;
            for (int32_t x = cStart; x < cEnd; ++x) {
                if (lanes && !zt && !zb && x == laneFirst) {
                    // Groups stop before the right zone and the loop below takes the rest. With
                    // cStart 2 and cEnd 98, groups start at 8, 24, 40, 56 and 72, and single sites
                    // go on from 88. The zone flags are computed after this because x has moved.
                    for (; x + 16 <= laneEnd; x += 16)
                        correlat::NoGradientLanes(bayer + size_t(y) * size_t(w) + size_t(x), w,
                                                  rowOut + size_t(x - fBayerLeft) * 3, redRow, ((x ^ y) & 1) != 0, T);
                    if (x >= cEnd)
                        break;
                }
                const bool zl = x < cStart + 6, zr = x >= cEnd - 5;
                const bool zone = zt || zb || zl || zr;
                const uint16_t* s = bayer + size_t(y) * size_t(w) + size_t(x);
                uint16_t* P = rowOut + size_t(x - fBayerLeft) * 3;
                const bool greenSite = ((x ^ y) & 1) != 0;
                if (!greenSite) {
                    const int own = redRow ? 0 : 2, diag = redRow ? 2 : 0;
                    P[own] = s[0];
                    // Zeroed ahead of the tests, so any early continue leaves the channels marked
                    // as open.
                    P[1] = 0;
                    P[diag] = 0;
                    const double U = zt ? s[w] : s[-w], D = zb ? s[-w] : s[w];
                    const double L = zl ? s[1] : s[-1], R = zr ? s[-1] : s[1];
                    if (!zone) {
                        const double c = s[0], u2 = s[-2 * w], d2 = s[2 * w], l2 = s[-2], r2 = s[2];
                        const double m1 = (c + u2 + d2 + l2 + r2) / 5.0;
                        const double r1 = std::max({c, u2, d2, l2, r2}) - std::min({c, u2, d2, l2, r2});
                        // Samples of 1000, 1020, 990, 1010 and 980 have mean 1000 and range 40,
                        // about 0.04: flat for T 0.08, not for T 0.03. The negated comparison also
                        // sends a NaN to the open side.
                        if (!(T > r1 / (m1 + kEps)))
                            continue;
                        const double m2 = (U + D + L + R) * 0.25;
                        const double rg2 = std::max({U, D, L, R}) - std::min({U, D, L, R});
                        if (!(T > rg2 / (m2 + kEps)))
                            continue;
                    }
                    const uint16_t green = ToSample((U + D + L + R) * 0.25);
                    if (green == 0)
                        continue;
                    const double ul = (zt || zl) ? s[w + 1] : s[-w - 1];
                    const double ur = (zt || zr) ? s[w - 1] : s[-w + 1];
                    const double dl = (zb || zl) ? s[-w + 1] : s[w - 1];
                    const double dr = (zb || zr) ? s[-w - 1] : s[w + 1];
                    double Dm = 0, ratio = 0;
                    // Where the bottom and right zones meet, ur, dl and dr would all be mirrored,
                    // so ul alone gives the value.
                    if (zb && zr) {
                        Dm = ul;
                    } else {
                        Dm = (ul + ur + dl + dr) * 0.25;
                        const double rg = std::max({ul, ur, dl, dr}) - std::min({ul, ur, dl, dr});
                        // For a mean of 1 or less the plain range is compared, as a ratio to so
                        // small a mean would say little.
                        ratio = Dm > 1 ? rg / Dm : rg;
                    }
                    if (!zone && !(T > ratio))
                        continue;
                    const uint16_t d = ToSample(Dm);
                    if (d == 0)
                        continue;
                    P[1] = green;
                    P[diag] = d;
                } else {
                    // In a red row the left and right neighbours of a green site are red and those
                    // above and below are blue; in a blue row it is the reverse.
                    const int horiz = redRow ? 0 : 2, vert = redRow ? 2 : 0;
                    P[1] = s[0];
                    P[0] = 0;
                    P[2] = 0;
                    const int32_t l = s[-1], r = s[1], u = s[-w], d = s[w];
                    int32_t h = 0, v = 0;
                    if (zone) {
                        h = zr ? l : zl ? r : (l + r) / 2;
                        v = zb ? u : zt ? d : (u + d) / 2;
                    } else {
                        double range = 0;
                        const double mean = SiteMeanAndContrast(s, false, false, false, false, range);
                        if (!(range / (mean + kEps) <= T))
                            continue;
                        // Difference over the mean of the pair: 1000 and 1100 give 200 / 2100,
                        // about 0.095, which is above 0.08 and leaves the site open.
                        if (!(std::abs(l - r) * 2.0 / (l + r + kEps) <= T))
                            continue;
                        if (!(std::abs(u - d) * 2.0 / (u + d + kEps) <= T))
                            continue;
                        h = ToSample((l + r) * 0.5);
                        v = ToSample((u + d) * 0.5);
                    }
                    if (h == 0 || v == 0)
                        continue;
                    P[horiz] = uint16_t(h);
                    P[vert] = uint16_t(v);
                }
            }
        }
        if ((y & 1) == 0 && (y & 255) == 0 && !Progress(2))
            return false;
    }
    if (fDump)
        fRGB->DumpRaw("NoGradientPass");
    return true;
}

// Must be called for a row before MoirePull is used on it. All selections are cleared first, so a
// row outside the mask keeps none of the previous row's. With grid size 2, Bayer row 101 selects
// mask rows 50 and 51; on the last mask row fMaskRow1 stays null.
void CDemosaicCorrelat::SelectMoireRow(int32_t r)
{
    fMaskRow0 = fMaskRow1 = nullptr;
    fChromaRow = nullptr;
    fGridRowSelected = false;
    if (fMoireMask == nullptr || r < 0)
        return;
    const int32_t y = r / fMoireGridSize;
    if (y < fMoireMask->fHeight)
        fMaskRow0 = fMoireMask->GetRow(y);
    if (y + 1 < fMoireMask->fHeight)
        fMaskRow1 = fMoireMask->GetRow(y + 1);
    if (fMoireChroma != nullptr && y < fMoireChroma->fHeight)
        fChromaRow = reinterpret_cast<const float*>(fMoireChroma->GetRow(y));
    // The grid map is selected by Bayer row, unlike the mask and chroma, which go by cell row.
    fGridRowSelected = fGridMap != nullptr && fGridMap->SelectRow(r);
}

// Takes the factor from the grid map's interpolation where that works, else from the cell's own
// chroma, else 1. The weight comes from the mask value and is held down when few grid values
// supported the factor.
void CDemosaicCorrelat::MoirePullFromMask(int32_t c, int32_t k, double& F, double& W)
{
    F = 0;
    W = 0;
    if (fMaskRow0 == nullptr || c < 0)
        return;
    const int32_t x = c / fMoireGridSize;
    const int32_t mw = fMoireMask->fWidth;
    if (x >= mw)
        return;
    const int32_t v = fMaskRow0[x];
    if (v == 0)
        return;
    // A ramp between no pull and full pull: 19 gives 0, 20 gives 0.125, 26 gives 0.875, and
    // anything above fMoireMaskFull gives 1.
    const double w0 = v > fMoireMaskFull ? 1.0 : v < 20 ? 0.0 : (v - 19) * 0.125;
    // Order is this cell, right, below, below right. A neighbour past the mask's edge counts as
    // free of moire.
    uint8_t flags[4] = {1, uint8_t(x + 1 < mw && fMaskRow0[x + 1] > 19),
                        uint8_t(fMaskRow1 != nullptr && fMaskRow1[x] > 19),
                        uint8_t(fMaskRow1 != nullptr && x + 1 < mw && fMaskRow1[x + 1] > 19)};
    const double cell =
        fChromaRow != nullptr && x < fMoireChroma->fWidth ? double(fChromaRow[size_t(x) * 2 + size_t(k)]) : 1.0;
    int32_t n = 0;
    double e = 0;
    if (fGridRowSelected)
        e = fGridMap->Interpolate(c, k, flags, &n);
    if (n < 1) {
        F = cell;
        W = w0;
        return;
    }
    // A factor outside 0.001 to 16, or a NaN, is taken as unusable and replaced by the cell's own.
    F = (e >= 0.001 && e <= 16) ? e : cell;
    // A count of 1 caps the weight at 0.25 and a count of 2 at 0.5; from 3 on the mask alone
    // decides.
    W = n > 2 ? w0 : std::min(n * 0.25, w0);
}

// Visits the red or blue sites of each row and interpolates green where NoGradientPass left it 0.
// The cache and lanes are locals reached through members, so both members are set back to null on
// each way out, cancel included.
bool CDemosaicCorrelat::GreenPass()
{
    int32_t rowEnd = 0, outFirst = 0, outEnd = 0, elemFirst = 0;
    const int32_t first = GetRowRange(6, 6, rowEnd, outFirst, outEnd, elemFirst);
    const int32_t c = (fBayerLeft < 6 || fOutStartElem < 18) ? 6 : 0;
    // A kernel reaches five columns to either side.
    const int32_t cEnd = std::min(fBayerColLimit - c, fBayerWidth - 6);
    uint16_t* bayer = fBayer->fBuffer.pUS;
    uint16_t* out = fRGB->fBuffer.pUS;
    correlat::sGreenRowCache cache;
    fGreenRowCache = &cache;
    std::unique_ptr<correlat::sGreenLanes> lanes;
    // A group's loads reach five rows below and 20 columns right of its first site.
    const ptrdiff_t reach = ptrdiff_t(5) * fBayerWidth + 20;
    const ptrdiff_t samples = ptrdiff_t(fBayerWidth) * fBayerHeight;
    if (ProcessorHasAvx512() && VectorCodeAllowed() && samples > reach) {
        lanes = std::make_unique<correlat::sGreenLanes>();
        // The last start from which a group's farthest load is still the buffer's last sample. For
        // 100 x 50 samples, reach is 520 and this is offset 4479.
        lanes->lastFirst = bayer + (samples - 1 - reach);
        lanes->bayer = bayer;
        lanes->rowRecords = size_t(fBayerWidth) / 16 + 1;
        lanes->linesBelow.resize(2 * lanes->rowRecords);
        fGreenLanes = lanes.get();
    }
    for (int32_t y = first; y < rowEnd; ++y) {
        const int32_t outRow = y - fBayerTop;
        SetOutputRowOffsets(outRow);
        SelectMoireRow(y);
        // The cache passes results between neighbouring sites of one row; at a new row the last
        // site is no neighbour, so its entries are dropped.
        cache.site = nullptr;
        cache.lineSite = nullptr;
        const bool redRow = (y & 1) == 0;
        int32_t x = fBayerLeft + c;
        // Moves to the first red site (even column) or blue site (odd column): from column 9 a red
        // row starts at 10 and a blue row at 9.
        x += (x & 1) != (redRow ? 0 : 1) ? 1 : 0;
        const int32_t end = redRow ? cEnd : cEnd - 1;
        uint8_t* work = fWork->GetRow(y);
        uint16_t* rowOut = out + size_t(outRow) * size_t(fOutWidth) * 3;
        const uint16_t* rowIn = bayer + size_t(y) * size_t(fBayerWidth);
        for (; x < end; x += 2) {
            uint16_t* P = rowOut + size_t(x - fBayerLeft) * 3;
            if (P[1] != 0)
                continue;
            double r = 0, m = 0;
            MoirePull(x, redRow ? 0 : 1, r, m);
            // The work plane is indexed by Bayer column, the output by column within the tile.
            // Skipped sites keep work codes of 0, as the plane starts zeroed. The second argument
            // is the blue element in a red row and the red one in a blue row.
            P[1] = InterpolateGreen(rowIn + x, P + (redRow ? 2 : 0), work + size_t(x) * 2, work + size_t(x) * 2 + 1,
                                    r, m);
        }
        if (redRow && (y & 63) == 0 && !Progress(4)) {
            fGreenRowCache = nullptr;
            fGreenLanes = nullptr;
            return false;
        }
    }
    fGreenRowCache = nullptr;
    fGreenLanes = nullptr;
    return true;
}

void CDemosaicCorrelat::FinishOutput()
{
    // A scale of 1 keeps every 16-bit sample as it is.
    if (fRGB == nullptr || fRGB->fBuffer.pV == nullptr || fScale == 1.0)
        return;
    // Covers the whole output rectangle, including the margins the passes did not visit.
    for (int32_t y = 0; y < fOutHeight; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(fRGB->GetRow(y));
        for (size_t k = 0; k < size_t(fOutWidth) * 3; ++k)
            row[k] = ToSample(row[k] * fScale);
    }
}
