// The classic camera device: the camera actions (taking pictures and waiting for their images,
// focusing, the tethered mode, reboot, image updates, live video, stopping) and which of them
// the camera can do now.

#include "camera/device/CameraDeviceClassic.h"

#include "camera/device/CameraActions.h"
#include "camera/link/CameraHW.h"
#include "camera/link/CameraHWRecords.h"
#include "camera/link/HWInterface.h"
#include "camera/link/ModePages.h"
#include "camera/link/VarnelholmHW.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace CameraDevice {

namespace {

// Pauses in milliseconds: kReadyStepMs between checks before an exposure, kImageStepMs between
// looks for its image, kStopScanMs between the scans of ClearAllSlots.
constexpr uint32_t kReadyStepMs = 10;
constexpr uint32_t kImageStepMs = 100;
constexpr uint32_t kStopScanMs = 200;

// The table is indexed by the action code, so its order must follow the case numbers in Action.
// The names serve the operation record only, and a code past the table gives "?".
const char* ActionName(uint32_t action)
{
    static const char* const names[] = {"NoCamera", "TakePicture", "AutoFocus", "AdjustFocus",
                                        "SetRodudued", "Reboot", "UpdateImage", "LiveVideo",
                                        "Stop", "Unlock", "Delete"};
    return action < std::size(names) ? names[action] : "?";
}

// Turns a hardware result into the device's code. Any value without its own line, such as the -5
// of a timed-out wait, becomes kDeviceFailed.
ResultCode MapHardware(int result)
{
    if (result == 0)
        return kVarOK;
    if (result == -8)
        return kDeviceNotSupported;
    if (result == 2)
        return kDeviceBusy;
    return kDeviceFailed;
}

// An integer at text (after blanks); true with the text after it.
bool ReadInteger(std::string_view& text, long& value)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    // strtol needs a terminated string, which a view doesn't promise, so up to 16 characters are
    // copied. From "4/16" it reads 4 and leaves "/16" for the next key.
    std::string digits(text.substr(0, 16));
    char* end = nullptr;
    value = std::strtol(digits.c_str(), &end, 10);
    // An end still at the start means no digits were found; the number's text is then left in
    // place, though leading blanks are already gone.
    if (end == digits.c_str())
        return false;
    text.remove_prefix(static_cast<size_t>(end - digits.c_str()));
    return true;
}

// The text holds nothing more but blanks.
bool AtEnd(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

// Removes the key only when the text begins with it, so a chain of keys can be tried on the same
// text. Leading blanks are not skipped, and case matters.
bool TakeKey(std::string_view& text, std::string_view key)
{
    if (text.substr(0, key.size()) != key)
        return false;
    text.remove_prefix(key.size());
    return true;
}

// Ends the operation record however the operation returns.
struct sOperationEnd {
    std::function<void()> end;
    ~sOperationEnd() { end(); }
};

}  // namespace

