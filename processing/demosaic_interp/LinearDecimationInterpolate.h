#pragma once
// CLinearDecimationInterpolate: the fast, half-resolution interpolator of low-quality renders.
// Each 2 x 2 Bayer cell becomes one pixel of luminance and two colour differences, computed
// from the cell and a few neighbours; the half-size colour differences are cleaned by a 3 x 3
// median where that lowers them, smoothed by a recursive filter when a colour filter is asked
// for, and spread back to full size by pixel doubling.
//
// Every half-size plane lies in the bottom-right quadrant of the full plane of its kind, with
// the full plane's row length, so the object holds five full-size 16-bit planes and no more;
// the doubling fills the full plane from the top while its half plane is still being read.
// The planes are zero-filled blocks the thread keeps between objects (PlaneBlocks.h); a half-only
// object clears only what its passes read before they write it.
//
// Without a colour filter a cleaned half pixel depends on the cells of its 3 x 3 neighbourhood
// only, so StreamRows delivers them row by row from a few rows of mosaic, without the planes;
// the dispatcher converts them to RGB at half size and doubles the result.
//
// With vector code allowed and AVX2 present, the cells and the cleaning run eight and sixteen
// columns at a time (the cells sixteen where the processor has AVX-512); they give the scalar
// code's values to the bit.

#include "processing/demosaic_interp/BaseInterpolate.h"
#include "processing/demosaic_interp/PlaneBlocks.h"

#include <cstdint>
#include <functional>
#include <memory>

class CLinearDecimationInterpolate : public CBaseInterpolate {
public:
    template <class T>
    using tPlane = planeblocks::tPlane<T>;
    /// Fills the width samples of tile row y into row.
    using tMosaicRow = std::function<void(int32_t y, uint16_t* row)>;
    /// Receives cleaned half row i: luminance and the two differences, indexed by half column.
    using tHalfRow = std::function<void(int32_t i, const uint16_t* lum, const int16_t* cr, const int16_t* cb)>;

    /// width is the row length of the mosaic tiles given to Interpolate. Half the width and
    /// half the height are raised to multiples of 8; a zero half size allocates nothing and
    /// IsValid reports false.
    ///
    /// A half-only object (halfOnly) holds the half planes alone, each a quarter of a full
    /// plane with rows GetHalfRowLength() = half the rounded width apart: Interpolate leaves
    /// its result there and fills no full plane (the full-plane getters give the half planes).
    /// Its planes hold defined values only at the tile's half pixels.
    CLinearDecimationInterpolate(int32_t width, int32_t height, bool halfOnly = false);
    ~CLinearDecimationInterpolate() override;

    bool IsValid() override;
    /// Stores half the strength; 0 is no smoothing.
    void SetColorFilter(int32_t strength) override { fColorFilter = strength / 2; }
    /// A tile of width x height samples (both even, at most the constructor's), red at even
    /// columns of even rows.
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height) override;
    /// Interpolate of the tile whose rows mosaicRow fills as they are needed, each once and in
    /// order (the tile itself is never held): the same planes.
    void InterpolateRows(int32_t width, int32_t height, const tMosaicRow& mosaicRow);
    /// As an object made for tileWidth x tileHeight without colour filter: half rows
    /// [firstRow, endRow) at half columns [firstColumn, endColumn) of a width x height tile
    /// (both even, width at most tileWidth), as Interpolate followed by its doubling gives them at
    /// the full pixels GetMargin() or more inside the tile. They must lie that far in
    /// (2 <= firstRow, endRow <= height / 2 - 2, the same for the columns with width); false,
    /// with nothing delivered, when they do not. No plane is allocated.
    static bool StreamRows(int32_t tileWidth, int32_t tileHeight, int32_t width, int32_t height, int32_t firstRow,
                           int32_t endRow, int32_t firstColumn, int32_t endColumn, const tMosaicRow& mosaicRow,
                           const tHalfRow& halfRow);
    const uint16_t* GetLuminance() override { return fLuminance.get(); }
    /// A half-only object's result: half row i of the luminance at i * GetHalfRowLength()
    /// from GetHalfLuminance(). (An ordinary object's doubling writes over its half planes.)
    const uint16_t* GetHalfLuminance() const { return fHalfLum; }
    const int16_t* GetHalfChromaRed() const { return Smoothed() ? fHalfChromaRSmooth : fHalfChromaR; }
    const int16_t* GetHalfChromaBlue() const { return Smoothed() ? fHalfChromaBSmooth : fHalfChromaB; }
    /// GetRowLength(), or half the rounded width for a half-only object.
    int32_t GetHalfRowLength() const { return fHalfRowLength; }
    /// The smoothed differences while a colour filter is stored and fUnrefined is clear.
    const int16_t* GetChromaRed() override;
    const int16_t* GetChromaBlue() override;
    /// The margin without a colour filter.
    static constexpr int32_t kMargin = 4;
    /// kMargin without a colour filter, else min(filter, 40) + 8.
    int32_t GetMargin() override;
    /// Twice the rounded half width: above the tile width when half of it is not a multiple
    /// of 8.
    int32_t GetRowLength() override { return fRowLength; }

    tPlane<uint16_t> fLuminance;
    tPlane<int16_t> fChromaR;
    tPlane<int16_t> fChromaB;
    tPlane<int16_t> fChromaRSmooth;
    tPlane<int16_t> fChromaBSmooth;
    uint16_t* fHalfLum = nullptr;
    int16_t* fHalfChromaR = nullptr;
    int16_t* fHalfChromaB = nullptr;
    int16_t* fHalfChromaRSmooth = nullptr;
    int16_t* fHalfChromaBSmooth = nullptr;
    int32_t fFullWidth = 0;
    int32_t fColorFilter = 0;
    int32_t fRowLength = 0;
    int32_t fHalfRowLength = 0;
    int32_t fHalfWidth = 0;
    int32_t fHalfHeight = 0;

private:
    bool fHalfOnly = false;
    /// Whether a half-only object's differences beyond its first tile are cleared.
    bool fOutsideCleared = false;
    bool Smoothed() const { return !fUnrefined && fColorFilter != 0; }
    /// Checks a tile of w x 2 hh samples and clears what a half-only object must; false when
    /// the tile cannot be interpolated.
    bool Prepare(int32_t w, int32_t hh);
    void CellValues(const uint16_t* mosaic, int32_t n, int32_t hh, bool vector);
    /// The cells of hh half rows of n from tile rows rows(y) (asked for in order).
    template <class Rows>
    void CellRows(int32_t n, int32_t hh, bool vector, const Rows& rows);
    /// The cleaning, the smoothing and the doubling after the cells.
    void Finish(int32_t w, int32_t hh);
    void Clean();
    void CleanVector();
    void Double(int32_t w, int32_t hh);
};
