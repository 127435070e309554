// Output presets: the two constructors, the keyed form read back and read with keys missing,
// and ".oppp" files checked against Python's plistlib in both directions, with the names a
// file is given and the damaged files users may hand in.

#include "core/records/OutputPreset.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Each test runs on its own fixture object, so it gets its own temporary folder. The two plistlib
// helpers leave their scripts in that same folder, so a test that counts files there must not call
// them.
class OutputPresetTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    CFileSpec Spec(const std::string& name) const { return CFileSpec((folder_ / name).c_str(), false); }

    // The property list as plistlib reads it: one "key=type:value" line per key, sorted.
    std::string PlistLib(const std::string& path) const
    {
        // Printing the Python type beside the value tells a boolean from an integer and an integer
        // from a real: False shows as "bool:False", a stored 0 as "int:0". The sort is by code
        // point, so "PPI" comes before "Percentage".
        const std::string script = "import plistlib,sys\n"
                                   "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                   "print('\\n'.join(f'{k}={type(v).__name__}:{v}' for k, v in sorted(d.items())))\n";
        lgtest::WriteFile(folder_ / "read.py", script);
        // The slash binds tighter than the plus, so the script path is joined first and then added
        // to the command. The single quotes keep a preset path with spaces as one argument.
        return lgtest::RunCommand("python3 " + folder_ / "read.py" + " '" + path + "'").output;
    }

    // Writes a preset file with plistlib from a Python dictionary literal.
    void WriteWithPlistLib(const std::string& path, const std::string& dictionary) const
    {
        // The literal is pasted into the script as Python source, so a list works as well as a
        // dictionary; the damaged-file cases use that to write an array at the top level.
        const std::string script = "import plistlib,sys\nplistlib.dump(" + dictionary + ", open(sys.argv[1], 'wb'))\n";
        lgtest::WriteFile(folder_ / "write.py", script);
        // A fatal assertion leaves only this helper. The test is marked failed, but its body goes
        // on after the call.
        ASSERT_EQ(lgtest::RunCommand("python3 " + folder_ / "write.py" + " '" + path + "'").status, 0);
    }

    lgtest::TempFolder folder_;
};

// Compares the thirteen fields that are stored under keys. fActive and fChanged are left out
// because neither has a key; a newly stored field needs a line here, or a lost value would go
// unnoticed.
void ExpectSame(const COutputPreset& a, const COutputPreset& b)
{
    EXPECT_EQ(a.fName, b.fName);
    EXPECT_EQ(a.fOutputFormat, b.fOutputFormat);
    EXPECT_EQ(a.fQualityFactor, b.fQualityFactor);
    EXPECT_EQ(a.fPPI, b.fPPI);
    EXPECT_EQ(a.fSizeRestriction, b.fSizeRestriction);
    EXPECT_EQ(a.fMaxWidth, b.fMaxWidth);
    EXPECT_EQ(a.fMaxHeight, b.fMaxHeight);
    EXPECT_EQ(a.fPercentage, b.fPercentage);
    EXPECT_EQ(a.fOutputProfile, b.fOutputProfile);
    EXPECT_EQ(a.fVersion, b.fVersion);
    EXPECT_EQ(a.fFactoryID, b.fFactoryID);
    EXPECT_EQ(a.fLocked, b.fLocked);
    EXPECT_EQ(a.fCategory, b.fCategory);
}

// A preset whose every field differs from the defaults.
COutputPreset Edited()
{
    // The name is UTF-8 with two accented letters, so text encoding is tested along with the
    // numbers. Half a unit in the height shows that the fraction survives, and 1200.5 is exact in
    // binary, so plain equality holds.
    COutputPreset p("Web \xC3\xA9t\xC3\xA9", 2, 8, 72, 1, 1600, 1200.5, 50, "sRGB IEC61966-2.1", 3);
    // The constructor above has no arguments for these three and would leave them at -1, 0 and
    // false.
    p.fVersion = 4;
    p.fFactoryID = 17;
    p.fLocked = true;
    return p;
}

TEST_F(OutputPresetTest, ConstructorsSetTheirDefaults)
{
    COutputPreset d;
    EXPECT_EQ(d.fQualityFactor, 10);
    EXPECT_EQ(d.fPPI, 300);
    EXPECT_EQ(d.fPercentage, 100);
    EXPECT_EQ(d.fVersion, -1);
    EXPECT_EQ(d.fFactoryID, -1);
    EXPECT_TRUE(d.fActive);
    EXPECT_FALSE(d.fChanged);

    // The constructor with arguments sets the factory ID to 0 where the default one sets -1; both
    // leave the version at -1.
    COutputPreset copy("Print", 0, 12, 240, 3, 10, 8, 100, "Adobe RGB", 2);
    EXPECT_EQ(copy.fFactoryID, 0);
    EXPECT_EQ(copy.fVersion, -1);
    EXPECT_FALSE(copy.fLocked);
    EXPECT_EQ(copy.fCategory, 2);
    EXPECT_EQ(copy.fMaxHeight, 8);
    EXPECT_EQ(COutputPreset::GetFileExtension(false), "oppp");
    EXPECT_EQ(COutputPreset::GetFileExtension(true), ".oppp");
}