// Waits until the camera can expose, triggers, then polls until the new image turns up. Returns 0
// on success, -8 without hardware, -5 when a wait runs out, and otherwise the hardware's own
// result. With unlock set, the device lock is given up during the pauses and the exposure, so
// other threads may change the device's state meanwhile.
int CCameraDeviceClassic::TakePictureAndWait(int type, int parameter, int position, int count, int time, bool noWait,
                                             sCameraDeviceImage* imageOut, bool unlock)
{
    CVarnelholmHW* hw = GetCameraHW();
    if (hw == nullptr)
        return -8;
    auto pause = [&](uint32_t ms) {
        if (unlock)
            PauseUnlocked(ms);
        else
            Pause(ms);
    };
    // Cleared before anything can fail, so an exposure that ends early leaves no earlier image
    // selected.
    mCameraSelectedId = 0;
    // The hardware object gets the newest status first: the short page before generation 4, the
    // number of memory slots from then on.
    if (Generation() < 4) {
        if (mShortStatus)
            hw->CopyShortStatusPage(*mShortStatus);
    } else if (CModePageSystemStatus* status = LatestStatusPage()) {
        hw->SetMemorySlotCount(status->GetMemorySlotCount());
    }
    while (!hw->IsShotDelayElapsed())
        pause(kReadyStepMs);
    // Taken after the shot delay has elapsed, so the delay doesn't use up the kReadyWaitMs allowed
    // for getting ready.
    const uint32_t spaced = Now();
    for (;;) {
        bool ready;
        if (Generation() < 4) {
            ready = hw->IsReadyForExposure(false);
        } else {
            PollNow();
            // From generation 4 on, ready means that a poll was completed after the shot delay.
            // The signed difference keeps this right when the clock wraps: done at 5 and spaced at
            // 0xFFFFFFFB gives 10, which is later. A zero mLastPollDone never counts.
            ready = mLastPollDone != 0 && static_cast<int32_t>(mLastPollDone - spaced) > 0;
        }
        if (ready)
            break;
        if (Now() - spaced >= kReadyWaitMs)
            return -5;
        pause(kReadyStepMs);
    }
    int result;
    {
        // The mutex may be held several times over by nested locks, so it is released as often as
        // mLockDepth says and taken again just as often. The depth is changed only while the mutex
        // is held. Without unlock the depth is 0 and both loops do nothing.
        const int depth = unlock ? mLockDepth : 0;
        mLockDepth -= depth;
        for (int i = 0; i < depth; ++i)
            mDeviceMutex.unlock();
        result = hw->TakePicture(type, parameter, position, count, time, false);
        for (int i = 0; i < depth; ++i)
            mDeviceMutex.lock();
        mLockDepth += depth;
    }
    // A sequence started with noWait returns here, so its images are neither added to
    // mPendingExposures nor waited for.
    if (result != 0 || noWait)
        return result;
    // The condition picks the whole amount added: count 4 with time 10 adds 4, while count 4 with
    // time -1 adds 1, since such a call makes one exposure of the set.
    mPendingExposures += count < 2 || time < 0 ? 1 : count;

    sCameraDeviceImage entry;
    const uint32_t started = Now();
    // The first look uses what is already known; after that each look follows a pause and a fresh
    // poll. The limit runs from the end of the trigger call, not from the start of the method.
    while (!FetchNewImage(entry, false)) {
        if (Now() - started >= kImageAppearMs) {
            Log("TakePictureAndWait(%d %d %d %d %d) no image after %u ms", type, parameter, position, count, time,
                Now() - started);
            return -5;
        }
        pause(kImageStepMs);
        PollNow();
    }
    if (sCaptureSettings* record = hw->GetCaptureSettings())
        record->imageSize = entry.size;
    if (imageOut != nullptr)
        *imageOut = entry;
    // A timed sequence of several images leaves the selection at 0; a single exposure, or one with
    // time below 1, selects its image.
    if (count < 2 || time < 1)
        mCameraSelectedId = entry.index;
    return 0;
}

