/*
 * Turns a property list into the catalogue tables and keeps one shared copy of the shipped list.
 * Control runs from GetCatalogueData through LoadCatalogueData, which reads the bytes, to
 * ParseCatalogueData, which walks the sections one after another. A CRowReader wraps one
 * dictionary and checks its fields, and the readers of one parse share a single error string. Once
 * that string is filled, further field reads give no value, so the sections can run on without
 * checks between them. A parse therefore yields either a complete catalogue or nothing, and the
 * log names the first fault.
 */
#include "camera/catalogues/CatalogueData.h"

#include "camera/catalogues/CataloguePrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/WholeFileRead.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>

namespace {

using PropertyList::Kind;
using PropertyList::Value;

// The catalogue is a few kilobytes; anything far larger is not a catalogue.
constexpr size_t kMaxFileSize = 4 * 1024 * 1024;
// Counted in bytes, so a character stored in several bytes uses up more than one.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxWordLength = 63;

// Most bodies and adapters go by one model word; these few by up to four.
size_t MaxBodyModels(int32_t code) { return code == 120 || code == 128 ? 2 : code == 135 ? 4 : 1; }
size_t MaxAdapterModels(int32_t type) { return type == 7 || type == 10 || type == 11 ? 4 : 1; }
// This limit and the distance limit below both fit in int32_t (at most 2147483647), so narrowing a
// checked value into a lens field loses nothing.
constexpr int64_t kMaxFocal = 100000;       // millimetres
constexpr int64_t kMaxDistanceMm = 1000000000;

// Reads the fields of one dictionary of the catalogue, refusing wrong kinds, values outside
// their range and keys it does not know. The first fault is kept with where it was found.
class CRowReader {
public:
    // The error string belongs to the caller and is held by reference, so it must outlive the
    // reader. A value that is not a dictionary leaves dict_ null and records the fault; the
    // lookups test for null first.
    CRowReader(const Value& value, std::string where, std::string& error) : where_(std::move(where)), error_(error)
    {
        dict_ = value.AsDictionary();
        if (!dict_)
            Fail("is not a dictionary");
    }

    // Answers for the whole parse, not just this row, because the error string is shared.
    bool Ok() const { return error_.empty(); }

    // Called before the fields are read, so that a misspelt optional key is reported instead of
    // passing as absent.
    void Allow(std::initializer_list<const char*> keys)
    {
        if (!dict_)
            return;
        for (const auto& entry : *dict_) {
            // A named reference, not a structured binding: clang 14 cannot capture those.
            const auto& key = entry.first;
            if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
                Fail("has the unknown key \"" + key + "\"");
        }
    }

    // Tests presence alone and records no fault. It serves where a key's presence decides which
    // rules apply to the row.
    bool Has(const char* key) const { return dict_ && dict_->count(key) != 0; }

    // The gate that the typed readers go through. Null means the key is absent, has the wrong
    // kind, or an earlier fault exists. An absent optional key records nothing, so a caller that
    // must tell these cases apart asks Ok() afterwards.
    const Value* Find(const char* key, Kind kind, bool required)
    {
        if (!dict_ || !Ok())
            return nullptr;
        auto it = dict_->find(key);
        if (it == dict_->end()) {
            if (required)
                Fail(std::string("lacks \"") + key + "\"");
            return nullptr;
        }
        // A request for a Real goes by IsNumber instead of the exact kind, so a distance need not
        // be stored as a Real to be accepted.
        bool kindOk = kind == Kind::Real ? it->second.IsNumber() : it->second.GetKind() == kind;
        if (!kindOk) {
            Fail(std::string("has \"") + key + "\" of the wrong kind");
            return nullptr;
        }
        return &it->second;
    }

    // The range is checked on the 64-bit value before the cast: 4294967396 would narrow to 100 in
    // an int32_t and pass for a valid code. The caller must choose limits that fit T. When nothing
    // valid is read, out keeps its value, which is how optional fields keep their defaults.
    template <class T>
    void Int(const char* key, int64_t min, int64_t max, bool required, T& out)
    {
        const Value* v = Find(key, Kind::Integer, required);
        if (v == nullptr)
            return;
        int64_t n = v->AsInteger();
        if (n < min || n > max) {
            Fail(std::string("has \"") + key + "\" = " + std::to_string(n) + " outside " + std::to_string(min) +
                 " to " + std::to_string(max));
            return;
        }
        out = static_cast<T>(n);
    }

