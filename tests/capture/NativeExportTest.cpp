// The native export over JPEGs made by cjpeg: its parameter tables, the geometry of the
// render, the colour modes' profiles and the files it writes, read back by exiftool; the
// filters it needs come from the registry, some of them test filters registered here.
#include "capture/NativeExport.h"

#include "capture/KeystoneGeometry.h"
#include "capture/LensKeystoneGeometry.h"
#include "core/image/BufferedImage.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFileMac.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/gpu/CIFilter.h"
#include "processing/gpu/CIImage.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/lens/Keystone.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"
#include "tools/profiles/StandardProfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

using lgtest::RunCommand;

std::string ExifTool(const std::string& args, const std::string& path)
{
    std::string out = RunCommand("exiftool -s3 " + args + " '" + path + "'").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A JPEG of width x height whose left half is red and right half blue.
std::string MakeJpeg(const lgtest::TempFolder& folder, const std::string& name, uint32_t width, uint32_t height)
{
    const std::string ppm = folder / (name + ".ppm");
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const bool left = x < width / 2;
                const uint8_t rgb[3] = {uint8_t(left ? 200 : 40), 90, uint8_t(left ? 40 : 200)};
                out.write(reinterpret_cast<const char*>(rgb), 3);
            }
    }
    const std::string jpeg = folder / (name + ".jpg");
    EXPECT_EQ(RunCommand("cjpeg -quality 95 " + ppm + " > " + jpeg).status, 0);
    return jpeg;
}

// A JPEG of soft gradients and a wave: an image a cubic resamples without ringing, so two
// resamplings of it differ by their geometry, not by their kernels.
std::string MakeSmoothJpeg(const lgtest::TempFolder& folder, const std::string& name, uint32_t width, uint32_t height)
{
    const std::string ppm = folder / (name + ".ppm");
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t rgb[3] = {uint8_t(40 + 4 * x), uint8_t(50 + 5 * y),
                                        uint8_t(std::lround(128 + 60 * std::sin(x * 0.15) * std::cos(y * 0.2)))};
                out.write(reinterpret_cast<const char*>(rgb), 3);
            }
    }
    const std::string jpeg = folder / (name + ".jpg");
    EXPECT_EQ(RunCommand("cjpeg -quality 98 " + ppm + " > " + jpeg).status, 0);
    return jpeg;
}

// The registry's switchable test filters: a rotation about the origin, and a sharpening
// filter that passes its image on and keeps the values it was given.
bool gRotationRegistered = false;
bool gSharpeningRegistered = false;
std::map<std::string, cimg::Value> gSharpeningValues;

class CTestRotation : public cimg::Filter {
public:
    cimg::Image outputImage() override
    {
        const cimg::Image* input = valueAs<cimg::Image>("inputImage");
        const double* angle = valueAs<double>("inputAngle");
        if (input == nullptr || angle == nullptr)
            return cimg::Image();
        return input->imageByApplyingTransform(cimg::AffineTransform::Rotation(*angle));
    }
};

class CTestSharpening : public cimg::Filter {
public:
    cimg::Image outputImage() override
    {
        for (const std::string& key : inputKeys())
            gSharpeningValues[key] = valueForKey(key);
        const cimg::Image* input = valueAs<cimg::Image>("inputImage");
        return input != nullptr ? *input : cimg::Image();
    }
};

class NativeExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        ASSERT_TRUE(standardprofiles::WriteAll(profiles_.Path()));
        CColorSyncManagerNG::SetProfileFolders({profiles_.Path()});
        manager_ = std::make_unique<CColorSyncManagerNG>();
        manager_->RefreshProfileLists();
        cimg::RegisterGpuFilters();
        cimg::FilterRegistry::registerFilter("VNLanczosRotate", "", [] {
            return gRotationRegistered ? std::make_shared<CTestRotation>() : nullptr;
        });
        cimg::FilterRegistry::registerFilter("USMFilter", "", [] {
            return gSharpeningRegistered ? std::make_shared<CTestSharpening>() : nullptr;
        });
        gRotationRegistered = gSharpeningRegistered = false;
        gSharpeningValues.clear();
        exporter_ = std::make_unique<CNativeExportMac>(manager_.get());
        exporter_->GetNativeExport()->SetUseGpu(false);
        file_ = std::make_shared<CRawImageFileMac>(CFileSpec(MakeJpeg(folder_, "photo", 40, 30).c_str(), true));
        setting_ = std::make_shared<CImageSetting>(*file_->GetCurrentSetting());
    }
    void TearDown() override
    {
        CColorSyncManagerNG::SetProfileFolders({});
        PublishProfileLists(nullptr);
    }
    CImageCorrection& Correction() { return *setting_->GetCorrection(); }
    CImageDescription& Description() { return *setting_->GetDescription(); }

    // The working-space samples Process writes, with their count; empty when it fails.
    std::vector<uint16_t> Process(ResultCode* result = nullptr)
    {
        CStreamDirectMemory stream(nullptr, 0);
        const ResultCode code = exporter_->Process(&stream, file_.get(), nullptr, setting_.get(), CXRect());
        if (result != nullptr)
            *result = code;
        std::vector<uint16_t> samples(size_t(stream.GetPosition() / 2));
        stream.SetPosition(0);
        for (uint16_t& s : samples)
            s = stream.ReadUShort();
        return code == 0 ? samples : std::vector<uint16_t>();
    }
    double Mean(const std::vector<uint16_t>& samples)
    {
        double sum = 0;
        for (uint16_t s : samples)
            sum += s;
        return samples.empty() ? 0 : sum / double(samples.size());
    }

    lgtest::TempFolder folder_;
    lgtest::TempFolder profiles_;
    std::unique_ptr<CColorSyncManagerNG> manager_;
    std::unique_ptr<CNativeExportMac> exporter_;
    std::shared_ptr<CRawImageFileMac> file_;
    std::shared_ptr<CImageSetting> setting_;
};

}  // namespace

TEST(NativeExportTables, TheRelativeCropMapsOntoTheOuterRectangle)
{
    const struct {
        CTemplateRect<double> crop;
        NSRect outer, expected;
    } cases[] = {
        {{0.25, 0.25, 0.75, 0.75}, NSMakeRect(0, 0, 4000, 3000), NSMakeRect(1000, 750, 2000, 1500)},
        {{0, 0, 1, 1}, NSMakeRect(0, 0, 4000, 3000), NSMakeRect(0, 0, 4000, 3000)},
        // The origin is at the bottom: a crop of the top rows has a high y.
        {{0, 0, 1, 0.1}, NSMakeRect(0, 0, 100, 100), NSMakeRect(0, 90, 100, 10)},
        {{0.5, 0.5, 1, 1}, NSMakeRect(-50, -20, 100, 40), NSMakeRect(0, -20, 50, 20)},
    };
    for (const auto& c : cases) {
        const NSRect r = NativeExport::CropRect(c.outer, c.crop);
        EXPECT_EQ(r.origin.x, c.expected.origin.x);
        EXPECT_EQ(r.origin.y, c.expected.origin.y);
        EXPECT_EQ(r.size.width, c.expected.size.width);
        EXPECT_EQ(r.size.height, c.expected.size.height);
    }
}

