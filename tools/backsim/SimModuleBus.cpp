/*
 * Plays the modules at the far end of a message bus, so that host code can run without a camera.
 * SendMessage takes a frame of destination, sender, length and data and handles it at once; Body
 * and MemoryRequest queue their replies in inbox_, and ReceiveMessage hands them out oldest first.
 * The mode, the fault counters and the flash state decide whether and how a frame is answered.
 * Bulk downloads bypass the frames: they keep the image and step through scripted statuses.
 */
#include "SimModuleBus.h"

#include <algorithm>
#include <cstring>

namespace backsim {

CSimModuleBus::CSimModuleBus(std::array<uint8_t, 3> unlock, std::array<uint8_t, 2> endMarker,
                             uint8_t endAcknowledgement)
    : unlock_(unlock), endMarker_(endMarker), endAcknowledgement_(endAcknowledgement)
{
}

int CSimModuleBus::SendMessage(const uint8_t* message)
{
    // A busy refusal comes before the frame is copied, so the frame is missing from Sent() and the
    // silent count is not used up.
    if (transmitBusy_ > 0) {
        --transmitBusy_;
        return 5;
    }
    std::vector<uint8_t> bytes(message, message + 3 + message[2]);
    sent_.push_back(bytes);
    // Silence drops the frame after it is recorded but before it is handled, so a silenced flash
    // write stores nothing.
    if (silent_ > 0) {
        --silent_;
        return 0;
    }
    if (mode_ == eMode::kAbsent || bytes.size() < 4)
        return 0;
    if (bytes[0] == CVNFLib::kBodyModule)
        Body(bytes);
    else if (bytes[0] == CVNFLib::kSerialModule && bytes[3] == 0xC0)
        MemoryRequest(bytes);
    return 0;
}

int CSimModuleBus::ReceiveMessage(uint8_t* buffer)
{
    if (inbox_.empty())
        return 8;
    std::vector<uint8_t> message = inbox_.front();
    inbox_.pop_front();
    // The caller's buffer must hold kMessageBytes, however short the message is.
    std::memset(buffer, 0, kMessageBytes);
    std::copy_n(message.begin(), std::min<size_t>(message.size(), kMessageBytes), buffer);
    return 0;
}

int CSimModuleBus::SetWakeUp(bool on)
{
    // A body in normal mode announces itself when the line is asserted.
    if (on && !wakeUp_ && mode_ == eMode::kNormal)
        Answer({0x10, CVNFLib::kBodyModule, 1, 0xE5});
    wakeUp_ = on;
    return 0;
}

void CSimModuleBus::Body(const std::vector<uint8_t>& message)
{
    const uint8_t to = message[1];
    const uint8_t command = message[3];
    // While flash is open, four address bytes and at least one data byte make a write whatever
    // byte 3 holds, because that byte is then the low address byte and not a command.
    if (flashOpen_ && message[2] >= 5) {
        // A flash write: 32-bit address, then the data.
        uint32_t address = message[3] | message[4] << 8 | message[5] << 16 | static_cast<uint32_t>(message[6]) << 24;
        std::vector<uint8_t> data(message.begin() + 7, message.end());
        if (address == CVNFLib::kEndMarkerAddress) {
            // A wrong marker is answered with 1 and leaves flash open, so it can be sent again.
            bool marker = data.size() == 2 && data[0] == endMarker_[0] && data[1] == endMarker_[1];
            flashEnded_ = marker;
            flashOpen_ = !marker;
            Answer({to, CVNFLib::kBodyModule, 1, marker ? endAcknowledgement_ : static_cast<uint8_t>(1)});
            return;
        }
        for (size_t i = 0; i < data.size(); ++i)
            flash_[address + static_cast<uint32_t>(i)] = data[i];
        Answer({to, CVNFLib::kBodyModule, 1, flashAnswer_});
        return;
    }
    switch (command) {
    case 0xF6:
        Answer({to, CVNFLib::kBodyModule, 1, 0xE5});
        return;
    case 0xB1: {
        if (mode_ == eMode::kBoot || message[2] != 5)
            return;
        uint8_t test = message[4];
        auto result = testResults_.count(test) != 0 ? testResults_[test] : std::array<uint8_t, 3>{};
        // The number changes after the result was looked up, so the reply still carries the
        // requested test's bytes.
        if (wrongTest_ > 0) {
            --wrongTest_;
            test = static_cast<uint8_t>(test + 1);
        }
        Answer({to, CVNFLib::kBodyModule, 5, 0xA1, test, result[0], result[1], result[2]});
        return;
    }
    case 0xC0:
        if (mode_ != eMode::kBoot)
            MemoryRequest(message);
        return;
    case 0x80: {
        std::vector<uint8_t> reply = {to, CVNFLib::kBodyModule, 10, 0x81};
        reply.insert(reply.end(), moduleList_.begin(), moduleList_.end());
        Answer(reply);
        return;
    }
    case 0x7A:
        if (message[2] == 4 && std::equal(unlock_.begin(), unlock_.end(), message.begin() + 4)) {
            flashOpen_ = true;
            Answer({to, CVNFLib::kBodyModule, 1, 0});
        }
        return;
    default:
        return;
    }
}

void CSimModuleBus::MemoryRequest(const std::vector<uint8_t>& message)
{
    // Command, control, three address bytes and eight data bytes make 13, so message[8 + i] stays
    // inside the frame for lengths up to 8.
    if (message[2] != 13)
        return;
    // Control 0x64 is 01 10 0100 in bits: space 1, operation 2 (read), length 4. The reply's
    // length byte is then 2 + 4 = 6.
    uint8_t control = message[4];
    uint8_t space = control >> 6;
    uint8_t operation = (control >> 4) & 3;
    uint8_t length = control & 0x0F;
    uint32_t address = static_cast<uint32_t>(message[5]) << 16 | message[6] << 8 | message[7];
    auto& memory = memory_[message[0]][space];
    std::vector<uint8_t> reply = {message[1], message[0], 2, 0xC1, 0};
    if (length < 1 || length > 8) {
        Answer(reply);  // status 0: refused
        return;
    }
    if (operation == 2) {
        reply[4] = 0x20;
        for (uint8_t i = 0; i < length; ++i)
            reply.push_back(memory.count(address + i) != 0 ? memory[address + i] : 0);
        reply[2] = static_cast<uint8_t>(2 + length);
    } else if (operation == 3) {
        reply[4] = 0x30;
        for (uint8_t i = 0; i < length; ++i)
            memory[address + i] = message[8 + i];
    }
    Answer(reply);
}

int CSimModuleBus::BulkDownload(const uint8_t* image, uint32_t size)
{
    if (!bulk_)
        return 2;
    bulkImage_.assign(image, image + size);
    bulkPolls_ = 0;
    return 0;
}

int CSimModuleBus::GetBulkStatus(int& status, int& progress)
{
    if (bulkStatuses_.empty())
        return 2;
    // When the script runs out its last status repeats. Progress follows the number of polls, not
    // the status.
    status = bulkStatuses_[std::min(bulkPolls_, bulkStatuses_.size() - 1)];
    progress = static_cast<int>(std::min<size_t>(bulkPolls_ * 10, 100));
    ++bulkPolls_;
    return 0;
}

}  // namespace backsim
