/*
 * Holds the settings and the memory of one demosaicing object, from construction to destruction.
 * The constructor turns debug keys, mode, sensor type and noise level into plain members, then
 * allocates the work buffers; a refused crop leaves sizes of 0, a failed allocation leaves a null
 * buffer, and CheckBuffers tells both from a usable object. Large blocks pass through a
 * process-wide cache with a single spare, shared by the objects of all threads under one mutex.
 * AllocateZeroed takes the spare out, ReleaseBuffer puts a block in, and the destructor of the
 * last object empties it.
 */
#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <utility>

namespace {

// The large blocks AllocateZeroed handed out (those it can track) and the one kept for reuse.
// Constant-initialised, so that blocks freed while the program ends still find them.
struct sLargeBlock {
    void* data = nullptr;
    uint64_t bytes = 0;
};
// A block that finds the table full is simply not recorded. It still works, but its release frees
// it instead of keeping it as the spare.
constexpr int kTrackedBlocks = 64;
std::mutex gBlocksMutex;  // guards gTracked, gSpare and gObjects
sLargeBlock gTracked[kTrackedBlocks];
sLargeBlock gSpare;
int gObjects = 0;  // objects alive; the spare is kept only while there are some

// Records a block in the first empty slot, null data marking a slot as empty. ReleaseBuffer looks
// the block up here to learn its size, which the bare pointer does not carry.
void Track(void* data, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(gBlocksMutex);
    for (sLargeBlock& block : gTracked) {
        if (block.data == nullptr) {
            block = {data, bytes};
            return;
        }
    }
}

using Dcb::TruncateToInt;

bool KeySet(const char* key) { return gDebugManager->IsKeySet(key); }

// A side of the requested rectangle; one that an int cannot hold becomes -1, which Run refuses.
int32_t RectSide(int32_t low, int32_t high)
{
    // The subtraction is done in 64 bits because the sides may lie at opposite ends of the int
    // range: low -1 and high 2147483647 give 2147483648, which does not fit and becomes -1.
    const int64_t side = int64_t(high) - low;
    return side > std::numeric_limits<int32_t>::max() || side < std::numeric_limits<int32_t>::min() ? -1
                                                                                                     : int32_t(side);
}

double KeyValue(const char* key) { return gDebugManager->GetDouble(key, 0); }

// An absent key leaves the member alone, so the initial values in the class definition serve as
// the defaults. ReadDouble works the same way.
void ReadInt(const char* key, int32_t& member)
{
    if (KeySet(key))
        member = TruncateToInt(KeyValue(key));
}

void ReadDouble(const char* key, double& member)
{
    if (KeySet(key))
        member = KeyValue(key);
}

}  // namespace

namespace Dcb {

void FillFromKey(std::initializer_list<std::pair<void*, uint64_t>> buffers)
{
    if (!KeySet("FillDcb"))
        return;
    // Only the low byte counts, so -1 and 255 both fill with 0xFF. That turns every float into a
    // NaN and every 16-bit sample into 65535, which makes reads of unwritten elements stand out.
    const int fill = TruncateToInt(KeyValue("FillDcb")) & 0xFF;
    for (const auto& [buffer, bytes] : buffers) {
        // A buffer whose allocation failed arrives here as null and is passed over.
        if (buffer != nullptr)
            std::memset(buffer, fill, size_t(bytes));
    }
}

}  // namespace Dcb

