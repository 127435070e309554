/*
 * Drives a loaded package through the firmware library and turns the outcome into a step code. Run
 * picks RunScript or RunLists by HasScript, and only a result of 0 goes on to FinishRun, whose
 * reading of the body's mode decides the final code. Both paths share RunTest and RunDownload, but
 * a failed test or download ends RunLists, while RunScript takes it as a branch to another step.
 * The flags and the module state live in the object and carry results from one script step to
 * later ones.
 */
#include "camera/link/FirmwarePackageRun.h"

#include "core/foundation/DebugManager.h"

int CFirmwarePackageRun::Reboot(int code)
{
    lib_.RebootCamera();
    return code;
}

void CFirmwarePackageRun::Wait(uint32_t milliseconds)
{
    // An empty function would throw when called, so a run without a sleep skips its waits.
    if (sleep_)
        sleep_(milliseconds);
}

bool CFirmwarePackageRun::RunTest(const CVNFPackage::sTest& test, bool& unknown)
{
    unknown = false;
    switch (test.type) {
    case 0: return lib_.RunModTest(test, package_.Text(test.text));
    case 1: return lib_.RunSerialNumberTest(test, package_.Text(test.expectedSerial), package_.Text(test.text));
    case 2: return lib_.RunAttachedModuleTest(test, package_.Text(test.text));
    case 3: return lib_.ShowMessage(package_.Text(test.text));
    case 4: return lib_.AskOperator(package_.Text(test.text));
    case 5: return lib_.RunEepromTest(test, package_);
    case 8: return lib_.RunFlashWriteTest(test);
    // The library is not asked in this case, so the false alone would look like a failed test;
    // unknown lets the callers report error 4.
    default: unknown = true; return false;
    }
}

bool CFirmwarePackageRun::RunDownload(const CVNFPackage::sDownload& entry)
{
    switch (entry.kind) {
    case 0: return lib_.FlashDownload(package_, entry);
    case 1: return lib_.EepromDownload(package_, entry);
    case 2: return lib_.TestCmd(package_, entry);
    default: DebugLog("Error! CFirmwarePackageRun: download kind %u", unsigned(entry.kind)); return false;
    }
}

int CFirmwarePackageRun::RunLists()
{
    int mode = 0;
    if (!lib_.SendModTestRequest(mode))
        return Reboot(kFirmwareStepModuleTest);
    // A body in mode 3 goes through recovery before the lists run; a failed recovery is the one
    // failure here that returns without a reboot.
    if (mode == 3) {
        if (!lib_.Recover(package_, mode))
            return kFirmwareStepRecovery;
    } else if (mode == 4) {
        lib_.ReportError(2);
        return Reboot(kFirmwareStepNoCamera);
    } else if (mode != 1 && mode != 2) {
        lib_.ReportError(3, " (1004)");
        return Reboot(kFirmwareStepNoCamera);
    }
    for (const CVNFPackage::sTest& test : package_.GetTests()) {
        bool unknown = false;
        if (!RunTest(test, unknown)) {
            if (unknown)
                lib_.ReportError(4);
            return Reboot(kFirmwareStepTest);
        }
    }
    for (const CVNFPackage::sDownload& entry : package_.GetDownloads()) {
        if (!RunDownload(entry))
            return Reboot(kFirmwareStepDownload);
        // The mode is asked again after each download, so the next entry is sent only to a body
        // that answers in mode 1 or 2.
        if (!lib_.SendModTestRequest(mode))
            return Reboot(kFirmwareStepModuleTest);
        if (mode == 3) {
            lib_.ReportError(6);
            return Reboot(kFirmwareStepBootMode);
        }
        if (mode == 4) {
            lib_.ReportError(5);
            return Reboot(kFirmwareStepNoBody);
        }
        if (mode != 1 && mode != 2) {
            lib_.ReportError(3, " (1005)");
            return Reboot(kFirmwareStepNoCamera);
        }
    }
    return kFirmwareStepInstalled;
}

