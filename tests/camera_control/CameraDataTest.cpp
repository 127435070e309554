// The camera data of a shot over captures written by the raw file writer: the calibration
// tags with stand-ins of the calibration engine and the colour matrix, the preview and
// thumbnail as libtiff and exiftool read them, the correction run's chunks and refusals, the
// stored pixels as LibRaw decodes them, the seam step, the black-noise estimate and the
// reprocessing of a stored capture through the raw file layer.
#include "camera/control/CameraData.h"
#include "camera/control/CameraServices.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/codecs/TaskCaptureCompressor.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/PreviewDecimator.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "processing/rawcorrection/TaskRawCorrection.h"
#include "camera/control/CalibrationEngine.h"
#include "core/foundation/ThreadMessage.h"
#include "support/CalibrationBlockBuilder.h"
#include "AddingCalibration.h"
#include "codecs/CodecTestImages.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "image/ImageTestSupport.h"
#include "core/foundation/Task.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <array>
#include <fstream>
#include <cmath>
#include <numeric>
#include <cstring>
#include <random>
#include <thread>

namespace {

using CameraControl::CCameraData;
using Data = CRawImageFileData;
using namespace TiffTags;

// Joins the kept log lines into one text for failure messages. It is streamed into assertions, and
// the stream operands of a gtest assertion are evaluated when the assertion fails, so a passing
// run does not pay for it.
std::string LogText()
{
    std::string all;
    for (const std::string& line : gDebugManager->GetLogLines())
        all += line + "\n";
    return all;
}

// The shell's "command -v" prints where a command was found and prints nothing for an unknown one,
// so empty output means the tool is missing. Tests ask this before the part that needs the tool
// and skip from there.
bool HaveTool(const char* name)
{
    return !TiffTest::RunTool(std::string("command -v ") + name).empty();
}

// A calibration engine of which only what the camera data reads is real: its 'GAIN' header
// fields, its gains and its noise levels.
class CStandInEngine : public CameraControl::CQubrixQFCalibration {
public:
    // Builds a 512-byte header of zeros and then fills in single fields. Every field not set here
    // reads as 0, which matters for the 32-bit field at byte 96: while it is 0 the diffusion step
    // counts as having no data.
    CStandInEngine()
    {
        header.assign(512, 0);
        std::memcpy(header.data(), "GAIN", 4);
        Put16(32, 6);   // version
        Put16(66, 14);  // sensor type
        Put16(396, 65); // back type: IR filter 105
        header[196] = 7;
    }
    // Copies the value in host byte order, as the header is read from memory and not from a file.
    // There is no range check, so offset + 2 must stay within the 512 bytes.
    void Put16(uint32_t offset, uint16_t v) { std::memcpy(header.data() + offset, &v, 2); }
    // Clearing valid turns the answer into a null pointer, which is how a test plays a calibration
    // without a usable header while the object itself still exists.
    const uint8_t* GetHeaderConst() const override { return valid ? header.data() : nullptr; }
    double GetSensitivityGain() const override { return 1.25; }
    // The three values are exact binary fractions, so they survive storing and exiftool can be
    // expected to print them as plain 0.5 1 0.75.
    bool GetAnalogBalance(double balance[3]) const override
    {
        balance[0] = 0.5;
        balance[1] = 1;
        balance[2] = 0.75;
        return true;
    }
    // A 64-bit word. Its low 32 bits end up as the destination's raw correction, its upper half as
    // the correction info, and bit 32 gives an output black of 512.
    uint64_t GetCorrectionWord() const override { return correctionWord; }
    // Answers with the flag and leaves the samples alone, so pixel comparisons do not depend on a
    // dark pass.
    bool RunDarkPass(uint16_t*, int32_t, int32_t, double, double) override { return darkPass; }

    std::vector<uint8_t> header;
    bool valid = true;
    uint64_t correctionWord = 0;
    bool darkPass = true;
};

// Raw holds the samples that went in, in host order, and is kept apart from the bytes because a
// run gets a writable pointer to those and may change them. Both header and bytes are lent to the
// camera data, so the struct has to outlive the run.
struct sSource {
    std::vector<uint16_t> raw;
    std::vector<uint8_t> bytes;  // the capture as written
    std::unique_ptr<CRawTiffHeader> header;
};

// A capture written by the raw file writer and read back as a fetched capture's header over
// its bytes. White level, crop and sensor type as given.
sSource WriteSource(const std::string& path, int width, int height, int whiteLevel, int sensorType,
                    bool bigEndian = true)
{
    sSource s;
    CaptureTest::sCapture c;
    c.width = width;
    c.height = height;
    c.previewIfd = false;
    c.gps = false;
    s.raw = CaptureTest::BayerImage(width, height, 3);
    auto h = CaptureTest::MakeCapture(c, s.raw);
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensorType, kTypeShort);
    // The last value is in 1/256 degree: 30 degrees are stored as 30 * 256 = 7680. The first is
    // the exposure time in milliseconds.
    const int32_t timing[7] = {125, 0, 0, 0, 0, 0, 30 * 256};  // 125 ms at 30 degrees
    Data::SetExposureTimingVariables(h.get(), timing);
    // A white level of 0 means that the caller leaves the fixture's own setting as it is.
    if (whiteLevel > 0)
        Data::SetWhiteLevel(h.get(), uint16_t(whiteLevel));
    // The crop covers the full image, so a preview size worked out from the crop follows directly
    // from the width and height passed in.
    Data::SetRawCrop(h.get(), CXRect(0, 0, width, height));
    {
        // The inner block ends the life of the output object before the path is read back, so no
        // written data can still be waiting in it when the bytes are loaded.
        auto out = CaptureTest::NewFile(path, bigEndian);
        EXPECT_TRUE(CaptureTest::WriteCapture(*h, *out, false));
    }
    std::string file = lgtest::ReadFile(path);
    s.bytes.assign(file.begin(), file.end());
    CStreamDirectMemory stream(s.bytes.data(), s.bytes.size());
    // The stream has to swap exactly when the file was written big-endian; otherwise the tag
    // numbers and counts would be read with their bytes reversed.
    stream.SetSwap(bigEndian);
    s.header = std::make_unique<CRawTiffHeader>();
    EXPECT_TRUE(s.header->ReadHeader(stream, false, false));
    // Handing the struct out by move keeps the vector's storage at the same address, so a pointer
    // taken into the bytes while reading the header does not go stale here.
    return s;
}

// ASSERT_TRUE leaves the function it stands in, so the helper must return void, and after a failed
// write the calling test still goes on. The file is written big-endian, which the byte patterns
// expected from tiffdump rely on.
void WriteDestination(CRawTiffHeader& header, const std::string& path)
{
    auto out = CaptureTest::NewFile(path, true);
    ASSERT_TRUE(header.WriteTo(*out));
}

// Gtest builds a new fixture object for each test, so each one works in its own temporary folder.
// Settings that live outside the object are put back by TearDown.
class CameraDataTest : public testing::Test {
protected:
    void TearDown() override
    {
        // Debug keys, the matrix provider and the preview preference are process-wide, so a value
        // left behind would change the tests that run later. The log is not cleared here; tests
        // that need a fresh log call ClearLogLines themselves.
        for (const char* key : {"FFFNoCompression", "CLPreview", "Dump3FRImport"})
            gDebugManager->RemoveKey(key, false);
        CameraControl::SetNeutralColorMatrixProvider(nullptr);
        CameraControl::SetPreviewSizePreference(0);
    }
    lgtest::TempFolder folder;
};

// The word given in lists finished steps, the word read back lists the steps left to the host. The
// full set is 0x7800E000, and the result is that set without the finished bits: 0x2000 done leaves
// 0x7800C000. With bit 32 and 0x4000 set, 0x7800A000 is left and the output black becomes 512.
TEST_F(CameraDataTest, RawCorrectionBitsFromTheSourceWord)
{
    struct sCase {
        const char* what;
        uint64_t word;
        uint32_t diffusion;
        uint64_t expected;
        uint32_t black;
    } cases[] = {
        {"nothing done: every host step", 0, 1, 0x7800E000, 0},
        {"all done", 0x7800E000, 1, 0, 0},
        {"diffusion done without its data stays to do", 0x2000, 0, 0x7800E000, 0},
        {"diffusion done with its data", 0x2000, 1, 0x7800C000, 0},
        {"difference mode", uint64_t(1) << 32 | 0x4000, 1, 0x7800A000, 512},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        CStandInEngine engine;
        // The 32-bit field at byte 96 says whether diffusion data exists. With 0 there, a word
        // claiming 0x2000 as done is not believed, and the step stays in the set.
        std::memcpy(engine.header.data() + 96, &c.diffusion, 4);
        CCameraData data(nullptr, false, nullptr);
        data.SetConversion(&engine);
        data.SetRawCorrectionBits(c.word);
        EXPECT_EQ(data.GetRawCorrectionBits(), c.expected);
        EXPECT_EQ(data.GetOutputBlack(), c.black);
    }
}

