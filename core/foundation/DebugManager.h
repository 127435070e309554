#pragma once
// CDebugManager: the process-wide store of debug keys, the log and the debug command
// interpreter.
//
// Debug keys are case-insensitive names (lower-cased as ASCII) with a double value and a use
// count; a key is set when present, whatever its value. Log lines are formatted into 1000
// bytes (longer texts are cut to 999); the newest 500 are kept in memory, and Log (Trace only
// while "autosave" is set) also appends them to "Lumigrade.log" in the "Logs" folder of the
// application support folder. That file is kept open and is renamed to "Lumigrade.log.1" when
// it grows past kMaxLogFileSize.
//
// Locks: the log-file mutex is always taken before the log-list mutex; the key mutex may be
// held while a line is added to the log list, never the other way round. So a log callback,
// which runs with the log-list mutex held, must not ask for keys.

#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define LG_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

class CCommandoStack;
class CKeyCoder;
class CStringListArray;

/// Told about log and help events: (callback data, event code, text, pointer). Codes: 0 the
/// log list changed, 1 a text for the viewer, 2 help file not found (quiet load), 3 help file
/// not saved (quiet save), 4 help file loaded (the pointer is the manager).
using DebugLogCallback = int (*)(uint64_t data, int code, const char* text, void* pointer);

/// One command line of the debug console, split into its parts (all lower case).
struct sDebugCommand {
    std::string command;
    std::string qualifiers;  // the letters of every "-" word before the name, without the "-"
    std::string name;
    std::string value;
};

class CDebugManager {
public:
    struct sKeyEntry {
        double value = 0;
        uint32_t useCount = 0;
    };
    /// Ordered by byte comparison; looked up with string views so that a lookup does not
    /// allocate.
    using KeyMap = std::map<std::string, sKeyEntry, std::less<>>;

    enum eLogEvent : int { kLogChanged = 0, kLogText = 1, kHelpNotFound = 2, kHelpNotSaved = 3, kHelpLoaded = 4 };

    static constexpr size_t kLineBufferSize = 1000;
    static constexpr size_t kMaxLogLines = 500;
    static constexpr size_t kHistoryCapacity = 50;
    /// Past this size the log file is renamed to "<name>.1" (replacing an older one) and a
    /// new file is begun, so a runaway loop cannot fill the disk.
    static constexpr uint64_t kMaxLogFileSize = 4 * 1024 * 1024;
    /// The value the key-editor tables give entries that have no meaningful value.
    static constexpr double kNoValue = 0.123456789;
    static constexpr size_t kMaxHelpPathLength = 499;

    explicit CDebugManager(std::string logFileName);
    CDebugManager(const CDebugManager&) = delete;
    CDebugManager& operator=(const CDebugManager&) = delete;
    virtual ~CDebugManager();

    // Keys.
    /// Inserts or replaces the key with {value, use count 0}; with announce adds its key line.
    void SetValue(const std::string& name, bool announce, double value);
    /// True when the key is present; counts one use.
    bool IsKeySet(std::string_view name);
    /// Writes the value and counts one use when present; otherwise leaves `value` alone.
    bool LookupValue(std::string_view name, double& value);
    /// The value when set, else the default. A hit counts two uses.
    double GetDouble(std::string_view name, double defaultValue);
    /// GetDouble rounded half away from zero.
    int GetInt(std::string_view name, int defaultValue);
    bool LookupInt(std::string_view name, int& value);
    bool FindInt(std::string_view name, int& value) { return LookupInt(name, value); }
    void RemoveKey(const std::string& name, bool announce);
    /// Presence without counting a use, in the active or the autoload keys.
    bool HasKey(std::string_view name, bool fromAutoLoad);

    // Key files.
    /// Reads a keys file into the active keys (replacing them unless add). True when the file
    /// held at least one key.
    bool LoadKeys(const CFileSpec& spec, bool add);
    /// Writes the active keys; true when at least one key was written.
    bool SaveKeys(const CFileSpec& spec);
    /// Reads "DebugKeysAutoLoad.xml" (then migrated into "DebugKeys.xml") or "DebugKeys.xml"
    /// into the autoload keys. True when at least one key was read.
    bool ReadAutoLoadKeys(bool& autoLoadRequested);
    /// Makes the autoload keys active. Always 0.
    int LoadDefaultKeys(bool add);
    bool SetAutoLoadValue(const std::string& name, double value);
    bool RemoveAutoLoadKey(const std::string& name);
    /// Writes the autoload keys to "DebugKeys.xml"; true when at least one key was written.
    bool SaveAutoLoadKeys();
    /// The start-up autoload: ReadAutoLoadKeys, then, when the file asks for it, the keys are
    /// made active at once when "Calibration.txt" lies in the support folder, otherwise only
    /// when the confirmation function answers yes (without one they stay inactive).
    void RunStartupAutoLoad();
    /// The question asked before the autoload keys are made active.
    void SetAutoLoadConfirmation(std::function<bool()> confirm);

