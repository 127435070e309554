// The image analysis over a capture written by the capture writer and a render written by
// libtiff (and laid out again by tiffcp): the limits file, the noise level, the checks and
// their remarks, the log file with its header, the private render folder and the services
// that must be given.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/RGBImage.h"
#include "core/rawimage/AnalyzeTool.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ArchiveFiles.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/OutputPreset.h"
#include "platform/paths/Paths.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace RawImageTest;

namespace {

namespace fs = std::filesystem;

/// A 16-bit RGB TIFF whose channels hold the three values in every pixel; with strips of
/// two rows in big-endian order when asked (tiffcp -B -r 2).
bool WriteRender(const std::string& path, const uint16_t values[3], bool bigEndianStrips)
{
    // For the big-endian layout libtiff writes a native-order file beside the target first and
    // tiffcp converts it into path; otherwise libtiff writes path directly.
    const std::string first = bigEndianStrips ? path + ".first.tif" : path;
    TIFF* tif = TIFFOpen(first.c_str(), "w");
    if (tif == nullptr)
        return false;
    const uint32_t width = 12, height = 9;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Rows per strip equal to the height give one strip of 9 rows. With two rows a strip tiffcp
    // makes five strips of it, the last holding a single row, so a reader that assumes full strips
    // would go wrong there.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // Contiguous planes keep the three samples of a pixel side by side, so a row is 12 * 3 = 36
    // samples and i % 3 is the channel. The same row serves for the whole height.
    std::vector<uint16_t> row(size_t(width) * 3);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = values[i % 3];
    bool ok = true;
    for (uint32_t y = 0; y < height && ok; ++y)
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    // Closing writes out the last strip and the directory, so it must come before tiffcp opens the
    // file. It is done after a failed scanline too, so that the handle is released on both ways
    // out.
    TIFFClose(tif);
    if (!ok || !bigEndianStrips)
        return ok;
    // No compression is asked for because the analysis takes only uncompressed 16-bit RGB. The
    // quotes keep paths with blanks in one piece.
    return lgtest::RunCommand("tiffcp -B -c none -r 2 '" + first + "' '" + path + "' 2>&1").status == 0;
}

/// The capture flow and the layers above it, as the tests set them.
struct sWorld {
    std::shared_ptr<CRawImageFile> file;
    // 21000 lies between the default exposure limits of 20000 and 22000, so an unchanged world
    // passes the exposure check.
    uint16_t render[3] = {21000, 21000, 21000};
    bool bigEndianStrips = false;
    /// Deviations given by the statistics; the means are measured on the image.
    double sd[3] = {10, 10, 10};
    // The export folders in the order of the calls, kept so that a test can look for them after
    // the analysis has ended.
    std::vector<std::string> folders;
    int exports = 0;
    bool mirrored = false;

    // The functions hold a pointer to this world and read its fields when they are called. A test
    // can therefore change a field between two analyses of the same tool, and the world has to
    // outlive the tool.
    sAnalyzeServices Services()
    {
        sAnalyzeServices s;
        s.currentRawFile = [this] { return file; };
        // The setting is built anew for each call and differs from the default setting below by
        // nothing but the mirror flag. That one flag is enough to bring the remark about
        // non-default adjustments.
        s.currentSetting = [this] {
            auto description = std::make_unique<CImageDescription>();
            description->SetMirror(mirrored);
            return std::make_unique<CImageSetting>(std::make_unique<CImageCorrection>(), std::move(description));
        };
        s.cameraSerialNumber = [] { return std::string("SN4711"); };
        // A fixed date makes the first column of the log predictable: 260304T050607.
        s.currentDate = [] { return CDateTime(2026, 3, 4, 5, 6, 7, 3600); };
        // The export is refused unless the tool hands over the current capture and a folder that
        // exists already. The render must be named after the token, since the tool looks for it
        // under that name.
        s.exportFile = [this](std::shared_ptr<CRawImageFile> f, const CFileSpec& folder, const COutputPreset&,
                              const std::string& token) -> ResultCode {
            ++exports;
            folders.push_back(folder.GetFullPath());
            if (f != file || !fs::is_directory(folder.GetFullPath()))
                return kVarERROR;
            return WriteRender(folder.GetFullPath() + "/" + token + ".tif", render, bigEndianStrips) ? 0 : kVarERROR;
        };
        // The means are measured on the image the tool has read, so a wrong byte order or strip
        // order shows up as a wrong mean. The deviations are the given ones, because a flat render
        // has none of its own.
        s.rgbStatistics = [this](const CRGBImage& image, sChannelStats stats[3]) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int32_t y = 0; y < image.fHeight; ++y) {
                    const auto* row = reinterpret_cast<const uint16_t*>(image.GetRow(y));
                    for (int32_t x = 0; x < image.fWidth; ++x)
                        sum += row[x * 3 + c];
                }
                // The width is widened to double before it is multiplied, so the pixel count
                // cannot overflow an integer.
                stats[c].mean = sum / (double(image.fWidth) * image.fHeight);
                stats[c].sd = sd[c];
            }
            return true;
        };
        s.defaultSetting = [] {
            return std::make_unique<CImageSetting>(std::make_unique<CImageCorrection>(),
                                                   std::make_unique<CImageDescription>());
        };
        return s;
    }
};

class AnalyzeToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        gDebugManager->ClearLogLines();
        // The folder must exist before a test writes its parameter file or the tool its log.
        ASSERT_TRUE(Paths::MakeFolders(Paths::ApplicationSupportFolder()));
        // Both files lie in the application support folder and not in folder_, so they outlast a
        // test. A log left over would change the line counts, and old parameters would replace the
        // default limits.
        fs::remove(Paths::ApplicationSupportFolder() + "/AnalyzeLog.txt");
        fs::remove(Paths::ApplicationSupportFolder() + "/AnalyzeParams_1.xml");
    }
    /// A capture whose sensor was at the temperature.
    void WriteCapture(double temperature)
    {
        auto h = MakeMetadataCapture(32, 24, false);
        // The last entry is the sensor temperature in 256ths of a degree: 38.0 is stored as 9728
        // and 40.0 as 10240.
        int32_t timing[7] = {8, 2, 3, 4, 5, 6, int32_t(temperature * 256)};
        CRawImageFileData::SetExposureTimingVariables(h.get(), timing);
        const std::string path = folder_ / "capture.3fr";
        ASSERT_TRUE(WriteHeaderFile(*h, path, true));
        world_.file = std::make_shared<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        ASSERT_FALSE(world_.file->IsOpenFailed());
    }
    // Without a log file the stream does not open and the result is empty, so a test can count
    // lines whether or not a log was begun.
    std::vector<std::string> LogLines()
    {
        std::ifstream in(Paths::ApplicationSupportFolder() + "/AnalyzeLog.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Declared before world_ and so destroyed after it: the capture object is let go while its
    // folder is still there.
    lgtest::TempFolder folder_;
    sWorld world_;
};

TEST_F(AnalyzeToolTest, LimitsComeFromTheParameterFile)
{
    {
        CAnalyzeTool tool(world_.Services());
        EXPECT_FALSE(tool.AreParamsLoaded());
        EXPECT_EQ(tool.GetMinExposureLimit(), 20000);
        EXPECT_EQ(tool.GetMaxExposureLimit(), 22000);
        EXPECT_EQ(tool.GetMinTemperature(), 39.0);
        EXPECT_EQ(tool.GetMaxTemperature(), 41.0);
        EXPECT_EQ(tool.GetTargetSensorTemp(), 40.0);
        EXPECT_EQ(tool.GetNoiseLevelLimit(), 42.0);
        EXPECT_EQ(tool.GetNoiseCalcFactor(), 9.0);
        EXPECT_EQ(tool.GetTemperatureCorrectionFactor(), 1.0);
    }
    // Keys read always become 0 when missing; the others keep their defaults.
    CKeyCoderMac params;
    // MinExposureLimit and TemperatureCorrectionFactor are left out on purpose, as are
    // MinTemperature and NoiseCalcFactor: the first two show the fall to 0, the other two the kept
    // defaults.
    params.SetInt("MaxExposureLimit", 30000);
    params.SetDouble("TargetSensorTemp", 35.5);
    params.SetDouble("MaxTemperature", 37.0);
    params.SetDouble("NoiseLevelLimit", 50.0);
    const std::string path = Paths::ApplicationSupportFolder() + "/AnalyzeParams_1.xml";
    ASSERT_TRUE(ArchiveFiles::WriteArchiveFile(CFileSpec(path.c_str(), CFileSpec::kReadWrite), params));
    // The parameters are read when the tool is constructed, so the file just written needs a new
    // tool.
    CAnalyzeTool tool(world_.Services());
    EXPECT_TRUE(tool.AreParamsLoaded());
    EXPECT_EQ(tool.GetMinExposureLimit(), 0);
    EXPECT_EQ(tool.GetMaxExposureLimit(), 30000);
    EXPECT_EQ(tool.GetTargetSensorTemp(), 35.5);
    EXPECT_EQ(tool.GetTemperatureCorrectionFactor(), 0.0);
    // The default minimum of 39 stays although the maximum read is 37: the limits are taken one by
    // one and not compared with each other.
    EXPECT_EQ(tool.GetMinTemperature(), 39.0);
    EXPECT_EQ(tool.GetMaxTemperature(), 37.0);
    EXPECT_EQ(tool.GetNoiseCalcFactor(), 9.0);

    // A file that does not parse leaves the defaults.
    std::ofstream(path) << "<plist>broken";
    // The temporary stream above is closed at the end of its own statement, so this constructor
    // finds the whole broken text on disk.
    CAnalyzeTool broken(world_.Services());
    EXPECT_FALSE(broken.AreParamsLoaded());
    EXPECT_EQ(broken.GetMinExposureLimit(), 20000);
}

TEST_F(AnalyzeToolTest, NoiseLevelOfTheDeviationsAndTheTemperature)
{
    WriteCapture(38.0);
    world_.sd[0] = 10, world_.sd[1] = 12, world_.sd[2] = 7;
    CAnalyzeTool tool(world_.Services());
    ASSERT_EQ(tool.AnalyzeCapture(), 0);
    // The average is 29 / 3 = 9.6667. The spread between the largest and smallest deviation, 12 -
    // 7 = 5, is divided by the noise factor 9 and gives 0.5556. The sensor is 2 degrees below its
    // target of 40, which adds 2 at a correction factor of 1. The sum is 12.2222.
    EXPECT_NEAR(tool.GetNoiseLevel(), 29.0 / 3 + 5.0 / 9 + 2, 1e-9);
    EXPECT_TRUE(lgtest::LogContains("NoiseLevel=12.2222 TemperatureCorrection=       2 NoiseAverage=9.66667"))
        << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("SensorTemperature (=      38) is too low - should be (>39)"));
    // 12.2222 is well under the noise limit of 42, so the temperature is the only check that fails
    // and the only remark expected in the log.
    EXPECT_EQ(tool.GetState(), CAnalyzeTool::kStateTemperature);
    EXPECT_FALSE(tool.IsPassed());
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("      12.2222 Failed Temperature too low"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("Noise too high"), std::string::npos);
}

