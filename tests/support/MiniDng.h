#pragma once
// The smallest DNGs that LibRaw and dcraw open: one IFD describing a 16-bit RGGB CFA image
// stored as lossless JPEG (compression 7), either in tiles (row-major order, DNGVersion
// 1.4) or in one strip with the DNGVersion the caller gives.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lgtest {

namespace detail {

struct sDngEntry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> data;
};

inline void Put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

inline void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

/// The tags of the image. offsetsTag lists one offset per block; they are filled in once
/// the IFD's size is known.
inline std::vector<sDngEntry> DngEntries(uint32_t width, uint32_t height, const std::array<uint8_t, 4>& version)
{
    std::vector<sDngEntry> entries;
    auto shorts = [&](uint16_t tag, std::vector<uint32_t> values) {
        sDngEntry e{tag, 3, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values)
            Put16(e.data, v);
        entries.push_back(e);
    };
    auto longs = [&](uint16_t tag, std::vector<uint32_t> values) {
        sDngEntry e{tag, 4, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values)
            Put32(e.data, v);
        entries.push_back(e);
    };
    auto text = [&](uint16_t tag, const std::string& s) {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        entries.push_back({tag, 2, static_cast<uint32_t>(v.size()), v});
    };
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
    shorts(33421, {2, 2});
    entries.push_back({33422, 1, 4, {0, 1, 1, 2}});
    entries.push_back({50706, 1, 4, {version.begin(), version.end()}});
    text(50708, "Lumigrade Test");
    return entries;
}

/// The file: header, IFD (entries sorted by tag), out-of-line data, then the blocks, whose
/// offsets go into the tag offsetsTag and whose sizes into countsTag.
inline std::vector<uint8_t> WriteDng(std::vector<sDngEntry> entries, uint16_t offsetsTag, uint16_t countsTag,
                                     const std::vector<std::vector<uint8_t>>& blocks)
{
    std::vector<uint32_t> counts;
    for (const auto& b : blocks)
        counts.push_back(static_cast<uint32_t>(b.size()));
    sDngEntry offsets{offsetsTag, 4, static_cast<uint32_t>(blocks.size()), {}};
    sDngEntry sizes{countsTag, 4, static_cast<uint32_t>(blocks.size()), {}};
    for (uint32_t c : counts) {
        Put32(offsets.data, 0);
        Put32(sizes.data, c);
    }
    entries.push_back(offsets);
    entries.push_back(sizes);
    for (size_t i = 1; i < entries.size(); ++i)
        for (size_t j = i; j > 0 && entries[j - 1].tag > entries[j].tag; --j)
            std::swap(entries[j - 1], entries[j]);

    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> ifd, extra;
        uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        uint32_t extraStart = 8 + ifdSize;
        Put16(ifd, static_cast<uint32_t>(entries.size()));
        for (const sDngEntry& e : entries) {
            Put16(ifd, e.tag);
            Put16(ifd, e.type);
            Put32(ifd, e.count);
            if (e.data.size() <= 4) {
                std::vector<uint8_t> v = e.data;
                v.resize(4, 0);
                ifd.insert(ifd.end(), v.begin(), v.end());
            } else {
                Put32(ifd, extraStart + static_cast<uint32_t>(extra.size()));
                extra.insert(extra.end(), e.data.begin(), e.data.end());
                if (extra.size() & 1)
                    extra.push_back(0);
            }
        }
        Put32(ifd, 0);
        uint32_t dataStart = extraStart + static_cast<uint32_t>(extra.size());
        if (pass == 0) {
            uint32_t at = dataStart;
            for (sDngEntry& e : entries)
                if (e.tag == offsetsTag) {
                    e.data.clear();
                    for (uint32_t c : counts) {
                        Put32(e.data, at);
                        at += c;
                    }
                }
            continue;
        }
        f.insert(f.end(), ifd.begin(), ifd.end());
        f.insert(f.end(), extra.begin(), extra.end());
    }
    for (const auto& b : blocks)
        f.insert(f.end(), b.begin(), b.end());
    return f;
}

}  // namespace detail

inline std::vector<uint8_t> WriteMiniDng(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                                         const std::vector<std::vector<uint8_t>>& tiles)
{
    std::vector<detail::sDngEntry> entries = detail::DngEntries(width, height, {1, 4, 0, 0});
    detail::sDngEntry tw{322, 4, 1, {}}, th{323, 4, 1, {}};
    detail::Put32(tw.data, tileWidth);
    detail::Put32(th.data, tileHeight);
    entries.push_back(tw);
    entries.push_back(th);
    return detail::WriteDng(entries, 324, 325, tiles);
}

/// One strip of the whole image (RowsPerStrip = height), as the program's DNG export
/// writes it, with DNGVersion and DNGBackwardVersion both version.
inline std::vector<uint8_t> WriteMiniStripDng(uint32_t width, uint32_t height, const std::vector<uint8_t>& strip,
                                              const std::array<uint8_t, 4>& version)
{
    std::vector<detail::sDngEntry> entries = detail::DngEntries(width, height, version);
    entries.push_back({50707, 1, 4, {version.begin(), version.end()}});
    detail::sDngEntry rows{278, 4, 1, {}};
    detail::Put32(rows.data, height);
    entries.push_back(rows);
    return detail::WriteDng(entries, 273, 279, {strip});
}

}  // namespace lgtest
