#include "SimCaptureFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace usbsim {
namespace {

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

// A value that is an offset of something laid out later: a directory or a data block.
enum class Ref { None, Directory, Block };

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;  // the value as stored, little-endian (for a Ref, unused)
    Ref ref = Ref::None;
    size_t target = 0;  // the directory or block a Ref names
};

struct Directory {
    std::vector<Entry> entries;  // in ascending tag order, as TIFF asks
};

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, uint16_t(v));
    Put16(out, uint16_t(v >> 16));
}

Entry Shorts(uint16_t tag, std::vector<uint16_t> values)
{
    Entry e{tag, kShort, uint32_t(values.size()), {}};
    for (uint16_t v : values)
        Put16(e.bytes, v);
    return e;
}

Entry Longs(uint16_t tag, std::vector<uint32_t> values)
{
    Entry e{tag, kLong, uint32_t(values.size()), {}};
    for (uint32_t v : values)
        Put32(e.bytes, v);
    return e;
}

Entry Rationals(uint16_t tag, std::vector<uint32_t> pairs)
{
    Entry e{tag, kRational, uint32_t(pairs.size() / 2), {}};
    for (uint32_t v : pairs)
        Put32(e.bytes, v);
    return e;
}

Entry Bytes(uint16_t tag, std::vector<uint8_t> values)
{
    Entry e{tag, kByte, uint32_t(values.size()), {}};
    e.bytes = std::move(values);
    return e;
}

Entry Text(uint16_t tag, const std::string& text)
{
    Entry e{tag, kAscii, uint32_t(text.size() + 1), {}};
    e.bytes.assign(text.begin(), text.end());
    e.bytes.push_back(0);
    return e;
}

Entry RefTo(uint16_t tag, uint16_t type, Ref ref, size_t target)
{
    Entry e{tag, type, 1, {}};
    e.ref = ref;
    e.target = target;
    return e;
}

uint32_t Even(uint32_t n)
{
    return n + (n & 1);
}

// Bytes a directory takes with the values that do not fit its entries.
uint32_t DirectorySize(const Directory& d)
{
    uint32_t size = 2 + 12 * uint32_t(d.entries.size()) + 4;
    for (const Entry& e : d.entries) {
        const uint32_t bytes = e.ref == Ref::None ? uint32_t(e.bytes.size()) : 0;
        if (bytes > 4)
            size += Even(bytes);
    }
    return size;
}

}  // namespace

std::vector<uint16_t> SimulatedFrame(const SimCaptureInfo& info, uint32_t index)
{
    // A smooth ramp with a pattern of its own per site, offset by the capture's index: every
    // capture differs, and nothing reaches the white level.
    std::vector<uint16_t> frame(size_t(info.width) * info.height);
    const uint32_t span = uint32_t(info.whiteLevel - info.blackLevel) / 2;
    for (uint32_t y = 0; y < info.height; ++y) {
        for (uint32_t x = 0; x < info.width; ++x) {
            const uint32_t ramp = (x * 7 + y * 3 + index * 101) % span;
            const uint32_t site = ((y & 1) * 2 + (x & 1)) * 97;
            frame[size_t(y) * info.width + x] = uint16_t(info.blackLevel + ramp + site);
        }
    }
    return frame;
}

std::vector<uint16_t> SimulatedTopBlack(const SimCaptureInfo& info)
{
    // The black level with a little noise of its own per site and row.
    std::vector<uint16_t> rows(size_t(info.topBlackRows) * info.width);
    for (uint32_t y = 0; y < info.topBlackRows; ++y)
        for (uint32_t x = 0; x < info.width; ++x)
            rows[size_t(y) * info.width + x] = uint16_t(info.blackLevel + (x * 5 + y * 11) % 7);
    return rows;
}

