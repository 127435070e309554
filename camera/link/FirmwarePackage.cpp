// The firmware package reader: descrambling, the checks of every structure against the
// file, and the bulk download image of an entry.
#include "camera/link/FirmwarePackage.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace {

// The fixed header fields end here: Parse reads its last one, the download list offset, at bytes
// 32 to 35. Load refuses shorter files, so header fields may be read without a further range
// check.
constexpr uint32_t kHeaderSize = 36;
constexpr uint32_t kTestEntrySize = 5;
constexpr uint32_t kDownloadEntrySize = 14;
constexpr uint32_t kBlockSize = 16;
constexpr uint32_t kStepSize = 6;
constexpr uint16_t kLastStep = 0xFEFF;  // successors above end the run
// The text has 31 characters, so with its NUL it fills the 32 bytes that BuildBulkImage copies to
// the head of an image.
constexpr char kBulkMagic[32] = "VARNELHOLM CAMERA BULK DOWNLOAD";

/// Bounded little-endian reads of the package bytes; every read checks its range in 64 bits.
class CReader {
public:
    // The reader keeps a reference only, so the vector must outlive it and must not be resized
    // while it is in use.
    explicit CReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    // Subtracting from the size instead of adding to the offset keeps huge values from wrapping.
    // In a 100-byte file, offset 96 with count 4 passes and 97 with count 4 does not.
    bool Has(uint64_t offset, uint64_t count) const { return offset <= bytes_.size() && count <= bytes_.size() - offset; }
    // U8, U16 and U32 index straight into the vector, so the caller must have had Has confirm the
    // whole range first.
    uint8_t U8(uint64_t at) const { return bytes_[at]; }
    uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8); }
    uint32_t U32(uint64_t at) const
    {
        // Each byte is widened to unsigned before the shift; as an int, a top byte of 0x80 or more
        // would be shifted into the sign bit.
        return static_cast<uint32_t>(bytes_[at]) | static_cast<uint32_t>(bytes_[at + 1]) << 8 |
               static_cast<uint32_t>(bytes_[at + 2]) << 16 | static_cast<uint32_t>(bytes_[at + 3]) << 24;
    }
    /// A text that starts inside the file and ends with a NUL inside it.
    bool IsText(uint32_t offset) const
    {
        // The offset test must come first, because it keeps the subtraction for the search length
        // from wrapping. An offset equal to the file size fails, since even an empty text needs
        // its NUL.
        return offset < bytes_.size() && std::memchr(bytes_.data() + offset, 0, bytes_.size() - offset) != nullptr;
    }

private:
    const std::vector<uint8_t>& bytes_;
};

// Writes the low byte first, so 0x0230 becomes 30 02 00 00. The caller makes sure that four bytes
// exist at the position.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "16" is 16 and "010" is 8, while "08"
// fails because the parse stops at the 8. The value is left untouched on failure.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the result to a large positive number, hence the
    // separate test for it.
    if (errno != 0 || end == nullptr || *end != 0 || text[0] == '-' || parsed > limit)
        return false;
    value = parsed;
    return true;
}

// Succeeds only with exactly N bytes: "0x01, 2 3" gives 1, 2, 3 for N = 3. On failure the output
// may be partly filled, so callers pass a temporary.
template <size_t N>
bool ParseBytes(const std::string& text, std::array<uint8_t, N>& out)
{
    // Bytes separated by blanks or commas.
    std::string item;
    size_t count = 0;
    auto flush = [&]() {
        // An empty item is no error, so a comma followed by a blank counts as one separator.
        if (item.empty())
            return true;
        uint64_t value = 0;
        // The count is tested before the store below, so an excess item is refused rather than
        // written past the array.
        if (count >= N || !ParseNumber(item, 0xFF, value))
            return false;
        out[count++] = static_cast<uint8_t>(value);
        item.clear();
        return true;
    };
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!flush())
                return false;
        } else {
            item += c;
        }
    }
    // The last item has no separator after it and is still pending here.
    return flush() && count == N;
}

