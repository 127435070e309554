/*
 * Exercises the keyed archive from several sides: values set and read in memory, streams written
 * and decoded again, malformed input, comparison of two archives, and exchange with outside plist
 * tools. ToXml turns a coder into bytes and FromBytes turns bytes back into a coder, which is then
 * queried by key. A coder built from a string works on user defaults and not on a dictionary.
 * Debug settings, log lines and loaded defaults are process-wide, so the tests that touch them
 * reset them.
 */
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/StreamDirectMemory.h"
#include "platform/paths/Paths.h"
#include "platform/plist/UserDefaults.h"
#include "support/HostilePlists.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends; the outside
// commands started next see the whole file.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The archive's XML as written by WriteToStream without a length.
std::string ToXml(CKeyCoderMac& coder)
{
    CStreamDirectMemory s(nullptr, 256);
    EXPECT_EQ(coder.WriteToStream(s, false), 0);
    return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetPosition());
}

// Length 0 would tell the coder to read a four-byte length prefix, so this helper suits non-empty
// bytes only. The stream dies on return while the coder lives on, and callers pass temporaries
// such as ReadFile's result, so the coder must not depend on the bytes after construction.
std::unique_ptr<CKeyCoderMac> FromBytes(const std::string& bytes)
{
    CStreamDirectMemory s(const_cast<char*>(bytes.data()), bytes.size());
    return std::make_unique<CKeyCoderMac>(s, static_cast<uint32_t>(bytes.size()));
}

// Smallest streamable with fields of its own, for tests that need a record to nest. Reading gives
// 0 for an absent key, so a missing field is not reported. The base calls come first and handle
// the streamableVersion key.
class CPoint : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& c) override
    {
        CStreamable::WriteKeys(c);
        c.SetInt("x", x);
        c.SetInt("y", y);
        return 0;
    }
    int16_t ReadKeys(CKeyCoder& c) override
    {
        CStreamable::ReadKeys(c);
        x = c.GetInt("x");
        y = c.GetInt("y");
        return 0;
    }
    int x = 0, y = 0;
};

TEST(KeyCoder, WriteWithLengthAndReadBack)
{
    CKeyCoderMac coder;
    coder.SetInt("a", 5);
    coder.SetString("b", "x");
    CStreamDirectMemory s(nullptr, 64);
    // With swapping on, the length prefix is stored high byte first; writer and reader must agree
    // on this setting.
    s.SetSwap(true);
    ASSERT_EQ(coder.WriteToStream(s, true), 0);
    uint64_t total = s.GetPosition();
    s.SetPosition(0);
    uint32_t length = s.ReadULong();
    // The prefix counts the XML alone, without its own 4 bytes, whereas GetStreamedSize includes
    // them.
    EXPECT_EQ(length + 4u, total);
    EXPECT_EQ(coder.GetStreamedSize(), total);
    std::string xml(reinterpret_cast<const char*>(s.GetData()) + 4, length);
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);

    // Passing 0 makes the constructor take the length from the stream. It must stop exactly at the
    // archive's end so that data stored behind it can still be read.
    s.SetPosition(0);
    CKeyCoderMac back(s, 0);
    EXPECT_EQ(back.GetInt("a"), 5);
    EXPECT_EQ(back.GetString("b"), "x");
    EXPECT_EQ(s.GetPosition(), total);
}

