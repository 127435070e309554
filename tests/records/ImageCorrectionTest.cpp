// The image correction record: the keyed form checked against Python's plistlib both ways
// (archives we write, and older archives written by Python), the nested records of other
// subsystems kept unchanged, and the binary form of version 11 and of older versions.

#include "core/records/ImageCorrection.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/AdjustmentLayer.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class ImageCorrectionTest : public ::testing::Test {
protected:
    // gStreamFactory has to exist before ReadPlist asks it for a key coder, so it is set up ahead
    // of each test body.
    void SetUp() override { InitStreamFactory(); }

    // Writes the archive as an XML property list file and returns its path.
    std::string WritePlist(CKeyCoder& coder, const std::string& name)
    {
        CStreamDirectMemory stream(nullptr, 4096);
        EXPECT_EQ(coder.WriteToStream(stream, false), 0);
        // The position after writing is the length of the archive; the stream must then go back to
        // 0, or the read would start behind the data.
        const size_t size = stream.GetPosition();
        std::string bytes(size, '\0');
        stream.SetPosition(0);
        stream.ReadBytes(bytes.data(), size);
        const std::string path = folder_ / name;
        lgtest::WriteFile(path, bytes);
        return path;
    }

    std::unique_ptr<CKeyCoder> ReadPlist(const std::string& path)
    {
        std::string bytes = lgtest::ReadFile(path);
        // The stream and its bytes end with this function while the coder lives on in the caller,
        // so the coder must not read from them later. The result can be null, and callers check it
        // before use.
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        return gStreamFactory->NewKeyCoder(&stream, uint32_t(bytes.size()));
    }

    // Runs a Python script with plistlib imported and the file as sys.argv[1].
    std::string Python(const std::string& body, const std::string& path)
    {
        // The script file is overwritten by each call, and the import line comes first so that
        // bodies can use plistlib, sys and math directly. A script that fails shows up through its
        // exit status, with its output as the message.
        lgtest::WriteFile(folder_ / "run.py", "import plistlib,sys,math\n" + body);
        auto result = lgtest::RunCommand("python3 " + folder_ / "run.py" + " '" + path + "'");
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }

    // A correction read from an archive that Python writes from a dictionary literal.
    std::unique_ptr<CImageCorrection> FromPython(const std::string& dictionary)
    {
        // The same file name serves each call, so the archive of an earlier call is gone after the
        // next; the correction returned no longer needs it.
        const std::string path = folder_ / "in.plist";
        Python("plistlib.dump(" + dictionary + ", open(sys.argv[1], 'wb'))\n", path);
        auto coder = ReadPlist(path);
        auto correction = std::make_unique<CImageCorrection>();
        // If no coder comes back the correction keeps its defaults, and the test then fails on its
        // expectations and not on a null pointer.
        if (coder)
            correction->ReadKeys(*coder);
        return correction;
    }

    lgtest::TempFolder folder_;
};

