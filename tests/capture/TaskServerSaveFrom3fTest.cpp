// The save-from-raw server with a renderer that paints each tile with a known pattern: TIFFs
// read back by libtiff, tiffinfo and exiftool, PSDs by psd-tools, the temporary output file
// renamed only on success, the tile pass, and the bookkeeping of queued and ended tasks.
#include "capture/TaskServerSaveFrom3f.h"

#include "capture/ExportJob.h"
#include "capture/NativeExport.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/foundation/ThreadMessage.h"
#include "core/image/BufferedImage.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawDescription.h"
#include "processing/color/ColorServices.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/core/ImageData.h"
#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "support/DebugKeys.h"
#include "support/Files.h"
#include "support/TestLog.h"
#include "tools/profiles/StandardProfiles.h"

#include "CaptureFlowFixture.h"
#include "SimCaptureFile.h"
#include "rawimage/RawImageFileDngFixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace {

// The painted sample of raw pixel (x, y), channel c, in the chain's 14-bit scale.
uint16_t Pattern(int32_t x, int32_t y, int32_t c)
{
    return uint16_t((x * 5 + y * 3 + c * 7) % 16384);
}

class CTestSaveServer : public CTaskServerSaveFrom3f {
public:
    sSourceFacts facts;
    double freeSpace = 1e15;
    /// Every sample gets this value when set, else the pattern.
    int32_t constant = -1;
    /// A tile starting at this column fails.
    int32_t failingColumn = -1;
    std::atomic<int> tilesRendered{0};

    explicit CTestSaveServer(CCaptureFlow* flow = nullptr, std::unique_ptr<CImageDataMacNG> data = nullptr)
        : CTaskServerSaveFrom3f(data ? std::move(data) : std::make_unique<CImageDataMacNG>(), flow, nullptr, nullptr,
                                nullptr, 0, nullptr)
    {
        facts.hasRawData = true;
        facts.sourceKind = 1;
        facts.width = 40;
        facts.height = 30;
        facts.description = std::make_shared<sRawDescription>();
        SetTileRenderer([this](const CXRect& tile, CBufferedImage& image, sProcessParams&, CTaskQueues*, double) {
            ++tilesRendered;
            if (tile.left == failingColumn)
                return kVarERROR;
            for (int32_t y = tile.top; y < tile.bottom; ++y)
                for (int32_t x = tile.left; x < tile.right; ++x) {
                    uint16_t* p = image.GetPixelPtr(x - tile.left, y - tile.top);
                    for (int32_t c = 0; c < 3; ++c)
                        p[c] = constant >= 0 ? uint16_t(constant) : Pattern(x, y, c);
                }
            return kVarOK;
        });
    }
    ~CTestSaveServer() override { StopThread(); }

protected:
    bool InspectSource(CRawImageFile&, int32_t, sSourceFacts& out) override
    {
        out = facts;
        return true;
    }
    double FreeSpace(const CFileSpec&) override { return freeSpace; }
};

std::shared_ptr<CImageSetting> Setting(uint32_t mode, bool convert = false, double zoom = 100, double rotation = 0)
{
    auto setting = std::make_shared<CImageSetting>(std::make_unique<CImageCorrection>(),
                                                   std::make_unique<CImageDescription>());
    setting->GetCorrection()->SetMode(mode);
    setting->GetCorrection()->SetConvert(convert);
    setting->GetDescription()->SetZoom(float(zoom));
    setting->GetDescription()->Rotation = rotation;
    return setting;
}

struct sTiff {
    bool opened = false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, compression = 0, photometric = 0;
    bool bigEndian = false;
    std::vector<uint16_t> values;
};

sTiff ReadTiff(const std::string& path)
{
    sTiff t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return t;
    t.opened = true;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    t.bigEndian = TIFFIsBigEndian(tif);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < t.height; ++y) {
        TIFFReadScanline(tif, row.data(), y, 0);
        for (size_t i = 0; i < size_t(t.width) * t.samples; ++i)
            t.values.push_back(t.bits == 16 ? reinterpret_cast<const uint16_t*>(row.data())[i] : row[i]);
    }
    TIFFClose(tif);
    return t;
}

struct SaveServerTest : ::testing::Test {
    lgtest::TempFolder folder;
    void SetUp() override
    {
        InitStreamFactory();
        TIFFSetWarningHandler(nullptr);
        SetLocalizedTextProvider([](const std::string& group, int index) { return group + "#" + std::to_string(index); });
    }
    void TearDown() override { SetLocalizedTextProvider({}); }
    std::string Path(const std::string& name) const { return folder / name; }

    // SaveTIFF of the setting into a new file; its result.
    int16_t Save(CTestSaveServer& server, const std::string& path, std::shared_ptr<CImageSetting> setting)
    {
        CFileSpec spec(path.c_str(), CFileSpec::kReadWrite);
        CStreamMacFileBased stream(spec);
        return server.SaveTIFF(CFileSpec(Path("source.3fr").c_str(), true), setting, &stream, spec, -1, nullptr,
                               false, nullptr);
    }
};

