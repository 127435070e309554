// The camera's capabilities: the parameter lists, capture initialisation with the loading of
// the calibration, the capture-type and capture-policy tests, the remote-3FR mode, the
// firmware files, and the texts that print parameter values and ranges.
#include "camera/control/Camera.h"
#include "camera/control/CameraFiles.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "camera/device/CameraActions.h"
#include "camera/control/CalibrationConversion.h"
#include "camera/control/CaptureManager.h"
#include "camera/control/FirmwareImage.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/TimeLine.h"
#include "core/foundation/WholeFileWrite.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

using namespace CameraDevice;

namespace {

// DeviceCapabilities() uses a listed parameter only when its name starts with this prefix, and
// strips it before storing. The cached lists therefore hold short names, while calls to the device
// need the full ones.
constexpr std::string_view kDeviceColon = "Device:";
constexpr const char* kUpdateMarkerName = "UpdatedCalFile.ccd";
constexpr const char* kCalibrationDumpName = "dbgcal1.ccd";
// The calibration cache takes blocks strictly larger than this: one of 10485760 bytes is not
// stored, one of 10485761 is.
constexpr uint32_t kCalibrationCacheThreshold = 0xA00000;
// Compared with a strict greater-than, so a marker counts from 15000 ms after it was first seen.
constexpr uint32_t kMarkerWaitMs = 14999;
/// The debug value whose non-zero setting dumps calibration blocks; its two low bits ask
/// for the message to the user when a calibration is invalid.
constexpr size_t kCalibrationDebugSlot = 38;

// The marker test remembers the serial number last seen with the marker and when.
std::mutex gMarkerMutex;
// The start value never decides anything, because gMarkerSeen is tested first and is still false
// at the first sighting.
uint32_t gMarkerSerial = 0xFFFFFFFF;  // guarded by gMarkerMutex
uint32_t gMarkerTime = 0;             // guarded by gMarkerMutex
bool gMarkerSeen = false;             // guarded by gMarkerMutex

// Set once a capture of type 1 was found possible. The first refusal of type 1 after that goes to
// the log once, and gFourShotLogged then keeps it out for the rest of the run. Both flags are
// shared by all camera objects.
std::atomic<bool> gFourShotSeen{false};
std::atomic<bool> gFourShotLogged{false};

// Drops the index of an indexed parameter: "FirmwareVersion,34" becomes "FirmwareVersion". A name
// without a comma comes back unchanged. The access lists are searched with this short form.
std::string CutAtComma(const std::string& name)
{
    const size_t comma = name.find(',');
    return comma == std::string::npos ? name : name.substr(0, comma);
}

bool Contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

const char* AccessText(bool canRead, bool canWrite)
{
    if (canRead && canWrite)
        return "R/W";
    if (canRead)
        return "RO";
    return canWrite ? "WO" : "-";
}

bool IsPrintable(char c)
{
    return c >= 32 && c <= 126;
}

// A slot carries the bit pattern of a double, not a number to convert, so the bits are
// reinterpreted instead of cast.
double SlotDouble(uint64_t slot)
{
    return std::bit_cast<double>(slot);
}

// True for 0, 3.0 and -2.0, false for 0.5 and 2.5. A NaN fails both comparisons and gives false.
bool IsWholeOrZero(double value)
{
    return value == 0 || (std::fabs(value) >= 1 && value == std::floor(value));
}

std::string Format(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
std::string Format(const char* format, ...)
{
    // The result is cut at 127 characters without notice, so this suits short pieces; longer texts
    // are joined from several calls.
    char text[128];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

bool FileExists(const std::string& path)
{
    CFileSpec spec(path.c_str(), CFileSpec::kReadOnly);
    return gStreamFactory && gStreamFactory->FileExists(spec);
}

// Copies the bytes instead of casting the pointer, so the position need not be aligned. The value
// is taken in the byte order of the machine.
uint32_t ReadU32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

namespace CameraControl {

/// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(CFileSpec spec, std::vector<uint8_t>& bytes)
{
    if (!gStreamFactory)
        return false;
    // Replaces whatever access the caller's spec asked for.
    spec.SetAccess(CFileSpec::kReadOnlyNoMap);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (!stream || !stream->IsOpen())
        return false;
    const uint64_t size = stream->GetSize();
    // Larger files are refused so that the size fits the 32-bit lengths handed on, as in
    // LoadFirmwareFile().
    if (size > UINT32_MAX)
        return false;
    bytes.assign(static_cast<size_t>(size), 0);
    stream->SetPosition(0);
    if (size > 0)
        stream->ReadBytes(bytes.data(), bytes.size());
    // An empty file also succeeds, with no bytes; callers that need content test for that
    // themselves.
    return true;
}

// An empty result means there is no support folder. Callers have to test for it before they open
// or write anything.
std::string SupportFilePath(const char* name)
{
    CFileSpec spec = GetApplicationSupportSpec();
    if (spec.GetFullPath().empty())
        return {};
    spec.AppendName(name);
    return spec.GetFullPath();
}

}  // namespace CameraControl

using CameraControl::ReadWholeFile;
using CameraControl::SupportFilePath;

// Rebuilds the readable and writable lists from what the device reports. Both are cleared before
// the device is tested, so a missing device or a failed listing leaves them empty and the cached
// access tests answer false. Access added through AddParameterAccess() is lost here as well.
void CCamera::DeviceCapabilities()
{
    fReadableParameters.clear();
    fWritableParameters.clear();
    const bool listing = gDebugManager && gDebugManager->IsKeySet("ListCameraParameters");
    if (!fDevice)
        return;
    std::vector<std::string> names;
    const ResultCode listed = fDevice->ListParameters(names);
    if (listed != kVarOK) {
        DebugLog("DeviceCapabilities(): ControllableParameters returned 0x%x", static_cast<unsigned>(listed));
        return;
    }
    if (names.size() > kMaxParameterNames) {
        DebugLog("Warning! DeviceCapabilities(): %zu parameters listed, the first %zu are used", names.size(),
                 kMaxParameterNames);
        names.resize(kMaxParameterNames);
    }
    for (const std::string& fullName : names) {
        std::string line;
        if (listing)
            line = fullName.substr(0, 500);
        bool canRead = false;
        bool canWrite = false;
        sCameraParameterRange range;
        if (fDevice->ControlParameter(fullName, canRead, canWrite, range) == kVarOK &&
            fullName.compare(0, kDeviceColon.size(), kDeviceColon) == 0) {
            // An integer whose two limits are equal and not zero, such as 5 to 5, counts as fixed
            // and enters neither list. Limits of 0 and 0 do not count as fixed, so such a
            // parameter is kept.
            const bool fixed = !range.isList && range.type == kParameterInt && range.first != 0 &&
                               range.first == range.second;
            // 1001 is more than a length limit: FormatParameterRange() also takes this exact value
            // as the request to print rationals as "1/125" instead of hexadecimal.
            const std::string rangeText = FormatParameterRange(range, 1001);
            if (listing) {
                line += Format(" %s%s", AccessText(canRead, canWrite), fixed ? "(NoRange)" : "");
                line += ' ';
                line += rangeText;
                // A long line is cut to 100 characters and traced at once. The indented rest of
                // the entry then has room for the current value, which is added below.
                if (line.size() > 100) {
                    line.resize(100);
                    line += "...";
                    DebugTrace("%s", line.c_str());
                    line = "   ";
                }
            }
            const std::string name = fullName.substr(kDeviceColon.size());
            // Printed on every call, whether or not the listing key is set.
            if (name == "Shutter")
                std::fprintf(stderr, "Shutter: %s %s\n", AccessText(canRead, canWrite), rangeText.c_str());
            if (!fixed) {
                if (canRead && !Contains(fReadableParameters, name))
                    fReadableParameters.push_back(name);
                if (canWrite && !Contains(fWritableParameters, name))
                    fWritableParameters.push_back(name);
            }
            if (listing && canRead) {
                sCameraParameter value;
                if (fDevice->ReadParameter(fullName, value) == kVarOK) {
                    line += ' ';
                    line += FormatParameterValue(value);
                }
            }
            if (listing)
                DebugTrace("%s", line.c_str());
        } else if (listing) {
            DebugTrace("%s", line.c_str());
        }
        // The test comes after the name has been handled, so the name with the unprintable
        // character may already be in the lists; the names after it are not looked at.
        if (!std::all_of(fullName.begin(), fullName.end(), IsPrintable)) {
            DebugLog("DeviceCapabilities(): Invalid parameter");
            break;
        }
    }
    if (names.empty() || fReadableParameters.empty() || fWritableParameters.empty())
        DebugLog("DeviceCapabilities(): ControllableParameters returned 0x%x sz=%zu R=%zu W=%zu", 0u, names.size(),
                 fReadableParameters.size(), fWritableParameters.size());
}

// Answers from the list built by DeviceCapabilities() without asking the device, so a change of
// access in the camera is not seen here.
bool CCamera::IsParameterReadable(const std::string& name)
{
    return Contains(fReadableParameters, CutAtComma(name));
}

bool CCamera::IsParameterWritableCached(const std::string& name, bool refresh)
{
    const std::string shortName = CutAtComma(name);
    // The device is asked about the full name including any index, but the answer adds or removes
    // the short name, which all indexes share. If the query fails, the cached state stays and is
    // returned.
    if (refresh && fDevice) {
        bool canRead = false;
        bool canWrite = false;
        sCameraParameterRange range;
        if (fDevice->ControlParameter(FullParameterName(name), canRead, canWrite, range) == kVarOK) {
            const auto it = std::find(fWritableParameters.begin(), fWritableParameters.end(), shortName);
            if (it != fWritableParameters.end() && !canWrite)
                fWritableParameters.erase(it);
            else if (it == fWritableParameters.end() && canWrite)
                fWritableParameters.push_back(shortName);
        }
    }
    return Contains(fWritableParameters, shortName);
}

// Adds access but takes none away: passing false leaves an existing entry alone. Names already
// present are not added twice.
void CCamera::AddParameterAccess(const std::string& name, bool readable, bool writable)
{
    const std::string shortName = CutAtComma(name);
    if (readable && !Contains(fReadableParameters, shortName))
        fReadableParameters.push_back(shortName);
    if (writable && !Contains(fWritableParameters, shortName))
        fWritableParameters.push_back(shortName);
}

// Brings the camera to the state in which captures are allowed. Bit 0x08 of fInitLevel marks that
// the work was begun, bit 0x10 that it succeeded. Until 0x10 is set, another call with status 19
// goes through all the steps again; afterwards calls return at once.
void CCamera::InitCapture()
{
    if ((fInitLevel & 0x10) != 0 || !fDevice || !fRawImageBuffer || fStatus != 19)
        return;
    fInitLevel |= 0x08;

    int32_t serial = 0;
    if (!ReadIntParameter("SerialNumber", serial))
        serial = 0;
    // Must run before fSerialNumber is overwritten, since the comparison tells the manager whether
    // a different camera is now attached.
    if (fCaptureManager)
        fCaptureManager->SerialNumberChanged(static_cast<uint32_t>(serial) != fSerialNumber);
    fSerialNumber = static_cast<uint32_t>(serial);
    bool running = true;
    // A state that cannot be read counts as running, so the calibration is loaded rather than
    // skipped.
    if (!ReadBoolParameter("Running", running))
        running = true;

    // The marker file only marks; its contents are not read.
    bool marker = FileExists(GetCalibrationUpdateFolder() + "/" + kUpdateMarkerName);
    if (!marker) {
        const std::string support = SupportFilePath(kUpdateMarkerName);
        marker = !support.empty() && FileExists(support);
    }
    bool markerLoad = false;
    if (marker) {
        std::lock_guard<std::mutex> lock(gMarkerMutex);
        const uint32_t now = GetMilliseconds();
        // The first sighting for a serial number only notes the time; a later call for the same
        // camera may then load. Seen first at 1000 ms, a call at 15999 does not load and one at
        // 16000 does. The unsigned difference stays right when the millisecond counter wraps. The
        // time is not renewed after a load, so later calls load too.
        if (!gMarkerSeen || gMarkerSerial != fSerialNumber) {
            gMarkerSeen = true;
            gMarkerSerial = fSerialNumber;
            gMarkerTime = now;
        } else {
            markerLoad = now - gMarkerTime > kMarkerWaitMs;
        }
    }
    // Keeps the camera's own state for the debug text, because "running" is reused below for the
    // result of the load.
    const bool loadedWhileRunning = running;
    // When none of the three conditions holds, "running" is still false, so bit 0x10 is not set
    // below and a later call tries again.
    if (running || markerLoad || IsRawCorrectionInApplication()) {
        fSavedFetcherValue = fCaptureFetcher ? fCaptureFetcher->TakeCalibrationValue() : -1;
        fSerialAtDisconnect = -1;
        running = LoadCalibrationData();
    }

    if (fImageData && fImageData->HasCaptureFlow()) {
        sCaptureDescription description;
        uint32_t shutter;
        uint32_t aperture;
        {
            // Both values are copied in one locked step, and the lock is released before the
            // camera is read further down.
            std::lock_guard<std::mutex> lock(fValueMutex);
            shutter = fShutterValue;
            aperture = fApertureValue;
        }
        // The upper 16 bits are the numerator and the lower 16 the denominator: 0x0001007D is
        // 1/125. A zero denominator is let through just for 0x10000 and 0x30000; otherwise the
        // description keeps its initial shutter values.
        if ((shutter & 0xFFFF) != 0 || shutter == 0x10000 || shutter == 0x30000) {
            description.shutterNumerator = static_cast<uint16_t>(shutter >> 16);
            description.shutterDenominator = static_cast<uint16_t>(shutter & 0xFFFF);
        }
        // The same packing, turned into tenths: 0x001C0005 is 28/5, and 28 * 10 / 5 gives 56 for
        // f/5.6. The test prevents a division by zero, and the integer division drops the
        // remainder.
        if ((aperture & 0xFFFF) != 0)
            description.fNumberTimes10 = static_cast<uint16_t>((aperture >> 16) * 10 / (aperture & 0xFFFF));
        description.focalLength = fFocalLengthValue;
        description.bodyType = fCameraType.load();
        description.serialNumber = fSerialNumber;
        std::fill(std::begin(description.gains), std::end(description.gains), 1.0);
        description.sensorType = fBufferSensorType;
        int32_t unit = 0;
        // The second name is read only when the first one fails; if neither can be read, the type
        // is 0.
        if (!ReadIntParameter("SensorUnitType", unit) && !ReadIntParameter("BackType", unit))
            unit = 0;
        description.sensorUnitType = unit;
        description.aperture = aperture;
        description.irType = fIrType;
        fImageData->UpdateCaptureSourceInfo(description, 5);
    }
    if (running)
        fInitLevel |= 0x10;
    char text[96];
    std::snprintf(text, sizeof text, " InitCapture(%.3f %u %c %c)", SecondsSinceStart(), fSerialNumber,
                  loadedWhileRunning ? 'T' : 'F', running ? 'T' : 'F');
    AppendInitDebug(text);
    // Has to follow the setting of bit 0x10, because CanDoThisCaptureType() refuses types 2 and 7
    // without it. Type 7 is enough by itself, while type 2 also needs a capture policy that allows
    // it.
    fMultiShotCalibrated = CanDoThisCaptureType(7, true, false) ||
                           (CanDoThisCaptureType(2, true, false) && (CheckCapturePolicy(7) || CheckCapturePolicy(2)));
}

// Sensor type 16 is tested first and gets 450 MiB in either mode. Other types get 256 MiB when the
// application corrects; when it does not, types 12 and 14 get 60 MiB and the rest 5 MiB. A buffer
// passed to LoadCalibrationData() must hold the size given here.
uint32_t CCamera::CalibrationBufferSize(int32_t sensorType, bool inApplication)
{
    if (sensorType == 16)
        return 0x1C200000;
    if (inApplication)
        return 0x10000000;
    return IsSensorType12Or14Or16(sensorType) ? 0x3C00000 : 0x500000;
}

// Tests in the same order as CalibrationBufferSize(), so that the block asked for and the buffer
// for it belong together. Change both together.
uint32_t CCamera::CalibrationLocationIndex(int32_t sensorType, bool inApplication)
{
    if (sensorType == 16)
        return 3;
    return inApplication ? 2 : 1;
}

// Reads the calibration block, builds the holder from it and passes it on. True also covers a
// camera that reports having no calibration; false means that the first read failed or that the
// block could not be used. The device is marked reserved while this runs, and the earlier mark is
// put back afterwards, so a caller's own reservation survives.
bool CCamera::LoadCalibrationData(uint8_t* buffer)
{
    const bool wasReserved = fDeviceReserved.exchange(true);
    fCalibration.reset();
    fCalibrationData.reset();
    fCalibrationDataSize = 0;

    const int32_t sensorType = GetSensorType();
    const bool inApplication = IsRawCorrectionInApplication();
    const uint32_t bufferSize = CalibrationBufferSize(sensorType, inApplication);
    const Location location = MakeLocation(kCalibrationCameraData, CalibrationLocationIndex(sensorType, inApplication));
    std::vector<uint8_t> own;
    // A caller's buffer has no known size: its reads are given the largest block the
    // camera may send.
    if (!buffer) {
        own.assign(bufferSize, 0);
        buffer = own.data();
    }
    if (sensorType == 16) {
        // The first 512 bytes of the cached block let the camera skip what is unchanged.
        std::vector<uint8_t> cached;
        const std::string path = SupportFilePath(Format("%d.CCD", static_cast<int>(fSerialNumber)).c_str());
        if (!path.empty() && ReadWholeFile(CFileSpec(path.c_str(), CFileSpec::kReadOnly), cached))
            std::memcpy(buffer, cached.data(), std::min<size_t>(cached.size(), kMinCalibrationSize));
        else
            std::memset(buffer, 0, kMinCalibrationSize);
    }

    bool result = true;
    bool noCalibration = false;
    uint32_t length = bufferSize;
    ResultCode read = fDevice ? fDevice->ReadData(location, 0, buffer, length) : kDeviceNotConnected;
    // The device reports what it read; never more than the buffer holds.
    length = std::min(length, bufferSize);
    // This code is an answer and not a failure: the result stays true, and the branch for a camera
    // without calibration is taken further down.
    if (read == kDeviceImageUnusable) {
        noCalibration = true;
        length = 0;
    } else if (read != kVarOK) {
        length = 0;
        result = false;
    }
    if (read == kVarOK) {
        ConvertToClassicCalibration(buffer, bufferSize, length);
        length = std::min(length, bufferSize);
        // A valid block starts with the letters GAIN. Anything else gets one more read after 30
        // ms. If that read brings at least 512 bytes and still no GAIN, the camera is treated as
        // having no calibration, not as failed.
        if (length < 4 || std::memcmp(buffer, "GAIN", 4) != 0) {
            DebugLog("LoadCalibrationData() retry read %d %d %d %d %d", static_cast<int>(length),
                     length > 0 ? buffer[0] : 0, length > 1 ? buffer[1] : 0, length > 2 ? buffer[2] : 0,
                     length > 3 ? buffer[3] : 0);
            SleepMilliseconds(30);
            length = bufferSize;
            read = fDevice->ReadData(location, 0, buffer, length);
            length = read == kVarOK ? std::min(length, bufferSize) : 0;
            if (read == kVarOK)
                ConvertToClassicCalibration(buffer, bufferSize, length);
            length = std::min(length, bufferSize);
            if (length >= kMinCalibrationSize && std::memcmp(buffer, "GAIN", 4) != 0)
                noCalibration = true;
        }
    }
    if (result && !noCalibration && sensorType == 16 && length > kCalibrationCacheThreshold) {
        // Stored once per distinct block head.
        std::vector<uint8_t> cached;
        const std::string path = SupportFilePath(Format("%d.CCD", static_cast<int>(fSerialNumber)).c_str());
        // Just the first 512 bytes are compared, the same part that is sent to the camera before a
        // read. A missing or shorter cache file counts as different and is written anew.
        const bool same = !path.empty() && ReadWholeFile(CFileSpec(path.c_str(), CFileSpec::kReadOnly), cached) &&
                          cached.size() >= kMinCalibrationSize &&
                          std::memcmp(cached.data(), buffer, kMinCalibrationSize) == 0;
        if (!path.empty() && !same)
            WriteFileWhole(path, std::string(reinterpret_cast<const char*>(buffer), length));
    }
    // The dump shows the block after conversion but before the word at 4 is exchanged below.
    if (length > 0 && gDebugValues[kCalibrationDebugSlot].load() != 0) {
        const std::string path = SupportFilePath(kCalibrationDumpName);
        if (!path.empty())
            WriteFileWhole(path, std::string(reinterpret_cast<const char*>(buffer), length));
    }

    if (result && length >= kMinCalibrationSize && !noCalibration) {
        auto holder = std::make_unique<sCameraCalibration>();
        // While the calibration is built from a block the application corrects with, the
        // word at 92 stands in for the word at 4.
        const uint32_t word4 = ReadU32(buffer + 4);
        if (inApplication)
            std::memcpy(buffer + 4, buffer + 92, 4);
        CStreamDirectMemory stream(buffer, length);
        stream.SetSwap(false);
        const bool usable = holder->SetDNGConversionData(stream, !inApplication);
        if (inApplication)
            std::memcpy(buffer + 4, &word4, 4);
        // False only when the holder has a calibration and the conversion data was reported
        // unusable. The holder is installed in both cases, so a false result does not mean that
        // fCalibration is empty.
        result = !holder->calibration || usable;
        fCalibration = std::move(holder);
        // Live video and the capture manager get a plain pointer; fCalibration remains the owner.
        if (fLiveVideo)
            fLiveVideo->SetCalibration(fCalibration.get());
        if (fCaptureManager)
            fCaptureManager->SetCalibration(fCalibration.get(), false);
    } else if (noCalibration) {
        fCalibration = std::make_unique<sCameraCalibration>(sCameraCalibration::kNoCalibration);
        if (fCaptureManager)
            fCaptureManager->SetCalibration(nullptr, true);
        result = true;
    }
    // A block under 512 bytes is ignored: the result stays as it is, no holder is made.

    SendTetherMode(fRemote3FRMode == 1 ? 2 : 1, 0);

    // A copy is kept only when this method read into its own buffer; with a caller's buffer
    // fCalibrationData stays empty. In the copy the word at 4 is replaced by the block's length in
    // bytes, which travels with the data because the setter below gets no separate length.
    if (!own.empty() && !noCalibration && length >= kMinCalibrationSize) {
        fCalibrationData = std::make_unique<uint8_t[]>(length);
        fCalibrationDataSize = length;
        std::memcpy(fCalibrationData.get(), buffer, length);
        std::memcpy(fCalibrationData.get() + 4, &length, 4);
    }
    fDeviceReserved.store(wasReserved);
    if (fTaskManager) {
        // The servers get a null pointer when no block was kept, which is the case for a camera
        // without calibration. The data still belongs to this object.
        if (const ServerCalibrationSetter setter = GetServerCalibrationSetter()) {
            for (uint32_t kind : {4u, 5u}) {
                for (const std::shared_ptr<CTask>& server : fTaskManager->GetServersOfKind(kind)) {
                    if (server)
                        setter(*server, fCalibrationData.get());
                }
            }
        }
    }
    // A debug value of 4 dumps the block but shows no message, since both low bits are clear; 1, 2
    // or 3 does both.
    if (!result && (gDebugValues[kCalibrationDebugSlot].load() & 3) != 0 && gMessageFactory)
        gMessageFactory->Alert("Invalid Calibration data");
    return result;
}

// For the three sensor types, firmware 343 gives true and 344 leaves the decision to the debug
// key. A version that cannot be read comes back as 0 and so counts as older. The version is asked
// for only when the sensor type matches.
bool CCamera::IsRawCorrectionInApplication()
{
    const int32_t type = GetSensorType();
    if (IsSensorType12Or14Or16(type) && GetFirmwareVersion(19) < 344)
        return true;
    return gDebugManager && gDebugManager->IsKeySet("RawCorrectInLumigrade");
}

// Reads an indexed parameter, for example "FirmwareVersion,19". A failed read gives 0, which
// callers cannot tell from a real version 0.
int32_t CCamera::GetFirmwareVersion(int component)
{
    int32_t version = 0;
    if (!ReadIntParameter(Format("FirmwareVersion,%d", component), version))
        return 0;
    return version;
}

// Returns 1 when the image can be parsed and its payload matches its digest. Differing versions do
// not change that result; they only set check.mismatch, which the caller has to look at.
int CCamera::CheckConfirmCIM(const uint8_t* image, uint32_t length, sFirmwareCheck& check)
{
    check = {};
    sFirmwareImage parsed;
    if (!ParseFirmwareImage(image, length, parsed)) {
        DebugLog("Error! CheckConfirmCIM(): not a firmware image (%u bytes)", length);
        return 0;
    }
    check.imageVersion = static_cast<int32_t>(parsed.version);
    check.confirmed = parsed.confirmed;
    // Older images are checked against component 34 alone and their components are not compared,
    // so no mismatch is set for them.
    if (parsed.older) {
        check.cameraVersion = GetFirmwareVersion(34);
    } else {
        for (const sFirmwareComponent& component : parsed.components) {
            const int code = static_cast<int>(component.component);
            // A component the camera does not report reads as 0 and counts as a mismatch unless
            // the image also says 0.
            const int32_t camera = GetFirmwareVersion(code);
            if (camera != static_cast<int32_t>(component.version)) {
                DebugLog("CheckConfirmCIM(): code %d is %d, should be %d", code, camera,
                         static_cast<int>(component.version));
                check.mismatch = true;
            }
            if (component.component == 34)
                check.hasLiveVideoComponent = true;
        }
        check.cameraVersion = GetFirmwareVersion(static_cast<int>(parsed.mainComponent));
    }
    // Tested last, so the versions and the mismatch are filled in even when the digest fails and 0
    // is returned.
    if (!parsed.confirmed) {
        DebugLog("Error! CheckConfirmCIM(): the image's payload does not match its digest");
        return 0;
    }
    return 1;
}

// Tells whether a capture of this type could be started now. The text line is collected along the
// way and comes out on a refusal: "quiet" suppresses the trace, "log" asks for the debug log.
bool CCamera::CanDoThisCaptureType(int type, bool quiet, bool log)
{
    static const char* const kTypeNames[8] = {"Single", "Multi", "Micro", nullptr, nullptr, nullptr, nullptr, "6shot"};
    std::string line = "CCamera::CanDoThisCaptureType(";
    line += type >= 0 && type < 8 && kTypeNames[type] ? kTypeNames[type] : std::to_string(type);
    line += Format(",%c) Camera=%d Stat=%d ", quiet ? 'T' : 'F', fCameraType.load(), fStatus);
    const auto statusIn = [this](std::initializer_list<int> list) {
        return std::find(list.begin(), list.end(), fStatus) != list.end();
    };
    const int32_t body = fCameraType.load();
    // For these bodies the device is not asked: type 0 is possible in four states, everything else
    // is refused.
    if (body == kNoCameraType || body == 124 || body == 125) {
        const bool possible = type == 0 && statusIn({1, 25, 26, 27});
        line += possible ? 'T' : 'F';
        if (!possible && !quiet)
            DebugTrace("%s", line.c_str());
        return possible;
    }
    // With a fetcher present, a single capture is accepted without asking the device and before
    // initialisation is complete. Status 6 counts only here.
    if (type == 0 && statusIn({1, 25, 26, 27, 6}) && fCaptureFetcher)
        return true;
    bool possible = false;
    if (!fDevice && fStatus == 6)
        return false;
    if (statusIn({1, 19, 25, 26, 27}) && fDevice) {
        sTakePictureArgument argument;
        // Each listed type is put to the device as an option text. Type 0 and unlisted types go
        // out with the argument's initial option.
        switch (type) {
        case 1: argument.option = "Count4"; break;
        case 2: argument.option = "Count16"; break;
        case 4: argument.option = "Black"; break;
        case 6: argument.option = "Pre"; break;
        case 7: argument.option = "Count6"; break;
        default: break;
        }
        const bool agrees = fDevice->CanDoAction(kTakePictureAction, &argument) == kVarOK;
        line += Format("(cda=%c)", agrees ? 'T' : 'F');
        if (agrees) {
            // The device's consent is not enough: until InitCapture() has set bit 0x10, the
            // capture is still refused.
            const bool initialised = (fInitLevel & 0x10) != 0;
            line += Format("I=%c ", initialised ? 'T' : 'F');
            if (initialised) {
                line += 'T';
                if (type == 1)
                    gFourShotSeen = true;
                possible = true;
            }
        }
    }
    if (!possible) {
        line += 'F';
        if (log)
            DebugLog("%s", line.c_str());
        if (!quiet)
            DebugTrace("%s", line.c_str());
        if (type == 1 && gFourShotSeen.load() && !gFourShotLogged.exchange(true))
            DebugLog("%s", line.c_str());
    }
    return possible;
}

// Decides whether a type is allowed, apart from whether the camera can do it now. Types below 2
// pass, type 2 is refused, and type 7 depends on the sensor unit's stored mode bits. Other types
// pass with a trace. The debug key lets every type through.
bool CCamera::CheckCapturePolicy(int type)
{
    if ((gDebugManager && gDebugManager->IsKeySet("NoCapturePolicy")) || type < 2)
        return true;
    if (type == 2)
        return false;
    if (type != 7) {
        DebugTrace("No CapturePolicy for capture type %d", type);
        return true;
    }
    uint8_t eeprom[144] = {};
    uint32_t length = sizeof eeprom;
    if (!fDevice || ReadParameterBytes(*fDevice, FullParameterName("SensorUnitEeprom"), eeprom, length) != kVarOK) {
        DebugTrace("Unable to read Piezo params");
        return false;
    }
    // The mode bits are the two bytes at 88 and 89, taken in the machine's byte order.
    uint16_t modeBits;
    std::memcpy(&modeBits, eeprom + 88, sizeof modeBits);
    const int32_t unit = GetSensorUnitType();
    const bool unitClass = unit == 32 || unit == 52 || unit == 62;
    // Bit 0x08 is tested first and overrules the others: 0x0A is refused for every unit. Bits 0x02
    // and 0x01 lead to the same answer and differ in the trace text; 0x03 with unit type 52 is
    // allowed, with unit type 40 it is not.
    if (modeBits & 0x08) {
        DebugTrace("Piezo ModeBits=%x (calibrated for 4 shots Only)", modeBits);
        return false;
    }
    if (modeBits & 0x02) {
        DebugTrace("Piezo ModeBits=%x (calibrated for 16 shots with temperature Correction)", modeBits);
        return unitClass;
    }
    if (modeBits & 0x01) {
        DebugTrace("Piezo ModeBits=%x (calibrated for 16 shots WITHOUT temperature Correction)", modeBits);
        return unitClass;
    }
    DebugTrace("Piezo ModeBits=%x (No Pizeo calibration - Inconsistent ?)", modeBits);
    return false;
}

// Refused while the camera is busy or the fetcher still has captures pending; nothing is changed
// then. Setting the current mode again is allowed: it keeps the fetcher but replaces the callback
// and its user data.
bool CCamera::SetRemote3FRMode(int32_t mode, std::function<void(void*)> callback, void* userData)
{
    if (IsBusy() || (fCaptureFetcher && fCaptureFetcher->GetPendingCount() > 0))
        return false;
    if (mode != fRemote3FRMode && fDevice) {
        bool running = false;
        bool enabled = false;
        // Capture has to be switched off before the mode changes, but only if the camera runs and
        // has it enabled. If that fails, the method returns before any field is touched, so the
        // old mode and callback stay.
        if (ReadBoolParameter("Running", running) && running && ReadBoolParameter("RoduduedCaptureEnabled", enabled) &&
            enabled) {
            sTetherModeArgument disable(1, 1);
            if (fDevice->Action(kSetTetheredAction, disable.bytes) != kVarOK) {
                DebugLog("CCamera::SetRemote3FRMode( %d ), DisableCapture failed", mode);
                SendTetherMode(1, 0);
                return false;
            }
        }
    }
    if (mode != fRemote3FRMode) {
        // A changed mode drops the fetcher the old mode had set up; the manager lets go of it
        // first.
        if (CameraControl::CCaptureManager* manager = Manager())
            manager->SetFetcher(nullptr);
        fCaptureFetcher.reset();
    }
    fRemote3FRMode = mode;
    fRemote3FRCallback = std::move(callback);
    fRemote3FRUserData = userData;
    // Without a device the mode is just remembered; LoadCalibrationData() sends it with the same
    // mapping, 1 to 2 and anything else to 1.
    if (fDevice)
        SendTetherMode(mode == 1 ? 2 : 1, 0);
    return true;
}

const char* CCamera::FirmwareFileName(uint32_t type)
{
    // The partner body's files carry this prefix.
    switch (type) {
    case 0: return "FwDebug.bin";
    case 1:
    case 2: return "PgaDebug.bin";
    case 3: return "OSCodeCC.bin";
    case 4: return "Bank.bit";
    case 5: return "Link.bit";
    case 7: return "Chinese_1.bit";
    case 8: return "Chinese_2.bit";
    case 9: return "Chinese_3.bit";
    case 10: return "PartnerB_OSCode.bin";
    case 11: return "PartnerB_FPGA.bit";
    case 12: return "PartnerB_CygnalA.bin";
    case 13: return "PartnerB_CygnalB.bin";
    case 14: return "PartnerB_DSP.bin";
    case 16: return "PartnerB_CPLD.bit";
    case 17: return "PartnerB_BootCode.bin";
    case 18: return "PartnerB_LoaderCode.bin";
    case 24: return "ccdcpld.xsvf";
    case 25: return "VARNLX29.CIM";
    // Also reached by types inside the range that have no case, such as 6 and 15, so an unknown
    // type still yields a file name and not null.
    default: return "CCD.bit";
    }
}

// The returned bytes belong to fFirmwareFiles and are valid until the same slot is loaded again.
// On a null result "length" is left untouched.
const uint8_t* CCamera::LoadFirmwareFile(uint32_t& length, uint32_t type)
{
    size_t slot = 0;
    if (type < kFirmwareSlotCount) {
        slot = type;
    } else {
        // A type beyond the slots takes the first empty one; when all are full, slot 0 is reused
        // and its file dropped.
        for (size_t i = 0; i < kFirmwareSlotCount; ++i) {
            if (fFirmwareFiles[i].empty()) {
                slot = i;
                break;
            }
        }
    }
    // Swapping with an empty vector frees the memory, which clear() need not do. It happens before
    // the new file is read, so an earlier pointer into this slot is invalid even if the load
    // fails.
    std::vector<uint8_t>().swap(fFirmwareFiles[slot]);
    const std::string path = SupportFilePath(FirmwareFileName(type));
    std::vector<uint8_t> bytes;
    if (path.empty() || !ReadWholeFile(CFileSpec(path.c_str(), CFileSpec::kReadOnly), bytes) || bytes.empty())
        return nullptr;
    fFirmwareFiles[slot] = std::move(bytes);
    length = static_cast<uint32_t>(fFirmwareFiles[slot].size());
    return fFirmwareFiles[slot].data();
}

// A file in the support folder takes precedence over the one in the application's resources. The
// resources are searched for five types only; the others give null once the first search fails.
const uint8_t* CCameraMac::LoadFirmwareFile(uint32_t& length, uint32_t type)
{
    if (const uint8_t* file = CCamera::LoadFirmwareFile(length, type))
        return file;
    if (type != 3 && type != 4 && type != 5 && type != 6 && type != 25)
        return nullptr;
    CFileSpec spec = GetApplicationResourcesSpec();
    if (spec.GetFullPath().empty())
        return nullptr;
    spec.AppendName("Firmware");
    spec.AppendName(FirmwareFileName(type));
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(spec, bytes) || bytes.empty())
        return nullptr;
    fFirmwareFiles[type] = std::move(bytes);
    length = static_cast<uint32_t>(fFirmwareFiles[type].size());
    return fFirmwareFiles[type].data();
}

// Prints a tag for the type and then the values. The integers 1 to 5 exceed the limit of 3, so
// after the tag comes "5[1, 2, ... ,5]": the count, the first two and the last. A single value
// gets no brackets.
std::string CCamera::FormatParameterValue(const sCameraParameter& value)
{
    static const char* const kTags[6] = {"(?)", "(R)", "(I)", "(F)", "(S)", "(B)"};
    const uint32_t type = value.type <= 5 ? value.type : 0;
    std::string text = kTags[type];
    const size_t count = value.values.size();
    if (count == 0)
        return text + "Empty";
    const size_t limit = type == kParameterString ? 30 : type == kParameterBytes ? 10 : 3;
    bool quoted = false;
    if (type == kParameterString) {
        const size_t head = std::min<size_t>(count, 30);
        // Only the first 30 characters decide on quotes. One unprintable character among them
        // makes the whole value appear as numbers: H, i and a zero byte give "[72, 105, 0]".
        quoted = std::all_of(value.values.begin(), value.values.begin() + static_cast<std::ptrdiff_t>(head),
                             [](uint64_t v) { return IsPrintable(static_cast<char>(v & 0xFF)) && (v & 0xFF) < 127; });
    }
    const bool cut = count > limit;
    if (cut)
        text += std::to_string(count) + (quoted ? "\"" : "[");
    else if (quoted)
        text += '"';
    else if (count >= 2)
        text += '[';
    const auto element = [&](uint64_t slot) -> std::string {
        const uint32_t low = static_cast<uint32_t>(slot);
        switch (type) {
        case kParameterRational: return Format("%d/%d", static_cast<int>(low >> 16), static_cast<int>(low & 0xFFFF));
        case kParameterInt: return Format("%d", static_cast<int32_t>(low));
        case kParameterDouble: return Format("%g", SlotDouble(slot));
        case kParameterString:
            return quoted ? std::string(1, static_cast<char>(slot & 0xFF)) : Format("%d", static_cast<int>(slot & 0xFF));
        case kParameterBytes: return Format("%x", static_cast<unsigned>(slot & 0xFF));
        default: return Format("%llu", static_cast<unsigned long long>(slot));
        }
    };
    const std::string separator = quoted ? "" : ", ";
    // One place is kept for the last value, so a cut text shows exactly "limit" values; a string
    // of 40 shows 29 characters and the final one.
    const size_t shown = cut ? limit - 1 : count;
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += separator;
        text += element(value.values[i]);
    }
    if (cut) {
        text += ", ... ,";
        text += element(value.values.back());
    }
    // Must mirror the opening above. A cut value has more than three elements, so the bracket
    // opened after its count is closed here too.
    if (quoted)
        text += '"';
    else if (count >= 2)
        text += ']';
    return text;
}

// Writes a range as compact text. The integer list 1, 2, 3 becomes "LI3,1,2,3"; the integer range
// 0, 100, 1 without the second flag becomes "MLi0,100,1". An empty text stands for an unknown
// type, a zero character or a result longer than maxLength.
std::string CCamera::FormatParameterRange(const sCameraParameterRange& range, size_t maxLength)
{
    if (range.type < 1 || range.type > 5)
        return {};
    std::string text = range.isList ? "L" : range.secondFlag ? "MN" : "ML";
    const bool many = range.isList && range.values.size() >= 2;
    std::vector<uint64_t> values;
    if (range.isList)
        values = range.values;
    else
        values = {range.first, range.second, range.third};
    char letter = '?';
    switch (range.type) {
    case kParameterRational: letter = 'r'; break;
    case kParameterInt: letter = 'i'; break;
    case kParameterString: letter = 's'; break;
    case kParameterBytes: letter = 'b'; break;
    case kParameterDouble:
        // The letter is chosen over all values together: one fractional value turns the whole
        // range from g to f.
        letter = std::all_of(values.begin(), values.end(), [](uint64_t v) { return IsWholeOrZero(SlotDouble(v)); })
                     ? 'g'
                     : 'f';
        break;
    default: break;
    }
    // A capital letter announces that a count follows, which is written for lists of two or more
    // values.
    text += many ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (many)
        text += std::to_string(values.size()) + ",";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ',';
        const uint64_t slot = values[i];
        const uint32_t low = static_cast<uint32_t>(slot);
        switch (range.type) {
        case kParameterRational:
            // For 0x0001007D a maxLength of 1001 gives "1/125", any other limit gives "1007d".
            text += maxLength == 1001 ? Format("%d/%d", static_cast<int>(low >> 16), static_cast<int>(low & 0xFFFF))
                                      : Format("%x", low);
            break;
        case kParameterInt: text += Format("%d", static_cast<int32_t>(low)); break;
        case kParameterDouble: {
            const double d = SlotDouble(slot);
            // Whole numbers inside the int range are printed as such; the bound keeps the cast
            // defined. Others appear as their bit pattern, so no digits are lost: 0.5 becomes
            // 3fe0000000000000.
            if (d == std::floor(d) && std::fabs(d) < 2147483648.0)
                text += Format("%d", static_cast<int>(d));
            else
                text += Format("%llx", static_cast<unsigned long long>(slot));
            break;
        }
        case kParameterString:
            if ((slot & 0xFF) == 0)
                return {};
            text += static_cast<char>(slot & 0xFF);
            break;
        case kParameterBytes: text += Format("%02x", static_cast<unsigned>(slot & 0xFF)); break;
        default: break;
        }
        // A text that is too long is dropped as a whole, not cut, so a caller never gets half a
        // range. Exactly maxLength characters are still accepted.
        if (text.size() > maxLength)
            return {};
    }
    return text;
}
