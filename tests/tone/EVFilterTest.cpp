// The exposure stage: global factors with their clip, local exposure from adjustment
// layers, and its entry in the stage table.
#include "processing/tone/EVFilter.h"

#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/core/StageTable.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Takes tightly packed samples, three per pixel, row after row; the vector must hold at least
// width * height * 3 of them, since the copy does not check its length.
std::unique_ptr<CBufferedImage> Image(uint32_t width, uint32_t height, std::vector<uint16_t> samples,
                                      uint32_t stride = 0)
{
    auto image = CBufferedImage::New(width, height, 3, stride);
    // Source rows are width * 3 samples apart but image rows fSamplesPerRow apart, so each row is
    // copied by itself and any padding is left unwritten.
    for (uint32_t y = 0; y < height; ++y)
        std::copy_n(samples.begin() + std::ptrdiff_t(y * width * 3), width * 3, image->fData + y * image->fSamplesPerRow);
    return image;
}

// The same width and height go in twice, with a default point as origin; white is the level the
// filter clips at.
CFilterContext Context(int32_t width, int32_t height, uint16_t white,
                       std::shared_ptr<const CAdjustmentLayerList> layers = nullptr)
{
    return CFilterContext(width, height, width, height, CXPoint(), std::move(layers), white);
}

TEST(EVFilter, GlobalFactorAndClip)
{
    // Without a context the clip is 65535 and the white column goes unused. With white 16383, 8192
    // doubles to 16384 and is cut to 16383; at factor 0.7, 11 gives 7.7, stored as 7.
    const struct {
        const char* name;
        double factor;
        bool withContext;
        uint16_t white;
        std::vector<uint16_t> in;
        std::vector<uint16_t> out;
    } cases[] = {
        {"doubling clips at 65535", 2.0, false, 0, {40000, 1000, 0, 32767, 32768, 65535}, {65535, 2000, 0, 65534, 65535, 65535}},
        {"the context's white level", 2.0, true, 16383, {8000, 8192, 100, 1, 16383, 9000}, {16000, 16383, 200, 2, 16383, 16383}},
        {"a fraction truncates", 0.7, false, 0, {10, 11, 65535, 3, 1, 0}, {7, 7, 45874, 2, 0, 0}},
        {"factor one keeps", 1.0, true, 65535, {1, 2, 3, 65535, 0, 7}, {1, 2, 3, 65535, 0, 7}},
    };
    for (const auto& c : cases) {
        // Two pixels per row, stride padded, so that padding samples must stay untouched.
        auto image = Image(1, 2, c.in, 5);
        // With a width of 1 and a stride of 5, samples 0 to 2 and 5 to 7 are pixels; index 3 is
        // the first padding sample of row 0.
        image->fData[3] = 4321;
        CEVFilter ev(0, nullptr, c.factor);
        CFilterContext context = Context(1, 2, c.white);
        ASSERT_TRUE(ev.FilterResult(*image, CXRect(0, 0, 1, 2), c.withContext ? &context : nullptr)) << c.name;
        // Maps the packed index to the padded one: i = 4 is row 1, channel 1, at 1 * 5 + 1 = 6.
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(image->fData[(i / 3) * 5 + i % 3], c.out[i]) << c.name << " sample " << i;
        EXPECT_EQ(image->fData[3], 4321) << c.name;
    }
}

// A +1 EV layer over the left half doubles the pixels there; the right half keeps the global
// factor. Without the local flag the layer does not count.
TEST(EVFilter, LocalExposureFromLayers)
{
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(4, 2, 1);
    layers->AddLayer(LayerTest::Layer(kAdjustmentEV, 1.0, false));
    // Two rows of four mask values, full on x 0 and 1 and zero on x 2 and 3.
    std::vector<uint16_t> mask = {65535, 65535, 0, 0, 65535, 65535, 0, 0};
    layers->GetLayer(0)->SetMaskImage(mask);
    const std::vector<uint16_t> in(4 * 2 * 3, 1000);
    for (int local : {0, 1}) {
        // The filter changes the image in place, so each pass starts from a new one.
        auto image = Image(4, 2, in);
        CEVFilter ev(local, nullptr, 1.5);
        CFilterContext context = Context(4, 2, 65535, layers);
        ASSERT_TRUE(ev.FilterResult(*image, CXRect(0, 0, 4, 2), &context));
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                // 1000 * 1.5 = 1500, and one EV more doubles that to 3000.
                const uint16_t expected = local != 0 && x < 2 ? 3000 : 1500;
                EXPECT_EQ(image->GetPixelPtr(int32_t(x), int32_t(y))[2], expected) << local << " " << x << "," << y;
            }
    }
}

TEST(EVFilter, MadeThroughTheStageTable)
{
    RegisterToneStages();
    const struct {
        double exposure;
        bool local;
    } forms[] = {{2.0, true}, {1.25, false}};
    for (const auto& f : forms) {
        CStageArgs args;
        args.Add("exposure", f.exposure).Add("local", f.local);
        std::shared_ptr<CImageFilter> stage = MakeStage("CEVFilter", args);
        // The cast also yields null for an empty stage, so the one assertion below covers both a
        // missing and a wrongly typed stage; stage keeps ownership.
        auto* ev = dynamic_cast<CEVFilter*>(stage.get());
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->GetName(), "ev");
        EXPECT_DOUBLE_EQ(ev->GetWeight(), 0.3);
        EXPECT_DOUBLE_EQ(ev->GetFactor(), f.exposure);
        EXPECT_EQ(ev->IsLocal(), f.local);
    }
    // Empties the constructor table again, so the registration above does not carry over into
    // later tests.
    ClearStageConstructors();
}

}  // namespace
