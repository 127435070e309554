// The DNG export of raw files written by the capture writer: what outside readers make of it
// (tiffinfo, exiftool's validation, LibRaw's unpacking of the sensor data), the tags of the
// export's cases, and the captures it refuses without leaving a file, also when the writing
// process is killed midway.

#include "RawImageFileDngFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/StreamFactory.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/Preferences.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace DngTest;

namespace {

/// What the sensor data of a DNG unpack to in LibRaw: one sample per pixel of a CFA image,
/// three of linear RGB.
struct sUnpacked {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::vector<uint16_t> samples;
};

sUnpacked LibRawUnpack(const std::string& path)
{
    sUnpacked u;
    LibRaw libraw;
    int opened = libraw.open_file(path.c_str());
    int unpacked = opened == LIBRAW_SUCCESS ? libraw.unpack() : -1;
    if (opened != LIBRAW_SUCCESS || unpacked != LIBRAW_SUCCESS) {
        ADD_FAILURE() << "LibRaw: open " << opened << " unpack " << unpacked;
        return u;
    }
    const libraw_rawdata_t& raw = libraw.imgdata.rawdata;
    u.width = libraw.imgdata.sizes.raw_width;
    u.height = libraw.imgdata.sizes.raw_height;
    const size_t pitch = libraw.imgdata.sizes.raw_pitch / 2;
    if (raw.raw_image != nullptr) {
        for (int y = 0; y < u.height; ++y)
            u.samples.insert(u.samples.end(), raw.raw_image + y * pitch, raw.raw_image + y * pitch + u.width);
    } else if (raw.color3_image != nullptr) {
        for (int y = 0; y < u.height; ++y)
            for (int x = 0; x < u.width; ++x)
                for (int c = 0; c < 3; ++c)
                    u.samples.push_back(raw.color3_image[size_t(y) * (pitch / 3) + x][c]);
    } else if (raw.color4_image != nullptr) {
        for (int y = 0; y < u.height; ++y)
            for (int x = 0; x < u.width; ++x)
                for (int c = 0; c < 3; ++c)
                    u.samples.push_back(raw.color4_image[size_t(y) * (pitch / 4) + x][c]);
    } else {
        return u;
    }
    u.ok = true;
    return u;
}

/// exiftool's listing of every tag with its group, values as numbers.
std::string ExiftoolTags(const std::string& path)
{
    return lgtest::RunCommand("exiftool -a -G1 -n -S '" + path + "' 2>&1").output;
}

bool Lists(const std::string& listing, const std::string& line)
{
    return listing.find(line + "\n") != std::string::npos;
}

// Tags of the DNG layout that libtiff does not know: the IPTC copy, the Exif and private tags
// IFD0 and the raw IFD carry, and the extended profile's tags.
constexpr int kTagsLibtiffDoesNotKnow[] = {34152, 36867, 37384, 37399, 50460, 50937, 50938, 50939, 50964, 50965};

// exiftool's notes on what the DNG layout places by design: Exif tags in IFD0 and the raw IFD
// (DateTimeOriginal, LightSource, SensingMethod), the maker's private tag 50460, IPTC in the
// AFCP tag and in IFD0, and the metadata collection's XMP GPS time (no part of the export).
constexpr const char* kLayoutNotes[] = {
    "Wrong IFD for 0x9003 DateTimeOriginal (should be ExifIFD not IFD0)",
    "Wrong IFD for 0x9208 LightSource (should be ExifIFD not IFD0)",
    "Wrong IFD for 0x9208 LightSource (should be ExifIFD not SubIFD)",
    "[minor] Non-standard IFD0 tag 0x9217 SensingMethod",
    "[minor] Non-standard SubIFD tag 0x9217 SensingMethod",
    "[minor] Unknown IFD0 tag 0xc51c",
    "[minor] Unknown SubIFD tag 0xc51c",
    "[minor] Non-standard IFD0 tag 0x8568 AFCP_IPTC",
    "[minor] Non-standard IPTC at TIFF-IFD0-AFCP_IPTC",
    "[minor] Non-standard IPTC at TIFF-IFD0-Photoshop-IPTC",
    "[minor] Invalid date/time format for XMP:GPSDateTime",
    // exiftool guesses where the offsets of a maker note it does not know count from, and
    // guesses wrong for some layouts; MakerNoteAndGpsAreCopies reads the values themselves.
    "[minor] Error reading value for MakerNotes entry 3",
    // exiftool's own limit on the arrays it reads, not a fault of the tags.
    "[Minor] Ignoring IFD0 ProfileHueSatMapData1 with excessive count",
    "[Minor] Ignoring IFD0 ProfileHueSatMapData2 with excessive count",
    "[Minor] Not decoding some large array(s). Ignore minor errors to decode",
};

/// tiffinfo reads every directory and warns only of tags it does not know; exiftool's
/// validation notes nothing beyond the layout's own placements.
void ExpectOutsideReadersAccept(const std::string& path)
{
    lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1");
    EXPECT_EQ(tiff.status, 0) << tiff.output;
    std::istringstream lines(tiff.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
        if (line.find("Warning") == std::string::npos)
            continue;
        int tag = -1;
        const size_t at = line.find("Unknown field with tag ");
        if (at != std::string::npos)
            tag = std::atoi(line.c_str() + at + 23);
        EXPECT_NE(std::find(std::begin(kTagsLibtiffDoesNotKnow), std::end(kTagsLibtiffDoesNotKnow), tag),
                  std::end(kTagsLibtiffDoesNotKnow))
            << line;
    }
    lgtest::CommandResult validate = lgtest::RunCommand("exiftool -validate -warning -a -s '" + path + "' 2>&1");
    std::istringstream notes(validate.output);
    for (std::string line; std::getline(notes, line);) {
        if (line.rfind("Warning", 0) != 0)
            continue;
        const std::string note = line.substr(line.find(": ") + 2);
        EXPECT_NE(std::find(std::begin(kLayoutNotes), std::end(kLayoutNotes), note), std::end(kLayoutNotes)) << note;
    }
}

class RawImageFileDngTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        RegisterMetaCollection();
        colors_ = std::make_shared<CFixedColors>();
        SetColorTableService(colors_);
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        SetColorTableService(nullptr);
        SetStitchService(nullptr);
        for (const char* key : {"forceDNGColor", "DNGHues", "DNGValues", "fakekeltradng"})
            gDebugManager->RemoveKey(key, false);
    }

    std::string Path(const std::string& name) const { return folder_ / name; }

    /// Writes the source as name.3fr and exports it to name.dng; the export's result.
    int32_t Export(const sSource& s, const std::string& name, std::vector<uint16_t>* raw = nullptr)
    {
        const std::string source = Path(name + ".3fr");
        std::vector<uint16_t> samples = WriteSource(source, s);
        EXPECT_FALSE(samples.empty());
        if (raw != nullptr)
            *raw = samples;
        CRawImageFile file(CFileSpec(source.c_str(), CFileSpec::kReadOnly), false);
        EXPECT_FALSE(file.IsOpenFailed());
        const std::string dng = Path(name + ".dng");
        return file.WriteAsDNG(CFileSpec(dng.c_str(), CFileSpec::kReadWrite), nullptr);
    }

    /// The names the folder holds besides the sources.
    std::vector<std::string> Written() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
            if (entry.path().extension() != ".3fr")
                names.push_back(entry.path().filename().string());
        return names;
    }

    lgtest::TempFolder folder_;
    std::shared_ptr<CFixedColors> colors_;
};

