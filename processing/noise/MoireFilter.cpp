/*
 * Turns a crop of Bayer samples into a demosaiced 16-bit RGB image with moire removed or, in the
 * mask-only form, just writes a moire map for the caller. Filter widens the wanted rectangle with
 * GetSourceRect, pulls that crop from the preceding filter and hands it to FilterResult.
 * FilterResult either lets the moire interface write the map, or demosaics the crop and then
 * corrects the RGB rows in place through FilterMoire; the correlation demosaic skips that last
 * step. Debug keys choose between the demosaics and between the kinds of strength map. Both
 * constructors must settle the log level, noise level and map scale before they create the
 * interface, which receives them by argument. The end of the file builds either form from named
 * stage arguments and registers it.
 */
#include "processing/noise/MoireFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/StageTable.h"
#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_interp/DemosaicCorrelat.h"
#include "processing/demosaic_interp/GGDirImage.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/noise/MoireInterface.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Gives the fallback when the key is unset or its value is not finite. Other values are cut
// towards zero and clamped before the conversion, because converting a double outside the int32_t
// range is undefined: 3.9 gives 3 and 1e12 gives 2147483647.
int32_t KeyInt(const char* key, int32_t fallback = 0)
{
    if (!IsDebugKeySet(key))
        return fallback;
    const double v = GetDebugValue(key);
    return std::isfinite(v) ? int32_t(std::clamp(std::trunc(v), -2147483647.0, 2147483647.0)) : fallback;
}

// Rows of a packed w x h x 3 buffer copied into rows of rowSamples samples.
void CopyRows(const std::vector<uint16_t>& packed, int32_t w, int32_t h, uint16_t* out, int32_t rowSamples)
{
    // The row offsets are computed in 64 bits, since w * h * 3 can exceed int32_t for large
    // images. Samples of an output row beyond w * 3 are left untouched.
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(packed.data() + int64_t(y) * w * 3, size_t(w) * 3, out + int64_t(y) * rowSamples);
}

}  // namespace

// The image form: it demosaics and filters, with strength as the overall moire suppression.
CMoireFilter::CMoireFilter(const CVector3& gains, int32_t colorNoiseRadius, int32_t strength,
                           const CImageCorrection* correction, int32_t width, double intensityScale, double blackSD,
                           double lateGain, double renderScale, int32_t height, int32_t sensorType,
                           CXPoint bayerOrigin, bool allowGpu, CTaskQueues* progress)
    : CImageFilter("Moire", 10, progress),
      fGains(gains),
      fIntensityScale(intensityScale),
      fLateGain(lateGain),
      fColorNoiseRadius(colorNoiseRadius),
      fStrength(strength),
      fRenderScale(renderScale),
      fAllowGpu(allowGpu),
      fSensorType(sensorType),
      fBayerOrigin(bayerOrigin),
      fWidth(width),
      fHeight(height)
{
    fUseDcb = IsDebugKeySet("UseDcb");
    // The log level has to be read before SaneBsd, which tests it.
    fLogLevel = KeyInt("LogMoire");
    fBlackSD = SaneBsd(blackSD);
    // The 16-bit strength map is prepared only under this debug key. Without it the map stays
    // empty and FilterMoire takes the local strength from the filter context instead.
    if (correction != nullptr && correction->IsAdjustmentParameterUsed(4) && correction->AdjustmentLayers != nullptr &&
        IsDebugKeySet("MoireNoUseContext")) {
        // The map is made for fWidth x fHeight, not for one crop, so FilterMoire has to pass the
        // position of each crop along with it. A map value times fMapScale is the strength it
        // stands for.
        fParameterMap = correction->AdjustmentLayers->CreateParameterMask16(4, fWidth, fHeight, CXRect());
        fMapScale = correction->AdjustmentLayers->GetParameterAmount(4);
    }
    CreateInterface();
    // The dump passes fWidth x fHeight along with the byte buffer, so a map with fewer entries
    // than that is not dumped.
    if (!fParameterMap.empty() && KeyInt("DumpMoire") > 1 &&
        uint64_t(fParameterMap.size()) >= uint64_t(std::max(fWidth, 0)) * uint64_t(std::max(fHeight, 0))) {
        std::vector<uint8_t> bytes(fParameterMap.size());
        // A strength of 5 becomes 255 in the dump: a map value that scales to 2 is written as 102,
        // and anything above 5 saturates.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(std::clamp(fParameterMap[i] * fMapScale * 255.0 / 5.0, 0.0, 255.0));
        CGenImage::DumpRawByteBuffer(fWidth, fHeight, bytes.data(), "MoireUsrMap");
    }
    if (fLogLevel > 9)
        DebugLog("MapIsSigned=%d", int(fMapIsSigned));
}

