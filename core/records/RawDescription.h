#pragma once
// sRawDescription: the processing side's summary of one raw capture, gathered once from the
// raw file object, its capture info and the capture info's buffer info: geometry (raw size,
// crop, orientation, the full RGB size), exposure (ISO, gains, times, aperture, focal
// length, temperature), sensor identity, black level and noise, the multi-shot and defect
// lists, the names shown to the user and the file's custom-white data.
//
// A description is always held by a std::shared_ptr and then shared read-only. Building one
// never fails: a missing source leaves the field's default and a log line. The builder's
// constructors live with the raw file object (core/rawimage), which they read; the record's
// own operations live here.
//
// The custom-white data and the black-noise estimate belong to the flat-field and the
// noise-reduction layers above; they reach the description through the two interfaces
// below, which those layers register at start-up. Until they do, the description has no
// custom-white data and keeps the file's stored black deviation (each logged once per run).

#include "core/foundation/Geometry.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/DngOpcode.h"
#include "core/image/MosaicImage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CRawCaptureInfo;
class CRawImageFile;

/// The small custom-white data of a raw file: the four strips of raw data cut across the
/// sensor's read-out seams, each a copy of its samples, and the full path of the file they
/// were cut from. A new record has an empty name and no strips. The custom-white factory
/// makes the records; descriptions, camera images and the scene calibration own copies.
struct sCwSmlData {
    std::string fFileName;
    std::unique_ptr<CMosaicImage> fStrips[4];

    /// Whether all four strips are there.
    bool HasStrips() const { return fStrips[0] && fStrips[1] && fStrips[2] && fStrips[3]; }
};

/// The custom-white factory's part that descriptions use.
class CCwSmlDataService {
public:
    virtual ~CCwSmlDataService() = default;
    /// Under the factory's own lock, replaces data by the file's small custom-white data when
    /// the file changed since data was made (or when there is none yet).
    virtual void UpdateCwSmlData(std::unique_ptr<sCwSmlData>& data, CRawImageFile& file) = 0;
    /// Frees data (null afterwards). May throw.
    virtual void Clear(std::unique_ptr<sCwSmlData>& data) = 0;
};

void SetCwSmlDataService(std::shared_ptr<CCwSmlDataService> factory);
/// The registered factory; null while none is registered.
std::shared_ptr<CCwSmlDataService> GetCwSmlDataService();

/// The noise-reduction layer's estimate of the black-level standard deviation.
class CBlackSdService {
public:
    virtual ~CBlackSdService() = default;
    /// The black-level standard deviation of a capture; the layer estimates it from the
    /// exposure values when the given values are missing or too large.
    virtual double GetBlackSd(double exposureMs, double integrationMs, double analogGain, double sensorTemperature,
                              const double* deviations, int32_t count, int32_t sensorType, int32_t shotCount,
                              int32_t flags) const = 0;
};

void SetBlackSdService(std::shared_ptr<const CBlackSdService> noise);
/// The registered interface; null while none is registered.
std::shared_ptr<const CBlackSdService> GetBlackSdService();

struct sRawDescription {
    /// Bytes of the packed exposure record and of the capture info's exposure block.
    static constexpr size_t kExposureRecordSize = 32;
    static constexpr size_t kExposureInfoBlockSize = 46;

    /// Every field at its default; nothing is read.
    sRawDescription() = default;
    /// Builds the description of a raw file (may be null) and of a capture info (may be
    /// null; the file's own when null and a file is given).
    sRawDescription(CRawImageFile* file, const CRawCaptureInfo* captureInfo);
    /// The description of one frame of a raw video: the fields keep their defaults and are
    /// filled by the file's frame parameters.
    sRawDescription(CRawImageFile* file, int32_t frameIndex, bool omitBlackSd, bool noPreview, bool log);
    /// Frees the custom-white data through the factory; never throws.
    ~sRawDescription();
    sRawDescription(const sRawDescription&) = delete;
    sRawDescription& operator=(const sRawDescription&) = delete;

    /// captureDimensions for three-component data, else rawDimensions.
    int32_t GetWidth() const;
    int32_t GetHeight() const;
    /// Orientation 90 or 270.
    bool IsRotated() const;
    /// The correction-info value of key; 0 when the key is absent.
    int32_t GetCorrectionInfoValue(int32_t key) const;
    /// For a camera imprint (kind 2): its packed exposure record, block bytes 1 to 16 and 18
    /// to 33, and true. False otherwise, record untouched.
    bool GetExposureRecord(uint8_t (&record)[kExposureRecordSize]) const;
    /// Whether the two describe the same processing input; false at the first difference.
    bool Compare(const sRawDescription& other) const;

    int32_t exposureProgram = 0;
    uint8_t exposureFlagC = 0;
    int32_t meteringMode = 0;
    float exposureCompensation = 0;
    float exposureExtraValue = 0;
    int32_t exposureCodeA = 255;
    double asShotNeutral[3] = {1, 1, 1};
    double isoGain = 1;
    double analogGain = 1;
    double sensitivityGain = 1;
    int32_t iso = 0;
    int32_t orientation = 0;
    int32_t sensorRelativeOrientation = 0;
    uint32_t shutterRational = 1;  // packed: numerator << 16 | denominator
    double exposureTimeMs = 0;
    double integrationTimeMs = 0;
    uint32_t apertureRational = 1;
    double focalLength = 0;
    double focalLength35mm = 0;
    int32_t filmCurve = 4;
    uint64_t imageId = 0;
    int32_t shotCount = 1;
    int32_t componentCount = 1;
    std::string dateTimeOriginal;
    std::string dateTimeDigitized;
    double frameRate = 0;
    double sensorTemperature = -274;  // unknown
    double blackStandardDeviation = 0;
    int32_t blackLevel = 0;
    uint64_t dngRawCorrectionBits = 0;
    std::vector<int32_t> HsMulti;
    std::vector<int32_t> msMultiCol;
    std::vector<int16_t> blemishList;
    std::vector<uint16_t> blackHotPixList;
    std::vector<int16_t> multiShotPosList;
    CXPoint rawDimensions;
    CXPoint captureDimensions;
    CXRect rawCrop;
    std::unique_ptr<sCwSmlData> pCwSmlData;
    std::string hostRevision;
    int32_t pixelScale = 1;
    CXPoint fullRgbDimensions;
    std::vector<double> blackStandardDeviations;
    std::vector<CXRect> maskedAreas;
    int32_t cameraBodyType = 99;
    int32_t backModel = 0;
    uint32_t serialNumber = 0;
    uint32_t partnerSerial = 0;
    int16_t legacyWord4 = 0;
    int16_t legacyWord3 = 0;
    bool hasExposureRecord = false;
    uint8_t exposureRecord[kExposureRecordSize] = {};
    bool exposureRecordFlag = false;
    int32_t exposureInfoKind = 0;
    uint8_t exposureInfoBlock[kExposureInfoBlockSize] = {};
    bool hasTiffHeader = true;
    std::string serialNumberString;
    std::string modelName;
    std::string lensName;
    int32_t makerNoteValue74 = 255;
    int32_t ccdType = 0;
    int32_t irFilter = 0;
    /// The raw file's DNG opcode list (tag 51022 of the raw IFD).
    std::vector<sDngOpcode> embeddedBitmaps;
    int32_t captureInfoVersion = 0;
    std::map<int32_t, int32_t> correctionInfo;
};
