// Opcode lists packed by Python's struct module (big-endian, as raw files store them), read
// back into entries.
#include "core/image/DngOpcode.h"

#include "core/foundation/StreamDirectMemory.h"
#include "support/PythonStruct.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using lgtest::PackWithPython;

TEST(DngOpcode, WarpRectilinearPlanes)
{
    // N = 3: plane p holds p + 0.5, p + 1.5, ..., then the optical centre.
    std::vector<uint8_t> three = PackWithPython(
        "s.pack('>I', 2) + op(1, s.pack('>I', 3) + b''.join(s.pack('>6d', *[p + k + 0.5 for k in range(6)]) "
        "for p in range(3)) + s.pack('>2d', 0.5, 0.5)) + op(1, s.pack('>I', 2) + s.pack('>12d', *range(12)))");
    std::vector<sDngOpcode> list = sDngOpcode::ReadList(three.data(), three.size());
    ASSERT_EQ(list.size(), 2u);
    const sDngOpcode& rgb = list[0];
    EXPECT_EQ(rgb.fOpcodeId, 1u);
    EXPECT_EQ(rgb.fDngVersion, 0x01030000u);
    EXPECT_EQ(rgb.fFlags, 1u);
    EXPECT_EQ(rgb.fParameters.size(), 4u + 3 * 48 + 16);
    ASSERT_EQ(rgb.fCoefficientSets.size(), 3u);
    EXPECT_EQ(CopyModelCoefficients(rgb, 1), (std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5, 6.5}));
    EXPECT_TRUE(CopyModelCoefficients(rgb, 3).empty());

    // N = 2 is not a plane count the corrections use: the bytes stay, no sets.
    const sDngOpcode& two = list[1];
    EXPECT_TRUE(two.fCoefficientSets.empty());
    EXPECT_EQ(two.fParameters.size(), 4u + 96);
    for (size_t i : {0u, 1u, 2u})
        EXPECT_TRUE(CopyModelCoefficients(two, i).empty());
}

TEST(DngOpcode, GainMapsAndOtherOpcodes)
{
    const std::string header = "s.pack('>10I', 10, 20, 110, 220, 0, 1, 2, 3, 2, 3) + s.pack('>4d', 0.25, 0.5, 0.0, 1.0)";
    std::vector<uint8_t> bytes = PackWithPython("s.pack('>I', 4) + op(9, " + header + " + s.pack('>I', 1) + s.pack('>6f', 1, 1.5, 2, 2.5, 3, 3.5))"
                                      " + op(9, " + header + " + s.pack('>I', 0))"
                                      " + op(3, s.pack('>7d', 0.1, 0.2, 0.3, 0.4, 0.5, 0.5, 0.5))"
                                      " + op(4, b'\\x01\\x02\\x03')");
    std::vector<sDngOpcode> list = sDngOpcode::ReadList(bytes.data(), bytes.size());
    ASSERT_EQ(list.size(), 4u);
    const sDngOpcode& gain = list[0];
    EXPECT_EQ(gain.fArea, CXRect(20, 10, 220, 110));
    EXPECT_EQ(gain.fPlanes, 1);
    EXPECT_EQ(gain.fRowPitch, 2);
    EXPECT_EQ(gain.fColumnPitch, 3);
    EXPECT_EQ(gain.fMapPointsV, 2);
    EXPECT_EQ(gain.fMapPointsH, 3);
    EXPECT_EQ(gain.fMapSpacingV, 0.25);
    EXPECT_EQ(gain.fMapOriginH, 1.0);
    EXPECT_EQ(gain.fGains, (std::vector<float>{1, 1.5, 2, 2.5, 3, 3.5}));
    EXPECT_TRUE(list[1].fGains.empty());
    EXPECT_EQ(list[1].fMapPlanes, 0);
    ASSERT_EQ(list[2].fCoefficientSets.size(), 1u);
    EXPECT_EQ(list[2].fCoefficientSets[0], (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));
    EXPECT_EQ(list[3].fParameters, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(list[3].fCoefficientSets.empty());
    EXPECT_EQ(list[3].fRowPitch, 1);

    EXPECT_TRUE(sDngOpcode::ReadList(PackWithPython("s.pack('>I', 0)").data(), 4).empty());
}

TEST(DngOpcode, DamagedLists)
{
    // A warp block cut after two values: the rest of the set reads as zeros.
    std::vector<uint8_t> cut = PackWithPython("s.pack('>I', 1) + op(1, s.pack('>I', 1) + s.pack('>2d', 7.0, 8.0))");
    std::vector<sDngOpcode> list = sDngOpcode::ReadList(cut.data(), cut.size());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(CopyModelCoefficients(list[0], 0), (std::vector<double>{7, 8, 0, 0, 0, 0}));

    // A gain map that claims 65536 x 65536 x 2 gains in a few bytes gets none.
    std::vector<uint8_t> huge = PackWithPython("s.pack('>I', 1) + op(9, s.pack('>10I', 0, 0, 1, 1, 0, 1, 1, 1, 65536, 65536)"
                                     " + s.pack('>4d', 0, 0, 0, 0) + s.pack('>I', 2) + s.pack('>2f', 1, 2))");
    list = sDngOpcode::ReadList(huge.data(), huge.size());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].fGains.empty());
    EXPECT_TRUE(lgtest::LogContains("GainMap of 65536 x 65536 x 2 gains in 8 bytes"));

    struct sCase {
        const char* expression;
        size_t entries;
    } cases[] = {
        {"s.pack('>I', 2) + op(4, b'abcd')", 1},                  // the second opcode is missing
        {"s.pack('>I', 1) + s.pack('>IIII', 4, 0, 0, 100) + b'ab'", 0},  // parameters past the end
        {"s.pack('>I', 0xFFFFFFFF) + op(4, b'')", 1},              // a count the bytes cannot hold
        {"s.pack('>I', 1) + s.pack('>III', 4, 0, 0)", 0},         // a header cut off
    };
    for (const sCase& c : cases) {
        std::vector<uint8_t> bytes = PackWithPython(c.expression);
        EXPECT_EQ(sDngOpcode::ReadList(bytes.data(), bytes.size()).size(), c.entries) << c.expression;
    }
    EXPECT_TRUE(sDngOpcode::ReadList(nullptr, 0).empty());

    // Read on its own, from a stream set for big-endian data.
    std::vector<uint8_t> one = PackWithPython("op(3, s.pack('>5d', 1, 2, 3, 4, 5))");
    CStreamDirectMemory stream(one.data(), one.size());
    stream.SetSwap(true);
    sDngOpcode entry;
    ASSERT_TRUE(entry.Read(stream));
    EXPECT_EQ(CopyModelCoefficients(entry, 0), (std::vector<double>{1, 2, 3, 4, 5}));
}

}  // namespace