TEST(NativeExportTables, SharpeningTable)
{
    // Without an amount every channel holds it.
    for (float amount : {0.0f, -20.0f}) {
        const std::vector<float> none = NativeExport::USMTable(amount, 10, 10);
        ASSERT_EQ(none.size(), 64u * 64 * 4);
        for (float v : none)
            ASSERT_EQ(v, amount);
    }
    // Entry k sits at column k mod 64 of row k div 64 from the bottom, memory rows top first.
    auto entry = [](const std::vector<float>& t, int k, int channel) {
        return t[(size_t(63 - k / 64) * 64 + size_t(k % 64)) * 4 + size_t(channel)];
    };
    const std::vector<float> table = NativeExport::USMTable(150, 20, 10);
    // The threshold ramp: T = 20 x 64 = 1280, n = 320, d = 960: 0 below d, 255 from T.
    EXPECT_EQ(entry(table, 0, 1), 0.0f);
    EXPECT_EQ(entry(table, 239, 1), 0.0f);
    EXPECT_EQ(entry(table, 280, 1), std::trunc((1120.0f - 960.0f) * 255.0f / 320.0f));
    EXPECT_EQ(entry(table, 320, 1), 255.0f);
    EXPECT_EQ(entry(table, 4095, 1), 255.0f);
    for (int k = 0; k < 4096; ++k) {
        EXPECT_TRUE(std::isfinite(entry(table, k, 0))) << k;
        EXPECT_EQ(entry(table, k, 2), 0.0f);
        EXPECT_EQ(entry(table, k, 3), 0.0f);
    }
    // The darkest levels, below the curve, take no sharpening.
    EXPECT_EQ(entry(table, 0, 0), -100.0f);
    // A dark limit at the top of the range (h = 16383) leaves the second curve no level: the
    // table is made of the first curve alone, without a division by zero.
    for (float darkLimit : {256.0f, 1000.0f}) {
        const std::vector<float> top = NativeExport::USMTable(150, 20, darkLimit);
        for (int k = 0; k < 4096; ++k)
            ASSERT_TRUE(std::isfinite(entry(top, k, 0))) << k;
    }
}

TEST(NativeExportTables, SelectiveColorParameters)
{
    cimg::RegisterGpuFilters();
    std::shared_ptr<cimg::Filter> filter = cimg::FilterRegistry::filterWithName("SelectiveColorFilter");
    ASSERT_NE(filter, nullptr);
    CImageCorrection correction;
    bool failed = true;
    EXPECT_FALSE(NativeExport::UpdateSelectiveColor(*filter, correction, failed)) << "nothing asks for it";
    EXPECT_FALSE(failed);
    correction.Vibrancy = 200;
    correction.Saturation = 50;
    correction.ApplyCC = false;
    EXPECT_FALSE(NativeExport::UpdateSelectiveColor(*filter, correction, failed)) << "ApplyCC off";
    correction.ApplyCC = true;
    ASSERT_TRUE(NativeExport::UpdateSelectiveColor(*filter, correction, failed));
    EXPECT_DOUBLE_EQ(*filter->valueAs<double>("inputVibrancy"), 0.5);
    EXPECT_DOUBLE_EQ(*filter->valueAs<double>("inputSaturationFactor"), 1.5);
    ASSERT_NE(filter->valueAs<cimg::Image>("inputHSLGradation"), nullptr);
    EXPECT_EQ(filter->valueAs<cimg::Image>("inputHSLGradation")->extent().width, 512);

    // The table image: neutral entries read (0.5, 1, 0, 1); entry k at column k mod 512 of
    // row k div 512 from the bottom.
    std::vector<float> hue(16384, 0), saturation(16384, 1), lightness(16384, 0);
    hue[16383] = 90;
    saturation[512] = 2;
    lightness[0] = 50;
    const std::vector<float> table = NativeExport::SelectiveColorTable(hue.data(), saturation.data(), lightness.data());
    auto at = [&](size_t k) { return &table[((31 - k / 512) * 512 + k % 512) * 4]; };
    EXPECT_EQ(at(1)[0], 0.5f);
    EXPECT_EQ(at(1)[1], 1.0f);
    EXPECT_EQ(at(1)[3], 1.0f);
    EXPECT_EQ(at(16383)[0], 1.0f);
    EXPECT_EQ(&table[511 * 4], at(16383)) << "the top row comes first";
    EXPECT_EQ(at(512)[1], 2.0f);
    EXPECT_EQ(at(0)[2], 0.5f);

    // Control points need the colour layer's tables.
    correction.SelectiveColors.push_back(sSelectiveColor{});
    EXPECT_FALSE(NativeExport::UpdateSelectiveColor(*filter, correction, failed));
    EXPECT_TRUE(failed);
    SetSelectiveColorTableBuilder([](const std::vector<sSelectiveColor>& points, float* h, float*, float*, size_t n) {
        std::fill(h, h + n, float(points.size()) * 18);
        return true;
    });
    EXPECT_TRUE(NativeExport::UpdateSelectiveColor(*filter, correction, failed));
    EXPECT_FALSE(failed);
    SetSelectiveColorTableBuilder(nullptr);
}

