/*
 * Puts host-side rules between callers and the messages the base class sends to the camera: who
 * may capture, which parameter values are answered, translated or redirected, and how card files
 * are listed. Parameter calls become a number through UsbParameterNumber, and a switch then
 * answers from stored state, asks the lens shutter adapter or passes the call to the base class.
 * Reading the volume label fills the volume list, ImageList walks those volumes into a file map,
 * and reads of card files look their names up there. A recursive data lock covers parameters,
 * volumes and files, because these methods call each other; the capture state has a plain lock of
 * its own.
 */
#include "camera/device/CameraDeviceUSBx.h"

#include "camera/device/CameraActions.h"
#include "camera/device/LensShutterAdapter.h"
#include "camera/device/ParameterNames.h"
#include "cordexa/CameraDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace CameraDevice {
namespace {

constexpr int32_t kLensShutterBody = 126;
constexpr size_t kCardNameOffset = 22;
constexpr uint32_t kHugeFileCount = 0xFFFFFF;
constexpr size_t kMinimumListingBytes = 281;
constexpr uint32_t kMinimumCalibrationBlock = 512;

// An empty value list gives false before front() is touched, so callers can chain this behind a
// successful read without checking the size themselves.
bool FirstInt(const sCameraParameter& value, int32_t& out)
{
    return !value.values.empty() && ConvertParameterToInt(value.values.front(), value.type, out) == kVarOK;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The path of a card file without its extension, upper-cased, for pairing.
std::string Stem(const sCardFileEntry& entry)
{
    // Cutting four characters is within bounds because ParseCardListing sets an extension only for
    // names longer than four with a dot at that place. "/A/B1.3fr" becomes "/A/B1", which then
    // equals the stem of "/a/b1.JPG".
    return Upper(entry.name.substr(0, entry.name.size() - (entry.extension.empty() ? 0 : 4)));
}

// A dot at the start of the path or right behind a slash hides the whole path, so "A/.x/B1.JPG" is
// hidden although its last part has no leading dot.
bool HiddenPath(const std::string& name)
{
    return name.starts_with('.') || name.find("/.") != std::string::npos;
}

char Printable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < ' ' || u >= 0x80 ? '.' : c;
}

}  // namespace

// The block is a little-endian 32-bit count followed by fixed-size records: type in byte 0, size
// in bytes 1 to 8, name length in byte 21, name from byte 22. `count` returns the number the block
// states, which may exceed the entries returned; ImageList compares it with the page size to
// decide whether to read on. A null or too short block gives count 0 and no entries.
std::vector<sCardFileEntry> ParseCardListing(const uint8_t* block, size_t length, size_t maxEntries, uint32_t& count)
{
    std::vector<sCardFileEntry> entries;
    count = 0;
    if (block == nullptr || length < 4)
        return entries;
    count = GetLe32(block);
    const size_t whole = (length - 4) / kCardEntrySize;
    // The stated count is only one of three bounds: the caller's maximum and the records that lie
    // completely within `length` also limit the loop, so no read goes past the block.
    const size_t n = std::min({size_t(count), maxEntries, whole});
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = block + 4 + i * kCardEntrySize;
        sCardFileEntry entry;
        entry.type = p[0];
        entry.size = GetLe64(p + 1);
        // The length byte can say up to 255; it is limited to what is left of the record behind
        // the name offset, so a name never runs into the next record.
        const size_t nameLength = std::min<size_t>(p[21], kCardEntrySize - kCardNameOffset);
        entry.name.assign(reinterpret_cast<const char*>(p + kCardNameOffset), nameLength);
        // Only a dot followed by exactly three characters counts as an extension. "A1.jpg" gives
        // "JPG", while "A1.jpeg" and hidden paths keep an empty extension, which makes ImageList
        // leave them out of the file map.
        if (!HiddenPath(entry.name) && entry.name.size() > 4 && entry.name[entry.name.size() - 4] == '.')
            entry.extension = Upper(entry.name.substr(entry.name.size() - 3));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Clears the burst mode and last index of the process-wide trace, so a burst of an earlier device
// object does not carry over. The removal handler captures `this`, which is why the destructor has
// to end the dispatch threads first.
CCameraDeviceUSBx::CCameraDeviceUSBx(USB::CameraDevice* device) : CCameraDeviceUSB(device)
{
    mTestMulti = IsDebugKey("TestMulti");
    UpdateBurstTrace([](sBurstTrace& burst) {
        burst.mode = 0;
        burst.lastIndex = 0;
    });
    SetImageCallback([this](sCameraDeviceImage image) { return OnImageRemovedOrError(image); }, kImageGoneCallback);
}

CCameraDeviceUSBx::~CCameraDeviceUSBx()
{
    // Dispatch threads call into this class: they end before its members go.
    StopDispatch();
    // Waits for a thread that is still inside a call under the data lock. The guard releases the
    // lock at the end of this body, before the mutex is destroyed with the other members.
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
}

// The capture state takes these values here: 0 idle, 1 reserved by LockCapture, 2 live video
// running, 3 a picture action with an option accepted by the camera.
int32_t CCameraDeviceUSBx::BusyState()
{
    std::lock_guard<std::mutex> lock(mBusyLock);
    return mBusy;
}

std::vector<uint32_t> CCameraDeviceUSBx::Volumes()
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    return mVolumes;
}

std::array<CCameraDeviceUSBx::sVolume, 2> CCameraDeviceUSBx::VolumeNames()
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    return mVolumeNames;
}

uint32_t CCameraDeviceUSBx::HighestRemovedIndex()
{
    return mHighestRemovedIndex.load();
}

// --- busy state --------------------------------------------------------------------------

bool CCameraDeviceUSBx::LockCapture(bool reserve)
{
    std::lock_guard<std::mutex> lock(mBusyLock);
    // The result is about the state before the call: true when capture was already reserved or
    // live video was on. With `reserve`, an idle device returns false and moves to 1; state 3 also
    // returns false but is left as it is.
    const int32_t old = mBusy;
    if (mBusy == 0 && reserve)
        mBusy = 1;
    return old == 1 || old == 2;
}

