// A claimed camera on the simulated bus: endpoints, control traffic, the tunnel over the
// control endpoints, synchronous and one-shot asynchronous data, faults and unplugging.
#include "DeviceTestSupport.h"
#include "LogFile.h"
#include "SimRig.h"

#include "cordexa/MessagingTunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>

namespace {

using cordexa_test::Eventually;
using cordexa_test::kWait;
using usbsim::SimCamera;
using usbsim::SimCameraConfig;
using usbsim::SimRig;
using Bytes = std::vector<uint8_t>;

// Exercises a camera device from claim to unplug by scripting the simulated camera's side and
// checking what the device returns or sends. Bulk data queued on the data-in endpoint is consumed
// by synchronous or asynchronous reads. Control packets go to a registered callback when its
// filter takes them, and otherwise wait in a bounded queue for CtrlRead. The tunnel host below
// joins such a callback to a messaging tunnel, so whole messages can be compared at both ends.
// Transfers need a successful claim first, and arrival on the bus is asynchronous, so the tests
// wait or poll before they assert.
Bytes Pattern(size_t n, uint8_t seed = 3)
{
    Bytes bytes(n);
    // A step of 31 visits all 256 byte values before repeating, so lost or shifted bytes show up
    // in a comparison. With seed 3 the bytes run 3, 34, 65 and so on; the tenth is 282, which the
    // cast wraps to 26.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 31);
    return bytes;
}

// The vendor id and the tunnel version have to change together: the device derives its version
// from the ids, while the simulated camera takes its own from this configuration.
SimCameraConfig SecondVendor()
{
    SimCameraConfig config;
    config.vendorId = usbsim::kSimVendorSecond;
    config.tunnelVersion = 2;
    return config;
}

// One endpoint layout in descriptor order, with the role expected for each address. Bit 0x80 of an
// address marks the IN direction.
struct MappingCase {
    const char* name;
    std::vector<uint8_t> endpoints;
    uint8_t dataOut, dataIn, controlOut, controlIn;
};

class EndpointMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EndpointMapping, FirstEndpointsCarryDataAndLaterOnesControl)
{
    const MappingCase& c = GetParam();
    SimRig rig;
    SimCameraConfig config;
    config.endpoints = c.endpoints;
    // These four fields tell only the simulated camera which endpoint plays which role. The device
    // has to reach the same mapping from the endpoint list, or the traffic below does not meet.
    config.dataOut = c.dataOut;
    config.dataIn = c.dataIn;
    config.controlOut = c.controlOut;
    config.controlIn = c.controlIn;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim(config, camera);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->SerialNumber(), "SIM0001");
    EXPECT_EQ(device->BusNumber(), 1);
    EXPECT_EQ(device->DeviceAddress(), 5);

    // The loop-back test runs over the two control endpoints.
    const Bytes payload = Pattern(7);
    ASSERT_TRUE(device->SendTestCmd(payload.data(), payload.size()));
    size_t length = 0;
    ASSERT_TRUE(Eventually([&] {
        // The length is both input and output, so it is reset on each poll. A null buffer asks
        // only whether a reply is there and how long it is.
        length = 0;
        return device->GetTestResult(nullptr, length);
    }));
    EXPECT_EQ(length, 7u);
    // Data comes from the data-in endpoint; writes reach data-out.
    camera->QueueData(c.dataIn, Pattern(512, 9));
    Bytes buffer(512);
    EXPECT_TRUE(device->DataRead(buffer.data(), buffer.size(), 2000));
    EXPECT_EQ(buffer, Pattern(512, 9));
    const Bytes out = Pattern(512, 4);
    EXPECT_TRUE(device->DataWrite(out.data(), out.size(), 2000));
    EXPECT_EQ(camera->DataWritten(), out);
}

