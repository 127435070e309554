// The newer protocol generations against the simulated back: which object an identified
// camera gets, what the third generation changes, and the loop channel of the fourth with
// the operations that live on it.
#include "NewerBackFixture.h"
#include "camera/link/HWInterface.h"
#include "core/rawfile/X12Date.h"

#include <cstring>

namespace {

using backsim::sFault;
using backsim::sSimClassicSetup;

// Checks the protocol objects of the newer backs by their results and by the commands and page
// bytes they leave in the simulator. GenerationsTest cases plug in or start the back they need,
// some of them several times, while LoopTest starts the fourth-generation object in SetUp. A test
// places values in simulated pages or loop addresses, calls an operation, and compares the answer
// or the recorded wire. Command counts and first entries cover everything recorded since the last
// clearing, so the places where records are cleared matter.
class GenerationsTest : public NewerBackFixture {};

TEST_F(GenerationsTest, TheIdentifiedGenerationChoosesTheProtocolObject)
{
    struct sCase {
        const char* product;
        const char* tag;  // null: no object
        int generation;
    };
    const sCase cases[] = {
        {kGeneration1, "Vhw", 1},
        {kGeneration3, "R47", 3},
        {kGeneration4, "Trw", 4},
        {"Someone Else", nullptr, 0},
    };
    for (const auto& c : cases) {
        Plug({}, c.product);
        auto generic = Generic();
        std::unique_ptr<CCameraHW> object = MakeProtocolObject(*generic);
        if (c.tag == nullptr) {
            EXPECT_EQ(object, nullptr) << c.product;
            // For an unknown product the generic object must not be marked as handed over, since
            // nothing has taken its place.
            EXPECT_FALSE(generic->IsHandedOver()) << c.product;
        } else {
            ASSERT_NE(object, nullptr) << c.product;
            EXPECT_STREQ(object->GetClassTag(), c.tag);
            EXPECT_TRUE(generic->IsHandedOver());
            EXPECT_EQ(object->GetProtocolGeneration(), c.generation);
            EXPECT_EQ(object->InitCamera(6000, 0, nullptr), 0) << c.product;
            EXPECT_EQ(object->IsProtocolGeneration4(), c.generation == 4);
        }
        // Both objects go before Unplug, because they work through the transport that it destroys.
        object.reset();
        generic.reset();
        Unplug();
    }
}

TEST_F(GenerationsTest, LinkSpeedAndRevisionComeFromTheInquiryAnswer)
{
    struct sCase {
        uint8_t byte38;
        int speed;
    };
    for (const sCase& c : {sCase{0x0A, 3200}, sCase{0x0F, 12800}, sCase{0x00, 100}}) {
        Plug({}, kGeneration3);
        // The bytes are set after Plug, which installs a new inquiry answer, and before Generic,
        // whose InitCamera identifies the back.
        back->SetInquiryByte(38, c.byte38);
        back->SetInquiryByte(43, 0x83);
        back->SetInquiryByte(44, 19);
        back->SetInquiryByte(45, 5);
        auto generic = Generic();
        // This object is not initialised itself: speed and revision have to be available straight
        // after the handover.
        CProtocolR47HW hw3(*generic);
        EXPECT_EQ(hw3.GetLinkSpeed(), c.speed);
        // The expected revision is the value put in byte 45, whichever way the argument is set.
        EXPECT_EQ(hw3.GetLinkRevision(false), 5);
        EXPECT_EQ(hw3.GetLinkRevision(true), 5);
        generic.reset();
        Unplug();
    }
    // Without the revision bytes: none, and the first generation never reports one.
    ASSERT_EQ(Start<CProtocolR47HW>({}, kGeneration3), 0);
    EXPECT_EQ(hw->GetLinkRevision(true), -1);
    // The back still answers as the third generation here, so the 0 comes from the class of the
    // object and not from the inquiry.
    EXPECT_EQ(CVarnelholmHW(*Generic()).GetLinkSpeed(), 0);
}

TEST_F(GenerationsTest, TheThirdGenerationsSensorUnitAndGains)
{
    sSimClassicSetup setup;
    setup.sensorType = 12;
    setup.options = 0xFFFF;  // what the classic object takes for an impossible EEPROM
    ASSERT_EQ(Start<CProtocolR47HW>(setup, kGeneration3), 0);
    // Points to data held by hw, so it must not be used after the Unplug further down.
    const sSensorUnitInfo& unit = *hw->GetSensorUnitInfo();
    EXPECT_EQ(unit.valid, 1);
    EXPECT_EQ(unit.sensorType, 12u);
    EXPECT_EQ(unit.sensorUnitWord, 9216);
    EXPECT_EQ(unit.positionsLayout, 0);
    EXPECT_EQ(unit.options, 0xFFFF);
    EXPECT_EQ(hw->GetGainModel(), 5);
    EXPECT_NEAR(hw->GetGainScale(), 221.0 / 331.0, 1e-12);
    EXPECT_FALSE(hw->IsClassicSensorUnit());
    EXPECT_FALSE(hw->IsOlderBackType());

    // 12 is reported as 14 on request, and back.
    As<CProtocolR47HW>().SetSensorType12As14(true);
    EXPECT_EQ(hw->GetSensorType(), 14);
    As<CProtocolR47HW>().SetSensorType12As14(false);
    EXPECT_EQ(hw->GetSensorType(), 12);

    Unplug();
    // Type 15 takes the other side of each choice: gain model 6 with scale 1 and a classic sensor
    // unit, against model 5, 221/331 (about 0.668) and not classic for type 12.
    setup.sensorType = 15;
    setup.options = 2;
    ASSERT_EQ(Start<CProtocolR47HW>(setup, kGeneration3), 0);
    EXPECT_EQ(hw->GetGainModel(), 6);
    EXPECT_DOUBLE_EQ(hw->GetGainScale(), 1.0);
    EXPECT_TRUE(hw->IsClassicSensorUnit());
}

TEST_F(GenerationsTest, ReadOutSettingsOfTheCapturePage)
{
    ASSERT_EQ(Start<CProtocolR47HW>({}, kGeneration3), 0);
    std::vector<uint8_t>& page = sim->CapturePage();
    // Offsets count from the start of the page while the vector begins at byte 12, low byte first.
    // field(94) therefore reads elements 82 and 83.
    auto field = [&](size_t at) { return static_cast<uint16_t>(page[at - 12] | page[at - 11] << 8); };

    struct sScale {
        double scale;
        int result;
        uint16_t stored;
    };
    // The stored word is a fraction, numerator in the high byte and denominator in the low one:
    // 1.5 is 3/2, so 0x0302, and 0.75 is 3/4, so 0x0304. 1.0 and the negative scale store 0. The
    // order of the rows matters, as the refused 300 has to leave the 0x0304 of the row before.
    const sScale scales[] = {{1.5, 0, 0x0302}, {1.0, 0, 0}, {-2, 0, 0}, {0.75, 0, 0x0304}, {300, -4, 0x0304}};
    for (const auto& c : scales) {
        EXPECT_EQ(hw->SetVerticalClockScale(c.scale), c.result) << c.scale;
        EXPECT_EQ(field(94), c.stored) << c.scale;
    }

    // Flush modes must be offered; a switch to continuous delays the next release 2 s.
    page[90 - 12] = 3;
    EXPECT_EQ(hw->SetFlushMode(4), -4);
    int mode = 0;
    EXPECT_EQ(hw->GetFlushMode(mode), 0);
    EXPECT_EQ(mode, 4);
    ASSERT_EQ(hw->SetFlushMode(1), 0);
    EXPECT_EQ(field(92), 1);
    // The delay is made by moving the recorded capture start. It lands at now minus 1000 ms, which
    // is 2000 ms later than a start 3000 ms ago. The clock is the rig's, so the comparison can be
    // exact.
    EXPECT_EQ(hw->GetCaptureSettings()->hostCaptureStart, rig.Now() - 3000 + 2000);

    // The horizontal clock scale exists only on the split sensors.
    EXPECT_EQ(hw->SetHorizontalClockScale(3), -3);
}

class LoopTest : public NewerBackFixture {
protected:
    void SetUp() override
    {
        NewerBackFixture::SetUp();
        ASSERT_EQ(Start<ProtocolX1006HW>(setup, kGeneration4), 0);
        // Start clears the wire, but the loop keeps its own list of writes. Clearing that as well
        // lets the tests index Writes() from 0.
        loop->ClearWrites();
    }
    // The cast is unchecked and relies on SetUp having started exactly this class.
    ProtocolX1006HW& X() { return As<ProtocolX1006HW>(); }