    // Key tables for a key editor. Entries without a meaningful value carry kNoValue.
    void GetKeyInfo(const std::string& name, bool fromAutoLoad, double& value, uint32_t& useCount);
    KeyMap GetAutoLoadKeys(const std::string& filter);
    /// From the help table (documented keys, or with `commands` the documented commands),
    /// or else from the active keys; only names (or topics) containing the filter.
    KeyMap GetKeyTable(const std::string& filter, bool fromHelpTable, bool commands);

    // Numbers and key lines.
    /// Reads digits with "," or "." as separator, ignoring everything else; see the .cpp.
    static double ParseNumber(std::string_view text);
    /// The value with a decimal comma and at most ten fraction digits: 1,5  2  -0,5.
    static std::string FormatValue(double value);
    /// The name, padded to column 30, the value and, when used, the use count from column 50.
    static std::string FormatKeyLine(const std::string& name, const sKeyEntry& entry);
    /// ASCII lower case (other bytes are kept).
    static std::string LowerCaseName(std::string_view name);
    /// Rounds half away from zero, as integer reads of keys do.
    static int RoundToInt(double value);

    // Log.
    void Log(const char* format, ...) LG_PRINTF_FORMAT(2, 3);
    void Trace(const char* format, ...) LG_PRINTF_FORMAT(2, 3);
    /// Formats and adds the line to the in-memory list only.
    void AddFormattedLine(const char* format, ...) LG_PRINTF_FORMAT(2, 3);
    /// Appends the text to the log file when asked, then adds it to the list.
    void WriteLogLine(const std::string& text, bool writeToFile);
    /// Adds a line to the in-memory list (the newest 500 are kept) and tells the callback.
    virtual void AddLine(const std::string& text);
    void SetLogCallback(DebugLogCallback callback, uint64_t data);
    int NotifyLogCallback(const std::string& text);
    /// Moves the oldest line of the list to the saved lines: its index there, or -1.
    int32_t MoveLineToSaved();
    /// Moves every line to the saved lines and writes all saved lines to the file: 1 saved,
    /// 0 nothing to save, -1 the file did not open.
    int SaveLog(const CFileSpec& spec, bool append);
    /// SaveLog to "<name>.txt" ("DebugLog.txt" for an empty name) in the support folder.
    int SaveLogAs(const std::string& name, bool append, bool clear);
    void ClearSavedLines();
    std::string GetSavedLine(size_t index);
    /// Replaces the log file name when not null; the next line opens the new file.
    void SetLogFileName(const char* name);
    /// Closes the log file (the next line opens it again).
    void CloseLogFile();

    /// A copy of the in-memory log, oldest line first.
    std::vector<std::string> GetLogLines();
    void ClearLogLines();
    bool IsAutoSaveOn() const { return autoSave_.load(); }
    bool IsNoAutoRefreshOn() const { return noAutoRefresh_.load(); }

    // Command interpreter.
    /// Splits a line: lower case, leading ">" and " " stripped, then the words.
    static sDebugCommand ParseCommandLine(std::string_view line);
    /// Runs one console line; its answers go to the log list. -1 after an error line.
    int ExecuteCommand(const std::string& line);
    std::string GetCommandFromHistory(bool older);
    int ListKeys(const std::string& qualifiers, const std::string& name, const std::string& value);
    void ReportAutoFlags(const std::string& name);
    int ReportCommandError(const std::string& error, const std::string& command, const std::string& qualifiers,
                           const std::string& name, const std::string& value);

