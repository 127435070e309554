// The camera's event poll: once per tick of the tether service's timer it finishes a USB
// removal, builds the capture fetcher and the capture manager, hands fetched captures on,
// turns the pending-event flags into one event code and passes it through the connection
// state machine. Also the two stages of camera initialisation, the camera clock, the
// remote-3FR hand-off, the preview target and the small activity queries.
#include "camera/control/Camera.h"

#include "camera/control/BurstTimer.h"
#include "camera/control/CameraMemory.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureFetcher3fr.h"
#include "camera/control/CaptureManager.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/ParameterNames.h"
#include "camera/device/UsbInterface.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Progress.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/TimeLine.h"
#include "core/metadata/GPSHelper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace CameraDevice;

namespace {

/// The letter of each event code in the poll history; '!' above 27.
constexpr char kEventLetters[] = "-CDcbEo?luRsmMVVLPhBiU!!!CCC";
// The history buffer needs one byte more than this for its terminator.
constexpr size_t kHistoryLetters = 15;
constexpr uint32_t kActivityWindowMs = 60000;
/// A capture reported for longer than this without being taken is logged as lost.
constexpr uint32_t kReportedCaptureWaitMs = 10000;
constexpr uint32_t kDeviceConnectedFlag = 0x20000000;
// Joins the event flags in the debug log line only, to show that the poll got as far as testing
// them. No decision depends on it.
constexpr uint32_t kStatusPollBit = 0x2;

bool IsCaptureEvent(int event)
{
    return event == 1 || event == 25 || event == 26 || event == 27;
}

// Captures made of 4, 6 or 16 shots have codes of their own, 25, 26 and 27. Any other count is
// reported as an ordinary capture, code 1.
int ShotCountEvent(int32_t count)
{
    switch (count) {
    case 6:
        return 26;
    case 16:
        return 27;
    case 4:
        return 25;
    default:
        return 1;
    }
}

bool KeySet(const char* name)
{
    return gDebugManager && gDebugManager->IsKeySet(name);
}

/// Days since 1970-01-01 of a calendar date, plus the fraction of the day.
double DayNumber(const CDateTime& time)
{
    using namespace std::chrono;
    const year_month_day date{year{time.GetYear()}, month{static_cast<unsigned>(time.GetMonth())},
                              day{static_cast<unsigned>(time.GetDay())}};
    // Noon on 1970-01-02 gives 1.5. A date that does not exist counts as day 0, so a camera with
    // an unset clock differs hugely from the host and SyncCameraClock corrects it.
    const double days = date.ok() ? static_cast<double>(sys_days{date}.time_since_epoch().count()) : 0.0;
    return days + time.GetSecondsOfDay() / 86400.0;
}

/// Shows the fetcher's and the manager's capture progress on the camera's progress display.
class CCameraProgressSink : public CameraControl::ICaptureProgressSink {
public:
    // Takes a function and not a pointer, so the progress display is looked up at each report and
    // may be replaced or absent in between.
    explicit CCameraProgressSink(std::function<CProgressBackground*()> progress) : progress_(std::move(progress)) {}
    void ShowCaptureProgress(int32_t kind, int32_t count, uint32_t seconds) override
    {
        if (CProgressBackground* progress = progress_())
            progress->SetCaptureProgress(static_cast<uint32_t>(kind), static_cast<uint32_t>(count), seconds);
    }

private:
    std::function<CProgressBackground*()> progress_;
};

}  // namespace

CameraControl::CCaptureFetcher* CCamera::Fetcher() const
{
    // The member holds the interface type, so the cast gives null both when there is no fetcher
    // and when it is of another class. Callers must test the result.
    return dynamic_cast<CameraControl::CCaptureFetcher*>(fCaptureFetcher.get());
}

CameraControl::CCaptureManager* CCamera::Manager() const
{
    return dynamic_cast<CameraControl::CCaptureManager*>(fCaptureManager.get());
}

void CCamera::FinishUsbRemoval()
{
    if (!fDeviceKept)
        return;
    // Live video is stopped while the device is still bound. The device is then unbound before the
    // USB interface deletes it, so the camera does not keep a pointer to a deleted object.
    // PollEvent calls this at its start and again near its end.
    StopLiveVideoIfActive();
    CCameraDevicePixelRead* device = fDevice;
    SetBoundDevice(nullptr);
    fDeviceKept = false;
    if (fUsbInterface && device)
        fUsbInterface->Delete(device);
}

