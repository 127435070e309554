/*
 * Represents one USB camera: it opens and claims the vendor interface, moves control and bulk data
 * through four endpoint objects, and hands incoming events to registered callbacks. Claim must
 * succeed before any transfer call does anything; each of those checks Claimed, then takes its
 * endpoint's lock and forwards the work. DeviceDisconnected undoes the claim in reverse, endpoints
 * before handle. mDeviceLock guards identity and handle, each endpoint has its own lock, and
 * mRegistrationLock guards the callback list. Test commands go out through CtrlWrite, and their
 * replies come back through the same event callbacks.
 */
#include "cordexa/CameraDevice.h"

#include "cordexa/Backend.h"
#include "cordexa/BusManager.h"
#include "cordexa/Debug.h"
#include "Internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace USB {
namespace {

// Starts at 1 because mTestRegistration uses 0 to mean that nothing is registered.
std::atomic<unsigned> gNextRegistrationId{1};
std::atomic<uint16_t> gMakerVendorFirst{0};
std::atomic<uint16_t> gMakerVendorSecond{0};

constexpr uint8_t kVendorClass = 0xFF;
// Eight blocks of 0xC4C00 (805,888) bytes make a queue of 6,447,104 bytes. The timeout below is in
// milliseconds, so 15 seconds.
constexpr uint32_t kDataInBlockSize = 0xC4C00;
constexpr size_t kDataInQueueLength = 8;
constexpr unsigned kDataInBlockTimeout = 15000;

}  // namespace

void CameraDevice::SetMakerVendorIds(uint16_t first, uint16_t second)
{
    gMakerVendorFirst.store(first);
    gMakerVendorSecond.store(second);
}

uint16_t CameraDevice::MakerVendorId()
{
    return gMakerVendorFirst.load();
}

CameraDevice::CameraDevice(std::shared_ptr<BackendDevice> device, std::unique_ptr<BackendHandle> handle)
    : mBackendDevice(std::move(device)), mHandle(std::move(handle))
{
    BusManager::RefLibUSB();
    if (mBackendDevice) {
        const DeviceDescriptor descriptor = mBackendDevice->Descriptor();
        mVendorId = descriptor.idVendor;
        mProductId = descriptor.idProduct;
        mUsbVersion = descriptor.bcdUSB;
    }
}

CameraDevice::~CameraDevice()
{
    // The registration carries this object as its context, so it is removed before teardown
    // begins.
    if (mTestRegistration != 0)
        RemoveAsyncEventCallback(mTestRegistration);
    // Endpoints and their threads go whether or not the device was ever listed.
    DeviceDisconnected();
    // Must follow DeviceDisconnected: dropping the last reference shuts the backend down, and the
    // endpoints and handle still need it until then.
    BusManager::DerefLibUSB();
    std::lock_guard<std::mutex> lock(mRegistrationLock);
    mRegistrations.clear();
}

// Returns 2, 1 or 0 for no match. An id of 0 means unset and matches nothing. The second id is
// tested first and gives 2 for any product; with the first id, products 7 to 30 give 2, while 6 or
// 31 gives 1.
int CameraDevice::TunnelVersion() const
{
    const uint16_t first = gMakerVendorFirst.load();
    const uint16_t second = gMakerVendorSecond.load();
    if (second != 0 && mVendorId == second)
        return 2;
    if (first != 0 && mVendorId == first)
        return mProductId >= 7 && mProductId <= 30 ? 2 : 1;
    return 0;
}

bool CameraDevice::Opened() const
{
    return mOpened.load();
}

bool CameraDevice::Claimed() const
{
    return mClaimed.load();
}

bool CameraDevice::Connected() const
{
    return mConnected.load();
}

uint8_t CameraDevice::BusNumber() const
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    return mBusNumber;
}

uint8_t CameraDevice::DeviceAddress() const
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    return mDeviceAddress;
}

uint8_t CameraDevice::PortNumber() const
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    return mPortNumber;
}

std::string CameraDevice::SerialNumber() const
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    return mSerialNumber;
}

std::string CameraDevice::Manufacturer() const
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    return mManufacturer;
}

std::string CameraDevice::Product() const
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    return mProduct;
}