TEST_F(CameraDataTest, CalibrationTagsReachTheWrittenFile)
{
    // The matrix entries are built from the arguments, so the values found in the file prove which
    // sensor type and filter were passed: 14 * 100 + 105 + i gives 1505 to 1513. The provider
    // stays registered until TearDown takes it out.
    CameraControl::SetNeutralColorMatrixProvider([](int32_t sensor, int32_t ir, int32_t, double m[9]) {
        for (int i = 0; i < 9; ++i)
            m[i] = sensor * 100 + ir + i;  // 14, 105: 1505 ... 1513
        return true;
    });
    CStandInEngine engine;
    // The two halves of this word go to different places: the low part 0x8000000 is expected as
    // the raw correction and the upper part 1 as the correction info. Bit 32 is also what makes
    // the black level 512.
    engine.correctionWord = uint64_t(1) << 32 | 0x8000000;
    CRawTiffHeader destination;
    destination.CreateIfd(kMainIfd);
    destination.CreateIfd(kRawIfd);
    destination.CreateIfd(kMakerNoteIfd);
    CCameraData data(nullptr, false, &destination);
    data.SetConversion(&engine);
    ASSERT_TRUE(data.ApplyCalibrationHeader(0x10, 0x10));
    EXPECT_TRUE(data.IsCorrecting());
    EXPECT_EQ(data.GetOutputBlack(), 512u);
    EXPECT_EQ(Data::GetRawCorrection(&destination), 0x8000000u);
    int32_t info = 0;
    EXPECT_TRUE(Data::GetCorrectionInfo(&destination, 8192, &info));
    EXPECT_EQ(info, 1);
    // The raw IFD gets a small constant image so that the written file has a raw strip of its own.
    // The pixel values play no part in the checks below.
    std::vector<uint16_t> raw(64 * 48, 1000);
    destination.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(64, 48), 0, false, 1);
    const std::string path = folder / "calibration.fff";
    WriteDestination(destination, path);

    // The written file, as our reader and exiftool see it.
    CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
    ASSERT_TRUE(back.headerAccepted);
    double gain = 0;
    EXPECT_TRUE(back.header->GetDoubleTag(kMakerNoteIfd, kSensitivityGainMaker, gain));
    EXPECT_DOUBLE_EQ(gain, 1.25);
    int32_t ir = 0;
    EXPECT_TRUE(back.header->GetIntegerTag(kMakerNoteIfd, kIRFilterMaker, ir));
    EXPECT_EQ(ir, 105);
    // The value and the presence of the tag are checked apart, because a getter that may answer
    // with a default does not prove that anything was stored.
    EXPECT_EQ(Data::GetFilmCurve(back.header.get()), 6);
    EXPECT_NE(back.header->GetTag(kMakerNoteIfd, kFilmCurveMaker), nullptr) << "written explicitly";
    int32_t black = 0;
    EXPECT_TRUE(back.header->GetIntegerTag(kRawIfd, 50714, black));
    EXPECT_EQ(black, 512);
    double dut[12] = {};
    // Carries the capacity of the array into the call. The expected twelve values are three ones
    // followed by the nine matrix entries, row by row as the provider filled them.
    uint32_t count = 12;
    ASSERT_TRUE(back.header->GetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, dut, &count));
    EXPECT_EQ(std::vector<double>(dut, dut + 12),
              (std::vector<double>{1, 1, 1, 1505, 1506, 1507, 1508, 1509, 1510, 1511, 1512, 1513}));
    // The skip comes after the checks through the project's own reader, so those have run even
    // without exiftool. An earlier failure still counts as a failure and not as a skip.
    if (!HaveTool("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    // With -s exiftool prints tag names instead of descriptions and pads them to a fixed column,
    // which is why the expected texts hold long runs of blanks. With -a it also lists duplicate
    // tags.
    std::string tags = TiffTest::RunTool("exiftool -a -s -AnalogBalance -BlackLevel '" + path + "'");
    EXPECT_NE(tags.find("AnalogBalance                   : 0.5 1 0.75"), std::string::npos) << tags;
    EXPECT_NE(tags.find("BlackLevel                      : 512"), std::string::npos) << tags;
}

// Without a header the outcome hangs on the first argument: 0 is refused, logged and leaves the
// data not correcting, while 1 passes because the corrections were made elsewhere.
TEST_F(CameraDataTest, WithoutAValidHeaderOnlyTheCameraOrAPartnerMayPass)
{
    CStandInEngine engine;
    engine.valid = false;
    sSource source = WriteSource(folder / "source.fff", 64, 48, 0, 14);
    CRawTiffHeader destination;
    destination.CreateIfd(kMakerNoteIfd);
    CCameraData data(nullptr, false, &destination);
    data.SetConversion(&engine);
    data.SetSource(source.header.get(), source.bytes.data(), uint32_t(source.bytes.size()));
    EXPECT_FALSE(data.ApplyCalibrationHeader(0, 0));
    EXPECT_TRUE(lgtest::LogContains("Invalid Qubrix QF Calibration Header"));
    EXPECT_FALSE(data.IsCorrecting());
    // Word 1: the camera corrected; what is left is recorded, black noise to be estimated.
    EXPECT_TRUE(data.ApplyCalibrationHeader(1, 0x7800E000));
    // The second argument lists the steps still to do and the destination stores the finished
    // ones, so the complement is expected: ~0x7800E000 is 0x87FF1FFF. The inner cast keeps the
    // complement to 32 bits, so the upper half of the 64-bit value stays 0.
    EXPECT_EQ(Data::GetRawCorrection(&destination), uint64_t(uint32_t(~0x7800E000u)));
}

// The preview is the crop divided by a whole factor, chosen so that the long side lands nearest to
// the target, which is 750 for preference 0 and 1000 for preference 1. For 1750 the factor 2
// misses 750 by 125 and factor 3 by 167, so 2 wins. Divisions round down: 2000 / 3 gives 666.
TEST_F(CameraDataTest, PreviewFactorFromTheLongSideOfTheCrop)
{
    struct sCase {
        int width, height, preference;
        int previewWidth, previewHeight;
    } cases[] = {
        {1500, 1000, 0, 750, 500},   // exactly twice the target: 2
        {1800, 1200, 0, 600, 400},   // 900 and 600 are equally close to 750: the larger factor
        {1750, 1000, 0, 875, 500},   // 875 is nearer than 583
        {700, 500, 0, 700, 500},     // below the target: 1
        {3000, 2000, 1, 1000, 666},  // target 1000
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " preference " << c.preference);
        CameraControl::SetPreviewSizePreference(c.preference);
        CRawTiffHeader destination;
        destination.CreateIfd(kRawIfd);
        Data::SetRawSize(&destination, CXPoint(c.width, c.height));
        Data::SetRawCrop(&destination, CXRect(0, 0, c.width, c.height));
        CCameraData data(nullptr, false, &destination);
        ASSERT_TRUE(data.SetPreviewSize());
        int32_t w = 0, h = 0;
        // The result is read from the main IFD although the size and crop were set on the raw IFD:
        // SetPreviewSize writes the preview's dimensions where the preview itself will be stored.
        EXPECT_TRUE(destination.GetIntegerTag(kMainIfd, kImageWidth, w));
        EXPECT_TRUE(destination.GetIntegerTag(kMainIfd, kImageLength, h));
        EXPECT_EQ(w, c.previewWidth);
        EXPECT_EQ(h, c.previewHeight);
    }
    // A header without raw size and crop offers no long side to divide, so SetPreviewSize has to
    // answer false.
    CRawTiffHeader noCrop;
    CCameraData data(nullptr, false, &noCrop);
    EXPECT_FALSE(data.SetPreviewSize());
}

