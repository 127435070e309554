#pragma once
// The library's own diagnostics: a process-wide log with levels, an optional log file,
// hex dumps of signal packets, thread names for every line, a millisecond clock and
// sleeps. Nothing here reports errors: a line that cannot be formatted is dropped.

#include "cordexa/Cordexa.h"

#include <cstdint>
#include <string>

struct vnlm_sig_t;

namespace Core {

/// Sets the threshold for writing to standard error (initially 3; lines of level 4 and up
/// reach standard error only when the level is raised).
CORDEXA_EXPORT void debug_set_level(int level);
/// Current threshold.
CORDEXA_EXPORT int debug_get_level();
/// Opens `path` for writing (truncating) and writes the two header lines. A file opened
/// earlier is closed first. Does nothing when the file cannot be opened twice in a row.
CORDEXA_EXPORT void debug_set_file(const char* path, const char* commandLine);
/// Closes the log file if one is open.
CORDEXA_EXPORT void debug_close_file();
/// One line at level 4 with the thread-name prefix.
CORDEXA_EXPORT void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// One line at `level` with the level/function prefix.
CORDEXA_EXPORT void debug_print_func(int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// Writes a finished text at `level`: to standard error when the threshold allows, and
/// to the log file when one is open.
CORDEXA_EXPORT void debug_print_raw(int level, const char* text);
/// Hex dump of a version-1 tunnel frame at level 5.
CORDEXA_EXPORT void debug_print_package(const char* function, const vnlm_sig_t* packet);

/// Records the calling thread's name for the log; the system's thread name is left alone.
CORDEXA_EXPORT void thread_set_name(const char* name);
/// The calling thread's recorded name, or its identifier in hexadecimal.
CORDEXA_EXPORT std::string thread_get_name();
/// Sleeps `milliseconds`; 0 yields instead.
CORDEXA_EXPORT void thread_sleep(uint32_t milliseconds);
CORDEXA_EXPORT void thread_yield();
/// Wall-clock milliseconds since 1970, truncated to 32 bits.
CORDEXA_EXPORT uint32_t timestamp_get();

}  // namespace Core
