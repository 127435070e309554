// The classic camera device: construction, the device-state record, the operation record and
// the polls of the two status-page generations.

#include "camera/device/CameraDeviceClassic.h"

#include "camera/device/ParameterNames.h"
#include "camera/link/CameraHW.h"
#include "camera/link/CameraValueCodes.h"
#include "camera/link/HWInterface.h"
#include "camera/link/ModePages.h"
#include "camera/link/ProtocolGenerations.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/TaskManager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

namespace CameraDevice {

namespace {

// kPollIntervalMs is the period of the timer poll that SetTaskManager registers, and
// kPollNowSpacingMs the least gap PollNow leaves between immediate polls. kInitTimeoutMs goes to
// both InitCamera calls of the constructor.
constexpr uint32_t kPollIntervalMs = 300;
constexpr uint32_t kPollNowSpacingMs = 50;
constexpr uint32_t kInitTimeoutMs = 6000;
// Serves two checks of a timer poll: how long the operation record may lie idle, and how long an
// added image may stay unselected before the watchdog looks at the slots.
constexpr uint32_t kStallMs = 5000;

// Rate limits of the poll lines, shared by all devices.
uint32_t gPollOldFailLogged = 0;
// Zero means nothing logged yet, so the writers store 1 when the clock itself reads 0.
uint32_t gMemoryFailLogged = 0;
uint32_t gFirstPollImageLogged = 0;

// The unsigned subtraction stays right when the tick counter wraps: since = 0xFFFFFFFB and now = 5
// give 10 ms. A since later than now would count as a huge gap and return true.
bool Elapsed(uint32_t now, uint32_t since, uint32_t ms)
{
    return now - since >= ms;
}

// data is the raw device pointer handed over in SetTaskManager, so the action has to be cancelled
// before the device goes away; the destructor does that.
void TimerCallback(void* data, bool* keep)
{
    static_cast<CCameraDeviceClassic*>(data)->Poll(true);
    if (keep != nullptr)
        *keep = true;
}

}  // namespace

// Repeats are folded into one text. "SwitchLiveVideo(T)" followed by "SwitchLiveVideo(F)" has the
// same name and differs from index 16 on, so the text becomes "SwitchLiveVideo(T); F)". The next
// repeat is compared with that grown text.
void sOperationRecord::Begin(uint32_t now, const std::string& newText)
{
    auto nameLength = [](const std::string& s) {
        size_t i = 0;
        while (i < s.size() && s[i] != '(' && static_cast<unsigned char>(s[i]) > ' ')
            ++i;
        return i;
    };
    size_t n = nameLength(newText);
    // Both name lengths must agree before the prefixes are compared; otherwise "Poll" would match
    // the beginning of a longer name.
    bool sameName = !text.empty() && n == nameLength(text) && text.compare(0, n, newText, 0, n) == 0;
    if (sameName) {
        ++repeats;
        size_t differ = 0;
        while (differ < text.size() && differ < newText.size() && text[differ] == newText[differ])
            ++differ;
        std::string tail = newText.substr(differ);
        // Keeps the text below 500 characters. A tail that does not fit is dropped, but the repeat
        // is still counted.
        if (text.size() + 2 + tail.size() < 500)
            text += "; " + tail;
        // Has to be computed before start is overwritten. Repeats that follow a closed operation
        // of at most 75 ms keep the old runStart, so a series of short ones counts as one run.
        bool longOrOpen = end == 0 || end - start > 75;
        start = now;
        if (longOrOpen)
            runStart = now;
    } else {
        // The very first operation leaves runStart at 0, and Poll then measures from mCreated
        // instead.
        bool hadText = !text.empty();
        text = newText.substr(0, 499);
        repeats = 0;
        busy = 0;
        start = now;
        if (hadText)
            runStart = now;
    }
    end = 0;
    if (repeats == 0)
        firstStart = now;
}

// busy adds up over repeats of one name, since Begin clears it only when the name changes.
void sOperationRecord::End(uint32_t now)
{
    end = now;
    busy += now - start;
}

// Works in two stages: a generic link object finds out the protocol generation, then
// MakeProtocolObject builds the matching one, which is initialised in its turn and replaces the
// generic object. An empty clock or sleep falls back to the static functions of CCameraDevice.
CCameraDeviceClassic::CCameraDeviceClassic(CHWInterface* transport, CTaskManager* taskManager, Clock clock,
                                           Sleeper sleep, CLinkCamera* camera)
    : mClock(clock ? std::move(clock) : Clock(&CCameraDevice::Now)),
      mSleep(sleep ? std::move(sleep) : Sleeper(&CCameraDevice::Sleep)),
      mTransport(transport)
{
    mCreated = Now();
    mClassicLink = true;

    auto generic = std::make_unique<CCameraHW>(camera);
    generic->SetClock(mClock);
    generic->SetSleep(mSleep);
    generic->SetInterface(transport);
    // At this point mInitialPollsDeferred is still false, so the call only stores the manager and
    // starts the timer. A timer poll that arrives before mHW is set returns at once.
    if (taskManager != nullptr)
        SetTaskManager(taskManager);
    generic->InitCamera(kInitTimeoutMs, 0, nullptr);

    std::unique_ptr<CCameraHW> protocol = MakeProtocolObject(*generic);
    if (protocol) {
        protocol->InitCamera(kInitTimeoutMs, 0, nullptr);
        mHW = std::move(protocol);
    } else {
        // The generic object is kept so that mHW is not null, while mValid = false makes
        // InitialPolls return without polling.
        Log("CCameraDeviceClassic() protocol generation %d is not supported", generic->GetProtocolGeneration());
        mHW = std::move(generic);
        mValid = false;
    }

    // Without a task manager the first polls wait until SetTaskManager receives one.
    if (mTaskManager != nullptr)
        InitialPolls();
    else
        mInitialPollsDeferred = true;
}

// The timer is cancelled before the link is released, because its callback holds this pointer and
// a poll uses mHW.
CCameraDeviceClassic::~CCameraDeviceClassic()
{
    ResetPages();
    mDeviceState.reset();
    if (mTimerId != -1 && mTaskManager != nullptr) {
        mTaskManager->CancelDelayedAction(mTimerId);
        mTimerId = -1;
    }
    mHW.reset();
}

CVarnelholmHW* CCameraDeviceClassic::GetCameraHW()
{
    // Null when there is no link object or when it is of another type, so callers have to test the
    // result.
    return dynamic_cast<CVarnelholmHW*>(mHW.get());
}

int CCameraDeviceClassic::Generation() const
{
    // Without a link the result is 0, which the "generation < 4" tests count with the older
    // generations.
    return mHW ? mHW->GetProtocolGeneration() : 0;
}

// Bit 3 of the tether word must be clear for this to be true; without a state record the answer is
// false, so dispatch goes on as usual.
bool CCameraDeviceClassic::TetheredCaptureDisabled()
{
    sHWState* state = mHW ? mHW->GetHWState() : nullptr;
    return state != nullptr && (state->tetherWord & 8) == 0;
}

void CCameraDeviceClassic::Queue(std::string_view name)
{
    AddChangedParameter(FullParameterName(name));
}

// PollNew advances the counter only after a successful read, so (counter AND 1) is the page to be
// filled next and the other one is the latest: with counter 3 the next read fills page 1 and the
// latest is page 0. While CompareStatusPages runs the counter has not moved yet, so this still
// gives the older page. Null before the first read.
CModePageSystemStatus* CCameraDeviceClassic::LatestStatusPage()
{
    return mStatus[(mStatusCounter + 1) & 1].get();
}

CModePageCameraBody2* CCameraDeviceClassic::LatestBodyPage()
{
    return mBody[(mBodyCounter + 1) & 1].get();
}

// vsnprintf cuts the text at 499 characters plus the terminator, in step with the limit
// sOperationRecord keeps.
void CCameraDeviceClassic::BeginOperation(const char* format, ...)
{
    char text[500];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    mOperation.Begin(Now(), text);
}

void CCameraDeviceClassic::EndOperation()
{
    mOperation.End(Now());
}

// The running flag is cleared first and set again only after the page was written, so a failed
// read or write leaves live video recorded as off. Image type 0 is off, 1 is on and 2 is the
// variant.
ResultCode CCameraDeviceClassic::SwitchLiveVideo(bool on, bool variant)
{
    std::lock_guard lock(mDeviceMutex);
    if (!mHW)
        return kDeviceNotConnected;
    BeginOperation("SwitchLiveVideo(%c)", on ? 'T' : 'F');
    mLiveVideoRunning = false;
    mFramePosted = false;
    CModePageLiveVideoCF page;
    ResultCode result = kDeviceFailed;
    if (mHW->ReadModePage(page, 0x26) == 0) {
        page.SetImageType(on ? (variant ? 2 : 1) : 0);
        if (on && variant)
            page.SetExposureTime(200);
        if (mHW->WriteModePage(page, 0x26, false) == 0) {
            mLiveVideoRunning = on;
            std::fprintf(stderr, "Action LV %c\n", on ? 'T' : 'F');
            result = kVarOK;
        }
    }
    if (!on) {
        // The camera finishes its last frame before it takes anything else.
        mFrameReady = mPreviousFrameReady = false;
        // Set by hand so that the loop runs at least once; the polls then overwrite it with what
        // the camera reports. The mutex is recursive, so these polls get it although this method
        // holds it. The wait does not alter result, and its 5000 ms count the pauses only, not the
        // time spent polling.
        mCameraBusy = true;
        for (uint32_t waited = 0; mCameraBusy && waited < 5000; waited += 100) {
            Pause(100);
            PollNow();
        }
    }
    EndOperation();
    return result;
}

// Pages and counters go together: with empty pages and counters at 0 the next read starts afresh
// and has nothing to be compared with. mSlotsInitialised is left alone, so the clearing of slots
// at the first scan is not repeated on this account.
void CCameraDeviceClassic::ResetPages()
{
    std::lock_guard lock(mDeviceMutex);
    for (auto& page : mStatus)
        page.reset();
    for (auto& page : mBody)
        page.reset();
    mShortStatus.reset();
    mMemory.reset();
    mStatusCounter = 0;
    mBodyCounter = 0;
    mMemorySlotCount = 0;
    mBodyCode = 99;
    mBodyLevel = 0;
    mCaptureTimes.clear();
    mCaptureTimeInsert = 0;
    mCalibration.clear();
    mCalibrationUsable = 0;
    mTetherChanged = false;
}

void CCameraDeviceClassic::SetTaskManager(CTaskManager* taskManager)
{
    CTaskManager* old = mTaskManager;
    // A timer id belongs to the manager that issued it, so it is cancelled there before the
    // pointer is replaced.
    if (old != nullptr && old != taskManager && mTimerId != -1) {
        old->CancelDelayedAction(mTimerId);
        mTimerId = -1;
    }
    mTaskManager = taskManager;
    if (old == nullptr && taskManager != nullptr && mInitialPollsDeferred) {
        // Cleared before polling, so that a callback which sets the manager again does not start
        // the initial polls a second time.
        mInitialPollsDeferred = false;
        InitialPolls();
        // The initial polls run callbacks, and one of them may have taken the manager away again.
        if (mTaskManager == nullptr)
            return;
    }
    // The id test keeps one timer per device when the same manager is set twice or a callback has
    // already registered it.
    if (mTaskManager != nullptr && mTimerId == -1)
        mTimerId = mTaskManager->AddDelayedAction(kPollIntervalMs, true, &TimerCallback, this);
}

void CCameraDeviceClassic::InitialPolls()
{
    // An invalid device is discarded by its creator: it is not polled.
    if (!mHW || !mValid)
        return;
    uint32_t started = Now();
    bool readySeenLate = false;
    for (int polls = 0;; ++polls) {
        bool done = false;
        // Three polls are made unconditionally. Older generations then go on until the ready bit
        // is seen, plus one poll: if it is first noticed at polls == 3, the fourth poll still runs
        // and the loop ends at polls == 4.
        if (polls >= 3) {
            if (Generation() < 4) {
                bool ready = mShortStatus && (mShortStatus->GetStatusBits() & 1) != 0;
                if (ready && !readySeenLate) {
                    readySeenLate = true;  // one more poll after the ready bit is first seen
                } else {
                    done = ready;
                }
            } else {
                // Two filled pages mean that two status reads succeeded, so the next poll has a
                // page to compare with.
                done = mStatus[0] && mStatus[1];
            }
            // Gives up after 12 s from the start, so a camera that does not become ready cannot
            // hold the caller for good.
            if (Elapsed(Now(), started, 12000))
                done = true;
        }
        if (done)
            break;
        PollNow();
    }
}

void CCameraDeviceClassic::PollNow()
{
    // A poll never polls again from inside itself (a slot cleared during a scan asks for
    // one): the pages it is comparing would be read over.
    if (mPolling)
        return;
    // The spacing is waited out with the device's sleep, not by spinning on the clock.
    uint32_t now = Now();
    // With the last poll finished at 1000 and now at 1020, 30 ms are slept. mLastPollNow == 0
    // stands for no earlier poll and skips the wait.
    if (mLastPollNow != 0 && !Elapsed(now, mLastPollNow, kPollNowSpacingMs))
        Pause(kPollNowSpacingMs - (now - mLastPollNow));
    Poll(false);
    // Taken again after the poll, so the spacing counts from its end; a reading of 0 is stored as
    // 1 to keep 0 for "none yet".
    mLastPollNow = Now();
    if (mLastPollNow == 0)
        mLastPollNow = 1;
}

// Besides the link call this raises mTetherChanged, which Poll uses to read a second body page and
// to queue the shutter or exposure-time name, then clears.
void CCameraDeviceClassic::RunTetherAction()
{
    mTetherActionDone = true;
    if (mHW)
        mHW->SetRodudued(1, true);
    mTetherChanged = true;
}

void CCameraDeviceClassic::Poll(bool timerCall)
{
    // A busy mutex means another thread is at work on the device. A timer poll is then dropped
    // silently, since the next one follows soon; an immediate poll leaves a log line.
    std::unique_lock lock(mDeviceMutex, std::try_to_lock);
    if (!mHW || !lock.owns_lock()) {
        if (!timerCall)
            Log("CCameraDeviceClassic::Poll(%c) %p", 'F', static_cast<void*>(mHW.get()));
        return;
    }
    uint32_t now = Now();
    if (timerCall) {
        uint32_t since = mOperation.runStart != 0 ? mOperation.runStart : mCreated;
        if (Elapsed(now, since, kStallMs)) {
            BeginOperation("Poll");
            EndOperation();
        }
        // The watchdog acts only if an image callback exists, the last added image is more than 5
        // s old and is not the last selected one, no image was selected during the last 5 s, and
        // the previous check is more than 5 s back.
        if (GetImageCallback(kAnyImageCallback) && mLastAddedTime != 0 && Elapsed(now, mLastAddedTime, kStallMs + 1) &&
            (mLastSelectedTime == 0 || Elapsed(now, mLastSelectedTime, kStallMs)) && mLastAddedId != mLastSelectedId &&
            (mLastStallCheck == 0 || Elapsed(now, mLastStallCheck, kStallMs + 1))) {
            CheckRestartCaptureFetcher();
            mLastStallCheck = now;
        }
    }
    // A guard object, so the flag drops on each way out, exceptions included. The optional around
    // it lets the flag be dropped before the callbacks run.
    struct sPolling {
        bool& flag;
        explicit sPolling(bool& f) : flag(f) { flag = true; }
        ~sPolling() { flag = false; }
    };
    std::optional<sPolling> polling(std::in_place, mPolling);
    int generation = Generation();
    // mStatus is filled by PollNew and mShortStatus by PollOld. Pages left over from the other
    // kind of poll are thrown away, so old and new contents are not compared across generations.
    if (((mStatus[0] || mStatus[1]) && generation < 4) || (mShortStatus && generation == 4))
        ResetPages();

    bool ok = generation < 4 ? PollOld() : PollNew();
    if (ok) {
        // Reads the second body page at once, as the device state below needs both.
        if (mTetherChanged && mBody[0] && !mBody[1])
            PollBody();
        // Made after both body pages exist, and again after GetDeviceState has given the record
        // away. If the serial number cannot be read the record stays with an empty one.
        if (!mDeviceState && mBody[0] && mBody[1]) {
            mDeviceState = std::make_unique<sCameraDeviceState>();
            sCameraParameter serial;
            if (ReadParameter(FullParameterName(kParamSerialString), serial) == 0) {
                std::string text;
                // The parameter carries the string as one character per value.
                for (uint64_t c : serial.values)
                    text += static_cast<char>(c);
                mDeviceState->serial = text;
            }
        }
        if (mTetherChanged) {
            Queue((mLens.capabilities & 0x4000) != 0 ? kParamShutter : kParamExposureTime);
            mTetherChanged = false;
        }
    }
    // Both the flag and this poll's hold on the mutex end before Dispatch. Otherwise a PollNow
    // made from a callback would return without polling.
    polling.reset();
    lock.unlock();

    // Dispatch sets mDispatchBlocked when an image is refused. Immediate polls then offer nothing
    // more until a timer poll lifts the block, so a waiting loop does not press the same image on
    // the callback every 50 ms.
    bool skipDispatch = false;
    if (timerCall)
        mDispatchBlocked = false;
    else if (mDispatchBlocked)
        skipDispatch = true;
    if (ok && !skipDispatch)
        Dispatch();
    mLastPollDone = Now();
}

// Parameters go out first, then images. While live video runs with tethered capture enabled no
// parameter is sent, and the names stay queued for a later poll.
void CCameraDeviceClassic::Dispatch()
{
    if (mParameterChanged) {
        if (!mLiveVideoRunning && !TetheredCaptureDisabled()) {
            std::string name;
            while (GetChangedParameter(name, false)) {
                sCameraParameter value;
                if (ReadParameter(name, value) != 0)
                    break;
                mParameterChanged(name, value);
            }
        } else if (TetheredCaptureDisabled()) {
            // Only the serial number travels while tethered capture is off.
            std::string serialName = FullParameterName(kParamSerialNumber);
            std::lock_guard lock(mChangedLock);
            auto it = std::find(mChangedParameters.begin(), mChangedParameters.end(), serialName);
            if (it != mChangedParameters.end()) {
                mChangedParameters.erase(it);
                sCameraParameter value;
                if (ReadParameter(serialName, value) == 0)
                    mParameterChanged(serialName, value);
            }
        }
    }
    // Images wait in the queue until no exposure is pending.
    if (mPendingExposures != 0)
        return;
    for (;;) {
        sCameraDeviceImage image;
        // The image is only looked at here; the second call below takes it off the queue after the
        // callback has accepted it. A refused image therefore stays first in line.
        if (!FetchNewImage(image, true))
            return;
        // The length is bounded by the array, so a tag that fills it without a terminator is still
        // read correctly.
        std::string tag(image.tag.data(), strnlen(image.tag.data(), image.tag.size()));
        ImageCallback callback;
        if (tag == "vid" && GetImageCallback(kLiveVideoCallback)) {
            callback = GetImageCallback(kLiveVideoCallback);
        } else if ((tag == "vid" || tag == "mem") && GetImageCallback(kCompleteImageCallback)) {
            callback = GetImageCallback(kCompleteImageCallback);
        } else {
            // The slot may have moved on since the image was queued. An entry tagged "prv" whose
            // slot is now final becomes "mem" and goes to the complete-image callback. If the
            // mutex is taken elsewhere, the old tag is used.
            if (image.kind == kImageMemoryCameraData) {
                uint32_t available = 0;
                bool preview = false;
                bool final = false;
                std::unique_lock lock(mDeviceMutex, std::try_to_lock);
                if (lock.owns_lock() &&
                    GetMemorySlotData(MakeLocation(image.kind, image.index), available, preview, final) == 0 &&
                    (final || preview)) {
                    tag = final ? "mem" : "prv";
                    std::copy_n(tag.c_str(), 4, image.tag.data());
                }
            }
            if (tag == "mem" && GetImageCallback(kCompleteImageCallback))
                callback = GetImageCallback(kCompleteImageCallback);
            else if (tag == "prv" && GetImageCallback(kPreviewCallback))
                callback = GetImageCallback(kPreviewCallback);
            else
                callback = GetImageCallback(kAnyImageCallback);
        }
        // Having no callback for the image counts as a refusal: the image is kept and dispatch is
        // blocked.
        if (!callback || !callback(image)) {
            mDispatchBlocked = true;
            return;
        }
        FetchNewImage(image, false);
    }
}

// Ownership passes to the caller and the member becomes null; the next successful poll with both
// body pages present builds a new record. The image list is copied at the time of the call, under
// its own lock.
std::unique_ptr<sCameraDeviceState> CCameraDeviceClassic::GetDeviceState()
{
    std::lock_guard lock(mDeviceMutex);
    if (!mDeviceState) {
        std::fprintf(stderr, "GetDeviceState() failed\n");
        return nullptr;
    }
    {
        std::lock_guard images(mImagesLock);
        mDeviceState->images.assign(mImages.begin(), mImages.end());
    }
    Log("GetDeviceState() %d images\n", static_cast<int>(mDeviceState->images.size()));
    return std::move(mDeviceState);
}

// The record is taken over only when its serial number equals the camera's; otherwise the caller
// still owns it. Its image list decides which slots the first scan of CompareStatusPages keeps.
bool CCameraDeviceClassic::SetDeviceState(std::unique_ptr<sCameraDeviceState>& state)
{
    std::lock_guard lock(mDeviceMutex);
    bool taken = false;
    if (state) {
        std::string serial;
        if (ReadParameterString(*this, FullParameterName(kParamSerialString), serial) == 0 && serial == state->serial) {
            mDeviceState = std::move(state);
            taken = true;
        }
    }
    std::fprintf(stderr, "SetDeviceState() %d images %c\n",
                 taken ? static_cast<int>(mDeviceState->images.size()) : (state ? static_cast<int>(state->images.size()) : 0),
                 taken ? 'T' : 'F');
    return taken;
}

// A removed card is reported at once, an inserted one only when it has settled: the time of
// insertion is noted, and later polls with unchanged flags test the card. The time is never stored
// as 0, because 0 means that no insertion is pending.
void CCameraDeviceClassic::CheckCardChange(bool present, bool wasPresent, bool unchanged)
{
    uint32_t now = Now();
    if (present && !wasPresent) {
        mCardChangeTime = now == 0 ? 1 : now;
        mCardListingDone = false;
    } else if (!present && wasPresent) {
        Queue(kParamMemoryCard);
        mCardChangeTime = 0;
        mCardListingDone = false;
    } else if (unchanged && !mLiveVideoRunning && mCardChangeTime != 0) {
        // Stops waiting when the card reports itself settled, or after 15 s in any case. The name
        // is then queued unless mCardListingDone is set and CheckMemoryCard(true) returns false.
        if (Elapsed(now, mCardChangeTime, 15000) || CheckMemoryCard(false)) {
            if (!(mCardListingDone && !CheckMemoryCard(true)))
                Queue(kParamMemoryCard);
            mCardChangeTime = 0;
            mCardListingDone = false;
        }
    }
}

// Fills one page, compares it with the other and only then advances the counter. A failed read
// leaves the counter alone, so the next poll uses the same page again.
bool CCameraDeviceClassic::PollNew()
{
    uint32_t index = mStatusCounter & 1;
    bool made = false;
    if (!mStatus[index]) {
        mStatus[index] = std::make_unique<CModePageSystemStatus>();
        made = true;
    }
    FlushPendingSettings();
    if (!mHW || mHW->ReadModePage(*mStatus[index], 0x33) != 0) {
        Log("CCameraDeviceClassic::PollNew() faliled to read statusMP%s", mHW ? "" : " (No HW)");
        // A page made for this read is dropped on failure; left in place, it would pass for a
        // status the camera had sent.
        if (made)
            mStatus[index].reset();
        return false;
    }
    if (made)
        mStatus[index]->Dump();
    CModePageSystemStatus& now = *mStatus[index];
    CModePageSystemStatus* before = mStatus[index ^ 1].get();
    // With no earlier page, or with a page that lists no slots, there is nothing to compare. Such
    // a poll does the start-up work instead: the tether action once, the serial number, and body
    // reads until both pages exist.
    if (!before || now.GetMemorySlotCount() == 0 || before->GetMemorySlotCount() == 0) {
        if (!mTetherActionDone)
            RunTetherAction();
        Queue(kParamSerialNumber);
        if (!mBody[0] || !mBody[1])
            PollBody();
    } else {
        bool bodyPolled = false;
        CompareStatusPages(now, *before, bodyPolled);
    }
    ++mStatusCounter;
    return true;
}

void CCameraDeviceClassic::CompareStatusPages(const CModePageSystemStatus& now, const CModePageSystemStatus& before,
                                              bool& bodyPolled)
{
    uint16_t word = now.GetEventFlags();
    uint16_t old = before.GetEventFlags();
    CheckCardChange((word & 0x40) != 0, (old & 0x40) != 0, word == old);
    // Only the change of bit 3 from 0 to 1 asks for a body read, and the request stays up while
    // the camera is busy.
    if ((word & 8) != 0 && (old & 8) == 0)
        mBodyPollRequested = true;
    mCameraBusy = (word & 0x83) != 0;
    if (!mCameraBusy && mBodyPollRequested) {
        PollBody();
        bodyPolled = true;
    }
    // Two reports are needed before a frame is posted: the first sets mFrameReady, the second also
    // sets mPreviousFrameReady.
    if ((word & 0x10) != 0 && mLiveVideoRunning) {
        mPreviousFrameReady = mFrameReady;
        mFrameReady = true;
    }

    // Exposure word: byte 0 the shutter code, byte 1 the aperture code, byte 2 further bits.
    uint32_t exposure = now.GetExposureBits();
    uint32_t oldExposure = before.GetExposureBits();
    if (exposure != oldExposure) {
        bool queuedShutter = false;
        bool queuedAperture = false;
        uint32_t shutter = ShutterCodeToExposureTime(static_cast<int32_t>(exposure & 0xFF));
        uint32_t oldShutter = ShutterCodeToExposureTime(static_cast<int32_t>(oldExposure & 0xFF));
        // Accepts a time whose low 16 bits are not zero, and besides these exactly 0x10000 and
        // 0x30000. So 0 and 0x20000 are rejected, and no change is queued for them.
        bool shutterValid = (shutter & 0xFFFF) != 0 || shutter == (1u << 16) || shutter == (3u << 16);
        if (shutterValid && shutter != oldShutter) {
            Queue(kParamShutter);
            queuedShutter = true;
        }
        uint32_t aperture = ApertureCodeToFNumber(static_cast<int32_t>(exposure >> 8 & 0xFF));
        uint32_t oldAperture = ApertureCodeToFNumber(static_cast<int32_t>(oldExposure >> 8 & 0xFF));
        if ((aperture & 0xFFFF) != 0 && aperture != oldAperture) {
            Queue(kParamAperture);
            queuedAperture = true;
        }
        // The word changed but neither value did, for instance because only higher bits moved. The
        // body page is read instead, unless the camera is busy or this poll has read it already.
        if (!queuedAperture && !queuedShutter && !mCameraBusy && !bodyPolled) {
            PollBody();
            bodyPolled = true;
        }
    }
    if (now.GetOrientation() != before.GetOrientation())
        Queue(kParamOrientation);
    if (now.GetBatteryState() != before.GetBatteryState())
        Queue(kParamBattery);
    if (now.GetButtonState() != before.GetButtonState())
        Queue(kParamButtons);
    if (now.GetIso() != before.GetIso())
        Queue(kParamIso);
    // The XOR leaves just the bits that changed, and each mask picks one setting. A move from
    // 0x0100 to 0x0300 gives 0x0200, which lies in 0x700 and queues the exposure mode alone.
    uint32_t modes = now.GetModeBits() ^ before.GetModeBits();
    if ((modes & 0x3800) != 0)
        Queue(kParamLightmeterMode);
    if ((modes & 0xF0000) != 0)
        Queue(kParamFocusModeParam);
    if ((modes & 0x700) != 0)
        Queue(kParamExposureMode);

    if (!mLiveVideoRunning) {
        std::vector<sMemorySlot> slots;
        for (uint32_t i = 0; i < now.GetMemorySlotCount(); ++i) {
            sMemorySlot slot;
            slot.slot = static_cast<uint8_t>(i);
            if (now.GetMemorySlot(i, slot))
                slots.push_back(slot);
        }
        if (!mSlotsInitialised) {
            mSlotsInitialised = true;
            // Slots are cleared before the kept ones are offered again: a clear drops the
            // queued images up to its id, which would take a kept image with a smaller id.
            std::vector<sMemorySlot> kept;
            for (const sMemorySlot& slot : slots) {
                if (slot.state == 0)
                    continue;
                // A used slot is kept only if the device state lists its image. With no device
                // state, all used slots are cleared.
                bool keep = false;
                if (mDeviceState)
                    for (const sCameraDeviceImage& image : mDeviceState->images)
                        keep |= image.kind == kImageMemoryCameraData && image.index == slot.imageId;
                if (keep)
                    kept.push_back(slot);
                else
                    ClearMemorySlot(MakeLocation(kImageMemoryCameraData, slot.imageId), false);
            }
            for (const sMemorySlot& slot : kept)
                CheckMemorySlot(slot);
        } else {
            ScanSlotsInOrder(slots);
        }
    } else if (mFrameReady && mPreviousFrameReady && !mFramePosted) {
        sCameraDeviceImage frame;
        frame.kind = kVideoMemoryCameraData;
        frame.state = 3;
        frame.tag = {'v', 'i', 'd', 0};
        AddImage(frame);
        mFramePosted = true;
    }
}

// Offers images in ascending id order whatever their slot positions: ids 7, 5, 6 are checked as 5,
// 6, 7. Slots that share an id are each checked.
void CCameraDeviceClassic::ScanSlotsInOrder(const std::vector<sMemorySlot>& slots)
{
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
    for (const sMemorySlot& slot : slots) {
        if (slot.state == 0 || slot.imageId == 0)
            continue;
        low = std::min(low, slot.imageId);
        high = std::max(high, slot.imageId);
    }
    // Holds when no slot is in use, since low and high then still have their starting values.
    if (low > high)
        return;
    // The 64-bit counter lets the loop end even when high is UINT32_MAX; a 32-bit one would wrap
    // to 0 and go on.
    for (uint64_t id = low; id <= high; ++id)
        for (const sMemorySlot& slot : slots)
            if (slot.state != 0 && slot.imageId == id)
                CheckMemorySlot(slot);
}

bool CCameraDeviceClassic::PollOld()
{
    uint16_t previous = 0;
    bool made = false;
    if (!mShortStatus) {
        mShortStatus = std::make_unique<CModePageShortStatus>(0);
        mShortStatusMade = Now();
        mStillLogged = false;
        made = true;
    } else {
        // The short page is read over in place, so its old bits have to be saved first. For a new
        // page previous stays 0, and each bit that is set counts as newly set.
        previous = mShortStatus->GetStatusBits();
    }
    FlushPendingSettings();
    if (!mHW || mHW->ReadModePage(*mShortStatus, 0x21) != 0) {
        uint32_t now = Now();
        if (gPollOldFailLogged == 0 || Elapsed(now, gPollOldFailLogged, 5000)) {
            Log("CCameraDeviceClassic::PollOld() failed to read statusMP%s", mHW ? "" : " (No HW)");
            gPollOldFailLogged = now == 0 ? 1 : now;
        }
        if (made)
            mShortStatus.reset();
        return false;
    }
    uint16_t status = mShortStatus->GetStatusBits();
    mHW->UpdateFromStatusBits(status);
    // Bit 0x20 is left out of the test, as it announces live-video frames and would print a line
    // for each change.
    if (((status ^ previous) & ~0x20) != 0)
        std::fprintf(stderr, "PollOld status bits = 0x%04x\n", status);
    mCameraBusy = (status & 0x4000) != 0;

    // Holds back the rest of the poll until the card has settled or is absent. The two body reads
    // then follow each other directly, to provide both pages.
    if (mSerialPending) {
        if (CheckMemoryCard(false)) {
            Queue(kParamSerialNumber);
            PollBody();
            PollBody();
            mSerialPending = false;
            mReadyTime = Now();
        }
        return true;
    }
    // The camera has just become ready. Counting of expected images starts again, and the serial
    // number follows in a later poll through mSerialPending.
    if ((previous & 1) == 0 && (status & 1) != 0) {
        RunTetherAction();
        mNextExpectedId = 0;
        mPendingExposures = 0;
        mSerialPending = true;
        return true;
    }
    if ((status & 1) == 0) {
        if (!mStillLogged && Elapsed(Now(), mShortStatusMade, 30000)) {
            Log("CCameraDeviceClassic::PollOld() status is still 0x%x", status);
            mStillLogged = true;
        }
        return true;
    }

    uint32_t now = Now();
    // For 5 s after a remote exposure, as during an image read, the body page is not read; the
    // request is remembered in mBodyPollRequested and served by a later poll.
    bool remoteRecent = mRemoteExposureStart != 0 && !Elapsed(now, mRemoteExposureStart, 5000);
    if ((status & 0x2010) != 0) {
        if (mImageReadBusy || remoteRecent) {
            mBodyPollRequested = true;
        } else {
            mRemoteExposureStart = 0;
            PollBody();
        }
    } else if (mBodyPollRequested && !mImageReadBusy && !remoteRecent) {
        PollBody();
    }
    if (!mLiveVideoRunning || ((status ^ previous) & 0x1000) != 0)
        CheckCardChange((status & 0x1000) != 0, (previous & 0x1000) != 0, ((status ^ previous) & 0x1000) == 0);
    if ((status & 0x20) != 0 && mLiveVideoRunning) {
        mPreviousFrameReady = mFrameReady;
        mFrameReady = true;
    }
    if (mLiveVideoRunning) {
        if (mFrameReady && mPreviousFrameReady && !mFramePosted) {
            sCameraDeviceImage frame;
            frame.kind = kVideoMemoryCameraData;
            frame.state = 3;
            frame.tag = {'v', 'i', 'd', 0};
            AddImage(frame);
            mFramePosted = true;
        }
        // Memory slots are not read while live video runs.
        return true;
    }
    if (!mSlotsInitialised) {
        // The capture page is only read here: nothing is written back.
        CModePageCapture2 capture(true);
        mHW->ReadModePage(capture, 0x23);
        mSlotsInitialised = true;
        return true;
    }

    bool memoryMade = false;
    // Asked from the camera until it gives a count above 0, then kept until ResetPages.
    if (mMemorySlotCount == 0) {
        int count = mHW->GetMemorySlotCount();
        if (count > 50)
            Log("PollOld() fMPMemoryCount = %d", count);
        mMemorySlotCount = static_cast<uint16_t>(std::clamp(count, 0, 0xFFFF));
    }
    if (!mMemory) {
        mMemory = std::make_unique<CModePageMemory2>(mMemorySlotCount);
        memoryMade = true;
    }
    bool valid = mHW->ReadModePage(*mMemory, 0x22) == 0;
    uint32_t limit = mStopId != 0 ? static_cast<uint32_t>(mStopId) + 1 : UINT32_MAX;
    std::vector<sMemorySlot> slots;
    std::string offending;
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
    if (valid) {
        for (uint32_t i = 0; i < mMemory->GetMemorySlotCount(); ++i) {
            sMemorySlot slot;
            slot.slot = static_cast<uint8_t>(i);
            if (!mMemory->GetMemorySlot(i, limit, slot))
                break;
            // Each slot record takes 20 bytes after the first 14, and byte 17 of it must be below
            // 6: for slot 2 that is offset 14 + 40 + 17 = 71.
            bool bad = slot.state > 5 || mMemory->Get8(14 + 20 * i + 17) >= 6;
            if (slot.state != 0 && slot.imageId != 0) {
                // A total size must be 0 or lie between 32000000 and 200000000, and the current
                // size may exceed it by up to 4095 bytes. With a total of 32000000 a current size
                // of 32004095 passes and 32004096 does not. The sum is made in 64 bits so that a
                // large total cannot overflow.
                bad |= (slot.totalSize >= 1 && slot.totalSize <= 31999999) || slot.totalSize > 200000000 ||
                       uint64_t(slot.totalSize) + 4095 < slot.currentSize;
                low = std::min(low, slot.imageId);
                high = std::max(high, slot.imageId);
            }
            if (bad) {
                valid = false;
                char line[96];
                std::snprintf(line, sizeof line, " %d:%d %d %d %d %d %c%c", static_cast<int>(i), slot.state,
                              slot.totalSize, slot.currentSize, slot.imageId, mMemory->Get8(14 + 20 * i + 17), slot.final ? 'F' : '-',
                              slot.preview ? 'P' : '-');
                offending += line;
            }
            slots.push_back(slot);
        }
        // Ids in use may lie at most 20 apart: 100 to 120 passes, 100 to 121 does not.
        if (low <= high && high - low > 20) {
            valid = false;
            offending += " span";
        }
    }
    // One bad slot discards the whole table for this poll, and the next poll reads it afresh. The
    // result is still true because the status page itself was read.
    if (!valid) {
        if (gMemoryFailLogged == 0 || Elapsed(now, gMemoryFailLogged, 5000)) {
            Log("PollOld() failed to read memory slots %s", offending.c_str());
            gMemoryFailLogged = now == 0 ? 1 : now;
        }
        return true;
    }
    if (memoryMade && low <= high && (gFirstPollImageLogged == 0 || Elapsed(now, gFirstPollImageLogged, 5000))) {
        Log("PollOld() found image [%d .. %d] on first poll", low, high);
        gFirstPollImageLogged = now == 0 ? 1 : now;
    }
    ScanSlotsInOrder(slots);
    return true;
}

// Answers two questions. With askFiles false it tells whether the card state has settled, which an
// absent card also satisfies; with askFiles true, whether disk word 12 is non-zero. A failed page
// read gives false for both.
bool CCameraDeviceClassic::CheckMemoryCard(bool askFiles)
{
    if (!mHW || mLiveVideoRunning)
        return false;
    if (Generation() < 4 && !(mShortStatus && (mShortStatus->GetStatusBits() & 1) != 0))
        return false;
    CModePageCard card;
    if (mHW->ReadModePage(card, 0x27) != 0)
        return false;
    if (!card.IsCardPresent())
        return !askFiles;
    CModePageLogicalDisk disk(1);
    if (mHW->ReadModePage(disk, 0x2B) != 0)
        return false;
    uint16_t first = disk.GetDiskWord12();
    bool settled = first != 0 || (disk.GetDiskBytes() != 0 && disk.GetDiskWord28() != 0);
    return askFiles ? first != 0 : settled;
}

// Works from the pages the last polls left behind, without a new read from the camera. The result
// is empty when no such page exists.
std::vector<sMemorySlot> CCameraDeviceClassic::LatestSlots()
{
    std::vector<sMemorySlot> slots;
    if (Generation() == 4) {
        if (CModePageSystemStatus* page = LatestStatusPage())
            for (uint32_t i = 0; i < page->GetMemorySlotCount(); ++i) {
                sMemorySlot slot;
                slot.slot = static_cast<uint8_t>(i);
                if (!page->GetMemorySlot(i, slot))
                    break;
                slots.push_back(slot);
            }
    } else if (mMemory) {
        uint32_t limit = mStopId != 0 ? static_cast<uint32_t>(mStopId) + 1 : UINT32_MAX;
        for (uint32_t i = 0; i < mMemory->GetMemorySlotCount(); ++i) {
            sMemorySlot slot;
            slot.slot = static_cast<uint8_t>(i);
            if (!mMemory->GetMemorySlot(i, limit, slot))
                break;
            slots.push_back(slot);
        }
    }
    return slots;
}

void CCameraDeviceClassic::CheckRestartCaptureFetcher()
{
    const sMemorySlot* best = nullptr;
    std::vector<sMemorySlot> slots = LatestSlots();
    // Picks the lowest id above the last selected one among slots of state 2 or higher. best
    // points into the local vector, which must not change while it is in use.
    for (const sMemorySlot& slot : slots)
        if (slot.state >= 2 && slot.imageId > mLastSelectedId && (!best || slot.imageId < best->imageId))
            best = &slot;
    // Only a final image is put on the list again. If the lowest candidate is still being filled,
    // a later finished one is not offered in its place, which keeps the order of the ids.
    if (best && best->final && GetImageCallback(kAnyImageCallback)) {
        std::fprintf(stderr, "CheckRestartCaptureFetcher() %u %c %c %u %u\n", best->imageId, best->preview ? 'P' : ' ',
                     'F', best->currentSize, Now());
        sCameraDeviceImage image;
        image.kind = kImageMemoryCameraData;
        image.index = best->imageId;
        image.size = best->currentSize;
        image.state = 3;
        image.tag = {'m', 'e', 'm', 0};
        AddImage(image);
    } else {
        std::fprintf(stderr, "CheckRestartCaptureFetcher() -\n");
    }
}

}  // namespace CameraDevice
