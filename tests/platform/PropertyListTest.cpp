#include "platform/plist/PropertyList.h"
#include "support/HostilePlists.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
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

using lgtest::BinaryPlist;
using lgtest::Ref;

TEST(PropertyList, BinaryChecksBeforeParsing)
{
    // {"k": "a\0b"}: libplist would cut a one-byte text at its 0, so it is refused rather
    // than read as "a"; in the two-byte form it is kept whole.
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\xD1" + Ref(1) + Ref(2), "\x51k", std::string("\x53" "a\0b", 4)}))));
    auto text = Parse(AsBytes(BinaryPlist({"\xD1" + Ref(1) + Ref(2), "\x51k", std::string("\x62\0a\0\0", 5)})));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->AsDictionary()->at("k").AsString(), std::string("a\0", 2));
    // 16-byte integers: up to 2^64-1 they are kept; libplist would keep only the low half of
    // anything longer.
    const std::string zeros(8, '\0'), ones(8, '\xff');
    auto big = Parse(AsBytes(BinaryPlist({"\x14" + zeros + ones})));
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->IsLargeUnsigned());
    EXPECT_EQ(big->AsUnsigned(), UINT64_MAX);
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\x14" + ones + ones}))));
    EXPECT_FALSE(Parse(AsBytes(BinaryPlist({"\x14" + std::string(7, '\0') + '\x01' + zeros}))));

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

// The markup is read as an XML reader reads it: what a comment, a CDATA section, a processing
// instruction or a document type holds is no tag, and hidden end tags cannot make room for
// deeper nesting.
TEST(PropertyList, NestingIsCountedInRealTagsOnly)
{
    for (const auto& trick : lgtest::NestingTricks()) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Parse(AsBytes(trick.text))) << trick.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("PropertyList::Parse() XML"), std::string::npos)
            << trick.name;
    }

    const std::string plist = "<plist version=\"1.0\">";
    struct sCase {
        std::string text;
        bool accepted;
    };
    const sCase cases[] = {
        {"<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//A//DTD>\" \"x.dtd\">" + plist +
             "<array><!-- </array> --><?pi </array>?><string><![CDATA[</array>]]></string><array/></array></plist>",
         true},
        {plist + "<array><array foo=\"a>b\"></array ></array></plist>", true},
        {"<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>" + plist + "<array/></plist>", false},
        {plist + "<array foo=\"<array>\"></array></plist>", false},
        {plist + "<array><!-- </array></plist>", false},
        {plist + "<array><string><![CDATA[x</string></array></plist>", false},
        {plist + "<array><?pi </array></plist>", false},
        {plist + "<array><!ELEMENT x></array></plist>", false},
        {plist + "</array><array></array></plist>", false},
        {plist + "<array", false},
    };
    for (const sCase& c : cases) {
        testing::internal::CaptureStderr();
        auto v = Parse(AsBytes(c.text));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(v.has_value(), c.accepted) << c.text;
    }
    auto v = Parse(AsBytes(cases[0].text));
    ASSERT_TRUE(v && v->AsArray());
    ASSERT_EQ(v->AsArray()->size(), 2u);
    EXPECT_EQ(v->AsArray()->at(0).AsString(), "</array>");
}

// libplist would read these integer texts as other numbers (saturated, octal, cut short).
TEST(PropertyList, XmlIntegersAreReadAsTheyStandOrRefused)
{
    struct sCase {
        const char* text;
        std::optional<Value> value;
    };
    const sCase cases[] = {
        {"18446744073709551615", Value::Unsigned(UINT64_MAX)},
        {" -9223372036854775808\n", Value::Integer(INT64_MIN)},
        {"0x1F", Value::Integer(31)},
        {"+0", Value::Integer(0)},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"00012", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
    };
    for (const sCase& c : cases) {
        std::string xml = std::string("<plist version=\"1.0\"><integer>") + c.text + "</integer></plist>";
        testing::internal::CaptureStderr();
        auto v = Parse(AsBytes(xml));
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        EXPECT_EQ(log.empty(), c.value.has_value()) << c.text;
        if (v) {
            EXPECT_EQ(v->AsInteger(), c.value->AsInteger()) << c.text;
            EXPECT_EQ(v->AsUnsigned(), c.value->AsUnsigned()) << c.text;
        }
    }
}

