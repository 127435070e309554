/*
 * Translates between the packed rationals the camera devices use and the table indices ObturaKit
 * understands. The public methods hand their work to shared helpers, choosing the aperture or the
 * exposure table of kit functions. Reads go from the kit's current index to a value; writes search
 * for an index and then set it. Methods that touch the shutter first ask IsActive, which needs an
 * earlier successful Init and also logs arrivals and departures. The index conversions need the
 * initialised kit but no connected shutter.
 */
#include "camera/device/LensShutterAdapter.h"

#include "camera/device/CameraDevice.h"
#include "core/foundation/DebugManager.h"

#include <obturakit/ObturaKit.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace CameraDevice {

namespace {

// The numeric order matters: Init tests for below zero, Exit for above zero, and IsActive for
// below kKitInitialised.
enum eKitState : int { kKitNotInitialised = -1, kKitFailed = 0, kKitInitialised = 1 };

// Process-wide: every device's adapter shares them, from the devices' threads.
std::atomic<int> gKitState{kKitNotInitialised};
// Remembers whether the connected shutter has been reported. IsActive changes it by exchange, so
// the old value tells which caller made the transition.
std::atomic<bool> gActive{false};
// Serialises Init and Exit, so the kit is initialised once however many devices ask.
std::mutex gKitLock;

bool KitInitialised()
{
    return gKitState.load() == kKitInitialised;
}

// The nearest integer, halves up, of a finite value.
double Nearest(double y)
{
    // 2.5 becomes 3 and -2.5 becomes -2.
    return std::floor(y + 0.5);
}

// Both parts must already be whole and within 16 bits: a larger denominator would spill into the
// numerator's half. 56 and 10 give 56 << 16 | 10.
uint32_t Pack(double numerator, double denominator)
{
    return static_cast<uint32_t>(numerator) << 16 | static_cast<uint32_t>(denominator);
}

bool FitsSixteenBits(double value)
{
    // Zero is refused because a packed 0 stands for "no value". NaN fails both comparisons and is
    // refused too.
    return value >= 1 && value <= 65535;
}

// An f-number as tenths: 5.6 is 56/10.
uint32_t FNumberToValue(double f)
{
    // 5.657 becomes 57/10. The largest f-number that fits is about 6553.5; beyond it the result is
    // 0.
    const double n = Nearest(f * 10);
    return FitsSixteenBits(n) ? Pack(n, 10) : 0;
}

// Seconds as the fraction a photographer reads: 1/125 below 0.13 s, tenths around one second,
// whole seconds from 10 s.
uint32_t SecondsToValue(double x)
{
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(x > 0))
        return 0;
    if (x < 0.13) {
        // 0.008 s gives 1/125. 0.00001 s would need a denominator of 100000, which does not fit,
        // so it gives 0.
        const double d = Nearest(1 / x);
        return FitsSixteenBits(d) ? Pack(1, d) : 0;
    }
    // 0.5 s gives 10/20 and 0.3 s gives 10/33. The denominator stays between 10 and 77 here, so it
    // needs no range check.
    if (x < 0.999)
        return Pack(10, Nearest(10 / x));
    // A narrow band around one second gives exactly 1/1 instead of 10/10.
    if (x < 1.001)
        return Pack(1, 1);
    // 2.5 s gives 25/10; the numerator stays between 10 and 100.
    if (x < 10)
        return Pack(Nearest(10 * x), 10);
    if (x < 65536) {
        // Checked after rounding, since 65535.5 passes the test above but rounds to 65536.
        const double n = Nearest(x);
        return FitsSixteenBits(n) ? Pack(n, 1) : 0;
    }
    return 0;
}

// Where the search for an f-number starts: the aperture table runs in 1/12 stops from f/1.
int ApertureSearchStart(double f)
{
    // f/2 starts at 12 and f/5.6 at 30. It need not be exact, because ValueToIndex walks on from
    // here; zero has no usable logarithm and starts at 0.
    return f > 0 ? static_cast<int>(Nearest(12 * std::log2(f))) : 0;
}