// Roles are assigned per direction. In the second case 0x83 is the first IN and becomes data-in,
// and 0x85, the next IN, becomes control-in. In the third, 0x02 and 0x82 are control endpoints
// until 0x03 and 0x84 replace them.
INSTANTIATE_TEST_SUITE_P(Table, EndpointMapping,
                         ::testing::Values(MappingCase{"out_in_out_in", {0x01, 0x81, 0x02, 0x82}, 0x01, 0x81, 0x02, 0x82},
                                           MappingCase{"in_out_in_out", {0x83, 0x04, 0x85, 0x06}, 0x04, 0x83, 0x06, 0x85},
                                           MappingCase{"last_control_wins", {0x01, 0x81, 0x02, 0x82, 0x03, 0x84}, 0x01, 0x81, 0x03, 0x84}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraDevice, WithoutAVendorInterfaceOrEnoughEndpointsItIsNotClaimed)
{
    SimRig rig;
    rig.Start();
    SimCameraConfig noVendor;
    // Class 0x08 is USB mass storage, not the vendor-specific class 0xFF, so there is no interface
    // to claim.
    noVendor.interfaceClass = 0x08;
    SimCameraConfig threeEndpoints;
    threeEndpoints.productId = 2;
    // One OUT and two INs: data is covered both ways, but no second OUT is left for control.
    threeEndpoints.endpoints = {0x01, 0x81, 0x82};
    rig.Plug(noVendor);
    rig.Plug(threeEndpoints);
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(2, kWait));
    // Both cameras are still offered to the manager, since attaching looks at the ids and the
    // interface is examined only by Claim.
    for (USB::CameraDevice* device : rig.Manager().Attached()) {
        EXPECT_FALSE(device->Claim());
        EXPECT_FALSE(device->Claimed());
        EXPECT_FALSE(device->CtrlWrite(reinterpret_cast<const uint8_t*>("x"), 1));
    }
}

TEST(CameraDevice, TunnelVersionFollowsTheIds)
{
    SimRig rig;
    rig.Start();
    struct Case {
        uint16_t vendor, product;
        int version;
    };
    // Within the first vendor the product decides: 7 and 30 give version 2, while 1 and 31 give
    // version 1. The second vendor gives 2 even for product 1. No vendor and product pair may
    // repeat here, because a second camera with the same ids is ignored and the wait below would
    // fall short.
    const Case cases[] = {{usbsim::kSimVendorFirst, 1, 1}, {usbsim::kSimVendorFirst, 7, 2},
                          {usbsim::kSimVendorFirst, 30, 2}, {usbsim::kSimVendorFirst, 31, 1},
                          {usbsim::kSimVendorSecond, 1, 2}};
    uint8_t address = 1;
    for (const Case& c : cases) {
        SimCameraConfig config;
        config.vendorId = c.vendor;
        config.productId = c.product;
        config.address = address++;
        rig.Plug(config);
    }
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(std::size(cases), kWait));
    // Events are handled in plug order, so the device at index i belongs to the case at index i.
    auto devices = rig.Manager().Attached();
    ASSERT_EQ(devices.size(), std::size(cases));
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i]->TunnelVersion(), cases[i].version) << i;
}

// Expected packet size for one kind of camera; the tunnel version, which follows from the vendor,
// makes the difference.
struct PaddingCase {
    const char* name;
    bool secondVendor;
    size_t expected;
};

class ControlPadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(ControlPadding, ControlPacketsHaveTheirFixedSize)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device =
        rig.PlugAndClaim(GetParam().secondVendor ? SecondVendor() : SimCameraConfig{}, camera);
    ASSERT_NE(device, nullptr);
    // 300 bytes is below both fixed sizes, so either case has to pad: 212 zero bytes up to 512, or
    // 724 up to 1024.
    Bytes packet = Pattern(300);
    packet[0] = 0xFF;  // signal id 0xFFFF: unknown to the tables, still sent
    packet[1] = 0xFF;
    ASSERT_TRUE(device->CtrlWrite(packet.data(), packet.size()));
    ASSERT_TRUE(camera->WaitForControlPackets(1, kWait));
    const Bytes sent = camera->ControlPackets()[0];
    // Asserted before the comparisons below, which index up to byte 300 of the sent packet.
    ASSERT_EQ(sent.size(), GetParam().expected);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), sent.begin()));
    EXPECT_TRUE(std::all_of(sent.begin() + 300, sent.end(), [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Table, ControlPadding,
                         ::testing::Values(PaddingCase{"v1_usb2", false, 512}, PaddingCase{"v2", true, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraDevice, TestCommandReplyIsKeptUntilCopied)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    // 256 bytes is refused before anything is sent, so no reply from it can be mistaken for the
    // one to the 40-byte payload.
    const Bytes tooLong(256, 1);
    EXPECT_FALSE(device->SendTestCmd(tooLong.data(), tooLong.size()));
    const Bytes payload = Pattern(40);
    ASSERT_TRUE(device->SendTestCmd(payload.data(), payload.size()));
    size_t length = 0;
    ASSERT_TRUE(Eventually([&] {
        length = 0;
        return device->GetTestResult(nullptr, length);
    }));
    EXPECT_EQ(length, 40u);
    // Deliberately shorter than the reply: only 10 bytes are copied, while the length comes back
    // as the full 40.
    Bytes reply(10);
    length = reply.size();
    ASSERT_TRUE(device->GetTestResult(reply.data(), length));  // the reply is still there
    EXPECT_EQ(length, 40u);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), payload.begin()));
    // The previous call left 40 in the length. Passing that on would claim more room than the
    // 10-byte buffer has.
    length = reply.size();
    EXPECT_FALSE(device->GetTestResult(reply.data(), length));  // copied once, then gone
}