TEST(KeyCoder, ValueKindsAndAbsentKeys)
{
    CKeyCoderMac c;
    c.SetDouble("d", 2.5);
    c.SetInt("i", -7);
    c.SetBool("b", true);
    c.SetString("s", "text");
    c.SetData("data", "\x01\x02\x03", 3);
    CPoint p;
    c.SetStreamable("p", &p);
    struct {
        const char* key;
        // The code tells the stored kind: 0 integer, 1 real, 2 boolean, 3 string, 4 nested record,
        // 5 data. An absent key gives 6, and so does a date, which has no code of its own.
        int16_t type;
    } const cases[] = {{"i", 0}, {"d", 1}, {"b", 2}, {"s", 3}, {"p", 4}, {"data", 5}, {"absent", 6}};
    for (const auto& k : cases)
        EXPECT_EQ(c.GetValueType(k.key), k.type) << k.key;

    // The getters do not signal absence: a stored 0 and a missing key look alike, and HasKey is
    // what tells them apart.
    EXPECT_EQ(c.GetInt("absent"), 0);
    EXPECT_EQ(c.GetDouble("absent"), 0.0);
    EXPECT_FALSE(c.GetBool("absent"));
    EXPECT_EQ(c.GetString("absent"), "");
    EXPECT_FALSE(c.HasKey("absent"));
    // Numbers convert between kinds; other kinds leave the default.
    EXPECT_EQ(c.GetInt("d"), 2);
    EXPECT_EQ(c.GetDouble("i"), -7.0);
    EXPECT_EQ(c.GetInt("s"), 0);
    EXPECT_EQ(c.GetString("i"), "");

    size_t length = 0;
    // A null buffer asks for the full size, 3. With a buffer, length is its capacity on entry, so
    // 2 of the 3 bytes are copied and 2 is returned.
    EXPECT_EQ(c.GetData("data", nullptr, &length), 3u);
    char two[2] = {};
    length = sizeof two;
    EXPECT_EQ(c.GetData("data", two, &length), 2u);
    EXPECT_EQ(two[1], 2);

    char buffer[6];
    // The Z fill shows which bytes are written: with room for 6, the four letters are followed by
    // zeros up to the end. With room for 3 the text is cut to "tex" without a terminator, so a
    // caller can't treat such a buffer as a C string.
    std::memset(buffer, 'Z', sizeof buffer);
    c.GetStringToBuffer("s", buffer, 6);
    EXPECT_EQ(std::string(buffer, 6), std::string("text\0\0", 6));
    c.GetStringToBuffer("s", buffer, 3);
    EXPECT_EQ(std::string(buffer, 3), "tex");

    c.RemoveKey("s");
    EXPECT_FALSE(c.HasKey("s"));
    c.RemoveAllKeys();
    EXPECT_TRUE(c.GetKeys().empty());
}

TEST(KeyCoder, ArrayGettersHonourTheCallersCount)
{
    CKeyCoderMac c;
    const int32_t ints[] = {1, 2, 3, 4, 5};
    c.SetIntArray("ints", ints, 5);
    // A null array asks for the element count, which comes back both as the result and through
    // count. Otherwise count must hold the capacity on entry; the -1 behind the two slots shows
    // that nothing is written past it.
    size_t count = 0;
    EXPECT_EQ(c.GetIntArray("ints", nullptr, &count), 5u);
    EXPECT_EQ(count, 5u);
    int32_t out[3] = {0, 0, -1};
    count = 2;
    EXPECT_EQ(c.GetIntArray("ints", out, &count), 2u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], -1);

    const double doubles[] = {0.5, 1.5};
    c.SetDoubleArray("doubles", doubles, 2);
    double d[4] = {9, 9, 9, 9};
    count = 4;
    EXPECT_EQ(c.GetDoubleArray("doubles", d, &count), 2u);
    EXPECT_EQ(d[1], 1.5);
    EXPECT_EQ(d[2], 9);

    const std::string strings[] = {"a", "b"};
    c.SetStringArray("strings", strings, 2);
    std::string s[2];
    count = 2;
    c.GetStringArray("strings", s, &count);
    EXPECT_EQ(s[1], "b");
    // Elements of another kind are left untouched.
    bool bools[2] = {true, true};
    count = 2;
    c.GetBoolArray("strings", bools, &count);
    EXPECT_TRUE(bools[0]);

    // The second string lies outside the 16-bit range and takes a surrogate pair, so it comes back
    // intact only if both halves are converted together.
    const std::u16string wide[] = {u"\u00e9t\u00e9", u"\U0001F4F7"};
    c.SetUStringArray("wide", wide, 2);
    std::u16string w[2];
    count = 2;
    c.GetUStringArray("wide", w, &count);
    EXPECT_EQ(w[1], wide[1]);

    CPoint p1, p2;
    p1.x = 3;
    p2.y = 4;
    // A null entry still takes a place in the array: the count is 3 and p2 stays at index 2. A
    // null target likewise skips that place when reading.
    CStreamable* records[] = {&p1, nullptr, &p2};
    c.SetStreamableArray("points", records, 3);
    CPoint q1, q3;
    CStreamable* targets[] = {&q1, nullptr, &q3};
    count = 3;
    EXPECT_EQ(c.GetStreamableArray("points", targets, &count), 3u);
    EXPECT_EQ(q1.x, 3);
    EXPECT_EQ(q3.y, 4);

    c.SetDataArray("blobs", {{1, 2}, {}, {3}});
    EXPECT_EQ(c.GetDataArray("blobs"), (std::vector<Bytes>{{1, 2}, {}, {3}}));
}

