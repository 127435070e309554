/*
 * Assembles a binary package in two stages. The Add methods append payload to bytes_ behind a
 * 36-byte header and remember the offsets, counted from the package's start; SetScript just keeps
 * its steps. Build then works on a copy, appends the script, test and download tables, enters
 * their offsets and scrambles last. Build leaves the writer unchanged, so one writer can give
 * several packages with different seeds.
 */
#pragma once
// Writes firmware packages for the tests and fuzz seeds: texts, tests, downloads with their
// block chains and a script, laid out after the header as the package format has them and
// scrambled from version 4 on with the given generator constants. Written from the format
// alone, apart from the reader.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace backsim {

class CPackageWriter {
public:
    struct sBlock {
        uint32_t start = 0;
        std::vector<uint8_t> data;
    };
    struct sStep {
        uint8_t operation = 0;
        uint8_t argument = 0;
        uint16_t onTrue = 0;
        uint16_t onFalse = 0;
    };

    // The header's 36 bytes must be there before the first AddText, since offsets come from the
    // current size. The first text lands at 36 and, being 17 letters and a NUL, puts the second at
    // 54.
    explicit CPackageWriter(uint16_t version) : version_(version), bytes_(36, 0)
    {
        std::memcpy(bytes_.data(), "QMTF", 4);
        bytes_[4] = static_cast<uint8_t>(version);
        bytes_[5] = static_cast<uint8_t>(version >> 8);
        infoTexts_[0] = AddText("First information");
        infoTexts_[1] = AddText("Second information");
    }

    /// A NUL-terminated text; its offset.
    uint32_t AddText(const std::string& text)
    {
        uint32_t at = Size();
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return at;
    }
    void SetInfoTexts(const std::string& first, const std::string& second)
    {
        // Earlier texts stay in the bytes; just the offsets move on to the new ones.
        infoTexts_[0] = AddText(first);
        infoTexts_[1] = AddText(second);
    }
    /// A test entry of a type with its fields as the package stores them.
    void AddTest(uint8_t type, const std::vector<uint8_t>& fields)
    {
        // The fields go into the payload now, while the type and this offset wait for the table
        // that Build writes.
        uint32_t at = Size();
        bytes_.insert(bytes_.end(), fields.begin(), fields.end());
        tests_.emplace_back(type, at);
    }
    /// A message test (type 3).
    void AddMessage(const std::string& text)
    {
        std::vector<uint8_t> fields;
        // AddText runs before AddTest takes its offset, so the text lies in front of the entry
        // that points to it.
        Append32(fields, AddText(text));
        AddTest(3, fields);
    }
    void AddDownload(uint8_t target, uint8_t kind, const std::string& name, const std::vector<sBlock>& blocks)
    {
        sDownload entry{target, kind, AddText(name), 0, 0};
        // Data first, then the chain of descriptors, written last to first.
        std::vector<uint32_t> data;
        for (const sBlock& block : blocks) {
            data.push_back(Size());
            bytes_.insert(bytes_.end(), block.data.begin(), block.data.end());
            entry.total += static_cast<uint32_t>(block.data.size());
        }
        // Offset 0 ends the chain, and a download without blocks has 0 as its first. Each
        // descriptor takes 16 bytes and holds the offset of its successor, which must therefore be
        // written before it. With two blocks, the second one's descriptor at 200 links to 0, the
        // first one's at 216 links to 200, and the entry starts at 216.
        uint32_t next = 0;
        for (size_t i = blocks.size(); i-- > 0;) {
            uint32_t at = Size();
            Append32(bytes_, blocks[i].start);
            Append32(bytes_, static_cast<uint32_t>(blocks[i].data.size()));
            Append32(bytes_, data[i]);
            Append32(bytes_, next);
            next = at;
        }
        entry.first = next;
        downloads_.push_back(entry);
    }
    void SetScript(std::vector<sStep> steps, uint16_t start)
    {
        steps_ = std::move(steps);
        startStep_ = start;
    }

