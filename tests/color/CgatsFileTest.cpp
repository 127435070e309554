// The chart reference reader against LittleCMS's own CGATS parser: on the reference files the
// argyll package ships and on files written here, both must see the same samples with the
// same names and Lab / XYZ values. Grid positions, layouts and the faults of damaged files are
// checked on top.
#include "processing/color/CgatsFile.h"
#include "tests/color/CgatsFixtures.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace lgtest;

const char* const kArgyllRef = "/usr/share/color/argyll/ref";

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct sLcmsDeleter {
    void operator()(void* h) const { cmsIT8Free(h); }
};
using LcmsSheet = std::unique_ptr<void, sLcmsDeleter>;

// One row of LittleCMS's reading: the identifying text and the numeric fields by name.
struct sLcmsRow {
    std::string id;
    std::map<std::string, double> values;
};

// Every data row as LittleCMS reads it, identified by the first of SAMPLE_ID, SAMPLE_NAME or
// SAMPLE_LOC that the format holds (or `idField` when given).
bool ReadWithLcms(const std::string& text, std::vector<sLcmsRow>& rows, const std::string& idField = "")
{
    LcmsSheet sheet(cmsIT8LoadFromMem(nullptr, text.data(), cmsUInt32Number(text.size())));
    if (!sheet)
        return false;
    char** names = nullptr;
    const int fieldCount = cmsIT8EnumDataFormat(sheet.get(), &names);
    int idColumn = -1;
    for (const char* wanted : {idField.c_str(), "SAMPLE_ID", "SAMPLE_NAME", "SAMPLE_LOC"})
        for (int f = 0; f < fieldCount && idColumn < 0 && *wanted != '\0'; ++f)
            if (std::string(names[f]) == wanted)
                idColumn = f;
    const int sets = int(cmsIT8GetPropertyDbl(sheet.get(), "NUMBER_OF_SETS"));
    for (int r = 0; r < sets; ++r) {
        sLcmsRow row;
        const char* id = idColumn >= 0 ? cmsIT8GetDataRowCol(sheet.get(), r, idColumn) : nullptr;
        row.id = id != nullptr ? id : "";
        for (int f = 0; f < fieldCount; ++f)
            row.values[names[f]] = cmsIT8GetDataRowColDbl(sheet.get(), r, f);
        rows.push_back(row);
    }
    return true;
}

const std::string& SampleText(const sCgatsSample& s, const CCgatsFile& file)
{
    static const std::string none;
    const std::optional<std::string>& t = file.UsesSampleNames() ? s.name : s.id;
    return t ? *t : (s.id ? *s.id : none);
}

// Every sample we kept has a LittleCMS row of the same name with the same Lab and XYZ (ours
// scaled to fractions when the file gives percent). Returns how many rows LittleCMS has.
size_t ExpectSameAsLcms(const std::string& text, const CCgatsFile& file, double xyzScale,
                        const std::string& idField = "")
{
    std::vector<sLcmsRow> rows;
    EXPECT_TRUE(ReadWithLcms(text, rows, idField));
    std::map<std::string, const sLcmsRow*> byId;
    for (const sLcmsRow& r : rows)
        byId.emplace(r.id, &r);
    for (const sCgatsSample& s : file.GetSamples()) {
        const std::string& id = SampleText(s, file);
        auto it = byId.find(id);
        if (it == byId.end()) {
            ADD_FAILURE() << "LittleCMS has no row " << id;
            continue;
        }
        const sLcmsRow& r = *it->second;
        if (s.lab) {
            EXPECT_NEAR(s.lab->x, r.values.at("LAB_L"), 1e-9) << id;
            EXPECT_NEAR(s.lab->y, r.values.at("LAB_A"), 1e-9) << id;
            EXPECT_NEAR(s.lab->z, r.values.at("LAB_B"), 1e-9) << id;
        }
        if (s.xyz) {
            EXPECT_NEAR(s.xyz->x, r.values.at("XYZ_X") * xyzScale, 1e-9) << id;
            EXPECT_NEAR(s.xyz->y, r.values.at("XYZ_Y") * xyzScale, 1e-9) << id;
            EXPECT_NEAR(s.xyz->z, r.values.at("XYZ_Z") * xyzScale, 1e-9) << id;
        }
    }
    return rows.size();
}

