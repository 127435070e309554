// Opcode lists and lens bytes from raw files build an aberration model that corrects small
// images of every kind; ASan watches that nothing outside the images is touched.
#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/DngOpcode.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "fuzz/LensCorrectionInput.h"
#include "processing/lens/ChromaticAberration.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lens tables that read the lens from its own bytes.
class CFuzzLensTables : public CLensTables {
public:
    // Turns lens bytes 0 to 14 into coefficients and reports a lens for any input, so no lens
    // bytes are turned away here. The exponent restarts every five entries: a byte of 0xEC is -20
    // as signed, which gives -20 at index 5, but -2 at index 6 and -0.2 at index 7.
    bool FindLens(const sLensState& state, const sLensIdentity&, int32_t, double, int32_t,
                  double out[kLensCoefficientCount]) override
    {
        for (int32_t i = 0; i < kLensCoefficientCount; ++i)
            out[i] = double(int8_t(state.bytes[i])) * std::pow(10.0, -double(i % 5));
        return true;
    }
    bool GetTiltDegrees(const sLensIdentity&, int32_t&) const override { return false; }
    bool GetTiltShift(const sLensIdentity&, double&, double&, double&) const override { return false; }
    bool GetFocalRowCoefficients(int32_t, double[kLensCoefficientCount], float) const override { return false; }
    int32_t FocalLengthFromCode(int32_t) const override { return 80; }
    void GetIllumination(const sLensState&, const sLensIdentity& identity, int32_t count, int32_t step,
                         double* out) override
    {
        (void)step;
        // Stretches the 16 identity bytes over count entries. As i stays below count, the index
        // stays below 16: with count 100, entry 50 reads byte 8. A byte of 64 gives 1.0 and 255
        // gives just under 4; a count of zero writes nothing.
        for (int32_t i = 0; i < count; ++i)
            out[i] = identity.bytes[size_t(i * 16 / count)] / 64.0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fixed part must be complete, which also keeps the opcode length below from wrapping. At
    // exactly 38 bytes the opcode list is empty.
    if (size < lensfuzz::kOpcodeOffset)
        return 0;
    // The static initialiser installs the maker once per process, before the first lens info and
    // model are built; later inputs reuse it.
    static const bool once = [] {
        SetLensTablesMaker([] { return std::make_unique<CFuzzLensTables>(); });
        return true;
    }();
    (void)once;
    const int32_t flags = data[0], shots = data[1];
    // Masking before adding 1 keeps sides at 1 to 64 and threads at 1 to 8, so no size is zero:
    // byte 63 gives 64 and byte 64 gives 1.
    const int32_t w = (data[2] & 63) + 1, h = (data[3] & 63) + 1, threads = (data[4] & 7) + 1;
    sRawDescription description;
    description.exposureInfoKind = 2;
    // The 32 lens bytes go in as two runs of 16, at offsets 1 and 18; bytes 0 and 17 of the block
    // are not written here.
    std::memcpy(description.exposureInfoBlock + 1, data + lensfuzz::kHeaderSize, 16);
    std::memcpy(description.exposureInfoBlock + 18, data + lensfuzz::kHeaderSize + 16, 16);
    description.ccdType = 8;
    const CLensInfo lens(&description, 5500, -1, -1, {}, -1);
    const std::vector<sDngOpcode> opcodes =
        sDngOpcode::ReadList(data + lensfuzz::kOpcodeOffset, size - lensfuzz::kOpcodeOffset);

    // The model of a larger sensor around the images, so that reads reach past their edges.
    CCorrectChromaticAberration model(8, &lens, flags, shots, w * 3, 6e-6, h * 3, opcodes);
    // The source is the middle third of the model's area in both directions. The inner rectangle
    // drops a quarter on each side: for w = 40 the source spans 40 to 80 and the inner one 50 to
    // 70. Below 4 pixels the quarter rounds to zero and that side is not cut.
    const CXRect source(w, h, 2 * w, 2 * h), inner(w + w / 4, h + h / 4, 2 * w - w / 4, 2 * h - h / 4);
    for (uint32_t spp : {3u, 1u}) {
        std::vector<uint16_t> in(size_t(w) * size_t(h) * spp);
        // A fixed scrambled pattern, so an input gives the same pixels on each run. Sample 1, for
        // instance, is 40503.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = uint16_t(i * 2654435761u >> 16);
        CBufferedImage src(uint32_t(w), uint32_t(h), spp, 0, in.data(), false);
        for (const CXRect& dest : {source, inner}) {
            if (dest.IsEmpty())
                continue;
            // Sized to exactly the destination's samples, with no slack that could hide a write
            // past the end.
            std::vector<uint16_t> out(size_t(dest.GetWidth()) * size_t(dest.GetHeight()) * spp);
            CBufferedImage dst(uint32_t(dest.GetWidth()), uint32_t(dest.GetHeight()), spp, 0, out.data(), false);
            if (spp == 3)
                model.CorrectRgbImage(src, source, dst, dest, threads);
            else
                model.CorrectBayerImage(src, source, dst, dest);
        }
        // The in-place calls come after the loop because they work on the samples that served as
        // its source. For a height of 1 the second rectangle has its bottom, 0, above its top, 1.
        if (spp == 1) {
            model.CorrectBayerInPlace(in.data(), CXRect(0, 0, w, h), CXRect(w / 3, 1, w, h - 1));
        } else {
            model.ApplyIllumination(in.data(), source, 100);
            // Set ahead of the lens map call, with a value of 0 to 3; it stays set until a later
            // input replaces it.
            if (gDebugManager != nullptr)
                gDebugManager->SetValue("ThumbLensInterpol", false, data[5] & 3);
            model.CorrectWithLensMap(in.data(), w, h, 8, flags, 100, threads);
        }
    }
    return 0;
}
