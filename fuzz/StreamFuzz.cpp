// The stream readers under every parser: typed, array and framed reads over hostile bytes,
// directly and through a read buffer.
#include "core/foundation/Streamable.h"
#include "core/foundation/StreamBuffer.h"
#include "core/foundation/StreamDirectMemory.h"

#include <cstdint>
#include <vector>

namespace {

void ReadAll(CStream& s)
{
    // Each pass spends at least the opcode byte, so even an operation that reads nothing moves
    // towards the end.
    while (s.GetPosition() < s.GetSize()) {
        uint8_t op = s.ReadUChar();
        switch (op % 10) {
        case 0: s.ReadULong(); break;
        case 1: s.ReadDouble(); break;
        case 2: s.ReadDoubleSwappedWords(); break;
        case 3: s.ReadString(); break;
        case 4: {
            char buf[16];
            s.ReadCString(buf, sizeof buf);
            break;
        }
        case 5: {
            // The count is a single byte, so hostile input can ask for at most 255 elements; zero
            // gives an empty array.
            std::vector<uint16_t> v(s.ReadUChar());
            s.ReadShortArray(v.data(), static_cast<uint32_t>(v.size()));
            break;
        }
        case 6: {
            std::vector<uint32_t> v(s.ReadUChar());
            s.ReadULongArray(v.data(), static_cast<uint32_t>(v.size()));
            break;
        }
        case 7: {
            CStreamable record;
            record.ReadWithLength(s);
            break;
        }
        case 8: s.SetPosition(s.GetPosition() + s.ReadUChar()); break;
        // Only remainder 9 lands here; the flipped setting stays for the operations that follow.
        default: s.SetSwap(!s.GetSwap()); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        CStreamDirectMemory direct(const_cast<uint8_t*>(data), size);
        ReadAll(direct);
    }
    {
        CStreamDirectMemory inner(const_cast<uint8_t*>(data), size);
        // The first byte sets the buffer size, 0 to 63, and is still read as the first opcode: 70
        // gives size 6, then ReadULong. Empty input has no first byte, hence the check.
        CStreamBuffer buffered(inner, size > 0 ? data[0] % 64 : 0);
        ReadAll(buffered);
    }
    return 0;
}