    sSimClassicSetup setup;
};

TEST_F(LoopTest, CommandBytesHeadAndTheUnfilledBuffer)
{
    loop->SetValue(218, {7});
    int mode = 0;
    ASSERT_EQ(hw->GetRoduduedPowerMode(&mode), 0);
    EXPECT_EQ(mode, 7);
    // These are pointers into the rig's wire record, so they must not be used after a ClearWire.
    auto reads = Commands(0xE8);
    ASSERT_EQ(reads.size(), 1u);
    // Byte 3 is the address and byte 8 the length: two head bytes plus one value byte make 3.
    EXPECT_EQ(reads[0]->cdb, (std::vector<uint8_t>{0xE8, 0, 0, 218, 0, 0, 0, 0, 3, 0}));
    EXPECT_EQ(reads[0]->length, 3u);

    ASSERT_EQ(hw->SetRoduduedPowerMode(2), 0);
    auto writes = Commands(0xE9);
    ASSERT_EQ(writes.size(), 1u);
    // The write goes to the neighbouring address 219 and carries the mode in byte 4 of the
    // command. The data phase holds just the two head bytes, both zero.
    EXPECT_EQ(writes[0]->cdb, (std::vector<uint8_t>{0xE9, 0, 0, 219, 2, 0, 0, 0, 2, 0}));
    EXPECT_EQ(writes[0]->dataOut, (std::vector<uint8_t>{0, 0}));

    // A read the camera never answered: the pre-filled head is still there, and the caller's
    // buffer is not filled with it.
    back->AddFault(sFault{sFault::eKind::kTaskStatus, 0xE8, 1, 2});
    uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint8_t status = 0;
    // Status 1 comes with -2 here, whereas an error code 1 set in the loop gives 2 in the next
    // test. The result, not the status byte, separates a failed command from a busy camera.
    EXPECT_EQ(X().ReadVarnelholmLoop(0, 0, 24, 4, buffer, &status), -2);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(4, 0xAA));
    EXPECT_TRUE(ProtocolX1006HW::GetLoopErrorFlag());
}