bool HasArgyll()
{
    return std::filesystem::exists(std::filesystem::path(kArgyllRef) / "ColorChecker.cie");
}

TEST(CgatsFile, ArgyllReferenceFilesReadAsLittleCmsReadsThem)
{
    if (!HasArgyll())
        GTEST_SKIP() << "the argyll package's reference files are not installed (" << kArgyllRef << ")";
    struct sCase {
        const char* file;
        int32_t samples;
        double xyzScale;
        const char* idField;
    };
    const sCase cases[] = {
        {"ColorChecker.cie", 24, 1, ""},
        {"SpyderChecker24.cie", 24, 0.01, ""},
        {"QPcard_201.cie", 30, 0.01, ""},
        {"SpyderChecker.cie", 48, 0.01, ""},
        // Names of two kinds (SAT1 .. NEU8 beside A1 .. D6) read as an IT8-like chart: only
        // what fits its grid is kept.
        {"ColorCheckerPassport.cie", -1, 0.01, "SAMPLE_LOC"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = ReadText(std::filesystem::path(kArgyllRef) / c.file);
        CCgatsFile file(text);
        ASSERT_TRUE(file.Parse());
        const size_t lcmsRows = ExpectSameAsLcms(text, file, c.xyzScale, c.idField);
        if (c.samples >= 0) {
            EXPECT_EQ(file.GetSampleCount(), c.samples);
            EXPECT_EQ(lcmsRows, size_t(c.samples));
        }
        EXPECT_TRUE(file.HasUsableData());
        EXPECT_TRUE(file.GetName().has_value());
    }
    // Letters give the column and the number the row: A01 .. D06 is 4 columns of 6.
    CCgatsFile checker(ReadText(std::filesystem::path(kArgyllRef) / "ColorChecker.cie"));
    ASSERT_TRUE(checker.Parse());
    EXPECT_EQ(*checker.GetName(), "ColorChecker 24");
    int32_t columns = 0, rows = 0;
    ASSERT_TRUE(checker.GetGridSize(columns, rows));
    EXPECT_EQ(columns, 4);
    EXPECT_EQ(rows, 6);
    const sCgatsSample* d6 = checker.FindSample(3, 6);
    ASSERT_NE(d6, nullptr);
    EXPECT_EQ(*d6->id, "D06");
}

TEST(CgatsFile, IT8ChartKeepsItsColourColumnsAndGrayRowGap)
{
    const std::string text = WriteIT8();
    CCgatsFile file(text);
    ASSERT_TRUE(file.Parse());
    EXPECT_EQ(file.GetScheme(), CCgatsFile::kSchemeIT8);
    // GS0 and GS23 lie outside the colour columns 1 to 22 and are dropped.
    EXPECT_EQ(file.GetSampleCount(), 264 + 22);
    EXPECT_EQ(ExpectSameAsLcms(text, file, 1), size_t(264 + 24));
    const sCgatsBounds b = file.GetBounds();
    ASSERT_TRUE(b.valid);
    EXPECT_EQ(b.firstColumn, 1);
    EXPECT_EQ(b.lastColumn, 22);
    EXPECT_EQ(b.firstRow, 0);
    EXPECT_EQ(b.lastRow, 14);
    EXPECT_TRUE(file.HasGrayRowGap());
    EXPECT_TRUE(file.GetTransposition() == false);
    // The walk: the colour rows, then the gray row one column beyond each end.
    CCgatsGridIterator walk(file);
    int32_t c = 0, r = 0, count = 0, grayCount = 0;
    while (walk.Next(c, r)) {
        ++count;
        EXPECT_TRUE(r <= 11 || r == 14) << r;
        grayCount += r == 14;
    }
    EXPECT_EQ(count, 264 + 24);
    EXPECT_EQ(grayCount, 24);
    const sCgatsSample* gray = file.FindSample(5, 14);
    ASSERT_NE(gray, nullptr);
    EXPECT_EQ(*gray->id, "GS5");
}

TEST(CgatsFile, IT8ChartWithDensityPatchesButNoGrayScale)
{
    // Two identifiers without digits among letter-number ones still make the IT8 scheme;
    // the density patches have no position and are dropped.
    std::string text = WriteIT8();
    const size_t gray = text.find("GS0 ");
    text = text.substr(0, gray) + "Dmin " + Lab(98, 0, 0) + "\nDmax " + Lab(3, 0, 0) + "\nEND_DATA\n";
    text.replace(text.find("NUMBER_OF_SETS 288"), 18, "NUMBER_OF_SETS 266");
    CCgatsFile file(text);
    ASSERT_TRUE(file.Parse());
    EXPECT_EQ(file.GetScheme(), CCgatsFile::kSchemeIT8);
    EXPECT_EQ(file.GetSampleCount(), 264);
    EXPECT_FALSE(file.HasGrayRowGap());
    EXPECT_EQ(ExpectSameAsLcms(text, file, 1), 266u);
}

TEST(CgatsFile, NumberedChartIsFoundByItsNeutralBorder)
{
    const std::string text = WriteNumbered();
    CCgatsFile file(text);
    ASSERT_TRUE(file.Parse());
    EXPECT_EQ(ExpectSameAsLcms(text, file, 1), 24u);
    EXPECT_EQ(file.GetScheme(), CCgatsFile::kSchemeNumeric);
    int32_t columns = 0, rows = 0;
    ASSERT_TRUE(file.GetGridSize(columns, rows));
    EXPECT_EQ(columns * rows, 24);
    EXPECT_TRUE(file.HasUsableData());

    // Without a neutral border there is no grid, so no bounds and no parse.
    std::string body;
    for (int32_t i = 0; i < 24; ++i)
        body += std::to_string(i + 1) + " " + Lab(50, 30 + i, 10) + "\n";
    CCgatsFile colourful(Header("SAMPLE_ID LAB_L LAB_A LAB_B", 24) + body + "END_DATA\n");
    EXPECT_FALSE(colourful.Parse());
}

TEST(CgatsFile, PlainTablesPercentXyzAndDecimalCommas)
{
    // A plain table: the header line itself names the fields.
    const std::string plain = WritePlainTable();
    CCgatsFile table(plain);
    ASSERT_TRUE(table.Parse());
    EXPECT_EQ(table.GetSampleCount(), 12);
    // Percent (largest 96.4) becomes fractions.
    const sCgatsSample* b1 = table.FindSample(1, 1);
    ASSERT_NE(b1, nullptr);
    EXPECT_NEAR(b1->xyz->x, 0.964, 1e-12);

    // A largest value of exactly 1 is already a fraction.
    std::string fractions = Header("SAMPLE_ID XYZ_X XYZ_Y XYZ_Z", 4);
    for (const char* id : {"A1", "A2", "B1", "B2"})
        fractions += std::string(id) + " 1 0.5 0.25\n";
    fractions += "END_DATA\n";
    CCgatsFile unscaled(fractions);
    ASSERT_TRUE(unscaled.Parse());
    EXPECT_EQ(unscaled.GetSamples()[0].xyz->x, 1.0);
    EXPECT_EQ(ExpectSameAsLcms(fractions, unscaled, 1), 4u);

    // Decimal commas read as points (LittleCMS reads the point form).
    std::string points = Header("SAMPLE_ID LAB_L LAB_A LAB_B", 4);
    for (const char* id : {"A1", "A2", "B1", "B2"})
        points += std::string(id) + " 51.25 -3.5 0.125\n";
    points += "END_DATA\n";
    std::string commas = points;
    for (size_t p = commas.find("BEGIN_DATA\n"); (p = commas.find('.', p)) != std::string::npos;)
        commas[p] = ',';
    CCgatsFile withCommas(commas);
    ASSERT_TRUE(withCommas.Parse());
    EXPECT_EQ(ExpectSameAsLcms(points, withCommas, 1), 4u);
    EXPECT_EQ(withCommas.GetSamples()[0].lab->x, 51.25);
}

TEST(CgatsFile, DataLineFaults)
{
    struct sCase {
        const char* what;
        const char* lines;
        std::vector<std::string> ids;  // samples kept, in file order
        double secondL;                // L* of the second kept sample
    };
    const sCase cases[] = {
        // A short line is dropped whole; the next line keeps its own values.
        {"too few values", "A1 10 1 1\nA2 20 2\nB1 30 3 3\nB2 40 4 4\n", {"A1", "B1", "B2"}, 30},
        // Values past the last field are lost.
        {"too many values", "A1 10 1 1 99 98\nA2 20 2 2\nB1 30 3 3\nB2 40 4 4\n", {"A1", "A2", "B1", "B2"}, 20},
        // Exponent form is not a number; its line is dropped and leaves nothing behind.
        {"exponent", "A1 10 1 1\nA2 2e1 2 2\nB1 30 3 3\nB2 40 4 4\n", {"A1", "B1", "B2"}, 30},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        CCgatsFile file(Header("SAMPLE_ID LAB_L LAB_A LAB_B", -1) + c.lines + "END_DATA\n");
        ASSERT_TRUE(file.Parse());
        std::vector<std::string> ids;
        for (const sCgatsSample& s : file.GetSamples())
            ids.push_back(*s.id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        ASSERT_GE(file.GetSampleCount(), 2);
        const sCgatsSample* second = nullptr;
        for (const sCgatsSample& s : file.GetSamples())
            if (*s.id == c.ids[1])
                second = &s;
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->lab->x, c.secondL);
        EXPECT_EQ(second->lab->z, c.secondL / 10);
    }
}

TEST(CgatsFile, RepeatedNameEndsTheData)
{
    std::string text = Header("SAMPLE_ID SAMPLE_NAME LAB_L LAB_A LAB_B", 6);
    text += "1 A1 50 1 1\n2 A2 50 1 1\n3 B1 50 1 1\n4 B2 50 1 1\n5 A1 50 1 1\n6 C1 50 1 1\nEND_DATA\n";
    CCgatsFile file(text);
    ASSERT_TRUE(file.Parse());
    EXPECT_EQ(file.GetSampleCount(), 4);
    EXPECT_TRUE(file.UsesSampleNames());
    EXPECT_EQ(file.FindSample(2, 1), nullptr);
}

TEST(CgatsFile, LimitsOfUntrustedFiles)
{
    auto chart = [](const std::string& idOfLast, int32_t sets = 4) {
        return Header("SAMPLE_ID LAB_L LAB_A LAB_B", sets) + "A1 1 1 1\nA2 1 1 1\nB1 1 1 1\n" + idOfLast +
               " 1 1 1\nEND_DATA\n";
    };
    struct sCase {
        const char* what;
        std::string text;
        bool parses;
        int32_t samples;
    };
    const sCase cases[] = {
        {"sets at the limit", chart("B2", 100000), true, 4},
        {"sets over the limit", "NUMBER_OF_SETS 100001\nBEGIN_DATA\nA1 1\nEND_DATA\n", false, 0},
        {"patches over the limit", "PATCHES 99999999999999999999\nBEGIN_DATA\nEND_DATA\n", false, 0},
        {"fields over the limit", "NUMBER_OF_FIELDS 4097\n", false, 0},
        {"count inside a block", "BEGIN_DATA\nNUMBER_OF_SETS 3\nEND_DATA\n", false, 0},
        {"block keyword out of place", "END_DATA_FORMAT\n", false, 0},
        // An identifier too long to place is left out of the grid (dropped by the ordering).
        {"ten digits", chart("B1234567890"), true, 3},
        {"five letters", chart("BBBBB2"), true, 3},
        // A grid of more than 1000 columns is refused.
        {"grid too tall", chart("B2000"), false, 4},
        {"no data block", "CGATS.17\nDESCRIPTOR \"x\"\n", false, 0},
        {"descriptor without a value", chart("B2") + "DESCRIPTOR\n", false, 4},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        CCgatsFile file(c.text);
        EXPECT_EQ(file.Parse(), c.parses);
        EXPECT_EQ(file.GetSampleCount(), c.samples);
    }
}

TEST(CgatsFile, KnownLayoutsClearTheTransposition)
{
    auto letters = [](int32_t column) {
        return std::string(1, char('A' + column));
    };
    // The 24-patch chart with letter columns and numbered rows.
    auto checker = [&](bool swapRedAndBlue) {
        std::string text = Header("SAMPLE_ID LAB_L LAB_A LAB_B", 24);
        for (sPatch p : kChecker) {
            if (swapRedAndBlue && p.row == 2 && (p.column == 0 || p.column == 2)) {
                const sPatch& other = kChecker[p.column == 0 ? 14 : 12];
                p = {p.column, p.row, other.l, other.a, other.b};
            }
            text += letters(p.column) + std::to_string(p.row + 1) + " " + Lab(p.l, p.a, p.b) + "\n";
        }
        return text + "END_DATA\n";
    };
    CCgatsFile known(checker(false));
    ASSERT_TRUE(known.Parse());
    EXPECT_EQ(known.GetKnownLayout(), 0);
    EXPECT_FALSE(known.GetTransposition());
    CCgatsFile swapped(checker(true));
    ASSERT_TRUE(swapped.Parse());
    EXPECT_EQ(swapped.GetKnownLayout(), -1);
    EXPECT_TRUE(swapped.GetTransposition());

    // The 240- and 140-patch charts: neutral frames and patches, and six primaries.
    struct sChart {
        int32_t columns, rows;
        std::vector<int32_t> neutral;
        int32_t primaries[6];
    };
    auto frame = [](int32_t columns, int32_t rows, std::vector<int32_t> extra) {
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c)
                if (r == 0 || c == 0 || r == rows - 1 || c == columns - 1)
                    extra.push_back(r * columns + c);
        return extra;
    };
    const sChart charts[] = {
        {20, 12, frame(20, 12, {88, 89, 90, 91, 108, 109, 110, 111, 128, 129, 130, 131, 148, 149, 150, 151}),
         {118, 98, 78, 218, 198, 178}},
        {14, 10, frame(14, 10, {60, 61, 62, 63, 64, 65}), {48, 47, 46, 51, 50, 49}},
    };
    const double primaries[6][3] = {{54, 80, 67}, {88, -86, 83}, {32, 79, -108},
                                    {91, -48, -14}, {60, 98, -61}, {97, -22, 94}};
    for (size_t k = 0; k < 2; ++k) {
        const sChart& c = charts[k];
        std::map<int32_t, std::string> values;
        for (int32_t i = 0; i < c.columns * c.rows; ++i)
            values[i] = Lab(50, 20, 25);
        for (int32_t i : c.neutral)
            values[i] = Lab(50, 0.5, -0.5);
        for (int32_t j = 0; j < 6; ++j)
            values[c.primaries[j]] = Lab(primaries[j][0], primaries[j][1], primaries[j][2]);
        std::string text = Header("SAMPLE_ID LAB_L LAB_A LAB_B", c.columns * c.rows);
        for (const auto& [i, lab] : values)
            text += letters(i % c.columns) + std::to_string(i / c.columns + 1) + " " + lab + "\n";
        CCgatsFile file(text + "END_DATA\n");
        ASSERT_TRUE(file.Parse());
        EXPECT_EQ(file.GetKnownLayout(), int32_t(k + 1));
        EXPECT_FALSE(file.GetTransposition());
    }
}

