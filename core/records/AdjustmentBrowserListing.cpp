/*
 * Turns settings into groups of text lines that set each value beside a reference value.
 * SetImageData has to come first: it stores the image data and prepares the default setting and a
 * baseline stripped of image-specific values. BuildListing then makes one entry for the current
 * setting, or one for each usable menu entry of the handler, and has ListSetting fill in its
 * groups. ListSetting works on copies and mostly keeps just the lines whose text differs from the
 * reference. The listing is one member that the next BuildListing clears, so a returned reference
 * shows the new content from then on.
 */
#include "core/records/AdjustmentBrowserListing.h"

#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/MessageFactoryMacNG.h"
#include "core/records/CaptureFlowValues.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/SetupHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

// Both names are also compared with the input profile's file name in ListSetting, so changing one
// changes which profiles get a line.
constexpr const char* kWorkingSpaceName = "Varnelholm RGB";
constexpr const char* kLinearWorkingSpaceName = "Varnelholm L* RGB";

std::string Message(const std::string& key, int index)
{
    return gMessageFactory != nullptr ? gMessageFactory->GetMessage(key, index) : std::string();
}

// The attribute lets the compiler check the arguments against the format; it stands on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // Longer results are cut at 255 characters. The callers here pass numbers only; names go into
    // the lines without this buffer.
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string Switch(bool on)
{
    return Message("Label", on ? 3 : 4);
}

/// A value rounded to two significant digits, without an exponent.
std::string TwoSignificantDigits(double value)
{
    // The logarithm of zero is minus infinity, and converting that or a NaN to int is undefined,
    // so these values are printed directly.
    if (value == 0 || !std::isfinite(value))
        return Format("%g", value);
    // The unit is the place of the second digit. 0.456 gives magnitude -1, unit 0.01 and two
    // decimals, so "0.46"; 1234 gives magnitude 3, unit 100 and no decimals, so "1200".
    const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    const double unit = std::pow(10.0, magnitude - 1);
    return Format("%.*f", std::max(0, 1 - magnitude), std::round(value / unit) * unit);
}

/// The stored tint offset on the user's scale (-150 to 150).
int32_t UserTint(double offset)
{
    // The sign flips: an offset of -0.01 becomes 30, and 0.06 would be -180 and is held at -150.
    const double tint = std::clamp(offset * -3000.0, -150.0, 150.0);
    return static_cast<int32_t>(std::lround(tint));
}

std::string WhiteBalanceText(int32_t value)
{
    return value == CAdjustmentBrowserListing::kUnknownValue ? Message("Label", 2) : Format("%d", value);
}

// Copies through the keyed form: what WriteKeys puts into the coder is what ReadKeys can take out.
// Both objects should be of the same class, so that their keys match.
void CopyKeyed(CStreamable& from, CStreamable& to)
{
    CKeyCoderMac coder;
    from.WriteKeys(coder);
    to.ReadKeys(coder);
}

/// Collects the lines of one tool group.
class CGroupBuilder {
public:
    void Line(int label, const std::string& value, const std::string& baseline, bool always = false)
    {
        // The shown texts are compared, not the values, so a difference that rounding hides makes
        // no line: a rotation of 0.04 against 0 reads "0.0" on both sides.
        if (always || value != baseline)
            group_.lines.push_back({Message("UIToolLabels", label), value, baseline});
    }
    void Switches(int label, bool value, bool baseline) { Line(label, Switch(value), Switch(baseline)); }
    void Integers(int label, int64_t value, int64_t baseline)
    {
        // int64_t is long on some platforms, so the casts make the arguments fit %lld.
        Line(label, Format("%lld", static_cast<long long>(value)), Format("%lld", static_cast<long long>(baseline)));
    }
    /// Appends the group, named by its "ToolNames" message, when it holds a line.
    void AppendTo(std::vector<sAdjustmentToolGroup>& groups, int toolName)
    {
        if (group_.lines.empty())
            return;
        group_.name = Message("ToolNames", toolName);
        // The group is moved out, so a builder is used for one group and not filled again
        // afterwards.
        groups.push_back(std::move(group_));
    }

private:
    sAdjustmentToolGroup group_;
};

