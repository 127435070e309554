// The main pass of the DCB method: the border fill, the two candidates, the direction
// decision, the fixed sequence of map steps and green corrections with the colour passes
// between them, the green blur and the enhancement passes; and the noise-reducing pre-pass
// that may run before it. The stages are the object's other members; this file fixes their
// order, switches and counts, the direction trace and the dumps.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// True when the debug key is present at all. Its value is not read here, so a key counts as set
// whatever it holds.
bool KeySet(const char* key) { return gDebugManager->IsKeySet(key); }

// The work image as the dumps show it: red, green and blue, the direction code left out.
void DumpImage(const CDcbInterpolation& d, const char* name)
{
    CGenImage::DumpRawBuffer(d.fDirWidth, d.fDirHeight, d.fImageDir.get(), name, 4, 3);
}

// A null map is skipped, so callers can pass an optional buffer without testing it. `removed` is
// the index of the channel left out of the dump, and -1 leaves out none.
void DumpMap(const CDcbInterpolation& d, const float* map, const char* name, int32_t channels, int32_t removed,
             float scale = 1024, bool absolute = true)
{
    if (map != nullptr)
        CGenImage::DumpRawFloatBuffer(d.fDirWidth, d.fDirHeight, map, name, channels, removed, scale, absolute);
}

// A two-float map as two dumps, one per channel.
void DumpMapPair(const CDcbInterpolation& d, const float* map, const char* first, const char* second)
{
    // Of the two interleaved channels, removing index 1 leaves the first for this dump, and
    // removing index 0 leaves the second for the next.
    DumpMap(d, map, first, 2, 1);
    DumpMap(d, map, second, 2, 0);
}

}  // namespace

// Gives each pixel in a frame `width` pixels wide the two colours its sensor site lacks, each as
// the mean of the sites of that colour in the surrounding 3x3 window. Only sites' own samples are
// read and only the other colours are written, so the image can be filled in place and in any
// order. A null image or a width of 0 or less changes nothing.
void CDcbInterpolation::FillBorder(int32_t width)
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr || width <= 0)
        return;
    auto fill = [&](int32_t r, int32_t c) {
        int32_t sum[3] = {0, 0, 0};
        int32_t count[3] = {0, 0, 0};
        // The window is cut at the image's edges, so a corner pixel averages over 4 pixels instead
        // of 9.
        for (int32_t rr = std::max(0, r - 1); rr <= std::min(h - 1, r + 1); ++rr) {
            for (int32_t cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); ++cc) {
                const int colour = ColorAt(rr, cc);
                sum[colour] += image[(int64_t(rr) * w + cc) * 4 + colour];
                ++count[colour];
            }
        }
        const int own = ColorAt(r, c);
        uint16_t* px = image + (int64_t(r) * w + c) * 4;
        for (int q = 0; q < 3; ++q) {
            // The own sample is kept, and a colour with no site in the window keeps its old value,
            // which also avoids a division by zero. The mean is truncated: samples 10 and 11 give
            // 21 / 2 = 10.
            if (q != own && count[q] > 0)
                px[q] = uint16_t(sum[q] / count[q]);  // a mean of 16-bit samples stays in range
        }
    };
    for (int32_t r = 0; r < h; ++r) {
        // Rows of the top and bottom bands are filled across their whole length. Rows between them
        // need only their two ends.
        if (r < width || r >= h - width) {
            for (int32_t c = 0; c < w; ++c)
                fill(r, c);
            continue;
        }
        for (int32_t c = 0; c < std::min(width, w); ++c)
            fill(r, c);
        // Starting no earlier than `width` keeps narrow images from being filled twice: with w =
        // 10 and width = 6 the left part covers columns 0 to 5 and the right part starts at max(6,
        // 4) = 6.
        for (int32_t c = std::max(width, w - width); c < w; ++c)
            fill(r, c);
    }
}

// Runs map step k with the variant chosen by fSelectFixMap. The switches are bit masks with one
// bit a step: fFixMap = 5 (binary 101) turns `fix` on for steps 0 and 2 only. A selector outside 0
// to 3 leaves the map untouched.
void CDcbInterpolation::RunMapStep(int32_t k)
{
    const bool fix = (fFixMap >> k) & 1;
    switch (fSelectFixMap) {
    case 0: DoMapOrg(k); break;
    case 1: DoMapTest(k, fix, fMapCol[k], (fMapTestBc >> k) & 1, (fMapTestSd >> k) & 1); break;
    case 2: DoMapCovar(k, fix, fMapCol[k]); break;
    case 3: DoMap(k, fix, fMapCol[k]); break;
    default: break;
    }
}