TEST(CgatsFile, OrientationTurnsPositionsAndBounds)
{
    std::string text = Header("SAMPLE_ID LAB_L LAB_A LAB_B", 6);
    // Three columns (A to C) of two rows (1 and 2).
    for (const char* id : {"A1", "B1", "C1", "A2", "B2", "C2"})
        text += std::string(id) + " 50 1 1\n";
    CCgatsFile grid(text + "END_DATA\n");
    ASSERT_TRUE(grid.Parse());
    const sCgatsSample& c1 = grid.GetSamples()[2];
    ASSERT_EQ(*c1.id, "C1");
    struct sCase {
        int32_t orientation;
        int32_t column, row;
        int32_t lastColumn, lastRow;
    };
    // C1 is (2, 1) with columns 0..2 and rows 1..2.
    const sCase cases[] = {
        {0, 2, 1, 2, 2}, {90, 1, 2, 1, 2}, {180, 0, 1, 2, 1}, {270, 0, 0, 1, 2}, {360, 1, 2, 2, 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.orientation);
        grid.SetOrientation(c.orientation);
        int32_t column = -1, row = -1;
        ASSERT_TRUE(grid.GetSamplePosition(c1, column, row));
        EXPECT_EQ(column, c.column);
        EXPECT_EQ(row, c.row);
        const sCgatsBounds b = grid.GetBounds();
        EXPECT_EQ(b.lastColumn, c.lastColumn);
        EXPECT_EQ(b.lastRow, c.lastRow);
        EXPECT_EQ(grid.FindSample(c.column, c.row), &c1);
    }
}

