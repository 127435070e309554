// The camera messages' bytes: ids, request bodies, value and range texts, listing blocks and
// the camera result texts.

#include "camera/device/CameraActions.h"
#include "camera/device/CameraDeviceUSBx.h"
#include "camera/device/CameraMessage.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

using namespace CameraDevice;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the characters as they are: no terminating 0 and no length byte is added, so a body built
// here compares byte for byte with what a message carries.
Bytes Text(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A parameter element is a 64-bit slot, and a double lies in it as its bit pattern. Comparing
// slots is therefore stricter than comparing numbers: 0.0 and -0.0 would differ.
uint64_t DoubleSlot(double d)
{
    return std::bit_cast<uint64_t>(d);
}

uint64_t IntSlot(int32_t v)
{
    // The step through uint32_t leaves the upper 32 bits 0. Converted straight to 64 bits, -5
    // would become 0xFFFFFFFFFFFFFFFB instead of the expected 0x00000000FFFFFFFB.
    return static_cast<uint32_t>(v);
}

}  // namespace

TEST(CameraMessageTest, IdsComeFromOneCounterAndResponsesDrawNone)
{
    // The counter is static and shared with whatever ran earlier in the process, so it is set
    // before fixed ids are expected. The constructor draws the id: first takes 41 and second 42,
    // in order of construction.
    sCameraMessage::SetNextId(41);
    const sCameraMessage first(kMessageReadParameter, {0x0A, 0x00});
    const sCameraMessage second(kMessageAction, {});
    EXPECT_EQ(first.GetId(), 41);
    EXPECT_EQ(second.GetId(), 42);
    // A serialized message is its id in two bytes, low byte first, then one byte of kind, then the
    // body without a length.
    EXPECT_EQ(first.Serialize(), (Bytes{41, 0, 2, 0x0A, 0x00}));

    const sCameraMessage response(kMessageReadParameter | kMessageResponseBit, Text("i5"));
    EXPECT_EQ(response.GetId(), 0);
    // Two ids were drawn since the counter was set to 41, so 43 is next; had the response drawn
    // one, this would be 44.
    EXPECT_EQ(sCameraMessage::PeekNextId(), 43) << "a kind of 0x80 or above draws no id";

    // The counter has 16 bits, so 65535 is followed by 0. That is also the id a response reports,
    // so an id of 0 does not by itself mark a response.
    sCameraMessage::SetNextId(65535);
    EXPECT_EQ(sCameraMessage(kMessageListParameters, {}).GetId(), 65535);
    EXPECT_EQ(sCameraMessage(kMessageListParameters, {}).GetId(), 0);
}

TEST(CameraMessageTest, ParsingReadsTheIdUnsignedAndTakesShortMessagesAsEmpty)
{
    // The bytes 0x34, 0x92 give 0x9234, whose top bit is set; read as a signed 16-bit number it
    // would come out negative.
    const sCameraMessage high = sCameraMessage::Parse(Bytes{0x34, 0x92, 0x82, 'i', '1'});
    EXPECT_EQ(high.GetId(), 0x9234);
    EXPECT_EQ(high.kind, 0x82);
    EXPECT_EQ(high.GetBody(), Text("i1"));
    // The header takes three bytes, two of id and one of kind. {7, 0} holds a whole id but no
    // kind, and even its 7 is dropped: the parsed message reports id 0.
    for (const Bytes& shortMessage : {Bytes{}, Bytes{7}, Bytes{7, 0}}) {
        const sCameraMessage parsed = sCameraMessage::Parse(shortMessage);
        EXPECT_EQ(parsed.GetId(), 0);
        EXPECT_EQ(parsed.kind, 0);
        EXPECT_TRUE(parsed.GetBody().empty());
    }
}

