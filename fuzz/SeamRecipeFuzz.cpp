// Seam recipes as they come off cards: the stream form inside capture info records and the
// double arrays of the maker-note tags. Whatever the checks accept is loaded into a split
// correction; nothing accepted may carry a value that is not finite or past its limit, and
// a stream recipe written again must read back to the same bytes.
//
// Input: a mode byte, then
//   0: sensor type, record version, byte-order flag, then the stream bytes;
//   1: up to 51 doubles of a split recipe (17 per seam: strategy, then four times order and
//      three coefficients);
//   2: up to 6 doubles of a stitch recipe (strategy, then offsets or order and coefficients).

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/seams/SplitCorrection.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// The nearest byte value, 255 for what no byte holds (as no strategy or order is 255 but
// "unused").
uint8_t RoundedByte(double v)
{
    if (!(v > -0.5 && v < 255.5))
        return 255;
    return uint8_t(std::lround(v));
}

std::vector<double> Doubles(const uint8_t* data, size_t size, size_t most)
{
    std::vector<double> values;
    for (size_t i = 0; i + 8 <= size && values.size() < most; i += 8) {
        double v;
        std::memcpy(&v, data + i, 8);
        values.push_back(v);
    }
    return values;
}

std::vector<uint8_t> Write(int32_t ccdType, sStitchRecipe recipe, bool swap)
{
    CStreamDirectMemory stream(nullptr, 256);
    stream.SetSwap(swap);
    CStitchInterface::SaveCorrection(&stream, ccdType, recipe);
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetPosition());
}

void StreamForm(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    const int32_t ccdType = data[0], version = data[1];
    const bool swap = (data[2] & 1) != 0;
    std::vector<uint8_t> bytes(data + 3, data + size);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    stream.SetSwap(swap);
    sStitchRecipe recipe;
    CStitchInterface::ReadCorrection(version, ccdType, &stream, recipe, false);
    if (recipe.stitchStrategy == eGlobalNOrder || recipe.stitchStrategy == eYCorrection)
        Require(recipe.polyOrder <= MAXPOLYORDER);
    // What was read writes and reads back to the same bytes.
    const std::vector<uint8_t> once = Write(ccdType, recipe, swap);
    std::vector<uint8_t> copy = once;
    CStreamDirectMemory again(copy.data(), copy.size());
    again.SetSwap(swap);
    sStitchRecipe back;
    CStitchInterface::ReadCorrection(14, ccdType, &again, back, false);
    Require(Write(ccdType, back, swap) == once);
}

CSplitCorrection& Correction()
{
    static std::vector<uint16_t> buffer(64 * 16, 1000);
    static CSplitCorrection correction(buffer.data(), 64, 16, 0, {15, 15, 15, 15}, 20, 1, 256, 12, false);
    return correction;
}

void SplitArray(const uint8_t* data, size_t size)
{
    const std::vector<double> v = Doubles(data, size, 51);
    sSplitRecipe recipe;
    for (size_t i = 0; i < v.size(); ++i) {
        const size_t seam = i / 17, k = i % 17;
        if (k == 0) {
            recipe.strategy[seam] = RoundedByte(v[i]);
            continue;
        }
        sRecipePoly& poly = recipe.groups[seam][(k - 1) / 4];
        if ((k - 1) % 4 == 0)
            poly.order = RoundedByte(v[i]);
        else
            poly.coef[(k - 1) % 4 - 1] = v[i];
    }
    CSplitCorrection& correction = Correction();
    for (int32_t s = 0; s < sSplitRecipe::kGroups; ++s) {
        const uint8_t strategy = recipe.strategy[s];
        if (strategy < eChannelOffset || strategy > eChanPoly || !CStitchInterface::IsSplitSeamUsable(recipe, s))
            continue;
        for (const sRecipePoly& poly : recipe.groups[s]) {
            Require(poly.order <= MAXPOLYORDER);
            for (int j = 0; j <= poly.order; ++j)
                Require(std::isfinite(poly.coef[j]) && std::fabs(poly.coef[0]) <= 512);
        }
        if (strategy == eChannelOffset) {
            double offsets[4];
            for (int c = 0; c < 4; ++c)
                offsets[c] = recipe.groups[s][c].coef[0];
            correction.SetSplitStrategy(s, strategy, offsets);
            for (double stored : correction.fSplitChannelOffset[s])
                Require(std::fabs(stored) < CSplitCorrection::kMaxChannelOffset);
            continue;
        }
        sStitchModelFit models[4];
        for (int c = 0; c < 4; ++c)
            models[c].SetPolynomial(recipe.groups[s][c].order, recipe.groups[s][c].coef);
        Require(correction.SetSplitStrategy(s, strategy, models));
        const CSplitCorrection::sSplitModelView view = correction.GetSplitModel(s);
        Require(view.models != nullptr);
        for (int32_t m = 0; m < view.count; ++m)
            for (double c : view.models[m].coef)
                Require(std::isfinite(c));
    }
}

void StitchArray(const uint8_t* data, size_t size)
{
    const std::vector<double> v = Doubles(data, size, 6);
    if (v.empty())
        return;
    sStitchRecipe recipe;
    recipe.stitchStrategy = RoundedByte(v[0]);
    if (recipe.stitchStrategy == eChannelOffset) {
        for (size_t i = 1; i < v.size() && i <= 4; ++i)
            recipe.values[i - 1] = v[i];
    } else if (v.size() > 1) {
        recipe.polyOrder = RoundedByte(v[1]);
        for (size_t i = 2; i < v.size(); ++i)
            recipe.values[i - 2] = v[i];
    }
    if (!CStitchInterface::IsStitchRecipeUsable(recipe))
        return;
    if (recipe.stitchStrategy == eChannelOffset)
        for (double o : recipe.values)
            Require(std::fabs(o) <= 128);
    if (recipe.stitchStrategy == eGlobalNOrder || recipe.stitchStrategy == eYCorrection) {
        Require(recipe.polyOrder <= MAXPOLYORDER);
        for (int j = 0; j <= recipe.polyOrder; ++j)
            Require(std::isfinite(recipe.values[j]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 3) {
    case 0:
        StreamForm(data + 1, size - 1);
        break;
    case 1:
        SplitArray(data + 1, size - 1);
        break;
    default:
        StitchArray(data + 1, size - 1);
        break;
    }
    return 0;
}
