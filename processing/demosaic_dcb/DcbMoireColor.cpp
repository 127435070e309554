// The moire-assisted pass: inside the cells the moire analysis marks, the colours a site does
// not sample are rebuilt from its own sample and the cell's green-to-red and green-to-blue
// ratios. With the integer colour fill and the two queries of the debug keys that go with
// the DCB output.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbMoire.h"

#include "core/foundation/DebugManager.h"

#include <memory>
#include <utility>

namespace {

// A function-local static is constructed on first use, so a registration made while other files'
// globals are still being initialised finds a live object. Nothing here locks it against a
// demosaic that is reading it.
DcbMoireFactory& Factory()
{
    static DcbMoireFactory factory;
    return factory;
}

// Single precision, truncated toward zero, within 0 .. 65535.
inline uint16_t FloatSample(float v) { return Dcb::ToSample(double(v)); }

}  // namespace

void SetDcbMoireFactory(DcbMoireFactory factory) { Factory() = std::move(factory); }

// Works in place on fImageDir. Each marked pixel is rebuilt from its own site sample and its
// cell's two ratios, never from neighbours, so visiting order cannot change the result. False
// means that no pixel was touched.
bool CDcbInterpolation::DoMoireColor()
{
    uint16_t* image = fImageDir.get();
    std::unique_ptr<CDcbMoireAnalysis> analysis;
    if (Factory() && image != nullptr) {
        sDcbMoireSetup setup;
        setup.width = fBayerWidth;
        setup.height = fBayerHeight;
        setup.bayer = fBayer;
        setup.left = fLeft;
        setup.top = fTop;
        setup.blackSD = double(fBlackSD);
        setup.rect = fRect;
        setup.level = fMode;
        analysis = Factory()(setup);
    }
    if (analysis == nullptr) {
        DebugTrace("DoMoireColor(): no moire analysis");
        return false;
    }
    // The member only borrows the object that the local unique_ptr owns, so every return below
    // must clear it first or it would dangle.
    fMoireAnalysis = analysis.get();
    if (!analysis->Prepare()) {
        DebugTrace("DoMoireColor(): moire analysis not prepared");
        fMoireAnalysis = nullptr;
        return false;
    }
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    for (int32_t r = 2; h >= 4 && r < h - 1; ++r) {
        // Ends the whole pass, not just this row: the rows below keep their colours, and the
        // result is still true.
        if (!analysis->PrepareRow(r))
            break;
        for (int32_t c = 1; c <= w - 2; ++c) {
            double k1 = 0;
            double k2 = 0;
            if (analysis->GetChromaRatios(c, k1, k2) == 0)
                continue;
            uint16_t* px = image + (int64_t(r) * w + c) * 4;
            // The quotients come from the unclamped product; ToSample takes what a tiny or
            // zero ratio gives (infinite, not a number) to 65535 or 0.
            switch (ColorAt(r, c)) {
            case 0: {
                // With red 40000, k1 = 2 and k2 = 1.6, g is 80000: green is stored as 65535, but
                // blue becomes 80000 / 1.6 = 50000. Dividing the stored green would give 40959.
                const double g = px[0] * k1;
                px[1] = Dcb::ToSample(g);
                px[2] = Dcb::ToSample(g / k2);
                break;
            }
            case 1:
                px[0] = Dcb::ToSample(px[1] / k1);
                px[2] = Dcb::ToSample(px[1] / k2);
                break;
            default: {
                const double g = px[2] * k2;
                px[1] = Dcb::ToSample(g);
                px[0] = Dcb::ToSample(g / k1);
                break;
            }
            }
        }
    }
    fMoireAnalysis = nullptr;
    return true;
}

// Fills red and blue from colour differences against green, so green must already be complete at
// every pixel. Both loops read red and blue only at sites that sample them and write them only
// elsewhere, so no result feeds another. The outermost pixel frame is left as it was.
void CDcbInterpolation::DoSimpleColor()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr)
        return;
    auto at = [&](int32_t r, int32_t c, int q) { return float(image[(int64_t(r) * w + c) * 4 + q]); };
    for (int32_t r = 1; r <= h - 2; ++r) {
        // Starts on the row's first red or blue site inside the frame; the four diagonal
        // neighbours of such a site all sample the opposite colour.
        for (int32_t c = (r & 1) ? 1 : 2; c < w - 1; c += 2) {
            const int other = ColorAt(r, c) == 0 ? 2 : 0;
            float sumY = 0;
            float sumG = 0;
            for (const int dr : {-1, 1}) {
                for (const int dc : {-1, 1}) {
                    sumY += at(r + dr, c + dc, other);
                    sumG += at(r + dr, c + dc, 1);
                }
            }
            // Green plus the mean diagonal difference: green 100, sumY 480 and sumG 440 give (400
            // + 480 - 440) / 4 = 110.
            image[(int64_t(r) * w + c) * 4 + other] = FloatSample((4 * at(r, c, 1) + sumY - sumG) * 0.25f);
        }
    }
    for (int32_t r = 1; r <= h - 2; ++r) {
        const int x = (r & 1) ? 2 : 0;  // the colour of the row's sites
        const int y = 2 - x;
        // Now the green sites: the row's own colour x lies to the left and right, the other colour
        // y above and below.
        for (int32_t c = (r & 1) ? 2 : 1; c < w - 1; c += 2) {
            const float g = at(r, c, 1);
            uint16_t* px = image + (int64_t(r) * w + c) * 4;
            px[x] = FloatSample((2 * g + at(r, c - 1, x) + at(r, c + 1, x) - at(r, c - 1, 1) - at(r, c + 1, 1)) * 0.5f);
            px[y] = FloatSample((2 * g + at(r - 1, c, y) + at(r + 1, c, y) - at(r - 1, c, 1) - at(r + 1, c, 1)) * 0.5f);
        }
    }
}

bool CDcbInterpolation::UseDcbRequested() { return gDebugManager->IsKeySet("UseDCB"); }

// Only amount changes, to two thirds truncated toward zero (100 becomes 66); the other three
// references are just read for the trace. Without the key everything stays as passed and the
// result is false.
bool CDcbInterpolation::AdjustSharpnessForDcb(int16_t& amount, int16_t& radius, uint8_t& noiseLimit,
                                              int16_t& darkLimit)
{
    if (!gDebugManager->IsKeySet("DCBAdjustSharpness"))
        return false;
    amount = int16_t(2 * int32_t(amount) / 3);
    if (Dcb::TruncateToInt(gDebugManager->GetDouble("LogDCB", 0)) >= 3) {
        DebugTrace("unsharp Amount=%d Radius=%d NoiseLimit=%d DarkLimit=%d", int(amount), int(radius), int(noiseLimit),
                   int(darkLimit));
    }
    return true;
}
