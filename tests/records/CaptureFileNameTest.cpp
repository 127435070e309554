// Choosing and creating the file of a new capture in a real folder: numbered names skip the
// files present, names that cannot change get a time stamp and the alert text, extensions
// with and without a dot, file names kept within 255 bytes, and threads that create files in
// one folder at once.

#include "core/records/CaptureNameHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ChooseFunction = CFileSpec (*)(CCaptureNameHandler&, const CFileSpec&, const std::string&, std::string*);

// Each test runs in a fresh fixture with its own temporary folder, so numbering starts from what
// that test itself puts there.
class CaptureFileNameTest : public ::testing::Test {
protected:
    // The message factory has to exist before a test reads the alert text through gMessageFactory.
    // Clearing the log lines keeps messages of earlier tests out of this one's log search.
    void SetUp() override
    {
        InitStreamFactory();
        CreateMessageFactory();
        gDebugManager->ClearLogLines();
    }

    CFileSpec Folder() const { return CFileSpec(folder_.Path().c_str(), false); }
    void Touch(const std::string& name) const { lgtest::WriteFile(folder_ / name, "x"); }
    // Names within one folder are distinct, so the size of the set is also the number of entries
    // in the folder.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    lgtest::TempFolder folder_;
};

// A new namer starts its own count: the tokens "Job Name", "_", "Sequence" with the default job
// give LRJob_0001 in an empty folder.
CCaptureNameHandler Namer(std::vector<std::string> tokens, const std::string& jobName = "LRJob")
{
    CCaptureNameHandler namer;
    namer.fJobName = jobName;
    namer.fTokens = std::move(tokens);
    return namer;
}

// The pattern begins with a space, so a name without tokens is the stamp alone and starts with
// that space.
const std::string kStamp = " [0-9]{6}T[0-9]{6}";

// Both forms choose alike; the creating one leaves the file behind.
const struct {
    const char* name;
    ChooseFunction choose;
    bool creates;
} kForms[] = {{"choose", MakeUniqueCaptureFileSpec, false}, {"create", CreateUniqueCaptureFile, true}};

TEST_F(CaptureFileNameTest, NumberedNamesSkipFilesPresent)
{
    for (const auto& form : kForms) {
        Touch("LRJob_0001.3fr");
        Touch("LRJob_0002.3fr");
        CCaptureNameHandler namer = Namer({"Job Name", "_", "Sequence"});
        std::string alert = "untouched";
        // 0001 and 0002 are taken, so both forms must arrive at 0003. The alert keeps its starting
        // text, which shows that a numbered name leaves the caller's string alone.
        CFileSpec spec = form.choose(namer, Folder(), ".3fr", &alert);
        EXPECT_EQ(spec.GetFullPath(), folder_ / "LRJob_0003.3fr") << form.name;
        EXPECT_EQ(alert, "untouched") << form.name;
        EXPECT_EQ(std::filesystem::exists(spec.GetFullPath()), form.creates) << form.name;
        // Restores the folder for the next form: a 0003 left by a creating form would push the
        // next choice to 0004. Removing a file that does not exist is harmless here.
        std::filesystem::remove(folder_ / "LRJob_0003.3fr");
    }
}

TEST_F(CaptureFileNameTest, UnchangingNamesAreStampedWithAnAlert)
{
    const std::string alertText = gMessageFactory->GetMessage("Alert#22", -1);
    // With an empty text, the cases with and without an alert would compare equal and prove
    // nothing.
    ASSERT_FALSE(alertText.empty());
    // A fixed name is used as it is while free and stamped once taken. An empty name, "." and ".."
    // are stamped even in an empty folder.
    const struct {
        std::vector<std::string> tokens;
        std::string jobName;
        const char* present;  // a file already in the folder, or null
        std::string pattern;  // the file name chosen
        bool alert;
    } cases[] = {
        {{"Job Name"}, "LRJob", nullptr, "LRJob\\.3fr", false},
        {{"Job Name"}, "LRJob", "LRJob.3fr", "LRJob" + kStamp + "\\.3fr", true},
        {{}, "LRJob", nullptr, kStamp + "\\.3fr", true},
        {{"Job Name"}, ".", nullptr, "\\." + kStamp + "\\.3fr", true},
        {{"Job Name"}, "..", nullptr, "\\.\\." + kStamp + "\\.3fr", true},
    };
    for (const auto& form : kForms) {
        for (const auto& c : cases) {
            // A folder for each case, because the creating form leaves its file behind and the
            // first case needs LRJob.3fr to be absent.
            lgtest::TempFolder folder;
            if (c.present != nullptr)
                lgtest::WriteFile(folder / c.present, "x");
            CCaptureNameHandler namer = Namer(c.tokens, c.jobName);
            std::string alert;
            CFileSpec spec = form.choose(namer, CFileSpec(folder.Path().c_str(), false), ".3fr", &alert);
            const std::string name = spec.ActualName(true);
            // regex_match has to cover the whole name, so stray text before or after the stamp
            // fails too.
            EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << form.name << " " << name;
            EXPECT_EQ(spec.GetParentPath(), folder.Path());
            EXPECT_EQ(alert, c.alert ? alertText : "") << form.name << " " << name;
        }
    }
}

