// The closed-loop calibration record: its defaults, the keyed form in both modes (plain files
// read back by Python's plistlib, the writer's key order, round trips), references, refused
// parts of damaged records, the files it loads and saves, ΔE and the report, the extended
// tables and the record inside an image correction.
#include "processing/color/CLCalibration.h"

#include "color/ColorTestSupport.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/ColorCorrection.h"
#include "core/image/GenImage.h"
#include "core/records/ImageCorrection.h"
#include "processing/color/ColorServices.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using ColorTest::ScopedKeys;

// The default grid runs over Cb -20 to 84 and Cr -32 to 56, ends included: 84 + 20 + 1 = 105
// columns and 56 + 32 + 1 = 89 rows, 9345 nodes.
constexpr int32_t kNodes = 105 * 89;

CFileSpec Spec(const std::string& path)
{
    return CFileSpec(path.c_str(), CFileSpec::kReadOnly);
}

// A record as a calibration run leaves it: names, date, values, a moved grid of its own,
// three curves and a 4 x 2 chart.
CCLCalibration FilledRecord()
{
    // Several tests below hard-code numbers taken from these values (-3.0, 85, 12.0, the report's
    // date), so a change here has to be carried into them.
    CCLCalibration r;
    r.SetUniqueName("6C1E5B6A-0D5F-4C0B-9D7E-2A1B3C4D5E6F");
    r.SetUserName("Studio A");
    r.SetDescription("north light");
    r.SetCameraModelAndSerial("H6D-100c   S/N 123456");
    r.SetTargetName("ColorChecker 24");
    r.SetColorTemp(5000);
    r.SetGain(1.25);
    r.SetNeutral(CVector3(0.5, 1.0, 0.75));
    const double m[9] = {1.6, -0.4, -0.2, -0.3, 1.5, -0.2, 0.05, -0.5, 1.45};
    r.SetColorMatrix(m);
    // Cb -3 to 4 and Cr -2 to 1 give 8 x 4 = 32 nodes with a division factor of 16. The grid has
    // to be set before the tables, because their length of 64 doubles is taken from GetTableSize.
    EXPECT_TRUE(r.SetGrid(-3, 4, -2, 1, 16));
    std::vector<double> std(size_t(2 * r.GetTableSize())), repro(std.size());
    // Steps of a quarter and a half are exact in float as well as double, so both storage forms
    // can be compared with plain equality. The two tables differ from their first value on (-3 and
    // 7), which would show them being swapped.
    for (size_t i = 0; i < std.size(); ++i) {
        std[i] = 0.25 * double(i) - 3;
        repro[i] = -0.5 * double(i) + 7;
    }
    r.SetLutTableStd(std.data());
    r.SetLutTableRepro(repro.data());
    std::vector<uint16_t> curve(4096);
    // The largest value is 4095 * 16 + 0 = 65520, so nothing wraps in 16 bits.
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = uint16_t(i * 16 + i % 7);
    r.SetCurveR(curve);
    // The same vector is reworked in place, so green is half of red and blue is the complement of
    // green: entry 5 is 85, then 42, then 65493.
    for (uint16_t& v : curve)
        v = uint16_t(v / 2);
    r.SetCurveG(curve);
    for (uint16_t& v : curve)
        v = uint16_t(65535 - v);
    r.SetCurveB(curve);
    CGenImage ref(4, 2, 3, 6, CGenImage::kZeroed, nullptr), cam(4, 2, 3, 6, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) {
                // Each row holds its patches as three doubles in turn. Camera minus reference is
                // 0.125 - 0.25 c, that is 0.125, -0.125 and -0.375 in every patch; DeltaEAndReport
                // counts on these differences.
                reinterpret_cast<double*>(ref.GetRow(y))[3 * x + c] = 10.0 * y + x + 0.5 * c;
                // Float-exact, so that the enciphered form (floats) gives them back unchanged.
                reinterpret_cast<double*>(cam.GetRow(y))[3 * x + c] = 10.0 * y + x + 0.25 * c + 0.125;
            }
    r.SetRefValues(ref);
    r.SetCCValues(cam);
    // Both charts must be in place first. The maximum and average worked out here are stored
    // fields, written as dEMax and dEAvg.
    r.ComputeDeltaE(0);
    CDateTime date(2021, 3, 4, 5, 6, 7, CDateTime::kNoGMTOffset);
    // The date goes in through the keyed form, as a stored record gives it.
    CKeyCoderMac keys;
    // The whole record passes through the keyed form here, in whichever mode is set at the call.
    // PlainFileReadByPlistlib therefore builds its record through the plain form and the other
    // tests through the enciphered one, so every value above has to survive both.
    r.WriteKeys(keys);
    keys.SetStreamable("DateTime", &date);
    EXPECT_EQ(r.ReadKeys(keys), 0);
    return r;
}

// A missing chart gives an empty vector, so two records that both lack one compare as equal. The
// cast is right only for images that hold three doubles a pixel, as the charts do.
std::vector<double> ImageValues(const CGenImage* image)
{
    std::vector<double> v;
    if (image == nullptr)
        return v;
    for (int32_t y = 0; y < image->fHeight; ++y) {
        const double* row = reinterpret_cast<const double*>(image->GetRow(y));
        v.insert(v.end(), row, row + 3 * size_t(image->fWidth));
    }
    return v;
}

