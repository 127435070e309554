// CRawImageFile: the seam recipes of captures from sensors read out in two halves. The stitch
// recipe (maker-note tag 41) and the split recipe (tag 52) are stored as arrays of doubles;
// the seam correction finds them and this object only stores and returns them.
//
// Two kinds of stored recipe are known to be wrong and are read as "detect again" (strategy
// 25): rational recipes of host versions up to 2.6.999, which stored small integer values
// as bare fractions, and split recipes of host version 2.9.0 on sensors 12 and 14, until the
// directory's flag tells that the new detection was done.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <cmath>
#include <string_view>
#include <vector>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

/// The type code that stores rationals as RATIONAL, or SRATIONAL when a value is negative.
constexpr int32_t kTypeBySign = 7;
// Marker written in place of a strategy. ReadRecipeTag puts it into the value array, so the
// getters meet it as if the file itself had stored it.
constexpr double kRedetect = sStitchRecipe::kNotDetected;
// Room for the longest recipe GetStitchRecipe accepts without loss, which is five values
// (strategy, order and three coefficients, or strategy and four offsets), with one to spare.
constexpr uint32_t kStitchValues = 6;
// One strategy followed by four sub-blocks of four values (order and three coefficients): 1 + 4 *
// 4 = 17.
constexpr uint32_t kSplitGroupValues = 17;
constexpr uint32_t kSplitValues = sSplitRecipe::kGroups * kSplitGroupValues;
/// The last version that stored invalid rational recipes: 2.6.999.
constexpr int64_t kLastInvalidRationalVersion = 2006999;
// 2.9.0 in the form ParseHostVersion returns: 2 * 1000000 + 9 * 1000 + 0.
constexpr int64_t kSplitBugVersion = 2009000;

int32_t Rounded(double v)
{
    // Converting NaN, an infinity or a value outside int32_t would give no defined result. The -1
    // returned instead is neither a handled strategy nor an accepted polynomial order.
    if (!std::isfinite(v) || v > 2147483647.0 || v < -2147483648.0)
        return -1;
    return int32_t(std::lround(v));
}

/// Sensors whose split recipe version 2.9.0 stored wrongly.
bool IsSplitBugSensor(int32_t type) { return type == 12 || type == 14; }

}  // namespace

// Packs "major.minor.patch" into one number that can be compared with < and ==: "2.6.999" gives
// 2006999 and "2.9" gives 2009000. A result of -1 means no usable version, and callers then apply
// no repair.
int64_t CRawImageFile::ParseHostVersion(const std::string& text)
{
    // This program's own version text ends in " Linux"; its numbers are of another line of
    // versions, so none of the old versions' repairs applies to its files.
    static constexpr std::string_view kOwnSuffix = " Linux";
    if (text.size() >= kOwnSuffix.size() && text.compare(text.size() - kOwnSuffix.size(), kOwnSuffix.size(), kOwnSuffix) == 0)
        return -1;
    // Parts that the text leaves out stay 0, so "2.9" and "2.9.0" compare equal.
    int64_t numbers[3] = {0, 0, 0};
    int dots = 0;
    for (char c : text) {
        if (c == '.') {
            if (++dots > 2)
                return -1;
            continue;
        }
        // The first other character ends the version but keeps what was read, so "2.9.0 beta"
        // still gives 2009000.
        if (c < '0' || c > '9')
            break;
        int64_t& n = numbers[dots];
        n = n * 10 + (c - '0');
        // A number too large for its place cannot be a version; it must not wrap into one.
        if (n > 999999)
            return -1;
    }
    // A bare number or a text that starts with a letter has no dot before the scan stops, and is
    // not taken for a version.
    if (dots == 0)
        return -1;
    return numbers[0] * 1000000 + numbers[1] * 1000 + numbers[2];
}

