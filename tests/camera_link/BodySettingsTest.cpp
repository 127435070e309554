// Body settings on the classic link against the simulated back and its camera body: the body
// and adapter from the camera's lists, capabilities and ranges, one write mask per setting,
// events read back into the mirror, aperture steps and range limits, and short pages.
#include "NewerBackFixture.h"
#include "SimBody.h"
#include "camera/catalogues/CatalogueData.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawTiffHeader.h"

namespace {

using backsim::CSimCameraBody;
using backsim::sSimBodyState;
using backsim::sSimClassicSetup;

// Drives a classic-link back object against a simulated camera body and checks both ends: the
// values the object mirrors, and the masks and values that reached the body. A fixture test takes
// its state from EventBody, alters what it needs and passes it to StartBody; tests that look at
// the mirror call ReadCameraSettings first, because that read fills it. Apertures and shutter
// times travel as packed fractions, numerator in the upper 16 bits and denominator in the lower,
// so F(28, 10) is 0x001C000A, or f/2.8. Both parts must fit 16 bits: a larger denominator would
// spill into the numerator.
constexpr uint32_t F(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

class BodySettingsTest : public NewerBackFixture {
protected:
    // The camera reports bodies and adapters by name, and this catalogue turns the names into the
    // codes the tests expect, such as 143 and 7. The class keeps a static pointer to a member of
    // the fixture, so TearDown has to clear it before the fixture goes away.
    void SetUp() override
    {
        NewerBackFixture::SetUp();
        catalogue.bodyWords = {{143, {"VARNELHOLM", {"H1"}}}, {130, {"TESTMAKE", {"MODEL 7"}}}};
        catalogue.adapterWords = {{7, {"VARNELHOLM", {"AD7"}}}};
        CVarnelholmHW::SetBodyCatalogueData(&catalogue);
    }
    // The simulated body is built on the back and the simulator, so it goes before the base class
    // takes those down. The catalogue pointer, the control source and the debug key are global and
    // would otherwise carry over into the next test.
    void TearDown() override
    {
        body.reset();
        CVarnelholmHW::SetBodyCatalogueData(nullptr);
        CVarnelholmHW::SetControlCameraSource(nullptr);
        gDebugManager->RemoveKey("SynchCamera", false);
        NewerBackFixture::TearDown();
    }

    /// A body that reports its events: body family 143 with a version that has them.
    static sSimBodyState EventBody()
    {
        sSimBodyState state;
        state.adapters = {{"VARNELHOLM", "AD7"}};
        // Index 1 selects the middle entry, which the catalogue maps to code 143. The third entry
        // repeats the first one's names but carries flag 4, which the list tests look for.
        state.bodies = {{"TESTMAKE", "MODEL 7"}, {"VARNELHOLM", "H1"}, {"TESTMAKE", "MODEL 7", 4}};
        state.bodyIndex = 1;
        state.relayVersion = 0x20100;
        state.cameraCapabilities = 0x600;  // the host may set aperture and shutter
        state.liveVideoCapabilities = 0x9;
        // The first four are the aperture limits f/2.8 and f/22 and the shutter limits 1/4000 s
        // and 30 s. They come back as words 2 to 5 of GetBodyRanges, and the aperture limits
        // decide the clamping in ApertureStepsAndRangeLimits.
        const uint32_t ranges[6] = {F(28, 10), F(22, 1), F(1, 4000), F(30, 1), F(35, 1), F(120, 1)};
        std::copy(ranges, ranges + 6, state.ranges);
        state.aperture = F(8, 1);
        state.shutter = F(1, 125);
        state.exposureMode = 2;
        state.lightmeterMode = 1;
        state.focusMode = 1;
        state.lightmeterRange = 3;
        state.mirrorPosition = 0;
        state.step = 1;
        return state;
    }

    // Start has to come first, since the simulated body attaches to the back it creates. An ASSERT
    // here leaves only this helper, so after a failed start the calling test still runs on,
    // without a body.
    void StartBody(sSimBodyState state, uint16_t firmware = 250)
    {
        sSimClassicSetup setup;
        setup.firmware = firmware;
        ASSERT_EQ(Start<CVarnelholmHW>(setup, kGeneration1), 0);
        body = std::make_unique<CSimCameraBody>(*back, *sim, std::move(state));
        V().ClearBackInitialized();  // what the device layer's first display-setup read leaves
    }

    CTestable<CVarnelholmHW>& V() { return As<CVarnelholmHW>(); }

    sCatalogueData catalogue;
    std::unique_ptr<CSimCameraBody> body;
};

TEST_F(BodySettingsTest, TheBodyAdapterCapabilitiesAndRangesComeFromThePage)
{
    StartBody(EventBody());
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    EXPECT_EQ(hw->GetBodyType(), 143);
    EXPECT_EQ(hw->GetAdapterCode(), 7);
    EXPECT_TRUE(V().AreBodySettingsValid());
    EXPECT_TRUE(V().GetCameraEventSupport(0));
    EXPECT_TRUE(V().GetCameraEventSupport(3));
    EXPECT_TRUE(hw->SupportsFocusAdjust());
    // Words 2 to 5 hold the range limits, 8 the capabilities, 12 the relay version and 13 the body
    // code. The packed limits are passed on unreduced, so f/2.8 stays 28/10 and does not become
    // 14/5.
    uint32_t ranges[14] = {};
    ASSERT_TRUE(hw->GetBodyRanges(ranges));
    EXPECT_EQ(ranges[2], F(28, 10));
    EXPECT_EQ(ranges[5], F(30, 1));
    EXPECT_EQ(ranges[8], 0x600u);
    EXPECT_EQ(ranges[12], 0x20100u);
    EXPECT_EQ(ranges[13], 143u);
    // Reading the settings is not free of writes: it sends one, under mask 0x20. When the body
    // reports no ranges a second one follows, as RangesTheBodyDoesNotReportGetDefaults shows.
    EXPECT_EQ(body->Masks(), (std::vector<uint32_t>{0x20}));

    // The lists are read through data channel 82 once, whole 512-byte units.
    int listReads = 0;
    for (const auto* record : Commands(0x28))
        if (record->cdb[2] == 82) {
            ++listReads;
            // Bytes 6 to 8 of the command hold the transfer length, high byte first.
            EXPECT_EQ(record->cdb[6] << 16 | record->cdb[7] << 8 | record->cdb[8], 512);
        }
    EXPECT_EQ(listReads, 1);
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    // The second read leaves the count at 3, so entries are not appended to those already held.
    EXPECT_EQ(V().GetBodyCount(), 3u);

    // A body the list marks as not selectable cannot be chosen; the family's can.
    int code = 130;
    EXPECT_TRUE(V().SelectBodyType(code, false));
    EXPECT_EQ(hw->SetBodyType(143), -1) << "already the body";
    EXPECT_EQ(hw->SetBodyType(200), -1) << "not in the camera's list";
}

TEST_F(BodySettingsTest, ListCountsAreBoundedAndOlderEntriesWidened)
{
    sSimBodyState state = EventBody();
    state.wideEntries = false;
    StartBody(state, 130);
    // With the wire log emptied here, the check for no 0x28 commands proves that the out-of-range
    // counts are refused before anything is sent.
    rig.ClearWire();
    EXPECT_EQ(V().LoadBodyCatalogue(100, 1), -4);
    EXPECT_EQ(V().LoadBodyCatalogue(1, 500), -4);
    EXPECT_TRUE(Commands(0x28).empty());
    // One adapter and three bodies match EventBody's lists. Entries are counted from zero, so
    // index 2 is the flagged body and index 3 is already past the end and gives null.
    ASSERT_EQ(V().LoadBodyCatalogue(1, 3), 0);
    const uint8_t* locked = V().GetBodyEntry(2);
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked[84], 4) << "the flags move to byte 84";
    EXPECT_EQ(locked[68], 0) << "bytes 66 to 81 are cleared";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(locked + 34)), "MODEL 7");
    EXPECT_EQ(V().GetBodyEntry(3), nullptr);
}