TEST(KeyCoder, NestedCodersShareAndCopies)
{
    CKeyCoderMac root;
    CPoint p;
    p.x = 1;
    root.SetStreamable("p", &p);
    auto nested = root.GetCoder("p");
    ASSERT_NE(nested, nullptr);
    nested->SetInt("x", 42);  // shared: seen through the parent
    CPoint back;
    root.GetStreamable("p", &back);
    EXPECT_EQ(back.x, 42);
    EXPECT_EQ(root.GetCoder("absent"), nullptr);

    CKeyCoderMac copyOwner;
    // SetCoder takes the contents at the moment of the call, when x is 42, so the 7 written next
    // does not reach the copy.
    copyOwner.SetCoder("copy", nested.get());
    nested->SetInt("x", 7);  // a copy: not seen
    EXPECT_EQ(copyOwner.GetCoder("copy")->GetInt("x"), 42);

    std::vector<CKeyCoder*> coders = {nested.get(), &copyOwner};
    root.SetCoderArray("list", coders);
    auto list = root.GetCoderArray("list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetInt("x"), 7);
    EXPECT_TRUE(list[1]->HasKey("copy"));
}

TEST(KeyCoder, UndecodableInputThrows)
{
    const std::string cases[] = {
        "this is not a plist!",                                      // 20 bytes of text
        "<?xml version=\"1.0\"?><plist><array></array></plist>",     // not a dictionary
        "bplist00\xff\xff\xff\xff",                                  // broken binary
        std::string(300, '<') + "dict>",
    };
    for (const std::string& bytes : cases) {
        // EXPECT_THROW would not check the message, hence the explicit try. The different kinds of
        // failure must give the same text; FAIL is reached only if nothing was thrown.
        try {
            FromBytes(bytes);
            FAIL() << bytes;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to decode XML stream!");
        }
    }
}

// Archives nested far too deep behind end tags that only a byte count sees: refused, where
// libplist would have overflowed the stack freeing what it read.
TEST(KeyCoder, DeepNestingBehindHiddenEndTagsThrows)
{
    for (const auto& trick : lgtest::NestingTricks())
        EXPECT_THROW(FromBytes(trick.text), std::runtime_error) << trick.name;
    EXPECT_THROW(FromBytes(lgtest::UnfoldingBinaryPlist()), std::runtime_error);
}

// An integer of 2^63 and more stays unsigned through an archive; GetInt keeps its low bits.
TEST(KeyCoder, LargeUnsignedIntegersKeepTheirValue)
{
    CKeyCoderMac c;
    c.SetValue("u", PropertyList::Value::Unsigned(UINT64_MAX - 1));
    c.SetValue("n", PropertyList::Value::Integer(-2));
    auto back = FromBytes(ToXml(c));
    EXPECT_EQ(back->CopyValue("u")->AsUnsigned(), UINT64_MAX - 1);
    EXPECT_EQ(back->GetInt("u"), -2);
    EXPECT_EQ(back->Compare(c, {}, "", "", nullptr, ""), 0);
    EXPECT_EQ(back->Compare(*FromBytes(ToXml(*back)), {}, "", "", nullptr, ""), 0);
    // GetInt gives -2 for u on both sides here, so Compare must look at the whole value including
    // its sign. Key n is equal, which leaves u as the one difference.
    CKeyCoderMac negative;
    negative.SetValue("u", PropertyList::Value::Integer(-2));
    negative.SetValue("n", PropertyList::Value::Integer(-2));
    EXPECT_EQ(back->Compare(negative, {}, "", "", nullptr, ""), 1);  // same low bits, other value
}

TEST(KeyCoder, LengthPrefixBeyondTheStreamThrowsWithoutAllocating)
{
    // The prefixes are high byte first to match SetSwap(true). The second claims 0x7FFFFFFF =
    // 2147483647 bytes, which has to be held against what the stream contains. A stored zero is
    // refused too, although 0 as the constructor's argument means that the prefix is to be read.
    const Bytes cases[] = {
        {0, 0, 0, 0},                    // length 0
        {0x7F, 0xFF, 0xFF, 0xFF, '<'},   // 2 GiB claimed, 1 byte present
        {0, 0, 0, 9, '<', 'p'},          // more than remains
    };
    for (Bytes bytes : cases) {
        CStreamDirectMemory s(bytes.data(), bytes.size());
        s.SetSwap(true);
        EXPECT_THROW(CKeyCoderMac(s, 0), std::runtime_error);
    }
}

TEST(KeyCoder, UndecodableBytesAreDumpedWhenAsked)
{
    std::string logs = Paths::LogsFolder();
    auto dumps = [&logs] {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logs, ec)) {
            if (entry.path().filename().string().rfind("xmlDump", 0) == 0)
                found.push_back(entry.path().string());
        }
        return found;
    };
    std::error_code ec;
    for (const std::string& old : dumps())
        fs::remove(old, ec);
    const std::string bytes = "this is not a plist!";
    EXPECT_THROW(FromBytes(bytes), std::runtime_error);
    EXPECT_TRUE(dumps().empty());

    gDebugManager->SetValue("DumpKeyCoderIssues", false, 1);
    EXPECT_THROW(FromBytes(bytes), std::runtime_error);
    gDebugManager->RemoveKey("dumpkeycoderissues", false);
    auto found = dumps();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(ReadFile(found[0]), bytes);
    EXPECT_FALSE(fs::exists("xmlDump.xml"));
}

