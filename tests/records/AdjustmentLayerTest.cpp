// Adjustment layers and their list: the keyed forms, the change stamps and the list's
// operations.
#include "core/records/AdjustmentLayer.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>

namespace {

using namespace LayerTest;

TEST(AdjustmentLayer, KeyStringsAndTheirOneError)
{
    // The position in this array is the parameter's number, so the order matters as much as the
    // spelling.
    const char* keys[] = {"EV", "Saturation", "Contrast", "Sharpness", "Moire", "Temp",
                          "Tint", "Recovery", "Shadow", "Clarity", "Defringe"};
    for (int32_t p = 0; p < 11; ++p)
        EXPECT_EQ(AdjustmentKeyString(p), keys[p]);
    // -1 and 11 lie directly outside the valid range 0 to 10; 4711 is far beyond it.
    for (int32_t p : {-1, 11, 4711}) {
        try {
            AdjustmentKeyString(p);
            // Reached only when the call returns instead of throwing; without it a missing
            // exception would pass unnoticed.
            ADD_FAILURE() << p;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "AdjustmentKeyString: No value for " + std::to_string(p));
        }
    }
}

TEST(AdjustmentLayer, ListRoundTripsThroughItsKeyedForm)
{
    auto list = MakeList(3000, 2000, 3);
    auto layer = std::make_unique<CAdjustmentLayer>();
    layer->SetName("sky");
    layer->SetActive(false);
    layer->GetEllipses().push_back(Ellipse(0.25, 0.75, 0.125, 0.0625, 0.3, 0.5, true));
    layer->GetGradients().push_back(Gradient(0.1, 0.2, 0.3, 0.4));
    layer->SetAmount(kAdjustmentContrast, -12.5);
    layer->SetAmount(kAdjustmentEV, 1);
    // Setting 0 keeps the entry in the layer, so the key is written with 0.0. Reading skips it,
    // and the amounts of the list read back hold Contrast alone.
    layer->SetAmount(kAdjustmentEV, 0);  // written as 0, not read back
    list->AddLayer(std::move(layer));
    list->AddLayer(Layer(kAdjustmentShadow, 40));

    // The text is read twice: as a plain coder to check which keys were written, then as a list to
    // check what reading makes of them.
    const std::string xml = ToXml(*list);
    auto coder = Parse(xml);
    auto layers = coder->GetCoderArray("Layers");
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_TRUE(layers[0]->HasKey("EV"));
    EXPECT_EQ(layers[0]->GetDouble("EV"), 0.0);
    // The layer has shapes but no painted tiles, so the tile key is left out altogether.
    EXPECT_FALSE(layers[0]->HasKey("TileStringList"));
    EXPECT_EQ(coder->GetInt("TileFactor"), 3);

    auto back = ReadList(xml);
    EXPECT_EQ(back->GetWidth(), 3000u);
    EXPECT_EQ(back->GetHeight(), 2000u);
    EXPECT_EQ(back->GetTileFactor(), 3u);
    ASSERT_EQ(back->GetLayerCount(), 2u);
    const auto first = back->GetLayer(0);
    EXPECT_EQ(first->GetName(), "sky");
    EXPECT_FALSE(first->IsActive());
    // The owner is not part of the stored form; reading has to set it to the new list.
    EXPECT_EQ(first->GetOwner(), back.get());
    EXPECT_EQ(first->GetAmounts(), (std::map<int32_t, double>{{kAdjustmentContrast, -12.5}}));
    ASSERT_EQ(first->GetEllipses().size(), 1u);
    const auto& e = first->GetEllipses()[0];
    EXPECT_EQ(e.Center.x, 0.25);
    EXPECT_EQ(e.Center.y, 0.75);
    EXPECT_EQ(e.RadiusX, 0.125);
    EXPECT_EQ(e.RadiusY, 0.0625);
    // Compared exactly: 0.3 has no finite binary form, so the text must carry enough digits to
    // give back the same double.
    EXPECT_EQ(e.Feather, 0.3);
    EXPECT_EQ(e.Rotation, 0.5);
    EXPECT_TRUE(e.Invert);
    ASSERT_EQ(first->GetGradients().size(), 1u);
    EXPECT_EQ(first->GetGradients()[0].To.y, 0.4);
    EXPECT_TRUE(back->GetLayer(1)->IsActive());
    EXPECT_EQ(back->GetLayer(1)->GetAmount(kAdjustmentShadow), 40);
    EXPECT_EQ(back->GetLayer(5), nullptr);
}

