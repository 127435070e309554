/*
 * Exercises lookups in a text file whose lines hold a name followed by numbers or text, using a
 * real file in the application support folder. The fixture creates that folder before each test
 * and removes the default file afterwards, so its content does not carry over to the next test.
 * Most lookups go through two helpers that turn a failed search into an empty vector or a marker
 * string. Later tests call the lower-level functions directly for the size limit, a buffer and
 * cursor kept by the caller, path rules and writing.
 */
#include "core/foundation/CalibrationFile.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class CalibrationFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        support_ = Paths::ApplicationSupportFolder();
        // A fatal failure here keeps the test body from running without its folder.
        ASSERT_TRUE(Paths::MakeFolders(support_));
    }
    void TearDown() override
    {
        // The result is ignored because a test may leave no such file, as the one on colon paths
        // does.
        std::remove((support_ + "/Calibration.txt").c_str());
    }
    void Write(const std::string& text) { lgtest::WriteFile(support_ + "/Calibration.txt", text); }
    std::vector<double> Numbers(const char* name, int count = 8)
    {
        std::vector<double> numbers(static_cast<size_t>(count));
        const int n = GetCalibrationNumbers(name, numbers.data(), count);
        // A missing name gives -1 and a line without numbers gives 0; both become an empty vector,
        // so telling them apart takes a direct call.
        numbers.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return numbers;
    }
    std::string Text(const char* name, bool prefix = true, size_t size = 256)
    {
        // Filled with 'x' rather than zeros, so the terminating null has to come from the lookup.
        std::vector<char> text(size, 'x');
        if (!GetCalibrationText(name, text.data(), size, nullptr, prefix))
            return "<not found>";
        return text.data();
    }

    std::string support_;
};

TEST_F(CalibrationFileTest, ReadsTheNumbersOfALine)
{
    // Mixes "\r\n", "\n" and a lone "\r", each of which must end a line.
    Write("TEMP 5200\r\nTINT -3\nSMALL 1.5e-2\rLIST 1 2.25 -4 .5 7e2 8\nUSBLINK USB2\nNONE TXT\n");
    const struct {
        const char* name;
        std::vector<double> expected;
    } cases[] = {
        {"TEMP", {5200}},
        {"TINT", {-3}},
        {"SMALL", {0.015}},
        {"LIST", {1, 2.25, -4, 0.5, 700, 8}},
        {"USBLINK", {5.0}},  // a digit right after "USB" starts at 0.3
        {"NONE", {}},
    };
    for (const auto& c : cases) {
        const auto numbers = Numbers(c.name);
        // Fatal on a mismatch, because the loop below indexes the expected values by the size of
        // the result.
        ASSERT_EQ(numbers.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < numbers.size(); ++i)
            EXPECT_NEAR(numbers[i], c.expected[i], 1e-9) << c.name << " " << i;
    }
    double one[1] = {};
    // The count caps what is stored: LIST has six numbers, but the array has room for one.
    EXPECT_EQ(GetCalibrationNumbers("LIST", one, 1), 1);
    EXPECT_EQ(GetCalibrationNumbers("LIST", one, 0), 0);
    EXPECT_EQ(GetCalibrationNumbers("MISSING", one, 1), -1);
}

