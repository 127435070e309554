/*
 * Drives CDebugManager through typed command lines and compares the reply lines and the returned
 * number with tables. A row's setup commands run first, their output is cleared, and then the
 * command under test runs on the same manager. Further tests cover the line parser, key files,
 * help texts and their folder, and the command history. Keys belong to one manager, but
 * gDebugValues and the support folder are shared, so tests that use them reset them or start from
 * a fresh folder.
 */
#include "core/foundation/CommandoStack.h"
#include "core/foundation/DebugManager.h"

#include "foundation/DebugTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds the expected key line: five spaces, the name padded to 30 columns, then the value. Names
// must be at most 30 characters long, because the subtraction is unsigned and would wrap to a huge
// count.
std::string KeyLine(const std::string& name, const std::string& value)
{
    return "     " + name + std::string(30 - name.size(), ' ') + value;
}

// The usage text goes between the error message and the echoed command in the autoload replies.
const std::string kUsage =
    " use: autoload -d|r|ra|s [d = delete, r = reload keys, ra = reload keys (append to active keys)  or  s = save "
    "keys]";

// A result of -1 goes with the "Unknown command" and "Invalid command" replies. A 0 isn't always a
// refusal: gdebugvalue also returns it after setting values, so the lines and the number have to
// be read together.
struct sCommandCase {
    const char* title;
    std::vector<std::string> setup;
    std::string command;
    std::vector<std::string> lines;
    int result;
};

// Runs the setup commands, then the command, and gives the lines the command added.
std::vector<std::string> RunCase(CDebugManager& manager, const sCommandCase& c, int& result)
{
    for (const std::string& line : c.setup)
        manager.ExecuteCommand(line);
    // Clearing empties the log list only. The keys, debug values and help that the setup brought
    // in stay, and the command under test depends on them.
    manager.ClearLogLines();
    result = manager.ExecuteCommand(c.command);
    return manager.GetLogLines();
}

}  // namespace