TEST(AdjustmentLayer, TileFactorOfAnArchive)
{
    // A new list starts with factor 2, while an archive without the key means 1. ReadKeys
    // therefore must not leave the starting value in place when the key is missing.
    EXPECT_EQ(CAdjustmentLayerList().GetTileFactor(), 2u);
    struct sCase {
        const char* name;
        bool present;
        int32_t stored;
        uint32_t expected;
    };
    // Stored values below 1 are read as 1, so the factor can be used as a divisor.
    const sCase cases[] = {
        {"missing", false, 0, 1}, {"one", true, 1, 1},        {"two", true, 2, 2},
        {"zero", true, 0, 1},     {"negative", true, -4, 1},  {"four", true, 4, 4},
    };
    for (const sCase& c : cases) {
        CKeyCoderMac coder;
        coder.SetInt("Width", 1000);
        coder.SetInt("Height", 800);
        if (c.present)
            coder.SetInt("TileFactor", c.stored);
        CAdjustmentLayerList list;
        list.ReadKeys(coder);
        EXPECT_EQ(list.GetTileFactor(), c.expected) << c.name;
    }
}

TEST(AdjustmentLayer, SetSizeKeepsOrDropsTheLayers)
{
    auto list = MakeList(1000, 800, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1));
    const int32_t stamp = list->GetStamp();
    // Setting the same size changes nothing: even the factor 1 stays instead of going back to the
    // default 2.
    list->SetSize(1000, 800);
    EXPECT_EQ(list->GetLayerCount(), 1u);
    EXPECT_EQ(list->GetTileFactor(), 1u);
    EXPECT_EQ(list->GetStamp(), stamp);

    // Holding the layer here keeps it alive after the list drops it, so its cleared owner can be
    // checked.
    const AdjustmentLayerPtr layer = list->GetLayer(0);
    list->SetSize(1000, 801);
    EXPECT_EQ(list->GetLayerCount(), 0u);
    EXPECT_EQ(list->GetTileFactor(), 2u);
    // Dropping the layers moves the list's stamp by one but leaves the parameter's stamp where
    // adding the layer had put it.
    EXPECT_EQ(list->GetStamp(), stamp + 1);
    EXPECT_EQ(list->GetParameterStamp(kAdjustmentEV), 1);  // only from the add
    EXPECT_EQ(layer->GetOwner(), nullptr);
}