std::string Trim(const std::string& text)
{
    // Stripping the carriage return lets files with CRLF line ends parse like the others.
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Reads "name = value" lines, with # starting a comment. An unknown name, a missing value or a bad
// number rejects the whole file and clears the output, so the caller gets either all the constants
// of the file or none. When a name is repeated, the last line wins.
bool LoadFirmwareDownloadConstants(const std::string& path, sFirmwareDownloadConstants& out, std::string& error)
{
    out = {};
    std::ifstream file(path);
    // A file that cannot be opened counts as success with nothing configured; Load then refuses
    // packages of version 4 and up but still takes older ones.
    if (!file)
        return true;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        size_t equals = line.find('=');
        std::string name = equals == std::string::npos ? line : Trim(line.substr(0, equals));
        std::string value = equals == std::string::npos ? std::string() : Trim(line.substr(equals + 1));
        uint64_t n = 0;
        bool good = false;
        if (name == "ScrambleMultiplier" || name == "ScrambleModulus") {
            // Zero is refused because NextScrambleValue divides by the modulus, and a zero
            // multiplier would turn every following state into 0.
            good = ParseNumber(value, 0xFFFFFFFFu, n) && n != 0;
            if (good)
                (name == "ScrambleMultiplier" ? out.scrambleMultiplier : out.scrambleModulus) = static_cast<uint32_t>(n);
        } else if (name == "FlashUnlock") {
            std::array<uint8_t, 3> bytes{};
            good = ParseBytes(value, bytes);
            if (good)
                out.flashUnlock = bytes;
        } else if (name == "EndMarker") {
            std::array<uint8_t, 2> bytes{};
            good = ParseBytes(value, bytes);
            if (good)
                out.endMarker = bytes;
        } else if (name == "EndAcknowledgement") {
            good = ParseNumber(value, 0xFF, n);
            if (good)
                out.endAcknowledgement = static_cast<uint8_t>(n);
        }
        if (!good) {
            error = path + ":" + std::to_string(number) + ": cannot read \"" + line + "\"";
            out = {};
            return false;
        }
    }
    return true;
}

uint32_t CVNFPackage::NextScrambleValue(uint32_t state, uint32_t multiplier, uint32_t modulus)
{
    // The product needs 64 bits before the remainder is taken; cut to 32 bits it would give
    // another sequence. State 7, multiplier 5 and modulus 11 give 35 % 11 = 2. The modulus must
    // not be 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(state) * multiplier % modulus);
}

// The pointer leads into the package's own bytes and is valid only until the package is loaded
// again or destroyed.
const char* CVNFPackage::Text(uint32_t offset) const
{
    // Every text offset the package holds was checked when it was loaded.
    return offset < bytes_.size() ? reinterpret_cast<const char*>(bytes_.data() + offset) : "";
}

// Takes the bytes by value so that it can descramble them in place. The package is usable only
// after true; after a refusal it is empty and the error holds the reason.
bool CVNFPackage::Load(std::vector<uint8_t> bytes, const sFirmwareDownloadConstants& constants, std::string& error)
{
    *this = CVNFPackage{};
    error.clear();
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), "QMTF", 4) != 0) {
        error = "not a firmware package";
    } else {
        uint16_t version = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
        if (version > kNewestVersion) {
            error = "package version " + std::to_string(version) + " is not supported";
        } else if (version >= 4) {
            if (!constants.scrambleMultiplier || !constants.scrambleModulus) {
                error = "the package is scrambled and the descrambler constants are not configured";
            } else {
                // The seed is read high byte first, unlike the package's other numbers: bytes 12
                // 34 56 78 (hex) give 0x12345678. It lies before byte 12, where the scrambling
                // starts, and so is readable as it stands.
                uint32_t state = static_cast<uint32_t>(bytes[8]) << 24 | static_cast<uint32_t>(bytes[9]) << 16 |
                                 static_cast<uint32_t>(bytes[10]) << 8 | bytes[11];
                for (size_t i = 12; i < bytes.size(); ++i) {
                    // The state advances before each byte, and only its low 8 bits are used. Each
                    // state depends on the one before, so bytes must be handled in order with none
                    // skipped.
                    state = NextScrambleValue(state, *constants.scrambleMultiplier, *constants.scrambleModulus);
                    bytes[i] ^= static_cast<uint8_t>(state);
                }
            }
        }
        // Parse chooses the header layout by this version, so it must be set before the call
        // below.
        version_ = version;
    }
    if (error.empty()) {
        bytes_ = std::move(bytes);
        if (Parse(error))
            return true;
    }
    // Parse fills the members as it goes, so the reset that follows is what keeps half a package
    // from being left behind.
    DebugLog("CVNFPackage::Load() refused: %s", error.c_str());
    *this = CVNFPackage{};
    return false;
}