int CFirmwarePackageRun::RunScript()
{
    const std::vector<CVNFPackage::sStep>& script = package_.GetScript();
    uint32_t index = package_.GetStartStep();
    for (int count = 0; count < kMaxScriptSteps && index <= kLastStepIndex; ++count) {
        if (index >= script.size() || script[index].operation > 8) {
            lib_.ReportError(3, " (1001)");
            return Reboot(kFirmwareStepScript);
        }
        const CVNFPackage::sStep& step = script[index];
        bool passed = true;
        switch (step.operation) {
        case 0: {
            if (step.argument >= package_.GetTests().size()) {
                lib_.ReportError(3, " (1001)");
                return Reboot(kFirmwareStepScript);
            }
            bool unknown = false;
            passed = RunTest(package_.GetTests()[step.argument], unknown);
            // An unknown test type ends the script, whereas a test that merely failed goes on at
            // onFalse.
            if (unknown) {
                lib_.ReportError(4);
                return Reboot(kFirmwareStepTest);
            }
            break;
        }
        case 1:
            if (step.argument >= package_.GetDownloads().size()) {
                lib_.ReportError(3, " (1001)");
                return Reboot(kFirmwareStepScript);
            }
            // Checked first because RunDownload also gives false for an unknown kind, which would
            // then pass for a failed download and follow onFalse.
            if (package_.GetDownloads()[step.argument].kind > 2)
                return Reboot(kFirmwareStepDownload);
            passed = RunDownload(package_.GetDownloads()[step.argument]);
            break;
        // The argument is one byte, so it cannot index beyond the 256 flags; no operation clears a
        // flag again.
        case 2: flags_[step.argument] = true; break;
        case 3: break;
        case 4: passed = flags_[step.argument]; break;
        case 5: passed = lib_.SendModTestRequest(moduleState_); break;
        // Compares the state left by the last operation 5 without asking the body; it is 0 until
        // one has run.
        case 6: passed = moduleState_ == step.argument; break;
        case 7: {
            const int result = lib_.SendRestartCommand(0);
            passed = result == 0;
            if (!passed)
                lib_.ReportError(8, " " + CVNFLib::GetErrorText(result));
            break;
        }
        // The argument counts units of 10 ms, so 255 waits 2550 ms.
        case 8: Wait(uint32_t{step.argument} * 10); break;
        default: break;
        }
        index = passed ? step.onTrue : step.onFalse;
    }
    if (index <= kLastStepIndex) {
        // A script that has not ended after its last allowed step has failed: its next
        // index would otherwise read as a step code, 0 for an installed package.
        lib_.ReportError(3, " (1001)");
        return Reboot(kFirmwareStepScript);
    }
    // The low byte of the end index is the step code: 0xFF00 gives 0, installed, and 0xFF88 gives
    // 0x88, a failed test.
    return static_cast<int>(index & 0xFF);
}

int CFirmwarePackageRun::FinishRun()
{
    Wait(1000);
    int mode = 0;
    if (!lib_.SendModTestRequest(mode))
        return Reboot(kFirmwareStepModuleTest);
    // Only mode 1 can end as installed, and only after the restart command gave 0; the other modes
    // are reported and returned without a reboot.
    switch (mode) {
    case 1: {
        const int result = lib_.SendRestartCommand(0);
        if (result != 0) {
            lib_.ReportError(8, " " + CVNFLib::GetErrorText(result));
            return Reboot(kFirmwareStepFinalCommand);
        }
        Wait(1000);
        lib_.ReportError(9);
        return kFirmwareStepInstalled;
    }
    case 2: lib_.ReportError(10); return kFirmwareStepServiceMode;
    case 3: lib_.ReportError(11); return kFirmwareStepBootMode;
    case 4: lib_.ReportError(5); return kFirmwareStepNoBody;
    default: lib_.ReportError(3, " (1006)"); return kFirmwareStepNoCamera;
    }
}

int CFirmwarePackageRun::Run()
{
    const int code = package_.HasScript() ? RunScript() : RunLists();
    if (code != kFirmwareStepInstalled) {
        DebugLog("CFirmwarePackageRun::Run() ends with step code 0x%X", unsigned(code));
        return code;
    }
    return FinishRun();
}
