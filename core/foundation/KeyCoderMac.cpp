/*
 * Keeps a keyed archive in a shared property-list dictionary or, when built from a domain name,
 * passes single values to and from that domain's user defaults. Setters wrap their input in a
 * Value and go through SetValue; getters fetch one with CopyValue and convert it if its kind fits.
 * Nested records and coders work on the dictionary object held by their parent, while SetCoder and
 * SetCoderArray store deep copies. WriteToStream writes the dictionary as XML, and the stream
 * constructor parses it back. Compare walks two dictionaries through the mutual recursion of
 * CompareDictionaries and CompareValues, merging the outcomes into one code.
 */
#include "core/foundation/KeyCoderMac.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileStreamPrivate.h"
#include "core/foundation/Stream.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/Strings.h"
#include "platform/paths/Paths.h"
#include "platform/plist/UserDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <unistd.h>

using PropertyList::Kind;
using PropertyList::Value;

namespace {

constexpr const char* kDecodeError = "Unable to decode XML stream!";
// Detail texts of comparisons are cut to this size.
constexpr size_t kDetailSize = 1024;

// Numbers read as the platform's number conversion does: reals truncate toward zero,
// saturating at the ends of the range; integers keep their low 32 bits.
int32_t ToInt32(const Value& v)
{
    // Going through uint32_t keeps the low 32 bits: 4294967295 reads as -1 and 4294967298 as 2.
    if (v.IsLargeUnsigned())
        return static_cast<int32_t>(static_cast<uint32_t>(v.AsUnsigned()));
    if (v.GetKind() == Kind::Integer)
        return static_cast<int32_t>(static_cast<uint32_t>(v.AsInteger()));
    double d = v.AsReal();
    // NaN fails every ordered comparison, so without this test it would slip past both range
    // checks into the cast. Converting NaN or an out-of-range real to an integer is undefined
    // behaviour; in range, -3.9 becomes -3.
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

// The nested coder shares the dictionary inside the returned value, so what WriteKeys stores
// through it is already in the result. A null record gives an empty dictionary, which lets
// SetStreamableArray keep the positions of the records after it.
Value StreamableDictionary(CStreamable* record)
{
    Value dict = Value::NewDictionary();
    if (record != nullptr) {
        CKeyCoderMac nested(dict.AsDictionary());
        record->WriteKeys(nested);
    }
    return dict;
}

// Writes undecodable archive bytes into the log folder under a name of their own, for
// someone to look at later.
void DumpUndecodable(const std::vector<uint8_t>& bytes)
{
    std::string folder = Paths::LogsFolder();
    if (!Paths::MakeFolders(folder))
        return;
    std::string path = folder + "/xmlDump-XXXXXX.xml";
    // The 4 is the length of the ".xml" suffix that mkstemps must leave alone. It replaces the six
    // X characters in place, so path holds the real file name afterwards for the log line.
    // Failures here just return, as the caller throws its decode error in either case.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0)
        return;
    FileStreamPrivate::WriteFully(fd, bytes.data(), bytes.size());
    close(fd);
    DebugLog("CKeyCoderMac: undecodable archive of %zu bytes written to %s", bytes.size(), path.c_str());
}

std::string FormatDetail(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
std::string FormatDetail(const char* format, ...)
{
    char buffer[kDetailSize];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text to 1023 characters and still terminates it, so a long string value
    // shortens the message and cannot overrun the buffer.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

std::string FormatDate(const char* name, PropertyList::Date date)
{
    // Rounding down rather than toward zero keeps fractional times before 1970 in the right
    // second: -0.5 becomes -1, not 0. A date of 0.0 gives 978307200, which is then shown in the
    // local time zone.
    std::time_t t = static_cast<std::time_t>(std::floor(date.secondsSince2001 + kSecondsFrom1970To2001));
    std::tm tm {};
    localtime_r(&t, &tm);
    return FormatDetail("%s = %i.%i.%i %i:%i:%d", name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
}

// What stays the same through one whole comparison. The names are references, so the strings
// behind them must outlive the context; Compare keeps them as locals for that reason.
struct sCompareContext {
    const std::string& thisName;
    const std::string& thatName;
    std::vector<std::string>* differences;
    bool logging;
};

// Declared ahead because CompareValues calls it for dictionaries inside arrays, and it calls
// CompareValues for its own entries.
int16_t CompareDictionaries(const PropertyList::Dictionary& a, const PropertyList::Dictionary& b,
                            const std::vector<std::string>& ignored, const std::string& prefix,
                            const sCompareContext& ctx);

// Compares two values that are not both dictionaries: 0 equal, 1 different, -2 for a kind it has
// no rule for. Integers and reals count as one kind here. A non-zero result is reported under path
// before it is returned.
int16_t CompareValues(const Value& a, const Value& b, const std::vector<std::string>& ignored,
                      const std::string& path, const sCompareContext& ctx)
{
    const char* thisName = ctx.thisName.c_str();
    const char* thatName = ctx.thatName.c_str();
    bool aNumber = a.IsNumber(), bNumber = b.IsNumber();
    int16_t result = 0;
    std::string detail;
    if (a.GetKind() != b.GetKind() && !(aNumber && bNumber)) {
        result = 1;
        detail = "different data types";
    } else if (a.GetKind() == Kind::Array) {
        const auto& x = *a.AsArray();
        const auto& y = *b.AsArray();
        bool equal = x.size() == y.size();
        // Stops at the first unequal element, and arrays of unequal length are not walked at all.
        // Any non-zero element result, -2 included, makes the array differ with 1. Elements have
        // no index in their path: a field "name" of a dictionary in the array "list" is reported
        // as "0:list.name", whichever element it belongs to.
        for (size_t i = 0; equal && i < x.size(); ++i) {
            if (x[i].GetKind() == Kind::Dictionary && y[i].GetKind() == Kind::Dictionary)
                equal = CompareDictionaries(*x[i].AsDictionary(), *y[i].AsDictionary(), ignored, path + ".", ctx) == 0;
            else
                equal = CompareValues(x[i], y[i], ignored, path, ctx) == 0;
        }
        if (!equal) {
            result = 1;
            detail = FormatDetail("%s = %i items, %s = %i items", thisName, static_cast<int>(x.size()), thatName,
                                  static_cast<int>(y.size()));
        }
    } else if (a.GetKind() == Kind::Boolean) {
        if (a.AsBoolean() != b.AsBoolean()) {
            result = 1;
            detail = FormatDetail("%s = %s, %s = %s", thisName, a.AsBoolean() ? "true" : "false", thatName,
                                  b.AsBoolean() ? "true" : "false");
        }
    } else if (aNumber) {
        // Two integers are compared exactly, through both their signed and unsigned readings. A
        // pair with a real in it goes through AsReal, so integer 1 and real 1.0 are equal.
        bool integers = a.GetKind() == Kind::Integer && b.GetKind() == Kind::Integer;
        bool equal = integers ? a.AsInteger() == b.AsInteger() && a.AsUnsigned() == b.AsUnsigned()
                              : a.AsReal() == b.AsReal();
        if (!equal) {
            result = 1;
            detail = FormatDetail("%s = %f, %s = %f", thisName, a.AsReal(), thatName, b.AsReal());
        }
    } else if (a.GetKind() == Kind::String) {
        if (a.AsString() != b.AsString()) {
            result = 1;
            detail = FormatDetail("%s = %s, %s = %s", thisName, a.AsString().c_str(), thatName, b.AsString().c_str());
        }
    } else if (a.GetKind() == Kind::Date) {
        if (!(a.AsDate() == b.AsDate())) {
            result = 1;
            detail = FormatDate(thisName, a.AsDate()) + ", " + FormatDate(thatName, b.AsDate());
        }
    } else if (a.GetKind() == Kind::Data) {
        if (a.AsData() != b.AsData()) {
            result = 1;
            detail = "type is data - values not shown";
        }
    } else {
        result = -2;
        detail = "can't compare";
    }
    if (result != 0) {
        std::string entry = "0:" + path;
        if (ctx.differences != nullptr)
            ctx.differences->push_back(entry);
        if (ctx.logging) {
            // Dates join two formatted texts, so the detail is cut once more here to stay within
            // the limit.
            if (result == -2)
                DebugLog("     unknown type - %s", entry.c_str());
            else
                DebugLog("     difference   - %s :: %s", entry.c_str(), detail.substr(0, kDetailSize - 1).c_str());
        }
    }
    return result;
}

// Matches whole names relative to the dictionary being compared. Callers strip the parent's part
// first with GetKeysUnderPath, and the reporting prefix plays no part in the match.
bool IsIgnored(const std::vector<std::string>& ignored, const std::string& key)
{
    return std::find(ignored.begin(), ignored.end(), key) != ignored.end();
}

int16_t CompareDictionaries(const PropertyList::Dictionary& a, const PropertyList::Dictionary& b,
                            const std::vector<std::string>& ignored, const std::string& prefix,
                            const sCompareContext& ctx)
{
    // With a list to fill or a log to write, every entry has to be visited; otherwise the walk may
    // stop as soon as the result can no longer change.
    bool exhaustive = ctx.differences != nullptr || ctx.logging;
    int16_t result = 0;
    // Ranks the outcomes 1, then -1, then -2, then 0, and keeps the highest seen. After -2, a
    // missing key raises the result to -1 and a differing value to 1; once it is 1 nothing
    // replaces it.
    auto merge = [&result](int16_t r) {
        if (result <= 0 && (r == 1 || r == -1 || (r == -2 && result == 0)))
            result = r;
    };
    for (const auto& [key, value] : a) {
        // Just a positive result ends this loop early. A missing key (-1) does not, since a later
        // differing value would still outrank it.
        if (result > 0 && !exhaustive)
            break;
        if (IsIgnored(ignored, key))
            continue;
        std::string path = prefix + key;
        auto other = b.find(key);
        if (other == b.end()) {
            merge(-1);
            if (ctx.logging)
                DebugLog("     missing key  - %s", path.c_str());
            continue;
        }
        const Value& that = other->second;
        if (value.GetKind() != that.GetKind() && !(value.IsNumber() && that.IsNumber())) {
            merge(1);
            continue;
        }
        if (value.GetKind() == Kind::Dictionary) {
            // The ignore list is narrowed as the path grows: the entry "a.b" becomes "b" while the
            // dictionary under "a" is compared, and entries for other keys drop out.
            merge(CompareDictionaries(*value.AsDictionary(), *that.AsDictionary(),
                                      CKeyCoder::GetKeysUnderPath(key, ignored), path + ".", ctx));
        } else if (value.GetKind() == Kind::Array) {
            // Arrays get the narrowed list too, so "list.name" skips the field "name" in each
            // dictionary element of "list". Plain values below have nothing inside them to ignore
            // and get an empty list.
            merge(CompareValues(value, that, CKeyCoder::GetKeysUnderPath(key, ignored), path, ctx));
        } else {
            merge(CompareValues(value, that, {}, path, ctx));
        }
    }
    if (result != 0 && !exhaustive)
        return result;
    // The second pass looks just for keys that a lacks, as the shared ones were compared above.
    // Without a list or log, one such key settles the result at -1.
    for (const auto& entry : b) {
        if (result != 0 && !exhaustive)
            break;
        if (a.count(entry.first) > 0 || IsIgnored(ignored, entry.first))
            continue;
        std::string path = "2:" + prefix + entry.first;
        if (ctx.differences != nullptr)
            ctx.differences->push_back(path);
        if (ctx.logging)
            DebugLog("     missing key  - %s", path.c_str());
        // A 1 from the first pass stands; 0 and -2 give way to the missing key.
        if (result <= 0)
            result = -1;
    }
    return result;
}

}  // namespace

// The dictionary is shared with the caller, not copied, so changes made through this coder show
// wherever else it is held. A null pointer is replaced by a new empty dictionary, so a coder built
// this way has one from the start.
CKeyCoderMac::CKeyCoderMac(PropertyList::DictionaryPtr dictionary)
    : dictionary_(dictionary ? std::move(dictionary) : std::make_shared<PropertyList::Dictionary>())
{
}

// Leaves dictionary_ unset, and that is what sends SetValue and CopyValue on to the defaults. If
// the domain has none, the coder still exists: setters then do nothing and getters find every key
// absent.
CKeyCoderMac::CKeyCoderMac(const std::string& applicationDomain)
    : defaults_(CUserDefaults::ForDomain(applicationDomain))
{
    if (!defaults_)
        DebugLog("Error! CKeyCoderMac::CKeyCoderMac() no user defaults for the domain \"%s\"",
                 applicationDomain.c_str());
}

// A length of 0 means that the archive begins with its own length word, as WriteToStream writes it
// when asked; any other length means that the XML starts at the current position. Bad input
// throws, so no half-built coder results, but the stream has already moved past whatever was read.
CKeyCoderMac::CKeyCoderMac(CStream& stream, uint32_t length)
{
    uint64_t size = stream.GetSize();
    if (length == 0)
        length = stream.ReadULong();
    // The length is trusted only as far as the stream holds bytes.
    uint64_t position = stream.GetPosition();
    // Testing size against position first keeps the unsigned subtraction from wrapping. With 100
    // bytes and position 4, 96 remain, so a stated length of 97 throws before any buffer of that
    // size is allocated.
    uint64_t remaining = size > position ? size - position : 0;
    if (length == 0 || length > remaining)
        throw std::runtime_error(kDecodeError);
    std::vector<uint8_t> bytes(length);
    stream.ReadBytes(bytes.data(), bytes.size());
    auto parsed = PropertyList::Parse(bytes);
    // Well-formed XML is not enough: the root has to be a dictionary, because the keyed access
    // needs one.
    if (!parsed || !parsed->AsDictionary()) {
        if (IsDebugKeySet("dumpkeycoderissues"))
            DumpUndecodable(bytes);
        throw std::runtime_error(kDecodeError);
    }
    dictionary_ = parsed->AsDictionary();
}

CKeyCoderMac::~CKeyCoderMac() = default;

// The one place where the setters store. In a dictionary, a value of kind none erases the key
// instead of leaving an entry that holds nothing; an existing entry is replaced whatever its kind.
void CKeyCoderMac::SetValue(const std::string& key, const Value& value)
{
    if (dictionary_) {
        if (value.IsNone())
            dictionary_->erase(key);
        else
            (*dictionary_)[key] = value;
    } else if (defaults_) {
        defaults_->SetValue(key, value);
    }
}

// The empty optional marks an absent key, which HasKey relies on. Copying a Value that holds a
// dictionary still refers to the same dictionary object, and GetCoder and GetStreamable depend on
// that.
std::optional<Value> CKeyCoderMac::CopyValue(const std::string& key)
{
    if (dictionary_) {
        auto it = dictionary_->find(key);
        if (it == dictionary_->end())
            return std::nullopt;
        return it->second;
    }
    if (defaults_)
        return defaults_->CopyValue(key);
    return std::nullopt;
}

void CKeyCoderMac::SetInt(const std::string& key, int32_t value)
{
    SetValue(key, Value::Integer(value));
}

void CKeyCoderMac::SetDouble(const std::string& key, double value)
{
    SetValue(key, Value::Real(value));
}

void CKeyCoderMac::SetBool(const std::string& key, bool value)
{
    SetValue(key, Value::Boolean(value));
}

void CKeyCoderMac::SetString(const std::string& key, const std::string& value)
{
    SetValue(key, Value::String(value));
}

void CKeyCoderMac::SetUString(const std::string& key, const std::u16string& value)
{
    SetValue(key, Value::String(UnicodeToUTF8(value)));
}

void CKeyCoderMac::SetStreamable(const std::string& key, CStreamable* record)
{
    // A null record leaves an existing entry under the key as it was, whereas SetStreamableArray
    // stores an empty dictionary for one.
    if (record == nullptr)
        return;
    SetValue(key, StreamableDictionary(record));
}

void CKeyCoderMac::SetData(const std::string& key, const void* bytes, size_t length)
{
    SetValue(key, Value::Bytes(bytes, length));
}

int32_t CKeyCoderMac::GetInt(const std::string& key)
{
    auto v = CopyValue(key);
    return v && v->IsNumber() ? ToInt32(*v) : 0;
}

double CKeyCoderMac::GetDouble(const std::string& key)
{
    auto v = CopyValue(key);
    return v && v->IsNumber() ? v->AsReal() : 0.0;
}

bool CKeyCoderMac::GetBool(const std::string& key)
{
    auto v = CopyValue(key);
    return v && v->AsBoolean();
}

std::string CKeyCoderMac::GetString(const std::string& key)
{
    auto v = CopyValue(key);
    return v ? v->AsString() : std::string();
}

std::u16string CKeyCoderMac::GetUString(const std::string& key)
{
    return UTF8ToUnicode(GetString(key));
}

void CKeyCoderMac::GetStreamable(const std::string& key, CStreamable* record)
{
    auto v = CopyValue(key);
    if (record == nullptr || !v || !v->AsDictionary())
        return;
    CKeyCoderMac nested(v->AsDictionary());
    record->ReadKeys(nested);
}

// A length query with a null out leaves *length alone, unlike the array getters, which also set
// their count. An absent key or another kind returns 0 before *length is touched, so go by the
// return value. With 10 bytes stored and *length 4, 4 bytes are copied and *length stays 4.
size_t CKeyCoderMac::GetData(const std::string& key, void* out, size_t* length)
{
    auto v = CopyValue(key);
    if (!v || v->GetKind() != Kind::Data)
        return 0;
    const auto& data = v->AsData();
    if (out == nullptr)
        return data.size();
    size_t n = length != nullptr ? std::min(*length, data.size()) : 0;
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (n > 0)
        std::memcpy(out, data.data(), n);
    if (length != nullptr)
        *length = n;
    return n;
}

bool CKeyCoderMac::HasKey(const std::string& key)
{
    return CopyValue(key).has_value();
}

void CKeyCoderMac::RemoveKey(const std::string& key)
{
    if (dictionary_)
        dictionary_->erase(key);
}

int16_t CKeyCoderMac::GetValueType(const std::string& key)
{
    auto v = CopyValue(key);
    if (!v)
        return 6;
    switch (v->GetKind()) {
    case Kind::Integer: return 0;
    case Kind::Real: return 1;
    case Kind::Boolean: return 2;
    case Kind::String: return 3;
    case Kind::Dictionary: return 4;
    case Kind::Data: return 5;
    // Arrays and dates end up here, so 6 does not prove that the key is absent; HasKey tells the
    // two apart.
    default: return 6;
    }
}

// AsArray gives access to the container inside the value, so each push_back fills the array that
// is stored at the end. Null values store an empty array whatever the count, replacing what was
// there. The other array setters follow the same pattern.
void CKeyCoderMac::SetIntArray(const std::string& key, const int32_t* values, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; values != nullptr && i < count; ++i)
        array.AsArray()->push_back(Value::Integer(values[i]));
    SetValue(key, array);
}

void CKeyCoderMac::SetDoubleArray(const std::string& key, const double* values, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; values != nullptr && i < count; ++i)
        array.AsArray()->push_back(Value::Real(values[i]));
    SetValue(key, array);
}

void CKeyCoderMac::SetBoolArray(const std::string& key, const bool* values, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; values != nullptr && i < count; ++i)
        array.AsArray()->push_back(Value::Boolean(values[i]));
    SetValue(key, array);
}

void CKeyCoderMac::SetStringArray(const std::string& key, const std::string* values, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; values != nullptr && i < count; ++i)
        array.AsArray()->push_back(Value::String(values[i]));
    SetValue(key, array);
}

