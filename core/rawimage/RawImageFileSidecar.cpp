// The raw file object's side file (the keyed archive of files that cannot hold their own
// metadata) with the GUID it keeps, the sizes the browser and the exports show, and searches
// and replacements in the file's list of settings.

#include "core/rawimage/RawImageFile.h"

#include "RawImageFilePrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace RawImageFilePrivate;

namespace {

constexpr const char* kGUIDKey = "GUID";
constexpr int32_t kExportAction = 5;
constexpr uint32_t kStripOffsetsTag = 273;
// Each flag lets its message out once per process. exchange returns the value from before the
// call, so when two threads fail together only one of them sees false and logs.
std::atomic<bool> gNoSidecarStreamLogged{false};
std::atomic<bool> gNoKeystoneLogged{false};

// Halves round away from zero, so 2.5 gives 3. The clamp comes before the cast because converting
// a double outside the int32_t range is undefined: 3e9 becomes 2147483647. NaN and infinities give
// 0.
int32_t RoundedInt(double value)
{
    const double r = std::round(value);
    return std::isfinite(r) ? int32_t(std::clamp(r, -2147483648.0, 2147483647.0)) : 0;
}

}  // namespace

// Null for a file that is not of a foreign format, whatever create says. Otherwise null means that
// no archive could be got from the side file, and with create an empty one takes its place.
// Nothing is written here; the caller owns the archive and must store it.
std::unique_ptr<CKeyCoderMac> CRawImageFile::OpenSidecarArchive(bool create)
{
    if (!IsForeignFormat())
        return nullptr;
    bool found = false;
    const std::vector<uint8_t> bytes = ReadSidecarBytes(found);
    std::unique_ptr<CKeyCoderMac> archive = bytes.empty() ? nullptr : ReadArchive(bytes.data(), bytes.size());
    if (archive == nullptr && create)
        archive = std::make_unique<CKeyCoderMac>();
    return archive;
}

// The side file is read on each call. An empty string covers every reason for having no GUID: a
// format without a side file, no archive, or an archive without the key.
std::string CRawImageFile::GetGUID()
{
    std::unique_ptr<CKeyCoderMac> archive = OpenSidecarArchive(false);
    return archive != nullptr && archive->HasKey(kGUIDKey) ? archive->GetString(kGUIDKey) : std::string();
}

// Gives a foreign file a GUID if it has none. A key that is already there is kept, since replacing
// it would change the identity GetGUID has been reporting.
void CRawImageFile::VerifyGUID()
{
    if (!IsForeignFormat())
        return;
    std::unique_ptr<CKeyCoderMac> archive = OpenSidecarArchive(true);
    if (archive == nullptr || archive->HasKey(kGUIDKey))
        return;
    const std::string guid = NewGUID();
    if (guid.empty())
        return;
    // The key goes into the archive just read, so the entries already in it are written back along
    // with the GUID.
    archive->SetString(kGUIDKey, guid);
    const std::vector<uint8_t> bytes = ArchiveBytes(*archive);
    const std::string path = GetSidecarSpec(false).GetFullPath();
    if (bytes.empty() || !WriteWhole(path, bytes)) {
        if (!gNoSidecarStreamLogged.exchange(true))
            DebugLog("CRawImageFile::VerifyGUID() no stream %s\n", fFileSpec.GetFullPath().c_str());
    }
}

// Sources are tried in order and the first that applies decides: the video's frame size, the
// oriented crop of the raw header, the image size for in-memory kinds, then the capture info.
void CRawImageFile::GetCaptureSize(int32_t& width, int32_t& height)
{
    if (fKind == kKindRawVideo && fRawVideoFile != nullptr) {
        width = fRawVideoFile->GetFrameWidth();
        height = fRawVideoFile->GetFrameHeight();
        return;
    }
    if (fRawIFDs != nullptr && CRawImageFileData::GetOrientedCropSize(fRawIFDs.get(), &width, &height))
        return;
    // These fields are the fallback that stands when no source information can be got below.
    width = int32_t(fWidth);
    height = int32_t(fHeight);
    // Captures held in memory (and kind 3, which shares their layout) show their image size.
    if (fKind == kKindInMemory || fKind == kKindInMemory + 1) {
        GetImageSize(width, height);
        return;
    }
    const CSourceInfo* info = GetSourceInfo();
    if (info == nullptr)
        return;
    if (const CRawCaptureInfo* capture = info->GetRawCaptureInfo()) {
        width = capture->GetOrientedWidth();
        height = capture->GetOrientedHeight();
    } else {
        GetImageSize(width, height);
    }
}

