// CRawImageFileMac: platform images, their side file, previews and export.

#include "core/rawimage/RawImageFileMac.h"

#include "RawImageFilePrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Stream.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/XMPData.h"
#include "core/metadata/XMPDictionaries.h"
#include "core/rawimage/PreviewCacheController.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/Neutralization.h"
#include "core/records/SetupHandler.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"
#include "platform/movie/MovieReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

using namespace RawImageFilePrivate;

namespace {

// Limits the preview that GetPreviewImage makes directly from the image file. A preview taken from
// the cache is loaded at its own size.
constexpr uint32_t kThumbnailMaxPixels = 1000;
// A movie's preview is its frame at this time.
constexpr double kMoviePreviewSeconds = 6.0;

std::string LowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

// Any kind other than a movie is treated as an image. The two take separate paths: a movie gets
// its size and one frame and returns early, without a property dictionary, while an image gets its
// properties, its size and its XMP record.
CRawImageFileMac::CRawImageFileMac(const CFileSpec& spec, int32_t kind)
    : CRawImageFile(spec, true, kind == kKindPlatformMovie ? kKindPlatformMovie : kKindPlatformImage)
{
    if (fKind == kKindPlatformMovie) {
        movie::sMovieVideo video;
        if (movie::ReadMovieVideo(spec.GetFullPath(), video)) {
            fRawWidth = video.width;
            fRawHeight = video.height;
            sRGB8Image frame;
            // A frame that cannot be read leaves preview_ null, and the movie still keeps its
            // size.
            if (movie::ReadMovieFrame(spec.GetFullPath(), kMoviePreviewSeconds, frame))
                preview_ = std::make_unique<sRGB8Image>(std::move(frame));
        }
        fWidth = fRawWidth;
        fHeight = fRawHeight;
        return;
    }
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(spec.GetFullPath());
    if (source != nullptr) {
        // The properties are copied because the source is closed at the end of the constructor,
        // while the getters need them for the object's lifetime.
        properties_ = std::make_unique<CPropertyDictionary>(source->GetProperties());
        const sPropertyValue* width = properties_->Find(kCGImagePropertyPixelWidth);
        const sPropertyValue* height = properties_->Find(kCGImagePropertyPixelHeight);
        // A missing or non-integer size is ignored, and the field keeps the value the base class
        // gave it.
        if (width != nullptr && width->kind == sPropertyValue::kInteger)
            fRawWidth = uint32_t(width->integer);
        if (height != nullptr && height->kind == sPropertyValue::kInteger)
            fRawHeight = uint32_t(height->integer);
        // The file states the size as stored, and the fields hold it as displayed: 4000 x 3000
        // pixels with an orientation that turns the image by 90 degrees become 3000 x 4000.
        if (OrientationSwapsSides(source->GetOrientation()))
            std::swap(fRawWidth, fRawHeight);
    }
    fWidth = fRawWidth;
    fHeight = fRawHeight;
    // Comes after properties_ is set, since without a side file ReadXMP takes its values from the
    // IPTC dictionary in there.
    ReadXMP();
}

CRawImageFileMac::~CRawImageFileMac() = default;

// ---------------------------------------------------------------------------------------
// Properties

const CPropertyDictionary* CRawImageFileMac::GetPropertyDictionary(const std::string& dictionary) const
{
    // Null for movies and for files that no image source could open. The getters below rest on
    // this and then return an empty text or 0.
    if (properties_ == nullptr)
        return nullptr;
    // An empty name stands for the top level. The result points into properties_ and belongs to
    // it.
    return dictionary.empty() ? properties_.get() : properties_->FindDictionary(dictionary);
}

// A missing dictionary and a missing key both give null, so callers cannot tell them apart.
const sPropertyValue* CRawImageFileMac::FindProperty(const std::string& dictionary, const std::string& key) const
{
    const CPropertyDictionary* d = GetPropertyDictionary(dictionary);
    return d != nullptr ? d->Find(key) : nullptr;
}

std::string CRawImageFileMac::GetPropertyString(const std::string& dictionary, const std::string& key) const
{
    const sPropertyValue* v = FindProperty(dictionary, key);
    if (v == nullptr)
        return std::string();
    if (v->kind == sPropertyValue::kText)
        return v->text;
    if (v->IsNumber()) {
        // Numbers come out as whole numbers with the fraction cut off, so 2.8 gives "2". The clamp
        // keeps the conversion within the range of int32_t.
        const double number = v->kind == sPropertyValue::kInteger ? double(v->integer) : v->real;
        return std::to_string(int32_t(std::clamp(number, -2147483648.0, 2147483647.0)));
    }
    return std::string();
}

// Missing keys and values that are not numbers give 0, the same as a stored 0. Callers for which
// the difference matters have to use FindProperty.
double CRawImageFileMac::GetPropertyDouble(const std::string& dictionary, const std::string& key) const
{
    const sPropertyValue* v = FindProperty(dictionary, key);
    if (v == nullptr || !v->IsNumber())
        return 0;
    return v->kind == sPropertyValue::kInteger ? double(v->integer) : v->real;
}

int32_t CRawImageFileMac::GetPropertyInt(const std::string& dictionary, const std::string& key) const
{
    const double value = GetPropertyDouble(dictionary, key);
    // The fraction is cut off, so 4.9 gives 4. Infinite values and NaN give 0, because converting
    // them to an integer is undefined.
    return std::isfinite(value) ? int32_t(std::clamp(value, -2147483648.0, 2147483647.0)) : 0;
}

// Gives a positive Exif number as a fraction packed into 32 bits by ScaleToRatio; 0 stands for a
// missing value.
int32_t CRawImageFileMac::PackedRational(const char* key) const
{
    const double value = GetPropertyDouble(kCGImagePropertyExifDictionary, key);
    // Written as a negated comparison so that NaN, for which each comparison is false, is refused
    // together with 0 and negative values.
    if (!(value > 0) || !std::isfinite(value))
        return 0;
    uint32_t ratio = 0;
    ScaleToRatio(value, ratio);
    return int32_t(ratio);
}

std::string CRawImageFileMac::GetDateTimeOriginal()
{
    return GetPropertyString(kCGImagePropertyExifDictionary, kCGImagePropertyExifDateTimeOriginal);
}

std::string CRawImageFileMac::GetDateTimeDigitized()
{
    return GetPropertyString(kCGImagePropertyExifDictionary, kCGImagePropertyExifDateTimeDigitized);
}

int32_t CRawImageFileMac::GetShutterRational() { return PackedRational(kCGImagePropertyExifExposureTime); }
int32_t CRawImageFileMac::GetApertureRational() { return PackedRational(kCGImagePropertyExifFNumber); }
int32_t CRawImageFileMac::GetFocalLengthRational() { return PackedRational(kCGImagePropertyExifFocalLength); }

// The argument is ignored, since the file itself states the equivalent focal length.
int32_t CRawImageFileMac::GetFocalLength35mm(int32_t)
{
    return GetPropertyInt(kCGImagePropertyExifDictionary, kCGImagePropertyExifFocalLenIn35mmFilm);
}

double CRawImageFileMac::GetSubjectDistance()
{
    const double distance = GetPropertyDouble(kCGImagePropertyExifDictionary, kCGImagePropertyExifSubjectDistance);
    // Exif marks infinity with 4294967295 and an unknown distance with 0. The result turns these
    // round: infinity is returned as 0, and unknown or missing as -1. A distance such as 2.5
    // passes through unchanged.
    if (distance >= 4294967295.0)
        return 0;
    return distance == 0 ? -1 : distance;
}

double CRawImageFileMac::GetMaxApertureValue()
{
    return GetPropertyDouble(kCGImagePropertyExifDictionary, kCGImagePropertyExifMaxApertureValue);
}

int32_t CRawImageFileMac::GetExposureProgram()
{
    return GetPropertyInt(kCGImagePropertyExifDictionary, kCGImagePropertyExifExposureProgram);
}

int32_t CRawImageFileMac::GetMeteringMode()
{
    return GetPropertyInt(kCGImagePropertyExifDictionary, kCGImagePropertyExifMeteringMode);
}

// Exif allows several speed ratings, so the property is an array, and its first entry is used. A
// missing or empty array, or a first entry that is not a number, gives 0.
int32_t CRawImageFileMac::GetIso()
{
    const sPropertyValue* v = FindProperty(kCGImagePropertyExifDictionary, kCGImagePropertyExifISOSpeedRatings);
    if (v == nullptr || v->kind != sPropertyValue::kArray || v->array.empty() || !v->array[0].IsNumber())
        return 0;
    const sPropertyValue& first = v->array[0];
    const double iso = first.kind == sPropertyValue::kInteger ? double(first.integer) : first.real;
    // Negative speeds become 0, and large ones stop at the largest int32_t.
    return int32_t(std::clamp(iso, 0.0, 2147483647.0));
}

// Read from the file's auxiliary Exif values, whereas CRawImageFile derives its serial number from
// the image id.
std::string CRawImageFileMac::GetSerialNumber()
{
    return GetPropertyString(kCGImagePropertyExifAuxDictionary, kCGImagePropertyExifAuxSerialNumber);
}

std::string CRawImageFileMac::GetModelName()
{
    return GetPropertyString(kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFModel);
}

std::string CRawImageFileMac::GetLensModel()
{
    return GetPropertyString(kCGImagePropertyExifAuxDictionary, kCGImagePropertyExifAuxLensModel);
}

// Either pointer may be null if the caller wants just one value. The result is true in each case,
// and ReadSettings starts new settings from the same two fields.
bool CRawImageFileMac::GetAsShotTemperatureTint(int32_t* temperature, int32_t* tint)
{
    if (temperature != nullptr)
        *temperature = asShotTemperature_;
    if (tint != nullptr)
        *tint = asShotTint_;
    return true;
}

// Builds the position on the first call and keeps it, so later calls return the same object. It
// remains owned by this file.
CGPSHelper* CRawImageFileMac::GetGPS()
{
    if (fGPS != nullptr)
        return fGPS.get();
    if (properties_ == nullptr || fGPSRead != 0)
        return nullptr;
    // Set before the dictionary is looked up, so a file without a position is searched once and
    // later calls return null at once.
    fGPSRead = 1;
    if (GetPropertyDictionary(kCGImagePropertyGPSDictionary) == nullptr)
        return nullptr;
    // There is no directory behind this helper; it just carries the values set below.
    fGPS = std::make_unique<CGPSHelper>(nullptr);
    const char* gps = kCGImagePropertyGPSDictionary;
    double altitude = GetPropertyDouble(gps, kCGImagePropertyGPSAltitude);
    // Reference 1 means below sea level, so an altitude of 120 becomes -120. A value that is
    // already negative keeps its sign.
    if (GetPropertyInt(gps, kCGImagePropertyGPSAltitudeRef) == 1 && altitude > 0)
        altitude = -altitude;
    fGPS->SetAltitude(altitude);
    sGPSCoordinate coordinate;
    const std::string longitudeRef = GetPropertyString(gps, kCGImagePropertyGPSLongitudeRef);
    // A missing hemisphere letter is passed as a space. The coordinate is used again for the
    // latitude, so the longitude has to be handed over before that conversion.
    DegreesToDMS(coordinate, longitudeRef.empty() ? ' ' : longitudeRef[0],
                 GetPropertyDouble(gps, kCGImagePropertyGPSLongitude));
    fGPS->SetLongitude(coordinate);
    const std::string latitudeRef = GetPropertyString(gps, kCGImagePropertyGPSLatitudeRef);
    DegreesToDMS(coordinate, latitudeRef.empty() ? ' ' : latitudeRef[0],
                 GetPropertyDouble(gps, kCGImagePropertyGPSLatitude));
    fGPS->SetLatitude(coordinate);
    // "hh:mm:ss": three numbers of at most two digits, each but the last followed by ':'.
    std::string text = GetPropertyString(gps, kCGImagePropertyGPSTimeStamp);
    int32_t parts[3] = {0, 0, 0};
    bool complete = true;
    for (int i = 0; i < 3 && complete; ++i) {
        bool negative = false, overflow = false;
        // ParseUnsigned takes its digits off the front of text. "12:34:56" gives 12 and leaves
        // ":34:56"; the colon is then removed and the next round starts at "34:56".
        complete = ParseUnsigned(parts[i], negative, overflow, text, 2);
        if (complete && i < 2) {
            // A missing colon stops the loop: "12:34" ends after the second number with complete
            // false.
            complete = !text.empty() && text[0] == ':';
            if (complete)
                text.erase(0, 1);
        }
    }
    // A time that cannot be read in full is left unset, while the altitude and coordinates are
    // kept.
    if (complete)
        fGPS->SetTime(parts[0], parts[1], parts[2]);
    return fGPS.get();
}

// ---------------------------------------------------------------------------------------
// Settings and XMP in the side file

ResultCode CRawImageFileMac::ReadSettings()
{
    // The base class reads stored settings first, and whatever it finds is kept. Only an empty
    // list leads to the initial entry built below.
    const ResultCode result = CRawImageFile::ReadSettings();
    if (!fSettings.empty())
        return result;
    std::shared_ptr<CHistoryEntry> entry;
    if (gDefaultImageSetting != nullptr) {
        // The default is copied, so the adjustments below do not change the shared
        // gDefaultImageSetting.
        entry = std::make_shared<CHistoryEntry>(*gDefaultImageSetting);
    } else {
        entry = std::make_shared<CHistoryEntry>();
        entry->SetCorrection(std::make_unique<CImageCorrection>());
        entry->SetDescription(std::make_unique<CImageDescription>());
    }
    entry->SetAutoName("Initial");
    if (CImageCorrection* correction = entry->GetCorrection()) {
        // The reset comes before the white balance is set, so that values belonging to another
        // image are gone and those of this one are not cleared again.
        correction->ResetImageSpecific();
        correction->ColorTemperature = asShotTemperature_;
        correction->Tint = TintToUvOffset(asShotTint_);
        correction->SetUSMAmount(0);
    }
    // The new entry becomes number 0 and the current one. With the flag at 1, GetPreviewImage and
    // ExportImage do not read the settings again.
    fSettings.push_back(entry);
    fCurrentSetting = 0;
    fSettingsRead = 1;
    return 0;
}

void CRawImageFileMac::ReadXMP()
{
    // With a side file, the record comes from there and the image's embedded IPTC values are not
    // consulted, so they do not overwrite stored edits.
    if (GetSidecarStream(true) != nullptr) {
        CRawImageFile::ReadXMP();
        return;
    }
    if (fXMPData == nullptr)
        fXMPData = std::make_unique<CXMPData>();
    const CPropertyDictionary* iptc = GetPropertyDictionary(kCGImagePropertyIPTCDictionary);
    // Without one, the embedded IPTC values are converted into the XMP record. This fills the
    // record in memory; nothing is written.
    DictionaryToIPTCCore(fXMPData.get(), iptc);
}

// Changes the XMP key in an existing side file and keeps its other keys. The side file is read and
// parsed first, then the packet is built, and the file is replaced as the last step, so an earlier
// failure leaves it untouched.
ResultCode CRawImageFileMac::WriteXMP(bool withMetadata)
{
    if (fXMPData == nullptr)
        ReadXMP();
    if (fXMPData == nullptr || !IsForeignFormat())
        return -1;
    const std::string path = GetSidecarSpec(false).GetFullPath();
    std::unique_ptr<CStream> sidecar = GetSidecarStream(true);
    // This method does not create a side file; without one it reports -1.
    if (sidecar == nullptr) {
        DebugLog("CRawImageFileMac::WriteXMP() no side file %s", path.c_str());
        return -1;
    }
    const uint64_t size = sidecar->GetSize();
    std::unique_ptr<CKeyCoderMac> archive;
    if (size > 0) {
        // An oversized file is refused before memory for it is allocated.
        if (size > kMaxSidecarBytes) {
            DebugLog("Error! CRawImageFileMac::WriteXMP() side file %s of %llu bytes is kept", path.c_str(),
                     (unsigned long long)size);
            return -1;
        }
        std::vector<uint8_t> bytes(size_t(size), 0);
        sidecar->SetPosition(0);
        sidecar->ReadBytes(bytes.data(), bytes.size());
        archive = ReadArchive(bytes.data(), bytes.size());
        // A side file that does not parse is kept as it is: writing a new archive would
        // drop its settings and GUID.
        if (archive == nullptr) {
            DebugLog("Error! CRawImageFileMac::WriteXMP() side file %s does not parse; it is kept", path.c_str());
            return -1;
        }
    } else {
        // An empty side file has nothing to preserve, so a new archive may take its place.
        archive = std::make_unique<CKeyCoderMac>();
    }
    // The stream is closed before WriteWhole renames a new file over the same path.
    sidecar.reset();
    // No packet (the capture metadata could not be added) writes nothing rather than an
    // empty packet over the stored one.
    const std::string packet = GetXMPPacket(withMetadata);
    if (packet.empty())
        return -1;
    archive->SetString(kXMPDataKey, packet);
    const std::vector<uint8_t> bytes = ArchiveBytes(*archive);
    return !bytes.empty() && WriteWhole(path, bytes) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------
// Previews

CFileSpec CRawImageFileMac::CachedPreviewSpec()
{
    std::shared_ptr<CPreviewCacheController> cache = GetPreviewCacheController();
    // The preview's name is found through the side file, so without one there is nothing to look
    // up. An empty spec stands for no usable preview in each case here.
    if (cache == nullptr || GetSidecarStream(true) == nullptr)
        return CFileSpec();
    CFileSpec spec = cache->GetPreviewFileSpec(*this, false);
    if (spec.GetFullPath().empty())
        return CFileSpec();
    // The name comes from the side file, which lies on a card or in a shared folder: only a
    // file inside the preview cache is opened.
    if (!IsPathInsideFolder(spec.GetFullPath(), cache->GetCacheFolder())) {
        DebugLog("Warning! CRawImageFileMac: cached preview %s of %s lies outside the preview cache; ignored",
                 spec.GetFullPath().c_str(), fFileSpec.GetFullPath().c_str());
        return CFileSpec();
    }
    return spec;
}

// Opens the cached preview only if it can belong to this image; null covers a missing, unreadable
// or foreign one.
std::unique_ptr<CImageSource> CRawImageFileMac::OpenCachedPreview()
{
    const CFileSpec spec = CachedPreviewSpec();
    if (spec.GetFullPath().empty())
        return nullptr;
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(spec.GetFullPath());
    if (source == nullptr)
        return nullptr;
    const CPropertyDictionary* tiff = source->GetProperties().FindDictionary(kCGImagePropertyTIFFDictionary);
    const sPropertyValue* name = tiff != nullptr ? tiff->Find(kCGImagePropertyTIFFDocumentName) : nullptr;
    // The document name in a cached preview is compared with this image's GUID, so a file left by
    // another image under the same name is refused. A preview without a document name is accepted.
    if (name != nullptr && name->kind == sPropertyValue::kText && name->text != GetGUID())
        return nullptr;
    return source;
}

bool CRawImageFileMac::IsImageAvailable()
{
    // Opens the cached file on each call and closes it again. It looks neither at preview_ nor at
    // the original, so false does not mean that GetPreviewImage(true) would fail.
    return OpenCachedPreview() != nullptr;
}

// Tries its sources from cheap to costly: the image in memory, the cached file, a newly rendered
// cache file and, for images, a thumbnail of the original. The result belongs to this object and
// stays valid until ReadDone.
const sRGB8Image* CRawImageFileMac::GetPreviewImage(bool create)
{
    if (preview_ != nullptr)
        return preview_.get();
    // Without create, only a preview already in memory is returned; no file is opened.
    if (!create)
        return nullptr;
    sRGB8Image image;
    std::shared_ptr<CPreviewCacheController> cache = GetPreviewCacheController();
    CFileSpec spec = CachedPreviewSpec();
    if (cache != nullptr && !spec.GetFullPath().empty()) {
        std::unique_ptr<CImageSource> source = OpenCachedPreview();
        if (source == nullptr) {
            // Rendering needs a correction and a description, so settings that have not been read
            // are read now.
            if (fSettingsRead == 0)
                ReadSettings();
            std::shared_ptr<CImageSetting> setting = GetCurrentSetting();
            CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
            CImageDescription* description = setting != nullptr ? setting->GetDescription() : nullptr;
            // shared_from_this requires that a shared_ptr owns this object; otherwise it throws.
            // The path is checked once more after rendering, because RenderPreview was given spec
            // as well.
            if (correction != nullptr && description != nullptr &&
                cache->RenderPreview(shared_from_this(), *correction, *description, true, spec) &&
                IsPathInsideFolder(spec.GetFullPath(), cache->GetCacheFolder()))
                source = CImageSource::CreateWithFile(spec.GetFullPath());
        }
        // A file that is not complete is skipped, for instance one whose writing has not finished.
        if (source != nullptr && source->IsComplete() && source->CreateImage(image))
            preview_ = std::make_unique<sRGB8Image>(std::move(image));
    }
    // Reached when the cache gave nothing. Movies are left out, since an image source cannot take
    // a frame from them.
    if (preview_ == nullptr && fKind == kKindPlatformImage) {
        std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(fFileSpec.GetFullPath());
        if (source != nullptr && source->IsComplete() &&
            source->CreateThumbnail({kThumbnailMaxPixels, true, create}, image))
            preview_ = std::make_unique<sRGB8Image>(std::move(image));
    }
    if (preview_ == nullptr)
        return nullptr;
    *ReadPendingFlag() = 1;
    return preview_.get();
}

void CRawImageFileMac::ReadDone()
{
    // Frees the pixels, so pointers obtained from GetPreviewImage end here. The next call with
    // create set has to load the preview again.
    preview_.reset();
}

bool CRawImageFileMac::GetStoredPreviewSize(int32_t& width, int32_t& height)
{
    // Reports only a preview in memory and does not load one. On false, width and height keep
    // their old values.
    if (preview_ == nullptr)
        return false;
    width = int32_t(preview_->width);
    height = int32_t(preview_->height);
    return true;
}

// Hands out the preview as 16-bit samples without applying the correction, whose parameters are
// ignored. The preview must have been loaded before, and the caller owns the returned array.
std::unique_ptr<uint16_t[]> CRawImageFileMac::UpdatePreviewImage(CImageCorrection&, const sCorrectionContext*,
                                                                 CImageData*, int32_t& width, int32_t& height)
{
    if (preview_ == nullptr || preview_->IsEmpty())
        return nullptr;
    width = int32_t(preview_->width);
    height = int32_t(preview_->height);
    const size_t count = preview_->pixels.size();
    auto samples = std::make_unique<uint16_t[]>(count);
    // The shift by 6 spreads 8-bit values over a 14-bit range: 1 becomes 64 and 255 becomes 16320,
    // just below 16384. The order of the samples stays the same.
    for (size_t i = 0; i < count; ++i)
        samples[i] = uint16_t(preview_->pixels[i] << 6);
    return samples;
}

// ---------------------------------------------------------------------------------------
// Export

std::unique_ptr<CPropertyDictionary> CRawImageFileMac::GetExportProperties(bool withGUID)
{
    // The GUID goes into the TIFF document name, the field OpenCachedPreview compares, so it is
    // added only on request.
    const std::string documentName = withGUID ? GetGUID() : std::string();
    const std::string make = GetPropertyString(kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFMake);
    const std::string model = GetPropertyString(kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFModel);
    auto result = std::make_unique<CPropertyDictionary>();
    // The TIFF dictionary is made only if it will have an entry, so an empty one does not count as
    // a property at the end.
    if (!documentName.empty() || !make.empty() || !model.empty()) {
        auto tiff = std::make_shared<CPropertyDictionary>();
        if (!documentName.empty())
            tiff->Set(kCGImagePropertyTIFFDocumentName, sPropertyValue::Text(documentName));
        if (!make.empty())
            tiff->Set(kCGImagePropertyTIFFMake, sPropertyValue::Text(make));
        if (!model.empty())
            tiff->Set(kCGImagePropertyTIFFModel, sPropertyValue::Text(model));
        result->Set(kCGImagePropertyTIFFDictionary, sPropertyValue::Dictionary(tiff));
    }
    for (const char* key : {kCGImagePropertyExifDictionary, kCGImagePropertyExifAuxDictionary}) {
        // Copied, so the result does not share dictionaries with properties_ and may outlive this
        // object.
        if (const CPropertyDictionary* d = GetPropertyDictionary(key))
            result->Set(key, sPropertyValue::Dictionary(std::make_shared<CPropertyDictionary>(*d)));
    }
    // Taken from the XMP record rather than from the file's own IPTC dictionary, so changes made
    // since the file was read reach the export.
    if (std::unique_ptr<CPropertyDictionary> iptc = IPTCCoreToDictionary(GetXMPData()))
        result->Set(kCGImagePropertyIPTCDictionary, sPropertyValue::Dictionary(std::move(iptc)));
    if (const CPropertyDictionary* gps = GetPropertyDictionary(kCGImagePropertyGPSDictionary))
        result->Set(kCGImagePropertyGPSDictionary, sPropertyValue::Dictionary(std::make_shared<CPropertyDictionary>(*gps)));
    // Null means that there is nothing to pass on. The move is spelled out because a variable
    // inside a conditional expression is not moved on its own.
    return result->IsEmpty() ? nullptr : std::move(result);
}

// The crop counts fractions from the top, the rectangle from the bottom, hence 1 - crop.bottom.
// For an extent of 1000 x 800 and a crop of left 0.1, top 0.25, right 0.6, bottom 0.75, the origin
// is (100, 200) and the size 500 x 400.
NSRect CRawImageFileMac::ExportCropRect(const NSRect& extent, const CTemplateRect<double>& crop)
{
    return NSMakeRect(std::round(extent.origin.x + crop.left * extent.size.width),
                      std::round(extent.origin.y + (1 - crop.bottom) * extent.size.height),
                      std::round((crop.right - crop.left) * extent.size.width),
                      std::round((crop.bottom - crop.top) * extent.size.height));
}

bool CRawImageFileMac::IsJpegName(const std::string& path)
{
    // Lowered first, so "photo.JPG" counts as a JPEG name. ExportImage writes TIFF for names that
    // fail this test.
    const std::string extension = LowerCase(GetShortExtension(path));
    return extension == "jpg" || extension == "jpeg";
}

ResultCode CRawImageFileMac::ExportImage(const CFileSpec& spec)
{
    // The export is made from the preview, so the preview's size bounds its resolution.
    const sRGB8Image* preview = GetPreviewImage(true);
    if (preview == nullptr || preview->IsEmpty()) {
        DebugLog("Error! CRawImageFileMac::ExportImage() no preview of %s", fFileSpec.GetFullPath().c_str());
        return kVarERROR;
    }
    double rotation = 0;
    // The whole image without rotation, which stays in force when there is no current setting or
    // no description.
    CTemplateRect<double> crop{0, 0, 1, 1};
    if (fSettingsRead == 0)
        ReadSettings();
    if (std::shared_ptr<CImageSetting> setting = GetCurrentSetting()) {
        if (const CImageDescription* description = setting->GetDescription()) {
            rotation = description->Rotation;
            crop = description->RelativeCrop;
        }
    }
    const double w = preview->width, h = preview->height;
    NSRect extent = NSMakeRect(0, 0, w, h);
    // The crop is relative to the box around the turned image. That box is larger than the image,
    // and its origin can be negative.
    if (rotation != 0)
        extent = RotatedNSRectBounds(true, rotation, extent);
    const NSRect r = ExportCropRect(extent, crop);
    // The negated test also refuses NaN. Both limits are checked before the sizes are converted to
    // unsigned integers and memory is taken for the output.
    if (!(r.size.width >= 1 && r.size.height >= 1) || r.size.width * r.size.height > double(kMaxImagePixels)) {
        DebugLog("Error! CRawImageFileMac::ExportImage() crop of %g x %g pixels", r.size.width, r.size.height);
        return kVarERROR;
    }
    // The crop in image coordinates: x from the left, y from the top of the source.
    const double left = r.origin.x, top = h - (r.origin.y + r.size.height);
    const uint32_t outWidth = uint32_t(r.size.width), outHeight = uint32_t(r.size.height);
    // Rotation and crop are done in one step, so no complete rotated image is needed in between.
    // Without rotation, left and top are whole numbers, since ExportCropRect rounds and the height
    // is whole, and the casts lose nothing.
    const sRGB8Image output = rotation != 0 ? RotateAboutCentre(*preview, rotation, left, top, outWidth, outHeight)
                                            : CropImage(*preview, int64_t(left), int64_t(top), outWidth, outHeight);
    // JPEG for "jpg" and "jpeg" in any case: a "photo.JPG" holding TIFF data would be read
    // by nothing that trusts its name.
    const imageio::eDestinationType type =
        IsJpegName(spec.GetFullPath()) ? imageio::kDestinationJPEG : imageio::kDestinationTIFF;
    // Asked for without the GUID, so the exported file does not carry the mark of a cached
    // preview.
    std::unique_ptr<CPropertyDictionary> properties = GetExportProperties(false);
    // WriteImageFile needs a dictionary, so an empty one replaces null. Its success becomes 0, and
    // a failure becomes kVarERROR.
    return imageio::WriteImageFile(spec.GetFullPath(), type, output,
                                   properties != nullptr ? *properties : CPropertyDictionary())
               ? 0
               : kVarERROR;
}