TEST_F(BodySettingsTest, EachSettingIsWrittenUnderItsOwnMask)
{
    StartBody(EventBody());
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    struct sCase {
        const char* name;
        std::function<int()> set;
        uint32_t mask;
        std::function<bool(const sSimBodyState&)> applied;
    };
    // Each new value differs from the one EventBody sets, for example exposure mode 2 to 3 or f/8
    // to f/11, so a setter that sent nothing could not pass. EV goes out in twelfths: -1.5 times
    // 12 is -18.
    const sCase cases[] = {
        {"exposure mode", [&] { return hw->SetExposureMode(3); }, 0x2000,
         [](const sSimBodyState& s) { return s.exposureMode == 3; }},
        {"step", [&] { return hw->SetCameraStep(4); }, 0x200000, [](const sSimBodyState& s) { return s.step == 4; }},
        {"mirror", [&] { return hw->SetMirrorPosition(1); }, 0x100000,
         [](const sSimBodyState& s) { return s.mirrorPosition == 1; }},
        {"light meter", [&] { return hw->SetLightmeterMode(2); }, 0x20000,
         [](const sSimBodyState& s) { return s.lightmeterMode == 2; }},
        {"focus mode", [&] { return hw->SetFocusMode(2); }, 0x80000,
         [](const sSimBodyState& s) { return s.focusMode == 2; }},
        {"EV", [&] { return hw->SetEvAdjust(-1.5); }, 0x40000,
         [](const sSimBodyState& s) { return s.evTwelfths == -18; }},
        {"aperture", [&] { return V().WriteCameraApertureRational(F(11, 1), true); }, 0x8000,
         [](const sSimBodyState& s) { return s.aperture == F(11, 1); }},
        {"shutter", [&] { return hw->WriteCameraShutterRational(F(1, 60)); }, 0x4000,
         [](const sSimBodyState& s) { return s.shutter == F(1, 60); }},
    };
    for (const auto& c : cases) {
        // Dropping the earlier writes lets the comparison below demand exactly one write for this
        // setter, with no other mask beside it.
        body->ClearWrites();
        EXPECT_EQ(c.set(), 0) << c.name;
        EXPECT_EQ(body->Masks(), (std::vector<uint32_t>{c.mask})) << c.name;
        EXPECT_TRUE(c.applied(body->State())) << c.name;
    }
    EXPECT_EQ(hw->GetBodyState()->lightmeterMode, 2);
    EXPECT_EQ(hw->GetBodyState()->evAdjust, -1.5);
    EXPECT_EQ(hw->GetCaptureSettings()->exposureTime, 125u) << "1/60 s is less than the shortest";

    // A zero denominator is refused with -4, for apertures as well, with the one exception of the
    // shutter value 1/0.
    EXPECT_EQ(hw->WriteCameraShutterRational(F(1, 0)), 0) << "the special setting 1/0";
    EXPECT_EQ(hw->WriteCameraShutterRational(F(2, 0)), -4);
    EXPECT_EQ(V().WriteCameraApertureRational(F(8, 0), true), -4);

    // Autofocus and focus steps go through the same page.
    body->ClearWrites();
    // A focus step that went through answers 1, where the setters above answer 0. The sign gives
    // the direction and must reach the body unchanged.
    EXPECT_EQ(hw->AdjustFocus(-7), 1);
    EXPECT_EQ(body->LastFocusSteps(), -7);
    EXPECT_EQ(body->Masks(), (std::vector<uint32_t>{0x80}));
}

