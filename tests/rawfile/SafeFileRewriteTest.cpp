// Rewrites through a copy beside the file: a child killed at any point leaves the old or
// the new whole file.

#include "core/rawfile/SafeFileRewrite.h"

#include "core/foundation/Stream.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "rawfile/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace TiffTest;

namespace {

// The rewrite of the kill test: a new description, a flush of the whole tree, compaction.
bool RewriteHeader(CStream& stream, const std::string& text)
{
    CImageFileDirectory root(&stream, true, false);
    if (!root.IsValid())
        return false;
    root.SetStringTag(270, text.c_str());
    if (!root.FlushAll())
        return false;
    root.Compact();
    return true;
}

std::vector<uint8_t> MakeOriginal(const std::string& path)
{
    unlink(path.c_str());
    {
        FILE* f = fopen(path.c_str(), "wb");
        fclose(f);
    }
    bool ok = SafeRewriteFile(path, [](CStream& stream) {
        stream.SetSwap(true);
        CImageFileDirectory root(&stream, 64, 64, kPixelGray16, 72, 2, 1, 0, 0);
        root.SetStringTag(270, "old description of the capture");
        if (!root.FlushAll())
            return false;
        uint64_t bytes = 0;
        CStream* strip = root.GetStripStream(0, &bytes);
        for (uint64_t i = 0; strip != nullptr && i < bytes / 2; ++i)
            strip->WriteUShort(uint16_t(i));
        return true;
    });
    EXPECT_TRUE(ok);
    return ReadAll(path);
}

TEST(SafeFileRewrite, KilledChildLeavesOldOrNewWholeFile)
{
    std::string folder = TempPath("killtest");
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/capture.tif";
    std::vector<uint8_t> oldBytes = MakeOriginal(path);
    ASSERT_FALSE(oldBytes.empty());
    const std::string newText(3000, 'n');
    // The expected new file, made once without interruption on a copy.
    std::string reference = folder + "/reference.tif";
    WriteAll(reference, oldBytes);
    ASSERT_TRUE(SafeRewriteFile(reference, [&](CStream& s) { return RewriteHeader(s, newText); }));
    std::vector<uint8_t> newBytes = ReadAll(reference);
    ASSERT_NE(newBytes, oldBytes);

    std::mt19937 random(12345);
    int sawOld = 0, sawNew = 0;
    for (int iteration = 0; iteration < 40; ++iteration) {
        WriteAll(path, oldBytes);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                SafeRewriteFile(path, [&](CStream& s) { return RewriteHeader(s, newText); });
        }
        usleep(useconds_t(random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::vector<uint8_t> now = ReadAll(path);
        bool isOld = now == oldBytes, isNew = now == newBytes;
        ASSERT_TRUE(isOld || isNew) << "iteration " << iteration << ": " << now.size() << " bytes";
        sawOld += isOld;
        sawNew += isNew;
        // A rewrite of the new file gives the same bytes, so the file stays new.
        WriteAll(path, oldBytes);
    }
    EXPECT_GT(sawOld + sawNew, 0);
    // Copies left by killed children are the only other files in the folder.
    DIR* dir = opendir(folder.c_str());
    for (dirent* e; (e = readdir(dir)) != nullptr;) {
        std::string name = e->d_name;
        if (name.find(".lgtmp-") != std::string::npos)
            unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
}

TEST(SafeFileRewrite, FailedEditLeavesTheOriginal)
{
    std::string path = TempPath("failed_edit.tif");
    std::vector<uint8_t> bytes = MakeOriginal(path);
    EXPECT_FALSE(SafeRewriteFile(path, [](CStream& s) {
        s.SetPosition(0);
        s.WriteULong(0);
        return false;
    }));
    EXPECT_EQ(ReadAll(path), bytes);
    EXPECT_FALSE(SafeRewriteFile(TempPath("no/such/file.tif"), [](CStream&) { return true; }));
}

}  // namespace
