// Colour LUT files come from the resources folder, which a user can change: decode whatever
// the bytes are, read them as a LUT and use every table and matrix it hands out.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "processing/color/XMLLut.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    std::unique_ptr<CKeyCoderMac> coder;
    try {
        coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size));
    } catch (const std::runtime_error&) {
        return 0;  // an unparsable file is an expected outcome
    }
    CXMLLut lut;
    lut.ReadKeys(*coder);
    // A read file holds finite numbers only and a grid within the node limit.
    if (lut.GetCbEnd() - lut.GetCbStart() + 1 > CXMLLut::kMaxGridNodes || lut.GetCrEnd() < lut.GetCrStart())
        std::abort();
    for (int32_t kelvin : {0, 1500, 3000, 5500, 9000, 20000}) {
        double m[9];
        lut.GetMatrixForTemperature(m, kelvin);
        for (double v : m)
            if (!std::isfinite(v))
                std::abort();
        std::vector<double> table(size_t(2) * size_t(lut.GetTableSize()));
        lut.GetChromaTable(table.data(), kelvin, kelvin > 4000);
        std::vector<double> wide;
        lut.GetExtendedChromaTable(wide, lut.GetCbStart() - 5, lut.GetCrStart() - 7, lut.GetCbEnd() + 55,
                                   lut.GetCrEnd() + 12, kelvin, false);
    }
    return 0;
}
