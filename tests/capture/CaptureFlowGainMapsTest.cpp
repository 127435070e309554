// Dust-spot gain maps of the current image: the synchronous sampling and the background pass
// (raw read, window render, spot removal) over a simulated camera's capture with a dimmed
// disk, the raw correction's dust removal estimating the map; the samples a task reports and
// the dust serial check.

#include "capture/CaptureFlow.h"

#include "core/foundation/DebugManager.h"
#include "core/metadata/ImageTileWriter.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawDescription.h"
#include "core/foundation/TaskManager.h"
#include "processing/core/TaskServerProcessBuffer.h"
#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "processing/rawcorrection/DustFilter.h"
#include "processing/rawcorrection/DustPoint.h"
#include "support/Files.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"
#include "SimulatedCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The dust: a disk of radius 6 at (46, 29) of the image, dimmed to 60 %. The simulated sensor
// is mounted turned by 90 degrees: spots are marked on the sensor, where the disk lies at
// (35, 46) (the image's (x, y) is the sensor's (y, 64 - x) within the raw 96 x 64).
constexpr double kDustX = 46, kDustY = 29, kDustRadius = 6;
constexpr double kSpotX = 35, kSpotY = 46;
constexpr double kDustAmount = 10;

using lgtest::CTileCache;

struct GainMapTest : lgtest::TileCacheFixture {
    usbsim::SimCaptureInfo info = lgtest::SmallSimulatedCapture();
    CFileSpec spec;
    void SetUp() override
    {
        TileCacheFixture::SetUp();
        RegisterDemosaicStages();
        RegisterDustServices();
        browser.keepFiles = true;
        // A smooth grey ramp with the dimmed disk, on every site of the CFA alike.
        std::vector<uint16_t> frame(size_t(info.width) * info.height);
        for (uint32_t y = 0; y < info.height; ++y)
            for (uint32_t x = 0; x < info.width; ++x) {
                const double ix = double(int32_t(x) - int32_t(usbsim::kDefaultCropLeft));
                const double iy = double(int32_t(y) - int32_t(usbsim::kDefaultCropTop));
                double level = 3000 + 20 * ix + 10 * iy;
                if (std::hypot(ix - kDustX, iy - kDustY) < kDustRadius - 1)
                    level *= 0.6;
                frame[size_t(y) * info.width + x] = uint16_t(level);
            }
        const std::string path = folder / "dust.3fr";
        lgtest::WriteSimulatedCapture(path, info, frame);
        spec = CFileSpec(path.c_str(), false);
    }

    static std::unique_ptr<CDustPoint> Spot(double x = kSpotX, double y = kSpotY, double radius = kDustRadius)
    {
        return std::make_unique<CDustPoint>(0, x, y, radius, kDustAmount);
    }
    CDustPoint& Listed(size_t i) { return *dynamic_cast<CDustPoint*>(correction.DustPoints[i].get()); }

    // The gain at (x, y) of a spot's map (side 2 ceil(radius), centred on the spot).
    static float Gain(const CDustPoint& spot, int32_t x, int32_t y)
    {
        uint32_t count = 0;
        const float* map = spot.GetGainMap(count);
        const int32_t side = spot.GetGainMapSide();
        return map != nullptr && count == uint32_t(side * side) ? map[y * side + x] : -1;
    }
    // The disk dimmed to 60 % is lifted in the middle of the map (by about 1 / 0.6), the
    // corners stay about 1.
    static void ExpectLiftsTheDisk(const CDustPoint& spot)
    {
        ASSERT_TRUE(spot.HasUsableGainMap());
        const int32_t side = spot.GetGainMapSide();
        EXPECT_GT(Gain(spot, side / 2, side / 2), 1.3f);
        EXPECT_LT(Gain(spot, side / 2, side / 2), 2.2f);
        EXPECT_NEAR(Gain(spot, 0, 0), 1.0f, 0.1f);
    }
};

