// Operations of the image correction: output profiles against a test profile store, film
// curve, dust spots adapted to an image, the colour-correction arithmetic, the setup parts
// and tool switches, and the image-specific reset.

#include "core/records/ImageCorrection.h"

#include "core/foundation/KeyCoderMac.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The test profile store: names starting with "rgb", "cmyk" or "gray" are of that kind.
int TestProfileKind(const CFileSpec& profile)
{
    // rfind with position 0 can match only at the start, so this is a prefix test. The results are
    // the kind codes handed to the correction: 1 for rgb, 2 for cmyk, 3 for gray, and 0 for
    // anything else, such as "Source" or "unknown".
    const std::string& name = profile.GetFullPath();
    return name.rfind("rgb", 0) == 0 ? 1 : name.rfind("cmyk", 0) == 0 ? 2 : name.rfind("gray", 0) == 0 ? 3 : 0;
}

TEST(ImageCorrectionOps, OutputProfiles)
{
    // The service is global state and would stay in force for later tests; the call with nullptr
    // after the loop takes it out again.
    SetProfileKindService(&TestProfileKind);
    struct Case {
        const char* name;
        uint32_t baseMode;
        uint32_t mode;
        bool convert;
        const char* rgb;
        const char* cmyk;
        const char* gray;
    };
    // The kind of the profile picks the mode: cmyk gives 4 even from base mode 0, and gray gives 5
    // from base mode 1 but 2 from base mode 0. A name of kind 0 keeps the base mode, leaves
    // Convert off and fills none of the three profile fields.
    const Case cases[] = {
        {"Source", 1, 1, false, "", "", ""},
        {"rgb wide", 1, 1, true, "rgb wide", "", ""},
        {"cmyk press", 0, 4, true, "", "cmyk press", ""},
        {"gray 2.2", 1, 5, true, "", "", "gray 2.2"},
        {"gray 2.2", 0, 2, true, "", "", "gray 2.2"},
        {"unknown", 3, 3, false, "", "", ""},
    };
    for (const auto& c : cases) {
        CImageCorrection k;
        k.SetOutputProfile(c.name, c.baseMode);
        EXPECT_EQ(k.Mode, c.mode) << c.name;
        EXPECT_EQ(k.Convert, c.convert) << c.name;
        EXPECT_TRUE(k.EmbedProfile) << c.name;
        EXPECT_EQ(k.RGBProfile.GetFullPath(), c.rgb) << c.name;
        EXPECT_EQ(k.CMYKProfile.GetFullPath(), c.cmyk) << c.name;
        EXPECT_EQ(k.GrayProfile.GetFullPath(), c.gray) << c.name;
    }
    SetProfileKindService(nullptr);
    // Without a service no name has a kind, so the same "rgb wide" that converted above now leaves
    // Convert off and the RGB profile empty.
    CImageCorrection none;
    none.SetOutputProfile("rgb wide", 1);
    EXPECT_FALSE(none.Convert);
    EXPECT_EQ(none.RGBProfile.GetFullPath(), "");
}

TEST(ImageCorrectionOps, FilmCurveAndWorkingSpace)
{
    CImageCorrection k;
    // The argument is a fallback: a new record returns the 3 passed in, a stored 2 wins over it,
    // and ColorModel 1 overrides both with 5.
    EXPECT_EQ(k.GetFilmCurve(3), 3);
    k.FilmCurve = 2;
    EXPECT_EQ(k.GetFilmCurve(3), 2);
    k.ColorModel = 1;
    EXPECT_EQ(k.GetFilmCurve(3), 5);
    k.ColorWorkingSpace = 4;
    k.SyncInputProfileToWorkingSpace();
    EXPECT_EQ(k.InputProfile.GetFullPath(), "Varnelholm L* XTreme RGB");
    // The second sync runs on a record that already has an input profile. It shows that working
    // space 2 leaves the earlier name in place and does not clear it.
    k.ColorWorkingSpace = 2;
    k.SyncInputProfileToWorkingSpace();
    EXPECT_EQ(k.InputProfile.GetFullPath(), "Varnelholm L* XTreme RGB");
}

