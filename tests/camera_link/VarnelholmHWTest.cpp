// The classic protocol object against the simulated back speaking the classic protocol:
// take-over and initialisation, the sensor unit, polling, the remote-exposure queue, the
// capture page, the data channels and a host capture from release to freeing the slot.
#include "LinkFixture.h"
#include "SimClassic.h"
#include "camera/link/CameraValueCodes.h"
#include "camera/link/HWInterface.h"
#include "camera/link/LinkCamera.h"
#include "camera/link/VarnelholmHW.h"
#include "camera/catalogues/BodyCatalogue.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

using backsim::CSimClassic;
using backsim::sSimClassicSetup;

// SetUp installs these rows and TearDown puts std::nullopt back, so the override lasts for one
// test. The first row equals Start's default product string.
const std::array<std::string, 3> kRows = {"EarlyBack 22", "Camera 3", "Varnelholm V3"};

// Opens the protocol object's inner state to the tests. The setters write the host's mirror fields
// directly and send nothing, so a test can pose a body or a back without the simulator reporting
// it. A later read or poll may overwrite what they set, which is why the tests call them after
// Start.
class CTestVarnelholm : public CVarnelholmHW {
public:
    using CVarnelholmHW::CVarnelholmHW;
    // Lets a transport that refuses every command stand under an object that counts as identified,
    // as the block size test needs.
    void ForceIdentified() { identified_ = true; }
    /// What the device layer's first settings read leaves behind.
    void ClearAfterSettingsRead() { backInitialized_ = false; }
    // Changes the host's copy only; the simulated back keeps its own version. It has to follow
    // Start, whose initialisation fills the identity.
    void SetFirmware(uint32_t version) { identity_.firmwareVersion = version; }
    /// The device layer's switch away from the system-status page.
    void UseShortStatus() { systemStatusMode_ = -1; }
    // The count that ReadImageDirectoryEntries works from; the directory test passes 3 for a good
    // read and 70000 for a refused one.
    void SetImageCount(uint32_t count) { disk_.imageCount = count; }
    /// What a settings read of the body would leave: its type, capability words and
    /// version, and whether the settings are valid.
    void SetBody(uint32_t type, uint32_t cameraCaps, uint32_t liveVideoCaps = 0, bool valid = true)
    {
        // Only the type follows the argument. The house code stays 143 and the version fixed, so
        // cases that pass 130 or 250 differ from each other by type and capability words alone.
        body_.type = type;
        cCap_ = cameraCaps;
        lvCap_ = liveVideoCaps;
        bodySettingsValid_ = valid ? 1 : 0;
        houseCode_ = 143;
        bodyVersion_ = 0x20100;  // a version that reports body events
    }
    // Takes a packed fraction as F builds it, not milliseconds.
    void SetShutterValue(uint32_t fraction) { shutter_ = fraction; }
    // Clears the flag before a poll, so that a flag found afterwards comes from that poll.
    void ClearSettingsChanged() { settingsChanged_ = false; }
    uint32_t GetFocusModeWord() const { return focusModeWord_; }
    using CVarnelholmHW::AppendReadSummary;
};

// Packs a fraction as the link code carries it, numerator in the high 16 bits and denominator in
// the low 16: F(1, 125) is 0x0001007D and F(1, 0) is 0x00010000. The denominator is not masked, so
// it must stay below 65536 or it would run into the numerator.
constexpr uint32_t F(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Stands in for the camera object and notes what the protocol object tells it. Aperture and
// shutter share one list, so a comparison checks the order of the calls as well as their values.
struct CRecordingCamera : CLinkCamera {
    double iso = 100;
    int isoReports = 0;
    uint32_t shutter = 0;
    std::vector<std::pair<char, uint32_t>> reports;  // 'A' aperture, 'S' shutter
    double GetIso(int) override { return iso; }
    uint32_t GetShutter() override { return shutter; }
    void SetISOValue(const char*, double value) override
    {
        // The value is stored as well as counted, because GetIso hands it back: after a report the
        // protocol object sees a camera that already has the new ISO.
        iso = value;
        ++isoReports;
    }
    void SetCameraApertureValue(uint32_t fraction, const char*) override { reports.emplace_back('A', fraction); }
    void SetCameraShutterValue(uint32_t fraction, const char*) override { reports.emplace_back('S', fraction); }
};

// Holds one complete link: the camera object, the transport, the simulated back and the protocol
// object under test. Start builds the link, Restart takes it down so that Start can run again
// within the same test, and TearDown does so at the end. Time is the rig's simulated time, so
// waits of many seconds cost nothing.
class VarnelholmTest : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        CCameraHW::SetProductRows(kRows);
    }
    void TearDown() override
    {
        // Users go before what they use: hw works through the transport, and the simulator was
        // built on the simulated back.
        hw.reset();
        sim.reset();
        transport.reset();
        CCameraHW::SetProductRows(std::nullopt);
        // The tests set these keys themselves. Removing them here also covers a test that stopped
        // at a failed ASSERT before its own clean-up.
        gDebugManager->RemoveKey("SynchCamera", false);
        gDebugManager->RemoveKey("VideoSimulate", false);
        gDebugManager->RemoveKey("capturetiming", false);
        LinkFixture::TearDown();
    }

    /// A back of the first generation, handed over from a generic link object and
    /// initialised with the tether mode.
    int Start(sSimClassicSetup setup = {}, int tetherMode = 2, const char* product = "EarlyBack 22",
              const char* revision = "0150")
    {
        transport = Connect();
        // The inquiry strings and the simulator are in place before the generic object gets the
        // transport, so whatever the link asks from then on is answered by this setup.
        back->SetInquiry("VARNELHO", product, revision);
        sim = std::make_unique<CSimClassic>(*back, setup);
        CCameraHW generic(&camera);
        // Clock and sleep are set on the generic object before the hand-over, because nothing sets
        // them on hw afterwards. The timing tests depend on them when they compare rig.Now() or
        // look through rig.Sleeps().
        generic.SetClock([this] { return static_cast<uint32_t>(rig.Now()); });
        generic.SetSleep(rig.SleepFunction());
        generic.SetInterface(transport.get());
        // The constructor takes the link over from the generic object, which ends with this
        // function while hw lives on. The next line checks that the generic object has really let
        // go.
        hw = std::make_unique<CTestVarnelholm>(generic);
        EXPECT_TRUE(generic.IsHandedOver());
        int result = hw->InitCamera(6000, tetherMode, nullptr);
        // Drops the traffic of take-over and initialisation, so that wire counts cover only what
        // the test does. Pages written during InitCamera are still found by Written: the host
        // capture test reads page 0x2C right after Start.
        rig.ClearWire();
        return result;
    }

    /// A back of the newest generation polled through its system-status page.
    int StartOnSystemStatus(sSimClassicSetup setup = {})
    {
        // The setup is a copy, so the caller's struct is untouched. Product and revision select
        // the newest generation, and the mode is switched on only after InitCamera has run.
        setup.systemStatus = true;
        int result = Start(setup, 0, "Varnelho", "0412");
        hw->SetSystemStatusMode();
        return result;
    }

    // Takes the link down in the order of TearDown and removes the device node, so that Start can
    // connect afresh. The camera object is not reset: its ISO, its counters and its list of
    // reports carry over, which is why loops clear the reports themselves.
    void Restart()
    {
        hw.reset();
        sim.reset();
        transport.reset();
        rig.Remove("/dev/sg0");
    }

    // Counts the ten-byte 0xE1 commands by bytes 4 and 5. In these tests 0, 0 is the host's
    // release and 0, 1 the release through the camera; handing over a slot has 1 in byte 4. The
    // length is tested first, so the indexing stays inside shorter commands.
    int CountE1(int byte4, int byte5)
    {
        int count = 0;
        for (const auto& record : rig.Wire())
            count += record.cdb.size() == 10 && record.cdb[0] == 0xE1 && record.cdb[4] == byte4 && record.cdb[5] == byte5;
        return count;
    }

    // Gives an empty vector when the page was never written. Tests use that to tell "not written"
    // from "written", and check the size before they read text through data().
    std::vector<uint8_t> Written(uint8_t code) { return back->WrittenPage(code).value_or(std::vector<uint8_t>{}); }

    // Reads a little-endian word, so A0 0F 00 00 gives 4000. A vector that is too short gives 0
    // instead of a read past its end. The top byte is widened to unsigned before the shift,
    // because shifting a promoted int by 24 could reach the sign bit.
    static uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
    {
        return b.size() < at + 4 ? 0 : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    }
    // The 16-bit counterpart, also 0 when the bytes are not there: FF 7F gives 0x7FFF.
    static uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
    {
        return b.size() < at + 2 ? 0 : static_cast<uint16_t>(b[at] | b[at + 1] << 8);
    }

    // Declared first and therefore destroyed last: the protocol objects are given its address and
    // must not outlive it.
    CRecordingCamera camera;
    std::unique_ptr<CHWInterfaceSCSITaskMac> transport;
    std::unique_ptr<CSimClassic> sim;
    std::unique_ptr<CTestVarnelholm> hw;
};