// The run of a fetched capture: big-endian samples, no engine; the corrected pixels, the
// preview, its packed sub-IFD copy and the thumbnail land in the destination.
TEST_F(CameraDataTest, RunOfAFetchedCaptureStoresPixelsPreviewAndThumbnail)
{
    const int width = 1200, height = 800;
    sSource source = WriteSource(folder / "source.fff", width, height, 16383, 14);
    CRawTiffHeader destination;
    // The second argument is true in the runs whose source samples are big-endian and false where
    // the samples are already in host order. No destination buffer is set here, so the pixels are
    // kept by way of the destination header.
    CCameraData data(nullptr, true, &destination);
    data.SetSource(source.header.get(), source.bytes.data(), uint32_t(source.bytes.size()));
    ASSERT_EQ(data.RunAndSave(1, nullptr, false, false), kVarOK) << LogText();

    const std::string path = folder / "capture.fff";
    WriteDestination(destination, path);
    // LibRaw serves as a decoder independent of the writer under test. The calls have an order:
    // open_file reads the tags, and unpack fills raw_image, which is null before that.
    LibRaw libraw;
    ASSERT_EQ(libraw.open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
    // Takes exactly width * height samples as one block, which assumes that LibRaw sees rows of
    // the full width without padding. Without an engine the samples must equal those that went in,
    // byte order included.
    std::vector<uint16_t> decoded(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + source.raw.size());
    EXPECT_EQ(decoded, source.raw);

    // Preview: 1200 / 2 (the long side 1200 is nearer to 750 at factor 2 than at 1).
    CXPoint preview;
    ASSERT_TRUE(Data::GetPreviewSize(&destination, &preview, true));
    EXPECT_EQ(preview, CXPoint(600, 400));
    // Both IFDs hold the same preview as 16-bit RGB: the main IFD the plain values and the sub-IFD
    // the packed ones, so they can be compared sample by sample.
    const CRawTiffBuffer* main = destination.FindBuffer(kMainIfd, kStripOffsets);
    const CRawTiffBuffer* sub = destination.FindBuffer(kPreviewIfd, kStripOffsets);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(sub, nullptr);
    const auto* unpacked = reinterpret_cast<const uint16_t*>(main->data);
    const auto* packed = reinterpret_cast<const uint16_t*>(sub->data);
    // Gain 4 (white level 16383) packs with n = 2: values below 2^14 are shifted up.
    size_t checked = 0;
    // White level 16383 leaves a headroom factor of 4 in 16 bits, hence a shift by 2: 5000 becomes
    // 20000. From 16384 on the shifted value would no longer fit 16 bits, so those samples are
    // left out of the comparison.
    for (size_t i = 0; i < size_t(preview.x) * preview.y * 3; ++i) {
        if (unpacked[i] < (1 << 14)) {
            EXPECT_EQ(packed[i], uint16_t(unpacked[i] << 2)) << i;
            ++checked;
        }
    }
    // Guards the loop against passing without having compared anything: of 600 * 400 * 3 = 720,000
    // samples more than 1000 must have been in the shifted range.
    EXPECT_GT(checked, 1000u);
    std::vector<uint16_t> copy(size_t(300) * 200 * 3, 0xFFFF);
    ASSERT_TRUE(data.GetPreviewCopy(copy.data(), 300, 200));
    EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + 300 * 3, unpacked));
    // The copy is cut and not scaled. Its second row starts at 300 * 3 = 900, while the preview's
    // second row starts at 600 * 3 = 1800, so a copy using one row length for both would fail
    // here.
    EXPECT_TRUE(std::equal(copy.begin() + 300 * 3, copy.begin() + 600 * 3, unpacked + 600 * 3));

    if (!HaveTool("tiffinfo") || !HaveTool("tiffdump"))
        GTEST_SKIP() << "libtiff tools are not installed";
    // With -D tiffinfo also reads and decodes the image data, so a bad strip shows as well as a
    // bad tag.
    std::string info = TiffTest::RunTool("tiffinfo -D '" + path + "'");
    EXPECT_NE(info.find("Image Width: 600 Image Length: 400"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
    // The tag holds its numbers as big-endian 16-bit values: 00 03 is 3, 01 2c is 256 + 44 = 300
    // and 00 c8 is 200. The count is 6 + 300 * 200 * 3 = 180,006.
    std::string dump = TiffTest::RunTool("tiffdump '" + path + "'");
    // The thumbnail: 300 x 200, 6 + 180000 bytes, beginning with 3, 300, 200 as 16-bit values.
    EXPECT_NE(dump.find("50458 (0xc51a) UNDEFINED (7) 180006<00 0x3 0x1 0x2c 00 0xc8 "), std::string::npos)
        << dump;
}

// The thumbnail is 300 pixels wide, so a preview of 299 cannot fill it: WriteThumbnail then
// answers false and leaves no tag behind.
TEST_F(CameraDataTest, SmallPreviewsGetNoThumbnail)
{
    struct sCase {
        int width;
        bool thumbnail;
    } cases[] = {{299, false}, {300, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.width);
        CRawTiffHeader destination;
        std::vector<uint16_t> rgb(size_t(c.width) * 100 * 3, 0x1234);
        destination.SetImage(kMainIfd, rgb.data(), 16, 3, CXPoint(c.width, 100), 0, false, 1);
        CCameraData data(nullptr, false, &destination);
        EXPECT_EQ(data.WriteThumbnail(), c.thumbnail);
        const CRawTiffTag* tag = destination.GetTag(kMainIfd, 50458);
        ASSERT_EQ(tag != nullptr, c.thumbnail);
        if (tag != nullptr) {
            // Six leading bytes and three bytes for each of 300 * 100 pixels make 90,006. At this
            // width the thumbnail has the preview's own size, one byte where the preview has a
            // 16-bit sample.
            EXPECT_EQ(tag->count, 6u + 300u * 100u * 3u);
        }
    }
}

TEST_F(CameraDataTest, ChunksAndRefusalsOfTheRun)
{
    // 4000 x 2500 = 10,000,000 pixels: nine chunks of 1,048,576 and one of 562,816.
    const int width = 4000, height = 2500;
    // A source needs no file: a header with the raw size and one strip that begins at offset 0 of
    // the buffer given to SetSource is enough for a run.
    CRawTiffHeader source;
    source.CreateIfd(kRawIfd);
    Data::SetRawSize(&source, CXPoint(width, height));
    std::vector<uint16_t> pixels(size_t(width) * height);
    // Multiplying by a large odd constant and taking higher bits scatters the values, so a chunk
    // written to the wrong place or left out cannot look right by chance, as it could with a flat
    // or slowly changing image.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 2654435761u >> 18);
    source.SetIntegerTag(kRawIfd, kStripOffsets, 0, kTypeLong);
    source.SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(pixels.size() * 2), kTypeLong);
    auto* bytes = reinterpret_cast<uint8_t*>(pixels.data());
    {
        CRawTiffHeader destination;
        std::vector<uint16_t> out(pixels.size());
        CCameraData data(nullptr, false, &destination);
        data.SetSource(&source, bytes, uint32_t(pixels.size() * 2));
        data.SetDestination(out.data(), width, height);
        data.SetCaptureKind(2);  // a shot of a group: no preview from it
        data.SetMakePreview(false);
        ASSERT_EQ(data.RunAndSave(1, nullptr, false, false), kVarOK);
        // The log holds the chunk sizes in the order they were corrected. The last one is the
        // remainder: 10,000,000 - 9 * 1,048,576 = 562,816.
        std::vector<uint32_t> chunks(9, CCameraData::kChunkPixels);
        chunks.push_back(562816);
        EXPECT_EQ(data.GetChunkLog(), chunks);
        EXPECT_EQ(out, pixels) << "without an engine the pixels go on unchanged";
    }
    // Each refusal is checked by its result code and by a piece of its log line, so that a run
    // failing for a different reason does not pass.
    struct sRefusal {
        const char* what;
        int destWidth, destHeight;
        bool withSource;
        ResultCode result;
        const char* log;
    } refusals[] = {
        {"no source buffer", width, height, false, kVarERROR, "Initial condition failed"},
        {"destination one row short", width, height - 1, true, kErrorOutOfMemory, "nDestPixels"},
    };
    for (const sRefusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // Without clearing, a message from the case before could satisfy the log check of this
        // one.
        gDebugManager->ClearLogLines();
        CRawTiffHeader destination;
        // The buffer really has the size that is declared: 4000 * 2499 samples, 4000 fewer than
        // the image needs. The run has to refuse it before writing the last row.
        std::vector<uint16_t> out(size_t(r.destWidth) * r.destHeight);
        CCameraData data(nullptr, false, &destination);
        if (r.withSource) {
            data.SetSource(&source, bytes, uint32_t(pixels.size() * 2));
        }
        data.SetDestination(out.data(), r.destWidth, r.destHeight);
        EXPECT_EQ(data.RunAndSave(1, nullptr, false, false), r.result);
        EXPECT_TRUE(lgtest::LogContains(r.log));
    }
}

// The strip tag claims 100 * 50 * 2 = 10,000 bytes, but the buffer holds 6,000. The size passed to
// SetSource has to limit the run, which still succeeds with 3,000 corrected samples.
TEST_F(CameraDataTest, ShortStripsAreCorrectedAsFarAsTheyGo)
{
    const int width = 100, height = 50;
    CRawTiffHeader source;
    source.CreateIfd(kRawIfd);
    Data::SetRawSize(&source, CXPoint(width, height));
    std::vector<uint16_t> pixels(size_t(width) * 30, 777);  // 30 of 50 rows arrived
    source.SetIntegerTag(kRawIfd, kStripOffsets, 0, kTypeLong);
    source.SetIntegerTag(kRawIfd, kStripByteCounts, width * height * 2, kTypeLong);  // claims them all
    CRawTiffHeader destination;
    // Filled with 1, a value the source does not contain, so that the 20 rows without data can be
    // seen to be untouched.
    std::vector<uint16_t> out(size_t(width) * height, 1);
    CCameraData data(nullptr, false, &destination);
    data.SetSource(&source, reinterpret_cast<uint8_t*>(pixels.data()), uint32_t(pixels.size() * 2));
    data.SetDestination(out.data(), width, height);
    data.SetCaptureKind(2);
    data.SetMakePreview(false);
    EXPECT_EQ(data.RunAndSave(1, nullptr, false, false), kVarOK);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 3000, [](uint16_t v) { return v == 777; }));
    EXPECT_TRUE(std::all_of(out.begin() + 3000, out.end(), [](uint16_t v) { return v == 1; }));
}

// Mode 3 with a compressor task is what the compressing runs of this program use; with the key set
// the same call must store plain samples instead. In TIFF, compression 1 stands for uncompressed
// data.
TEST_F(CameraDataTest, FFFNoCompressionMakesNoEncoder)
{
    gDebugManager->SetValue("FFFNoCompression", false, 1);
    sSource source = WriteSource(folder / "source.fff", 64, 48, 0, 3);
    CRawTiffHeader destination;
    CCameraData data(nullptr, true, &destination);
    data.SetSource(source.header.get(), source.bytes.data(), uint32_t(source.bytes.size()));
    data.SetCompressorTask(std::make_shared<CTask>());  // never started: an encoder would hang on it
    data.SetMakePreview(false);
    data.SetCaptureKind(2);
    ASSERT_EQ(data.RunAndSave(3, nullptr, false, false), kVarOK) << LogText();
    EXPECT_EQ(data.GetCompressedSize(), 0);
    int32_t compression = 0;
    EXPECT_TRUE(destination.GetIntegerTag(kRawIfd, kCompression, compression));
    EXPECT_EQ(compression, 1);
}