// Reads the argument record into the numbers TakePictureAndWait takes. Called by Action with the
// device lock held, which the wait then gives up for a time. A null argument is allowed and means
// a plain exposure.
ResultCode CCameraDeviceClassic::TakePicture(void* argument)
{
    CVarnelholmHW* hw = GetCameraHW();
    if (hw == nullptr)
        return kDeviceNotConnected;
    // Forgets the last image of any earlier sequence; only the "Auto" option sets it again, and
    // StopAction relies on it.
    mStopId = 0;
    auto* take = static_cast<sTakePictureArgument*>(argument);
    auto mapWait = [](int result) {
        return result == 0 ? kVarOK : result == 2 ? kDeviceBusy : result == -8 ? kDeviceNotSupported : kDeviceFailed;
    };
    // No argument record: a single exposure, as a plain trigger without a remote count.
    const bool plain = take == nullptr || (take->option.empty() && take->type.empty() && take->image == nullptr);
    if (plain) {
        // A remote count brings the lens data up to date first, because the capability bit tested
        // next comes from it.
        const int32_t remoteCount = take != nullptr ? take->remoteTriggerCount : 0;
        if (remoteCount != 0 && LatestBodyPage() != nullptr)
            UpdateLensData(*LatestBodyPage());
        if ((mLens.capabilities & 0x80000000u) != 0) {
            if (mCameraBusy)
                return kDeviceBusy;
            // A clock reading of 0 is stored as 1, so that the start time isn't zero.
            mRemoteExposureStart = Now() == 0 ? 1 : Now();
            mCameraBusy = true;
            int result = hw->TakePictureFromCamera(false);
            if (result == 0)
                return kVarOK;
            // A result of -8 is not an error yet: control goes on to the ordinary exposure below,
            // unless a remote count was asked for.
            if (result != -8) {
                Log("Action(takePicture) %d", result);
                return MapHardware(result);
            }
        } else if (hw->GetSensorUnitType() > 29) {
            Log("Action(takePicture) 0x%x %d", mLens.capabilities, hw->GetSensorUnitType());
        }
        // A remote count can't be met by the ordinary exposure, so there is no falling back to it.
        if (remoteCount > 0)
            return kDeviceNotSupported;
        return mapWait(TakePictureAndWait(6, 0, 0, 1, -1, false, take != nullptr ? take->image : nullptr, true));
    }

    // Type 6 holds unless the text has "TakePictureType" followed by a number and nothing else:
    // "TakePictureType 3" gives 3, "TakePictureType 3x" stays at 6.
    int type = 6;
    if (size_t at = take->type.find("TakePictureType"); at != std::string::npos) {
        std::string_view rest(take->type);
        rest.remove_prefix(at + std::strlen("TakePictureType"));
        long value = 0;
        if (ReadInteger(rest, value) && AtEnd(rest))
            type = static_cast<int>(value);
    }
    int parameter = 0;
    int position = 0;
    int count = 1;
    int time = -1;
    bool noWait = false;
    if (!take->option.empty())
        std::fprintf(stderr, "Action(Multi %s)\n", take->option.c_str());
    std::string_view option(take->option);
    long n = 0;
    // The option selects one of four forms by its first word. A text that matches none keeps the
    // defaults, a single exposure of the type read above.
    if (TakeKey(option, "Pre")) {
        if (ReadInteger(option, n))
            count = n == 6 ? 6 : n == 16 ? 16 : 4;
        else
            count = 4;
    } else if (TakeKey(option, "Black")) {
        if (!ReadInteger(option, n) || !AtEnd(option))
            return kDeviceInvalidArgument;
        // "Black 500" gives type 0 with parameter 500, overriding a type read from the record.
        type = 0;
        parameter = static_cast<int>(n);
        count = 1;
    } else if (TakeKey(option, "Pos")) {
        long a = 0;
        long b = 0;
        // Positions count from zero: "Pos 2/6" is position 2 of 6, while "Pos 6/6" is refused, as
        // is a set size other than 4, 6 or 16.
        if (!ReadInteger(option, a) || !TakeKey(option, "/") || !ReadInteger(option, b) || !AtEnd(option) || a < 0 ||
            a >= b || (b != 4 && b != 6 && b != 16))
            return kDeviceInvalidArgument;
        count = static_cast<int>(b);
        position = static_cast<int>(a);
    } else if (TakeKey(option, "Auto")) {
        long t = 0;
        bool valid = ReadInteger(option, n) && (n == 4 || n == 6);
        // TakeKey doesn't skip blanks, so those between the number and "Time" are removed here. A
        // full option reads "Auto 4 Time 10".
        while (valid && !option.empty() && option.front() == ' ')
            option.remove_prefix(1);
        valid = valid && TakeKey(option, "Time") && ReadInteger(option, t) && AtEnd(option);
        if (!valid) {
            mStopId = 0;
            return kDeviceInvalidArgument;
        }
        count = static_cast<int>(n);
        time = static_cast<int>(t);
        noWait = true;
        // The id of the last image of the sequence: with 101 expected next and 4 images it is 104.
        // It is set before the trigger, as the lock is released during the exposure and StopAction
        // may run then.
        mStopId = static_cast<int32_t>(mNextExpectedId + static_cast<uint32_t>(n) - 1);
    }
    return mapWait(TakePictureAndWait(type, parameter, position, count, time, noWait, take->image, true));
}