CDcbInterpolation::CDcbInterpolation(int32_t bayerWidth, int32_t bayerHeight, uint16_t* bayer, const CXRect& rect,
                                     int32_t left, double gainScale, double noiseLevel, int32_t top,
                                     int32_t orientation, int32_t sensorType, double gainRed, double gainGreen,
                                     double gainBlue, int32_t fbddLevel, int32_t colorNoiseIndex, int32_t mode,
                                     uint16_t* out, bool greenOnly)
    : fBayerWidth(bayerWidth), fBayerHeight(bayerHeight), fLeft(left), fTop(top),
      fRgbWidth(RectSide(rect.left, rect.right)), fRgbHeight(RectSide(rect.top, rect.bottom)), fRect(rect),
      fOrientation(orientation), fBayer(bayer), fOut(out),
      fGreenOnly(greenOnly), fColorNoiseIndex(colorNoiseIndex), fMode(mode), fFbddLevel(fbddLevel),
      fGains{gainRed, gainGreen, gainBlue}, fGainScale(gainScale)
{
    {
        // Counted before any buffer is requested, so that blocks given back during this object's
        // life find the count above 0 and can be kept.
        std::lock_guard<std::mutex> lock(gBlocksMutex);
        ++gObjects;
    }
    // The noise level comes from the capture: anything that is not a usable number counts as
    // the floor of 16, and a level beyond the 16-bit range is held there.
    if (std::isnan(noiseLevel) || noiseLevel < 16)
        fBlackSD = 16;
    else
        fBlackSD = noiseLevel >= 65535 ? 65535 : int32_t(noiseLevel);
    // Must follow the assignment of fBlackSD, which caps or scales two of the settings. The mode,
    // colour noise index and gains it also reads come from the initialiser list.
    ReadSettings(sensorType);
    AllocateWorkBuffers();
}

// This body runs before the members are destroyed. For the last object the count is therefore
// already 0 when its buffers reach ReleaseBuffer, and they are freed; were the count lowered
// later, one could end up as a spare that no destructor would collect.
CDcbInterpolation::~CDcbInterpolation()
{
    void* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(gBlocksMutex);
        if (--gObjects == 0)
            spare = std::exchange(gSpare, sLargeBlock{}).data;
    }
    std::free(spare);
}

void sDcbFree::operator()(void* p) const { CDcbInterpolation::ReleaseBuffer(p); }

// A tracked block takes the place of the spare while objects exist, and whatever p then holds is
// freed at the end. Small or untracked blocks are not found in the table and go straight to free.
void CDcbInterpolation::ReleaseBuffer(void* p)
{
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(gBlocksMutex);
        for (sLargeBlock& block : gTracked) {
            if (block.data != p)
                continue;
            // The slot is emptied in the same step, since the allocator may later hand out the
            // same address for a block of another size.
            const sLargeBlock given = std::exchange(block, sLargeBlock{});
            // The block kept before is freed instead.
            if (gObjects > 0)
                p = std::exchange(gSpare, given).data;
            break;
        }
    }
    // Called outside the lock, so that returning many pages does not hold up other threads. If
    // there was no earlier spare, p is null here and free does nothing.
    std::free(p);
}

double CDcbInterpolation::GetSensorAlpha(int mode, int sensorType)
{
    double alpha = 0.000001;
    if (KeySet("DcbOptSensor")) {
        // For mode 1, sensor types 1 to 5 go back to 0.000001 and type 6 gets 0.000004; in other
        // modes type 6 gets 0.0000001. A set "DcbAlpha" replaces the result, whether or not
        // "DcbOptSensor" is set.
        alpha = mode == 1 ? 0.00004 : 0.000001;
        if (sensorType >= 1 && sensorType <= 5)
            alpha = 0.000001;
        else if (sensorType == 6)
            alpha /= 10;
    }
    ReadDouble("DcbAlpha", alpha);
    return alpha;
}

double CDcbInterpolation::GetSensorBlurLim(int mode, int sensorType)
{
    double limit = 2.2;
    if (KeySet("DcbOptSensor")) {
        static constexpr double kByMode[5] = {1.8, 1.4, 1.0, 0.5, 0.0};
        // The mode picks the base limit and the sensor type then adjusts it: mode 2 with sensor
        // type 4 gives 1.4 x 1.4 = 1.96, while type 13 gives 0 in any mode.
        limit = mode >= 1 && mode <= 5 ? kByMode[mode - 1] : 2.2;
        if (sensorType > 16 || sensorType == 0 || sensorType == 13 || sensorType == 15)
            limit = 0;
        else if (sensorType == 4)
            limit *= 1.4;
    }
    ReadDouble("DcbBlurLim", limit);
    return limit;
}

