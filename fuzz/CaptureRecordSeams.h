#pragma once
// The seam correction that the capture record fuzz target and its seeds register: a stitch
// recipe as its strategy and order bytes and four u32 values (18 bytes from record version
// 14 on), so that inputs reach the fields after the recipe.

#include "core/foundation/Stream.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/records/RecordServices.h"

struct sFuzzSeams : CStitchCorrectionService {
    bool SaveCorrection(CStream& stream, int32_t, const sStitchRecipe& recipe) override
    {
        stream.WriteUChar(recipe.stitchStrategy);
        stream.WriteUChar(recipe.polyOrder);
        for (double v : recipe.values)
            stream.WriteULong(uint32_t(int32_t(v)));
        return true;
    }
    bool ReadCorrection(int32_t version, int32_t, CStream& stream, sStitchRecipe& recipe, bool) override
    {
        recipe = sStitchRecipe();
        if (version <= 13)
            return true;
        recipe.stitchStrategy = stream.ReadUChar();
        recipe.polyOrder = stream.ReadUChar();
        for (double& v : recipe.values)
            v = int32_t(stream.ReadULong());
        return true;
    }
};
