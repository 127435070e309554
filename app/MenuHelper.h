#pragma once
// Menu helpers: the ordered choices of one camera setting (aperture, exposure time, ISO, the
// camera's modes, manual lenses, film curves, capture folders), each a text shown to the
// user and the value sent to the camera or stored. The camera tool builds one helper per
// setting from the camera's current ranges, fills its pop-up menus from the texts and maps
// a chosen index back to the value. The selected ISO, aperture and exposure-time texts are
// also what the host receives in the camera-settings reply.
//
// A helper is filled completely by its constructor, always through AddItem, so the menu
// order is the order of those calls; nothing sorts. It never changes afterwards.
//
// Conventions of every camera value helper: a setting the camera does not let the user
// change gets the single choice "Label#26"; the text "-" is a separator line in the
// aperture and exposure-time menus ("(-" in the film-curve menu), which keeps its index.
//
// Packed ratio: a camera value as one 32-bit word, numerator in the high 16 bits and
// denominator in the low 16 (1/125 s is 0x0001007D, f/16 is 0x00100001). A zero denominator
// marks a choice that is not a number (1/0 and 3/0 are bulb and time); the word 0 carries
// no value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CFileSpec;

/// Film-curve types of the film-curve menu: 0 to 5 name curves, 4 is the default choice and
/// 6 a separator item.
enum eFilmCurveType : int32_t { kFilmCurveDefault = 4, kFilmCurveSeparator = 6 };

constexpr uint32_t MakeRatio(uint32_t numerator, uint32_t denominator)
{
    return (numerator & 0xFFFF) << 16 | (denominator & 0xFFFF);
}
constexpr uint32_t RatioNumerator(uint32_t ratio) { return ratio >> 16; }
constexpr uint32_t RatioDenominator(uint32_t ratio) { return ratio & 0xFFFF; }

template <typename T>
class CMenuHelper {
public:
    /// One choice: the localized text and its value.
    struct sDataItem {
        std::string text;
        T value;
    };

    CMenuHelper() = default;
    virtual ~CMenuHelper() = default;

    /// Appends a choice with a copy of the text.
    void AddItem(const std::string& text, T value) { items.push_back(sDataItem{text, value}); }
    /// A copy of the choice's text; empty for an index past the last choice.
    std::string GetItemText(size_t index) const { return index < items.size() ? items[index].text : std::string(); }
    /// The number a value stands for, which the panel uses to find the nearest choice; 0.0
    /// here for every value.
    virtual double GetNumericValue(T /*value*/) const { return 0.0; }

    /// The choices in menu order: menu index n is item n.
    std::vector<sDataItem> items;
};

extern template class CMenuHelper<unsigned int>;
extern template class CMenuHelper<eFilmCurveType>;
extern template class CMenuHelper<CFileSpec*>;

/// The helpers whose values are packed ratios read them as numerator / denominator.
class CRationalMenuHelper : public CMenuHelper<unsigned int> {
public:
    /// numerator / denominator; -1e8 when the denominator is 0 (so also for the word 0).
    double GetNumericValue(unsigned int value) const override;

protected:
    CRationalMenuHelper() = default;
};

/// True when two packed ratios name the same number: within 0.01 % when both denominators
/// are non-zero, else when their cross products are equal (1/0 equals 3/0, not 1/1).
bool RatiosEqual(uint32_t listed, uint32_t value);
