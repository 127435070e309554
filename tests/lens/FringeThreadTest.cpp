// Both fringe stages render the tiles of one image on several threads at once exactly as
// they render them one after the other: a run keeps all its scratch planes to itself.
#include "processing/lens/ColorFringeFilter.h"
#include "processing/lens/FalseColorFringeFilter.h"

#include "core/image/BufferedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Slanted dark and bright bands with purple and green fringes and lateral colour shifts.
std::unique_ptr<CBufferedImage> Picture(uint32_t width, uint32_t height)
{
    auto image = CBufferedImage::New(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // The bands repeat every 48 units of d, about 53 pixels along x, and shift with y. At
            // y = 0, x = 10 gives d = 9, a dark pixel, while x = 30 gives d = 27, plain bright
            // just past the purple edge.
            const double d = std::fmod(x * 0.9 + y * 0.4, 48.0);
            const double level = d < 24 ? 8000 : 44000;
            uint16_t* p = image->GetPixelPtr(int32_t(x), int32_t(y));
            const bool purple = d >= 24 && d < 26.5, green = d >= 45.5;
            // The sine moves red along x and the cosine moves blue along y, by at most 900 and
            // 700, so every value stays within 16 bits.
            p[0] = uint16_t(purple ? 30000 : green ? 9000 : level + 900 * std::sin(x * 0.05));
            p[1] = uint16_t(purple ? 9000 : green ? 36000 : level);
            p[2] = uint16_t(purple ? 38000 : green ? 12000 : level - 700 * std::cos(y * 0.07));
        }
    return image;
}

// Also checks that the stage changed something, so that equal tiles mean something.
template <class Render>
void ExpectSameOnThreads(const CBufferedImage& picture, const Render& render, const std::vector<CXRect>& tiles)
{
    // Both vectors get their full size before a thread starts, so each thread writes only its own
    // elements and nothing reallocates.
    std::vector<std::shared_ptr<CBufferedImage>> alone(tiles.size()), together(tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i)
        alone[i] = render(tiles[i]);
    std::vector<std::thread> threads;
    // Thread t takes tiles t, t + 4 and so on. With eight tiles, thread 0 renders 0 and 4, and no
    // two threads share an index.
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < tiles.size(); i += 4)
                together[i] = render(tiles[i]);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < tiles.size(); ++i) {
        ASSERT_NE(alone[i], nullptr);
        ASSERT_NE(together[i], nullptr);
        // Rows are compared one by one, which assumes nothing about the gap between them; 6 bytes
        // are three 16-bit channels.
        for (uint32_t y = 0; y < alone[i]->fHeight; ++y)
            ASSERT_EQ(std::memcmp(alone[i]->GetPixelPtr(0, int32_t(y)), together[i]->GetPixelPtr(0, int32_t(y)),
                                  alone[i]->fWidth * 6), 0)
                << "tile " << i << " row " << y;
    }
    // Counts rows that differ from the source. A result starts at its tile's corner, so its row y
    // lies at tiles[i].top + y in the picture.
    size_t changed = 0;
    for (size_t i = 0; i < tiles.size(); ++i)
        for (uint32_t y = 0; y < alone[i]->fHeight; ++y)
            changed += std::memcmp(alone[i]->GetPixelPtr(0, int32_t(y)),
                                   picture.GetPixelPtr(tiles[i].left, tiles[i].top + int32_t(y)), alone[i]->fWidth * 6) != 0;
    EXPECT_GT(changed, 0u);
}

// Four columns by two rows of 64 x 96 cover the 256 x 192 picture without overlap.
std::vector<CXRect> Tiles()
{
    std::vector<CXRect> tiles;
    for (int32_t y = 0; y < 192; y += 96)
        for (int32_t x = 0; x < 256; x += 64)
            tiles.emplace_back(x, y, x + 64, y + 96);
    return tiles;
}

TEST(FringeThreads, TilesOnSeveralThreads)
{
    const auto picture = Picture(256, 192);
    // One filter object serves every tile and thread, so scratch data kept in it between calls
    // would show up as differing rows.
    CFalseColorFringeFilter defringe(40, 40, false, nullptr, 235, 345, 60, 190, 1.0);
    ExpectSameOnThreads(
        *picture,
        [&](const CXRect& tile) {
            // This stage names the source area it needs for a tile, whereas the one below is given
            // just the tile's own pixels.
            std::shared_ptr<CBufferedImage> input = picture->CopyRect(defringe.GetSourceRect(tile), false);
            return defringe.FilterResult(tile, input, nullptr);
        },
        Tiles());
    CColorFringeFilter fringe(nullptr, 1.0);
    ExpectSameOnThreads(
        *picture,
        [&](const CXRect& tile) {
            std::shared_ptr<CBufferedImage> input = picture->CopyRect(tile, false);
            return fringe.FilterResult(tile, input, nullptr);
        },
        Tiles());
}

}  // namespace
