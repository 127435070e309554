/*
 * Turns a seam recipe into its byte form and back. The strategy byte picks the payload, and the
 * sensor type can cut the form down to that byte alone. What the writer cannot express becomes the
 * not-detected form, and the reader answers false for a recipe that needs a new detection. Both
 * sides must agree on the length of each form, because the record goes on after the recipe.
 */
#include "core/records/StitchRecipeStream.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/StitchRecipe.h"

namespace {

constexpr uint8_t kNoSeam = 0;
constexpr uint8_t kChannelOffsets = 1;
constexpr uint8_t kFirstPolynomial = 2;
constexpr uint8_t kLastPolynomial = 3;
// Order 2 needs three coefficients, which is all the polynomial form has room for.
constexpr uint8_t kMaxPolyOrder = 2;

// Types 8, 9, 11 and 13: the split sensors whose halves are joined by a seam recipe.
bool HasSeam(int32_t ccdType)
{
    return IsSplitSensorForStitch(ccdType) && !IsSensorType12Or14Or16(ccdType);
}

void WriteNotDetected(CStream& stream)
{
    stream.WriteUChar(sStitchRecipe::kNotDetected);
    for (int i = 0; i < 4; ++i)
        stream.WriteDouble(0);
}

bool NoAutoDetect()
{
    return IsDebugKeySet("NoAutoStitchDetect");
}

}  // namespace

bool WriteStitchRecipe(CStream& stream, int32_t ccdType, sStitchRecipe& recipe)
{
    if (!HasSeam(ccdType)) {
        recipe.stitchStrategy = kNoSeam;
        stream.WriteUChar(kNoSeam);
        return true;
    }
    const uint8_t strategy = recipe.stitchStrategy;
    if (strategy == kNoSeam) {
        stream.WriteUChar(kNoSeam);
        return true;
    }
    if (strategy == kChannelOffsets) {
        stream.WriteUChar(strategy);
        for (double v : recipe.values)
            stream.WriteDouble(v);
        return true;
    }
    if (strategy >= kFirstPolynomial && strategy <= kLastPolynomial) {
        // The order is checked before the strategy byte goes out, so the not-detected form can
        // replace the whole recipe instead of following a half-written one.
        if (recipe.polyOrder > kMaxPolyOrder) {
            DebugLog("Warning! model=%d stitchRecipe.poly.order=%d (MAXPOLYORDER=%d) in CStitchInterface::SaveCorrection()",
                     int(strategy), int(recipe.polyOrder), int(kMaxPolyOrder));
            WriteNotDetected(stream);
            return false;
        }
        stream.WriteUChar(strategy);
        stream.WriteUChar(recipe.polyOrder);
        // Unused places are padded to keep the length fixed: order 1 writes values 0 and 1, then
        // 0.0.
        for (int i = 0; i < 3; ++i)
            stream.WriteDouble(i <= recipe.polyOrder ? recipe.values[i] : 0.0);
        return true;
    }
    // A strategy such as 7 ends here with false, while a recipe marked not detected goes on and
    // counts as written.
    if (strategy != sStitchRecipe::kNotDetected) {
        DebugLog("Warning! stitchStrategy %d in SaveCorrection()", int(strategy));
        WriteNotDetected(stream);
        return false;
    }
    WriteNotDetected(stream);
    return true;
}

bool ReadStitchRecipe(int32_t recordVersion, int32_t ccdType, CStream& stream, sStitchRecipe& recipe, bool verbose)
{
    recipe = sStitchRecipe();
    recipe.polyOrder = 0;
    // Older records hold no recipe, so nothing is consumed and the recipe stays not detected.
    if (recordVersion < 14)
        return true;
    uint8_t strategy = stream.ReadUChar();
    // The writer puts out a lone 0 for these sensors, so no payload follows the byte.
    if (IsSensorType12Or14Or16(ccdType)) {
        recipe.stitchStrategy = kNoSeam;
        return true;
    }
    if (strategy > kLastPolynomial && strategy != sStitchRecipe::kNotDetected)
        DebugLog("Warning! stitchRecipe.stitchStrategy=%d in CStitchInterface::ReadCorrection()", int(strategy));
    recipe.stitchStrategy = strategy;
    switch (strategy) {
    case kNoSeam:
        return true;
    case kChannelOffsets:
        for (double& v : recipe.values)
            v = stream.ReadDoubleSwappedWords();
        return true;
    case kFirstPolynomial:
    case kLastPolynomial: {
        recipe.polyOrder = stream.ReadUChar();
        // All three coefficients are taken before the order is judged, which leaves the stream at
        // the recipe's end even when the order is refused.
        double coefficients[3];
        for (double& c : coefficients)
            c = stream.ReadDoubleSwappedWords();
        if (recipe.polyOrder > kMaxPolyOrder) {
            DebugLog("Warning! model=%d stitchRecipe.poly.order=%d (MAXPOLYORDER=%d) in "
                     "CStitchInterface::ReadCorrection() -> Forcing redetection",
                     int(strategy), int(recipe.polyOrder), int(kMaxPolyOrder));
            recipe.polyOrder = 0;
            recipe.stitchStrategy = sStitchRecipe::kNotDetected;
            return false;
        }
        for (int i = 0; i <= recipe.polyOrder; ++i)
            recipe.values[i] = coefficients[i];
        return true;
    }
    case sStitchRecipe::kNotDetected:
        if (verbose && IsSplitSensorForStitch(ccdType))
            DebugLog("Warning! stitchStrategy=%d (FORCE_RE_DETECTION) in CStitchInterface::ReadCorrection()",
                     int(strategy));
        // The four doubles are discarded, yet they must be read so that the next item of the
        // record starts at the right byte.
        for (int i = 0; i < 4; ++i)
            stream.ReadDoubleSwappedWords();
        return NoAutoDetect();
    default:
        DebugLog("Warning! stitchStrategy=%d in CStitchInterface::ReadCorrection()", int(strategy));
        recipe.stitchStrategy = sStitchRecipe::kNotDetected;
        return false;
    }
}