// Works in three stages whose order matters: keys over the defaults, then mode adjustments for
// what no key has set, then values derived from the outcome. It multiplies fGains in place, so it
// may run only once per object.
void CDcbInterpolation::ReadSettings(int32_t sensorType)
{
    ReadInt("dumpDCB", fDumpLevel);
    // Switches depend on IsKeySet alone; the number stored under the key is not read. Those
    // assigned with a negation are on until their key is set.
    fCountCorr = KeySet("DCBCountCorr");
    fInterpolateAtGr = !KeySet("DCBNoInterpolateAtGr");
    fRefBefColor = !KeySet("DCBNoRefBefColor");
    ReadInt("logDCB", fLogLevel);
    fUseOldRefinement = KeySet("DCBUseOldRefinement");
    ReadInt("DcbDecide", fDecide);
    ReadInt("DcbIniInt", fIniInt);
    ReadInt("DcbCol", fCol);
    ReadInt("DcbMapTestBc", fMapTestBc);
    ReadInt("DcbMapTestSd", fMapTestSd);
    ReadInt("DcbHVDiffParm", fHVDiffParm);
    static const char* const kMapColKeys[6] = {"DcbMapCol0", "DcbMapCol1", "DcbMapCol2",
                                               "DcbMapCol3", "DcbMapCol4", "DcbMapCol5"};
    for (int i = 0; i < 6; ++i)
        ReadInt(kMapColKeys[i], fMapCol[i]);
    ReadInt("DCBiter", fIterations);
    ReadInt("DCBenh", fEnhance);
    ReadInt("DCBNyquist", fNyquist);
    ReadInt("DCBChromaMinMax", fChromaMinMax);
    fChromaRelative = !KeySet("DCBNoChromaRelative");
    fForceBayRB = KeySet("DcbForceBayRB");
    fChromaFiltConstLum = KeySet("DcbChromaFiltConstLum");
    fChromaFiltConstLumHV = !KeySet("DcbNoChromaFiltConstLumHV");
    fChromaFiltNoSat = !KeySet("DcbChromaFiltAllowSat");
    fCDiffMeanSqrt = KeySet("DcbCDiffMeanSqrt");
    ReadInt("DcbUseChromaFilt", fUseChromaFilt);
    ReadInt("DcbSelectFixMap", fSelectFixMap);
    ReadInt("DcbMultColor", fMultColor);
    ReadInt("DcbMultColorAfter", fMultColorAfter);
    ReadInt("DcbMultColConf", fMultColConf);
    ReadInt("DcbCorrectionWeight", fCorrectionWeight);
    fContrastCorr = KeySet("DcbContrastCorr");
    fNoHVColorFilter = KeySet("DcbNoHVColorFilter");
    fUseAntiCorr = KeySet("DcbUseAntiCorr");
    fUseCov = KeySet("DcbUseCov");
    fNoMeanRGBNorm = KeySet("DcbNoMeanRGBNorm");
    ReadInt("DcbOrderGradient", fOrderGradient);
    ReadInt("DcbLPGradient", fLPGradient);
    ReadInt("DcbLPGradientBlur", fLPGradientBlur);
    ReadInt("DcbFixMap", fFixMap);
    ReadInt("dcbLpChrKenSize", fLpChrKenSize);
    ReadDouble("DcbBeta", fBeta);
    ReadDouble("DcbAlphaSqCov", fAlphaSqCov);
    ReadDouble("DcbBetaSqCov", fBetaSqCov);
    ReadDouble("DcbGammaSqCov", fGammaSqCov);
    ReadDouble("DcbHVCorrGreenAlpha", fHVCorrGreenAlpha);
    ReadDouble("DcbHVSdRBDiffAlpha", fHVSdRBDiffAlpha);
    ReadDouble("DcbCDiffSdXAlpha", fCDiffSdXAlpha);
    ReadDouble("DcbCDiffMnSumAlpha", fCDiffMnSumAlpha);
    ReadDouble("DcbAlphaGrad", fAlphaGrad);
    ReadDouble("DcbCDiffMnXAlpha", fCDiffMnXAlpha);
    ReadDouble("DcbAntiCorrFactor", fAntiCorrFactor);
    ReadDouble("DcbMapGradientAlpha", fMapGradientAlpha);
    ReadDouble("DcbAntiCorrFavor", fAntiCorrFavor);
    ReadDouble("DcbHVCovNormFactor", fHVCovNormFactor);
    ReadDouble("DcbCompareDiffFactor", fCompareDiffFactor);
    ReadDouble("DcbHVColFiltSdFact", fHVColFiltSdFact);
    ReadDouble("DcbHVColFiltProdCDiffLim", fHVColFiltProdCDiffLim);
    ReadDouble("DcbHVColFiltMaxNewColorDiff", fHVColFiltMaxNewColorDiff);
    ReadDouble("DcbGammaGrad", fGammaGrad);
    ReadDouble("DcbMatchDesat", fMatchDesat);
    ReadDouble("DcbMatchDesatLim", fMatchDesatLim);
    ReadInt("DcbHVSumVMin", fHVSumVMin);
    ReadInt("DcbHVTotVMin", fHVTotVMin);
    ReadInt("DcbHVSumVCenterMin", fHVSumVCenterMin);
    ReadInt("DcbHVSumV5Min", fHVSumV5Min);
    ReadDouble("DcbHVColFiltLumFact", fHVColFiltLumFact);
    ReadDouble("DcbAlphaStkGroup", fAlphaStkGroup);
    ReadDouble("DcbMaxLumaCorr", fMaxLumaCorr);
    ReadDouble("DcbGreenArtifactRatio", fGreenArtifactRatio);
    ReadDouble("DcbPinkArtifactRatio", fPinkArtifactRatio);
    ReadDouble("DcblumGradWeightAlpha", fLumGradWeightAlpha);
    ReadDouble("DcbHVCF2PixTol", fHVCF2PixTol);
    ReadDouble("DcbHVCF1PixTol", fHVCF1PixTol);
    ReadDouble("DcbHVCFCPixTol", fHVCFCPixTol);
    ReadInt("DCBPp", fPp);
    // Has to come before the index widens fLpChrKenSize further down.
    if (KeySet("dcbNoUseColorNoiseIndex"))
        fColorNoiseIndex = 0;

    // The mode adjusts only what no key of its own has set.
    const int mode = fMode;
    // A set "DcbDecide" turns off this whole block, not just the choice of decider. Mode 1 then
    // also leaves fNyquist, fBeta, fGammaGrad, fOrderGradient, fLPGradient and fSelectFixMap as
    // they were. Modes outside 1 to 5 keep the default decider.
    if (!KeySet("DcbDecide")) {
        if (mode == 1)
            fDecide = 4;
        else if (mode >= 2 && mode <= 4)
            fDecide = 5;
        else if (mode == 5)
            fDecide = 0;
        if (mode >= 1 && mode <= 5 && !KeySet("DcbSelectFixMap"))
            fSelectFixMap = 0;
        if (mode == 1) {
            if (!KeySet("DCBNyquist"))
                fNyquist = 0;
            if (!KeySet("DcbBeta"))
                fBeta = 0.001;
            if (!KeySet("DcbGammaGrad"))
                fGammaGrad = 1.0;
            if (!KeySet("DcbOrderGradient"))
                fOrderGradient = 2;
            if (!KeySet("DcbLPGradient"))
                fLPGradient = 3;
        }
    }
    // Each mode step divides by 3, down to fMatchDesatLim. From 128, mode 1 gives about 42.7 and
    // mode 2 about 14.2; mode 3 would give 4.7 and is raised to the default limit of 5. A value
    // set by key is not held to the limit.
    if (!KeySet("DcbMatchDesat")) {
        for (int i = 0; i < mode; ++i)
            fMatchDesat /= 3;
        fMatchDesat = std::max(fMatchDesat, fMatchDesatLim);
    }
    // Computed after the adjustment, so it is twice the final value even when a key supplied that.
    fMatchDesat2 = 2 * fMatchDesat;
    // Modes outside 1 to 5 add a power of 4 to the default of 3: mode 0 adds 0.0625, truncated to
    // nothing, and mode 6 adds 256 to give 259.
    if (!KeySet("dcbLpChrKenSize")) {
        static constexpr int32_t kKernelByMode[5] = {3, 5, 9, 17, 33};
        if (mode >= 1 && mode <= 5)
            fLpChrKenSize = kKernelByMode[mode - 1];
        else
            fLpChrKenSize += TruncateToInt(std::pow(2.0, 2.0 * (double(mode) - 2)));
    }
    if (!KeySet("DcbCol")) {
        if (mode == 3 || mode == 5)
            fCol = 18;
        else if (mode == 4)
            fCol = 45;
    }
    // Each index step adds 2, so an odd window stays odd and keeps a centre pixel: mode 2 with
    // index 3 gives 5 + 6 = 11. A size set by key is widened as well.
    fLpChrKenSize = TruncateToInt(double(fLpChrKenSize) + 2.0 * double(fColorNoiseIndex));

    fAlpha = GetSensorAlpha(mode, sensorType);
    fBlurLim = GetSensorBlurLim(mode, sensorType);

    // Turns the minimum vote counts into limits counted from the other end. The default minimums
    // 0, 1, 1, 1 give 6, 10, 2, 4.
    fHVVoteLimit[0] = 6 - fHVSumVMin;
    fHVVoteLimit[1] = 11 - fHVTotVMin;
    fHVVoteLimit[2] = 3 - fHVSumVCenterMin;
    fHVVoteLimit[3] = 5 - fHVSumV5Min;
    // From here on fGains holds the complete factors: a red gain of 2 with a scale of 1.5 becomes
    // 3.
    for (double& gain : fGains)
        gain *= fGainScale;
    fNoiseScale = 20 * std::sqrt(fGainScale);
    // Never above the noise level. Without the key the result stays between 16 and 50, since
    // fBlackSD is at least 16: a level of 30 gives 30, one of 200 gives 50.
    if (KeySet("DcbMaxMultColor4moderator"))
        fMaxMultColor4moderator = std::min(TruncateToInt(KeyValue("DcbMaxMultColor4moderator")), fBlackSD);
    else
        fMaxMultColor4moderator = std::min(fBlackSD, 50);
    // The default must match the unit of the chroma. Relative chroma is divided by R + G + B, so
    // the limit is a fraction; otherwise it is in sample levels, 100 for a noise level of 16 and
    // 160 for one of 80.
    if (KeySet("DcbHVColFiltMaxCorrStatic"))
        fHVColFiltMaxCorrStatic = KeyValue("DcbHVColFiltMaxCorrStatic");
    else
        fHVColFiltMaxCorrStatic = fChromaRelative ? 0.08 : std::max(100.0, 2.0 * fBlackSD);
}

