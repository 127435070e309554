// The colour manager over the colour layer: installed profiles by kind, hostile profile
// files, name resolution, colour worlds and the transform cache, profile embedding.

#include "tests/color/ColorTestFixture.h"
#include "tests/support/TestLog.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "platform/colorsync/ColorSync.h"
#include "processing/color/ColorServices.h"

#include <tiffio.h>

#include <array>
#include <cmath>
#include <filesystem>

using namespace lgtest;

namespace {

// Checks the colour manager against real profile files on disk. A test writes or alters files in a
// temporary folder, calls Refresh to have the lists rebuilt, and then looks at which list holds a
// file, what a name resolves to, or which bytes and samples come out. Names and kinds resolve to
// listed profiles, pairs of them form colour worlds, and managers turn worlds into transforms or
// embed the chosen profile. The published lists and the debug log are shared by the whole process,
// so log checks clear the log first, and the test that publishes hand-made lists withdraws them at
// its end.
class ProfileListTest : public ColorFixture {};

TEST_F(ProfileListTest, ProfilesLandInTheKindOfTheirClassAndSpace)
{
    // The case files share these bytes and differ in the class and space written into the header,
    // so a file's list can depend on nothing else but its name.
    const std::vector<uint8_t> rgb = Shipped("sRGB Profile.icc");
    struct Case {
        const char* fileName;
        const char* profileClass;
        const char* space;
        // Index of the list expected to hold the file, -1 for none. The table gives 0 to RGB
        // input, 1 to RGB display and output, 2 to CMYK output, 3 to grey display and output, and
        // 4 to the Lab space. A CMYK display profile and a device link fit no list.
        int kind;
    } cases[] = {
        {"rgb-scnr.icc", "scnr", "RGB ", 0}, {"rgb-mntr.icc", "mntr", "RGB ", 1}, {"rgb-prtr.icm", "prtr", "RGB ", 1},
        {"rgb-spac.icc", "spac", "RGB ", -1}, {"cmyk-prtr.icc", "prtr", "CMYK", 2}, {"cmyk-mntr.icc", "mntr", "CMYK", -1},
        {"gray-mntr.icc", "mntr", "GRAY", 3}, {"gray-prtr.icc", "prtr", "GRAY", 3}, {"gray-spac.icc", "spac", "GRAY", -1},
        {"lab-spac.icc", "spac", "Lab ", 4}, {"link.icc", "link", "RGB ", -1},  {"abst.icc", "abst", "Lab ", -1},
    };
    for (const auto& c : cases)
        WriteAll(Path(c.fileName), WithHeader(rgb, c.profileClass, c.space));
    // The contents are a valid profile, so the extension alone has to keep this file out of the
    // lists.
    WriteAll(Path("notes.txt"), rgb);
    Refresh();
    for (const auto& c : cases)
        EXPECT_EQ(KindHolding(c.fileName), c.kind) << c.fileName;
    EXPECT_EQ(KindHolding("notes.txt"), -1);
    // The shipped ones, by their own headers.
    EXPECT_EQ(KindHolding("Varnelholm RGB.icc"), 0);
    EXPECT_EQ(KindHolding("Adobe RGB (1998).icc"), 1);
    EXPECT_EQ(KindHolding("Generic Gray Gamma 2.2 Profile.icc"), 3);
    EXPECT_EQ(KindHolding("Generic Lab Profile.icc"), 4);
}

TEST_F(ProfileListTest, HostileFilesAreSkippedAndLoggedAndTheScanEnds)
{
    std::vector<uint8_t> good = Shipped("sRGB Profile.icc");
    // 100 bytes end inside the 128-byte header, so the size field and signature must not be
    // trusted to decide this case.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 100);
    std::vector<uint8_t> lying = good;
    // The first four bytes are the big-endian profile size; 0x7F in the top byte declares more
    // than two billion bytes.
    lying[0] = 0x7F;  // size field far past the file
    std::vector<uint8_t> tiny = good;
    tiny[0] = tiny[1] = tiny[2] = 0;
    tiny[3] = 64;  // size field below the header
    std::vector<uint8_t> unsigned_ = good;
    // Offset 36 is where the 'acsp' signature starts. The size field stays right, so this file
    // gets past the size check and fails on the signature.
    unsigned_[36] = 'x';
    // Filler with a correct signature and a size field of 0x0000A5A5, which is 42405. The test
    // expects it in no list but asserts no log text for it.
    std::vector<uint8_t> garbage(good.size(), 0xA5);
    garbage[0] = garbage[1] = 0;
    std::copy_n("acsp", 4, garbage.begin() + 36);
    const std::string nested = Path("deep/er");
    std::filesystem::create_directories(nested);
    WriteAll(nested + "/truncated.icc", truncated);
    WriteAll(nested + "/lying.icc", lying);
    WriteAll(nested + "/tiny.icc", tiny);
    WriteAll(nested + "/unsigned.icc", unsigned_);
    WriteAll(nested + "/garbage.icc", garbage);
    WriteAll(nested + "/fine.icm", good);
    // Points back to the top of the scanned folder, so a scan that followed it without a check
    // would go round through deep/er again and again.
    std::filesystem::create_directory_symlink(fFolder.Path(), nested + "/loop");
    std::filesystem::create_symlink(nested + "/nowhere.icc", nested + "/dangling.icc");
    // Cleared just before the scan, so the messages checked below can come from this Refresh
    // alone.
    gDebugManager->ClearLogLines();
    Refresh();
    for (const char* name : {"truncated.icc", "lying.icc", "tiny.icc", "unsigned.icc", "garbage.icc", "dangling.icc"})
        EXPECT_EQ(KindHolding(name), -1) << name;
    // The sound profile beside the broken ones is still listed, which shows that a bad neighbour
    // doesn't end the scan of a folder and that nested folders are searched.
    EXPECT_EQ(KindHolding("fine.icm"), 1);
    EXPECT_TRUE(LogContains("truncated.icc skipped: shorter than the 128-byte header"));
    EXPECT_TRUE(LogContains("lying.icc skipped: size field outside 128 and the file size"));
    EXPECT_TRUE(LogContains("tiny.icc skipped: size field outside 128 and the file size"));
    EXPECT_TRUE(LogContains("unsigned.icc skipped: no 'acsp' signature"));
    // The loop back to the top is not entered again: every profile is listed once.
    auto lists = GetProfileLists();
    // Counted by file name: fine.icm holds the same bytes but doesn't add to the sum. A second
    // pass through the loop link would make it 2.
    size_t srgb = 0;
    for (const auto& info : lists->fLists[1])
        srgb += info.fFileName == "sRGB Profile.icc";
    EXPECT_EQ(srgb, 1u);
}

TEST(ProfileHeaderTest, TheSizeFieldMustLieBetweenTheHeaderAndTheFileSize)
{
    // Zeros apart from the signature and size. That the first two cases pass shows that the check
    // asks nothing of the other header fields.
    std::vector<uint8_t> bytes(200, 0);
    std::copy_n("acsp", 4, bytes.begin() + 36);
    // Both bounds are inclusive: with 200 bytes, 128 and 200 pass while 127 and 201 fail. In the
    // last case the declared 128 is large enough, but 127 bytes can't hold the header. The buffer
    // itself stays at 200 bytes, so a smaller size is still backed by real memory.
    struct Case {
        uint32_t declared;
        size_t size;
        bool ok;
    } cases[] = {{128, 200, true}, {200, 200, true}, {127, 200, false}, {201, 200, false}, {128, 127, false}};
    for (const auto& c : cases) {
        // Stored most significant byte first, as ICC headers are; 201 becomes 0, 0, 0, 0xC9.
        bytes[0] = uint8_t(c.declared >> 24);
        bytes[1] = uint8_t(c.declared >> 16);
        bytes[2] = uint8_t(c.declared >> 8);
        bytes[3] = uint8_t(c.declared);
        EXPECT_EQ(colorsync::CheckProfileHeader(bytes.data(), c.size), c.ok) << c.declared << " in " << c.size;
    }
    EXPECT_FALSE(colorsync::CheckProfileHeader(nullptr, 0));
}

TEST_F(ProfileListTest, TheImageCorrectionSeesOutputKindsOnly)
{
    WriteAll(Path("press.icc"), WithHeader(Shipped("sRGB Profile.icc"), "prtr", "CMYK"));
    Refresh();
    // Kinds 1 to 3 come back as they are. The Lab profile of list 4, the working RGB profile of
    // list 0 and an unknown name all give 0, so a 0 here doesn't tell these apart.
    struct Case {
        const char* name;
        int kind;
    } cases[] = {{"sRGB Profile", 1},   {"press.icc", 2},      {"Generic Gray Profile", 3},
                 {"Generic Lab Profile", 0}, {"Varnelholm RGB", 0}, {"Nowhere", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ColorProfileKindOf(Spec(c.name)), c.kind) << c.name;
}

class NameResolutionTest : public ColorFixture {};

TEST_F(NameResolutionTest, SpecialNamesAndKinds)
{
    const std::string working = Path("Varnelholm RGB.icc");
    // Must outlive the table below, because one case keeps the pointer from c_str() as its name.
    const std::string srgb = Path("sRGB Profile.icc");
    // The special names depend on the kind: the empty name and ".dp:" stand for the working
    // profile in kind 0 and find nothing in kind 1, while ".dMonitor" gives sRGB in kind 1 and
    // nothing in 0 or 3. An ordinary name is looked up in the list of its kind, so "Varnelholm
    // RGB" is not found in kind 1.
    struct Case {
        int kind;
        const char* name;
        int found;  // 1 found, 0 not
        std::string path;
        const char* display;
    } cases[] = {
        {0, ".dp:", 1, working, "Varnelholm RGB"},
        {0, "", 1, working, "Varnelholm RGB"},
        {1, "", 0, "", ""},
        {1, ".dp:", 0, "", ""},
        {1, ".dMonitor", 1, srgb, "sRGB Profile"},
        {3, ".dMonitor", 0, "", ""},
        {0, ".dMonitor", 0, "", ""},
        {2, ".dfC:", 0, "", ""},
        {1, "sRGB Profile", 1, srgb, "sRGB Profile"},
        {1, srgb.c_str(), 1, srgb, "sRGB Profile"},
        {1, "Varnelholm RGB", 0, "", ""},
        {7, "sRGB Profile", 0, "", ""},
        {-1, "sRGB Profile", 0, "", ""},
        {4, "Generic Lab Profile", 1, Path("Generic Lab Profile.icc"), "Generic Lab Profile"},
    };
    for (const auto& c : cases) {
        // A fresh spec for each case, because VerifyProfile rewrites it: a hit leaves the full
        // path of the profile there, a miss in kinds 0 to 4 leaves it empty.
        CFileSpec spec = Spec(c.name);
        std::string display = "unchanged";
        int16_t index = CColorSyncManagerNG::VerifyProfile(c.kind, &spec, &display);
        SCOPED_TRACE(std::string("kind ") + std::to_string(c.kind) + " name '" + c.name + "'");
        EXPECT_EQ(index >= 0, c.found == 1);
        // For kinds outside 0 to 4 just the negative index is checked; what happens to the spec is
        // left open.
        if (c.kind >= 0 && c.kind <= 4) {
            EXPECT_EQ(spec.GetFullPath(), c.path);
        }
        if (c.found) {
            EXPECT_EQ(display, c.display);
        }
    }
}

TEST_F(NameResolutionTest, DescriptionBeatsAnEarlierFileMatchAndStemsMatchAcrossExtensions)
{
    // "a.icc" describes itself as "Printer Z"; "b.icc" has the description "a.icc" and comes
    // later in the list, so it wins for the name "a.icc".
    const auto srgb = Shipped("sRGB Profile.icc");
    // The array is a temporary that lives until the end of this statement, so its data() may be
    // used within the call but not kept.
    WriteAll(Path("a.icc"), standardprofiles::MakeRgbProfile("Printer Z", colorsync::FourCC("mntr"), std::array<double, 9>{0.43604, 0.38512, 0.14305, 0.22249, 0.71690, 0.06061, 0.01393, 0.09708, 0.71391}.data(), 2.2));
    WriteAll(Path("b.icc"), standardprofiles::MakeRgbProfile("a.icc", colorsync::FourCC("mntr"), std::array<double, 9>{0.6, 0.2, 0.15, 0.3, 0.6, 0.1, 0.02, 0.06, 0.74}.data(), 2.2));
    WriteAll(Path("Photo.icm"), standardprofiles::MakeRgbProfile("Photo Paper", colorsync::FourCC("prtr"), std::array<double, 9>{0.6, 0.2, 0.15, 0.3, 0.6, 0.1, 0.02, 0.06, 0.74}.data(), 1.8));
    Refresh();
    // For "/elsewhere/Photo.icc" both the folder and the extension differ from the installed file;
    // the stem "Photo" is what leads to Photo.icm. The display name is the profile's description,
    // not the file name.
    struct Case {
        int kind;
        const char* name;
        std::string path;
        const char* display;
    } cases[] = {
        {1, "a.icc", Path("b.icc"), "a.icc"},
        {1, "/elsewhere/Photo.icc", Path("Photo.icm"), "Photo Paper"},
        {1, "Photo.icm", Path("Photo.icm"), "Photo Paper"},
    };
    for (const auto& c : cases) {
        CFileSpec spec = Spec(c.name);
        std::string display;
        EXPECT_GE(CColorSyncManagerNG::VerifyProfile(c.kind, &spec, &display), 0) << c.name;
        EXPECT_EQ(spec.GetFullPath(), c.path) << c.name;
        EXPECT_EQ(display, c.display) << c.name;
    }
    (void)srgb;
}

TEST(OrvaneStemTest, TheTwoStemsAreRewrittenBeforeMatching)
{
    // The installed files have a '/' in their stem; no folder can hold that, so the records
    // are published directly, as an enumeration would find them.
    auto lists = std::make_shared<sProfileLists>();
    for (const char* file : {"Orvane 330% Skel.K.  75/30%.icc", "Orvane 350% Skel.K. 90/30%.icm"}) {
        sProfileInfo info;
        info.fFileName = file;
        info.fFile.SetFullPath(std::string("/profiles/") + file);
        lists->fLists[2].push_back(info);
    }
    // A record with its guard zeroed, put in front of the two sound ones. It moves them to indices
    // 1 and 2, so a hit also shows that the search went past the bad record.
    sProfileInfo broken;
    broken.fGuard2 = 0;
    lists->fLists[2].insert(lists->fLists[2].begin(), broken);
    PublishProfileLists(lists);
    gDebugManager->ClearLogLines();
    // The '-' in the asked name has to be matched to the '/' in the record. Spacing counts: the
    // 330% stem has two spaces before 75 and the 350% stem one before 90, so the third name, with
    // two, finds nothing. The second name also crosses from .icc to .icm.
    struct Case {
        const char* name;
        int index;
    } cases[] = {{"Orvane 330% Skel.K.  75-30%.icc", 1}, {"Orvane 350% Skel.K. 90-30%.icc", 2},
                 {"Orvane 350% Skel.K.  90-30%.icc", -1}};
    for (const auto& c : cases) {
        CFileSpec spec = Spec(c.name);
        EXPECT_EQ(CColorSyncManagerNG::VerifyProfile(2, &spec, nullptr), c.index) << c.name;
    }
    EXPECT_TRUE(LogContains("CColorSyncManagerNG::VerifyProfile - Couldn't verify ColorSync profile! list: 2, index: 0"));
    // Withdraws the hand-made lists, whose paths name no real files, so that later tests don't
    // resolve against them.
    PublishProfileLists(nullptr);
}

class ColorWorldTest : public ColorFixture {};

TEST_F(ColorWorldTest, EqualWorldsShareOneCachedTransform)
{
    CCacheProbeManager manager;
    // The two worlds name their profiles differently: a empty name against a description, and a
    // description against a file name. They are equal because the names are resolved to the same
    // files.
    CColorWorld a(Spec(""), 0, Spec("sRGB Profile"), 1);
    CColorWorld b(Spec("Varnelholm RGB"), 0, Spec("sRGB Profile.icc"), 1);
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(a == b);
    CColorTransform* first = manager.GetTransform(&a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager.GetTransform(&b), first);
    EXPECT_EQ(manager.CacheSize(), 1u);
    // One request created the entry and one reused it, and the count reads 1.
    EXPECT_EQ(manager.UseCount(0), 1u);
    // Position 5 lies past the two profiles. The getters answer with 4, 4 and an empty spec
    // instead of failing.
    EXPECT_EQ(a.GetIntent(5), 4);
    EXPECT_EQ(a.GetStep(5), 4);
    EXPECT_EQ(a.GetProfile(5).GetFullPath(), "");
}

TEST_F(ColorWorldTest, WorldsWithoutATransformAreNeverCached)
{
    CCacheProbeManager manager;
    CColorWorld missing(Spec(""), 0, Spec("Not Installed"), 1);
    CColorWorld kind7(Spec("sRGB Profile"), 7, Spec("sRGB Profile"), 1);
    // The empty name stands for the working profile in kind 0 alone, so in kind 1 it leaves this
    // world without a source.
    CColorWorld emptyRgb(Spec(""), 1, Spec("sRGB Profile"), 1);
    CColorWorld one;
    one.AddProfile(Spec(""), 0, 4, 4);
    CColorWorld three(Spec(""), 0, Spec("sRGB Profile"), 1);
    three.AddProfile(Spec("Adobe RGB (1998)"), 1, 4, 4);
    // Two installed profiles of fitting kinds, but with 1 as the last argument where the worlds
    // above pass 4; that is enough to get no transform.
    CColorWorld stepped;
    stepped.AddProfile(Spec(""), 0, 4, 1);
    stepped.AddProfile(Spec("sRGB Profile"), 1, 4, 1);
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(missing.GetProfile(1).GetFullPath(), "");
    EXPECT_FALSE(kind7.IsValid());
    EXPECT_FALSE(emptyRgb.IsValid());
    EXPECT_FALSE(CColorWorld().IsValid());
    // Asked twice each, so that a refusal is seen to repeat and to leave no entry behind. For the
    // last three worlds the test checks the missing transform, not IsValid.
    for (const CColorWorld* world : {&missing, &kind7, &emptyRgb, &one, &three, &stepped})
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(manager.GetTransform(world), nullptr);
    EXPECT_EQ(manager.CacheSize(), 0u);
}

TEST_F(ColorWorldTest, AGreyDestinationConvertsFromGenericGrayGamma22)
{
    CColorSyncManagerNG manager;
    EXPECT_TRUE(manager.SetCurrentProfileByName(3, "Generic Gray Profile"));
    // Whatever the source, the conversion runs from gamma 2.2 grey to gamma 1.8 grey.
    CColorWorld world(Spec(""), 0, Spec("Generic Gray Profile"), 3);
    ASSERT_TRUE(world.IsValid());
    // Worked example: 32768 is 0.5 of full scale; 0.5 to the power 2.2 is about 0.218 in linear
    // light, and that to the power 1 / 1.8 is about 0.429, or roughly 28090.
    std::vector<uint16_t> samples = {0, 16384, 32768, 65535};
    ASSERT_TRUE(manager.TransformToGray16(&world, samples.data(), 4));
    for (size_t i = 0; i < samples.size(); ++i) {
        // The conversion overwrote the samples in place, so the inputs are listed again here.
        double in = std::vector<double>{0, 16384, 32768, 65535}[i] / 65535.0;
        double expected = std::pow(std::pow(in, 2.2), 1 / 1.8) * 65535.0;
        EXPECT_NEAR(samples[i], expected, 40.0) << i;
    }
    // This call takes no world and uses the current grey profile set above. The same input must
    // give exactly the same result as the explicit world.
    std::vector<uint16_t> viaCurrent = {32768};
    manager.ConvertToGray(viaCurrent.data(), 1);
    EXPECT_EQ(viaCurrent[0], samples[2]);
}

TEST_F(ColorWorldTest, CurrentProfilesChangeOnlyWithAnotherPath)
{
    CColorSyncManagerNG manager;
    // The return value tells whether the current profile changed, so setting the same path again
    // gives false without being an error.
    EXPECT_TRUE(manager.SetRGBProfile(Spec(Path("sRGB Profile.icc"))));
    EXPECT_FALSE(manager.SetRGBProfile(Spec(Path("sRGB Profile.icc"))));
    EXPECT_TRUE(manager.SetCurrentProfileByName(1, "Adobe RGB (1998)"));
    EXPECT_EQ(manager.GetCurrentProfile(1).GetFullPath(), Path("Adobe RGB (1998).icc"));
    // The display name travels in a file spec too, but holds the description rather than a path.
    EXPECT_EQ(manager.GetCurrentProfileDisplayName(1).GetFullPath(), "Adobe RGB (1998)");
    // Lab can be listed and recognised but not made current: the call is refused and the current
    // profile of kind 4 stays empty.
    EXPECT_FALSE(manager.SetCurrentProfileByName(4, "Generic Lab Profile"));
    EXPECT_EQ(manager.GetCurrentProfile(4).GetFullPath(), "");
    EXPECT_EQ(manager.GetOutputProfileKind("Generic Lab Profile"), 4);
    EXPECT_EQ(manager.GetOutputProfileKind("Generic Gray Profile"), 3);
    EXPECT_EQ(manager.GetOutputProfileKind("Varnelholm RGB"), 0);
    gDebugManager->ClearLogLines();
    // An index past the end gives an empty record and a log line instead of a read outside the
    // list.
    EXPECT_EQ(manager.GetProfileInfo(1, 999).fDescription, "");
    EXPECT_TRUE(LogContains("CColorManager::GetProfileInfo - No info for profile: type 1, list size: 2, index: 999"));
}

class EmbeddingTest : public ColorFixture {};

TEST_F(EmbeddingTest, ModesAndConvertChooseTheEmbeddedProfile)
{
    const std::string cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
    const bool haveCmyk = std::filesystem::exists(cmyk);
    CColorSyncManagerNG manager;
    manager.SetCurrentProfileByName(1, "Adobe RGB (1998)");
    manager.SetCurrentProfileByName(3, "Generic Gray Profile");
    manager.SetCurrentProfileByName(2, manager.GetDefaultProfile(2).GetFullPath());
    const auto working = Shipped("Varnelholm RGB");
    // With conversion off, modes 0, 5 and 7 embed the working profile, since the samples are still
    // in that space. With it on, mode 1 takes the current RGB profile, mode 2 the current grey
    // one, and mode 7 embeds nothing. Modes -1 and 3 embed nothing.
    struct Case {
        int mode;
        bool convert;
        std::string embedded;  // file whose bytes are embedded, empty for none
    } cases[] = {
        {-1, false, ""}, {3, false, ""}, {3, true, ""}, {7, true, ""}, {7, false, Path("Varnelholm RGB.icc")},
        {0, false, Path("Varnelholm RGB.icc")}, {1, true, Path("Adobe RGB (1998).icc")},
        {2, true, Path("Generic Gray Profile.icc")}, {5, false, Path("Varnelholm RGB.icc")},
        // Without a CMYK profile the input profile stays.
        {4, true, Path("Varnelholm RGB.icc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.convert ? " convert" : ""));
        manager.fConvert = c.convert;
        std::vector<uint8_t> expected = c.embedded.empty() ? std::vector<uint8_t>() : ReadAll(c.embedded);
        // The announced size and the bytes written must agree, so that a caller can reserve room
        // before embedding.
        EXPECT_EQ(manager.ProfileEmbeddedSize(c.mode), expected.size());
        CStreamDirectMemory stream(nullptr, 4096);
        uint32_t written = manager.EmbedProfile(&stream, c.mode);
        ASSERT_EQ(written, expected.size());
        std::vector<uint8_t> got(written);
        if (written) {
            // The stream has to be rewound, since reading starts at the current position.
            stream.SetPosition(0);
            stream.ReadBytes(got.data(), written);
        }
        EXPECT_EQ(got, expected);
    }
    // Leaves the test here and reports it as skipped, although the table above has already been
    // checked.
    if (!haveCmyk)
        GTEST_SKIP() << "Ghostscript's CMYK profile is not installed";
    // With Ghostscript's profile installed, mode 4 embeds it and CMYK rows convert.
    CColorSyncManagerNG::SetProfileFolders({fFolder.Path(), std::filesystem::path(cmyk).parent_path().string()});
    Refresh();
    CColorSyncManagerNG withCmyk;
    withCmyk.fConvert = 1;
    EXPECT_TRUE(withCmyk.SetCurrentProfileByName(2, withCmyk.GetDefaultProfile(2).GetFullPath()));
    EXPECT_EQ(withCmyk.ProfileEmbeddedSize(4), ReadAll(cmyk).size());
    CColorWorld world(Spec(""), 0, withCmyk.GetCurrentProfile(2), 2);
    // Two pixels, white then black, of three 16-bit samples each; the output takes four bytes per
    // pixel, so out[7] is the black ink of the second.
    uint16_t rgb[6] = {65535, 65535, 65535, 0, 0, 0};
    uint8_t out[8] = {};
    ASSERT_TRUE(withCmyk.TransformToCMYK8(&world, rgb, out, 2));
    EXPECT_LT(out[0] + out[1] + out[2] + out[3], 16);  // white: almost no ink
    EXPECT_GT(out[7], 200);                              // black: much black ink
}

TEST_F(EmbeddingTest, NoCmykProfileRefusesCmykOutput)
{
    CColorSyncManagerNG manager;
    // No CMYK profile is listed in this setup, so the default resolves to nothing and the world
    // has no destination.
    CColorWorld world(Spec(""), 0, manager.GetDefaultProfile(2), 2);
    EXPECT_FALSE(world.IsValid());
    uint16_t rgb[3] = {1000, 2000, 3000};
    // The 7s are markers: a refused conversion must leave the caller's buffer as it was.
    uint8_t out[4] = {7, 7, 7, 7};
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(manager.TransformToCMYK8(&world, rgb, out, 1));
    EXPECT_EQ(out[0], 7);
    EXPECT_TRUE(LogContains("no CMYK transform; output refused"));
}

TEST_F(EmbeddingTest, TheTiffTagHoldsTheProfileFileAsExiftoolReadsIt)
{
    CColorSyncManagerNG manager;
    manager.fConvert = 1;
    manager.SetCurrentProfileByName(1, "sRGB Profile");
    CStreamDirectMemory stream(nullptr, 4096);
    // With conversion on, mode 0 embeds the current RGB profile, here sRGB; with it off, the same
    // mode gave the working profile.
    uint32_t size = manager.EmbedProfile(&stream, 0);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> icc(size);
    stream.SetPosition(0);
    stream.ReadBytes(icc.data(), size);
    const std::string tiffPath = Path("embedded.tif");
    TIFF* tiff = TIFFOpen(tiffPath.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // TIFFSetField is variadic, so the count needs the cast: the library reads a 32-bit value, and
    // a size_t would be passed in another width.
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    uint8_t pixel[3] = {1, 2, 3};
    TIFFWriteScanline(tiff, pixel, 0, 0);
    // Closing writes the TIFF directory with its tags, so it has to come before another program
    // opens the file.
    TIFFClose(tiff);
    // An independent reader takes the tag out as raw bytes, so the check doesn't rest on libtiff
    // reading back its own output. The test needs exiftool on the path.
    CommandResult result = RunCommand("exiftool -b -ICC_Profile '" + tiffPath + "'");
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(std::vector<uint8_t>(result.output.begin(), result.output.end()), ReadAll(Path("sRGB Profile.icc")));
}

TEST_F(EmbeddingTest, InstallCopiesOnlyValidListedProfilesAndDisplaysAreUnavailable)
{
    InitStreamFactory();  // the user's profile folder
    CColorSyncManagerNG manager;
    TempFolder source;
    WriteAll(source / "mine.icc", WithHeader(Shipped("sRGB Profile.icc"), "prtr", "CMYK"));
    // The header is sound, but a device link belongs to none of the lists, so the install must
    // refuse it.
    WriteAll(source / "link.icc", WithHeader(Shipped("sRGB Profile.icc"), "link", "RGB "));
    // Fails on the size field, 0x01010101 in a file of 300 bytes, and has no signature either.
    WriteAll(source / "junk.icc", std::vector<uint8_t>(300, 1));
    // The user's folder must be among the scanned ones, or the installed copy would not show up in
    // the lists.
    CColorSyncManagerNG::SetProfileFolders({fFolder.Path(), GetColorProfilesFolderSpec().GetFullPath()});
    CFileSpec installed;
    ASSERT_EQ(manager.InstallProfile(Spec(source / "mine.icc"), &installed), kVarOK);
    EXPECT_EQ(installed.GetFullPath(), GetColorProfilesFolderSpec().GetFullPath() + "/mine.icc");
    // No Refresh comes between, so the install itself has to bring the lists up to date.
    EXPECT_EQ(KindHolding("mine.icc"), 2);
    ASSERT_EQ(manager.InstallProfile(Spec(source / "mine.icc"), &installed), kVarOK);  // same contents again
    for (const char* name : {"link.icc", "junk.icc", "absent.icc"}) {
        EXPECT_EQ(manager.InstallProfile(Spec(source / name), &installed), kVarERROR) << name;
        // A refused profile must leave no copy in the user's folder, not even a partial one.
        EXPECT_FALSE(std::filesystem::exists(GetColorProfilesFolderSpec().GetFullPath() + "/" + name)) << name;
    }
    std::filesystem::remove(installed.GetFullPath());
    std::string name;
    EXPECT_EQ(manager.SetDisplayProfile(Spec(Path("sRGB Profile.icc")), 1), kVarERROR);
    EXPECT_EQ(manager.GetDisplayProfileName(name, 1), kVarERROR);
}

TEST_F(EmbeddingTest, WorkingColorSpaceIsTheWorkingProfile)
{
    auto bytes = CColorSyncManagerNG::GetWorkingColorSpace();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, Shipped("Varnelholm RGB"));
    // With its file gone and the lists rebuilt, the working space is reported as null rather than
    // replaced by another profile.
    std::filesystem::remove(Path("Varnelholm RGB.icc"));
    Refresh();
    EXPECT_EQ(CColorSyncManagerNG::GetWorkingColorSpace(), nullptr);
}

}  // namespace
