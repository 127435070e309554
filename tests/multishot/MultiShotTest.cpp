// One shot of a multi-shot buffer as a Bayer plane: the buffer itself for one component, the
// shifted mosaic of three-component data, one component of four and six with the offsets
// and the repeated edges, and nothing for other layouts.

#include "processing/multishot/MultiShot.h"

#include "core/rawfile/RawDataServices.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 6, kHeight = 4;

std::vector<uint16_t> Buffer(int32_t components)
{
    std::vector<uint16_t> buffer(size_t(kWidth) * kHeight * components);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = uint16_t(1000 + i * 7);
    return buffer;
}

std::vector<uint16_t> Plane(const uint16_t* plane) { return std::vector<uint16_t>(plane, plane + kWidth * kHeight); }

TEST(MultiShotTest, ExtractBayerImageByLayout)
{
    // Four and six components: component `shot` read from (x + xOfs, y + yOfs), the last
    // column and row repeated past the edge (the first ones before it).
    struct sCase {
        int32_t components, shot, xOfs, yOfs;
    };
    const sCase cases[] = {{4, 0, 0, 0}, {4, 3, 0, 0}, {4, 2, 1, 1}, {6, 5, 0, 0}, {6, 1, 2, -1}, {6, 0, 7, 5}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.components << " components, shot " << c.shot << " at " << c.xOfs
                                          << ", " << c.yOfs);
        std::vector<uint16_t> buffer = Buffer(c.components);
        bool fresh = false;
        std::unique_ptr<uint16_t[]> plane(CMultiShot::ExtractBayerImage(buffer.data(), kWidth, kHeight, c.components,
                                                                        c.xOfs, c.yOfs, c.shot, &fresh));
        ASSERT_NE(plane, nullptr);
        EXPECT_FALSE(fresh) << "left as the caller set it";
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const int32_t sx = std::min(std::max(x + c.xOfs, 0), kWidth - 1);
                const int32_t sy = std::min(std::max(y + c.yOfs, 0), kHeight - 1);
                EXPECT_EQ(plane[size_t(y) * kWidth + x], buffer[(size_t(sy) * kWidth + sx) * c.components + c.shot])
                    << x << ", " << y;
            }
    }

    // Three components: the phase-0 mosaic, red on even rows and columns, blue on odd ones.
    std::vector<uint16_t> rgb = Buffer(3);
    bool fresh = false;
    std::unique_ptr<uint16_t[]> mosaic(CMultiShot::ExtractBayerImage(rgb.data(), kWidth, kHeight, 3, 0, 0, 0, &fresh));
    ASSERT_NE(mosaic, nullptr);
    EXPECT_TRUE(fresh);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            EXPECT_EQ(mosaic[size_t(y) * kWidth + x], rgb[(size_t(y) * kWidth + x) * 3 + (x & 1) + (y & 1)]);

    // One component is its own plane; other layouts and shots outside the pixel have none.
    std::vector<uint16_t> single = Buffer(1);
    EXPECT_EQ(CMultiShot::ExtractBayerImage(single.data(), kWidth, kHeight, 1, 0, 0, 0, nullptr), single.data());
    std::vector<uint16_t> many = Buffer(16);
    for (const sCase& c : {sCase{2, 0, 0, 0}, sCase{16, 0, 0, 0}, sCase{4, 4, 0, 0}, sCase{6, -1, 0, 0}})
        EXPECT_EQ(CMultiShot::ExtractBayerImage(many.data(), kWidth, kHeight, c.components, 0, 0, c.shot, nullptr),
                  nullptr)
            << c.components << " components, shot " << c.shot;
}

// Registered, the extraction is the raw layer's Bayer extractor.
TEST(MultiShotTest, RegisteredAsTheRawLayersExtractor)
{
    std::vector<uint16_t> buffer = Buffer(4);
    SetBayerExtractor(nullptr);
    EXPECT_EQ(ExtractBayerImage(buffer.data(), kWidth, kHeight, 4, 1), nullptr);
    RegisterMultiShotServices();
    std::unique_ptr<uint16_t[]> plane = ExtractBayerImage(buffer.data(), kWidth, kHeight, 4, 1);
    ASSERT_NE(plane, nullptr);
    std::unique_ptr<uint16_t[]> direct(
        CMultiShot::ExtractBayerImage(buffer.data(), kWidth, kHeight, 4, 0, 0, 1, nullptr));
    EXPECT_EQ(Plane(plane.get()), Plane(direct.get()));
    SetBayerExtractor(nullptr);
}

}  // namespace
