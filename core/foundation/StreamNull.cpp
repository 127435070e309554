/*
 * Advances a byte count instead of storing data, so output can be measured.
 */
#include "core/foundation/StreamNull.h"

void CStreamNull::ReadBytes(void*, size_t) {}

int32_t CStreamNull::WriteBytes(const void*, size_t count)
{
    count_ += count;
    return 0;
}

void CStreamNull::WriteShortArray(const uint16_t*, uint32_t count)
{
    // Widened before doubling, so that large counts do not wrap.
    count_ += 2 * static_cast<uint64_t>(count);
}
