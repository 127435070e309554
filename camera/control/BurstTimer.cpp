/*
 * Marks from several threads collect in one list, stamped relative to the first mark stored, and a
 * print pass turns that list into rows. Printing first takes the id range and start time under the
 * lock, then locks again for each id and logs with the lock released, so marking threads are held
 * up only briefly. Clearing removes finished ids but keeps the start time, so later rows stay on
 * the same time base.
 */
#include "camera/control/BurstTimer.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>

// Calling an empty std::function throws, so a missing clock is replaced here.
CBurstTimer::CBurstTimer(tClock clock) : fClock(clock ? std::move(clock) : tClock(GetTickMilliseconds)) {}

void CBurstTimer::Mark(uint32_t id, uint32_t column)
{
    const uint32_t now = fClock();
    std::lock_guard<std::mutex> lock(fMutex);
    if (fStartTime == 0)
        fStartTime = now;
    fMarks.push_back({id, now, column});
}

size_t CBurstTimer::MarkCount()
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fMarks.size();
}

void CBurstTimer::Print(bool clear)
{
    if (gDebugManager == nullptr)
        return;
    uint32_t first = UINT32_MAX;
    uint32_t last = 0;
    uint32_t start = 0;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const sMark& mark : fMarks) {
            first = std::min(first, mark.id);
            last = std::max(last, mark.id);
        }
        start = fStartTime;
    }
    if (last < first)
        return;
    bool headerDone = false;
    // The counter is 64 bits wide because a 32-bit one could never pass a last id of UINT32_MAX.
    for (uint64_t id = first; id <= last; ++id) {
        uint32_t times[kColumnCount] = {};
        bool present[kColumnCount] = {};
        {
            std::lock_guard<std::mutex> lock(fMutex);
            for (const sMark& mark : fMarks) {
                if (mark.id == id && mark.column < kColumnCount) {
                    times[mark.column] = mark.time;  // a later mark of a column wins
                    present[mark.column] = true;
                }
            }
        }
        if (present[kDetected]) {
            if (!headerDone) {
                DebugLog("CBurstTimer Detected FetchStart FetchEnd PreviewReady CaptureReady CaptureStart CaptureDone");
                headerDone = true;
            }
            double seconds[kColumnCount] = {};
            for (uint32_t c = 0; c < kColumnCount; ++c) {
                // Differences of the 32-bit tick clock stay right across its wrap.
                const int32_t delta = int32_t(times[c] - start);
                // Mark reads the clock before it locks, so a time can lie slightly before the
                // stored start; it prints as 0.
                seconds[c] = present[c] && delta >= 0 ? delta * 0.001 : 0.0;
            }
            DebugLog("   %8u %8.3f   %8.3f %8.3f     %8.3f     %8.3f     %8.3f    %8.3f", unsigned(id), seconds[0],
                     seconds[1], seconds[2], seconds[3], seconds[4], seconds[5], seconds[6]);
        }
        // An id without a Detected mark prints no row but is still cleared here.
        if (clear && present[kCaptureDone]) {
            std::lock_guard<std::mutex> lock(fMutex);
            std::erase_if(fMarks, [id](const sMark& mark) { return mark.id == id; });
        }
    }
}
