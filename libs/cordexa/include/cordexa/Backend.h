#pragma once
// The few USB services the library uses, behind one narrow interface: enumeration and
// hot-plug, opening and claiming, synchronous bulk transfers, asynchronous bulk transfers
// and event handling. The library runs on libusb-1.0 by default; tests install a
// simulated bus before the library takes its first reference.

#include "cordexa/Cordexa.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace USB {

/// Result codes of the backend; the values are those of libusb's error codes.
enum BackendResult : int {
    BACKEND_SUCCESS = 0,
    BACKEND_ERROR_IO = -1,
    BACKEND_ERROR_INVALID_PARAM = -2,
    BACKEND_ERROR_ACCESS = -3,
    BACKEND_ERROR_NO_DEVICE = -4,
    BACKEND_ERROR_NOT_FOUND = -5,
    BACKEND_ERROR_BUSY = -6,
    BACKEND_ERROR_TIMEOUT = -7,
    BACKEND_ERROR_OVERFLOW = -8,
    BACKEND_ERROR_PIPE = -9,
    BACKEND_ERROR_INTERRUPTED = -10,
    BACKEND_ERROR_NO_MEM = -11,
    BACKEND_ERROR_NOT_SUPPORTED = -12,
    BACKEND_ERROR_OTHER = -99,
};

/// How an asynchronous transfer ended.
enum class TransferResult { Completed, Error, TimedOut, Cancelled, Stall, NoDevice, Overflow };

enum class HotplugEvent { Arrived, Left };

struct DeviceDescriptor {
    uint16_t bcdUSB = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint8_t bNumConfigurations = 0;
};

/// One alternate setting of one interface, with its endpoint addresses in descriptor order.
struct InterfaceSetting {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<uint8_t> endpoints;
};

struct ConfigDescriptor {
    std::vector<InterfaceSetting> settings;
};

enum class StringKind { SerialNumber, Manufacturer, Product };

/// One asynchronous bulk transfer, filled once and submitted at most once at a time.
/// The completion runs on the thread that handles the backend's events.
class CORDEXA_EXPORT BackendTransfer {
public:
    using Completion = void (*)(void* user, TransferResult result, size_t actualLength);
    virtual ~BackendTransfer();
    /// BACKEND_SUCCESS or an error; after success exactly one completion follows.
    virtual int Submit() = 0;
    /// Asks for an early end; the completion then reports Cancelled (or its real end).
    virtual int Cancel() = 0;
};

/// An opened device. Destroying it closes the device.
class CORDEXA_EXPORT BackendHandle {
public:
    virtual ~BackendHandle();
    /// The string descriptor as ASCII, empty when the device has none.
    virtual std::string ReadString(StringKind kind) = 0;
    virtual int ClaimInterface(int number) = 0;
    virtual int ReleaseInterface(int number) = 0;
    /// Synchronous bulk transfer; `timeoutMs` 0 waits without limit. `actual` receives the
    /// bytes moved, also when the result is a timeout.
    virtual int BulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, size_t& actual, unsigned timeoutMs) = 0;
    virtual int ClearHalt(uint8_t endpoint) = 0;
    virtual int ResetDevice() = 0;
    /// A bulk transfer on `endpoint` over `buffer` (not owned; it must outlive the transfer).
    virtual std::unique_ptr<BackendTransfer> NewBulkTransfer(uint8_t endpoint, uint8_t* buffer, size_t length,
                                                             unsigned timeoutMs, BackendTransfer::Completion done,
                                                             void* user) = 0;
};

/// A device on the bus; kept valid for as long as anything holds it.
class CORDEXA_EXPORT BackendDevice {
public:
    virtual ~BackendDevice();
    virtual DeviceDescriptor Descriptor() const = 0;
    /// False when configuration `index` cannot be read.
    virtual bool Configuration(uint8_t index, ConfigDescriptor& config) const = 0;
    virtual uint8_t BusNumber() const = 0;
    virtual uint8_t DeviceAddress() const = 0;
    virtual uint8_t PortNumber() const = 0;
    /// Opens the device; null with `error` set on failure.
    virtual std::unique_ptr<BackendHandle> Open(int& error) = 0;
};

/// The bus as a whole.
class CORDEXA_EXPORT Backend {
public:
    using HotplugCallback = void (*)(void* user, const std::shared_ptr<BackendDevice>& device, HotplugEvent event);
    virtual ~Backend();
    /// Takes one reference on the USB stack; BACKEND_SUCCESS or an error.
    virtual int Init() = 0;
    /// Gives back a reference taken by Init.
    virtual void Exit() = 0;
    /// Reports arrivals and departures of any device; devices already present are reported
    /// as arrivals before the call returns. `handle` receives the registration.
    virtual int RegisterHotplug(HotplugCallback callback, void* user, int& handle) = 0;
    virtual void DeregisterHotplug(int handle) = 0;
    /// Runs completions and hot-plug notifications for at most `timeoutMs`.
    virtual int HandleEvents(unsigned timeoutMs) = 0;
    /// Makes a HandleEvents in progress return soon.
    virtual void InterruptEvents() = 0;
};

/// Installs the backend every later call uses. Only while the library holds no
/// reference on the USB stack (before the first device manager or bus manager, or after
/// the last is gone); false otherwise. A null backend restores libusb.
CORDEXA_EXPORT bool SetBackend(std::shared_ptr<Backend> backend);
/// The backend in use (libusb unless another was installed).
CORDEXA_EXPORT Backend& GetBackend();
/// A backend over libusb-1.0's default context.
CORDEXA_EXPORT std::shared_ptr<Backend> MakeLibusbBackend();

}  // namespace USB
