/*
 * Extends a simulated back with loop values, live video and header reads, and builds TIFF captures
 * for it to serve. The three classes hook into the back in their constructors with lambdas that
 * hold this, so each object must stay alive while the back can still call them. The live-video
 * page's fields are the state shared by the crop getters, the status source and the published
 * channel data. Header reads take their bytes from the classic protocol's slots. The two builders
 * work out their offsets first and then fill in the directories with the little-endian store
 * helpers.
 */
#include "SimNewer.h"

#include <algorithm>
#include <cstdio>

namespace backsim {

namespace {

uint16_t Fetch16(const std::vector<uint8_t>& bytes, size_t at)
{
    // A value that does not lie wholly inside the bytes reads as 0, so a short page gives zeros
    // and no access past its end.
    return bytes.size() < at + 2 ? 0 : static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t Fetch32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes.size() < at + 4 ? 0 : Fetch16(bytes, at) | static_cast<uint32_t>(Fetch16(bytes, at + 2)) << 16;
}

void Store16(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    // Grows the bytes with zeros when needed. Store32 relies on this to build a value from an
    // empty vector.
    if (bytes.size() < at + 2)
        bytes.resize(at + 2, 0);
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Store32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    Store16(bytes, at, static_cast<uint16_t>(value));
    Store16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

// The live-video page's fields are kept from buffer offset 12 on.
constexpr size_t Field(size_t bufferOffset)
{
    // The stored fields leave out the page's first 12 bytes: buffer offset 26 is index 14. An
    // offset below 12 would wrap around.
    return bufferOffset - 12;
}

}  // namespace

// The loop channel.

CSimLoop::CSimLoop(CSimBack& back)
{
    back.SetHandler(0xE8, [this](CSimBack&, const sScsiCommand& command, const uint8_t*) { return Read(command); });
    back.SetHandler(0xE9, [this](CSimBack&, const sScsiCommand& command, const uint8_t* dataOut) {
        return Write(command, dataOut);
    });
}

void CSimLoop::SetValue(uint16_t address, std::vector<uint8_t> bytes, uint8_t node)
{
    values_[{address, node}] = std::move(bytes);
}

void CSimLoop::SetValue32(uint16_t address, uint32_t value, uint8_t node)
{
    std::vector<uint8_t> bytes;
    Store32(bytes, 0, value);
    SetValue(address, std::move(bytes), node);
}

std::vector<uint8_t> CSimLoop::Value(uint16_t address, uint8_t node) const
{
    auto it = values_.find({address, node});
    return it == values_.end() ? std::vector<uint8_t>{} : it->second;
}

sReply CSimLoop::Read(const sScsiCommand& command)
{
    // Malformed reads are counted too, since the count goes up before the length check.
    ++reads_;
    const uint8_t* cdb = command.cdb.data();
    uint16_t address = static_cast<uint16_t>(cdb[2] << 8 | cdb[3]);
    uint8_t node = cdb[4];
    uint32_t transfer = static_cast<uint32_t>(cdb[7] << 8 | cdb[8]);
    sReply reply;
    reply.durationMs = 1;
    if (transfer < 2 || transfer != command.length)
        return reply;  // nothing written: the host's head stays as it was
    reply.data.assign(transfer, 0);
    reply.data[1] = 0xFF;
    // An injected error is keyed by address alone, so it hits all nodes. It returns before the
    // incomplete check and so leaves that count untouched.
    auto error = errors_.find(address);
    if (error != errors_.end() && error->second.second > 0) {
        reply.data[0] = error->second.first;
        reply.data[1] = 0;
        // The entry goes with its last use, and the next read of the address answers normally.
        if (--error->second.second == 0)
            errors_.erase(error);
        return reply;
    }
    auto incomplete = incomplete_.find(address);
    if (incomplete != incomplete_.end() && incomplete->second > 0) {
        // An incomplete answer still carries the value's bytes; the status byte alone tells the
        // host to ask again.
        reply.data[1] = 0x01;
        --incomplete->second;
    }
    // An unknown value is empty and reads as zeros with a complete status. A transfer of 6 has
    // room for 4 bytes, so a longer value is cut and a shorter one is followed by zeros.
    std::vector<uint8_t> value = Value(address, node);
    std::copy_n(value.begin(), std::min<size_t>(value.size(), transfer - 2), reply.data.begin() + 2);
    return reply;
}

sReply CSimLoop::Write(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    sWrite write;
    write.address = static_cast<uint16_t>(cdb[2] << 8 | cdb[3]);
    write.node = cdb[4];
    write.subNode = cdb[5];
    uint32_t transfer = static_cast<uint32_t>(cdb[7] << 8 | cdb[8]);
    sReply reply;
    reply.durationMs = 1;
    if (dataOut == nullptr || transfer < 2 || transfer != command.length || dataOut[0] != 0 || dataOut[1] != 0) {
        reply.status = 2;  // a malformed write is refused
        return reply;
    }
    write.payload.assign(dataOut + 2, dataOut + transfer);
    // Some addresses are written in one place and read in another: a write to 52 shows up at 51
    // under the same node. For 219 the node byte itself becomes the value. Other addresses are
    // just recorded.
    switch (write.address) {
    case 1: SetValue(0, write.payload); break;    // the product serial
    case 19: SetValue(2, write.payload); break;   // the clock
    case 52: SetValue(51, write.payload, write.node); break;
    case 219: SetValue(218, {write.node}); break;
    default: break;
    }
    // The move comes after the switch because the switch still copies the payload from write.
    writes_.push_back(std::move(write));
    return reply;
}

// Live video.

CSimLiveVideo::CSimLiveVideo(CSimBack& back, CSimClassic& classic, sSimLiveVideoSetup setup)
    : back_(back), classic_(classic), setup_(setup)
{
    // The page must exist before anything else here runs, because Fields() and the getters
    // dereference it without a check. Field(40) makes it 28 zero bytes, so the image type starts
    // at 0 and no frames are produced.
    back_.SetPage(0x26, 1, std::vector<uint8_t>(Field(40), 0));
    back_.SetPageHandler(0x26, [this](CSimBack& b, uint8_t) -> std::optional<std::vector<uint8_t>> {
        // Publishing first makes the reported size, rows and pixels fit the crop as it stands at
        // this read.
        Publish();
        return BuildPage(0x26, 1, *b.PageFields(0x26));
    });
    classic_.SetStatusSource([this] { return StatusBits(); });
}

std::vector<uint8_t>& CSimLiveVideo::Fields()
{
    return *back_.PageFields(0x26);
}

uint8_t CSimLiveVideo::ImageType() const
{
    return back_.PageFields(0x26)->at(Field(12));
}
uint16_t CSimLiveVideo::CropLeft() const { return Fetch16(*back_.PageFields(0x26), Field(13)); }
uint16_t CSimLiveVideo::CropRight() const { return Fetch16(*back_.PageFields(0x26), Field(15)); }
uint16_t CSimLiveVideo::CropTop() const { return Fetch16(*back_.PageFields(0x26), Field(17)); }
uint16_t CSimLiveVideo::CropBottom() const { return Fetch16(*back_.PageFields(0x26), Field(19)); }
uint8_t CSimLiveVideo::CropStep() const { return back_.PageFields(0x26)->at(Field(21)); }
uint32_t CSimLiveVideo::ExposureTime() const { return Fetch32(*back_.PageFields(0x26), Field(22)); }

uint32_t CSimLiveVideo::FrameBytes() const
{
    // The top bit of the step is masked off and a step of 0 counts as 1, which keeps the division
    // valid. Top 100, bottom 500 and step 4 give 100 rows; without a column crop that is 100 *
    // 1000 * 2 = 200000 bytes. The step thins rows but not pixels, and a bottom not below the top
    // gives an empty frame.
    uint32_t step = std::max<uint32_t>(CropStep() & 0x7F, 1);
    uint32_t rows = CropBottom() > CropTop() ? (CropBottom() - CropTop()) / step : 0;
    uint32_t pixels = CropRight() > CropLeft() ? CropRight() - CropLeft() : setup_.pixels;
    return rows * pixels * 2;
}

std::vector<uint8_t> CSimLiveVideo::Frame() const
{
    std::vector<uint8_t> frame(FrameBytes());
    // The bytes depend on the index alone, so frames of one size are identical. i * 3 by itself
    // repeats after 256 bytes; the second term shifts later stretches, so byte 256 is 0 but byte
    // 512 is 1.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 3 + i / 509);
    return frame;
}

void CSimLiveVideo::Publish()
{
    // What the camera reports of the frame its crop gives, and where the frame lies.
    std::vector<uint8_t>& fields = Fields();
    // Step, rows and pixels follow the same rules as in FrameBytes(); change both together, or the
    // page reports dimensions that do not match its byte count.
    uint32_t step = std::max<uint32_t>(CropStep() & 0x7F, 1);
    uint32_t rows = CropBottom() > CropTop() ? (CropBottom() - CropTop()) / step : 0;
    uint32_t pixels = CropRight() > CropLeft() ? CropRight() - CropLeft() : setup_.pixels;
    Store32(fields, Field(26), FrameBytes());
    Store16(fields, Field(30), static_cast<uint16_t>(pixels));
    Store16(fields, Field(32), static_cast<uint16_t>(rows));
    Store16(fields, Field(34), setup_.darkLines);
    Store32(fields, Field(36), setup_.frameAddress);
    // Zeros in front put the frame at its reported address within channel 0x53, while channel 0x5D
    // starts with the frame itself.
    std::vector<uint8_t> memory(setup_.frameAddress, 0);
    std::vector<uint8_t> frame = Frame();
    memory.insert(memory.end(), frame.begin(), frame.end());
    classic_.SetChannelData(0x53, std::move(memory));
    classic_.SetChannelData(0x5D, std::move(frame));
}

uint16_t CSimLiveVideo::StatusBits()
{
    if (ImageType() == 0)
        return 0;
    // With an interval of 100, a first poll at 1000 starts the clock and returns 0, a poll at 1100
    // announces frame 1, and one at 1150 still returns 0x20. A poll at 1450 counts a single new
    // frame, because the interval restarts at the poll and missed frames are not made up.
    uint64_t now = back_.Rig().Now();
    if (lastFrameAt_ == 0)
        lastFrameAt_ = now;
    // A finished frame stays announced until the next one replaces it, so every read of the
    // page meanwhile (a host that asks for the page's length first reads it twice) sees it.
    if (now - lastFrameAt_ < setup_.frameIntervalMs)
        return announced_ != 0 ? 0x20 : 0;
    // A frame finished since the last announcement.
    lastFrameAt_ = now;
    ++announced_;
    Publish();
    return 0x20;
}

// Capture headers.

std::vector<uint8_t> MakeCaptureHeader(const sSimCaptureHeader& h)
{
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one. That
    // puts the Exif directory at 50, the maker note at 92, the id text at 110, the exposure time
    // at 120 and the preview strip at 128.
    constexpr uint32_t kIfd0 = 8;
    constexpr uint32_t kExif = kIfd0 + 2 + 3 * 12 + 4;
    constexpr uint32_t kMaker = kExif + 2 + 3 * 12 + 4;
    constexpr uint32_t kIdText = kMaker + 2 + 12 + 4;
    constexpr uint32_t kRational = kIdText + 10;
    constexpr uint32_t kStrip = kRational + 8;
    std::vector<uint8_t> bytes(kStrip, 0);
    bytes[0] = bytes[1] = 'I';
    Store16(bytes, 2, 42);
    Store32(bytes, 4, kIfd0);
    // The last four bytes hold the value itself, or the offset of data that does not fit there,
    // such as the id text. The links behind the entries stay 0, which ends each chain.
    auto entry = [&](uint32_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        Store16(bytes, at, tag);
        Store16(bytes, at + 2, type);
        Store32(bytes, at + 4, count);
        Store32(bytes, at + 8, value);
    };
    Store16(bytes, kIfd0, 3);
    entry(kIfd0 + 2, 273, 4, 1, kStrip);
    entry(kIfd0 + 14, 279, 4, 1, h.previewBytes);
    entry(kIfd0 + 26, 0x8769, 4, 1, kExif);
    Store16(bytes, kExif, 3);
    entry(kExif + 2, 0x829A, 5, 1, kRational);
    entry(kExif + 14, 0x927C, 7, 18, kMaker);
    entry(kExif + 26, 0xA420, 2, 9, kIdText);
    Store16(bytes, kMaker, 1);
    entry(kMaker + 2, 43, 4, 1, h.previewId);
    char id[10];
    std::snprintf(id, sizeof id, "%08X", h.imageId);
    std::copy_n(id, 9, bytes.begin() + kIdText);
    Store32(bytes, kRational, h.exposureNumerator);
    Store32(bytes, kRational + 4, h.exposureDenominator);
    // Padding only lengthens: the defaults give 128 + 2048 = 2176 bytes, filled up to 10000, while
    // a size below 2176 would change nothing.
    bytes.resize(kStrip + h.previewBytes, h.fill);
    if (bytes.size() < h.size)
        bytes.resize(h.size, 0xA5);
    return bytes;
}

std::vector<uint8_t> MakeClassicCapture(const sSimClassicCapture& c)
{
    constexpr uint32_t kIfd0 = 8;
    constexpr uint32_t kIfd0Entries = 9;
    constexpr uint32_t kExif = kIfd0 + 2 + kIfd0Entries * 12 + 4;
    constexpr uint32_t kMaker = kExif + 2 + 2 * 12 + 4;
    // The maker note holds zero to two entries, so what follows it moves. With the defaults it has
    // one and takes 18 bytes: the maker's name starts at 170, ends at 181, and the exposure time
    // goes to the next multiple of 4, 184.
    const uint32_t makerEntries = (c.withCorrectionArea ? 1 : 0) + (c.topBlackSize != 0 ? 1 : 0);
    const uint32_t makerBytes = 2 + makerEntries * 12 + 4;
    const uint32_t make = kMaker + makerBytes;
    const uint32_t rational = (make + 11 + 3) / 4 * 4;
    const uint32_t strip = static_cast<uint32_t>(c.width) * c.height * 2;
    // The header block grows if it is too small for the directories and the exposure time.
    const uint32_t area = std::max(c.headerBlock, rational + 8);
    std::vector<uint8_t> bytes(area + (c.withCorrectionArea ? c.correctionSize : 0), c.fill);
    // The directory part is cleared of fill so that the links after the entries read as 0.
    std::fill(bytes.begin(), bytes.begin() + rational + 8, 0);
    bytes[0] = bytes[1] = 'I';
    Store16(bytes, 2, 42);
    Store32(bytes, 4, kIfd0);
    auto entry = [&](uint32_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        Store16(bytes, at, tag);
        Store16(bytes, at + 2, type);
        Store32(bytes, at + 4, count);
        Store32(bytes, at + 8, value);
    };
    Store16(bytes, kIfd0, kIfd0Entries);
    entry(kIfd0 + 2, 256, 4, 1, c.width);
    entry(kIfd0 + 14, 257, 4, 1, c.height);
    entry(kIfd0 + 26, 258, 3, 1, 16);
    entry(kIfd0 + 38, 259, 3, 1, 1);
    entry(kIfd0 + 50, 271, 2, 11, make);
    // The strip is not appended yet, so the current size is its offset: 8192 + 2048 = 10240 with
    // the defaults.
    entry(kIfd0 + 62, 273, 4, 1, static_cast<uint32_t>(bytes.size()));
    entry(kIfd0 + 74, 279, 4, 1, strip);
    entry(kIfd0 + 86, 0x8769, 4, 1, kExif);
    entry(kIfd0 + 98, 254, 4, 1, 0);  // the full-resolution image
    Store16(bytes, kExif, 2);
    entry(kExif + 2, 0x829A, 5, 1, rational);
    entry(kExif + 14, 0x927C, 7, makerBytes, kMaker);
    Store16(bytes, kMaker, static_cast<uint16_t>(makerEntries));
    uint32_t at = kMaker + 2;
    // The finished length is needed before the strip exists: 10240 + 6144 = 16384, so a top black
    // area of 512 bytes starts at 15872.
    const uint32_t total = static_cast<uint32_t>(bytes.size()) + strip;
    if (c.withCorrectionArea) {
        entry(at, 25, 7, c.correctionSize, area);
        at += 12;
    }
    if (c.topBlackSize != 0)
        entry(at, 26, 7, c.topBlackSize, total - c.topBlackSize);
    std::copy_n("VARNELHOLM", 11, bytes.begin() + make);
    Store32(bytes, rational, c.exposureNumerator);
    Store32(bytes, rational + 4, c.exposureDenominator);
    for (uint32_t i = 0; i < strip; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    return bytes;
}

CSimHeaderReads::CSimHeaderReads(CSimBack& back, CSimClassic& classic) : classic_(classic)
{
    // The current handler must be fetched before it is replaced, and the one meant to serve the
    // other reads must already be installed.
    previous_ = back.GetHandler(0x28);
    back.SetHandler(0x28, [this](CSimBack& b, const sScsiCommand& command, const uint8_t* dataOut) {
        const uint8_t* cdb = command.cdb.data();
        if (cdb[2] != 6)
            return previous_ ? previous_(b, command, dataOut) : b.DefaultReply(command, dataOut);
        uint32_t location = static_cast<uint32_t>(cdb[1] & 0x1F) << 24 | static_cast<uint32_t>(cdb[3]) << 16 |
                            static_cast<uint32_t>(cdb[4]) << 8 | cdb[5];
        uint32_t length = static_cast<uint32_t>(cdb[6]) << 16 | static_cast<uint32_t>(cdb[7]) << 8 | cdb[8];
        reads_.emplace_back(location, length);
        sReply reply;
        // Location 0x000483 means slot 3 with bit 7 set and offset 0x400. The offset is already in
        // bytes, in steps of 256, and bit 7 does not affect the answer.
        uint32_t slot = location & 0x7F;
        uint32_t offset = location & 0xFFFF00;
        reply.data.assign(length, 0);
        // An unknown slot or an offset past the image still gets a reply of the full length, all
        // zeros, and the read stays in the record.
        if (slot >= classic_.SlotCount())
            return reply;
        const std::vector<uint8_t>& image = classic_.Slot(slot).image;
        if (offset < image.size())
            std::copy_n(image.begin() + offset, std::min<size_t>(length, image.size() - offset), reply.data.begin());
        return reply;
    });
}

}  // namespace backsim