TEST_F(AnalyzeToolTest, AMeanOf19000IsTooLowWhateverTheNoise)
{
    // The second round appends to the same log file, which is why the verdict is looked for in the
    // last line.
    for (bool bigEndianStrips : {false, true}) {
        SCOPED_TRACE(bigEndianStrips ? "big-endian strips of two rows" : "one strip");
        WriteCapture(40.0);
        // The three channels average (18990 + 19000 + 19010) / 3 = 19000, which is 1000 below the
        // default minimum.
        world_.render[0] = 18990, world_.render[1] = 19000, world_.render[2] = 19010;
        world_.bigEndianStrips = bigEndianStrips;
        CAnalyzeTool tool(world_.Services());
        ASSERT_EQ(tool.AnalyzeCapture(), 0);
        EXPECT_EQ(tool.GetMeanOfMeans(), 19000);
        EXPECT_EQ(tool.GetState(), CAnalyzeTool::kStateExposure);
        EXPECT_FALSE(tool.IsPassed());
        EXPECT_TRUE(lgtest::LogContains("Exspoure level (=   19000) is below MinExposureLimit (20000)"));
        // Equal deviations have no spread and 40 degrees needs no correction, so the noise level
        // is just their average of 10.
        EXPECT_TRUE(lgtest::LogContains("TotalNoiseLevelJT (=      10) is OK (NoiseLevelLimit=42)"));
        const std::string last = LogLines().back();
        // Comparing the end of the line shows that no further remark follows the one about the
        // exposure.
        EXPECT_EQ(last.substr(last.size() - std::string(" Failed Exposure too low").size()), " Failed Exposure too low")
            << last;
    }
}