// A positive `how` keeps the state. Zero gives back a reservation only, and a negative value also
// ends state 3. Live video, state 2, is not touched here; the live video action itself resets it.
void CCameraDeviceUSBx::UnlockCapture(int how)
{
    std::lock_guard<std::mutex> lock(mBusyLock);
    if (how > 0)
        return;
    if (mBusy == 1 || (mBusy == 3 && how < 0))
        mBusy = 0;
}

void CCameraDeviceUSBx::SetHostValue(int value)
{
    // Zero or more replaces the camera's own image count when parameter 45 is read; a negative
    // value makes that read ask the camera again.
    mHostImageCount = value;
}

// --- actions -----------------------------------------------------------------------------

ResultCode CCameraDeviceUSBx::Action(uint32_t action, void* argument)
{
    Trace("Action(%d)", static_cast<int>(action));
    if (action == kTakePictureAction) {
        auto* take = static_cast<sTakePictureArgument*>(argument);
        // The lock is held from the check through the interval write, then released before the
        // request, which can wait for the camera's answer. The mutex is not recursive, so the
        // later state change takes it anew.
        std::unique_lock<std::mutex> busy(mBusyLock);
        // States 2 and 3 refuse a picture. State 1 passes, so a reservation made through
        // LockCapture does not block the picture action.
        if (mBusy > 1) {
            std::fprintf(stderr, "Action busy=%d\n", mBusy);
            return kDeviceFailed;
        }
        // The interval is scaled by 1000 and cut to an integer: an interval of 2 is written as
        // 2000. It goes out before the picture request, so the camera has it when the series
        // starts; the result of the write does not stop the action.
        if (take && !take->option.empty())
            WriteParameterInt(*this, FullParameterName(kParamFlashRechargeSeconds),
                              static_cast<int32_t>(take->interval * 1000));
        busy.unlock();
        const ResultCode result = CCameraDeviceUSB::Action(action, argument);
        if (result == kVarOK && take) {
            if (!take->option.empty()) {
                // State 3 is entered only after the camera accepted the action, so a refused
                // request leaves the earlier state in place.
                std::lock_guard<std::mutex> relock(mBusyLock);
                mBusy = 3;
            }
            if (mTestMulti) {
                int32_t mode = 0;
                if (!take->option.empty())
                    mode = take->option == "Auto4B" ? 5 : take->option == "Auto6" ? 6 : take->option == "Auto6B" ? 7 : 4;
                // A picture without an option gives mode 0, "Auto4B" 5, "Auto6" 6 and "Auto6B" 7;
                // any other option gives 4. Resetting the last index starts a new burst in the
                // trace.
                UpdateBurstTrace([mode](sBurstTrace& burst) {
                    burst.mode = mode;
                    burst.lastIndex = 0;
                });
            }
        }
        return result;
    }
    if (action == kLiveVideoAction) {
        // The first byte of the argument is the mode, and zero stops live video. A null argument
        // therefore counts as a stop.
        const uint8_t mode = argument ? static_cast<const uint8_t*>(argument)[0] : 0;
        {
            std::lock_guard<std::mutex> busy(mBusyLock);
            // Starting is allowed when idle or when live video already runs, and refused with
            // kDeviceBusy in states 1 and 3. A stop request is never refused here.
            if (mode != 0 && mBusy != 0 && mBusy != 2)
                return kDeviceBusy;
        }
        const bool lensBody = IsLensShutterBody();
        bool opened = false;
        // The shutter opens before the camera is asked to start. `opened` remembers that this call
        // opened it, so a failed start closes it again.
        if (lensBody && mode != 0)
            opened = mLensShutter->SetShutterOpen(true) == kVarOK;
        const ResultCode result = CCameraDeviceUSB::Action(action, argument);
        if (result != kVarOK && opened)
            mLensShutter->SetShutterOpen(false);
        // A stop returns the state to idle even when the camera's answer is an error; a start
        // changes the state to 2 only on success.
        if (result == kVarOK || mode == 0) {
            std::lock_guard<std::mutex> busy(mBusyLock);
            mBusy = mode != 0 ? 2 : 0;
        }
        if (mode == 0 && lensBody)
            mLensShutter->SetShutterOpen(false);
        return result;
    }
    const ResultCode result = CCameraDeviceUSB::Action(action, argument);
    if (action == kUnlockAction && argument) {
        int32_t word;
        // The word sits at bytes 4 to 7, so the caller's argument must have at least eight bytes.
        // memcpy reads it without needing aligned memory. It is kept whatever the result was, and
        // OnImageRemovedOrError prints it with each removed capture.
        std::memcpy(&word, static_cast<const uint8_t*>(argument) + 4, sizeof word);
        mAction9Value = word;
    }
    return result;
}

ResultCode CCameraDeviceUSBx::CanDoAction(uint32_t action, void* argument)
{
    if (action == kTakePictureAction) {
        const auto* take = static_cast<const sTakePictureArgument*>(argument);
        // The camera is asked only for an option outside the test mode, or for two or more remote
        // triggers on tunnel version 2 and up. Other picture requests are answered here without a
        // message.
        if (take == nullptr)
            return kVarOK;
        if (!take->option.empty()) {
            if (!mTestMulti)
                return CCameraDeviceUSB::CanDoAction(action, argument);
            // In test mode the camera is not consulted: "Count4" and "Count6" are possible and any
            // other option is not.
            return take->option == "Count4" || take->option == "Count6" ? kVarOK : kDeviceFailed;
        }
        if (take->remoteTriggerCount >= 2) {
            if (mDevice && mDevice->TunnelVersion() >= 2)
                return CCameraDeviceUSB::CanDoAction(action, argument);
            return kVarOK;
        }
        return kVarOK;
    }
    if (action == kUnlockAction) {
        // A negative value means not asked yet. The first answer is kept as 1 or 0 and reused for
        // later calls, whatever argument these bring.
        if (mCanDoAction9 < 0)
            mCanDoAction9 = CCameraDeviceUSB::CanDoAction(action, argument) == kVarOK ? 1 : 0;
        return mCanDoAction9 == 1 ? kVarOK : kDeviceFailed;
    }
    if (action == kDeleteAction) {
        if (argument == nullptr)
            return kDeviceFailed;
        const std::string& text = static_cast<const sDeleteArgument*>(argument)->text;
        std::lock_guard<std::recursive_mutex> lock(mDataLock);
        for (const sVolume& volume : mVolumeNames) {
            // The path must start with a slash and the name of a volume whose status is below 1:
            // with a volume "CF", "/CF/B1.3FR" is accepted. Comparing the sizes first guarantees
            // that text[0] and the compare from position 1 are in range. The names come from
            // ScanVolumes, so nothing matches until the volume label has been read.
            if (!volume.name.empty() && volume.name.size() < text.size() && text[0] == '/' &&
                text.compare(1, volume.name.size(), volume.name) == 0 && volume.status < 1)
                return kVarOK;
        }
        return kDeviceFailed;
    }
    return CCameraDeviceUSB::CanDoAction(action, argument);
}

