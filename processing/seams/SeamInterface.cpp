/*
 * Corrects the seams between a sensor's separately read parts in the raw samples, and moves the
 * correction's parameters between the stored recipes and the objects that do the work. Run picks
 * one of two algorithms by sensor type or key. It then either hands a stored recipe to the
 * correction object through HandOver, or detects the seams and copies the result back with
 * RetrieveCorrection. HandOver and RetrieveCorrection mirror each other, so a change to how one
 * uses the recipe fields needs the same change in the other. CorrectImage comes last, once the
 * correction object has its parameters.
 */
#include "processing/seams/SeamInterface.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/SplitCorrection.h"
#include "processing/seams/StitchCorrection.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// A polynomial of order n has n + 1 coefficients, so this is the most a recipe can hold.
constexpr int32_t kMaxRecipeCoefs = MAXPOLYORDER + 1;

// Writes the four colour planes as separate raw dumps named by the prefix and the plane number,
// such as BefStitch0 to BefStitch3. A mosaic that is invalid or cannot be split is skipped
// silently, as this only serves diagnosis.
void DumpPlanes(uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase, const char* prefix)
{
    CMosaicImage mosaic(width, height, 1, 1, CGenImage::kWrap, raw, -1, bayerPhase);
    std::unique_ptr<CGenImage> planes[4];
    if (!mosaic.IsValid() || !mosaic.SplitChannels(planes))
        return;
    for (int32_t c = 0; c < 4; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%d", prefix, c);
        if (planes[c] != nullptr)
            planes[c]->DumpRaw(name);
    }
}

// A recipe polynomial from a fitted one: its order and at most three coefficients.
void ToRecipePoly(const sStitchModelFit& model, sRecipePoly& poly)
{
    // Starting from a fresh recipe polynomial keeps coefficients of an earlier one from surviving
    // behind a shorter new one.
    poly = sRecipePoly();
    // Clamped before narrowing to a byte: 300 is stored as 255, where a plain cast would give 44.
    // An order above MAXPOLYORDER is kept although its coefficients are cut off, and HandOver
    // recognises such a polynomial by that order and does not use it.
    poly.order = uint8_t(std::clamp(model.order, 0, 255));
    for (size_t j = 0; j < model.coef.size() && j < size_t(kMaxRecipeCoefs); ++j)
        poly.coef[j] = model.coef[j];
}

// The caller must have checked the order against MAXPOLYORDER first, because the recipe has no
// coefficients beyond it. The error and point count are 0 since no fit was made here.
sStitchModelFit FromRecipePoly(const sRecipePoly& poly)
{
    sStitchModelFit model;
    model.SetPolynomial(poly.order, poly.coef);
    model.mse = 0;
    model.nPoints = 0;
    return model;
}

// The sensor types for which SetBackSpecificParams adjusts the stitch detection; other types keep
// their settings.
bool IsTwoHalfBackSensor(int32_t ccdType)
{
    return ccdType == 8 || ccdType == 9 || ccdType == 11 || ccdType == 13;
}

}  // namespace

