#pragma once
// The kit's diagnostic output. Standard output belongs to the host protocol of the program that
// loads the kit, so every line goes to the standard error stream, or to a sink a test installs.

#include <functional>
#include <string>

namespace ObturaKit {

/// printf-style line (the format carries its own line end).
void Diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// `text`, the system's error text of the current errno, the error number and a line end.
void DiagErrno(const char* text);

/// Routes the diagnostic lines to `sink` instead of stderr; an empty function restores stderr.
void SetDiagnosticSink(std::function<void(const std::string&)> sink);

}  // namespace ObturaKit
