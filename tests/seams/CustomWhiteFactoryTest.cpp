/*
 * Checks how the factory picks the working copy of a custom white from sensor type and version,
 * and how it cuts four strips out of a raw buffer and keeps them in two slots under the file's
 * name. Collecting fills a slot; copying and updating then hand out strips by file name, so each
 * test collects first. The raw buffers hold one constant level per file, which lets a single
 * sample tell whose strips came back. Several checks read the shared log, so they clear its lines
 * just before the call they look at.
 */
#include "processing/seams/CustomWhiteFactory.h"

#include "core/foundation/FileReference.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "processing/seams/CustomWhite.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using lgtest::ScopedKeys;

// A raw file known by its path and sensor type only; nothing is read.
class CTestRawFile : public CRawImageFile {
public:
    // The path is what the factory compares to tell files apart, so two objects with the same path
    // count as the same file.
    CTestRawFile(const std::string& path, int32_t sensorType)
        : CRawImageFile(CFileSpec(path.c_str(), true), true), fType(sensorType)
    {
    }
    int32_t GetCCDType() override { return fType; }

private:
    int32_t fType;
};

// The smallest raw size every strip fits: strips 1 to 3 end at column 6786, strip 0 at row 3374.
constexpr int32_t kW = 6800, kH = 3400;

// At the default size a buffer has 6800 * 3400 = 23,120,000 samples, about 46 MB, so a test that
// needs several files holds a few of these at once.
std::vector<uint16_t> Raw(uint16_t level, int32_t width = kW, int32_t height = kH)
{
    return std::vector<uint16_t>(size_t(width) * size_t(height), level);
}

// The strip must exist: neither the pointer nor the index, 0 to 3, is checked here.
uint16_t FirstSample(const sCwSmlData& data, int strip)
{
    return data.fStrips[strip]->fBuffer.pUS[0];
}

// Builds a white that counts as active, which takes a grid: 2 x 2 points with 16 values, four for
// each point. The grid check is an EXPECT because the ASSERT macros need a function returning
// void.
std::unique_ptr<CCustomWhite> StoredWhite(int32_t version, bool tiled)
{
    CCustomWhite plain;
    plain.fVersion = version;
    plain.fName = "white";
    EXPECT_TRUE(plain.SetGrid(2, 2, std::vector<uint16_t>(16, 4000)));
    if (!tiled)
        return std::make_unique<CCustomWhite>(plain, 0);
    auto copy = std::make_unique<CCustomWhiteRU60>(plain, 0, false);
    // Set again after the conversion, so that the tiled object has the version asked for whatever
    // its constructor chose, even one below 200.
    copy->fVersion = version;
    return copy;
}

TEST(CustomWhiteFactory, WorkingCopyFollowsSensorAndVersion)
{
    struct sCase {
        const char* name;
        int32_t sensorType;
        int32_t version;
        bool any;
        bool tiled;
    };
    // Every case stores a plain object. Version 2 gives a plain copy on types 8 and 14 alike; at
    // version 200 the sensor decides: none for 8, a tile grid for 12, a plain copy for 16.
    const sCase cases[] = {
        {"type 16, v200: plain copy", 16, 200, true, false},
        {"type 8, v200: none", 8, 200, false, false},
        {"type 8, v2: plain copy", 8, 2, true, false},
        {"type 12, v200: tile grid", 12, 200, true, true},
        {"type 14, v2: plain copy", 14, 2, true, false},
    };
    // The same table must hold with the key set: UseOldCW turns UseCWTS60 off but does not change
    // which class is made.
    for (bool oldCw : {false, true}) {
        ScopedKeys keys = oldCw ? ScopedKeys{{"UseOldCW", 1}} : ScopedKeys{};
        EXPECT_EQ(CCustomWhiteFactory::UseCWTS60(), !oldCw);
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (oldCw ? " with UseOldCW" : ""));
            CImageCorrection correction;
            correction.SetCustomWhite(StoredWhite(c.version, false));
            // The order matters: SelectCustomWhite may replace the object stored in the
            // correction, so CreateCustomWhite runs first and sees it as it was stored. A braced
            // list is evaluated from left to right.
            std::unique_ptr<CCustomWhite> made[2] = {
                CCustomWhiteFactory::CreateCustomWhite(&correction, c.sensorType),
                CCustomWhiteFactory::SelectCustomWhite(&correction, c.sensorType, 1)};
            for (const auto& white : made) {
                ASSERT_EQ(white != nullptr, c.any);
                if (white != nullptr) {
                    EXPECT_EQ(dynamic_cast<CCustomWhiteRU60*>(white.get()) != nullptr, c.tiled);
                }
            }
        }
    }
    EXPECT_EQ(CCustomWhiteFactory::CreateCustomWhite(nullptr, 12), nullptr);
}