TEST_F(AnalyzeToolTest, TheLogBeginsWithItsHeaderOnce)
{
    WriteCapture(40.0);
    CAnalyzeTool tool(world_.Services());
    ASSERT_EQ(tool.AnalyzeCapture(), 0);
    EXPECT_TRUE(tool.IsPassed());
    EXPECT_EQ(tool.GetState(), CAnalyzeTool::kStatePassed);
    EXPECT_TRUE(tool.GetResultText().empty()) << "the default setting";
    // The average becomes 140 / 3 = 46.67 and the spread 110 / 9 = 12.22, together 58.89 against a
    // limit of 42.
    world_.sd[1] = 120;  // noise too high
    world_.mirrored = true;
    ASSERT_EQ(tool.AnalyzeCapture(), 0);
    EXPECT_EQ(tool.GetResultText(), "Non default adjustments used!");
    // The state alone does not tell that the noise check failed; only IsPassed() and the remark in
    // the log do.
    EXPECT_EQ(tool.GetState(), CAnalyzeTool::kStatePassed) << "noise alone leaves the state at 1";
    EXPECT_FALSE(tool.IsPassed());

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    char header[400];
    // The columns are right-aligned with one blank between them. The widths must agree with those
    // the tool writes, for the header is compared as a whole.
    std::snprintf(header, sizeof header, "%20s %12s %32s %5s %3s %8s %8s %8s %8s %8s %8s %8s %8s %8s %12s %6s", "Date",
                  "Serial", "Firmware", "Temp", "BSD", "GainR", "GainG", "GainB", "MeanR", "MeanG", "MeanB", "SdR",
                  "SdG", "SdB", "NoiseLevel", "Result");
    EXPECT_EQ(lines[0], header);
    // The date has 13 characters in a column of 20, hence the 7 leading blanks. The serial number
    // has 6 in a column of 12, which with the separating blank gives 7 again.
    EXPECT_EQ(lines[1].substr(0, 20 + 1 + 12), std::string(7, ' ') + "260304T050607       SN4711");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 7), " Passed");
    EXPECT_NE(lines[2].find("Failed Noise too high"), std::string::npos) << lines[2];
    // Every render went to a folder of its own, gone afterwards.
    ASSERT_EQ(world_.folders.size(), 2u);
    EXPECT_NE(world_.folders[0], world_.folders[1]);
    for (const std::string& f : world_.folders) {
        // The private folders lie directly in the temporary folder, so their names must differ for
        // two renders not to meet.
        EXPECT_EQ(fs::path(f).parent_path(), fs::path(Paths::TemporaryFolder()));
        EXPECT_FALSE(fs::exists(f));
    }
    EXPECT_FALSE(fs::exists(Paths::TemporaryFolder() + "/ProcessedCrop.tif"));
}

TEST_F(AnalyzeToolTest, WhatEndsAnAnalysisBeforeItsVerdict)
{
    // The cases run in the order of the analysis. Up to the rendering a failure leaves no verdict
    // line; once a render is there to be read, a failure is recorded as one.
    struct sCase {
        const char* name;
        std::function<void(sAnalyzeServices&, sWorld&)> change;
        const char* logged;
        bool recordLine;  // the log file has a verdict line
    } cases[] = {
        {"no export", [](sAnalyzeServices& s, sWorld&) { s.exportFile = nullptr; }, "no export is given", false},
        {"no statistics", [](sAnalyzeServices& s, sWorld&) { s.rgbStatistics = nullptr; }, "no RGB statistics is given",
         false},
        {"no default setup", [](sAnalyzeServices& s, sWorld&) { s.defaultSetting = nullptr; },
         "no default setup is given", false},
        {"the render fails", [](sAnalyzeServices& s, sWorld&) { s.exportFile = [](auto...) { return kVarERROR; }; },
         "the capture could not be rendered", false},
        {"the render is no TIFF",
         [](sAnalyzeServices& s, sWorld&) {
             // The file has the expected name and the export reports success, so the analysis can
             // fail only when it reads the image.
             s.exportFile = [](std::shared_ptr<CRawImageFile>, const CFileSpec& folder, const COutputPreset&,
                               const std::string& token) -> ResultCode {
                 std::ofstream(folder.GetFullPath() + "/" + token + ".tif") << "not a tiff";
                 return 0;
             };
         },
         "is no uncompressed 16-bit RGB image", true},
        {"statistics fail", [](sAnalyzeServices& s, sWorld&) { s.rgbStatistics = [](auto&, auto*) { return false; }; },
         "GetStats() returned false", true},
    };
    WriteCapture(40.0);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Paths::ApplicationSupportFolder() + "/AnalyzeLog.txt");
        gDebugManager->ClearLogLines();
        // Each case starts from a full set of services and changes one, so the logged text can be
        // traced to that service.
        sAnalyzeServices services = world_.Services();
        c.change(services, world_);
        CAnalyzeTool tool(services);
        EXPECT_EQ(tool.AnalyzeCapture(), kVarERROR);
        // The error is tested as a bit, so the case holds whatever other bits the state has.
        EXPECT_TRUE(tool.GetState() & CAnalyzeTool::kStateError);
        EXPECT_FALSE(tool.IsPassed());
        EXPECT_TRUE(lgtest::LogContains(c.logged)) << lgtest::LogText();
        const std::vector<std::string> lines = LogLines();
        if (c.recordLine) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find("Failed"), std::string::npos);
            EXPECT_NE(lines.back().find(" internal or I/O error - contact R&D"), std::string::npos) << lines.back();
        } else {
            EXPECT_LE(lines.size(), 1u) << "at most the header";
        }
    }
    // Without a current capture nothing is analysed.
    world_.file = nullptr;
    // The service is still given here but returns a null pointer, which is a different way to fail
    // than a missing service.
    CAnalyzeTool tool(world_.Services());
    EXPECT_EQ(tool.AnalyzeCapture(), kVarERROR);
}

}  // namespace
