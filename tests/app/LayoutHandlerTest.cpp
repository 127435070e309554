// The layout handler over real folders: the built-in layouts, the names it makes, the files
// it loads, skips, saves, renames, deletes, exports and imports. Saved and exported files are
// read back by Python's plistlib; a save killed at random points must leave a whole file.
#include "app/Layout.h"
#include "app/LayoutHandler.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamDirectMemory.h"
#include "support/HostilePlists.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Needs CreateMessageFactory to have run. Indexes 0 to 3 are the built-in layouts, 4 is the text
// for "Standard Mode" and 5 the one for "Light Mode".
std::string Text(int index)
{
    return gMessageFactory->GetMessage("FactoryLayoutName#" + std::to_string(index), -1);
}

// Replaces what was there. The temporary stream closes at the end of the statement, so the bytes
// can be read back at once.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file gives "", which the tests see as a difference from the bytes they expect.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A layout file as the writer makes it, with the given extra keys.
std::string LayoutFile(bool factory, bool withVersion = true)
{
    // The two toolbar items serve as a mark: tests look for them to tell a layout read from a file
    // from an untouched one.
    CLayout layout;
    layout.isFactory = factory;
    layout.toolbar.items = {"Print", "Save"};
    CKeyCoderMac coder;
    layout.WriteKeys(coder);
    // Taking out this one key leaves an otherwise whole property list that the handler must
    // refuse.
    if (!withVersion)
        coder.RemoveKey("VarnelholmLayoutVersion");
    CStreamDirectMemory stream(nullptr, 4096);
    coder.WriteToStream(stream, false);
    // The position after writing is the length of the file; the buffer is not a terminated string.
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// Sorted because a directory is listed in no fixed order. Subfolders are included, so an
// unexpected one fails the comparison too.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test an empty user folder, an empty bundle folder and a handler over both. Nothing is
// loaded until the test calls LoadAll, so it can place its files first.
class LayoutHandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        CreateMessageFactory();
        fs::create_directories(user_);
        fs::create_directories(bundle_);
        // An absent text would be empty and could make name comparisons pass for the wrong reason.
        for (int i = 0; i < 6; ++i)
            ASSERT_FALSE(Text(i).empty()) << i;
    }

    // The order matters: the paths are built from temp_ and the handler from the paths. The
    // handler exists before SetUp creates the folders, so its construction must not depend on
    // them.
    lgtest::TempFolder temp_;
    std::string user_ = temp_ / "user";
    std::string bundle_ = temp_ / "bundle";
    CLayoutHandler handler_{user_, bundle_};
};

}  // namespace

