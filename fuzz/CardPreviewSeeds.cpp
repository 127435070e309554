// Writes the seed corpus of the card preview fuzz target:
//   lg_card_preview_seeds <corpus folder>  ->  <folder>/CardPreviewFuzz/<seed>
// A raw capture written by the raw file writer, with its 8-bit first directory and its
// 16-bit preview directory, and JPEG images of libjpeg-turbo's encoder with an EXIF segment
// (upper and lower case) or a first APP1 segment that is not EXIF. The first byte of each
// seed chooses the image's kind: 0 raw, 1 JPEG.
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawTiffHeader.h"

#include <turbojpeg.h>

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
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i / 3) % width * 6 + i % 3 * 50);
    tjhandle handle = tjInitCompress();
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> jpeg;
    if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &encoded, &size, TJSAMP_444, 90, 0) == 0)
        jpeg.assign(encoded, encoded + size);
    tjFree(encoded);
    tjDestroy(handle);
    if (jpeg.size() < 2)
        return {};
    // A little TIFF naming its make, behind each identifier.
    const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 4, 0,
                                       0, 0, 'V', 'N', '5', 0, 0, 0, 0, 0};
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    for (const std::string& id : identifiers) {
        const size_t length = 2 + 6 + tiff.size();
        out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
        std::string six = id;
        six.resize(6, '\0');
        out.insert(out.end(), six.begin(), six.end());
        out.insert(out.end(), tiff.begin(), tiff.end());
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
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
