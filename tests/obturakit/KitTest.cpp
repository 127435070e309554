// The kit's C interface driven against the simulated shutter over a pseudo-terminal.
#include "KitFixture.h"

#include "libs/obturakit/ObturaProtocol.h"

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace obktest;
using ShutterSim::eFault;

namespace {

// Every exported call, with harmless arguments.
struct NamedCall {
    const char* name;
    std::function<unsigned()> call;
};

// The results go to statics, so the pointers stay valid after the function returns. The calls
// overwrite each other's values, so only the return codes mean anything. Run the list only while
// the kit is not initialised, because its first entry, OBKExit, would shut a running kit down.
// OBKInit is left out, as it would start one.
std::vector<NamedCall> AllCalls()
{
    static unsigned u;
    static int i;
    static double d;
    static unsigned long ul;
    static char text[50];
    return {
        {"OBKExit", [] { return OBKExit(); }},
        {"OBKGetConnected", [] { return OBKGetConnected(&u); }},
        {"OBKGetNumberOfApertureSteps", [] { return OBKGetNumberOfApertureSteps(&u); }},
        {"OBKGetMinApertureIndex", [] { return OBKGetMinApertureIndex(&u); }},
        {"OBKGetMaxApertureIndex", [] { return OBKGetMaxApertureIndex(&u); }},
        {"OBKGetApertureValue", [] { return OBKGetApertureValue(24, &d); }},
        {"OBKGetApertureString", [] { return OBKGetApertureString(24, text, sizeof text); }},
        {"OBKGetAperture", [] { return OBKGetAperture(&u); }},
        {"OBKSetAperture", [] { return OBKSetAperture(30); }},
        {"OBKGetNumberOfExposureTimeSteps", [] { return OBKGetNumberOfExposureTimeSteps(&u); }},
        {"OBKGetMinExposureTimeIndex", [] { return OBKGetMinExposureTimeIndex(&u); }},
        {"OBKGetMaxExposureTimeIndex", [] { return OBKGetMaxExposureTimeIndex(&u); }},
        {"OBKGetExposureTimeValue", [] { return OBKGetExposureTimeValue(78, &d); }},
        {"OBKGetExposureTimeString", [] { return OBKGetExposureTimeString(78, text, sizeof text); }},
        {"OBKGetExposureTime", [] { return OBKGetExposureTime(&u); }},
        {"OBKSetExposureTime", [] { return OBKSetExposureTime(36); }},
        {"OBKGetFlashMode", [] { return OBKGetFlashMode(&u); }},
        {"OBKSetFlashMode", [] { return OBKSetFlashMode(1); }},
        {"OBKRelease", [] { return OBKRelease(); }},
        {"OBKAbortExposure", [] { return OBKAbortExposure(); }},
        {"OBKGetIsReleaseActive", [] { return OBKGetIsReleaseActive(&i); }},
        {"OBKGetStopDown", [] { return OBKGetStopDown(&i); }},
        {"OBKSetStopDown", [] { return OBKSetStopDown(1); }},
        {"OBKGetShutterOpen", [] { return OBKGetShutterOpen(&i); }},
        {"OBKSetShutterOpen", [] { return OBKSetShutterOpen(0); }},
        {"OBKGetManufacturer", [] { return OBKGetManufacturer(text, sizeof text); }},
        {"OBKGetLensType", [] { return OBKGetLensType(text, sizeof text); }},
        {"OBKGetLensArticleNumber", [] { return OBKGetLensArticleNumber(text, sizeof text); }},
        {"OBKGetLensSerialNumber", [] { return OBKGetLensSerialNumber(text, sizeof text); }},
        {"OBKGetFocalLength", [] { return OBKGetFocalLength(&u); }},
        {"OBKGetWakeUpDelay", [] { return OBKGetWakeUpDelay(&u); }},
        {"OBKSetWakeUpDelay", [] { return OBKSetWakeUpDelay(5); }},
        {"OBKGetWakeUpWithSeparateSignal", [] { return OBKGetWakeUpWithSeparateSignal(&i); }},
        {"OBKSetWakeUpWithSeparateSignal", [] { return OBKSetWakeUpWithSeparateSignal(0); }},
        {"OBKGetFirmwareVersion", [] { return OBKGetFirmwareVersion(&u); }},
        {"OBKGetShutterCount", [] { return OBKGetShutterCount(&ul); }},
        {"OBKGetApertureCount", [] { return OBKGetApertureCount(&ul); }},
    };
}

// Sets the options without StartKit, so there is no simulator and no configured port. `sim` stays
// null here and must not be used, while the inherited TearDown still ends the kit and restores the
// options.
class ObturaKitNoShutter : public KitFixture {
protected:
    void SetUp() override { ObturaKit::SetManagerOptions(TestOptions(kNoHeartbeat)); }
};

// Initialisation is not counted: after two successful calls to OBKInit a single OBKExit ends the
// kit, and the next one already reports kOBKNotInitialised.
TEST_F(ObturaKitNoShutter, EveryCallBeforeInitAndAfterExitReturnsNotInitialised)
{
    for (const auto& c : AllCalls())
        EXPECT_EQ(c.call(), unsigned(kOBKNotInitialised)) << c.name << " before OBKInit";
    ASSERT_EQ(OBKInit(), unsigned(kOBKSuccess));
    EXPECT_EQ(OBKInit(), unsigned(kOBKSuccess)) << "a second OBKInit keeps the running kit";
    EXPECT_EQ(OBKExit(), unsigned(kOBKSuccess));
    EXPECT_EQ(OBKExit(), unsigned(kOBKNotInitialised));
    for (const auto& c : AllCalls())
        EXPECT_EQ(c.call(), unsigned(kOBKNotInitialised)) << c.name << " after OBKExit";
}

TEST_F(ObturaKitNoShutter, WithoutAShutter)
{
    ASSERT_EQ(OBKInit(), unsigned(kOBKSuccess));
    // Starts at a value no call below should return, so the 0 checked later must have been written
    // by the kit.
    unsigned u = 77;
    int flag = 77;
    double d = 0;
    char text[16];

    // A null pointer is reported ahead of the missing shutter: the same call with a valid pointer
    // gives kOBKNotConnected.
    EXPECT_EQ(OBKGetAperture(nullptr), unsigned(kOBKBadArgument));
    EXPECT_EQ(OBKGetConnected(nullptr), unsigned(kOBKBadArgument));
    EXPECT_EQ(OBKGetApertureValue(24, nullptr), unsigned(kOBKBadArgument));
    EXPECT_EQ(OBKGetAperture(&u), unsigned(kOBKNotConnected));
    EXPECT_EQ(OBKGetConnected(&u), unsigned(kOBKSuccess));
    EXPECT_EQ(u, 0u);
    // Unlike the aperture, the open state has an answer without a shutter: success and 0.
    EXPECT_EQ(OBKGetShutterOpen(&flag), unsigned(kOBKSuccess));
    EXPECT_EQ(flag, 0);
    // The label needs a shutter, although the numeric value for the same index, looked up below,
    // does not.
    EXPECT_EQ(OBKGetApertureString(24, text, sizeof text), unsigned(kOBKNotConnected));
    EXPECT_EQ(OBKSetAperture(30), unsigned(kOBKNotConnected));
    EXPECT_EQ(OBKRelease(), unsigned(kOBKNotConnected));
    // Flash modes are checked before the connection, so these give kOBKBadArgument, whereas the
    // valid aperture above gets as far as kOBKNotConnected.
    EXPECT_EQ(OBKSetFlashMode(3), unsigned(kOBKBadArgument));
    EXPECT_EQ(OBKSetFlashMode(-1), unsigned(kOBKBadArgument));

    // The table lookups work without a shutter.
    struct Lookup {
        bool aperture;
        int index;
        unsigned rc;
        double value;
    };
    // Both sides of each table's edges: apertures run from 0 to 89 and exposure times from 0 to
    // 114, so 90, 115 and -1 are the nearest indices outside.
    const Lookup lookups[] = {
        {true, 24, kOBKSuccess, 4.0},          {true, 89, kOBKSuccess, 170.0},
        {true, 90, kOBKIndexOutOfRange, 0},    {true, -1, kOBKIndexOutOfRange, 0},
        {false, 78, kOBKSuccess, 1.0},         {false, 114, kOBKSuccess, 64.0},
        {false, 115, kOBKIndexOutOfRange, 0},  {false, -1, kOBKIndexOutOfRange, 0},
    };
    for (const Lookup& l : lookups) {
        // Reset for each row, so a value left by the previous lookup cannot pass for this one.
        d = -1;
        const unsigned rc = l.aperture ? OBKGetApertureValue(l.index, &d) : OBKGetExposureTimeValue(l.index, &d);
        EXPECT_EQ(rc, l.rc) << (l.aperture ? "aperture " : "exposure ") << l.index;
        if (l.rc == kOBKSuccess) {
            EXPECT_DOUBLE_EQ(d, l.value) << (l.aperture ? "aperture " : "exposure ") << l.index;
        }
    }
    // Answered without a shutter, since the largest exposure index is the end of the kit's own
    // table and not a property of the lens.
    EXPECT_EQ(OBKGetMaxExposureTimeIndex(&u), unsigned(kOBKSuccess));
    EXPECT_EQ(u, 114u);
}

// With no heartbeat in between, tests can compare exact frame counts around a call. SetUp returns
// only once the kit is connected, and a fatal failure in it keeps the test body from running.
class ObturaKitQuiet : public KitFixture {
protected:
    void SetUp() override { StartKit(kNoHeartbeat); }
};

// Looks at the first two frames after connecting: code 3 reads the lens, then code 1 sends the
// settings. The code is in byte 1 and the payload length in byte 4, so the standard command has 5
// header bytes, 20 of payload and 2 of checksum, 27 in all.
TEST_F(ObturaKitQuiet, ConnectionReadsTheLensThenSendsTheStandardCommand)
{
    const auto requests = sim->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], (ShutterSim::Frame{0, 3, 0, 0, 0, 0xFF, 0xFC}));

    const ShutterSim::Frame& standard = requests[1];
    ASSERT_EQ(standard.size(), 27u);
    EXPECT_EQ(standard[1], 1);
    EXPECT_EQ(standard[4], 20);
    EXPECT_EQ(standard[5], 0x0A) << "shutter closed, aperture stopped down";
    EXPECT_EQ(standard[8], 36) << "the lens's default aperture replaces index 0";
    // Two-byte values travel high byte first, and the exposure in milliseconds. The shortest index
    // for this lens is 24, which is 54 steps below index 78 (1 s). At six steps per doubling that
    // is 1/512 s, or 1.95 ms, sent as 2.
    EXPECT_EQ(standard[9] * 256 + standard[10], 2) << "raised to the shortest exposure time";
    EXPECT_EQ(standard[11], 1) << "flash mode";
    EXPECT_EQ(standard[12] * 256 + standard[13], 5) << "wake-up delay";
    // The checksum covers the 25 bytes before it and not itself.
    EXPECT_EQ(ObturaKit::ComputeChecksum({standard.data(), 25}), standard[25] * 256 + standard[26]);
}