    void Real(const char* key, double min, double max, bool required, double& out)
    {
        const Value* v = Find(key, Kind::Real, required);
        if (v == nullptr)
            return;
        double d = v->AsReal();
        // Written as a negated "inside" test because comparisons with NaN are false; "d < min || d
        // > max" would let NaN through.
        if (!(d >= min && d <= max)) {
            Fail(std::string("has \"") + key + "\" outside its range");
            return;
        }
        out = d;
    }

    // An empty text passes here; a caller that needs content checks for it itself. On a fault, out
    // is left as it was.
    void Text(const char* key, bool required, std::string& out)
    {
        const Value* v = Find(key, Kind::String, required);
        if (v == nullptr)
            return;
        const std::string& s = v->AsString();
        // The cast matters where char is signed: byte 0xC3 would otherwise be -61, below 0x20, and
        // accented names would count as control characters.
        bool control = std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        if (s.size() > kMaxNameLength || control) {
            Fail(std::string("has \"") + key + "\" longer than " + std::to_string(kMaxNameLength) +
                 " bytes or with control characters");
            return;
        }
        out = s;
    }

    // The bound on the count is what lets callers use the list position directly as an index into
    // a fixed-size array. Null with Ok() still true means that an optional list is absent.
    PropertyList::ArrayPtr List(const char* key, size_t maxCount, bool required)
    {
        const Value* v = Find(key, Kind::Array, required);
        if (v == nullptr)
            return nullptr;
        PropertyList::ArrayPtr array = v->AsArray();
        if (array->size() > maxCount) {
            Fail(std::string("has more than ") + std::to_string(maxCount) + " entries in \"" + key + "\"");
            return nullptr;
        }
        return array;
    }

    void Fail(const std::string& what)
    {
        // Later faults are dropped, so a follow-on fault cannot hide the one that caused it.
        if (error_.empty())
            error_ = where_ + " " + what;
    }