// Uses EXPECT throughout, so one run reports all the fields that differ. HasDate, the reference
// flag and the file spec are not compared: a record read from a reference has lost its date flag
// and must still pass here, and tests that care about these check them separately.
void ExpectSameRecord(const CCLCalibration& a, const CCLCalibration& b)
{
    EXPECT_EQ(a.GetUniqueName(), b.GetUniqueName());
    EXPECT_EQ(a.GetUserName(), b.GetUserName());
    EXPECT_EQ(a.GetDescription(), b.GetDescription());
    EXPECT_EQ(a.GetCameraModelAndSerial(), b.GetCameraModelAndSerial());
    EXPECT_EQ(a.GetTargetName(), b.GetTargetName());
    EXPECT_EQ(a.GetVersionText(), b.GetVersionText());
    EXPECT_TRUE(a.GetDateTime() == b.GetDateTime());
    EXPECT_EQ(a.GetColorTemp(), b.GetColorTemp());
    EXPECT_EQ(a.GetGain(), b.GetGain());
    EXPECT_EQ(a.GetDEMax(), b.GetDEMax());
    EXPECT_EQ(a.GetDEAvg(), b.GetDEAvg());
    // Neutral and matrix are stored as 2 (v - 1) and turned back on reading, which can move the
    // last bits; these two are compared within a few units in the last place, the other numbers
    // exactly.
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(a.GetNeutral()[i], b.GetNeutral()[i]);
    for (int i = 0; i < 9; ++i)
        EXPECT_DOUBLE_EQ(a.GetColorMatrix().GetElement(i), b.GetColorMatrix().GetElement(i));
    EXPECT_EQ(a.GetCbStart(), b.GetCbStart());
    EXPECT_EQ(a.GetCbEnd(), b.GetCbEnd());
    EXPECT_EQ(a.GetCrStart(), b.GetCrStart());
    EXPECT_EQ(a.GetCrEnd(), b.GetCrEnd());
    EXPECT_EQ(a.GetDivFactor(), b.GetDivFactor());
    EXPECT_EQ(a.GetLutTableStd(), b.GetLutTableStd());
    EXPECT_EQ(a.GetLutTableRepro(), b.GetLutTableRepro());
    EXPECT_EQ(a.GetCurveLength(), b.GetCurveLength());
    EXPECT_EQ(a.GetCurveR(), b.GetCurveR());
    EXPECT_EQ(a.GetCurveG(), b.GetCurveG());
    EXPECT_EQ(a.GetCurveB(), b.GetCurveB());
    EXPECT_EQ(a.GetTargetColumns(), b.GetTargetColumns());
    EXPECT_EQ(a.GetTargetRows(), b.GetTargetRows());
    EXPECT_EQ(ImageValues(a.GetRefValues()), ImageValues(b.GetRefValues()));
    EXPECT_EQ(ImageValues(a.GetCCValues()), ImageValues(b.GetCCValues()));
}

// A key coder that remembers the keys it was given, in order.
class CRecordingCoder : public CKeyCoderMac {
public:
    // Each setter notes its key and then calls the base, so the coder still works as a normal one.
    // A key set twice is listed twice, which is how the repeated UniqueName becomes visible, and
    // the date appears as the single key DateTime.
    std::vector<std::string> keys;
    void SetInt(const std::string& key, int32_t value) override { Note(key), CKeyCoderMac::SetInt(key, value); }
    void SetDouble(const std::string& key, double value) override { Note(key), CKeyCoderMac::SetDouble(key, value); }
    void SetString(const std::string& key, const std::string& value) override
    {
        Note(key), CKeyCoderMac::SetString(key, value);
    }
    void SetStreamable(const std::string& key, CStreamable* record) override
    {
        Note(key), CKeyCoderMac::SetStreamable(key, record);
    }
    void SetData(const std::string& key, const void* bytes, size_t length) override
    {
        Note(key), CKeyCoderMac::SetData(key, bytes, length);
    }
    void SetIntArray(const std::string& key, const int32_t* values, size_t count) override
    {
        Note(key), CKeyCoderMac::SetIntArray(key, values, count);
    }
    void SetDoubleArray(const std::string& key, const double* values, size_t count) override
    {
        Note(key), CKeyCoderMac::SetDoubleArray(key, values, count);
    }

private:
    void Note(const std::string& key) { keys.push_back(key); }
};

// Splits at runs of white space, so a text value with spaces becomes several words: "Studio A" is
// compared as two. Empty text gives no words.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// plistlib's reading of a file: each line's first word (the key path) to its remaining words.
std::map<std::string, std::vector<std::string>> ReadWithPlistlib(const std::string& path)
{
    const std::string script = std::string(LG_TEST_SOURCE_DIR) + "/tests/color/PlistLines.py";
    const lgtest::CommandResult result = lgtest::RunCommand("python3 '" + script + "' '" + path + "'");
    EXPECT_EQ(result.status, 0);
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words = Split(line);
        // Has to come before front(), which is undefined on an empty vector.
        if (words.empty())
            continue;
        const std::string key = words.front();
        words.erase(words.begin());
        // The key itself has been taken off, so what is left is the type, then for an array its
        // count, then the values. A key path that came twice would keep its last line.
        lines[key] = words;
    }
    return lines;
}

