#pragma once
// Recording stages for the chain tests: every class of the stage table gets a constructor
// that makes a pass-through stage remembering its class and arguments.

#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/StageTable.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stagetest {

class CRecordingStage : public CImageFilter {
public:
    CRecordingStage(const sStageClass& c, const CStageArgs& args)
        : CImageFilter(c.stageName, c.weight, args.fProgress), fClass(c.className), fArgs(args)
    {
    }
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override
    {
        if (fHook)
            return fHook(*this, image, rect, context);
        return true;
    }
    std::string fClass;
    CStageArgs fArgs;
    std::function<bool(CRecordingStage&, CBufferedImage&, const CXRect&, CFilterContext*)> fHook;
};

/// Registers a recording constructor for every class; the hook (may be empty) runs in each
/// stage's FilterResult.
inline void RegisterRecorders(
    std::function<bool(CRecordingStage&, CBufferedImage&, const CXRect&, CFilterContext*)> hook = nullptr)
{
    for (const sStageClass& c : GetStageClasses())
        RegisterStageConstructor(c.className, [c, hook](const CStageArgs& args) {
            auto stage = std::make_shared<CRecordingStage>(c, args);
            stage->fHook = hook;
            return stage;
        });
}

/// The stages of a chain from the first to the last.
inline std::vector<CImageFilter*> Stages(const CImageProcessor& processor)
{
    std::vector<CImageFilter*> stages;
    for (CImageFilter* s = processor.GetLastFilter().get(); s != nullptr; s = s->GetSource().get())
        stages.insert(stages.begin(), s);
    return stages;
}

inline std::vector<std::string> Names(const CImageProcessor& processor)
{
    std::vector<std::string> names;
    for (CImageFilter* s : Stages(processor))
        names.push_back(s->GetName());
    return names;
}

/// The recorded arguments of the stage of that name; null when the chain has none.
inline const CStageArgs* ArgsOf(const CImageProcessor& processor, const std::string& name)
{
    auto* stage = dynamic_cast<CRecordingStage*>(processor.FindFilter(name));
    return stage != nullptr ? &stage->fArgs : nullptr;
}

}  // namespace stagetest