TEST(CameraDevice, PaddedReadNeverWritesPastTheCallersBuffer)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    // The camera supplies 1024 bytes, the next multiple of 512 above the 1000 asked for. The read
    // has to take the 24 surplus bytes off the bus without storing them in the caller's buffer.
    const Bytes sent = Pattern(1024, 5);
    camera->QueueData(camera->Config().dataIn, sent);
    // Exactly 1000 bytes: AddressSanitizer catches any write beyond them.
    auto buffer = std::make_unique<uint8_t[]>(1000);
    ASSERT_TRUE(device->DataRead(buffer.get(), 1000, 2000));
    EXPECT_TRUE(std::equal(buffer.get(), buffer.get() + 1000, sent.begin()));
    // All 1024 bytes were taken from the bus.
    EXPECT_TRUE(camera->WaitUntilDrained(camera->Config().dataIn, kWait));

    // One byte more than 8 MiB (0x800000), which is refused in both directions.
    std::vector<uint8_t> big(0x800001);
    EXPECT_FALSE(device->DataRead(big.data(), big.size(), 10));
    EXPECT_FALSE(device->DataWrite(big.data(), big.size(), 10));
}

TEST(CameraDevice, StallClearsTheHaltAndTheEndpointStaysUsable)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    const uint8_t in = camera->Config().dataIn;
    // The stalled read itself fails, but the halt is cleared once during it, so the next read on
    // the same endpoint succeeds.
    camera->QueueFault(in, usbsim::SimInItem::Stall);
    Bytes buffer(512);
    EXPECT_FALSE(device->DataRead(buffer.data(), buffer.size(), 2000));
    EXPECT_EQ(camera->ClearHaltCount(), 1);
    camera->QueueData(in, Pattern(512));
    EXPECT_TRUE(device->DataRead(buffer.data(), buffer.size(), 2000));

    // An overflow fails the endpoint for good.
    camera->QueueFault(in, usbsim::SimInItem::Overflow);
    EXPECT_FALSE(device->DataRead(buffer.data(), buffer.size(), 2000));
    // Data is waiting this time, so the failing read below is due to the endpoint's state and not
    // to an empty bus.
    camera->QueueData(in, Pattern(512));
    EXPECT_FALSE(device->DataRead(buffer.data(), buffer.size(), 2000));
}

TEST(CameraDevice, UnreadPacketsAreBoundedKeepingTheNewest)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    // 36 packets over the limit, so the oldest 36 must be dropped and the first one still readable
    // is number 36.
    const size_t sent = USB::ControlIn::kMaxQueuedPackets + 36;
    for (size_t i = 0; i < sent; ++i) {
        Bytes packet(282, 0);
        packet[0] = 200;  // a signal no filter takes
        // Byte 5 is the first body byte, after the 5-byte header, and is read back below as
        // body[0]. It carries the packet's number modulo 256, which is why the expectations are
        // cast to a byte too.
        packet[5] = static_cast<uint8_t>(i);
        camera->QueueControlPacket(packet);
    }
    // The loop-back reply comes after those packets on the same endpoint: once it is in,
    // every packet before it has been queued.
    const uint8_t probe = 1;
    ASSERT_TRUE(device->SendTestCmd(&probe, 1));
    ASSERT_TRUE(Eventually([&] {
        size_t length = 0;
        return device->GetTestResult(nullptr, length);
    }));
    std::vector<uint8_t> seen;
    vnlm_sig_t packet;
    while (device->CtrlRead(packet))
        seen.push_back(packet.body[0]);
    // Stops here on an empty result, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), static_cast<uint8_t>(sent - 1));
    EXPECT_EQ(seen.size(), USB::ControlIn::kMaxQueuedPackets);
    EXPECT_EQ(seen.front(), static_cast<uint8_t>(sent - USB::ControlIn::kMaxQueuedPackets));
}

