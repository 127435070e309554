/*
 * Plays the camera's end of the USB link in memory. Written bytes enter through HandleOut; control
 * packets are recorded, reassembled from either framing and passed to the script's handler, which
 * answers by queueing frames, data or faults on an IN endpoint. Those chunks wait until
 * TakeInLocked gives them to a transfer. The bus lock guards the queues and the records of what
 * the host did, the script lock the handlers and the reassembly. Where both are held, the script
 * lock comes first, so nothing may take it while holding the bus lock.
 */
#include "SimCamera.h"

#include "SimTransfer.h"

#include <algorithm>
#include <cstring>

namespace usbsim {
namespace {

// Signal packet layout as the camera writes it.
constexpr size_t kSignalPacketSize = 282;
// Bytes 0 and 1 of a packet hold one of these, low byte first. Numbers 4 and 10 are acted on when
// they arrive; 3 and 9 are written into packets the camera builds.
constexpr uint16_t kHostToCamera = 4;  // hostd_rx_event
constexpr uint16_t kCameraToHost = 3;  // hostd_tx_event
constexpr uint16_t kTestRequest = 10;  // testd_rx_event
constexpr uint16_t kTestReply = 9;     // testd_tx_event
constexpr uint8_t kNodeCamera = 5;
constexpr uint8_t kNodeHost = 8;

// Reads byte by byte, so p needs no alignment: 78 56 34 12 gives 0x12345678. The caller makes sure
// that four bytes are there.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Byte 4, the length, is left to the caller because its meaning differs between the two framings.
void PutHeader(uint8_t* frame, uint16_t signal)
{
    frame[0] = static_cast<uint8_t>(signal);
    frame[1] = static_cast<uint8_t>(signal >> 8);
    frame[2] = kNodeCamera;
    frame[3] = kNodeHost;
}

}  // namespace

// The bus is kept by reference and must outlive the camera.
SimCamera::SimCamera(SimBus& bus, SimCameraConfig config) : mBus(bus), mConfig(std::move(config)) {}

USB::DeviceDescriptor SimCamera::Descriptor() const
{
    USB::DeviceDescriptor d;
    d.bcdUSB = mConfig.bcdUSB;
    d.idVendor = mConfig.vendorId;
    d.idProduct = mConfig.productId;
    d.bNumConfigurations = 1;
    return d;
}

bool SimCamera::Configuration(uint8_t index, USB::ConfigDescriptor& config) const
{
    // Index 0 is the one configuration that Descriptor announces.
    if (index != 0)
        return false;
    config.settings.clear();
    // A plain interface first, as real devices often have, then the vendor interface.
    USB::InterfaceSetting other;
    other.number = 0;
    other.interfaceClass = 0x06;
    other.endpoints = {0x83};
    config.settings.push_back(other);
    USB::InterfaceSetting vendor;
    vendor.number = 1;
    vendor.interfaceClass = mConfig.interfaceClass;
    vendor.interfaceSubClass = mConfig.interfaceSubClass;
    vendor.interfaceProtocol = mConfig.interfaceProtocol;
    vendor.endpoints = mConfig.endpoints;
    config.settings.push_back(vendor);
    return true;
}

// The camera must be owned by a shared_ptr, since the handle gets one through shared_from_this.
// Being unplugged is checked after the configured result is set and so overrides it.
std::unique_ptr<USB::BackendHandle> SimCamera::Open(int& error)
{
    error = mConfig.openResult;
    {
        std::lock_guard<std::mutex> lock(mBus.Lock());
        if (mGone)
            error = USB::BACKEND_ERROR_NO_DEVICE;
    }
    if (error != USB::BACKEND_SUCCESS)
        return nullptr;
    return std::make_unique<SimHandle>(mBus, shared_from_this());
}

// --- the script ------------------------------------------------------------------------

void SimCamera::SetMessageHandler(MessageHandler handler)
{
    std::lock_guard<std::mutex> lock(mScriptLock);
    mMessageHandler = std::move(handler);
}

void SimCamera::SetDataHandler(DataHandler handler)
{
    std::lock_guard<std::mutex> lock(mScriptLock);
    mDataHandler = std::move(handler);
}

// Makes one chunk of exactly ControlPacketSize bytes, so a 282-byte frame arrives zero-filled to
// 512 or 1024. The caller holds the bus lock and notifies afterwards.
void SimCamera::QueueControlPacketLocked(const uint8_t* bytes, size_t length)
{
    auto packet = std::make_shared<std::vector<uint8_t>>(ControlPacketSize(), 0);
    std::memcpy(packet->data(), bytes, std::min(length, packet->size()));
    mIn[mConfig.controlIn].push_back(SimInItem{SimInItem::Data, std::move(packet), 0});
}

void SimCamera::QueueControlPacket(const std::vector<uint8_t>& packet)
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    QueueControlPacketLocked(packet.data(), packet.size());
    mBus.NotifyLocked();
}

