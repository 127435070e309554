/*
 * Scales RGB samples by channel factors, dumps and compares RGB buffers, and cuts out windows that
 * remember their position. The static tools share one pattern: a temporary image wrapped round the
 * caller's buffer does the work. SetChannelFactors only stores the factors; samples change when
 * ApplyChannelFactors runs. The crop classes leave the pixels to their bases and add just the
 * position, which the transpose exchanges along with the sides.
 */
#include "core/image/RGBImage.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

CRGBImage::CRGBImage(int32_t width, int32_t height, int32_t type, int32_t initialAction, void* buffer,
                     int32_t lineBytes)
    : CGenImage(width, height, 3, type, initialAction, buffer, lineBytes)
{
}

CRGBImage::CRGBImage(const CGenImage& source, int32_t initialAction, uint8_t fill)
    : CGenImage(source, initialAction, nullptr, fill)
{
}

CRGBImage::~CRGBImage() = default;

bool CRGBImage::SetChannelFactors(double red, double green, double blue)
{
    // Written as a negated test so that NaN, which fails every comparison, is refused as well.
    if (!(red > 0 && green > 0 && blue > 0))
        return false;
    fRedFactor = red;
    fGreenFactor = green;
    fBlueFactor = blue;
    return true;
}

bool CRGBImage::GetChannelFactors(double& red, double& green, double& blue) const
{
    red = fRedFactor;
    green = fGreenFactor;
    blue = fBlueFactor;
    return true;
}

bool CRGBImage::ApplyChannelFactors()
{
    if (fBuffer.pV == nullptr || int64_t(fWidth) * fHeight <= 0)
        return false;
    // The loop below runs through all pixels without stepping over row padding, so the lines have
    // to be packed.
    if (fElemsize != 2 || fChannels != 3 || fLineBytes != GetPackedLineBytes()) {
        DebugLog("Error! CRGBImage::ApplyChannelFactors() needs packed 16-bit RGB samples");
        return false;
    }
    const double factors[3] = {fRedFactor, fGreenFactor, fBlueFactor};
    const uint64_t pixels = uint64_t(fWidth) * uint64_t(fHeight);
    uint16_t* s = fBuffer.pUS;
    for (uint64_t p = 0; p < pixels; ++p, s += 3)
        for (int c = 0; c < 3; ++c) {
            // The product is cut, not rounded, so 1001 * 1.5 = 1501.5 gives 1501. It is limited
            // before the cast because converting a double outside the 16-bit range is undefined.
            // The factors stay set, so a second call scales the samples again.
            const double v = std::trunc(s[c] * factors[c]);
            s[c] = v <= 0 ? uint16_t(0) : v >= 65535.0 ? uint16_t(65535) : uint16_t(v);
        }
    return true;
}

std::unique_ptr<CRGBImage> CRGBImage::Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const
{
    std::unique_ptr<CGenImage> tiled = CGenImage::Tile(tileWidth, tileLength, tileCount);
    if (tiled == nullptr)
        return nullptr;
    // The tiles' buffer changes hands: the RGB image takes it over.
    auto out = std::make_unique<CRGBImage>(tiled->fWidth, tiled->fHeight, 1, kWrap, nullptr);
    // The image was built with a null buffer, so it has no pixels until this call, which has to
    // come before the tiled image is destroyed on return.
    out->TakeBuffer(*tiled);
    return out;
}

bool CRGBImage::DumpRawByteBuffer(int32_t width, int32_t height, const uint8_t* buffer, const char* name)
{
    // The constructor takes a plain void pointer for reading and writing alike, hence the
    // const_cast.
    CRGBImage image(width, height, 0, kWrap, const_cast<uint8_t*>(buffer));
    return image.DumpRaw(name);
}

bool CRGBImage::DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name)
{
    CRGBImage image(width, height, 1, kWrap, const_cast<uint16_t*>(buffer));
    return image.DumpRaw(name);
}

