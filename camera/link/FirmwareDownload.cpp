// The module-bus steps of a firmware package run. Every wait runs on the given clock and
// sleeps 1 ms between polls; replies are used only once their length covers what is read.
#include "camera/link/FirmwareDownload.h"

#include "camera/link/ModuleBusRelay.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/Progress.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kFlashStartMs = 15000;
constexpr uint32_t kBulkPollMs = 200;

/// The payload bytes a received message holds (its L), within the buffer.
uint32_t PayloadLength(const uint8_t* message)
{
    return std::min<uint32_t>(message[2], CVNFQubrix::kMessageBytes - 3);
}

}  // namespace

std::string FormatToString(const char* format, ...)
{
    if (format == nullptr || *format == 0)
        return {};
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void FirmwareSleep(CLinkCamera* /*camera*/, uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::optional<uint32_t> CVNFLib::NextScrambleValue(uint32_t state) const
{
    if (!constants_.scrambleMultiplier || !constants_.scrambleModulus)
        return std::nullopt;
    return CVNFPackage::NextScrambleValue(state, *constants_.scrambleMultiplier, *constants_.scrambleModulus);
}

CVNFLib::CVNFLib(std::unique_ptr<CVNFQubrix> relay, Clock clock, Sleep sleep, CProgress* progress, bool alerts,
                 sFirmwareDownloadConstants constants, bool disconnectOnDestroy)
    : relay_(std::move(relay)), clock_(std::move(clock)), sleep_(std::move(sleep)), progress_(progress),
      alerts_(alerts), constants_(constants), disconnectOnDestroy_(disconnectOnDestroy)
{
}

CVNFLib::~CVNFLib()
{
    if (relay_ && disconnectOnDestroy_ && relay_->IsConnected())
        relay_->Disconnect();
}

void CVNFLib::Log(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    DebugLog("CVNFLib %s", line);
}

int CVNFLib::SelectInterface(CLinkCamera* camera)
{
    if (relay_ && relay_->IsConnected())
        return 4;
    relay_ = std::make_unique<CVNFQubrix2>(progress_, camera, nullptr, sleep_);
    return 0;
}

int CVNFLib::Connect()
{
    return relay_ ? relay_->Connect() : 2;
}

int CVNFLib::RebootCamera()
{
    return relay_ ? relay_->Reboot() : -1;
}

int CVNFLib::SendMessage(const uint8_t* message)
{
    return relay_ ? relay_->SendMessage(message) : 2;
}

int CVNFLib::WaitTransmitDone()
{
    return relay_ ? relay_->WaitTransmitDone() : 2;
}

int CVNFLib::ReceiveMessage(uint8_t* buffer)
{
    return relay_ ? relay_->ReceiveMessage(buffer) : 2;
}

int CVNFLib::SetWakeUp(bool on)
{
    return relay_ ? relay_->SetWakeUp(on) : 2;
}

uint8_t CVNFLib::GetOwnAddress()
{
    return relay_ ? relay_->GetOwnAddress() : 0;
}

int CVNFLib::WaitReply(uint8_t* buffer, uint32_t timeoutMs, uint8_t destination, uint8_t source, uint8_t command,
                       uint8_t ignoreMask)
{
    if (!relay_)
        return 2;
    uint32_t start = clock_();
    for (;;) {
        int result = relay_->ReceiveMessage(buffer);
        if (result == 0) {
            bool match = ((ignoreMask & 1) != 0 || buffer[0] == destination) &&
                         ((ignoreMask & 2) != 0 || buffer[1] == source) &&
                         ((ignoreMask & 4) != 0 || (buffer[2] >= 1 && buffer[3] == command));
            if (match)
                return 0;
            // Another module's message is dropped.
        } else if (result != 8) {
            return result;
        }
        if (clock_() - start > timeoutMs)
            return 9;
        if (result == 8)
            sleep_(1);
    }
}

int CVNFLib::Exchange(const std::vector<uint8_t>& message, uint8_t* reply, uint32_t timeoutMs, uint8_t command,
                      uint8_t ignoreMask)
{
    int result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = SendMessage(message.data());
        if (result != 0)
            return result;
        // The reply comes from the addressed module to the sender of the request.
        result = WaitReply(reply, timeoutMs, message[1], message[0], command, ignoreMask);
        if (result == 0)
            return 0;
    }
    return result;
}

int CVNFLib::ModTestRequest(uint8_t module, uint8_t source, uint8_t test, uint8_t p1, uint8_t p2, uint8_t p3,
                            uint8_t& r1, uint8_t& r2, uint8_t& r3, uint32_t timeoutMs)
{
    uint8_t reply[CVNFQubrix::kMessageBytes] = {};
    int result = Exchange({module, source, 5, 0xB1, test, p1, p2, p3}, reply, timeoutMs, 0xA1, 0);
    if (result != 0)
        return result;
    if (PayloadLength(reply) < 5)
        return 10;
    if (reply[4] != test)
        return 10;
    r1 = reply[5];
    r2 = reply[6];
    r3 = reply[7];
    return 0;
}

int CVNFLib::ModMemoryRequest(uint8_t module, uint8_t source, uint8_t space, uint8_t operation, uint8_t length,
                              uint32_t address, uint8_t* readBuffer, const uint8_t* writeData)
{
    if (length < 1 || length > 8 || (operation == 2 && readBuffer == nullptr) ||
        (operation == 3 && writeData == nullptr) || (operation != 2 && operation != 3))
        return 11;
    std::vector<uint8_t> message(16, 0);
    message[0] = module;
    message[1] = source;
    message[2] = 13;
    message[3] = 0xC0;
    message[4] = static_cast<uint8_t>((space & 3) << 6 | (operation & 3) << 4 | length);
    message[5] = static_cast<uint8_t>(address >> 16);
    message[6] = static_cast<uint8_t>(address >> 8);
    message[7] = static_cast<uint8_t>(address);
    if (operation == 3)
        std::memcpy(message.data() + 8, writeData, length);
    uint8_t reply[CVNFQubrix::kMessageBytes] = {};
    int result = Exchange(message, reply, kReplyMs, 0xC1, 0);
    if (result != 0)
        return result;
    uint32_t payload = PayloadLength(reply);
    if (payload < 2)
        return 12;
    uint8_t bits = (reply[4] >> 4) & 3;
    if (operation == 2) {
        if (bits != 2 || payload < 2u + length)
            return 12;
        std::memcpy(readBuffer, reply + 5, length);
        return 0;
    }
    return bits == 3 ? 0 : 12;
}

int CVNFLib::ReadModuleList(uint8_t source, uint8_t list[9])
{
    uint8_t reply[CVNFQubrix::kMessageBytes] = {};
    int result = Exchange({kBodyModule, source, 1, 0x80}, reply, kReplyMs, 0x81, 0);
    if (result != 0)
        return result;
    if (PayloadLength(reply) < 10)
        return 12;
    std::memcpy(list, reply + 4, 9);
    return 0;
}

int CVNFLib::StartFlash(uint8_t module, uint8_t source)
{
    if (!constants_.flashUnlock) {
        Log("StartFlash(0x%02X): no flash unlock value is configured", module);
        return 11;
    }
    const auto& unlock = *constants_.flashUnlock;
    uint8_t message[] = {module, source, 4, 0x7A, unlock[0], unlock[1], unlock[2]};
    int result = SendMessage(message);
    if (result != 0)
        return result;
    uint8_t reply[CVNFQubrix::kMessageBytes] = {};
    return WaitReply(reply, kFlashStartMs, source, module, 0, 4);
}

int CVNFLib::WriteFlashChunk(uint8_t module, uint8_t source, uint8_t count, uint32_t address, const uint8_t* data)
{
    if (count < 1 || count > 16 || data == nullptr)
        return 11;
    std::vector<uint8_t> message(7 + count, 0);
    message[0] = module;
    message[1] = source;
    message[2] = static_cast<uint8_t>(count + 4);
    for (int i = 0; i < 4; ++i)
        message[3 + i] = static_cast<uint8_t>(address >> (8 * i));
    std::memcpy(message.data() + 7, data, count);
    uint8_t reply[CVNFQubrix::kMessageBytes] = {};
    int result = Exchange(message, reply, kReplyMs, 0, 4);
    if (result != 0)
        return result;
    if (PayloadLength(reply) < 1)
        return 15;
    if (reply[3] == 0)
        return 0;
    if (address == kEndMarkerAddress && constants_.endAcknowledgement && reply[3] == *constants_.endAcknowledgement)
        return 0;
    return 15;
}

int CVNFLib::SendRestartCommand(uint8_t destination)
{
    uint8_t message[] = {destination, 0x8E, 1, 0xF0};
    return SendMessage(message);
}

bool CVNFLib::SendModTestRequest(int& mode)
{
    mode = 0;
    if (SetWakeUp(true) != 0) {
        ReportError(32);
        return false;
    }
    uint8_t reply[CVNFQubrix::kMessageBytes] = {};
    int result = WaitReply(reply, 1000, 0, kBodyModule, 0xE5, 1);
    const uint8_t own = GetOwnAddress();
    if (result == 0) {
        mode = 1;
        uint8_t caller = reply[0];
        uint8_t acknowledge[] = {kBodyModule, caller, 2, 0xF6, 0};
        bool good = SendMessage(acknowledge) == 0 && WaitReply(reply, 2000, caller, kBodyModule, 0xE5, 0) == 0;
        bool released = false;
        if (good) {
            released = true;
            good = SetWakeUp(false) == 0;
        }
        uint8_t r1 = 0, r2 = 0, r3 = 0;
        good = good && ModTestRequest(kBodyModule, own, 50, 0, 0, 0, r1, r2, r3, 1000) == 0 &&
               ModTestRequest(kBodyModule, own, 67, 78, 71, 0, r1, r2, r3, 1000) == 0;
        if (!good) {
            ReportError(32);
            if (!released)
                SetWakeUp(false);
            return false;
        }
        return true;
    }
    if (result != 9) {
        ReportError(32);
        SetWakeUp(false);
        return false;
    }
    // The body did not wake: a test request tells service and boot mode apart.
    SetWakeUp(false);
    sleep_(1000);
    uint8_t request[] = {kBodyModule, own, 5, 0xB1, 0, 0, 0, 0};
    if (SendMessage(request) != 0) {
        ReportError(32);
        return false;
    }
    int transmitted = WaitTransmitDone();
    if (transmitted == 17) {
        mode = 4;
        return true;
    }
    if (transmitted != 0) {
        ReportError(32);
        return false;
    }
    result = WaitReply(reply, 1000, own, kBodyModule, 0xA1, 0);
    if (result == 0 || result == 9) {
        mode = result == 0 ? 2 : 3;
        return true;
    }
    ReportError(32);
    return false;
}

// Tests.

bool CVNFLib::Compare(uint32_t value, uint32_t compareValue, uint8_t comparator, bool& passed)
{
    switch (comparator) {
    case 0: passed = value == compareValue; return true;
    case 1: passed = value != compareValue; return true;
    case 2: passed = value < compareValue; return true;
    case 3: passed = value <= compareValue; return true;
    case 4: passed = value > compareValue; return true;
    case 5: passed = value >= compareValue; return true;
    default: return false;
    }
}

bool CVNFLib::HandleTestFailure(uint8_t action, const char* text)
{
    std::string question = text != nullptr ? text : "";
    switch (action) {
    case 0:
        ReportError(14);
        return false;
    case 1:
        return AskOperator((question + GetLocalizedText("Q1FirmwareInfo", 15)).c_str());
    case 2:
        return AskOperator((question + GetLocalizedText("Q1FirmwareInfo", 47)).c_str());
    case 255:
        return false;
    default:
        ReportError(3, " (1001)");
        return false;
    }
}

bool CVNFLib::AskOperator(const char* text)
{
    std::string question = text != nullptr ? text : "";
    std::replace(question.begin(), question.end(), '|', ' ');
    return GetAlertPresenter()->Confirm(question);
}

bool CVNFLib::ShowMessage(const char* text)
{
    GetAlertPresenter()->Alert(text != nullptr ? text : "");
    return true;
}

bool CVNFLib::RunModTest(const CVNFPackage::sTest& test, const char* text)
{
    uint8_t r1 = 0, r2 = 0, r3 = 0;
    if (ModTestRequest(test.module, GetOwnAddress(), test.testNumber, test.parameters[0], test.parameters[1],
                       test.parameters[2], r1, r2, r3, kReplyMs) != 0) {
        ReportError(20);
        return false;
    }
    uint32_t value = (static_cast<uint32_t>(r1) << 16 | static_cast<uint32_t>(r2) << 8 | r3) & test.mask;
    bool passed = false;
    if (!Compare(value, test.compareValue, test.comparator, passed)) {
        ReportError(3, " (1002)");
        return false;
    }
    return passed || HandleTestFailure(test.action, text);
}

bool CVNFLib::RunSerialNumberTest(const CVNFPackage::sTest& test, const char* expectedSerial, const char* text)
{
    char serial[17] = {};  // 16 bytes read, always terminated
    for (int half = 0; half < 2; ++half) {
        if (ModMemoryRequest(kSerialModule, GetOwnAddress(), 1, 2, 8, 0x840 + 8 * half,
                             reinterpret_cast<uint8_t*>(serial) + 8 * half, nullptr) != 0) {
            ReportError(22);
            return false;
        }
    }
    std::string expected = expectedSerial != nullptr ? expectedSerial : "";
    std::string read = serial;
    // Bit 5 is left out of the comparison: letter case does not count.
    auto fold = [](std::string& s) {
        for (char& c : s)
            c = static_cast<char>(c & ~0x20);
    };
    fold(expected);
    fold(read);
    return read == expected || HandleTestFailure(test.action, text);
}

bool CVNFLib::RunAttachedModuleTest(const CVNFPackage::sTest& test, const char* text)
{
    for (;;) {
        uint8_t list[9] = {};
        if (ReadModuleList(GetOwnAddress(), list) != 0) {
            ReportError(20);
            return false;
        }
        if ((list[6] & test.mask) == test.expected)
            return true;
        if (!HandleTestFailure(test.action, text))
            return false;
        if (test.action != 2)
            return true;
    }
}

bool CVNFLib::RunEepromTest(const CVNFPackage::sTest& test, CVNFPackage& package)
{
    // The package's checks hold the indices and the length inside the block.
    const CVNFPackage::sBlock& block = package.GetDownloads()[test.downloadIndex].blocks[test.blockIndex];
    uint8_t* data = package.BlockData(block);
    if (test.length <= 4) {
        uint8_t read[8] = {};
        if (test.length > 0 &&
            ModMemoryRequest(test.module, GetOwnAddress(), 1, 2, static_cast<uint8_t>(test.length), test.address, read,
                             nullptr) != 0) {
            ReportError(23);
            return false;
        }
        for (uint32_t i = 0; i < test.length; ++i) {
            uint8_t m = static_cast<uint8_t>(test.mergeMask >> (8 * i));
            data[i] = test.mergeMask == 0xFFFFFFFFu ? read[i] : static_cast<uint8_t>((data[i] & ~m) | (read[i] & m));
        }
        uint32_t value = (static_cast<uint32_t>(read[0]) | static_cast<uint32_t>(read[1]) << 8 |
                          static_cast<uint32_t>(read[2]) << 16 | static_cast<uint32_t>(read[3]) << 24) &
                         test.mask;
        bool passed = false;
        if (!Compare(value, test.compareValue, test.comparator, passed)) {
            ReportError(3, " (1002)");
            return false;
        }
        return passed;
    }
    for (uint32_t done = 0; done < test.length; done += 8) {
        uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(8, test.length - done));
        if (ModMemoryRequest(test.module, GetOwnAddress(), 1, 2, count, test.address + done, data + done, nullptr) != 0) {
            ReportError(23);
            return false;
        }
    }
    return true;
}

