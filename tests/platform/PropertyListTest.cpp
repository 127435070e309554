#include "platform/plist/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

using namespace PropertyList;

namespace {

std::span<const uint8_t> AsBytes(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Value Sample()
{
    Value root = Value::NewDictionary();
    auto& d = *root.AsDictionary();
    d["int"] = Value::Integer(-5);
    d["big"] = Value::Integer(3000000000LL);
    d["real"] = Value::Real(0.1);
    d["bool"] = Value::Boolean(true);
    d["text"] = Value::String("a<b>&c");
    d["data"] = Value::Bytes(Data{0, 1, 2, 255});
    d["date"] = Value::DateValue(Date{600000000.0});
    Value arr = Value::NewArray();
    arr.AsArray()->push_back(Value::Integer(1));
    arr.AsArray()->push_back(Value::NewDictionary());
    d["arr"] = arr;
    return root;
}

void ExpectSample(const Value& v)
{
    auto d = v.AsDictionary();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("int").AsInteger(), -5);
    EXPECT_EQ(d->at("big").AsInteger(), 3000000000LL);
    EXPECT_EQ(d->at("real").GetKind(), Kind::Real);
    EXPECT_EQ(d->at("real").AsReal(), 0.1);
    EXPECT_TRUE(d->at("bool").AsBoolean());
    EXPECT_EQ(d->at("text").AsString(), "a<b>&c");
    EXPECT_EQ(d->at("data").AsData(), (Data{0, 1, 2, 255}));
    EXPECT_EQ(d->at("date").AsDate().secondsSince2001, 600000000.0);
    EXPECT_EQ(d->at("arr").AsArray()->size(), 2u);
}

TEST(PropertyList, XmlAndBinaryRoundTrip)
{
    auto xml = WriteXml(Sample());
    ASSERT_TRUE(xml);
    auto fromXml = Parse(AsBytes(*xml));
    ASSERT_TRUE(fromXml);
    ExpectSample(*fromXml);

    auto bin = WriteBinary(Sample());
    ASSERT_TRUE(bin);
    ASSERT_EQ(std::string(bin->begin(), bin->begin() + 8), "bplist00");
    auto fromBin = Parse(*bin);
    ASSERT_TRUE(fromBin);
    ExpectSample(*fromBin);
}

TEST(PropertyList, ContainersAreSharedUntilDeepCopied)
{
    Value a = Value::NewDictionary();
    Value alias = a;
    (*alias.AsDictionary())["k"] = Value::Integer(1);
    EXPECT_EQ(a.AsDictionary()->count("k"), 1u);
    Value copy = a.DeepCopy();
    (*copy.AsDictionary())["k"] = Value::Integer(2);
    EXPECT_EQ(a.AsDictionary()->at("k").AsInteger(), 1);
}

TEST(PropertyList, RejectsHostileInput)
{
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<array>";
    const std::string cases[] = {
        "",
        "short",
        "not a property list at all",
        "<?xml version=\"1.0\"?><plist version=\"1.0\">" + deep,
        "bplist00" + std::string(40, '\xff'),
    };
    for (const std::string& bytes : cases)
        EXPECT_FALSE(Parse(AsBytes(bytes))) << bytes.substr(0, 40);

    // Nesting within the limit is fine, beyond it is refused on both sides.
    std::string ok = "<plist version=\"1.0\">";
    for (int i = 0; i < 10; ++i)
        ok += "<array>";
    for (int i = 0; i < 10; ++i)
        ok += "</array>";
    ok += "</plist>";
    EXPECT_TRUE(Parse(AsBytes(ok)));

    Value root = Value::NewArray();
    Value cur = root;
    for (int i = 0; i < kMaxDepth + 2; ++i) {
        Value next = Value::NewArray();
        cur.AsArray()->push_back(next);
        cur = next;
    }
    EXPECT_FALSE(WriteXml(root));
    EXPECT_FALSE(WriteXml(Value()));
}

// A binary property list from a list of encoded objects (object 0 is the top), with 4-byte
// offsets and references.
std::string BinaryPlist(const std::vector<std::string>& objects)
{
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    for (const std::string& o : objects) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        out += o;
    }
    auto be = [](uint64_t v, int n) {
        std::string s;
        for (int i = n - 1; i >= 0; --i)
            s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    uint64_t table = out.size();
    for (uint32_t off : offsets)
        out += be(off, 4);
    out += std::string(6, '\0') + '\x04' + '\x04' + be(objects.size(), 8) + be(0, 8) + be(table, 8);
    return out;
}

std::string Ref(uint32_t r)
{
    return {static_cast<char>(r >> 24), static_cast<char>(r >> 16), static_cast<char>(r >> 8), static_cast<char>(r)};
}

TEST(PropertyList, BinaryChecksBeforeParsing)
{
    // {"k": "a\0b"}: a 0 inside a value text is accepted (the text may end there).
    auto text = Parse(AsBytes(BinaryPlist({"\xD1" + Ref(1) + Ref(2), "\x51k", std::string("\x53" "a\0b", 4)})));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->AsDictionary()->at("k").AsString().substr(0, 1), "a");

    // A UTF-16 key holding a 0 character is refused (the library would abort on it).
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\xD1" + Ref(1) + Ref(2), std::string("\x62\0\xe9\0\0", 5), "\x10\x01"}))));
    // A key that is not a text, a reference out of range, a cycle.
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\xD1" + Ref(1) + Ref(1), "\x10\x01"}))));
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\xA1" + Ref(7)}))));
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\xA1" + Ref(1), "\xA1" + Ref(0)}))));
    // A count beyond the end of the objects.
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\xAF\x13\x7f\xff\xff\xff"}))));

    // Nesting: at the limit it parses, one deeper it is refused.
    for (int depth : {kMaxDepth, kMaxDepth + 1}) {
        std::vector<std::string> objects;
        for (int i = 0; i < depth; ++i)
            objects.push_back("\xA1" + Ref(static_cast<uint32_t>(i + 1)));
        objects.push_back("\xA0");
        EXPECT_EQ(Parse(AsBytes(BinaryPlist(objects))).has_value(), depth == kMaxDepth) << depth;
    }
}

}  // namespace