// The getters are compared with the simulator's default lens. The step counts include both ends of
// the range: 66 - 26 + 1 = 41 apertures and 114 - 24 + 1 = 91 exposure times.
TEST_F(ObturaKitQuiet, LensData)
{
    struct Value {
        const char* name;
        unsigned (*get)(unsigned*);
        unsigned expected;
    };
    const Value values[] = {
        {"min aperture", OBKGetMinApertureIndex, 26},
        {"max aperture", OBKGetMaxApertureIndex, 66},
        {"aperture steps", OBKGetNumberOfApertureSteps, 41},
        {"min exposure", OBKGetMinExposureTimeIndex, 24},
        {"exposure steps", OBKGetNumberOfExposureTimeSteps, 91},
        {"aperture", OBKGetAperture, 36},
        {"exposure", OBKGetExposureTime, 24},
        {"focal length", OBKGetFocalLength, 90},
        {"flash mode", OBKGetFlashMode, 1},
        {"wake-up delay", OBKGetWakeUpDelay, 5},
        {"firmware", OBKGetFirmwareVersion, 0x0213},
    };
    for (const Value& v : values) {
        // Not a value any row expects, so a getter that reports success without writing fails the
        // comparison.
        unsigned out = 9999;
        EXPECT_EQ(v.get(&out), unsigned(kOBKSuccess)) << v.name;
        EXPECT_EQ(out, v.expected) << v.name;
    }
    unsigned long count = 0;
    EXPECT_EQ(OBKGetShutterCount(&count), unsigned(kOBKSuccess));
    EXPECT_EQ(count, 4711u);
    EXPECT_EQ(OBKGetApertureCount(&count), unsigned(kOBKSuccess));
    EXPECT_EQ(count, 815u);
}