bool CVNFLib::RunFlashWriteTest(const CVNFPackage::sTest& test)
{
    if (StartFlash(test.module, GetOwnAddress()) != 0)
        return true;
    const uint8_t erased = 0xFF;
    return WriteFlashChunk(test.module, GetOwnAddress(), 1, test.address, &erased) == 0;
}

// Downloads.

void CVNFLib::SetProgressText(const CVNFPackage::sDownload& entry, const CVNFPackage& package, const char* fallback)
{
    if (progress_ == nullptr)
        return;
    std::string name = package.Text(entry.name);
    progress_->SetText(name.empty() ? fallback : name + "...");
}

void CVNFLib::SetProgress(double fraction)
{
    if (progress_ != nullptr)
        progress_->SetFraction(std::min(1.0, fraction));
}

bool CVNFLib::PollBulk(bool eeprom)
{
    int status = 1;
    int value = 0;
    uint32_t start = clock_();
    for (;;) {
        if (!relay_ || relay_->GetBulkStatus(status, value) != 0) {
            ReportError(eeprom ? 57 : 49);
            return false;
        }
        if (status == 5) {
            SetProgress(1.0);
            return true;
        }
        bool running = status == 1 || (eeprom ? status == 4 : (status == 2 || status == 3));
        if (running) {
            if ((eeprom && status == 4) || (!eeprom && status == 3))
                SetProgress(value / 100.0);
            if (progress_ != nullptr)
                progress_->IsCancelled();
            // A download that never reports its end has not succeeded.
            if (clock_() - start >= kBulkLimitMs) {
                Log("bulk download ended without its final status (last %d)", status);
                ReportError(56);
                return false;
            }
            sleep_(kBulkPollMs);
            continue;
        }
        switch (status) {
        case 16: ReportError(50); break;
        case 17: ReportError(51); break;
        case 32:
            if (!eeprom)
                return false;  // erase time-out: no report of its own
            ReportError(56);
            break;
        case 33: ReportError(eeprom ? 56 : 53); break;
        case 34: ReportError(eeprom ? 56 : 54); break;
        case 35: ReportError(eeprom ? 56 : 55); break;
        case 48: ReportError(eeprom ? 58 : 56); break;
        case 49: ReportError(eeprom ? 59 : 56); break;
        default: ReportError(56); break;
        }
        return false;
    }
}