// --- parameters --------------------------------------------------------------------------

bool CCameraDeviceUSBx::IsLensShutterBody()
{
    // Without an active adapter the answer is no, and the body type is not read at all. A failed
    // read also counts as no, so callers then go on to the camera.
    if (!IsLensShutterActive())
        return false;
    int32_t body = 0;
    return ReadParameterInt(*this, FullParameterName(kParamBodyType), body) == kVarOK && body == kLensShutterBody;
}

// Names the base class explicitly and so passes by this class's switch. The cases of
// ReadParameterLocked need this to get the unmodified value without calling themselves; the
// recursive lock allows it while they already hold it.
ResultCode CCameraDeviceUSBx::BaseRead(const std::string& name, sCameraParameter& value)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    return CCameraDeviceUSB::ReadParameter(name, value);
}

ResultCode CCameraDeviceUSBx::ReadParameter(const std::string& name, sCameraParameter& value)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    const uint16_t number = UsbParameterNumber(name);
    const ResultCode result = ReadParameterLocked(name, number, value);
    if (result != kVarOK)
        Trace("CCameraDeviceUSBx::ReadParameter(%s) returned %x", name.c_str(), static_cast<unsigned>(result));
    return result;
}

ResultCode CCameraDeviceUSBx::ReadParameterLocked(const std::string& name, uint16_t number, sCameraParameter& value)
{
    switch (number) {
    case 2: {
        const ResultCode result = BaseRead(name, value);
        int32_t mode = 0;
        // With the remapping on, camera modes 1 and 2 stay, 3 becomes 0, 6 becomes 3 and anything
        // else becomes 255. WriteParameter holds the reverse mapping, so the two must change
        // together.
        if (result == kVarOK && mFocusModeRemap && value.type == kParameterInt && FirstInt(value, mode))
            value.SetInt(mode == 1 ? 1 : mode == 2 ? 2 : mode == 3 ? 0 : mode == 6 ? 3 : 255);
        return result;
    }
    case 3:
        if (IsLensShutterBody()) {
            value.SetInt(0);
            return kVarOK;
        }
        return BaseRead(name, value);
    case 4: case 6: case 10: case 15: case 17: case 22: case 25: case 27: case 36: case 37: case 39: case 40:
    case 41: case 43: case 46: case 47: case 48: case 52: case 53: case 60:
        return BaseRead(name, value);
    case 7: {
        const ResultCode result = BaseRead(name, value);
        if (result == kVarOK)
            std::fprintf(stderr, "ReadParameter(%s) %s\n", name.c_str(), FormatValueText(value, 250).c_str());
        return result;
    }
    case 8:
    case 9:
        // On a lens shutter body the adapter owns aperture and exposure time, and its error is
        // returned as it is. The camera is asked only for other bodies.
        if (IsLensShutterBody()) {
            uint32_t packed = 0;
            const ResultCode result =
                number == 8 ? mLensShutter->GetAperture(packed) : mLensShutter->GetExposureTime(packed);
            if (result == kVarOK)
                value.SetRational(packed);
            return result;
        }
        return BaseRead(name, value);
    case 14: {
        // A negative mSensorType means not known yet. Once a read has filled it, later reads are
        // answered from here without a message.
        if (mSensorType >= 0) {
            value.SetInt(mSensorType);
            return kVarOK;
        }
        int32_t sensor = 0;
        if (BaseRead(name, value) == kVarOK && FirstInt(value, sensor))
            mSensorType = sensor;
        return kVarOK;
    }
    case 16: value.SetInt(5); return kVarOK;
    case 18: value.SetInt(8384); return kVarOK;
    case 19: value.SetInt(6304); return kVarOK;
    case 20: {
        bool canRead = false;
        bool canWrite = false;
        sCameraParameterRange range;
        uint64_t maximum = 0;
        // This value is the upper end of the CurrentImages range, not a parameter read from the
        // camera. An unreadable range, or one without a maximum, gives kDeviceInvalidArgument.
        if (CCameraDeviceUSB::ControlParameter(FullParameterName(kParamCurrentImages), canRead, canWrite, range) ==
                kVarOK &&
            canRead && RangeMaximum(range, maximum)) {
            value.type = range.type;
            value.values.assign(1, maximum);
            return kVarOK;
        }
        return kDeviceInvalidArgument;
    }
    case 23: {
        const ResultCode result = BaseRead(name, value);
        int32_t body = 0;
        // Only body value 143 leads to the second question. The real body type replaces it when it
        // is one of the four values below; otherwise, or when that read fails, the caller still
        // gets 143 with success.
        if (result != kVarOK || !FirstInt(value, body) || body != 143)
            return result;
        sCameraParameter real;
        int32_t realBody = 0;
        if (BaseRead(FullParameterName(kParamRealBodyType), real) == kVarOK && FirstInt(real, realBody) &&
            (realBody == 116 || realBody == 125 || realBody == 126 || realBody == 134)) {
            value = real;
            if (realBody == kLensShutterBody) {
                mLensShutter->Init();
                // ControlParameter looks into its cache first. Answers stored before the adapter
                // was set up would keep hiding the adapter's ranges, so the entries it influences
                // are dropped.
                for (std::string_view erased :
                     {kParamAperture, kParamShutter, kParamApertureName, kParamShutterName, kParamExposureMode})
                    mControlCache.Erase(FullParameterName(erased));
            }
        }
        return kVarOK;
    }
    case 28: value.SetInt(mRunning); return kVarOK;
    case 30: value.SetInt(!mDevice || mDevice->TunnelVersion() < 2 ? 5 : 6); return kVarOK;
    case 33: value.SetInt(mDevice ? mDevice->UsbVersion() : 0); return kVarOK;
    case 34:
        // Bytes times 1000 over milliseconds gives bytes per second: 3,000,000 bytes in 1500 ms
        // are 2,000,000. ReadData collects both sums, and zero in either one gives 0.0 instead of
        // a division.
        value.SetDouble(mTransferBytes == 0 || mTransferMs == 0 ? 0.0 : mTransferBytes * 1000.0 / mTransferMs);
        return kVarOK;
    case 45: {
        if (mHostImageCount >= 0) {
            value.SetInt(mHostImageCount);
        } else {
            const ResultCode result = BaseRead(FullParameterName(kParamCurrentImages), value);
            if (result != kVarOK)
                return result;
        }
        int32_t v = 0;
        if (value.type == kParameterInt && FirstInt(value, v)) {
            // One image is taken off the count when GetListValueOrZero returns non-zero, but never
            // below zero. Two zeros then follow the count, so 10 images become 9, 0, 0 in that
            // case.
            if (GetListValueOrZero(name, 0) != 0 && v > 0)
                value.values.front() = static_cast<uint32_t>(v - 1);
            value.AddInt(0);
            value.AddInt(0);
        }
        return kVarOK;
    }
    case 49: return ScanVolumes(value);
    case 51:
    case 56: value.SetInt(1); return kVarOK;
    case 55: value.SetInt(1024); return kVarOK;
    case 57: value.SetInt(0); return kVarOK;
    case 61:
        if (IsLensShutterBody()) {
            value.SetInt(1);
            return kVarOK;
        }
        return BaseRead(name, value);
    case 64: value.SetInt(mSlowLink ? 1 : 0); return kVarOK;
    case 77: {
        const ResultCode result = BaseRead(FullParameterName(kParamMaxBlockSize), value);
        int32_t size = 0;
        if (result == kVarOK && FirstInt(value, size)) {
            // The camera's own block size is cut to 0x200000 without a device or below tunnel
            // version 2, and to 0x100000 from version 2 on. A camera reporting 0x400000 on version
            // 2 thus gives 0x100000.
            const int32_t cap = !mDevice || mDevice->TunnelVersion() < 2 ? 0x200000 : 0x100000;
            value.SetInt(std::min(size, cap));
        }
        return result;
    }
    default:
        Trace("ReadParameter(%s) illegal param", name.c_str());
        return kDeviceInvalidArgument;
    }
}

