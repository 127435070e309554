/*
 * Checks a four-output CCD correction with small synthetic calibration blocks, from sample
 * conversion and plane decoding to the copy kept on disk and the engine that builds the
 * correction. The blocks come from CcdBlock and go either through a memory stream into a
 * correction object or through the store function into a file named by serial number. The file
 * tests share the application support folder, so their fixture empties it first. A file has to be
 * stored before its header can be read or its planes loaded into a cache.
 */
#include "processing/rawcorrection/QuadCcdCorrection.h"

#include "core/foundation/StreamDirectMemory.h"
#include "platform/paths/Paths.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "support/CalibrationBlockBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using lgtest::CalibrationBlockBuilder;

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values)
{
    // Splits each word into four bytes, lowest first, so 472 (0x1D8) becomes D8 01 00 00 whatever
    // the byte order of the host.
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// A four-output CCD block of 4 x 2 pixels with three planes: every gain pair (5, -3), every
// dark pair (1, -1), offsets 0..7; padded so that its planes are read.
std::vector<uint8_t> CcdBlock(uint32_t serial, size_t padding = 140000)
{
    CalibrationBlockBuilder b(30, 4, 2);
    b.Set32(12, serial).Set16(66, 12).Set16(162, 32768).Set16(164, 4);
    // Plane block (44 bytes at 428), rows from 472.
    b.AddBytes(92, U32s({3, 12, 12, 8, 8, 472, 488, 504, 0, 0, 4}));
    // Samples are packed as 12 bits, high bits first: 00 5F FD splits into 0x005 and 0xFFD, which
    // is 5 and -3 in two's complement. Six bytes hold the four samples and two zeros fill the row
    // to 8.
    const std::vector<uint8_t> gainRow = {0x00, 0x5F, 0xFD, 0x00, 0x5F, 0xFD, 0, 0};
    const std::vector<uint8_t> darkRow = {0x00, 0x1F, 0xFF, 0x00, 0x1F, 0xFF, 0, 0};
    for (int y = 0; y < 2; ++y)
        b.AddBytes(0, gainRow);
    for (int y = 0; y < 2; ++y)
        b.AddBytes(0, darkRow);
    b.AddBytes(0, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7});  // row y at 504 + 3 + 4y
    b.AddBytes(0, std::vector<uint8_t>(padding, 0));
    return b.Bytes();
}

TEST(QuadCcdCorrection, WorkingFormConversions)
{
    // The four highest raw codes become the saturation marker 0x8001. Other values are halved, so
    // 0xFFFB (65531) gives 32765, or 0x7FFD.
    const uint16_t raw[] = {0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF, 0xFFFB, 1000};
    int16_t working[6];
    RawToWorking(raw, working, 6);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(uint16_t(working[i]), 0x8001) << i;
    EXPECT_EQ(working[4], 0x7FFD);
    EXPECT_EQ(working[5], 500);

    // The curve has steps of 2 up to code 4095, of 4 from 4096 to 6143 and of 8 at 7000. Code 6143
    // gives 8192 + 4 * 2047 = 16380.
    int16_t companded[] = {int16_t(0xFFFF), 0x1FFF, 6143, 4095, 4096, 7000};
    CompandedToWorking(companded, 6);
    EXPECT_EQ(uint16_t(companded[0]), 0x8001) << "8191 whatever the upper bits";
    EXPECT_EQ(uint16_t(companded[1]), 0x8001);
    EXPECT_EQ(companded[2], 16380);
    EXPECT_EQ(companded[3], 8190);
    EXPECT_EQ(companded[4], 8192);
    EXPECT_EQ(companded[5], 2 * (4 * 7000 - 16384));

    // Ordinary values leave as 2 * v + 512, so 100 gives 712 and -257 is clamped to 0. 32512 would
    // reach 65536 and stops at 0xFFFE, which keeps 0xFFFF for the saturation marker; the dump form
    // below lets it go up to 65535.
    int16_t values[] = {32512, -257, -256, 0, int16_t(0x8001), int16_t(0x8002), int16_t(0xA000), int16_t(0x8008), 100};
    uint16_t out[9];
    WorkingToOutput(values, out, 9);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 9),
              (std::vector<uint16_t>{0xFFFE, 0, 0, 512, 0xFFFF, 0xFFFE, 0, 0x8008, 712}));
    WorkingToDump(values, out, 9);
    EXPECT_EQ(out[0], 65535);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[4], 0xFFFF);
    EXPECT_EQ(out[8], 712);
}

