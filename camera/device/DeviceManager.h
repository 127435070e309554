#pragma once
// The registry of the camera devices the program knows: one record (CDevice) per device with
// its transport, display names and file specification, the device the user selected, and a
// scan over the device kinds that rebuilds the list. The registry is abstract: a concrete
// one makes the transports (CreateInterface) and does what its settings file needs
// (HandleSettingsSpec). A simulated device, when the registry is given its data, is listed
// last with a do-nothing transport (CHWInterfaceVirtual).
//
// The camera proxy owns a registry when one is given and, when the camera reports a device
// ready, has the selected device's settings saved (UpdateSelectedDevice).

#include "camera/link/HWInterface.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Streamable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/// The transport of the simulated device: identity {0, 8}, sends nothing, answers every
/// command with success and takes every identity as its own.
class CHWInterfaceVirtual : public CHWInterface {
public:
    CHWInterfaceVirtual();
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, uint8_t* buffer, bool async) override;
    bool IsOwnDevice(const CDeviceID&) override { return true; }
};

/// One device of the registry. Names are cut to 59 characters and always terminated.
class CDevice {
public:
    static constexpr size_t kNameSize = 60;
    /// Kind of the simulated device.
    static constexpr int32_t kVirtualKind = 1;

    /// Takes the transport (deleted with the record); names start empty.
    CDevice(int32_t kind, void* data, CHWInterface* transport, const CFileSpec& spec);
    virtual ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    void* GetData() const { return mData; }
    int32_t GetKind() const { return mKind; }
    CHWInterface* GetInterface() const { return mInterface; }
    const char* GetName() const { return mName; }
    void SetName(const char* name);
    const char* GetModel() const { return mModel; }
    void SetModel(const char* model);
    const CFileSpec& GetFileSpec() const { return mSpec; }
    void SetFileSpec(const CFileSpec& spec) { mSpec = spec; }

    // Called when the registry selects, deselects or saves the device.
    virtual void OnSelect() {}
    virtual void OnDeselect() {}
    virtual void OnSaveBegin() {}
    virtual void OnSaveEnd() {}

private:
    char mName[kNameSize] = {};
    char mModel[kNameSize] = {};
    void* mData = nullptr;
    CHWInterface* mInterface = nullptr;
    int32_t mKind = 0;
    CFileSpec mSpec;
};

class CDeviceManager : public CStreamable {
public:
    /// With virtualData the simulated device is listed (and enabled).
    explicit CDeviceManager(void* virtualData = nullptr);
    ~CDeviceManager() override;
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    /// Rebuilds the list: the devices of keep (when given, without enumerating), then those
    /// found on kinds 0, 5 (when asked) and 9 (when asked), then the simulated one. Without
    /// keep, the device selected before is selected again.
    virtual void ScanDevices(const CDeviceID* keep = nullptr);
    virtual void SelectFirstDevice();
    /// Asks the transport for its next device and lists it; false when there is none.
    virtual bool AddNextDevice(CHWInterface* transport);
    /// A new transport for the identity (the caller owns it), or null.
    virtual CHWInterface* CreateInterface(const CDeviceID& id, bool enumerate) = 0;
    virtual bool ScanSCSITaskDevices() { return true; }
    virtual bool ScanKind5Devices() { return false; }
    /// A device went away: rescans and selects the identity again (true), unless the
    /// selected device's open transport says the identity is not its own.
    virtual bool DeviceRemoved(const CDeviceID& id);
    /// Closes the transports of the identity and deselects it.
    virtual void DeviceLost(const CDeviceID& id);
    virtual void HandleSettingsSpec(CFileSpec& spec) = 0;
    virtual CFileSpec GetSettingsSpec() { return CFileSpec(); }

    /// Has the selected device's settings saved (the camera proxy calls it when the camera
    /// reports a device ready); nothing without a selection.
    virtual void UpdateSelectedDevice();

    CDevice* GetSelectedDevice() const;
    size_t GetDeviceCount() const { return mDevices.size(); }
    CDevice* GetDevice(size_t index) const { return index < mDevices.size() ? mDevices[index] : nullptr; }
    int16_t GetSelectedIndex() const { return mSelected; }
    bool SelectDevice(const CDeviceID& id);
    /// The index of the first device whose transport has the identity, -1 for none.
    int FindDevice(const CDeviceID& id) const;
    /// The index of the first device of the same kind and name, -1 for none.
    int FindDeviceByName(const CDevice& device) const;
    /// Hands HandleSettingsSpec the settings file of the device: "S " (the simulated device
    /// "C ") and its name, a '/' in the name taken as '_'.
    void SaveDeviceSettings(CDevice* device);
    void SetVirtualEnabled(bool enabled) { mVirtualEnabled = enabled; }
    bool IsVirtualEnabled(int32_t kind) const { return kind == CDevice::kVirtualKind && mVirtualEnabled; }
    bool TakeChanged();
    void SetRescanOnRemoval(bool rescan) { mRescanOnRemoval = rescan; }

private:
    /// Lists the devices of an identity: enumerating, through AddNextDevice on a transport
    /// of it made for the purpose; otherwise the identity's own device on a transport kept
    /// by its record.
    void AddDevices(const CDeviceID& id, bool enumerate);
    void ClearDevices();

    std::vector<CDevice*> mDevices;
    int16_t mSelected = -1;
    void* mVirtualData = nullptr;
    bool mVirtualEnabled = false;
    bool mChanged = false;
    bool mRescanOnRemoval = true;
};