void CCamera::BuildFetcherAndManager()
{
    if (!fProgressSink)
        fProgressSink = std::make_shared<CCameraProgressSink>([this] { return GetProgress(); });
    // The fetcher can be built only once a task manager is known, which may take several polls.
    // Mode 1 gets the 3FR fetcher, and the "nocf" debug key suppresses both kinds.
    if (!fCaptureFetcher && fTaskManager && !KeySet("nocf")) {
        if (fRemote3FRMode == 1) {
            fCaptureFetcher = std::make_unique<CameraControl::CCaptureFetcher3fr>(
                this, fTaskManager, 0, static_cast<bool>(fRemote3FRCallback), fCameraMemory.get(), GetGPSStack());
        } else {
            fCaptureFetcher = std::make_unique<CameraControl::CCaptureFetcher>(this, fTaskManager);
        }
        fCaptureFetcher->DeviceChanged();
        // A manager can outlive its fetcher, since SetRawCaptureMode detaches it and destroys the
        // fetcher alone. It is connected to the new one here.
        if (CameraControl::CCaptureManager* manager = Manager())
            manager->SetFetcher(Fetcher());
    }
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    if (fDeviceReserved.load() || !fetcher || fRemote3FRMode != 0 || (fInitLevel & 0x10) == 0 || !fDevice ||
        !fCalibration || !fTaskManager)
        return;
    // A camera without a calibration block (one that corrects its captures itself) has no
    // calibration to build captures with: a capture manager would never schedule one, and
    // every capture would stay unsaved. Its captures are read from the fetcher instead.
    if (fCalibration->flag == sCameraCalibration::kNoCalibration) {
        if (fCaptureManager) {
            // The manager is detached before it is destroyed, so it holds no fetcher while it goes
            // down.
            if (CameraControl::CCaptureManager* manager = Manager())
                manager->SetFetcher(nullptr);
            fCaptureManager.reset();
        }
        fetcher->SetProgress(fProgressSink.get());
        return;
    }
    // Three captures are held unless "maxcaptures" says otherwise. A key value below 1 turns the
    // manager off, and 2.9 is cut to 2.
    double value = 3;
    const bool keySet = gDebugManager && gDebugManager->LookupValue("maxcaptures", value);
    const int32_t capacity = static_cast<int32_t>(value);
    if (keySet && capacity < 1) {
        fCaptureManager.reset();
    } else {
        CameraControl::CCaptureManager* manager = Manager();
        // The capacity is fixed when the manager is made, so a changed key means a new manager.
        // The old one is destroyed first, so the two never work with the same fetcher and memory
        // pool together.
        if (!manager || manager->GetSlotCount() != capacity) {
            fCaptureManager.reset();
            auto made = std::make_unique<CameraControl::CCaptureManager>(this, fetcher, capacity, *fTaskManager,
                                                                         &GetTickMilliseconds,
                                                                         dynamic_cast<CameraControl::CCameraMemory*>(fCameraMemory.get()), 0);
            made->SetCalibration(fCalibration.get(), false);
            fCaptureManager = std::move(made);
            // Applying the stored request again refreshes its active area and passes the target to
            // the raw buffer.
            SetPreviewTarget(fCaptureRequest.callback, fCaptureRequest.context, fCaptureRequest.reduction,
                             fCaptureRequest.previewMode);
        }
    }
    // Progress has one source at a time: the fetcher shows it when there is no manager, otherwise
    // ProcessFetchedCaptures has the manager do it.
    fetcher->SetProgress(fCaptureManager ? nullptr : fProgressSink.get());
}

