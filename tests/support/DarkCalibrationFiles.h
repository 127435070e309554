#pragma once
// Calibration files of the dark corrections for the tests and the fuzz seeds: a four-output
// CCD calibration with its planes, row defect list and pixel-correction list, and a CMOS
// calibration file in profile or map mode.

#include "tests/support/CalibrationBlockBuilder.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace lgtest {

// A four-output CCD calibration of width x height: planes of 12-bit values (gain stored as
// value + 32768, dark current x 16 for the quad sensor types), a row defect list and a
// pixel-correction list, both one record per row.
struct sCcdCalibration {
    uint32_t serial = 100;
    int16_t sensorType = 12;
    uint16_t width = 16, height = 16;
    std::vector<int16_t> gain, darkCurrent;  // empty: all 0
    std::vector<int8_t> offsets;
    std::map<int, std::vector<std::pair<int16_t, uint16_t>>> defects;  // row -> (column, mask)
    std::map<int, std::vector<int16_t>> pixels;                        // row -> entry words
    std::map<size_t, uint16_t> header;                                 // offset -> value
    bool pixelList = true;

    std::vector<uint8_t> Bytes() const
    {
        lgtest::CalibrationBlockBuilder b(30, width, height);
        b.Set32(12, serial).Set16(66, uint16_t(sensorType)).Set16(162, 32768).Set16(164, 1);
        b.Set32(140, 1);  // response curves as points: no linearisation table
        // Split column and row in the middle; the dark regions of the noise measurement.
        b.Set16(252, width / 2).Set16(254, height / 2);
        for (const auto& [at, v] : header)
            b.Set16(at, v);
        const uint32_t W = width, H = height, stride = W / 2 * 3;
        const uint32_t planes = 428, gainAt = planes + 44, darkAt = gainAt + stride * H, offsetAt = darkAt + stride * H;
        std::vector<uint8_t> block;
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                block.push_back(uint8_t(v >> (8 * i)));
        };
        for (uint32_t v : {3u, 12u, 12u, stride, stride, gainAt, darkAt, offsetAt - W + 1, 0u, 0u, W})
            u32(v);
        auto packed = [&](const std::vector<int16_t>& values) {
            for (uint32_t i = 0; i < W * H; i += 2) {
                const int32_t a = values.empty() ? 0 : values[i], c = values.empty() ? 0 : values[i + 1];
                const uint32_t w = (uint32_t(a & 0xFFF) << 20) | (uint32_t(c & 0xFFF) << 8);
                block.push_back(uint8_t(w >> 24));
                block.push_back(uint8_t(w >> 16));
                block.push_back(uint8_t(w >> 8));
            }
        };
        packed(gain);
        packed(darkCurrent);
        for (uint32_t i = 0; i < W * H; ++i)
            block.push_back(offsets.empty() ? 0 : uint8_t(offsets[i]));
        b.AddBytes(92, block);
        std::vector<uint16_t> defectWords;
        for (int r = 0; r < height; ++r) {
            const auto it = defects.find(r);
            defectWords.push_back(0);
            defectWords.push_back(uint16_t(it == defects.end() ? 0 : it->second.size()));
            if (it != defects.end())
                for (const auto& [column, mask] : it->second) {
                    defectWords.push_back(uint16_t(column));
                    defectWords.push_back(mask);
                }
        }
        defectWords.push_back(0);  // the list must end before the curves
        defectWords.push_back(0);
        b.AddWords(100, defectWords);
        b.AddWords(136, {0, 0, 0, 0});  // the curves end the defect list
        std::vector<uint16_t> pixelWords;
        for (int r = 0; r < height; ++r) {
            const auto it = pixels.find(r);
            const std::vector<int16_t> entries = it == pixels.end() ? std::vector<int16_t>{} : it->second;
            size_t count = 0;
            for (size_t e = 0; e < entries.size(); e += entries[e + 1] == 3 ? 6 : entries[e + 1] == 5 ? 2 : 4)
                ++count;
            pixelWords.push_back(uint16_t(2 + entries.size()));
            pixelWords.push_back(uint16_t(count));
            for (int16_t w : entries)
                pixelWords.push_back(uint16_t(w));
        }
        if (pixelList) {
            const uint32_t listAt = uint32_t(b.Bytes().size()) + 48;
            std::vector<uint8_t> descriptor(48, 0);
            descriptor[0] = 2;
            for (int i = 0; i < 4; ++i) {
                descriptor[4 + i] = uint8_t(listAt >> (8 * i));
                descriptor[8 + i] = uint8_t((pixelWords.size() * 2) >> (8 * i));
            }
            b.AddBytes(228, descriptor);
            b.AddWords(0, pixelWords);
        }
        return b.Bytes();
    }
};

