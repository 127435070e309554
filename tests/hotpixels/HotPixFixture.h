#pragma once
// Small fixtures of the hot-pixel tests: a 9 x 9 Bayer neighbourhood around one site with
// its colours laid out as around a red/blue or a green centre, the parameters the noise layer
// gives its passes, and a way to call any entry kernel by name.

#include "processing/hotpixels/HotPixelNr.h"
#include "support/DebugKeys.h"

#include "core/foundation/DebugManager.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace lgtest {

enum class eKernel { kRBTwin, kRB, kGTwin, kGTwinWide, kG, kGWide };

inline bool IsGreen(eKernel k)
{
    return k != eKernel::kRBTwin && k != eKernel::kRB;
}

inline bool IsTwin(eKernel k)
{
    return k == eKernel::kRBTwin || k == eKernel::kGTwin || k == eKernel::kGTwinWide;
}

inline const char* KernelName(eKernel k)
{
    switch (k) {
    case eKernel::kRBTwin: return "HotPixTestRBTwin";
    case eKernel::kRB: return "HotPixTestRB";
    case eKernel::kGTwin: return "HotPixTestGTwin";
    case eKernel::kGTwinWide: return "HotPixTestGTwinWide";
    case eKernel::kG: return "HotPixTestG";
    case eKernel::kGWide: return "HotPixTestGWide";
    }
    return "";
}

/// A 9 x 9 neighbourhood, centre at (4, 4). Colour classes relative to the centre: 0 the
/// centre's colour, 1 and 2 the others (green and the other non-green at a red/blue centre;
/// H and V at a green centre).
struct sPatch {
    static constexpr int kSide = 9;
    uint16_t work[kSide * kSide] = {};
    uint16_t out[kSide * kSide] = {};

    static int ColourClass(bool greenCentre, int dy, int dx)
    {
        const bool ey = (dy & 1) == 0, ex = (dx & 1) == 0;
        if (!greenCentre)
            return ey && ex ? 0 : (ey != ex ? 1 : 2);
        return ey == ex ? 0 : (ey ? 1 : 2);
    }
    void Fill(bool greenCentre, uint16_t own, uint16_t second, uint16_t third)
    {
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int c = ColourClass(greenCentre, dy, dx);
                At(dy, dx) = c == 0 ? own : (c == 1 ? second : third);
            }
        Sync();
    }
    uint16_t& At(int dy, int dx) { return work[(4 + dy) * kSide + 4 + dx]; }
    uint16_t& Out(int dy, int dx) { return out[(4 + dy) * kSide + 4 + dx]; }
    const uint16_t* Centre() const { return &work[4 * kSide + 4]; }
    uint16_t* OutCentre() { return &out[4 * kSide + 4]; }
    /// The output starts as a copy of the work image, as in a run.
    void Sync() { std::memcpy(out, work, sizeof work); }
};

/// The parameters of one pass, with the noise layer's usual values as defaults.
struct sPassParams {
    bool twin = false;
    bool noCross = false;
    int32_t bias = 0;
    int32_t blackOfs = 0;
    bool darkInterpolation = false;
    int32_t pass = 0;
    bool capThresholds = false;
    double blackSd = 20.0;
    double exposureWeight = 0.35;
    double sdFactUpper = 3.0;
    double gain = 1.0;
    double absMeanDiffFact = 2.0;
    double capSdFact = 10.0;
};

inline std::unique_ptr<CHotPixelNr> MakeHotPixelNr(const sPassParams& p)
{
    return std::make_unique<CHotPixelNr>(p.twin, p.noCross, p.bias, p.blackOfs, p.darkInterpolation, p.pass,
                                         p.capThresholds, p.blackSd, p.exposureWeight, p.sdFactUpper, p.gain,
                                         p.absMeanDiffFact, p.capSdFact);
}

/// An object set up to decide the centre of a patch.
inline std::unique_ptr<CHotPixelNr> MakePatchObject(const sPassParams& p)
{
    auto nr = MakeHotPixelNr(p);
    nr->SetGeometry(sPatch::kSide, sPatch::kSide, sPatch::kSide, sPatch::kSide);
    nr->fCurX = 4;
    nr->fCurY = 4;
    return nr;
}

/// Calls the entry kernel with the thresholds the object's run would use.
inline void CallKernel(CHotPixelNr& nr, eKernel k, sPatch& patch, int32_t phase = 1)
{
    const sHotPixThresholds t = nr.ComputeThresholds();
    const uint16_t* c = patch.Centre();
    uint16_t* o = patch.OutCentre();
    switch (k) {
    case eKernel::kRBTwin: nr.HotPixTestRBTwin(c, t.diffThr, t.hotPixThr, t.negDiff, t.brightFloor, o); break;
    case eKernel::kRB: nr.HotPixTestRB(c, t.diffThr, t.hotPixThr, t.negDiff, t.brightFloor, o); break;
    case eKernel::kGTwin: nr.HotPixTestGTwin(c, t.diffThr, t.hotPixThr, t.negDiff, t.brightFloor, o, phase); break;
    case eKernel::kGTwinWide:
        nr.HotPixTestGTwinWide(c, t.diffThr, t.hotPixThr, t.negDiff, t.brightFloor, o, phase);
        break;
    case eKernel::kG: nr.HotPixTestG(c, t.diffThr, t.hotPixThr, t.negDiff, t.brightFloor, o, phase); break;
    case eKernel::kGWide: nr.HotPixTestGWide(c, t.diffThr, t.hotPixThr, t.negDiff, t.brightFloor, o, phase); break;
    }
}

}  // namespace lgtest
