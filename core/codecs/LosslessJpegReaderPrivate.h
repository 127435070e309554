#pragma once
// The bit state and the pair decoding that the lossless JPEG reader's row decoders and its
// row correction share. Private to this folder.

#include "core/codecs/LosslessJpegPrivate.h"
#include "core/codecs/LosslessJpegReader.h"

#include <cstdint>
#include <cstring>

namespace LosslessJpeg {

/// The second category of a pair-table entry whose second code does not end within the
/// table's bits.
constexpr int kIncompleteSecond = 31;

/// The top n bits (0 to 63) of a left-aligned buffer.
inline uint32_t Peek(uint64_t bits, int n) { return static_cast<uint32_t>((bits >> (63 - n)) >> 1); }

}  // namespace LosslessJpeg

// The decoder's working copy of the bit state: bits left-aligned, the input position, and
// the zero bits appended at the bottom of the buffer where the input gave no more (its
// end, a word it holds only part of, or a restart marker): a row that consumes any of
// them ran out of input.
struct CLosslessJpegReader::sBitState {
    uint64_t bits;
    int32_t count;
    uint64_t pos;
    uint32_t padBits;
    const uint8_t* input;
    uint64_t length;
    bool stopAtRestart;

    void Consume(int n)
    {
        bits <<= n;
        count -= n;
    }

    uint32_t Take(int n)
    {
        uint32_t v = LosslessJpeg::Peek(bits, n);
        Consume(n);
        return v;
    }

    /// Word packing: one 32-bit word whenever 31 or fewer bits are buffered. A word the
    /// input holds only part of cannot be used (its first bits are in its last byte), so
    /// it counts as 0 and stays in the input.
    void RefillWord()
    {
        if (count > 31)
            return;
        uint32_t word = 0;
        if (pos + 4 <= length) {
            word = LosslessJpeg::LoadLittleEndian32(input + pos);
            pos += 4;
        } else {
            padBits += 32;
        }
        bits |= static_cast<uint64_t>(word) << (32 - count);
        count += 32;
    }

    /// Byte packing: bytes until at least 32 bits are buffered; the byte after each 0xFF
    /// is skipped. With restart markers on, a restart marker is not consumed, so that the
    /// restart check finds it at the position.
    void RefillBytes()
    {
        if (count >= 32)
            return;
        if (pos + 8 <= length) {
            uint64_t x;
            std::memcpy(&x, input + pos, 8);
            x = __builtin_bswap64(x);
            uint64_t inverted = ~x;
            bool hasFF = ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
            if (!hasFF) {
                int take = (64 - count) >> 3;
                bits |= x >> count;
                count += take * 8;
                bits &= count >= 64 ? ~0ull : ~(~0ull >> count);
                pos += static_cast<uint64_t>(take);
                return;
            }
        }
        while (count < 32) {
            uint64_t byte = 0;
            bool stop = pos >= length;
            if (!stop && input[pos] == LosslessJpeg::kMarkerPrefix) {
                // The byte after 0xFF decides; when it has not arrived, neither has this.
                stop = pos + 1 >= length || (stopAtRestart && input[pos + 1] >= LosslessJpeg::kRST0 && input[pos + 1] <= LosslessJpeg::kRST7);
                if (!stop) {
                    byte = LosslessJpeg::kMarkerPrefix;
                    pos += 2;
                }
            } else if (!stop) {
                byte = input[pos++];
            }
            if (stop)
                padBits += 8;
            bits |= byte << (56 - count);
            count += 8;
        }
    }

    bool Overran() const { return static_cast<uint32_t>(count) < padBits; }

    /// After a complete row: the padding goes, so that a later refill appends real bytes.
    void DropPadding()
    {
        count -= static_cast<int32_t>(padBits);
        padBits = 0;
        // Keep the top count bits; a full 64-bit word keeps them all (a shift by 64 is not
        // defined).
        bits &= count <= 0 ? 0 : count >= 64 ? ~0ull : ~(~0ull >> count);
    }
};

namespace LosslessJpeg {

// The additional bits of a pair: both fields in one take when they fit (always for the
// categories 0 to 16 of real streams), one after the other otherwise.
template <typename State>
inline void TakeTwo(State& s, int c0, int c1, uint32_t& v0, uint32_t& v1)
{
    int n = c0 + c1;
    if (n <= 32) {
        if (s.count < n)
            s.RefillWord();
        uint32_t v = s.Take(n);
        v0 = static_cast<uint32_t>(static_cast<uint64_t>(v) >> c1);
        v1 = v & static_cast<uint32_t>((uint64_t{1} << c1) - 1);
        return;
    }
    if (s.count < c0)
        s.RefillWord();
    v0 = s.Take(c0);
    if (s.count < c1)
        s.RefillWord();
    v1 = s.Take(c1);
}

struct sPairTables {
    const uint16_t* pair;
    const uint16_t* single;
    int pairBits;
    int singleBits;
};

// Two differences from one pair lookup: both categories and their code bits, with the
// single table for a second code that does not end within the pair table's bits.
template <typename State>
inline void DecodePair(State& s, const sPairTables& t, int32_t& d0, int32_t& d1)
{
    s.RefillWord();
    uint32_t e = t.pair[Peek(s.bits, t.pairBits)];
    s.Consume(e & 63);
    int c0 = static_cast<int>(e >> 11);
    int c1 = static_cast<int>((e >> 6) & 31);
    if (c1 == kIncompleteSecond) {
        s.RefillWord();
        uint32_t e2 = t.single[Peek(s.bits, t.singleBits)];
        s.Consume(e2 & 63);
        c1 = static_cast<int>(e2 >> 11);
    }
    uint32_t v0, v1;
    TakeTwo(s, c0, c1, v0, v1);
    d0 = ExtendDifference(v0, c0);
    d1 = ExtendDifference(v1, c1);
}

}  // namespace LosslessJpeg

// The row correction's state between rows (see LosslessJpegRowCorrection.cpp). Sums are
// of 10 rows of 16-bit samples, so they fit 32 bits.
struct CLosslessJpegReader::sRowCorrection {
    static constexpr int32_t kEdge = 100;           // columns watched at each edge
    static constexpr int32_t kChecksOff = 2147483647;

    bool initialised = false;  // false: "no state yet"
    int32_t repairStart = -1;  // first column of the check row to interpolate; -1 none
    int32_t repairEnd = -1;    // column after the last one to interpolate
    int32_t checkRow = 0;      // the row the next check applies to
    int32_t leftDark = 0;      // nL
    int32_t rightDark = 0;     // nR
    int32_t leftSums[kEdge] = {};
    int32_t rightSums[kEdge] = {};  // index j: column W - 1 - j
    int32_t correctedRow = -1;      // a row is corrected once
};

// Where decoding of a damaged row picks up again: column n, at that bit position, with the
// two running values.
struct CLosslessJpegReader::sResync {
    int32_t column = 0;
    int64_t bit = 0;
    uint16_t even = 0;
    uint16_t odd = 0;
};
