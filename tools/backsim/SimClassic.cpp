/*
 * Simulates a back whose memory slots move from free to filling to holding as the rig's clock
 * advances. The constructor stores the fixed pages and installs handlers for the changing ones and
 * for the commands. StartExposure fills a free slot and gives it an end time, Settle turns ended
 * exposures into held images, and Read serves the slot that handedOver_ points at until the host
 * frees it. Nothing runs in the background: handlers that report or use slot states call Settle
 * first, so a new one must do the same. The capture page 0x23 is shared state, giving the exposure
 * time and receiving the size of the finished picture.
 */
#include "SimClassic.h"

#include <algorithm>
#include <cstring>

namespace backsim {

namespace {

void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    if (bytes.size() < at + 2)
        bytes.resize(at + 2, 0);
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    Put16(bytes, at, static_cast<uint16_t>(value));
    Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at)
{
    // A field that does not lie wholly in the buffer reads as 0.
    if (bytes.size() < at + 4)
        return 0;
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Command blocks carry their numbers high byte first, unlike the page fields, which are low byte
// first.
uint32_t Be24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// Page fields are stored from buffer offset 12: a buffer offset minus 12.
constexpr size_t F(size_t bufferOffset)
{
    return bufferOffset - 12;
}

}  // namespace

CSimClassic::CSimClassic(CSimBack& back, sSimClassicSetup setup) : back_(back), setup_(std::move(setup))
{
    slots_.resize(setup_.slotCount);

    std::vector<uint8_t> id(F(45), 0);
    Put16(id, F(12), setup_.deviceType);
    Put16(id, F(14), setup_.firmware);
    Put32(id, F(16), setup_.serial);
    std::copy_n(setup_.idText.begin(), std::min<size_t>(9, setup_.idText.size()), id.begin() + F(20));
    id[F(28)] = setup_.revision;
    Put16(id, F(29), setup_.versions[0]);
    Put16(id, F(31), setup_.versions[1]);
    Put16(id, F(33), setup_.versions[2]);
    id[F(35)] = setup_.versionBytes[0];
    id[F(36)] = setup_.versionBytes[1];
    Put32(id, F(37), 8192);  // calibration block size
    Put32(id, F(41), 12);    // calibration block count
    back_.SetPage(0x20, 1, id);

    std::vector<uint8_t> eeprom(F(160), 0);
    Put16(eeprom, F(12), setup_.options);
    eeprom[F(14)] = 1;
    Put16(eeprom, F(19), setup_.year);
    eeprom[F(21)] = setup_.month;
    eeprom[F(22)] = setup_.day;
    eeprom[F(23)] = setup_.backType;
    Put32(eeprom, F(24), setup_.unitSerial);
    eeprom[F(28)] = setup_.sensorType;
    Put16(eeprom, F(29), 5000);
    Put16(eeprom, F(33), 33);
    Put16(eeprom, F(35), setup_.gainValue);
    back_.SetPage(0x24, 1, eeprom);

    std::vector<uint8_t> capture(F(104), 0);
    // The exposure time in milliseconds that StartExposure reads back from the page. Offsets 14,
    // 16 and 18 stay zero until Settle enters a finished picture's width, height and byte size.
    Put32(capture, F(30), 125);
    Put16(capture, F(54), 100);
    Put32(capture, F(59), 0x0801);
    Put16(capture, F(80), 800);
    Put16(capture, F(82), 2);
    back_.SetPage(0x23, 1, capture);

    std::vector<uint8_t> disk(F(44), 0);
    Put16(disk, F(12), 1);
    Put32(disk, F(24), 512u * 1000);
    Put16(disk, F(28), 0);
    Put32(disk, F(32), 65536);
    Put32(disk, F(36), 500000);
    back_.SetPage(0x2B, 1, disk);

    back_.SetPage(0x2C, 1, std::vector<uint8_t>(164, 0));
    back_.SetPage(0x2E, 1, std::vector<uint8_t>(28, 0));
    back_.SetPageHandler(0x27, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        std::vector<uint8_t> card(67, 0);
        card[F(12)] = cardPresent_ ? 1 : 0;
        Put32(card, F(27), cardPresent_ ? 1000 : 0);
        return BuildPage(0x27, 1, card);
    });

