/*
 * Plays a camera back behind the SCSI backend interface, with time that passes only when the
 * simulation moves its clock. A host opens a device through the backend; the device keeps the node
 * name and looks the back up in the rig for every command, so a removed back is noticed at once.
 * The back logs the command, applies a matching fault, then answers through a registered handler
 * or its default decoder. Synchronous commands move the clock while they run; asynchronous ones
 * are decided at the start and delivered when polling reaches their end time. The rig owns the
 * backs, the clock and the count of openers, so it must outlive its backends and devices.
 */
#include "SimBack.h"

#include <algorithm>
#include <cstring>

namespace backsim {

namespace {

// 64 MiB, applied to each memory index separately. It bounds how far a WRITE can make the store
// grow.
constexpr size_t kMemoryLimit = 64u << 20;

// Reads three bytes, highest first: 00 01 00 gives 256. Lengths in the command bytes use this
// order, while the lengths inside a mode page are lowest byte first.
uint32_t Be24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// Builds a CHECK CONDITION answer with 18 bytes of fixed-format sense. Byte 2 holds the sense key,
// byte 12 the additional sense code, and byte 7 counts the bytes after itself: 18 - 8 = 10.
sReply CheckCondition(uint8_t key, uint8_t code)
{
    sReply reply;
    reply.status = 2;
    reply.sense.assign(18, 0);
    reply.sense[0] = 0x70;
    reply.sense[2] = key;
    reply.sense[7] = 10;
    reply.sense[12] = code;
    return reply;
}

class CSimDevice final : public CScsiDevice {
public:
    CSimDevice(CSimRig& rig, std::string node) : rig_(rig), node_(std::move(node)) {}
    // Gives back the opening that CSimBackend::Open obtained; until then the rig refuses to open
    // the node again.
    ~CSimDevice() override { rig_.Close(node_); }

    int32_t Execute(const sScsiCommand& command, sScsiOutcome& outcome) override
    {
        // One command at a time: while a started command waits for Poll, another is turned away
        // before it reaches the back or the wire log.
        if (pending_)
            return kScsiBusyNow;
        CSimBack* back = rig_.Find(node_);
        if (back == nullptr)
            return kScsiNoDevice;
        // io tells a transport failure from an answer. When it isn't kScsiOK there is no answer,
        // and outcome is left as the caller passed it.
        int32_t io = kScsiOK;
        sReply reply = back->Run(command, false, io);
        if (io != kScsiOK)
            return io;
        Deliver(command, reply, outcome);
        return kScsiOK;
    }

    int32_t Start(const sScsiCommand& command) override
    {
        if (pending_)
            return kScsiBusyNow;
        CSimBack* back = rig_.Find(node_);
        if (back == nullptr)
            return kScsiNoDevice;
        int32_t io = kScsiOK;
        // The back decides at once; the host learns the end when the clock reaches it.
        reply_ = back->Run(command, true, io);
        if (io != kScsiOK)
            return io;
        // An asynchronous Run doesn't move the clock, so the duration is turned into an end time
        // here: started at 1000 with 250 ms, the command ends at 1250.
        doneAt_ = rig_.Now() + reply_.durationMs;
        // The copy still points to the caller's data buffer, which Deliver fills later. The buffer
        // must stay valid until Poll has finished the command.
        command_ = command;
        pending_ = true;
        return kScsiOK;
    }

    int32_t Poll(uint32_t waitMs, sScsiOutcome& outcome) override
    {
        if (!pending_)
            return kScsiBadArgument;
        // The back was removed while the command was running. The command is dropped, so the
        // device doesn't stay busy, and its prepared answer is not delivered.
        if (rig_.Find(node_) == nullptr) {
            pending_ = false;
            return kScsiNoDevice;
        }
        // Waiting means moving the clock, but never past the end of the command. With 250 ms left
        // and waits of 100, two polls return kScsiNotDone; the third moves the clock by the last
        // 50 and delivers in the same call.
        if (rig_.Now() < doneAt_) {
            rig_.Advance(std::min<uint64_t>(waitMs, doneAt_ - rig_.Now()));
            if (rig_.Now() < doneAt_)
                return kScsiNotDone;
        }
        pending_ = false;
        Deliver(command_, reply_, outcome);
        return kScsiOK;
    }