// LibRaw unpacks exactly the capture's sensor data of its active area: CFA data compressed
// and not, an odd height (its last row kept), a first sample of 0 (a difference of category
// 16), a capture stored compressed, and linear RGB of three components with the data scale.
TEST_F(RawImageFileDngTest, OutsideReadersTakeTheSensorData)
{
    struct sCase {
        const char* name;
        std::function<void(sSource&)> set;
        int compression;
    };
    const sCase cases[] = {
        {"cfa-compressed", [](sSource&) {}, 7},
        {"cfa-uncompressed", [](sSource& s) { s.byline = "dngnocomp"; }, 1},
        {"odd-height", [](sSource& s) { s.bottom = 45; }, 7},
        {"odd-height-uncompressed", [](sSource& s) { s.bottom = 45; s.byline = "dngnocomp"; }, 1},
        {"first-sample-zero", [](sSource& s) { s.firstZero = true; }, 7},
        {"stored-compressed", [](sSource& s) { s.compressed = true; }, 7},
        {"linear-raw", [](sSource& s) { s.components = 3; s.shots = 4; s.left = s.top = 0; s.right = 64; s.bottom = 48; s.backModel = 70; }, 1},
        {"linear-raw-scaled", [](sSource& s) { s.components = 3; s.shots = 4; s.left = s.top = 0; s.right = 64; s.bottom = 48; s.backModel = 20; s.whiteScale = 4; }, 1},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        sSource s;
        k.set(s);
        std::vector<uint16_t> raw;
        ASSERT_EQ(Export(s, k.name, &raw), 0) << lgtest::LogText();
        const std::string dng = Path(std::string(k.name) + ".dng");
        ExpectOutsideReadersAccept(dng);
        const std::string tags = ExiftoolTags(dng);
        EXPECT_TRUE(Lists(tags, "[SubIFD] Compression: " + std::to_string(k.compression))) << tags;
        sUnpacked u = LibRawUnpack(dng);
        ASSERT_TRUE(u.ok);
        ASSERT_EQ(u.width, s.right - s.left);
        ASSERT_EQ(u.height, s.bottom - s.top);
        std::vector<uint16_t> expected = s.components == 1 ? ActiveArea(s, raw) : raw;
        if (s.components == 3 && s.backModel == 20)
            for (uint16_t& v : expected)
                v = uint16_t(std::min(65535, v * 4));
        EXPECT_EQ(u.samples, expected);
        EXPECT_TRUE(Lists(tags, s.components == 1 ? "[SubIFD] PhotometricInterpretation: 32803"
                                                  : "[SubIFD] PhotometricInterpretation: 34892"))
            << tags;
    }
}