// The mask-only form: no RGB is produced, and the sensitivity takes the place of the strength. The
// output map is not owned and must outlive the filter's runs.
CMoireFilter::CMoireFilter(const CVector3& gains, int32_t colorNoiseRadius, int32_t width, int32_t height,
                           int32_t sensorType, double intensityScale, double blackSD, double renderScale,
                           CXPoint bayerOrigin, std::vector<int16_t>* outputMap, int32_t sensitivity,
                           int32_t outputSubsampling, bool allowGpu, CTaskQueues* progress, int32_t taskNumber,
                           int32_t ownTop, int32_t ownBottom)
    : CImageFilter("Moire", 10, progress),
      fGains(gains),
      fIntensityScale(intensityScale),
      fColorNoiseRadius(colorNoiseRadius),
      fStrength(sensitivity),
      fRenderScale(renderScale),
      fAllowGpu(allowGpu),
      fSensorType(sensorType),
      fMaskOnly(true),
      fBayerOrigin(bayerOrigin),
      fWidth(width),
      fHeight(height),
      fMapIsSigned(false),
      fMaskSubsampling(outputSubsampling),
      fTaskNumber(taskNumber),
      fOwnTop(ownTop),
      fOwnBottom(ownBottom)
{
    fUseDcb = IsDebugKeySet("UseDcb");
    fLogLevel = KeyInt("LogMoire");
    fBlackSD = SaneBsd(blackSD);
    // A sensitivity of 0 would make the scale infinite: every sensitivity that gives no
    // usable scale takes the fixed one.
    fMapScale = sensitivity > 0 && !IsDebugKeySet("MoireVarSens") ? 65535.0 / (255.0 * sensitivity) : 0.0;
    // The usual scale is 257 / sensitivity, so the fixed 51.4 is what a sensitivity of 5 gives.
    // The fallback also catches very large sensitivities: 3000 would give about 0.086 and takes
    // 51.4 instead.
    if (!(fMapScale > 0.1))
        fMapScale = 51.4;
    // The interface takes the map scale as an argument, so the scale must be final by now.
    CreateInterface();
    fMaskOutput = outputMap;
}

CMoireFilter::~CMoireFilter() = default;

// Despite its name this changes nothing: the value comes back as supplied, and a low one is only
// reported when logging is on.
double CMoireFilter::SaneBsd(double blackSD) const
{
    if (blackSD < 20 && fLogLevel > 0)
        DebugLog("CMoireFilter::SaneBsd() supplied blackSD=%g is low", blackSD);
    return blackSD;
}

void CMoireFilter::CreateInterface()
{
    // With the DCB demosaic the interface gets unit gains, while RunDcb passes the real gains to
    // the demosaic itself. The strength is fixed here, so a different strength needs a new
    // interface.
    fInterface = std::make_unique<CMoireInterface>(fUseDcb ? CVector3(1, 1, 1) : fGains, fStrength, fProgress,
                                                   fTaskNumber, fIntensityScale, fBlackSD, fMapScale);
}

// The crop to read for an output rectangle: the rectangle plus the filter margin, then aligned to
// the Bayer pattern. With origin 0, a margin of 5 and columns 10 to 20, the crop is first 5 to 25;
// left moves to 4, right to 26 for an even width, then to 28 for a width of 24. Filter and
// FilterResult both call this and rely on getting the same crop.
CXRect CMoireFilter::GetSourceRect(const CXRect& rect)
{
    const int32_t m = CMoireInterface::GetExtraMargin(fStrength, fColorNoiseRadius);
    CXRect r = rect;
    r.Inset(-m, -m);
    // The origin is added so that the crop starts on an even column of the Bayer pattern rather
    // than of the image; a start on the other phase would swap the colours. The edges only move
    // outwards, so the margin is never reduced.
    if (((int64_t(r.left) + fBayerOrigin.x) & 1) != 0)
        r.left -= 1;
    if (((int64_t(r.top) + fBayerOrigin.y) & 1) != 0)
        r.top -= 1;
    if (((int64_t(r.right) - r.left) & 1) != 0)
        r.right += 1;
    if (((int64_t(r.bottom) - r.top) & 1) != 0)
        r.bottom += 1;
    // The width is even by now, so a remainder can only be 2 and one step of 2 makes it a multiple
    // of 4. The height only has to be even.
    if (((int64_t(r.right) - r.left) % 4) != 0)
        r.right += 2;
    return r;
}

