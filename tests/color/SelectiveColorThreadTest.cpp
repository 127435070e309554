// The selective colour stage on two render threads at once: one rectangle under a local
// saturation layer, the other without; each gives what it gives alone.
#include "processing/color/SelectiveColorFilter.h"

#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

// Runs one filter object on two threads, with a layer touching the left half of the render. The
// expected outputs come first, from a fresh filter for each half on a single thread; twenty rounds
// then run both halves at once and compare. Filter and context are shared, while each run makes
// its own input.
TEST(SelectiveColorThreads, LocalSaturationOnOneThreadLeavesTheOther)
{
    const int32_t W = 64, H = 16;
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(W, H, 1);
    auto layer = LayerTest::Layer(kAdjustmentSaturation, -70, false);
    layer->GetEllipses().push_back(LayerTest::Ellipse(0.2, 0.5, 0.15, 0.45));
    layers->AddLayer(std::move(layer));
    CFilterContext context(W, H, W, H, CXPoint(), layers, 16383);
    const CXRect rects[2] = {CXRect(0, 0, W / 2, H), CXRect(W / 2, 0, W, H)};

    std::mt19937 rng(4);
    std::uniform_int_distribution<int> sample(0, 16383);
    std::vector<uint16_t> in(size_t(W / 2) * H * 3);
    for (uint16_t& v : in)
        v = uint16_t(sample(rng));
    auto run = [&](CSelectiveColorFilter& filter, const CXRect& rect) {
        CBufferedImage input(uint32_t(W / 2), uint32_t(H), 3);
        std::copy(in.begin(), in.end(), input.fData);
        std::shared_ptr<CBufferedImage> out = filter.Filter(rect, nullptr, &input, &context);
        return std::vector<uint16_t>(out->fData, out->fData + in.size());
    };
    std::vector<uint16_t> alone[2];
    for (int i = 0; i < 2; ++i) {
        CSelectiveColorFilter filter({}, 40, 25);
        alone[i] = run(filter, rects[i]);
    }
    // If the two halves gave the same samples, a local saturation leaking across threads would go
    // unnoticed.
    ASSERT_NE(alone[0], alone[1]);
    CSelectiveColorFilter shared({}, 40, 25);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint16_t> got[2];
        std::thread a([&] { got[0] = run(shared, rects[0]); });
        std::thread b([&] { got[1] = run(shared, rects[1]); });
        // Both threads are joined before the assertions: the results are complete by then, and an
        // assertion that returns early must not destroy a running thread, which would end the
        // process.
        a.join();
        b.join();
        ASSERT_EQ(got[0], alone[0]) << "round " << round;
        ASSERT_EQ(got[1], alone[1]) << "round " << round;
    }
}