void CKeyCoderMac::SetUStringArray(const std::string& key, const std::u16string* values, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; values != nullptr && i < count; ++i)
        array.AsArray()->push_back(Value::String(UnicodeToUTF8(values[i])));
    SetValue(key, array);
}

void CKeyCoderMac::SetValueArray(const std::string& key, const Value* values, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; values != nullptr && i < count; ++i) {
        // Values of kind none are left out and later ones move down: three inputs with a none in
        // the middle store two elements.
        if (!values[i].IsNone())
            array.AsArray()->push_back(values[i]);
    }
    SetValue(key, array);
}

void CKeyCoderMac::SetStreamableArray(const std::string& key, CStreamable* const* records, size_t count)
{
    Value array = Value::NewArray();
    for (size_t i = 0; records != nullptr && i < count; ++i)
        array.AsArray()->push_back(StreamableDictionary(records[i]));
    SetValue(key, array);
}

// Stores deep copies, so later changes to the given coders do not reach this archive. A coder that
// is null, of another class or without a dictionary becomes an empty dictionary, which keeps the
// remaining elements at their index.
void CKeyCoderMac::SetCoderArray(const std::string& key, const std::vector<CKeyCoder*>& coders)
{
    Value array = Value::NewArray();
    for (CKeyCoder* coder : coders) {
        auto* mac = dynamic_cast<CKeyCoderMac*>(coder);
        if (mac != nullptr && mac->dictionary_)
            array.AsArray()->push_back(Value::DictionaryValue(mac->dictionary_).DeepCopy());
        else
            array.AsArray()->push_back(Value::NewDictionary());
    }
    SetValue(key, array);
}