TEST(CustomWhiteFactory, SelectConvertsTheStoredObjectToTheWorkingClass)
{
    // A plain v200 object on a tile sensor becomes a tile-grid one, keeping its name.
    CImageCorrection correction;
    correction.SetCustomWhite(StoredWhite(200, false));
    // Selecting has two results: the working copy it returns and the converted object it leaves in
    // the correction. Both are checked, and the stored one is fetched again because the earlier
    // object has been replaced.
    auto working = CCustomWhiteFactory::SelectCustomWhite(&correction, 12, 3);
    ASSERT_NE(dynamic_cast<CCustomWhiteRU60*>(working.get()), nullptr);
    auto* stored = dynamic_cast<CCustomWhiteRU60*>(correction.GetCustomWhite());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->fName, "white");

    // A tile-grid object below 200 becomes a plain one.
    correction.SetCustomWhite(StoredWhite(2, true));
    working = CCustomWhiteFactory::SelectCustomWhite(&correction, 12, 3);
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(dynamic_cast<CCustomWhiteRU60*>(working.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CCustomWhiteRU60*>(correction.GetCustomWhite()), nullptr);
    EXPECT_EQ(correction.GetCustomWhite()->GetName(), "white");

    // An object without a grid is not active and stays.
    auto empty = std::make_unique<CCustomWhite>();
    empty->fVersion = 200;
    empty->fName = "empty";
    // The address is taken before the move and compared afterwards. Version 200 on sensor 12 would
    // convert an active object, so an unchanged address shows that this one was left alone,
    // although a working copy is still returned.
    CCustomWhiteValues* emptyPtr = empty.get();
    correction.SetCustomWhite(std::move(empty));
    gDebugManager->ClearLogLines();
    EXPECT_NE(CCustomWhiteFactory::SelectCustomWhite(&correction, 12, 0), nullptr);
    EXPECT_EQ(correction.GetCustomWhite(), emptyPtr);
    EXPECT_TRUE(lgtest::LogContains("corr->GetScene() empty not active"));
}

TEST(CustomWhiteFactory, StripsAreCutAtTheirPlaces)
{
    CCustomWhiteFactory factory;
    CTestRawFile file("/shots/a.3fr", 12);
    std::vector<uint16_t> raw = Raw(1000);
    // Marks at each strip's first sample.
    for (int i = 0; i < 4; ++i)
        raw[size_t(CCustomWhiteRU60::GetSeamStripY(i)) * kW + CCustomWhiteRU60::GetSeamStripX(i)] = uint16_t(10 + i);
    gDebugManager->ClearLogLines();
    ASSERT_TRUE(factory.SeamLessCollectData(12, file, raw.data(), kW, kH, 0));
    // A width other than the expected one is logged but does not stop the collecting.
    EXPECT_TRUE(lgtest::LogContains("oldWidth=6800, expected 9044"));
    auto copy = factory.CopyCwSmlData(0, &file);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->fFileName, "/shots/a.3fr");
    // Strip 0 lies flat, 6800 - 80 = 6720 columns by 16 rows; the other three stand upright, 16
    // columns by 3400 - 16 = 3384 rows.
    const int32_t sizes[4][2] = {{kW - 80, 16}, {16, kH - 16}, {16, kH - 16}, {16, kH - 16}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(copy->fStrips[i]->fWidth, sizes[i][0]);
        EXPECT_EQ(copy->fStrips[i]->fHeight, sizes[i][1]);
        EXPECT_EQ(FirstSample(*copy, i), 10 + i);
    }
}