// The form written depends on the notEncryptCLCalib setting at the moment of this call, not when
// the coder is used later. The record is taken as non-const, so tests that hold a const one copy
// it first.
std::unique_ptr<CKeyCoderMac> Written(CCLCalibration& r)
{
    auto coder = std::make_unique<CKeyCoderMac>();
    r.WriteKeys(*coder);
    return coder;
}

}  // namespace

TEST(CLCalibration, DefaultGridMapsEveryNodeToItself)
{
    const CCLCalibration r;
    ASSERT_EQ(r.GetTableSize(), kNodes);
    const std::vector<double>& std = r.GetLutTableStd();
    ASSERT_EQ(std.size(), size_t(2 * kNodes));
    EXPECT_EQ(r.GetLutTableRepro(), std);
    for (int32_t j = -32; j <= 56; ++j)
        for (int32_t i = -20; i <= 84; ++i) {
            // Nodes lie row by row with Cb running fastest, two doubles a node, Cb then Cr. Node
            // (1, 2) is 34 * 105 + 21 = 3591, so its pair stands at 7182 and 7183 and must read 1,
            // 2.
            const size_t node = size_t((j + 32) * 105 + (i + 20));
            ASSERT_EQ(std[2 * node], i) << "node " << i << ", " << j;
            ASSERT_EQ(std[2 * node + 1], j) << "node " << i << ", " << j;
        }
    EXPECT_EQ(r.GetDivFactor(), 32);
    EXPECT_EQ(r.GetColorTemp(), 5500);
    EXPECT_EQ(r.GetVersionText(), "1.1");
    // The curve length has a default of its own and does not show that curves are present; a new
    // record has 4096 here and empty curves.
    EXPECT_EQ(r.GetCurveLength(), 4096);
    EXPECT_TRUE(r.GetCurveR().empty());
    EXPECT_EQ(r.GetRefValues(), nullptr);
    EXPECT_TRUE(r.HasDate());

    // SetDefaults brings the grid and texts back, keeping the description.
    CCLCalibration f = FilledRecord();
    // Set only so that the last check can show SetDefaults clearing it.
    f.SetReferenceOnly(true);
    f.SetDefaults();
    EXPECT_EQ(f.GetTableSize(), kNodes);
    EXPECT_EQ(f.GetLutTableStd(), std);
    EXPECT_EQ(f.GetUniqueName(), "");
    EXPECT_EQ(f.GetDescription(), "north light");
    EXPECT_EQ(f.GetTargetColumns(), 0);
    EXPECT_EQ(f.GetCCValues(), nullptr);
    EXPECT_FALSE(f.IsReferenceOnly());
}

TEST(CLCalibration, WritesItsKeysInOrder)
{
    CCLCalibration r = FilledRecord();
    CRecordingCoder open;
    {
        // The block ends the setting before the second record is written, so that one comes out
        // enciphered.
        ScopedKeys plain{{"notEncryptCLCalib", 1}};
        r.WriteKeys(open);
    }
    // UniqueName is expected twice: first on its own, as a reference writes it, and again after
    // TargetName among the full record's fields. Dropping either one changes the order checked
    // here.
    const std::vector<std::string> expected = {
        "UniqueName",  "DateTime",      "Version",    "UserName",  "Description", "CameraModelAndSerial",
        "TargetName",  "UniqueName",    "ColorTemp",  "dEMax",     "dEAvg",       "Gain",
        "vNeutral",    "mColor",        "CbS",        "CbE",       "CrS",         "CrE",
        "DivFactor",   "LUTTableStd",   "LUTTableRepro", "LLS",    "LZR",         "LZG",
        "LZB",         "TargetColumns", "TargetRows", "RefValues", "CCValues"};
    EXPECT_EQ(open.keys, expected);

    CRecordingCoder secret;
    r.WriteKeys(secret);
    // The iterators at begin() + 19 are valid only with at least this many keys. The first 19, up
    // to DivFactor, are the same in both modes; after them LS and LR take the place of LUTTableStd
    // and LUTTableRepro, while the curves and charts keep their names.
    ASSERT_GE(secret.keys.size(), 19u);
    const std::vector<std::string> head(secret.keys.begin(), secret.keys.begin() + 19);
    EXPECT_EQ(head, std::vector<std::string>(expected.begin(), expected.begin() + 19));
    const std::vector<std::string> tail(secret.keys.begin() + 19, secret.keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"LS", "LR", "LLS", "LZR", "LZG", "LZB", "TargetColumns", "TargetRows",
                                              "RefValues", "CCValues"}));
}

