// Image settings and history entries: labels and display texts, the binary form with its
// bounded texts, the keyed form with its correction kept undecoded (read back by Python's
// plistlib), copies, parts copied between settings and the key paths a comparison leaves out.

#include "core/records/HistoryEntry.h"
#include "core/records/ImageSetting.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/OutputPreset.h"
#include "records/PlistLines.h"
#include "records/RecordTestSupport.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace RecordTest;

// Shared by the tests of settings and of history entries. PlistLib and folder_ serve the tests
// that check the keyed form through plistlib.
class ImageSettingTest : public ::testing::Test {
protected:
    // Runs before every test here, so both calls are repeated within one process. The last test
    // reads gMessageFactory directly and depends on it.
    void SetUp() override
    {
        InitStreamFactory();
        CreateMessageFactory();
    }

    std::string PlistLib(CKeyCoder& coder) { return PlistLibLines(coder, folder_); }

    lgtest::TempFolder folder_;
};

// The lines of the text that begin with the prefix.
std::string LinesUnder(const std::string& text, const std::string& prefix)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        // A line shorter than the prefix simply does not match. Nested keys begin with their
        // parent's name, so a prefix without a dot finds only keys at the top level.
        if (line.compare(0, prefix.size(), prefix) == 0)
            out += line + "\n";
    }
    return out;
}

// Contrast and Saturation belong to different copy groups, 0 and 3, which lets the CopyParts test
// tell the groups apart.
std::unique_ptr<CImageCorrection> EditedCorrection()
{
    auto c = std::make_unique<CImageCorrection>();
    c->Contrast = 5;
    c->Saturation = 7;
    c->EV = 1.5;
    c->ColorTemperature = 5600;
    return c;
}

// Every value differs from that of a new description, so a part that was copied can be told from
// one that was not.
std::unique_ptr<CImageDescription> EditedDescription()
{
    auto d = std::make_unique<CImageDescription>();
    d->SetCrop(1, 2, 11, 17);
    d->Resolution = 240;
    d->Zoom = 80;
    d->Rotation = 90;
    d->RelativeCrop = CTemplateRect<double>(0.25, 0, 1, 0.5);
    return d;
}

std::unique_ptr<CImageSetting> EditedSetting()
{
    // The setting takes ownership of both parts.
    auto s = std::make_unique<CImageSetting>(EditedCorrection(), EditedDescription());
    s->SetName("Studio");
    s->SetInfo("Key light left");
    // The highest and lowest bits are set, so a loss of either end of the 32 bits shows. The keyed
    // form holds the same bits as a signed number.
    s->SetFlags(0x80000001u);
    // One date has a zone of 3600 seconds and the other has none, because the two are stored
    // differently in the keyed form.
    s->SetCreated(CDateTime(2026, 3, 4, 10, 20, 30, 3600));
    s->SetModified(CDateTime(2026, 3, 5, 11, 21, 31, CDateTime::kNoGMTOffset));
    // This preset is gone when the function returns, yet tests read it through the setting later,
    // so the setting has to hold a copy of its own.
    COutputPreset preset("Web", 2, 8, 72, 1, 1600, 1200, 100, "sRGB", 0);
    s->SetOutputPreset(&preset);
    return s;
}

std::vector<uint8_t> BinaryOf(CImageSetting& s)
{
    return Written([&](CStream& stream) { s.Write(stream); });
}

// The keyed forms of two corrections compared: 0 when equal.
int16_t CompareCorrections(CImageCorrection& a, CImageCorrection& b)
{
    // Going through the keyed form covers every field that the correction writes, without listing
    // them here.
    CKeyCoderMac x, y;
    a.WriteKeys(x);
    b.WriteKeys(y);
    return x.Compare(y, {}, "", "", nullptr, "");
}