// Resizing keeps the layers: shapes cover the same part of the larger image, and a painted
// mask keeps its grid when a tile factor takes the new size onto it.
TEST(AdjustmentLayer, ResizeKeepsTheLayersOverTheSameParts)
{
    struct sCase {
        const char* name;
        bool painted;
        uint32_t width, height;
        uint32_t expectedWidth, expectedHeight, expectedFactor;
    };
    // The painted grid is 600/2 x 520/2 = 300 x 260 and must stay so. 1200 x 1040 fits with factor
    // 4 and 300 x 260 with factor 1. For 700 x 520 no whole factor gives 300 columns, so the list
    // keeps its old size and factor.
    const sCase cases[] = {
        {"shapes, any size", false, 900, 1000, 900, 1000, 2},
        {"painted, twice the size", true, 1200, 1040, 1200, 1040, 4},
        {"painted, half the size", true, 300, 260, 300, 260, 1},
        {"painted, no factor fits", true, 700, 520, 600, 520, 2},
    };
    for (const sCase& c : cases) {
        auto list = MakeList(600, 520, 2);
        list->AddLayer(Layer(kAdjustmentEV, 1, !c.painted));
        AdjustmentLayerPtr layer = list->GetLayer(0);
        if (c.painted) {
            // The lit block covers mask columns 40 to 89 and rows 100 to 129. One pixel of the 60
            // x 52 rendering spans 5 mask pixels, so the block fills columns 8 to 17 and rows 20
            // to 25 exactly.
            std::vector<uint16_t> image(300 * 260, 0);
            for (size_t y = 100; y < 130; ++y)
                for (size_t x = 40; x < 90; ++x)
                    image[y * 300 + x] = 65535;
            layer->SetMaskImage(image);
        }
        const std::vector<float> before = list->CreateParameterMask(kAdjustmentEV, 60, 52, CXRect());
        const int32_t stamp = list->GetStamp();
        list->Resize(c.width, c.height);
        EXPECT_EQ(list->GetLayerCount(), 1u) << c.name;
        EXPECT_EQ(layer->GetOwner(), list.get()) << c.name;
        EXPECT_EQ(list->GetWidth(), c.expectedWidth) << c.name;
        EXPECT_EQ(list->GetHeight(), c.expectedHeight) << c.name;
        EXPECT_EQ(list->GetTileFactor(), c.expectedFactor) << c.name;
        // The stamp moves exactly when the new size was taken; the refused 700 x 520 must leave it
        // alone.
        EXPECT_EQ(list->GetStamp() > stamp, c.width == c.expectedWidth) << c.name;
        // The mask of a 60 x 52 rendering is the same as before.
        EXPECT_EQ(list->CreateParameterMask(kAdjustmentEV, 60, 52, CXRect()), before) << c.name;
        // Guards the comparison above: two masks without any weight would be equal as well.
        EXPECT_GT(*std::max_element(before.begin(), before.end()), 0.5f) << c.name;
    }

    // An empty list simply takes the size, with the default tile factor.
    auto empty = MakeList(600, 520, 1);
    empty->Resize(800, 600);
    EXPECT_EQ(empty->GetWidth(), 800u);
    EXPECT_EQ(empty->GetTileFactor(), 2u);
}

TEST(AdjustmentLayer, BumpStamp)
{
    struct sCase {
        int32_t parameter;
        bool skip;
        int32_t parameterStamp;
    };
    // The list's stamp moves in all three cases. The parameter's own stamp moves only when a
    // parameter is named and skip is false; -1 names none.
    const sCase cases[] = {{-1, false, 0}, {3, true, 0}, {3, false, 1}};
    for (const sCase& c : cases) {
        CAdjustmentLayerList list;
        list.BumpStamp(c.parameter, c.skip);
        EXPECT_EQ(list.GetStamp(), 1) << c.parameter << c.skip;
        EXPECT_EQ(list.GetParameterStamp(3), c.parameterStamp) << c.parameter << c.skip;
        EXPECT_EQ(list.GetParameterStamp(7), 0);
    }
}

// SetAmount moves the parameter's stamp unless one layer uses the parameter before and after.
TEST(AdjustmentLayer, SetAmountStamps)
{
    struct sCase {
        const char* name;
        std::vector<double> amounts;  // Contrast of each layer; the first one changes
        double value;
        int32_t stampMoves;
        int32_t parameterMoves;
    };
    // A sole user can change its amount without moving the parameter's stamp, because the 16-bit
    // parameter mask does not depend on the amount of a single user. With 10 and 5, changing 10 to
    // 20 shifts the balance between the layers, so both stamps move.
    const sCase cases[] = {
        {"single user changes its amount", {10}, 20, 1, 0},
        {"one of two users", {10, 5}, 20, 1, 1},
        {"a second user appears", {0, 5}, 20, 1, 1},
        {"the first user appears", {0}, 20, 1, 1},
        {"set to zero: no longer a user", {10}, 0, 0, 0},
        {"same value", {10, 5}, 10, 0, 0},
    };
    for (const sCase& c : cases) {
        CAdjustmentLayerList list;
        for (double a : c.amounts)
            list.AddLayer(Layer(kAdjustmentContrast, a));
        // Adding the layers has already moved the stamps, so the checks look at differences.
        const int32_t stamp = list.GetStamp(), parameterStamp = list.GetParameterStamp(kAdjustmentContrast);
        list.GetLayer(0)->SetAmount(kAdjustmentContrast, c.value);
        EXPECT_EQ(list.GetStamp() - stamp, c.stampMoves) << c.name;
        EXPECT_EQ(list.GetParameterStamp(kAdjustmentContrast) - parameterStamp, c.parameterMoves) << c.name;
        EXPECT_EQ(list.GetLayer(0)->GetChangeCount(), 0) << c.name;  // SetAmount is no mask change
    }

    // Without a list there are no stamps to move, but the amount must still be stored.
    CAdjustmentLayer unowned;
    unowned.SetAmount(kAdjustmentTint, 3);
    EXPECT_EQ(unowned.GetAmount(kAdjustmentTint), 3);
    unowned.SetAmount(11, 1);  // no such parameter: refused, so no archive can lose it
    EXPECT_EQ(unowned.GetAmounts().size(), 1u);
}

