// The classic camera device against the simulated back: construction by generation, the
// polls of both status-page forms and what they queue, image dispatch, the device state, the
// memory-slot transfers and locations, parameters and the camera-body page. Time runs on the
// back's clock, handed to the device; nothing waits for real.
#include "camera/device/CameraDeviceClassic.h"

#include "SimBody.h"
#include "camera/catalogues/CatalogueData.h"
#include "camera/device/LensShutterAdapter.h"
#include "camera/device/ParameterNames.h"
#include "camera/link/ModePages.h"
#include "camera_link/NewerBackFixture.h"
#include "core/foundation/TaskManagerMac.h"
#include "tools/shuttersim/ShutterSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace {

using namespace CameraDevice;
using backsim::CSimCameraBody;
using backsim::sSimBodyState;
using backsim::sSimClassicSetup;

// Packs a fraction into one word, numerator in the high 16 bits and denominator in the low 16:
// F(28, 10) is 0x001C000A. Nothing is reduced, so F(28, 10) and F(14, 5) compare unequal although
// both mean 2.8, and the expectations below check the exact pair. A denominator above 65535 would
// spill into the numerator.
constexpr uint32_t F(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

/// Delayed actions kept until the test fires them.
class CManualTaskManager : public CTaskManagerMac {
public:
    // One registered action, kept with the raw pointer its callback expects. A test fires it by
    // calling callback with data itself, so nothing here depends on time passing.
    struct sAction {
        uint32_t delay;
        bool repeat;
        DelayedCallback callback;
        void* data;
    };
    // The token handed out is the map key, and the counter only rises, so cancelling an old token
    // cannot hit an action that was added later.
    int32_t AddDelayedAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data) override
    {
        actions[next] = {delayMs, repeat, callback, data};
        return next++;
    }
    // erase() returns how many entries went, 1 or 0, so cancelling the same token twice gives
    // kVarOK and then kVarERROR.
    ResultCode CancelDelayedAction(int32_t token) override { return actions.erase(token) ? kVarOK : kVarERROR; }
    std::map<int32_t, sAction> actions;
    int32_t next = 1;
};

// Shared ground for the device tests. A test describes the back and, if it wants one, a camera
// body, opens the device over them, changes the simulator and polls, then looks at the queue, the
// wire record or the log. The loops that open several devices must reset the device, and the body
// if there is one, before Unplug().
class ClassicDeviceTest : public NewerBackFixture {
protected:
    // Takes things down in the reverse order of use. The device goes first, because it was given
    // the transport and a clock callback into this fixture; the body follows, as it was built on
    // the back and the simulator, which are left to the base class. The catalogue pointer is
    // cleared because it refers to a member of this object, which is about to disappear.
    void TearDown() override
    {
        device.reset();
        body.reset();
        CVarnelholmHW::SetBodyCatalogueData(nullptr);
        NewerBackFixture::TearDown();
    }

    /// The back as the product, with a camera body when given, and the device over it.
    void MakeDevice(sSimClassicSetup setup, const char* product, const sSimBodyState* bodyState = nullptr)
    {
        // The order matters: Plug() provides the back and simulator that the body is built on, and
        // the body has to be in place before the device opens, so that the device's first traffic
        // already meets it.
        Plug(setup, product);
        if (bodyState != nullptr)
            body = std::make_unique<CSimCameraBody>(*back, *sim, *bodyState);
        OpenDevice();
    }

    /// The device over the back that is plugged in.
    void OpenDevice()
    {
        // Both the clock and the sleep function come from the rig, so rig.Advance() moves the
        // device's timeouts along without real waiting. The lambda holds this fixture, so the
        // device must not outlive it.
        device = std::make_unique<CCameraDeviceClassic>(
            transport.get(), nullptr, [this] { return static_cast<uint32_t>(rig.Now()); }, rig.SleepFunction());
    }

    /// A back of the newest generation, through its first polls, with the queue drained.
    void MakeNewest(const sSimBodyState* bodyState = nullptr)
    {
        // The system status is switched on together with the generation 4 product, as in the other
        // generation 4 set-ups in these tests.
        sSimClassicSetup setup;
        setup.systemStatus = true;
        MakeDevice(setup, kGeneration4, bodyState);
        // A failed ASSERT inside a helper returns from the helper alone; the calling test carries
        // on after it.
        ASSERT_TRUE(device->IsValid());
        // InitialPolls() has to come before the ordinary polls. Two of those follow because the
        // first sees the ready edge and a later one brings the serial number and the card, and
        // Drain() then throws away the names queued on the way, so a test sees just its own
        // changes.
        device->InitialPolls();
        device->PollNow();
        device->PollNow();
        Drain();
    }

    // Empties the device's queue of changed parameter names and returns them in the order they
    // came out. The names are consumed, so a second call straight after gives an empty vector, and
    // a call whose result is ignored serves to reset the queue.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> names;
        std::string name;
        while (device->GetChangedParameter(name, false))
            names.push_back(name);
        return names;
    }

    // Counts the MODE SENSE(10) commands (opcode 0x5A) for one page since the wire record was last
    // cleared. The page code is the low six bits of byte 2; the two bits above it select current,
    // changeable, default or saved values and are masked off, so each of those counts as a read of
    // the page.
    int PageReads(uint8_t code)
    {
        int count = 0;
        // The size test comes first, so a short command block is never indexed past its end; the
        // whole condition adds 0 or 1.
        for (const auto& record : rig.Wire())
            count += record.cdb.size() > 2 && record.cdb[0] == 0x5A && (record.cdb[2] & 0x3F) == code;
        return count;
    }

    // A body with both settings available and real lens limits. The first two pairs of ranges are
    // the lowest and highest aperture, f/2.8 to f/22, and the fastest and slowest shutter, 1/4000
    // s to 30 s. Tests that depend on clamping or on an untouched page rely on these limits and on
    // the f/8 and 1/125 s set here.
    static sSimBodyState PlainBody()
    {
        sSimBodyState state;
        state.bodies = {{"TESTMAKE", "MODEL 7"}};
        const uint32_t ranges[6] = {F(28, 10), F(22, 1), F(1, 4000), F(30, 1), F(35, 1), F(120, 1)};
        std::copy(ranges, ranges + 6, state.ranges);
        // Combines 0x2200, which by itself makes the aperture readable and writable but the
        // shutter neither, with 0x4400.
        state.cameraCapabilities = 0x6600;
        state.aperture = F(8, 1);
        state.shutter = F(1, 125);
        return state;
    }

    /// A catalogue naming the bodies of RealBodies(); a lens shutter body (126) goes by its
    /// model word alone.
    void UseBodyCatalogue()
    {
        // The key is the body code the device reports, and the value is the make with its model
        // words. The entry "VARNELHOLM", "H1" in a body list is thereby recognised as 143 and
        // "TESTMAKE", "MODEL 7" as 130. Install it before the polls that read the body.
        catalogue.bodyWords = {{143, {"VARNELHOLM", {"H1"}}}, {130, {"TESTMAKE", {"MODEL 7"}}}};
        CVarnelholmHW::SetBodyCatalogueData(&catalogue);
    }

    /// A tested-family body (code 143) in a list that also holds a selectable body 130 and a
    /// body 126 that cannot be selected; the page leaves focus modes and capabilities empty.
    static sSimBodyState RealBodies(uint16_t relayFamily)
    {
        sSimBodyState state = PlainBody();
        state.bodies = {{"TESTMAKE", "MODEL 7"}, {"VARNELHOLM", "H1"}, {"", "PINHOLE", 4}};
        // Index 1 picks the second entry of the list, VARNELHOLM H1, which is why the tests on
        // this state first check for body code 143.
        state.bodyIndex = 1;
        // Zeroed on purpose: whatever capabilities or focus modes the device then reports must
        // have come from the relay's family and not from the page.
        state.cameraCapabilities = 0;
        state.focusCapabilities = 0;
        state.relayBodyId = relayFamily;
        return state;
    }

    // Held by the fixture because SetBodyCatalogueData() is given its address; a local in
    // UseBodyCatalogue() would be gone before the device looked at it.
    sCatalogueData catalogue;
    // Stays null in tests that plug a back without a camera body.
    std::unique_ptr<CSimCameraBody> body;
    std::unique_ptr<CCameraDeviceClassic> device;
};

// Construction and polling.

