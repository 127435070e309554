// Ratings of the current and compare image, the automatic rating of a new capture by the
// measures of its preview, and the colour-temperature bookkeeping between a correction and
// the white-balance gains of its image.

#include "capture/CaptureFlow.h"

#include "camera/control/CameraProxy.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageSetting.h"
#include "core/records/Neutralization.h"
#include "core/records/RawDescription.h"
#include "processing/color/ColorTempConversion.h"
#include "processing/core/ImageData.h"

#include <cmath>

// ---- ratings ---------------------------------------------------------------------------------

bool CCaptureFlow::RateCurrent(int32_t rating)
{
    // The flag selects the current image's file and raw description in RateImage; the result tells
    // whether the rating was stored.
    return RateImage(false, rating);
}

bool CCaptureFlow::RateCompare(int32_t rating)
{
    return RateImage(true, rating);
}

// Looks for the file object in the thumbnail handler, then in the scratch handler, and finally
// makes one of its own. Without a raw description or a path it returns false before anything is
// opened or announced.
bool CCaptureFlow::RateImage(bool compare, int32_t rating)
{
    if ((compare ? fCompareRawDescription : fCurrentRawDescription) == nullptr)
        return false;
    // A copy, so the file rated and the file announced stay the same even if a listener changes
    // the current or compare image.
    const CFileSpec spec = compare ? fCompareFile : fCurrentFile;
    if (spec.GetFullPath().empty())
        return false;
    std::shared_ptr<CRawImageFile> file =
        fThumbnailHandler != nullptr ? fThumbnailHandler->GetRawImageFile(spec, false) : nullptr;
    if (file == nullptr && fScratchThumbnailHandler != nullptr)
        file = fScratchThumbnailHandler->GetRawImageFile(spec, false);
    // Whether this new object could open its file is not tested here; the temporary open below
    // finds out.
    if (file == nullptr)
        file = std::make_shared<CRawImageFile>(spec, false);
    bool stored = false;
    {
        // Opening the file asks again whether it may be changed: the object may be older
        // than the lock on its file.
        CRawImageFile::CTempOpen open(file.get(), true);
        if (open.Failed() || !file->IsValid())
            DebugLog("Error! CCaptureFlow::RateImage() %s does not open", spec.GetFullPath().c_str());
        else if (file->IsReadOnly())
            DebugLog("CCaptureFlow::RateImage() %s may not be changed; rating %d not stored",
                     spec.GetFullPath().c_str(), rating);
        else
            stored = file->SetRating(rating);
    }
    // Listeners are told even when the rating was refused or the file did not open, so a view
    // showing the new rating can return to the stored one.
    if (fRawFileController != nullptr)
        fRawFileController->NotifyListeners(CRawImageFileController::kFileSettingChanged, spec, nullptr, this);
    return stored;
}

// Turns two preview measures into one figure. The level decides if its figure exceeds
// kAutoRatingHigh; otherwise the value does, on a scale where 255 gives 0.9.
double CCaptureFlow::PreviewQuality(float level, uint16_t value)
{
    if (level > 0) {
        // The seventh root flattens the range: level 1 gives 20.8, and level 0.0000001 still gives
        // 2.8.
        const double quality = std::pow(double(level), 1.0 / 7.0) * 20.0 + 0.8;
        if (quality > kAutoRatingHigh)
            return quality;
    }
    // The division is in integers, so the percentage is cut to a whole number: 128 gives 50 and
    // then 0.45, and 254 gives 99 and then 0.891.
    return double(int32_t(value) * 100 / 255) * 0.9 / 100.0;
}

void CCaptureFlow::AutomaticRating()
{
    if (!fAutoRating)
        return;
    // Cleared before the image data is tested, so one request leads to one attempt at most;
    // without image data it is dropped, not kept for later.
    fAutoRating = false;
    if (fImageData == nullptr)
        return;
    const double quality = PreviewQuality(fImageData->GetLevel(), fImageData->GetAuxValue());
    // Both limits belong to the band left unrated. A figure below it and one above it receive the
    // same kAutoRating.
    if (quality >= kAutoRatingLow && quality <= kAutoRatingHigh)
        return;
    RateCurrent(kAutoRating);
    RefreshOneFile(fCurrentFile);
}

// ---- colour temperature ----------------------------------------------------------------------

void CCaptureFlow::ApplyStoredTemperature()
{
    if (!fHasStoredTemperature || fCurrentSetting == nullptr)
        return;
    CImageCorrection* correction = fCurrentSetting->GetCorrection();
    // Zero means no temperature is set, so one already present is never overwritten.
    if (correction == nullptr || correction->ColorTemperature != 0)
        return;
    correction->ColorTemperature = fStoredTemperature;
    // The stored tint is converted because the correction keeps its tint as a uv offset.
    correction->Tint = TintToUvOffset(fStoredTint);
}

// Fills in a missing temperature and tint from the white-balance gains, and returns true when it
// did. The compare image's correction comes from its setting, the current one's from the image
// data.
bool CCaptureFlow::TemperatureFromGains(bool compare)
{
    CImageCorrection* correction = nullptr;
    if (compare)
        correction = fCompareSetting != nullptr ? fCompareSetting->GetCorrection() : nullptr;
    else if (fImageData != nullptr)
        correction = fImageData->GetCurrentCorrection();
    if (correction == nullptr || correction->ColorTemperature != 0)
        return false;
    const std::shared_ptr<sRawDescription>& description = compare ? fCompareRawDescription : fCurrentRawDescription;
    int32_t sensorType = fCameraSensorType;
    int32_t colourSetup = fCameraColourSetup;
    // The image's own description goes first, then the connected camera, then the remembered
    // camera values, as the same gains mean different temperatures on different sensors.
    if (description != nullptr) {
        sensorType = description->ccdType;
        colourSetup = description->irFilter;
    } else if (fCameraProxy != nullptr) {
        sensorType = int32_t(fCameraProxy->deviceInfo.sensorType);
        colourSetup = int32_t(fCameraProxy->deviceInfo.irType);
    }
    const double* gains = compare ? fCompareGains : fCurrentGains;
    const CColorTempConversion conversion(sensorType, colourSetup);
    int32_t temperature = 0;
    double tintOffset = 0;
    conversion.CalculateTemperature(temperature, tintOffset, true, gains[0], gains[1], gains[2]);
    correction->ColorTemperature = temperature;
    // The conversion already yields an offset, so TintToUvOffset is not applied here.
    correction->Tint = tintOffset;
    return true;
}

// The reverse of TemperatureFromGains: it reads the correction's temperature and tint offset and
// writes three gains.
void CCaptureFlow::GainsFromTemperature(const sRawDescription& description, const CImageCorrection& correction,
                                        double gains[3])
{
    // With both values zero there is no sensor to convert for, and the gains become neutral; if
    // just one is zero, the conversion still runs.
    if (description.ccdType == 0 && description.irFilter == 0) {
        gains[0] = gains[1] = gains[2] = 1.0;
        return;
    }
    const CColorTempConversion conversion(description.ccdType, description.irFilter);
    CVector3 result;
    conversion.CalculateGains(result, correction.ColorTemperature, correction.Tint);
    for (int i = 0; i < 3; ++i)
        gains[i] = result[i];
}