/// The application's side of the tunnel: callbacks bound to one device.
struct TunnelHost {
    // Not owned. The device must outlive this host, whose destructor still calls it.
    USB::CameraDevice* device;
    // Guards the messages, which the receive callback appends while the test thread waits for
    // them.
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Bytes> messages;
    std::unique_ptr<apps_messaging_tunnel> tunnel;
    unsigned registration = 0;

    // The tunnel is created before the callback is registered, because a packet may arrive at once
    // and Packet dereferences the tunnel.
    explicit TunnelHost(USB::CameraDevice* d) : device(d)
    {
        tunnel = std::make_unique<apps_messaging_tunnel>(&Receive, this, &Transmit, this,
                                                         apps_messaging_tunnel::TUNNEL_ENDPOINT_HOST, 42,
                                                         device->TunnelVersion());
        registration = device->AddAsyncEventCallback(&Packet, &Filter, this);
    }
    // Runs before the members are destroyed, so the callback is unregistered while the tunnel it
    // uses still exists.
    ~TunnelHost() { device->RemoveAsyncEventCallback(registration); }
    // Takes only tunnel traffic; packets with other signals are left to the device's own handling.
    static bool Filter(void*, const uint8_t* packet, size_t) { return vnlm_signal_id(packet) == VNLM_SIG_HOSTD_TX_EVENT; }
    static void Packet(void* context, const uint8_t* packet, size_t length)
    {
        static_cast<TunnelHost*>(context)->tunnel->receive_async(packet, static_cast<uint32_t>(length));
    }
    // The tunnel's way out: each frame becomes one control write, and its result tells the tunnel
    // whether the frame was sent.
    static bool Transmit(const uint8_t* frame, uint32_t length, void* context)
    {
        return static_cast<TunnelHost*>(context)->device->CtrlWrite(frame, length);
    }
    // Called by the tunnel with a complete message that this side now owns. The bytes are copied
    // first, then the block is released with std::free.
    static void Receive(uint8_t* message, uint32_t length, void* context)
    {
        auto* self = static_cast<TunnelHost*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->messages.emplace_back(message, message + length);
        std::free(message);
        self->wake.notify_all();
    }
    // Returns false if fewer than count messages are in when the wait expires. The predicate also
    // covers messages that arrived before the call.
    bool WaitForMessages(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wake.wait_for(guard, kWait, [&] { return messages.size() >= count; });
    }
};

class TunnelOverUsb : public ::testing::TestWithParam<int> {};

