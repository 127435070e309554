// Seeds of the capture-stream interpreter: captures from our own directory writer in both
// byte orders and layouts, and a JPEG with an Exif block and a preview in FlashPix chunks.
#include "tests/support/KeltraCapture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Creates the folder on each call, so callers may name one that does not exist yet.
void Save(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// The big-endian length counts its own two bytes but not the marker, so a 6-byte payload gives 00
// 08. A payload over 65533 bytes would not fit.
void Segment(Bytes& out, uint8_t marker, const Bytes& payload)
{
    out.insert(out.end(), {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// Builds a 29-byte JPEG skeleton with one component and no tables. Height comes before width, as
// the frame header requires, and the two bytes before the end marker merely stand in for scan
// data.
Bytes Frame(uint16_t w, uint16_t h)
{
    Bytes j = {0xFF, 0xD8};
    Segment(j, 0xC0, {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 1, 1, 0x11, 0});
    Segment(j, 0xDA, {1, 1, 0, 1, 0x3F, 0});
    j.insert(j.end(), {0x12, 0x34, 0xFF, 0xD9});
    return j;
}

// Puts 13 header bytes before the data. The last four are the big-endian offset at which this
// piece belongs in the whole stream.
Bytes Fpxr(uint32_t offset, const Bytes& data)
{
    Bytes p = {'F', 'P', 'X', 'R', 0, 0, 2, 0, 1, uint8_t(offset >> 24), uint8_t(offset >> 16), uint8_t(offset >> 8),
               uint8_t(offset)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CameraStreamFuzz";
    Bytes exif;
    for (const bool big : {false, true}) {
        for (const bool sub : {true, false}) {
            lgtest::sKeltraCapture c = lgtest::TypicalCapture();
            c.bigEndian = big;
            c.subIfdLayout = sub;
            const Bytes bytes = lgtest::WriteKeltraCapture(c);
            Save(folder, std::string(big ? "mm" : "ii") + (sub ? "_subifd" : "_chain") + ".tif", bytes);
            // Keeps the little-endian SubIFD capture for the Exif block below.
            if (!big && sub)
                exif = bytes;
        }
    }
    Bytes jpeg = {0xFF, 0xD8};
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    // Keeps the segment within its 16-bit length: 60000 bytes plus the 6-byte Exif prefix and the
    // 2 length bytes make 60008.
    exif.resize(std::min<size_t>(exif.size(), 60000));
    app1.insert(app1.end(), exif.begin(), exif.end());
    Segment(jpeg, 0xE1, app1);
    const Bytes thumb = Frame(40, 30);
    // The preview is split so that a reader has to join the pieces: 25 bytes at offset 0, then the
    // last 4 at offset 25.
    Segment(jpeg, 0xE2, Fpxr(0, Bytes(thumb.begin(), thumb.end() - 4)));
    Segment(jpeg, 0xE2, Fpxr(uint32_t(thumb.size() - 4), Bytes(thumb.end() - 4, thumb.end())));
    const Bytes main = Frame(640, 480);
    // Skips the frame's own start marker, since the file already begins with one.
    jpeg.insert(jpeg.end(), main.begin() + 2, main.end());
    Save(folder, "exif_fpxr.jpg", jpeg);

    // Raw-video frames: 6-bit codes, 16 × 16 with a crop of (2, 14, 2, 15), whole and scaled.
    const std::filesystem::path video = std::filesystem::path(argv[1]) / "RawVideoFrameFuzz";
    for (const uint8_t flags : {uint8_t(0), uint8_t(2), uint8_t(6)}) {
        // A 16-byte header in which only the flags, at byte 14, differ between the three files.
        Bytes frame = {6, 16, 16, 2, 14, 2, 15, 0x40, 0x10, 0x08, 0x30, 0x20, 0x10, 0x08, flags, 128};
        // The factor is odd, so the bytes run through all 256 values before repeating.
        for (int i = 0; i < 324; ++i)
            frame.push_back(uint8_t(i * 29));
        Save(video, "frame_" + std::to_string(flags) + ".bin", frame);
    }
    return 0;
}