// Demosaics rect from the crop q with the DCB method. The source width given to it is the full
// buffer row, which may be longer than q.
bool CMoireFilter::RunDcb(const CXRect& rect, const CXRect& q, CBufferedImage& source, uint16_t* out,
                          int32_t outRowSamples, int32_t margin)
{
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    // The DCB object writes packed rows; a padded destination gets them through a copy.
    const bool packed = outRowSamples == w * 3;
    // Stays empty when the destination is packed, as the demosaic then writes straight into it.
    std::vector<uint16_t> temporary(packed ? 0 : size_t(w) * size_t(h) * 3);
    bool ok = false;
    {
        // The inner block ends the demosaic object's life before its output is copied.
        CDcbInterpolation dcb(int32_t(source.fSamplesPerRow), q.bottom - q.top, source.fData, rect, margin,
                              fIntensityScale, fBlackSD, margin, 0, fSensorType, fGains.x, fGains.y, fGains.z, 0,
                              fColorNoiseRadius, 0, packed ? out : temporary.data(), false);
        ok = dcb.CheckBuffers() && dcb.Run();
    }
    if (ok && !packed)
        CopyRows(temporary, w, h, out, outRowSamples);
    return ok;
}

// Demosaics with the correlation method. It is given the strength because it handles moire itself,
// so FilterResult does not run FilterMoire after it.
bool CMoireFilter::RunCorrelat(const CXRect& rect, const CXRect& q, CBufferedImage& source, uint16_t* out,
                               int32_t outRowSamples)
{
    // Where rect starts inside the crop. The two debug keys below replace these offsets, they do
    // not add to them.
    int32_t left = rect.left - q.left, top = rect.top - q.top;
    if (IsDebugKeySet("LogMoireFilter"))
        DebugLog("Bayer ofs Left=%d top=%d", left, top);
    left = KeyInt("MoirebayerLeftOfs", left);
    top = KeyInt("MoirebayerTopOfs", top);
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    const int32_t qw = int32_t(source.fSamplesPerRow), qh = q.bottom - q.top;
    // The start of the samples may be moved, but never outside the crop.
    const int32_t dx = std::clamp(KeyInt("MoiredstLeftOfs"), 0, std::max(qw - 1, 0));
    // The upper limit keeps at least one row in the crop, and the max keeps the clamp range valid
    // for an empty one.
    const int32_t dy = std::clamp(KeyInt("MoiredstTopOfs"), 0, std::max(qh - 1, 0));
    const bool packed = outRowSamples == w * 3;
    std::vector<uint16_t> temporary(packed ? 0 : size_t(w) * size_t(h) * 3);
    const double gains[3] = {fGains.x, fGains.y, fGains.z};
    bool ok = false;
    {
        CDemosaicCorrelat correlat(qw - dx, qh - dy, source.fData + int64_t(dy) * qw + dx, rect, left,
                                   fIntensityScale, fBlackSD, top, 0, fStrength, gains,
                                   packed ? out : temporary.data(), 0, 65535, nullptr, IsDebugKeySet("MoireSimd"),
                                   fProgress);
        ok = correlat.Run();
    }
    if (!ok)
        DebugLog("aDemosaicCorrelat->Run(); returned false");
    else if (!packed)
        CopyRows(temporary, w, h, out, outRowSamples);
    return ok;
}

// Fills out with the demosaiced rect by the DCB or the gradient-directed method. False means that
// the pixels must not be used, either after an error or after a cancel.
bool CMoireFilter::Demosaic(const CXRect& rect, const CXRect& q, CBufferedImage& source, uint16_t* out,
                            int32_t outRowSamples, int32_t outRowPixels)
{
    if (fUseDcb) {
        const int32_t m = CMoireInterface::GetExtraMargin(fStrength, fColorNoiseRadius);
        if (RunDcb(rect, q, source, out, outRowSamples, m))
            return true;
        DebugLog("Warning! CMoireFilter::FilterResult() the DCB demosaic of (%d,%d,%d,%d) did not run",
                 rect.left, rect.top, rect.right, rect.bottom);
        return false;
    }
    sGGDirImage src;
    GGDirWrapImage(src, source);
    // The wrapped buffer may be larger than the crop, so the interpolator is shown only the size
    // of q.
    src.width = q.right - q.left;
    src.height = q.bottom - q.top;
    sGGDirImage dst;
    dst.data = out;
    // Here the width is that of the whole destination row, which may exceed rect, while the height
    // is limited to the rows of rect.
    dst.width = outRowPixels;
    dst.height = rect.bottom - rect.top;
    dst.samples = 3;
    dst.rowBytes = outRowSamples * 2;
    const ResultCode rc = GGDirInterpolator(CXPoint(q.left, q.top), rect, fGains, int16_t(fColorNoiseRadius),
                                            fProgress, int32_t(fBlackSD), fIntensityScale, 1.0, fLateGain,
                                            fRenderScale, src, dst, fAllowGpu);
    // A cancel is an expected end and is not logged as an error, but it still returns false.
    if (rc != kVarOK && rc != kVarCancel)
        DebugLog("Error! CMoireFilter::FilterResult() interpolation of (%d,%d,%d,%d) failed: 0x%08X", rect.left,
                 rect.top, rect.right, rect.bottom, unsigned(rc));
    return rc == kVarOK;
}

