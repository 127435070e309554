#pragma once
// sProcessParams: the parameters of one render of a raw file, filled by the capture flow from
// the image's correction and read by the chain builders of the camera image. Values of
// tools that are switched off are left at their neutral defaults by the capture flow.

#include "core/foundation/FileReference.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"
#include "core/records/ImageCorrection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CCustomWhiteValues;
class CDustPointValues;
class CImageDescription;
class CRawImageFile;
struct sRawDescription;

/// The keystone geometry a render carries (offsets, rotation, angle of view 55, aspect,
/// amount 80, mirror).
using CKeystoneParams = sKeystoneParams;

/// Parameters of the micro-contrast stage; the capture flow only carries them.
struct sMicroParams {
    virtual ~sMicroParams() = default;
    int32_t fValues[6] = {0, 0, 0, 0, 0, 0};
    double fAmount = 0;
};

/// The version of the exposure tool a correction was made with; 1 renders without pyramid.
struct CEvToolVersion {
    int32_t fVersion = 2;
};

/// What a render is for; the colour calibration asks for kProcessCategoryColorCalibrate.
enum eProcessCategory : int32_t {
    kProcessCategoryDefault = 0,
    kProcessCategoryColorCalibrate = 4,
};

struct sProcessParams {
    sProcessParams() = default;
    /// Copies share the custom white, calibration, clarity map and pyramid, and take their
    /// own copy of each dust spot.
    sProcessParams(const sProcessParams& other);
    sProcessParams& operator=(const sProcessParams& other);
    sProcessParams(sProcessParams&&) = default;
    sProcessParams& operator=(sProcessParams&&) = default;

    /// The rectangle to render in full-image pixels (for a tile the tile rectangle).
    CXRect fCrop;
    CVector3 fGains{1, 1, 1};
    /// EV factor (1 unless "ApplyEV").
    double fExposureFactor = 1.0;
    double fTint = 0;
    int32_t fColorTemperature = 0;
    int32_t fColorModel = 0;
    int32_t fFilmCurve = 2;
    int32_t fColorWorkingSpace = 0;
    std::shared_ptr<CCustomWhiteValues> fCustomWhite;
    std::shared_ptr<const void> fClosedLoopCalibration;

    int32_t fLensCorrection = 0;
    double fVignetteAmount = 0;
    int32_t fVLensType = -1;
    double fLensAperture = 0;
    double fVLensDistance = 0;

    int32_t fMoireRemoval = 0;
    double fColorNoiseRadius = 0;
    double fNoiseFilterBias = 0;

    int32_t fHighlightRecovery = 0;
    int32_t fShadowFill = 0;
    int32_t fClarity = 0;
    int32_t fClarityDetail = 0;
    double fFillAmounts[2] = {0, 0};

    std::shared_ptr<const void> fClarifyMap;
    std::shared_ptr<const void> fPyramid;
    std::vector<std::shared_ptr<CDustPointValues>> fDustPoints;

    /// Carried for the chain; the capture flow clears fFlagAfterEV on every fill and leaves
    /// the others at their defaults.
    bool fFlagAfterEV = false;
    bool fFlagAfterTemperature = false;
    bool fNoiseFlag1 = false;
    bool fNoiseFlag2 = false;
    int32_t fValueBeforeRecovery = 0;
    bool fFlagAfterPyramid = false;
    double fNoiseValue = 0;
    sMicroParams fMicroParams;
    /// Handed to the defringe, dust, lens and clarity stages; set: the chain builds no pyramid.
    bool fChainFlag = false;

    uint64_t fDemosaicValue = 0;
    /// Bit 1 is the low-gain flag.
    uint32_t fFlags = 0;
    bool fMirror = false;
    /// 3: the chain itself mirrors, straightens and rotates.
    int32_t fOutputMode = 0;
    bool fLensByteFlag = false;
    bool fNoColorCorrection = false;
    int32_t fRequestOrigin = 0;

    double fRotation = 0;
    double fRotation2 = 0;
    sKeystoneParams fKeystone;

    /// What the render is for (eProcessCategory).
    int32_t fProcessCategory = kProcessCategoryDefault;
    int32_t fCustomWhiteIntensity = 100;
    /// Set by the camera preview correction for its renders.
    bool fPreviewCorrection = false;
    /// Frame of a raw video, -1 for a still image.
    int32_t fFrameIndex = -1;
    uint32_t fRenderSerial = 0;
    /// The program-wide number of the tile launch that asked for this render.
    uint32_t fTaskSequence = 0;
    bool fGreenGreen = false;
    int32_t fExpToolVersion = 2;
    CFileSpec fFileSpec;

    CEvToolVersion GetEvToolVersion() const { return CEvToolVersion{fExpToolVersion}; }
    bool IsLowGain() const { return (fFlags & 2) != 0; }
    bool IsVideoFrame() const { return fFrameIndex >= 0; }
};

/// Fills params for a render of the file (or, without a file, of a capture) from the
/// correction and the raw description: white balance, exposure, colour, noise, lens, custom
/// white, recovery and clarity, dust spots inside the image, the fast-path flag, rotation and
/// mirror of the description (when given), keystone and tool version. Fields it does not
/// name keep their values. The file and the description may be null.
void FillProcessParams(const std::shared_ptr<sRawDescription>& rawDescription, sProcessParams* params,
                       CRawImageFile* file, CImageCorrection* correction, CImageDescription* description,
                       std::shared_ptr<const void> clarifyMap);

/// White-balance gains for a colour temperature and tint on a sensor (type, infrared-filter
/// code); false when it cannot. Registered by the colour management.
using ColorTemperatureGainsFunction =
    std::function<bool(int32_t sensorType, int32_t irFilter, double temperature, double tint, CVector3& gains)>;
void SetColorTemperatureGains(ColorTemperatureGainsFunction function);
/// A custom white for the correction and the raw description (scene calibration, blue
/// corner or the file's embedded flat field), or null. Registered by the flat-field layer.
using CustomWhiteFunction = std::function<std::shared_ptr<CCustomWhiteValues>(
    CImageCorrection& correction, sRawDescription& description, CRawImageFile* file)>;
void SetCustomWhiteFunction(CustomWhiteFunction function);
/// The file's horizontal angle of view in degrees (36 mm frame) for a lens type; 55 when the
/// lens layer has not registered it.
using AngleOfViewFunction = std::function<double(CRawImageFile& file, int32_t lensType)>;
void SetAngleOfViewFunction(AngleOfViewFunction function);