TEST_F(OutputPresetTest, KeyedFormReadsBackAndMissingKeysReadAsZero)
{
    CKeyCoderMac coder;
    COutputPreset edited = Edited();
    edited.WriteKeys(coder);
    // Thirteen fields and the format version key make fourteen. A new stored field changes this
    // number.
    EXPECT_EQ(coder.GetKeys().size(), 14u);
    EXPECT_FALSE(coder.HasKey("streamableVersion"));
    COutputPreset read;
    // Set beforehand so that the check below shows a successful read clearing the flag.
    read.fChanged = true;
    ASSERT_EQ(read.ReadKeys(coder), 0);
    ExpectSame(read, edited);
    EXPECT_FALSE(read.fChanged);

    // Either identifying key is enough for the keyed form; the rest read as 0, not as the
    // constructor's defaults.
    for (const char* key : {COutputPreset::kVersionKey, "SizeRestriction"}) {
        // A new coder for each round holds the one key alone, so the second key is not helped by
        // the first.
        CKeyCoderMac only;
        only.SetInt(key, 1);
        COutputPreset p;
        ASSERT_EQ(p.ReadKeys(only), 0) << key;
        EXPECT_EQ(p.fOutputFormat, 0);
        EXPECT_EQ(p.fQualityFactor, 0);
        EXPECT_EQ(p.fPPI, 0);
        EXPECT_EQ(p.fPercentage, 0);
        EXPECT_EQ(p.fVersion, 0);
    }
    // "PPI" is a real key of the record but does not identify it, so the read is refused with -1
    // and no field may change on the way.
    CKeyCoderMac neither;
    neither.SetInt("PPI", 72);
    COutputPreset untouched = Edited();
    EXPECT_EQ(untouched.ReadKeys(neither), -1);
    ExpectSame(untouched, Edited());
}

TEST_F(OutputPresetTest, FileIsTheKeyedFormAsPlistLibReadsIt)
{
    COutputPreset preset;
    // The path already ends in the preset extension, so it is used as it is and the name in the
    // second argument plays no part.
    ASSERT_TRUE(preset.SaveToFile(Spec("Default.oppp"), "ignored"));
    // "Varnelholm OutputPreset Version" numbers the file format and is 1 here, while "Version" is
    // the preset's own fVersion, still -1. The sizes and the percentage must be stored as reals
    // even when they are whole numbers.
    EXPECT_EQ(PlistLib(folder_ / "Default.oppp"), "Category=int:0\n"
                                                    "FactoryID=int:-1\n"
                                                    "Locked=bool:False\n"
                                                    "MaxHeight=float:0.0\n"
                                                    "MaxWidth=float:0.0\n"
                                                    "Name=str:\n"
                                                    "OutputFormat=int:0\n"
                                                    "OutputProfile=str:\n"
                                                    "PPI=int:300\n"
                                                    "Percentage=float:100.0\n"
                                                    "QualityFactor=int:10\n"
                                                    "SizeRestriction=int:0\n"
                                                    "Varnelholm OutputPreset Version=int:1\n"
                                                    "Version=int:-1\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ignored.oppp"));

    // Starting from a preset with other values means that each compared field has to be
    // overwritten, the name by an empty text too.
    COutputPreset read = Edited();
    ASSERT_TRUE(read.LoadFromFile(Spec("Default.oppp")));
    ExpectSame(read, preset);
}

TEST_F(OutputPresetTest, FileWrittenByPlistLibIsRead)
{
    // The keys stand in another order than the sorted listing above, and the percentage is an
    // integer where the preset itself writes a real; both must read. The doubled backslash leaves
    // the accented letters for Python to decode.
    WriteWithPlistLib(folder_ / "Web.oppp",
                      "{'Varnelholm OutputPreset Version': 1, 'Name': 'Web \\u00e9t\\u00e9', 'FactoryID': 17, "
                      "'Version': 4, 'Category': 3, 'Locked': True, 'OutputProfile': 'sRGB IEC61966-2.1', "
                      "'OutputFormat': 2, 'PPI': 72, 'QualityFactor': 8, 'SizeRestriction': 1, "
                      "'MaxWidth': 1600.0, 'MaxHeight': 1200.5, 'Percentage': 50}");
    COutputPreset read;
    ASSERT_TRUE(read.LoadFromFile(Spec("Web.oppp")));
    ExpectSame(read, Edited());

    // Only the version key: the file reads, every other field 0.
    WriteWithPlistLib(folder_ / "Bare.oppp", "{'Varnelholm OutputPreset Version': 1}");
    COutputPreset bare;
    ASSERT_TRUE(bare.LoadFromFile(Spec("Bare.oppp")));
    EXPECT_EQ(bare.fOutputFormat, 0);
    EXPECT_EQ(bare.fQualityFactor, 0);
    EXPECT_EQ(bare.fPPI, 0);
    EXPECT_EQ(bare.fPercentage, 0);
}

