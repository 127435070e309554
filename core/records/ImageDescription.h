#pragma once
// CImageDescription: the geometry and output part of an image's editing recipe: the crop in
// centimetres at the output resolution, the zoom in percent, rotation and mirroring, the
// output resolution, a relative crop in fractions of the image, and capture values that
// earlier scanning products kept with the image (carried, not acted on).
//
// Binary form (version byte 11 on write; every older version is read, each field from the
// first version that holds it): reserved byte, [versions 1 to 3: Frame, one ignored byte],
// Mirror, Resolution (u16), Descreen (i8), unit flag, reserved byte, AdaptiveLight; from 2
// Zoom and the four crop edges (f32); from 3 the extra flag; from 5 Rotation (i16, whole
// degrees); from 6 CaptureType (u8); from 7 Exposure and Aperture (i16); from 8 ResizeLevel;
// from 9 a reserved f32 (50.0 on write); from 10 AutoFocus; from 11 FeederPosition (i16).
// OutputPPI and the relative crop travel only in the keyed form.

#include "core/foundation/Geometry.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>
#include <vector>

class COutputPreset;

class CImageDescription : public CStreamable {
public:
    static constexpr int8_t kVersion = 11;
    static constexpr int32_t kDefaultResolution = 300;
    static constexpr int32_t kMaxResolution = 900;

    CImageDescription() = default;

    /// Resets every field to a new record's value, then reads what the version holds.
    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int8_t GetVersion() const override { return kVersion; }
    int16_t GetClassNumber() const override { return 1; }
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Every field from its key (a missing one as the coder's default); a relative crop
    /// outside 0..1 is clamped, and one left empty becomes the full image.
    int16_t ReadKeys(CKeyCoder& coder) override;

    void SetCrop(double left, double top, double right, double bottom);
    float GetCropLeft() const { return CropLeft; }
    float GetCropTop() const { return CropTop; }
    float GetCropRight() const { return CropRight; }
    float GetCropBottom() const { return CropBottom; }
    float GetZoom() const { return Zoom; }
    void SetZoom(float zoom) { Zoom = zoom; }
    bool GetMirror() const { return Mirror; }
    void SetMirror(bool mirror) { Mirror = mirror; }
    void SetResolution(int32_t resolution) { Resolution = resolution; }
    int32_t GetCaptureType() const { return CaptureType; }
    void SetCaptureType(int32_t type) { CaptureType = type; }

    /// Resolution when above 0, else OutputPPI when above 0, else 300.
    int32_t GetOutputResolution() const;
    /// The output size in pixels of the crop at the zoomed resolution, rounded; a size that
    /// rounds to 0 (or is negative) gives 1, one beyond 32 bits the largest 32-bit number.
    int32_t GetOutputWidth() const;
    int32_t GetOutputHeight() const;
    /// Zoom x output resolution / 100: output pixels per inch of the crop; the output
    /// resolution goes to `resolution` when given.
    float GetPixelScale(int32_t* resolution = nullptr) const;
    static int32_t GetMaxResolution() { return kMaxResolution; }
    /// True when the relative crop's width or height is 0, or both are exactly 1.
    bool HasNoRelativeCrop() const;
    /// Fills the relative crop from the crop in centimetres for an image of width x height
    /// pixels, unless a relative crop is set already; true when it did. False too for a crop
    /// or an image without positive size.
    bool SetRelativeCropFromCrop(int32_t width, int32_t height);
    /// Sets Zoom (and OutputPPI) so that the crop of a width x height image fits the size
    /// the preset asks for. False, logged, without a preset; false and nothing changed for a
    /// preset whose output format takes no size (DNG and movie exports).
    bool SetZoomFromOutputPreset(const COutputPreset* preset, int32_t width, int32_t height);
    /// The bytes of the output of the relative crop of a width x height image at the zoom,
    /// for pixel format 0 to 6 (3, 6, 1, 1/8, 4, 2, 8 bytes per pixel); 0 for other formats.
    uint64_t GetEstimatedOutputBytes(int32_t format, int32_t width, int32_t height) const;
    /// "Rotation" (followed by "90 Degree" for a quarter-turn multiple) and "Mirror", as
    /// applied.
    std::vector<std::string> GetTransformationTexts() const;

    float Zoom = 100;
    float CropLeft = 0, CropTop = 0, CropRight = 0, CropBottom = 0;
    int16_t Frame = 0;
    bool Mirror = false;
    int32_t Resolution = kDefaultResolution;
    int32_t OutputPPI = 0;
    int32_t CaptureType = 0;
    int32_t Exposure = 0;
    int32_t Aperture = 0;
    int8_t Descreen = 0;
    bool fUnitFlag = true;
    uint8_t AdaptiveLight = 0;
    bool fExtraFlag = true;
    double Rotation = 0;
    uint8_t ResizeLevel = 1;
    bool AutoFocus = true;
    int16_t FeederPosition = 1;
    CTemplateRect<double> RelativeCrop{0, 0, 1, 1};
};

/// The kinds of an automatic relative crop.
enum eAutomaticCrop : int32_t { kAutoCropSquare = 1, kAutoCropMargin = 2, kAutoCropBox = 3 };

/// A relative crop made for a width x height image: a centred square (kind 1), a margin of
/// 4 % on every side (kind 2), or the box's pixels (kind 3: left and top are the box's
/// position, its width and height the box's size; an edge pair is taken only when it lies
/// inside the image). The full image for any other kind, kind 3 without a box, or an image
/// without positive size.
CTemplateRect<double> MakeAutomaticRelativeCrop(int32_t kind, const CXRect* box, double width, double height);
