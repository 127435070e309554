/*
 * Stores and restores an image's crop, zoom, rotation and capture values, and turns them into
 * output sizes. Read and Write form a positional byte record in which the stored version decides
 * the fields present, while ReadKeys and WriteKeys use named entries and also carry OutputPPI and
 * the relative crop. The centimetre crop becomes pixels through GetOutputResolution and
 * GetPixelScale, and SetRelativeCropFromCrop turns it into fractions of an image.
 * SetZoomFromOutputPreset works from those fractions, so a crop known just in centimetres has to
 * be converted before it can affect the zoom.
 */
#include "core/records/ImageDescription.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/RotationCrop.h"
#include "core/foundation/Stream.h"
#include "core/records/OutputPreset.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Written where older records kept a value that nothing reads any more.
constexpr float kReservedValue = 50.0f;

// Mirrors the value for negatives so that both signs round alike: 2.5 gives 3 and -2.5 gives -3,
// where a plain floor(v + 0.5) would give -2.
double RoundHalfAwayFromZero(double v)
{
    return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
}

// A rounded pixel size: below 1 gives 1, beyond 32 bits the largest 32-bit number.
int32_t PixelSize(double v)
{
    // Negated so that NaN, which fails every comparison, also gives 1 and does not reach the cast
    // below.
    if (!(v >= 1))
        return 1;
    // Casting a double beyond the range of int32_t is undefined, so the limit is tested first.
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    // The cast only cuts the fraction off; the rounding comes from the 0.5 that the callers have
    // already added.
    return static_cast<int32_t>(v);
}

// Whole degrees for the binary form, truncated and held within 16 bits.
int16_t WholeDegrees(double rotation)
{
    // NaN would pass through the clamp and make the cast undefined; an infinite angle also becomes
    // 0, not the nearest limit.
    if (!std::isfinite(rotation))
        return 0;
    // Truncation goes towards zero: 89.7 is stored as 89 and -89.7 as -89.
    double t = std::trunc(rotation);
    t = std::clamp(t, static_cast<double>(std::numeric_limits<int16_t>::min()),
                   static_cast<double>(std::numeric_limits<int16_t>::max()));
    return static_cast<int16_t>(t);
}

}  // namespace

// Fields are taken strictly by position, so the order of the calls is the format. A field newer
// than the record keeps the default from the reset: a version 7 record leaves ResizeLevel at 1 and
// AutoFocus on.
bool CImageDescription::Read(CStream& stream)
{
    *this = CImageDescription();
    if (!CStreamable::Read(stream))
        return false;
    const uint8_t v = GetStoredVersion();
    // Version 0 holds no fields, so the defaults stand and the read counts as successful.
    if (v < 1)
        return true;
    stream.ReadUChar();  // reserved
    // These two bytes exist in versions 1 to 3 alone. They must be consumed there, or Mirror and
    // everything after it would be read from the wrong place.
    if (v <= 3) {
        Frame = stream.ReadUChar();
        stream.ReadUChar();
    }
    Mirror = stream.ReadBool();
    Resolution = stream.ReadUShort();
    Descreen = stream.ReadChar();
    fUnitFlag = stream.ReadBool();
    stream.ReadUChar();  // reserved
    AdaptiveLight = stream.ReadUChar();
    if (v >= 2) {
        Zoom = stream.ReadFloat();
        CropLeft = stream.ReadFloat();
        CropTop = stream.ReadFloat();
        CropRight = stream.ReadFloat();
        CropBottom = stream.ReadFloat();
    }
    if (v >= 3)
        fExtraFlag = stream.ReadBool();
    // Version 4 has no test of its own: it differs from 3 by the two bytes dropped above.
    if (v >= 5)
        Rotation = stream.ReadShort();
    if (v >= 6)
        CaptureType = stream.ReadUChar();
    if (v >= 7) {
        Exposure = stream.ReadShort();
        Aperture = stream.ReadShort();
    }
    if (v >= 8)
        ResizeLevel = stream.ReadUChar();
    // The value is discarded, but its four bytes have to be passed to reach AutoFocus.
    if (v >= 9)
        stream.ReadFloat();  // reserved
    if (v >= 10)
        AutoFocus = stream.ReadBool();
    if (v >= 11)
        FeederPosition = stream.ReadShort();
    return true;
}