void CDcbInterpolation::LogAllocationFailure(const char* what, uint64_t bytes)
{
    DebugTrace("Error! CDcbInterpolation %s: out of memory (%llu bytes)", what, (unsigned long long)bytes);
}

void* CDcbInterpolation::AllocateZeroed(uint64_t count, size_t size, const char* what, bool cleared)
{
    const uint64_t bytes = count * size;
    // The division detects a product that wrapped around 64 bits: 2^62 elements of 4 bytes give 0,
    // and 0 / 2^62 is not 4. Such a request skips the spare and is left to calloc, which checks
    // the product itself.
    if (count != 0 && bytes / count == size && bytes >= CLargeBuffer::kMappedThreshold) {
        sLargeBlock spare;
        {
            std::lock_guard<std::mutex> lock(gBlocksMutex);
            // Taking the spare out under the lock makes this thread its sole owner, so it can be
            // cleared or freed after the lock is released.
            spare = std::exchange(gSpare, sLargeBlock{});
        }
        if (spare.bytes == bytes) {
            // Without clearing, the block still holds its former user's data, so the caller has to
            // write every element before reading it.
            if (cleared)
                std::memset(spare.data, 0, size_t(bytes));
            // ReleaseBuffer removed the block from the table when it became the spare; it must be
            // recorded again to be kept a second time.
            Track(spare.data, bytes);
            return spare.data;
        }
        // A spare of another size, even a larger one, is freed before the new request, so that the
        // two are never held together.
        std::free(spare.data);
    }
    void* p = std::calloc(size_t(count), size);
    if (p == nullptr) {
        LogAllocationFailure(what, count * size);
        return nullptr;
    }
    // A block this large is mostly mapped fresh by calloc, which leaves its zero pages
    // untouched, so the advice reaches them before their first touch.
    if (count * size >= CLargeBuffer::kMappedThreshold) {
        AdviseHugePages(p, size_t(count * size));
        Track(p, count * size);
    }
    return p;
}

