/*
 * Gives the part of the camera link that does not depend on the transport: it builds command
 * blocks, remembers the last one and recognises a busy answer. Everything sent ends in the derived
 * class's SendCommand, which has to call StoreLastCommand so that RepeatLastCommand and
 * CheckBusyRead have a command to work on. The device methods here are plain defaults that touch
 * no hardware.
 */
#include "camera/link/HWInterface.h"

#include <cstring>

bool CHWInterface::Inquiry(uint8_t* buffer, uint32_t length)
{
    // The length has to fit the single length byte of the 6-byte block.
    if (buffer == nullptr || length == 0 || length > 255)
        return false;
    uint8_t cdb[6] = {0x12, 0, 0, 0, static_cast<uint8_t>(length), 0};
    int16_t result = SendCommand(cdb, length, buffer, false);
    // The cast is needed since 0xE112 is negative as int16_t and would never compare equal to the
    // unsigned constant.
    return result == 0 || static_cast<uint16_t>(result) == kLinkResultAcceptedE112;
}

bool CHWInterface::SelectDevice(CDeviceID, bool)
{
    return false;
}

bool CHWInterface::IsCommandDone()
{
    return commandDone_;
}

void CHWInterface::SetDeviceDisappeared(bool) {}

bool CHWInterface::IsDeviceDisappeared()
{
    return false;
}

bool CHWInterface::ScanNextDevice()
{
    return false;
}

uint32_t CHWInterface::GetMaxTransferSize()
{
    return 0x100000;
}

int16_t CHWInterface::RepeatLastCommand()
{
    uint8_t cdb[10];
    // A copy is sent because StoreLastCommand clears lastCdb_ before reading the block it is
    // given.
    std::memcpy(cdb, lastCdb_, sizeof cdb);
    return SendCommand(cdb, lastLength_, lastBuffer_, lastAsync_);
}

bool CHWInterface::OpenDevice()
{
    open_ = true;
    return true;
}

bool CHWInterface::CloseDevice()
{
    open_ = false;
    return true;
}

int CHWInterface::SetBus(int16_t bus)
{
    currentBus_ = bus;
    return 0;
}

void CHWInterface::SetDeviceID(CDeviceID id, bool flag)
{
    // Set first, as a transport's RefreshDeviceInfo may look the device up by this id.
    deviceId_ = id;
    SelectDevice(id, flag);
    RefreshDeviceInfo();
}

int16_t CHWInterface::SendBlockCommand(uint8_t opcode, uint32_t address, uint32_t length, uint8_t* buffer,
                                       uint8_t byte1)
{
    uint8_t cdb[10] = {};
    cdb[0] = opcode;
    if (CdbLengthOf(opcode) == 6) {
        // Only 24 address bits and 8 length bits fit here, and byte1 is dropped: address 0x012345
        // becomes 01 23 45.
        cdb[1] = static_cast<uint8_t>(address >> 16);
        cdb[2] = static_cast<uint8_t>(address >> 8);
        cdb[3] = static_cast<uint8_t>(address);
        cdb[4] = static_cast<uint8_t>(length);
    } else {
        cdb[1] = byte1;
        cdb[2] = static_cast<uint8_t>(address >> 24);
        cdb[3] = static_cast<uint8_t>(address >> 16);
        cdb[4] = static_cast<uint8_t>(address >> 8);
        cdb[5] = static_cast<uint8_t>(address);
        cdb[6] = static_cast<uint8_t>(length >> 16);
        cdb[7] = static_cast<uint8_t>(length >> 8);
        cdb[8] = static_cast<uint8_t>(length);
    }
    return SendCommand(cdb, length, buffer, false);
}

bool CHWInterface::CheckBusyRead(int opcode, const uint8_t* buffer)
{
    if (opcode < 0)
        opcode = lastCdb_[0];
    if (buffer == nullptr)
        buffer = lastBuffer_;
    // Only a read of at least four bytes can carry the marker.
    if (opcode != 0x28 || busyReadCheckDisabled_ || buffer == nullptr || lastLength_ < 4)
        return false;
    if (buffer[0] != 0xFF || buffer[1] != 0xFF || buffer[2] != 0xFF || buffer[3] != 0xFF)
        return false;
    taskStatus_ = 8;
    return true;
}

void CHWInterface::StoreLastCommand(const uint8_t* cdb, uint32_t length, uint8_t* buffer, bool async)
{
    // Clearing first keeps bytes of an earlier 10-byte command out of a 6-byte one.
    std::memset(lastCdb_, 0, sizeof lastCdb_);
    std::memcpy(lastCdb_, cdb, CdbLengthOf(cdb[0]));
    lastLength_ = length;
    lastBuffer_ = buffer;
    lastAsync_ = async;
}
