// Writes the seed corpus of the camera data fuzz target:
//   lg_camera_data_seeds <corpus folder>  ->  <folder>/CameraDataFuzz/<seed>
// Small fetched captures written by the raw file writer in both byte orders: uncompressed
// and lossless JPEG strips, with and without top black rows and a crop.
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Assembles a raw file in memory and returns its bytes. An empty vector reports that the strip
// buffer could not be had or that writing failed, and main turns it into exit code 1.
std::vector<uint8_t> Capture(bool bigEndian, bool compressed, bool topBlack, int sensor)
{
    const int width = 48, height = 32;
    std::vector<uint16_t> raw(size_t(width) * height);
    // The pattern stays within 200 to 3199, below the white level of 16383 set further down.
    // Sample 81 is 200 + 2997 = 3197, and sample 82 wraps to 200 + 34 = 234.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint16_t(200 + (i * 37) % 3000);
    CRawTiffHeader h;
    h.CreateIfd(kMainIfd);
    h.SetStringTag(kMainIfd, 271, "Varnelholm");
    h.SetStringTag(kMainIfd, 272, "VN5 seed");
    h.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
    if (compressed) {
        // The strips of a capture compressed on the camera: one lossless JPEG stream.
        CLosslessJpegWriter writer(uint16_t(width), uint16_t(height), raw.data(), 8, 1);
        // Room for the encoder is 1536 samples * 4 + 1024 = 7168 bytes; the length it returns then
        // trims the vector to the coded stream.
        std::vector<uint8_t> stream(raw.size() * 4 + 1024);
        stream.resize(writer.EncodeImage(stream.data(), uint32_t(stream.size())));
        CRawTiffBuffer* block = h.GetTagBuffer(kRawIfd, 273, uint32_t(stream.size()), false, 1, nullptr);
        if (block == nullptr || block->data == nullptr)
            return {};
        std::copy(stream.begin(), stream.end(), block->data);
        // The byte count (279) and the compression (259, where 7 is JPEG in TIFF) have to match
        // the coded strip, or a reader would take it for plain samples.
        h.SetIntegerTag(kRawIfd, 279, int32_t(stream.size()), 4);
        h.SetIntegerTag(kRawIfd, 259, 7, 3);
    }
    CRawImageFileData::SetRawCrop(&h, CXRect(2, 2, width - 2, height - 2));
    CRawImageFileData::SetWhiteLevel(&h, 16383);
    h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensor, 3);
    const int32_t timing[7] = {100, 0, 0, 0, 0, 0, 20 * 256};
    CRawImageFileData::SetExposureTimingVariables(&h, timing);
    if (topBlack)
        h.SetIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, 2, 4);
    std::vector<uint8_t> file(size_t(1) << 16);
    CStreamDirectMemory out(file.data(), file.size());
    // The byte order must be chosen before WriteTo, since it applies to what is written from then
    // on.
    out.SetSwap(bigEndian);
    if (!h.WriteTo(out))
        return {};
    // Cuts the unused rest of the 64 KB buffer, so that the seed ends where the writer stopped.
    file.resize(size_t(out.GetPosition()));
    return file;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CameraDataFuzz";
    std::filesystem::create_directories(folder);
    int n = 0;
    for (bool big : {true, false})
        for (bool compressed : {false, true})
            for (int sensor : {3, 14}) {
                // Top black rows go with sensor 14, so the loops give 2 * 2 * 2 = 8 seeds.
                // capture-0 is big-endian, uncompressed and without top black rows.
                std::vector<uint8_t> seed = Capture(big, compressed, sensor == 14, sensor);
                if (seed.empty())
                    return 1;
                std::ofstream(folder / ("capture-" + std::to_string(n++)), std::ios::binary)
                    .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
            }
    return 0;
}
