#pragma once
// The moire-mask task server, its task context and the band tasks of the banded mask
// generation are made by the noise-reduction layer. It registers its factories here at
// start-up; until it has, the capture flow logs the missing piece and goes on without it
// (no server, a refused "MoireMask" launch, bands run on local worker threads).
//
// The bands of one map request do not go to a task server: the request already occupies the
// one moire-mask server, so a band queued behind it would wait for the request that waits
// for the band. Each band past the first is a plain task on a thread of its own.

#include "core/foundation/ResultCode.h"
#include "processing/core/ProcessParams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CCaptureFlowServices;
class CImageCorrection;
class CProgress;
class CRawImageFile;
class CTask;
class CTaskContext;
class CTaskManager;
class CTaskQueues;
class CTaskServer;

/// What one moire-mask task works on. The mask is shared: the task fills it while the
/// requester keeps its own reference.
struct sMoireMaskRequest {
    std::shared_ptr<CRawImageFile> fFile;
    sProcessParams fParams;
    CCaptureFlowServices* fFlow = nullptr;
    std::shared_ptr<CImageCorrection> fCorrection;
    int32_t fMode = 0;
    std::shared_ptr<std::vector<int16_t>> fMask;
    int32_t fSensitivity = 0;
    int32_t fDecimation = 1;
    CProgress* fProgress = nullptr;
};

/// One band of the banded generation: runs the band with the given progress queue.
using MoireBandWork = std::function<ResultCode(CTaskQueues* progress)>;

/// A new moire-mask task server, added to the flow's task manager at start-up.
using MoireMaskServerFactory = std::function<std::shared_ptr<CTaskServer>()>;
/// The context of a "MoireMask" task for a request.
using MoireMaskContextFactory = std::function<std::unique_ptr<CTaskContext>(const sMoireMaskRequest& request)>;
/// A band task for band number `band` (1, 2, ...): a task whose Run does the work once with
/// its own progress queue (over `progress`, so that a cancel there reaches the band) and keeps
/// the result code as its result.
using MoireBandTaskFactory =
    std::function<std::shared_ptr<CTask>(MoireBandWork work, CProgress* progress, int32_t band)>;

/// Registers (empty: removes) a factory; any thread.
void SetMoireMaskServerFactory(MoireMaskServerFactory factory);
MoireMaskServerFactory GetMoireMaskServerFactory();
void SetMoireMaskContextFactory(MoireMaskContextFactory factory);
MoireMaskContextFactory GetMoireMaskContextFactory();
void SetMoireBandTaskFactory(MoireBandTaskFactory factory);
MoireBandTaskFactory GetMoireBandTaskFactory();

/// Runs every band of one map request and combines their results. Band 0 runs on the calling
/// thread; each other band is a band task that the manager starts on a thread of its own,
/// whose end (the quit message its thread posts) is read from the task's reply queue, at most
/// waitLimitMs each. Without a band-task factory or a manager, or when a task cannot be made
/// or started, that band runs on a local worker thread instead (logged). The result is
/// kVarCancel when the progress reports cancel after the bands, else the first failing band's
/// code in band order (kVarERROR for a band whose task did not end in time).
ResultCode RunMoireBands(CTaskManager* manager, const std::vector<MoireBandWork>& bands, CProgress* progress,
                         uint32_t waitLimitMs);
