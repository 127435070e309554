// Writes the seed corpus of the PSD source fuzz target with the program's own TIFF writer:
//   lg_psd_source_seeds <corpus folder>  ->  <folder>/PSDSourceFuzz/<seed>
// Small uncompressed RGB, 16-bit RGB, grey and CMYK images in one strip.
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

void Save(const std::filesystem::path& folder, const char* name, int32_t layout, uint32_t samples, uint32_t bytes)
{
    CStreamDirectMemory s(nullptr, 4096);
    s.SetSwap(true);
    CImageFileDirectory directory(&s, 3, 5, layout, 300, 2, samples, 0, 0);
    const uint64_t length = uint64_t(5) * 3 * samples * bytes;
    std::vector<uint8_t> pixels(static_cast<size_t>(length), 0);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 29 + 7);
    if (CStream* strip = directory.GetStripWriteStream(length, 0))
        strip->WriteBytes(pixels.data(), pixels.size());
    directory.FlushAll();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(directory.GetEndOfData()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "PSDSourceFuzz";
    Save(folder, "rgb8.tif", kPixelRGB8, 3, 1);
    Save(folder, "rgb16.tif", kPixelRGB16, 3, 2);
    Save(folder, "grey8.tif", kPixelGray8, 1, 1);
    Save(folder, "cmyk8.tif", kPixelCMYK8, 4, 1);
    return 0;
}
