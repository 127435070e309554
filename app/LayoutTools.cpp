/*
 * Converts four tool sets and the floating placements to and from keyed values. Writing packs each
 * tool into one integer behind its set's index. Reading empties the record, settles the
 * alternatives 9 and 20 within each set, unpacks the entries, then loads the placements and drops
 * a second one for tool 9. The record owns its placements, and the coder gets plain pointers to
 * them.
 */
#include "app/LayoutTools.h"

#include "core/foundation/KeyCoder.h"

#include <cmath>

CLayoutToolFloatInfo::~CLayoutToolFloatInfo() = default;

void CLayoutToolFloatInfo::Set(int32_t toolType_, bool isFloating_, bool floatSizeKnown_, double originX_,
                               double originY_, double width_, double height_)
{
    toolType = toolType_;
    isFloating = isFloating_;
    floatSizeKnown = floatSizeKnown_;
    originX = originX_;
    originY = originY_;
    width = width_;
    height = height_;
}

int16_t CLayoutToolFloatInfo::WriteKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::WriteKeys(coder);
    coder.SetInt(kToolTypeKey, toolType);
    coder.SetBool(kIsFloatingKey, isFloating);
    coder.SetBool(kSizeKnownKey, floatSizeKnown);
    coder.SetDouble(kOriginXKey, originX);
    coder.SetDouble(kOriginYKey, originY);
    coder.SetDouble(kWidthKey, width);
    coder.SetDouble(kHeightKey, height);
    return result;
}

int16_t CLayoutToolFloatInfo::ReadKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::ReadKeys(coder);
    toolType = coder.GetInt(kToolTypeKey);
    // Folding 20 into 9 here lets CLayoutTools::ReadKeys find duplicate placements by comparing
    // with 9 alone.
    if (toolType == CLayoutTools::kAlternativeToolOther)
        toolType = CLayoutTools::kAlternativeTool;
    isFloating = coder.GetBool(kIsFloatingKey);
    floatSizeKnown = coder.GetBool(kSizeKnownKey);
    originX = coder.GetDouble(kOriginXKey);
    originY = coder.GetDouble(kOriginYKey);
    const bool swapped = GetStoredVersion() == 1;
    width = coder.GetDouble(swapped ? kHeightKey : kWidthKey);
    height = coder.GetDouble(swapped ? kWidthKey : kHeightKey);
    return result;
}

// The placements sit in unique pointers, which cannot be copied, so the members start empty and
// the assignment below clones them.
CLayoutTools::CLayoutTools(const CLayoutTools& other) : CStreamable(other)
{
    *this = other;
}

CLayoutTools& CLayoutTools::operator=(const CLayoutTools& other)
{
    // Without this test, self-assignment would delete the placements before they could be copied.
    if (this == &other)
        return *this;
    CStreamable::operator=(other);
    currentSet = other.currentSet;
    toolSets = other.toolSets;
    ClearFloatInfos();
    // Elements of floatInfos must never be null: they are dereferenced here and in ReadKeys
    // without a check.
    for (const auto& info : other.floatInfos)
        floatInfos.push_back(std::make_unique<CLayoutToolFloatInfo>(*info));
    return *this;
}

CLayoutTools::~CLayoutTools() = default;

void CLayoutTools::Reset()
{
    currentSet = 0;
    ClearToolSets();
    ClearFloatInfos();
}

void CLayoutTools::ClearToolSets()
{
    for (CLayoutToolSet& set : toolSets)
        set.clear();
}

void CLayoutTools::ClearFloatInfos()
{
    floatInfos.clear();
}

CLayoutToolSet CLayoutTools::GetToolSet(uint32_t set) const
{
    return set < kSetCount ? toolSets[set] : CLayoutToolSet();
}

void CLayoutTools::SetToolSet(uint32_t set, const CLayoutToolSet& tools)
{
    if (set < kSetCount)
        toolSets[set] = tools;
}

void CLayoutTools::AddTool(uint32_t set, int32_t toolType, bool isShown, double value)
{
    if (set < kSetCount)
        toolSets[set].push_back({toolType, isShown, value});
}

bool CLayoutTools::HasTool(int32_t toolType, uint32_t firstSet, uint32_t lastSet) const
{
    // Both bounds are inclusive. The test against kSetCount keeps a large lastSet inside the
    // array, and a firstSet above lastSet finds nothing.
    for (uint32_t set = firstSet; set <= lastSet && set < kSetCount; ++set) {
        for (const CLayoutToolEntry& entry : toolSets[set]) {
            if (entry.toolType == toolType)
                return true;
        }
    }
    return false;
}

void CLayoutTools::SetFloatInfos(const std::vector<const CLayoutToolFloatInfo*>& infos)
{
    // The old placements are destroyed before the new ones are copied, so infos must not point
    // into this record's own floatInfos.
    ClearFloatInfos();
    for (const CLayoutToolFloatInfo* info : infos) {
        if (info != nullptr)
            floatInfos.push_back(std::make_unique<CLayoutToolFloatInfo>(*info));
    }
}

