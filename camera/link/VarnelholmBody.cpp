// Body settings on the classic link: the mirror of the camera body, reading its settings and
// capabilities from the camera-body page (0x25) and the capture page, writing changes back
// under a write mask, the body catalogue of data channel 82 and the body type.
#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/CatalogueData.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "camera/link/CameraValueCodes.h"
#include "camera/link/LinkCamera.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawTiffHeader.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Gate for the settings trace: the mirror's setters, the event update and the synchronisation log
// only while this debug key is set.
bool Synch()
{
    return IsDebugKeySet("SynchCamera");
}

char Flag(bool value)
{
    return value ? 'T' : 'F';
}

// Aperture and shutter travel as one 32-bit fraction, numerator in the upper half and denominator
// in the lower: 8u << 16 | 1 is 8/1, 1u << 16 | 250 is 1/250. A zero denominator mostly means that
// no value is known.
uint32_t Numerator(uint32_t fraction)
{
    return fraction >> 16;
}

uint32_t Denominator(uint32_t fraction)
{
    return fraction & 0xFFFF;
}

// 1/0 and 3/0 are the two words that count as shutter values in spite of their zero denominator;
// the read-back in SynchronizeWithCamera would otherwise refuse them when the host holds a valid
// shutter.
bool IsSpecialShutter(uint32_t fraction)
{
    return fraction == (1u << 16) || fraction == (3u << 16);
}

// lround ignores the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
int32_t RoundHalfAway(double value)
{
    return static_cast<int32_t>(std::lround(value));
}

// Asks only whether the key exists, so no buffer is passed for its text.
bool HasCalibrationKey(const char* key)
{
    return GetCalibrationText(key, nullptr, 0, nullptr, false);
}

// Settings of the process, shared by all camera objects and guarded by the mutex. A serial of 0 is
// an empty slot, and the catalogue pointer is borrowed, so its owner must keep the data alive
// while cameras use it.
struct sBodySettingsConfig {
    std::mutex mutex;
    uint32_t serials[2] = {0, 0};
    std::function<bool()> controlCamera;
    bool missingLogged = false;
    const sCatalogueData* catalogue = nullptr;
};

// A static inside the function is built on first use, and by one thread only, so it is ready even
// when another static initialiser asks for it.
sBodySettingsConfig& Config()
{
    static sBodySettingsConfig config;
    return config;
}

/// The "ControlCamera" preference; false (and logged once) while nothing provides it.
bool ControlCamera()
{
    sBodySettingsConfig& config = Config();
    std::function<bool()> source;
    {
        // The source is copied under the lock and called after its release: the mutex is not
        // recursive, so a callback that came back to these settings would otherwise block itself.
        std::lock_guard<std::mutex> lock(config.mutex);
        source = config.controlCamera;
        if (!source && !config.missingLogged) {
            config.missingLogged = true;
            DebugLog("ControlCamera: no preference store yet, the host does not write aperture and shutter");
        }
    }
    return source ? source() : false;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void AppendText(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendText(char* text, size_t size, const char* format, ...)
{
    // Writing starts at the terminator already in the buffer, so the text must be a valid string
    // before the first call. A full buffer is left alone, and text that does not fit is cut with
    // its terminator kept.
    size_t used = std::strlen(text);
    if (used + 1 >= size)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, size - used, format, arguments);
    va_end(arguments);
}

// Write-mask bits for WriteCameraSetting; the mask tells the camera which fields of the page to
// take. SynchronizeWithCamera uses other bits for the same two values, 0x8000 for aperture and
// 0x4000 for shutter.
constexpr uint32_t kMaskBodyIndex = 0x1;
constexpr uint32_t kMaskAperture = 0x2;
constexpr uint32_t kMaskShutter = 0x4;

}  // namespace

/// The catalogue the body and adapter texts of the camera are matched against.
const sCatalogueData& BodyData()
{
    // The lock covers only the choice of pointer. The reference is used after it is released, so a
    // catalogue set from outside must outlive its readers.
    std::lock_guard<std::mutex> lock(Config().mutex);
    return Config().catalogue != nullptr ? *Config().catalogue : GetCatalogueData();
}

// The mirror.

sCameraBodyState::sCameraBodyState()
{
    // A new mirror ends at 99, the code BodyCodeOfEntry gives for a body it cannot match, whereas
    // Reset leaves 143.
    SetType(143);
    type = 99;
}

// 255 marks a mode as unset, because 0 can be a real mode; ranges, step and EV adjust use 0. In
// the symbols, entries 5, 6 and 8 are numbers and get 255, the others are flags and get 0.
void sCameraBodyState::ResetModes()
{
    exposureMode = 255;
    exposureModeRange = 0;
    mirrorPosition = 255;
    step = 0;
    lightmeterMode = 255;
    lightmeterModeRange = 0;
    focusMode = 255;
    evAdjust = 0;
    const uint8_t unset[9] = {0, 0, 0, 0, 0, 255, 255, 0, 255};
    std::memcpy(symbols, unset, sizeof symbols);
}

// Only the type and the modes go back; battery, ISO, colour and temperature values keep what was
// last set.
void sCameraBodyState::Reset()
{
    SetType(143);
    ResetModes();
}

