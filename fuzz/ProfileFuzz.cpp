// The profile reader: the header check, LittleCMS's description of the bytes, and a
// transform from them to sRGB and back over a few pixels.
#include "platform/colorsync/ColorSync.h"
#include "tools/profiles/StandardProfiles.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

const std::vector<uint8_t>& Srgb()
{
    // Built on the first call and kept for the whole run, so later inputs don't pay for making the
    // profile again.
    static const std::vector<uint8_t> bytes = [] {
        const double matrix[9] = {0.43604, 0.38512, 0.14305, 0.22249, 0.71690, 0.06061, 0.01393, 0.09708, 0.71391};
        return standardprofiles::MakeRgbProfile("sRGB-like", colorsync::FourCC("mntr"), matrix, 2.2);
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!colorsync::CheckProfileHeader(data, size))
        return 0;
    std::vector<uint8_t> bytes(data, data + size);
    colorsync::sInstalledProfile info;
    if (!colorsync::DescribeProfile(bytes, info))
        return 0;
    // The input serves once as source and once as destination, so both directions are tried;
    // either may come back null and is then skipped without losing the other.
    std::unique_ptr<colorsync::CTransform> transforms[2] = {colorsync::CTransform::Create(bytes, 4, Srgb(), 4),
                                                            colorsync::CTransform::Create(Srgb(), 0, bytes, 1)};
    for (const auto& transform : transforms) {
        if (!transform)
            continue;
        // Room for four pixels, counted from the transform's own channels since the input decides
        // them: three channels give 12 samples, four give 16. Every sample starts at mid-scale.
        std::vector<uint16_t> in(4 * transform->GetInputChannels(), 0x8000);
        std::vector<uint16_t> out(4 * transform->GetOutputChannels());
        transform->Convert(in.data(), out.data(), 4);
    }
    return 0;
}
