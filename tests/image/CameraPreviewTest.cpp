// Camera previews through the raw capture buffer: the packet types, the fast 8- and 16-bit
// previews, the hardware preview's black levels, half interleave and white balance, and
// packets whose sizes do not match their bytes.

#include "core/image/RawImageBuffer.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One callback as Record saw it. The defaults of -1 match no value the tests expect, so a field
// left unset shows up in a comparison.
struct sCall {
    int32_t width = -1, height = -1, fullWidth = -1, fullHeight = -1, kind = -1;
    std::vector<uint16_t> pixels;
    bool hadPixels = false;
};
// Global because Record is a plain function with no object to write to. The sBuffer constructor
// empties it, so a test builds its buffer before it counts calls, and a second sBuffer wipes the
// records of the first.
std::vector<sCall> gCalls;

void Record(int32_t w, int32_t h, int32_t fw, int32_t fh, uint16_t* pixels, uintptr_t, const sCameraPreviewHeader*,
            int32_t kind)
{
    // hadPixels is kept apart from the samples, since an empty vector alone cannot tell a null
    // pointer from a picture of zero size.
    sCall call{w, h, fw, fh, kind, {}, pixels != nullptr};
    // Three 16-bit samples per pixel, so a 2 x 3 picture takes 18. Copying them here lets a test
    // compare after ShowCameraPreview has returned, whatever then becomes of the pointer.
    if (pixels != nullptr)
        call.pixels.assign(pixels, pixels + size_t(w) * size_t(h) * 3);
    gCalls.push_back(call);
}

struct sBuffer {
    sBuffer() : buffer(100, 80, nullptr)
    {
        gCalls.clear();
        sRawPreviewRequest request;
        request.callback = Record;
        // The corners run top, left, bottom, right: 80 rows by 100 columns. An unturned preview
        // therefore reports a fullHeight of 80, and a quarter turn makes that 80 the fullWidth.
        request.rect[0] = 0;
        request.rect[1] = 0;
        request.rect[2] = 80;
        request.rect[3] = 100;
        buffer.SetPreviewParams(request);
    }
    CRawImageBuffer buffer;
};

// Maps an 8-bit value to v * 100 in each channel, three entries per value, so expected results can
// be worked out by hand: 240 gives 24000, and the largest entry is 25500.
std::vector<uint16_t> LinearTable()
{
    std::vector<uint16_t> table(256 * 3);
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c)
            table[size_t(3 * v + c)] = uint16_t(v * 100);
    return table;
}

TEST(CameraPreview, NoticeTypesCarryNoPixels)
{
    sBuffer b;
    sCameraPreviewHeader header;
    header.type = 18;
    header.width = 30;
    header.height = 20;
    header.orientation = 90;
    sCameraPreviewPacket packet;
    packet.header = &header;
    packet.flag = 1;
    b.buffer.ShowCameraPreview(packet, true);
    // Asserts rather than expects, because the lines below index gCalls[0] and would read past an
    // empty vector.
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].width, 20) << "the header's height as width at 90 degrees";
    EXPECT_EQ(gCalls[0].height, 30);
    EXPECT_EQ(gCalls[0].fullWidth, 80);
    EXPECT_EQ(gCalls[0].kind, 0);
    EXPECT_FALSE(gCalls[0].hadPixels);
}

TEST(CameraPreview, Fast16BitTurnsAndWhitens)
{
    // The source is 3 wide and 2 high, pixels 0 1 2 over 3 4 5. Unequal sides make a missing turn
    // visible in the reported size as well as in the pixel order.
    sBuffer b;
    sCameraPreviewHeader header;
    header.type = 19;
    header.width = 3;
    header.height = 2;
    header.orientation = 90;
    header.imageID = 77;
    // Pixel i holds (i, i, i); pixel 4 has a sample above 65530.
    std::vector<uint16_t> data(6 * 3);
    for (int i = 0; i < 6; ++i)
        data[size_t(3 * i)] = data[size_t(3 * i + 1)] = data[size_t(3 * i + 2)] = uint16_t(i);
    // Only the middle sample of pixel 4 is raised. Its first sample stays 4, so finding 65535
    // there later shows that the whole pixel went white, not just the bright channel.
    data[4 * 3 + 1] = 65531;
    sCameraPreviewPacket packet;
    packet.header = &header;
    packet.data1 = data.data();
    // Lengths in the packet are bytes, hence two per 16-bit sample: 18 samples make 36.
    packet.data1Length = data.size() * 2;
    b.buffer.ShowCameraPreview(packet, false);
    ASSERT_EQ(gCalls.size(), 1u);
    const sCall& call = gCalls[0];
    EXPECT_EQ(call.width, 2);
    EXPECT_EQ(call.height, 3);
    EXPECT_EQ(call.kind, 3);
    // Display row 0 runs up the first source column: pixels 3, 0; row 1: 4, 1; row 2: 5, 2.
    std::vector<uint16_t> firstOfEach;
    for (size_t p = 0; p < 6; ++p)
        firstOfEach.push_back(call.pixels[p * 3]);
    EXPECT_EQ(firstOfEach, (std::vector<uint16_t>{3, 0, 65535, 1, 5, 2}));
    EXPECT_EQ(b.buffer.GetOrientation(), 90);
    // Rows are counted after the turn: 3, not the 2 of the source.
    EXPECT_EQ(b.buffer.GetPreviewState().fRowsDone, 3);
    EXPECT_EQ(b.buffer.GetPreviewState().fPreviewImageID, 77);
    EXPECT_TRUE(lgtest::LogContains("FastPreview8 1.000 1.000 1.000"));
    // The ID has to be the one from the header of the preview just shown.
    EXPECT_TRUE(b.buffer.MarkPreviewComplete(77));
}

