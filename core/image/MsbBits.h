#pragma once
// Rows of one bit per pixel packed into unsigned words, the leftmost pixel in the most
// significant bit: pixel x is bit (W - 1 - x % W) of word x / W for a word width of W bits.
// The capture mask (16-bit words), the burnout and defect maps (32-bit words) and the
// raw correction's defect lines all use this layout.

#include <cstddef>
#include <cstdint>
#include <limits>

template <typename Word>
struct MsbBits {
    static constexpr int32_t kBits = std::numeric_limits<Word>::digits;
    static constexpr Word kLeftmost = Word(Word(1) << (kBits - 1));

    static constexpr int32_t WordsFor(int32_t pixels) { return pixels > 0 ? (pixels + kBits - 1) / kBits : 0; }
    static constexpr Word Bit(int32_t x) { return Word(kLeftmost >> (x % kBits)); }
    static bool Test(const Word* row, int32_t x) { return (row[x / kBits] & Bit(x)) != 0; }
    static void Set(Word* row, int32_t x) { row[x / kBits] |= Bit(x); }
    static void Clear(Word* row, int32_t x) { row[x / kBits] &= Word(~Bit(x)); }

    /// The bits of pixels `first` … `last` (both inclusive, inside one word) of their word.
    static constexpr Word Span(int32_t first, int32_t last)
    {
        const Word fromFirst = Word(std::numeric_limits<Word>::max() >> (first % kBits));
        const Word toLast = Word(std::numeric_limits<Word>::max() << (kBits - 1 - last % kBits));
        return Word(fromFirst & toLast);
    }

    /// True when any pixel first … last (inclusive) of the row is set.
    static bool AnyInRange(const Word* row, int32_t first, int32_t last)
    {
        if (first > last)
            return false;
        const int32_t firstWord = first / kBits;
        const int32_t lastWord = last / kBits;
        if (firstWord == lastWord)
            return (row[firstWord] & Span(first, last)) != 0;
        if ((row[firstWord] & Span(first, kBits - 1)) != 0)
            return true;
        for (int32_t w = firstWord + 1; w < lastWord; ++w)
            if (row[w] != 0)
                return true;
        return (row[lastWord] & Span(0, last)) != 0;
    }
};
