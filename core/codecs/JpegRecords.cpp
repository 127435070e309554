/*
 * Builds canonical Huffman tables and default frame records. Build assigns codes length by length,
 * then indexes them by symbol; when it returns false the table may be partly filled and must be
 * dropped.
 */
#include "core/codecs/JpegRecords.h"

bool sJpegHuffmanTable::Build(uint8_t tcTh, std::span<const uint8_t, 16> lengthCounts,
                              std::span<const uint8_t> symbols)
{
    classAndId = tcTh;
    counts = {};
    codeCount = 0;
    codes = {};
    bySymbol = {};
    unsigned total = 0;
    for (int i = 0; i < 16; ++i) {
        counts[static_cast<size_t>(i) + 1] = lengthCounts[static_cast<size_t>(i)];
        total += lengthCounts[static_cast<size_t>(i)];
    }
    if (total > 256 || total > symbols.size())
        return false;

    // Canonical codes: consecutive within a length, doubled when the length grows.
    uint32_t code = 0;
    size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (unsigned n = 0; n < counts[static_cast<size_t>(length)]; ++n, ++k, ++code) {
            // One 1-bit code and two 2-bit codes give 0, 10 and 11; a third 2-bit code would be 4,
            // which needs three bits, so the table is refused.
            if (code >= (1u << length))
                return false;  // the counts over-fill the code space
            codes[k] = {static_cast<uint16_t>(code), static_cast<uint16_t>(length), symbols[k]};
        }
        code <<= 1;
    }
    codeCount = static_cast<uint16_t>(total);

    // Symbols must be exactly 0..n-1, each once.
    std::array<bool, 256> seen{};
    for (size_t i = 0; i < total; ++i) {
        uint8_t s = codes[i].symbol;
        // Distinct symbols all below total must cover 0 to total - 1, so bySymbol has no gap
        // there.
        if (s >= total || seen[s])
            return false;
        seen[s] = true;
        bySymbol[s] = codes[i];
    }
    return true;
}

sJpegFrame sJpegFrame::Initial()
{
    sJpegFrame frame;
    for (int k = 0; k < kMaxComponents; ++k)
        frame.components[static_cast<size_t>(k)] = {static_cast<uint8_t>(k), 1, 1, 0};
    return frame;
}