TEST_P(TunnelOverUsb, MessagesTravelWholeAndInOrderBothWays)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim(GetParam() == 2 ? SecondVendor() : SimCameraConfig{}, camera);
    ASSERT_NE(device, nullptr);
    TunnelHost host(device);

    // Many-fragment messages: a single reordered packet would break one of them.
    const size_t count = 20;
    // Length and seed both change with i, from 3000 to 3019 bytes, so a swapped pair of messages
    // fails the comparison as surely as a damaged one.
    for (size_t i = 0; i < count; ++i)
        camera->SendMessage(Pattern(3000 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(host.WaitForMessages(count));
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(host.messages[i], Pattern(3000 + i, static_cast<uint8_t>(i))) << i;

    // With 512-byte version 1 packets, 600 bytes cannot fit in one frame, so the camera has to
    // reassemble this request.
    const Bytes request = Pattern(600, 77);
    ASSERT_TRUE(host.tunnel->transmit(static_cast<uint32_t>(request.size()), request.data()));
    ASSERT_TRUE(camera->WaitForMessages(1, kWait));
    EXPECT_EQ(camera->Messages()[0], request);
}

INSTANTIATE_TEST_SUITE_P(Versions, TunnelOverUsb, ::testing::Values(1, 2));

TEST(CameraDevice, MalformedTunnelPacketsAreDroppedAndTheNextMessageArrives)
{
    cordexa_test::LogFile log("malformed");
    // Opened before the camera is plugged, so the line about the dropped message is captured.
    log.Open();
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    TunnelHost host(device);
    // The 0xEE fill supplies the absurd size: only the signal id in bytes 0 and 1 and the four
    // bytes from offset 5 are overwritten.
    Bytes bad(282, 0xEE);
    bad[0] = VNLM_SIG_HOSTD_TX_EVENT;
    bad[1] = 0;
    std::memset(bad.data() + 5, 0, 4);  // a first fragment claiming a huge message
    camera->QueueControlPacket(bad);
    // A valid message right behind the bad one shows that the tunnel's receive state recovered. It
    // must also be the first message delivered.
    camera->SendMessage(Pattern(10));
    ASSERT_TRUE(host.WaitForMessages(1));
    EXPECT_EQ(host.messages[0], Pattern(10));
    EXPECT_TRUE(log.Contains("dropping message"));
}

TEST(CameraDevice, OneShotAsyncReadFillsExactlyTheCallersBuffer)
{
    SimRig rig;
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->AsyncTransferSetup(2048, 2, 5000));
    const Bytes data = Pattern(5000, 8);
    camera->QueueData(camera->Config().dataIn, camera->Padded(data));
    auto buffer = std::make_unique<uint8_t[]>(data.size());  // no room for the padding
    ASSERT_TRUE(device->AsyncDataRead(buffer.get(), data.size()));
    // The transfer writes straight into the caller's buffer, which therefore has to stay alive
    // until completion is reported.
    ASSERT_TRUE(Eventually([&] { return device->AsyncTransferCompleted(); }));
    // The count is the 5000 bytes asked for; the padding the camera added is not included.
    EXPECT_EQ(device->AsyncTransferredBytes(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.get()));
}

TEST(CameraDevice, UnpluggedInTheMiddleOfATransfer)
{
    SimRig rig;
    rig.Start();
    // Taken after Start but before the claim, so the bus manager's threads are in the baseline and
    // those started by claiming are not.
    const size_t threads = cordexa_test::ThreadCount();
    std::shared_ptr<SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    ASSERT_NE(device, nullptr);
    // The camera sends half of what is asked, then goes.
    camera->QueueData(camera->Config().dataIn, Pattern(4096));
    // Runs on its own thread because the read blocks: 8192 bytes are asked for and only 4096 will
    // come. The large limit of 60000 leaves the unplugging, not a timeout, to end it.
    auto read = std::async(std::launch::async, [device] {
        Bytes buffer(8192);
        return device->DataRead(buffer.data(), buffer.size(), 60000);
    });
    // Once the queued half is consumed the read is known to be under way, so the unplug really
    // falls in the middle of it.
    ASSERT_TRUE(camera->WaitUntilDrained(camera->Config().dataIn, kWait));
    rig.Unplug(camera);
    // Half the data arrived, yet the read reports failure as a whole. Collecting the result here
    // also finishes the helper thread before threads are counted at the end.
    EXPECT_FALSE(read.get());
    ASSERT_TRUE(rig.Manager().WaitForDetached(1, kWait));
    // The device object is still valid after the detach callback. From here on its calls have to
    // fail promptly instead of blocking or touching the bus.
    EXPECT_FALSE(device->Connected());
    Bytes buffer(512);
    EXPECT_FALSE(device->CtrlWrite(buffer.data(), buffer.size()));
    EXPECT_FALSE(device->DataRead(buffer.data(), buffer.size(), 10));
    EXPECT_FALSE(device->AsyncStartStream(nullptr));
    USB::StreamBuffer* frame = nullptr;
    EXPECT_FALSE(device->GetStreamBuffer(&frame));
    // The endpoint threads are stopped and joined.
    EXPECT_EQ(cordexa_test::ThreadCount(), threads);
}

}  // namespace
