/*
 * Exercises the stream factory against the real file system: opening streams, listing, creating,
 * renaming, moving, copying and deleting, and also enciphering, JPEG decoding, special folders and
 * log entries. The fixture initialises the global factory and gives each test a scratch folder,
 * and the tests look at both the returned value and what is left on disk. Failures are often
 * confirmed through the log, which is shared by the program. Enciphering and JPEG decoding are
 * compared with the openssl, cjpeg and djpeg command line tools, which must be installed.
 */
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/foundation/StreamMacMemoryMapped.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using lgtest::ReadFile;
using lgtest::WriteFile;

// Uses lstat, so a link reports its own inode and not that of its target. 0 stands for a path that
// cannot be examined.
ino_t Inode(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Also true for a link whose target is gone, because lstat does not follow it. A stat here could
// report a leftover link as removed.
bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

CFileSpec Spec(const std::string& path, int32_t access = CFileSpec::kReadWrite, uint32_t creator = 0)
{
    return CFileSpec(path.c_str(), access, creator, 0);
}

std::vector<std::string> Names(const std::vector<CFileSpec>& specs)
{
    std::vector<std::string> names;
    for (const CFileSpec& spec : specs)
        names.push_back(spec.ActualName(true));
    return names;
}

// Base of the tests below. The factory pointer is borrowed from the global and is not freed here,
// while the scratch folder belongs to the fixture, so a new one is made for each test.
class StreamFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before every test of the fixture, so it has to bear being called repeatedly in one
        // process.
        InitStreamFactory();
        factory = gStreamFactory;
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use the
        // pointer unchecked.
        ASSERT_NE(factory, nullptr);
    }
    CStreamFactory* factory = nullptr;
    lgtest::TempFolder folder;
};

TEST_F(StreamFactoryTest, ChoosesTheStreamKindFromAccess)
{
    // A size of 0 asks for the default capacity and does not give an empty stream.
    EXPECT_EQ(factory->NewMemoryStream(0)->GetSize(), 1000000u);
    EXPECT_EQ(factory->NewMemoryStream(64)->GetSize(), 64u);

    std::string path = folder / "raw.3fr";
    WriteFile(path, "II*\0data");
    // The wish for a mapped stream travels in the creator field. The factory clears that field in
    // the caller's spec, which is why the specs are named variables and not temporaries.
    CFileSpec mapped = Spec(path, CFileSpec::kReadOnly, CStreamFactory::kMemoryMappedRequest);
    auto stream = factory->NewFileStream(mapped);
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(dynamic_cast<CStreamMacMemoryMapped*>(stream.get()), nullptr);
    EXPECT_EQ(mapped.GetCreator(), 0u) << "the request is consumed";

    CFileSpec readOnly = Spec(path, CFileSpec::kReadOnly);
    EXPECT_NE(dynamic_cast<CStreamMacFileBased*>(factory->NewFileStream(readOnly).get()), nullptr);
    // The access kind outranks the request: this one gets the file based stream even though
    // mapping was asked for.
    CFileSpec noMap = Spec(path, CFileSpec::kReadOnlyNoMap, CStreamFactory::kMemoryMappedRequest);
    EXPECT_NE(dynamic_cast<CStreamMacFileBased*>(factory->NewFileStream(noMap).get()), nullptr);
    CFileSpec writeOnly = Spec(path, CFileSpec::kWriteOnly);
    EXPECT_NE(dynamic_cast<CStreamUnixFileBased*>(factory->NewFileStream(writeOnly).get()), nullptr);

    // Nothing to open gives no stream, with no fallback to another kind.
    CFileSpec missingWriteOnly = Spec(folder / "missing", CFileSpec::kWriteOnly);
    EXPECT_EQ(factory->NewFileStream(missingWriteOnly), nullptr);
    // A mapping of zero length is not possible, so an empty file yields no stream, even though it
    // exists and could be read in the ordinary way.
    WriteFile(folder / "empty", "");
    CFileSpec emptyMapped = Spec(folder / "empty", CFileSpec::kReadOnly, CStreamFactory::kMemoryMappedRequest);
    EXPECT_EQ(factory->NewFileStream(emptyMapped), nullptr);
    CFileSpec missingReadOnly = Spec(folder / "missing", CFileSpec::kReadOnly);
    EXPECT_EQ(factory->NewFileStream(missingReadOnly), nullptr);

    // The default access is read and write, which creates a missing file; the read-only and
    // write-only cases above do not.
    CFileSpec created = Spec(folder / "created");
    EXPECT_NE(factory->NewFileStream(created), nullptr);
    EXPECT_TRUE(Exists(folder / "created"));
}

