// The module-bus relay over the simulated back's relay page, reached through a camera device
// whose data operations read and write the page over the classic link object, and the
// firmware download running through it to the simulated body module.
#include "NewerBackFixture.h"
#include "SimModuleBus.h"
#include "SimPackage.h"
#include "SimRelay.h"
#include "camera/link/ModuleBusRelay.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/Progress.h"

#include <cstring>

namespace {

using backsim::CSimModuleBus;
using backsim::CSimRelay;
using backsim::sFault;

// Runs the relay and the firmware library against simulated hardware. A relay call goes to the
// camera object, from there to CLinkedDevice, then as a mode page through the fixture's link
// object to CSimRelay, with CSimModuleBus as the body behind it. Tests set a condition at the
// simulator end and check result codes at the relay end, or send from the relay and look at what
// the simulator recorded. RelayTest owns the chain, whose parts refer to each other by plain
// references and pointers, so it is built from the bus upward and taken down in reverse.
constexpr std::array<uint8_t, 3> kUnlock = {0x11, 0x22, 0x33};
constexpr std::array<uint8_t, 2> kEndMarker = {0xA5, 0x5A};
constexpr uint8_t kEndAck = 0x77;

/// The camera device's data operations as the classic device provides them: the relay page
/// through the link object (whole page only), the bulk image and the two parameters.
class CLinkedDevice : public CLinkDevice {
public:
    CLinkedDevice(CCameraHW& link, CSimRelay& relay) : link_(link), relay_(relay) {}
    int32_t ReadData(uint64_t kind, uint32_t, uint8_t* buffer, uint32_t& length) override
    {
        CModePageI2Crelay2 page(true);
        // The length has to match exactly, because the page moves as a whole and never in parts.
        // Other kinds are turned away here too, before a command is sent.
        if (kind != kRelayPage || length != page.GetTransferLength())
            return kNotSupported;
        // A link failure becomes a negative device code: 0x80D60306 has its top bit set, so the
        // cast gives a value below zero.
        if (link_.ReadModePage(page, 0x2D) != 0)
            return static_cast<int32_t>(0x80D60306u);
        std::memcpy(buffer, page.GetBuffer(), length);
        return 0;
    }
    int32_t WriteData(uint64_t kind, uint32_t, const uint8_t* buffer, uint32_t& length) override
    {
        // The bulk image bypasses the link object and the page length check and reaches the
        // simulator in whatever length the caller gives.
        if (kind == kBulkImage) {
            relay_.TakeBulkImage(buffer, length);
            return 0;
        }
        CModePageI2Crelay2 page(true);
        if (kind != kRelayPage || length != page.GetTransferLength())
            return kNotSupported;
        std::memcpy(page.GetBuffer(), buffer, length);
        // Every nonzero link result is folded into one device code, so the relay cannot tell from
        // it why the page write failed.
        return link_.WriteModePage(page, 0x2D, false) == 0 ? 0 : static_cast<int32_t>(0x80D60306u);
    }
    int32_t ReadParameterBool(const char* name, bool& value) override
    {
        // The name must match in full; for another one, value is left untouched.
        if (std::strcmp(name, "Device:I2CTransmitBusy") != 0)
            return kNotSupported;
        value = relay_.ReadTransmitBusy();
        return 0;
    }
    int32_t WriteParameterInt(const char* name, int32_t value) override
    {
        // The simulator's own result is passed on, which lets a test refuse one body type and
        // watch the relay try the next.
        return std::strcmp(name, "Device:BodyType") == 0 ? relay_.WriteBodyType(value) : kNotSupported;
    }

private:
    CCameraHW& link_;
    CSimRelay& relay_;
};

// The pointers are borrowed from the fixture and null until SetUp fills them. GetMilliseconds uses
// rig without a check, so rig has to be set before a relay gets this camera.
struct CRelayCamera : CReportingCamera {
    backsim::CSimRig* rig = nullptr;
    CHWInterface* transport = nullptr;
    CLinkDevice* device = nullptr;
    uint32_t GetMilliseconds() override { return static_cast<uint32_t>(rig->Now()); }
    CHWInterface* GetLinkTransport() override { return transport; }
    // Stays true when device is null, which gives the tests a holder with no device in it.
    bool HasDeviceHolder() override { return true; }
    CLinkDevice* GetCurrentDevice() override { return device; }
};

// Counts alerts instead of showing them and answers questions at once, so that a test never waits
// for a user.
struct SilentPresenter : CAlertPresenter {
    int alerts = 0;
    void Alert(const std::string&) override { ++alerts; }
    int AlertWithButtons(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        return 1;
    }
    bool Confirm(const std::string&) override { return true; }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
};

class RelayTest : public NewerBackFixture {
protected:
    void SetUp() override
    {
        NewerBackFixture::SetUp();
        presenter = std::make_shared<SilentPresenter>();
        SetAlertPresenter(presenter);
        // Start creates the back, the transport and hw, which the objects below refer to, so it
        // comes first. If it fails, the test body is not run but TearDown is, and its resets
        // accept null pointers.
        ASSERT_EQ(Start<CVarnelholmHW>({}, kGeneration1), 0);
        bus = std::make_unique<CSimModuleBus>(kUnlock, kEndMarker, kEndAck);
        simRelay = std::make_unique<CSimRelay>(*back, *bus);
        device = std::make_unique<CLinkedDevice>(*hw, *simRelay);
        relayCamera.rig = &rig;
        relayCamera.transport = transport.get();
        relayCamera.device = device.get();
        relay = std::make_unique<CVNFQubrix2>(&progress, &relayCamera, nullptr, rig.SleepFunction());
    }
    void TearDown() override
    {
        // The relay works through the device, the device refers to simRelay and hw, and simRelay
        // to the bus and the back, so users go before what they use. In tests that moved the relay
        // into a library this first reset does nothing.
        relay.reset();
        device.reset();
        simRelay.reset();
        bus.reset();
        SetAlertPresenter(nullptr);
        NewerBackFixture::TearDown();
    }

