#include "app/MenuHelper.h"

#include "app/MenuHelperPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/MessageFactory.h"

#include <cmath>

template class CMenuHelper<unsigned int>;
template class CMenuHelper<eFilmCurveType>;
template class CMenuHelper<CFileSpec*>;

double CRationalMenuHelper::GetNumericValue(unsigned int value) const
{
    const uint32_t denominator = RatioDenominator(value);
    if (denominator == 0)
        return -100000000.0;
    return static_cast<double>(RatioNumerator(value)) / denominator;
}

bool RatiosEqual(uint32_t listed, uint32_t value)
{
    const uint32_t ln = RatioNumerator(listed), ld = RatioDenominator(listed);
    const uint32_t vn = RatioNumerator(value), vd = RatioDenominator(value);
    if (ld != 0 && vd != 0) {
        // |a / b - 1| < 0.0001 written without the division, so that a value of 0 (b = 0)
        // compares unequal instead of dividing by zero.
        const double a = static_cast<double>(ln) / ld;
        const double b = static_cast<double>(vn) / vd;
        return std::fabs(a - b) < 0.0001 * b;
    }
    // Both factors are at most 0xFFFF, so the products fit 32 bits.
    return ln * vd == ld * vn;
}

namespace MenuText {

std::string Message(const char* group, int index)
{
    return GetLocalizedText(group, index);
}

std::string NotChangeable()
{
    return Message("Label", 26);
}

std::string Script(int number, const std::string& argument)
{
    if (gMessageFactory != nullptr)
        return gMessageFactory->GetScriptMessage(number, argument);
    // Without a factory the script is missing: the seam logs the key, the script its number.
    if (Message(CMessageFactory::kScriptKey, number).empty())
        DebugLog("Message Script#%i not found", number);
    return {};
}

}  // namespace MenuText
