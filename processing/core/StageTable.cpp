/*
 * Keeps a process-wide map from class names to constructor functions and turns a name with its
 * labelled arguments into a stage. MakeStage copies the constructor out under the table's mutex
 * and calls the copy after releasing it. The set of names already logged shares that mutex, and
 * registering or removing a class clears its mark. The RGB noise decision and the highlight gain
 * rule are replaceable functions held apart from the table. The static class list is independent
 * of it too: a name listed there need not have a constructor registered.
 */
#include "processing/core/StageTable.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "processing/core/ImageFilter.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace {

struct sTable {
    std::mutex mutex;  // guards constructors and reported
    std::map<std::string, StageConstructor> constructors;
    std::set<std::string> reported;
};

// The table is built on the first call, so a registration made during another file's static
// initialisation finds it ready.
sTable& Table()
{
    static sTable table;
    return table;
}

// The visitor for sStageArg::Value, one overload for each alternative. A type added to the variant
// needs its own overload, as otherwise the visit fails to compile or picks another one through an
// implicit conversion.
struct sFormat {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const
    {
        char text[64];
        // Six significant digits, so 0.1234567 prints as 0.123457: the text is for reading and
        // does not give the exact value back.
        std::snprintf(text, sizeof(text), "%g", v);
        return text;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return "\"" + v + "\""; }
    std::string operator()(const CVector3& v) const { return "(" + (*this)(v.x) + "," + (*this)(v.y) + "," + (*this)(v.z) + ")"; }
    std::string operator()(const CXPoint& v) const { return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + ")"; }
    std::string operator()(const void* v) const { return v != nullptr ? "object" : "none"; }
};

}  // namespace

std::string sStageArg::ToString() const { return label + "=" + std::visit(sFormat{}, value); }

// With duplicate labels the first one added wins. The pointer leads into fValues, so a later Add
// may leave it dangling.
const sStageArg* CStageArgs::Find(const std::string& label) const
{
    for (const sStageArg& arg : fValues)
        if (arg.label == label)
            return &arg;
    return nullptr;
}

double CStageArgs::GetNumber(const std::string& label, double fallback) const
{
    const sStageArg* arg = Find(label);
    if (arg == nullptr)
        return fallback;
    // Integers beyond 2^53 may be rounded here; a caller that needs them exactly reads the value
    // through Find.
    if (const int64_t* i = std::get_if<int64_t>(&arg->value))
        return double(*i);
    if (const double* d = std::get_if<double>(&arg->value))
        return *d;
    if (const bool* b = std::get_if<bool>(&arg->value))
        return *b ? 1.0 : 0.0;
    return fallback;
}

std::string CStageArgs::ToString() const
{
    std::string text;
    for (const sStageArg& arg : fValues) {
        // An argument's text holds at least its "=", so from the second argument on text is not
        // empty, even if the label and value are.
        if (!text.empty())
            text += ", ";
        text += arg.ToString();
    }
    return text;
}

void RegisterStageConstructor(const std::string& className, StageConstructor constructor)
{
    sTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // An empty constructor is erased and never stored, which lets MakeStage take an empty function
    // as "not registered".
    if (constructor)
        table.constructors[className] = std::move(constructor);
    else
        table.constructors.erase(className);
    // After a removal, the next MakeStage for this name logs the missing constructor once more.
    table.reported.erase(className);
}

void ClearStageConstructors()
{
    sTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.constructors.clear();
    table.reported.clear();
}

bool HasStageConstructor(const std::string& className)
{
    sTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.constructors.count(className) != 0;
}

std::shared_ptr<CImageFilter> MakeStage(const std::string& className, const CStageArgs& args)
{
    // A copy, so that another thread may replace or clear the entry while this call is still
    // running the constructor.
    StageConstructor constructor;
    // Set inside the lock from the result of the insertion, which succeeds for the first miss
    // only: two threads that miss the same name at once give one log line.
    bool report = false;
    {
        sTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.constructors.find(className);
        if (it != table.constructors.end())
            constructor = it->second;
        else
            report = table.reported.insert(className).second;
    }
    if (!constructor) {
        if (report)
            DebugLog("Warning! MakeStage() no constructor for %s, the stage is skipped", className.c_str());
        return nullptr;
    }
    // Called outside the table's lock: a constructor may look up other stages.
    std::shared_ptr<CImageFilter> stage = constructor(args);
    if (stage == nullptr)
        DebugLog("Warning! MakeStage() %s could not be built, the stage is skipped", className.c_str());
    return stage;
}

const std::vector<sStageClass>& GetStageClasses()
{
    // Class names are unique in this list but stage names are not ("whitebalance" appears twice),
    // so look entries up by class name.
    static const std::vector<sStageClass> classes = {
        {"COrientationFilter", "Orientation", 0.1},
        {"CBurnOutTruncFilter", "BurnOutTrunc", 1},
        {"CGreengreenFilter", "Greengreen", 0.2},
        {"CNoiseFilter", "Noise", 6},
        {"CHighLightRecoveryFilter", "HighLIghtRecovery", 0.2},
        {"CSceneCalibrationFilter", "SceneCalibration", 1},
        {"CAberrationFilter", "Aberration", 0.8},
        {"CDemosaicFilter", "demosaic", 2},
        {"CMoireFilter", "Moire", 10},
        {"CRgbNrFilter", "RgbNr", 1},
        {"CBmc2RgbFilter", "Bmc2Rgb", 3},
        {"CMultiShotProcessFilter", "MultiShotProcess", 1},
        {"CDesatHighLightFilter", "DesatHighLight", 1},
        {"CFalseColorFringeFilter", "defringeFilter", 1},
        {"CDustFilter", "dust", 1},
        {"CClarityFilter", "clarity", 1},
        {"CWhiteBalanceFilter", "whitebalance", 1},
        {"CEVFilter", "ev", 0.3},
        {"CClarifyFilter", "clarify", 0},
        {"CColorFringeFilter", "whitebalance", 1},
        {"CRGBLensFilter", "RGBLens", 1.5},
        {"CColorCorrectFilter", "colorCorrect", 2},
        {"CGradationFilter", "gradation", 0.15},
        {"CSharpnessFilter", "sharpness", 0},
        {"CSelectiveColorFilter", "selective", 0},
        {"CGrayscaleFilter", "grayscale", 0.1},
        {"CMirrorFilter", "mirror", 0.05},
        {"CKeystoneFilter", "keystone", 0},
        {"CICCFilter", "icc", 0},
    };
    return classes;
}

namespace {
std::mutex gRgbNrMutex;  // guards gRgbNrDecision
RgbNrDecision gRgbNrDecision;
}  // namespace

void SetRgbNrDecision(RgbNrDecision decision)
{
    std::lock_guard<std::mutex> lock(gRgbNrMutex);
    gRgbNrDecision = std::move(decision);
}

// Returns a copy, so the caller runs the decision without holding the mutex. It may be empty, and
// calling an empty function throws, so test it first.
RgbNrDecision GetRgbNrDecision()
{
    std::lock_guard<std::mutex> lock(gRgbNrMutex);
    return gRgbNrDecision;
}

namespace {
CServiceSlot<HighlightGainRule>& GainRuleSlot()
{
    static CServiceSlot<HighlightGainRule> slot;
    return slot;
}
}  // namespace

void SetHighlightGainRule(HighlightGainRule rule) { GainRuleSlot().Set(std::move(rule)); }

HighlightGainRule GetHighlightGainRule() { return GainRuleSlot().Get(); }
