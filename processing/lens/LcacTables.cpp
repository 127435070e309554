/*
 * Turns a property list of nested lens records into flat vectors and hands out the set in use.
 * Parsing descends from lens to focus step, setup, colour temperature and aperture; a parent notes
 * the current size of the child vector as its first index and then lets its children append, so
 * nothing else may append there in between. The readers share one error string: the first fault
 * stops the loops, and ParseLcacTables then discards everything read so far. GetLcacTables returns
 * an installed set if there is one, and otherwise the shipped tables, loaded on first need.
 */
#include "processing/lens/LcacTables.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/WholeFileRead.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace {

using PropertyList::Kind;
using PropertyList::Value;

// The real tables are a few hundred kilobytes.
constexpr size_t kMaxFileSize = 8 * 1024 * 1024;
// Counted in bytes, not characters. The message in Text spells the number out and has to change
// with it.
constexpr size_t kMaxNameLength = 20;
// Far below the largest float, so a value that passes stays finite when Real and Reals narrow it
// from double.
constexpr double kMaxCoefficient = 1e9;

// Reads one dictionary, keeping the first fault with where it was found.
class CRecordReader {
public:
    // The error string belongs to the caller and is shared by the readers of one parse, so it must
    // outlive them. If it already holds a fault, a value that is not a dictionary adds nothing to
    // it.
    CRecordReader(const Value& value, std::string where, std::string& error) : where_(std::move(where)), error_(error)
    {
        dict_ = value.AsDictionary();
        if (!dict_)
            Fail("is not a dictionary");
    }

    // Tells whether the whole parse is still free of faults, not just this record: a failure in a
    // nested aperture reader makes the readers of its setup and lens return false too.
    bool Ok() const { return error_.empty(); }
    const std::string& Where() const { return where_; }

    void Fail(const std::string& what)
    {
        if (error_.empty())
            error_ = where_ + " " + what;
    }

    const Value* Find(const char* key, bool required)
    {
        // After a fault each lookup returns null without a further message, which lets callers
        // read several fields in a row and test Ok once afterwards.
        if (!dict_ || !Ok())
            return nullptr;
        auto it = dict_->find(key);
        if (it == dict_->end()) {
            if (required)
                Fail(std::string("lacks \"") + key + "\"");
            return nullptr;
        }
        return &it->second;
    }

    // On a fault the result is min, which lies in the range the caller asked for, so the narrowing
    // casts around the calls lose nothing. It is a real reading only while Ok holds.
    int64_t Int(const char* key, int64_t min, int64_t max)
    {
        const Value* v = Find(key, true);
        if (v == nullptr)
            return min;
        if (v->GetKind() != Kind::Integer || v->AsInteger() < min || v->AsInteger() > max) {
            Fail(std::string("has \"") + key + "\" that is not an integer from " + std::to_string(min) + " to " +
                 std::to_string(max));
            return min;
        }
        return v->AsInteger();
    }

    float Real(const char* key)
    {
        const Value* v = Find(key, true);
        if (v == nullptr)
            return 0;
        // The comparison is negated so that NaN is refused too: fabs(NaN) <= 1e9 is false, and the
        // negation turns that into a fault.
        if (!v->IsNumber() || !(std::fabs(v->AsReal()) <= kMaxCoefficient)) {
            Fail(std::string("has \"") + key + "\" that is not a number");
            return 0;
        }
        return float(v->AsReal());
    }

    std::string Text(const char* key)
    {
        const Value* v = Find(key, false);
        if (v == nullptr)
            return {};
        if (v->GetKind() != Kind::String || v->AsString().size() > kMaxNameLength) {
            Fail(std::string("has \"") + key + "\" that is not a text of at most 20 bytes");
            return {};
        }
        return v->AsString();
    }

    PropertyList::ArrayPtr List(const char* key, size_t maxCount, bool required)
    {
        const Value* v = Find(key, required);
        // An absent optional list comes back as an empty array. Null therefore means a fault, and
        // callers may dereference the result once they have checked Ok.
        if (v == nullptr)
            return Ok() ? std::make_shared<PropertyList::Array>() : nullptr;
        PropertyList::ArrayPtr array = v->AsArray();
        if (!array) {
            Fail(std::string("has \"") + key + "\" that is not an array");
            return nullptr;
        }
        if (array->size() > maxCount) {
            Fail(std::string("has more than ") + std::to_string(maxCount) + " entries in \"" + key + "\"");
            return nullptr;
        }
        return array;
    }

