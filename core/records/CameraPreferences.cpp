/*
 * Keeps the current camera tuning record in one process-wide slot and answers questions about its
 * debug and selection settings. SetCameraPreferences fills the slot, passes the record to the
 * capture records' service and registers a callback through which the raw capture buffers read the
 * current values. The debug stream is separate from these values: it is opened from the second
 * debug file, written while open, and flushed when closed or when the record is destroyed.
 */
#include "core/records/CameraPreferences.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/ImageServices.h"

namespace {

// SetDefaults and IsDefault share these constants, which is why IsDefault can compare the floats
// exactly.
constexpr float kIsoGainDivisor = 1.1f;
constexpr float kRawBufferTolerance = 0.15f;
constexpr float kRawBufferShare = 0.3f;
constexpr uint32_t kAllCorrections = 0xFFFFFFFFu;

bool HasFileName(const CFileSpec& spec)
{
    return !spec.ActualName(true).empty();
}

CServiceSlot<std::shared_ptr<CCameraPreferences>>& CameraPreferencesPointer()
{
    // Made on the first call, so the slot exists even for code that runs during static
    // initialisation.
    static CServiceSlot<std::shared_ptr<CCameraPreferences>> slot;
    return slot;
}

}  // namespace

CCameraPreferences::CCameraPreferences()
{
    // The public tuning fields have no initial values of their own and would be undefined without
    // this call.
    SetDefaults();
}

CCameraPreferences::~CCameraPreferences()
{
    CloseDebugStream();
}

// An open debug stream is left open; only the file specs and flags are reset.
void CCameraPreferences::SetDefaults()
{
    isoGainDivisor = kIsoGainDivisor;
    rawBufferTolerance = kRawBufferTolerance;
    rawBufferShare = kRawBufferShare;
    dumpHardwarePreview = false;
    rawCorrectionMask = kAllCorrections;
    fDebugFile = CFileSpec();
    fDebugEnabled = false;
    fSecondDebugFile = CFileSpec();
    fSecondDebugEnabled = false;
    fSelection = true;
}

// Looks at the record passed in, not at this object. The debug files, their flags and the
// selection flag do not count.
bool CCameraPreferences::IsDefault(const CCameraPreferences& record) const
{
    return record.isoGainDivisor == kIsoGainDivisor && record.rawBufferTolerance == kRawBufferTolerance &&
           record.rawBufferShare == kRawBufferShare && record.dumpHardwarePreview == false &&
           record.rawCorrectionMask == kAllCorrections;
}

bool CCameraPreferences::OpenDebugStream()
{
    // Closing first means that a failed opening leaves no stream, and WriteDebugStream then does
    // nothing.
    CloseDebugStream();
    if (gStreamFactory == nullptr) {
        DebugLog("Error! CCameraPreferences::OpenDebugStream() no stream factory");
        return false;
    }
    CFileSpec spec = fSecondDebugFile;
    spec.SetAccess(CFileSpec::kReadWrite);
    fDebugStream = gStreamFactory->NewFileStream(spec);
    if (!fDebugStream) {
        DebugLog("Error! CCameraPreferences::OpenDebugStream() cannot open \"%s\"", spec.GetFullPath().c_str());
        return false;
    }
    return true;
}

void CCameraPreferences::WriteDebugStream(const void* data, int32_t length)
{
    // The length is checked before the cast, which would turn -1 into an enormous size.
    if (!fDebugStream || length < 0 || data == nullptr)
        return;
    fDebugStream->WriteBytes(data, static_cast<size_t>(length));
}

void CCameraPreferences::CloseDebugStream()
{
    // May be called again or without an open stream; OpenDebugStream and the destructor rely on
    // that.
    if (!fDebugStream)
        return;
    fDebugStream->Flush();
    fDebugStream.reset();
}

bool CCameraPreferences::IsDebugKindEnabled(int32_t kind) const
{
    return fDebugEnabled && HasFileName(fDebugFile) && (kind == 0 || kind == 1 || kind == 2 || kind == 7);
}

bool CCameraPreferences::IsSecondDebugKindEnabled(int32_t kind) const
{
    // Negative kinds pass too, unlike in the first debug check, which lists its kinds.
    return fSecondDebugEnabled && HasFileName(fSecondDebugFile) && kind < 3;
}

bool CCameraPreferences::IsSelectedKind(int32_t kind) const
{
    return fSelection && (kind == 1 || kind == 6);
}

bool CCameraPreferences::IsSelectedLevel(int32_t level) const
{
    return fSelection && (level == 1 || level == 2 || level == 7);
}

void CCameraPreferences::SetDebugFile(const CFileSpec& file, bool enabled)
{
    fDebugFile = file;
    fDebugEnabled = enabled;
}

void CCameraPreferences::SetSecondDebugFile(const CFileSpec& file, bool enabled)
{
    fSecondDebugFile = file;
    fSecondDebugEnabled = enabled;
}

std::shared_ptr<CCameraPreferences> GetCameraPreferences()
{
    return CameraPreferencesPointer().Get();
}

void SetCameraPreferences(std::shared_ptr<CCameraPreferences> preferences)
{
    // Must come before the next line, whose move leaves preferences empty.
    SetCameraPreferencesService(preferences);
    CameraPreferencesPointer().Set(std::move(preferences));
    // The raw capture buffers read their capture checks and the preview-dump switch from
    // whatever record is current.
    SetRawBufferPreferencesProvider([]() -> std::optional<sRawBufferPreferences> {
        // Looked up at every call, not captured, so a record set later is used at once. The local
        // pointer keeps the record alive while its values are copied.
        const std::shared_ptr<CCameraPreferences> current = GetCameraPreferences();
        if (!current)
            return std::nullopt;
        sRawBufferPreferences values;
        values.badPixelLimit = current->rawBufferShare;
        values.shotLevelTolerance = current->rawBufferTolerance;
        values.dumpPreview = current->dumpHardwarePreview;
        return values;
    });
}