TEST(QuadCcdCorrection, PlanesAreReadFromALongEnoughBlock)
{
    std::vector<uint8_t> bytes = CcdBlock(77);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CQuadCcdCorrection ccd(stream);
    const sQuadCcdData& data = ccd.GetData();
    EXPECT_EQ(ccd.GetPlaneBlock().planeCount, 3u);
    // 32788 is 32768 + 4 * 5 and 32756 is 32768 - 4 * 3, with the base and factor set at 162 and
    // 164. The dark values 1 and -1 come out multiplied by 16.
    EXPECT_EQ(data.gainPlane, (std::vector<uint16_t>{32788, 32756, 32788, 32756, 32788, 32756, 32788, 32756}));
    EXPECT_EQ(data.darkCurrentPlane, (std::vector<int16_t>{16, -16, 16, -16, 16, -16, 16, -16}));
    EXPECT_EQ(data.offsetPlane, (std::vector<int8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ccd.GetCorrectionFlags(), 0x5FEu);

    // Just the padding differs from the block above, so the length alone decides whether planes
    // are read.
    std::vector<uint8_t> shortBlock = CcdBlock(77, 1000);
    CStreamDirectMemory shortStream(shortBlock.data(), shortBlock.size());
    CQuadCcdCorrection without(shortStream);
    EXPECT_TRUE(without.GetData().gainPlane.empty()) << "the plane block lies past the stream's end";
}

class CcdFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The error code overload keeps a folder that does not exist yet from throwing.
        std::error_code ec;
        std::filesystem::remove_all(Paths::ApplicationSupportFolder(), ec);
    }
};

TEST_F(CcdFiles, IdenticalStoreWritesOnceAndAnyChangeRewrites)
{
    std::vector<uint8_t> bytes = CcdBlock(4242);
    ASSERT_TRUE(StoreCcdCalibrationFile(bytes));
    const std::string path = CcdCalibrationPath(4242);
    ASSERT_EQ(std::filesystem::file_size(path), bytes.size());
    const auto written = std::filesystem::last_write_time(path);
    // The time is moved back an hour so that a rewrite would show even where file times are
    // coarse. It is then read back, as the file system may round what was set.
    std::filesystem::last_write_time(path, written - std::chrono::hours(1));
    const auto marked = std::filesystem::last_write_time(path);
    EXPECT_FALSE(StoreCcdCalibrationFile(bytes)) << "the same bytes are not written again";
    EXPECT_EQ(std::filesystem::last_write_time(path), marked);

    // A comparison of the header alone would miss this change in the last byte.
    bytes[bytes.size() - 1] = 9;  // beyond the first 512 bytes
    EXPECT_TRUE(StoreCcdCalibrationFile(bytes));
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, bytes);

    CStreamDirectMemory stream(bytes.data(), bytes.size());
    EXPECT_FALSE(StoreCcdCalibrationFileFromStream(stream)) << "the stream form compares the same way";
    EXPECT_EQ(stream.GetPosition(), 0u);

    // The header still states the full length while 600 bytes are passed.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 600);
    EXPECT_FALSE(StoreCcdCalibrationFile(cut)) << "a length past the bytes given";
    std::vector<uint8_t> bad = bytes;
    bad[32] = 5;  // version 5
    EXPECT_FALSE(StoreCcdCalibrationFile(bad));
}

TEST_F(CcdFiles, CalibrationHeaderOfAStoredBack)
{
    uint8_t buffer[512];
    // The fill pattern proves that a failed read clears the buffer itself, so a caller never sees
    // stale bytes.
    std::memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_FALSE(ReadCcdCalibrationHeader(buffer, 31337));
    EXPECT_TRUE(std::all_of(buffer, buffer + 512, [](uint8_t b) { return b == 0; }));

    std::vector<uint8_t> bytes = CcdBlock(31337);
    ASSERT_TRUE(StoreCcdCalibrationFile(bytes));
    ASSERT_TRUE(ReadCcdCalibrationHeader(buffer, 31337));
    EXPECT_TRUE(std::equal(buffer, buffer + 512, bytes.begin()));
}

