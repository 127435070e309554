/*
 * Binds two stage names to factories, so that a filter can be built from a name and a set of
 * numeric arguments, with the defaults given here for missing numbers.
 */
#include "processing/lens/FringeStages.h"

#include "processing/core/StageTable.h"
#include "processing/lens/ColorFringeFilter.h"
#include "processing/lens/FalseColorFringeFilter.h"

void RegisterFringeStages()
{
    RegisterStageConstructor("CFalseColorFringeFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        // The casts drop any fraction of the amounts, while hue bounds and scale stay doubles.
        return std::make_shared<CFalseColorFringeFilter>(
            int32_t(args.GetNumber("purple", 0)), int32_t(args.GetNumber("green", 0)),
            args.GetNumber("lensByte", 0) != 0, args.fProgress, args.GetNumber("minPurple", 235),
            args.GetNumber("maxPurple", 345), args.GetNumber("minGreen", 60), args.GetNumber("maxGreen", 190),
            args.GetNumber("scale", 1.0));
    });
    RegisterStageConstructor("CColorFringeFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<CColorFringeFilter>(args.fProgress, args.GetNumber("scale", 1.0));
    });
}
