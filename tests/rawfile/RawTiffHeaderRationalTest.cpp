// Rational and real-valued tags of the raw capture header: how reals become fractions, the
// packed rationals of camera values, and the readers, checked against exiftool's reading of
// a directory written in both byte orders.

#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"

#include "core/foundation/StreamDirectMemory.h"
#include "rawfile/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace TiffTest;

namespace {

// Puts reals and fractions into a CRawTiffHeader through its setters, looks at the stored words,
// then reads them back through the getters. Tables of inputs and expected terms drive most tests,
// with a new header per case so that no entry is left over from the one before. SetWords builds
// entries from raw words, which lets the readers be checked apart from the setters that choose
// fractions. WriteMainIfd turns IFD0 into file bytes, and the parameterized test at the end runs
// exiftool and the header's own reader over them in both byte orders.
constexpr int32_t kRational = 5, kSRational = 10, kFloat = 11, kDouble = 12;

// The first numerator and denominator stored in the entry, as written (unsigned words).
std::pair<uint32_t, uint32_t> StoredPair(const CRawTiffHeader& header, int32_t slot, uint32_t tag, uint32_t i = 0)
{
    const CRawTiffTag* entry = header.GetTag(slot, tag);
    // An entry whose value lies in the entry itself has no data, and gives {0, 0} like a missing
    // one. No expected pair has a zero denominator, so the comparison in the test then fails
    // instead of reading through null.
    if (entry == nullptr || entry->data == nullptr)
        return {0, 0};
    uint32_t words[2];
    // A rational takes 8 bytes, the numerator word and then the denominator word, so element i
    // starts at 8 * i. Copying the bytes asks nothing of the alignment of the data.
    std::memcpy(words, static_cast<const uint8_t*>(entry->data) + 8 * i, 8);
    return {words[0], words[1]};
}

// Expected terms are x times the denominator, cut toward zero: 0.7 * 16384 = 11468.8 is stored as
// 11468, and -0.7 as -11468. The denominator shrinks when the numerator would not fit: 200000 *
// 16384 = 3276800000 passes the signed limit, so 8192 is used and gives 1638400000. Values out of
// range are clamped over 1, such as 5e9 to 4294967295. NaN, a negative value for RATIONAL and a
// type that holds no reals are refused.
TEST(RawTiffHeaderRational, SetMultiDoubleTagChoosesFractions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double x;
        int32_t type;
        bool ok;
        int64_t numerator;
        uint32_t denominator;
    } cases[] = {
        {0.5, kRational, true, 16384, 32768},
        {0.7, kRational, true, 11468, 16384},
        {1.5, kRational, true, 24576, 16384},
        {1.1, kRational, true, 1181116006, 1u << 30},
        {-0.5, kRational, false, 0, 0},
        {-0.7, kSRational, true, -11468, 16384},
        {-0.25, kSRational, true, -16384, 65536},
        {0.0, kRational, true, 0, 16384},
        {1e-12, kRational, true, 0, 1u << 30},
        {200000, kSRational, true, 1638400000, 8192},
        {3e9, kSRational, true, 2147483647, 1},
        {-3e9, kSRational, true, -2147483648LL, 1},
        {inf, kSRational, true, 2147483647, 1},
        {3e9, kRational, true, 3000000000LL, 1},
        {5e9, kRational, true, 4294967295LL, 1},
        {nan, kSRational, false, 0, 0},
        {1.0, 4, false, 0, 0},
    };
    for (const auto& c : cases) {
        CRawTiffHeader header;
        ASSERT_EQ(header.SetMultiDoubleTag(kMakerNoteIfd, 100, &c.x, 1, c.type), c.ok) << c.x;
        if (!c.ok) {
            // A refused value must leave no entry behind, not even an empty one.
            EXPECT_EQ(header.GetTag(kMakerNoteIfd, 100), nullptr) << c.x;
            continue;
        }
        const CRawTiffTag* entry = header.GetTag(kMakerNoteIfd, 100);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->type, c.type);
        EXPECT_TRUE(entry->ownsData);
        auto [n, d] = StoredPair(header, kMakerNoteIfd, 100);
        // StoredPair returns unsigned words, so an SRATIONAL numerator has to pass through int32_t
        // before it is widened. The word 4294955828 then becomes -11468; widened directly it would
        // stay a large positive number.
        EXPECT_EQ(c.type == kSRational ? int64_t(int32_t(n)) : int64_t(n), c.numerator) << c.x;
        EXPECT_EQ(d, c.denominator) << c.x;
    }
}