    back_.SetPageHandler(0x21, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        // Settling first lets the state byte, the status bits and the picture-ready flag describe
        // the same moment.
        Settle();
        std::vector<uint8_t> status(F(51), 0);
        status[F(12)] = Exposing() || busyAlways_ ? 2 : 1;
        Put16(status, F(14), StatusBits());
        // The seven date bytes fill 16 to 22, right up to the angle at 23. They are the last ones
        // the host wrote to this page, or the initial date.
        std::copy_n(date_, 7, status.begin() + F(16));
        Put16(status, F(23), angle_);
        status[F(25)] = 0x5A;
        Put16(status, F(27), 25 * 256);
        Put16(status, F(29), 30 * 256);
        Put32(status, F(47), logLength_);
        return BuildPage(0x21, 1, status);
    });
    back_.SetPageHandler(0x22, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        Settle();
        std::vector<uint8_t> memory(2, 0);
        Put16(memory, 0, static_cast<uint16_t>(slots_.size()));
        std::vector<uint8_t> records = SlotRecords();
        memory.insert(memory.end(), records.begin(), records.end());
        return BuildPage(0x22, 1, memory);
    });
    back_.SetPageHandler(0x33, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        if (!setup_.systemStatus)
            return std::nullopt;
        // Counted down only while the page is offered, so a planned failure is not used up by
        // reads that would get nothing anyway.
        if (failSystemStatus_ > 0) {
            --failSystemStatus_;
            return std::nullopt;
        }
        Settle();
        std::vector<uint8_t> page(F(35), 0);
        uint16_t flags = 0;
        if (Exposing() || busyAlways_)
            flags |= 1;
        else
            flags |= 4;
        if (cardPresent_)
            flags |= 0x40;
        // Event flag 4 carries what status bit 5 says on the short page: a live frame is ready.
        if (statusSource_ && (statusSource_() & 0x20) != 0)
            flags |= 0x10;
        Put16(page, F(12), flags);
        page[F(14)] = tethered_;
        Put16(page, F(21), static_cast<uint16_t>(errorNumber_));
        Put16(page, F(26), kelvin_);
        Put16(page, F(28), static_cast<uint16_t>(tint_));
        Put16(page, F(31), bodyTemperature_);
        // Each word is spread low byte first over three bytes, 15 to 17 and 18 to 20; its top byte
        // is dropped. An exposure word of 0x00030201 gives 1, 2, 3.
        for (int i = 0; i < 3; ++i) {
            page[F(15) + i] = static_cast<uint8_t>(exposureWord_ >> (8 * i));
            page[F(18) + i] = static_cast<uint8_t>(modesWord_ >> (8 * i));
        }
        page[F(23)] = buttons_;
        page[F(30)] = battery_;
        Put16(page, F(24), iso_);
        Put16(page, F(33), static_cast<uint16_t>(slots_.size()));
        std::vector<uint8_t> records = SlotRecords();
        page.insert(page.end(), records.begin(), records.end());
        // The angle has no fixed offset, as it follows the last slot record. With 4 slots the
        // stored page is 23 + 80 = 103 bytes long, so the angle lands at 103 and Put16 grows the
        // page to 105.
        size_t at = page.size();
        Put16(page, at, angle_);
        return BuildPage(0x33, 2, page);
    });

    back_.SetHandler(0xE1, [this](CSimBack&, const sScsiCommand& command, const uint8_t*) { return Expose(command); });
    back_.SetHandler(0xE2, [this](CSimBack&, const sScsiCommand& command, const uint8_t*) {
        // The step count is taken high byte first and only recorded, so a test can look at it
        // through Steps().
        steps_.push_back(static_cast<uint16_t>(command.cdb[4] << 8 | command.cdb[5]));
        return sReply{};
    });
    back_.SetHandler(0xF0, [this](CSimBack&, const sScsiCommand& command, const uint8_t*) {
        sReply reply;
        // Any other requested length gets a good reply without data.
        if (command.cdb[7] != 4)
            return reply;
        reply.data.resize(4);
        std::memcpy(reply.data.data(), &setup_.valueF0, 4);
        return reply;
    });
    back_.SetHandler(0xDF, [this](CSimBack& back, const sScsiCommand& command, const uint8_t* dataOut) {
        Settle();
        sReply reply = back.DefaultReply(command, dataOut);
        // Only the first byte of the default answer is replaced while busy; an empty answer stays
        // empty.
        if ((Exposing() || busyAlways_) && !reply.data.empty())
            reply.data[0] = 8;
        return reply;
    });
    back_.SetHandler(0x28, [this](CSimBack&, const sScsiCommand& command, const uint8_t* dataOut) {
        return Read(command, dataOut);
    });
    back_.SetHandler(0x55, [this](CSimBack& back, const sScsiCommand& command, const uint8_t* dataOut) {
        sReply reply = back.DefaultReply(command, dataOut);
        // The date ends at byte 22, hence the minimum of 23 bytes. It is taken only from a write
        // that the default handling accepted.
        if (reply.status == 0 && dataOut != nullptr && command.length >= 23 && dataOut[8] == 0x21)
            std::copy_n(dataOut + 16, 7, date_);
        return reply;
    });
}

