/*
 * Holds the owned device records in mDevices and the index of the selected one in mSelected, and
 * keeps the two consistent as devices come and go. ScanDevices throws the list away and rebuilds
 * it through AddDevices, which either lists one identity directly or lets AddNextDevice enumerate.
 * Record pointers and indices handed out before a scan are therefore invalid after it, while
 * identities survive and serve to find a device again. Scans and losses raise mChanged, which
 * TakeChanged hands over and clears.
 */
#include "camera/device/DeviceManager.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "core/foundation/LocalizedText.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Copies at most size - 1 characters and always terminates.
void CopyName(char* target, size_t size, const char* source)
{
    // strnlen must not get a null pointer, so null counts as an empty name.
    if (source == nullptr)
        source = "";
    // size must be at least 1. A 70-character source for a 60-byte field gives length 59, and the
    // terminator lands in the last byte, index 59.
    const size_t length = strnlen(source, size - 1);
    std::memcpy(target, source, length);
    target[length] = '\0';
}

}  // namespace

CHWInterfaceVirtual::CHWInterfaceVirtual()
{
    SetDeviceID(CDeviceID(0, 8), false);
}

int16_t CHWInterfaceVirtual::SendCommand(const uint8_t*, uint32_t, uint8_t*, bool)
{
    return 0;
}

CDevice::CDevice(int32_t kind, void* data, CHWInterface* transport, const CFileSpec& spec)
    : mData(data), mInterface(transport), mKind(kind), mSpec(spec)
{
}

CDevice::~CDevice()
{
    delete mInterface;
}

void CDevice::SetName(const char* name)
{
    CopyName(mName, kNameSize, name);
}

void CDevice::SetModel(const char* model)
{
    CopyName(mModel, kNameSize, model);
}

CDeviceManager::CDeviceManager(void* virtualData) : mVirtualData(virtualData), mVirtualEnabled(virtualData != nullptr)
{
}

CDeviceManager::~CDeviceManager()
{
    ClearDevices();
}

// The records go without a call to OnDeselect. The index is reset because it would otherwise point
// into an empty list.
void CDeviceManager::ClearDevices()
{
    for (CDevice* device : mDevices)
        delete device;
    mDevices.clear();
    mSelected = -1;
}

CDevice* CDeviceManager::GetSelectedDevice() const
{
    return mSelected >= 0 ? GetDevice(static_cast<size_t>(mSelected)) : nullptr;
}

void CDeviceManager::AddDevices(const CDeviceID& id, bool enumerate)
{
    CHWInterface* transport = CreateInterface(id, enumerate);
    if (transport == nullptr)
        return;
    if (!enumerate) {
        auto* device = new CDevice(id.GetKind(), nullptr, transport, CFileSpec());
        device->SetName(id.ToString().c_str());
        mDevices.push_back(device);
        return;
    }
    // AddNextDevice does the work of each step, and the loop ends when the transport finds no
    // further device. The new records have transports of their own, so this one can go afterwards.
    while (AddNextDevice(transport)) {
    }
    delete transport;
}

// Returns true also when CreateInterface gives null for the identity found: that device is left
// out, but the enumeration goes on to the next.
bool CDeviceManager::AddNextDevice(CHWInterface* transport)
{
    if (transport == nullptr || !transport->ScanNextDevice())
        return false;
    const CDeviceID id = transport->GetDeviceID();
    if (CHWInterface* own = CreateInterface(id, false)) {
        own->SetDeviceID(id, false);
        auto* device = new CDevice(id.GetKind(), nullptr, own, CFileSpec());
        device->SetName(id.ToString().c_str());
        mDevices.push_back(device);
    }
    return true;
}