bool CVNFLib::FlashDownload(const CVNFPackage& package, const CVNFPackage::sDownload& entry)
{
    SetProgressText(entry, package, "Performing Flash Download please wait...");
    if (relay_ && relay_->SupportsBulkDownload()) {
        std::vector<uint8_t> image = package.BuildBulkImage(entry);
        image[40] = 0;
        if (progress_ != nullptr)
            progress_->Start(100, package.Text(entry.name));
        SetProgress(0);
        int result = relay_->BulkDownload(image.data(), static_cast<uint32_t>(image.size()));
        if (result != 0) {
            ReportError(48);
            return false;
        }
        return PollBulk(false);
    }
    if (!constants_.flashUnlock || !constants_.endMarker || !constants_.endAcknowledgement) {
        Log("flash download refused: the unlock value, end marker and end acknowledgement are not configured");
        ReportError(18);
        return false;
    }
    if (progress_ != nullptr)
        progress_->Start(entry.totalSize, package.Text(entry.name));
    const uint8_t own = GetOwnAddress();
    StartFlash(entry.target, own);
    uint64_t done = 0;
    for (const CVNFPackage::sBlock& block : entry.blocks) {
        const uint8_t* data = package.BlockData(block);
        for (uint32_t offset = 0; offset < block.length; offset += 16) {
            uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(16, block.length - offset));
            if (WriteFlashChunk(entry.target, own, count, block.start + offset, data + offset) != 0) {
                ReportError(18);
                return false;
            }
            done += count;
            SetProgress(entry.totalSize > 0 ? static_cast<double>(done) / entry.totalSize : 1.0);
        }
    }
    if (WriteFlashChunk(entry.target, own, 2, kEndMarkerAddress, constants_.endMarker->data()) != 0) {
        ReportError(19);
        return false;
    }
    return true;
}

