#pragma once
// Runs a loaded firmware package on the camera body through the firmware library: the test
// list and the download list of the older packages, the script of the newer ones, then the
// check of the body's mode that ends every successful run. Every failure is reported through
// the library and gives a step code; the body is rebooted after failures on the bus.

#include "camera/link/FirmwareDownload.h"
#include "camera/link/FirmwarePackage.h"

#include <cstdint>
#include <utility>

/// The step codes of a package run (0: installed).
enum eFirmwareStep : int {
    kFirmwareStepInstalled = 0,
    kFirmwareStepModuleTest = 1,
    kFirmwareStepUnreadable = 0x80,
    kFirmwareStepNotAPackage = 0x82,
    kFirmwareStepVersion = 0x83,
    kFirmwareStepDeclined = 0x84,
    kFirmwareStepNoCamera = 0x86,
    kFirmwareStepRecovery = 0x87,
    kFirmwareStepTest = 0x88,
    kFirmwareStepDownload = 0x89,
    kFirmwareStepNoBody = 0x8A,
    kFirmwareStepServiceMode = 0x8B,
    kFirmwareStepBootMode = 0x8C,
    kFirmwareStepFinalCommand = 0x8D,
    kFirmwareStepScript = 0x8E,
};

class CFirmwarePackageRun {
public:
    /// A script runs at most this many steps.
    static constexpr int kMaxScriptSteps = 1000;
    /// Indices above this end a script.
    static constexpr uint16_t kLastStepIndex = 0xFEFF;

    /// The library and package are not owned; the waits between steps go to sleep.
    CFirmwarePackageRun(CVNFLib& library, CVNFPackage& package, CVNFLib::Sleep sleep)
        : lib_(library), package_(package), sleep_(std::move(sleep))
    {
    }

    /// The whole run: the lists or the script, then the mode check. The step code.
    int Run();
    /// The script from its start step; the step code it ends with.
    int RunScript();
    /// The test list and the download list of a package before version 5.
    int RunLists();
    /// After a run: the body's mode decides; 0 when it runs normally with the new firmware.
    int FinishRun();

private:
    /// One test of the package's list; false for a failed test, and unknown set for a kind
    /// the library does not run.
    bool RunTest(const CVNFPackage::sTest& test, bool& unknown);
    /// One download of the package's list; false when it failed or has an unknown kind.
    bool RunDownload(const CVNFPackage::sDownload& entry);
    /// Reboots the body and gives the code.
    int Reboot(int code);
    void Wait(uint32_t milliseconds);

    CVNFLib& lib_;
    CVNFPackage& package_;
    CVNFLib::Sleep sleep_;
    bool flags_[256] = {};
    int moduleState_ = 0;
};
