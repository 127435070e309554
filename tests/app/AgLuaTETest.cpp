/*
 * Checks how Lua table elements are turned into bytes and back, how tables find their keys, and
 * how the read stream seeks. The Read helper runs the element reader over a byte vector and
 * gathers the element, the bytes used and the error text, so that failures can be compared like
 * results. One list of elements paired with their exact bytes serves both the round trip and the
 * truncation test. The later tests build their own inputs for malformed lengths, deep nesting,
 * repeated keys and wrong types.
 */
#include "app/AgLuaTE.h"

#include "app/AgNSDataStreamBuf.h"
#include "app/RoduduFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <istream>
#include <limits>

namespace {

using Bytes = std::vector<uint8_t>;

// A null element with an empty error is a result of its own: the reader met an unknown type code
// at the top level.
struct sRead {
    std::unique_ptr<AgLuaTE> element;
    uint64_t consumed = 0;
    std::string error;
};

// Only AgLuaTEReadError becomes text; another exception leaves the helper and fails the test.
sRead Read(const Bytes& bytes)
{
    AgNSDataReadStreamBuf buffer(bytes);
    std::istream in(&buffer);
    sRead result;
    try {
        result.element = AgLuaTE::ReadElement(in);
    } catch (const AgLuaTEReadError& e) {
        result.error = e.what();
    }
    // Computed after the catch, so it also tells how far a failed read got.
    result.consumed = bytes.size() - buffer.GetRemaining();
    return result;
}

// The keys go in as 2, "a", nil, which is not the order they are written in, so output in
// insertion order would fail the byte comparison.
std::unique_ptr<AgLuaTETable> MixedKeyTable()
{
    auto table = std::make_unique<AgLuaTETable>();
    table->SetValue(std::make_unique<AgLuaTENumber>(2), std::make_unique<AgLuaTEString>("two"));
    table->SetValue("a", std::make_unique<AgLuaTENumber>(1));
    table->SetValue(std::make_unique<AgLuaTENil>(), std::make_unique<AgLuaTENil>());
    return table;
}

// make is a function, not an element, because elements are held by unique_ptr and each use needs a
// fresh one.
struct sWireCase {
    const char* name;
    std::function<std::unique_ptr<AgLuaTE>()> make;
    Bytes bytes;
};

const std::vector<sWireCase>& WireCases()
{
    // Each element starts with a four-byte little-endian type code. Strings count their closing
    // NUL, so "abc" has length 4 and the empty string length 1. Numbers are eight-byte doubles,
    // low byte first: 1.5 ends in F8 3F. A table gives its pair count, then each key followed
    // directly by its value.
    static const std::vector<sWireCase> cases = {
        {"nil", [] { return std::make_unique<AgLuaTENil>(); }, {1, 0, 0, 0}},
        {"number", [] { return std::make_unique<AgLuaTENumber>(1.5); }, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"negative number", [] { return std::make_unique<AgLuaTENumber>(-2); }, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
        {"string abc", [] { return std::make_unique<AgLuaTEString>("abc"); }, {3, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"empty string", [] { return std::make_unique<AgLuaTEString>(""); }, {3, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"data", [] { const uint8_t b[] = {9, 8, 7}; return std::make_unique<AgLuaTEData>(b, 3); },
         {4, 0, 0, 0, 3, 0, 0, 0, 9, 8, 7}},
        {"empty table", [] { return std::make_unique<AgLuaTETable>(); }, {5, 0, 0, 0, 0, 0, 0, 0}},
        // Keys 2, "a" and nil go out as nil, 2, "a".
        {"key order", [] { return MixedKeyTable(); },
         {5, 0, 0, 0, 3, 0, 0, 0,
          1, 0, 0, 0, 1, 0, 0, 0,
          2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 3, 0, 0, 0, 4, 0, 0, 0, 't', 'w', 'o', 0,
          3, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
    };
    return cases;
}

TEST(AgLuaTE, WritesAndReadsTheByteTable)
{
    for (const sWireCase& c : WireCases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AgLuaTE> element = c.make();
        EXPECT_EQ(luaTableElementToNSData(*element), c.bytes);
        sRead back = Read(c.bytes);
        ASSERT_TRUE(back.element) << back.error;
        // Guards against a reader that builds the right element but stops short of its end.
        EXPECT_EQ(back.consumed, c.bytes.size());
        EXPECT_EQ(luaTableElementToNSData(*back.element), c.bytes);
        // The clone is compared through its bytes, which covers nested keys and values as well.
        EXPECT_EQ(luaTableElementToNSData(*element->Clone()), c.bytes);
    }
}

TEST(AgLuaTE, EveryCutInsideAnElementIsAStreamError)
{
    for (const sWireCase& c : WireCases()) {
        // The cut stays below the full size, so at least one byte is missing each time, and cut 0
        // tests an empty stream. A cut after the first 8 bytes of a table with pairs leaves a
        // valid header whose promised pairs never come.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            sRead back = Read(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(cut)));
            EXPECT_FALSE(back.element);
            EXPECT_EQ(back.error, "Stream Error");
        }
    }
}

TEST(AgLuaTE, ReadsTheEdgesOfThePayloads)
{
    struct sCase {
        const char* name;
        Bytes bytes;
        int32_t type;        // 0: no element
        std::string text;    // StringValue of the element
        uint64_t consumed;
        std::string error;
    };
    // The 0xEE bytes lie behind the element and must stay unread: the string of length 0 uses 8
    // bytes, not 9. Negative lengths are refused right after the length field, also at 8. The huge
    // length runs through both bytes present before it fails, hence 10. An unknown code at the top
    // level gives neither element nor error, but inside a table it is an error: at 12 bytes for
    // the key, and at 16 for the value after a four-byte nil key.
    const sCase cases[] = {
        {"string of length 0", {3, 0, 0, 0, 0, 0, 0, 0, 0xEE}, kAgLuaTEString, "", 8, ""},
        {"NUL inside a string", {3, 0, 0, 0, 5, 0, 0, 0, 'a', 0, 'b', 'c', 0, 0xEE}, kAgLuaTEString, "a", 13, ""},
        {"string without NUL", {3, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}, kAgLuaTEString, "hi", 10, ""},
        {"unknown type code", {9, 0, 0, 0, 1, 0, 0, 0}, 0, "", 4, ""},
        {"negative string length", {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "", 8, "negative string length -1"},
        {"negative data length", {4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}, 0, "", 8, "negative data length -2"},
        {"negative pair count", {5, 0, 0, 0, 0, 0, 0, 0x80}, 0, "", 8, "negative pair count -2147483648"},
        {"huge data length, few bytes", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2}, 0, "", 10, "Stream Error"},
        {"unknown type as a table key", {5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0}, 0, "", 12,
         "unknown element type in a table key"},
        {"unknown type as a table value", {5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}, 0, "", 16,
         "unknown element type in a table value"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sRead back = Read(c.bytes);
        EXPECT_EQ(back.error, c.error);
        EXPECT_EQ(back.consumed, c.consumed);
        // Error and byte count are checked for every case, type and text only where an element is
        // expected.
        if (c.type == 0) {
            EXPECT_FALSE(back.element);
            continue;
        }
        ASSERT_TRUE(back.element);
        EXPECT_EQ(back.element->GetType(), c.type);
        EXPECT_EQ(back.element->StringValue(), c.text);
    }
}

TEST(AgLuaTE, RefusesTablesNestedTooDeeply)
{
    // Each level is a table with one pair whose key is nil and whose value is the next table; an
    // empty table closes the innermost. The bytes thus hold depth + 1 tables, and
    // kAgLuaTEMaxNesting - 1 gives exactly the deepest nesting allowed.
    auto nested = [](int depth) {
        Bytes bytes;
        for (int i = 0; i < depth; ++i)
            bytes.insert(bytes.end(), {5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
        bytes.insert(bytes.end(), {5, 0, 0, 0, 0, 0, 0, 0});
        return bytes;
    };
    EXPECT_TRUE(Read(nested(kAgLuaTEMaxNesting - 1)).element);
    // At this depth a reader that recursed without a limit could exhaust the stack, so the limit
    // has to act while reading.
    EXPECT_EQ(Read(nested(100000)).error, "tables nested deeper than " + std::to_string(kAgLuaTEMaxNesting));
}

TEST(AgLuaTETable, StoresLooksUpAndReplacesByKey)
{
    AgLuaTETable table;
    table.SetValue("device_id", std::make_unique<AgLuaTEString>("1000"));
    table.SetValue("device_id", std::make_unique<AgLuaTEString>("2000"));
    EXPECT_EQ(table.GetCount(), 1u);
    ASSERT_NE(table.GetValue("device_id"), nullptr);
    EXPECT_EQ(table.GetValue("device_id")->StringValue(), "2000");

    table.SetValue(std::make_unique<AgLuaTENumber>(1), std::make_unique<AgLuaTEString>("one"));
    ASSERT_NE(table.GetValue(int32_t{1}), nullptr);
    EXPECT_EQ(table.GetValue(int32_t{1})->StringValue(), "one");
    // The number 1 and the string "1" are different keys, and the next check shows that a prefix
    // of a stored key does not match.
    EXPECT_EQ(table.GetValue("1"), nullptr);
    EXPECT_EQ(table.GetValue("device"), nullptr);

    // Data and table keys are found only as the very element stored.
    const uint8_t bytes[] = {1, 2};
    table.SetValue(std::make_unique<AgLuaTEData>(bytes, 2), std::make_unique<AgLuaTENumber>(7));
    table.SetValue(std::make_unique<AgLuaTEData>(bytes, 2), std::make_unique<AgLuaTENumber>(8));
    // The four entries are "device_id", the number 1 and two data keys, which stay apart although
    // their bytes are equal.
    EXPECT_EQ(table.GetCount(), 4u);
    EXPECT_EQ(table.GetValue(AgLuaTEData(bytes, 2)), nullptr);
    for (const auto& [key, value] : table.GetEntries())
        EXPECT_EQ(table.GetValue(*key), value.get());

    // NaN keys keep the order strict: one NaN key, found again, beside the other numbers.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares false with every number, so a plain less-than would make it equivalent to all
    // of them and could replace or hide the entry for 1. The count of 5 and the last lookup rule
    // that out.
    table.SetValue(std::make_unique<AgLuaTENumber>(nan), std::make_unique<AgLuaTENumber>(1));
    table.SetValue(std::make_unique<AgLuaTENumber>(nan), std::make_unique<AgLuaTENumber>(2));
    EXPECT_EQ(table.GetCount(), 5u);
    ASSERT_NE(table.GetValue(AgLuaTENumber(nan)), nullptr);
    EXPECT_EQ(table.GetValue(AgLuaTENumber(nan))->NumberValue(), 2);
    EXPECT_EQ(table.GetValue(int32_t{1})->StringValue(), "one");
}

TEST(AgLuaTETable, ARepeatedKeyOnTheWireKeepsTheLaterValue)
{
    // The header announces two pairs, both with the key "k", so the count read from the stream is
    // larger than the count of the finished table.
    const Bytes bytes = {5, 0, 0, 0, 2, 0, 0, 0,
                         3, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 3, 0, 0, 0, 2, 0, 0, 0, 'x', 0,
                         3, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 3, 0, 0, 0, 2, 0, 0, 0, 'y', 0};
    sRead back = Read(bytes);
    ASSERT_TRUE(back.element);
    // The cast relies on the leading type code 5, which makes the element a table.
    const auto& table = static_cast<const AgLuaTETable&>(*back.element);
    EXPECT_EQ(table.GetCount(), 1u);
    EXPECT_EQ(table.GetValue("k")->StringValue(), "y");
}

TEST(AgLuaTE, ValuesOfTheWrongTypeReadAsEmpty)
{
    EXPECT_EQ(AgLuaTENumber(3).StringValue(), "");
    // Nothing is converted between types: the string "3" reads as 0, not as 3.
    EXPECT_EQ(AgLuaTEString("3").NumberValue(), 0);
    EXPECT_EQ(AgLuaTETable().NumberValue(), 0);
    // The explicit length keeps the inner NUL in the std::string; a plain literal would already
    // end at "ab" and prove nothing.
    EXPECT_EQ(AgLuaTEString(std::string("ab\0cd", 5)).StringValue(), "ab");
}

TEST(AgNSDataReadStreamBuf, SeeksClampToTheSource)
{
    const Bytes bytes = {1, 2, 3, 4};
    AgNSDataReadStreamBuf buffer(bytes);
    // The steps build on each other: the first seek stops at the end, 4, and going back 10 from
    // there stops at 0.
    EXPECT_EQ(buffer.pubseekoff(10, std::ios_base::beg), 4);
    EXPECT_EQ(buffer.pubseekoff(-10, std::ios_base::cur), 0);
    // The most negative offset has no positive counterpart, so code that negated it would
    // overflow.
    EXPECT_EQ(buffer.pubseekoff(std::numeric_limits<std::streamoff>::min(), std::ios_base::cur), 0);
    EXPECT_EQ(buffer.pubseekpos(2), 2);
    char out[4] = {};
    // From position 2 only two of the four bytes asked for remain, and the first of them is 3.
    EXPECT_EQ(buffer.sgetn(out, 4), 2);
    EXPECT_EQ(out[0], 3);
}

}  // namespace
