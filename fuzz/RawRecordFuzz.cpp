// The burnout map of a raw file (tag 46281) as the bitmap reader meets it: the record read
// into an owning map and into crop views over caller memory, then rectangle queries; and
// the opcode list of the raw IFD as the opcode reader meets it.
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/DngOpcode.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool swap = (data[0] & 1) != 0;
    const int32_t cropLeft = (data[0] >> 1) * 8;
    std::vector<uint8_t> bytes(data + 1, data + size);
    {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(swap);
        CBitMap32Buffer map;
        if (map.Read(stream)) {
            map.AnyBitInRect(0, 0, map.GetHeight(), map.GetWidth());
            map.AnyBitInRect(map.GetMinY(), map.GetMinX(), map.GetMaxY(), map.GetMaxX());
            map.SetRotation(90);
            map.SetBit(map.GetWidth() / 2, map.GetHeight() / 2);
            map.UpdateBounds();
        }
    }
    {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(swap);
        std::vector<uint32_t> memory(4 * 16);
        CBitMap32Buffer view(memory.data(), 4, CXRect(cropLeft, 1, cropLeft + 128, 17));
        view.Read(stream);
        view.DetachView();
    }
    for (const sDngOpcode& entry : sDngOpcode::ReadList(bytes.data(), bytes.size()))
        CopyModelCoefficients(entry, entry.fCoefficientSets.size() == 3 ? 1 : 0);
    return 0;
}