// Makes one setter per field: it logs the call under its own name, then stores the value. The
// format must suit the type after promotion to int or double, since the value passes through a
// variadic call.
#define LG_BODY_SETTER(name, field, type, format)        \
    void sCameraBodyState::name(type value)              \
    {                                                    \
        if (Synch())                                     \
            DebugLog(#name "(" format ")", value);       \
        field = value;                                   \
    }

LG_BODY_SETTER(SetType, type, uint32_t, "%u")
LG_BODY_SETTER(SetRoduduedState, tetheredState, uint8_t, "%d")
LG_BODY_SETTER(SetButtonState, buttonState, uint8_t, "%d")
LG_BODY_SETTER(SetBatteryState, batteryState, uint8_t, "%d")
LG_BODY_SETTER(SetErrorNo, errorNo, uint16_t, "%d")
LG_BODY_SETTER(SetIso, iso, uint16_t, "%d")
LG_BODY_SETTER(SetColorTemp, colorTemp, uint16_t, "%d")
LG_BODY_SETTER(SetColorTint, colorTint, int16_t, "%d")
LG_BODY_SETTER(SetTemperature, temperature, uint16_t, "%d")
LG_BODY_SETTER(SetExposureMode, exposureMode, int32_t, "%d")
LG_BODY_SETTER(SetExposureModeRange, exposureModeRange, int32_t, "%d")
LG_BODY_SETTER(SetMirroPosition, mirrorPosition, int32_t, "%d")
LG_BODY_SETTER(SetStep, step, int32_t, "%d")
LG_BODY_SETTER(SetLightmeterMode, lightmeterMode, int32_t, "%d")
LG_BODY_SETTER(SetLightmeterModeRange, lightmeterModeRange, int32_t, "%d")
LG_BODY_SETTER(SetFocusMode, focusMode, int32_t, "%d")
LG_BODY_SETTER(SetEvAdjust, evAdjust, double, "%.1f")

#undef LG_BODY_SETTER

void sCameraBodyState::SetHSymbols(const uint8_t values[9])
{
    // The caller must supply nine bytes: entries 0 to 4 and 7 are logged as T or F, entries 5, 6
    // and 8 as numbers.
    if (Synch())
        DebugLog("SetHSymbols(%c %c %c %c %c %d %d %c %d)", Flag(values[0] != 0), Flag(values[1] != 0),
                 Flag(values[2] != 0), Flag(values[3] != 0), Flag(values[4] != 0), values[5], values[6],
                 Flag(values[7] != 0), values[8]);
    std::memcpy(symbols, values, sizeof symbols);
}

// Settings of the process.

void CVarnelholmHW::SetCalibrationSerials(uint32_t first, uint32_t second)
{
    // Both serials change under one lock, so InCalibrationMode cannot see a new first one with an
    // old second one.
    std::lock_guard<std::mutex> lock(Config().mutex);
    Config().serials[0] = first;
    Config().serials[1] = second;
}

// Keeps the pointer, not a copy; null brings back the catalogue from GetCatalogueData.
void CVarnelholmHW::SetBodyCatalogueData(const sCatalogueData* data)
{
    std::lock_guard<std::mutex> lock(Config().mutex);
    Config().catalogue = data;
}

// An empty function is allowed and makes ControlCamera answer false again.
void CVarnelholmHW::SetControlCameraSource(std::function<bool()> source)
{
    std::lock_guard<std::mutex> lock(Config().mutex);
    Config().controlCamera = std::move(source);
}

// A listed serial number turns calibration on unless the key NOCALIBR exists; for other cameras it
// is off unless CALIBR exists. Serial 0 is excluded first, since it would match an empty slot and
// make an unidentified camera look listed.
bool CVarnelholmHW::InCalibrationMode()
{
    uint32_t serial = identity_.serialNumber;
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(Config().mutex);
        listed = serial != 0 && (serial == Config().serials[0] || serial == Config().serials[1]);
    }
    return listed ? !HasCalibrationKey("NOCALIBR") : HasCalibrationKey("CALIBR");
}

// Page helpers.

int CVarnelholmHW::ReadBodyPage(CModePageCameraBody2& page)
{
    // The page is usable only after a result of 0; on an error it goes back to the caller without
    // the length check below.
    int result = ReadModePage(page, 0x25);
    if (result != 0)
        return result;
    // A body whose firmware makes a shorter page than the fixed one: what it did not send
    // is not read as settings.
    const uint8_t* bytes = page.GetBuffer();
    // Bytes 0 and 1 hold a little-endian length that leaves out 8 bytes: 0x68 0x00 gives 104 + 8 =
    // 112. The page is only ever shortened, and a length under 12 is ignored as no plausible page.
    uint32_t sent = bytes != nullptr ? bytes[0] + 256u * bytes[1] + 8 : 0;
    if (sent >= 12 && sent < page.GetTransferLength())
        page.Reserve(sent);
    return 0;
}

// The mask is part of the page, so a page just read can be sent back with one field changed.
// Several callers write a mask such as 8, 0x20, 0x38 or 0x1000 without changing a field and then
// read the page again for the values.
int CVarnelholmHW::WriteBodyPage(CModePageCameraBody2& page, uint32_t mask)
{
    page.SetWriteMask(mask);
    return WriteModePage(page, 0x25, false);
}

// The white-balance flag survives the clearing, because the synchronisation neither reads nor
// writes white balance and so has not dealt with it.
void CVarnelholmHW::ClearChangeFlags()
{
    settingsChanged_ = false;
    uint8_t whiteBalance = changed_.whiteBalance;
    changed_ = sChangeFlags{};
    changed_.whiteBalance = whiteBalance;
}

// Events.

bool CVarnelholmHW::GetCameraEventSupport(int level)
{
    // Decides whether settings go through the event path. Levels 0 and 1 need feature 0x2000, body
    // type 143 and a suitable body version; level 2 adds feature 0x4000; higher levels add 0x8000
    // and a version above 0x20000. A version that fails also drops a pending settings change.
    if (!SupportsFeature(0x2000) || body_.type != 143)
        return false;
    bool versionOk = false;
    if (houseCode_ == 144) {
        versionOk = bodyVersion_ > 0xFFFF;
    } else {
        // Only the low 23 bits are compared. Versions 0x10100 to 0x6FFFF and from 0x90300 up pass,
        // so 0x70000 to 0x902FF is a gap. House code 144 never gets here and needs just 0x10000 or
        // more on the whole word.
        uint32_t version = bodyVersion_ & 0x7FFFFF;
        versionOk = houseCode_ >= 100 && houseCode_ <= 200 &&
                    ((version >= 0x10100 && version < 0x70000) || version > 0x902FF);
    }
    if (!versionOk) {
        settingsChanged_ = false;
        return false;
    }
    if (level <= 1)
        return true;
    if (level == 2)
        return SupportsFeature(0x4000);
    return SupportsFeature(0x4000) && SupportsFeature(0x8000) && bodyVersion_ > 0x20000;
}

void CVarnelholmHW::UpdateHCameraEvents(const CModePageCameraBody2& page)
{
    // Flags are only added here, so changes from several page reads pile up until
    // SynchronizeWithCamera takes them. Without event support the page's bits count as zero.
    uint32_t events = GetCameraEventSupport(0) ? page.GetEventBits() : 0;
    if (Synch())
        DebugLog("UpdateHCameraEvents() 0x%08x", events);
    // The order of this table is the bit order of the event word: bit 0 is the exposure mode, bit
    // 2 the aperture, bit 10 the step. The mask 0x6EF below is all eleven bits without 4 and 8.
    uint8_t* flags[11] = {&changed_.exposureMode, &changed_.shutter,  &changed_.aperture,        &changed_.iso,
                          &changed_.whiteBalance, &changed_.lightmeter, &changed_.evAdjust,      &changed_.focusMode,
                          &changed_.lightmeterRange, &changed_.mirror, &changed_.step};
    for (int bit = 0; bit < 11; ++bit)
        if ((events >> bit) & 1)
            *flags[bit] = 1;
    // White balance and the light-meter range alone are no change of the settings.
    if ((events & 0x6EF) != 0)
        settingsChanged_ = true;
}

// Synchronisation.

