// Writes the seeds of CameraLinkFuzz: an identified back's INQUIRY answer followed by each
// page as the simulated back builds it, in the order the target reads them.
//   lg_camera_link_seeds <corpus folder>  ->  <folder>/CameraLinkFuzz/<seed>
#include "SimBack.h"
#include "SimClassic.h"
#include "SimNewer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Chunk(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes)
{
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Inquiry(const std::string& revision)
{
    std::vector<uint8_t> data(96, ' ');
    data[0] = 3;
    const std::string vendor = "VARNELHO", product = "Varnelho";
    std::copy(vendor.begin(), vendor.end(), data.begin() + 8);
    std::copy(product.begin(), product.end(), data.begin() + 16);
    std::copy(revision.begin(), revision.end(), data.begin() + 32);
    return data;
}

std::vector<uint8_t> Fields(size_t dataLength, uint8_t fill)
{
    std::vector<uint8_t> fields(dataLength - 4);
    for (size_t i = 0; i < fields.size(); ++i)
        fields[i] = static_cast<uint8_t>(fill + i);
    return fields;
}

std::vector<uint8_t> SlotRecords(uint32_t count)
{
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> record(20, 0);
        record[0] = static_cast<uint8_t>(i % 3);  // free, filling, holding
        record[5] = 0x10;                          // 4096 bytes
        record[9] = i % 3 == 2 ? 0x10 : 0x08;
        record[12] = static_cast<uint8_t>(7 - i);  // ids out of order
        record[16] = static_cast<uint8_t>(i);
        record[17] = i % 3 == 2 ? 3 : 0;
        records.insert(records.end(), record.begin(), record.end());
    }
    return records;
}

/// The pages and data the classic protocol object reads: a system-status page and a memory
/// page with slot tables, a capture page naming a picture, and TIFF data of channel 15.
void ClassicTail(std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> system(23, 0);
    system[0] = 0x04;  // ready
    system[21] = 3;    // three slots
    std::vector<uint8_t> records = SlotRecords(3);
    system.insert(system.end(), records.begin(), records.end());
    system.push_back(90);
    system.push_back(0);
    std::vector<uint8_t> memory(2 + records.size(), 0);
    memory[0] = 3;
    std::copy(records.begin(), records.end(), memory.begin() + 2);
    std::vector<uint8_t> capture(92, 0);
    capture[2] = 64;   // width
    capture[4] = 48;   // height
    capture[7] = 0x18; // size
    for (const auto& page : {backsim::BuildPage(0x33, 2, system), backsim::BuildPage(0x22, 1, memory),
                             backsim::BuildPage(0x23, 1, capture)}) {
        Chunk(bytes, std::vector<uint8_t>(page.begin(), page.begin() + 12));
        Chunk(bytes, page);
    }
    Chunk(bytes, backsim::CSimClassic::MakeTiff(16, 8, 512));
}

/// Capture headers with their Exif and maker-note directories, a camera-body page with its
/// lists on channel 82, and loop answers (error code, status, value).
void NewerTail(std::vector<uint8_t>& bytes)
{
    backsim::sSimCaptureHeader later;
    later.imageId = 5;
    later.previewId = 7;
    later.size = 4096;
    backsim::sSimCaptureHeader own = later;
    own.imageId = 7;
    own.previewId = 5;
    Chunk(bytes, backsim::MakeCaptureHeader(later));
    Chunk(bytes, backsim::MakeCaptureHeader(own));
    std::vector<uint8_t> body(128, 0);
    body[4] = 1;    // body index
    body[68] = 1;   // one adapter
    body[70] = 2;   // two bodies
    body[76] = 7;   // events
    std::vector<uint8_t> page = backsim::BuildPage(0x25, 1, body);
    Chunk(bytes, std::vector<uint8_t>(page.begin(), page.begin() + 12));
    Chunk(bytes, page);
    std::vector<uint8_t> lists(512, 0);
    const char* texts[3][2] = {{"VARNELHOLM", "AD7"}, {"", "BLACK BOX"}, {"", "GENERIC"}};
    for (size_t i = 0; i < 3; ++i) {
        std::copy_n(texts[i][0], std::strlen(texts[i][0]), lists.begin() + 88 * i + 2);
        std::copy_n(texts[i][1], std::strlen(texts[i][1]), lists.begin() + 88 * i + 34);
    }
    Chunk(bytes, lists);
    for (const std::vector<uint8_t>& answer :
         {std::vector<uint8_t>{0, 0xFF, 'a', 'b', '1', '2', '3', '4', '5', '6', '7', 0},
          std::vector<uint8_t>{0, 0xFF, 'C', 'T', 'R', 'L', '0', '0', '0', '1'}, std::vector<uint8_t>{3, 0},
          std::vector<uint8_t>{0, 1, 30, 0, 0, 0}, std::vector<uint8_t>{0, 0xFF, 0, 30, 0, 0},
          std::vector<uint8_t>{0, 0xFF, 200, 0, 0, 0}, std::vector<uint8_t>{1, 0}})
        Chunk(bytes, answer);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    std::filesystem::path folder = std::filesystem::path(argv[1]) / "CameraLinkFuzz";
    std::filesystem::create_directories(folder);
    // Page codes in the target's order, each with the data length a camera sends.
    const std::pair<uint8_t, size_t> pages[] = {{0x20, 37}, {0x21, 8},   {0x21, 43},  {0x22, 46},
                                                {0x23, 100}, {0x24, 160}, {0x25, 140}, {0x26, 32},
                                                {0x27, 67},  {0x2A, 139}, {0x2B, 40},  {0x2D, 68},
                                                {0x33, 80}};
    for (int seed = 0; seed < 3; ++seed) {
        std::vector<uint8_t> bytes;
        Chunk(bytes, Inquiry(seed == 2 ? "0" : "0412"));
        for (const auto& [code, length] : pages) {
            std::vector<uint8_t> page = backsim::BuildPage(code, static_cast<uint8_t>(seed + 1),
                                                           Fields(length, static_cast<uint8_t>(seed * 7)));
            if (seed == 1)
                page.resize(page.size() / 2);  // cut answers
            // A variable page is probed first: the header, then the whole page.
            Chunk(bytes, std::vector<uint8_t>(page.begin(), page.begin() + std::min<size_t>(12, page.size())));
            Chunk(bytes, page);
        }
        ClassicTail(bytes);
        NewerTail(bytes);
        std::ofstream(folder / ("seed-" + std::to_string(seed)), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
