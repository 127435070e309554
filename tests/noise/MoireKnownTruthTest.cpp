// Known truth for moire detection on the scene of MoireScene.h: the detector's raw mask must
// cover the zone plate's false-colour band and leave the patches and the edge alone.
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/noise/MoireGradientDetector.h"
#include "processing/noise/MoireMaskGenerator.h"
#include "MoireScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

using namespace moirescene;

TEST(MoireKnownTruth, RawMaskCoversTheZonePlatesFalseColourAndNotThePatchesOrTheEdge)
{
    const auto mosaic = RenderMosaic();
    const int32_t l = 3;
    // The mosaic is bound at construction, so the stages can be called one by one without
    // CreateMoireMask.
    CMoireMaskGenerator generator(mosaic.get(), l, CXRect(0, 0, kW, kH), false, nullptr, 1.0, 20);
    // The detector shares the generator's crop, thresholds and scale so that its gradients fit the
    // later stages. The lower threshold is a ninth of the upper, 180 / 9 = 20.
    CMoireGradientDetector detector(mosaic.get(), generator.fCropRect, true, generator.fGradientThreshold,
                                    generator.fGradientThreshold / 9, generator.fMaskScale, l, nullptr);
    const auto gradient = detector.Run();
    ASSERT_NE(gradient, nullptr);
    const auto lab = generator.MakeLabMap(generator.fGridSize);
    ASSERT_NE(lab, nullptr);
    // The edge map needs the Lab map, and the gradients are cleaned with it before the raw mask is
    // taken. Otherwise plain colour edges could pass for moire.
    const auto edges = generator.MakeColorEdgeMap(*lab, nullptr);
    ASSERT_NE(edges, nullptr);
    const auto working = generator.SuppressEdgeGradients(*gradient, *edges);
    ASSERT_NE(working, nullptr);
    const auto mask = generator.MakeRawMask(*working);
    ASSERT_NE(mask, nullptr);
    const int32_t g = generator.fGridSize, threshold = generator.fLabelThreshold;

    int32_t band = 0, bandCovered = 0, quiet = 0, quietCovered = 0, stripes = 0, stripesCovered = 0;
    for (int32_t cy = 0; cy < mask->fHeight; ++cy)
        for (int32_t cx = 0; cx < mask->fWidth; ++cx) {
            // The centre of the cell in mosaic samples: with a grid of 2, cell 10 lies at 21.
            const double x = cx * g + g / 2.0, y = cy * g + g / 2.0;
            const uint8_t v = mask->GetRow(cy)[cx];
            const double r = std::hypot(x - kZoneX, y - kZoneY);
            if (r > 95 && r < 140) {
                ++band;
                bandCovered += v > threshold;
            }
            if (InRect(x, y, 345, 40, 485, 130)) {
                ++stripes;
                stripesCovered += v > threshold;
            }
            // The patches and the edge, 8 samples inside their borders.
            const bool patch = InRect(x, y, 338, 238, 362, 352) || InRect(x, y, 393, 238, 417, 352) ||
                               InRect(x, y, 448, 238, 472, 352) || InRect(x, y, 338, 173, 492, 207);
            if (patch) {
                ++quiet;
                quietCovered += v > threshold;
                // Stricter than the count: at index 3 each quiet cell must stay below 27, while
                // covered means above 100.
                EXPECT_LT(v, generator.fMaskThreshold) << "patch or edge cell " << cx << "," << cy;
            }
        }
    // The strict comparison also fails if no cell fell into the band, since 0 > 0 is false.
    EXPECT_GT(bandCovered, band * 9 / 10);
    EXPECT_GT(stripesCovered, stripes / 2);
    EXPECT_EQ(quietCovered, 0);
}

}  // namespace
