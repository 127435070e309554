// The dark corrections' outside input: CMOS calibration files through LoadCmosDarkModel and
// the model's measurement, line correction and blemish fill on a frame of the model's size;
// packed capture rows through UnpackRawRows; and ".CCD" files whose row defect and
// pixel-correction lists drive the CCD pixel corrections and the hot-pixel pass. None may
// read or write outside its buffers, whatever the sizes, offsets and counts say.
#include "core/foundation/StreamDirectMemory.h"
#include "processing/rawcorrection/CmosDarkModel.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QuadCcdCaptureCorrection.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The calibration files are read from the support folder: one of the fuzzer's own.
void UsePrivateSupportFolder()
{
    static const bool done = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/darkfuzz-XXXXXX";
        if (mkdtemp(folder.data()) != nullptr) {
            setenv("XDG_DATA_HOME", folder.c_str(), 1);
            std::filesystem::create_directories(folder + "/Lumigrade");
        }
        return true;
    }();
    (void)done;
}

constexpr size_t kMaxPixels = size_t(1) << 20;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                    uint32_t(b[at + 3]) << 24
                              : 0;
}

uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UsePrivateSupportFolder();
    if (size < 2)
        return 0;
    const uint8_t selector = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint32_t serial = Le32(bytes, 12);
    std::ofstream(CcdCalibrationPath(serial), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const int32_t width = Le16(bytes, 44), height = Le16(bytes, 46);
    const size_t pixels = size_t(width) * size_t(height);

    // The CMOS model over a frame of its size.
    sQFCalibrationHeader header{};
    header.fSerialNumber = serial;
    sCmosDarkModel model;
    if (LoadCmosDarkModel(model, header, (selector & 1) != 0, 1.0 + (selector >> 4), (selector & 0xE) / 4.0,
                          (selector >> 1) & 7) &&
        pixels <= kMaxPixels) {
        std::vector<uint16_t> frame(pixels);
        for (size_t i = 0; i < pixels; ++i)
            frame[i] = uint16_t(bytes[i % bytes.size()] * 257);
        CMosDark(frame, width, model);
        model.fFullWidth = (selector & 0x40) != 0;
        model.fNoMaps = (selector & 0x80) != 0;
        for (int32_t y = 0; y < height; ++y) {
            CorrectCmosDarkLine(&frame[size_t(y) * width], &frame[size_t(y) * width], width, 256, model, y);
            if (y >= 4)
                CorrectBlemishLine(&frame[size_t(y - 2) * width], width, model, y - 2);
        }
    }

    // Packed rows of a few samples each.
    const int32_t bits = 1 + selector % 16, samples = 1 + (selector >> 4) * 7, rows = 3;
    std::vector<int16_t> unpacked(size_t(samples) * rows);
    UnpackRawRows(unpacked, {bytes.data(), bytes.size()}, samples, rows, bits);

    // The same bytes as a four-output CCD calibration with its lists.
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CQuadCcdCorrection ccd(stream);
    tQuadCcdCache cache;
    if (ccd.LoadCcdCalibration(serial, &cache) && pixels <= kMaxPixels) {
        std::vector<int16_t> image(pixels);
        for (size_t i = 0; i < pixels; ++i)
            image[i] = int16_t(bytes[i % bytes.size()] * 131 - 20000);
        const double levels[4] = {1.0 * selector, 2.0, 300.0, -4.0};
        ccd.ApplyPixelCorrections(image, levels, 0.5 + selector);
        ccd.MeasureNoiseLevels(image);
        CorrectHotPixelsAndDefects(ccd, image, levels, width, 0.25 * selector);
        const double darkLine[4][2] = {{1, 0.5}, {2, 0}, {3, -0.5}, {4, 1}};
        const double deviations[4] = {1, 2, 3, 4};
        CorrectDarkSignal(ccd, image, {bytes.data(), bytes.size()}, darkLine, levels, deviations, 2.0, width,
                          selector);
    }
    return 0;
}
