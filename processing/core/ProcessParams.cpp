/*
 * Fills the parameter set of one render from an image's correction and raw description, and gives
 * that set its copy rules. The fill copies values tool by tool, writing a neutral value where a
 * tool's switch is off, and derives the fast-path flag from the results. Three calculations belong
 * to other layers: they register functions in slots guarded by one mutex, and a fill takes a copy
 * of a slot before calling it. Dust spots are duplicated both in a fill and in a copy, so no two
 * parameter sets share a spot.
 */
#include "processing/core/ProcessParams.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/ImageDescription.h"
#include "core/records/RawDescription.h"

#include <cmath>
#include <mutex>

namespace {

// Guards the three slots below. It is held only while a slot is replaced or copied, not while a
// registered function runs.
std::mutex gServiceMutex;
ColorTemperatureGainsFunction gTemperatureGains;
CustomWhiteFunction gCustomWhite;
AngleOfViewFunction gAngleOfView;

// Returns a copy so that the caller runs the function after the lock is gone. A registered
// function may therefore call one of the setters without deadlocking, and replacing a slot does
// not disturb a fill that already holds its copy.
template <typename T>
T Load(const T& slot)
{
    std::lock_guard<std::mutex> lock(gServiceMutex);
    return slot;
}

// A spot of its own: the keyed form written out and read into a new spot.
std::shared_ptr<CDustPointValues> CopySpot(CDustPointValues& spot)
{
    // The coder serves as the go-between: what WriteKeys stores is what the new spot reads back,
    // so a value that is not written as a key does not reach the copy.
    CKeyCoderMac coder;
    spot.WriteKeys(coder);
    std::shared_ptr<CDustPointValues> copy = NewDustPoint();
    copy->ReadKeys(coder);
    return copy;
}

// The remainder of (orientation + 360) / 360 is a quarter turn: the image is upright on the
// sensor's other axis.
bool IsQuarterTurn(int32_t orientation)
{
    // The remainder in C++ keeps the sign of its left side, hence the second + 360. An orientation
    // of -450 gives -90 after the first remainder and 270 at the end, which counts as a quarter
    // turn.
    const int32_t turn = ((orientation + 360) % 360 + 360) % 360;
    return turn == 90 || turn == 270;
}

}  // namespace

// The members start at their defaults before the assignment runs, so there is only one field list
// to maintain.
sProcessParams::sProcessParams(const sProcessParams& other)
{
    *this = other;
}

// The list is written by hand because the dust spots need copies of their own. A field added to
// the struct must be added here too, otherwise copies silently keep the old or default value.
// Moves are defaulted and need no entry.
sProcessParams& sProcessParams::operator=(const sProcessParams& other)
{
    // Nothing needs doing for a self-assignment, and the spots keep their identity.
    if (this == &other)
        return *this;
    // The spots are built in a local vector before any field changes, so an exception while
    // copying one leaves this object as it was. Null entries are dropped, so the copy may hold
    // fewer spots than the source.
    std::vector<std::shared_ptr<CDustPointValues>> spots;
    spots.reserve(other.fDustPoints.size());
    for (const std::shared_ptr<CDustPointValues>& spot : other.fDustPoints)
        if (spot != nullptr)
            spots.push_back(CopySpot(*spot));
    // Every other field is a value or a shared pointer: the member-wise copy below.
    fCrop = other.fCrop;
    fGains = other.fGains;
    fExposureFactor = other.fExposureFactor;
    fTint = other.fTint;
    fColorTemperature = other.fColorTemperature;
    fColorModel = other.fColorModel;
    fFilmCurve = other.fFilmCurve;
    fColorWorkingSpace = other.fColorWorkingSpace;
    fCustomWhite = other.fCustomWhite;
    fClosedLoopCalibration = other.fClosedLoopCalibration;
    fLensCorrection = other.fLensCorrection;
    fVignetteAmount = other.fVignetteAmount;
    fVLensType = other.fVLensType;
    fLensAperture = other.fLensAperture;
    fVLensDistance = other.fVLensDistance;
    fMoireRemoval = other.fMoireRemoval;
    fColorNoiseRadius = other.fColorNoiseRadius;
    fNoiseFilterBias = other.fNoiseFilterBias;
    fHighlightRecovery = other.fHighlightRecovery;
    fShadowFill = other.fShadowFill;
    fClarity = other.fClarity;
    fClarityDetail = other.fClarityDetail;
    fFillAmounts[0] = other.fFillAmounts[0];
    fFillAmounts[1] = other.fFillAmounts[1];
    fClarifyMap = other.fClarifyMap;
    fPyramid = other.fPyramid;
    fDustPoints = std::move(spots);
    fFlagAfterEV = other.fFlagAfterEV;
    fFlagAfterTemperature = other.fFlagAfterTemperature;
    fNoiseFlag1 = other.fNoiseFlag1;
    fNoiseFlag2 = other.fNoiseFlag2;
    fValueBeforeRecovery = other.fValueBeforeRecovery;
    fFlagAfterPyramid = other.fFlagAfterPyramid;
    fNoiseValue = other.fNoiseValue;
    fMicroParams = other.fMicroParams;
    fChainFlag = other.fChainFlag;
    fDemosaicValue = other.fDemosaicValue;
    fFlags = other.fFlags;
    fMirror = other.fMirror;
    fOutputMode = other.fOutputMode;
    fLensByteFlag = other.fLensByteFlag;
    fNoColorCorrection = other.fNoColorCorrection;
    fRequestOrigin = other.fRequestOrigin;
    fRotation = other.fRotation;
    fRotation2 = other.fRotation2;
    fKeystone = other.fKeystone;
    fProcessCategory = other.fProcessCategory;
    fCustomWhiteIntensity = other.fCustomWhiteIntensity;
    fPreviewCorrection = other.fPreviewCorrection;
    fFrameIndex = other.fFrameIndex;
    fRenderSerial = other.fRenderSerial;
    fTaskSequence = other.fTaskSequence;
    fGreenGreen = other.fGreenGreen;
    fExpToolVersion = other.fExpToolVersion;
    fFileSpec = other.fFileSpec;
    return *this;
}

