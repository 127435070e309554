#pragma once
// A simulated camera for the USB tests: it answers on its vendor interface like the
// maker's cameras do. Control packets from the host are parsed as tunnel frames (either
// framing version) and reassembled into camera messages that go to the test's script;
// the script answers with messages (framed back into control packets), with bulk data,
// with live frames, or with faults (stall, timeout, malformed packets, unplugging).

#include "SimBus.h"

#include "cordexa/Backend.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usbsim {

struct SimCameraConfig {
    uint16_t vendorId = 0x5A01;
    uint16_t productId = 1;
    uint16_t bcdUSB = 0x0200;
    uint8_t bus = 1;
    uint8_t address = 5;
    uint8_t port = 2;
    std::string serial = "SIM0001";
    std::string manufacturer = "Lumigrade";
    std::string product = "Simulated camera";
    /// The endpoints of the vendor interface in descriptor order.
    std::vector<uint8_t> endpoints = {0x01, 0x81, 0x02, 0x82};
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    /// What the camera itself uses each endpoint for.
    uint8_t dataOut = 0x01;
    uint8_t dataIn = 0x81;
    uint8_t controlOut = 0x02;
    uint8_t controlIn = 0x82;
    /// Framing the camera speaks on its control endpoints (1 or 2).
    int tunnelVersion = 1;
    int openResult = USB::BACKEND_SUCCESS;
    int claimResult = USB::BACKEND_SUCCESS;
};

/// One chunk on an IN endpoint. A transfer takes bytes from one chunk only, so a chunk
/// ends like a short packet ends a USB transfer.
struct SimInItem {
    enum Kind { Data, Stall, Timeout, Overflow, Error };
    Kind kind = Data;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    size_t offset = 0;
};

class SimCamera : public USB::BackendDevice, public std::enable_shared_from_this<SimCamera> {
public:
    using MessageHandler = std::function<void(SimCamera& camera, const std::vector<uint8_t>& message)>;
    using DataHandler = std::function<void(SimCamera& camera, const std::vector<uint8_t>& bytes)>;

    SimCamera(SimBus& bus, SimCameraConfig config);

    // USB::BackendDevice
    USB::DeviceDescriptor Descriptor() const override;
    bool Configuration(uint8_t index, USB::ConfigDescriptor& config) const override;
    uint8_t BusNumber() const override { return mConfig.bus; }
    uint8_t DeviceAddress() const override { return mConfig.address; }
    uint8_t PortNumber() const override { return mConfig.port; }
    std::unique_ptr<USB::BackendHandle> Open(int& error) override;

    const SimCameraConfig& Config() const { return mConfig; }
    /// 512 below USB 3, else 1024: what a bulk packet unit is on this link.
    size_t TransferSize() const { return mConfig.bcdUSB < 0x0300 ? 512 : 1024; }
    /// Size of one control packet on the wire.
    size_t ControlPacketSize() const { return mConfig.tunnelVersion == 2 ? 1024 : TransferSize(); }

    // --- the script -----------------------------------------------------------------
    /// Called with every complete message from the host (on the thread that sent it).
    void SetMessageHandler(MessageHandler handler);
    /// Called with the bytes of every write to the data-out endpoint.
    void SetDataHandler(DataHandler handler);
    /// Sends a camera message to the host in the camera's framing.
    void SendMessage(const std::vector<uint8_t>& message);
    /// Queues one raw control packet (cut or zero-filled to the control packet size).
    void QueueControlPacket(const std::vector<uint8_t>& packet);
    /// Queues bytes on an IN endpoint as one chunk.
    void QueueData(uint8_t endpoint, std::vector<uint8_t> bytes);
    void QueueData(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> bytes);
    /// Queues a fault: the next transfer on the endpoint stalls, times out (after
    /// delivering nothing), overflows or fails.
    void QueueFault(uint8_t endpoint, SimInItem::Kind kind);
    /// While set, the endpoint serves `bytes` again whenever its queue runs dry (a camera
    /// streaming the same frame without end). Null stops it.
    void SetRepeat(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> bytes);
    /// Makes the next `count` writes to an OUT endpoint stall.
    void StallWrites(uint8_t endpoint, int count);

    /// A live frame of `length` bytes (header included): "LIVE", the length at offset 12,
    /// then a byte pattern from `seed`.
    static std::vector<uint8_t> MakeLiveFrame(uint32_t length, uint8_t seed);
    /// `frame` zero-padded to whole transfer units of this camera.
    std::vector<uint8_t> Padded(std::vector<uint8_t> frame) const;

    // --- what the host did ----------------------------------------------------------
    std::vector<std::vector<uint8_t>> ControlPackets();
    std::vector<std::vector<uint8_t>> Messages();
    std::vector<uint8_t> DataWritten();
    int ClearHaltCount();
    /// Waits until the host sent at least `count` messages; false on timeout.
    bool WaitForMessages(size_t count, std::chrono::milliseconds timeout);
    bool WaitForControlPackets(size_t count, std::chrono::milliseconds timeout);
    /// Waits until the host took everything queued on an IN endpoint.
    bool WaitUntilDrained(uint8_t endpoint, std::chrono::milliseconds timeout);

    // --- used by the bus and the handles (bus lock held where named Locked) -----------
    bool GoneLocked() const { return mGone; }
    void SetGoneLocked() { mGone = true; }
    bool HasInLocked(uint8_t endpoint);
    /// Takes what the next transfer of `length` bytes gets; the result is the backend code.
    int TakeInLocked(uint8_t endpoint, uint8_t* buffer, size_t length, size_t& actual);
    /// Result of a write before its bytes are handled (a stall or success).
    int AcceptOutLocked(uint8_t endpoint);
    /// Handles written bytes; called without the bus lock.
    void HandleOut(uint8_t endpoint, const uint8_t* bytes, size_t length);
    void CountClearHalt();

private:
    void HandleControlPacket(const std::vector<uint8_t>& packet);
    void ReceiveFrameV1(const std::vector<uint8_t>& packet);
    void ReceiveFrameV2(const std::vector<uint8_t>& packet);
    void QueueControlPacketLocked(const uint8_t* bytes, size_t length);
    void DeliverMessage(std::vector<uint8_t> message);

    SimBus& mBus;
    SimCameraConfig mConfig;
    bool mGone = false;  // guarded by the bus lock
    std::map<uint8_t, std::deque<SimInItem>> mIn;  // guarded by the bus lock
    std::map<uint8_t, std::shared_ptr<const std::vector<uint8_t>>> mRepeat;
    std::map<uint8_t, int> mStalledWrites;
    std::vector<std::vector<uint8_t>> mControlPackets;
    std::vector<std::vector<uint8_t>> mMessages;
    std::vector<uint8_t> mDataWritten;
    int mClearHalts = 0;
    uint8_t mNextMessageId = 0;
    std::map<uint8_t, std::vector<uint8_t>> mV1Messages;  // by message id
    std::map<uint8_t, uint32_t> mV1Totals;
    std::vector<uint8_t> mV2Message;
    std::mutex mScriptLock;  // guards the two handlers and the reassembly state
    MessageHandler mMessageHandler;
    DataHandler mDataHandler;
};

}  // namespace usbsim