TEST_F(ClassicDeviceTest, TheGenerationChoosesTheProtocolObjectOrLeavesTheDeviceInvalid)
{
    // The generation is 0 for a product name the device does not recognise.
    struct sCase {
        const char* product;
        bool valid;
        int generation;
    };
    // The unknown product shows how an invalid device looks: GetCameraHW() is null, while
    // GetHardware() can still be dereferenced and answers generation 0.
    for (const sCase& c : {sCase{kGeneration1, true, 1}, sCase{kGeneration3, true, 3},
                           sCase{kGeneration4, true, 4}, sCase{"Unknown back", false, 0}}) {
        SCOPED_TRACE(c.product);
        sSimClassicSetup setup;
        setup.systemStatus = c.generation == 4;
        MakeDevice(setup, c.product);
        EXPECT_EQ(device->IsValid(), c.valid);
        EXPECT_TRUE(device->IsClassicLink());
        EXPECT_EQ(device->GetCameraHW() != nullptr, c.valid);
        EXPECT_EQ(device->GetHardware()->GetProtocolGeneration(), c.generation);
        // The device is destroyed before the back is unplugged, so it never runs over a back that
        // has gone, and the fixture is free for the next case.
        device.reset();
        Unplug();
    }
}

TEST_F(ClassicDeviceTest, TheTaskManagerRunsTheRepeatingPollAndAChangeMovesIt)
{
    sSimClassicSetup setup;
    setup.systemStatus = true;
    MakeDevice(setup, kGeneration4);
    CManualTaskManager first;
    CManualTaskManager second;
    device->SetTaskManager(&first);
    // Handing over a manager registers one repeating action of 300 ms, and that action drives the
    // polling.
    ASSERT_EQ(first.actions.size(), 1u);
    EXPECT_EQ(first.actions.begin()->second.delay, 300u);
    EXPECT_TRUE(first.actions.begin()->second.repeat);
    // The deferred first polls ran when the manager came: both status pages are there.
    EXPECT_NE(device->LatestStatusPage(), nullptr);

    rig.ClearWire();
    // Starts as false so that the expectation below proves the callback itself asked to be kept.
    bool keep = false;
    first.actions.begin()->second.callback(first.actions.begin()->second.data, &keep);
    EXPECT_TRUE(keep);
    EXPECT_GT(PageReads(0x33), 0);

    // The poll must move as a whole: left with the first manager as well, it would run twice per
    // interval.
    device->SetTaskManager(&second);
    EXPECT_TRUE(first.actions.empty());
    EXPECT_EQ(second.actions.size(), 1u);
    // Destroying the device cancels its poll. It has to happen here and not in TearDown(), because
    // both managers are locals of this test and would be gone by then.
    device.reset();
    EXPECT_TRUE(second.actions.empty());
}

TEST_F(ClassicDeviceTest, AReadyBitThatNeverRisesIsReportedOnceAfterThirtySeconds)
{
    MakeDevice(sSimClassicSetup{}, kGeneration1);
    // Keeps the back busy for good, so the device goes on waiting for a ready bit that does not
    // rise.
    sim->SetBusyAlways(true);
    // 110 polls at 300 ms put the last one 32.7 s after the first, a little past the thirty-second
    // limit. That leaves several polls after the report in which a second line would show up.
    for (int i = 0; i < 110; ++i) {
        device->Poll(true);
        rig.Advance(300);
    }
    EXPECT_EQ(CountLines("CCameraDeviceClassic::PollOld() status is still 0x"), 1);
    // Page 0x21 is read on every one of the polls, so the device keeps asking after it has
    // reported the problem.
    EXPECT_GE(PageReads(0x21), 110);
}

TEST_F(ClassicDeviceTest, StatusChangesQueueOnlyTheNamesThatChanged)
{
    sSimBodyState state = PlainBody();
    MakeNewest(&state);

    // Two polls with nothing changed must queue no name and must not read the body page, 0x25.
    rig.ClearWire();
    device->PollNow();
    device->PollNow();
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(device->GetImageCount(), 0u);
    EXPECT_EQ(PageReads(0x25), 0);

    // The aperture code sits in bits 8 to 15 and the shutter code in the low byte. This first
    // value sets a known starting point, and the names it queues are drained unseen.
    sim->SetExposureWord(0x2400 | 48);  // aperture code 36 (f/2.8), shutter code 48
    device->PollNow();
    Drain();
    // 0x30 is 48, so the aperture code goes from 36 to 48 while the shutter byte stays the same;
    // Device:Shutter must therefore not be queued.
    sim->SetExposureWord(0x3000 | 48);  // aperture code 48 only
    device->PollNow();
    EXPECT_EQ(Drain(), std::vector<std::string>{"Device:Aperture"});

    // A further bit of the exposure word on an idle camera reads the body.
    rig.ClearWire();
    // Bit 16 is new while both code bytes keep their values, so the reads of page 0x25 that follow
    // can be put down to that bit alone.
    sim->SetExposureWord(0x013000 | 48);
    device->PollNow();
    EXPECT_EQ(PageReads(0x25), 2);  // the read and the read after the acknowledgement
}

TEST_F(ClassicDeviceTest, AnImageNobodyTakesBlocksDispatchUntilATimerPoll)
{
    MakeNewest();
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.index = 7;
    image.state = 3;
    image.tag = {'m', 'e', 'm', 0};
    // The image enters the queue directly, without a memory slot on the camera behind it, so
    // dispatch is tested apart from the slot scan.
    device->AddImage(image);
    device->PollNow();  // no callback: blocked
    std::vector<uint32_t> taken;
    device->SetImageCallback(
        [&](sCameraDeviceImage offered) {
            taken.push_back(offered.index);
            return true;
        },
        kAnyImageCallback);
    // A callback that arrives late does not lift the block, and neither does an immediate poll.
    // Poll(true), the form the timer uses, tries the queue again, and the image leaves it once the
    // callback returns true.
    device->PollNow();
    EXPECT_TRUE(taken.empty());
    device->Poll(true);
    EXPECT_EQ(taken, std::vector<uint32_t>{7});
    EXPECT_EQ(device->GetImageCount(), 0u);
}

TEST_F(ClassicDeviceTest, AKeptStateIsTakenOnlyForTheSameSerialAndItsImagesSurviveTheFirstScan)
{
    sSimClassicSetup setup;
    setup.systemStatus = true;
    MakeDevice(setup, kGeneration4);
    // Slot 0 holds image 3 and slot 1 holds image 2. The kept state below knows image 2 alone, so
    // the first scan has one image to keep and one slot to clear.
    sim->PlaceImage(0, 3);
    sim->PlaceImage(1, 2);
    std::string serial;
    ASSERT_EQ(ReadParameterString(*device, "Device:SerialString", serial), kVarOK);

    // A state from another serial is refused, and the pointer then still belongs to the caller, as
    // the check for non-null shows.
    auto other = std::make_unique<sCameraDeviceState>();
    other->serial = serial + "X";
    other->images = {{kImageMemoryCameraData, 2, 0, 3, {'m', 'e', 'm', 0}}};
    EXPECT_FALSE(device->SetDeviceState(other));
    ASSERT_NE(other, nullptr);

    // Copied from the refused state so that the serial is the one difference between refusal and
    // acceptance.
    auto same = std::make_unique<sCameraDeviceState>(*other);
    same->serial = serial;
    EXPECT_TRUE(device->SetDeviceState(same));
    // Returning false declines each offer, which leaves the images in the queue for
    // FetchNewImage() to find.
    device->SetImageCallback([](sCameraDeviceImage) { return false; }, kAnyImageCallback);
    device->InitialPolls();
    device->PollNow();

    sCameraDeviceImage head;
    // The kept image leads the queue although the slot of a later image was cleared first.
    ASSERT_TRUE(device->FetchNewImage(head, false));
    EXPECT_EQ(head.index, 2u);
    // The other slot was cleared on the camera.
    bool cleared = false;
    // The clearing appears on the wire as a READ(10), opcode 0x28, for data type 9 that transfers
    // no bytes. Without the length test an ordinary read of that type would pass as a clearing.
    for (const auto& record : rig.Wire())
        cleared |= record.cdb.size() >= 9 && record.cdb[0] == 0x28 && record.cdb[2] == 9 && record.length == 0;
    EXPECT_TRUE(cleared);

    std::unique_ptr<sCameraDeviceState> handed = device->GetDeviceState();
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->serial, serial);
}

// Memory slots and locations.

TEST_F(ClassicDeviceTest, LocationKindsAnswerWithTheirFlagsOrAsNotAccessible)
{
    MakeNewest();
    // The three flags are the ones ReadWriteLocationSpec() fills in by reference, in the order of
    // its arguments.
    struct sCase {
        int32_t kind;
        ResultCode result;
        bool first, second, third;
    };
    const sCase cases[] = {
        {0, kDeviceDataKindNotAccessible, false, false, false}, {1, kVarOK, false, true, true},
        {4, kVarOK, false, true, false},  {5, kVarOK, true, true, false},
        {7, kDeviceDataKindNotAccessible, false, false, false}, {11, kVarOK, false, true, true},
        {13, kDeviceDataKindNotAccessible, false, false, false}, {14, kVarOK, false, false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.kind);
        // All three start as true, so a refused kind passes only if the call itself sets them to
        // false.
        bool a = true, b = true, d = true;
        sCameraParameterRange spec;
        EXPECT_EQ(device->ReadWriteLocationSpec(c.kind, a, b, d, spec), c.result);
        EXPECT_EQ(a, c.first);
        EXPECT_EQ(b, c.second);
        EXPECT_EQ(d, c.third);
    }
    // A refused read also sets the length to 0, so a caller that looks at the byte count alone
    // does not use a buffer that was never filled.
    for (int32_t kind : {7, 13}) {
        uint8_t buffer[16];
        uint32_t length = sizeof buffer;
        EXPECT_EQ(device->ReadData(MakeLocation(kind, 0), 0, buffer, length), kDeviceDataKindNotAccessible);
        EXPECT_EQ(length, 0u);
    }
    // Five refusals, three specification queries and two reads, leave two log lines between them.
    EXPECT_EQ(CountLines("Illegal location"), 2);
}

