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

// The large blocks AllocateZeroed handed out (those it can track), and those given back and
// kept for the next request of the same size, oldest first. A run of tiles asks for the same
// few sizes tile after tile (its work images, maps and pass blocks), so that a kept block saves
// the page faults of a fresh one; the kept blocks stay between objects, at most kKeptBlocks of
// them and kKeptBytes in all, until ReleaseKeptBlocks. A block larger than all of them (a
// whole image's) becomes the one spare instead, kept only while an object exists, until a
// request of another such size or the last object's end. Constant-initialised, so that blocks
// freed while the program ends still find them.
struct sLargeBlock {
    void* data = nullptr;
    uint64_t bytes = 0;
};
constexpr int kTrackedBlocks = 256;  // the blocks in use of several objects on several threads
constexpr int kKeptBlocks = 6;
// Small enough that eight threads' tiles with their kept blocks stay well within the memory of
// a whole-image demosaic; larger caps bought little more time and much more peak memory.
constexpr uint64_t kKeptBytes = uint64_t(8) << 20;
// Below this a block comes and goes through the allocator alone.
constexpr uint64_t kKeptThreshold = uint64_t(1) << 20;
std::mutex gBlocksMutex;  // guards gTracked, gKept, gKeptCount, gKeptTotal, gSpare and gObjects
sLargeBlock gTracked[kTrackedBlocks];
sLargeBlock gKept[kKeptBlocks];
int gKeptCount = 0;
uint64_t gKeptTotal = 0;
sLargeBlock gSpare;
int gObjects = 0;  // objects alive; the spare is kept only while there are some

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

// The kept block of exactly `bytes` given back last, taken out of the kept ones; null when
// there is none.
void* TakeKept(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(gBlocksMutex);
    for (int i = gKeptCount - 1; i >= 0; --i) {
        if (gKept[i].bytes != bytes)
            continue;
        void* data = gKept[i].data;
        std::copy(gKept + i + 1, gKept + gKeptCount, gKept + i);
        gKept[--gKeptCount] = sLargeBlock{};
        gKeptTotal -= bytes;
        return data;
    }
    return nullptr;
}

using Dcb::TruncateToInt;

bool KeySet(const char* key) { return gDebugManager->IsKeySet(key); }

// A side of the requested rectangle; one that an int cannot hold becomes -1, which Run refuses.
int32_t RectSide(int32_t low, int32_t high)
{
    const int64_t side = int64_t(high) - low;
    return side > std::numeric_limits<int32_t>::max() || side < std::numeric_limits<int32_t>::min() ? -1
                                                                                                     : int32_t(side);
}

double KeyValue(const char* key) { return gDebugManager->GetDouble(key, 0); }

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
    const int fill = TruncateToInt(KeyValue("FillDcb")) & 0xFF;
    for (const auto& [buffer, bytes] : buffers) {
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
        std::lock_guard<std::mutex> lock(gBlocksMutex);
        ++gObjects;
    }
    // The noise level comes from the capture: anything that is not a usable number counts as
    // the floor of 16, and a level beyond the 16-bit range is held there.
    if (std::isnan(noiseLevel) || noiseLevel < 16)
        fBlackSD = 16;
    else
        fBlackSD = noiseLevel >= 65535 ? 65535 : int32_t(noiseLevel);
    ReadSettings(sensorType);
    AllocateWorkBuffers();
}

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

void CDcbInterpolation::ReleaseBuffer(void* p)
{
    if (p == nullptr)
        return;
    // The blocks that make room for this one are freed outside the lock.
    void* freed[kKeptBlocks + 1] = {};
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(gBlocksMutex);
        for (sLargeBlock& block : gTracked) {
            if (block.data != p)
                continue;
            const sLargeBlock given = std::exchange(block, sLargeBlock{});
            if (given.bytes > kKeptBytes) {
                // The spare kept before is freed instead.
                if (gObjects > 0)
                    p = std::exchange(gSpare, given).data;
                break;
            }
            // The oldest kept blocks go first.
            int oldest = 0;
            while (gKeptCount - oldest >= kKeptBlocks || gKeptTotal + given.bytes > kKeptBytes) {
                freed[count++] = gKept[oldest].data;
                gKeptTotal -= gKept[oldest].bytes;
                ++oldest;
            }
            std::copy(gKept + oldest, gKept + gKeptCount, gKept);
            gKeptCount -= oldest;
            std::fill(gKept + gKeptCount, gKept + kKeptBlocks, sLargeBlock{});
            gKept[gKeptCount++] = given;
            gKeptTotal += given.bytes;
            p = nullptr;
            break;
        }
    }
    std::free(p);
    for (int i = 0; i < count; ++i)
        std::free(freed[i]);
}

