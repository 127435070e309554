// Synchronous bulk transfers and the two control endpoints with their threads.
#include "cordexa/Endpoints.h"

#include "cordexa/Backend.h"
#include "cordexa/CameraDevice.h"
#include "cordexa/Debug.h"
#include "Internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace cordexa {

// Ids index the table directly, so the last valid one is VNLM_SIGNAL_COUNT - 1. Test for null
// before passing the result to a %s, as both control threads do.
const char* SignalName(uint16_t id)
{
    return id < VNLM_SIGNAL_COUNT ? vnlm_signal_names[id] : nullptr;
}

}  // namespace cordexa

namespace USB {
namespace {

// Limits one control transfer. ControlIn looks at its stop flag between transfers, so this is also
// roughly how long its destructor may wait for the reading thread.
constexpr unsigned kControlTimeoutMs = 50;
// Pause between retries of a send that fails at once (failed endpoint), so a stuck packet
// does not spin the thread.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

BulkEndpoint::BulkEndpoint(CameraDevice* device, BackendHandle* handle, uint8_t address)
    : mDevice(device), mHandle(handle), mAddress(address)
{
}

BulkEndpoint::~BulkEndpoint() = default;

size_t BulkEndpoint::GetTransferSize() const
{
    return mDevice->TransferSize();
}

// Returns true only when all of `size` has moved; a partial transfer is a failure to the caller.
// With timeoutMs 0 it makes one call with no time limit. Otherwise it repeats until the buffer is
// full or the deadline passes: if 512 of 1024 bytes arrive after 20 of 50 ms, the next call gets
// buffer + 512, 512 bytes and about 30 ms.
bool BulkEndpoint::Transfer(uint8_t* buffer, size_t size, unsigned timeoutMs)
{
    // Once mFailed is set, later calls stop here without touching the bus, which is why they fail
    // at once and the threads have to pause by themselves.
    if (!mDevice->Opened() || mFailed.load() || mHandle == nullptr)
        return false;
    size_t moved = 0;
    int result = BACKEND_SUCCESS;
    if (timeoutMs == 0) {
        result = mHandle->BulkTransfer(mAddress, buffer, size, moved, 0);
    } else {
        using Clock = std::chrono::steady_clock;
        // The steady clock keeps the deadline right when the system time is changed.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (moved < size) {
            // The cast cuts to whole milliseconds, so less than 1 ms left counts as 0 and ends the
            // loop. A 0 must not reach BulkTransfer, where it would mean waiting without limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                result = BACKEND_SUCCESS;  // out of time: what moved so far counts
                break;
            }
            size_t actual = 0;
            result = mHandle->BulkTransfer(mAddress, buffer + moved, size - moved, actual, static_cast<unsigned>(left));
            // Bytes are counted before the result is checked, because a call that times out may
            // still have moved some.
            moved += actual;
            if (result != BACKEND_SUCCESS)
                break;
        }
    }
    // If the device was closed during the transfer, the result is dropped even when complete, and
    // no recovery is tried on it.
    if (!mDevice->Opened())
        return false;
    switch (result) {
    case BACKEND_SUCCESS:
        Core::debug_print("Bulk transfer success (size = %u; actual = %u)", static_cast<unsigned>(size),
                          static_cast<unsigned>(moved));
        return moved == size;
    case BACKEND_ERROR_PIPE:
        Core::debug_print("Bulk transfer pipe error; clearing endpoint halt condition");
        // Clearing the halt makes the endpoint usable again but does not resend anything, so the
        // caller still gets false and must repeat the whole packet. Only a failed clear marks the
        // endpoint as failed.
        if (mHandle->ClearHalt(mAddress) != BACKEND_SUCCESS)
            mFailed = true;
        return false;
    case BACKEND_ERROR_OVERFLOW:
        Core::debug_print("Bulk transfer overflow error");
        mFailed = true;
        return false;
    case BACKEND_ERROR_NO_DEVICE:
        mFailed = true;
        return false;
    case BACKEND_ERROR_TIMEOUT:
        // A timeout reported together with a full buffer still counts as success.
        return moved > 0 && moved == size;
    case BACKEND_ERROR_IO:
        Core::debug_print("Got LIBUSB_ERROR_IO; attempting reset...");
        // As with a stall, the transfer is lost either way; the endpoint stays usable only if the
        // reset succeeds.
        if (mHandle->ResetDevice() != BACKEND_SUCCESS)
            mFailed = true;
        return false;
    // mFailed stays unset here, so the next call tries the bus again.
    default:
        Core::debug_print("Bulk transfer unknown error %d", result);
        return false;
    }
}

