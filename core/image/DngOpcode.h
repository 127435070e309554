#pragma once
// One entry of a DNG opcode list (the raw IFD's OpcodeList3): the opcode's header, its
// parameter bytes as stored, and the values of the opcodes the lens corrections use
// (WarpRectilinear, FixVignetteRadial, GainMap). The list is big-endian throughout.

#include "core/foundation/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class CStream;

struct sDngOpcode {
    static constexpr uint32_t kWarpRectilinear = 1;
    static constexpr uint32_t kFixVignetteRadial = 3;
    static constexpr uint32_t kGainMap = 9;

    uint32_t fOpcodeId = 0;
    uint32_t fDngVersion = 0;
    uint32_t fFlags = 0;
    std::vector<uint8_t> fParameters;
    /// WarpRectilinear: six values per plane (kr0..kr3, kt0, kt1); FixVignetteRadial: k0..k4.
    std::vector<std::vector<double>> fCoefficientSets;
    /// GainMap Top, Left, Bottom, Right.
    CXRect fArea;
    int32_t fPlane = 0;
    int32_t fPlanes = 0;
    int32_t fRowPitch = 1;
    int32_t fColumnPitch = 1;
    int32_t fMapPointsV = 0;
    int32_t fMapPointsH = 0;
    double fMapSpacingV = 0;
    double fMapSpacingH = 0;
    double fMapOriginV = 0;
    double fMapOriginH = 0;
    int32_t fMapPlanes = 0;
    std::vector<float> fGains;

    /// Reads one opcode from the stream's position (its swap flag set for big-endian data)
    /// and parses it. False (logged) when the parameter length runs past the stream's end;
    /// the entry then has no parameters.
    bool Read(CStream& stream);
    /// Decodes the parameters of the opcodes named above. Values past the end of a short
    /// block read as 0; a gain count that the block cannot hold is refused (no gains).
    void ParseParameters();

    /// Reads a whole opcode list: a u32 count, then the opcodes. Reading stops (logged) at
    /// the first opcode that does not fit the bytes.
    static std::vector<sDngOpcode> ReadList(const uint8_t* bytes, size_t size);
};

/// A copy of coefficient set `index`; empty when there is no such set.
std::vector<double> CopyModelCoefficients(const sDngOpcode& entry, size_t index);
