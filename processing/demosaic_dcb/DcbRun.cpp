// The entry of the DCB object: the checks of what the caller handed over, the white balance
// of the crop into the work image, the noise-reducing pre-pass and the main pass, and the copy
// of the requested rectangle into the caller's buffer in its orientation.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <cmath>

// The first failing check logs its reason and ends the run. Run calls this ahead of WhiteBalance,
// so a refusal here comes before any sample has been scaled.
bool CDcbInterpolation::CheckRunInput() const
{
    if (fBayer == nullptr || fOut == nullptr) {
        DebugTrace("Error! CDcbInterpolation::Run() no %s buffer", fBayer == nullptr ? "Bayer" : "output");
        return false;
    }
    if (fOrientation != 0 && fOrientation != 90 && fOrientation != 180 && fOrientation != 270) {
        DebugTrace("Error! CDcbInterpolation::Run() orientation %d refused", int(fOrientation));
        return false;
    }
    // The rectangle, in 64 bits: it must lie inside the crop at its offsets.
    const int64_t width = int64_t(fRect.right) - fRect.left;
    const int64_t height = int64_t(fRect.bottom) - fRect.top;
    // The size must equal fRgbWidth x fRgbHeight because CopyOut loops over those two, not over
    // fRect. The offsets count from the crop's corner: at fLeft = 16 a rectangle 100 wide needs
    // fDirWidth of at least 116.
    if (width < 1 || height < 1 || width != fRgbWidth || height != fRgbHeight || fLeft < 0 || fTop < 0 ||
        int64_t(fLeft) + width > fDirWidth || int64_t(fTop) + height > fDirHeight) {
        DebugTrace("Error! CDcbInterpolation::Run() rectangle %lld x %lld at %d, %d does not fit the crop %d x %d",
                   (long long)width, (long long)height, int(fLeft), int(fTop), int(fDirWidth), int(fDirHeight));
        return false;
    }
    // One infinite or NaN gain refuses the run; zero and negative gains pass.
    for (const double gain : fGains) {
        if (!std::isfinite(gain)) {
            DebugTrace("Error! CDcbInterpolation::Run() white balance %g %g %g refused", fGains[0], fGains[1],
                       fGains[2]);
            return false;
        }
    }
    return true;
}

// Scales each sample by its colour's gain and stores it twice: back into fBayer, and into its own
// colour's word of the four-word pixel in fImageDir. The other three words are left as they were.
// Because fBayer is overwritten, a second call on the same samples would apply the gains twice.
void CDcbInterpolation::WhiteBalance()
{
    const int32_t w = fBayerWidth;
    uint16_t* image = fImageDir.get();
    for (int32_t r = 0; r < fBayerHeight; ++r) {
        uint16_t* row = fBayer + int64_t(r) * w;
        uint16_t* out = image + int64_t(r) * w * 4;
        // Along a row the colours alternate with a period of two, so two lookups serve the whole
        // row and c & 1 picks between them.
        const double gains[2] = {fGains[ColorAt(r, 0)], fGains[ColorAt(r, 1)]};
        const int colours[2] = {ColorAt(r, 0), ColorAt(r, 1)};
        for (int32_t c = 0; c < w; ++c) {
            // ToSample truncates and limits to 0 .. 65535: 1001 at gain 1.5 gives 1501, and 40000
            // at gain 2 gives 65535.
            const uint16_t v = Dcb::ToSample(double(row[c]) * gains[c & 1]);
            row[c] = v;
            out[int64_t(c) * 4 + colours[c & 1]] = v;
        }
    }
}