// Reads a recipe tag and replaces values known to be wrong by the marker for a new detection. On
// entry count is the capacity of values, on return the number of values that hold. The array needs
// room for one marker per group, even when the tag itself is shorter.
bool CRawImageFile::ReadRecipeTag(int32_t slot, uint32_t tag, double* values, uint32_t& count)
{
    if (fRawIFDs == nullptr || values == nullptr || count == 0)
        return false;
    const bool read = fRawIFDs->GetMultiDoubleTag(slot, tag, values, &count);
    // A lone value is just a strategy and has no coefficients to check.
    if (!read || count <= 1)
        return read;

    // The array is seen as groups of groupLength values, and the check begins at position start of
    // each group. A stitch recipe is one group; a full split recipe of 51 values gives three
    // groups of 17.
    uint32_t start = 1, groups = 1, groupLength = count;
    if (tag == kStitchStrategyMaker && Rounded(values[0]) == 1) {
        start = 2;
    } else if (tag == kSplitStrategyMaker) {
        start = 2;
        groups = sSplitRecipe::kGroups;
        groupLength = count / groups;
    }
    // Shortens the recipe to one marker per group: a split recipe becomes {25, 25, 25} with count
    // 3, the form GetSplitRecipe recognises, and a stitch recipe becomes {25} with count 1.
    auto redetect = [&] {
        for (uint32_t g = 0; g < groups; ++g)
            values[g] = kRedetect;
        count = groups;
    };

    // Without source info the version is unknown, and -1 keeps the range test below from matching.
    const int64_t version = fSourceInfo != nullptr ? ParseHostVersion(fSourceInfo->GetHostRevision()) : -1;
    if (version >= 0 && version <= kLastInvalidRationalVersion) {
        // The doubles read above no longer show how a value was written, since 7/1 and 700/100 are
        // equal. The check therefore goes back to the entry's own numerators and denominators.
        const CRawTiffTag* entry = fRawIFDs->GetTag(slot, tag);
        if (entry == nullptr)
            return false;
        // The stored words, read as (numerator, denominator) pairs whatever the type says.
        bool isSigned = false;
        std::vector<int64_t> words;
        if (entry->type == kTypeRational || entry->type == kTypeSRational) {
            isSigned = entry->type == kTypeSRational;
            for (uint32_t i = 0; i < entry->count; ++i) {
                int64_t num = 0, den = 0;
                entry->GetRationalAt(i, num, den);
                words.push_back(num);
                words.push_back(den);
            }
        } else if (entry->type == kTypeLong || entry->type == kTypeSLong) {
            isSigned = entry->type == kTypeSLong;
            std::vector<int32_t> ints(entry->count);
            uint32_t n = entry->count;
            if (n > 0 && !fRawIFDs->GetMultiIntegerTag(slot, tag, ints.data(), &n))
                return false;
            // An unsigned word above 2147483647 arrives as a negative int32_t; the step through
            // uint32_t restores it before it is widened.
            for (uint32_t i = 0; i < n; ++i)
                words.push_back(isSigned ? int64_t(ints[i]) : int64_t(uint32_t(ints[i])));
        } else {
            // Other types hold no fractions, so the values stand as they were read.
            return true;
        }
        const uint64_t pairs = words.size() / 2;
        for (uint32_t g = 0; g < groups; ++g) {
            for (uint32_t j = start; j < groupLength; ++j) {
                const uint64_t p = uint64_t(g) * groupLength + j;
                // Integer words make only half as many pairs as there are entries, so the tag can
                // run out of pairs before the groups end.
                if (p >= pairs)
                    break;
                const int64_t num = words[2 * p], den = words[2 * p + 1];
                const bool smallNumerator = isSigned ? (num >= -10 && num <= 10) : (num >= 0 && num <= 10);
                // A bare fraction has a denominator of 0 to 2 and a numerator of at most 10 in
                // size: 7/1 matches, 700/100 does not. One match is enough to give up the whole
                // recipe, not just its group.
                if (den >= 0 && den <= 2 && smallNumerator) {
                    redetect();
                    return true;
                }
            }
        }
        return true;
    }
    if (Has290SplitBug())
        redetect();
    return true;
}

bool CRawImageFile::GetStitchRecipe(sStitchRecipe& recipe) { return GetStitchRecipe(recipe, nullptr); }