TEST_F(ClassicDeviceTest, ACalibrationReadStopsAtTheSizeItsHeaderGives)
{
    MakeDevice(sSimClassicSetup{}, kGeneration1);
    uint32_t block = device->GetHardware()->CalibrationBlockSize();
    ASSERT_GT(block, 0u);
    // Eight blocks are on offer but the header claims three, so a read that ignored the header
    // would come back with eight.
    std::vector<uint8_t> data(8 * block, 0x11);
    std::memcpy(data.data(), "GAIN", 4);
    uint32_t size = 3 * block;
    std::memcpy(data.data() + 92, &size, 4);  // index 1 reads the size at 92
    // Both data types hold the same bytes, so the outcome does not depend on which of the two the
    // device reads.
    back->Memory(10) = data;
    back->Memory(138) = data;

    std::vector<uint8_t> buffer(8 * block, 0);
    // The length goes in as the room in the buffer and comes out as the bytes delivered: 8 blocks
    // in, 3 blocks out.
    uint32_t length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(device->ReadData(MakeLocation(kCalibrationCameraData, 1), 0, buffer.data(), length), kVarOK);
    EXPECT_EQ(length, size);
    EXPECT_LE(device->GetCalibrationUsableSize(), length);
}

TEST_F(ClassicDeviceTest, BlockTransfersRoundTheirLastReadIntoTheDevicesBufferAndAddressHeaderBlocks)
{
    MakeDevice(sSimClassicSetup{}, kGeneration1);
    back->Memory(9) = std::vector<uint8_t>(4096, 0x5A);
    // A 700-byte read goes out as 1024 bytes; the caller's 700 are all that is written.
    std::vector<uint8_t> buffer(700 + 16, 0xEE);
    // 700 bytes need two 512-byte sectors, hence 1024 on the wire. The 16 extra bytes of 0xEE are
    // a guard: buffer[699] is the last byte the caller asked for and buffer[700] the first that
    // must stay untouched.
    uint32_t length = 700;
    rig.ClearWire();
    EXPECT_EQ(device->ReadWrite10(9, 0, length, buffer.data(), false), kVarOK);
    EXPECT_EQ(length, 700u);
    ASSERT_EQ(Commands(0x28).size(), 1u);
    EXPECT_EQ(Commands(0x28)[0]->length, 1024u);
    EXPECT_EQ(buffer[699], 0x5A);
    EXPECT_EQ(buffer[700], 0xEE);

    // Header blocks carry the slot, the running offset and the more-follows bit.
    uint32_t maximum = device->GetHardware()->MaxBlockSize();
    // 512 bytes more than the largest block makes the transfer split in two, which is the smallest
    // case with both a block that has a successor and one that has none.
    std::vector<uint8_t> header(maximum + 512);
    length = static_cast<uint32_t>(header.size());
    rig.ClearWire();
    device->ReadWrite10(6, 3, length, header.data(), false);
    auto reads = Commands(0x28);
    ASSERT_EQ(reads.size(), 2u);
    auto address = [](const backsim::sWireRecord* r) {
        // The address is the big-endian three-byte field in bytes 3 to 5 of the command.
        return uint32_t(r->cdb[3]) << 16 | uint32_t(r->cdb[4]) << 8 | r->cdb[5];
    };
    // The low byte is shared: the slot, here 3, in its lower bits and 0x80 while more blocks
    // follow. The offset fills the bytes above. With a largest block of 2048 the two addresses
    // would be 0x000083 and 0x000803, the last one without the flag.
    EXPECT_EQ(address(reads[0]), 0x80u | 3);
    EXPECT_EQ(address(reads[1]), (maximum & 0xFFFF00u) | 3);
    // A transfer of no bytes with no buffer is refused as an invalid argument.
    uint32_t none = 0;
    EXPECT_EQ(device->ReadWrite10(6, 3, none, nullptr, true), kDeviceInvalidArgument);
}

TEST_F(ClassicDeviceTest, AFirmwareWriteAnnouncesItsLengthAndSumThenSendsPaddedBlocks)
{
    // Must come before MakeDevice(), since the block size checked next is expected to follow from
    // this limit.
    rig.SetMaxTransfer(2048);
    MakeDevice(sSimClassicSetup{}, kGeneration1);
    ASSERT_EQ(device->GetHardware()->MaxBlockSize(), 2048u);
    std::vector<uint8_t> firmware(5000);
    uint32_t sum = 0;
    for (size_t i = 0; i < firmware.size(); ++i) {
        // The bytes vary along the image, so a block sent from the wrong offset would not end in
        // the expected byte.
        firmware[i] = static_cast<uint8_t>(i * 7 + 1);
        sum += firmware[i];
    }
    // Index 1 ends with a further write of type 150, and index 2 stops after the data.
    for (uint32_t index : {1u, 2u}) {
        SCOPED_TRACE(index);
        rig.ClearWire();
        uint32_t length = static_cast<uint32_t>(firmware.size());
        EXPECT_EQ(device->WriteData(MakeLocation(kFirmwareCameraData, index), 0, firmware.data(), length), kVarOK);
        std::vector<int> commands;
        for (const auto* write : Commands(0x2A))
            commands.push_back(write->cdb[2]);
        // Type 20 announces the transfer, 13 carries the first block and 14 each later one. 5000
        // bytes in blocks of 2048 are 2048, 2048 and 904, which gives one 13 and two 14s.
        std::vector<int> expected{20, 13, 14, 14};
        if (index != 2)
            expected.push_back(150);
        ASSERT_EQ(commands, expected);
        auto writes = Commands(0x2A);
        ASSERT_EQ(writes[0]->dataOut.size(), 8u);
        uint32_t announced = 0;
        uint32_t announcedSum = 0;
        std::memcpy(&announced, writes[0]->dataOut.data(), 4);
        std::memcpy(&announcedSum, writes[0]->dataOut.data() + 4, 4);
        // The announced length counts the padding: 4096 for the two full blocks and 1024 for the
        // rounded last one. The sum covers the firmware's own 5000 bytes, and the zero padding
        // would not change it.
        EXPECT_EQ(announced, 5120u);
        EXPECT_EQ(announcedSum, sum);
        // The last block is padded with zeros to 1024 bytes.
        ASSERT_EQ(writes[3]->dataOut.size(), 1024u);
        // The last block starts at offset 4096, so firmware byte 4999 lies at index 903 and the
        // padding begins at 904.
        EXPECT_EQ(writes[3]->dataOut[5000 - 4096 - 1], firmware[4999]);
        EXPECT_EQ(writes[3]->dataOut[5000 - 4096], 0);
    }
    // Index 0 is not a firmware target, and the write is turned down as not supported.
    uint32_t length = 1;
    EXPECT_EQ(device->WriteData(MakeLocation(kFirmwareCameraData, 0), 0, firmware.data(), length), kDeviceNotSupported);
}

// Parameters.

TEST_F(ClassicDeviceTest, CurrentImagesWithoutAnImageAsksForAPollUnlockedAndPollsWhenLocked)
{
    MakeNewest();
    sCameraParameter images;
    // The final argument says whether the caller holds the lock. Without it the method may not
    // poll, so it answers kDevicePollAgain until it knows the images; ReadParameter() takes the
    // locked way and polls on the spot.
    EXPECT_EQ(device->ReadCurrentImages("Device:CurrentImages,0", images, false), kDevicePollAgain);
    rig.ClearWire();
    EXPECT_EQ(device->ReadParameter("Device:CurrentImages,0", images), kVarOK);
    EXPECT_GT(PageReads(0x33), 0);  // the locked path polled
    ASSERT_EQ(images.values.size(), 3u);
    EXPECT_EQ(images.values[0], 0u);

    // A complete image counts, and the unlocked path answers at once.
    sim->PlaceImage(0, 5);
    // After this poll the device knows the image, so even the unlocked form can answer, with a
    // count of 1 in the first value.
    device->PollNow();
    EXPECT_EQ(device->ReadCurrentImages("Device:CurrentImages,0", images, false), kVarOK);
    ASSERT_EQ(images.values.size(), 3u);
    EXPECT_EQ(images.values[0], 1u);
}