// Must match, item for item, the path Read takes for version 11, reserved items included. A new
// field belongs at the end, with a higher kVersion and a matching version test in Read. Frame has
// no place in this layout, so a value read from an old record is not written back.
void CImageDescription::Write(CStream& stream)
{
    CStreamable::Write(stream);
    stream.WriteUChar(0);
    stream.WriteUChar(Mirror ? 1 : 0);
    stream.WriteUShort(static_cast<uint16_t>(Resolution));
    stream.WriteChar(Descreen);
    stream.WriteUChar(fUnitFlag ? 1 : 0);
    stream.WriteUChar(0);
    stream.WriteUChar(AdaptiveLight);
    stream.WriteFloat(Zoom);
    stream.WriteFloat(CropLeft);
    stream.WriteFloat(CropTop);
    stream.WriteFloat(CropRight);
    stream.WriteFloat(CropBottom);
    stream.WriteUChar(fExtraFlag ? 1 : 0);
    // The fraction of the angle is lost here; the keyed form keeps it as a double.
    stream.WriteShort(WholeDegrees(Rotation));
    stream.WriteUChar(static_cast<uint8_t>(CaptureType));
    stream.WriteShort(static_cast<int16_t>(Exposure));
    stream.WriteShort(static_cast<int16_t>(Aperture));
    stream.WriteUChar(ResizeLevel);
    stream.WriteFloat(kReservedValue);
    stream.WriteUChar(AutoFocus ? 1 : 0);
    stream.WriteShort(FeederPosition);
}

// Frame, fUnitFlag and fExtraFlag get no key, so a copy made through keys does not carry them.
int16_t CImageDescription::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetBool("Mirror", Mirror);
    coder.SetInt("Resolution", Resolution);
    coder.SetInt("Descreen", Descreen);
    coder.SetInt("AdaptiveLight", AdaptiveLight);
    coder.SetDouble("Zoom", Zoom);
    coder.SetDouble("CropLeft", CropLeft);
    coder.SetDouble("CropTop", CropTop);
    coder.SetDouble("CropRight", CropRight);
    coder.SetDouble("CropBottom", CropBottom);
    coder.SetDouble("Rotation", Rotation);
    coder.SetInt("CaptureType", CaptureType);
    coder.SetInt("Exposure", Exposure);
    coder.SetInt("Aperture", Aperture);
    coder.SetInt("ResizeLevel", ResizeLevel);
    coder.SetBool("AutoFocus", AutoFocus);
    coder.SetInt("FeederPosition", FeederPosition);
    coder.SetInt("OutputPPI", OutputPPI);
    coder.SetStreamable("RelativeCrop", &RelativeCrop);
    return 0;
}