inline std::vector<uint8_t> Le16(std::initializer_list<uint16_t> values)
{
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

inline std::vector<uint8_t> Le32(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// A CMOS calibration file of 8 x 8 pixels: a 512-byte header, then the exposure table, the
// layout record and the maps. Map mode with layoutCode 100 and version 1.
struct sCmosFile {
    uint32_t serial = 7000;
    uint32_t layoutCode = 0;
    uint32_t version = 0;
    uint32_t entries = 2;
    bool cutMaps = false;

    std::vector<uint8_t> Bytes() const
    {
        lgtest::CalibrationBlockBuilder b(30, 8, 8);
        b.Set32(12, serial).Set16(162, 16384).Set16(164, 2);
        b.AddBytes(0, std::vector<uint8_t>(512 - 428, 0));
        // Blemish groups: line 2 holds one entry (column 3, flags 0x10); 8 lines in all.
        std::vector<uint16_t> groups;
        for (int y = 0; y < 8; ++y) {
            groups.insert(groups.end(), {0, uint16_t(y == 2 ? 1 : 0)});
            if (y == 2)
                groups.insert(groups.end(), {3, 0x10});
        }
        if (layoutCode == 0) {  // profile mode: the list starts at the blemish offset
            b.AddWords(100, groups);
            b.AddBytes(0, std::vector<uint8_t>(88, 0));  // room for the table's 88 bytes
            std::vector<uint8_t> gain(8 * 8 * 2, 0);
            gain[2] = 5;   // pixel 0: byte 2 of the group
            gain[3] = uint8_t(-1);  // pixel 1: byte 3
            b.AddBytes(92, gain);
            return b.Bytes();
        }
        // Map mode: table of two entries (0.5 s, 2 s) with sections relative to the layout.
        const uint32_t tableAt = uint32_t(b.Bytes().size());
        std::vector<uint8_t> table = Le32({version, entries, 500, 0, 2000, 0});
        table.resize(88, 0);
        b.AddBytes(100, table);
        const uint32_t layoutAt = uint32_t(b.Bytes().size());
        b.Set32(92, layoutAt);
        std::vector<uint8_t> layout = Le32({layoutCode});
        for (uint8_t v : Le16({1000, 0}))
            layout.push_back(v);
        const uint32_t gainRel = 28, map1Rel = gainRel + 64, map2Rel = map1Rel + 64, blemishRel = map2Rel + 64;
        for (uint8_t v : Le32({gainRel, map1Rel, map2Rel, 0, 0}))
            layout.push_back(v);
        b.AddBytes(0, layout);
        std::vector<uint8_t> gain(64, 0);
        gain[9] = 3;
        b.AddBytes(0, gain);
        std::vector<uint8_t> map1(64, 0), map2(64, 0);
        map1[10] = uint8_t(-7);
        map2[11] = 5;
        b.AddBytes(0, map1);
        if (!cutMaps) {
            b.AddBytes(0, map2);
            b.AddWords(0, groups);
        }
        // The table's sections: both entries point at the blemish groups.
        std::vector<uint8_t> bytes = b.Bytes();
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 4; ++i)
                bytes[tableAt + 12 + 8 * e + i] = uint8_t((layoutAt + blemishRel) >> (8 * i));
        return bytes;
    }
};

}  // namespace lgtest