// A label is whatever follows exactly two semicolons. A name with fewer has an empty label, and a
// third semicolon already belongs to the label. A plain setting displays its label alone, so a
// name without the prefix displays as nothing.
TEST_F(ImageSettingTest, LabelsAreNamesAfterTheirPrefix)
{
    struct sCase {
        const char* name;
        const char* label;
    };
    const sCase cases[] = {{";;Initial", "Initial"}, {";;", ""}, {"Initial", ""}, {";Initial", ""}, {";;;", ";"}, {"", ""}};
    for (const sCase& c : cases) {
        CImageSetting s;
        s.SetName(c.name);
        EXPECT_EQ(s.GetAutoName(), c.label) << c.name;
        EXPECT_EQ(s.GetDisplayName(true, true), c.label) << c.name;
    }
    // SetAutoName is the reverse: it stores the label in the name with the prefix in front. A
    // plain setting has no history action.
    CImageSetting s;
    s.SetAutoName("3FR");
    EXPECT_EQ(s.GetName(), ";;3FR");
    EXPECT_FALSE(s.HasHistoryAction());
}

// Checks the start of the layout byte by byte and the rest by reading it back. The output preset
// exists only in the keyed form, so it must be null after a binary read.
TEST_F(ImageSettingTest, BinaryFormRoundTripsWithoutThePreset)
{
    auto s = EditedSetting();
    std::vector<uint8_t> bytes = BinaryOf(*s);
    // Version, the two texts with their NULs, then the flags.
    const std::vector<uint8_t> head = Bytes({U8(1), Text("Studio"), Text("Key light left"), U32(0x80000001u)});
    // Stops the test here if the form is too short, since the iterator range below would otherwise
    // run past the end.
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + head.size()), head);

    CImageSetting back;
    ASSERT_TRUE(back.Read(*Over(bytes)));
    EXPECT_EQ(back.GetStoredVersion(), 1);
    EXPECT_EQ(back.GetName(), "Studio");
    EXPECT_EQ(back.GetInfo(), "Key light left");
    EXPECT_EQ(back.GetFlags(), 0x80000001u);
    // The date's binary form holds the wall clock without the zone.
    EXPECT_EQ(back.GetCreated().ToString(true, false, false), "2026-03-04 10:20:30 +0000");
    EXPECT_EQ(back.GetModified().ToString(true, false, false), "2026-03-05 11:21:31 +0000");
    // An assertion rather than an expectation, because the following lines dereference the
    // pointer.
    ASSERT_NE(back.GetCorrection(), nullptr);
    EXPECT_EQ(back.GetCorrection()->Contrast, 5);
    EXPECT_EQ(back.GetCorrection()->Saturation, 7);
    ASSERT_NE(back.GetDescription(), nullptr);
    EXPECT_EQ(back.GetDescription()->Resolution, 240);
    EXPECT_EQ(back.GetDescription()->CropBottom, 17);
    EXPECT_EQ(back.GetOutputPreset(), nullptr);
}

// The reader takes at most 255 bytes for a text, so the writer keeps 254 and leaves room for the
// closing NUL. Cutting must not split a UTF-8 character, so the stored text can be shorter than
// the limit.
TEST_F(ImageSettingTest, BinaryTextsAreCutAtACharacterToWhatTheReaderTakes)
{
    const std::string e = "\xC3\xA9";  // two bytes
    struct sCase {
        const char* name;
        std::string text, stored;
    };
    // With 253 letters the two-byte character would fill bytes 254 and 255, so it is dropped whole
    // and 253 bytes remain. With 252 letters it ends exactly at 254 and stays, and only the b
    // after it is lost.
    const sCase cases[] = {
        {"254 bytes stay", std::string(254, 'a'), std::string(254, 'a')},
        {"255 bytes lose one", std::string(255, 'a'), std::string(254, 'a')},
        {"a character across the limit goes whole", std::string(253, 'a') + e, std::string(253, 'a')},
        {"a character ending at the limit stays", std::string(252, 'a') + e + "b", std::string(252, 'a') + e},
        {"a thousand bytes", std::string(1000, 'z'), std::string(254, 'z')},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = EditedSetting();
        s->SetName(c.text);
        s->SetInfo(c.text);
        std::vector<uint8_t> bytes = BinaryOf(*s);
        CImageSetting back;
        ASSERT_TRUE(back.Read(*Over(bytes)));
        EXPECT_EQ(back.GetName(), c.stored);
        EXPECT_EQ(back.GetInfo(), c.stored);
        // The records after the texts are where they belong.
        EXPECT_EQ(back.GetFlags(), 0x80000001u);
        ASSERT_NE(back.GetDescription(), nullptr);
        EXPECT_EQ(back.GetDescription()->Resolution, 240);
    }
}