TEST_F(CaptureFileNameTest, ExtensionWithOrWithoutDot)
{
    // The choosing form creates no file, so the second pass finds 0001 free again. A null alert
    // pointer is accepted.
    for (const char* extension : {"tif", ".tif"}) {
        CCaptureNameHandler namer = Namer({"Job Name", "_", "Sequence"});
        EXPECT_EQ(MakeUniqueCaptureFileSpec(namer, Folder(), extension, nullptr).ActualName(true), "LRJob_0001.tif");
    }
}

TEST_F(CaptureFileNameTest, NamesStayWithinOneFileNameAndItsFolder)
{
    // Two-byte characters, so that 255 bytes fall inside one of them.
    std::string longName;
    // Ends at 300 bytes, 150 characters. Beside the four bytes of ".3fr", 251 of the 255 remain,
    // an odd number, so whole two-byte characters fill 250.
    while (longName.size() < 300)
        longName += "\xC3\xA9";
    const struct {
        std::string jobName;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Job\nName\r", {"Job Name", "_", "Sequence"}},
        {"../../escape", {"Job Name", "_", "Sequence"}},
        // Cut to the same 250 bytes whatever the counter: the second file must still get a
        // name, and the loop must end.
        {longName, {"Job Name", "_", "Sequence"}},
        {longName, {"Job Name"}},
    };
    for (const auto& c : cases) {
        lgtest::TempFolder folder;
        CCaptureNameHandler namer = Namer(c.tokens, c.jobName);
        std::set<std::string> made;
        // The second pass uses the same namer with the first file still present, so it must find
        // another name.
        for (int i = 0; i < 2; ++i) {
            CFileSpec spec = CreateUniqueCaptureFile(namer, CFileSpec(folder.Path().c_str(), false), ".3fr", nullptr);
            const std::string name = spec.ActualName(true);
            // Stops before the substr below, where size() - 4 would wrap around for an empty name
            // and substr would throw.
            ASSERT_FALSE(name.empty());
            // A job name such as "../../escape" must not lead out of the folder.
            EXPECT_EQ(spec.GetParentPath(), folder.Path());
            EXPECT_LE(name.size(), 255u);
            EXPECT_EQ(name.substr(name.size() - 4), ".3fr");
            EXPECT_EQ(name.find_first_of("\r\n/"), std::string::npos) << name;
            // Whole characters only: the name is valid UTF-8.
            EXPECT_FALSE(UTF8ToUnicode(name).empty()) << name;
            EXPECT_TRUE(std::filesystem::exists(spec.GetFullPath()));
            made.insert(name);
        }
        EXPECT_EQ(made.size(), 2u);
    }
    // A newline becomes '-'.
    CCaptureNameHandler namer = Namer({"Job Name", "_", "Sequence"}, "a\nb");
    EXPECT_EQ(CreateUniqueCaptureFile(namer, Folder(), "3fr", nullptr).ActualName(true), "a-b_0001.3fr");
}

TEST_F(CaptureFileNameTest, AFolderThatTakesNoFilesGivesAnEmptySpec)
{
    CCaptureNameHandler namer = Namer({"Job Name", "_", "Sequence"});
    // The folder is never made, so no number can succeed; the call must give up with an empty spec
    // instead of counting on.
    CFileSpec missing((folder_ / "missing").c_str(), false);
    EXPECT_TRUE(CreateUniqueCaptureFile(namer, missing, ".3fr", nullptr).GetFullPath().empty());
    EXPECT_TRUE(lgtest::LogContains("CreateUniqueCaptureFile() cannot create"));
}

TEST_F(CaptureFileNameTest, ThreadsCreatingAtOnceNeverShareAName)
{
    constexpr int kThreads = 8;
    constexpr int kFiles = 12;
    // Sized before the threads start: each thread appends only to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<std::string>> paths(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; paths outlives the threads,
        // which are joined below.
        threads.emplace_back([this, t, &paths] {
            // Every thread counts from 1 with a namer of its own, as separate capture paths do.
            CCaptureNameHandler namer = Namer({"Job Name", "_", "Sequence"});
            // All threads try the same numbers in the same folder, so the names stay distinct only
            // if creating the file is what claims the name.
            for (int i = 0; i < kFiles; ++i)
                paths[t].push_back(CreateUniqueCaptureFile(namer, Folder(), ".3fr", nullptr).GetFullPath());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& list : paths)
        all.insert(list.begin(), list.end());
    // The set merges equal paths, so 8 * 12 = 96 entries mean that no two calls returned the same
    // one.
    EXPECT_EQ(all.size(), size_t(kThreads * kFiles));
    // A single failed call would add one empty path and still leave 96 distinct entries, so it is
    // checked separately.
    EXPECT_EQ(all.count(""), 0u);
    // The folder holds exactly the files returned, with no extra ones left by lost attempts.
    EXPECT_EQ(Names().size(), size_t(kThreads * kFiles));
}

}  // namespace