bool CVarnelholmHW::SynchronizeWithCamera(int& result, int what)
{
    // The index is the job code. 0 to 7, 10 and 11 send one setting, 8 takes over the camera's
    // changes, 9 forgets the camera's values and 12 takes over everything. True means the event
    // path did the job and result holds its outcome; on false the callers fall back to the classic
    // path.
    static const char* const kNames[13] = {"Aperture", "Shutter", "Exposure", "ISO", "WB", "Lightmeter", "EVAdjust",
                                           "AutoFocus", "Camera", "NoCamera", "CameraStep", "Mirror", "All"};
    char text[256] = {};
    bool done = false;
    // Job 9 needs no event support, since it sends nothing to the camera.
    if (what == 9) {
        done = !settingsChanged_;
    } else {
        if (!GetCameraEventSupport(0)) {
            settingsChanged_ = false;
            if (Synch())
                DebugLog("SynchronizeWithCamera() Done=F %s F", what >= 0 && what <= 12 ? kNames[what] : "?");
            return false;
        }
        // Taking over needs a pending change, while sending a setting counts as done only when
        // none is pending; otherwise the caller repeats the write the classic way.
        done = what == 8 ? settingsChanged_ : !settingsChanged_;
    }
    // The answer is fixed before the page is read, so events that arrive with this read do not
    // alter it; they wait for the next call.
    bool answer = done;
    AppendText(text, sizeof text, "Done=%c ", Flag(done));

    CModePageCameraBody2 page(true);
    // Job 9 leaves result as the caller passed it, and the switch below runs only on 0, so callers
    // must start it at 0.
    if (what != 9) {
        result = ReadBodyPage(page);
        // For a complete take-over the page is read, mask 0x1000 written and the page read again;
        // if that write fails, the first reading serves. The flags are then set by hand, whatever
        // the event bits say, so that the code for job 8 copies each value the camera supports.
        if (what == 12 && result == 0) {
            if (WriteBodyPage(page, 0x1000) == 0)
                result = ReadBodyPage(page);
            changed_.exposureMode = changed_.shutter = changed_.aperture = changed_.iso = 1;
            uint8_t fine = SupportsFeature(0x4000) ? 1 : 0;
            changed_.lightmeter = changed_.evAdjust = changed_.focusMode = fine;
            uint8_t level3 = GetCameraEventSupport(3) ? 1 : 0;
            changed_.lightmeterRange = changed_.mirror = changed_.step = level3;
        } else if (result == 0) {
            UpdateHCameraEvents(page);
        }
    }
    // Job 12 differs only in its preparation; from here on it runs as job 8.
    int step = what == 12 ? 8 : what;
    if (what >= 0 && what <= 12) {
        if (what == 0)
            AppendText(text, sizeof text, "Aperture %d/%d ", Numerator(aperture_), Denominator(aperture_));
        else if (what == 1)
            AppendText(text, sizeof text, "Shutter %d/%d ", Numerator(shutter_), Denominator(shutter_));
        else
            AppendText(text, sizeof text, "%s ", kNames[what]);
    }
    // After a failed read nothing is sent or taken over, and the change flags stay for a later
    // try.
    if (result != 0) {
        answer = false;
    } else {
        CModePageCapture2 capture(SupportsFeature(256));
        switch (step) {
        case 0:
            // Request and value fields get the same fraction. The change flag is then dropped,
            // because the host's value now takes the place of the one the camera announced.
            page.SetApertureRequest(aperture_);
            page.SetAperture(aperture_);
            result = WriteBodyPage(page, 0x8000);
            changed_.aperture = 0;
            break;
        case 1:
            page.SetShutterRequest(shutter_);
            page.SetShutter(shutter_);
            result = WriteBodyPage(page, 0x4000);
            changed_.shutter = 0;
            break;
        case 2:
            page.SetExposureMode(static_cast<uint16_t>(body_.exposureMode));
            result = WriteBodyPage(page, 0x2000);
            changed_.exposureMode = 0;
            break;
        case 3:
            // ISO lives on the capture page 0x23, not on the body page, and its value comes from
            // the camera object instead of the mirror.
            if (PrepareCapturePage(capture)) {
                double iso = camera_ != nullptr ? camera_->GetIso(0) : 0;
                capture.SetIso(static_cast<uint16_t>(RoundHalfAway(iso)));
                result = WriteModePage(capture, 0x23, true);
            }
            changed_.iso = 0;
            break;
        case 4:
            // White balance has nothing to send, and its flag stays set.
            break;
        case 5:
            page.SetLightmeterMode(static_cast<uint32_t>(body_.lightmeterMode));
            result = WriteBodyPage(page, 0x20000);
            changed_.lightmeter = 0;
            break;
        case 6:
            page.SetEvAdjust(body_.evAdjust);
            result = WriteBodyPage(page, 0x40000);
            changed_.evAdjust = 0;
            break;
        case 7:
            page.SetFocusMode(static_cast<uint32_t>(body_.focusMode));
            result = WriteBodyPage(page, 0x80000);
            changed_.focusMode = 0;
            break;
        case 10:
            page.SetStep(static_cast<uint16_t>(body_.step));
            result = WriteBodyPage(page, 0x200000);
            changed_.step = 0;
            break;
        case 11:
            page.SetMirrorPosition(static_cast<uint16_t>(body_.mirrorPosition));
            result = WriteBodyPage(page, 0x100000);
            changed_.mirror = 0;
            break;
        // Copies only the values whose flag is set, each with its own test for a reading that
        // means nothing, then clears the flags.
        case 8: {
            if (changed_.exposureMode)
                body_.SetExposureMode(page.GetExposureMode());
            if (changed_.shutter) {
                uint32_t value = page.GetShutter();
                // A reading with a zero denominator must not wipe out a valid host shutter: with a
                // valid value in shutter_, 0/0 is ignored, but 1/0 and 3/0 are taken. If shutter_
                // is not valid, any reading replaces it.
                if (!IsValidExposureTime(shutter_) || IsSpecialShutter(value) || Denominator(value) != 0) {
                    shutter_ = value;
                    if (camera_ != nullptr)
                        camera_->SetCameraShutterValue(value, "SynchronizeWithCamera");
                }
            }
            if (changed_.aperture) {
                uint32_t value = page.GetAperture();
                // An aperture without denominator replaces only one that has none either, so a
                // body that briefly reports nothing does not erase the known value.
                if (Denominator(value) != 0 || Denominator(aperture_) == 0) {
                    aperture_ = value;
                    if (camera_ != nullptr)
                        camera_->SetCameraApertureValue(value, "SynchronizeWithCamera");
                }
            }
            if (changed_.iso && PrepareCapturePage(capture) && camera_ != nullptr)
                camera_->SetISOValue("SynchronizeWithCamera", capture.GetIso());
            // Has guards against a page ReadBodyPage has shortened, and 255 means the body reports
            // no mode.
            if (changed_.lightmeter && page.Has(104, 4) && page.GetLightmeterMode() != 255)
                body_.SetLightmeterMode(static_cast<int32_t>(page.GetLightmeterMode()));
            // A value above 10 is taken as no real adjustment and leaves the mirror as it is.
            if (changed_.evAdjust && page.GetEvAdjust() <= 10.0)
                body_.SetEvAdjust(page.GetEvAdjust());
            if (systemStatusMode_ <= 0 && changed_.focusMode && page.Has(108, 4) && page.GetFocusMode() != 255) {
                uint32_t mode = page.GetFocusMode();
                // While bit 0 of the word is clear, the reported mode is added together with the
                // three lowest bits: mode 4 gives 0x10 | 7 = 0x17. Bit 0 is then set, so this
                // happens once until the word is read anew. The limit of 32 keeps the shift
                // defined.
                if ((focusModeWord_ & 1) == 0 && mode < 32)
                    focusModeWord_ |= (1u << mode) | 7u;
                body_.SetFocusMode(static_cast<int32_t>(mode));
            }
            uint16_t range = page.GetBodyWord112();
            // The range counts only with bit 7 set; without it the old range stays.
            if (changed_.lightmeterRange && (range & 0x80) != 0)
                body_.SetLightmeterModeRange(range);
            if (changed_.mirror && page.Has(114, 3) && page.GetMirrorPosition() != 255)
                body_.SetMirroPosition(page.GetMirrorPosition());
            if (changed_.step && page.GetStep() != 0)
                body_.SetStep(page.GetStep());
            ClearChangeFlags();
            break;
        }
        case 9:
            // Zero fractions tell the camera object that aperture and shutter are unknown, and the
            // mirror returns to its reset state.
            if (camera_ != nullptr) {
                camera_->SetCameraShutterValue(0, "SynchronizeWithCamera");
                camera_->SetCameraApertureValue(0, "SynchronizeWithCamera");
            }
            body_.Reset();
            ClearChangeFlags();
            break;
        default:
            break;
        }
    }
    if (result != 0)
        AppendText(text, sizeof text, "%d ", result);
    // If the back was initialised or its setup changed, taking over single values is not enough:
    // false sends ReadDisplaySetup on to its full read.
    if (step == 8 && (state_.remoteSetupChanged != 0 || cameraSetupChanged_ || backInitialized_))
        answer = false;
    if (Synch())
        DebugLog("SynchronizeWithCamera() %s%c", text, Flag(answer));
    return answer;
}

