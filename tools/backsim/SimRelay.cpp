/*
 * Puts the relay page into the simulated back's page and select handlers. Reading the page builds
 * it afresh from the bus and asks for at most one received message. Writing it acts on the bus in
 * a fixed order: open or close, reset count, wake-up, frame, bulk download, so one write can open
 * the bus and send. Both directions share open_, and messages are collected only while it is set.
 */
#include "SimRelay.h"

#include <algorithm>

namespace backsim {

namespace {

constexpr size_t F(size_t pageOffset)
{
    return pageOffset - 12;
}

}  // namespace

CSimRelay::CSimRelay(CSimBack& back, CSimModuleBus& bus, uint8_t version) : back_(back), bus_(bus), version_(version)
{
    back_.SetPageHandler(0x2D, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        return BuildPage(0x2D, version_, Page());
    });
    // Fetched before SetHandler replaces it; taken afterwards it would be Select itself, and a
    // command for another page would recurse without end.
    previousSelect_ = back_.GetHandler(0x55);
    back_.SetHandler(0x55, [this](CSimBack&, const sScsiCommand& command, const uint8_t* dataOut) {
        return Select(command, dataOut);
    });
}

std::vector<uint8_t> CSimRelay::Page()
{
    std::vector<uint8_t> fields(kFields, 0);
    fields[F(12)] = open_ ? 1 : 0;
    // Bytes 14 to 17 report a responding body.
    uint32_t status = open_ && bus_.IsConnected() && bus_.Mode() != CSimModuleBus::eMode::kAbsent ? 1 : 0;
    for (int i = 0; i < 4; ++i)
        fields[F(14) + i] = static_cast<uint8_t>(status >> (8 * i));
    int bulkStatus = 0;
    int bulkProgress = 0;
    if (bus_.GetBulkStatus(bulkStatus, bulkProgress) == 0) {
        fields[F(60)] = static_cast<uint8_t>(bulkStatus);
        fields[F(61)] = static_cast<uint8_t>(bulkProgress);
    }
    uint8_t message[CVNFQubrix::kMessageBytes] = {};
    if (open_ && bus_.ReceiveMessage(message) == 0) {
        // The cap keeps the frame to 27 + 5 = 32 bytes, so it ends at page byte 58, clear of the
        // bulk status in 60 and 61.
        uint32_t payload = std::min<uint32_t>(message[2], 27);
        std::vector<uint8_t> frame(message, message + payload + 3);
        uint8_t checksum = 0;
        for (uint8_t b : frame)
            checksum ^= b;
        if (badChecksum_ > 0) {
            --badChecksum_;
            checksum ^= 0x5A;
        }
        frame.push_back(checksum);
        frame.push_back(0xFF);
        fields[F(24)] = 1;
        // Counts the end byte too: a 2-byte payload gives 7 here, while a sent frame with that
        // payload has 6 in byte 22.
        fields[F(25)] = forcedLength_ != 0 ? forcedLength_ : static_cast<uint8_t>(frame.size());
        std::copy(frame.begin(), frame.end(), fields.begin() + F(27));
    }
    return fields;
}

sReply CSimRelay::Select(const sScsiCommand& command, const uint8_t* dataOut)
{
    if (dataOut == nullptr || command.length < 12 || dataOut[8] != 0x2D)
        return previousSelect_ ? previousSelect_(back_, command, dataOut) : back_.DefaultReply(command, dataOut);
    sReply reply = back_.DefaultReply(command, dataOut);  // checks the header, keeps the bytes
    if (reply.status != 0 || command.length < 12 + kFields)
        return reply;
    const uint8_t* page = dataOut;
    // Only a change connects or disconnects; writing 1 while the bus is open leaves the link
    // alone.
    bool wasOpen = open_;
    open_ = page[12] != 0;
    if (open_ && !wasOpen)
        bus_.Connect();
    if (!open_ && wasOpen)
        bus_.Disconnect();
    if (page[13] != 0)
        ++resets_;
    if (page[18] != 0) {
        targets_.push_back(page[18]);
        bus_.SetWakeUp(page[18] == 1);
    }
    if (page[21] == 1) {
        // The frame without its end byte is page[22] long; the end byte follows it.
        uint32_t length = page[22];
        const uint8_t* frame = page + 27;
        // Three leading bytes, payload and checksum make up length: payload 2 gives 6, with the
        // checksum at frame[5] and 0xFF at frame[6]. The indexes below rely on this test.
        bool whole = length >= 4 && length + 1 <= 32 && frame[2] + 4u == length;
        uint8_t checksum = 0;
        for (uint32_t i = 0; whole && i + 1 < length; ++i)
            checksum ^= frame[i];
        if (!whole || frame[length - 1] != checksum || frame[length] != 0xFF) {
            ++damaged_;
        } else {
            frames_.emplace_back(frame, frame + length + 1);
            bus_.SendMessage(frame);
        }
    }
    if (page[59] == 1)
        bus_.BulkDownload(image_.data(), static_cast<uint32_t>(image_.size()));
    return reply;
}

bool CSimRelay::ReadTransmitBusy()
{
    // A negative count is never lowered and stays busy, while 2 gives busy, busy, free.
    if (transmitBusy_ == 0)
        return false;
    if (transmitBusy_ > 0)
        --transmitBusy_;
    return true;
}

int32_t CSimRelay::WriteBodyType(int32_t value)
{
    bodyTypes_.push_back(value);
    if (rejectClassic_ && value == 143)
        return static_cast<int32_t>(0x80D60004u);
    return 0;
}

}  // namespace backsim