TEST_F(VarnelholmTest, HostCaptureFromReleaseToFreedSlotDeliversTheBacksImage)
{
    ASSERT_EQ(Start(), 0);
    EXPECT_STREQ(hw->GetClassTag(), "Vhw");
    const sDeviceIdentity& id = *hw->GetDeviceIdentity();
    EXPECT_EQ(id.valid, 1);
    EXPECT_EQ(id.serialNumber, 4711u);
    EXPECT_EQ(id.firmwareVersion, 200u);
    EXPECT_EQ(id.version22, 0x0303u);
    EXPECT_EQ(id.version26, 0x00C0FFEEu);  // command 0xF0, asked once tethered
    EXPECT_EQ(std::string(id.productText, 8), "VH-CLASS");
    // 2 * 257 is 0x0202, the same value that the versions test finds under number 21.
    EXPECT_EQ(hw->GetDeviceRevision(), 2 * 257);
    EXPECT_EQ(hw->GetMemorySlotCount(), 4);
    EXPECT_FALSE(hw->IsSensorUnitInvalid());
    EXPECT_EQ(hw->GetSensorType(), 6);
    EXPECT_EQ(hw->GetSensorUnitType(), 24);
    char serial[32] = {};
    ASSERT_TRUE(hw->GetSerialString(serial, sizeof serial));
    char expected[32] = {};
    // The expected text comes from the same formatter, so this checks which numbers reach it, not
    // how they are laid out: the serial 4711, the unit type 24 and the sensor type 6.
    FormatSerialNumber(expected, sizeof expected, 4711, 4711, 24, 6);
    EXPECT_STREQ(serial, expected);
    // The low four bits hold the tether mode 2 that Start passed and bit 3 as well, 10 in all; the
    // mask leaves the other bits unchecked.
    EXPECT_EQ(hw->GetHWState()->tetherWord & 0xF, 2u | 8u);
    // Tethering to the host disk tells the photographer on the camera's display.
    std::vector<uint8_t> display = Written(0x2C);
    // The two text lines take 30 bytes each, 110 to 139 and 140 to 169, so 170 bytes are needed
    // before either may be read.
    ASSERT_GE(display.size(), 170u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(display.data() + 110)), "Shooting to");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(display.data() + 140)), "host disk");

    std::vector<uint8_t> image = CSimClassic::MakeTiff(120, 90);
    // The image has to be with the simulator before the release, since that is what makes the
    // capture it belongs to.
    sim->SetNextImage(image, 120, 90);
    hw->SetExposureTime(800);
    ASSERT_EQ(hw->TakePicture(6, 0, 0, 1, -1, false), 0);
    EXPECT_EQ(CountE1(0, 0), 1);
    EXPECT_EQ(sim->LastExposureMs(), 800u);

    int status = 0;
    int percent = -1;
    bool ready = false;
    // The clock has to be moved between the looks or the exposure would not get on. 200 rounds of
    // 50 ms bound the loop at 10 s of added time, so a capture that never finishes fails at the
    // ASSERT instead of hanging.
    for (int i = 0; i < 200 && !ready; ++i) {
        ready = hw->PictureReady(status, percent);
        if (!ready)
            rig.Advance(50);
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(hw->GetCaptureSettings()->imageWidth, 120);
    EXPECT_EQ(hw->GetCaptureSettings()->imageHeight, 90);
    ASSERT_EQ(hw->GetCaptureSettings()->imageSize, image.size());

    std::vector<uint8_t> read(image.size());
    ASSERT_EQ(hw->ReadDataChannel(15, read.data(), static_cast<uint32_t>(read.size()), 0), 0);
    EXPECT_EQ(read, image);
    // The offset is put at the end of the image before the release. The simulator must then see
    // exactly one free, with slot 0 back in state 0.
    hw->SetDataOffset(static_cast<uint32_t>(read.size()));
    hw->ReleaseImage();
    EXPECT_EQ(sim->Frees(), 1);
    EXPECT_EQ(sim->Slot(0).state, 0u);
}

// Each row changes one thing about the unit. A year of 2004, a month of 13 or the placeholder
// serial must each be enough to mark the whole unit invalid.
TEST_F(VarnelholmTest, ImpossibleEepromValuesGiveTheDefaultSensorUnit)
{
    struct sCase {
        const char* name;
        uint16_t year;
        uint8_t month;
        uint32_t serial;
        double simulate;
        bool invalid;
        int sensorType;
        uint32_t reportedSerial;
    };
    const sCase cases[] = {
        {"good unit", 2010, 5, 4711, 0, false, 8, 4711},
        {"year 2004", 2004, 5, 4711, 0, true, 6, 4711},
        {"month 13", 2010, 13, 4711, 0, true, 6, 4711},
        {"placeholder serial", 2010, 5, 1234567, 0, true, 6, 1},
        {"simulated video sensor", 2010, 5, 4711, 12, false, 12, 4711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is set before Start, so it is there when the unit is evaluated. A simulated
        // sensor replaces the type, here 12 for 8, but leaves the unit valid.
        if (c.simulate > 0)
            gDebugManager->SetValue("VideoSimulate", false, c.simulate);
        sSimClassicSetup setup;
        // Deliberately not 6, the type an invalid unit falls back to. With the simulator's usual 6
        // a fallback could not be told from a good read.
        setup.sensorType = 8;
        setup.year = c.year;
        setup.month = c.month;
        setup.serial = c.serial;
        ASSERT_EQ(Start(setup), 0);
        EXPECT_EQ(hw->IsSensorUnitInvalid(), c.invalid);
        EXPECT_EQ(hw->GetSensorType(), c.sensorType);
        // The serial is judged by itself: a bad date keeps 4711, while the placeholder 1234567 is
        // reported as 1.
        EXPECT_EQ(hw->GetDeviceIdentity()->serialNumber, c.reportedSerial);
        // An invalid unit gets a fixed set of defaults. Gain 194 and back type 0 differ from the
        // 100 and 24 that the simulated EEPROM gives in the next test.
        if (c.invalid) {
            EXPECT_EQ(hw->GetSensorUnitWord(), 4192);
            EXPECT_EQ(hw->GetSensorUnitInfo()->gainValue, 194);
            EXPECT_EQ(hw->GetSensorUnitInfo()->backType, 0u);
        }
        gDebugManager->RemoveKey("VideoSimulate", false);
        Restart();
    }
}

TEST_F(VarnelholmTest, TheSensorUnitRecordComesFromTheEepromOrWhatWasKept)
{
    ASSERT_EQ(Start(), 0);
    uint8_t kept[CVarnelholmHW::kSensorUnitRecordSize];
    uint8_t reread[CVarnelholmHW::kSensorUnitRecordSize];
    // With false the record comes from what the object kept at initialisation, with true from a
    // fresh read of the EEPROM. Both must agree on the fields checked in the loop.
    ASSERT_TRUE(hw->ReadSensorUnitEeprom(kept, false));
    ASSERT_TRUE(hw->ReadSensorUnitEeprom(reread, true));
    for (const uint8_t* record : {kept, reread}) {
        EXPECT_EQ(record[0], 24);                       // back type
        EXPECT_EQ(record[2] | record[3] << 8, 0x1234);  // unit serial
        EXPECT_EQ(record[92], 100);                     // gain value
        EXPECT_EQ(record[116], 6);                      // sensor type
        EXPECT_EQ(record[84], 8);                       // no multi-shot block
    }
    // The date is checked in the reread record only: year in bytes 100 and 101, low byte first,
    // then month at 102 and day at 104.
    EXPECT_EQ(reread[100] | reread[101] << 8, 2010);
    EXPECT_EQ(reread[102], 5);
    EXPECT_EQ(reread[104], 17);
}

TEST_F(VarnelholmTest, BlockSizesFollowTheTransportLimit)
{
    // Refuses every command and only states a transfer limit, which is all MaxBlockSize needs once
    // the object counts as identified.
    struct CLimitTransport : CHWInterface {
        uint32_t limit = 0;
        int16_t SendCommand(const uint8_t*, uint32_t, uint8_t*, bool) override { return -1; }
        uint32_t GetMaxTransferSize() override { return limit; }
    };
    CCameraHW generic(nullptr);
    CTestVarnelholm varnelholm(generic);
    EXPECT_EQ(varnelholm.MaxBlockSize(), 0u);  // no link yet
    CLimitTransport limited;
    varnelholm.SetInterface(&limited);
    varnelholm.ForceIdentified();
    // The limit is capped at 2048000 and otherwise cut down to a multiple of 2048: 100000 gives 48
    // * 2048 = 98304, because 49 * 2048 = 100352 would exceed it. A limit of 2047 has no whole
    // unit and gives 0.
    for (auto [limit, expected] : {std::pair<uint32_t, uint32_t>{2100000, 2048000}, {100000, 98304}, {2047, 0}}) {
        limited.limit = limit;
        EXPECT_EQ(varnelholm.MaxBlockSize(), expected) << limit;
    }
    // The transport was declared after the protocol object and is destroyed before it, so it has
    // to be detached here or the object would be left with a dangling pointer.
    varnelholm.SetInterface(nullptr);
}

TEST_F(VarnelholmTest, DisplayTextLinesAreCheckedBeforeAnythingIsWritten)
{
    ASSERT_EQ(Start({}, 1), 0);
    back->SetPage(0x2C, 1, std::vector<uint8_t>(164, 0));
    // A line has 30 bytes including its terminator, so 30 characters are refused with -4, before
    // any page is written.
    EXPECT_EQ(hw->SetDisplayText(std::string(30, 'x').c_str()), -4);
    EXPECT_EQ(CountWire(0x55), 0);
    // 29 characters just fit, ending at byte 138 with the terminator at 139. A third line is no
    // error; only the first two have a place on the page.
    EXPECT_EQ(hw->SetDisplayText((std::string(29, 'y') + "\nsecond\nthird").c_str()), 0);
    std::vector<uint8_t> display = Written(0x2C);
    ASSERT_GE(display.size(), 170u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(display.data() + 110), 29), std::string(29, 'y'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(display.data() + 140)), "second");
}