// Unlike Read, this does not reset the object first: the members without a key keep what they held
// before the call. The key names must stay the same as in WriteKeys.
int16_t CImageDescription::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    Mirror = coder.GetBool("Mirror");
    Resolution = coder.GetInt("Resolution");
    Descreen = static_cast<int8_t>(coder.GetInt("Descreen"));
    AdaptiveLight = static_cast<uint8_t>(coder.GetInt("AdaptiveLight"));
    Zoom = static_cast<float>(coder.GetDouble("Zoom"));
    CropLeft = static_cast<float>(coder.GetDouble("CropLeft"));
    CropTop = static_cast<float>(coder.GetDouble("CropTop"));
    CropRight = static_cast<float>(coder.GetDouble("CropRight"));
    CropBottom = static_cast<float>(coder.GetDouble("CropBottom"));
    Rotation = coder.GetDouble("Rotation");
    CaptureType = coder.GetInt("CaptureType");
    Exposure = coder.GetInt("Exposure");
    Aperture = coder.GetInt("Aperture");
    ResizeLevel = static_cast<uint8_t>(coder.GetInt("ResizeLevel"));
    AutoFocus = coder.GetBool("AutoFocus");
    FeederPosition = static_cast<int16_t>(coder.GetInt("FeederPosition"));
    OutputPPI = coder.GetInt("OutputPPI");
    // The full image is the result unless a usable rectangle is found, so an archive without the
    // key also replaces an earlier crop.
    CTemplateRect<double> crop(0, 0, 1, 1);
    if (coder.HasKey("RelativeCrop")) {
        CTemplateRect<double> read;
        coder.GetStreamable("RelativeCrop", &read);
        // Edges from -0.1 to 1.2 become 0 to 1, while 1.3 to 1.5 becomes 1.3 to 1 and fails the
        // test below. The argument order matters: with the read value first, std::max and std::min
        // hand a NaN on, whereas with the constant first they would replace it and hide the
        // damage.
        read.left = std::max(read.left, 0.0);
        read.top = std::max(read.top, 0.0);
        read.right = std::min(read.right, 1.0);
        read.bottom = std::min(read.bottom, 1.0);
        // Written this way round, a NaN edge fails the test and gives the full image.
        if (read.left < read.right && read.top < read.bottom)
            crop = read;
    }
    RelativeCrop = crop;
    return 0;
}

// Takes the edges unchecked and leaves RelativeCrop alone. Reversed edges show up later: the
// output size becomes 1 and SetRelativeCropFromCrop refuses them.
void CImageDescription::SetCrop(double left, double top, double right, double bottom)
{
    CropLeft = static_cast<float>(left);
    CropTop = static_cast<float>(top);
    CropRight = static_cast<float>(right);
    CropBottom = static_cast<float>(bottom);
}

// A new record starts with Resolution 300, so OutputPPI counts only once Resolution has been set
// to 0 or less.
int32_t CImageDescription::GetOutputResolution() const
{
    if (Resolution > 0)
        return Resolution;
    if (OutputPPI > 0)
        return OutputPPI;
    return kDefaultResolution;
}

// At zoom 50 and 300 pixels per inch the scale is 150.
float CImageDescription::GetPixelScale(int32_t* resolution) const
{
    const int32_t r = GetOutputResolution();
    if (resolution != nullptr)
        *resolution = r;
    return Zoom * static_cast<float>(r) / 100.0f;
}

int32_t CImageDescription::GetOutputWidth() const
{
    // The crop is in centimetres and the scale per inch, hence 2.54. A crop 10 wide at scale 300
    // gives 1181.1, plus 0.5 is 1181.6, cut to 1181.
    return PixelSize(static_cast<double>(CropRight - CropLeft) * GetPixelScale() / 2.54 + 0.5);
}

int32_t CImageDescription::GetOutputHeight() const
{
    return PixelSize(static_cast<double>(CropBottom - CropTop) * GetPixelScale() / 2.54 + 0.5);
}

// Judges by size, not position. A reversed rectangle has a negative size and therefore counts as a
// crop here, so callers that care must test for it themselves.
bool CImageDescription::HasNoRelativeCrop() const
{
    const double w = RelativeCrop.right - RelativeCrop.left;
    const double h = RelativeCrop.bottom - RelativeCrop.top;
    return w == 0 || h == 0 || (w == 1 && h == 1);
}

