#pragma once
// CDebugManager: the process-wide store of debug keys and the log.
//
// Debug keys are case-insensitive names with a double value; a key is set when present,
// whatever its value. Log lines are formatted into 1000 bytes (longer texts are cut to 999)
// and the newest 500 are kept in memory.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define LG_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

class CDebugManager {
public:
    struct sKeyEntry {
        double value = 0;
        uint32_t useCount = 0;
    };

    static constexpr size_t kLineBufferSize = 1000;
    static constexpr size_t kMaxLogLines = 500;

    explicit CDebugManager(std::string logFileName);
    virtual ~CDebugManager();

    void SetValue(const std::string& name, bool announce, double value);
    bool IsKeySet(const std::string& name);
    bool LookupValue(const std::string& name, double& value);
    double GetDouble(const std::string& name, double defaultValue);
    int GetInt(const std::string& name, int defaultValue);
    void RemoveKey(const std::string& name, bool announce);
    bool HasKey(const std::string& name, bool fromAutoLoad);

    void Log(const char* format, ...) LG_PRINTF_FORMAT(2, 3);
    void Trace(const char* format, ...) LG_PRINTF_FORMAT(2, 3);
    void WriteLogLine(const std::string& text, bool writeToFile);
    virtual void AddLine(const std::string& text);

    /// A copy of the in-memory log, oldest line first.
    std::vector<std::string> GetLogLines();
    void ClearLogLines();

    static std::string LowerCaseName(const std::string& name);
    /// Rounds half away from zero, as integer reads of keys do.
    static int RoundToInt(double value);

private:
    std::string logFileName_;
    std::recursive_mutex listMutex_;  // guards lines_
    std::recursive_mutex keyMutex_;   // guards keys_
    std::list<std::string> lines_;
    std::map<std::string, sKeyEntry> keys_;
    std::map<std::string, sKeyEntry> autoLoadKeys_;
};

/// The single instance, created before any other code of the program runs.
extern CDebugManager* gDebugManager;

bool IsDebugKeySet(const char* name);
double GetDebugValue(const char* name);
/// Formats once and logs the finished text through the global instance.
void DebugLog(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
void DebugTrace(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