// Type 7 leaves the choice of type to the values: RATIONAL when none is negative, SRATIONAL as
// soon as one is, as with the -3 in mixed. The other calls name their type, and the table below
// reads tags 200 to 205 back through one getter whatever type they were stored with.
TEST(RawTiffHeaderRational, SetMultiDoubleTagTypesAndArrays)
{
    CRawTiffHeader header;
    const double positive[] = {0.5, 2, 0.625};
    const double mixed[] = {1.25, -3, 0.75};
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 200, positive, 3, 7));
    EXPECT_EQ(header.GetTag(kRawIfd, 200)->type, kRational);
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 201, mixed, 3, 7));
    EXPECT_EQ(header.GetTag(kRawIfd, 201)->type, kSRational);
    // Three floats take 12 bytes and need an array. The single float of the next call takes 4 and
    // fits the value field of the entry, so its data stays null.
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 202, mixed, 3, kFloat));
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 203, mixed, 1, kFloat));
    EXPECT_EQ(header.GetTag(kRawIfd, 203)->data, nullptr) << "one float lies in the entry";
    const double third = 1.0 / 3;
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 204, &third, 1, kDouble));
    const double huge = 1e300;
    // 1e300 is beyond the range of a float. The call still succeeds, and the value reads back as
    // infinity.
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 205, &huge, 1, kFloat));
    EXPECT_FALSE(header.SetMultiDoubleTag(6, 200, positive, 3, kRational)) << "slot 6 is not used";
    // A count of 0 is accepted together with a null pointer and leaves an entry with no values.
    ASSERT_TRUE(header.SetMultiDoubleTag(kRawIfd, 206, nullptr, 0, kRational));
    EXPECT_EQ(header.GetTag(kRawIfd, 206)->count, 0u);

    struct {
        uint32_t tag;
        std::vector<double> expected;
    } reads[] = {{200, {0.5, 2, 0.625}}, {201, {1.25, -3, 0.75}}, {202, {1.25, -3, 0.75}},
                 {203, {1.25}},          {204, {third}},          {205, {std::numeric_limits<double>::infinity()}}};
    for (const auto& r : reads) {
        double values[4] = {0, 0, 0, 0};
        // The count goes in as the room in values and comes back as the number of elements, so it
        // must be set again before each call.
        uint32_t count = 4;
        ASSERT_TRUE(header.GetMultiDoubleTag(kRawIfd, r.tag, values, &count)) << r.tag;
        ASSERT_EQ(count, r.expected.size()) << r.tag;
        for (size_t i = 0; i < count; ++i)
            EXPECT_DOUBLE_EQ(values[i], r.expected[i]) << r.tag << "[" << i << "]";
    }
}