// Compare gives 0 for equal, 1 for a differing value and -1 for a key that only one side has.
// Entries in the difference list start with "0:" for differing values and "2:" for a key present
// only in the other coder, followed by the key, dotted when nested. Paths in the ignore list count
// for neither.
TEST(KeyCoder, Compare)
{
    auto make = [](int a, double b, bool extra) {
        auto c = std::make_unique<CKeyCoderMac>();
        c->SetInt("a", a);
        c->SetDouble("b", b);
        auto nested = std::make_unique<CKeyCoderMac>();
        nested->SetString("name", "n");
        c->SetCoder("sub", nested.get());
        if (extra)
            c->SetInt("extra", 1);
        return c;
    };
    {
        auto x = make(1, 2.0, false), y = make(1, 2.0, false);
        EXPECT_EQ(x->Compare(*y, {}, "", "", nullptr, ""), 0);
    }
    {
        // An integer 1 and a real 1.0 are equal.
        CKeyCoderMac x, y;
        x.SetInt("n", 1);
        y.SetDouble("n", 1.0);
        EXPECT_EQ(x.Compare(y, {}, "", "", nullptr, ""), 0);
    }
    {
        auto x = make(1, 2.0, false), y = make(2, 2.0, false);
        EXPECT_EQ(x->Compare(*y, {"a"}, "", "", nullptr, ""), 0);
        std::vector<std::string> diffs;
        EXPECT_EQ(x->Compare(*y, {}, "", "", &diffs, ""), 1);
        EXPECT_EQ(diffs, std::vector<std::string>({"0:a"}));
    }
    {
        auto x = make(1, 2.0, false), y = make(1, 2.0, true);
        std::vector<std::string> diffs;
        EXPECT_EQ(x->Compare(*y, {}, "", "", &diffs, ""), -1);
        EXPECT_EQ(diffs, std::vector<std::string>({"2:extra"}));
        EXPECT_EQ(x->Compare(*y, {"extra"}, "", "", nullptr, ""), 0);
        EXPECT_EQ(y->Compare(*x, {}, "", "", nullptr, ""), -1);  // missing on the other side
    }
    {
        // Nested paths, and an ignored path inside a nested dictionary.
        auto x = make(1, 2.0, false), y = make(1, 2.0, false);
        // This works because GetCoder shares the nested dictionary; on a copy, y would stay equal
        // to x.
        y->GetCoder("sub")->SetString("name", "m");
        std::vector<std::string> diffs;
        // Cleared so that the line found below comes from this comparison. The two name arguments
        // serve as labels for the values in that line.
        gDebugManager->ClearLogLines();
        gDebugManager->SetValue("debugKeyCoder", false, 1);
        EXPECT_EQ(x->Compare(*y, {}, "mine", "theirs", &diffs, ""), 1);
        gDebugManager->RemoveKey("debugKeyCoder", false);
        EXPECT_EQ(diffs, std::vector<std::string>({"0:sub.name"}));
        EXPECT_TRUE(lgtest::LogContains("     difference   - 0:sub.name :: mine = n, theirs = m"));
        EXPECT_EQ(x->Compare(*y, {"sub.name"}, "", "", nullptr, ""), 0);
    }
    {
        CKeyCoderMac x, y;
        x.SetString("k", "1");
        y.SetInt("k", 1);
        EXPECT_EQ(x.Compare(y, {}, "", "", nullptr, ""), 1);  // different kinds
        const int32_t a[] = {1, 2}, b[] = {1, 3};
        x.SetIntArray("arr", a, 2);
        y.SetString("k", "1");
        y.SetIntArray("arr", b, 2);
        std::vector<std::string> diffs;
        EXPECT_EQ(x.Compare(y, {}, "", "", &diffs, ""), 1);
        EXPECT_FALSE(diffs.empty());
    }
}

