#pragma once
// RunParallel: a batch of independent jobs on a few named worker threads that live only as
// long as the batch, with the calling thread working too. For the codecs' strips: each job
// owns its output, so nothing but the job counter is shared.

#include <cstdint>
#include <functional>

/// The default width of a batch: the width set, else the processor count (at least 1).
uint32_t GetParallelWidth();
/// Sets the default width (0: the processor count again), for hosts that must leave
/// processors free, and for tests and benchmarks that compare widths. Any thread.
void SetParallelWidth(uint32_t threads);

/// Runs job(0) .. job(count - 1), each once, on at most threads threads (the caller's
/// included; 0 means GetParallelWidth()). Returns when every job has returned. Workers are
/// named after name (15 characters at most) and always joined; when the system refuses a
/// thread, the threads already running, or the caller alone, do the rest.
void RunParallel(uint32_t count, uint32_t threads, const char* name, const std::function<void(uint32_t)>& job);
