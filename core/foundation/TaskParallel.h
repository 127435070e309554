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

/// Runs band(worker, top, bottom) over rows [first, end) in bands that cover each row once, on
/// at most threads threads as RunParallel (0: GetParallelWidth()); worker (0 .. threads - 1)
/// is never the same for two bands that run at once, for per-worker state. The bands are dealt
/// in row order, each a share of the rows still left (left / (2 x threads), rounded down to a
/// multiple of minRows, at least minRows; the last band may be shorter): the first are large,
/// so few band edges repeat work, and the last small, so the threads end close together on a
/// machine whose other work holds some of them up. Every top lies a multiple of minRows below
/// first (an even minRows keeps the rows of a Bayer mosaic in their pairs). Nothing runs when
/// end <= first.
void RunParallelBands(int32_t first, int32_t end, uint32_t threads, int32_t minRows, const char* name,
                      const std::function<void(uint32_t worker, int32_t top, int32_t bottom)>& band);