TEST_F(LoopTest, ErrorCodesWaitAndAreClearedByTheNextCleanRead)
{
    struct sCase {
        uint8_t code;
        int result;
    };
    // Code 1, busy, is the one with a positive result; the other three end in negative errors.
    for (const sCase& c : {sCase{1, 2}, sCase{2, -5}, sCase{3, -3}, sCase{4, -2}}) {
        loop->SetError(24, c.code);
        uint64_t before = rig.Now();
        uint8_t status = 0;
        uint8_t bytes[6] = {};
        EXPECT_EQ(X().ReadVarnelholmLoop(0, 0, 24, 6, bytes, &status), c.result) << int(c.code);
        EXPECT_GE(rig.Now() - before, 25u) << "the camera is given 25 ms";
        // The flag is reached through a static function, so it belongs to the class and not to one
        // object.
        EXPECT_TRUE(ProtocolX1006HW::GetLoopErrorFlag());
        EXPECT_EQ(X().ReadVarnelholmLoop(0, 0, 24, 6, bytes, &status), 0);
        // A clean answer has status 0xFF, not 0.
        EXPECT_EQ(status, 0xFF);
        EXPECT_FALSE(ProtocolX1006HW::GetLoopErrorFlag());
    }
}

TEST_F(LoopTest, ValuesWaitUntilCompleteWithinTheirLimit)
{
    // Three signed 16-bit values, low byte first, in thousandths: 0x2710 is 10000 and gives 10.0,
    // 0xD8F0 is -10000 and gives -10.0, 0x03E8 is 1000 and gives 1.0.
    loop->SetValue(24, {0x10, 0x27, 0xF0, 0xD8, 0xE8, 0x03});
    loop->SetIncomplete(24, 3);
    double g[3] = {};
    ASSERT_EQ(hw->ReadAccelerometer(g), 0);
    EXPECT_DOUBLE_EQ(g[0], 10.0);
    EXPECT_DOUBLE_EQ(g[1], -10.0);
    EXPECT_DOUBLE_EQ(g[2], 1.0);
    // Three incomplete answers and the complete one.
    EXPECT_EQ(Commands(0xE8).size(), 4u);

    // More incomplete answers than the time limit allows, so the read ends with -5 instead of
    // polling on.
    loop->SetIncomplete(24, 1000000);
    EXPECT_EQ(hw->ReadAccelerometer(g), -5);

    // Busy: half the limit, then the caller decides.
    loop->SetError(24, 1);
    uint64_t before = rig.Now();
    EXPECT_EQ(hw->ReadAccelerometer(g), 2);
    // 25 ms for the busy answer and 50 ms as half of a 100 ms limit.
    EXPECT_GE(rig.Now() - before, 25u + 50u);

    // Refused by the lock: no command and not a success.
    hw->SetInterface(nullptr);
    // Cleared so that the empty wire at the end proves that neither the read nor the write sent
    // anything.
    rig.ClearWire();
    EXPECT_EQ(hw->ReadAccelerometer(g), -1);
    uint8_t clock[7] = {};
    EXPECT_EQ(X().WriteVarnelholmLoop(0, 0, 19, 7, clock), -1);
    EXPECT_TRUE(rig.Wire().empty());
}

