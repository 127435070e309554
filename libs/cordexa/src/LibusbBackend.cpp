// The backend over libusb-1.0's default context: the only file that sees libusb.
#include "cordexa/Backend.h"

#include <libusb.h>

#include <climits>
#include <map>
#include <mutex>

namespace USB {
namespace {

// One asynchronous bulk transfer. libusb keeps a pointer to this object and to the caller's
// buffer, so both must outlive the transfer until its completion has been called.
class LibusbTransfer final : public BackendTransfer {
public:
    // A failed allocation is not reported here; it shows as LIBUSB_ERROR_NO_MEM from Submit. The
    // cast of `length` relies on NewBulkTransfer having refused values above INT_MAX.
    LibusbTransfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* buffer, size_t length, unsigned timeoutMs,
                   Completion done, void* user)
        : mDone(done), mUser(user), mTransfer(libusb_alloc_transfer(0))
    {
        if (mTransfer != nullptr)
            libusb_fill_bulk_transfer(mTransfer, handle, endpoint, buffer, static_cast<int>(length), &Callback, this,
                                      timeoutMs);
    }
    // libusb does not allow an active transfer to be freed, so a submitted one must have completed
    // or finished cancelling before this runs.
    ~LibusbTransfer() override
    {
        if (mTransfer != nullptr)
            libusb_free_transfer(mTransfer);
    }
    int Submit() override { return mTransfer != nullptr ? libusb_submit_transfer(mTransfer) : LIBUSB_ERROR_NO_MEM; }
    // Success means only that cancelling has begun; the end is still announced through the
    // completion, normally with Cancelled.
    int Cancel() override { return mTransfer != nullptr ? libusb_cancel_transfer(mTransfer) : LIBUSB_ERROR_NOT_FOUND; }

private:
    // Runs on whichever thread is handling libusb events, so a slow completion holds up other
    // events.
    static void LIBUSB_CALL Callback(libusb_transfer* transfer)
    {
        auto* self = static_cast<LibusbTransfer*>(transfer->user_data);
        TransferResult result = TransferResult::Error;
        switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED: result = TransferResult::Completed; break;
        case LIBUSB_TRANSFER_TIMED_OUT: result = TransferResult::TimedOut; break;
        case LIBUSB_TRANSFER_CANCELLED: result = TransferResult::Cancelled; break;
        case LIBUSB_TRANSFER_STALL: result = TransferResult::Stall; break;
        case LIBUSB_TRANSFER_NO_DEVICE: result = TransferResult::NoDevice; break;
        case LIBUSB_TRANSFER_OVERFLOW: result = TransferResult::Overflow; break;
        default: result = TransferResult::Error; break;
        }
        // The count is passed on for every status, because a transfer that timed out or was
        // cancelled may already have moved data.
        const size_t actual = transfer->actual_length > 0 ? static_cast<size_t>(transfer->actual_length) : 0;
        // Nothing in this object is touched after the completion has been called.
        self->mDone(self->mUser, result, actual);
    }

    Completion mDone;
    void* mUser;
    libusb_transfer* mTransfer;
};

// An open device. Result codes go back as libusb's own numbers without translation, so callers
// compare them with BACKEND_ constants of the same values.
class LibusbHandle final : public BackendHandle {
public:
    LibusbHandle(libusb_device* device, libusb_device_handle* handle) : mDevice(device), mHandle(handle) {}
    // Finish all transfers made from this handle before destroying it; they hold the raw libusb
    // handle.
    ~LibusbHandle() override { libusb_close(mHandle); }