TEST(CLCalibration, PlainFileReadByPlistlib)
{
    // Stays set to the end of the test, so both the building of the record and Save use the plain
    // form.
    ScopedKeys plain{{"notEncryptCLCalib", 1}};
    lgtest::TempFolder folder;
    CCLCalibration r = FilledRecord();
    r.SetFileSpec(Spec(folder / "studio.clc"));
    ASSERT_EQ(r.Save(), kVarOK);
    const auto lines = ReadWithPlistlib(folder / "studio.clc");

    // An absent key gives one marker word instead of an empty list, so index 0 exists even then;
    // the check for LS at the end uses this.
    auto words = [&](const std::string& key) {
        auto it = lines.find(key);
        return it == lines.end() ? std::vector<std::string>{"<absent>"} : it->second;
    };
    EXPECT_EQ(words("UniqueName"), (std::vector<std::string>{"string", "6C1E5B6A-0D5F-4C0B-9D7E-2A1B3C4D5E6F"}));
    EXPECT_EQ(words("Version"), (std::vector<std::string>{"string", "1.1"}));
    EXPECT_EQ(words("UserName"), (std::vector<std::string>{"string", "Studio", "A"}));
    EXPECT_EQ(words("CameraModelAndSerial"), (std::vector<std::string>{"string", "H6D-100c", "S/N", "123456"}));
    EXPECT_EQ(words("DateTime.Year"), (std::vector<std::string>{"integer", "2021"}));
    EXPECT_EQ(words("DateTime.Minute"), (std::vector<std::string>{"integer", "6"}));
    EXPECT_EQ(words("ColorTemp"), (std::vector<std::string>{"integer", "5000"}));
    EXPECT_EQ(words("Gain"), (std::vector<std::string>{"real", "1.25"}));
    // The neutral vector and the matrix are stored as 2 (v - 1).
    EXPECT_EQ(words("vNeutral"), (std::vector<std::string>{"array", "3", "-1.0", "0.0", "-0.5"}));
    const std::vector<std::string> matrix = words("mColor");
    // The word "array", the count 9 and nine values.
    ASSERT_EQ(matrix.size(), 11u);
    // The subtraction leaves 0.6000000000000001, so the last digit belongs to the right answer.
    // Comparing the text shows that the file keeps the full precision of a double.
    EXPECT_EQ(matrix[2], "1.2000000000000002");  // 2 × (1.6 − 1)
    EXPECT_EQ(words("CbS"), (std::vector<std::string>{"integer", "-3"}));
    EXPECT_EQ(words("DivFactor"), (std::vector<std::string>{"integer", "16"}));
    const std::vector<std::string> std = words("LUTTableStd");
    // Type and count come before the values, then two numbers for each of the 32 nodes; index 2 is
    // thus the first table value.
    ASSERT_EQ(std.size(), 2u + 2 * 32);
    EXPECT_EQ(std[1], "64");
    EXPECT_EQ(std[2], "-3.0");
    EXPECT_EQ(std[3], "-2.75");
    EXPECT_EQ(words("LUTTableRepro")[2], "7.0");
    EXPECT_EQ(words("LLS"), (std::vector<std::string>{"integer", "4096"}));
    const std::vector<std::string> red = words("LZR");
    ASSERT_EQ(red.size(), 2u + 4096);
    EXPECT_EQ(red[0], "array");
    EXPECT_EQ(red[2 + 5], "85");  // 5 × 16 + 5
    EXPECT_EQ(words("TargetColumns"), (std::vector<std::string>{"integer", "4"}));
    EXPECT_EQ(words("TargetRows"), (std::vector<std::string>{"integer", "2"}));
    const std::vector<std::string> ref = words("RefValues");
    ASSERT_EQ(ref.size(), 2u + 24);
    // Patches run along a row of four, so patch (1, 1) is number 1 * 4 + 1 = 5 and its third value
    // is at 3 * 5 + 2, after the two leading words.
    EXPECT_EQ(ref[2 + 3 * 5 + 2], "12.0");  // patch (1, 1), third value: 10 + 1 + 1
    EXPECT_EQ(words("CCValues")[1], "24");
    EXPECT_EQ(words("LS")[0], "<absent>");
}

TEST(CLCalibration, RoundTripsInBothModes)
{
    const CCLCalibration original = FilledRecord();
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "enciphered");
        if (plain)
            gDebugManager->SetValue("notEncryptCLCalib", false, 1);
        CCLCalibration source(original);
        std::unique_ptr<CKeyCoderMac> coder = Written(source);
        // Removed before the record is read, so in both rounds ReadKeys runs without the setting
        // and has to tell the form from the keys it finds. Keeping the setting on during the read
        // would hide a reader that relies on it.
        gDebugManager->RemoveKey("notEncryptCLCalib", false);
        EXPECT_EQ(coder->HasKey("LS"), !plain);
        EXPECT_EQ(coder->HasKey("LUTTableStd"), plain);
        // Through the bytes of the XML property list, as a file holds it.
        CStreamDirectMemory stream(nullptr, 4096);
        ASSERT_EQ(coder->WriteToStream(stream, false), 0);
        // The position after writing is the number of bytes written, so it must be taken before
        // the stream is set back to 0.
        const uint32_t size = uint32_t(stream.GetPosition());
        stream.SetPosition(0);
        CKeyCoderMac read(stream, size);
        CCLCalibration back;
        EXPECT_EQ(back.ReadKeys(read), 0);
        ExpectSameRecord(original, back);
        // ExpectSameRecord leaves the date flag out, so it is checked here.
        EXPECT_TRUE(back.HasDate());
    }
}

