// The camera-link object against the simulated back on the simulated clock:
// identification, page exchanges with their waits, busy queries, raw blocks, tether and
// control bytes, features, and the base answers of the operation table.
#include "LinkFixture.h"
#include "camera/link/CameraHW.h"
#include "camera/link/ModePages.h"
#include "core/foundation/Progress.h"

#include <cstring>

namespace {

using backsim::sFault;

// Runs the base camera object over a task transport against the simulated back, with clock and
// sleep both taken from the rig, so that a wait of a minute passes in simulated time.
// CTestCameraHW supplies the records that the base operations work on and opens some inner state,
// which lets a test choose firmware, identity and sensor values directly. The fixture connects the
// transport and attaches it to the object; a test then prepares answers or faults on the back,
// calls an operation and compares its result, the recorded commands and often the time passed.
// Faults wait on the back until commands use them up, so they are added just before the call they
// are meant for.
class CTestCameraHW : public CCameraHW {
public:
    using CCameraHW::CCameraHW;
    sHWState* GetHWState() override { return records ? &state : nullptr; }
    sDeviceIdentity* GetDeviceIdentity() override { return records ? &identity : nullptr; }
    sSensorUnitInfo* GetSensorUnitInfo() override { return records ? &unit : nullptr; }
    sCaptureSettings* GetCaptureSettings() override { return records ? &settings : nullptr; }
    int GetSensorType() override { return sensorType; }
    double GetMaxIso() override { return maxIso; }
    int SetDisplayText(const char* text) override
    {
        displayText = text;
        return 0;
    }
    void SetIdentified(bool identified) { identified_ = identified; }
    void MarkEepromWritten() { eepromWritten_ = true; }

