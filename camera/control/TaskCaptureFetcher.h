#pragma once
// CTaskCaptureFetcher: the task thread "Capture fetcher" on which a capture fetcher runs its
// fetches, one thread per fetcher, driven by thread messages: a type-2 command ends it; a
// type-4 command with value 4 fetches from the id in `object` on, with value 6 it only
// replies. While the fetcher reads a live-video frame every type-4 command reads video.
// Each job ends with a type-4 reply.

#include "core/foundation/Task.h"

#include <cstdint>

class CCaptureFetcher;

class CTaskCaptureFetcher : public CTask {
public:
    static constexpr uint64_t kFetchCaptures = 4;
    static constexpr uint64_t kPing = 6;

    /// The fetcher is not owned and outlives the task.
    explicit CTaskCaptureFetcher(CCaptureFetcher* fetcher);
    ~CTaskCaptureFetcher() override;

    int Run() override;

    /// Fetches the queued captures from the lowest queued id on (or drops them all with the
    /// debug key "IgnoreCaptures"); replies when done.
    void FetchCapture(uint32_t requestedId);
    /// Waits for the fetcher's request of a video block, reads the frame and replies.
    void FetchVideo();

    uint32_t GetLastFetchedId() const { return fLastFetchedId; }

private:
    CCaptureFetcher* fFetcher;
    bool fQuit = false;
    uint32_t fLastFetchedId = 0;
};