void SimCamera::SendMessage(const std::vector<uint8_t>& message)
{
    // Held for the whole message, so that frames of two messages cannot mix and the message id
    // needs no other guard.
    std::lock_guard<std::mutex> lock(mBus.Lock());
    uint8_t frame[kSignalPacketSize];
    const uint32_t length = static_cast<uint32_t>(message.size());
    if (mConfig.tunnelVersion == 1) {
        // Fragments: index, message id, and in the first the total length.
        const uint8_t id = mNextMessageId++;
        uint32_t sent = 0;
        uint32_t index = 0;
        do {
            std::memset(frame, 0, sizeof frame);
            PutHeader(frame, kCameraToHost);
            PutLe32(frame + 5, index);
            frame[9] = id;
            size_t offset = 10;
            uint32_t room = 250;
            // The total length takes four bytes of the first fragment, so it carries 246 bytes and
            // later ones 250. A message of 300 bytes goes out as 246 and 54.
            if (index == 0) {
                PutLe32(frame + 10, length);
                offset = 14;
                room = 246;
            }
            const uint32_t n = std::min(length - sent, room);
            if (n > 0)
                std::memcpy(frame + offset, message.data() + sent, n);
            // Counts everything from byte 5 on: index, id, the total if present, and payload. A
            // full fragment gives 255 in both cases (14 + 246 - 5 and 10 + 250 - 5), which just
            // fits the byte.
            frame[4] = static_cast<uint8_t>(offset + n - 5);
            QueueControlPacketLocked(frame, sizeof frame);
            sent += n;
            ++index;
        } while (sent < length);
    } else {
        // Pieces of 255 bytes with length byte 0, then the last piece with its length.
        uint32_t sent = 0;
        do {
            std::memset(frame, 0, sizeof frame);
            PutHeader(frame, kCameraToHost);
            const uint32_t rest = length - sent;
            const uint32_t n = rest > 255 ? 255 : rest;
            // Zero means a full piece with more to follow. With 256 bytes the length bytes are 0
            // and 1; with exactly 255 there is one piece marked 255.
            frame[4] = rest > 255 ? 0 : static_cast<uint8_t>(n);
            if (n > 0)
                std::memcpy(frame + 5, message.data() + sent, n);
            QueueControlPacketLocked(frame, sizeof frame);
            sent += n;
        } while (sent < length);
    }
    mBus.NotifyLocked();
}

void SimCamera::QueueData(uint8_t endpoint, std::vector<uint8_t> bytes)
{
    QueueData(endpoint, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

// The vector is shared with the queue, so it must not be null or change while queued. An empty one
// gives a successful transfer of zero bytes.
void SimCamera::QueueData(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    mIn[endpoint].push_back(SimInItem{SimInItem::Data, std::move(bytes), 0});
    mBus.NotifyLocked();
}

// The kind must be one of the faults, because the item has no bytes for a Data transfer to read.
void SimCamera::QueueFault(uint8_t endpoint, SimInItem::Kind kind)
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    mIn[endpoint].push_back(SimInItem{kind, nullptr, 0});
    mBus.NotifyLocked();
}

// Stopping removes the source of further copies; a copy that HasInLocked already queued is still
// served.
void SimCamera::SetRepeat(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    if (bytes)
        mRepeat[endpoint] = std::move(bytes);
    else
        mRepeat.erase(endpoint);
    mBus.NotifyLocked();
}

void SimCamera::StallWrites(uint8_t endpoint, int count)
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    // Replaces any count left from an earlier call; zero ends the stalling.
    mStalledWrites[endpoint] = count;
}

std::vector<uint8_t> SimCamera::MakeLiveFrame(uint32_t length, uint8_t seed)
{
    // At least 16 bytes are allocated so that the header writes stay in bounds for a shorter
    // length; the last resize cuts the frame back.
    std::vector<uint8_t> frame(std::max<uint32_t>(length, 16));
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(seed + i * 7);
    std::memcpy(frame.data(), "LIVE", 4);
    PutLe32(frame.data() + 12, length);
    frame.resize(length);
    return frame;
}