TEST(RawTiffHeaderRational, SetDoubleTagFindsTheNearestSRational)
{
    struct {
        double x;
        bool ok;
        int32_t numerator;
        int32_t denominator;
    } cases[] = {
        {0.5, true, 1, 2},
        {1e-11, true, 0, 1},
        {-1.2e-10, true, 0, 1},
        {3e9, false, 0, 0},
        {-2.75, true, -11, 4},
        {1.0 / 3, true, 1, 3},
        // No small denominator is exact; the closest power of two is refined to e / x.
        {0.01, true, 5368709, 536870900},
        {1e-9, true, 1, 1000000000},
        {2147483647.4, true, 2147483647, 1},
        {-2147483648.0, true, INT32_MIN, 1},
        // Within the range the Part names but past the signed 32-bit numerator.
        {2147483680.0, false, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
    };
    for (const auto& c : cases) {
        CRawTiffHeader header;
        ASSERT_EQ(header.SetDoubleTag(kExifIfd, 37380, c.x), c.ok) << c.x;
        if (!c.ok)
            continue;
        EXPECT_EQ(header.GetTag(kExifIfd, 37380)->type, kSRational);
        int64_t n = 0, d = 0;
        // The terms come back as stored: 5368709/536870900 equals 1/100 exactly, yet is expected
        // unreduced.
        ASSERT_TRUE(header.GetRationalTag(kExifIfd, 37380, n, d));
        EXPECT_EQ(n, c.numerator) << c.x;
        EXPECT_EQ(d, c.denominator) << c.x;
    }
    // A value without a short fraction still comes close.
    CRawTiffHeader header;
    ASSERT_TRUE(header.SetDoubleTag(kExifIfd, 37380, M_PI));
    double back = 0;
    ASSERT_TRUE(header.GetDoubleTag(kExifIfd, 37380, back));
    EXPECT_NEAR(back, M_PI, 1e-9);
}

// An exact quotient in either direction gives the short form, so 8/4 becomes 2/1 and 1/3 stays.
// Other fractions may be scaled up instead of down: 6/4 becomes 32766/21844, both terms multiplied
// by 5461. The sign ends up on the numerator, as 6/-4 shows, and a zero denominator leaves the
// pair as it was.
TEST(RawTiffHeaderRational, ApproximateFraction)
{
    struct {
        int64_t n, d, expectedN, expectedD;
    } cases[] = {
        {8, 4, 2, 1},
        {6, 4, 32766, 21844},
        {1000000, 300000, 32760, 9828},
        {5, 4, 5, 4},
        {-6, 4, -32766, 21844},
        {6, -4, -32766, 21844},
        {100000, 1, 100000, 1},       // exact quotients keep their size
        {70001, 2, 70001, 2},         // above 32767 and not exact: unchanged
        {3, 7, 14043, 32767},         // below 1: through the reciprocal
        {1, 3, 1, 3},
        {32768, 32767, 32767, 32767}, // too close to 1 for any candidate
        {7, 0, 7, 0},
        {0, 5, 0, 1},
    };
    for (const auto& c : cases) {
        // ApproximateFraction changes both arguments in place. Working on copies keeps the input
        // terms for the failure messages.
        int64_t n = c.n, d = c.d;
        ApproximateFraction(n, d);
        EXPECT_EQ(n, c.expectedN) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.expectedD) << c.n << "/" << c.d;
    }
    // Whatever the fraction, an inexact result keeps both terms below 32768 and comes close.
    for (int64_t n : {123457, 999999, 40001, 65537, 3000001}) {
        for (int64_t d : {7, 13, 99, 1024, 40000, 99991}) {
            // Two kinds of fraction may keep large terms and are left out: exact quotients, such
            // as 999999/99 = 10101, and quotients above 32767, such as 3000001/7, whose numerator
            // could not stay below 32768.
            if (n % d == 0 || double(n) / double(d) > 32767)
                continue;
            int64_t p = n, q = d;
            ApproximateFraction(p, q);
            EXPECT_LT(p, 32768) << n << "/" << d;
            EXPECT_LT(q, 32768) << n << "/" << d;
            // The tolerance is multiplied by the quotient and so is a relative one: 123457/7 is
            // about 17636.7 and may be off by about 3.5.
            EXPECT_NEAR(double(p) / double(q), double(n) / double(d), 2e-4 * double(n) / double(d)) << n << "/" << d;
        }
    }
}

// A header holding one entry of the given type and 32-bit words.
void SetWords(CRawTiffHeader& header, uint32_t tag, int32_t type, std::vector<uint32_t> words)
{
    uint32_t size = CRawTiffTag::TypeSize(type);
    // The count follows from the bytes. Two words make one RATIONAL, but a single word of SHORT
    // makes two values: {7} is stored as 7 and 0.
    uint32_t count = uint32_t(words.size() * 4 / size);
    // Up to 4 bytes lie in the entry itself. Anything longer goes in as an array, and the header
    // must copy it, since words is gone when this function returns.
    if (count * size <= 4)
        header.SetTag(kExifIfd, tag, type, count, words.empty() ? 0 : words[0], nullptr, false);
    else
        header.SetTag(kExifIfd, tag, type, count, 0, words.data(), true);
}