bool CVNFLib::EepromDownload(const CVNFPackage& package, const CVNFPackage::sDownload& entry)
{
    SetProgressText(entry, package, "Performing EEprom Download...");
    if (relay_ && relay_->SupportsBulkDownload()) {
        std::vector<uint8_t> image = package.BuildBulkImage(entry);
        image[40] = 1;
        if (progress_ != nullptr)
            progress_->Start(100, package.Text(entry.name));
        SetProgress(0);
        if (relay_->BulkDownload(image.data(), static_cast<uint32_t>(image.size())) != 0) {
            ReportError(48);
            return false;
        }
        return PollBulk(true);
    }
    if (progress_ != nullptr)
        progress_->Start(entry.totalSize, package.Text(entry.name));
    const uint8_t own = GetOwnAddress();
    uint64_t done = 0;
    for (const CVNFPackage::sBlock& block : entry.blocks) {
        const uint8_t* data = package.BlockData(block);
        for (uint32_t offset = 0; offset < block.length; offset += 8) {
            uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(8, block.length - offset));
            if (ModMemoryRequest(entry.target, own, 1, 3, count, block.start + offset, nullptr, data + offset) != 0) {
                ReportError(23);
                return false;
            }
            done += count;
            SetProgress(entry.totalSize > 0 ? static_cast<double>(done) / entry.totalSize : 1.0);
        }
    }
    return true;
}

