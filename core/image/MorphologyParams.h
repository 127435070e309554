#pragma once
// sMorphologyParams: the parameters of the morphology steps that grow, close and erode masks
// (the highlight recoverer's closing, the moire mask's object growth, the correlation
// demosaic). Each caller builds one with the defaults on its stack; the fields keep their
// order, and the grade table holds the flat-texture limits by the number of labelled cells
// around a candidate (0 .. 8).

#include <cstdint>

struct sMorphologyParams {
    /// The defaults; reads the debug key "DumpMorp".
    sMorphologyParams();
    ~sMorphologyParams() {}

    /// Labelled neighbours (of the nine cells around a candidate) from which a cell that
    /// fails most range tests may still grow.
    int32_t fFullNeighbourCount = 8;
    int32_t fCloseNeighbourCount = 6;
    double fCvLimit = 0.04;
    /// Flat texture: the largest coefficient of variation below which a cell is flat.
    double fFlatCvLimit = 0.025;
    /// Texture term: clamp(fTextureFactor * cv sum - fTextureOffset, -2, 2).
    double fTextureFactor = 8.0;
    double fTextureOffset = 2.0;
    /// Above this texture level, or this green-pair spread, the object distance is used.
    double fTextureLevel = 0.3;
    double fGreenSpreadLevel = 0.045;
    /// Distance term: fDistanceBase - fDistanceWeight * distance.
    double fDistanceWeight = 6.0;
    double fDistanceUnit = 1.0;
    double fDistanceBase = 4.0;
    double fBonusWeight = 2.0;
    double fBonusUnit = 1.0;
    /// A candidate whose score exceeds this grows.
    double fAcceptScore = 2.0;
    /// Flat texture limit on the sum of the coefficients of variation, by grade 0 .. 7; the
    /// grade-8 limit is fFlatSumLimit8.
    double fFlatSumLimit[8] = {-1.0, 0.42, 0.36, 0.3, 0.15, 0.09, 0.06, 0.03};
    int64_t fFlatSumLimit8 = 0;
    bool DumpMorp = false;

    /// The flat-texture limit for a grade. Grade 9 (and anything outside 0 .. 8) takes the
    /// grade-0 limit, which rejects the candidate: the table stops at 8.
    double FlatSumLimit(int32_t grade) const
    {
        if (grade == 8)
            return double(fFlatSumLimit8);
        if (grade < 0 || grade > 8)
            grade = 0;
        return fFlatSumLimit[grade];
    }
};