// The exposure search starts at 0.5 s.
int ExposureSearchStart(double)
{
    // The target is ignored; the parameter is there so that the function fits
    // sKitTable::searchStart.
    return 72;
}

// The kit calls and conversions of one kind of value.
struct sKitTable {
    unsigned (*getValue)(int index, double* value);
    unsigned (*getString)(int index, char* buffer, int length);
    unsigned (*get)(unsigned* index);
    unsigned (*set)(int index);
    unsigned (*getMin)(unsigned* index);
    unsigned (*getMax)(unsigned* index);
    // Gives the packed rational, or 0 when the kit's value cannot be packed.
    uint32_t (*toValue)(double kitValue);
    // A first guess only; ValueToIndex corrects it by walking the table.
    int (*searchStart)(double target);
};

// Initialised by position, so the order must follow the struct. Several members share one
// signature, and swapping them, such as the minimum and maximum calls, would still compile.
constexpr sKitTable kAperture = {OBKGetApertureValue, OBKGetApertureString, OBKGetAperture,      OBKSetAperture,
                                 OBKGetMinApertureIndex, OBKGetMaxApertureIndex, FNumberToValue, ApertureSearchStart};
constexpr sKitTable kExposure = {OBKGetExposureTimeValue,   OBKGetExposureTimeString,  OBKGetExposureTime,
                                 OBKSetExposureTime,        OBKGetMinExposureTimeIndex, OBKGetMaxExposureTimeIndex,
                                 SecondsToValue,            ExposureSearchStart};

uint32_t IndexToValue(const sKitTable& kit, int index)
{
    double value = 0;
    if (!KitInitialised() || kit.getValue(index, &value) != kOBKSuccess)
        return 0;
    return kit.toValue(value);
}

int ValueToIndex(const sKitTable& kit, uint32_t packed)
{
    const uint32_t numerator = packed >> 16;
    const uint32_t denominator = packed & 0xFFFF;
    // Guards the division below, and means that a packed 0 matches nothing.
    if (denominator == 0 || !KitInitialised())
        return -1;
    const double target = double(numerator) / denominator;
    int index = kit.searchStart(target);
    double value = 0;
    // A refused start counts as -1, below any target, so the search goes upwards. A target of 0.95
    // starts at index -1; if the kit refuses that, index 0 is tried next.
    if (kit.getValue(index, &value) != kOBKSuccess)
        value = -1;
    if (value == target)
        return index;
    if (value > target) {
        // Down to the first entry that is not above the target.
        while (target < value) {
            // Running off the low end makes the kit call fail, which ends the walk: no entry is at
            // or below the target.
            if (kit.getValue(--index, &value) != kOBKSuccess)
                return -1;
        }
        return index;
    }
    // Up to the first entry that is not below it.
    while (target > value) {
        // The same at the high end: a target above the last entry has no index.
        if (kit.getValue(++index, &value) != kOBKSuccess)
            return -1;
    }
    return index;
}

std::string IndexToText(const sKitTable& kit, int index)
{
    char text[50] = {};
    if (!KitInitialised() || kit.getString(index, text, sizeof text) != kOBKSuccess)
        return {};
    return text;
}

ResultCode GetValue(CLensShutterAdapter& adapter, const sKitTable& kit, uint32_t& value)
{
    if (!adapter.IsActive())
        return kDeviceNotAvailable;
    unsigned index = 0;
    if (kit.get(&index) != kOBKSuccess)
        return kDeviceFailed;
    // An index whose value cannot be packed still returns kVarOK, with a value of 0.
    value = IndexToValue(kit, static_cast<int>(index));
    return kVarOK;
}

ResultCode SetValue(CLensShutterAdapter& adapter, const sKitTable& kit, uint32_t value)
{
    if (!adapter.IsActive())
        return kDeviceNotAvailable;
    // A packed value with a zero denominator gives -1 here and is reported as an invalid argument,
    // before the kit is asked to set anything.
    const int index = ValueToIndex(kit, value);
    if (index < 0)
        return kDeviceInvalidArgument;
    return kit.set(index) == kOBKSuccess ? kVarOK : kDeviceFailed;
}

