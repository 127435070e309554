// The recipe operations of the raw file's seam interface: loading and checking the recipes
// stored with a raw file, handing a recipe to the capture info, and the recipe's stream form.

#include "core/rawimage/RawImageFileServices.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/StitchRecipeStream.h"

#include <cmath>

namespace {

// The largest correction a stored recipe may apply at value 0 and at value 1024.
constexpr double kStitchLimit = 128;
// The matching limit for the polynomials of a split seam, four times as wide as the stitch limit.
constexpr double kSplitLimit = 512;

// Tests a polynomial at two points only, 0 and 1024; values between them are not looked at. The
// order is checked first because both loops index coef by it.
bool PolyWithin(uint8_t order, const double* coef, double limit)
{
    if (order > MAXPOLYORDER)
        return false;
    for (int i = 0; i <= order; ++i)
        if (!std::isfinite(coef[i]))
            return false;
    // Evaluates from the highest coefficient down. With order 1 and coef {10, 0.1} the steps give
    // 0.1, then 0.1 * 1024 + 10 = 112.4, which passes a limit of 128; {10, 0.12} gives 132.88 and
    // fails. Finite coefficients can still overflow here, and the final comparison rejects that
    // too.
    double at1024 = 0;
    for (int i = order; i >= 0; --i)
        at1024 = at1024 * 1024 + coef[i];
    // Written so that a value that is not a number fails.
    return std::fabs(coef[0]) <= limit && std::fabs(at1024) <= limit;
}

// The stored reads return this when detection would be due, so with the debug key set they report
// true although the recipe still asks for detection.
bool NoAutoDetect()
{
    return IsDebugKeySet("NoAutoStitchDetect");
}

}  // namespace

// Creates the recipe on first request, so the reference is always usable; the interface keeps
// ownership and callers change the recipe in place.
sStitchRecipe& CStitchInterface::GetStitchRecipe()
{
    if (fStitchRecipe == nullptr)
        fStitchRecipe = std::make_unique<sStitchRecipe>();
    return *fStitchRecipe;
}

// The call itself creates a missing recipe. Code that must know whether one exists has to ask
// HasSplitRecipe() first.
sSplitRecipe& CStitchInterface::GetSplitRecipe()
{
    if (fSplitRecipe == nullptr)
        fSplitRecipe = std::make_unique<sSplitRecipe>();
    return *fSplitRecipe;
}

// The strategy decides how values is read: as separate channel offsets or as polynomial
// coefficients. A strategy without a case here is unusable.
bool CStitchInterface::IsStitchRecipeUsable(const sStitchRecipe& recipe)
{
    switch (recipe.stitchStrategy) {
    case eNoCorrection:
        return true;
    case eChannelOffset:
        // The negated comparison also rejects a value that is not a number, which a plain "greater
        // than" test would let through.
        for (double v : recipe.values)
            if (!(std::fabs(v) <= kStitchLimit))
                return false;
        return true;
    case eGlobalNOrder:
    case eYCorrection:
        return PolyWithin(recipe.polyOrder, recipe.values, kStitchLimit);
    default:
        return false;
    }
}

// The range check guards the index into groups. The seam's strategy is not looked at, so callers
// test it themselves.
bool CStitchInterface::IsSplitSeamUsable(const sSplitRecipe& recipe, int32_t seam)
{
    if (seam < 0 || seam >= sSplitRecipe::kGroups)
        return false;
    for (const sRecipePoly& poly : recipe.groups[seam])
        if (!PolyWithin(poly.order, poly.coef, kSplitLimit))
            return false;
    return true;
}

bool CStitchInterface::ReadStoredCorrection(CRawImageFile* file, int32_t ccdType, bool verbose)
{
    sStitchRecipe& recipe = GetStitchRecipe();
    // A type of -1 skips this shortcut, and the stored recipe is read.
    if (ccdType != -1 && !IsSplitSensor(ccdType)) {
        recipe.stitchStrategy = eNoCorrection;
        return true;
    }
    // Set before the checks, so that each early return below leaves a recipe that asks for
    // detection.
    recipe.stitchStrategy = FORCE_RE_DETECTION;
    if (file == nullptr)
        return false;
    std::shared_ptr<CRawCaptureInfo> info = file->GetRawCaptureInfo();
    if (info == nullptr)
        return false;
    sStitchRecipe stored;
    // The file's own recipe comes first; the one in the capture info is the fallback, and only
    // from info version 14 on.
    if (!file->GetStitchRecipe(stored)) {
        if (info->GetInfoVersion() < 14)
            return false;
        stored = info->GetStitchRecipe();
        if (stored.stitchStrategy == FORCE_RE_DETECTION)
            DebugLog("Warning! stitchStrategy %d in GetOldStitchRecipe()", int(stored.stitchStrategy));
    }
    const uint8_t strategy = stored.stitchStrategy;
    if (strategy == FORCE_RE_DETECTION) {
        if (verbose)
            DebugLog("Warning! stitchStrategy= FORCE_RE_DETECTION in CStitchInterface::ReadStoredCorrection()");
        recipe = stored;
        return NoAutoDetect();
    }
    // Relies on eYCorrection being the highest strategy accepted here. FORCE_RE_DETECTION has to
    // be handled before this test.
    if (strategy > eYCorrection) {
        if (verbose)
            DebugLog("Warning! stitchStrategy=%d in CStitchInterface::ReadStoredCorrection()", int(strategy));
        recipe = sStitchRecipe();
        return false;
    }
    if (!IsStitchRecipeUsable(stored)) {
        DebugLog("Warning! CStitchInterface::ReadStoredCorrection() stored model %d is out of its limits: detect again",
                 int(strategy));
        recipe = sStitchRecipe();
        return false;
    }
    recipe = stored;
    return true;
}

