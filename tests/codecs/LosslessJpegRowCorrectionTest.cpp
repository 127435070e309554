// The row correction of damaged selection-value-8 streams under the debug key
// "CorrectLossLessImage": streams the writer codes from images with dark edge columns, a
// bit flipped inside one row (the incremental writer's position after each row tells where
// that row's bytes lie), decoded with and without the key.
#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "codecs/CodecTestImages.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kKey = "CorrectLossLessImage";

// A capture-like frame: dark columns at both edges (about 150, a little noise) and a
// textured bright picture between them (a gradient, the CFA's colours, and every third
// column pair brighter), whose rows of each colour are alike. Where a damaged stream's
// samples leave the rows above, the texture shows it within a few columns.
std::vector<uint16_t> DarkEdgedImage(int width, int height, int darkColumns, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<uint16_t> v(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double s;
            if (x < darkColumns || x >= width - darkColumns)
                s = 150 + 6 * noise(rng);
            else
                s = 1500 + 1500.0 * x / width + 600.0 * y / height + 400.0 * ((x & 1) ^ (y & 1)) +
                    (x / 2 % 3 == 0 ? 2500 : 0) + 25 * noise(rng);
            v[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(s);
        }
    return v;
}

constexpr int kWidth = 320, kHeight = 64;

struct sStream {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> rowEnd;  // write position after each row
};

// The incremental writer's stream, with the position after each row.
sStream EncodeByRows(const std::vector<uint16_t>& image, int width, int height)
{
    CLosslessJpegWriter writer(static_cast<uint16_t>(width), static_cast<uint16_t>(height), image.data(), 8, 1);
    sStream s;
    s.bytes.assign(image.size() * 4 + 4096, 0);
    writer.BeginEncode(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), false);
    for (int row = 0; row < height; ++row)
        s.rowEnd.push_back(writer.EncodeAvailable(static_cast<uint32_t>(row + 1)));
    s.bytes.resize(s.rowEnd.back());
    return s;
}

void SetKey(bool on)
{
    if (on)
        gDebugManager->SetValue(kKey, false, 1);
    else
        gDebugManager->RemoveKey(kKey, false);
}

std::vector<uint16_t> Decode(CLosslessJpegReader& reader, const std::vector<uint8_t>& stream, bool key)
{
    SetKey(key);
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    std::vector<uint16_t> out(static_cast<size_t>(kWidth) * kHeight);
    reader.SetOutputEnd(out.data() + out.size());
    reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
    SetKey(false);
    return out;
}

std::vector<uint16_t> Decode(const std::vector<uint8_t>& stream, bool key)
{
    CLosslessJpegReader reader;
    return Decode(reader, stream, key);
}

bool RowsEqual(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int from, int to)
{
    return std::equal(a.begin() + static_cast<ptrdiff_t>(from) * kWidth,
                      a.begin() + static_cast<ptrdiff_t>(to) * kWidth, b.begin() + static_cast<ptrdiff_t>(from) * kWidth);
}

// The stream with the first bit flipped, from a fraction of row r's bytes on, whose damage
// the plain decoder carries past the row (most flips of additional bits only shift one
// sample and the rest of its row).
std::vector<uint8_t> DamagedInRow(const sStream& s, const std::vector<uint16_t>& image, int row, double at)
{
    const uint32_t start = s.rowEnd[static_cast<size_t>(row) - 1], end = s.rowEnd[static_cast<size_t>(row)];
    for (int step = 0; step < 256; ++step) {
        std::vector<uint8_t> d = s.bytes;
        d[start + static_cast<size_t>((end - start) * at) + static_cast<size_t>(step / 8)] ^=
            static_cast<uint8_t>(1u << (step % 8));
        if (!RowsEqual(Decode(d, false), image, row + 1, kHeight))
            return d;
    }
    ADD_FAILURE() << "no flip in row " << row << " shifts the codes";
    return s.bytes;
}