// Works on raw in place. True means the run went through, not that samples changed: a sensor
// without seams or a recipe that asks for no correction also gives true. False comes from a null
// buffer, correction switched off by key, or seams that cannot be detected. detected, when given,
// turns true only for a fresh detection whose recipe really describes the capture.
bool CSeamInterfaceService::Run(CStitchInterface& stitch, uint16_t* raw, int32_t width, int32_t height,
                                int32_t bayerPhase, const sStitchSensorValues& values, bool readStored,
                                bool* detected)
{
    if (detected != nullptr)
        *detected = false;
    if (raw == nullptr)
        return false;
    const int32_t type = values.sensorType;
    CRawImageFile* owner = stitch.GetOwner();
    const int32_t logLevel = seams::KeyInt("LogStitch", 0);
    const bool dump = seams::KeySet("DumpStitch");
    const bool stats = seams::KeySet("StatStitchBuffer");
    if (dump)
        DumpPlanes(raw, width, height, bayerPhase, "BefStitch");
    if (stats)
        LogSplitQuadrantStats(raw, width, height);

    // The choice made here fixes which correction class is built and which of the two recipes is
    // handed over below.
    const bool useSplit = seams::KeySet("ForceSplitAlg") || IsSensorType12Or14Or16(type);
    bool storedValid = false;
    // Both recipes are read so that the stitch object holds the pair, but only the one for the
    // chosen algorithm decides whether a detection can be skipped.
    if (readStored) {
        if (useSplit) {
            storedValid = stitch.ReadStoredSplit(owner, type, true);
            stitch.ReadStoredCorrection(owner, type, false);
        } else {
            storedValid = stitch.ReadStoredCorrection(owner, type, true);
            stitch.ReadStoredSplit(owner, type, false);
        }
    }
    const bool forceDetection = seams::KeySet("ForceStitchDetection");
    const bool mark = seams::KeySet("MarkStitch");
    // MarkStitch wins over the key that switches correction off, because marking needs the
    // correction object.
    if (seams::KeySet("NostitchCorrection") && !mark) {
        if (readStored)
            CStitchInterface::PrepareCorrectionforSaving(owner, &stitch.GetStitchRecipe());
        return false;
    }
    // Nothing to correct on this sensor counts as success. The stored recipes have been read by
    // then.
    if (!useSplit && !IsSplitSensorForStitch(type))
        return true;

    // Both classes take the same arguments and are used through CSplitBase from here on; code that
    // needs one of them casts back and must expect null for the other.
    std::unique_ptr<CSplitBase> correction;
    if (useSplit) {
        correction = std::make_unique<CSplitCorrection>(raw, width, height, bayerPhase,
                                                        values.blackStandardDeviations, values.temperature,
                                                        values.rawGain, values.blackLevel, type, mark);
    } else {
        correction = std::make_unique<CStitchCorrection>(raw, width, height, bayerPhase,
                                                         values.blackStandardDeviations, values.temperature,
                                                         values.rawGain, values.blackLevel, type, mark);
        // The stitch algorithm is in charge, so each group of a split recipe is set to no
        // correction and cannot describe a second one for the same image.
        if (stitch.HasSplitRecipe())
            std::fill(std::begin(stitch.GetSplitRecipe().strategy), std::end(stitch.GetSplitRecipe().strategy),
                      uint8_t(eNoCorrection));
    }

    // Keys that paint or replace samples make a run whose recipes are no capture's.
    bool painted = mark || seams::KeySet("forceFakeStitch") || seams::KeySet("TestHSplit") ||
                   seams::KeySet("testChanOfs");
    bool apply = false;
    // A stored recipe is used as it is, and detected stays false on this path.
    // ForceStitchDetection goes past it to a new detection.
    if (storedValid && !forceDetection) {
        apply = useSplit ? HandOver(stitch.GetSplitRecipe(), *correction, logLevel)
                         : HandOver(stitch.GetStitchRecipe(), *correction);
    } else {
        if (!correction->CanDetect()) {
            // Nothing was looked for: the recipes must keep asking for a detection.
            DebugLog("Error! CStitchInterface::ConditionallyApply() the seams of sensor %d (%d x %d) cannot be "
                     "detected: left uncorrected",
                     type, width, height);
            stitch.GetStitchRecipe() = sStitchRecipe();
            stitch.GetSplitRecipe() = sSplitRecipe();
            return false;
        }
        // Must come before Detect, since it changes limits and thresholds that belong to the
        // detection.
        SetBackSpecificParams(type, values.backModel, correction.get());
        apply = correction->Detect();
        // The recipes are filled even when Detect finds nothing to apply, so that a result of no
        // correction is recorded too.
        const bool retrieved = RetrieveCorrection(correction.get(), &stitch.GetStitchRecipe(),
                                                  &stitch.GetSplitRecipe());
        const auto* split = dynamic_cast<const CSplitCorrection*>(correction.get());
        // Detection itself may have painted a test pattern, so this can only be asked after
        // Detect. A painted run is neither reported as detected nor prepared for saving.
        painted = painted || (split != nullptr && split->fTestPatternPainted);
        if (detected != nullptr)
            *detected = retrieved && !painted;
        if (retrieved && readStored && !painted)
            CStitchInterface::PrepareCorrectionforSaving(owner, &stitch.GetStitchRecipe());
    }
    // Marking goes through CorrectImage as well, even when there is no correction to apply.
    if (apply || mark) {
        correction->CorrectImage();
        // A made-up step applied now is no recipe either.
        const auto* split = dynamic_cast<const CSplitCorrection*>(correction.get());
        if (split != nullptr && split->fTestPatternPainted && detected != nullptr)
            *detected = false;
        if (stats)
            LogSplitQuadrantStats(raw, width, height);
        if (dump)
            DumpPlanes(raw, width, height, bayerPhase, "AfterStitch");
    }
    return true;
}