// Fills recipe from the stitch tag, unless the sensor type already shows that there is no seam.
// False means that the recipe is missing or incomplete; recipe may then be partly filled and must
// not be applied.
bool CRawImageFile::GetStitchRecipe(sStitchRecipe& recipe, const sRawDescription* description)
{
    recipe = sStitchRecipe();
    int32_t sensorType = 0;
    bool known = false;
    // A description takes precedence over the file's capture info. If it is given but no service
    // can read it, the sensor stays unknown and the tag decides alone.
    if (description != nullptr) {
        auto service = GetRawDescriptionService();
        if (service != nullptr) {
            sensorType = service->GetFrameValues(*description).sensorType;
            known = true;
        }
    } else if (fRawCaptureInfo != nullptr) {
        sensorType = GetCCDType();
        known = true;
    }
    if (known) {
        if (sensorType < 1)
            DebugLog("ccdType = %d in CRawImageFile::GetStitchRecipe()", sensorType);
        // Strategy 0 is a complete answer for a sensor without seams, so the tag is not read at
        // all.
        if (!IsSplitSensor(sensorType)) {
            recipe.stitchStrategy = 0;
            return fRawIFDs != nullptr;
        }
    }
    double values[kStitchValues] = {};
    uint32_t count = kStitchValues;
    if (fRawIFDs == nullptr || !ReadRecipeTag(kMakerNoteIfd, kStitchStrategyMaker, values, count)) {
        recipe.stitchStrategy = sStitchRecipe::kNotDetected;
        return false;
    }
    const int32_t strategy = Rounded(values[0]);
    recipe.stitchStrategy = uint8_t(strategy);
    // Neither strategy has values behind it, so a tag holding just this one number is complete.
    if (strategy == 0 || strategy == sStitchRecipe::kNotDetected)
        return true;
    // Strategy 1 is followed by four plain values without an order, hence at least five in all.
    if (strategy == 1) {
        if (count < 5)
            return false;
        for (int i = 0; i < 4; ++i)
            recipe.values[i] = values[1 + i];
        return true;
    }
    // The remaining strategies store the order second and then the coefficients, and even order 0
    // has one coefficient.
    if (count < 3)
        return false;
    const int32_t order = Rounded(values[1]);
    recipe.polyOrder = uint8_t(order);
    recipe.values[0] = values[2];
    // A coefficient is taken over only when it is both stored and within the order; the others
    // keep the value of a fresh recipe.
    if (count > 3 && order >= 1)
        recipe.values[1] = values[3];
    if (count > 4 && order >= 2)
        recipe.values[2] = values[4];
    // Order n has n + 1 coefficients behind the strategy and the order, so n + 3 values are
    // needed: order 2 needs 5.
    return order >= 0 && int64_t(count) >= int64_t(order) + 3;
}

// Writes the layout GetStitchRecipe reads. Strategy 2 with order 1, for example, becomes {2, 1,
// c0, c1}, which is the order + 3 values the getter asks for.
bool CRawImageFile::SetStitchRecipe(const sStitchRecipe& recipe)
{
    std::vector<double> stored;
    const int32_t strategy = recipe.stitchStrategy;
    if (strategy == 0) {
        stored.assign(5, 0);
    } else if (strategy == 1) {
        stored = {1, recipe.values[0], recipe.values[1], recipe.values[2], recipe.values[3]};
    } else if (strategy == 2 || strategy == 3) {
        stored = {double(strategy), double(recipe.polyOrder), recipe.values[0]};
        if (recipe.polyOrder >= 1)
            stored.push_back(recipe.values[1]);
        if (recipe.polyOrder >= 2)
            stored.push_back(recipe.values[2]);
    } else {
        // Any other strategy, "not detected" among them, is stored as a single number without
        // values.
        stored = {double(strategy)};
    }
    if (strategy == sStitchRecipe::kNotDetected)
        DebugLog("CRawImageFile::SetStitchRecipe() stitchStrategy=FORCE_RE_DETECTION!");
    else if (strategy > 3)
        DebugLog("CRawImageFile::SetStitchRecipe() stitchStrategy=%d!", strategy);
    if (fRawIFDs == nullptr) {
        DebugLog("CRawImageFile::SetStitchRecipe() fRawIFDs NULL");
        return false;
    }
    if (!fRawIFDs->SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, stored.data(), uint32_t(stored.size()),
                                     kTypeBySign)) {
        DebugLog("CRawImageFile::SetStitchRecipe() fRawIFDs->SetMultiDoubleTag(kStitchStrategyMaker) returned false!");
        return false;
    }
    // The stored rationals only approximate the values: show where they moved.
    double back[kStitchValues] = {};
    uint32_t backCount = kStitchValues;
    // The result is not tested; a failed or short read shows up in the count or in the differences
    // logged below.
    fRawIFDs->GetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, back, &backCount);
    if (backCount != stored.size())
        DebugLog("CRawImageFile::SetStitchRecipe() srLen2=%d srLen=%d", int32_t(backCount), int32_t(stored.size()));
    for (uint32_t i = 0; i < std::min<uint32_t>(backCount, uint32_t(stored.size())); ++i) {
        // A difference is logged only and does not make the call fail, because the tag is already
        // written.
        if (std::fabs(back[i] - stored[i]) > 0.01)
            DebugLog("CRawImageFile::SetStitchRecipe() sr2[%d]=%g sr[%d]=%g", int32_t(i), back[i], int32_t(i),
                     stored[i]);
    }
    return true;
}