TEST_F(StreamFactoryTest, ListsFoldersWithExtensionsAndDates)
{
    // The upper case extension must still match "tif". The hidden file and the link also end in
    // tif but must stay out of both lists, and the folder may appear only where no extension is
    // asked for.
    WriteFile(folder / "a.TIF", "a");
    WriteFile(folder / "b.jpg", "b");
    WriteFile(folder / ".hidden.tif", "h");
    WriteFile(folder / "noext", "n");
    ASSERT_EQ(mkdir((folder / "c").c_str(), 0700), 0);
    ASSERT_EQ(symlink((folder / "a.TIF").c_str(), (folder / "link.tif").c_str()), 0);
    // A known modification time, checked against the local calendar.
    const time_t when = 1457187729;  // 2016-03-05 14:22:09 UTC
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder / "a.TIF").c_str(), times, 0), 0);

    // One entry is put in beforehand: a list of size 1 afterwards shows that the dates were
    // replaced and not appended.
    std::vector<CDateTime> dates = {CDateTime()};
    auto tifs = factory->DirectoryContents(Spec(folder.Path()), {"tif"}, true, &dates);
    ASSERT_EQ(Names(tifs), std::vector<std::string>({"a.TIF"}));
    ASSERT_EQ(dates.size(), 1u);
    // The expected values are computed in local time, so the test does not depend on the time
    // zone. In UTC they would be 20160305 and 14 * 3600 + 22 * 60 + 9 = 51729.
    tm local {};
    localtime_r(&when, &local);
    EXPECT_EQ(dates[0].GetDateNumber(), (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    EXPECT_EQ(dates[0].GetSecondsOfDay(), local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    EXPECT_EQ(tifs[0].GetCreator(), 0u);
    EXPECT_EQ(tifs[0].GetAccess(), CFileSpec::kReadWrite);

    auto all = factory->DirectoryContents(Spec(folder.Path()), {}, false, &dates);
    EXPECT_EQ(Names(all), std::vector<std::string>({"a.TIF", "b.jpg", "c", "noext"}));
    EXPECT_EQ(dates.size(), all.size());
    // A folder is marked in both creator and type, whereas an ordinary file has a creator of 0.
    EXPECT_EQ(all[2].GetCreator(), CFileSpec::kFolderCode);
    EXPECT_EQ(all[2].GetType(), CFileSpec::kFolderCode);
    EXPECT_EQ(all[2].GetFullPath(), folder / "c");

    EXPECT_TRUE(factory->DirectoryContents(Spec(folder / "missing"), {}, false, &dates).empty());
    // The dates of the previous listing must go too, or they would no longer match the empty
    // result.
    EXPECT_TRUE(dates.empty());
    EXPECT_TRUE(lgtest::LogContains("DirectoryContents failed:"));
}

TEST_F(StreamFactoryTest, CreatesUniqueFolders)
{
    // The next number follows the highest one found and does not fill the gap: 001 and 007 lead to
    // 008. "0x9" is no decimal number and must not count as 9.
    ASSERT_EQ(mkdir((folder / "Shoot 001").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "Shoot 007").c_str(), 0700), 0);
    WriteFile(folder / "Shoot 0x9", "");
    // The name is both input and output: the base name goes in, and the name with its number comes
    // back.
    std::string name = "Shoot";
    CFileSpec made = factory->CreateUniqueFolder(Spec(folder.Path()), name);
    EXPECT_EQ(name, "Shoot 008");
    EXPECT_EQ(made.GetFullPath(), folder / "Shoot 008");
    EXPECT_TRUE(factory->VerifyFolder(made, false));

    lgtest::TempFolder empty;
    std::string first = "Shoot";
    // The parent folders do not exist yet and are created along the way.
    EXPECT_EQ(factory->CreateUniqueFolder(Spec(empty / "new/parent"), first).GetFullPath(),
              empty / "new/parent/Shoot 001");

    // A name that leads out of the parent is refused with an empty path, and the caller's string
    // stays as it was.
    std::string escaping = "../Shoot";
    EXPECT_EQ(factory->CreateUniqueFolder(Spec(folder.Path()), escaping).GetFullPath(), "");
    EXPECT_EQ(escaping, "../Shoot");
}

// Numbers near the top of the 32-bit range: the next one is still made, and a folder at the
// largest number leaves none free instead of wrapping to a negative number.
TEST_F(StreamFactoryTest, UniqueFolderNumbersEndAtTheLargestInteger)
{
    struct sCase {
        const char* existing;
        const char* expected;
    };
    // An empty expected name stands for refusal. The last number does not fit into 32 bits at all;
    // it must block further numbers as the largest one does, and not be cut down to some small
    // value.
    const sCase cases[] = {
        {"Shoot 2147483646", "Shoot 2147483647"},
        {"Shoot 2147483647", ""},
        {"Shoot 99999999999", ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.existing);
        lgtest::TempFolder parent;
        ASSERT_EQ(mkdir((parent / c.existing).c_str(), 0700), 0);
        std::string name = "Shoot";
        // Without this the message of an earlier case could satisfy the log check of a later one.
        gDebugManager->ClearLogLines();
        CFileSpec made = factory->CreateUniqueFolder(Spec(parent.Path()), name);
        if (*c.expected == '\0') {
            EXPECT_EQ(made.GetFullPath(), "");
            EXPECT_EQ(name, "Shoot");
            EXPECT_TRUE(lgtest::LogContains("no free number"));
        } else {
            EXPECT_EQ(made.GetFullPath(), parent / c.expected);
            EXPECT_EQ(name, c.expected);
        }
    }
}

TEST_F(StreamFactoryTest, VerifyFolderReportsWhatHappened)
{
    WriteFile(folder / "file", "keep");
    // The second argument allows a missing folder to be created. A file of that name is refused
    // either way and keeps its contents.
    EXPECT_FALSE(factory->VerifyFolder(Spec(folder / "file"), false));
    EXPECT_FALSE(factory->VerifyFolder(Spec(folder / "file"), true));
    EXPECT_EQ(ReadFile(folder / "file"), "keep");
    // Asking without creation must leave nothing behind, and creation makes all three levels at
    // once. The third call confirms that the folders really exist.
    EXPECT_FALSE(factory->VerifyFolder(Spec(folder / "a/b/c"), false));
    EXPECT_TRUE(factory->VerifyFolder(Spec(folder / "a/b/c"), true));
    EXPECT_TRUE(factory->VerifyFolder(Spec(folder / "a/b/c"), false));
    // A creation that cannot succeed (a parent is a file) is a failure, not a promise.
    EXPECT_FALSE(factory->VerifyFolder(Spec(folder / "file/sub"), true));
    EXPECT_FALSE(factory->VerifyFolder(Spec(""), true));
}

TEST_F(StreamFactoryTest, RenameStaysInTheFolderAndNeverReplaces)
{
    CFileSpec result = Spec("/untouched");
    // 1 means that the source is missing, 2 that the rename was refused or failed, and 0 success.
    // On failure the result spec keeps its earlier value.
    EXPECT_EQ(factory->Rename(Spec(folder / "missing"), "new", &result), 1);
    EXPECT_EQ(result.GetFullPath(), "/untouched");

    WriteFile(folder / "old.txt", "old");
    WriteFile(folder / "taken.txt", "taken");
    EXPECT_EQ(factory->Rename(Spec(folder / "old.txt"), "taken.txt", &result), 2);
    EXPECT_EQ(ReadFile(folder / "old.txt"), "old");
    EXPECT_EQ(ReadFile(folder / "taken.txt"), "taken");
    EXPECT_TRUE(lgtest::LogContains("Rename " + folder / "old.txt" + " to " + folder / "taken.txt" + " error:"));

    // The new name must be a single plain component; anything empty or leading to another folder
    // is rejected before the file is touched.
    for (const char* bad : {"../escaped.txt", "", "..", "sub/x"})
        EXPECT_EQ(factory->Rename(Spec(folder / "old.txt"), bad, &result), 2) << bad;
    EXPECT_EQ(ReadFile(folder / "old.txt"), "old");

    // The source spec carries read-only access and a creator of 7 to show that the result does not
    // inherit them.
    EXPECT_EQ(factory->Rename(Spec(folder / "old.txt", CFileSpec::kReadOnly, 7), "new.txt", &result), 0);
    EXPECT_EQ(result.GetFullPath(), folder / "new.txt");
    EXPECT_EQ(result.GetAccess(), CFileSpec::kReadWrite);
    EXPECT_EQ(result.GetCreator(), 0u);
    EXPECT_EQ(ReadFile(folder / "new.txt"), "old");
    EXPECT_FALSE(Exists(folder / "old.txt"));
}

TEST_F(StreamFactoryTest, MoveIntoAFolder)
{
    ASSERT_EQ(mkdir((folder / "target").c_str(), 0700), 0);
    WriteFile(folder / "one.fff", "1");
    CFileSpec result;
    EXPECT_EQ(factory->Move(Spec(folder / "one.fff"), Spec(folder / "target"), &result), kVarOK);
    EXPECT_EQ(result.GetFullPath(), folder / "target/one.fff");
    EXPECT_EQ(ReadFile(folder / "target/one.fff"), "1");

    // A second file of the same name meets the one already moved. The move must fail, with both
    // files left unchanged.
    WriteFile(folder / "one.fff", "newer");
    EXPECT_EQ(factory->Move(Spec(folder / "one.fff"), Spec(folder / "target"), &result), kVarERROR);
    EXPECT_EQ(ReadFile(folder / "target/one.fff"), "1");
    EXPECT_EQ(ReadFile(folder / "one.fff"), "newer");
    EXPECT_TRUE(lgtest::LogContains("Move " + folder / "one.fff"));
}

TEST_F(StreamFactoryTest, CopyAndCopyFileKeepTheDestinationSafe)
{
    ASSERT_EQ(mkdir((folder / "out").c_str(), 0700), 0);
    WriteFile(folder / "src.tif", "source bytes");
    // Set explicitly, because the mode of a newly written file depends on the umask. 0640 differs
    // from the usual default, so the copy shows whether the mode was carried over.
    ASSERT_EQ(chmod((folder / "src.tif").c_str(), 0640), 0);
    CFileSpec result;
    EXPECT_EQ(factory->Copy(Spec(folder / "src.tif"), Spec(folder / "out"), "copy.tif", &result), kVarOK);
    EXPECT_EQ(result.GetFullPath(), folder / "out/copy.tif");
    EXPECT_EQ(ReadFile(folder / "out/copy.tif"), "source bytes");
    struct stat st {};
    ASSERT_EQ(stat((folder / "out/copy.tif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Copy has no way to replace, so the second call with the same target name fails.
    EXPECT_EQ(factory->Copy(Spec(folder / "src.tif"), Spec(folder / "out"), "copy.tif", &result), kVarERROR);

    // CopyFile: a new destination, then the three cases of an existing one.
    EXPECT_EQ(factory->CopyFile(Spec(folder / "src.tif"), Spec(folder / "out"), "", &result, false), kVarOK);
    EXPECT_EQ(result.GetFullPath(), folder / "out/src.tif");
    WriteFile(folder / "src.tif", "changed source");
    EXPECT_EQ(factory->CopyFile(Spec(folder / "src.tif"), Spec(folder / "out"), "", nullptr, false), kVarERROR);
    EXPECT_EQ(ReadFile(folder / "out/src.tif"), "source bytes");

    WriteFile(folder / "same.tif", "source bytes");
    // A replacement by renaming a new file over the old one would change the inode number, so the
    // same number shows that the file stayed in place.
    ino_t before = Inode(folder / "out/copy.tif");
    EXPECT_EQ(factory->CopyFile(Spec(folder / "same.tif"), Spec(folder / "out"), "copy.tif", nullptr, true), kVarOK);
    EXPECT_EQ(Inode(folder / "out/copy.tif"), before) << "equal contents are left alone";

    EXPECT_EQ(factory->CopyFile(Spec(folder / "src.tif"), Spec(folder / "out"), "", &result, true), kVarOK);
    EXPECT_EQ(ReadFile(folder / "out/src.tif"), "changed source");

    // A copy that fails half-way (a pipe cannot be copied) leaves the old destination and no
    // temporary file behind.
    ASSERT_EQ(mkdir((folder / "tree").c_str(), 0700), 0);
    WriteFile(folder / "tree/ok.txt", "ok");
    ASSERT_EQ(mkfifo((folder / "tree/pipe").c_str(), 0600), 0);
    // The destination is a plain file with the same name as the source folder, so a replacement
    // that deletes first and copies later would lose it when the pipe stops the copy.
    WriteFile(folder / "out/tree", "old destination");
    EXPECT_EQ(factory->CopyFile(Spec(folder / "tree"), Spec(folder / "out"), "", nullptr, true), kVarERROR);
    EXPECT_EQ(ReadFile(folder / "out/tree"), "old destination");
    EXPECT_EQ(Names(factory->DirectoryContents(Spec(folder / "out"), {}, false, nullptr)),
              std::vector<std::string>({"copy.tif", "src.tif", "tree"}));
    for (const CFileSpec& entry : factory->DirectoryContents(Spec(folder / "out"), {}, false, nullptr))
        EXPECT_EQ(entry.ActualName(true).find(".lgtmp"), std::string::npos);
    std::vector<std::string> hidden;
    // Hidden names do not appear in a factory listing, so the shell has to look. grep ends with a
    // non-zero status when no line matches, and a pipeline returns the status of its last command;
    // non-zero therefore means that nothing was left over.
    EXPECT_EQ(system(("ls -A '" + folder / "out" + "' | grep -c lgtmp > /dev/null").c_str()) != 0, true)
        << "no temporary copy is left";

    // Folders copy whole.
    unlink((folder / "tree/pipe").c_str());
    EXPECT_EQ(factory->Copy(Spec(folder / "tree"), Spec(folder / "out"), "tree2", nullptr), kVarOK);
    EXPECT_EQ(ReadFile(folder / "out/tree2/ok.txt"), "ok");
}

TEST_F(StreamFactoryTest, DeleteFileNeverFollowsLinks)
{
    // The targets of the links lie in a second scratch folder, outside the tree to be deleted, so
    // following a link would damage something the test can check.
    lgtest::TempFolder outside;
    WriteFile(outside / "precious", "keep me");
    ASSERT_EQ(mkdir((folder / "doomed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "doomed/sub").c_str(), 0700), 0);
    WriteFile(folder / "doomed/sub/file", "x");
    // One link leads to a folder and the other, a level deeper, to a file; a recursive delete
    // could go wrong at either.
    ASSERT_EQ(symlink(outside.Path().c_str(), (folder / "doomed/link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "precious").c_str(), (folder / "doomed/sub/filelink").c_str()), 0);

    EXPECT_EQ(factory->DeleteFile(Spec(folder / "doomed")), 0);
    EXPECT_FALSE(Exists(folder / "doomed"));
    EXPECT_EQ(ReadFile(outside / "precious"), "keep me");

    // A link to a folder is removed as a link.
    ASSERT_EQ(symlink(outside.Path().c_str(), (folder / "dirlink").c_str()), 0);
    EXPECT_EQ(factory->DeleteFile(Spec(folder / "dirlink")), 0);
    EXPECT_EQ(ReadFile(outside / "precious"), "keep me");

    // An empty path is refused like a missing file, with -1, and does not fall back to the current
    // folder.
    EXPECT_EQ(factory->DeleteFile(Spec("")), -1);
    EXPECT_EQ(factory->DeleteFile(Spec(folder / "missing")), -1);
    EXPECT_TRUE(lgtest::LogContains("Delete " + folder / "missing" + " error:"));
}

// The root folder is refused. Checked inside a child process whose root is a scratch folder,
// so that even a broken check could only empty that folder.
TEST_F(StreamFactoryTest, DeleteFileRefusesTheRootFolder)
{
    // Seen from inside the child this file lies directly under the root, so it is what a delete of
    // the root would remove.
    WriteFile(folder / "canary", "alive");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning would run the rest of the test program a
    // second time, and the destructor of the scratch folder with it.
    if (child == 0) {
        // Both calls need privileges. Status 77 tells the parent that the setting could not be
        // built, as distinct from 1 for a root that was not refused.
        if (unshare(CLONE_NEWNS) != 0 || chroot(folder.Path().c_str()) != 0 || chdir("/") != 0)
            _exit(77);
        // The same folder in three spellings, so comparing the text with "/" alone would not be
        // enough.
        int refused = gStreamFactory->DeleteFile(Spec("/")) == -1 && gStreamFactory->DeleteFile(Spec("//")) == -1 &&
                      gStreamFactory->DeleteFile(Spec("/.")) == -1;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no chroot here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(folder / "canary"), "alive");
}

TEST_F(StreamFactoryTest, SpecialFoldersAndPaths)
{
    const char* data = std::getenv("XDG_DATA_HOME");
    // A std::string cannot be built from a null pointer, so the test has to stop here if the
    // variable is not set.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(GetSupportFolderSpec().GetFullPath(), std::string(data) + "/Lumigrade");
    EXPECT_EQ(GetDevicesFolderSpec().GetFullPath(), std::string(data) + "/Lumigrade/Devices");
    EXPECT_EQ(GetColorProfilesFolderSpec().GetFullPath(), std::string(data) + "/icc");
    EXPECT_EQ(GetResourcesFolderSpec().GetFullPath(), Paths::ResourcesFolder());
    EXPECT_EQ(GetSecondResourcesFolderSpec().GetFullPath(), Paths::ResourcesFolder());
    EXPECT_EQ(std::string(factory->GetSupportFilePath("DebugKeys.xml")), std::string(data) + "/Lumigrade/DebugKeys.xml");
    EXPECT_EQ(factory->GetTempFolder().GetFullPath(), Paths::TemporaryFolder());

    // Longer than the buffer: 1023 characters are kept, which with the closing zero makes 1024.
    std::string longPath(2000, 'p');
    EXPECT_EQ(std::string(factory->CopyPathToBuffer(Spec(longPath))), longPath.substr(0, 1023));

    EXPECT_GT(factory->GetFreeSpace(Spec("*temp*")), 0);
    // The file does not exist yet, as before saving, and the space must still be found.
    EXPECT_GT(factory->GetFreeSpace(Spec(folder / "not-yet-written.tif")), 0);
    WriteFile(folder / "f", "x");
    EXPECT_TRUE(factory->FileExists(Spec(folder / "f")));
    EXPECT_FALSE(factory->FileExists(Spec(folder / "g")));
    EXPECT_FALSE(factory->IsLocked(Spec(folder / "f")));
    // A missing file is reported as not locked, so this answer says nothing about whether the file
    // exists.
    EXPECT_FALSE(factory->IsLocked(Spec(folder / "g")));
    EXPECT_TRUE(factory->IsTemporary(Spec("*tempinc*")));
}

TEST_F(StreamFactoryTest, KeyCodersEventsAndUuids)
{
    // No stream gives a new, usable coder, whereas a stream that cannot be parsed gives none and
    // leaves a log entry.
    EXPECT_NE(factory->NewKeyCoder(nullptr, 0), nullptr);
    uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
    CStreamDirectMemory stream(garbage, sizeof garbage);
    EXPECT_EQ(factory->NewKeyCoder(&stream, sizeof garbage), nullptr);
    EXPECT_TRUE(lgtest::LogContains("NewKeyCoder - unable to parse: "));

    factory->LogEvent("capture", 3);
    factory->LogEvent("camera", "online");
    EXPECT_TRUE(lgtest::LogContains("Event: capture 3"));
    EXPECT_TRUE(lgtest::LogContains("Event: camera online"));

    std::string a = factory->NewUUIDString(), b = factory->NewUUIDString();
    // The fixed 4 is the version digit of a random UUID, and the first digit of the fourth group,
    // 8 to B, holds its variant bits. Letters must be upper case.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

std::string Hex(const uint8_t* bytes, size_t n)
{
    std::string text;
    // Two digits and the closing zero that snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

TEST_F(StreamFactoryTest, CipherMatchesOpensslCommandLine)
{
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const std::string command = "openssl enc -aes-128-cbc -K " + Hex(key, 16) + " -iv 00000000000000000000000000000000";
    // An empty text, part of a block, exactly one block and many blocks. Padding is always added,
    // so the results have 16, 16, 32 and 1008 bytes; a full block grows by a whole one.
    for (size_t length : {size_t(0), size_t(5), size_t(16), size_t(1000)}) {
        std::string plain;
        for (size_t i = 0; i < length; ++i)
            plain.push_back(static_cast<char>('a' + i % 26));
        WriteFile(folder / "plain", plain);

        auto enciphered = factory->Cipher(true, CDataBlock(plain.data(), plain.size()), key);
        ASSERT_NE(enciphered, nullptr) << length;
        EXPECT_EQ(enciphered->GetLength(), (length / 16 + 1) * 16);
        auto outside = lgtest::RunCommand(command + " -in '" + folder / "plain" + "'");
        ASSERT_EQ(outside.status, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(enciphered->GetData()), enciphered->GetLength()),
                  outside.output)
            << length;

        // The opposite direction starts from the bytes made by openssl, so two matching errors of
        // our own could not cancel out.
        CDataBlock fromOpenssl(outside.output.data(), outside.output.size());
        auto deciphered = factory->Cipher(false, fromOpenssl, key);
        ASSERT_NE(deciphered, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(deciphered->GetData()), deciphered->GetLength()), plain);
    }

    // Damaged data, a wrong key or no key give nothing, and the key never reaches the log.
    auto good = factory->Cipher(true, CDataBlock("secret calibration", 18), key);
    ASSERT_NE(good, nullptr);
    // The 18 characters become 32 bytes. With one cut off, 31 is no multiple of the block size and
    // must be refused.
    CDataBlock cut(good->GetData(), good->GetLength() - 1);
    EXPECT_EQ(factory->Cipher(false, cut, key), nullptr);
    uint8_t wrong[16];
    std::memcpy(wrong, key, 16);
    wrong[0] ^= 0x55;
    // A wrong key fails the padding check nearly always; it never gives the text back.
    auto withWrongKey = factory->Cipher(false, *good, wrong);
    EXPECT_TRUE(withWrongKey == nullptr ||
                std::string(reinterpret_cast<const char*>(withWrongKey->GetData()), withWrongKey->GetLength()) !=
                    "secret calibration");
    EXPECT_EQ(factory->Cipher(true, *good, nullptr), nullptr);
    EXPECT_FALSE(lgtest::LogContains(Hex(key, 16)));
    // The first four bytes are looked for as well, so a key written in part or with separators
    // after them would also be found.
    EXPECT_FALSE(lgtest::LogContains(Hex(key, 4)));
}

// A picture with gradients and edges, written as binary PPM for cjpeg.
std::string MakePpm(int width, int height)
{
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            ppm.push_back(static_cast<char>(x * 255 / width));
            ppm.push_back(static_cast<char>(y * 255 / height));
            // Squares of 8 pixels alternating between 20 and 220 give the hard edges, while red
            // and green rise smoothly across and down.
            ppm.push_back(static_cast<char>(((x / 8 + y / 8) % 2) * 200 + 20));
        }
    }
    return ppm;
}

// The pixel bytes of a binary PPM or PGM as djpeg writes it, expanded to RGB.
std::vector<uint8_t> PnmPixels(const std::string& pnm, int& width, int& height)
{
    std::istringstream in(pnm);
    std::string magic;
    int maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    // Exactly one whitespace character separates the header from the pixels. Left in, it would
    // shift the pixels by one byte; skipping more could swallow pixel values that look like
    // spaces.
    in.get();
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> rgb;
    for (char c : rest) {
        // P5 is the grey form with one byte per pixel, which is repeated for red, green and blue.
        int copies = magic == "P5" ? 3 : 1;
        for (int i = 0; i < copies; ++i)
            rgb.push_back(static_cast<uint8_t>(c));
    }
    return rgb;
}

TEST_F(StreamFactoryTest, DecompressJpegMatchesDjpeg)
{
    WriteFile(folder / "in.ppm", MakePpm(67, 45));  // sizes that are not multiples of the blocks
    // The cases cover the default sampling of colour, full colour resolution and a picture with a
    // single channel, which must still come out as RGB.
    for (const char* options : {"-quality 90", "-quality 75 -sample 1x1", "-grayscale"}) {
        std::string jpegPath = folder / "out.jpg";
        ASSERT_EQ(lgtest::RunCommand(std::string("cjpeg ") + options + " -outfile '" + jpegPath + "' '" +
                                     folder / "in.ppm" + "'")
                      .status,
                  0);
        std::string jpeg = ReadFile(jpegPath);
        auto reference = lgtest::RunCommand("djpeg -pnm '" + jpegPath + "'");
        ASSERT_EQ(reference.status, 0);
        int width = 0, height = 0;
        std::vector<uint8_t> expected = PnmPixels(reference.output, width, height);

        sDecodedImage image = factory->DecompressJpeg(jpeg.data(), jpeg.size());
        ASSERT_NE(image.rgb, nullptr) << options;
        ASSERT_EQ(image.width, 67u);
        ASSERT_EQ(image.height, 45u);
        ASSERT_EQ(expected.size(), size_t(67 * 45 * 3));
        int worst = 0;
        // The largest difference over all channels is kept; a step of 1 is accepted, as decoders
        // may round differently.
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(int(image.rgb[i]) - int(expected[i])));
        EXPECT_LE(worst, 1) << options;
    }
}

TEST_F(StreamFactoryTest, DecompressJpegRefusesBadData)
{
    WriteFile(folder / "in.ppm", MakePpm(32, 32));
    ASSERT_EQ(lgtest::RunCommand("cjpeg -outfile '" + folder / "x.jpg" + "' '" + folder / "in.ppm" + "'").status, 0);
    std::string jpeg = ReadFile(folder / "x.jpg");

    sDecodedImage none = factory->DecompressJpeg("not a jpeg at all", 17);
    EXPECT_EQ(none.rgb, nullptr);
    EXPECT_EQ(none.width, 0u);
    // 20 bytes hold the start marker and the JFIF segment, but not yet the frame header with the
    // dimensions.
    EXPECT_EQ(factory->DecompressJpeg(jpeg.data(), 20).rgb, nullptr) << "a header cut short";
    EXPECT_EQ(factory->DecompressJpeg(nullptr, 100).rgb, nullptr);

    auto* mac = dynamic_cast<CStreamFactoryMac*>(factory);
    ASSERT_NE(mac, nullptr);
    // The picture has 1024 pixels and the limit is now 992, so good data is refused for its size
    // alone.
    mac->SetMaxJpegPixels(32 * 31);
    EXPECT_EQ(factory->DecompressJpeg(jpeg.data(), jpeg.size()).rgb, nullptr);
    // The limit is kept in the factory, so it is put back. That the same bytes then decode proves
    // that nothing but the limit had stopped them.
    mac->SetMaxJpegPixels(CStreamFactoryMac::kDefaultMaxJpegPixels);
    EXPECT_NE(factory->DecompressJpeg(jpeg.data(), jpeg.size()).rgb, nullptr);
}

}  // namespace

TEST(StreamFactoryDumpPath, FoldersOfTheDumpFilePath)
{
    const std::string support = Paths::ApplicationSupportFolder();
    // Removed first, so that the check below shows the folder being made by the call itself.
    std::filesystem::remove_all(support + "/TWDumpDir");
    EXPECT_EQ(CStreamFactory::GetDumpFilePath("a.raw", 0), support + "/TWDumpDir/a.raw");
    EXPECT_TRUE(std::filesystem::is_directory(support + "/TWDumpDir"));
    // Kind 1 puts the file directly into the support folder, and an unknown kind such as 2 gives
    // an empty path.
    EXPECT_EQ(CStreamFactory::GetDumpFilePath("x.CCD", 1), support + "/x.CCD");
    EXPECT_EQ(CStreamFactory::GetDumpFilePath("x", 2), "");

    // A file where the folder belongs: no path rather than one that cannot be written.
    std::filesystem::remove_all(support + "/TWDumpDir");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call.
    std::ofstream(support + "/TWDumpDir") << "in the way";
    EXPECT_EQ(CStreamFactory::GetDumpFilePath("a.raw", 0), "");
    // The support folder outlives this test, and the file would block the dump folder for later
    // code.
    std::filesystem::remove(support + "/TWDumpDir");
}