TEST_F(ObturaKitQuiet, Texts)
{
    struct Case {
        const char* name;
        std::function<unsigned(char*, int)> get;
        // The size told to the kit, not that of the real buffer. It has to stay below 80, because
        // the byte at this index is read afterwards.
        int length;
        unsigned rc;
        const char* text;
    };
    const Case cases[] = {
        {"manufacturer", OBKGetManufacturer, 64, kOBKSuccess, "Obtura Optik"},
        {"type", OBKGetLensType, 64, kOBKSuccess, "Apo-Obtura 4.5/90"},
        {"article", OBKGetLensArticleNumber, 64, kOBKSuccess, "OB-0090-45"},
        {"serial", OBKGetLensSerialNumber, 64, kOBKSuccess, "0012345"},
        {"cut to the buffer, blank at the cut trimmed", OBKGetManufacturer, 8, kOBKSuccess, "Obtura"},
        {"filling the buffer loses the last character", OBKGetManufacturer, 5, kOBKSuccess, "Obtu"},
        {"buffer of one byte", OBKGetManufacturer, 1, kOBKTextBufferTooShort, ""},
        {"aperture label", [](char* b, int n) { return OBKGetApertureString(30, b, n); }, 16, kOBKSuccess, "5.6"},
        {"aperture past the table", [](char* b, int n) { return OBKGetApertureString(90, b, n); }, 16, kOBKIndexOutOfRange, ""},
        {"exposure label", [](char* b, int n) { return OBKGetExposureTimeString(36, b, n); }, 16, kOBKSuccess, "1/125"},
        {"exposure past 64 s", [](char* b, int n) { return OBKGetExposureTimeString(115, b, n); }, 16, kOBKIndexOutOfRange, ""},
    };
    for (const Case& c : cases) {
        char buffer[80];
        // Filled with a marker, so the byte right after the stated length shows whether the kit
        // wrote past it. A length of 8 leaves room for "Obtura " and the terminator, and the blank
        // is then trimmed. A length of 5 leaves room for four characters.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(c.get(buffer, c.length), c.rc) << c.name;
        // An index outside the table must still leave an empty string in the buffer. For the
        // buffer that is too short only the return code and the marker are checked.
        if (c.rc == kOBKSuccess || c.rc == kOBKIndexOutOfRange) {
            EXPECT_STREQ(buffer, c.text) << c.name;
        }
        EXPECT_EQ(buffer[c.length], 'Z') << c.name << ": wrote past the buffer";
    }
    // A missing text buffer has a code of its own, unlike the null number pointers, which give
    // kOBKBadArgument.
    EXPECT_EQ(OBKGetManufacturer(nullptr, 10), unsigned(kOBKNoTextBuffer));
}

