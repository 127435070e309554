// The settings object reading and writing the simulated shutter's setup record and aperture table.
#include "KitFixture.h"

#include <obturakit/ShutterSettings.h>

#include <string>
#include <vector>

using namespace obktest;
using ShutterSim::eFault;

namespace {

// Runs a settings object against the simulator, whose own records and counters are read directly.
// What reached the shutter can therefore be checked without trusting the kit's getters.
class ShutterSettings : public KitFixture {
protected:
    void SetUp() override { StartKit(kNoHeartbeat); }

    // Returns the raw field with its padding, whereas the getters strip blanks; that is how the
    // padding itself can be tested.
    std::string SimText(size_t offset, size_t width) const
    {
        const auto record = sim->SetupRecord();
        return std::string(record.begin() + static_cast<long>(offset), record.begin() + static_cast<long>(offset + width));
    }

    /// Makes the kit's copy of the setup record stale, so that the next read goes to the shutter.
    void MakeSetupStale() { ASSERT_EQ(OBKSetWakeUpWithSeparateSignal(1), unsigned(kOBKSuccess)); }
};

TEST_F(ShutterSettings, ReadShowsTheShuttersRecords)
{
    OBKShutterSettings settings;
    // One read fetches both the setup record and the aperture table, since the table is checked
    // below without a further call.
    ASSERT_EQ(settings.read(), unsigned(kOBKSuccess));
    EXPECT_EQ(settings.manufacturer(), "Obtura Optik");
    EXPECT_EQ(settings.type(), "Apo-Obtura 4.5/90");
    EXPECT_EQ(settings.articleNo(), "OB-0090-45");
    EXPECT_EQ(settings.serialNo(), "0012345");
    EXPECT_EQ(settings.printSerialNo(), "P0012345");
    EXPECT_EQ(settings.shutterAssemblyDate(), "2019-03-01");
    EXPECT_EQ(settings.lensAssemblyDate(), "2019-04-15");
    const std::vector<std::pair<unsigned, unsigned>> numbers = {
        {settings.focalLength(), 90},         {settings.imageCircle(), 120},
        {settings.address(), 1},              {settings.minApertureIndex(), 26},
        {settings.maxApertureIndex(), 66},    {settings.defaultShutterSpeed(), 8},
        {settings.defaultApertureIndex(), 36}, {settings.defaultFlashMode(), 1},
        {settings.defaultWakeUpTime(), 5},    {settings.apertureOffset(), 3},
        {settings.shutterImpulseTime(), 10},  {settings.shutterMinOpenTime(), 4},
        {settings.levOff(), 20},              {settings.levRelease(), 40},
        {settings.levOpen(), 60},             {settings.levReleaseOpen(), 80},
        {settings.levTol(), 5},               {settings.alMin48V(), 44},
    };
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i].first, numbers[i].second) << "number " << i;
    // Default aperture index 36 is three doublings of the f-number at twelve steps each, which
    // gives 8.0.
    EXPECT_DOUBLE_EQ(settings.defaultApertureValue(), 8.0);
    const auto lut = settings.apertureLut();
    ASSERT_EQ(lut.size(), 79u);
    // The simulated table rises by 37 per entry from 1000, so the last of its 79 entries is 3886.
    EXPECT_EQ(lut[0], 1000u);
    EXPECT_EQ(lut[78], 1000u + 37 * 78);
}

TEST_F(ShutterSettings, WriteCarriesEditedFieldsToTheShutter)
{
    OBKShutterSettings settings;
    // The write sends whole records, so the read has to come first: it supplies the fields that
    // are not edited below, such as the article number.
    ASSERT_EQ(settings.read(), unsigned(kOBKSuccess));
    const std::string longText(50, 'M');
    settings.setManufacturer(longText);
    settings.setType("X");
    // Two different bytes make the order visible: 0x12 must land in the lower position, 143, and
    // 0x34 in 144.
    settings.setFocalLength(0x1234);
    settings.setDefaultFlashMode(2);
    std::vector<unsigned> lut(79);
    for (size_t i = 0; i < lut.size(); ++i)
        lut[i] = 2000 + unsigned(i);
    settings.setApertureLut(std::vector<unsigned>(78, 1));  // wrong length: ignored
    EXPECT_EQ(settings.apertureLut()[0], 1000u);
    settings.setApertureLut(lut);

    EXPECT_EQ(settings.manufacturer(), std::string(40, 'M')) << "cut to the field";
    // This one call carries the aperture table as well as the setup record; no separate table
    // write is made.
    ASSERT_EQ(settings.write(), unsigned(kOBKSuccess));
    EXPECT_EQ(SimText(5, 40), std::string(40, 'M'));
    EXPECT_EQ(SimText(45, 40), "X" + std::string(39, ' ')) << "padded with blanks";
    EXPECT_EQ(SimText(85, 20), "OB-0090-45" + std::string(10, ' ')) << "untouched field kept";
    const auto record = sim->SetupRecord();
    EXPECT_EQ(record[143], 0x12);
    EXPECT_EQ(record[144], 0x34);
    EXPECT_EQ(record[154], 2);
    const auto table = sim->ApertureTable();
    // Entry i sits at byte 5 + 2i, high byte first, so entry 78 is at 161 and 162 and holds 2000 +
    // 78.
    EXPECT_EQ(table[5] * 256 + table[6], 2000);
    EXPECT_EQ(table[161] * 256 + table[162], 2078);
    EXPECT_EQ(sim->Counters().badFrames, 0) << "both records went out with valid checksums";
}