// Bus 1 and address 12 with prefix "X" give "X 001:012"; longer names are cut to 63 characters.
// Both getters lock mDeviceLock, so the caller must not hold it.
std::string CameraDevice::EndpointName(const char* prefix) const
{
    char name[64];
    std::snprintf(name, sizeof name, "%s %03u:%03u", prefix, BusNumber(), DeviceAddress());
    return name;
}

void CameraDevice::DeviceConnected()
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    mConnected = true;
}

bool CameraDevice::SameAs(const CameraDevice& other) const
{
    if (&other == this)
        return true;
    if (mVendorId != other.mVendorId || mProductId != other.mProductId)
        return false;
    // Bus, port and address are filled in only when a device is opened, so they can tell two
    // devices apart only if both are open. Otherwise equal vendor and product ids are enough. The
    // getters lock one device at a time, so two threads comparing in opposite directions cannot
    // deadlock.
    const bool bothOpened = Opened() && other.Opened();
    if (!bothOpened)
        return true;
    return BusNumber() == other.BusNumber() && PortNumber() == other.PortNumber() &&
           DeviceAddress() == other.DeviceAddress();
}

// Calling it again on a claimed device succeeds without doing anything.
bool CameraDevice::Claim()
{
    std::unique_lock<std::mutex> lock(mDeviceLock);
    if (mClaimed)
        return true;
    if (!ClaimLocked(lock))
        return false;
    // The device lock is never held while an endpoint lock is taken.
    lock.unlock();
    {
        std::lock_guard<std::mutex> dataIn(mDataInLock);
        if (mDataIn) {
            mDataIn->SetAsyncTransferBlockSize(kDataInBlockSize);
            mDataIn->SetAsyncQueueLength(kDataInQueueLength);
            mDataIn->SetAsyncBlockTimeout(kDataInBlockTimeout);
        }
    }
    // The registration outlives a disconnect, so claiming again must not add a second one.
    if (mTestRegistration == 0)
        mTestRegistration = AddAsyncEventCallback(&CameraDevice::TestCallback, &CameraDevice::TestFilter, this);
    return true;
}

