// The raw description's own operations: the comparison field by field in its order, the
// custom-white data in the comparison and in the destructor, and the small accessors.

#include "core/foundation/DebugManager.h"
#include "core/records/RawDescription.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

// Exercises sRawDescription on objects built in memory, without reading an image. A table of
// single-field changes serves two ends: applied one row at a time it shows which differences
// Compare must notice, and applied as a whole through Fill it yields two equal, fully populated
// descriptions. The custom-white tests also depend on process-wide state, namely the log lines
// held by gDebugManager and the service installed by SetCwSmlDataService. They therefore clear the
// log before reading it, and the destructor test takes its service out again at the end.
struct sFieldRow {
    const char* field;
    // Must store a value other than the field's default, or the changed description would still
    // equal a fresh one and the row's test would fail.
    std::function<void(sRawDescription&)> change;
};

// One row per compared field, in the order the comparison takes them.
const sFieldRow kComparedFields[] = {
    {"imageId", [](sRawDescription& d) { d.imageId = 7; }},
    {"componentCount", [](sRawDescription& d) { d.componentCount = 4; }},
    {"isoGain", [](sRawDescription& d) { d.isoGain = 2; }},
    {"analogGain", [](sRawDescription& d) { d.analogGain = 2; }},
    {"sensitivityGain", [](sRawDescription& d) { d.sensitivityGain = 1.2; }},
    {"iso", [](sRawDescription& d) { d.iso = 100; }},
    {"orientation", [](sRawDescription& d) { d.orientation = 90; }},
    {"shotCount", [](sRawDescription& d) { d.shotCount = 4; }},
    {"ccdType", [](sRawDescription& d) { d.ccdType = 13; }},
    {"irFilter", [](sRawDescription& d) { d.irFilter = 2; }},
    {"exposureTimeMs", [](sRawDescription& d) { d.exposureTimeMs = 8; }},
    {"focalLength", [](sRawDescription& d) { d.focalLength = 80; }},
    {"dateTimeOriginal", [](sRawDescription& d) { d.dateTimeOriginal = "2024:05:06 07:08:09"; }},
    {"exposureProgram", [](sRawDescription& d) { d.exposureProgram = 3; }},
    {"focalLength35mm", [](sRawDescription& d) { d.focalLength35mm = 50; }},
    {"meteringMode", [](sRawDescription& d) { d.meteringMode = 2; }},
    {"integrationTimeMs", [](sRawDescription& d) { d.integrationTimeMs = 133; }},
    {"sensorTemperature", [](sRawDescription& d) { d.sensorTemperature = 25.5; }},
    {"blackStandardDeviation", [](sRawDescription& d) { d.blackStandardDeviation = 3; }},
    {"blackLevel", [](sRawDescription& d) { d.blackLevel = 256; }},
    {"dngRawCorrectionBits", [](sRawDescription& d) { d.dngRawCorrectionBits = 1; }},
    {"HsMulti", [](sRawDescription& d) { d.HsMulti = {1}; }},
    {"msMultiCol", [](sRawDescription& d) { d.msMultiCol = {1}; }},
    {"blemishList", [](sRawDescription& d) { d.blemishList = {1}; }},
    {"blackHotPixList", [](sRawDescription& d) { d.blackHotPixList = {1}; }},
    {"multiShotPosList", [](sRawDescription& d) { d.multiShotPosList = {1}; }},
    {"rawDimensions", [](sRawDescription& d) { d.rawDimensions.Set(64, 48); }},
    {"rawCrop", [](sRawDescription& d) { d.rawCrop.Set(2, 2, 62, 46); }},
    {"hostRevision", [](sRawDescription& d) { d.hostRevision = "5.3.1"; }},
    {"pixelScale", [](sRawDescription& d) { d.pixelScale = 2; }},
    {"fullRgbDimensions", [](sRawDescription& d) { d.fullRgbDimensions.Set(60, 44); }},
    {"backModel", [](sRawDescription& d) { d.backModel = 40; }},
    {"asShotNeutral[0]", [](sRawDescription& d) { d.asShotNeutral[0] = 2; }},
    {"asShotNeutral[1]", [](sRawDescription& d) { d.asShotNeutral[1] = 2; }},
    {"asShotNeutral[2]", [](sRawDescription& d) { d.asShotNeutral[2] = 2; }},
    {"maskedAreas", [](sRawDescription& d) { d.maskedAreas = {CXRect(0, 0, 4, 4)}; }},
};

/// A description with every compared field away from its default, so that a field
/// compared by mistake to the wrong partner shows too.
void Fill(sRawDescription& d)
{
    for (const sFieldRow& row : kComparedFields)
        row.change(d);
}

TEST(RawDescription, CompareStopsAtEachComparedField)
{
    // Each row gets a fresh pair, so its field is the only difference and no earlier row can hide
    // a missing check.
    for (const sFieldRow& row : kComparedFields) {
        SCOPED_TRACE(row.field);
        sRawDescription a, b;
        // Without this check, a Compare that returned false for everything would pass the two
        // expectations below.
        EXPECT_TRUE(a.Compare(b));
        row.change(b);
        EXPECT_FALSE(a.Compare(b));
        // The reverse call catches a check that works in one direction only.
        EXPECT_FALSE(b.Compare(a));
    }
    sRawDescription a, b;
    Fill(a);
    Fill(b);
    EXPECT_TRUE(a.Compare(b));
    // After Fill both lists hold the one area (0, 0, 4, 4). Now b has two and a has one, so a loop
    // over a's entries alone would find no difference; the lengths must count too.
    b.maskedAreas.push_back(CXRect(4, 4, 8, 8));
    EXPECT_FALSE(a.Compare(b)) << "lists of other lengths";
}