// Returns one code per tick. Flags that were not taken stay set for later ticks, so several
// changes at once come out one after another. The connection state machine may still rewrite the
// chosen code before it is returned.
int CCamera::PollEvent()
{
    const uint32_t now = GetMilliseconds();
    // Worked on as a copy and stored back only when the tick ends in a capture event, so other
    // ticks do not forget which capture was last reported.
    int64_t lastReported = fLastReportedCapture;
    int event = 0;
    uint32_t statusBits = 0;

    if (fProgressDeadline != 0)
        EndCaptureProgress(false);
    FinishUsbRemoval();
    if (fStartTime == 0)
        fStartTime = now;
    if (!fTaskManager && fImageData && fImageData->HasCaptureFlow()) {
        if (CTaskManager* taskManager = fImageData->GetTaskManager())
            SetTaskManager(taskManager);
    }

    double rawMode = 0;
    if (gDebugManager && gDebugManager->LookupValue("RawCaptureMode", rawMode)) {
        // Only the lowest bit counts, so a key value of 3 selects mode 1 and 2 selects mode 0.
        // While the key is set it overrides the mode on every poll.
        const int mode = static_cast<int>(rawMode) & 1;
        if (mode != fRemote3FRMode) {
            if (mode == 1)
                SetRemote3FRMode(1, [](void* context) { KeepProposedFileName(context, nullptr); }, this);
            else
                SetRemote3FRMode(0, nullptr, nullptr);
        }
    }
    const bool burstKey = KeySet("BurstTimer");
    if (!fBurstTimer && burstKey)
        fBurstTimer = std::make_unique<CBurstTimer>();
    else if (fBurstTimer && !burstKey)
        fBurstTimer.reset();

    if (!fDeviceReserved.load())
        BuildFetcherAndManager();
    // These two steps come before the flag tests below, so that flags raised by them can be
    // reported in the same tick.
    if (fUsbInterface)
        fUsbInterface->Poll();
    if (fDevice)
        fDevice->ProcessChangedParameters();

    // Looked up after the build step, which may have just made the fetcher.
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    const bool ignoreCF = KeySet("ignoreCF");
    // While live video runs, only a lost device, a live-video stop and changed parameters are
    // reported. Once the fetcher has asked for the video to stop, the normal branch takes over so
    // that captures are handled.
    if (IsLiveVideoRunning() && (!fetcher || !fetcher->IsVideoStopRequested())) {
        if (!fDevice) {
            event = 16;
        } else if (TakeEventFlags(kLiveVideoStopped)) {
            event = 24;
        } else if (TakeEventFlags(kParametersChanged)) {
            TakeEventFlags(kAutoIsoChanged);
            event = 10;
        }
        // A frame ready is the live-video object's own report; it has none here.
    } else if (!fDeviceReserved.load()) {
        fStatus = 6;
        // Code 6 is the starting assumption and means the camera is not there. It stands when
        // there is no device or the device says it is not running, unless a stop of live video or
        // a capture replaces it.
        event = 6;
        int32_t running = 0;
        if (!fDevice || !ReadIntParameter("Running", running)) {
            running = 0;
            if (TakeEventFlags(kLiveVideoStopped))
                event = 24;
        }
        bool done = false;
        if (running == 0) {
            // Captures already fetched are still handed on after the camera has gone. The null
            // argument marks this case and suppresses the instant preview.
            if (fetcher && !ignoreCF)
                ProcessFetchedCaptures(nullptr, event, lastReported, false);
            done = true;
        } else {
            // Code 19 means connected with nothing to report, and serves as the placeholder that
            // the steps below may replace.
            event = 19;
            if (fetcher) {
                bool fetched = false;
                bool force = false;
                int32_t enabled = 0;
                if (!ReadIntParameter("RoduduedCaptureEnabled", enabled))
                    enabled = 0;
                if (enabled != 0) {
                    // A busy fetcher counts as fetched, which ends the tick's event search, and
                    // force makes the manager update its progress although no new capture has
                    // arrived.
                    if (fetcher->IsBusy()) {
                        fetched = true;
                        force = true;
                    } else if (CapturesReadyToFetch()) {
                        fetcher->KickFetch(nullptr);
                        fetched = true;
                        fPendingRemovedId = -1;
                    } else {
                        // Starts with the remembered id and goes on through the fetcher's failed
                        // captures, telling the raw buffer that each image will not come. An id of
                        // 0 or below ends the loop, so -1 means there is nothing to begin with.
                        for (int64_t id = fPendingRemovedId; id > 0; id = fetcher->NextFailedCapture(true)) {
                            if (fRawImageBuffer)
                                fRawImageBuffer->ReportImageUnavailable(static_cast<int32_t>(fSerialNumber),
                                                                        static_cast<int32_t>(id), 5);
                        }
                        fPendingRemovedId = -1;
                    }
                }
                ProcessFetchedCaptures(&fetched, event, lastReported, force);
                // When a capture was handled or code 10 chosen, the flag tests are skipped and the
                // pending flags wait for the next tick.
                done = fetched || event == 10;
            }
        }
        if (!done) {
            statusBits = GetEventFlags() | kStatusPollBit;
            // Bits 0x01 and 0x02 mark the two stages of InitCamera. The first stage is run from
            // here and the tick reports 0; with only the first done, the tick reports 2.
            if ((fInitLevel & 0x03) != 0x03) {
                event = 2;
                if ((fInitLevel & 0x01) == 0) {
                    if (fCameraMemory)
                        InitCamera(nullptr, nullptr);
                    event = 0;
                }
            } else {
                event = 19;
                // The order sets the priority, and at most one branch takes its flag per tick. A
                // changed serial number has no code of its own, so the event stays 19 after the
                // capabilities are checked.
                if (TakeEventFlags(kLiveVideoStopped)) {
                    event = 24;
                } else if (TakeEventFlags(kSerialNumberChanged)) {
                    RecheckCapabilities();
                } else if (TakeEventFlags(kParametersChanged)) {
                    TakeEventFlags(kAutoIsoChanged);
                    event = 10;
                } else if (TakeEventFlags(kMemoryCardChanged)) {
                    event = (GetEventFlags() & kMemoryCardPresent) != 0 ? 13 : 12;
                } else if (TakeEventFlags(kBodyChanged)) {
                    event = 22;
                }
                // Only a tick without news resends the white balance and starts capture
                // initialisation. Bit 0x10 guards the latter, and BuildFetcherAndManager waits for
                // the same bit before it makes a manager.
                if (event == 19) {
                    ResendWhiteBalance();
                    fStatus = 19;
                    if ((fInitLevel & 0x10) == 0)
                        InitCapture();
                }
            }
        }
        // The status outlives the tick: changed parameters count as connected, and code 0 keeps an
        // existing 19. TakeRemote3FRFile relies on it to see whether a capture was reported.
        if (event == 10)
            fStatus = 19;
        else if (event == 0)
            fStatus = fStatus == 19 ? 19 : 0;
        else
            fStatus = event;
        if (ignoreCF && IsCaptureEvent(event))
            event = 19;
        if (event != 19 && KeySet("SynchCamera"))
            DebugLog("PollEvent: statusBits %08X event %ld", statusBits, static_cast<long>(event));
    }

    // The connection state machine.
    if (fPollState == 3 && (event == 22 || event == 10))
        fPollState = 4;
    // A fresh connection runs like this: from state -1 or 0 the first 19 is returned as 2 and the
    // state becomes 1; the next 19 passes unchanged and sets 3; the one after is returned as 10
    // and sets 4, so the parameters are read once; from then on each 19 becomes 0.
    if (event == 2) {
        if (fPollState == 0)
            fPollState = 1;
    } else if (event == 19) {
        switch (fPollState) {
        case -1:
        case 0:
            event = 2;
            fPollState = 1;
            break;
        case 3:
            event = 10;
            fPollState = 4;
            break;
        case 4:
            event = 0;
            break;
        default:
            fPollState = 3;
            break;
        }
    } else if (event == 6) {
        // The loss of the camera is returned once, and further 6 codes become 0 until it is back.
        if (fPollState == -1) {
            event = 0;
        } else {
            fPollState = -1;
            // Replaces all flags instead of adding to them, so changes still pending from the lost
            // camera are dropped.
            fEventFlags.store(kDisconnectEvents);
        }
    }

    TrackActivityWindow(event, now);

    const size_t letters = std::char_traits<char>::length(fPollHistory);
    // With 15 letters stored, moving 15 bytes down drops the oldest letter and carries the
    // terminator along. The new letter then goes to index 14 and the terminator to 15.
    if (letters >= kHistoryLetters)
        std::memmove(fPollHistory, fPollHistory + 1, kHistoryLetters);
    const size_t at = std::min(letters, kHistoryLetters - 1);
    fPollHistory[at] = event >= 0 && event <= 27 ? kEventLetters[event] : '!';
    fPollHistory[at + 1] = '\0';

    if (event == 2) {
        fDeviceReadySeen = true;
        // A camera that has just become ready may not have the chosen white balance, so a stored
        // one is marked to be sent again. A first component of 0 means none was chosen.
        if (fWhiteBalance[0] != 0)
            fWhiteBalancePending = true;
    }
    FinishUsbRemoval();
    if (IsCaptureEvent(event)) {
        // Zero is stored here when the manager delivered the capture, since only the direct path
        // fills in an id.
        fLastReportedCapture = lastReported;
    } else if (event == 0) {
        // Ticks without an event are noted in a ring, where the running count modulo the size
        // picks the place and the oldest note is overwritten.
        fEventRing[static_cast<size_t>(fEventCount) % fEventRing.size()] = {static_cast<int32_t>(now), 0};
        ++fEventCount;
    }
    return event;
}