// Enters and returns with the lock held, but releases it in the middle on the success path, so the
// caller cannot assume device fields stayed unchanged across the call. After a failure the opened
// handle is kept, and the next attempt reuses it.
bool CameraDevice::ClaimLocked(std::unique_lock<std::mutex>& lock)
{
    if (!mBackendDevice)
        return false;
    if (!mHandle) {
        int error = 0;
        mHandle = mBackendDevice->Open(error);
    }
    mOpened = mHandle != nullptr;
    if (!mOpened)
        return false;
    mBusNumber = mBackendDevice->BusNumber();
    mDeviceAddress = mBackendDevice->DeviceAddress();
    mPortNumber = mBackendDevice->PortNumber();
    // Limits each string to 100 bytes. An empty read leaves the earlier value in place, so a
    // failed reread does not wipe a known serial number.
    auto keep = [&](StringKind kind, std::string& field) {
        std::string text = mHandle->ReadString(kind);
        if (text.size() > 100)
            text.resize(100);
        if (!text.empty())
            field = text;
    };
    keep(StringKind::SerialNumber, mSerialNumber);
    keep(StringKind::Manufacturer, mManufacturer);
    keep(StringKind::Product, mProduct);

    // The vendor interface (class 0xFF/0/0): the first IN and OUT endpoints carry data, the
    // later ones control packets.
    int interfaceNumber = -1;
    // -1 marks an endpoint not yet found; real addresses fit in a byte and are never negative.
    int dataIn = -1, dataOut = -1, controlIn = -1, controlOut = -1;
    const uint8_t configurations = mBackendDevice->Descriptor().bNumConfigurations;
    for (uint8_t index = 0; index < configurations && interfaceNumber < 0; ++index) {
        ConfigDescriptor config;
        if (!mBackendDevice->Configuration(index, config))
            continue;
        for (const InterfaceSetting& setting : config.settings) {
            if (setting.interfaceClass != kVendorClass || setting.interfaceSubClass != 0 ||
                setting.interfaceProtocol != 0)
                continue;
            interfaceNumber = setting.number;
            for (uint8_t address : setting.endpoints) {
                // Bit 7 of an endpoint address gives the direction, set for IN. Endpoints listed
                // as 0x81, 0x02, 0x83, 0x04 become data in, data out, control in and control out,
                // so their order in the descriptor decides their role.
                const bool in = (address & 0x80) != 0;
                int& data = in ? dataIn : dataOut;
                int& control = in ? controlIn : controlOut;
                if (data < 0)
                    data = address;
                else
                    control = address;
            }
        }
    }
    if (interfaceNumber < 0 || dataIn < 0 || dataOut < 0 || controlIn < 0 || controlOut < 0)
        return false;
    const int claimed = mHandle->ClaimInterface(interfaceNumber);
    if (claimed != BACKEND_SUCCESS) {
        Core::debug_print("WARNING: Failed to claim USB device: %d", claimed);
        return false;
    }
    mInterface = interfaceNumber;
    const size_t packetSize = ControlPacketSize();
    // The endpoints get a raw pointer while mHandle keeps ownership, so they must be destroyed
    // before the handle is.
    BackendHandle* handle = mHandle.get();
    // The endpoint threads read the device's fields under the device lock: start them
    // with the lock released.
    lock.unlock();
    auto controlInEndpoint = std::make_unique<ControlIn>(this, handle, static_cast<uint8_t>(controlIn), packetSize);
    auto controlOutEndpoint = std::make_unique<ControlOut>(this, handle, static_cast<uint8_t>(controlOut), packetSize);
    auto dataInEndpoint = std::make_unique<DataIn>(this, handle, static_cast<uint8_t>(dataIn));
    auto dataOutEndpoint = std::make_unique<DataOut>(this, handle, static_cast<uint8_t>(dataOut));
    {
        // Takes all four locks with deadlock avoidance, so other threads see either no endpoints
        // or the complete set.
        std::scoped_lock endpoints(mControlInLock, mControlOutLock, mDataInLock, mDataOutLock);
        mControlIn = std::move(controlInEndpoint);
        mControlOut = std::move(controlOutEndpoint);
        mDataIn = std::move(dataInEndpoint);
        mDataOut = std::move(dataOutEndpoint);
    }
    lock.lock();
    // Set last, so transfer calls are turned away until the endpoints are in place.
    mClaimed = true;
    return true;
}

// Safe to repeat: a second run finds empty pointers and an interface of -1, and the destructor
// relies on this.
void CameraDevice::DeviceDisconnected()
{
    {
        std::lock_guard<std::mutex> lock(mDeviceLock);
        // Cleared first so that new transfer calls fail at their Claimed check while the endpoints
        // are being taken down.
        mConnected = false;
        mClaimed = false;
        mOpened = false;
    }
    std::unique_ptr<ControlIn> controlIn;
    std::unique_ptr<ControlOut> controlOut;
    std::unique_ptr<DataIn> dataIn;
    std::unique_ptr<DataOut> dataOut;
    {
        std::lock_guard<std::mutex> endpoint(mControlInLock);
        // Moved out under the lock but destroyed after releasing it. Destruction joins threads,
        // and joining with the lock held would hang if one of them were waiting for that lock. The
        // other endpoints follow the same pattern.
        controlIn = std::move(mControlIn);
    }
    controlIn.reset();  // stops and joins its threads
    {
        std::lock_guard<std::mutex> endpoint(mControlOutLock);
        controlOut = std::move(mControlOut);
    }
    controlOut.reset();
    {
        std::lock_guard<std::mutex> endpoint(mDataInLock);
        // Calls the endpoint directly: the public AsyncStopStream would return early, as mClaimed
        // is already false, and it would also lock mDataInLock again.
        if (mDataIn)
            mDataIn->AsyncStopStream();
        dataIn = std::move(mDataIn);
    }
    dataIn.reset();  // waits for transfers still in flight
    {
        std::lock_guard<std::mutex> endpoint(mDataOutLock);
        dataOut = std::move(mDataOut);
    }
    dataOut.reset();
    std::unique_ptr<BackendHandle> handle;
    {
        std::lock_guard<std::mutex> lock(mDeviceLock);
        // Reached only after all endpoints are gone, so nothing uses the raw handle pointer when
        // the interface is released.
        handle = std::move(mHandle);
        if (handle && mInterface >= 0)
            handle->ReleaseInterface(mInterface);
        mInterface = -1;
    }
    handle.reset();
}

