#pragma once
// The smallest DNG that LibRaw opens: one IFD describing a 16-bit RGGB CFA image stored as
// lossless JPEG tiles (compression 7). Tiles are given in row-major order.

#include <cstdint>
#include <string>
#include <vector>

namespace lgtest {

inline std::vector<uint8_t> WriteMiniDng(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                                         const std::vector<std::vector<uint8_t>>& tiles)
{
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::vector<uint8_t>& v, uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    };
    auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
        put16(v, x & 0xFFFF);
        put16(v, x >> 16);
    };
    struct sEntry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;
    };
    std::vector<sEntry> entries;
    auto shorts = [&](uint16_t tag, std::vector<uint32_t> values) {
        sEntry e{tag, 3, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values)
            put16(e.data, v);
        entries.push_back(e);
    };
    auto longs = [&](uint16_t tag, std::vector<uint32_t> values) {
        sEntry e{tag, 4, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values)
            put32(e.data, v);
        entries.push_back(e);
    };
    auto bytes = [&](uint16_t tag, uint16_t type, std::vector<uint8_t> values) {
        entries.push_back({tag, type, static_cast<uint32_t>(values.size()), values});
    };
    auto text = [&](uint16_t tag, const std::string& s) {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        bytes(tag, 2, v);
    };

    // The tile data follows the IFD; its offsets are known once the IFD size is.
    std::vector<uint32_t> counts;
    for (const auto& t : tiles)
        counts.push_back(static_cast<uint32_t>(t.size()));
    std::vector<uint32_t> offsets(tiles.size(), 0);
    longs(254, {0});
    longs(256, {width});
    longs(257, {height});
    shorts(258, {16});
    shorts(259, {7});
    shorts(262, {32803});
    text(271, "Lumigrade");
    text(272, "Test");
    shorts(277, {1});
    shorts(284, {1});
    longs(322, {tileWidth});
    longs(323, {tileHeight});
    longs(324, offsets);
    longs(325, counts);
    shorts(33421, {2, 2});
    bytes(33422, 1, {0, 1, 1, 2});
    bytes(50706, 1, {1, 4, 0, 0});
    text(50708, "Lumigrade Test");

    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> ifd, extra;
        uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        uint32_t extraStart = 8 + ifdSize;
        put16(ifd, static_cast<uint32_t>(entries.size()));
        for (const sEntry& e : entries) {
            put16(ifd, e.tag);
            put16(ifd, e.type);
            put32(ifd, e.count);
            if (e.data.size() <= 4) {
                std::vector<uint8_t> v = e.data;
                v.resize(4, 0);
                ifd.insert(ifd.end(), v.begin(), v.end());
            } else {
                put32(ifd, extraStart + static_cast<uint32_t>(extra.size()));
                extra.insert(extra.end(), e.data.begin(), e.data.end());
                if (extra.size() & 1)
                    extra.push_back(0);
            }
        }
        put32(ifd, 0);
        uint32_t dataStart = extraStart + static_cast<uint32_t>(extra.size());
        if (pass == 0) {
            uint32_t at = dataStart;
            for (size_t i = 0; i < tiles.size(); ++i) {
                offsets[i] = at;
                at += counts[i];
            }
            for (sEntry& e : entries)
                if (e.tag == 324) {
                    e.data.clear();
                    for (uint32_t o : offsets)
                        put32(e.data, o);
                }
            continue;
        }
        f.insert(f.end(), ifd.begin(), ifd.end());
        f.insert(f.end(), extra.begin(), extra.end());
    }
    for (const auto& t : tiles)
        f.insert(f.end(), t.begin(), t.end());
    return f;
}

}  // namespace lgtest
