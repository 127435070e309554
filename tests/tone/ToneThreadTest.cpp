// The tone tools on several threads: the first use of the built-in gradations, and the
// exposure stage over row bands.
#include "processing/tone/EVFilter.h"
#include "processing/tone/Gradation.h"

#include "core/image/BufferedImage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<uint16_t> Copy(const uint16_t* t) { return std::vector<uint16_t>(t, t + kGradationSize); }

TEST(ToneThreads, FirstGradationUseOnManyThreads)
{
    const double x[6] = {0, 0.125, 0.25, 0.5, 0.75, 1};
    const double medium[6] = {0, 0.0859375, 0.21875, 0.5, 0.76171875, 1};
    // Sized before any thread starts, so the elements never move, and each thread writes only its
    // own slot and needs no lock.
    std::vector<std::vector<uint16_t>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] { seen[t] = Copy(CGradationManager().GetTable()); });
    for (std::thread& t : threads)
        t.join();
    // Built straight from the control points, and only after the joins, so this construction
    // cannot prepare anything for the threads.
    const std::vector<uint16_t> expected = Copy(CGradation(true, x, medium, 6, false, 25, 25, false).GetTable());
    for (const auto& s : seen)
        EXPECT_EQ(s, expected);
}

// Eight threads on row bands of one image give the same bytes as one pass.
TEST(ToneThreads, ExposureOnRowBands)
{
    const uint32_t width = 97, height = 64;
    auto whole = CBufferedImage::New(width, height, 3);
    auto banded = CBufferedImage::New(width, height, 3);
    // Bits 16 to 31 of the product give a repeatable scattered pattern, the same in both images: i
    // = 1 gives 0x9E3779B1 >> 16 = 40503.
    for (size_t i = 0; i < size_t(width) * height * 3; ++i)
        whole->fData[i] = banded->fData[i] = uint16_t((i * 2654435761u) >> 16);
    CEVFilter ev(0, nullptr, 1.37);
    CFilterContext context{int32_t(width), int32_t(height), int32_t(width), int32_t(height), CXPoint(), nullptr, 60000};
    ASSERT_TRUE(ev.FilterResult(*whole, CXRect(0, 0, int32_t(width), int32_t(height)), &context));
    std::vector<std::thread> threads;
    for (uint32_t band = 0; band < 8; ++band)
        threads.emplace_back([&, band] {
            // Multiplying before dividing makes each band end where the next begins: band 3 covers
            // rows 24 up to, not including, 32.
            const int32_t top = int32_t(band * height / 8), bottom = int32_t((band + 1) * height / 8);
            // The final comparison reads banded->fData, so the test relies on rows sharing those
            // samples instead of holding its own.
            auto rows = banded->CopyRect(CXRect(0, top, int32_t(width), bottom), false);
            // The rectangle stays in whole-image coordinates, although rows holds just the band;
            // ev and context are shared by all eight threads.
            ev.FilterResult(*rows, CXRect(0, top, int32_t(width), bottom), &context);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(std::vector<uint16_t>(whole->fData, whole->fData + width * height * 3),
              std::vector<uint16_t>(banded->fData, banded->fData + width * height * 3));
}

}  // namespace