TEST(CLCalibration, EncipheredCurvesAndChartsAreWrittenByThemselves)
{
    // In the enciphered form each non-empty curve stands alone; the plain form needs all
    // three of the curve length.
    CCLCalibration r;
    r.SetCurveR(std::vector<uint16_t>(256, 7));
    // Set last, so the curve length becomes 128 although the red curve has 256 entries. That one
    // length is stored for all the curves and is what cuts red when the record is read back.
    r.SetCurveB(std::vector<uint16_t>(128, 9));
    std::unique_ptr<CKeyCoderMac> secret = Written(r);
    EXPECT_TRUE(secret->HasKey("LZR"));
    EXPECT_FALSE(secret->HasKey("LZG"));
    EXPECT_TRUE(secret->HasKey("LZB"));
    EXPECT_FALSE(secret->HasKey("TargetColumns"));
    CCLCalibration back;
    EXPECT_EQ(back.ReadKeys(*secret), 0);
    EXPECT_EQ(back.GetCurveLength(), 128);
    EXPECT_EQ(back.GetCurveR(), std::vector<uint16_t>(128, 7)) << "the curve length cuts the red curve";
    EXPECT_EQ(back.GetCurveB(), std::vector<uint16_t>(128, 9));

    ScopedKeys plain{{"notEncryptCLCalib", 1}};
    std::unique_ptr<CKeyCoderMac> open = Written(r);
    // Red does not have the curve length and green is empty, so the plain form leaves out all the
    // curves, the sound blue one included.
    EXPECT_FALSE(open->HasKey("LZR"));
    EXPECT_FALSE(open->HasKey("LZB"));
    CCLCalibration zero;
    // Three empty curves do agree with a curve length of 0, yet there is nothing to write.
    zero.SetCurveR({});
    zero.SetCurveG({});
    zero.SetCurveB({});
    EXPECT_FALSE(Written(zero)->HasKey("LZR")) << "curve length 0";
}

TEST(CLCalibration, ReferencesHoldOnlyTheirName)
{
    CCLCalibration r = FilledRecord();
    r.SetReferenceOnly(true);
    std::unique_ptr<CKeyCoderMac> coder = Written(r);
    EXPECT_EQ(coder->GetKeys(), std::vector<std::string>{"UniqueName"});

    // Reading a form without "DateTime" changes the name alone and succeeds.
    CCLCalibration target = FilledRecord();
    CKeyCoderMac reference;
    // With no DateTime the keys count as a reference. ColorTemp and CbS are put in as bait: 5000
    // and -3 must still stand in the target afterwards.
    reference.SetString("UniqueName", "other");
    reference.SetInt("ColorTemp", 3200);
    reference.SetInt("CbS", 0);
    EXPECT_EQ(target.ReadKeys(reference), 0);
    EXPECT_EQ(target.GetUniqueName(), "other");
    EXPECT_FALSE(target.HasDate());
    CCLCalibration expected = FilledRecord();
    expected.SetUniqueName("other");
    ExpectSameRecord(expected, target);
    // Unlike a reference, a missing coder is an error and also empties the record: the 32-node
    // grid from before is gone.
    EXPECT_EQ(target.ReadKeys(nullptr), -1);
    EXPECT_EQ(target.GetTableSize(), kNodes) << "no coder: the defaults";
}

