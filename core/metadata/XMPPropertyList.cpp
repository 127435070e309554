// The field presets and their keyed form.

#include "core/metadata/XMPPropertyList.h"

#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"

#include <algorithm>
#include <string>

namespace {

const std::string kFieldsKey = "XMPFields";
const std::string kSectionTitlesKey = "UseSectionTitles";

}  // namespace

CXMPPropertyList::CXMPPropertyList() = default;

CXMPPropertyList::CXMPPropertyList(CStreamable* source)
{
    CopyFrom(source);
}

CXMPPropertyList::~CXMPPropertyList() = default;

// The base class writes its own keys first, the name among them. An empty list adds nothing to
// them. Otherwise the paths go out in list order and without prefix, because FindPropertyByPath,
// which ReadKeys uses, compares paths without prefix.
int16_t CXMPPropertyList::WriteKeys(CKeyCoder& coder)
{
    CXMPHandler::WriteKeys(coder);
    if (properties_.empty())
        return 0;
    std::vector<std::string> paths;
    paths.reserve(properties_.size());
    for (int32_t number : properties_)
        paths.push_back(GetPropertyPath(number, false));
    coder.SetStringArray(kFieldsKey, paths.data(), paths.size());
    coder.SetBool(kSectionTitlesKey, useSectionTitles_);
    return 0;
}

int16_t CXMPPropertyList::ReadKeys(CKeyCoder& coder)
{
    CXMPHandler::ReadKeys(coder);
    properties_.clear();
    useSectionTitles_ = coder.GetBool(kSectionTitlesKey);
    // The first call only asks for the number of strings; the second fills the array and may
    // change count. The resize then keeps the smaller of the two sizes, so no element beyond the
    // array is counted.
    size_t count = coder.GetStringArray(kFieldsKey, nullptr, nullptr);
    std::vector<std::string> paths(count);
    if (count > 0)
        coder.GetStringArray(kFieldsKey, paths.data(), &count);
    paths.resize(std::min(count, paths.size()));
    for (const std::string& path : paths) {
        // A path that is not in the property table is dropped and the rest of the list keeps its
        // order. Repeated paths are not filtered here.
        int32_t number = FindPropertyByPath(path);
        if (number >= 0)
            properties_.push_back(number);
    }
    return 0;
}

bool CXMPPropertyList::IsPropertySet(int32_t number) const
{
    return std::find(properties_.begin(), properties_.end(), number) != properties_.end();
}

void CXMPPropertyList::ClearProperty(int32_t number)
{
    // Erases all copies, since a list that came through ReadKeys may hold a number twice.
    std::erase(properties_, number);
}

void CXMPPropertyList::ClearAllProperties()
{
    properties_.clear();
}

bool CXMPPropertyList::HasProperties() const
{
    return !properties_.empty();
}

int32_t CXMPPropertyList::CountProperties() const
{
    return int32_t(properties_.size());
}

void CXMPPropertyList::Reset()
{
    useSectionTitles_ = true;
    properties_.clear();
}

// The copy goes through a key coder in memory, so the source may be any streamable object that
// writes the same keys. The source is written out completely before ReadKeys clears this list. The
// name travels along with the inherited keys.
void CXMPPropertyList::CopyFrom(CStreamable* source)
{
    std::unique_ptr<CKeyCoder> coder;
    if (source != nullptr && gStreamFactory != nullptr)
        coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder == nullptr) {
        Reset();
        return;
    }
    source->WriteKeys(*coder);
    ReadKeys(*coder);
}

// Adding a number that is already present moves it to the end: 5 added to 0, 5, 6 gives 0, 6, 5.
// The number is not checked against the property table.
void CXMPPropertyList::AddProperty(int32_t number)
{
    ClearProperty(number);
    properties_.push_back(number);
}

int32_t CXMPPropertyList::GetPropertyAt(int32_t index) const
{
    if (properties_.empty())
        return -1;
    // Negative indexes are caught before the conversion to size_t, which would turn them into huge
    // values. In a list of 4 entries, index 9 gives the entry at 3.
    size_t i = index <= 0 ? 0 : std::min(size_t(index), properties_.size() - 1);
    return properties_[i];
}

int32_t CXMPPropertyList::SortBySortNumber()
{
    const auto before = int32_t(properties_.size());
    if (properties_.empty())
        return before;
    std::vector<int32_t> sorted;
    // Walks the sort numbers upwards and stops at the first one no property has, so the table's
    // sort numbers must run from 1 without a gap; anything behind a gap would be lost.
    for (int32_t sortNumber = 1;; ++sortNumber) {
        int32_t number = FindPropertyBySortNumber(sortNumber);
        if (number < 0)
            break;
        if (IsPropertySet(number))
            sorted.push_back(number);
    }
    properties_ = std::move(sorted);
    return before;
}

std::vector<std::unique_ptr<CXMPPropertyList>> CXMPPropertyList::BuildFactoryPresets()
{
    struct sPreset {
        int32_t nameEntry;
        bool useSectionTitles;
        std::vector<int32_t> numbers;
    };
    const sPreset presets[] = {
        {2, true, {0, 18, 5, 6, 7, 8, 9, 10, 11, 12, 19, 1, 2, 16, 20, 21, 17, 13, 14, 22, 23, 24, 15, 3, 28, 26,
                   25, 27, 4, 33, 32, 31}},
        {3, true, {0, 5, 6, 7, 8, 9, 11, 1, 21, 3, 4}},
        {4, false, {0, 11, 3, 4}},
    };
    std::vector<std::unique_ptr<CXMPPropertyList>> lists;
    for (const sPreset& preset : presets) {
        auto list = std::make_unique<CXMPPropertyList>();
        if (gMessageFactory != nullptr)
            list->SetNameUTF8(gMessageFactory->GetMessage("FactoryPresetName", preset.nameEntry));
        // AddProperty keeps the order of the table above, which is the order of the fields in the
        // preset.
        for (int32_t number : preset.numbers)
            list->AddProperty(number);
        list->SetUseSectionTitles(preset.useSectionTitles);
        lists.push_back(std::move(list));
    }
    return lists;
}
