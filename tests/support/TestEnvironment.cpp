// Points HOME, the XDG folders and TMPDIR of a test program into its folder of the build
// tree before main, so that no test touches the real home or the shared /tmp.
#include <cstdlib>
#include <string>

namespace {

bool SetTestEnvironment()
{
    const std::string home = LG_TEST_HOME;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    setenv("LUMIGRADE_RESOURCES", LG_TEST_SOURCE_DIR "/resources", 1);
    setenv("LUMIGRADE_SOURCE_DIR", LG_TEST_SOURCE_DIR, 1);
    return true;
}

[[maybe_unused]] const bool kEnvironmentSet = SetTestEnvironment();

}  // namespace
