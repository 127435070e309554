// Points HOME, the XDG folders and TMPDIR of a test program into a folder of its own in the
// build tree before main, so that no test touches the real home or the shared /tmp. ctest
// runs every test suite in a process of its own, several at once: each process gets its own
// folder (named after its pid), removed again when it exits, so that suites never see each
// other's files.
//
// A run whose every test case skipped itself, with none failed, says so on a line of its own:
// ctest reports such a suite as skipped rather than passed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestHome.h"

namespace {

pid_t gCreator = 0;
std::string gRunFolder;

void RemoveRunFolder()
{
    // A forked child that exits normally must not remove its parent's folder.
    if (getpid() != gCreator || gRunFolder.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(gRunFolder, ec);
}

bool SetTestEnvironment()
{
    gCreator = getpid();
    gRunFolder = std::string(LG_TEST_HOME) + "/run-" + std::to_string(gCreator);
    const std::string& home = gRunFolder;
    std::error_code ec;
    for (const char* sub : {"/data", "/config", "/tmp"})
        std::filesystem::create_directories(home + sub, ec);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    // The outside tools the tests run (python3, exiftool, tiffinfo, ...) are the system's,
    // the ones scripts/install-deps installs: a version manager's shim found first on PATH
    // costs over half a second a call and lacks the system interpreter's modules.
    const char* path = std::getenv("PATH");
    std::string systemFirst = "/usr/bin:/bin";
    if (path != nullptr && *path != '\0')
        systemFirst.append(":").append(path);
    setenv("PATH", systemFirst.c_str(), 1);
    setenv("LUMIGRADE_RESOURCES", LG_TEST_SOURCE_DIR "/resources", 1);
    setenv("LUMIGRADE_SOURCE_DIR", LG_TEST_SOURCE_DIR, 1);
    std::atexit(RemoveRunFolder);
    return true;
}

[[maybe_unused]] const bool kEnvironmentSet = SetTestEnvironment();

class SkippedRunListener : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& run) override
    {
        if (run.test_to_run_count() > 0 && run.failed_test_count() == 0 &&
            run.skipped_test_count() == run.test_to_run_count() && !run.ad_hoc_test_result().Failed())
            std::printf("[ LG-SKIPPED ] every test case skipped\n");
    }
};

bool AddSkippedRunListener()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkippedRunListener);
    return true;
}

[[maybe_unused]] const bool kSkippedRunListener = AddSkippedRunListener();

}  // namespace
