// The image data holder and the output line handlers. The TIFF files that the header writer
// and the handlers of the six colour modes write are read back by tiffinfo, ImageMagick and
// exiftool; a test colour manager stands in for the colour layer (its CMYK is 255 minus the
// RGB high bytes, its RGB conversion swaps red and blue) and embeds a LittleCMS sRGB profile.

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/ImageBuffer.h"
#include "core/rawimage/ScannerTIFF.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "processing/core/ColorManager.h"
#include "processing/core/Histogram.h"
#include "processing/core/ImageData.h"
#include "processing/core/LineHandler.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// LittleCMS is asked twice: with a null buffer it stores the size needed, with a buffer of that
// size it writes the profile. The handle is closed after the second call, as both need it open.
std::vector<uint8_t> SRGBProfile()
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

class CTestManager : public CColorManager {
public:
    // The swap of red and blue is done in place and count is in pixels of three samples. A swap is
    // easy to see in the written file, and the counter shows whether conversion ran at all.
    bool TransformRGB16(const CColorWorld*, uint16_t* samples, uint32_t count) override
    {
        ++fRGBCalls;
        for (uint32_t i = 0; i < count; ++i)
            std::swap(samples[3 * i], samples[3 * i + 2]);
        return true;
    }
    // Three 16-bit samples become four bytes. A source of 65532 has the high byte 255 and gives 0,
    // a source of 0 gives 255, and the fourth byte stays 0.
    bool TransformToCMYK8(const CColorWorld*, const uint16_t* source, uint8_t* destination, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i) {
            for (int c = 0; c < 3; ++c)
                destination[4 * i + c] = uint8_t(255 - (source[3 * i + c] >> 8));
            destination[4 * i + 3] = 0;
        }
        return true;
    }
    // The samples are left alone, so the grey files hold the plain luminance that Gray computes.
    // The counter is the sole trace of the call.
    void ConvertToGray(uint16_t*, uint32_t) override { ++fGrayCalls; }
    // Without profile bytes the answer is -1, meaning there is nothing to embed. The path is just
    // a label, because CopyProfile takes its bytes from memory and opens no file.
    int32_t GetProfileToEmbed(int32_t, CFileSpec& spec, int32_t& kind) override
    {
        if (fProfile.empty())
            return -1;
        spec.SetFullPath("test.icc");
        kind = kProfileKindRGB;
        return 0;
    }
    // A null stream asks for the size alone, so a caller can learn the length before anything is
    // written. Both forms return the same length.
    uint32_t CopyProfile(CStream* stream, const CFileSpec&, int32_t) override
    {
        if (stream != nullptr)
            stream->WriteBytes(fProfile.data(), fProfile.size());
        return uint32_t(fProfile.size());
    }
    int fRGBCalls = 0;
    int fGrayCalls = 0;
    std::vector<uint8_t> fProfile;
};

// A stream whose writes fail.
class CFailingStream : public CStream {
public:
    void ReadBytes(void*, size_t) override {}
    // The -1 is the value the handler tests expect to come back unchanged from PutLine.
    int32_t WriteBytes(const void*, size_t) override { return -1; }
    void SetPosition(uint64_t) override {}
    uint64_t GetPosition() override { return 0; }
    void Flush() override {}
    uint64_t GetSize() override { return 0; }
    void SetSize(uint64_t) override {}
};

// A stream into memory.
class CMemoryStream : public CStream {
public:
    void ReadBytes(void*, size_t) override {}
    // The buffer grows when a write ends beyond it, and a gap left by an earlier SetPosition is
    // filled with zeros. A write inside the buffer replaces bytes without shortening it.
    int32_t WriteBytes(const void* src, size_t count) override
    {
        if (fPos + count > fBytes.size())
            fBytes.resize(fPos + count);
        std::memcpy(fBytes.data() + fPos, src, count);
        fPos += count;
        return 0;
    }
    void SetPosition(uint64_t offset) override { fPos = offset; }
    uint64_t GetPosition() override { return fPos; }
    void Flush() override {}
    uint64_t GetSize() override { return fBytes.size(); }
    void SetSize(uint64_t size) override { fBytes.resize(size); }
    std::vector<uint8_t> fBytes;
    uint64_t fPos = 0;
};

// Nine columns are one more than a byte of line art holds, so the row end falls inside a byte and
// the padding of the 1-bit mode is exercised.
constexpr uint32_t kWidth = 9;
constexpr uint32_t kHeight = 2;

// The rendered 14-bit line y.
std::vector<uint16_t> Line(uint32_t y)
{
    std::vector<uint16_t> line(kWidth * 3);
    for (uint32_t x = 0; x < kWidth; ++x) {
        line[3 * x] = uint16_t((x * 1800 + y * 300) % 16384);
        line[3 * x + 1] = uint16_t((x * 1500 + 77 + y * 5000) % 16384);
        line[3 * x + 2] = uint16_t(16383 - x * 900 - y);
    }
    return line;
}

// The factor 4 lifts 14-bit samples to 16 bits before weighting. The weights add up to 1, so the
// brightest input gives about 65532, and the fraction is cut off, not rounded.
uint16_t Gray(const uint16_t* p)
{
    const double y = 0.2125 * (p[0] * 4) + 0.7154 * (p[1] * 4) + 0.0721 * (p[2] * 4);
    return y >= 65535 ? 65535 : uint16_t(y);
}

struct sMode {
    uint32_t mode;
    const char* magick;  // ImageMagick's raw output of the file
    const char* bits;    // tiffinfo's line
    const char* samples;
    bool convert;
};

// What ImageMagick's raw output of line y should hold.
std::vector<uint8_t> Expected(const sMode& m, uint32_t y)
{
    const std::vector<uint16_t> in = Line(y);
    std::vector<uint8_t> out;
    for (uint32_t x = 0; x < kWidth; ++x) {
        const uint16_t* p = &in[3 * x];
        // When conversion is on, red and blue change places, as the test manager's TransformRGB16
        // does it. Green keeps its index either way.
        const uint16_t rgb[3] = {uint16_t(p[m.convert ? 2 : 0] * 4), uint16_t(p[1] * 4),
                                 uint16_t(p[m.convert ? 0 : 2] * 4)};
        switch (m.mode) {
        case 0:
            for (uint16_t v : rgb)
                out.push_back(uint8_t(v >> 8));
            break;
        case 1:
            // The low byte comes first because ImageMagick is run with -endian LSB for this mode,
            // whatever order the file itself uses.
            for (uint16_t v : rgb) {
                out.push_back(uint8_t(v));
                out.push_back(uint8_t(v >> 8));
            }
            break;
        case 2:
            out.push_back(uint8_t(Gray(p) >> 8));
            break;
        case 3:
            // A high byte of exactly 128 still gives 0, since the comparison is strict. The file
            // holds one bit a pixel, but ImageMagick's 8-bit output spreads each to a whole byte.
            out.push_back((Gray(p) >> 8) > 128 ? 255 : 0);
            break;
        case 4:
            for (uint16_t v : rgb)
                out.push_back(uint8_t(255 - (v >> 8)));
            out.push_back(0);
            break;
        case 5:
            out.push_back(uint8_t(Gray(p)));
            out.push_back(uint8_t(Gray(p) >> 8));
            break;
        }
    }
    return out;
}

