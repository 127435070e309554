/*
 * Keeps named numeric debug keys and a text log for the whole program, and stores both under the
 * application support folder. Callers use the free functions at the end, which forward to
 * gDebugManager while it exists. A log line is formatted, then passes through WriteLogLine to the
 * log file, the list in memory and the stream factory. Keys live in two maps with lower-case
 * names: the active ones that lookups read, and the auto-load ones that mirror a file and become
 * active through LoadDefaultKeys. One mutex guards the maps, one the line list and callback, one
 * the log file and saved lines; where the last two are both needed, the file mutex is taken first.
 */
#include "core/foundation/DebugManager.h"

#include "core/foundation/CommandoStack.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManagerPrivate.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StringListArray.h"
#include "core/foundation/SystemUtilities.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Built during static initialisation and null until then. The null tests in the free functions
// cover calls made before that moment and after DestroyDebugManager.
CDebugManager* gDebugManager = new CDebugManager("Lumigrade.log");  // lives until exit
// Entry 36 starts at 1 (it holds the sharpener's colour blur back until it is cleared); every
// other entry at 0.
std::atomic<uint16_t> gDebugValues[kDebugValueCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

namespace {

using DebugManagerPrivate::kAutoLoadKey;
using DebugManagerPrivate::kAutoSaveKey;
using DebugManagerPrivate::kNoAutoRefreshKey;
// Holds the auto-load keys: SaveAutoLoadKeys writes it and ReadAutoLoadKeys falls back to it when
// the older file below is absent.
constexpr const char* kKeysFileName = "DebugKeys.xml";
// Older place of the auto-load keys. When it exists, ReadAutoLoadKeys prefers it, copies its keys
// to the file above and then deletes it.
constexpr const char* kAutoLoadKeysFileName = "DebugKeysAutoLoad.xml";
// Must stay in lower case, because CalibrationFileExists compares it with lower-cased file names.
constexpr const char* kCalibrationFileName = "calibration.txt";
constexpr const char* kLogsFolderName = "Logs";

// Formats into a fixed buffer, so a longer result is cut to kLineBufferSize - 1 characters.
std::string FormatLine(const char* format, va_list args)
{
    char buffer[CDebugManager::kLineBufferSize];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    // A negative count means a formatting error, after which the buffer content cannot be relied
    // on; the line becomes empty.
    if (n < 0)
        buffer[0] = 0;
    return buffer;
}

// Names keys that matter by their presence and not their number: they are not announced, and
// listings show them without a value. The comparison is exact, so the name must already be in
// lower case.
bool IsFlagKey(std::string_view name)
{
    return name == kAutoSaveKey || name == kNoAutoRefreshKey;
}

// The lower-case form of a key name in a stack buffer, so that a lookup allocates nothing
// for the names the program asks for; longer names fall back to a string.
class CLowerName {
public:
    explicit CLowerName(std::string_view name)
    {
        char* out = small_;
        // A name of 96 characters still fits the small buffer, since no terminating zero is
        // stored; one of 97 goes to the string.
        if (name.size() > sizeof small_) {
            large_.resize(name.size());
            out = large_.data();
        }
        for (size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            // Changes A to Z alone, independent of the locale, so bytes of accented UTF-8 letters
            // pass through as they are.
            out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        view_ = std::string_view(out, name.size());
    }
    // view_ points into this object's own buffer, so a copy would carry a view into the original
    // and dangle once that is gone.
    CLowerName(const CLowerName&) = delete;
    CLowerName& operator=(const CLowerName&) = delete;
    std::string_view View() const { return view_; }

private:
    char small_[96];
    std::string large_;
    std::string_view view_;
};

// Writes "YYYY-MM-DD hh:mm:ss[.mmm] +hhmm" for the log file.
std::string FormatStamp(const CDateTime& date, bool withMilliseconds)
{
    char text[64];
    if (withMilliseconds)
        std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d.%03u", date.GetYear(), date.GetMonth(),
                      date.GetDay(), date.GetHour(), date.GetMinute(), date.GetSecond(), date.GetMilliseconds());
    else
        std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", date.GetYear(), date.GetMonth(),
                      date.GetDay(), date.GetHour(), date.GetMinute(), date.GetSecond());
    // The offset is in seconds and a date without one is written as +0000. For example -12600 has
    // magnitude 12600, giving 3 hours and 1800 / 60 = 30 minutes, so " -0330".
    int offset = date.HasGMTOffset() ? date.GetGMTOffset() : 0;
    int magnitude = std::abs(offset);
    char zone[16];
    std::snprintf(zone, sizeof zone, " %c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return std::string(text) + zone;
}

// Set while this thread writes to the log file: a line logged from inside (for example by
// the folder creation while the file is being opened) goes to the list only, instead of
// recursing into the file writer.
thread_local bool tWritingLogFile = false;

// Clears the flag on every way out of the writer. It sets false instead of restoring an earlier
// value, which works because AppendToLogFile returns before creating a second scope on the same
// thread.
class CLogFileWriteScope {
public:
    CLogFileWriteScope() { tWritingLogFile = true; }
    ~CLogFileWriteScope() { tWritingLogFile = false; }
    CLogFileWriteScope(const CLogFileWriteScope&) = delete;
    CLogFileWriteScope& operator=(const CLogFileWriteScope&) = delete;
};

// Read access, unless the support folder's specification asks for reading without mapping.
CFileSpec SupportFileSpec(const char* name)
{
    CFileSpec spec = DebugManagerPrivate::SupportFile(name, GetApplicationSupportSpec().GetAccess());
    if (spec.GetAccess() != CFileSpec::kReadOnlyNoMap)
        spec.SetAccess(CFileSpec::kReadOnly);
    return spec;
}

// Returns null when there is no stream factory yet or the path is empty, so callers can treat both
// like a file that cannot be opened.
std::unique_ptr<CStream> OpenStream(CFileSpec spec)
{
    if (gStreamFactory == nullptr || spec.GetFullPath().empty())
        return nullptr;
    return gStreamFactory->NewFileStream(spec);
}

// Expects a stream from OpenStream, which implies that gStreamFactory is set. An empty stream, or
// one whose size does not fit the 32-bit length passed to the coder, gives null.
std::unique_ptr<CKeyCoder> ReadCoder(CStream& stream)
{
    uint64_t size = stream.GetSize();
    if (size == 0 || size > UINT32_MAX)
        return nullptr;
    stream.SetPosition(0);
    return gStreamFactory->NewKeyCoder(&stream, static_cast<uint32_t>(size));
}

// Writes the archive to the file whole or not at all: into "<path>.tmp" beside it, then
// renamed over it. False when the file cannot be written.
bool WriteCoderToFile(CKeyCoder& coder, const CFileSpec& target)
{
    if (gStreamFactory == nullptr || target.GetFullPath().empty())
        return false;
    CFileSpec temp((target.GetFullPath() + ".tmp").c_str(), CFileSpec::kReadWrite);
    {
        std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(temp);
        if (!stream || stream->IsReadOnly())
            return false;
        // A temporary file left by an interrupted save may be longer than the new archive; without
        // the truncation its tail would remain behind the new data.
        stream->SetSize(0);
        stream->SetPosition(0);
        if (coder.WriteToStream(*stream, false) != 0) {
            // The stream is closed before its file is removed. The target has not been touched at
            // this point, so the previous keys survive.
            stream.reset();
            std::remove(temp.GetFullPath().c_str());
            return false;
        }
        stream->Flush();
    }
    if (std::rename(temp.GetFullPath().c_str(), target.GetFullPath().c_str()) != 0) {
        DebugLog("Error! CDebugManager cannot replace %s: %s", target.GetFullPath().c_str(), std::strerror(errno));
        std::remove(temp.GetFullPath().c_str());
        return false;
    }
    return true;
}

}  // namespace

// Opens no file: the log file is opened by the first line that has to go into it, which leaves
// time for SetLogFileName to choose another name.
CDebugManager::CDebugManager(std::string logFileName)
    : listMutex_(CMutexMac::Create()),
      fileMutex_(CMutexMac::Create()),
      keyMutex_(CMutexMac::Create()),
      history_(std::make_unique<CCommandoStack>(kHistoryCapacity)),
      logFileName_(std::move(logFileName))
{
}

CDebugManager::~CDebugManager()
{
    CloseLogFile();
}

// Returns an owned copy because the view inside CLowerName ends with that object. Lookups use
// CLowerName directly to avoid this allocation.
std::string CDebugManager::LowerCaseName(std::string_view name)
{
    CLowerName lower(name);
    return std::string(lower.View());
}

int CDebugManager::RoundToInt(double value)
{
    return static_cast<int>(value > 0 ? value + 0.5 : value - 0.5);
}

// Keys --------------------------------------------------------------------------------------

void CDebugManager::SetValue(const std::string& name, bool announce, double value)
{
    std::string key = LowerCaseName(name);
    // Setting a key again replaces the whole entry, so its use count starts over at 0.
    sKeyEntry entry{value, 0};
    {
        CMutexProtector lock(keyMutex_.get());
        keys_.insert_or_assign(key, entry);
        // Stored under the lock so that the count follows the map; LookupValue reads it without
        // the lock.
        keyCount_.store(keys_.size(), std::memory_order_release);
    }
    // Announced after the key lock is released, because AddLine may run the log callback, and that
    // may look up keys itself.
    if (announce && !IsFlagKey(key))
        AddLine("     " + FormatKeyLine(key, entry));
}

// Leaves value untouched when the key is absent, and counts a use when it is found. HasKey and
// GetKeyInfo read the maps without counting.
bool CDebugManager::LookupValue(std::string_view name, double& value)
{
    // With no keys set, a lookup costs one atomic read, with no lock and no lower-casing, which
    // matters for code that asks often.
    if (keyCount_.load(std::memory_order_acquire) == 0)
        return false;
    CLowerName key(name);
    CMutexProtector lock(keyMutex_.get());
    auto it = keys_.find(key.View());
    if (it == keys_.end())
        return false;
    value = it->second.value;
    ++it->second.useCount;
    return true;
}

// Tests presence and not the number, so a key stored with value 0 is set. The test goes through
// LookupValue and therefore counts as a use.
bool CDebugManager::IsKeySet(std::string_view name)
{
    double ignored = 0;
    return LookupValue(name, ignored);
}

double CDebugManager::GetDouble(std::string_view name, double defaultValue)
{
    double value = defaultValue;
    if (IsKeySet(name))
        LookupValue(name, value);
    return value;
}

int CDebugManager::GetInt(std::string_view name, int defaultValue)
{
    double value = 0;
    if (IsKeySet(name) && LookupValue(name, value))
        return RoundToInt(value);
    return defaultValue;
}

// Lets the caller tell an absent key from one whose value equals a default: value is written only
// on success.
bool CDebugManager::LookupInt(std::string_view name, int& value)
{
    double number = 0;
    if (!LookupValue(name, number))
        return false;
    value = RoundToInt(number);
    return true;
}

void CDebugManager::RemoveKey(const std::string& name, bool announce)
{
    std::string key = LowerCaseName(name);
    bool erased = false;
    {
        CMutexProtector lock(keyMutex_.get());
        erased = keys_.erase(key) > 0;
        keyCount_.store(keys_.size(), std::memory_order_release);
    }
    if (erased && announce && !IsFlagKey(key))
        AddLine("     removed: " + key);
}

// Looks in the auto-load map or the active map without touching the use count, so asking does not
// change the reference counts shown in listings.
bool CDebugManager::HasKey(std::string_view name, bool fromAutoLoad)
{
    CLowerName key(name);
    CMutexProtector lock(keyMutex_.get());
    const KeyMap& map = fromAutoLoad ? autoLoadKeys_ : keys_;
    return map.find(key.View()) != map.end();
}

void CDebugManager::ClearActiveKeys()
{
    CMutexProtector lock(keyMutex_.get());
    keys_.clear();
    keyCount_.store(0, std::memory_order_release);
}

// Number parsing reads digits left to right: "," and "." are decimal separators, a "-"
// before the first digit toggles the sign, everything else is skipped. More than nine
// fraction digits give 0.
double CDebugManager::ParseNumber(std::string_view text)
{
    // All digits are gathered as one integer and divided at the end. For "-12,5" digits reaches
    // 125 and divisor 10, giving -12.5. A second separator changes nothing, so "1.2.3" gives 123 /
    // 100 = 1.23, and a "-" after a digit is skipped, so "12-3" gives 123.
    double digits = 0;
    double divisor = 1;
    int fractionDigits = 0;
    bool seenDigit = false;
    bool inFraction = false;
    bool negative = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            seenDigit = true;
            digits = digits * 10 + (c - '0');
            if (inFraction) {
                ++fractionDigits;
                // From the tenth fraction digit on, the divisor stops growing; the result is then
                // 0 in any case.
                if (fractionDigits <= 9)
                    divisor *= 10;
            }
        } else if (c == ',' || c == '.') {
            inFraction = true;
        } else if (c == '-' && !seenDigit) {
            negative = !negative;
        }
    }
    if (!seenDigit)
        return 0;
    double result = fractionDigits > 9 ? 0 : digits / divisor;
    return negative ? -result : result;
}