TEST_F(ClassicDeviceTest, WrittenValuesAreLimitedOrRefused)
{
    sSimBodyState state = PlainBody();
    MakeNewest(&state);
    ASSERT_NE(device->LatestBodyPage(), nullptr);

    // The write succeeds although the device stores 125 and not the 100 asked for, so a caller who
    // needs the effective time has to read it back.
    EXPECT_EQ(WriteParameterInt(*device, "Device:ExposureTime", 100), kVarOK);
    EXPECT_EQ(device->GetHardware()->GetExposureTimeMs(), 125u);
    // 70000 does not fit in 16 bits. Unlike the exposure time, it is refused and not adjusted.
    EXPECT_EQ(WriteParameterDouble(*device, "Device:Iso", 70000), kDeviceInvalidArgument);

    struct sCase {
        uint32_t written;
        uint32_t stored;
    };
    // The lens runs from f/2.8 to f/22. f/1 is raised to f/2.8, f/45 is lowered to f/22 and f/8
    // passes unchanged, each with kVarOK.
    for (const sCase& c : {sCase{F(1, 1), F(28, 10)}, sCase{F(45, 1), F(22, 1)}, sCase{F(8, 1), F(8, 1)}}) {
        EXPECT_EQ(WriteParameterRational(*device, "Device:Aperture", c.written), kVarOK);
        EXPECT_EQ(device->LatestBodyPage()->GetAperture(), c.stored);
    }
}

TEST_F(ClassicDeviceTest, ControlParameterRanges)
{
    MakeNewest();
    struct sCase {
        const char* name;
        bool read, write;
        bool list;
        std::vector<int64_t> values;  // list values, or minimum and maximum
    };
    const sCase cases[] = {
        {"Device:SerialNumber", true, false, false, {10000000, 99999999}},
        {"Device:MemorySlotCount", true, false, false, {1, 32}},
        {"Device:SensorType", true, false, true, {4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"Device:IrType", true, false, true, {1, 3, 4, 5}},
        {"Device:ExposureTime", true, true, false, {0, 0x7FFFFFFF}},
        {"Device:FlashRechargeSeconds", false, true, false, {0, 65535}},
        {"Device:SensorWidth", true, false, false, {0, 32767}},
        {"Device:SensorUnitTemperature", true, false, false, {0, 255}},
    };
    // A list keeps its entries in range.values, while a plain range keeps its limits in
    // range.first and range.second; isList tells which of the two to read.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool read = false, write = false;
        sCameraParameterRange range;
        EXPECT_EQ(device->ControlParameter(c.name, read, write, range), kVarOK);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(write, c.write);
        EXPECT_EQ(range.isList != 0, c.list);
        if (c.list) {
            std::vector<int64_t> got(range.values.begin(), range.values.end());
            EXPECT_EQ(got, c.values);
        } else {
            EXPECT_EQ(static_cast<int64_t>(range.first), c.values[0]);
            EXPECT_EQ(static_cast<int64_t>(range.second), c.values[1]);
        }
    }
    // Names the device has no range for, and names it does not know.
    for (const char* name : {"Device:ApertureName", "Device:ShutterName"}) {
        bool read = true, write = true;
        sCameraParameterRange range;
        EXPECT_EQ(device->ControlParameter(name, read, write, range), kDeviceInvalidArgument) << name;
        EXPECT_FALSE(read || write) << name;
    }
    // An unknown name differs from one without a range: the call succeeds and merely clears both
    // flags. Callers therefore have to check the flags as well as the result.
    bool read = true, write = true;
    sCameraParameterRange range;
    EXPECT_EQ(device->ControlParameter("Device:NoSuchThing", read, write, range), kVarOK);
    EXPECT_FALSE(read || write);
}

TEST_F(ClassicDeviceTest, TheLinksImageRecordAndMultiShotPositionsAreServedAsParameters)
{
    MakeNewest();
    // Reads the logical-disk page first, since the header size asked for next comes from it.
    ASSERT_EQ(device->GetCameraHW()->ReadLogicalDiskInfo(nullptr, false), 0);
    int32_t headerSize = 0;
    EXPECT_EQ(ReadParameterInt(*device, "Device:ImageHeaderSize", headerSize), kVarOK);
    EXPECT_EQ(headerSize, 65536);  // the logical-disk page's third word

    // The count, then x and y of each position, in the link's position classes.
    sCameraParameter positions;
    ASSERT_EQ(device->ReadParameter("Device:LogicalMultiPositions", positions), kVarOK);
    // One count and 16 pairs make 33 values. Position i has its x at 1 + 2i and its y at 2 + 2i,
    // so position 3 lies at 7 and 8.
    ASSERT_EQ(positions.values.size(), 33u);
    EXPECT_EQ(positions.values[0], 16u);
    uint8_t x[16] = {};
    uint8_t y[16] = {};
    ASSERT_TRUE(device->GetCameraHW()->GetLogicalMultiPositions(x, y));
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(positions.values[1 + 2 * i], x[i]) << i;
        EXPECT_EQ(positions.values[2 + 2 * i], y[i]) << i;
    }
}

