#pragma once
// The table of stage constructors. The chain builders of the camera image name each stage by
// its class ("CNoiseFilter", "CDemosaicFilter", ...) and pass its arguments in the order the
// class takes them; the subsystem that implements a stage registers its constructor here at
// start-up. A stage whose constructor is not registered is skipped (logged once per name),
// so a chain holds only the stages that exist.
//
// Arguments are labelled values: numbers, flags, texts, gain vectors and points travel by
// value; the shared records of the render (raw description, process parameters, image
// correction, raw file, clip level, a related stage) travel as pointers beside them.

#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class CImageCorrection;
class CImageFilter;
class CRawImageFile;
class CTaskQueues;
struct sProcessParams;
struct sRawDescription;

/// One argument of a stage constructor.
struct sStageArg {
    using Value = std::variant<int64_t, double, bool, std::string, CVector3, CXPoint, const void*>;
    std::string label;
    Value value;
    /// "label=value"; vectors as (x,y,z), points as (x,y), objects as "object" or "none".
    std::string ToString() const;
};

class CStageArgs {
public:
    CStageArgs& Add(const std::string& label, int32_t value) { return Push(label, int64_t(value)); }
    CStageArgs& Add(const std::string& label, int64_t value) { return Push(label, value); }
    CStageArgs& Add(const std::string& label, uint64_t value) { return Push(label, int64_t(value)); }
    CStageArgs& Add(const std::string& label, double value) { return Push(label, value); }
    CStageArgs& Add(const std::string& label, bool value) { return Push(label, value); }
    CStageArgs& Add(const std::string& label, const std::string& value) { return Push(label, value); }
    CStageArgs& Add(const std::string& label, const CVector3& value) { return Push(label, value); }
    CStageArgs& Add(const std::string& label, const CXPoint& value) { return Push(label, value); }
    CStageArgs& Add(const std::string& label, const void* value) { return Push(label, value); }

    /// The argument of that label, or null.
    const sStageArg* Find(const std::string& label) const;
    /// The numeric argument as a double (flags as 0 or 1); fallback when absent or not a number.
    double GetNumber(const std::string& label, double fallback = 0) const;
    /// "label=value, ..." in the order added.
    std::string ToString() const;

    std::vector<sStageArg> fValues;
    /// The run's progress object, or null; every stage gets it.
    CTaskQueues* fProgress = nullptr;
    std::shared_ptr<sRawDescription> fDescription;
    sProcessParams* fParams = nullptr;
    CImageCorrection* fCorrection = nullptr;
    std::shared_ptr<CRawImageFile> fFile;
    /// The chain's clip level, which clip stages may lower (in and out).
    int32_t* fClipLevel = nullptr;
    /// A stage this one refers to (the burn-out clip of the highlight recovery), or null.
    CImageFilter* fRelated = nullptr;
    /// The gain later stages still have to apply, which a stage that applies it resets (in
    /// and out), or null.
    double* fGain = nullptr;
    /// The chain's white-balance gains, which a stage that applies them normalises (in and
    /// out), or null.
    CVector3* fGains = nullptr;

private:
    CStageArgs& Push(const std::string& label, sStageArg::Value value)
    {
        fValues.push_back({label, std::move(value)});
        return *this;
    }
};

using StageConstructor = std::function<std::shared_ptr<CImageFilter>(const CStageArgs& args)>;

/// Registers (or replaces, or with an empty constructor removes) the constructor of a class.
void RegisterStageConstructor(const std::string& className, StageConstructor constructor);
/// Removes every registered constructor.
void ClearStageConstructors();
bool HasStageConstructor(const std::string& className);
/// A new stage of that class, or null (logged once per class) when no constructor is
/// registered or the constructor made none.
std::shared_ptr<CImageFilter> MakeStage(const std::string& className, const CStageArgs& args);

/// A stage class the chain builders make: its class, the stage name it gives itself and its
/// progress weight (0 where the class decides at run time).
struct sStageClass {
    const char* className;
    const char* stageName;
    double weight;
};
/// Every class the chain builders ask the table for.
const std::vector<sStageClass>& GetStageClasses();

/// The noise layer's decision whether an RGB noise reduction is needed, with its strength.
using RgbNrDecision = std::function<bool(int32_t sensorType, double sensitivityGain, double exposureFactor,
                                         double analogGain, double isoGain, double& strength)>;
/// Registers (empty: removes) the decision; without one no RGB noise stage is added.
void SetRgbNrDecision(RgbNrDecision decision);
RgbNrDecision GetRgbNrDecision();

/// The highlight-recovery stage's gain rule: (ISO gain, sensitivity gain, exposure factor,
/// gains in and out, amount in percent) -> the stage's gain; the tone layer registers it.
using HighlightGainRule = std::function<double(double isoGain, double sensitivityGain, double exposureFactor,
                                               CVector3& gains, double amount)>;
/// Registers (empty: removes) the rule.
void SetHighlightGainRule(HighlightGainRule rule);
HighlightGainRule GetHighlightGainRule();