// A packed rational can be read if its terms fit a signed 16-bit numerator and an unsigned 16-bit
// denominator, if need be after ApproximateFraction has shortened them. 3/70000 becomes 1/23333,
// as 70000 / 3 = 23333.3. 1/70000 has nothing left to shorten and fails, and so does 196605/3,
// whose quotient 65535 is whole but above 32767.
TEST(RawTiffHeaderRational, PackedRationals)
{
    // The numerator goes in the high half and the denominator in the low half: packed(1, 125) is
    // 0x0001007D and packed(-1, 3) is 0xFFFF0003. The casts through unsigned types keep the sign
    // bits of the numerator out of the shift. The denominator must stay below 65536, or it would
    // run into the numerator.
    auto packed = [](int32_t n, uint32_t d) { return int32_t(uint32_t(uint16_t(int16_t(n))) << 16 | d); };
    struct {
        const char* name;
        int32_t type;
        std::vector<uint32_t> words;
        bool ok;
        int32_t expected;
    } cases[] = {
        {"200000/2", kRational, {200000, 2}, false, 0},
        {"1/125", kRational, {1, 125}, true, packed(1, 125)},
        {"7/3", kRational, {7, 3}, true, packed(7, 3)},
        {"80000/1000", kRational, {80000, 1000}, true, packed(80, 1)},
        // The numerator does not fit the signed half: reduced, not read back as negative.
        {"45000/1000", kRational, {45000, 1000}, true, packed(45, 1)},
        {"196605/3", kRational, {196605, 3}, false, 0},
        {"1/70000", kRational, {1, 70000}, false, 0},
        {"3/70000", kRational, {3, 70000}, true, packed(1, 23333)},
        {"5/0", kRational, {5, 0}, true, packed(5, 0)},
        {"0/70000", kRational, {0, 70000}, true, packed(0, 1)},
        {"-1/3", kSRational, {uint32_t(-1), 3}, true, packed(-1, 3)},
        {"1/-3", kSRational, {1, uint32_t(-3)}, true, packed(-1, 3)},
        {"-6/4", kSRational, {uint32_t(-6), 4}, true, packed(-32766, 21844)},
        {"-2/30000", kSRational, {uint32_t(-2), 30000}, true, packed(-1, 15000)},
        {"-2/300000", kSRational, {uint32_t(-2), 300000}, false, 0},
        {"SHORT 50", 3, {50}, true, packed(50, 1)},
        {"LONG 40000", 4, {40000}, false, 0},  // exact, but past the signed half
    };
    for (const auto& c : cases) {
        CRawTiffHeader header;
        SetWords(header, 33434, c.type, c.words);
        int32_t value = 12345;
        ASSERT_EQ(header.GetPackedRationalTag(kExifIfd, 33434, value), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(uint32_t(value), uint32_t(c.expected)) << c.name << " gives " << (value >> 16) << "/"
                                                             << (value & 0xFFFF);
        }
    }
    // A header without any IFD gives false, the same as one without the tag.
    CRawTiffHeader empty;
    int32_t value = 0;
    EXPECT_FALSE(empty.GetPackedRationalTag(kExifIfd, 33434, value));

    // Packed values written as tags and read back.
    for (int32_t p : {packed(-1, 3), packed(56, 10), packed(1, 8000), packed(32767, 1), packed(-300, 7)}) {
        CRawTiffHeader header;
        ASSERT_TRUE(header.SetPackedRationalTag(kExifIfd, 33437, p));
        // The top bit of the packed word is the sign bit of the numerator, so p < 0 picks out the
        // fractions that need SRATIONAL.
        EXPECT_EQ(header.GetTag(kExifIfd, 33437)->type, p < 0 ? kSRational : kRational);
        int64_t n = 0, d = 0;
        ASSERT_TRUE(header.GetRationalTag(kExifIfd, 33437, n, d));
        // The setter stores the two halves unreduced: 56/10 stays 56/10 and does not become 28/5.
        EXPECT_EQ(n, int16_t(uint32_t(p) >> 16));
        EXPECT_EQ(d, int64_t(uint32_t(p) & 0xFFFF));
        // Negative values are reduced again on reading: the value survives, not its terms.
        int32_t back = 0;
        ASSERT_TRUE(header.GetPackedRationalTag(kExifIfd, 33437, back));
        // Compares quotients, not words, because a negative pair may come back with other terms,
        // in the way -6/4 above comes back as -32766/21844.
        auto value = [](int32_t v) { return double(int16_t(uint32_t(v) >> 16)) / double(uint32_t(v) & 0xFFFF); };
        EXPECT_DOUBLE_EQ(value(back), value(p));
        if (p >= 0) {
            EXPECT_EQ(back, p);
        }
    }
}

