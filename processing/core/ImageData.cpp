/*
 * Keeps the working state of one image (correction, description, colour manager, previews and
 * histograms) and turns it into output. AdoptSetting copies a stored setting into the current pair
 * and then has LoadCurrentSetting hand the profiles to the colour manager. SelectSetup records a
 * setup in fSetting, the reference that IsSettingModified compares the current values with. For
 * output, the mode of the correction decides the bits per pixel, the TIFF header and the line
 * handler. The current correction and description are held as raw pointers and may be null, which
 * the methods here test before using them.
 */
#include "processing/core/ImageData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Stream.h"
#include "core/image/ImageBuffer.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/ScannerTIFF.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/SetupHandler.h"
#include "processing/core/ColorManager.h"
#include "processing/core/Histogram.h"
#include "processing/core/LineHandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kTagICCProfile = 34675;
constexpr uint16_t kTypeUndefined = 7;
constexpr const char* kFactoryWorkingProfile = "Qubrix Default";

// The slot is built on the first call, so a maker can be registered even during the static
// initialisation of another source file.
CServiceSlot<SharpenFilterMaker>& SharpenSlot()
{
    static CServiceSlot<SharpenFilterMaker> slot;
    return slot;
}

// Cuts at the last dot: "a.b.icc" gives "a.b", a name without a dot is returned whole, and ".icc"
// gives an empty string, which LoadCurrentSetting treats as no profile.
std::string StemOf(const CFileSpec& spec)
{
    const std::string name = spec.ActualName(true);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Both NewSharpenFilter methods end here and differ in the vector flag alone: false from
// CImageData, true from CImageDataMacNG. The result is null when no maker is registered, so
// callers have to test it.
std::shared_ptr<CSharpenAndBlur> MakeSharpenFilter(CImageData* data, int32_t lineWidth,
                                                   CImageCorrection* correction, double a, double b, bool vector)
{
    const SharpenFilterMaker maker = SharpenSlot().Get();
    if (!maker) {
        DebugLog("Error! CImageData::NewSharpenFilter() no sharpening filter is registered");
        return nullptr;
    }
    if (correction == nullptr)
        correction = data->GetCurrentCorrection();
    return maker(lineWidth, correction, data, a, b, vector);
}

}  // namespace

void SetSharpenFilterMaker(SharpenFilterMaker maker) { SharpenSlot().Set(std::move(maker)); }

CImageData::CImageData() : fAlternatePreview(kAlternatePreviewBytes, 0), fScannerTIFF(std::make_unique<CScannerTIFF>())
{
    // Every slot gets an object, because GetMaxHighlightLevel and GetAutoLevels dereference the
    // histograms without a null test.
    for (std::unique_ptr<CHistogram>& histogram : fHistograms)
        histogram = std::make_unique<CHistogram>();
}

// Defaulted here rather than in the header, where the included headers make CHistogram and
// CColorManager complete types, as unique_ptr needs for deleting them.
CImageData::~CImageData() = default;

void CImageData::UpdateCaptureSourceInfo(const sCaptureDescription& description, int kind)
{
    if (fCaptureSourceSink)
        fCaptureSourceSink(description, kind);
}

std::shared_ptr<CSharpenAndBlur> CImageData::NewSharpenFilter(int32_t lineWidth, CImageCorrection* correction,
                                                              double a, double b)
{
    return MakeSharpenFilter(this, lineWidth, correction, a, b, false);
}

// The base adds no tag, so with fEmbedWorkingSpace set a plain CImageData writes a header without
// a profile; CImageDataMacNG overrides this.
void CImageData::EmbedWorkingProfile(CImageFileDirectory* directory) { (void)directory; }

// The scanner TIFF object gets the same pointer, so both have to change together. Ownership is not
// taken, and the description must live as long as it is set here.
void CImageData::SetCurrentDescription(CImageDescription* description)
{
    fDescription = description;
    if (fScannerTIFF != nullptr)
        fScannerTIFF->SetDescription(description);
}

void CImageData::SetColorManager(CColorManager* manager, bool owns)
{
    // Resetting the owner to the pointer it already holds would delete the manager that is about
    // to be used. This case therefore keeps it, or gives up ownership without deleting it when
    // owns is false.
    if (fOwnedColorManager.get() == manager) {
        if (!owns)
            static_cast<void>(fOwnedColorManager.release());
    } else {
        // A previously owned manager is deleted here. A borrowed one leaves the owner empty, and
        // its lifetime stays with the caller.
        fOwnedColorManager.reset(owns ? manager : nullptr);
    }
    fColorManager = manager;
}

void CImageData::SetProgress(std::unique_ptr<CProgress> progress) { fProgress = std::move(progress); }

