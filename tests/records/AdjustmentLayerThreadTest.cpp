// Masks of one list made on several threads at once, from tiles not decoded yet: the first
// decoding of each tile runs once, and every thread gets the masks of a single-thread run.
#include "core/records/AdjustmentLayer.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace LayerTest;

// A list read from an archive: two layers using "EV", both painted over several tiles, so
// that every tile arrives as PNG bytes only.
std::string PaintedArchive()
{
    auto list = MakeList(1200, 900, 1);
    for (int i = 0; i < 2; ++i) {
        auto layer = Layer(kAdjustmentEV, i == 0 ? 0.8 : -1.5);
        layer->GetGradients().push_back(Gradient(0, 0, 1, 1));
        list->AddLayer(std::move(layer));
        auto held = list->GetLayer(size_t(i));
        held->AddStrokePoint({100.0 + 300 * i, 80}, false, 90, 0.6, 3);
        held->AddStrokePoint({1100, 850 - 400.0 * i}, false, 90, 0.6, 3);
        held->EndStroke();
    }
    return ToXml(*list);
}

std::vector<CXRect> Rectangles()
{
    std::vector<CXRect> rects;
    for (int y = -40; y < 900; y += 130)
        for (int x = -40; x < 1200; x += 170)
            rects.emplace_back(x, y, x + 190, y + 150);
    return rects;
}

TEST(AdjustmentLayerThreads, MasksOnSeveralThreadsEqualOneThread)
{
    const std::string xml = PaintedArchive();
    const std::vector<CXRect> rects = Rectangles();

    auto reference = ReadList(xml);
    std::vector<std::vector<int16_t>> expected;
    for (const CXRect& r : rects)
        expected.push_back(reference->CreateParameterMask16(kAdjustmentEV, 1200, 900, r));

    for (int round = 0; round < 3; ++round) {
        auto list = ReadList(xml);  // tiles undecoded again
        std::vector<std::vector<int16_t>> results(rects.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < 6; ++t) {
            workers.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (size_t i; (i = next.fetch_add(1)) < rects.size();) {
                    results[i] = list->CreateParameterMask16(kAdjustmentEV, 1200, 900, rects[i]);
                    list->IsParameterUsedInRect(kAdjustmentEV, 1200, 900, rects[i]);
                }
            });
        }
        go = true;
        for (std::thread& w : workers)
            w.join();
        for (size_t i = 0; i < rects.size(); ++i)
            ASSERT_EQ(results[i], expected[i]) << round << " " << rects[i].ToString();
    }
    // The masks are not trivial.
    size_t nonZero = 0;
    for (const auto& mask : expected)
        for (int16_t v : mask)
            nonZero += v != 0;
    EXPECT_GT(nonZero, 100000u);
}

}  // namespace