bool CVNFLib::TestCmd(const CVNFPackage& package, const CVNFPackage::sDownload& entry)
{
    for (const CVNFPackage::sBlock& block : entry.blocks) {
        if (block.length != 3) {
            ReportError(24);
            return false;
        }
        const uint8_t* data = package.BlockData(block);
        uint8_t r1 = 0, r2 = 0, r3 = 0;
        if (ModTestRequest(entry.target, GetOwnAddress(), static_cast<uint8_t>(block.start), data[0], data[1], data[2],
                           r1, r2, r3, kReplyMs) != 0) {
            ReportError(25);
            return false;
        }
    }
    return true;
}

bool CVNFLib::Recover(const CVNFPackage& package, int& mode)
{
    const auto& downloads = package.GetDownloads();
    auto flash = std::find_if(downloads.begin(), downloads.end(),
                              [](const CVNFPackage::sDownload& d) { return d.kind == 0 && d.target == kBodyModule; });
    if (flash == downloads.end()) {
        ReportError(31);
        return false;
    }
    if (!HandleTestFailure(1, GetLocalizedText("Q1FirmwareInfo", 27).c_str()))
        return false;
    if (!FlashDownload(package, *flash)) {
        ReportError(30);
        return false;
    }
    if (!SendModTestRequest(mode))
        return false;
    switch (mode) {
    case 1:
    case 2: return true;
    case 3: ReportError(28); return false;
    case 4: ReportError(5); return false;
    default: ReportError(3, " (1003)"); return false;
    }
}