// The size starts as the image size, is replaced by the keystone service's result when there is
// rotation or active keystone, and is cut to the crop last. Files without a current setting,
// correction or description keep the plain image size, even with crop set.
CXPoint CRawImageFile::GetOutputSize(bool crop)
{
    int32_t width = 0, height = 0;
    GetImageSize(width, height);
    CXPoint size(width, height);
    if (!IsValid() || (fKind != kKindRawFile && fKind != kKindPlatformImage))
        return size;
    std::shared_ptr<CImageSetting> setting = GetCurrentSetting();
    CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    const CImageDescription* description = setting != nullptr ? setting->GetDescription() : nullptr;
    if (correction == nullptr || description == nullptr)
        return size;
    sKeystoneParams params;
    correction->GetKeystoneParams(&params);
    // Rotation and mirroring come from the description and the angle of view from the file, so
    // they must be set after GetKeystoneParams has filled the struct and before IsActive is asked.
    params.Rotation = description->Rotation;
    params.Mirror = description->GetMirror();
    params.FieldOfView = GetAngleOfView();
    if (description->Rotation != 0 || params.IsActive()) {
        std::shared_ptr<const CKeystoneService> keystone = GetKeystoneService();
        if (keystone == nullptr) {
            if (!gNoKeystoneLogged.exchange(true))
                DebugLog("Warning! CRawImageFile::GetOutputSize() no keystone is registered; rotated and keystoned "
                         "output sizes are 0, 0");
            // Zero is returned in place of the unrotated size, which would look plausible to a
            // caller and be wrong.
            return CXPoint(0, 0);
        }
        double w = 0, h = 0;
        keystone->OutputSize(size, params, w, h);
        // The sign of the service's extents is dropped, so -4000.4 by 3000.2 becomes 4000 by 3000.
        size = CXPoint(RoundedInt(std::fabs(w)), RoundedInt(std::fabs(h)));
    }
    if (crop) {
        // The crop is a set of fractions of the size after rotation and keystone. With left 0.25,
        // right 0.75 and a width of 4000 the result is 2000, so the crop must not be applied any
        // earlier.
        const CTemplateRect<double>& r = description->RelativeCrop;
        size = CXPoint(RoundedInt((r.right - r.left) * size.x), RoundedInt((r.bottom - r.top) * size.y));
    }
    return size;
}

// An index outside the list is ignored without a message. ReadDone runs only when the replaced
// entry is the current one.
void CRawImageFile::ReplaceSetting(int32_t index, std::shared_ptr<CImageSetting> setting)
{
    if (index < 0 || size_t(index) >= fSettings.size())
        return;
    fSettings[size_t(index)] = std::move(setting);
    if (index == fCurrentSetting)
        ReadDone();
}

// A free name is returned as it is. If "Portrait" is taken the result is "Portrait #1", and if
// that is taken too, "Portrait #2". The comparison is exact, so case counts.
std::string CRawImageFile::MakeUniqueSettingName(const std::string& name)
{
    GetSettingCount();
    auto shown = [&](const std::string& candidate) {
        for (const auto& setting : fSettings)
            if (setting != nullptr && setting->GetAutoName() == candidate)
                return true;
        return false;
    };
    if (!shown(name))
        return name;
    // Each setting shows one name, so a free number is found within one more than their count.
    for (size_t n = 1; n <= fSettings.size() + 1; ++n) {
        const std::string candidate = name + " #" + std::to_string(n);
        if (!shown(candidate))
            return candidate;
    }
    return name;
}

// The settings are not read on demand here: before they have been read the answer is false, which
// then means only that no export is known.
bool CRawImageFile::HasExportHistoryEntry() const
{
    if (fSettingsRead == 0)
        return false;
    for (const auto& setting : fSettings) {
        // The cast gives null for an empty slot as well as for a setting that is no history entry,
        // so both are passed over.
        const auto* entry = dynamic_cast<const CHistoryEntry*>(setting.get());
        if (entry != nullptr && entry->GetAction() == kExportAction)
            return true;
    }
    return false;
}

void CRawImageFile::SetFileSpec(const CFileSpec& spec)
{
    // A spec is its path, access, creator, type and unresolved flag; a subclass's extra
    // fields (bookmarks) stay with the caller.
    fFileSpec = static_cast<const CFileSpec&>(spec);
}

void CRawImageFile::ReleaseRawDataBuffer()
{
    // A capture held in memory has no file to read its raw data from again.
    if (fRawIFDs != nullptr && fKind != kKindInMemory)
        fRawIFDs->DeleteBuffer(kRawIfd, kStripOffsetsTag);
}