// Each setter sends its frame before it returns, so the simulator's state can be checked straight
// away. No heartbeat runs here that could deliver the change later.
TEST_F(ObturaKitQuiet, SettersReachTheShutter)
{
    EXPECT_EQ(OBKSetAperture(30), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->State().apertureIndex, 30u);
    EXPECT_EQ(OBKSetExposureTime(36), unsigned(kOBKSuccess));
    // Index 36 is 42 steps below 1 s, which is seven halvings: 1/128 s.
    EXPECT_EQ(sim->State().exposureMs, 8u) << "7.812 ms, halves up";
    EXPECT_EQ(OBKSetFlashMode(2), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->State().flashMode, 2u);
    EXPECT_EQ(OBKSetStopDown(0), unsigned(kOBKSuccess));
    EXPECT_FALSE(sim->State().stoppedDown);
    EXPECT_EQ(OBKSetShutterOpen(1), unsigned(kOBKSuccess));
    EXPECT_TRUE(sim->State().shutterOpen);

    int flag = -1;
    EXPECT_EQ(OBKGetStopDown(&flag), unsigned(kOBKSuccess));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(OBKGetShutterOpen(&flag), unsigned(kOBKSuccess));
    EXPECT_EQ(flag, 1);

    // The wake-up delay waits for the next standard command.
    EXPECT_EQ(OBKSetWakeUpDelay(40), unsigned(kOBKSuccess));
    // The setter has only stored the 40; the shutter still has the 5 it received on connecting.
    EXPECT_EQ(sim->State().wakeUpDelay, 5u);
    // The frame has two bytes for the delay, so 70000 does not fit. The refusal leaves the stored
    // 40 in place, as the next frame shows.
    EXPECT_EQ(OBKSetWakeUpDelay(70000), unsigned(kOBKIndexOutOfRange));
    // Has to differ from the 30 set earlier, because an unchanged aperture sends no frame and the
    // delay would stay behind.
    EXPECT_EQ(OBKSetAperture(31), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->State().wakeUpDelay, 40u);
}

