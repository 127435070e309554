/*
 * Runs moire map requests on a task server and provides the task that computes one band of such a
 * map. A request is copied into a context; PrepareTask opens its progress, RunTask checks it and
 * hands it to the capture flow, and FinishTask closes the progress again. ProgressChanged passes
 * the running client's progress on and is also where a cancel by the requester is noticed.
 * RegisterMoireMaskTasks puts the server, context and band task behind factories, so the capture
 * flow can create them without naming the classes.
 */
#include "processing/noise/TaskServerProcessMoireMask.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/rawimage/RawImageFile.h"
#include "processing/core/CameraImageServices.h"

#include <algorithm>

namespace {

// Gives null both for a null client and for a client whose context is of another type, so one null
// test covers both cases.
CTaskContextProcessMoireMask* ContextOf(CTask* client)
{
    return client != nullptr ? dynamic_cast<CTaskContextProcessMoireMask*>(client->GetContext()) : nullptr;
}

}  // namespace

// The context shares ownership of the file, the correction and the map, but holds the flow and the
// progress as plain pointers, so those two must outlive the request.
CTaskContextProcessMoireMask::CTaskContextProcessMoireMask(const sMoireMaskRequest& request)
    : CTaskContext(kKind),
      fRawFile(request.fFile),
      fParams(request.fParams),
      fCaptureFlow(request.fFlow),
      fImageCorrection(request.fCorrection),
      fMode(request.fMode),
      fOutputMap(request.fMask),
      fSensitivity(request.fSensitivity),
      fSubsampling(request.fDecimation),
      fProgress(request.fProgress)
{
}

CTaskServerProcessMoireMask::CTaskServerProcessMoireMask() : CTaskServer(kKind, "Process MoireMask") {}

CTaskServerProcessMoireMask::~CTaskServerProcessMoireMask()
{
    // The thread must stop while this class's overrides still exist; in the base destructor a
    // virtual call would no longer reach them.
    StopThread();
}

int16_t CTaskServerProcessMoireMask::PrepareTask(CTask* client)
{
    CTaskContextProcessMoireMask* context = ContextOf(client);
    if (context == nullptr)
        DebugLog("context NULL in CTaskServerProcessMoireMask::PrepareTask");
    else if (context->fProgress != nullptr)
        context->fProgress->Start(1000, "ProcessMoireMask");
    fReportedProgress = 0;
    // A missing context is not refused here; RunTask finds it too and sends the error reply.
    return 0;
}

void CTaskServerProcessMoireMask::RunTask()
{
    CTaskContextProcessMoireMask* context = ContextOf(GetCurrentClient());
    if (context == nullptr) {
        DebugLog("context NULL in CTaskServerProcessMoireMask::RunTask");
        SendDone(kVarERROR);
        return;
    }
    // Tested before the raw file, so a request with both faults is answered with kVarInvalidParam.
    if (context->fSubsampling < 1 || context->fOutputMap == nullptr) {
        DebugLog("Error! CTaskServerProcessMoireMask::RunTask() subsampling %d or no map",
                 int(context->fSubsampling));
        SendDone(kVarInvalidParam);
        return;
    }
    // The requester waits for the done reply, so an unusable file still gets one.
    if (context->fRawFile == nullptr || !context->fRawFile->IsValid() || context->fCaptureFlow == nullptr) {
        DebugLog("Error! CTaskServerProcessMoireMask::RunTask() no usable raw file");
        SendDone(kVarERROR);
        return;
    }
    const sProcessParams params = context->fParams;
    const ResultCode result = context->fCaptureFlow->GenerateMoireMaskBands(
        params.fCrop, context->fMode, context->fRawFile, params, context->fImageCorrection.get(), context->fOutputMap,
        context->fSensitivity, context->fSubsampling, context->fProgress);
    SendDone(result);
}

void CTaskServerProcessMoireMask::FinishTask(CTask* client)
{
    CTaskContextProcessMoireMask* context = ContextOf(client);
    if (context == nullptr)
        DebugLog("context NULL in CTaskServerProcessMoireMask::FinishTask");
    else if (context->fProgress != nullptr)
        context->fProgress->Stop();
    fReportedProgress = 0;
}

void CTaskServerProcessMoireMask::ClientTaskRemoved(CTask* client)
{
    // Requests in another state are left alone, so their result and progress are not touched here.
    if (client == nullptr || client->GetState() != CTask::kWaiting)
        return;
    client->SetResult(kVarCancel);
    FinishTask(client);
}

void CTaskServerProcessMoireMask::ProgressChanged(float progress)
{
    CTask* client = GetCurrentClient();
    CTaskContextProcessMoireMask* context = ContextOf(client);
    if (context == nullptr) {
        DebugLog("context NULL in CTaskServerProcessMoireMask::ProgressChanged");
        return;
    }
    if (context->fProgress == nullptr)
        return;
    // The cancel flag is polled here, so this route acts on a cancel at the next progress report.
    if (context->fProgress->IsCancelled()) {
        client->Cancel(false);
        return;
    }
    // Reports of 0.4 and then 0.3 leave the fraction at 0.4; PrepareTask resets it for the next
    // request.
    fReportedProgress = std::max(fReportedProgress, double(progress));
    context->fProgress->SetFraction(fReportedProgress);
}

CTaskProcessMoireMask::CTaskProcessMoireMask(MoireBandWork work, CProgress* progress, int32_t band)
    : fWork(std::move(work)), fProgress(progress), fBand(band)
{
    SetName("Processing Moire Mask");
}

int CTaskProcessMoireMask::Run()
{
    // An empty work function ends the band as kVarERROR, and Run returns -1.
    const ResultCode result = fWork ? fWork(&fProgress) : kVarERROR;
    SetResult(result);
    return result == kVarOK ? 0 : -1;
}

void RegisterMoireMaskTasks()
{
    // The work is moved at each step, which avoids copying whatever the callable has captured.
    SetMoireBandTaskFactory([](MoireBandWork work, CProgress* progress, int32_t band) -> std::shared_ptr<CTask> {
        return std::make_shared<CTaskProcessMoireMask>(std::move(work), progress, band);
    });
    SetMoireMaskServerFactory([]() { return std::make_shared<CTaskServerProcessMoireMask>(); });
    SetMoireMaskContextFactory([](const sMoireMaskRequest& request) -> std::unique_ptr<CTaskContext> {
        return std::make_unique<CTaskContextProcessMoireMask>(request);
    });
}
