#pragma once
// CImageFilter: one stage of a processing chain. Every stage holds a shared pointer to its
// source stage; the chain is pulled from its last stage, which asks its source for the
// rectangle it needs (GetSourceRect), works on the result and hands it on. CFilterContext
// carries what every stage of one run shares: the image size, the mosaic phase after
// rotation, the adjustment layers, the progress scale, the per-stage callback and the
// coordinate back-transforms that geometry stages register for the stages upstream of them.
//
// The stages of the processing subsystems are made by name through the stage table
// (StageTable.h); this header holds only the base.

#include "core/foundation/Geometry.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

    /// Maps mask values of a back-mapped rectangle into a stage's coordinates: (values, width,
    /// height, back-mapped rectangle, rectangle), both rectangles over the mask's scale. The
    /// values are only read, so a mask of many megabytes is not copied for the call.
    using PointTransform = std::function<std::vector<float>(const std::vector<float>& values, uint32_t width,
                                                            uint32_t height, CXRect mapped, CXRect rect)>;
    /// Maps a rectangle of a stage's output back to its input.
    using RectTransform = std::function<CXRect(CXRect rect)>;

    CFilterContext(int32_t width, int32_t height, int32_t fullWidth, int32_t fullHeight, CXPoint orientationOffset,
                   std::shared_ptr<const CAdjustmentLayerList> layers, uint16_t maxValue);
    CFilterContext(const CFilterContext&) = default;
    CFilterContext& operator=(const CFilterContext&) = default;

    /// Calls the stage callback, when one is set, with copies of the four.
    void ReportStage(const std::string& name, const CBufferedImage* image, CXRect source, CXRect rect) const;
    void AddPointTransform(PointTransform transform) { fPointTransforms.push_back(std::move(transform)); }
    void AddRectTransform(RectTransform transform) { fRectTransforms.push_back(std::move(transform)); }

    int32_t fWidth;
    int32_t fHeight;
    int32_t fFullWidth;
    int32_t fFullHeight;
    CXPoint fOrientationOffset;
    std::shared_ptr<const CAdjustmentLayerList> fLayers;
    uint16_t fMaxValue;
    /// Sum of the stage weights over the processor's divisor; set by CImageProcessor. At 0
    /// the stages report no progress.
    double fProgressScale = 0.0;
    StageCallback fCallback;
    /// Back-transforms in registration order (the stage nearest the end of the chain first).
    std::vector<PointTransform> fPointTransforms;
    std::vector<RectTransform> fRectTransforms;
};

/// Whether an active adjustment layer uses the parameter inside the rectangle of an image of
/// the context's size; false without a context or layers.
bool IsLocalAdjustmentUsed(const CFilterContext* context, int32_t parameter, const CXRect& rect);
/// The parameter's mask values for rect, in the calling stage's coordinates: rect is mapped
/// back through every rectangle transform, the layers' mask is made for the image size over
/// scale on the mapped rectangle over scale, and every value transform then maps the values
/// forward. Empty without layers (and without value transforms). A scale of 0 counts as 1.
std::vector<float> ApplyReverseTransforms(const CFilterContext* context, int32_t parameter, uint32_t scale,
                                          const CXRect& rect);

/// The debug dump name of a stage's result: the stage name, with place "X<left>Y<top>W<width>
/// H<height>" of rect, then rect's short form and ".raw".
std::string StageDumpName(const std::string& stage, const CXRect& rect, bool withPlace);

class CImageFilter {
public:
    /// The progress object is not owned and may be null; it reports progress and cancels.
    CImageFilter(std::string name, double weight, CTaskQueues* progress);
    virtual ~CImageFilter();
    CImageFilter(const CImageFilter&) = delete;
    CImageFilter& operator=(const CImageFilter&) = delete;

    /// The pull step. Stores the context; a disabled stage hands the request to its source
    /// unchanged (a disabled source stage returns the output, unowned). A cancelled run gives
    /// null, before the pull and again after it, without report: callers tell a cancel from
    /// a failure by IsCancelled. Otherwise the
    /// source is asked, without output image, for GetSourceRect(rect) (through a copy of the
    /// context holding this stage's back-transforms when it registers any), the stage takes
    /// its slice of the progress range, FilterResult makes the result (not called when the
    /// source delivered nothing) and the context's callback sees it, null or not. A source
    /// stage gets input as its source image. With an output image the result is the output
    /// (unowned) when the stage could write it there.
    virtual std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* input,
                                                   CFilterContext* context);
    /// The stage's own work on what its source delivered (null for a source stage without
    /// input). The default runs the in-place FilterResult on the source image and, with an
    /// output of the same shape, copies the result there. Null on failure.
    virtual std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                         CBufferedImage* output);
    /// Works on the source's result in place; false fails the run. The default keeps it.
    virtual bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context);
    /// The rectangle this stage needs of its source for an output rectangle; the same one by
    /// default. Stages with margins enlarge it.
    virtual CXRect GetSourceRect(const CXRect& rect);
    /// Per-run set-up from the context; nothing by default.
    virtual void Prepare(CFilterContext* context);
    /// A stage that changes geometry returns true when asked with a null context, and given
    /// a context adds the transforms that map its output coordinates back to its input. The
    /// default has none.
    virtual bool AddReverseTransform(CFilterContext* context);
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
    /// A disabled stage stays in the chain and passes every request through.
    void SetEnabled(bool enabled) { fEnabled = enabled; }
    bool IsEnabled() const { return fEnabled; }
    /// The context of the latest pull; null before the first. Not to be used after that render.
    CFilterContext* GetContext() const { return fContext; }
    /// Whether the run's progress object reports a cancel.
    bool IsCancelled() const;

    /// count samples of source shifted by bits into destination: left shifts cap at 65535,
    /// right shifts drop the low bits, 0 copies (nothing when both are the same buffer).
    static void ShiftSamples(uint16_t* destination, const uint16_t* source, int32_t bits, size_t count);

protected:
    /// The image copied into output when both have the same shape (output then returned,
    /// not owned); otherwise the image itself.
    static std::shared_ptr<CBufferedImage> DeliverInto(std::shared_ptr<CBufferedImage> image, CBufferedImage& output);

    std::string fName;
    std::shared_ptr<CImageFilter> fSource;
    double fWeight;
    CTaskQueues* fProgress;
    CFilterContext* fContext = nullptr;
    bool fEnabled = true;

private:
    /// Moves the progress sub-range on by this stage's slice and reports its start.
    void ReportProgressSlice(const CFilterContext& context);
};
