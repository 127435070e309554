// Copies of one recoverer, each on its own band of rows and its own thread, give the same
// samples as the original on the whole image.
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "HighlightSupport.h"
#include "core/image/GenImage.h"

#include <gtest/gtest.h>

#include <span>
#include <thread>
#include <vector>

using hltest::Make;
using hltest::sScene;
using hltest::sSetup;

TEST(HighlightThreads, CopiesOnRowBandsMatchTheWholeImage)
{
    constexpr int kBands = 8;
    const sScene scene{260, 516, 130000};
    const int w = scene.width, h = scene.height, dw = w - 4, dh = h - 4, band = dh / kBands;
    auto mosaic = scene.Mosaic({2, 1, 1.5}, 60000);
    std::vector<float> amounts(size_t(w) * size_t(h));
    for (size_t i = 0; i < amounts.size(); ++i)
        amounts[i] = float(int(i % 97) - 48);

    sSetup s;
    s.gains = {2, 1, 1.5};
    s.truncLevel = 60000;
    s.amountPercent = 60;
    auto original = Make(s);
    const CXRect srcRect(0, 0, w, h);
    auto map = GenerateBoMap(mosaic.data(), srcRect, w, original->fBoAbs, 0, 0);
    ASSERT_NE(map, nullptr);

    // The Bayer pass with a local amount map (sample by sample), without one (the vector row
    // loops where the windows allow), and the fast pass.
    enum ePass { kBayerLocal, kBayer, kFast };
    for (ePass pass : {kBayerLocal, kBayer, kFast}) {
        const bool fast = pass == kFast;
        const std::span<const float> passAmounts = pass == kBayerLocal ? std::span<const float>(amounts)
                                                                       : std::span<const float>();
        CHighlightRecoverer whole(*original);
        std::vector<uint16_t> expected(size_t(dw) * size_t(dh)), got(expected.size());
        if (fast)
            ASSERT_TRUE(whole.RunBayerFast(mosaic.data(), srcRect, w, expected.data(), CXRect(2, 2, w - 2, h - 2), dw));
        else
            ASSERT_TRUE(whole.RunBayer(mosaic.data(), srcRect, w, expected.data(), CXRect(2, 2, w - 2, h - 2), dw,
                                       passAmounts, 1, {}, 1, map.get(), srcRect));

        std::vector<CHighlightRecoverer> copies(kBands, *original);
        std::vector<std::thread> threads;
        std::vector<int> ok(kBands, 0);
        for (int b = 0; b < kBands; ++b) {
            threads.emplace_back([&, b] {
                const int top = b * band;
                const CXRect bandSrc(0, top, w, top + band + 4), bandDst(2, top + 2, w - 2, top + band + 2);
                const uint16_t* src = mosaic.data() + size_t(top) * size_t(w);
                uint16_t* dst = got.data() + size_t(top) * size_t(dw);
                const std::span<const float> bandAmounts =
                    passAmounts.empty() ? passAmounts
                                        : passAmounts.subspan(size_t(top) * size_t(w), size_t(band + 4) * size_t(w));
                ok[size_t(b)] = fast ? copies[size_t(b)].RunBayerFast(src, bandSrc, w, dst, bandDst, dw)
                                     : copies[size_t(b)].RunBayer(src, bandSrc, w, dst, bandDst, dw, bandAmounts, 1,
                                                                  {}, 1, map.get(), srcRect);
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(ok, std::vector<int>(kBands, 1)) << pass;
        EXPECT_EQ(got, expected) << pass;
    }
}
