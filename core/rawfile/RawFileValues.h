#pragma once
// CRawFileValues: the values of a raw file that the capture records take from it when the
// file has no records of its own. The raw file object (CRawImageFile) provides them, each from
// the file's tags with its capture info as the fallback. The records sit below the raw file
// object, so they reach it through this interface alone.

#include "core/foundation/DateTime.h"
#include "core/foundation/Geometry.h"

#include <cstdint>
#include <vector>

class CRawTiffHeader;
struct sStitchRecipe;

class CRawFileValues {
public:
    virtual ~CRawFileValues() = default;

    /// The file's raw header; null for files without one.
    virtual CRawTiffHeader* GetRawTiffHeader() const = 0;
    /// Width and height of the full-resolution raw directory; false when it gives none.
    virtual bool GetRawSize(CXPoint& size) = 0;
    virtual bool GetRawCrop(CXRect& rect) = 0;
    virtual int32_t GetShotCount() = 0;
    /// Colour components per raw pixel: 1, 3, 4, 6 or 16.
    virtual int32_t GetComponentCount() = 0;
    /// Orientation in degrees (0, 90, 180, 270); -1 when none is recorded.
    virtual int32_t GetOrientation() = 0;
    virtual double GetIsoGain() = 0;
    /// Three multipliers (R, G, B).
    virtual void GetWhiteBalanceGains(double gains[3]) = 0;
    /// The black standard deviations stored with the capture; false when there are none.
    virtual bool GetStoredBlackStandardDeviations(std::vector<double>& values) = 0;
    /// The black standard deviation computed for the capture; false when it cannot be.
    virtual bool GetBlackStandardDeviation(double& value) = 0;
    virtual int32_t GetBlackLevel() = 0;
    virtual int32_t GetCameraBody() = 0;
    /// Exposure time, f-number and focal length as packed rationals; 0 when absent.
    virtual int32_t GetShutterRational() = 0;
    virtual int32_t GetFNumberRational() = 0;
    virtual int32_t GetFocalLengthRational() = 0;
    virtual uint64_t GetImageUniqueID() = 0;
    virtual int32_t GetBackModel() = 0;
    virtual int32_t GetCCDType() = 0;
    virtual int32_t GetIRFilter() = 0;
    virtual int32_t GetISOValue() = 0;
    /// Kelvin.
    virtual double GetColorTemperature() = 0;
    virtual uint64_t GetRawCorrection() = 0;
    virtual int32_t GetFilmCurve() = 0;
    virtual double GetSensitivityGain() = 0;
    virtual int32_t GetCaptureSource() = 0;
    /// The value of a key of the file's correction-info list; false when it has none.
    virtual bool GetCorrectionInfo(uint32_t key, int32_t& value) = 0;
    /// The seam recipe of the capture; false when the file holds none.
    virtual bool GetStitchRecipe(sStitchRecipe& recipe) = 0;
    /// The file name without a four-character extension (".3FR"); valid until the next call.
    virtual const char* GetBaseName() = 0;
    /// The capture date kept for the file (all fields 0 when none is known).
    virtual CDateTime GetCaptureDate() const = 0;
};
