/*
 * Keeps the application's settings in memory, moves them to and from a keyed archive and hands out
 * a shared instance. Numbers and flags live in slots described by two row tables, which drive the
 * defaults, the writing and, apart from the rows with rules of their own, the reading. Texts,
 * colours, file specifications and lists are guarded by fLock, while camera gains and per-camera
 * values are atomics used without it. ReadKeys resets to the defaults, then takes the table rows,
 * the special cases, the locked members and last the neutralizations.
 */
#include "core/records/Preferences.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Strings.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// How a number is narrowed to its setting's width when it is read or set.
enum class eWidth : uint8_t { kS32, kU32, kU16, kS16, kS8 };

// What ReadKeys leaves for a key that is missing or holds another type: the empty value of
// the type (0, false), the default, or a rule of its own written out in ReadKeys.
enum class eAbsent : uint8_t { kEmpty, kKeep, kOwnRule };

// Casts through the narrower type and back, so a value out of range wraps instead of being
// clamped: 65541 as kU16 gives 5 and 200 as kS8 gives -56. A kU32 number keeps its bits and may
// therefore look negative here.
int32_t Narrow(eWidth width, int32_t value)
{
    switch (width) {
    case eWidth::kU16: return static_cast<uint16_t>(value);
    case eWidth::kS16: return static_cast<int16_t>(value);
    case eWidth::kS8: return static_cast<int8_t>(value);
    default: return value;
    }
}

// Value types of CKeyCoder::GetValueType.
constexpr int16_t kTypeInteger = 0;
constexpr int16_t kTypeReal = 1;
constexpr int16_t kTypeBoolean = 2;

// GetInt gives 0 for a missing key, so a setting that has to keep its default must ask for the
// value's type first.
bool HasNumber(CKeyCoder& coder, const char* key)
{
    int16_t type = coder.GetValueType(key);
    return type == kTypeInteger || type == kTypeReal;
}

bool HasBoolean(CKeyCoder& coder, const char* key)
{
    return coder.GetValueType(key) == kTypeBoolean;
}

constexpr uint16_t kGridGrey = 3200;
constexpr uint16_t kCropMaskGrey = 63736;
// Per-camera slots are counted from this type: 99 is slot 0. kSharedCameraType uses slot 0 too.
constexpr uint32_t kFirstCameraType = 99;
constexpr uint32_t kSharedCameraType = 255;

// The sensor type and variant whose temperature conversion normalizes stored gains.
constexpr int32_t kNeutralizationSensorType = 4;
constexpr int32_t kNeutralizationVariant = 1;

// The fallback serves only while no message factory is set; a text from the factory is taken as it
// comes, even an empty one.
std::string MessageOrFallback(const char* group, int index, const char* fallback)
{
    if (gMessageFactory == nullptr)
        return fallback;
    return gMessageFactory->GetMessage(group, index);
}

// A copy of the archive's dictionary that shares nothing with the archive.
std::unique_ptr<CKeyCoder> CopyCoder(const CKeyCoder& coder)
{
    // Works by storing the coder under a key of a temporary holder and fetching it back. The
    // result outlives the holder, which is destroyed on return.
    CKeyCoderMac holder;
    holder.SetCoder("copy", &coder);
    return holder.GetCoder("copy");
}

// The function-local static is built on the first call, so the slot is ready even for code that
// runs during the start-up of another translation unit.
CServiceSlot<std::shared_ptr<CPreferences>>& PreferencesPointer()
{
    static CServiceSlot<std::shared_ptr<CPreferences>> slot;
    return slot;
}

}  // namespace

// One number setting: archive key, slot, width, default and the treatment of an absent key. The
// default is stored as it stands; width and absent matter only to ReadKeys, whose loop skips
// kOwnRule rows.
struct CPreferences::sIntRow {
    const char* key;
    eInt field;
    eWidth width;
    int32_t initial;
    eAbsent absent;
};

// One flag setting. The reading loop tests for kKeep alone, so a flag row marked otherwise behaves
// as kEmpty.
struct CPreferences::sFlagRow {
    const char* key;
    eFlag field;
    bool initial;
    eAbsent absent;
};

