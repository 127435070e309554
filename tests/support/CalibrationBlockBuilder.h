#pragma once
// Builds calibration blocks ('GAIN' header and sections) byte by byte for the tests: header
// fields are set at their stored offsets, sections are appended and their offsets written
// into the header, and Bytes() gives the block with its length field filled in.

#include <cstdint>
#include <cstring>
#include <vector>

namespace lgtest {

class CalibrationBlockBuilder {
public:
    static constexpr uint32_t kHeaderBytes = 428;

    CalibrationBlockBuilder(uint16_t version, uint16_t width, uint16_t height) : bytes_(kHeaderBytes, 0)
    {
        std::memcpy(bytes_.data(), "GAIN", 4);
        Set16(32, version);
        Set16(34, 2010);
        bytes_[36] = 8;
        bytes_[37] = 1;
        Set16(44, width);
        Set16(46, height);
        Set32(24, kHeaderBytes);
    }

    CalibrationBlockBuilder& Set8(size_t at, uint8_t v) { bytes_.at(at) = v; return *this; }
    CalibrationBlockBuilder& Set16(size_t at, uint16_t v)
    {
        bytes_.at(at) = uint8_t(v);
        bytes_.at(at + 1) = uint8_t(v >> 8);
        return *this;
    }
    CalibrationBlockBuilder& Set32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes_.at(at + i) = uint8_t(v >> (8 * i));
        return *this;
    }
    uint16_t Get16(size_t at) const { return uint16_t(bytes_.at(at) | (bytes_.at(at + 1) << 8)); }

    /// Appends a section of 16-bit values and writes its offset at headerField (0: none).
    uint32_t AddWords(size_t headerField, const std::vector<uint16_t>& words)
    {
        const uint32_t at = uint32_t(bytes_.size());
        for (uint16_t w : words) {
            bytes_.push_back(uint8_t(w));
            bytes_.push_back(uint8_t(w >> 8));
        }
        if (headerField != 0)
            Set32(headerField, at);
        return at;
    }
    uint32_t AddBytes(size_t headerField, const std::vector<uint8_t>& data)
    {
        const uint32_t at = uint32_t(bytes_.size());
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        if (headerField != 0)
            Set32(headerField, at);
        return at;
    }

    /// The block, its length field set to its size.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> out = bytes_;
        const uint32_t n = uint32_t(out.size());
        for (int i = 0; i < 4; ++i)
            out[4 + i] = uint8_t(n >> (8 * i));
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace lgtest
