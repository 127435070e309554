// The raw file layer's view of CRawVideoCodec: its maker slot is filled at start-up so that
// raw video files decode their frames with the camera device layer's codec.
#include "camera/device/RawVideoCodec.h"

#include "core/rawfile/RawVideoFrameDecoder.h"

#include <vector>

namespace CameraDevice {

namespace {

class CRawVideoCodecAdapter final : public IRawVideoFrameDecoder {
public:
    bool SetCodeTable(int index, const uint16_t* values, size_t count) override
    {
        const size_t needed = index == 1 ? 7 : 3;
        if (index < 0 || index > 3 || values == nullptr || count < needed)
            return false;
        // The tables travel as 16-bit words; the codec's coefficients are signed.
        int16_t coefficients[7];
        for (size_t i = 0; i < needed; ++i)
            coefficients[i] = int16_t(values[i]);
        mCodec.SetCoefficients(index, coefficients);
        return true;
    }
    void SetCurve(const uint16_t* values, size_t count) override
    {
        std::vector<int16_t> table(count);
        for (size_t i = 0; i < count; ++i)
            table[i] = int16_t(values[i]);
        mCodec.SetResidualTable(table.data(), table.size());
    }
    void SetCodeBits(int codeBits, int sampleBits) override { mCodec.SetBits(codeBits, sampleBits); }
    void SetInnerWindow(int left, int right, int top, int bottom) override
    {
        mCodec.SetPredictionWindow(left, right, top, bottom);
    }
    void SetFrameSize(int width, int height) override { mCodec.SetSize(width, height); }
    uint64_t FrameBytes() const override { return mCodec.FrameBytes(); }
    bool Decode(uint16_t* out, const uint8_t* in, uint64_t inBytes, int width, int height, bool scaleTo16,
                const double* gains) override
    {
        return mCodec.DecodeFrame(out, in, inBytes, width, height, scaleTo16, gains);
    }

private:
    CRawVideoCodec mCodec;
};

}  // namespace

void RegisterRawVideoCodec()
{
    SetRawVideoFrameDecoderMaker([]() -> std::unique_ptr<IRawVideoFrameDecoder> {
        return std::make_unique<CRawVideoCodecAdapter>();
    });
}

}  // namespace CameraDevice
