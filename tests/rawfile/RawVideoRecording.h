#pragma once
// A small writer of raw video recordings for tests, benchmarks and fuzz seeds: meta blocks made
// by our TIFF writer, frames of coded bytes, and the container's table and tail laid out by
// hand after the container's documented layout (20-byte records, 60-byte tail, little-endian).

#include "core/foundation/Geometry.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawVideoFrameDecoder.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace RawVideoTest {

using Bytes = std::vector<uint8_t>;

struct sRecording {
    int width = 64;
    int height = 32;
    /// Entries of the companding curve; 0 leaves the record out.
    int curveEntries = 64;
    /// Bytes of the companding record (0: exactly what its curve needs).
    size_t compandingBytes = 0;
    int frames = 3;
    /// Bytes of the frame track; -1: frames x frame bytes.
    int64_t frameTrackBytes = -1;
    /// The frame count of the tail; -1: frames.
    int64_t recordedFrames = -1;
    /// Frame numbers of the per-frame blocks, each with "MakerNote:ApprovalLevelMaker" = number + 1.
    std::vector<int> blockNumbers = {0, 4, 8};
    uint32_t recordSize = 2048;
    bool rawImage = true;
    bool gains = true;
    /// Crop origin and size of the frame (a window inside it).
    int crop[4] = {4, 4, 56, 24};
    /// Written as "MakerNote:RawVideoOriginalLength" when not 0.
    uint64_t originalLength = 0;
    int previewWidth = 4;
    int previewHeight = 3;
    std::string movie = "MOVIE-BYTES";
    /// An extension block (track 3) at the end of the recording when not empty.
    Bytes extension;
    uint32_t seed = 7;
    /// More tags for each meta block (frame -1: the header block).
    std::function<void(CRawTiffHeader&, int frame)> tags;
};