TEST_F(CcdFiles, LoadTakesTheFileOnceThenTheCache)
{
    // With so little padding the constructor finds no planes, so the eight gain values seen after
    // the load must have come from the file.
    std::vector<uint8_t> bytes = CcdBlock(555, 1000);
    ASSERT_TRUE(StoreCcdCalibrationFile(bytes));
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CQuadCcdCorrection ccd(stream);
    ASSERT_TRUE(ccd.GetData().gainPlane.empty()) << "too short for the planes in the stream";

    // Serial 555 has a file, yet without a cache to hold the entry the load is refused.
    EXPECT_FALSE(ccd.LoadCcdCalibration(555, nullptr));
    EXPECT_FALSE(ccd.LoadCcdCalibration(556, nullptr));
    tQuadCcdCache cache;
    EXPECT_FALSE(ccd.LoadCcdCalibration(556, &cache)) << "no file";
    ASSERT_TRUE(ccd.LoadCcdCalibration(555, &cache));
    ASSERT_NE(cache, nullptr);
    EXPECT_FALSE(ccd.OwnsBuffers());
    EXPECT_EQ(ccd.GetData().gainPlane.size(), 8u) << "the file's planes";
    EXPECT_EQ(ccd.GetData().noiseTable.size(), kQuadCcdNoiseTableLength);
    // The address is compared, not the contents, because equal contents could also come from a
    // second read of the file.
    const sQuadCcdData* shared = &ccd.GetData();
    CQuadCcdCorrection other(stream);
    ASSERT_TRUE(other.LoadCcdCalibration(555, &cache));
    EXPECT_EQ(&other.GetData(), shared) << "the second load borrows the cached entry";

    // A file that does not hold the whole calibration of its back is not used.
    const std::string renamed = CcdCalibrationPath(557);
    std::filesystem::copy_file(CcdCalibrationPath(555), renamed);
    // An empty cache forces the file to be read; the entry already held in the first one could
    // otherwise answer for 555.
    tQuadCcdCache fresh;
    EXPECT_FALSE(ccd.LoadCcdCalibration(557, &fresh)) << "serial and name differ";
    std::filesystem::resize_file(CcdCalibrationPath(555), bytes.size() - 10);
    EXPECT_FALSE(ccd.LoadCcdCalibration(555, &fresh)) << "length and file size differ";
}

TEST(QuadCcdCorrection, NoiseTableHasItsStandardDeviation)
{
    std::vector<uint8_t> bytes = CcdBlock(1, 10);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CQuadCcdCorrection ccd(stream);
    ccd.BuildNoiseTable();
    const std::vector<int8_t>& table = ccd.GetData().noiseTable;
    ASSERT_EQ(table.size(), kQuadCcdNoiseTableLength);
    // The variance is the mean square less the squared mean, and the 2 percent tolerance accepts
    // deviations from 15.68 to 16.32.
    double sum = 0, squares = 0;
    for (int8_t v : table) {
        sum += v;
        squares += double(v) * v;
    }
    const double n = double(table.size()), mean = sum / n;
    const double sd = std::sqrt(squares / n - mean * mean);
    EXPECT_NEAR(sd, 16.0, 16.0 * 0.02);
    EXPECT_NEAR(mean, 0.0, 0.5);
}

TEST(QuadCcdCorrection, EngineBuildsItForQuadSensorsAndTakesItsNoise)
{
    std::vector<uint8_t> bytes = CcdBlock(9);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    RawCorrection::CQubrixQFCalibration engine(stream, bytes.size(), 0, nullptr, 0);
    ASSERT_NE(engine.GetCcdCalibration(), nullptr);
    EXPECT_EQ(engine.GetCcdCalibration()->GetData().gainPlane.size(), 8u);
    // The zero must switch the noise off altogether; a plain root of the squares would still give
    // about 5.
    engine.GetCcdCalibration()->SetNoiseLevels({3, 4, 0, 1});
    CRawCorrection& rc = engine.GetRawCorrection();
    rc.SetNoiseFromCalibration(*engine.GetCcdCalibration());
    EXPECT_EQ(rc.GetNoiseLevel(), 0) << "one quadrant without noise";
    // The four levels combine as the root of their squares: 9 + 16 + 144 + 7056 = 7225, which is
    // 85 squared.
    engine.GetCcdCalibration()->SetNoiseLevels({3, 4, 12, 84});
    rc.SetNoiseFromCalibration(*engine.GetCcdCalibration());
    EXPECT_EQ(rc.GetNoiseLevel(), 85);
}

}  // namespace