// Decodes the split tag group by group. With false, the groups before the one that stopped the
// decoding are filled, and those after it keep the values of a fresh recipe.
bool CRawImageFile::GetSplitRecipe(sSplitRecipe* recipe, bool flag)
{
    if (recipe == nullptr)
        return false;
    *recipe = sSplitRecipe();
    // The flag asks for the sensor check even without capture info. With neither of them the tag
    // is read whatever the sensor.
    if ((flag || fRawCaptureInfo != nullptr) && !IsSplitSensor(GetCCDType())) {
        for (uint8_t& s : recipe->strategy)
            s = 0;
        return fRawIFDs != nullptr;
    }
    double values[kSplitValues] = {};
    uint32_t count = kSplitValues;
    if (fRawIFDs == nullptr || !ReadRecipeTag(kMakerNoteIfd, kSplitStrategyMaker, values, count))
        return false;
    // Three markers are what ReadRecipeTag leaves after giving up a split recipe, so this short
    // count deserves no warning.
    const bool allRedetect =
        count == sSplitRecipe::kGroups && Rounded(values[0]) == 25 && Rounded(values[1]) == 25 && Rounded(values[2]) == 25;
    if (count != kSplitValues && !allRedetect)
        DebugLog("Warning! GetSplitRecipe(): splitLen=%d srLen=%d", int32_t(kSplitValues), int32_t(count));

    // The index moves on by 17 for each decoded group, either in one step for strategy 0 or as 1 +
    // 4 * 4, so that the next group starts at its strategy.
    uint32_t index = 0;
    for (int g = 0; g < sSplitRecipe::kGroups; ++g) {
        if (index >= count)
            return false;
        const int32_t strategy = Rounded(values[index]);
        recipe->strategy[g] = uint8_t(strategy);
        if (strategy == 0) {
            index += kSplitGroupValues;
            continue;
        }
        if (strategy < 1 || strategy > 5)
            return false;  // 25 and unknown strategies: the group's sub-blocks stay unused
        ++index;
        for (int b = 0; b < sSplitRecipe::kSubBlocks; ++b, index += 4) {
            // A sub-block cut off by the end of the tag makes its whole group "not detected", so
            // that no group is used with some of its polynomials missing.
            if (index + 4 > count) {
                recipe->strategy[g] = sStitchRecipe::kNotDetected;
                return false;
            }
            const int32_t n = Rounded(values[index]);
            sSplitRecipe::sSubBlock& block = recipe->groups[g][b];
            // The order sets how many coefficients are copied. Above 2 the loop would run past the
            // three of this sub-block into the next one.
            if (n < 0 || n > 2) {
                recipe->strategy[g] = sStitchRecipe::kNotDetected;
                return false;
            }
            block.order = uint8_t(n);
            for (int c = 0; c <= n; ++c)
                block.coef[c] = values[index + 1 + uint32_t(c)];
        }
    }
    return true;
}