TEST_F(ImageSettingTest, BinaryReaderStopsATextAfter255Bytes)
{
    // A foreign writer's text of 300 bytes without a NUL in reach: the reader takes 255 and
    // goes on from there; nothing reads past the record.
    std::vector<uint8_t> bytes = Bytes({U8(1), Raw(std::vector<uint8_t>(300, 'x')), U8(0)});
    CImageSetting back;
    // The result is not checked, since the record ends right after the second text and holds no
    // flags, dates or parts.
    back.Read(*Over(bytes));
    EXPECT_EQ(back.GetName(), std::string(255, 'x'));
    EXPECT_EQ(back.GetInfo(), std::string(45, 'x'));
}

TEST_F(ImageSettingTest, TruncatedBinaryFormIsReported)
{
    auto s = EditedSetting();
    std::vector<uint8_t> bytes = BinaryOf(*s);
    // Cuts into the end of the record, far behind the texts. Read reports the failure but does not
    // undo what it had already taken, so the name is there although the result is false.
    bytes.resize(bytes.size() - 10);
    CImageSetting back;
    EXPECT_FALSE(back.Read(*Over(bytes)));
    EXPECT_EQ(back.GetName(), "Studio");
}

// The binary form has room for both parts whether or not the setting holds them, so the reader
// gets both. The 300 is the resolution of a new description. The keyed form differs: there a
// missing correction has no key.
TEST_F(ImageSettingTest, WritingWithoutCorrectionOrDescriptionKeepsTheFormWhole)
{
    CImageSetting s;
    s.SetName("bare");
    std::vector<uint8_t> bytes = BinaryOf(s);
    CImageSetting back;
    ASSERT_TRUE(back.Read(*Over(bytes)));
    EXPECT_EQ(back.GetName(), "bare");
    ASSERT_NE(back.GetCorrection(), nullptr);
    ASSERT_NE(back.GetDescription(), nullptr);
    EXPECT_EQ(back.GetDescription()->Resolution, 300);
}

TEST_F(ImageSettingTest, KeyedFormReadByPlistLib)
{
    auto s = EditedSetting();
    CKeyCoderMac coder;
    s->WriteKeys(coder);
    const std::string lines = PlistLib(coder);
    // The lines are collected in the order of the prefixes below, not in that of the archive, so
    // the expected text follows this list.
    std::string own;
    for (const char* prefix : {"Name=", "Info=", "Flags=", "Created.", "Modified.", "OutputPreset.Name",
                               "OutputPreset.PPI", "ImageDescription.Resolution", "ImageDescription.Zoom",
                               "ImageDescription.RelativeCrop.Left", "ImageCorrection.Contrast",
                               "ImageCorrection.EV=", "streamableVersion"})
        own += LinesUnder(lines, prefix);
    // The flags 0x80000001 appear as -2147483647, the same 32 bits read as signed. The modified
    // date has no zone and is written with 90000 seconds, which is 25 hours and so cannot be
    // confused with a real offset.
    EXPECT_EQ(own,
              "Name=str:Studio\nInfo=str:Key light left\nFlags=int:-2147483647\n"
              "Created.Day=int:4\nCreated.GMT=int:3600\nCreated.Hour=int:10\nCreated.Minute=int:20\n"
              "Created.Month=int:3\nCreated.Second=int:30\nCreated.Year=int:2026\n"
              "Modified.Day=int:5\nModified.GMT=int:90000\nModified.Hour=int:11\nModified.Minute=int:21\n"
              "Modified.Month=int:3\nModified.Second=int:31\nModified.Year=int:2026\n"
              "OutputPreset.Name=str:Web\nOutputPreset.PPI=int:72\n"
              "ImageDescription.Resolution=int:240\nImageDescription.Zoom=float:80.0\n"
              "ImageDescription.RelativeCrop.Left=float:0.25\nImageCorrection.Contrast=int:5\n"
              "ImageCorrection.EV=float:1.5\n");
    // The setting writes no version key of its own.
    EXPECT_EQ(LinesUnder(lines, "streamableVersion"), "");
}