// Loads a stored stitch recipe into the correction object and returns whether it should be
// applied. A correction of the other class gives false.
bool CSeamInterfaceService::HandOver(const sStitchRecipe& recipe, CSplitBase& correction)
{
    auto* stitch = dynamic_cast<CStitchCorrection*>(&correction);
    if (stitch == nullptr)
        return false;
    switch (recipe.stitchStrategy) {
    case eNoCorrection:
        return false;
    case eChannelOffset:
        stitch->fStitchStrategy = eChannelOffset;
        for (int32_t c = 0; c < 4; ++c) {
            // The recipe holds the full step between the two sides and the correction splits it
            // evenly: a stored 10 gives +5 on the left and -5 on the right. RetrieveCorrection
            // doubles the left half to get the 10 back.
            stitch->fChannelOffsetLeft[c] = recipe.values[c] / 2;
            stitch->fChannelOffsetRight[c] = -recipe.values[c] / 2;
        }
        return true;
    case eGlobalNOrder:
    case eYCorrection: {
        if (recipe.polyOrder > MAXPOLYORDER)
            return false;
        // The same values array that holds channel offsets for eChannelOffset holds polynomial
        // coefficients here. The strategy decides which of the two models receives them.
        sStitchModelFit& model = recipe.stitchStrategy == eGlobalNOrder ? stitch->fValueModel : stitch->fYModel;
        model.SetPolynomial(recipe.polyOrder, recipe.values);
        model.mse = 0;
        model.nPoints = 0;
        stitch->fStitchStrategy = recipe.stitchStrategy;
        return true;
    }
    case FORCE_RE_DETECTION:
        DebugLog("stitchStrategy %d in ConditionallyApply()", int(recipe.stitchStrategy));
        return true;
    default:
        DebugLog("Unknown stitchCorrection: %d in ConditionallyApply()", int(recipe.stitchStrategy));
        return false;
    }
}

// Loads a stored split recipe group by group, each group with its own strategy. What the last
// argument of SetSplitStrategy points to depends on that strategy: four offsets, one model or four
// models.
bool CSeamInterfaceService::HandOver(const sSplitRecipe& recipe, CSplitBase& correction, int32_t logLevel)
{
    auto* split = dynamic_cast<CSplitCorrection*>(&correction);
    if (split == nullptr)
        return false;
    bool apply = false;
    for (int32_t i = 0; i < sSplitRecipe::kGroups; ++i) {
        const int32_t strategy = recipe.strategy[i];
        switch (strategy) {
        case eNoCorrection:
            if (logLevel > 0)
                DebugLog("NoSplit found %d in CStitchInterface::ConditionallyApply()", i);
            break;
        case eChannelOffset: {
            // An offset is kept as the constant term of the channel's polynomial, as
            // RetrieveCorrection stored it.
            double offsets[4];
            for (int32_t j = 0; j < 4; ++j)
                offsets[j] = recipe.groups[i][j].coef[0];
            if (split->SetSplitStrategy(i, eChannelOffset, offsets))
                apply = true;
            break;
        }
        case eGlobalNOrder:
        case eYCorrection:
            // One polynomial serves all four channels in these strategies. RetrieveCorrection
            // writes it to each of the four slots, so reading slot 0 is enough.
            if (recipe.groups[i][0].order <= MAXPOLYORDER) {
                const sStitchModelFit model = FromRecipePoly(recipe.groups[i][0]);
                if (split->SetSplitStrategy(i, strategy, &model))
                    apply = true;
            }
            break;
        case eYChannel:
        case eChanPoly: {
            // Here each channel has its own polynomial, so four models are built, in the same
            // channel order as the recipe's slots.
            sStitchModelFit models[4];
            bool allOrders = true;
            for (int32_t j = 0; j < 4; ++j) {
                if (recipe.groups[i][j].order > MAXPOLYORDER) {
                    allOrders = false;
                    break;
                }
                models[j] = FromRecipePoly(recipe.groups[i][j]);
            }
            apply = split->SetSplitStrategy(i, strategy, models) || allOrders;
            break;
        }
        case FORCE_RE_DETECTION:
            DebugLog("splitStrategy %d in ConditionallyApply()", strategy);
            apply = true;
            break;
        default:
            DebugLog("Unknown splitStrategy: %d in ConditionallyApply()", strategy);
            break;
        }
    }
    return apply;
}