// Counts the polls in the minute after a capture or preview, with the times of the first and the
// last. A new capture or preview logs the running window and opens another; the first poll after
// 60000 ms logs it and closes it.
void CCamera::TrackActivityWindow(int event, uint32_t now)
{
    auto logWindow = [&] {
        DebugLog("PollEvent(): %d %d[%.3f %.3f] Time=%.3f", event, static_cast<int>(fActivity.count),
                 fActivity.first / 1000.0, fActivity.last / 1000.0, now / 1000.0);
    };
    if (event == 1 || event == 17 || IsCaptureEvent(event)) {
        logWindow();
        fActivity = {};
        fActivity.open = true;
        fActivity.start = now;
        return;
    }
    if (!fActivity.open)
        return;
    if (now - fActivity.start < kActivityWindowMs) {
        fActivity.last = now;
        if (fActivity.first == 0)
            fActivity.first = now;
        ++fActivity.count;
    } else {
        logWindow();
        fActivity = {};
    }
}

// Picks this tick's capture or preview event. A null fetched pointer means the camera is not
// running. Otherwise it is set when something was handled, which stops PollEvent from testing the
// flags.
void CCamera::ProcessFetchedCaptures(bool* fetched, int& event, int64_t& lastReported, bool force)
{
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    if (!fetcher)
        return;
    const int64_t id = fetcher->NextCaptureToReport(0, false, false);
    const int64_t previous = lastReported;
    // Cleared first and filled only on the direct path below, so a capture that goes through the
    // manager is not remembered by id here.
    lastReported = 0;
    if (id > 0 || force)
        EndCaptureProgress(true);
    const bool throughManager = UsesCaptureManager();
    CameraControl::CCaptureManager* manager = throughManager ? Manager() : nullptr;
    const bool ignoreCF = KeySet("ignoreCF");
    const uint32_t now = GetMilliseconds();
    if (id < 1) {
        if (force && manager)
            manager->UpdateCaptureProgress(fProgressSink.get(), true);
    } else {
        // A capture reported before and not yet taken is reported again: the flow takes it
        // on a later poll. One that waits too long is logged once.
        if (id == previous && fRemote3FRMode != 1) {
            // A capture first reported at 5000 ms is logged at the first poll after 15000 ms. The
            // flag then stays set until another capture is reported, so the line appears once.
            if (!fReportedWaitLogged && now - fReportedSince > kReportedCaptureWaitMs) {
                DebugLog("Warning! CCamera::PollEvent() capture %lld reported %u ms ago is not taken",
                         static_cast<long long>(id), now - fReportedSince);
                fReportedWaitLogged = true;
            }
        } else {
            fReportedSince = now;
            fReportedWaitLogged = false;
        }
        if (fetched)
            *fetched = true;
        if (!ignoreCF) {
            if (manager) {
                // The pool must be in slot mode before the manager hears of the capture, because
                // slot buffers are null in the other modes.
                if (fCameraMemory)
                    fCameraMemory->SetMode(CCameraMemory::kSlotsMode, static_cast<uint32_t>(manager->BufferCount()));
                manager->CaptureAvailable(false);
            } else {
                // Without a manager the capture is reported at once. With one, the event waits
                // until CaptureReady says that it has been built.
                event = 1;
                lastReported = id;
            }
        }
    }
    if (manager) {
        int32_t readyId = -1;
        int32_t count = 0;
        // A preview goes ahead of a finished capture, which then waits for a later poll.
        if (fetched && manager->InstantPreviewAvailable(fCaptureRequest.previewMode, fLastPreviewId)) {
            event = 17;
            *fetched = true;
            if (fBurstTimer && manager->GetInstantPreviewId() >= 0)
                fBurstTimer->Mark(static_cast<uint32_t>(manager->GetInstantPreviewId()), CBurstTimer::kPreviewReady);
            const int32_t minimum = gDebugManager ? gDebugManager->GetInt("MinimumPreviewTime", 0) : 0;
            // With "MinimumPreviewTime" at 500 and the last preview 300 ms ago, a capture that is
            // already finished replaces the preview event, so previews do not follow each other
            // too quickly.
            if (minimum != 0 && fLastPreviewTime != 0 && now - fLastPreviewTime < static_cast<uint32_t>(minimum) &&
                manager->CaptureReady(readyId, count))
                event = ShotCountEvent(count);
            else
                // Shown, the preview counts as the last one: the next poll reports the capture
                // instead of the same preview again.
                ShowCapturePreview(nullptr);
            return;
        }
        if (manager->CaptureReady(readyId, count)) {
            if (fBurstTimer && readyId >= 0)
                fBurstTimer->Mark(static_cast<uint32_t>(readyId), CBurstTimer::kCaptureReady);
            // For a capture of two or more shots, changed parameters are reported first. The
            // capture stays with the manager and is asked for again next time, and code 10 alone
            // is enough to end the event search in PollEvent.
            if ((GetEventFlags() & kParametersChanged) != 0 && count >= 2) {
                TakeEventFlags(kParametersChanged | kAutoIsoChanged);
                event = 10;
            } else {
                event = ShotCountEvent(count);
                if (fetched)
                    *fetched = true;
            }
        }
    }
    if (!fetched) {
        // A failed capture is reported only when nothing better was found. It is queried with
        // false here, while InvalidateFailedCapture asks with true and tells the raw buffer.
        if (!IsCaptureEvent(event) && event != 17 && fetcher->NextFailedCapture(false) > 0)
            event = 21;
    } else if (*fetched && fRemote3FRMode == 1) {
        // Mode 1 bypasses the manager, so whatever the fetcher has handled, even just being busy,
        // is reported as an ordinary capture.
        event = 1;
    }
}