// Reading the settings.

const uint8_t* CVarnelholmHW::GetAdapterEntry(uint32_t index) const
{
    // The catalogue holds the adapters first and the bodies behind them. The pointer goes into
    // that array and is valid until the catalogue is loaded again; an index out of range gives
    // null.
    if (index >= adapterCount_)
        return nullptr;
    return catalogue_.data() + size_t{index} * kBodyEntrySize;
}

const uint8_t* CVarnelholmHW::GetBodyEntry(uint32_t index) const
{
    if (index >= bodyCount_)
        return nullptr;
    // Bodies start after the adapters: with 3 adapters, body 2 is entry 5.
    return catalogue_.data() + (size_t{adapterCount_} + index) * kBodyEntrySize;
}

int32_t CVarnelholmHW::BodyCodeOfEntry(const uint8_t* entry) const
{
    // Null is accepted, so an index from the camera can go through GetBodyEntry straight into this
    // method; it ends as 99, no known body.
    if (entry == nullptr)
        return 99;
    // One byte more than the 32 of each text field, so a field filled to the end still has a
    // terminator.
    char make[33] = {};
    char model[33] = {};
    std::memcpy(make, entry + 2, 32);
    std::memcpy(model, entry + 34, 32);
    const sCatalogueData& data = BodyData();
    // Code 250 is tried first, then 201 down to 100, and the first match wins. Where texts fit
    // several codes, the higher one is therefore chosen.
    if (MatchesBodyCode(data, 250, make, model))
        return 250;
    for (int32_t code = 201; code >= 100; --code)
        if (MatchesBodyCode(data, code, make, model))
            return code;
    return 99;
}

// Matches the texts of each entry anew and returns the first index, or -1. Asking for 99 would
// find the first entry that matches no known body, so callers rule out 99 beforehand.
int32_t CVarnelholmHW::FindBody(int32_t code) const
{
    for (uint32_t i = 0; i < bodyCount_; ++i)
        if (BodyCodeOfEntry(GetBodyEntry(i)) == code)
            return static_cast<int32_t>(i);
    return -1;
}

// Reads the adapter and body entries through data channel 82 into one array of equal entries.
// Counts above 99 adapters or 499 bodies give -4 before anything is read.
int CVarnelholmHW::LoadBodyCatalogue(uint32_t adapters, uint32_t bodies)
{
    // The counts come from the camera: they size the read.
    if (adapters > 99 || bodies > 499)
        return -4;
    bool wide = generation_ == 4 || identity_.firmwareVersion > 133;
    uint32_t entrySize = wide ? kBodyEntrySize : 72;
    uint32_t count = adapters + bodies;
    // The total is rounded up to whole 512-byte blocks and read in pieces of at most 1024: 23
    // entries of 72 bytes are 1656, rounded to 2048, so two reads.
    uint32_t total = RoundUpToMultiple(count * entrySize, 512);
    std::vector<uint8_t> raw(total, 0);
    for (uint32_t done = 0; done < total; done += 1024) {
        uint32_t piece = std::min<uint32_t>(1024, total - done);
        int result = ReadDataChannel(82, raw.data() + done, piece, done);
        if (result != 0)
            return result;
    }
    // Built apart and moved in at the end, together with the counts, so a failed read leaves the
    // old catalogue and its counts matching.
    std::vector<uint8_t> entries(size_t{count} * kBodyEntrySize, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* from = raw.data() + size_t{i} * entrySize;
        uint8_t* to = entries.data() + size_t{i} * kBodyEntrySize;
        if (wide) {
            std::memcpy(to, from, kBodyEntrySize);
        } else {
            // The short entry has the same first 66 bytes, the two leading bytes and both texts,
            // but its flags at 68. They move to 84, where SelectBodyType looks; the bytes between
            // stay zero.
            std::memcpy(to, from, 66);
            std::memcpy(to + 84, from + 68, 4);
        }
    }
    catalogue_ = std::move(entries);
    adapterCount_ = adapters;
    bodyCount_ = bodies;
    return 0;
}

// Changes the type in the mirror and marks the settings invalid; nothing is sent to the camera
// here. The house code follows the type until ReadCameraSettings learns a better one.
void CVarnelholmHW::ApplyBodyType(int32_t code)
{
    if (code == 126 && HasCalibrationKey("CAMERABODYBLACKBOX"))
        code = 250;
    uint32_t old = body_.type;
    body_.SetType(static_cast<uint32_t>(code));
    houseCode_ = code;
    bodySettingsValid_ = 0;
    // Zero capabilities make the next WriteCameraSetting announce the body again and reread its
    // ranges, even if the camera's page already shows that type.
    if (code != 250)
        cCap_ = 0;
    // The adapter values are reset only on entering 250, so setting 250 once more keeps them.
    if (code == 250 && old != 250) {
        adapterBytes_[0] = adapterBytes_[1] = 0;
        adapterOffset_ = 0;
    }
}