// Writes a decimal comma and at most ten fraction digits, without trailing zeros. For 12.5 scale
// becomes 10 and integerDigits 2; the digits 1 and 2 come out, then the comma, then 5 and nine
// zeros, which are stripped to leave "12,5".
std::string CDebugManager::FormatValue(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The small addend absorbs the rounding of the binary fraction (0.1 is 0.09999...).
    double a = std::fabs(value) + 5e-11;
    // Finds the power of ten of the leading digit, so that the loop below can peel off one digit
    // at a time from the left. Values below 1 keep one integer digit, the leading 0.
    int integerDigits = 1;
    double scale = 1;
    while (a >= scale * 10) {
        scale *= 10;
        ++integerDigits;
    }
    std::string text = value < 0 ? "-" : "";
    double rest = a / scale;
    for (int i = 0; i < integerDigits + 10; ++i) {
        if (i == integerDigits)
            text += ',';
        int digit = static_cast<int>(rest);
        // Rounding in the repeated multiplication can push a digit just outside 0 to 9, which
        // would otherwise produce a character that is no digit.
        digit = digit < 0 ? 0 : digit > 9 ? 9 : digit;
        text += static_cast<char>('0' + digit);
        rest = (rest - digit) * 10;
    }
    // The comma is present at this point and stops the stripping, so the zeros of 100 survive:
    // "100,0000000000" shrinks to "100," and then to "100".
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == ',')
        text.pop_back();
    return text;
}