std::unique_ptr<CStream> OpenForWriting(const std::string& path)
{
    // Opening and closing the file here creates it or cuts an old one to nothing. That matters
    // where a test writes one name repeatedly, since a longer earlier file would leave its tail
    // behind.
    std::ofstream(path, std::ios::binary).flush();
    CFileSpec spec(path.c_str(), CFileSpec::kReadWrite);
    return gStreamFactory->NewFileStream(spec);
}

class ImageData : public ::testing::Test {
protected:
    // The holder keeps pointers to these members, so tests can change the correction or
    // description later and the holder sees it. The holder is declared last and is thus destroyed
    // before what it points to.
    void SetUp() override
    {
        InitStreamFactory();
        data.SetCurrentCorrection(&correction);
        data.SetCurrentDescription(&description);
        data.SetColorManager(&manager, false);
    }
    // Writes a TIFF of the mode through the header writer and the mode's handler.
    std::string WriteTiff(const std::string& name, uint32_t mode)
    {
        // The mode is set first because both the header and the choice of handler depend on it.
        // Set between the two, it would give image data that does not match the header.
        correction.Mode = mode;
        const std::string path = folder / name;
        std::unique_ptr<CStream> stream = OpenForWriting(path);
        if (stream == nullptr || !data.WriteTIFFHeader(stream.get(), kWidth, kHeight))
            return {};
        std::unique_ptr<CLineHandler> handler = data.NewLineHandler(stream.get(), kWidth);
        for (uint32_t y = 0; y < kHeight; ++y) {
            // The line is built anew for each call because PutLine may shift and convert the
            // samples in the caller's buffer.
            std::vector<uint16_t> line = Line(y);
            if (handler->PutLine(line.data()) != 0)
                return {};
        }
        // The data is flushed before the path is returned, since outside programs read the file
        // next. An empty path stands for any failure on the way.
        stream->Flush();
        return path;
    }

    lgtest::TempFolder folder;
    CImageCorrection correction;
    CImageDescription description;
    CTestManager manager;
    CImageDataMacNG data;
};

TEST_F(ImageData, HandlersOfTheSixModesWriteTiffsThatOutsideReadersRead)
{
    // Mode 0 alone runs with conversion on, so the swap of red and blue is checked there and the
    // other modes show the samples unconverted.
    const sMode modes[] = {
        {0, "-depth 8 rgb:-", "Bits/Sample: 8", "Samples/Pixel: 3", true},
        {1, "-depth 16 -endian LSB rgb:-", "Bits/Sample: 16", "Samples/Pixel: 3", false},
        {2, "-depth 8 gray:-", "Bits/Sample: 8", "Samples/Pixel: 1", false},
        {3, "-depth 8 gray:-", "Bits/Sample: 1", "Samples/Pixel: 1", false},
        {4, "-depth 8 cmyk:-", "Bits/Sample: 8", "Samples/Pixel: 4", false},
        {5, "-depth 16 -endian LSB gray:-", "Bits/Sample: 16", "Samples/Pixel: 1", false},
    };
    for (const sMode& m : modes) {
        SCOPED_TRACE(m.mode);
        correction.Convert = m.convert;
        // The RGB counter starts again for each mode. The grey counter runs on through all six and
        // is compared once after the loop.
        manager.fRGBCalls = 0;
        const std::string path = WriteTiff("mode" + std::to_string(m.mode) + ".tif", m.mode);
        ASSERT_FALSE(path.empty());
        const lgtest::CommandResult info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
        // The info text is compared first, so a wrong header shows up as such and not as a
        // puzzling difference in the pixels.
        EXPECT_NE(info.output.find("Image Width: 9 Image Length: 2"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find(m.bits), std::string::npos) << info.output;
        EXPECT_NE(info.output.find(m.samples), std::string::npos) << info.output;
        const lgtest::CommandResult pixels = lgtest::RunCommand("convert '" + path + "' " + m.magick);
        ASSERT_EQ(pixels.status, 0);
        std::vector<uint8_t> expected = Expected(m, 0);
        const std::vector<uint8_t> second = Expected(m, 1);
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(std::vector<uint8_t>(pixels.output.begin(), pixels.output.end()), expected);
        // Conversion is one manager call per line, not per pixel, so two lines give a count of 2,
        // and a mode without it gives 0.
        EXPECT_EQ(manager.fRGBCalls, m.convert ? int(kHeight) : 0);
    }
    // Two lines in each of two modes make 4. Line art is computed from luminance too but must not
    // add to the count.
    EXPECT_EQ(manager.fGrayCalls, int(2 * kHeight)) << "both grey modes go through the grey output profile";
}

// The integer form of the luminance must give the truncated double sum everywhere: at the
// greys (sums that are multiples of 10000) and over a spread of colours.
TEST(Luminance, EqualsTheTruncatedDoubleSum)
{
    auto reference = [](uint32_t r, uint32_t g, uint32_t b) {
        const double y = 0.2125 * r + 0.7154 * g + 0.0721 * b;
        return y >= 65535.0 ? uint16_t(65535) : uint16_t(y);
    };
    // The weights 2125, 7154 and 721 add up to 10000, so a grey v has the exact sum v. The double
    // sum can come out just under v and be cut to v - 1, and the integer form has to agree even
    // then.
    for (uint32_t v = 0; v < 65536; ++v)
        ASSERT_EQ(CColorManager::Luminance(v, v, v), reference(v, v, v)) << v;
    // The fixed seed makes a failing colour turn up again on the next run. The unsigned product
    // wraps by definition, and the shift takes the upper half, a number from 0 to 65535.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int i = 0; i < 1000000; ++i) {
        const uint32_t r = next(), g = next(), b = next();
        ASSERT_EQ(CColorManager::Luminance(r, g, b), reference(r, g, b)) << r << " " << g << " " << b;
    }
    std::vector<uint16_t> line = {65535, 65535, 65535, 100, 0, 0};
    CColorManager manager;
    // Source and destination are the same buffer: two pixels of three samples shrink to two values
    // at its front. The second is 0.2125 * 100 = 21.25, cut to 21.
    manager.ComputeLuminance(line.data(), line.data(), 2);
    EXPECT_EQ(line[0], 65535);
    EXPECT_EQ(line[1], 21);
}

