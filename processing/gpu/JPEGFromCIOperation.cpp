#include "processing/gpu/JPEGFromCIOperation.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"

#include <turbojpeg.h>

#include <cmath>

namespace {

sJPEGOptions DefaultOptions()
{
    sJPEGOptions options;
    options.colorSyncProfileData = cimg::ColorSpace::SRGB().iccData();
    return options;
}

// Inserts the profile as APP2 "ICC_PROFILE" segments after SOI and a JFIF APP0.
std::vector<uint8_t> WithProfile(const uint8_t* jpeg, size_t length, const std::vector<uint8_t>& profile)
{
    std::vector<uint8_t> out;
    if (length < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return out;
    size_t at = 2;
    if (jpeg[2] == 0xFF && jpeg[3] == 0xE0 && length >= 6) {
        size_t segment = size_t(jpeg[4]) << 8 | jpeg[5];
        if (4 + segment <= length)
            at = 4 + segment;
    }
    constexpr size_t kChunk = 65519;  // 65535 - 2 (length) - 12 (name) - 2 (numbers)
    size_t chunks = profile.empty() ? 0 : (profile.size() + kChunk - 1) / kChunk;
    if (chunks > 255)
        return out;
    out.reserve(length + profile.size() + chunks * 18);
    out.insert(out.end(), jpeg, jpeg + at);
    static const char kName[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
    for (size_t i = 0; i < chunks; ++i) {
        size_t n = std::min(kChunk, profile.size() - i * kChunk);
        size_t segment = n + 16;
        out.insert(out.end(), {0xFF, 0xE2, uint8_t(segment >> 8), uint8_t(segment & 0xFF)});
        out.insert(out.end(), kName, kName + 12);
        out.push_back(uint8_t(i + 1));
        out.push_back(uint8_t(chunks));
        out.insert(out.end(), profile.begin() + std::ptrdiff_t(i * kChunk),
                   profile.begin() + std::ptrdiff_t(i * kChunk + n));
    }
    out.insert(out.end(), jpeg + at, jpeg + length);
    return out;
}

}  // namespace

JPEGFromCIOperation::JPEGFromCIOperation(const cimg::Image& image, std::weak_ptr<JPEGReceiver> consumer,
                                         JPEGInfo info, CRunLoop* loop)
    : jpegOptions_(DefaultOptions()), loop_(loop), image_(image), consumer_(std::move(consumer)),
      info_(std::move(info))
{
    setName("JPEGFromCI");
}

cimg::Image JPEGFromCIOperation::image() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

void JPEGFromCIOperation::setImage(const cimg::Image& image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    image_ = image;
}

std::weak_ptr<JPEGReceiver> JPEGFromCIOperation::consumer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consumer_;
}

void JPEGFromCIOperation::setConsumer(std::weak_ptr<JPEGReceiver> consumer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    consumer_ = std::move(consumer);
}

void JPEGFromCIOperation::setLock(std::weak_ptr<std::mutex> lock)
{
    std::lock_guard<std::mutex> guard(mutex_);
    lock_ = std::move(lock);
}

JPEGInfo JPEGFromCIOperation::info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void JPEGFromCIOperation::setInfo(JPEGInfo info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = std::move(info);
}

std::vector<uint8_t> JPEGFromCIOperation::Encode(const cimg::Image& image, const sJPEGOptions& options)
{
    cimg::Rect e = image.extent();
    if (image.isEmpty() || !e.IsFinite())
        return {};
    cimg::Rect r = e.Integral();
    if (r.width > 65535 || r.height > 65535)
        return {};
    int w = int(r.width), h = int(r.height);
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    cimg::Context context;
    if (!context.render(image, r, rgba.data(), size_t(w) * 4, cimg::ePixelFormat::kRGBA8, &cimg::ColorSpace::SRGB()))
        return {};
    // Premultiplied colour over the background.
    uint8_t background[3];
    for (int c = 0; c < 3; ++c)
        background[c] = uint8_t(std::lround(std::clamp(options.fallbackBackgroundColor[size_t(c)], 0.0f, 1.0f) * 255));
    for (size_t i = 0; i < rgba.size(); i += 4) {
        unsigned rest = 255u - rgba[i + 3];
        if (rest != 0)
            for (int c = 0; c < 3; ++c)
                rgba[i + size_t(c)] = uint8_t(std::min(255u, rgba[i + size_t(c)] + (background[c] * rest + 127) / 255));
    }
    tjhandle handle = tjInitCompress();
    if (!handle)
        return {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int quality = int(std::lround(options.compressionFactor * 100));
    int result = tjCompress2(handle, rgba.data(), w, w * 4, h, TJPF_RGBX, &jpeg, &size, TJSAMP_420,
                             std::clamp(quality, 1, 100), 0);
    std::vector<uint8_t> out;
    if (result == 0 && jpeg)
        out = WithProfile(jpeg, size, options.colorSyncProfileData);
    else
        DebugLog("Error! JPEGFromCIOperation::Encode() %s", tjGetErrorStr2(handle));
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

void JPEGFromCIOperation::main()
{
    std::shared_ptr<std::mutex> shared;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        shared = lock_.lock();
    }
    std::vector<uint8_t> bytes;
    if (shared) {
        std::lock_guard<std::mutex> turn(*shared);
        bytes = Encode(image(), jpegOptions_);
    } else {
        bytes = Encode(image(), jpegOptions_);
    }
    if (isCancelled())
        return;
    JPEGData jpeg = bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    if (!loop_) {
        DebugLog("Warning! JPEGFromCIOperation::main() no main loop to deliver on");
        return;
    }
    auto self = std::static_pointer_cast<JPEGFromCIOperation>(shared_from_this());
    loop_->Post([self, jpeg] {
        std::shared_ptr<JPEGReceiver> consumer = self->consumer().lock();
        if (!consumer)
            return;  // the consumer is gone: nothing to hand the frame to
        consumer->jpegReady(jpeg, self->image(), self->info());
    });
}
