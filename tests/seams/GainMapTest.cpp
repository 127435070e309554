// Lens gain maps: the table of lens keys, map files found in the resources' "GMaps" folder
// (written by our own writer, keys at top level or nested, names in another case), blending
// by focus segment, the blue-corner rule and the lens key of a capture.

#include "processing/seams/GainMap.h"

#include "SeamsTestSupport.h"
#include "camera/catalogues/CatalogueData.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawCaptureInfo.h"
#include "support/TestLog.h"

#include <cstdlib>
#include <filesystem>

namespace {

using cwtest::GreyGrid;
using cwtest::ScopedKeys;

size_t LogCount(const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        n += line.find(text) != std::string::npos;
    return n;
}

/// A capture of a 45-80 mm lens (codes 45 and 80 under a lens service that returns the code)
/// at the current focal code, with the no-key byte, focus segment and variant. The packed
/// exposure record is the imprint less its byte 0 and byte 17.
std::unique_ptr<CRawCaptureInfo> Capture(uint8_t current, uint8_t noKey, uint8_t segment, uint8_t variant)
{
    uint8_t imprint[46] = {};
    imprint[14] = current, imprint[19] = 45, imprint[20] = 80, imprint[21] = 0;
    imprint[22] = noKey, imprint[23] = segment, imprint[24] = variant;
    auto info = std::make_unique<CRawCaptureInfo>();
    info->SetExposureInfo(2, imprint);
    return info;
}

/// Coded lens rows 17 and 19 of a 45-80 mm zoom, at 70 and 60 mm, both variant 1.
sCatalogueData ZoomRows()
{
    sCatalogueData rows;
    for (const auto& [index, focal] : {std::pair<size_t, int32_t>{17, 70}, {19, 60}}) {
        sLensTableEntry entry;
        entry.name = "zoom at " + std::to_string(focal);
        entry.focalMin = 45, entry.focalMax = 80, entry.focal = focal, entry.kind = 1;
        rows.codedLenses[index] = entry;
    }
    return rows;
}

class CFixedLenses : public CLensCorrectionService {
public:
    double FocalLengthFromCode(int32_t code) const override { return code; }
};

class GainMaps : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        setenv("LUMIGRADE_RESOURCES", folder_.Path().c_str(), 1);
        std::filesystem::create_directories(folder_ / "GMaps");
    }
    void TearDown() override { unsetenv("LUMIGRADE_RESOURCES"); }

    // A map whose first grid holds 1001 and whose second (unless absent) holds 2000.
    static std::unique_ptr<CCustomWhite> Map(bool second)
    {
        auto w = std::make_unique<CCustomWhite>();
        w->fHSize = w->fVSize = 0.01;
        EXPECT_TRUE(w->SetGrid(2, 2, GreyGrid(2, 2, {1001, 1001, 1001, 1001})));
        if (second)
            w->fRGGBData2 = GreyGrid(2, 2, {2000, 2000, 2000, 2000});
        w->fName = "lens map";
        return w;
    }

    lgtest::TempFolder folder_;
};

TEST_F(GainMaps, FocusSegmentBlendsTheTwoGrids)
{
    auto map = Map(true);
    ASSERT_TRUE(CGainMap::WriteKeysToFile(*map, CGainMap::GainMapFilePath("GMapQLN21.xml", false)));
    EXPECT_EQ(CGainMap::GainMapFilePath("GMapQLN21.xml", false).GetFullPath(), folder_ / "GMaps/GMapQLN21.xml");
    struct {
        int32_t segment;
        uint16_t sample;
    } const cases[] = {{0, 1001}, {7, 1500}, {14, 2000}, {-1, 1001}, {30, 2000}};
    for (const auto& c : cases) {
        CGainMap maps;
        std::unique_ptr<CCustomWhite> w = maps.GetCustomWhite(19, c.segment);
        ASSERT_NE(w, nullptr) << c.segment;
        EXPECT_EQ(w->fRGGBData, GreyGrid(2, 2, std::vector<uint16_t>(4, c.sample))) << c.segment;
        EXPECT_TRUE(w->fAdjustColors);
        EXPECT_TRUE(w->fAdjustLight);
        EXPECT_EQ(w->fStrength, 100);
        EXPECT_EQ(w->fName, "lens map");
    }
}