std::unique_ptr<CKeptDustPoint> Spot(double x, double y)
{
    // The position goes in through the spot's keys, as it would from an archive, and GetX and GetY
    // return it from there.
    auto spot = std::make_unique<CKeptDustPoint>();
    spot->Keys().SetDouble("X", x);
    spot->Keys().SetDouble("Y", y);
    return spot;
}

TEST(ImageCorrectionOps, AdaptToImageFiltersDustSpots)
{
    struct Case {
        int rotation;
        const char* stored;
        const char* camera;
        size_t kept;
        const char* serial;
    };
    // The serials decide first: two different non-empty serials drop the spots and clear the
    // stored serial, wherever the spots lie. If either serial is empty the limits decide, and an
    // empty stored serial takes the camera's. At 270 one spot fits with or without swapped limits,
    // so that row proves the serial, not the swap.
    const Case cases[] = {
        {-90, "", "", 1, ""},          // limits swapped: (2900, 3900) inside, (3500, 100) outside
        {0, "", "", 1, ""},            // (3500, 100) inside, (2900, 3900) outside
        {-90, "A1", "B2", 0, ""},      // another camera's spots all go
        {-90, "A1", "", 1, "A1"},      // no camera serial: bounds only
        {270, "", "C3", 1, "C3"},      // the camera's serial is taken
    };
    for (const auto& c : cases) {
        CImageCorrection k;
        k.DustPoints.push_back(Spot(2900, 3900));
        k.DustPoints.push_back(Spot(3500, 100));
        k.DustSerialNumber = c.stored;
        k.AdaptToImage(4000, 3000, c.rotation, c.camera);
        EXPECT_EQ(k.DustPoints.size(), c.kept) << c.rotation << c.camera;
        EXPECT_EQ(k.DustSerialNumber, c.serial) << c.rotation << c.camera;
    }
    // The table checks how many spots survive, not which. At -90 the limits are 3000 by 4000, so
    // (2900, 3900) must stay, and its X must still be 2900: the spot is filtered, not turned.
    CImageCorrection k;
    k.DustPoints.push_back(Spot(2900, 3900));
    k.AdaptToImage(4000, 3000, -90, "");
    EXPECT_EQ(k.DustPoints[0]->GetX(), 2900);
}

TEST(ImageCorrectionOps, ColorCorrectionArithmetic)
{
    CImageCorrection k;
    EXPECT_FALSE(k.IsColorCorrectionActive());
    // Sums that leave 16 bits wrap without undefined behaviour.
    for (int c = 0; c < 6; ++c)
        k.ColorCorr[1][c] = 32767;
    k.Saturation = 32767;
    k.UpdateColorCorrCoefficients();
    // 4 * 32767 is 131068. Its low 16 bits are 65532, which a signed 16-bit field holds as -4. The
    // step through uint16_t drops the upper bits by the rules of unsigned conversion.
    EXPECT_EQ(k.ColorCorrCoefficients[1], int16_t(uint16_t(4 * 32767)));
    EXPECT_TRUE(k.IsColorCorrectionActive());

    struct Sector {
        int a, b, c, sector;
    };
    // Sectors 1 to 3 tell which argument is largest on its own, 4 to 6 which is smallest on its
    // own. In 900, 100, 900 the second stands alone at the bottom, which gives 5. Three equal
    // values have neither and fall into sector 1.
    for (const Sector& s : {Sector{100, 100, 100, 1}, Sector{900, 100, 100, 1}, Sector{100, 900, 100, 2},
                            Sector{100, 100, 900, 3}, Sector{100, 900, 900, 4}, Sector{900, 100, 900, 5},
                            Sector{900, 900, 100, 6}})
        EXPECT_EQ(CImageCorrection::GetHueSector(s.a, s.b, s.c), s.sector) << s.a << "," << s.b << "," << s.c;

    // Large corrections stay within 0..16383; negative differences weigh nothing.
    CImageCorrection strong;
    // The two corrections pull in opposite directions and exceed the 0..16383 range by far, so one
    // output has to reach the top and another the bottom.
    strong.ColorCorr[0][1] = -30000;
    strong.ColorCorr[0][0] = 30000;
    strong.UpdateColorCorrCoefficients();
    const uint16_t in[6] = {16000, 0, 0, 0, 16000, 16000};
    uint16_t out[6] = {};
    strong.ApplyColorCorrection(2, in, out);
    for (uint16_t v : out)
        EXPECT_LE(v, 16383);
    EXPECT_EQ(out[0], 16383);  // raised beyond the top
    EXPECT_EQ(out[1], 0);      // lowered below 0
    strong.ApplyCC = false;
    // With ApplyCC off the output is not written, not even with a copy of the input: in[0] is
    // 16000, yet the 7 stays. A caller that needs the unchanged values must copy them itself.
    uint16_t untouched[6] = {7, 7, 7, 7, 7, 7};
    strong.ApplyColorCorrection(2, in, untouched);
    EXPECT_EQ(untouched[0], 7);
}