int CVarnelholmHW::ReadCameraSettings()
{
    // Reads in a fixed order: page, catalogue, adapter and body type, then lens capabilities,
    // since each step needs the one before. Aperture and shutter follow for cameras without
    // events.
    CModePageCameraBody2 page(false);
    int result = ReadBodyPage(page);
    if (result != 0) {
        bodySettingsValid_ = 0;
        return result;
    }
    // The catalogue is read once and kept. If it stays empty, the indexes of the page have no
    // meaning: the settings are marked invalid, but the method still returns 0.
    if (catalogue_.empty())
        LoadBodyCatalogue(page.GetAdapterListCount(), page.GetBodyListCount());
    if (catalogue_.empty()) {
        bodySettingsValid_ = 0;
        return 0;
    }
    adapterCode_ = 0;
    if (const uint8_t* adapter = GetAdapterEntry(page.GetAdapterIndex())) {
        char make[33] = {};
        char model[33] = {};
        std::memcpy(make, adapter + 2, 32);
        std::memcpy(model, adapter + 34, 32);
        // Codes 1 to 11 are tried upwards and the first match ends the loop; 0 remains when no
        // adapter text fits.
        for (uint32_t code = 1; code <= 11 && adapterCode_ == 0; ++code)
            if (MatchesAdapterType(BodyData(), static_cast<int32_t>(code), make, model))
                adapterCode_ = code;
    }
    ApplyBodyType(BodyCodeOfEntry(GetBodyEntry(page.GetBodyType())));

    if (body_.type != 99 && body_.type != 250 && !InCalibrationMode()) {
        ReadLensCapabilities(page);
        // With event support these two values arrive through SynchronizeWithCamera, so they must
        // not be zeroed here.
        if (!GetCameraEventSupport(0)) {
            aperture_ = shutter_ = 0;
            if ((cCap_ & 0x6000) != 0) {
                // Capability bits 13 and 14 say that aperture and shutter can be read. Shifted by
                // 10 they become mask bits 8 and 0x10, so only the readable values are asked for:
                // 0x2000 gives 8, 0x6000 gives 0x18.
                WriteBodyPage(page, (cCap_ >> 10) & 0x18);
                ReadBodyPage(page);
                if ((cCap_ >> 13) & 1)
                    aperture_ = page.GetAperture();
                if ((cCap_ >> 14) & 1)
                    shutter_ = page.GetShutter();
            } else if (ControlCamera() && camera_ != nullptr) {
                aperture_ = camera_->GetAperture();
                shutter_ = camera_->GetShutter();
            }
        }
    }
    char text[200] = {};
    std::snprintf(text, sizeof text, "ReadCameraSettings() Body=%d A=%u/%u S=%u/%u", body_.type, Numerator(aperture_),
                  Denominator(aperture_), Numerator(shutter_), Denominator(shutter_));
    if (body_.type == 143) {
        CModePageI2Crelay2 relay(false);
        if (ReadModePage(relay, 0x2D) == 0) {
            // GetCameraEventSupport judges by this version and the house code. If the relay page
            // names no known body, the house code set by ApplyBodyType stays.
            bodyVersion_ = relay.GetBodyFeatureWord();
            int32_t house = BodyIdToBodyCode(relay.GetBodyCode());
            if (house != 99)
                houseCode_ = house;
        }
        AppendText(text, sizeof text, " Bv=0x%x House=%d", bodyVersion_, houseCode_);
    }
    DebugTrace("%s", text);
    bodySettingsValid_ = 1;
    return 0;
}

bool CVarnelholmHW::ReadLensCapabilities(CModePageCameraBody2& page)
{
    // While live video runs, or less than 5000 after its start by Now(), the lens may report
    // nothing, so empty ranges are not allowed to replace known ones.
    bool checkFirst = liveVideoRunning_ || (liveVideoStartTime_ != 0 && Now() - liveVideoStartTime_ < 5000);
    // Mask 0x20 goes out before the page is read again, and the lens ranges are taken from that
    // second reading.
    WriteBodyPage(page, 0x20);
    ReadBodyPage(page);
    uint32_t ranges[6] = {};
    page.GetLensRanges(ranges);
    // Ranges are taken when live video is no concern, when the reading has a lower aperture, or
    // when none is known yet. The four capability words are taken in any case.
    bool update = !checkFirst || ranges[0] != 0 || apertureRange_[0] == 0;
    cCap_ = page.GetCapabilities(0);
    lvCap_ = page.GetCapabilities(1);
    mCap_ = page.GetCapabilities(2);
    focusModeWord_ = page.GetCapabilities(3);
    if (update) {
        if (!SupportsFeature(0x10000))
            focusModeWord_ = 0;
        apertureRange_[0] = ranges[0];
        apertureRange_[1] = ranges[1];
        shutterRange_[0] = ranges[2];
        shutterRange_[1] = ranges[3];
        focusRange_[0] = ranges[4];
        focusRange_[1] = ranges[5];
    }
    auto range = [](const uint32_t r[2]) {
        char part[64];
        std::snprintf(part, sizeof part, "%d/%d .. %d/%d", Numerator(r[0]), Denominator(r[0]), Numerator(r[1]),
                      Denominator(r[1]));
        return std::string(part);
    };
    DebugTrace("ReadLensCapabilities() update=%c cCap=0x%x lvCap=0x%x mCap=0x%x A[%s] S[%s] F[%s]", Flag(update),
               cCap_, lvCap_, mCap_, range(apertureRange_).c_str(), range(shutterRange_).c_str(),
               range(focusRange_).c_str());

    // A limit with a zero on either side is no usable bound. The steps below replace it, so that
    // the later clamping works with real fractions.
    auto invalid = [](uint32_t f) { return Numerator(f) == 0 || Denominator(f) == 0; };
    // Without a lower aperture the current one is asked for with mask 8, and 8/1 is used if that
    // is empty too. A missing upper limit then takes the same value, which leaves a range of one
    // aperture.
    if (invalid(apertureRange_[0])) {
        WriteBodyPage(page, 8);
        ReadBodyPage(page);
        uint32_t current = page.GetAperture();
        apertureRange_[0] = invalid(current) ? 8u << 16 | 1u : current;
        if (invalid(apertureRange_[1]))
            apertureRange_[1] = apertureRange_[0];
    } else if (invalid(apertureRange_[1])) {
        apertureRange_[1] = 8u << 16 | 1u;
    }
    // Missing shutter limits become 1/250 at the lower end and 32/1 at the upper.
    if (invalid(shutterRange_[1]))
        shutterRange_[1] = 32u << 16 | 1u;
    if (invalid(shutterRange_[0]))
        shutterRange_[0] = 1u << 16 | 250u;
    return true;
}