// ReadKeys keeps the correction as an archive and decodes it only on request. A setting that is
// read and written without anyone asking for its correction therefore passes on keys it does not
// understand.
TEST_F(ImageSettingTest, PendingCorrectionIsWrittenBackUnchanged)
{
    auto s = EditedSetting();
    CKeyCoderMac original;
    s->WriteKeys(original);
    // A key this program does not know rides along in the correction's archive.
    original.GetCoder("ImageCorrection")->SetString("KeyOfALaterVersion", "kept");

    CImageSetting read;
    read.ReadKeys(original);
    EXPECT_TRUE(read.HasPendingCorrection());
    CKeyCoderMac again;
    // This has to come before GetCorrection, because the first request decodes the archive and
    // ends the pending state.
    read.WriteKeys(again);
    auto before = original.GetCoder("ImageCorrection");
    auto after = again.GetCoder("ImageCorrection");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->Compare(*after, {}, "", "", nullptr, ""), 0);
    EXPECT_EQ(after->GetString("KeyOfALaterVersion"), "kept");

    // The first request decodes it; a decoded correction never goes back to pending.
    CImageCorrection* decoded = read.GetCorrection();
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->Contrast, 5);
    EXPECT_FALSE(read.HasPendingCorrection());
    // A second request returns the same object, so pointers to the correction stay good and
    // changes made through them are not lost to another decoding.
    EXPECT_EQ(read.GetCorrection(), decoded);
    // Once decoded, a later ReadKeys goes into the existing object instead of storing the archive
    // again.
    read.ReadKeys(original);
    EXPECT_FALSE(read.HasPendingCorrection());
}

TEST_F(ImageSettingTest, CorrectionsOfDefaultsAndCopies)
{
    // A new setting has no correction. Asking for one returns null instead of making it, and the
    // keyed form then leaves the key out.
    CImageSetting empty;
    EXPECT_EQ(empty.GetCorrection(), nullptr);
    CKeyCoderMac noCorrection;
    empty.WriteKeys(noCorrection);
    EXPECT_FALSE(noCorrection.HasKey("ImageCorrection"));

    auto s = EditedSetting();
    s->SetMark(3);
    // The source holds a decoded correction, but the copy starts with a pending one that it
    // decodes for itself.
    CImageSetting copy(*s);
    EXPECT_EQ(copy.GetName(), "Studio");
    EXPECT_EQ(copy.GetMark(), 3);
    EXPECT_EQ(copy.GetFlags(), 0x80000001u);
    // Must be checked before GetCorrection is called on the copy, since that call decodes the
    // correction.
    EXPECT_TRUE(copy.HasPendingCorrection());
    ASSERT_NE(copy.GetOutputPreset(), nullptr);
    EXPECT_EQ(copy.GetOutputPreset()->fPPI, 72);
    ASSERT_NE(copy.GetDescription(), nullptr);
    EXPECT_EQ(copy.GetDescription()->Zoom, 80);
    ASSERT_NE(copy.GetCorrection(), nullptr);
    EXPECT_EQ(CompareCorrections(*copy.GetCorrection(), *s->GetCorrection()), 0);
}