// A damaged record: what breaks it, and the part that keeps its identity or empty value.
TEST(CLCalibration, RefusedPartsKeepTheirDefaults)
{
    struct sCase {
        const char* name;
        bool plain;
        std::function<void(CKeyCoderMac&)> damage;
        std::function<void(const CCLCalibration&)> check;
    };
    const CCLCalibration good = FilledRecord();
    const std::vector<double> identity = CCLCalibration().GetLutTableStd();
    // Bad bounds or a bad division factor make both tables meaningless, so the whole grid goes
    // back to the default range.
    auto defaultGrid = [&](const CCLCalibration& r) {
        EXPECT_EQ(r.GetTableSize(), kNodes);
        EXPECT_EQ(r.GetLutTableStd(), identity);
        EXPECT_EQ(r.GetLutTableRepro(), identity);
    };
    // When the grid itself is sound and only one table is bad, that table alone becomes the
    // identity over the record's own grid, -3 to 4 by -2 to 1, and not over the default one.
    auto ownIdentity = [](const std::vector<double>& table) {
        std::vector<double> id;
        for (int32_t j = -2; j <= 1; ++j)
            for (int32_t i = -3; i <= 4; ++i)
                id.insert(id.end(), {double(i), double(j)});
        return table == id;
    };
    std::vector<uint8_t> junk(64, 0x5A);
    // The plain flag has to match the damage, because LUTTableStd exists only in the plain form
    // and LR only in the enciphered one. The bounds build on the stored CbS of -3 and CrS of -2: a
    // CbE of 1021 makes 1021 + 3 + 1 = 1025 nodes, and a CrE of -5 lies below its start.
    const sCase cases[] = {
        {"Cb bounds equal", true, [](CKeyCoderMac& c) { c.SetInt("CbE", -3); }, defaultGrid},
        {"Cr bounds reversed", false, [](CKeyCoderMac& c) { c.SetInt("CrE", -5); }, defaultGrid},
        {"1025 nodes along Cb", true, [](CKeyCoderMac& c) { c.SetInt("CbE", 1021); }, defaultGrid},
        {"DivFactor 0", false, [](CKeyCoderMac& c) { c.SetInt("DivFactor", 0); }, defaultGrid},
        {"standard table short", true,
         [](CKeyCoderMac& c) {
             // One value short of the 64 that 32 nodes need; the reproduction case below is one
             // value over.
             std::vector<double> v(63, 1.0);
             c.SetDoubleArray("LUTTableStd", v.data(), v.size());
         },
         [&](const CCLCalibration& r) {
             EXPECT_TRUE(ownIdentity(r.GetLutTableStd()));
             EXPECT_EQ(r.GetLutTableRepro(), good.GetLutTableRepro());
         }},
        {"reproduction table long", true,
         [](CKeyCoderMac& c) {
             std::vector<double> v(65, 1.0);
             c.SetDoubleArray("LUTTableRepro", v.data(), v.size());
         },
         [&](const CCLCalibration& r) {
             EXPECT_EQ(r.GetLutTableStd(), good.GetLutTableStd());
             EXPECT_TRUE(ownIdentity(r.GetLutTableRepro()));
         }},
        {"no standard table", true, [](CKeyCoderMac& c) { c.RemoveKey("LUTTableStd"); },
         [&](const CCLCalibration& r) {
             // A table that is absent is handled like one of the wrong length, and the read still
             // returns -1.
             EXPECT_TRUE(ownIdentity(r.GetLutTableStd()));
             EXPECT_EQ(r.GetUserName(), "Studio A") << "the other fields are read";
         }},
        {"curve of another length", true,
         [](CKeyCoderMac& c) {
             std::vector<int32_t> v(100, 3);
             c.SetIntArray("LZG", v.data(), v.size());
         },
         [&](const CCLCalibration& r) {
             // In the plain form each curve is held against the stored length of 4096 separately,
             // so only green is lost.
             EXPECT_TRUE(r.GetCurveG().empty());
             EXPECT_EQ(r.GetCurveR(), good.GetCurveR());
         }},
        {"chart values short", true,
         [](CKeyCoderMac& c) {
             std::vector<double> v(23, 1.0);
             c.SetDoubleArray("RefValues", v.data(), v.size());
         },
         [&](const CCLCalibration& r) {
             EXPECT_EQ(r.GetRefValues(), nullptr);
             EXPECT_EQ(ImageValues(r.GetCCValues()), ImageValues(good.GetCCValues()));
         }},
        {"chart of 70000 columns", false, [](CKeyCoderMac& c) { c.SetInt("TargetColumns", 70000); },
         [](const CCLCalibration& r) {
             // The chart size is dropped together with the values, so the record does not claim
             // patches it has no numbers for.
             EXPECT_EQ(r.GetTargetColumns(), 0);
             EXPECT_EQ(r.GetRefValues(), nullptr);
         }},
        {"enciphered table that is not one", false,
         [&](CKeyCoderMac& c) { c.SetData("LR", junk.data(), junk.size()); },
         [&](const CCLCalibration& r) {
             EXPECT_EQ(r.GetLutTableStd(), good.GetLutTableStd());
             EXPECT_TRUE(ownIdentity(r.GetLutTableRepro()));
         }},
        {"enciphered curve shorter than its length", false, [](CKeyCoderMac& c) { c.SetInt("LLS", 5000); },
         [](const CCLCalibration& r) {
             // The curves hold 4096 entries. A stored length below that cuts them, as in the test
             // of unequal curves above, but a longer one asks for entries that are not there and
             // they are refused.
             EXPECT_TRUE(r.GetCurveR().empty());
             EXPECT_TRUE(r.GetCurveB().empty());
         }},
        {"enciphered curve length negative", false, [](CKeyCoderMac& c) { c.SetInt("LLS", -1); },
         [](const CCLCalibration& r) { EXPECT_TRUE(r.GetCurveG().empty()); }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plain)
            gDebugManager->SetValue("notEncryptCLCalib", false, 1);
        CCLCalibration source(good);
        std::unique_ptr<CKeyCoderMac> coder = Written(source);
        // Taken away before the damage and the read, so the setting cannot help the reader or
        // reach the next case.
        gDebugManager->RemoveKey("notEncryptCLCalib", false);
        c.damage(*coder);
        CCLCalibration read;
        // A result of -1 means that some part was refused, not that nothing was read; the name
        // must come through in every case.
        EXPECT_EQ(read.ReadKeys(*coder), -1);
        EXPECT_EQ(read.GetUniqueName(), good.GetUniqueName());
        c.check(read);
    }
}

TEST(CLCalibration, StorageKeyIsASetting)
{
    CCLCalibration r = FilledRecord();
    CCLCalibration::tStorageKey site{};
    for (size_t i = 0; i < site.size(); ++i)
        site[i] = uint8_t(0xA0 + i);
    // The key is static, so it holds for all records in the process until it is reset. The checks
    // up to ResetStorageKey are EXPECTs, which do not leave the test, so a failure cannot carry
    // this key into later tests.
    CCLCalibration::SetStorageKey(site);
    std::unique_ptr<CKeyCoderMac> coder = Written(r);
    CCLCalibration same;
    EXPECT_EQ(same.ReadKeys(*coder), 0);
    EXPECT_EQ(same.GetLutTableStd(), r.GetLutTableStd());
    CCLCalibration::ResetStorageKey();
    CCLCalibration other;
    EXPECT_EQ(other.ReadKeys(*coder), -1) << "another key deciphers nothing";
    EXPECT_NE(other.GetLutTableStd(), r.GetLutTableStd());
    for (const std::string& line : gDebugManager->GetLogLines())
        EXPECT_EQ(line.find("LumigradeCLCalib"), std::string::npos) << line;
}