TEST_F(VarnelholmTest, DisplaySetupChangesOnlyWhatIsAsked)
{
    ASSERT_EQ(Start({}, 1), 0);
    rig.ClearWire();
    EXPECT_EQ(hw->WriteDisplaySetup(3, 0x8000, -1, -1, nullptr), 0);
    EXPECT_EQ(CountWire(0x55), 0);  // nothing to change, nothing written
    // The 7 lands at offset 62, the -1 asks for no change, and the text is split at the carriage
    // return into the lines at 110 and 140. A newline, as in the test above, splits it too.
    ASSERT_EQ(hw->WriteDisplaySetup(3, 0x8000, 7, -1, "top\rbottom line"), 0);
    std::vector<uint8_t> page = Written(0x2C);
    EXPECT_EQ(Le16(page, 12), 3);
    EXPECT_EQ(Le16(page, 62), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 110)), "top");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 140)), "bottom line");
}

TEST_F(VarnelholmTest, PollsKeepTheirIntervalAndMapTheStatusWord)
{
    ASSERT_EQ(Start(), 0);
    // An ordinary poll that reads, which sets the time the following interval checks count from.
    ASSERT_EQ(hw->PollStatus(0, 50), 0);
    EXPECT_TRUE(hw->IsReady());
    rig.ClearWire();
    rig.Advance(10);
    EXPECT_EQ(hw->PollStatus(0, 50), 0);
    // Both kinds stay off the wire inside the interval, but kind 2 says so with -2 where kind 0
    // returns 0.
    EXPECT_EQ(hw->PollStatus(2, 50), -2);
    EXPECT_EQ(CountWire(0x5A), 0);  // nothing read within the interval
    // The clock has moved on by 10 ms since this was stamped, so a forced poll that stamped the
    // time would show in the comparison below.
    uint32_t last = hw->GetHWState()->lastStatusPoll;
    EXPECT_EQ(hw->PollStatus(1, 50), 0);
    EXPECT_GT(CountWire(0x5A), 0);
    EXPECT_EQ(hw->GetHWState()->lastStatusPoll, last);  // a forced poll leaves the time alone
    // With the device closed an ordinary poll reports -18 instead of the 0 it gives inside the
    // interval.
    transport->CloseDevice();
    EXPECT_EQ(hw->PollStatus(0, 50), -18);
    transport->OpenDevice();

    // Busy falling sets the settings-changed flag even without bit 13.
    hw->UpdateFromStatusBits(0x4000);
    EXPECT_TRUE(hw->IsBusy());
    EXPECT_FALSE(hw->IsSettingsChanged());
    // Bits 13 and 14 are both clear in 0x0001, so only the fall from the busy word 0x4000 before
    // it can have set the flag.
    hw->UpdateFromStatusBits(0x0001);
    EXPECT_FALSE(hw->IsBusy());
    EXPECT_TRUE(hw->IsSettingsChanged());
}

TEST_F(VarnelholmTest, SystemStatusFlagsBecomeTheStatusWordAndAFailedReadFallsBackForGood)
{
    sSimClassicSetup setup;
    setup.systemStatus = true;
    ASSERT_EQ(Start(setup), 0);
    // Generation 1 starts on the short status page; the system-status page is never tried.
    EXPECT_EQ(hw->GetSystemStatusMode(), -1);
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    EXPECT_EQ(hw->GetSystemStatusMode(), -1);

    // A back of the newest generation uses it and maps its event flags.
    Restart();
    ASSERT_EQ(Start(setup, 0, "Varnelho", "0412"), 0);
    ASSERT_EQ(hw->GetProtocolGeneration(), 4);
    hw->SetSystemStatusMode();
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    EXPECT_EQ(hw->GetSystemStatusMode(), 1);
    EXPECT_TRUE(hw->IsReady());
    EXPECT_TRUE(hw->UsesSystemStatus());
    // The first read of the page counts as a change. Clearing that here makes the second poll show
    // whether an identical page reports one.
    hw->ClearSystemStatusChanged();
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    uint32_t flags = 0;
    ASSERT_EQ(hw->GetStatusFlags(0, &flags, nullptr), 0);
    EXPECT_EQ(flags & 0x4000, 0u);  // the same page: no change reported
    EXPECT_EQ(camera.isoReports, 0);  // an unchanged page reaches no setter
    // One changed value must raise the change flag and reach the camera once. The poll after it
    // sees the same page again, so the count stays at 1.
    sim->SetIso(400);
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    ASSERT_EQ(hw->GetStatusFlags(0, &flags, nullptr), 0);
    EXPECT_NE(flags & 0x4000, 0u);
    EXPECT_EQ(camera.isoReports, 1);
    EXPECT_EQ(camera.iso, 400);
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    EXPECT_EQ(camera.isoReports, 1);

    // One failed read must not push this generation onto the short status page; the return value
    // of the poll is left open.
    sim->FailSystemStatusReads(1);
    hw->PollStatus(1, 0);
    EXPECT_EQ(hw->GetSystemStatusMode(), 1);  // generation 4 keeps the system-status page
}