TEST(AdjustmentLayer, WhoUsesAParameter)
{
    struct sCase {
        const char* name;
        bool active;
        bool shape;
        double amount;
        bool uses;
    };
    // A layer uses a parameter when it is active, has a shape or tile and has an amount other than
    // 0; each of the last three cases breaks one of these conditions.
    const sCase cases[] = {
        {"active with a shape", true, true, 5, true},
        {"inactive", false, true, 5, false},
        {"no shape or tile", true, false, 5, false},
        {"amount 0", true, true, 0, false},
    };
    for (const sCase& c : cases) {
        CAdjustmentLayerList list;
        auto layer = Layer(kAdjustmentShadow, c.amount, c.shape);
        layer->SetActive(c.active);
        list.AddLayer(std::move(layer));
        EXPECT_EQ(list.GetLayer(0)->UsesParameter(kAdjustmentShadow), c.uses) << c.name;
        EXPECT_FALSE(list.GetLayer(0)->UsesParameter(kAdjustmentEV)) << c.name;
        EXPECT_EQ(list.IsUnused(kAdjustmentShadow), !c.uses) << c.name;
        EXPECT_TRUE(list.IsUsedByAtMostOneLayer(kAdjustmentShadow)) << c.name;
        // These are display names, not archive keys: this parameter's key is "Shadow".
        EXPECT_EQ(list.GetUsedParameterNames(), c.uses ? std::set<std::string>{"Shadow Fill"} : std::set<std::string>{})
            << c.name;
        // A size of 0 x 0 with an empty rectangle does not rule a layer out: the answer depends on
        // use alone.
        EXPECT_EQ(list.IsParameterUsedInRect(kAdjustmentShadow, 0, 0, CXRect()), c.uses) << c.name;
    }
    CAdjustmentLayerList two;
    // The amounts 1 and -1 add up to 0, yet there are two users: layers are counted, amounts are
    // not summed.
    two.AddLayer(Layer(kAdjustmentShadow, 1));
    two.AddLayer(Layer(kAdjustmentShadow, -1));
    EXPECT_FALSE(two.IsUsedByAtMostOneLayer(kAdjustmentShadow));
}

TEST(AdjustmentLayer, AddRemoveAndTheirStamps)
{
    auto list = MakeList(100, 100, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1));
    EXPECT_EQ(list->GetParameterStamp(kAdjustmentEV), 1);
    auto copy = list->AddLayerCopy(*list->GetLayer(0));
    EXPECT_EQ(copy->GetOwner(), list.get());
    EXPECT_EQ(copy->GetChangeCount(), 1);  // CopyFrom counts as a change
    EXPECT_EQ(list->GetParameterStamp(kAdjustmentEV), 2);

    CAdjustmentLayer stranger;
    // The stranger lives on the stack, so the list may compare its address but must not take
    // ownership of it.
    list->RemoveLayer(&stranger);  // not held: nothing happens
    EXPECT_EQ(list->GetLayerCount(), 2u);

    // This reference keeps the layer alive after its removal, so that its owner can still be read.
    AdjustmentLayerPtr first = list->GetLayer(0);
    list->RemoveLayer(first.get());
    EXPECT_EQ(first->GetOwner(), nullptr);
    EXPECT_EQ(list->GetParameterStamp(kAdjustmentEV), 3);
    EXPECT_EQ(list->GetTileFactor(), 1u);  // not empty yet
    list->RemoveLayer(copy.get());
    EXPECT_EQ(list->GetLayerCount(), 0u);
    // Removing the last layer returns the factor to 2, the value of a new list; while one layer
    // was left it had to stay 1.
    EXPECT_EQ(list->GetTileFactor(), 2u);
}

