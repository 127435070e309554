/*
 * Judges the noise of the current capture: the capture is rendered to a temporary image, its
 * channel statistics are measured, and exposure, temperature and noise are checked against limits
 * from a parameter file. AnalyzeCapture drives the run through callbacks held in fServices: it
 * compares settings, collects camera data, exports into a private folder, then lets ReadRender
 * load the pixels and Measure reduce them to a noise level. The steps pass results through
 * members, so their order matters. fState tells what kind of finding there was and fPassed holds
 * the verdict. One row per measured capture goes to a text log that is opened for the run.
 */
#include "core/rawimage/AnalyzeTool.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/RGBImage.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ArchiveFiles.h"
#include "core/records/ImageSetting.h"
#include "core/records/OutputPreset.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

namespace {

/// A folder of this analysis alone in the temporary folder, removed with its render when the
/// analysis ends, so that no other process reads or replaces the render meanwhile.
class CPrivateFolder {
public:
    // On failure path_ stays empty, which AnalyzeCapture tests before it renders. mkdtemp replaces
    // the six X characters inside pattern itself, so pattern holds the real folder name
    // afterwards.
    CPrivateFolder()
    {
        std::string pattern = Paths::TemporaryFolder() + "/AnalyzeXXXXXX";
        if (Paths::MakeFolders(Paths::TemporaryFolder()) && ::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    // Runs when AnalyzeCapture returns; by then ReadRender has closed its stream on the render.
    // Nothing is deleted when no folder was made.
    ~CPrivateFolder()
    {
        if (!path_.empty() && gStreamFactory != nullptr)
            gStreamFactory->DeleteFile(CFileSpec(path_.c_str(), CFileSpec::kReadWrite));
    }
    // A copy would delete the same folder a second time.
    CPrivateFolder(const CPrivateFolder&) = delete;
    CPrivateFolder& operator=(const CPrivateFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// Loads the limits at construction, so they are in place before the first analysis. The log path
// is fixed here, but the log itself is opened per capture.
CAnalyzeTool::CAnalyzeTool(sAnalyzeServices services) : fServices(std::move(services))
{
    fLogPath = Paths::ApplicationSupportFolder() + "/" + kLogFileName;
    ReadParams();
}

// AnalyzeCapture closes the log on each of its returns, so this matters when an exception left it
// open.
CAnalyzeTool::~CAnalyzeTool()
{
    if (fLog != nullptr)
        std::fclose(fLog);
}

// Without a readable parameter file the members keep their present values and fParamsLoaded is not
// set.
void CAnalyzeTool::ReadParams()
{
    const std::string path = Paths::ApplicationSupportFolder() + "/" + kParamsFileName;
    CFileSpec spec(path.c_str(), CFileSpec::kReadOnly);
    if (gStreamFactory == nullptr || !gStreamFactory->FileExists(spec))
        return;
    std::unique_ptr<CKeyCoder> params = ArchiveFiles::ReadArchiveFile(spec);
    if (params == nullptr)
        return;
    fMinExposureLimit = params->GetInt("MinExposureLimit");
    fMaxExposureLimit = params->GetInt("MaxExposureLimit");
    fTargetSensorTemp = params->GetDouble("TargetSensorTemp");
    fTemperatureCorrectionFactor = params->GetDouble("TemperatureCorrectionFactor");
    fNoiseLevelLimit = params->GetDouble("NoiseLevelLimit");
    // This key and the two temperature limits are optional: an absent one keeps the value the
    // member already has. This one is a divisor in Measure.
    if (params->HasKey("NoiseCalcFactor"))
        fNoiseCalcFactor = params->GetDouble("NoiseCalcFactor");
    if (params->HasKey("MinTemperature"))
        fMinTemperature = params->GetDouble("MinTemperature");
    if (params->HasKey("MaxTemperature"))
        fMaxTemperature = params->GetDouble("MaxTemperature");
    fParamsLoaded = true;
}

// Common exit for a run that cannot go on. It ends the log without a verdict line, so a failed run
// leaves no row, and returns kVarERROR for the caller to pass on.
ResultCode CAnalyzeTool::Fail(const char* what)
{
    DebugLog("Error! CAnalyzeTool::AnalyzeCapture() %s", what);
    fState = kStateError;
    fPassed = false;
    if (fLog != nullptr) {
        std::fclose(fLog);
        // The destructor and the later code take a non-null fLog as open, so it must be reset once
        // closed.
        fLog = nullptr;
    }
    return kVarERROR;
}

// False means that a setting could not be read, which ends the analysis. A difference is no
// failure: it just puts a note in fResultText, and the capture is still measured.
bool CAnalyzeTool::CompareWithStandard()
{
    std::unique_ptr<CImageSetting> current = fServices.currentSetting();
    // The default setting is fetched once and kept for later captures, while the current one is
    // fetched anew on each call.
    if (fStandardSetting == nullptr)
        fStandardSetting = fServices.defaultSetting();
    if (current == nullptr || fStandardSetting == nullptr)
        return false;
    const std::vector<std::string> ignored = {"ImageCorrection.ColorTemperature", "ImageCorrection.Tint",
                                              "ImageCorrection.InputProfile.FullPath",
                                              "ImageCorrection.InputProfile.Name", "ImageDescription.RelativeCrop"};
    // Any difference counts: a value (1), a key only one side has (-1), one not comparable (-2).
    if (current->CompareSettings(*fStandardSetting, "current", "standard", nullptr, &ignored) != 0)
        fResultText = "Non default adjustments used!";
    return true;
}

// Loads the render as 16-bit RGB in host byte order, or returns null after logging why.
// AnalyzeCapture turns each null into the error state.
std::unique_ptr<CRGBImage> CAnalyzeTool::ReadRender(const CFileSpec& file)
{
    CFileSpec spec = file;
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (stream == nullptr) {
        DebugLog("Error! CAnalyzeTool::AnalyzeCapture() %s cannot be opened", file.GetFullPath().c_str());
        return nullptr;
    }
    // The directory reads through this stream, so the stream must be declared first and outlive
    // it.
    CImageFileDirectory directory(stream.get(), true, false);
    const uint32_t width = directory.GetWidth(), height = directory.GetHeight();
    // These checks guard the code below: the side limits come before the casts to int32_t and the
    // allocation, and a zero rows-per-strip would be a division by zero in the strip loop.
    // Compression 1 is TIFF's value for uncompressed data; 0 is let through as well.
    if (!directory.IsValid() || directory.GetSamplesPerPixel() != 3 || directory.GetBitsPerSample() != 16 ||
        directory.GetCompression() > 1 || width == 0 || height == 0 || width > uint32_t(CGenImage::kMaxSide) ||
        height > uint32_t(CGenImage::kMaxSide) || directory.GetRowsPerStrip() == 0) {
        DebugLog("Error! CAnalyzeTool::AnalyzeCapture() %s is no uncompressed 16-bit RGB image (%u x %u)",
                 file.GetFullPath().c_str(), width, height);
        fState = kStateError;
        return nullptr;
    }
    std::unique_ptr<CRGBImage> image;
    try {
        // The zero fill is needed because a short single strip leaves the last rows unwritten.
        image = std::make_unique<CRGBImage>(int32_t(width), int32_t(height), 1, CGenImage::kZeroed, nullptr);
    } catch (const std::bad_alloc&) {
        DebugLog("Out of memory");
        fState = kStateError;
        return nullptr;
    }
    // Three samples of two bytes per pixel, so a 768 pixel row takes 4608 bytes. The 64-bit type
    // keeps the products below from overflowing.
    const uint64_t rowBytes = uint64_t(width) * 6;
    try {
        if (directory.GetStripCount() == 1) {
            uint64_t length = 0;
            CStream* strip = directory.GetStripStream(0, &length);
            if (strip == nullptr || length == 0) {
                DebugLog("GetPictureReadStream() : length=%d", int32_t(std::min<uint64_t>(length, INT32_MAX)));
                fState = kStateError;
                return nullptr;
            }
            // The whole rows the strip holds; rows past a short strip stay 0.
            const uint64_t whole = std::min<uint64_t>(length, rowBytes * height) / rowBytes * rowBytes;
            // With 100 x 10 pixels a row has 600 bytes; a strip of 1500 bytes gives 1200, two
            // whole rows. One read fills them all, which relies on the image's rows lying back to
            // back without padding.
            strip->ReadBytes(image->GetRow(0), size_t(whole));
        } else {
            const uint32_t rowsPerStrip = directory.GetRowsPerStrip();
            // Row y lies in strip y / rowsPerStrip: with 16 rows per strip, row 35 is the fourth
            // row of strip 2, 1800 bytes in at 600 bytes per row. Unlike the single strip, a strip
            // too short for its row fails the whole read.
            for (uint32_t y = 0; y < height; ++y) {
                uint64_t length = 0;
                CStream* strip = directory.GetStripStream(y / rowsPerStrip, &length);
                const uint64_t offset = uint64_t(y % rowsPerStrip) * rowBytes;
                if (strip == nullptr || length < offset + rowBytes) {
                    DebugLog("ifd->GetLine( %d) returned false", int32_t(y));
                    fState = kStateError;
                    return nullptr;
                }
                // The offset is added to the current position, so this relies on GetStripStream
                // leaving the stream at the strip's start each time it is called.
                strip->SetPosition(strip->GetPosition() + offset);
                strip->ReadBytes(image->GetRow(int32_t(y)), size_t(rowBytes));
            }
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CAnalyzeTool::AnalyzeCapture() %s: %s", file.GetFullPath().c_str(), e.what());
        fState = kStateError;
        return nullptr;
    }
    // Swapped once after all rows are in, so both ways of reading share it. The length handed over
    // is in bytes, not samples.
    if (directory.IsSwapped())
        for (uint32_t y = 0; y < height; ++y)
            CImageFileDirectory::SwapShorts(reinterpret_cast<uint16_t*>(image->GetRow(int32_t(y))), rowBytes);
    return image;
}

// Fills the means, deviations and noise level that AnalyzeCapture logs and checks. It needs the
// sensor temperature, which must be set beforehand.
void CAnalyzeTool::Measure(const CRGBImage& image)
{
    sChannelStats stats[3];
    if (!fServices.rgbStatistics(image, stats)) {
        DebugLog("rgbImage %dx %d GetStats() returned false", image.fWidth, image.fHeight);
        // The error bit outlasts the later checks, which add bits or replace a state of 0, so
        // AnalyzeCapture ends with kVarERROR.
        fState = kStateError;
        fPassed = false;
    }
    for (int c = 0; c < 3; ++c) {
        fMean[c] = stats[c].mean;
        fSd[c] = stats[c].sd;
    }
    fMeanOfMeans = (fMean[0] + fMean[1] + fMean[2]) / 3;
    DebugLog("SerialNumber=%s (BackSerialNumber=%d) FirmwareRev=%s", fSerialNumber.c_str(), fBackSerialNumber,
             fFirmware.c_str());
    DebugLog("SensorTemperature=%gC\t/ TargetTemperature=%gC ", fSensorTemperature, fTargetSensorTemp);
    DebugLog("BlackSD=%g\t  (IntegrationTime=%gms)", fBlackSD, fIntegrationTime);
    DebugLog("Final Stats: %d x %d pixels; bitsPerSample=%d imageMode=%d channels=%d", image.fWidth,
             image.fHeight, 16, 3, 3);
    DebugLog("Channel   Mean   StdDev      Min     Max     Gain");
    for (int c = 0; c < 3; ++c)
        DebugLog("%8d %8g %8g %8g %8g %8g", c, stats[c].mean, stats[c].sd, stats[c].min, stats[c].max, fGain[c]);

    fMeanOfDeviations = (fSd[0] + fSd[1] + fSd[2]) / 3;
    // Green and blue are each compared with red, so channels of unequal noise raise the level.
    // Deviations of 10, 12 and 11 have mean 11 and spread 3; with a calculation factor of 3 that
    // makes 12.
    const double spread = std::fabs(fSd[0] - fSd[1]) + std::fabs(fSd[0] - fSd[2]);
    // Brings the level to the target temperature: at target 30, sensor 35 and factor 0.5 the
    // correction is -2.5, turning a level of 12 into 9.5.
    const double correction = (fTargetSensorTemp - fSensorTemperature) * fTemperatureCorrectionFactor;
    fNoiseLevel = fMeanOfDeviations + spread / fNoiseCalcFactor + correction;
    DebugLog("NoiseLevel=%g TemperatureCorrection=%8g NoiseAverage=%g", fNoiseLevel, correction, fMeanOfDeviations);
}

// kVarOK means that the capture was measured, not that it passed; callers find the verdict in
// fPassed and the reasons in the flags and fState.
ResultCode CAnalyzeTool::AnalyzeCapture()
{
    fState = 0;
    fPassed = false;
    fNoiseTooHigh = fExposureHigh = fTemperatureHigh = false;
    fResultText.clear();
    const struct {
        bool given;
        const char* name;
    } services[] = {
        {bool(fServices.currentRawFile), "current raw file"},   {bool(fServices.currentSetting), "current setting"},
        {bool(fServices.cameraSerialNumber), "serial number"}, {bool(fServices.currentDate), "date"},
        {bool(fServices.exportFile), "export"},                {bool(fServices.rgbStatistics), "RGB statistics"},
        {bool(fServices.defaultSetting), "default setup"},
    };
    // Checked before the log is opened or any service is called, so the code below can call each
    // one without a test.
    for (const auto& service : services)
        if (!service.given)
            return Fail((std::string("no ") + service.name + " is given").c_str());

    // A new log begins with its header line.
    FILE* probe = std::fopen(fLogPath.c_str(), "r");
    // This must be known before the open for appending, which creates a missing file.
    const bool existed = probe != nullptr;
    if (probe != nullptr)
        std::fclose(probe);
    fLog = std::fopen(fLogPath.c_str(), "a+");
    // A log that cannot be opened does not stop the analysis; each later write tests fLog.
    if (fLog == nullptr) {
        DebugLog("Warning! unable to open %s for appending", fLogPath.c_str());
    } else if (!existed) {
        // The column widths here match those of the row written after Measure and must be changed
        // together with them.
        std::fprintf(fLog, "%20s %12s %32s %5s %3s ", "Date", "Serial", "Firmware", "Temp", "BSD");
        std::fprintf(fLog, "%8s %8s %8s ", "GainR", "GainG", "GainB");
        std::fprintf(fLog, "%8s %8s %8s ", "MeanR", "MeanG", "MeanB");
        std::fprintf(fLog, "%8s %8s %8s ", "SdR", "SdG", "SdB");
        std::fprintf(fLog, "%12s %6s\n", "NoiseLevel", "Result");
    }

    if (!CompareWithStandard())
        return Fail("the current or the default setting cannot be read");
    // Taken before the render, so the row bears the time the analysis began rather than when it
    // was written.
    const CDateTime date = fServices.currentDate();

    std::shared_ptr<CRawImageFile> file = fServices.currentRawFile();
    // Having no current capture returns kVarERROR but, unlike Fail, leaves fState at 0 and logs no
    // message.
    if (file == nullptr) {
        if (fLog != nullptr)
            std::fclose(fLog);
        fLog = nullptr;
        return kVarERROR;
    }
    int32_t timing[7] = {0, 0, 0, 0, 0, 0, 0};
    const int32_t timingCount = file->GetExposureTimingVariables(timing);
    if (timingCount < 7) {
        DebugLog("Warning! GetExposureTiming() returned %d", timingCount);
    } else {
        fIntegrationTime = timing[0];
        // The value counts 1/256 degrees Celsius: 7808 gives 30.5.
        fSensorTemperature = timing[6] / 256.0;
    }
    fSerialNumber = fServices.cameraSerialNumber();
    // The upper half of the 64-bit image id serves as the back's serial number.
    fBackSerialNumber = int32_t(file->GetImageUniqueID() >> 32);
    fFirmware = file->GetSoftware().substr(0, 200);
    if (!file->GetBlackStandardDeviation(fBlackSD))
        DebugLog("Warning! GetBlackStandardDeviation() returned false");
    double whiteBalance[3] = {1, 1, 1};
    file->GetWhiteBalanceGains(whiteBalance);
    // Each channel's gain is the common gain times its white balance: 2 x 1.5 x 1.8 gives 5.4. The
    // gains are logged for reference and do not enter the noise level.
    const double gain = file->GetIsoGain() * file->GetSensitivityGain();
    for (int c = 0; c < 3; ++c)
        fGain[c] = gain * whiteBalance[c];

    // Must stay in scope until ReadRender is done, since leaving the scope deletes the render.
    CPrivateFolder folder;
    if (folder.Path().empty())
        return Fail("no private folder for the render can be made");
    const COutputPreset preset("cropped", 1, 768, 72, 0, 0, 0, 100, std::string(), 0);
    const CFileSpec folderSpec(folder.Path().c_str(), CFileSpec::kReadWrite);
    if (fServices.exportFile(file, folderSpec, preset, kRenderName) != 0)
        return Fail("the capture could not be rendered");
    // The exporter is given the name without an extension; this path must match the file it
    // writes.
    const std::string render = folder.Path() + "/" + kRenderName + ".tif";

    // The run starts as passed, and each check below can only take that away.
    fState = 0;
    fPassed = true;
    std::unique_ptr<CRGBImage> image = ReadRender(CFileSpec(render.c_str(), CFileSpec::kReadOnly));
    if (image == nullptr) {
        fState = kStateError;
        fPassed = false;
    } else {
        Measure(*image);
        if (fLog != nullptr) {
            // The row is written in pieces without a line end; the verdict at the end of the
            // method completes it.
            std::fprintf(fLog, "%20s %12s %32s ", date.FormatCompact().c_str(), fSerialNumber.c_str(),
                         fFirmware.c_str());
            std::fprintf(fLog, "%5g %3g %8g %8g %8g %8g %8g %8g %8g %8g %8g ", fSensorTemperature, fBlackSD, fGain[0],
                         fGain[1], fGain[2], fMean[0], fMean[1], fMean[2], fSd[0], fSd[1], fSd[2]);
            std::fprintf(fLog, "%12g ", fNoiseLevel);
        } else {
            DebugLog("Warning! unable to open Logfile for appending");
        }
        // Single channels are reported but do not fail the capture; the mean of the three decides.
        // With limits 150 and 250, means of 100, 200 and 300 give two messages and still pass at
        // 200.
        for (int c = 0; c < 3; ++c) {
            if (fMean[c] < fMinExposureLimit)
                DebugLog("Channel %d level (=%8g) is below MinExposureLimit (%d)", c, fMean[c], fMinExposureLimit);
            else if (fMean[c] > fMaxExposureLimit)
                DebugLog("Channel %d level (=%8g) is above MaxExposureLimit (%d)", c, fMean[c], fMaxExposureLimit);
        }
        // A value equal to a limit passes, here and in the checks below. The low case sets no
        // flag: the verdict says too low when the state bit is set without fExposureHigh.
        if (fMeanOfMeans < fMinExposureLimit) {
            DebugLog("Exspoure level (=%8g) is below MinExposureLimit (%d)", fMeanOfMeans, fMinExposureLimit);
            fState |= kStateExposure;
            fPassed = false;
        } else if (fMeanOfMeans > fMaxExposureLimit) {
            DebugLog("Exposure level (=%8g) is above MaxExposureLimit (%d)", fMeanOfMeans, fMaxExposureLimit);
            fState |= kStateExposure;
            fExposureHigh = true;
            fPassed = false;
        }
        if (fMinTemperature > fSensorTemperature) {
            DebugLog("SensorTemperature (=%8g) is too low - should be (>%g)", fSensorTemperature, fMinTemperature);
            fState |= kStateTemperature;
            fPassed = false;
        } else if (fSensorTemperature > fMaxTemperature) {
            DebugLog("SensorTemperature (=%8g) is too high -  should be (<%g)", fSensorTemperature, fMaxTemperature);
            fState |= kStateTemperature;
            fTemperatureHigh = true;
            fPassed = false;
        }
        if (fNoiseLevel > fNoiseLevelLimit) {
            DebugLog("TotalNoiseLevelJT (=%8g) is above NoiseLevelLimit (%g)", fNoiseLevel, fNoiseLevelLimit);
            fNoiseTooHigh = true;
            // Excess noise has no state bit of its own. With no other finding fState becomes
            // kStatePassed although fPassed is false, so the state alone does not tell a pass.
            if (fState == 0)
                fState = kStatePassed;
            fPassed = false;
        } else {
            DebugLog("TotalNoiseLevelJT (=%8g) is OK (NoiseLevelLimit=%g)", fNoiseLevel, fNoiseLevelLimit);
            if (fPassed)
                fState = kStatePassed;
        }
    }
    DebugLog("NoiseAnalyze State = %d, PassedTest=%d", fState, int(fPassed));
    if (fLog != nullptr) {
        std::string line = fPassed ? "Passed" : "Failed";
        char verdict[16];
        std::snprintf(verdict, sizeof verdict, "%6s", line.c_str());
        line = verdict;
        // Reasons add up, so one row can read "Failed Noise too high Temperature too high".
        if (fNoiseTooHigh)
            line += " Noise too high";
        if (fState & kStateExposure)
            line += fExposureHigh ? " Exposure too high" : " Exposure too low";
        if (fState & kStateTemperature)
            line += fTemperatureHigh ? " Temperature too high" : " Temperature too low";
        if (fState & kStateError)
            line += " internal or I/O error - contact R&D";
        std::fprintf(fLog, "%s\n", line.c_str());
        std::fclose(fLog);
        fLog = nullptr;
    }
    return (fState & kStateError) != 0 ? kVarERROR : kVarOK;
}
