// The known hot-pixel list of a sensor, as the raw file carries it, played on a small 4-shot
// capture: whatever the list holds (any length, counts past its end, columns past the
// sensor), the run reads nothing outside the list or the image and changes only samples
// of the image.
//
// Input: one byte of image top (a signed offset of the image against the sensor's first
// row), then the list's 16-bit values in little-endian order.

#include "processing/hotpixels/HotPixelMultiNr.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kShots = 4;
constexpr int32_t kWidth = 40;
constexpr int32_t kHeight = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int32_t imageTop = int8_t(data[0]);
    // Exactly as long as the input, so that a read past the end is caught.
    std::vector<uint16_t> list((size - 1) / 2);
    for (size_t i = 0; i < list.size(); ++i)
        list[i] = uint16_t(data[1 + 2 * i] | data[2 + 2 * i] << 8);

    std::vector<uint16_t> image(size_t(kShots) * kWidth * kHeight);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(1000 + (i * 37) % 200);
    CHotPixelMultiNr nr(image.data(), kShots, CXRect(0, 0, kWidth, kHeight), CXRect(0, 0, kWidth, kHeight), kWidth,
                        20.0, 2.0, 0.35, 3.0, 1.0, 5.0, 10.0, false, false, 0, 0, true, 0, false,
                        list.empty() ? nullptr : list.data(), int32_t(list.size()), 0, imageTop);
    if (!nr.Run())
        std::abort();
    return 0;
}