// Copies the parameters of a correction into the recipe of its kind; either recipe pointer may be
// null. For a split correction, false means that at least one group had a polynomial the recipe
// cannot hold, while the other groups are still filled in.
bool CSeamInterfaceService::RetrieveCorrection(const CSplitBase* correction, sStitchRecipe* stitchRecipe,
                                               sSplitRecipe* splitRecipe)
{
    if (correction == nullptr) {
        DebugLog("CStitchInterface::RetrieveCorrection() stitchCorrection=NULL");
        return false;
    }
    bool result = true;
    if (const auto* split = dynamic_cast<const CSplitCorrection*>(correction)) {
        if (splitRecipe != nullptr) {
            for (int32_t i = 0; i < sSplitRecipe::kGroups; ++i) {
                const int32_t strategy = split->GetSplitStrategy(i);
                splitRecipe->strategy[i] = uint8_t(std::clamp(strategy, 0, 255));
                sRecipePoly* polys = splitRecipe->groups[i];
                // Cleared before the strategy is looked at, so slots the strategy does not use, or
                // whose model is rejected, hold an empty polynomial rather than old values.
                for (int32_t j = 0; j < 4; ++j) {
                    polys[j] = sRecipePoly();
                    polys[j].order = 0;
                }
                switch (strategy) {
                case eChannelOffset:
                    for (int32_t j = 0; j < 4; ++j)
                        polys[j].coef[0] = split->fSplitChannelOffset[i][j];
                    break;
                case eGlobalNOrder: {
                    // Entries 0 to 3 of the model arrays belong to the single channels, and entry
                    // 4 is the model common to the group.
                    const sStitchModelFit& m = split->fSplitValueModel[i][4];
                    if (m.order > MAXPOLYORDER) {
                        DebugLog("Warning! model=%d pGlobalNOrderParams[%d].order=%d in "
                                 "CStitchInterface::RetrieveCorrection()",
                                 2, i, m.order);
                        result = false;
                        break;
                    }
                    for (int32_t j = 0; j < 4; ++j)
                        ToRecipePoly(m, polys[j]);
                    break;
                }
                // Unlike the global case above, an order beyond the limit is only logged and does
                // not make the result false. The oversized order stays in the recipe, and HandOver
                // then leaves that group out.
                case eYCorrection: {
                    const sStitchModelFit& m = split->fSplitYModel[i][4];
                    for (int32_t j = 0; j < 4; ++j) {
                        ToRecipePoly(m, polys[j]);
                        if (m.order > MAXPOLYORDER)
                            DebugLog("Warning! model=%d splitRecipe->poly[%d][%d].order=%d (MAXPOLYORDER=%d) in "
                                     "CStitchInterface::RetrieveCorrection()",
                                     3, i, j, m.order, MAXPOLYORDER);
                    }
                    break;
                }
                case eYChannel:
                case eChanPoly:
                    for (int32_t j = 0; j < 4; ++j) {
                        const sStitchModelFit& m =
                            strategy == eYChannel ? split->fSplitYModel[i][j] : split->fSplitValueModel[i][j];
                        // A channel without a usable polynomial makes the result false but does
                        // not stop the loop, so the remaining channels are still stored.
                        if (!m.HasPolynomial(MAXPOLYORDER)) {
                            result = false;
                            continue;
                        }
                        ToRecipePoly(m, polys[j]);
                    }
                    break;
                default:
                    break;
                }
            }
        }
        // The split pass has made the detection, so a stitch recipe still asking for one is set to
        // no correction. Left alone, it would go on asking.
        if (stitchRecipe != nullptr && stitchRecipe->stitchStrategy == FORCE_RE_DETECTION)
            *stitchRecipe = sStitchRecipe{eNoCorrection, 0, {0, 0, 0, 0}};
        return result;
    }
    const auto* s = dynamic_cast<const CStitchCorrection*>(correction);
    // For a stitch correction a missing recipe is no error: there is just nowhere to copy to.
    if (s == nullptr || stitchRecipe == nullptr)
        return s != nullptr;
    stitchRecipe->stitchStrategy = uint8_t(std::clamp(s->fStitchStrategy, 0, 255));
    switch (s->fStitchStrategy) {
    case eNoCorrection:
        return true;
    case eChannelOffset:
        // Only the left half is read, which relies on the right half being its negative. A left
        // offset of 5 is stored as 10.
        for (int32_t c = 0; c < 4; ++c)
            stitchRecipe->values[c] = 2 * s->fChannelOffsetLeft[c];
        return true;
    case eGlobalNOrder:
    case eYCorrection: {
        const sStitchModelFit& m = s->fStitchStrategy == eGlobalNOrder ? s->fValueModel : s->fYModel;
        if (m.order > MAXPOLYORDER)
            DebugLog("Warning! model=%d stitchRecipe.poly.order=%d (MAXPOLYORDER=%d) in "
                     "CStitchInterface::RetrieveCorrection()",
                     s->fStitchStrategy, m.order, MAXPOLYORDER);
        stitchRecipe->polyOrder = uint8_t(std::clamp(m.order, 0, 255));
        // Places without a coefficient are set to 0: a first-order model with coefficients 5 and
        // 0.5 gives 5, 0.5, 0, 0.
        for (int32_t j = 0; j < 4; ++j)
            stitchRecipe->values[j] = j < kMaxRecipeCoefs && size_t(j) < m.coef.size() ? m.coef[size_t(j)] : 0;
        return true;
    }
    default:
        DebugLog("Warning! stitchRecipe.stitchStrategy=%d in CStitchInterface::RetrieveCorrection()",
                 s->fStitchStrategy);
        return false;
    }
}