TEST_F(ImageData, LineArtOfNineColumnsTakesTwoBytesARow)
{
    CMemoryStream stream;
    CLineArtLineHandler handler(&data, &stream, 9, 127);
    std::vector<uint16_t> line(27, 0);
    // Luminance 32768 after the shift is above 127 in its high byte; 32767 is not.
    for (int i = 0; i < 3; ++i) {
        // Pixels 1 and 8 get 8192, which times 4 is 32768 with the high byte 128. Pixel 0 gets
        // 8191, which gives 32764 with the high byte 127 and so does not pass the threshold of
        // 127.
        line[size_t(8 * 3 + i)] = 8192;
        line[size_t(0 * 3 + i)] = 8191;
        line[size_t(1 * 3 + i)] = 8192;
    }
    handler.fShiftInput = false;  // line art shifts whatever the flag says
    ASSERT_EQ(handler.PutLine(line.data()), 0);
    ASSERT_EQ(stream.fBytes.size(), 2u);
    // Pixel 0 belongs to the top bit, so pixel 1 sets 0x40. Pixel 8 starts a new byte, and the
    // seven bits after it stay clear.
    EXPECT_EQ(stream.fBytes[0], 0x40) << "pixel 1 only";
    EXPECT_EQ(stream.fBytes[1], 0x80) << "the ninth pixel in the most significant bit";
    // The shift to 16 bits is done in the caller's line, so a line cannot be put twice without
    // being shifted twice.
    EXPECT_EQ(line[0], 8191 * 4);
}

TEST_F(ImageData, HandlerFlagsAndResults)
{
    CMemoryStream stream;
    // A mode outside 0 to 5: the base handler writes the samples as they are, host order.
    correction.Mode = 9;
    std::unique_ptr<CLineHandler> base = data.NewLineHandler(&stream, 2);
    // Typeid of the dereferenced pointer gives the type of the object itself, so a derived handler
    // would not pass as the base.
    EXPECT_EQ(typeid(*base), typeid(CLineHandler));
    std::vector<uint16_t> line = {1, 2, 16383, 4, 5, 6};
    EXPECT_TRUE(base->IsActive());
    ASSERT_EQ(base->PutLine(line.data()), 0);
    // Two pixels of three 16-bit samples are 12 bytes. They are copied back into 16-bit values and
    // not compared byte by byte, because their order is that of the host.
    ASSERT_EQ(stream.fBytes.size(), 12u);
    uint16_t first[3];
    std::memcpy(first, stream.fBytes.data(), 6);
    EXPECT_EQ(first[2], 16383);

    // Shift input: 16383 becomes 65532, whose high byte is 255.
    correction.Convert = false;
    CMemoryStream rgb;
    CRGBLineHandler plain(&data, &rgb, 2);
    line = {16383, 0, 1, 2, 3, 4};
    ASSERT_EQ(plain.PutLine(line.data()), 0);
    EXPECT_EQ(line[0], 65532);
    EXPECT_EQ(rgb.fBytes[0], 255);
    EXPECT_EQ(manager.fRGBCalls, 0) << "\"Convert\" clear: no world, no conversion, whatever the flag";
    // With the shift off, 16383 is written by its own high byte, 63. The check reads byte 6
    // because the first call already put the 6 bytes of its two pixels into the stream.
    plain.fShiftInput = false;
    line = {16383, 0, 1, 2, 3, 4};
    plain.PutLine(line.data());
    EXPECT_EQ(rgb.fBytes[6], 16383 >> 8);

    // A chained handler gets the same line; a failing one's result comes back.
    CMemoryStream first2, second2;
    CLineHandler chained(&data, &first2, 2);
    // The chain takes ownership of the next handler, and a later SetNext replaces it. The streams
    // stay with the test and must outlive the handlers that write to them.
    chained.SetNext(std::make_unique<CLineHandler>(&data, &second2, 2));
    line = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(chained.PutLine(line.data()), 0);
    EXPECT_EQ(first2.fBytes, second2.fBytes);
    CFailingStream failingNext;
    chained.SetNext(std::make_unique<CLineHandler>(&data, &failingNext, 2));
    // The first handler's own write succeeds here, so the -1 can only have come from the chained
    // one.
    EXPECT_EQ(chained.PutLine(line.data()), -1);

    // Every handler reports a failed write.
    CFailingStream failing;
    // Modes 0 to 5 give the six special handlers and 6 gives the base one. The line is refilled
    // for each, as some handlers change it.
    for (uint32_t mode = 0; mode < 7; ++mode) {
        correction.Mode = mode;
        std::unique_ptr<CLineHandler> handler = data.NewLineHandler(&failing, 2);
        line = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(handler->PutLine(line.data()), -1) << mode;
    }
}

// Halves the lines in both directions: every second line gives an output line of every
// second pixel.
class CHalver : public CScanResize {
public:
    void Init(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    // Each input line is consumed, and the second of each pair is reported ready. Only then is the
    // destination written, with pixels 0 and 2 of that line, so the first line of a pair has no
    // influence on the output.
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& ready) override
    {
        consumed = true;
        ready = (fLine++ % 2) == 1;
        if (ready)
            for (int x = 0; x < 2; ++x)
                for (int s = 0; s < 3; ++s)
                    destination[3 * x + s] = source[6 * x + s];
    }
    int fLine = 0;
};

