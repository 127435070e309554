#pragma once
// CHighLightRecoveryFilter ("HighLIghtRecovery", the stage name keeps its spelling): the stage
// that runs one highlight recoverer over each rectangle it is asked for, Bayer data in its
// Bayer mode, interleaved RGB otherwise. It applies the white-balance gains, normalised to
// their largest, and the exposure gains through the recoverer, grows its source rectangle by
// the recoverer's margins and cuts the result back, and hands per-pixel amounts to the
// recoverer where local "Recovery" (and, with "hRLocalEvDependent", "EV") layers ask for them.
//
// The chain builders make it through the stage table (RegisterHighlightRecoveryFilter); the
// moire-mask chain uses its gain rule, ComputeStageGain, through the table's gain-rule slot.
// A stage serves one render at a time (its recoverer is not shared between threads).

#include "core/foundation/Vector.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CBurnOutTruncFilter;
class CHighlightRecoverer;

class CHighLightRecoveryFilter : public CImageFilter {
public:
    /// gains: the white-balance gains, normalised to their largest in place when their
    /// smallest is at least 1; amount: recovery in percent; applyGains and noCurveGain: the
    /// recoverer's switches; bayer: Bayer data (and the recoverer's preview levels); gain1 to
    /// gain3: ISO gain, sensitivity gain and the further gain factor; boMargin and truncLevel:
    /// the recoverer's burn-out margin and clipping level; remainingGain receives 1 (the stage
    /// applies the gains); localAllowed: local "Recovery" layers may set the amount per pixel;
    /// imageInfo (not owned, may be null): the burn-out clip stage whose map the recoverer
    /// reads. Gains with a component that is not positive and finite are refused (logged):
    /// the stage then passes its input through and leaves gains and remainingGain alone.
    CHighLightRecoveryFilter(CVector3& gains, int32_t amount, bool applyGains, bool bayer, bool noCurveGain,
                             double gain1, double gain2, double gain3, int32_t boMargin, double& remainingGain,
                             int32_t truncLevel, bool localAllowed, const CBurnOutTruncFilter* imageInfo,
                             CTaskQueues* progress = nullptr);
    ~CHighLightRecoveryFilter() override;

    /// The rectangle grown by the recoverer's source margin (its erode margin plus 2 in its
    /// Bayer mode, 0 otherwise).
    CXRect GetSourceRect(const CXRect& rect) override;
    /// The recovered rectangle: one sample a pixel in Bayer mode, three otherwise. Null
    /// (logged) when the source does not hold the source rectangle or the recoverer fails.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

    /// The stage's gain rule: with m the largest and n the smallest gain, gains normalised to
    /// their largest in place when n >= 1, and x d (m / n) ((1 - amount / 100) c +
    /// amount / 100) returned. Gains with a component that is not positive and finite are
    /// refused (logged): unchanged, and 1 returned.
    static double ComputeStageGain(CVector3& gains, double amount, double x, double c, double d);

    const CVector3& GetGains() const { return Gains; }
    double GetGainNorm() const { return GainNorm; }
    bool IsCropped() const { return Cropped; }
    /// Whether the gains were refused (the stage passes its input through).
    bool IsRefused() const { return Recoverer == nullptr; }
    const CHighlightRecoverer* GetRecoverer() const { return Recoverer.get(); }

private:
    double Gain1 = 1;
    double Gain3 = 1;
    int32_t RecoveryAmount = 0;
    std::unique_ptr<CHighlightRecoverer> Recoverer;
    CVector3 Gains;
    double GainNorm = 1;
    bool LocalAllowed = false;
    const CBurnOutTruncFilter* ImageInfo = nullptr;
    bool ErodeEnabled = false;
    bool NormGainOnly = false;
    bool Cropped = false;
    bool LocalEvDependent = false;
    bool Bayer = false;
};

/// Registers "CHighLightRecoveryFilter" with the stage table, with the chain builders'
/// argument labels, and the stage's gain rule in the table's gain-rule slot.
void RegisterHighlightRecoveryFilter();
