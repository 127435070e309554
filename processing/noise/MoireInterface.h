#pragma once
// CMoireInterface: the moire machinery of one demosaic run. Over a Bayer crop (and, when
// there is one, the demosaiced RGB crop of the same area, offset by the crop's extra margin)
// it neutralises the Bayer data with the white-balance gains, asks the mask generator for the
// moire mask and adds a user map to it, builds the chroma grid (local G/R and G/B of the
// moire-free colour) and recolours the masked RGB pixels from those ratios. Per-pixel users
// (the DCB pass) read the ratios through PrepareRow and GetChromaRatios; the mask tasks get
// the mask alone written into a 16-bit map of the whole image (CreateMaskOnly).
//
// The Bayer, RGB and map buffers belong to the caller. The Bayer crop is neutralised in
// place: the caller hands over a crop it has already demosaiced and no longer reads.

#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CBayerGridMap;
class CGenImage;
class CMoireMaskGenerator;
class CMosaicImage;
class CTaskQueues;

class CMoireInterface {
public:
    /// A stage's interface: no geometry yet. A generator is made only for suppression > 0.
    /// Reads "LogMoire", "ValidMoireMaskThr" and "MoireSimd".
    CMoireInterface(const CVector3& gains, int32_t suppression, CTaskQueues* progress, int32_t taskNumber,
                    double intensityScale, double blackSD, double mapScale);
    /// An interface over a Bayer buffer of width x height samples whose RGB pixel (0, 0) is
    /// Bayer (xMargin, yMargin). The generator's crop starts as the whole buffer; negative
    /// left or top edges of crop move one of its edges, by rotation (0, 90, 180, 270).
    CMoireInterface(int32_t width, int32_t height, uint16_t* bayer, int32_t xMargin, int32_t yMargin,
                    double intensityScale, double blackSD, const CXRect& crop, int32_t rotation,
                    const CVector3& gains, int32_t suppression, uint16_t* rgb);
    ~CMoireInterface();
    CMoireInterface(const CMoireInterface&) = delete;
    CMoireInterface& operator=(const CMoireInterface&) = delete;

    /// The margin the moire stage adds around its output: 24 for strengths 0 .. 4, 36 for 5,
    /// 16 otherwise (logged), plus 6 for a colour-noise radius of 2 .. 4, else the radius
    /// made even. "MoireMargin" replaces the result.
    static int32_t GetExtraMargin(int32_t strength, int32_t colorNoiseRadius);
    /// Multiplies the Bayer samples by their site's gain, clamped to 0 .. 65535, when any gain
    /// lies outside [0.99, 1.1]; true when it did.
    bool NeutraliseBayer();

    /// Mask, grid map and chroma of the Bayer crop source (its samples at bayer, rowSamples a
    /// row) for the RGB crop output (at rgb, rgbRowSamples a row), RGB pixel (0, 0) being
    /// Bayer (xOffset, yOffset). The map (int16 over the whole image of mapWidth x mapHeight,
    /// read at output's coordinates; -1 x -1 adds nothing) is added to the mask. With bayer ==
    /// rgb (the DCB pass gives both null) the constructor's geometry stays. True when a mask
    /// was made and has its chroma; false (logged) for crops smaller than twice their margin,
    /// a map smaller than mapWidth x mapHeight, no mask or no chroma.
    bool CreateMaskAndChroma(const std::vector<int16_t>* map, uint16_t* bayer, const CXRect& source,
                             int32_t rowSamples, uint16_t* rgb, const CXRect& output, int32_t rgbRowSamples,
                             int32_t xOffset, int32_t yOffset, int32_t mapWidth, int32_t mapHeight);
    /// The same with a float map covering source row by row (empty: no map; another size is
    /// refused, logged).
    bool CreateMaskAndChroma(const std::vector<float>* map, uint16_t* bayer, const CXRect& source, int32_t rowSamples,
                             uint16_t* rgb, const CXRect& output, int32_t rgbRowSamples, int32_t xOffset,
                             int32_t yOffset);

    /// A new 0/255 mask of sub-sized cells over the Bayer crop: 255 where the map value (int16
    /// form: times fMapScale, read at the output coordinates, only right of and below the
    /// offsets) plus old cell x suppression / 255 is positive. Reads outside the map give 0.
    std::unique_ptr<CGenImage> AddMapToMask(const CGenImage* oldMask, const std::vector<int16_t>& map,
                                            int32_t mapWidth, int32_t mapHeight, const CXRect& output,
                                            int32_t sub) const;
    std::unique_ptr<CGenImage> AddMapToMask(const CGenImage* oldMask, const std::vector<float>& map,
                                            int32_t sub) const;