void CDcbInterpolation::AllocateWorkBuffers()
{
    fDirChannels = 4;
    // The stages loop over the whole crop, so the buffers are sized by it in 64 bits; a side
    // that is empty or beyond the image model's 65535 is refused instead of being cut.
    if (fBayerWidth < 1 || fBayerHeight < 1 || fBayerWidth > 65535 || fBayerHeight > 65535) {
        DebugTrace("Error! CDcbInterpolation::CDcbInterpolation() crop %d x %d refused", int(fBayerWidth),
                   int(fBayerHeight));
        fDirWidth = 0;
        fDirHeight = 0;
        return;
    }
    // Set before the allocations and kept if one fails, so sizes above 0 do not prove that the
    // buffers exist.
    fDirWidth = fBayerWidth;
    fDirHeight = fBayerHeight;
    // The largest accepted crop has 65535 x 65535 = 4294836225 pixels, beyond a signed 32-bit int,
    // and each float image then needs 12 bytes a pixel.
    const uint64_t pixels = PixelCount();
    fImHor = AllocateBuffer<float>(pixels, 3, "fImHor");
    fImVer = AllocateBuffer<float>(pixels, 3, "fImVer");
    fImRB = AllocateBuffer<float>(pixels, 3, "fImRB");
    fImageDir = AllocateBuffer<uint16_t>(pixels, 4, "fImageDir");
    // The sizes here are in bytes: three 4-byte floats make 12 a pixel, four 16-bit values make 8.
    Dcb::FillFromKey({{fImHor.get(), pixels * 12}, {fImVer.get(), pixels * 12}, {fImRB.get(), pixels * 12},
                 {fImageDir.get(), pixels * 8}});
}