// With "Dump3FRImport" the imported raw pixels go to the dump folder as a one-channel mosaic.
TEST_F(CameraDataTest, ImportedPixelsAreDumpedWhenAsked)
{
    // The folder is prepared before the run, so the dump found below can only be the one this run
    // wrote.
    const std::filesystem::path dumps = lgtest::FreshDumpFolder();
    gDebugManager->SetValue("Dump3FRImport", false, 1);
    sSource source = WriteSource(folder / "dump.fff", 64, 48, 0, 3);
    CRawTiffHeader destination;
    CCameraData data(nullptr, true, &destination);
    data.SetSource(source.header.get(), source.bytes.data(), uint32_t(source.bytes.size()));
    data.SetMakePreview(false);
    data.SetCaptureKind(2);
    ASSERT_EQ(data.RunAndSave(3, nullptr, false, false), kVarOK) << LogText();
    // The file name carries the image size. The content has no header: 64 * 48 samples of two
    // bytes, 6144 in all.
    std::ifstream in(dumps / "Import3FrW64H48.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), source.raw.size() * 2);
    // The source is big-endian but its dump is compared with the host-order samples, so the dump
    // has to be made after the bytes were swapped.
    EXPECT_EQ(std::memcmp(bytes.data(), source.raw.data(), bytes.size()), 0);
}

// Bit 0x20000 marks the seam step as done. It must be set after the call in all three cases, also
// when the detector found no recipe or was not needed, so that a later pass does not try again.
TEST_F(CameraDataTest, SeamStepRunsOnceAndMarksIt)
{
    struct sCase {
        const char* what;
        int32_t sensor;
        uint64_t word;
        bool detector;
    } cases[] = {
        {"two halves: the detector is asked", 14, 0, true},
        {"one piece: no detector", 3, 0, false},
        {"already done", 14, 0x20000, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        gDebugManager->ClearLogLines();
        CRawTiffHeader destination;
        destination.CreateIfd(kRawIfd);
        Data::SetRawSize(&destination, CXPoint(64, 48));
        destination.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, c.sensor, kTypeShort);
        const int32_t timing[7] = {100, 0, 0, 0, 0, 0, 25 * 256};
        Data::SetExposureTimingVariables(&destination, timing);
        Data::SetRawCorrection(&destination, c.word);
        std::vector<uint16_t> pixels(64 * 48, 100);
        CCameraData data(nullptr, false, &destination);
        EXPECT_TRUE(data.ApplyStitch(pixels.data(), nullptr));
        EXPECT_EQ(Data::GetRawCorrection(&destination), c.word | 0x20000);
        // The log line is the visible sign that the detector was asked: the flat image of 100s
        // gives it nothing to work with, so it reports that there is no recipe. The other two
        // cases must not reach it.
        EXPECT_EQ(lgtest::LogContains("no recipe"), c.detector);
        EXPECT_EQ(data.GetStitchRecipe(), nullptr);
    }
}

// Tags 50719 and 50720 are DNG's DefaultCropOrigin and DefaultCropSize. A crop is kept if it
// starts at 0 or later and origin plus size stays within 64 x 48. Width 1 + 64 = 65 and height 40
// + 9 = 49 go too far, and either fault replaces the whole crop with the full image.
TEST_F(CameraDataTest, DefaultCropIsRepairedOnlyWhenItLeavesTheImage)
{
    struct sCase {
        int32_t origin[2], size[2];
        bool replaced;
    } cases[] = {
        {{0, 0}, {64, 48}, false},
        {{2, 2}, {60, 44}, false},
        {{1, 0}, {64, 48}, true},
        {{-1, 0}, {10, 10}, true},
        {{0, 40}, {64, 9}, true},
    };
    for (const sCase& c : cases) {
        CRawTiffHeader header;
        header.CreateIfd(kRawIfd);
        Data::SetRawSize(&header, CXPoint(64, 48));
        // Both tags are stored as signed values, as one of the cases needs an origin of -1 to
        // arrive as such.
        header.SetMultiIntegerTag(kRawIfd, 50719, c.origin, 2, kTypeSLong);
        header.SetMultiIntegerTag(kRawIfd, 50720, c.size, 2, kTypeSLong);
        CCameraData::FixDefaultCrop(&header);
        int32_t origin[2], size[2];
        uint32_t n = 2, m = 2;
        ASSERT_TRUE(header.GetMultiIntegerTag(kRawIfd, 50719, origin, &n));
        ASSERT_TRUE(header.GetMultiIntegerTag(kRawIfd, 50720, size, &m));
        SCOPED_TRACE(testing::Message() << c.origin[0] << "," << c.origin[1] << " " << c.size[0] << "x" << c.size[1]);
        EXPECT_EQ(origin[0], c.replaced ? 0 : c.origin[0]);
        EXPECT_EQ(origin[1], c.replaced ? 0 : c.origin[1]);
        EXPECT_EQ(size[0], c.replaced ? 64 : c.size[0]);
        EXPECT_EQ(size[1], c.replaced ? 48 : c.size[1]);
    }
}

// Noise of standard deviation sigma in the given cells of the 8 x 8 grid; everything else
// saturated, which the estimate skips.
std::vector<uint16_t> NoiseInCells(int width, int height, const std::vector<std::pair<int, double>>& cells)
{
    std::vector<uint16_t> image(size_t(width) * height, 9000);
    // The fixed seed makes the generator repeatable. The standard does not fix how
    // normal_distribution uses it, so the exact samples can differ between libraries, and the test
    // checks ranges instead of exact values.
    std::mt19937 rng(17);
    // The grid starts 100 samples in and leaves at least 85 at the far side. For 825 this gives
    // (825 - 185) / 8 = 80, so the eight cells cover 100 to 740.
    const int cellWidth = (width - 185) / 8, cellHeight = (height - 185) / 8;
    for (const auto& [cell, sigma] : cells) {
        std::normal_distribution<double> noise(1000, sigma);
        // Cells are numbered row by row, eight to a row: cell 9 is column 1 of row 1 and starts at
        // 180, 180. The cells 0, 9, 18, 27 and 36 used below lie on the diagonal.
        const int x0 = 100 + (cell % 8) * cellWidth, y0 = 100 + (cell / 8) * cellHeight;
        for (int y = y0; y < y0 + cellHeight; ++y)
            for (int x = x0; x < x0 + cellWidth; ++x)
                image[size_t(y) * width + x] = uint16_t(std::lround(noise(rng)));
    }
    return image;
}

// Four usable cells are too few, and the estimate falls back to 50. With five, the cell of
// deviation 40 has to be dropped: a plain mean would be (4 * 10 + 40) / 5 = 16, above the upper
// limit of 10.
TEST_F(CameraDataTest, BlackNoiseEstimateNeedsFiveCells)
{
    const int width = 825, height = 825;  // cells of 80 x 80
    struct sCase {
        const char* what;
        std::vector<std::pair<int, double>> cells;
        bool estimated;
        double low, high;
    } cases[] = {
        {"four cells", {{0, 10}, {9, 10}, {18, 10}, {27, 10}}, false, 50, 50},
        {"five cells: the farthest one dropped", {{0, 10}, {9, 10}, {18, 10}, {27, 10}, {36, 40}}, true, 5, 10},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> image = NoiseInCells(width, height, c.cells);
        // Starts at 0 so that a 50 afterwards proves the fallback was written even though the call
        // answered false.
        double out = 0;
        EXPECT_EQ(CCameraData::EstimateBlackNoise(out, image.data(), width, height), c.estimated);
        EXPECT_GE(out, c.low);
        EXPECT_LE(out, c.high);
    }
    std::vector<uint16_t> small(300 * 300, 1000);
    double out = 0;
    EXPECT_FALSE(CCameraData::EstimateBlackNoise(out, small.data(), 300, 300));
    EXPECT_EQ(out, 50);
}

// The raw file layer's calibration of a stored capture: adds 3 to every sample.
using lgtest::CAddingCalibration;

TEST_F(CameraDataTest, ReprocessCorrectsAStoredCaptureThroughTheRawFileLayer)
{
    const int width = 400, height = 300;
    CRawTiffHeader header;
    std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 9);
    header.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
    Data::SetRawCrop(&header, CXRect(0, 0, width, height));
    header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 3, kTypeShort);
    // Counted in samples: two rows of 400 make 800. The tag below states the size in bytes, so it
    // takes twice this number.
    const uint32_t topBlack = 2 * width;
    std::vector<uint16_t> samples(topBlack, 500);
    samples.insert(samples.end(), raw.begin(), raw.end());
    // The tag gets a null data pointer and so only announces the block. The black samples
    // themselves stand in front of the image in the buffer given to SetRawData.
    header.SetTag(kMakerNoteIfd, kTopBlackDataMaker, kTypeUndefined, topBlack * 2, 4096, nullptr, false);
    header.SetIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, 2, kTypeLong);

    CameraControl::RegisterCameraDataServices();
    // The name with the leading colons is the raw file layer's class, not the CameraControl class
    // of the same name that the using declaration brings in. NewCameraData is called after the
    // services were registered.
    std::unique_ptr<::CCameraData> data = NewCameraData(header);
    ASSERT_NE(data, nullptr);
    auto calibration = std::make_unique<CAddingCalibration>();
    // The plain pointer is kept because ownership moves into the camera data on the next line. It
    // is good for as long as that data exists.
    CAddingCalibration* engine = calibration.get();
    data->SetCalibration(std::move(calibration));
    // The units differ: the black block is passed as a number of samples, the image as a number of
    // bytes.
    data->SetRawData(samples.data(), topBlack, raw.size() * 2);
    std::unique_ptr<uint16_t[]> out;
    ASSERT_EQ(data->Reprocess(out, 0x2000), kVarOK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(engine->blackCalls, 1);
    // Steps of 997 visit 121 of the 120,000 samples. As 997 is not a multiple of the row length
    // 400, the visits move through the columns.
    for (size_t i = 0; i < raw.size(); i += 997)
        ASSERT_EQ(out[i], raw[i] + 3) << i;
    int32_t compression = 0;
    EXPECT_TRUE(header.GetIntegerTag(kRawIfd, kCompression, compression));
    EXPECT_EQ(compression, 1);
    // The output has no black rows any more, so the tags that announced them must be gone; left
    // in, they would describe data that the stored image lacks.
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kTopBlackDataMaker), nullptr);
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kTopBlackSizeMaker), nullptr);
    // The stored word is the argument of Reprocess together with the seam bit 0x20000, which is
    // set although this sensor has no seam.
    EXPECT_EQ(Data::GetRawCorrection(&header), 0x2000u | 0x20000u);
    // The samples the layer handed in stay as they were.
    EXPECT_EQ(samples[topBlack], raw[0]);
}

// A version-25 calibration with a diffusion table and a kind-4 and a kind-7 bad column, its
// image imageTop readout lines down.
std::vector<uint8_t> DiffusionAndColumnsBlock(int width, int height, int imageTop)
{
    lgtest::CalibrationBlockBuilder b(25, uint16_t(width), uint16_t(height));
    b.Set8(41, 13);
    if (imageTop != 0)
        b.Set16(60, uint16_t(imageTop));
    b.Set16(66, 8);
    // Ten words for each image row. Negative entries are stored in two's complement, so -300
    // becomes 65236 when cast to 16 bits.
    std::vector<uint16_t> table(size_t(height) * 10, 0);
    for (size_t y = 0; y < size_t(height); ++y) {
        table[y * 10 + 0] = uint16_t(-300);
        table[y * 10 + 3] = uint16_t(-350);
        table[y * 10 + 6] = uint16_t(-100);
    }
    b.AddWords(96, table);
    // The first word is the number of entries, then come four words for each: column 40 of kind 4
    // and column 700 of kind 7. The image therefore has to be wider than 700 columns.
    b.AddWords(108, {2, 40, 4, 0, 0, 700, 7, 0, 0});
    return b.Bytes();
}

