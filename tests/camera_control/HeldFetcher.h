#pragma once
// A capture fetcher whose task never runs: announcements only queue, and the test (or the
// benchmark) fetches on its own thread.

#include "camera/control/Camera.h"
#include "camera/control/CaptureFetcher.h"

#include <memory>

namespace lgtest {

class CHeldFetcher : public CameraControl::CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    ~CHeldFetcher() override { StopTasks(); }
    void HoldTask() { fBusy = true; }
};

/// Makes `camera` a remote camera that takes its pictures by itself and fetches them through
/// a held fetcher, which the camera owns; the camera's own members are reached through its
/// test class. Returns the fetcher.
template <class Camera>
CHeldFetcher* MakeRemoteWithHeldFetcher(Camera& camera, CTaskManager* tasks)
{
    auto owned = std::make_unique<CHeldFetcher>(&camera, tasks);
    CHeldFetcher* fetcher = owned.get();
    fetcher->DeviceChanged();
    fetcher->HoldTask();
    camera.fCaptureFetcher = std::move(owned);
    camera.fStatus = 1;
    camera.fInitLevel = 0x10;
    camera.fCameraInitMark = true;
    camera.fCameraType = 200;
    camera.fCalibration = std::make_unique<sCameraCalibration>();
    return fetcher;
}

}  // namespace lgtest