CHistogram* CImageData::GetHistogram(int32_t row, int32_t channel) const
{
    if (row < 0 || row > 1 || channel < 0 || channel > 2)
        return nullptr;
    // Two rows of three channels lie in one array: row 1, channel 2 is entry 5.
    return fHistograms[size_t(row * 3 + channel)].get();
}

void CImageData::CreatePreviewBuffer()
{
    // fPreviewData points into this buffer, so the two are replaced together; a pointer obtained
    // before this call does not follow to the new buffer.
    fPreviewBuffer = std::make_unique<CImageBuffer>(kPreviewBufferPixels);
    fPreviewData = reinterpret_cast<uint8_t*>(fPreviewBuffer->GetBuffer());
}

uint8_t* CImageData::GetPreviewData(bool alternate)
{
    // An explicit request gets the alternate memory even while fAlternatePreviewValid is false.
    // The test below picks it by itself only when bit 1 of LensCorrection is set, a capture flow
    // exists and the contents are marked valid.
    if (alternate)
        return fAlternatePreview.data();
    if (fCorrection != nullptr && (fCorrection->LensCorrection & 2) != 0 && fCaptureFlow != nullptr &&
        fAlternatePreviewValid)
        return fAlternatePreview.data();
    return fPreviewData;
}

// Works in two stages: it first repairs the input profile of the correction in place, then hands
// all four profiles and the convert flag to the colour manager. The repair is done even without a
// manager, so the correction may change although nothing takes effect.
void CImageData::LoadCurrentSetting(CImageCorrection* correction)
{
    if (correction == nullptr)
        correction = fCorrection;
    if (correction == nullptr) {
        DebugLog("CImageData::LoadCurrentSetting() no correction");
        return;
    }
    const std::string name = StemOf(correction->InputProfile);
    bool replace = name == kFactoryWorkingProfile || name.empty();
    if (!replace && fColorManager != nullptr && name != kWorkingProfileName) {
        // Only a manager can tell a profile that is not installed; without one what the user
        // chose stays.
        CFileSpec probe = correction->InputProfile;
        // The lookup writes the file it finds into its argument, so it runs on a copy and the
        // stored name stays as it was.
        replace = ResolveProfileName(kProfileKindInput, &probe, nullptr) < 0;
    }
    if (replace) {
        correction->InputProfile.SetFullPath(kWorkingProfileName);
        // The gamma changes only when the factory profile is replaced; an empty name or a profile
        // that is not installed keeps the gamma it had.
        if (name == kFactoryWorkingProfile)
            correction->Gamma = 2.0f;
    }
    if (fColorManager == nullptr) {
        DebugLog("CImageData::LoadCurrentSetting() no colour manager; the profiles take no effect");
        return;
    }
    // Without ApplyCM the working profile is what the manager gets as input, whatever InputProfile
    // says.
    CFileSpec working;
    working.SetFullPath(kWorkingProfileName);
    if (correction->ApplyCM) {
        // The installed file of the input profile when one is found, else its name as it is.
        working = correction->InputProfile;
        CFileSpec resolved = working;
        if (ResolveProfileName(kProfileKindInput, &resolved, nullptr) >= 0)
            working = resolved;
    }
    fColorManager->SetInputProfile(working);
    fColorManager->SetRGBProfile(correction->RGBProfile);
    fColorManager->SetCMYKProfile(correction->CMYKProfile);
    fColorManager->SetGrayProfile(correction->GrayProfile);
    fColorManager->fConvert = correction->Convert ? 1 : 0;
}

std::string CImageData::GetCurrentSettingName(bool markModified)
{
    std::string name = fDisplaySettingName;
    // The comparison stands last because it copies the whole current setting through a memory
    // stream. A name that already contains a plus sign anywhere is returned unmarked, as is an
    // empty one.
    if (markModified && !name.empty() && name.find('+') == std::string::npos && IsSettingModified())
        name += "+";
    return name;
}

bool CImageData::IsSettingModified()
{
    if (fSetting == nullptr)
        return false;
    // Three nulls ask for a new setting filled from the current correction and description. Going
    // through InitImageSetting gives the profiles the same display-name form as in the setting
    // stored by SelectSetup, so a mere difference between path and name does not count as a
    // change.
    std::shared_ptr<CImageSetting> current = InitImageSetting(nullptr, nullptr, nullptr);
    return fSetting->CompareSettings(*current, "Loaded", "Current", nullptr, nullptr, true) > 0;
}