// The same over the raw correction's engine, with an image of more than one chunk: the
// chunks reach the engine in order and the run's pixels are the engine's own correction
// of the black rows and the image as one stream.
TEST_F(CameraDataTest, ReprocessOverTheEngineGivesItsOwnCorrectionOfTheStream)
{
    // 1100 * 1000 = 1,100,000 pixels exceed the 1,048,576 of one chunk, so the engine has to carry
    // its state across a chunk border.
    const int width = 1100, height = 1000, blackRows = 8;
    ASSERT_GT(uint64_t(width) * height, uint64_t(CCameraData::kChunkPixels));
    const std::vector<uint8_t> block = DiffusionAndColumnsBlock(width, height, 0);
    // The per-pixel corrections, channel gains, blemishes and the overscan start were done.
    const uint64_t applied = 0x400005BE;

    CRawTiffHeader header;
    std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 4);
    header.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
    Data::SetRawCrop(&header, CXRect(0, 0, width, height));
    header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 3, kTypeShort);
    const uint32_t topBlack = uint32_t(blackRows * width);
    std::vector<uint16_t> samples(topBlack);
    // Gives black values from 1000 to 1036 that vary but are the same in every run, so the
    // measured black does not rest on a flat block.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(1000 + (i * 7919) % 37);
    const std::vector<uint16_t> black(samples.begin(), samples.end());
    samples.insert(samples.end(), raw.begin(), raw.end());
    header.SetTag(kMakerNoteIfd, kTopBlackDataMaker, kTypeUndefined, topBlack * 2, 4096, nullptr, false);
    header.SetIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, blackRows, kTypeLong);

    // The engine's own correction of the stream.
    std::vector<uint16_t> expected;
    {
        // Each engine gets its own copy of the block, as the stream takes a writable pointer and
        // the original has to stay good for the next one.
        std::vector<uint8_t> bytes = block;
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        RawCorrection::CQubrixQFCalibration engine(stream, bytes.size(), applied, nullptr, 0);
        engine.GetRawCorrection().SetBlackBlock(width, blackRows);
        expected.assign(samples.size(), 0);
        // The whole stream goes in at once, and the return value is the number of finished image
        // lines: 1000, not 1008, because the black rows are not part of the image.
        ASSERT_EQ(engine.CorrectImage(samples.data(), samples.size(), 0, 0, true, expected.data(), expected.size(),
                                      false),
                  height);
        // The output buffer was as large as the input, 1,108,800 samples. The corrected image
        // fills the first 1,100,000, so the rest is cut off before comparing.
        expected.resize(raw.size());
    }

    RegisterRawCorrectionServices();
    CameraControl::RegisterCameraDataServices();
    std::vector<uint8_t> bytes = block;
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    std::unique_ptr<::CQubrixQFCalibration> calibration =
        NewQubrixQFCalibration(stream, uint32_t(bytes.size()), applied, 0);
    ASSERT_NE(calibration, nullptr);
    calibration->SetTopBlackSize(CXPoint(width, blackRows));
    std::unique_ptr<::CCameraData> data = NewCameraData(header);
    ASSERT_NE(data, nullptr);
    data->SetCalibration(std::move(calibration));
    data->SetRawData(samples.data(), topBlack, raw.size() * 2);
    std::unique_ptr<uint16_t[]> out;
    // The result is kept and checked only after the two registrations were taken back: a failing
    // ASSERT leaves the test at once and would pass them on to later tests.
    const ResultCode result = data->Reprocess(out, 0x2000);
    SetQFCalibrationMaker(nullptr);
    SetCcdCalibrationStore(nullptr);
    ASSERT_EQ(result, kVarOK);
    ASSERT_NE(out, nullptr);
    // If the correction left the image as it was, the comparison that follows would also pass for
    // a run that did nothing.
    EXPECT_NE(expected, raw) << "the correction changes the image";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.get()));
}

// A capture the engine corrects itself, with and without the top-black block above its
// image, through the camera's calibration and the camera data's run: the run's pixels are
// the engine's own correction of the block and the image as one stream, or of the image
// alone. The black rows are measured and dropped, or, while the engine crops, taken as the
// readout lines above the image; either way they must not end the image early.
TEST_F(CameraDataTest, TopBlackBlockReachesTheEnginesOwnCorrectionAsTheEngineTakesIt)
{
    const int width = 1100, height = 1000, blackRows = 8;
    ASSERT_GT(uint64_t(width) * height, uint64_t(CCameraData::kChunkPixels));
    // The image lies below the readout lines of the block.
    const std::vector<uint8_t> block = DiffusionAndColumnsBlock(width, height, blackRows);
    // The per-pixel corrections, channel gains, blemishes and the overscan start were done;
    // without the black level the engine also crops and corrects every line.
    const uint64_t lineFilters = 0x400005BE, cropping = lineFilters & ~uint64_t(2);

    const std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 4);
    std::vector<uint16_t> black(size_t(blackRows) * width);
    for (size_t i = 0; i < black.size(); ++i)
        black[i] = uint16_t(1000 + (i * 7919) % 37);
    struct sCase {
        const char* name;
        uint64_t applied;
        bool topBlack;
        bool sizeTag;
        CXPoint measured;  // the black block the engine is told of
    };
    // The last case has the block but no size tag. The run then cannot know the row length and
    // reports all 8 * 1100 = 8800 samples as a single row.
    const sCase cases[] = {
        {"top black measured", lineFilters, true, true, CXPoint(width, blackRows)},
        {"top black as readout lines", cropping, true, true, CXPoint(width, blackRows)},
        {"no top black", lineFilters, false, false, CXPoint(0, 0)},
        {"top black without its size", lineFilters, true, false, CXPoint(width * blackRows, 1)},
    };
    // Registering serves only to get hold of the builder. The global slot is emptied again before
    // the first assertion that could leave the test.
    CameraControl::RegisterCalibrationEngine();
    const CalibrationBuilder builder = GetCalibrationBuilder();
    SetCalibrationBuilder(nullptr);
    ASSERT_TRUE(builder);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The run and the reference engine read the same stream: the black rows directly followed
        // by the image, or the image alone.
        std::vector<uint16_t> stream16 = c.topBlack ? black : std::vector<uint16_t>();
        stream16.insert(stream16.end(), raw.begin(), raw.end());
        // The engine's own correction of the stream.
        std::vector<uint16_t> expected(stream16.size());
        {
            std::vector<uint8_t> bytes = block;
            CStreamDirectMemory stream(bytes.data(), bytes.size());
            RawCorrection::CQubrixQFCalibration engine(stream, bytes.size(), 0, nullptr, 0);
            ASSERT_TRUE(engine.ConfigureCorrection(c.applied));
            engine.GetRawCorrection().SetBlackBlock(c.measured.x, c.measured.y);
            ASSERT_EQ(engine.CorrectImage(stream16.data(), stream16.size(), 0, 0, true, expected.data(),
                                          expected.size(), false),
                      height);
            expected.resize(raw.size());
        }
        ASSERT_NE(expected, raw) << "the correction changes the image";

        std::vector<uint8_t> bytes = block;
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        std::unique_ptr<CameraControl::CQubrixQFCalibration> calibration = builder(stream, false);
        ASSERT_NE(calibration, nullptr);
        calibration->ConfigureCorrection(c.applied);
        CRawTiffHeader header;
        header.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
        Data::SetRawCrop(&header, CXRect(0, 0, width, height));
        header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 3, kTypeShort);
        if (c.topBlack)
            header.SetTag(kMakerNoteIfd, kTopBlackDataMaker, kTypeUndefined, uint32_t(black.size() * 2), 4096,
                          nullptr, false);
        if (c.sizeTag) {
            // The tag holds rows first and then width, 8 and 1100, the reverse of the point the
            // engine is told, which is width and then rows.
            int32_t blackSize[2] = {blackRows, width};
            header.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, blackSize, 2, kTypeLong);
        }
        CCameraData data(nullptr, false, &header);
        // The camera data gets a plain pointer, so the calibration must live longer. Being
        // declared earlier in the loop body, it is destroyed later.
        data.SetConversion(calibration.get());
        data.SetSource(&header, reinterpret_cast<uint8_t*>(stream16.data()), uint32_t(stream16.size() * 2));
        data.SetMakePreview(false);
        std::unique_ptr<uint16_t[]> out;
        ASSERT_EQ(data.Reprocess(out, 0x2000), kVarOK) << LogText();
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.get()));
        // Besides the pixels, the size passed on to the engine is checked, as a wrong size could
        // go unnoticed in the cases where it has little effect on the image.
        EXPECT_EQ(calibration->GetTopBlackSize(), c.measured);
    }
}