// Each tag holds another type or edge case: 4 has a zero denominator, 7 a numerator above the
// signed range, 8 a bad element between two good ones, and 9 four SHORTs packed into two words as
// 1, 2, 3, 0. The single-value, rational and multi-value getters then run over the same entries.
TEST(RawTiffHeaderRational, Readers)
{
    CRawTiffHeader header;
    float f = 2.5f;
    uint32_t bits;
    // A float in the entry is stored as its bit pattern. Assigning f to the word would convert it
    // to the integer 2.
    std::memcpy(&bits, &f, 4);
    header.SetTag(kExifIfd, 1, kFloat, 1, bits, nullptr, false);
    double d = -7.125;
    header.SetTag(kExifIfd, 2, kDouble, 1, 0, &d, true);
    SetWords(header, 3, kRational, {3, 4});
    SetWords(header, 4, kRational, {3, 0});
    SetWords(header, 5, kSRational, {1, uint32_t(-2)});
    SetWords(header, 6, 3, {7});
    SetWords(header, 7, kRational, {4000000000u, 1});
    SetWords(header, 8, kRational, {1, 2, 3, 0, 5, 4});
    SetWords(header, 9, 3, {0x00020001, 0x00000003});
    float three[3] = {1.5f, -2, 4};
    header.SetTag(kExifIfd, 10, kFloat, 3, 0, three, true);
    header.SetStringTag(kExifIfd, 11, "text");

    struct {
        uint32_t tag;
        bool ok;
        double value;
    } singles[] = {{1, true, 2.5}, {2, true, -7.125}, {3, true, 0.75}, {4, false, 0}, {5, true, -0.5},
                   {6, true, 7},   {7, true, 4e9},    {11, false, 0},  {99, false, 0}};
    for (const auto& s : singles) {
        // 111 marks the output, so that the check below proves a failed call leaves it untouched.
        double out = 111;
        EXPECT_EQ(header.GetDoubleTag(kExifIfd, s.tag, out), s.ok) << s.tag;
        EXPECT_DOUBLE_EQ(out, s.ok ? s.value : 111) << s.tag;
    }
    int64_t n = 0, den = 0;
    ASSERT_TRUE(header.GetRationalTag(kExifIfd, 7, n, den));
    EXPECT_EQ(n, 4000000000LL) << "RATIONAL terms are unsigned";
    // An integer entry is read as a fraction over 1. SetWords stored two SHORTs here, and the
    // first one is taken.
    ASSERT_TRUE(header.GetRationalTag(kExifIfd, 6, n, den));
    EXPECT_EQ(n, 7);
    EXPECT_EQ(den, 1);

    // Element by element: the zero denominator fails the call and leaves its element.
    double values[5] = {-1, -1, -1, -1, -1};
    uint32_t count = 5;
    EXPECT_FALSE(header.GetMultiDoubleTag(kExifIfd, 8, values, &count));
    // The count is set even though the call failed, so a caller can't take a count of 3 as a sign
    // of three good values. The fourth slot lies past the count and keeps its -1.
    EXPECT_EQ(count, 3u);
    EXPECT_DOUBLE_EQ(values[0], 0.5);
    EXPECT_DOUBLE_EQ(values[1], -1);
    EXPECT_DOUBLE_EQ(values[2], 1.25);
    EXPECT_DOUBLE_EQ(values[3], -1);
    count = 1;
    EXPECT_TRUE(header.GetMultiDoubleTag(kExifIfd, 8, values, &count)) << "the first element alone is sound";
    EXPECT_EQ(count, 1u);
    // FLOAT and DOUBLE only when all values fit.
    count = 2;
    // Room for two of the three floats fails outright, whereas the rationals above were read up to
    // the capacity given.
    EXPECT_FALSE(header.GetMultiDoubleTag(kExifIfd, 10, values, &count));
    count = 3;
    ASSERT_TRUE(header.GetMultiDoubleTag(kExifIfd, 10, values, &count));
    EXPECT_DOUBLE_EQ(values[1], -2);
    // Integers through the integer rule.
    count = 5;
    ASSERT_TRUE(header.GetMultiDoubleTag(kExifIfd, 9, values, &count));
    ASSERT_EQ(count, 4u);
    EXPECT_DOUBLE_EQ(values[0], 1);
    EXPECT_DOUBLE_EQ(values[1], 2);
    EXPECT_DOUBLE_EQ(values[2], 3);
    count = 5;
    EXPECT_FALSE(header.GetMultiDoubleTag(kExifIfd, 11, values, &count));
    EXPECT_FALSE(header.GetMultiDoubleTag(kExifIfd, 99, values, &count));
}