// Example: type 9, hidden, value 3.7 gives 9 + 0x10000 + (3 << 20) = 0x310009. The type is added
// without a mask, so it must lie in 0 to 65535 or it would carry into the hidden bit.
int32_t CLayoutTools::PackEntry(const CLayoutToolEntry& entry)
{
    // The value's bits end below the sign bit: a larger whole part would make the entry
    // negative, and readers drop negative entries, so the tool would vanish from the set.
    double whole = std::trunc(entry.value);
    // Negative values and NaN pass neither test below and stay 0. The upper limit is compared as a
    // double because casting an out-of-range double to an integer is undefined.
    int32_t value = 0;
    if (whole >= kMaxValue)
        value = kMaxValue;
    else if (whole > 0)
        value = static_cast<int32_t>(whole);
    uint32_t packed = static_cast<uint32_t>(entry.toolType) + (entry.isShown ? 0u : uint32_t(kHiddenBit)) +
                      (static_cast<uint32_t>(value) << kValueShift);
    return static_cast<int32_t>(packed);
}

int16_t CLayoutTools::WriteKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::WriteKeys(coder);
    coder.SetInt(kCurrentSetKey, currentSet);
    for (size_t set = 0; set < kSetCount; ++set) {
        std::vector<int32_t> values;
        values.reserve(toolSets[set].size() + 1);
        // The index is written even for an empty set, which gives an array of one element;
        // ReadKeys skips arrays that short.
        values.push_back(static_cast<int32_t>(set));
        for (const CLayoutToolEntry& entry : toolSets[set])
            values.push_back(PackEntry(entry));
        coder.SetIntArray(kSetKeys[set], values.data(), values.size());
    }
    if (!floatInfos.empty()) {
        std::vector<CStreamable*> records;
        for (const auto& info : floatInfos)
            records.push_back(info.get());
        coder.SetStreamableArray(kFloatInfoKey, records.data(), records.size());
    }
    return result;
}

void CLayoutTools::MergeAlternativeTools(int32_t* values, size_t count)
{
    size_t found[2] = {0, 0};
    bool shown[2] = {false, false};
    size_t foundCount = 0;
    // Starts at 1 to pass over the set index and stops at the second match, so later alternatives
    // are left as they are.
    for (size_t i = 1; i < count && foundCount < 2; ++i) {
        int32_t type = values[i] & 0xFFFF;
        if (type != kAlternativeTool && type != kAlternativeToolOther)
            continue;
        if (type == kAlternativeToolOther)
            values[i] = (values[i] & kHiddenBit) != 0 ? (kHiddenBit | kAlternativeTool) : kAlternativeToolOther;
        found[foundCount] = i;
        shown[foundCount] = (values[i] & kHiddenBit) == 0;
        ++foundCount;
    }
    if (foundCount < 2)
        return;
    // Example: {0, 0x10009, 20} holds a hidden 9 and a shown 20, so the first is dropped and {0,
    // -1, 20} remains. If both are shown or both hidden, the first stays. Marking with -1 instead
    // of erasing keeps the array's length, and ReadKeys passes over negative entries.
    if (shown[0] || !shown[1])
        values[found[1]] = -1;
    else
        values[found[0]] = -1;
}

int16_t CLayoutTools::ReadKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::ReadKeys(coder);
    Reset();
    currentSet = coder.GetInt(kCurrentSetKey);
    for (size_t set = 0; set < kSetCount; ++set) {
        size_t count = 0;
        count = coder.GetIntArray(kSetKeys[set], nullptr, &count);
        if (count < 2)
            continue;
        // Filling with -1 means an element the coder leaves untouched is skipped as negative, not
        // taken for tool 0.
        std::vector<int32_t> values(count, -1);
        count = coder.GetIntArray(kSetKeys[set], values.data(), &count);
        values.resize(count);
        MergeAlternativeTools(values.data(), values.size());
        // The first element is the set index; the key decides the set.
        for (size_t i = 1; i < values.size(); ++i) {
            int32_t packed = values[i];
            if (packed < 0)
                continue;
            // Reverses PackEntry: 0x310009 becomes type 9, hidden, value 3.0, the fraction having
            // been lost on writing. Bits 17 to 19 are ignored.
            toolSets[set].push_back(
                {packed & 0xFFFF, (packed & kHiddenBit) == 0, static_cast<double>(packed >> kValueShift)});
        }
    }
    size_t infoCount = 0;
    infoCount = coder.GetStreamableArray(kFloatInfoKey, nullptr, &infoCount);
    if (infoCount > 0) {
        std::vector<CStreamable*> records;
        for (size_t i = 0; i < infoCount; ++i) {
            // The coder reads into existing objects, so empty ones are made first. Their addresses
            // stay valid while floatInfos grows, because the vector moves only the owning
            // pointers.
            floatInfos.push_back(std::make_unique<CLayoutToolFloatInfo>());
            records.push_back(floatInfos.back().get());
        }
        coder.GetStreamableArray(kFloatInfoKey, records.data(), &infoCount);
    }
    // Of two placements of the alternative tool the second goes; any later ones stay.
    size_t firstAlternative = floatInfos.size();
    for (size_t i = 0; i < floatInfos.size(); ++i) {
        if (floatInfos[i]->toolType != kAlternativeTool)
            continue;
        // An index equal to the size means none was found yet. The loop ends right after the
        // erase, so the shifted indices are never used.
        if (firstAlternative == floatInfos.size()) {
            firstAlternative = i;
        } else {
            floatInfos.erase(floatInfos.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    return result;
}