// Reads straight into the interface's own recipe and then judges it seam by seam, so one bad seam
// is marked for detection while the others stay usable.
bool CStitchInterface::ReadStoredSplit(CRawImageFile* file, int32_t ccdType, bool verbose)
{
    if (file == nullptr || !IsSplitSensor(ccdType))
        return false;
    if (file->GetRawCaptureInfo() == nullptr)
        return false;
    sSplitRecipe& recipe = GetSplitRecipe();
    if (!file->GetSplitRecipe(&recipe, false)) {
        if (verbose)
            DebugLog("Warning! GetSplitRecipe() failed in ReadStoredSplit()");
        // What the failed read left in place must not be applied.
        for (int32_t s = 0; s < sSplitRecipe::kGroups; ++s)
            if (recipe.strategy[s] != eNoCorrection && !IsSplitSeamUsable(recipe, s))
                recipe.strategy[s] = FORCE_RE_DETECTION;
        return NoAutoDetect();
    }
    // The loop goes on after a bad seam so that the later ones are checked as well; one bad seam
    // is enough for false.
    bool result = true;
    for (int32_t s = 0; s < sSplitRecipe::kGroups; ++s) {
        const uint8_t strategy = recipe.strategy[s];
        if (strategy == eNoCorrection)
            continue;
        if (strategy >= eChannelOffset && strategy <= eChanPoly) {
            if (!IsSplitSeamUsable(recipe, s)) {
                recipe.strategy[s] = FORCE_RE_DETECTION;
                result = false;
            }
            continue;
        }
        // A seam already marked for detection is logged only when verbose; an unknown strategy is
        // always logged.
        if (strategy != FORCE_RE_DETECTION || verbose)
            DebugLog("Warning! stitchStrategy=%d in CStitchInterface::ReadStoredSplit()", int(strategy));
        recipe.strategy[s] = FORCE_RE_DETECTION;
        result = false;
    }
    return result;
}

bool CStitchInterface::PrepareCorrectionforSaving(CRawImageFile* file, const sStitchRecipe* recipe)
{
    if (file == nullptr) {
        DebugLog("CStitchInterface::PrepareCorrectionforSaving() RawImageFile=NULL");
        return false;
    }
    std::shared_ptr<CRawCaptureInfo> info = file->GetRawCaptureInfo();
    if (info == nullptr)
        return false;
    // The capture info still gets a default recipe, replacing its earlier one, but the caller is
    // told false.
    if (recipe == nullptr) {
        DebugLog("Warning! stitchStrategy %d in SetOldStitchRecipe()", int(FORCE_RE_DETECTION));
        info->SetStitchRecipe(sStitchRecipe());
        return false;
    }
    // Only logged: a recipe that asks for detection is handed over like the others and counts as
    // success.
    if (recipe->stitchStrategy == FORCE_RE_DETECTION)
        DebugLog("Warning! stitchStrategy %d in SetOldStitchRecipe()", int(recipe->stitchStrategy));
    info->SetStitchRecipe(*recipe);
    return true;
}

bool CStitchInterface::SaveCorrection(CStream* stream, int32_t ccdType, sStitchRecipe& recipe)
{
    if (stream == nullptr) {
        DebugLog("stream NULL in CStitchInterface::SaveCorrection");
        return false;
    }
    return WriteStitchRecipe(*stream, ccdType, recipe);
}

bool CStitchInterface::ReadCorrection(int32_t recordVersion, int32_t ccdType, CStream* stream, sStitchRecipe& recipe,
                                      bool verbose)
{
    if (stream == nullptr) {
        // Without a stream the caller gets a default recipe. That is a success for records before
        // version 14, the same version bound ReadStoredCorrection uses.
        recipe = sStitchRecipe();
        if (recordVersion < 14)
            return true;
        DebugLog("stream NULL in CStitchInterface::ReadCorrection()");
        return false;
    }
    return ReadStitchRecipe(recordVersion, ccdType, *stream, recipe, verbose);
}
