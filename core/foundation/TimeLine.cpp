/*
 * Reads the monotonic clock, sleeps, and turns recorded clock readings into a timing report. Steps
 * and pause marks share one list in call order, and Report walks it once, summing the pauses as it
 * goes.
 */
#include "core/foundation/TimeLine.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

uint64_t GetAbsoluteMilliseconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t GetTickMilliseconds()
{
    return static_cast<uint32_t>(GetAbsoluteMilliseconds());
}

void SleepMilliseconds(uint32_t milliseconds)
{
    timespec left {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // nanosleep stores the unslept time back into left, so a signal does not lengthen or shorten
    // the whole sleep.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

CTimeLine::CTimeLine(Clock clock) : clock_(clock != nullptr ? clock : GetTickMilliseconds)
{
    start_ = stop_ = clock_();
}

void CTimeLine::Start()
{
    start_ = clock_();
}

void CTimeLine::Stop()
{
    stop_ = clock_();
}

void CTimeLine::AddStep(const std::string& name)
{
    steps_.emplace_back(name, clock_());
}

void CTimeLine::Pause()
{
    if (!paused_)
        steps_.emplace_back(kPauseStart, clock_());
    paused_ = true;
}

void CTimeLine::Resume()
{
    if (paused_)
        steps_.emplace_back(kPauseEnd, clock_());
    paused_ = false;
}

// Example: start 100, step A at 150, pause 200 to 260, step B at 300, stop 400 gives A 50, B 300 -
// 60 - 100 = 140 and Total 240.
std::string CTimeLine::Report() const
{
    std::string report;
    uint32_t pauseStart = 0;
    uint32_t paused = 0;
    char piece[128];
    for (const auto& [name, time] : steps_) {
        if (name == kPauseStart) {
            pauseStart = time;
        } else if (name == kPauseEnd) {
            paused += time - pauseStart;
        } else {
            std::snprintf(piece, sizeof piece, " %s %u, ", name.c_str(), time - paused - start_);
            report += piece;
        }
    }
    // The constructor leaves both marks equal, and a later Start moves start_ up to or past stop_;
    // both cases measure up to now.
    uint32_t end = start_ < stop_ ? stop_ : clock_();
    std::snprintf(piece, sizeof piece, " Total %u", end - start_ - paused);
    return report + piece;
}