    // Returns an empty string when the descriptor cannot be read, the device has no such string or
    // the request fails; callers cannot tell these apart.
    std::string ReadString(StringKind kind) override
    {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(mDevice, &descriptor) != 0)
            return {};
        const uint8_t index = kind == StringKind::SerialNumber ? descriptor.iSerialNumber
                              : kind == StringKind::Manufacturer ? descriptor.iManufacturer
                                                                 : descriptor.iProduct;
        // In USB, string index 0 means that the device does not provide this string.
        if (index == 0)
            return {};
        unsigned char text[100] = {};
        const int n = libusb_get_string_descriptor_ascii(mHandle, index, text, sizeof text - 1);
        // A positive result is the number of characters; zero or a negative error code gives an
        // empty string.
        return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) : std::string();
    }
    int ClaimInterface(int number) override { return libusb_claim_interface(mHandle, number); }
    int ReleaseInterface(int number) override { return libusb_release_interface(mHandle, number); }
    // `actual` is set on failure too, which lets BulkEndpoint::Transfer add up partial progress. A
    // timeout of 0 waits without limit.
    int BulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, size_t& actual, unsigned timeoutMs) override
    {
        actual = 0;
        // libusb takes the length as an int; 3,000,000,000, for example, would become negative in
        // the cast below.
        if (length > static_cast<size_t>(INT_MAX))
            return LIBUSB_ERROR_INVALID_PARAM;
        int moved = 0;
        const int result = libusb_bulk_transfer(mHandle, endpoint, data, static_cast<int>(length), &moved, timeoutMs);
        actual = moved > 0 ? static_cast<size_t>(moved) : 0;
        return result;
    }
    int ClearHalt(uint8_t endpoint) override { return libusb_clear_halt(mHandle, endpoint); }
    int ResetDevice() override { return libusb_reset_device(mHandle); }
    // Returns null only for a length that does not fit an int. The transfer is prepared but not
    // started until Submit.
    std::unique_ptr<BackendTransfer> NewBulkTransfer(uint8_t endpoint, uint8_t* buffer, size_t length,
                                                     unsigned timeoutMs, BackendTransfer::Completion done,
                                                     void* user) override
    {
        if (length > static_cast<size_t>(INT_MAX))
            return nullptr;
        return std::make_unique<LibusbTransfer>(mHandle, endpoint, buffer, length, timeoutMs, done, user);
    }

private:
    libusb_device* mDevice;  // referenced by the device object that opened this handle
    libusb_device_handle* mHandle;
};

// Holds its own libusb reference, so the device pointer stays valid after the hotplug notification
// that delivered it has returned and the event waits in a queue.
class LibusbDevice final : public BackendDevice {
public:
    explicit LibusbDevice(libusb_device* device) : mDevice(libusb_ref_device(device)) {}
    ~LibusbDevice() override { libusb_unref_device(mDevice); }

    // If libusb reports an error, the caller gets a default-constructed descriptor and no other
    // sign of failure.
    DeviceDescriptor Descriptor() const override
    {
        libusb_device_descriptor d{};
        DeviceDescriptor out;
        if (libusb_get_device_descriptor(mDevice, &d) == 0) {
            out.bcdUSB = d.bcdUSB;
            out.idVendor = d.idVendor;
            out.idProduct = d.idProduct;
            out.bNumConfigurations = d.bNumConfigurations;
        }
        return out;
    }
    // Flattens interfaces and their alternate settings into one list in descriptor order: two
    // interfaces with one and three settings give four entries. On failure it returns false and
    // leaves `config` as it was.
    bool Configuration(uint8_t index, ConfigDescriptor& config) const override
    {
        libusb_config_descriptor* descriptor = nullptr;
        if (libusb_get_config_descriptor(mDevice, index, &descriptor) != 0 || descriptor == nullptr)
            return false;
        config.settings.clear();
        for (int i = 0; i < descriptor->bNumInterfaces; ++i) {
            const libusb_interface& interface = descriptor->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = interface.altsetting[a];
                InterfaceSetting setting;
                setting.number = alt.bInterfaceNumber;
                setting.alternate = alt.bAlternateSetting;
                setting.interfaceClass = alt.bInterfaceClass;
                setting.interfaceSubClass = alt.bInterfaceSubClass;
                setting.interfaceProtocol = alt.bInterfaceProtocol;
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    setting.endpoints.push_back(alt.endpoint[e].bEndpointAddress);
                config.settings.push_back(std::move(setting));
            }
        }
        // The descriptor is libusb's allocation; everything needed has been copied into `config`
        // by now.
        libusb_free_config_descriptor(descriptor);
        return true;
    }
    uint8_t BusNumber() const override { return libusb_get_bus_number(mDevice); }
    uint8_t DeviceAddress() const override { return libusb_get_device_address(mDevice); }
    uint8_t PortNumber() const override { return libusb_get_port_number(mDevice); }
    // On failure returns null with libusb's code in `error`. An open libusb handle keeps its own
    // reference to the device.
    std::unique_ptr<BackendHandle> Open(int& error) override
    {
        libusb_device_handle* handle = nullptr;
        error = libusb_open(mDevice, &handle);
        if (error != 0 || handle == nullptr)
            return nullptr;
        return std::make_unique<LibusbHandle>(mDevice, handle);
    }