    uint32_t GetMaxTransfer() override { return rig_.MaxTransfer(); }

private:
    static void Deliver(const sScsiCommand& command, const sReply& reply, sScsiOutcome& outcome)
    {
        outcome = sScsiOutcome{};
        outcome.taskStatus = reply.status;
        std::copy_n(reply.sense.begin(), std::min(reply.sense.size(), outcome.sense.size()), outcome.sense.begin());
        if (command.direction == eScsiDirection::kFromDevice && command.data != nullptr) {
            // The smaller of the host's buffer and the answer is copied. A short answer leaves the
            // rest of the buffer untouched, and transferred tells the host how much is valid.
            size_t count = std::min<size_t>(command.length, reply.data.size());
            if (count > 0)
                std::memcpy(command.data, reply.data.data(), count);
            outcome.transferred = static_cast<uint32_t>(count);
        } else if (command.direction == eScsiDirection::kToDevice) {
            outcome.transferred = command.length;
        }
    }

    CSimRig& rig_;
    std::string node_;
    bool pending_ = false;
    sScsiCommand command_;
    sReply reply_;
    uint64_t doneAt_ = 0;
};

class CSimBackend final : public CScsiBackend {
public:
    explicit CSimBackend(CSimRig& rig) : rig_(rig) {}
    std::vector<sScsiDeviceInfo> Enumerate() override { return rig_.Enumerate(); }
    int32_t Open(const std::string& node, std::unique_ptr<CScsiDevice>& device) override
    {
        int32_t result = rig_.Open(node);
        // A device is made only after the rig has counted the opening, so each Close from a
        // destructor matches one successful Open.
        if (result == kScsiOK)
            device = std::make_unique<CSimDevice>(rig_, node);
        return result;
    }
    void SetChangeHandler(std::function<void()> handler) override { rig_.SetChangeHandler(std::move(handler)); }

private:
    CSimRig& rig_;
};

}  // namespace

std::vector<uint8_t> BuildPage(uint8_t code, uint8_t version, const std::vector<uint8_t>& fields)
{
    std::vector<uint8_t> page(12 + fields.size(), 0);
    // Each length leaves out the bytes up to and including its own place: the mode length skips
    // the 8-byte header, the page length the 11 bytes before the version. Five bytes of fields
    // make a 17-byte page with lengths 9 and 6. Both are stored lowest byte first.
    size_t modeLength = page.size() - 8;
    size_t pageLength = page.size() - 11;
    page[0] = static_cast<uint8_t>(modeLength);
    page[1] = static_cast<uint8_t>(modeLength >> 8);
    page[8] = code;
    page[9] = static_cast<uint8_t>(pageLength);
    page[10] = static_cast<uint8_t>(pageLength >> 8);
    page[11] = version;
    std::copy(fields.begin(), fields.end(), page.begin() + 12);
    return page;
}

CSimBack::CSimBack(CSimRig& rig, sScsiDeviceInfo info) : rig_(rig), info_(std::move(info))
{
    SetInquiry("VARNELHO", "Varnelho", "0412");
}

void CSimBack::SetInquiry(const std::string& vendor, const std::string& product, const std::string& revision)
{
    // Starts again from 96 zero bytes, so bytes set earlier with SetInquiryByte are lost; call
    // this first. The additional length 91 is 96 - 5.
    inquiry_.assign(96, 0);
    inquiry_[0] = 0x03;  // peripheral device type: processor
    inquiry_[4] = 91;    // additional length
    // Text that is too long is cut at the field width, and short text is padded with spaces.
    auto put = [&](size_t offset, size_t width, const std::string& text) {
        for (size_t i = 0; i < width; ++i)
            inquiry_[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    };
    put(8, 8, vendor);
    put(16, 16, product);
    put(32, 4, revision);
}

void CSimBack::SetPage(uint8_t code, uint8_t version, std::vector<uint8_t> fields)
{
    pages_[code] = sStoredPage{version, std::move(fields)};
}

std::optional<std::vector<uint8_t>> CSimBack::WrittenPage(uint8_t code) const
{
    auto it = written_.find(code);
    if (it == written_.end())
        return std::nullopt;
    return it->second;
}

sReply CSimBack::Run(const sScsiCommand& command, bool async, int32_t& ioResult)
{
    ioResult = kScsiOK;
    const uint8_t* dataOut = command.direction == eScsiDirection::kToDevice ? command.data : nullptr;
    sWireRecord record;
    record.cdb.assign(command.cdb.begin(), command.cdb.begin() + command.cdbLength);
    record.direction = command.direction;
    record.length = command.length;
    record.async = async;
    if (dataOut != nullptr)
        record.dataOut.assign(dataOut, dataOut + command.length);
    // Logged before faults are looked at, so commands that fail by injection appear in the wire
    // log too.
    rig_.Log(std::move(record));

    uint8_t opcode = command.cdb[0];
    std::optional<sFault> fault;
    // The first fault in the queue that matches the opcode is used, at most one per command. It is
    // copied before its count drops, because erasing it ends the iterator's validity. A count of 2
    // hits two matching commands and is then gone.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->opcode >= 0 && it->opcode != opcode)
            continue;
        fault = *it;
        if (--it->count <= 0)
            faults_.erase(it);
        break;
    }
    if (fault) {
        // The kinds listed here answer without running a handler or moving the clock. kBusyData
        // and kSlow fall through to default, since they alter the real answer further down.
        switch (fault->kind) {
        case sFault::eKind::kTaskStatus: {
            sReply reply;
            reply.status = fault->status;
            return reply;
        }
        case sFault::eKind::kCheckCondition:
            return CheckCondition(fault->senseKey, fault->senseCode);
        case sFault::eKind::kBusyStatus: {
            sReply reply;
            reply.status = 8;
            return reply;
        }
        case sFault::eKind::kVanish: {
            ioResult = kScsiNoDevice;
            // Copied because Remove takes the name by reference, and info_ belongs to the very
            // back being removed.
            std::string node = info_.node;
            rig_.Remove(node);  // destroys this back: nothing of it is touched after here
            return sReply{};
        }
        case sFault::eKind::kIOError:
            ioResult = kScsiIOError;
            return sReply{};
        default:
            break;
        }
    }
    // A registered handler replaces the default answer entirely; one that wants to extend it can
    // call DefaultReply.
    auto handler = handlers_.find(opcode);
    sReply reply = handler != handlers_.end() ? handler->second(*this, command, dataOut) : Default(command, dataOut);
    // The command has still run with all its effects; just the first four bytes of the answer are
    // overwritten, and a shorter answer is grown to four.
    if (fault && fault->kind == sFault::eKind::kBusyData) {
        if (reply.data.size() < 4)
            reply.data.resize(4, 0);
        std::fill_n(reply.data.begin(), 4, 0xFF);
    }
    if (fault && fault->kind == sFault::eKind::kSlow)
        reply.durationMs += fault->durationMs;
    // Must follow the kSlow addition so that the extra time counts. Asynchronous commands take
    // their time in Poll instead.
    if (!async)
        rig_.Advance(reply.durationMs);
    return reply;
}

sReply CSimBack::Default(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    switch (cdb[0]) {
    case 0x12: {
        if (command.cdbLength != 6)
            return CheckCondition(5, 0x24);
        sReply reply;
        reply.data = inquiry_;
        // Changes the copy in reply, not inquiry_, so the real revision comes back once the
        // counter runs out. The stored answer must reach at least byte 35 for this.
        if (startingAnswers_ > 0) {
            --startingAnswers_;
            const char starting[4] = {'0', ' ', ' ', ' '};
            std::copy_n(starting, 4, reply.data.begin() + 32);
        }
        reply.data.resize(std::min<size_t>(reply.data.size(), cdb[4]));
        return reply;
    }
    case 0x5A:
        return ModeSense(command);
    case 0x55:
        return ModeSelect(command, dataOut);
    // Byte 0 is 8 while the back is busy and 0 otherwise. Each query uses up one busy answer:
    // after SetBusyQueries(2), the third query reports 0.
    case 0xDF: {
        sReply reply;
        reply.data.assign(2, 0);
        if (busyQueries_ > 0) {
            --busyQueries_;
            reply.data[0] = 8;
        }
        reply.data.resize(std::min<size_t>(2, cdb[4]));
        return reply;
    }
    case 0x28:
    case 0x2A:
        return Memory(command, dataOut);
    case 0xD0:
        lastControl_ = cdb[3];
        return sReply{};
    case 0xD1:
        lastTether_ = {cdb[3], cdb[4]};
        return sReply{};
    default:
        return CheckCondition(5, 0x20);  // invalid command operation code
    }
}

sReply CSimBack::ModeSense(const sScsiCommand& command)
{
    const uint8_t* cdb = command.cdb.data();
    if (command.cdbLength != 10)
        return CheckCondition(5, 0x24);
    uint8_t code = cdb[2];
    uint32_t allocation = Be24(cdb + 6);
    sReply reply;
    // A page handler wins over a stored page of the same code. Its bytes are sent as they are,
    // without BuildPage, and an empty optional refuses the page.
    auto handler = pageHandlers_.find(code);
    if (handler != pageHandlers_.end()) {
        std::optional<std::vector<uint8_t>> bytes = handler->second(*this, cdb[3]);
        if (!bytes)
            return CheckCondition(5, 0x24);
        reply.data = std::move(*bytes);
    } else {
        auto page = pages_.find(code);
        if (page == pages_.end())
            return CheckCondition(5, 0x24);  // invalid field in CDB: no such page
        reply.data = BuildPage(code, page->second.version, page->second.fields);
    }
    // Cut to what the host allows. A host may ask for 12 bytes first, learn the lengths from the
    // header, and then read the page in full.
    reply.data.resize(std::min<size_t>(reply.data.size(), allocation), 0);
    return reply;
}

sReply CSimBack::ModeSelect(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    uint32_t length = Be24(cdb + 6);
    // The length in the command bytes must agree with the transfer itself, and 12 bytes are the
    // least that hold the header, page code, page length and version read below.
    if (command.cdbLength != 10 || dataOut == nullptr || length != command.length || length < 12)
        return CheckCondition(5, 0x24);
    // Lowest byte first, with the same arithmetic as BuildPage: a 20-byte write must carry 12 and
    // 9. Byte 5 must be 1, whereas BuildPage leaves it 0, so a page that was read has to be
    // changed there before it is written back.
    uint32_t modeLength = dataOut[0] | dataOut[1] << 8;
    uint32_t pageLength = dataOut[9] | dataOut[10] << 8;
    // The header must describe exactly the bytes sent.
    if (modeLength != length - 8 || pageLength != length - 11 || dataOut[5] != 1)
        return CheckCondition(5, 0x26);
    uint8_t code = dataOut[8];
    // Kept whole for WrittenPage, also when no page of this code is stored. Refused writes don't
    // get this far.
    written_[code].assign(dataOut, dataOut + length);
    auto page = pages_.find(code);
    if (page != pages_.end()) {
        auto& fields = page->second.fields;
        // Overwrites in place and never changes the size of the stored page. Writing 4 bytes of
        // fields over 10 leaves the last 6 as they were, and surplus bytes are dropped. The stored
        // version stays too.
        size_t count = std::min<size_t>(fields.size(), length - 12);
        std::copy_n(dataOut + 12, count, fields.begin());
    }
    return sReply{};
}

sReply CSimBack::Memory(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    if (command.cdbLength != 10)
        return CheckCondition(5, 0x24);
    uint8_t index = cdb[2];
    // The 32-bit address is spread out: bytes 3 to 5 hold bits 23 to 0, the low five bits of byte
    // 1 hold bits 28 to 24, and the low three bits of byte 9 hold bits 31 to 29. It is kept in 64
    // bits so that adding the length can't wrap round before the limit check.
    uint64_t address = static_cast<uint64_t>(cdb[1] & 0x1F) << 24 | static_cast<uint64_t>(cdb[3]) << 16 |
                       static_cast<uint64_t>(cdb[4]) << 8 | cdb[5] | static_cast<uint64_t>(cdb[9] & 7) << 29;
    uint32_t length = Be24(cdb + 6);
    if (address + length > kMemoryLimit || length != command.length)
        return CheckCondition(5, 0x21);  // logical block address out of range
    auto& memory = memory_[index];
    sReply reply;
    if (cdb[0] == 0x2A) {
        if (dataOut == nullptr && length > 0)
            return CheckCondition(5, 0x24);
        // Memory grows on demand and the gap is zeroed: 16 bytes written at address 100 of an
        // empty index give 116 bytes, the first 100 of them zero.
        if (memory.size() < address + length)
            memory.resize(address + length, 0);
        std::copy_n(dataOut, length, memory.begin() + static_cast<ptrdiff_t>(address));
        return reply;
    }
    // Reading past what was written is not an error. With 116 bytes stored, a read of 32 at
    // address 100 returns 16 stored bytes and 16 zeros.
    reply.data.assign(length, 0);
    if (address < memory.size())
        std::copy_n(memory.begin() + static_cast<ptrdiff_t>(address),
                    std::min<uint64_t>(length, memory.size() - address), reply.data.begin());
    return reply;
}

CSimRig::CSimRig() = default;
CSimRig::~CSimRig() = default;

std::unique_ptr<CScsiBackend> CSimRig::MakeBackend()
{
    return std::make_unique<CSimBackend>(*this);
}

CSimBack& CSimRig::Arrive(sScsiDeviceInfo info, const std::function<void(CSimBack&)>& setUp)
{
    if (info.node.empty())
        info.node = "/dev/sg" + std::to_string(backs_.size());
    if (info.vendor.empty())
        info.vendor = "Varnelho";
    backs_.push_back(std::make_unique<CSimBack>(*this, info));
    // The back lives on the heap, so this reference stays good when the vector grows. It is
    // already in the list while setUp runs, and the change is reported afterwards, so a host that
    // reacts at once finds the back fully set up.
    CSimBack& back = *backs_.back();
    if (setUp)
        setUp(back);
    if (changed_)
        changed_();
    return back;
}

void CSimRig::Remove(const std::string& node)
{
    auto it = std::find_if(backs_.begin(), backs_.end(), [&](const auto& back) { return back->Info().node == node; });
    if (it == backs_.end())
        return;
    // Kept alive until the change is reported: the caller may be inside one of its handlers.
    std::unique_ptr<CSimBack> gone = std::move(*it);
    // Taken off the list before the change is reported, so that a handler that enumerates no
    // longer sees it.
    backs_.erase(it);
    if (changed_)
        changed_();
    // Held until the rig itself is destroyed, because Run of this back may still be on the call
    // stack after a kVanish fault.
    retired_.push_back(std::move(gone));
}

CSimBack* CSimRig::Find(const std::string& node)
{
    for (auto& back : backs_)
        if (back->Info().node == node)
            return back.get();
    return nullptr;
}

void CSimRig::HoldElsewhere(const std::string& node, bool held)
{
    // Checked in Open alone; a device that is already open keeps working.
    heldElsewhere_[node] = held;
}

std::vector<sScsiDeviceInfo> CSimRig::Enumerate()
{
    std::vector<sScsiDeviceInfo> list;
    for (auto& back : backs_)
        list.push_back(back->Info());
    return list;
}

int32_t CSimRig::Open(const std::string& node)
{
    if (Find(node) == nullptr)
        return kScsiNoDevice;
    // One opener per node. Looking up an unknown node here adds an entry that is false or 0, which
    // means free.
    if (heldElsewhere_[node] || openers_[node] > 0)
        return kScsiExclusiveHeld;
    ++openers_[node];
    return kScsiOK;
}

void CSimRig::Close(const std::string& node)
{
    // Also reached for nodes whose back has been removed. Until that old device is destroyed, a
    // back arriving under the same node can't be opened.
    if (openers_[node] > 0)
        --openers_[node];
}

}  // namespace backsim
