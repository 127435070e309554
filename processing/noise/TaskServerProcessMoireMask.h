#pragma once
// CTaskServerProcessMoireMask "Process MoireMask" (kind 12): builds the 16-bit moire map of an
// image, one request (CTaskContextProcessMoireMask) at a time on its own worker thread, through
// the capture flow's banded generation. Every request ends with exactly one done reply.

#include "core/foundation/Progress.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskServer.h"
#include "processing/core/MoireMaskServices.h"

#include <cstdint>
#include <memory>
#include <vector>

/// One moire-map request: the image, its parameters (the crop is the area to map), the flow
/// that generates it and the map to fill, sized by the requester.
class CTaskContextProcessMoireMask : public CTaskContext {
public:
    static constexpr int32_t kKind = 12;
    explicit CTaskContextProcessMoireMask(const sMoireMaskRequest& request);

    std::shared_ptr<CRawImageFile> fRawFile;
    sProcessParams fParams;
    CCaptureFlowServices* fCaptureFlow;
    std::shared_ptr<CImageCorrection> fImageCorrection;
    int32_t fMode;
    std::shared_ptr<std::vector<int16_t>> fOutputMap;
    int32_t fSensitivity;
    int32_t fSubsampling;
    CProgress* fProgress;
};

class CTaskServerProcessMoireMask : public CTaskServer {
public:
    static constexpr uint32_t kKind = 12;
    CTaskServerProcessMoireMask();
    ~CTaskServerProcessMoireMask() override;

    /// Starts the request's progress (1000, "ProcessMoireMask").
    int16_t PrepareTask(CTask* client) override;
    /// kVarERROR for a missing or unusable raw file, kVarInvalidParam for a subsampling below 1
    /// or no map, else the banded generation's result.
    void RunTask() override;
    /// Ends the request's progress.
    void FinishTask(CTask* client) override;
    /// A request removed while still waiting ends as cancelled, its progress closed.
    void ClientTaskRemoved(CTask* client) override;
    /// Forwards the client's progress to the requester, never backwards; a cancel from the
    /// requester cancels the running request.
    void ProgressChanged(float progress) override;

private:
    double fReportedProgress = 0;
};

/// "Processing Moire Mask": one band of a map request, on a thread of its own that the task
/// manager starts. It runs the band's work once with its own progress queue over the
/// request's progress, so a cancel of the request reaches it.
class CTaskProcessMoireMask : public CTask {
public:
    CTaskProcessMoireMask(MoireBandWork work, CProgress* progress, int32_t band);

    /// The band's result code becomes the task's result; 0 for kVarOK, -1 otherwise.
    int Run() override;
    int32_t GetBand() const { return fBand; }

private:
    MoireBandWork fWork;
    CTaskQueues fProgress;
    int32_t fBand;
};

/// Registers the server, context and band-task factories in the capture flow's slots.
void RegisterMoireMaskTasks();
