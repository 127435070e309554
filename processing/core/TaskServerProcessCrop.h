#pragma once
// CTaskServerProcessCrop "Process Crop" (kind 8): renders one crop of a raw file per work
// item (CTaskContextProcessCrop) through CCameraImage::ProcessCrop into a 16-bit RGB buffer
// on its own worker thread, and hands the result to the capture flow or to the item's
// completion.

#include "core/foundation/TaskServer.h"

class CCameraImage;
class CCaptureFlowServices;

class CTaskServerProcessCrop : public CTaskServer {
public:
    static constexpr uint32_t kKind = 8;

    /// Renders with the capture flow's camera image; neither is owned.
    CTaskServerProcessCrop(CCaptureFlowServices* captureFlow, void* userData);
    /// Renders with the given camera image (not owned); results go to each item's completion.
    CTaskServerProcessCrop(CCameraImage* cameraImage, void* userData);
    ~CTaskServerProcessCrop() override;

    void RunTask() override;
    /// Hands the finished crop on (code 0 for a finished task, else its result) and frees
    /// the buffer.
    void FinishTask(CTask* client) override;
    /// A task removed while still waiting ends as cancelled: its result becomes kVarCancel
    /// and FinishTask runs for it.
    void ClientTaskRemoved(CTask* client) override;

private:
    CCaptureFlowServices* fCaptureFlow = nullptr;
    [[maybe_unused]] void* fUserData = nullptr;  // the owner's context, kept for it
    CCameraImage* fCameraImage = nullptr;
};