namespace {

// Converts an integer tint to the scale of the correction: 300 becomes -0.1. Zero is handled apart
// because the product would be -0.0.
double TintOffset(int32_t tint) { return tint == 0 ? 0.0 : tint * (-1.0 / 3000.0); }

/// A keyed copy of the two into the two others; false when it cannot be made.
bool CopyThrough(CImageCorrection* correction, CImageDescription* description, CImageCorrection* toCorrection,
                 CImageDescription* toDescription)
{
    if (gStreamFactory == nullptr)
        return false;
    // Reading starts only once writing has succeeded, so a failed write leaves both targets as
    // they were.
    std::unique_ptr<CStream> stream = gStreamFactory->NewMemoryStream(0);
    return stream != nullptr &&
           CImageDataValues::WriteCorrectionAndDescription(correction, description, stream.get()) &&
           CImageDataValues::ReadCorrectionAndDescription(toCorrection, toDescription, stream.get());
}

}  // namespace

// Fills the given setting, or a new one, with copies of the correction and description; null
// arguments stand for the current ones. The result is never null, but when a source is missing or
// the copy fails it comes back without new contents, so callers must test its correction and
// description.
std::shared_ptr<CImageSetting> CImageData::InitImageSetting(std::shared_ptr<CImageSetting> setting,
                                                            CImageCorrection* correction,
                                                            CImageDescription* description)
{
    std::shared_ptr<CImageSetting> result = setting != nullptr ? std::move(setting) : std::make_shared<CImageSetting>();
    if (correction == nullptr)
        correction = fCorrection;
    if (description == nullptr)
        description = fDescription;
    if (correction == nullptr || description == nullptr)
        return result;
    // The copies are made in separate objects, so replacing the profile names below leaves the
    // live correction alone, and the setting is filled only after the copy has succeeded.
    auto targetCorrection = std::make_unique<CImageCorrection>();
    auto targetDescription = std::make_unique<CImageDescription>();
    if (!CopyThrough(correction, description, targetCorrection.get(), targetDescription.get())) {
        DebugLog("Error! CImageData::InitImageSetting() the settings cannot be copied");
        return result;
    }
    if (fColorManager != nullptr) {
        // The order has to follow eProfileKind from input to gray, since the loop index is passed
        // to ResolveProfileName as the kind.
        CFileSpec* specs[] = {&targetCorrection->InputProfile, &targetCorrection->RGBProfile,
                              &targetCorrection->CMYKProfile, &targetCorrection->GrayProfile};
        for (int32_t kind = 0; kind < 4; ++kind) {
            CFileSpec probe = *specs[kind];
            std::string name;
            // A profile that resolves is stored under its display name; one that does not is
            // stored as empty.
            specs[kind]->SetFullPath(ResolveProfileName(kind, &probe, &name) >= 0 ? name : std::string());
        }
    }
    result->SetCorrection(std::move(targetCorrection));
    result->SetDescription(std::move(targetDescription));
    return result;
}

// The values are copied into the existing objects, so pointers to the current correction and
// description stay valid.
void CImageData::AdoptSetting(CImageSetting* setting)
{
    CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    CImageDescription* description = setting != nullptr ? setting->GetDescription() : nullptr;
    if (correction == nullptr || description == nullptr || fCorrection == nullptr || fDescription == nullptr) {
        DebugLog("CImageData::AdoptSetting() no setting or no current settings");
        return;
    }
    if (!CopyThrough(correction, description, fCorrection, fDescription))
        DebugLog("Error! CImageData::AdoptSetting() the setting cannot be copied");
    // Has to follow the copy: it replaces an unusable input profile in the values just read and
    // makes the colour manager use the new profiles.
    LoadCurrentSetting(nullptr);
}

// Takes the values of the capture flow's current image first, then a non-zero fallback, then 5000.
// The flow's integer tint goes through TintOffset, while fallbackTint is already on the scale of
// the correction and is stored as it is.
void CImageData::FillColorTemperature(CImageCorrection& correction, int32_t fallback, double fallbackTint)
{
    int32_t temperature = 0;
    int32_t tint = 0;
    if (fCaptureFlow != nullptr && fCaptureFlow->HasCurrentImage() &&
        fCaptureFlow->GetColorTemperature(temperature, tint)) {
        correction.ColorTemperature = temperature;
        correction.Tint = TintOffset(tint);
        return;
    }
    correction.ColorTemperature = fallback != 0 ? fallback : 5000;
    correction.Tint = fallbackTint;
}

int16_t CImageData::ApplySetup(int32_t id)
{
    if (gSetupHandler == nullptr || fCorrection == nullptr || fDescription == nullptr) {
        DebugLog("CImageData::ApplySetup() no setup list or no current settings");
        return -1;
    }
    // Saved before ApplySetting can overwrite them: a setup that leaves the temperature at 0 gets
    // these values back when the capture flow has none to offer.
    const int32_t temperature = fCorrection->ColorTemperature;
    const double tint = fCorrection->Tint;
    const int32_t result = gSetupHandler->ApplySetting(id, *fCorrection, *fDescription);
    if (fCaptureFlow != nullptr) {
        if (fCaptureFlow->GetResetPerImage())
            fCorrection->ResetImageSpecific();
        else if (fCorrection->ColorTemperature == 0)
            FillColorTemperature(*fCorrection, temperature, tint);
    }
    // Only a setup that was applied becomes the selected one. Passing the current pair lets
    // SelectSetup record these values without applying the setup a second time.
    if (result == 0)
        SelectSetup(id, fCorrection, fDescription);
    return int16_t(result);
}

