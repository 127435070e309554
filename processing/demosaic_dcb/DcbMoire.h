#pragma once
// What the moire-assisted pass of CDcbInterpolation reads of the moire analysis of its crop.
// The moire code sits above this folder: it registers a factory that makes its analysis
// behind this interface; without one the pass does nothing.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <functional>
#include <memory>

class CDcbMoireAnalysis {
public:
    virtual ~CDcbMoireAnalysis() = default;
    /// Builds the moire mask and the chroma map of the crop; false (logged) when either is
    /// missing.
    virtual bool Prepare() = 0;
    /// Positions the analysis on an image row; false when the row lies beyond its grid.
    virtual bool PrepareRow(int32_t row) = 0;
    /// The mask value of the column's cell, 0 where there is no moire; elsewhere k1 = green /
    /// red and k2 = green / blue of the cell (negative where the analysis has no ratio).
    virtual int32_t GetChromaRatios(int32_t column, double& k1, double& k2) = 0;
};

/// What the analysis of a crop is made from.
struct sDcbMoireSetup {
    int32_t width = 0;   // the Bayer plane's samples a row
    int32_t height = 0;  // its rows
    const uint16_t* bayer = nullptr;
    int32_t left = 0;  // margins of the output in the plane
    int32_t top = 0;
    double gainScale = 1.0;
    double blackSD = 0;
    CXRect rect;
    int32_t level = 0;  // the moire level
};

using DcbMoireFactory = std::function<std::unique_ptr<CDcbMoireAnalysis>(const sDcbMoireSetup&)>;

/// Registers the factory of the moire analysis (an empty one removes it). Set once at start,
/// before any demosaic runs.
void SetDcbMoireFactory(DcbMoireFactory factory);