TEST_F(NativeExportTest, TheModesProfiles)
{
    const struct {
        uint32_t mode;
        int32_t kind;
        const char* written;  // the profile description of the file written
    } cases[] = {{0, 1, "Adobe RGB (1998)"}, {1, 1, "Adobe RGB (1998)"}, {2, 3, "Generic Gray Profile"},
                 {5, 3, "Generic Gray Profile"}, {3, -1, "sRGB Profile"}, {6, -1, "sRGB Profile"}};
    Correction().RGBProfile.SetFullPath("Adobe RGB (1998)");
    Correction().GrayProfile.SetFullPath("Generic Gray Profile");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        CFileSpec spec;
        EXPECT_EQ(NativeExport::ProfileForMode(c.mode, Correction(), spec), c.kind);
        Correction().SetMode(c.mode);
        const std::string out = folder_ / ("mode" + std::to_string(c.mode) + ".tif");
        ASSERT_EQ(exporter_->Export(file_, setting_, CFileSpec(out.c_str(), false), 1023, -1), 0) << lgtest::LogText();
        const bool grey = c.kind == 3;
        EXPECT_EQ(ExifTool("-ProfileDescription -SamplesPerPixel -BitsPerSample", out),
                  std::string(c.written) + (grey ? "\n1\n" : "\n3\n") +
                      (c.mode == 1 ? "16 16 16" : c.mode == 5 ? "16" : grey ? "8" : "8 8 8"));
    }
    // The CMYK profile of mode 4; without one the default RGB profile stands in.
    CFileSpec spec;
    EXPECT_EQ(NativeExport::ProfileForMode(4, Correction(), spec), 2);
    Correction().SetMode(4);
    const std::string out = folder_ / "mode4.tif";
    ASSERT_EQ(exporter_->Export(file_, setting_, CFileSpec(out.c_str(), false), 1023, -1), 0);
    EXPECT_EQ(ExifTool("-ProfileDescription", out), "sRGB Profile");
    // A profile name that is not installed: the default RGB profile.
    Correction().SetMode(0);
    Correction().RGBProfile.SetFullPath("No Such Profile");
    ASSERT_EQ(exporter_->Export(file_, setting_, CFileSpec(out.c_str(), false), 1023, -1), 0);
    EXPECT_EQ(ExifTool("-ProfileDescription", out), "sRGB Profile");
}

