// Device identities, the device registry and the classic link's device source: a back the
// real transport finds on the simulated rig becomes a classic camera device registered with
// the holder, before or after the transport is bound, and is let go when it disappears.
// Time runs on the rig.
#include "camera/device/ClassicInterface.h"

#include "camera/device/CameraDeviceHolder.h"
#include "camera/device/DeviceManager.h"
#include "core/foundation/LocalizedText.h"
#include "camera_link/NewerBackFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace CameraDevice;

// Next raises the index up to maxIndex, then goes to index 0 of the following kind. It returns
// false once the kind has passed maxKind, yet the identity has moved on by then: {9, 8} with
// limits 9 and 8 becomes {10, 0}.
TEST(DeviceIdentity, NextStepsThroughIndexesThenKinds)
{
    struct sCase {
        CDeviceID from;
        int32_t maxKind;
        int32_t maxIndex;
        CDeviceID to;
        bool more;
    };
    for (const sCase& c : {sCase{{0, 8}, 0, 8, {1, 0}, false}, sCase{{0, 3}, 0, 8, {0, 4}, true},
                           sCase{{5, 8}, 9, 8, {6, 0}, true}, sCase{{9, 8}, 9, 8, {10, 0}, false}}) {
        SCOPED_TRACE(c.from.ToString());
        CDeviceID id = c.from;
        EXPECT_EQ(id.Next(c.maxKind, c.maxIndex), c.more);
        EXPECT_EQ(id, c.to) << id.ToString();
    }
}

TEST(DeviceIdentity, FormatWritesKindAndIndexAndEqualityIgnoresTheUnit)
{
    char text[16];
    // The filler makes a missing terminator show, because the bytes after the text are not zero
    // beforehand.
    std::memset(text, 'x', sizeof text);
    CDeviceID(9, 2).Format(text, sizeof text);
    EXPECT_STREQ(text, "9-2");
    char small[3];
    // "9-12" needs five bytes with its terminator; three bytes leave room for "9-" and the
    // terminator.
    CDeviceID(9, 12).Format(small, sizeof small);
    EXPECT_STREQ(small, "9-") << "a short buffer is still terminated";
    EXPECT_EQ(CDeviceID(9, 0, 3), CDeviceID(9, 0));
    EXPECT_FALSE(CDeviceID(9, 0) == CDeviceID(9, 1));
}

/// A transport of a kind that steps through count devices.
class CCountingTransport : public CHWInterface {
public:
    CCountingTransport(CDeviceID id, int count, std::vector<CDeviceID>* closed) : count_(count), closed_(closed)
    {
        SetDeviceID(id, false);
        next_ = 0;
    }
    int16_t SendCommand(const uint8_t*, uint32_t, uint8_t*, bool) override { return 0; }
    // Each successful call gives the transport the next identity of its own kind. With a count of
    // 2 and kind 9 the calls yield {9, 0} and {9, 1}; the third returns false and leaves the
    // identity at {9, 1}.
    bool ScanNextDevice() override
    {
        if (next_ >= count_)
            return false;
        SetDeviceID(CDeviceID(GetDeviceID().GetKind(), next_++), false);
        return true;
    }
    // Notes the identity held at the moment of closing, so a test can tell which device was closed
    // and not just that one was.
    bool CloseDevice() override
    {
        if (closed_ != nullptr)
            closed_->push_back(GetDeviceID());
        return true;
    }

private:
    int count_;
    int next_;
    // Not owned; null means that closes are not recorded.
    std::vector<CDeviceID>* closed_;
};

/// The registry over counting transports: kind 9 has two devices, kind 0 none.
class CTestDeviceManager : public CDeviceManager {
public:
    using CDeviceManager::CDeviceManager;
    CHWInterface* CreateInterface(const CDeviceID& id, bool) override
    {
        // Scans obtain their transports here, so a rise in this count shows that a rescan took
        // place.
        ++created;
        return new CCountingTransport(id, id.GetKind() == 9 ? 2 : 0, &closed);
    }
    // Only the path is kept and no file is written, which lets the tests check names without
    // touching the disk.
    void HandleSettingsSpec(CFileSpec& spec) override { specs.push_back(spec.GetFullPath()); }
    CFileSpec GetSettingsSpec() override
    {
        CFileSpec spec;
        spec.SetFullPath("/settings");
        return spec;
    }
    int created = 0;
    std::vector<std::string> specs;
    std::vector<CDeviceID> closed;
};

