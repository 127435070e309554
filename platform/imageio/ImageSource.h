#pragma once
// CImageSource: an image file the platform decodes (JPEG, PNG, TIFF, and the raw files of
// other camera makers), with its image-property dictionaries, its size and orientation, a
// thumbnail and the decoded image as 8-bit sRGB. The bytes are outside input: a decoder
// error gives no source or no image, never a crash or an exit, and sizes above
// kMaxImagePixels are refused before anything is allocated for them.

#include "platform/imageio/RGB8Image.h"
#include "platform/imageprops/ImageProperties.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CImageSource {
public:
    enum eFormat { kFormatJPEG, kFormatPNG, kFormatTIFF, kFormatRaw };

    struct sThumbnailOptions {
        /// Longer side of the thumbnail at most this (0: the image's own size).
        uint32_t maxPixelSize = 0;
        /// Turn the thumbnail by the image's orientation.
        bool withTransform = false;
        /// Decode the image itself when the file holds no thumbnail that will do.
        bool fromImageIfAbsent = false;
    };

    /// The most bytes of a file the source reads.
    static constexpr uint64_t kMaxFileBytes = uint64_t(2) << 30;

    /// The file read whole and recognised by its first bytes; null (logged) when it cannot be
    /// read, is of no known format or its header does not parse.
    static std::unique_ptr<CImageSource> CreateWithFile(const std::string& path);
    /// The same over bytes in memory (copied).
    static std::unique_ptr<CImageSource> CreateWithData(std::span<const uint8_t> data);

    virtual ~CImageSource();

    eFormat GetFormat() const { return format_; }
    /// Whether the data is whole: the format's end marker is there (JPEG, PNG) or the first
    /// directory was read (TIFF, raw).
    bool IsComplete() const { return complete_; }
    /// The properties of image 0: PixelWidth, PixelHeight, Orientation at the top level, and
    /// the TIFF, Exif, ExifAux, GPS and IPTC dictionaries the file holds.
    const CPropertyDictionary& GetProperties() const { return properties_; }
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    /// The Exif orientation, 1 when the file gives none.
    int32_t GetOrientation() const;

    /// Image 0 decoded in its stored orientation, converted to sRGB when it carries an ICC
    /// profile; false (logged) when it does not decode.
    bool CreateImage(sRGB8Image& image);
    /// Image 0 in linear light with sRGB primaries, 16 bits a sample, three samples a pixel,
    /// in its stored orientation: raw files developed by LibRaw with the camera's white
    /// balance, a linear curve and no brightening (as dcraw_emu -4 -w), other files decoded
    /// as CreateImage does and linearised. False (logged) when it does not decode.
    bool CreateLinearImage16(uint32_t& width, uint32_t& height, std::vector<uint16_t>& rgb);
    /// A thumbnail as the options ask; false when there is none or it does not decode.
    bool CreateThumbnail(const sThumbnailOptions& options, sRGB8Image& image);

    struct sState;

private:
    CImageSource() = default;
    eFormat format_ = kFormatJPEG;
    bool complete_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    CPropertyDictionary properties_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> iccProfile_;
    friend struct sState;
};