TEST_F(ImageData, TheResizingHandlerPassesResizedLinesOn)
{
    CMemoryStream out;
    {
        // This handler is built before a maker is registered and must refuse lines. The block has
        // to stay ahead of SetScanResizeMaker, whose setting is shared by the whole process.
        CLineHandlerResize none(&out, 4, 4, 2, 2);
        std::vector<uint16_t> line(12, 1);
        EXPECT_EQ(none.PutLine(line.data()), -1) << "no resizer registered";
    }
    SetScanResizeMaker([](uint32_t, uint32_t, uint32_t, uint32_t) { return std::make_unique<CHalver>(); });
    CMemoryStream next;
    CLineHandlerResize resize(&out, 4, 4, 2, 2);
    // The chained base handler is given no image data and copies samples as they are. It should
    // receive lines of the reduced width of 2 pixels, not of the 4 that came in.
    resize.SetNext(std::make_unique<CLineHandler>(nullptr, &next, 2));
    std::vector<uint16_t> line = {1, 2, 3, 4, 5, 6, 0x0708, 8, 9, 10, 11, 12};
    EXPECT_EQ(resize.PutLine(line.data()), 0);
    EXPECT_TRUE(out.fBytes.empty());
    EXPECT_EQ(resize.PutLine(line.data()), 0);
    ASSERT_EQ(out.fBytes.size(), 12u);
    // Byte 6 begins the second output pixel, which is pixel 2 of the input with the red value
    // 0x0708. Its two unequal bytes make the byte order visible.
    EXPECT_EQ(out.fBytes[6], 0x07) << "16-bit values in the stream's (big-endian) order";
    EXPECT_EQ(out.fBytes[7], 0x08);
    EXPECT_EQ(next.fBytes.size(), 12u);
    // The maker is taken out again so that tests running later in this process start without one.
    SetScanResizeMaker(nullptr);
}