bool CImageDescription::SetRelativeCropFromCrop(int32_t width, int32_t height)
{
    // Stated positively and negated so that a NaN edge is refused as well.
    if (!(CropRight > CropLeft && CropBottom > CropTop))
        return false;
    // Catches reversed edges, which HasNoRelativeCrop takes for a crop; such a rectangle may be
    // replaced.
    const bool empty = RelativeCrop.left >= RelativeCrop.right || RelativeCrop.top >= RelativeCrop.bottom;
    if (!HasNoRelativeCrop() && !empty)
        return false;
    // The edges are fractions of the image: without its size there is nothing to divide by.
    if (width <= 0 || height <= 0)
        return false;
    const double r = GetOutputResolution();
    const double w = width, h = height;
    // Centimetres times resolution over 2.54 gives pixels, and dividing by the image size gives
    // the fraction: 2.54 cm at 300 pixels per inch is 300 pixels, or 0.1 of a 3000 pixel width.
    // The zoom plays no part, as the fractions refer to the unscaled image.
    double left = CropLeft * r / (2.54 * w), right = CropRight * r / (2.54 * w);
    double top = CropTop * r / (2.54 * h), bottom = CropBottom * r / (2.54 * h);
    // Edges within half a pixel of the border are the border.
    if (left <= 0.5 / w)
        left = 0;
    // In a 3000 pixel width a right edge at pixel 2999.6 becomes exactly 1. HasNoRelativeCrop
    // compares exactly, so without this snapping a full-size crop with rounding noise would count
    // as a real one.
    if (right >= 1 - 0.5 / w)
        right = 1;
    if (top <= 0.5 / h)
        top = 0;
    if (bottom >= 1 - 0.5 / h)
        bottom = 1;
    RelativeCrop = CTemplateRect<double>(std::max(left, 0.0), std::max(top, 0.0), std::min(right, 1.0),
                                         std::min(bottom, 1.0));
    return true;
}

bool CImageDescription::SetZoomFromOutputPreset(const COutputPreset* preset, int32_t width, int32_t height)
{
    if (preset == nullptr) {
        DebugLog("Error! CImageDescription::SetZoomFromOutputPreset() without an output preset");
        return false;
    }
    // Refused before any member is touched, so Zoom and OutputPPI keep their values.
    const int32_t kind = preset->fOutputFormat;
    if (kind > 7 || kind == 4)
        return false;
    // A target of 0 or less means no limit in that direction.
    double targetWidth = 0, targetHeight = 0;
    switch (preset->fSizeRestriction) {
    case 1:
        targetWidth = RoundHalfAwayFromZero(preset->fMaxWidth);
        targetHeight = RoundHalfAwayFromZero(preset->fMaxHeight);
        break;
    // The limits are centimetres here and inches in the next case; both become pixels. 25.4 at 300
    // pixels per inch gives 3000.
    case 2:
        targetWidth = RoundHalfAwayFromZero(preset->fPPI * preset->fMaxWidth / 2.54);
        targetHeight = RoundHalfAwayFromZero(preset->fPPI * preset->fMaxHeight / 2.54);
        break;
    case 3:
        targetWidth = RoundHalfAwayFromZero(preset->fPPI * preset->fMaxWidth);
        targetHeight = RoundHalfAwayFromZero(preset->fPPI * preset->fMaxHeight);
        break;
    // The targets stay 0 here and in the default case, so the fitting below is skipped and this
    // zoom stands.
    case 4:
        Zoom = static_cast<float>(preset->fPercentage);
        break;
    default:
        Zoom = 100;
        break;
    }
    // The tighter direction decides and 100 is the ceiling, so a small image is not enlarged. 6000
    // x 4000 into 3000 x 3000 gives ratios 0.5 and 0.75, so the zoom becomes 50.
    if (targetWidth > 0 || targetHeight > 0) {
        double w = width, h = height;
        if (!HasNoRelativeCrop()) {
            const CTemplateRect<int> pixels = RelativeToPixelRect(width, height, RelativeCrop, true, Rotation);
            w = std::min(w, static_cast<double>(pixels.right - pixels.left));
            h = std::min(h, static_cast<double>(pixels.bottom - pixels.top));
        }
        // A direction without a limit gets the ratio 1, which leaves the decision to the other
        // one.
        if (targetWidth <= 0)
            targetWidth = w;
        if (targetHeight <= 0)
            targetHeight = h;
        // An image without size cannot be scaled to a target; the zoom is left as it was.
        if (w > 0 && h > 0)
            Zoom = static_cast<float>(std::min(std::min(targetWidth / w, targetHeight / h) * 100, 100.0));
    }
    OutputPPI = preset->fPPI;
    return true;
}

