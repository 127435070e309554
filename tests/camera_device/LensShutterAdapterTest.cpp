// The lens shutter adapter over the real ObturaKit library, which finds the simulated shutter
// on a pseudo-terminal named by OBTURAKIT_PORT: conversions against the kit's tables, range
// and text records, commands that reach the shutter, and the arrival and departure lines.
#include "camera/device/LensShutterAdapter.h"

#include "camera/device/CameraDevice.h"
#include "support/TestLog.h"
#include "tools/shuttersim/ShutterSimulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace CameraDevice;
using namespace std::chrono_literals;

// Packs a value the way the adapter exchanges it, with the numerator in the upper 16 bits and the
// denominator in the lower 16. Fraction(56, 10) is 0x0038000A, f/5.6. Both parts must fit 16 bits,
// since a larger denominator would run into the numerator. The fraction isn't reduced, so 10/20
// and 1/2 are different words.
constexpr uint32_t Fraction(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Generous: the kit's keep-alive runs every 3 s, and the suite runs under sanitizers.
constexpr auto kPatience = 20s;

// Polls until the condition holds or the time is up. The condition is tested before the clock, so
// one that already holds returns without sleeping. The result comes back as a bool instead of an
// assertion, which lets worker threads use it too.
bool WaitFor(const std::function<bool()>& condition)
{
    // The steady clock keeps the deadline fixed even if the system time is set during the wait.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts lines, not occurrences: a line holding the text twice adds one. The log outlives a single
// test, so callers compare a count with an earlier one.
int CountLogLines(const std::string& text)
{
    int count = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        count += line.find(text) != std::string::npos;
    return count;
}

// Text records hold one character per 64-bit element, so each element is narrowed back to a char.
// Only meaningful after a call that fills the range with text.
std::string RangeText(const sCameraParameterRange& range)
{
    std::string text;
    for (const uint64_t v : range.values)
        text.push_back(static_cast<char>(v));
    return text;
}

// Owns one adapter and one simulated shutter. Nothing starts on construction, which lets a test
// look at the adapter before Init.
class LensShutterAdapterTest : public ::testing::Test {
protected:
    // Returns void because a fatal gtest assertion needs a function it can leave with a plain
    // return.
    void StartShutter()
    {
        sim = std::make_unique<ShutterSim::CShutterSimulator>();
        std::string error;
        // The simulator has to run first, because its path is what goes into OBTURAKIT_PORT.
        ASSERT_TRUE(sim->Start(error)) << error;
        ::setenv("OBTURAKIT_PORT", sim->Path().c_str(), 1);
        // Init comes after the variable is set, since the kit finds the shutter through it.
        adapter.Init();
    }

    // The shutter may be found some time after Init, so tests that need its tables or state wait
    // here for the adapter to become active.
    void StartAndConnect()
    {
        StartShutter();
        ASSERT_TRUE(WaitFor([&] { return adapter.IsActive(); })) << "the kit did not find the simulated shutter";
    }

    // Runs after the test that never called Init as well, so Exit has to cope with an adapter that
    // was not started.
    void TearDown() override
    {
        // The adapter lets go of the kit before the simulator behind the port disappears.
        adapter.Exit();
        ::unsetenv("OBTURAKIT_PORT");
        sim.reset();
    }

    CLensShutterAdapter adapter;
    // Null until StartShutter, so tests that skip it must not touch it.
    std::unique_ptr<ShutterSim::CShutterSimulator> sim;
};

TEST_F(LensShutterAdapterTest, NothingIsAvailableBeforeInit)
{
    // A marker that a refused getter must leave alone; the check for 7 further down relies on it.
    uint32_t value = 7;
    bool readable = false;
    bool writable = false;
    sCameraParameterRange range;
    EXPECT_FALSE(adapter.IsActive());
    EXPECT_EQ(adapter.GetAperture(value), kDeviceNotAvailable);
    EXPECT_EQ(adapter.SetAperture(Fraction(56, 10)), kDeviceNotAvailable);
    EXPECT_EQ(adapter.GetApertureRange(readable, writable, range, true), kDeviceNotAvailable);
    EXPECT_EQ(adapter.GetApertureTexts(range), kDeviceNotAvailable);
    EXPECT_EQ(adapter.GetExposureTime(value), kDeviceNotAvailable);
    EXPECT_EQ(adapter.SetExposureTime(Fraction(1, 125)), kDeviceNotAvailable);
    EXPECT_EQ(adapter.GetExposureRange(readable, writable, range, false), kDeviceNotAvailable);
    EXPECT_EQ(adapter.GetExposureTexts(range), kDeviceNotAvailable);
    EXPECT_EQ(adapter.SetShutterOpen(true), kDeviceNotAvailable);
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(readable || writable);

    // The static conversions depend on the kit's tables too. Without them they answer 0, -1 or an
    // empty text, where a connected kit gives f/5.6 for index 30.
    EXPECT_EQ(CLensShutterAdapter::ApertureIndexToValue(30), 0u);
    EXPECT_EQ(CLensShutterAdapter::ExposureIndexToValue(78), 0u);
    EXPECT_EQ(CLensShutterAdapter::ApertureValueToIndex(Fraction(56, 10)), -1);
    EXPECT_EQ(CLensShutterAdapter::ExposureValueToIndex(Fraction(1, 125)), -1);
    EXPECT_EQ(CLensShutterAdapter::ApertureIndexToText(30), "");

    // A device isn't handed the fixture's adapter, yet it must also report that no shutter is
    // there.
    CCameraDevice device;
    EXPECT_FALSE(device.IsLensShutterActive());
}

// Values are looked up in the kit's tables, so a conversion may round and the way back need not
// return the same word.
TEST_F(LensShutterAdapterTest, ConvertsBetweenIndicesAndValues)
{
    StartAndConnect();
    EXPECT_EQ(CLensShutterAdapter::ApertureValueToIndex(Fraction(56, 10)), 30);
    EXPECT_EQ(CLensShutterAdapter::ApertureIndexToValue(30), Fraction(56, 10));
    EXPECT_EQ(CLensShutterAdapter::ApertureIndexToText(30), "5.6");
    // 5.7 lies between two entries and goes to the larger one, index 31, although 5.6 at index 30
    // is nearer.
    EXPECT_EQ(CLensShutterAdapter::ApertureValueToIndex(Fraction(57, 10)), 31) << "the first entry not below";
    // Values outside the table are refused with -1 and not clamped to its first or last entry.
    EXPECT_EQ(CLensShutterAdapter::ApertureValueToIndex(Fraction(1, 2)), -1) << "below the table";
    EXPECT_EQ(CLensShutterAdapter::ApertureValueToIndex(Fraction(0, 10)), -1);
    EXPECT_EQ(CLensShutterAdapter::ApertureValueToIndex(Fraction(500, 1)), -1) << "above the table";

    // The text shows the nominal 1/125, while the value of the same index is 1/128. Six indices
    // make a factor of two and index 78 is one second, so index 36 is 42 steps down: seven
    // halvings, 1/128.
    EXPECT_EQ(CLensShutterAdapter::ExposureValueToIndex(Fraction(1, 125)), 36);
    EXPECT_EQ(CLensShutterAdapter::ExposureIndexToText(36), "1/125");
    EXPECT_EQ(CLensShutterAdapter::ExposureIndexToValue(36), Fraction(1, 128));
    EXPECT_EQ(CLensShutterAdapter::ExposureValueToIndex(Fraction(0, 1)), -1);
    // Entries that survive the trip in both directions. Index 72, half a second, is expected as
    // 10/20, because packed words are compared and 1/2 would not match.
    struct {
        int index;
        uint32_t value;
    } const exposures[] = {{78, Fraction(1, 1)}, {79, Fraction(11, 10)}, {114, Fraction(64, 1)}, {72, Fraction(10, 20)}};
    for (const auto& e : exposures) {
        EXPECT_EQ(CLensShutterAdapter::ExposureIndexToValue(e.index), e.value) << e.index;
        EXPECT_EQ(CLensShutterAdapter::ExposureValueToIndex(e.value), e.index) << e.index;
    }
    // Index 114, 64 seconds, is the last entry, so 115 is the first to give 0.
    EXPECT_EQ(CLensShutterAdapter::ExposureIndexToValue(115), 0u) << "beyond the kit's table";
}

TEST_F(LensShutterAdapterTest, RangeAndListRecords)
{
    StartAndConnect();
    // The simulated lens opens from f/4.5 (index 26) to f/45 (index 66).
    bool readable = false;
    bool writable = false;
    sCameraParameterRange range;
    // Leftovers that the call has to clear, since a span record carries no values.
    range.values = {1, 2, 3};
    ASSERT_EQ(adapter.GetApertureRange(readable, writable, range, false), kVarOK);
    EXPECT_TRUE(readable && writable);
    EXPECT_EQ(range.type, uint32_t(kParameterRational));
    EXPECT_EQ(range.isList, 0);
    EXPECT_EQ(range.secondFlag, 1);
    EXPECT_TRUE(range.values.empty());
    // The ends keep the denominator 10, so f/45 is 450/10 and not 45/1.
    EXPECT_EQ(range.first, Fraction(45, 10));
    EXPECT_EQ(range.second, Fraction(450, 10));
    // A packed fraction as well: 0x10006 is 1/6.
    EXPECT_EQ(range.third, 0x10006u);

    // The same record is reused on purpose: the list form has to reset the flag and the three
    // numbers that the span form left behind.
    ASSERT_EQ(adapter.GetApertureRange(readable, writable, range, true), kVarOK);
    EXPECT_EQ(range.isList, 1);
    EXPECT_EQ(range.secondFlag, 0);
    EXPECT_EQ(range.first | range.second | range.third, 0u);
    // Indices 26 to 66, both included, make 41 entries.
    ASSERT_EQ(range.values.size(), 41u);
    EXPECT_EQ(range.values.front(), Fraction(45, 10));
    // Index 30 less the first index 26 gives position 4, hence f/5.6.
    EXPECT_EQ(range.values[4], Fraction(56, 10));
    EXPECT_EQ(range.values.back(), Fraction(450, 10));

    ASSERT_EQ(adapter.GetApertureTexts(range), kVarOK);
    EXPECT_EQ(range.type, uint32_t(kParameterString));
    EXPECT_EQ(range.isList, 1);
    const std::string texts = RangeText(range);
    // Four entries of three characters, each with its tab, make 16 characters.
    EXPECT_EQ(texts.substr(0, 16), "4.5\t4.8\t5.0\t5.3\t");
    // Tabs separate the entries and none follows the last, so 41 texts have 40 tabs.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), '\t'), 40);
    EXPECT_EQ(texts.substr(texts.size() - 3), "\t45");

    ASSERT_EQ(adapter.GetExposureRange(readable, writable, range, true), kVarOK);
    ASSERT_FALSE(range.values.empty());
    EXPECT_EQ(range.values.back(), Fraction(64, 1));
    ASSERT_EQ(adapter.GetExposureTexts(range), kVarOK);
    EXPECT_EQ(RangeText(range).substr(RangeText(range).size() - 4), "\t64s");
}

TEST_F(LensShutterAdapterTest, CommandsReachTheShutter)
{
    StartAndConnect();
    ASSERT_EQ(adapter.SetAperture(Fraction(56, 10)), kVarOK);
    // Read without waiting: by the time the setter returns, the simulator must already have
    // carried out the command.
    EXPECT_EQ(sim->State().apertureIndex, 30u);
    // A local copy, so that both iterators of the search belong to one container that stays
    // unchanged during it.
    const std::vector<ShutterSim::Frame> requests = sim->Requests();
    // Searches from the back for the latest matching frame. The length is compared first, which
    // keeps the look at byte 1 within the frame.
    const auto standard = std::find_if(requests.rbegin(), requests.rend(), [](const ShutterSim::Frame& f) {
        return f.size() == 27 && f[1] == 1;
    });
    ASSERT_NE(standard, requests.rend());
    EXPECT_EQ((*standard)[8], 30) << "the command carries the index";
    uint32_t value = 0;
    ASSERT_EQ(adapter.GetAperture(value), kVarOK);
    EXPECT_EQ(value, Fraction(56, 10));

    // A zero denominator is turned down as an argument error, distinct from the unavailable
    // device, and the aperture stays at index 30.
    EXPECT_EQ(adapter.SetAperture(Fraction(56, 0)), kDeviceInvalidArgument);
    EXPECT_EQ(adapter.SetExposureTime(Fraction(1, 0)), kDeviceInvalidArgument);
    EXPECT_EQ(sim->State().apertureIndex, 30u) << "nothing was sent";

    ASSERT_EQ(adapter.SetExposureTime(Fraction(1, 125)), kVarOK);
    ASSERT_EQ(adapter.GetExposureTime(value), kVarOK);
    // 1/125 was sent as index 36, and reading it back gives that index's value, 1/128.
    EXPECT_EQ(value, Fraction(1, 128));

    ASSERT_EQ(adapter.SetShutterOpen(true), kVarOK);
    EXPECT_TRUE(sim->State().shutterOpen);
    ASSERT_EQ(adapter.SetShutterOpen(false), kVarOK);
    EXPECT_FALSE(sim->State().shutterOpen);
}

TEST_F(LensShutterAdapterTest, ArrivalAndDepartureAreLoggedOnce)
{
    // Earlier tests of this program may have logged arrivals of their own.
    const int arrivals = CountLogLines("Obtura Active.");
    // Both baselines are taken before the shutter starts, otherwise its own arrival could already
    // be in them.
    const int departures = CountLogLines("Obtura away");
    StartShutter();
    // Devices on several threads ask at once while the kit looks for the shutter.
    std::atomic<int> active{0};
    std::vector<std::thread> devices;
    for (int i = 0; i < 4; ++i) {
        // Each thread has its own device, and success is only counted here, leaving the assertion
        // to the main thread.
        devices.emplace_back([&] {
            CCameraDevice device;
            if (WaitFor([&] { return device.IsLensShutterActive(); }))
                ++active;
        });
    }
    // Joined before anything is asserted, because the threads refer to locals of this test and a
    // failed ASSERT would leave the function.
    for (std::thread& t : devices)
        t.join();
    ASSERT_EQ(active.load(), 4);
    // Four devices saw the shutter arrive, but the log may grow by one line only.
    EXPECT_EQ(CountLogLines("Obtura Active."), arrivals + 1);
    EXPECT_TRUE(lgtest::LogContains("Obtura Active. Mfgr=Obtura Optik; Lens=Apo-Obtura 4.5/90 (OB-0090-45) #0012345"));
    EXPECT_TRUE(lgtest::LogContains("                 FocalLength=90 FW="));
    EXPECT_TRUE(lgtest::LogContains(" S=4711 A=815"));

    // The simulator stays in place but stops answering, so the kit has to notice the loss by
    // itself. That is why the waiting time must exceed the keep-alive interval.
    sim->SetSilent(true);
    ASSERT_TRUE(WaitFor([&] { return !adapter.IsActive(); })) << "the kit did not notice the silence";
    // Asking again while the shutter is away must not log a second departure, which the count
    // below verifies.
    EXPECT_FALSE(adapter.IsActive());
    EXPECT_FALSE(adapter.IsActive());
    EXPECT_EQ(CountLogLines("Obtura away"), departures + 1);
    uint32_t value = 0;
    EXPECT_EQ(adapter.GetAperture(value), kDeviceNotAvailable);
}

TEST_F(LensShutterAdapterTest, ExitLetsTheKitGo)
{
    StartAndConnect();
    adapter.Exit();
    EXPECT_FALSE(adapter.IsActive());
    // Index 30 gave f/5.6 while connected; after Exit the tables are gone again.
    EXPECT_EQ(CLensShutterAdapter::ApertureIndexToValue(30), 0u);
    // A later Init starts the kit again.
    adapter.Init();
    // The port variable and the simulator are still in place, so the adapter can find the same
    // shutter again.
    EXPECT_TRUE(WaitFor([&] { return adapter.IsActive(); }));
}

}  // namespace