// The browser's synchronous sampling: every usable spot of the correction gets the map of
// its own window; an unusable one (radius 0) gets none.
TEST_F(GainMapTest, SynchronousSamplingFillsEverySpot)
{
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    CImageCorrection dusty(correction);
    dusty.DustPoints.push_back(Spot());
    dusty.DustPoints.push_back(Spot(20, 20, 0));
    EXPECT_TRUE(CCaptureFlow::NeedsGainMaps(dusty.DustPoints));
    EXPECT_EQ(flow->SampleDustSpots(spec, dusty), 1) << lgtest::LogText();
    ExpectLiftsTheDisk(*dynamic_cast<CDustPoint*>(dusty.DustPoints[0].get()));
    EXPECT_FALSE(dynamic_cast<CDustPoint*>(dusty.DustPoints[1].get())->HasGainMap());
    EXPECT_TRUE(CCaptureFlow::NeedsGainMaps(dusty.DustPoints)) << "the spot of size 0 still lacks one";
    dusty.DustPoints.pop_back();
    EXPECT_FALSE(CCaptureFlow::NeedsGainMaps(dusty.DustPoints));
}

// Showing the image starts the pass: its raw data is read in the background, the spot's
// window renders from it on a process-crop task and the spot's removal on a process-buffer
// task, whose samples land in the current correction's spot.
TEST_F(GainMapTest, TheBackgroundPassFillsTheCurrentSpot)
{
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    correction.ApplyDustRemoval = true;
    correction.DustPoints.push_back(Spot());
    ASSERT_TRUE(flow->UpdateGainMaps(false, false)) << lgtest::LogText();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Listed(0).HasGainMap() && std::chrono::steady_clock::now() < deadline) {
        flow->ProcessTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ExpectLiftsTheDisk(Listed(0));
    EXPECT_FALSE(Listed(0).IsGainMapPending());
}