void CKeyCoderMac::SetDataArray(const std::string& key, const std::vector<std::vector<uint8_t>>& blocks)
{
    Value array = Value::NewArray();
    for (const auto& block : blocks)
        array.AsArray()->push_back(Value::Bytes(block));
    SetValue(key, array);
}

// Carries out the count contract for all array getters, leaving the element conversion to the
// caller's function. With 5 stored and *count 3, it converts three and returns 3; an output
// pointer without a count fills nothing. An element whose kind does not fit is still counted, but
// its slot keeps its earlier content, so callers should initialise the output.
template <typename T, typename Convert>
size_t CKeyCoderMac::GetArray(const std::string& key, T* out, size_t* count, Convert convert)
{
    auto v = CopyValue(key);
    PropertyList::ArrayPtr array = v ? v->AsArray() : nullptr;
    size_t stored = array ? array->size() : 0;
    if (out == nullptr) {
        if (count != nullptr)
            *count = stored;
        return stored;
    }
    size_t n = count != nullptr ? std::min(*count, stored) : 0;
    for (size_t i = 0; i < n; ++i)
        convert((*array)[i], out[i]);
    if (count != nullptr)
        *count = n;
    return n;
}

size_t CKeyCoderMac::GetDoubleArray(const std::string& key, double* out, size_t* count)
{
    return GetArray(key, out, count, [](const Value& v, double& o) {
        if (v.IsNumber())
            o = v.AsReal();
    });
}

