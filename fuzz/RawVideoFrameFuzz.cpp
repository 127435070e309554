// The raw-video frame decoder over hostile configurations and frames: the first bytes give
// code bits, frame size, crop rectangle, coefficients and gains, the rest is the frame.
#include "camera/device/RawVideoCodec.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kHeader = 16;
    if (size < kHeader)
        return 0;
    const int bits = data[0] % 18;
    const int width = data[1] % 64, height = data[2] % 64;
    const int crop[4] = {int(int8_t(data[3])), int(int8_t(data[4])), int(int8_t(data[5])), int(int8_t(data[6]))};
    int16_t coefficients[7];
    for (int i = 0; i < 7; ++i)
        coefficients[i] = int16_t(data[7 + i] << 8 | data[7 + i]);
    CRawVideoCodec codec;
    codec.SetCoefficients(0, coefficients);
    codec.SetCoefficients(1, coefficients);
    codec.SetCoefficients(3, coefficients + 4);
    // The table is usually whole; byte 14 sometimes shortens it by one.
    const size_t entries = bits <= 16 ? (size_t(1) << bits) - (data[14] & 1) : 0;
    std::vector<int16_t> table(entries);
    for (size_t i = 0; i < entries; ++i)
        table[i] = int16_t(i * 37 - 900);
    codec.SetResidualTable(table.data(), table.size());
    codec.SetBits(bits, 2 * bits);
    codec.SetPredictionWindow(crop[0], crop[1], crop[2], crop[3]);
    codec.SetSize(width, height);
    std::vector<uint16_t> out(size_t(width) * size_t(height));
    const double gains[3] = {data[15] / 64.0, 1.0, 0.0};
    codec.DecodeFrame(out.data(), data + kHeader, size - kHeader, width, height, (data[14] & 2) != 0,
                      (data[14] & 4) != 0 ? gains : nullptr);
    return 0;
}
