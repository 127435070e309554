// Writes the seeds of CordexaTunnelFuzz with the library's own tunnel: camera-side
// messages of a few sizes in both framings, as the host would receive them.
//   lg_cordexa_seeds <corpus folder>  ->  <folder>/CordexaTunnelFuzz/<seed>
#include "cordexa/MessagingTunnel.h"
#include "cordexa/Signals.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Turns lists of message sizes into seed files laid out as the fuzz target reads them: one version
// byte, then fixed-size packets back to back. For each list, a camera-side tunnel frames the
// messages and hands each frame to a callback that appends it to a shared buffer, which is written
// out at the end. One tunnel sends a whole list, so the messages of a seed follow each other
// within one session.
struct Capture {
    std::vector<uint8_t> bytes;
    static bool Transmit(const uint8_t* frame, uint32_t length, void* context)
    {
        auto& bytes = static_cast<Capture*>(context)->bytes;
        // Zero padding keeps every packet at full size, so the target's fixed stride lands on
        // packet starts. A frame must not be longer than this.
        std::vector<uint8_t> packet(sizeof(vnlm_sig_t), 0);
        std::copy(frame, frame + length, packet.begin());
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        return true;
    }
};

void Write(const std::filesystem::path& folder, int version, const std::vector<size_t>& sizes)
{
    Capture capture;
    // Goes in before any transmit, because the callback only appends.
    capture.bytes.push_back(version == 1 ? 1 : 2);
    apps_messaging_tunnel camera(nullptr, nullptr, &Capture::Transmit, &capture,
                                 apps_messaging_tunnel::TUNNEL_ENDPOINT_CAMERA, 42, version);
    std::string name = "v" + std::to_string(version);
    for (size_t size : sizes) {
        std::vector<uint8_t> message(size);
        // The pattern wraps at 256: byte 51 is 0.
        for (size_t i = 0; i < size; ++i)
            message[i] = static_cast<uint8_t>(i * 5 + 1);
        camera.transmit(static_cast<uint32_t>(size), message.data());
        name += "-" + std::to_string(size);
    }
    std::ofstream(folder / (name + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(capture.bytes.data()), static_cast<std::streamsize>(capture.bytes.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CordexaTunnelFuzz";
    std::filesystem::create_directories(folder);
    for (int version : {1, 2}) {
        Write(folder, version, {0, 3});
        Write(folder, version, {600});
        Write(folder, version, {246, 247, 3000});
    }
    std::printf("seeds written to %s\n", folder.c_str());
    return 0;
}
