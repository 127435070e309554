/*
 * Simulates a USB bus in memory, where cameras come and go by call and transfers finish when their
 * camera takes or supplies data. Plug, Unplug, Submit and Cancel only queue or mark work under the
 * bus lock and wake the waiters. HandleEvents collects what is ready and runs the callbacks after
 * releasing the lock, so some thread must keep calling it for asynchronous transfers to complete.
 * SimHandle::BulkTransfer does without it and waits under the bus lock itself.
 */
#include "SimBus.h"

#include "SimCamera.h"
#include "SimTransfer.h"

#include <algorithm>

namespace usbsim {

SimBus::~SimBus() = default;

int SimBus::Init()
{
    std::lock_guard<std::mutex> lock(mLock);
    ++mReferences;
    return USB::BACKEND_SUCCESS;
}

void SimBus::Exit()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mReferences > 0)
        --mReferences;
}

int SimBus::References()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mReferences;
}

int SimBus::RegisterHotplug(HotplugCallback callback, void* user, int& handle)
{
    // The list is copied so that the callbacks run without the lock and may call the bus again.
    std::vector<std::shared_ptr<SimCamera>> present;
    {
        std::lock_guard<std::mutex> lock(mLock);
        handle = mNextHandle++;
        mRegistrations[handle] = Registration{callback, user};
        present = mCameras;
    }
    // Devices already present are reported during the registration, as libusb's
    // "enumerate" flag does.
    for (const auto& camera : present)
        callback(user, camera, USB::HotplugEvent::Arrived);
    return USB::BACKEND_SUCCESS;
}

void SimBus::DeregisterHotplug(int handle)
{
    std::lock_guard<std::mutex> lock(mLock);
    mRegistrations.erase(handle);
}

void SimBus::Plug(const std::shared_ptr<SimCamera>& camera)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCameras.push_back(camera);
    mHotplug.push_back(HotplugRecord{camera, USB::HotplugEvent::Arrived});
    mWake.notify_all();
}

void SimBus::Unplug(const std::shared_ptr<SimCamera>& camera)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCameras.erase(std::remove(mCameras.begin(), mCameras.end(), camera), mCameras.end());
    // HandleEvents, once woken, finds the camera gone and ends its pending transfers as NoDevice.
    camera->SetGoneLocked();
    mHotplug.push_back(HotplugRecord{camera, USB::HotplugEvent::Left});
    mWake.notify_all();
}

int SimBus::Submit(const std::shared_ptr<SimTransfer>& transfer)
{
    std::lock_guard<std::mutex> lock(mLock);
    // A transfer is queued once at a time. HandleEvents clears `pending` before the completion
    // runs, so the callback may submit it again.
    if (transfer->pending)
        return USB::BACKEND_ERROR_BUSY;
    if (transfer->camera->GoneLocked())
        return USB::BACKEND_ERROR_NO_DEVICE;
    transfer->pending = true;
    transfer->cancelled = false;
    // A timeout of 0 becomes a deadline 24 hours away, so HandleEvents can compare deadlines
    // without a special case.
    transfer->deadline = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(transfer->timeoutMs == 0 ? 24u * 3600u * 1000u : transfer->timeoutMs);
    mPending.push_back(transfer);
    mWake.notify_all();
    return USB::BACKEND_SUCCESS;
}

void SimBus::InterruptEvents()
{
    std::lock_guard<std::mutex> lock(mLock);
    // The flag stays set until a HandleEvents call clears it, so an interrupt sent before that
    // call starts is not lost; several sent before it count as one.
    mInterrupted = true;
    mWake.notify_all();
}