// Removes moire from RGB that Demosaic has already written to out. The cases below pick the
// strength map in order of priority; with strength 0 and no local adjustment nothing is done. If
// the mask cannot be made, FilterRGB is skipped, and FilterResult still returns the image.
void CMoireFilter::FilterMoire(const CXRect& rect, const CXRect& q, CBufferedImage& source, uint16_t* out,
                               int32_t outRowSamples, int32_t m)
{
    CMoireInterface& moire = *fInterface;
    const int32_t rowSamples = int32_t(source.fSamplesPerRow);
    // A map of one zero read at -1 x -1 adds nothing and lets the mask pass the map step, as a
    // whole-image zero map would, without allocating one.
    const std::vector<int16_t> zero(1, 0);
    // Runs with the 16-bit map, whose values need fMapScale. The whole-image size is passed on
    // only when sized is set and a real map exists; otherwise -1 x -1 is passed.
    auto shortMap = [&](bool sized) {
        const bool empty = fParameterMap.empty();
        const std::vector<int16_t>& map = empty ? zero : fParameterMap;
        const bool whole = sized && !empty;
        if (moire.CreateMaskAndChroma(&map, source.fData, q, rowSamples, out, rect, outRowSamples, m, m,
                                      whole ? fWidth : -1, whole ? fHeight : -1))
            moire.FilterRGB(fMapScale > 0 ? fMapScale : 1.0, fStrength, map, fWidth, fHeight, rect.left - m,
                            rect.top - m);
    };
    // Runs with a float map laid out over the crop q, so it needs neither a scale nor a position
    // in the whole image.
    auto floatMap = [&](const std::vector<float>& map) {
        if (moire.CreateMaskAndChroma(&map, source.fData, q, rowSamples, out, rect, outRowSamples, m, m))
            moire.FilterRGB(fStrength, map, q, 0, 0, 1);
    };
    if (IsDebugKeySet("MoireNoUseContext")) {
        shortMap(true);
    } else if (IsLocalAdjustmentUsed(fContext, 4, q)) {
        // Local adjustments are filtered even when the overall strength is 0, since this case
        // comes before the strength tests.
        floatMap(ApplyReverseTransforms(fContext, 4, 1, q));
    } else if (IsDebugKeySet("UseShortParmMapForOld")) {
        if (fStrength > 0)
            shortMap(false);
        else if (fLogLevel > 9)
            DebugLog("Use short ParmMap For Old MoireSuppressionStrength=%d", fStrength);
    } else if (fStrength > 0) {
        // No local adjustment applies, so a map of zeros, one per sample of q, leaves the overall
        // strength alone to act.
        floatMap(std::vector<float>(size_t(q.right - q.left) * size_t(q.bottom - q.top), 0.0f));
    } else if (fLogLevel > 9) {
        DebugLog("UseFloatParmMapForOld: MoireSuppressionStrength=%d", fStrength);
    }
}