// The engine's own buffer correction of a run takes the run's server while the run lasts:
// the pixels are those of the correction without it, and the server is given back, so that
// a later image corrects without it once its thread has ended.
TEST_F(CameraDataTest, RunHandsTheEngineItsServerForTheRunOnly)
{
    const int width = 640, height = 480;
    lgtest::CalibrationBlockBuilder b(25, width, height);
    b.Set8(41, 13);
    b.Set16(66, 8);
    std::vector<uint16_t> table(size_t(height) * 10, 0);
    for (size_t y = 0; y < size_t(height); ++y) {
        table[y * 10 + 0] = uint16_t(-300);
        table[y * 10 + 6] = uint16_t(-100);
    }
    b.AddWords(96, table);
    std::vector<uint8_t> block = b.Bytes();
    CameraControl::RegisterCalibrationEngine();
    sCameraCalibration holder;
    {
        CStreamDirectMemory stream(block.data(), block.size());
        // Loading the conversion data goes through the registered builder, so the registration
        // must come first. Once the calibration exists the builder is no longer needed and is
        // taken out.
        ASSERT_TRUE(holder.SetDNGConversionData(stream, true));
    }
    SetCalibrationBuilder(nullptr);
    CameraControl::CQubrixQFCalibration& calibration = *holder.calibration;
    // The argument lists finished steps: all of the low 32 bits except 0x2000 and 1, which is
    // 0xFFFFDFFE.
    calibration.ConfigureCorrection(~uint64_t(0x2000 | 1) & 0xFFFFFFFFu);  // diffusion only

    std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 6);
    // Each call makes its own header and copy of the samples, while the calibration is shared. A
    // server left behind in the calibration by one run would therefore be met by the next. Without
    // a result the lambda returns an empty vector, which cannot equal the expected image.
    auto run = [&](CTaskManager* manager, CTask* server) {
        CRawTiffHeader header;
        header.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
        Data::SetRawCrop(&header, CXRect(0, 0, width, height));
        header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 3, kTypeShort);
        std::vector<uint16_t> samples = raw;
        CCameraData data(nullptr, false, &header);
        data.SetConversion(&calibration);
        data.SetSource(&header, reinterpret_cast<uint8_t*>(samples.data()), uint32_t(samples.size() * 2));
        data.SetMakePreview(false);
        CTask* servers[1] = {server};
        if (server != nullptr)
            data.SetWorkers(manager, 2, servers, 1);
        std::unique_ptr<uint16_t[]> out;
        EXPECT_EQ(data.Reprocess(out, 0x2000), kVarOK);
        return out != nullptr ? std::vector<uint16_t>(out.get(), out.get() + raw.size()) : std::vector<uint16_t>();
    };
    // The correction without a server is the reference for both later runs. It has to differ from
    // the input, or equal results would say nothing.
    const std::vector<uint16_t> alone = run(nullptr, nullptr);
    ASSERT_EQ(alone.size(), raw.size());
    EXPECT_NE(alone, raw);
    {
        CTaskManagerMac manager;
        std::shared_ptr<CTask> worker = RawCorrection::NewRawCorrectionTask();
        // The queues are set before the thread starts, since the task's Run takes its messages
        // from them.
        worker->SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
        CTask* raw_ = worker.get();
        // The thread captures a plain pointer. A shared one would let the task's own thread keep
        // the task alive. The worker must therefore exist until the thread has ended, and it is
        // stopped before the block closes.
        worker->AttachThread(std::thread([raw_] {
            raw_->Run();
            raw_->MarkThreadEnded();
        }));
        EXPECT_EQ(run(&manager, worker.get()), alone);
        worker->StopThread();
    }
    // The ended server is no longer the engine's: the next image needs none.
    EXPECT_EQ(run(nullptr, nullptr), alone);
}

}  // namespace

namespace {

// The header of a capture of width x height from the maker whose one strip of bytes starts
// its buffer; compressed: the strip is a lossless JPEG stream.
std::unique_ptr<CRawTiffHeader> StripSource(int width, int height, uint64_t bytes, bool compressed)
{
    // The strip begins at offset 0, so the buffer handed to SetSource must start with the image
    // data. The byte count is stored as a 32-bit signed value and has to stay below 2^31. Without
    // compression the tag is left out altogether.
    auto source = std::make_unique<CRawTiffHeader>();
    source->SetStringTag(kMainIfd, kMake, "Varnelholm");
    source->CreateIfd(kRawIfd);
    Data::SetRawSize(source.get(), CXPoint(width, height));
    Data::SetRawCrop(source.get(), CXRect(0, 0, width, height));
    if (compressed)
        source->SetIntegerTag(kRawIfd, kCompression, 7, kTypeShort);
    source->SetIntegerTag(kRawIfd, kStripOffsets, 0, kTypeLong);
    source->SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(bytes), kTypeLong);
    source->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 3, kTypeShort);
    return source;
}

// A capture compressed on the camera: its strips one lossless JPEG stream, decoded on a
// decoder task while the run corrects; the corrected pixels encoded again by the capture
// compressor task as lines complete, and stored as the destination's strips.
TEST_F(CameraDataTest, CompressedCaptureThroughDecoderAndCompressorTasks)
{
    const int width = 640, height = 480;
    std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 5);
    CLosslessJpegWriter writer(uint16_t(width), uint16_t(height), raw.data(), 8, 1);
    // Four bytes per sample and 1024 more, 1,229,824 in all, leave the encoder room for twice the
    // size of the plain samples. EncodeImage returns the length it used, and the vector is cut to
    // that.
    std::vector<uint8_t> strips(raw.size() * 4 + 1024);
    strips.resize(writer.EncodeImage(strips.data(), uint32_t(strips.size())));
    const std::unique_ptr<CRawTiffHeader> owned = StripSource(width, height, strips.size(), true);
    CRawTiffHeader& source = *owned;

    CTaskManagerMac manager;
    auto compressor = std::make_shared<CTaskCaptureCompressor>();
    // The task gets its queues before its thread is created, so that commands can reach it from
    // the start.
    compressor->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    ASSERT_EQ(manager.CreateThread(compressor), 0);

    CRawTiffHeader destination;
    CCameraData data(nullptr, false, &destination);
    data.SetSource(&source, strips.data(), uint32_t(strips.size()));
    data.SetWorkers(&manager, 2, nullptr, 0);
    data.SetCompressorTask(compressor);
    data.SetMakePreview(false);
    ASSERT_EQ(data.RunAndSave(3, nullptr, false, false), kVarOK) << LogText();
    // The chunks follow the decoder; together they are the whole image.
    const std::vector<uint32_t>& chunks = data.GetChunkLog();
    // How far the decoder has come decides the size of each chunk, so the sizes change from run to
    // run. Their sum, 307,200, does not.
    EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), uint64_t(0)), uint64_t(width) * height);
    ASSERT_GT(data.GetCompressedSize(), 0);

    int32_t compression = 0;
    EXPECT_TRUE(destination.GetIntegerTag(kRawIfd, kCompression, compression));
    EXPECT_EQ(compression, 7);
    const CRawTiffBuffer* block = destination.FindBuffer(kRawIfd, kStripOffsets);
    ASSERT_NE(block, nullptr);
    // The block may be larger than the stream in it, so the length comes from the compressed size
    // and not from the buffer.
    std::vector<uint8_t> stored(block->data, block->data + data.GetCompressedSize());
    EXPECT_EQ(lgtest::DecodeWhole(stored), raw);
    // The quit command lets the task leave its loop; StopThread then has a thread that can end.
    compressor->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_TRUE(compressor->StopThread());
}

}  // namespace

namespace {

// A buffer lent for the compressed stream: a run that makes its preview compresses into it
// when it is given, the destination's raw block lies in it (no copy) and says it holds a
// finished stream; a stream that outgrows it is kept whole in the run's own copy instead.
TEST_F(CameraDataTest, CompressedStreamGoesIntoTheLentBufferWhenItFits)
{
    // 76,800 samples are 153,600 bytes. The large buffer has 192,000, two and a half bytes per
    // sample; the small one has 38,400, half a byte per sample, which the stream outgrows.
    const int width = 320, height = 240;
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 3);
    const std::unique_ptr<CRawTiffHeader> owned = StripSource(width, height, raw.size() * 2, false);
    CRawTiffHeader& source = *owned;
    CTaskManagerMac manager;
    auto compressor = std::make_shared<CTaskCaptureCompressor>();
    compressor->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    ASSERT_EQ(manager.CreateThread(compressor), 0);

    const struct {
        const char* name;
        uint32_t lentBytes;
        bool inLent;
    } cases[] = {{"room for the stream", uint32_t(raw.size() * 5 / 2), true},
                 {"too small", uint32_t(raw.size() / 2), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> pixels = raw;  // the run may swap or correct its source in place
        std::vector<uint8_t> lent(c.lentBytes);
        // Declared after the lent buffer and so destroyed before it. That order matters, as the
        // header's raw block can point straight into the buffer.
        CRawTiffHeader destination;
        CCameraData data(nullptr, false, &destination);
        data.SetSource(&source, reinterpret_cast<uint8_t*>(pixels.data()), uint32_t(pixels.size() * 2));
        data.SetCompressorTask(compressor);
        data.SetCompressionBuffer(lent.data(), uint32_t(lent.size()));
        data.SetCaptureKind(0);  // a single capture: its samples are stored
        ASSERT_EQ(data.RunAndSave(3, nullptr, false, false), kVarOK) << LogText();
        // The compressor works on its own thread, so the wait has to come before the block, its
        // size or the lent buffer is looked at.
        ASSERT_GT(data.AwaitCompressor(), 0);
        EXPECT_EQ(data.GetLentCompressionBuffer(), c.inLent ? lent.data() : nullptr);
        const CRawTiffBuffer* block = destination.FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(block, nullptr);
        // The flag tells the writer that the block is a finished stream. Its write size must then
        // be the length of the stream and not the size computed from the image dimensions.
        EXPECT_TRUE(block->precompressed);
        EXPECT_EQ(block->data == lent.data(), c.inLent);
        EXPECT_EQ(block->GetWriteSize(), uint32_t(data.GetCompressedSize()));
        std::vector<uint8_t> stored(block->data, block->data + block->GetWriteSize());
        EXPECT_EQ(lgtest::DecodeWhole(stored), raw);
    }
    compressor->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_TRUE(compressor->StopThread());
}

TEST_F(CameraDataTest, MakePreviewRebuildsOnlyAPreviewOfAnotherSize)
{
    const int width = 3000, height = 2000;
    std::vector<uint16_t> pixels = CaptureTest::BayerImage(width, height, 2);
    auto owned = std::make_unique<CRawTiffHeader>();
    // The raw file takes over the header, so a plain pointer is kept for the camera data and the
    // checks. The file is declared before the data and outlives it.
    CRawTiffHeader* header = owned.get();
    Data::SetRawSize(header, CXPoint(width, height));
    Data::SetRawCrop(header, CXRect(0, 0, width, height));
    CRawImageFile file(std::move(owned), folder / "made.fff", 0, 0);
    CCameraData data(nullptr, false, header);
    data.SetDestination(pixels.data(), width, height);

    gDebugManager->ClearLogLines();
    ASSERT_TRUE(data.MakePreview(&file));  // no preview yet: built, 750 x 500 (factor 4)
    EXPECT_TRUE(lgtest::LogContains("CCameraData::MakePreview() F F T"));
    CXPoint size;
    ASSERT_TRUE(Data::GetPreviewSize(header, &size, true));
    EXPECT_EQ(size, CXPoint(750, 500));
    const uint8_t* built = header->FindBuffer(kMainIfd, kStripOffsets)->data;

    gDebugManager->ClearLogLines();
    EXPECT_TRUE(data.MakePreview(&file));  // the same size: kept as it is
    EXPECT_FALSE(lgtest::LogContains("CCameraData::MakePreview()"));
    // The same address as before, together with the missing log line, shows that the buffer was
    // left alone and not rebuilt with equal content.
    EXPECT_EQ(header->FindBuffer(kMainIfd, kStripOffsets)->data, built);

    CameraControl::SetPreviewSizePreference(1);  // target 1000: factor 3
    EXPECT_TRUE(data.MakePreview(&file));
    EXPECT_TRUE(lgtest::LogContains("CCameraData::MakePreview() T F T"));
    ASSERT_TRUE(Data::GetPreviewSize(header, &size, true));
    EXPECT_EQ(size, CXPoint(1000, 666));
}

}  // namespace

