// Firmware packages written by the simulator's package writer, read back by the package
// reader of every version, and damaged ones refused whole before any of their contents is
// used; the bulk download image of an entry; the configured download constants.
#include "SimPackage.h"
#include "camera/link/FirmwarePackage.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

using backsim::CPackageWriter;

// Generator constants for the tests only: the real ones are shared with the maker's
// packages and are not known here.
constexpr uint32_t kK = 48271;
// Equal to 0x7FFFFFFF, the form in which the configuration test below writes it.
constexpr uint32_t kM = 2147483647;
constexpr uint32_t kSeed = 0x12345678;

// Sets the two generator values and leaves the flash values unset, since loading a package does
// not need them.
sFirmwareDownloadConstants TestConstants()
{
    sFirmwareDownloadConstants constants;
    constants.scrambleMultiplier = kK;
    constants.scrambleModulus = kM;
    return constants;
}

// Reads a little-endian value. The top byte is widened before its shift, because 0x80 or more
// shifted by 24 would not fit in an int. There is no bounds check, so the offset must leave four
// bytes.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The counterpart of Get32: 0x8000 is stored as 00 80 00 00. The vector is not extended, so the
// four bytes must exist.
void Set32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

/// The scramble stream is its own inverse: applying it again gives the plain bytes.
void Rescramble(std::vector<uint8_t>& bytes)
{
    // Each call starts again from the seed; that is what makes a second call cancel the first.
    uint32_t state = kSeed;
    // The first 12 bytes are never scrambled, so the position in the stream counts from byte 12.
    for (size_t i = 12; i < bytes.size(); ++i) {
        // The product can reach about 47 bits, hence the 64-bit step. The state moves on before it
        // is used, so byte 12 is combined with the first product and not with the seed itself.
        state = static_cast<uint32_t>(static_cast<uint64_t>(state) * kK % kM);
        bytes[i] ^= static_cast<uint8_t>(state);
    }
}

/// A package with a module test, a message, an EEPROM test, a flash download of two
/// blocks, an EEPROM download and two test commands, and for versions from 5 on a script.
CPackageWriter FullPackage(uint16_t version)
{
    CPackageWriter writer(version);
    writer.SetInfoTexts("Body firmware 2.1", "Do not switch off");
    // The fields must follow the order the reader expects: module, test number, three parameters,
    // compare value, mask, comparator, action and the reference to the text.
    std::vector<uint8_t> module = {0x84, 50, 1, 2, 3};
    CPackageWriter::Append32(module, 0x00010203);
    CPackageWriter::Append32(module, 0x00FFFFFF);
    module.push_back(5);  // greater or equal
    module.push_back(1);  // ask whether to continue
    CPackageWriter::Append32(module, writer.AddText("Body version"));
    writer.AddTest(0, module);
    writer.AddMessage("Starting");
    // 24 bytes in all: module, address, length, compare value, mask, comparator, merge mask, then
    // the download index and the block index. The damage cases below address the same layout by
    // offset, for example 5 for the length and 22 for the download.
    std::vector<uint8_t> eeprom = {0x84};
    CPackageWriter::Append32(eeprom, 0x100);
    CPackageWriter::Append32(eeprom, 4);
    CPackageWriter::Append32(eeprom, 7);
    CPackageWriter::Append32(eeprom, 0xFFFFFFFF);
    eeprom.push_back(0);
    CPackageWriter::Append32(eeprom, 0x0000FF00);
    eeprom.push_back(1);  // the EEPROM download
    eeprom.push_back(0);
    writer.AddTest(5, eeprom);
    // The two blocks hold 5 and 20 bytes, which gives the total of 25 that later tests rely on.
    writer.AddDownload(0x84, 0, "Body flash", {{0x8000, {1, 2, 3, 4, 5}}, {0x9000, std::vector<uint8_t>(20, 0xAB)}});
    // The block holds 6 bytes, enough for the 4 that the EEPROM test reads. The empty name is
    // deliberate input too: it must read back as an empty text.
    writer.AddDownload(0x84, 1, "", {{0x100, {9, 8, 7, 6, 5, 4}}});
    writer.AddDownload(0x84, 2, "Checks", {{60, {1, 2, 3}}, {61, {4, 5, 6}}});
    // A step is an operation, an index and the successors for true and false. Step 0 leads to step
    // 1 and step 1 to step 2; 0xFFFF and 0xFF00 are not step numbers but are accepted as
    // successors. The final 0 is the start step.
    writer.SetScript({{0, 0, 1, 0xFFFF}, {1, 0, 2, 0xFF00}, {5, 0, 0xFF00, 0xFF00}}, 0);
    return writer;
}