TEST(CameraPreview, Fast8BitTableAndHighlights)
{
    const std::vector<uint16_t> table = LinearTable();
    struct sCase {
        const char* name;
        double gains[3];
        uint8_t pixel[3];
        uint16_t expected[3];
    } cases[] = {
        {"plain at 240", {1, 1, 1}, {240, 240, 240}, {24000, 24000, 24000}},
        {"241 with no channel at 255: factors 1", {1, 1, 1}, {241, 0, 0}, {24100, 0, 0}},
        // White (t = 1): (0.5, 1, 0.8) become (1, 2, 1.6), so f1 = 2 and f0 = 1.6.
        {"gains divided by the smallest", {0.5, 1, 0.8}, {255, 255, 255}, {40800, 51000, 25500}},
        // (1.2, 1, 1.1) stay: f1 = 1.2, lo = 2 and f2 = 306 / 280.5.
        {"gains above 1 stay", {1.2, 1, 1.1}, {255, 255, 255}, {25500, 30600, 27818}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer for each case also clears gCalls, which is why the count below is 1 every
        // time round.
        sBuffer b;
        sCameraPreviewHeader header;
        header.type = 16;
        header.width = 1;
        header.height = 1;
        sCameraPreviewPacket packet;
        packet.header = &header;
        std::copy(c.gains, c.gains + 3, packet.gains);
        packet.data1 = c.pixel;
        packet.data1Length = 3;
        packet.data2 = table.data();
        packet.data2Length = table.size() * 2;
        b.buffer.ShowCameraPreview(packet, false);
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0].pixels, std::vector<uint16_t>(c.expected, c.expected + 3));
    }
}

TEST(CameraPreview, ColourMatrixAndMissingTable)
{
    const std::vector<uint16_t> table = LinearTable();
    sBuffer b;
    sCameraPreviewHeader header;
    header.type = 16;
    header.width = 2;
    header.height = 1;
    // A colour matrix of 2 on the diagonal: the inverse halves every channel.
    const double twice[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    std::copy(twice, twice + 9, header.colorMatrix);
    // The first pixel goes through the table and is then halved: 100 becomes 10000, then 5000. The
    // second has one channel at 255 and is expected as full white in all three, not as 12750, 0,
    // 0.
    const uint8_t pixels[6] = {100, 50, 10, 255, 0, 0};
    sCameraPreviewPacket packet;
    packet.header = &header;
    packet.data1 = pixels;
    packet.data1Length = 6;
    packet.data2 = table.data();
    packet.data2Length = table.size() * 2;
    b.buffer.ShowCameraPreview(packet, false);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].pixels, (std::vector<uint16_t>{5000, 2500, 500, 65535, 65535, 65535}));

    // A singular matrix counts as identity.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    // The second row is twice the first, so the determinant is 0. The packet points at this
    // header, so changing the matrix here is enough for the next call, where 100 now gives 10000
    // unhalved.
    std::copy(singular, singular + 9, header.colorMatrix);
    b.buffer.ShowCameraPreview(packet, false);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].pixels[0], 10000);

    // Without its table (or with one too short) the 8-bit preview is dropped, the held
    // preview kept.
    packet.data2Length = 100;
    // 100 bytes are far short of the 1536 that 256 entries of three 16-bit values need, so no
    // further callback is expected.
    b.buffer.ShowCameraPreview(packet, false);
    EXPECT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(b.buffer.GetPreviewState().fRowsDone, 1) << "the last preview stays";
}

// Owns the header and samples that its packet points to. A copy of this struct would carry
// pointers into the original, so it is used where it was built.
struct sHardware {
    sHardware(int32_t sensor, int32_t w, int32_t h, uint16_t blackValue, uint16_t value) : samples(size_t(w) * size_t(h) * 3, value)
    {
        header.type = 2;
        header.width = uint16_t(w);
        header.height = uint16_t(h);
        header.sensorType = sensor;
        // The first row holds the black level and is not part of the picture: a height of 3 gives
        // a preview of 2 rows.
        std::fill(samples.begin(), samples.begin() + 3 * w, blackValue);
        packet.header = &header;
        packet.data1 = samples.data();
        packet.data1Length = samples.size() * 2;
    }
    sCameraPreviewHeader header;
    std::vector<uint16_t> samples;
    sCameraPreviewPacket packet;
};