TEST_F(ImageData, HeadersEmbedTheOutputOrTheWorkingProfile)
{
    const std::vector<uint8_t> srgb = SRGBProfile();
    // An ICC profile begins with a header of 128 bytes, so anything not longer than that could not
    // be a usable profile for the comparison.
    ASSERT_GT(srgb.size(), 128u);
    struct sCase {
        const char* name;
        bool embedProfile;
        bool embedWorking;
        bool expected;
    } cases[] = {
        {"the correction's \"EmbedProfile\"", true, false, true},
        {"the working space", false, true, true},
        {"neither", false, false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches are written in each round because the correction and the manager are
        // shared by all cases and would keep the values of the round before.
        correction.EmbedProfile = c.embedProfile;
        manager.fEmbedWorkingSpace = c.embedWorking;
        // The working profile's bytes come through the same copy of the colour layer.
        manager.fProfile = c.expected ? srgb : std::vector<uint8_t>{};
        const std::string path = WriteTiff("embedded.tif", 0);
        ASSERT_FALSE(path.empty());
        const lgtest::CommandResult icc = lgtest::RunCommand("exiftool -b -ICC_Profile '" + path + "'");
        if (c.expected)
            EXPECT_EQ(std::vector<uint8_t>(icc.output.begin(), icc.output.end()), srgb);
        else
            EXPECT_TRUE(icc.output.empty());
        const lgtest::CommandResult pixels = lgtest::RunCommand("convert '" + path + "' -depth 8 rgb:-");
        // Nine columns, two lines and three bytes a pixel make 54 bytes. Should the data offset
        // disregard the embedded profile, the pixels could not be read back in full.
        EXPECT_EQ(pixels.output.size(), size_t(kWidth * kHeight * 3)) << "the image data follows the profile";
    }
    // Sizes of 0 take the description's output size; no size at all is refused.
    CMemoryStream stream;
    EXPECT_TRUE(data.WriteTIFFHeader(&stream, 0, 0));
    // The size here is valid, so the missing correction is the one thing left that can make the
    // header writer refuse.
    CImageDataMacNG bare;
    EXPECT_FALSE(bare.WriteTIFFHeader(&stream, 10, 10)) << "no correction";
}

TEST_F(ImageData, LoadCurrentSettingRenamesOnlyWhatItMust)
{
    // The gamma changes to 2.0 just in the cases where the factory profile is replaced. Other
    // names may be replaced as well, yet the user's 1.8 stays. A path with extension and the bare
    // name both count as the factory profile.
    struct sCase {
        const char* name;
        const char* input;
        bool withManager;
        bool applyCM;
        const char* expected;
        float gamma;
        const char* working;
    } cases[] = {
        {"the factory profile", "/p/Qubrix Default.icc", true, true, kWorkingProfileName, 2.0f, kWorkingProfileName},
        {"an empty name", "", true, true, kWorkingProfileName, 1.8f, kWorkingProfileName},
        {"not installed", "/p/Gone RGB.icc", true, true, kWorkingProfileName, 1.8f, kWorkingProfileName},
        {"without manager the factory profile still goes", "Qubrix Default", false, true, kWorkingProfileName, 2.0f,
         ""},
        {"without manager the user's choice stays", "/p/Gone RGB.icc", false, true, "/p/Gone RGB.icc", 1.8f, ""},
        {"ApplyCM clear: the working space", kWorkingProfileName, true, false, kWorkingProfileName, 1.8f,
         kWorkingProfileName},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new manager, so a profile or conversion flag set by one case cannot
        // satisfy the checks of the next.
        CTestManager fresh;
        data.SetColorManager(c.withManager ? &fresh : nullptr, false);
        // The profile name and the gamma are set again in each round because LoadCurrentSetting
        // writes both back into the correction.
        correction.InputProfile.SetFullPath(c.input);
        correction.Gamma = 1.8f;
        correction.ApplyCM = c.applyCM;
        correction.Convert = true;
        data.LoadCurrentSetting(nullptr);
        EXPECT_EQ(correction.InputProfile.GetFullPath(), c.expected);
        EXPECT_FLOAT_EQ(correction.Gamma, c.gamma);
        if (c.withManager) {
            EXPECT_EQ(fresh.GetCurrentProfile(kProfileKindInput).GetFullPath(), c.working);
            EXPECT_EQ(fresh.fConvert, 1);
        }
    }
}

class CModifiedData : public CImageDataMacNG {
public:
    // The answer is fixed, so the naming rules can be tested without a setup list or a selected
    // setting.
    bool IsSettingModified() override { return true; }
};

TEST_F(ImageData, QueriesOfTheHolder)
{
    // The entries are channels times depth: 3 * 8, 3 * 16, 8, 1, 4 * 8 and 16 for modes 0 to 5.
    // Modes 6 and 7 are unknown and give 0.
    const int16_t bits[] = {24, 48, 8, 1, 32, 16, 0, 0};
    for (uint32_t mode = 0; mode < 8; ++mode) {
        correction.Mode = mode;
        EXPECT_EQ(data.GetBitsPerPixel(), bits[mode]) << mode;
    }

    // Output sharpening: off at first; radius by resolution x zoom.
    int32_t amount = -1;
    double radius = -1;
    // The -1 put in beforehand shows that a refused call leaves the amount alone. The two null
    // arguments show that outputs a caller does not want may be left out.
    EXPECT_FALSE(data.GetOutputSharpening(&amount, nullptr, nullptr, &radius, 0));
    EXPECT_EQ(amount, -1);
    data.SetOutputSharpeningMode(1);
    description.SetZoom(100);
    for (const auto& [resolution, expected] : {std::pair{300, 0.65}, std::pair{3000, 2.0}}) {
        description.SetResolution(resolution);
        ASSERT_TRUE(data.GetOutputSharpening(&amount, nullptr, nullptr, &radius, 0));
        EXPECT_EQ(amount, 200);
        EXPECT_DOUBLE_EQ(radius, expected) << resolution;
    }

    // "+" once, and never on an empty name.
    CModifiedData modified;
    modified.SetDisplaySettingName("Portrait");
    EXPECT_EQ(modified.GetCurrentSettingName(true), "Portrait+");
    modified.SetDisplaySettingName("Portrait+");
    EXPECT_EQ(modified.GetCurrentSettingName(true), "Portrait+");
    modified.SetDisplaySettingName("");
    EXPECT_EQ(modified.GetCurrentSettingName(true), "");
    data.SetDisplaySettingName("Portrait");
    EXPECT_EQ(data.GetCurrentSettingName(true), "Portrait") << "nothing selected: not modified";

    // The preview data and the alternate preview.
    EXPECT_EQ(data.GetPreviewData(false), nullptr);
    data.CreatePreviewBuffer();
    ASSERT_NE(data.GetPreviewImageBuffer(), nullptr);
    EXPECT_EQ(data.GetPreviewImageBuffer()->GetCapacity(), 4320000u);
    uint8_t* preview = data.GetPreviewBuffer();
    // The alternate preview is brought in step by step: the lens setting asks for it, then it is
    // marked valid, and the normal buffer still comes back. With the argument true the holder
    // gives another buffer, the same one on repeated calls.
    correction.LensCorrection = 2;
    data.SetAlternatePreviewValid(false);
    EXPECT_EQ(data.GetPreviewData(false), preview) << "the alternate preview is not valid";
    data.SetAlternatePreviewValid(true);
    EXPECT_EQ(data.GetPreviewData(false), preview) << "no capture flow";
    EXPECT_EQ(data.GetPreviewData(true), data.GetPreviewData(true));
    EXPECT_NE(data.GetPreviewData(true), preview);

    // Histograms: default clip 0.8 % of the total.
    CHistogram* red = data.GetHistogram(0, 0);
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(data.GetHistogram(2, 0), nullptr);
    // The total is 1010 and 0.8 % of it is 8.08. Counting from the top, bin 201 gives 1, which is
    // not enough, and bin 200 brings it to 10, so the level is 200.
    red->fBins[10] = 1000;
    red->fBins[200] = 9;
    red->fBins[201] = 1;
    EXPECT_EQ(data.GetMaxHighlightLevel(), 200) << "10 of 1010 at the top pass 0.8 % at 200";
    // A shadow clip of 0 stops at the first filled bin. A highlight clip of 50 is not passed by
    // the ten counts at the top, so the search goes down to bin 10 as well.
    EXPECT_EQ(red->GetShadowPoint(0), 10);
    EXPECT_EQ(red->GetHighlightPoint(50), 10);

    // Records.
    CMemoryStream record;
    // Two 16-bit and two 32-bit values make 12 bytes with the most significant byte first, and the
    // arguments are chosen so that the bytes count up from 1 to 12.
    EXPECT_EQ(CImageData::WriteSizeRecord(&record, 0x0102, 0x0304, 0x05060708, 0x090A0B0C), 0);
    EXPECT_EQ(record.fBytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    uint16_t row[5] = {3, 6, 9, 12, 100};
    // Each value becomes the mean of itself and the two to its right: (3 + 6 + 9) / 3 = 6, then 9,
    // then 121 / 3 = 40. Going left to right in place works because the values still to be read
    // are unchanged. The last two have too few neighbours and stay.
    CImageData::SmoothRow3(row, 5);
    EXPECT_EQ(std::vector<uint16_t>(row, row + 5), (std::vector<uint16_t>{6, 9, 40, 12, 100}));
    const uint16_t rows[12] = {0, 3, 6, 9, 3, 3, 3, 3, 6, 3, 0, 0};
    uint16_t out[4] = {7, 7, 7, 7};
    // The three rows of four are averaged by column, as in (0 + 3 + 6) / 3 = 3. The last two
    // columns are left at 7, matching the two values that SmoothRow3 does not smooth.
    CImageData::SmoothRows3(rows, out, 4);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{3, 3, 7, 7}));

    // Platform packing and the sharpening slot.
    uint8_t pixel[4] = {9, 9, 9, 9};
    // The pixel takes four bytes, a zero followed by the three colours, and the returned pointer
    // stands at the next pixel, so calls can be strung together along a row.
    EXPECT_EQ(data.PutPixel32(pixel, 1, 2, 3), pixel + 4);
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(data.NewSharpenFilter(100, nullptr, 0, 0), nullptr);
    CImageCorrection* seen = nullptr;
    bool vector = false;
    // The maker notes what it was called with and returns no filter. The null correction passed
    // below must arrive as the holder's current one.
    SetSharpenFilterMaker([&](int32_t, CImageCorrection* c, CImageData*, double, double, bool v) {
        seen = c;
        vector = v;
        return nullptr;
    });
    data.NewSharpenFilter(100, nullptr, 0, 0);
    EXPECT_EQ(seen, &correction);
    EXPECT_TRUE(vector);
    // The maker refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    SetSharpenFilterMaker(nullptr);
}

}  // namespace

#include "core/records/SetupHandler.h"
#include "records/SetupTestSupport.h"