// Clears whatever an earlier query left in the range, so a reused one carries neither old values
// nor old limits.
void ResetList(sCameraParameterRange& range, uint32_t type)
{
    range.type = type;
    range.isList = 1;
    range.secondFlag = 0;
    range.values.clear();
    range.first = range.second = range.third = 0;
}

ResultCode GetRange(CLensShutterAdapter& adapter, const sKitTable& kit, bool& readable, bool& writable,
                    sCameraParameterRange& range, bool listAll)
{
    if (!adapter.IsActive())
        return kDeviceNotAvailable;
    unsigned smallest = 0;
    unsigned largest = 0;
    if (kit.getMin(&smallest) != kOBKSuccess)
        return kDeviceFailed;
    // Asked before the range is written, so a failure of either limit leaves the caller's range
    // and flags as they were.
    const bool haveLargest = kit.getMax(&largest) == kOBKSuccess;
    if (haveLargest && listAll) {
        ResetList(range, kParameterRational);
        // Indices that cannot be packed still add a 0, so element k belongs to index smallest + k.
        for (unsigned i = smallest; i <= largest; ++i)
            range.values.push_back(IndexToValue(kit, static_cast<int>(i)));
    } else if (!haveLargest) {
        return kDeviceFailed;
    } else {
        range.type = kParameterRational;
        range.isList = 0;
        range.secondFlag = 1;
        range.values.clear();
        range.first = IndexToValue(kit, static_cast<int>(smallest));
        range.second = IndexToValue(kit, static_cast<int>(largest));
        range.third = CLensShutterAdapter::kRangeStep;
    }
    // Reached on success only.
    readable = true;
    writable = true;
    return kVarOK;
}

ResultCode GetTexts(CLensShutterAdapter& adapter, const sKitTable& kit, sCameraParameterRange& range)
{
    if (!adapter.IsActive())
        return kDeviceNotAvailable;
    unsigned smallest = 0;
    unsigned largest = 0;
    if (kit.getMin(&smallest) != kOBKSuccess || kit.getMax(&largest) != kOBKSuccess)
        return kDeviceFailed;
    ResetList(range, kParameterString);
    for (unsigned i = smallest; i <= largest; ++i) {
        // The separator precedes a label once the list holds something, so no TAB starts or ends
        // the list on its account.
        if (!range.values.empty())
            range.values.push_back('\t');
        // Through unsigned char, so that a character above 127 is stored as 128 to 255 and not as
        // a sign-extended number.
        for (const char c : IndexToText(kit, static_cast<int>(i)))
            range.values.push_back(static_cast<unsigned char>(c));
    }
    return kVarOK;
}

std::string ReadKitText(unsigned (*read)(char*, int), int length)
{
    std::string text(static_cast<size_t>(length), '\0');
    if (read(text.data(), length) != kOBKSuccess)
        return {};
    // Cuts at the first NUL; a text that fills the buffer without one is kept whole.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

// The kit's getters deliver different number types; all become int here to match the log's %d. A
// failed call reads as 0.
template <typename Number>
int ReadKitNumber(unsigned (*read)(Number*))
{
    Number value = 0;
    return read(&value) == kOBKSuccess ? static_cast<int>(value) : 0;
}

void LogArrival()
{
    // Without a log the kit is not queried at all.
    if (!gDebugManager)
        return;
    const std::string manufacturer = ReadKitText(OBKGetManufacturer, 40);
    const std::string lens = ReadKitText(OBKGetLensType, 40);
    const std::string article = ReadKitText(OBKGetLensArticleNumber, 20);
    const std::string serial = ReadKitText(OBKGetLensSerialNumber, 20);
    gDebugManager->Log("Obtura Active. Mfgr=%s; Lens=%s (%s) #%s", manufacturer.c_str(), lens.c_str(),
                       article.c_str(), serial.c_str());
    gDebugManager->Log("                 FocalLength=%d FW=%d S=%d A=%d", ReadKitNumber(OBKGetFocalLength),
                       ReadKitNumber(OBKGetFirmwareVersion), ReadKitNumber(OBKGetShutterCount),
                       ReadKitNumber(OBKGetApertureCount));
}

}  // namespace