int CVarnelholmHW::ReadDisplaySetup()
{
    // Remembered now because the flag is cleared further down, while the last step still needs it.
    bool wasInit = backInitialized_;
    int result = 0;
    // If the pending changes could be taken over through events, the whole reading below is not
    // needed.
    if (SynchronizeWithCamera(result, 8))
        return result;
    result = ReadCameraSettings();
    if (result != 0)
        return result;
    if (body_.type == 99)
        return 0;
    CModePageCapture2 capture(SupportsFeature(256));
    result = ReadModePage(capture, 0x23);
    if (result != 0)
        return result;
    if (camera_ != nullptr)
        camera_->SetISOValue("ReadDisplaySetup", capture.GetIso());
    capture_.maximumIso = capture.GetMaximumIso();
    capture_.isoExtensionFactor = capture.GetIsoExtensionFactor();
    capture_.captureValue = capture.GetSkipVerticalShift();
    if (camera_ != nullptr)
        camera_->SetCameraTypeValue(static_cast<int32_t>(body_.type), "ReadDisplaySetup");
    // Makes the change known to others before the two flags that caused it are cleared.
    if (backInitialized_ || cameraSetupChanged_)
        state_.remoteSetupChanged = 1;
    bool initialised = backInitialized_;
    if (initialised) {
        DebugTrace("ReadDisplaySetup() back initialized Iso=%d[%d .. %d]", capture.GetIso(), capture_.maximumIso,
                   capture_.maximumIso * capture_.isoExtensionFactor);
        DebugTrace("Capabilities cCap=0x%x lvCap=0x%x mCap=0x%x", cCap_, lvCap_, mCap_);
        backInitialized_ = false;
        cameraSetupChanged_ = false;
    }
    // In the capability word, bits 9 and 10 mean aperture and shutter can be written, bits 13 and
    // 14 that they can be read. The host writes only if the preference allows it too.
    bool control = ControlCamera();
    bool writeA = control && ((cCap_ >> 9) & 1);
    bool writeS = control && ((cCap_ >> 10) & 1);
    bool apertureKnown = ((cCap_ >> 13) & 1) && Denominator(aperture_) != 0;
    bool report = false;
    // Three cases follow: the body reports both values; it has no readable shutter but bit 12, so
    // the shutter comes from the exposure time; or neither applies and a freshly initialised back
    // gets the host's values.
    if (((cCap_ >> 14) & 1) && apertureKnown && Denominator(shutter_) != 0) {
        report = true;
    } else if (((cCap_ >> 14) & 1) == 0 && ((cCap_ >> 12) & 1)) {
        if (!apertureKnown && initialised && camera_ != nullptr)
            aperture_ = camera_->GetAperture();
        if (initialised)
            SetExposureTime(capture.GetExposureTime());
        if (body_.type == 116) {
            // This body keeps the host's shutter; without a camera object there is none.
            if (initialised && camera_ != nullptr)
                shutter_ = camera_->GetShutter();
            report = !initialised || camera_ != nullptr;
        } else {
            // The exposure time is in milliseconds and is divided to seconds before it becomes a
            // fraction.
            shutter_ = SecondsToExposureFraction(capture_.exposureTime / 1000.0);
            report = true;
        }
    } else if (initialised) {
        if (camera_ != nullptr) {
            aperture_ = camera_->GetAperture();
            shutter_ = camera_->GetShutter();
        }
        // After an initialisation the back has lost the host's values, so they are written
        // wherever the body accepts them, even without the preference.
        writeA = (cCap_ >> 9) & 1;
        writeS = (cCap_ >> 10) & 1;
    }
    bool forced = false;
    if (report) {
        // When the host is the one that writes the aperture, the camera's value is not passed to
        // the camera object, as it would replace the host's choice; after an initialisation it is
        // passed on anyway.
        if ((initialised || !writeA) && camera_ != nullptr)
            camera_->SetCameraApertureValue(aperture_, "ReadDisplaySetup");
        if (!initialised && writeS) {
            result = WriteCameraSetting(true);
            // This write sends the aperture along with the shutter, so the general write below
            // must not run a second time.
            forced = true;
        } else if (camera_ != nullptr) {
            camera_->SetCameraShutterValue(shutter_, "ReadDisplaySetup");
        }
    }
    if (!forced && (writeA || writeS))
        result = WriteCameraSetting(true);
    // The fraction becomes milliseconds with a floor of 125: 2/1 gives 2000, 1/250 gives 4 and is
    // raised to 125. Without a denominator 125 is used directly.
    if (Denominator(shutter_) != 0)
        SetExposureTime(static_cast<uint32_t>(
            std::max<int64_t>(125, std::llround(Numerator(shutter_) * 1000.0 / Denominator(shutter_)))));
    else
        SetExposureTime(125);
    if (wasInit) {
        int synch = 0;
        // After an initialisation all settings are fetched once more; this runs last, and its
        // outcome does not affect the result.
        SynchronizeWithCamera(synch, 12);
    }
    return result;
}

// Writing the settings.

int CVarnelholmHW::WriteCameraSetting(bool force)
{
    // Sends body type, aperture and shutter the classic way. If bit 1 of the status flags is clear
    // nothing is sent, and the method returns 0 as for success.
    uint32_t flags = 0;
    int result = ReadStatusFlags(100, &flags, nullptr);
    if (result != 0 || (flags & 2) == 0)
        return result;
    // Until ReadDisplaySetup has dealt with an initialised back, only forced writes go through.
    if (!force && backInitialized_)
        return 0;
    CModePageCameraBody2 page(true);
    // The settings count as invalid while they are being reread; the old mark comes back only if
    // the body on the page turns out to be the one in the mirror.
    uint8_t wasValid = bodySettingsValid_;
    bodySettingsValid_ = 0;
    result = ReadBodyPage(page);
    if (result != 0)
        return result;
    if (catalogue_.empty() && LoadBodyCatalogue(page.GetAdapterListCount(), page.GetBodyListCount()) != 0)
        return -1;
    adapterCode_ = 0;
    if (const uint8_t* adapter = GetAdapterEntry(page.GetAdapterIndex())) {
        char make[33] = {};
        char model[33] = {};
        std::memcpy(make, adapter + 2, 32);
        std::memcpy(model, adapter + 34, 32);
        for (uint32_t code = 1; code <= 11 && adapterCode_ == 0; ++code)
            if (MatchesAdapterType(BodyData(), static_cast<int32_t>(code), make, model))
                adapterCode_ = code;
    }
    if (InCalibrationMode())
        body_.SetType(250);

    int32_t pageCode = BodyCodeOfEntry(GetBodyEntry(page.GetBodyType()));
    // Nothing needs announcing when the camera already shows this body and its capabilities are
    // known. Otherwise the body's catalogue index is written and the capabilities are read anew.
    if (static_cast<int32_t>(body_.type) == pageCode && cCap_ != 0) {
        bodySettingsValid_ = wasValid;
    } else if (body_.type != 99) {
        int32_t index = FindBody(static_cast<int32_t>(body_.type));
        if (index >= 0) {
            page.SetBodyType(static_cast<uint16_t>(index));
            result = WriteBodyPage(page, kMaskBodyIndex);
            bodySettingsValid_ = 1;
            // With 250 no aperture or shutter is set, so the work ends with the body index.
            if (body_.type == 250)
                return result;
            // 0x38 joins the masks 8, 0x10 and 0x20 used elsewhere for aperture, shutter and lens
            // ranges, so one write asks for all three.
            WriteBodyPage(page, 0x38);
            ReadBodyPage(page);
            ReadLensCapabilities(page);
        }
    }
    if (body_.type != 99 && body_.type != 250) {
        // Limited before sending, so the mirror holds the value the page carries; the ranges may
        // just have changed with the body.
        aperture_ = clamp(apertureRange_[0], apertureRange_[1], aperture_);
        shutter_ = clamp(shutterRange_[0], shutterRange_[1], shutter_);
    }
    // Without control over the camera the writable fields are still sent, but as 0. Live video
    // always sends the real values.
    bool sendValues = liveVideoRunning_ || ControlCamera();
    char text[100] = {};
    uint32_t mask = 0;
    if (GetCameraEventSupport(0)) {
        // With event support the single settings go through SynchronizeWithCamera; only the
        // aperture during live video is still written here, if the body accepts it.
        if (!liveVideoRunning_ || ((cCap_ >> 9) & 1) == 0)
            return 0;
        page.SetApertureRequest(sendValues ? aperture_ : 0);
        page.SetAperture(sendValues ? aperture_ : 0);
        mask = kMaskAperture;
    } else {
        if ((cCap_ >> 9) & 1) {
            uint32_t value = sendValues ? aperture_ : 0;
            page.SetApertureRequest(value);
            page.SetAperture(value);
            AppendText(text, sizeof text, " A=%d/%d", Numerator(value), Denominator(value));
            mask = kMaskAperture;
        }
        if ((cCap_ >> 10) & 1) {
            uint32_t value = sendValues ? shutter_ : 0;
            page.SetShutterRequest(value);
            page.SetShutter(value);
            AppendText(text, sizeof text, " S=%d/%d", Numerator(value), Denominator(value));
            mask |= kMaskShutter;
        }
        // With no writable field the page is not sent at all.
        if (mask == 0)
            return 0;
    }
    if (Synch() && text[0] != 0)
        DebugLog("WriteCameraSetting%s", text);
    return WriteBodyPage(page, mask);
}

