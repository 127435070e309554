/*
 * Runs a capture fetcher's work on a thread of its own, one command at a time. Run chooses between
 * reading a video frame, fetching captures and a bare reply, and both fetch methods post their own
 * reply as their last step. The fetcher does the actual reading and holds the ids and the request
 * flags; the task itself remembers just the last fetched id, from which a later command continues
 * when nothing is queued.
 */
#include "camera/control/TaskCaptureFetcher.h"

#include "camera/control/Camera.h"
#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TimeLine.h"

#include <cstdio>

CTaskCaptureFetcher::CTaskCaptureFetcher(CCaptureFetcher* fetcher) : fFetcher(fetcher)
{
    SetName("Capture fetcher");
}

CTaskCaptureFetcher::~CTaskCaptureFetcher() = default;

int CTaskCaptureFetcher::Run()
{
    SetCurrentThreadName(GetName());
    while (!fQuit) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTaskCaptureFetcher::Run() no command queue, ending");
            break;
        }
        if (command.GetType() == CThreadMessage::kQuit) {
            fQuit = true;
        } else if (command.GetType() == CThreadMessage::kWork) {
            // The video state is tested before the command's value, so even a ping reads video
            // while it is set.
            if (fFetcher != nullptr && fFetcher->IsReadingVideo())
                FetchVideo();
            else if (command.GetValue() == kFetchCaptures)
                FetchCapture(uint32_t(command.object));
            else if (command.GetValue() == kPing)
                PostReply(CThreadMessage(CThreadMessage::kWork));
        }
    }
    return 0;
}

void CTaskCaptureFetcher::FetchCapture(uint32_t requestedId)
{
    const bool ignore = IsDebugKeySet("IgnoreCaptures");
    int64_t lowest = fFetcher != nullptr ? fFetcher->LowestQueuedId() : -1;
    std::fprintf(stderr, "T:FetchCapture(%u) %c %u ff=%d\n", unsigned(requestedId), ignore ? 'T' : 'F',
                 unsigned(fLastFetchedId), int(lowest));
    uint32_t id = 0;
    uint32_t highest = 0;
    if (fFetcher != nullptr) {
        fFetcher->ClearFetchStop();
        if (lowest < 0 || ignore) {
            // With nothing queued, fetching goes on after the last known id: a last id of 7 gives
            // 8 whatever was requested. The requested id counts only while no id has been
            // recorded.
            id = fLastFetchedId != 0 ? fLastFetchedId + 1 : requestedId;
        } else {
            id = uint32_t(lowest);
            fLastFetchedId = id;
        }
        highest = fFetcher->HighestKnownId();
        if (!ignore) {
            auto fetch = [this](uint32_t which) {
                uint32_t fetched = fFetcher->FetchCapture(which);
                if (fetched != 0) {
                    fFetcher->AdvancePreview();
                    // Recorded only for a nonzero result, so a fetch that returned 0 leaves the
                    // earlier id in place.
                    fLastFetchedId = fetched;
                }
                return fetched;
            };
            if (fFetcher->MayFetchNow()) {
                uint32_t fetched = fetch(id);
                // The fetcher may deliver another id than the one asked for; the loop below
                // continues from the delivered one. Asked for 5 and given 6, it goes on with 7.
                if (fetched != 0)
                    id = fetched;
            }
            // The highest id and the permission are asked for again on each pass, so captures that
            // become known during a fetch are included and a withdrawn permission ends the loop.
            while (id < fFetcher->HighestKnownId() && fFetcher->MayFetchNow()) {
                ++id;
                fetch(id);
            }
        } else {
            // The end test follows the call, so at least one id is dropped even when the start
            // already lies at or above the highest known id.
            for (uint32_t which = id;; ++which) {
                uint32_t dropped = fFetcher->UnFetchCapture(which);
                if (dropped != 0)
                    fLastFetchedId = dropped;
                if (which >= fFetcher->HighestKnownId())
                    break;
            }
        }
        highest = fFetcher->HighestKnownId();
    }
    std::fprintf(stderr, "T:FetchCapture Done %u .. %u\n", unsigned(id), unsigned(highest));
    PostReply(CThreadMessage(CThreadMessage::kWork));
}

void CTaskCaptureFetcher::FetchVideo()
{
    const bool log = IsDebugKeySet("LogLiveVideo");
    if (log)
        DebugLog("CTaskCaptureFetcher::FetchVideo()");
    if (fFetcher != nullptr) {
        // The fetcher raises its flags from another thread without a message: polled.
        while (!fFetcher->IsVideoBlockRequested() && !fFetcher->IsVideoStopRequested() &&
               !fFetcher->IsVideoAbortRequested())
            SleepMilliseconds(2);
        // Cleared before the read starts, so that this call cannot wipe out a request raised
        // during the read.
        fFetcher->ClearVideoBlockRequest();
        int attempts = 0;
        // A failed read is repeated at once; only a successful one or an abort ends the loop. An
        // abort raised during the wait above skips reading altogether.
        while (!fFetcher->IsVideoAbortRequested()) {
            ++attempts;
            if (fFetcher->ReadVideoBlockFromHardware())
                break;
        }
        if (log)
            DebugLog("CTaskCaptureFetcher::FetchVideo() %d", attempts);
    }
    // The camera hears of the end before the reply: once replied to, the fetcher may go.
    if (fFetcher != nullptr && fFetcher->GetCamera() != nullptr)
        fFetcher->GetCamera()->RequestVideoFetch();
    PostReply(CThreadMessage(CThreadMessage::kWork));
}