TEST(FirmwarePackageTest, EveryVersionReadsBackWhatWasWritten)
{
    for (uint16_t version = 0; version <= 7; ++version) {
        SCOPED_TRACE(version);
        CVNFPackage package;
        std::string error;
        // ASSERT, since everything below indexes into the loaded tables. The generator values are
        // passed for each version, though only those from 4 on are scrambled.
        ASSERT_TRUE(package.Load(FullPackage(version).Build(kSeed, kK, kM), TestConstants(), error)) << error;
        EXPECT_EQ(package.GetVersion(), version);
        EXPECT_STREQ(package.Text(package.GetFirstInfoText()), "Body firmware 2.1");
        EXPECT_STREQ(package.Text(package.GetSecondInfoText()), "Do not switch off");

        const auto& tests = package.GetTests();
        // The message counts as a test entry, so it sits at index 1 between the module test and
        // the EEPROM test.
        ASSERT_EQ(tests.size(), 3u);
        EXPECT_EQ(tests[0].type, 0);
        EXPECT_EQ(tests[0].module, 0x84);
        EXPECT_EQ(tests[0].testNumber, 50);
        EXPECT_EQ(tests[0].parameters[2], 3);
        EXPECT_EQ(tests[0].compareValue, 0x00010203u);
        EXPECT_EQ(tests[0].mask, 0x00FFFFFFu);
        EXPECT_EQ(tests[0].comparator, 5);
        EXPECT_EQ(tests[0].action, 1);
        EXPECT_STREQ(package.Text(tests[0].text), "Body version");
        EXPECT_STREQ(package.Text(tests[1].text), "Starting");
        EXPECT_EQ(tests[2].type, 5);
        EXPECT_EQ(tests[2].address, 0x100u);
        EXPECT_EQ(tests[2].length, 4u);
        EXPECT_EQ(tests[2].mergeMask, 0x0000FF00u);
        EXPECT_EQ(tests[2].downloadIndex, 1);

        const auto& downloads = package.GetDownloads();
        ASSERT_EQ(downloads.size(), 3u);
        EXPECT_STREQ(package.Text(downloads[0].name), "Body flash");
        EXPECT_EQ(downloads[0].totalSize, 25u);
        ASSERT_EQ(downloads[0].blocks.size(), 2u);
        EXPECT_EQ(downloads[0].blocks[0].start, 0x8000u);
        // Reading the last byte of a block checks its position and its extent together.
        EXPECT_EQ(package.BlockData(downloads[0].blocks[0])[4], 5);
        EXPECT_EQ(downloads[0].blocks[1].length, 20u);
        EXPECT_EQ(package.BlockData(downloads[0].blocks[1])[19], 0xAB);
        EXPECT_EQ(downloads[1].kind, 1);
        EXPECT_STREQ(package.Text(downloads[1].name), "");
        EXPECT_EQ(downloads[2].blocks[1].start, 61u);

        // The writer is given a script for each version, but the reader must show one from version
        // 5 on and none before.
        EXPECT_EQ(package.HasScript(), version >= 5);
        if (version >= 5) {
            ASSERT_EQ(package.GetScript().size(), 3u);
            EXPECT_EQ(package.GetScript()[1].operation, 1);
            EXPECT_EQ(package.GetScript()[1].onFalse, 0xFF00);
            EXPECT_EQ(package.GetStartStep(), 0);
        }
    }
}