TEST(ImageCorrectionOps, HslConversionsRoundTrip)
{
    struct Rgb {
        float r, g, b, h;
    };
    // Hues are in degrees. For 1, 0, 0.5 red is largest, so the hue is 60 * (0 - 0.5) / 1 = -30,
    // brought into range as 330. For 0.2, 0.4, 0.6 blue leads: 60 * (4 + (0.2 - 0.4) / 0.4) = 210.
    // Equal channels have no hue, and 0 is expected.
    for (const Rgb& c : {Rgb{1, 0, 0, 0}, Rgb{0, 1, 0, 120}, Rgb{0, 0, 1, 240}, Rgb{1, 0, 0.5f, 330},
                         Rgb{0.2f, 0.4f, 0.6f, 210}, Rgb{0.5f, 0.5f, 0.5f, 0}}) {
        float h, s, l, r, g, b;
        RgbToHsl(c.r, c.g, c.b, h, s, l);
        // The hue gets a wider tolerance than the channels because float steps near 330 are far
        // coarser than those between 0 and 1.
        EXPECT_NEAR(h, c.h, 1e-3) << c.r << c.g << c.b;
        HslToRgb(h, s, l, r, g, b);
        EXPECT_NEAR(r, c.r, 1e-5);
        EXPECT_NEAR(g, c.g, 1e-5);
        EXPECT_NEAR(b, c.b, 1e-5);
    }
}

TEST(ImageCorrectionOps, SetupPartsCarryTheirKeysOnly)
{
    CImageCorrection from;
    // EV and Saturation are set as a control: part 7 writes two keys, temperature and tint, so the
    // target must keep its own defaults of 1.0 and 0 for the other two.
    from.ColorTemperature = 5200, from.Tint = 4, from.EV = 2.0, from.Saturation = 9;
    CKeyCoderMac coder;
    EXPECT_EQ(from.WritePartKeys(7, coder), 0);
    EXPECT_EQ(coder.GetKeys().size(), 2u);
    CImageCorrection to;
    EXPECT_EQ(to.ReadPartKeys(7, coder), 0);
    EXPECT_EQ(to.ColorTemperature, 5200);
    EXPECT_EQ(to.Tint, 4);
    EXPECT_EQ(to.EV, 1.0);
    EXPECT_EQ(to.Saturation, 0);

    CKeyCoderMac empty;
    // A refused part number returns -1 in both directions and must leave the coder untouched,
    // which the check for no keys after the loop confirms.
    for (int part : {12, 16, -1}) {
        EXPECT_EQ(from.WritePartKeys(part, empty), -1) << part;
        EXPECT_EQ(from.ReadPartKeys(part, empty), -1) << part;
    }
    EXPECT_TRUE(empty.GetKeys().empty());

    struct Noise {
        bool cn, bias, both;
    };
    // Reading joins the two switches with OR and stores the result in both: cn false with bias
    // true turns both on, and both stay off only if neither is set.
    for (const Noise& n : {Noise{false, true, true}, Noise{true, false, true}, Noise{false, false, false}}) {
        CKeyCoderMac noise;
        noise.SetBool("ApplyCNFilter", n.cn);
        noise.SetBool("ApplyNoiseFilterBias", n.bias);
        CImageCorrection k;
        k.ReadPartKeys(5, noise);
        EXPECT_EQ(k.ApplyCNFilter, n.both);
        EXPECT_EQ(k.ApplyNoiseFilterBias, n.both);
    }
}