void CDcbInterpolation::ReleaseKeptBlocks()
{
    sLargeBlock kept[kKeptBlocks + 1];
    {
        std::lock_guard<std::mutex> lock(gBlocksMutex);
        std::copy(gKept, gKept + kKeptBlocks, kept);
        std::fill(gKept, gKept + kKeptBlocks, sLargeBlock{});
        gKeptCount = 0;
        gKeptTotal = 0;
        kept[kKeptBlocks] = std::exchange(gSpare, sLargeBlock{});
    }
    for (const sLargeBlock& block : kept)
        std::free(block.data);
}

void CDcbInterpolation::FillKeptBlocks(uint8_t value)
{
    std::lock_guard<std::mutex> lock(gBlocksMutex);
    for (int i = 0; i < gKeptCount; ++i)
        std::memset(gKept[i].data, value, size_t(gKept[i].bytes));
    if (gSpare.data != nullptr)
        std::memset(gSpare.data, value, size_t(gSpare.bytes));
}

double CDcbInterpolation::GetSensorAlpha(int mode, int sensorType)
{
    double alpha = 0.000001;
    if (KeySet("DcbOptSensor")) {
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
        limit = mode >= 1 && mode <= 5 ? kByMode[mode - 1] : 2.2;
        if (sensorType > 16 || sensorType == 0 || sensorType == 13 || sensorType == 15)
            limit = 0;
        else if (sensorType == 4)
            limit *= 1.4;
    }
    ReadDouble("DcbBlurLim", limit);
    return limit;
}

void CDcbInterpolation::ReadSettings(int32_t sensorType)
{
    ReadInt("dumpDCB", fDumpLevel);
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
    if (KeySet("dcbNoUseColorNoiseIndex"))
        fColorNoiseIndex = 0;

    // The mode adjusts only what no key of its own has set.
    const int mode = fMode;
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
    if (!KeySet("DcbMatchDesat")) {
        for (int i = 0; i < mode; ++i)
            fMatchDesat /= 3;
        fMatchDesat = std::max(fMatchDesat, fMatchDesatLim);
    }
    fMatchDesat2 = 2 * fMatchDesat;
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
    fLpChrKenSize = TruncateToInt(double(fLpChrKenSize) + 2.0 * double(fColorNoiseIndex));

    fAlpha = GetSensorAlpha(mode, sensorType);
    fBlurLim = GetSensorBlurLim(mode, sensorType);

    fHVVoteLimit[0] = 6 - fHVSumVMin;
    fHVVoteLimit[1] = 11 - fHVTotVMin;
    fHVVoteLimit[2] = 3 - fHVSumVCenterMin;
    fHVVoteLimit[3] = 5 - fHVSumV5Min;
    for (double& gain : fGains)
        gain *= fGainScale;
    fNoiseScale = 20 * std::sqrt(fGainScale);
    if (KeySet("DcbMaxMultColor4moderator"))
        fMaxMultColor4moderator = std::min(TruncateToInt(KeyValue("DcbMaxMultColor4moderator")), fBlackSD);
    else
        fMaxMultColor4moderator = std::min(fBlackSD, 50);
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
    const bool large = count != 0 && bytes / count == size && bytes >= kKeptThreshold;
    if (large) {
        void* kept = TakeKept(bytes);
        if (kept == nullptr && bytes > kKeptBytes) {
            sLargeBlock spare;
            {
                std::lock_guard<std::mutex> lock(gBlocksMutex);
                spare = std::exchange(gSpare, sLargeBlock{});
            }
            if (spare.bytes == bytes)
                kept = spare.data;
            else
                std::free(spare.data);
        }
        if (kept != nullptr) {
            if (cleared)
                std::memset(kept, 0, size_t(bytes));
            Track(kept, bytes);
            return kept;
        }
    }
    void* p = std::calloc(size_t(count), size);
    if (p == nullptr) {
        LogAllocationFailure(what, count * size);
        return nullptr;
    }
    // A block this large is mostly mapped fresh by calloc, which leaves its zero pages
    // untouched, so the advice reaches them before their first touch.
    if (large && bytes >= CLargeBuffer::kMappedThreshold)
        AdviseHugePages(p, size_t(bytes));
    if (large)
        Track(p, bytes);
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
    fDirWidth = fBayerWidth;
    fDirHeight = fBayerHeight;
    const uint64_t pixels = PixelCount();
    fImHor = AllocateBuffer<float>(pixels, 3, "fImHor");
    fImVer = AllocateBuffer<float>(pixels, 3, "fImVer");
    fImRB = AllocateBuffer<float>(pixels, 3, "fImRB");
    fImageDir = AllocateBuffer<uint16_t>(pixels, 4, "fImageDir");
    Dcb::FillFromKey({{fImHor.get(), pixels * 12}, {fImVer.get(), pixels * 12}, {fImRB.get(), pixels * 12},
                 {fImageDir.get(), pixels * 8}});
}

bool CDcbInterpolation::CheckBuffers() const
{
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
