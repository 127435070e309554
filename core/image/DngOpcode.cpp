/*
 * Decodes a big-endian opcode list in two stages. ReadList walks the entries in one stream, and
 * Read takes a header and copies its parameter bytes into the entry. ParseParameters then decodes
 * that copy through a stream of its own, so the outer position depends only on the stored length,
 * not on how much was decoded. Opcodes it does not decode keep just their raw bytes.
 */
#include "core/image/DngOpcode.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"

#include <bit>

namespace {

// The host must read the list's big-endian values with swapping exactly when it is
// little-endian.
constexpr bool kSwapBigEndian = std::endian::native == std::endian::little;

// Id, version, flags and parameter length, four bytes each.
constexpr uint64_t kHeaderBytes = 16;

}  // namespace

bool sDngOpcode::Read(CStream& stream)
{
    fOpcodeId = stream.ReadULong();
    fDngVersion = stream.ReadULong();
    fFlags = stream.ReadULong();
    const uint32_t length = stream.ReadULong();
    const uint64_t size = stream.GetSize(), position = stream.GetPosition();
    // A position beyond the end counts as nothing left; the unsigned subtraction would otherwise
    // wrap to a huge value and let any length pass.
    const uint64_t left = position <= size ? size - position : 0;
    fParameters.clear();
    if (length > left) {
        DebugLog("Error! sDngOpcode::Read() opcode %u has %u parameter bytes, %llu left", fOpcodeId, length,
                 (unsigned long long)left);
        return false;
    }
    fParameters.resize(length);
    stream.ReadBytes(fParameters.data(), length);
    // The result is not checked: an opcode whose values are refused still counts as read, so the
    // entries after it stay reachable.
    ParseParameters();
    return true;
}

void sDngOpcode::ParseParameters()
{
    // Decoding appends coefficient sets, so a repeated call would otherwise store them twice.
    if (!fCoefficientSets.empty() || !fGains.empty())
        return;
    if (fOpcodeId != kWarpRectilinear && fOpcodeId != kFixVignetteRadial && fOpcodeId != kGainMap)
        return;
    // A stream over an empty block still reads (zeros), so give it one valid byte address.
    uint8_t none = 0;
    CStreamDirectMemory stream(fParameters.empty() ? &none : fParameters.data(), fParameters.size());
    stream.SetSwap(kSwapBigEndian);
    switch (fOpcodeId) {
    case kWarpRectilinear: {
        const uint32_t planes = stream.ReadULong();
        // Also bounds the loop below, since a damaged count would otherwise append zero-filled
        // sets.
        if (planes != 1 && planes != 3)
            return;
        for (uint32_t p = 0; p < planes; ++p) {
            std::vector<double> set(6);
            for (double& v : set)
                v = stream.ReadDouble();
            fCoefficientSets.push_back(std::move(set));
        }
        return;
    }
    case kFixVignetteRadial: {
        std::vector<double> set(5);
        for (double& v : set)
            v = stream.ReadDouble();
        fCoefficientSets.push_back(std::move(set));
        return;
    }
    case kGainMap: {
        const int32_t top = int32_t(stream.ReadULong());
        const int32_t leftEdge = int32_t(stream.ReadULong());
        const int32_t bottom = int32_t(stream.ReadULong());
        const int32_t right = int32_t(stream.ReadULong());
        // The block stores top before left and bottom before right. Separate locals fix the read
        // order, which C++ does not guarantee among function arguments.
        fArea = CXRect(leftEdge, top, right, bottom);
        fPlane = int32_t(stream.ReadULong());
        fPlanes = int32_t(stream.ReadULong());
        fRowPitch = int32_t(stream.ReadULong());
        fColumnPitch = int32_t(stream.ReadULong());
        const uint32_t pointsV = stream.ReadULong();
        const uint32_t pointsH = stream.ReadULong();
        fMapPointsV = int32_t(pointsV);
        fMapPointsH = int32_t(pointsH);
        fMapSpacingV = stream.ReadDouble();
        fMapSpacingH = stream.ReadDouble();
        fMapOriginV = stream.ReadDouble();
        fMapOriginH = stream.ReadDouble();
        const uint32_t mapPlanes = stream.ReadULong();
        fMapPlanes = int32_t(mapPlanes);
        // Counted in 64 bits and held to what the block still has: a damaged count must not
        // allocate gigabytes of zeros.
        const uint64_t count = uint64_t(pointsV) * uint64_t(pointsH) * uint64_t(mapPlanes);
        const uint64_t position = stream.GetPosition();
        const uint64_t left = position <= fParameters.size() ? fParameters.size() - position : 0;
        if (count == 0)
            return;
        // Each gain takes 4 bytes. A 960-byte block has 884 left after the 76 bytes of fixed
        // fields, enough for 17 x 13 x 1 = 221 gains but not 222. On refusal the map fields above
        // stay set, so only fGains shows whether gains exist.
        if (count > left / 4) {
            DebugLog("Error! sDngOpcode::ParseParameters() GainMap of %u x %u x %u gains in %llu bytes", pointsV,
                     pointsH, mapPlanes, (unsigned long long)left);
            return;
        }
        fGains.resize(size_t(count));
        for (float& g : fGains)
            g = stream.ReadFloat();
        return;
    }
    default: return;
    }
}

std::vector<sDngOpcode> sDngOpcode::ReadList(const uint8_t* bytes, size_t size)
{
    std::vector<sDngOpcode> list;
    if (bytes == nullptr || size < 4)
        return list;
    CStreamDirectMemory stream(const_cast<uint8_t*>(bytes), size);
    stream.SetSwap(kSwapBigEndian);
    // The count is not trusted for reserving: the entries are taken as the bytes hold them.
    const uint32_t count = stream.ReadULong();
    for (uint32_t i = 0; i < count; ++i) {
        // The position starts at 4 with size at least 4, and Read checks each length, so this
        // difference cannot go below zero.
        if (stream.GetSize() - stream.GetPosition() < kHeaderBytes) {
            DebugLog("Error! sDngOpcode::ReadList() opcode %u of %u is cut off", i, count);
            break;
        }
        sDngOpcode entry;
        // Without a usable length the next opcode cannot be located; entries already read are
        // kept.
        if (!entry.Read(stream))
            break;
        list.push_back(std::move(entry));
    }
    return list;
}

std::vector<double> CopyModelCoefficients(const sDngOpcode& entry, size_t index)
{
    if (index >= entry.fCoefficientSets.size())
        return {};
    return entry.fCoefficientSets[index];
}