// ---------------------------------------------------------------------------------------

ControlOut::ControlOut(CameraDevice* device, BackendHandle* handle, uint8_t address, size_t packetSize)
    : BulkEndpoint(device, handle, address), mPacketSize(packetSize)
{
    mThread = std::thread(&ControlOut::ThreadMain, this);
}

// mStop is set under mLock so the thread cannot miss the wake-up between testing its condition and
// going to sleep. Packets still queued are discarded, not sent.
ControlOut::~ControlOut()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
        mWake.notify_all();
    }
    if (mThread.joinable())
        mThread.join();
}

// Queues one packet of exactly mPacketSize bytes. With a packet size of 64, 10 bytes are followed
// by 54 zeros, and of 100 bytes only the first 64 are kept. The outcome of the send is not
// reported to the caller.
void ControlOut::Write(const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> packet(mPacketSize, 0);
    const size_t n = std::min(length, mPacketSize);
    if (n > 0)
        std::memcpy(packet.data(), bytes, n);
    std::lock_guard<std::mutex> lock(mLock);
    mQueue.push_back(std::move(packet));
    mWake.notify_all();
}

// Sends packets strictly in queue order: the front one is removed only after it has been sent or
// the device has closed, so a failed packet is retried before those behind it.
void ControlOut::ThreadMain()
{
    cordexa::NameThread(mDevice->EndpointName("CTRL OUT"));
    Core::debug_print("Control-OUT endpoint transfer manager started");
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
        if (mStop)
            break;
        // This refers into the queue itself; mLock is held through the transfer, and the packet
        // stays in place until pop_front.
        std::vector<uint8_t>& packet = mQueue.front();
        const uint16_t id = vnlm_signal_id(packet.data());
        const char* name = cordexa::SignalName(id);
        if (name != nullptr) {
            Core::debug_print("Sending signal \"%s\" (id = %u)", name, id);
            Core::debug_print_package("ThreadMain", reinterpret_cast<const vnlm_sig_t*>(packet.data()));
        } else {
            Core::debug_print("WARNING: Sending signal with id = %u which is not present in local library", id);
        }
        const bool sent = Transfer(packet.data(), packet.size(), kControlTimeoutMs);
        // With the device closed there is no retry: control falls through to pop_front and the
        // packet is dropped.
        if (!sent && mDevice->Opened()) {
            if (name != nullptr)
                Core::debug_print("WARNING: Failed to send signal \"%s\" (id = %u); keeping it in send queue", name, id);
            else
                Core::debug_print("WARNING: Failed to send signal (id = %u); keeping it in send queue", id);
            // The wait releases mLock, so Write can add packets meanwhile, and its mStop condition
            // lets the destructor cut the pause short.
            if (Failed())
                mWake.wait_for(lock, kRetryPause, [this] { return mStop; });
            continue;
        }
        mQueue.pop_front();
    }
    Core::debug_print("Control-OUT endpoint transfer manager stopping");
    mQueue.clear();
    Core::debug_print("Control-OUT endpoint transfer manager stopped");
}

// ---------------------------------------------------------------------------------------

ControlIn::ControlIn(CameraDevice* device, BackendHandle* handle, uint8_t address, size_t packetSize)
    : BulkEndpoint(device, handle, address), mPacketSize(std::max(packetSize, sizeof(vnlm_sig_t)))
{
    mDispatcher = std::thread(&ControlIn::DispatchMain, this);
    mThread = std::thread(&ControlIn::ThreadMain, this);
}

// The reading thread is joined first because it fills mPending; after that nothing new can reach
// the dispatcher. The second join waits for a callback that is still running, while packets not
// yet dispatched are dropped.
ControlIn::~ControlIn()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    {
        std::lock_guard<std::mutex> lock(mDispatchLock);
        mDispatchStop = true;
        mDispatchWake.notify_all();
    }
    if (mDispatcher.joinable())
        mDispatcher.join();
}

