/*
 * Runs the bands of a moire mask job side by side and merges their result codes into one. Bands go
 * to task threads when a manager and a band factory exist; the first band, and those whose task
 * cannot be made or started, run on local threads. The factories are process-wide slots behind one
 * mutex, to be set before the run that needs them.
 */
#include "processing/core/MoireMaskServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/TaskParallel.h"
#include "core/foundation/ThreadMessage.h"
#include "processing/core/CameraImageServices.h"

#include <chrono>
#include <mutex>

namespace {

std::mutex gMoireMutex;
MoireMaskServerFactory gServerFactory;
MoireMaskContextFactory gContextFactory;
MoireBandTaskFactory gBandFactory;

template <typename T>
void Store(T& slot, T value)
{
    std::lock_guard<std::mutex> lock(gMoireMutex);
    slot = std::move(value);
}

// Returns a copy, so the caller runs the factory outside the lock, and a factory may itself call
// these setters and getters without a deadlock.
template <typename T>
T Load(const T& slot)
{
    std::lock_guard<std::mutex> lock(gMoireMutex);
    return slot;
}

}  // namespace

void SetMoireMaskServerFactory(MoireMaskServerFactory factory) { Store(gServerFactory, std::move(factory)); }
MoireMaskServerFactory GetMoireMaskServerFactory() { return Load(gServerFactory); }
void SetMoireMaskContextFactory(MoireMaskContextFactory factory) { Store(gContextFactory, std::move(factory)); }
MoireMaskContextFactory GetMoireMaskContextFactory() { return Load(gContextFactory); }
void SetMoireBandTaskFactory(MoireBandTaskFactory factory) { Store(gBandFactory, std::move(factory)); }
MoireBandTaskFactory GetMoireBandTaskFactory() { return Load(gBandFactory); }

namespace {

// Reads the task's reply queue until the quit message its thread posts after Run, at most
// waitLimitMs in all; false when it did not come.
bool WaitForBandEnd(CTask& task, uint32_t waitLimitMs)
{
    CThreadMessageQueue* replies = task.GetReplyQueue();
    if (replies == nullptr)
        return false;
    // The deadline is fixed once, so other messages do not prolong the wait: with a limit of 1000
    // ms, a message after 300 ms leaves about 700.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
        CThreadMessage message;
        if (left.count() <= 0 || !replies->GetWithTimeout(message, uint32_t(left.count())))
            return false;
        if (message.GetType() == CThreadMessage::kQuit)
            return true;
    }
}

}  // namespace

ResultCode RunMoireBands(CTaskManager* manager, const std::vector<MoireBandWork>& bands, CProgress* progress,
                         uint32_t waitLimitMs)
{
    if (bands.empty())
        return kVarInvalidParam;
    // Without a manager the factory stays empty, which sends every band to the local threads.
    const MoireBandTaskFactory factory = manager != nullptr ? GetMoireBandTaskFactory() : nullptr;
    std::vector<std::shared_ptr<CTask>> tasks(bands.size());
    std::vector<size_t> local;
    for (size_t band = 1; band < bands.size(); ++band) {
        std::shared_ptr<CTask> task = factory ? factory(bands[band], progress, int32_t(band)) : nullptr;
        if (task != nullptr) {
            // The queues must be in place before the thread starts, since the reply queue is where
            // the end of the band is awaited.
            task->SetQueues(manager->CreateMessageQueue(), manager->CreateMessageQueue());
            if (manager->CreateThread(task) == 0) {
                tasks[band] = std::move(task);
                continue;
            }
            DebugLog("Error! RunMoireBands() band %d: its task did not start; it runs on a local thread", int(band));
        }
        local.push_back(band);
    }
    if (!factory && !local.empty())
        DebugLog("RunMoireBands() no band task; %d bands on local threads", int(local.size()));

    std::vector<ResultCode> results(bands.size(), kVarOK);
    RunParallel(uint32_t(local.size() + 1), uint32_t(local.size() + 1), "Moire band", [&](uint32_t index) {
        // Index 0 is band 0, the others go through the list. With four bands of which band 2 has a
        // task, local is {1, 3} and the indices 0, 1, 2 run bands 0, 1, 3. Each writes only its
        // own result, so no lock is needed.
        const size_t band = index == 0 ? 0 : local[index - 1];
        CTaskQueues queues(progress);
        results[band] = bands[band](&queues);
    });
    // Task bands are awaited one by one after the local ones are done. The limit applies to each
    // wait afresh, so two hanging tasks can take twice waitLimitMs.
    for (size_t band = 1; band < tasks.size(); ++band) {
        if (tasks[band] == nullptr)
            continue;
        if (WaitForBandEnd(*tasks[band], waitLimitMs)) {
            // Read only after the quit message, when Run is over and the result is final.
            results[band] = tasks[band]->GetResult();
        } else {
            // The task keeps itself alive on its thread; what its work uses is owned by the work.
            DebugLog("Error! RunMoireBands() band %d did not end within %u ms", int(band), waitLimitMs);
            results[band] = kVarERROR;
        }
        tasks[band].reset();
    }
    // A cancel outranks the band codes, so a band that failed because of it is not reported as an
    // error.
    if (progress != nullptr && progress->IsCancelled())
        return kVarCancel;
    // The lowest failing band decides, whichever failed first in time.
    for (ResultCode code : results) {
        if (code != kVarOK)
            return code;
    }
    return kVarOK;
}

// Ignores its arguments and reports an error, so that a caller does not take the missing maps for
// finished ones.
ResultCode CCaptureFlowServices::GenerateMoireMaskBands(const CXRect&, int32_t, const std::shared_ptr<CRawImageFile>&,
                                                        const sProcessParams&, CImageCorrection*,
                                                        const std::shared_ptr<std::vector<int16_t>>&, int32_t, int32_t,
                                                        CProgress*)
{
    DebugLog("Error! CCaptureFlowServices::GenerateMoireMaskBands() this flow makes no moire maps");
    return kVarERROR;
}