// The numbers of the record, with their defaults and what a load leaves when they are absent.
const CPreferences::sIntRow CPreferences::kIntRows[] = {
    {"CameraType", kCameraType, eWidth::kU32, 99, eAbsent::kEmpty},
    {"FlashDelay", kFlashDelay, eWidth::kU16, 5, eAbsent::kEmpty},
    {"CaptureShutter", kCaptureShutter, eWidth::kS32, 0, eAbsent::kEmpty},
    {"CaptureAperture", kCaptureAperture, eWidth::kS32, 0, eAbsent::kEmpty},
    {"CaptureISO", kCaptureISO, eWidth::kS32, 50, eAbsent::kKeep},
    {"SelectedBus", kSelectedBus, eWidth::kS32, 0, eAbsent::kEmpty},
    {"SelectedUnit", kSelectedUnit, eWidth::kS32, 0, eAbsent::kEmpty},
    {"LiveVideoOverviewAperture", kLiveVideoOverviewAperture, eWidth::kS32, 65536, eAbsent::kKeep},
    {"LiveVideoDetailAperture", kLiveVideoDetailAperture, eWidth::kS32, 65536, eAbsent::kKeep},
    {"AdjustmentsFlow", kAdjustmentsFlow, eWidth::kS32, 2, eAbsent::kKeep},
    {"DefaultApprovalLevel", kDefaultApprovalLevel, eWidth::kS16, 0, eAbsent::kEmpty},
    {"IconSize", kIconSize, eWidth::kS32, 0, eAbsent::kEmpty},
    {"IconOrdering", kIconOrdering, eWidth::kS32, 0, eAbsent::kEmpty},
    {"HWIconSize", kHWIconSize, eWidth::kS32, 0, eAbsent::kEmpty},
    {"HWIconOrdering", kHWIconOrdering, eWidth::kS32, 0, eAbsent::kEmpty},
    {"PickerSize", kPickerSize, eWidth::kS8, 2, eAbsent::kEmpty},
    {"GridLines", kGridLines, eWidth::kS16, 8, eAbsent::kEmpty},
    {"ColorTemperature", kColorTemperature, eWidth::kS32, -1, eAbsent::kOwnRule},
    {"MeasureUnit", kMeasureUnit, eWidth::kS32, 0, eAbsent::kOwnRule},
    {"GradationLines", kGradationLines, eWidth::kS16, 4, eAbsent::kOwnRule},
    {"DetailViewLayout", kDetailViewLayout, eWidth::kS32, 0, eAbsent::kEmpty},
    {"ProcessWorkflow", kProcessWorkflow, eWidth::kS32, 1, eAbsent::kEmpty},
    {"NewPreviewSize25", kNewPreviewSize25, eWidth::kS32, 2, eAbsent::kOwnRule},
    {"JPEGQuality", kJPEGQuality, eWidth::kS16, -1, eAbsent::kKeep},
    {"LastRecent", kLastRecent, eWidth::kS32, -1, eAbsent::kEmpty},
    {"LastRecentImport", kLastRecentImport, eWidth::kS32, -1, eAbsent::kEmpty},
    {"LastRecentCapture", kLastRecentCapture, eWidth::kS32, -1, eAbsent::kEmpty},
    {"LastRecentExport", kLastRecentExport, eWidth::kS32, -1, eAbsent::kEmpty},
    {"QuelvaneJobID", kQuelvaneJobID, eWidth::kU32, 0, eAbsent::kEmpty},
};

// The default and the result of a load can differ: ControlCamera starts as true in a new record
// but becomes false when an archive without its key is read, since the row is marked kEmpty.
const CPreferences::sFlagRow CPreferences::kFlagRows[] = {
    {"ControlCamera", kControlCamera, true, eAbsent::kEmpty},
    {"AutoCropZRM", kAutoCropZRM, true, eAbsent::kKeep},
    // Read back when stored, so that a choice made in an earlier run reaches DNG writing.
    {"UseLensCorrection", kUseLensCorrection, true, eAbsent::kKeep},
    {"AutoAuto", kAutoAuto, false, eAbsent::kEmpty},
    {"SortByApproval", kSortByApproval, false, eAbsent::kEmpty},
    {"HWSortByApproval", kHWSortByApproval, false, eAbsent::kEmpty},
    {"HWIncludeTransferred", kHWIncludeTransferred, true, eAbsent::kEmpty},
    {"UseMonitorFeedback", kUseMonitorFeedback, false, eAbsent::kEmpty},
    {"ShowAllOutputProfiles", kShowAllOutputProfiles, false, eAbsent::kKeep},
    {"ShowAsFStops", kShowAsFStops, false, eAbsent::kEmpty},
    {"ShowCaptures", kShowCaptures, true, eAbsent::kKeep},
    {"AutoExport", kAutoExport, false, eAbsent::kEmpty},
    {"SaveProcessedData", kSaveProcessedData, false, eAbsent::kKeep},
    {"UseLink", kUseLink, false, eAbsent::kEmpty},
};