    const std::string& Where() const { return where_; }

private:
    PropertyList::DictionaryPtr dict_;
    std::string where_;
    std::string& error_;
};

// Body words are compared with upper-case text, so the table holds upper case only.
bool IsBodyWord(const std::string& word, bool blanksAllowed)
{
    // Blanks at either end are refused even where inner blanks are allowed: "AB 12" can be a model
    // word, "AB " cannot.
    if (word.empty() || word.size() > kMaxWordLength || word.front() == ' ' || word.back() == ' ')
        return false;
    return std::all_of(word.begin(), word.end(), [&](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ')
            return blanksAllowed;
        // Leaves printable ASCII without lower-case letters. Digits and punctuation pass; 0x7F and
        // bytes from 0x80 up do not.
        return c > 0x20 && c < 0x7F && !(c >= 'a' && c <= 'z');
    });
}

// Both keys are required, and maxModels is only an upper bound, so a shorter list is accepted.
// After a bad make word the List call returns null and the models are not read.
void ReadWords(CRowReader& row, std::string& error, size_t maxModels, sBodyWords& words)
{
    row.Text("Make", true, words.make);
    if (row.Ok() && !IsBodyWord(words.make, false))
        row.Fail("has a make word that is not one upper-case word");
    PropertyList::ArrayPtr models = row.List("Models", maxModels, true);
    if (!models)
        return;
    for (size_t i = 0; i < models->size() && error.empty(); ++i) {
        const Value& model = (*models)[i];
        if (model.GetKind() != Kind::String || !IsBodyWord(model.AsString(), true)) {
            row.Fail("has model word " + std::to_string(i) + " that is not an upper-case word");
            return;
        }
        words.models.push_back(model.AsString());
    }
}

// Codes from 100 up that fall outside these ranges, such as 125 to 127 and 136, may not be given a
// name by the data.
bool IsNamedBodyCode(int32_t code)
{
    return (code >= 100 && code <= 124) || (code >= 128 && code <= 135) || (code >= 137 && code <= 150) ||
           code == 200;
}

// Type 0 and the gaps 33 to 49, 55 to 59 and 69 to 99 lie within the number range the Backs rows
// accept but are refused here.
bool IsNamedBackType(int32_t type)
{
    return (type >= 1 && type <= 32) || (type >= 50 && type <= 54) || (type >= 60 && type <= 68) || type == 100;
}

// Without the list, scale and count keep what the caller put there. Slots past the last mark keep
// their default of -1.0 in metres.
void ReadScale(CRowReader& row, const char* key, std::string& error,
               std::array<sDistanceMark, kDistanceMarkCount>& scale, int32_t& count)
{
    PropertyList::ArrayPtr marks = row.List(key, kDistanceMarkCount, false);
    if (!marks)
        return;
    for (size_t i = 0; i < marks->size() && error.empty(); ++i) {
        // The mark's reader gets the row's location plus key and position, so a fault reads like
        // "CodedLenses[3] Scale[5] lacks "Unit"".
        CRowReader mark((*marks)[i], row.Where() + " " + key + "[" + std::to_string(i) + "]", error);
        mark.Allow({"Distance", "Unit"});
        mark.Real("Distance", 0.0, 1e9, true, scale[i].distance);
        mark.Int("Unit", 0, 2, true, scale[i].unit);
    }
    count = static_cast<int32_t>(marks->size());
}

// Reads one lens row into its table slot; manual rows also fill the manual-lens description.
void ReadLens(const Value& value, size_t position, bool manual, std::string& error, sCatalogueData& data)
{
    // The position in the list serves only for messages; the row's own Index chooses the slot, so
    // rows may come in any order.
    std::string where = std::string(manual ? "ManualLenses[" : "CodedLenses[") + std::to_string(position) + "]";
    CRowReader row(value, where, error);
    if (manual)
        row.Allow({"Index", "Name", "FocalMin", "FocalMax", "Focal", "LargestAperture", "SmallestAperture", "Kind",
                   "FocusSteps", "CloseFocus", "Scale", "FocalCodes", "ManualScale", "Converters", "Tubes"});
    else
        row.Allow({"Index", "Name", "FocalMin", "FocalMax", "Focal", "LargestAperture", "SmallestAperture", "Kind",
                   "FocusSteps", "CloseFocus", "Scale"});
    // The table size bounds Index: 0 to 25 for coded lenses, 0 to 32 for manual ones. The -1 below
    // is never used as an index, because a failed read returns first.
    size_t tableSize = manual ? kManualLensCount : kCodedLensCount;
    int64_t index = -1;
    row.Int("Index", 0, static_cast<int64_t>(tableSize) - 1, true, index);
    if (!row.Ok())
        return;
    auto& slot = manual ? data.manualLenses[static_cast<size_t>(index)] : data.codedLenses[static_cast<size_t>(index)];
    if (slot) {
        row.Fail("repeats index " + std::to_string(index));
        return;
    }
    // Filled locally and moved into its slot only at the end, so a row that fails halfway leaves
    // the slot empty.
    sLensTableEntry lens;
    // Manual rows keep their aperture codes and kind in bytes of the manual description.
    int64_t minCode = manual ? 0 : -1;
    row.Text("Name", true, lens.name);
    row.Int("FocalMin", 0, kMaxFocal, true, lens.focalMin);
    row.Int("FocalMax", 0, kMaxFocal, true, lens.focalMax);
    row.Int("Focal", 0, kMaxFocal, true, lens.focal);
    row.Int("LargestAperture", minCode, 255, true, lens.largestAperture);
    row.Int("SmallestAperture", minCode, 255, true, lens.smallestAperture);
    row.Int("Kind", 0, 255, true, lens.kind);
    row.Real("CloseFocus", 0.0, 1e6, false, lens.closeFocus);
    if (row.Ok() && lens.focalMin > lens.focalMax)
        row.Fail("has FocalMin above FocalMax");
    // The list may be absent, but if present it must be complete. Entry i goes to step i + 1, so
    // the first entry becomes step 1 and step 0 keeps its 0.
    if (PropertyList::ArrayPtr steps = row.List("FocusSteps", kLensFocusStepCount - 1, false)) {
        if (steps->size() != kLensFocusStepCount - 1)
            row.Fail("needs 15 entries in \"FocusSteps\"");
        for (size_t i = 0; i < steps->size() && row.Ok(); ++i) {
            const Value& step = (*steps)[i];
            if (step.GetKind() != Kind::Integer || step.AsInteger() < 0 || step.AsInteger() > kMaxDistanceMm)
                row.Fail("has focus step " + std::to_string(i + 1) + " that is not a distance in millimetres");
            else
                lens.focusSteps[i + 1] = static_cast<int32_t>(step.AsInteger());
        }
    }
    // The lens entry has no field for the number of marks, so the count is discarded; only the
    // manual description keeps one.
    int32_t ignored = 0;
    ReadScale(row, "Scale", error, lens.scale, ignored);
    if (!row.Ok())
        return;

    // These casts to bytes are lossless because minCode was 0 for manual rows; a -1 would have
    // turned into 255.
    if (manual) {
        sManualLensData description;
        description.name = lens.name;
        description.largestAperture = static_cast<uint8_t>(lens.largestAperture);
        description.smallestAperture = static_cast<uint8_t>(lens.smallestAperture);
        description.kind = static_cast<uint8_t>(lens.kind);
        // Shifts the steps down by one: lens steps 1 to 14 land in positions 0 to 13, and step 15
        // stays in the lens entry alone.
        for (size_t i = 0; i < kManualFocusStepCount; ++i)
            description.focusSteps[i] = static_cast<uint32_t>(lens.focusSteps[i + 1]);
        if (PropertyList::ArrayPtr codes = row.List("FocalCodes", 3, false)) {
            if (codes->size() != 3)
                row.Fail("needs 3 entries in \"FocalCodes\"");
            for (size_t i = 0; i < codes->size() && row.Ok(); ++i) {
                const Value& code = (*codes)[i];
                if (code.GetKind() != Kind::Integer || code.AsInteger() < 0 || code.AsInteger() > 255)
                    row.Fail("has focal code " + std::to_string(i) + " outside 0 to 255");
                else
                    description.focalCodes[i] = static_cast<uint8_t>(code.AsInteger());
            }
        }
        ReadScale(row, "ManualScale", error, description.scale, description.markCount);
        // The capacity of the fixed array is the limit for the list. Without a list the count
        // stays 0 and the slots keep their free-slot code.
        if (PropertyList::ArrayPtr converters = row.List("Converters", description.converters.size(), false)) {
            for (size_t i = 0; i < converters->size() && row.Ok(); ++i) {
                CRowReader item((*converters)[i], where + " Converters[" + std::to_string(i) + "]", error);
                item.Allow({"Name", "Code"});
                item.Text("Name", true, description.converters[i].name);
                item.Int("Code", 0, 65535, true, description.converters[i].code);
            }
            description.converterCount = static_cast<int32_t>(converters->size());
        }
        if (PropertyList::ArrayPtr tubes = row.List("Tubes", description.tubes.size(), false)) {
            for (size_t i = 0; i < tubes->size() && row.Ok(); ++i) {
                CRowReader item((*tubes)[i], where + " Tubes[" + std::to_string(i) + "]", error);
                item.Allow({"Name", "Length"});
                item.Text("Name", true, description.tubes[i].name);
                item.Int("Length", 0, 255, true, description.tubes[i].length);
            }
            description.tubeCount = static_cast<int32_t>(tubes->size());
        }
        if (!row.Ok())
            return;
        // Stored under the same index as the lens entry below, after the last check, so a manual
        // lens and its description are present together or not at all.
        data.manualLensData[static_cast<size_t>(index)] = std::move(description);
    }
    slot = std::move(lens);
}

// A missing section is no fault and simply leaves its table empty. The loop stops at the first
// fault; fn receives the row and its zero-based position for messages.
template <class Fn>
void ForEachRow(CRowReader& root, const char* key, size_t maxCount, std::string& error, Fn fn)
{
    PropertyList::ArrayPtr rows = root.List(key, maxCount, false);
    if (!rows)
        return;
    for (size_t i = 0; i < rows->size() && error.empty(); ++i)
        fn((*rows)[i], i);
}

// For sections whose keys are themselves data. The known function takes the place of Allow and
// decides which keys are accepted.
void ReadTexts(CRowReader& root, const char* key, std::string& error, bool (*known)(const std::string&),
               std::map<std::string, std::string>& out)
{
    const Value* value = root.Find(key, Kind::Dictionary, false);
    if (value == nullptr)
        return;
    for (const auto& [name, text] : *value->AsDictionary()) {
        if (!known(name)) {
            root.Fail(std::string("has the unknown ") + key + " key \"" + name + "\"");
            return;
        }
        // Wraps the same dictionary again so that Text applies its length and control-character
        // checks, with the section name as the location in messages.
        CRowReader entry(*value, std::string(key), error);
        entry.Text(name.c_str(), true, out[name]);
        if (!error.empty())
            return;
    }
}

// A prefix length of 0 stands for an unknown key, so the accepted keys and their lengths come from
// one source.
bool IsPrefixKey(const std::string& key) { return SerialPrefixLength(key) != 0; }

}  // namespace