// The lens takes apertures 26 to 66 and exposure times 24 to 114, so each refused index is the
// nearest one outside. Flash mode 1 and stop-down 1 are what the kit sent on connecting, which
// makes setting them again no change.
TEST_F(ObturaKitQuiet, OutOfRangeAndUnchangedValuesSendNothing)
{
    ASSERT_EQ(OBKSetAperture(30), unsigned(kOBKSuccess));
    // Taken after the aperture was set, so that frame is not counted against the calls below.
    const int frames = sim->Counters().frames;
    struct Case {
        const char* name;
        std::function<unsigned()> call;
        unsigned rc;
    };
    const Case cases[] = {
        {"aperture above the lens's largest", [] { return OBKSetAperture(67); }, kOBKIndexOutOfRange},
        {"aperture below the lens's smallest", [] { return OBKSetAperture(25); }, kOBKIndexOutOfRange},
        {"exposure below the shortest", [] { return OBKSetExposureTime(23); }, kOBKIndexOutOfRange},
        {"exposure above 64 s", [] { return OBKSetExposureTime(115); }, kOBKIndexOutOfRange},
        {"the same aperture again", [] { return OBKSetAperture(30); }, kOBKSuccess},
        {"the same flash mode", [] { return OBKSetFlashMode(1); }, kOBKSuccess},
        {"the same stop-down", [] { return OBKSetStopDown(1); }, kOBKSuccess},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.rc) << c.name;
    EXPECT_EQ(sim->Counters().frames, frames);
    unsigned index = 0;
    // The refused apertures must not replace the stored one either.
    EXPECT_EQ(OBKGetAperture(&index), unsigned(kOBKSuccess));
    EXPECT_EQ(index, 30u);
}

TEST_F(ObturaKitQuiet, WakeUpWithSeparateSignalWritesTheSetupRecord)
{
    int on = -1;
    EXPECT_EQ(OBKGetWakeUpWithSeparateSignal(&on), unsigned(kOBKSuccess));
    EXPECT_EQ(on, 0);
    EXPECT_EQ(OBKSetWakeUpWithSeparateSignal(1), unsigned(kOBKSuccess));
    // The setting is the lowest bit of byte 168 in the lens's setup record.
    EXPECT_EQ(sim->SetupRecord()[168] & 1, 1);
    EXPECT_EQ(sim->Counters().setupWrites, 1);
    const auto record = sim->SetupRecord();
    // Bytes 5 to 16 hold the manufacturer. Changing the one bit must write the rest of the record
    // back as it was read.
    EXPECT_EQ(std::string(record.begin() + 5, record.begin() + 17), "Obtura Optik") << "the rest stays";

    // The record is read again before it is used.
    const int reads = sim->Counters().answeredSetupReads;
    // Costs exactly one more read, so the answer comes from the shutter and not from a stored
    // copy.
    EXPECT_EQ(OBKGetWakeUpWithSeparateSignal(&on), unsigned(kOBKSuccess));
    EXPECT_EQ(on, 1);
    EXPECT_EQ(sim->Counters().answeredSetupReads, reads + 1);
    // Any non-zero value counts as on, so 5 equals the 1 already set and the count of writes stays
    // at one.
    EXPECT_EQ(OBKSetWakeUpWithSeparateSignal(5), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->Counters().setupWrites, 1) << "unchanged: nothing written";
}