// Checks each structure before reading it, in an order that matters: tests refer to downloads, and
// script steps refer to both, so the indexes can be checked against lists that are already
// complete.
bool CVNFPackage::Parse(std::string& error)
{
    CReader in(bytes_);
    auto fail = [&](const std::string& why) {
        error = why;
        return false;
    };

    uint32_t scriptOffset = 0;
    // Up to version 4 the two text offsets stand in the header and there is no script; later
    // versions keep at byte 20 the offset of an extension table instead.
    if (version_ <= 4) {
        firstText_ = in.U32(20);
        secondText_ = in.U32(24);
    } else {
        uint32_t table = in.U32(20);
        // The fields read take 14 bytes: three 32-bit offsets and the 16-bit start step. Versions
        // after 5 have 8 more bytes in front of them, which are skipped.
        uint32_t size = version_ == 5 ? 14 : 22;
        if (!in.Has(table, size))
            return fail("the extension table lies outside the file");
        uint32_t base = version_ == 5 ? table : table + 8;
        firstText_ = in.U32(base);
        secondText_ = in.U32(base + 4);
        scriptOffset = in.U32(base + 8);
        startStep_ = in.U16(base + 12);
    }
    if (!in.IsText(firstText_) || !in.IsText(secondText_))
        return fail("an information text does not end inside the file");

    // The download list first: EEPROM tests name its entries and blocks.
    uint32_t list = in.U32(32);
    // The count byte must be known to exist before it is read to size the rest of the list.
    if (!in.Has(list, 1) || !in.Has(static_cast<uint64_t>(list) + 1, uint64_t{in.U8(list)} * kDownloadEntrySize))
        return fail("the download list lies outside the file");
    uint32_t downloads = in.U8(list);
    for (uint32_t i = 0; i < downloads; ++i) {
        // Entries follow the count byte directly: with the list at 100, entry 2 starts at 100 + 1
        // + 28 = 129.
        uint64_t at = static_cast<uint64_t>(list) + 1 + i * kDownloadEntrySize;
        sDownload entry;
        entry.target = in.U8(at);
        entry.kind = in.U8(at + 1);
        entry.totalSize = in.U32(at + 2);
        entry.name = in.U32(at + 6);
        uint32_t next = in.U32(at + 10);
        if (!in.IsText(entry.name))
            return fail("the name of download " + std::to_string(i) + " does not end inside the file");
        std::set<uint32_t> seen;
        uint64_t sum = 0;
        while (next != 0) {
            // Blocks are linked by file offset and offset 0 ends the chain; without this check a
            // link back to an earlier block would loop forever.
            if (!seen.insert(next).second)
                return fail("the block chain of download " + std::to_string(i) + " runs in a circle");
            if (!in.Has(next, kBlockSize))
                return fail("a block of download " + std::to_string(i) + " lies outside the file");
            sBlock block;
            block.start = in.U32(next);
            block.length = in.U32(next + 4);
            block.dataOffset = in.U32(next + 8);
            if (!in.Has(block.dataOffset, block.length))
                return fail("the data of a block of download " + std::to_string(i) + " lie outside the file");
            if (entry.kind == 2 && block.length != 3)
                return fail("a test command of download " + std::to_string(i) + " is not three bytes long");
            sum += block.length;
            entry.blocks.push_back(block);
            next = in.U32(next + 12);
        }
        // Blocks may share the same data, so their sum can exceed the file size. Summing in 64
        // bits keeps it from wrapping round to a matching total. An entry without blocks must
        // state size 0.
        if (sum != entry.totalSize)
            return fail("the blocks of download " + std::to_string(i) + " do not add up to its size");
        // The bulk image of the entry carries its size in 32 bits.
        if (sum + kBlockSize * entry.blocks.size() + 48 + 511 > 0xFFFFFFFFu)
            return fail("download " + std::to_string(i) + " is too large for one image");
        downloads_.push_back(std::move(entry));
    }

    uint32_t table = in.U32(28);
    if (!in.Has(table, 1) || !in.Has(static_cast<uint64_t>(table) + 1, uint64_t{in.U8(table)} * kTestEntrySize))
        return fail("the test table lies outside the file");
    uint32_t tests = in.U8(table);
    for (uint32_t i = 0; i < tests; ++i) {
        uint64_t at = static_cast<uint64_t>(table) + 1 + i * kTestEntrySize;
        sTest test;
        test.type = in.U8(at);
        test.offset = in.U32(at + 1);
        uint64_t e = test.offset;
        // Body size by test type; it must cover the highest offset the matching case below reads,
        // for example 15 + 4 = 19 for type 0. A size of 0 means no body is read, so such a test
        // keeps only its type and offset.
        static const uint32_t kEntrySizes[9] = {19, 9, 7, 4, 12, 24, 0, 0, 5};
        // The comparison also guards the array, since the type byte can be as high as 255.
        uint32_t size = test.type < 9 ? kEntrySizes[test.type] : 0;
        if (size != 0 && !in.Has(e, size))
            return fail("test " + std::to_string(i) + " lies outside the file");
        std::vector<uint32_t> texts;
        switch (test.type) {
        case 0:
            test.module = in.U8(e);
            test.testNumber = in.U8(e + 1);
            for (int p = 0; p < 3; ++p)
                test.parameters[p] = in.U8(e + 2 + p);
            test.compareValue = in.U32(e + 5);
            test.mask = in.U32(e + 9);
            test.comparator = in.U8(e + 13);
            test.action = in.U8(e + 14);
            test.text = in.U32(e + 15);
            texts.push_back(test.text);
            break;
        case 1:
            // This is the file offset of a text, not a number, which is why it is checked along
            // with the message text.
            test.expectedSerial = in.U32(e);
            test.action = in.U8(e + 4);
            test.text = in.U32(e + 5);
            texts = {test.expectedSerial, test.text};
            break;
        case 2:
            test.expected = in.U8(e);
            test.mask = in.U8(e + 1);
            test.action = in.U8(e + 2);
            test.text = in.U32(e + 3);
            texts.push_back(test.text);
            break;
        case 3:
            test.text = in.U32(e);
            texts.push_back(test.text);
            break;
        case 4:
            test.text = in.U32(e);
            // All three texts are checked, though only the first is kept in the test itself.
            texts = {in.U32(e), in.U32(e + 4), in.U32(e + 8)};
            break;
        case 5:
            test.module = in.U8(e);
            test.address = in.U32(e + 1);
            test.length = in.U32(e + 5);
            test.compareValue = in.U32(e + 9);
            test.mask = in.U32(e + 13);
            test.comparator = in.U8(e + 17);
            test.mergeMask = in.U32(e + 18);
            test.downloadIndex = in.U8(e + 22);
            test.blockIndex = in.U8(e + 23);
            // The download index has to be tested first, because the second condition uses it to
            // reach the blocks.
            if (test.downloadIndex >= downloads_.size() ||
                test.blockIndex >= downloads_[test.downloadIndex].blocks.size())
                return fail("EEPROM test " + std::to_string(i) + " names a block the package does not hold");
            break;
        case 8:
            test.module = in.U8(e);
            test.address = in.U32(e + 1);
            break;
        default:
            break;  // a run stops at a test of another type
        }
        for (uint32_t text : texts)
            if (!in.IsText(text))
                return fail("a text of test " + std::to_string(i) + " does not end inside the file");
        tests_.push_back(test);
    }
    // An EEPROM test reads the camera's values into its block's data.
    for (const sTest& test : tests_)
        if (test.type == 5 && test.length > downloads_[test.downloadIndex].blocks[test.blockIndex].length)
            return fail("an EEPROM test reads more than its block holds");

    if (version_ >= 5) {
        if (!in.Has(scriptOffset, 2))
            return fail("the script lies outside the file");
        uint32_t count = in.U16(scriptOffset);
        if (!in.Has(static_cast<uint64_t>(scriptOffset) + 2, uint64_t{count} * kStepSize))
            return fail("the script lies outside the file");
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t at = static_cast<uint64_t>(scriptOffset) + 2 + i * kStepSize;
            // The braces fill the step by position, so the order of its members must stay
            // operation, argument, onTrue, onFalse.
            sStep step{in.U8(at), in.U8(at + 1), in.U16(at + 2), in.U16(at + 4)};
            // In a script of 10 steps, 9 is a valid successor, 10 to 0xFEFF are refused and 0xFF00
            // upwards end the run. Circles between steps are not refused here.
            for (uint16_t next : {step.onTrue, step.onFalse})
                if (next <= kLastStep && next >= count)
                    return fail("step " + std::to_string(i) + " goes to a step the script does not hold");
            // The argument is a test index for operation 0 and a download index for operation 1;
            // for other operations it passes unchecked.
            if ((step.operation == 0 && step.argument >= tests_.size()) ||
                (step.operation == 1 && step.argument >= downloads_.size()))
                return fail("step " + std::to_string(i) + " names a test or download the package does not hold");
            script_.push_back(step);
        }
        // The start step follows the successors' rule, so an empty script is accepted only with a
        // start step above 0xFEFF.
        if (startStep_ <= kLastStep && startStep_ >= count)
            return fail("the start step is not in the script");
    }
    return true;
}