inline void Put(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline void Put16At(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

/// The code tables and curve of the companding record: a small signed residual table.
inline Bytes CompandingRecord(int entries, size_t size = 0)
{
    Bytes r(size != 0 ? size : 380 + 2 * size_t(entries), 0);
    std::memcpy(r.data(), "COMP", 4);
    r[4] = 1;
    const int16_t t0[3] = {8192, 0, 8192}, t1[7] = {4096, 4096, 0, 4096, 4096, 0, 0}, t3[3] = {8192, 0, 8192};
    if (r.size() >= 380) {
        for (int i = 0; i < 3; ++i)
            Put16At(r, 22 + 2 * size_t(i), uint16_t(t0[i]));
        for (int i = 0; i < 7; ++i)
            Put16At(r, 54 + 2 * size_t(i), uint16_t(t1[i]));
        for (int i = 0; i < 3; ++i)
            Put16At(r, 86 + 2 * size_t(i), uint16_t(t3[i]));
        Put16At(r, 378, uint16_t(entries));
        for (size_t i = 0; i < size_t(entries) && 380 + 2 * i + 1 < r.size(); ++i)
            Put16At(r, 380 + 2 * i, uint16_t(int16_t(int(i) - entries / 2) * 3));
    }
    return r;
}

/// A decoder configured as CRawVideoFile configures one for the recording (null without a
/// registered codec or a curve of 2^E entries).
inline std::unique_ptr<CameraDevice::IRawVideoFrameDecoder> Decoder(const sRecording& r)
{
    auto d = CameraDevice::NewRawVideoFrameDecoder();
    int e = 1;
    while (e < 16 && (1 << e) < r.curveEntries)
        ++e;
    if (d == nullptr || (1 << e) != r.curveEntries)
        return nullptr;
    const Bytes c = CompandingRecord(r.curveEntries);
    auto table = [&](size_t at, size_t n) {
        std::vector<uint16_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = uint16_t(c[at + 2 * i] | c[at + 2 * i + 1] << 8);
        return v;
    };
    auto t0 = table(22, 3), t1 = table(54, 7), t3 = table(86, 3), curve = table(380, size_t(r.curveEntries));
    d->SetCodeTable(0, t0.data(), 3);
    d->SetCodeTable(1, t1.data(), 7);
    d->SetCodeTable(3, t3.data(), 3);
    d->SetCurve(curve.data(), curve.size());
    d->SetCodeBits(e, 2 * e);
    d->SetInnerWindow(r.crop[0], r.crop[0] + r.crop[2], r.crop[1], r.crop[1] + r.crop[3]);
    d->SetFrameSize(r.width, r.height);
    return d;
}

/// The gains block of "MakerNote:CorrectionDataHeaderMaker": shift 2, gains 4, 6 and 8 (1, 1.5, 2).
inline Bytes GainBlock()
{
    Bytes g(100, 0);
    g[80] = 2;
    Put16At(g, 82, 4);
    Put16At(g, 84, 6);
    Put16At(g, 86, 8);
    return g;
}

/// One meta block as a TIFF stream; frame -1 makes the header block.
inline Bytes MetaBlock(const sRecording& r, int frame)
{
    using namespace TiffTags;
    CRawTiffHeader h;
    h.SetStringTag(kMainIfd, 271, "Varnelholm");
    if (frame < 0) {
        Bytes preview(size_t(r.previewWidth) * size_t(r.previewHeight) * 3);
        for (size_t i = 0; i < preview.size(); ++i)
            preview[i] = uint8_t(i * 5 + 1);
        h.SetImage(kMainIfd, preview.data(), 8, 3, CXPoint(r.previewWidth, r.previewHeight), 1, false, 1);
        if (r.rawImage) {
            h.SetIntegerTag(kRawIfd, 254, 0, kTypeLong);
            h.SetIntegerTag(kRawIfd, 256, r.width, kTypeLong);
            h.SetIntegerTag(kRawIfd, 257, r.height, kTypeLong);
            h.SetIntegerTag(kRawIfd, 258, 16, kTypeShort);
            h.SetIntegerTag(kRawIfd, 259, 1, kTypeShort);
            const int32_t origin[2] = {r.crop[0], r.crop[1]}, size[2] = {r.crop[2], r.crop[3]};
            h.SetMultiIntegerTag(kRawIfd, 50719, origin, 2, kTypeLong);
            h.SetMultiIntegerTag(kRawIfd, 50720, size, 2, kTypeLong);
        }
        if (r.curveEntries > 0) {
            const Bytes c = CompandingRecord(r.curveEntries, r.compandingBytes);
            h.SetTagBytes(kMakerNoteIfd, 67, c.data(), uint32_t(c.size()), true, kTypeUndefined);
        }
        if (r.gains) {
            const Bytes g = GainBlock();
            h.SetTagBytes(kMakerNoteIfd, 25, g.data(), uint32_t(g.size()), true, kTypeUndefined);
        }
        if (r.originalLength != 0) {
            const int32_t halves[2] = {int32_t(uint32_t(r.originalLength)), int32_t(r.originalLength >> 32)};
            h.SetMultiIntegerTag(kMakerNoteIfd, 73, halves, 2, kTypeLong);
        }
        h.SetIntegerTag(kMakerNoteIfd, 20, 1, kTypeLong);
    } else {
        h.SetIntegerTag(kMakerNoteIfd, 68, frame, kTypeLong);
        h.SetIntegerTag(kMakerNoteIfd, 20, frame + 1, kTypeLong);
    }
    if (r.tags)
        r.tags(h, frame);
    CStreamDirectMemory out(nullptr, 4096);
    h.WriteTo(out);
    const uint8_t* d = out.GetData();
    return Bytes(d, d + out.GetPosition());
}

/// The whole recording. frameBytes receives the bytes of one coded frame.
inline Bytes Recording(const sRecording& r, uint64_t* frameBytesOut = nullptr, Bytes* framesOut = nullptr)
{
    auto decoder = Decoder(r);
    const uint64_t frameBytes = decoder != nullptr ? decoder->FrameBytes() : 64;
    if (frameBytesOut != nullptr)
        *frameBytesOut = frameBytes;
    Bytes file = MetaBlock(r, -1);
    while (file.size() % 512 != 0)
        file.push_back(0);
    struct sExtent {
        uint64_t offset, length;
        uint16_t track;
    };
    std::vector<sExtent> extents;
    // Per-frame blocks, each padded to the record size.
    const uint64_t metaAt = file.size();
    for (int number : r.blockNumbers) {
        Bytes b = MetaBlock(r, number);
        b.resize(r.recordSize, 0);
        file.insert(file.end(), b.begin(), b.end());
    }
    const uint64_t metaBytes = file.size() - metaAt;
    if (metaBytes > 0)
        extents.push_back({metaAt, metaBytes, 2});
    // Frames: random coded bytes.
    const uint64_t frameAt = file.size();
    const uint64_t trackBytes = r.frameTrackBytes >= 0 ? uint64_t(r.frameTrackBytes) : uint64_t(r.frames) * frameBytes;
    std::mt19937 random(r.seed);
    for (uint64_t i = 0; i < trackBytes; ++i)
        file.push_back(uint8_t(random()));
    if (framesOut != nullptr)
        framesOut->assign(file.begin() + int64_t(frameAt), file.end());
    if (trackBytes > 0)
        extents.push_back({frameAt, trackBytes, 0});
    extents.push_back({file.size(), r.movie.size(), 1});
    file.insert(file.end(), r.movie.begin(), r.movie.end());
    if (!r.extension.empty()) {
        extents.push_back({file.size(), r.extension.size(), 3});
        file.insert(file.end(), r.extension.begin(), r.extension.end());
    }
    const uint64_t tableAt = file.size();
    for (const sExtent& e : extents) {
        Put(file, e.offset, 8);
        Put(file, e.length, 8);
        Put(file, e.track, 2);
        Put(file, 0, 2);
    }
    Put(file, 1, 4);
    Put(file, extents.size(), 8);
    Put(file, tableAt, 8);
    Put(file, 0, 8);  // head offset
    Put(file, trackBytes, 8);
    Put(file, r.movie.size(), 8);
    Put(file, metaBytes, 8);
    Put(file, uint64_t(r.recordedFrames >= 0 ? r.recordedFrames : r.frames), 4);
    Put(file, r.recordSize, 4);
    return file;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}

}  // namespace RawVideoTest
