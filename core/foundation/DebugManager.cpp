#include "core/foundation/DebugManager.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

std::string FormatLine(const char* format, va_list args)
{
    char buffer[CDebugManager::kLineBufferSize];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

CDebugManager* gDebugManager = new CDebugManager("Lumigrade.log");  // lives until exit

CDebugManager::CDebugManager(std::string logFileName) : logFileName_(std::move(logFileName)) {}

CDebugManager::~CDebugManager() = default;

// Names are compared as ASCII lower case: the C library's tolower is only defined for
// single bytes, and the names the program asks for are ASCII.
std::string CDebugManager::LowerCaseName(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

int CDebugManager::RoundToInt(double value)
{
    return static_cast<int>(value > 0 ? value + 0.5 : value - 0.5);
}

void CDebugManager::SetValue(const std::string& name, bool announce, double value)
{
    std::string key = LowerCaseName(name);
    std::lock_guard lock(keyMutex_);
    keys_[key] = sKeyEntry{value, 0};
    if (announce && key != "autosave" && key != "noautorefresh") {
        char line[kLineBufferSize];
        std::snprintf(line, sizeof line, "     %s = %g", key.c_str(), value);
        AddLine(line);
    }
}

bool CDebugManager::LookupValue(const std::string& name, double& value)
{
    std::string key = LowerCaseName(name);
    std::lock_guard lock(keyMutex_);
    auto it = keys_.find(key);
    if (it == keys_.end())
        return false;
    value = it->second.value;
    ++it->second.useCount;
    return true;
}

bool CDebugManager::IsKeySet(const std::string& name)
{
    double ignored = 0;
    return LookupValue(name, ignored);
}

double CDebugManager::GetDouble(const std::string& name, double defaultValue)
{
    double value = defaultValue;
    if (IsKeySet(name))
        LookupValue(name, value);
    return value;
}

int CDebugManager::GetInt(const std::string& name, int defaultValue)
{
    double value = 0;
    if (IsKeySet(name) && LookupValue(name, value))
        return RoundToInt(value);
    return defaultValue;
}

void CDebugManager::RemoveKey(const std::string& name, bool announce)
{
    std::string key = LowerCaseName(name);
    std::lock_guard lock(keyMutex_);
    bool erased = keys_.erase(key) > 0;
    if (erased && announce && key != "autosave" && key != "noautorefresh")
        AddLine("     removed: " + key);
}

bool CDebugManager::HasKey(const std::string& name, bool fromAutoLoad)
{
    std::string key = LowerCaseName(name);
    if (fromAutoLoad)
        return autoLoadKeys_.count(key) > 0;
    std::lock_guard lock(keyMutex_);
    return keys_.count(key) > 0;
}

void CDebugManager::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    WriteLogLine(line, true);
}

void CDebugManager::Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    WriteLogLine(line, false);
}

void CDebugManager::WriteLogLine(const std::string& text, bool /*writeToFile*/)
{
    AddLine(text);
}

void CDebugManager::AddLine(const std::string& text)
{
    std::lock_guard lock(listMutex_);
    lines_.push_back(text.size() < kLineBufferSize ? text : text.substr(0, kLineBufferSize - 1));
    while (lines_.size() > kMaxLogLines)
        lines_.pop_front();
}

std::vector<std::string> CDebugManager::GetLogLines()
{
    std::lock_guard lock(listMutex_);
    return {lines_.begin(), lines_.end()};
}

void CDebugManager::ClearLogLines()
{
    std::lock_guard lock(listMutex_);
    lines_.clear();
}

bool IsDebugKeySet(const char* name)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(name);
}

double GetDebugValue(const char* name)
{
    return gDebugManager != nullptr ? gDebugManager->GetDouble(name, 0) : 0;
}

void DebugLog(const char* format, ...)
{
    if (gDebugManager == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    gDebugManager->WriteLogLine(line, true);
}

void DebugTrace(const char* format, ...)
{
    if (gDebugManager == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    gDebugManager->WriteLogLine(line, false);
}