TEST_F(GainMaps, CaptureFindsItsLensMap)
{
    // From the capture's lens bytes to the map of its lens, blended at its focus segment.
    auto map = Map(true);
    ASSERT_TRUE(CGainMap::WriteKeysToFile(*map, CGainMap::GainMapFilePath("GMapQLN21.xml", false)));
    SetLensCorrectionService(std::make_shared<CFixedLenses>());
    CGainMap maps;
    int32_t key = -5, segment = -5;
    EXPECT_TRUE(maps.GetLensGainMapKey(Capture(60, 0, 7, 1).get(), ZoomRows(), key, segment));
    SetLensCorrectionService(nullptr);
    ASSERT_EQ(key, 19);
    std::unique_ptr<CCustomWhite> w = maps.GetCustomWhite(key, segment);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->fRGGBData, GreyGrid(2, 2, std::vector<uint16_t>(4, 1500)));
}

TEST_F(GainMaps, LensesWithoutARowOrFileGiveNone)
{
    auto map = Map(true);
    // Every shipped name exists, so that a wrong lookup would find a file.
    for (const char* name : {"GMapQLN21.xml", "GMapQLN30.xml", "gmapqln80.xml"})
        ASSERT_TRUE(CGainMap::WriteKeysToFile(*map, CGainMap::GainMapFilePath(name, false)));
    const std::string missing = "supported gain map file not found";
    const size_t before = LogCount(missing);
    CGainMap maps;
    EXPECT_EQ(maps.GetCustomWhite(16, 0), nullptr);
    EXPECT_EQ(maps.GetCustomWhite(-1, 0), nullptr);
    EXPECT_EQ(LogCount(missing), before);  // no file looked for
    EXPECT_EQ(maps.GetCustomWhite(15, 0), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CGainMap::GetCustomWhite() supported gain map file not found: \"GMapQLN45\""));
    EXPECT_EQ(maps.GetFileBaseName(23), "gmapqln80");
}

TEST_F(GainMaps, NestedKeysOtherCaseAndOneGrid)
{
    // Keys under "CustomWhite", and a map without its second grid.
    auto map = Map(false);
    CKeyCoderMac outer;
    outer.SetStreamable("CustomWhite", map.get());
    cwtest::WritePlist(outer, folder_ / "GMaps/GMapQLN30.xml");
    // The lower-case table name on a file system that tells case apart.
    auto other = Map(true);
    ASSERT_TRUE(CGainMap::WriteKeysToFile(*other, CGainMap::GainMapFilePath("GMAPQLN80.xml", false)));

    const std::string noSecond = "CCustomWhite::AlphaBlendCW: fRGGBData2 == nullptr";
    const size_t before = LogCount(noSecond);
    CGainMap maps;
    std::unique_ptr<CCustomWhite> nested = maps.GetCustomWhite(17, 14);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->fRGGBData, map->fRGGBData);
    EXPECT_EQ(LogCount(noSecond), before + 1);

    std::unique_ptr<CCustomWhite> cased = maps.GetCustomWhite(23, 14);
    ASSERT_NE(cased, nullptr);
    EXPECT_EQ(cased->fRGGBData, other->fRGGBData2);

    // The exact name wins over one in another case.
    auto exact = Map(false);
    exact->fRGGBData = GreyGrid(2, 2, {7, 7, 7, 7});
    ASSERT_TRUE(CGainMap::WriteKeysToFile(*exact, CGainMap::GainMapFilePath("gmapqln80.xml", false)));
    std::unique_ptr<CCustomWhite> preferred = maps.GetCustomWhite(23, 0);
    ASSERT_NE(preferred, nullptr);
    EXPECT_EQ(preferred->fRGGBData, exact->fRGGBData);
}

TEST_F(GainMaps, UnreadableFilesAndUnwritablePlaces)
{
    lgtest::WriteFile(folder_ / "GMaps/GMapQLN45.xml", "not a property list");
    lgtest::WriteFile(folder_ / "GMaps/GMapQLN21.xml", "");
    CGainMap maps;
    EXPECT_EQ(maps.GetCustomWhite(15, 0), nullptr);
    EXPECT_EQ(maps.GetCustomWhite(19, 0), nullptr);
    EXPECT_EQ(CGainMap::LoadGainMap(CFileSpec((folder_ / "none.xml").c_str(), true)), nullptr);

    auto map = Map(true);
    const std::string target = folder_ / "missing/folder/map.xml";
    EXPECT_FALSE(CGainMap::WriteKeysToFile(*map, CFileSpec(target.c_str(), false)));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
}

