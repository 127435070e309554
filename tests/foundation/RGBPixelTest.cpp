/*
 * Checks the 16-bit arithmetic of a pixel, its keyed form and its stream form. The keyed form is
 * read both by an outside property list parser and by ReadKeys, so the key names and values are
 * not judged by the class alone.
 */
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/RGBPixel.h"
#include "core/foundation/StreamDirectMemory.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RGBPixel, ArithmeticWrapsPerComponent)
{
    // Each component wraps by itself at 65536, with no carry into its neighbour: 65000 + 1000 =
    // 66000, which leaves 464. An added number is cut the same way, so 65537 acts as 1.
    struct sCase {
        const char* name;
        CRGBPixel got;
        CRGBPixel want;
    } const cases[] = {
        {"+= 1", [] { CRGBPixel p(65535, 1, 0); p += 1; return p; }(), {0, 2, 1}},
        {"-= 1", [] { CRGBPixel p; p -= 1; return p; }(), {65535, 65535, 65535}},
        {"+= 65537 is += 1", [] { CRGBPixel p(1, 2, 3); p += 65537; return p; }(), {2, 3, 4}},
        {"+= pixel", [] { CRGBPixel p(65000, 10, 0); p += CRGBPixel(1000, 5, 7); return p; }(), {464, 15, 7}},
        {"-= pixel", [] { CRGBPixel p(0, 10, 7); p -= CRGBPixel(1, 11, 7); return p; }(), {65535, 65535, 0}},
        {"from a record", CRGBPixel(CRGBPixel::sRGB16{7, 8, 9}), {7, 8, 9}},
        {"from an array", [] { const uint16_t v[3] = {4, 5, 6}; return CRGBPixel(v); }(), {4, 5, 6}},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.r << " " << c.got.g << " " << c.got.b;
    CRGBPixel p(1, 2, 3);
    EXPECT_EQ(p.GetChannel(0), &p.r);
    EXPECT_EQ(p.GetChannel(2), &p.b);
    EXPECT_EQ(p.GetChannel(3), nullptr);
    EXPECT_EQ(p.GetChannel(-1), nullptr);
}

TEST(RGBPixel, KeyedFormHoldsExactlyRGB)
{
    lgtest::TempFolder tmp;
    CRGBPixel grey(3200, 3200, 63736);
    CKeyCoderMac coder;
    EXPECT_EQ(grey.WriteKeys(coder), 0);
    CStreamDirectMemory xml(nullptr, 256);
    ASSERT_EQ(coder.WriteToStream(xml, false), 0);
    lgtest::WriteFile(tmp / "pixel.plist",
                      std::string(reinterpret_cast<const char*>(xml.GetData()), static_cast<size_t>(xml.GetPosition())));
    // Printing the sorted items of the whole dictionary also shows that there are no keys besides
    // R, G and B.
    auto r = lgtest::RunCommand("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                "print(sorted(d.items()))\" " + (tmp / "pixel.plist"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "[('B', 63736), ('G', 3200), ('R', 3200)]\n");

    CRGBPixel back(1, 1, 1);
    EXPECT_EQ(back.ReadKeys(coder), 0);
    EXPECT_EQ(back, grey);
    // Missing keys are no error, but they set the components to 0 instead of keeping the old
    // values.
    CKeyCoderMac empty;
    EXPECT_EQ(back.ReadKeys(empty), 0);
    EXPECT_EQ(back, CRGBPixel(0, 0, 0));
    // Only the low 16 bits of a stored value count.
    CKeyCoderMac wide;
    // 65541 leaves 5 and -1 leaves 65535; B is not stored and becomes 0.
    wide.SetInt("R", 65536 + 5);
    wide.SetInt("G", -1);
    back.ReadKeys(wide);
    EXPECT_EQ(back, CRGBPixel(5, 65535, 0));
}

TEST(RGBPixel, StreamFormIsTheVersionByte)
{
    CRGBPixel p(1, 2, 3);
    CStreamDirectMemory s(nullptr, 16);
    p.Write(s);
    // Only one byte is written, so the components cannot be recovered from the stream form.
    ASSERT_EQ(s.GetPosition(), 1u);
    EXPECT_EQ(s.GetData()[0], 1);
}

}  // namespace
