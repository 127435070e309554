/*
 * Closes streams on a background thread so that the caller of Enqueue need not wait for it.
 * Enqueue adds a stream to the queue and posts a work command, on which Run calls Drain to destroy
 * the streams oldest first. The mutex guards the queue but is not held while a stream closes.
 */
#include "camera/control/TaskSaveCaptures.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Stream.h"
#include "core/foundation/ThreadMessage.h"

CTaskSaveCaptures::CTaskSaveCaptures(std::unique_ptr<CXMutex> mutex) : fMutex(std::move(mutex))
{
    SetName("Save 3fr Captures");
}

CTaskSaveCaptures::~CTaskSaveCaptures()
{
    Drain();
}

int CTaskSaveCaptures::Enqueue(std::unique_ptr<CStream> stream)
{
    {
        CMutexProtector lock(fMutex.get());
        fQueue.push_back(std::move(stream));
    }
    // Posted after the push, so the thread woken by it finds the stream queued.
    PostCommand(CThreadMessage(CThreadMessage::kWork));
    return 0;
}

size_t CTaskSaveCaptures::QueueLength()
{
    CMutexProtector lock(fMutex.get());
    return fQueue.size();
}

void CTaskSaveCaptures::Drain()
{
    for (;;) {
        std::unique_ptr<CStream> oldest;
        {
            CMutexProtector lock(fMutex.get());
            if (fQueue.empty())
                return;
            // The emptied entry stays at the front until its stream is closed, so QueueLength
            // still counts a file being closed.
            oldest = std::move(fQueue.front());
        }
        oldest.reset();  // flushes and closes the file, outside the lock
        CMutexProtector lock(fMutex.get());
        fQueue.pop_front();
    }
}

int CTaskSaveCaptures::Run()
{
    SetCurrentThreadName(GetName());
    while (!fQuit) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTaskSaveCaptures::Run() no command queue, ending");
            break;
        }
        if (command.GetType() == CThreadMessage::kQuit)
            fQuit = true;
        else if (command.GetType() == CThreadMessage::kWork)
            Drain();
    }
    // Posted once, as the loop ends; single work commands get no reply.
    PostReply(CThreadMessage(CThreadMessage::kWork));
    return 0;
}