    CProgress progress;
    std::shared_ptr<SilentPresenter> presenter;
    std::unique_ptr<CSimModuleBus> bus;
    std::unique_ptr<CSimRelay> simRelay;
    std::unique_ptr<CLinkedDevice> device;
    CRelayCamera relayCamera;
    std::unique_ptr<CVNFQubrix2> relay;
};

TEST_F(RelayTest, ConnectOpensAndResetsTheBusAndRetriesTheBodyType)
{
    simRelay->SetRejectClassicBodyType(true);
    ASSERT_EQ(relay->Connect(), 0);
    EXPECT_TRUE(relay->IsConnected());
    EXPECT_TRUE(relay->SupportsBulkDownload()) << "page version 2";
    // 143 is 0x8F, and the second try is the same value with bit 16 set: 0x10000 + 0x8F = 0x1008F.
    // The refused try is recorded as well, so the list also shows the order.
    EXPECT_EQ(simRelay->BodyTypes(), (std::vector<int32_t>{143, 0x1008F}));
    EXPECT_TRUE(simRelay->Open());
    // One reset in all: trying a second body type does not reset the bus again.
    EXPECT_EQ(simRelay->Resets(), 1);

    EXPECT_EQ(relay->Disconnect(), 0);
    EXPECT_FALSE(simRelay->Open());
    EXPECT_EQ(relay->SendMessage(std::vector<uint8_t>{0x84, 0x50, 1, 0x80}.data()), 1) << "not connected";

    // A body that does not answer leaves the relay unconnected, with an alert.
    bus->SetMode(CSimModuleBus::eMode::kAbsent);
    EXPECT_EQ(relay->Connect(), 1);
    EXPECT_FALSE(relay->IsConnected());
    // The count runs over the whole test, so 1 also shows that the successful connect raised no
    // alert.
    EXPECT_EQ(presenter->alerts, 1);

    // No camera device: nothing to connect through.
    relayCamera.device = nullptr;
    EXPECT_EQ(relay->Connect(), 1);
    EXPECT_EQ(relay->Reboot(), 0);
}

TEST_F(RelayTest, FramesCarryTheirChecksumAndAreCheckedOnReceipt)
{
    ASSERT_EQ(relay->Connect(), 0);
    // L = 27: 30 message bytes, the checksum and 0xFF fill the 32-byte data field.
    std::vector<uint8_t> message = {0x28, 0x50, 27};
    for (uint8_t i = 0; i < 27; ++i)
        message.push_back(i);
    size_t writes = CountWire(0x55);
    ASSERT_EQ(relay->SendMessage(message.data()), 0);
    ASSERT_EQ(simRelay->Frames().size(), 1u);
    EXPECT_EQ(simRelay->Frames()[0].size(), 32u);
    EXPECT_EQ(simRelay->Frames()[0].back(), 0xFF);
    EXPECT_EQ(simRelay->DamagedFrames(), 0);
    // One payload byte more no longer fits: 3 + 28 + checksum + 0xFF = 33 bytes. The length byte
    // and the vector grow together, so the size alone is what gets refused.
    message[2] = 28;
    message.push_back(27);
    // Counted again after the first send, so that equality below means the refused message caused
    // no page write.
    writes = CountWire(0x55);
    EXPECT_EQ(relay->SendMessage(message.data()), 13);
    EXPECT_EQ(static_cast<size_t>(CountWire(0x55)), writes) << "the page is left alone";

    // Received: a length byte of 40 copies the 32 bytes of the data field.
    uint8_t buffer[CVNFQubrix::kMessageBytes] = {};
    EXPECT_EQ(relay->ReceiveMessage(buffer), 8) << "nothing waiting";
    bus->SetWakeUp(false);
    bus->SetWakeUp(true);  // the body announces itself
    simRelay->SetReceiveLength(40);
    ASSERT_EQ(relay->ReceiveMessage(buffer), 0);
    EXPECT_EQ(buffer[1], 0x84);
    EXPECT_EQ(buffer[3], 0xE5);
    // The length override is taken back so that the next case fails on its checksum alone.
    simRelay->SetReceiveLength(0);

    // A frame with a wrong checksum counts as no message.
    bus->SetWakeUp(false);
    // Set before the line rises, because the announcement sent on wake-up is the frame to be
    // damaged.
    simRelay->SetBadChecksum(1);
    bus->SetWakeUp(true);
    EXPECT_EQ(relay->ReceiveMessage(buffer), 8);
}

TEST_F(RelayTest, WakeUpLineTransmitWaitAndFailedWrites)
{
    ASSERT_EQ(relay->Connect(), 0);
    EXPECT_EQ(relay->SetWakeUp(true), 0);
    EXPECT_EQ(relay->SetWakeUp(false), 0);
    // Raising the line is recorded as target 1 and dropping it as target 2.
    EXPECT_EQ(simRelay->Targets(), (std::vector<uint8_t>{1, 2}));

    EXPECT_EQ(relay->WaitTransmitDone(), 0);
    // A busy setting of 3 is outlasted and still gives 0, while -1 makes the wait end with 17.
    simRelay->SetTransmitBusy(3);
    EXPECT_EQ(relay->WaitTransmitDone(), 0);
    simRelay->SetTransmitBusy(-1);
    EXPECT_EQ(relay->WaitTransmitDone(), 17);

    // A page write the camera refuses is a failed send.
    sFault refused;
    // 0x55 is MODE SELECT(10) and status 2 is CHECK CONDITION. WriteModePage fails, CLinkedDevice
    // returns its negative code, and SendMessage reports 5.
    refused.opcode = 0x55;
    refused.status = 2;
    back->AddFault(refused);
    EXPECT_EQ(relay->SendMessage(std::vector<uint8_t>{0x84, 0x50, 1, 0x80}.data()), 5);
}

TEST_F(RelayTest, FirmwareDownloadRunsThroughTheRelayToTheBody)
{
    // Both ends need the same three constants: the bus received them in SetUp, the library gets
    // them here.
    sFirmwareDownloadConstants constants;
    constants.flashUnlock = kUnlock;
    constants.endMarker = kEndMarker;
    constants.endAcknowledgement = kEndAck;
    auto clock = [this] { return static_cast<uint32_t>(rig.Now()); };
    // The library takes over the relay and leaves the fixture's pointer null. Being local, it is
    // destroyed before TearDown releases the device and simulators under that relay.
    CVNFLib lib(std::move(relay), clock, rig.SleepFunction(), &progress, false, constants, true);
    ASSERT_EQ(lib.Connect(), 0);

    int mode = 0;
    ASSERT_TRUE(lib.SendModTestRequest(mode));
    EXPECT_EQ(mode, 1);

    backsim::CPackageWriter writer(3);
    writer.AddDownload(0x84, 0, "Body", {{0x8000, std::vector<uint8_t>(40, 0x5C)}, {0x9000, {1, 2, 3}}});
    CVNFPackage package;
    std::string error;
    ASSERT_TRUE(package.Load(writer.Build(), {}, error)) << error;

    // The page's version 2 offers bulk downloads: the image goes to the device, the apply
    // request starts it and the status bytes report it.
    bus->SetBulk(true, {1, 3, 5});
    ASSERT_TRUE(lib.FlashDownload(package, package.GetDownloads()[0]));
    // Both sides of the comparison come from the same builder, so this checks the transfer and not
    // the layout of the image.
    EXPECT_EQ(bus->BulkImage(), package.BuildBulkImage(package.GetDownloads()[0]));
}

TEST_F(RelayTest, TheLibraryMakesItsRelayOverTheCamera)
{
    auto clock = [this] { return static_cast<uint32_t>(rig.Now()); };
    CVNFLib lib(nullptr, clock, rig.SleepFunction(), &progress, false, {});
    EXPECT_EQ(lib.Connect(), 2) << "no relay yet";
    EXPECT_EQ(lib.SelectInterface(&relayCamera), 0);
    ASSERT_EQ(lib.Connect(), 0);
    // A relay that is connected is not exchanged; the call is refused with 4.
    EXPECT_EQ(lib.SelectInterface(&relayCamera), 4);
    EXPECT_EQ(lib.RebootCamera(), 0);
    EXPECT_FALSE(simRelay->Open());
}

TEST_F(RelayTest, ChunkedFlashDownloadThroughTheRelayFillsTheBodysFlash)
{
    // Has to be set before Connect. With page version 1 the download goes out in chunks instead of
    // as a bulk image.
    simRelay->SetVersion(1);
    sFirmwareDownloadConstants constants;
    constants.flashUnlock = kUnlock;
    constants.endMarker = kEndMarker;
    constants.endAcknowledgement = kEndAck;
    auto clock = [this] { return static_cast<uint32_t>(rig.Now()); };
    CVNFLib lib(std::move(relay), clock, rig.SleepFunction(), &progress, false, constants, true);
    ASSERT_EQ(lib.Connect(), 0);

    backsim::CPackageWriter writer(3);
    // The values run from 0x40 to 0x67 without repeating, so a lost or swapped chunk shows up as a
    // wrong byte at some address.
    std::vector<uint8_t> first(40);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<uint8_t>(0x40 + i);
    writer.AddDownload(0x84, 0, "Body", {{0x8000, first}, {0x9000, {1, 2, 3}}});
    CVNFPackage package;
    std::string error;
    ASSERT_TRUE(package.Load(writer.Build(), {}, error)) << error;
    ASSERT_TRUE(lib.FlashDownload(package, package.GetDownloads()[0]));
    EXPECT_TRUE(bus->FlashEnded());
    // 40 + 3 bytes: the exact size rules out writes outside the two blocks.
    ASSERT_EQ(bus->Flash().size(), 43u);
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(bus->Flash().at(0x8000 + static_cast<uint32_t>(i)), first[i]);
    EXPECT_EQ(bus->Flash().at(0x9002), 3);
    EXPECT_EQ(simRelay->DamagedFrames(), 0);
}

}  // namespace
