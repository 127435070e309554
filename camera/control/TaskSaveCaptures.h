#pragma once
// CTaskSaveCaptures: the task thread "Save 3fr Captures" that finishes capture files in the
// background. It takes file streams from its queue and closes them (deleting a file stream
// flushes and closes its file), so the thread that wrote a capture does not wait for that.
// The 3FR capture fetcher stops fetching while its queue is long.
//
// Threads: Enqueue and QueueLength run on the caller's thread, the closing on the task's;
// the queue is guarded by the mutex given at construction, a stream is closed without it.

#include "core/foundation/Task.h"

#include <cstddef>
#include <list>
#include <memory>

class CStream;
class CXMutex;

class CTaskSaveCaptures : public CTask {
public:
    /// The mutex guards the queue (owned; a recursive one of the task manager).
    explicit CTaskSaveCaptures(std::unique_ptr<CXMutex> mutex);
    /// Streams still queued are closed here, oldest first, so no capture file is left
    /// unflushed.
    ~CTaskSaveCaptures() override;

    /// Queues the stream (owned from now on) and wakes the task; 0.
    int Enqueue(std::unique_ptr<CStream> stream);
    size_t QueueLength();

    int Run() override;

private:
    void Drain();

    std::unique_ptr<CXMutex> fMutex;  // guards fQueue
    bool fQuit = false;
    std::list<std::unique_ptr<CStream>> fQueue;
};