// Records a setup as the reference setting and sets the names shown for it; the current correction
// is not changed. Unless both pointers are given, the setup is applied to temporary objects first.
void CImageData::SelectSetup(int32_t id, CImageCorrection* correction, CImageDescription* description)
{
    // Declared at function level because correction and description may point into them until
    // InitImageSetting has made its copy.
    std::unique_ptr<CImageCorrection> ownCorrection;
    std::unique_ptr<CImageDescription> ownDescription;
    if (correction == nullptr || description == nullptr) {
        if (gSetupHandler == nullptr)
            return;
        ownCorrection = std::make_unique<CImageCorrection>();
        ownDescription = std::make_unique<CImageDescription>();
        // Returning before any member is written keeps the former selection whole when the setup
        // cannot be applied.
        if (gSetupHandler->ApplySetting(id, *ownCorrection, *ownDescription) != 0)
            return;
        correction = ownCorrection.get();
        description = ownDescription.get();
        if (correction->ColorTemperature == 0 && fCaptureFlow != nullptr)
            FillColorTemperature(*correction, fCorrection != nullptr ? fCorrection->ColorTemperature : 0,
                                 fCorrection != nullptr ? fCorrection->Tint : 0.0);
    }
    fCurrentSetupId = id;
    fSettingName = gSetupHandler != nullptr ? gSetupHandler->GetName(id) : std::string();
    if (fSetting == nullptr)
        fSetting = std::make_shared<CImageSetting>();
    // The object is filled in place, so the returned pointer is the same setting and can be
    // ignored, and other holders of fSetting see the new values.
    InitImageSetting(fSetting, correction, description);
    // The reference copy gets the per-image reset as well. A temperature left at 0 then takes the
    // flow's default, with its tint converted like that of an image.
    if (fCaptureFlow != nullptr && fCaptureFlow->GetResetPerImage()) {
        if (CImageCorrection* stored = fSetting->GetCorrection()) {
            stored->ResetImageSpecific();
            int32_t temperature = 0;
            int32_t tint = 0;
            if (stored->ColorTemperature == 0 && fCaptureFlow->GetDefaultColorTemperature(temperature, tint)) {
                stored->ColorTemperature = temperature;
                stored->Tint = TintOffset(tint);
            }
            // The default setup is recorded with no USMAmount when values are reset per image,
            // whatever the setup itself holds.
            if (gSetupHandler != nullptr && id == gSetupHandler->GetDefaultId())
                stored->USMAmount = 0;
        }
    }
    // Cleared first, so a history setup whose entry cannot be copied ends with an empty display
    // name, which GetCurrentSettingName returns without a mark.
    fDisplaySettingName.clear();
    const int32_t history = CSetupHandler::GetHistoryIndex(id);
    if (history != -1) {
        if (fCaptureFlow != nullptr)
            if (std::shared_ptr<CHistoryEntry> entry = fCaptureFlow->CopyHistoryEntry(history))
                fDisplaySettingName = entry->GetName();
    } else {
        fDisplaySettingName = fSettingName;
    }
}

void CImageData::RecalculateCorrection()
{
    if (fCorrection != nullptr)
        fCorrection->CalculateCurveLUTs();
}

uint64_t CImageData::EstimateOutputBytes(int32_t width, int32_t height) const
{
    if (fDescription == nullptr || fCorrection == nullptr)
        return 0;
    return fDescription->GetEstimatedOutputBytes(int32_t(fCorrection->GetMode()), width, height);
}

int16_t CImageData::GetBitsPerPixel() const
{
    // Indexed by mode in the same order as the switch in NewLineHandler: mode 1 is 48 bits for
    // 16-bit RGB, mode 3 one bit for line art, mode 4 32 bits for CMYK. Modes from 6 up give 0.
    static constexpr int16_t kBits[] = {24, 48, 8, 1, 32, 16};
    if (fCorrection == nullptr)
        return 0;
    const uint32_t mode = fCorrection->GetMode();
    return mode < 6 ? kBits[mode] : int16_t(0);
}