// Runs the direction decider chosen by fDecide and returns whether it has a counterpart for the
// green sites. The cases returning true must match those of RunGreenSiteDecider: a true without a
// case there would silently skip the green sites and also the fallback in Interpolate. Unlisted
// numbers, 9 among them, use DecideHV.
bool CDcbInterpolation::RunDecider()
{
    const float* hor = fImHor.get();
    const float* ver = fImVer.get();
    switch (fDecide) {
    case 1: DecideHVNormDiffSd(hor, ver); return false;
    case 2: DecideHVCorrelation(hor, ver); return false;
    case 3: DecideHVMinColDIffSd(hor, ver); return true;
    case 4: DecideDiffCovar(hor, ver); return true;
    case 5: DecideDiffCovar5r12g4b(hor, ver); return false;
    case 6: DecideDiffCorrelation(hor, ver); return true;
    case 7: DecideHVComposite(hor, ver); return true;
    case 8: DecideGradCDiff(hor, ver); return true;
    case 10: DecideRatioSqCov(hor, ver); return true;
    case 11: DecideGrad2(hor, ver); return false;
    case 100: ForceHorizontal(hor); return false;
    case 101: ForceVertical(ver); return false;
    default: DecideHV(hor, ver); return false;
    }
}

void CDcbInterpolation::RunGreenSiteDecider()
{
    const float* hor = fImHor.get();
    const float* ver = fImVer.get();
    switch (fDecide) {
    case 3: DecideHVMinColDIffSdAtGr(hor, ver); break;
    case 4: DecideDiffCovarAtGr(hor, ver); break;
    case 6: DecideDiffCorrelationAtGr(hor, ver); break;
    case 7: DecideHVCompositeAtGr(hor, ver); break;
    case 8: DecideGradCDiffAtGr(hor, ver); break;
    case 10: DecideRatioSqCovAtGr(hor, ver); break;
    default: break;
    }
}

// Builds fImGradC in stages, each replacing the map with its own result: the gradient, the second
// gradient if fOrderGradient is 2, then the low-pass. The dumps between them show the map as it
// stands at that point.
void CDcbInterpolation::BuildGradientMap()
{
    // These two full gradient maps serve only the dumps and are released before the real map is
    // built, which keeps the peak memory down.
    if (fDumpLevel >= 10) {
        const uint64_t pixels = PixelCount();
        fImGradH = AllocateBuffer<float>(pixels, 3, "fImGradH");
        fImGradV = AllocateBuffer<float>(pixels, 3, "fImGradV");
        if (DoDebugGradients()) {
            DumpMap(*this, fImGradH.get(), "dcbGradH", 3, -1);
            DumpMap(*this, fImGradV.get(), "dcbGradV", 3, -1);
        }
        fImGradH.reset();
        fImGradV.reset();
    }
    fImGradC = DoGradientMap();
    if (fDumpLevel >= 3)
        DumpMapPair(*this, fImGradC.get(), "dcbGradHC", "dcbGradVC");
    if (fOrderGradient == 2) {
        fImGradC = DoSecondGradient(std::move(fImGradC));
        if (fDumpLevel >= 3)
            DumpMapPair(*this, fImGradC.get(), "dcbGrad2HC", "dcbGrad2VC");
    }
    if (fLPGradient > 0) {
        fImGradC = LowpassAbs(fImGradC, fLPGradient, fLPGradient);
        if (fDumpLevel >= 3) {
            char h[32], v[32];
            std::snprintf(h, sizeof h, "dcbGradHLP%d", int(fLPGradient));
            std::snprintf(v, sizeof v, "dcbGradVLP%d", int(fLPGradient));
            DumpMapPair(*this, fImGradC.get(), h, v);
        }
    }
    if (fDumpLevel >= 3 && fImGradC != nullptr) {
        DcbBuffer<float> ratio = DivGradients(fImGradC.get());
        DumpMap(*this, ratio.get(), "dcbDivGrad", 1, -1);
    }
}

