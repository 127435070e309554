/*
 * Installs a simulated back, clock and sleep function in the transport class's process-wide state
 * before a test and resets that state afterwards. A test calls Connect to let a back arrive and to
 * get a transport for it, drives the transport, then checks the commands recorded on the wire, the
 * adapter's recorded calls and the debug log. The simulated parts must be installed before a
 * transport is made.
 */
#pragma once
// The camera-link tests' rig: the real transport over the simulated back, both on the
// back's simulated clock, with the adapter's calls recorded.

#include "SimBack.h"
#include "camera/link/LinkDeviceListener.h"
#include "camera/link/HWInterfaceSCSITaskMac.h"
#include "core/foundation/DebugManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct RecordingAdapter : CLinkDeviceListener {
    std::vector<int32_t> appeared;
    std::vector<int32_t> disappeared;
    std::vector<bool> thunderboltAtArrival;
    void DeviceAppeared(int32_t code) override
    {
        appeared.push_back(code);
        // The flag is sampled inside the call, so entry i here belongs to entry i of appeared,
        // even if the flag changes later.
        thunderboltAtArrival.push_back(thunderbolt);
    }
    void DeviceDisappeared(int32_t code) override { disappeared.push_back(code); }
};

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        CHWInterfaceSCSITaskMac::ResetProcessState();
        CHWInterfaceSCSITaskMac::SetScsiBackend(rig.MakeBackend());
        CHWInterfaceSCSITaskMac::SetTimeSource(rig.ClockFunction(), rig.SleepFunction());
        CHWInterfaceSCSITaskMac::SetClassicInterface(&adapter);
        gDebugManager->ClearLogLines();
    }
    void TearDown() override { CHWInterfaceSCSITaskMac::ResetProcessState(); }

    static sScsiDeviceInfo FireWire(const std::string& node, uint16_t unit = 0, bool thunderbolt = false)
    {
        sScsiDeviceInfo info;
        info.node = node;
        info.vendor = "Varnelho";
        info.interconnect = "FireWire";
        info.unit = unit;
        info.thunderbolt = thunderbolt;
        info.guid = 0x0011223344556677ull;
        return info;
    }

    /// A transport on kind 9, index 0, after the back at /dev/sg0 arrived.
    std::unique_ptr<CHWInterfaceSCSITaskMac> Connect(uint16_t unit = 0)
    {
        back = &rig.Arrive(FireWire("/dev/sg0", unit));
        auto transport = std::make_unique<CHWInterfaceSCSITaskMac>();
        transport->SetDeviceID(CDeviceID(9, 0), false);
        // Drops the commands sent while connecting, so that index 0 of the wire is the test's own
        // first command.
        rig.ClearWire();
        return transport;
    }

    int CountLines(const std::string& text)
    {
        int count = 0;
        for (const std::string& line : gDebugManager->GetLogLines())
            count += line.find(text) != std::string::npos;
        return count;
    }

    // The opcode is byte 0 of the command; a record with an empty command is skipped before that
    // byte is read.
    int CountWire(uint8_t opcode)
    {
        int count = 0;
        for (const auto& record : rig.Wire())
            count += !record.cdb.empty() && record.cdb[0] == opcode;
        return count;
    }

    backsim::CSimRig rig;
    RecordingAdapter adapter;
    backsim::CSimBack* back = nullptr;
};