TEST_F(ImageSettingTest, KeyedFormWithoutPresetDropsTheHeldOne)
{
    auto s = EditedSetting();
    CKeyCoderMac coder;
    // A new setting has neither preset nor correction, so its archive lacks both keys.
    CImageSetting plain;
    plain.WriteKeys(coder);
    ASSERT_NE(s->GetOutputPreset(), nullptr);
    // The two missing keys have different effects: the held preset is dropped, while a correction
    // that is already decoded keeps its values.
    s->ReadKeys(coder);
    EXPECT_EQ(s->GetOutputPreset(), nullptr);
    // Keys missing from the archive leave a held correction's fields as they were.
    ASSERT_NE(s->GetCorrection(), nullptr);
    EXPECT_EQ(s->GetCorrection()->Contrast, 5);
}

TEST_F(ImageSettingTest, CopyPartsTakesTheSelectedGroupsAndDescriptionParts)
{
    auto source = EditedSetting();
    // With Resolution unset the source's effective resolution is its OutputPPI, 180. The copied
    // resolution is expected as that number, not as the 0 in the field.
    source->GetDescription()->Resolution = 0;
    source->GetDescription()->OutputPPI = 180;
    source->GetDescription()->Mirror = true;
    struct sCase {
        const char* name;
        uint32_t flags;
        int contrast, saturation;
        float cropRight, zoom;
        int32_t resolution;
        double rotation, relativeLeft;
    };
    // The first row shows the target's own values. A group bit brings only its own correction
    // fields, the crop bit brings the relative crop along, and the resolution bit brings the zoom.
    // 0xFFC00000 sets bits 22 to 31, which select nothing.
    const sCase cases[] = {
        {"nothing", 0, 0, 0, 0, 100, 300, 0, 0},
        {"group 0", 1u << 0, 5, 0, 0, 100, 300, 0, 0},
        {"group 3", 1u << 3, 0, 7, 0, 100, 300, 0, 0},
        {"crop", CImageSetting::kCopyCrop, 0, 0, 11, 100, 300, 0, 0.25},
        {"resolution and zoom", CImageSetting::kCopyResolution, 0, 0, 0, 80, 180, 0, 0},
        {"rotation and mirror", CImageSetting::kCopyOrientation, 0, 0, 0, 100, 300, 90, 0},
        {"bits above 21", 0xFFC00000u, 0, 0, 0, 100, 300, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The target begins without a correction, so CopyParts has to make one, even when the
        // flags are 0.
        CImageSetting target(nullptr, std::make_unique<CImageDescription>());
        target.CopyParts(*source, c.flags);
        ASSERT_NE(target.GetCorrection(), nullptr);  // made when missing
        EXPECT_EQ(target.GetCorrection()->Contrast, c.contrast);
        EXPECT_EQ(target.GetCorrection()->Saturation, c.saturation);
        const CImageDescription* d = target.GetDescription();
        EXPECT_EQ(d->CropRight, c.cropRight);
        EXPECT_EQ(d->Zoom, c.zoom);
        EXPECT_EQ(d->Resolution, c.resolution);
        EXPECT_EQ(d->Rotation, c.rotation);
        // Rotation and mirror are copied by the same bit, so the mirror is expected exactly when
        // the case expects a rotation.
        EXPECT_EQ(d->Mirror, c.rotation != 0);
        EXPECT_EQ(d->RelativeCrop.left, c.relativeLeft);
    }
}

TEST_F(ImageSettingTest, SetupPartsAreCopiedAndCompared)
{
    auto source = EditedSetting();
    CImageSetting target;
    std::vector<std::string> differences;
    // The target has no correction yet, and that counts as a difference and is listed as one.
    EXPECT_NE(target.CompareSetupPart(*source, 0, "a", "b", &differences), 0);
    EXPECT_FALSE(differences.empty());
    // All 16 parts are copied before any is compared, so a part that overwrote an earlier one
    // would be found. The first copy also has to cope with a target without a correction.
    for (int part = 0; part < 16; ++part)
        target.CopySetupPartFrom(*source->GetCorrection(), part);
    for (int part = 0; part < 16; ++part)
        EXPECT_EQ(target.CompareSetupPart(*source, part, "a", "b", nullptr), 0) << part;
}

// With true the list also leaves out what concerns only the output: the preset, zoom, OutputPPI,
// colour mode, conversion and profiles, nine paths in all. The order is compared too, so a new
// path has to be added at the same place here.
TEST_F(ImageSettingTest, IgnoredKeyPaths)
{
    const std::vector<std::string> all = {
        "Name", "Info", "Modified", "Created", "Flags", "Action", "ExportName", "ReferenceSettingName",
        "OutputPreset", "ImageDescription.streamableVersion", "ImageDescription.Zoom", "ImageDescription.OutputPPI",
        "ImageCorrection.streamableVersion", "ImageCorrection.AdjustmentLayers.Height",
        "ImageCorrection.AdjustmentLayers.Width", "ImageCorrection.AdjustmentLayers.TileFactor",
        "ImageCorrection.Mode", "ImageCorrection.Convert", "ImageCorrection.EmbedProfile",
        "ImageCorrection.RGBProfile", "ImageCorrection.CMYKProfile", "ImageCorrection.GrayProfile"};
    EXPECT_EQ(CImageSetting::GetIgnoredKeyPaths(true), all);
    const std::vector<std::string> withoutOutput = {
        "Name", "Info", "Modified", "Created", "Flags", "Action", "ExportName", "ReferenceSettingName",
        "ImageDescription.streamableVersion", "ImageCorrection.streamableVersion",
        "ImageCorrection.AdjustmentLayers.Height", "ImageCorrection.AdjustmentLayers.Width",
        "ImageCorrection.AdjustmentLayers.TileFactor"};
    EXPECT_EQ(CImageSetting::GetIgnoredKeyPaths(false), withoutOutput);
}

TEST_F(ImageSettingTest, CompareSettingsLeavesOutTheIgnoredKeys)
{
    // The entry serves as the base for all cases and is never changed. Each case alters a fresh
    // copy of its keys.
    CHistoryEntry base(3, "", "Initial", EditedCorrection(), EditedDescription());
    CKeyCoderMac baseKeys;
    base.WriteKeys(baseKeys);
    using Edit = std::function<void(CKeyCoder&)>;
    // Turns an edit of a nested archive into an edit of the whole one by fetching the archive
    // under the key first. It captures the bare pointer, which is good only because the keys
    // passed are string literals.
    auto nested = [](const char* key, Edit edit) { return [key, edit](CKeyCoder& c) { edit(*c.GetCoder(key)); }; };
    struct sCase {
        const char* name;
        Edit edit;
        bool equal;
    };
    // Only the last two cases touch something that makes the picture's settings differ. The others
    // change a key that the ignored list covers, either directly or, as with the year, through its
    // parent.
    const sCase cases[] = {
        {"name", [](CKeyCoder& c) { c.SetString("Name", "Other"); }, true},
        {"information", [](CKeyCoder& c) { c.SetString("Info", "x"); }, true},
        {"flags", [](CKeyCoder& c) { c.SetInt("Flags", 9); }, true},
        {"dates", [](CKeyCoder& c) { c.GetCoder("Created")->SetInt("Year", 1999); }, true},
        {"history fields", [](CKeyCoder& c) { c.SetInt("Action", 5); c.SetString("ExportName", "e"); }, true},
        {"output preset", [](CKeyCoder& c) { COutputPreset p; c.SetStreamable("OutputPreset", &p); }, true},
        {"zoom", nested("ImageDescription", [](CKeyCoder& d) { d.SetDouble("Zoom", 12); }), true},
        {"output resolution", nested("ImageDescription", [](CKeyCoder& d) { d.SetInt("OutputPPI", 12); }), true},
        {"layer size", nested("ImageCorrection", [](CKeyCoder& k) { k.GetCoder("AdjustmentLayers")->SetInt("Height", 1); }), true},
        {"colour mode", nested("ImageCorrection", [](CKeyCoder& k) { k.SetInt("Mode", 2); }), true},
        {"profile", nested("ImageCorrection", [](CKeyCoder& k) { k.SetString("RGBProfile", "p"); }), true},
        {"resolution", nested("ImageDescription", [](CKeyCoder& d) { d.SetInt("Resolution", 12); }), false},
        {"contrast", nested("ImageCorrection", [](CKeyCoder& k) { k.SetInt("Contrast", 1); }), false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKeyCoderMac keys;
        // Written anew for each case, so that the edits do not add up.
        base.WriteKeys(keys);
        c.edit(keys);
        CHistoryEntry other;
        other.ReadKeys(keys);
        std::vector<std::string> differences;
        const int16_t result = base.CompareSettings(other, "base", "other", &differences, nullptr);
        // The result and the list of differences have to agree: 0 goes with an empty list,
        // anything else with at least one entry.
        EXPECT_EQ(result == 0, c.equal);
        EXPECT_EQ(differences.empty(), c.equal);
    }
    // Extra ignored paths come on top.
    CKeyCoderMac keys;
    base.WriteKeys(keys);
    // The same edit makes the settings differ in the table above, so the 0 below is due to the
    // extra path alone.
    keys.GetCoder("ImageDescription")->SetInt("Resolution", 12);
    CHistoryEntry other;
    other.ReadKeys(keys);
    const std::vector<std::string> extra = {"ImageDescription.Resolution"};
    EXPECT_EQ(base.CompareSettings(other, "", "", nullptr, &extra), 0);
}

// Action, export name and reference name are kept only in the keyed form. In the binary form an
// entry is a plain setting, and what is read back has no action.
TEST_F(ImageSettingTest, HistoryEntryBinaryFormHasNoAction)
{
    CHistoryEntry entry(5, "Out.tif", "Export", EditedCorrection(), EditedDescription());
    entry.SetReferenceSettingName("Studio");
    EXPECT_TRUE(entry.HasHistoryAction());
    // The constructor takes a label and stores it as a name with the two semicolons, as
    // SetAutoName does.
    EXPECT_EQ(entry.GetName(), ";;Export");
    std::vector<uint8_t> bytes = BinaryOf(entry);
    // Built from the same parts by another route, the correction being set afterwards, so equal
    // bytes show that the entry adds nothing of its own.
    CImageSetting plain(nullptr, EditedDescription());
    plain.SetName(";;Export");
    plain.SetCorrection(EditedCorrection());
    EXPECT_EQ(bytes, BinaryOf(plain));  // the setting's form alone
    CHistoryEntry back;
    ASSERT_TRUE(back.Read(*Over(bytes)));
    EXPECT_FALSE(back.HasHistoryAction());
    EXPECT_EQ(back.GetExportName(), "");
    EXPECT_EQ(back.GetReferenceSettingName(), "");
    EXPECT_EQ(back.GetAutoName(), "Export");
}

TEST_F(ImageSettingTest, HistoryEntryKeyedFormCopyAndAssign)
{
    // A null description is allowed here.
    CHistoryEntry entry(2, "Out.tif", "Label", EditedCorrection(), nullptr);
    entry.SetReferenceSettingName("Studio");
    CKeyCoderMac coder;
    entry.WriteKeys(coder);
    EXPECT_EQ(LinesUnder(PlistLib(coder), "Action"), "Action=int:2\n");
    EXPECT_EQ(coder.GetString("ExportName"), "Out.tif");
    EXPECT_EQ(coder.GetString("ReferenceSettingName"), "Studio");

    CHistoryEntry read;
    read.ReadKeys(coder);
    EXPECT_EQ(read.GetAction(), 2);
    EXPECT_EQ(read.GetReferenceSettingName(), "Studio");

    CHistoryEntry copy(entry);
    EXPECT_EQ(copy.GetAction(), 2);
    EXPECT_EQ(copy.GetExportName(), "Out.tif");
    // Copying an entry leaves the correction pending, as copying a plain setting does.
    EXPECT_TRUE(copy.HasPendingCorrection());

    CHistoryEntry assigned;
    assigned.AssignFrom(&entry);
    EXPECT_EQ(assigned.GetAction(), 2);
    EXPECT_EQ(assigned.GetReferenceSettingName(), "Studio");
    CImageSetting plain;
    plain.SetName("Plain");
    // A plain setting has no history fields, so the assignment clears those held from the entry
    // before instead of leaving them beside the new name.
    assigned.AssignFrom(&plain);
    EXPECT_EQ(assigned.GetName(), "Plain");
    EXPECT_EQ(assigned.GetAction(), 0);
    EXPECT_EQ(assigned.GetExportName(), "");
    EXPECT_EQ(assigned.GetReferenceSettingName(), "");
    // Assigning null changes nothing.
    assigned.AssignFrom(nullptr);
    EXPECT_EQ(assigned.GetName(), "Plain");

    // Missing keys read as no action and empty texts.
    CKeyCoderMac empty;
    // This entry held action 2 and both texts from the earlier read, so the checks show that
    // missing keys reset the fields.
    read.ReadKeys(empty);
    EXPECT_EQ(read.GetAction(), 0);
    EXPECT_EQ(read.GetExportName(), "");
}

// Action 0 shows the label, else the name, else the creation date. Other actions show the label
// only when it is preferred and otherwise compose a text from the action.
TEST_F(ImageSettingTest, HistoryDisplayTexts)
{
    // The zone of 3600 seconds prints as +0100. Only an entry with nothing else to show uses this
    // long form; dated actions use the short one without seconds and zone.
    const std::string created = "2026-03-04 10:20:30 +0100";
    const std::string minutes = "2026-03-04 10:20";
    struct sCase {
        const char* name;
        int32_t action;
        std::string settingName, exportName, reference;
        bool withDate, preferLabel;
        std::string expected;
    };
    // Applied settings and exports never show a date, even when asked, but add the reference in
    // brackets or the export name. An empty export name leaves the space after the word, and an
    // absent reference leaves no empty brackets.
    const sCase cases[] = {
        {"saved, label", 0, ";;Initial", "", "", true, false, "Initial"},
        {"saved, name", 0, "Studio", "", "", true, true, "Studio"},
        {"saved, nothing: the date with seconds", 0, "", "", "", false, false, created},
        {"label preferred", 3, ";;3FR", "", "", true, true, "3FR"},
        {"label not preferred", 3, ";;3FR", "", "", true, false, "Captured " + minutes},
        {"applied without a reference", 2, "", "", "", true, false, "Setting part applied"},
        {"applied with a reference", 1, "", "", "Studio", true, false, "Setting applied (Studio)"},
        {"export, no date", 5, "", "Out.tif", "", true, false, "Exported Out.tif"},
        {"export without a name", 5, "", "", "", false, false, "Exported "},
        {"dated action without the flag", 13, "", "", "", false, false, "Auto adjusted"},
        {"dated action with the flag", 13, "", "", "", true, false, "Auto adjusted " + minutes},
        {"action 6 is dated", 6, "", "", "", true, false, "Rating changed " + minutes},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CHistoryEntry e;
        e.SetAction(c.action);
        e.SetName(c.settingName);
        e.SetExportName(c.exportName);
        e.SetReferenceSettingName(c.reference);
        // A fixed date keeps the expected texts independent of when the test runs.
        e.SetCreated(CDateTime(2026, 3, 4, 10, 20, 30, 3600));
        EXPECT_EQ(e.GetDisplayName(c.withDate, c.preferLabel), c.expected);
    }
}

TEST_F(ImageSettingTest, EveryHistoryActionHasAText)
{
    // The bound is inclusive, so raising kLastAction for a new action fails here until a message
    // with that number exists in the group.
    for (int action = 0; action <= CHistoryEntry::kLastAction; ++action)
        EXPECT_FALSE(gMessageFactory->GetMessage(CHistoryEntry::kActionGroup, action).empty()) << action;
}

}  // namespace