    // List already refuses more than N entries, so the size test here catches the short lists: 4
    // numbers fail for Reals<5>. After a fault the places not yet filled are 0.
    template <size_t N>
    std::array<float, N> Reals(const char* key)
    {
        std::array<float, N> out{};
        PropertyList::ArrayPtr list = List(key, N, true);
        if (!list)
            return out;
        if (list->size() != N) {
            Fail(std::string("has \"") + key + "\" without " + std::to_string(N) + " numbers");
            return out;
        }
        for (size_t i = 0; i < N && Ok(); ++i) {
            const Value& v = (*list)[i];
            if (!v.IsNumber() || !(std::fabs(v.AsReal()) <= kMaxCoefficient))
                Fail(std::string("has \"") + key + "\" with an entry that is not a number");
            else
                out[i] = float(v.AsReal());
        }
        return out;
    }

private:
    PropertyList::DictionaryPtr dict_;
    std::string where_;
    std::string& error_;
};

// Builds the path shown in messages: At("", "Lenses", 3) gives "Lenses[3]", and passing that on
// with "FocusSteps" and 0 gives "Lenses[3].FocusSteps[0]".
std::string At(const std::string& where, const char* list, size_t i)
{
    return where + (where.empty() ? "" : ".") + list + "[" + std::to_string(i) + "]";
}

void ReadIllum(const Value& value, const std::string& where, std::string& error, sLcacTables& t)
{
    CRecordReader r(value, where, error);
    sLcacIllum illum;
    illum.code = uint8_t(r.Int("Code", 0, 255));
    PropertyList::ArrayPtr positions = r.List("Positions", kLcacMaxKnots, true);
    PropertyList::ArrayPtr values = r.List("Values", kLcacMaxKnots, true);
    // Either list may be null after a fault, so this test must come before the first dereference.
    // Two empty lists pass and give a record without data.
    if (!r.Ok())
        return;
    if (positions->size() != values->size())
        return r.Fail("has " + std::to_string(positions->size()) + " positions but " +
                      std::to_string(values->size()) + " values");
    for (size_t k = 0; k < positions->size(); ++k) {
        const Value& p = (*positions)[k];
        const Value& v = (*values)[k];
        // The range test comes first, so the cast to a byte below loses nothing. Radii must rise
        // strictly: 10, 12, 12 fails at k = 2. The k > 0 test keeps back() from being called on an
        // empty vector.
        if (p.GetKind() != Kind::Integer || p.AsInteger() < 1 || p.AsInteger() > int64_t(kLcacMaxKnots) ||
            (k > 0 && p.AsInteger() <= illum.positions.back()))
            return r.Fail("has knot position " + std::to_string(k) + " that is not an ascending radius of 1 to 45");
        if (v.GetKind() != Kind::Integer || v.AsInteger() < 0 || v.AsInteger() > 65535)
            return r.Fail("has knot value " + std::to_string(k) + " outside 0 to 65535");
        illum.positions.push_back(uint8_t(p.AsInteger()));
        illum.values.push_back(uint16_t(v.AsInteger()));
    }
    t.illums.push_back(std::move(illum));
}

void ReadColorTemp(const Value& value, const std::string& where, std::string& error, sLcacTables& t)
{
    CRecordReader r(value, where, error);
    sLcacColorTemp ct;
    ct.kelvin = uint16_t(r.Int("Kelvin", 0, 65535));
    PropertyList::ArrayPtr apertures = r.List("Apertures", 255, true);
    if (!r.Ok())
        return;
    if (apertures->empty())
        return r.Fail("has no apertures");
    // Taken before the loop appends, so it is the index this list's first aperture will get. With
    // 12 apertures stored and 4 read here, the record holds 12 and 4 and owns entries 12 to 15.
    ct.firstAperture = uint32_t(t.apertures.size());
    ct.apertureCount = uint8_t(apertures->size());
    for (size_t i = 0; i < apertures->size() && r.Ok(); ++i) {
        CRecordReader a((*apertures)[i], At(where, "Apertures", i), error);
        sLcacAperture ap;
        ap.code = uint8_t(a.Int("Code", 0, 255));
        ap.red = a.Reals<5>("Red");
        ap.blue = a.Reals<5>("Blue");
        // For i = 0 the last stored aperture belongs to an earlier colour temperature, if there is
        // one, so the comparison starts with the second entry.
        if (a.Ok() && i > 0 && ap.code <= t.apertures.back().code)
            a.Fail("has an aperture code that does not ascend");
        if (a.Ok())
            t.apertures.push_back(ap);
    }
    // While Ok holds, the last stored aperture is this list's own, since the list is not empty and
    // its entries were all appended. Ending with 255 guarantees that for any byte code some entry
    // is not below it.
    if (r.Ok() && t.apertures.back().code != 255)
        r.Fail("has an aperture list that does not end with code 255");
    if (r.Ok())
        t.colorTemps.push_back(ct);
}