    // Help.
    void LoadHelp(bool quiet);
    void SaveHelp(bool quiet);
    /// The help folder: the relative folder named in "debugHelpPath" inside the support
    /// folder, or the resources folder when that file is absent or empty. Empty when the
    /// named folder is absolute or climbs out with "..".
    std::string ReadHelpPath();
    /// Stores a help folder relative to the support folder; false for an absolute path or
    /// one with a ".." component, or when the file cannot be written.
    bool WriteHelpPath(const std::string& path);
    /// kind: 0 key, 1 autoload key, 2 command. The help lines, each followed by "\n".
    std::string GetHelpText(const std::string& name, int kind, std::string& topic, double& value,
                            uint32_t& useCount);
    void SetHelpText(const std::string& name, const std::string& topic, const std::string& lines, bool isCommand);
    void RemoveHelpEntry(const std::string& name, bool isCommand);
    bool IsHelpEntryOfKind(const std::string& name, bool isCommand);

private:
    int SetCommand(const sDebugCommand& command);
    int UnsetCommand(const sDebugCommand& command);
    int LoadKeysCommand(const sDebugCommand& command);
    int SaveKeysCommand(const sDebugCommand& command);
    int AutoLoadCommand(const sDebugCommand& command);
    int SaveLogCommand(const sDebugCommand& command);
    int DebugValueCommand(const std::string& qualifiers, const std::string& text);
    int HelpCommand(const std::string& qualifiers, const std::string& name, const std::string& value);
    void CallLogCallback(int code, const char* text, void* pointer);
    void AppendToLogFile(const std::string& text);
    bool OpenLogFile();
    void ClearActiveKeys();
    bool CalibrationFileExists();
    /// Writes one of the key maps (taking the key mutex) as a keys file.
    bool WriteKeysFile(const KeyMap& keys, const CFileSpec& spec, size_t& written);

    DebugLogCallback callback_ = nullptr;  // guarded by listMutex_
    uint64_t callbackData_ = 0;            // guarded by listMutex_
    std::unique_ptr<CXMutex> listMutex_;   // guards lines_ and the callback
    std::unique_ptr<CXMutex> fileMutex_;   // guards the log file, savedLines_ and the names below
    std::unique_ptr<CXMutex> keyMutex_;    // guards keys_ and autoLoadKeys_
    std::unique_ptr<CCommandoStack> history_;
    std::list<std::string> lines_;
    std::vector<std::string> savedLines_;
    KeyMap keys_;
    // Lets a lookup answer "not set" without the mutex while no key is set at all.
    std::atomic<size_t> keyCount_{0};
    KeyMap autoLoadKeys_;
    std::unique_ptr<CStringListArray> helpTable_;  // used by one console caller at a time
    std::atomic<bool> autoSave_{false};
    std::atomic<bool> noAutoRefresh_{false};
    bool runHeaderWritten_ = false;  // guarded by fileMutex_
    std::string logFileName_;        // guarded by fileMutex_
    std::string logFilePath_;        // guarded by fileMutex_; empty until the file opened
    std::FILE* logFile_ = nullptr;   // guarded by fileMutex_
    uint64_t logFileSize_ = 0;       // guarded by fileMutex_
    std::function<bool()> confirmAutoLoad_;
};

/// The single instance, created before any other code of the program runs; it is never
/// destroyed by the program, so that code running at exit can still log.
extern CDebugManager* gDebugManager;

/// The 51 numeric debug values that the "gdebugvalue" command sets and a few stages read
/// as switches.
constexpr size_t kDebugValueCount = 51;
extern std::atomic<uint16_t> gDebugValues[kDebugValueCount];

/// When a name is given it replaces the log file name; then logs "Launching" and sets the
/// key "ksUnthreaded" to 0.
void LaunchDebugManager(const char* logFileName);
void DestroyDebugManager();
bool IsDebugKeySet(const char* name);
/// Whether processing may take its vector code paths: the program-wide vector switch is on
/// (GetSimdEnabled()) and the debug key "nosimd" is not set.
bool VectorCodeAllowed();
double GetDebugValue(const char* name);
/// Formats once and logs the finished text through the global instance.
void DebugLog(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
void DebugTrace(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
/// The path of the named log file in the "Logs" folder of the support folder (created when
/// missing); empty while the support folder is unknown.
std::string GetLogFilePath(const std::string& logFileName);
CFileSpec GetApplicationSupportSpec();
/// "DebugKeys.xml" / "DebugKeysAutoLoad.xml" in the support folder, for reading.
CFileSpec GetDebugKeysSpec();
CFileSpec GetAutoLoadKeysSpec();