TEST(DeviceRegistry, AScanListsTheDevicesOfEachKindAndTheSimulatedOneAndKeepsTheSelection)
{
    // Builds each text from its group and index, so the simulated device's name is the predictable
    // "Device#0".
    SetLocalizedTextProvider([](const std::string& group, int index) { return group + "#" + std::to_string(index); });
    int data = 0;
    CTestDeviceManager registry(&data);
    registry.ScanDevices();
    // Two devices of kind 9 plus the simulated one, which comes last.
    ASSERT_EQ(registry.GetDeviceCount(), 3u);
    EXPECT_EQ(registry.GetDevice(0)->GetInterface()->GetDeviceID(), CDeviceID(9, 0));
    EXPECT_EQ(registry.GetDevice(1)->GetInterface()->GetDeviceID(), CDeviceID(9, 1));
    CDevice* simulated = registry.GetDevice(2);
    EXPECT_EQ(simulated->GetKind(), CDevice::kVirtualKind);
    EXPECT_EQ(simulated->GetData(), &data);
    EXPECT_STREQ(simulated->GetName(), "Device#0");
    EXPECT_EQ(simulated->GetInterface()->GetDeviceID(), CDeviceID(0, 8));
    EXPECT_EQ(registry.GetDevice(3), nullptr);
    EXPECT_EQ(registry.GetSelectedDevice(), nullptr);
    // Taking the flag also clears it, so the second call returns false until something changes
    // again.
    EXPECT_TRUE(registry.TakeChanged());
    EXPECT_FALSE(registry.TakeChanged());
    EXPECT_TRUE(registry.IsVirtualEnabled(CDevice::kVirtualKind));
    EXPECT_FALSE(registry.IsVirtualEnabled(9));

    EXPECT_TRUE(registry.SelectDevice(CDeviceID(9, 1)));
    // An identity that is not in the list is refused and the earlier selection stays, as the index
    // of 1 below shows.
    EXPECT_FALSE(registry.SelectDevice(CDeviceID(9, 5)));
    EXPECT_EQ(registry.GetSelectedIndex(), 1);
    EXPECT_EQ(registry.FindDeviceByName(*registry.GetDevice(1)), 1);
    registry.ScanDevices();
    EXPECT_EQ(registry.GetSelectedIndex(), 1) << "the rescan selects the same identity again";
    EXPECT_EQ(registry.specs.size(), 2u) << "every scan hands on the settings file";

    // Losing the selected device clears the selection and closes its transport. The single entry
    // in closed also shows that the rescan above called CloseDevice on none of the counting
    // transports.
    registry.DeviceLost(CDeviceID(9, 1));
    EXPECT_EQ(registry.GetSelectedDevice(), nullptr);
    EXPECT_EQ(registry.closed, std::vector<CDeviceID>{CDeviceID(9, 1)});
    EXPECT_TRUE(registry.TakeChanged());

    // The count is taken after a fresh scan: the three devices from before less the simulated one.
    registry.SetVirtualEnabled(false);
    registry.ScanDevices();
    EXPECT_EQ(registry.GetDeviceCount(), 2u);
    // The provider is set for the whole process and would otherwise stay in place for later tests.
    SetLocalizedTextProvider(nullptr);
}

TEST(DeviceRegistry, SettingsFilesAreNamedAfterTheDeviceWithinOneFolder)
{
    // Built without a data pointer, this registry lists just the two devices of kind 9.
    CTestDeviceManager registry;
    registry.ScanDevices();
    ASSERT_EQ(registry.GetDeviceCount(), 2u);
    registry.UpdateSelectedDevice();
    EXPECT_EQ(registry.specs.size(), 1u) << "nothing to save without a selection";
    // The slash in the name becomes an underscore, so "../back" cannot lead out of the settings
    // folder: the file is "S .._back" directly below it.
    registry.GetDevice(0)->SetName("../back");
    ASSERT_TRUE(registry.SelectDevice(CDeviceID(9, 0)));
    registry.UpdateSelectedDevice();
    ASSERT_EQ(registry.specs.size(), 2u);
    EXPECT_EQ(registry.specs.back(), "/settings/S .._back");
}

TEST(DeviceRegistry, NamesAreCutAndTerminatedAndTheSimulatedTransportSendsNothing)
{
    // Names and models can be set without a transport. Each keeps at most kNameSize - 1
    // characters, as the last byte belongs to the terminator, and a null name is stored as an
    // empty one.
    CDevice device(0, nullptr, nullptr, CFileSpec());
    const std::string longName(70, 'n');
    device.SetName(longName.c_str());
    device.SetModel(longName.c_str());
    EXPECT_EQ(std::string(device.GetName()), std::string(CDevice::kNameSize - 1, 'n'));
    EXPECT_EQ(std::string(device.GetModel()).size(), CDevice::kNameSize - 1);
    device.SetName(nullptr);
    EXPECT_STREQ(device.GetName(), "");

    CHWInterfaceVirtual transport;
    uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t answer[36] = {};
    EXPECT_EQ(transport.SendCommand(cdb, 36, answer, false), 0);
    EXPECT_TRUE(transport.IsOwnDevice(CDeviceID(9, 3)));
}