void ReadSetup(const Value& value, const std::string& where, std::string& error, sLcacTables& t)
{
    CRecordReader r(value, where, error);
    sLcacSetup s;
    s.extension = uint8_t(r.Int("Extension", 0, 255));
    // The converter codes are signed (-8 is in use); the lookup compares them as bytes.
    s.converter = uint8_t(r.Int("Converter", -128, 255));
    s.tiltMagnitude = uint8_t(r.Int("TiltMagnitude", 0, 10));
    // The bounds come from the magnitude just read, so the two fields must be read in this order.
    // A magnitude of 3 allows -3 to 3, and a magnitude of 0 allows only position 0.
    s.tiltPosition = int8_t(r.Int("TiltPosition", -int64_t(s.tiltMagnitude), s.tiltMagnitude));
    s.distortion = r.Reals<5>("Distortion");
    PropertyList::ArrayPtr temps = r.List("ColorTemperatures", 255, true);
    PropertyList::ArrayPtr illums = r.List("Illumination", 255, true);
    if (!r.Ok())
        return;
    if (temps->empty() || illums->empty())
        return r.Fail("has no colour temperatures or no illumination records");
    s.firstColorTemp = uint32_t(t.colorTemps.size());
    s.colorTempCount = uint8_t(temps->size());
    for (size_t i = 0; i < temps->size() && r.Ok(); ++i) {
        ReadColorTemp((*temps)[i], At(where, "ColorTemperatures", i), error, t);
        // A successful ReadColorTemp appends exactly one record, so from i = 1 the last two
        // entries both belong to this setup. The illumination loop below relies on ReadIllum in
        // the same way.
        if (r.Ok() && i > 0 && t.colorTemps.back().kelvin <= t.colorTemps[t.colorTemps.size() - 2].kelvin)
            r.Fail("has colour temperatures that do not ascend");
    }
    s.firstIllum = uint32_t(t.illums.size());
    s.illumCount = uint8_t(illums->size());
    for (size_t i = 0; i < illums->size() && r.Ok(); ++i) {
        ReadIllum((*illums)[i], At(where, "Illumination", i), error, t);
        if (r.Ok() && i > 0 && t.illums.back().code <= t.illums[t.illums.size() - 2].code)
            r.Fail("has illumination codes that do not ascend");
    }
    // Focus steps hold their first setup and setup count in 16 bits. Refusing a setup when 65535
    // are stored keeps even the first index of an empty list that follows the last setup within
    // range.
    if (r.Ok() && t.setups.size() >= std::numeric_limits<uint16_t>::max())
        r.Fail("is one setup too many");
    if (r.Ok())
        t.setups.push_back(s);
}

void ReadLens(const Value& value, const std::string& where, std::string& error, sLcacTables& t)
{
    CRecordReader r(value, where, error);
    sLcacLens lens;
    lens.name = r.Text("Name");
    lens.kind = uint8_t(r.Int("Kind", 0, 255));
    lens.focalMin = uint16_t(r.Int("FocalMin", 0, 65535));
    lens.focalMax = uint16_t(r.Int("FocalMax", 0, 65535));
    lens.focal = uint16_t(r.Int("Focal", 0, 65535));
    PropertyList::ArrayPtr steps = r.List("FocusSteps", 255, false);
    if (!r.Ok())
        return;
    // The first index is 16 bits wide; with the total bounded here, neither it nor the index of a
    // step within the lens can overflow.
    if (t.focusSteps.size() + steps->size() > std::numeric_limits<uint16_t>::max())
        return r.Fail("has too many focus steps in all");
    lens.firstFocusStep = uint16_t(t.focusSteps.size());
    lens.focusStepCount = uint8_t(steps->size());
    // The children of a record follow one another, so the focus steps are placed before
    // their setups are read.
    const size_t first = t.focusSteps.size();
    // The loop fills these slots by index instead of appending: a lens with 3 steps after 7 stored
    // ones fills 7 to 9.
    t.focusSteps.resize(first + steps->size());
    for (size_t i = 0; i < steps->size() && r.Ok(); ++i) {
        const std::string at = At(where, "FocusSteps", i);
        CRecordReader f((*steps)[i], at, error);
        sLcacFocusStep step;
        step.step = uint8_t(f.Int("Step", 0, 255));
        PropertyList::ArrayPtr setups = f.List("Setups", 65535, true);
        if (!f.Ok())
            break;
        // The setups of this step begin where those stored so far end, so they must be read before
        // the next step takes its own first index.
        step.firstSetup = uint16_t(t.setups.size());
        step.setupCount = uint16_t(setups->size());
        t.focusSteps[first + i] = step;
        for (size_t k = 0; k < setups->size() && f.Ok(); ++k)
            ReadSetup((*setups)[k], At(at, "Setups", k), error, t);
    }
    if (r.Ok())
        t.lenses.push_back(std::move(lens));
}

}  // namespace