namespace {

// The setups of a setup list over setup files of a temporary folder; the test's capture flow
// says whether a current image exists and its temperature.
class ImageDataSetups : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zero temperature marks a setup that has none of its own. The sharpening amount of
        // 150 is there to show that the rest of the setup is still applied.
        SetupTest::SetupFolders::WriteSetup(folders.Factory() + "/Cool.xml", [](CImageCorrection& c) {
            c.ColorTemperature = 0;
            c.USMAmount = 150;
        });
        SetupTest::SetupFolders::WriteSetup(folders.Factory() + "/Daylight.xml",
                                            [](CImageCorrection& c) { c.ColorTemperature = 6500; });
        handler = std::make_unique<CSetupHandler>(&flow, folders.Resources(), folders.Support());
        // The scan comes after both files are written, since it is what puts them in the list. The
        // global pointer is set afterwards to the finished handler.
        handler->Scan(false);
        gSetupHandler = handler.get();
        flow.correction = std::make_unique<CImageCorrection>();
        flow.description = std::make_unique<CImageDescription>();
        data.SetCurrentCorrection(flow.correction.get());
        data.SetCurrentDescription(flow.description.get());
        data.SetCaptureFlow(&flow);
    }
    // The global is cleared before the fixture's members are destroyed, so it does not point to a
    // deleted handler between tests.
    void TearDown() override { gSetupHandler = nullptr; }
    int32_t Id(const char* name) { return handler->FindByName(name, false); }

    SetupTest::SetupFolders folders;
    SetupTest::sTestCaptureFlow flow;
    std::unique_ptr<CSetupHandler> handler;
    CImageDataMacNG data;
};

TEST_F(ImageDataSetups, ATemperatureLessSetupKeepsATemperature)
{
    struct sCase {
        const char* name;
        bool currentImage;
        int32_t before;
        // The order of preference is the current image's temperature, then the one already in the
        // correction, then 5000. The flow offers 3100 in each case, so a value of 3100 without a
        // current image would be wrong.
        int32_t expected;
    } cases[] = {
        {"the current image's", true, 4200, 3100},
        {"the one it had", false, 4200, 4200},
        {"5000 when it had none", false, 0, 5000},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        flow.currentImage = c.currentImage;
        flow.temperature = 3100;
        flow.tint = 300;
        flow.correction->ColorTemperature = c.before;
        flow.correction->Tint = 0.25;
        ASSERT_GE(Id("Cool"), 0);
        ASSERT_EQ(data.ApplySetup(Id("Cool")), 0);
        EXPECT_EQ(flow.correction->ColorTemperature, c.expected);
        // The tint goes with the temperature: the flow's 300 arrives as -0.1 when there is a
        // current image, and otherwise the 0.25 already set stays.
        EXPECT_DOUBLE_EQ(flow.correction->Tint, c.currentImage ? -0.1 : 0.25);
        EXPECT_EQ(flow.correction->USMAmount, 150);
        EXPECT_EQ(data.GetCurrentSettingId(), Id("Cool"));
        // The correction now has a temperature that the stored setup lacks, yet the name carries
        // no "+". Filling it in does not count as a change by the user.
        EXPECT_EQ(data.GetCurrentSettingName(true), "Cool");
    }
    // A setup with its own temperature keeps it.
    ASSERT_EQ(data.ApplySetup(Id("Daylight")), 0);
    EXPECT_EQ(flow.correction->ColorTemperature, 6500);

    // An unknown setup changes nothing.
    EXPECT_EQ(data.ApplySetup(9999), -1);
    // The id stays that of the last setup applied, so a failed call does not lose the selection.
    EXPECT_EQ(data.GetCurrentSettingId(), Id("Daylight"));
}

TEST_F(ImageDataSetups, TheNameIsMarkedOnceWhenTheSettingsChangeQuietly)
{
    ASSERT_EQ(data.ApplySetup(Id("Daylight")), 0);
    EXPECT_FALSE(data.IsSettingModified());
    EXPECT_EQ(data.GetCurrentSettingName(true), "Daylight");
    // The correction is changed directly, without telling the holder, so the change can be found
    // only by comparing it with the stored setting.
    flow.correction->USMAmount = 321;
    // The debug key is switched on so that a comparison that logs would do so now. The log must
    // still be free of the changed field, and the key must still be set afterwards.
    gDebugManager->SetValue("debugKeyCoder", false, 1);
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(data.IsSettingModified());
    EXPECT_TRUE(IsDebugKeySet("debugKeyCoder")) << "the process-wide key is left alone";
    EXPECT_FALSE(lgtest::LogContains("USMAmount")) << lgtest::LogText();
    gDebugManager->RemoveKey("debugKeyCoder", false);
    EXPECT_EQ(data.GetCurrentSettingName(true), "Daylight+");
    // The argument false gives the plain name, without the mark, even while the setting is
    // modified.
    EXPECT_EQ(data.GetCurrentSettingName(false), "Daylight");

    // Adopting the stored setting takes the change back.
    data.AdoptSetting(data.GetSetting().get());
    EXPECT_EQ(flow.correction->USMAmount, handler != nullptr ? data.GetSetting()->GetCorrection()->USMAmount : 0);
    EXPECT_FALSE(data.IsSettingModified());
}

TEST(ImageDataArchive, AnArchiveThatDoesNotDecodeChangesNothing)
{
    InitStreamFactory();
    CImageCorrection correction;
    correction.USMAmount = 77;
    CImageDescription description;
    std::unique_ptr<CStream> stream = gStreamFactory->NewMemoryStream(0);
    const char junk[] = "\0\0\0\x10<not a plist>..";
    // The text contains zero bytes, so its length is taken with sizeof; a string function would
    // stop at the first one. The closing zero is written too.
    stream->WriteBytes(junk, sizeof junk);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(CImageDataValues::ReadCorrectionAndDescription(&correction, &description, stream.get()));
    EXPECT_EQ(correction.USMAmount, 77);
    EXPECT_TRUE(lgtest::LogContains("does not decode")) << lgtest::LogText();

    // A written pair reads back.
    CImageCorrection copy;
    CImageDescription copyDescription;
    // The same stream is used again without being repositioned between writing and reading, so the
    // two functions have to find the start of the archive themselves.
    ASSERT_TRUE(CImageDataValues::WriteCorrectionAndDescription(&correction, &description, stream.get()));
    ASSERT_TRUE(CImageDataValues::ReadCorrectionAndDescription(&copy, &copyDescription, stream.get()));
    EXPECT_EQ(copy.USMAmount, 77);
}

}  // namespace

namespace {

// Preview pixels hold 16-bit values, four times the 14-bit value the tables are indexed by.
void SetPreviewPixel(CImageData& data, size_t x, size_t y, uint16_t r, uint16_t g, uint16_t b)
{
    // Rows are stepped by the preview's pixels per line, not by the width of the area in the test.
    // The pointer is to 16-bit values, so three make a pixel.
    uint16_t* p = reinterpret_cast<uint16_t*>(data.GetPreviewBuffer()) + (y * data.GetScanPixelsPerLine() + x) * 3;
    p[0] = uint16_t(r * 4);
    p[1] = uint16_t(g * 4);
    p[2] = uint16_t(b * 4);
}

} // namespace