ResultCode CCameraDeviceUSBx::ScanVolumes(sCameraParameter& value)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    // Both records are emptied first because the names below are built by appending; old text
    // would otherwise stay in front of the new.
    for (sVolume& volume : mVolumeNames)
        volume = sVolume{};
    for (size_t i = 0; i < 2; ++i) {
        sCameraParameter status;
        if (BaseRead(FullParameterName(i == 0 ? kParamDevice0Status : kParamDevice1Status), status) == kVarOK &&
            status.type == kParameterInt && status.values.size() == 1)
            mVolumeNames[i].status = static_cast<int32_t>(static_cast<uint32_t>(status.values.front()));
    }
    const ResultCode result = BaseRead(FullParameterName(kParamVolumeLabel), value);
    if (result != kVarOK)
        return result;
    const std::vector<uint32_t> old = mVolumes;
    mVolumes.clear();
    std::string text;
    if (value.type == kParameterString)
        ConvertParameterToString(value, text);
    // The label holds one slash before each volume name and a colon at the end. "/CF/SD:" gives
    // the names "CF" and "SD" and the volumes 0 and 1; "//SD:" gives only volume 1, because a
    // volume enters the list with its first character. Text before the first slash and names
    // beyond the second are skipped.
    int volume = -1;
    bool started = false;
    bool colon = false;
    for (char c : text) {
        if (c == ':') {
            colon = true;
            break;
        }
        if (c == '/') {
            ++volume;
            started = false;
            continue;
        }
        if (volume < 0 || volume > 1)
            continue;
        if (!started) {
            mVolumes.push_back(static_cast<uint32_t>(volume));
            started = true;
        }
        mVolumeNames[size_t(volume)].name += c;
    }
    if (IsDebugKey("BrowseList")) {
        std::string printable = text.substr(0, 99);
        for (char& c : printable)
            c = Printable(c);
        Log("VolumeLabel = \"%s\"", printable.c_str());
    }
    // A label without the closing colon counts as incomplete: no volume is kept, so ImageList has
    // nothing to walk, and the read fails.
    if (!colon) {
        mVolumes.clear();
        return kDeviceFailed;
    }
    // Card keys and paths depend on the volumes, so a changed set marks the file map as outdated;
    // ListImages checks this mark before it answers.
    mImageListStale = mVolumes != old;
    return kVarOK;
}