TEST_F(ClassicDeviceTest, TheCameraClockIsReadAndSetAsText)
{
    // The two generations keep the clock in different places, so each case brings its own function
    // to read the stored fields back from the simulator.
    struct sCase {
        const char* product;
        const char* before;
        std::function<std::vector<int>()> stored;  // year % 100, month ... second
    };
    // The first function builds the year from two bytes, low byte first, and folds it: 0xEB, 0x07
    // is 2027 and gives 27. The second takes the year from a single byte, skips the byte at index
    // 3 and returns an empty vector for a value that is too short, which then fails the comparison
    // instead of reading past the end.
    const sCase cases[] = {
        {kGeneration1, "2008:06:01 12:00:00",
         [this] {
             const uint8_t* d = sim->Date();
             return std::vector<int>{(d[0] | d[1] << 8) % 100, d[2], d[3], d[4], d[5], d[6]};
         }},
        {kGeneration4, "2000:00:00 00:00:00",
         [this] {
             std::vector<uint8_t> v = loop->Value(2);
             return v.size() < 7 ? std::vector<int>{} : std::vector<int>{v[0], v[1], v[2], v[4], v[5], v[6]};
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.product);
        sSimClassicSetup setup;
        // This compares addresses and not text, so the table has to name the constant itself; a
        // literal with the same words might not match.
        setup.systemStatus = c.product == kGeneration4;
        MakeDevice(setup, c.product);
        ASSERT_TRUE(device->IsValid());
        std::string text;
        EXPECT_EQ(ReadParameterString(*device, "Device:DateTime", text), kVarOK);
        // Generation 4 starts with month 0 and day 0. Reading passes such a clock through as text,
        // although a write of the same text would be refused.
        EXPECT_EQ(text, c.before);

        ASSERT_EQ(WriteParameterString(*device, "Device:DateTime", "2027:03:04 05:06:07"), kVarOK);
        EXPECT_EQ(c.stored(), (std::vector<int>{27, 3, 4, 5, 6, 7}));
        EXPECT_EQ(ReadParameterString(*device, "Device:DateTime", text), kVarOK);
        EXPECT_EQ(text, "2027:03:04 05:06:07");

        // A text that is no date, or names a day or time that does not exist, reaches nothing.
        rig.ClearWire();
        // The leap-year entries need the full rule: 2027 is not divisible by 4, and 1900 is
        // divisible by 100 but not by 400, so neither has a February 29. April has 30 days, and a
        // second of 60 is refused too.
        for (const char* bad : {"tomorrow", "", "2027:03:04", "2027:13:40 25:61:61", "2027:00:04 05:06:07",
                                "2027:04:31 05:06:07", "2027:02:29 05:06:07", "1900:02:29 05:06:07",
                                "2027:03:00 05:06:07", "2027:03:04 24:00:00", "2027:03:04 05:60:07",
                                "2027:03:04 05:06:60"})
            EXPECT_EQ(WriteParameterString(*device, "Device:DateTime", bad), kDeviceInvalidArgument) << bad;
        // An empty wire shows that the text is checked before the first command goes out, so a bad
        // date cannot leave the clock half set.
        EXPECT_TRUE(rig.Wire().empty());
        EXPECT_EQ(c.stored(), (std::vector<int>{27, 3, 4, 5, 6, 7}));
        // The last day of a leap February and the last second of a day are real.
        ASSERT_EQ(WriteParameterString(*device, "Device:DateTime", "2028:02:29 23:59:59"), kVarOK);
        EXPECT_EQ(c.stored(), (std::vector<int>{28, 2, 29, 23, 59, 59}));
        device.reset();
        Unplug();
    }
}

TEST_F(ClassicDeviceTest, TheBodyListOffersTheCodesTheLinkAccepts)
{
    UseBodyCatalogue();
    sSimBodyState state = RealBodies(150);
    MakeNewest(&state);
    // Checked first because the accepted codes belong to the body in use.
    ASSERT_EQ(device->GetBodyCode(), 143);
    bool read = false, write = false;
    sCameraParameterRange range;
    ASSERT_EQ(device->ControlParameter("Device:BodyType", read, write, range), kVarOK);
    EXPECT_TRUE(read);
    EXPECT_TRUE(write);
    EXPECT_EQ(range.isList, 1);
    // 126 is in the list but marked not selectable; 250 (no body) is always accepted.
    EXPECT_EQ(std::vector<uint64_t>(range.values.begin(), range.values.end()), (std::vector<uint64_t>{130, 143, 250}));
}

TEST_F(ClassicDeviceTest, TheRelaysBodyFamilyFillsTheTestedFamilysEmptyModesAndCapabilities)
{
    UseBodyCatalogue();
    struct sCase {
        uint16_t family;
        std::vector<uint64_t> focusModes;
        std::vector<uint64_t> capabilities;
    };
    // The body is the same in both cases and just the relay's family changes. Family 150 supplies
    // three focus modes and two capabilities; 148 supplies none, and the empty lists then come
    // with read and write off.
    for (const sCase& c : {sCase{150, {0, 1, 2}, {0x4000, 0x2000}}, sCase{148, {}, {}}}) {
        SCOPED_TRACE(c.family);
        sSimBodyState state = RealBodies(c.family);
        MakeNewest(&state);
        ASSERT_EQ(device->GetBodyCode(), 143);
        bool read = false, write = false;
        sCameraParameterRange range;
        ASSERT_EQ(device->ControlParameter("Device:FocusModeParam", read, write, range), kVarOK);
        EXPECT_EQ(std::vector<uint64_t>(range.values.begin(), range.values.end()), c.focusModes);
        EXPECT_EQ(read, !c.focusModes.empty());
        EXPECT_EQ(write, !c.focusModes.empty());

        ASSERT_EQ(device->ControlParameter("Device:CameraCapabilities", read, write, range), kVarOK);
        EXPECT_EQ(std::vector<uint64_t>(range.values.begin(), range.values.end()), c.capabilities);
        EXPECT_EQ(read, !c.capabilities.empty());
        // Capabilities are not writable even when the relay supplied some.
        EXPECT_FALSE(write);
        // Device, then body, then back: each is released before what it was built on.
        device.reset();
        body.reset();
        Unplug();
    }
}

// The lens shutter adapter.

TEST_F(ClassicDeviceTest, ALensShutterBodyTakesApertureAndShutterFromTheShutter)
{
    // Declared before the guard below, so it is destroyed after it, and the kit shuts down while
    // its simulated shutter still exists.
    ShutterSim::CShutterSimulator shutter;
    std::string error;
    ASSERT_TRUE(shutter.Start(error)) << error;
    ::setenv("OBTURAKIT_PORT", shutter.Path().c_str(), 1);
    // Does its work in a destructor so that the kit is shut down and the variable removed even
    // when an ASSERT leaves the test early; otherwise a later test could inherit both.
    struct sKitExit {
        ~sKitExit()
        {
            CLensShutterAdapter().Exit();
            ::unsetenv("OBTURAKIT_PORT");
        }
    } kitExit;

    UseBodyCatalogue();
    sSimBodyState state = PlainBody();
    // The empty make with this model word is recognised as body code 126, as the check below
    // confirms. UseBodyCatalogue() has no entry for it.
    state.bodies = {{"", "PINHOLE"}};
    state.cameraCapabilities = 0;  // the body offers neither aperture nor shutter itself
    state.liveVideoCapabilities = 0;
    MakeNewest(&state);
    ASSERT_EQ(device->GetBodyCode(), 126);
    // The kit finds the shutter on its own thread; generous under sanitizers.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This loop runs on real time, because rig.Advance() cannot hurry a search on another thread.
    // It stops after 20 s at the latest, and the assertion after it turns the timeout into a
    // readable failure.
    while (!device->IsLensShutterActive() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(device->IsLensShutterActive()) << "the kit did not find the simulated shutter";

    // Writes reach the shutter, not the body page; reads come back from the shutter.
    ASSERT_EQ(WriteParameterRational(*device, "Device:Aperture", F(56, 10)), kVarOK);
    // f/5.6 lies five stops above f/1, and five stops in sixths are 30.
    EXPECT_EQ(shutter.State().apertureIndex, 30u);
    ASSERT_EQ(WriteParameterRational(*device, "Device:Shutter", F(1, 125)), kVarOK);
    // The page still shows the f/8 of PlainBody(), so the f/5.6 went to the shutter and not to the
    // body.
    EXPECT_EQ(device->LatestBodyPage()->GetAperture(), F(8, 1));
    uint32_t value = 0;
    EXPECT_EQ(ReadParameterRational(*device, "Device:Aperture", value), kVarOK);
    EXPECT_EQ(value, F(56, 10));
    EXPECT_EQ(ReadParameterRational(*device, "Device:Shutter", value), kVarOK);
    EXPECT_EQ(value, F(1, 128));  // the shutter's own value of its 1/125 step

    // The body gives no range, so the shutter's list stands; its labels are the name lists.
    bool read = false, write = false;
    sCameraParameterRange range;
    ASSERT_EQ(device->ControlParameter("Device:Aperture", read, write, range), kVarOK);
    EXPECT_TRUE(read && write);
    // Counted in sixth stops from f/1, f/4.5 is 26 and f/45 is 66; both ends included, that makes
    // 41 values.
    ASSERT_EQ(range.values.size(), 41u);  // f/4.5 to f/45 in sixth stops
    EXPECT_EQ(range.values.front(), F(45, 10));
    ASSERT_EQ(device->ControlParameter("Device:ApertureName", read, write, range), kVarOK);
    // The labels arrive as one character per list value, with a tab after each label, so the list
    // is turned into a string before it is compared.
    std::string labels(range.values.begin(), range.values.end());
    EXPECT_EQ(labels.substr(0, 8), "4.5\t4.8\t");
    ASSERT_EQ(device->ControlParameter("Device:ShutterName", read, write, range), kVarOK);
    EXPECT_FALSE(range.values.empty());

    // Live view through the shutter's body.
    ASSERT_EQ(device->ControlParameter("Device:LiveCapabilities", read, write, range), kVarOK);
    // The body page was given no live-video capabilities above, so the 4 must come from the lens
    // shutter's side.
    EXPECT_EQ(std::vector<uint64_t>(range.values.begin(), range.values.end()), std::vector<uint64_t>{4});
    EXPECT_TRUE(read);
}

// Live video.

TEST_F(ClassicDeviceTest, LiveVideoFramesArePostedAndReadInWholeSectorsFromTheFramesAddress)
{
    sSimClassicSetup setup;
    setup.sensorType = 8;
    MakeDevice(setup, kGeneration1);
    ASSERT_TRUE(device->IsValid());
    device->InitialPolls();
    // The ready edge, then the serial number and the card.
    device->PollNow();
    device->PollNow();
    std::vector<std::string> names = Drain();
    // Proves that the opening polls went all the way through before live video is tried.
    ASSERT_NE(std::find(names.begin(), names.end(), "Device:SerialNumber"), names.end());

    // Not running: nothing is read and nothing is sent.
    std::vector<uint8_t> buffer(0x10000);
    // Room for 128 sectors. As in the other reads, the length is reset to the room before each
    // call, because the call overwrites it with the bytes delivered.
    uint32_t length = static_cast<uint32_t>(buffer.size());
    rig.ClearWire();
    EXPECT_EQ(device->ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, buffer.data(), length), kVarOK);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(rig.Wire().empty());

    // 200 rows of 1000 pixels: 400,000 bytes, not a whole number of sectors.
    sLiveVideoSetup request;
    // One region of 200 rows. At 1000 pixels a row and two bytes a pixel the frame has 400,000
    // bytes, which is 781 sectors and a quarter.
    request.regionCount = 1;
    request.regionStart[0] = 100;
    request.regionLength[0] = 200;
    request.subSampling = 1;
    request.exposureMs = 40;
    uint32_t requestBytes = sizeof request;
    ASSERT_EQ(WriteParameterBytes(*device, "Device:LiveVideo", reinterpret_cast<const uint8_t*>(&request),
                                  requestBytes),
              kVarOK);
    ASSERT_EQ(video->FrameBytes(), 400000u);

    ASSERT_EQ(device->SwitchLiveVideo(true, false), kVarOK);
    // The image type follows the two arguments of SwitchLiveVideo(): 1 for plain live video, 2 for
    // the faster variant and 0 when it is off.
    EXPECT_EQ(video->ImageType(), 1);
    sCameraDeviceImage frame;
    bool posted = false;
    // Gives the camera up to two simulated seconds to produce a frame, polling as the timer would,
    // and ends at the first one posted.
    for (int i = 0; i < 20 && !posted; ++i) {
        rig.Advance(100);
        device->Poll(true);
        posted = device->FetchNewImage(frame, false);
    }
    ASSERT_TRUE(posted) << "no frame was posted";
    EXPECT_EQ(frame.kind, kVideoMemoryCameraData);
    EXPECT_EQ(std::string(frame.tag.data(), 3), "vid");

    // A request below a sector reads nothing; the frame is then read from its start.
    length = 300;
    EXPECT_EQ(device->ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, buffer.data(), length), kVarOK);
    EXPECT_EQ(length, 0u);
    rig.ClearWire();
    std::vector<uint8_t> received;
    // The caller advances the offset by what it received, and a length of 0 marks the end of the
    // frame. With full buffers that is six reads of 65536 bytes, one of 6656, and one that returns
    // nothing.
    for (uint32_t offset = 0;;) {
        length = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(device->ReadData(MakeLocation(kVideoMemoryCameraData, 0), offset, buffer.data(), length), kVarOK);
        if (length == 0)
            break;
        EXPECT_EQ(length % 512, 0u);
        received.insert(received.end(), buffer.begin(), buffer.begin() + length);
        offset += length;
    }
    std::vector<uint8_t> expected = video->Frame();
    // Whole sectors cover 399,872 bytes. The last 128 bytes of the frame are not delivered, so the
    // comparison runs over the received length and not over the whole frame.
    ASSERT_EQ(received.size(), 400000u / 512 * 512);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), expected.begin()));
    // The reads address the frame where the live-video page put it.
    std::vector<uint32_t> addresses;
    for (const auto& record : rig.Wire())
        if (record.cdb.size() >= 6 && record.cdb[0] == 0x28 && record.cdb[2] == 83)
            addresses.push_back(static_cast<uint32_t>(record.cdb[3]) << 16 | record.cdb[4] << 8 | record.cdb[5]);
    ASSERT_GE(addresses.size(), 2u);
    // Addresses count bytes: the second read starts one full buffer of 0x10000 after the first.
    EXPECT_EQ(addresses[0], 0x2000u);
    EXPECT_EQ(addresses[1], 0x2000u + 0x10000u);

    // The faster variant sets its rate; off stops the camera and the reads.
    ASSERT_EQ(device->SwitchLiveVideo(true, true), kVarOK);
    EXPECT_EQ(video->ImageType(), 2);
    // The request asked for 40 ms, so the 200 was set by the faster variant itself.
    EXPECT_EQ(video->ExposureTime(), 200u);
    ASSERT_EQ(device->SwitchLiveVideo(false, false), kVarOK);
    EXPECT_EQ(video->ImageType(), 0);
    length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(device->ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, buffer.data(), length), kVarOK);
    EXPECT_EQ(length, 0u);
}