std::vector<uint8_t> SimCamera::Padded(std::vector<uint8_t> frame) const
{
    const size_t unit = TransferSize();
    // With a unit of 512, 1000 bytes grow by 512 - 488 to 1024. Whole multiples and an empty frame
    // stay as they are.
    if (frame.size() % unit != 0)
        frame.resize(frame.size() + unit - frame.size() % unit, 0);
    return frame;
}

// --- what the host did -------------------------------------------------------------------

std::vector<std::vector<uint8_t>> SimCamera::ControlPackets()
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    return mControlPackets;
}

std::vector<std::vector<uint8_t>> SimCamera::Messages()
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    return mMessages;
}

std::vector<uint8_t> SimCamera::DataWritten()
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    return mDataWritten;
}

int SimCamera::ClearHaltCount()
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    return mClearHalts;
}

// Takes the bus lock itself, so it must be called without it.
void SimCamera::CountClearHalt()
{
    std::lock_guard<std::mutex> lock(mBus.Lock());
    ++mClearHalts;
}

// A message counts before its handler runs, so true does not mean that the script has answered.
bool SimCamera::WaitForMessages(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mBus.Lock());
    return mBus.Wake().wait_for(lock, timeout, [&] { return mMessages.size() >= count; });
}

bool SimCamera::WaitForControlPackets(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mBus.Lock());
    return mBus.Wake().wait_for(lock, timeout, [&] { return mControlPackets.size() >= count; });
}

// TakeInLocked empties the queue without a notification of its own, so the wait notices at the
// next notification or at the timeout. While a repeat is set, HasInLocked keeps refilling the
// queue.
bool SimCamera::WaitUntilDrained(uint8_t endpoint, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mBus.Lock());
    return mBus.Wake().wait_for(lock, timeout, [&] { return mIn[endpoint].empty(); });
}

// --- bus side ----------------------------------------------------------------------------

bool SimCamera::HasInLocked(uint8_t endpoint)
{
    auto& queue = mIn[endpoint];
    if (queue.empty()) {
        auto repeat = mRepeat.find(endpoint);
        if (repeat == mRepeat.end())
            return false;
        // The copy is added on demand and to an empty queue only, so chunks and faults queued
        // earlier go first and repeats do not pile up.
        queue.push_back(SimInItem{SimInItem::Data, repeat->second, 0});
    }
    return true;
}

int SimCamera::TakeInLocked(uint8_t endpoint, uint8_t* buffer, size_t length, size_t& actual)
{
    actual = 0;
    // Nothing queued gives the same code as a queued Timeout, with actual left at zero.
    if (!HasInLocked(endpoint))
        return USB::BACKEND_ERROR_TIMEOUT;
    auto& queue = mIn[endpoint];
    SimInItem& item = queue.front();
    switch (item.kind) {
    case SimInItem::Data: {
        // Reading a 1000-byte chunk with 512-byte transfers gives 512, then 488. The second is not
        // topped up from the next chunk.
        const size_t n = std::min(length, item.bytes->size() - item.offset);
        std::memcpy(buffer, item.bytes->data() + item.offset, n);
        item.offset += n;
        actual = n;
        if (item.offset >= item.bytes->size())
            queue.pop_front();
        return USB::BACKEND_SUCCESS;
    }
    // A fault leaves the queue when reported, so it fails one transfer and the chunks behind it
    // are still served.
    case SimInItem::Stall: queue.pop_front(); return USB::BACKEND_ERROR_PIPE;
    case SimInItem::Timeout: queue.pop_front(); return USB::BACKEND_ERROR_TIMEOUT;
    case SimInItem::Overflow: queue.pop_front(); return USB::BACKEND_ERROR_OVERFLOW;
    case SimInItem::Error: queue.pop_front(); return USB::BACKEND_ERROR_IO;
    }
    return USB::BACKEND_ERROR_OTHER;
}

// Each refused write uses up one of the stalls set by StallWrites.
int SimCamera::AcceptOutLocked(uint8_t endpoint)
{
    auto it = mStalledWrites.find(endpoint);
    if (it != mStalledWrites.end() && it->second > 0) {
        --it->second;
        return USB::BACKEND_ERROR_PIPE;
    }
    return USB::BACKEND_SUCCESS;
}

void SimCamera::HandleOut(uint8_t endpoint, const uint8_t* bytes, size_t length)
{
    if (endpoint == mConfig.controlOut) {
        HandleControlPacket(std::vector<uint8_t>(bytes, bytes + length));
        return;
    }
    std::vector<uint8_t> written(bytes, bytes + length);
    {
        std::lock_guard<std::mutex> lock(mBus.Lock());
        mDataWritten.insert(mDataWritten.end(), written.begin(), written.end());
        mBus.NotifyLocked();
    }
    // The handler is copied and called without the script lock, so it may replace itself. One
    // replaced at this moment can still run once more.
    DataHandler handler;
    {
        std::lock_guard<std::mutex> lock(mScriptLock);
        handler = mDataHandler;
    }
    if (handler)
        handler(*this, written);
}