// Fills in the size and state of an image from the memory slot that holds it. When no slot does,
// both stay 0 and the call still returns kVarOK.
ResultCode CCameraDeviceClassic::UpdateImage(sCameraDeviceImage& image)
{
    if (image.kind != kImageMemoryCameraData)
        return kDeviceInvalidArgument;
    // Asking again for the same image polls the camera, so repeated calls see progress; the first
    // question about an image uses the slots already known.
    if (image.index == mLastUpdateId)
        PollNow();
    if (Generation() == 4 ? LatestStatusPage() == nullptr : (!mMemory || mMemorySlotCount == 0))
        return kDeviceNotConnected;
    image.size = 0;
    image.state = 0;
    for (const sMemorySlot& slot : LatestSlots()) {
        if (slot.state == 0 || slot.imageId != image.index)
            continue;
        image.size = slot.currentSize;
        // State 3 is a final image, 2 one with only a preview, 1 one with neither yet.
        image.state = slot.final ? 3 : slot.preview ? 2 : 1;
        break;
    }
    mLastUpdateId = image.index;
    return kVarOK;
}

// Polls until the oldest image in the camera is complete, then clears its slot and moves
// mNextExpectedId past it. Returns false when the budget runs out first, which ends the loop in
// StopAction.
bool CCameraDeviceClassic::AwaitAndClearImage(uint32_t budgetMs)
{
    const uint32_t started = Now();
    const uint32_t interval = Generation() < 4 ? 200 : 50;
    uint32_t lastPreview = 0;
    bool cleared = false;
    for (;;) {
        const uint32_t expected = mNextExpectedId;
        mNextExpectedId = UINT32_MAX;  // the poll offers no image
        if (Generation() < 4)
            PollOld();
        else
            PollNew();
        mNextExpectedId = expected;
        // Judged after the poll, so even a zero budget gets one full look, and an image found
        // complete in the last round is still cleared.
        const bool late = Now() - started >= budgetMs;
        const sMemorySlot* oldest = nullptr;
        // A local copy, which must outlive oldest: that pointer leads into it until the end of the
        // round.
        std::vector<sMemorySlot> slots = LatestSlots();
        for (const sMemorySlot& slot : slots) {
            if (late)
                std::fprintf(stderr, "%u:%d %u %u %u %u %c%c ", slot.slot, static_cast<int>(slot.state), slot.totalSize,
                             slot.currentSize, slot.imageId, (slot.final ? 1u : 0u) | (slot.preview ? 2u : 0u),
                             slot.final ? 'F' : '-', slot.preview ? 'P' : '-');
            if (slot.state != 0 && (oldest == nullptr || slot.imageId < oldest->imageId))
                oldest = &slot;
        }
        // The preview of each image is read once and thrown away; lastPreview keeps the next
        // rounds from reading it again.
        if (oldest != nullptr && oldest->preview && oldest->imageId > lastPreview) {
            std::fprintf(stderr, "AwaitAndClearImage prv %u\n", oldest->imageId);
            std::vector<uint8_t> discard(4096);
            uint32_t length = static_cast<uint32_t>(discard.size());
            ReadData(MakeLocation(kImageMemoryCameraData, oldest->imageId), 0, discard.data(), length);
            lastPreview = oldest->imageId;
        }
        if (oldest != nullptr && (oldest->state == 2 || oldest->final)) {
            const Location location = MakeLocation(kImageMemoryCameraData, oldest->imageId);
            // Kept apart from the slot and used last: clearing image 102 makes 103 the next one
            // expected.
            const uint32_t id = oldest->imageId;
            SelectMemorySlot(location, nullptr);
            ClearMemorySlot(location, false);
            mNextExpectedId = id + 1;
            cleared = true;
            break;
        }
        if (late)
            break;
        Pause(interval);
    }
    Log("AwaitAndClearImage %c (%d) %d", cleared ? 'T' : 'F', static_cast<int>(mNextExpectedId),
        static_cast<int>(Now() - started));
    return cleared;
}