bool CCamera::CapturesReadyToFetch()
{
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    if (!fetcher)
        return false;
    int32_t value = GetProgress() ? 2000 : 0;
    fetcher->MoreCaptures(&value);
    double minimum = 0;
    return gDebugManager && gDebugManager->LookupValue("FetchCapturesMinimum", minimum) &&
           static_cast<int32_t>(minimum) <= 0;
}

void CCamera::ResendWhiteBalance()
{
    if (!fWhiteBalancePending || !fDevice)
        return;
    const std::string name = "WhiteBalance";
    // The camera must list the parameter as readable or writable before it is sent. Until then the
    // pending mark stays, and a later quiet poll tries again.
    const bool listed = std::find(fReadableParameters.begin(), fReadableParameters.end(), name) !=
                            fReadableParameters.end() ||
                        std::find(fWritableParameters.begin(), fWritableParameters.end(), name) !=
                            fWritableParameters.end();
    if (!listed)
        return;
    sCameraParameter value;
    value.type = kParameterInt;
    // Going through uint32_t keeps a negative component from spreading its sign into the upper
    // half of the 64-bit element: -1 is stored as 0xFFFFFFFF.
    value.values = {static_cast<uint32_t>(fWhiteBalance[0]), static_cast<uint32_t>(fWhiteBalance[1])};
    if (fDevice->WriteParameter(FullParameterName(name), value) == kVarOK)
        fWhiteBalancePending = false;
}

