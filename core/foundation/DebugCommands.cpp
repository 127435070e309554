// The debug console's command language and the help table of CDebugManager. Every answer
// goes to the in-memory log list only.
#include "core/foundation/DebugManager.h"

#include "core/foundation/CommandoStack.h"
#include "core/foundation/DebugManagerPrivate.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StringListArray.h"
#include "platform/paths/Paths.h"

#include <cstdio>

namespace {

constexpr const char* kIndent = "     ";
using DebugManagerPrivate::kAutoSaveKey;
using DebugManagerPrivate::kNoAutoRefreshKey;
using DebugManagerPrivate::SupportFile;
constexpr const char* kHelpFileName = "debugHelp.xml";
constexpr const char* kEditedHelpFileName = "debugHelpEdited.xml";
constexpr const char* kHelpPathFileName = "debugHelpPath";
constexpr const char* kAutoLoadUsage =
    " use: autoload -d|r|ra|s [d = delete, r = reload keys, ra = reload keys (append to active keys)  or  s = save "
    "keys]";

constexpr const char* kRefreshOffAdded = "Automatic refresh of log is turned off! (NoAutoRefresh key added)";
constexpr const char* kRefreshOnRemoved = "Automatic refresh of log is on! (NoAutoRefresh key removed)";
constexpr const char* kSavingOnAdded =
    "Automatic saving of messages turned on! Application messages will be saved in Lumigrade.log (AutoSave key added)";
constexpr const char* kSavingOffRemoved = "Automatic saving of messages turned off! (AutoSave key removed)";

bool Has(const std::string& letters, char letter)
{
    return letters.find(letter) != std::string::npos;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Cuts the next word at the next space, after skipping leading spaces.
std::string NextWord(std::string_view& rest)
{
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string word(rest.substr(0, end));
    // The space after the word stays in rest and is skipped by the next call. An empty result
    // therefore means that no word is left, which ends the loop in ParseCommandLine.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

std::string Trim(const std::string& text)
{
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(' ');
    return text.substr(start, end - start + 1);
}

// A help folder named in the path file must stay inside the support folder.
bool IsSafeRelativePath(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    // Whole components are compared: "a/../b" and "a/.." are refused, "a..b" passes. The last
    // component ends at the end of the text, and start = size + 1 then ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

CFileSpec FileIn(const std::string& folder, const char* name, int32_t access)
{
    CFileSpec spec(folder.c_str(), access);
    spec.AppendName(name);
    return spec;
}

// The name as shown and matched: without a leading "#", lower case.
std::string MatchName(const std::string& stored)
{
    // Commands are stored with a leading "#" (see HelpEntryName), so "#List" is matched as "list".
    return CDebugManager::LowerCaseName(stored.starts_with('#') ? std::string_view(stored).substr(1) : stored);
}

}  // namespace

// Parsing ------------------------------------------------------------------------------------

sDebugCommand CDebugManager::ParseCommandLine(std::string_view line)
{
    // The whole line is lower-cased, names and values included. rest is a view into lower, which
    // must therefore live until the parsing is done.
    std::string lower = LowerCaseName(line);
    std::string_view rest = lower;
    size_t start = rest.find_first_not_of("> ");
    rest.remove_prefix(start == std::string_view::npos ? rest.size() : start);
    sDebugCommand parsed;
    parsed.command = NextWord(rest);
    for (;;) {
        std::string word = NextWord(rest);
        if (word.empty())
            break;
        if (word.front() == '-') {
            parsed.qualifiers += word.substr(1);
            continue;
        }
        // The first word without a dash ends the qualifiers, so a later "-1" can be a value: "set
        // foo -1" gives name "foo" and value "-1". Words after the value are dropped.
        parsed.name = word;
        parsed.value = NextWord(rest);
        break;
    }
    return parsed;
}

std::string CDebugManager::GetCommandFromHistory(bool older)
{
    if (older)
        history_->Older();
    else
        history_->Newer();
    return history_->Current();
}

// Records, parses and dispatches one console line. Returns -1 after logging an error for an
// unknown command or a handler's -1, otherwise the handler's result, where 0 may also stand for an
// error already reported.
int CDebugManager::ExecuteCommand(const std::string& line)
{
    // Recorded before parsing, so a mistyped line can be recalled and corrected.
    history_->Push(line);
    sDebugCommand cmd = ParseCommandLine(line);
    const std::string& c = cmd.command;
    int result = 0;
    bool known = true;
    if (c == "set") {
        result = SetCommand(cmd);
    } else if (c == "unset") {
        result = UnsetCommand(cmd);
    } else if (c == "list") {
        result = ListKeys(cmd.qualifiers, cmd.name, cmd.value);
    } else if (c == "todo") {
        result = HelpCommand("todo", cmd.name, cmd.value);
    } else if (c == "help") {
        result = HelpCommand(cmd.qualifiers, cmd.name, cmd.value);
    } else if (c == "loadkeys" || c == "load") {
        result = LoadKeysCommand(cmd);
    } else if (c == "savekeys") {
        result = SaveKeysCommand(cmd);
    } else if (c == "autoload") {
        result = AutoLoadCommand(cmd);
    } else if (c == "savelog") {
        result = SaveLogCommand(cmd);
    } else if (c == "save" && !cmd.qualifiers.empty() && cmd.qualifiers.size() <= 2 &&
               (Has(cmd.qualifiers, 'l') || Has(cmd.qualifiers, 'k'))) {
        // The l or k picks the target and is taken out, since the two handlers accept no qualifier
        // but "a". "save -la" becomes a log save with "a"; when both l and k are given, the log
        // wins.
        sDebugCommand passed = cmd;
        passed.qualifiers = Has(cmd.qualifiers, 'a') ? "a" : "";
        result = Has(cmd.qualifiers, 'l') ? SaveLogCommand(passed) : SaveKeysCommand(passed);
    } else if (c == "gdebugvalue") {
        result = DebugValueCommand(cmd.qualifiers, cmd.value.empty() ? cmd.name : cmd.name + " " + cmd.value);
    } else {
        known = false;
    }
    if (!known || result == -1) {
        ReportCommandError(c.empty() ? "Unknown command!" : "Invalid command!", c, cmd.qualifiers, cmd.name,
                           cmd.value);
        return -1;
    }
    return result;
}

// Logs the error with the command put together again, such as "Invalid qualifier! : list -x foo".
// The fixed 0 lets a handler return this call directly without ExecuteCommand adding a second
// error.
int CDebugManager::ReportCommandError(const std::string& error, const std::string& command,
                                      const std::string& qualifiers, const std::string& name, const std::string& value)
{
    std::string line = kIndent;
    line += error.empty() ? "Invalid command!" : error;
    line += " : ";
    line += command.empty() ? "cmd??" : command;
    if (!qualifiers.empty())
        line += " -" + qualifiers;
    if (!name.empty())
        line += " " + name;
    if (!value.empty())
        line += " " + value;
    AddLine(line);
    return 0;
}

// Key commands -------------------------------------------------------------------------------

int CDebugManager::SetCommand(const sDebugCommand& cmd)
{
    if (cmd.name.empty())
        return ReportCommandError("Key name missing!", cmd.command, cmd.qualifiers, cmd.name, cmd.value);
    SetValue(cmd.name, true, ParseNumber(cmd.value));
    // The flags repeat the state of the two keys, and the log line appears just when the flag
    // changes: setting the key a second time is silent.
    if (cmd.name == kNoAutoRefreshKey && !noAutoRefresh_.load()) {
        AddLine(kRefreshOffAdded);
        noAutoRefresh_ = true;
    }
    if (cmd.name == kAutoSaveKey && !autoSave_.load()) {
        AddLine(kSavingOnAdded);
        autoSave_ = true;
    }
    return 1;
}

// Removes all keys with -a, and otherwise the first key that matches: containing the name with -l,
// from name to value when the two ascend, or equal to either. Returns 1 for a removal or an empty
// table, 0 for no match or a qualifier error.
int CDebugManager::UnsetCommand(const sDebugCommand& cmd)
{
    const char mode = cmd.qualifiers.empty() ? 0 : cmd.qualifiers.front();
    const std::string& name = cmd.name;
    const std::string& value = cmd.value;
    if ((mode == 'a' && !name.empty()) || (mode == 'l' && name.empty()) || (mode != 0 && mode != 'a' && mode != 'l'))
        return ReportCommandError("Invalid qualifier!", cmd.command, cmd.qualifiers, name, value);
    int result = 0;
    // With no keys at all, each valid form ends here, so the user reads "No active keys!" rather
    // than getting no answer.
    if (mode == 'a' || keyCount_.load() == 0) {
        CMutexProtector lock(keyMutex_.get());
        if (keys_.empty()) {
            AddLine(std::string(kIndent) + "No active keys!");
        } else {
            ClearActiveKeys();
            AddLine(std::string(kIndent) + "All keys removed!");
        }
        result = 1;
    } else {
        const bool like = mode == 'l';
        // String order decides: "unset b d" is a range from b to d, "unset d b" names two single
        // keys.
        const bool range = mode == 0 && !name.empty() && !value.empty() && name < value;
        CMutexProtector lock(keyMutex_.get());
        for (const auto& entry : keys_) {
            const std::string& key = entry.first;
            // The early end relies on keys_ being walked in ascending order.
            if (range && key > value)
                break;
            bool match = like ? Contains(key, name) : range ? key >= name : key == name || key == value;
            // The name is copied because key refers into the entry that RemoveKey takes out.
            if (match) {
                // The walk ends here: removing the key invalidates the iterator.
                RemoveKey(std::string(key), true);
                result = 1;
                break;
            }
        }
    }
    // Runs after the lock's scope has closed, and after each form of removal, since -a or a match
    // may have taken one of these keys along.
    if (noAutoRefresh_.load() && !HasKey(kNoAutoRefreshKey, false)) {
        AddLine(kRefreshOnRemoved);
        noAutoRefresh_ = false;
    }
    if (autoSave_.load() && !HasKey(kAutoSaveKey, false)) {
        AddLine(kSavingOffRemoved);
        autoSave_ = false;
    }
    return result;
}

// Lists the selected active keys and returns 1 when at least one was listed. -a or no name takes
// all, -l those containing name or value, -r those with a use count; -c lists commands through
// HelpCommand instead.
int CDebugManager::ListKeys(const std::string& qualifiers, const std::string& name, const std::string& value)
{
    bool all = false, like = false, commands = false, used = false, invalid = false;
    for (char q : qualifiers) {
        if (q == 'a')
            all = true;
        else if (q == 'l')
            like = true;
        else if (q == 'c')
            commands = true;
        else if (q == 'r')
            used = true;
        else
            invalid = true;
    }
    if (invalid || (commands && used) || (like && all) || (all && !name.empty()))
        return ReportCommandError("Invalid qualifier!", "list", qualifiers, name, value);
    if (like && name.empty())
        return ReportCommandError("Name missing!", "list", qualifiers, name, value);
    if (name.empty())
        all = true;
    // "c" limits the help to commands, "s" to the first line of each, and "a" or "l" asks for a
    // search by part of the name.
    if (commands)
        return all ? HelpCommand("csa", "", "") : HelpCommand("csl", name, value);

    const bool range = !like && !all && !value.empty() && name < value;
    size_t listed = 0;
    bool empty = false;
    {
        CMutexProtector lock(keyMutex_.get());
        empty = keys_.empty();
        for (const auto& [key, entry] : keys_) {
            bool selected = false;
            bool stop = false;
            if (all) {
                selected = true;
            } else if (range) {
                if (key > value)
                    break;
                selected = key >= name;
            } else if (like) {
                selected = Contains(key, name) || (!value.empty() && Contains(key, value));
            } else {
                selected = key == name || (!value.empty() && key == value);
                // One exact name can match once, so the walk may end there; with two names it must
                // go on.
                stop = value.empty() && key == name;
            }
            // The two automatic keys show up in the full listing alone; naming them finds nothing.
            if (!all && (key == kAutoSaveKey || key == kNoAutoRefreshKey))
                selected = false;
            if (used && entry.useCount == 0)
                selected = false;
            if (selected) {
                AddLine(kIndent + FormatKeyLine(key, entry));
                ++listed;
            }
            if (stop)
                break;
        }
    }
    if (listed == 0) {
        if (empty)
            AddLine(std::string(kIndent) + "No active keys!");
        else if (all && used)
            AddLine(std::string(kIndent) + "No active keys referred!");
        else
            AddLine(std::string(kIndent) + "No keys found!");
    }
    return listed > 0 ? 1 : 0;
}

// Reports one automatic flag, or both for an empty name, and brings it in line with its key. The
// old flag is compared with the key before it is overwritten, because the text depends on whether
// the state has changed.
void CDebugManager::ReportAutoFlags(const std::string& name)
{
    if (name.empty() || name == kNoAutoRefreshKey) {
        bool set = HasKey(kNoAutoRefreshKey, false);
        if (noAutoRefresh_.load() == set)
            AddLine(set ? "Automatic refresh of log is off! (NoAutoRefresh key active)"
                        : "Automatic refresh of log is on! (NoAutoRefresh key not present)");
        else
            AddLine(set ? kRefreshOffAdded : "Automatic refresh of log is turned on! (NoAutoRefresh key removed)");
        noAutoRefresh_ = set;
    }
    if (name.empty() || name == kAutoSaveKey) {
        bool set = HasKey(kAutoSaveKey, false);
        if (autoSave_.load() == set)
            AddLine(set ? "Automatic saving of messages is on! (AutoSave key active)"
                        : "Automatic saving of messages is off! (AutoSave key not present)");
        else
            AddLine(set ? kSavingOnAdded : kSavingOffRemoved);
        autoSave_ = set;
    }
}

int CDebugManager::LoadKeysCommand(const sDebugCommand& cmd)
{
    if (cmd.qualifiers.size() >= 2)
        return ReportCommandError("To many qualifiers!", cmd.command, cmd.qualifiers, cmd.name, cmd.value);
    if (!cmd.qualifiers.empty() && cmd.qualifiers != "a")
        return ReportCommandError("Invalid qualifier!", cmd.command, cmd.qualifiers, cmd.name, cmd.value);
    return LoadKeys(GetDebugKeysSpec(), cmd.qualifiers == "a") ? 1 : 0;
}

int CDebugManager::SaveKeysCommand(const sDebugCommand& cmd)
{
    if (cmd.qualifiers.size() >= 2)
        return ReportCommandError("To many qualifiers!", cmd.command, cmd.qualifiers, cmd.name, cmd.value);
    if (!cmd.qualifiers.empty() && cmd.qualifiers != "a")
        return ReportCommandError("Invalid qualifier!", cmd.command, cmd.qualifiers, cmd.name, cmd.value);
    // In this command "a" picks the auto-load file, while in LoadKeysCommand it asks for appending
    // to the active keys.
    CFileSpec spec = cmd.qualifiers.empty() ? GetDebugKeysSpec() : GetAutoLoadKeysSpec();
    spec.SetAccess(CFileSpec::kReadWrite);
    return SaveKeys(spec) ? 1 : 0;
}

int CDebugManager::AutoLoadCommand(const sDebugCommand& cmd)
{
    const std::string& q = cmd.qualifiers;
    auto error = [&](const char* text) {
        return ReportCommandError(std::string(text) + kAutoLoadUsage, cmd.command, q, cmd.name, cmd.value);
    };
    if (q.empty())
        return error("Missing qualifier!");
    if (q.size() >= 3)
        return error("To many qualifiers!");
    const bool d = Has(q, 'd'), r = Has(q, 'r'), a = Has(q, 'a'), s = Has(q, 's');
    // d, r and s exclude one another and a is valid just beside r, so "-ra" and "-s" pass and
    // "-da" is refused.
    if ((d && (r || s)) || (s && r) || (a && !r))
        return error("Conflicting qualifiers!");
    if (!d && !r && !s)
        return error("Invalid qualifiers!");
    CFileSpec spec = GetAutoLoadKeysSpec();
    if (d) {
        if (gStreamFactory != nullptr && !spec.GetFullPath().empty())
            gStreamFactory->DeleteFile(spec);
        AddLine("Deleted file: " + spec.GetFullPath());
        return 0;
    }
    if (r)
        return LoadKeys(spec, a) ? 1 : 0;
    spec.SetAccess(CFileSpec::kReadWrite);
    return SaveKeys(spec) ? 1 : 0;
}

int CDebugManager::SaveLogCommand(const sDebugCommand& cmd)
{
    if (!cmd.qualifiers.empty() && cmd.qualifiers != "a")
        return ReportCommandError("Invalid qualifier!", cmd.command, cmd.qualifiers, cmd.name, cmd.value);
    return SaveLog(SupportFile("DebugLog.txt", CFileSpec::kReadWrite), cmd.qualifiers == "a");
}

// Works in the order reset, assign, list: "-r 3=5" clears all values and then sets number 3. The
// listing follows unless assignments were given without -l.
int CDebugManager::DebugValueCommand(const std::string& qualifiers, const std::string& text)
{
    const bool reset = Has(qualifiers, 'r');
    const bool list = Has(qualifiers, 'l');
    if (reset) {
        for (auto& value : gDebugValues)
            value = 0;
    }
    int applied = 0;
    if (!text.empty()) {
        size_t start = 0;
        while (start <= text.size()) {
            // A comma and a point both separate assignments, so values are whole numbers:
            // "3=1,7=20" gives two assignments, "3=1.5" is cut into "3=1" and "5".
            size_t end = text.find_first_of(",.", start);
            if (end == std::string::npos)
                end = text.size();
            std::string part = text.substr(start, end - start);
            start = end + 1;
            size_t equals = part.find('=');
            std::string indexText = part.substr(0, equals);
            std::string valueText = equals == std::string::npos ? "" : part.substr(equals + 1);
            double index = ParseNumber(indexText);
            double value = ParseNumber(valueText);
            // A side that reads as 0 counts only when it was written with a 0.
            bool indexOk = index >= 0 && index < static_cast<double>(kDebugValueCount) &&
                           (index != 0 || Contains(indexText, "0"));
            bool valueOk = value >= 0 && value < 256 && (value != 0 || Contains(valueText, "0"));
            // The tests bound the array index and keep the value below 256 before the casts; a
            // part that fails is passed over and the rest still counts.
            if (indexOk && valueOk) {
                gDebugValues[static_cast<size_t>(index)] = static_cast<uint16_t>(value);
                ++applied;
            }
        }
    }
    const bool assignOnly = !text.empty() && !list;
    // With a listing to follow and nothing assigned, the line is left out, as the listing itself
    // then reports zero values.
    if (reset && (assignOnly || applied > 0))
        AddLine(std::string(kIndent) + "All debugValues set to zero");
    if (!assignOnly) {
        bool any = false;
        for (size_t i = 0; i < kDebugValueCount; ++i) {
            unsigned value = gDebugValues[i].load();
            if (value != 0) {
                AddFormattedLine("     debugValue[%i]=%i", static_cast<int>(i), static_cast<int>(value));
                any = true;
            }
        }
        if (!any)
            AddLine(std::string(kIndent) + "All debugValues are zero");
    }
    // -1 makes ExecuteCommand log "Invalid command!"; it is returned when assignments were the
    // whole request and none was accepted.
    return assignOnly && !reset && applied == 0 ? -1 : 0;
}

// Help --------------------------------------------------------------------------------------

int CDebugManager::HelpCommand(const std::string& qualifiers, const std::string& name, const std::string& value)
{
    // Both words are compared whole before the letters are read; "r" or "e" on its own would be an
    // invalid qualifier.
    const bool reload = qualifiers == "reload";
    const bool todo = qualifiers == "todo";
    // The table is loaded on first use. A reload drops the old table first, so entries missing
    // from the file do not linger, and ends here without showing help.
    if (!helpTable_ || reload) {
        if (reload)
            helpTable_.reset();
        LoadHelp(true);
        AddLine(std::string(kIndent) + "Loading helpfile...");
        if (reload) {
            if (helpTable_)
                AddLine(std::string(kIndent) + "Helpfile loaded");
            return 0;
        }
    }
    bool search = false, commands = false, topics = false, shortForm = false;
    if (!todo) {
        for (char q : qualifiers) {
            if (q == 'a' || q == 'l')
                search = true;
            else if (q == 'c')
                commands = true;
            else if (q == 't')
                topics = true;
            else if (q == 's')
                shortForm = true;
            else
                return ReportCommandError("Invalid qualifier!", "help", qualifiers, name, value);
        }
    } else {
        shortForm = true;
        search = true;
    }
    // A bare "help" shows just the entry named "help", which the key and topic lists leave out.
    const bool bare = qualifiers.empty() && name.empty() && value.empty();
    const bool keyHelp = !commands && !topics;

    enum class eMatch { kFull, kLike, kRange, kExact };
    eMatch mode = eMatch::kExact;
    // The order of the tests sets the precedence: a search letter turns "b d" into two parts to
    // look for, without it the pair is a range, and "d b" falls through to two exact names, or to
    // a search with -t.
    if (name.empty())
        mode = eMatch::kFull;
    else if (search)
        mode = eMatch::kLike;
    else if (!value.empty() && name < value)
        mode = eMatch::kRange;
    else if (topics)
        mode = eMatch::kLike;

    size_t added = 0;
    if (helpTable_) {
        CStringListArray::StringList names;
        helpTable_->GetNames(names);
        for (std::string stored : names) {
            std::string exact;
            CStringListArray::StringList* strings = helpTable_->Find(stored, &exact);
            if (strings == nullptr || strings->empty())
                continue;
            const std::string shown = exact.starts_with('#') ? exact.substr(1) : exact;
            const std::string entryName = MatchName(exact);
            const std::string topic = strings->front();
            const std::string lowerTopic = LowerCaseName(topic);
            const bool isCommand = lowerTopic == "command";
            const bool isTodo = Contains(lowerTopic, ":todo");
            const bool isHelp = entryName == "help";
            if (isTodo != todo)
                continue;
            // With -c commands qualify, with -t or neither letter the other entries, and with -ct
            // both.
            bool eligible = bare ? isHelp
                                 : (commands && isCommand) || ((keyHelp || topics) && !isCommand && !isHelp);
            if (!eligible)
                continue;
            // Topic help matches on the topic; the range walk stops after the value except there.
            const std::string& subject = topics && !isCommand ? lowerTopic : entryName;
            bool match = false;
            bool stop = false;
            switch (mode) {
            case eMatch::kFull:
                match = true;
                break;
            case eMatch::kLike:
                match = Contains(subject, name) || (!value.empty() && Contains(subject, value));
                break;
            case eMatch::kRange:
                match = subject >= name && subject <= value;
                stop = !topics && subject > value;
                break;
            case eMatch::kExact:
                match = subject == name || (!value.empty() && subject == value);
                break;
            }
            if (stop)
                break;
            if (!match)
                continue;
            // The first string is the topic, not help text, so printing starts at the second.
            auto line = strings->begin();
            ++line;
            if (!bare && !isCommand) {
                AddFormattedLine("  %s - topic: %s", shown.c_str(), topic.c_str());
                ++added;
                // In the short form the heading is all that a key or topic entry prints.
                if (shortForm)
                    continue;
            }
            bool first = true;
            for (; line != strings->end(); ++line) {
                AddLine((isCommand && first ? "  " : "       ") + *line);
                ++added;
                first = false;
                // For commands the short form is the first text line, the one with the smaller
                // indent.
                if (commands && isCommand && shortForm)
                    break;
            }
        }
    }
    if (added > 0)
        return 1;

    // The words follow the request: "help foo" gives "for key foo!", "help -l foo" gives "for keys
    // like foo!" and "help -ct foo" gives "for commands or for topics like foo!". A request
    // without a name ends after the kind.
    const bool plural = mode != eMatch::kExact || !value.empty();
    std::string text = std::string(kIndent) + "No help available";
    if (keyHelp) {
        text += plural ? " for keys" : " for key";
    } else {
        if (commands)
            text += plural ? " for commands" : " for command";
        if (commands && topics)
            text += " or";
        if (topics)
            text += plural ? " for topics" : " for topic";
    }
    switch (mode) {
    case eMatch::kFull:
        break;
    case eMatch::kRange:
        text += " between " + name + " and " + value + "!";
        break;
    case eMatch::kLike:
        text += value.empty() ? " like " + name + "!" : " like " + name + " or " + value + "!";
        break;
    case eMatch::kExact:
        text += value.empty() ? " " + name + "!" : " " + name + " or " + value + "!";
        break;
    }
    AddLine(text);
    return 0;
}

// Returns the resources folder when no path is stored, otherwise the named folder below the
// support folder, or an empty string for a refused path, which LoadHelp and SaveHelp take as no
// folder.
std::string CDebugManager::ReadHelpPath()
{
    CFileSpec file = SupportFile(kHelpPathFileName, CFileSpec::kReadOnly);
    std::string path;
    if (!file.GetFullPath().empty()) {
        if (std::FILE* f = std::fopen(file.GetFullPath().c_str(), "r")) {
            char buffer[kMaxHelpPathLength + 1];
            size_t n = std::fread(buffer, 1, kMaxHelpPathLength, f);
            std::fclose(f);
            path.assign(buffer, n);
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
                path.pop_back();
        }
    }
    if (path.empty())
        return Paths::ResourcesFolder();
    if (!IsSafeRelativePath(path)) {
        DebugLog("Error! CDebugManager::ReadHelpPath() refused help folder \"%s\": not a folder inside %s",
                 path.c_str(), GetApplicationSupportSpec().GetFullPath().c_str());
        return {};
    }
    CFileSpec folder = GetApplicationSupportSpec();
    folder.AppendName(path.c_str());
    return folder.GetFullPath();
}

// Stores the help folder for ReadHelpPath. An empty path is accepted and, as an empty file, brings
// back the resources folder; a non-empty one passes the same test as in reading.
bool CDebugManager::WriteHelpPath(const std::string& path)
{
    if (!path.empty() && !IsSafeRelativePath(path)) {
        DebugLog("Error! CDebugManager::WriteHelpPath() refused help folder \"%s\"", path.c_str());
        return false;
    }
    CFileSpec file = SupportFile(kHelpPathFileName, CFileSpec::kReadWrite);
    if (file.GetFullPath().empty())
        return false;
    std::FILE* f = std::fopen(file.GetFullPath().c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(path.data(), 1, path.size(), f) == path.size();
    // fclose comes first so that the file is closed after a short write too, and its result counts
    // because buffered bytes may be written there.
    return std::fclose(f) == 0 && ok;
}

// Fills the help table from the first file in the help folder that opens and yields a key coder.
// With quiet, a failure goes to the log callback instead of the log.
void CDebugManager::LoadHelp(bool quiet)
{
    std::string folder = ReadHelpPath();
    if (!folder.empty() && gStreamFactory != nullptr) {
        for (const char* name : {kEditedHelpFileName, kHelpFileName}) {
            CFileSpec spec = FileIn(folder, name, CFileSpec::kReadOnly);
            std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
            if (!stream)
                continue;
            uint64_t size = stream->GetSize();
            // An empty file, or one too large for the 32-bit size argument, counts as unusable and
            // the next name is tried.
            std::unique_ptr<CKeyCoder> coder =
                size > 0 && size <= UINT32_MAX ? gStreamFactory->NewKeyCoder(stream.get(), static_cast<uint32_t>(size))
                                               : nullptr;
            if (!coder)
                continue;
            if (!helpTable_)
                helpTable_ = std::make_unique<CStringListArray>();
            helpTable_->ReadKeys(*coder);
            CallLogCallback(kHelpLoaded, "", this);
            return;
        }
    }
    if (quiet)
        CallLogCallback(kHelpNotFound, "", nullptr);
    else
        AddLine("Help file not found - no help available!");
}

// Writes the table to the edited help file in the folder that LoadHelp reads, where it is tried
// first next time.
void CDebugManager::SaveHelp(bool quiet)
{
    if (!helpTable_)
        return;
    std::string folder = ReadHelpPath();
    bool saved = false;
    if (!folder.empty() && gStreamFactory != nullptr) {
        CFileSpec spec = FileIn(folder, kEditedHelpFileName, CFileSpec::kReadWrite);
        std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
        std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
        // The table is encoded completely before the file is cut to size 0, so a missing coder or
        // a read-only stream leaves the old contents in place.
        if (stream && !stream->IsReadOnly() && coder) {
            helpTable_->WriteKeys(*coder);
            stream->SetSize(0);
            stream->SetPosition(0);
            saved = coder->WriteToStream(*stream, false) == 0;
        }
    }
    if (saved)
        return;
    if (quiet)
        CallLogCallback(kHelpNotSaved, "", nullptr);
    else
        AddLine("Couldn't save Help file!");
}

namespace {

// Builds the storage name: " List " becomes "#list" for a command, while a key keeps its case and
// loses just the outer spaces. A command and a key of one name thus get different entries.
std::string HelpEntryName(const std::string& name, bool isCommand)
{
    std::string trimmed = Trim(name);
    if (!isCommand)
        return trimmed;
    std::string entry(1, '#');
    entry += CDebugManager::LowerCaseName(trimmed);
    return entry;
}

}  // namespace

// Stores one entry and saves the table at once, creating the table if needed. The strings are the
// topic followed by one string per text line, the layout HelpCommand and GetHelpText read back.
void CDebugManager::SetHelpText(const std::string& name, const std::string& topic, const std::string& lines,
                                bool isCommand)
{
    std::string entry = HelpEntryName(name, isCommand);
    std::string entryTopic = isCommand ? "command" : topic;
    // The topic "command" marks an entry as a command, so a key given that topic gets "commandkey"
    // instead to stay a key.
    if (!isCommand && LowerCaseName(entryTopic) == "command")
        entryTopic += "key";
    CStringListArray::StringList strings{entryTopic};
    size_t start = 0;
    // Empty lines are kept: "a", an empty line and "b" give three strings, and an empty text gives
    // one empty string.
    while (start <= lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos)
            end = lines.size();
        strings.push_back(lines.substr(start, end - start));
        start = end + 1;
    }
    if (!helpTable_)
        helpTable_ = std::make_unique<CStringListArray>();
    helpTable_->Set(entry, strings);
    SaveHelp(true);
}

void CDebugManager::RemoveHelpEntry(const std::string& name, bool isCommand)
{
    if (!helpTable_)
        return;
    helpTable_->Remove(HelpEntryName(name, isCommand));
    SaveHelp(true);
}

// True when the entry exists and is of the asked kind. The topic decides, not the "#", because a
// name passed for a key may itself begin with "#".
bool CDebugManager::IsHelpEntryOfKind(const std::string& name, bool isCommand)
{
    if (!helpTable_)
        return false;
    std::string entry = HelpEntryName(name, isCommand);
    CStringListArray::StringList* strings = helpTable_->Find(entry, nullptr);
    if (strings == nullptr)
        return false;
    bool entryIsCommand = !strings->empty() && LowerCaseName(strings->front()) == "command";
    return entryIsCommand == isCommand;
}

// Returns the text of a command (kind 2) or key entry. For a key, GetKeyInfo is called first, so
// it is asked even when there is no help entry. For a command, value and useCount stay untouched,
// as does topic when no entry is found.
std::string CDebugManager::GetHelpText(const std::string& name, int kind, std::string& topic, double& value,
                                       uint32_t& useCount)
{
    const bool isCommand = kind == 2;
    if (!isCommand)
        GetKeyInfo(Trim(name), kind == 1, value, useCount);
    if (!helpTable_ || !IsHelpEntryOfKind(name, isCommand))
        return {};
    std::string entry = HelpEntryName(name, isCommand);
    CStringListArray::StringList* strings = helpTable_->Find(entry, nullptr);
    topic = strings->front();
    std::string text;
    for (auto line = std::next(strings->begin()); line != strings->end(); ++line)
        text += *line + "\n";
    return text;
}