// Goes through the slots from the back, clearing those in use, and repeats until a scan after a
// fresh poll finds none or kStopClearLimitMs has passed.
void CCameraDeviceClassic::ClearAllSlots()
{
    const uint32_t started = Now();
    bool polled = false;
    for (int scan = 0;; ++scan) {
        bool remained = false;
        std::vector<sMemorySlot> slots = LatestSlots();
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            if (it->state == 0)
                continue;
            remained = true;
            // Slots in state 1 are left alone for the first 25 scans, about 5 seconds at 200 ms
            // each, and cleared like the others from then on.
            if (it->state == 1 && scan < 25)
                continue;
            // The camera clears the slot selected last: this one.
            const Location location = MakeLocation(kImageMemoryCameraData, it->imageId);
            SelectMemorySlot(location, nullptr);
            ClearMemorySlot(location, false);
        }
        // An empty first scan isn't enough, since it may rest on old slot data; at least one poll
        // must come before the return.
        if (!remained && polled)
            return;
        if (Now() - started >= kStopClearLimitMs) {
            Log("Action(Stop) slots still in use after %u ms", Now() - started);
            return;
        }
        Pause(kStopScanMs);
        PollNow();
        polled = true;
    }
}

ResultCode CCameraDeviceClassic::StopAction(void* argument)
{
    CVarnelholmHW* hw = GetCameraHW();
    if (hw == nullptr)
        return kDeviceNotConnected;
    std::fprintf(stderr, "Action stop\n");
    // The first byte of the argument asks for the images to be cleared; with null or 0 only the
    // capture page is read again.
    if (argument != nullptr && *static_cast<const uint8_t*>(argument) != 0) {
        CModePageCapture2 capture(true);
        const int32_t stopId = mStopId;
        // Images are awaited one by one only while a sequence still has some to come and the
        // capture page can be read; in all other cases the slots are cleared at once.
        if (stopId != 0 && mNextExpectedId <= static_cast<uint32_t>(stopId) && hw->ReadModePage(capture, 0x23) == 0) {
            // The budget is for each image, not the sequence: an exposure time of 2000 allows 7500
            // ms.
            const uint32_t budget = capture.GetExposureTime() + 5500;
            // Each wait clears one image of the sequence; one that clears none ends it.
            while (mNextExpectedId <= static_cast<uint32_t>(stopId) && AwaitAndClearImage(budget)) {
            }
            // Set even when a wait failed, so the sequence counts as over and a further stop takes
            // the other branch.
            mNextExpectedId = static_cast<uint32_t>(stopId) + 1;
        } else {
            ClearAllSlots();
        }
    }
    // The capture page read again: the camera's state of the next capture.
    CModePageCapture2 refreshed(true);
    hw->ReadModePage(refreshed, 0x23);
    return kVarOK;
}

