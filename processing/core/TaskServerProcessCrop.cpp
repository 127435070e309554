/*
 * Renders one crop per task into a buffer held by the task's context, then mirrors and scales the
 * samples in place. In RunTask one result code runs through the steps, and each goes ahead only
 * while it is still kVarOK, so the first failure decides the outcome. FinishTask passes the buffer
 * to the capture flow or the completion and frees it right after, so a receiver must take what it
 * needs during the call. The camera image pointer is fetched once, at construction, and must stay
 * valid while tasks run.
 */
#include "processing/core/TaskServerProcessCrop.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskContexts.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/CameraImageServices.h"
#include "processing/core/ProcessParams.h"

#include <limits>

namespace {

// Each pixel's three samples, row by row, from right to left.
void MirrorRows(std::vector<uint16_t>& buffer, size_t width, size_t height)
{
    // The width must be at least 1, since width - 1 would wrap at 0; RunTask rejects empty crops
    // before this. A width of 4 swaps pixels 0 and 3, then 1 and 2; with 5, pixel 2 stays.
    for (size_t y = 0; y < height; ++y) {
        uint16_t* row = buffer.data() + y * width * 3;
        for (size_t a = 0, b = width - 1; a < b; ++a, --b)
            for (size_t s = 0; s < 3; ++s)
                std::swap(row[a * 3 + s], row[b * 3 + s]);
    }
}

// The chain renders 14 bits; the finished crop is 16 bits. Samples above 14 bits saturate
// instead of wrapping.
void ShiftToSixteenBits(std::vector<uint16_t>& buffer)
{
    // The largest 14-bit sample, 16383, becomes 65532, while 16384 and above become 65535; a plain
    // shift would turn 16384 into 0.
    for (uint16_t& sample : buffer)
        sample = sample > 0x3FFF ? uint16_t(0xFFFF) : uint16_t(sample << 2);
}

}  // namespace

// Without a capture flow there is no camera image either, and RunTask then ends its tasks with an
// error.
CTaskServerProcessCrop::CTaskServerProcessCrop(CCaptureFlowServices* captureFlow, void* userData)
    : CTaskServer(kKind, "Process Crop"),
      fCaptureFlow(captureFlow),
      fUserData(userData),
      fCameraImage(captureFlow != nullptr ? captureFlow->GetCameraImage() : nullptr)
{
}

// fCaptureFlow keeps its null default, which is what makes FinishTask use the item's completion.
CTaskServerProcessCrop::CTaskServerProcessCrop(CCameraImage* cameraImage, void* userData)
    : CTaskServer(kKind, "Process Crop"), fUserData(userData), fCameraImage(cameraImage)
{
}

CTaskServerProcessCrop::~CTaskServerProcessCrop()
{
    // Stops the worker while the overrides and members it uses still exist.
    StopThread();
}

