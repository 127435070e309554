#pragma once
// The millisecond clock, sleeps, and CTimeLine: a stopwatch with named steps and pauses whose
// report goes into timing lines of the log.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// Milliseconds of the monotonic clock (CLOCK_MONOTONIC), which never jumps with the date.
uint64_t GetAbsoluteMilliseconds();
/// The low 32 bits of GetAbsoluteMilliseconds; differences stay right across a wrap.
uint32_t GetTickMilliseconds();
/// Suspends the calling thread for the given milliseconds.
void SleepMilliseconds(uint32_t milliseconds);

class CTimeLine {
public:
    using Clock = uint32_t (*)();
    static constexpr const char* kPauseStart = "##PAUSESTART##";
    static constexpr const char* kPauseEnd = "##PAUSEEND##";

    /// Starts and stops at now. The clock is GetTickMilliseconds unless one is given.
    explicit CTimeLine(Clock clock = GetTickMilliseconds);

    void Start();
    void Stop();
    void AddStep(const std::string& name);
    /// Marks a pause; a second Pause before Resume adds nothing.
    void Pause();
    /// Ends a pause; without one it adds nothing.
    void Resume();
    /// " <name> <ms>, " for every step (its time from the start, less the pauses before it),
    /// then " Total <ms>" up to the stop (or now when Stop was not called since the start).
    std::string Report() const;

private:
    Clock clock_;
    std::vector<std::pair<std::string, uint32_t>> steps_;
    uint32_t start_ = 0;
    uint32_t stop_ = 0;
    bool paused_ = false;
};