uint64_t CImageDescription::GetEstimatedOutputBytes(int32_t format, int32_t width, int32_t height) const
{
    // Indexed by the format, so the range test below must follow the table's length.
    static constexpr double kBytesPerPixel[] = {3, 6, 1, 0.125, 4, 2, 8};
    if (format < 0 || format > 6)
        return 0;
    const CTemplateRect<int> pixels = RelativeToPixelRect(width, height, RelativeCrop, true, Rotation);
    // Subtracting as doubles avoids integer overflow, and a reversed rectangle counts as 0. A full
    // 6000 x 4000 image at zoom 50 in format 0 gives 3000 x 2000 x 3 = 18000000 bytes.
    const double w = std::trunc(std::max(0.0, static_cast<double>(pixels.right) - pixels.left) * Zoom / 100);
    const double h = std::trunc(std::max(0.0, static_cast<double>(pixels.bottom) - pixels.top) * Zoom / 100);
    const double bytes = std::trunc(w * h * kBytesPerPixel[format]);
    if (!(bytes > 0))
        return 0;
    // The largest 64-bit number becomes 2^64 as a double, so the test has to include equality to
    // keep the cast in range.
    if (bytes >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bytes);
}

std::vector<std::string> CImageDescription::GetTransformationTexts() const
{
    std::vector<std::string> texts;
    if (Rotation != 0) {
        texts.emplace_back("Rotation");
        // Rounded first, so 89.6 counts as a quarter turn; -90 does too, as its remainder compares
        // equal to 0.
        const double whole = RoundHalfAwayFromZero(Rotation);
        if (std::isfinite(whole) && std::fmod(whole, 90.0) == 0)
            texts.emplace_back("90 Degree");
    }
    if (Mirror)
        texts.emplace_back("Mirror");
    return texts;
}

CTemplateRect<double> MakeAutomaticRelativeCrop(int32_t kind, const CXRect* box, double width, double height)
{
    CTemplateRect<double> crop(0, 0, 1, 1);
    if (!(width > 0 && height > 0))
        return crop;
    switch (kind) {
    case kAutoCropSquare: {
        // Cuts the longer side equally at both ends. For 6000 x 4000 the difference is 2000, so
        // left is 2000 / 12000 = 0.1667 and right 0.8333, which leaves 4000 pixels.
        const double d = std::trunc(width - height);
        if (d >= 0) {
            crop.left = d / (2 * width);
            crop.right = 1 - crop.left;
        } else {
            crop.top = -d / (2 * height);
            crop.bottom = 1 - crop.top;
        }
        break;
    }
    case kAutoCropMargin:
        crop = CTemplateRect<double>(0.04, 0.04, 0.96, 0.96);
        break;
    case kAutoCropBox:
        if (box == nullptr)
            break;
        {
            const double x = box->left, y = box->top;
            const double w = static_cast<double>(box->right) - box->left;
            const double h = static_cast<double>(box->bottom) - box->top;
            // Each direction is judged separately: if this pair is refused the full width stays,
            // while the vertical pair may still be taken. In a 6000 pixel width, a box from 600 to
            // 3000 gives 0.1 to 0.5.
            if (x >= 0 && w >= 0 && x + w < width) {
                crop.left = x / width;
                crop.right = (x + w) / width;
            }
            if (y >= 0 && h >= 0 && y + h < height) {
                crop.top = y / height;
                crop.bottom = (y + h) / height;
            }
        }
        break;
    default:
        break;
    }
    return crop;
}
