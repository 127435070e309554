/*
 * Formats diagnostic lines and passes them to an installed sink, or to stderr if there is none.
 */
#include "ObturaDiagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ObturaKit {

namespace {

std::mutex gSinkLock;  // guards gSink
std::function<void(const std::string&)> gSink;

void Emit(const std::string& line)
{
    // The sink runs under this lock, so it must not call Diag or SetDiagnosticSink itself.
    std::lock_guard lock(gSinkLock);
    if (gSink)
        gSink(line);
    else
        std::fputs(line.c_str(), stderr);
}

}  // namespace

void Diag(const char* format, ...)
{
    char text[1000];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 999 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Emit(text);
}

void DiagErrno(const char* text)
{
    // Saved first, because later calls may change errno.
    const int error = errno;
    Diag("%s %s(%d)\n", text, std::strerror(error), error);
}

void SetDiagnosticSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard lock(gSinkLock);
    gSink = std::move(sink);
}

}  // namespace ObturaKit
