#pragma once
// CImageFilter: one stage of a processing chain. Every stage holds a shared pointer to its
// source stage; the chain is pulled from its last stage, which asks its source for the
// rectangle it needs (GetSourceRect), works on the result and hands it on. CFilterContext
// carries what every stage of one run shares: the image size, the mosaic phase after
// rotation, the adjustment layers, the progress scale and the per-stage callback.
//
// The stages of the processing subsystems are made by name through the stage table
// (StageTable.h); this header holds only the base.

#include "core/foundation/Geometry.h"

#include <functional>
#include <memory>
#include <string>

class CAdjustmentLayerList;
class CBufferedImage;
class CTaskQueues;

/// Values shared by every stage of one run.
class CFilterContext {
public:
    /// Called after each stage that delivered: (stage name, result or null, source
    /// rectangle, destination rectangle).
    using StageCallback =
        std::function<void(const std::string& name, const CBufferedImage* result, const CXRect& source,
                           const CXRect& destination)>;

    CFilterContext(int32_t width, int32_t height, int32_t fullWidth, int32_t fullHeight, CXPoint orientationOffset,
                   std::shared_ptr<const CAdjustmentLayerList> layers, uint16_t maxValue);

    int32_t fWidth;
    int32_t fHeight;
    int32_t fFullWidth;
    int32_t fFullHeight;
    CXPoint fOrientationOffset;
    std::shared_ptr<const CAdjustmentLayerList> fLayers;
    uint16_t fMaxValue;
    /// Sum of the stage weights over the processor's divisor; set by CImageProcessor.
    double fProgressScale = 1.0;
    StageCallback fCallback;
};

class CImageFilter {
public:
    /// The progress object is not owned and may be null; it reports progress and cancels.
    CImageFilter(std::string name, double weight, CTaskQueues* progress);
    virtual ~CImageFilter();
    CImageFilter(const CImageFilter&) = delete;
    CImageFilter& operator=(const CImageFilter&) = delete;

    /// Renders rect. With an output image the result is written into it and the returned
    /// pointer refers to it without owning it; without one the stage allocates the result.
    /// Null when the source delivered nothing, the run is cancelled or the stage failed.
    /// The default pulls GetSourceRect(rect) from the source, runs FilterResult on it, calls
    /// the context's callback and, when the result has the output's shape but is not the
    /// output, copies it there.
    virtual std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                                   CFilterContext* context);
    /// Works on the source's result in place; false fails the run. The default keeps it.
    virtual bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context);
    /// The rectangle this stage needs of its source for an output rectangle; the same one by
    /// default. Stages with margins enlarge it.
    virtual CXRect GetSourceRect(const CXRect& rect);
    /// Per-run set-up from the context; nothing by default.
    virtual void Prepare(CFilterContext* context);
    /// The stage's share of the progress bar.
    virtual double GetWeight() { return fWeight; }
    /// Whether the stage has anything to do (lens stages report whether lens data exists).
    virtual bool IsActive() const { return true; }
    /// A gain the stage applies itself, which the chain builder folds into later stages.
    virtual double GetGainFactor() const { return 1.0; }

    const std::string& GetName() const { return fName; }
    void SetName(const std::string& name) { fName = name; }
    const std::shared_ptr<CImageFilter>& GetSource() const { return fSource; }
    void SetSource(std::shared_ptr<CImageFilter> source) { fSource = std::move(source); }
    CTaskQueues* GetProgress() const { return fProgress; }
    /// Whether the run's progress object reports a cancel.
    bool IsCancelled() const;

protected:
    /// The image copied into output when both have the same shape (output then returned,
    /// not owned); otherwise the image itself.
    static std::shared_ptr<CBufferedImage> DeliverInto(std::shared_ptr<CBufferedImage> image, CBufferedImage& output);

    std::string fName;
    std::shared_ptr<CImageFilter> fSource;
    double fWeight;
    CTaskQueues* fProgress;
};
