#pragma once
// Marker codes, the writer's fixed Huffman table and the difference helpers that the
// lossless JPEG reader and writer share. Private to this folder.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace LosslessJpeg {

static_assert(std::endian::native == std::endian::little, "word packing is coded for little-endian hosts");

/// A 32-bit word stored least significant byte first, as the word-packed streams hold it.
inline uint32_t LoadLittleEndian32(const uint8_t* p)
{
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

inline void StoreLittleEndian32(uint8_t* p, uint32_t word) { std::memcpy(p, &word, 4); }

enum eMarker : uint8_t {
    kMarkerPrefix = 0xFF,
    kSOF0 = 0xC0,
    kSOF3 = 0xC3,
    kDHT = 0xC4,
    kSOF15 = 0xCF,
    kDAC = 0xCC,
    kRST0 = 0xD0,
    kRST7 = 0xD7,
    kSOI = 0xD8,
    kEOI = 0xD9,
    kSOS = 0xDA,
    kDQT = 0xDB,
    kDNL = 0xDC,
    kDRI = 0xDD,
    kDHP = 0xDE,
    kEXP = 0xDF,
    kAPP0 = 0xE0,
    kAPP15 = 0xEF,
    kJPG0 = 0xF0,
    kJPG13 = 0xFD,
    kCOM = 0xFE,
};

/// The frame type every lossless stream must have (SOF3; SOF11 gives the same low bits).
constexpr uint8_t kLosslessFrameType = 3;

// Selection values of the word-packed streams.
constexpr int kWordPackedFirst = 8;
constexpr int kWordPackedLast = 12;
inline bool IsWordPacked(int ss) { return ss >= kWordPackedFirst && ss <= kWordPackedLast; }
/// True for the selection values whose rows are predicted from the row above.
inline bool UsesRowAbove(int ss) { return !IsWordPacked(ss); }

/// Running values of the pair-coded selection values start here at every row.
constexpr uint16_t kRowStartValue = 32768;

/// The writer's code lengths: codes of length 1..16, 17 codes for the symbols 0..16.
constexpr std::array<uint8_t, 16> kWriterCodeCounts = {0, 2, 1, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
/// The writer's symbol order when no statistics rank them.
constexpr std::array<uint8_t, 17> kWriterDefaultOrder = {6, 7, 5, 4, 8, 9, 10, 3, 11, 1, 2, 12, 0, 13, 14, 15, 16};
constexpr int kSymbolCount = 17;

/// The number of bits of |d| (T.81 SSSS): 0 for 0, 16 for -32768.
inline int Category(int16_t d)
{
    unsigned magnitude = d < 0 ? static_cast<unsigned>(-static_cast<int>(d)) : static_cast<unsigned>(d);
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

/// The smallest two's complement width that holds d: 1 for 0 and -1, 16 for -32768.
inline int TwosComplementWidth(int16_t d)
{
    unsigned v = static_cast<uint16_t>(d < 0 ? ~d : d);
    return v == 0 ? 1 : 33 - __builtin_clz(v);
}

/// The additional bits of d for its category c: d itself when positive, d + 0x7FFF
/// (modulo 65536) when negative, which is d - 1 up to category 15 and sixteen 1-bits for
/// -32768.
inline uint32_t AdditionalBits(int16_t d, int c)
{
    uint16_t v = static_cast<uint16_t>(d < 0 ? d + 0x7FFF : d);
    return c >= 16 ? v : (v & ((1u << c) - 1u));
}

/// The difference that category c and additional bits v stand for (T.81 F.12 extended):
/// category 16 is 32768 whatever the bits.
inline int32_t ExtendDifference(uint32_t v, int c)
{
    if (c >= 16)
        return 32768;
    // Values below half of the category's range are negative; written so that the
    // compiler selects instead of branching on the data.
    const uint32_t half = (1u << c) >> 1;
    const uint32_t offset = v < half ? (1u << c) - 1u : 0u;
    return static_cast<int32_t>(v - offset);
}

/// The T.81 additional bits of d for its category c: d when positive, d - 1 when negative,
/// in both cases the low c bits. For -32768 (category 16) that is 0x7FFF, which DNG 1.0
/// readers take back to -32768 and which this system's reader skips.
inline uint32_t StandardAdditionalBits(int16_t d, int c)
{
    int32_t v = d < 0 ? static_cast<int32_t>(d) - 1 : d;
    return static_cast<uint32_t>(v) & ((uint32_t{1} << c) - 1u);
}

/// Codes one row of byte-packed selection value 6 (T.81 predictor 6). The first row of an
/// image or restart interval (above == nullptr) predicts column 0 by 32768 and every other
/// column by its left neighbour; later rows predict column 0 by the sample above and the
/// others by Rb + ((Ra - Rc) >> 1), Ra left, Rb above, Rc above-left. Each sample goes out
/// as its Huffman code followed by its additional bits, in one field of at most 27 bits.
/// Sink::PutBitsStuffed (value, bit count) packs bytes with a 0x00 after every 0xFF.
template <typename Sink>
inline void EncodeRowPredictor6(Sink& sink, const uint32_t* code, const int* length, const uint16_t* row,
                                const uint16_t* above, uint64_t width)
{
    if (width == 0)
        return;
    auto put = [&](uint32_t predicted, uint16_t sample) {
        const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(sample - predicted));
        const int c = Category(d);
        sink.PutBitsStuffed(code[c] << c | StandardAdditionalBits(d, c), length[c] + c);
    };
    if (above == nullptr) {
        put(kRowStartValue, row[0]);
        for (uint64_t col = 1; col < width; ++col)
            put(row[col - 1], row[col]);
        return;
    }
    put(above[0], row[0]);
    for (uint64_t col = 1; col < width; ++col) {
        const int32_t ra = row[col - 1], rb = above[col], rc = above[col - 1];
        put(static_cast<uint32_t>(rb + ((ra - rc) >> 1)), row[col]);
    }
}

}  // namespace LosslessJpeg