// The export's cases, each seen in exiftool's listing of the DNG.
TEST_F(RawImageFileDngTest, TagsOfTheExportCases)
{
    struct sCase {
        const char* name;
        std::function<void(sSource&)> set;
        std::vector<std::pair<const char*, double>> keys;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const sCase cases[] = {
        {"back-model-0", [](sSource& s) { s.backModel = 0; }, {},
         {"[IFD0] UniqueCameraModel: Unknown", "[IFD0] DNGVersion: 1 0 0 0", "[IFD0] DNGBackwardVersion: 1 0 0 0",
          "[IFD0] ModifyDate: 2024:05:06 07:08:09", "[IFD0] DateTimeOriginal: 2024:05:06 07:08:09",
          "[IFD0] SubfileType: 1", "[SubIFD] SubfileType: 0", "[IFD0] LightSource: 1",
          "[IFD0] CalibrationIlluminant1: 1", "[IFD0] AsShotNeutral: 0.5 1 0.6249999907"},
         {"[SubIFD] WhiteLevel"}},
        {"back-model-13", [](sSource& s) { s.backModel = 13; }, {}, {}, {}},
        {"cfa-even", [](sSource&) {}, {}, {"[SubIFD] CFAPattern2: 0 1 1 2", "[SubIFD] CFARepeatPatternDim: 2 2"}, {}},
        {"cfa-odd-top", [](sSource& s) { s.top = 3; }, {}, {"[SubIFD] CFAPattern2: 1 2 0 1"}, {}},
        {"cfa-odd-left", [](sSource& s) { s.left = 3; }, {}, {"[SubIFD] CFAPattern2: 1 0 2 1"}, {}},
        {"cfa-odd-both", [](sSource& s) { s.left = 3; s.top = 3; }, {}, {"[SubIFD] CFAPattern2: 2 1 1 0"}, {}},
        {"dngnocomp", [](sSource& s) { s.byline = "dngnocomp"; }, {},
         {"[SubIFD] Compression: 1", "[IFD0] ImageDescription: A caption", "[IFD0] Copyright: (c) Ann Example"}, {}},
        {"dngnocomp-prefix", [](sSource& s) { s.byline = "dngnocomp please"; }, {}, {"[SubIFD] Compression: 7"}, {}},
        {"hues-500", [](sSource&) {}, {{"forceDNGColor", 1}, {"DNGHues", 500}},
         {"[IFD0] ProfileHueSatMapDims: 100 50 20", "[IFD0] CalibrationIlluminant1: 3",
          "[IFD0] CalibrationIlluminant2: 4"},
         {"[IFD0] LightSource"}},
        {"values-0", [](sSource&) {}, {{"forceDNGColor", 1}, {"DNGValues", 0}},
         {"[IFD0] ProfileHueSatMapDims: 72 50 1"}, {}},
        {"sensor-18-extended", [](sSource& s) { s.sensorType = 18; }, {},
         {"[IFD0] ProfileHueSatMapDims: 72 50 20"}, {"[IFD0] LightSource"}},
        {"force-simple", [](sSource& s) { s.sensorType = 18; }, {{"forceDNGColor", 0}},
         {"[IFD0] LightSource: 1"}, {"[IFD0] ProfileHueSatMapDims"}},
        {"white-level-21845", [](sSource& s) { s.backModel = 20; s.whiteScale = 3; }, {},
         {"[SubIFD] WhiteLevel: 21845"}, {}},
        {"scale-below-1", [](sSource& s) { s.backModel = 20; s.whiteScale = 0.3; }, {},
         {"[SubIFD] WhiteLevel: 65535"}, {}},
        {"back-70", [](sSource& s) { s.backModel = 70; s.whiteScale = 3; }, {}, {}, {"[SubIFD] WhiteLevel"}},
        {"black-level", [](sSource& s) { s.blackLevel = 256; }, {}, {"[SubIFD] BlackLevel: 256"}, {}},
        {"rotated-90", [](sSource& s) { s.rotation = 90; }, {}, {"[IFD0] Orientation: 6"}, {}},
        {"rotated-45", [](sSource& s) { s.rotation = 45; }, {}, {"[IFD0] Orientation: 1"}, {}},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        for (const auto& key : k.keys)
            gDebugManager->SetValue(key.first, false, key.second);
        colors_->lowestValue = 2;
        colors_->highestValue = -1;
        sSource s;
        k.set(s);
        ASSERT_EQ(Export(s, k.name), 0) << lgtest::LogText();
        const std::string dng = Path(std::string(k.name) + ".dng");
        const std::string tags = ExiftoolTags(dng);
        for (const std::string& line : k.present)
            EXPECT_TRUE(Lists(tags, line)) << line << "\n" << tags;
        for (const std::string& start : k.absent)
            EXPECT_EQ(tags.find(start + ":"), std::string::npos) << start << "\n" << tags;
        if (std::string(k.name) == "back-model-13") {
            // The fixed matrix of the partner firm's backs, as rationals of 2^k denominators.
            const double fixed[9] = {1.743, -0.922, -0.054, -0.455, 1.333, 0.129, -0.093, 0.226, 0.782};
            const size_t at = tags.find("[IFD0] ColorMatrix1: ");
            ASSERT_NE(at, std::string::npos) << tags;
            std::istringstream values(tags.substr(at + 21));
            for (double expected : fixed) {
                double v = 0;
                values >> v;
                EXPECT_NEAR(v, expected, 1e-8);
            }
        }
        if (std::string(k.name) == "values-0") {
            EXPECT_EQ(colors_->lowestValue, 0.5) << "one value division maps the value 0.5";
            EXPECT_EQ(colors_->highestValue, 0.5);
        }
        if (!k.keys.empty())
            ExpectOutsideReadersAccept(dng);
        for (const auto& key : k.keys)
            gDebugManager->RemoveKey(key.first, false);
    }
}

// Uncompressed samples that nothing corrects are copied from the source band by band as they
// are written; with a seam correction registered (one that changes nothing) the whole image
// is read first. Both give the same file, byte for byte: captures of several bands, rows
// that straddle the writer's pieces, odd crop borders and an odd height.
TEST_F(RawImageFileDngTest, UncompressedFileIsTheSameStreamedOrReadWhole)
{
    struct sCase {
        const char* name;
        int width, height, left, top, right, bottom;
    };
    const sCase cases[] = {
        {"small", 64, 48, 2, 2, 62, 46},
        {"bands-odd-borders", 1203, 1001, 3, 5, 1198, 998},
    };
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        sSource s;
        s.width = k.width;
        s.height = k.height;
        s.left = k.left;
        s.top = k.top;
        s.right = k.right;
        s.bottom = k.bottom;
        s.byline = "dngnocomp";
        const std::string source = Path(std::string(k.name) + ".3fr");
        std::vector<uint16_t> raw = WriteSource(source, s);
        ASSERT_FALSE(raw.empty());
        CRawImageFile file(CFileSpec(source.c_str(), CFileSpec::kReadOnly), false);
        const std::string streamed = Path(std::string(k.name) + "-streamed.dng");
        const std::string whole = Path(std::string(k.name) + "-whole.dng");
        ASSERT_EQ(file.WriteAsDNG(CFileSpec(streamed.c_str(), CFileSpec::kReadWrite), nullptr), 0) << lgtest::LogText();
        auto seams = std::make_shared<CCountingStitch>();
        SetStitchService(seams);
        ASSERT_EQ(file.WriteAsDNG(CFileSpec(whole.c_str(), CFileSpec::kReadWrite), nullptr), 0) << lgtest::LogText();
        EXPECT_EQ(seams->runs, 1) << "the second export read the whole image";
        // A seam correction of split sensors only leaves this capture (sensor 6) to the stream.
        const std::string splitOnly = Path(std::string(k.name) + "-split-only.dng");
        seams->everySensor = false;
        ASSERT_EQ(file.WriteAsDNG(CFileSpec(splitOnly.c_str(), CFileSpec::kReadWrite), nullptr), 0) << lgtest::LogText();
        SetStitchService(nullptr);
        EXPECT_EQ(seams->runs, 1) << "the seam correction ran for a sensor without seams";
        const std::string a = bytes(streamed), b = bytes(whole);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << "the streamed file differs from the one read whole (" << a.size() << " and " << b.size()
                            << " bytes)";
        EXPECT_TRUE(a == bytes(splitOnly)) << "the export beside a split-only seam correction differs";
        sUnpacked u = LibRawUnpack(streamed);
        ASSERT_TRUE(u.ok);
        EXPECT_EQ(u.samples, ActiveArea(s, raw));
    }
}

