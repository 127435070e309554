// Weight masks of layers and the parameter masks of a list.
#include "core/records/AdjustmentLayer.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace LayerTest;

// A layer of a list with the given shapes.
struct sLayerOf {
    std::unique_ptr<CAdjustmentLayerList> list;
    AdjustmentLayerPtr layer;

    explicit sLayerOf(uint32_t width = 100, uint32_t height = 100, int32_t factor = 1)
        : list(MakeList(width, height, factor))
    {
        list->AddLayer(Layer(kAdjustmentEV, 1, false));
        layer = list->GetLayer(0);
    }
};

float At(const std::vector<float>& mask, int width, int x, int y)
{
    return mask[size_t(y) * size_t(width) + size_t(x)];
}

TEST(AdjustmentLayerMask, RectangleAndEdges)
{
    sLayerOf l;
    l.layer->GetGradients().push_back(Gradient(0, 0, 1, 1));
    const std::vector<float> whole = l.layer->CreateMask(100, 80, CXRect());
    ASSERT_EQ(whole.size(), 100u * 80u);
    EXPECT_EQ(l.layer->CreateMask(100, 80, CXRect(0, 0, 100, 80)), whole);

    // Past every edge a pixel repeats the nearest pixel inside.
    const std::vector<float> past = l.layer->CreateMask(100, 80, CXRect(-3, -2, 105, 84));
    ASSERT_EQ(past.size(), 108u * 86u);
    for (int y = 0; y < 86; ++y) {
        for (int x = 0; x < 108; ++x) {
            const int ix = std::clamp(x - 3, 0, 99), iy = std::clamp(y - 2, 0, 79);
            ASSERT_EQ(At(past, 108, x, y), At(whole, 100, ix, iy)) << x << " " << y;
        }
    }
    const std::vector<float> right = l.layer->CreateMask(100, 80, CXRect(120, 10, 124, 12));
    ASSERT_EQ(right.size(), 8u);
    EXPECT_EQ(right[0], At(whole, 100, 99, 10));
    EXPECT_EQ(right[7], At(whole, 100, 99, 11));
    EXPECT_TRUE(l.layer->CreateMask(100, 80, CXRect(5, 5, 5, 9)).empty());

    const std::vector<int16_t> mask16 = l.layer->CreateMask16(100, 80, CXRect());
    for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(mask16[i], int16_t(whole[i] * 32767)) << i;
}

TEST(AdjustmentLayerMask, EllipseWeights)
{
    // Radius 100 pixels around (500, 500): r = 0.8, 1, 1.2 at x = 580, 600, 620.
    struct sCase {
        const char* name;
        CAdjustmentLayerEllipse ellipse;
        float at080, at100, at120;
    };
    const sCase cases[] = {
        {"feather 0.2", Ellipse(0.5, 0.5, 0.1, 0.1, 0.2), 1, 0.5, 0},
        {"feather 0.2 inverted", Ellipse(0.5, 0.5, 0.1, 0.1, 0.2, 0, true), 0, 0.5, 1},
        {"feather 0", Ellipse(0.5, 0.5, 0.1, 0.1, 0), 1, 0, 0},
        {"feather 0 inverted", Ellipse(0.5, 0.5, 0.1, 0.1, 0, 0, true), 0, 1, 1},
        {"feather below 0 is 0", Ellipse(0.5, 0.5, 0.1, 0.1, -0.5), 1, 0, 0},
        {"radius below a pixel", Ellipse(0.5, 0.5, 0.0009, 0.1, 0.2), 0, 0, 0},
        {"radius below a pixel inverted", Ellipse(0.5, 0.5, 0.1, 0.0009, 0.2, 0, true), 0, 0, 0},
        {"not a number", Ellipse(0.5, 0.5, std::nan(""), 0.1, 0.2, 0, true), 0, 0, 0},
    };
    for (const sCase& c : cases) {
        sLayerOf l;
        l.layer->GetEllipses().push_back(c.ellipse);
        const std::vector<float> row = l.layer->CreateMask(1000, 1000, CXRect(0, 500, 1000, 501));
        EXPECT_NEAR(row[580], c.at080, 1e-6) << c.name;
        EXPECT_NEAR(row[600], c.at100, 1e-6) << c.name;
        EXPECT_NEAR(row[620], c.at120, 1e-6) << c.name;
    }
}