// Works on a source that must hold exactly the crop GetSourceRect gives for rect, starting at its
// top-left sample. Returns the destination or a new image, and null on failure. In the mask-only
// form the destination is just handed back.
std::shared_ptr<CBufferedImage> CMoireFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                           CBufferedImage* destination)
{
    if (source == nullptr)
        return nullptr;
    const CXRect q = GetSourceRect(rect);
    const int32_t m = CMoireInterface::GetExtraMargin(fStrength, fColorNoiseRadius);
    const int64_t w = int64_t(rect.right) - rect.left, h = int64_t(rect.bottom) - rect.top;
    const int64_t qw = int64_t(q.right) - q.left, qh = int64_t(q.bottom) - q.top;
    // Wraps a caller's image without taking ownership: the deleter does nothing, so the caller
    // must keep the image alive as long as the pointer is used.
    auto unowned = [](CBufferedImage* image) {
        return image != nullptr ? std::shared_ptr<CBufferedImage>(image, [](CBufferedImage*) {}) : nullptr;
    };
    // The crop must be single-channel and at least as large as q. Sizes are compared in 64 bits so
    // that extreme rectangles cannot wrap around and pass.
    const bool sourceFits = source->fData != nullptr && source->fSamplesPerPixel == 1 &&
                            int64_t(source->fSamplesPerRow) >= qw && int64_t(source->fHeight) >= qh && w > 0 &&
                            h > 0;
    if (!sourceFits)
        DebugLog("Error! CMoireFilter::FilterResult() source %ux%ux%u for %lldx%lld", source->fWidth,
                 source->fHeight, source->fSamplesPerPixel, (long long)qw, (long long)qh);
    // An unfitting source is logged above and leaves the map unwritten.
    if (fMaskOnly) {
        if (sourceFits)
            fInterface->CreateMaskOnly(fMaskOutput, fMaskSubsampling, source->fData, q,
                                       int32_t(source->fSamplesPerRow), rect, m, m, fWidth, fHeight, fOwnTop,
                                       fOwnBottom);
        source.reset();
        return unowned(destination);
    }
    if (!sourceFits)
        return nullptr;

    sGGDirImage dst;
    std::shared_ptr<CBufferedImage> result;
    if (destination != nullptr) {
        GGDirWrapImage(dst, *destination);
        // The caller's image is filled in place, so a failure further down can leave it partly
        // written.
        result = unowned(destination);
    } else if (w <= std::numeric_limits<int32_t>::max() / 8 && h <= std::numeric_limits<int32_t>::max()) {
        // The limit on w keeps the row size within int32_t: a pixel takes 3 samples of 2 bytes,
        // and 6 bytes times a width of up to 2147483647 / 8 still fits.
        GGDirAllocImage(dst, int32_t(w), int32_t(h), 3);
        result = GGDirMakeBufferedImage(dst, true);
    }
    if (result == nullptr || dst.data == nullptr) {
        DebugLog("CMoireFilter::FilterResult error allocating %d x %d pixels", int(w), int(h));
        return nullptr;
    }
    // A larger destination is accepted; its row length is carried separately from w, and the
    // unpacked case goes through CopyRows where needed.
    if (dst.samples != 3 || dst.width < w || dst.height < h) {
        DebugLog("Error! CMoireFilter::FilterResult() destination %dx%dx%d for %lldx%lld", dst.width, dst.height,
                 dst.samples, (long long)w, (long long)h);
        return nullptr;
    }
    // Row bytes become 16-bit samples, the unit the helpers above use.
    const int32_t outRowSamples = dst.rowBytes / 2;
    if (IsDebugKeySet("useCdm")) {
        if (!RunCorrelat(rect, q, *source, dst.data, outRowSamples))
            return nullptr;
    } else {
        if (!Demosaic(rect, q, *source, dst.data, outRowSamples, dst.width))
            return nullptr;
        FilterMoire(rect, q, *source, dst.data, outRowSamples, m);
    }
    // Drops this reference to the crop before returning, so that its memory can be freed early if
    // nobody else holds it.
    source.reset();
    return result;
}

// Runs the chain for one rectangle. Null means no source, a cancel or a failure; cancelling is
// tested after each long step so that a half-finished image is never passed on.
std::shared_ptr<CBufferedImage> CMoireFilter::Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                                     CFilterContext* context)
{
    if (fSource == nullptr || IsCancelled())
        return nullptr;
    // FilterMoire reads the local adjustments from this member, so it must be set before
    // FilterResult runs.
    fContext = context;
    const CXRect q = GetSourceRect(rect);
    std::shared_ptr<CBufferedImage> source = fSource->Filter(q, nullptr, reserved, context);
    if (source == nullptr || IsCancelled())
        return nullptr;
    if (fMaskOnly) {
        // The map goes out through fMaskOutput, so the returned image is not needed here.
        FilterResult(rect, std::move(source), output);
        if (IsCancelled())
            return nullptr;
        if (context != nullptr && context->fCallback)
            context->fCallback(fName, output, q, rect);
        // The map is the result; a chain pulled without an output gets a one-pixel stand-in
        // so that it reports the run as done.
        if (output != nullptr)
            return std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
        return std::make_shared<CBufferedImage>(1, 1, 1, 0, nullptr, true);
    }
    const int64_t w = int64_t(rect.right) - rect.left, h = int64_t(rect.bottom) - rect.top;
    CBufferedImage* into = nullptr;
    // The output is filled directly only if it has three samples per pixel and exactly the size of
    // rect. Otherwise FilterResult allocates its own image and DeliverInto transfers it at the
    // end.
    if (output != nullptr && output->fData != nullptr && output->fSamplesPerPixel == 3 &&
        int64_t(output->fWidth) == w && int64_t(output->fHeight) == h)
        into = output;
    std::shared_ptr<CBufferedImage> result = FilterResult(rect, std::move(source), into);
    if (result == nullptr || IsCancelled())
        return nullptr;
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, result.get(), q, rect);
    if (output != nullptr && into == nullptr)
        return DeliverInto(std::move(result), *output);
    return result;
}

