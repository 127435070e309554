#pragma once
// Services the DNG export of the raw file object (CRawImageFile::WriteAsDNG) calls but that
// belong to subsystems built above it: the sensors' colour tables, the lens corrections of
// raw data, the multi-shot merge and the hot-pixel reduction of multi-shot data. Each
// subsystem registers its implementation at start-up. Until it does, the getter logs that
// none is registered and returns null, and the export refuses the captures that need it
// (the colour tables always, the merge for 4, 6 and 16 components, the lens correction when
// the setting asks for it); the hot-pixel reduction is then skipped.

#include "core/foundation/Geometry.h"
#include "core/image/DngOpcode.h"

#include <cstdint>
#include <memory>
#include <vector>

class CLensInfo;

// ---------------------------------------------------------------------------------------
// Colour tables of the sensors

class CColorTableService {
public:
    virtual ~CColorTableService() = default;
    /// The inverse of the sensor table's matrix for the illuminant kind after each of its
    /// columns is scaled by the table's neutral vector; nine values row by row. False when
    /// the tables do not hold the sensor.
    virtual bool GetNeutralColorMatrix(int32_t sensorType, int32_t irFilter, int32_t illuminant,
                                       double matrix[9]) const = 0;
    /// The sensor's camera colour matrix at a colour temperature, row by row.
    virtual bool GetSensorColorMatrix(int32_t kelvin, int32_t sensorType, int32_t irFilter,
                                      double matrix[9]) const = 0;
    /// The table's neutral vector for DNG profiles.
    virtual bool GetNeutralVector(int32_t sensorType, int32_t irFilter, double vector[3]) const = 0;
    /// The hue shift (degrees), saturation scale and value scale the raw colour correction
    /// built for the sensor at kelvin gives at one point of the hue/saturation map: hue in
    /// degrees 0..360, saturation and value 0..1.
    virtual bool MapHueSatValue(int32_t sensorType, int32_t irFilter, int32_t kelvin, double hue,
                                double saturation, double value, float out[3]) const = 0;
};

void SetColorTableService(std::shared_ptr<const CColorTableService> service);
/// The registered service, or null (logged) while none is registered.
std::shared_ptr<const CColorTableService> GetColorTableService();

// ---------------------------------------------------------------------------------------
// Lens corrections of raw data

struct sRawLensCorrectionRequest {
    int32_t sensorType = 0;
    const CLensInfo* lens = nullptr;
    /// The correction's lens-correction flags (bit value 2 already cleared).
    int32_t flags = 0;
    /// Tilt/shift lenses take the grid correction, sized by the stored preview and the shot
    /// count; other lenses the chromatic aberration correction, sized by the pixel pitch.
    bool tiltShift = false;
    CXPoint previewSize;
    int32_t shotCount = 1;
    double pixelPitchMeters = 0;
    /// The file's DNG opcode list (its embedded lens maps).
    std::vector<sDngOpcode> embeddedBitmaps;
};

class CRawLensCorrectionService {
public:
    virtual ~CRawLensCorrectionService() = default;
    /// Corrects width x height single-component raw samples in place over the whole buffer;
    /// false when the correction did not run.
    virtual bool CorrectRawData(uint16_t* raw, int32_t width, int32_t height,
                                const sRawLensCorrectionRequest& request) const = 0;
};

void SetRawLensCorrectionService(std::shared_ptr<const CRawLensCorrectionService> service);
std::shared_ptr<const CRawLensCorrectionService> GetRawLensCorrectionService();

// ---------------------------------------------------------------------------------------
// Multi-shot merge

/// What the merger needs of one multi-shot capture. The raw buffer holds rawWidth x
/// rawHeight pixels of `components` samples each.
struct sMultiShotMergeRequest {
    /// 1 for four shots, 7 for six, 2 for sixteen.
    int32_t type = 0;
    const uint16_t* raw = nullptr;
    int32_t rawWidth = 0;
    int32_t rawHeight = 0;
    int32_t components = 0;
    /// The pixel position of each shot.
    int32_t x[16] = {};
    int32_t y[16] = {};
    /// The high-sensitivity offsets and the two further per-shot tables, when the file
    /// holds all three runs.
    bool hasHsTables = false;
    int32_t hsOffsets[64] = {};
    int32_t hsSecond[64] = {};
    int32_t hsThird[64] = {};
    std::vector<int32_t> badColumns;
    std::vector<int16_t> blemishes;
    /// The raw crop, and the region merged: the crop grown by two pixels to the right and
    /// below, which the output buffer covers.
    CXRect crop;
    CXRect region;
};

class CMultiShotMergeService {
public:
    virtual ~CMultiShotMergeService() = default;
    /// Merges the shots into rgb (region width x region height pixels of three 16-bit
    /// samples, row 0 being the region's top row), then runs the blemish step over it.
    virtual bool Merge(const sMultiShotMergeRequest& request, uint16_t* rgb) const = 0;
};

void SetMultiShotMergeService(std::shared_ptr<const CMultiShotMergeService> service);
std::shared_ptr<const CMultiShotMergeService> GetMultiShotMergeService();

// ---------------------------------------------------------------------------------------
// Hot-pixel reduction of multi-shot raw data

struct sMultiShotHotPixelRequest {
    double exposureMs = 0;
    double dataScale = 1;
    double sensitivityGain = 1;
    double analogGain = 1;
    double blackStandardDeviation = 0;
    double sensorTemperature = -274;
    /// The whole buffer: f x raw width by f x raw height.
    CXRect rect;
    int32_t sensorType = 0;
    uint64_t rawCorrection = 0;
    std::vector<uint16_t> blackHotPixels;
    int32_t components = 0;
    int32_t blackLevel = 0;
    CXRect rawCrop;
};

class CMultiShotHotPixelService {
public:
    virtual ~CMultiShotHotPixelService() = default;
    /// Removes hot pixels from multi-shot raw data in place.
    virtual bool MultiShotHotPixelNr(uint16_t* raw, const sMultiShotHotPixelRequest& request) const = 0;
};

void SetMultiShotHotPixelService(std::shared_ptr<const CMultiShotHotPixelService> service);
std::shared_ptr<const CMultiShotHotPixelService> GetMultiShotHotPixelService();