// A null pointer is accepted with length 0. True means the packet was handed to the endpoint, not
// that the camera received it.
bool CameraDevice::CtrlWrite(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr && length > 0)
        return false;
    if (!Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mControlOutLock);
    if (!mControlOut)
        return false;
    mControlOut->Write(bytes, length);
    return true;
}

bool CameraDevice::CtrlRead(vnlm_sig_t& packet)
{
    if (!Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mControlInLock);
    return mControlIn && mControlIn->Read(packet);
}

bool CameraDevice::DataRead(uint8_t* buffer, size_t length, unsigned timeoutMs)
{
    if (buffer == nullptr || length > kMaxTransfer || !Claimed())
        return false;
    // Held for the whole read, so DeviceDisconnected cannot destroy the endpoint midway, but it
    // has to wait for the read to end. The other transfer calls work the same way.
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn && mDataIn->Read(buffer, length, timeoutMs);
}

bool CameraDevice::DataWrite(const uint8_t* buffer, size_t length, unsigned timeoutMs)
{
    if (buffer == nullptr || length > kMaxTransfer || !Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mDataOutLock);
    return mDataOut && mDataOut->Write(buffer, length, timeoutMs);
}

size_t CameraDevice::ReadDataPacketSize()
{
    if (!Claimed())
        return 0;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn ? mDataIn->GetTransferSize() : 0;
}

bool CameraDevice::AsyncTransferSetup(size_t blockSize, size_t queueLength, unsigned blockTimeoutMs)
{
    if (!Claimed())
        return false;
    // Dividing avoids the overflow that blockSize * queueLength could suffer. With a queue of 8, a
    // block may be at most an eighth of kMaxTransfer. The zero test guards the division.
    if (queueLength != 0 && blockSize > kMaxTransfer / queueLength)
        return false;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    if (!mDataIn)
        return false;
    mDataIn->SetAsyncBlockTimeout(blockTimeoutMs);
    mDataIn->SetAsyncQueueLength(queueLength);
    mDataIn->SetAsyncTransferBlockSize(blockSize);
    return true;
}

void CameraDevice::AsyncStreamSetup(uint8_t*, size_t) {}

