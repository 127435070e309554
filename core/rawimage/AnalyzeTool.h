#pragma once
// CAnalyzeTool: the production test of camera backs. It renders the current capture to a
// cropped TIFF, measures mean and noise per channel on it, checks them and the sensor
// temperature against the limits of "AnalyzeParams_1.xml", writes the verdict to the debug
// log and appends one line per capture to "AnalyzeLog.txt", both in the application support
// folder.
//
// The capture flow owns the tool and hands it what it needs of the layers above the raw
// file object: the current capture and its setting, the camera's serial number and the
// date, the export that renders the crop, the RGB statistics and the default setup. A
// service that is not given ends an analysis with state 8 and a log line.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"
#include "core/image/ChannelStats.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class COutputPreset;
class CRawImageFile;
class CRGBImage;
class CImageSetting;

struct sAnalyzeServices {
    /// The capture flow's current raw file; null when there is none.
    std::function<std::shared_ptr<CRawImageFile>()> currentRawFile;
    /// A setting of the flow's current image correction and description.
    std::function<std::unique_ptr<CImageSetting>()> currentSetting;
    /// The serial-number text of camera 0; empty without a camera record.
    std::function<std::string()> cameraSerialNumber;
    /// The current local date and time with its time zone offset.
    std::function<CDateTime()> currentDate;
    /// Renders the file as a TIFF into folder under the name token (".tif" appended) with
    /// the preset and waits for it: 0 when it was written.
    std::function<ResultCode(std::shared_ptr<CRawImageFile> file, const CFileSpec& folder, const COutputPreset& preset,
                             const std::string& nameToken)>
        exportFile;
    /// Mean, standard deviation, minimum and maximum of each channel of a 16-bit RGB image;
    /// false when they cannot be computed.
    std::function<bool(const CRGBImage& image, sChannelStats stats[3])> rgbStatistics;
    /// The setup list's default setup; null when it cannot be read.
    std::function<std::unique_ptr<CImageSetting>()> defaultSetting;
};

class CAnalyzeTool {
public:
    static constexpr const char* kParamsFileName = "AnalyzeParams_1.xml";
    static constexpr const char* kLogFileName = "AnalyzeLog.txt";
    static constexpr const char* kRenderName = "ProcessedCrop";
    // State bits.
    static constexpr int32_t kStatePassed = 1;
    static constexpr int32_t kStateTemperature = 2;
    static constexpr int32_t kStateExposure = 4;
    static constexpr int32_t kStateError = 8;

    /// Sets the defaults, builds the log path and reads the parameter file.
    explicit CAnalyzeTool(sAnalyzeServices services);
    virtual ~CAnalyzeTool();
    CAnalyzeTool(const CAnalyzeTool&) = delete;
    CAnalyzeTool& operator=(const CAnalyzeTool&) = delete;

    /// Analyses the flow's current capture: 0 once the analysis reached its verdict (passed
    /// or failed, see GetState and IsPassed), kVarERROR when it ended before (no capture, a
    /// missing service, a render, read or statistics failure; logged).
    ResultCode AnalyzeCapture();

    bool AreParamsLoaded() const { return fParamsLoaded; }
    int32_t GetMinExposureLimit() const { return fMinExposureLimit; }
    int32_t GetMaxExposureLimit() const { return fMaxExposureLimit; }
    double GetTargetSensorTemp() const { return fTargetSensorTemp; }
    double GetMinTemperature() const { return fMinTemperature; }
    double GetMaxTemperature() const { return fMaxTemperature; }
    double GetTemperatureCorrectionFactor() const { return fTemperatureCorrectionFactor; }
    double GetNoiseLevelLimit() const { return fNoiseLevelLimit; }
    double GetNoiseCalcFactor() const { return fNoiseCalcFactor; }
    const std::string& GetLogPath() const { return fLogPath; }
    const std::string& GetResultText() const { return fResultText; }
    int32_t GetState() const { return fState; }
    bool IsPassed() const { return fPassed; }
    double GetNoiseLevel() const { return fNoiseLevel; }
    double GetMeanOfMeans() const { return fMeanOfMeans; }
    double GetSensorTemperature() const { return fSensorTemperature; }

private:
    void ReadParams();
    /// The settings check: the result text when the current setting is not the default one.
    bool CompareWithStandard();
    /// Reads the rendered TIFF into a new 16-bit RGB image; null (state 8, logged) on failure.
    std::unique_ptr<CRGBImage> ReadRender(const CFileSpec& file);
    void Measure(const CRGBImage& image);
    /// Ends an analysis that cannot go on: state 8, not passed.
    ResultCode Fail(const char* what);

    sAnalyzeServices fServices;
    bool fParamsLoaded = false;
    int32_t fMinExposureLimit = 20000;
    int32_t fMaxExposureLimit = 22000;
    double fTargetSensorTemp = 40.0;
    double fMinTemperature = 39.0;
    double fMaxTemperature = 41.0;
    double fTemperatureCorrectionFactor = 1.0;
    double fNoiseLevelLimit = 42.0;
    std::string fLogPath;
    std::string fSerialNumber;
    std::string fFirmware;
    int32_t fBackSerialNumber = 0;
    std::string fResultText;
    double fSensorTemperature = 0;
    double fIntegrationTime = 0;
    double fBlackSD = 0;
    int32_t fState = 0;
    bool fPassed = false;
    double fSd[3] = {0, 0, 0};
    double fMean[3] = {0, 0, 0};
    double fGain[3] = {0, 0, 0};
    double fMeanOfMeans = 0;
    double fMeanOfDeviations = 0;
    double fNoiseLevel = 0;
    double fNoiseCalcFactor = 9.0;
    bool fNoiseTooHigh = false;
    bool fExposureHigh = false;
    bool fTemperatureHigh = false;
    std::unique_ptr<CImageSetting> fStandardSetting;
    FILE* fLog = nullptr;  // open during one analysis
};