std::string CDebugManager::FormatKeyLine(const std::string& name, const sKeyEntry& entry)
{
    if (IsFlagKey(name))
        return name;
    std::string line = name;
    // Pads to column 30, but with at least five spaces. A name of 6 characters gets 24 spaces; one
    // of 27 gets 5, moving its value to the right. The use count is aligned to column 50 in the
    // same way.
    line.append(line.size() + 5 <= 30 ? 30 - line.size() : 5, ' ');
    line += FormatValue(entry.value);
    if (entry.useCount != 0) {
        line.append(line.size() + 5 <= 50 ? 50 - line.size() : 5, ' ');
        line += "   Ref count: " + std::to_string(entry.useCount);
    }
    return line;
}

// Key files ---------------------------------------------------------------------------------

bool CDebugManager::LoadKeys(const CFileSpec& spec, bool add)
{
    std::unique_ptr<CStream> stream = OpenStream(spec);
    if (!stream) {
        AddLine("File not found: " + spec.GetFullPath());
        return false;
    }
    std::unique_ptr<CKeyCoder> coder = ReadCoder(*stream);
    if (!coder)
        return false;
    AddLine((add ? "Adding keys from file: " : "Loading keys from file: ") + spec.GetFullPath());
    if (!add) {
        ClearActiveKeys();
        AddLine("Debug setting cleared");
    }
    std::vector<std::string> names = coder->GetKeys();
    for (const std::string& name : names)
        SetValue(name, false, coder->GetDouble(name));
    coder.reset();
    ListKeys("a", "", "");
    ReportAutoFlags("");
    return !names.empty();
}