TEST(DebugCommands, RepliesLineByLine)
{
    // Two names in rising order form a range with both ends included, so "list b c" shows b and c.
    // In falling order they are two single names: "list x a" shows a and x but not b. Output
    // follows name order, not typing order. Unset with a range or -l removes just the first match.
    // Error replies echo the parsed parts, so "load -a -b" comes back as "load -ab", and the c of
    // "frob -x a b c" is gone.
    const sCommandCase cases[] = {
        {"set in capitals", {}, "SET LogNr 2", {KeyLine("lognr", "2")}, 1},
        {"set with a decimal comma", {}, "set x -1,5", {KeyLine("x", "-1,5")}, 1},
        {"set without a value", {}, "set flag", {KeyLine("flag", "0")}, 1},
        {"set without a name", {}, "set", {"     Key name missing! : set"}, 0},
        {"set autosave",
         {},
         "set AutoSave",
         {"Automatic saving of messages turned on! Application messages will be saved in Lumigrade.log (AutoSave key "
          "added)"},
         1},
        {"set noautorefresh", {}, "set noautorefresh", {"Automatic refresh of log is turned off! (NoAutoRefresh key added)"}, 1},
        {"unset autosave", {"set autosave"}, "unset autosave", {"Automatic saving of messages turned off! (AutoSave key removed)"}, 1},
        {"unset like", {"set lognr 1", "set logtime 1"}, "unset -l log", {"     removed: lognr"}, 1},
        {"unset range", {"set a", "set b", "set c"}, "unset b c", {"     removed: b"}, 1},
        {"unset missing", {"set a"}, "unset zz", {}, 0},
        {"unset all without keys", {}, "unset -a", {"     No active keys!"}, 1},
        {"unset all", {"set a", "set b"}, "unset -a", {"     All keys removed!"}, 1},
        {"unset all with a name", {"set a"}, "unset -a a", {"     Invalid qualifier! : unset -a a"}, 0},
        {"unset like without a name", {"set a"}, "unset -l", {"     Invalid qualifier! : unset -l"}, 0},
        {"unset other qualifier", {"set a"}, "unset -q x", {"     Invalid qualifier! : unset -q x"}, 0},
        {"list without keys", {}, "list", {"     No active keys!"}, 0},
        {"list one name", {"set a", "set x"}, "list x", {KeyLine("x", "0")}, 1},
        {"list two names", {"set a", "set b 2", "set x"}, "list x a", {KeyLine("a", "0"), KeyLine("x", "0")}, 1},
        {"list range", {"set a", "set b", "set c", "set d"}, "list b c", {KeyLine("b", "0"), KeyLine("c", "0")}, 1},
        {"list like", {"set log", "set foo", "set bar"}, "list -l o", {KeyLine("foo", "0"), KeyLine("log", "0")}, 1},
        {"list none found", {"set a"}, "list q", {"     No keys found!"}, 0},
        {"list all shows the flags", {"set autosave", "set a 1,5"}, "list", {KeyLine("a", "1,5"), "     autosave"}, 1},
        {"list like hides the flags", {"set autosave"}, "list -l auto", {"     No keys found!"}, 0},
        {"list used none", {"set a"}, "list -r", {"     No active keys referred!"}, 0},
        {"list with invalid qualifier", {}, "list -x", {"     Invalid qualifier! : list -x"}, 0},
        {"list r with c", {}, "list -rc", {"     Invalid qualifier! : list -rc"}, 0},
        {"list like with all", {}, "list -l -a n", {"     Invalid qualifier! : list -la n"}, 0},
        {"list like without a name", {}, "list -l", {"     Name missing! : list -l"}, 0},
        {"prompt characters", {}, "> > list", {"     No active keys!"}, 0},
        {"empty command", {}, "", {"     Unknown command! : cmd??"}, -1},
        {"unknown command", {}, "frob -x a b c", {"     Invalid command! : frob -x a b"}, -1},
        {"save without letters", {}, "save", {"     Invalid command! : save"}, -1},
        {"save with another letter", {}, "save -z", {"     Invalid command! : save -z"}, -1},
        {"load with two letters", {}, "load -a -b", {"     To many qualifiers! : load -ab"}, 0},
        {"load with another letter", {}, "loadkeys -x", {"     Invalid qualifier! : loadkeys -x"}, 0},
        {"savekeys with two letters", {}, "savekeys -ab", {"     To many qualifiers! : savekeys -ab"}, 0},
        {"savelog with another letter", {}, "savelog -x", {"     Invalid qualifier! : savelog -x"}, 0},
        {"autoload without letters", {}, "autoload", {"     Missing qualifier!" + kUsage + " : autoload"}, 0},
        {"autoload with three letters", {}, "autoload -rad", {"     To many qualifiers!" + kUsage + " : autoload -rad"}, 0},
        {"autoload append and save", {}, "autoload -a -s", {"     Conflicting qualifiers!" + kUsage + " : autoload -as"}, 0},
        {"autoload delete and reload", {}, "autoload -dr", {"     Conflicting qualifiers!" + kUsage + " : autoload -dr"}, 0},
        {"autoload other letters", {}, "autoload -x", {"     Invalid qualifiers!" + kUsage + " : autoload -x"}, 0},
        {"debug values set and listed",
         {"gdebugvalue -r 0=0"},
         "gdebugvalue -l 3=7,10=1",
         {"     debugValue[3]=7", "     debugValue[10]=1"},
         0},
        {"debug value out of range", {"gdebugvalue -r 0=0"}, "gdebugvalue 1=300", {"     Invalid command! : gdebugvalue 1=300"}, -1},
        {"debug values separated by a space",
         {"gdebugvalue -r 0=0"},
         "gdebugvalue 3=7 10=1",
         {"     Invalid command! : gdebugvalue 3=7 10=1"},
         -1},
        {"debug value index zero", {"gdebugvalue -r 0=0"}, "gdebugvalue -l 0=5", {"     debugValue[0]=5"}, 0},
        {"debug value index without a zero", {"gdebugvalue -r 0=0"}, "gdebugvalue x=5", {"     Invalid command! : gdebugvalue x=5"}, -1},
        {"debug values all zero", {"gdebugvalue -r 0=0"}, "gdebugvalue", {"     All debugValues are zero"}, 0},
        {"debug values reset", {"gdebugvalue 4=4"}, "gdebugvalue -r 2=5", {"     All debugValues set to zero"}, 0},
        {"debug values reset and list",
         {"gdebugvalue 4=4"},
         "gdebugvalue -r",
         {"     All debugValues are zero"},
         0},
    };
    for (const sCommandCase& c : cases) {
        // A new manager for each row keeps keys from leaking between rows. The debug values are
        // global and outlive it, which is why those rows reset them in their setup.
        CDebugManager manager("unused.log");
        int result = 0;
        // This check has to come first, because RunCase fills in the result that the next line
        // compares.
        EXPECT_EQ(RunCase(manager, c, result), c.lines) << c.title;
        EXPECT_EQ(result, c.result) << c.title;
    }
    // The last rows leave values in the global array, and later tests would see them.
    for (auto& value : gDebugValues)
        value = 0;
}