// A correction whose fields differ from the defaults in every group.
void Edit(CImageCorrection& c)
{
    // The fractions used here, such as 2.25, 0.125 and -12.5, are exact in binary, so they survive
    // float and text conversion and can be compared as printed.
    c.Contrast = -20, c.Brightness = 15, c.Gamma = 2.25f, c.Clarity = 30, c.ExpToolVersion = 1;
    c.Threshold = 140, c.FilmCurve = 2, c.ApplyCurves = false;
    // 15000 is not a multiple of 64. The keyed form must return it in full, unlike the binary
    // form, which keeps 8 bits of it.
    c.Shadow[1] = 320, c.Highlight[2] = 15000, c.DotColor[1][3] = 200, c.EndPoints[1] = 2;
    c.ColorCorr[5][4] = -7, c.Saturation = -300, c.Vibrancy = 12, c.GradationSliders[2] = -5;
    c.SelectiveColors.push_back(sSelectiveColor{10, 0.5f, 0.25f, 20, 0.75f, 0.125f, 30});
    c.USMAmount = 150, c.USMColFactor[2] = 80, c.USMNoiseLimit = 3;
    c.ColorNoiseRadius = 4, c.NoiseFilterBias = -2, c.MoireRemoval = 9, c.GreenGreen = true;
    c.EV = 0.5, c.ApplyEV = false, c.LensCorrection = 3, c.VLensDistance = 2.5, c.LensAperture = 8;
    c.ColorTemperature = 5600, c.Tint = -3.5, c.Mode = 3;
    c.Convert = true, c.RGBProfile = CFileSpec("/profiles/Out RGB.icc", true);
    c.GrayScale[3] = 9.5, c.ApplyGrayScale = true;
    c.ColorWorkingSpace = 7, c.ApplyCM = false;
    // These two scene switches have no direct check in the Python output; they appear there as
    // ApplyCustomWhite, the key older archives also use.
    c.ApplySceneCalibration = true, c.ApplySceneCastCorrection = true, c.CustomWhiteIntensityCorrection = 70;
    c.ApplyAdjustmentLayers = false;
    c.KeyAmount = 60, c.KeyHorizontalOffset = -12.5, c.KeyGuide[3] = sKeyGuidePoint{0.25, 0.75};
    c.ApplyDefringe = true, c.PurpleDefringeAmount = 40, c.MaxGreenValue = 1800;
    c.KeyCropOutside = true, c.AutoShadow = -3, c.RemoveCastHighlight = true, c.FrameEndIndex = 99;
}