namespace {

// The value is used only if the argument holds exactly type T. There is no conversion, so an
// argument of another type counts as absent.
template <class T>
T ArgOr(const CStageArgs& a, const char* label, T fallback)
{
    if (const sStageArg* arg = a.Find(label))
        if (const T* v = std::get_if<T>(&arg->value))
            return *v;
    return fallback;
}

// The fallback covers a number GetNumber does not find; a value that is not finite gives 0, not
// the fallback. Fractions are cut towards zero and the range is clamped as in KeyInt.
int32_t IntArg(const CStageArgs& a, const char* label, double fallback = 0)
{
    const double v = a.GetNumber(label, fallback);
    return std::isfinite(v) ? int32_t(std::clamp(std::trunc(v), -2147483647.0, 2147483647.0)) : 0;
}

// A map or mask argument selects the mask-only form, anything else the image form.
std::shared_ptr<CImageFilter> MakeMoireFilter(const CStageArgs& a)
{
    const CVector3 gains = ArgOr(a, "gains", CVector3(1, 1, 1));
    const CXPoint origin = ArgOr(a, "orientationOffset", CXPoint());
    const bool gpu = a.GetNumber("gpu", 0) != 0;
    // The mask-only form: "moireMap" is the caller's 16-bit map. The chain's byte "mask" cannot
    // hold map values (up to 255 x sensitivity x scale), so a stage given only that one
    // writes nothing and says so.
    const void* moireMap = ArgOr<const void*>(a, "moireMap", nullptr);
    if (moireMap != nullptr || ArgOr<const void*>(a, "mask", nullptr) != nullptr) {
        // The argument carries an untyped pointer, so nothing checks the cast: the caller must
        // pass a std::vector<int16_t>. A null map is logged and still builds the stage.
        auto* map = static_cast<std::vector<int16_t>*>(const_cast<void*>(moireMap));
        if (map == nullptr)
            DebugLog("Error! CMoireFilter: the mask-only stage needs a 16-bit moire map (\"moireMap\"), "
                     "no map is written");
        return std::make_shared<CMoireFilter>(gains, IntArg(a, "ColorNoiseRadius"), IntArg(a, "width"),
                                              IntArg(a, "height"), IntArg(a, "sensorType"), a.GetNumber("scale", 1),
                                              a.GetNumber("blackDeviation"), a.GetNumber("demosaic"), origin, map,
                                              IntArg(a, "sensitivity"), IntArg(a, "cellSize", 1), gpu, a.fProgress,
                                              IntArg(a, "extra"), IntArg(a, "ownTop"), IntArg(a, "ownBottom"));
    }
    // The image form takes its strength from "MoireRemoval", whereas the mask-only form reads
    // "sensitivity".
    return std::make_shared<CMoireFilter>(gains, IntArg(a, "ColorNoiseRadius"), IntArg(a, "MoireRemoval"),
                                          a.fCorrection, IntArg(a, "width"), a.GetNumber("scale", 1),
                                          a.GetNumber("blackDeviation"), a.GetNumber("lateGain"),
                                          a.GetNumber("demosaic"), IntArg(a, "height"), IntArg(a, "sensorType"),
                                          origin, gpu, a.fProgress);
}

}  // namespace

// Has to run before a stage table can build this filter by name. It also installs the factories
// through which the DCB and correlation demosaics obtain their moire data.
void RegisterMoireStage()
{
    RegisterStageConstructor("CMoireFilter", MakeMoireFilter);
    RegisterMoireDemosaicServices();
}
