// The value transformers and number formatters of the interface's bindings: the slider
// scale, dates both ways (with a standard offset of one hour east set through TZ), factors,
// sets, the registry and the two number formatters with their shortcut handler.

#include "app/ValueTransformers.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using PropertyList::Value;

namespace {

// A standard offset of one hour east of GMT; daylight saving must not count.
class DateTransformerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        // The text is copied because setenv may invalidate the pointer from getenv. An empty
        // optional means that TZ was not set, which differs from being set to an empty text.
        saved_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        // POSIX counts offsets westward, so CET-1 is one hour east. The summer rule is there on
        // purpose: a time in July would be +02:00 with it, while the tests expect +01:00.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library has to read TZ again, or later tests in the process could keep the zone
        // set here.
        tzset();
    }
    std::optional<std::string> saved_;
};

}  // namespace

// The pairs at 2000 and 5500 fit steps of 50: (5500 - 2000) / 50 = 70, and 5525 gives 70.5,
// rounded up to 71. At 9000 the same steps would give 140, but 130 is expected, so the scale is
// not linear throughout.
TEST(ValueTransformers, ColorTemperatureScale)
{
    const ColorTempTransformer t;
    struct sCase {
        int64_t kelvin;
        int64_t step;
    };
    for (const sCase& c : {sCase{5500, 70}, sCase{5525, 71}, sCase{9000, 130}, sCase{60000, 156}, sCase{2000, 0}})
        EXPECT_EQ(t.Transform(Value::Integer(c.kelvin)).AsInteger(), c.step) << c.kelvin;
    EXPECT_EQ(t.Transform(Value::Real(5500.9)).AsInteger(), 70) << "read as an integer temperature";
    // A step below the scale is held at its start: -5 gives 2000, as 0 does.
    for (const sCase& c : {sCase{5500, 70}, sCase{2000, 0}, sCase{50000, 200}, sCase{2000, -5}})
        EXPECT_EQ(t.ReverseTransform(Value::Integer(c.step)).AsInteger(), c.kelvin) << c.step;
    EXPECT_TRUE(t.AllowsReverseTransformation());
}

TEST(ValueTransformers, FactorsSetsAndNil)
{
    const FactorTransformer factor(100);
    EXPECT_DOUBLE_EQ(factor.Transform(Value::Real(0.25)).AsReal(), 25.0);
    EXPECT_DOUBLE_EQ(factor.ReverseTransform(Value::Real(25.0)).AsReal(), 0.25);
    EXPECT_DOUBLE_EQ(factor.Transform(Value()).AsReal(), 0.0) << "nothing counts as 0";
    const MultiplyTransformer multiply(100);
    EXPECT_DOUBLE_EQ(multiply.Transform(Value::Integer(3)).AsReal(), 300.0);

    // The flag is the answer for a member of the set. With false, 3 gives false and 2, which is
    // not in the set, gives true.
    const IndexInSetTransformer notIn({1, 3}, false);
    EXPECT_FALSE(notIn.Transform(Value::Integer(3)).AsBoolean());
    EXPECT_TRUE(notIn.Transform(Value::Integer(2)).AsBoolean());
    const IndexInSetTransformer in({1, 3}, true);
    EXPECT_TRUE(in.Transform(Value::Integer(1)).AsBoolean());
    // Several indexes share one answer, so no index could be recovered from it.
    EXPECT_FALSE(in.AllowsReverseTransformation());

    // Only a missing value gives true; the number itself is not looked at.
    const NotPositiveTransformer notPositive;
    EXPECT_TRUE(notPositive.Transform(Value()).AsBoolean());
    EXPECT_FALSE(notPositive.Transform(Value::Integer(0)).AsBoolean()) << "any object, even 0";
}

TEST(ValueTransformers, RegistryByName)
{
    auto mine = std::make_shared<FactorTransformer>(2);
    RegisterValueTransformer("Twice", mine);
    // Comparing the pointers shows that the registry hands out the registered object itself.
    EXPECT_EQ(ValueTransformerForName("Twice"), mine);
    // Cleared first, so that the name found in the log can only come from the failed lookup below.
    gDebugManager->ClearLogLines();
    EXPECT_EQ(ValueTransformerForName("NoSuchTransformer"), nullptr);
    EXPECT_TRUE(lgtest::LogContains("NoSuchTransformer"));
}

// A time is accepted only with a numeric offset and at most one decimal of a second. The offset is
// shown as written, not converted to the local zone: +02:00 stays +02:00 although TZ is set to one
// hour east.
TEST_F(DateTransformerTest, StoredToShown)
{
    const DateTransformer t(2026);
    struct sCase {
        const char* stored;
        const char* shown;  // null: unchanged
    };
    for (const sCase& c : {
             sCase{"2019-07-04T18:05:09.3+02:00", "2019-07-04 18:05:09.3 +02:00"},
             sCase{"2019-07-04T18:05:09-11:30", "2019-07-04 18:05:09 -11:30"},
             sCase{"2019-07-04T18:05+02:00", "2019-07-04 18:05 +02:00"},
             sCase{"2019", "2019"},
             sCase{"2019-07", "2019-07"},
             sCase{"2019-07-04", "2019-07-04"},
             sCase{"2019-13-04", nullptr},
             sCase{"2019-07-32", nullptr},
             sCase{"2019-07-04T18:05:09Z", nullptr},
             sCase{"2019-07-04T18:05", nullptr},
             sCase{"2019-07-04T18:05:09.35+02:00", nullptr},
             sCase{"2019-07-04T24:05+02:00", nullptr},
             sCase{"20a9", nullptr},
             sCase{"", nullptr},
         }) {
        const std::string shown = t.Shown(c.stored);
        EXPECT_EQ(shown, c.shown != nullptr ? c.shown : c.stored) << c.stored;
        // Every shown form goes back to the text it came from.
        if (c.shown != nullptr) {
            // Refused texts are left out of the way back, because they were never turned into a
            // shown form.
            EXPECT_EQ(t.Stored(shown), c.stored) << shown;
        }
    }
    EXPECT_TRUE(t.Transform(Value()).IsNone()) << "nil comes back unchanged";
}

