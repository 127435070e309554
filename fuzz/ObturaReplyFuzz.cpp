// The shutter's replies as they come off the serial line: the checks, then the decoders that
// may only see checked bytes. The first byte picks the command whose reply the rest plays.
#include "libs/obturakit/ObturaProtocol.h"

#include <cstdint>
#include <cstring>
#include <span>

using namespace ObturaKit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    struct Command {
        uint8_t code;
        size_t length;
        bool status;
    };
    static const Command commands[] = {
        {kCommandReadInfo, kInfoReplyLength, true},
        {kCommandStandard, kStandardReplyLength, false},
        {kCommandWriteSetup, kSimpleFrameLength, true},
        {kCommandReadSetup, kSetupRecordLength, true},
        {kCommandWriteApertureTable, kSimpleFrameLength, true},
        {kCommandReadApertureTable, kApertureTableLength, true},
        {kCommandResetShutterCounter, kSimpleFrameLength, true},
    };
    const Command& command = commands[data[0] % std::size(commands)];
    const std::span<const uint8_t> reply(data + 1, size - 1);
    if (CheckReply(reply, command.code, command.length, command.status) != eReplyCheck::kOK)
        return 0;
    // Only a checked reply of exactly the expected length gets here.
    if (command.code == kCommandReadInfo) {
        volatile unsigned firmware = DecodeInfo(reply.first<kInfoReplyLength>()).firmwareVersion;
        (void)firmware;
    } else if (command.code == kCommandReadSetup) {
        const sLensData lens = DecodeLensData(reply.first<kSetupRecordLength>());
        volatile size_t n = std::strlen(lens.manufacturer) + std::strlen(lens.type) + std::strlen(lens.articleNumber) +
                            std::strlen(lens.serialNumber);
        (void)n;
        volatile int index = GetExposureTime2Index(lens.shortestExposureMs) + GetExposureTime2Index(lens.defaultExposureMs);
        (void)index;
    }
    return 0;
}