// libplist gives each reference a copy of the object: arrays that hold the next one twice
// over would unfold into 2^40 nodes.
TEST(PropertyList, SharedObjectsUnfoldWithinBounds)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse(AsBytes(lgtest::UnfoldingBinaryPlist(40))));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PropertyList::Parse() binary"), std::string::npos);
    auto small = Parse(AsBytes(lgtest::UnfoldingBinaryPlist(3)));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->AsArray()->at(1).AsArray()->at(1).AsArray()->size(), 2u);
}

// Values at the edges of what libplist's getters and constructors pass: dates far from 2001,
// integers of 2^63 and more, carriage returns. Each survives our writing and reading in both
// forms, Python's plistlib reads what we write, and we read what it writes.
TEST(PropertyList, EdgeValuesSurviveBothFormsAsPlistlibReadsThem)
{
    struct sCase {
        const char* key;
        Value value;
        const char* python;   // the value as Python writes it
        const char* printed;  // and as it prints it
        bool pythonKeepsInXml; // plistlib writes a carriage return in XML as a line feed
    };
    const sCase cases[] = {
        {"cr", Value::String("a\rb\r\nc"), "'a\\rb\\r\\nc'", "'a\\rb\\r\\nc'", false},
        {"i63min", Value::Integer(INT64_MIN), "-2**63", "-9223372036854775808", true},
        {"u63", Value::Unsigned(1ULL << 63), "2**63", "9223372036854775808", true},
        {"u64max", Value::Unsigned(UINT64_MAX), "2**64-1", "18446744073709551615", true},
        {"y0001", Value::DateValue(Date{-63113904000.0}), "datetime.datetime(1, 1, 1)", "0001-01-01T00:00:00", true},
        {"y1900", Value::DateValue(Date{-3187296000.0}), "datetime.datetime(1900, 1, 1)", "1900-01-01T00:00:00", true},
        {"y2100", Value::DateValue(Date{3124137600.0}), "datetime.datetime(2100, 1, 1)", "2100-01-01T00:00:00",
         true},
        {"y4001", Value::DateValue(Date{63113904000.0 + 59.0}), "datetime.datetime(4001, 1, 1, 0, 0, 59)",
         "4001-01-01T00:00:59", true},
    };
    Value root = Value::NewDictionary();
    std::string writeScript = "import datetime, plistlib, sys\nd = {\n";
    std::string expected;  // the keys are in byte order in the table
    for (const sCase& c : cases) {
        (*root.AsDictionary())[c.key] = c.value;
        expected += std::string(c.key) + " " + c.printed + "\n";
    }
    for (const sCase& c : cases) {
        if (c.pythonKeepsInXml)
            writeScript += std::string("  '") + c.key + "': " + c.python + ",\n";
    }
    writeScript += "}\nif sys.argv[2] == 'binary':\n  d['cr'] = 'a\\rb\\r\\nc'\n"
                   "plistlib.dump(d, open(sys.argv[1], 'wb'), "
                   "fmt=plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML)\n";
    const std::string readScript =
        "import datetime, plistlib, sys\n"
        "for k, v in sorted(plistlib.load(open(sys.argv[1], 'rb')).items()):\n"
        "  print(k, v.isoformat() if isinstance(v, datetime.datetime) else repr(v) if isinstance(v, str) else v)\n";

    lgtest::TempFolder tmp;
    std::ofstream(tmp / "write.py") << writeScript;
    std::ofstream(tmp / "read.py") << readScript;
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        std::string ours;
        if (binary) {
            auto bytes = WriteBinary(root);
            ASSERT_TRUE(bytes);
            ours.assign(bytes->begin(), bytes->end());
        } else {
            auto xml = WriteXml(root);
            ASSERT_TRUE(xml);
            ours = *xml;
        }
        auto back = Parse(AsBytes(ours));
        ASSERT_TRUE(back);
        for (const sCase& c : cases) {
            const Value& v = back->AsDictionary()->at(c.key);
            EXPECT_EQ(v.GetKind(), c.value.GetKind()) << c.key;
            EXPECT_EQ(v.AsDate(), c.value.AsDate()) << c.key;
            EXPECT_EQ(v.AsInteger(), c.value.AsInteger()) << c.key;
            EXPECT_EQ(v.AsUnsigned(), c.value.AsUnsigned()) << c.key;
            EXPECT_EQ(v.AsString(), c.value.AsString()) << c.key;
        }

        std::ofstream(tmp / "ours.plist", std::ios::binary) << ours;
        auto read = lgtest::RunCommand("python3 " + (tmp / "read.py") + " " + (tmp / "ours.plist"));
        ASSERT_EQ(read.status, 0);
        EXPECT_EQ(read.output, expected);

        std::string theirs = tmp / "theirs.plist";
        auto write = lgtest::RunCommand("python3 " + (tmp / "write.py") + " " + theirs + (binary ? " binary" : " xml"));
        ASSERT_EQ(write.status, 0);
        std::ifstream in(theirs, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = Parse(AsBytes(bytes));
        ASSERT_TRUE(parsed);
        for (const sCase& c : cases) {
            if (!c.pythonKeepsInXml && !binary)
                continue;
            const Value& v = parsed->AsDictionary()->at(c.key);
            EXPECT_EQ(v.AsDate(), c.value.AsDate()) << c.key;
            EXPECT_EQ(v.AsUnsigned(), c.value.AsUnsigned()) << c.key;
            EXPECT_EQ(v.AsInteger(), c.value.AsInteger()) << c.key;
            EXPECT_EQ(v.AsString(), c.value.AsString()) << c.key;
        }
    }
}

