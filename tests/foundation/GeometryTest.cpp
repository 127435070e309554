/*
 * Checks rectangles and points by value: their arithmetic, what counts as inside, how they are
 * stored, and where a point lands when its image is turned. The stored forms differ: the plain
 * stream carries no coordinates, while the keyed form carries each of them through a key coder.
 * The keyed round trips write one object and read into a fresh one, so a lost non-zero member
 * shows up.
 */
#include "core/foundation/Geometry.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"

#include <gtest/gtest.h>

namespace {

TEST(Geometry, RectangleArithmetic)
{
    // The minimum size grows both sides by half the shortfall, rounded up, and then clips: 13 on a
    // width of 10 lacks 3, so each side moves 2 and the result is 14 wide. A minimum of 10 on 0..4
    // would give -3..7, which the bounds cut to 0..6.
    struct {
        const char* name;
        CXRect got;
        CXRect expected;
    } const cases[] = {
        {"times 1.5 rounds each edge half away from zero", CXRect(1, -3, 5, 7) * 1.5, CXRect(2, -5, 8, 11)},
        {"divide by 2", CXRect(3, 3, 9, 9) / 2, CXRect(2, 2, 5, 5)},
        {"intersection", CXRect(CXRect(0, 0, 10, 10), CXRect(5, -5, 20, 8)), CXRect(5, 0, 10, 8)},
        {"disjoint intersection is not normalised", CXRect(CXRect(0, 0, 2, 2), CXRect(5, 5, 6, 6)),
         CXRect(5, 5, 2, 2)},
        {"offset", [] { CXRect r(1, 2, 3, 4); r.Offset(10, -1); return r; }(), CXRect(11, 1, 13, 3)},
        {"negative inset grows", [] { CXRect r(5, 5, 10, 10); r.Inset(-2, 1); return r; }(), CXRect(3, 6, 12, 9)},
        {"minimum 13x10", [] { CXRect r(10, 10, 20, 20); r.EnsureMinimumSize(13, 10, {0, 0, 100, 100}); return r; }(),
         CXRect(8, 10, 22, 20)},
        {"minimum 12 wide", [] { CXRect r(10, 10, 20, 20); r.EnsureMinimumSize(12, 10, {0, 0, 100, 100}); return r; }(),
         CXRect(9, 10, 21, 20)},
        {"minimum clipped to bounds", [] { CXRect r(0, 0, 4, 4); r.EnsureMinimumSize(10, 4, {0, 0, 6, 6}); return r; }(),
         CXRect(0, 0, 6, 4)},
        {"in-place intersect", [] { CXRect r(0, 0, 10, 10); r &= CXRect(2, 2, 4, 4); return r; }(), CXRect(2, 2, 4, 4)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name << ": " << c.got.ToString();
}

TEST(Geometry, ContainmentIsRightAndBottomExclusive)
{
    CXRect r(0, 0, 10, 5);
    EXPECT_TRUE(r.Contains(0, 0));
    EXPECT_TRUE(r.Contains(CXPoint(9, 4)));
    EXPECT_FALSE(r.Contains(10, 0));
    EXPECT_FALSE(r.Contains(0, 5));
    EXPECT_TRUE(r.Contains(r));
    EXPECT_FALSE(r.Contains(CXRect(0, 0, 11, 5)));
    // Intersecting takes the larger left and top and the smaller right and bottom, here 5, 5, 2,
    // 2. Both extents are negative, so the area comes out positive; IsEmpty is what detects this
    // case.
    CXRect disjoint(CXRect(0, 0, 2, 2), CXRect(5, 5, 6, 6));
    EXPECT_TRUE(disjoint.IsEmpty());
    EXPECT_EQ(disjoint.GetArea(), 9);  // (2-5) x (2-5)
    EXPECT_EQ(CXRect(0, 0, 3, 4).GetArea(), 12);
    EXPECT_EQ(CXRect(-1, 2, 3, 4).ToShortString(), "L-1T2R3B4");
    EXPECT_EQ(CXRect(-1, 2, 3, 4).ToString(), "Left: -1 Top: 2 Right: 3 Bottom: 4");
}

TEST(Geometry, StreamFormIsTheVersionByteAlone)
{
    CXRect r(1, 2, 3, 4);
    CStreamDirectMemory s(nullptr, 16);
    r.Write(s);
    ASSERT_EQ(s.GetPosition(), 1u);
    EXPECT_EQ(s.GetData()[0], 1);
    s.SetPosition(0);
    EXPECT_TRUE(r.Read(s));
    EXPECT_EQ(r, CXRect(1, 2, 3, 4));
}

TEST(Geometry, KeyedForms)
{
    CKeyCoderMac coder;
    CXRect r(1, 2, 3, 4);
    r.WriteKeys(coder);
    EXPECT_EQ(coder.GetKeys(), (std::vector<std::string>{"Bottom", "Left", "Right", "Top", "streamableVersion"}));
    EXPECT_EQ(coder.GetValueType("Left"), 0);
    CXRect back;
    back.ReadKeys(coder);
    EXPECT_EQ(back, r);

    CXPoint p(-5, 6);
    CKeyCoderMac pc;
    p.WriteKeys(pc);
    CXPoint pb;
    pb.ReadKeys(pc);
    EXPECT_EQ(pb, p);

    CTemplateRect<int> ir(7, 0, 0, 0);
    CKeyCoderMac ic;
    ir.WriteKeys(ic);
    EXPECT_EQ(ic.GetValueType("Left"), 1);
    EXPECT_EQ(ic.GetDouble("Left"), 7.0);
    // The int rectangle is stored as reals, so a stored fraction is cut toward zero on reading:
    // 7.9 gives 7 and -7.9 gives -7.
    for (double stored : {7.9, -7.9}) {
        ic.SetDouble("Left", stored);
        CTemplateRect<int> read;
        read.ReadKeys(ic);
        EXPECT_EQ(read.left, static_cast<int>(stored));
    }
    CTemplatePoint<float> fp(0.25f, -1.5f);
    CKeyCoderMac fc;
    fp.WriteKeys(fc);
    CTemplatePoint<float> fb;
    fb.ReadKeys(fc);
    EXPECT_EQ(fb.x, 0.25f);
    EXPECT_EQ(fb.y, -1.5f);
}

// A point of a 100 x 60 image turned by (360 - angle) mod 360; angles that leave no quarter
// turn keep it, and the remainder is C++'s (450 gives -90, which is no quarter turn).
TEST(Geometry, RotatePointInImage)
{
    // The quarter turns use the unturned sizes: 90 gives (100 - 20, 10), 180 gives (100 - 10, 60 -
    // 20) and 270 gives (20, 60 - 10). For -90 the turn is 450 mod 360 = 90, the same as for 270.
    struct sCase {
        int32_t angle;
        double x, y;
    } const cases[] = {
        {0, 10, 20}, {90, 80, 10}, {180, 90, 40}, {270, 20, 50}, {-90, 20, 50}, {360, 10, 20}, {450, 10, 20}, {45, 10, 20},
    };
    for (const auto& c : cases) {
        CTemplatePoint<double> p(10, 20);
        RotatePointInImage(p, c.angle, 100, 60);
        EXPECT_EQ(p.x, c.x) << c.angle;
        EXPECT_EQ(p.y, c.y) << c.angle;
    }
}


}  // namespace
