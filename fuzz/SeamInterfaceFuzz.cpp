// Raw buffers of every shape through the seam correction of the stitch interface: the sensor
// type, the buffer size, the black deviations, the ISO gain, the keys that move the seams and
// stored recipes come from the input. No run may touch a sample outside its buffer, and a run
// that reports false must leave the buffer as it was.
//
// Input: sensor type, width / 2, height / 2, black deviation count (0..4) and that many
// deviation bytes, ISO gain byte (sixteenths), key flags (bit 0 "SplitXofs", 1 "SplitYofs",
// 2 "ForceSplitAlg", 3 "ForceSplitX") each followed by its signed value byte, then a stored
// stitch recipe (strategy, order, four doubles) and a stored split recipe (per seam: strategy,
// then four times order and three doubles), as far as the bytes go.

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/seams/SeamInterface.h"
#include "processing/seams/SplitCorrection.h"
#include "processing/seams/StitchCorrection.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class CReader {
public:
    CReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    uint8_t Byte() { return fPos < fSize ? fData[fPos++] : 0; }
    double Double()
    {
        double v = 0;
        if (fPos + 8 <= fSize) {
            std::memcpy(&v, fData + fPos, 8);
            fPos += 8;
        } else {
            fPos = fSize;
        }
        return v;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

const char* const kKeys[4] = {"SplitXofs", "SplitYofs", "ForceSplitAlg", "ForceSplitX"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        SetStitchService(std::make_shared<CSeamInterfaceService>());
        return true;
    }();
    static_cast<void>(registered);
    CReader in(data, size);
    sStitchSensorValues values;
    values.sensorType = in.Byte() % 20;
    const int32_t width = 2 * (in.Byte() % 48 + 1);
    const int32_t height = 2 * (in.Byte() % 48 + 1);
    const int32_t deviations = in.Byte() % 5;
    for (int32_t i = 0; i < deviations; ++i)
        values.blackStandardDeviations.push_back(in.Byte() / 4.0);
    values.rawGain = in.Byte() / 16.0;
    values.temperature = 25;
    values.blackLevel = 256;
    values.backModel = 50;
    const uint8_t flags = in.Byte();
    for (int32_t k = 0; k < 4; ++k)
        if ((flags & (1 << k)) != 0)
            gDebugManager->SetValue(kKeys[k], false, double(int8_t(in.Byte())));

    std::vector<uint16_t> original(size_t(width) * size_t(height));
    for (size_t i = 0; i < original.size(); ++i)
        original[i] = uint16_t(1000 + (i * 37) % 400 + ((i % size_t(width)) >= size_t(width / 2) ? 7 : 0));

    // A fresh detection through the interface.
    {
        std::vector<uint16_t> buffer = original;
        CStitchInterface stitch;
        bool detected = false;
        if (!stitch.ConditionallyApply(buffer.data(), width, height, 0, values, false, &detected))
            Require(buffer == original && !detected);
    }

    // Stored recipes handed to the correction of the sensor's kind and applied.
    sStitchRecipe stitchRecipe;
    stitchRecipe.stitchStrategy = in.Byte();
    stitchRecipe.polyOrder = in.Byte();
    for (double& v : stitchRecipe.values)
        v = in.Double();
    sSplitRecipe splitRecipe;
    for (int32_t s = 0; s < sSplitRecipe::kGroups; ++s) {
        splitRecipe.strategy[s] = in.Byte();
        for (sRecipePoly& poly : splitRecipe.groups[s]) {
            poly.order = in.Byte();
            for (double& c : poly.coef)
                c = in.Double();
        }
    }
    {
        std::vector<uint16_t> buffer = original;
        const bool split = IsSensorType12Or14Or16(values.sensorType) || (flags & 4) != 0;
        std::unique_ptr<CSplitBase> correction;
        if (split)
            correction = std::make_unique<CSplitCorrection>(buffer.data(), width, height, 0,
                                                            values.blackStandardDeviations, values.temperature,
                                                            values.rawGain, values.blackLevel, values.sensorType,
                                                            false);
        else
            correction = std::make_unique<CStitchCorrection>(buffer.data(), width, height, 0,
                                                             values.blackStandardDeviations, values.temperature,
                                                             values.rawGain, values.blackLevel, values.sensorType,
                                                             false);
        const bool usable = split ? [&] {
            for (int32_t s = 0; s < sSplitRecipe::kGroups; ++s)
                if (splitRecipe.strategy[s] != eNoCorrection && !CStitchInterface::IsSplitSeamUsable(splitRecipe, s))
                    return false;
            return true;
        }()
                                  : CStitchInterface::IsStitchRecipeUsable(stitchRecipe);
        if (usable && correction->fSplitImage != nullptr) {
            const bool apply = split ? CSeamInterfaceService::HandOver(splitRecipe, *correction, 0)
                                     : CSeamInterfaceService::HandOver(stitchRecipe, *correction);
            if (apply)
                correction->CorrectImage();
        }
    }
    for (const char* key : kKeys)
        gDebugManager->RemoveKey(key, false);
    return 0;
}
