#pragma once
// CRGBImage: a three-channel image with per-channel factors and the debug tools of RGB
// planes (dumps, a colour-difference report). CCropImage: a generic image cut out of a
// larger one, remembering where its window lay; CCropMosaicImage the same for a Bayer mosaic.

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"

#include <memory>

class CRGBImage : public CGenImage {
public:
    CRGBImage(int32_t width, int32_t height, int32_t type, int32_t initialAction, void* buffer,
              int32_t lineBytes = -1);
    /// Shaped like the source (its element type, three channels of its size); the factors
    /// start at 1, whatever the source's.
    CRGBImage(const CGenImage& source, int32_t initialAction, uint8_t fill = 0);
    ~CRGBImage() override;

    /// Stores the factors when all three are above 0; false, and nothing changed, otherwise.
    bool SetChannelFactors(double red, double green, double blue);
    bool GetChannelFactors(double& red, double& green, double& blue) const;
    /// Multiplies every 16-bit sample by its channel's factor, truncated and held to
    /// 0..65535. False without a buffer, for an empty image or for one that is not a packed
    /// 16-bit image of three channels.
    bool ApplyChannelFactors();
    /// CGenImage::Tile, with the tiles as a 16-bit RGB image.
    std::unique_ptr<CRGBImage> Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const;

    static bool DumpRawByteBuffer(int32_t width, int32_t height, const uint8_t* buffer, const char* name);
    static bool DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name);
    /// Fills the 16-bit RGB buffer from the raw dump of its size.
    static bool ReadRawBuffer(int32_t width, int32_t height, uint16_t* buffer, const char* name);
    /// Dumps the buffer cut into tiles; false when it cannot be tiled.
    static bool DumpTiled(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                          const uint16_t* buffer, const char* name);
    /// Writes the 16-bit RGB buffer as a one-strip TIFF file at path. The buffer is left as
    /// it was (samples that need swapping are swapped in a copy), so swapBack changes nothing.
    /// Defined with the processing core, which links the file directory.
    static bool WriteTiff(int32_t width, int32_t height, const uint16_t* buffer, const char* path, bool swapBack);
    /// Writes the buffer cut into tiles as a tiled TIFF file; edge tiles are zero beyond the
    /// image. False when it cannot be tiled or written.
    static bool TiledTiffDump(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                              const uint16_t* buffer, const char* path);
    /// Compares pixel A(x, y) with B(x + xOffset, y + yOffset) for x0 <= x < x1, y0 <= y < y1
    /// (held to the pixels both images have): the mean CIE76-style difference goes to the log,
    /// the means and spreads to the report at path, and the per-pixel differences (|Da|, |DL|,
    /// |Db| times 8192) are dumped as "ImgDeltaE".
    static bool CompareDeltaE(int32_t width, int32_t height, const uint16_t* a, const uint16_t* b, int32_t xOffset,
                              int32_t yOffset, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const char* path);

    double fRedFactor = 1.0;
    double fGreenFactor = 1.0;
    double fBlueFactor = 1.0;
};

class CCropImage : public CGenImage {
public:
    /// The window of the source in a buffer of its own, edges replicated.
    CCropImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source);
    /// Shaped like the source over the source's own buffer (0 wraps it, 3 copies it), placed
    /// at (x, y).
    CCropImage(int32_t x, int32_t y, const CGenImage& source, int32_t initialAction);
    /// Shaped like the source crop, at its position.
    CCropImage(const CCropImage& source, int32_t initialAction, void* buffer = nullptr, uint8_t fill = 0);
    ~CCropImage() override;

    /// A crop of exchanged width and height and exchanged position holding the transpose.
    std::unique_ptr<CGenImage> Transpose(int32_t initialAction = kUninitialised, void* buffer = nullptr) const override;

    int32_t fLeft = 0;
    int32_t fTop = 0;

private:
    /// An uninitialised crop of the given shape and position.
    CCropImage(int32_t width, int32_t height, int32_t channels, int32_t type, int32_t left, int32_t top);
};

class CCropMosaicImage : public CMosaicImage {
public:
    /// The window of the source mosaic in a buffer of its own, edges replicated, with the
    /// Bayer phase of the window's origin.
    CCropMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source);
    /// Shaped like the source mosaic over its own buffer (0 wraps it, 3 copies it), placed
    /// at (x, y).
    CCropMosaicImage(int32_t x, int32_t y, const CMosaicImage& source, int32_t initialAction);
    /// Shaped like the source crop, at its position.
    CCropMosaicImage(const CCropMosaicImage& source, int32_t initialAction, void* buffer = nullptr,
                     uint8_t fill = 0);
    ~CCropMosaicImage() override;

    int32_t fLeft = 0;
    int32_t fTop = 0;
};
