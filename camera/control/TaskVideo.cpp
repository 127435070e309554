/*
 * Passes live-video blocks from the thread that reads them to one thread that runs the frame
 * callback. HandOff stores the block under the lock and then posts a wake-up, so the block is
 * there when the wake-up is taken. Run takes the oldest block for a wake-up, calls the callback
 * without the lock and replies with the block's ticket.
 */
#include "camera/control/TaskVideo.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ThreadMessage.h"

#include <utility>

CTaskVideo::CTaskVideo()
{
    SetName("Video");
}

CTaskVideo::~CTaskVideo() = default;

void CTaskVideo::SetFrameCallback(tFrameCallback callback)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fCallback = std::move(callback);
}

uint64_t CTaskVideo::HandOff(const sBlock& block)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        ticket = fNextTicket++;
        fBlocks.push_back({ticket, block});
    }
    PostCommand(CThreadMessage(CThreadMessage::kWork));
    return ticket;
}

int CTaskVideo::Run()
{
    SetCurrentThreadName(GetName());
    while (!fQuit) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTaskVideo::Run() no command queue, ending");
            break;
        }
        if (command.GetType() == CThreadMessage::kQuit) {
            fQuit = true;
        } else if (command.GetType() == CThreadMessage::kWork) {
            sQueued queued;
            tFrameCallback callback;
            {
                std::lock_guard<std::mutex> lock(fMutex);
                if (fBlocks.empty())
                    continue;
                queued = fBlocks.front();
                fBlocks.pop_front();
                // Copied so that the callback runs without the lock: HandOff and SetFrameCallback
                // need not wait for it.
                callback = fCallback;
            }
            if (callback)
                callback(queued.block);
            CThreadMessage reply(CThreadMessage::kWork);
            reply.SetValue(queued.ticket);
            PostReply(reply);
        }
    }
    PostReply(CThreadMessage(CThreadMessage::kQuit));
    return 0;
}