// Returns the stored page itself, so changes through the reference show in the host's next read
// and in the next exposure. It relies on the constructor having set page 0x23.
std::vector<uint8_t>& CSimClassic::CapturePage()
{
    return *back_.PageFields(0x23);
}

std::vector<uint8_t> CSimClassic::MakeTiff(uint16_t width, uint16_t height, uint32_t padTo)
{
    // File header, entry count, six 12-byte entries and the next-directory offset: 8 + 2 + 72 + 4
    // = 86. That last offset stays zero, which ends the directory chain. A 64 by 48 picture adds a
    // strip of 6144 bytes and so takes 6230.
    constexpr uint32_t kHeader = 8 + 2 + 6 * 12 + 4;
    uint32_t strip = static_cast<uint32_t>(width) * height * 2;
    std::vector<uint8_t> tiff(kHeader, 0);
    tiff[0] = tiff[1] = 'I';
    Put16(tiff, 2, 42);
    Put32(tiff, 4, 8);
    Put16(tiff, 8, 6);
    struct sEntry {
        uint16_t tag;
        uint16_t type;
        uint32_t value;
    };
    // TIFF wants the tags in ascending order. Type 4 is a 32-bit value and type 3 a 16-bit one;
    // since the file is little-endian, writing a 16-bit value with Put32 still puts it in the
    // right first two bytes.
    const sEntry entries[6] = {{256, 4, width}, {257, 4, height}, {258, 3, 16}, {259, 3, 1}, {273, 4, kHeader},
                               {279, 4, strip}};
    for (size_t i = 0; i < 6; ++i) {
        size_t at = 10 + 12 * i;
        Put16(tiff, at, entries[i].tag);
        Put16(tiff, at + 2, entries[i].type);
        Put32(tiff, at + 4, 1);
        Put32(tiff, at + 8, entries[i].value);
    }
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so data read from a wrong
    // offset is easier to notice: byte 0 is 0 but byte 256 is 1.
    for (uint32_t i = 0; i < strip; ++i)
        tiff.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    if (tiff.size() < padTo)
        tiff.resize(padTo, 0xEE);  // bytes after the strip that are not the image
    return tiff;
}

// The image stays set and is copied into every later exposure until it is replaced. If it is
// empty, the next exposure or PlaceImage makes a 64 by 48 TIFF and keeps that.
void CSimClassic::SetNextImage(std::vector<uint8_t> image, uint16_t width, uint16_t height)
{
    nextImage_ = std::move(image);
    nextWidth_ = width;
    nextHeight_ = height;
}

void CSimClassic::SetCardPresent(bool present)
{
    cardPresent_ = present;
}

