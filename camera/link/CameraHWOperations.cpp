// The base behaviour of the operation table entries that do more than answer a constant.
#include "camera/catalogues/SensorCatalogue.h"
#include "camera/link/CameraHW.h"
#include "core/foundation/DebugManager.h"

#include <cmath>

uint32_t CCameraHW::GetSerialNumber()
{
    sSensorUnitInfo* unit = GetSensorUnitInfo();
    // A missing record and one whose valid byte is 0 give the same 0, so callers cannot tell an
    // unread unit from a serial number of 0.
    return unit != nullptr && unit->valid != 0 ? unit->serialNumber : 0;
}

uint16_t CCameraHW::GetSensorUnitOptions()
{
    sSensorUnitInfo* unit = GetSensorUnitInfo();
    return unit != nullptr && unit->valid != 0 ? unit->options : 0;
}

uint32_t CCameraHW::GetVersionInfo(int type)
{
    sDeviceIdentity* identity = GetDeviceIdentity();
    // Only type 19 is answered here, and only on link protocol 1 or 2 with a valid identity; every
    // other request gets 0.
    if ((linkProtocol_ == 1 || linkProtocol_ == 2) && identity != nullptr && type == 19 && identity->valid != 0)
        return identity->firmwareVersion;
    return 0;
}

double CCameraHW::GetInverseGain()
{
    double gain = GetGain();
    // The scale is 1/32768 for link protocol 1 and 3/65536, half as much again, for any other. A
    // gain of 0 yields 0 instead of a division by zero.
    double scale = linkProtocol_ == 1 ? std::ldexp(1.0, -15) : 3 * std::ldexp(1.0, -16);
    return gain != 0 ? scale / gain : 0;
}

void CCameraHW::SetExposureTime(uint32_t milliseconds)
{
    if (sCaptureSettings* settings = GetCaptureSettings())
        settings->exposureTime = milliseconds;
}

void CCameraHW::SetRebooted(bool rebooted)
{
    if (sHWState* state = GetHWState())
        state->rebooted = rebooted ? 1 : 0;
    else
        DebugTrace("CCameraHW::SetRebooted() GetHWState() returned NULL");
}

void CCameraHW::ResetRodudu(int mode)
{
    // Mode 0 sends nothing. Link protocol 2 gets mode 1 whatever non-zero mode was asked for.
    if (mode != 0 && (linkProtocol_ == 1 || linkProtocol_ == 2))
        SetRodudued(linkProtocol_ == 1 ? mode : 1, true);
}

int CCameraHW::ReadTemperatures(double* value, int* count)
{
    if (value != nullptr)
        *value = 0;
    if (count != nullptr)
        *count = 0;
    return -3;
}

bool CCameraHW::TakeEepromWritten()
{
    // Reading clears the flag, so a second call returns false until eepromWritten_ is set again.
    bool written = eepromWritten_;
    eepromWritten_ = false;
    return written;
}

int CCameraHW::ReadDeviceIdentity()
{
    // Clearing valid makes GetVersionInfo answer 0 rather than report a stale identity.
    if (sDeviceIdentity* identity = GetDeviceIdentity())
        identity->valid = 0;
    return -8;
}

int CCameraHW::ReadSensorUnitInfo()
{
    if (sSensorUnitInfo* unit = GetSensorUnitInfo())
        unit->valid = 0;
    return -1;
}

void CCameraHW::DeleteRemoteExposures()
{
    if (sHWState* state = GetHWState())
        state->remoteExposure = 0;
    else
        DebugTrace("CCameraHW::DeleteRemoteExposures() GetHWState() returned NULL");
}

void CCameraHW::SetRemoteExposure(uint8_t value)
{
    if (sHWState* state = GetHWState())
        state->remoteExposure = value;
    else
        DebugTrace("CCameraHW::SetRemoteExposure() GetHWState() returned NULL");
}

bool CCameraHW::ReadImageDirectoryEntries(std::unique_ptr<uint8_t[]>& buffer, uint32_t& count)
{
    buffer.reset();
    count = 0;
    return false;
}

int CCameraHW::ReadStatusValues(double*, int& count)
{
    count = 0;
    return -1;
}

int CCameraHW::ReadStatusFlags(uint32_t interval, uint32_t*, uint32_t*)
{
    // Locals stand in for the caller's pointers, which may be null and are never written.
    uint32_t flags = 0;
    uint32_t changed = 0;
    return GetStatusFlags(interval, &flags, &changed);
}

int CCameraHW::WriteCameraSetting(int, int)
{
    return ReadStatusFlags(100, nullptr, nullptr);
}

uint64_t CCameraHW::GetStatusSummary()
{
    // Polls first so that an overriding GetStatusFlags can update the state read below; the poll's
    // own result is ignored.
    ReadStatusFlags(100, nullptr, nullptr);
    sHWState* state = GetHWState();
    if (state == nullptr)
        return 0;
    // Widening comes before the shifts because the third byte lands above bit 31. Rebooted 1 and
    // remoteExposure 2 give 0x02010000.
    return static_cast<uint64_t>(state->rebooted) << 16 | static_cast<uint64_t>(state->remoteExposure) << 24 |
           static_cast<uint64_t>(state->remoteSetupChanged) << 32;
}

double CCameraHW::GetMaxIso()
{
    sSensorUnitInfo* unit = GetSensorUnitInfo();
    return GetSensorBaseIso(GetSensorType(), unit != nullptr ? static_cast<int32_t>(unit->backType) : 0);
}

std::unique_ptr<sIsoValueList> CCameraHW::GetIsoValues()
{
    auto list = std::make_unique<sIsoValueList>();
    double low = GetMaxIso();
    double high = GetMaxIsoScaled();
    // Written as a negation so that a NaN limit also returns the empty list.
    if (!(low > 0 && high > low))
        return list;
    // Rounded number of doublings plus one for the start value: 100 to 800 gives floor(3 + 1.5) =
    // 4, hence 100, 200, 400, 800.
    double count = std::floor(std::log2(high / low) + 1.5);
    size_t n = count > 0 && count < 64 ? static_cast<size_t>(count) : 0;
    // One percent of slack keeps a last doubling that lands just above the limit.
    high *= 1.01;
    for (double value = low; value <= high && list->values.size() < n; value *= 2)
        list->values.push_back(value);
    return list;
}