TEST(CLCalibration, LoadAndSave)
{
    lgtest::TempFolder folder;
    // A missing file.
    CCLCalibration r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Load(Spec(folder / "none.clc")), kVarERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't find " + (folder / "none.clc") + "\n");
    // Not a property list.
    std::ofstream(folder / "text.clc") << "not a calibration";
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Load(Spec(folder / "text.clc")), kVarERROR);
    // The file exists, but one that cannot be parsed is reported with the same words as a missing
    // one.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't find"), std::string::npos);

    // Saved whole over an older file, and read back.
    CCLCalibration filled = FilledRecord();
    filled.SetFileSpec(Spec(folder / "studio.clc"));
    // Gives Save an existing file to replace; the load below would fail if the old content stayed.
    std::ofstream(folder / "studio.clc") << "older";
    ASSERT_EQ(filled.Save(), kVarOK);
    CCLCalibration loaded;
    EXPECT_EQ(loaded.Load(Spec(folder / "studio.clc")), kVarOK);
    ExpectSameRecord(filled, loaded);
    EXPECT_EQ(loaded.GetFileSpec().GetFullPath(), folder / "studio.clc");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        files += entry.is_regular_file() ? 1 : 0;
    // The two are text.clc and studio.clc; none.clc was only asked for and never made.
    EXPECT_EQ(files, 2u) << "no temporary file stays beside it";

    // A folder that does not exist: an error, nothing written.
    filled.SetFileSpec(Spec(folder / "missing/studio.clc"));
    EXPECT_EQ(filled.Save(), kVarERROR);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));

    // A damaged record loads with an error, its sound parts read.
    ScopedKeys plain{{"notEncryptCLCalib", 1}};
    CKeyCoderMac coder;
    filled.WriteKeys(coder);
    coder.SetInt("DivFactor", -2);
    CStreamDirectMemory stream(nullptr, 4096);
    ASSERT_EQ(coder.WriteToStream(stream, false), 0);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Load opens it.
    std::ofstream(folder / "bad.clc", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.GetData()), std::streamsize(stream.GetPosition()));
    CCLCalibration bad;
    EXPECT_EQ(bad.Load(Spec(folder / "bad.clc")), kVarERROR);
    EXPECT_EQ(bad.GetUserName(), "Studio A");
    EXPECT_EQ(bad.GetTableSize(), kNodes);
}

TEST(CLCalibration, DeltaEAndReport)
{
    CCLCalibration r = FilledRecord();
    // Formula 0 over patches whose camera values differ by (0.125, -0.125, -0.375).
    const std::vector<double> list = r.GetDeltaEList();
    ASSERT_EQ(list.size(), 8u);
    // Formula 0 is the plain distance: the square root of 0.015625 + 0.015625 + 0.140625 =
    // 0.171875, about 0.4146. All eight patches have the same differences, so maximum and average
    // equal it too.
    const double each = std::sqrt(0.125 * 0.125 + 0.125 * 0.125 + 0.375 * 0.375);
    for (double d : list)
        EXPECT_NEAR(d, each, 1e-12);
    EXPECT_NEAR(r.GetDEMax(), each, 1e-12);
    EXPECT_NEAR(r.GetDEAvg(), each, 1e-12);
    r.ComputeDeltaE(2);
    EXPECT_NEAR(r.GetDEMax(), 0.125, 1e-12);
    r.ComputeDeltaE(9);
    // The maximum stays at 0 although each entry of the list is -1.
    EXPECT_EQ(r.GetDEMax(), 0.0) << "an unknown formula gives -1 for every patch";
    EXPECT_EQ(r.GetDeltaEList(), std::vector<double>(8, -1.0));

    // 1.5 and 3 under a locale that writes a decimal comma: "1,5" and "3".
    lgtest::TempFolder locales;
    const std::string made =
        "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8") + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << "localedef could not make de_DE.UTF-8 (package locales)";
    CKeyCoderMac keys;
    r.WriteKeys(keys);
    // Put in through the keys to get round numbers for the report. Reading takes the stored
    // results as they are and does not work them out again from the charts.
    keys.SetDouble("dEAvg", 1.5);
    keys.SetDouble("dEMax", 3);
    CCLCalibration report;
    report.ReadKeys(keys);
    // glibc keeps a little memory for every locale it loads from LOCPATH: the report under
    // the generated locale is made in a child, which leaves without a leak check.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child only, so the parent keeps its own environment and the last check of
        // this test still gets a decimal point.
        setenv("LOCPATH", locales.Path().c_str(), 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        const std::string made = report.GetReport();
        const ssize_t written = write(pipeEnds[1], made.data(), made.size());
        // Leaves without exit handlers or test teardown, which belong to the parent. A short write
        // becomes status 1, which the parent checks.
        _exit(written == ssize_t(made.size()) ? 0 : 1);
    }
    // The parent has to close its copy of the write end, or read would not see the end of the data
    // and the loop below would wait for ever.
    close(pipeEnds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(pipeEnds[0]);
    int status = 0;
    // Waits only after the pipe has been read to its end, so a child still writing cannot block
    // against a waiting parent.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The literal is split after the delta sign because E is a hex digit and would otherwise be
    // taken into the last escape. The seconds of 05:06:07 are left out of the report.
    EXPECT_EQ(text, "\xE2\x88\x86" "E avg 1,5  max 3\nColorChecker 24\nH6D-100c   S/N 123456\n2021-03-04 05:06");
    // The first line is 20 bytes long: three for the delta sign and 17 for the rest with its line
    // end.
    EXPECT_EQ(report.GetReport().substr(0, 20), "\xE2\x88\x86" "E avg 1.5  max 3\n");
}

