/*
 * Keeps one process-wide log state and appends text to a single file under a single lock. The
 * public calls, directly or through Append, fetch the state, take the lock and then touch the file
 * or its path. Opening happens on demand in a shared helper, so a caller may append without
 * calling Open first.
 */
#include "processing/seams/StitchLog.h"

#include "core/foundation/Mutex.h"
#include "core/image/GenImage.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

struct sStitchLogState {
    ~sStitchLogState()
    {
        if (file != nullptr)
            std::fclose(file);
    }
    std::unique_ptr<CXMutex> mutex = CMutexMac::Create();  // guards file, path and failed
    std::FILE* file = nullptr;
    std::string path;
    bool failed = false;
};

sStitchLogState& State()
{
    // Built on the first call, which the language runs once even with several threads, so the
    // mutex exists before anyone locks it.
    static sStitchLogState state;
    return state;
}

// Called with the lock held.
bool OpenLocked(sStitchLogState& state)
{
    if (state.file != nullptr)
        return true;
    // A failed open is final for the process: later calls stop here, without a retry or a second
    // warning.
    if (state.failed)
        return false;
    const std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty()) {
        state.failed = true;
        DebugLog("Warning! CStitchLog::Open() no dump folder: the stitch log is not written");
        return false;
    }
    const std::string path = folder + CStitchLog::kFileName;
    state.file = std::fopen(path.c_str(), "a+");
    if (state.file == nullptr) {
        state.failed = true;
        DebugLog("Warning! CStitchLog::Open() cannot open %s: the stitch log is not written", path.c_str());
        return false;
    }
    state.path = path;
    return true;
}

}  // namespace

bool CStitchLog::Open()
{
    sStitchLogState& state = State();
    CMutexProtector lock(state.mutex.get());
    return OpenLocked(state);
}

bool CStitchLog::Append(const std::string& text)
{
    sStitchLogState& state = State();
    CMutexProtector lock(state.mutex.get());
    if (!OpenLocked(state))
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), state.file) == text.size();
    // Flushed at once, so a line already appended is not lost in the buffer if the process ends
    // abruptly.
    std::fflush(state.file);
    return written;
}

bool CStitchLog::Printf(const char* format, ...)
{
    char line[CDebugManager::kLineBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return Append(line);
}

std::string CStitchLog::GetPath()
{
    sStitchLogState& state = State();
    CMutexProtector lock(state.mutex.get());
    return state.path;
}