TEST_F(VarnelholmTest, CardRemovalAndInsertionAreRereadAfterTheirDebounce)
{
    ASSERT_EQ(Start(), 0);
    // A ready camera alternates between the short status page and the memory page: two
    // polls always include one short-status read.
    auto poll = [&] {
        rig.Advance(100);
        EXPECT_EQ(hw->PollStatus(0, 0), 0);
        EXPECT_EQ(hw->PollStatus(0, 0), 0);
    };
    poll();
    EXPECT_EQ(hw->GetCardRecord().readTime, 0u);  // the back was initialised: no card read yet
    // While the back counts as just initialised the card is not read. This puts the object into
    // the state in which the next polls may read it.
    hw->ClearAfterSettingsRead();
    poll();
    ASSERT_NE(hw->GetCardRecord().readTime, 0u);
    EXPECT_EQ(hw->GetCardRecord().present, 1);
    EXPECT_FALSE(hw->IsCardChanged());

    sim->SetCardPresent(false);
    poll();  // removal is read at once
    EXPECT_EQ(hw->GetCardRecord().present, 0);
    EXPECT_TRUE(hw->IsCardChanged());
    // Cleared so that the check at the end sees the flag set by the insertion, not the one left by
    // the removal.
    hw->SetCardChanged(false);

    sim->SetCardPresent(true);
    poll();
    EXPECT_EQ(hw->GetCardDebounce(), 1);
    EXPECT_EQ(hw->GetCardRecord().present, 0);  // insertion: read about 2 s later
    // With the 100 ms inside poll, the next look comes about 1600 ms after the insertion was seen
    // and must not read the card; the one after that, at about 2200 ms, must.
    rig.Advance(1500);
    poll();
    EXPECT_EQ(hw->GetCardRecord().present, 0);
    rig.Advance(500);
    poll();
    EXPECT_EQ(hw->GetCardRecord().present, 1);
    EXPECT_TRUE(hw->IsCardChanged());
}

TEST_F(VarnelholmTest, TheQueueSortsByIdAndNeverTakesAnImageTwice)
{
    sSimClassicSetup setup;
    setup.systemStatus = true;
    ASSERT_EQ(Start(setup), 0);
    // Slot order and id order differ on purpose: slots 0, 1 and 2 hold ids 7, 5 and 6, so a scan
    // that only followed the slots would fail.
    sim->PlaceImage(0, 7);
    sim->PlaceImage(1, 5);
    sim->PlaceImage(2, 6);

    // The memory-page scan queues them in id order.
    ASSERT_TRUE(hw->PollForRemoteExposures(true, nullptr));
    ASSERT_EQ(hw->GetRemoteCount(), 3u);
    EXPECT_EQ(hw->GetRemote(0).imageId, 5u);
    EXPECT_EQ(hw->GetRemote(1).imageId, 6u);
    EXPECT_EQ(hw->GetRemote(2).imageId, 7u);
    EXPECT_EQ(hw->GetRemoteHighestId(), 7u);
    // All three slots still hold their images, so a second scan meets them again and must
    // recognise them as queued.
    ASSERT_TRUE(hw->PollForRemoteExposures(true, nullptr));
    EXPECT_EQ(hw->GetRemoteCount(), 3u);

    struct sCase {
        // Wider than an image id and signed, so that -1, which means the head of the queue, cannot
        // collide with a real id.
        int64_t argument;
        uint32_t left;
        uint32_t next;
    };
    // The cases run on one queue in turn. From 5, 6, 7 the -1 drops the head 5; then 6 drops
    // itself and leaves 7; then 4 lies below everything queued and drops nothing. The next id is
    // that of the new head each time.
    for (const sCase& c : {sCase{-1, 2, 6}, sCase{6, 1, 7}, sCase{4, 1, 7}}) {
        hw->NextRemote(c.argument);
        EXPECT_EQ(hw->GetRemoteCount(), c.left) << c.argument;
        EXPECT_EQ(hw->GetRemoteNextId(), c.next) << c.argument;
    }
    // Slots 5 and 6 still hold their images: below the next id they stay out.
    ASSERT_TRUE(hw->PollForRemoteExposures(true, nullptr));
    EXPECT_EQ(hw->GetRemoteCount(), 1u);
    EXPECT_EQ(hw->GetRemote(0).imageId, 7u);
}

// Unlike the memory-page scan, this one appends in slot order, so the head, which the host may
// already be working on, stays in front even when a lower id turns up behind it.
TEST_F(VarnelholmTest, TheSystemStatusScanKeepsTheHeadAndTheHighestId)
{
    sSimClassicSetup setup;
    setup.systemStatus = true;
    setup.slotCount = 22;
    ASSERT_EQ(Start(setup, 0, "Varnelho", "0412"), 0);
    hw->SetSystemStatusMode();
    sim->PlaceImage(0, 7);
    sim->PlaceImage(1, 5);
    sim->PlaceImage(2, 6);
    // An image with id 0 is logged but not queued. Two polls meet it, yet the line may appear only
    // once.
    sim->PlaceImage(3, 0);
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    ASSERT_EQ(hw->GetSystemStatusMode(), 1);
    ASSERT_EQ(hw->GetRemoteCount(), 3u);
    EXPECT_EQ(hw->GetRemote(0).imageId, 7u);
    EXPECT_EQ(hw->GetRemote(1).imageId, 5u);
    EXPECT_EQ(hw->GetRemote(2).imageId, 6u);
    EXPECT_EQ(hw->GetRemoteHighestId(), 7u);  // the largest queued, not the last entry's
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    EXPECT_EQ(CountLines("got an image with ID=0 in slot 3"), 1);  // once per run

    // Twenty entries fill the queue; more are left for later.
    for (uint32_t slot = 4; slot < 22; ++slot)
        sim->PlaceImage(slot, 100 + slot);
    // Eighteen more images, 104 to 121, meet three queued ones, one more than the 20 places. 104
    // to 120 fit, which puts 120 at index 19.
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    EXPECT_EQ(hw->GetRemoteCount(), CVarnelholmHW::kQueueLength);
    EXPECT_EQ(hw->GetRemote(19).imageId, 120u);
    EXPECT_EQ(hw->GetRemoteHighestId(), 120u);  // 121 waits for room

    // Switched to the memory-page scan, the queued images are not queued again.
    hw->NextRemote(-1);
    hw->UseShortStatus();
    ASSERT_TRUE(hw->PollForRemoteExposures(true, nullptr));
    // Dropping the head 7 left 5, 6 and 104 to 120, 19 entries, and 121 makes 20. The strict
    // comparison in the loop shows both that this scan sorts and that no id is in the queue twice.
    EXPECT_EQ(hw->GetRemoteCount(), 20u);  // 121 takes the free place
    for (uint32_t i = 1; i < hw->GetRemoteCount(); ++i)
        EXPECT_LT(hw->GetRemote(i - 1).imageId, hw->GetRemote(i).imageId) << i;
    EXPECT_EQ(hw->GetRemote(19).imageId, 121u);
}

TEST_F(VarnelholmTest, FlushingHandsEveryWaitingImageOverAndFreesIt)
{
    ASSERT_EQ(Start(), 0);
    sim->PlaceImage(1, 3);
    sim->PlaceImage(3, 4);
    // An empty queue alone would also follow from ignoring the images. The two frees and the
    // cleared slot states show that both were really dealt with, though their slots are not
    // neighbours.
    ASSERT_EQ(hw->FlushExposures(), 0);
    EXPECT_EQ(hw->GetRemoteCount(), 0u);
    EXPECT_EQ(sim->Frees(), 2);
    EXPECT_EQ(sim->Slot(1).state, 0u);
    EXPECT_EQ(sim->Slot(3).state, 0u);
    // The wait between the scans sleeps in 150 ms steps.
    EXPECT_NE(std::find(rig.Sleeps().begin(), rig.Sleeps().end(), 150u), rig.Sleeps().end());
}