TEST(CgatsFile, SampleColoursFromEachSource)
{
    std::string text = Header("SAMPLE_ID XYZ_X XYZ_Y XYZ_Z", 4);
    text += "A1 0.96422 1 0.82521\nA2 0.0 0.0 0.0\nB1 0.5 0.5 0.5\nB2 0.9 0 0\nEND_DATA\n";
    CCgatsFile file(text);
    ASSERT_TRUE(file.Parse());
    CVector3 rgb;
    ASSERT_TRUE(file.GetSampleColor(file.GetSamples()[0], rgb));
    // D50 white is the working space's white; out-of-range values are clamped.
    EXPECT_NEAR(rgb.x, 1, 1e-3);
    EXPECT_NEAR(rgb.y, 1, 1e-3);
    EXPECT_NEAR(rgb.z, 1, 1e-3);
    sCgatsSample lab;
    lab.lab = CVector3(100, 0, 0);
    ASSERT_TRUE(file.GetSampleColor(lab, rgb));
    EXPECT_NEAR(rgb.y, 1, 1e-3);
    // A flat 50 % spectrum is a mid gray.
    sCgatsSample spectrum;
    for (int32_t w = 380; w <= 730; w += 10) {
        spectrum.spectral.push_back(50);
        spectrum.wavelengths.push_back(w);
    }
    ASSERT_TRUE(file.GetSampleColor(spectrum, rgb));
    EXPECT_NEAR(rgb.x, 0.5, 0.02);
    EXPECT_NEAR(rgb.y, 0.5, 0.02);
    EXPECT_NEAR(rgb.z, 0.5, 0.02);
    // Out of the working space's gamut: clamped.
    ASSERT_TRUE(file.GetSampleColor(*file.FindSample(1, 2), rgb));
    EXPECT_EQ(rgb.x, 1);
    EXPECT_EQ(rgb.y, 0);
    // Uneven spacing takes the built-in response through its filter, unclamped: at 550 nm
    // the filter weighs 0.91, beyond it the weight falls linearly to 0.00001 at 700 nm.
    sCgatsSample uneven;
    uneven.spectral = {100, 100, 50};
    uneven.wavelengths = {550, 600, 620};
    ASSERT_TRUE(file.GetSampleColor(uneven, rgb));
    const double f600 = 0.91 + (0.00001 - 0.91) * 50 / 150, f620 = 0.91 + (0.00001 - 0.91) * 70 / 150;
    const double r620[3] = {37 + 0.4 * (24 - 37), 10 + 0.4 * (3 - 10), 2 + 0.4 * (2.2 - 2)};
    EXPECT_NEAR(rgb.x, 0.91 * 5 + f600 * 37 + 0.5 * f620 * r620[0], 1e-9);
    EXPECT_NEAR(rgb.y, 0.91 * 25 + f600 * 10 + 0.5 * f620 * r620[1], 1e-9);
    EXPECT_NEAR(rgb.z, 0.91 * 3.5 + f600 * 2 + 0.5 * f620 * r620[2], 1e-9);
    sCgatsSample none;
    EXPECT_FALSE(file.GetSampleColor(none, rgb));
}

}  // namespace
