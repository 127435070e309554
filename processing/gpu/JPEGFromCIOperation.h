#pragma once
// JPEGFromCIOperation: renders one image recipe into JPEG data in sRGB on a worker thread of
// an operation queue and hands the JPEG, the original image and the caller's information to
// a consumer on the main loop. The consumer is held weakly: one that is gone by then is
// skipped. A shared lock, when given, makes rendering and encoding take turns.

#include "platform/runloop/RunLoop.h"
#include "processing/gpu/CIFilter.h"
#include "processing/gpu/CIImage.h"
#include "processing/gpu/OperationQueue.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using JPEGInfo = std::map<std::string, cimg::Value>;
using JPEGData = std::shared_ptr<const std::vector<uint8_t>>;

class JPEGReceiver {
public:
    virtual ~JPEGReceiver() = default;
    /// On the main loop. jpeg is null when the image could not be rendered or encoded.
    virtual void jpegReady(const JPEGData& jpeg, const cimg::Image& original, const JPEGInfo& info) = 0;
};

/// The JPEG properties: compression factor (quality = factor x 100), the embedded profile,
/// and the background that transparent parts are laid over.
struct sJPEGOptions {
    double compressionFactor = 0.55;
    std::vector<uint8_t> colorSyncProfileData;  // the sRGB profile
    cimg::Vec4 fallbackBackgroundColor{0, 0, 0, 1};
};

class JPEGFromCIOperation : public COperation {
public:
    /// Named "JPEGFromCI"; delivers on the loop (the program's main loop by default).
    JPEGFromCIOperation(const cimg::Image& image, std::weak_ptr<JPEGReceiver> consumer, JPEGInfo info,
                        CRunLoop* loop = CRunLoop::GetMain());

    void main() override;

    cimg::Image image() const;
    void setImage(const cimg::Image& image);
    std::weak_ptr<JPEGReceiver> consumer() const;
    void setConsumer(std::weak_ptr<JPEGReceiver> consumer);
    void setLock(std::weak_ptr<std::mutex> lock);
    JPEGInfo info() const;
    void setInfo(JPEGInfo info);
    const sJPEGOptions& jpegOptions() const { return jpegOptions_; }

    /// The image's extent rendered in sRGB over the background and encoded as a baseline
    /// JPEG with the profile in APP2 "ICC_PROFILE"; empty on failure.
    static std::vector<uint8_t> Encode(const cimg::Image& image, const sJPEGOptions& options);

private:
    const sJPEGOptions jpegOptions_;
    CRunLoop* loop_;
    mutable std::mutex mutex_;  // guards image_, consumer_, lock_, info_
    cimg::Image image_;
    std::weak_ptr<JPEGReceiver> consumer_;
    std::weak_ptr<std::mutex> lock_;
    JPEGInfo info_;
};