ResultCode CCameraDeviceUSBx::WriteParameter(const std::string& name, const sCameraParameter& value)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    ResultCode result = kVarOK;
    const uint16_t number = UsbParameterNumber(name);
    switch (number) {
    case 2: {
        sCameraParameter sent = value;
        int32_t mode = 0;
        // Reverses the mapping of the read: 0 is sent as 3 and 3 as 6, other modes unchanged. The
        // caller's value stays as it was, since the change is made on a copy.
        if (mFocusModeRemap && value.type == kParameterInt && FirstInt(value, mode))
            sent.SetInt(mode == 0 ? 3 : mode == 3 ? 6 : mode);
        result = CCameraDeviceUSB::WriteParameter(name, sent);
        break;
    }
    case 3: case 4: case 6: case 7: case 10: case 25: case 48:
        result = CCameraDeviceUSB::WriteParameter(name, value);
        break;
    case 8:
    case 9: {
        uint32_t packed = 0;
        // A value that cannot be turned into a rational does not reach the adapter; it goes on to
        // the camera like one for any other body.
        if (IsLensShutterBody() && !value.values.empty() &&
            ConvertParameterToRational(value.values.front(), value.type, packed) == kVarOK) {
            result = number == 8 ? mLensShutter->SetAperture(packed) : mLensShutter->SetExposureTime(packed);
            break;
        }
        sCameraParameter sent = value;
        if (number == 8) {
            bool canRead = false;
            bool canWrite = false;
            sCameraParameterRange range;
            // An aperture is first brought into the range ControlParameter reports. When no range
            // can be had, the value is sent as given, and exposure times are sent without this
            // step.
            if (ControlParameter(name, canRead, canWrite, range) == kVarOK)
                ClampParameter(sent, range);
        }
        result = CCameraDeviceUSB::WriteParameter(name, sent);
        break;
    }
    // Accepted without sending anything to the camera, so a caller that sets it does not get an
    // error.
    case 53: return kVarOK;
    default:
        Trace("WriteParameter(%s) illegal param", name.c_str());
        result = kDeviceInvalidArgument;
        break;
    }
    if (result != kVarOK)
        Trace("CCameraDeviceUSBx::WriteParameter(%s) returned %x", name.c_str(), static_cast<unsigned>(result));
    return result;
}

// Tries the stored answers first, then fixed answers, the adapter and finally the camera. Only
// what comes through the camera path successfully is stored, so failures and answers that return
// earlier are worked out again on the next call.
ResultCode CCameraDeviceUSBx::ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                               sCameraParameterRange& range)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    sControlEntry cached;
    if (mControlCache.Find(name, cached)) {
        canRead = cached.canRead;
        canWrite = cached.canWrite;
        range = cached.range;
        return kVarOK;
    }
    canRead = false;
    canWrite = false;
    range = sCameraParameterRange{};
    const uint16_t number = UsbParameterNumber(name);
    if (number == 22 || number == 33 || number == 34 || number == 64) {
        canRead = true;
        return kVarOK;
    }
    const bool lensActive = IsLensShutterActive();
    if ((number == 62 || number == 63 || number == 8 || number == 9) && lensActive && IsLensShutterBody()) {
        ResultCode lens = kDeviceFailed;
        switch (number) {
        case 62: lens = mLensShutter->GetApertureTexts(range); break;
        case 63: lens = mLensShutter->GetExposureTexts(range); break;
        case 8: lens = mLensShutter->GetApertureRange(canRead, canWrite, range, true); break;
        default: lens = mLensShutter->GetExposureRange(canRead, canWrite, range, true); break;
        }
        // An adapter error is not the end: the call goes on to the camera's own description of the
        // parameter.
        if (lens == kVarOK)
            return kVarOK;
    }
    ResultCode result = CCameraDeviceUSB::ControlParameter(name, canRead, canWrite, range);
    // ReadCalibration depends on this flag. It follows requests that get past the cache above; an
    // answer from the cache leaves it unchanged.
    if (number == 43)
        mCalibrationReadable = result == kVarOK && canRead;
    if (number == 2 && result == kVarOK) {
        uint64_t minimum = 0;
        uint64_t maximum = 0;
        if (RangeMinimum(range, minimum) && minimum != 0) {
            mFocusModeRemap = false;
        } else {
            // The remapping is used exactly when the range does not start above 0 and ends at 7.
            // The caller then sees the list 0 to 3 in place of the camera's range; a range of 1 to
            // 7 or 0 to 6 is passed on as it is.
            mFocusModeRemap = RangeMaximum(range, maximum) && static_cast<int32_t>(static_cast<uint32_t>(maximum)) == 7;
            if (mFocusModeRemap) {
                range = sCameraParameterRange{};
                range.type = kParameterInt;
                range.isList = 1;
                range.values = {0, 1, 2, 3};
            }
        }
    }
    // A camera that knows the parameter but allows neither reading nor writing leaves the matter
    // to the adapter, which fills in the access flags and the range.
    if ((number == 8 || number == 9) && result == kVarOK && !canRead && !canWrite && lensActive) {
        if (number == 8)
            mLensShutter->GetApertureRange(canRead, canWrite, range, true);
        else
            mLensShutter->GetExposureRange(canRead, canWrite, range, true);
    }
    if ((number == 62 || number == 63) && result != kVarOK && lensActive)
        result = number == 62 ? mLensShutter->GetApertureTexts(range) : mLensShutter->GetExposureTexts(range);
    if (result != kVarOK) {
        std::fprintf(stderr, "CCameraDeviceUSB::ControlParameter(%s) FAILED\n", name.c_str());
        Trace("CCameraDeviceUSBx::ControlParameter(%s) returned %x", name.c_str(), static_cast<unsigned>(result));
        return result;
    }
    mControlCache.Put(name, sControlEntry{canRead, canWrite, range});
    return kVarOK;
}

ResultCode CCameraDeviceUSBx::ListParameters(std::vector<std::string>& names)
{
    const ResultCode result = CCameraDeviceUSB::ListParameters(names);
    if (result != kVarOK)
        return result;
    for (std::string_view extra : {kParamTransferSpeed, kParamPreFetchHeaders, kParamLinkRevision,
                                   kParamReducedLinkSpeed}) {
        const std::string full = FullParameterName(extra);
        // The camera may report some of these names itself; the search keeps them from appearing
        // twice.
        if (std::find(names.begin(), names.end(), full) == names.end())
            names.push_back(full);
    }
    return kVarOK;
}

void CCameraDeviceUSBx::ClearParameterCache()
{
    // Drops the stored access flags and ranges only. Parameter values kept elsewhere, such as the
    // sensor type, stay.
    mControlCache.Clear();
}

// Handles at most one changed name per call, so the caller repeats it to work through several.
// Without a callback it returns before taking a name. The value is read through ReadParameter, so
// the callback gets it with the translations applied there.
void CCameraDeviceUSBx::ProcessChangedParameters()
{
    if (!mParameterChanged)
        return;
    std::string name;
    if (!GetChangedParameter(name, false))
        return;
    sCameraParameter value;
    if (ReadParameter(name, value) == kVarOK)
        mParameterChanged(name, value);
}