TEST(DebugCommands, UnsetLikeLeavesTheOtherKeys)
{
    CDebugManager manager("unused.log");
    manager.ExecuteCommand("set lognr 1");
    manager.ExecuteCommand("set logtime 1");
    // Both names contain "log", but only the first in name order is removed, and lognr sorts
    // before logtime.
    manager.ExecuteCommand("unset -l log");
    // With false, HasKey looks in the active keys; with true, in the auto-load table.
    EXPECT_FALSE(manager.HasKey("lognr", false));
    EXPECT_TRUE(manager.HasKey("logtime", false));
}

TEST(DebugCommands, ListShowsUseCounts)
{
    CDebugManager manager("unused.log");
    manager.ExecuteCommand("set a 1");
    manager.ExecuteCommand("set b 2");
    // One GetDouble on a key that exists counts as two uses, hence the count of 2 below. Key a is
    // never asked for, so "list -r" leaves it out.
    manager.GetDouble("b", 0);
    manager.ClearLogLines();
    EXPECT_EQ(manager.ExecuteCommand("list -r"), 1);
    EXPECT_EQ(manager.GetLogLines(),
              std::vector<std::string>{KeyLine("b", "2") + std::string(19, ' ') + "   Ref count: 2"});
}

TEST(DebugCommands, ParserSplitsCommandQualifiersNameAndValue)
{
    struct Case {
        const char* line;
        sDebugCommand expected;
    };
    // Dashed words before the name are merged into one set of letters, so "-a -r" gives "ar". Once
    // a name has been read, a dashed word is the value, which lets "-5" through as a number and
    // turns the "-l" of "unset x -l" into a value. Words after the value are dropped, a lone dash
    // adds no letter, and leading spaces and prompt characters are skipped.
    const Case cases[] = {
        {"set LogNr 2", {"set", "", "lognr", "2"}},
        {"  >>list  -a -r   x   -5 rest", {"list", "ar", "x", "-5"}},
        {"list -ar", {"list", "ar", "", ""}},
        {"unset x -l", {"unset", "", "x", "-l"}},
        {"", {"", "", "", ""}},
        {">", {"", "", "", ""}},
        {"help -", {"help", "", "", ""}},
    };
    for (const Case& c : cases) {
        sDebugCommand parsed = CDebugManager::ParseCommandLine(c.line);
        EXPECT_EQ(parsed.command, c.expected.command) << c.line;
        EXPECT_EQ(parsed.qualifiers, c.expected.qualifiers) << c.line;
        EXPECT_EQ(parsed.name, c.expected.name) << c.line;
        EXPECT_EQ(parsed.value, c.expected.value) << c.line;
    }
}

TEST(DebugCommands, KeysAreSavedAndLoadedThroughCommands)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("unused.log");
    manager.ExecuteCommand("set lognr 2");
    EXPECT_EQ(manager.ExecuteCommand("savekeys"), 1);
    EXPECT_TRUE(fs::exists(support / "DebugKeys.xml"));
    // Emptying the keys means that lognr can only come back from the file, while the new key
    // "other" shows whether "load -a" adds to the active keys or replaces them.
    manager.ExecuteCommand("unset -a");
    manager.ExecuteCommand("set other");
    manager.ClearLogLines();
    EXPECT_EQ(manager.ExecuteCommand("load -a"), 1);
    EXPECT_TRUE(manager.HasKey("other", false));
    // With -a the heading says "Adding" and no line about clearing follows. The active keys are
    // then listed in name order, old and loaded together, and the state of the two automatic flags
    // closes the reply.
    EXPECT_EQ(manager.GetLogLines(), (std::vector<std::string>{
                                         "Adding keys from file: " + (support / "DebugKeys.xml").string(),
                                         KeyLine("lognr", "2"),
                                         KeyLine("other", "0"),
                                         "Automatic refresh of log is on! (NoAutoRefresh key not present)",
                                         "Automatic saving of messages is off! (AutoSave key not present)",
                                     }));

    // The letters k and a together send the keys to the auto-load file instead of DebugKeys.xml.
    EXPECT_EQ(manager.ExecuteCommand("save -k -a"), 1);
    EXPECT_TRUE(fs::exists(support / "DebugKeysAutoLoad.xml"));
    manager.ExecuteCommand("unset -a");
    manager.ExecuteCommand("set third");
    // The a keeps "third" while lognr is read back from the auto-load file.
    EXPECT_EQ(manager.ExecuteCommand("autoload -r -a"), 1);
    EXPECT_TRUE(manager.HasKey("third", false));
    EXPECT_TRUE(manager.HasKey("lognr", false));
    manager.ClearLogLines();
    // Deleting returns 0 even though it works, so the missing file and the last log line are what
    // prove it.
    EXPECT_EQ(manager.ExecuteCommand("autoload -d"), 0);
    EXPECT_FALSE(fs::exists(support / "DebugKeysAutoLoad.xml"));
    EXPECT_EQ(manager.GetLogLines().back(), "Deleted file: " + (support / "DebugKeysAutoLoad.xml").string());

    manager.ClearLogLines();
    manager.AddLine("kept");
    EXPECT_EQ(manager.ExecuteCommand("save -l"), 1);
    // Each saved line is its text, a zero byte, CR and LF, here 4 + 1 + 2 = 7 bytes. The length
    // has to be given, because a string built from the bare literal would end at the embedded
    // zero.
    EXPECT_EQ(lgtest::ReadWholeFile(support / "DebugLog.txt"), std::string("kept\0\r\n", 7));
}