// Ends the text at its first NUL or, if that part is longer than maxBytes, at the last UTF-8
// character boundary within the limit.
std::string CutTextAtCharacter(const std::string& text, size_t maxBytes)
{
    size_t end = std::min(text.find('\0'), text.size());
    if (end <= maxBytes)
        return text.substr(0, end);
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the character that
    // the limit cuts, and end before it.
    size_t cut = maxBytes;
    // text[cut] exists because end is greater than maxBytes. With a limit of 4, "abcéd" has the
    // second byte of é at index 4; the loop steps back to its lead byte at 3 and the result is
    // "abc".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

CPreferences::CPreferences()
    : fLock(CMutexMac::Create()),
      fImageCorrection(std::make_unique<CImageCorrection>()),
      fImageDescription(std::make_unique<CImageDescription>())
{
    // fLock must exist before this call, because SetDefaults and ResetCurrentSetup both lock it.
    SetDefaults();
}

CPreferences::~CPreferences() = default;

void CPreferences::Save() {}

void CPreferences::SpareHook() {}

int32_t CPreferences::PruneRecentImportFolders()
{
    return Int(kLastRecentImport);
}

void CPreferences::ResetCurrentSetup()
{
    // The text is fetched before locking, so the message factory is not called while fLock is
    // held. Name and flag then change under one lock, which keeps a reader from getting the new
    // name with the old flag.
    std::u16string name = UTF8ToUnicode(MessageOrFallback("Prefixes", 5, "Initial setup"));
    CMutexProtector lock(fLock.get());
    fCurrentSetup = std::move(name);
    fCurrentSetupIsUserDefined = false;
}

// Puts the table settings and the members named below back to their starting values. The folder
// lists and the quick selection are left alone.
void CPreferences::SetDefaults()
{
    // Only the number of rows is checked against the number of slots, so whoever adds a slot must
    // make sure that it has a row of its own.
    static_assert(sizeof kIntRows / sizeof kIntRows[0] == kIntCount, "one row per number");
    static_assert(sizeof kFlagRows / sizeof kFlagRows[0] == kFlagCount, "one row per flag");
    for (const sIntRow& row : kIntRows)
        SetInt(row.field, row.initial);
    for (const sFlagRow& row : kFlagRows)
        SetFlag(row.field, row.initial);
    for (auto& gain : fCameraGains)
        gain.store(0.0, std::memory_order_relaxed);
    for (auto& value : fPerCameraValues)
        value.store(-1, std::memory_order_relaxed);
    // Takes fLock itself and is therefore called before the lock below; the two message texts are
    // fetched ahead of it as well.
    ResetCurrentSetup();
    std::string iconFileName = CutTextAtCharacter(MessageOrFallback("Prefixes", 8, ""), kMaxTextBytes);
    std::u16string jobName = UTF8ToUnicode(MessageOrFallback("Prefixes", 7, "Job"));
    CMutexProtector lock(fLock.get());
    fLinkToApp = CFileSpec();
    fGridColor = CRGBPixel(kGridGrey, kGridGrey, kGridGrey);
    fCropMaskColor = CRGBPixel(kCropMaskGrey, kCropMaskGrey, kCropMaskGrey);
    fIconFileName = std::move(iconFileName);
    fByline.clear();
    fCopyright.clear();
    fCaptureJobName = std::move(jobName);
    fNeutralizations.clear();
    fCaptureSequence.reset();
}

int16_t CPreferences::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    for (const sIntRow& row : kIntRows) {
        // The temperature entry is also the control panel's user default: a record that
        // knows no temperature leaves the entry to the panel.
        if (row.field == kColorTemperature && Int(row.field) <= 0)
            continue;
        coder.SetInt(row.key, Int(row.field));
    }
    for (const sFlagRow& row : kFlagRows)
        coder.SetBool(row.key, Flag(row.field));
    coder.SetDouble("CameraGainRed", fCameraGains[0].load(std::memory_order_relaxed));
    coder.SetDouble("CameraGainGreen", fCameraGains[1].load(std::memory_order_relaxed));
    coder.SetDouble("CameraGainBlue", fCameraGains[2].load(std::memory_order_relaxed));

    // Held to the end of the method, so the members written below belong to one moment. The
    // atomics above need no lock.
    CMutexProtector lock(fLock.get());
    coder.SetUString("CaptureJobName", fCaptureJobName);
    coder.SetString("IconFileName", fIconFileName);
    coder.SetStreamable("IconFolder", &fIconFolder);
    coder.SetStreamable("GridColor", &fGridColor);
    coder.SetStreamable("CropMaskColor", &fCropMaskColor);
    coder.SetStreamable("LinkToApp", &fLinkToApp);
    coder.SetUString("CurrentSetup", fCurrentSetup);
    coder.SetBool("CurrentSetupIsUserDefined", fCurrentSetupIsUserDefined);
    coder.SetString("Byline", fByline);
    coder.SetString("Copyright", fCopyright);
    coder.SetString("QuelvaneCustomerID", fQuelvaneCustomerID);
    coder.SetStreamable("ImageCorrection", fImageCorrection.get());
    coder.SetStreamable("ImageDescription", fImageDescription.get());
    if (fNeutralizations.empty()) {
        // The coder may still hold the list of an earlier save; without the removal, deleted
        // neutralizations would come back with the next load.
        coder.RemoveKey("Neutralizations");
    } else {
        // The pointers lead into fNeutralizations itself, and the held lock keeps other threads
        // from resizing it while they are in use.
        std::vector<CStreamable*> records;
        records.reserve(fNeutralizations.size());
        for (CNeutralization& entry : fNeutralizations)
            records.push_back(&entry);
        coder.SetStreamableArray("Neutralizations", records.data(), records.size());
    }
    if (fCaptureSequence)
        coder.SetCoder("CaptureSequence", fCaptureSequence.get());
    else
        coder.RemoveKey("CaptureSequence");
    return 0;
}

