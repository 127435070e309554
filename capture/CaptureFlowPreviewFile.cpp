// The capture flow's preview files: a raw file's stored 8-bit preview written as a TIFF
// file of its own, turned, mirrored, straightened or keystone-corrected and cropped as the
// file's setting says, with the raw file's colour profile, IPTC, XMP, Exif and GPS data.

#include "capture/CaptureFlow.h"
#include "capture/KeystoneGeometry.h"
#include "capture/PreviewRotation.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/SafeFileRewrite.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageData.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace {

// Writes a raw file's stored preview as a TIFF, working in memory until the picture is ready.
// WritePreviewFile resolves the raw file, picks a colour profile, reads the pixels into one buffer
// and reshapes that buffer either by the keystone warp or by mirror, turn and crop. The output is
// then built inside the callback of SafeReplaceFile, from the final width and height. The keystone
// warp comes from a process-wide geometry object, which SetKeystoneGeometry must have registered
// before a file with an active keystone is written.
constexpr uint32_t kCreator8BIM = uint32_t('8') << 24 | uint32_t('B') << 16 | uint32_t('I') << 8 | 'M';
constexpr uint32_t kTypeTIFF = uint32_t('T') << 24 | uint32_t('I') << 16 | uint32_t('F') << 8 | 'F';
constexpr uint32_t kTagICCProfile = 34675;
constexpr uint32_t kTagThumbnailV3 = 50458;
constexpr uint16_t kTypeUndefined = 7;
constexpr int32_t kPreviewDpi = 72;
constexpr uint32_t kResolutionInch = 2;
// The limit is 900,000,000 bytes, or 300 million pixels of three bytes: 20000 x 15000 still
// passes. It is 64-bit, as is the product compared with it, so two large int32 sides cannot wrap
// round to a small number.
constexpr uint64_t kMaxPreviewBytes = uint64_t(300000000) * 3;

std::mutex gKeystoneMutex;  // guards gKeystone
std::shared_ptr<const CKeystoneGeometry> gKeystone;

}  // namespace

// Replaces the registered geometry under the lock. A caller that already fetched the old one keeps
// it alive through its own shared pointer, and passing null unregisters it.
void SetKeystoneGeometry(std::shared_ptr<const CKeystoneGeometry> geometry)
{
    std::lock_guard<std::mutex> lock(gKeystoneMutex);
    gKeystone = std::move(geometry);
}

// Hands out a shared pointer copied under the lock, so the caller can go on using the geometry
// after the lock is released. With none registered it logs under the caller's name and returns
// null, which the caller must check.
std::shared_ptr<const CKeystoneGeometry> GetKeystoneGeometry(const char* caller)
{
    std::lock_guard<std::mutex> lock(gKeystoneMutex);
    if (gKeystone == nullptr)
        DebugLog("Error! %s no keystone geometry is registered", caller != nullptr ? caller : "GetKeystoneGeometry()");
    return gKeystone;
}

