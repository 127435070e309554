#pragma once
// CTaskRawCorrection: the "Raw Correction" worker, a task thread that runs the middle
// stages of the streaming image correction for one line at a time.

#include "core/foundation/Task.h"

#include <memory>

namespace RawCorrection {

class CTaskRawCorrection : public CTask {
public:
    CTaskRawCorrection();
    /// Names the thread, then takes commands: 2 ends the loop; 4 carries an sQFWorkItem,
    /// whose lines it corrects in order (its stages, then the final ones behind them) before it
    /// replies with a type-4 message whose value is the line its stages finished (the item in
    /// object).
    int Run() override;
};

/// The factory the camera makes its worker with (queues and thread are the caller's).
std::shared_ptr<CTask> NewRawCorrectionTask();

}  // namespace RawCorrection