// WhiteLevel, BlackLevel and ProfileHueSatMapDims are LONG, as DNG readers expect them.
TEST_F(RawImageFileDngTest, LevelsAndMapDimensionsAreLong)
{
    gDebugManager->SetValue("forceDNGColor", false, 1);
    sSource s;
    s.blackLevel = 64;
    ASSERT_EQ(Export(s, "levels"), 0) << lgtest::LogText();
    auto stream = CaptureTest::OpenForReading(Path("levels.dng"));
    CImageFileDirectory root(stream.get(), true, true);
    ASSERT_NE(root.GetSubIFD(0), nullptr);
    EXPECT_EQ(root.GetTagType(50937), kTypeLong);
    EXPECT_EQ(root.GetSubIFD(0)->GetTagType(50717), kTypeLong);
    EXPECT_EQ(root.GetSubIFD(0)->GetTagType(50714), kTypeLong);
    EXPECT_EQ(root.GetTagType(50721), kTypeSRational);
}

// The Exif directory holds the maker note with the source's values, IFD0 the GPS directory,
// and the Exif collection's output size.
TEST_F(RawImageFileDngTest, MakerNoteAndGpsAreCopies)
{
    ASSERT_EQ(Export(sSource(), "copies"), 0) << lgtest::LogText();
    auto stream = CaptureTest::OpenForReading(Path("copies.dng"));
    CImageFileDirectory root(stream.get(), true, true);
    CImageFileDirectory* exif = root.FindSubDirectory(kExifIFDOffset);
    ASSERT_NE(exif, nullptr);
    CImageFileDirectory* note = exif->FindSubDirectory(kMakerNote);
    ASSERT_NE(note, nullptr);
    int32_t levels[4] = {};
    uint32_t count = 0;
    uint16_t type = 0;
    ASSERT_EQ(note->GetTagValues(32, count, type, sizeof levels, levels, false), 4);
    EXPECT_EQ(levels[0], 1000);
    EXPECT_EQ(levels[3], 4000);
    EXPECT_EQ(note->GetStringTag(40).substr(0, 300), std::string(300, 'm'));
    CImageFileDirectory* gps = root.FindSubDirectory(kTagGPS);
    ASSERT_NE(gps, nullptr);
    EXPECT_NE(gps->FindTag(0), nullptr);
    const std::string tags = ExiftoolTags(Path("copies.dng"));
    EXPECT_TRUE(Lists(tags, "[ExifIFD] ExifImageWidth: 60")) << tags;
    EXPECT_TRUE(Lists(tags, "[ExifIFD] ExifImageHeight: 44")) << tags;
}