// Modes 0 and 1 at zoom 100: uncompressed RGB of 8 and 16 bits holding exactly the painted
// samples in the 16-bit scale (8 bits: the high byte).
TEST_F(SaveServerTest, TiffModesHoldThePaintedSamples)
{
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        CTestSaveServer server;
        const std::string path = Path("out" + std::to_string(mode) + ".tif");
        ASSERT_EQ(Save(server, path, Setting(mode)), 0);
        const sTiff t = ReadTiff(path);
        ASSERT_TRUE(t.opened);
        EXPECT_EQ(t.width, 40u);
        EXPECT_EQ(t.height, 30u);
        EXPECT_EQ(t.bits, mode == 1 ? 16 : 8);
        EXPECT_EQ(t.samples, 3);
        EXPECT_EQ(t.compression, COMPRESSION_NONE);
        EXPECT_EQ(t.photometric, PHOTOMETRIC_RGB);
        ASSERT_EQ(t.values.size(), size_t(40 * 30 * 3));
        size_t wrong = 0;
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 40; ++x)
                for (int32_t c = 0; c < 3; ++c) {
                    const uint16_t sixteen = uint16_t(Pattern(x, y, c) << 2);
                    const uint16_t want = mode == 1 ? sixteen : uint16_t(sixteen >> 8);
                    wrong += t.values[(size_t(y) * 40 + x) * 3 + c] != want;
                }
        EXPECT_EQ(wrong, 0u);
        const std::string info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1").output;
        EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
        EXPECT_EQ(info.find("ICC Profile"), std::string::npos) << info;
    }
}

// Mode 0: without "Convert" the 14-bit sample is scaled up first; with it the sample is
// already 16-bit. Samples above full white saturate rather than wrap.
TEST_F(SaveServerTest, EightBitScale)
{
    const struct {
        bool convert;
        int32_t sample;
        uint16_t byte;
    } cases[] = {{false, 16383, 255}, {false, 16384, 255}, {false, 20000, 255}, {true, 65535, 255}, {true, 16383, 63},
                 {false, 64, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sample) + (c.convert ? " converted" : ""));
        CTestSaveServer server;
        server.constant = c.sample;
        const std::string path = Path("scale.tif");
        ASSERT_EQ(Save(server, path, Setting(0, c.convert)), 0);
        const sTiff t = ReadTiff(path);
        ASSERT_FALSE(t.values.empty());
        EXPECT_EQ(t.values.front(), c.byte);
        EXPECT_EQ(t.values.back(), c.byte);
    }
}

// The direct rows into a stream that takes the header but fails the rows: the save reports the
// failure, and no write follows the failed one. Mode 1 with "Convert" writes the samples as
// they are, the others convert them first.
TEST_F(SaveServerTest, RowsThatCannotBeWrittenFailTheSave)
{
    // Writes of a row's size or more fail; the header's are smaller.
    class CRowFailingStream : public CStream {
    public:
        size_t calls = 0, afterFailure = 0;
        bool failed = false;
        void ReadBytes(void*, size_t) override {}
        int32_t WriteBytes(const void*, size_t count) override
        {
            ++calls;
            afterFailure += failed;
            failed = failed || count >= 600;
            return failed ? -1 : 0;
        }
        void SetPosition(uint64_t) override {}
        uint64_t GetPosition() override { return 0; }
        void Flush() override {}
        uint64_t GetSize() override { return 0; }
        void SetSize(uint64_t) override {}
    };
    constexpr int32_t kW = 300, kH = 200;
    for (uint32_t mode : {0u, 1u}) {
        for (bool convert : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (convert ? " converted" : ""));
            CTestSaveServer server;
            server.GetRenderData()->GetCurrentCorrection()->SetMode(mode);
            server.GetRenderData()->GetCurrentCorrection()->SetConvert(convert);
            server.GetRenderData()->GetCurrentDescription()->SetZoom(100);
            std::unique_ptr<uint16_t[]> buffer = NewRenderBuffer(size_t(kW) * kH * 3);
            std::fill_n(buffer.get(), size_t(kW) * kH * 3, uint16_t(1000));
            CRowFailingStream stream;
            EXPECT_NE(server.WriteTIFFImageData(std::move(buffer), &stream, kW, kH, false), 0);
            EXPECT_TRUE(stream.failed);
            EXPECT_EQ(stream.afterFailure, 0u);
        }
    }
}

// A zoom resizes through the line path, each side rounded half away from zero.
TEST_F(SaveServerTest, ZoomResizesTheOutput)
{
    CTestSaveServer server;
    server.facts.width = 1001;
    server.facts.height = 667;
    server.constant = 8000;
    const std::string path = Path("zoom.tif");
    ASSERT_EQ(Save(server, path, Setting(1, false, 50)), 0) << lgtest::LogText();
    const sTiff t = ReadTiff(path);
    EXPECT_EQ(t.width, 501u);
    EXPECT_EQ(t.height, 334u);
    ASSERT_FALSE(t.values.empty());
    EXPECT_NEAR(t.values[t.values.size() / 2], 32000, 8);
}