std::vector<uint8_t> MakeCaptureFile(const SimCaptureInfo& info, const std::vector<uint16_t>& frame)
{
    if (frame.size() != size_t(info.width) * info.height)
        throw std::invalid_argument("MakeCaptureFile: the frame does not have the capture's size");
    // Directories: 0 the preview (IFD0), 1 the raw SubIFD, 2 Exif, 3 the maker note.
    // Blocks: 0 the preview's pixels, 1 the top-black rows (empty without), 2 the frame.
    std::vector<uint8_t> preview;
    const uint32_t pw = info.previewWidth, ph = info.previewHeight;
    for (uint32_t y = 0; y < ph; ++y) {
        for (uint32_t x = 0; x < pw; ++x) {
            // The frame's site under the pixel, grey.
            const uint32_t fx = x * info.width / pw, fy = y * info.height / ph;
            const uint16_t v = uint16_t(std::min<uint32_t>(65535, frame[size_t(fy) * info.width + fx] * 4u));
            for (int c = 0; c < 3; ++c)
                Put16(preview, v);
        }
    }
    std::vector<uint8_t> samples;
    samples.reserve(frame.size() * 2);
    for (uint16_t v : frame)
        Put16(samples, v);
    std::vector<uint8_t> topBlack;
    for (uint16_t v : SimulatedTopBlack(info))
        Put16(topBlack, v);
    const std::vector<std::vector<uint8_t>*> blocks = {&preview, &topBlack, &samples};

    char unique[33];
    std::snprintf(unique, sizeof unique, "%024X%08X", 0u, unsigned(info.imageId));

    std::vector<Directory> dirs(4);
    dirs[0].entries = {
        Longs(254, {1}),
        Longs(256, {pw}),
        Longs(257, {ph}),
        Shorts(258, {16, 16, 16}),
        Shorts(259, {1}),
        Shorts(262, {2}),
        Text(270, "capture"),
        Text(271, info.make),
        Text(272, info.model),
        RefTo(273, kLong, Ref::Block, 0),
        Shorts(274, {1}),
        Shorts(277, {3}),
        Longs(278, {ph}),
        Longs(279, {uint32_t(preview.size())}),
        Shorts(284, {1}),
        Text(305, info.software),
        Text(306, info.dateTime),
        RefTo(330, kLong, Ref::Directory, 1),
        RefTo(34665, kLong, Ref::Directory, 2),
    };
    dirs[1].entries = {
        Longs(254, {0}),
        Longs(256, {info.width}),
        Longs(257, {info.height}),
        Shorts(258, {16}),
        Shorts(259, {1}),
        Shorts(262, {32803}),
        RefTo(273, kLong, Ref::Block, 2),
        Shorts(277, {1}),
        Longs(278, {info.height}),
        Longs(279, {uint32_t(samples.size())}),
        Shorts(284, {1}),
        Shorts(33421, {2, 2}),
        Bytes(33422, {0, 1, 1, 2}),
        Shorts(50714, {info.blackLevel}),
        Shorts(50719, {kDefaultCropLeft, kDefaultCropTop}),
        Shorts(50720, {uint16_t(info.width - kDefaultCropShrinkX), uint16_t(info.height - kDefaultCropShrinkY)}),
    };
    dirs[2].entries = {
        Rationals(33434, {info.exposure[0], info.exposure[1]}),
        Rationals(33437, {info.fNumber[0], info.fNumber[1]}),
        Shorts(34855, {uint16_t(info.iso)}),
        Shorts(37383, {2}),
        Rationals(37386, {info.focalLength[0], info.focalLength[1]}),
        RefTo(37500, kUndefined, Ref::Directory, 3),
        Shorts(41992, {1}),
        Shorts(41994, {2}),
        Text(42016, unique),
        Shorts(50717, {info.whiteLevel}),
        Rationals(50728, {1, 2, 1, 1, 2, 3}),
    };
    // Compression 1, white balance 5500 K, exposure timing (the exposure in ms first), sensor
    // type, back model, raw correction, approval level, IR filter, a single shot's raw
    // capture (preview kind 3; no multi-shot record).
    const uint32_t exposureMs = info.exposure[1] != 0 ? info.exposure[0] * 1000u / info.exposure[1] : 0;
    dirs[3].entries = {
        Shorts(1, {1}),
        Shorts(5, {5500}),
        Longs(15, {exposureMs, 2, 3, 4, 5, 6, 6400}),
        Shorts(17, {info.sensorType}),
        Shorts(18, {info.backModel}),
        Longs(19, {0x12, 1}),
        Shorts(20, {3}),
        Shorts(22, {info.irFilter}),
        Shorts(30, {3}),
        Longs(74, {9}),
    };
    if (!topBlack.empty()) {
        Entry block = RefTo(26, kUndefined, Ref::Block, 1);
        block.count = uint32_t(topBlack.size());
        const auto at = std::find_if(dirs[3].entries.begin(), dirs[3].entries.end(),
                                     [](const Entry& e) { return e.tag > 27; });
        dirs[3].entries.insert(at, {block, Longs(27, {info.topBlackRows, info.width})});
    }

    // Layout: the TIFF header, the directories in order with their values, the preview, the
    // top-black rows, the frame last.
    std::vector<uint32_t> dirOffset(dirs.size()), dirSize(dirs.size());
    uint32_t at = 8;
    for (size_t i = 0; i < dirs.size(); ++i) {
        dirSize[i] = DirectorySize(dirs[i]);
        dirOffset[i] = at;
        at += dirSize[i];
    }
    std::vector<uint32_t> blockOffset(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        blockOffset[i] = at;
        at += Even(uint32_t(blocks[i]->size()));
    }

    std::vector<uint8_t> out;
    out.reserve(at);
    Put16(out, 0x4949);  // "II": little-endian
    Put16(out, 42);
    Put32(out, dirOffset[0]);
    for (size_t i = 0; i < dirs.size(); ++i) {
        const Directory& d = dirs[i];
        Put16(out, uint16_t(d.entries.size()));
        uint32_t values = dirOffset[i] + 2 + 12 * uint32_t(d.entries.size()) + 4;
        std::vector<uint8_t> outOfLine;
        for (const Entry& e : d.entries) {
            Put16(out, e.tag);
            Put16(out, e.type);
            if (e.ref == Ref::Directory) {
                // A maker note counts its bytes; the other pointers are one LONG.
                Put32(out, e.type == kUndefined ? dirSize[e.target] : 1);
                Put32(out, dirOffset[e.target]);
                continue;
            }
            Put32(out, e.count);
            if (e.ref == Ref::Block) {
                Put32(out, blockOffset[e.target]);
                continue;
            }
            if (e.bytes.size() <= 4) {
                std::vector<uint8_t> inline4 = e.bytes;
                inline4.resize(4, 0);
                out.insert(out.end(), inline4.begin(), inline4.end());
            } else {
                Put32(out, values + uint32_t(outOfLine.size()));
                outOfLine.insert(outOfLine.end(), e.bytes.begin(), e.bytes.end());
                if (outOfLine.size() & 1)
                    outOfLine.push_back(0);
            }
        }
        Put32(out, 0);  // no next directory
        out.insert(out.end(), outOfLine.begin(), outOfLine.end());
        if (out.size() != size_t(dirOffset[i]) + dirSize[i])
            throw std::logic_error("MakeCaptureFile: directory layout mismatch");
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        out.insert(out.end(), blocks[i]->begin(), blocks[i]->end());
        if (out.size() & 1)
            out.push_back(0);
    }
    return out;
}

uint32_t CaptureHeaderSize(const std::vector<uint8_t>& capture)
{
    // The frame is the last block and fills the file's end.
    if (capture.size() < 8)
        return 0;
    // Find the SubIFD's strip offset: IFD0's tag 330 names it.
    auto get16 = [&](size_t p) -> uint32_t { return p + 2 <= capture.size() ? capture[p] | capture[p + 1] << 8 : 0; };
    auto get32 = [&](size_t p) -> uint32_t { return p + 4 <= capture.size() ? get16(p) | get16(p + 2) << 16 : 0; };
    auto find = [&](uint32_t dir, uint16_t tag) -> uint32_t {
        const uint32_t n = get16(dir);
        for (uint32_t i = 0; i < n; ++i)
            if (get16(dir + 2 + 12 * i) == tag)
                return get32(dir + 2 + 12 * i + 8);
        return 0;
    };
    const uint32_t sub = find(get32(4), 330);
    return sub != 0 ? find(sub, 273) : 0;
}

}  // namespace usbsim