void SimCamera::HandleControlPacket(const std::vector<uint8_t>& packet)
{
    {
        // Recorded before any check, so packets that are too short or carry another signal show up
        // in ControlPackets too.
        std::lock_guard<std::mutex> lock(mBus.Lock());
        mControlPackets.push_back(packet);
        mBus.NotifyLocked();
    }
    // This one check covers the parsing below, which reads no further than byte 259 in either
    // framing.
    if (packet.size() < kSignalPacketSize)
        return;
    const uint16_t signal = static_cast<uint16_t>(packet[0] | (packet[1] << 8));
    if (signal == kTestRequest) {
        // The loop-back test: the reply carries the request's length byte and payload.
        uint8_t reply[kSignalPacketSize] = {};
        PutHeader(reply, kTestReply);
        // At most 1 + 255 bytes from offset 4, which ends inside the 282-byte reply.
        std::memcpy(reply + 4, packet.data() + 4, 1 + packet[4]);
        std::lock_guard<std::mutex> lock(mBus.Lock());
        QueueControlPacketLocked(reply, sizeof reply);
        mBus.NotifyLocked();
        return;
    }
    if (signal != kHostToCamera)
        return;
    // Stays held through the message handler, so that handler must not call SetMessageHandler or
    // SetDataHandler: the mutex is not recursive and the call would deadlock.
    std::lock_guard<std::mutex> lock(mScriptLock);
    if (mConfig.tunnelVersion == 1)
        ReceiveFrameV1(packet);
    else
        ReceiveFrameV2(packet);
}

void SimCamera::ReceiveFrameV1(const std::vector<uint8_t>& packet)
{
    const uint32_t index = Le32(packet.data() + 5);
    const uint8_t id = packet[9];
    if (index == 0) {
        const uint32_t total = Le32(packet.data() + 10);
        // The count includes index, id and total, nine bytes together, so 255 means 246 of
        // payload. The limit keeps the copy inside the packet whatever the count says.
        const size_t n = std::min<size_t>(static_cast<uint8_t>(packet[4] - 9), 246);
        // A first fragment starts its id afresh and drops an unfinished message with the same id.
        mV1Messages[id].assign(packet.begin() + 14, packet.begin() + 14 + static_cast<long>(n));
        mV1Totals[id] = total;
    } else {
        auto it = mV1Messages.find(id);
        // A later fragment whose first one was not seen has no total to be measured against and is
        // dropped.
        if (it == mV1Messages.end())
            return;
        const size_t n = std::min<size_t>(static_cast<uint8_t>(packet[4] - 5), 250);
        it->second.insert(it->second.end(), packet.begin() + 10, packet.begin() + 10 + static_cast<long>(n));
    }
    auto it = mV1Messages.find(id);
    // The total decides when a message is complete, so an empty message is delivered from its
    // first fragment. The resize cuts bytes beyond the total.
    if (it->second.size() >= mV1Totals[id]) {
        std::vector<uint8_t> message = std::move(it->second);
        message.resize(mV1Totals[id]);
        mV1Messages.erase(it);
        DeliverMessage(std::move(message));
    }
}

void SimCamera::ReceiveFrameV2(const std::vector<uint8_t>& packet)
{
    // A zero length byte stands for 255 bytes with more to come. This framing has no message id,
    // so pieces of different messages cannot be told apart and must arrive in sequence.
    const size_t n = packet[4] == 0 ? 255 : packet[4];
    mV2Message.insert(mV2Message.end(), packet.begin() + 5, packet.begin() + 5 + static_cast<long>(n));
    if (packet[4] == 0)
        return;
    std::vector<uint8_t> message;
    // The swap leaves the buffer empty for the next message before the handler runs.
    message.swap(mV2Message);
    DeliverMessage(std::move(message));
}

void SimCamera::DeliverMessage(std::vector<uint8_t> message)
{
    // Called with the script lock held, so the handler sees messages one at a time.
    {
        // Released before the handler is called, because SendMessage and the queueing methods take
        // this lock themselves.
        std::lock_guard<std::mutex> lock(mBus.Lock());
        mMessages.push_back(message);
        mBus.NotifyLocked();
    }
    if (mMessageHandler)
        mMessageHandler(*this, message);
}

}  // namespace usbsim