void CCamera::RecheckCapabilities()
{
    // Tests and clears the connected mark in one step, so the exposure is sent once per connection
    // and not on every change of the serial number.
    if ((fEventFlags.fetch_and(~kDeviceConnectedFlag) & kDeviceConnectedFlag) == 0 || !fDevice)
        return;
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange range;
    if (fDevice->ControlParameter(FullParameterName("CameraCapabilities"), canRead, canWrite, range) == kVarOK) {
        const bool list = range.isList != 0 && range.type == kParameterInt;
        auto has = [&](uint32_t capability) {
            return list && std::any_of(range.values.begin(), range.values.end(),
                                       [&](uint64_t v) { return static_cast<uint32_t>(v) == capability; });
        };
        uint32_t value = 0;
        // Writes the stored value and reads it back, so that the value kept is the one the camera
        // settled on. Capability 0x2000 skips this for the aperture, and 0x4000 or 0x1000 for the
        // shutter.
        if (!has(0x2000) && WriteRationalParameter("Aperture", GetApertureValue()) &&
            ReadRationalParameter("Aperture", value))
            SetCameraApertureValue(value, "PollEvent");
        if (!has(0x4000) && !has(0x1000) && WriteRationalParameter("Shutter", GetShutterValue()) &&
            ReadRationalParameter("Shutter", value))
            SetCameraShutterValue(value, "PollEvent");
    }
    if (fLiveVideo && fRawImageBuffer)
        fLiveVideo->ReinitFrameGeometry(fRawImageBuffer.get());
}

// Does one stage per call: the first sets bit 0x01, the next sets 0x02, and after that only the
// body and gain preferences are applied. The result is always 0, so progress shows in fInitLevel
// and not in the return value.
int32_t CCamera::InitCamera(CProgressBackground* progress, const sCameraInitPreferences* prefs)
{
    char text[96];
    if ((fInitLevel & 0x02) == 0) {
        // Reserving the device keeps live video from starting on it meanwhile. The former state is
        // put back at the end, so a reservation held by the caller survives.
        const bool wasReserved = fDeviceReserved.exchange(true);
        if (fDevice) {
            if ((fInitLevel & 0x01) == 0) {
                bool progressOpened = false;
                bool restartPending = false;
                FirmwareUpdateOnInit(progress, progressOpened, restartPending, false);
                if (progressOpened && progress)
                    progress->Stop();
                // Bit 0x01 stays clear in this case, which is what makes a later poll run the
                // first stage again.
                if (restartPending) {
                    // The camera restarts with its new firmware; a later poll initialises it.
                    DebugLog("CCamera::InitCamera() the camera restarts after a firmware update");
                } else {
                    fInitLevel |= 0x01;
                    // A tolerance of 0 sets the camera clock on any difference.
                    SyncCameraClock(0);
                    fIrType = ReadIrType();
                    SetBufferSensorType(GetSensorType(), fIrType);
                    fInitLevel |= 0x80;
                    std::snprintf(text, sizeof text, " InitCtrl(%.3f)", SecondsSinceStart());
                    AppendInitDebug(text);
                }
            } else {
                // No capture has the id -1, so the first preview after initialisation is not taken
                // for one already shown.
                fLastPreviewId = -1;
                fLastFullPreviewId = -1;
                fIrType = ReadIrType();
                const int32_t sensor = GetSensorType();
                if (sensor != fBufferSensorType)
                    SetBufferSensorType(sensor, fIrType);
                fInitLevel |= 0x02;
                fCameraInitMark = true;
                std::snprintf(text, sizeof text, " InitBack(%.3f %u %c)", SecondsSinceStart(), fSerialNumber, 'T');
                AppendInitDebug(text);
            }
            std::snprintf(text, sizeof text, " Init?(%.3f)", SecondsSinceStart());
            AppendInitDebug(text);
        }
        fDeviceReserved.store(wasReserved);
    }
    if (prefs && prefs->cameraType != kNoCameraType) {
        SetCameraBody(prefs->cameraType, prefs->apertureValue, prefs->shutterValue, prefs->isoValue);
        std::copy(std::begin(prefs->cameraGains), std::end(prefs->cameraGains), fCameraRGBGain);
    } else {
        // Without a preference for the body the gains are reset to the neutral 1.0, which also
        // removes those of an earlier call.
        std::fill(std::begin(fCameraRGBGain), std::end(fCameraRGBGain), 1.0);
    }
    if ((fInitLevel & 0x02) != 0)
        DebugLog("CCamera::InitCamera() result 0 %s", fInitDebug.c_str());
    return 0;
}