// Takes the key lock itself, so callers pass one of the two maps by reference without holding it.
// The lock covers the copy into the coder and not the slower file write. Use counts are not
// stored.
bool CDebugManager::WriteKeysFile(const KeyMap& keys, const CFileSpec& spec, size_t& written)
{
    written = 0;
    if (gStreamFactory == nullptr)
        return false;
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (!coder)
        return false;
    {
        CMutexProtector lock(keyMutex_.get());
        for (const auto& [name, entry] : keys) {
            coder->SetDouble(name, entry.value);
            ++written;
        }
    }
    return WriteCoderToFile(*coder, spec);
}

// False also when there was nothing to save: the file is then still written, with no keys in it.
bool CDebugManager::SaveKeys(const CFileSpec& spec)
{
    if (gStreamFactory == nullptr || spec.GetFullPath().empty()) {
        AddLine("File not found: " + spec.GetFullPath());
        return false;
    }
    size_t written = 0;
    if (!WriteKeysFile(keys_, spec, written)) {
        AddLine("File not found: " + spec.GetFullPath());
        return false;
    }
    AddLine("Keys saved in: " + spec.GetFullPath());
    return written > 0;
}

// Refills the auto-load map and leaves the active keys alone. On failure the map stays empty and
// autoLoadRequested false. The request is signalled by the presence of kAutoLoadKey in the file,
// whatever its value.
bool CDebugManager::ReadAutoLoadKeys(bool& autoLoadRequested)
{
    {
        CMutexProtector lock(keyMutex_.get());
        autoLoadKeys_.clear();
    }
    autoLoadRequested = false;
    CFileSpec oldFile = GetAutoLoadKeysSpec();
    std::unique_ptr<CStream> stream = OpenStream(oldFile);
    bool migration = stream != nullptr;
    if (!migration)
        stream = OpenStream(GetDebugKeysSpec());
    if (!stream)
        return false;
    std::unique_ptr<CKeyCoder> coder = ReadCoder(*stream);
    if (!coder)
        return false;
    size_t count = 0;
    {
        CMutexProtector lock(keyMutex_.get());
        for (const std::string& name : coder->GetKeys()) {
            // Names that differ only in case fall together here, and the later one wins.
            std::string key = LowerCaseName(name);
            autoLoadKeys_.insert_or_assign(key, sKeyEntry{coder->GetDouble(name), 0});
            if (key == kAutoLoadKey)
                autoLoadRequested = true;
            ++count;
        }
        // The older file implies the request by existing, so the marker is added for the new file
        // to carry it; an entry already read is kept.
        if (migration)
            autoLoadKeys_.try_emplace(kAutoLoadKey, sKeyEntry{});
    }
    if (migration) {
        autoLoadRequested = true;
        // Called after the key lock is released, since WriteKeysFile takes it again.
        bool saved = SaveAutoLoadKeys();
        stream.reset();
        // The old file goes only once its keys are safely in the new one.
        if (saved)
            gStreamFactory->DeleteFile(oldFile);
    }
    return count > 0;
}