// "EmbedProfile" adds tag 34675 through the colour manager; without it there is none.
TEST_F(SaveServerTest, EmbedProfileAddsTheIccTag)
{
    lgtest::TempFolder profiles;
    ASSERT_TRUE(standardprofiles::WriteAll(profiles.Path()));
    CColorSyncManagerNG::SetProfileFolders({profiles.Path()});
    for (bool embed : {false, true}) {
        SCOPED_TRACE(embed);
        auto data = std::make_unique<CImageDataMacNG>();
        auto manager = std::make_unique<CColorSyncManagerNG>();
        manager->RefreshProfileLists();
        data->SetColorManager(manager.release(), true);
        CTestSaveServer server(nullptr, std::move(data));
        std::shared_ptr<CImageSetting> setting = Setting(1);
        setting->GetCorrection()->SetEmbedProfile(embed);
        const std::string path = Path("icc.tif");
        ASSERT_EQ(Save(server, path, setting), 0);
        const std::string info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1").output;
        EXPECT_EQ(info.find("ICC Profile") != std::string::npos, embed) << info;
        EXPECT_TRUE(ReadTiff(path).opened);
    }
    CColorSyncManagerNG::SetProfileFolders({});
}

// What a generation refuses before it renders: too little space, a rotation it cannot apply,
// a source that is not a camera capture, a zoom that leaves no pixels.
TEST_F(SaveServerTest, GenerationRefusals)
{
    const uint64_t estimate = [] {
        CTestSaveServer probe;
        probe.GetRenderData()->AdoptSetting(Setting(1).get());
        return probe.GetRenderData()->EstimateOutputBytes(40, 30);
    }();
    ASSERT_GT(estimate, 0u);
    const struct {
        const char* what;
        double freeSpace;
        double rotation;
        int32_t kind;
        double zoom;
        int16_t result;
    } cases[] = {
        {"space of estimate + 1,000,000", double(estimate) + 1000000, 0, 1, 100, 0},
        {"one byte less", double(estimate) + 999999, 0, 1, 100, 14},
        {"rotation 0.01", 1e15, 0.01, 1, 100, 0},
        {"rotation -0.01", 1e15, -0.01, 1, 100, 0},
        {"rotation 0.011", 1e15, 0.011, 1, 100, CTaskServerSaveFrom3f::kResultUnsupported},
        {"not a camera capture", 1e15, 0, 0, 100, CTaskServerSaveFrom3f::kResultUnsupported},
        {"zoom 0", 1e15, 0, 1, 0, CTaskServerSaveFrom3f::kResultUnsupported},
        {"a tile fails", 1e15, 0, 1, 100, CTaskServerSaveFrom3f::kResultRenderFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTestSaveServer server;
        server.freeSpace = c.freeSpace;
        server.facts.sourceKind = c.kind;
        // A failed render is a failure of its own, never taken for a cancel (result 1).
        if (c.result == CTaskServerSaveFrom3f::kResultRenderFailed)
            server.failingColumn = 0;
        const std::string path = Path("refused.tif");
        EXPECT_EQ(Save(server, path, Setting(1, false, c.zoom, c.rotation)), c.result);
        EXPECT_EQ(server.tilesRendered.load() > 0,
                  c.result == 0 || c.zoom == 0 || c.result == CTaskServerSaveFrom3f::kResultRenderFailed);
    }
}

// Two threads generating with different settings at once (as a video export's threads do):
// each output follows its own setting's crop and mirror, never the other's.
TEST_F(SaveServerTest, GenerationsOnTwoThreadsKeepTheirOwnSettings)
{
    CTestSaveServer server;
    std::shared_ptr<CImageSetting> halfMirrored = Setting(1);
    halfMirrored->GetDescription()->RelativeCrop = CTemplateRect<double>(0.5, 0, 1, 1);
    halfMirrored->GetDescription()->SetMirror(true);
    const struct {
        std::shared_ptr<CImageSetting> setting;
        int32_t width;
        bool mirrored;
    } cases[] = {{Setting(1), 40, false}, {halfMirrored, 20, true}};
    std::atomic<int> wrong{0};
    auto generate = [&](size_t k) {
        // Generation writes nothing into the stream; it only needs one.
        std::unique_ptr<CStream> stream = gStreamFactory->NewMemoryStream(0);
        for (int round = 0; round < 10; ++round) {
            int32_t width = 0, height = 0;
            std::unique_ptr<uint16_t[]> buffer;
            if (server.GenerateImage(nullptr, CFileSpec(Path("source.3fr").c_str(), true), cases[k].setting,
                                     stream.get(),
                                     CFileSpec(), -1, nullptr, nullptr, 1, width, height, buffer) != 0 ||
                width != cases[k].width || height != 30) {
                ++wrong;
                continue;
            }
            // The mirrored half is the left half of the image (the relative crop mirrored with it).
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    const int32_t sourceX = cases[k].mirrored ? width - 1 - x : x;
                    if (buffer[(size_t(y) * width + x) * 3] != Pattern(sourceX, y, 0))
                        ++wrong;
                }
        }
    };
    std::thread other(generate, 1);
    generate(0);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The frames of a raw video's movie export: all of them for a negative end, none for an end
// before the start, and the debug keys over both.
TEST(VideoFrameRange, StartAndCount)
{
    const struct {
        int32_t start, end;
        std::vector<std::pair<std::string, double>> keys;
        int32_t first, count;
    } cases[] = {
        {0, -1, {}, 0, -1},
        {10, 9, {}, 10, 0},
        {10, 5, {}, 10, 0},
        {10, 19, {}, 10, 10},
        {-3, 4, {}, 0, 8},  // the count runs from the stored start
        {10, 19, {{"rawVideoFrameStart", 2}, {"rawVideoFrameCount", 5}}, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        lgtest::ScopedKeys keys(c.keys);
        CImageCorrection correction;
        correction.FrameStartIndex = c.start;
        correction.FrameEndIndex = c.end;
        const CTaskServerSaveFrom3f::sFrameRange range = CTaskServerSaveFrom3f::VideoFrameRange(correction);
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.count, c.count);
    }
}

// ---- whole runs ------------------------------------------------------------------------------

struct sReplies {
    std::vector<std::string> status;
    std::vector<int32_t> done;
};

struct RunTest : SaveServerTest {
    std::unique_ptr<CTaskManagerMac> manager = std::make_unique<CTaskManagerMac>();
    std::unique_ptr<CTestSaveServer> server = std::make_unique<CTestSaveServer>();
    void SetUp() override
    {
        SaveServerTest::SetUp();
        server->SetQueues(manager->CreateMessageQueue(), manager->CreateMessageQueue());
    }
    sReplies Drain()
    {
        sReplies r;
        CThreadMessage m;
        while (server->GetReplyQueue()->Get(m, false)) {
            if (m.GetType() == CThreadMessage::kStatus || m.GetType() == CThreadMessage::kCancel)
                r.status.push_back(m.GetText() != nullptr ? m.GetText() : "");
            else if (m.GetType() == CThreadMessage::kWork)
                r.done.push_back(int32_t(ResultCode(m.object)));
        }
        return r;
    }
    // A work item whose stream writes a temporary file beside the destination, as the
    // capture flow's save launch makes it.
    std::unique_ptr<CTaskContextSaveFrom3f> Item(const std::string& destination, std::shared_ptr<CImageSetting> setting)
    {
        const std::string temporary = std::filesystem::path(destination).parent_path() /
                                      ("." + std::filesystem::path(destination).filename().string() + ".tmp");
        lgtest::WriteFile(temporary, "");
        CFileSpec spec(temporary.c_str(), CFileSpec::kReadWrite);
        auto item = std::make_unique<CTaskContextSaveFrom3f>(
            CFileSpec(Path("source.3fr").c_str(), true), CFileSpec(destination.c_str(), false),
            std::make_unique<CStreamMacFileBased>(spec), setting, false, false, false, false, false, nullptr, 0, 0);
        item->fTemporaryDestination = CFileSpec(temporary.c_str(), false);
        return item;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder.Path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A finished render replaces the destination; a cancel keeps the old one and leaves no
// temporary file.
TEST_F(RunTest, TheOutputReplacesTheDestinationOnlyWhenComplete)
{
    const std::string destination = Path("a.tif");
    lgtest::WriteFile(destination, "the old output");

    std::unique_ptr<CTaskContextSaveFrom3f> item = Item(destination, Setting(1));
    server->PostCommand(CThreadMessage(CThreadMessage::kCancel));
    EXPECT_EQ(server->RunSave(*item), 1);
    sReplies replies = Drain();
    ASSERT_FALSE(replies.status.empty());
    EXPECT_EQ(replies.status.back(), "TaskMessage#3");
    EXPECT_EQ(replies.done, std::vector<int32_t>{1});
    EXPECT_EQ(lgtest::ReadFile(destination), "the old output");
    EXPECT_EQ(Names(), std::vector<std::string>{"a.tif"});

    server->freeSpace = 0;
    item = Item(destination, Setting(1));
    EXPECT_EQ(server->RunSave(*item), 14);
    replies = Drain();
    EXPECT_EQ(replies.status.back(), "Alert#2");
    EXPECT_EQ(replies.done, std::vector<int32_t>{14});
    EXPECT_EQ(lgtest::ReadFile(destination), "the old output");
    EXPECT_EQ(Names(), std::vector<std::string>{"a.tif"});

    server->freeSpace = 1e15;
    item = Item(destination, Setting(1));
    EXPECT_EQ(server->RunSave(*item), 0);
    EXPECT_EQ(Drain().done, std::vector<int32_t>{0});
    EXPECT_EQ(Names(), std::vector<std::string>{"a.tif"});
    const sTiff t = ReadTiff(destination);
    EXPECT_EQ(t.width, 40u);
    EXPECT_EQ(t.bits, 16);
    EXPECT_EQ(std::filesystem::status(destination).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::others_read);
}

// The format follows the extension whatever its case.
TEST_F(RunTest, ExtensionsCompareWithoutCase)
{
    const struct {
        const char* name;
        const char* magic;
    } cases[] = {{"a.PSD", "8BPS"}, {"b.Psd", "8BPS"}, {"c.psd", "8BPS"}, {"d.TIF", "MM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CTaskContextSaveFrom3f> item = Item(Path(c.name), Setting(1));
        ASSERT_EQ(server->RunSave(*item), 0);
        EXPECT_EQ(lgtest::ReadFile(Path(c.name)).substr(0, std::strlen(c.magic)), c.magic);
    }
}

// JPEG: a 16-bit setting renders 8-bit; the temporary TIFF is gone afterwards, also when the
// conversion fails; without any converter the run fails with -1 and keeps the destination.
int16_t gConverterResult = 0;
sTiff gConverted;
std::string gConvertedFrom;
int16_t Converter(const CFileSpec& tiff, const CFileSpec& jpeg, int32_t, bool deleteSource)
{
    EXPECT_FALSE(deleteSource);
    gConvertedFrom = tiff.GetFullPath();
    gConverted = ReadTiff(gConvertedFrom);
    lgtest::WriteFile(jpeg.GetFullPath(), "JPEG");
    return gConverterResult;
}

TEST_F(RunTest, JpegIsConvertedFromAnEightBitTiff)
{
    const std::string destination = Path("a.jpg");
    lgtest::WriteFile(destination, "the old output");
    std::unique_ptr<CTaskContextSaveFrom3f> item = Item(destination, Setting(1));
    EXPECT_EQ(server->RunSave(*item), -1);
    EXPECT_EQ(Drain().status.back(), "TaskMessage#6");
    EXPECT_EQ(lgtest::ReadFile(destination), "the old output");

    server->SetJPEGConverter(Converter);
    for (int16_t result : {int16_t(-7), int16_t(0)}) {
        SCOPED_TRACE(result);
        gConverterResult = result;
        item = Item(destination, Setting(1));
        EXPECT_EQ(server->RunSave(*item), result);
        EXPECT_EQ(gConverted.bits, 8);
        EXPECT_EQ(gConverted.width, 40u);
        EXPECT_FALSE(std::filesystem::exists(gConvertedFrom)) << gConvertedFrom;
        EXPECT_EQ(lgtest::ReadFile(destination), result == 0 ? "JPEG" : "the old output");
        EXPECT_EQ(Names(), std::vector<std::string>{"a.jpg"});
    }
}

// Three sources are three layers of the PSD, named after their files.
TEST_F(RunTest, PsdLayersOfEachSource)
{
    const std::string destination = Path("layers.psd");
    std::unique_ptr<CTaskContextSaveFrom3f> item = Item(destination, Setting(1));
    item->AddSource(CFileSpec(Path("second.3fr").c_str(), true), Setting(1));
    item->AddSource(CFileSpec(Path("third.3fr").c_str(), true), Setting(1));
    ASSERT_EQ(server->RunSave(*item), 0);
    const std::string out = lgtest::RunCommand("/usr/bin/python3 -c 'from psd_tools import PSDImage\n"
                                               "p = PSDImage.open(\"" + destination + "\")\n"
                                               "print(p.width, p.height, p.depth)\n"
                                               "print([l.name for l in p])\n' 2>&1")
                                .output;
    EXPECT_EQ(out, "40 30 16\n['source.3fr', 'second.3fr', 'third.3fr']\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"layers.psd"});
}

// A failing layer ends the PSD run with its code; the failed output is dropped.
TEST_F(RunTest, APsdLayerThatFailsEndsTheRun)
{
    const std::string destination = Path("fail.psd");
    std::unique_ptr<CTaskContextSaveFrom3f> item = Item(destination, Setting(1));
    item->AddSource(CFileSpec(Path("second.3fr").c_str(), true), Setting(0));  // 8 bits: unlike the first
    EXPECT_EQ(server->RunSave(*item), -2);
    EXPECT_EQ(Drain().status.back(), "TaskMessage#6");
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(Names().empty());
}

// ---- tiles -----------------------------------------------------------------------------------

TEST(SplitIntoTiles, ColumnsAndRows)
{
    const struct {
        CXRect rect;
        int32_t columns, rows, alignment;
        size_t count;
        std::vector<int32_t> lefts, tops;
        int32_t lastRight, lastBottom;
    } cases[] = {
        {CXRect(0, 0, 1000, 800), 8, 4, 2, 20, {0, 200, 400, 600, 800}, {0, 200, 400, 600}, 1000, 800},
        {CXRect(0, 0, 1001, 100), 4, 4, 2, 4, {0, 250, 500, 750}, {0}, 1001, 100},
        {CXRect(0, 0, 999, 999), 3, 4, 4, 12, {0, 336, 672}, {0, 252, 504, 756}, 999, 999},
        {CXRect(10, 20, 510, 220), 1, 1, 2, 1, {10}, {20}, 510, 220},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rect.GetWidth()) + " x " + std::to_string(c.rect.GetHeight()));
        const std::vector<CXRect> tiles = SplitIntoTiles(c.rect, c.columns, c.rows, c.alignment);
        ASSERT_EQ(tiles.size(), c.count);
        const size_t rows = c.tops.size();
        for (size_t i = 0; i < tiles.size(); ++i) {
            EXPECT_EQ(tiles[i].left, c.lefts[i / rows]) << i;
            EXPECT_EQ(tiles[i].top, c.tops[i % rows]) << i;
        }
        EXPECT_EQ(tiles.back().right, c.lastRight);
        EXPECT_EQ(tiles.back().bottom, c.lastBottom);
    }
    // The last column of 999 is 327 wide, the last row 243 high.
    const std::vector<CXRect> tiles = SplitIntoTiles(CXRect(0, 0, 999, 999), 3, 4, 4);
    EXPECT_EQ(tiles.back().GetWidth(), 327);
    EXPECT_EQ(tiles.back().GetHeight(), 243);
}

// Every tile lands at its place in the output, on any thread count; a failing tile fails the
// whole pass.
TEST_F(SaveServerTest, TilesPaintTheirPlaces)
{
    for (int32_t threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        CTestSaveServer server;
        sProcessParams params;
        params.fCrop = CXRect(100, 50, 1100, 850);
        CBufferedImage image(1000, 800, 3);
        ASSERT_EQ(server.ProcessTiles(server.facts.description, nullptr, params, image, nullptr, threads), kVarOK);
        size_t wrong = 0;
        for (int32_t y = 0; y < 800; y += 7)
            for (int32_t x = 0; x < 1000; x += 3)
                wrong += image.GetPixelPtr(x, y)[1] != Pattern(x + 100, y + 50, 1);
        EXPECT_EQ(wrong, 0u);
        if (threads == 8) {
            EXPECT_EQ(server.tilesRendered.load(), 20);
            server.failingColumn = 900;  // a tile of the last group
            EXPECT_EQ(server.ProcessTiles(server.facts.description, nullptr, params, image, nullptr, threads), kVarERROR);
            server.failingColumn = 100;  // the first tile, rendered before others that succeed
            EXPECT_EQ(server.ProcessTiles(server.facts.description, nullptr, params, image, nullptr, threads), kVarERROR);
        }
    }
    lgtest::ScopedKey noSmp("NoSmp", 1);
    CTestSaveServer server;
    sProcessParams params;
    params.fCrop = CXRect(0, 0, 600, 600);
    CBufferedImage image(600, 600, 3);
    ASSERT_EQ(server.ProcessTiles(server.facts.description, nullptr, params, image, nullptr, 8), kVarOK);
    EXPECT_EQ(server.tilesRendered.load(), 1);
}

// ---- bookkeeping -----------------------------------------------------------------------------

TEST(SaveThumbnails, FactorAndBoxes)
{
    const struct {
        int32_t width, height, factor, outWidth, outHeight;
    } cases[] = {{4000, 3000, 40, 100, 75}, {250, 90, 3, 83, 30}, {100, 100, 1, 100, 100}, {101, 1, 2, 50, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(ThumbnailFactor(c.width, c.height), c.factor);
        std::vector<uint8_t> rgb(size_t(c.width) * c.height * 3, 9);
        int32_t w = -1, h = -1;
        const std::vector<uint8_t> out = DownsampleBox(rgb.data(), c.width, c.height, c.factor, w, h);
        EXPECT_EQ(w, c.outHeight == 0 ? 0 : c.outWidth);
        EXPECT_EQ(h, c.outHeight);
        EXPECT_EQ(out.size(), size_t(w) * h * 3);
    }
    // Each sample is the truncated mean of its block; the remainders are dropped.
    const uint8_t rgb[] = {0, 10, 255, 1, 11, 255, 99, 99, 99,  //
                           2, 12, 255, 4, 13, 254, 99, 99, 99};
    int32_t w = 0, h = 0;
    EXPECT_EQ(DownsampleBox(rgb, 3, 2, 2, w, h), (std::vector<uint8_t>{1, 11, 254}));
}

// A queued task gets a thumbnail of its preview, cropped by its setting.
TEST_F(SaveServerTest, QueuedTasksGetAThumbnail)
{
    CTestSaveServer server;
    auto item = std::make_unique<CTaskContextSaveFrom3f>(CFileSpec(Path("a.3fr").c_str(), true),
                                                         CFileSpec(Path("a.tif").c_str(), false), nullptr, Setting(1),
                                                         false, false, false, false, false, nullptr, 0, 0);
    item->fPreviewWidth = 400;
    item->fPreviewHeight = 300;
    item->fPreviewBuffer = std::make_unique<uint16_t[]>(400 * 300 * 3);
    std::fill_n(item->fPreviewBuffer.get(), 400 * 300 * 3, uint16_t(128 << 6));
    item->fSettings[0]->GetDescription()->RelativeCrop = CTemplateRect<double>(0, 0, 0.5, 1);
    CTask client(std::move(item), CTaskServerSaveFrom3f::kKind, 0);
    server.ClientTaskAdded(&client, false);
    EXPECT_EQ(client.GetPreviewWidth(), 67);  // 200 x 300 cut, factor 3
    EXPECT_EQ(client.GetPreviewHeight(), 100);
    ASSERT_FALSE(client.GetPreview().empty());
    EXPECT_EQ(client.GetPreview().front(), 128);
}

// A completed export job offers its raw files for deletion only when every output was
// written, and keeps them unless the user agrees.
TEST_F(SaveServerTest, ExportJobsKeepTheirRawsUnlessAllWentWell)
{
    const struct {
        const char* what;
        bool firstFails;
        bool answer;
        int questions;
        int32_t deleteAfter;
    } cases[] = {{"all written, OK", false, true, 1, 1},
                 {"all written, Cancel", false, false, 1, 0},
                 {"one failed", true, true, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTestSaveServer server;
        int questions = 0;
        server.SetDeleteQuestion([&](const std::string& question) {
            ++questions;
            EXPECT_EQ(question, "Quelvane export job completed - delete associated 3f files?");
            return c.answer;
        });
        CExportJob job(1, CFileSpec(folder.Path().c_str(), false), 1, "c", "x");
        job.AddFile(CFileSpec(Path("a.3fr").c_str(), true), CFileSpec(Path("a.tif").c_str(), false));
        job.AddFile(CFileSpec(Path("b.3fr").c_str(), true), CFileSpec(Path("b.tif").c_str(), false));
        int completions = 0;
        for (const char* name : {"a", "b"}) {
            auto item = std::make_unique<CTaskContextSaveFrom3f>(
                CFileSpec(Path(std::string(name) + ".3fr").c_str(), true),
                CFileSpec(Path(std::string(name) + ".tif").c_str(), false), nullptr, Setting(1), false, false, false,
                false, false, &job, 0, 0);
            item->fCompletion = [&](CTaskContextSaveFrom3f&, ResultCode) { ++completions; };
            CTask client(std::move(item), CTaskServerSaveFrom3f::kKind, 0);
            client.SetState(c.firstFails && name[0] == 'a' ? CTask::kFailed : CTask::kFinished);
            server.FinishTask(&client);
        }
        EXPECT_EQ(completions, 2);
        EXPECT_TRUE(job.IsComplete());
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(job.fDeleteSources, c.deleteAfter);
    }
}

// ---- metadata of a real capture ----------------------------------------------------------------

struct SaveCaptureTest : lgtest::CaptureFixture {
    std::string raw;
    void SetUp() override
    {
        CaptureFixture::SetUp();
        TIFFSetWarningHandler(nullptr);
        RegisterMetaCollection();
        sGPSFix fix;
        fix.valid = true;
        DegreesToDMS(fix.latitude, 'a', 48.5);
        DegreesToDMS(fix.longitude, 'o', 11.25);
        flow->SetFixedGPS(fix);
        bool shown = false;
        ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        raw = flow->GetCaptureFileSpec().GetFullPath();
        CRawImageFile file(CFileSpec(raw.c_str(), false), false);
        file.SetIPTCTag(CTagIPTC(120, "A caption of the studio"));
        ASSERT_GT(file.Write(), 0u);
    }
};

// EXIF, GPS and IPTC always; XMP only with the metadata switch.
TEST_F(SaveCaptureTest, TiffCarriesTheCapturesMetadata)
{
    for (bool xmp : {false, true}) {
        SCOPED_TRACE(xmp);
        CTestSaveServer server;
        const std::string path = folder / "meta.tif";
        CFileSpec spec(path.c_str(), CFileSpec::kReadWrite);
        {
            CStreamMacFileBased stream(spec);
            auto file = std::make_shared<CRawImageFile>(CFileSpec(raw.c_str(), false), false);
            ASSERT_EQ(server.SaveTIFF(CFileSpec(raw.c_str(), false), Setting(1), &stream, spec, -1, file, xmp, nullptr),
                      0);
        }
        EXPECT_EQ(ReadTiff(path).width, 40u);
        EXPECT_EQ(lgtest::ExifTool("-IFD0:ImageWidth", path), "40");
        EXPECT_FALSE(lgtest::ExifTool("-ExifIFD:all", path).empty());
        EXPECT_NE(lgtest::ExifTool("-GPSLatitude", path).find("48"), std::string::npos);
        EXPECT_EQ(lgtest::ExifTool("-IPTC:Caption-Abstract", path), "A caption of the studio");
        EXPECT_EQ(!lgtest::ExifTool("-XMP:all", path).empty(), xmp);
        const std::string info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1").output;
        EXPECT_NE(info.find("RichTIFFIPTC Data"), std::string::npos) << info;  // tag 33723
    }
}

// ---- the real processing chain -----------------------------------------------------------------

// The simulated camera's capture (a CFA frame whose raw IFD carries its default crop, as a back
// writes it) saved through the camera image's chain, with no stand-in renderer: the output
// has the crop's size, and its samples are neither all zero nor all clipped.
struct RealChainTest : lgtest::CaptureFixture {
    std::string raw;
    usbsim::SimCaptureInfo info;
    std::unique_ptr<CTaskServerSaveFrom3f> server;
    void SetUp() override
    {
        CaptureFixture::SetUp();
        TIFFSetWarningHandler(nullptr);
        // The raw chain's demosaic turns the CFA frame into RGB.
        RegisterDemosaicStages();
        info.width = 64;
        info.height = 48;
        info.previewWidth = 16;
        info.previewHeight = 12;
        raw = folder / "sim.3fr";
        const std::vector<uint8_t> bytes = usbsim::MakeCaptureFile(info, usbsim::SimulatedFrame(info, 0));
        lgtest::WriteFile(raw, std::string(bytes.begin(), bytes.end()));
        server = std::make_unique<CTaskServerSaveFrom3f>(std::make_unique<CImageDataMacNG>(), flow.get(), nullptr,
                                                         nullptr, nullptr, 0, nullptr);
    }
    void TearDown() override
    {
        server->StopThread();
        server.reset();
    }
};

// Mean of one channel over the columns [from, to) of an RGB image.
double ColumnMean(const sTiff& t, uint32_t from, uint32_t to, int32_t channel)
{
    double sum = 0;
    for (uint32_t y = 0; y < t.height; ++y)
        for (uint32_t x = from; x < to; ++x)
            sum += t.values[(size_t(y) * t.width + x) * t.samples + size_t(channel)];
    return sum / (double(t.height) * (to - from));
}

TEST_F(RealChainTest, TiffModesThroughTheChain)
{
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        const std::string path = folder / ("chain" + std::to_string(mode) + ".tif");
        CFileSpec spec(path.c_str(), CFileSpec::kReadWrite);
        {
            CStreamMacFileBased stream(spec);
            ASSERT_EQ(server->SaveTIFF(CFileSpec(raw.c_str(), false), Setting(mode), &stream, spec, -1, nullptr,
                                       false, nullptr),
                      0)
                << lgtest::LogText();
        }
        const sTiff t = ReadTiff(path);
        ASSERT_TRUE(t.opened);
        // The raw IFD's default crop: origin 2, 4 and 4 x 6 pixels less than the frame.
        EXPECT_EQ(t.width, info.width - 4);
        EXPECT_EQ(t.height, info.height - 6);
        EXPECT_EQ(t.samples, 3);
        EXPECT_EQ(t.bits, mode == 0 ? 8 : 16);
        const std::string tiffinfo = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1").output;
        EXPECT_NE(tiffinfo.find("Image Width: 60 Image Length: 42"), std::string::npos) << tiffinfo;
        const std::set<uint16_t> distinct(t.values.begin(), t.values.end());
        EXPECT_GT(distinct.size(), 8u) << "a flat image";
        EXPECT_EQ(distinct.count(0), 0u) << "black samples in a frame above its black level";
        // The frame ramps up from left to right, well below its white level.
        for (int32_t c = 0; c < 3; ++c) {
            EXPECT_LT(ColumnMean(t, 0, 8, c), ColumnMean(t, t.width - 8, t.width, c)) << c;
            EXPECT_LT(ColumnMean(t, t.width - 8, t.width, c), mode == 0 ? 128 : 32768) << c;
        }
    }
}

// A JPEG of the capture: the chain's 8-bit TIFF turned into a JPEG of the crop's size that
// ImageMagick decodes.
TEST_F(RealChainTest, JpegThroughTheChain)
{
    CTaskManagerMac manager;
    server->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    const std::string destination = folder / "chain.jpg";
    CTaskContextSaveFrom3f item(CFileSpec(raw.c_str(), true), CFileSpec(destination.c_str(), false), nullptr,
                                Setting(1), false, false, false, false, false, nullptr, 0, 0);
    item.fQuality = 1000;
    ASSERT_EQ(server->RunSave(item), 0) << lgtest::LogText();
    EXPECT_EQ(lgtest::RunCommand("identify -format '%m %w %h' '" + destination + "' 2>&1").output, "JPEG 60 42");
    // The decoded picture is neither black nor flat.
    const std::string mean = lgtest::RunCommand("identify -format '%[fx:mean]' '" + destination + "' 2>&1").output;
    EXPECT_GT(std::atof(mean.c_str()), 0.01) << mean;
    const std::string deviation =
        lgtest::RunCommand("identify -format '%[fx:standard_deviation]' '" + destination + "' 2>&1").output;
    EXPECT_GT(std::atof(deviation.c_str()), 0.001) << deviation;
}

// A DNG of the capture opens in LibRaw and exiftool, and its history entry is recorded once:
// before the task starts, not again when it ends.
TEST_F(RealChainTest, DngOpensInLibRawAndRecordsItsHistoryOnce)
{
    // The DNG's colour profile and Exif; a saved capture (its 8-bit preview the directory
    // after the first, as DNG export wants it).
    RegisterColorServices();
    RegisterMetaCollection();
    raw = folder / "saved.3fr";
    ASSERT_FALSE(DngTest::WriteSource(raw, DngTest::sSource()).empty());
    CTaskManagerMac manager;
    server->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    const std::string destination = folder / "sim.dng";
    auto owned = std::make_unique<CTaskContextSaveFrom3f>(CFileSpec(raw.c_str(), true),
                                                          CFileSpec(destination.c_str(), false), nullptr, Setting(1),
                                                          false, false, false, true, false, nullptr, 0, 0);
    CTaskContextSaveFrom3f* item = owned.get();
    CTask client(std::move(owned), CTaskServerSaveFrom3f::kKind, 0);
    EXPECT_EQ(server->PrepareTask(&client), 0);
    ASSERT_EQ(server->RunSave(*item), 0) << lgtest::LogText();
    client.SetState(CTask::kFinished);
    server->FinishTask(&client);

    // raw-identify's lines with their runs of blanks as one.
    std::string identify;
    for (char ch : lgtest::RunCommand("raw-identify -v '" + destination + "' 2>&1").output)
        if (!(ch == ' ' && !identify.empty() && identify.back() == ' '))
            identify += ch;
    EXPECT_NE(identify.find("Camera: Varnelholm"), std::string::npos) << identify;
    // The active area of the capture's raw crop.
    EXPECT_NE(identify.find("Image size: 60 x 44"), std::string::npos) << identify;
    EXPECT_FALSE(lgtest::ExifTool("-DNGVersion", destination).empty());
    EXPECT_EQ(lgtest::ExifTool("-Make", destination), "Varnelholm");

    CRawImageFile file(CFileSpec(raw.c_str(), false), false);
    int entries = 0;
    for (int32_t i = 0; i < file.GetSettingCount(); ++i) {
        std::shared_ptr<CImageSetting> setting = file.GetSetting(uint32_t(i));
        entries += setting != nullptr && setting->GetName() == "sim.dng";
    }
    EXPECT_EQ(entries, 1);
}

}  // namespace
