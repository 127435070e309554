// Writes the seeds of CameraMessageFuzz with the camera messages' own writers: events,
// responses, value and range texts and a listing block.
//   lg_camera_message_seeds <corpus folder>  ->  <folder>/CameraMessageFuzz/<seed>
#include "camera/device/CameraMessage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace CameraDevice;

namespace {

// The mode byte goes in front because the target picks its reader from byte 0. The bytes are taken
// by value, so the insertion leaves the caller's vector alone.
void Write(const std::filesystem::path& folder, const std::string& name, uint8_t mode, std::vector<uint8_t> bytes)
{
    bytes.insert(bytes.begin(), mode);
    std::ofstream(folder / (name + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the characters without a terminator, so a parser given this text must stop at the length.
std::vector<uint8_t> Text(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CameraMessageFuzz";
    std::filesystem::create_directories(folder);
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.index = 7;
    image.size = 4096;
    image.state = 3;
    image.tag = {'m', 'e', 'm', 0};
    Write(folder, "appeared", 0, sCameraMessage(kMessageImageAppeared, ImageRecordBody(image)).Serialize());
    Write(folder, "disappeared", 0, sCameraMessage(kMessageImageDisappeared, ImageRecordBody(image)).Serialize());
    // The body is one byte for the parameter number, followed directly by the value text.
    std::vector<uint8_t> changed{53};
    const std::string live = FormatValueText(MakeIntParameter(1), 250);
    changed.insert(changed.end(), live.begin(), live.end());
    Write(folder, "changed", 0, sCameraMessage(kMessageParameterChanged, changed).Serialize());
    std::vector<uint8_t> error;
    // Appends four bytes, low byte first: 0F 00 00 00.
    PutLe32(error, 15);
    Write(folder, "error", 0, sCameraMessage(kMessageErrorMessage, error).Serialize());
    Write(folder, "range", 0, sCameraMessage(kMessageParameterRangeChanged, {200}).Serialize());
    // A response carries the code of its request with the response bit added.
    Write(folder, "response", 0, sCameraMessage(kMessageReadParameter | kMessageResponseBit, Text("i5")).Serialize());
    // Two values, one of them negative, for the target's check that formatting and parsing again
    // gives the same values.
    sCameraParameter ints;
    ints.AddInt(1);
    ints.AddInt(-2);
    Write(folder, "ints", 1, Text(FormatValueText(ints, 250)));
    sCameraParameter chars;
    chars.SetString("/SD1/SD2:x");
    Write(folder, "chars", 1, Text(FormatValueText(chars, 250)));
    // The length of 2 leaves out the literal's terminator.
    Write(folder, "bytes", 1, Text(FormatValueText(MakeBytesParameter(reinterpret_cast<const uint8_t*>("ab"), 2), 250)));
    Write(folder, "double", 1, Text(FormatValueText(MakeDoubleParameter(0.25), 250)));
    // The two range texts are written by hand. In the list, the leading 3 matches the three values
    // after it.
    Write(folder, "bounds", 2, Text("MNi1,10,1"));
    Write(folder, "list", 2, Text("LI3,100,200,400"));
    std::vector<uint8_t> block;
    // The block starts with the entry count, low byte first, followed by one entry of 277 bytes.
    PutLe32(block, 1);
    std::vector<uint8_t> entry(277, 0);
    entry[0] = 1;
    entry[1] = 0x10;
    const std::string name = "DCIM/IMG_0001.3FR";
    // The name's length stands just before its characters: 17 here, filling bytes 22 to 38. Even a
    // length of 255 would end exactly at the entry's end.
    entry[21] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), entry.begin() + 22);
    block.insert(block.end(), entry.begin(), entry.end());
    // Becomes byte 1 of the file once the mode is put in front. The target takes it as the cap on
    // entries, here above the single one present.
    block.insert(block.begin(), 4);
    Write(folder, "listing", 3, block);
    std::printf("seeds written to %s\n", folder.c_str());
    return 0;
}
