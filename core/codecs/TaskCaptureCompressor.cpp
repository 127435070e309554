/*
 * Compresses a capture step by step on a thread of its own. Each work command brings a writer and
 * a row count, the loop has the writer code up to that row, and the reply tells how far it got.
 * Commands are taken strictly one after another, so two steps of the same stream cannot overlap
 * here.
 */
#include "core/codecs/TaskCaptureCompressor.h"

#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/DebugManager.h"

CTaskCaptureCompressor::CTaskCaptureCompressor()
{
    SetName("Capture Compressor");
}

CTaskCaptureCompressor::~CTaskCaptureCompressor() = default;

int CTaskCaptureCompressor::Run()
{
    SetCurrentThreadName(GetName());
    while (!quit_) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTaskCaptureCompressor::Run() no command queue, ending");
            break;
        }
        // A command of another type leaves this reply untyped, and then nothing is posted.
        CThreadMessage reply;
        if (command.GetType() == CThreadMessage::kQuit) {
            quit_ = true;
            reply.SetType(CThreadMessage::kQuit);
        } else if (command.GetType() == CThreadMessage::kWork) {
            auto* writer = reinterpret_cast<CLosslessJpegWriter*>(command.object);
            // A null writer is logged but still answered, so a sender that waits for each reply
            // does not hang.
            if (writer != nullptr) {
                writer->EncodeAvailable(static_cast<uint32_t>(command.GetValue()));
                reply.object = writer->GetRowsDone();
                reply.SetValue(writer->GetFrame().y);
            } else {
                DebugLog("Error! CTaskCaptureCompressor::Run() a job command without a writer");
            }
            reply.SetType(CThreadMessage::kWork);
        }
        if (reply.GetType() != CThreadMessage::kNone)
            PostReply(reply);
    }
    return 0;
}