// Falls back to the host's time when the camera has no readable clock or its text cannot be
// parsed. SyncCameraClock then sees practically no difference.
CDateTime CCamera::GetCameraDateTime()
{
    CDateTime local;
    GetCurrentDateTime(local);
    std::string text;
    if (fDevice && IsParameterReadable("DateTime") &&
        ReadParameterString(*fDevice, FullParameterName("DateTime"), text) == kVarOK) {
        CDateTime camera;
        if (camera.ParseExif(text))
            return camera;
        DebugLog("Warning! CCamera::GetCameraDateTime() \"%s\" is no date", text.c_str());
    }
    return local;
}

void CCamera::SetCameraDateTime(const CDateTime& time)
{
    if (!fDevice || !IsParameterReadable("DateTime"))
        return;
    char text[32];
    // Uses the colon-separated EXIF form that GetCameraDateTime parses.
    std::snprintf(text, sizeof text, "%4d:%02d:%02d %02d:%02d:%02d", time.GetYear(), time.GetMonth(), time.GetDay(),
                  time.GetHour(), time.GetMinute(), time.GetSecond());
    WriteParameterString(*fDevice, FullParameterName("DateTime"), text);
}

void CCamera::SyncCameraClock(uint32_t maxDifferenceSeconds)
{
    CDateTime local;
    GetCurrentDateTime(local);
    const CDateTime camera = GetCameraDateTime();
    // Comparing day numbers works across midnight: 23:59:50 and 00:00:10 on the next day differ by
    // 20 seconds. The sign is dropped, so a clock that runs ahead is corrected too.
    const double difference = std::fabs(DayNumber(local) - DayNumber(camera)) * 86400.0;
    if (difference > maxDifferenceSeconds)
        SetCameraDateTime(local);
}

bool CCamera::IsCaptureActivity()
{
    if (fDeviceReserved.load())
        return true;
    // A capture that is fetched but not yet taken still counts as activity, even when the fetcher
    // itself has stopped.
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    return fetcher && (fetcher->IsBusy() || fetcher->NextCaptureToReport(0, false, false) > 0);
}

bool CCamera::IsIdle()
{
    return !IsCaptureActivity() && !fDeviceReserved.load();
}

void CCamera::SetRawCaptureMode(int mode)
{
    if (mode == fRemote3FRMode)
        return;
    // The manager is detached before the fetcher it points to is destroyed. No new fetcher is made
    // here; the next poll builds the kind that fits the mode.
    if (CameraControl::CCaptureManager* manager = Manager())
        manager->SetFetcher(nullptr);
    fCaptureFetcher.reset();
    fRemote3FRMode = mode;
}

bool CCamera::UsesCaptureManager()
{
    return fCaptureManager && fCaptureFetcher && fRemote3FRMode != 1;
}

bool CCamera::HasPendingCaptures()
{
    // Busy fetching counts in every mode. Beyond that, mode 1 has nothing pending here, because it
    // does not use the manager.
    if (fCaptureFetcher && fCaptureFetcher->IsBusy())
        return true;
    CameraControl::CCaptureManager* manager = Manager();
    if (!fCaptureFetcher || fRemote3FRMode == 1)
        return false;
    uint32_t estimate = 0;
    if (!manager) {
        // Without a capture manager the captures wait in the fetcher, announced or fetched,
        // until the poll reports them and the capture takes them; the camera still holds
        // the ones not yet fetched.
        CameraControl::CCaptureFetcher* fetcher = Fetcher();
        if (fetcher != nullptr && (fetcher->LowestQueuedId() > 0 || fetcher->GetPendingCount() > 0 ||
                                   fetcher->NextCaptureToReport(0, true, false) > 0))
            return true;
        // The device is asked last, after the fetcher's own queues have turned out empty.
        return fDevice != nullptr && CameraControl::CCaptureFetcher::ReadCurrentImages(*fDevice, 0, estimate) > 0;
    }
    return manager->CountPendingCaptures(fDevice, false, estimate) > 0;
}