// The columns the correction of row r reported: the defect and where decoding picked up.
bool Resynchronised(int row, int& defect, int& column)
{
    const std::string prefix = "CLosslessJpegReader::DecodePredictor8(" + std::to_string(row) + ") defect at column ";
    for (const std::string& line : gDebugManager->GetLogLines())
        if (line.find(prefix) != std::string::npos &&
            std::sscanf(line.c_str() + line.find(prefix) + prefix.size(), "%d resynchronised at column %d", &defect,
                        &column) == 2)
            return true;
    return false;
}

bool DefectReported(int row)
{
    return lgtest::LogContains("CLosslessJpegReader::DecodePredictor8(" + std::to_string(row) + ") defect");
}

const std::vector<uint16_t>& Image()
{
    static const std::vector<uint16_t> image = DarkEdgedImage(kWidth, kHeight, 40, 5);
    return image;
}

const sStream& Stream()
{
    static const sStream stream = EncodeByRows(Image(), kWidth, kHeight);
    return stream;
}

class LosslessJpegRowCorrection : public testing::Test {
protected:
    void SetUp() override { gDebugManager->ClearLogLines(); }
    void TearDown() override { SetKey(false); }
};

TEST_F(LosslessJpegRowCorrection, DamagedRowsFrom31OnAreResynchronisedAndRepaired)
{
    ASSERT_EQ(Decode(Stream().bytes, true), Image()) << "an undamaged stream is left alone";
    EXPECT_FALSE(lgtest::LogContains("defect"));
    for (int row : {31, 40, 50}) {
        for (double at : {0.2, 0.35, 0.5}) {
            SCOPED_TRACE(testing::Message() << "row " << row << " at " << at);
            std::vector<uint8_t> damaged = DamagedInRow(Stream(), Image(), row, at);
            gDebugManager->ClearLogLines();
            std::vector<uint16_t> fixed = Decode(damaged, true);
            int defect = -1, n = -1;
            ASSERT_TRUE(Resynchronised(row, defect, n));
            EXPECT_TRUE(RowsEqual(fixed, Image(), 0, row));
            EXPECT_TRUE(RowsEqual(fixed, Image(), row + 1, kHeight)) << "the rows after the damaged one";
            // Row r: the flip lies at most two columns before the defect column; the stretch
            // from there to n is interpolated from the rows around, and the rest decoded
            // again from the bit the search found.
            const uint16_t* got = fixed.data() + static_cast<size_t>(row) * kWidth;
            const uint16_t* want = Image().data() + static_cast<size_t>(row) * kWidth;
            int first = 0;
            while (first < kWidth && got[first] == want[first])
                ++first;
            EXPECT_GE(first, defect - 2);
            for (int x = defect; x < kWidth; ++x)
                ASSERT_LE(std::abs(got[x] - want[x]), x < n ? 1500 : 2) << "column " << x;
        }
    }
}

TEST_F(LosslessJpegRowCorrection, WithoutTheKeyADamagedStreamDecodesAsThePlainDecoderDoes)
{
    std::vector<uint8_t> damaged = DamagedInRow(Stream(), Image(), 40, 0.35);
    std::vector<uint16_t> plain = Decode(damaged, false);
    EXPECT_FALSE(RowsEqual(plain, Image(), 40, kHeight));
    // The correction's state stays with the reader through Reset; without the key it
    // changes nothing.
    CLosslessJpegReader reader;
    std::vector<uint16_t> fixed = Decode(reader, damaged, true);
    EXPECT_NE(fixed, plain);
    reader.Reset();
    EXPECT_EQ(Decode(reader, damaged, false), plain);
}

TEST_F(LosslessJpegRowCorrection, Row30IsFoundButNotResynchronised)
{
    std::vector<uint8_t> damaged = DamagedInRow(Stream(), Image(), 30, 0.35);
    EXPECT_EQ(Decode(damaged, true), Decode(damaged, false));
    EXPECT_TRUE(lgtest::LogContains("CLosslessJpegReader::DecodePredictor8(30) defect at column"));
    EXPECT_TRUE(lgtest::LogContains("not resynchronised"));
}