TEST_F(ImageData, SmoothedChannelRangeOfAPreviewArea)
{
    data.CreatePreviewBuffer();
    const size_t line = data.GetScanPixelsPerLine();
    ASSERT_GT(line, 0u);
    // Channel tables: identity, halving, constant.
    for (int c = 0; c < 3; ++c)
        correction.GradationLUT[size_t(c)].resize(CImageCorrection::kCurveTableSize);
    // The three tables differ so that each channel shows its own lookup: a level of 800 gives 800,
    // 400 and 123.
    for (uint32_t i = 0; i < CImageCorrection::kCurveTableSize; ++i) {
        correction.GradationLUT[0][i] = uint16_t(i);
        correction.GradationLUT[1][i] = uint16_t(i / 2);
        correction.GradationLUT[2][i] = 123;
    }
    // Around the 6 x 4 area at (10, 20) everything is bright, inside it 400 with one spike
    // of 4000 at (12, 21): the spike's row means are 1600 over columns 10 to 12, and the
    // means over three rows 800 there, 400 at column 13.
    for (size_t y = 18; y < 27; ++y)
        for (size_t x = 8; x < 19; ++x)
            SetPreviewPixel(data, x, y, 15000, 15000, 15000);
    // The inner area is filled after the surroundings, and the spike is set last, as each
    // overwrites part of the one before. The bright frame would push the maxima far above 800 if
    // pixels outside the area were read.
    for (size_t y = 20; y < 24; ++y)
        for (size_t x = 10; x < 16; ++x)
            SetPreviewPixel(data, x, y, 400, 400, 400);
    SetPreviewPixel(data, 12, 21, 4000, 4000, 4000);
    // The outputs begin at 1, which is none of the expected results, so values that were not
    // written would be noticed.
    uint16_t maxima[3] = {1, 1, 1};
    uint16_t minima[3] = {1, 1, 1};
    ASSERT_TRUE(data.GetSmoothedChannelRange(10, 20, 6, 4, maxima, minima));
    // The row mean at the spike is (400 + 400 + 4000) / 3 = 1600, and over three rows (400 + 1600
    // + 400) / 3 = 800. The minimum is 400, which the halving table turns into 200.
    EXPECT_EQ(std::vector<uint16_t>(maxima, maxima + 3), (std::vector<uint16_t>{800, 400, 123}));
    EXPECT_EQ(std::vector<uint16_t>(minima, minima + 3), (std::vector<uint16_t>{400, 200, 123}));

    // Too narrow or too low to smooth: the start values.
    ASSERT_TRUE(data.GetSmoothedChannelRange(10, 20, 2, 4, maxima, minima));
    EXPECT_EQ(maxima[0], 0);
    EXPECT_EQ(minima[0], 16383);

    // Areas that leave the lines or the memory, and missing tables.
    const int32_t rows = int32_t(size_t(data.GetPreviewImageBuffer()->GetCapacity()) / line);
    // Each entry breaks one limit: a negative start, an end one past the line or the rows, and an
    // empty or negative size. INT32_MAX plus a width of 6 would overflow 32 bits and could pass
    // for a small value.
    const struct {
        int32_t x, y, width, height;
    } outside[] = {{-1, 20, 6, 4},
                   {10, -1, 6, 4},
                   {int32_t(line) - 5, 20, 6, 4},
                   {10, rows - 3, 6, 4},
                   {10, 20, 0, 4},
                   {10, 20, 6, -4},
                   {INT32_MAX, 20, 6, 4}};
    for (const auto& a : outside) {
        // The 77 shows that a refused area leaves the caller's results as they were.
        maxima[0] = 77;
        EXPECT_FALSE(data.GetSmoothedChannelRange(a.x, a.y, a.width, a.height, maxima, minima)) << a.x << " " << a.y;
        EXPECT_EQ(maxima[0], 77);
        EXPECT_TRUE(lgtest::LogContains("is outside the preview"));
    }
    EXPECT_TRUE(data.GetSmoothedChannelRange(10, rows - 4, 6, 4, maxima, minima)) << "the last rows";
    // One missing table is enough to refuse the call, although the other two are still filled.
    correction.GradationLUT[1].clear();
    EXPECT_FALSE(data.GetSmoothedChannelRange(10, 20, 6, 4, maxima, minima));
    CImageDataMacNG empty;
    EXPECT_FALSE(empty.GetSmoothedChannelRange(0, 0, 3, 3, maxima, minima)) << "no preview";
}

namespace {

// A progress that answers cancelled from its n-th question on.
class CCancelAt : public CProgress {
public:
    explicit CCancelAt(int n) : fAt(n) {}
    // The question is counted before the comparison, so with n = 2 the first answer is false and
    // the second true. All later answers are true as well.
    bool IsCancelled() override { return ++fAsked >= fAt; }
    int fAt;
    int fAsked = 0;
};

} // namespace

