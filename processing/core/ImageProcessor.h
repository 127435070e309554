#pragma once
// CImageProcessor: the handle of one processing chain, held from its last stage. Stages
// keep their source alive, so dropping the processor releases the whole chain.

#include "core/foundation/Geometry.h"

#include <memory>
#include <string>

class CBufferedImage;
class CFilterContext;
class CImageFilter;

class CImageProcessor {
public:
    CImageProcessor() = default;
    virtual ~CImageProcessor();
    CImageProcessor(const CImageProcessor&) = delete;
    CImageProcessor& operator=(const CImageProcessor&) = delete;

    /// Appends a stage (null is ignored). When earlier stages' names start with the new
    /// name, it gets "_<count>" appended: a second "Noise" becomes "Noise_1", a third
    /// "Noise_2".
    void AddFilter(std::shared_ptr<CImageFilter> filter);
    /// The last stage whose name equals name exactly; null when none.
    CImageFilter* FindFilter(const std::string& name) const;
    /// Runs Prepare and GetWeight on every stage from the last to the first and sums the
    /// weights; with a context the sum over the divisor becomes its progress scale and is
    /// returned.
    double GetTotalWeight(CFilterContext* context);
    /// Renders rect through the chain (see CImageFilter::Filter); null for an empty chain.
    std::shared_ptr<CBufferedImage> Process(const CXRect& rect, CBufferedImage* output, CFilterContext* context);

    const std::shared_ptr<CImageFilter>& GetLastFilter() const { return fLastFilter; }

private:
    std::shared_ptr<CImageFilter> fLastFilter;
    double fWeight = 1.0;
};
