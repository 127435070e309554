/*
 * Passes the blocks of a capture, one job at a time, to a decompressor that keeps its progress
 * between them. A job without an output position starts a capture and brings its header; the block
 * jobs after it decode into the sender's buffer. The header pointer links the two kinds of job:
 * while it is null, blocks are answered but not decoded.
 */
#include "core/codecs/TaskCaptureDecompressor.h"

#include "core/foundation/DebugManager.h"

CTaskCaptureDecompressor::CTaskCaptureDecompressor()
{
    SetName("Capture decompressor");
}

CTaskCaptureDecompressor::~CTaskCaptureDecompressor() = default;

int CTaskCaptureDecompressor::Run()
{
    SetCurrentThreadName(GetName());
    while (!quit_) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTaskCaptureDecompressor::Run() no command queue, ending");
            break;
        }
        if (command.GetType() == CThreadMessage::kQuit) {
            quit_ = true;
        } else if (command.GetType() == CThreadMessage::kWork) {
            // The reply gets its type before the job is handled, so a job that HandleJob leaves
            // early is still answered.
            CThreadMessage reply(CThreadMessage::kWork);
            HandleJob(reinterpret_cast<sDecompressJob*>(command.object), reply);
            PostReply(reply);
        }
    }
    return 0;
}

void CTaskCaptureDecompressor::HandleJob(sDecompressJob* job, CThreadMessage& reply)
{
    if (job == nullptr) {
        DebugLog("Error! CTaskCaptureDecompressor::Run() a job command without a job");
        return;
    }
    if (job->outputPosition == nullptr) {
        // A set-up job with a null header clears the pointer, which turns the following blocks
        // away until the next set-up.
        captureHeader_ = job->captureHeader;
        // The cast makes the product unsigned: 65535 * 65535 = 4294836225 fits in 32 bits but
        // would overflow an int.
        if (captureHeader_ != nullptr)
            work_.BeginCapture(static_cast<uint32_t>(captureHeader_->leadingWidth) * captureHeader_->leadingHeight);
        return;
    }
    if (captureHeader_ == nullptr)
        return;  // no capture started: the block is ignored
    uint32_t bytes =
        Decompress(job->outputPosition, job->block, job->blockLength, job->last != 0, job->error, job->outputEnd);
    reply.object = bytes;
    reply.SetValue(job->error);
}

uint32_t CTaskCaptureDecompressor::Decompress(uint16_t* outputPosition, const uint8_t* block, uint32_t blockLength,
                                              bool last, uint8_t& error, uint16_t* outputEnd)
{
    bool failed = false;
    uint32_t bytes = work_.Decompress(outputPosition, block, blockLength, last, outputEnd, failed);
    error = failed ? 1 : 0;
    return bytes;
}