TEST_F(ClassicDeviceTest, TheNewestBacksSendACmosFrameFromItsStartOnceTheFirmwareOffersIt)
{
    // The later live protocol needs a CMOS sensor and firmware version item 34 above 3.2.12.255.
    struct sCase {
        int sensorType;
        uint32_t version34;
        uint8_t command;  // what the frame's reads go out as
        uint32_t firstAddress;
    };
    const sCase cases[] = {
        {17, 0x03020D00, 93, 0},
        {19, 0x04000000, 93, 0},
        {17, 0x03020CFF, 83, 0x2000},  // not above the limit: the frame is fetched where the page puts it
        {8, 0x04000000, 83, 0x2000},   // a CCD sensor keeps the page's frame address
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "sensor " << c.sensorType << " version " << std::hex << c.version34);
        sSimClassicSetup setup;
        setup.systemStatus = true;
        setup.sensorType = static_cast<uint8_t>(c.sensorType);
        Plug(setup, kGeneration4);
        // The version has to be set between plugging the back and opening the device, which is why
        // this test does not use MakeDevice(); the check below makes sure the device picked it up.
        loop->SetValue32(49, c.version34);
        OpenDevice();
        ASSERT_TRUE(device->IsValid());
        ASSERT_EQ(device->GetHardware()->GetVersionInfo(34), c.version34);
        device->InitialPolls();
        device->PollNow();
        device->PollNow();
        Drain();

        // 200 rows of 1000 pixels: 400,000 bytes, not a whole number of sectors.
        sLiveVideoSetup request;
        request.regionCount = 1;
        request.regionStart[0] = 100;
        request.regionLength[0] = 200;
        request.subSampling = 1;
        request.exposureMs = 40;
        uint32_t requestBytes = sizeof request;
        ASSERT_EQ(WriteParameterBytes(*device, "Device:LiveVideo", reinterpret_cast<const uint8_t*>(&request),
                                      requestBytes),
                  kVarOK);
        ASSERT_EQ(video->FrameBytes(), 400000u);
        // The block read back holds the camera's answer, the frame size among it.
        sLiveVideoSetup answer;
        // Goes in as the size of the block and comes out as the bytes written to it.
        uint32_t answerBytes = sizeof answer;
        ASSERT_EQ(ReadParameterBytes(*device, "Device:LiveVideo", reinterpret_cast<uint8_t*>(&answer), answerBytes),
                  kVarOK);
        ASSERT_EQ(answerBytes, sizeof answer);
        EXPECT_EQ(answer.frameBytes, 400000);
        EXPECT_EQ(answer.regionLength[0], 200);

        ASSERT_EQ(device->SwitchLiveVideo(true, false), kVarOK);
        sCameraDeviceImage frame;
        bool posted = false;
        for (int i = 0; i < 20 && !posted; ++i) {
            rig.Advance(100);
            device->Poll(true);
            posted = device->FetchNewImage(frame, false);
        }
        ASSERT_TRUE(posted) << "no frame was posted";
        EXPECT_EQ(frame.kind, kVideoMemoryCameraData);

        // A request below a sector reads nothing and sends nothing.
        std::vector<uint8_t> buffer(0x10000);
        rig.ClearWire();
        uint32_t length = 300;
        EXPECT_EQ(device->ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, buffer.data(), length), kVarOK);
        EXPECT_EQ(length, 0u);
        for (const auto& record : rig.Wire())
            EXPECT_FALSE(record.cdb.size() > 2 && record.cdb[0] == 0x28) << "a frame read for 300 bytes";

        rig.ClearWire();
        std::vector<uint8_t> received;
        for (uint32_t offset = 0;;) {
            length = static_cast<uint32_t>(buffer.size());
            ASSERT_EQ(device->ReadData(MakeLocation(kVideoMemoryCameraData, 0), offset, buffer.data(), length),
                      kVarOK);
            if (length == 0)
                break;
            EXPECT_EQ(length % 512, 0u);
            received.insert(received.end(), buffer.begin(), buffer.begin() + length);
            offset += length;
            // Also bounds the loop: a device that never answered with a length of 0 would end the
            // test here instead of hanging it.
            ASSERT_LE(offset, 400000u);
        }
        std::vector<uint8_t> expected = video->Frame();
        ASSERT_EQ(received.size(), 400000u / 512 * 512);
        EXPECT_TRUE(std::equal(received.begin(), received.end(), expected.begin()));

        // Every read goes out as the protocol's command, one after the other from the first
        // address, and none reaches past the frame.
        uint32_t next = c.firstAddress;
        int reads = 0;
        for (const auto& record : rig.Wire()) {
            if (record.cdb.size() < 9 || record.cdb[0] != 0x28)
                continue;
            EXPECT_EQ(record.cdb[2], c.command);
            uint32_t address = static_cast<uint32_t>(record.cdb[3]) << 16 | record.cdb[4] << 8 | record.cdb[5];
            uint32_t bytes = static_cast<uint32_t>(record.cdb[6]) << 16 | record.cdb[7] << 8 | record.cdb[8];
            EXPECT_EQ(address, next);
            next = address + bytes;
            ++reads;
        }
        EXPECT_GE(reads, 2);
        // The reads end at the last whole sector: 399,872 when they start at 0, and 408,064 when
        // they start at 0x2000.
        EXPECT_EQ(next, c.firstAddress + 400000u / 512 * 512);

        ASSERT_EQ(device->SwitchLiveVideo(false, false), kVarOK);
        device.reset();
        Unplug();
    }
}

// The camera-body page.

