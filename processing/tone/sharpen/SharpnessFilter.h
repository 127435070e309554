#pragma once
// CSharpnessFilter ("sharpness"): the unsharp mask of the image correction ("USMAmount",
// "USMRadius", "USMNoiseLimit", "USMDarkLimit") over the rectangles of a render, with local
// sharpness adjustments added per pixel. It asks its source for the rectangle grown by the
// kernel's half width on every side and feeds those rows to a line sharpener of its own per
// call, so calls on different rectangles may run at once.

#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CSharpnessFilter : public CImageFilter {
public:
    /// radius in pixels at full size; scale is used when the stage runs without a context.
    CSharpnessFilter(int32_t amount, int32_t noiseLimit, int32_t darkLimit, double radius, double scale,
                     CTaskQueues* progress = nullptr);
    ~CSharpnessFilter() override;

    /// Finds the kernel half width for the context's scale.
    void Prepare(CFilterContext* context) override;
    /// The rectangle grown by the kernel half width on every side.
    CXRect GetSourceRect(const CXRect& rect) override;
    /// The sharpened rectangle, from a source of GetSourceRect(rect): into output when it has
    /// the rectangle's size, else into a new image. Null (logged) for a source smaller than
    /// the kernel needs.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

    int32_t GetAmount() const { return fAmount; }
    double GetRadius() const { return fRadius; }
    int32_t GetNoiseLimit() const { return fNoiseLimit; }
    int32_t GetDarkLimit() const { return fDarkLimit; }
    double GetScale() const { return fScale; }
    int GetMargin() const { return fMargin; }

private:
    /// The output scale of a run: the context's width over its full width, else fScale.
    double ScaleOf(const CFilterContext* context) const;

    int32_t fAmount;
    double fRadius;
    int32_t fNoiseLimit;
    int32_t fDarkLimit;
    double fScale;
    int fMargin = 0;
};

/// Registers "CSharpnessFilter" with the stage table.
void RegisterSharpnessStage();