int16_t CPreferences::ReadKeys(CKeyCoder& coder)
{
    // Must come first: kKeep rows whose key is absent rely on the default already being in the
    // slot. Folder lists are neither reset nor read, so a load leaves them as they are.
    SetDefaults();
    CStreamable::ReadKeys(coder);
    for (const sIntRow& row : kIntRows) {
        // Without "CaptureISO" the default 50 stays, because its row is kKeep; without
        // "FlashDelay" the 5 is overwritten by the 0 that GetInt returns. The kOwnRule rows are
        // handled after the loops.
        if (row.absent == eAbsent::kOwnRule || (row.absent == eAbsent::kKeep && !HasNumber(coder, row.key)))
            continue;
        SetInt(row.field, Narrow(row.width, coder.GetInt(row.key)));
    }
    for (const sFlagRow& row : kFlagRows) {
        if (row.absent == eAbsent::kKeep && !HasBoolean(coder, row.key))
            continue;
        // The type test makes a number stored under a flag's key read as false, whatever GetBool
        // would make of it.
        SetFlag(row.field, HasBoolean(coder, row.key) && coder.GetBool(row.key));
    }
    fCameraGains[0].store(coder.GetDouble("CameraGainRed"), std::memory_order_relaxed);
    fCameraGains[1].store(coder.GetDouble("CameraGainGreen"), std::memory_order_relaxed);
    fCameraGains[2].store(coder.GetDouble("CameraGainBlue"), std::memory_order_relaxed);

    // An absent entry gives 0 here instead of the default -1. WriteKeys leaves out both, as it
    // skips temperatures of 0 or less.
    SetInt(kColorTemperature, coder.GetInt("ColorTemperature"));
    // Units above 2 are unknown and read as 0; the stored number counts as unsigned.
    uint32_t unit = static_cast<uint32_t>(coder.GetInt("MeasureUnit"));
    // A stored -1 has become 4294967295 by the cast and so ends as 0 too.
    SetInt(kMeasureUnit, unit > 2 ? 0 : static_cast<int32_t>(unit));
    int32_t gradation = coder.GetInt("GradationLines");
    // Only 4 and 10 can result; any other number, and a missing key, gives 4.
    SetInt(kGradationLines, gradation == 10 ? 10 : 4);
    // "PreviewSize" is consulted only when the first key holds no number. With neither, the
    // default 2 stays, which GetPreviewSizePixels turns into 1250.
    if (HasNumber(coder, "NewPreviewSize25"))
        SetInt(kNewPreviewSize25, coder.GetInt("NewPreviewSize25"));
    else if (HasNumber(coder, "PreviewSize"))
        SetInt(kNewPreviewSize25, coder.GetInt("PreviewSize"));

    std::u16string jobName;
    // The job name is taken from its own key when that holds a text. Otherwise the older nested
    // record is tried, and if that has no name either, the default set by SetDefaults remains.
    bool haveJobName = coder.GetValueType("CaptureJobName") == 3;
    if (haveJobName) {
        jobName = coder.GetUString("CaptureJobName");
    } else if (coder.GetValueType("Scan3fLivePreferences") == 4) {
        COldScan3fPrefReader old;
        coder.GetStreamable("Scan3fLivePreferences", &old);
        haveJobName = !old.fJobName.empty();
        jobName = std::move(old.fJobName);
    }
    // A nested coder shares the archive's dictionary; the record keeps a copy of its own.
    std::unique_ptr<CKeyCoder> ownSequence;
    if (std::unique_ptr<CKeyCoder> sequence = coder.GetCoder("CaptureSequence"))
        ownSequence = CopyCoder(*sequence);

    {
        CMutexProtector lock(fLock.get());
        if (haveJobName)
            fCaptureJobName = std::move(jobName);
        fIconFileName = CutTextAtCharacter(coder.GetString("IconFileName"), kMaxTextBytes);
        coder.GetStreamable("IconFolder", &fIconFolder);
        coder.GetStreamable("GridColor", &fGridColor);
        coder.GetStreamable("CropMaskColor", &fCropMaskColor);
        coder.GetStreamable("LinkToApp", &fLinkToApp);
        fCurrentSetup = coder.GetUString("CurrentSetup");
        fCurrentSetupIsUserDefined = coder.GetBool("CurrentSetupIsUserDefined");
        fByline = CutTextAtCharacter(coder.GetString("Byline"), kMaxTextBytes);
        fCopyright = CutTextAtCharacter(coder.GetString("Copyright"), kMaxTextBytes);
        fQuelvaneCustomerID = coder.GetString("QuelvaneCustomerID");
        coder.GetStreamable("ImageCorrection", fImageCorrection.get());
        coder.GetStreamable("ImageDescription", fImageDescription.get());
        fCaptureSequence = std::move(ownSequence);
    }
    // Called after the block above has released fLock, since this method takes the lock itself.
    ReadNeutralizations(coder);
    return 0;
}