int CDebugManager::LoadDefaultKeys(bool add)
{
    AddLine(add ? "Adding default keys " : "Loading default keys");
    if (!add) {
        ClearActiveKeys();
        AddLine("Debug setting cleared");
    }
    // Works on a copy because SetValue takes the key lock for each key. The marker itself is
    // skipped: it asks for loading and is no setting.
    KeyMap autoLoad;
    {
        CMutexProtector lock(keyMutex_.get());
        autoLoad = autoLoadKeys_;
    }
    for (const auto& [name, entry] : autoLoad) {
        if (name != kAutoLoadKey)
            SetValue(name, false, entry.value);
    }
    ListKeys("a", "", "");
    ReportAutoFlags("");
    return 0;
}

// Changes the stored set and its file; the active keys stay as they are until LoadDefaultKeys
// runs.
bool CDebugManager::SetAutoLoadValue(const std::string& name, double value)
{
    {
        CMutexProtector lock(keyMutex_.get());
        autoLoadKeys_.insert_or_assign(LowerCaseName(name), sKeyEntry{value, 0});
    }
    return SaveAutoLoadKeys();
}

bool CDebugManager::RemoveAutoLoadKey(const std::string& name)
{
    bool erased = false;
    {
        CMutexProtector lock(keyMutex_.get());
        erased = autoLoadKeys_.erase(LowerCaseName(name)) > 0;
    }
    return erased && SaveAutoLoadKeys();
}

bool CDebugManager::SaveAutoLoadKeys()
{
    CFileSpec spec = GetDebugKeysSpec();
    // GetDebugKeysSpec gives a spec for reading, so the access must be raised before writing.
    spec.SetAccess(CFileSpec::kReadWrite);
    size_t written = 0;
    return WriteKeysFile(autoLoadKeys_, spec, written) && written > 0;
}

bool CDebugManager::CalibrationFileExists()
{
    CFileSpec support = GetApplicationSupportSpec();
    if (gStreamFactory == nullptr || support.GetFullPath().empty())
        return false;
    for (const CFileSpec& file : gStreamFactory->DirectoryContents(support, {}, true, nullptr)) {
        if (LowerCaseName(file.ActualName(true)) == kCalibrationFileName)
            return true;
    }
    return false;
}

// Makes the stored keys active when the file asks for it and either the calibration file is
// present or the confirmation agrees. With the calibration file there, the question is not asked.
// With neither the file nor a confirmation function, nothing is loaded, so SetAutoLoadConfirmation
// has to come first.
void CDebugManager::RunStartupAutoLoad()
{
    bool requested = false;
    ReadAutoLoadKeys(requested);
    if (!requested)
        return;
    if (CalibrationFileExists() || (confirmAutoLoad_ && confirmAutoLoad_()))
        LoadDefaultKeys(false);
}

void CDebugManager::SetAutoLoadConfirmation(std::function<bool()> confirm)
{
    confirmAutoLoad_ = std::move(confirm);
}

void CDebugManager::GetKeyInfo(const std::string& name, bool fromAutoLoad, double& value, uint32_t& useCount)
{
    std::string key = LowerCaseName(name);
    // kNoValue is the answer both for an unknown key and for a key that carries no number.
    value = kNoValue;
    useCount = 0;
    if (IsFlagKey(key) || key == kAutoLoadKey)
        return;
    CMutexProtector lock(keyMutex_.get());
    const KeyMap& map = fromAutoLoad ? autoLoadKeys_ : keys_;
    auto it = map.find(key);
    if (it != map.end()) {
        value = it->second.value;
        useCount = it->second.useCount;
    }
}