TEST_F(LayoutHandlerTest, FreshListHoldsTheFourBuiltInLayouts)
{
    handler_.LoadAll();
    EXPECT_EQ(handler_.GetLayoutIds(), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(handler_.GetLayoutNames(), (std::vector<std::string>{Text(0), Text(1), Text(2), Text(3)}));
    EXPECT_EQ(handler_.GetFactoryLayoutNames().size(), 4u);
    EXPECT_EQ(handler_.GetNextLayoutId(), 4);
    // One row for each id, with the panes in the order browser, thumbnails, viewer, tools. Row 2
    // shows the viewer alone and row 3 the thumbnails alone.
    const bool panes[4][4] = {{1, 1, 1, 1}, {1, 1, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}};
    for (int32_t id = 0; id < 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(handler_.IsBuiltInLayout(id));
        CLayout layout;
        EXPECT_EQ(handler_.ReadLayout(id, layout), Text(id));
        EXPECT_EQ(layout.id, id);
        EXPECT_TRUE(layout.isLocked && layout.isFactory && layout.useMainWindowLayout);
        EXPECT_FALSE(layout.useToolLayout || layout.useToolbarLayout || layout.useAdjustmentLayout);
        const CLayoutMainWindow& w = layout.mainWindow;
        EXPECT_EQ((std::vector<bool>{w.showBrowser, w.showThumbnails, w.showViewer, w.showTools}),
                  (std::vector<bool>(panes[id], panes[id] + 4)));
        EXPECT_FALSE(w.sizeViews || w.applyThumbBarControls);
        EXPECT_EQ(layout.GetAdjustment(), nullptr);
    }
    EXPECT_FALSE(handler_.IsBuiltInLayout(-1));
    EXPECT_FALSE(handler_.IsBuiltInLayout(4));
    CLayout fourth;
    // The argument is a kind and not an id: kind 0 gives the built-in layout with id 3.
    EXPECT_TRUE(handler_.ReadFactoryLayout(0, fourth));
    EXPECT_EQ(fourth.id, 3);
    EXPECT_FALSE(handler_.ReadFactoryLayout(1, fourth));  // no "Standard Mode" file here
    // Loading alone writes nothing.
    EXPECT_TRUE(FilesIn(user_).empty());
}

// The cases build on each other, because each stored name stays taken for those after it.
// Separators become dashes and a trailing extension or dot is cut. For a taken name the first free
// number is added, in place of a number it already has: with "Studio" and "Studio#7" present,
// another "Studio#7" becomes "Studio#1".
TEST_F(LayoutHandlerTest, NamesAreSanitisedAndMadeUnique)
{
    // Brings in the built-in layouts, without which the last case would meet no name to clash
    // with.
    handler_.LoadAll();
    struct sCase {
        std::string given;
        std::string stored;
    } cases[] = {
        {"a:b/c\\d.lay", "a-b-c-d"},
        {"a-b-c-d", "a-b-c-d#1"},
        {"a:b-c-d", "a-b-c-d#2"},
        {"Studio..layp.lay", "Studio"},
        {"Take.lay..layp", "Take.lay"},
        {"Studio#7", "Studio#7"},
        {"Studio#7", "Studio#1"},
        {"x.lay.", "x"},
        {"...", ""},
        {"", ""},
        {Text(0), Text(0) + "#1"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.given);
        CLayout layout;
        const int32_t id = handler_.AddLayout(layout, c.given);
        EXPECT_EQ(layout.id, id);
        EXPECT_EQ(handler_.GetLayoutName(id), c.stored);
        // A name with nothing left after the cutting is refused with a negative id, and layout.id
        // gets the same value.
        EXPECT_EQ(id < 0, c.stored.empty());
    }
    const int32_t id = handler_.GetLayoutId("Studio");
    // The layout's own present name counts as taken too, and so does "Studio#1", which leaves
    // "Studio#2".
    handler_.RenameLayout(id, "Studio");
    EXPECT_EQ(handler_.GetLayoutName(id), "Studio#2");
    // Nothing remains of "..", so the old name stays.
    handler_.RenameLayout(id, "..");
    EXPECT_EQ(handler_.GetLayoutName(id), "Studio#2");
    EXPECT_EQ(handler_.GetLayoutId(""), -1);
}

TEST_F(LayoutHandlerTest, FoldersAddOnlyLayoutFiles)
{
    // The same file name in both folders, once as a factory layout and once as a user's, to show
    // which keeps the name.
    WriteFile(bundle_ + "/Standard Mode.layp", LayoutFile(true));
    WriteFile(user_ + "/Standard Mode.layp", LayoutFile(false));
    WriteFile(user_ + "/Old.lay", LayoutFile(false));
    WriteFile(user_ + "/NoVersion.layp", LayoutFile(false, false));
    WriteFile(user_ + "/Mine.LAYP", LayoutFile(false));
    // A folder with the right extension must not be taken for a file.
    fs::create_directories(user_ + "/Folder.layp");
    // Files a user or an import can bring: none may stop the others from loading.
    WriteFile(user_ + "/Text.layp", "not a property list");
    WriteFile(user_ + "/Empty.layp", "");
    WriteFile(user_ + "/Array.layp", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    // Each value here has a type the reader does not expect. The version key is present, so the
    // file is listed all the same and the bad values must not stop the load.
    WriteFile(user_ + "/Types.layp",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>VarnelholmLayoutVersion</key><string>2</string>"
              "<key>ToolLayout</key><array><integer>1</integer></array>"
              "<key>ToolbarLayout</key><dict><key>ToolbarItems</key><array><integer>5</integer><dict/></array></dict>"
              "<key>MainWindowLayout</key><string>x</string>"
              "<key>Adjustment</key><integer>3</integer></dict></plist>");
    // 20000 equal entries, to show that a long tool list is read whole.
    std::string huge = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VarnelholmLayoutVersion</key>"
                       "<integer>1</integer><key>ToolsForCapture</key><array>";
    for (int i = 0; i < 20000; ++i)
        huge += "<integer>131081</integer>";
    WriteFile(user_ + "/Huge.layp", huge + "</array></dict></plist>");
    WriteFile(user_ + "/Unfolding.layp", lgtest::UnfoldingBinaryPlist());
    WriteFile(user_ + "/Deep.layp", lgtest::NestingTricks(5000)[0].text);

    handler_.LoadAll();
    std::vector<std::string> names = handler_.GetLayoutNames();
    // Drops the four built-in names, which come first, and leaves those that came from files.
    names.erase(names.begin(), names.begin() + 4);
    // The shipped factory file takes the text of its name; the user's file of the same name
    // comes later and gets a number. "Mine.LAYP" is listed but its extension is not read.
    EXPECT_EQ(names, (std::vector<std::string>{Text(4), "Huge", "Standard Mode#1", "Types"}));
    bool factory = false;
    EXPECT_NE(handler_.GetLayoutCoder(Text(4), &factory), nullptr);
    EXPECT_TRUE(factory);
    EXPECT_TRUE(handler_.IsFactoryLayout(handler_.GetLayoutId(Text(4))));
    EXPECT_FALSE(handler_.IsFactoryLayout(handler_.GetLayoutId("Standard Mode#1")));
    // The four built-in ones and the one factory file; the user's file of the same name is not
    // counted.
    EXPECT_EQ(handler_.GetFactoryLayoutNames().size(), 5u);
    CLayout standard;
    // Kind 1 is "Standard Mode". It failed in the test without the file and now brings that file's
    // toolbar items.
    EXPECT_TRUE(handler_.ReadFactoryLayout(1, standard));
    EXPECT_EQ(standard.toolbar.items, (std::vector<std::string>{"Print", "Save"}));

    // The old extension is not listed, but an item naming such a file reads it.
    CLayoutItem old;
    old.fileSpec = CFileSpec((user_ + "/Old.lay").c_str(), CFileSpec::kReadOnly);
    EXPECT_NE(handler_.LoadLayoutCoder(old), nullptr);
    // Naming a file directly gets round the extension but not the version key.
    old.fileSpec = CFileSpec((user_ + "/NoVersion.layp").c_str(), CFileSpec::kReadOnly);
    EXPECT_EQ(handler_.LoadLayoutCoder(old), nullptr);

    CLayout huge1;
    handler_.ReadLayoutByName("Huge", huge1);
    EXPECT_EQ(huge1.tools.toolSets[0].size(), 20000u);
    // The 20000 entries share one float info, so equal entries do not add one each.
    EXPECT_EQ(huge1.tools.floatInfos.size(), 1u);
}

// What counts is the content and not the name: "layout.txt" is accepted, while a ".layp" file
// without the version key is refused.
TEST_F(LayoutHandlerTest, ImportTakesOnlyLayoutFiles)
{
    struct sCase {
        const char* name;
        std::string bytes;
        bool imported;
    } cases[] = {
        {"layout.txt", LayoutFile(false), true},
        {"noversion.layp", LayoutFile(false, false), false},
        {"garbage.layp", "\x01\x02garbage", false},
        {"missing.layp", "", false},
        {"deep.layp", lgtest::NestingTricks(5000)[1].text, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // This case must meet a path where no file exists, not an empty file.
        if (std::string(c.name) != "missing.layp")
            WriteFile(temp_ / c.name, c.bytes);
        CFileSpec spec((temp_ / c.name).c_str(), CFileSpec::kReadWrite);
        CLayout layout;
        EXPECT_EQ(handler_.ImportLayout(layout, spec), c.imported);
        // A refused import leaves the caller's layout as it was, here with an empty toolbar.
        EXPECT_EQ(layout.toolbar.items.size(), c.imported ? 2u : 0u);
    }
}

TEST_F(LayoutHandlerTest, SaveWritesUserLayoutsThatPlistlibReads)
{
    // It comes from the bundle but is not marked as factory, so saving copies it into the user
    // folder. "Light Mode" is marked and must not appear there.
    WriteFile(bundle_ + "/Shipped.layp", LayoutFile(false));
    WriteFile(bundle_ + "/Light Mode.layp", LayoutFile(true));
    handler_.LoadAll();
    CLayout mine;
    // 2100 is more than the stored field takes; the value read back below holds 2047.
    mine.tools.AddTool(1, 9, false, 2100);
    mine.mainWindow.primarySplit = 0.35;
    ASSERT_GE(handler_.AddLayout(mine, "Mine"), 0);
    // The name is taken by the bundle's file, so this one becomes "Shipped#1".
    ASSERT_GE(handler_.AddLayout(mine, "Shipped"), 0);
    EXPECT_TRUE(handler_.SaveAll());
    // "#" sorts before ".", which puts "Shipped#1.layp" ahead of "Shipped.layp".
    EXPECT_EQ(FilesIn(user_), (std::vector<std::string>{"Mine.layp", "Shipped#1.layp", "Shipped.layp"}));

    // Python reads the file on its own, so a mistake shared by our writer and reader would still
    // show. The output also proves that no Adjustment key is written and that an empty toolbar
    // leaves only its version.
    lgtest::CommandResult result = lgtest::RunCommand(
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['VarnelholmLayoutVersion'], d['streamableVersion'], d['LayoutIsFactory'], "
        "d['ToolLayout']['ToolsForBrowse'], d['MainWindowLayout']['MainWindowPrimarySplit'], "
        "'Adjustment' in d, sorted(d['ToolbarLayout']))\" '" +
        user_ + "/Mine.layp'");
    ASSERT_EQ(result.status, 0) << result.output;
    // The tool's number is 9 + 65536 + 2047 * 1048576 = 2146500617, which still fits a signed
    // 32-bit integer.
    EXPECT_EQ(result.output, "2 1 False [1, " + std::to_string(9 + 0x10000 + (2047 << 20)) +
                                 "] 0.35 False ['streamableVersion']\n");

    // Renaming moves the file; deleting removes it; built-in layouts have none to remove.
    const int32_t id = handler_.GetLayoutId("Mine");
    // A second handler knows only what is on disk. Its ids are looked up afresh by name and not
    // taken over from the first handler.
    CLayoutHandler again(user_, bundle_);
    again.LoadAll();
    const int32_t loaded = again.GetLayoutId("Mine");
    // The new name is cleaned as in AddLayout, and the file moves at once, without a SaveAll.
    again.RenameLayout(loaded, "Renamed:1");
    EXPECT_EQ(again.GetLayoutName(loaded), "Renamed-1");
    EXPECT_TRUE(fs::exists(user_ + "/Renamed-1.layp"));
    EXPECT_EQ(again.DeleteLayout(loaded), 0);
    EXPECT_FALSE(fs::exists(user_ + "/Renamed-1.layp"));
    // A built-in layout can be taken out of the list although it has no file. A second attempt
    // gives -1, as does an id that never existed.
    EXPECT_EQ(again.DeleteLayout(0), 0);
    EXPECT_EQ(again.DeleteLayout(0), -1);
    EXPECT_EQ(again.DeleteLayout(999), -1);
    EXPECT_GE(id, 0);
    EXPECT_EQ(FilesIn(user_), (std::vector<std::string>{"Shipped#1.layp", "Shipped.layp"}));
}

TEST_F(LayoutHandlerTest, ExportStaysInsideTheChosenFolder)
{
    handler_.LoadAll();
    CLayout layout;
    layout.toolbar.items = {"Export"};
    // Where "../x" would land if the name were joined to the folder unchanged.
    const std::string outside = temp_ / "x.layp";
    // With a folder as path the cleaned name and ".layp" are added, so "../x" becomes "..-x.layp".
    // A path that already ends in ".layp" is used as it stands and the name is ignored.
    struct sCase {
        std::string path;
        std::string name;
        bool written;
        std::string file;
    } cases[] = {
        {temp_ / "out", "Studio", true, temp_ / "out/Studio.layp"},
        {temp_ / "out", "../x", true, temp_ / "out/..-x.layp"},
        {temp_ / "out", "..", false, ""},
        {temp_ / "out", "", false, ""},
        {temp_ / "out/Given.layp", "ignored", true, temp_ / "out/Given.layp"},
        {"", "Studio", false, ""},
    };
    fs::create_directories(temp_ / "out");
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path + " " + c.name);
        CFileSpec spec(c.path.c_str(), CFileSpec::kReadWrite);
        std::string name = c.name;
        EXPECT_EQ(handler_.ExportLayout(layout, spec, name), c.written);
        if (c.written) {
            // On success the spec is changed to name the file that was written.
            EXPECT_EQ(spec.GetFullPath(), c.file);
            CLayout read;
            CFileSpec back(c.file.c_str(), CFileSpec::kReadOnly);
            EXPECT_TRUE(handler_.ImportLayout(read, back));
            EXPECT_EQ(read.toolbar.items, std::vector<std::string>{"Export"});
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    CFileSpec readOnly((temp_ / "out").c_str(), CFileSpec::kReadOnly);
    std::string name = "Other";
    EXPECT_FALSE(handler_.ExportLayout(layout, readOnly, name));
    // The parent folder does not exist, and the export fails instead of creating it.
    CFileSpec nowhere((temp_ / "missing/folder").c_str(), CFileSpec::kReadWrite);
    EXPECT_FALSE(handler_.ExportLayout(layout, nowhere, name));
    // The refused exports have left nothing behind, not even an empty file.
    EXPECT_EQ(FilesIn(temp_ / "out"), (std::vector<std::string>{"..-x.layp", "Given.layp", "Studio.layp"}));
}

// A child process saves a larger layout over an existing file and is killed by the file-size
// limit (SIGXFSZ) at a random byte of its write; the file must then be the old one or the
// new one, whole. A writer that truncates the file first loses it in most rounds.
TEST_F(LayoutHandlerTest, KilledSaveLeavesAWholeFile)
{
    // The item text and count set the size of the file and make old and new content easy to tell
    // apart.
    auto makeLayout = [](const std::string& item, int count) {
        CLayout layout;
        layout.toolbar.items.assign(static_cast<size_t>(count), item);
        return layout;
    };
    CLayout oldLayout = makeLayout("Old", 200);
    handler_.LoadAll();
    handler_.AddLayout(oldLayout, "Big");
    ASSERT_TRUE(handler_.SaveAll());
    const std::string path = user_ + "/Big.layp";
    const std::string oldBytes = ReadFile(path);
    CLayout newLayout = makeLayout("New", 4000);
    // Saves the new layout once without a limit, through another handler and folder, to learn the
    // exact bytes of a finished save. The comparison below relies on the same layout giving the
    // same bytes again.
    const std::string newBytes = [&] {
        CLayoutHandler probe(temp_ / "probe", bundle_);
        probe.LoadAll();
        probe.AddLayout(newLayout, "Big");
        probe.SaveAll();
        return ReadFile(temp_ / "probe/Big.layp");
    }();
    ASSERT_GT(newBytes.size(), oldBytes.size());

    // The fixed seed repeats the same limits in each run with the same standard library.
    std::mt19937 random(12345);
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        // Each round starts from the old file, whatever the round before has left.
        WriteFile(path, oldBytes);
        // Limits go up to 5/4 of the new size, so about one in five lets the save finish and the
        // new content is seen as well.
        const rlim_t limit = std::uniform_int_distribution<rlim_t>(0, newBytes.size() * 5 / 4)(random);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CLayoutHandler saver(user_, bundle_);
            saver.LoadAll();
            saver.StoreLayout(saver.GetLayoutId("Big"), newLayout, 0);
            // Set only after loading and storing, so that the save alone can hit it. It applies to
            // the child and leaves the parent's own writes free.
            const rlimit fileSize{limit, limit};
            setrlimit(RLIMIT_FSIZE, &fileSize);
            saver.SaveAll();
            // Ends the child here, so that it neither goes on with the test nor flushes output
            // buffers copied from the parent.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // Only deaths by the size limit count; a child that finished or ended otherwise does not.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
            ++killed;
        const std::string bytes = ReadFile(path);
        EXPECT_TRUE(bytes == oldBytes || bytes == newBytes)
            << "round " << round << " limit " << limit << ": " << bytes.size() << " bytes";
    }
    // Guards the test itself: if hardly any save were interrupted, the checks above would prove
    // nothing.
    EXPECT_GT(killed, 3);
    // No file left beside is listed as a layout.
    CLayoutHandler after(user_, bundle_);
    after.LoadAll();
    // The four built-in layouts and "Big"; anything an interrupted save has left in the folder
    // must not be counted.
    EXPECT_EQ(after.GetItemCount(), 5u);
}

// The shipped resources: the "Standard Mode" and "Light Mode" factory layouts join the four
// built-in ones under their texts, and the factory reads find them.
TEST(LayoutHandlerShipped, FactoryLayoutsOfTheResourcesFolder)
{
    CreateMessageFactory();
    lgtest::TempFolder user;
    // Without a second argument the handler takes its factory files from the shipped resources
    // instead of a test folder.
    CLayoutHandler handler(user.Path());
    handler.LoadAll();
    // After the built-in four, "Light Mode" comes before "Standard Mode", so the files follow
    // their own names and not the numbers of the texts.
    EXPECT_EQ(handler.GetFactoryLayoutNames(),
              (std::vector<std::string>{Text(0), Text(1), Text(2), Text(3), Text(5), Text(4)}));
    for (int32_t kind : {1, 2}) {
        SCOPED_TRACE(kind);
        CLayout layout;
        ASSERT_TRUE(handler.ReadFactoryLayout(kind, layout));
        EXPECT_TRUE(layout.isFactory && layout.isLocked && layout.useMainWindowLayout);
        // Of the two kinds only 1, "Standard Mode", shows the browser.
        EXPECT_EQ(layout.mainWindow.showBrowser, kind == 1);
        EXPECT_TRUE(layout.mainWindow.showViewer);
    }
    // A factory layout read from a file is locked, but it does not count as built in.
    EXPECT_FALSE(handler.IsBuiltInLayout(handler.GetLayoutId(Text(4))));
    // Factory layouts are skipped when saving, so the user folder stays empty.
    handler.SaveAll();
    EXPECT_TRUE(FilesIn(user.Path()).empty());
}