    /// The package bytes; scrambled from version 4 on with seed, K and M.
    std::vector<uint8_t> Build(uint32_t seed = 0, uint32_t multiplier = 0, uint32_t modulus = 0) const
    {
        std::vector<uint8_t> out = bytes_;
        // Overwrites four header bytes in place, low byte first, once the offset is known.
        auto put32 = [&](size_t at, uint32_t value) {
            for (int i = 0; i < 4; ++i)
                out[at + i] = static_cast<uint8_t>(value >> (8 * i));
        };
        uint32_t script = static_cast<uint32_t>(out.size());
        Append16(out, static_cast<uint16_t>(steps_.size()));
        for (const sStep& step : steps_) {
            out.push_back(step.operation);
            out.push_back(step.argument);
            Append16(out, step.onTrue);
            Append16(out, step.onFalse);
        }
        uint32_t testTable = static_cast<uint32_t>(out.size());
        // The count is a single byte, so a table holds at most 255 tests; the same goes for
        // downloads.
        out.push_back(static_cast<uint8_t>(tests_.size()));
        for (const auto& [type, at] : tests_) {
            out.push_back(type);
            Append32(out, at);
        }
        uint32_t list = static_cast<uint32_t>(out.size());
        out.push_back(static_cast<uint8_t>(downloads_.size()));
        for (const sDownload& entry : downloads_) {
            out.push_back(entry.target);
            out.push_back(entry.kind);
            Append32(out, entry.total);
            Append32(out, entry.name);
            Append32(out, entry.first);
        }
        // From version 5 on, header offset 20 leads to an extension with both text offsets, the
        // script's offset and the start step, 14 bytes in all. Version 6 puts 8 zero bytes in
        // front, making 22. Earlier versions keep the text offsets in the header itself.
        if (version_ >= 5) {
            uint32_t extension = static_cast<uint32_t>(out.size());
            if (version_ >= 6)
                out.insert(out.end(), 8, 0);
            Append32(out, infoTexts_[0]);
            Append32(out, infoTexts_[1]);
            Append32(out, script);
            Append16(out, startStep_);
            put32(20, extension);
        } else {
            put32(20, infoTexts_[0]);
            put32(24, infoTexts_[1]);
        }
        put32(28, testTable);
        put32(32, list);
        // A modulus of 0 leaves the package plain and avoids a division by zero. The seed is
        // stored high byte first, unlike the other numbers, and stays readable because scrambling
        // starts behind it at byte 12.
        if (version_ >= 4 && modulus != 0) {
            out[8] = static_cast<uint8_t>(seed >> 24);
            out[9] = static_cast<uint8_t>(seed >> 16);
            out[10] = static_cast<uint8_t>(seed >> 8);
            out[11] = static_cast<uint8_t>(seed);
            uint32_t state = seed;
            for (size_t i = 12; i < out.size(); ++i) {
                // The product is taken in 64 bits so that it cannot overflow before the remainder.
                // Seed 5, multiplier 7 and modulus 11 give the states 2, 3 and 10, whose low bytes
                // are XORed into bytes 12, 13 and 14. The same run over the result restores it.
                state = static_cast<uint32_t>(static_cast<uint64_t>(state) * multiplier % modulus);
                out[i] ^= static_cast<uint8_t>(state);
            }
        }
        return out;
    }

    static void Append16(std::vector<uint8_t>& out, uint16_t value)
    {
        out.push_back(static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(value >> 8));
    }
    static void Append32(std::vector<uint8_t>& out, uint32_t value)
    {
        // Low half first: 0x12345678 becomes 78 56 34 12.
        Append16(out, static_cast<uint16_t>(value));
        Append16(out, static_cast<uint16_t>(value >> 16));
    }

private:
    // In the package an entry takes 14 bytes, and Build writes total before name, unlike the order
    // here.
    struct sDownload {
        uint8_t target;
        uint8_t kind;
        uint32_t name;
        uint32_t total;
        uint32_t first;
    };
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

    uint16_t version_;
    std::vector<uint8_t> bytes_;
    uint32_t infoTexts_[2] = {};
    std::vector<std::pair<uint8_t, uint32_t>> tests_;
    std::vector<sDownload> downloads_;
    std::vector<sStep> steps_;
    uint16_t startStep_ = 0;
};

}  // namespace backsim
