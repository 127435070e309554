// Writes the seed corpus of the capture fetcher fuzz target:
//   lg_capture_fetcher_seeds <corpus folder>  ->  <folder>/CaptureFetcherFuzz/<seed>
// Small captures as a camera sends them, for both fetchers and both kinds of device: single
// and shot codes, whole and resent blocks.
#include "fuzz/CaptureFetcherInput.h"
#include "tests/support/KeltraCapture.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Header(uint32_t id, bool largePreview)
{
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.fullWidth = 24;
    c.fullHeight = 16;
    if (largePreview) {
        c.previewWidth = 64;
        c.previewHeight = 48;
    }
    char unique[33];
    std::snprintf(unique, sizeof unique, "000000000000000000000000%08X", unsigned(id));
    for (lgtest::sCaptureTag& tag : c.exif) {
        if (tag.id == 42016)
            tag.text = unique;
    }
    std::erase_if(c.makerNote, [](const lgtest::sCaptureTag& tag) { return tag.id == 33; });
    return lgtest::WriteKeltraCapture(c);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CaptureFetcherFuzz";
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> data(24 * 16 * 2);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    const char* codes[] = {"3FR", "M0/2"};
    int n = 0;
    for (uint8_t flags : {0, 1, 3, 4, 7, 8, 12})
        for (const char* code : codes) {
            char padded[4] = {};
            std::memcpy(padded, code, std::strlen(code));
            const std::vector<uint8_t> header = Header(1, (flags & 2) != 0);
            if (header.size() > 0xFFFF)
                return 1;
            const std::vector<uint8_t> seed = fuzzinput::FetcherInput(flags, padded, header, data, 200);
            std::ofstream(folder / ("capture-" + std::to_string(n++)), std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        }
    return 0;
}
