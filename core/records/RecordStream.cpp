/*
 * Copies a length-prefixed record out of a stream into a memory block of its own and lets the
 * record parse that block, so the outer stream ends right after the body however much the record
 * itself consumed.
 */
#include "core/records/RecordStream.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/Streamable.h"

#include <algorithm>
#include <vector>

uint64_t RemainingBytes(CStream& stream)
{
    uint64_t size = stream.GetSize(), position = stream.GetPosition();
    // A position past the end gives 0 here; the plain unsigned difference would wrap to a huge
    // count.
    return position < size ? size - position : 0;
}

bool ReadBoundedWithLength(CStream& stream, CStreamable& record)
{
    uint64_t available = RemainingBytes(stream);
    uint64_t length = available >= 4 ? stream.ReadULong() : 0;
    if (available < 4) {
        DebugLog("Error! ReadBoundedWithLength() no length: %llu bytes left", static_cast<unsigned long long>(available));
        stream.SetPosition(stream.GetPosition() + available);
        return false;
    }
    available -= 4;
    uint64_t body = std::min(length, available);
    // One byte more than the body keeps the block's address valid for an empty record.
    std::vector<uint8_t> bytes(static_cast<size_t>(body) + 1, 0);
    uint64_t start = stream.GetPosition();
    stream.ReadBytes(bytes.data(), static_cast<size_t>(body));
    CStreamDirectMemory bounded(bytes.data(), body);
    bounded.SetSwap(stream.GetSwap());
    bool ok = record.Read(bounded);
    stream.SetPosition(start + body);
    // With a length of 100 and 60 bytes left, the record is still read from those 60, but the
    // result is false whatever Read returned.
    if (body < length) {
        DebugLog("Error! ReadBoundedWithLength() record of %llu bytes, %llu left in the stream",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(body));
        return false;
    }
    return ok;
}