TEST(CameraPreview, HardwarePreviewLevels)
{
    struct sCase {
        const char* name;
        int32_t sensor;
        uint16_t black, value;
        double gain;
        uint16_t expected;
    } cases[] = {
        {"split row: 1100 over black 100 gives 1000", 12, 100, 1100, 1.0, 1000},
        {"split black limited to 4000", 12, 5000, 5000, 1.0, 1000},
        {"other sensor: black subtracted", 6, 100, 1100, 1.0, 1000},
        {"white balance product 1023 gives 0", 6, 0, 1, 1023.0 / 1024, 0},
        {"white balance product 1024 gives 1", 6, 0, 1, 1.0, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sBuffer b;
        sHardware hw(c.sensor, 8, 3, c.black, c.value);
        hw.packet.gains[0] = hw.packet.gains[1] = hw.packet.gains[2] = c.gain;
        // Taken before the call, so that levels and gains applied in place would be noticed.
        const std::vector<uint16_t> given = hw.samples;
        b.buffer.ShowCameraPreview(hw.packet, false);
        EXPECT_EQ(hw.samples, given) << "the packet stays as it was handed over";
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0].width, 8);
        EXPECT_EQ(gCalls[0].height, 2);
        EXPECT_EQ(gCalls[0].pixels, std::vector<uint16_t>(8 * 2 * 3, c.expected));
    }
}

TEST(CameraPreview, SplitHalvesInterleaved)
{
    sBuffer b;
    const int32_t w = 4;
    sHardware hw(12, w, 2, 0, 0);
    // Skips the black row, which is all zero here so that subtraction leaves the samples
    // unchanged.
    uint16_t* row = hw.samples.data() + 3 * w;
    auto left = [](int j, int c) { return uint16_t(100 * (j + 1) + 10 * c); };
    auto right = [](int j, int c) { return uint16_t(1000 * (j + 1) + 10 * c); };
    // Two left and two right pixels share one row. The first 2 * w samples carry channels 0 and 1
    // of both halves, the rest channel 2, giving 100, 1010, 110, 1000, 200, 2010, 210, 2000, 1020,
    // 120, 2020, 220. Each value names its half, pixel and channel, so any mix-up shows.
    for (int j = 0; j < w / 2; ++j) {
        row[4 * j] = left(j, 0);
        row[4 * j + 1] = right(j, 1);
        row[4 * j + 2] = left(j, 1);
        row[4 * j + 3] = right(j, 0);
        row[2 * w + 2 * j] = right(j, 2);
        row[2 * w + 2 * j + 1] = left(j, 2);
    }
    b.buffer.ShowCameraPreview(hw.packet, false);
    ASSERT_EQ(gCalls.size(), 1u);
    std::vector<uint16_t> expected;
    for (int c = 0; c < 3; ++c)
        expected.push_back(left(0, c));
    for (int c = 0; c < 3; ++c)
        expected.push_back(left(1, c));
    for (int c = 0; c < 3; ++c)
        expected.push_back(right(1, c));
    for (int c = 0; c < 3; ++c)
        expected.push_back(right(0, c));
    EXPECT_EQ(gCalls[0].pixels, expected) << "right pixel j stands at w - 1 - j";
}

TEST(CameraPreview, SizesThatTheBytesDoNotHold)
{
    sBuffer b;
    sHardware hw(6, 8, 3, 0, 100);
    // One sample too few is enough to refuse the pixels. The callback still comes, with a width
    // taken from the 100-column buffer rather than the header's 8.
    hw.packet.data1Length -= 2;
    hw.packet.gainMap = reinterpret_cast<const int16_t*>(hw.samples.data());
    hw.packet.gainMapLength = 4;
    b.buffer.ShowCameraPreview(hw.packet, false);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_FALSE(gCalls[0].hadPixels) << "samples short of w x h: no pixels read";
    EXPECT_EQ(gCalls[0].width, 100 / 4);
    EXPECT_EQ(gCalls[0].fullHeight, 80);

    sCameraPreviewHeader header;
    header.type = 17;
    header.width = 1000;
    header.height = 1000;
    // Six samples against the 3,000,000 that the header claims.
    const uint16_t few[6] = {};
    sCameraPreviewPacket packet;
    packet.header = &header;
    packet.data1 = few;
    packet.data1Length = sizeof few;
    b.buffer.ShowCameraPreview(packet, false);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_FALSE(gCalls[1].hadPixels);

    // 8-bit samples short of the size: the table is not read as 16-bit pixels.
    const std::vector<uint16_t> table = LinearTable();
    // 40 x 6 needs 720 samples. The 12 bytes in data1 fall short, but the table's 768 entries
    // would be enough, so a mix-up of the two blocks would produce pixels.
    header.type = 16;
    header.width = 40;
    header.height = 6;
    packet.data2 = table.data();
    packet.data2Length = table.size() * 2;
    b.buffer.ShowCameraPreview(packet, false);
    ASSERT_EQ(gCalls.size(), 3u);
    EXPECT_FALSE(gCalls[2].hadPixels);
}

}  // namespace