// Under "fakekeltradng" Make is "Keltra" and Model the setting's name, written again after
// the Exif tags; an empty setting leaves Model as the back's name.
TEST_F(RawImageFileDngTest, FakeKeltraIdentity)
{
    gDebugManager->SetValue("fakekeltradng", false, 1);
    for (const std::string model : {"K-900 test", ""}) {
        SCOPED_TRACE(model);
        CRawImageFile::SetFakeKeltraModelName(model);
        const std::string name = model.empty() ? "fake-empty" : "fake-named";
        ASSERT_EQ(Export(sSource(), name), 0) << lgtest::LogText();
        const std::string tags = ExiftoolTags(Path(name + ".dng"));
        EXPECT_TRUE(Lists(tags, "[IFD0] Make: Keltra")) << tags;
        // An empty setting keeps the back's name ("Unknown" for a back the catalogue does not
        // name), over the Exif collection's Model.
        EXPECT_TRUE(Lists(tags, "[IFD0] Model: " + (model.empty() ? std::string("Unknown") : model))) << tags;
    }
    CRawImageFile::SetFakeKeltraModelName("");
}

// A capture the export cannot serve gives -1 and leaves no file: no colour tables, a split
// sensor without seam correction, no preview directory, a crop outside the raw data, a
// folder that does not exist. With the seam correction registered the split sensor exports.
TEST_F(RawImageFileDngTest, RefusedCapturesLeaveNoFile)
{
    struct sCase {
        const char* name;
        std::function<void(sSource&)> set;
        std::function<void()> before;
        bool withPreview;
        std::string target;
    };
    const sCase cases[] = {
        {"no-colour-tables", [](sSource&) {}, [] { SetColorTableService(nullptr); }, true, ""},
        {"split-without-seams", [](sSource& s) { s.sensorType = 13; }, [] {}, true, ""},
        {"no-preview", [](sSource&) {}, [] {}, false, ""},
        {"crop-outside", [](sSource& s) { s.right = 70; }, [] {}, true, ""},
        {"one-shot-of-three-components", [](sSource& s) { s.components = 3; s.left = s.top = 0; s.right = 64; s.bottom = 48; }, [] {}, true, ""},
        {"missing-folder", [](sSource&) {}, [] {}, true, "no-such-folder/out.dng"},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        SetColorTableService(colors_);
        k.before();
        sSource s;
        k.set(s);
        const std::string source = Path(std::string(k.name) + ".3fr");
        ASSERT_FALSE(WriteSource(source, s).empty());
        if (!k.withPreview) {
            // The capture as the writer left it, without the preview directory.
            CaptureTest::sCapture c;
            auto h = CaptureTest::MakeCapture(c, SourceSamples(s));
            auto out = CaptureTest::NewFile(source, true);
            ASSERT_TRUE(CaptureTest::WriteCapture(*h, *out, false));
        }
        CRawImageFile file(CFileSpec(source.c_str(), CFileSpec::kReadOnly), false);
        const std::string dng = k.target.empty() ? Path(std::string(k.name) + ".dng") : Path(k.target);
        EXPECT_EQ(file.WriteAsDNG(CFileSpec(dng.c_str(), CFileSpec::kReadWrite), nullptr), -1);
        EXPECT_TRUE(Written().empty()) << Written().front();
    }
    auto seams = std::make_shared<CCountingStitch>();
    SetStitchService(seams);
    sSource split;
    split.sensorType = 13;
    std::vector<uint16_t> raw;
    ASSERT_EQ(Export(split, "split", &raw), 0) << lgtest::LogText();
    EXPECT_EQ(seams->runs, 1);
    sUnpacked u = LibRawUnpack(Path("split.dng"));
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.samples, ActiveArea(split, raw));
}