TEST(RawDescription, NamesAndUncomparedFieldsDoNotCount)
{
    sRawDescription a, b;
    Fill(a);
    Fill(b);
    // All the differences are set before a single Compare, because any one of them being counted
    // would turn the result false.
    b.lensName = "80 mm";
    b.modelName = "VN5 - body";
    b.serialNumberString = "VN12345678";
    b.serialNumber = 9;
    b.dateTimeDigitized = "2024:05:06 07:08:10";
    b.correctionInfo[8] = 30;
    b.exposureInfoKind = 2;
    // emplace_back returns the new entry, so this both lengthens b's list and sets the opcode in
    // one statement.
    b.embeddedBitmaps.emplace_back().fOpcodeId = sDngOpcode::kGainMap;
    EXPECT_TRUE(a.Compare(b));
}

TEST(RawDescription, NotANumberIsNeverEqual)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Pointers to members let one body test several fields; this works because all of those listed
    // are doubles.
    for (double sRawDescription::*field : {&sRawDescription::isoGain, &sRawDescription::exposureTimeMs,
                                           &sRawDescription::sensorTemperature}) {
        sRawDescription a, b;
        a.*field = nan;
        b.*field = nan;
        EXPECT_FALSE(a.Compare(b));
        // An early return of true in Compare when both sides are the same object would break this
        // expectation.
        EXPECT_FALSE(a.Compare(a)) << "not even to itself";
    }
}

TEST(RawDescription, CustomWhiteDataInTheComparison)
{
    gDebugManager->ClearLogLines();
    sRawDescription a, b;
    a.pCwSmlData = std::make_unique<sCwSmlData>();
    a.pCwSmlData->fFileName = "white1.3fr";
    EXPECT_TRUE(a.Compare(a)) << "the same data";
    EXPECT_FALSE(a.Compare(b));
    EXPECT_TRUE(lgtest::LogContains("sRawDescription::Compare() different pCwSmlData"));

    // A second, separate object with the same file name: equality must come from the name, not
    // from the pointer.
    b.pCwSmlData = std::make_unique<sCwSmlData>();
    b.pCwSmlData->fFileName = "white1.3fr";
    EXPECT_TRUE(a.Compare(b)) << "data of the same file";
    b.pCwSmlData->fFileName = "white2.3fr";
    EXPECT_FALSE(a.Compare(b));
    // The name from the object Compare is called on comes first, then the argument's.
    EXPECT_TRUE(lgtest::LogContains("sRawDescription::Compare() different filenames white1.3fr / white2.3fr"));
}

class CountingFactory : public CCwSmlDataService {
public:
    explicit CountingFactory(bool fail) : fail_(fail) {}
    void UpdateCwSmlData(std::unique_ptr<sCwSmlData>&, CRawImageFile&) override {}
    // Counts before it can throw, so a failing call is counted as well, and resets the pointer
    // first, so the data is released even then.
    void Clear(std::unique_ptr<sCwSmlData>& data) override
    {
        ++clears;
        data.reset();
        if (fail_)
            throw std::runtime_error("lock lost");
    }
    int clears = 0;

private:
    bool fail_;
};

// Destructors are noexcept by default, so an exception escaping from Clear would terminate the
// whole test program instead of failing one expectation.
TEST(RawDescription, DestructorFreesThroughTheFactoryAndNeverThrows)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "clear throws" : "clear frees");
        gDebugManager->ClearLogLines();
        auto factory = std::make_shared<CountingFactory>(fail);
        // Has to be installed before the description below goes out of scope, since its destructor
        // looks for the service then. The local pointer keeps the counter readable afterwards.
        SetCwSmlDataService(factory);
        {
            auto d = std::make_shared<sRawDescription>();
            d->pCwSmlData = std::make_unique<sCwSmlData>();
        }
        {
            // Holds no custom-white data, so its destruction must leave the count at 1.
            sRawDescription without;
        }
        EXPECT_EQ(factory->clears, 1) << "only data is freed";
        // Compares two booleans, so the message must be present when Clear throws and absent when
        // it does not.
        EXPECT_EQ(lgtest::LogContains("freeing the custom-white data failed: lock lost"), fail);
        SetCwSmlDataService(nullptr);
    }
}

TEST(RawDescription, Accessors)
{
    sRawDescription d;
    d.rawDimensions.Set(64, 48);
    // Differs from the raw size in both directions, so each result shows which of the two sizes it
    // came from.
    d.captureDimensions.Set(120, 90);
    EXPECT_EQ(d.GetWidth(), 64);
    EXPECT_EQ(d.GetHeight(), 48);
    d.componentCount = 3;
    EXPECT_EQ(d.GetWidth(), 120) << "three-component data are described by the capture's size";
    EXPECT_EQ(d.GetHeight(), 90);
    // Only the quarter turns, 90 and 270, count as rotated; 180 keeps width and height in place.
    for (int32_t degrees : {0, 90, 180, 270}) {
        d.orientation = degrees;
        EXPECT_EQ(d.IsRotated(), degrees == 90 || degrees == 270) << degrees;
    }
    d.correctionInfo[5] = -3;
    EXPECT_EQ(d.GetCorrectionInfoValue(5), -3);
    // The neighbour of the entry just written still reads 0, which shows both that the index is
    // used exactly and that untouched entries start at zero.
    EXPECT_EQ(d.GetCorrectionInfoValue(6), 0);
}

}  // namespace
