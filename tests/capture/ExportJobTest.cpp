// Export jobs: the done marks, the job's order of outputs, job.inf byte for byte on a real
// folder, texts that would break its lines, deleting the sources, and numbered names.

#include "capture/ExportJob.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// GoogleTest builds a new fixture object for each test, so every test works in its own folder_ and
// files left by one test cannot reach the next.
class ExportJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        // The log lines belong to a global object. Without the clearing, a line from an earlier
        // test could satisfy LogContains.
        gDebugManager->ClearLogLines();
    }

    // Only builds a path; nothing is created, so a name such as "missing" or "gone.3fr" stands for
    // something that is not on disk.
    CFileSpec In(const std::string& name) const { return CFileSpec((folder_ / name).c_str(), false); }
    CFileSpec Folder() const { return CFileSpec(folder_.Path().c_str(), false); }

    lgtest::TempFolder folder_;
};

TEST_F(ExportJobTest, JobInfoOfTheExampleByteForByte)
{
    CExportJob job(42, Folder(), 0, "C17", "J-204");
    // Added as b, then A, yet both job.inf and GetSourceFile list A first: an index follows the
    // sorted outputs, not the order of the AddFile calls.
    job.AddFile(CFileSpec("/raw/1.3fr", true), CFileSpec("/out/b.tif", false));
    job.AddFile(CFileSpec("/raw/2.3fr", true), CFileSpec("/out/A.jpg", false));
    ASSERT_TRUE(job.WriteJobInfo());
    EXPECT_EQ(lgtest::ReadFile(folder_ / "job.inf"),
              "CustomerID = C17\r\nCode = J-204\r\nSort = 000042\r\nA.jpg:1:X\r\nb.tif:1:X\r\n");
    // The sources in the same order.
    ASSERT_NE(job.GetSourceFile(0), nullptr);
    EXPECT_EQ(job.GetSourceFile(0)->GetFullPath(), "/raw/2.3fr");
    EXPECT_EQ(job.GetSourceFile(1)->GetFullPath(), "/raw/1.3fr");
    EXPECT_EQ(job.GetSourceFile(2), nullptr);
    EXPECT_EQ(job.GetSourceFile(-1), nullptr);
}

TEST_F(ExportJobTest, EmptyJobIsCompleteAndWritesNothing)
{
    CExportJob job(1, Folder(), 1, "C", "J");
    // With no outputs, nothing is left to wait for. WriteJobInfo also returns true here, so its
    // success alone does not mean that job.inf exists.
    EXPECT_TRUE(job.IsComplete());
    EXPECT_TRUE(job.WriteJobInfo());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "job.inf"));
}

TEST_F(ExportJobTest, DoneMarksFollowTheOutputs)
{
    CExportJob job(1, Folder(), 0, "C", "J");
    const CFileSpec a("/out/a.tif", false), b("/out/b.tif", false);
    job.AddFile(CFileSpec("/raw/1.3fr", true), a);
    job.AddFile(CFileSpec("/raw/2.3fr", true), b);
    // A path that was never added must count for nothing. If marks were merely counted, this one
    // and a would make two for two files, and the job would look complete while b is still open.
    job.MarkDone(CFileSpec("/out/never.tif", false));
    job.MarkDone(a);
    EXPECT_FALSE(job.IsComplete());
    job.MarkDone(b);
    EXPECT_TRUE(job.IsComplete());
    // Adding an output again takes the new source and clears its mark.
    job.AddFile(CFileSpec("/raw/3.3fr", true), b);
    EXPECT_FALSE(job.IsComplete());
    // The entry is replaced, not doubled, and b keeps index 1 because its path still sorts after
    // a.
    EXPECT_EQ(job.GetFileCount(), 2u);
    EXPECT_EQ(job.GetSourceFile(1)->GetFullPath(), "/raw/3.3fr");
}