std::optional<sLcacTables> ParseLcacTables(std::span<const uint8_t> bytes)
{
    std::optional<Value> parsed = PropertyList::Parse(bytes);
    std::string error;
    sLcacTables t;
    if (!parsed) {
        error = "the data is not a property list";
    } else {
        CRecordReader root(*parsed, "the table file", error);
        PropertyList::ArrayPtr lenses = root.List("Lenses", kLcacMaxLenses, true);
        // The focal rows and the diffusion records may be absent or fewer than their limits. A
        // wrong type or too many entries still refuses the whole file.
        PropertyList::ArrayPtr rows = root.List("FocalRows", kLcacFocalRowCount, false);
        PropertyList::ArrayPtr diffusion = root.List("Diffusion", kLensDiffusionRecordCount, false);
        for (size_t i = 0; lenses && i < lenses->size() && error.empty(); ++i)
            ReadLens((*lenses)[i], At("", "Lenses", i), error, t);
        // The emptiness test must precede back(). A file whose lens list is empty is refused as
        // well, because the closing record itself is missing.
        if (error.empty() && (t.lenses.empty() || t.lenses.back().kind != 0 || t.lenses.back().focusStepCount != 0))
            root.Fail("does not end its lenses with an empty record (kind 0, no focus steps)");
        for (size_t i = 0; rows && i < rows->size() && error.empty(); ++i) {
            CRecordReader r((*rows)[i], At("", "FocalRows", i), error);
            sLcacFocalRow row;
            row.focal = r.Real("Focal");
            row.red = r.Reals<5>("Red");
            row.blue = r.Reals<5>("Blue");
            row.distortion = r.Reals<5>("Distortion");
            // Equal focal lengths are refused as well as falling ones, so neighbouring rows differ
            // by more than 0.
            if (r.Ok() && !t.focalRows.empty() && row.focal <= t.focalRows.back().focal)
                r.Fail("has a focal length that does not ascend");
            if (r.Ok())
                t.focalRows.push_back(row);
        }
        for (size_t i = 0; diffusion && i < diffusion->size() && error.empty(); ++i) {
            CRecordReader r((*diffusion)[i], At("", "Diffusion", i), error);
            sLensDiffusion d;
            d.focalMin = int16_t(r.Int("FocalMin", -32768, 32767));
            d.focalMax = int16_t(r.Int("FocalMax", -32768, 32767));
            d.focal = int16_t(r.Int("Focal", -32768, 32767));
            d.accessory = int16_t(r.Int("Accessory", -32768, 32767));
            d.values = r.Reals<kLensDiffusionSteps>("Values");
            if (r.Ok())
                t.diffusion.push_back(d);
        }
    }
    // Faults from the nested readers all arrive here and are logged once; the partly filled tables
    // go out of scope with the return.
    if (!error.empty()) {
        DebugLog("Error! ParseLcacTables() %s", error.c_str());
        return std::nullopt;
    }
    return t;
}

std::optional<sLcacTables> LoadLcacTables(const std::string& path)
{
    std::optional<std::vector<uint8_t>> bytes = ReadFileBounded(path, kMaxFileSize, "LoadLcacTables()");
    if (!bytes)
        return std::nullopt;
    std::optional<sLcacTables> tables = ParseLcacTables(*bytes);
    // ParseLcacTables has logged the fault but sees only bytes, so this line adds which file it
    // was.
    if (!tables)
        DebugLog("Error! LoadLcacTables() %s is refused; no lens is found", path.c_str());
    return tables;
}

std::string LcacTablesPath() { return Paths::ResourcesFolder() + "/lens/LensTables.plist"; }

namespace {

std::mutex gTablesMutex;  // guards gInstalled
std::shared_ptr<const sLcacTables> gInstalled;

// Does not return null: a failed load yields an empty set, which is kept for the rest of the run,
// so the file is not tried again.
std::shared_ptr<const sLcacTables> ShippedTables()
{
    // Read once, on first use; the language makes the initialisation thread-safe.
    static const std::shared_ptr<const sLcacTables> shipped = [] {
        std::optional<sLcacTables> loaded = LoadLcacTables(LcacTablesPath());
        return std::make_shared<const sLcacTables>(loaded ? std::move(*loaded) : sLcacTables{});
    }();
    return shipped;
}

}  // namespace

std::shared_ptr<const sLcacTables> GetLcacTables()
{
    {
        // The lock covers only the look at the installed pointer and is released before
        // ShippedTables, so reading the file does not hold up SetLcacTables. The returned pointer
        // keeps its set alive after a later replacement.
        std::lock_guard<std::mutex> lock(gTablesMutex);
        if (gInstalled)
            return gInstalled;
    }
    return ShippedTables();
}

void SetLcacTables(std::shared_ptr<const sLcacTables> tables)
{
    std::lock_guard<std::mutex> lock(gTablesMutex);
    // Replaces the pointer, not the tables behind it: a caller that already holds the earlier set
    // goes on using that one.
    gInstalled = std::move(tables);
}