// Builds the list aside and moves it in under the lock at the end. The white-balance service thus
// runs without fLock held, and other threads see either the emptied list or the complete new one.
void CPreferences::ReadNeutralizations(CKeyCoder& coder)
{
    // One entry per dictionary of the array; entries of any other kind are skipped.
    std::vector<CNeutralization> entries;
    for (std::unique_ptr<CKeyCoder>& nested : coder.GetCoderArray("Neutralizations")) {
        // The gains start at 1.0 because an entry without "Gain" keeps what it has.
        entries.emplace_back(nullptr, false, 1.0, 1.0, 1.0);
        entries.back().ReadKeys(*nested);
    }
    std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
    for (CNeutralization& entry : entries) {
        // A temperature of 0 marks an entry given by its gains; entries with a temperature are
        // kept as stored.
        if (entry.Temperature != 0)
            continue;
        double kelvin = 0.0;
        double tintOffset = 0.0;
        if (service && service->CalculateTemperatureFromGains(kNeutralizationSensorType, kNeutralizationVariant,
                                                              entry.Gain, kelvin, tintOffset, true)) {
            // Rounded to whole kelvin, so 5249.6 becomes 5250; the tint comes back limited to -150
            // to 150.
            entry.Temperature = static_cast<int32_t>(std::lround(kelvin));
            entry.Tint = UvOffsetToTint(tintOffset);
            entry.Normalized = true;
        } else {
            DebugLog("Warning! CPreferences::ReadKeys() neutralization \"%s\" keeps its gains: no temperature "
                     "conversion is available",
                     entry.Name.c_str());
        }
    }
    CMutexProtector lock(fLock.get());
    fNeutralizations = std::move(entries);
}

// Relaxed loads guarantee that each gain is a whole value, not that the three come from one
// SetCameraGains call.
void CPreferences::GetCameraGains(double& red, double& green, double& blue) const
{
    red = fCameraGains[0].load(std::memory_order_relaxed);
    green = fCameraGains[1].load(std::memory_order_relaxed);
    blue = fCameraGains[2].load(std::memory_order_relaxed);
}

void CPreferences::SetCameraGains(double red, double green, double blue)
{
    fCameraGains[0].store(red, std::memory_order_relaxed);
    fCameraGains[1].store(green, std::memory_order_relaxed);
    fCameraGains[2].store(blue, std::memory_order_relaxed);
}

void CPreferences::SetSelectedDevice(const CDeviceID& device)
{
    SetInt(kSelectedBus, device.GetKind());
    SetInt(kSelectedUnit, device.GetIndex());
}

// The copy is made under the lock, so the caller can use it freely afterwards. The getters of the
// other locked texts, colours and file specifications follow the same pattern.
std::u16string CPreferences::GetCaptureJobName() const
{
    CMutexProtector lock(fLock.get());
    return fCaptureJobName;
}

void CPreferences::SetCaptureJobName(const std::u16string& name)
{
    CMutexProtector lock(fLock.get());
    fCaptureJobName = name;
}

std::string CPreferences::GetCaptureShutterText() const
{
    CMutexProtector lock(fLock.get());
    return fCaptureShutterText;
}

// This text is neither written by WriteKeys nor read by ReadKeys, so it lasts no longer than the
// object.
void CPreferences::SetCaptureShutterText(const std::string& text)
{
    CMutexProtector lock(fLock.get());
    fCaptureShutterText = text;
}

void CPreferences::SetCaptureSequence(std::unique_ptr<CKeyCoder> sequence)
{
    CMutexProtector lock(fLock.get());
    // Covers a caller that wraps the very pointer stored here: without the release, the parameter
    // would delete an object that fCaptureSequence still holds. Two null pointers compare equal as
    // well, and releasing one does nothing.
    if (sequence.get() == fCaptureSequence.get()) {
        (void)sequence.release();  // the same object, already owned
        return;
    }
    fCaptureSequence = std::move(sequence);
}

bool CPreferences::HasCaptureSequence() const
{
    CMutexProtector lock(fLock.get());
    return fCaptureSequence != nullptr;
}

