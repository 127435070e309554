// Previews come from the camera: a header, then the packet's data blocks, each with the byte
// length it claims, decoded by a raw capture buffer with a callback registered.
#include "core/image/RawImageBuffer.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Ignore(int32_t, int32_t, int32_t, int32_t, uint16_t*, uintptr_t, const sCameraPreviewHeader*, int32_t) {}

struct sReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    template <typename T>
    T Take()
    {
        T value{};
        if (size - at >= sizeof value) {
            std::memcpy(&value, data + at, sizeof value);
            at += sizeof value;
        }
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sReader in{data, size};
    sCameraPreviewHeader header;
    header.type = in.Take<uint8_t>();
    // Small sizes keep the runs fast; the lengths below decide what may be read.
    header.width = uint16_t(in.Take<uint8_t>() % 64);
    header.height = uint16_t(in.Take<uint8_t>() % 64);
    header.orientation = uint16_t(in.Take<uint8_t>() % 4 * 90 + (in.Take<uint8_t>() & 1));
    header.imageID = in.Take<int32_t>();
    for (double& m : header.colorMatrix)
        m = double(in.Take<int8_t>()) / 16;
    header.gainFactor = double(in.Take<uint8_t>()) / 16;
    header.sensorType = in.Take<uint8_t>() % 20;
    header.darkHeight = uint16_t(in.Take<uint8_t>() % 70);
    header.darkWidth = uint16_t(in.Take<uint8_t>() % 8);
    sCameraPreviewPacket packet;
    packet.header = &header;
    for (double& g : packet.gains)
        g = double(in.Take<uint8_t>()) / 64;
    packet.gainWords[0] = in.Take<uint16_t>();
    packet.gainWords[1] = in.Take<uint16_t>();
    packet.flag = in.Take<uint8_t>();
    const bool callerFlag = (in.Take<uint8_t>() & 1) != 0;
    const int32_t shots = in.Take<uint8_t>() % 3 == 0 ? 4 : 1;

    // The rest is split into the four blocks, each aligned for its element type.
    const size_t rest = size - in.at;
    std::vector<uint16_t> blocks[4];
    size_t lengths[4] = {};
    size_t offset = in.at;
    for (int i = 0; i < 4; ++i) {
        const size_t take = i < 3 ? rest / 4 : size - offset;
        blocks[i].resize((take + 1) / 2);
        if (take > 0)
            std::memcpy(blocks[i].data(), data + offset, take);
        lengths[i] = take;
        offset += take;
    }
    packet.data1 = blocks[0].data();
    packet.data1Length = lengths[0];
    packet.data2 = lengths[1] > 0 ? blocks[1].data() : nullptr;
    packet.data2Length = lengths[1];
    packet.crosstalk = lengths[2] > 0 ? reinterpret_cast<const int16_t*>(blocks[2].data()) : nullptr;
    packet.crosstalkLength = lengths[2];
    packet.gainMap = lengths[3] > 0 ? reinterpret_cast<const int16_t*>(blocks[3].data()) : nullptr;
    packet.gainMapLength = lengths[3];

    CRawImageBuffer buffer(64, 48, nullptr);
    buffer.SetShotCount(shots);
    sRawPreviewRequest request;
    request.callback = Ignore;
    request.rect[2] = 48;
    request.rect[3] = 64;
    buffer.SetPreviewParams(request);
    buffer.ShowCameraPreview(packet, callerFlag);
    uint16_t* pixels = nullptr;
    int32_t w = 0, h = 0;
    buffer.GetPreview(&pixels, &w, &h);
    return 0;
}