// Stores the groups one after another. With strategies 0 to 5 or "not detected" each takes 17
// values, which keeps the fixed spacing that GetSplitRecipe and Has290SplitBug rely on.
bool CRawImageFile::SetSplitRecipe(const sSplitRecipe& recipe)
{
    if (fRawIFDs == nullptr)
        return false;
    std::vector<double> stored;
    for (int g = 0; g < sSplitRecipe::kGroups; ++g) {
        const int32_t strategy = recipe.strategy[g];
        stored.push_back(strategy);
        if (strategy == 0 || strategy == sStitchRecipe::kNotDetected) {
            // Groups without polynomials are padded to full length. "Not detected" gets the order
            // -1, which no valid sub-block has; this negative value also makes the tag a signed
            // one.
            for (int b = 0; b < sSplitRecipe::kSubBlocks; ++b)
                stored.insert(stored.end(), {strategy == 0 ? 0.0 : -1.0, 0.0, 0.0, 0.0});
        } else if (strategy >= 1 && strategy <= 5) {
            for (const sSplitRecipe::sSubBlock& block : recipe.groups[g])
                stored.insert(stored.end(), {double(block.order), block.coef[0], block.coef[1], block.coef[2]});
        }
    }
    return fRawIFDs->SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, stored.data(), uint32_t(stored.size()),
                                       kTypeBySign);
}

// Tells whether the stored split recipe must be detected again. The tests on data in memory come
// first, so the file is opened only for a recipe that is really affected.
bool CRawImageFile::Has290SplitBug()
{
    if (fSourceInfo == nullptr || fRawCaptureInfo == nullptr || fRawIFDs == nullptr ||
        !IsSplitBugSensor(GetCCDType()))
        return false;
    double values[255] = {};
    uint32_t count = 255;
    // Reads the tag directly: ReadRecipeTag calls this method and would recurse without end.
    if (!fRawIFDs->GetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, values, &count) || count < 7)
        return false;
    if (ParseHostVersion(fSourceInfo->GetHostRevision()) != kSplitBugVersion)
        return false;
    bool marked = false;
    for (uint32_t group = 0; group < 3 * kSplitGroupValues && group + 1 < count && !marked; group += kSplitGroupValues) {
        if (Rounded(values[group]) != 2)
            continue;
        // Positions 1, 5, 9 and 13 of a group hold the orders of its four sub-blocks. A group of
        // strategy 2 with any order other than 0 marks the recipe.
        for (uint32_t sub = 1; sub <= 13 && !marked; sub += 4) {
            if (group + sub < count && Rounded(values[group + sub]) != 0)
                marked = true;
        }
    }
    if (!marked)
        return false;
    const bool log = IsDebugKeySet("LogStitch");
    // The flag only needs reading: a read-only open works on write-protected cards too.
    CTempOpen open(this, true);
    // Without the directory the flag cannot be read, and the detection is taken as not yet done.
    if (fImageFileDirectory == nullptr) {
        if (log)
            DebugLog("Attempting to fix 2.9.0 Split Bug (fImageFileDirectory NULL)");
        return true;
    }
    if (fImageFileDirectory->GetSplitRedetectionFlag()) {
        if (log)
            DebugLog("2.9.0 Split Bug already Fixed");
        return false;
    }
    if (log)
        DebugLog("Attempting to fix 2.9.0 Split Bug...");
    return true;
}

// The flag lives in the first directory, which a closed file does not hold: both open the
// file for their own duration, so that the flag is read from and written to the file.
bool CRawImageFile::IsSplitBugFixDone()
{
    CTempOpen open(this, true);
    return fImageFileDirectory != nullptr && fImageFileDirectory->GetSplitRedetectionFlag();
}

// Once the flag is set, Has290SplitBug lets the stored split recipe through again. Set it only
// after the newly detected recipe has been stored; false brings the repeated detection back.
void CRawImageFile::SetSplitBugFixDone(bool done)
{
    const bool log = IsDebugKeySet("logStitch");
    CTempOpen open(this, false);
    if (fImageFileDirectory == nullptr) {
        if (log)
            DebugLog("fImageFileDirectory NULL Set290SplitBugFixRedetectionDone()");
        return;
    }
    if (log)
        DebugLog("Marking 290 Split Bug Fix Redetection as Done");
    fImageFileDirectory->SetSplitRedetectionFlag(done);
}