// Never waits for a packet: with none queued it returns false and leaves `packet` untouched. The
// copy stays inside the stored buffer because mPacketSize is at least sizeof(vnlm_sig_t).
bool ControlIn::Read(vnlm_sig_t& packet)
{
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (mReceived.empty())
        return false;
    std::memcpy(&packet, mReceived.front().data(), sizeof packet);
    mReceived.pop_front();
    return true;
}

// Each full packet takes one of two ways: if an event filter matches, it goes to mPending for the
// dispatch thread, otherwise to mReceived for Read.
void ControlIn::ThreadMain()
{
    cordexa::NameThread(mDevice->EndpointName("CTRL IN"));
    Core::debug_print("Control-IN endpoint transfer manager started");
    std::vector<uint8_t> buffer(mPacketSize, 0);
    bool waitingForExit = false;
    while (!mStop.load()) {
        // waitingForExit is not reset, so the message is logged once while the loop keeps polling
        // for mStop every 10 ms.
        if (!mDevice->Opened()) {
            if (!waitingForExit)
                Core::debug_print("Control-in endpoint is not opened. Will wait for exit!");
            waitingForExit = true;
            Core::thread_sleep(10);
            continue;
        }
        // Failure is the normal case on an idle line: no packet came within the timeout, and the
        // loop goes round to check mStop.
        if (!Transfer(buffer.data(), mPacketSize, kControlTimeoutMs)) {
            if (Failed())
                Core::thread_sleep(10);  // a failed endpoint fails at once: do not spin
            continue;
        }
        const uint16_t id = vnlm_signal_id(buffer.data());
        if (const char* name = cordexa::SignalName(id)) {
            Core::debug_print("Received signal \"%s\" (id = %u)", name, id);
            Core::debug_print_package("ThreadMain", reinterpret_cast<const vnlm_sig_t*>(buffer.data()));
        } else {
            Core::debug_print("WARNING: Received signal with id = %u which is not present in local library", id);
        }
        unsigned registration = 0;
        if (mDevice->MatchEventFilter(buffer.data(), mPacketSize, registration)) {
            // One dispatch thread calls the callbacks, so they see packets in the order
            // they came: a tunnel message in fragments is reassembled only in order.
            std::lock_guard<std::mutex> lock(mDispatchLock);
            // A slow callback must not let this queue grow without end. Here the new packet is
            // dropped, while a full mReceived gives up its oldest.
            if (mPending.size() >= kMaxPendingCallbacks) {
                Core::debug_print("WARNING: %u packets wait for their callback; dropping signal id = %u",
                                  static_cast<unsigned>(mPending.size()), id);
                continue;
            }
            // The packet is copied because `buffer` is overwritten by the next transfer.
            Pending pending{registration, {}};
            std::memcpy(pending.packet.data(), buffer.data(), pending.packet.size());
            mPending.push_back(pending);
            mDispatchWake.notify_all();
            continue;
        }
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (mReceived.size() >= kMaxQueuedPackets) {
            Core::debug_print("WARNING: %u unread packets; dropping the oldest (id = %u)",
                              static_cast<unsigned>(mReceived.size()), vnlm_signal_id(mReceived.front().data()));
            mReceived.pop_front();
        }
        mReceived.push_back(buffer);
    }
    Core::debug_print("Control-IN endpoint transfer manager stopping");
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        mReceived.clear();
    }
    Core::debug_print("Control-IN endpoint transfer manager stopped");
}

void ControlIn::DispatchMain()
{
    cordexa::NameThread(mDevice->EndpointName("CTRL EV"));
    std::unique_lock<std::mutex> lock(mDispatchLock);
    for (;;) {
        mDispatchWake.wait(lock, [this] { return mDispatchStop || !mPending.empty(); });
        if (mDispatchStop)
            break;
        Pending pending = mPending.front();
        mPending.pop_front();
        // The lock is released during the callback so that ThreadMain can go on queueing packets
        // however long the callback takes.
        lock.unlock();
        mDevice->CallEventCallback(pending.id, pending.packet.data(), pending.packet.size());
        lock.lock();
    }
    mPending.clear();
}

}  // namespace USB
