// The camera's preview as the JPEG bytes the host expects.
#include "platform/gphoto/SystemCameras.h"

#include "core/foundation/DebugManager.h"

#include <turbojpeg.h>

#include <cctype>
#include <cstring>

namespace {

constexpr int kQuality = 85;
// Previews are small; anything claiming more is refused before any allocation.
constexpr uint64_t kMaxPreviewPixels = 16ull * 1024 * 1024;

struct sPnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    const uint8_t* pixels = nullptr;
};

// Reads one decimal header field of a PNM file, skipping white space and # comments.
bool PnmField(const std::vector<uint8_t>& b, size_t& at, uint64_t& value)
{
    while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
        if (b[at] == '#')
            while (at < b.size() && b[at] != '\n')
                ++at;
        else
            ++at;
    }
    size_t start = at;
    value = 0;
    while (at < b.size() && std::isdigit(b[at]) && at - start < 9)
        value = value * 10 + (b[at++] - '0');
    return at > start && at < b.size() && std::isspace(b[at]);
}

// Binary 8-bit PGM (P5) or PPM (P6); false for anything else or a short file.
bool ParsePnm(const std::vector<uint8_t>& b, sPnm& pnm)
{
    if (b.size() < 3 || b[0] != 'P' || (b[1] != '5' && b[1] != '6'))
        return false;
    size_t at = 2;
    uint64_t width = 0, height = 0, maxValue = 0;
    if (!PnmField(b, at, width) || !PnmField(b, at, height) || !PnmField(b, at, maxValue))
        return false;
    ++at;  // the one white-space byte before the samples
    pnm.channels = b[1] == '6' ? 3 : 1;
    if (width == 0 || height == 0 || maxValue != 255 || width * height > kMaxPreviewPixels)
        return false;
    uint64_t needed = width * height * static_cast<uint64_t>(pnm.channels);
    if (at > b.size() || needed > b.size() - at)
        return false;
    pnm.width = static_cast<int>(width);
    pnm.height = static_cast<int>(height);
    pnm.pixels = b.data() + at;
    return true;
}

}  // namespace

std::vector<uint8_t> SystemCameraThumbnailAsJpeg(const std::vector<uint8_t>& thumbnail)
{
    if (thumbnail.empty())
        return {};
    tjhandle decoder = tjInitDecompress();
    if (decoder == nullptr)
        return {};
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    bool isJpeg = thumbnail.size() <= 0xFFFFFFFFu &&
                  tjDecompressHeader3(decoder, thumbnail.data(), static_cast<unsigned long>(thumbnail.size()), &width,
                                      &height, &subsampling, &colourspace) == 0 &&
                  width > 0 && height > 0;
    tjDestroy(decoder);
    if (isJpeg)
        return thumbnail;

    sPnm pnm;
    if (!ParsePnm(thumbnail, pnm)) {
        DebugLog("Error! SystemCameraThumbnailAsJpeg() a preview of %zu bytes is neither JPEG nor 8-bit PNM",
                 thumbnail.size());
        return {};
    }
    tjhandle encoder = tjInitCompress();
    if (encoder == nullptr)
        return {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int result = tjCompress2(encoder, pnm.pixels, pnm.width, 0, pnm.height, pnm.channels == 3 ? TJPF_RGB : TJPF_GRAY, &jpeg,
                             &size, pnm.channels == 3 ? TJSAMP_444 : TJSAMP_GRAY, kQuality, 0);
    std::vector<uint8_t> out;
    if (result == 0 && jpeg != nullptr)
        out.assign(jpeg, jpeg + size);
    else
        DebugLog("Error! SystemCameraThumbnailAsJpeg() encoding %dx%d failed: %s", pnm.width, pnm.height,
                 tjGetErrorStr2(encoder));
    tjFree(jpeg);
    tjDestroy(encoder);
    return out;
}
