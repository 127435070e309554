#pragma once
// Property lists built to exhaust a reader, and a builder of binary property lists.

#include <cstdint>
#include <string>
#include <vector>

namespace lgtest {

/// A binary property list from a list of encoded objects (object 0 is the top), with 4-byte
/// offsets and references.
inline std::string BinaryPlist(const std::vector<std::string>& objects)
{
    auto be = [](uint64_t v, int n) {
        std::string s;
        for (int i = n - 1; i >= 0; --i)
            s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets)
        out += be(off, 4);
    out += std::string(6, '\0') + '\x04' + '\x04' + be(objects.size(), 8) + be(0, 8) + be(table, 8);
    return out;
}

/// A 4-byte object reference.
inline std::string Ref(uint32_t r)
{
    return {static_cast<char>(r >> 24), static_cast<char>(r >> 16), static_cast<char>(r >> 8), static_cast<char>(r)};
}

/// Arrays that each hold the next one twice: a few hundred bytes that unfold into a tree of
/// 2^levels nodes when every reference gets a copy of its own.
inline std::string UnfoldingBinaryPlist(int levels = 40)
{
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back("\xA2" + Ref(static_cast<uint32_t>(i + 1)) + Ref(static_cast<uint32_t>(i + 1)));
    objects.push_back("\xA0");
    return BinaryPlist(objects);
}

// XML property lists that nest far deeper than any reader should accept, behind end tags that
// an XML reader does not see as tags: inside a comment, a CDATA section, a document type's
// internal subset or a processing instruction. A check that counts "<array" and "</array"
// byte sequences sees the hidden end tags first and lets the nesting through.

struct sNestingTrick {
    const char* name;
    std::string text;
};

inline std::vector<sNestingTrick> NestingTricks(int depth = 200000)
{
    std::string closers, openers;
    for (int i = 0; i < depth; ++i) {
        closers += "</array>";
        openers += "<array>";
    }
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string plist = "<plist version=\"1.0\">";
    return {
        {"comment", xml + plist + "<!--" + closers + "-->" + openers + "</plist>\n"},
        {"cdata", xml + plist + "<array><string><![CDATA[" + closers + "]]></string>" + openers + "</array></plist>\n"},
        {"doctype", xml + "<!DOCTYPE plist [" + closers + "]>\n" + plist + openers + "</plist>\n"},
        {"instruction", xml + plist + "<?hide " + closers + "?>" + openers + "</plist>\n"},
    };
}

}  // namespace lgtest