TEST(DeviceRegistry, ARemovalRescansUnlessTheOpenSelectedTransportIsAnotherDevice)
{
    CTestDeviceManager registry;
    registry.ScanDevices();
    EXPECT_FALSE(registry.DeviceRemoved(CDeviceID(9, 0))) << "no selection";
    ASSERT_TRUE(registry.SelectDevice(CDeviceID(9, 0)));
    const int created = registry.created;
    EXPECT_TRUE(registry.DeviceRemoved(CDeviceID(9, 0)));
    EXPECT_GT(registry.created, created) << "rescanned";
    EXPECT_EQ(registry.GetSelectedIndex(), 0);
    registry.SetRescanOnRemoval(false);
    // Clears any flag left by the rescan, so the check at the end sees only what the second
    // removal sets.
    registry.TakeChanged();
    // With rescanning off the removal returns false, but it still marks the registry as changed.
    EXPECT_FALSE(registry.DeviceRemoved(CDeviceID(9, 0)));
    EXPECT_TRUE(registry.TakeChanged());
}

// Joins a holder and a classic source to the simulated rig. The rig's scan reports backs to the
// source, the source registers them with the holder, and the holder's callbacks record and
// activate or deactivate the device, so tests can follow a back from plugging in to removal.
class ClassicInterfaceTest : public NewerBackFixture {
protected:
    void SetUp() override
    {
        NewerBackFixture::SetUp();
        holder = std::make_unique<CCameraDeviceHolder>(
            [this](CCameraDevice* device) {
                connected.push_back(device);
                holder->ActivateDevice(device);
            },
            [this](CCameraDevice* device) {
                gone.push_back(device);
                holder->DeactivateDevice(device);
            });
        source.SetHolder(holder.get());
        // Both the clock and the sleep come from the rig, so waits in the source pass in simulated
        // time.
        source.SetDeviceClock([this] { return static_cast<uint32_t>(rig.Now()); }, rig.SleepFunction());
        // Comes last, so that a back announced by the transport meets a source that already has
        // its holder and clock.
        CHWInterfaceSCSITaskMac::SetClassicInterface(&source);
    }
    void TearDown() override
    {
        // The source gives its device up before the transport it talks over goes.
        if (CCameraDevice* device = holder->GetCurrentDevice())
            holder->DeactivateDevice(device);
        // Also runs when a test has already let the device go, so a repeated disappearance has to
        // be harmless.
        source.DeviceDisappeared(CClassicInterface::kDeviceCodeKind9);
        NewerBackFixture::TearDown();
    }

    /// A back of the newest generation plugged in; the rig reports it to the source.
    void PlugBack(const char* product = kGeneration4)
    {
        backsim::sSimClassicSetup setup;
        setup.systemStatus = true;
        Plug(setup, product);
    }

    // Returns a snapshot; fetch it again after each step that may change the registrations.
    std::vector<sDeviceRegistration> Registrations()
    {
        std::vector<sDeviceRegistration> records;
        holder->GetRegistrations(records);
        return records;
    }

    // Declared before the source, which keeps a plain pointer to it: members are destroyed in
    // reverse order, so the holder outlives the source.
    std::unique_ptr<CCameraDeviceHolder> holder;
    CClassicInterface source;
    std::vector<CCameraDevice*> connected;
    // Devices already let go; compare these pointers but do not dereference them.
    std::vector<CCameraDevice*> gone;
};