TEST(CLCalibration, ExtendedTables)
{
    CCLCalibration r = FilledRecord();  // grid -3..4 x -2..1
    std::vector<double> out(5, 9.0);
    // The range starts at Cb -2 and the grid at -3, so it is refused. The vector goes in with five
    // values to show that a refusal empties it.
    EXPECT_FALSE(r.GetExtendedTable(out, -2, -2, 4, 1, 0)) << "the range must hold the grid";
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(r.GetExtendedTable(out, -5, -3, 6, 3, 1));
    // Cb -5 to 6 gives 12 columns and Cr -3 to 3 gives 7 rows, two values a node. The last
    // argument, 1, picks the reproduction table.
    ASSERT_EQ(out.size(), size_t(2 * 12 * 7));
    const std::vector<double>& repro = r.GetLutTableRepro();
    // Both helpers take Cb and Cr values, not indices, and each subtracts the start of its own
    // range: -5 and -3 with rows of 12 here, -3 and -2 with rows of 8 in the next.
    auto at = [&](int32_t cb, int32_t cr) { return &out[2 * (size_t(cr + 3) * 12 + size_t(cb + 5))]; };
    auto grid = [&](int32_t cb, int32_t cr) { return &repro[2 * (size_t(cr + 2) * 8 + size_t(cb + 3))]; };
    EXPECT_EQ(at(0, 0)[0], grid(0, 0)[0]);
    // Outside the grid the edge node is continued by 1 a node. Node (-3, 0) holds -9 and -9.5, so
    // two columns further left the first value is -11 and the second stays -9.5.
    EXPECT_EQ(at(-5, 0)[0], grid(-3, 0)[0] - 2);  // two nodes left of the grid
    EXPECT_EQ(at(-5, 0)[1], grid(-3, 0)[1]);
    EXPECT_EQ(at(6, 1)[0], grid(4, 1)[0] + 2);
    EXPECT_EQ(at(6, 3)[1], grid(4, 1)[1] + 2);  // the corner: the column continued downwards
    EXPECT_EQ(at(6, 3)[0], grid(4, 1)[0] + 2);
    EXPECT_EQ(at(0, -3)[1], grid(0, -2)[1] - 1);
    // The record still writes and copies its tables.
    CCLCalibration copy(r);
    EXPECT_EQ(copy.CopyLutTableRepro(), repro);
    EXPECT_EQ(copy.ReadKeys(*Written(r)), 0);

    // ExtendTable continues by the step before the last and then by 1 a node.
    const std::vector<double> wide = r.ExtendTable(10, 5, r.GetLutTableStd().data());
    // The 8 x 4 grid grows by two columns on the right and one row at the bottom. The helpers
    // below count columns and rows from 0, unlike the Cb and Cr values used above.
    ASSERT_EQ(wide.size(), size_t(2 * 10 * 5));
    const std::vector<double>& std = r.GetLutTableStd();
    auto s = [&](int32_t x, int32_t y, int c) { return std[2 * (size_t(y) * 8 + size_t(x)) + c]; };
    auto w = [&](int32_t x, int32_t y, int c) { return wide[2 * (size_t(y) * 10 + size_t(x)) + c]; };
    for (int c = 0; c < 2; ++c) {
        // In row 1, columns 5, 6 and 7 hold 3.5, 4 and 4.5 as first values, so column 8 becomes
        // 4.5 + 0.5 = 5. The next column then adds 1 to the first value only, giving 6.
        EXPECT_EQ(w(8, 1, c), s(7, 1, c) + (s(6, 1, c) - s(5, 1, c)));
        EXPECT_EQ(w(4, 4, c), w(4, 3, c) + (w(4, 2, c) - w(4, 1, c)));
    }
    EXPECT_EQ(w(9, 1, 0), w(8, 1, 0) + 1);
    EXPECT_EQ(w(9, 1, 1), w(8, 1, 1));
}

TEST(CLCalibration, TextDumps)
{
    lgtest::TempFolder folder;
    const std::string path = folder / "dump.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const double values[4] = {1.0 / 3, 2, -0.5, 1e-7};
    CCLCalibration::WriteTableText(f, values, 2, 2);
    // With false, the second number of each pair is written, one a line: 2 and 1e-7, the latter
    // rounded to 0.000000 by the six decimals.
    CCLCalibration::WriteComponentText(f, values, 2, false);
    // Closing flushes the text, so it has to come before the file is read back.
    std::fclose(f);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "0.333333f,\t2.000000f,\t\n-0.500000f,\t0.000000f,\t\n2.000000f,\n0.000000f,\n");
}

TEST(CLCalibration, ImageSettingsHoldTheRecord)
{
    // Has to live through the whole test: the maker registered with it creates the record while
    // the image correction is read.
    const ColorTest::ScopedColorServices services;
    CCLCalibration filled = FilledRecord();
    CImageCorrection correction;
    correction.SetClosedLoopCalib(filled.Clone());
    CKeyCoderMac coder;
    correction.WriteKeys(coder);
    CImageCorrection read;
    read.ReadKeys(coder);
    // The cast gives null for any other type, so it shows that a full record was made before its
    // fields are compared.
    const auto* calibration = dynamic_cast<const CCLCalibration*>(read.GetClosedLoopCalib());
    ASSERT_NE(calibration, nullptr) << "the registered maker makes real records";
    ExpectSameRecord(filled, *calibration);
}