// Multi-shot data of four and six shots are merged over the raw crop grown by two: the
// merger gets its type, the shot positions (the file's pairs, else the defaults, adjusted
// for six shots), the HsMulti runs only when the file holds all three, and a buffer of the
// region's size; the DNG holds the crop of what it merged as linear RGB.
TEST_F(RawImageFileDngTest, MultiShotMerge)
{
    struct sCase {
        const char* name;
        int components;
        CXRect crop;
        std::vector<int16_t> positions;
        size_t hsValues;
        int type;
        int x[6];
        int y[6];
    };
    const sCase cases[] = {
        {"four-shot", 4, CXRect(2, 2, 62, 46), {}, 192, 1, {3, 3, 1, 1, 2, 2}, {0, 2, 0, 2, 1, 3}},
        {"six-shot", 6, CXRect(4, 6, 120, 90), {}, 0, 7, {3, 3, 1, 1, 2, 2}, {0, 2, 0, 2, 1, 3}},
        {"six-shot-positions", 6, CXRect(4, 6, 120, 90), {0x101, 0x202, 5, 6}, 10, 7, {1, 5, 1, 1, 2, 2},
         {2, 6, 0, 2, 1, 3}},
    };
    auto merge = std::make_shared<CRecordingMerge>();
    SetMultiShotMergeService(merge);
    auto hotPixels = std::make_shared<CRecordingHotPixels>();
    SetMultiShotHotPixelService(hotPixels);
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        sSource s;
        s.components = k.components;
        s.shots = k.components;
        s.left = k.crop.left;
        s.top = k.crop.top;
        s.right = k.crop.right;
        s.bottom = k.crop.bottom;
        s.backModel = 70;
        s.shotPositions = k.positions;
        s.hsMulti.assign(k.hsValues, 9);
        ASSERT_EQ(Export(s, k.name), 0) << lgtest::LogText();
        const sMultiShotMergeRequest& r = merge->last;
        EXPECT_EQ(r.type, k.type);
        EXPECT_EQ(r.components, k.components);
        EXPECT_EQ(r.crop, k.crop);
        EXPECT_EQ(r.region, CXRect(k.crop.left, k.crop.top, k.crop.right + 2, k.crop.bottom + 2));
        EXPECT_EQ(r.hasHsTables, k.hsValues == 192);
        // The hot-pixel reduction runs first, over the whole buffer of the merge's grid.
        const int factor = k.components == 4 ? 1 : 2;
        EXPECT_EQ(hotPixels->last.rect, CXRect(0, 0, factor * s.width, factor * s.height));
        EXPECT_EQ(hotPixels->last.components, k.components);
        EXPECT_EQ(hotPixels->last.rawCrop, k.crop);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(r.x[i], k.x[i]) << i;
            EXPECT_EQ(r.y[i], k.y[i]) << i;
        }
        const std::string dng = Path(std::string(k.name) + ".dng");
        ExpectOutsideReadersAccept(dng);
        sUnpacked u = LibRawUnpack(dng);
        ASSERT_TRUE(u.ok);
        ASSERT_EQ(u.width, k.crop.GetWidth());
        ASSERT_EQ(u.height, k.crop.GetHeight());
        std::vector<uint16_t> expected;
        for (int32_t y = k.crop.top; y < k.crop.bottom; ++y)
            for (int32_t x = k.crop.left; x < k.crop.right; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    expected.push_back(MergedValue(x, y, c));
        EXPECT_EQ(u.samples, expected);
    }
    EXPECT_EQ(hotPixels->runs, 3);
    SetMultiShotHotPixelService(nullptr);
    SetMultiShotMergeService(nullptr);
    // Without a merger the capture is refused.
    sSource s;
    s.components = s.shots = 4;
    EXPECT_EQ(Export(s, "no-merge"), -1);
    EXPECT_FALSE(std::filesystem::exists(Path("no-merge.dng")));
}