TEST(CustomWhiteFactory, BuffersTheStripsDoNotFitGetNone)
{
    // Each size misses one strip: strip 0's rows, strip 3's columns, strip 0's width.
    const int32_t sizes[][2] = {{kW, 3373}, {6785, kH}, {80, kH}, {0, 0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
        CCustomWhiteFactory factory;
        CTestRawFile file("/shots/small.3fr", 14);
        std::vector<uint16_t> raw = Raw(1000, size[0], size[1]);
        gDebugManager->ClearLogLines();
        // True does not mean that strips were cut. The slot takes the file's name but stays
        // without strips, and a copy for that very file gives null.
        EXPECT_TRUE(factory.SeamLessCollectData(14, file, raw.data(), size[0], size[1], 0));
        EXPECT_TRUE(lgtest::LogContains("do not fit")) << lgtest::LogText();
        EXPECT_EQ(factory.SlotFileName(0), "/shots/small.3fr");
        EXPECT_FALSE(factory.SlotHasStrips(0));
        EXPECT_EQ(factory.CopyCwSmlData(0, &file), nullptr);
    }
}

TEST(CustomWhiteFactory, SlotChoice)
{
    CFileSpec first("/shots/a.3fr", true), second("/shots/b.3fr", true);
    CTestRawFile a("/shots/a.3fr", 12), b("/shots/b.3fr", 12), c("/shots/c.3fr", 12);
    std::vector<uint16_t> rawA = Raw(1000), rawB = Raw(2000), rawC = Raw(3000);

    // With the browser's two files: a read twice fills slot 0 once, b goes to slot 1.
    CCustomWhiteFactory factory;
    factory.SeamLessCollectData(12, a, rawA.data(), kW, kH, -1, &first, &second);
    // Offers samples of level 3000 under a's name; if the slot were cut again, the check below
    // would find 3000 instead of 1000.
    factory.SeamLessCollectData(12, a, rawC.data(), kW, kH, -1, &first, &second);
    factory.SeamLessCollectData(12, b, rawB.data(), kW, kH, -1, &first, &second);
    EXPECT_EQ(factory.SlotFileName(0), "/shots/a.3fr");
    EXPECT_EQ(factory.SlotFileName(1), "/shots/b.3fr");
    // The copy is a temporary that dies at the end of the expression, so the sample has to be read
    // out within it. Slot -1 leaves it to the factory to find the file.
    EXPECT_EQ(FirstSample(*factory.CopyCwSmlData(-1, &a), 0), 1000) << "the second read changed nothing";
    EXPECT_EQ(FirstSample(*factory.CopyCwSmlData(-1, &b), 0), 2000);

    // Slot 0 asked for b's strips, which are in slot 1: the mismatch is logged, slot 1 copied.
    gDebugManager->ClearLogLines();
    auto copy = factory.CopyCwSmlData(0, &b);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(FirstSample(*copy, 1), 2000);
    EXPECT_TRUE(lgtest::LogContains("CopyCwSmlData() fCwSmlData[1]=/shots/b.3fr / rawName=/shots/b.3fr mismatch"))
        << lgtest::LogText();
    // A file in neither slot gets none, never another file's strips.
    EXPECT_EQ(factory.CopyCwSmlData(0, &c), nullptr);
    EXPECT_EQ(factory.CopyCwSmlData(-1, &c), nullptr);
    EXPECT_EQ(factory.CopyCwSmlData(1, nullptr), nullptr);

    // Without files: slot 1 holds b; c goes to slot 0, a file already held changes nothing.
    factory.SeamLessCollectData(12, c, rawC.data(), kW, kH, -1);
    EXPECT_EQ(factory.SlotFileName(0), "/shots/c.3fr");
    // Both calls bring samples of level 1000 for files already held, so 2000 and 3000 below prove
    // that neither slot was cut again.
    factory.SeamLessCollectData(12, b, rawA.data(), kW, kH, -1);
    factory.SeamLessCollectData(12, c, rawA.data(), kW, kH, -1);
    EXPECT_EQ(FirstSample(*factory.CopyCwSmlData(-1, &b), 0), 2000);
    EXPECT_EQ(FirstSample(*factory.CopyCwSmlData(-1, &c), 0), 3000);

    // An empty slot 1: slot 0 is cut again.
    factory.Clear(1);
    // Slot 0 gives up c's strips for a although slot 1 is free: without the two files a new one
    // goes to slot 0.
    factory.SeamLessCollectData(12, a, rawA.data(), kW, kH, -1);
    EXPECT_EQ(factory.SlotFileName(0), "/shots/a.3fr");
    // The slots are 0 and 1, so slot 2 is refused even though a is already held.
    EXPECT_FALSE(factory.SeamLessCollectData(12, a, rawA.data(), kW, kH, 2));
}

TEST(CustomWhiteFactory, OnlyTileSensorsWithTheNewCustomWhiteCollect)
{
    CTestRawFile file("/shots/a.3fr", 16);
    std::vector<uint16_t> raw = Raw(1000);
    {
        CCustomWhiteFactory factory;
        // A sensor that does not collect is no failure: the call returns true and leaves the slot
        // without a name.
        EXPECT_TRUE(factory.SeamLessCollectData(16, file, raw.data(), kW, kH, 0));
        EXPECT_EQ(factory.SlotFileName(0), "");
    }
    ScopedKeys keys{{"UseOldCW", 1}, {"LogCW", 3}};
    CCustomWhiteFactory factory;
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(factory.SeamLessCollectData(12, file, raw.data(), kW, kH, 0));
    EXPECT_EQ(factory.SlotFileName(0), "");
    // The return value is true here as well, so it is the log line that ties the empty slot to the
    // key.
    EXPECT_TRUE(lgtest::LogContains("Use Old CW -> no SeamLessCollectData"));
}

TEST(CustomWhiteFactory, NameRules)
{
    // Names are copied whole, however long.
    sCwSmlData source;
    // The name has 1 + 3000 + 4 = 3005 characters.
    source.fFileName = "/" + std::string(3000, 'n') + ".3fr";
    // All four strips are filled, because a record without strips copies to null and the name
    // could not be checked.
    for (auto& strip : source.fStrips)
        strip = std::make_unique<CMosaicImage>(4, 4, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    auto copy = CCustomWhiteFactory::CpyCwSmlData(&source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->fFileName, source.fFileName);
    // Different addresses show that the samples were copied too, so the copy does not depend on
    // the source staying alive.
    EXPECT_NE(copy->fStrips[0]->fBuffer.pUS, source.fStrips[0]->fBuffer.pUS);
    EXPECT_TRUE(CCustomWhiteFactory::IsSameFile(copy.get(), source.fFileName));

    // An empty name belongs only to a file without a path.
    sCwSmlData unnamed;
    EXPECT_FALSE(CCustomWhiteFactory::IsSameFile(&unnamed, "/shots/a.3fr"));
    EXPECT_TRUE(CCustomWhiteFactory::IsSameFile(&unnamed, ""));
    EXPECT_FALSE(CCustomWhiteFactory::IsSameFile(nullptr, ""));

    // Records without strips copy to none; clearing none is false.
    EXPECT_EQ(CCustomWhiteFactory::CpyCwSmlData(&unnamed), nullptr);
    EXPECT_EQ(CCustomWhiteFactory::CpyCwSmlData(nullptr), nullptr);
    std::unique_ptr<sCwSmlData> none;
    // Clear tells whether there was something to clear, and takes the pointer by reference so that
    // it can set it to null.
    EXPECT_FALSE(CCustomWhiteFactory::Clear(none));
    EXPECT_TRUE(CCustomWhiteFactory::Clear(copy));
    EXPECT_EQ(copy, nullptr);
}

TEST(CustomWhiteFactory, UpdateReplacesAnotherFilesStrips)
{
    CCustomWhiteFactory factory;
    CTestRawFile a("/shots/a.3fr", 12), b("/shots/b.3fr", 12), plain("/shots/p.3fr", 8);
    std::vector<uint16_t> rawA = Raw(1000), rawB = Raw(2000);
    factory.SeamLessCollectData(12, a, rawA.data(), kW, kH, 0);
    factory.SeamLessCollectData(12, b, rawB.data(), kW, kH, 1);

    std::unique_ptr<sCwSmlData> held;
    EXPECT_FALSE(factory.UpdateCwSmlData(held, nullptr));
    // A file of sensor type 8 that is in neither slot still gives true, with nothing held; the
    // missing file above gives false.
    EXPECT_TRUE(factory.UpdateCwSmlData(held, &plain));
    EXPECT_EQ(held, nullptr);
    EXPECT_TRUE(factory.UpdateCwSmlData(held, &a));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(FirstSample(*held, 0), 1000);
    // Comparing addresses is stricter than comparing contents: a fresh copy of the same strips
    // would fail. The pointer must not be followed once b's strips have replaced a's.
    const sCwSmlData* kept = held.get();
    EXPECT_TRUE(factory.UpdateCwSmlData(held, &a));
    EXPECT_EQ(held.get(), kept) << "the same file keeps its copy";
    EXPECT_TRUE(factory.UpdateCwSmlData(held, &b));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->fFileName, "/shots/b.3fr");
    EXPECT_EQ(FirstSample(*held, 2), 2000);
}

// Eight threads collect, copy and refresh the strips of two files at once: every copy a
// thread gets holds its own file's samples.
TEST(CustomWhiteFactory, EightThreadsOnTwoFiles)
{
    CCustomWhiteFactory factory;
    CTestRawFile a("/shots/a.3fr", 12), b("/shots/b.3fr", 12);
    CTestRawFile* files[2] = {&a, &b};
    const std::vector<uint16_t> raws[2] = {Raw(1000), Raw(2000)};
    // Counted in atomics by the threads and checked after they have ended, so the checks need no
    // lock.
    std::atomic<int> wrong{0}, copies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // shared by reference and must outlive the threads.
        threads.emplace_back([&, t] {
            const int f = t % 2;
            std::unique_ptr<sCwSmlData> held;
            for (int round = 0; round < 20; ++round) {
                // Even threads work on a and odd ones on b. Threads 0, 1, 4 and 5 let the factory
                // choose the slot, while 2, 3, 6 and 7 name it, so both ways of choosing compete
                // for the same two slots.
                factory.SeamLessCollectData(12, *files[f], raws[f].data(), kW, kH, (t / 2) % 2 == 0 ? -1 : f);
                auto copy = factory.CopyCwSmlData(-1, files[f]);
                factory.UpdateCwSmlData(held, files[f]);
                for (const sCwSmlData* data : {copy.get(), held.get()}) {
                    // Null is a valid answer here: another thread may have cleared or refilled the
                    // slot since this one collected.
                    if (data == nullptr)
                        continue;
                    ++copies;
                    // Name and sample are checked together, which would catch one file's name over
                    // the other's strips.
                    if (data->fFileName != files[f]->GetFileSpec().GetFullPath() ||
                        FirstSample(*data, 3) != raws[f][0])
                        ++wrong;
                }
                // Rounds 0, 5, 10 and 15 clear slots 0, 1, 0 and 1, taking strips away while other
                // threads copy them.
                if (round % 5 == 0)
                    factory.Clear(round % 2);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without this the test would also pass if every copy had been null.
    EXPECT_GT(copies.load(), 0);
}

}  // namespace