TEST_F(BodySettingsTest, CameraEventsAreReadIntoTheMirrorAndReported)
{
    StartBody(EventBody());
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    gDebugManager->SetValue("SynchCamera", false, 1);
    gDebugManager->ClearLogLines();
    int result = 0;
    EXPECT_FALSE(V().SynchronizeWithCamera(result, 8)) << "nothing changed";
    EXPECT_EQ(CountLines("SynchronizeWithCamera() Done=F Camera F"), 1);

    // This is a reference into the running simulation, so the assignments below are what the next
    // read of the page finds.
    sSimBodyState& state = body->State();
    state.aperture = F(56, 10);
    state.shutter = F(1, 30);
    state.exposureMode = 4;
    state.mirrorPosition = 1;
    state.events = 0x1 | 0x2 | 0x4 | 0x200;
    camera.reports.clear();
    // A read that finds the events applies them; the answer says whether a change was known.
    EXPECT_FALSE(V().SynchronizeWithCamera(result, 8));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(V().GetAperture(), F(56, 10));
    EXPECT_EQ(V().GetShutter(), F(1, 30));
    EXPECT_EQ(hw->GetBodyState()->exposureMode, 4);
    EXPECT_EQ(hw->GetBodyState()->mirrorPosition, 1);
    // The comparison depends on order: the shutter is reported before the aperture. The new
    // exposure mode and mirror position reach the mirror but are not reported to the camera
    // object.
    EXPECT_EQ(camera.reports,
              (std::vector<std::pair<std::string, uint32_t>>{{"S", F(1, 30)}, {"A", F(56, 10)}}));
    EXPECT_FALSE(V().IsSettingsChanged());

    state.events = 0;

    // Events seen by another read make the next read-back a known change.
    state.exposureMode = 1;
    state.events = 0x1;
    // Request 4 notes the event and raises the changed flag. The following request 8 therefore
    // answers true, while the one further up answered false although it applied four changes,
    // because none had been noted before it.
    EXPECT_TRUE(V().SynchronizeWithCamera(result, 4));
    EXPECT_TRUE(V().IsSettingsChanged());
    EXPECT_TRUE(V().SynchronizeWithCamera(result, 8));
    EXPECT_EQ(hw->GetBodyState()->exposureMode, 1);

    // White balance alone is no change of the settings.
    state.events = 0x10;
    EXPECT_TRUE(V().SynchronizeWithCamera(result, 4));
    // This also requires that the flag raised in the previous step is down again by now.
    EXPECT_FALSE(V().IsSettingsChanged());

    // No camera: the camera object hears the values are gone and the mirror is reset.
    camera.reports.clear();
    EXPECT_TRUE(V().SynchronizeWithCamera(result, 9));
    EXPECT_EQ(camera.reports, (std::vector<std::pair<std::string, uint32_t>>{{"S", 0}, {"A", 0}}));
    // 255 marks a setting as unset. The body type is not part of the reset and stays 143.
    EXPECT_EQ(hw->GetBodyState()->exposureMode, 255);
    EXPECT_EQ(hw->GetBodyType(), 143);
}

