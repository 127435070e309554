/*
 * Turns typed elements into bytes and back: each concrete class sends its type code and payload in
 * Write and takes the payload back in its istream constructor. Reading starts in ReadElement,
 * which consumes the type code and picks the class; a table calls it again for its keys and
 * values, with a depth that bounds the recursion. Tables keep their pairs in a map ordered by
 * LessThan, so that method decides both which keys count as equal and the order in which pairs are
 * written. A failed read leaves as an exception, without a half-built element.
 */
#include "app/AgLuaTE.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>

namespace {

constexpr const char* kStreamError = "Stream Error";

// Reads exactly count bytes or raises "Stream Error". A length field never makes the reader
// allocate more than the stream holds: when the stream buffer can tell that the bytes are
// there (a frame's own bytes always can), the block is sized once and read in one go;
// otherwise the buffer grows with what has really arrived.
std::vector<uint8_t> ReadBlock(std::istream& in, int32_t count)
{
    std::vector<uint8_t> bytes;
    std::streambuf* source = in.rdbuf();
    // Without a get area, in_avail asks the buffer's showmanyc, which in AgNSDataReadStreamBuf
    // reports the bytes left. A count of 0 fails this test and the loop's, so the stream is not
    // touched.
    if (count > 0 && source != nullptr && source->in_avail() >= count) {
        bytes.resize(static_cast<size_t>(count));
        in.read(reinterpret_cast<char*>(bytes.data()), count);
        if (!in || in.gcount() != count)
            throw AgLuaTEReadError(kStreamError);
        return bytes;
    }
    constexpr int32_t kChunk = 64 * 1024;
    int32_t done = 0;
    // A count of 150000 is read in steps of 65536, 65536 and 18928; a short read throws before the
    // next step is allocated.
    while (done < count) {
        int32_t step = std::min(kChunk, count - done);
        bytes.resize(static_cast<size_t>(done) + static_cast<size_t>(step));
        in.read(reinterpret_cast<char*>(bytes.data() + done), step);
        if (!in || in.gcount() != step)
            throw AgLuaTEReadError(kStreamError);
        done += step;
    }
    return bytes;
}

}  // namespace

AgLuaTE::~AgLuaTE() = default;

bool AgLuaTE::LessThan(const AgLuaTE&) const
{
    return false;
}

void AgLuaTE::Write(std::ostream&) const {}

std::string AgLuaTE::StringValue() const
{
    return {};
}

double AgLuaTE::NumberValue() const
{
    return 0;
}

void AgLuaTE::WriteInt32(std::ostream& out, int32_t value)
{
    uint32_t u = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    out.write(bytes, 4);
}