TEST_F(VarnelholmTest, TheExposeCommandHandsSlotsOverAndAContendedReleaseGivesUp)
{
    ASSERT_EQ(Start(), 0);
    sim->PlaceImage(2, 9);
    ASSERT_EQ(hw->SendExposeCommand(true, 2), 0);
    ASSERT_FALSE(rig.Wire().empty());
    // Handing over a slot carries the slot number in byte 2 and 1 in byte 4, which sets it apart
    // from both kinds of release that CountE1 looks for.
    EXPECT_EQ(rig.Wire().back().cdb, (std::vector<uint8_t>{0xE1, 0, 2, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sim->HandedOver(), 2);

    rig.ClearWire();
    ASSERT_EQ(hw->TakePictureFromCamera(true), 0);
    EXPECT_EQ(CountE1(0, 1), 1);
    EXPECT_EQ(sim->Exposures(), 1);

    gDebugManager->SetValue("capturetiming", false, 1);
    hw->SetInterface(nullptr);  // the lock cannot be had without a transport
    // The release retries for the lock, then gives up with 2. Retry 9 must be logged once, so the
    // loop is known to end. The expose command in the same state gives -8.
    EXPECT_EQ(hw->TakePictureFromCamera(true), 2);
    EXPECT_EQ(CountLines("TakePictureFromCamera hwProtect was locked, retry: 9"), 1);
    EXPECT_EQ(hw->SendExposeCommand(true, -1), -8);
}

// Each row gives TakePicture's input on the left and the fields expected in the written page 0x23
// on the right. An interval of -1 is written as 0, and an exposure of 50 is raised to 125. The
// four shots asked for at 3000 get 2250 with two memory slots but 500 with four, and six shots
// asked for at 100 also get 500.
TEST_F(VarnelholmTest, TheCapturePageCarriesTheExposureOfEachKind)
{
    struct sCase {
        const char* name;
        int type;
        int shots;
        int interval;
        uint32_t slots;
        uint32_t exposure;
        uint16_t trigger;
        uint8_t shotMode;
        uint16_t writtenInterval;
        uint32_t writtenExposure;
        bool waits;
    };
    const sCase cases[] = {
        {"four shots, two slots", 1, 4, 3000, 2, 1000, 1, 6, 2250, 1000, true},
        {"four shots, four slots", 1, 4, 3000, 4, 1000, 1, 6, 500, 1000, true},
        {"single black", 0, 1, -1, 4, 1000, 0xAAAA, 2, 0, 1000, true},
        {"single type 6", 6, 1, -1, 4, 1000, 2, 1, 0, 1000, true},
        {"sixteen shots", 2, 16, -1, 4, 1000, 0, 4, 0, 1000, true},
        {"six shots", 4, 6, 100, 4, 1000, 0x8001, 9, 500, 1000, true},
        {"short exposure", 2, 1, -1, 4, 50, 0, 1, 0, 125, true},
        {"type 3 does not wait", 3, 1, -1, 4, 1000, 0, 1, 0, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sSimClassicSetup setup;
        setup.slotCount = c.slots;
        ASSERT_EQ(Start(setup), 0);
        hw->SetShotDelay(0.5);
        hw->SetExposureTime(c.exposure);
        // Bytes 0 and 1 of the simulator's page are the word at offset 12 of the written one. The
        // marker 0xAAAA comes back only for type 0, which shows that this type leaves the trigger
        // word as read while the others set it.
        sim->CapturePage()[0] = 0xAA;
        sim->CapturePage()[1] = 0xAA;
        ASSERT_EQ(hw->TakePicture(c.type, 77, 3, c.shots, c.interval, false), 0);
        std::vector<uint8_t> page = Written(0x23);
        EXPECT_EQ(Le16(page, 12), c.trigger);
        EXPECT_EQ(page.at(63), c.shotMode);
        // The third argument of TakePicture, 3, reaches the page only with two or more shots, and
        // the second, 77, only for type 0.
        EXPECT_EQ(page.at(64), c.shots >= 2 ? 3 : 0);
        EXPECT_EQ(Le16(page, 72), c.writtenInterval);
        EXPECT_EQ(Le16(page, 74), c.type == 0 ? 77 : 0);
        EXPECT_EQ(Le32(page, 30), c.writtenExposure);
        EXPECT_EQ(Le32(page, 59) & 0x800, 0u);
        // Waiting for the camera means busy queries after the release.
        size_t release = 0;
        // Finds the last 0xE1 on the wire. Busy queries sent before the release must not count as
        // waiting for it.
        for (size_t i = 0; i < rig.Wire().size(); ++i)
            if (rig.Wire()[i].cdb[0] == 0xE1)
                release = i;
        bool queried = false;
        for (size_t i = release; i < rig.Wire().size(); ++i)
            queried = queried || rig.Wire()[i].cdb[0] == 0xDF;
        // Type 3 is the one case that returns without a single 0xDF query after the release.
        EXPECT_EQ(queried, c.waits);
        Restart();
    }
}

TEST_F(VarnelholmTest, SubModesAndOrientation)
{
    ASSERT_EQ(Start(), 0);
    // Sub-modes 1 and 5 are refused with -3, while 3 is accepted and sets the word at offset 70 to
    // 0x2000.
    EXPECT_EQ(hw->SetCaptureSubMode(1), -3);
    EXPECT_EQ(hw->SetCaptureSubMode(5), -3);
    ASSERT_EQ(hw->SetCaptureSubMode(3), 0);
    EXPECT_EQ(Le16(Written(0x23), 70), 0x2000);
    hw.reset();
    sim.reset();
    transport.reset();
    rig.Remove("/dev/sg0");

    sSimClassicSetup setup;
    setup.sensorType = 4;
    ASSERT_EQ(Start(setup), 0);
    sim->SetAngle(270);
    // For sensor type 4 the result is the angle plus 90, modulo 360: 270 + 90 wraps to 0, and 90 +
    // 90 gives 180.
    EXPECT_EQ(hw->GetOrientation(), 0);  // this sensor sits a quarter turn round
    sim->SetAngle(90);
    EXPECT_EQ(hw->GetOrientation(), 180);
}

TEST_F(VarnelholmTest, CapturePageSettingsTiltBracketAndCalibrationBlock)
{
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(hw->SetLockTiltSensor(true), 0);
    // Byte 76 holds 0 for an unlocked sensor, so angle 0 needs a code of its own, 1, to count as
    // locked.
    EXPECT_EQ(Written(0x23).at(76), 1);  // the code of angle 0
    ASSERT_EQ(hw->SetLockTiltSensor(false), 0);
    EXPECT_EQ(Written(0x23).at(76), 0);
    // A step of 40000 is held at 0x7FFF, or 32767; the other two values are written as they are.
    ASSERT_EQ(hw->SetFocusBracket(1, 40000, 5), 0);
    std::vector<uint8_t> page = Written(0x23);
    EXPECT_EQ(page.at(65), 1);
    EXPECT_EQ(Le16(page, 66), 0x7FFF);
    EXPECT_EQ(Le16(page, 68), 5);
    // 12 blocks of 8192: the index must stay below their product.
    EXPECT_EQ(hw->SelectCalibrationBlock(98304), -4);
    // 98303 is 0x17FFF and is split into two words, 0x7FFF at offset 12 and 1 at offset 14.
    ASSERT_EQ(hw->SelectCalibrationBlock(98303), 0);
    page = Written(0x2E);
    EXPECT_EQ(Le16(page, 12), 98303 & 0xFFFF);
    EXPECT_EQ(Le16(page, 14), 1);
}

TEST_F(VarnelholmTest, TemperaturesStatusValuesAndSummary)
{
    ASSERT_EQ(Start(), 0);
    double values[2] = {};
    int count = 2;
    ASSERT_EQ(hw->ReadTemperatures(values, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(values[0], 25.0);
    EXPECT_DOUBLE_EQ(values[1], 30.0);
    // The count goes in as the room in the array and comes back as the number of values, so it is
    // set again before the next call.
    count = 2;
    ASSERT_EQ(hw->GetTemperatures(values, &count), 0);
    EXPECT_DOUBLE_EQ(values[1], 30.0);
    double monitors[8] = {};
    // More than the array holds: the call must cut the request to 8 and write that back, or it
    // would run past monitors.
    int asked = 12;
    ASSERT_EQ(hw->ReadStatusValues(monitors, asked), 0);
    EXPECT_EQ(asked, 8);
    uint64_t summary = hw->GetStatusSummary();
    EXPECT_EQ(summary & 0xFFFF, 0x5Au);  // the status2 byte
    // The shift binds tighter than the mask, so this picks out bit 40 alone.
    EXPECT_EQ(summary >> 40 & 1, 1u);    // ready
}

TEST_F(VarnelholmTest, DirectoryEntriesAreWidenedAndTheCameraCountIsBounded)
{
    ASSERT_EQ(Start(), 0);
    std::vector<uint8_t> entries(3 * 49);
    // The 147 bytes are all different, so an entry copied from a wrong offset cannot compare
    // equal.
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = static_cast<uint8_t>(i);
    sim->SetChannelData(80, entries);
    hw->SetImageCount(3);
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t count = 0;
    ASSERT_TRUE(hw->ReadImageDirectoryEntries(buffer, count));
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // Entries come over the wire as 49 bytes and are laid out 64 apart. The copy fills bytes 0
        // to 48 and the entry's own index follows at 52, so entry 2 starts at 128 and has its
        // index at 180.
        const uint8_t* entry = buffer.get() + 64 * i;
        EXPECT_EQ(std::memcmp(entry, entries.data() + 49 * i, 49), 0) << i;
        uint32_t index = 0;
        std::memcpy(&index, entry + 52, 4);
        EXPECT_EQ(index, i);
    }
    // A count out of bounds fails the call, and the result of the successful read must not survive
    // it: count goes to 0 and the buffer is released.
    hw->SetImageCount(70000);
    EXPECT_FALSE(hw->ReadImageDirectoryEntries(buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(VarnelholmTest, ShootingNeedsMultiShotPositionsForMultiShotTypes)
{
    ASSERT_EQ(Start(), 0);
    char text[64] = {};
    EXPECT_TRUE(hw->AbleToShoot(0, false, text, sizeof text, false));
    EXPECT_STREQ(text, "AbleToShoot() ");
    // Emptied so that the second text cannot contain anything of the first.
    text[0] = 0;
    // Type 2 asks for multi-shot positions, which this unit does not have; type 0 above did not
    // ask and got no MS entry at all.
    EXPECT_FALSE(hw->AbleToShoot(2, false, text, sizeof text, false));
    EXPECT_STREQ(text, "AbleToShoot() MS=F ");
}

TEST_F(VarnelholmTest, TheHostReleaseWaitsForTheCameraAtMostFortySeconds)
{
    ASSERT_EQ(Start(), 0);
    sim->SetBusyAlways(true);
    uint64_t before = rig.Now();
    // Running out of patience is not an error here: the call returns 0 after 40 s, and the picture
    // simply is not ready.
    EXPECT_EQ(hw->SendExposeCommand(false, -1), 0);
    EXPECT_GE(rig.Now() - before, 40000u);
    EXPECT_LT(rig.Now() - before, 41000u);
    EXPECT_FALSE(hw->IsPictureReady());
}

TEST_F(VarnelholmTest, TiffStripEndReadsOnlyInsideTheBytesRead)
{
    std::vector<uint8_t> tiff = CSimClassic::MakeTiff(100, 100);
    uint64_t strip = tiff.size();
    EXPECT_EQ(CVarnelholmHW::TiffStripEnd(tiff.data(), tiff.size(), 100000), strip);
    // The directory ends at 8 + 2 + 6 * 12 + 4 = 86 bytes, so 60 bytes cut it short. Whenever the
    // strips cannot be read the result is the third argument, which is also the upper bound for a
    // good one, as the next line shows.
    EXPECT_EQ(CVarnelholmHW::TiffStripEnd(tiff.data(), 60, 100000), 100000u);  // directory cut off
    EXPECT_EQ(CVarnelholmHW::TiffStripEnd(tiff.data(), tiff.size(), 1000), 1000u);
    std::vector<uint8_t> big = tiff;
    big[4] = big[5] = big[6] = big[7] = 0xFF;  // directory offset far outside
    EXPECT_EQ(CVarnelholmHW::TiffStripEnd(big.data(), big.size(), 100000), 100000u);
    big = tiff;
    // The file starts with "II" for little-endian; with this byte changed the mark is neither of
    // the two that TIFF knows.
    big[0] = 'M';
    EXPECT_EQ(CVarnelholmHW::TiffStripEnd(big.data(), big.size(), 100000), 100000u);
}

TEST_F(VarnelholmTest, DataChannelsStopAtTheStripEndAndNeverWritePastTheBuffer)
{
    // Below the image size, so that the image takes several reads and the stop has to work across
    // them.
    rig.SetMaxTransfer(16384);
    ASSERT_EQ(Start(), 0);
    // An image whose strips end at byte 40000 of 100000.
    std::vector<uint8_t> image = CSimClassic::MakeTiff(100, 199, 100000);
    ASSERT_EQ(image.size(), 100000u);
    sim->SetNextImage(image, 100, 199);
    ASSERT_EQ(hw->TakePicture(2, 0, 0, 1, -1, false), 0);
    rig.Advance(2000);
    // The fill value marks bytes that no read has touched.
    std::vector<uint8_t> read(100000, 0x11);
    rig.ClearWire();
    ASSERT_EQ(hw->ReadDataChannel(15, read.data(), 100000, 0), 0);
    uint32_t bytes = 0;
    for (const auto& record : rig.Wire())
        if (record.cdb[0] == 0x28)
            bytes += record.length;
    // Header, entry count, six entries of 12 bytes, the next-directory offset and two bytes for
    // each pixel: 39886. Reads go in blocks of 512, so up to 511 bytes more may cross the wire; 78
    // blocks make 39936.
    uint32_t stripEnd = 8 + 2 + 6 * 12 + 4 + 100 * 199 * 2;
    EXPECT_GE(bytes, stripEnd);
    EXPECT_LT(bytes, stripEnd + 512);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + stripEnd, read.begin()));
    EXPECT_EQ(read[stripEnd + 600], 0x11);  // beyond the strips nothing was read

    // Rounded tails of channels 8 and 13 land in a buffer of exactly the length.
    // Channel 8 reads from the start and sets the read offset; 13 continues from there.
    for (auto [channel, from] : {std::pair<int, size_t>{8, 0}, {13, 1024}}) {
        // The buffer has no spare room. 1000 bytes are read as 1024 on the wire, and the last 24
        // must not be copied into it.
        auto exact = std::make_unique<uint8_t[]>(1000);
        ASSERT_EQ(hw->ReadDataChannel(channel, exact.get(), 1000, 0), 0) << channel;
        EXPECT_EQ(std::memcmp(exact.get(), image.data() + from, 1000), 0) << channel;
    }
    // Each of the two reads moves the offset by its rounded length, not by the 1000 bytes asked
    // for.
    EXPECT_EQ(hw->GetHWState()->dataReadOffset, 1024u + 1024u);
}

TEST_F(VarnelholmTest, ReleasingWaitsForAFinishedImageButNotForever)
{
    ASSERT_EQ(Start(), 0);
    // An image still being written after 40 s: the slot is kept.
    ASSERT_GE(sim->CameraRelease(1000000), 0);
    hw->SetDataOffset(0);
    uint64_t before = rig.Now();
    hw->ReleaseImage();
    EXPECT_GE(rig.Now() - before, CVarnelholmHW::kReleaseWaitLimitMs);
    EXPECT_EQ(sim->Frees(), 0);
    EXPECT_EQ(CountLines("slot kept"), 1);
    EXPECT_EQ(sim->Slot(0).state, 1u);
    // The wait sleeps between its looks at the slots.
    EXPECT_GE(std::count(rig.Sleeps().begin(), rig.Sleeps().end(), 100u), 390);
}

TEST_F(VarnelholmTest, PictureReadyIsNotReadyOnAFailedOrEmptyCapturePage)
{
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(hw->TakePicture(2, 0, 0, 1, -1, false), 0);
    // Moves the clock past the exposure, so that a refusal below comes from the capture page.
    rig.Advance(1500);
    int status = 0;
    int percent = 0;
    backsim::sFault fault;
    fault.kind = backsim::sFault::eKind::kCheckCondition;
    fault.opcode = 0x5A;
    fault.senseKey = 5;
    fault.count = 2;  // both subpages of the one read
    back->AddFault(fault);
    // This call uses up both faults, so the next one gets the page itself and fails on its width
    // of 0.
    EXPECT_FALSE(hw->PictureReady(status, percent));
    sim->CapturePage()[2] = sim->CapturePage()[3] = 0;  // width 0
    EXPECT_FALSE(hw->PictureReady(status, percent));
    EXPECT_EQ(CountLines("CVarnelholmHW::PictureReady() 0 48"), 1);
}

TEST_F(VarnelholmTest, ClockAndCameraLog)
{
    ASSERT_EQ(Start(), 0);
    CX12_Date date;
    ASSERT_EQ(hw->GetDateTime(date), 0);
    EXPECT_EQ(date.year, 2008);
    EXPECT_EQ(date.month, 6);
    date.year = 2027;
    date.minute = 33;
    ASSERT_EQ(hw->SetDateTime(date), 0);
    // Year in the first two bytes, low byte first, and minute in byte 5. Only these two fields
    // were changed after reading the clock.
    EXPECT_EQ(sim->Date()[0] | sim->Date()[1] << 8, 2027);
    EXPECT_EQ(sim->Date()[5], 33);

    Restart();

    // The camera log of the newest backs; the camera's figure is capped.
    ASSERT_EQ(Start({}, 0, "Varnelho", "0412"), 0);
    hw->SetFirmware(204800);
    std::string log(0x100000, 'L');
    sim->SetChannelData(90, std::vector<uint8_t>(log.begin(), log.end()));
    sim->SetLogLength(0x100000);
    uint32_t length = 0;
    std::unique_ptr<char[]> text = hw->ReadCameraLog(length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, CVarnelholmHW::kCameraLogLimit);
    // strlen finds the end exactly at the reported length, so the buffer is terminated one byte
    // past the text.
    EXPECT_EQ(std::strlen(text.get()), CVarnelholmHW::kCameraLogLimit);
    // The length is input as well as output: 0 takes what the camera reports, up to the limit, and
    // a larger request than the log holds gives a null pointer and length 0.
    length = 0x100000 + 512;  // asks for more than there is: nothing
    EXPECT_EQ(hw->ReadCameraLog(length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(VarnelholmTest, TheSystemStatusPageFeedsTheExposureValuesTheBodyReports)
{
    struct sCase {
        const char* name;
        // Bit 0x4000 lets shutter values through and 0x2000 apertures. Reports are expected
        // shutter first. Code 255 stands for no value in either field, whereas shutter code 253 is
        // reported as 1/0.
        uint32_t cameraCaps;
        int shutterCode;
        uint8_t apertureCode;
        std::vector<std::pair<char, uint32_t>> reports;
    };
    const sCase cases[] = {
        // The nine-bit code: -12 is two seconds, not the 500 its low byte would make it.
        {"both reported", 0x6000, -12, 72, {{'S', ShutterCodeToExposureTime(-12)}, {'A', F(8, 1)}}},
        {"a short time", 0x6000, 84, 72, {{'S', F(1, 125)}, {'A', F(8, 1)}}},
        {"the body reports neither", 0, -12, 72, {}},
        {"shutter only", 0x4000, -12, 72, {{'S', ShutterCodeToExposureTime(-12)}}},
        {"the special setting 1/0 counts", 0x6000, 253, 255, {{'S', F(1, 0)}}},
        {"no values", 0x6000, 255, 255, {}},
    };
    // Pins the conversion to a plain number, since the table uses the same function for its
    // expected values.
    EXPECT_EQ(ShutterCodeToExposureTime(-12), F(2, 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartOnSystemStatus(), 0);
        hw->SetBody(143, c.cameraCaps);
        sim->SetExposureCodes(c.shutterCode, c.apertureCode);
        camera.reports.clear();
        ASSERT_EQ(hw->PollStatus(1, 0), 0);
        EXPECT_EQ(camera.reports, c.reports);
        // The same page again reaches no setter.
        camera.reports.clear();
        ASSERT_EQ(hw->PollStatus(1, 0), 0);
        EXPECT_TRUE(camera.reports.empty());
        // A new shutter value asks for a settings read where the body reports it.
        hw->ClearSettingsChanged();
        // Chooses a code that differs from the current one in every case, so the page always holds
        // a new shutter value.
        sim->SetExposureCodes(c.shutterCode == 84 ? 60 : 84, c.apertureCode);
        ASSERT_EQ(hw->PollStatus(1, 0), 0);
        EXPECT_EQ(hw->IsSettingsChanged(), (c.cameraCaps & 0x4000) != 0);
        Restart();
    }
}

TEST_F(VarnelholmTest, TheSystemStatusPageFeedsTheBodyMirror)
{
    ASSERT_EQ(StartOnSystemStatus(), 0);
    hw->SetBody(143, 0);
    // Exposure mode 3, light meter 2, symbol values 2 and 1 with the flag, focus index 6.
    sim->SetModesWord(0x16 | 3u << 8 | 2u << 11 | 6u << 16);
    // Flag bits 1, 2 and 5 come out as the ones in entries 0, 1 and 3 of the symbols. The values
    // 2, 1 and the flag from the modes word fill entries 5 to 7, and the focus index 6 is entry 8.
    sim->SetExposureCodes(84, 72, 0x26);  // symbol flags: bits 1, 2 and 5
    sim->SetTetheredState(3);
    sim->SetButtons(0x11);
    sim->SetBattery(4);
    sim->SetErrorNumber(17);
    sim->SetColour(5600, -3);
    sim->SetBodyTemperature(0x1900);
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    // A reference into the object's mirror, so the checks after the second poll read the new state
    // through it.
    const sCameraBodyState& body = *hw->GetBodyState();
    EXPECT_EQ(body.exposureMode, 3);
    EXPECT_EQ(body.lightmeterMode, 2);
    EXPECT_EQ(body.focusMode, 3);
    // The word is 15 here: bit 3 is set on top of the low three bits.
    EXPECT_EQ(hw->GetFocusModeWord(), 1u << 3 | 7u);
    const uint8_t symbols[9] = {1, 1, 0, 1, 0, 2, 1, 1, 6};
    EXPECT_EQ(std::vector<uint8_t>(body.symbols, body.symbols + 9), std::vector<uint8_t>(symbols, symbols + 9));
    EXPECT_EQ(body.tetheredState, 3);
    EXPECT_EQ(body.buttonState, 0x11);
    EXPECT_EQ(body.batteryState, 4);
    EXPECT_EQ(body.errorNo, 17);
    EXPECT_EQ(body.colorTemp, 5600);
    EXPECT_EQ(body.colorTint, -3);
    EXPECT_EQ(body.temperature, 0x1900);
    EXPECT_TRUE(hw->IsSettingsChanged());

    // A focus index the body does not use leaves the focus mode; the symbols follow it.
    hw->SetBody(143, 0);
    // Exposure mode and light meter stay as they were and the symbol bits are dropped, so the
    // focus index is the change of interest.
    sim->SetModesWord(3u << 8 | 2u << 11 | 5u << 16);
    ASSERT_EQ(hw->PollStatus(1, 0), 0);
    EXPECT_EQ(body.focusMode, 3);
    EXPECT_EQ(body.symbols[8], 5);
}

TEST_F(VarnelholmTest, ShootingChecksTheLensAndTheShutterWhereTheBodySaysSo)
{
    struct sCase {
        // The checks run lens first, then shutter, and the text stops at the first failure: a lens
        // that is not there gives "L=F " with no shutter entry. The lens check is left out while
        // the settings are not valid, type 130 skips the shutter check, and type 250 skips both.
        const char* name;
        uint32_t bodyType;
        bool valid;
        uint32_t cameraCaps;
        bool checkLens;
        uint32_t shutter;
        bool able;
        const char* text;
    };
    const sCase cases[] = {
        {"lens checked and there", 143, true, 0x2, true, F(1, 125), true, "AbleToShoot() L=T S=T "},
        {"lens checked and missing", 143, true, 0, true, F(1, 125), false, "AbleToShoot() L=F "},
        {"lens not asked", 143, true, 0, false, F(1, 125), true, "AbleToShoot() L=T S=T "},
        {"no shutter value", 143, true, 0x2, true, F(1, 0), false, "AbleToShoot() L=T S=F "},
        {"settings not read", 143, false, 0, true, F(1, 125), true, "AbleToShoot() S=T "},
        {"a body without events", 130, true, 0, false, 0, true, "AbleToShoot() L=T "},
        {"the black-box body", 250, true, 0, true, 0, true, "AbleToShoot() "},
    };
    sSimClassicSetup setup;
    setup.firmware = 250;  // firmware that reports body events
    ASSERT_EQ(Start(setup), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw->SetBody(c.bodyType, c.cameraCaps, 0, c.valid);
        hw->SetShutterValue(c.shutter);
        char text[64] = {};
        EXPECT_EQ(hw->AbleToShoot(0, c.checkLens, text, sizeof text, false), c.able);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(VarnelholmTest, TheRemainingTimeOfACameraExposureIsToldWhereTheBodyKnowsIt)
{
    struct sCase {
        // Bit 12, bit 10 or a body with events is enough to know the exposure. The 2000 ms
        // exposure less 500 elapsed leaves 1500. With a minimum of 3000, or after 2500 ms, the
        // answer is 0.
        const char* name;
        uint32_t cameraCaps;
        uint32_t bodyType;
        uint32_t minimum;
        uint32_t elapsed;
        uint32_t remaining;
    };
    const sCase cases[] = {
        {"exposure time from the capture page", 1u << 12, 130, 1000, 500, 1500},
        {"host sets the shutter", 1u << 10, 130, 1000, 500, 1500},
        {"body events", 0, 143, 1000, 500, 1500},
        {"the body tells nothing", 0, 130, 1000, 500, 0},
        {"shorter than the minimum", 1u << 12, 130, 3000, 500, 0},
        {"already over", 1u << 12, 130, 1000, 2500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartOnSystemStatus(), 0);
        hw->SetBody(c.bodyType, c.cameraCaps);
        // The camera object and the simulator both say two seconds, which the queue entry must
        // hold as 2000 ms.
        camera.shutter = F(2, 1);
        ASSERT_EQ(sim->CameraRelease(2000), 0);
        ASSERT_EQ(hw->PollStatus(1, 0), 0);
        ASSERT_EQ(hw->GetRemoteCount(), 1u);
        EXPECT_EQ(hw->GetRemote(0).exposureMs, 2000u);
        rig.Advance(c.elapsed);
        // Goes in as the minimum and comes back as the remaining time.
        uint32_t remaining = c.minimum;
        EXPECT_EQ(hw->GetRemoteExposureCount(true, nullptr, &remaining), 1);
        EXPECT_EQ(remaining, c.remaining);
        Restart();
    }
}

TEST_F(VarnelholmTest, TheExposureTimeIsWrittenWhereTheBodyTakesItFromTheCapturePage)
{
    struct sCase {
        const char* name;
        uint32_t bodyType;
        bool valid;
        uint32_t cameraCaps;
        bool written;
    };
    const sCase cases[] = {
        {"from the capture page", 143, true, 1u << 12, true},
        {"the body has its own", 143, true, 0, false},
        {"settings not read", 143, false, 1u << 12, false},
        {"the black-box body", 250, true, 1u << 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(), 0);
        hw->SetBody(c.bodyType, c.cameraCaps, 0, c.valid);
        hw->SetExposureTime(4000);
        // The host keeps the new time in every case; only the write to the page depends on the
        // body.
        EXPECT_EQ(hw->GetCaptureSettings()->exposureTime, 4000u);
        std::vector<uint8_t> page = Written(0x23);
        // Start writes no page 0x23, so an empty result means that SetExposureTime wrote none
        // either.
        EXPECT_EQ(!page.empty(), c.written);
        if (c.written) {
            EXPECT_EQ(Le32(page, 30), 4000u);
            EXPECT_EQ(Le16(page, 54), 100) << "the rest of the page as read";
        }
        Restart();
    }
}

TEST_F(VarnelholmTest, ALinkThatDropsBeforeTheBackWasInitialisedForgetsTheBody)
{
    for (bool initialised : {false, true}) {
        SCOPED_TRACE(initialised ? "initialised" : "not initialised");
        ASSERT_EQ(Start(), 0);
        // Type 130 differs from the 143 a reset mirror holds, so the reset can be seen.
        hw->SetBody(130, 0);
        if (!initialised)
            hw->ClearAfterSettingsRead();
        camera.reports.clear();
        // Once the link is down the object is no longer identified either way. Only a back that
        // was not yet initialised also tells the camera zero for shutter and aperture.
        hw->SetInterface(CCameraHW::LinkDownMarker());
        EXPECT_FALSE(hw->IsIdentified());
        if (initialised) {
            EXPECT_TRUE(camera.reports.empty());
            EXPECT_EQ(hw->GetBodyType(), 130);
        } else {
            EXPECT_EQ(camera.reports, (std::vector<std::pair<char, uint32_t>>{{'S', 0}, {'A', 0}}));
            EXPECT_EQ(hw->GetBodyType(), 143) << "the mirror is reset";
        }
        Restart();
    }
}

TEST_F(VarnelholmTest, TheCameraSideReleaseNeedsTheBodysRemoteReleaseBit)
{
    // The capability is bit 31 of the camera word. Without it the call returns -8 and no release
    // goes out on the wire.
    for (uint32_t caps : {0x80000000u, 0u}) {
        SCOPED_TRACE(caps);
        ASSERT_EQ(Start(), 0);
        hw->SetBody(130, caps);
        EXPECT_EQ(hw->SupportsRemoteRelease(), caps != 0);
        EXPECT_EQ(hw->TakePictureFromCamera(false), caps != 0 ? 0 : -8);
        EXPECT_EQ(CountE1(0, 1), caps != 0 ? 1 : 0);
        Restart();
    }
}

TEST_F(VarnelholmTest, VersionsSensorModeAndLiveVideoCapabilities)
{
    sSimClassicSetup setup;
    setup.versionBytes[0] = 0;  // version 23 is not reported
    ASSERT_EQ(Start(setup), 0);
    // The map starts with an unrelated entry to show that the call adds to it and clears nothing.
    std::map<int, uint32_t> versions = {{40, 9}};
    hw->GetVersionInfos(versions);
    EXPECT_EQ(versions, (std::map<int, uint32_t>{
                            {19, 200}, {20, 0x0101}, {21, 0x0202}, {22, 0x0303}, {24, 5}, {26, 0x00C0FFEE}, {40, 9}}));

    struct sModeCase {
        uint8_t sensorType;
        uint32_t firmware;
        uint8_t longPage;
        bool flag;
    };
    // Sensor type 6 has the flag from firmware 166 on; 165 needs the long capture page as well,
    // and 160 lacks it even with that page. Type 8 does not get it at 200.
    const sModeCase modes[] = {
        {6, 166, 0, true}, {6, 165, 1, true}, {6, 165, 0, false}, {6, 160, 1, false}, {8, 200, 1, false},
    };
    for (const auto& c : modes) {
        // The sensor type is widened to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << "sensor " << int{c.sensorType} << " firmware " << c.firmware);
        // Taken down at the start of each round, not at the end, so the last link stays up for the
        // live-video cases below.
        Restart();
        sSimClassicSetup unit;
        unit.sensorType = c.sensorType;
        ASSERT_EQ(Start(unit), 0);
        hw->SetFirmware(c.firmware);
        hw->GetSensorUnitInfo()->longCapturePage = c.longPage;
        EXPECT_EQ(hw->GetSensorModeFlag(), c.flag);
    }

    struct sVideoCase {
        uint32_t bodyType;
        uint32_t liveVideoCaps;
        uint32_t mask;
        bool capable;
    };
    // Bit 0 of the word must be set along with the bit asked for: 0x8 alone is not enough for mask
    // 0x8. Type 250 has no live video whatever the word says.
    const sVideoCase videos[] = {
        {143, 0x9, 0x8, true}, {143, 0x9, 0x2, false}, {143, 0x8, 0x8, false}, {250, 0x9, 0x8, false},
    };
    for (const auto& c : videos) {
        SCOPED_TRACE(testing::Message() << "body " << c.bodyType << " caps " << c.liveVideoCaps << " mask " << c.mask);
        hw->SetBody(c.bodyType, 0, c.liveVideoCaps);
        EXPECT_EQ(hw->HasLiveVideoCapability(c.mask), c.capable);
        EXPECT_EQ(hw->GetLiveVideoCode(), c.bodyType != 250 && (c.liveVideoCaps & 1) ? 65 : 0);
    }
}

TEST_F(VarnelholmTest, TheDisplayMessageIsTakenOnceAndCutToTheBuffer)
{
    ASSERT_EQ(Start(), 0);
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(hw->TakeDisplayMessage(buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 'x') << "nothing written without a message";
    hw->AppendReadSummary("RD(16384 T F)");
    char small[6];
    std::memset(small, 'x', sizeof small);
    // The length includes the terminator, so 5 leaves room for four characters.
    ASSERT_TRUE(hw->TakeDisplayMessage(small, 5));
    EXPECT_STREQ(small, "RD(1");
    EXPECT_EQ(small[5], 'x') << "nothing past the given length";
    // The message counts as taken although only four of its 13 characters were delivered; the rest
    // is not kept for another call.
    EXPECT_FALSE(hw->TakeDisplayMessage(buffer, sizeof buffer));
    hw->AppendReadSummary("RD(8)");
    ASSERT_TRUE(hw->TakeDisplayMessage(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "RD(8)");
}

}  // namespace