bool CameraDevice::AsyncDataRead(uint8_t* buffer, size_t length)
{
    if (buffer == nullptr || !Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn && mDataIn->ReadAsync(buffer, length);
}

bool CameraDevice::AsyncStartStream(AsyncBulkEndpoint::StateCallback callback)
{
    if (!Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn && mDataIn->AsyncStartStream(std::move(callback));
}

bool CameraDevice::AsyncStopStream()
{
    if (!Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn && mDataIn->AsyncStopStream();
}

int CameraDevice::AsyncStreamStatus()
{
    if (!Claimed())
        return 0;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn ? mDataIn->AsyncStreamStatus() : 0;
}

bool CameraDevice::GetStreamBuffer(StreamBuffer** buffer)
{
    // Cleared before any other check, so a caller sees null rather than a stale pointer when the
    // call fails.
    if (buffer != nullptr)
        *buffer = nullptr;
    if (buffer == nullptr || !Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn && mDataIn->GetStreamBuffer(buffer);
}

size_t CameraDevice::AsyncTransferredBytes()
{
    if (!Claimed())
        return 0;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn ? mDataIn->AsyncTransferredBytes() : 0;
}

bool CameraDevice::AsyncTransferCompleted()
{
    if (!Claimed())
        return false;
    std::lock_guard<std::mutex> endpoint(mDataInLock);
    return mDataIn && mDataIn->AsyncTransferCompleted();
}

unsigned CameraDevice::AddAsyncEventCallback(EventCallback callback, EventFilter filter, void* context)
{
    const unsigned id = gNextRegistrationId.fetch_add(1);
    std::lock_guard<std::mutex> lock(mRegistrationLock);
    mRegistrations.push_back(Registration{callback, filter, context, id});
    return id;
}

void CameraDevice::RemoveAsyncEventCallback(unsigned id)
{
    std::lock_guard<std::mutex> lock(mRegistrationLock);
    mRegistrations.erase(std::remove_if(mRegistrations.begin(), mRegistrations.end(),
                                        [id](const Registration& r) { return r.id == id; }),
                         mRegistrations.end());
}

// The earliest registration whose filter accepts the packet wins, and id is left alone when none
// does. Filters run with mRegistrationLock held, so they must not add or remove registrations.
bool CameraDevice::MatchEventFilter(const uint8_t* packet, size_t length, unsigned& id)
{
    std::lock_guard<std::mutex> lock(mRegistrationLock);
    for (const Registration& registration : mRegistrations) {
        if (registration.filter != nullptr && registration.filter(registration.context, packet, length)) {
            id = registration.id;
            return true;
        }
    }
    return false;
}

void CameraDevice::CallEventCallback(unsigned id, const uint8_t* packet, size_t length)
{
    // The callback is copied out and called after the lock is released, so it may itself add or
    // remove registrations. An id removed since MatchEventFilter returned it finds nothing, and no
    // call is made.
    EventCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mRegistrationLock);
        for (const Registration& registration : mRegistrations) {
            if (registration.id == id) {
                callback = registration.callback;
                context = registration.context;
                break;
            }
        }
    }
    if (callback != nullptr)
        callback(context, packet, length);
}

bool CameraDevice::TestFilter(void*, const uint8_t* packet, size_t length)
{
    // The signal id takes up the first two bytes, so shorter packets are rejected before it is
    // read.
    return length >= 2 && vnlm_signal_id(packet) == VNLM_SIG_TESTD_TX_EVENT;
}

void CameraDevice::TestCallback(void* context, const uint8_t* packet, size_t length)
{
    // The reply record starts after four header bytes and must be complete, because SetTestResult
    // copies kTestReplySize bytes without knowing the packet's length.
    if (length < 4 + kTestReplySize)
        return;
    static_cast<CameraDevice*>(context)->SetTestResult(packet + 4);
}

void CameraDevice::SetTestResult(const uint8_t* record)
{
    if (record == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mDeviceLock);
    std::memcpy(mTestReply, record, kTestReplySize);
    mTestReplyPresent = true;
}

// The limit of 255 comes from the single length byte at offset 4. A payload of 3 bytes stores 3
// there and fills offsets 5 to 7; the rest stays zero, and the full packet size is sent whatever
// the payload.
bool CameraDevice::SendTestCmd(const uint8_t* bytes, size_t length)
{
    if (length > 255 || (bytes == nullptr && length > 0))
        return false;
    {
        std::lock_guard<std::mutex> lock(mDeviceLock);
        // Dropped before sending, so a reply kept from an earlier command is not taken for the
        // answer to this one. The lock is released again before CtrlWrite.
        mTestReplyPresent = false;
    }
    uint8_t packet[sizeof(vnlm_sig_t)] = {};
    cordexa::WriteLE16(packet, VNLM_SIG_TESTD_RX_EVENT);
    packet[2] = VNLM_NODE_USBHOST;
    packet[3] = VNLM_NODE_IMX;
    packet[4] = static_cast<uint8_t>(length);
    if (length > 0)
        std::memcpy(packet + 5, bytes, length);
    return CtrlWrite(packet, sizeof packet);
}

// On entry length is the buffer's capacity; on return it is the reply's own length, or 0 if none
// has arrived. With capacity 16 and a reply of 40, 16 bytes are copied and length becomes 40. A
// null buffer only asks for the size and keeps the reply, while a real one uses it up, even if the
// copy was cut short.
bool CameraDevice::GetTestResult(uint8_t* buffer, size_t& length)
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    const size_t capacity = length;
    length = 0;
    if (!mTestReplyPresent)
        return false;
    // The record's first byte holds its payload length, and the payload follows from offset 1.
    length = mTestReply[0];
    if (buffer != nullptr) {
        std::memcpy(buffer, mTestReply + 1, std::min(capacity, length));
        mTestReplyPresent = false;
    }
    return true;
}

}  // namespace USB
