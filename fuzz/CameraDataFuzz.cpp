// The camera data over hostile fetched captures: the fuzzer's bytes are the capture's header
// and strips, run through RunAndSave (with and without a calibration header) into an
// in-memory raw file, which is then written.
#include "camera/control/CameraData.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Captures are run only when the raw size fits the fuzzer's memory budget with room to
// spare; larger claims are refused on the run's own path, which smaller inputs reach too.
constexpr uint64_t kMaxFuzzPixels = uint64_t(1) << 22;

// An engine with a 'GAIN' header cut from the input's last bytes, so that the header's areas
// and sizes are hostile too.
class CFuzzEngine : public CameraControl::CQubrixQFCalibration {
public:
    CFuzzEngine(const uint8_t* bytes, size_t size) : header_(512, 0)
    {
        std::memcpy(header_.data(), bytes + size - std::min<size_t>(size, 512), std::min<size_t>(size, 512));
        std::memcpy(header_.data(), "GAIN", 4);
    }
    const uint8_t* GetHeaderConst() const override { return header_.data(); }
    bool RunDarkPass(uint16_t*, int32_t, int32_t, double, double) override { return true; }

private:
    std::vector<uint8_t> header_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::vector<uint8_t> capture(bytes, bytes + size);
    CStreamDirectMemory stream(capture.data(), capture.size());
    stream.SetSwap(size > 0 && bytes[0] == 'M');
    CRawTiffHeader source;
    if (!source.ReadHeader(stream, false, true))
        return 0;
    CXPoint rawSize;
    if (CRawImageFileData::GetRawSize(&source, &rawSize) && uint64_t(std::max(0, rawSize.x)) *
                                                                  uint64_t(std::max(0, rawSize.y)) >
                                                              kMaxFuzzPixels)
        return 0;
    for (bool withEngine : {false, true}) {
        std::vector<uint8_t> buffer = capture;  // the run swaps samples in place
        CRawTiffHeader destination;
        CFuzzEngine engine(bytes, size);
        CameraControl::CCameraData data(nullptr, stream.GetSwap(), &destination);
        data.SetSource(&source, buffer.data(), uint32_t(buffer.size()));
        if (withEngine) {
            data.SetConversion(&engine);
            data.SetRawCorrectionBits(CRawImageFileData::GetRawCorrection(&source));
            data.ApplyCalibrationHeader(0, 0);
        }
        data.RunAndSave(1, nullptr, false, false);
        std::vector<uint8_t> file(size_t(1) << 16);
        CStreamDirectMemory out(file.data(), file.size());
        destination.WriteTo(out);
    }
    return 0;
}