// --- data --------------------------------------------------------------------------------

ResultCode CCameraDeviceUSBx::ReadCalibration(uint32_t index, uint8_t* buffer, uint32_t& length)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    if (length < kMinimumCalibrationBlock)
        return kDeviceInvalidArgument;
    if (!mCalibrationReadable)
        return kDeviceImageUnusable;
    // The flag goes down before the requests and up again after a complete read or when just the
    // caller's buffer is too small. After a failed request it stays down, and further calls return
    // kDeviceImageUnusable until ControlParameter raises it.
    mCalibrationReadable = false;
    int32_t size = 0;
    if (ReadParameterInt(*this, FullParameterName(kParamCalibrationBlockSize), size) != kVarOK || size <= 0)
        return kDeviceImageUnusable;
    // A block is at least 512 bytes: a reported size of 100 is read as 512, and `length` returns
    // that number to the caller.
    const uint32_t n = std::max<uint32_t>(uint32_t(size), kMinimumCalibrationBlock);
    // The block is copied only into a buffer that holds it; nothing is sized beyond that.
    if (n > length) {
        mCalibrationReadable = true;
        return kDeviceInvalidArgument;
    }
    int32_t extra = 0;
    if (ReadParameterInt(*this, FullParameterName(kParamMinDataBlockSize), extra) != kVarOK || extra < 0)
        extra = 1024;
    // The scratch buffer has room for one smallest data block behind the requested bytes, with
    // 1024 used when the camera does not tell its size. For a block of 512 that makes 1536 bytes,
    // of which the first 512 are copied out.
    std::vector<uint8_t> scratch(size_t(n) + uint32_t(extra));
    uint32_t read = n;
    if (CCameraDeviceUSB::ReadData(MakeLocation(kCalibrationCameraData, index), 0, scratch.data(), read) != kVarOK)
        return kDeviceImageUnusable;
    length = n;
    std::memcpy(buffer, scratch.data(), n);
    mCalibrationReadable = true;
    return kVarOK;
}

// Chooses the source by the location's kind: the calibration block, an image in camera memory, a
// card file found by key, or the base class for the rest. The image branch also times the
// transfer, which feeds the transfer speed parameter.
ResultCode CCameraDeviceUSBx::ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length)
{
    const int32_t kind = LocationKind(location);
    const uint32_t index = LocationIndex(location);
    ResultCode result = kVarOK;
    uint32_t elapsed = 0;
    if (kind == kCalibrationCameraData) {
        result = ReadCalibration(index, buffer, length);
    } else if (kind == kImageMemoryCameraData) {
        std::lock_guard<std::recursive_mutex> lock(mDataLock);
        const uint32_t removed = mHighestRemovedIndex.load();
        // Reading an image at or below the highest removed index is only noted in the trace; the
        // request is still sent and the camera decides.
        if (length != 0 && removed != 0 && removed >= index)
            Trace("CCameraDeviceUSBx::ReadData((%d %d) %d %d) removed=%d", kind, index, offset, length, removed);
        std::fprintf(stderr, "requesting %d bytes\n", static_cast<int>(length));
        const uint32_t start = Now();
        result = CCameraDeviceUSB::ReadData(location, offset, buffer, length);
        elapsed = Now() - start;
        if (result != kVarOK) {
            std::fprintf(stderr, "nooooo\n");
        } else {
            // Offset 0 starts a new image, so the sums begin again and the speed covers the pieces
            // of one image.
            if (offset == 0) {
                mTransferBytes = 0;
                mTransferMs = 0;
            }
            mTransferBytes += length;
            mTransferMs += elapsed;
            UpdateBurstTrace([&](sBurstTrace& burst) {
                burst.lastReadIndex = index;
                burst.lastReadEnd = offset + length;
            });
            // Traces transfers above 500000 bytes that moved under 100000 bytes per millisecond:
            // 1,000,000 bytes in 20 ms make 50,000 and qualify. Zero elapsed time is sorted out
            // before the division. After a trace at index 10 the next one comes at 15 at the
            // earliest.
            if (length > 500000 && (elapsed == 0 ? false : length / elapsed < 100000) &&
                (mSlowLogIndex == 0 || int32_t(index) >= mSlowLogIndex + 5)) {
                Trace("CCameraDeviceUSBx::ReadData((%d %d) %d %d) took %.3f s", kind, index, offset, length,
                      elapsed / 1000.0);
                mSlowLogIndex = int32_t(index);
            }
        }
    } else if (kind == kImageStorageCameraData) {
        std::lock_guard<std::recursive_mutex> lock(mDataLock);
        const uint32_t key = index & 0x7FFFFFFF;
        int32_t highestImage = -1;
        for (const auto& [k, entry] : mFiles)
            if (k < kCardFileKeyBase)
                highestImage = std::max(highestImage, k);
        int32_t lookup = int32_t(key);
        // Card files can be addressed in one run behind the images. With image keys 0 to 4, index
        // 5 becomes kCardFileKeyBase and index 6 the key after it. An index that already carries
        // bit 0x40000000 is used as the key directly. Without images the highest key is -1, so
        // index 0 is the first file.
        if (int32_t(key) > highestImage && (key & 0x40000000) == 0)
            lookup = kCardFileKeyBase + int32_t(key) - highestImage - 1;
        auto it = mFiles.find(lookup);
        if (it == mFiles.end()) {
            result = kDeviceInvalidArgument;
        } else {
            length = uint32_t(std::min<uint64_t>(length, it->second.size));
            result = ReadFileData(it->second.name, offset, buffer, length);
        }
    } else {
        std::lock_guard<std::recursive_mutex> lock(mDataLock);
        const uint32_t start = Now();
        result = CCameraDeviceUSB::ReadData(location, offset, buffer, length);
        if (kind == kVideoMemoryCameraData)
            elapsed = Now() - start;
    }
    if (result != kVarOK)
        Trace("CCameraDeviceUSBx::ReadData((%d %d) %d %d) %u returned %x", kind, index, offset, length, elapsed,
              static_cast<unsigned>(result));
    return result;
}