// Writes the output without row padding: rw pixels a row for 0 and 180 degrees, rh pixels a row
// for the quarter turns. The work image is read at fDirWidth pixels a row, starting fTop rows down
// and fLeft pixels in.
void CDcbInterpolation::CopyOut() const
{
    const uint16_t* image = fImageDir.get();
    const int32_t w = fDirWidth;
    const int32_t rw = fRgbWidth;
    const int32_t rh = fRgbHeight;
    // Pixel (row, column) of the requested rectangle.
    auto source = [&](int32_t row, int32_t column) { return image + ((int64_t(fTop) + row) * w + fLeft + column) * 4; };
    // The fourth word of a work pixel is not copied.
    auto put = [&](int64_t n, const uint16_t* px) {
        fOut[n * 3] = px[0];
        fOut[n * 3 + 1] = px[1];
        fOut[n * 3 + 2] = px[2];
    };
    // One sample a pixel here, and the return comes before the orientation switch, so this plane
    // is stored unrotated.
    if (fGreenOnly) {
        for (int32_t y = 0; y < rh; ++y) {
            for (int32_t x = 0; x < rw; ++x)
                fOut[int64_t(y) * rw + x] = source(y, x)[1];
        }
        return;
    }
    switch (fOrientation) {
    case 0:
        for (int32_t y = 0; y < rh; ++y) {
            for (int32_t x = 0; x < rw; ++x)
                put(int64_t(y) * rw + x, source(y, x));
        }
        break;
    case 180:
        for (int32_t y = 0; y < rh; ++y) {
            // With rw = 3 and rh = 2, source pixel (0, 0) lands at 1 * 3 + 2 = 5, the last place.
            for (int32_t x = 0; x < rw; ++x)
                put(int64_t(rh - 1 - y) * rw + (rw - 1 - x), source(y, x));
        }
        break;
    case 90:
        // A quarter turn clockwise: rh pixels wide, rw rows; the bottom-left pixel goes first.
        for (int32_t y = 0; y < rw; ++y) {
            // With rw = 3 and rh = 2, the first output row takes source pixels (1, 0) and (0, 0),
            // the second (1, 1) and (0, 1).
            for (int32_t x = 0; x < rh; ++x)
                put(int64_t(y) * rh + x, source(rh - 1 - x, y));
        }
        break;
    default:
        // 270, a quarter turn counter-clockwise: the top-right pixel goes first.
        for (int32_t y = 0; y < rw; ++y) {
            // With rw = 3 and rh = 2, the first output row takes source pixels (0, 2) and (1, 2),
            // the second (0, 1) and (1, 1).
            for (int32_t x = 0; x < rh; ++x)
                put(int64_t(y) * rh + x, source(x, rw - 1 - y));
        }
        break;
    }
}

// Each step works on what the one before left in fImageDir, so their order is fixed. False comes
// back only from the checks ahead of WhiteBalance; once the samples are scaled the run goes
// through to the copy.
bool CDcbInterpolation::Run()
{
    if (fLogLevel >= 1) {
        DebugTrace("DCB demosaicing dec=%d Col=%d Iterations=%d Enhance=%d Nyquist=%d Pp=%d FixMap=%d/%d BlurLim=%g "
                   "BlackSD=%d",
                   int(fDecide), int(fCol), int(fIterations), int(fEnhance), int(fNyquist), int(fPp), int(fFixMap),
                   int(fSelectFixMap), fBlurLim, int(fBlackSD));
    }
    // The end of a successful run releases this image, so a repeated call stops here unless it has
    // been allocated again.
    if (fImageDir == nullptr) {
        DebugTrace("DCB demosaicing not enough memory fImageDir=NULL - aborting");
        return false;
    }
    if (!CheckBuffers() || !CheckRunInput())
        return false;
    WhiteBalance();
    if (fDumpLevel >= 9)
        CGenImage::DumpRawBuffer(fDirWidth, fDirHeight, fImageDir.get(), "inputdcb", 4, 3);
    // The pre-pass changes the work image that Interpolate then starts from, so it has to come
    // first; levels below 1 skip it.
    if (fFbddLevel >= 1)
        FbddNoiseReduction(fFbddLevel);
    Interpolate(fIterations, fEnhance);
    if (fDumpLevel >= 1)
        CGenImage::DumpRawBuffer(fDirWidth, fDirHeight, fImageDir.get(), "dcbimage", 4, 3);
    if (gDebugManager->IsKeySet("LogMargin")) {
        DebugTrace("dcb orientation=%d left=%d right=%d RGB:W=%d H=%d Bayer:W=%d H=%d", int(fOrientation), int(fLeft),
                   int(fTop), int(fRgbWidth), int(fRgbHeight), int(fDirWidth), int(fDirHeight));
    }
    CopyOut();
    // Released only after CopyOut, which still reads from it.
    fImageDir.reset();
    return true;
}