// Lays out a 48-byte header, then each block as start, length, offset of the next block and data.
// The entry must come from this package, because its data offsets point into these bytes and were
// checked by Parse.
std::vector<uint8_t> CVNFPackage::BuildBulkImage(const sDownload& entry) const
{
    uint64_t blocks = entry.blocks.size();
    // Reserves 16 bytes per block: 12 for its header and up to 3 for padding to a multiple of
    // four. The total is rounded up to 512: one block of 5 bytes needs 5 + 16 + 48 = 69 and gets
    // 512.
    uint64_t size = (uint64_t{entry.totalSize} + 16 * blocks + 48 + 511) / 512 * 512;
    // The zero fill matters, as padding and the header bytes not set below are never written.
    std::vector<uint8_t> image(static_cast<size_t>(size), 0);
    std::memcpy(image.data(), kBulkMagic, sizeof kBulkMagic);
    // Counts data and block headers but no padding: 5 + 12 = 17 for one block of 5 bytes.
    Put32(image, 32, static_cast<uint32_t>(entry.totalSize + 12 * blocks));
    Put32(image, 36, entry.totalSize);
    image[40] = entry.kind == 1 ? 1 : 0;
    image[41] = entry.target;
    // The offset of the first block; it is written even when the entry has none.
    Put32(image, 44, 48);
    size_t at = 48;
    for (size_t i = 0; i < entry.blocks.size(); ++i) {
        const sBlock& block = entry.blocks[i];
        // Rounds the end of the block up to a multiple of four: a block of 5 bytes at 48 ends at
        // 65, so the next starts at 68.
        size_t next = (at + 12 + block.length + 3) / 4 * 4;
        Put32(image, at, block.start);
        Put32(image, at + 4, block.length);
        // A next offset of 0 marks the last block, as in the package's own chains.
        Put32(image, at + 8, i + 1 < entry.blocks.size() ? static_cast<uint32_t>(next) : 0);
        std::memcpy(image.data() + at + 12, bytes_.data() + block.dataOffset, block.length);
        at = next;
    }
    return image;
}
