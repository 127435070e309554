#pragma once
// A capture fetcher whose task never runs: announcements only queue, and the test (or the
// benchmark) fetches on its own thread.

#include "camera/control/CaptureFetcher.h"

namespace lgtest {

class CHeldFetcher : public CameraControl::CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    ~CHeldFetcher() override { StopTasks(); }
    void HoldTask() { fBusy = true; }
};

}  // namespace lgtest
