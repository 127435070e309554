/*
 * Fills the lens menus in their constructors: the fixed first choice goes in first, then entries
 * taken from the records that ManualLens finds. A null lookup adds no lens entries, so only the
 * fixed items remain. The forms without catalogue data delegate to the others with
 * GetCatalogueData().
 */
#include "app/VLensMenuHelper.h"

#include "app/MenuHelperPrivate.h"

#include "camera/catalogues/CatalogueData.h"
#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/Strings.h"

namespace {

constexpr int32_t kDisplayOrder[] = {10, 11, 0,  1,  2,  12, 13, 3,  14, 4,  5,  15, 6,  7,  8,  16, 9,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Checks the length only: a repeated index would still compile and leave another lens off the
// menu.
static_assert(std::size(kDisplayOrder) == kManualLensCount);

// Marks a number shown without a script; it is tested for below and not passed to
// MenuText::Script.
constexpr int32_t kMetricScript = -1;
constexpr int32_t kFeetScript = 18;   // unit 1
constexpr int32_t kOtherScript = 17;  // unit 0 and any other

const sLensTableEntry* ManualLens(const sCatalogueData& data, int32_t index)
{
    // The negative test must precede the cast, which would turn -1 into a huge index. An empty
    // slot also gives null.
    if (index < 0 || static_cast<size_t>(index) >= kManualLensCount || !data.manualLenses[static_cast<size_t>(index)])
        return nullptr;
    return &*data.manualLenses[static_cast<size_t>(index)];
}

std::string FirstChoiceText()
{
    return MenuText::Message("CameraAperture", 2);
}

}  // namespace

CVLensMenuHelper::CVLensMenuHelper(const sCatalogueData& data)
{
    AddItem(FirstChoiceText(), kNoLens);
    for (int32_t index : kDisplayOrder) {
        if (const sLensTableEntry* lens = ManualLens(data, index))
            AddItem(lens->name, static_cast<uint32_t>(index));
    }
}

CVLensMenuHelper::CVLensMenuHelper() : CVLensMenuHelper(GetCatalogueData()) {}

CVLensApertureMenuHelper::CVLensApertureMenuHelper(const sCatalogueData& data, int32_t lensIndex)
{
    AddItem(FirstChoiceText(), kNoAperture);
    const sLensTableEntry* lens = ManualLens(data, lensIndex);
    if (lens == nullptr)
        return;
    for (const sApertureText& row : GetLensApertureNames()) {
        const int32_t c = row.code;
        const bool widest = c == lens->largestAperture;
        // Codes divisible by 12 are whole stops, those with remainder 6 half stops. For a widest
        // code of 17 and a smallest of 48, 17 enters through the test above, and 18, 24, 30, 36,
        // 42 and 48 through this one.
        const bool stop = c > lens->largestAperture && c <= lens->smallestAperture && (c % 12 == 0 || c % 12 == 6);
        if (widest || stop)
            AddItem(row.text, static_cast<uint32_t>(c));
    }
}

CVLensApertureMenuHelper::CVLensApertureMenuHelper(int32_t lensIndex)
    : CVLensApertureMenuHelper(GetCatalogueData(), lensIndex)
{
}

CVLensDistanceMenuHelper::CVLensDistanceMenuHelper(const sCatalogueData& data, int32_t lensIndex, bool metric)
{
    AddItem(FirstChoiceText(), kMetricUnit);
    if (const sLensTableEntry* lens = ManualLens(data, lensIndex)) {
        // The scale ends at its first mark without a distance, or at its last slot when a
        // row fills every slot.
        for (const sDistanceMark& mark : lens->scale) {
            // The negated test also ends the scale at a NaN. It runs before the unit test, so an
            // end mark of either unit stops both menus.
            if (!(mark.distance > 0))
                break;
            if ((mark.unit == static_cast<int32_t>(kMetricUnit)) != metric)
                continue;
            const std::string number = FormatNumber(mark.distance, metric ? 2 : 1, true, false);
            const int32_t script = metric ? kMetricScript : mark.unit == 1 ? kFeetScript : kOtherScript;
            // Marks of one unit share one value, so the value tells the unit and not which mark
            // was chosen.
            AddItem(script == kMetricScript ? number : MenuText::Script(script, number),
                    static_cast<uint32_t>(mark.unit));
        }
    }
    AddItem(MenuText::Message("SpecialCharacters", 0), kMetricUnit);
}

CVLensDistanceMenuHelper::CVLensDistanceMenuHelper(int32_t lensIndex, bool metric)
    : CVLensDistanceMenuHelper(GetCatalogueData(), lensIndex, metric)
{
}