// Runs one action under the device lock, after writing out the settings still pending. Most cases
// check their own argument, and what it points to depends on the action: a record, a 16-bit step
// or a single byte.
ResultCode CCameraDeviceClassic::Action(uint32_t action, void* argument)
{
    sDeviceLock lock(*this);
    BeginOperation("Action(%s)", ActionName(action));
    // Declared after the lock and so destroyed before it: the operation record is closed while the
    // device is still locked.
    sOperationEnd end{[this] { EndOperation(); }};
    FlushPendingSettings();
    CVarnelholmHW* hw = GetCameraHW();
    // Codes outside 1 to 10 do nothing and only tell whether a camera is connected.
    if (action < 1 || action > 10)
        return hw != nullptr ? kVarOK : kDeviceNotConnected;
    switch (action) {
    case 1:
        return TakePicture(argument);
    case 2: {
        CModePageCameraBody2* page = LatestBodyPage();
        // Nothing is sent here: the page is marked and left pending. The answer is kVarOK even
        // when the camera lacks the feature; CanDoAction is what tells the difference.
        if (mBodyCode == kTestedBodyFamily && page != nullptr && hw != nullptr && hw->SupportsFeature(0x20000)) {
            page->SetWriteMask(0x10000);
            mOtherBodyPending = true;
        }
        return kVarOK;
    }
    case 3: {
        if (argument == nullptr)
            return kDeviceInvalidArgument;
        if (CModePageCameraBody2* page = LatestBodyPage()) {
            UpdateLensData(*page);
            if ((mLens.capabilities2 & 8) != 0) {
                int16_t step = 0;
                // Copied as bytes, since the argument need not be aligned for a 16-bit value. The
                // sign is kept, so steps may go either way.
                std::memcpy(&step, argument, sizeof step);
                page->SetFocusSteps(step);
                page->SetWriteMask(128);
                mOtherBodyPending = true;
            }
        }
        return kVarOK;
    }
    case 4: {
        if (argument == nullptr)
            return kDeviceInvalidArgument;
        if (hw == nullptr)
            return kDeviceNotConnected;
        const uint16_t mode = sTetherModeArgument::Mode(argument);
        const bool capture = sTetherModeArgument::Flag(argument) != 0;
        // Mode 0 while live video runs ends the video first: the flags are dropped, then image
        // type 0 is written into the page just read, which keeps its other fields. A failed read
        // skips the write, but not the pause.
        if (mLiveVideoRunning && mode == 0) {
            mLiveVideoRunning = false;
            mFrameReady = mPreviousFrameReady = false;
            CModePageLiveVideoCF page;
            if (mHW->ReadModePage(page, 0x26) == 0) {
                page.SetImageType(0);
                mHW->WriteModePage(page, 0x26, false);
            }
            Pause(500);
        }
        const int result = hw->SetRodudued(mode, capture);
        // True only for a nonzero mode set successfully without the capture flag; mTetheredSet is
        // set whatever the result.
        mTetherChanged = result == 0 && mode != 0 && !capture;
        mTetheredSet = true;
        return result == 0 ? kVarOK : kDeviceFailed;
    }
    case 5:
        if (hw == nullptr)
            return kDeviceNotConnected;
        if (argument == nullptr)
            return kDeviceValueMissing;
        // The command must go out before the interface is taken away. A zero byte does nothing and
        // still gives kVarOK.
        if (*static_cast<const uint8_t*>(argument) != 0) {
            hw->SendControlCommand(6);
            mHW->SetInterface(nullptr);
        }
        return kVarOK;
    case 6:
        if (hw == nullptr)
            return kDeviceNotConnected;
        if (argument == nullptr)
            return kDeviceValueMissing;
        return UpdateImage(*static_cast<sCameraDeviceImage*>(argument));
    case 7: {
        if (argument == nullptr)
            return kDeviceInvalidArgument;
        // This takes the device lock a second time on the same thread, so the lock has to allow
        // nesting. A refusal also resets the live video flags.
        if (CanDoAction(kLiveVideoAction, argument) != kVarOK) {
            mLiveVideoRunning = false;
            mFramePosted = false;
            return kDeviceNotSupported;
        }
        const uint8_t mode = static_cast<const uint8_t*>(argument)[0];
        // Byte 0 switches live video off, any other value on, and 2 also sets the second flag.
        SwitchLiveVideo(mode != 0, mode == 2);
        return kVarOK;
    }
    case 8:
        return StopAction(argument);
    default:
        return kDeviceInvalidArgument;
    }
}