TEST(ImageCorrectionOps, ToolStatesNamesAndCounts)
{
    CImageCorrection k;
    k.ApplySliders = false;
    // The state is a code, not the switch itself: with ApplySliders off part 1 reports 2, and
    // after SetToolState(1, false) it reports 1.
    EXPECT_EQ(k.GetToolState(1), 2);
    k.SetToolState(1, false);
    EXPECT_EQ(k.GetToolState(1), 1);
    for (int part : {7, 12, 16})
        EXPECT_EQ(k.GetToolState(part), 1) << part;
    k.SetToolState(6, false);
    EXPECT_FALSE(k.ApplyUSM);

    struct Names {
        void (*edit)(CImageCorrection&);
        std::vector<std::string> names;
    };
    // A new record reports three lens tools. The other rows silence them, through LensCorrection
    // 0, LensCorrection 4 without a vignette amount, or ApplyLensCorrection false, so that one
    // tool group shows alone. The sign matters by tool: USMAmount -5 names nothing, while
    // KeyVerticalOffset -3 names Keystone. ExpToolVersion 1 adds V1 to the exposure tools.
    const Names cases[] = {
        {[](CImageCorrection&) {}, {"Chromatic Aberration", "Distortion", "Vignetting"}},
        {[](CImageCorrection& c) { c.USMAmount = -5, c.LensCorrection = 0; }, {}},
        {[](CImageCorrection& c) { c.KeyVerticalOffset = -3, c.LensCorrection = 0; }, {"Keystone"}},
        {[](CImageCorrection& c) { c.Clarity = 2, c.ShadowFill = 1, c.ExpToolVersion = 1, c.LensCorrection = 0; },
         {"Clarity V1", "Shadow Fill V1"}},
        {[](CImageCorrection& c) {
             c.ApplySceneCalibration = c.ApplySceneEqualization = true, c.LensCorrection = 4, c.VignetteAmount = 0;
         },
         {"Scene Eqaulization"}},
        {[](CImageCorrection& c) { c.ApplyDefringe = true, c.PurpleDefringeAmount = 5, c.ApplyLensCorrection = false; },
         {"Defringe"}},
    };
    for (const auto& c : cases) {
        CImageCorrection named;
        c.edit(named);
        EXPECT_EQ(named.GetActiveToolNames(), c.names);
    }

    // 0x81 is bits 0 and 7, which share a group and so count once. With 0 as the second argument
    // the groups without a set bit are counted: 12 - 1 = 11.
    EXPECT_EQ(CImageCorrection::CountChangeGroups(0x81, 1), 1);
    EXPECT_EQ(CImageCorrection::CountChangeGroups(0x81, 0), 11);
    EXPECT_EQ(CImageCorrection::CountChangeGroups(0xFFFFFFFF, 1), 12);
}