// Adjusts the detection for back models 50 to 52 with one of the four sensor types above. Other
// known models change nothing and give true, and model 0 counts as unknown and gives false. Run
// ignores the result, so a false here does not stop the detection.
bool CSeamInterfaceService::SetBackSpecificParams(int32_t ccdType, int32_t backModel, CSplitBase* correction)
{
    if (backModel >= 50 && backModel <= 52 && IsTwoHalfBackSensor(ccdType)) {
        // Null when the split algorithm was chosen, for instance because ForceSplitAlg is set;
        // these limits exist only on the stitch class.
        auto* stitch = dynamic_cast<CStitchCorrection*>(correction);
        if (stitch == nullptr) {
            DebugLog("Warning stitchCorrection=NULL in SetBackSpecificParams(%d)", ccdType);
            return false;
        }
        if (seams::KeySet("SplitUK")) {
            sStitchBackLimits limits;
            limits.limChan = 2048;
            limits.limLin = 4096;
            limits.limY = 805;
            stitch->SetBackLimits(limits);
        }
        // When the key is set, the threshold is left as the correction object already has it.
        if (!seams::KeySet("DiffmeandiffTHR"))
            stitch->fDiffMeanDiffThr = 32;
        return true;
    }
    if (backModel == 0) {
        DebugLog("Warning unknown BackModel in SetBackSpecificParams(%d)", ccdType);
        return false;
    }
    return true;
}