TEST_F(ExportJobTest, PathsDifferingInCaseStayTwoEntries)
{
    // Two files on this file system: one entry for both would lose a done mark.
    CExportJob job(7, Folder(), 0, "C", "J");
    job.AddFile(CFileSpec("/raw/1.3fr", true), CFileSpec("/out/img.tif", false));
    job.AddFile(CFileSpec("/raw/2.3fr", true), CFileSpec("/out/IMG.tif", false));
    job.AddFile(CFileSpec("/raw/3.3fr", true), CFileSpec("/out/Ha.tif", false));
    EXPECT_EQ(job.GetFileCount(), 3u);
    // If marks were matched without regard to case, this one would also close IMG.tif, and the job
    // would be complete one output too early.
    job.MarkDone(CFileSpec("/out/img.tif", false));
    job.MarkDone(CFileSpec("/out/Ha.tif", false));
    EXPECT_FALSE(job.IsComplete());
    job.MarkDone(CFileSpec("/out/IMG.tif", false));
    EXPECT_TRUE(job.IsComplete());
    // Case-blind order, ties by the exact path.
    EXPECT_EQ(job.FormatJobInfo(),
              "CustomerID = C\r\nCode = J\r\nSort = 000007\r\nHa.tif:1:X\r\nIMG.tif:1:X\r\nimg.tif:1:X\r\n");
}

TEST_F(ExportJobTest, LinesAreWholeAndSingle)
{
    const std::string longId(600, 'c');
    // The sign takes one of the six places of the sort number, so -5 becomes -00005. CR, LF and
    // 0x01 each become one '_', giving J__204_; a raw line break would start a false line "204" in
    // job.inf.
    CExportJob job(-5, Folder(), 0, longId.c_str(), "J\r\n204\x01");
    job.AddFile(CFileSpec("/raw/1.3fr", true), CFileSpec("/out/a\nb.tif", false));
    ASSERT_TRUE(job.WriteJobInfo());
    EXPECT_EQ(lgtest::ReadFile(folder_ / "job.inf"),
              "CustomerID = " + longId + "\r\nCode = J__204_\r\nSort = -00005\r\na_b.tif:1:X\r\n");
    EXPECT_TRUE(lgtest::LogContains("control characters of the code written as '_'"));
    EXPECT_TRUE(lgtest::LogContains("control characters of the file name written as '_'"));
}

TEST_F(ExportJobTest, UnwritableFolderReportsFailure)
{
    // The job's folder itself does not exist. WriteJobInfo reports that by returning false and
    // does not create the folder.
    CExportJob job(1, In("missing"), 0, "C", "J");
    job.AddFile(CFileSpec("/raw/1.3fr", true), CFileSpec("/out/a.tif", false));
    EXPECT_FALSE(job.WriteJobInfo());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
}

TEST_F(ExportJobTest, DeletesSourcesOnlyWhenAsked)
{
    for (int32_t flag : {0, 1}) {
        // Written anew in each pass, so that the pass with flag 1 starts from the same two files
        // whatever the pass before it did.
        lgtest::WriteFile(folder_ / "1.3fr", "raw");
        lgtest::WriteFile(folder_ / "2.3fr", "raw");
        CExportJob job(1, Folder(), flag, "C", "J");
        job.AddFile(In("1.3fr"), CFileSpec("/out/a.tif", false));
        job.AddFile(In("2.3fr"), CFileSpec("/out/b.tif", false));
        job.AddFile(In("gone.3fr"), CFileSpec("/out/c.tif", false));  // fails, logged, the rest go on
        // No output has been marked done, and with flag 1 the sources are deleted all the same:
        // the call does not depend on IsComplete.
        job.DeleteSourceFiles();
        EXPECT_EQ(std::filesystem::exists(folder_ / "1.3fr"), flag == 0);
        EXPECT_EQ(std::filesystem::exists(folder_ / "2.3fr"), flag == 0);
    }
}

TEST(JobInfo, MakeNameCountsUp)
{
    CJobInfo info;
    info.fPrefix = u"Image_";
    info.fCounter = 7;
    // With true the name takes the current counter and then advances it; with false it only
    // previews. So 7 is used up here, the preview shows 8, and the next true still gets 8.
    EXPECT_EQ(info.MakeName(true), u"Image_00007");
    EXPECT_EQ(info.MakeName(false), u"Image_00008");
    EXPECT_EQ(info.MakeName(true), u"Image_00008");
    info.fCounter = 123456;
    EXPECT_EQ(info.MakeName(true), u"Image_123456");
    info.fSeparator = u"-";
    // The digits are a minimum width: 123457 keeps all six figures with fDigits at 3, while the
    // default pads 0 to 00000.
    info.fDigits = 3;
    EXPECT_EQ(info.MakeName(true), u"Image_-123457");
    EXPECT_EQ(CJobInfo().MakeName(true), u"00000");
}

}  // namespace