void CTaskServerProcessCrop::RunTask()
{
    CTask* client = GetCurrentClient();
    auto* context = client != nullptr ? dynamic_cast<CTaskContextProcessCrop*>(client->GetContext()) : nullptr;
    if (context == nullptr || context->fProcessParams == nullptr) {
        DebugLog("Error! CTaskServerProcessCrop::RunTask() no crop to render");
        SendDone(kVarERROR);
        return;
    }
    // The progress object and its step counter reach every stage, so a cancel stops the
    // running render.
    CProgressBackground progress(this);
    CTaskQueues queues(&progress);
    // The render gets a copy, so what it changes in this record does not show in the one
    // FinishTask reports.
    sProcessParams params = *context->fProcessParams;
    const CXRect rect = params.fCrop;
    ResultCode result = kVarOK;
    if (rect.IsEmpty()) {
        DebugLog("Error! CTaskServerProcessCrop::RunTask() empty crop %s", rect.ToString().c_str());
        result = kVarERROR;
    }
    const size_t width = result == kVarOK ? size_t(rect.GetWidth()) : 0;
    const size_t height = result == kVarOK ? size_t(rect.GetHeight()) : 0;
    // The image takes 32-bit sizes, and the last test keeps width * height * 3 from overflowing.
    // Its division by the height is reached only with kVarOK, when the crop is not empty.
    if (result == kVarOK && (width > std::numeric_limits<uint32_t>::max() || height > std::numeric_limits<uint32_t>::max() ||
                             width > std::numeric_limits<size_t>::max() / 3 / height)) {
        DebugLog("Error! CTaskServerProcessCrop::RunTask() crop %s too large", rect.ToString().c_str());
        result = kVarERROR;
    }
    std::shared_ptr<CRawImageFile> file;
    // A task that brings its own last filter does not open the file; ProcessCrop then receives a
    // null file.
    if (result == kVarOK && context->fLastFilter == nullptr) {
        file = std::make_shared<CRawImageFile>(context->fFileSpec, false);
        if (file->IsOpenFailed() || !file->IsValid()) {
            DebugLog("Error! CTaskServerProcessCrop::RunTask() %s cannot be opened",
                     context->fFileSpec.GetFullPath().c_str());
            result = kVarInvalidRaw;
            file.reset();
        }
    }
    if (result == kVarOK && context->fRawDescription == nullptr) {
        DebugLog("rawDescription NULL inCTaskServerProcessCrop::RunTask()");
        result = kVarInvalidBSd;
    }
    if (result == kVarOK && fCameraImage == nullptr) {
        DebugLog("Error! CTaskServerProcessCrop::RunTask() no camera image");
        result = kVarERROR;
    }
    if (result == kVarOK) {
        // Sized before data() is taken, because the output image is built on that memory: the
        // vector must not be resized until the render is over. Samples the render leaves unwritten
        // stay 0.
        context->fOutput.assign(width * height * 3, 0);
        CBufferedImage output(uint32_t(width), uint32_t(height), 3, 0, context->fOutput.data(), false);
        const ResultCode rendered =
            fCameraImage->ProcessCrop(rect, fCaptureFlow, &output, file, context->fRawDescription, params,
                                      context->fCorrection.get(), &queues, context->fLinearOnly, nullptr,
                                      context->fLastFilter);
        if (rendered == kVarOK) {
            // Mirroring moves whole pixels and the shift below scales single samples, so neither
            // depends on the other's order.
            if (params.fMirror && params.fOutputMode != 3)
                MirrorRows(context->fOutput, width, height);
            // Linear crops and crops without a correction keep the sample range the render gave
            // them.
            if (context->fCorrection != nullptr && !context->fLinearOnly)
                ShiftToSixteenBits(context->fOutput);
        } else {
            result = kVarInvalidBSd;
        }
    }
    // A cancel outranks both success and an error found earlier. Whatever the failure, the buffer
    // is emptied, so no partly rendered crop is handed on.
    const ResultCode code = progress.IsCancelled() ? kVarCancel : result;
    if (code != kVarOK)
        context->fOutput.clear();
    SendDone(code);
}

void CTaskServerProcessCrop::FinishTask(CTask* client)
{
    auto* context = client != nullptr ? dynamic_cast<CTaskContextProcessCrop*>(client->GetContext()) : nullptr;
    if (context == nullptr)
        return;
    const ResultCode code = client->GetState() == CTask::kFinished ? kVarOK : client->GetResult();
    const CXRect rect = context->fProcessParams != nullptr ? context->fProcessParams->fCrop : CXRect();
    // The capture flow takes precedence: with one present, the item's completion is not called.
    // Failed and cancelled tasks are reported too, so the receiver must check the code before it
    // uses the buffer.
    if (fCaptureFlow != nullptr)
        fCaptureFlow->CropProcessed(context->fFileSpec, rect, context->fOutput, code, context->fProcessParams.get(),
                                    client->GetId(), context->fCacheId);
    else if (context->fCompletion)
        context->fCompletion(context->fFileSpec, rect, context->fOutput, code, context->fProcessParams.get(),
                             client->GetId(), context->fCacheId);
    context->fOutput.clear();
    // clear() alone would keep the memory allocated for as long as the context lives.
    context->fOutput.shrink_to_fit();
}

void CTaskServerProcessCrop::ClientTaskRemoved(CTask* client)
{
    if (client == nullptr || client->GetState() != CTask::kWaiting)
        return;
    // Set before FinishTask, which reads the result of a task that did not finish.
    client->SetResult(kVarCancel);
    FinishTask(client);
}