// Writes the directory and leaves the stream at the start of the pixel data, so the caller can
// write rows at once. A width or height of 0 or less is replaced by the output size of the
// description, each on its own.
bool CImageData::WriteTIFFHeader(CStream* stream, int32_t width, int32_t height)
{
    if (stream == nullptr || fCorrection == nullptr) {
        DebugLog("Error! CImageData::WriteTIFFHeader() no stream or correction");
        return false;
    }
    if (width <= 0)
        width = fDescription != nullptr ? fDescription->GetOutputWidth() : 0;
    if (height <= 0)
        height = fDescription != nullptr ? fDescription->GetOutputHeight() : 0;
    if (width <= 0 || height <= 0) {
        DebugLog("Error! CImageData::WriteTIFFHeader() no size");
        return false;
    }
    const int32_t mode = int32_t(fCorrection->GetMode());
    CImageFileDirectory directory(stream, false, false);
    // The working space takes precedence: when it is to be embedded, neither the EmbedProfile flag
    // nor the output profile of the mode is looked at.
    if (fColorManager != nullptr && fColorManager->fEmbedWorkingSpace) {
        EmbedWorkingProfile(&directory);
    } else if (fColorManager != nullptr && fCorrection->EmbedProfile) {
        // The length is asked for first because the tag stream is created with its size; 0 means
        // there is nothing to embed, and no tag is made.
        const uint32_t size = fColorManager->ProfileEmbeddedSize(mode);
        if (size > 0) {
            if (CStream* tag = directory.NewTagStream(kTagICCProfile, size, kTypeUndefined))
                fColorManager->EmbedProfile(tag, mode);
        }
    }
    const int32_t resolution = fDescription != nullptr ? fDescription->GetOutputResolution() : 300;
    // The height comes before the width here, the reverse of this method's own parameters.
    if (!directory.SetImageStructure(height, width, mode, resolution, 2, 0, 0, 0)) {
        DebugLog("Error! CImageData::WriteTIFFHeader() the directory of %d x %d mode %d cannot be written", width,
                 height, mode);
        return false;
    }
    // An offset of 0 means the directory has no strip to write to, so the header counts as failed.
    const uint32_t data = directory.GetStripOffset(0);
    if (data == 0)
        return false;
    stream->SetPosition(data);
    return true;
}

std::unique_ptr<CLineHandler> CImageData::NewLineHandler(CStream* stream, uint32_t width)
{
    // Without a correction the mode is 99 and falls to the plain handler, so the result is never
    // null. It also means that case 3 can read the threshold without testing fCorrection.
    const uint32_t mode = fCorrection != nullptr ? fCorrection->GetMode() : 99;
    switch (mode) {
    case 0:
        return std::make_unique<CRGBLineHandler>(this, stream, width);
    case 1:
        return std::make_unique<CRGB16LineHandler>(this, stream, width);
    case 2:
        return std::make_unique<CGrayLineHandler>(this, stream, width);
    case 3:
        return std::make_unique<CLineArtLineHandler>(this, stream, width, fCorrection->GetThreshold());
    case 4:
        return std::make_unique<CCMYKLineHandler>(this, stream, width);
    case 5:
        return std::make_unique<CGray16LineHandler>(this, stream, width);
    default:
        return std::make_unique<CLineHandler>(this, stream, width);
    }
}

uint16_t CImageData::GetMaxHighlightLevel() const
{
    int32_t level = 0;
    // Looks at the three channels of row 0. A clip of 0 selects the built-in share of 0.008, and
    // empty histograms give level 0.
    for (int32_t c = 0; c < 3; ++c)
        level = std::max(level, fHistograms[size_t(c)]->GetHighlightPoint(0));
    return uint16_t(level);
}

void CImageData::GetAutoLevels(const double clip[2], uint16_t shadows[3], uint16_t highlights[3]) const
{
    // Bins are scaled by 64 from 8 to 14 bits: bin 200 becomes 12800, and the top bin 255 becomes
    // 16320, not 16383.
    for (size_t c = 0; c < 3; ++c) {
        shadows[c] = uint16_t(fHistograms[c]->GetShadowPoint(clip[0]) * 64);
        highlights[c] = uint16_t(fHistograms[c]->GetHighlightPoint(clip[1]) * 64);
    }
}

bool CImageData::GetOutputSharpening(int32_t* amount, void* unused1, void* unused2, double* radius,
                                     double unused3) const
{
    (void)unused1;
    (void)unused2;
    (void)unused3;
    if (fOutputSharpeningMode != 1 || fDescription == nullptr)
        return false;
    // The radius grows by 0.5 for each 1000 of scaled resolution and is 1.0 at 1000. At 300 and
    // zoom 100 it is (300 - 1000) x 0.5 / 1000 + 1 = 0.65.
    const float r = float(fDescription->GetOutputResolution()) * fDescription->GetZoom() / 100.0f;
    if (radius != nullptr)
        *radius = std::max(0.4, (double(r) - 1000.0) * 0.5 / 1000.0 + 1.0);
    if (amount != nullptr)
        *amount = 200;
    return true;
}