void CCamera::InvalidateFailedCapture()
{
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    if (!fetcher)
        return;
    // Handles one failed capture per call, so several failures need several calls. The id is taken
    // even when there is no raw buffer to tell.
    const int64_t id = fetcher->NextFailedCapture(true);
    if (id > 0 && fRawImageBuffer)
        fRawImageBuffer->ReportImageUnavailable(static_cast<int32_t>(fSerialNumber), static_cast<int32_t>(id), 4);
}

void CCamera::SetPreviewTarget(RawPreviewCallback callback, uintptr_t context, int32_t reduction, int32_t mode)
{
    if (fRawImageBuffer) {
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        fRawImageBuffer->GetActiveArea(&top, &left, &bottom, &right);
        // The area is kept as left, top, right, bottom, while the raw buffer's request below wants
        // top, left, bottom, right. That is why the indices are crossed there.
        fCaptureRequest.geometry[0] = left;
        fCaptureRequest.geometry[1] = top;
        fCaptureRequest.geometry[2] = right;
        fCaptureRequest.geometry[3] = bottom;
    }
    fCaptureRequest.callback = callback;
    fCaptureRequest.context = context;
    fCaptureRequest.reduction = reduction;
    fCaptureRequest.previewMode = mode;
    // The raw buffer renders every preview the camera shows, with a capture manager or
    // without one (a camera without calibration, host captures): it needs the target.
    if (fRawImageBuffer) {
        sRawPreviewRequest request;
        request.callback = callback;
        request.userData = context;
        request.factor = reduction;
        request.rect[0] = fCaptureRequest.geometry[1];
        request.rect[1] = fCaptureRequest.geometry[0];
        request.rect[2] = fCaptureRequest.geometry[3];
        request.rect[3] = fCaptureRequest.geometry[2];
        fRawImageBuffer->SetPreviewParams(request);
    }
}

void CCamera::SetCameraWhiteBalance(int32_t first, int32_t second)
{
    // Setting the same pair again does not cause another write. A changed pair waits for the next
    // quiet poll, where ResendWhiteBalance sends it.
    if (first != fWhiteBalance[0] || second != fWhiteBalance[1])
        fWhiteBalancePending = true;
    fWhiteBalance[0] = first;
    fWhiteBalance[1] = second;
}

CGPSStack* CCamera::GetGPSStack()
{
    // Made on first use and owned by the camera, so the fetcher that receives the pointer must not
    // outlive it.
    if (!fGpsStack)
        fGpsStack = std::make_unique<CGPSStack>();
    return fGpsStack.get();
}

void CCamera::KeepProposedFileName(void* context, CFileSpec* file)
{
    static_cast<void>(context);
    // The callback installed by the "RawCaptureMode" key passes a null file, so it ends here. A
    // given file gets its own path back, which leaves the proposed name in place.
    if (!file)
        return;
    const std::string path = file->GetFullPath();
    file->SetFullPath(path);
}

// True says that mode 1 with a callback is active, not that a file was handed over, because the
// result of TakeRemote3FRFile is not looked at.
bool CCamera::DeliverRemote3FRFile()
{
    if (fRemote3FRMode != 1 || !fRemote3FRCallback)
        return false;
    CFileSpec file;
    TakeRemote3FRFile(&file);
    return true;
}

ResultCode CCamera::TakeRemote3FRFile(CFileSpec* out)
{
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    if (fRemote3FRMode != 1 || !fetcher)
        return kNot3frMode;
    // Works only after a poll has left a capture code in fStatus, so it has to be called before a
    // later poll changes the status.
    if (!IsCaptureEvent(fStatus))
        return kNoCapturePending;
    CXMutex* mutex = fetcher->GetMutex();
    if (!mutex || !mutex->Lock(true))
        return kNoCapturePending;
    ResultCode result = kNoCapturePending;
    if (fetcher->CaptureCount(false) > 0) {
        const int64_t id = fetcher->NextCaptureToReport(0, false, false);
        if (id >= 1) {
            CCaptureData* data = fetcher->CaptureDataForID(static_cast<uint32_t>(id));
            result = k3frCaptureDone;
            if (out && data && data->GetStream()) {
                *out = data->GetStream()->GetFileSpec();
                if (fRemote3FRCallback) {
                    // The callback runs without the lock, so it may use the fetcher without
                    // blocking itself. Afterwards only the id is used and not the data pointer,
                    // since the capture may have changed in the meantime.
                    mutex->Unlock();
                    fRemote3FRCallback(fRemote3FRUserData);
                    mutex->Lock(true);
                    result = k3frCaptureDoneFileUsed;
                }
            }
            // The capture is removed even when no file could be copied; the result is then
            // k3frCaptureDone. The file specification was copied before, so the caller's copy
            // survives.
            fetcher->DeleteCaptureData(static_cast<uint32_t>(id));
        }
    }
    mutex->Unlock();
    return result;
}