std::optional<sCatalogueData> ParseCatalogueData(std::span<const uint8_t> bytes)
{
    std::optional<Value> parsed = PropertyList::Parse(bytes);
    if (!parsed) {
        DebugLog("Error! ParseCatalogueData() the %zu bytes are not a property list", bytes.size());
        return std::nullopt;
    }
    std::string error;
    sCatalogueData data;
    CRowReader root(*parsed, "catalogue", error);
    root.Allow({"Bodies", "Adapters", "Backs", "Sensor19CameraName", "ResolutionSuffixes", "SerialPrefixes",
                "LensLineWords", "CodedLenses", "ManualLenses", "LinkProducts"});

    // A body row may carry a name, words or both. The map entries are created before their text is
    // read, which does no harm because a fault discards all the data.
    ForEachRow(root, "Bodies", 256, error, [&](const Value& value, size_t i) {
        CRowReader row(value, "Bodies[" + std::to_string(i) + "]", error);
        row.Allow({"Code", "Name", "Make", "Models"});
        int32_t code = 0;
        row.Int("Code", 100, 255, true, code);
        if (!row.Ok())
            return;
        // Both maps are searched because an earlier row for this code may have filled only one of
        // them.
        if (data.bodyNames.count(code) != 0 || data.bodyWords.count(code) != 0) {
            row.Fail("repeats body code " + std::to_string(code));
            return;
        }
        if (row.Has("Name")) {
            if (!IsNamedBodyCode(code)) {
                row.Fail("names body code " + std::to_string(code) + ", which has a fixed name");
                return;
            }
            row.Text("Name", true, data.bodyNames[code]);
        }
        // Either key alone is enough to enter, and ReadWords then insists on both. Code 125 may
        // have words but no name, while code 200 may have a name but no words.
        if (row.Has("Make") || row.Has("Models")) {
            if (code > 150) {
                row.Fail("gives words to body code " + std::to_string(code) + ", which has fixed words");
                return;
            }
            ReadWords(row, error, MaxBodyModels(code), data.bodyWords[code]);
        }
    });
    ForEachRow(root, "Adapters", 11, error, [&](const Value& value, size_t i) {
        CRowReader row(value, "Adapters[" + std::to_string(i) + "]", error);
        row.Allow({"Type", "Make", "Models"});
        int32_t type = 0;
        row.Int("Type", 1, 11, true, type);
        if (row.Ok() && data.adapterWords.count(type) != 0)
            row.Fail("repeats adapter type " + std::to_string(type));
        if (row.Ok())
            ReadWords(row, error, MaxAdapterModels(type), data.adapterWords[type]);
    });
    ForEachRow(root, "Backs", 256, error, [&](const Value& value, size_t i) {
        CRowReader row(value, "Backs[" + std::to_string(i) + "]", error);
        row.Allow({"BackType", "Name"});
        int32_t type = 0;
        row.Int("BackType", 0, 100, true, type);
        // Checked before the name is read, so that a type without a base name is reported as such,
        // whatever its text holds.
        if (row.Ok() && !IsNamedBackType(type))
            row.Fail("names back type " + std::to_string(type) + ", which has no base name");
        if (row.Ok() && data.backNames.count(type) != 0)
            row.Fail("repeats back type " + std::to_string(type));
        if (row.Ok())
            row.Text("Name", true, data.backNames[type]);
    });
    ForEachRow(root, "LinkProducts", kLinkProductRowCount, error, [&](const Value& value, size_t i) {
        CRowReader row(value, "LinkProducts[" + std::to_string(i) + "]", error);
        row.Allow({"Row", "Product"});
        int32_t number = 0;
        row.Int("Row", 1, static_cast<int64_t>(kLinkProductRowCount), true, number);
        std::string product;
        if (row.Ok())
            row.Text("Product", true, product);
        // An empty text has to be refused because an empty slot means "not given"; the repeat
        // check below relies on that.
        if (row.Ok() && (product.empty() || product.size() > 16))
            row.Fail("has a product text of " + std::to_string(product.size()) + " bytes (1 to 16)");
        // Rows are numbered from 1 and stored from 0, so row 3 goes to position 2. The range check
        // on Row keeps the index inside the array.
        if (row.Ok() && !data.linkProducts[number - 1].empty())
            row.Fail("repeats row " + std::to_string(number));
        if (row.Ok())
            data.linkProducts[number - 1] = product;
    });
    root.Text("Sensor19CameraName", false, data.sensor19CameraName);
    ReadTexts(root, "ResolutionSuffixes", error, IsResolutionSuffixKey, data.resolutionSuffixes);
    ReadTexts(root, "SerialPrefixes", error, IsPrefixKey, data.serialPrefixes);
    // Runs after the whole section is read. A prefix must have exactly the length its key calls
    // for: where that is 2, "AB" passes, while "A" and "A1" fail.
    for (const auto& [key, prefix] : data.serialPrefixes) {
        bool letters = std::all_of(prefix.begin(), prefix.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (error.empty() && (prefix.size() != SerialPrefixLength(key) || !letters))
            root.Fail("has serial prefix \"" + key + "\" that is not " + std::to_string(SerialPrefixLength(key)) +
                      " letters");
    }
    // The section and both of its words are optional; a word that is not given stays empty.
    if (const Value* words = root.Find("LensLineWords", Kind::Dictionary, false)) {
        CRowReader row(*words, "LensLineWords", error);
        row.Allow({"Long", "Short"});
        row.Text("Long", false, data.lensLineLong);
        row.Text("Short", false, data.lensLineShort);
    }
    // The flag passed to ReadLens selects the table, the accepted keys and the lower limit for
    // aperture codes.
    ForEachRow(root, "CodedLenses", kCodedLensCount, error,
               [&](const Value& value, size_t i) { ReadLens(value, i, false, error, data); });
    ForEachRow(root, "ManualLenses", kManualLensCount, error,
               [&](const Value& value, size_t i) { ReadLens(value, i, true, error, data); });

    // The one place where a fault ends the parse. Tables filled before the fault are dropped with
    // it, so callers do not see a partly read catalogue.
    if (!error.empty()) {
        DebugLog("Error! ParseCatalogueData() %s", error.c_str());
        return std::nullopt;
    }
    return data;
}

std::optional<sCatalogueData> LoadCatalogueData(const std::string& path)
{
    std::optional<std::vector<uint8_t>> bytes = ReadFileBounded(path, kMaxFileSize, "LoadCatalogueData()");
    if (!bytes)
        return std::nullopt;
    std::optional<sCatalogueData> data = ParseCatalogueData(*bytes);
    // ParseCatalogueData has already logged the fault but does not know the file; this line adds
    // the path.
    if (!data)
        DebugLog("Error! LoadCatalogueData() %s is not a valid catalogue", path.c_str());
    return data;
}

std::string CatalogueDataPath() { return Paths::ResourcesFolder() + "/catalogues/catalogues.plist"; }

// The reference stays valid until static objects are destroyed at program exit, and the data is
// const, so threads can read it without a lock.
const sCatalogueData& GetCatalogueData()
{
    // Initialised once, on first use; the language makes the initialisation thread-safe.
    static const sCatalogueData data = [] {
        // A failed load is replaced by an empty catalogue, which then stays for the rest of the
        // run: the file is not tried again.
        std::optional<sCatalogueData> loaded = LoadCatalogueData(CatalogueDataPath());
        return loaded ? std::move(*loaded) : sCatalogueData{};
    }();
    return data;
}