int CVarnelholmHW::WriteCameraApertureRational(uint32_t value, bool write)
{
    if (liveVideoRunning_ && IsDebugKeySet("livevideotimer"))
        DebugTrace("CVarnelholmHW::WriteCameraApertureRational(%d/%d %c) Time=%.3f", Numerator(value),
                   Denominator(value), Flag(write), ClockSeconds());
    // Refused before anything changes, so aperture_ keeps its last usable value. Body 250 then
    // returns 0 without storing the value.
    if (Denominator(value) == 0)
        return -4;
    if (body_.type == 250)
        return 0;
    // Stored within the lens range even when write is false, so a caller can set the value now and
    // have it sent with a later write.
    aperture_ = clamp(apertureRange_[0], apertureRange_[1], value);
    if (!write)
        return 0;
    int result = 0;
    // The event path sends aperture_ as stored above; the classic write runs only if that path did
    // not do the job.
    if (SynchronizeWithCamera(result, 0))
        return result;
    return WriteCameraSetting(true);
}

int CVarnelholmHW::WriteCameraShutterRational(uint32_t value)
{
    if (!IsValidExposureTime(value))
        return -4;
    if (body_.type == 250)
        return -1;
    // Stored as given; limiting to the shutter range happens only in WriteCameraSetting.
    shutter_ = value;
    int result = 0;
    if (!SynchronizeWithCamera(result, 1))
        result = WriteCameraSetting(true);
    // The exposure time follows the requested shutter, with the same 125 ms floor: 1/2 gives 500.
    // Values such as 1/0 have no length and leave the exposure time alone.
    if (Denominator(value) != 0)
        SetExposureTime(static_cast<uint32_t>(
            std::max<int64_t>(125, std::llround(Numerator(value) * 1000.0 / Denominator(value)))));
    return result;
}

uint32_t CVarnelholmHW::AdjustCameraAperture(int* limitOut, double factor)
{
    char text[100] = {};
    std::snprintf(text, sizeof text, "AdjustCameraAperture(%.2f)", factor);
    if (factor != 1 && body_.type != 250 && Denominator(aperture_) != 0) {
        // Bit 23 chooses the finer step. Factors strictly between 0.5 and 2 are replaced by a
        // fixed step: 1.41 or 0.71 is a full stop on the f-number, 1.26 or 0.79 about two thirds.
        // Larger changes are used as given.
        bool fine = (cCap_ >> 23) & 1;
        if (factor > 1 && factor < 2)
            factor = fine ? 1.26 : 1.41;
        else if (factor > 0.5 && factor < 1)
            factor = fine ? 0.79 : 0.71;
        double fNumber = Numerator(aperture_) * factor / Denominator(aperture_);
        // The new value is sent in tenths: 8/1 times 1.41 is 11.28, which becomes 113/10.
        // WriteCameraApertureRational then limits it to the lens range.
        uint32_t tenths = static_cast<uint32_t>(std::lround(fNumber * 10)) & 0xFFFF;
        WriteCameraApertureRational(tenths << 16 | 10u, true);
        AppendText(text, sizeof text, " %.2f %d/%d", fNumber, Numerator(aperture_), Denominator(aperture_));
    }
    if (Synch())
        DebugLog("%s", text);
    // Tells the caller whether an end of the range is reached, 1 for the upper and -1 for the
    // lower. If both limits are equal, 1 wins.
    if (limitOut != nullptr)
        *limitOut = aperture_ == apertureRange_[1] ? 1 : aperture_ == apertureRange_[0] ? -1 : 0;
    return aperture_;
}

// Sends one mirrored setting by its job code. -4 means body 250, -2 that the event path did not do
// the job; these settings have no classic write to fall back on.
int CVarnelholmHW::SetBodyValue(int what)
{
    if (body_.type == 250)
        return -4;
    int result = 0;
    return SynchronizeWithCamera(result, what) ? result : -2;
}

int CVarnelholmHW::SetExposureMode(int mode)
{
    // The mirror must be changed first, because SynchronizeWithCamera sends the mirrored value.
    // Only type 143 has event support, so for other bodies the mirror stays untouched and the call
    // returns an error. The setters below work the same way.
    if (body_.type == 143)
        body_.SetExposureMode(mode);
    return SetBodyValue(2);
}

int CVarnelholmHW::SetCameraStep(int step)
{
    if (body_.type == 143)
        body_.SetStep(step);
    return SetBodyValue(10);
}

int CVarnelholmHW::SetMirrorPosition(int position)
{
    if (body_.type == 143)
        body_.SetMirroPosition(position);
    return SetBodyValue(11);
}

int CVarnelholmHW::SetLightmeterMode(int mode)
{
    if (body_.type == 143)
        body_.SetLightmeterMode(mode);
    return SetBodyValue(5);
}