TEST_F(BodySettingsTest, ApertureStepsAndRangeLimits)
{
    StartBody(EventBody());
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    ASSERT_EQ(V().WriteCameraApertureRational(F(8, 1), false), 0);
    // The starting value 5 is neither of the expected answers, so a call that leaves the limit
    // unwritten is noticed.
    int limit = 5;
    // The result 11.3 is 8 times the square root of 2 to one decimal, one full stop up from f/8.
    EXPECT_EQ(hw->AdjustCameraAperture(&limit, 1.5), F(113, 10));
    EXPECT_EQ(body->State().aperture, F(113, 10));
    EXPECT_EQ(limit, 0);

    struct sCase {
        uint32_t asked;
        uint32_t stored;
    };
    // The first value lies in the range and is kept as given. f/32 is cut to the limit f/22, and
    // f/2 is raised to f/2.8.
    for (const sCase& c : {sCase{F(56, 10), F(56, 10)}, sCase{F(32, 1), F(22, 1)}, sCase{F(2, 1), F(28, 10)}}) {
        ASSERT_EQ(V().WriteCameraApertureRational(c.asked, false), 0);
        EXPECT_EQ(V().GetAperture(), c.stored);
    }
    // Stepping at the end of the range stays there and says so.
    ASSERT_EQ(V().WriteCameraApertureRational(F(22, 1), false), 0);
    EXPECT_EQ(hw->AdjustCameraAperture(&limit, 1.5), F(22, 1));
    EXPECT_EQ(limit, 1);
}

TEST_F(BodySettingsTest, RangesTheBodyDoesNotReportGetDefaults)
{
    sSimBodyState state = EventBody();
    // Zero stands for a range that was not reported. Both aperture limits then become f/8, a range
    // of a single value, and the shutter gets 1/250 s to 32 s.
    std::fill(state.ranges, state.ranges + 6, 0u);
    state.aperture = 0;
    StartBody(state);
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    uint32_t ranges[14] = {};
    ASSERT_TRUE(hw->GetBodyRanges(ranges));
    EXPECT_EQ(ranges[2], F(8, 1));
    EXPECT_EQ(ranges[3], F(8, 1));
    EXPECT_EQ(ranges[4], F(1, 250));
    EXPECT_EQ(ranges[5], F(32, 1));
    EXPECT_EQ(body->Masks(), (std::vector<uint32_t>{0x20, 0x8}));
}