void CDeviceManager::ScanDevices(const CDeviceID* keep)
{
    // The identity is copied before ClearDevices deletes the transport it is read from.
    bool reselect = false;
    CDeviceID selected(0, 0);
    if (keep == nullptr) {
        if (CDevice* device = GetSelectedDevice()) {
            reselect = true;
            if (device->GetInterface() != nullptr)
                selected = device->GetInterface()->GetDeviceID();
        }
    }
    ClearDevices();
    CFileSpec spec = GetSettingsSpec();
    HandleSettingsSpec(spec);
    if (keep != nullptr)
        AddDevices(*keep, false);
    AddDevices(CDeviceID(0, 0), true);
    if (ScanKind5Devices())
        AddDevices(CDeviceID(5, 0), true);
    if (ScanSCSITaskDevices())
        AddDevices(CDeviceID(9, 0), true);
    // The simulated data is lent to the record, whose destructor deletes just the transport, so
    // the same pointer serves again at the next scan.
    if (mVirtualData != nullptr && mVirtualEnabled) {
        auto* device = new CDevice(CDevice::kVirtualKind, mVirtualData, new CHWInterfaceVirtual, CFileSpec());
        device->SetModel(GetBackModelName(4, 0).c_str());
        device->SetName(GetLocalizedText("Device", 0).c_str());
        mDevices.push_back(device);
    }
    mChanged = true;
    // mSelected is -1 here, so SelectDevice calls OnSelect on the new record. If the identity is
    // no longer listed, nothing stays selected.
    if (reselect)
        SelectDevice(selected);
}

void CDeviceManager::SelectFirstDevice()
{
    if (!mDevices.empty() && mDevices[0]->GetInterface() != nullptr)
        SelectDevice(mDevices[0]->GetInterface()->GetDeviceID());
}

int CDeviceManager::FindDevice(const CDeviceID& id) const
{
    for (size_t i = 0; i < mDevices.size(); ++i)
        if (mDevices[i]->GetInterface() != nullptr && mDevices[i]->GetInterface()->GetDeviceID() == id)
            return static_cast<int>(i);
    return -1;
}

int CDeviceManager::FindDeviceByName(const CDevice& device) const
{
    for (size_t i = 0; i < mDevices.size(); ++i)
        if (mDevices[i]->GetKind() == device.GetKind() && std::strcmp(mDevices[i]->GetName(), device.GetName()) == 0)
            return static_cast<int>(i);
    return -1;
}

// Choosing the device already selected succeeds without callbacks. On a change, OnDeselect runs
// while mSelected still names the old device, and OnSelect once it names the new one.
bool CDeviceManager::SelectDevice(const CDeviceID& id)
{
    const int index = FindDevice(id);
    if (index < 0)
        return false;
    if (index != mSelected) {
        if (CDevice* old = GetSelectedDevice())
            old->OnDeselect();
        mSelected = static_cast<int16_t>(index);
        mDevices[static_cast<size_t>(index)]->OnSelect();
    }
    return true;
}

bool CDeviceManager::DeviceRemoved(const CDeviceID& id)
{
    if (!mRescanOnRemoval) {
        mChanged = true;
        return false;
    }
    CDevice* selected = GetSelectedDevice();
    if (selected == nullptr)
        return false;
    if (CHWInterface* transport = selected->GetInterface(); transport != nullptr && !transport->IsOwnDevice(id) &&
                                                            transport->IsOpen())
        return false;
    // The scan deletes the record behind selected, which must not be used from here on.
    // SelectDevice then moves the selection to id if that is listed, and the result is true either
    // way.
    ScanDevices();
    SelectDevice(id);
    return true;
}

void CDeviceManager::DeviceLost(const CDeviceID& id)
{
    // There is no early exit, because several records may carry the same identity. They are closed
    // but stay in the list until the next scan.
    for (size_t i = 0; i < mDevices.size(); ++i) {
        CHWInterface* transport = mDevices[i]->GetInterface();
        if (transport == nullptr || !(transport->GetDeviceID() == id))
            continue;
        transport->CloseDevice();
        if (static_cast<int>(i) == mSelected) {
            mDevices[i]->OnDeselect();
            mSelected = -1;
        }
    }
    mChanged = true;
}

void CDeviceManager::SaveDeviceSettings(CDevice* device)
{
    if (device == nullptr)
        return;
    CFileSpec spec = GetSettingsSpec();
    // A simulated device named A/B gives the file name "C A_B".
    std::string name = device->GetKind() == CDevice::kVirtualKind ? "C " : "S ";
    name += device->GetName();
    // The name becomes one file name: it never reaches another folder.
    std::replace(name.begin(), name.end(), '/', '_');
    spec.AppendName(name.c_str());
    device->OnSaveBegin();
    HandleSettingsSpec(spec);
    device->OnSaveEnd();
}

void CDeviceManager::UpdateSelectedDevice()
{
    SaveDeviceSettings(GetSelectedDevice());
}

bool CDeviceManager::TakeChanged()
{
    const bool changed = mChanged;
    mChanged = false;
    return changed;
}