ResultCode CCameraDeviceUSBx::WriteData(Location location, uint32_t offset, const uint8_t* bytes, uint32_t& length)
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    // Calibration data is read-only at this level; the refusal comes before anything is sent.
    if (LocationKind(location) == kCalibrationCameraData)
        return kDeviceInvalidArgument;
    return CCameraDeviceUSB::WriteData(location, offset, bytes, length);
}

// --- card browsing -----------------------------------------------------------------------

ResultCode CCameraDeviceUSBx::ListLocations(std::vector<int32_t>& kinds)
{
    kinds = {kCalibrationCameraData, kImageMemoryCameraData, kImageStorageCameraData, kVideoMemoryCameraData,
             kFileAllocationCameraData, kTestCmdData};
    return kVarOK;
}

ResultCode CCameraDeviceUSBx::ReadWriteLocationSpec(int32_t kind, bool& byIndex, bool& present, bool& writable,
                                                    sCameraParameterRange& description)
{
    // The outputs are set to their defaults first, so each case only names what differs and a
    // refused kind still returns defined values.
    byIndex = false;
    present = false;
    writable = false;
    description = sCameraParameterRange{};
    description.type = kParameterInt;
    switch (kind) {
    case kImageStorageCameraData: byIndex = true; return kVarOK;
    case kFileAllocationCameraData: {
        byIndex = true;
        std::lock_guard<std::recursive_mutex> lock(mDataLock);
        // The permitted indexes are the volumes found by the last ScanVolumes; the list is empty
        // before that or after an incomplete label.
        description.isList = 1;
        for (uint32_t volume : mVolumes)
            description.values.push_back(volume);
        return kVarOK;
    }
    case kTestCmdData: writable = true; return kVarOK;
    case kCalibrationCameraData:
    case kImageMemoryCameraData:
    case kVideoMemoryCameraData: return kVarOK;
    case 0: return kDeviceDataKindNotAccessible;
    default:
        Trace("ReadWriteLocationSpec(%d) illegal location", kind);
        return kDeviceDataKindNotAccessible;
    }
}

ResultCode CCameraDeviceUSBx::GetLocationName(Location location, std::string& name)
{
    if (LocationKind(location) != kImageStorageCameraData)
        return CCameraDeviceUSB::GetLocationName(location, name);
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    // The index is taken as the map key itself, the form ListCardImages gives out; the running
    // numbers ReadData accepts for files behind the images are not converted here.
    auto it = mFiles.find(int32_t(LocationIndex(location)));
    if (it == mFiles.end())
        return kDeviceInvalidArgument;
    name = it->second.name;
    return kVarOK;
}

ResultCode CCameraDeviceUSBx::ListImages(std::vector<sCameraDeviceImage>& images, int kind)
{
    if (kind != kImageStorageCameraData)
        return CCameraDeviceUSB::ListImages(images, kind);
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    // The map is rebuilt only when marked outdated. A failed rebuild leaves the mark set, so the
    // next call tries again, and the caller gets an empty list with the error.
    if (mImageListStale) {
        const ResultCode result = ImageList();
        if (result != kVarOK) {
            images.clear();
            return result;
        }
    }
    ListCardImages(images);
    return kVarOK;
}

void CCameraDeviceUSBx::ListCardImages(std::vector<sCameraDeviceImage>& images)
{
    images.clear();
    // The map is ordered by key, so the images come first and the other files, whose keys start at
    // kCardFileKeyBase, follow.
    for (const auto& [key, entry] : mFiles) {
        sCameraDeviceImage image;
        image.kind = kImageStorageCameraData;
        image.index = uint32_t(key);
        image.size = static_cast<uint32_t>(entry.size);
        image.state = 3;
        image.tag = {'s', 't', 'o', 0};
        images.push_back(image);
    }
}