TEST(AdjustmentLayer, CloneAndAssign)
{
    auto list = MakeList(512, 256, 1);
    list->AddLayer(Layer(kAdjustmentClarity, 7));
    // Paints near (100, 100), inside the first 256 x 256 tile, so that tile 0 holds data to
    // compare below.
    list->GetLayer(0)->AddStrokePoint({100, 100}, false, 20, 0.5, 1);
    // No layer uses Saturation, so the clone can have this stamp only by copying it, not by
    // counting its layers again.
    list->BumpStamp(kAdjustmentSaturation, false);

    auto clone = list->Clone();
    EXPECT_EQ(clone->GetStamp(), list->GetStamp());
    EXPECT_EQ(clone->GetParameterStamp(kAdjustmentClarity), list->GetParameterStamp(kAdjustmentClarity));
    EXPECT_EQ(clone->GetParameterStamp(kAdjustmentSaturation), 1);
    EXPECT_EQ(clone->GetTileFactor(), 1u);
    ASSERT_EQ(clone->GetLayerCount(), 1u);
    EXPECT_NE(clone->GetLayer(0), list->GetLayer(0));
    EXPECT_EQ(clone->GetLayer(0)->GetOwner(), clone.get());
    EXPECT_EQ(clone->GetLayer(0)->GetTile(0), list->GetLayer(0)->GetTile(0));  // tiles shared

    CAdjustmentLayerList other;
    other.AddLayer(Layer(kAdjustmentTint, 1));
    AdjustmentLayerPtr dropped = other.GetLayer(0);
    // Taken before Assign, because the list counts on from its own stamps instead of taking over
    // the clone's. Someone who remembers an old stamp of this list thus sees a change.
    const int32_t clarity = other.GetParameterStamp(kAdjustmentClarity), stamp = other.GetStamp();
    other.Assign(*clone);
    EXPECT_EQ(other.GetWidth(), 512u);
    EXPECT_EQ(other.GetLayer(0), clone->GetLayer(0));  // layers shared
    // The clone still holds the layer, but a layer has a single owner, and that is now the list
    // that assigned it.
    EXPECT_EQ(clone->GetLayer(0)->GetOwner(), &other);
    EXPECT_EQ(dropped->GetOwner(), nullptr);
    EXPECT_EQ(other.GetParameterStamp(kAdjustmentClarity), clarity + 1);
    EXPECT_EQ(other.GetStamp(), stamp + 2);
}

// A list that took another's layers by Assign and then goes away leaves them without an
// owner instead of naming a list that no longer exists.
TEST(AdjustmentLayer, LayersOutliveTheListThatAssignedThem)
{
    auto source = MakeList(512, 256, 1);
    source->AddLayer(Layer(kAdjustmentEV, 1));
    AdjustmentLayerPtr layer = source->GetLayer(0);
    {
        // The block ends this list's life while the source and the local pointer still hold the
        // layer.
        CAdjustmentLayerList assigned;
        assigned.Assign(*source);
        EXPECT_EQ(layer->GetOwner(), &assigned);
    }
    // The owner becomes null and does not go back to the source, although the source still holds
    // the layer.
    EXPECT_EQ(layer->GetOwner(), nullptr);
    // This call and the next two would notify an owner, so each must also work when there is none.
    layer->SetAmount(kAdjustmentEV, 2);  // would reach the destroyed list
    layer->Changed();
    layer->AddStrokePoint({10, 10}, false, 5, 0.5, 1);
    EXPECT_EQ(layer->GetAmount(kAdjustmentEV), 2);
}

}  // namespace
