// Image corrections arrive in setup files, sidecars and raw files. The first byte picks the
// form: even reads the rest as a keyed archive, odd as a binary record (big-endian); its
// second bit picks the curves: the tone curves (which then build the correction's tables
// from what was read) or the kept forms of a process without them. What was read is written
// again in both forms and read back.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/ImageCorrection.h"
#include "processing/tone/Curve.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool curves = (data[0] & 2) != 0;
    if (curves)
        RegisterToneCurves();
    else
        SetCurveMaker(nullptr);
    CImageCorrection correction;
    CStreamDirectMemory stream(const_cast<uint8_t*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        std::unique_ptr<CKeyCoderMac> coder;
        try {
            coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size - 1));
        } catch (const std::runtime_error&) {
            return 0;  // not an archive
        }
        correction.ReadKeys(*coder);
    } else {
        stream.SetSwap(true);
        try {
            correction.Read(stream);
        } catch (const std::exception&) {
            return 0;  // a short record
        }
    }
    CKeyCoderMac keyed;
    correction.WriteKeys(keyed);
    CImageCorrection again;
    again.ReadKeys(keyed);
    again.GetActiveToolNames();
    if (curves)
        again.CalculateCurveLUTs();
    CStreamDirectMemory binary(nullptr, 1024);
    again.Write(binary);
    binary.SetPosition(0);
    CImageCorrection fromBinary;
    try {
        fromBinary.Read(binary);  // names longer than the reader takes are cut
    } catch (const std::exception&) {
    }
    return 0;
}