TEST_F(ObturaKitQuiet, RepliesAreCheckedBeforeUse)
{
    // A reply whose checksum is wrong carries no firmware version and no counter.
    for (eFault fault : {eFault::kBadChecksum, eFault::kTruncated, eFault::kErrorStatus}) {
        // Spoils the reply to the next code 0 frame. The fault is used up by that one call, as the
        // read after the loop succeeds again.
        sim->InjectFault(fault, ShutterSim::FrameWithCode(0));
        unsigned version = 1234;
        EXPECT_EQ(OBKGetFirmwareVersion(&version), unsigned(kOBKNoAnswer)) << int(fault);
        // A failed call leaves the caller's variable as it was.
        EXPECT_EQ(version, 1234u) << int(fault);
    }
    unsigned version = 0;
    EXPECT_EQ(OBKGetFirmwareVersion(&version), unsigned(kOBKSuccess));
    EXPECT_EQ(version, 0x0213u);
}

// Heartbeats run every 50 ms here, and the simulated shutter stays busy for an extra 150 ms, three
// of those periods. Frame totals keep rising by themselves, so these tests compare counters of
// particular frames instead.
class ObturaKitHeartbeat : public KitFixture {
protected:
    void SetUp() override
    {
        ShutterSim::sLensProfile profile;
        profile.extraBusyMs = 150;
        StartKit(kFastHeartbeat, profile);
    }
};

TEST_F(ObturaKitHeartbeat, ReleaseFiresOnceAndWaitsForTheShutter)
{
    ASSERT_EQ(OBKSetExposureTime(60), unsigned(kOBKSuccess));  // 1/8 s
    ASSERT_EQ(OBKRelease(), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->Counters().releasesFired, 1);
    // Checked without polling, since the release call itself has to wait for the end of the
    // exposure.
    EXPECT_FALSE(sim->State().exposing) << "OBKRelease returns once the shutter is idle";
    int active = -1;
    EXPECT_EQ(OBKGetIsReleaseActive(&active), unsigned(kOBKSuccess));
    EXPECT_EQ(active, 0);

    // Taken after the release has finished. Several heartbeats must then pass without raising it,
    // or a bit left in the standard command would fire the shutter again.
    const int releaseFrames = sim->Counters().releaseBitFrames;
    WaitForHeartbeats(3);
    EXPECT_EQ(sim->Counters().releaseBitFrames, releaseFrames) << "heartbeats carry no release";
    EXPECT_EQ(sim->Counters().releasesFired, 1);
    // One above the 4711 the simulated lens starts with.
    EXPECT_EQ(sim->ShutterCount(), 4712u);
}

// One action for the shared test below: `bit` picks the standard frame whose reply is spoilt, and
// `bitFrames` names the simulator counter for that bit, so release and abort run through the same
// checks.
struct FailedAction {
    const char* name;
    unsigned (*call)();
    uint8_t bit;
    int ShutterSim::sCounters::*bitFrames;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FailedAction& action, std::ostream* out)
{
    *out << action.name;
}

class ObturaKitFailedAction : public ObturaKitHeartbeat, public ::testing::WithParamInterface<FailedAction> {};