namespace {

// A big-endian TIFF built by hand: IFD0 lists three sub-IFDs of 16-bit CFA samples, the
// samples of sub-IFD k being 1000 k + x. The run takes the third.
std::vector<uint8_t> ThreeSubIfdCapture(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> b;
    auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); };
    auto u32 = [&](uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
    // A TIFF entry is 12 bytes long. A single 16-bit value stands in the first two of the four
    // value bytes in a big-endian file, with zeros behind it; written as a 32-bit number it would
    // be read as 0.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag); u16(type); u32(count);
        if (type == 3 && count == 1) { u16(value); u16(0); } else { u32(value); }
    };
    // For 40 x 30 the layout is: IFD0 at 8, the offset list at 38, the sub-IFDs of 114 bytes from
    // 50, and the samples from 392 in three strips of 2400 bytes. Changing the number of entries
    // means changing the 2 and the 9 here as well.
    const uint32_t ifd0 = 8, list = ifd0 + 2 + 2 * 12 + 4, subs = list + 12, subSize = 2 + 9 * 12 + 4;
    const uint32_t data = subs + 3 * subSize, bytes = width * height * 2;
    b = {'M', 'M', 0, 42};
    u32(ifd0);
    u16(2);
    entry(271, 2, 4, 0x56414E00);  // "VAN"
    // Three 32-bit offsets do not fit the four value bytes, so the entry holds the position of the
    // list instead.
    entry(330, 4, 3, list);
    u32(0);
    for (uint32_t k = 0; k < 3; ++k)
        u32(subs + k * subSize);
    for (uint32_t k = 0; k < 3; ++k) {
        u16(9);
        // TIFF wants the entries in ascending tag order. Photometric value 32803 marks the samples
        // as a colour filter array.
        entry(254, 4, 1, 0);
        entry(256, 4, 1, width);
        entry(257, 4, 1, height);
        entry(258, 3, 1, 16);
        entry(259, 3, 1, 1);
        entry(262, 3, 1, 32803);
        entry(273, 4, 1, data + k * bytes);
        entry(277, 3, 1, 1);
        entry(279, 4, 1, bytes);
        u32(0);
    }
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < width * height; ++i)
            u16(1000 * k + i % width);
    return b;
}

TEST_F(CameraDataTest, RunOfTheThirdSubIfd)
{
    const uint32_t width = 40, height = 30;
    std::vector<uint8_t> bytes = ThreeSubIfdCapture(width, height);
    CStreamDirectMemory reader(bytes.data(), bytes.size());
    CRawTiffHeader source;
    ASSERT_TRUE(source.ReadHeader(reader, false, true));
    // Remembers where the raw IFD's strip lies, as the run has to turn to another sub-IFD for its
    // samples and must leave the source as it found it.
    int32_t firstBefore = 0;
    ASSERT_TRUE(source.GetIntegerTag(kRawIfd, kStripOffsets, firstBefore));

    CRawTiffHeader destination;
    std::vector<uint16_t> out(size_t(width) * height, 0);
    CCameraData data(nullptr, true, &destination);
    data.SetSource(&source, bytes.data(), uint32_t(bytes.size()));
    data.SetDestination(out.data(), int32_t(width), int32_t(height));
    data.SetCaptureKind(2);
    data.SetMakePreview(false);
    ASSERT_EQ(data.RunAndSaveSubIfd(1, nullptr), kVarOK) << LogText();
    // The thousands tell the sub-IFD and the rest the column: index 74 is column 34 of the third
    // image, so 2034. The first image would give 34 and the second 1034.
    for (uint32_t i = 0; i < width * height; i += 37)
        ASSERT_EQ(out[i], uint16_t(2000 + i % width)) << i;
    // The source's raw IFD and sub-IFD list are as they were.
    int32_t firstAfter = 0;
    ASSERT_TRUE(source.GetIntegerTag(kRawIfd, kStripOffsets, firstAfter));
    EXPECT_EQ(firstAfter, firstBefore);
    int32_t offsets[3];
    uint32_t count = 3;
    ASSERT_TRUE(source.GetMultiIntegerTag(kMainIfd, kTESubIFD, offsets, &count));
    // The list entries lie 228 bytes apart, at 50 and 278. Equal values would mean that the third
    // had been left in the first one's place.
    EXPECT_NE(offsets[0], offsets[2]);
}

}  // namespace

namespace {

// An engine whose buffer correction adds 1 to each pixel at its own position in the image,
// and records how far it was asked to go.
class CCountingEngine : public CStandInEngine {
public:
    // A call with first set brings the black rows: they are counted and no line is reported. Other
    // calls write at the running position, so a gap or a repeat shifts the rest of the image. The
    // position is not reset, which makes an engine good for one image.
    int32_t CorrectImage(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                         uint64_t destinationCount) override
    {
        if (first) {
            blackRows += count;
            return 0;
        }
        if (position + count > destinationCount)
            return -2;
        for (uint64_t i = 0; i < count; ++i)
            destination[position + i] = uint16_t(pixels[i] + 1);
        position += count;
        // The return value is the number of finished lines, with the row length of 1000 used by
        // the test built in.
        return int32_t(position / 1000);
    }
    uint64_t position = 0;
    uint64_t blackRows = 0;
};

// A big-endian capture arriving in parts: what arrived is swapped and corrected ahead, never
// more, and the run goes on from there; every pixel is corrected once.
TEST_F(CameraDataTest, PreRunCorrectsAheadOnlyWhatArrived)
{
    const int width = 1000, height = 400;
    // Two rows of 1000 samples of two bytes are 4000 bytes. They come first in the buffer, so the
    // strip offset of the image is 4000 too.
    const uint32_t topBytes = 2 * width * 2;  // two black rows
    std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 8);
    std::vector<uint8_t> buffer(topBytes + raw.size() * 2);
    for (size_t i = 0; i < topBytes / 2; ++i) {
        buffer[2 * i] = 0x01;
        buffer[2 * i + 1] = 0xF4;  // 500
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        buffer[topBytes + 2 * i] = uint8_t(raw[i] >> 8);
        buffer[topBytes + 2 * i + 1] = uint8_t(raw[i]);
    }
    CRawTiffHeader source;
    source.CreateIfd(kRawIfd);
    Data::SetRawSize(&source, CXPoint(width, height));
    source.SetIntegerTag(kRawIfd, kStripOffsets, int32_t(topBytes), kTypeLong);
    source.SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(raw.size() * 2), kTypeLong);
    source.SetTag(kMakerNoteIfd, kTopBlackDataMaker, kTypeUndefined, topBytes, 0, nullptr, false);

    CCountingEngine engine;
    CRawTiffHeader destination;
    std::vector<uint16_t> out(raw.size(), 0);
    CCameraData data(nullptr, true, &destination);
    data.SetSource(&source, buffer.data(), uint32_t(buffer.size()));
    data.SetConversion(&engine);
    data.SetDestination(out.data(), width, height);
    data.SetCaptureKind(2);
    data.SetMakePreview(false);
    // The received count includes the black bytes. 30,000 image bytes are 15 rows, too few to
    // start. One byte beyond 120 rows adds nothing. At 150 rows there are 30 new ones, so nothing
    // happens. One byte short of 171 gives 170 rows, and 50 new ones are enough.
    struct sStep {
        uint32_t received;
        int32_t position;
    } steps[] = {
        {topBytes + 30000, -1},                // too little to start
        {topBytes + 120 * width * 2 + 1, 120 * width},  // whole rows only
        {topBytes + 150 * width * 2, 120 * width},      // fewer than 50 new rows
        {topBytes + 171 * width * 2 - 1, 170 * width},
    };
    for (const sStep& s : steps) {
        SCOPED_TRACE(s.received);
        data.PreRun(s.received);
        EXPECT_EQ(data.GetPreRunPosition(), s.position);
        // Before the start the position reads -1 while the engine has seen 0 pixels, hence the
        // lower limit of 0.
        EXPECT_EQ(engine.position, uint64_t(std::max(0, s.position)));
    }
    EXPECT_EQ(engine.blackRows, uint64_t(topBytes / 2));
    // Rows that had not arrived must not be touched, so the output from row 170 on still holds its
    // initial zeros.
    EXPECT_TRUE(std::all_of(out.begin() + 170 * width, out.end(), [](uint16_t v) { return v == 0; }));
    ASSERT_EQ(data.RunAndSave(1, nullptr, false, false), kVarOK) << LogText();
    EXPECT_EQ(engine.position, raw.size());
    EXPECT_EQ(engine.blackRows, uint64_t(topBytes / 2)) << "the black rows are not corrected twice";
    // Every sample has to be exactly one higher. A pixel corrected twice would be two higher, and
    // one swapped twice would be back in big-endian order.
    for (size_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ(out[i], uint16_t(raw[i] + 1)) << i;
}

}  // namespace

