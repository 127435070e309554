// Crop reading of the camera image over captures of the capture writer: the rectangle rules,
// the period-2 margins, the raw cache, and files and rectangles that cannot be read.

#include "CropFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/image/RawImageBuffer.h"
#include "processing/core/CameraImageServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace croptest;

namespace {

class CropReading : public ::testing::Test {
protected:
    // Has to run before a test writes or opens a capture.
    void SetUp() override { InitStreamFactory(); }
    lgtest::TempFolder folder;
};

TEST_F(CropReading, RectanglesAndMargins)
{
    // Positions worked out by hand, which check the repetition without relying on Repeated.
    struct sSpot {
        int bx, by;  // buffer pixel
        int sx, sy;  // the raw sample it holds
    };
    struct sCase {
        const char* name;
        CXRect rawCrop;
        // Relative to the raw crop: {30, 20, 40, 30} with the raw crop at (2, 2) asks for sensor
        // {32, 22, 42, 32}. An empty one stands for the whole raw crop.
        CXRect crop;
        // Takes effect when the crop comes near all four sides. {1, 1, 35, 25} then reads the raw
        // crop {2, 2, 38, 28} widened by the margin of 4, {-2, -2, 42, 32}, while {10, 10, 20, 16}
        // is read as asked and without a margin.
        bool wholeArea;
        int margin;
        CXRect readRect;
        // The part of readRect that holds its own samples; the rest is repeated from it. With the
        // raw crop at (3, 3) the buffer starts at (2, 2) but valid starts at 3, so column 2
        // repeats column 4, two steps on and of the same Bayer phase.
        CXRect valid;
        std::vector<sSpot> spots;
    } cases[] = {
        {"empty crop reads the whole raw crop", {2, 2, 38, 28}, {}, false, 0, {2, 2, 38, 28}, {2, 2, 38, 28},
         {{0, 0, 2, 2}, {35, 25, 37, 27}}},
        {"odd origin starts one column and one row earlier", {3, 3, 37, 27}, {}, false, 0, {2, 2, 37, 27},
         {3, 3, 37, 27}, {{0, 0, 4, 4}, {1, 1, 3, 3}}},
        {"overhang repeats two steps inside, not the edge", {2, 2, 38, 28}, {30, 20, 40, 30}, false, 0,
         {32, 22, 42, 32}, {32, 22, 38, 28}, {{6, 0, 36, 22}, {7, 0, 37, 22}, {9, 9, 37, 27}, {9, 8, 37, 26}}},
        {"one valid row is repeated for all others", {2, 2, 38, 28}, {0, 25, 10, 28}, false, 0, {2, 27, 12, 30},
         {2, 27, 12, 28}, {{0, 2, 2, 27}, {3, 1, 5, 27}}},
        {"within 10 px of all sides covers the whole area and the margin", {2, 2, 38, 28}, {1, 1, 35, 25}, true, 4,
         {-2, -2, 42, 32}, {3, 3, 37, 27}, {{0, 0, 4, 4}, {43, 33, 35, 25}}},
        {"far from the sides the whole-area flag reads what was asked", {2, 2, 38, 28}, {10, 10, 20, 16}, true, 4,
         {12, 12, 22, 18}, {12, 12, 22, 18}, {{0, 0, 12, 12}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteCapture(folder, "crop.3fr", c.rawCrop);
        ASSERT_FALSE(path.empty());
        auto file = Open(path);
        auto description = Description(c.rawCrop);
        sImage image;
        sCropDescr crop;
        crop.fCrop = c.crop;
        // No cache, progress or other helper is passed, so the samples have to come from the file.
        ASSERT_TRUE(image.image.LoadRawFromImageFile(file.get(), description.get(), crop, nullptr, nullptr, nullptr,
                                                     c.margin, c.wholeArea));
        ASSERT_TRUE(crop.fOwnsBuffer);
        EXPECT_EQ(crop.fReadRect, c.readRect);
        ASSERT_EQ(crop.fWidth, c.readRect.GetWidth());
        const CXRect& f = crop.fReadRect;
        for (int y = f.top; y < f.bottom; ++y)
            for (int x = f.left; x < f.right; ++x) {
                // Repeated takes the last valid line and not the one after it, hence the - 1. For
                // valid columns 32 to 37, column 38 repeats 36 and column 39 repeats 37. With a
                // single valid row, 27, the clamp brings the result back to 27.
                const int sx = Repeated(x, c.valid.left, c.valid.right - 1);
                const int sy = Repeated(y, c.valid.top, c.valid.bottom - 1);
                ASSERT_EQ(crop.fBuffer[size_t(y - f.top) * crop.fWidth + size_t(x - f.left)], Sample(sx, sy))
                    << x << "," << y;
            }
        // Spots are buffer positions, so the read rectangle's origin is already taken off: (6, 0)
        // in a buffer that starts at column 32 is sensor column 38.
        for (const sSpot& s : c.spots)
            EXPECT_EQ(crop.fBuffer[size_t(s.by) * crop.fWidth + size_t(s.bx)], Sample(s.sx, s.sy))
                << s.bx << "," << s.by;
    }
}

// A raw cache that holds six planes per pixel for any rectangle.
class CSixPlaneCache : public CCaptureFlowServices {
public:
    CCameraImage* GetCameraImage() override { return nullptr; }
    // Fills the destination row after row without gaps, in the width of the rectangle asked for.
    // When the buffer is wider than that, the reader has to move the rows to their places
    // afterwards.
    bool ReadCachedRawCrop(const CFileSpec&, const CXRect& rect, uint16_t* destination, uint64_t capacity,
                           int32_t planes) override
    {
        // Noted before the checks, so the test can see the rectangle even if the request is
        // refused.
        asked = rect;
        // Capacity is compared in samples and not in bytes: width times height times planes,
        // computed in 64 bits.
        const uint64_t needed = uint64_t(rect.GetWidth()) * rect.GetHeight() * planes;
        if (planes != 6 || needed > capacity)
            return false;
        for (int y = rect.top; y < rect.bottom; ++y)
            for (int x = rect.left; x < rect.right; ++x)
                for (int p = 0; p < 6; ++p)
                    *destination++ = Value(x, y, p);
        return true;
    }
    void CropProcessed(const CFileSpec&, const CXRect&, std::vector<uint16_t>&, ResultCode, const sProcessParams*,
                       int32_t, const std::string&) override
    {
    }
    void DustRemoved(const CFileSpec&, const CDustPointValues&, int32_t) override {}
    // Planes lie 10000 apart and the place adds far less than that in this test, so a value tells
    // its plane, column and row.
    static uint16_t Value(int x, int y, int p) { return uint16_t(p * 10000 + x + 64 * y); }
    CXRect asked;
};

// The file holds one plane per pixel, so six matching planes can come just from the cache.
TEST_F(CropReading, SixPlanesFromTheRawCacheSpreadToTheFullRow)
{
    const CXRect rawCrop(2, 2, 38, 28);
    auto file = Open(WriteCapture(folder, "six.3fr", rawCrop));
    // A pixel scale of 2 halves sensor coordinates: (32, 22, 42, 32) becomes (16, 11, 21, 16), and
    // the raw crop's end at (38, 28) becomes (19, 14), which bounds the request to the cache.
    auto description = Description(rawCrop, 6, 2);
    sImage image;
    CSixPlaneCache cache;
    sCropDescr crop;
    crop.fCrop = CXRect(30, 20, 40, 30);  // sensor (32, 22, 42, 32): past the raw crop
    ASSERT_TRUE(image.image.LoadRawFromImageFile(file.get(), description.get(), crop, &cache, nullptr, nullptr, 0,
                                                 false));
    // Halved: the buffer covers (16, 11, 21, 16), the cache was asked for the valid part.
    EXPECT_EQ(cache.asked, CXRect(16, 11, 19, 14));
    ASSERT_EQ(crop.fWidth, 5);
    // With more than five planes the read rectangle is given back in sensor pixels.
    EXPECT_EQ(crop.fReadRect, CXRect(32, 22, 42, 32));
    // The cache delivers 3 x 3 pixels, packed, for a buffer of 5 x 5. Columns 19 and 20 repeat 17
    // and 18, rows 14 and 15 repeat 12 and 13, with the six planes of a pixel kept together.
    for (int y = 11; y < 16; ++y)
        for (int x = 16; x < 21; ++x)
            for (int p = 0; p < 6; ++p)
                ASSERT_EQ(crop.fBuffer[(size_t(y - 11) * 5 + size_t(x - 16)) * 6 + p],
                          CSixPlaneCache::Value(Repeated(x, 16, 18), Repeated(y, 11, 13), p))
                    << x << "," << y << "," << p;
}

TEST_F(CropReading, UnreadableCropsFailWithoutABuffer)
{
    const CXRect rawCrop(2, 2, 38, 28);
    const std::string path = WriteCapture(folder, "good.3fr", rawCrop);
    const std::string cut = folder / "cut.3fr";
    std::filesystem::copy_file(path, cut);
    // Keeps 60 percent of the bytes, so the header still describes more than the file holds.
    std::filesystem::resize_file(cut, std::filesystem::file_size(path) * 6 / 10);

    struct sCase {
        const char* name;
        std::string path;
        bool description;
        bool mutex;
        CXRect crop;
    } cases[] = {
        {"a crop past the raw data", path, true, true, {100, 100, 120, 120}},
        {"a file shorter than its header says", cut, true, true, {}},
        {"no raw description", path, false, true, {}},
        {"no raw-file mutex", path, true, false, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Open(c.path);
        auto description = Description(rawCrop);
        sImage withMutex;
        CCameraImage withoutMutex;
        // Both images exist in each case and the flag picks one; withoutMutex never gets a task
        // manager.
        CCameraImage& image = c.mutex ? withMutex.image : withoutMutex;
        sCropDescr crop;
        crop.fCrop = c.crop;
        EXPECT_FALSE(image.LoadRawFromImageFile(file.get(), c.description ? description.get() : nullptr, crop,
                                                nullptr, nullptr, nullptr, 0, false));
        // A refused read must leave the descriptor without a buffer, whichever step refused it.
        EXPECT_FALSE(crop.fOwnsBuffer);
        EXPECT_EQ(crop.fBuffer, nullptr);
    }
}

// 90 and 180 degrees move by one column, 180 and 270 by one row. 360 counts as 0, and an angle
// that is no quarter turn gives no offset.
TEST(CameraImage, OrientationOffsets)
{
    const struct {
        int32_t orientation;
        CXPoint offset;
    } cases[] = {{0, {0, 0}}, {360, {0, 0}}, {90, {1, 0}}, {180, {1, 1}}, {270, {0, 1}}, {45, {0, 0}}};
    for (const auto& c : cases)
        EXPECT_EQ(CCameraImage::GetOrientationOffset(c.orientation), c.offset) << c.orientation;
}

TEST(CameraImage, ProcessingMemoryByCaptureType)
{
    // Without a raw buffer the RGB image counts as 16000 x 16000: R = 1536000000 bytes, the
    // one-bit mask m = 32000000 bytes.
    const struct {
        int32_t type;
        // Types 0 and 3 add 512000000 bytes, two for each of the 16000 x 16000 pixels, where types
        // 1 and 7 add a second R of six bytes per pixel. Type 5 has neither these nor the mask.
        uint64_t memory;
    } cases[] = {
        {0, 1536000000ull + 272058 + 512000000 + 32000000 + 228},
        {3, 1536000000ull + 272058 + 512000000 + 32000000 + 228},
        {1, 1536000000ull + 272058 + 1536000000 + 32000000 + 228},
        {7, 1536000000ull + 272058 + 1536000000 + 32000000 + 228},
        {5, 1536000000ull + 272058},
    };
    CCameraImage image;
    for (const auto& c : cases)
        EXPECT_EQ(image.GetProcessingMemory(c.type), c.memory) << c.type;
    // Starts at 0 so that the 16000 checked below must have been written by the call.
    int32_t height = 0;
    EXPECT_EQ(image.GetRgbImageBytes(0, &height), 1536000000ull);
    EXPECT_EQ(height, 16000);
}

// A custom-white factory that counts its refreshes.
class CCountingFactory : public CCwSmlDataService {
public:
    // Creates the data when there is none and leaves existing data in place, but counts the call
    // in both cases.
    void UpdateCwSmlData(std::unique_ptr<sCwSmlData>& data, CRawImageFile&) override
    {
        ++refreshes;
        if (data == nullptr)
            data = std::make_unique<sCwSmlData>();
    }
    void Clear(std::unique_ptr<sCwSmlData>& data) override { data.reset(); }
    int refreshes = 0;
};

TEST_F(CropReading, ReadsRefreshTheCustomWhiteData)
{
    const CXRect rawCrop(2, 2, 38, 28);
    auto file = Open(WriteCapture(folder, "white.3fr", rawCrop));
    auto description = Description(rawCrop);
    sImage image;
    // No service is registered yet, so there is nothing to refresh from and the call reports
    // false.
    EXPECT_FALSE(image.image.RefreshCustomWhiteData(file.get(), description.get()));
    auto factory = std::make_shared<CCountingFactory>();
    SetCwSmlDataService(factory);
    sCropDescr crop;
    EXPECT_TRUE(image.image.LoadRawFromImageFile(file.get(), description.get(), crop, nullptr, nullptr, nullptr, 0,
                                                 false));
    // One load makes one refresh; the refused call above happened before the factory was
    // registered.
    EXPECT_EQ(factory->refreshes, 1);
    EXPECT_NE(description->pCwSmlData, nullptr);
    EXPECT_FALSE(image.image.RefreshCustomWhiteData(nullptr, description.get()));
    // The description goes first, and its custom-white data with it, while the factory is still
    // registered.
    description.reset();
    // The service is global to the process, so it is taken out again for the tests that follow.
    // The checks above are EXPECTs, which do not return early and skip this.
    SetCwSmlDataService(nullptr);
}

TEST(CameraImage, AllocateRawBufferKeepsTheCurrentSize)
{
    CCameraImage image;
    EXPECT_EQ(image.GetRawBuffer(), nullptr);
    EXPECT_TRUE(image.AllocateRawBuffer(64, 48, 13, 0));
    CRawImageBuffer* first = image.GetRawBuffer();
    ASSERT_NE(first, nullptr);
    // Type 5 is accepted here because the size already matches: the current buffer stays, pointer
    // included, and no layout is needed.
    EXPECT_TRUE(image.AllocateRawBuffer(64, 48, 5, 0));
    EXPECT_EQ(image.GetRawBuffer(), first);
    // Sensor type 5 has no known layout.
    EXPECT_FALSE(image.AllocateRawBuffer(32, 24, 5, 0));
    // A failed allocation still leaves the image with a buffer.
    EXPECT_NE(image.GetRawBuffer(), nullptr);
    EXPECT_FALSE(image.AllocateRawBuffer(0, 24, 13, 0));
}

// An attached camera with a raw buffer of its own.
class CTestCamera : public CCameraImageCamera {
public:
    // Hands out the address of a member, so the camera has to outlive the image that uses it. The
    // test declares the camera first, which destroys it last.
    CRawImageBuffer* GetRawImageBuffer() override { return &buffer; }
    std::shared_ptr<CTaskRawCorrection> GetRawCorrectionTask() override { return nullptr; }
    CRawImageBuffer buffer{64, 48, nullptr};
};

TEST(CameraImage, TheAttachedCameraOwnsTheRawBuffer)
{
    CTestCamera camera;
    CCameraImage image(&camera);
    EXPECT_EQ(image.GetRawBuffer(), &camera.buffer);
    EXPECT_TRUE(image.AllocateRawBuffer(64, 48, 13, 0));
    // A request for the size the camera already has succeeds, but another size is refused and the
    // camera's 64 x 48 buffer stays in use.
    EXPECT_FALSE(image.AllocateRawBuffer(32, 24, 13, 0));
    EXPECT_EQ(image.GetRawBuffer(), &camera.buffer);
    // Neither the image nor the camera has a raw-correction task.
    EXPECT_EQ(image.GetRawCorrectionTask(), nullptr);
}

}  // namespace
