// Property values, their list forms, packets in buffers, directories and streams.

#include "core/metadata/XMPData.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/XmpToolkit.h"
#include "metadata/MetadataTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MetadataTest;

namespace {

// Exercises the XMP property table and the ways its values travel: as flat strings and arrays, as
// packets in memory, in tag 700 of a TIFF directory, in a scanned stream and in a key coder. A
// packet is parsed either directly or after ParseStream has located its markers, and
// kForeignPacket with ExpectForeignValues serves both ways. A packet read that fails must leave
// the object empty, which is why some tests set a property first. List properties are split at
// commas and semicolons, trimmed, and kept joined with a comma and a blank.
const std::string kDC = "http://purl.org/dc/elements/1.1/";

// A packet as another writer makes it: single quotes, a title in two languages, a
// structure, a City in the IPTC Core namespace and a property of a foreign schema.
const std::string kForeignPacket =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:dc='http://purl.org/dc/elements/1.1/'\n"
    "  xmlns:exif='http://ns.adobe.com/exif/1.0/'\n"
    "  xmlns:Iptc4xmpCore='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'\n"
    "  xmlns:foo='http://example.com/foo/'\n"
    "  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
    "  <dc:subject><rdf:Bag><rdf:li>x</rdf:li><rdf:li>y</rdf:li></rdf:Bag></dc:subject>\n"
    "  <dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>\n"
    "  <dc:title><rdf:Alt><rdf:li xml:lang='de'>Titel</rdf:li><rdf:li xml:lang='x-default'>Title</rdf:li>"
    "</rdf:Alt></dc:title>\n"
    "  <exif:Flash rdf:parseType='Resource'><exif:Fired>True</exif:Fired></exif:Flash>\n"
    "  <Iptc4xmpCore:City>Oslo</Iptc4xmpCore:City>\n"
    "  <Iptc4xmpCore:CreatorContactInfo rdf:parseType='Resource'>\n"
    "   <Iptc4xmpCore:CiAdrCity>Bergen</Iptc4xmpCore:CiAdrCity>\n"
    "  </Iptc4xmpCore:CreatorContactInfo>\n"
    "  <foo:Rating>9</foo:Rating>\n"
    "  <xmp:Rating>4</xmp:Rating>\n"
    " </rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end='w'?>";

// Six values come from the packet: subject, creator, title, the two cities and the rating. The
// title is the x-default one, not the German entry before it, and the rating is the 4 of
// xmp:Rating, not the 9 of foo:Rating. An unwanted extra match would show in the count.
void ExpectForeignValues(const CXMPData& data)
{
    EXPECT_EQ(data.GetPropertyString(2), "x, y");
    EXPECT_EQ(data.GetPropertyString(0), "Ann, Bob");
    EXPECT_EQ(data.GetPropertyString(3), "Title");
    EXPECT_FALSE(data.IsPropertySet(45)) << "a Flash structure is not taken";
    EXPECT_EQ(data.GetPropertyString(22), "Oslo") << "the path alone decides";
    EXPECT_EQ(data.GetPropertyString(6), "Bergen");
    EXPECT_EQ(data.GetPropertyString(31), "4");
    EXPECT_EQ(data.CountProperties(), 6);
}

TEST(XMPDataValues, ListsAreKeptInTheirFlatForm)
{
    CXMPData data;
    data.SetPropertyString(2, "a;b ; c");
    EXPECT_EQ(data.GetPropertyString(2), "a, b, c");
    // With a null array and no room the call just returns the number of items, here 3, so a caller
    // can size its array. With too little room it returns what fitted, as the array of two shows
    // further down.
    EXPECT_EQ(data.GetPropertyArray(2, nullptr, 0), 3);
    std::string items[3];
    ASSERT_EQ(data.GetPropertyArray(2, items, 3), 3);
    EXPECT_EQ(items[0], "a");
    EXPECT_EQ(items[1], "b");
    EXPECT_EQ(items[2], "c");
    std::string two[2];
    EXPECT_EQ(data.GetPropertyArray(2, two, 2), 2);
    EXPECT_EQ(two[1], "b");

    data.SetPropertyString(3, "x; y");
    EXPECT_EQ(data.GetPropertyString(3), "x; y") << "an alt-text is not a list";
    CXmpMeta meta;
    std::string packet = data.GetPacket();
    ASSERT_TRUE(meta.ParseFromBuffer(packet.data(), packet.size(), 0));
    std::string title;
    EXPECT_TRUE(meta.GetLocalizedText(kDC, "dc:title", "", "x-default", title));
    EXPECT_EQ(title, "x; y");

    const std::string creators[] = {"Ann", "Bob"};
    data.SetPropertyArray(0, creators, 2);
    EXPECT_EQ(data.GetPropertyString(0), "Ann, Bob");
    data.SetPropertyArray(0, creators, 0);
    EXPECT_EQ(data.GetPropertyString(0), "Ann, Bob") << "no items change nothing";
    EXPECT_EQ(data.GetPropertyArray(5, nullptr, 0), 0) << "an empty value has no items";
}

TEST(XMPDataValues, FlagsCopiesAndMerges)
{
    CXMPData data;
    // Being set is a state apart from the value: the empty string counts as a property but gives
    // no packet.
    data.SetPropertyString(5, "");
    EXPECT_TRUE(data.IsPropertySet(5));
    EXPECT_EQ(data.CountProperties(), 1);
    EXPECT_TRUE(data.GetPacket().empty()) << "an empty value is not written";
    data.SetPropertyString(60, "Varnelholm");
    data.SetNameUTF8("named");
    CXMPData copy(data);
    EXPECT_EQ(copy.GetPropertyString(60), "Varnelholm");
    EXPECT_TRUE(copy.IsPropertySet(5));
    EXPECT_TRUE(copy.GetName().empty()) << "the copy's name stays empty";
    CXMPData other;
    other.SetPropertyString(61, "VN5");
    other.SetPropertyString(60, "Other");
    // Values of the other object win: 60 turns from Varnelholm into Other, 61 is added, and 5,
    // empty but set, remains, which makes three.
    copy.MergeFrom(other);
    EXPECT_EQ(copy.GetPropertyString(60), "Other");
    EXPECT_EQ(copy.GetPropertyString(61), "VN5");
    EXPECT_EQ(copy.CountProperties(), 3);
    copy.ClearProperty(60);
    EXPECT_FALSE(copy.IsPropertySet(60));
    EXPECT_TRUE(copy.GetValue(60).empty());
    copy.ClearAllProperties();
    EXPECT_FALSE(copy.HasProperties());
    // Numbers outside the table are ignored.
    copy.SetPropertyString(62, "x");
    copy.SetPropertyString(-1, "x");
    EXPECT_FALSE(copy.HasProperties());
}

TEST(XMPDataValues, KeywordEdits)
{
    // UpdateKeywords drops the old list's words that the new list lacks and adds new words not yet
    // present. From "a, b, c" with old "b, c" and new "c, d", b goes, d comes and a stays. Words
    // compare by case, so old "a" leaves "A" alone, and a word repeated in the new list is added
    // once.
    struct sCase {
        const char* current;
        const char* oldList;
        const char* newList;
        const char* expected;
    } cases[] = {
        {"a, b, c", "b, c", "c, d", "a, c, d"},
        {"", "", "x;y", "x, y"},
        {"a, b", "", "b, c, c", "a, b, c"},
        {"A, b", "a", "", "A, b"},
        {"a, b", "a, b", "", ""},
    };
    for (const auto& c : cases) {
        CXMPData data;
        if (*c.current != 0)
            data.SetPropertyString(2, c.current);
        // The new list comes first, the reverse of the order in sCase.
        data.UpdateKeywords(c.newList, c.oldList);
        EXPECT_EQ(data.GetPropertyString(2), c.expected) << c.current << " / " << c.oldList << " / " << c.newList;
    }
    EXPECT_EQ(CXMPData::SplitList("a; b,c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(CXMPData::SplitList(" ; ").empty());
}

TEST(XMPDataPackets, ForeignPacketsGiveTheTableProperties)
{
    CXMPData data(kForeignPacket.data(), uint32_t(kForeignPacket.size()));
    ExpectForeignValues(data);
    // Everything is replaced by the next read, and a packet that does not parse clears.
    data.ReadData("<x:xmpmeta", 10);
    // The ten bytes stop right after the element's name, so the parse fails; the failure is caught
    // and logged, and the values of the foreign packet are gone.
    EXPECT_FALSE(data.HasProperties());
    EXPECT_TRUE(lgtest::LogContains("CXMPData::ReadData - catch"));
    data.ReadData(nullptr, 10);
    EXPECT_FALSE(data.HasProperties());
}

TEST(XMPDataPackets, WrittenPacketsReadBackInBothByteOrders)
{
    for (bool bigEndian : {true, false}) {
        CXMPData data;
        data.SetPropertyString(0, "Ann, Bob");
        data.SetPropertyString(2, "alpha; beta");
        data.SetPropertyString(3, "T\xC3\xADtulo");
        data.SetPropertyString(6, "Bergen");
        data.SetPropertyString(31, "3");
        data.SetPropertyString(37, "100, 200");
        data.SetPropertyString(59, "SN 123");
        std::string path = TempPath("xmp.tif");
        WriteSmallTiff(path, bigEndian, [&](CImageFileDirectory& root) { EXPECT_EQ(data.WriteToDirectory(&root), 0); });
        sReadFile file(path);
        ASSERT_TRUE(file.root.IsValid());
        EXPECT_EQ(file.root.GetTagType(700), 1);
        CXMPData back(&file.root);
        // Going over the whole table also checks that properties left unset come back empty.
        for (int32_t n = 0; n < CXMPHandler::kPropertyCount; ++n)
            EXPECT_EQ(back.GetPropertyString(n), data.GetPropertyString(n)) << n;
        // A whole file scanned as a stream gives the same packet.
        CXMPData scanned;
        scanned.ParseStream(file.stream.get());
        EXPECT_EQ(scanned.GetPropertyString(3), "T\xC3\xADtulo");
        EXPECT_EQ(scanned.CountProperties(), 7);
    }
}

TEST(XMPDataPackets, NothingToWriteRemovesTheTag)
{
    std::string path = TempPath("empty.tif");
    WriteSmallTiff(path, true, [](CImageFileDirectory& root) {
        // Puts a packet without properties into tag 700 first, so that the empty object has
        // something to remove; its write reports -1 because there was no packet to store.
        ASSERT_EQ(CXMPData::WritePacket(&root, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"), 0);
        ASSERT_NE(root.FindTag(700), nullptr);
        CXMPData empty;
        empty.SetPropertyString(2, "");
        EXPECT_EQ(empty.WriteToDirectory(&root), -1);
        EXPECT_EQ(root.FindTag(700), nullptr);
        EXPECT_EQ(CXMPData::WritePacket(nullptr, "x"), -1);
        EXPECT_EQ(CXMPData::WritePacket(&root, ""), -1);
    });
    sReadFile file(path);
    CXMPData data(&file.root);
    EXPECT_FALSE(data.HasProperties());
}

// Junk bytes around a packet so that its markers fall where the scan's buffers meet.
std::vector<uint8_t> Embedded(const std::string& packet, uint64_t at, uint64_t total)
{
    // At least ten junk bytes follow the packet even if total is too small; a total of 0 gives at
    // + packet size + 10.
    std::vector<uint8_t> bytes(std::max<uint64_t>(total, at + packet.size() + 10));
    // The filler is 27 characters long, hence i % 27, and consists of near misses such as
    // "rdf:RDF" without its opening bracket, which the scan must not take for markers.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t("<xpacket rdf:RDF x:xmpmeta "[i % 27]);
    std::copy(packet.begin(), packet.end(), bytes.begin() + ptrdiff_t(at));
    return bytes;
}

TEST(XMPDataPackets, StreamScanFindsPacketsAcrossBufferEdges)
{
    const uint64_t buffer = CXMPData::kScanBufferBytes;
    std::string withWrapper = kForeignPacket;
    // The shorter packets peel off layers: bareMeta lacks the xpacket lines and bareRdf the
    // x:xmpmeta element too, so the scan has to start from another kind of marker.
    std::string bareMeta = kForeignPacket.substr(kForeignPacket.find("<x:xmpmeta"));
    bareMeta = bareMeta.substr(0, bareMeta.find("<?xpacket end"));
    std::string bareRdf = kForeignPacket.substr(kForeignPacket.find("<rdf:RDF"));
    bareRdf = bareRdf.substr(0, bareRdf.find("</x:xmpmeta>"));
    // Offsets are set from a buffer's edge. At buffer - 20 the start marker is cut right behind
    // its byte order mark; with the packet's end at buffer + 5, the 19-byte end marker has 14
    // bytes before the edge and 5 behind it. The offsets are unsigned, so kScanBufferBytes must
    // stay larger than the packet or the subtraction wraps.
    struct sCase {
        const char* name;
        const std::string& packet;
        uint64_t at;
        uint64_t total;
    } cases[] = {
        {"start of a small stream", withWrapper, 0, 0},
        {"start marker cut by the first buffer", withWrapper, buffer - 20, 3 * buffer},
        {"end marker cut by the first buffer", withWrapper, buffer - withWrapper.size() + 5, 3 * buffer},
        {"packet over two buffers", withWrapper, buffer - 600, 2 * buffer + 7},
        {"x:xmpmeta start cut", bareMeta, 2 * buffer - 10, 3 * buffer},
        {"rdf:RDF end cut", bareRdf, buffer - bareRdf.size() + 3, 2 * buffer},
        {"packet at the very end", withWrapper, 2 * buffer, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Embedded(c.packet, c.at, c.total);
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        CXMPData data;
        data.ParseStream(&stream);
        SCOPED_TRACE(c.name);
        ExpectForeignValues(data);
    }
    std::vector<uint8_t> none = Embedded("", 0, 3 * buffer + 11);
    CStreamDirectMemory stream(none.data(), none.size());
    CXMPData data;
    data.SetPropertyString(2, "x");
    data.ParseStream(&stream);
    EXPECT_FALSE(data.HasProperties());
    data.ParseStream(nullptr);
}

TEST(XMPDataPackets, MarkersOfEachKind)
{
    auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    int32_t kind = -1;
    std::string text = "junk <x:xmpmeta xmlns:x='adobe:ns:meta/'> <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
                       "22-rdf-syntax-ns#\"> </rdf:RDF></x:xmpmeta>";
    // The result is the offset of the marker's first byte, 5 because of "junk ", and kind tells
    // which marker matched: 1 for x:xmpmeta.
    EXPECT_EQ(CXMPData::FindPacketStart(bytes(text), text.size(), kind), 5);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(CXMPData::FindPacketEnd(bytes(text), text.size(), 1), int64_t(text.size()));
    // An end is the offset just past the closing marker. For kind 2 that is the end of rdf:RDF, 12
    // characters earlier, the length of the closing x:xmpmeta tag.
    EXPECT_EQ(CXMPData::FindPacketEnd(bytes(text), text.size(), 2), int64_t(text.size() - 12));
    // A marker needs its whole text inside the buffer.
    EXPECT_EQ(CXMPData::FindPacketStart(bytes(text), 20, kind), -1);
    // Twenty bytes, as in the call above, hold the element's name but cut its namespace
    // declaration, so the name alone makes no start marker. Here one missing byte takes the last
    // bracket off the end marker.
    EXPECT_EQ(CXMPData::FindPacketEnd(bytes(text), text.size() - 1, 1), -1);
    std::string end = "<?xpacket end=\"r\"?>";
    bool readOnly = false;
    // Kind 0 is the xpacket wrapper, whose end value r, unlike the w of kForeignPacket, marks the
    // packet read-only.
    EXPECT_EQ(CXMPData::FindPacketEnd(bytes(end), end.size(), 0, &readOnly), int64_t(end.size()));
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(CXMPData::FindPacketEnd(bytes(end), end.size(), 3), -1);
    EXPECT_EQ(CXMPData::FindPacketStart(nullptr, 10, kind), -1);
}

TEST(XMPDataKeys, KeyedFormRoundTripAndComparison)
{
    InitStreamFactory();
    CXMPData data;
    data.SetPropertyString(6, "Bergen");
    data.SetPropertyString(2, "a, b");
    CKeyCoderMac coder;
    data.WriteKeys(coder);
    // WriteKeys nests the values under XMPData. ReadKeys takes the outer coder, while CompareKeys
    // is given the inner one, the form that MakeKeyCoder returns.
    std::unique_ptr<CKeyCoder> values = coder.GetCoder("XMPData");
    ASSERT_NE(values, nullptr);
    EXPECT_TRUE(values->HasKey("CreatorContactInfo/Iptc4xmpCore:CiAdrCity"));
    EXPECT_TRUE(values->HasKey("subject"));
    EXPECT_EQ(data.CompareKeys(*values), 0);
    CXMPData back;
    back.SetPropertyString(60, "kept");
    back.ReadKeys(coder);
    EXPECT_EQ(back.GetPropertyString(6), "Bergen");
    EXPECT_EQ(back.GetPropertyString(60), "kept") << "properties without a key keep their state";
    back.SetPropertyString(6, "Oslo");
    std::unique_ptr<CKeyCoder> changed = back.MakeKeyCoder();
    // Oslo against Bergen is one difference and property 60, which data lacks, the other; the
    // equal subject adds none.
    EXPECT_EQ(data.CompareKeys(*changed), 2) << "a changed value and an extra key";
    CXMPData none;
    CKeyCoderMac noValues;
    none.WriteKeys(noValues);
    EXPECT_NE(noValues.GetCoder("XMPData"), nullptr) << "written even when nothing is present";
}

TEST(XMPDataHostile, DamagedPacketsAndTagsReadAsNothing)
{
    // Of 300000 nested elements none is closed, so the parser has to give up with an error instead
    // of exhausting the stack. The scan meets a start marker but no end.
    std::string deep = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
    for (int i = 0; i < 300000; ++i)
        deep += "<a:b>";
    // A DTD is refused by the toolkit; the stream scan starts at the packet's own start
    // marker behind it and so finds the packet.
    struct sCase {
        const char* name;
        std::string bytes;
        bool scanFinds;
    } cases[] = {
        {"nesting far past the toolkit's stack", deep, false},
        {"zero bytes", std::string(64, '\0'), false},
        {"a packet cut in its first element", kForeignPacket.substr(0, 150), false},
        {"markers alone", "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><?xpacket end=\"w\"?>", false},
        {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY e \"v\">]>" + kForeignPacket.substr(kForeignPacket.find("<x:xmpmeta")), true},
    };
    for (const auto& c : cases) {
        CXMPData data;
        // This value must be gone after the failed read. The same object then goes on to the scan,
        // so a failure must also leave it usable.
        data.SetPropertyString(2, "before");
        data.ReadData(c.bytes.data(), uint32_t(c.bytes.size()));
        EXPECT_FALSE(data.HasProperties()) << c.name;
        std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        data.ParseStream(&stream);
        EXPECT_EQ(data.HasProperties(), c.scanFinds) << c.name;
    }
    // Tag 700 whose count runs past the end of the file.
    std::string path = TempPath("cut700.tif");
    WriteSmallTiff(path, false, [](CImageFileDirectory& root) { CXMPData::WritePacket(&root, kForeignPacket); });
    std::vector<uint8_t> file = ReadAll(path);
    {
        sReadFile read(path);
        // A packet is longer than the four bytes of a directory entry, so the entry's value is the
        // packet's offset. Cutting the file 100 bytes behind it leaves the tag's count as it was
        // while the rest of the packet is gone.
        uint32_t offset = read.root.FindTag(700)->GetValue();
        file.resize(offset + 100);
    }
    CStreamDirectMemory cut(file.data(), file.size());
    CImageFileDirectory root(&cut, true, true);
    CXMPData data(&root);
    EXPECT_FALSE(data.HasProperties());
}

}  // namespace