// Returns a snapshot of names containing the filter, in either case; an empty filter matches all.
CDebugManager::KeyMap CDebugManager::GetAutoLoadKeys(const std::string& filter)
{
    std::string lower = LowerCaseName(filter);
    KeyMap result;
    CMutexProtector lock(keyMutex_.get());
    for (const auto& [name, entry] : autoLoadKeys_) {
        if (!lower.empty() && name.find(lower) == std::string::npos)
            continue;
        bool special = IsFlagKey(name) || name == kAutoLoadKey;
        result.emplace(name, special ? sKeyEntry{kNoValue, 0} : entry);
    }
    return result;
}

// Lists either the active keys or the names known to the help table. In the help table, the first
// string of an entry is its topic: "command" marks a command, and the commands argument picks
// which kind is returned. That argument has no effect on the active keys.
CDebugManager::KeyMap CDebugManager::GetKeyTable(const std::string& filter, bool fromHelpTable, bool commands)
{
    std::string lower = LowerCaseName(filter);
    KeyMap result;
    if (fromHelpTable) {
        if (!helpTable_)
            LoadHelp(true);
        if (!helpTable_)
            return result;
        CStringListArray::StringList names;
        helpTable_->GetNames(names);
        for (std::string stored : names) {
            std::string exact;
            CStringListArray::StringList* strings = helpTable_->Find(stored, &exact);
            // A leading "#" is not part of the key name: "#NoSIMD" is looked up and returned as
            // "nosimd".
            std::string name = LowerCaseName(exact.starts_with('#') ? exact.substr(1) : exact);
            std::string topic = strings != nullptr && !strings->empty() ? LowerCaseName(strings->front()) : "";
            bool isCommand = topic == "command";
            if (isCommand != commands)
                continue;
            if (!lower.empty() && name.find(lower) == std::string::npos && topic.find(lower) == std::string::npos)
                continue;
            // A documented key that is not set still appears, with kNoValue and no uses.
            sKeyEntry entry{kNoValue, 0};
            if (!IsFlagKey(name) && name != kAutoLoadKey) {
                CMutexProtector lock(keyMutex_.get());
                auto it = keys_.find(name);
                if (it != keys_.end())
                    entry = it->second;
            }
            result.emplace(name, entry);
        }
        return result;
    }
    CMutexProtector lock(keyMutex_.get());
    for (const auto& [name, entry] : keys_) {
        if (!lower.empty() && name.find(lower) == std::string::npos)
            continue;
        result.emplace(name, IsFlagKey(name) ? sKeyEntry{kNoValue, 0} : entry);
    }
    return result;
}

// Log ---------------------------------------------------------------------------------------

void CDebugManager::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    WriteLogLine(line, true);
}

// Like Log, but the line reaches the file only while autoSave_ is on; the list and the stream
// factory get it regardless.
void CDebugManager::Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    WriteLogLine(line, autoSave_.load());
}

void CDebugManager::AddFormattedLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    AddLine(line);
}

void CDebugManager::WriteLogLine(const std::string& text, bool writeToFile)
{
    if (writeToFile)
        AppendToLogFile(text);
    AddLine(text);
    if (gStreamFactory != nullptr)
        gStreamFactory->LogText(text);
}

// Expects the file mutex to be held. Appending keeps the lines of earlier runs, and the reported
// position becomes the starting size for the limit in AppendToLogFile.
bool CDebugManager::OpenLogFile()
{
    logFilePath_ = GetLogFilePath(logFileName_);
    if (logFilePath_.empty())
        return false;
    logFile_ = std::fopen(logFilePath_.c_str(), "a");
    if (logFile_ == nullptr)
        return false;
    long position = std::ftell(logFile_);
    logFileSize_ = position > 0 ? static_cast<uint64_t>(position) : 0;
    return true;
}

void CDebugManager::CloseLogFile()
{
    CMutexProtector lock(fileMutex_.get());
    if (logFile_ != nullptr)
        std::fclose(logFile_);
    logFile_ = nullptr;
}