TEST_F(OutputPresetTest, DamagedFilesLeaveThePresetUnchanged)
{
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>";
    for (int i = 0; i < 300; ++i)
        deep += "<array>";
    for (int i = 0; i < 300; ++i)
        deep += "</array>";
    deep += "</dict></plist>";
    // A file is held to stricter rules than the keyed form. "SizeRestriction" alone satisfies
    // ReadKeys but not a file, and a present key of the wrong type refuses the whole file, whereas
    // an absent one reads as 0.
    const struct {
        const char* name;
        std::string bytes;
        const char* plist;  // written by plistlib instead, when set
    } cases[] = {
        {"no version key", "", "{'SizeRestriction': 1, 'PPI': 72}"},
        {"number as text", "", "{'Varnelholm OutputPreset Version': 1, 'PPI': 'many'}"},
        {"text as number", "", "{'Varnelholm OutputPreset Version': 1, 'Name': 5}"},
        {"flag as number", "", "{'Varnelholm OutputPreset Version': 1, 'Locked': 1}"},
        {"array, not dictionary", "", "[1, 2]"},
        {"empty", "", nullptr},
        {"not a property list", "Name = Web\nPPI = 72\n", nullptr},
        {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PPI</key>", nullptr},
        {"oversized", std::string(COutputPreset::kMaxFileBytes + 1, ' '), nullptr},
        {"nested too deep", deep, nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = folder_ / "bad.oppp";
        if (c.plist != nullptr)
            WriteWithPlistLib(path, c.plist);
        else
            lgtest::WriteFile(path, c.bytes);
        // A new edited preset for each case keeps one case from hiding a change made by another.
        COutputPreset preset = Edited();
        EXPECT_FALSE(preset.LoadFromFile(Spec("bad.oppp"))) << c.name;
        ExpectSame(preset, Edited());
    }
    COutputPreset preset = Edited();
    EXPECT_FALSE(preset.LoadFromFile(Spec("missing.oppp")));
    EXPECT_FALSE(preset.LoadFromFile(CFileSpec(folder_.Path().c_str(), false)));
    ExpectSame(preset, Edited());
}

TEST_F(OutputPresetTest, SaveNamesTheFile)
{
    // An empty spec stands for the folder itself, and the file is then named after the second
    // column with its extension replaced: "Web.jpg" gives "Web.oppp". A spec with the preset
    // extension in either case is kept as spelled. Empty names, ".." and names with a slash are
    // refused.
    const struct {
        std::string spec;
        std::string name;
        bool saved;
        std::string file;  // the file written, relative to the folder
    } cases[] = {
        {"", "Web.jpg", true, "Web.oppp"},
        {"", "Print", true, "Print.oppp"},
        {"", "Archive.tiff", true, "Archive.oppp"},
        {"Print.oppp", "Other", true, "Print.oppp"},
        {"Print.OPPP", "Other", true, "Print.OPPP"},
        {"", "", false, ""},
        {"", "../escape", false, ""},
        {"", "a/b", false, ""},
        {"", "..", false, ""},
    };
    for (const auto& c : cases) {
        // A folder of its own per case makes the count below exact: one file after a save, none
        // after a refusal.
        lgtest::TempFolder folder;
        CFileSpec spec(c.spec.empty() ? folder.Path().c_str() : (folder / c.spec).c_str(), false);
        EXPECT_EQ(COutputPreset().SaveToFile(spec, c.name), c.saved) << c.name;
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            ++files;
        EXPECT_EQ(files, c.saved ? 1u : 0u) << c.name;
        EXPECT_TRUE(!c.saved || std::filesystem::exists(folder / c.file)) << c.name;
    }
    EXPECT_FALSE(COutputPreset().SaveToFile(CFileSpec("", false), "Web"));
    // A folder that cannot be written: false, and nothing left behind.
    EXPECT_FALSE(COutputPreset().SaveToFile(Spec("missing"), "Web"));
}

TEST_F(OutputPresetTest, SavingReplacesAnOlderFileWhole)
{
    // The edited preset has longer texts than the plain one that follows, so writing over the old
    // file without cutting it would leave a tail behind.
    ASSERT_TRUE(Edited().SaveToFile(Spec("Web.oppp"), "x"));
    COutputPreset plain;
    ASSERT_TRUE(plain.SaveToFile(Spec("Web.oppp"), "x"));
    COutputPreset read = Edited();
    ASSERT_TRUE(read.LoadFromFile(Spec("Web.oppp")));
    ExpectSame(read, plain);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
        ++files;
    EXPECT_EQ(files, 1u);  // no temporary file remains
}

}  // namespace
