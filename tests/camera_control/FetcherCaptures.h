#pragma once
// Captures as a camera sends them to the capture fetcher: a header block (a small capture
// file whose ImageUniqueID ends in the capture id) and the raw samples behind it.

#include "codecs/CodecTestImages.h"
#include "support/KeltraCapture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lgtest::fetcher {

inline constexpr uint32_t kWidth = 24, kHeight = 16;
inline constexpr uint32_t kRawBytes = kWidth * kHeight * 2;

struct sHeaderOptions {
    uint32_t kind = 3;
    bool compressed = false;
    /// A preview large enough to put the raw data beyond the 8192 bytes a header is taken
    /// to have (a classic camera's layout needs the data behind the header).
    bool largePreview = false;
    /// The image size (a capture built into a raw file needs room for its preview).
    uint32_t width = kWidth, height = kHeight;
    /// The maker note's multi-shot table (shot count, -1, the shot's x and y), when set.
    std::vector<int64_t> multiShot;
    /// False: the header ends where its raw strip begins (the samples come behind it only).
    bool rawInHeader = true;
    /// The maker note's standard and lens imprints (tags 23 and 24, 17 bytes each), when set.
    std::vector<int64_t> standardImprint, lensImprint;
    /// The maker note's top-black size (height, width), when set.
    std::vector<int64_t> topBlackSize;
};

/// The header block of capture `id` as the camera sends it: a small capture file whose
/// ImageUniqueID ends in the id.
inline std::vector<uint8_t> HeaderBytes(uint32_t id, sHeaderOptions options = {})
{
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.fullWidth = options.width;
    c.fullHeight = options.height;
    for (lgtest::sCaptureTag& tag : c.full) {
        if (tag.id == 50720)  // the crop keeps its margins (origin 2, 4)
            tag.values = {int64_t(options.width) - 4, int64_t(options.height) - 6};
    }
    c.fullCompression = options.compressed ? 7 : 1;
    c.fullStripWritten = options.rawInHeader;
    if (options.largePreview) {
        c.previewWidth = 64;
        c.previewHeight = 48;
    }
    char unique[33];
    std::snprintf(unique, sizeof unique, "000000000000000000000000%08X", unsigned(id));
    for (lgtest::sCaptureTag& tag : c.exif) {
        if (tag.id == 42016)
            tag.text = unique;
    }
    std::erase_if(c.makerNote, [](const lgtest::sCaptureTag& tag) { return tag.id == 33; });
    c.makerNote.push_back(lgtest::Ints(30, 3, {int64_t(options.kind)}));
    if (!options.multiShot.empty())
        c.makerNote.push_back(lgtest::Ints(33, 9, options.multiShot));
    if (!options.standardImprint.empty())
        c.makerNote.push_back(lgtest::Ints(23, 7, options.standardImprint));
    if (!options.lensImprint.empty())
        c.makerNote.push_back(lgtest::Ints(24, 7, options.lensImprint));
    if (!options.topBlackSize.empty())
        c.makerNote.push_back(lgtest::Ints(27, 3, options.topBlackSize));
    return lgtest::WriteKeltraCapture(c);
}

inline std::vector<uint8_t> RawBytes(uint32_t seed, uint32_t samplesCount = kWidth * kHeight)
{
    std::vector<uint16_t> samples = lgtest::RandomSamples(samplesCount, seed);
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

inline std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace lgtest::fetcher