// The row-by-row chords give the weights of the plain formula, whatever the rotation.
TEST(AdjustmentLayerMask, EllipseRowsMatchThePlainFormula)
{
    const CAdjustmentLayerEllipse ellipses[] = {
        Ellipse(0.4, 0.55, 0.3, 0.12, 0.35, 0.7),        Ellipse(0.6, 0.4, 0.1, 0.4, 0.6, -2.1, true),
        Ellipse(0.1, 0.9, 0.5, 0.3, 1.0, 3.0),           Ellipse(0.5, 0.5, -0.2, 0.25, 0.2, 0.3),
        Ellipse(0.5, 0.5, 0.2, 0.2, 0.4, 0, true),
    };
    const int width = 97, height = 61;
    for (const auto& e : ellipses) {
        sLayerOf l;
        l.layer->GetEllipses().push_back(e);
        const std::vector<float> mask = l.layer->CreateMask(width, height, CXRect());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_NEAR(At(mask, width, x, y), ReferenceEllipseWeight(e, width, height, x, y), 2e-5)
                    << e.Rotation << " " << x << " " << y;
    }
    // The RadiusX axis is turned towards the top of the image.
    sLayerOf l;
    l.layer->GetEllipses().push_back(Ellipse(0.5, 0.5, 0.3, 0.05, 0, 3.14159265 / 4));
    const std::vector<float> mask = l.layer->CreateMask(200, 200, CXRect());
    EXPECT_EQ(At(mask, 200, 140, 60), 1);  // up and right of the centre
    EXPECT_EQ(At(mask, 200, 140, 140), 0);
}

TEST(AdjustmentLayerMask, GradientWeights)
{
    sLayerOf l;
    l.layer->GetGradients().push_back(Gradient(0.25, 0.5, 0.75, 0.5));
    const std::vector<float> row = l.layer->CreateMask(100, 10, CXRect(0, 3, 100, 4));
    for (int x = 0; x <= 25; ++x)
        EXPECT_EQ(row[size_t(x)], 0) << x;
    EXPECT_NEAR(row[50], 0.5, 1e-6);
    for (int x = 75; x < 100; ++x)
        EXPECT_EQ(row[size_t(x)], 1) << x;
    for (int x = 26; x < 75; ++x)
        EXPECT_LT(row[size_t(x) - 1], row[size_t(x)]) << x;

    sLayerOf tooShort;  // |d.x| + |d.y| below one pixel
    tooShort.layer->GetGradients().push_back(Gradient(0.5, 0.5, 0.504, 0.504));
    const std::vector<float> none = tooShort.layer->CreateMask(100, 100, CXRect());
    EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0);
}

TEST(AdjustmentLayerMask, OverlappingShapesStayWithinOne)
{
    sLayerOf l(64, 64);
    l.layer->GetEllipses().push_back(Ellipse(0.5, 0.5, 0.4, 0.4, 0.5));
    l.layer->GetEllipses().push_back(Ellipse(0.4, 0.5, 0.4, 0.3, 0.3, 0.2, true));
    l.layer->GetGradients().push_back(Gradient(0, 0, 1, 0));
    std::vector<uint16_t> image(64 * 64, 40000);
    l.layer->SetMaskImage(image);
    const std::vector<float> mask = l.layer->CreateMask(64, 64, CXRect());
    EXPECT_EQ(*std::max_element(mask.begin(), mask.end()), 1);
    EXPECT_GE(*std::min_element(mask.begin(), mask.end()), 40000 / 65535.f - 1e-6);
}

// A painted mask much larger than the output is read from reduced tiles: one lit pixel in
// every 4 x 4 block reads as 65535 / 16 with 64 x 64 cells, 65535 / 4 with 128 x 128 cells.
TEST(AdjustmentLayerMask, PaintedMaskLevelOfDetail)
{
    sLayerOf l(1024, 1024, 1);
    std::vector<uint16_t> image(1024 * 1024, 0);
    for (int y = 0; y < 1024; y += 4)
        for (int x = 0; x < 1024; x += 4)
            image[size_t(y) * 1024 + size_t(x)] = 65535;
    l.layer->SetMaskImage(image);
    struct sCase {
        int size;       // output width and height
        uint16_t lit;   // the sample where the output pixel reads a lit mask pixel
        bool reduced;   // read from reduced tile copies
    };
    const sCase cases[] = {{256, 65535 / 16, true}, {512, 65535 / 4, true}, {1024, 65535, false}, {2048, 65535, false}};
    for (const sCase& c : cases) {
        const std::vector<float> mask = l.layer->CreateMask(c.size, c.size, CXRect());
        EXPECT_FLOAT_EQ(*std::max_element(mask.begin(), mask.end()), c.lit / 65535.f) << c.size;
        EXPECT_FLOAT_EQ(mask[0], c.lit / 65535.f) << c.size;
        EXPECT_EQ(l.list->ReducesPaintedTiles(c.size, c.size), c.reduced) << c.size;
    }
    // Reduced only where both ways are; no size reads nothing.
    EXPECT_FALSE(l.list->ReducesPaintedTiles(1024, 512));
    EXPECT_FALSE(l.list->ReducesPaintedTiles(512, 1024));
    EXPECT_FALSE(l.list->ReducesPaintedTiles(0, 0));
    // The masks of a list with tile factor 2 are half its size.
    EXPECT_TRUE(sLayerOf(2048, 2048, 2).list->ReducesPaintedTiles(512, 512));
    EXPECT_FALSE(sLayerOf(2048, 2048, 2).list->ReducesPaintedTiles(1024, 1024));
}