size_t CKeyCoderMac::GetBoolArray(const std::string& key, bool* out, size_t* count)
{
    return GetArray(key, out, count, [](const Value& v, bool& o) {
        if (v.GetKind() == Kind::Boolean)
            o = v.AsBoolean();
    });
}

size_t CKeyCoderMac::GetIntArray(const std::string& key, int32_t* out, size_t* count)
{
    return GetArray(key, out, count, [](const Value& v, int32_t& o) {
        if (v.IsNumber())
            o = ToInt32(v);
    });
}

size_t CKeyCoderMac::GetStringArray(const std::string& key, std::string* out, size_t* count)
{
    return GetArray(key, out, count, [](const Value& v, std::string& o) {
        if (v.GetKind() == Kind::String)
            o = v.AsString();
    });
}

size_t CKeyCoderMac::GetUStringArray(const std::string& key, std::u16string* out, size_t* count)
{
    return GetArray(key, out, count, [](const Value& v, std::u16string& o) {
        if (v.GetKind() == Kind::String)
            o = UTF8ToUnicode(v.AsString());
    });
}

size_t CKeyCoderMac::GetStreamableArray(const std::string& key, CStreamable** records, size_t* count)
{
    // Here the output array is input as well: each slot already points to the record that is to
    // read its element. ReadKeys gets a coder on the stored dictionary itself, not on a copy.
    return GetArray(key, records, count, [](const Value& v, CStreamable*& record) {
        if (record != nullptr && v.AsDictionary()) {
            CKeyCoderMac nested(v.AsDictionary());
            record->ReadKeys(nested);
        }
    });
}