// Outside readers: Python's plistlib, and libplist's plistutil for the binary form.
TEST(KeyCoder, OutsideReaderReadsOurArchive)
{
    lgtest::TempFolder tmp;
    CKeyCoderMac c;
    c.SetInt("int", -42);
    c.SetDouble("real", 0.1);
    c.SetBool("flag", true);
    c.SetString("text", "caf\xc3\xa9 <&> \"q\"");
    c.SetData("blob", "\x00\xff", 2);
    const double values[] = {1.5, -2.25};
    c.SetDoubleArray("list", values, 2);
    CPoint p;
    p.x = 9;
    c.SetStreamable("point", &p);
    WriteFile(tmp / "ours.plist", ToXml(c));

    // Python's repr prints the shortest text that gives the same double, so 0.1 appears only if
    // the XML kept enough digits. The final 1 is the point's streamableVersion.
    auto r = lgtest::RunCommand(
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['int'], repr(d['real']), d['flag'], d['text'], d['blob'].hex(), d['list'], "
        "d['point']['x'], d['point']['streamableVersion'])\" " + (tmp / "ours.plist"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-42 0.1 True caf\xc3\xa9 <&> \"q\" 00ff [1.5, -2.25] 9 1\n");
}

TEST(KeyCoder, WeReadWhatOutsideWritersWrite)
{
    lgtest::TempFolder tmp;
    // The coder is not told the format, so it must recognise XML and binary from the bytes
    // themselves.
    for (const char* format : {"FMT_XML", "FMT_BINARY"}) {
        std::string path = tmp / (std::string(format) + ".plist");
        auto r = lgtest::RunCommand(
            std::string("python3 -c \"import plistlib,sys,datetime; "
                        "plistlib.dump({'n': 7, 'neg': -3, 'r': 2.5, 'b': False, 's': '\\u00e9t\\u00e9', "
                        "'d': b'xyz', 'arr': [1, 2, 3], 'sub': {'k': 'v'}, "
                        "'when': datetime.datetime(2020, 1, 2, 3, 4, 5)}, open(sys.argv[1],'wb'), "
                        "fmt=plistlib.") + format + ")\" " + path);
        ASSERT_EQ(r.status, 0) << format;
        auto c = FromBytes(ReadFile(path));
        EXPECT_EQ(c->GetInt("n"), 7) << format;
        EXPECT_EQ(c->GetInt("neg"), -3) << format;
        EXPECT_EQ(c->GetDouble("r"), 2.5) << format;
        EXPECT_EQ(c->GetValueType("b"), 2) << format;
        EXPECT_FALSE(c->GetBool("b")) << format;
        EXPECT_EQ(c->GetUString("s"), u"\u00e9t\u00e9") << format;
        size_t len = 0;
        EXPECT_EQ(c->GetData("d", nullptr, &len), 3u) << format;
        size_t count = 0;
        EXPECT_EQ(c->GetIntArray("arr", nullptr, &count), 3u) << format;
        EXPECT_EQ(c->GetCoder("sub")->GetString("k"), "v") << format;
        // The date is kept but reports 6 like an absent key, so HasKey is needed to show that it
        // arrived.
        EXPECT_TRUE(c->HasKey("when")) << format;
        EXPECT_EQ(c->GetValueType("when"), 6) << format;
    }
}

TEST(KeyCoder, PlistutilConvertsOurArchive)
{
    lgtest::TempFolder tmp;
    CKeyCoderMac c;
    c.SetInt("a", 123456);
    c.SetString("b", "text");
    WriteFile(tmp / "in.plist", ToXml(c));
    auto r = lgtest::RunCommand("plistutil -i " + (tmp / "in.plist") + " -o " + (tmp / "out.bplist") + " -f bin");
    ASSERT_EQ(r.status, 0);
    std::string binary = ReadFile(tmp / "out.bplist");
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
    auto back = FromBytes(binary);
    EXPECT_EQ(back->GetInt("a"), 123456);
    EXPECT_EQ(back->GetString("b"), "text");
}

TEST(KeyCoder, UserDefaultsModePersistsAtomically)
{
    std::string folder = Paths::ConfigFolder();
    std::error_code ec;
    // The files go first and then the defaults held in memory, so that values from an earlier test
    // do not reach this one.
    fs::remove_all(folder, ec);
    CUserDefaults::ResetAll();
    {
        // A string argument selects the user defaults mode, where values go to a file named after
        // it in the config folder. Calls that need a dictionary then do nothing and report no
        // error: WriteToStream returns 0 with the position still 0.
        CKeyCoderMac defaults(std::string("com.lumigrade.test"));
        defaults.SetInt("MobilePort", 50001);
        defaults.SetBool("ControlPanelShown", false);
        defaults.SetString("Name", "studio");
        EXPECT_EQ(defaults.GetInt("MobilePort"), 50001);
        EXPECT_TRUE(defaults.GetKeys().empty());  // no dictionary in this mode
        defaults.RemoveKey("Name");                // does nothing here
        EXPECT_EQ(defaults.GetString("Name"), "studio");
        CStreamDirectMemory unused(nullptr, 16);
        EXPECT_EQ(defaults.WriteToStream(unused, true), 0);
        EXPECT_EQ(unused.GetPosition(), 0u);
        EXPECT_EQ(defaults.GetStreamedSize(), 0u);
    }
    std::string file = folder + "/com.lumigrade.test.plist";
    ASSERT_TRUE(fs::exists(file));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
    auto r = lgtest::RunCommand("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                "print(d['MobilePort'], d['ControlPanelShown'])\" " + file);
    EXPECT_EQ(r.output, "50001 False\n");

    CUserDefaults::ResetAll();  // as a new run of the program would
    CKeyCoderMac again(std::string("com.lumigrade.test"));
    EXPECT_EQ(again.GetInt("MobilePort"), 50001);
    EXPECT_FALSE(again.GetBool("ControlPanelShown"));
    // GetBool gives false for a missing key as well, so HasKey is needed to prove that the stored
    // false survived.
    EXPECT_TRUE(again.HasKey("ControlPanelShown"));
}

}  // namespace