// Gives the largest and smallest 3 x 3 mean of each channel in the area, after the curve tables.
// Each row is averaged along itself first, then three rows at a time are averaged, with truncation
// at both steps.
bool CImageData::GetSmoothedChannelRange(int32_t x, int32_t y, int32_t width, int32_t height, uint16_t maxima[3],
                                         uint16_t minima[3])
{
    // GetPreviewData returns a bare pointer, so the size of its memory is found by comparing it
    // with the two buffers; a pointer that matches neither leaves 0 and is refused below.
    const uint8_t* memory = GetPreviewData(false);
    size_t memoryBytes = 0;
    if (memory != nullptr && memory == fAlternatePreview.data())
        memoryBytes = fAlternatePreview.size();
    else if (memory != nullptr && fPreviewBuffer != nullptr &&
             memory == reinterpret_cast<uint8_t*>(fPreviewBuffer->GetBuffer()))
        memoryBytes = size_t(fPreviewBuffer->GetCapacity()) * 3 * sizeof(uint16_t);
    const size_t line = fScannerTIFF != nullptr ? fScannerTIFF->GetWidth() : 0;
    if (memoryBytes == 0 || line == 0 || fCorrection == nullptr) {
        DebugLog("Error! CImageData::GetSmoothedChannelRange() no preview or no correction");
        return false;
    }
    // The area must lie in the lines and the lines in the memory; 64-bit sums cannot wrap.
    const int64_t right = int64_t(x) + width;
    const int64_t bottom = int64_t(y) + height;
    // The sign tests come first because the casts to unsigned would turn a negative sum into a
    // huge one. The last row must fit in full lines: with bottom 100 and lines of 500 pixels,
    // 300000 bytes are needed.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || uint64_t(right) > line ||
        uint64_t(bottom) * line * 3 * sizeof(uint16_t) > memoryBytes) {
        DebugLog("Error! CImageData::GetSmoothedChannelRange() the area %d, %d, %d x %d is outside the preview", x, y,
                 width, height);
        return false;
    }
    const uint16_t* tables[3];
    for (int c = 0; c < 3; ++c) {
        tables[c] = fCorrection->GetGradationLUT(c + 1);
        if (tables[c] == nullptr) {
            DebugLog("Error! CImageData::GetSmoothedChannelRange() the curve tables are not calculated");
            return false;
        }
    }
    const size_t w = size_t(width);
    const size_t h = size_t(height);
    // One plane per channel, each row mapped and smoothed along itself.
    std::vector<uint16_t> planes(3 * w * h);
    std::vector<uint16_t> pixels(w * 3);
    for (size_t r = 0; r < h; ++r) {
        // The preview is byte memory, so the samples are copied out instead of being read through
        // a 16-bit pointer, which would need alignment.
        std::memcpy(pixels.data(), memory + ((size_t(y) + r) * line + size_t(x)) * 3 * sizeof(uint16_t),
                    pixels.size() * sizeof(uint16_t));
        for (size_t c = 0; c < 3; ++c) {
            // Row r of channel c starts at (c x h + r) x w: with w 4 and h 3, row 2 of channel 1
            // starts at 20.
            uint16_t* row = planes.data() + (c * h + r) * w;
            // The shift brings 16-bit samples to the 14-bit table index: 65535 becomes 16383, so
            // each table needs 16384 entries.
            for (size_t i = 0; i < w; ++i)
                row[i] = tables[c][pixels[i * 3 + c] >> 2];
            SmoothRow3(row, w);
        }
    }
    std::vector<uint16_t> smoothed(w);
    for (size_t c = 0; c < 3; ++c) {
        uint16_t high = 0;
        // Starts at the 14-bit maximum so the first mean replaces it. An area narrower or lower
        // than 3 has no mean and returns true with maximum 0 and minimum 16383.
        uint16_t low = 16383;
        for (size_t r = 0; r + 2 < h; ++r) {
            SmoothRows3(planes.data() + (c * h + r) * w, smoothed.data(), w);
            // Stops two short of the width, because neither smoothing pass produces a mean for the
            // last two columns.
            for (size_t i = 0; i + 2 < w; ++i) {
                high = std::max(high, smoothed[i]);
                low = std::min(low, smoothed[i]);
            }
        }
        maxima[c] = high;
        minima[c] = low;
    }
    return true;
}