TEST_F(BodySettingsTest, ShortPagesLeaveTheMissingSettingsUnset)
{
    struct sCase {
        uint32_t length;
        double ev;
        int32_t lightmeter;
        int32_t focus;
    };
    // Each length takes in one more setting than the one before: 106 bytes reach the EV value, 110
    // the light meter and 148 the focus mode. Anything past the end must keep its unset value, 0
    // for EV and 255 for the modes. Six twelfths of EV read back as 0.5.
    const sCase cases[] = {
        {100, 0, 255, 255},
        {106, 0.5, 255, 255},
        {110, 0.5, 1, 255},
        {148, 0.5, 1, 1},
    };
    for (const auto& c : cases) {
        sSimBodyState state = EventBody();
        state.pageLength = c.length;
        state.evTwelfths = 6;
        StartBody(state);
        ASSERT_EQ(hw->ReadCameraSettings(), 0);
        int result = 0;
        // The events are raised after the first read, so the synchronisation has to go through the
        // short page again and must not pick up values from beyond its end.
        body->State().events = 0x20 | 0x40 | 0x80 | 0x1;
        V().SynchronizeWithCamera(result, 8);
        EXPECT_EQ(result, 0) << c.length;
        EXPECT_EQ(hw->GetBodyState()->evAdjust, c.ev) << c.length;
        EXPECT_EQ(hw->GetBodyState()->lightmeterMode, c.lightmeter) << c.length;
        EXPECT_EQ(hw->GetBodyState()->focusMode, c.focus) << c.length;
        // The body goes before the back it is attached to; the next round's StartBody builds both
        // again.
        body.reset();
        Unplug();
    }
}

TEST_F(BodySettingsTest, WithoutEventsTheHostValuesAreWrittenWhenThePreferenceAllows)
{
    sSimBodyState state = EventBody();
    state.relayVersion = 0x70000;  // a version without events
    StartBody(state);
    camera.aperture = F(11, 1);
    camera.shutter = F(1, 250);
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    EXPECT_FALSE(V().GetCameraEventSupport(0));
    EXPECT_EQ(V().GetAperture(), 0u) << "the preference store reads false until one is installed";

    // The source is asked during the read, so the same call that left the aperture at 0 now takes
    // f/11 from the camera object.
    CVarnelholmHW::SetControlCameraSource([] { return true; });
    ASSERT_EQ(hw->ReadCameraSettings(), 0);
    EXPECT_EQ(V().GetAperture(), F(11, 1));
    body->ClearWrites();
    ASSERT_EQ(V().WriteCameraSetting(true), 0);
    // Aperture and shutter go out together in one write under 0x6, not under the separate masks
    // 0x8000 and 0x4000 of the single setters.
    EXPECT_EQ(body->Masks(), (std::vector<uint32_t>{0x6}));
    EXPECT_EQ(body->State().aperture, F(11, 1));
    EXPECT_EQ(body->State().shutter, F(1, 250));
}

TEST(ExposureFractionTest, SecondsBecomePackedFractions)
{
    struct sCase {
        double seconds;
        uint32_t packed;
    };
    // Simple values become exact fractions, such as 1.5 as 3/2. Others are scaled and cut: 0.3
    // times 16384 is 4915.2, stored as 4915, and 4.2 times 4096 is 17203.2, stored as 17203.
    // Negative times become 0/1, and 100000 stops at 65535, the largest numerator that 16 bits
    // hold.
    const sCase cases[] = {
        {1.0 / 125, F(1, 125)}, {1.0 / 60, F(1, 60)},  {0.3, F(4915, 16384)}, {0.5, F(1, 2)},
        {2.0, F(2, 1)},         {1.5, F(3, 2)},        {-1.0, F(0, 1)},       {4.2, F(17203, 4096)},
        {100000, F(65535, 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecondsToExposureFraction(c.seconds), c.packed) << c.seconds;
}

}  // namespace
