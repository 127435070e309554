// A firmware image comes from a file the user picks: any bytes may arrive as one. The
// reader must never read past them, whatever length or component count the header claims.
#include "camera/control/FirmwareImage.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sFirmwareImage parsed;
    if (ParseFirmwareImage(data, size, parsed) && parsed.payloadOffset + parsed.payloadLength != size)
        __builtin_trap();
    return 0;
}