// Only the reply is damaged, so the shutter did act on the frame although the kit reports
// kOBKNoAnswer. Sending it again, or keeping the bit for the next heartbeat, would repeat the
// action; the count of exactly one after three heartbeats rules out both.
TEST_P(ObturaKitFailedAction, LeavesNoActionBitForTheHeartbeat)
{
    const FailedAction& action = GetParam();
    sim->InjectFault(eFault::kBadChecksum, ShutterSim::StandardFrameWithBit(action.bit));
    EXPECT_EQ(action.call(), unsigned(kOBKNoAnswer));
    WaitForHeartbeats(3);
    const auto counters = sim->Counters();
    EXPECT_EQ(counters.*action.bitFrames, 1) << "the shutter saw the " << action.name << " exactly once";
    // An upper bound, because the abort case fires no release at all.
    EXPECT_LE(counters.releasesFired, 1);
    EXPECT_TRUE(KitConnected()) << "a failed action is no lost shutter";
    int active = -1;
    // Polled, because the shutter may still be busy when the failed call returns.
    EXPECT_TRUE(WaitFor([&] { return OBKGetIsReleaseActive(&active) == kOBKSuccess && active == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Actions, ObturaKitFailedAction,
                         ::testing::Values(FailedAction{"release", OBKRelease, 0x10, &ShutterSim::sCounters::releaseBitFrames},
                                           FailedAction{"abort", OBKAbortExposure, 0x20, &ShutterSim::sCounters::abortBitFrames}),
                         [](const auto& info) { return std::string(info.param.name); });

// Turns the fault into a test name suffix. The enum's number is the index, so the table has to
// follow the order of eFault and cover every value the suite uses.
std::string FaultName(const ::testing::TestParamInfo<eFault>& info)
{
    static const char* const names[] = {"NoReply", "BadChecksum", "WrongEcho", "ErrorStatus", "Truncated", "Split"};
    return names[int(info.param)];
}

class ObturaKitBrokenHeartbeat : public ObturaKitHeartbeat, public ::testing::WithParamInterface<eFault> {};

// Counts answered setup reads, because each connection makes one. A dropout can be too short to
// catch by polling the connected state, but the second read stays on record.
TEST_P(ObturaKitBrokenHeartbeat, DisconnectsOnceAndReconnects)
{
    ASSERT_EQ(sim->Counters().answeredSetupReads, 1);
    // Code 1 is the standard command, so the next heartbeat is the frame that gets the bad reply.
    sim->InjectFault(GetParam(), ShutterSim::FrameWithCode(1));
    ASSERT_TRUE(sim->WaitUntil([](const auto& c) { return c.answeredSetupReads == 2; }, kPatience))
        << "the kit did not read the lens again";
    EXPECT_TRUE(WaitFor(KitConnected));
    // Gives a second, unwanted reconnection time to show up before the count is checked again.
    WaitForHeartbeats(3);
    EXPECT_EQ(sim->Counters().answeredSetupReads, 2) << "one reconnection only";
}

INSTANTIATE_TEST_SUITE_P(Faults, ObturaKitBrokenHeartbeat,
                         ::testing::Values(eFault::kNoReply, eFault::kBadChecksum, eFault::kWrongEcho, eFault::kTruncated),
                         FaultName);

TEST_F(ObturaKitHeartbeat, ShutterGoingSilentAndComingBack)
{
    sim->SetSilent(true);
    // Nothing is called to provoke this: a heartbeat without an answer is enough for the kit to
    // drop the connection.
    ASSERT_TRUE(WaitFor([] { return !KitConnected(); })) << "the silent shutter was not noticed";
    unsigned index = 0;
    EXPECT_EQ(OBKGetAperture(&index), unsigned(kOBKNotConnected));
    // It keeps looking on the configured port.
    const int probes = sim->Counters().byCode[3];
    // The silent simulator still counts the frames it receives, so a rising number of code 3
    // requests shows the kit is still probing.
    ASSERT_TRUE(sim->WaitUntil([&](const auto& c) { return c.byCode[3] > probes; }, kPatience));

    sim->SetSilent(false);
    ASSERT_TRUE(WaitFor(KitConnected)) << "no reconnection";
    // The probes sent during the silence were not answered and do not count: one read for the
    // first connection and one for the return.
    EXPECT_EQ(sim->Counters().answeredSetupReads, 2);
    EXPECT_EQ(OBKSetAperture(40), unsigned(kOBKSuccess));
    EXPECT_EQ(sim->State().apertureIndex, 40u);
    WaitForHeartbeats(3);
    EXPECT_EQ(sim->Counters().answeredSetupReads, 2) << "one reconnection only";
}

/// How many descriptors of this process are open on `path`.
int OpenDescriptorsOn(const std::string& path)
{
    int count = 0;
    std::error_code ec;
    // The links here point at what each descriptor has open. The error code overloads keep this
    // from throwing: a directory that cannot be opened gives a count of 0, and a descriptor closed
    // during the scan gives an empty path, which does not match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path)
            ++count;
    }
    return count;
}

TEST_F(ObturaKitHeartbeat, ExitStopsTheHeartbeatAndClosesThePort)
{
    WaitForHeartbeats(2);
    // The simulator runs inside the test process, so its own descriptor on the port is counted
    // beside the kit's and remains after the kit has closed.
    EXPECT_EQ(OpenDescriptorsOn(sim->Path()), 2) << "the kit's and the simulator's own";
    ASSERT_EQ(OBKExit(), unsigned(kOBKSuccess));
    EXPECT_EQ(OpenDescriptorsOn(sim->Path()), 1) << "the kit's port is closed";
    // Read after OBKExit has returned, so a last heartbeat sent during the shutdown is already
    // included.
    const int frames = sim->Counters().frames;
    std::this_thread::sleep_for(200ms);  // four periods: any heartbeat would have come
    EXPECT_EQ(sim->Counters().frames, frames);
}

}  // namespace