TEST(FirmwarePackageTest, ScrambledPackagesNeedTheConfiguredConstants)
{
    CVNFPackage package;
    std::string error;
    // Version 4 is the first scrambled one. Empty constants must lead to a clear error and an
    // empty package, not to an attempt at reading scrambled bytes.
    EXPECT_FALSE(package.Load(FullPackage(4).Build(kSeed, kK, kM), {}, error));
    EXPECT_NE(error.find("descrambler"), std::string::npos) << error;
    EXPECT_TRUE(package.GetDownloads().empty());

    // Constants that are not the package's give garbage, which the checks refuse.
    sFirmwareDownloadConstants wrong = TestConstants();
    // The first 12 bytes are plain and still look right, so the refusal has to come from the
    // checks on the contents behind them.
    wrong.scrambleMultiplier = kK + 2;
    EXPECT_FALSE(package.Load(FullPackage(6).Build(kSeed, kK, kM), wrong, error));

    // The unscrambled versions need none.
    EXPECT_TRUE(package.Load(FullPackage(3).Build(), {}, error)) << error;
}

TEST(FirmwarePackageTest, DamagedPackagesAreRefusedWhole)
{
    using Damage = std::function<void(std::vector<uint8_t>&)>;
    // Header offset 32 holds the position of the download list, which opens with a one-byte count;
    // hence the + 1 before the first entry.
    auto list = [](const std::vector<uint8_t>& b) { return Get32(b, 32); };
    // Within a download entry the total is at 2, the name at 6 and the first block descriptor at
    // 10. A descriptor has the data position at 8 and the next descriptor at 12, 16 bytes in all.
    auto firstBlock = [&](const std::vector<uint8_t>& b) { return Get32(b, list(b) + 1 + 10); };
    struct sCase {
        const char* name;
        uint16_t version;
        Damage damage;
    };
    // Each case spoils one thing in a package that otherwise loads. Positions such as size - 8 or
    // size - 3 start inside the file but leave too little room for the whole structure, so
    // checking the start alone would not catch them. 0xFFFFFFFE as data position would wrap to a
    // small number once the length is added in 32 bits.
    const sCase cases[] = {
        {"wrong magic", 3, [](auto& b) { b[0] = 'X'; }},
        {"version 8", 3, [](auto& b) { b[4] = 8; }},
        {"cut inside the header", 3, [](auto& b) { b.resize(30); }},
        {"information text outside", 3, [](auto& b) { Set32(b, 20, static_cast<uint32_t>(b.size())); }},
        {"unterminated last text", 3,
         [](auto& b) {
             // One character is appended with no zero after it, and the second information text is
             // pointed at it, so reading it would run past the end.
             b.push_back('A');
             Set32(b, 24, static_cast<uint32_t>(b.size() - 1));
         }},
        {"test table outside", 3, [](auto& b) { Set32(b, 28, 0xFFFFFFF0u); }},
        {"test count past the end", 3, [](auto& b) { b[Get32(b, 28)] = 200; }},
        {"test entry outside", 3, [](auto& b) { Set32(b, Get32(b, 28) + 2, static_cast<uint32_t>(b.size() - 3)); }},
        {"download count past the end", 3, [&](auto& b) { b[list(b)] = 90; }},
        {"download name outside", 3, [&](auto& b) { Set32(b, list(b) + 1 + 6, 0x7FFFFFFF); }},
        {"total not the sum of the blocks", 3, [&](auto& b) { Set32(b, list(b) + 1 + 2, 26); }},
        {"block chain in a circle", 3, [&](auto& b) { Set32(b, firstBlock(b) + 12, firstBlock(b)); }},
        {"block descriptor outside", 3, [&](auto& b) { Set32(b, list(b) + 1 + 10, static_cast<uint32_t>(b.size() - 8)); }},
        {"block data wrap past 4 GiB", 3, [&](auto& b) { Set32(b, firstBlock(b) + 8, 0xFFFFFFFEu); }},
        {"extension outside", 6, [](auto& b) { Set32(b, 20, static_cast<uint32_t>(b.size() - 4)); }},
        {"script successor past the steps", 6,
         [](auto& b) {
             // In these versions header offset 20 leads to the extension, which holds the script
             // position at 16 and the start step at 20.
             uint32_t script = Get32(b, Get32(b, 20) + 16);
             // The steps begin 2 bytes into the script, and the successor for true is 2 bytes into
             // a step. 7 is refused because there are just three steps.
             b[script + 2 + 2] = 7;
         }},
        {"start step past the steps", 6, [](auto& b) { b[Get32(b, 20) + 20] = 3; }},
        {"script step names a missing download", 7,
         [](auto& b) {
             uint32_t script = Get32(b, Get32(b, 20) + 16);
             // A step takes 6 bytes, so this is the index byte of step 1, a download step. The
             // package has downloads 0 to 2, so 3 names none.
             b[script + 2 + 6 + 1] = 3;
         }},
    };
    for (const sCase& c : cases) {
        std::vector<uint8_t> bytes = FullPackage(c.version).Build(kSeed, kK, kM);
        bool scrambled = c.version >= 4;
        // The offsets apply to plain bytes. The package is therefore unscrambled, damaged and
        // scrambled again, so that the reader unscrambles it properly and meets just the intended
        // damage.
        if (scrambled)
            Rescramble(bytes);
        c.damage(bytes);
        if (scrambled)
            Rescramble(bytes);
        CVNFPackage package;
        std::string error;
        EXPECT_FALSE(package.Load(bytes, TestConstants(), error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // No table and no raw bytes may remain after a refusal, even when the damage lies behind
        // parts that were already read.
        EXPECT_TRUE(package.GetTests().empty() && package.GetDownloads().empty() && package.Bytes().empty()) << c.name;
    }

    // Damage made while writing: a test command of two bytes, an EEPROM test of a missing
    // block, and one reading more than its block holds.
    struct sWritten {
        const char* name;
        std::function<void(CPackageWriter&)> add;
    };
    const sWritten written[] = {
        {"short test command", [](CPackageWriter& w) { w.AddDownload(0x84, 2, "", {{60, {1, 2}}}); }},
        {"EEPROM test of a missing block",
         [](CPackageWriter& w) {
             // Download 0 exists but has two blocks, so block 5 is missing.
             std::vector<uint8_t> fields(24, 0);
             fields[22] = 0;
             fields[23] = 5;
             w.AddTest(5, fields);
         }},
        {"EEPROM test longer than its block",
         [](CPackageWriter& w) {
             std::vector<uint8_t> fields(24, 0);
             // Download 1 has a block of 6 bytes, so a length of 30 reaches past it.
             fields[5] = 30;  // length
             fields[22] = 1;
             w.AddTest(5, fields);
         }},
    };
    for (const sWritten& c : written) {
        // The bad entry is added to a full package that loads by itself, so the entry alone can
        // cause the refusal.
        CPackageWriter writer = FullPackage(3);
        c.add(writer);
        CVNFPackage package;
        std::string error;
        EXPECT_FALSE(package.Load(writer.Build(), {}, error)) << c.name;
    }
}

TEST(FirmwarePackageTest, BulkImageCarriesTheBlocksOfOneEntry)
{
    CVNFPackage package;
    std::string error;
    ASSERT_TRUE(package.Load(FullPackage(2).Build(), {}, error)) << error;
    const auto& flash = package.GetDownloads()[0];
    std::vector<uint8_t> image = package.BuildBulkImage(flash);
    ASSERT_EQ(image.size(), 512u);  // 25 + 2 × 16 + 48, rounded up
    // The text is 31 characters long and fills 32 bytes with its zero, so the first number follows
    // at 32.
    EXPECT_STREQ(reinterpret_cast<const char*>(image.data()), "VARNELHOLM CAMERA BULK DOWNLOAD");
    // The bytes of both blocks plus a 12-byte record header for each: 49, without the padding
    // between records.
    EXPECT_EQ(Get32(image, 32), 25u + 2 * 12);
    EXPECT_EQ(Get32(image, 36), 25u);
    EXPECT_EQ(image[40], 0);
    EXPECT_EQ(image[41], 0x84);
    EXPECT_EQ(Get32(image, 44), 48u);
    // The first record, its 5 bytes, and the next record at the following multiple of 4.
    EXPECT_EQ(Get32(image, 48), 0x8000u);
    EXPECT_EQ(Get32(image, 52), 5u);
    // The first record starts at 48, its data at 60, and the 5 bytes end at 65; the next multiple
    // of 4 is 68.
    EXPECT_EQ(Get32(image, 56), 68u);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 60, image.begin() + 65), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Get32(image, 68), 0x9000u);
    // A next position of 0 ends the chain.
    EXPECT_EQ(Get32(image, 76), 0u);
    // The second record starts at 68 and its data at 80, so the last of the 20 bytes is at 99 and
    // all from 100 on is padding.
    EXPECT_EQ(image[80 + 19], 0xAB);
    EXPECT_TRUE(std::all_of(image.begin() + 100, image.end(), [](uint8_t b) { return b == 0; }));

    EXPECT_EQ(package.BuildBulkImage(package.GetDownloads()[1])[40], 1) << "EEPROM";
}

