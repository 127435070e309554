/*
 * Keeps one text and one present flag per XMP property number and moves them between metadata
 * trees, list texts and keyed coders. ReadFromMeta walks a tree, finds each property by its path
 * and stores a flattened text; FillMeta goes the other way through SetPropertyInMeta. The array
 * methods borrow the toolkit's splitting and joining by building a small temporary tree. Stored
 * lists use ", " between items, so text is normalized when it enters and turned to semicolons when
 * it goes to the toolkit. A cleared flag goes with an empty value, and the tree writer relies on
 * that.
 */
#include "core/metadata/XMPData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/metadata/XmpToolkit.h"

#include <algorithm>

namespace {

const std::string kXMPDataKey = "XMPData";
constexpr const char* kDefaultLanguage = "x-default";

// Alt-text is left out although it is an array in the packet, because it is held here as one text
// and must not be split.
bool IsListKind(int32_t kind)
{
    return kind == kXMPKindBag || kind == kXMPKindSeq;
}

// ReadFromMeta needs this filter because FindPropertyByPath compares paths alone: a foreign schema
// with a property of the same path would otherwise be taken.
bool IsTableNamespace(const std::string& ns)
{
    const sXMPPropertyDef* table = CXMPHandler::GetPropertyTable();
    for (int32_t row = 0; row < CXMPHandler::kPropertyCount; ++row)
        if (ns == table[row].namespaceURI)
            return true;
    return false;
}

bool Contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

CXMPData::CXMPData() = default;

CXMPData::CXMPData(CImageFileDirectory* directory)
{
    ReadFromDirectory(directory);
}

CXMPData::CXMPData(const void* bytes, uint32_t length)
{
    ReadData(bytes, length);
}

// The base is built anew instead of copied, which also readies the toolkit. Since the new object
// starts with no flags set, merging is enough to copy the set of values, including those that are
// set but empty.
CXMPData::CXMPData(const CXMPData& other) : CXMPHandler()
{
    MergeFrom(other);
}

CXMPData::~CXMPData() = default;

// ---------------------------------------------------------------------------------------
// Flags and values

bool CXMPData::IsPropertySet(int32_t number) const
{
    // The range test must come first, since it keeps a bad number from indexing the array.
    return IsValidNumber(number) && present_[number];
}

// The text has to be emptied together with the flag: FillMeta looks at the texts without asking
// for the flags, so a leftover text would return in the next tree.
void CXMPData::ClearProperty(int32_t number)
{
    if (IsPropertySet(number)) {
        present_[number] = false;
        values_[number].clear();
    }
}

void CXMPData::ClearAllProperties()
{
    for (int32_t number = 0; number < kPropertyCount; ++number)
        ClearProperty(number);
}

bool CXMPData::HasProperties() const
{
    // Flags are what counts here, so a property set to an empty text still makes this true.
    return std::find(present_.begin(), present_.end(), true) != present_.end();
}

int32_t CXMPData::CountProperties() const
{
    return int32_t(std::count(present_.begin(), present_.end(), true));
}

// An unset property, a property set to an empty text and a number out of range all give the same
// result; IsPropertySet tells the first two apart.
std::u16string CXMPData::GetValue(int32_t number) const
{
    return IsPropertySet(number) ? values_[number] : std::u16string();
}

void CXMPData::SetValue(int32_t number, const std::u16string& value)
{
    if (!IsValidNumber(number))
        return;
    values_[number] = value;
    present_[number] = true;
}

std::string CXMPData::GetPropertyString(int32_t number) const
{
    return IsPropertySet(number) ? UnicodeToUTF8(values_[number]) : std::string();
}

void CXMPData::SetPropertyString(int32_t number, const std::string& text)
{
    if (!IsValidNumber(number))
        return;
    std::string value = text;
    // Bag and seq texts get one form, whatever was typed: "a;b ,, c" is stored as "a, b, c". Other
    // kinds keep their semicolons and commas untouched.
    if (IsListKind(GetPropertyKind(number)))
        NormalizeListText(';', ',', value);
    SetValue(number, UTF8ToUnicode(value));
}

int32_t CXMPData::GetPropertyArray(int32_t number, std::string* items, int32_t maxCount) const
{
    std::string value = GetPropertyString(number);
    if (value.empty())
        return 0;
    // A temporary tree lets the toolkit split the list text into items, so counting and filling
    // follow the same splitting.
    CXmpMeta meta;
    SetPropertyInMeta(&meta, number, value);
    std::string ns = GetPropertyNamespace(number), path = GetPropertyPath(number, true);
    if (items == nullptr || maxCount <= 0)
        return meta.CountArrayItems(ns, path);
    int32_t filled = 0;
    // Toolkit arrays count from 1, hence filled + 1. The loop ends at the first item that cannot
    // be fetched, so the result may be smaller than maxCount.
    while (filled < maxCount && meta.GetArrayItem(ns, path, filled + 1, items[filled]))
        ++filled;
    return filled;
}

// Items are appended to a temporary tree and read back as one list text. The value is stored after
// the last append, so a failure halfway leaves the old value in place.
void CXMPData::SetPropertyArray(int32_t number, const std::string* items, int32_t count)
{
    if (count <= 0 || items == nullptr || !IsValidNumber(number))
        return;
    CXmpMeta meta;
    std::string ns = GetPropertyNamespace(number), path = GetPropertyPath(number, true);
    uint32_t form = GetPropertyKind(number) == kXMPKindBag ? kXmpPropValueIsArray : kXmpPropArrayIsOrdered;
    for (int32_t i = 0; i < count; ++i) {
        if (!meta.AppendArrayItem(ns, path, form, items[i])) {
            DebugLog("CXMPData::SetPropertyArray - catch");
            return;
        }
    }
    SetValue(number, UTF8ToUnicode(GetPropertyFromMeta(&meta, number)));
}

void CXMPData::MergeFrom(const CXMPData& other)
{
    // Properties unset in the other record keep their value here; those set there overwrite, even
    // with an empty text.
    for (int32_t number = 0; number < kPropertyCount; ++number)
        if (other.present_[number])
            SetValue(number, other.values_[number]);
}

// Three lists are combined so that keywords unknown to the editor survive. With current "a, b, c",
// old "a, b" and new "b, d", a is removed, c stays because the old list never held it, and d is
// appended, which gives "b, c, d". Keywords are compared exactly, including case.
void CXMPData::UpdateKeywords(const std::string& newList, const std::string& oldList)
{
    constexpr int32_t kSubject = 2;
    std::string current = GetPropertyString(kSubject);
    if (current.empty()) {
        SetPropertyString(kSubject, newList);
        return;
    }
    std::vector<std::string> added = SplitList(newList), previous = SplitList(oldList), now = SplitList(current);
    std::vector<std::string> removed;
    for (const std::string& item : previous)
        if (!Contains(added, item))
            removed.push_back(item);
    std::vector<std::string> result;
    for (const std::string& item : now)
        if (!Contains(removed, item))
            result.push_back(item);
    // Testing against the growing result keeps a keyword repeated in the new list from being
    // appended twice.
    for (const std::string& item : added)
        if (!Contains(result, item))
            result.push_back(item);
    std::string joined;
    for (size_t i = 0; i < result.size(); ++i)
        joined += (i > 0 ? ", " : "") + result[i];
    // When every keyword was removed the text is empty, but the property stays set.
    SetPropertyString(kSubject, joined);
}

std::vector<std::string> CXMPData::SplitList(const std::string& text)
{
    std::string list = text;
    // After this step each separator is followed by exactly one blank and none stands at either
    // end, so the plain search for ", " below yields no empty items. Quotes have no special
    // meaning in this split.
    NormalizeListText(';', ',', list);
    std::vector<std::string> items;
    // Without this return an empty list would yield one empty item.
    if (list.empty())
        return items;
    for (size_t start = 0;;) {
        size_t at = list.find(", ", start);
        items.push_back(list.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            break;
        start = at + 2;
    }
    return items;
}

// ---------------------------------------------------------------------------------------
// Trees

int32_t CXMPData::ReadFromMeta(const CXmpMeta* meta)
{
    // Clearing comes before the null test, so a missing tree also leaves the record empty.
    ClearAllProperties();
    if (meta == nullptr)
        return -1;
    bool taken = false;
    CXmpIterator iterator(*meta, kXmpIterOmitQualifiers);
    CXmpIterator::sNode node;
    std::string schema, prefix;
    while (iterator.Next(node)) {
        // Structures arrive with their fields as nodes of their own; schema nodes, aliases
        // and the other flags of the upper half are not properties.
        if ((node.options & kXmpPropValueIsStruct) != 0 || (node.options & ~uint32_t(0xFFFF)) != 0)
            continue;
        if (!IsTableNamespace(node.schema))
            continue;
        if (node.schema != schema) {
            schema = node.schema;
            prefix = XmpToolkit::GetNamespacePrefix(schema);
        }
        std::string path = node.path;
        // Node paths begin with the registered prefix, table paths do not. Just the leading one is
        // cut: "Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity" keeps its inner prefix and
        // so matches its table row.
        if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0)
            path.erase(0, prefix.size());
        int32_t number = FindPropertyByPath(path);
        if (number < 0)
            continue;
        std::string text;
        if ((node.options & kXmpPropValueIsArray) != 0) {
            // The alt-text test stands before the general alternate test because an alt-text array
            // is also an alternate one. Alt-text gives its default language, other alternates
            // their first item, and bags and seqs are joined into one list.
            if ((node.options & kXmpPropArrayIsAltText) != 0) {
                meta->GetLocalizedText(node.schema, node.path, "", kDefaultLanguage, text);
            } else if ((node.options & kXmpPropArrayIsAlternate) != 0) {
                meta->GetArrayItem(node.schema, node.path, 1, text);
            } else if (meta->CatenateArrayItems(node.schema, node.path, "; ", '"', text)) {
                NormalizeListText(';', ',', text);
            }
            // The items are already gathered in the text, so the walk need not visit them one by
            // one.
            iterator.SkipSubtree();
        } else {
            text = node.value;
        }
        SetValue(number, UTF8ToUnicode(text));
        taken = true;
    }
    return taken ? 0 : -1;
}

int32_t CXMPData::FillMeta(CXmpMeta* meta) const
{
    if (meta == nullptr)
        return -1;
    bool set = false;
    for (int32_t number = 0; number < kPropertyCount; ++number) {
        // Set but empty values are skipped here, so whatever the tree already holds for them is
        // left as it is.
        std::string text = UnicodeToUTF8(values_[number]);
        if (text.empty())
            continue;
        SetPropertyInMeta(meta, number, text);
        set = true;
    }
    return set ? 0 : -1;
}

void CXMPData::SetPropertyInMeta(CXmpMeta* meta, int32_t number, const std::string& text)
{
    if (meta == nullptr || !IsValidNumber(number))
        return;
    std::string ns = GetPropertyNamespace(number), path = GetPropertyPath(number, true);
    // An empty text may overwrite a property that exists but does not create a new one.
    if (text.empty() && !meta->DoesPropertyExist(ns, path))
        return;
    int32_t kind = GetPropertyKind(number);
    if (IsListKind(kind)) {
        std::string list = text;
        // This reverses the stored form: "a, b" is handed over as "a; b".
        NormalizeListText(',', ';', list);
        meta->SeparateArrayItems(ns, path, kind == kXMPKindBag ? kXmpPropValueIsArray : kXmpPropArrayIsOrdered, list);
    } else if (kind == kXMPKindAltText) {
        meta->SetLocalizedText(ns, path, "", kDefaultLanguage, text);
    } else {
        meta->SetProperty(ns, path, text, 0);
    }
}

std::string CXMPData::GetPropertyFromMeta(const CXmpMeta* meta, int32_t number)
{
    std::string text;
    if (meta == nullptr || !IsValidNumber(number))
        return text;
    std::string ns = GetPropertyNamespace(number), path = GetPropertyPath(number, true);
    int32_t kind = GetPropertyKind(number);
    if (IsListKind(kind)) {
        if (meta->CatenateArrayItems(ns, path, ";", '"', text))
            NormalizeListText(';', ',', text);
    } else if (kind == kXMPKindAltText) {
        meta->GetLocalizedText(ns, path, "", kDefaultLanguage, text);
    } else {
        meta->GetProperty(ns, path, text);
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Keyed form

std::unique_ptr<CKeyCoder> CXMPData::MakeKeyCoder() const
{
    if (gStreamFactory == nullptr) {
        DebugLog("Error! CXMPData::MakeKeyCoder() no stream factory");
        return nullptr;
    }
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder == nullptr)
        return nullptr;
    // Keys are paths without prefix, so they do not depend on the prefix the toolkit has
    // registered. They must stay unique in the table, or two properties would share one key. Set
    // but empty values are written too, which preserves their flags.
    for (int32_t number = 0; number < kPropertyCount; ++number)
        if (present_[number])
            coder->SetUString(GetPropertyPath(number, false), values_[number]);
    return coder;
}

int16_t CXMPData::WriteKeys(CKeyCoder& coder)
{
    CXMPHandler::WriteKeys(coder);
    if (std::unique_ptr<CKeyCoder> values = MakeKeyCoder())
        coder.SetCoder(kXMPDataKey, values.get());
    return 0;
}

int16_t CXMPData::ReadKeys(CKeyCoder& coder)
{
    CXMPHandler::ReadKeys(coder);
    std::unique_ptr<CKeyCoder> values = coder.GetCoder(kXMPDataKey);
    // A missing nested coder counts as a record without values, not as an error. Nothing is
    // cleared before reading, so properties without a key keep their present values.
    if (values == nullptr)
        return 0;
    for (int32_t number = 0; number < kPropertyCount; ++number) {
        std::string key = GetPropertyPath(number, false);
        if (values->HasKey(key))
            SetValue(number, values->GetUString(key));
    }
    return 0;
}

int32_t CXMPData::CompareKeys(CKeyCoder& coder) const
{
    // The argument is compared directly with the nested form, so the caller passes the inner coder
    // and not the one given to WriteKeys. Zero means equal, and -1 means that no coder could be
    // made.
    std::unique_ptr<CKeyCoder> mine = MakeKeyCoder();
    if (mine == nullptr)
        return -1;
    std::vector<std::string> differences;
    mine->Compare(coder, {}, "", "", &differences, "");
    return int32_t(differences.size());
}