// Writes IFD0 of a header as a TIFF file: the 8-byte header, the directory, its values.
std::vector<uint8_t> WriteMainIfd(CRawTiffHeader& header, bool bigEndian)
{
    // The pointer refers to the IFD inside the header, so the offset set below changes the header
    // itself.
    CRawTiffIfd* ifd = header.GetIfd(kMainIfd);
    std::vector<uint8_t> bytes(4096, 0);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    // Swapping on a little-endian host gives big-endian output, so the flag of the byte order can
    // be passed straight on.
    stream.SetSwap(bigEndian);
    ifd->offset = 8;
    // The values go behind the directory, so the free list starts at its end. Both the offset of
    // the IFD and the places of its values must be settled before Write, because the entries
    // contain those places.
    tFreeList list = InitFreeList(8 + ifd->GetDirectorySize());
    EXPECT_TRUE(ifd->AllocateData(list, true));
    uint8_t order = bigEndian ? 'M' : 'I';
    // The two order letters are equal and go out as single bytes, which no swap can touch. The 42
    // and the offset 8 after them are numbers and follow the order of the stream.
    stream.WriteBytes(&order, 1);
    stream.WriteBytes(&order, 1);
    stream.WriteUShort(42);
    stream.WriteULong(8);
    // The 8 header bytes have just been written, so the stream stands at the offset given to the
    // IFD above.
    EXPECT_TRUE(ifd->Write(stream, 0, &header, false));
    bytes.resize(size_t(ifd->GetEndOffset()));
    return bytes;
}

class RationalByteOrder : public testing::TestWithParam<bool> {};

// The reals here are all multiples of 1/8, so their binary fractions are exact and exiftool prints
// them as short decimals. Any difference in the output is then an error in the terms or the byte
// order, not rounding.
TEST_P(RationalByteOrder, ExiftoolReadsTheFractionsWeWrite)
{
    CRawTiffHeader header;
    const double matrix[9] = {0.75, -0.25, 1.5, -1.125, 2, 0.5, 0, -3, 1.25};
    const double neutral[3] = {0.5, 1, 0.625};
    ASSERT_TRUE(header.SetIntegerTag(kMainIfd, 256, 8, 3));
    ASSERT_TRUE(header.SetIntegerTag(kMainIfd, 257, 8, 3));
    // neutral + 1 points at the 1 in the middle of the array and passes just that element.
    ASSERT_TRUE(header.SetMultiDoubleTag(kMainIfd, 282, neutral + 1, 1, kRational));      // XResolution 1
    ASSERT_TRUE(header.SetMultiDoubleTag(kMainIfd, 50721, matrix, 9, kSRational));       // ColorMatrix1
    ASSERT_TRUE(header.SetMultiDoubleTag(kMainIfd, 50728, neutral, 3, 7));               // AsShotNeutral
    ASSERT_TRUE(header.SetDoubleTag(kMainIfd, 50730, -0.5));                             // BaselineExposure
    // The packed word holds 3 over 4, which exiftool must show as 0.75.
    ASSERT_TRUE(header.SetPackedRationalTag(kMainIfd, 50731, int32_t(3u << 16 | 4)));    // BaselineNoise
    std::vector<uint8_t> bytes = WriteMainIfd(header, GetParam());
    std::string path = TempPath(GetParam() ? "rational_mm.tif" : "rational_ii.tif");
    WriteAll(path, bytes);

    int status = 0;
    std::string out = RunTool("exiftool -s -n -XResolution -ColorMatrix1 -AsShotNeutral -BaselineExposure "
                              "-BaselineNoise " + path, &status);
    EXPECT_EQ(status, 0) << out;
    // The padding belongs to the layout of exiftool's -s output. The newline closes the value, so
    // that a longer number starting with 1 would not match.
    EXPECT_NE(out.find("XResolution                     : 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ColorMatrix1                    : 0.75 -0.25 1.5 -1.125 2 0.5 0 -3 1.25\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("AsShotNeutral                   : 0.5 1 0.625\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BaselineExposure                : -0.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BaselineNoise                   : 0.75\n"), std::string::npos) << out;

    // And our own reader reads the same from the file.
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CRawTiffHeader back;
    // No byte order is set on this stream. The reader has to take it from the first bytes of the
    // file, so the header must be read before the IFD.
    ASSERT_TRUE(back.ReadTiffHeader(stream));
    ASSERT_TRUE(back.ReadIfd(kMainIfd, stream));
    double values[9] = {0};
    uint32_t count = 9;
    ASSERT_TRUE(back.GetMultiDoubleTag(kMainIfd, 50721, values, &count));
    for (int i = 0; i < 9; ++i)
        EXPECT_DOUBLE_EQ(values[i], matrix[i]);
    double exposure = 0;
    ASSERT_TRUE(back.GetDoubleTag(kMainIfd, 50730, exposure));
    EXPECT_DOUBLE_EQ(exposure, -0.5);
}

// Bool() runs the test with false and true, and the names make a failure show which byte order it
// belongs to.
INSTANTIATE_TEST_SUITE_P(BothOrders, RationalByteOrder, testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

}  // namespace