// Copies the image at the source's current position to the destination, turned by the
// description's rotation. Returns 0 when done, 1 when cancelled, which leaves a partial image in
// the destination, and -1 when nothing was started. Output width and height describe the unturned
// source, so after a quarter turn each written row has height pixels.
int32_t CImageData::WriteRotated(CStream* source, CStream* destination, size_t bufferBytes)
{
    const int16_t bits = GetBitsPerPixel();
    if (source == nullptr || destination == nullptr || fDescription == nullptr || bits < 8) {
        DebugLog("Error! CImageData::WriteRotated() no streams, no settings or no whole bytes per pixel");
        return -1;
    }
    const int32_t outWidth = fDescription->GetOutputWidth();
    const int32_t outHeight = fDescription->GetOutputHeight();
    const size_t pixelBytes = size_t(bits) / 8;
    const uint64_t start = source->GetPosition();
    if (outWidth <= 0 || outHeight <= 0 ||
        source->GetSize() < start + uint64_t(outWidth) * uint64_t(outHeight) * pixelBytes) {
        DebugLog("Error! CImageData::WriteRotated() the source holds no %d x %d image", outWidth, outHeight);
        return -1;
    }
    const size_t width = size_t(outWidth);
    const size_t height = size_t(outHeight);
    const size_t rowBytes = width * pixelBytes;
    // Quarter turns as the orientation stage reduces them: the sign follows the angle.
    const int32_t angle = int32_t(std::lround(fDescription->Rotation)) % 360;
    // An angle that is not a multiple of 90 gives 0, and the image is copied unturned; 450 has
    // already been reduced to 90.
    const int32_t turn = angle == 90 || angle == -270   ? 90
                         : angle == 180 || angle == -180 ? 180
                         : angle == 270 || angle == -90  ? 270
                                                         : 0;
    CProgress* progress = GetProgress();
    auto cancelled = [&](size_t rows) { return rows % 50 == 0 && progress != nullptr && progress->IsCancelled(); };

    if (turn == 0 || turn == 180) {
        std::vector<uint8_t> row(rowBytes);
        for (size_t r = 0; r < height; ++r) {
            if (cancelled(r))
                return 1;
            const size_t from = turn == 0 ? r : height - 1 - r;
            source->ReadBytesAt(row.data(), rowBytes, start + from * rowBytes);
            // Reading the rows from the bottom up and swapping the pixels from both ends inward
            // makes the half turn; the middle pixel of an odd width stays in place.
            if (turn == 180)
                for (size_t a = 0, b = width - 1; a < b; ++a, --b)
                    std::swap_ranges(row.data() + a * pixelBytes, row.data() + (a + 1) * pixelBytes,
                                     row.data() + b * pixelBytes);
            destination->WriteBytes(row.data(), rowBytes);
        }
        return 0;
    }

    // A quarter turn: each output row is a source column. The columns are gathered in bands
    // that fit the buffer, reading that band's slice of every source row.
    const size_t columnBytes = height * pixelBytes;
    // At least one column is taken even when it exceeds bufferBytes. With 3000 rows of 6-byte
    // pixels a column is 18000 bytes, so a buffer of 1000000 holds 55 columns.
    const size_t band = std::clamp<size_t>(bufferBytes / columnBytes, 1, width);
    std::vector<uint8_t> slice(band * pixelBytes);
    std::vector<uint8_t> out(band * columnBytes);
    // Counts across the bands, so cancelling is polled at every 50th row read and not restarted
    // with each band.
    size_t rowsRead = 0;
    for (size_t first = 0; first < width; first += band) {
        const size_t count = std::min(band, width - first);
        // Output row first + k holds a source column: for 90 the columns in order, read from
        // the bottom row up; for 270 the columns from the last back, read from the top down.
        const size_t firstColumn = turn == 90 ? first : width - first - count;
        for (size_t r = 0; r < height; ++r, ++rowsRead) {
            if (cancelled(rowsRead))
                return 1;
            source->ReadBytesAt(slice.data(), count * pixelBytes, start + r * rowBytes + firstColumn * pixelBytes);
            const size_t position = turn == 90 ? height - 1 - r : r;
            for (size_t k = 0; k < count; ++k) {
                const size_t column = turn == 90 ? k : count - 1 - k;
                std::memcpy(out.data() + k * columnBytes + position * pixelBytes, slice.data() + column * pixelBytes,
                            pixelBytes);
            }
        }
        destination->WriteBytes(out.data(), count * columnBytes);
    }
    return 0;
}

uint16_t CImageData::GetScanPixelsPerLine()
{
    if (fScannerTIFF == nullptr) {
        DebugLog("CImageData::GetScanPixelsPerLine() no scanner TIFF object");
        return 0;
    }
    // Narrowed to 16 bits, unlike the width that GetSmoothedChannelRange reads.
    return uint16_t(fScannerTIFF->GetWidth());
}

uint16_t CImageData::GetScanOutputWidth()
{
    if (fScannerTIFF == nullptr) {
        DebugLog("CImageData::GetScanOutputWidth() no scanner TIFF object");
        return 0;
    }
    return fScannerTIFF->GetOutputWidth();
}

uint16_t CImageData::GetScanOutputHeight()
{
    if (fScannerTIFF == nullptr) {
        DebugLog("CImageData::GetScanOutputHeight() no scanner TIFF object");
        return 0;
    }
    return fScannerTIFF->GetOutputLines();
}