void CDebugManager::AppendToLogFile(const std::string& text)
{
    if (tWritingLogFile)
        return;
    CMutexProtector lock(fileMutex_.get());
    // Declared after the lock, so the flag is cleared before the lock is released. It must be set
    // before OpenLogFile, whose folder check can log.
    CLogFileWriteScope scope;
    if (logFile_ == nullptr && !OpenLogFile())
        return;
    CDateTime now;
    GetCurrentDateTime(now);
    std::string line = FormatStamp(now, true) + "\t" + text + "\n";
    bool needHeader = !runHeaderWritten_;
    // An empty file is not rotated, so a single line above the limit is still written. The rename
    // replaces an earlier ".1" file, leaving one older generation.
    if (logFileSize_ > 0 && logFileSize_ + line.size() > kMaxLogFileSize) {
        std::fclose(logFile_);
        logFile_ = nullptr;
        std::string older = logFilePath_ + ".1";
        std::rename(logFilePath_.c_str(), older.c_str());
        if (!OpenLogFile())
            return;
        // Each file starts with the header, so that a reader knows the program and version.
        needHeader = true;
    }
    if (needHeader) {
        std::string header = "\n\n" + FormatStamp(now, false) + "\t" + GetBundleVersionText() + "\n";
        std::fputs(header.c_str(), logFile_);
        logFileSize_ += header.size();
        runHeaderWritten_ = true;
    }
    std::fwrite(line.data(), 1, line.size(), logFile_);
    // Flushed after each line so that the last lines are not lost in the buffer if the program
    // ends abruptly.
    std::fflush(logFile_);
    logFileSize_ += line.size();
}

// Cuts long text to the length that FormatLine allows, since some callers pass strings they built
// themselves, and drops the oldest lines beyond kMaxLogLines. The callback gets no text, just the
// notice of a change, and runs with the list lock held, so it must not wait for another thread
// that logs.
void CDebugManager::AddLine(const std::string& text)
{
    CMutexProtector lock(listMutex_.get());
    lines_.push_back(text.size() < kLineBufferSize ? text : text.substr(0, kLineBufferSize - 1));
    while (lines_.size() > kMaxLogLines)
        lines_.pop_front();
    if (!noAutoRefresh_.load() && callback_ != nullptr)
        callback_(callbackData_, kLogChanged, "", nullptr);
}

// Unlike AddLine, calls the callback even while automatic refresh is off.
void CDebugManager::CallLogCallback(int code, const char* text, void* pointer)
{
    CMutexProtector lock(listMutex_.get());
    if (callback_ != nullptr)
        callback_(callbackData_, code, text, pointer);
}

// Announces a change at once, so a new listener can show the lines already there. AddLine and
// CallLogCallback hold the same lock while calling, so after this returns neither is still running
// the old callback on another thread.
void CDebugManager::SetLogCallback(DebugLogCallback callback, uint64_t data)
{
    CMutexProtector lock(listMutex_.get());
    callback_ = callback;
    callbackData_ = data;
    if (callback_ != nullptr && !noAutoRefresh_.load())
        callback_(callbackData_, kLogChanged, "", nullptr);
}

int CDebugManager::NotifyLogCallback(const std::string& text)
{
    CMutexProtector lock(listMutex_.get());
    return callback_ != nullptr ? callback_(callbackData_, kLogText, text.c_str(), nullptr) : 0;
}

// Moves the oldest line to the saved lines and returns its index there, or -1 when the list is
// empty. File lock before list lock is also the order that arises when a line is logged during a
// file write; the reverse could deadlock.
int32_t CDebugManager::MoveLineToSaved()
{
    CMutexProtector fileLock(fileMutex_.get());
    CMutexProtector listLock(listMutex_.get());
    if (lines_.empty())
        return -1;
    savedLines_.push_back(std::move(lines_.front()));
    lines_.pop_front();
    return static_cast<int32_t>(savedLines_.size() - 1);
}

// Returns 1 when lines were written, 0 when there were none and -1 when the file cannot be opened.
// Opening comes first, so a failure leaves the lines in the list. Saved lines stay after the
// write, and a later save writes them again unless ClearSavedLines has run.
int CDebugManager::SaveLog(const CFileSpec& spec, bool append)
{
    CFileSpec target = spec;
    target.SetAccess(CFileSpec::kReadWrite);
    target.SetType(0x54455854);  // 'TEXT'
    std::unique_ptr<CStream> stream = OpenStream(target);
    if (!stream || stream->IsReadOnly()) {
        AddLine("File not found: " + target.GetFullPath());
        return -1;
    }
    while (MoveLineToSaved() >= 0) {
    }
    {
        CMutexProtector lock(fileMutex_.get());
        if (append) {
            stream->SetPosition(stream->GetSize());
        } else {
            stream->SetSize(0);
            stream->SetPosition(0);
        }
        if (savedLines_.empty())
            return 0;
        // Each line is followed by a zero byte and CR LF, as log viewers of the saved file expect.
        static const char kLineEnd[] = {0, 13, 10};
        for (const std::string& line : savedLines_) {
            stream->WriteBytes(line.data(), line.size());
            stream->WriteBytes(kLineEnd, sizeof kLineEnd);
        }
    }
    AddLine("Log saved in: " + target.GetFullPath());
    return 1;
}