// Elements that are not dictionaries are skipped, so a coder's index can be lower than that of its
// element. Changes made through a returned coder land in the shared dictionary.
std::vector<std::unique_ptr<CKeyCoder>> CKeyCoderMac::GetCoderArray(const std::string& key)
{
    std::vector<std::unique_ptr<CKeyCoder>> coders;
    auto v = CopyValue(key);
    if (!v || !v->AsArray())
        return coders;
    for (const Value& item : *v->AsArray()) {
        if (item.AsDictionary())
            coders.push_back(std::make_unique<CKeyCoderMac>(item.AsDictionary()));
    }
    return coders;
}

std::vector<std::vector<uint8_t>> CKeyCoderMac::GetDataArray(const std::string& key)
{
    std::vector<std::vector<uint8_t>> blocks;
    auto v = CopyValue(key);
    if (!v || !v->AsArray())
        return blocks;
    for (const Value& item : *v->AsArray()) {
        // Blocks of other kinds are passed over, so the result may be shorter than the stored
        // array.
        if (item.GetKind() == Kind::Data)
            blocks.push_back(item.AsData());
    }
    return blocks;
}

int16_t CKeyCoderMac::WriteToStream(CStream& stream, bool withLength)
{
    // A coder on user defaults has no stream form: it asks the defaults to synchronise and puts
    // nothing into the stream.
    if (!dictionary_) {
        if (defaults_ && !defaults_->Synchronize())
            DebugLog("Error! CKeyCoderMac::WriteToStream() could not write %s", defaults_->GetFilePath().c_str());
        return 0;
    }
    auto xml = PropertyList::WriteXml(Value::DictionaryValue(dictionary_));
    // The whole text is built before the first write, so a failure leaves the stream untouched.
    // The size must fit the 32-bit length word, and this is checked even when no length is asked
    // for.
    if (!xml || xml->size() > std::numeric_limits<uint32_t>::max())
        return -1;
    if (withLength)
        stream.WriteULong(static_cast<uint32_t>(xml->size()));
    stream.WriteBytes(xml->data(), xml->size());
    return 0;
}

