// Writes the seed corpus of the card preview fuzz target:
//   lg_card_preview_seeds <corpus folder>  ->  <folder>/CardPreviewFuzz/<seed>
// A raw capture written by the raw file writer, with its 8-bit first directory and its
// 16-bit preview directory, and JPEG images of libjpeg-turbo's encoder with an EXIF segment
// (upper and lower case) or a first APP1 segment that is not EXIF. The first byte of each
// seed chooses the image's kind: 0 raw, 1 JPEG.
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "tests/support/JpegFixtures.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> RawCapture()
{
    const int width = 64, height = 48;
    std::vector<uint16_t> raw(size_t(width) * height);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint16_t(300 + (i * 29) % 3000);
    std::vector<uint8_t> rgb(16 * 12 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 13);
    std::vector<uint16_t> preview(20 * 15 * 3);
    for (size_t i = 0; i < preview.size(); ++i)
        preview[i] = uint16_t(100 + i * 29 % 4000);
    CRawTiffHeader h;
    h.CreateIfd(kMainIfd);
    h.SetStringTag(kMainIfd, 271, "Varnelholm");
    h.SetStringTag(kMainIfd, 272, "VN5 seed");
    h.SetImage(kMainIfd, rgb.data(), 8, 3, CXPoint(16, 12), 1, true, 1);
    h.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
    h.SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(20, 15), 1, false, 1);
    h.CreateIfd(kExifIfd);
    h.SetStringTag(kExifIfd, 42016, "00112233445566778899AABBCCDDEEFF");
    h.CreateIfd(kMakerNoteIfd);
    h.SetIntegerTag(kMakerNoteIfd, 18, 20, 4);
    std::vector<uint8_t> file(size_t(1) << 16);
    CStreamDirectMemory out(file.data(), file.size());
    if (!h.WriteTo(out))
        return {};
    file.resize(size_t(out.GetPosition()));
    return file;
}

std::vector<uint8_t> Jpeg(const std::vector<std::string>& identifiers)
{
    const int width = 40, height = 24;
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i / 3) % width * 6 + i % 3 * 50);
    return lgtest::JpegWithApp1(lgtest::EncodeJpeg(rgb, width, height), identifiers);
}

bool Save(const std::filesystem::path& folder, const std::string& name, uint8_t kind, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return false;
    std::ofstream out(folder / name, std::ios::binary);
    out.put(char(kind));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CardPreviewFuzz";
    std::filesystem::create_directories(folder);
    const bool saved = Save(folder, "raw", 0, RawCapture()) && Save(folder, "jpeg-exif", 1, Jpeg({"Exif"})) &&
                       Save(folder, "jpeg-lower", 1, Jpeg({"exif"})) &&
                       Save(folder, "jpeg-xmp-first", 1, Jpeg({"http:", "Exif"}));
    return saved ? 0 : 1;
}