TEST_F(GainMaps, CreatedMapIsWrittenToTheSupportFolder)
{
    auto map = Map(true);
    ASSERT_TRUE(CGainMap::WriteKeysToFile(*map, CGainMap::GainMapFilePath("GMapQLN21.xml", false)));
    const std::string created = CGainMap::GainMapFilePath("GMapQLN_created.xml", true).GetFullPath();
    std::filesystem::remove(created);
    {
        ScopedKeys keys{{"CreateBlueCornerMap", 2}};
        CGainMap maps;
        ASSERT_NE(maps.GetCustomWhite(19, 0), nullptr);
    }
    std::unique_ptr<CCustomWhite> back = CGainMap::LoadGainMap(CFileSpec(created.c_str(), true));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->fRGGBData, map->fRGGBData);
    EXPECT_EQ(back->fRGGBData2, map->fRGGBData2);
}

TEST(GainMapRules, BlueCornerBacks)
{
    struct {
        char back;
        bool applicable;
    } const cases[] = {{'A', true}, {'B', true}, {'C', false}, {'D', true}, {'E', false}, {0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(CGainMap::IsBlueCornerApplicable(c.back, nullptr), c.applicable) << c.back;

    ScopedKeys keys{{"BlueCornerGui", 1}};
    CImageCorrection correction;
    EXPECT_FALSE(CGainMap::IsBlueCornerApplicable('A', &correction));
    correction.BlueCorner = true;
    EXPECT_TRUE(CGainMap::IsBlueCornerApplicable('C', &correction));
    EXPECT_FALSE(CGainMap::IsBlueCornerApplicable('A', nullptr));
}

TEST(GainMapRules, LensKeyOfACapture)
{
    CGainMap maps;
    int32_t key = 5, segment = 5;
    EXPECT_FALSE(maps.GetLensGainMapKey(static_cast<const CRawCaptureInfo*>(nullptr), key, segment));
    EXPECT_EQ(key, -1);
    EXPECT_EQ(segment, -1);

    auto info = Capture(60, 0, 3, 1);
    key = segment = 5;
    EXPECT_FALSE(maps.GetLensGainMapKey(info.get(), key, segment));
    EXPECT_EQ(key, -1);
    EXPECT_TRUE(lgtest::LogContains("CGainMap::GetLensGainMapKey() no lens service"));

    SetLensCorrectionService(std::make_shared<CFixedLenses>());
    // Byte 20 set, or no current focal length and no variant: no key.
    for (const auto& i : {Capture(60, 1, 3, 1), Capture(0, 0, 3, 0)}) {
        key = segment = 5;
        EXPECT_FALSE(maps.GetLensGainMapKey(i.get(), key, segment));
        EXPECT_EQ(key, -1);
        EXPECT_EQ(segment, -1);
    }

    // The lens rows: the row of the range whose focal length and variant match, else the
    // range's first row; the shipped catalogue has no lens rows.
    struct {
        const char* name;
        uint8_t current, segment, variant;
        int32_t key;
    } const cases[] = {
        {"at 60 mm", 60, 3, 1, 19},
        {"at 70 mm", 70, 14, 1, 17},
        {"at 75 mm: the range's first row", 75, 0, 1, 17},
        {"another variant: the range's first row", 60, 5, 2, 17},
    };
    const sCatalogueData rows = ZoomRows();
    for (const auto& c : cases) {
        key = segment = -5;
        EXPECT_TRUE(maps.GetLensGainMapKey(Capture(c.current, 0, c.segment, c.variant).get(), rows, key, segment))
            << c.name;
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(segment, c.segment) << c.name;
    }
    key = segment = -5;
    EXPECT_FALSE(maps.GetLensGainMapKey(Capture(60, 0, 3, 1).get(), sCatalogueData{}, key, segment));
    EXPECT_EQ(key, -1);
    EXPECT_TRUE(lgtest::LogContains("CGainMap::GetLensGainMapKey() no lens row for 45-80 mm at 60 mm, variant 1"));
    SetLensCorrectionService(nullptr);
}

}  // namespace