TEST(FirmwarePackageTest, DownloadConstantsComeFromTheConfiguration)
{
    const std::string folder = std::string(std::getenv("HOME")) + "/FirmwarePackageTest.Constants";
    std::filesystem::create_directories(folder);
    struct sCase {
        const char* text;
        bool good;
        bool scramble;
    };
    // The good text mixes commas and spaces, decimal and hexadecimal, and a comment after a value.
    // The bad ones are a modulus of 0, which nothing can be reduced by, two unlock bytes where
    // three are needed, a number one past 32 bits, and an unknown name.
    const sCase cases[] = {
        {"# nothing yet\n", true, false},
        {"ScrambleMultiplier = 48271\nScrambleModulus = 0x7FFFFFFF\nFlashUnlock = 1, 2 3\nEndMarker = 0xAA 0x55\n"
         "EndAcknowledgement = 0x5A # acknowledged\n",
         true, true},
        {"ScrambleModulus = 0\n", false, false},
        {"FlashUnlock = 1 2\n", false, false},
        {"ScrambleMultiplier = 0x100000000\n", false, false},
        {"Unknown = 1\n", false, false},
    };
    for (const sCase& c : cases) {
        std::string path = folder + "/download.conf";
        lgtest::WriteFile(path, c.text);
        // New for each case, so that a value from an earlier text cannot pass for one read now.
        sFirmwareDownloadConstants constants;
        std::string error;
        EXPECT_EQ(LoadFirmwareDownloadConstants(path, constants, error), c.good) << c.text;
        // Also checked for the refused texts: a modulus of 0 must not be left behind as a set
        // value.
        EXPECT_EQ(constants.scrambleModulus.has_value(), c.scramble) << c.text;
        if (c.scramble) {
            EXPECT_EQ(*constants.scrambleModulus, kM);
            EXPECT_EQ((*constants.flashUnlock)[2], 3);
            EXPECT_EQ((*constants.endMarker)[1], 0x55);
            EXPECT_EQ(*constants.endAcknowledgement, 0x5A);
            CVNFPackage package;
            // Loading a scrambled package shows that the values read from the text really work in
            // the descrambler.
            EXPECT_TRUE(package.Load(FullPackage(5).Build(kSeed, kK, kM), constants, error)) << error;
        }
        if (!c.good) {
            EXPECT_NE(error.find("download.conf:1"), std::string::npos) << error;
        }
    }

    // The shipped configuration names none of them, and a missing file is no error.
    sFirmwareDownloadConstants shipped;
    std::string error;
    EXPECT_TRUE(LoadFirmwareDownloadConstants(std::string(std::getenv("LUMIGRADE_RESOURCES")) +
                                                  "/firmware/FirmwareDownload.conf",
                                              shipped, error));
    EXPECT_FALSE(shipped.scrambleMultiplier || shipped.scrambleModulus || shipped.flashUnlock || shipped.endMarker ||
                 shipped.endAcknowledgement);
    // The call reports success for a file that does not exist, which is the same outcome as a file
    // that sets nothing.
    EXPECT_TRUE(LoadFirmwareDownloadConstants(folder + "/absent.conf", shipped, error));
}

}  // namespace