TEST_F(ImageCorrectionTest, KeyedFormAsPlistLibReadsItAndBack)
{
    CImageCorrection written;
    Edit(written);
    CKeyCoderMac coder;
    written.WriteKeys(coder);
    const std::string path = WritePlist(coder, "out.plist");

    // plistlib acts as an independent reader, so a mistake shared by our writer and reader cannot
    // hide. The keys are printed in a fixed order, which lets the checks below search for long
    // stretches of the line.
    const std::string seen = Python(
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "keys = ['streamableVersion','Contrast','Brightness','ExpToolVersion','Clarity','Threshold','FilmCurve',"
        "'ApplyCurves','Shadow','Highlight','EndPoints','ColorCorr','Saturation','GradationSliders',"
        "'SelectiveSrcL','SelectiveAngle','USMColFactor','ApplyCNFilter','ApplyNoiseFilterBias','GreenGreen','EV',"
        "'VLensDistance','ColorTemperature','Tint','Mode','Convert','GrayScale','ColorWorkingSpace',"
        "'ApplyCustomWhite','CustomWhiteIntensityCorrection','DustPointCount','ApplyAdjustmentLayers','KeyAmount',"
        "'KeyHorizontalOffset','KeyGuideY','MaxGreenValue','KeyCropOutside','AutoShadow','RemoveCastHighlight',"
        "'FrameEndIndex']\n"
        "print(';'.join(f'{k}={d[k]}' for k in keys))\n"
        "print(len(d['Gradations']), d['Gradations'][0]['Points'], round(d['Gamma'], 2), d['DotColor'][10])\n"
        "print(d['RGBProfile'].get('streamableVersion') is not None, 'DustPoints' in d, 'HistogramMidpoint' in d,"
        " 'Lightness' in d, sorted(d['AdjustmentLayers'].keys())[:1])\n",
        path);
    EXPECT_NE(seen.find("streamableVersion=11;Contrast=-20;Brightness=15;ExpToolVersion=1;Clarity=30;"
                        "Threshold=140;FilmCurve=2;ApplyCurves=False;Shadow=[0, 320, 0, 0];"
                        "Highlight=[16383, 16383, 15000, 16383];EndPoints=[1, 2];"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("ColorCorr=[" + std::string("0, ") + "0, 0, 0"), std::string::npos) << seen;
    // The two-dimensional fields are stored flat, row by row: ColorCorr[5][4] is entry 5 * 6 + 4 =
    // 34 of 36, so -7 is followed by a single 0. Selective colours are stored as one list per
    // member, with one entry for each colour. GradationSliders has three entries in this form.
    EXPECT_NE(seen.find("-7, 0];Saturation=-300;GradationSliders=[0, 0, -5];SelectiveSrcL=[0.5];"
                        "SelectiveAngle=[30.0];USMColFactor=[100, 100, 80];ApplyCNFilter=True;"
                        "ApplyNoiseFilterBias=True;GreenGreen=True;EV=0.5;VLensDistance=2.5;"
                        "ColorTemperature=5600;Tint=-3.5;Mode=3;Convert=True;GrayScale=[100.0, 21.0, 72.0, 9.5];"
                        "ColorWorkingSpace=7;ApplyCustomWhite=True;CustomWhiteIntensityCorrection=70;"
                        "DustPointCount=0;ApplyAdjustmentLayers=False;KeyAmount=60;KeyHorizontalOffset=-12.5;"
                        "KeyGuideY=[0.0, 0.0, 0.0, 0.75];MaxGreenValue=1800;KeyCropOutside=True;AutoShadow=-3;"
                        "RemoveCastHighlight=True;FrameEndIndex=99"),
              std::string::npos)
        << seen;
    // Eight curves are written, and an untouched one is the straight line from 0, 0 to 255, 255.
    // The 200 is DotColor[1][3], found at flat index 1 * 7 + 3 = 10.
    EXPECT_NE(seen.find("8 [{'DY': 1, 'X': 0, 'Y': 0}, {'DY': 1, 'X': 255, 'Y': 255}] 2.25 200"), std::string::npos)
        << seen;
    // The nested profile carries its own version. With no spots the DustPoints key is left out
    // although DustPointCount is written as 0, and HistogramMidpoint has no key in this form.
    EXPECT_NE(seen.find("True False False False"), std::string::npos) << seen;

    // Read back: the archive the copy writes equals the one read.
    auto again = ReadPlist(path);
    ASSERT_NE(again, nullptr);
    CImageCorrection read;
    read.ReadKeys(*again);
    CKeyCoderMac rewritten;
    read.WriteKeys(rewritten);
    // The archives are compared as a whole, and the single fields after it make sure the values
    // also landed in the right members.
    EXPECT_EQ(coder.Compare(rewritten, {}, "", "", nullptr, ""), 0);
    EXPECT_EQ(read.Saturation, -300);
    EXPECT_EQ(read.RGBProfile.GetFullPath(), "/profiles/Out RGB.icc");
    ASSERT_EQ(read.SelectiveColors.size(), 1u);
    EXPECT_FLOAT_EQ(read.SelectiveColors[0].DstS, 0.125f);

    // Copies go through the keyed form: the binary-only fields take their defaults.
    written.HistogramMidpoint[0] = 77, written.ReservedSwitch = false, written.BlueCorner = true;
    // This has a consequence for new fields: one that WriteKeys and ReadKeys do not handle is
    // silently reset in each copy.
    CImageCorrection copy(written);
    EXPECT_EQ(copy.HistogramMidpoint[0], 128);
    EXPECT_TRUE(copy.ReservedSwitch);
    EXPECT_FALSE(copy.BlueCorner);
    EXPECT_EQ(copy.KeyGuide[3].y, 0.75);
}

TEST_F(ImageCorrectionTest, OlderArchivesFromPythonReadByTheirRules)
{
    auto old = FromPython("{'KeyHorizontal': 45.0, 'KeyVertical': 45.0, 'EV': 0.0, 'HighlightRecovery': 0,"
                          " 'ApplyLensCorrection': True, 'ApplyCustomWhite': True,"
                          " 'CustomWhite': {'Version': 2, 'Width': 4, 'Height': 3, 'RggbData': b'\\x01\\x02'},"
                          " 'ApplyCNFilter': False, 'ApplyNoiseFilterBias': True}");
    // The older keys held 45 for both directions, which becomes an offset of 100 in size, with the
    // sign turned for the horizontal one. The tolerance allows for the floating-point conversion.
    EXPECT_NEAR(old->KeyHorizontalOffset, -100.0, 1e-9);
    EXPECT_NEAR(old->KeyVerticalOffset, 100.0, 1e-9);
    // A stored EV of 0 is read as 1.0, the same value a new record has.
    EXPECT_EQ(old->EV, 1.0);
    EXPECT_EQ(old->ExpToolVersion, 3);
    // The older ApplyCustomWhite switch turns on both scene switches here, since the white that
    // comes with it has an accepted version and size.
    EXPECT_TRUE(old->ApplySceneCalibration);
    EXPECT_TRUE(old->ApplySceneCastCorrection);
    EXPECT_TRUE(old->ApplyCNFilter && old->ApplyNoiseFilterBias);
    // Defaults of absent keys.
    EXPECT_EQ(old->EndPoints[0], 1);
    EXPECT_EQ(old->EndPoints[1], 1);
    EXPECT_EQ(old->LensCorrection, 7);
    EXPECT_EQ(old->KeyAmount, 80);
    EXPECT_EQ(old->FrameEndIndex, -1);

    struct Case {
        const char* dictionary;
        int expToolVersion;
        bool sceneCalibration;
    };
    // An archive without ExpToolVersion is dated by its tools: Clarity 5 or ShadowFill 2 gives 1,
    // while archives without these keys give 3. The two rows with a white differ from the accepted
    // one above in version, and the last also in height; both leave the scene calibration off.
    const Case cases[] = {
        {"{'Clarity': 5}", 1, false},
        {"{'ShadowFill': 2, 'Clarity': 0}", 1, false},
        // A white that is not usable (version 3) keeps the scene calibration off.
        {"{'ApplyLensCorrection': True, 'ApplyCustomWhite': True,"
         " 'CustomWhite': {'Version': 3, 'Width': 4, 'Height': 3, 'RggbData': b'x'}}",
         3, false},
        {"{'ApplyLensCorrection': True, 'ApplyCustomWhite': True,"
         " 'CustomWhite': {'Version': 200, 'Width': 4, 'Height': 1, 'RggbData': b'x'}}",
         3, false},
    };
    for (const auto& c : cases) {
        auto read = FromPython(c.dictionary);
        EXPECT_EQ(read->ExpToolVersion, c.expToolVersion) << c.dictionary;
        EXPECT_EQ(read->ApplySceneCalibration, c.sceneCalibration) << c.dictionary;
    }
}

TEST_F(ImageCorrectionTest, BadArchivesFillAtMostTheFields)
{
    // Arrays longer or shorter than their fields, a spot count that lies, nested entries of
    // the wrong kind and integers wider than their fields.
    auto read = FromPython("{'ColorCorr': list(range(1, 60)), 'Shadow': [64, 128], 'DotColor': [7] * 30,"
                           " 'KeyGuideX': [1.0] * 9, 'KeyGuideY': [2.0], 'GradationSliders': [1, 2, 3, 4, 5],"
                           " 'DustPointCount': 1000000, 'DustPoints': [{'X': 1.0, 'Y': 2.0}], 'DustSerialNumber': 'S1',"
                           " 'CustomWhite': 'text', 'ClosedLoopCalib': 5, 'AdjustmentLayers': [1],"
                           " 'Gradations': [{'Points': []}] * 12,"
                           " 'Contrast': 300, 'Saturation': 2**31 - 1, 'USMNoiseLimit': -1,"
                           " 'SelectiveSrcH': [1.0, 2.0], 'SelectiveSrcL': [5.0]}");
    // The list holds 1 to 59 but the field has 36 places, so the last place gets 36 and the rest
    // is dropped.
    EXPECT_EQ(read->ColorCorr[5][5], 36);
    EXPECT_EQ(read->Shadow[1], 128);
    // A list shorter than its field fills the front; the places behind it keep their defaults.
    EXPECT_EQ(read->Shadow[2], 0);
    EXPECT_EQ(read->DotColor[1][6], 7);
    // The X and Y lists are read independently: nine X values fill the four guide points and stop,
    // while a single Y value reaches the first point and leaves the others at 0.
    EXPECT_EQ(read->KeyGuide[3].x, 1.0);
    EXPECT_EQ(read->KeyGuide[0].y, 2.0);
    EXPECT_EQ(read->KeyGuide[1].y, 0.0);
    // The keyed form carries three sliders, so the fourth value of the list is dropped even though
    // the field itself has more places.
    EXPECT_EQ(read->GradationSliders[3], 0);
    EXPECT_EQ(read->GradationSliders[2], 3);
    // The number of entries in the list decides, not DustPointCount: a claimed million with one
    // entry gives one spot.
    ASSERT_EQ(read->DustPoints.size(), 1u);
    EXPECT_EQ(read->DustPoints[0]->GetY(), 2.0);
    // A number where a dictionary belongs leaves the calibration unset, and a list in place of the
    // layers leaves a layer object with no layers in it.
    EXPECT_EQ(read->ClosedLoopCalib, nullptr);
    EXPECT_EQ(read->AdjustmentLayers->GetLayerCount(), 0u);
    // Twelve curves are offered for eight places, and a curve with an empty point list keeps no
    // points.
    EXPECT_EQ(read->Gradations[7]->GetNumPoints(), 0);
    EXPECT_EQ(read->Contrast, 44);  // 300 narrowed to 8 bits
    // 2**31 - 1 has all of its low 16 bits set, which is -1 in a signed 16-bit field. In the same
    // way -1 becomes 255 in the unsigned 8-bit USMNoiseLimit.
    EXPECT_EQ(read->Saturation, -1);
    EXPECT_EQ(read->USMNoiseLimit, 255);
    // SelectiveSrcH has two entries, so two colours are made; the shorter SrcL list fills the
    // first and leaves the second at 0.
    ASSERT_EQ(read->SelectiveColors.size(), 2u);
    EXPECT_EQ(read->SelectiveColors[0].SrcL, 5.0f);
    EXPECT_EQ(read->SelectiveColors[1].SrcL, 0.0f);

    // Without spots the writer removes stale spot keys from the coder it writes into.
    CKeyCoderMac coder;
    // Both keys are planted first because a coder can be reused: if the writer merely skipped an
    // empty spot list, the old spots would seem to belong to the new record.
    coder.SetString("DustSerialNumber", "old");
    coder.SetInt("DustPoints", 1);
    CImageCorrection().WriteGroupKeys(15, coder);
    EXPECT_FALSE(coder.HasKey("DustPoints"));
    EXPECT_FALSE(coder.HasKey("DustSerialNumber"));
    // A group number out of range is refused with -1 in both directions.
    EXPECT_EQ(CImageCorrection().WriteGroupKeys(20, coder), -1);
    EXPECT_EQ(CImageCorrection().ReadGroupKeys(20, coder), -1);
}

TEST_F(ImageCorrectionTest, NestedRecordsOfOtherSubsystemsWrittenBackUnchanged)
{
    const std::string path = folder_ / "kept.plist";
    Python("plistlib.dump({'streamableVersion': 11,"
           " 'Gradations': [{'Points': [{'X': 0, 'Y': 10, 'DY': 1}, {'X': 128, 'Y': 100, 'DY': 2},"
           " {'X': 255, 'Y': 250, 'DY': 1}], 'Extra': 'curve'}] + [{'Points': []}] * 7,"
           " 'CustomWhite': {'Version': 2, 'Width': 8, 'Height': 6, 'RggbData': bytes(range(40)), 'Name': 'Flat',"
           "   'More': {'Deep': [1, 2.5, 'x']}},"
           " 'ClosedLoopCalib': {'streamableVersion': 3, 'Matrix': [1.0, 0.0, 0.5]},"
           " 'DustPointCount': 2, 'DustPoints': [{'X': 10.5, 'Y': 20.0, 'Radius': 4, 'Samples': b'abc'},"
           "   {'X': 1.0, 'Y': 2.0, 'Radius': 2}], 'DustSerialNumber': 'KS123'},"
           " open(sys.argv[1], 'wb'))\n",
           path);
    auto first = ReadPlist(path);
    ASSERT_NE(first, nullptr);
    CImageCorrection read;
    read.ReadKeys(*first);
    // The curve is parsed into points even though its dictionary, with the Extra entry, must also
    // be written back as it came.
    EXPECT_EQ(read.Gradations[0]->GetNumPoints(), 3);
    CKeyCoderMac written;
    read.WriteKeys(written);
    // The script finds this file by replacing "kept" with "again" in the path it is given. The two
    // names must stay in step, and the replacement acts on the whole path, the folder included.
    WritePlist(written, "again.plist");

    // Every nested dictionary comes back as it was read.
    const std::string diff = Python(
        "a = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "b = plistlib.load(open(sys.argv[1].replace('kept', 'again'), 'rb'))\n"
        "for k in ['CustomWhite', 'ClosedLoopCalib', 'DustPoints', 'DustSerialNumber', 'DustPointCount']:\n"
        "    print(k, a[k] == b[k])\n"
        "print('Gradations', a['Gradations'] == b['Gradations'])\n",
        path);
    // The records hold entries the correction has no field for, such as Extra, Name, More and
    // Samples, so a True here means unknown content survives. Python's comparison treats 1 and 1.0
    // as equal, so it does not prove that the number type was kept.
    EXPECT_EQ(diff, "CustomWhite True\nClosedLoopCalib True\nDustPoints True\nDustSerialNumber True\n"
                    "DustPointCount True\nGradations True\n");
}

// Binary records: the writer's v11 form read back, and older versions built by hand.
class ImageCorrectionBinaryTest : public ::testing::Test {
protected:
    static std::vector<uint8_t> Bytes(CImageCorrection& c)
    {
        CStreamDirectMemory stream(nullptr, 1024);
        // Swapping is set for writing here and for reading in ReadInto, so both use one byte
        // order. OldRecord puts the high byte first, and its records can be read only with the
        // same setting.
        stream.SetSwap(true);
        c.Write(stream);
        std::vector<uint8_t> bytes(stream.GetPosition());
        stream.SetPosition(0);
        stream.ReadBytes(bytes.data(), bytes.size());
        return bytes;
    }
    // The vector is taken by value because the stream is given a pointer to writable bytes, and
    // the caller's record must stay as it was for later comparisons.
    static bool ReadInto(CImageCorrection& c, std::vector<uint8_t> bytes)
    {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(true);
        return c.Read(stream);
    }
};

TEST_F(ImageCorrectionBinaryTest, VersionElevenRoundTrip)
{
    CImageCorrection written;
    written.Shadow[0] = 130, written.Highlight[3] = 16100, written.HistogramMidpoint[2] = 90;
    written.ColorCorr[2][3] = -44, written.USMColFactor[1] = 70, written.Mode = 4, written.Saturation = -9;
    written.GradationSliders[5] = -3, written.ReservedSwitch = false, written.EmbedProfile = true;
    written.RGBProfile = CFileSpec("/lib/Out.icc", true), written.GrayProfile = CFileSpec("/g/Gray 2.2.icc", true);
    written.CMYKProfile = CFileSpec("/c/Press.icc", true);
    written.ApplyCurves = false;
    std::vector<uint8_t> bytes = Bytes(written);
    // The version is the first byte of the record, which is also where OldRecord puts it.
    EXPECT_EQ(bytes[0], 11);

    CImageCorrection read;
    ASSERT_TRUE(ReadInto(read, bytes));
    // Shadows and highlights are stored divided by 64: 130 becomes 2 and returns as 128, 16100
    // becomes 251 and returns as 16064.
    EXPECT_EQ(read.Shadow[0], 128);  // 8-bit precision
    EXPECT_EQ(read.Highlight[3], 16064);
    EXPECT_EQ(read.HistogramMidpoint[2], 90);
    EXPECT_EQ(read.ColorCorr[2][3], -44);
    EXPECT_EQ(read.USMColFactor[1], 70);
    EXPECT_EQ(read.GradationSliders[5], -3);
    EXPECT_FALSE(read.ReservedSwitch);
    EXPECT_TRUE(read.ApplyCurves);  // not held by the binary form
    // The RGB and gray profiles lose their folder in the binary form and keep the file name; the
    // CMYK profile keeps its full path.
    EXPECT_EQ(read.RGBProfile.GetFullPath(), "Out.icc");
    EXPECT_EQ(read.GrayProfile.GetFullPath(), "Gray 2.2.icc");
    EXPECT_EQ(read.CMYKProfile.GetFullPath(), "/c/Press.icc");
    // Writing the read record again gives the same bytes: precision and folders are lost in the
    // first write, and nothing more is lost after it.
    EXPECT_EQ(Bytes(read), bytes);
}

// A record of the given version: seven two-point curves and fixed values, up to the
// items of that version.
std::vector<uint8_t> OldRecord(int version, const std::string& input = "Scanvise Input")
{
    std::vector<uint8_t> b = {uint8_t(version)};
    // Values go in high byte first. A negative number works too, as the casts keep the low bits:
    // -1 becomes 0xFF, 0xFF.
    auto s16 = [&](int v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); };
    auto u32 = [&](uint32_t v) { s16(int(v >> 16)), s16(int(v & 0xFFFF)); };
    auto text = [&](const std::string& t) { b.insert(b.end(), t.begin(), t.end()), b.push_back(0); };
    for (int i = 0; i < 7; ++i) {
        // After this value come a flag byte and a 16-bit point count. Each point takes six bytes:
        // two coordinates and a float, where 0x3F 0x80 0 0 is 1.0. In the first curve the count
        // lies at bytes 4 and 5 of the record, which a test below relies on.
        s16(3);
        b.push_back(1), s16(2);
        b.insert(b.end(), {0, 0, 0x3F, 0x80, 0, 0, 255, 255, 0x3F, 0x80, 0, 0});
        s16(-1);
    }
    b.push_back(5), b.push_back(6), u32(0x40000000);  // contrast, brightness, gamma 2.0
    // One triple for each of four channels; the leading 2 returns as a shadow of 2 * 64 = 128.
    for (int c = 0; c < 4; ++c)
        b.insert(b.end(), {2, 100, 250});
    // Each value equals its flat index, so a shifted or transposed read shows at once:
    // ColorCorr[5][5] must be 35.
    for (int i = 0; i < 36; ++i)
        s16(i);
    b.push_back(1);
    s16(100), s16(20), s16(33);  // USM amount, dark limit, radius
    b.insert(b.end(), {1, 2, 1, 0});
    // The 242 has to arrive in DotColor[1][2] and the closing 2 in EndPoints[1], which pins the
    // layout of these ten bytes.
    b.insert(b.end(), {0, 10, 11, 12, 0, 0, 240, 241, 242, 2});
    b.push_back(0);  // Convert
    text(input);
    u32(1);
    text("Out RGB.icc");
    b.insert(b.end(), {0, 0, 1});
    // From here on the items are cumulative: a version holds the additions of all versions before
    // it, in this order. A new item therefore belongs after the existing ones, under its own
    // version.
    if (version >= 2)
        b.push_back(4), s16(-12), s16(130);
    // The 6 is the noise limit; records of version 1 and 2 have none, so the reader must supply 0.
    if (version >= 3)
        b.push_back(6), s16(90), s16(91), s16(92);
    if (version >= 4)
        b.push_back(0);
    // This version brings the separate CMYK name. Before it the reader uses the one output name,
    // "Out RGB.icc", for CMYK as well.
    if (version >= 5) {
        b.push_back(1);
        for (int i = 0; i < 3; ++i)
            s16(0), u32(0);
        text("Press.icc");
    }
    if (version >= 6)
        s16(0);
    // The last of the six bytes, 0xFF, is read as signed and gives -1 in GradationSliders[5].
    if (version >= 7)
        b.insert(b.end(), {1, 2, 3, 4, 5, 0xFF});
    if (version >= 8)
        s16(0), s16(0), s16(0);
    // This 0 switches ReservedSwitch off; a record before version 9 does not hold it and reads as
    // true.
    if (version >= 9)
        b.push_back(0);
    return b;
}