private:
    libusb_device* mDevice;
};

// The null context passed throughout is libusb's default one, so Init must have succeeded before
// the other calls, and each successful Init needs its own Exit.
class LibusbBackend final : public Backend {
public:
    int Init() override { return libusb_init(nullptr); }
    void Exit() override { libusb_exit(nullptr); }

    int RegisterHotplug(HotplugCallback callback, void* user, int& handle) override
    {
        // The record must exist before the call below: with the enumerate flag, libusb reports
        // devices already present before registration returns, and Hotplug reads the record then.
        // If registration fails, it is freed on return.
        auto registration = std::make_unique<Registration>(Registration{callback, user});
        libusb_hotplug_callback_handle libusbHandle = 0;
        const int result = libusb_hotplug_register_callback(
            nullptr,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            &Hotplug, registration.get(), &libusbHandle);
        if (result != LIBUSB_SUCCESS)
            return result;
        handle = libusbHandle;
        // Taken only after registering, so those first notifications run without the lock. Moving
        // the unique_ptr into the map does not move the record, so the pointer libusb holds stays
        // valid.
        std::lock_guard<std::mutex> lock(mLock);
        mRegistrations[libusbHandle] = std::move(registration);
        return LIBUSB_SUCCESS;
    }
    void DeregisterHotplug(int handle) override
    {
        libusb_hotplug_deregister_callback(nullptr, handle);
        // The registration record stays until the backend goes: libusb may still be inside
        // a notification that reads it.
    }
    // Waits at most timeoutMs for events; 1500 becomes 1 s and 500000 us. Zero handles what is
    // ready and returns.
    int HandleEvents(unsigned timeoutMs) override
    {
        timeval tv{};
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
        return libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    // Makes a HandleEvents call that is waiting on another thread return before its timeout.
    void InterruptEvents() override { libusb_interrupt_event_handler(nullptr); }

private:
    struct Registration {
        HotplugCallback callback;
        void* user;
    };
    static int LIBUSB_CALL Hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user)
    {
        auto* registration = static_cast<Registration*>(user);
        // Only arrivals and departures were registered for, so anything other than an arrival is a
        // departure.
        const HotplugEvent what =
            event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? HotplugEvent::Arrived : HotplugEvent::Left;
        registration->callback(registration->user, std::make_shared<LibusbDevice>(device), what);
        return 0;  // stay registered
    }

    std::mutex mLock;  // guards mRegistrations
    std::map<libusb_hotplug_callback_handle, std::unique_ptr<Registration>> mRegistrations;
};

}  // namespace

BackendTransfer::~BackendTransfer() = default;
BackendHandle::~BackendHandle() = default;
BackendDevice::~BackendDevice() = default;
Backend::~Backend() = default;

// Returning the interface type keeps libusb out of the caller's code. Nothing is initialised yet;
// the caller has to run Init.
std::shared_ptr<Backend> MakeLibusbBackend()
{
    return std::make_shared<LibusbBackend>();
}

}  // namespace USB