// Returns 0 once the output is in place and -1 on failure, with a log entry for each way out. The
// last two parameters have no effect.
int16_t CCaptureFlow::WritePreviewFile(const CFileSpec& raw, const CFileSpec& out, bool, int32_t)
{
    std::shared_ptr<CRawImageFile> file;
    if (fThumbnailHandler != nullptr)
        file = fThumbnailHandler->GetRawImageFile(raw, true);
    // Reached with no thumbnail handler or when the handler does not know the file; a private
    // object is then opened, and dropped again if the open failed.
    if (file == nullptr && !raw.GetFullPath().empty()) {
        file = std::make_shared<CRawImageFile>(raw, false);
        if (file->IsOpenFailed())
            file = nullptr;
    }
    if (file == nullptr) {
        DebugLog("Error! CCaptureFlow::WritePreviewFile() cannot open %s", raw.GetFullPath().c_str());
        return -1;
    }
    // Stays in scope to the end of the method, because the pixels and, much later, the IPTC, XMP,
    // Exif and GPS data are taken from this file.
    CRawImageFile::CTempOpen open(file.get(), true);
    if (open.Failed() || !file->IsValid() || file->GetKind() == CRawImageFile::kKindPlatformMovie ||
        file->GetDirectory() == nullptr || file->GetDirectory()->GetSubIFD(0) == nullptr) {
        DebugLog("Error! CCaptureFlow::WritePreviewFile() %s holds no preview directories", raw.GetFullPath().c_str());
        return -1;
    }

    // The colour profile: the one the colour manager embeds for 16-bit RGB, or the output
    // profile of a file that has no version-3 thumbnail.
    CColorManager* colorManager = fImageData != nullptr ? fImageData->GetColorManager() : nullptr;
    CFileSpec profile;
    int32_t profileKind = 0;
    bool haveProfile = colorManager != nullptr && colorManager->GetProfileToEmbed(1, profile, profileKind) == 0;
    std::shared_ptr<CImageSetting> setting = file->GetCurrentSetting();
    CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    CImageDescription* description = setting != nullptr ? setting->GetDescription() : nullptr;
    if (correction != nullptr && file->GetDirectory()->FindTag(kTagThumbnailV3) == nullptr &&
        !correction->RGBProfile.GetFullPath().empty()) {
        profile = correction->RGBProfile;
        profileKind = 0;
        // Keeps the rule that haveProfile implies a colour manager: the write callback uses
        // colorManager without testing it again.
        haveProfile = colorManager != nullptr;
    }

    // The preview itself, read before anything is created: a file whose preview does not read
    // leaves nothing at the output.
    int32_t width = 0;
    int32_t height = 0;
    // Called with a null buffer to learn the size, so that the limit can be checked before memory
    // is allocated.
    if (!file->ReadPreviewRGB(nullptr, 0, width, height) || width <= 0 || height <= 0 ||
        uint64_t(width) * uint64_t(height) * 3 > kMaxPreviewBytes) {
        DebugLog("Error! CCaptureFlow::WritePreviewFile() %s has no 8-bit preview", raw.GetFullPath().c_str());
        return -1;
    }
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3, 0);
    // The second read sets width and height again. They are compared with the buffer once more,
    // since all later steps trust them as its dimensions.
    if (!file->ReadPreviewRGB(pixels.data(), pixels.size(), width, height) ||
        uint64_t(width) * uint64_t(height) * 3 > pixels.size()) {
        DebugLog("Error! CCaptureFlow::WritePreviewFile() the preview of %s does not read", raw.GetFullPath().c_str());
        return -1;
    }

    // For the image now open, the description in the image data replaces the one stored in the
    // file, so rotation, mirror and crop follow the image data. The keystone values still come
    // from the file's correction.
    if (HasCurrentImage() && raw.GetFullPath() == fCurrentFile.GetFullPath() && fImageData != nullptr &&
        fImageData->GetCurrentDescription() != nullptr)
        description = fImageData->GetCurrentDescription();
    if (correction != nullptr && description != nullptr) {
        sKeystoneParams keystone;
        correction->GetKeystoneParams(&keystone);
        keystone.Rotation = description->Rotation;
        keystone.Mirror = description->GetMirror();
        keystone.FieldOfView = file->GetAngleOfView();
        // The warp receives rotation, mirror and crop together with the keystone, so the separate
        // steps of the else branch must not run after it. If it fails, no uncorrected preview is
        // written in its place.
        if (correction->ApplyKeystone && keystone.IsActive()) {
            std::shared_ptr<const CKeystoneGeometry> geometry = GetKeystoneGeometry("CCaptureFlow::WritePreviewFile()");
            std::vector<uint8_t> warped;
            int32_t w = 0, h = 0;
            if (geometry == nullptr ||
                !geometry->WarpRGB8(pixels.data(), width, height, keystone, description->RelativeCrop, warped, w, h) ||
                w <= 0 || h <= 0 || warped.size() < size_t(w) * size_t(h) * 3) {
                DebugLog("Error! CCaptureFlow::WritePreviewFile() the keystone of %s cannot be applied",
                         raw.GetFullPath().c_str());
                return -1;
            }
            pixels = std::move(warped);
            width = w;
            height = h;
        } else {
            // Mirroring has to precede turning: a picture turned by 10 degrees and then mirrored
            // would lean the other way, as if turned by -10.
            if (description->GetMirror())
                MirrorRGB(pixels.data(), width, height);
            const double rotation = description->Rotation;
            const bool rotate = std::fabs(rotation) > 0.01;
            if (rotate || !description->HasNoRelativeCrop()) {
                CTemplateRect<double> crop = description->RelativeCrop;
                // A crop with no usable width or height, such as left 0.5 and right 0.5, or with
                // its edges swapped, becomes the whole picture instead of an empty one.
                if (crop.right - crop.left < 0.00001 || crop.bottom - crop.top < 0.00001)
                    crop = CTemplateRect<double>(0, 0, 1, 1);
                if (rotate) {
                    int32_t w = 0, h = 0;
                    std::vector<uint8_t> turned = RotateRGB(pixels.data(), width, height, w, h, rotation);
                    if (turned.empty()) {
                        DebugLog("Error! CCaptureFlow::WritePreviewFile() the preview of %s cannot be turned",
                                 raw.GetFullPath().c_str());
                        return -1;
                    }
                    // The turned picture and its new size take over before cropping, because the
                    // crop's fractions refer to the turned picture.
                    pixels = std::move(turned);
                    width = w;
                    height = h;
                }
                if (!IsDebugKeySet("debugRotation")) {
                    int32_t w = width, h = height;
                    // Crops within the same buffer, which keeps its old length; from here width
                    // and height, not pixels.size(), tell how much is picture.
                    CropRGB(pixels.data(), width, height, crop, w, h);
                    width = w;
                    height = h;
                }
            }
        }
    }

    // The TIFF is written beside the output and renamed over it once whole.
    CFileSpec target = out;
    target.SetCreator(kCreator8BIM);
    target.SetType(kTypeTIFF);
    // Must come before the callback, which asks the IPTC handler for its tag count.
    file->ReadIPTCTags();
    const bool written = SafeReplaceFile(target.GetFullPath(), [&](CStream& stream) {
        CImageFileDirectory directory(&stream, false, false);
        if (haveProfile) {
            // A profile of size 0 adds no tag, and the TIFF is still written without one.
            const uint32_t size = colorManager->GetProfileSize(profile, profileKind);
            if (size > 0) {
                if (CStream* tag = directory.NewTagStream(kTagICCProfile, size, kTypeUndefined))
                    colorManager->WriteProfile(tag, profile, profileKind);
            }
        }
        if (CIPTCHandler* iptc = file->GetIPTCHandler(); iptc != nullptr && iptc->GetTagCount() > 0)
            iptc->WriteToDirectory(&directory);
        file->WriteXMPToDirectory(&directory, true);
        // Takes the size after turning and cropping, so the Exif data matches the pixels written
        // and not the stored preview.
        file->UpdateExif(&directory, width, height);
        file->CopyGPSTo(&directory);
        // Height comes before width here, the reverse of UpdateExif above.
        if (!directory.SetImageStructure(height, width, kPixelRGB8, kPreviewDpi, kResolutionInch, 3, 0, 0))
            return false;
        // Counted from the final size: a 1000 x 800 preview cropped to 500 x 400 writes 600,000
        // bytes of its 2,400,000-byte buffer.
        const size_t bytes = size_t(width) * size_t(height) * 3;
        CStream* strip = directory.GetStripWriteStream(bytes, 0);
        // A missing strip, an incomplete write or a failed flush makes the callback return false,
        // which ends in the error below.
        return strip != nullptr && strip->WriteBytes(pixels.data(), bytes) == 0 && directory.FlushAll();
    });
    if (!written) {
        DebugLog("Error! CCaptureFlow::WritePreviewFile() %s cannot be written", target.GetFullPath().c_str());
        return -1;
    }
    return 0;
}