// Repeats passes over the pending transfers until one finishes, a hotplug event is queued, an
// interrupt comes or the time is up. A timeout of 0 makes one pass without waiting. How a transfer
// ended goes to its callback; the return value is success either way.
int SimBus::HandleEvents(unsigned timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    struct Done {
        std::shared_ptr<SimTransfer> transfer;
        USB::TransferResult result;
        size_t actual;
        std::vector<uint8_t> written;  // bytes of an OUT transfer, handled before completing
    };
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<HotplugRecord> hotplug;
    std::vector<Registration> registrations;
    std::vector<Done> done;
    {
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            const auto now = Clock::now();
            // Rebuilt in each pass. Once an IN transfer has to wait, later ones for the same
            // camera and endpoint take no data in that pass, which keeps data in order of
            // submission.
            std::map<std::pair<SimCamera*, uint8_t>, bool> endpointBusy;  // an earlier transfer waits there
            for (auto it = mPending.begin(); it != mPending.end();) {
                SimTransfer& t = **it;
                const auto key = std::make_pair(t.camera.get(), t.endpoint);
                bool finished = true;
                Done d{*it, USB::TransferResult::Completed, 0, {}};
                // The order of these tests matters: a cancelled transfer reports Cancelled even
                // when its camera is gone, and data that is ready for it wins over a deadline just
                // passed.
                if (t.cancelled) {
                    d.result = USB::TransferResult::Cancelled;
                } else if (t.camera->GoneLocked()) {
                    d.result = USB::TransferResult::NoDevice;
                } else if ((t.endpoint & 0x80) == 0) {
                    const int accepted = t.camera->AcceptOutLocked(t.endpoint);
                    if (accepted == USB::BACKEND_ERROR_PIPE) {
                        d.result = USB::TransferResult::Stall;
                    } else {
                        // Copied under the lock, since the camera handles the bytes only after it
                        // is released.
                        d.written.assign(t.buffer, t.buffer + t.length);
                        d.actual = t.length;
                    }
                } else if (!endpointBusy[key] && t.camera->HasInLocked(t.endpoint)) {
                    const int result = t.camera->TakeInLocked(t.endpoint, t.buffer, t.length, d.actual);
                    d.result = result == USB::BACKEND_SUCCESS        ? USB::TransferResult::Completed
                               : result == USB::BACKEND_ERROR_TIMEOUT ? USB::TransferResult::TimedOut
                               : result == USB::BACKEND_ERROR_PIPE    ? USB::TransferResult::Stall
                               : result == USB::BACKEND_ERROR_OVERFLOW ? USB::TransferResult::Overflow
                                                                       : USB::TransferResult::Error;
                } else if (now >= t.deadline) {
                    d.result = USB::TransferResult::TimedOut;
                } else {
                    finished = false;
                    endpointBusy[key] = true;
                }
                if (finished) {
                    t.pending = false;
                    done.push_back(std::move(d));
                    it = mPending.erase(it);
                } else {
                    ++it;
                }
            }
            while (!mHotplug.empty()) {
                hotplug.push_back(mHotplug.front());
                mHotplug.pop_front();
            }
            if (!done.empty() || !hotplug.empty() || mInterrupted || now >= until) {
                if (!done.empty())
                    mWake.notify_all();  // endpoints drained
                break;
            }
            auto wakeAt = until;
            // Sleeps no longer than the nearest deadline: with 1000 ms to go and a transfer due in
            // 200 ms, it wakes after 200 ms to time that one out.
            for (const auto& t : mPending)
                wakeAt = std::min(wakeAt, t->deadline);
            mWake.wait_until(lock, wakeAt);
        }
        mInterrupted = false;
        // The callbacks run from this copy, so they can register or deregister; such changes count
        // from the next call.
        for (const auto& [handle, registration] : mRegistrations)
            registrations.push_back(registration);
    }
    // Hotplug goes first, so the Left event is told before the NoDevice completions collected with
    // it.
    for (const HotplugRecord& record : hotplug) {
        for (const Registration& registration : registrations)
            registration.callback(registration.user, record.camera, record.event);
    }
    for (Done& d : done) {
        if (!d.written.empty())
            d.transfer->camera->HandleOut(d.transfer->endpoint, d.written.data(), d.written.size());
        d.transfer->done(d.transfer->user, d.result, d.actual);
    }
    return USB::BACKEND_SUCCESS;
}

// ---------------------------------------------------------------------------------------

int SimTransfer::Submit()
{
    // Needs a transfer owned by a shared_ptr, as NewBulkTransfer creates it; the queue's copy
    // keeps it alive while pending.
    return bus.Submit(shared_from_this());
}

// Only marks the transfer. Its completion still comes from HandleEvents, as Cancelled, so the user
// data must stay valid until then. A transfer already collected there gives NOT_FOUND, even if its
// callback has yet to run.
int SimTransfer::Cancel()
{
    std::lock_guard<std::mutex> lock(bus.Lock());
    if (!pending)
        return USB::BACKEND_ERROR_NOT_FOUND;
    cancelled = true;
    bus.NotifyLocked();
    return USB::BACKEND_SUCCESS;
}

std::string SimHandle::ReadString(USB::StringKind kind)
{
    const SimCameraConfig& config = mCamera->Config();
    switch (kind) {
    case USB::StringKind::SerialNumber: return config.serial;
    case USB::StringKind::Manufacturer: return config.manufacturer;
    case USB::StringKind::Product: return config.product;
    }
    return {};
}

int SimHandle::ClaimInterface(int)
{
    return mCamera->Config().claimResult;
}

int SimHandle::ClearHalt(uint8_t)
{
    mCamera->CountClearHalt();
    return USB::BACKEND_SUCCESS;
}

int SimHandle::BulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, size_t& actual, unsigned timeoutMs)
{
    actual = 0;
    std::unique_lock<std::mutex> lock(mBus.Lock());
    if (mCamera->GoneLocked())
        return USB::BACKEND_ERROR_NO_DEVICE;
    if ((endpoint & 0x80) == 0) {
        const int accepted = mCamera->AcceptOutLocked(endpoint);
        if (accepted != USB::BACKEND_SUCCESS)
            return accepted;
        lock.unlock();
        mCamera->HandleOut(endpoint, data, length);
        actual = length;
        return USB::BACKEND_SUCCESS;
    }
    const auto ready = [&] { return mCamera->GoneLocked() || mCamera->HasInLocked(endpoint); };
    if (timeoutMs == 0)
        mBus.Wake().wait(lock, ready);
    else if (!mBus.Wake().wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return USB::BACKEND_ERROR_TIMEOUT;
    // `ready` also holds when the camera has left, and that counts before data still waiting.
    if (mCamera->GoneLocked())
        return USB::BACKEND_ERROR_NO_DEVICE;
    const int result = mCamera->TakeInLocked(endpoint, data, length, actual);
    mBus.NotifyLocked();  // someone may wait for the endpoint to drain
    return result;
}

std::unique_ptr<USB::BackendTransfer> SimHandle::NewBulkTransfer(uint8_t endpoint, uint8_t* buffer, size_t length,
                                                                 unsigned timeoutMs,
                                                                 USB::BackendTransfer::Completion done, void* user)
{
    auto transfer = std::make_shared<SimTransfer>(mBus, mCamera, endpoint, buffer, length, timeoutMs, done, user);
    return std::make_unique<SimTransferHandle>(std::move(transfer));
}

}  // namespace usbsim
