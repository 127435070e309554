#pragma once
// CEVFilter ("ev"): multiplies every sample by an exposure factor, clipped at the run's white
// level; with the local flag, pixels under exposure adjustment layers get their own factor
// (the global one times 2^EV of the layers' summed amount there).

#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>
#include <vector>

class CEVFilter : public CImageFilter {
public:
    CEVFilter(int local, std::shared_ptr<CImageFilter> source, double factor, CTaskQueues* progress = nullptr);
    ~CEVFilter() override;

    /// Scales the image in place: min(clip, trunc(sample x factor)), clip being the context's
    /// white level (65535 without a context). With "DumpEv" set the result is dumped as
    /// "CEVFilter-FilterResult".
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;

    double GetFactor() const { return factor_; }
    bool IsLocal() const { return local_ != 0; }

private:
    bool ApplyLocal(CBufferedImage& image, const CXRect& rect, const CFilterContext& context, uint16_t clip) const;

    double factor_;
    int local_;
    // trunc(i x factor) capped at 65535 for every 16-bit input, made once: the global case is
    // one lookup and one min per sample.
    std::vector<uint16_t> scaled_;
};

/// Registers the tone curves with the image correction and the tone stages with the stage
/// table: "CEVFilter" in both of its forms (exposure with the local flag, and the
/// sensitivity gain with the flag off), "CGradationFilter" and "CWhiteBalanceFilter".
void RegisterToneStages();