// Logs per channel and quadrant means, their differences across the middle lines and the number of
// odd samples. Run calls it before and after the correction, so a seam shows as a difference that
// should shrink from one log to the next. It only reads the buffer.
bool CSeamInterfaceService::LogSplitQuadrantStats(const uint16_t* buffer, int32_t width, int32_t height)
{
    if (buffer == nullptr || width < 2 || height < 2)
        return false;
    // The window keys are clamped to the image, so a value outside it cannot lead to reads beyond
    // the buffer. The middle lines stay at half the full size whatever the window is, because they
    // separate the quadrants.
    const int32_t left = std::clamp(seams::KeyInt("SplitLeft", 0), 0, width);
    const int32_t top = std::clamp(seams::KeyInt("SplitTop", 0), 0, height);
    const int32_t right = std::clamp(seams::KeyInt("SplitRight", width), 0, width);
    const int32_t bottom = std::clamp(seams::KeyInt("SplitBottom", height), 0, height);
    const int32_t midX = width / 2, midY = height / 2;
    static const char* const kChannels[4] = {"Red", "G1", "G2", "Blue"};
    static const char* const kQuadrants[4] = {"Topleft", "Topright", "Botleft", "Botright"};
    // stat[channel][quadrant]
    std::vector<std::unique_ptr<CStatMinMax<unsigned short>>> stat(16);
    int32_t odd[4][4] = {};
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t q = 0; q < 4; ++q)
            stat[size_t(4 * c + q)] =
                std::make_unique<CStatMinMax<unsigned short>>((std::string(kQuadrants[q]) + kChannels[c]).c_str());
    // Adds the samples of one rectangle to quadrant q. An empty or reversed rectangle, as when
    // SplitLeft lies past the middle, adds nothing.
    auto collect = [&](int32_t y0, int32_t y1, int32_t x0, int32_t x1, int32_t q) {
        // Whole 2 x 2 cells only: a cell's second row or column must still lie in the image.
        for (int32_t y = y0; y + 1 < height && y < y1; y += 2)
            for (int32_t x = x0; x + 1 < width && x < x1; x += 2)
                for (int32_t c = 0; c < 4; ++c) {
                    // The channel is the place within the 2 x 2 cell: c / 2 is the row and c % 2
                    // the column, so c = 2 is the first sample of the second row. The labels
                    // follow that place alone, as no Bayer phase is passed in. The 64-bit product
                    // keeps the index of a large image from overflowing.
                    const uint16_t v = buffer[int64_t(y + c / 2) * width + x + c % 2];
                    stat[size_t(4 * c + q)]->CollectStat(v);
                    odd[c][q] += v & 1;
                }
    };
    collect(top, midY, left, midX, 0);
    collect(top, midY, midX, right, 1);
    collect(midY, bottom, left, midX, 2);
    collect(midY, bottom, midX, right, 3);
    sStatValues s[4][4];
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t q = 0; q < 4; ++q)
            stat[size_t(4 * c + q)]->ComputeStat(s[c][q], false);
    // Mean of quadrant a minus mean of quadrant b in channel c. Pairs 0, 1 and 2, 3 compare left
    // with right; pairs 0, 2 and 1, 3 compare top with bottom.
    auto diff = [&](int32_t c, int32_t a, int32_t b) { return s[c][a].mean - s[c][b].mean; };
    DebugTrace("StatSplit top %d samples LR %g %g %g %g", s[3][0].nSamples, diff(0, 0, 1), diff(1, 0, 1),
               diff(2, 0, 1), diff(3, 0, 1));
    DebugTrace("StatSplit bot %d samples LR %g %g %g %g", s[0][2].nSamples, diff(0, 2, 3), diff(1, 2, 3),
               diff(2, 2, 3), diff(3, 2, 3));
    DebugTrace("StatSplit left %d samples topBot %g %g %g %g", s[3][0].nSamples, diff(0, 0, 2), diff(1, 0, 2),
               diff(2, 0, 2), diff(3, 0, 2));
    DebugTrace("StatSplit right %d samples topBot %g %g %g %g", s[3][1].nSamples, diff(0, 1, 3), diff(1, 1, 3),
               diff(2, 1, 3), diff(3, 1, 3));
    // Four groups, one a channel, each listing its quadrants in the order of kQuadrants. A buffer
    // holding only even values gives 0 throughout.
    DebugTrace("countOdd %d,%d,%d,%d   %d,%d,%d,%d   %d,%d,%d,%d   %d,%d,%d,%d", odd[0][0], odd[0][1], odd[0][2],
               odd[0][3], odd[1][0], odd[1][1], odd[1][2], odd[1][3], odd[2][0], odd[2][1], odd[2][2], odd[2][3],
               odd[3][0], odd[3][1], odd[3][2], odd[3][3]);
    for (int32_t c = 0; c < 4; ++c)
        DebugTrace("StatSplit %s quadrants %g %g %g %g", kChannels[c], s[c][0].mean, s[c][1].mean, s[c][2].mean,
                   s[c][3].mean);
    return true;
}
