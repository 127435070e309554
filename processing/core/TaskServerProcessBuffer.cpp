/*
 * Removes one dust spot per task through a replaceable service function. RunTask checks the task's
 * context, lets the service work on the context's own buffer and ends each path with SendDone;
 * FinishTask hands the spot, not the pixels, to the owner. All servers share the one service, and
 * each run takes its own copy under a mutex, so replacing it does not disturb a removal in
 * progress.
 */
#include "processing/core/TaskServerProcessBuffer.h"

#include "core/foundation/DebugManager.h"
#include "processing/core/CameraImageServices.h"

#include <mutex>

namespace {
std::mutex gDustMutex;  // guards gDustRemoval
DustRemovalService gDustRemoval;
}  // namespace

void SetDustRemovalService(DustRemovalService service)
{
    std::lock_guard<std::mutex> lock(gDustMutex);
    gDustRemoval = std::move(service);
}

DustRemovalService GetDustRemovalService()
{
    std::lock_guard<std::mutex> lock(gDustMutex);
    return gDustRemoval;
}

CTaskServerProcessBuffer::CTaskServerProcessBuffer(CCaptureFlowServices* owner)
    : CTaskServer(kKind, "Process Buffer"), fOwner(owner)
{
}

CTaskServerProcessBuffer::~CTaskServerProcessBuffer()
{
    // The worker runs this class's overrides, so it has to stop before this part of the object is
    // gone.
    StopThread();
}

void CTaskServerProcessBuffer::RunTask()
{
    CTask* client = GetCurrentClient();
    auto* context = client != nullptr ? dynamic_cast<CTaskContextProcessBuffer*>(client->GetContext()) : nullptr;
    // Dividing the buffer size avoids an overflow in width * height * 3. For 100 x 50 pixels,
    // 15000 samples give 50 rows and pass, 14999 give 49 and fail. The width is tested first, so
    // the division never meets a zero.
    if (context == nullptr || context->fDustPoint == nullptr || context->fWidth <= 0 || context->fHeight <= 0 ||
        context->fBuffer.size() / 3 / size_t(context->fWidth) < size_t(context->fHeight)) {
        DebugLog("Error! CTaskServerProcessBuffer::RunTask() no dust spot or no buffer of its size");
        SendDone(kVarERROR);
        return;
    }
    DustRemovalService removal = GetDustRemovalService();
    if (!removal) {
        DebugLog("Error! CTaskServerProcessBuffer::RunTask() no dust removal is registered");
        SendDone(kVarERROR);
        return;
    }
    std::vector<std::shared_ptr<CDustPointValues>> points = {context->fDustPoint};
    std::vector<uint16_t*> buffers = {context->fBuffer.data()};
    const ResultCode result = removal(buffers, context->fWidth, context->fHeight, points, 3);
    // The service may replace the spot or empty the list; the old spot stays if nothing comes
    // back.
    if (!points.empty() && points[0] != nullptr)
        context->fDustPoint = points[0];
    SendDone(result);
}

void CTaskServerProcessBuffer::FinishTask(CTask* client)
{
    auto* context = client != nullptr ? dynamic_cast<CTaskContextProcessBuffer*>(client->GetContext()) : nullptr;
    if (context == nullptr || client->GetState() != CTask::kFinished || fOwner == nullptr ||
        context->fDustPoint == nullptr)
        return;
    fOwner->DustRemoved(context->fFileSpec, *context->fDustPoint, context->fValue);
}

void CTaskServerProcessBuffer::ClientTaskRemoved(CTask* client)
{
    if (client == nullptr || client->GetState() != CTask::kWaiting)
        return;
    client->SetResult(kVarCancel);
    FinishTask(client);
}