void CSimClassic::Settle()
{
    uint64_t now = back_.Rig().Now();
    for (auto& slot : slots_) {
        // An exposure of 125 ms started at 1000 is done from 1125 on, that instant included. Only
        // a slot that is still filling changes, so a picture is announced once.
        if (slot.state == 1 && slot.doneAt <= now) {
            slot.state = 2;
            // Camera releases end silently, without the ready flag or the capture page. If several
            // host exposures end in one pass, the page keeps the size of the one in the highest
            // slot.
            if (slot.host) {
                pictureReady_ = true;
                std::vector<uint8_t>& page = CapturePage();
                Put16(page, F(14), slot.width);
                Put16(page, F(16), slot.height);
                Put32(page, F(18), static_cast<uint32_t>(slot.image.size()));
            }
        }
    }
}

// Tests for an end time after now, the exact opposite of Settle's test, so the answer is right
// even if Settle has not run yet.
bool CSimClassic::Exposing()
{
    uint64_t now = back_.Rig().Now();
    return std::any_of(slots_.begin(), slots_.end(), [&](const sSimSlot& s) { return s.state == 1 && s.doneAt > now; });
}

// Expects Settle to have run, since the bits for a held image and a ready picture depend on it.
// Bits from the test and from the status source are merged in and cannot clear the ones set here.
uint16_t CSimClassic::StatusBits()
{
    uint16_t bits = extraBits_;
    if (statusSource_)
        bits |= statusSource_();
    bool busy = Exposing() || busyAlways_;
    if (busy)
        bits |= 0x4000;
    else
        bits |= 0x0001;
    if (std::any_of(slots_.begin(), slots_.end(), [](const sSimSlot& s) { return s.state == 2; }))
        bits |= 0x0002;
    if (pictureReady_)
        bits |= 0x0004;
    if (cardPresent_)
        bits |= 0x1000;
    return bits;
}

std::vector<uint8_t> CSimClassic::SlotRecords()
{
    std::vector<uint8_t> records;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const sSimSlot& slot = slots_[i];
        std::vector<uint8_t> record(20, 0);
        uint32_t data = static_cast<uint32_t>(slot.image.size());
        // Clamped at zero, so a free slot or an image shorter than the header block does not wrap
        // around. An image of 6230 bytes with a header block of 86 counts as 6144.
        data = data > setup_.headerBlock ? data - setup_.headerBlock : 0;
        Put32(record, 0, slot.state);
        Put32(record, 4, data);
        // The full size at 4 is known from the start, but this second count stays 0 until the slot
        // holds its image.
        Put32(record, 8, slot.state == 2 ? data : 0);
        Put32(record, 12, slot.imageId);
        record[16] = static_cast<uint8_t>(i);
        record[17] = slot.state == 2 ? 3 : 0;  // final and preview once the image is whole
        records.insert(records.end(), record.begin(), record.end());
    }
    return records;
}

int CSimClassic::StartExposure(bool host)
{
    // Ended exposures are settled before pictureReady_ is cleared below; otherwise an older
    // picture ending later would set it again for the new one.
    Settle();
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const sSimSlot& s) { return s.state == 0; });
    if (free == slots_.end())
        return -1;
    const std::vector<uint8_t>& page = CapturePage();
    uint32_t exposure = Get32(page, F(30));
    sSimSlot& slot = *free;
    slot.state = 1;
    slot.imageId = nextId_++;
    if (nextImage_.empty())
        SetNextImage(MakeTiff(64, 48), 64, 48);
    slot.image = nextImage_;
    slot.width = nextWidth_;
    slot.height = nextHeight_;
    // With an exposure time of 0 the slot still starts out filling and is held at the next Settle.
    slot.doneAt = back_.Rig().Now() + exposure;
    slot.host = host;
    lastExposureMs_ = exposure;
    ++exposures_;
    if (host)
        pictureReady_ = false;
    return static_cast<int>(free - slots_.begin());
}

// Lends the exposure time to the capture page, because StartExposure reads it there, and then puts
// the host's value back, also when no slot was free.
int CSimClassic::CameraRelease(uint32_t exposureMs)
{
    std::vector<uint8_t>& page = CapturePage();
    uint32_t old = Get32(page, F(30));
    Put32(page, F(30), exposureMs);
    int slot = StartExposure(false);
    Put32(page, F(30), old);
    return slot;
}

