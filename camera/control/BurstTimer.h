#pragma once
// CBurstTimer: when each capture of a burst passed seven milestones between the camera's
// announcement and the end of the capture, printed as one table row per capture id. The
// camera keeps one only while the debug key "BurstTimer" is set; whoever marks a milestone
// first asks the camera for its timer.
//
// Threads: Mark runs on the device's event thread, the fetch task and the poll thread; the
// marks are guarded by fMutex.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class CBurstTimer {
public:
    enum eColumn : uint32_t {
        kDetected = 0,
        kFetchStart = 1,
        kFetchEnd = 2,
        kPreviewReady = 3,
        kCaptureReady = 4,
        kCaptureStart = 5,
        kCaptureDone = 6,
        kColumnCount = 7,
    };
    using tClock = std::function<uint32_t()>;

    /// The clock gives milliseconds; the tick clock unless one is given (tests).
    explicit CBurstTimer(tClock clock = nullptr);

    void Mark(uint32_t id, uint32_t column);
    /// Logs the table from the lowest to the highest marked id: a header line before the
    /// first row, one row per id with a Detected mark (seconds after the first mark; 0 for a
    /// missing column). With `clear`, the marks of every id that has a CaptureDone mark go.
    void Print(bool clear);

    size_t MarkCount();

private:
    struct sMark {
        uint32_t id;
        uint32_t time;
        uint32_t column;
    };

    tClock fClock;
    uint32_t fStartTime = 0;  // under fMutex
    std::mutex fMutex;        // guards fMarks and fStartTime
    std::vector<sMark> fMarks;
};