// Replaces the earlier function; an empty one makes the fill log an error and use neutral gains.
void SetColorTemperatureGains(ColorTemperatureGainsFunction function)
{
    std::lock_guard<std::mutex> lock(gServiceMutex);
    gTemperatureGains = std::move(function);
}

void SetCustomWhiteFunction(CustomWhiteFunction function)
{
    std::lock_guard<std::mutex> lock(gServiceMutex);
    gCustomWhite = std::move(function);
}

void SetAngleOfViewFunction(AngleOfViewFunction function)
{
    std::lock_guard<std::mutex> lock(gServiceMutex);
    gAngleOfView = std::move(function);
}

// The order matters in two places: the fast-path flag reads fields of the parameters set earlier
// in the same call, and the old keystone is read just before it is replaced.
void FillProcessParams(const std::shared_ptr<sRawDescription>& rawDescription, sProcessParams* params,
                       CRawImageFile* file, CImageCorrection* correction, CImageDescription* description,
                       std::shared_ptr<const void> clarifyMap)
{
    // Returns before the first write, so the parameters keep whatever they held.
    if (params == nullptr || correction == nullptr || rawDescription == nullptr) {
        DebugLog("Error! FillProcessParams() no parameters, correction or raw description");
        return;
    }
    sProcessParams& p = *params;
    const CImageCorrection& c = *correction;
    const sRawDescription& d = *rawDescription;

    // Without a file the spec is reset, so reused parameters do not name the file of an earlier
    // render.
    p.fFileSpec = file != nullptr ? file->GetFileSpec() : CFileSpec();

    // White balance: the capture's own multipliers for "ColorTemperature" 0, else the gains of
    // the temperature and tint on this sensor.
    if (file != nullptr && c.ColorTemperature == 0) {
        double gains[3] = {1, 1, 1};
        file->GetWhiteBalanceGains(gains);
        p.fGains = CVector3(gains[0], gains[1], gains[2]);
    } else {
        // Also taken for temperature 0 when there is no file, as there are no multipliers to read.
        // The gains start at 1, 1, 1 and stay there when no function is registered.
        const ColorTemperatureGainsFunction gains = Load(gTemperatureGains);
        CVector3 computed(1, 1, 1);
        if (!gains || !gains(d.ccdType, d.irFilter, double(c.ColorTemperature), c.Tint, computed))
            DebugLog("Error! FillProcessParams() no gains for %d K", int(c.ColorTemperature));
        p.fGains = computed;
    }
    p.fClarifyMap = std::move(clarifyMap);
    p.fExposureFactor = c.ApplyEV ? c.EV : 1.0;

    // Cleared first so that a calibration from an earlier fill does not survive when this
    // correction has none or its colour switch is off.
    p.fClosedLoopCalibration.reset();
    if (c.ApplyCM) {
        p.fColorWorkingSpace = int32_t(c.ColorWorkingSpace);
        // The clone makes the render independent of later changes to the correction. The field is
        // a pointer to void, but the shared pointer still deletes the object by its real type.
        if (const CCLCalibrationValues* calibration = c.GetClosedLoopCalib())
            p.fClosedLoopCalibration = std::shared_ptr<const CCLCalibrationValues>(calibration->Clone());
        // A FilmCurve of 4 defers to the raw description: with d.filmCurve 1 the result is 1,
        // whereas a FilmCurve of 2 stays 2.
        p.fFilmCurve = c.FilmCurve == 4 ? d.filmCurve : c.FilmCurve;
        p.fColorModel = c.ColorModel;
    } else {
        p.fColorWorkingSpace = 0;
        p.fFilmCurve = d.filmCurve;
        p.fColorModel = 0;
    }

    // This one switch governs the bias and green-green here and the moire removal and colour noise
    // radius further down.
    const bool noise = c.GetApplyNoiseFilter();
    p.fNoiseFilterBias = noise ? c.NoiseFilterBias : 0;
    p.fGreenGreen = noise && c.GreenGreen;
    p.fLensCorrection = c.ApplyLensCorrection ? c.LensCorrection : 0;

    const CustomWhiteFunction customWhite = Load(gCustomWhite);
    p.fCustomWhite = customWhite ? customWhite(*correction, *rawDescription, file) : nullptr;
    // When the condition fails the intensity is not written and stays as the caller had it, 100 in
    // fresh parameters.
    if (p.fCustomWhite != nullptr && (c.ApplySceneCastCorrection || c.ApplySceneEqualization) && c.ApplySceneCalibration)
        p.fCustomWhiteIntensity = correction->GetCustomWhiteIntensity();

    p.fVignetteAmount = c.VignetteAmount;
    p.fVLensType = c.VLensType;
    p.fLensAperture = c.LensAperture;
    p.fVLensDistance = c.VLensDistance;
    p.fMoireRemoval = noise ? c.MoireRemoval : 0;
    // The exposure switch covers recovery, shadow fill and clarity as well as the EV factor.
    if (c.ApplyEV) {
        p.fHighlightRecovery = c.HighlightRecovery;
        p.fShadowFill = c.ShadowFill;
        p.fClarity = c.Clarity;
        p.fClarityDetail = c.ClarityDetail;
    } else {
        p.fHighlightRecovery = p.fShadowFill = p.fClarity = p.fClarityDetail = 0;
    }
    p.fColorNoiseRadius = noise ? c.ColorNoiseRadius : 0;
    p.fColorTemperature = c.ColorTemperature;
    p.fTint = c.Tint;
    p.fFlagAfterEV = false;

    // Dust: only the spots inside the image (edges included), and only for this camera.
    p.fDustPoints.clear();
    // A correction without a dust serial number applies its spots whatever the camera.
    if (c.ApplyDustRemoval && !c.DustPoints.empty() &&
        (c.DustSerialNumber.empty() || c.DustSerialNumber == d.serialNumberString)) {
        double width = d.GetWidth();
        double height = d.GetHeight();
        // Spots are tested against the turned image. A 6000 x 4000 description at 90 degrees gives
        // limits of 4000 x 6000, so a spot at y 5000 stays and one at x 5000 is dropped.
        if (IsQuarterTurn(d.orientation))
            std::swap(width, height);
        for (const std::unique_ptr<CDustPointValues>& spot : c.DustPoints) {
            const double x = spot->GetX();
            const double y = spot->GetY();
            if (x >= 0 && x <= width && y >= 0 && y <= height)
                p.fDustPoints.push_back(CopySpot(*spot));
        }
    }

    // The linear fast path: nothing that bends the tones or lifts the gain.
    p.fFlags = 0;
    // Has to come after the gains, noise, custom white and clarity are set, because the test reads
    // the final values. All conditions must hold. With an exposure factor of 0.8 and sensitivity
    // gain 1, an ISO gain of 2 gives 1.6 and passes, while 3 gives 2.4 and fails. Bit value 2 is
    // what IsLowGain reads.
    const double meanGain = (p.fGains.x + p.fGains.y + p.fGains.z) / 3.0;
    if (p.fExposureFactor <= 1 && p.fNoiseFilterBias <= 0 && p.fCustomWhite == nullptr && p.fShadowFill == 0 &&
        p.fExposureFactor * d.isoGain * d.sensitivityGain < 2 && p.fClarity == 0 && d.analogGain < 2 &&
        meanGain < 2 && correction->IsLinearGradation())
        p.fFlags |= 2;

    // Stays in force without a file or without a registered function.
    double angle = 55.0;
    if (file != nullptr) {
        if (const AngleOfViewFunction view = Load(gAngleOfView))
            angle = view(*file, c.VLensType);
    }
    sKeystoneParams keystone(&c, description, angle);
    // With a description, rotation and mirror flow from the new keystone into the parameters.
    // Without one they flow the other way: the new keystone inherits them from the old, which must
    // be read before the assignment below overwrites it.
    if (description != nullptr) {
        p.fRotation = keystone.Rotation;
        p.fMirror = keystone.Mirror;
    } else {
        keystone.Rotation = p.fKeystone.Rotation;
        keystone.Mirror = p.fKeystone.Mirror;
    }
    p.fKeystone = keystone;
    p.fExpToolVersion = c.ExpToolVersion;
}