TEST(AdjustmentLayerMask, PaintedMaskLooksUpItsTiles)
{
    // Mask 150 x 150 (factor 2) of a 300 x 300 image; its one tile holds a ramp.
    sLayerOf l(300, 300, 2);
    std::vector<uint16_t> image(150 * 150);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(i % 150 * 400);
    l.layer->SetMaskImage(image);
    const std::vector<float> mask = l.layer->CreateMask(300, 300, CXRect(0, 7, 300, 8));
    for (int x = 0; x < 300; ++x)
        ASSERT_EQ(mask[size_t(x)], float(x / 2 * 400) / 65535.f) << x;
    // A smaller output reads the mask at its own scale.
    const std::vector<float> small = l.layer->CreateMask(75, 75, CXRect(0, 7, 75, 8));
    EXPECT_EQ(small[10], float((20 + 21) * 400 / 2) / 65535.f);  // columns 20 and 21 averaged
}

// Each output column reads mask column mask width x column / output width, whether the
// output is smaller or larger than the mask and wherever the rectangle starts; the mask spans
// two tiles across, so the tile changes along the row too.
TEST(AdjustmentLayerMask, PaintedMaskColumnsAtAnyScale)
{
    sLayerOf l(300, 300, 1);
    std::vector<uint16_t> image(300 * 300);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(1 + (i % 300) * 211 % 65000);
    l.layer->SetMaskImage(image);
    struct sCase {
        int width, left, right;
    };
    const sCase cases[] = {{217, 0, 217}, {217, 13, 200}, {300, 5, 300}, {700, 0, 700}, {700, 251, 699}, {1, 0, 1},
                           {150, 0, 150}, {150, 7, 149}, {100, 3, 100}};
    for (const sCase& c : cases) {
        const std::vector<float> mask = l.layer->CreateMask(c.width, 300, CXRect(c.left, 40, c.right, 41));
        ASSERT_EQ(mask.size(), size_t(c.right - c.left)) << c.width;
        for (int x = c.left; x < c.right; ++x) {
            const size_t column = size_t(int64_t(300) * x / c.width);
            ASSERT_EQ(mask[size_t(x - c.left)], float(image[40 * 300 + column]) / 65535.f) << c.width << " x " << x;
        }
    }
}

// Archives may hold fewer or more tile entries than the grid, or tiles that do not decode:
// none of them gives weight outside what its own pixels say.
TEST(AdjustmentLayerMask, TilesThatGiveNoWeight)
{
    CKeyCoderMac coder;
    const std::string texts[] = {"", "iVBORw0KGgo=", "", "", "AAAA", "AAAA", "AAAA"};
    coder.SetStringArray("TileStringList", texts, 7);
    coder.SetDouble("EV", 1);
    coder.SetBool("Active", true);
    auto list = MakeList(512, 512, 1);  // 2 x 2 tiles; entries 4 to 6 lie beyond the grid
    auto layer = std::make_shared<CAdjustmentLayer>();
    layer->ReadKeys(coder);
    list->AddLayer(layer);
    ASSERT_EQ(layer->GetTileCount(), 7u);
    const std::vector<float> mask = layer->CreateMask(512, 512, CXRect());
    EXPECT_EQ(*std::max_element(mask.begin(), mask.end()), 0);
    EXPECT_TRUE(layer->IntersectsRect(512, 512, CXRect(300, 0, 400, 100)));  // holds PNG bytes
    EXPECT_FALSE(layer->IntersectsRect(512, 512, CXRect(0, 300, 100, 400)));
    EXPECT_FALSE(layer->HasTileData(0));

    const auto m16 = list->CreateParameterMask16(kAdjustmentEV, 512, 512, CXRect(0, 0, 10, 10));
    EXPECT_EQ(m16, std::vector<int16_t>(100, 0));
}

