#pragma once
// A small, independent T.81 lossless encoder (byte packing, predictors 1 to 7, optional
// restart interval, one or more components interleaved in one scan) for tests and
// benchmarks: it writes the standard header without fill
// bytes, so outside readers such as LibRaw take the stream. Category 16 is followed by
// 16 additional bits, as the program's reader expects; callers that compare with outside
// readers keep differences above -32768.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lgtest {

inline std::vector<uint8_t> EncodeReferenceLossless(const std::vector<uint16_t>& samples, int width, int height,
                                                    int predictor, int restartRows = 0, int components = 1)
{
    // The writer's fixed table: lengths 2 (2 codes), 3, 4 (4), 5 (2), 6 (3), 7 to 11.
    const uint8_t counts[16] = {0, 2, 1, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    const uint8_t symbols[17] = {6, 7, 5, 4, 8, 9, 10, 3, 11, 1, 2, 12, 0, 13, 14, 15, 16};
    uint32_t code[17] = {}, length[17] = {};
    uint32_t c = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l, c <<= 1)
        for (int n = 0; n < counts[l - 1]; ++n, ++k, ++c) {
            code[symbols[k]] = c;
            length[symbols[k]] = static_cast<uint32_t>(l);
        }

    std::vector<uint8_t> out;
    auto add = [&](std::initializer_list<int> bytes) {
        for (int b : bytes)
            out.push_back(static_cast<uint8_t>(b));
    };
    add({0xFF, 0xD8});
    auto word = [&](int v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    };
    add({0xFF, 0xC3});
    word(8 + 3 * components);
    out.push_back(16);
    word(height);
    word(width);
    out.push_back(static_cast<uint8_t>(components));
    for (int n = 0; n < components; ++n)
        add({n, 0x11, 0});
    add({0xFF, 0xC4});
    word(2 + 1 + 16 + 17);
    out.push_back(0);
    for (uint8_t n : counts)
        out.push_back(n);
    for (uint8_t n : symbols)
        out.push_back(n);
    if (restartRows > 0) {
        add({0xFF, 0xDD});
        word(4);
        word(restartRows);
    }
    add({0xFF, 0xDA});
    word(6 + 2 * components);
    out.push_back(static_cast<uint8_t>(components));
    for (int n = 0; n < components; ++n)
        add({n, 0x00});
    add({predictor, 0, 0});

    uint64_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t v, int n) {
        acc = (acc << n) | v;
        bits += n;
        while (bits >= 8) {
            bits -= 8;
            uint8_t b = static_cast<uint8_t>(acc >> bits);
            out.push_back(b);
            if (b == 0xFF)
                out.push_back(0);
        }
    };
    auto pad = [&] {
        if (bits > 0)
            put((1u << (8 - bits)) - 1, 8 - bits);
        acc = 0;
    };
    for (int y = 0; y < height; ++y) {
        bool first = y == 0;
        if (restartRows > 0 && y % restartRows == 0) {
            first = true;
            if (y > 0) {
                pad();
                add({0xFF, 0xD0 + (y / restartRows) % 8});
            }
        }
        // Pixel x holds the samples x * components + n; each component is predicted from
        // its own neighbours.
        const int line = width * components;
        const uint16_t* row = &samples[static_cast<size_t>(y) * line];
        const uint16_t* up = row - line;
        for (int x = 0; x < line; ++x) {
            int p;
            if (first)
                p = x < components ? 32768 : row[x - components];
            else if (x < components)
                p = up[x];
            else {
                int ra = row[x - components], rb = up[x], rc = up[x - components];
                switch (predictor) {
                case 1: p = ra; break;
                case 2: p = rb; break;
                case 3: p = rc; break;
                case 4: p = ra + rb - rc; break;
                case 5: p = ra + ((rb - rc) >> 1); break;
                case 6: p = rb + ((ra - rc) >> 1); break;
                default: p = (ra + rb) >> 1; break;
                }
            }
            int16_t d = static_cast<int16_t>(static_cast<uint16_t>(row[x] - p));
            int magnitude = d < 0 ? -d : d;
            int cat = 0;
            while (magnitude >> cat)
                ++cat;
            put(code[cat], static_cast<int>(length[cat]));
            if (cat > 0)
                put(static_cast<uint16_t>(d < 0 ? d - 1 : d) & ((1u << cat) - 1u), cat);
        }
    }
    pad();
    add({0xFF, 0xD9});
    return out;
}

}  // namespace lgtest