// The caller gets a dictionary of its own and needs no lock to read it; null means that no
// sequence is stored.
std::unique_ptr<CKeyCoder> CPreferences::CopyCaptureSequence() const
{
    CMutexProtector lock(fLock.get());
    return fCaptureSequence ? CopyCoder(*fCaptureSequence) : nullptr;
}

// Type 101 goes to slot 101 - 99 = 2. Types below 99 or past the last slot are ignored, apart from
// the shared type, which is mapped first.
void CPreferences::SetPerCameraValue(uint32_t cameraType, int16_t value)
{
    if (cameraType == kSharedCameraType)
        cameraType = kFirstCameraType;
    if (cameraType < kFirstCameraType || cameraType - kFirstCameraType >= kPerCameraValueCount)
        return;
    fPerCameraValues[cameraType - kFirstCameraType].store(value, std::memory_order_relaxed);
}

// A result of -1 means either a type without a slot or a value that was not set since the
// defaults.
int16_t CPreferences::GetPerCameraValue(uint32_t cameraType) const
{
    if (cameraType == kSharedCameraType)
        cameraType = kFirstCameraType;
    if (cameraType < kFirstCameraType || cameraType - kFirstCameraType >= kPerCameraValueCount)
        return -1;
    return fPerCameraValues[cameraType - kFirstCameraType].load(std::memory_order_relaxed);
}

std::string CPreferences::GetIconFileName() const
{
    CMutexProtector lock(fLock.get());
    return fIconFileName;
}

// A null pointer counts as an empty text and the cut is done before locking; SetByline and
// SetCopyright work the same way.
void CPreferences::SetIconFileName(const char* name)
{
    std::string text = CutTextAtCharacter(name != nullptr ? name : "", kMaxTextBytes);
    CMutexProtector lock(fLock.get());
    fIconFileName = std::move(text);
}

CFileSpec CPreferences::GetIconFolder() const
{
    CMutexProtector lock(fLock.get());
    return fIconFolder;
}

void CPreferences::SetIconFolder(const CFileSpec& folder)
{
    CMutexProtector lock(fLock.get());
    fIconFolder = folder;
}

CRGBPixel CPreferences::GetGridColor() const
{
    CMutexProtector lock(fLock.get());
    return fGridColor;
}

void CPreferences::SetGridColor(const CRGBPixel& color)
{
    CMutexProtector lock(fLock.get());
    // The pixel is rebuilt from its three channels, so anything else the passed object carries is
    // not taken over. SetCropMaskColor does likewise.
    fGridColor = CRGBPixel(color.r, color.g, color.b);
}

CRGBPixel CPreferences::GetCropMaskColor() const
{
    CMutexProtector lock(fLock.get());
    return fCropMaskColor;
}

void CPreferences::SetCropMaskColor(const CRGBPixel& color)
{
    CMutexProtector lock(fLock.get());
    fCropMaskColor = CRGBPixel(color.r, color.g, color.b);
}

// The factor is set on both paths. Units 1 and 2 give 2.54 and false, any other unit 1.0 and true,
// so a true result tells the caller that multiplying changes nothing.
bool CPreferences::GetMeasureUnitFactor(double& factor) const
{
    int32_t unit = Int(kMeasureUnit);
    if (unit == 1 || unit == 2) {
        factor = 2.54;
        return false;
    }
    factor = 1.0;
    return true;
}

int32_t CPreferences::GetPreviewSizePixels() const
{
    int32_t size = Int(kNewPreviewSize25);
    // Sizes 0 to 3 give 750, 1000, 1250 and 1500. The range test is needed because ReadKeys stores
    // this number unchecked.
    return size >= 0 && size <= 3 ? 750 + 250 * size : 1000;
}

int32_t CPreferences::GetLastRecent(int32_t list) const
{
    if (list < 0 || list > 3)
        return -1;
    // List 3 reads the slot three places after kLastRecent, so the four slots from kLastRecent on
    // must stay consecutive in eInt. SetLastRecent depends on the same layout.
    return Int(static_cast<eInt>(kLastRecent + static_cast<size_t>(list)));
}

void CPreferences::SetLastRecent(int32_t list, int32_t index)
{
    if (list >= 0 && list <= 3)
        SetInt(static_cast<eInt>(kLastRecent + static_cast<size_t>(list)), index);
}

size_t CPreferences::GetNeutralizationCount() const
{
    CMutexProtector lock(fLock.get());
    return fNeutralizations.size();
}

// The index is checked under the lock because the list can shrink between GetNeutralizationCount
// and this call.
std::optional<CNeutralization> CPreferences::GetNeutralization(size_t index) const
{
    CMutexProtector lock(fLock.get());
    if (index >= fNeutralizations.size())
        return std::nullopt;
    return fNeutralizations[index];
}