TEST(AdjustmentLayerMask, ParameterMasksOfTwoLayers)
{
    auto list = MakeList(200, 100, 1);
    auto a = std::make_unique<CAdjustmentLayer>();
    a->GetGradients().push_back(Gradient(0, 0, 0.5, 0));  // full from x = 100
    a->SetAmount(kAdjustmentEV, 100);
    auto b = std::make_unique<CAdjustmentLayer>();
    b->GetGradients().push_back(Gradient(1, 0, 0.75, 0));  // full up to x = 150
    b->SetAmount(kAdjustmentEV, -300);
    list->AddLayer(std::move(a));
    list->AddLayer(std::move(b));
    EXPECT_DOUBLE_EQ(list->GetParameterAmount(kAdjustmentEV), 300.0 / 32767);

    const CXRect row(0, 50, 200, 51);
    const std::vector<float> sum = list->CreateParameterMask(kAdjustmentEV, 200, 100, row);
    const std::vector<int16_t> m16 = list->CreateParameterMask16(kAdjustmentEV, 200, 100, row);
    EXPECT_FLOAT_EQ(sum[120], -200);
    EXPECT_EQ(m16[120], int16_t(-200.0 * 32767 / 300));
    EXPECT_EQ(m16[120], -21844);
    EXPECT_EQ(m16[0], -32767);  // only the layer with -300
    for (size_t x = 0; x < 200; ++x)
        EXPECT_NEAR(m16[x] * list->GetParameterAmount(kAdjustmentEV), sum[x], 300.0 / 32767 + 1e-4) << x;

    // With a single user the 16-bit mask does not depend on its amount.
    list->GetLayer(1)->SetActive(false);
    const auto one = list->CreateParameterMask16(kAdjustmentEV, 200, 100, row);
    list->GetLayer(0)->SetAmount(kAdjustmentEV, -7);
    EXPECT_EQ(list->CreateParameterMask16(kAdjustmentEV, 200, 100, row), one);
    EXPECT_EQ(one[150], 32767);
    EXPECT_DOUBLE_EQ(list->GetParameterAmount(kAdjustmentEV), -7.0 / 32767);
    EXPECT_EQ(list->CreateParameterMask16(kAdjustmentTint, 200, 100, row), std::vector<int16_t>(200, 0));
    EXPECT_EQ(list->GetParameterAmount(kAdjustmentTint), 0);
}

TEST(AdjustmentLayerMask, AmountsThatAreNoNumbersGiveNoValue)
{
    auto list = MakeList(50, 50, 1);
    for (double amount : {std::numeric_limits<double>::infinity(), 5.0}) {
        auto layer = Layer(kAdjustmentEV, amount);
        list->AddLayer(std::move(layer));
    }
    for (int16_t v : list->CreateParameterMask16(kAdjustmentEV, 50, 50, CXRect()))
        ASSERT_TRUE(v >= -32767 && v <= 32767);
}

// The rectangle test never says no where the mask has weight.
TEST(AdjustmentLayerMask, IntersectsRectIsConservative)
{
    const int width = 600, height = 300;
    sLayerOf ellipse(width, height), inverted(width, height), gradient(width, height), painted(width, height, 1);
    ellipse.layer->GetEllipses().push_back(Ellipse(0.3, 0.4, 0.2, 0.1, 0.5, 0.6));
    inverted.layer->GetEllipses().push_back(Ellipse(0.5, 0.5, 0.6, 0.7, 0.2, 0.1, true));
    gradient.layer->GetGradients().push_back(Gradient(0.8, 0.2, 0.6, 0.5));
    std::vector<uint16_t> image(size_t(width) * height, 0);
    image[size_t(270) * width + 500] = 9;
    painted.layer->SetMaskImage(image);
    for (sLayerOf* l : {&ellipse, &inverted, &gradient, &painted}) {
        const std::vector<float> mask = l->layer->CreateMask(width, height, CXRect());
        int saidNo = 0;
        for (int top = 0; top < height; top += 50) {
            for (int left = 0; left < width; left += 50) {
                const CXRect rect(left, top, std::min(left + 50, width), std::min(top + 50, height));
                bool weight = false;
                for (int y = rect.top; y < rect.bottom; ++y)
                    for (int x = rect.left; x < rect.right; ++x)
                        weight |= At(mask, width, x, y) > 0;
                const bool intersects = l->layer->IntersectsRect(width, height, rect);
                EXPECT_TRUE(intersects || !weight) << rect.ToString();
                saidNo += !intersects;
            }
        }
        EXPECT_GT(saidNo, 0);  // and it does skip rectangles
    }
    EXPECT_TRUE(ellipse.list->IsParameterUsedInRect(kAdjustmentEV, width, height, CXRect(170, 110, 190, 130)));
    EXPECT_FALSE(ellipse.list->IsParameterUsedInRect(kAdjustmentEV, width, height, CXRect(550, 250, 600, 300)));

    CAdjustmentLayer bare;
    for (const CXRect& r : {CXRect(), CXRect(0, 0, 10, 10), CXRect(-5, -5, 1000, 1000)})
        EXPECT_FALSE(bare.IntersectsRect(100, 100, r)) << r.ToString();
    EXPECT_FALSE(bare.IntersectsRect(0, 0, CXRect()));
}

}  // namespace