TEST(DebugCommands, LoadingKeysReportsTheAutomaticFlags)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager writer("unused.log");
    // Setting the key directly, without a command, is enough: the file only needs to hold the key
    // for the loading side to react.
    writer.SetValue("autosave", false, 1);
    CFileSpec spec = GetDebugKeysSpec();
    // The spec gets write access before SaveKeys uses it.
    spec.SetAccess(CFileSpec::kReadWrite);
    ASSERT_TRUE(writer.SaveKeys(spec));
    // A second manager starts without the key, so the flag checked below can only have come from
    // the file.
    CDebugManager manager("unused.log");
    manager.ExecuteCommand("load");
    EXPECT_TRUE(manager.IsAutoSaveOn());
    std::vector<std::string> lines = manager.GetLogLines();
    EXPECT_EQ(lines.back(),
              "Automatic saving of messages turned on! Application messages will be saved in Lumigrade.log (AutoSave "
              "key added)");
}

TEST(DebugCommands, HelpFromTheShippedHelpFile)
{
    lgtest::FreshSupportFolder();
    // The expected texts are those of the help file in the resources folder, so a change to its
    // entries means a change to these rows. A first "help" loads the file and logs that, which is
    // why the other rows put it in their setup. In the "No help available" replies, names in
    // falling order are joined with "or", while "x y" in rising order becomes "between x and y".
    const sCommandCase cases[] = {
        {"bare help",
         {},
         "help",
         {"     Loading helpfile...", "  help [-c|-t|-s|-a|-l|-reload] [name [name2]]",
          "       Shows help for keys (default), commands (-c) or topics (-t); -s short form.",
          "       todo [name] lists the to-do items."},
         1},
        {"key help", {"help"}, "help lognr", {"  LogNr - topic: noise reduction", "       Logs the steps of noise reduction."}, 1},
        {"key help short", {"help"}, "help -s lognr", {"  LogNr - topic: noise reduction"}, 1},
        {"command help", {"help"}, "help -c set", {"  set <name> [value]", "       Sets a debug key; the value may use a decimal comma."}, 1},
        {"commands short",
         {"help"},
         "help -cs",
         {"  help [-c|-t|-s|-a|-l|-reload] [name [name2]]", "  list [-a|-l|-r|-c] [name [name2]]",
          "  set <name> [value]", "  unset [-a|-l] <name> [name2]"},
         1},
        {"list commands",
         {"help"},
         "list -c",
         {"  help [-c|-t|-s|-a|-l|-reload] [name [name2]]", "  list [-a|-l|-r|-c] [name [name2]]",
          "  set <name> [value]", "  unset [-a|-l] <name> [name2]"},
         1},
        {"topic help", {"help"}, "help -t noise", {"  LogNr - topic: noise reduction", "       Logs the steps of noise reduction."}, 1},
        {"to-do list", {"help"}, "todo", {"  TimeNr - topic: noise reduction:todo"}, 1},
        {"no help for a key", {"help"}, "help nothing", {"     No help available for key nothing!"}, 0},
        {"no help for keys", {"help"}, "help zeta alpha", {"     No help available for keys zeta or alpha!"}, 0},
        {"no help for commands", {"help"}, "help -c -l zz", {"     No help available for commands like zz!"}, 0},
        {"no help for a range", {"help"}, "help -ct x y", {"     No help available for commands or for topics between x and y!"}, 0},
        {"reload", {"help"}, "help -reload", {"     Loading helpfile...", "     Helpfile loaded"}, 0},
        {"invalid qualifier", {"help"}, "help -q", {"     Invalid qualifier! : help -q"}, 0},
    };
    for (const sCommandCase& c : cases) {
        CDebugManager manager("unused.log");
        int result = 0;
        EXPECT_EQ(RunCase(manager, c, result), c.lines) << c.title;
        EXPECT_EQ(result, c.result) << c.title;
    }
}