// Texts.

std::string CVNFLib::GetErrorText(int number)
{
    static const char* const kTexts[] = {
        "No error!",
        "Device not connected!",
        "No device selected!",
        "Unknown device selected!",
        "Error connecting to device. Another device already connected!",
        "Failed to send message!",
        "Failed to poll for incoming messages!",
        "Failed to load driver!",
        "Receive buffer empty. No Error!",
        "Reply timeout",
        "Wrong testcommand in reply!",
        "Invalid parameter in request!",
        "Error when performing ModMemoryRequest!",
        "Error: Message to int!",
        "Error when connecting to device!",
        "Error when writing to the flash memory!",
        "No WUP connector has been selected for the selected device!",
        "The message was not acknowledged!",
        "Overrun error in receive buffer",
        "User aborted the download",
    };
    std::string localized = GetLocalizedText("Q1FirmwareError", number);
    if (!localized.empty())
        return localized;
    if (number < 0 || number >= static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
        return "Illegal error number";
    return kTexts[number];
}

void CVNFLib::ReportError(int index, const std::string& suffix)
{
    reports_.push_back(index);
    std::string text = GetLocalizedText("Q1FirmwareInfo", index) + suffix;
    Log("report %d: %s", index, text.c_str());
    if (alerts_)
        GetAlertPresenter()->Alert(text);
}