// Rebuilds the file map in three steps: read the listing of each volume page by page, drop JPEGs
// that have a raw partner, then drop videos without theirs. Images get keys from 0 up, other files
// from kCardFileKeyBase, and both later steps rely on this split.
ResultCode CCameraDeviceUSBx::ImageList()
{
    std::lock_guard<std::recursive_mutex> lock(mDataLock);
    mFiles.clear();
    ResultCode lastError = kVarOK;
    int32_t maxBlock = 0;
    const ResultCode sizeResult = ReadParameterInt(*this, FullParameterName(kParamMaxBlockSize), maxBlock);
    const bool browseAll = IsDebugKey("BrowseAll");
    const bool browseList = IsDebugKey("BrowseList");
    // The four bytes taken off are the count in front of the records. A block of three bytes or
    // less gives zero entries, which also keeps the subtraction from going negative, and very
    // large blocks are held to 10000 entries.
    const size_t perBlock = maxBlock > 2770003 ? 10000 : maxBlock > 3 ? size_t(maxBlock - 4) / kCardEntrySize : 0;
    const size_t blockBytes = 4 + kCardEntrySize * perBlock;
    // A block size that holds no entry would list nothing for ever.
    if (sizeResult == kVarOK && maxBlock > 3 && perBlock > 0) {
        size_t packet = mDevice ? mDevice->ReadDataPacketSize() : 0;
        if (packet == 0)
            packet = 4096;
        // The buffer is one data packet longer than the amount requested, with 4096 assumed when
        // no packet size is known.
        std::vector<uint8_t> block(blockBytes + packet);
        int32_t imageKey = 0;
        int32_t fileKey = kCardFileKeyBase;
        bool videos = false;
        bool stop = false;
        // The loop runs over a copy, so its iterators stay valid even if the volume list is
        // replaced while the listing is read.
        for (uint32_t volume : std::vector<uint32_t>(mVolumes)) {
            if (stop)
                break;
            uint32_t offset = 0;
            for (;;) {
                // Clears the previous page, so bytes a transfer does not fill cannot pass for old
                // entries.
                std::fill(block.begin(), block.end(), 0);
                uint32_t length = uint32_t(blockBytes);
                const ResultCode result =
                    ReadData(MakeLocation(kFileAllocationCameraData, volume), offset, block.data(), length);
                if (result != kVarOK || length < kMinimumListingBytes) {
                    lastError = result != kVarOK ? result : kDeviceFailed;
                    Log("ImageList() ReadData() returned 0x%x", static_cast<unsigned>(result));
                    // A failed read ends the whole listing. A reply that is merely too short is
                    // recorded as an error too, but the next volume is still tried.
                    stop = result != kVarOK;
                    break;
                }
                uint32_t count = 0;
                const std::vector<sCardFileEntry> entries =
                    ParseCardListing(block.data(), std::min<size_t>(length, blockBytes), perBlock, count);
                // A count of zero is the normal end of a volume. One above 0xFFFFFF is not
                // believed and also ends the volume, without being recorded as an error.
                if (count == 0 || count > kHugeFileCount) {
                    if (count > kHugeFileCount)
                        Log("ImageList() Huge file count %u", count);
                    Log("ImageList() ReadData() returned 0x%x", static_cast<unsigned>(result));
                    break;
                }
                for (const sCardFileEntry& entry : entries) {
                    const bool image = (entry.type == 1 && entry.extension == "3FR") ||
                                       (entry.type == 8 && entry.extension == "JPG");
                    if (image) {
                        if (browseList)
                            Log("ImageList() [%s%5d]: \"%s\" (%llu)", browseAll ? "3FR " : "", imageKey,
                                entry.name.c_str(), static_cast<unsigned long long>(entry.size));
                        mFiles[imageKey++] = entry;
                        continue;
                    }
                    // Files that are not images enter the map only with the "BrowseAll" key, a
                    // type other than 0 and a recognised extension, which leaves hidden paths out.
                    if (entry.type == 0 || !browseAll || entry.extension.empty()) {
                        if (browseList)
                            Log("\"%s\" (%d %llu)", entry.name.c_str(), entry.type,
                                static_cast<unsigned long long>(entry.size));
                        continue;
                    }
                    if (browseList)
                        Log("ImageList() [%s%5d]: \"%s\" (%llu)", "File ", fileKey & ~kCardFileKeyBase,
                            entry.name.c_str(), static_cast<unsigned long long>(entry.size));
                    if (entry.extension == "MP4" || entry.extension == "THM")
                        videos = true;
                    mFiles[fileKey++] = entry;
                }
                // A page that is not full is the last one: with 100 entries to a page, a count of
                // 40 ends the volume, while 100 leads to another read, starting behind the bytes
                // already received.
                if (count < perBlock)
                    break;
                offset += length;
            }
        }
        // A JPEG beside its raw capture is the same picture: only the raw capture is listed.
        for (int32_t key = 0; key < imageKey;) {
            sCardFileEntry& entry = mFiles[key];
            bool paired = false;
            if (entry.extension == "JPG") {
                const std::string stem = Stem(entry);
                for (int32_t other = 0; other < imageKey && !paired; ++other)
                    paired = mFiles[other].extension == "3FR" && Stem(mFiles[other]) == stem;
            }
            if (!paired) {
                ++key;
                continue;
            }
            // The last image moves into the gap, so the keys stay 0 to imageKey - 1 without holes.
            // With keys 0 to 4 and a paired JPEG at 1, entry 4 moves to 1 and key 4 disappears.
            // `key` is not advanced, because the moved entry has not been checked yet.
            --imageKey;
            if (key != imageKey)
                mFiles[key] = std::move(mFiles[imageKey]);
            mFiles.erase(imageKey);
        }
        // Videos come as an MP4 with its THM: an entry without its partner is not listed.
        for (bool removed = videos; removed;) {
            removed = false;
            for (auto it = mFiles.lower_bound(kCardFileKeyBase); it != mFiles.end(); ++it) {
                const std::string& ext = it->second.extension;
                if (ext != "MP4" && ext != "THM")
                    continue;
                const std::string partner = ext == "MP4" ? "THM" : "MP4";
                const std::string stem = Stem(it->second);
                bool found = false;
                for (auto jt = mFiles.lower_bound(kCardFileKeyBase); jt != mFiles.end() && !found; ++jt)
                    found = jt->second.extension == partner && Stem(jt->second) == stem;
                if (!found) {
                    // Erasing makes the iterator invalid, so the scan is left and started again
                    // until one pass removes nothing.
                    mFiles.erase(it);
                    removed = true;
                    break;
                }
            }
        }
    }
    // Any recorded error keeps the map marked as outdated, even when part of it was filled.
    mImageListStale = lastError != kVarOK;
    return lastError;
}

// --- events of the variant ---------------------------------------------------------------

bool CCameraDeviceUSBx::OnImageRemovedOrError(sCameraDeviceImage image)
{
    if (image.kind == kVideoMemoryCameraData) {
        Log("Live video error detected");
        return true;
    }
    if (image.kind == kImageMemoryCameraData) {
        std::fprintf(stderr, "Capture Removed %u (%u)\n", image.index, static_cast<unsigned>(mAction9Value.load()));
        uint32_t highest = mHighestRemovedIndex.load();
        // Raises the stored maximum without a lock. A failed exchange reloads `highest`, so the
        // loop ends either when this index is stored or when another thread has stored one at
        // least as large.
        while (image.index > highest && !mHighestRemovedIndex.compare_exchange_weak(highest, image.index)) {
        }
        return true;
    }
    const bool err = image.tag[0] == 'E' && image.tag[1] == 'R' && image.tag[2] == 'R';
    bool forward = err;
    if (err) {
        Log("Error detected (ERR %d, %u)", image.kind, image.index);
    } else {
        Log("Error detected (%c%c%c%c %d, %u)", Printable(image.tag[0]), Printable(image.tag[1]),
            Printable(image.tag[2]), Printable(image.tag[3]), image.kind, image.index);
        // Tagged errors are always passed on; other notices count as a failure only in state 3,
        // while a series is expected.
        forward = BusyState() == 3;
    }
    if (forward) {
        if (const ImageCallback callback = GetImageCallback(kCompleteImageCallback)) {
            // Receivers of finished images wait for a result, so the failure reaches them through
            // the same callback, with the tag rewritten to "ERR" whatever the camera had sent.
            image.tag = {'E', 'R', 'R', 0};
            callback(image);
        }
    }
    return true;
}

}  // namespace CameraDevice
