#pragma once
// LibRaw as a peer of our demosaics: an RGGB mosaic opened as raw Bayer data and developed as
// raw colour, linear, unit multipliers, 16 bits, with the interpolation of a quality (0 linear,
// 1 VNG, 2 PPG, 3 AHD, 4 DCB).

#include <libraw/libraw.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lgtest {

/// Develops what raw holds (opened and unpacked) into 3 values a pixel; empty when LibRaw
/// refuses or the image is not width x height. prepare may change the parameters or set
/// handlers before the development.
inline std::vector<uint16_t> LibRawDevelopOpened(LibRaw& raw, int32_t width, int32_t height, int quality,
                                                 const std::function<void(LibRaw&)>& prepare = {})
{
    libraw_output_params_t& p = raw.imgdata.params;
    p.user_qual = quality;
    p.output_color = 0;
    p.output_bps = 16;
    p.gamm[0] = 1;
    p.gamm[1] = 1;
    p.no_auto_bright = 1;
    p.user_black = 0;
    p.user_sat = 65535;
    for (float& m : p.user_mul)
        m = 1;
    if (prepare)
        prepare(raw);
    if (raw.dcraw_process() != LIBRAW_SUCCESS)
        return {};
    int error = 0;
    libraw_processed_image_t* image = raw.dcraw_make_mem_image(&error);
    if (image == nullptr)
        return {};
    std::vector<uint16_t> rgb;
    if (image->width == width && image->height == height && image->colors == 3 && image->bits == 16) {
        rgb.resize(size_t(width) * height * 3);
        std::memcpy(rgb.data(), image->data, rgb.size() * 2);
    }
    LibRaw::dcraw_clear_mem(image);
    return rgb;
}

/// A mosaic handed to LibRaw as raw Bayer data in memory.
inline std::vector<uint16_t> LibRawDevelop(std::vector<uint16_t> bayer, int32_t width, int32_t height, int quality,
                                           const std::function<void(LibRaw&)>& prepare = {})
{
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2), ushort(width),
                        ushort(height), 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS)
        return {};
    return LibRawDevelopOpened(*raw, width, height, quality, prepare);
}

/// A raw file (such as a 3FR we wrote) opened by LibRaw's own reader.
inline std::vector<uint16_t> LibRawDevelopFile(const std::string& path, int32_t width, int32_t height, int quality)
{
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS)
        return {};
    return LibRawDevelopOpened(*raw, width, height, quality);
}

}  // namespace lgtest
