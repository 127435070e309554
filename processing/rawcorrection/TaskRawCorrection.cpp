/*
 * A worker loop borrows each work item by address, has the item's own calibration object correct
 * it and posts the address back, so the item must stay alive until the reply.
 */
#include "processing/rawcorrection/TaskRawCorrection.h"

#include "core/foundation/ThreadMessage.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

namespace RawCorrection {

CTaskRawCorrection::CTaskRawCorrection()
{
    SetName("Raw Correction");
}

int CTaskRawCorrection::Run()
{
    SetCurrentThreadName(GetName());
    CThreadMessage command;
    while (GetCommand(command, true)) {
        if (command.GetType() == CThreadMessage::kQuit)
            break;
        // Skipped commands get no reply, so a sender must not wait for one.
        if (command.GetType() != CThreadMessage::kWork || command.object == 0)
            continue;
        auto* item = reinterpret_cast<sQFWorkItem*>(command.object);
        const int32_t line = item->calibration->CorrectWorkItem(*item);
        CThreadMessage reply(CThreadMessage::kWork);
        reply.object = command.object;
        // Widening through int64_t keeps the sign: -1 travels as 0xFFFFFFFFFFFFFFFF, not
        // 0xFFFFFFFF.
        reply.SetValue(uint64_t(int64_t(line)));
        PostReply(reply);
    }
    return 0;
}

std::shared_ptr<CTask> NewRawCorrectionTask()
{
    return std::make_shared<CTaskRawCorrection>();
}

}  // namespace RawCorrection