TEST_F(ClassicDeviceTest, BodyIndex28HasFixedStepWordsAndEmptyLensValuesGetDefaults)
{
    sSimBodyState state;
    state.bodyIndex = 28;
    // Differs from the step the page is expected to report, which shows that the fixed words for
    // body index 28 replace what the body sends.
    state.step = 3;
    MakeNewest(&state);
    CModePageCameraBody2* page = device->LatestBodyPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->GetStep(), 0x406);
    EXPECT_EQ(page->Get16(112), 76);
    EXPECT_EQ(device->GetBodyCode(), 143);
    device->PollBody();
    // The pointer is fetched again because the poll may have replaced the page.
    page = device->LatestBodyPage();
    uint32_t ranges[6];
    page->GetLensRanges(ranges);
    // The body state gives no lens ranges, so these are the device's defaults: f/8 for both
    // aperture limits, and 1/250 s to 32 s for the shutter.
    EXPECT_EQ(ranges[0], F(8, 1));
    EXPECT_EQ(ranges[1], F(8, 1));
    EXPECT_EQ(ranges[2], F(1, 250));
    EXPECT_EQ(ranges[3], F(32, 1));
}

TEST_F(ClassicDeviceTest, ApertureAndShutterWritesCarryTheMasksOfTheBodyLevel)
{
    sSimBodyState state = PlainBody();
    MakeNewest(&state);
    // At level 0 an aperture change and a shutter change both go out with mask 6. Higher levels
    // use a separate bit for each, so the level has to be certain before the masks are compared.
    ASSERT_EQ(device->GetBodyLevel(), 0);
    // Forgets the writes made while the device was being opened, so the masks below belong to the
    // one change under test.
    body->ClearWrites();
    ASSERT_EQ(WriteParameterRational(*device, "Device:Aperture", F(4, 1)), kVarOK);
    device->FlushPendingSettings();
    EXPECT_EQ(body->Masks(), std::vector<uint32_t>{6});

    // With tethered capture off the change waits.
    body->ClearWrites();
    device->GetHardware()->SetRodudued(1, false);
    ASSERT_EQ(WriteParameterRational(*device, "Device:Shutter", F(1, 60)), kVarOK);
    device->FlushPendingSettings();
    // The write of the shutter was accepted with kVarOK, yet nothing has reached the body. The
    // value is kept, and the first flush after tethering is back on sends it without a second
    // write by the caller.
    EXPECT_TRUE(body->Masks().empty());
    device->GetHardware()->SetRodudued(1, true);
    device->FlushPendingSettings();
    EXPECT_EQ(body->Masks(), std::vector<uint32_t>{6});
}

TEST_F(ClassicDeviceTest, TheTestedBodyFamilyReachesItsLevelByFamilyVersionAndFeatures)
{
    struct sCase {
        const char* product;
        uint16_t firmware;
        uint16_t family;
        uint32_t version;
        int level;
    };
    // For family 150 the accepted versions form two stretches: 0x10100 and 0x6FFFF are inside the
    // first, 0x100FF and 0x70000 just outside it, and 0x902FF falls short of the second, which
    // 0x90300 has reached. Family 144 is accepted from 0x10000. On generation 1 the back's
    // firmware caps the result: the same body reaches 0, 1 or 2 at 200, 220 or 240, where
    // generation 4 gives 3.
    const sCase cases[] = {
        {kGeneration4, 200, 150, 0x10100, 2},  {kGeneration4, 200, 150, 0x6FFFF, 3},
        {kGeneration4, 200, 150, 0x90300, 3},  {kGeneration4, 200, 150, 0x100FF, 0},
        {kGeneration4, 200, 150, 0x70000, 0},  {kGeneration4, 200, 150, 0x902FF, 0},
        {kGeneration4, 200, 144, 0x10000, 2},  {kGeneration4, 200, 144, 0xFFFF, 0},
        {kGeneration4, 200, 99, 0x90300, 3},   // 99 from the relay stands for the body's own code
        {kGeneration4, 200, 201, 0x90300, 0},  {kGeneration4, 200, 150, 0x80090300, 3},  // top bits ignored
        {kGeneration1, 220, 150, 0x90300, 1},  {kGeneration1, 240, 150, 0x90300, 2},
        {kGeneration1, 200, 150, 0x90300, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.product << " fw " << c.firmware << " family " << c.family << " 0x"
                                          << std::hex << c.version);
        sSimBodyState state = PlainBody();
        // This index yields body code 143 without a catalogue, so the rows differ in product,
        // firmware, family and version and not in the body.
        state.bodyIndex = 28;
        state.relayBodyId = c.family;
        state.relayVersion = c.version;
        sSimClassicSetup setup;
        setup.firmware = c.firmware;
        setup.systemStatus = c.product == kGeneration4;
        MakeDevice(setup, c.product, &state);
        device->InitialPolls();
        for (int i = 0; i < 6; ++i)
            device->PollNow();
        EXPECT_EQ(device->GetBodyCode(), 143);
        EXPECT_EQ(device->GetBodyLevel(), c.level);
        device.reset();
        body.reset();
        Unplug();
    }
}

TEST_F(ClassicDeviceTest, AboveLevelZeroApertureAndShutterTravelWithTheirOwnMasks)
{
    sSimBodyState state = PlainBody();
    state.bodyIndex = 28;
    state.relayBodyId = 150;
    state.relayVersion = 0x90300;
    MakeNewest(&state);
    ASSERT_EQ(device->GetBodyLevel(), 3);
    body->ClearWrites();
    ASSERT_EQ(WriteParameterRational(*device, "Device:Aperture", F(4, 1)), kVarOK);
    device->FlushPendingSettings();
    ASSERT_EQ(WriteParameterRational(*device, "Device:Aperture", F(56, 10)), kVarOK);
    ASSERT_EQ(WriteParameterRational(*device, "Device:Shutter", F(1, 60)), kVarOK);
    device->FlushPendingSettings();
    // The first flush carries the aperture alone, 0x8000. Before the second both values have
    // changed, and they leave in a single write with 0xC000, the aperture's bit plus 0x4000 for
    // the shutter.
    EXPECT_EQ(body->Masks(), (std::vector<uint32_t>{0x8000, 0xC000}));
}

TEST_F(ClassicDeviceTest, APollFromAnotherThreadWhileAnOperationRunsIsSkipped)
{
    MakeNewest();
    back->Memory(80) = std::vector<uint8_t>(1024, 1);
    // Kept so that the replacement can pass each command on and the read still gets its data.
    backsim::CSimBack::Handler previous = back->GetHandler(0x28);
    int polled = 0;
    back->SetHandler(0x28, [&](backsim::CSimBack& simBack, const sScsiCommand& command, const uint8_t* dataOut) {
        // The counter lets the nested poll start on the first read alone. The join is the real
        // test: if PollNow() waited for the device's mutex, the read could not go on to release it
        // and the test would hang.
        if (command.cdb[2] == 80 && polled++ == 0) {
            // The device is inside ReadData and holds its mutex: this poll may not wait for it.
            std::thread other([&] { device->PollNow(); });
            other.join();
        }
        return previous ? previous(simBack, command, dataOut) : simBack.DefaultReply(command, dataOut);
    });
    rig.ClearWire();
    uint8_t buffer[1024];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(device->ReadData(MakeLocation(kFileAllocationCameraData, 0), 0, buffer, length), kVarOK);
    EXPECT_EQ(polled, 1);
    EXPECT_EQ(CountLines("CCameraDeviceClassic::Poll(F)"), 1);
    // The skipped poll leaves its log line but reads no status page.
    EXPECT_EQ(PageReads(0x33), 0);
}