TEST_F(ImageData, WriteRotatedTurnsTheImageAsTheOrientationStageDoes)
{
    // 5 x 3 output pixels: a zoom of 100 at 254 pixels per inch gives 100 pixels a centimetre.
    description.SetZoom(100);
    description.SetResolution(254);
    description.CropRight = 0.05f;
    description.CropBottom = 0.03f;
    ASSERT_EQ(description.GetOutputWidth(), 5);
    ASSERT_EQ(description.GetOutputHeight(), 3);
    const size_t w = 5, h = 3;

    // Negative angles count as their positive counterparts, -270 as 90 and -90 as 270, and 45 is
    // copied without a turn. A row is 15 or 30 bytes, so buffers of 1, 5, 7 and 10 bytes hold less
    // than a row and 1000 holds the whole image.
    struct sCase {
        double rotation;
        int32_t mode;  // 0: 3 bytes a pixel, 1: 6
        size_t buffer;
        int turn;
    } cases[] = {{0, 0, 1000, 0},   {90, 0, 1, 90},   {90, 0, 7, 90},   {-270, 1, 1000, 90}, {180, 0, 1, 180},
                 {-180, 1, 5, 180}, {270, 0, 1, 270}, {-90, 0, 10, 270}, {270, 1, 1000, 270}, {45, 0, 1, 0}};
    for (const sCase& c : cases) {
        correction.Mode = uint32_t(c.mode);
        description.Rotation = c.rotation;
        const size_t bytes = c.mode == 0 ? 3 : 6;
        // Pixel (x, y) holds x, y and a marker in every byte.
        auto pixel = [&](size_t x, size_t y) {
            // The first two bytes name the source position and the rest hold 0xA5, so a pixel torn
            // apart or shifted by some bytes does not compare equal.
            std::vector<uint8_t> p(bytes, 0xA5);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            return p;
        };
        // The image follows a 4-byte header in the source and goes after 2 bytes already in
        // the destination.
        std::unique_ptr<CStream> source = gStreamFactory->NewMemoryStream(uint32_t(4 + w * h * bytes));
        std::unique_ptr<CStream> destination = gStreamFactory->NewMemoryStream(uint32_t(2 + w * h * bytes));
        const uint8_t header[4] = {1, 2, 3, 4};
        source->WriteBytes(header, 4);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                source->WriteBytes(pixel(x, y).data(), bytes);
        // Both streams are left in the middle on purpose: WriteRotated has to begin at the current
        // position of each, 4 in the source and 2 in the destination.
        source->SetPosition(4);
        destination->WriteBytes(header, 2);

        ASSERT_EQ(data.WriteRotated(source.get(), destination.get(), c.buffer), 0) << c.rotation;
        // A quarter turn swaps the sides, so 5 x 3 becomes 3 x 5. The byte count is the same, so a
        // row length left unswapped would show only in the pixels.
        const bool quarter = c.turn == 90 || c.turn == 270;
        const size_t ow = quarter ? h : w, oh = quarter ? w : h;
        ASSERT_EQ(destination->GetPosition(), 2 + ow * oh * bytes) << c.rotation;
        std::vector<uint8_t> written(ow * oh * bytes);
        destination->ReadBytesAt(written.data(), written.size(), 2);
        for (size_t y = 0; y < oh; ++y)
            for (size_t x = 0; x < ow; ++x) {
                // The orientation stage's sources of output pixel (x, y).
                size_t sx = x, sy = y;
                // For 90 the output's top left pixel comes from (0, h - 1), the bottom left of the
                // source, which is a clockwise turn. For 270 it comes from (w - 1, 0), the top
                // right.
                if (c.turn == 90)
                    sx = y, sy = h - 1 - x;
                else if (c.turn == 180)
                    sx = w - 1 - x, sy = h - 1 - y;
                else if (c.turn == 270)
                    sx = w - 1 - y, sy = x;
                const std::vector<uint8_t> got(written.begin() + long((y * ow + x) * bytes),
                                               written.begin() + long((y * ow + x + 1) * bytes));
                EXPECT_EQ(got, pixel(sx, sy)) << c.rotation << " buffer " << c.buffer << " at " << x << ", " << y;
            }
    }

    // A cancel is asked before the first row and every 50 rows after it.
    description.CropRight = 0.05f;
    description.CropBottom = 1.2f;
    ASSERT_EQ(description.GetOutputHeight(), 120);
    correction.Mode = 0;
    std::unique_ptr<CStream> tall = gStreamFactory->NewMemoryStream(5 * 120 * 3);
    // With 120 rows the questions come at rows 0, 50 and 100, so the second is at row 50 and the
    // third at row 100. The turned image has just 5 rows, so it is the source's rows that are
    // counted there.
    for (const auto& [rotation, askedAt] : {std::pair{0.0, 2}, std::pair{90.0, 3}}) {
        description.Rotation = rotation;
        tall->SetPosition(0);
        auto progress = std::make_unique<CCancelAt>(askedAt);
        // The pointer is taken before ownership moves to the holder. It stays usable until the
        // next SetProgress replaces the object.
        CCancelAt* seen = progress.get();
        data.SetProgress(std::move(progress));
        std::unique_ptr<CStream> out = gStreamFactory->NewMemoryStream(0);
        // The result 1 stands for a cancel, apart from 0 for success and -1 for a failure.
        EXPECT_EQ(data.WriteRotated(tall.get(), out.get(), 1 << 20), 1) << rotation;
        EXPECT_EQ(seen->fAsked, askedAt);
    }
    // The last progress would go on answering cancelled, so it is removed before the failure cases
    // below, which expect -1.
    data.SetProgress(nullptr);

    // What cannot be written is not reported as written.
    {
        std::unique_ptr<CStream> out = gStreamFactory->NewMemoryStream(0);
        // The source is one byte short of the 5 * 120 * 3 = 1800 that the image needs. The output
        // must still be at position 0, so the lack is noticed before anything is written.
        std::unique_ptr<CStream> shortSource = gStreamFactory->NewMemoryStream(5 * 120 * 3 - 1);
        EXPECT_EQ(data.WriteRotated(shortSource.get(), out.get(), 1000), -1);
        EXPECT_EQ(out->GetPosition(), 0u);
        EXPECT_EQ(data.WriteRotated(nullptr, out.get(), 1000), -1);
        correction.Mode = 3;
        EXPECT_EQ(data.WriteRotated(tall.get(), out.get(), 1000), -1) << "line art has no whole bytes";
        EXPECT_TRUE(lgtest::LogContains("Error! CImageData::WriteRotated()"));
    }
}

TEST_F(ImageData, ScanSpecificationCoversTheScan)
{
    CScannerTIFF* scanner = data.GetScannerTIFF();
    ASSERT_NE(scanner, nullptr);
    // The values are numbered 0 to 4. Indices on either side give 0, the same as a value that has
    // not been set, so a caller cannot tell the two apart.
    for (int32_t index : {-1, 0, 4, 5})
        EXPECT_EQ(data.GetScanSpecValue(index), 0u) << index;
    // GetScanSpec gives access to the scanner's own record, so these writes show at once through
    // the holder, left at index 3 and top at index 4.
    scanner->GetScanSpec().fLeft = 9;
    scanner->GetScanSpec().fTop = 8;
    EXPECT_EQ(data.GetScanSpecValue(3), 9u);
    EXPECT_EQ(data.GetScanSpecValue(4), 8u);
    description.SetResolution(300);
    // The crop is widened to the full scan, so the 9 and 8 set above must be replaced by 0.
    data.SetCropToScan();
    // The order is resolution, width, height, left, top. The resolution is rounded to the nearest
    // whole number, not cut.
    const uint32_t expected[] = {uint32_t(std::lround(scanner->GetSourceResolution())), scanner->GetWidth(),
                                 scanner->GetHeight(), 0, 0};
    for (int32_t index = 0; index < 5; ++index)
        EXPECT_EQ(data.GetScanSpecValue(index), expected[index]) << index;
    EXPECT_EQ(scanner->GetScanHeight(), uint16_t(scanner->GetHeight()));
}