uint32_t CKeyCoderMac::GetStreamedSize()
{
    if (!dictionary_)
        return 0;
    // Serialises the whole archive just to measure it, so a call costs about as much as producing
    // the output. The 4 bytes stand for the length word and are counted whether or not it will be
    // written.
    auto xml = PropertyList::WriteXml(Value::DictionaryValue(dictionary_));
    return xml ? static_cast<uint32_t>(xml->size() + 4) : 0;
}

std::unique_ptr<CKeyCoder> CKeyCoderMac::GetCoder(const std::string& key)
{
    auto v = CopyValue(key);
    if (!v || !v->AsDictionary())
        return nullptr;
    return std::make_unique<CKeyCoderMac>(v->AsDictionary());
}

void CKeyCoderMac::SetCoder(const std::string& key, const CKeyCoder* coder)
{
    const auto* mac = dynamic_cast<const CKeyCoderMac*>(coder);
    if (mac == nullptr || !mac->dictionary_)
        return;
    // The deep copy keeps the two archives independent. Sharing would also let a coder stored in
    // itself form a dictionary that contains itself, which recursive walks could never finish.
    SetValue(key, Value::DictionaryValue(mac->dictionary_).DeepCopy());
}

// Returns the top-level names as a separate list, which RemoveAllKeys needs while it erases. A
// coder on user defaults gives an empty list.
std::vector<std::string> CKeyCoderMac::GetKeys()
{
    std::vector<std::string> keys;
    if (!dictionary_)
        return keys;
    keys.reserve(dictionary_->size());
    for (const auto& entry : *dictionary_)
        keys.push_back(entry.first);
    return keys;
}

int16_t CKeyCoderMac::Compare(CKeyCoder& other, const std::vector<std::string>& ignored, const std::string& thisName,
                              const std::string& thatName, std::vector<std::string>* differences,
                              const std::string& prefix)
{
    auto* that = dynamic_cast<CKeyCoderMac*>(&other);
    // Stands in for a side that has no dictionary or is another kind of coder; the other side's
    // keys then count as missing. It has to live until the comparison ends, since a and b may
    // refer to it.
    PropertyList::Dictionary empty;
    const PropertyList::Dictionary& a = dictionary_ ? *dictionary_ : empty;
    const PropertyList::Dictionary& b = that != nullptr && that->dictionary_ ? *that->dictionary_ : empty;
    std::string name1 = thisName.empty() ? "this" : thisName;
    std::string name2 = thatName.empty() ? "that" : thatName;
    // Found paths are appended to the caller's list, which is not cleared first. Logging needs
    // both the debug key and a coder that is not quiet, and turning it on also makes the walk
    // exhaustive.
    sCompareContext ctx{name1, name2, differences, !quiet_ && IsDebugKeySet("debugKeyCoder")};
    return CompareDictionaries(a, b, ignored, prefix, ctx);
}
