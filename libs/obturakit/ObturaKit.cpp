// The exported C interface: every function checks that the kit is initialised and that its
// out-parameter is there, then hands over to the one connection manager.
#include "obturakit/ObturaKit.h"

#include "ObturaKitOptions.h"

#include <mutex>

using ObturaKit::CObturaSerialMgr;

namespace ObturaKit {

namespace {

std::mutex gKitLock;  // guards gObturaSerialMgr and gOptions
// Calls hold their own reference, so an OBKExit on another thread never frees the manager
// under a running call; that call then finds the link closed.
std::shared_ptr<CObturaSerialMgr> gObturaSerialMgr;
sManagerOptions gOptions;

}  // namespace

void SetManagerOptions(const sManagerOptions& options)
{
    std::lock_guard lock(gKitLock);
    gOptions = options;
}

sManagerOptions GetManagerOptions()
{
    std::lock_guard lock(gKitLock);
    return gOptions;
}

// The lock covers only the copying of the pointer, so calls into the manager do not block each
// other here. While OBKInit or OBKExit holds the lock, new calls wait; one that waited for OBKExit
// then gets no manager.
std::shared_ptr<CObturaSerialMgr> CurrentManager()
{
    std::lock_guard lock(gKitLock);
    return gObturaSerialMgr;
}

}  // namespace ObturaKit

namespace {

// For calls without a single out-parameter to check: setters, commands and the text getters, whose
// buffer and length reach the manager as the caller gave them. The manager's return code is passed
// on unchanged.
template <class Call>
unsigned WithManager(Call call)
{
    // This local reference keeps the manager alive until the call has returned.
    auto manager = ObturaKit::CurrentManager();
    if (!manager)
        return kOBKNotInitialised;
    return call(*manager);
}

// For calls that write one result. The manager is checked before the pointer, so a null pointer
// gives kOBKNotInitialised before OBKInit and kOBKBadArgument after it.
template <class T, class Call>
unsigned WithOut(T* out, Call call)
{
    auto manager = ObturaKit::CurrentManager();
    if (!manager)
        return kOBKNotInitialised;
    if (!out)
        return kOBKBadArgument;
    return call(*manager, *out);
}

// Boolean getters report the manager's flag as 0 or 1, starting from 0.
template <class Getter>
unsigned GetFlag(int* out, Getter getter)
{
    // The getter is a pointer to a manager method that fills a bool. The caller's int is written
    // even when the getter returns an error, and is then 0 unless the getter had already set the
    // flag.
    return WithOut(out, [&](CObturaSerialMgr& m, int& value) {
        bool flag = false;
        const unsigned rc = (m.*getter)(flag);
        value = flag ? 1 : 0;
        return rc;
    });
}

}  // namespace

extern "C" {

unsigned OBKInit(void)
{
    std::lock_guard lock(ObturaKit::gKitLock);
    // A repeated call succeeds without doing anything: options and environment are not read again.
    // Calls are not counted, so a single OBKExit ends the kit however often OBKInit ran.
    if (ObturaKit::gObturaSerialMgr)
        return kOBKSuccess;
    ObturaKit::sManagerOptions options = ObturaKit::gOptions;
    // Set on the local copy, so gOptions keeps what SetManagerOptions stored and GetManagerOptions
    // does not report this port.
    options.search.configuredPort = ObturaKit::ConfiguredPortFromEnvironment();
    ObturaKit::gObturaSerialMgr = std::make_shared<CObturaSerialMgr>(options);
    return kOBKSuccess;
}

unsigned OBKExit(void)
{
    // The kit's lock stays held until the thread has ended and the port is closed, so that an
    // OBKInit right after never finds the old manager still holding the port.
    std::lock_guard lock(ObturaKit::gKitLock);
    // The move leaves the global pointer empty, so a second OBKExit reports kOBKNotInitialised and
    // the next OBKInit builds a new manager.
    auto manager = std::move(ObturaKit::gObturaSerialMgr);
    if (!manager)
        return kOBKNotInitialised;
    // Called explicitly because dropping this reference may not destroy the manager: a call on
    // another thread can still hold its own, and the object then lives until that call ends.
    manager->Stop();
    return kOBKSuccess;
}

unsigned OBKGetConnected(unsigned* connected)
{
    // Does the same as GetFlag, which takes an int pointer and so does not fit this unsigned one.
    return WithOut(connected, [](CObturaSerialMgr& m, unsigned& out) {
        bool flag = false;
        const unsigned rc = m.GetConnected(flag);
        out = flag ? 1 : 0;
        return rc;
    });
}

// Each use defines one exported function. The lambda names its return type so that whatever the
// manager method returns is converted to the unsigned code of the C interface.
#define OBK_UNSIGNED_GETTER(name, method)                                                              \
    unsigned name(unsigned* value)                                                                     \
    {                                                                                                  \
        return WithOut(value, [](CObturaSerialMgr& m, unsigned& out) -> unsigned { return m.method(out); }); \
    }

// The first name is the exported function, the second the manager method. The text getters and int
// setters below follow the same pattern, and there the names can differ: OBKGetLensType calls
// GetType.
OBK_UNSIGNED_GETTER(OBKGetNumberOfApertureSteps, GetNumberOfApertureSteps)
OBK_UNSIGNED_GETTER(OBKGetMinApertureIndex, GetMinApertureIndex)
OBK_UNSIGNED_GETTER(OBKGetMaxApertureIndex, GetMaxApertureIndex)
OBK_UNSIGNED_GETTER(OBKGetAperture, GetAperture)
OBK_UNSIGNED_GETTER(OBKGetNumberOfExposureTimeSteps, GetNumberOfExposureTimeSteps)
OBK_UNSIGNED_GETTER(OBKGetMinExposureTimeIndex, GetMinExposureTimeIndex)
OBK_UNSIGNED_GETTER(OBKGetMaxExposureTimeIndex, GetMaxExposureTimeIndex)
OBK_UNSIGNED_GETTER(OBKGetExposureTime, GetExposureTime)
OBK_UNSIGNED_GETTER(OBKGetFlashMode, GetFlashMode)
OBK_UNSIGNED_GETTER(OBKGetFocalLength, GetFocalLength)
OBK_UNSIGNED_GETTER(OBKGetWakeUpDelay, GetWakeUpDelay)
OBK_UNSIGNED_GETTER(OBKGetFirmwareVersion, GetFirmwareVersion)

#define OBK_TEXT_GETTER(name, method)                                                      \
    unsigned name(char* buffer, int length)                                                \
    {                                                                                      \
        return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.method(buffer, length); }); \
    }

