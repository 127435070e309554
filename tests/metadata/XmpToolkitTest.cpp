// Our layer over the XMP toolkit: what it adds to the toolkit's C interface (pieces, items,
// bare RDF packets) and how it meets packets the toolkit must not see.

#include "core/metadata/XmpToolkit.h"

#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kDC = "http://purl.org/dc/elements/1.1/";

std::string Rdf(const std::string& body)
{
    return "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           body + "</rdf:Description></rdf:RDF>";
}

std::string Packet(const std::string& body)
{
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" +
           Rdf(body) + "</x:xmpmeta><?xpacket end=\"w\"?>";
}

TEST(XmpItems, JoinAndSplitAgreeAndQuoteWhatHoldsSeparators)
{
    struct sCase {
        std::vector<std::string> items;
        std::string joined;
    } cases[] = {
        {{"a", "b", "c"}, "a; b; c"},
        {{"one item"}, "one item"},
        {{}, ""},
        {{"x;y", "z"}, "\"x;y\"; z"},
        {{"say \"hi\"", "w"}, "\"say \"\"hi\"\"\"; w"},
        {{"a,b"}, "\"a,b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmpToolkit::JoinItems(c.items, "; ", '"'), c.joined);
        EXPECT_EQ(XmpToolkit::SplitItems(c.joined, '"'), c.items) << c.joined;
    }
    // Blanks around items go, empty items are dropped, an unclosed quote ends the text.
    EXPECT_EQ(XmpToolkit::SplitItems("  a ;; b;  ;c  ", '"'), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(XmpToolkit::SplitItems("\"open; item", '"'), (std::vector<std::string>{"open; item"}));
}

TEST(XmpMeta, ArraysAndTextsOfOneTree)
{
    CXmpMeta meta;
    ASSERT_TRUE(meta.IsValid());
    ASSERT_TRUE(meta.SeparateArrayItems(kDC, "dc:subject", kXmpPropValueIsArray, "a; b; c"));
    EXPECT_EQ(meta.CountArrayItems(kDC, "dc:subject"), 3);
    std::string text;
    ASSERT_TRUE(meta.CatenateArrayItems(kDC, "dc:subject", ";", '"', text));
    EXPECT_EQ(text, "a;b;c");
    // Separating again replaces the items; no items remove the property.
    ASSERT_TRUE(meta.SeparateArrayItems(kDC, "dc:subject", kXmpPropValueIsArray, "d"));
    EXPECT_EQ(meta.CountArrayItems(kDC, "dc:subject"), 1);
    ASSERT_TRUE(meta.SeparateArrayItems(kDC, "dc:subject", kXmpPropValueIsArray, " ; "));
    EXPECT_FALSE(meta.DoesPropertyExist(kDC, "dc:subject"));
    EXPECT_FALSE(meta.CatenateArrayItems(kDC, "dc:subject", ";", '"', text));

    ASSERT_TRUE(meta.SetLocalizedText(kDC, "dc:title", "", "x-default", "T"));
    EXPECT_TRUE(meta.GetLocalizedText(kDC, "dc:title", "", "x-default", text));
    EXPECT_EQ(text, "T");
    ASSERT_TRUE(meta.SetProperty(kDC, "dc:format", "image/tiff", 0));
    EXPECT_EQ(meta.CountArrayItems(kDC, "dc:format"), 0) << "a simple property has no items";
    // A path the toolkit refuses is a logged false, nothing more.
    EXPECT_FALSE(meta.SetProperty(kDC, "xap:Rating", "3", 0));
    EXPECT_FALSE(meta.SetProperty("urn:unknown", "zz:x", "3", 0));

    std::string packet = meta.Serialize(0, 0);
    EXPECT_NE(packet.find("<?xpacket begin="), std::string::npos);
    EXPECT_NE(packet.find("image/tiff"), std::string::npos);
    EXPECT_EQ(XmpToolkit::GetNamespacePrefix(kDC), "dc:");
    EXPECT_EQ(XmpToolkit::GetNamespacePrefix("http://ns.adobe.com/xap/1.0/"), "xmp:");
    EXPECT_EQ(XmpToolkit::GetNamespacePrefix("urn:unknown"), "");
}

TEST(XmpMeta, PacketsWholeInPiecesAndWithoutTheirWrapper)
{
    const std::string packet = Packet("<dc:format>x</dc:format>");
    struct sCase {
        const char* name;
        std::string bytes;
        bool parses;
        bool holdsFormat;
    } cases[] = {
        {"whole packet", packet, true, true},
        {"trailing zeros", packet + std::string(8, '\0'), true, true},
        {"RDF alone", Rdf("<dc:format>x</dc:format>"), true, true},
        {"RDF in an xpacket", "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" + Rdf("<dc:format>x</dc:format>") +
                                  "<?xpacket end=\"w\"?>",
         true, true},
        {"cut short", packet.substr(0, packet.size() / 2), false, false},
        {"not XML", "<<<", false, false},
        {"empty", "", true, false},
    };
    for (const auto& c : cases) {
        CXmpMeta meta;
        EXPECT_EQ(meta.ParseFromBuffer(c.bytes.data(), c.bytes.size(), 0), c.parses) << c.name;
        EXPECT_EQ(meta.DoesPropertyExist(kDC, "dc:format"), c.holdsFormat) << c.name;
    }
    // Piece by piece, down to single bytes, gives the tree of the whole packet.
    for (size_t piece : {size_t(1), size_t(7), size_t(100)}) {
        CXmpMeta meta;
        for (size_t at = 0; at < packet.size(); at += piece) {
            size_t n = std::min(piece, packet.size() - at);
            bool last = at + n == packet.size();
            ASSERT_TRUE(meta.ParseFromBuffer(packet.data() + at, n, last ? 0u : uint32_t(kXmpParseMoreBuffers)));
        }
        std::string value;
        EXPECT_TRUE(meta.GetProperty(kDC, "dc:format", value));
        EXPECT_EQ(value, "x");
    }
    // A failed parse leaves an empty tree, not the previous one.
    CXmpMeta meta;
    ASSERT_TRUE(meta.ParseFromBuffer(packet.data(), packet.size(), 0));
    EXPECT_FALSE(meta.ParseFromBuffer("<<<", 3, 0));
    EXPECT_FALSE(meta.DoesPropertyExist(kDC, "dc:format"));
}

TEST(XmpMeta, DeepNestingIsRefusedBeforeTheToolkitWalksIt)
{
    // The toolkit walks elements recursively; far deeper nesting than this overflows its
    // stack, so such packets never reach it.
    auto nested = [](int depth) {
        std::string body;
        for (int i = 0; i < depth; ++i)
            body += "<rdf:Description><dc:x>";
        for (int i = 0; i < depth; ++i)
            body += "</dc:x></rdf:Description>";
        return Packet("<dc:format>" + body + "</dc:format>");
    };
    CXmpMeta shallow;
    std::string ok = nested(50);
    shallow.ParseFromBuffer(ok.data(), ok.size(), 0);
    EXPECT_FALSE(lgtest::LogContains("nested")) << "100 levels are allowed";
    std::string deep = nested(100000);
    CXmpMeta meta;
    EXPECT_FALSE(meta.ParseFromBuffer(deep.data(), deep.size(), 0));
    EXPECT_TRUE(lgtest::LogContains("elements nested"));
    // Unclosed elements count too, and comments, CDATA and attribute values do not.
    std::string open;
    for (int i = 0; i < 1000; ++i)
        open += "<dc:x a=\"<b>\"><!-- <c> --><![CDATA[<d>]]>";
    CXmpMeta unclosed;
    EXPECT_FALSE(unclosed.ParseFromBuffer(open.data(), open.size(), 0));
}

TEST(XmpToolkitLife, TerminateWaitsForTheLastObject)
{
    ASSERT_TRUE(XmpToolkit::Initialize());
    {
        CXmpMeta alive;
        EXPECT_FALSE(XmpToolkit::Terminate());
        EXPECT_TRUE(XmpToolkit::IsInitialized());
        EXPECT_TRUE(lgtest::LogContains("still alive"));
    }
    EXPECT_TRUE(XmpToolkit::Terminate());
    EXPECT_FALSE(XmpToolkit::IsInitialized());
    // A new object starts the toolkit again.
    CXmpMeta again;
    EXPECT_TRUE(again.IsValid());
    EXPECT_TRUE(XmpToolkit::IsInitialized());
}

}  // namespace