TEST_F(LosslessJpegRowCorrection, FramesWithoutDarkEdgesOrWithBrightLeftColumnsNeverTrigger)
{
    struct sCase {
        const char* name;
        int darkColumns;
        bool brightLeftInRow;
    };
    // The dark count of an edge reaches to its third bright column, rounded up to even: six
    // dark columns count 10, below the 11 needed.
    const sCase cases[] = {{"SixDarkColumns", 6, false}, {"LeftColumnsBrightInTheDamagedRow", 40, true}};
    const int row = 40;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> image = DarkEdgedImage(kWidth, kHeight, c.darkColumns, 5);
        if (c.brightLeftInRow)
            std::fill_n(image.begin() + static_cast<ptrdiff_t>(row) * kWidth, 40, uint16_t{1000});
        sStream s = EncodeByRows(image, kWidth, kHeight);
        std::vector<uint8_t> damaged = DamagedInRow(s, image, row, 0.35);
        gDebugManager->ClearLogLines();
        EXPECT_EQ(Decode(damaged, true), Decode(damaged, false));
        EXPECT_FALSE(DefectReported(row));
        if (c.darkColumns < 11) {
            EXPECT_FALSE(lgtest::LogContains("defect")) << "no row is ever examined";
        }
    }
}

TEST_F(LosslessJpegRowCorrection, BandDecodesReadOnlyTheirOwnRows)
{
    // Bands of 16 rows, each in an output of its own that ends with the band: the
    // statistics and the search cannot reach 20 rows back, so nothing is corrected.
    std::vector<uint8_t> damaged = DamagedInRow(Stream(), Image(), 40, 0.35);
    std::vector<uint16_t> plain = Decode(damaged, false);
    SetKey(true);
    CLosslessJpegReader reader;
    reader.SetInputBuffer(damaged.data(), static_cast<uint32_t>(damaged.size()));
    ASSERT_EQ(reader.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1), 0);
    std::vector<uint16_t> bands;
    for (int band = 0; band < kHeight / 16; ++band) {
        auto out = std::make_unique<uint16_t[]>(16 * kWidth);
        reader.SetOutputEnd(out.get() + 16 * kWidth);
        EXPECT_EQ(reader.Decode(out.get(), CLosslessJpegReader::kDecodeContinue, 16), (band + 1) * 16 * kWidth);
        bands.insert(bands.end(), out.get(), out.get() + 16 * kWidth);
    }
    SetKey(false);
    EXPECT_EQ(bands, plain);
}

// Cancels from the n-th question on.
class CancelFrom : public CProgress {
public:
    explicit CancelFrom(int n) : n_(n) {}
    bool IsCancelled() override { return ++asked_ >= n_; }

private:
    int n_;
    int asked_ = 0;
};

TEST_F(LosslessJpegRowCorrection, TheBitSearchStopsWhenCancelled)
{
    // The decoder asks at rows 7, 23 and 39; the search of row 40 asks next.
    std::vector<uint8_t> damaged = DamagedInRow(Stream(), Image(), 40, 0.35);
    for (bool key : {false, true}) {
        SCOPED_TRACE(key ? "with the key" : "without");
        CLosslessJpegReader reader;
        CancelFrom progress(4);
        progress.Start(1000, "");
        reader.SetProgress(&progress);
        SetKey(key);
        std::vector<uint16_t> out(static_cast<size_t>(kWidth) * kHeight);
        reader.SetInputBuffer(damaged.data(), static_cast<uint32_t>(damaged.size()));
        reader.SetOutputEnd(out.data() + out.size());
        EXPECT_EQ(reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1), -1);
        EXPECT_EQ(reader.GetDecodedCount(), (key ? 40 : 55) * kWidth);
        SetKey(false);
    }
}

}  // namespace