TEST_F(ImageCorrectionBinaryTest, OlderVersionsReadByTheirRules)
{
    struct Case {
        int version;
        int16_t radius;
        bool convert;
        bool embed;
        const char* cmyk;
        int8_t slider5;
        bool reserved;
    };
    // The rows sit on both sides of the points where the rules change. The stored radius is 33 and
    // the stored Convert byte 0 in each row, yet version 1 gives a radius of 10 and version 4
    // gives Convert on, so these results come from the version and not from the bytes.
    const Case cases[] = {
        {1, 10, false, false, "Out RGB.icc", 0, true},
        {4, 33, true, false, "Out RGB.icc", 0, true},
        {5, 33, false, true, "Press.icc", 0, true},
        {7, 33, false, true, "Press.icc", -1, true},
        {9, 33, false, true, "Press.icc", -1, false},
    };
    for (const auto& c : cases) {
        CImageCorrection read;
        // Both fields are given values the records do not contain. The read has to clear them, or
        // a reused object would keep parts of its former contents.
        read.GrayProfile = CFileSpec("/old/Gray.icc", true);
        read.USMNoiseLimit = 9;
        ASSERT_TRUE(ReadInto(read, OldRecord(c.version))) << c.version;
        EXPECT_EQ(read.USMRadius, c.radius) << c.version;
        EXPECT_EQ(read.Convert, c.convert) << c.version;
        EXPECT_EQ(read.EmbedProfile, c.embed) << c.version;
        EXPECT_EQ(read.CMYKProfile.GetFullPath(), c.cmyk) << c.version;
        EXPECT_EQ(read.GradationSliders[5], c.slider5) << c.version;
        EXPECT_EQ(read.ReservedSwitch, c.reserved) << c.version;
        EXPECT_EQ(read.GrayProfile.GetFullPath(), "") << c.version;
        // The record spells this name with a small v; the reader replaces the old spelling with
        // the current one.
        EXPECT_EQ(read.InputProfile.GetFullPath(), "ScanVise Input") << c.version;
        EXPECT_EQ(read.USMNoiseLimit, c.version >= 3 ? 6 : 0) << c.version;
        EXPECT_EQ(read.Shadow[0], 128) << c.version;
        EXPECT_EQ(read.DotColor[1][2], 242) << c.version;
        EXPECT_EQ(read.EndPoints[1], 2) << c.version;
        EXPECT_EQ(read.ColorCorr[5][5], 35) << c.version;
    }
}

TEST_F(ImageCorrectionBinaryTest, LongNamesAndBadCurvesStopSafely)
{
    // A profile name without a NUL within 256 bytes is cut and terminated.
    CImageCorrection read;
    // The name is 300 characters long, so no NUL comes within the limit. The read must still
    // succeed, with the name cut at 256.
    ASSERT_TRUE(ReadInto(read, OldRecord(1, std::string(300, 'n'))));
    EXPECT_EQ(read.InputProfile.GetFullPath().size(), 256u);

    // A curve that claims more than ten points cannot be delimited: the read fails.
    std::vector<uint8_t> bad = OldRecord(11);
    // Byte 4 is the high byte of the first curve's point count, so the count becomes 40 * 256 + 2
    // = 10242. The builder adds nothing special for version 11, which does not matter here because
    // the read stops at this curve.
    bad[4] = 40;
    CImageCorrection other;
    EXPECT_FALSE(ReadInto(other, bad));
}

}  // namespace