// A capture with a lens the tables hold is lens corrected when the setting and the
// "UseLensCorrection" preference ask for it: without a raw lens correction registered it is
// refused; with one, the correction runs over the whole raw buffer with the setting's flags
// (bit value 2 cleared) before the cut. With the preference off nothing is corrected.
TEST_F(RawImageFileDngTest, LensCorrectionWhenAsked)
{
    SetLensTablesMaker([] { return std::make_unique<CAnyLensTables>(); });
    sSource s;
    s.lensImprint = true;
    EXPECT_EQ(Export(s, "lens-missing"), -1);
    EXPECT_TRUE(lgtest::LogContains("no raw lens correction is registered")) << lgtest::LogText();
    EXPECT_FALSE(std::filesystem::exists(Path("lens-missing.dng")));

    auto lens = std::make_shared<CAddingLensCorrection>();
    SetRawLensCorrectionService(lens);
    std::vector<uint16_t> raw;
    ASSERT_EQ(Export(s, "lens", &raw), 0) << lgtest::LogText();
    EXPECT_EQ(lens->runs, 1);
    EXPECT_EQ(lens->flags, 7 & ~2);
    EXPECT_FALSE(lens->tiltShift);
    EXPECT_EQ(lens->size, CXPoint(s.width, s.height));
    std::vector<uint16_t> expected = ActiveArea(s, raw);
    for (uint16_t& v : expected)
        ++v;
    sUnpacked u = LibRawUnpack(Path("lens.dng"));
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.samples, expected);

    auto preferences = std::make_shared<CPreferences>();
    preferences->SetUseLensCorrection(false);
    SetPreferences(preferences);
    ASSERT_EQ(Export(s, "lens-off"), 0) << lgtest::LogText();
    EXPECT_EQ(lens->runs, 1) << "the preference is off";
    SetPreferences(nullptr);
    SetRawLensCorrectionService(nullptr);
    SetLensTablesMaker(nullptr);
}

// A progress that kills its process when the export reaches a fraction.
class CKillingProgress : public CProgress {
public:
    explicit CKillingProgress(int32_t at) : at_(at) {}
    void UpdateValue(int32_t value) override
    {
        if (value >= at_ && value < 100)
            raise(SIGKILL);
    }

private:
    int32_t at_;
};

// A child killed after IFD0 is written, or after the sensor data, leaves no file under the
// DNG's name.
TEST_F(RawImageFileDngTest, KilledExportLeavesNoFile)
{
    const std::string source = Path("killed.3fr");
    ASSERT_FALSE(WriteSource(source, sSource()).empty());
    for (int32_t at : {40, 90}) {
        SCOPED_TRACE(at);
        const std::string dng = Path("killed-" + std::to_string(at) + ".dng");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CRawImageFile file(CFileSpec(source.c_str(), CFileSpec::kReadOnly), false);
            CKillingProgress progress(at);
            progress.Start(100, "");
            file.WriteAsDNG(CFileSpec(dng.c_str(), CFileSpec::kReadWrite), &progress);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child must die inside the export";
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_FALSE(std::filesystem::exists(dng));
    }
}

}  // namespace
