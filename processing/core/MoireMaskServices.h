#pragma once
// The moire-mask task server, its task context and the band tasks of the banded mask
// generation are made by the noise-reduction layer. It registers its factories here at
// start-up; until it has, the capture flow logs the missing piece and goes on without it
// (no server, a refused "MoireMask" launch, bands run on local worker threads).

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
class CTaskContext;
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
/// The context of a band task that runs the work on a server of the task manager. The work
/// must be run exactly once; the band generation waits for it.
using MoireBandContextFactory = std::function<std::unique_ptr<CTaskContext>(MoireBandWork work)>;

/// Registers (empty: removes) a factory; any thread.
void SetMoireMaskServerFactory(MoireMaskServerFactory factory);
MoireMaskServerFactory GetMoireMaskServerFactory();
void SetMoireMaskContextFactory(MoireMaskContextFactory factory);
MoireMaskContextFactory GetMoireMaskContextFactory();
void SetMoireBandContextFactory(MoireBandContextFactory factory);
MoireBandContextFactory GetMoireBandContextFactory();
