// Writes the seed corpus of the image source and Exif reader targets with our own writers:
//   lg_image_source_seeds <corpus folder>  ->  <folder>/ImageSourceFuzz/<seed>, ExifReaderFuzz/<seed>
// JPEG and TIFF files come from the image destination (with Exif and GPS metadata), PNG
// files from the mask tiles' encoder, Exif blocks from the destination's Exif writer.
#include "core/records/MaskTilePng.h"
#include "platform/imageio/ImageDestination.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Opens the file only after its folder exists, because an ofstream does not create missing
// directories. The bytes go out unframed, so the seed is exactly what the fuzz target receives as
// its input.
void Save(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads through istreambuf_iterator, which takes the raw characters and skips no whitespace, as
// binary data needs. A path that cannot be opened gives an empty vector and no error.
std::vector<uint8_t> Load(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds one top-level dictionary holding three nested ones (TIFF, Exif, GPS), each under its own
// key. main passes the same result to the image files and to the bare Exif block, so a tag added
// here reaches both kinds of seed.
CPropertyDictionary Metadata()
{
    CPropertyDictionary properties;
    auto tiff = std::make_shared<CPropertyDictionary>();
    tiff->Set(kCGImagePropertyTIFFMake, sPropertyValue::Text("Varnelholm"));
    tiff->Set(kCGImagePropertyTIFFModel, sPropertyValue::Text("VN5"));
    properties.Set(kCGImagePropertyTIFFDictionary, sPropertyValue::Dictionary(tiff));
    auto exif = std::make_shared<CPropertyDictionary>();
    exif->Set(kCGImagePropertyExifExposureTime, sPropertyValue::Double(0.008));
    // The speed is given as an array even for the single value 200, unlike the plain double and
    // text beside it, so a seed also carries a list-valued tag.
    exif->Set(kCGImagePropertyExifISOSpeedRatings, sPropertyValue::Array({sPropertyValue::Integer(200)}));
    exif->Set(kCGImagePropertyExifDateTimeOriginal, sPropertyValue::Text("2024:05:06 07:08:09"));
    properties.Set(kCGImagePropertyExifDictionary, sPropertyValue::Dictionary(exif));
    auto gps = std::make_shared<CPropertyDictionary>();
    // The latitude is a positive number with its hemisphere in the separate Ref entry, while the
    // altitude below has its sign in the value itself and no Ref entry.
    gps->Set(kCGImagePropertyGPSLatitude, sPropertyValue::Double(48.855));
    gps->Set(kCGImagePropertyGPSLatitudeRef, sPropertyValue::Text("S"));
    gps->Set(kCGImagePropertyGPSAltitude, sPropertyValue::Double(-12.5));
    properties.Set(kCGImagePropertyGPSDictionary, sPropertyValue::Dictionary(gps));
    return properties;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path corpus = argv[1];
    const std::filesystem::path images = corpus / "ImageSourceFuzz";
    // WriteImageFile gets a bare path below, so the folder is made here first; the seeds that go
    // through Save have theirs made there.
    std::filesystem::create_directories(images);
    sRGB8Image image = MakeRGB8Image(24, 16);
    // The cast keeps the low eight bits, so the ramp wraps: index 36 gives 252 and index 37 gives
    // 259 - 256 = 3.
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = uint8_t(i * 7);
    const CPropertyDictionary metadata = Metadata();
    int failures = 0;
    for (auto [name, type] : {std::pair{"small.jpg", imageio::kDestinationJPEG}, {"small.tif", imageio::kDestinationTIFF}}) {
        const std::filesystem::path path = images / name;
        if (!imageio::WriteImageFile(path.string(), type, image, metadata))
            ++failures;
    }
    std::vector<uint16_t> grey(size_t(12) * 8);
    // The last of the 96 samples is 95 * 500 = 47500, which still fits 16 bits, so this ramp rises
    // without wrapping and uses both bytes of a sample.
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = uint16_t(i * 500);
    std::vector<uint8_t> png;
    if (MaskTilePng::Encode(grey, 12, 8, png))
        Save(images, "grey16.png", png);
    else
        ++failures;
    const std::vector<uint8_t> exif = imageio::BuildExifBlock(metadata);
    Save(corpus / "ExifReaderFuzz", "exif_gps.bin", exif);
    // The TIFF file's own structure is an Exif block too.
    Save(corpus / "ExifReaderFuzz", "small.tif", Load(images / "small.tif"));
    // A failed image or an empty Exif block turns the exit code to 1, yet the other seeds are
    // still written, since failures are only counted on the way.
    return failures == 0 && !exif.empty() ? 0 : 1;
}