void CPreferences::SetNeutralization(size_t index, const CNeutralization& neutralization)
{
    CMutexProtector lock(fLock.get());
    // Writing past the end lengthens the list: with 2 entries, index 4 makes it 5 long, and
    // entries 2 and 3 become unnamed ones with gains of 1.0.
    if (index >= fNeutralizations.size())
        fNeutralizations.resize(index + 1, CNeutralization(nullptr, false, 1.0, 1.0, 1.0));
    fNeutralizations[index] = neutralization;
}

void CPreferences::AppendNeutralization(const CNeutralization& neutralization)
{
    CMutexProtector lock(fLock.get());
    fNeutralizations.push_back(neutralization);
}

void CPreferences::RemoveNeutralization(size_t index)
{
    CMutexProtector lock(fLock.get());
    if (index < fNeutralizations.size())
        fNeutralizations.erase(fNeutralizations.begin() + static_cast<std::ptrdiff_t>(index));
}

CFileSpec CPreferences::GetLinkToApp() const
{
    CMutexProtector lock(fLock.get());
    return fLinkToApp;
}

void CPreferences::SetLinkToApp(const CFileSpec& application)
{
    CMutexProtector lock(fLock.get());
    fLinkToApp = application;
}

void CPreferences::SetCurrentSetup(const std::u16string& name, bool userDefined)
{
    CMutexProtector lock(fLock.get());
    fCurrentSetup = name;
    fCurrentSetupIsUserDefined = userDefined;
}

// Converts with kTextEncodingApplication, the encoding the matching getter uses on the way back,
// and leaves the locking to the UTF-16 overload.
void CPreferences::SetCurrentSetup(const std::string& name, bool userDefined)
{
    SetCurrentSetup(TextToUnicode(name, kTextEncodingApplication), userDefined);
}

void CPreferences::GetCurrentSetup(std::u16string& name, bool& userDefined) const
{
    CMutexProtector lock(fLock.get());
    name = fCurrentSetup;
    userDefined = fCurrentSetupIsUserDefined;
}

void CPreferences::GetCurrentSetup(std::string& name, bool& userDefined) const
{
    std::u16string text;
    GetCurrentSetup(text, userDefined);
    name = UnicodeToText(text, kTextEncodingApplication);
}

std::string CPreferences::GetByline() const
{
    CMutexProtector lock(fLock.get());
    return fByline;
}

void CPreferences::SetByline(const char* byline)
{
    std::string text = CutTextAtCharacter(byline != nullptr ? byline : "", kMaxTextBytes);
    CMutexProtector lock(fLock.get());
    fByline = std::move(text);
}

std::string CPreferences::GetCopyright() const
{
    CMutexProtector lock(fLock.get());
    return fCopyright;
}

void CPreferences::SetCopyright(const char* copyright)
{
    std::string text = CutTextAtCharacter(copyright != nullptr ? copyright : "", kMaxTextBytes);
    CMutexProtector lock(fLock.get());
    fCopyright = std::move(text);
}

std::string CPreferences::GetQuelvaneCustomerID() const
{
    CMutexProtector lock(fLock.get());
    return fQuelvaneCustomerID;
}

void CPreferences::SetQuelvaneCustomerID(const std::string& id)
{
    CMutexProtector lock(fLock.get());
    fQuelvaneCustomerID = id;
}

// Null stands for a group or list number outside the table, which callers turn into an empty
// result. The pointer leads into guarded data, so the caller must hold fLock for as long as it
// uses it.
CPreferences::FolderList* CPreferences::ListOf(int32_t group, int32_t list)
{
    if (group < 0 || group >= kGroupCount || list < 0 || list >= kListCount)
        return nullptr;
    return &fFolderLists[static_cast<size_t>(group)][static_cast<size_t>(list)];
}

const CPreferences::FolderList* CPreferences::ListOf(int32_t group, int32_t list) const
{
    // The cast lets one range check serve both overloads; the list itself is handed back as const.
    return const_cast<CPreferences*>(this)->ListOf(group, list);
}

// Takes ownership of the folder in any case: when -1 is returned, it is destroyed with the
// parameter.
int32_t CPreferences::AddListFolder(int32_t group, std::unique_ptr<CFileSpecPersistentMac> folder, int32_t list)
{
    CMutexProtector lock(fLock.get());
    FolderList* entries = ListOf(group, list);
    if (entries == nullptr || !folder)
        return -1;
    entries->push_back(std::move(folder));
    // Only the recent group is limited. Its oldest entry sits at the front and goes first, and
    // since the index is computed after the erase, it still names the new folder.
    if (group == kRecentGroup && entries->size() > kMaxRecentFolders)
        entries->erase(entries->begin());
    return static_cast<int32_t>(entries->size()) - 1;
}