void CLensShutterAdapter::Init()
{
    std::lock_guard lock(gKitLock);
    // Only the untouched state leads to OBKInit. After a failure the state is 0, so later calls do
    // nothing until Exit sets it back to -1.
    if (gKitState.load() < 0)
        gKitState = OBKInit() == kOBKSuccess ? kKitInitialised : kKitFailed;
}

void CLensShutterAdapter::Exit()
{
    std::lock_guard lock(gKitLock);
    // OBKExit pairs with a successful OBKInit; after a failed one only the state is reset.
    if (gKitState.load() > 0)
        OBKExit();
    gKitState = kKitNotInitialised;
    gActive = false;
}

bool CLensShutterAdapter::IsActive()
{
    if (gKitState.load() < kKitInitialised)
        return false;
    unsigned connected = 0;
    if (OBKGetConnected(&connected) != kOBKSuccess || connected == 0) {
        // Exchanged, so that of several devices asking at once only one reports it.
        if (gActive.exchange(false) && gDebugManager)
            gDebugManager->Log("Obtura away");
        return false;
    }
    // The thread that turns the flag from false to true writes the arrival; others that find it
    // true go straight on.
    if (!gActive.exchange(true))
        LogArrival();
    return true;
}

ResultCode CLensShutterAdapter::GetAperture(uint32_t& value)
{
    return GetValue(*this, kAperture, value);
}

ResultCode CLensShutterAdapter::SetAperture(uint32_t value)
{
    return SetValue(*this, kAperture, value);
}

ResultCode CLensShutterAdapter::GetApertureRange(bool& readable, bool& writable, sCameraParameterRange& range,
                                                 bool listAll)
{
    return GetRange(*this, kAperture, readable, writable, range, listAll);
}

ResultCode CLensShutterAdapter::GetApertureTexts(sCameraParameterRange& range)
{
    return GetTexts(*this, kAperture, range);
}

ResultCode CLensShutterAdapter::GetExposureTime(uint32_t& value)
{
    return GetValue(*this, kExposure, value);
}

ResultCode CLensShutterAdapter::SetExposureTime(uint32_t value)
{
    return SetValue(*this, kExposure, value);
}

ResultCode CLensShutterAdapter::GetExposureRange(bool& readable, bool& writable, sCameraParameterRange& range,
                                                 bool listAll)
{
    return GetRange(*this, kExposure, readable, writable, range, listAll);
}

ResultCode CLensShutterAdapter::GetExposureTexts(sCameraParameterRange& range)
{
    return GetTexts(*this, kExposure, range);
}

ResultCode CLensShutterAdapter::SetShutterOpen(bool open)
{
    if (!IsActive())
        return kDeviceNotAvailable;
    return OBKSetShutterOpen(open ? 1 : 0) == kOBKSuccess ? kVarOK : kDeviceFailed;
}

uint32_t CLensShutterAdapter::ApertureIndexToValue(int index)
{
    return IndexToValue(kAperture, index);
}

uint32_t CLensShutterAdapter::ExposureIndexToValue(int index)
{
    return IndexToValue(kExposure, index);
}

// Takes no notice of whether a shutter is connected, unlike SetAperture, which runs the same
// search after asking IsActive.
int CLensShutterAdapter::ApertureValueToIndex(uint32_t value)
{
    return ValueToIndex(kAperture, value);
}

int CLensShutterAdapter::ExposureValueToIndex(uint32_t value)
{
    return ValueToIndex(kExposure, value);
}

std::string CLensShutterAdapter::ApertureIndexToText(int index)
{
    return IndexToText(kAperture, index);
}

std::string CLensShutterAdapter::ExposureIndexToText(int index)
{
    return IndexToText(kExposure, index);
}

}  // namespace CameraDevice