TEST_F(ClassicDeviceTest, AMemoryPageWithAnImpossibleSlotOffersNothing)
{
    // The fields of one slot record as they go into the page; the state, both sizes and the id are
    // four-byte words.
    struct sRecord {
        uint32_t state, max, cur, id;
        uint8_t flags;
    };
    struct sCase {
        const char* what;
        std::vector<sRecord> records;
        bool valid;
    };
    const uint32_t kSize = 40000000;
    // One impossible record spoils the whole page: in the second case the first record is a valid
    // image, and still nothing is offered. The last two rows stand on either side of the limit for
    // the distance between ids, 25 - 4 = 21 and 24 - 4 = 20.
    const sCase cases[] = {
        {"a whole image", {{2, kSize, kSize, 4, 3}}, true},
        {"state above 5", {{2, kSize, kSize, 4, 3}, {6, kSize, 0, 5, 0}}, false},
        {"a small total", {{2, 1000, 1000, 4, 3}}, false},
        {"a huge total", {{2, 250000000, 0, 4, 0}}, false},
        {"more than the total", {{1, kSize, kSize + 4096, 4, 0}}, false},
        {"a flags byte of 6", {{2, kSize, kSize, 4, 6}}, false},
        {"ids 21 apart", {{2, kSize, kSize, 4, 3}, {2, kSize, kSize, 25, 3}}, false},
        {"ids 20 apart", {{2, kSize, kSize, 4, 3}, {2, kSize, kSize, 24, 3}}, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakeDevice(sSimClassicSetup{}, kGeneration1);
        // The page body is the record count, a zero byte and then 20 bytes for each slot: four
        // words, the slot's position, the flags and two zero bytes.
        std::vector<uint8_t> fields(2, 0);
        fields[0] = static_cast<uint8_t>(c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            const sRecord& r = c.records[i];
            uint8_t record[20] = {};
            std::memcpy(record, &r.state, 4);
            std::memcpy(record + 4, &r.max, 4);
            std::memcpy(record + 8, &r.cur, 4);
            std::memcpy(record + 12, &r.id, 4);
            record[16] = static_cast<uint8_t>(i);
            record[17] = r.flags;
            fields.insert(fields.end(), record, record + 20);
        }
        // Takes a copy of the bytes, since the handler is called by later polls and must not
        // depend on the loop's own variable.
        back->SetPageHandler(0x22, [fields](backsim::CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
            return backsim::BuildPage(0x22, 1, fields);
        });
        std::vector<uint32_t> offered;
        device->SetImageCallback(
            [&](sCameraDeviceImage image) {
                offered.push_back(image.index);
                return true;
            },
            kAnyImageCallback);
        // The count below is per case, so lines from earlier cases must go.
        gDebugManager->ClearLogLines();
        for (int i = 0; i < 6; ++i)
            device->PollNow();
        EXPECT_EQ(!offered.empty(), c.valid);
        // Six polls meet the same bad page, but the rate limit lets a single line through.
        EXPECT_EQ(CountLines("PollOld() failed to read memory slots"), c.valid ? 0 : 1);
        device.reset();
        Unplug();
        rig.Advance(6000);  // past the rate limit of the failure line
    }
}

TEST_F(ClassicDeviceTest, ChangedParametersReachTheCallbackAndOnlyTheSerialWhileTetheringIsOff)
{
    MakeNewest();
    std::vector<std::pair<std::string, double>> delivered;
    // Records the name with its first value as a number. A parameter without values is recorded as
    // 0.
    device->SetParameterChangedCallback([&](const std::string& name, const sCameraParameter& value) {
        double number = 0;
        if (!value.values.empty())
            ConvertParameterToDouble(value.values[0], value.type, number);
        delivered.emplace_back(name, number);
    });
    sim->SetIso(400);
    device->PollNow();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "Device:Iso");
    EXPECT_EQ(delivered[0].second, 400);

    delivered.clear();
    device->GetHardware()->SetRodudued(1, false);
    sim->SetIso(800);
    // With tethering off two names are waiting, this one and the Device:Iso that the poll finds.
    // Delivery picks out the serial number and leaves the other queued for later.
    device->AddChangedParameter("Device:SerialNumber");
    device->PollNow();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "Device:SerialNumber");
    EXPECT_EQ(delivered[0].second, 4711);
    std::string left;
    // Peeking does not remove the name, so Device:Iso is still there for the Drain() that follows.
    EXPECT_TRUE(device->PeekChangedParameter(left));
    EXPECT_EQ(left, "Device:Iso");

    // A removed card is queued as soon as the status shows it.
    device->GetHardware()->SetRodudued(1, true);
    Drain();
    sim->SetCardPresent(false);
    // Without a callback the changed names stay in the queue, where Drain() can see them;
    // otherwise the poll would have delivered this one already.
    device->SetParameterChangedCallback(nullptr);
    device->PollNow();
    EXPECT_EQ(Drain(), std::vector<std::string>{"Device:MemoryCard"});
}

TEST_F(ClassicDeviceTest, ImmediatePollsAreSpacedBySleepingAndRefusedReadsSendNothing)
{
    MakeNewest();
    // The rig records each sleep the device asks for, so the sum below covers the two polls alone.
    // Together they must have asked for at least 50 ms, none of which passes in real time.
    size_t before = rig.Sleeps().size();
    device->PollNow();
    device->PollNow();
    uint32_t slept = 0;
    for (size_t i = before; i < rig.Sleeps().size(); ++i)
        slept += rig.Sleeps()[i];
    EXPECT_GE(slept, 50u);

    rig.ClearWire();
    sCameraParameter value;
    // A last number that is too large, one that is zero, and a negative first number. All three
    // are caught before a command is built, as the empty wire shows.
    for (const char* name : {"Device:Configuration,0,100000", "Device:Configuration,0,0", "Device:Configuration,-1,8"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(device->ReadParameter(name, value), kDeviceInvalidArgument);
    }
    EXPECT_TRUE(rig.Wire().empty());
}

TEST(ClassicOperationRecord, RepeatsOfOneOperationAppendWhatDiffers)
{
    sOperationRecord record;
    record.Begin(100, "ReadData((ImageMemoryCameraData 3) 0 4096)");
    record.End(110);
    record.Begin(120, "ReadData((ImageMemoryCameraData 3) 4096 4096)");
    EXPECT_EQ(record.repeats, 1u);
    // The second text shares its start with the first up to the offset, so just the rest, "4096
    // 4096)", is added after "; ".
    EXPECT_EQ(record.text, "ReadData((ImageMemoryCameraData 3) 0 4096); 4096 4096)");
    EXPECT_EQ(record.firstStart, 100u);
    EXPECT_EQ(record.runStart, 0u);  // the first text opens no run, and the previous one ended within 75 ms
    record.End(300);
    record.Begin(310, "ReadData((ImageMemoryCameraData 3) 8192 4096)");
    EXPECT_EQ(record.runStart, 310u);  // the previous one ran for 180 ms
    // Adds up the time spent inside the operations and leaves out the gaps: 100 to 110 is 10 ms,
    // 120 to 300 is 180 ms.
    EXPECT_EQ(record.busy, 190u);

    // Another operation starts the record afresh: the repeats, the text, the busy time and the end
    // time are all reset.
    record.Begin(400, "Action(Stop)");
    EXPECT_EQ(record.repeats, 0u);
    EXPECT_EQ(record.text, "Action(Stop)");
    EXPECT_EQ(record.busy, 0u);
    EXPECT_EQ(record.end, 0u);

    // The text stays below 500 characters however often it repeats.
    for (int i = 0; i < 200; ++i)
        record.Begin(500 + i, "Action(" + std::to_string(i) + ")");
    EXPECT_LT(record.text.size(), 500u);
}

TEST_F(ClassicDeviceTest, AnImageNobodyFetchedIsOfferedAgainAfterFiveSecondsWithoutASelection)
{
    MakeNewest();
    std::vector<uint32_t> offered;
    device->SetImageCallback(
        [&](sCameraDeviceImage image) {
            offered.push_back(image.index);
            return true;
        },
        kAnyImageCallback);
    sim->PlaceImage(0, 5);
    device->Poll(true);
    // The callback returned true, so the image counts as delivered, but its slot has not been
    // selected yet; that is what starts the wait.
    ASSERT_EQ(offered, std::vector<uint32_t>{5});
    rig.Advance(3000);
    device->Poll(true);
    EXPECT_EQ(offered.size(), 1u);  // too early, and never again through the slot scan
    // Six seconds after the first offer the five have passed, and the same image is offered a
    // second time.
    rig.Advance(3000);
    device->Poll(true);
    EXPECT_EQ(offered, (std::vector<uint32_t>{5, 5}));

    // A selection of the slot in time keeps the watchdog quiet.
    ASSERT_EQ(device->SelectMemorySlot(MakeLocation(kImageMemoryCameraData, 5), nullptr), kVarOK);
    // Longer than the five seconds again, so without the selection above a third offer would be
    // due here.
    rig.Advance(6000);
    device->Poll(true);
    EXPECT_EQ(offered.size(), 2u);
}

TEST_F(ClassicDeviceTest, ApertureAndShutterRangesFollowTheLensAndItsCapabilities)
{
    sSimBodyState state = PlainBody();
    state.cameraCapabilities = 0x2200;  // aperture readable and writable, shutter neither
    MakeNewest(&state);
    struct sCase {
        const char* name;
        bool read, write;
        uint32_t low, high, step;
    };
    // The shutter still reports its full range although it can be neither read nor written, so a
    // caller must go by the two flags and not by the presence of limits. The limits are the packed
    // fractions of PlainBody(), and the step is 1/12 for both.
    for (const sCase& c : {sCase{"Device:Aperture", true, true, F(28, 10), F(22, 1), F(1, 12)},
                           sCase{"Device:Shutter", false, false, F(1, 4000), F(30, 1), F(1, 12)}}) {
        SCOPED_TRACE(c.name);
        bool read = false, write = false;
        sCameraParameterRange range;
        EXPECT_EQ(device->ControlParameter(c.name, read, write, range), kVarOK);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(write, c.write);
        EXPECT_EQ(range.type, static_cast<uint32_t>(kParameterRational));
        EXPECT_EQ(range.first, c.low);
        EXPECT_EQ(range.second, c.high);
        EXPECT_EQ(range.third, c.step);
        EXPECT_EQ(range.secondFlag, 1);
    }
}

}  // namespace