std::string InputProfileName(const CImageCorrection& c)
{
    const std::string& path = c.InputProfile.GetFullPath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CAdjustmentBrowserListing::CAdjustmentBrowserListing(CSetupHandler* handler)
    : defaultCorrection_(std::make_unique<CImageCorrection>()),
      baselineCorrection_(std::make_unique<CImageCorrection>()),
      defaultDescription_(std::make_unique<CImageDescription>()),
      handler_(handler)
{
}

CAdjustmentBrowserListing::~CAdjustmentBrowserListing() = default;

CSetupHandler* CAdjustmentBrowserListing::Handler() const
{
    // Looked up at each call, so without a handler of its own the listing follows gSetupHandler
    // even when that is set or replaced later.
    return handler_ != nullptr ? handler_ : gSetupHandler;
}

void CAdjustmentBrowserListing::SetImageData(CImageDataValues* imageData)
{
    imageData_ = imageData;
    CSetupHandler* handler = Handler();
    const int32_t id = handler != nullptr ? handler->GetDefaultId() : -1;
    // Without a handler or a default setting, the default objects keep what they held before,
    // which is their constructed state at first.
    if (id >= 0)
        handler->ApplySetting(id, *defaultCorrection_, *defaultDescription_);
    baselineCorrection_ = std::make_unique<CImageCorrection>();
    CopyKeyed(*defaultCorrection_, *baselineCorrection_);
    // The reset must follow the copy; defaultCorrection_ keeps its image-specific values for the
    // ordinary comparison.
    baselineCorrection_->ResetImageSpecific();
    // ListSetting zeroes the same amount in its copy of the default setting, so the default does
    // not differ from its own baseline here.
    baselineCorrection_->USMAmount = 0;
}

const std::vector<sAdjustmentListingEntry>& CAdjustmentBrowserListing::BuildListing(int32_t listId)
{
    listing_.clear();
    if (imageData_ == nullptr)
        return listing_;
    if (listId == kCurrentSettingsList) {
        sAdjustmentListingEntry entry;
        // The id -1 makes ListSetting read the current setting from the image data instead of
        // asking the handler.
        entry.id = -1;
        entry.name = Message("Label", 10);
        ListSetting(entry);
        listing_.push_back(std::move(entry));
        return listing_;
    }
    CSetupHandler* handler = Handler();
    // The range is checked before the cast to 16 bits, where 65536 would wrap to 0 and fetch
    // another list.
    if (handler == nullptr || listId < 0 || listId > UINT16_MAX)
        return listing_;
    CCaptureFlowValues* flow = imageData_->GetCaptureFlow();
    const int32_t currentId = imageData_->GetCurrentSettingId();
    const int32_t defaultId = handler->GetDefaultId();
    for (const sSetupMenuEntry& item : handler->GetMenuEntries(static_cast<uint16_t>(listId), 0)) {
        // An entry with id -1 would otherwise be filled with the current setting.
        if (item.id < 0)
            continue;
        sAdjustmentListingEntry entry;
        entry.id = item.id;
        entry.name = item.text;
        entry.isCurrent = item.id == currentId;
        if (listId == CSetupListHandler::kFactoryGroups)
            entry.isDefault = item.id == defaultId;
        if (listId == CSetupListHandler::kHistoryOnly && flow != nullptr && flow->HasCurrentImage() &&
            item.id >= CSetupListHandler::kHistoryIdBase) {
            const int32_t step = CSetupHandler::GetHistoryIndex(item.id);
            entry.isFileCurrent = flow->GetHistoryPosition() == step;
            // A step that cannot be copied leaves the date unset, but the entry is still listed.
            if (std::shared_ptr<CHistoryEntry> history = flow->CopyHistoryEntry(step)) {
                const CDateTime created = history->GetCreated();
                // The cast also gives null when there is no factory at all, so both cases fall
                // back to the plain date text.
                auto* factory = dynamic_cast<CMessageFactoryMacNG*>(gMessageFactory);
                entry.date = factory != nullptr ? factory->FormatDate(&created, 2, 2, std::string())
                                                : created.ToString(true, false, false);
            }
        }
        ListSetting(entry);
        listing_.push_back(std::move(entry));
    }
    return listing_;
}

// The groups are emptied first. When the setting cannot be read the method returns at once, and
// BuildListing still lists the entry, without groups.
void CAdjustmentBrowserListing::ListSetting(sAdjustmentListingEntry& entry)
{
    entry.groups.clear();
    CSetupHandler* handler = Handler();
    CCaptureFlowValues* flow = imageData_ != nullptr ? imageData_->GetCaptureFlow() : nullptr;

    // The setting S, as copies this listing may change.
    auto correction = std::make_unique<CImageCorrection>();
    auto description = std::make_unique<CImageDescription>();
    if (entry.id == -1) {
        if (imageData_ == nullptr || imageData_->GetCurrentCorrection() == nullptr ||
            imageData_->GetCurrentDescription() == nullptr)
            return;
        CopyKeyed(*imageData_->GetCurrentCorrection(), *correction);
        CopyKeyed(*imageData_->GetCurrentDescription(), *description);
    } else if (handler == nullptr || handler->ApplySetting(entry.id, *correction, *description) != 0) {
        return;
    }
    CImageCorrection& s = *correction;
    const CImageDescription& sd = *description;
    const bool withoutImageSpecific = flow != nullptr && flow->GetCompareWithoutImageSpecific();
    const CImageCorrection& r = withoutImageSpecific ? *baselineCorrection_ : *defaultCorrection_;
    const CImageDescription& rd = *defaultDescription_;
    if (withoutImageSpecific) {
        // The baseline was stripped in the same way in SetImageData. Stripping only one side would
        // show every image-specific value as a difference.
        s.ResetImageSpecific();
        if (handler != nullptr && entry.id == handler->GetDefaultId())
            s.USMAmount = 0;
    }
    std::vector<sAdjustmentToolGroup>& groups = entry.groups;

    {  // Geometry.
        CGroupBuilder g;
        // The reference is a fixed "off" and not the default's crop, so a crop is shown even if
        // the default has one too.
        g.Switches(27, !sd.HasNoRelativeCrop(), false);
        g.Line(28, Format("%.1f", sd.Rotation), Format("%.1f", rd.Rotation));
        g.Switches(44, sd.GetMirror(), rd.GetMirror());
        g.AppendTo(groups, 4);
    }
    // A group guarded by such a switch is built only while the setting has the tool on. Its first
    // line then appears just when the reference has the tool off.
    if (s.ApplyCC) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyCC);
        if (!s.SelectiveColors.empty())
            g.Switches(1, true, false);
        g.Integers(2, s.Saturation, r.Saturation);
        g.Integers(3, s.Vibrancy, r.Vibrancy);
        g.AppendTo(groups, 2);
    }
    if (s.ApplyCM) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyCM);
        const std::string workingSpace = s.ColorWorkingSpace == 0 ? kWorkingSpaceName : kLinearWorkingSpaceName;
        const std::string profile = InputProfileName(s);
        // An empty name, ".dp:" and the two working space names count as no profile of its own and
        // get no line.
        if (!profile.empty() && profile != ".dp:" && profile != kWorkingSpaceName && profile != kLinearWorkingSpaceName)
            g.Line(29, profile, workingSpace, true);
        if (s.ColorWorkingSpace != 0)
            g.Line(47, kLinearWorkingSpaceName, kWorkingSpaceName, true);
        g.Switches(30, s.ColorModel == 1, r.ColorModel == 1);
        g.AppendTo(groups, 3);
    }
    if (s.ApplyCurves) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyCurves);
        for (int i = 0; i < 4; ++i) {
            // The pointer is tested first, as a curve may be absent. A curve with fewer than three
            // points counts as unset; the others take labels 4 to 7.
            if (s.Gradations[static_cast<size_t>(i)] && s.Gradations[static_cast<size_t>(i)]->GetNumPoints() >= 3)
                g.Switches(4 + i, true, false);
        }
        g.AppendTo(groups, 6);
    }
    if (s.ApplyEV) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyEV);
        // EV is stored as a factor and shown as a power of two: 2 reads "1.00", 1 reads "0.00" and
        // 0.5 reads "-1.00".
        g.Line(8, Format("%.2f", std::log2(s.EV)), Format("%.2f", std::log2(r.EV)));
        g.Integers(9, s.Contrast, r.Contrast);
        g.Integers(10, s.Brightness, r.Brightness);
        g.Integers(39, s.HighlightRecovery, r.HighlightRecovery);
        g.Integers(40, s.ShadowFill, r.ShadowFill);
        g.Integers(41, s.Clarity, r.Clarity);
        g.Integers(48, s.ClarityDetail, r.ClarityDetail);
        g.AppendTo(groups, 5);
    }
    if (s.ApplyGrayScale) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyGrayScale);
        // Index 0 is left out; 1 to 3 use labels 5 to 7, which the curves of the same index use
        // too.
        for (int i = 1; i <= 3; ++i)
            g.Line(4 + i, Format("%.0f", s.GrayScale[i]), Format("%.0f", r.GrayScale[i]));
        g.AppendTo(groups, 19);
    }
    if (s.ApplyHistogram) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyHistogram);
        g.Line(38, Format("%d - %d", s.DotColor[0][0], s.DotColor[1][0]),
               Format("%d - %d", r.DotColor[0][0], r.DotColor[1][0]));
        // The stored values are 64 times the shown ones: 16320 reads "255". A change too small to
        // alter the rounded number gives no line.
        g.Line(11, Format("%.0f", s.Highlight[0] / 64.0), Format("%.0f", r.Highlight[0] / 64.0));
        g.Line(12, Format("%.0f", s.Shadow[0] / 64.0), Format("%.0f", r.Shadow[0] / 64.0));
        g.Line(13, Format("%.1f", s.Gamma - 1.0), Format("%.1f", r.Gamma - 1.0));
        g.AppendTo(groups, 7);
    }
    {  // Lens corrections: the switch always, the rest while they apply.
        CGroupBuilder g;
        g.Switches(0, s.ApplyLensCorrection, r.ApplyLensCorrection);
        if (s.ApplyLensCorrection) {
            // A negative type means none is set. The lens lines down to the distance have no
            // reference text, so they are forced instead of compared.
            if (s.VLensType >= 0 && s.VLensType != r.VLensType)
                g.Line(31, GetLensTableName(s.VLensType), "", true);
            if (s.LensAperture >= 0)
                g.Line(32, GetLensKeyName(s.LensAperture), "", true);
            if (s.VLensDistance >= 0)
                g.Line(33, s.VLensDistance == 0 ? Message("SpecialCharacters", 0) : TwoSignificantDigits(s.VLensDistance),
                       "", true);
            // The three lowest bits take labels 14 to 16: a value of 5 shows the first and third
            // as on and the second as off.
            for (int bit = 0; bit < 3; ++bit)
                g.Switches(14 + bit, (s.LensCorrection >> bit) & 1, (r.LensCorrection >> bit) & 1);
            // Only whether there is an amount counts, so going from 20 to 40 makes no line.
            g.Integers(17, s.VignetteAmount != 0 ? 1 : 0, r.VignetteAmount != 0 ? 1 : 0);
        }
        g.AppendTo(groups, 9);
    }
    // The usability test has to stay ahead of the block, which reads the name through
    // GetCustomWhite.
    if (s.ApplySceneCalibration && (s.ApplySceneCastCorrection || s.ApplySceneEqualization) &&
        s.IsCustomWhiteUsable()) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplySceneCalibration);
        g.Switches(36, s.ApplySceneCastCorrection, r.ApplySceneCastCorrection);
        g.Switches(37, s.ApplySceneEqualization, r.ApplySceneEqualization);
        g.Line(35, s.GetCustomWhite()->GetName(), "", true);
        g.AppendTo(groups, 21);
    }
    if (s.ApplyDustRemoval) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyDustRemoval);
        // Only the number of points is compared, so moved points do not show.
        g.Integers(42, static_cast<int64_t>(s.DustPoints.size()), static_cast<int64_t>(r.DustPoints.size()));
        g.Line(43, s.DustSerialNumber, r.DustSerialNumber);
        g.AppendTo(groups, 22);
    }
    if (s.GetApplyNoiseFilter()) {
        CGroupBuilder g;
        g.Switches(0, true, r.GetApplyNoiseFilter());
        g.Integers(18, s.ColorNoiseRadius, r.ColorNoiseRadius);
        g.Integers(19, s.NoiseFilterBias, r.NoiseFilterBias);
        g.Integers(20, s.MoireRemoval, r.MoireRemoval);
        g.AppendTo(groups, 10);
    }
    if (s.ApplyUSM) {
        CGroupBuilder g;
        g.Switches(0, true, r.ApplyUSM);
        g.Integers(21, s.USMAmount, r.USMAmount);
        // The radius is stored in tenths: 8 reads "0.8".
        g.Line(22, Format("%.1f", s.USMRadius / 10.0), Format("%.1f", r.USMRadius / 10.0));
        g.Integers(23, s.USMNoiseLimit, r.USMNoiseLimit);
        g.Integers(24, s.USMDarkLimit, r.USMDarkLimit);
        g.AppendTo(groups, 12);
    }
    {  // White balance: an unknown temperature or tint is shown as such.
        const bool current = entry.id == -1;
        const bool history = entry.id >= CSetupListHandler::kHistoryIdBase;
        // A stored temperature of 0 means that none is known. The current setting then shows 0 and
        // its tint, while other entries keep both unknown, since a tint without its temperature
        // would mislead.
        int32_t temperature = kUnknownValue, tint = kUnknownValue;
        if (s.ColorTemperature != 0)
            temperature = s.ColorTemperature;
        else if (current)
            temperature = 0;
        if (s.ColorTemperature != 0 || current)
            tint = UserTint(s.Tint);
        int32_t baseTemperature = kUnknownValue, baseTint = kUnknownValue;
        if (r.ColorTemperature != 0) {
            baseTemperature = r.ColorTemperature;
            baseTint = UserTint(r.Tint);
        } else if (s.ColorTemperature != 0 && (current || history) && flow != nullptr) {
            int32_t t = 0, n = 0;
            if (flow->GetColorTemperature(t, n)) {
                baseTemperature = t;
                baseTint = n;
            }
        }
        CGroupBuilder g;
        // Two unknown values give the same text, so a history step without a temperature, against
        // a reference without one, adds no line.
        g.Line(25, WhiteBalanceText(temperature), WhiteBalanceText(baseTemperature));
        g.Line(26, WhiteBalanceText(tint), WhiteBalanceText(baseTint));
        g.AppendTo(groups, 13);
    }
}