TEST_F(NativeExportTest, FilesTakeTheirTypeResolutionAndQuality)
{
    Description().OutputPPI = 240;
    const struct {
        const char* name;
        const char* type;
    } cases[] = {{"a.jpg", "JPEG"}, {"b.JPG", "JPEG"}, {"c.jpeg", "JPEG"}, {"d.JpEg", "JPEG"}, {"e.tif", "TIFF"},
                 {"f.tiff", "TIFF"}, {"g.psd", "TIFF"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = folder_ / c.name;
        ASSERT_EQ(exporter_->Export(file_, setting_, CFileSpec(out.c_str(), false), 512, -1), 0);
        EXPECT_EQ(ExifTool("-FileType -XResolution -YResolution -ImageWidth -ImageHeight -ProfileDescription", out),
                  std::string(c.type) + "\n240\n240\n40\n30\nsRGB Profile");
    }
    // The quality: 1023 writes larger JPEGs than 100.
    const std::string best = folder_ / "best.jpg", worst = folder_ / "worst.jpg";
    ASSERT_EQ(exporter_->Export(file_, setting_, CFileSpec(best.c_str(), false), 1023, -1), 0);
    ASSERT_EQ(exporter_->Export(file_, setting_, CFileSpec(worst.c_str(), false), 100, -1), 0);
    EXPECT_GT(std::filesystem::file_size(best), std::filesystem::file_size(worst));
}

// Zoom 100 keeps the decoded extent; Process writes exactly width x height x 3 samples.
TEST_F(NativeExportTest, GeometryOfTheRender)
{
    EXPECT_EQ(Process().size(), size_t(40) * 30 * 3);
    Description().SetZoom(50);
    EXPECT_EQ(Process().size(), size_t(20) * 15 * 3);
    Description().SetZoom(100);
    Description().RelativeCrop = CTemplateRect<double>(0.25, 0.25, 0.75, 0.75);
    EXPECT_EQ(Process().size(), size_t(20) * 15 * 3);

    // Mirrored: the blue half comes first.
    Description().RelativeCrop = CTemplateRect<double>(0, 0, 1, 1);
    std::vector<uint16_t> plain = Process();
    Description().SetMirror(true);
    std::vector<uint16_t> mirrored = Process();
    ASSERT_EQ(mirrored.size(), plain.size());
    EXPECT_GT(plain[0], plain[2]) << "red on the left";
    EXPECT_LT(mirrored[0], mirrored[2]) << "blue on the left";
    EXPECT_EQ(mirrored[0], plain[(40 - 1) * 3]);

    // A turn needs the rotation filter of the registry.
    Description().SetMirror(false);
    Description().Rotation = 30;
    ResultCode code = 0;
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(Process(&code).empty());
    EXPECT_EQ(code, kVarERROR);
    EXPECT_TRUE(lgtest::LogContains("\"VNLanczosRotate\" is not registered"));
    gRotationRegistered = true;
    // The bounds of 40 x 30 turned by 30 degrees about (20, 15), x from -4.8 to 44.8 and y
    // from -8.0 to 38.0, in whole pixels: 50 x 46.
    EXPECT_EQ(Process().size(), size_t(50) * 46 * 3);
}

TEST_F(NativeExportTest, SharpeningComesFromTheRegistryWithoutTileBorders)
{
    Correction().ApplyUSM = true;
    Correction().USMAmount = 0;
    EXPECT_FALSE(Process().empty()) << "amount 0 asks for no sharpening filter";
    Correction().USMAmount = 120;
    ResultCode code = 0;
    EXPECT_TRUE(Process(&code).empty());
    EXPECT_EQ(code, kVarERROR);
    gSharpeningRegistered = true;
    ASSERT_FALSE(Process().empty());
    EXPECT_EQ(std::get<double>(gSharpeningValues["inputShowTB"]), 0.0) << "no tile borders in an export";
    EXPECT_EQ(std::get<double>(gSharpeningValues["inputPixelWidth"]), 40.0);
    EXPECT_EQ(std::get<double>(gSharpeningValues["inputRadius"]), 1.0);
    EXPECT_EQ(std::get<double>(gSharpeningValues["inputMode"]), 0.0);
    Correction().ApplyUSM = false;
    gSharpeningValues.clear();
    ASSERT_FALSE(Process().empty());
    EXPECT_TRUE(gSharpeningValues.empty());
}

// The exposure applies only with ApplyEV and only as a factor above 0.
TEST_F(NativeExportTest, TheExposureFactor)
{
    const std::vector<uint16_t> neutral = Process();
    ASSERT_FALSE(neutral.empty());
    Correction().EV = 2;
    EXPECT_GT(Mean(Process()), Mean(neutral) * 1.1) << "a factor of 2 brightens";
    Correction().ApplyEV = false;
    EXPECT_EQ(Process(), neutral);
    Correction().ApplyEV = true;
    for (double ev : {0.0, -1.0}) {
        Correction().EV = ev;
        EXPECT_EQ(Process(), neutral) << ev;
    }
}

// A neutral temperature adapts its illuminant to D65: a tungsten neutral turns the image
// bluer, one near D65 changes it little.
TEST_F(NativeExportTest, TheNeutralTemperature)
{
    auto ratio = [](const std::vector<uint16_t>& samples) {
        double red = 0, blue = 0;
        for (size_t i = 0; i + 2 < samples.size(); i += 3)
            red += samples[i], blue += samples[i + 2];
        return blue / red;
    };
    const std::vector<uint16_t> neutral = Process();
    Correction().ColorTemperature = 3000;
    EXPECT_GT(ratio(Process()), ratio(neutral) * 1.2);
    Correction().ColorTemperature = 6504;
    EXPECT_NEAR(ratio(Process()), ratio(neutral), 0.02 * ratio(neutral));
}

// A keystone needs the registry's keystone filter and the geometry layer's matrix; without the
// geometry the export fails rather than writing the image uncorrected.
TEST_F(NativeExportTest, AKeystoneWithoutItsGeometryFails)
{
    Correction().ApplyKeystone = true;
    Correction().KeyVerticalOffset = 20;
    SetKeystoneGeometry(nullptr);
    gDebugManager->ClearLogLines();
    ResultCode code = 0;
    EXPECT_TRUE(Process(&code).empty());
    EXPECT_EQ(code, kVarERROR);
    EXPECT_TRUE(lgtest::LogContains("no keystone geometry is registered"));
    Correction().ApplyKeystone = false;
    EXPECT_FALSE(Process().empty()) << "the offsets count only with ApplyKeystone";
}

// With the lens layer's geometry the GPU filter's render of a keystone matches the lens layer's
// CPU warp of the unkeystoned render (both of a mode-0 keystone) in size and in its pixels.
TEST_F(NativeExportTest, AKeystoneMatchesTheCpuWarp)
{
    constexpr int32_t W = 40, H = 30;
    file_ = std::make_shared<CRawImageFileMac>(CFileSpec(MakeSmoothJpeg(folder_, "smooth", W, H).c_str(), true));
    setting_ = std::make_shared<CImageSetting>(*file_->GetCurrentSetting());
    SetKeystoneGeometry(NewLensKeystoneGeometry());
    const std::vector<uint16_t> plain = Process();
    ASSERT_EQ(plain.size(), size_t(W) * H * 3);
    auto source = CBufferedImage::New(W, H, 3);
    std::copy(plain.begin(), plain.end(), source->fData);

    const struct {
        const char* name;
        double vertical, horizontal, aspect;
    } cases[] = {{"vertical", 30, 0, 0}, {"both offsets", -20, 25, 0}, {"aspect", 0, 0, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Correction().ApplyKeystone = true;
        Correction().KeyVerticalOffset = c.vertical;
        Correction().KeyHorizontalOffset = c.horizontal;
        Correction().KeyAspect = c.aspect;
        const CKeystone keystone(tKeyPoint(W, H), 0,
                                 NativeExport::KeystoneParamsFromCorr(&Correction(), &Description(),
                                                                      file_->GetAngleOfView()));
        // The render covers the outer rectangle in whole pixels (y up, origin at the bottom
        // left of the image); in the keystone's pixels (y down) its top row is H - y1.
        const tKeyRect outer = keystone.GetOuterRect();
        const double s = std::max(W, H) / 2.0;
        const int32_t x0 = int32_t(std::floor(outer.left * s + W / 2.0));
        const int32_t x1 = int32_t(std::ceil(outer.right * s + W / 2.0));
        const int32_t y0 = int32_t(std::floor(outer.bottom * s + H / 2.0));
        const int32_t y1 = int32_t(std::ceil(outer.top * s + H / 2.0));
        const std::vector<uint16_t> warped = Process();
        ASSERT_EQ(warped.size(), size_t(x1 - x0) * size_t(y1 - y0) * 3) << lgtest::LogText();

        const CXRect dst(x0, H - y1, x1, H - y0);
        auto cpu = CBufferedImage::New(uint32_t(x1 - x0), uint32_t(y1 - y0), 3);
        keystone.Apply(*source, CXRect(0, 0, W, H), *cpu, dst, 1);
        // Compared where the source position lies well inside the image: the two kernels
        // treat the edges differently.
        double m[9];
        keystone.GetPixelInverse().Get(m);
        double sum = 0, worst = 0;
        size_t count = 0;
        for (int32_t j = 0; j < y1 - y0; ++j)
            for (int32_t i = 0; i < x1 - x0; ++i) {
                const double x = dst.left + i, y = dst.top + j, z = m[6] * x + m[7] * y + m[8];
                const double sx = (m[0] * x + m[1] * y + m[2]) / z, sy = (m[3] * x + m[4] * y + m[5]) / z;
                if (sx < 4 || sy < 4 || sx > W - 5 || sy > H - 5)
                    continue;
                for (int32_t k = 0; k < 3; ++k) {
                    const size_t at = (size_t(j) * size_t(x1 - x0) + size_t(i)) * 3 + size_t(k);
                    const double d = std::fabs(double(warped[at]) - double(cpu->fData[at]));
                    sum += d;
                    worst = std::max(worst, d);
                    ++count;
                }
            }
        ASSERT_GT(count, size_t(W) * H) << "most of the image is compared";
        // Within 0.5% of full scale on average and 2% at any sample: the GPU path samples at
        // pixel centres with an eight-tap kernel, the CPU warp at pixel corners with four.
        EXPECT_LT(sum / double(count), 0.005 * 65535);
        EXPECT_LT(worst, 0.02 * 65535);
    }
    SetKeystoneGeometry(nullptr);
}

TEST_F(NativeExportTest, RefusedInputWritesNothing)
{
    const std::string out = folder_ / "out.jpg";
    CNativeExport base;
    EXPECT_EQ(base.Export(file_, setting_, CFileSpec(out.c_str(), false), 512, -1), 0);
    EXPECT_EQ(base.Process(nullptr, file_.get(), nullptr, setting_.get(), CXRect()), kVarERROR);

    // A raw file of this program is not a platform image; a file that does not decode.
    auto notPlatform = std::make_shared<CRawImageFile>(CFileSpec(out.c_str(), true), true);
    EXPECT_EQ(exporter_->Export(notPlatform, setting_, CFileSpec(out.c_str(), false), 512, -1), kVarERROR);
    EXPECT_EQ(exporter_->Export(nullptr, setting_, CFileSpec(out.c_str(), false), 512, -1), kVarERROR);
    EXPECT_EQ(exporter_->Export(file_, nullptr, CFileSpec(out.c_str(), false), 512, -1), kVarERROR);
    const std::string garbage = folder_ / "garbage.jpg";
    std::ofstream(garbage) << "\xFF\xD8 not really a JPEG";
    auto broken = std::make_shared<CRawImageFileMac>(CFileSpec(garbage.c_str(), true));
    EXPECT_EQ(exporter_->Export(broken, setting_, CFileSpec(out.c_str(), false), 512, -1), kVarERROR);
    CStreamDirectMemory stream(nullptr, 0);
    EXPECT_EQ(exporter_->Process(&stream, broken.get(), nullptr, setting_.get(), CXRect()), kVarERROR);
    EXPECT_EQ(stream.GetPosition(), 0u);
    EXPECT_FALSE(std::filesystem::exists(out));

    // Without a colour manager there is no profile to write with.
    CNativeExportMac blind(nullptr);
    blind.GetNativeExport()->SetUseGpu(false);
    Correction().SetMode(3);
    EXPECT_EQ(blind.Export(file_, setting_, CFileSpec(out.c_str(), false), 512, -1), kVarERROR);
    EXPECT_FALSE(std::filesystem::exists(out));
}