// Sorts the request into a mode: 0 plain, 1 remote count, 2, 3 and 4 for sequences of 4, 6 and 16.
// An unsupported count gives -1 and an unreadable option -2; both are refused and stay out of the
// cache.
bool CCameraDeviceClassic::CanTakePicture(void* argument)
{
    CVarnelholmHW* hw = GetCameraHW();
    if (hw == nullptr) {
        Log("CCameraDeviceClassic::CanDoAction(%d) %p %d", 1, static_cast<void*>(hw), static_cast<int>(mBodyCode));
        return false;
    }
    int32_t body = mBodyCode;
    // Body 99 is treated as the tested family when the sensor unit type is above 29. Only the
    // local copy changes, and a 99 left as it is gets refused below.
    if (body == 99) {
        Log("CCameraDeviceClassic::CanDoAction(%d) %p %d %d", 1, static_cast<void*>(hw), 99, hw->GetSensorUnitType());
        if (hw->GetSensorUnitType() > 29)
            body = kTestedBodyFamily;
    }
    if (body == 99 || body == 124 || body == 125) {
        Log("CCameraDeviceClassic::CanDoAction(%d) %p %d", 1, static_cast<void*>(hw), static_cast<int>(body));
        return false;
    }
    const auto* take = static_cast<const sTakePictureArgument*>(argument);
    int mode = 0;
    bool result = true;
    if (take != nullptr && !take->option.empty()) {
        std::string_view option(take->option);
        long n = 0;
        if ((TakeKey(option, "Auto") || TakeKey(option, "Count")) && ReadInteger(option, n)) {
            if (n == 4 || n == 6 || n == 16) {
                mode = n == 4 ? 2 : n == 6 ? 3 : 4;
                const int hardwareMode = n == 4 ? 1 : n == 6 ? 7 : 2;
                char text[256] = {};
                result = hw->AbleToShoot(hardwareMode, false, text, sizeof text, false);
                uint8_t eeprom[CVarnelholmHW::kSensorUnitRecordSize] = {};
                // The sensor unit record is consulted only if the hardware has already agreed;
                // without the feature or a successful read, that agreement stands.
                if (result && hw->SupportsFeature(0x80) && hw->ReadSensorUnitEeprom(eeprom, true)) {
                    auto word = [&](int at) { return eeprom[at] | eeprom[at + 1] << 8; };
                    // Two pairs of values are compared, and the sequence is refused only if both
                    // pairs match. For 4 images they are 16-bit words, low byte first, so 0x34
                    // 0x12 reads as 0x1234; for 6 and 16 they are single bytes.
                    const bool equal = n == 4 ? word(60) == word(66) && word(62) == word(68)
                                              : eeprom[4] == eeprom[7] && eeprom[5] == eeprom[8];
                    result = !equal;
                }
            } else {
                mode = -1;
                result = false;
            }
        } else {
            mode = -2;
            result = false;
        }
    } else if (take != nullptr && take->remoteTriggerCount >= 1) {
        mode = 1;
        result = LatestBodyPage() != nullptr && (mLens.capabilities & 0x80000000u) != 0;
    }
    if (mode >= 0) {
        // The cache holds three groups of five bits, one bit per mode: asked at all, the first
        // answer, the latest answer. Mode 2 uses 0x4, 0x80 and 0x1000.
        const uint32_t asked = 1u << mode;
        const uint32_t first = 1u << (5 + mode);
        const uint32_t latest = 1u << (10 + mode);
        // Must be read before the bits change: a refusal is logged if the mode was allowed
        // earlier, or for the remote count. The answer itself is worked out anew on each call, not
        // taken from the cache.
        const bool wasTrue = (mCanDoCache & first) != 0 || (mCanDoCache & latest) != 0;
        if ((mCanDoCache & asked) == 0) {
            mCanDoCache |= asked;
            if (result)
                mCanDoCache |= first;
        }
        mCanDoCache = result ? mCanDoCache | latest : mCanDoCache & ~latest;
        if (!result && (wasTrue || mode == 1))
            Log("CCameraDeviceClassic::CanDoAction(%d) %d 0x%x %d", 1, mode, mCanDoCache, result ? 1 : 0);
    } else {
        Log("CCameraDeviceClassic::CanDoAction(%d) %d 0x%x %d", 1, mode, mCanDoCache, 0);
    }
    return result;
}

// Tells whether an action is possible now, without starting it. Every refusal is kDeviceFailed,
// also when no camera is connected, and codes without a case are refused.
ResultCode CCameraDeviceClassic::CanDoAction(uint32_t action, void* argument)
{
    sDeviceLock lock(*this);
    BeginOperation("CanDoAction(%s)", ActionName(action));
    sOperationEnd end{[this] { EndOperation(); }};
    CVarnelholmHW* hw = GetCameraHW();
    bool can = false;
    switch (action) {
    case 0: can = true; break;
    case 1: can = CanTakePicture(argument); break;
    case 2: can = mBodyCode == kTestedBodyFamily && hw != nullptr && hw->SupportsFeature(0x20000); break;
    case 3: can = LatestBodyPage() != nullptr && (mLens.capabilities2 & 8) != 0; break;
    case 7: can = LatestBodyPage() != nullptr && (mLens.capabilities2 & 1) != 0; break;
    case 4: case 5: case 6: case 8: can = hw != nullptr; break;
    default: can = false; break;
    }
    return can ? kVarOK : kDeviceFailed;
}

}  // namespace CameraDevice