int32_t AgLuaTE::ReadInt32(std::istream& in)
{
    unsigned char bytes[4];
    in.read(reinterpret_cast<char*>(bytes), 4);
    if (!in || in.gcount() != 4)
        throw AgLuaTEReadError(kStreamError);
    // Each byte is widened to unsigned before its shift, since a byte of 0x80 or more moved up 24
    // bits would overflow a signed int. FF FF FF FF comes back as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

std::unique_ptr<AgLuaTE> AgLuaTE::ReadElement(std::istream& in)
{
    return ReadElement(in, 0);
}

std::unique_ptr<AgLuaTE> AgLuaTE::ReadElement(std::istream& in, int depth)
{
    // A table passes its own depth on to its children. Read through the public overload, the
    // outermost table has depth 1 and one inside it 2; 64 is still accepted, 65 throws.
    switch (ReadInt32(in)) {
    case kAgLuaTENil: return std::make_unique<AgLuaTENil>();
    case kAgLuaTENumber: return std::make_unique<AgLuaTENumber>(in);
    case kAgLuaTEString: return std::make_unique<AgLuaTEString>(in);
    case kAgLuaTEData: return std::make_unique<AgLuaTEData>(in);
    case kAgLuaTETable: return std::make_unique<AgLuaTETable>(in, depth + 1);
    // The length of an unknown payload cannot be told, so it cannot be skipped. The outer caller
    // gets the null; the table constructor turns it into an exception.
    default: return nullptr;
    }
}

// ---- nil

std::unique_ptr<AgLuaTE> AgLuaTENil::Clone() const
{
    return std::make_unique<AgLuaTENil>();
}

void AgLuaTENil::Write(std::ostream& out) const
{
    WriteInt32(out, kAgLuaTENil);
}

bool AgLuaTENil::LessThan(const AgLuaTE& other) const
{
    if (GetType() != other.GetType())  // nil, numbers, strings, data, tables
        return GetType() < other.GetType();
    return false;
}

// ---- number

AgLuaTENumber::AgLuaTENumber(std::istream& in) : AgLuaTE(kAgLuaTENumber)
{
    unsigned char bytes[8];
    in.read(reinterpret_cast<char*>(bytes), 8);
    if (!in || in.gcount() != 8)
        throw AgLuaTEReadError(kStreamError);
    // Byte 7 goes in first and byte 0 last, so the first byte on the wire is the least
    // significant: 00 00 00 00 00 00 F0 3F gives the bits 3FF0000000000000, which is 1.0.
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | bytes[i];
    std::memcpy(&fValue, &bits, 8);
}

std::unique_ptr<AgLuaTE> AgLuaTENumber::Clone() const
{
    return std::make_unique<AgLuaTENumber>(fValue);
}

void AgLuaTENumber::Write(std::ostream& out) const
{
    WriteInt32(out, kAgLuaTENumber);
    uint64_t bits = 0;
    std::memcpy(&bits, &fValue, 8);
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    out.write(bytes, 8);
}

bool AgLuaTENumber::LessThan(const AgLuaTE& other) const
{
    if (GetType() != other.GetType())  // nil, numbers, strings, data, tables
        return GetType() < other.GetType();
    // NaN sorts after every other number and equal to any NaN, which keeps the order strict
    // and weak when a peer sends a NaN key.
    double a = fValue, b = other.NumberValue();
    // 5 against NaN gives true, NaN against 5 false, and two NaNs give false both ways, so they
    // are one key. A plain a < b would make NaN equal to every number and break the map's search.
    if (std::isnan(a) || std::isnan(b))
        return !std::isnan(a);
    return a < b;
}

// ---- string

AgLuaTEString::AgLuaTEString(const std::string& text) : AgLuaTE(kAgLuaTEString), fText(text.c_str()) {}

// Null becomes the empty text, so the table's const char* overloads treat a null key as the empty
// string.
AgLuaTEString::AgLuaTEString(const char* text) : AgLuaTE(kAgLuaTEString), fText(text != nullptr ? text : "") {}

AgLuaTEString::AgLuaTEString(std::istream& in) : AgLuaTE(kAgLuaTEString)
{
    int32_t n = ReadInt32(in);
    if (n < 0)
        throw AgLuaTEReadError("negative string length " + std::to_string(n));
    if (n == 0)
        return;
    std::vector<uint8_t> bytes = ReadBlock(in, n);
    // The text ends at the first NUL; the rest of the payload is consumed and ignored.
    auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    fText.assign(bytes.begin(), end);
}

std::unique_ptr<AgLuaTE> AgLuaTEString::Clone() const
{
    return std::make_unique<AgLuaTEString>(fText);
}

void AgLuaTEString::Write(std::ostream& out) const
{
    WriteInt32(out, kAgLuaTEString);
    // The count includes the terminator that c_str supplies: "ab" goes out as 3 and 61 62 00, the
    // empty text as 1 and a single 00.
    WriteInt32(out, static_cast<int32_t>(fText.size() + 1));
    out.write(fText.c_str(), static_cast<std::streamsize>(fText.size() + 1));
}

bool AgLuaTEString::LessThan(const AgLuaTE& other) const
{
    if (GetType() != other.GetType())  // nil, numbers, strings, data, tables
        return GetType() < other.GetType();
    const std::string& b = static_cast<const AgLuaTEString&>(other).fText;
    size_t common = std::min(fText.size(), b.size());
    // memcmp compares unsigned bytes, so bytes from 0x80 up sort after ASCII. For "ab" and "abc"
    // the 2 common bytes are equal and the length puts "ab" first.
    int c = common > 0 ? std::memcmp(fText.data(), b.data(), common) : 0;
    if (c != 0)
        return c < 0;
    return fText.size() < b.size();
}

// ---- data

AgLuaTEData::AgLuaTEData(const void* bytes, int32_t length) : AgLuaTE(kAgLuaTEData)
{
    if (bytes == nullptr || length <= 0)
        return;
    try {
        fBuffer.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    } catch (const std::bad_alloc&) {
        throw -1;
    }
}

AgLuaTEData::AgLuaTEData(std::istream& in) : AgLuaTE(kAgLuaTEData)
{
    int32_t n = ReadInt32(in);
    if (n < 0)
        throw AgLuaTEReadError("negative data length " + std::to_string(n));
    // Only a failed allocation becomes the integer -1, which a handler for std::exception does not
    // catch; a short read still leaves as AgLuaTEReadError.
    try {
        fBuffer = ReadBlock(in, n);
    } catch (const std::bad_alloc&) {
        throw -1;
    }
}

std::unique_ptr<AgLuaTE> AgLuaTEData::Clone() const
{
    // The copy has its own address and so is a different key: looking up the clone does not find
    // the original's entry.
    return std::make_unique<AgLuaTEData>(fBuffer.data(), GetLength());
}

void AgLuaTEData::Write(std::ostream& out) const
{
    WriteInt32(out, kAgLuaTEData);
    WriteInt32(out, GetLength());
    out.write(reinterpret_cast<const char*>(fBuffer.data()), static_cast<std::streamsize>(fBuffer.size()));
}

// Two distinct data keys are never equal, whatever they hold. The element's own address
// stands for its block: empty blocks have no address of their own.
bool AgLuaTEData::LessThan(const AgLuaTE& other) const
{
    if (GetType() != other.GetType())  // nil, numbers, strings, data, tables
        return GetType() < other.GetType();
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    return std::less<const AgLuaTE*>()(this, &other);
}

// ---- table

AgLuaTETable::AgLuaTETable(std::istream& in, int depth) : AgLuaTE(kAgLuaTETable)
{
    if (depth > kAgLuaTEMaxNesting)
        throw AgLuaTEReadError("tables nested deeper than " + std::to_string(kAgLuaTEMaxNesting));
    int32_t count = ReadInt32(in);
    if (count < 0)
        throw AgLuaTEReadError("negative pair count " + std::to_string(count));
    for (int32_t i = 0; i < count; ++i) {
        std::unique_ptr<AgLuaTE> key = ReadElement(in, depth);
        if (!key)
            throw AgLuaTEReadError("unknown element type in a table key");
        std::unique_ptr<AgLuaTE> value = ReadElement(in, depth);
        if (!value)
            throw AgLuaTEReadError("unknown element type in a table value");
        // Going through SetValue, a repeated key keeps its last value: two pairs under the number
        // 1 leave one entry, and Write then sends a count of 1.
        SetValue(std::move(key), std::move(value));
    }
}

std::unique_ptr<AgLuaTE> AgLuaTETable::Clone() const
{
    auto copy = std::make_unique<AgLuaTETable>();
    // Data and table keys sort by address, so the copy may write them in another order than the
    // source.
    for (const auto& [key, value] : fEntries)
        copy->SetValue(key->Clone(), value->Clone());
    return copy;
}

void AgLuaTETable::Write(std::ostream& out) const
{
    WriteInt32(out, kAgLuaTETable);
    WriteInt32(out, static_cast<int32_t>(fEntries.size()));
    for (const auto& [key, value] : fEntries) {
        key->Write(out);
        value->Write(out);
    }
}

bool AgLuaTETable::LessThan(const AgLuaTE& other) const
{
    if (GetType() != other.GetType())  // nil, numbers, strings, data, tables
        return GetType() < other.GetType();
    return std::less<const AgLuaTE*>()(this, &other);
}

void AgLuaTETable::SetValue(std::unique_ptr<AgLuaTE> key, std::unique_ptr<AgLuaTE> value)
{
    if (!key || !value)
        return;
    // The search reads through key and so must come before the moves. emplace leaves an existing
    // entry alone, hence the erase; a pointer that GetValue gave out for the old value dangles
    // afterwards.
    auto it = fEntries.find(*key);
    if (it != fEntries.end())
        fEntries.erase(it);
    fEntries.emplace(std::move(key), std::move(value));
}

void AgLuaTETable::SetValue(const char* key, std::unique_ptr<AgLuaTE> value)
{
    SetValue(std::make_unique<AgLuaTEString>(key), std::move(value));
}

const AgLuaTE* AgLuaTETable::GetValue(const AgLuaTE& key) const
{
    // sKeyLess is transparent, so the search needs no owned copy of the key. Data and table keys
    // match only the very element stored.
    auto it = fEntries.find(key);
    return it != fEntries.end() ? it->second.get() : nullptr;
}

const AgLuaTE* AgLuaTETable::GetValue(const char* key) const
{
    return GetValue(AgLuaTEString(key));
}

const AgLuaTE* AgLuaTETable::GetValue(int32_t key) const
{
    // A double holds any int32_t exactly, so 3 finds a key that was read as the number 3.0.
    return GetValue(AgLuaTENumber(key));
}