    // Setting this to false makes all four record getters answer null, which is how the tests
    // reach the results for an object without records: -8 from QueryBusy and 2 from AwaitReady.
    bool records = true;
    sHWState state;
    sDeviceIdentity identity;
    sSensorUnitInfo unit;
    sCaptureSettings settings;
    int sensorType = 0;
    double maxIso = 0;
    std::string displayText;
};

// The position of a row decides the generation: the first gives 1, the second and third both give
// 3. Generation 4 needs no row, because its product name is matched without one.
const std::array<std::string, 3> kRows = {"EarlyBack 22", "Camera 3", "Varnelholm V3"};

class CameraHWTest : public LinkFixture {
protected:
    // The product rows are static and shared by every camera object, so they are set before the
    // object is made and taken back in TearDown.
    void SetUp() override
    {
        LinkFixture::SetUp();
        CCameraHW::SetProductRows(kRows);
        transport = Connect();
        hw = std::make_unique<CTestCameraHW>(nullptr);
        Attach(*hw);
    }
    // The camera object holds a plain pointer to the transport, so it has to go first.
    void TearDown() override
    {
        hw.reset();
        transport.reset();
        CCameraHW::SetProductRows(std::nullopt);
        LinkFixture::TearDown();
    }
    // Clock and sleep are replaced before the interface is set, so nothing done while attaching
    // can fall back on real time.
    void Attach(CCameraHW& camera)
    {
        camera.SetClock([this] { return static_cast<uint32_t>(rig.Now()); });
        camera.SetSleep([this](uint32_t ms) { rig.Advance(ms); });
        camera.SetInterface(transport.get());
    }
    static std::vector<uint8_t> Inquiry(const std::string& vendor, const std::string& product,
                                        const std::string& revision)
    {
        // The layout is that of a standard SCSI inquiry answer: vendor at byte 8, product at 16,
        // revision at 32. Short texts are filled up with spaces and long ones cut to the width of
        // the field.
        std::vector<uint8_t> data(96, 0);
        auto put = [&](size_t at, size_t width, const std::string& text) {
            for (size_t i = 0; i < width; ++i)
                data[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        };
        put(8, 8, vendor);
        put(16, 16, product);
        put(32, 4, revision);
        return data;
    }
    /// Identifies the back as the given product with firmware in the identity record.
    void Identify(const std::string& product, const std::string& revision, uint32_t firmware = 300)
    {
        back->SetInquiry("VARNELHO", product, revision);
        ASSERT_TRUE(hw->CheckDevice(false));
        hw->SetIdentified(true);
        // The record is filled in after CheckDevice because setting the protocol clears its valid
        // flag. The wire log is emptied last, so that a test finds its own first command at index
        // 0.
        hw->identity.valid = 1;
        hw->identity.firmwareVersion = firmware;
        rig.ClearWire();
    }

    std::unique_ptr<CHWInterfaceSCSITaskMac> transport;
    std::unique_ptr<CTestCameraHW> hw;
};

TEST_F(CameraHWTest, InquiryAnswersAreJudgedByVendorProductAndRevision)
{
    struct sCase {
        const char* name;
        std::vector<uint8_t> data;
        bool accepted;
        int link;
        int generation;
        bool starting;
    };
    auto withX = Inquiry("VARNELHO", "Varnelho", "0412");
    // Byte 24 directly follows the eight letters of the product name, so this checks that a longer
    // name starting the same way is not taken for it.
    withX[24] = 'x';
    // Revision 100 is where link protocol 1 begins for the older products, and 99 still gives 2.
    // The newest generation gets link 1 even at revision 12. A revision of zero or without digits
    // means the camera is still starting.
    const sCase cases[] = {
        {"newest generation", Inquiry("VARNELHO", "Varnelho", "0412"), true, 1, 4, false},
        {"vendor in lower case", Inquiry("varnelho", "Varnelho", "0012"), true, 1, 4, false},
        {"other vendor", Inquiry("VARNELHX", "Varnelho", "0412"), false, 0, 0, false},
        {"product followed by x", withX, false, 0, 0, false},
        {"product in lower case", Inquiry("VARNELHO", "varnelho", "0412"), false, 0, 0, false},
        {"revision 99", Inquiry("VARNELHO", "EarlyBack 22", "0099"), true, 2, 1, false},
        {"revision 100", Inquiry("VARNELHO", "EarlyBack 22", "0100"), true, 1, 1, false},
        {"starting", Inquiry("VARNELHO", "EarlyBack 22", "0"), true, 2, 1, true},
        {"no digits", Inquiry("VARNELHO", "Camera 3", "abc"), true, 2, 3, true},
        {"row 3", Inquiry("VARNELHO", "Varnelholm V3", "0150"), true, 1, 3, false},
    };
    for (const auto& c : cases) {
        CTestCameraHW camera(nullptr);
        Attach(camera);
        // Starting out as true shows that the flag is written for refused answers too, since those
        // cases expect false.
        bool starting = true;
        EXPECT_EQ(camera.CheckDeviceResponse(c.data.data(), 96, false, &starting), c.accepted) << c.name;
        EXPECT_EQ(camera.GetLinkProtocol(), c.link) << c.name;
        EXPECT_EQ(camera.GetProtocolGeneration(), c.generation) << c.name;
        EXPECT_EQ(starting, c.starting) << c.name;
        if (c.accepted) {
            EXPECT_EQ(std::memcmp(camera.GetInquiryData(), c.data.data(), 64), 0) << c.name;
        }
        camera.SetInterface(nullptr);
    }
    CTestCameraHW camera(nullptr);
    auto good = Inquiry("VARNELHO", "Varnelho", "0412");
    // The product field ends at byte 32, which makes 32 the shortest length accepted. The caller
    // may pass null when it does not want the starting flag.
    EXPECT_FALSE(camera.CheckDeviceResponse(good.data(), 31, false, nullptr));
    EXPECT_TRUE(camera.CheckDeviceResponse(good.data(), 32, false, nullptr));
}

TEST_F(CameraHWTest, WithoutCatalogueRowsOnlyTheFixedRowMatches)
{
    CCameraHW::SetProductRows(std::array<std::string, 3>{});
    auto early = Inquiry("VARNELHO", "EarlyBack 22", "0412");
    // The lookup takes a pointer to the product field, not to the start of the answer, hence the
    // 16. Code 0 means that no row matched.
    EXPECT_EQ(CCameraHW::LookupProductCode(early.data() + 16), 0);
    auto newest = Inquiry("VARNELHO", "Varnelho", "0412");
    EXPECT_EQ(CCameraHW::LookupProductCode(newest.data() + 16), 4);
}

TEST_F(CameraHWTest, TheLogLineCarriesTheAnswerAsEscapedText)
{
    std::vector<uint8_t> zeros(96, 0);
    hw->CheckDeviceResponse(zeros.data(), 96, false, nullptr);
    EXPECT_EQ(CountLines("CheckDeviceResponse(96 \"\") Not OK"), 1);

    std::vector<uint8_t> odd = {'A', '%', 's', '\\', 0x01, 0xFF, 0, 0};
    hw->CheckDeviceResponse(odd.data(), static_cast<uint32_t>(odd.size()), false, nullptr);
    // The count is the full length, 8, but the two zeros at the end are left out of the text.
    // Percent and backslash are escaped as well, so a backslash in the log always begins an
    // escape.
    EXPECT_EQ(CountLines("CheckDeviceResponse(8 \"A\\25s\\5C\\01\\FF\") Not OK"), 1);

    // At three or more characters for each byte, 600 bytes would need at least 1800. The text is
    // cut to keep the line below 520, yet the closing quote and the verdict must still be there.
    std::vector<uint8_t> many(600, 0x01);
    hw->CheckDeviceResponse(many.data(), 600, false, nullptr);
    auto lines = gDebugManager->GetLogLines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_NE(last.find("CheckDeviceResponse(600 \"\\01"), std::string::npos);
    EXPECT_NE(last.find("\") Not OK"), std::string::npos);
    EXPECT_LT(last.size(), 520u);
}

TEST_F(CameraHWTest, StartingCameraIsAskedEverySecondForThirtySeconds)
{
    back->SetInquiry("VARNELHO", "EarlyBack 22", "0412");
    // Two starting answers and then a real one make three inquiries, with a one-second pause after
    // each of the first two.
    back->SetStartingAnswers(2);
    uint64_t start = rig.Now();
    EXPECT_TRUE(hw->CheckDevice(false));
    EXPECT_EQ(CountWire(0x12), 3);
    EXPECT_GE(rig.Now() - start, 2000u);
    EXPECT_EQ(hw->GetLinkProtocol(), 1);

    rig.ClearWire();
    back->SetStartingAnswers(1000);
    start = rig.Now();
    // A camera that never finishes starting is asked once and then again after each of 30 pauses,
    // 31 times in all. The check still succeeds, so true does not mean that the camera has
    // started.
    EXPECT_TRUE(hw->CheckDevice(false));
    EXPECT_EQ(CountWire(0x12), 31);
    EXPECT_GE(rig.Now() - start, 30000u);
    EXPECT_LT(rig.Now() - start, 31000u);
}

TEST_F(CameraHWTest, KeptDeviceFailsWhenTheLinkProtocolChanged)
{
    back->SetInquiry("VARNELHO", "EarlyBack 22", "0150");
    ASSERT_TRUE(hw->CheckDevice(false));
    EXPECT_TRUE(hw->CheckDevice(true));
    back->SetInquiry("VARNELHO", "EarlyBack 22", "0050");
    // Revision 50 means link protocol 2, where the kept device had 1. The check fails, but the
    // object has already taken over the new protocol.
    EXPECT_FALSE(hw->CheckDevice(true));
    EXPECT_EQ(hw->GetLinkProtocol(), 2);
    back->SetInquiry("ACME", "EarlyBack 22", "0050");
    EXPECT_FALSE(hw->CheckDevice(false));
    hw->SetInterface(nullptr);
    EXPECT_FALSE(hw->CheckDevice(false));
}

TEST_F(CameraHWTest, SameDeviceIsJudgedByTheInquiryAnswer)
{
    Identify("EarlyBack 22", "0150");
    int product = -1;
    EXPECT_TRUE(hw->IsSameCameraDevice(transport.get(), &product));
    // An identical answer leaves the product untouched. It is filled in once the answer differs,
    // even if only the revision changed and the device still counts as the same, as the last case
    // shows.
    EXPECT_EQ(product, -1);
    back->SetInquiry("VARNELHO", "Camera 3", "0150");
    EXPECT_FALSE(hw->IsSameCameraDevice(transport.get(), &product));
    EXPECT_EQ(product, 3);
    back->SetInquiry("VARNELHO", "EarlyBack 22", "0151");
    EXPECT_TRUE(hw->IsSameCameraDevice(transport.get(), &product));
    EXPECT_EQ(product, 1);
}

TEST_F(CameraHWTest, ProtocolSetsSpacingAndBusyReadCheck)
{
    Identify("Varnelho", "0412");
    EXPECT_EQ(transport->GetMinimumSpacing(), 2);
    EXPECT_TRUE(transport->IsBusyReadCheckDisabled());
    EXPECT_EQ(hw->identity.valid, 1);  // set by Identify after the check
    hw->state.lastStatusPoll = 77;
    // Changing the protocol drops what belonged to the old link: the spacing, the busy-read
    // setting, the validity of the identity and the time of the last status poll. Code that relies
    // on the identity has to fill it in again afterwards.
    hw->SetProtocol(0, 0);
    EXPECT_EQ(transport->GetMinimumSpacing(), 0);
    EXPECT_FALSE(transport->IsBusyReadCheckDisabled());
    EXPECT_EQ(hw->identity.valid, 0);
    EXPECT_EQ(hw->state.lastStatusPoll, 0u);
}

TEST_F(CameraHWTest, BusyQueryIsRateLimitedUnlessForced)
{
    int error = 0;
    back->SetBusyQueries(1);
    EXPECT_TRUE(hw->QueryBusy(error, false));
    EXPECT_EQ(rig.Wire()[0].cdb, (std::vector<uint8_t>{0xDF, 0, 0, 0, 2, 0}));
    // No time has passed since the first query, so this one repeats the earlier answer without
    // sending a command. The forced query goes out and finds the back ready, since only one busy
    // answer was prepared.
    EXPECT_TRUE(hw->QueryBusy(error, false));
    EXPECT_EQ(CountWire(0xDF), 1);
    EXPECT_FALSE(hw->QueryBusy(error, true));
    EXPECT_EQ(CountWire(0xDF), 2);
    EXPECT_EQ(error, 0);
    sFault fault;
    fault.kind = sFault::eKind::kCheckCondition;
    fault.senseKey = 2;
    back->AddFault(fault);
    // False alone does not mean ready: a failed query answers false too, and only an error of 0
    // tells the two apart.
    EXPECT_FALSE(hw->QueryBusy(error, true));
    EXPECT_EQ(error, -2);
    hw->records = false;
    EXPECT_FALSE(hw->QueryBusy(error, true));
    EXPECT_EQ(error, -8);
}

TEST_F(CameraHWTest, AwaitReadyGivesUpAfterItsTimeOut)
{
    back->SetBusyQueries(1 << 30);
    uint64_t start = rig.Now();
    EXPECT_EQ(hw->AwaitReady(5000, true), -5);
    uint64_t passed = rig.Now() - start;
    // The limit is checked between pauses, so the wait may run over by about one 35 ms pause. The
    // same pause bounds the queries: 5045 / 35 is 144, plus the first one makes 145.
    EXPECT_GT(passed, 5000u);
    EXPECT_LT(passed, 5045u);
    EXPECT_LE(CountWire(0xDF), 5045 / 35 + 1);
    EXPECT_EQ(CountLines("one minute!"), 0);

    // Only a wait that lasts beyond a minute writes the extra line, and only once, although this
    // one goes on for ten seconds more.
    EXPECT_EQ(hw->AwaitReady(70000, true), -5);
    EXPECT_EQ(CountLines("CCameraHW::AwaitReady(70000 T) one minute!"), 1);
}

TEST_F(CameraHWTest, AwaitReadyWaitsOutBusyAndAccountsTheTime)
{
    back->SetBusyQueries(3);
    EXPECT_EQ(hw->AwaitReady(5000, false), 0);
    // Three busy answers and the ready one make four queries.
    EXPECT_EQ(CountWire(0xDF), 4);
    EXPECT_GE(hw->state.readyWaitTotal, 70u);  // a 35 ms pause before and after
    rig.ClearWire();
    uint32_t before = hw->state.readyWaitTotal;
    EXPECT_EQ(hw->AwaitReady(5000, true), 0);
    EXPECT_EQ(CountWire(0xDF), 1);
    // A back that is ready at once adds nothing to the waiting time when the second argument is
    // true.
    EXPECT_EQ(hw->state.readyWaitTotal, before);
    hw->records = false;
    // Without records the answer is 2, so a caller must not take every result other than 0 for a
    // time-out.
    EXPECT_EQ(hw->AwaitReady(5000, true), 2);
}

TEST_F(CameraHWTest, ReadModePageMapsStatusesToResults)
{
    Identify("Varnelho", "0412");
    back->SetPage(0x22, 1, std::vector<uint8_t>(42, 0));
    CModePageMemory2 memory;
    EXPECT_EQ(hw->ReadModePage(memory, 0x22), 0);  // obsolete on generation 4, still read
    EXPECT_TRUE(memory.HasBuffer());

    sFault gone;
    gone.kind = sFault::eKind::kTaskStatus;
    gone.status = 4;
    back->AddFault(gone);
    CModePageDeviceID2 device;
    back->SetPage(0x20, 1, std::vector<uint8_t>(33, 1));
    EXPECT_EQ(hw->ReadModePage(device, 0x20), -18);
    // The failure above marked the device as gone on the transport. Unless the mark is taken away,
    // the next read would not get to the fault prepared for it.
    transport->SetDeviceDisappeared(false);

    sFault failed = gone;
    failed.status = 3;
    failed.count = 2;  // the read asks again with subpage 2
    back->AddFault(failed);
    EXPECT_EQ(hw->ReadModePage(device, 0x20), -2);
    hw->SetInterface(nullptr);
    EXPECT_EQ(hw->ReadModePage(device, 0x20), -1);
}

TEST_F(CameraHWTest, WriteModePageRetriesADeliveryFailureOnlyWhenAsked)
{
    back->SetPage(0x26, 1, std::vector<uint8_t>(28, 0));
    CModePageLiveVideoCF page;
    // The page has to be read first, because a page object without a buffer has nothing to write;
    // the last check shows that it fails with -2.
    ASSERT_EQ(hw->ReadModePage(page, 0x26), 0);
    sFault fault;
    fault.kind = sFault::eKind::kTaskStatus;
    // Tying the fault to the page write keeps it from being used up by another command, such as a
    // busy query.
    fault.opcode = 0x55;
    fault.status = 5;
    back->AddFault(fault);
    rig.ClearWire();
    EXPECT_EQ(hw->WriteModePage(page, 0x26, true), 0);
    EXPECT_EQ(CountWire(0x55), 2);

    back->AddFault(fault);
    rig.ClearWire();
    // A write the camera never received is a failure, not a success.
    EXPECT_EQ(hw->WriteModePage(page, 0x26, false), -2);
    EXPECT_EQ(CountWire(0x55), 1);
    EXPECT_EQ(CountWire(0xDF), 0);

    CModePageSystemStatus empty;
    EXPECT_EQ(hw->WriteModePage(empty, 0x33, false), -2);
}

TEST_F(CameraHWTest, RawBlocksCarryAddressIndexAndLength)
{
    Identify("EarlyBack 22", "0150");
    std::vector<uint8_t> data(0x010203);
    // Far beyond the back's memory: it answers with a check condition.
    EXPECT_EQ(hw->SendRawCommand(9, 0xE1234567, 0x010203, data.data()), -1);
    // The address takes three bytes, so 0xE1234567 goes out as 23 45 67 and its top byte is lost.
    // Byte 2 holds the index and bytes 6 to 8 the length, high byte first.
    EXPECT_EQ(rig.Wire()[0].cdb, (std::vector<uint8_t>{0x28, 0x01, 9, 0x23, 0x45, 0x67, 0x01, 0x02, 0x03, 0x07}));
    EXPECT_EQ(rig.Wire()[0].direction, eScsiDirection::kFromDevice);

    back->Memory(6) = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t header[4] = {};
    EXPECT_EQ(hw->SendRawCommand(6, 4, 4, header), 0);
    EXPECT_EQ(header[0], 5);
    uint8_t block[4] = {9, 9, 9, 9};
    EXPECT_EQ(hw->SendRawWriteCommand(0x50, 2, 4, block), 0);
    // Writing at address 2 of an empty block fills the two bytes before it with zeros.
    EXPECT_EQ(back->Memory(0x50), (std::vector<uint8_t>{0, 0, 9, 9, 9, 9}));

    sFault fault;
    fault.kind = sFault::eKind::kCheckCondition;
    fault.senseKey = 5;
    back->AddFault(fault);
    // The same check condition gives -1 for a read but -3 for a write.
    EXPECT_EQ(hw->SendRawCommand(6, 0, 4, header), -1);
    back->AddFault(fault);
    EXPECT_EQ(hw->SendRawWriteCommand(6, 0, 4, block), -3);

    // With link protocol 0 the raw and control commands are refused before anything is sent, which
    // the empty wire log confirms.
    hw->SetProtocol(0, 0);
    rig.ClearWire();
    EXPECT_EQ(hw->SendRawCommand(6, 0, 4, header), -1);
    EXPECT_EQ(hw->SendRawWriteCommand(6, 0, 4, block), -1);
    EXPECT_EQ(hw->SendControlCommand(1), -1);
    EXPECT_TRUE(rig.Wire().empty());
}

TEST_F(CameraHWTest, SlowSmallWritesFail)
{
    Identify("EarlyBack 22", "0150");
    struct sCase {
        uint32_t length;
        int16_t result;
    };
    // Both writes take six seconds. Below 1000 bytes that counts as a failure, while from 1000 on
    // the same delay is accepted.
    for (const sCase& c : {sCase{999, -2}, sCase{1000, 0}}) {
        std::vector<uint8_t> data(c.length, 1);
        sFault slow;
        slow.kind = sFault::eKind::kSlow;
        slow.durationMs = 6000;
        back->AddFault(slow);
        EXPECT_EQ(hw->SendRawWriteCommand(9, 0, c.length, data.data()), c.result) << c.length;
    }
}

TEST_F(CameraHWTest, WriteAndWaitAsksForReadinessFromIndexFive)
{
    Identify("EarlyBack 22", "0150");
    uint8_t block[4] = {};
    EXPECT_EQ(hw->SendRawWriteCommandAndWait(3, 0, 4, block), 0);
    EXPECT_EQ(CountWire(0xDF), 0);
    uint64_t start = rig.Now();
    EXPECT_EQ(hw->SendRawWriteCommandAndWait(10, 0, 4, block), 0);
    EXPECT_EQ(CountWire(0xDF), 1);
    // The whole call takes at least three pauses of 35 ms, 105 ms together, even though the back
    // is ready at the first query.
    EXPECT_GE(rig.Now() - start, 35u + 35u + 35u);
    back->SetBusyQueries(1 << 30);
    // Index 5 already waits for readiness, so a back that stays busy turns a write that was sent
    // into a failure.
    EXPECT_EQ(hw->SendRawWriteCommandAndWait(5, 0, 4, block), -1);
}

TEST_F(CameraHWTest, TetherAndControlBytes)
{
    Identify("Varnelho", "0412");
    EXPECT_EQ(hw->SetRodudued(1, true), 0);
    // Both arguments travel in the command itself, as bytes 3 and 4, so there is no data phase and
    // the direction is none.
    EXPECT_EQ(rig.Wire()[0].cdb, (std::vector<uint8_t>{0xD1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(rig.Wire()[0].direction, eScsiDirection::kNone);
    EXPECT_EQ(back->LastTether(), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(hw->displayText, "Controlled from Lumigrade");
    EXPECT_EQ(hw->SendControlCommand(7), 0);
    EXPECT_EQ(rig.Wire()[1].cdb, (std::vector<uint8_t>{0xD0, 0, 0, 7, 0, 0}));
    EXPECT_EQ(back->LastControl(), 7);

    sFault fault;
    fault.kind = sFault::eKind::kIOError;
    back->AddFault(fault);
    EXPECT_EQ(hw->SetRodudued(2, false), -2);

    // The link going down untethers first.
    rig.ClearWire();
    // The marker is not a transport. It makes the object send a last untether command over the
    // transport it still has, then drop it and forget protocol and identification. The order
    // matters, since nothing can be sent once the transport is gone.
    hw->SetInterface(CCameraHW::LinkDownMarker());
    EXPECT_EQ(rig.Wire().at(0).cdb, (std::vector<uint8_t>{0xD1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hw->GetLinkProtocol(), 0);
    EXPECT_EQ(hw->GetInterface(), nullptr);
    EXPECT_FALSE(hw->IsIdentified());
    EXPECT_EQ(hw->SetRodudued(1, true), -1);
}

TEST_F(CameraHWTest, InitCameraIdentifiesAndTethers)
{
    back->SetInquiry("VARNELHO", "Varnelho", "0412");
    // This starts as true so that the check for false proves InitCamera wrote it.
    bool same = true;
    hw->state.rebooted = 1;
    EXPECT_EQ(hw->InitCamera(0, 1, &same), 0);
    EXPECT_FALSE(same);
    EXPECT_TRUE(hw->IsIdentified());
    EXPECT_EQ(back->LastTether(), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(hw->state.rebooted, 0);
    back->SetInquiry("ACME", "Varnelho", "0412");
    hw->SetIdentified(false);
    EXPECT_EQ(hw->InitCamera(0, 0, &same), -1);
}

TEST_F(CameraHWTest, FeaturesFollowFirmwareLinkAndGeneration)
{
    struct sCase {
        uint32_t bit;
        uint32_t firmware;
        int link;
        int generation;
        bool expected;
    };
    // Cases sit in pairs on both sides of a limit: 0x80 needs firmware 162 on generation 1, so 161
    // fails. The limit may depend on the generation, as with 0x10000, which begins at 345 for
    // generation 3 but at 258 for generation 1. Some bits also need link protocol 1.
    const sCase cases[] = {
        {0x200, 159, 1, 1, true},       {0x200, 160, 1, 1, false},     {0x200, 159, 2, 1, false},
        {0x10, 230, 1, 1, true},        {0x10, 230, 1, 4, false},      {0x80, 161, 1, 1, false},
        {0x80, 162, 1, 1, true},        {0x80, 0, 1, 4, true},         {0x800, 204800, 1, 4, true},
        {0x800, 204799, 1, 4, false},   {0x10000, 345, 1, 3, true},    {0x10000, 344, 1, 3, false},
        {0x10000, 345, 2, 3, false},    {0x10000, 258, 1, 1, true},    {0x10000, 257, 1, 1, false},
        {0x40000, 0, 1, 4, false},      {0x40000, 0, 1, 1, true},      {0x2000000, 204288, 1, 4, true},
        {0x2000000, 204288, 2, 4, false}, {0x10000000, 0, 2, 4, true}, {0x3, 999, 1, 4, false},
    };
    for (const auto& c : cases) {
        // The protocol comes first because setting it clears the valid flag of the identity.
        hw->SetProtocol(c.link, c.generation);
        hw->SetIdentified(true);
        hw->identity.valid = 1;
        hw->identity.firmwareVersion = c.firmware;
        EXPECT_EQ(hw->SupportsFeature(c.bit), c.expected)
            << std::hex << c.bit << std::dec << " fw " << c.firmware << " link " << c.link << " g " << c.generation;
    }
    // Without a valid identity even this bit is refused, although the table shows it present at
    // firmware 0.
    hw->identity.valid = 0;
    EXPECT_FALSE(hw->SupportsFeature(0x10000000));
}

TEST_F(CameraHWTest, LiveVideoRegionsMergeIntoBands)
{
    struct sCase {
        const char* name;
        int count;
        std::vector<std::pair<int, int>> regions;
        int subSampling;
        bool result;
        std::vector<std::pair<int, int>> bands;
    };
    // Regions are given as start and length, bands as start and end, with the end not included.
    // {0, 100} ends at 100, so a region starting there joins it while one starting at 101 stays
    // apart. Out of order, {50, 60} reaches 110 and stretches the first band to {0, 110}.
    // Sub-sampling allows a single region; a second one fails the call but leaves the first band
    // filled in.
    const sCase cases[] = {
        {"touching", 2, {{0, 100}, {100, 50}}, 1, true, {{0, 150}}},
        {"apart", 2, {{0, 100}, {101, 10}}, 1, true, {{0, 100}, {101, 111}}},
        {"out of order", 3, {{200, 10}, {0, 100}, {50, 60}}, 1, true, {{0, 110}, {200, 210}}},
        {"inside", 2, {{0, 100}, {10, 20}}, 1, true, {{0, 100}}},
        {"sub-sampled", 1, {{5, 10}}, 2, true, {{5, 15}}},
        {"sub-sampled two", 2, {{5, 10}, {50, 10}}, 2, false, {{5, 15}}},
        {"no regions", 0, {}, 1, false, {}},
        {"four regions", 4, {}, 1, false, {}},
    };
    for (const auto& c : cases) {
        sLiveVideoSetup setup;
        setup.regionCount = c.count;
        setup.subSampling = c.subSampling;
        // The loop follows the listed regions, not the count, so the case with four regions writes
        // no slots and tests the count alone.
        for (size_t i = 0; i < c.regions.size(); ++i) {
            setup.regionStart[i] = c.regions[i].first;
            setup.regionLength[i] = c.regions[i].second;
        }
        EXPECT_EQ(CCameraHW::MergeLiveVideoRegions(setup), c.result) << c.name;
        std::vector<std::pair<int, int>> bands;
        for (int i = 0; i < setup.bandCount; ++i)
            bands.emplace_back(setup.bandStart[i], setup.bandEnd[i]);
        EXPECT_EQ(bands, c.bands) << c.name;
    }
}

TEST_F(CameraHWTest, PlainCameraSendsNothingForPictureOperations)
{
    CCameraHW plain(nullptr);
    // The object has a working transport, so the empty wire log at the end shows that the
    // operations themselves hold back, not that a link was missing.
    Attach(plain);
    rig.ClearWire();
    EXPECT_EQ(plain.GetBodyType(), 99);
    EXPECT_EQ(plain.GetBitsPerSample(), 16);
    EXPECT_EQ(plain.TakePicture(0, 0, 0, 1, -1, false), -1);
    EXPECT_EQ(plain.TakePictureFromCamera(false), -8);
    EXPECT_EQ(plain.FlushExposures(), -8);
    EXPECT_EQ(plain.SetCaptureMode(1), -1);
    EXPECT_EQ(plain.PollStatus(0, 0), -1);
    EXPECT_EQ(plain.GetStatusFlags(100, nullptr, nullptr), -1);
    EXPECT_EQ(plain.WriteCameraSetting(1, 2), -1);
    sEepromSnapshot snapshot;
    EXPECT_EQ(plain.ReadEEPROM(snapshot), -8);
    EXPECT_EQ(plain.WriteSensorUnitOptions(1, true), -8);
    EXPECT_EQ(plain.WriteBackType(3), -1);
    EXPECT_EQ(plain.WriteSerialNumber("12", nullptr), -1);
    EXPECT_EQ(plain.SendDiagnostic(3), -8);
    // The length goes in as 512 and must come back as 0, so a caller that trusts it after a
    // failure reads nothing.
    uint32_t calibrationLength = 512;
    uint8_t calibration[512] = {};
    EXPECT_EQ(plain.ReadCalibrationHeader(calibration, calibrationLength, 0, nullptr), -2);
    EXPECT_EQ(calibrationLength, 0u);
    EXPECT_EQ(plain.WriteCalibrationData(calibration, sizeof calibration, nullptr), -2);
    EXPECT_FALSE(plain.HostCanSetShutter());
    EXPECT_EQ(plain.RunStopLiveVideo(true, false), -8);
    sLiveVideoSetup request;
    EXPECT_EQ(plain.WriteLiveVideoParameters(request), -4);
    EXPECT_EQ(plain.SetExposureMode(1), -3);
    EXPECT_EQ(plain.ReadPreviewHeader(nullptr, 0), -2);
    uint32_t length = 512;
    bool last = false;
    uint8_t block[512] = {};
    EXPECT_EQ(plain.ReadData(block, length, true, last, sizeof block, false), -2);
    EXPECT_EQ(plain.SetRodudued(1, true), -1);
    EXPECT_EQ(plain.ReadDeviceIdentity(), -8);
    EXPECT_EQ(plain.ReadSensorUnitInfo(), -1);
    EXPECT_EQ(plain.GetHWState(), nullptr);
    EXPECT_EQ(plain.GetStatusSummary(), 0u);
    EXPECT_EQ(plain.AwaitReady(10, true), 2);
    // Both values start at 5 to show that a failed call clears them.
    double temperature = 5;
    int count = 5;
    EXPECT_EQ(plain.GetTemperatures(&temperature, &count), -3);
    EXPECT_EQ(temperature, 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(plain.CheckPixelPattern(nullptr, 0));
    EXPECT_EQ(plain.GetGain(), 1.0);
    EXPECT_EQ(plain.GetInverseGain(), 3.0 / 65536);
    EXPECT_STREQ(plain.GetClassTag(), "Bas");
    EXPECT_TRUE(rig.Wire().empty());
}

TEST_F(CameraHWTest, IsoValuesDoubleUpToEightTimesTheMaximum)
{
    hw->maxIso = 100;
    auto list = hw->GetIsoValues();
    // Values double from the maximum up to and including eight times it, which makes four entries.
    // A maximum of 0 has to give an empty list, as doubling zero leads nowhere.
    EXPECT_EQ(list->values, (std::vector<double>{100, 200, 400, 800}));
    hw->maxIso = 0;
    EXPECT_TRUE(hw->GetIsoValues()->values.empty());
    hw->maxIso = 50;
    EXPECT_EQ(hw->GetIsoValues()->values.size(), 4u);
}

TEST_F(CameraHWTest, RecordsBehindTheBaseOperations)
{
    hw->MarkEepromWritten();
    // Taking the mark also clears it, so the second call answers false.
    EXPECT_TRUE(hw->TakeEepromWritten());
    EXPECT_FALSE(hw->TakeEepromWritten());

    hw->identity.valid = 1;
    hw->identity.firmwareVersion = 222;
    hw->SetProtocol(0, 0);
    // Each protocol change clears the valid flag, so it is set again. The firmware version itself
    // survives, since 222 is read back further down without being stored again.
    hw->identity.valid = 1;
    EXPECT_EQ(hw->GetVersionInfo(19), 0u);
    hw->SetProtocol(1, 4);
    hw->identity.valid = 1;
    EXPECT_EQ(hw->GetVersionInfo(19), 222u);
    EXPECT_EQ(hw->GetVersionInfo(20), 0u);

    hw->SetRemoteExposure(3);
    hw->SetRebooted(true);
    hw->state.remoteSetupChanged = 5;
    // The summary packs one byte for each state: the changed remote setup (5) on top, then the
    // remote exposure (3), then the reboot mark (1), with two zero bytes below.
    EXPECT_EQ(hw->GetStatusSummary(), 0x05030100ull << 8);
    hw->DeleteRemoteExposures();
    EXPECT_EQ(hw->state.remoteExposure, 0);

    hw->unit.valid = 1;
    hw->unit.serialNumber = 4242;
    hw->unit.backType = 17;
    EXPECT_EQ(hw->GetSerialNumber(), 4242u);
    EXPECT_EQ(hw->GetBackType(), 17u);
    EXPECT_EQ(hw->GetControllerSerialNo(), 0u);  // not identified
    EXPECT_EQ(CountLines("GetControllerSerialNo() F"), 1);

    // The start is taken from the same simulated clock that the delay is measured with. 2.5
    // seconds are 2500 ms, and the delay counts as elapsed at exactly that point. A negative delay
    // is stored as 0.
    hw->settings.hostCaptureStart = static_cast<uint32_t>(rig.Now());
    hw->SetShotDelay(2.5);
    EXPECT_FALSE(hw->IsShotDelayElapsed());
    rig.Advance(2500);
    EXPECT_TRUE(hw->IsShotDelayElapsed());
    hw->SetShotDelay(-1);
    EXPECT_EQ(hw->settings.minimumDelay, 0u);
}

TEST_F(CameraHWTest, FractionClampAndRounding)
{
    auto f = [](uint32_t n, uint32_t d) { return n << 16 | d; };
    // The limits come first and the value last, and the limits may be given in either order. A
    // limit with a zero denominator is ignored and the other one is returned, so 5 becomes 8 in
    // the fourth case. With both limits unusable the value passes through, unless its denominator
    // is zero too, and then the second limit is the answer.
    EXPECT_EQ(CCameraHW::clamp(f(2, 1), f(8, 1), f(16, 1)), f(8, 1));
    EXPECT_EQ(CCameraHW::clamp(f(8, 1), f(2, 1), f(1, 1)), f(2, 1));
    EXPECT_EQ(CCameraHW::clamp(f(2, 1), f(8, 1), f(7, 2)), f(7, 2));
    EXPECT_EQ(CCameraHW::clamp(f(1, 0), f(8, 1), f(5, 1)), f(8, 1));
    EXPECT_EQ(CCameraHW::clamp(f(2, 1), f(1, 0), f(5, 1)), f(2, 1));
    EXPECT_EQ(CCameraHW::clamp(f(1, 0), f(3, 0), f(5, 1)), f(5, 1));
    EXPECT_EQ(CCameraHW::clamp(f(1, 0), f(3, 0), f(5, 0)), f(3, 0));
    // 1000 / 64 is 15.6, so rounding down gives 15 times 64 and rounding up 16 times 64. An exact
    // multiple stays as it is.
    EXPECT_EQ(CCameraHW::RoundDownToMultiple(1000, 64), 960u);
    EXPECT_EQ(CCameraHW::RoundUpToMultiple(1000, 64), 1024u);
    EXPECT_EQ(CCameraHW::RoundUpToMultiple(1024, 64), 1024u);
}

TEST_F(CameraHWTest, PendingAsynchronousCommand)
{
    Identify("Varnelho", "0412");
    EXPECT_FALSE(hw->IsCommandPending());
    sFault slow;
    slow.kind = sFault::eKind::kSlow;
    slow.durationMs = 3;
    back->AddFault(slow);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    // An asynchronous send answers 1 for a command that was started, so the data buffer has to
    // stay alive until the command is no longer pending.
    ASSERT_EQ(transport->SendCommand(cdb, 2, data, true), 1);
    int pending = 0;
    // The loop does not advance the clock itself, so it ends only because polling lets simulated
    // time pass. A command of 3 ms is seen as pending twice.
    while (hw->IsCommandPending())
        ++pending;
    EXPECT_EQ(pending, 2);
}

}  // namespace
