// The layout triggers over a real layout handler and real layout folders: the menu lists the
// handler's layouts, a choice is kept by layout name so that it follows the layout when the
// list is read again with other ids, and stored values of the wrong shape read as no layout.
#include "app/Layout.h"
#include "app/LayoutHandler.h"
#include "app/LayoutTriggerController.h"
#include "core/foundation/MessageFactory.h"
#include "platform/plist/UserDefaults.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = CLayoutTriggerController::kLayoutTriggersKey;
constexpr int32_t kNone = ILayoutTriggerController::kNoLayout;

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

std::string BuiltInName(int index)
{
    return gMessageFactory->GetMessage("FactoryLayoutName#" + std::to_string(index), -1);
}

class LayoutTriggerControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        CreateMessageFactory();
        ASSERT_TRUE(Defaults());
        Defaults()->RemoveValue(kKey);
        fs::create_directories(user_);
        fs::create_directories(bundle_);
    }
    void TearDown() override { Defaults()->RemoveValue(kKey); }

    // A layout file written by the handler's own exporter.
    void WriteLayout(const std::string& folder, const std::string& name)
    {
        CLayout layout;
        layout.toolbar.items = {"Print"};
        CFileSpec spec(folder.c_str(), CFileSpec::kReadWrite);
        std::string given = name;
        ASSERT_TRUE(CLayoutHandler(user_, bundle_).ExportLayout(layout, spec, given));
    }

    lgtest::TempFolder temp_;
    std::string user_ = temp_ / "user";
    std::string bundle_ = temp_ / "bundle";
};

}  // namespace

TEST_F(LayoutTriggerControllerTest, MenuListsTheHandlersLayouts)
{
    WriteLayout(user_, "Studio");
    CLayoutHandler handler(user_, bundle_);
    handler.LoadAll();
    CLayoutTriggerController controller(handler);
    const std::vector<std::pair<std::string, int32_t>> expected = {
        {BuiltInName(0), 0}, {BuiltInName(1), 1}, {BuiltInName(2), 2}, {BuiltInName(3), 3}, {"Studio", 4}};
    EXPECT_EQ(controller.layoutMenu(), expected);
    for (int32_t trigger = 0; trigger < ILayoutTriggerController::kTriggerCount; ++trigger)
        EXPECT_EQ(controller.triggerID(trigger), kNone) << trigger;
}

// Ids are places in this run's list: a layout file added before it moves a layout to another
// id, and the trigger must still name that layout, not whatever now has its old id.
TEST_F(LayoutTriggerControllerTest, ChoiceFollowsTheLayoutWhenIdsChange)
{
    WriteLayout(user_, "Studio");
    {
        CLayoutHandler handler(user_, bundle_);
        handler.LoadAll();
        CLayoutTriggerController controller(handler);
        const int32_t studio = handler.GetLayoutId("Studio");
        ASSERT_EQ(studio, 4);
        controller.setTriggerID(studio, 2);
        controller.setTriggerID(1, 6);
        EXPECT_EQ(controller.triggerID(2), studio);
        EXPECT_EQ(controller.triggerID(6), 1);
    }
    std::optional<PropertyList::Value> stored = Defaults()->CopyValue(kKey);
    ASSERT_TRUE(stored && stored->AsDictionary());
    EXPECT_EQ(stored->AsDictionary()->size(), 2u);
    EXPECT_EQ(stored->AsDictionary()->at("2").AsString(), "Studio");
    EXPECT_EQ(stored->AsDictionary()->at("6").AsString(), BuiltInName(1));

    WriteLayout(bundle_, "Shipped");  // the resources' layouts come before the user's
    CLayoutHandler handler(user_, bundle_);
    handler.LoadAll();
    CLayoutTriggerController controller(handler);
    ASSERT_EQ(handler.GetLayoutId("Studio"), 5);
    EXPECT_EQ(controller.triggerID(2), 5);
    EXPECT_EQ(controller.triggerID(6), 1);

    // A layout that is gone leaves its triggers without one.
    ASSERT_EQ(handler.DeleteLayout(5), 0);
    EXPECT_EQ(controller.triggerID(2), kNone);
}

TEST_F(LayoutTriggerControllerTest, ClearingAndTriggersOutOfRange)
{
    CLayoutHandler handler(user_, bundle_);
    handler.LoadAll();
    CLayoutTriggerController controller(handler);
    controller.setTriggerID(3, 0);
    struct sCase {
        int32_t layout;
        int32_t trigger;
        int32_t expected;  // triggerID(0) afterwards
    } cases[] = {
        {2, -1, 3},     // no such trigger: nothing changes
        {2, 7, 3},
        {kNone, 0, kNone},
        {1, 0, 1},
        {99, 0, kNone},  // no such layout clears the choice
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + " for " + std::to_string(c.trigger));
        controller.setTriggerID(c.layout, c.trigger);
        EXPECT_EQ(controller.triggerID(0), c.expected);
    }
    EXPECT_EQ(controller.triggerID(-1), kNone);
    EXPECT_EQ(controller.triggerID(7), kNone);
    std::optional<PropertyList::Value> stored = Defaults()->CopyValue(kKey);
    ASSERT_TRUE(stored && stored->AsDictionary());
    EXPECT_TRUE(stored->AsDictionary()->empty());
}

// The user defaults file is the user's: a value of another shape is no choice, and the next
// choice replaces it with a dictionary again.
TEST_F(LayoutTriggerControllerTest, StoredValuesOfTheWrongShapeReadAsNoLayout)
{
    CLayoutHandler handler(user_, bundle_);
    handler.LoadAll();
    CLayoutTriggerController controller(handler);
    auto numbers = std::make_shared<PropertyList::Dictionary>();
    (*numbers)["0"] = PropertyList::Value::Integer(1);
    (*numbers)["1"] = PropertyList::Value::String("");
    (*numbers)["2"] = PropertyList::Value::String("No such layout");
    (*numbers)["3"] = PropertyList::Value::NewArray();
    auto list = std::make_shared<PropertyList::Array>(7, PropertyList::Value::String(BuiltInName(0)));
    const PropertyList::Value values[] = {
        PropertyList::Value::String(BuiltInName(0)),
        PropertyList::Value::ArrayValue(list),
        PropertyList::Value::Integer(2),
        PropertyList::Value::DictionaryValue(numbers),
    };
    for (const PropertyList::Value& value : values) {
        Defaults()->SetValue(kKey, value);
        for (int32_t trigger = 0; trigger < ILayoutTriggerController::kTriggerCount; ++trigger)
            EXPECT_EQ(controller.triggerID(trigger), kNone) << trigger;
    }
    Defaults()->SetValue(kKey, PropertyList::Value::String("not a dictionary"));
    controller.setTriggerID(2, 4);
    EXPECT_EQ(controller.triggerID(4), 2);
    ASSERT_TRUE(Defaults()->CopyValue(kKey)->AsDictionary());
}
