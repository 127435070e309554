// A capture written by a child that is killed at a random moment: whatever is left under the
// file's name, a reader never takes it for a whole capture unless it holds all the raw data.

#include "core/rawfile/RawTiffHeader.h"

#include "rawfile/CaptureFixture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CaptureTest;

namespace {

struct sKillCase {
    const char* name;
    bool compress;
    int rowsPerStrip;
    bool deferred;
    uint32_t seed;
};

class RawWriteKill : public testing::TestWithParam<sKillCase> {};

TEST_P(RawWriteKill, KilledWriteNeverPassesForAWholeCapture)
{
    const sKillCase& p = GetParam();
    lgtest::TempFolder folder;
    const std::string path = folder / "capture.3fr";
    sCapture c;
    // Large enough for two 8 MB runs of raw data with the pause between them.
    c.width = 3000;
    c.height = 1500;
    c.compress = p.compress;
    c.rowsPerStrip = p.rowsPerStrip;
    const std::vector<uint16_t> raw = BayerImage(c.width, c.height, p.seed);

    auto write = [&] {
        auto h = MakeCapture(c, raw);
        auto out = NewFile(path, true);
        return WriteCapture(*h, *out, p.deferred, p.deferred);
    };
    // One whole write first, to time it and to know the reader takes the finished file.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(write());
    const auto duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    sReadBack whole = ReadCapture(path);
    ASSERT_TRUE(whole.rawRead);
    ASSERT_EQ(whole.raw, raw);

    std::mt19937 random(p.seed);
    int complete = 0, refused = 0;
    for (int iteration = 0; iteration < 12; ++iteration) {
        unlink(path.c_str());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(write() ? 0 : 1);
        usleep(useconds_t(random() % uint64_t(duration * 5 / 4 + 1)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            ++refused;
            continue;
        }
        sReadBack back = ReadCapture(path);
        if (back.rawRead) {
            ASSERT_EQ(back.raw, raw) << "iteration " << iteration << ": a file read as whole lacks raw data ("
                                     << info.st_size << " bytes)";
            ++complete;
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(complete + refused, 12);
}

INSTANTIATE_TEST_SUITE_P(Writes, RawWriteKill,
                         testing::Values(sKillCase{"UncompressedAtOnce", false, 0, false, 101},
                                         sKillCase{"UncompressedDeferred", false, 0, true, 202},
                                         sKillCase{"StripsDeferred", true, 100, true, 303},
                                         sKillCase{"StripsAtOnce", true, 64, false, 404}),
                         [](const testing::TestParamInfo<sKillCase>& info) { return std::string(info.param.name); });

}  // namespace
