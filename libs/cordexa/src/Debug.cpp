/*
 * Writes the library's log lines to stderr and, when one is set, to a log file, and keeps the
 * thread names shown in them. The formatting functions build a line in a local buffer and pass it
 * to debug_print_raw, which does the output under gPrintLock. The level limits stderr only: an
 * open file receives lines of every level. Names live in a map with its own lock, which is
 * released before a line is printed.
 */
#include "cordexa/Debug.h"

#include "cordexa/Signals.h"
#include "Internal.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace Core {
namespace {

// Covers prefix, message and terminator together; a longer message is cut, not split.
constexpr size_t kLineSize = 1024;

// A line reaches stderr when its level is at most this value. At the default of 3, debug_print
// (level 4) and the packet dump (level 5) stay off stderr.
std::atomic<int> gLevel{3};
// The file is swapped and written under the print lock; the atomic lets the quick
// "is anything listening" checks run without it.
std::atomic<FILE*> gFile{nullptr};
std::mutex gPrintLock;

std::mutex gNamesLock;  // guards gNames
// Hold gNamesLock for as long as the returned reference is used. The local static is built on
// first use, so the map exists even for calls made during static initialisation.
std::map<pthread_t, std::string>& Names()
{
    static std::map<pthread_t, std::string> names;
    return names;
}

// Relaxed loads are enough because this only saves formatting work; debug_print_raw reads both
// values again under the lock.
bool Listening(int level)
{
    return gLevel.load(std::memory_order_relaxed) >= level || gFile.load(std::memory_order_relaxed) != nullptr;
}

// Formats prefix and message into one zeroed line buffer; false when either produced
// nothing (the line is then dropped).
bool FormatLine(char (&line)[kLineSize], int prefixLength, const char* format, va_list args)
{
    // snprintf returns the length it wanted, which a long thread name can push past the buffer.
    // Without this check the message would be written beyond the end of `line`.
    if (prefixLength <= 0 || static_cast<size_t>(prefixLength) >= kLineSize - 1)
        return false;
    const int messageLength = std::vsnprintf(line + prefixLength, kLineSize - static_cast<size_t>(prefixLength), format, args);
    return messageLength > 0;
}

}  // namespace

const char* library_version()
{
    return "1.0";
}

void debug_set_level(int level)
{
    gLevel.store(level);
}

int debug_get_level()
{
    return gLevel.load();
}

// A null path or a failed open leaves the current log file in use.
void debug_set_file(const char* path, const char* commandLine)
{
    if (path == nullptr)
        return;
    FILE* file = std::fopen(path, "w");
    if (file == nullptr)
        file = std::fopen(path, "w");
    if (file == nullptr)
        return;
    // The header is written before the file is published in gFile, so no log line can come ahead
    // of it.
    std::fprintf(file, "Compile time: %s %s\r\n", __DATE__, __TIME__);
    std::fprintf(file, "Command line: %s\r\n\r\n", commandLine != nullptr ? commandLine : "");
    std::fflush(file);
    std::lock_guard<std::mutex> lock(gPrintLock);
    // Exchange and close both happen under the print lock, so no thread can still be writing to
    // the old file.
    FILE* old = gFile.exchange(file);
    if (old != nullptr)
        std::fclose(old);
}

void debug_close_file()
{
    std::lock_guard<std::mutex> lock(gPrintLock);
    FILE* old = gFile.exchange(nullptr);
    if (old != nullptr)
        std::fclose(old);
}

void debug_print_raw(int level, const char* text)
{
    if (text == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gPrintLock);
    if (gLevel.load() >= level)
        std::fprintf(stderr, "%s\r\n", text);
    if (FILE* file = gFile.load()) {
        std::fprintf(file, "%s\r\n", text);
        // Flushing after each line keeps the log complete up to the last message if the process
        // dies.
        std::fflush(file);
    }
}

void debug_print(const char* format, ...)
{
    if (!Listening(4) || format == nullptr)
        return;
    char line[kLineSize] = {};
    const std::string name = thread_get_name();
    const int prefix = std::snprintf(line, sizeof line, "[%-20s] [%09u] >> ", name.c_str(), timestamp_get());
    va_list args;
    va_start(args, format);
    const bool ok = FormatLine(line, prefix, format, args);
    va_end(args);
    if (ok)
        debug_print_raw(4, line);
}

void debug_print_func(int level, const char* function, const char* format, ...)
{
    if (!Listening(level))
        return;
    // A null format is a request for a blank line, without prefix.
    if (format == nullptr) {
        debug_print_raw(level, "");
        return;
    }
    char line[kLineSize] = {};
    const int prefix = std::snprintf(line, sizeof line, "[<%d>, %-15.15s] [%09u] >> ", level,
                                     function != nullptr ? function : "", timestamp_get());
    va_list args;
    va_start(args, format);
    const bool ok = FormatLine(line, prefix, format, args);
    va_end(args);
    if (ok)
        debug_print_raw(level, line);
}

void debug_print_package(const char* function, const vnlm_sig_t* packet)
{
    if (packet == nullptr || !Listening(5))
        return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packet);
    // The 32-bit index decides the layout: with index 0 the payload starts at byte 14, otherwise
    // at byte 10. Byte 4 counts what follows it, so a value of 20 means 20 - 9 = 11 payload bytes
    // in the first case and 20 - 5 = 15 in the second.
    const uint32_t index = cordexa::ReadLE32(bytes + 5);
    const size_t payloadStart = index == 0 ? 14 : 10;
    const uint8_t payloadLength = static_cast<uint8_t>(bytes[4] - (index == 0 ? 9 : 5));
    std::string text = "Sgnl Or Ds ID Sq Ln   Payload (up to 30 chars)\r\n";
    char field[100];
    // The 39 blanks put the values under the header line: that is the prefix width with a
    // one-digit level and a ten-digit timestamp (6 + 15 + 3 + 10 + 5).
    std::snprintf(field, sizeof field, "%39s%4.4x %2.2x %2.2x %2.2x %2.2x %2.2x  ", "", vnlm_signal_id(bytes), bytes[2],
                  bytes[3], bytes[9], index, payloadLength);
    text += field;
    const size_t shown = payloadLength < 30 ? payloadLength : 30;
    for (size_t i = 0; i < shown; ++i) {
        std::snprintf(field, sizeof field, " %2.2x", bytes[payloadStart + i]);
        text += field;
    }
    debug_print_func(5, function, "%s", text.c_str());
}

void thread_set_name(const char* name)
{
    std::lock_guard<std::mutex> lock(gNamesLock);
    Names()[pthread_self()] = name != nullptr ? name : "";
}

// A thread without a name is entered under its id in hex. The result is a copy, so it stays valid
// after the lock is released.
std::string thread_get_name()
{
    std::lock_guard<std::mutex> lock(gNamesLock);
    auto& names = Names();
    const pthread_t self = pthread_self();
    auto it = names.find(self);
    if (it == names.end()) {
        char id[32];
        std::snprintf(id, sizeof id, "%lx", static_cast<unsigned long>(self));
        it = names.emplace(self, id).first;
    }
    return it->second;
}

void thread_sleep(uint32_t milliseconds)
{
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void thread_yield()
{
    std::this_thread::yield();
}

// Wall-clock milliseconds cut to 32 bits, so the value wraps to 0 about every 49.7 days.
uint32_t timestamp_get()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace Core

namespace cordexa {

// The log keeps the full name; only the system's copy is cut, since Linux rejects a longer name
// instead of shortening it.
void NameThread(const std::string& name)
{
    Core::thread_set_name(name.c_str());
    // The system keeps at most 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace cordexa