OBK_TEXT_GETTER(OBKGetManufacturer, GetManufacturer)
OBK_TEXT_GETTER(OBKGetLensType, GetType)
OBK_TEXT_GETTER(OBKGetLensArticleNumber, GetArticleNumber)
OBK_TEXT_GETTER(OBKGetLensSerialNumber, GetSerialNumber)

#define OBK_INT_SETTER(name, method)                                                 \
    unsigned name(int value)                                                         \
    {                                                                                \
        return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.method(value); }); \
    }

OBK_INT_SETTER(OBKSetAperture, SetAperture)
OBK_INT_SETTER(OBKSetExposureTime, SetExposureTime)
OBK_INT_SETTER(OBKSetFlashMode, SetFlashMode)
OBK_INT_SETTER(OBKSetWakeUpDelay, SetWakeUpDelay)

unsigned OBKGetApertureValue(int index, double* fNumber)
{
    // The conversion is a static function and uses no manager state, yet WithOut still demands an
    // initialised kit. The exposure time conversion below works the same way.
    return WithOut(fNumber, [&](CObturaSerialMgr&, double& out) -> unsigned {
        return CObturaSerialMgr::GetApertueValue(index, out);
    });
}

unsigned OBKGetApertureString(int index, char* buffer, int length)
{
    return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.GetApertureString(index, buffer, length); });
}

unsigned OBKGetExposureTimeValue(int index, double* seconds)
{
    return WithOut(seconds, [&](CObturaSerialMgr&, double& out) -> unsigned {
        return CObturaSerialMgr::GetExposureTimeValue(index, out);
    });
}

unsigned OBKGetExposureTimeString(int index, char* buffer, int length)
{
    return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.GetExposureTimeString(index, buffer, length); });
}

unsigned OBKRelease(void)
{
    return WithManager([](CObturaSerialMgr& m) -> unsigned { return m.Release(); });
}

unsigned OBKAbortExposure(void)
{
    return WithManager([](CObturaSerialMgr& m) -> unsigned { return m.AbortExposure(); });
}

unsigned OBKGetIsReleaseActive(int* active)
{
    return GetFlag(active, &CObturaSerialMgr::GetIsReleaseActive);
}

unsigned OBKGetStopDown(int* stopDown)
{
    return GetFlag(stopDown, &CObturaSerialMgr::GetStopDown);
}

unsigned OBKSetStopDown(int stopDown)
{
    // Any non-zero value counts as true, so 2 and -1 act like 1, while the matching getter reports
    // only 0 or 1. The other switch setters below convert their argument likewise.
    return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.SetStopDown(stopDown != 0); });
}

unsigned OBKGetShutterOpen(int* open)
{
    return GetFlag(open, &CObturaSerialMgr::GetShutterOpen);
}

unsigned OBKSetShutterOpen(int open)
{
    return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.SetShutterOpen(open != 0); });
}

unsigned OBKGetWakeUpWithSeparateSignal(int* on)
{
    return GetFlag(on, &CObturaSerialMgr::GetWakeUpWithSeparateSignal);
}

unsigned OBKSetWakeUpWithSeparateSignal(int on)
{
    return WithManager([&](CObturaSerialMgr& m) -> unsigned { return m.SetWakeUpWithSeparateSignal(on != 0); });
}

unsigned OBKGetShutterCount(unsigned long* count)
{
    // Written out because the unsigned getter macro fixes the out-type to unsigned. The width of
    // unsigned long depends on the platform: 64 bits on 64-bit Linux, 32 bits on Windows.
    return WithOut(count, [](CObturaSerialMgr& m, unsigned long& out) -> unsigned { return m.GetShutterCount(out); });
}

unsigned OBKGetApertureCount(unsigned long* count)
{
    return WithOut(count, [](CObturaSerialMgr& m, unsigned long& out) -> unsigned { return m.GetApertureCount(out); });
}

}  // extern "C"