bool CRGBImage::ReadRawBuffer(int32_t width, int32_t height, uint16_t* buffer, const char* name)
{
    // The image lies over the caller's buffer, so the samples read remain there after the image is
    // gone.
    CRGBImage image(width, height, 1, kWrap, buffer);
    return image.ReadRaw(name, 0, 0, width, height);
}

bool CRGBImage::DumpTiled(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                          const uint16_t* buffer, const char* name)
{
    CRGBImage image(width, height, 1, kWrap, const_cast<uint16_t*>(buffer));
    int32_t count = 0;
    std::unique_ptr<CRGBImage> tiled = image.Tile(tileWidth, tileLength, count);
    if (tiled == nullptr || count <= 0)
        return false;
    return tiled->DumpRaw(name);
}

bool CRGBImage::CompareDeltaE(int32_t width, int32_t height, const uint16_t* a, const uint16_t* b, int32_t xOffset,
                              int32_t yOffset, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const char* path)
{
    if (path == nullptr)
        path = "";
    CRGBImage imageA(width, height, 1, kWrap, const_cast<uint16_t*>(a));
    CRGBImage imageB(width, height, 1, kWrap, const_cast<uint16_t*>(b));
    // Starts zeroed, so pixels outside the compared region show no difference in the dump.
    CRGBImage diff(width, height, 1, kZeroed, nullptr);
    // Only pixels that both images have are compared.
    x0 = std::max({x0, 0, -xOffset});
    // With yOffset -5 row y meets row y - 5 of B, so the region starts at row 5 or later.
    y0 = std::max({y0, 0, -yOffset});
    // Computed in 64 bits because the width minus a large negative offset could overflow. Width
    // 100 with xOffset 5 ends the region at column 95.
    x1 = int32_t(std::min<int64_t>({x1, width, int64_t(width) - xOffset}));
    y1 = int32_t(std::min<int64_t>({y1, height, int64_t(height) - yOffset}));
    constexpr double k = 100.0 / 65535.0;
    double sumA[3] = {}, sumB[3] = {}, absRGB[3] = {}, sqRGB[3] = {}, absLab[3] = {}, sqLab[3] = {}, sumE = 0;
    int64_t n = 0;
    // With a missing input or no difference buffer the loop is skipped and n stays 0, so the
    // report shows zeros.
    if (a != nullptr && b != nullptr && diff.fBuffer.pV != nullptr) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) {
                const uint16_t* pa = reinterpret_cast<const uint16_t*>(imageA.GetRow(y)) + 3 * int64_t(x);
                const uint16_t* pb =
                    reinterpret_cast<const uint16_t*>(imageB.GetRow(y + yOffset)) + 3 * (int64_t(x) + xOffset);
                const double lab[3] = {
                    k * ((pa[0] + pa[1] + pa[2]) / 3.0 - (pb[0] + pb[1] + pb[2]) / 3.0),
                    k * ((double(pa[1]) - pa[0]) - (double(pb[1]) - pb[0])),
                    k * ((double(pa[1]) - pa[2]) - (double(pb[1]) - pb[2])),
                };
                // Distances are summed per pixel, so differences of opposite sign do not cancel in
                // the mean.
                sumE += std::sqrt(lab[0] * lab[0] + lab[1] * lab[1] + lab[2] * lab[2]);
                uint16_t* d = reinterpret_cast<uint16_t*>(diff.GetRow(y)) + 3 * int64_t(x);
                const double shown[3] = {std::fabs(lab[1]), std::fabs(lab[0]), std::fabs(lab[2])};
                for (int c = 0; c < 3; ++c) {
                    // A difference of 0.5 is stored as 4096, and values from about 8 on saturate.
                    d[c] = uint16_t(std::min(shown[c] * 8192.0, 65535.0));
                    sumA[c] += pa[c];
                    sumB[c] += pb[c];
                    const double dc = double(pa[c]) - pb[c];
                    absRGB[c] += std::fabs(dc);
                    sqRGB[c] += dc * dc;
                    absLab[c] += std::fabs(lab[c]);
                    sqLab[c] += lab[c] * lab[c];
                }
                ++n;
            }
    }
    // An empty region reports zeros rather than 0 / 0.
    const double inv = n > 0 ? 1.0 / double(n) : 0.0;
    const double meanE = sumE * inv;
    // The size given is that of the whole images, while the mean covers only the compared region.
    DebugLog("DeltaE for %s is %g (%dx%d pixels)", path, meanE, width, height);
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "DeltaEcie76=%g (%dx%d pixels)\nMeanRGB %7g %7g %7g/%7g %7g %7g\n", meanE, width, height,
                     sumA[0] * inv, sumA[1] * inv, sumA[2] * inv, sumB[0] * inv, sumB[1] * inv, sumB[2] * inv);
        std::fprintf(f, "DeltaR   DeltaG   DeltaB\t\tDeltaL   DeltaA   DeltaB\n");
        std::fprintf(f, "%7g %7g %7g\t\t%7g %7g %7g\n", absRGB[0] * inv, absRGB[1] * inv, absRGB[2] * inv,
                     absLab[0] * inv, absLab[1] * inv, absLab[2] * inv);
        std::fprintf(f, "%7g %7g %7g\t\t%7g %7g %7g\n", std::sqrt(sqRGB[0]) * inv, std::sqrt(sqRGB[1]) * inv,
                     std::sqrt(sqRGB[2]) * inv, std::sqrt(sqLab[0]) * inv, std::sqrt(sqLab[1]) * inv,
                     std::sqrt(sqLab[2]) * inv);
        std::fclose(f);
    }
    diff.DumpRaw("ImgDeltaE");
    // The result is true even when nothing was compared or the report could not be opened.
    return true;
}

