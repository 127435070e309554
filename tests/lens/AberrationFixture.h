#pragma once
// Lenses of chosen coefficients for the aberration tests, images to correct and the
// measures they are judged by.

#include "core/image/BufferedImage.h"
#include "core/image/DngOpcode.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/IllumCache.h"
#include "processing/lens/LensCorrection.h"
#include "processing/lens/LensServices.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace lenstest {

/// Installs an 80 mm prime whose one setup holds the given red, blue and distortion sets and
/// a fall-off of 1.05, 1.15 and 1.3 at 10, 20 and 30 mm (aperture code 36); the raw
/// description of a capture with it.
inline std::shared_ptr<sRawDescription> DescriptionWith(std::vector<double> red, std::vector<double> blue,
                                                        std::vector<double> distortion)
{
    RegisterLensServices();
    Install(Tables({Lens(1, 80, 80, 80,
                         {FocusStep(5, {SetupRecord(0, 0, 0, 0, {ColorTemp(5500, {Aperture(255, red, blue)})},
                                                    {Illum(36, {10, 20, 30}, {1050, 1150, 1300})}, distortion)})}),
                    EmptyLens()}));
    const LensBytes b = Key(kCode80, kCode80, kCode80, 1, 5);
    auto d = std::make_shared<sRawDescription>();
    d->exposureInfoKind = 2;
    std::copy(std::begin(b.state.bytes), std::end(b.state.bytes), d->exposureInfoBlock + 1);
    std::copy(std::begin(b.id.bytes), std::end(b.id.bytes), d->exposureInfoBlock + 18);
    d->ccdType = 8;
    return d;
}

/// The lens info of such a capture.
inline std::unique_ptr<CLensInfo> LensWith(std::vector<double> red, std::vector<double> blue,
                                           std::vector<double> distortion)
{
    const std::shared_ptr<sRawDescription> d = DescriptionWith(std::move(red), std::move(blue), std::move(distortion));
    return std::make_unique<CLensInfo>(d.get(), 5500, -1, -1, std::vector<sLensCorrectionEntry>{}, -1);
}

inline void ForgetLenses()
{
    FreeLensCorrectionCache();
    FreeIllumCache();
    SetLcacTables(nullptr);
    SetLensTablesMaker(nullptr);
}

/// A WarpRectilinear opcode of the given planes (kr0..kr3, kt0, kt1 each).
inline sDngOpcode WarpOpcode(std::vector<std::vector<double>> planes)
{
    sDngOpcode op;
    op.fOpcodeId = sDngOpcode::kWarpRectilinear;
    op.fCoefficientSets = std::move(planes);
    return op;
}

/// A smooth chart: low-frequency waves of another phase in each plane.
inline std::unique_ptr<CBufferedImage> Chart(uint32_t width, uint32_t height, uint32_t spp = 3, double period = 24)
{
    auto image = std::make_unique<CBufferedImage>(width, height, spp);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t s = 0; s < spp; ++s) {
                const double v = 0.5 + 0.22 * std::sin((x + 3.0 * s) * 2 * M_PI / period) +
                                 0.22 * std::cos((y * 0.8 + 5.0 * s) * 2 * M_PI / (period * 1.3));
                image->fData[size_t(y) * image->fSamplesPerRow + size_t(x) * spp + s] = uint16_t(v * 60000 + 2000);
            }
        }
    }
    return image;
}

/// Peak signal to noise over the samples of an inner rectangle (16-bit peak).
inline double Psnr(const uint16_t* a, const uint16_t* b, int32_t width, int32_t spp, const CXRect& inner)
{
    double sum = 0;
    int64_t n = 0;
    for (int32_t y = inner.top; y < inner.bottom; ++y) {
        for (int32_t x = inner.left * spp; x < inner.right * spp; ++x) {
            const double d = double(a[size_t(y) * size_t(width) * size_t(spp) + size_t(x)]) -
                             double(b[size_t(y) * size_t(width) * size_t(spp) + size_t(x)]);
            sum += d * d;
            ++n;
        }
    }
    const double mse = n > 0 ? sum / double(n) : 0;
    return mse == 0 ? 200 : 10 * std::log10(65535.0 * 65535.0 / mse);
}

}  // namespace lenstest
