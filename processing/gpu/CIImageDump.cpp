// The debugging dump of an image recipe: a numbered 8-bit RGBA TIFF in the dump folder.
#include "processing/gpu/CIImage.h"

#include "core/foundation/DebugManager.h"
#include "platform/paths/Paths.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"

#include <tiffio.h>

#include <atomic>
#include <cstdio>

namespace cimg {

// Renders the image's extent as 8-bit sRGB, writes it row by row to a dot-prefixed part file and
// renames that to the numbered name once every row is written. A failed write therefore leaves
// nothing under the final name. An empty, non-finite or oversized extent, or a failed render,
// returns an empty path before any folder is made.
std::string Image::openInPreview() const
{
    // Shared by all images in the process. A number is taken only after the render and the folder
    // succeed, so a failed file write still uses one up.
    static std::atomic<int> counter{0};
    Rect e = extent();
    if (isEmpty() || !e.IsFinite())
        return {};
    Rect r = e.Integral();
    if (r.width > 65535 || r.height > 65535)
        return {};
    uint32_t w = uint32_t(r.width), h = uint32_t(r.height);
    // Widened to size_t before multiplying, since 65535 x 65535 x 4 bytes does not fit in 32 bits.
    std::vector<uint8_t> pixels(size_t{w} * h * 4);
    Context context;
    if (!context.render(*this, r, pixels.data(), size_t{w} * 4, ePixelFormat::kRGBA8, &ColorSpace::SRGB()))
        return {};
    std::string folder = Paths::ApplicationSupportFolder() + "/TWDumpDir";
    if (!Paths::MakeFolders(folder))
        return {};
    char name[64];
    snprintf(name, sizeof(name), "ForPreview-%i.tiff", ++counter);
    std::string path = folder + "/" + name;
    std::string temporary = folder + "/." + name + ".part";
    TIFF* tiff = TIFFOpen(temporary.c_str(), "w");
    bool ok = tiff != nullptr;
    if (ok) {
        // Associated alpha tells readers that the colours are already multiplied by alpha, as the
        // renderer delivers them.
        uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, h);
        for (uint32_t row = 0; row < h && ok; ++row)
            ok = TIFFWriteScanline(tiff, pixels.data() + size_t{row} * w * 4, row, 0) == 1;
        TIFFClose(tiff);
    }
    // The rename must follow TIFFClose, which writes the directory that makes the file readable.
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        remove(temporary.c_str());
        DebugLog("CGImageDestinationFinalize in DumpToTiff failed");
        return {};
    }
    return path;
}

}  // namespace cimg