// Editing is looser than the stored form: spaces or slashes may separate the parts, and single
// digits are padded. A time without an offset gets the standard one, +01:00, but an offset without
// its minutes makes the whole text come back unchanged.
TEST_F(DateTransformerTest, EditedToStored)
{
    // The year passed in fixes the century of two-digit years whatever the clock says: with 2026,
    // 36 becomes 2036 and 37 becomes 1937. The last case below has a number too large even for 64
    // bits, which must be refused and not wrap.
    const DateTransformer t(2026);
    struct sCase {
        const char* edited;
        const char* stored;  // null: unchanged
    };
    for (const sCase& c : {
             sCase{"2019 7 4", "2019-07-04"},
             sCase{"19/7/4 18:05", "2019-07-04T18:05+01:00"},
             sCase{"2019-07-04 18:05:09", "2019-07-04T18:05:09+01:00"},
             sCase{"2019-07-04 18:05:09.3 -02:30", "2019-07-04T18:05:09.3-02:30"},
             sCase{"2019-07-04 18:05 -02:30", "2019-07-04T18:05-02:30"},
             sCase{"2019-07-04 18:05 +02:30", "2019-07-04T18:05+02:30"},
             sCase{"37-1-1", "1937-01-01"},
             sCase{"36-1-1", "2036-01-01"},
             sCase{"2019-7", "2019-07"},
             sCase{"2019", "2019"},
             sCase{"2019-00-04", nullptr},
             sCase{"2019-07-04 25:00", nullptr},
             sCase{"2019-07-04 18:05:09.3 -02", nullptr},
             sCase{"text without digits", nullptr},
             sCase{"2019-07-04 18:05 \xC3\xA9 99999999999999999999", nullptr},
         }) {
        EXPECT_EQ(t.Stored(c.edited), c.stored != nullptr ? c.stored : c.edited) << c.edited;
    }
}

// The calls share one text, which each success shortens, so their order matters. The first skips
// "ab", takes at most four digits as 1234 and leaves "5cd".
TEST_F(DateTransformerTest, DigitExtraction)
{
    std::string text = "ab12345cd";
    int32_t value = -1, count = -1;
    EXPECT_TRUE(DateTransformer::ExtractValueFromStartOfString(value, text, count, 4));
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(text, "5cd");
    // A limit of 0 does not mean no digits: the 5 is still read.
    EXPECT_TRUE(DateTransformer::ExtractValueFromStartOfString(value, text, count, 0));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(text, "cd");
    // Without a digit only the count is written, as 0.
    EXPECT_FALSE(DateTransformer::ExtractValueFromStartOfString(value, text, count, 2));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(value, 5) << "left as it was";
    EXPECT_EQ(text, "cd");
}

namespace {

// Keeps each refusal as a text and a key code at the same position of the two lists.
class CRecordingHandler : public CShortcutHandler {
public:
    void HandleShortcut(const std::string& text, std::optional<int32_t> keyCode) override
    {
        texts.push_back(text);
        codes.push_back(keyCode);
    }
    std::vector<std::string> texts;
    std::vector<std::optional<int32_t>> codes;
};

}  // namespace

TEST(NumberFormatters, StrictFieldsHandTheirRefusalsToTheHandler)
{
    auto handler = std::make_shared<CRecordingHandler>();
    // The handler is registered on the class, not on one formatter, so the formatter created
    // afterwards uses it as well.
    StrictNumberFormatter::RegisterShortcutHandler(handler);
    const StrictNumberFormatter strict;
    // The starting text shows the difference: valid input leaves it alone, refused input empties
    // the optional.
    std::optional<std::string> editing = "kept";
    EXPECT_TRUE(strict.IsPartialStringValid("1250", editing));
    EXPECT_EQ(editing, "kept");
    EXPECT_FALSE(strict.IsPartialStringValid("12a", editing));
    EXPECT_FALSE(editing.has_value());
    EXPECT_FALSE(strict.IsPartialStringValid("1 2", editing));
    EXPECT_EQ(handler->texts, (std::vector<std::string>{"12a", "1 2"}));
    // A text refused by the formatter arrives without a key code.
    EXPECT_FALSE(handler->codes[0].has_value());
    // A handler that is gone is never called.
    handler.reset();
    // The test's own reference is gone by now, and the refusal must still answer false.
    EXPECT_FALSE(strict.IsPartialStringValid("x", editing));
}

// Blank input succeeds with the larger of the minimum and 0: a minimum of 5 gives 5, one of -3
// gives 0. Text that is not a number fails even so, and value is reused between the steps.
TEST(NumberFormatters, NonNilNumbersFallBackToTheMinimumOrZero)
{
    NonNilNumberFormatter formatter;
    std::optional<double> value;
    formatter.minimum = 5;
    EXPECT_TRUE(formatter.GetObjectValue("", value));
    EXPECT_EQ(value, 5.0);
    formatter.minimum = -3;
    EXPECT_TRUE(formatter.GetObjectValue("  ", value));
    EXPECT_EQ(value, 0.0);
    formatter.minimum.reset();
    EXPECT_FALSE(formatter.GetObjectValue("abc", value)) << "the parser's own answer";
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(formatter.GetObjectValue("12.5", value));
    EXPECT_EQ(value, 12.5);
}
