/*
 * Keeps one open log per path and writes whole lines to it. Open finds or creates the log under
 * the registry lock, and Print then takes only that log's own lock.
 */
#include "core/image/PassLog.h"

#include "core/foundation/DebugManager.h"
#include "platform/paths/Paths.h"

#include <cstdarg>
#include <map>
#include <vector>

namespace {

// Logs by path, so that passes running at the same time share one file and one lock.
std::mutex gRegistryLock;  // guards gRegistry
// Weak pointers, so a log closes its file when its last user lets go; Open replaces the expired
// entry.
std::map<std::string, std::weak_ptr<CPassLog>> gRegistry;

}  // namespace

std::shared_ptr<CPassLog> CPassLog::Open(const std::string& fileName)
{
    const std::string folder = Paths::LogsFolder();
    if (!Paths::MakeFolders(folder)) {
        DebugTrace("Error! CPassLog::Open() cannot make %s", folder.c_str());
        return nullptr;
    }
    const std::string path = folder + "/" + fileName;
    // Held through the opening, so two threads cannot both open the same path.
    std::lock_guard<std::mutex> guard(gRegistryLock);
    auto found = gRegistry.find(path);
    if (found != gRegistry.end()) {
        if (std::shared_ptr<CPassLog> log = found->second.lock())
            return log;
    }
    FILE* file = std::fopen(path.c_str(), "a+");
    if (file == nullptr) {
        DebugTrace("Error! CPassLog::Open() cannot open %s", path.c_str());
        return nullptr;
    }
    auto log = std::make_shared<CPassLog>(sOpenKey{}, path, file);
    gRegistry[path] = log;
    return log;
}

CPassLog::~CPassLog()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void CPassLog::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring call uses up its argument list, so it gets a copy.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Two extra places, for an added newline and the terminator.
    std::vector<char> text(size_t(length > 0 ? length : 0) + 2);
    if (length > 0)
        std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    size_t n = length > 0 ? size_t(length) : 0;
    if (n == 0 || text[n - 1] != '\n')
        text[n++] = '\n';
    std::lock_guard<std::mutex> guard(lock_);
    std::fwrite(text.data(), 1, n, file_);
    std::fflush(file_);
}