// A dust removal that blocks until released (and then gives no samples), for the limits of
// the waits; the raw correction's removal is registered again when it goes.
class CBlockedRemoval {
public:
    CBlockedRemoval()
    {
        SetDustRemovalService([this](std::vector<uint16_t*>&, int32_t, int32_t,
                                     std::vector<std::shared_ptr<CDustPointValues>>&, int32_t) -> ResultCode {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
            return kVarERROR;
        });
    }
    ~CBlockedRemoval()
    {
        Release();
        RegisterDustServices();
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

// The gain maps of a file the flow does not show, waited for: its raw data is read, the
// spot's window rendered and its removal run before the call returns.
TEST_F(GainMapTest, ComputedNowForAFileThatIsNotShown)
{
    auto file = std::make_shared<CRawImageFile>(spec, false);
    CImageCorrection dusty;
    dusty.ApplyDustRemoval = true;
    dusty.DustPoints.push_back(Spot());
    EXPECT_TRUE(flow->ComputeGainMapsNow(file, &dusty)) << lgtest::LogText();
    ExpectLiftsTheDisk(*dynamic_cast<CDustPoint*>(dusty.DustPoints[0].get()));
    EXPECT_FALSE(flow->IsRawReadPending(spec));
    EXPECT_TRUE(flow->ComputeGainMapsNow(file, &dusty)) << "nothing left to compute";
}

// A removal that does not end within the wait's limit ends the wait: logged, the spot left
// without a map and free for a later pass, and the call returns.
TEST_F(GainMapTest, TheWaitForGainMapsEnds)
{
    CBlockedRemoval blocked;
    auto file = std::make_shared<CRawImageFile>(spec, false);
    CImageCorrection dusty;
    dusty.ApplyDustRemoval = true;
    dusty.DustPoints.push_back(Spot());
    flow->SetBackgroundWaitLimit(300);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(flow->ComputeGainMapsNow(file, &dusty));
    EXPECT_TRUE(lgtest::LogContains("no gain maps after 300 ms")) << lgtest::LogText();
    const auto& spot = *dynamic_cast<CDustPoint*>(dusty.DustPoints[0].get());
    EXPECT_FALSE(spot.HasGainMap());
    EXPECT_FALSE(spot.IsGainMapPending());
    blocked.Release();
    // The removal's server ends before the flow (and the blocking service) go.
    flow->GetTaskManager()->WaitForClientTasksOfKind(CCaptureFlow::kDustGainServerKind);
}

// Storing a setting waits for the gain maps in flight before it takes the settings lock, but
// not for ever: a removal that outlasts the limit ends the wait (logged) and the store goes on.
TEST_F(GainMapTest, StoringASettingWaitsForGainMapsWithinTheLimit)
{
    CBlockedRemoval blocked;
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    correction.ApplyDustRemoval = true;
    correction.DustPoints.push_back(Spot());
    ASSERT_TRUE(flow->UpdateGainMaps(false, false));
    CTaskManager* tasks = flow->GetTaskManager();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tasks->CountUnfinishedClientTasks(CCaptureFlow::kDustGainServerKind) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        flow->ProcessTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(tasks->CountUnfinishedClientTasks(CCaptureFlow::kDustGainServerKind), 1) << "the removal runs";

    flow->SetBackgroundWaitLimit(300);
    gDebugManager->ClearLogLines();
    const auto start = std::chrono::steady_clock::now();
    flow->StoreCurrentSettingInCurrentFile();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(lgtest::LogContains("still unfinished after 300 ms")) << lgtest::LogText();
    blocked.Release();
    tasks->WaitForClientTasksOfKind(CCaptureFlow::kDustGainServerKind);
}

// The rendered dust windows go into the file's tile tag and, in a later run, from the file
// back into the tile cache, from where the gain maps are made without reading the raw data.
// A file with spots and no stored tiles answers minus its spot count.
TEST_F(GainMapTest, DustTilesGoIntoTheFileAndBackIntoTheCache)
{
    {
        CRawImageFile stored(spec, false);
        CImageSetting setting(*stored.GetCurrentSetting());
        setting.GetCorrection()->ApplyDustRemoval = true;
        setting.GetCorrection()->DustPoints.push_back(Spot());
        ASSERT_EQ(flow->AddSettingToFile(spec, setting, true, nullptr), 0) << lgtest::LogText();
    }
    browser.files.clear();
    auto file = std::make_shared<CRawImageFile>(spec, false);
    EXPECT_EQ(flow->LoadDustTiles(file), -1) << "one spot, no tiles stored";
    ASSERT_TRUE(flow->ComputeGainMapsNow(file, file->GetCurrentSetting()->GetCorrection())) << lgtest::LogText();
    ASSERT_EQ(tiles.size(), 1u) << "the spot's window is cached";
    const std::string key = tiles.begin()->first;
    EXPECT_EQ(flow->SaveDustTiles(file), 1) << lgtest::LogText();

    // Read back from the file.
    {
        CRawImageFile reread(spec, false);
        CRawImageFile::CTempOpen open(&reread, true);
        ASSERT_FALSE(open.Failed());
        CImageTileWriter store(reread.GetDirectory());
        ASSERT_EQ(store.GetTileCount(), 1u);
        std::vector<uint16_t> pixels;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(store.GetTile(0, &pixels, width, height), key);
        EXPECT_EQ(width, 32u);
        EXPECT_EQ(height, 32u);
        EXPECT_EQ(pixels, tiles[key].pixels);
    }

    // A later run: a new flow with an empty cache takes the stored tile, and the spot of the
    // file shown gets its map from it, with no raw read.
    tiles.clear();
    browser.files.clear();
    MakeFlow(&browser);
    EXPECT_EQ(flow->LoadDustTiles(std::make_shared<CRawImageFile>(spec, false)), 1);
    ASSERT_EQ(tiles.count(key), 1u);
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    correction.ApplyDustRemoval = true;
    correction.DustPoints.push_back(Spot());
    ASSERT_TRUE(flow->UpdateGainMaps(false, false));
    EXPECT_FALSE(flow->IsRawReadPending(spec));
    EXPECT_TRUE(Listed(0).IsGainMapPending()) << "the removal is queued at once";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Listed(0).HasGainMap() && std::chrono::steady_clock::now() < deadline) {
        flow->ProcessTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ExpectLiftsTheDisk(Listed(0));
    EXPECT_FALSE(flow->IsRawReadPending(spec));
    EXPECT_FALSE(flow->GetImageCache()->HasItem(spec.GetFrameKey(-1))) << "no raw data was read";
}

// A stored tile whose block is damaged (its mark overwritten in the file) stays out of the
// cache; the others are taken.
TEST_F(GainMapTest, ADamagedStoredTileIsSkipped)
{
    {
        CRawImageFile stored(spec, false);
        CImageSetting setting(*stored.GetCurrentSetting());
        setting.GetCorrection()->DustPoints.push_back(Spot());
        ASSERT_EQ(flow->AddSettingToFile(spec, setting, true, nullptr), 0) << lgtest::LogText();
    }
    {
        CRawImageFile file(spec, false);
        CRawImageFile::CTempOpen open(&file, false);
        ASSERT_FALSE(open.Failed());
        CImageTileWriter store(file.GetDirectory());
        store.LoadAllTiles();
        const std::vector<uint16_t> first(4 * 4 * 3, 1000), second(4 * 4 * 3, 2000);
        store.AddTile("first", first.data(), 4, 4);
        store.AddTile("second", second.data(), 4, 4);
        ASSERT_TRUE(store.Write(file.GetDirectory()));
    }
    std::string bytes = lgtest::ReadFile(spec.GetFullPath());
    const std::string mark("\x11\x47\xfe\xca", 4);
    const size_t at = bytes.find(mark);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(bytes.find(mark, at + 4), std::string::npos) << "a second tile follows";
    bytes[at] = 0;
    lgtest::WriteFile(spec.GetFullPath(), bytes);
    browser.files.clear();
    EXPECT_EQ(flow->LoadDustTiles(std::make_shared<CRawImageFile>(spec, false)), 1);
    EXPECT_EQ(tiles.count("first"), 0u);
    ASSERT_EQ(tiles.count("second"), 1u);
    EXPECT_EQ(tiles["second"].pixels, std::vector<uint16_t>(4 * 4 * 3, 2000));
}

// Tiles of the view render on process-crop tasks, numbered as they are launched, and arrive in
// the tile cache as rendered (here the dimmed disk in the middle of the second tile).
TEST_F(GainMapTest, ViewTilesArriveInTheTileCache)
{
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    sProcessParams params;
    flow->UpdateProcessParams(nullptr, &params, &correction, spec, nullptr, false);
    params.fProcessCategory = 1;
    const CXRect rects[2] = {CXRect(0, 0, 16, 16), CXRect(38, 21, 54, 37)};
    std::vector<int32_t> ids;
    for (const CXRect& r : rects) {
        params.fCrop = r;
        ids.push_back(flow->LaunchTileTask(spec, params, flow->GetRawDescription(false), correction));
        EXPECT_GT(ids.back(), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tiles.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        flow->ProcessTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(tiles.size(), 2u) << lgtest::LogText();
    ASSERT_EQ(Cache()->sequences.size(), 2u);
    // Two launches in a row get two consecutive numbers (the tiles may arrive in any order).
    EXPECT_EQ(std::max(Cache()->sequences[0], Cache()->sequences[1]) -
                  std::min(Cache()->sequences[0], Cache()->sequences[1]),
              1u);
    const CTileCache::sTile& dusty = tiles[spec.GetFullPath() + "_38,21,54,37"];
    ASSERT_EQ(dusty.width, 16u);
    ASSERT_EQ(dusty.pixels.size(), 16u * 16 * 3);
    const CTileCache::sTile& plain = tiles[spec.GetFullPath() + "_0,0,16,16"];
    EXPECT_LT(dusty.pixels[(8 * 16 + 8) * 3 + 1], dusty.pixels[(0 * 16 + 0) * 3 + 1]) << "the disk is darker";
    EXPECT_EQ(plain.height, 16u);
}

// What the flow tells the viewer prefetch, one line per call.
class CRecordingPrefetch : public CViewerPrefetch {
public:
    std::vector<std::string>& heard;
    explicit CRecordingPrefetch(std::vector<std::string>& to) : heard(to) {}
    void SetFile(const CFileSpec& file, CXPoint size) override { Note("file", file, size); }
    void Prefetch(const CFileSpec& file, CXPoint size) override { Note("prefetch", file, size); }
    void RawAvailable(const CFileSpec& file) override { Note("raw", file, CXPoint(0, 0)); }
    void TileDone(const CFileSpec& file) override { Note("tile", file, CXPoint(0, 0)); }
    void SetPaused(bool paused) override { heard.push_back(paused ? "paused" : "resumed"); }
    void SetStartFlag(bool start) override { heard.push_back(start ? "start" : "start cleared"); }
    /// The task handed out to be started (none: nothing to start).
    std::shared_ptr<CTask> task;
    std::shared_ptr<CTask> GetPrefetchTask() override { return task; }

private:
    void Note(const char* what, const CFileSpec& file, CXPoint size)
    {
        heard.push_back(std::string(what) + " " + std::filesystem::path(file.GetFullPath()).filename().string() +
                        " " + std::to_string(size.x) + "x" + std::to_string(size.y));
    }
};

// The viewer prefetch the platform side makes hears of the file shown (with its size), of
// raw data and view tiles that arrive, pauses while gain maps are waited for, and hears that
// no file is shown once the current image is cleared.
TEST_F(GainMapTest, TheViewerPrefetchFollowsTheFlow)
{
    std::vector<std::string> heard;
    int32_t tileSize = 0;
    SetViewerPrefetchFactory([&](CCaptureFlow&, int32_t size) {
        tileSize = size;
        return std::make_unique<CRecordingPrefetch>(heard);
    });
    MakeFlow(&browser);
    SetViewerPrefetchFactory(nullptr);
    EXPECT_EQ(tileSize, 800);
    EXPECT_FALSE(flow->PrefetchCurrentImage()) << "no current image";
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    EXPECT_TRUE(flow->PrefetchCurrentImage());
    EXPECT_EQ(heard, (std::vector<std::string>{"file dust.3fr 92x58", "prefetch dust.3fr 92x58"}));

    heard.clear();
    const std::string otherPath = folder / "other.3fr";
    std::filesystem::copy_file(spec.GetFullPath(), otherPath);
    CImageCorrection dusty;
    dusty.DustPoints.push_back(Spot());
    ASSERT_TRUE(flow->ComputeGainMapsNow(std::make_shared<CRawImageFile>(CFileSpec(otherPath.c_str(), false), false),
                                         &dusty));
    EXPECT_EQ(heard, (std::vector<std::string>{"paused", "raw other.3fr 0x0", "resumed"}));

    heard.clear();
    sProcessParams params;
    params.fCrop = CXRect(0, 0, 8, 8);
    ASSERT_GT(flow->LaunchTileTask(spec, params, flow->GetRawDescription(false), correction), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
        flow->ProcessTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"tile dust.3fr 0x0"}));

    heard.clear();
    flow->ClearCurrentImage();
    EXPECT_EQ(heard, (std::vector<std::string>{"file  0x0"})) << "no file is shown any more";
}

// Starting the prefetch sets its start flag and has the task manager run its task; without a
// task to run the flag is cleared again, and without a prefetch nothing starts.
TEST_F(GainMapTest, StartingTheViewerPrefetch)
{
    EXPECT_FALSE(flow->StartViewerPrefetch());
    EXPECT_TRUE(lgtest::LogContains("StartViewerPrefetch() no viewer prefetch"));

    std::vector<std::string> heard;
    CRecordingPrefetch* prefetch = nullptr;
    SetViewerPrefetchFactory([&](CCaptureFlow&, int32_t) {
        auto made = std::make_unique<CRecordingPrefetch>(heard);
        prefetch = made.get();
        return made;
    });
    MakeFlow(&browser);
    SetViewerPrefetchFactory(nullptr);
    ASSERT_NE(prefetch, nullptr);
    const struct {
        const char* name;
        bool task;
        bool started;
        std::vector<std::string> heard;
    } cases[] = {
        {"no task to run", false, false, {"start", "start cleared"}},
        {"its task runs", true, true, {"start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        prefetch->task = c.task ? std::make_shared<CTask>() : nullptr;
        EXPECT_EQ(flow->StartViewerPrefetch(), c.started);
        EXPECT_EQ(heard, c.heard);
        if (c.task) {
            EXPECT_EQ(flow->GetTaskManager()->GetTask(prefetch->task->GetId()), prefetch->task)
                << "the flow's task manager runs it";
        }
    }
}

// Reported samples go only to a listed spot of the shown file that still has the reported
// centre, radius and amount and no samples.
TEST_F(GainMapTest, ReportedSamplesGoToTheMatchingSpotOnly)
{
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    // The samples come for the spot where the image shows it.
    const float map[144] = {1.5f};
    CDustPoint delivered(0, kDustX, kDustY, kDustRadius, kDustAmount);
    delivered.SetGainMap(map, 144);
    const struct {
        const char* name;
        size_t listed;       // spots listed
        double radius;       // of the listed spot 0
        bool hasSamples;     // the listed spot 0 has samples already
        int32_t index;
        bool otherFile;
        bool imageFrame;     // the listed spot 0 is marked where the image shows it
        int32_t taken;
    } cases[] = {
        {"the matching spot", 1, kDustRadius, false, 0, false, false, 1},
        {"index 5 of 5 spots", 5, kDustRadius, false, 5, false, false, 0},
        {"a spot changed meanwhile", 1, kDustRadius + 1, false, 0, false, false, 0},
        {"a spot elsewhere on the sensor", 1, kDustRadius, false, 0, false, true, 0},
        {"a spot sampled already", 1, kDustRadius, true, 0, false, false, 0},
        {"another file", 1, kDustRadius, false, 0, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        correction.DustPoints.clear();
        for (size_t i = 0; i < c.listed; ++i)
            correction.DustPoints.push_back(i == 0 && c.imageFrame
                                                ? Spot(kDustX, kDustY, c.radius)
                                                : Spot(kSpotX, kSpotY, i == 0 ? c.radius : kDustRadius));
        const float own[144] = {1.25f};
        if (c.hasSamples)
            Listed(0).SetGainMap(own, 144);
        const CFileSpec file = c.otherFile ? CFileSpec((folder / "other.3fr").c_str(), false) : spec;
        EXPECT_EQ(flow->DustSamplesArrived(file, delivered, c.index), c.taken);
        EXPECT_EQ(Gain(Listed(0), 0, 0), c.taken == 1 ? 1.5f : c.hasSamples ? 1.25f : -1.0f);
    }
}

// Spots marked with another camera's serial number are not this image's dust: the live
// parameters lose them and nothing is rendered; an empty serial number counts as this camera.
TEST_F(GainMapTest, SpotsOfAnotherCameraAreDropped)
{
    ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
    correction.ApplyDustRemoval = true;
    correction.DustPoints.push_back(Spot());
    const struct {
        const char* name;
        const char* serial;
        bool kept;
    } cases[] = {{"another camera", "XX999999", false}, {"no serial number", "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        correction.DustSerialNumber = c.serial;
        flow->GetCurrentParams().fDustPoints = {
            std::make_shared<CDustPoint>(0, kDustX, kDustY, kDustRadius, kDustAmount)};
        EXPECT_EQ(flow->UpdateGainMaps(false, false), c.kept);
        EXPECT_EQ(flow->GetCurrentParams().fDustPoints.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(Listed(0).IsGainMapPending() || flow->IsRawReadPending(spec), c.kept)
            << "only this camera's spots are rendered";
    }
}

}  // namespace