namespace {

TEST_F(CameraDataTest, OwnLinePipelineCompletesTheLastLineAfterStageSeven)
{
    const int width = 8, height = 2000;
    CStandInEngine engine;
    // The header's size fields have to agree with the raw size set on the camera data; the last
    // part of the test shows the refusal when they do not.
    engine.Put16(44, width);
    engine.Put16(46, height);
    struct sCase {
        const char* what;
        uint64_t todo;  // the corrections the host must do
        uint16_t saturated;
    } cases[] = {
        {"copy with marks, marks applied", 0x18000000, 65535},
        {"marks applied without marking: 65535 is no mark", 0x10000000, 65534},
        {"neither", 0, 65535},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> in(size_t(width) * height);
        // The ordinary values run from 100 to 5099 and stay far from 65535, so the single
        // saturated sample is the one place where marking can make a difference.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = uint16_t(100 + i % 5000);
        in[size_t(1999) * width + 3] = 65535;  // on the last line
        std::vector<uint16_t> out(in.size(), 0);
        CCameraData data(nullptr, false, nullptr);
        data.SetConversion(&engine);
        data.SetOwnCorrection(true);
        data.SetRawSize(CXPoint(width, height));
        // The method takes finished steps, so the steps to do are inverted: 0x18000000 becomes
        // 0xE7FFFFFF.
        data.SetRawCorrectionBits(~c.todo & 0xFFFFFFFFu);  // bit 32 clear: no output black
        // Without its data the diffusion filter stays to do; its stage then copies.
        ASSERT_EQ(data.GetRawCorrectionBits(), c.todo | 0x2000);
        // 1999 lines in three parts, two of them ending inside a line.
        const uint64_t parts[] = {5 * width + 3, 1000 * width, 1999 * width - 1005 * width - 3};
        uint64_t at = 0;
        int32_t done = 0;
        for (uint64_t n : parts) {
            // The flag is true for the first part only and starts a new image. The output pointer
            // stays at the image start, as finished lines are placed by their number.
            done = data.CorrectLines(in.data() + at, n, at == 0, out.data());
            at += n;
        }
        // The pipeline holds back 15 lines until it knows that no more will follow: after 1999
        // lines, 1984 are done, and the last line releases all 2000.
        EXPECT_EQ(done, 1999 - 15);
        EXPECT_EQ(data.CorrectLines(in.data() + at, width, false, out.data()), 2000);
        EXPECT_EQ(out[size_t(1999) * width + 3], c.saturated);
        // The saturated sample was checked on its own, so it is set back here and the rest can be
        // compared in one go.
        out[size_t(1999) * width + 3] = 65535;
        EXPECT_EQ(out, in);
    }
    // A header that does not fit the image is refused.
    CCameraData data(nullptr, false, nullptr);
    data.SetConversion(&engine);
    // Ten columns against the eight in the header: CorrectLines answers -1 instead of a line
    // count.
    data.SetRawSize(CXPoint(width + 2, height));
    std::vector<uint16_t> in(size_t(width + 2) * height), out(in.size());
    EXPECT_EQ(data.CorrectLines(in.data(), in.size(), true, out.data()), -1);
}

}  // namespace

namespace {

// Records the black areas the noise measurement is given.
class CAreaEngine : public CStandInEngine {
public:
    void CalculateNoiseLevels(const uint16_t*, int32_t width, const int32_t a[4], const int32_t b[4],
                              int32_t step) override
    {
        // The areas are copied by value, as the pointers are sure to be valid only during the
        // call.
        calls.push_back({width, step, {a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]}});
    }
    struct sCall {
        int32_t width, step;
        std::array<int32_t, 4> a, b;
    };
    std::vector<sCall> calls;
};

// Areas are left, top, right, bottom, with the last two exclusive. They are cut to the 100 x 80
// image: bottom 500 becomes 80 and right 300 becomes 100. An area left without pixels is replaced
// by the other one, and if both are empty the engine is not called at all.
TEST_F(CameraDataTest, NoiseAreasFromTheHeaderStayInsideTheImage)
{
    const int width = 100, height = 80;
    std::vector<uint16_t> pixels(size_t(width) * height, 1000);
    struct sCase {
        const char* what;
        uint16_t headerWidth;
        std::array<uint16_t, 4> a, b;
        bool called;
        int32_t lineWidth;
        std::array<int32_t, 4> expectedA, expectedB;
    } cases[] = {
        {"inside", 100, {0, 0, 10, 80}, {90, 0, 100, 80}, true, 100, {0, 0, 10, 80}, {90, 0, 100, 80}},
        {"past the right and bottom edges", 100, {0, 0, 10, 500}, {90, 10, 300, 70}, true, 100, {0, 0, 10, 80},
         {90, 10, 100, 70}},
        {"a header wider than the lines", 4000, {0, 0, 10, 80}, {90, 0, 100, 80}, true, 100, {0, 0, 10, 80},
         {90, 0, 100, 80}},
        {"one area empty: the other stands for both", 100, {50, 0, 50, 80}, {90, 0, 100, 80}, true, 100,
         {90, 0, 100, 80}, {90, 0, 100, 80}},
        {"both empty", 100, {200, 0, 300, 80}, {0, 90, 10, 99}, false, 0, {}, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        CAreaEngine engine;
        engine.Put16(66, 14);
        engine.Put16(44, c.headerWidth);
        for (int i = 0; i < 4; ++i) {
            // Each area is four 16-bit values in the header, the first from byte 256 to 263 and
            // the second from 264 to 271.
            engine.Put16(256 + 2 * uint32_t(i), c.a[size_t(i)]);
            engine.Put16(264 + 2 * uint32_t(i), c.b[size_t(i)]);
        }
        CCameraData data(nullptr, false, nullptr);
        data.SetConversion(&engine);
        data.CalculateNoiseLevels(pixels.data(), CXPoint(width, height));
        ASSERT_EQ(engine.calls.size(), c.called ? 1u : 0u);
        if (!c.called)
            continue;
        EXPECT_EQ(engine.calls[0].width, c.lineWidth);
        EXPECT_EQ(engine.calls[0].step, 4);
        EXPECT_EQ(engine.calls[0].a, c.expectedA);
        EXPECT_EQ(engine.calls[0].b, c.expectedB);
    }
}

TEST_F(CameraDataTest, PreviewCopyNeedsTheWholeStrip)
{
    CRawTiffHeader header;
    std::vector<uint16_t> rgb(size_t(40) * 30 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint16_t(i);
    header.SetImage(kMainIfd, rgb.data(), 16, 3, CXPoint(40, 30), 0, false, 1);
    CCameraData data(nullptr, false, &header);
    // Narrower and taller than the preview: the left part of each row, the preview's rows.
    std::vector<uint16_t> copy(size_t(25) * 50 * 3, 7);
    ASSERT_TRUE(data.GetPreviewCopy(copy.data(), 25, 50));
    // A row of the copy is 25 * 3 = 75 samples, a row of the preview 40 * 3 = 120, so the second
    // rows start at 75 and 120.
    EXPECT_TRUE(std::equal(copy.begin() + 75, copy.begin() + 150, rgb.begin() + 120));
    // The preview has 30 rows, so sample 2250, the first of the copy's row 30, must still hold the
    // fill value.
    EXPECT_EQ(copy[size_t(30) * 75], 7);
    // A size that claims more than the strip holds.
    header.SetIntegerTag(kMainIfd, kImageLength, 31, kTypeLong);
    EXPECT_FALSE(data.GetPreviewCopy(copy.data(), 25, 50));
    EXPECT_TRUE(lgtest::LogContains("CCameraData::GetPreviewCopy() 40 31 no buffer"));
}

TEST_F(CameraDataTest, LowResItHalvesTheMosaicInPlace)
{
    // One 4 x 4 block: each output site is the mean of its four samples.
    std::vector<uint16_t> block(16);
    // Multiples of 4 make each sum of four samples divisible by 4, so the expected means do not
    // depend on rounding.
    for (int i = 0; i < 16; ++i)
        block[size_t(i)] = uint16_t(4 * i);
    // The four sums are 80, 84, 156 and 160, giving 20, 21, 39 and 40. The image keeps its row
    // length of 4, so the second output row starts at index 4.
    CCameraData::LowResIt(block.data(), 4, 4);
    // (0,0)(0,2)(2,0)(2,2) -> 0, 8, 32, 40; (0,1)(0,3)(1,2)(2,3) -> 4, 12, 24, 44;
    // (1,0)(2,1)(3,0)(3,2) -> 16, 36, 48, 56; (1,1)(1,3)(3,1)(3,3) -> 20, 28, 52, 60. The right
    // half of the output rows and the rows below them become 0.
    EXPECT_EQ(std::vector<uint16_t>(block.begin(), block.begin() + 8), (std::vector<uint16_t>{20, 21, 0, 0, 39, 40, 0, 0}));
    EXPECT_TRUE(std::all_of(block.begin() + 8, block.end(), [](uint16_t v) { return v == 0; }));
    // Odd and small sizes stay inside their buffers.
    for (auto [w, h] : {std::pair{7, 5}, {5, 9}, {3, 3}, {9, 10}}) {
        // The vector has exactly the image's size. Nothing is asserted here: an access beyond the
        // ends would show in a build with memory checking.
        std::vector<uint16_t> image(size_t(w) * h, 100);
        CCameraData::LowResIt(image.data(), w, h);
    }
}

}  // namespace