// Overwrites whatever the slot held and leaves the exposure count, the ready flag and the
// handed-over slot alone. It returns -1 for a slot that does not exist.
int CSimClassic::PlaceImage(uint32_t slot, uint32_t imageId, uint32_t state)
{
    if (slot >= slots_.size())
        return -1;
    if (nextImage_.empty())
        SetNextImage(MakeTiff(64, 48), 64, 48);
    slots_[slot].state = state;
    slots_[slot].imageId = imageId;
    slots_[slot].image = nextImage_;
    slots_[slot].width = nextWidth_;
    slots_[slot].height = nextHeight_;
    // An end time of 0 has already passed, so an image placed with state 1 becomes held at the
    // next Settle.
    slots_[slot].doneAt = 0;
    slots_[slot].host = false;
    // Keeps later ids unique: after placing id 10 the next exposure gets at least 11.
    nextId_ = std::max(nextId_, imageId + 1);
    return static_cast<int>(slot);
}

sReply CSimClassic::Expose(const sScsiCommand& command)
{
    const uint8_t* cdb = command.cdb.data();
    if (cdb[4] == 1) {
        // Hand the image of a slot over for reading.
        handedOver_ = cdb[2] < slots_.size() ? cdb[2] : -1;
        return sReply{};
    }
    // A 1 in byte 5 makes it a release on the camera's behalf: no picture is announced and the
    // handed-over slot stays as it is.
    int slot = StartExposure(cdb[5] != 1);
    if (slot < 0) {
        sReply reply;
        reply.status = 2;
        reply.sense.assign(18, 0);
        reply.sense[0] = 0x70;
        reply.sense[2] = 0x0B;  // aborted: no free memory slot
        return reply;
    }
    // The slot is handed over while it is still filling, so the host can start reading at once and
    // is told busy until the exposure ends.
    if (cdb[5] != 1)
        handedOver_ = slot;
    return sReply{};
}

sReply CSimClassic::Read(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    uint8_t index = cdb[2];
    // A 29-bit address: its top five bits sit in byte 1, because byte 2 between them is the
    // channel.
    uint32_t address = static_cast<uint32_t>(cdb[1] & 0x1F) << 24 | static_cast<uint32_t>(cdb[3]) << 16 |
                       static_cast<uint32_t>(cdb[4]) << 8 | cdb[5];
    uint32_t length = Be24(cdb + 6);
    Settle();
    sReply reply;
    auto serve = [&](const std::vector<uint8_t>& bytes, uint32_t from) {
        // The reply always has the requested length. Bytes past the end of the data are zero, so a
        // read of 100 bytes at 6200 of a 6230-byte image gets 30 real ones.
        reply.data.assign(length, 0);
        if (from < bytes.size())
            std::copy_n(bytes.begin() + from, std::min<size_t>(length, bytes.size() - from), reply.data.begin());
        return reply;
    };
    // Fixed channel data comes first, so setting it for an image channel hides the slot's image
    // there.
    auto channel = channels_.find(index);
    if (channel != channels_.end())
        return serve(channel->second, address);
    bool imageChannel = index == 6 || index == 7 || index == 8 || index == 9 || index == 13 || index == 15;
    if (!imageChannel || handedOver_ < 0 || slots_[handedOver_].state == 0)
        return back_.DefaultReply(command, dataOut);
    sSimSlot& slot = slots_[handedOver_];
    // A read of length zero on channel 9 is the release signal. It is tested before the busy
    // check, so it also frees a slot that is still filling.
    if (index == 9 && length == 0) {
        // The host has read the image: the slot is free again.
        slot = sSimSlot{};
        if (handedOver_ >= 0)
            pictureReady_ = false;
        handedOver_ = -1;
        ++frees_;
        return reply;
    }
    if (slot.state != 2) {
        // SCSI status 8 is BUSY, which tells the host to try again.
        reply.status = 8;  // still being written
        return reply;
    }
    uint32_t from = address & 0x0FFFFFFF;  // bit 28 asks for the continuation at the offset
    // Channel 8 ignores the address and starts at byte 0. Channel 9 counts from the end of the
    // header block, so address 0 with a block of 86 reads from byte 86. The other image channels
    // use the address as it is.
    if (index == 8)
        from = 0;
    else if (index == 9)
        from += setup_.headerBlock;
    return serve(slot.image, from);
}

}  // namespace backsim