TEST(CameraMessageTest, ActionBodiesCarryTheArgumentBytes)
{
    sTakePictureArgument auto16b;
    auto16b.option = "Auto16B";
    sTakePictureArgument black;
    black.option = "Black";
    const uint32_t focus = 0x11223344;
    const sTetherModeArgument tether(2, 1);
    const uint8_t reboot[2] = {7, 8};
    const sLiveVideoArgument live(1, 2, 0x10, 0x20);
    const uint8_t stop[1] = {3};
    // Of this record only the index goes into the body of action 9, as the four bytes 42, 0, 0, 0;
    // the kind is not sent.
    sCameraDeviceImage capture;
    capture.kind = kImageMemoryCameraData;
    capture.index = 42;
    const sDeleteArgument erase{"/SD1/a"};
    // The argument is an untyped pointer, and the action number alone tells ActionBody what it
    // points to. A new row must pair the action with the matching record, or foreign memory is
    // read as that record.
    struct Case {
        uint32_t action;
        const void* argument;
        bool deleteAllowed;
        Bytes expected;
    };
    // Every body starts with the action in two bytes, low byte first. Numbers follow in four
    // bytes, so focus 0x11223344 goes out as 0x44, 0x33, 0x22, 0x11. A delete path carries one
    // length byte, 6 for "/SD1/a", and is left out when deleting is not allowed. "Black" has no
    // count code, so its body is the same as that of a null argument.
    const Case cases[] = {
        {1, &auto16b, false, {1, 0, 6, 0, 0, 0}},
        {1, &black, false, {1, 0}},
        {1, nullptr, false, {1, 0}},
        {3, &focus, false, {3, 0, 0x44, 0x33, 0x22, 0x11}},
        {4, tether.bytes, false, {4, 0, 2, 0, 1}},
        {5, reboot, false, {5, 0, 7, 8}},
        {7, live.bytes, false, {7, 0, 1, 2, 0x10, 0, 0, 0, 0x20, 0, 0, 0}},
        {8, stop, false, {8, 0, 3}},
        {9, &capture, false, {9, 0, 42, 0, 0, 0}},
        {10, &erase, true, {10, 0, 6, '/', 'S', 'D', '1', '/', 'a'}},
        {10, &erase, false, {10, 0}},
        {2, &focus, false, {2, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ActionBody(c.action, c.argument, c.deleteAllowed), c.expected) << "action " << c.action;
}

TEST(CameraMessageTest, CanDoActionCountCodes)
{
    struct Case {
        std::string option;
        int32_t remote;
        Bytes expected;
        bool counted;
    };
    // The count codes here are 7, 8 and 9 for Count4, Count6 and Count16. A remote trigger count
    // of 3 with an empty option still counts, with code 0, while "Auto4" adds nothing even though
    // its remote count is 1.
    const Case cases[] = {
        {"Count4", 0, {1, 0, 7, 0, 0, 0}, true},
        {"Count6", 0, {1, 0, 8, 0, 0, 0}, true},
        {"Count16", 0, {1, 0, 9, 0, 0, 0}, true},
        {"", 3, {1, 0, 0, 0, 0, 0}, true},
        {"Auto4", 1, {1, 0}, false},
    };
    for (const Case& c : cases) {
        sTakePictureArgument take;
        take.option = c.option;
        take.remoteTriggerCount = c.remote;
        bool counted = false;
        EXPECT_EQ(CanDoActionBody(1, &take, counted), c.expected) << c.option;
        EXPECT_EQ(counted, c.counted) << c.option;
    }
    // Starts as true so that the check below shows CanDoActionBody clearing the flag itself; an
    // action without a count must not leave the caller's old value standing.
    bool counted = true;
    EXPECT_EQ(CanDoActionBody(7, nullptr, counted), (Bytes{7, 0}));
    EXPECT_FALSE(counted);
}

TEST(CameraMessageTest, DataRequestForms)
{
    // Four 32-bit numbers, each low byte first, in the order of the arguments: 4096 is 0x1000 and
    // so appears as 0, 0x10, 0, 0 in the third place.
    EXPECT_EQ(LocationDataRequest(4, 7, 4096, 0), (Bytes{4, 0, 0, 0, 7, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}));
    // The file form puts a length byte and the name after the leading 13, then an offset of eight
    // bytes and a length of four. The offset 0x100000002 does not fit 32 bits: its low half gives
    // 2, 0, 0, 0 and its high half 1, 0, 0, 0.
    EXPECT_EQ(FileDataRequest("a.3FR", 0x100000002ull, 512),
              (Bytes{13, 0, 0, 0, 5, 'a', '.', '3', 'F', 'R', 2, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0}));
}

TEST(CameraMessageTest, ImageRecordsNeedAllFourteenBytes)
{
    // One byte of kind, four of index, four of size, one of state and four of tag make 14. Kind
    // and state are signed bytes: 0xFA is -6 and 0xFF is -1.
    Bytes body{0xFA, 7, 0, 0, 0, 0x00, 0x10, 0, 0, 0xFF, 'm', 'e', 'm', 0};
    sCameraDeviceImage image;
    ASSERT_TRUE(ParseImageRecord(body, image));
    EXPECT_EQ(image.kind, -6);
    EXPECT_EQ(image.index, 7u);
    EXPECT_EQ(image.size, 0x1000u);
    EXPECT_EQ(image.state, -1);
    EXPECT_EQ(std::string(image.tag.data(), 3), "mem");
    EXPECT_EQ(ImageRecordBody(image), body);
    // Without the last tag byte 13 remain, and the record is refused although its kind, index,
    // size and state are all there.
    body.pop_back();
    EXPECT_FALSE(ParseImageRecord(body, image));
}

TEST(CameraMessageTest, ValueTextsParse)
{
    struct Case {
        std::string text;
        bool ok;
        uint32_t type;
        std::vector<uint64_t> values;
    };
    // A small letter announces one element, a capital a count, a comma and that many elements.
    // After f stand the hexadecimal bits of a double, after g its decimal text; b and r are
    // hexadecimal as well, so "b0a" is 10. Text left over fails, as in "i7x", and so does a number
    // too wide for its type: nine digits after r, seventeen after f, or 2147483648 after i.
    const Case cases[] = {
        {"i-5", true, kParameterInt, {IntSlot(-5)}},
        {"I3,1,2,3", true, kParameterInt, {1, 2, 3}},
        {"g2", true, kParameterDouble, {DoubleSlot(2.0)}},
        {"f3ff0000000000000", true, kParameterDouble, {DoubleSlot(1.0)}},
        {"b0a", true, kParameterBytes, {10}},
        {"B3,0a0bff", true, kParameterBytes, {10, 11, 255}},
        {"R2,1a,ff", true, kParameterRational, {0x1a, 0xff}},
        {"S5,a,b:c", true, kParameterString, {'a', ',', 'b', ':', 'c'}},
        {"I0,", true, kParameterInt, {}},
        {" \ti7", true, kParameterInt, {7}},
        {"i7", true, kParameterInt, {7}},
        {"x1", false, 0, {}},
        {"", false, 0, {}},
        {"i", false, kParameterInt, {}},
        {"i7x", false, kParameterInt, {}},
        {"i2147483648", false, kParameterInt, {}},
        {"i-2147483648", true, kParameterInt, {IntSlot(INT32_MIN)}},
        {"f3ff00000000000000", false, kParameterDouble, {}},
        {"r123456789", false, kParameterRational, {}},
        // A count the text cannot hold fails without being trusted.
        {"I2147483647,1", false, kParameterInt, {1}},
        {"I99999999999,1", false, kParameterInt, {}},
        {"S3,ab", false, kParameterString, {'a', 'b'}},
    };
    for (const Case& c : cases) {
        sCameraParameter value;
        EXPECT_EQ(ParseValueText(c.text, value), c.ok) << '"' << c.text << '"';
        // Failed texts are checked too: once the letter is known the type is set, and elements
        // read before the failure stay, as the 1 of "I2147483647,1". A caller must go by the
        // result, not by whether values is empty. Type 0 marks rows whose letter is unknown.
        if (c.type != 0) {
            EXPECT_EQ(value.type, c.type) << c.text;
            EXPECT_EQ(value.values, c.values) << c.text;
        }
    }
    // A 0 byte ends the text.
    const uint8_t terminated[] = {'i', '4', 0, 'x'};
    sCameraParameter value;
    // The length passed covers all four bytes, so the 0 must stop the parser. If the x were
    // reached, the text would fail like "i7x" above.
    EXPECT_TRUE(ParseValueText(terminated, sizeof terminated, value));
    EXPECT_EQ(value.values, (std::vector<uint64_t>{4}));
}

TEST(CameraMessageTest, ValueTextsFormatAndRoundTrip)
{
    sCameraParameter ints;
    ints.AddInt(1);
    ints.AddInt(2);
    ints.AddInt(3);
    const uint8_t byte = 0x0A;
    sCameraParameter chars;
    chars.SetString("x");
    sCameraParameter withZero;
    // The length 3 is given because a view made from the literal alone would end at the embedded
    // 0. Such a string formats as an empty text, since a 0 would end it when read back.
    withZero.SetString(std::string_view("a\0b", 3));
    sCameraParameter doubles;
    doubles.AddDouble(1.0);
    doubles.AddDouble(-0.5);
    sCameraParameter rationals;
    rationals.AddRational(0x00010002);
    sCameraParameter empty;
    sCameraParameter untyped;
    untyped.type = 0;
    untyped.values = {1};
    struct Case {
        sCameraParameter value;
        size_t max;
        std::string expected;
    };
    // The maximum counts characters and is inclusive: "I3,1,2,3" has eight, so it fits 8, while 7
    // yields an empty text instead of a shortened one. One element takes the small letter without
    // a count, several the capital with it.
    const Case cases[] = {
        {ints, 250, "I3,1,2,3"},
        {MakeBytesParameter(&byte, 1), 250, "b0a"},
        {chars, 250, "sx"},
        {MakeIntParameter(-7), 250, "i-7"},
        {doubles, 250, "F2,3ff0000000000000,bfe0000000000000"},
        {rationals, 250, "r10002"},
        {withZero, 250, ""},
        {empty, 250, ""},
        {untyped, 250, ""},
        {ints, 7, ""},
        {ints, 8, "I3,1,2,3"},
    };
    for (const Case& c : cases) {
        const std::string text = FormatValueText(c.value, c.max);
        EXPECT_EQ(text, c.expected);
        // An empty text means the value could not be written, and ParseValueText refuses it, so
        // there is nothing to read back.
        if (text.empty())
            continue;
        sCameraParameter back;
        ASSERT_TRUE(ParseValueText(text, back)) << text;
        EXPECT_EQ(back.type, c.value.type) << text;
        EXPECT_EQ(back.values, c.value.values) << text;
    }
}

TEST(CameraMessageTest, RangeTexts)
{
    struct Case {
        std::string text;
        bool ok;
        sCameraParameterRange expected;
    };
    auto bounds = [](uint32_t type, uint8_t second, uint64_t a, uint64_t b, uint64_t c) {
        sCameraParameterRange r;
        r.type = type;
        r.secondFlag = second;
        r.first = a;
        r.second = b;
        r.third = c;
        return r;
    };
    auto list = [](uint32_t type, std::vector<uint64_t> values) {
        sCameraParameterRange r;
        r.type = type;
        r.isList = 1;
        r.values = std::move(values);
        return r;
    };
    // MN sets secondFlag and ML leaves it 0; three numbers must follow the type letter. L starts a
    // list written like a value text. Rational bounds are hexadecimal, so 20001 is 0x00020001, or
    // 2/1.
    const Case cases[] = {
        {"MNi1,10,1", true, bounds(kParameterInt, 1, 1, 10, 1)},
        {"MLr10001,20001,10006", true, bounds(kParameterRational, 0, 0x10001, 0x20001, 0x10006)},
        {"MNg-2,2,1", true, bounds(kParameterDouble, 1, DoubleSlot(-2), DoubleSlot(2), DoubleSlot(1))},
        {"LI3,100,200,400", true, list(kParameterInt, {100, 200, 400})},
        {"Li7", true, list(kParameterInt, {7})},
        {"LS3,abc", true, list(kParameterString, {'a', 'b', 'c'})},
        {"MXi1,2,3", false, {}},
        {"MNi1,2", false, {}},
        {"Lx1", false, {}},
        {"", false, {}},
        {"Q", false, {}},
        {"LI5,1,2", false, {}},
    };
    for (const Case& c : cases) {
        sCameraParameterRange range;
        // A stale value that must be gone after every row, the failing ones included. Unlike
        // ParseValueText, a failed range keeps nothing: "LI5,1,2" leaves neither its type nor 1
        // and 2.
        range.values = {99};
        EXPECT_EQ(ParseRangeText(c.text, range), c.ok) << c.text;
        EXPECT_EQ(range.type, c.expected.type) << c.text;
        EXPECT_EQ(range.isList, c.expected.isList) << c.text;
        EXPECT_EQ(range.secondFlag, c.expected.secondFlag) << c.text;
        EXPECT_EQ(range.values, c.expected.values) << c.text;
        EXPECT_EQ(range.first, c.expected.first) << c.text;
        EXPECT_EQ(range.second, c.expected.second) << c.text;
        EXPECT_EQ(range.third, c.expected.third) << c.text;
    }
    // As a bare slot -4 is 4294967292 and would be the maximum. The expected results, -4 and 9,
    // need the slots compared as signed 32-bit integers.
    sCameraParameterRange signedList = list(kParameterInt, {IntSlot(3), IntSlot(-4), IntSlot(9)});
    uint64_t low = 0;
    uint64_t high = 0;
    ASSERT_TRUE(RangeMinimum(signedList, low));
    ASSERT_TRUE(RangeMaximum(signedList, high));
    EXPECT_EQ(low, IntSlot(-4));
    EXPECT_EQ(high, IntSlot(9));
    EXPECT_FALSE(RangeMaximum(list(kParameterInt, {}), high));
}

TEST(CameraMessageTest, ParameterNumbersBothWays)
{
    EXPECT_EQ(UsbParameterNumbers().size(), 80u);
    struct Case {
        std::string name;
        uint16_t number;
    };
    // The "Device:" prefix may be left out, but another prefix is not ignored: "Lens:Iso" gives 0
    // although Iso exists. 0 is the answer for an unknown name.
    const Case cases[] = {
        {"Device:Iso", 10},
        {"Device:CurrentImages,1", 45},
        {"Device:Device0Status", 78},
        {"Device:MaxTotalSizeLiveView", 200},
        {"Iso", 10},
        {"Lens:Iso", 0},
        {"Device:Nothing", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UsbParameterNumber(c.name), c.number) << c.name;
    std::string_view name;
    ASSERT_TRUE(UsbParameterName(53, name));
    EXPECT_EQ(name, "LiveVideo");
    // Number 59 is known but has an empty name, so the lookup succeeds. Whether a number exists is
    // told by the result, not by the name.
    ASSERT_TRUE(UsbParameterName(59, name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(UsbParameterName(999, name));
}

TEST(CameraMessageTest, CameraResultTextsAndCodes)
{
    ASSERT_EQ(CameraResultTexts().size(), 23u);
    // Capturing must start before the first print. The 23 texts cover codes 0 to 22, so 22 is the
    // last with a text and 23 the first printed as a bare number; a null context adds nothing
    // after the space.
    testing::internal::CaptureStderr();
    PrintCamResult(22, "ctx");
    PrintCamResult(23, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("camera result: general error ctx"), std::string::npos) << printed;
    EXPECT_NE(printed.find("camera result: 23 (no translation available) "), std::string::npos) << printed;
    // Only the low byte of the argument enters the code, in bits 8 to 15: 0x1234 leaves 0x34
    // there, and the 0x12 is dropped.
    EXPECT_EQ(DataRequestRefused(8), 0x80D6080Du);
    EXPECT_EQ(DataRequestRefused(0x1234), 0x80D6340Du);
}

TEST(CameraMessageTest, ListingBlocksTakeOnlyWholeEntries)
{
    // Builds one directory entry of fixed size: the type at byte 0, the size in eight bytes from
    // 1, low byte first, the name's length at 21 and the name from 22. The rest stays 0.
    auto entry = [](uint8_t type, uint64_t size, const std::string& name) {
        Bytes e(kCardEntrySize, 0);
        e[0] = type;
        for (int i = 0; i < 8; ++i)
            e[1 + i] = static_cast<uint8_t>(size >> (8 * i));
        e[21] = static_cast<uint8_t>(name.size());
        std::memcpy(e.data() + 22, name.data(), name.size());
        return e;
    };
    Bytes block{3, 0, 0, 0};
    for (const Bytes& e : {entry(1, 0x100000000ull, "DCIM/A.3fr"), entry(8, 9, ".hidden/B.JPG")})
        block.insert(block.end(), e.begin(), e.end());
    block.resize(block.size() + 100, 0);  // a third entry cut short
    uint32_t count = 0;
    const std::vector<sCardFileEntry> entries = ParseCardListing(block.data(), block.size(), 100, count);
    // The count is what the block claims in its first four bytes, not how many entries came back:
    // here 3 against 2. A block too short for those four bytes reports 0.
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size, 0x100000000ull);
    EXPECT_EQ(entries[0].extension, "3FR");
    EXPECT_EQ(entries[1].name, ".hidden/B.JPG");
    EXPECT_EQ(entries[1].extension, "") << "a hidden path has no extension";
    EXPECT_EQ(ParseCardListing(block.data(), block.size(), 1, count).size(), 1u);
    EXPECT_TRUE(ParseCardListing(block.data(), 3, 100, count).empty());
    EXPECT_EQ(count, 0u);
    // A name length beyond its entry stops at the entry's end.
    Bytes wide{1, 0, 0, 0};
    Bytes e = entry(1, 1, "X");
    e[21] = 255;
    wide.insert(wide.end(), e.begin(), e.end());
    const auto parsed = ParseCardListing(wide.data(), wide.size(), 10, count);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].name.size(), 255u);
}
