#pragma once
// CTaskVideo: the task thread "Video" to which the capture fetcher hands the blocks of a
// live-video frame as they are read, so that their processing overlaps the reading of the
// next block. The live-video object gives the frame callback that processes a block; each
// handed block is queued with a ticket and announced by a type-4 command, and the task
// replies type 4 with the block's ticket in its value once the callback has returned.
//
// Threads: HandOff and SetFrameCallback run on the fetcher's and the video object's threads,
// the callback on the task's; the block queue and the callback are guarded by fMutex.

#include "core/foundation/Task.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class CTaskVideo : public CTask {
public:
    /// One block of a frame: the video object it belongs to, its bytes (in the frame buffer,
    /// not owned) and their count.
    struct sBlock {
        void* videoObject = nullptr;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
    };
    using tFrameCallback = std::function<void(const sBlock& block)>;

    CTaskVideo();
    ~CTaskVideo() override;

    /// The callback for the blocks handed from now on; none only acknowledges them.
    void SetFrameCallback(tFrameCallback callback);
    /// Queues the block and wakes the task; the ticket its reply carries (never 0).
    uint64_t HandOff(const sBlock& block);

    int Run() override;

private:
    struct sQueued {
        uint64_t ticket = 0;
        sBlock block;
    };

    std::mutex fMutex;  // guards fCallback, fBlocks and fNextTicket
    tFrameCallback fCallback;
    std::deque<sQueued> fBlocks;
    uint64_t fNextTicket = 1;
    bool fQuit = false;
};
