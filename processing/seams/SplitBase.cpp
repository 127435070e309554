/*
 * Places the seams of a split sensor, checks that a raw buffer can be worked on and cuts out the
 * samples around the vertical seam. The constructor takes the seam positions from the sensor
 * catalogue, or from debug keys where the catalogue gives a negative value, and sets the size,
 * gain and log fields before calling Init, which reads them. The outcome of Init lives in
 * fSplitImage: while that is null, StripFits refuses every strip. The keys are read in the
 * constructor alone, so a later Init keeps the seam positions and settings.
 */
#include "processing/seams/SplitBase.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// The lowest ISO gain whose saturation value (65536 / gain) still fits the 32-bit fields.
constexpr double kMinIsoGain = 0.01;

int32_t SeamColumn(int32_t ccdType)
{
    const int32_t column = GetSensorSplitColumn(ccdType);
    // Without the key the seam falls on column 0; with n = 8 the strip would then start at column
    // -16, which StripFits turns down.
    if (column < 0)
        return seams::KeyInt("ForceSplitX", 0);
    return column + seams::KeyInt("SplitXofs", 0);
}

int32_t SeamRow(int32_t ccdType, int32_t height)
{
    const int32_t row = GetSensorSplitRow(ccdType);
    if (row >= 0) {
        // Types 12 and 14 read their lower half from 32 rows above the catalogue row.
        const int32_t fallback = ccdType == 12 || ccdType == 14 ? -32 : 0;
        return row + seams::KeyInt("SplitYofs", fallback);
    }
    // Cases 0 and 1 put the seam at the bottom edge, so all rows count as lying above it; an
    // unknown value gives -1, which no row can match.
    switch (seams::KeyInt("ForceSplitAlg", 0)) {
    case 0:
    case 1:
        return height;
    case 2:
        return height / 2;
    case 3:
        return seams::KeyInt("ForceSplitY", 0);
    default:
        return -1;
    }
}

}  // namespace

CSplitBase::CSplitBase(uint16_t* buffer, int32_t width, int32_t height, int32_t bayerPhase,
                       const std::vector<double>& blackSd, double sensorTemperature, double isoGain,
                       int32_t blackOffset, int32_t ccdType, bool markStitch)
    : fBSdCount(int32_t(blackSd.size())), fSensorTemperature(sensorTemperature), fBlackOffset(blackOffset),
      fMarkStitch(markStitch), fIsoGain(isoGain), fCCDType(ccdType), fWidth(width), fHeight(height),
      fBayerPhase(bayerPhase)
{
    fXmiddle = SeamColumn(ccdType);
    fYmiddle = SeamRow(ccdType, height);
    fCatalogueRowRange = GetSensorRowKind(ccdType) == 2;
    if (fCatalogueRowRange) {
        fYactiveBayerStart = GetSensorActiveBayerStartRow(ccdType);
        fYactiveBayerEnd = GetSensorActiveBayerEndRow(ccdType);
    } else {
        fYactiveBayerStart = 0;
        fYactiveBayerEnd = height - 1;
    }
    if (std::isfinite(isoGain) && isoGain >= kMinIsoGain) {
        // A gain of 2 gives 32768 here and 16384 for the half level. For a gain that fails the
        // test both stay 0, and Init refuses the buffer.
        fSat100atIso = int32_t(65536.0 / isoGain);
        fSat50atIso = fSat100atIso / 2;
    }
    fNSamplesColorSide = seams::KeyInt("SplitNSamplesColorSide", 8);
    fDumpStitch = seams::KeySet("DumpStitch");
    fLogStitch = seams::KeyInt("LogStitch", 0);
    Init(buffer, blackSd, 0, 0);
    if (fLogFile)
        CStitchLog::Append(std::string(77, '-'));
}

CSplitBase::~CSplitBase() = default;

