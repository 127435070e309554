// The package runner takes any package the checked reader accepts and drives the firmware
// library with it: scripts may jump anywhere, loop, name any test or download and hold any
// operation. The first input byte chooses the body's mode and the user's answers, the rest
// is the package. A run must end with a step code, after a bounded number of steps, and a
// run reported as installed must have restarted the body.
#include "SimModuleBus.h"
#include "camera/link/FirmwareDownload.h"
#include "camera/link/FirmwarePackage.h"
#include "camera/link/FirmwarePackageRun.h"
#include "core/foundation/AlertPresenter.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

/// No user: alerts vanish and questions get the answer the input chose.
class CQuietPresenter : public CAlertPresenter {
public:
    void Alert(const std::string&) override {}
    int AlertWithButtons(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        return 1;
    }
    bool Confirm(const std::string&) override { return answer; }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
    bool answer = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    sFirmwareDownloadConstants constants;
    constants.scrambleMultiplier = 48271;
    constants.scrambleModulus = 2147483647;
    constants.flashUnlock = std::array<uint8_t, 3>{0x11, 0x22, 0x33};
    constants.endMarker = std::array<uint8_t, 2>{0xA5, 0x5A};
    constants.endAcknowledgement = 0x77;
    CVNFPackage package;
    std::string error;
    if (!package.Load(std::vector<uint8_t>(data + 1, data + size), constants, error))
        return 0;

    static const auto presenter = std::make_shared<CQuietPresenter>();
    presenter->answer = (data[0] & 0x10) == 0;
    SetAlertPresenter(presenter);
    auto bus = std::make_unique<backsim::CSimModuleBus>(*constants.flashUnlock, *constants.endMarker,
                                                         *constants.endAcknowledgement);
    bus->SetMode(static_cast<backsim::CSimModuleBus::eMode>(data[0] & 3));
    bus->SetBulk((data[0] & 4) != 0, {0, 0, 1});
    backsim::CSimModuleBus* busView = bus.get();
    // Time moves a little on every look and as far as every sleep asks.
    auto now = std::make_shared<uint64_t>(0);
    uint64_t slept = 0;
    CVNFLib library(
        std::move(bus), [now] { return static_cast<uint32_t>(++*now); },
        [now, &slept](uint32_t ms) {
            *now += ms;
            slept += ms;
        },
        nullptr, false, constants);
    library.Connect();
    CFirmwarePackageRun run(library, package, [now, &slept](uint32_t ms) {
        *now += ms;
        slept += ms;
    });
    const int code = run.Run();
    if (code < 0 || code > 0xFF)
        __builtin_trap();
    if (code == kFirmwareStepInstalled) {
        const std::vector<uint8_t> restart = {0, 0x8E, 1, 0xF0};
        const auto& sent = busView->Sent();
        if (std::find(sent.begin(), sent.end(), restart) == sent.end())
            __builtin_trap();
    }
    SetAlertPresenter(nullptr);
    return 0;
}