// An index outside 0 to 4 gives 0, the same answer as a missing scanner object.
uint32_t CImageData::GetScanSpecValue(int32_t index)
{
    if (fScannerTIFF == nullptr) {
        DebugLog("CImageData::GetScanSpecValue() no scanner TIFF object");
        return 0;
    }
    const CScanSpec& spec = fScannerTIFF->GetScanSpec();
    switch (index) {
    case 0:
        return spec.fResolution;
    case 1:
        return spec.fWidth;
    case 2:
        return spec.fHeight;
    case 3:
        return spec.fLeft;
    case 4:
        return spec.fTop;
    default:
        return 0;
    }
}

void CImageData::SetCropToScan()
{
    if (fScannerTIFF == nullptr) {
        DebugLog("CImageData::SetCropToScan() no scanner TIFF object");
        return;
    }
    // Taken by reference, so the assignments change the specification inside the scanner object.
    // The crop becomes the whole scan, with its origin at 0, 0.
    CScanSpec& spec = fScannerTIFF->GetScanSpec();
    // A negative resolution is raised to 0 before rounding, as the unsigned cast would make it
    // huge; 299.6 becomes 300.
    spec.fResolution = uint32_t(std::lround(std::max(0.0f, fScannerTIFF->GetSourceResolution())));
    spec.fWidth = fScannerTIFF->GetWidth();
    spec.fHeight = fScannerTIFF->GetHeight();
    spec.fLeft = 0;
    spec.fTop = 0;
}

int32_t CImageData::WriteSizeRecord(CStream* stream, uint16_t a, uint16_t b, uint32_t c, uint32_t d)
{
    if (stream == nullptr)
        return -1;
    // The bytes are laid out by shifts, high byte first, so the 12-byte record is the same on any
    // host: a value of 258 in a is stored as 1, 2.
    const uint8_t bytes[12] = {uint8_t(a >> 8),  uint8_t(a),       uint8_t(b >> 8),  uint8_t(b),
                               uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8),  uint8_t(c),
                               uint8_t(d >> 24), uint8_t(d >> 16), uint8_t(d >> 8),  uint8_t(d)};
    return stream->WriteBytes(bytes, sizeof bytes);
}

// Works in place and leaves the last two values as they were: 3, 6, 9, 12 becomes 6, 9, 9, 12.
// Fewer than three values are left alone.
void CImageData::SmoothRow3(uint16_t* values, size_t count)
{
    if (count < 3)
        return;
    // Each mean reads values i + 1 and i + 2, which the pass has not written yet.
    for (size_t i = 0; i + 2 < count; ++i)
        values[i] = uint16_t((uint32_t(values[i]) + values[i + 1] + values[i + 2]) / 3);
}

// Averages each column over three consecutive rows, so rows must hold 3 x length values. The last
// two entries of out are not written, matching the columns that SmoothRow3 leaves without a mean.
void CImageData::SmoothRows3(const uint16_t* rows, uint16_t* out, size_t length)
{
    if (length < 3)
        return;
    for (size_t i = 0; i + 2 < length; ++i)
        out[i] = uint16_t((uint32_t(rows[i]) + rows[i + length] + rows[i + 2 * length]) / 3);
}

CImageDataMacNG::CImageDataMacNG() = default;

CImageDataMacNG::~CImageDataMacNG() = default;

// Stores a zero byte ahead of red, green and blue and returns the position after the pixel, so
// calls can be chained along a row.
uint8_t* CImageDataMacNG::PutPixel32(uint8_t* out, uint8_t r, uint8_t g, uint8_t b)
{
    out[0] = 0;
    out[1] = r;
    out[2] = g;
    out[3] = b;
    return out + 4;
}

std::shared_ptr<CSharpenAndBlur> CImageDataMacNG::NewSharpenFilter(int32_t lineWidth,
                                                                   CImageCorrection* correction, double a, double b)
{
    return MakeSharpenFilter(this, lineWidth, correction, a, b, true);
}

void CImageDataMacNG::EmbedWorkingProfile(CImageFileDirectory* directory)
{
    if (directory == nullptr || fColorManager == nullptr)
        return;
    const std::vector<uint8_t> profile = fColorManager->GetWorkingProfileData();
    if (profile.empty()) {
        DebugLog("CImageDataMacNG::EmbedWorkingProfile() the working space has no profile data");
        return;
    }
    // The tag is created with the exact length of the data before the bytes are written; when no
    // tag stream is given, the header goes on without a profile.
    if (CStream* tag = directory->NewTagStream(kTagICCProfile, uint32_t(profile.size()), kTypeUndefined))
        tag->WriteBytes(profile.data(), profile.size());
}
