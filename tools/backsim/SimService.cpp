/*
 * Keeps a calibration store behind the back's READ and WRITE commands and answers SEND DIAGNOSTIC.
 * Read and Write pick out their channels and pass other commands to the handler that was installed
 * before them. Both work on calibration_, which Write grows as needed, and log the transfers they
 * accept. The block size is held here for Write's check and copied into the device-ID page for the
 * host to read.
 */
#include "SimService.h"

#include <algorithm>

namespace backsim {

namespace {

uint32_t Be24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

uint32_t Address(const uint8_t* cdb)
{
    // Byte 2 holds the channel, so the 29-bit offset skips it: 01 in byte 1 and 00 20 00 in bytes
    // 3 to 5 give 0x01002000.
    return static_cast<uint32_t>(cdb[1] & 0x1F) << 24 | static_cast<uint32_t>(cdb[3]) << 16 |
           static_cast<uint32_t>(cdb[4]) << 8 | cdb[5];
}

bool IsCalibrationChannel(uint8_t index)
{
    return index == 10 || index == 138;
}

sReply Refused()
{
    sReply reply;
    reply.status = 2;  // check condition
    reply.sense.assign(18, 0);
    reply.sense[0] = 0x70;
    reply.sense[2] = 5;  // illegal request
    reply.sense[7] = 10;
    reply.sense[12] = 0x24;  // invalid field in CDB
    return reply;
}

}  // namespace

CSimService::CSimService(CSimBack& back) : back_(back)
{
    previousRead_ = back_.GetHandler(0x28);
    previousWrite_ = back_.GetHandler(0x2A);
    back_.SetHandler(0x28, [this](CSimBack&, const sScsiCommand& command, const uint8_t* dataOut) {
        return Read(command, dataOut);
    });
    back_.SetHandler(0x2A, [this](CSimBack&, const sScsiCommand& command, const uint8_t* dataOut) {
        return Write(command, dataOut);
    });
    back_.SetHandler(0x1D, [this](CSimBack& back, const sScsiCommand& command, const uint8_t*) {
        if (command.cdbLength != 6 || command.length != 0)
            return Refused();
        diagnostics_.push_back(command.cdb[2]);
        back.SetBusyQueries(diagnosticBusy_);
        return sReply{};
    });
    SetCalibrationBlockSize(blockSize_);
}

void CSimService::SetCalibrationBlockSize(uint32_t bytes)
{
    blockSize_ = bytes;
    std::vector<uint8_t>* id = back_.PageFields(0x20);
    if (id == nullptr)
        return;
    constexpr size_t kAt = 37 - 12;  // device-ID page byte 37
    if (id->size() < kAt + 4)
        id->resize(kAt + 4, 0);
    // Low byte first, unlike the CDB fields: 8192 is stored as 00 20 00 00.
    for (int i = 0; i < 4; ++i)
        (*id)[kAt + i] = static_cast<uint8_t>(bytes >> (8 * i));
}

sReply CSimService::Read(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    if (command.cdbLength != 10 || !IsCalibrationChannel(cdb[2]))
        return previousRead_ ? previousRead_(back_, command, dataOut) : back_.DefaultReply(command, dataOut);
    uint32_t offset = Address(cdb);
    uint32_t length = Be24(cdb + 6);
    reads_.push_back({cdb[2], offset, length});
    sReply reply;
    reply.data.assign(length, 0);
    // Keeps the subtraction from wrapping. With 10000 bytes stored, a read of 4096 at 8192 copies
    // 1808 and leaves 2288 zeros.
    if (offset < calibration_.size())
        std::copy_n(calibration_.begin() + offset, std::min<size_t>(length, calibration_.size() - offset),
                    reply.data.begin());
    return reply;
}

sReply CSimService::Write(const sScsiCommand& command, const uint8_t* dataOut)
{
    const uint8_t* cdb = command.cdb.data();
    if (command.cdbLength != 10 || cdb[2] != 138)
        return previousWrite_ ? previousWrite_(back_, command, dataOut) : back_.DefaultReply(command, dataOut);
    uint32_t offset = Address(cdb);
    uint32_t length = Be24(cdb + 6);
    // A zero block size is ruled out before the divisions. With 8192-byte blocks, 16384 bytes at
    // 8192 pass, but nothing at 4096 does; a refused write is neither logged nor stored.
    if (dataOut == nullptr || length != command.length || length == 0 || blockSize_ == 0 ||
        length % blockSize_ != 0 || offset % blockSize_ != 0)
        return Refused();
    writes_.push_back({cdb[2], offset, length});
    // Fills a gap before the offset with zeros. It has to precede begin() below, as resizing can
    // move the storage.
    if (calibration_.size() < static_cast<size_t>(offset) + length)
        calibration_.resize(static_cast<size_t>(offset) + length, 0);
    std::copy_n(dataOut, length, calibration_.begin() + offset);
    return sReply{};
}

}  // namespace backsim
