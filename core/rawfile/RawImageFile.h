#pragma once
// CRawImageFile: one open raw file (3FR/FFF). This declares the values of a file that the
// capture records take from it when a file has no records of its own; the raw file object
// itself (opening, reading, writing, settings) provides them, each from the file's tags with
// its capture info as the fallback. Every getter is the raw file object's to define.
//
// ThirdStopCodeToShutterRational converts a one-third-stop shutter class into an exposure
// time through the camera's table of shutter-time codes, which the layer that knows it
// registers at start-up.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <functional>
#include <vector>

class CRawTiffHeader;
struct sStitchRecipe;

class CRawImageFile {
public:
    virtual ~CRawImageFile() = default;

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
    virtual int32_t GetColorTemperature() = 0;
    virtual uint64_t GetRawCorrection() = 0;
    virtual int32_t GetFilmCurve() = 0;
    virtual double GetSensitivityGain() = 0;
    virtual int32_t GetCaptureSource() = 0;
    /// The value of a key of the file's correction-info list; false when it has none.
    virtual bool GetCorrectionInfo(uint32_t key, int32_t& value) = 0;
    /// The seam recipe of the capture; false when the file holds none.
    virtual bool GetStitchRecipe(sStitchRecipe& recipe) = 0;
};

/// The exposure time in microseconds of a shutter-time code, from the camera's table.
using tShutterTimeCodeMicroseconds = std::function<bool(int32_t shutterTimeCode, int64_t& microseconds)>;
/// Installs the table (none removes it).
void SetShutterTimeCodeTable(tShutterTimeCodeMicroseconds table);
/// The exposure time of a one-third-stop shutter class 0 to 45 as a packed rational: class c
/// is the shutter-time code 10 x (c / 3) + 30, 33 or 37 for the remainders 0, 1 and 2. 0,
/// logged, for a class out of range, without a table, or for a time with no packed form.
int32_t ThirdStopCodeToShutterRational(int32_t code);