TEST_F(ClassicInterfaceTest, ABackFoundBeforeTheTransportIsBoundGetsAPlaceThatBindingFills)
{
    PlugBack();  // the transport's scan announces the back: no transport is bound yet
    std::vector<sDeviceRegistration> records = Registrations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].device, nullptr);
    // The kind sits above the lower 16 bits and the index within them: 9 * 65536 + 0 is 0x90000,
    // or 589824 in the decimal log messages.
    EXPECT_EQ(records[0].key, 0x90000) << "the transport's code of {9, 0} is the key";
    EXPECT_EQ(records[0].owner, &source);
    EXPECT_TRUE(connected.empty());

    // Binding fills the waiting record instead of adding a second one, and only now does the
    // connect callback run.
    source.SetInterface(transport.get());
    records = Registrations();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NE(records[0].device, nullptr);
    EXPECT_EQ(records[0].device, source.GetDevice());
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0], source.GetDevice());
    EXPECT_EQ(holder->GetCurrentDevice(), source.GetDevice());
    EXPECT_TRUE(source.GetDevice()->IsClassicLink());
    EXPECT_EQ(source.GetDevice()->GetHardware()->GetProtocolGeneration(), 4);

    CCameraDevice* bound = source.GetDevice();
    // Emptied first, so that an empty wire afterwards proves the repeated binding sent no
    // commands.
    rig.ClearWire();
    source.SetInterface(transport.get());
    EXPECT_EQ(source.GetDevice(), bound) << "binding the bound transport again changes nothing";
    EXPECT_EQ(Registrations().size(), 1u);
    EXPECT_EQ(connected.size(), 1u);
    EXPECT_TRUE(rig.Wire().empty());
}

TEST_F(ClassicInterfaceTest, OnABoundTransportABackIsRegisteredAndAnnouncedAtOnceUnlessItCannotBeTalkedTo)
{
    transport = std::make_unique<CHWInterfaceSCSITaskMac>();
    transport->SetDeviceID(CDeviceID(9, 0), false);
    source.SetInterface(transport.get());
    EXPECT_TRUE(Registrations().empty());
    EXPECT_EQ(source.GetDeviceCode(transport->GetDeviceGUID()), 0x90000);
    // A GUID other than the bound transport's gives code 0.
    EXPECT_EQ(source.GetDeviceCode(transport->GetDeviceGUID() + 1), 0);

    // A back that does not answer as a camera of a known generation (set up before the
    // source hears of it).
    CHWInterfaceSCSITaskMac::SetClassicInterface(nullptr);
    back = &rig.Arrive(FireWire("/dev/sg0"));
    back->SetInquiry("VARNELHO", "Unknown back", "0412");
    CHWInterfaceSCSITaskMac::SetClassicInterface(&source);
    source.DeviceAppeared(0x90000);
    EXPECT_EQ(CountLines("CClassicInterface::DeviceAppeared(589824) invalid device"), 1);
    // The refusal leaves neither a device nor a record behind, which is what lets the same code be
    // announced again below.
    EXPECT_EQ(source.GetDevice(), nullptr);
    EXPECT_TRUE(Registrations().empty());
    EXPECT_TRUE(connected.empty());

    back->SetInquiry("VARNELHO", kGeneration4, "0412");
    backsim::sSimClassicSetup setup;
    setup.systemStatus = true;
    sim = std::make_unique<backsim::CSimClassic>(*back, setup);
    loop = std::make_unique<backsim::CSimLoop>(*back);
    // The transport is already bound, so this one call both registers the device and runs the
    // connect callback.
    source.DeviceAppeared(0x90000);
    std::vector<sDeviceRegistration> records = Registrations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, 0x90000);
    ASSERT_NE(source.GetDevice(), nullptr);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0], source.GetDevice());
}

TEST_F(ClassicInterfaceTest, ASecondCameraIsIgnoredAndADisappearingOneIsLetGoAndItsTransportClosed)
{
    PlugBack();
    source.SetInterface(transport.get());
    ASSERT_NE(holder->GetCurrentDevice(), nullptr);
    CCameraDevice* first = holder->GetCurrentDevice();

    // This is the code of {9, 1}, 589825 in decimal. The source holds one camera at a time, so the
    // newcomer is logged and the first stays registered and current.
    source.DeviceAppeared(0x90001);
    EXPECT_EQ(CountLines("CClassicInterface::DeviceAppeared(589825) allready a device"), 1);
    EXPECT_EQ(holder->GetCurrentDevice(), first);
    EXPECT_EQ(Registrations().size(), 1u);

    source.DeviceDisappeared(0x90001);
    EXPECT_TRUE(gone.empty()) << "another back's removal is not this camera's";
    EXPECT_EQ(holder->GetCurrentDevice(), first);

    // Opened here so that the closed state at the end can be put down to the disappearance.
    ASSERT_TRUE(transport->OpenDevice());
    rig.Remove("/dev/sg0");
    // Taking the back off the rig is not reported by itself; this scan notices the loss and tells
    // the source, which lets the camera go through the holder.
    CHWInterfaceSCSITaskMac::ScanDevices();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0], first);
    EXPECT_EQ(holder->GetCurrentDevice(), nullptr);
    EXPECT_EQ(source.GetDevice(), nullptr);
    EXPECT_TRUE(Registrations().empty());
    EXPECT_FALSE(transport->IsOpen());
}

}  // namespace