int CVarnelholmHW::SetFocusMode(int mode)
{
    if (body_.type == 143)
        body_.SetFocusMode(mode);
    return SetBodyValue(7);
}

int CVarnelholmHW::SetEvAdjust(double stops)
{
    // Stored before sending, as the write takes its value from the mirror.
    if (body_.type == 143)
        body_.SetEvAdjust(stops);
    return SetBodyValue(6);
}

// Body type.

bool CVarnelholmHW::SelectBodyType(int& code, bool allowSeries)
{
    // The body list is known only for an identified camera. Code 250 needs no entry in it; other
    // codes must be listed and selectable, and code is changed only when a relative from its
    // series is chosen.
    if (transport_ == nullptr || !identified_)
        return false;
    if (code == 250)
        return true;
    auto selectable = [&](int32_t c) {
        // FindBody gives -1 for a missing body; it is raised to 0 before the cast so that it does
        // not turn into a huge index, and the next line rejects it.
        const uint8_t* entry = GetBodyEntry(static_cast<uint32_t>(std::max(FindBody(c), 0)));
        if (FindBody(c) < 0 || entry == nullptr)
            return false;
        // The flags are four little-endian bytes at 84, and bit 2 marks a body that cannot be
        // selected.
        uint32_t flags = entry[84] | entry[85] << 8 | entry[86] << 16 | static_cast<uint32_t>(entry[87]) << 24;
        return (flags & 4) == 0;
    };
    if (selectable(code))
        return true;
    // Takes the first selectable body of the series and hands its code back to the caller.
    if (allowSeries && IsBodySeriesCode(code)) {
        std::vector<int32_t> codes;
        int32_t count = 0;
        GetBodySeriesCodes(codes, count);
        for (int32_t c : codes)
            if (selectable(c)) {
                code = c;
                return true;
            }
    }
    return false;
}

int CVarnelholmHW::SetBodyType(int code, bool noWrite)
{
    // On an identified camera 250 can be set again even if it is current; setting any other
    // current code again gives -1.
    bool skip = transport_ != nullptr && code == 250 && identified_;
    if (!skip && (code == static_cast<int>(body_.type) || !SelectBodyType(code, false)))
        return -1;
    ApplyBodyType(code);
    if (!noWrite) {
        // The write is forced for 250, so it also goes out while a back initialisation is still
        // pending.
        int result = WriteCameraSetting(code == 250);
        if (result != 0)
            return result;
    }
    if (body_.type == 127 && code < 250 && code != 127)
        return -4;
    return 0;
}

const sCameraBodyState* CVarnelholmHW::GetBodyState(bool force)
{
    // Returns the live mirror, not a copy, so its contents change with later reads. Types 99 and
    // 250 have no settings to show and give null unless forced.
    if (!force && (body_.type == 250 || body_.type == 99))
        return nullptr;
    return &body_;
}

bool CVarnelholmHW::GetBodyRanges(uint32_t* out)
{
    if (out == nullptr || transport_ == nullptr || unit_.valid == 0)
        return false;
    // The status poll is skipped while pendingMemory_ is set; otherwise the camera must answer
    // with bit 1 set.
    if (!pendingMemory_) {
        uint32_t flags = 0;
        if (ReadStatusFlags(100, &flags, nullptr) != 0 || (flags & 2) == 0)
            return false;
    }
    if (body_.type == 250)
        return false;
    // The caller's buffer must hold 14 words, and readers depend on this order. The words are
    // copied even when the settings are invalid; the return value tells which.
    const uint32_t block[14] = {aperture_,      shutter_,      apertureRange_[0], apertureRange_[1], shutterRange_[0],
                                shutterRange_[1], focusRange_[0], focusRange_[1],  cCap_,             lvCap_,
                                mCap_,          focusModeWord_, bodyVersion_,     static_cast<uint32_t>(houseCode_)};
    std::memcpy(out, block, sizeof block);
    return bodySettingsValid_ != 0;
}

// Focus and ISO.

bool CVarnelholmHW::SupportsAutofocus()
{
    return body_.type == 143 && SupportsFeature(0x20000);
}

int CVarnelholmHW::TriggerAutofocus()
{
    // 1 means the trigger was written, 0 that the body cannot do it or the link failed.
    if (!SupportsAutofocus())
        return 0;
    CModePageCameraBody2 page(true);
    if (ReadBodyPage(page) != 0)
        return 0;
    // The page just read may carry event bits, so they are noted before it is written back.
    UpdateHCameraEvents(page);
    return WriteBodyPage(page, 0x10000) == 0 ? 1 : 0;
}

bool CVarnelholmHW::SupportsFocusAdjust()
{
    // Bit 3 of the live-video capabilities stands for focus steps.
    return body_.type != 250 && ((lvCap_ >> 3) & 1);
}

int CVarnelholmHW::AdjustFocus(int steps)
{
    if (steps == 0 || !SupportsFocusAdjust())
        return 0;
    CModePageCameraBody2 page(true);
    if (ReadBodyPage(page) == 0) {
        UpdateHCameraEvents(page);
        // The steps are sent as a signed 16-bit number, so callers must stay within -32768 to
        // 32767.
        page.SetFocusSteps(static_cast<int16_t>(steps));
        WriteBodyPage(page, 0x80);
    }
    return 1;
}

int CVarnelholmHW::ReadIso(int& iso)
{
    CModePageCapture2 page(SupportsFeature(256));
    int result = ReadModePage(page, 0x23);
    // On an error the caller's value is left as it was.
    if (result == 0)
        iso = page.GetIso();
    return result;
}

int CVarnelholmHW::WriteIso(int)
{
    // Refused with -8 while no body is matched, for body 250, and until ReadDisplaySetup has
    // handled an initialised back.
    if (body_.type == 99 || body_.type == 250 || backInitialized_)
        return -8;
    CModePageCapture2 page(SupportsFeature(256));
    if (!PrepareCapturePage(page))
        return -1;
    // The value comes from the camera object, not from the argument, and is held between 0 and
    // GetMaxIso before it is rounded into the 16-bit field.
    double iso = camera_ != nullptr ? camera_->GetIso(0) : 0;
    iso = std::min(iso, GetMaxIso());
    page.SetIso(static_cast<uint16_t>(RoundHalfAway(std::max(iso, 0.0))));
    return WriteModePage(page, 0x23, true);
}

double CVarnelholmHW::GetMaxIso()
{
    // A positive debug value comes first, then the maximum ReadDisplaySetup took from the capture
    // page, then the general one for cameras that report none.
    double debug = GetDebugValue("maxiso");
    if (debug > 0)
        return debug;
    if (capture_.maximumIso != 0)
        return capture_.maximumIso;
    return CCameraHW::GetMaxIso();
}

double CVarnelholmHW::GetMaxIsoScaled()
{
    // A camera that reports no extension factor counts with 8: a maximum of 6400 gives 51200.
    return GetMaxIso() * (capture_.isoExtensionFactor != 0 ? capture_.isoExtensionFactor : 8);
}
