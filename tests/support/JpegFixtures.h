#pragma once
// JPEG images for tests and seeds: 8-bit RGB pixels through libjpeg-turbo's encoder, and the
// same JPEG with APP1 segments of chosen identifiers put behind its APP0, each carrying a
// little TIFF that names its make ("VN5"), as a camera's EXIF segment does.

#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lgtest {

/// The pixels (width x height x 3) as a JPEG of quality 90 without subsampling; empty when
/// the encoder refuses.
inline std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height)
{
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0) == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

/// A little-endian TIFF with one entry: Make "VN5".
inline std::vector<uint8_t> MakeOnlyTiff()
{
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'V', 'N', '5', 0, 0, 0, 0, 0};
}

/// The JPEG with one APP1 segment per identifier (cut or padded to 6 bytes), each holding
/// MakeOnlyTiff, behind its APP0 (behind its SOI when it has none).
inline std::vector<uint8_t> JpegWithApp1(const std::vector<uint8_t>& jpeg, const std::vector<std::string>& identifiers)
{
    if (jpeg.size() < 2)
        return {};
    const std::vector<uint8_t> tiff = MakeOnlyTiff();
    size_t after = 2;
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0)
        after = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + long(after));
    for (const std::string& id : identifiers) {
        const size_t length = 2 + 6 + tiff.size();
        out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
        std::string six = id;
        six.resize(6, '\0');
        out.insert(out.end(), six.begin(), six.end());
        out.insert(out.end(), tiff.begin(), tiff.end());
    }
    out.insert(out.end(), jpeg.begin() + long(after), jpeg.end());
    return out;
}

}  // namespace lgtest