TEST(ImageCorrectionOps, ChangeGroupCounts)
{
    struct Case {
        uint32_t mask;
        int set;
    };
    // 0x3FF has ten bits but eight groups, because 0 pairs with 7 and 5 with 6. 0x47300 is bits 8,
    // 9, 12, 13, 14 and 18, each a group of its own, so 6; together with the first eight less 8
    // and 9 that makes the full 12.
    const Case cases[] = {
        {0, 0},           {0x81, 1},       {0x80, 1},       {0x60, 1},  // bits 5 and 6 form one group
        {0x3FF, 8},       {0x47300, 6},    {0x7FFFF, 12},   {0xFFFFFFFF, 12},
        {0xFFFB8C00, 0},  // bits 10, 11, 15 to 17 and 19 up belong to no group
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CImageCorrection::CountChangeGroups(c.mask, 1), c.set) << std::hex << c.mask;
        EXPECT_EQ(CImageCorrection::CountChangeGroups(c.mask, 0), 12 - c.set) << std::hex << c.mask;
    }
    // Fourteen bits pass this test for twelve groups, since either bit of a pair is enough to
    // count its group.
    for (int bit = 0; bit < 32; ++bit) {
        const bool grouped = bit <= 9 || bit == 12 || bit == 13 || bit == 14 || bit == 18;
        EXPECT_EQ(CImageCorrection::CountChangeGroups(1u << bit, 1), grouped ? 1 : 0) << bit;
    }
}

TEST(ImageCorrectionOps, ColorCalibrationPartCarriesNothing)
{
    CImageCorrection edited;
    // The record is moved away from its defaults in several groups, calibration included, so that
    // anything part 12 carried across would show in the comparisons below.
    edited.ColorTemperature = 5000, edited.Saturation = 7, edited.ApplyCM = false, edited.KeyAmount = 10;
    edited.ClosedLoopCalib = std::make_unique<CKeptCLCalibration>();
    CKeyCoderMac full;
    edited.WriteKeys(full);
    const auto keys = full.GetKeys();
    EXPECT_EQ(edited.WritePartKeys(12, full), -1);
    EXPECT_EQ(full.GetKeys(), keys);

    CImageCorrection read;
    EXPECT_EQ(read.ReadPartKeys(12, full), -1);
    CKeyCoderMac before, after;
    CImageCorrection().WriteKeys(before);
    read.WriteKeys(after);
    // Compare gives 0 for equal archives. Comparing whole keyed forms with a fresh record catches
    // any key the refused read might have taken from the full coder.
    EXPECT_EQ(before.Compare(after, {}, "", "", nullptr, ""), 0);
    EXPECT_EQ(read.ClosedLoopCalib, nullptr);
    EXPECT_EQ(read.GetToolState(12), 1);
    read.SetToolState(12, false);
    read.WriteKeys(after);
    EXPECT_EQ(before.Compare(after, {}, "", "", nullptr, ""), 0);
}

TEST(ImageCorrectionOps, ImageSpecificResetKeepsTheLook)
{
    CImageCorrection k;
    k.Brightness = 10, k.Contrast = -4, k.EV = 1.5, k.Clarity = 7, k.KeyVerticalOffset = 8;
    k.DustPoints.push_back(Spot(1, 1));
    k.DustSerialNumber = "X";
    // The reset splits the record: tone, EV and the keystone offset survive, while clarity, the
    // dust spots and their serial go back to empty.
    k.ResetImageSpecific();
    for (int part : {4, 5, 9, 10, 11})
        EXPECT_EQ(k.GetToolState(part), 1) << part;
    EXPECT_EQ(k.Brightness, 10);
    EXPECT_EQ(k.Contrast, -4);
    EXPECT_EQ(k.EV, 1.5);
    EXPECT_EQ(k.KeyVerticalOffset, 8);
    EXPECT_EQ(k.Clarity, 0);
    EXPECT_TRUE(k.DustPoints.empty());
    EXPECT_EQ(k.DustSerialNumber, "");
}

}  // namespace