// Builds the Bayer and diagonal gradient maps, low-passes both if asked, and hands them to
// DoGreenBlur, diagonal map first. Both live only for this call.
void CDcbInterpolation::BlurGreens()
{
    fImGradB = DoBayerGradient();
    fImGradD = DoDiagonalGradient();
    if (fDumpLevel >= 3) {
        DumpMapPair(*this, fImGradB.get(), "dcbGradBH", "dcbGradBV");
        DumpMapPair(*this, fImGradD.get(), "dcbGradDL", "dcbGradDR");
    }
    if (fLPGradientBlur > 0) {
        fImGradB = LowpassAbs(fImGradB, fLPGradientBlur, fLPGradientBlur);
        fImGradD = LowpassAbs(fImGradD, fLPGradientBlur, fLPGradientBlur);
        if (fDumpLevel >= 3) {
            DumpMapPair(*this, fImGradB.get(), "dcbGradBHBlur", "dcbGradBVBlur");
            DumpMapPair(*this, fImGradD.get(), "dcbGradDLBlur", "dcbGradDRBlur");
        }
    }
    DoGreenBlur(fImGradD.get(), fImGradB.get());
    fImGradD.reset();
    fImGradB.reset();
}

// Runs the whole method on fImageDir. The candidate buffers fImHor and fImVer must be allocated
// beforehand: they are filled here but not allocated, and they are released at the end, so another
// run needs them set up again. The result is true on every path.
bool CDcbInterpolation::Interpolate(int32_t iterations, int32_t enhance)
{
    if (fGammaGrad > 0)
        BuildGradientMap();
    FillBorder(6);
    BuildCandidateHor(fImHor.get());
    if (fDumpLevel >= 3)
        DumpMap(*this, fImHor.get(), "dcbhor", 3, -1, 1, false);
    BuildCandidateVer(fImVer.get());
    if (fDumpLevel >= 3)
        DumpMap(*this, fImVer.get(), "DcbVer", 3, -1, 1, false);

    const bool hasGreenSiteDecider = RunDecider();
    if (fInterpolateAtGr) {
        if (hasGreenSiteDecider) {
            RunGreenSiteDecider();
        } else {
            // Without colours at the green sites the map test and the colour variants that
            // read them have nothing to go on.
            if (!KeySet("DcbSelectFixMap") && fSelectFixMap == 1) {
                DebugTrace("Dcb no initial color direction interpolation @ green; resetting SelectFixMap (%d) to %d", 1,
                           0);
                // The member itself is changed, so every later RunMapStep takes DoMapOrg. A
                // selector set by its debug key is left as the user chose it.
                fSelectFixMap = 0;
            }
            if (!KeySet("DcbMultColorAfter") && (fMultColorAfter == 3 || fMultColorAfter == 4)) {
                DebugTrace("Dcb no initial color direction interpolation @ green; resetting MultColorAfter (%d) to %d",
                           int(fMultColorAfter), 0);
                fMultColorAfter = 0;
            }
        }
    }
    // The gradient map is released once the deciders have run, before the optional trace buffer is
    // allocated.
    fImGradC.reset();
    if (fDumpLevel >= 2) {
        char name[32];
        std::snprintf(name, sizeof name, "Decide%dHV", int(fDecide));
        DumpImage(*this, name);
    }
    ImageToColorPlane(fImRB.get(), fImageDir.get());

    const bool traceDir = KeySet("DcbtraceDir");
    const bool traced = traceDir || KeySet("DcbTraceCorrect");
    if (traced) {
        fTrace = AllocateBuffer<uint8_t>(PixelCount(), 3, "fTrace");
        Dcb::FillFromKey({{fTrace.get(), PixelCount() * 3}});
    }
    // Slot 0 is filled once, after the decision, while slots 1 and 2 are refilled as the steps go
    // on. For the MapFirst dump they are filled after the iterations and after map step 1, for
    // MapSecond after map steps 2 and 5.
    auto trace = [&](int32_t slot) {
        if (traceDir)
            FillTraceDirection(fImageDir.get(), slot, fTrace.get());
    };
    auto dumpTrace = [&](const char* name) {
        if (traced && fTrace != nullptr)
            CGenImage::DumpRawByteBuffer(fDirWidth, fDirHeight, fTrace.get(), name, 3, -1);
    };
    auto dump = [&](int32_t level, const char* name) {
        if (fDumpLevel >= level)
            DumpImage(*this, name);
    };
    trace(0);

    if (KeySet("DcbDecideOnly")) {
        DoColor();
    } else {
        // The count goes up by two a round, so iterations = 5 gives three rounds (i = 0, 2, 4) and
        // 0 gives none.
        for (int32_t i = 0; i < iterations; i += 2) {
            for (int32_t n = 0; n < fNyquist; ++n)
                DoNyquist();
            if (fDumpLevel >= 4) {
                char name[32];
                std::snprintf(name, sizeof name, "Nyquist3i%d", int(i));
                DumpImage(*this, name);
            }
            // The map step comes first because the green correction weights its vertical and
            // horizontal means by the direction codes.
            RunMapStep(0);
            DoCorrection(2, 0);
        }
        trace(1);
        if (traced)
            DumpImage(*this, "DoIter");
        DoColor();
        dump(4, "DAColor");
        // Any fPp other than 0 or 1 skips this step.
        if (fPp == 0) {
            DoPp();
            dump(4, "DoPp");
        } else if (fPp == 1) {
            DoPpInterpolOnly();
            dump(4, "DoPpInterpolOnly");
        }
        RunMapStep(1);
        trace(2);
        dumpTrace("MapFirst");
        // Only this first correction after the colour pass can be swapped for the contrast form;
        // the later ones are fixed.
        if (fContrastCorr)
            DoContrastCorrection(1);
        else
            DoCorrection(2, 1);
        dump(4, "DoCorrection2");
        RunMapStep(2);
        trace(1);
        DoCorrection(2, 2);
        dump(4, "Do3Correction");
        RunMapStep(3);
        DoCorrection(2, 0);
        dump(4, "Do4Correction");
        RunMapStep(4);
        DoCorrection(2, 1);
        dump(4, "Do5Correction");
        // With this key set the run ends on the corrected greens: fImRB is not copied back, and
        // the blur, final colour pass and enhancement are skipped.
        if (!KeySet("DcbStopatDo5Correction")) {
            RunMapStep(5);
            trace(2);
            dumpTrace("MapSecond");
            ColorPlaneToImage(fImRB.get());
            if (fRefBefColor) {
                DoRefined(2);
                dump(2, "DoPreRef");
            }
            if (fBlurLim > 0)
                BlurGreens();
            // Red and blue are interpolated anew here, since the greens may have changed since the
            // last colour pass.
            DoColor();
            dump(4, "DoAColor");
            for (int32_t r = 0; r < enhance; ++r) {
                DoRefined(2);
                dump(2, "DoRef");
                if (fUseChromaFilt > 0) {
                    DoColorFull();
                    if (fDumpLevel >= 4) {
                        char name[32];
                        std::snprintf(name, sizeof name, "DoColorFull%d", int(r));
                        DumpImage(*this, name);
                    }
                }
                if (!fNoHVColorFilter)
                    DoHVColorFilter();
            }
            if (fMode > 0 && !KeySet("DcbNoMoireDetect"))
                DoMoireColor();
        }
    }

    fImCorrHor.reset();
    fImCorrVer.reset();
    fImNotDirInd.reset();
    fImGradRatio.reset();
    fImDiffMeanHor.reset();
    fImDiffMeanVer.reset();
    fImVer.reset();
    fImHor.reset();
    fImRB.reset();
    return true;
}

// Level 2 and above runs the full form, with a colour pass and chroma smoothing after the
// correction. Any lower level, 0 included, runs the light form, so a caller wanting no reduction
// must not call this.
void CDcbInterpolation::FbddNoiseReduction(int32_t level)
{
    FillBorder(4);
    if (level >= 2) {
        if (fLogLevel > 2)
            DebugTrace("FBDD full noise reduction...");
        FbddGreen();
        FbddColorFull();
        FbddCorrection();
        DoColor();
        // The chroma smoothing needs 24 bytes a pixel; without them the pass ends here.
        DcbBuffer<double> lch = AllocateBuffer<double>(PixelCount(), 3, "FbddNoiseReduction()");
        if (lch != nullptr) {
            RgbToLch(lch.get());
            // The second pass smooths the result of the first, in the same buffer.
            FbddChromaCorrection(lch.get());
            FbddChromaCorrection(lch.get());
            LchToRgb(lch.get());
        }
        return;
    }
    if (fLogLevel > 2)
        DebugTrace("FBDD noise reduction...");
    FbddGreen();
    FbddColorFull();
    if (fDumpLevel > 3)
        DumpImage(*this, "FbddColorFull");
    FbddCorrection();
}
