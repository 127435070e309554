#pragma once
// The header records of a lossless JPEG stream, shared by the reader and the writer: one
// Huffman table, the frame, the scan, quantisation tables and APP segments.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

/// One Huffman code: its value (right-aligned), its length in bits and its symbol.
struct sJpegHuffmanCode {
    uint16_t code = 0;
    uint16_t length = 0;
    uint8_t symbol = 0;
};

/// The in-memory form of one DHT table.
struct sJpegHuffmanTable {
    uint8_t classAndId = 0;                   // the Tc/Th byte
    std::array<uint8_t, 17> counts{};         // codes of length 0..16 (length 0 always 0)
    std::array<sJpegHuffmanCode, 256> codes{};     // in code order
    uint16_t codeCount = 0;
    std::array<sJpegHuffmanCode, 256> bySymbol{};  // entry k: the code of symbol k

    /// Fills the table from 16 counts (lengths 1..16) and the listed symbols with the
    /// canonical codes. False when the counts over-fill the code space, add up to more
    /// than 256 or to more than the symbols given, or when the symbols are not exactly
    /// 0..n-1, each once.
    bool Build(uint8_t tcTh, std::span<const uint8_t, 16> lengthCounts, std::span<const uint8_t> symbols);
};

struct sJpegFrameComponent {
    uint8_t identifier = 0;
    uint8_t h = 1;
    uint8_t v = 1;
    uint8_t quantSelector = 0;
};

struct sJpegFrame {
    static constexpr int kMaxComponents = 12;
    uint8_t type = 3;        // SOF code & 7
    uint8_t precision = 16;
    uint16_t x = 0;          // samples per line
    uint16_t y = 0;          // number of lines
    uint8_t nf = 1;          // number of components
    std::array<sJpegFrameComponent, kMaxComponents> components{};

    /// A record as a new frame header starts it: precision 16, one component, component k
    /// with identifier k, H = V = 1 and selector 0.
    static sJpegFrame Initial();
};

struct sJpegScanComponent {
    uint8_t cs = 0;
    uint8_t td = 0;
    uint8_t ta = 0;
};

struct sJpegScan {
    static constexpr int kMaxComponents = 12;
    uint8_t ns = 0;
    uint8_t ss = 0;          // selection value
    uint8_t se = 0;
    uint8_t ahAl = 0;
    std::array<sJpegScanComponent, kMaxComponents> components{};
};

struct sJpegQuantTable {
    uint8_t tq = 0;
    uint32_t precision = 0;
    std::array<uint16_t, 64> values{};
};

struct sJpegAppSegment {
    uint8_t marker = 0;             // 0..15 for APP0..APP15
    std::vector<uint8_t> payload;   // the segment without its length field
};