    /// Writes the mask of the Bayer crop source (output crop output, offsets as above) into
    /// the caller's map of (imageWidth / outSub) x (imageHeight / outSub) values; only rows
    /// [ownTop, ownBottom) of the image are written (all when ownBottom <= ownTop), so a band
    /// never writes the rows its neighbour owns. False without map or generator, on cancel,
    /// when no mask was made or the map is too small.
    bool CreateMaskOnly(std::vector<int16_t>* map, int32_t outSub, uint16_t* bayer, const CXRect& source,
                        int32_t rowSamples, const CXRect& output, int32_t xOffset, int32_t yOffset,
                        int32_t imageWidth, int32_t imageHeight, int32_t ownTop = 0, int32_t ownBottom = 0);
    /// The writer of CreateMaskOnly: non-zero values trunc(mask x suppression x fMapScale)
    /// stored as their low 16 bits, zero leaving the map value. False when the map holds fewer
    /// than W' x H' values or on cancel.
    bool WriteMaskToMap(std::vector<int16_t>& map, int32_t outSub, const CXRect& output, int32_t imageWidth,
                        int32_t imageHeight, int32_t ownTop, int32_t ownBottom);

    /// Selects the chroma and mask rows of Bayer row y; false without chroma, mask or grid,
    /// or beyond the grid.
    bool PrepareRow(int32_t y);
    /// The mask value of Bayer column x in the prepared row (0: no moire, r = b = -1), with r
    /// = G/R and b = G/B interpolated from the valid grid corners (-1 without one; a ratio
    /// outside [0.001, 1000] replaced by the cell's own). For mask values 1 .. 19 r comes back
    /// negated. A ratio not above 0 is no estimate.
    int32_t GetChromaRatios(int32_t x, double& r, double& b) const;

    /// Recolours the masked RGB pixels; a 16-bit map (read at x + columnOffset, y + rowOffset
    /// of a mapWidth x mapHeight image, times mapScale) adds to the strength. False only
    /// without an RGB buffer.
    bool FilterRGB(double mapScale, int32_t strength, const std::vector<int16_t>& map, int32_t mapWidth,
                   int32_t mapHeight, int32_t columnOffset, int32_t rowOffset);
    /// The same with a float map of mapRect's width, read at ((x - columnShift) / divisor,
    /// (y - rowShift) / divisor).
    bool FilterRGB(int32_t strength, const std::vector<float>& map, const CXRect& mapRect, int32_t columnShift,
                   int32_t rowShift, int32_t divisor);

    /// A copy of the mask lowered passes times by the mask attenuation step (cells above the
    /// level and up to the ceiling next to a cell at or below it take the level), the level
    /// rising by step each pass. Null when passes <= 0 or a step fails.
    static std::unique_ptr<CGenImage> AttenuateMask(const CGenImage* mask, int32_t passes, uint8_t ceiling,
                                                    int32_t step, uint8_t level);

    const CGenImage* GetMask() const { return fMask.get(); }
    const CGenImage* GetChroma() const { return fChroma.get(); }
    CBayerGridMap* GetGridMap() const { return fGridMap.get(); }
    CMoireMaskGenerator* GetGenerator() const { return fGenerator.get(); }
    int32_t GetGridSize() const { return fGridSize; }
    double GetMapScale() const { return fMapScale; }

private:
    bool SetGeometry(uint16_t* bayer, const CXRect& source, int32_t rowSamples, uint16_t* rgb, const CXRect& output,
                     int32_t rgbRowSamples, int32_t xOffset, int32_t yOffset);
    // Steps after the geometry: neutralise, mask, the map (addMap), the chroma.
    template <class AddMap>
    bool BuildMaskAndChroma(AddMap addMap, bool hasMap);
    // The per-pixel recolouring of FilterRGB; term gives (keep, w) of a pixel or false to
    // leave it, endRow stops the row.
    template <class Term>
    void Recolour(int32_t strength, Term term);
    bool Cancelled() const;

    uint16_t* fBayer = nullptr;
    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    int32_t fBayerXOffset = 0;
    int32_t fBayerYOffset = 0;
    int32_t fRgbWidth = -1;
    int32_t fRgbHeight = -1;
    int32_t fRgbRowSamples = 0;
    int32_t fLogLevel = 0;
    int32_t fSuppressionIndex = 0;
    int32_t fGridSize = 2;
    int32_t fValidMaskThreshold = 19;
    double fBlackSD = 0;
    double fIntensityScale = 1.0;
    double fMapScale = 0;
    std::unique_ptr<CGenImage> fMask;
    std::unique_ptr<CBayerGridMap> fGridMap;
    std::unique_ptr<CGenImage> fChroma;  // views fGridMap's values: released first
    std::unique_ptr<CMoireMaskGenerator> fGenerator;
    uint16_t* fRgb = nullptr;
    CTaskQueues* fProgress = nullptr;
    int32_t fTaskNumber = 0;
    double fGains[3] = {1, 1, 1};
    const float* fChromaRow = nullptr;
    const uint8_t* fMaskRow = nullptr;
    const uint8_t* fMaskNextRow = nullptr;
    std::unique_ptr<CMosaicImage> fMosaic;
};

/// Registers the moire analysis of the DCB demosaic and the moire source of the correlation
/// demosaic, both built on this interface and the mask generator.
void RegisterMoireDemosaicServices();
