// The shipped shared library itself: what it exports, and a shutter found, driven and let go
// with the production settings.
#include "support/TempFolder.h"
#include "tools/shuttersim/ShutterSimulator.h"

#include <obturakit/ObturaKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern "C" int ObturaKitHeaderIsC(void);

namespace {

using namespace std::chrono_literals;

TEST(ObturaKitLibrary, ExportsOnlyItsInterface)
{
    const auto result = lgtest::RunCommand("nm -D --defined-only '" OBTURAKIT_LIBRARY "'");
    ASSERT_EQ(result.status, 0);
    std::istringstream lines(result.output);
    std::string line;
    int obk = 0;
    while (std::getline(lines, line)) {
        const std::string symbol = line.substr(line.rfind(' ') + 1);
        const bool ours = symbol.rfind("OBK", 0) == 0 || symbol.find("18OBKShutterSettings") != std::string::npos;
        // The sanitizer build adds its own hooks; everything else must be the kit's interface.
        const bool tool = symbol.rfind("__", 0) == 0 || symbol.rfind("_init", 0) == 0 || symbol.rfind("_fini", 0) == 0 ||
                          symbol.rfind("_edata", 0) == 0 || symbol.rfind("_end", 0) == 0;
        EXPECT_TRUE(ours || tool) << "exported: " << symbol;
        obk += symbol.rfind("OBK", 0) == 0;
    }
    EXPECT_EQ(obk, 39) << "OBKLibraryVersion, OBKInit, OBKExit and the 36 getters and setters";
}

TEST(ObturaKitLibrary, HeaderWorksFromC)
{
    EXPECT_EQ(ObturaKitHeaderIsC(), 0);
}

TEST(ObturaKitLibrary, FindsDrivesAndReleasesTheShutter)
{
    ShutterSim::CShutterSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(error)) << error;
    ::setenv("OBTURAKIT_PORT", sim.Path().c_str(), 1);

    ASSERT_EQ(OBKInit(), unsigned(kOBKSuccess));
    // The first search starts at once; the 3 s period only paces what follows.
    const auto end = std::chrono::steady_clock::now() + 20s;
    unsigned connected = 0;
    while ((OBKGetConnected(&connected), connected == 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(connected, 1u);
    EXPECT_EQ(OBKSetAperture(40), unsigned(kOBKSuccess));
    EXPECT_EQ(sim.State().apertureIndex, 40u);
    char text[50];
    EXPECT_EQ(OBKGetLensType(text, sizeof text), unsigned(kOBKSuccess));
    EXPECT_STREQ(text, "Apo-Obtura 4.5/90");

    // Exit wakes the keep-alive thread from its wait rather than letting it sleep the period.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(OBKExit(), unsigned(kOBKSuccess));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
    EXPECT_EQ(OBKExit(), unsigned(kOBKNotInitialised));
    ::unsetenv("OBTURAKIT_PORT");
}

}  // namespace