// The position is relative to the source passed in; if that is itself a crop, its own position is
// not added.
CCropImage::CCropImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source)
    : CGenImage(x, width, y, height, source, nullptr, 1), fLeft(x), fTop(y)
{
}

// The source's buffer is handed on, so when it is wrapped, the source's pixels have to outlive
// this crop.
CCropImage::CCropImage(int32_t x, int32_t y, const CGenImage& source, int32_t initialAction)
    : CGenImage(source, initialAction, source.fBuffer.pV, 0), fLeft(x), fTop(y)
{
}

CCropImage::CCropImage(const CCropImage& source, int32_t initialAction, void* buffer, uint8_t fill)
    : CGenImage(source, initialAction, buffer, fill), fLeft(source.fLeft), fTop(source.fTop)
{
}

CCropImage::~CCropImage() = default;

// The public constructors repeat those of CCropImage on a mosaic base, so a change in how the
// position is kept has to be made in both classes.
CCropMosaicImage::CCropMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source)
    : CMosaicImage(x, width, y, height, source, nullptr, 1), fLeft(x), fTop(y)
{
}

CCropMosaicImage::CCropMosaicImage(int32_t x, int32_t y, const CMosaicImage& source, int32_t initialAction)
    : CMosaicImage(source, initialAction, source.fBuffer.pV, 0), fLeft(x), fTop(y)
{
}

CCropMosaicImage::CCropMosaicImage(const CCropMosaicImage& source, int32_t initialAction, void* buffer, uint8_t fill)
    : CMosaicImage(source, initialAction, buffer, fill), fLeft(source.fLeft), fTop(source.fTop)
{
}

CCropMosaicImage::~CCropMosaicImage() = default;

CCropImage::CCropImage(int32_t width, int32_t height, int32_t channels, int32_t type, int32_t left, int32_t top)
    : CGenImage(width, height, channels, type, kUninitialised, nullptr), fLeft(left), fTop(top)
{
}

// Both parameters are unnamed and ignored: the result always gets a new buffer of its own.
std::unique_ptr<CGenImage> CCropImage::Transpose(int32_t, void*) const
{
    // Sides and position are exchanged together: a crop of 30 x 20 at (4, 7) becomes 20 x 30 at
    // (7, 4). Plain new is used because make_unique cannot reach the private constructor.
    std::unique_ptr<CCropImage> target(new CCropImage(fHeight, fWidth, fChannels, fType, fTop, fLeft));
    return TransposeDo(*this, std::move(target));
}