TEST_F(ShutterSettings, WriteAfterAFailedReadIsRefused)
{
    // Without this the read could be served from the kit's copy, and the injected fault would
    // never be met.
    MakeSetupStale();
    // Taken after the setter in MakeSetupStale, so that whatever it sends is not counted against
    // the refused writes.
    const int writes = sim->Counters().setupWrites;
    sim->InjectFault(eFault::kBadChecksum, ShutterSim::FrameWithCode(3));
    OBKShutterSettings settings;
    EXPECT_EQ(settings.read(), unsigned(kOBKNoAnswer));
    // After a failed read the object does not hold the shutter's fields, and writing it would
    // replace the factory data. The error is returned again and the counters show that nothing was
    // sent.
    EXPECT_EQ(settings.write(), unsigned(kOBKNoAnswer));
    EXPECT_EQ(settings.writeApertureLUT(), unsigned(kOBKNoAnswer));
    EXPECT_EQ(sim->Counters().setupWrites, writes);
    EXPECT_EQ(sim->Counters().tableWrites, 0);
    EXPECT_EQ(SimText(5, 12), "Obtura Optik") << "the factory fields are still there";

    // The same inside writeAndResetCounters, whose fresh read fails.
    sim->InjectFault(eFault::kBadChecksum, ShutterSim::FrameWithCode(3));
    // This object was never read; writeAndResetCounters makes its own read first. When that fails,
    // neither the write nor the reset, command 10, may go out.
    OBKShutterSettings edited;
    edited.setType("New");
    EXPECT_NE(edited.writeAndResetCounters(true), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->Counters().setupWrites, writes);
    EXPECT_EQ(sim->Counters().byCode[10], 0);
}

TEST_F(ShutterSettings, WriteAndResetCounters)
{
    struct Case {
        const char* name;
        bool writeFails;
        bool reset;
        unsigned rc;
        int resets;
    };
    const Case cases[] = {
        {"write fails: counters kept", true, true, kOBKNoAnswer, 0},
        {"no reset asked", false, false, kOBKSuccess, 0},
        {"write and reset", false, true, kOBKSuccess, 1},
    };
    OBKShutterSettings edited;
    ASSERT_EQ(edited.read(), unsigned(kOBKSuccess));
    edited.setType("Edited");
    for (const Case& c : cases) {
        // The simulator's counters add up over the whole test, so each case compares against its
        // own snapshot.
        const auto before = sim->Counters();
        if (c.writeFails)
            sim->InjectFault(eFault::kErrorStatus, ShutterSim::FrameWithCode(2));
        EXPECT_EQ(edited.writeAndResetCounters(c.reset), c.rc) << c.name;
        const auto after = sim->Counters();
        // A reset consists of two commands, 10 and 11, each sent once.
        EXPECT_EQ(after.byCode[10] - before.byCode[10], c.resets) << c.name;
        EXPECT_EQ(after.byCode[11] - before.byCode[11], c.resets) << c.name;
    }
    EXPECT_EQ(SimText(45, 6), "Edited");
    EXPECT_EQ(SimText(115, 8), "P0012345") << "read-only fields come from the shutter";
    EXPECT_EQ(sim->ShutterCount(), 0u);
    EXPECT_EQ(sim->ApertureCount(), 0u);
}

TEST(ShutterSettingsAlone, FieldsWithoutAShutter)
{
    // No kit is started here: the setters and getters work on the object's own fields and need no
    // shutter.
    OBKShutterSettings settings;
    // Fourteen characters are cut to the ten that the field holds.
    settings.setSerialNo("12345678901234");
    EXPECT_EQ(settings.serialNo(), "1234567890");
    // Blanks are stripped at both ends on reading, so leading blanks in a text do not survive the
    // round trip.
    settings.setManufacturer("  Padded  ");
    EXPECT_EQ(settings.manufacturer(), "Padded");
    // The index is stored even though it has no f-number; only the derived value falls back to 0.
    // Index 30 then gives 5.6 from the table.
    settings.setDefaultApertureIndex(95);
    EXPECT_DOUBLE_EQ(settings.defaultApertureValue(), 0.0) << "past the kit's table";
    settings.setDefaultApertureIndex(30);
    EXPECT_DOUBLE_EQ(settings.defaultApertureValue(), 5.6);

    OBKShutterSettings copy;
    copy.setWithSettings(settings);
    EXPECT_EQ(copy.serialNo(), "1234567890");
    EXPECT_EQ(copy.defaultApertureIndex(), 30u);
    // Copying an object onto itself must leave its fields as they were.
    copy.setWithSettings(copy);
    EXPECT_EQ(copy.manufacturer(), "Padded");
}

}  // namespace
