#pragma once
// Services that the raw file object (CRawImageFile) calls but that belong to subsystems built
// above it: the raw correction (calibration headers), the sensor seams (the stitch
// interface), the lens corrections (focal lengths of lens codes), the records layer (the
// processing description of a raw video frame) and the raw video container. Each subsystem
// registers its implementation at start-up. Until it does, a call finds none: it logs that
// and fails, and the raw file object takes the fallback its operation names, never made-up
// data.

#include "core/rawfile/RawDataServices.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CFileSpec;
class CRawCaptureInfo;
class CRawImageFile;
class CStream;
struct sRawDescription;

// ---------------------------------------------------------------------------------------
// Raw correction

/// The fields of a calibration header (a block that begins with "GAIN") that the raw file
/// object reads.
struct sCalibrationHeaderInfo {
    uint32_t serialNumber = 0;
    uint32_t defectListOffset = 0;
    /// The stored gain as an integer scaled by 2^gainShift.
    int32_t gainValue = 0;
    int32_t gainShift = 0;
};

class CRawCorrectionService {
public:
    virtual ~CRawCorrectionService() = default;
    /// Reads a calibration header at the stream's position; false when it is not one.
    virtual bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header) const = 0;
};

void SetRawCorrectionService(std::shared_ptr<const CRawCorrectionService> service);
std::shared_ptr<const CRawCorrectionService> GetRawCorrectionService();
/// The registered reader, or false (logged) while none is registered.
bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header);

// ---------------------------------------------------------------------------------------
// Lens and geometry corrections

class CLensCorrectionService {
public:
    virtual ~CLensCorrectionService() = default;
    /// The focal length in millimetres of a lens focal-length code.
    virtual double FocalLengthFromCode(int32_t code) const = 0;
};

void SetLensCorrectionService(std::shared_ptr<const CLensCorrectionService> service);
std::shared_ptr<const CLensCorrectionService> GetLensCorrectionService();
/// The registered conversion, or 0 (logged) while none is registered.
double FocalLengthFromCode(int32_t code);

// ---------------------------------------------------------------------------------------
// Sensor seams

class CStitchService {
public:
    virtual ~CStitchService() = default;
    /// Runs the seam correction over the raw data of the owner's capture.
    virtual bool Apply(CRawImageFile* owner, uint16_t* raw, int32_t width, int32_t height, int32_t flag,
                       const sStitchSensorValues& values) = 0;
};

void SetStitchService(std::shared_ptr<CStitchService> service);
std::shared_ptr<CStitchService> GetStitchService();

/// The raw file's front to the seam correction. Its owner is set to the file before each use.
/// The raw previews of the tag layer apply it through CSeamCorrection.
class CStitchInterface : public CSeamCorrection {
public:
    /// Reads the debug key "LogStitch".
    CStitchInterface();
    ~CStitchInterface() override;
    CStitchInterface(const CStitchInterface&) = delete;
    CStitchInterface& operator=(const CStitchInterface&) = delete;

    void SetOwner(CRawImageFile* owner) { owner_ = owner; }
    CRawImageFile* GetOwner() const { return owner_; }
    bool IsLogging() const { return logging_; }
    /// The registered seam correction over the raw data; false (logged) while none is
    /// registered.
    bool Apply(uint16_t* raw, int32_t width, int32_t height, int32_t flag, const sStitchSensorValues& values) override;

private:
    CRawImageFile* owner_ = nullptr;
    bool logging_ = false;
};

// ---------------------------------------------------------------------------------------
// Raw video container and the frame descriptions of the records layer

/// A raw video container (".3FV"): its parameters, each under a key "Group:Name".
class CRawVideoFile {
public:
    virtual ~CRawVideoFile() = default;
    /// False when the container could not be read.
    virtual bool IsUsable() const = 0;
    /// The values of a parameter; false when it has none.
    virtual bool GetMetaParameter(const std::string& key, std::vector<double>& values) = 0;
    virtual bool SetMetaParameter(const std::string& key, const std::vector<double>& values) = 0;
};

using tRawVideoFileMaker = std::function<std::shared_ptr<CRawVideoFile>(const CFileSpec& spec)>;
/// Registered by the raw video layer; an empty maker removes it.
void SetRawVideoFileMaker(tRawVideoFileMaker maker);
/// A container for the file, or none (logged) while no maker is registered.
std::shared_ptr<CRawVideoFile> NewRawVideoFile(const CFileSpec& spec);

/// The values of a frame description that the raw file object reads for a raw video.
struct sRawFrameValues {
    int32_t iso = 0;
    double isoGain = 1;
    double analogGain = 1;
    double sensitivityGain = 1;
    int32_t sensorType = 0;
    int32_t backModel = 0;
    int32_t irFilter = 0;
    double exposureTimeMs = 0;
    double focalLength = 0;
    double focalLength35mm = 0;
    uint32_t rawWidth = 0;
    uint32_t rawHeight = 0;
    double makerNoteValue72 = 0;
};

class CRawDescriptionService {
public:
    virtual ~CRawDescriptionService() = default;
    /// The processing description of a frame of the file (-1: the file as a whole).
    virtual std::shared_ptr<sRawDescription> NewRawDescription(CRawImageFile& file, int32_t frameIndex) const = 0;
    virtual sRawFrameValues GetFrameValues(const sRawDescription& description) const = 0;
    /// The capture info that stands for the frame.
    virtual std::unique_ptr<CRawCaptureInfo> NewCaptureInfo(const sRawDescription& description) const = 0;
};

void SetRawDescriptionService(std::shared_ptr<const CRawDescriptionService> service);
std::shared_ptr<const CRawDescriptionService> GetRawDescriptionService();
