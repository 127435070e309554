// The curve lookup tables of the image correction: the curve objects built from its tone
// settings, enabled by its tool switches, and the three tables per colour channel that the
// render reads (gradation, contrast curve, user curve).

#include "core/records/ImageCorrection.h"

#include "core/foundation/DebugManager.h"

namespace {

bool IsChannel(int channel)
{
    return channel >= 1 && channel <= 3;
}

const uint16_t* Table(const std::array<std::vector<uint16_t>, 3>& tables, int channel)
{
    if (!IsChannel(channel))
        return nullptr;
    const auto& table = tables[size_t(channel - 1)];
    return table.empty() ? nullptr : table.data();
}

std::shared_ptr<CCurveValues> Curve(const std::array<std::shared_ptr<CCurveValues>, 3>& curves, int channel)
{
    return IsChannel(channel) ? curves[size_t(channel - 1)] : nullptr;
}

// Fills the table from the curve for every 14-bit input. The output may rise by at most the
// limit from one entry to the next, so that a steep curve does not posterise; falling steps
// are kept as they are.
void FillTable(CCurveValues& curve, std::vector<uint16_t>& table)
{
    curve.Update16();
    table.resize(CImageCorrection::kCurveTableSize);
    for (size_t i = 0; i < table.size(); ++i) {
        uint32_t value = curve.Map16(uint16_t(i));
        if (i > 0 && value > uint32_t(table[i - 1]) + CImageCorrection::kCurveTableRiseLimit)
            value = uint32_t(table[i - 1]) + CImageCorrection::kCurveTableRiseLimit;
        table[i] = uint16_t(value);
    }
}

// Kept curves hold what was read but cannot be evaluated.
bool AreToneCurves(const std::array<std::shared_ptr<CCurveValues>, 8>& gradations, const char* caller)
{
    for (const auto& gradation : gradations) {
        if (!gradation || gradation->IsKept()) {
            DebugLog("CImageCorrection::%s - a gradation curve is not a tone curve, nothing built", caller);
            return false;
        }
    }
    return true;
}

}  // namespace

void CImageCorrection::DropCurves()
{
    GammaCurve.reset();
    ContrastCurve.reset();
    for (auto* curves : {&GammaNegCurves, &GradationSliderCurves, &ContrastAggregates, &UserAggregates,
                         &GradationAggregates})
        for (auto& curve : *curves)
            curve.reset();
}

bool CImageCorrection::BuildCurves()
{
    auto maker = GetCurveMaker();
    if (!maker) {
        DebugLog("CImageCorrection::BuildCurves - no tone curves registered, no curves built");
        return false;
    }
    if (!AreToneCurves(Gradations, "BuildCurves"))
        return false;
    auto contrast = maker->NewContrastCurve(*this);
    auto gamma = maker->NewGammaCurve(*this);
    if (!contrast || !gamma) {
        DebugLog("CImageCorrection::BuildCurves - the tone curves made no gamma or contrast curve");
        return false;
    }
    std::array<std::shared_ptr<CCurveValues>, 3> gammaNeg, gradation, contrastAggregate, user;
    for (int c = 1; c <= 3; ++c) {
        const size_t i = size_t(c - 1);
        gammaNeg[i] = maker->NewGammaNegCurve(c, *this);
        // Master curve after the histogram gamma, plus the channel's additive curve, minus its
        // subtractive curve; then through the channel's levels and gamma-negative curves.
        auto levelsInput = maker->NewAggregateCurve(
            {{gamma, 0}, {Gradations[0], 0}, {Gradations[size_t(c)], 1}, {Gradations[size_t(c) + 3], 2}});
        auto levels = maker->NewHighShadowCurve(c, *this, levelsInput);
        gradation[i] = maker->NewAggregateCurve({{gammaNeg[i], 0}, {levels, 0}});
        contrastAggregate[i] = maker->NewAggregateCurve({{contrast, 0}});
        user[i] = maker->NewAggregateCurve({{Gradations[7], 0}});
        if (!gammaNeg[i] || !levelsInput || !levels || !gradation[i] || !contrastAggregate[i] || !user[i]) {
            DebugLog("CImageCorrection::BuildCurves - the tone curves made no curve for channel %d", c);
            return false;
        }
    }
    ContrastCurve = std::move(contrast);
    GammaCurve = std::move(gamma);
    GammaNegCurves = std::move(gammaNeg);
    GradationAggregates = std::move(gradation);
    ContrastAggregates = std::move(contrastAggregate);
    UserAggregates = std::move(user);
    return true;
}

void CImageCorrection::EnableCurves()
{
    for (auto& curve : Gradations)
        if (curve)
            curve->SetActive(ApplyCurves);
    if (ContrastCurve)
        ContrastCurve->SetActive(ApplySliders);
    if (GammaCurve)
        GammaCurve->SetActive(ApplyHistogram);
    for (auto& curve : GradationSliderCurves)
        if (curve)
            curve->SetActive(ApplyCC);
}

bool CImageCorrection::CalculateCurveLUTs()
{
    if (!AreToneCurves(Gradations, "CalculateCurveLUTs"))
        return false;
    if (!ContrastCurve && !BuildCurves())
        return false;
    EnableCurves();
    for (int c = 1; c <= 3; ++c) {
        const size_t i = size_t(c - 1);
        GammaNegCurves[i]->SetActive(true);
        FillTable(*GradationAggregates[i], GradationLUT[i]);
        FillTable(*ContrastAggregates[i], ContrastCurveLUT[i]);
        FillTable(*UserAggregates[i], UserCurveLUT[i]);
    }
    // The tables already reflect the curve switch; the curves themselves stay usable.
    for (auto& curve : Gradations)
        curve->SetActive(true);
    return true;
}

bool CImageCorrection::IsLinearGradation() const
{
    if (Gamma > 2.1 || int32_t(Highlight[0]) - int32_t(Shadow[0]) <= 12000 || Contrast > 9)
        return false;
    for (int i = 0; i < 4; ++i)
        if (!Gradations[size_t(i)] || Gradations[size_t(i)]->GetNumPoints() != 2)
            return false;
    return true;
}

const uint16_t* CImageCorrection::GetGradationLUT(int channel) const
{
    return Table(GradationLUT, channel);
}

const uint16_t* CImageCorrection::GetContrastCurveLUT(int channel) const
{
    return Table(ContrastCurveLUT, channel);
}

const uint16_t* CImageCorrection::GetUserCurveLUT(int channel) const
{
    return Table(UserCurveLUT, channel);
}

std::shared_ptr<CCurveValues> CImageCorrection::GetGradationAggregate(int channel) const
{
    return Curve(GradationAggregates, channel);
}

std::shared_ptr<CCurveValues> CImageCorrection::GetContrastAggregate(int channel) const
{
    return Curve(ContrastAggregates, channel);
}

std::shared_ptr<CCurveValues> CImageCorrection::GetUserAggregate(int channel) const
{
    return Curve(UserAggregates, channel);
}

std::shared_ptr<CCurveValues> CImageCorrection::GetChannelBaseCurve(int index) const
{
    return index == 0 ? ContrastCurve : Curve(GammaNegCurves, index);
}

std::shared_ptr<CCurveValues> CImageCorrection::GetGradationSliderCurve(int index) const
{
    return index >= 0 && index <= 2 ? GradationSliderCurves[size_t(index)] : nullptr;
}