bool CDcbInterpolation::CheckBuffers() const
{
    // A size of 0 means that the constructor refused the crop; the test below catches an accepted
    // crop for which memory ran out.
    if (fDirWidth < 1 || fDirHeight < 1) {
        DebugTrace("Error! CDcbInterpolation::Run() crop %d x %d has no work buffers", int(fBayerWidth),
                   int(fBayerHeight));
        return false;
    }
    if (fImHor == nullptr || fImVer == nullptr || fImRB == nullptr || fImageDir == nullptr) {
        DebugTrace("Error! CDcbInterpolation::Run() work buffers missing for %d x %d", int(fDirWidth),
                   int(fDirHeight));
        return false;
    }
    return true;
}

// Sized by PixelCount, so it relies on the sizes set by AllocateWorkBuffers. CheckBuffers does not
// look at these planes; one that cannot be allocated is logged and stays null, so each has to be
// tested before use.
void CDcbInterpolation::CreateDebugPlanes()
{
    const uint64_t pixels = PixelCount();
    fImCorrHor = AllocateBuffer<float>(pixels, 3, "fImCorrHor");
    fImCorrVer = AllocateBuffer<float>(pixels, 3, "fImCorrVer");
    fImNotDirInd = AllocateBuffer<float>(pixels, 3, "fImNotDirInd");
    fImGradRatio = AllocateBuffer<float>(pixels, 3, "fImGradRatio");
    Dcb::FillFromKey({{fImCorrHor.get(), pixels * 12}, {fImCorrVer.get(), pixels * 12}, {fImNotDirInd.get(), pixels * 12},
                 {fImGradRatio.get(), pixels * 12}});
}