TEST_F(LoopTest, PayloadsAboveTheLimitAreRefusedWithoutACommand)
{
    std::vector<uint8_t> buffer(2000, 0);
    EXPECT_EQ(hw->ReadConfiguration(buffer.data(), 2000, 1), -4);
    // One byte above 1024.
    EXPECT_EQ(hw->WriteConfiguration(buffer.data(), 1025, 1), -4);
    // The block number travels in a single command byte, byte 4 as checked at the end, so 256
    // cannot be expressed.
    EXPECT_EQ(hw->ReadConfiguration(buffer.data(), 10, 256), -4);
    EXPECT_TRUE(Commands(0xE8).empty());
    EXPECT_TRUE(Commands(0xE9).empty());

    std::vector<uint8_t> block = {1, 2, 3, 4, 5};
    ASSERT_EQ(hw->WriteConfiguration(block.data(), 5, 7), 0);
    uint8_t back5[5] = {};
    ASSERT_EQ(hw->ReadConfiguration(back5, 5, 7), 0);
    EXPECT_EQ(std::vector<uint8_t>(back5, back5 + 5), block);
    EXPECT_EQ(Commands(0xE8).back()->cdb[4], 7);
}

TEST_F(LoopTest, SerialNumbersFromTheTextOrTheSensorUnit)
{
    struct sCase {
        const char* text;
        uint32_t unitSerial;
        uint32_t serial;
        bool readsEeprom;
    };
    // A text of digits is the serial itself and needs no sensor unit. With letters in front, the
    // sensor unit is read as well: unit serial 2511 leads to 32008003, while 77 leaves the digits
    // of the text, 1234567. A text without digits gives 0.
    const sCase cases[] = {
        {"ab1234567", 2511, 32008003, true},
        {"ab1234567", 77, 1234567, true},
        {"40000001", 2511, 40000001, false},
        {"x", 77, 0, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> text(c.text, c.text + std::strlen(c.text));
        loop->SetValue(0, text);
        loop->SetValue(11, {'C', 'T', 'R', 'L', '-', '0', '0', '1'});
        (*back->PageFields(0x24))[24 - 12] = static_cast<uint8_t>(c.unitSerial);
        (*back->PageFields(0x24))[25 - 12] = static_cast<uint8_t>(c.unitSerial >> 8);
        rig.ClearWire();
        // Starts at 99 so that the 0 expected for "x" must really have been written.
        uint32_t serial = 99;
        char identity[9] = {};
        EXPECT_EQ(hw->ReadSerialNumbers(&serial, identity), 0) << c.text;
        EXPECT_EQ(serial, c.serial) << c.text;
        EXPECT_STREQ(identity, "CTRL-001");
        bool eeprom = false;
        // 0x5A is MODE SENSE(10), which carries the page code in byte 2, so this finds reads of
        // the sensor unit's page 0x24.
        for (const auto* record : Commands(0x5A))
            eeprom = eeprom || record->cdb[2] == 0x24;
        EXPECT_EQ(eeprom, c.readsEeprom) << c.text;
    }
    ASSERT_EQ(X().WriteSerialNumber("55501234"), 0);
    std::vector<uint8_t> written = loop->Value(0);
    // The eight digits are padded with zeros to ten bytes.
    EXPECT_EQ(written, (std::vector<uint8_t>{'5', '5', '5', '0', '1', '2', '3', '4', 0, 0}));
}

TEST_F(LoopTest, TemperaturesClockVersionsAndOutputSwitches)
{
    // Address 29 holds whole units, the other two 256ths: 7680 / 256 = 30.0 and 7808 / 256 = 30.5.
    // They are returned in the order 29, 26, 28.
    loop->SetValue32(29, 30);
    loop->SetValue32(26, 7680);
    loop->SetValue32(28, 7808);
    double values[4] = {};
    // Capacity going in, number of values coming out. A capacity of 0 is no error and gives 0
    // values.
    int count = 3;
    ASSERT_EQ(hw->ReadTemperatures(values, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_DOUBLE_EQ(values[0], 30.0);
    EXPECT_DOUBLE_EQ(values[1], 30.0);
    EXPECT_DOUBLE_EQ(values[2], 30.5);
    EXPECT_EQ(Commands(0xE8).size(), 3u) << "capacity 3 reads three channels";
    count = 0;
    EXPECT_EQ(hw->ReadTemperatures(values, &count), 0);
    EXPECT_EQ(count, 0);

    CX12_Date date;
    date.year = 2031;
    date.month = 2;
    date.day = 28;
    date.hour = 23;
    date.minute = 59;
    date.second = 7;
    ASSERT_EQ(hw->SetDateTime(date), 0);
    // The year is stored less 2000, and a zero byte stands between the day and the hour.
    EXPECT_EQ(loop->Value(2), (std::vector<uint8_t>{31, 2, 28, 0, 23, 59, 7}));
    CX12_Date read;
    ASSERT_EQ(hw->GetDateTime(read), 0);
    EXPECT_EQ(read.year, 2031);
    EXPECT_EQ(read.hour, 23);
    EXPECT_EQ(read.second, 7);

    loop->SetValue32(49, 0x03050400);
    loop->SetValue(46, {9});
    ASSERT_EQ(hw->ReadDeviceVersions(), 0);
    EXPECT_EQ(hw->GetVersionInfo(34), 0x03050400u);
    EXPECT_EQ(hw->GetVersionInfo(37), 9u);
    // The 204800 comes from Plug, which puts it at loop address 60.
    EXPECT_EQ(hw->GetVersionInfo(19), 204800u);

    // Only the switches that change are written.
    ASSERT_EQ(hw->SetOutputMask(1), 0);
    loop->ClearWrites();
    // Going from 1 to 5 changes just bit 2, since 1 ^ 5 = 4, hence a single write.
    ASSERT_EQ(hw->SetOutputMask(5), 0);
    ASSERT_EQ(loop->Writes().size(), 1u);
    EXPECT_EQ(loop->Writes()[0].address, 113);
    EXPECT_EQ(loop->Writes()[0].node, 1);
    uint32_t mask = 0;
    EXPECT_EQ(hw->GetOutputMask(mask), 0);
    EXPECT_EQ(mask, 5u);
    // Older than 204800, so the switches are not available. The mask is set to 0 as well, which
    // keeps the earlier 5 from being taken for an answer.
    As<ProtocolX1006HW>().SetFirmware(204000);
    EXPECT_EQ(hw->GetOutputMask(mask), -3);
    EXPECT_EQ(mask, 0u);
}

TEST_F(LoopTest, CameraLogTextInputStatusValuesAndIsoList)
{
    loop->SetValue32(114, 5000);
    std::vector<uint8_t> log(8192, 'x');
    // The zero ends the text early: the length reported is 3000, although 5000 bytes are announced
    // at address 114.
    log[3000] = 0;
    sim->SetChannelData(90, log);
    uint32_t length = 0;
    std::unique_ptr<char[]> text = X().ReadCameraLog(length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(std::strlen(text.get()), 3000u);
    auto logReads = Commands(0x28);
    ASSERT_FALSE(logReads.empty());
    const auto& cdb = logReads.back()->cdb;
    EXPECT_EQ(cdb[2], 90);
    // The request is larger than the 5000 announced: 6144 is the next multiple of 2048. The length
    // is read from bytes 6 to 8, high byte first.
    EXPECT_EQ(static_cast<uint32_t>(cdb[6] << 16 | cdb[7] << 8 | cdb[8]), 6144u);

    std::string input(70, 'k');
    ASSERT_EQ(hw->SendCameraText(reinterpret_cast<const uint8_t*>(input.data()), 70), 0);
    // 70 bytes go out in three writes, 32 + 32 + 6.
    ASSERT_EQ(loop->Writes().size(), 3u);
    EXPECT_EQ(loop->Writes()[2].payload.size(), 6u);

    // Sensor type 6 has no first group: address 0 (the product serial) is not read as one.
    std::vector<uint8_t> group20(28), group21(32);
    for (int i = 0; i < 7; ++i)
        group20[4 * i] = static_cast<uint8_t>(10 + i);
    for (int i = 0; i < 8; ++i)
        group21[4 * i] = static_cast<uint8_t>(20 + i);
    loop->SetValue(20, group20);
    loop->SetValue(21, group21);
    rig.ClearWire();
    double values[10] = {};
    int count = 10;
    ASSERT_EQ(hw->ReadStatusValues(values, count), 0);
    EXPECT_EQ(count, 10);
    // The groups are joined without a gap. Indexes 0 to 6 come from address 20, and 7 to 9 take
    // the first three values of address 21, ending with 22.
    EXPECT_DOUBLE_EQ(values[6], 16);
    EXPECT_DOUBLE_EQ(values[9], 22);
    for (const auto* record : Commands(0xE8))
        EXPECT_NE(record->cdb[3], 0) << "address 0 read as status values";

    // The first word is the number of entries, followed by the values: 100, 200 and 144 + 256 =
    // 400.
    loop->SetValue(174, {3, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0, 144, 1, 0, 0});
    ASSERT_EQ(X().ReadIsoList(), 0);
    EXPECT_EQ(hw->GetIsoValues()->values, (std::vector<double>{100, 200, 400}));
    loop->SetValue32(174, 100000);  // a count the camera cannot deliver in one answer
    EXPECT_EQ(X().ReadIsoList(), -4);
    // The failed read also drops the list read before, so no stale values remain.
    EXPECT_TRUE(X().GetIsoList().empty());
}

TEST_F(LoopTest, StatusValueLimitsByChannelAndSensor)
{
    double low = 0;
    double high = 0;
    // The setup's sensor type does not matter for channel 17, which has limits of 1100 to 1300
    // where channel 0 has none.
    ASSERT_TRUE(hw->GetStatusValueLimits(17, &low, &high));
    EXPECT_EQ(low, 1100);
    EXPECT_EQ(high, 1300);
    EXPECT_FALSE(hw->GetStatusValueLimits(0, &low, &high)) << "sensor type 6 has no limits of its own";
    EXPECT_FALSE(hw->GetStatusValueLimits(23, &low, &high));
}

}  // namespace

namespace {

TEST_F(LoopTest, ReadinessNeedsOnlyAPollAndTheDisplaySetupReadsTheIsoListFirst)
{
    sim->SetBusyAlways(true);  // the short-status byte says "exposing"
    EXPECT_TRUE(hw->IsReadyForExposure(false));
    // Puts the fault on MODE SENSE(10), the command the poll depends on. Readiness thus turns on
    // getting an answer and not on the busy state in it.
    back->AddFault(sFault{sFault::eKind::kTaskStatus, 0x5A, 10, 2});
    EXPECT_FALSE(hw->IsReadyForExposure(false)) << "no answer to the poll";
    sim->SetBusyAlways(false);

    loop->SetValue(174, {1, 0, 0, 0, 50, 0, 0, 0});
    // The check looks at the first command on the wire, so the polls above have to be removed
    // first.
    rig.ClearWire();
    hw->ReadDisplaySetup();
    ASSERT_FALSE(rig.Wire().empty());
    EXPECT_EQ(rig.Wire().front().cdb[0], 0xE8);
    EXPECT_EQ(rig.Wire().front().cdb[3], 174);
    EXPECT_EQ(X().GetIsoList(), (std::vector<double>{50}));
}

}  // namespace

namespace {

TEST_F(GenerationsTest, HostExposuresChooseTheSensorOutputAndTheReadOutSettings)
{
    sSimClassicSetup setup;
    // The loop takes nine pictures and reads none of them out, which 16 slots leave room for.
    setup.slotCount = 16;
    ASSERT_EQ(Start<CProtocolR47HW>(setup, kGeneration3), 0);
    std::vector<uint8_t>& page = sim->CapturePage();
    auto put16 = [&](size_t at, uint16_t value) {
        page[at - 12] = static_cast<uint8_t>(value);
        page[at - 11] = static_cast<uint8_t>(value >> 8);
    };
    auto field = [&](size_t at) { return static_cast<uint16_t>(page[at - 12] | page[at - 11] << 8); };
    put16(86, 0x7F);  // every output
    hw->SetExposureTime(50);

    struct sCase {
        int type;
        uint16_t output;
        uint16_t trigger;
        uint16_t skipShift;
    };
    // The exposure type picks one output, or the pair 0x20 + 0x40 = 0x60, and with it the trigger
    // word at offset 12 and the skipped shift at offset 84.
    const sCase cases[] = {
        {9, 2, 0, 0}, {10, 1, 0, 0}, {11, 4, 0, 0}, {12, 8, 0, 0}, {8, 16, 0, 0},
        {7, 0x60, 0, 1}, {13, 0x60, 2, 1}, {14, 0x60, 3, 0}, {1, 0x60, 1, 0},
    };
    for (const auto& c : cases) {
        // The page keeps its contents between rounds, so these two fields are set again to values
        // that differ from the expected 0 and 5. Otherwise a setting left by the previous picture
        // could pass for a new one.
        put16(102, 7);
        put16(96, 3);
        ASSERT_EQ(hw->TakePicture(c.type, 0, 0, 1, -1, true), 0) << c.type;
        EXPECT_EQ(field(88), c.output) << c.type;
        EXPECT_EQ(field(12), c.trigger) << c.type;
        EXPECT_EQ(field(84), c.skipShift) << c.type;
        EXPECT_EQ(field(102), 0) << c.type;
        EXPECT_EQ(field(96), 5) << c.type;
        EXPECT_EQ(field(30), 50) << "no 125 ms minimum";
        EXPECT_EQ(hw->GetCaptureSettings()->selectedOutput, c.output);
    }

    // The dual output that the sensor does not offer: nothing written, nothing released.
    put16(86, 0x0F);
    rig.ClearWire();
    EXPECT_EQ(hw->TakePicture(8, 0, 0, 1, -1, true), -4);
    EXPECT_EQ(CountWire(0x55), 0);
    EXPECT_EQ(CountWire(0xE1), 0);
}

}  // namespace

namespace {

TEST_F(LoopTest, TestPixelMarksFollowTheSelectedOutput)
{
    std::vector<uint8_t>& page = sim->CapturePage();
    auto put16 = [&](size_t at, uint16_t value) {
        page[at - 12] = static_cast<uint8_t>(value);
        page[at - 11] = static_cast<uint8_t>(value >> 8);
    };
    // A test pixel has an 11-bit mark above a 2-bit code. Mark 10 with code 1 is 10 * 4 + 1 = 41.
    auto pixel = [](int mark, int code) { return static_cast<uint16_t>((mark % 2048) << 2 | code); };
    // Trigger and skipped shift are zeroed so that the output at offset 88 alone decides which
    // flags result.
    put16(12, 0);
    put16(84, 0);

    put16(88, 0x10);
    // Reads the current output and sets the flags that CheckPixelPattern goes by, so it has to be
    // called again after each change of the page.
    ASSERT_TRUE(hw->PreparePixelCheck());
    EXPECT_EQ(X().GetPixelCheckFlags(), 0x60040000u);
    struct sCase {
        const char* name;
        int row;
        uint16_t values[2];
        bool ok;
    };
    // With this output the mark is row + 1 and the two codes are 1 and 2. Row 9 has mark 10, and
    // row 2047 reaches 2048, which wraps to 0.
    const sCase bit18[] = {
        {"marks and codes", 9, {pixel(10, 1), pixel(10, 2)}, true},
        {"wrap of the mark", 2047, {pixel(2048, 1), pixel(2048, 2)}, true},
        {"wrong code", 9, {pixel(10, 2), pixel(10, 2)}, false},
        {"wrong mark", 9, {pixel(10, 1), pixel(11, 2)}, false},
    };
    for (const auto& c : bit18)
        EXPECT_EQ(hw->CheckPixelPattern(c.values, c.row), c.ok) << c.name;

    put16(88, 0x20);
    ASSERT_TRUE(hw->PreparePixelCheck());
    // With this output two rows share a mark, row / 2 + 1, and differ in their codes: 0 and 3 on
    // the even row, 1 and 2 on the odd one.
    EXPECT_EQ(X().GetPixelCheckFlags(), 0x36100000u);
    const uint16_t even[2] = {pixel(5, 0), pixel(5, 3)};  // row 8: mark 8 / 2 + 1
    const uint16_t odd[2] = {pixel(5, 1), pixel(5, 2)};   // row 9: the other pair of codes
    EXPECT_TRUE(hw->CheckPixelPattern(even, 8));
    EXPECT_TRUE(hw->CheckPixelPattern(odd, 9));
    EXPECT_FALSE(hw->CheckPixelPattern(odd, 8));

    put16(84, 1);  // a capture that skips the vertical shift has no test pixels
    EXPECT_FALSE(hw->PreparePixelCheck());
    // A refused preparation also clears the flags left by the previous output.
    EXPECT_EQ(X().GetPixelCheckFlags(), 0u);
}

TEST_F(LoopTest, ServiceBytesNeedTheirIndexAndFirmware)
{
    loop->SetValue(102, {0x5A});
    int value = 0;
    // The index is added to 100: index 2 reads address 102, and index 3 below writes address 103.
    EXPECT_TRUE(hw->ReadLoopByte(2, value));
    EXPECT_EQ(value, 0x5A);
    EXPECT_TRUE(hw->WriteLoopByte(3, 0x33));
    ASSERT_EQ(loop->Writes().size(), 1u);
    EXPECT_EQ(loop->Writes()[0].address, 103);
    EXPECT_EQ(loop->Writes()[0].payload, (std::vector<uint8_t>{0x33}));
    rig.ClearWire();
    // 0 and 4 lie just outside the indexes 1 to 3 and are refused without a command, as is a valid
    // index on the older firmware.
    EXPECT_FALSE(hw->ReadLoopByte(0, value));
    EXPECT_FALSE(hw->WriteLoopByte(4, 1));
    As<ProtocolX1006HW>().SetFirmware(204000);
    EXPECT_FALSE(hw->ReadLoopByte(1, value)) << "firmware without service bytes";
    EXPECT_TRUE(rig.Wire().empty());
}

}  // namespace

namespace {

TEST_F(GenerationsTest, APictureIsReadyOnceTheQueueHeadCanBeRead)
{
    ASSERT_EQ(Start<CProtocolR47HW>({}, kGeneration3), 0);
    ASSERT_EQ(hw->TakePicture(1, 0, 0, 1, -1, true), 0);
    int status = 0;
    int percent = 0;
    EXPECT_FALSE(hw->PictureReady(status, percent)) << "still exposing";
    // Moves the rig's clock past the end of the exposure; without it the picture would stay
    // unfinished.
    rig.Advance(2000);
    ASSERT_TRUE(hw->PictureReady(status, percent));
    auto& r47 = As<CProtocolR47HW>();
    ASSERT_GE(r47.GetRemoteCount(), 1u);
    EXPECT_EQ(r47.GetRemote(0).readable, 1);
    EXPECT_EQ(r47.GetRemote(0).final, 1);
    // Readable, final and complete in size together describe a picture that will not grow any
    // more.
    EXPECT_EQ(r47.GetRemote(0).currentSize, r47.GetRemote(0).totalSize);
    // The next id follows the head entry's id by one, as a single picture was taken.
    EXPECT_EQ(r47.GetRemoteNextId(), r47.GetRemote(0).imageId + 1);
    EXPECT_FALSE(r47.IsPendingMemory());
}

}  // namespace