bool CSplitBase::Init(uint16_t* buffer, const std::vector<double>& blackSd, int32_t originX, int32_t originY)
{
    // The old images go before the first check, so a call that fails early cannot leave
    // fSplitImage pointing at an earlier buffer.
    fStripMosaic.reset();
    for (auto& plane : fStripChannel)
        plane.reset();
    fSplitImage.reset();
    fBSdCount = int32_t(blackSd.size());
    if (fBSdCount <= 0) {
        DebugLog("no blk Sd in CSplitBase::Init()");
        return false;
    }
    if (!std::isfinite(fIsoGain) || fIsoGain < kMinIsoGain) {
        DebugLog("Error! CSplitBase::Init() isoGain=%g: the seams of this %d x %d buffer are left alone", fIsoGain,
                 fWidth, fHeight);
        return false;
    }
    if (buffer == nullptr || fWidth <= 0 || fHeight <= 0) {
        DebugLog("Error! CSplitBase::Init() no raw buffer of %d x %d", fWidth, fHeight);
        return false;
    }
    fBlackSd = blackSd;
    double largest = 0;
    // A NaN fails the comparison and is passed over, and negative values never exceed the starting
    // 0.
    for (double sd : fBlackSd)
        if (sd > largest)
            largest = sd;
    // The floor of 20 matters to CSplitCorrection, which divides by the logarithm of this value.
    fMaxBlackSd = std::clamp(seams::IntegerPart(largest), 20, 500);

    CMosaicImage mosaic(fWidth, fHeight, 1, 1, CGenImage::kWrap, buffer, -1, fBayerPhase);
    if (!mosaic.IsValid()) {
        DebugLog("Error! CSplitBase::Init() %d x %d is not a raw mosaic", fWidth, fHeight);
        return false;
    }
    fToplineBlooming = originX == 0 && originY == 0 ? IsToplineBlooming(mosaic) : false;
    // The mosaic is a local view; the split image wraps the same samples, so corrections made
    // through it land in the caller's buffer.
    fSplitImage = std::make_unique<CSplitImage>(originX, originY, fXmiddle, fYmiddle, mosaic, CGenImage::kWrap);
    fLogFile = fLogStitch > 2 && CStitchLog::Open();
    return true;
}

bool CSplitBase::IsToplineBlooming(const CMosaicImage& mosaic)
{
    if (mosaic.fBuffer.pV == nullptr || mosaic.fType != 1 || mosaic.fWidth < 2 || mosaic.fHeight < 1)
        return false;
    CStatHist<unsigned short> even("ToplineEven", 0, 65535, 65536);
    CStatHist<unsigned short> odd("ToplineOdd", 0, 65535, 65536);
    const uint16_t* row = reinterpret_cast<const uint16_t*>(mosaic.GetRow(0));
    // A Bayer row alternates two colours, so even and odd columns are judged apart; a width below
    // 2 was refused because the odd histogram would be empty.
    for (int32_t x = 0; x < mosaic.fWidth; ++x)
        (x & 1 ? odd : even).CollectStat(row[x]);
    for (const CStatHist<unsigned short>* h : {&even, &odd}) {
        const int32_t median = h->ComputeFractile(false, 0.5);
        double sd = -1;
        const double mean = h->MeanSdfromHist(sd, 0, 65535, nullptr, false);
        const int32_t maximum = h->GetMaximum();
        const int32_t high = h->ComputeFractile(false, 0.9);
        // Written as a negated conjunction so that a NaN mean or SD also ends in false.
        if (!(maximum >= 65531 && high > 50000 && mean > 11000 && sd > 8192 && median > 6144))
            return false;
    }
    return true;
}

bool CSplitBase::StripFits(const char* caller, int32_t left, int32_t width, int32_t top, int32_t height) const
{
    if (fSplitImage == nullptr || fSplitImage->fBuffer.pV == nullptr) {
        DebugLog("Error! %s no raw image", caller);
        return false;
    }
    // Summed in 64 bits, so a large left or top cannot overflow. Both ends are exclusive: a strip
    // may end exactly at the image edge, and the log prints the last column and row inside it.
    const int64_t right = int64_t(left) + width, bottom = int64_t(top) + height;
    if (width <= 0 || height <= 0 || left < 0 || top < 0 || right > fSplitImage->fWidth ||
        bottom > fSplitImage->fHeight) {
        DebugLog("Error! %s strip x %d..%lld y %d..%lld outside the %d x %d image", caller, left,
                 static_cast<long long>(right - 1), top, static_cast<long long>(bottom - 1), fSplitImage->fWidth,
                 fSplitImage->fHeight);
        return false;
    }
    return true;
}

bool CSplitBase::ExtractVerticalRawStrips()
{
    const int32_t n = fNSamplesColorSide;
    // With n = 8 and the seam at 2000 the strip covers columns 1984 to 2015. Each channel uses
    // every second column, which leaves it 8 samples per row on either side.
    const int32_t left = fXmiddle - 2 * n;
    if (!StripFits("CSplitBase::ExtractVerticalRawStrips()", left, 4 * n, 0, fHeight))
        return false;
    fStripMosaic = std::make_unique<CMosaicImage>(left, 4 * n, 0, fHeight, *fSplitImage);
    for (auto& plane : fStripChannel)
        plane.reset();
    return fStripMosaic->SplitChannels(fStripChannel);
}
