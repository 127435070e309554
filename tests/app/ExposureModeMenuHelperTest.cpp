// The menus of the camera's modes and of ISO speeds: inputs and the choices they give.
#include "app/ExposureModeMenuHelper.h"

#include "MenuTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using lgtest::Choices;
using lgtest::ChoicesOf;
using lgtest::Text;

// A choice whose text is a message key ("@Label#26") or the text itself.
struct sChoice {
    // A leading "@" marks a key, which is stripped and looked up when the expected list is built;
    // other texts are compared as they stand.
    std::string text;
    uint32_t value;
};

TEST(ModeAndIsoMenus, InputsGiveTheirChoices)
{
    using Make = std::function<std::unique_ptr<CMenuHelper<unsigned int>>()>;
    // The single entry that several menus give when they have nothing to offer. The exposure menus
    // use the same text with value 255, so they spell it out.
    const std::vector<sChoice> label = {{"@Label#26", 0}};
    // The ISO range cases double from the minimum while the result stays within the maximum, and
    // the maximum itself is not added: 100-1000 ends at 800 because 1600 is too large, and 3-7
    // gives 3 and 6.
    struct sCase {
        const char* name;
        Make make;
        // The mode menus read a mask, one bit per mode: 0x407 has bits 0, 1, 2 and 10. Some bits
        // give no entry: 0x1D sets focus bits 0, 2, 3 and 4 but lists three, and 0xC5 sets light
        // meter bits 0, 2, 6 and 7 but lists three.
        std::vector<sChoice> choices;
    } const cases[] = {
        {"iso 100-1600", [] { return std::make_unique<CISOMenuHelper>(100, 1600); },
         {{"100", 100}, {"200", 200}, {"400", 400}, {"800", 800}, {"1600", 1600}}},
        {"iso 100-1000", [] { return std::make_unique<CISOMenuHelper>(100, 1000); },
         {{"100", 100}, {"200", 200}, {"400", 400}, {"800", 800}}},
        {"iso 50-50", [] { return std::make_unique<CISOMenuHelper>(50, 50); }, {{"50", 50}}},
        {"iso 3-7", [] { return std::make_unique<CISOMenuHelper>(3, 7); }, {{"3", 3}, {"6", 6}}},
        {"iso limits crossed", [] { return std::make_unique<CISOMenuHelper>(200, 100); }, {}},
        {"iso no minimum", [] { return std::make_unique<CISOMenuHelper>(0, 1600); }, label},
        // The next doubling passes 32 bits and ends the list.
        {"iso 2^31", [] { return std::make_unique<CISOMenuHelper>(2147483648u, 4294967295u); },
         {{"2147483648", 2147483648u}}},
        {"iso list", [] { return std::make_unique<CISOMenuHelper>(std::vector<int32_t>{-1, 100, 200}); },
         {{"@CameraAperture#1", 0xFFFFFFFF}, {"100", 100}, {"200", 200}}},
        {"iso list other negatives", [] { return std::make_unique<CISOMenuHelper>(std::vector<int32_t>{-2, 64}); },
         {{"-2", 0xFFFFFFFE}, {"64", 64}}},
        {"iso empty list", [] { return std::make_unique<CISOMenuHelper>(std::vector<int32_t>{}); }, label},
        {"exposure modes 0 1 2 10", [] { return std::make_unique<CExposureModeMenuHelper>(0x407u); },
         {{"@CameraExposureMode#1", 0}, {"@CameraExposureMode#2", 1}, {"@CameraExposureMode#3", 2},
          {"@Label#26", 10}}},
        {"exposure modes none", [] { return std::make_unique<CExposureModeMenuHelper>(0u); }, {{"@Label#26", 255}}},
        {"exposure modes all", [] { return std::make_unique<CExposureModeMenuHelper>(true); },
         {{"@CameraExposureMode#1", 0}, {"@CameraExposureMode#2", 1}, {"@CameraExposureMode#3", 2},
          {"@CameraExposureMode#4", 3}, {"@CameraExposureMode#5", 4}, {"@CameraExposureMode#9", 8},
          {"@CameraExposureMode#10", 9}, {"@CameraExposureMode#11", 10}}},
        {"exposure modes not all", [] { return std::make_unique<CExposureModeMenuHelper>(false); },
         {{"@Label#26", 255}}},
        {"focus 0x10", [] { return std::make_unique<CFocusModeMenuHelper>(0x10); }, {}},
        {"focus 0", [] { return std::make_unique<CFocusModeMenuHelper>(0); }, label},
        {"focus 0x1D", [] { return std::make_unique<CFocusModeMenuHelper>(0x1D); },
         {{"@FocusMode#0", 0}, {"@FocusMode#2", 2}, {"@FocusMode#3", 3}}},
        {"light meter 0x80", [] { return std::make_unique<CLightmeterMenuHelper>(0x80); }, label},
        {"light meter 0", [] { return std::make_unique<CLightmeterMenuHelper>(0); }, label},
        {"light meter 0xC5", [] { return std::make_unique<CLightmeterMenuHelper>(0xC5); },
         {{"@LightMeterModes#0", 0}, {"@LightMeterModes#2", 2}, {"@LightMeterModes#6", 6}}},
    };
    // Each helper is made inside the loop, so a failure while building it is reported under its
    // case name too.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        Choices<unsigned> expected;
        for (const sChoice& choice : c.choices)
            expected.emplace_back(choice.text[0] == '@' ? Text(choice.text.substr(1)) : choice.text, choice.value);
        // Whole lists are compared, so order, count, texts and values must all match.
        EXPECT_EQ(ChoicesOf(*c.make()), expected);
    }
}

TEST(ModeAndIsoMenus, IsoDoublingNeverWrapsToASmallerSpeed)
{
    // 3 × 2^30 doubled would wrap to 2^31, a speed below it: the list ends first.
    const CISOMenuHelper iso(3, 0xFFFFFFFF);
    // The entries are 3 × 2^0 to 3 × 2^30, which makes 31. This is an ASSERT because the checks
    // below read the list's elements.
    ASSERT_EQ(iso.items.size(), 31u);
    // This product wraps in 32 bits as well, so a wrapped last entry would still satisfy the
    // comparison; the count above is what rules it out.
    for (size_t i = 1; i < iso.items.size(); ++i)
        EXPECT_EQ(iso.items[i].value, iso.items[i - 1].value * 2);
    // 3 × 2^30 is above the largest signed 32-bit number, so the text shows that the speed is
    // printed as unsigned.
    EXPECT_EQ(iso.items.back().text, "3221225472");
    // Minimum 1 up to the largest word: all 32 powers of two.
    EXPECT_EQ(CISOMenuHelper(1, 0xFFFFFFFF).items.size(), 32u);
}

}  // namespace
