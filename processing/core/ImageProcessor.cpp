/*
 * Holds a pull chain by its last stage alone: each stage keeps its source, so adding a stage links
 * it to the old end, and the walks here run from the last stage back to the first. Rendering first
 * prepares the stages and sets the context's progress scale, then pulls the last stage.
 */
#include "processing/core/ImageProcessor.h"

#include "core/image/BufferedImage.h"
#include "processing/core/ImageFilter.h"

CImageProcessor::~CImageProcessor()
{
    // Unlink the chain stage by stage: a long chain released through nested shared
    // pointers alone would recurse once per stage.
    std::shared_ptr<CImageFilter> stage = std::move(fLastFilter);
    // Stops at a stage that someone else still holds, since that stage keeps its own sources. The
    // source is copied out before the unlink, so each stage dies with nothing left to release.
    while (stage != nullptr && stage.use_count() == 1) {
        std::shared_ptr<CImageFilter> source = stage->GetSource();
        stage->SetSource(nullptr);
        stage = std::move(source);
    }
}

void CImageProcessor::AddFilter(std::shared_ptr<CImageFilter> filter)
{
    if (filter == nullptr)
        return;
    if (fLastFilter != nullptr) {
        const std::string name = filter->GetName();
        int count = 0;
        for (CImageFilter* stage = fLastFilter.get(); stage != nullptr; stage = stage->GetSource().get())
            if (stage->GetName().compare(0, name.size(), name) == 0)
                ++count;
        if (count > 0)
            filter->SetName(name + "_" + std::to_string(count));
        filter->SetSource(fLastFilter);
    }
    fLastFilter = std::move(filter);
}

CImageFilter* CImageProcessor::FindFilter(const std::string& name) const
{
    for (CImageFilter* stage = fLastFilter.get(); stage != nullptr; stage = stage->GetSource().get())
        if (stage->GetName() == name)
            return stage;
    return nullptr;
}

double CImageProcessor::GetTotalWeight(CFilterContext* context)
{
    double sum = 0;
    for (CImageFilter* stage = fLastFilter.get(); stage != nullptr; stage = stage->GetSource().get()) {
        // Prepare runs before GetWeight so that a weight may depend on the set-up. Without a
        // context it still runs, with null.
        stage->Prepare(context);
        sum += stage->GetWeight();
    }
    if (context == nullptr)
        return sum;
    context->fProgressScale = sum / fWeight;
    return context->fProgressScale;
}

std::shared_ptr<CBufferedImage> CImageProcessor::Process(const CXRect& rect, CBufferedImage* output,
                                                         CFilterContext* context)
{
    GetTotalWeight(context);
    if (fLastFilter == nullptr)
        return nullptr;
    return fLastFilter->Filter(rect, output, nullptr, context);
}