TEST_F(CalibrationFileTest, JoinsContinuedLines)
{
    // A backslash before the line end, "\r\n" or "\n", is dropped together with it. The blank
    // before the backslash stays and separates the joined numbers. NEXT shows that the joining
    // stops at the first line without a backslash.
    Write("GAIN 1 \\\r\n2 \\\n3\nNEXT 4\n");
    EXPECT_EQ(Numbers("GAIN"), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(Text("GAIN"), "GAIN 1 2 3");
    EXPECT_EQ(Numbers("NEXT"), (std::vector<double>{4}));
}

TEST_F(CalibrationFileTest, ExpandsMacrosDefinedOnEarlierLines)
{
    // A line starting with a name between @ signs defines a macro for the lines after it. Unknown
    // names, and names defined only further down such as @LATE@, stay as written.
    Write("@K@12\n@BACK@X\\b\\bY\nGAIN @K@ 3\nODD @NOPE@ 5\nTAIL 1@K\nEARLY @LATE@\n@LATE@9\nERASE ab@BACK@\n");
    EXPECT_EQ(Numbers("GAIN"), (std::vector<double>{12, 3}));
    EXPECT_EQ(Text("GAIN"), "GAIN 12 3");
    EXPECT_EQ(Text("ODD"), "ODD @NOPE@ 5");
    // The closing @ may be missing at the end of a line: "1" followed by the 12 of @K gives 112.
    EXPECT_EQ(Text("TAIL"), "TAIL 112");
    EXPECT_EQ(Text("EARLY"), "EARLY @LATE@");
    // Each \b in the file's text erases the character before it, even one that stood ahead of the
    // macro: "abX" loses X and b, then Y is added.
    EXPECT_EQ(Text("ERASE"), "ERASE aY");
}

TEST_F(CalibrationFileTest, MatchesNamesByPrefixOrAsWholeWords)
{
    Write("CALIBRATION off\nTEMPERATURE 20\nCALIBR\tyes\n");
    EXPECT_EQ(Text("TEMP"), "TEMPERATURE 20");
    EXPECT_EQ(Text("TEMP", false), "<not found>");
    // With prefix matching the first fitting line wins, so CALIBRATION hides the later exact name.
    // Whole-word matching passes over it, and a tab ends the name as a blank does.
    EXPECT_EQ(Text("CALIBR", true), "CALIBRATION off");
    EXPECT_EQ(Text("CALIBR", false), "CALIBR\tyes");
    EXPECT_EQ(Text("calibr", true), "<not found>");
    // Without a text buffer the call only tells whether the name exists.
    EXPECT_TRUE(GetCalibrationText("CALIBR", nullptr, 256, nullptr, false));
    // An empty name is not found, although it is a prefix of every line.
    EXPECT_FALSE(GetCalibrationText("", nullptr, 256, nullptr, true));
}

TEST_F(CalibrationFileTest, ATextThatDoesNotFitIsNotFound)
{
    Write("NAME 123456789\n");
    // The text has 14 characters, so 15 is the smallest size that also holds the null.
    EXPECT_EQ(Text("NAME", true, 15), "NAME 123456789");
    EXPECT_EQ(Text("NAME", true, 14), "<not found>");
}

TEST_F(CalibrationFileTest, FilesOutOfRangeFindNothing)
{
    EXPECT_EQ(Text("TEMP"), "<not found>");  // no file
    Write("");
    EXPECT_EQ(Text("TEMP"), "<not found>");
    Write("TEMP 1\n" + std::string(kMaxCalibrationFileSize, ' '));
    EXPECT_EQ(Text("TEMP"), "<not found>");
    std::vector<char> buffer;
    size_t length = 0;
    EXPECT_FALSE(ReadCalibrationFile(buffer, length, false, nullptr));
    // "TEMP 1\n" is 7 bytes on top of the limit. The real length is reported even though nothing
    // is loaded.
    EXPECT_EQ(length, kMaxCalibrationFileSize + 7);
    EXPECT_TRUE(buffer.empty());
    // Exactly the limit in total, which is still accepted.
    Write("TEMP 1\n" + std::string(kMaxCalibrationFileSize - 7, ' '));
    EXPECT_EQ(Numbers("TEMP"), (std::vector<double>{1}));
}

TEST_F(CalibrationFileTest, SequentialLookupsGoOnFromTheCursor)
{
    Write("A 1\nB 2\nA 3\n");
    std::vector<char> buffer;
    size_t length = 0, cursor = 0;
    double value = 0;
    // The empty buffer makes this call load the file. The buffer, length and cursor must then be
    // passed on unchanged, since the next call resumes behind the first A and passes B to reach
    // the second.
    EXPECT_EQ(ReadCalibrationNumbers("A", &value, 1, nullptr, &buffer, length, cursor, true), 1);
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(buffer.empty());
    EXPECT_EQ(ReadCalibrationNumbers("A", &value, 1, nullptr, &buffer, length, cursor, true), 1);
    EXPECT_EQ(value, 3);
    // The scan reached the end: the buffer was given back.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(length, 0u);
}

TEST_F(CalibrationFileTest, ColonPathsStayInsideTheirFolders)
{
    const std::string parent = std::filesystem::path(support_).parent_path().string();
    lgtest::WriteFile(parent + "/Beside.txt", "WHERE beside\n");
    lgtest::WriteFile(support_ + "/Inside.txt", "WHERE inside\n");
    char text[64] = {};
    EXPECT_TRUE(GetCalibrationText("WHERE", text, sizeof text, ":../Beside.txt", true));
    EXPECT_STREQ(text, "WHERE beside");
    EXPECT_TRUE(GetCalibrationText("WHERE", text, sizeof text, ":Inside.txt", true));
    EXPECT_STREQ(text, "WHERE inside");
    EXPECT_TRUE(GetCalibrationText("WHERE", text, sizeof text, (support_ + "/Inside.txt").c_str(), true));

    // An empty expected path means refusal. One step up to a file directly in the parent folder is
    // allowed for reading but not for writing. Two dots inside a file name are no step up, and a
    // path without the colon is returned as given.
    const struct {
        const char* path;
        bool write;
        std::string expected;
    } cases[] = {
        {nullptr, false, support_ + "/Calibration.txt"},
        {"", false, support_ + "/Calibration.txt"},
        {":../Beside.txt", false, parent + "/Beside.txt"},
        {":../Beside.txt", true, ""},
        {":../../etc/passwd", false, ""},
        {":../a/../../x", false, ""},
        {":../..", false, ""},
        {":..//etc/passwd", false, ""},
        {":/etc/passwd", false, ""},
        {":../", false, ""},
        {":sub/../../x", false, ""},
        {":sub/file..txt", false, support_ + "/sub/file..txt"},
        {"/elsewhere/file.txt", false, "/elsewhere/file.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CalibrationFilePath(c.path, c.write), c.expected) << (c.path != nullptr ? c.path : "null");
    // Refused for its length alone, as a short name in the same place is accepted above.
    const std::string longName = ":../" + std::string(300, 'n');
    EXPECT_EQ(CalibrationFilePath(longName.c_str(), false), "");
}

TEST_F(CalibrationFileTest, WritesTheFileWhole)
{
    // When writing, the buffer and length are the input: these 7 bytes become the whole file.
    std::vector<char> buffer = {'T', 'E', 'M', 'P', ' ', '7', '\n'};
    size_t length = buffer.size();
    ASSERT_TRUE(ReadCalibrationFile(buffer, length, true, nullptr));
    EXPECT_EQ(lgtest::ReadFile(support_ + "/Calibration.txt"), "TEMP 7\n");
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(support_ + "/Calibration.txt.tmp"));
    EXPECT_EQ(Numbers("TEMP"), (std::vector<double>{7}));
    EXPECT_FALSE(ReadCalibrationFile(buffer, length, true, "/nonexistent-folder/Calibration.txt"));
}

}  // namespace
