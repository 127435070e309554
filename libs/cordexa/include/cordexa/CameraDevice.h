#pragma once
// One camera on USB: claimed through its vendor interface and driven through its four
// bulk endpoints.

#include "cordexa/Cordexa.h"
#include "cordexa/Endpoints.h"
#include "cordexa/Signals.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace USB {

class BackendDevice;
class BackendHandle;

/// A camera as the library sees it. Created by the device manager when a device
/// arrives; the application claims it and then talks to it through the control and data
/// endpoints. After `DeviceDisconnected` every operation fails.
class CORDEXA_EXPORT CameraDevice {
public:
    /// Called with a copy of the packet's first 282 bytes, on the control-in endpoint's
    /// dispatch thread, in the order the packets arrived.
    using EventCallback = void (*)(void* context, const uint8_t* packet, size_t length);
    /// Decides on the control-in thread whether a packet goes to its callback; must be quick.
    using EventFilter = bool (*)(void* context, const uint8_t* packet, size_t length);

    /// Largest synchronous read or write, and largest asynchronous block set.
    static constexpr size_t kMaxTransfer = 0x800000;
    /// Size of the test reply record: the length byte and up to 259 payload bytes.
    static constexpr size_t kTestReplySize = 260;

    /// `handle` may be null (the device is then opened by `Claim`).
    explicit CameraDevice(std::shared_ptr<BackendDevice> device, std::unique_ptr<BackendHandle> handle = nullptr);
    virtual ~CameraDevice();
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    /// The maker's two vendor ids, which decide the tunnel version. Both start as 0 (no
    /// vendor matches) until the application sets them from its configuration.
    static void SetMakerVendorIds(uint16_t first, uint16_t second);
    /// The maker's first vendor id as set; 0 while none is.
    static uint16_t MakerVendorId();

    /// Opens the device, finds the vendor interface and its endpoints, claims it and
    /// starts the control threads. False, with the reason logged, on any failure.
    bool Claim();
    void DeviceConnected();
    /// Stops and joins the endpoint threads, ends a running stream and closes the device.
    void DeviceDisconnected();
    bool SameAs(const CameraDevice& other) const;
    bool SameAs(const CameraDevice* other) const { return other != nullptr && SameAs(*other); }

    bool Opened() const;
    bool Claimed() const;
    bool Connected() const;
    uint16_t VendorID() const { return mVendorId; }
    uint16_t ProductID() const { return mProductId; }
    uint16_t UsbVersion() const { return mUsbVersion; }
    uint8_t BusNumber() const;
    uint8_t DeviceAddress() const;
    uint8_t PortNumber() const;
    std::string SerialNumber() const;
    std::string Manufacturer() const;
    std::string Product() const;
    /// 1 or 2 for the maker's cameras, 0 for any other vendor.
    int TunnelVersion() const;
    /// 512 below USB 3, else 1024.
    size_t TransferSize() const { return mUsbVersion < 0x0300 ? 512 : 1024; }
    /// 1024 with tunnel version 2, else the transfer size.
    size_t ControlPacketSize() const { return TunnelVersion() == 2 ? 1024 : TransferSize(); }

    bool CtrlWrite(const uint8_t* bytes, size_t length);
    bool CtrlRead(vnlm_sig_t& packet);
    bool DataRead(uint8_t* buffer, size_t length, unsigned timeoutMs);
    bool DataWrite(const uint8_t* buffer, size_t length, unsigned timeoutMs);
    size_t ReadDataPacketSize();
    bool AsyncTransferSetup(size_t blockSize, size_t queueLength, unsigned blockTimeoutMs);
    void AsyncStreamSetup(uint8_t* buffer, size_t length);
    bool AsyncDataRead(uint8_t* buffer, size_t length);
    bool AsyncStartStream(AsyncBulkEndpoint::StateCallback callback);
    bool AsyncStopStream();
    int AsyncStreamStatus();
    /// The newest complete live frame; it stays the library's and untouched until the next
    /// call. False when no new frame came since the last call.
    bool GetStreamBuffer(StreamBuffer** buffer);
    size_t AsyncTransferredBytes();
    bool AsyncTransferCompleted();

    unsigned AddAsyncEventCallback(EventCallback callback, EventFilter filter, void* context);
    void RemoveAsyncEventCallback(unsigned id);

    bool SendTestCmd(const uint8_t* bytes, size_t length);
    bool GetTestResult(uint8_t* buffer, size_t& length);
    void SetTestResult(const uint8_t* record);

    // For the endpoints.
    /// The first registration whose filter takes the packet; false when none does.
    bool MatchEventFilter(const uint8_t* packet, size_t length, unsigned& id);
    /// Calls registration `id` with the packet unless it was removed meanwhile.
    void CallEventCallback(unsigned id, const uint8_t* packet, size_t length);
    std::string EndpointName(const char* prefix) const;

private:
    struct Registration {
        EventCallback callback;
        EventFilter filter;
        void* context;
        unsigned id;
    };
    static bool TestFilter(void* context, const uint8_t* packet, size_t length);
    static void TestCallback(void* context, const uint8_t* packet, size_t length);
    bool ClaimLocked(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<BackendDevice> mBackendDevice;
    std::unique_ptr<BackendHandle> mHandle;
    std::unique_ptr<ControlIn> mControlIn;
    std::unique_ptr<ControlOut> mControlOut;
    std::unique_ptr<DataIn> mDataIn;
    std::unique_ptr<DataOut> mDataOut;
    uint16_t mVendorId = 0;
    uint16_t mProductId = 0;
    uint16_t mUsbVersion = 0;
    uint8_t mBusNumber = 0;
    uint8_t mDeviceAddress = 0;
    uint8_t mPortNumber = 0;
    int mInterface = -1;
    std::string mSerialNumber;
    std::string mManufacturer;
    std::string mProduct;
    // Read without the device lock (the endpoints check them under their own locks);
    // written under it.
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mClaimed{false};
    std::atomic<bool> mOpened{false};
    mutable std::mutex mDeviceLock;  // guards the fields above
    std::mutex mControlInLock;
    std::mutex mControlOutLock;
    std::mutex mDataInLock;
    std::mutex mDataOutLock;
    bool mTestReplyPresent = false;  // guarded by mDeviceLock
    uint8_t mTestReply[kTestReplySize] = {};
    unsigned mTestRegistration = 0;  // 0: none
    std::mutex mRegistrationLock;    // guards mRegistrations
    std::vector<Registration> mRegistrations;
};

}  // namespace USB