int CDebugManager::SaveLogAs(const std::string& name, bool append, bool clear)
{
    std::string fileName = name.empty() ? "DebugLog.txt" : name;
    if (!name.empty()) {
        // Replaces an extension but leaves a dot in a folder name alone: "run.v2.log" becomes
        // "run.v2.txt", while "a.b/c" becomes "a.b/c.txt".
        size_t dot = fileName.rfind('.');
        if (dot != std::string::npos && fileName.find('/', dot) == std::string::npos)
            fileName.erase(dot);
        fileName += ".txt";
    }
    CFileSpec spec = SupportFileSpec(fileName.c_str());
    int result = SaveLog(spec, append);
    if (result == 1 && clear)
        ClearSavedLines();
    return result;
}

void CDebugManager::ClearSavedLines()
{
    {
        CMutexProtector lock(fileMutex_.get());
        savedLines_.clear();
    }
    AddLine("Log cleared!");
}

std::string CDebugManager::GetSavedLine(size_t index)
{
    CMutexProtector lock(fileMutex_.get());
    return index < savedLines_.size() ? savedLines_[index] : std::string();
}

void CDebugManager::SetLogFileName(const char* name)
{
    if (name == nullptr)
        return;
    CMutexProtector lock(fileMutex_.get());
    // Keeping the same name leaves the open file and its header state alone; a new name closes the
    // file, and the next line opens the new one and starts it with a header.
    if (logFileName_ == name)
        return;
    logFileName_ = name;
    if (logFile_ != nullptr)
        std::fclose(logFile_);
    logFile_ = nullptr;
    runHeaderWritten_ = false;
}

std::vector<std::string> CDebugManager::GetLogLines()
{
    CMutexProtector lock(listMutex_.get());
    return {lines_.begin(), lines_.end()};
}

void CDebugManager::ClearLogLines()
{
    CMutexProtector lock(listMutex_.get());
    lines_.clear();
}

// Free functions ----------------------------------------------------------------------------

void LaunchDebugManager(const char* logFileName)
{
    if (gDebugManager == nullptr)
        return;
    // The name is set before the first line is logged, so "Launching" goes to the chosen file.
    gDebugManager->SetLogFileName(logFileName);
    gDebugManager->Log("Launching");
    // Value 0 still makes the key set, because IsDebugKeySet tests presence.
    gDebugManager->SetValue("ksUnthreaded", true, 0);
}

// Other threads must have stopped using the manager, since the pointer is cleared only after the
// object is gone. Later calls to the free functions then do nothing or return their defaults.
void DestroyDebugManager()
{
    delete gDebugManager;
    gDebugManager = nullptr;
}

bool IsDebugKeySet(const char* name)
{
    return gDebugManager != nullptr && name != nullptr && gDebugManager->IsKeySet(name);
}

bool VectorCodeAllowed()
{
    // The key vetoes vector code by its presence, so setting it to 0 does not lift the veto.
    return GetSimdEnabled() && !IsDebugKeySet("nosimd");
}

// Gives 0 for an absent key as well as for a stored 0; IsDebugKeySet tells them apart.
double GetDebugValue(const char* name)
{
    return gDebugManager != nullptr && name != nullptr ? gDebugManager->GetDouble(name, 0) : 0;
}

// Formats the line itself because a variable argument list cannot be handed on to Log, which takes
// "..." too.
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
    gDebugManager->WriteLogLine(line, gDebugManager->IsAutoSaveOn());
}

// Gives "<support folder>/Logs/<name>", or an empty string when there is no support folder. The
// folder is checked before the file name is appended, while the spec still names the folder.
std::string GetLogFilePath(const std::string& logFileName)
{
    CFileSpec folder = GetApplicationSupportSpec();
    if (folder.GetFullPath().empty())
        return {};
    folder.AppendName(kLogsFolderName);
    if (gStreamFactory != nullptr)
        gStreamFactory->VerifyFolder(folder, true);
    folder.AppendName(logFileName.c_str());
    return folder.GetFullPath();
}

CFileSpec GetApplicationSupportSpec()
{
    return GetSupportFolderSpec();
}

CFileSpec GetDebugKeysSpec()
{
    return SupportFileSpec(kKeysFileName);
}

CFileSpec GetAutoLoadKeysSpec()
{
    return SupportFileSpec(kAutoLoadKeysFileName);
}