// What a form cannot hold is refused with a line on stderr, never written changed: U+0000
// in a text or key (libplist copies texts to their first 0, and XML 1.0 has no such
// character), a date that is no number, a date outside the years an XML date can spell.
TEST(PropertyList, ValuesAFormCannotKeepAreRefused)
{
    struct sCase {
        const char* name;
        Value value;
        bool xml, binary;  // refused there
    };
    auto keyed = [](const std::string& key) {
        Value d = Value::NewDictionary();
        (*d.AsDictionary())[key] = Value::Integer(1);
        return d;
    };
    const sCase cases[] = {
        {"text", Value::String(std::string("a\0b", 3)), true, true},
        {"key", keyed(std::string("k\0", 2)), true, true},
        {"nan date", Value::DateValue(Date{std::nan("")}), true, true},
        {"year 0", Value::DateValue(Date{-63113904000.0 - 1}), true, false},
        {"year 10000", Value::DateValue(Date{252423993600.0}), true, false},
    };
    for (const sCase& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(!WriteXml(c.value), c.xml) << c.name;
        EXPECT_EQ(!WriteBinary(c.value), c.binary) << c.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Error! PropertyList::WriteXml()"), std::string::npos) << c.name;
        EXPECT_EQ(log.find("Error! PropertyList::WriteBinary()") != std::string::npos, c.binary) << c.name;
    }
    // Year 0 and 10000 still travel whole in the binary form.
    for (double s : {-63113904001.0, 252423993600.0}) {
        auto bin = WriteBinary(Value::DateValue(Date{s}));
        ASSERT_TRUE(bin);
        EXPECT_EQ(Parse(*bin)->AsDate().secondsSince2001, s);
    }
}

}  // namespace