TEST(DebugCommands, HelpPathStaysInsideTheSupportFolder)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("unused.log");
    // As long as the support folder holds no debugHelpPath file, the path falls back to the
    // resources folder of the sources.
    EXPECT_EQ(manager.ReadHelpPath(), std::string(LG_TEST_SOURCE_DIR) + "/resources");
    // Absolute paths are refused, and so is ".." in any position, including "help/../../x", which
    // starts out looking harmless.
    for (const char* unsafe : {"/etc", "../x", "help/../../x", ".."}) {
        EXPECT_FALSE(manager.WriteHelpPath(unsafe)) << unsafe;
        // Writing the file directly goes past the check in WriteHelpPath, so ReadHelpPath has to
        // refuse the same paths by itself, which it does by returning an empty string. The
        // temporary stream closes at the end of the statement, so the text is on disk before it is
        // read.
        std::ofstream(support / "debugHelpPath") << unsafe;
        EXPECT_EQ(manager.ReadHelpPath(), "") << unsafe;
    }
    ASSERT_TRUE(manager.WriteHelpPath("help"));
    EXPECT_EQ(manager.ReadHelpPath(), (support / "help").string());

    // Edits are saved to the edited copy in that folder and read back first.
    fs::create_directories(support / "help");
    // The spaces around the name are trimmed and case is ignored, so the entry is found as "mykey"
    // further down.
    manager.SetHelpText(" MyKey ", "testing", "line one\nline two", false);
    // The last argument makes this a command entry. Its topic argument isn't kept: reading it back
    // gives "command".
    manager.SetHelpText("Frob", "ignored", "frob it", true);
    EXPECT_TRUE(fs::exists(support / "help" / "debugHelpEdited.xml"));
    // A new manager has to take the entries from disk, so this checks the saved file and not the
    // memory of the first manager.
    CDebugManager reader("unused.log");
    reader.LoadHelp(false);
    std::string topic;
    double value = 0;
    uint32_t uses = 0;
    // The returned text has a newline after each line, also after the last, which was stored
    // without one. The value is kNoValue because mykey has help but isn't set as a key.
    EXPECT_EQ(reader.GetHelpText("mykey", 0, topic, value, uses), "line one\nline two\n");
    EXPECT_EQ(topic, "testing");
    EXPECT_EQ(value, CDebugManager::kNoValue);
    EXPECT_TRUE(reader.IsHelpEntryOfKind("FROB", true));
    EXPECT_FALSE(reader.IsHelpEntryOfKind("frob", false));
    EXPECT_EQ(reader.GetHelpText("frob", 2, topic, value, uses), "frob it\n");
    EXPECT_EQ(topic, "command");
    reader.RemoveHelpEntry("mykey", false);
    EXPECT_FALSE(reader.IsHelpEntryOfKind("mykey", false));

    CDebugManager missing("unused.log");
    // WriteHelpPath accepts a folder that doesn't exist; the problem only shows when LoadHelp
    // finds no file there.
    ASSERT_TRUE(missing.WriteHelpPath("nowhere"));
    missing.LoadHelp(false);
    EXPECT_EQ(missing.GetLogLines().back(), "Help file not found - no help available!");
}

TEST(CommandoStack, RecallsOlderAndNewerLines)
{
    // The stack holds 50 lines, so pushing 51 drops the oldest, c1, and leaves c2 to c51.
    CCommandoStack stack(50);
    EXPECT_EQ(stack.Current(), "");
    for (int i = 1; i <= 51; ++i)
        stack.Push("c" + std::to_string(i));
    EXPECT_EQ(stack.GetCount(), 50u);
    // After a push no line is selected, and the first step to an older line gives the newest one.
    EXPECT_EQ(stack.Current(), "");
    stack.Older();
    EXPECT_EQ(stack.Current(), "c51");
    stack.Older();
    EXPECT_EQ(stack.Current(), "c50");
    stack.Newer();
    EXPECT_EQ(stack.Current(), "c51");
    stack.Newer();  // from the newest it wraps to the oldest
    EXPECT_EQ(stack.Current(), "c2");
    stack.Older();  // from the oldest it wraps to the newest
    EXPECT_EQ(stack.Current(), "c51");

    CDebugManager manager("unused.log");
    manager.ExecuteCommand("set A 1");
    manager.ExecuteCommand("list");
    // True steps to older lines. The history keeps a line as it was typed, so the capital A
    // survives although the key itself is stored in lower case.
    EXPECT_EQ(manager.GetCommandFromHistory(true), "list");
    EXPECT_EQ(manager.GetCommandFromHistory(true), "set A 1");
}
