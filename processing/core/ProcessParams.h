#pragma once
// sProcessParams: the parameters of one render of a raw file, filled by the capture flow from
// the image's correction and read by the chain builders of the camera image. Values of
// tools that are switched off are left at their neutral defaults by the capture flow.

#include "core/foundation/FileReference.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"
#include "core/records/ImageCorrection.h"

#include <cstdint>
#include <memory>
#include <vector>

class CCustomWhiteValues;
class CDustPointValues;

/// What a render is for; the colour calibration asks for kProcessCategoryColorCalibrate.
enum eProcessCategory : int32_t {
    kProcessCategoryDefault = 0,
    kProcessCategoryColorCalibrate = 4,
};

struct sProcessParams {
    /// The rectangle to render in full-image pixels (for a tile the tile rectangle).
    CXRect fCrop;
    CVector3 fGains{1, 1, 1};
    /// EV factor (1 unless "ApplyEV").
    double fExposureFactor = 1.0;
    double fTint = 0;
    int32_t fColorTemperature = 0;
    int32_t fColorModel = 0;
    int32_t fFilmCurve = 4;
    int32_t fColorWorkingSpace = 0;
    std::shared_ptr<CCustomWhiteValues> fCustomWhite;
    std::shared_ptr<const void> fClosedLoopCalibration;

    int32_t fLensCorrection = 0;
    double fVignetteAmount = 0;
    int32_t fVLensType = 0;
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
    bool fGreenGreen = false;
    int32_t fExpToolVersion = 2;
    CFileSpec fFileSpec;

    bool IsLowGain() const { return (fFlags & 2) != 0; }
    bool IsVideoFrame() const { return fFrameIndex >= 0; }
};