void CPreferences::RemoveListFolder(int32_t group, int32_t index, int32_t list)
{
    CMutexProtector lock(fLock.get());
    FolderList* entries = ListOf(group, list);
    if (entries == nullptr)
        return;
    // A negative index empties the whole list; one past the end does nothing.
    if (index < 0)
        entries->clear();
    else if (static_cast<size_t>(index) < entries->size())
        entries->erase(entries->begin() + index);
}

void CPreferences::MoveListFolder(int32_t group, int32_t list, int32_t from, int32_t to)
{
    CMutexProtector lock(fLock.get());
    FolderList* entries = ListOf(group, list);
    if (entries == nullptr || from < 0 || to < 0 || static_cast<size_t>(from) >= entries->size())
        return;
    std::unique_ptr<CFileSpecPersistentMac> entry = std::move((*entries)[static_cast<size_t>(from)]);
    entries->erase(entries->begin() + from);
    // `to` counts positions after the removal: moving 0 to 2 in A B C D first leaves B C D and
    // then gives B C A D. A larger `to` puts the entry at the end.
    size_t at = std::min(static_cast<size_t>(to), entries->size());
    entries->insert(entries->begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

int32_t CPreferences::FindListFolder(int32_t group, CFileSpecPersistentMac& folder, int32_t list)
{
    // A folder that cannot be resolved matches nothing, so the search ends before the lock is
    // taken.
    if (folder.Resolve() != 0)
        return -1;
    CMutexProtector lock(fLock.get());
    FolderList* entries = ListOf(group, list);
    if (entries == nullptr)
        return -1;
    for (size_t i = 0; i < entries->size(); ++i) {
        // No null test is needed, as AddListFolder refuses null folders. Entries that fail to
        // resolve are passed over but stay in the list.
        CFileSpecPersistentMac& entry = *(*entries)[i];
        if (entry.Resolve() == 0 && entry == folder)
            return static_cast<int32_t>(i);
    }
    return -1;
}

size_t CPreferences::GetListFolderCount(int32_t group, int32_t list) const
{
    CMutexProtector lock(fLock.get());
    const FolderList* entries = ListOf(group, list);
    return entries != nullptr ? entries->size() : 0;
}

std::optional<CFileSpecPersistentMac> CPreferences::GetListFolder(int32_t group, int32_t list, size_t index) const
{
    CMutexProtector lock(fLock.get());
    const FolderList* entries = ListOf(group, list);
    if (entries == nullptr || index >= entries->size())
        return std::nullopt;
    return *(*entries)[index];
}

// The callback gets the stored entries themselves, so its changes persist, and it runs with fLock
// held. It must not add, remove or move entries of the visited list, since the reference it was
// given could then dangle.
void CPreferences::VisitListFolders(int32_t group, int32_t list,
                                   const std::function<void(size_t index, CFileSpecPersistentMac& entry)>& visit)
{
    CMutexProtector lock(fLock.get());
    FolderList* entries = ListOf(group, list);
    if (entries == nullptr)
        return;
    for (size_t i = 0; i < entries->size(); ++i)
        visit(i, *(*entries)[i]);
}

// Null folders are dropped here, which lets GetQuickSelectionFolder dereference an entry without a
// test. Duplicates are not looked for.
void CPreferences::AddQuickSelectionFolder(std::unique_ptr<CFileSpecPersistentMac> folder)
{
    if (!folder)
        return;
    CMutexProtector lock(fLock.get());
    fQuickSelection.push_back(std::move(folder));
}

void CPreferences::RemoveQuickSelectionFolder(size_t index)
{
    CMutexProtector lock(fLock.get());
    if (index < fQuickSelection.size())
        fQuickSelection.erase(fQuickSelection.begin() + static_cast<std::ptrdiff_t>(index));
}

size_t CPreferences::GetQuickSelectionCount() const
{
    CMutexProtector lock(fLock.get());
    return fQuickSelection.size();
}

std::optional<CFileSpecPersistentMac> CPreferences::GetQuickSelectionFolder(size_t index) const
{
    CMutexProtector lock(fLock.get());
    if (index >= fQuickSelection.size())
        return std::nullopt;
    return *fQuickSelection[index];
}

// Without the key fJobName stays as it was; CPreferences::ReadKeys takes an empty name to mean
// that there is none.
int16_t COldScan3fPrefReader::ReadKeys(CKeyCoder& coder)
{
    if (coder.HasKey("JobName"))
        fJobName = coder.GetUString("JobName");
    return 0;
}

// Writes nothing and reports success, as this record is only a source for reading.
int16_t COldScan3fPrefReader::WriteKeys(CKeyCoder&)
{
    return 0;
}

// The returned pointer shares ownership, so the object stays alive for its caller even when
// SetPreferences puts another in its place.
std::shared_ptr<CPreferences> GetPreferences()
{
    return PreferencesPointer().Get();
}

void SetPreferences(std::shared_ptr<CPreferences> preferences)
{
    PreferencesPointer().Set(std::move(preferences));
}
