#pragma once
// AgLuaTE: the typed elements that every tether message carries (nil, number, string, data
// and table), with their little-endian wire form.
//
// Wire form: a signed 32-bit type code, then the payload. Number: 8 bytes binary64. String:
// signed 32-bit n, then the text and one NUL (n = text length + 1). Data: signed 32-bit n,
// then n bytes. Table: signed 32-bit pair count, then key and value element of each pair in
// key order. Integers and doubles are little-endian.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

/// Raised by the element readers. A short read gives the text "Stream Error"; an element
/// the reader refuses (negative length, unknown type inside a table, nesting too deep) says
/// why. The reader leaves at once; the caller decides what survives.
class AgLuaTEReadError : public std::runtime_error {
public:
    explicit AgLuaTEReadError(const std::string& reason) : std::runtime_error(reason) {}
};

inline constexpr int32_t kAgLuaTENil = 1;
inline constexpr int32_t kAgLuaTENumber = 2;
inline constexpr int32_t kAgLuaTEString = 3;
inline constexpr int32_t kAgLuaTEData = 4;
inline constexpr int32_t kAgLuaTETable = 5;

/// Tables nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr int kAgLuaTEMaxNesting = 64;

class AgLuaTE {
public:
    AgLuaTE(const AgLuaTE&) = delete;
    AgLuaTE& operator=(const AgLuaTE&) = delete;
    virtual ~AgLuaTE();

    int32_t GetType() const { return fType; }

    /// Strict order of table keys: by type code, then numbers by value, strings bytewise
    /// (a prefix first); nil keys are all equal; data and tables by address.
    virtual bool LessThan(const AgLuaTE& other) const;
    /// Writes the wire form (type code and payload).
    virtual void Write(std::ostream& out) const;
    /// A string's text; the empty string for every other element.
    virtual std::string StringValue() const;
    /// A number's value; 0 for every other element.
    virtual double NumberValue() const;
    /// A deep copy, owned by the caller.
    virtual std::unique_ptr<AgLuaTE> Clone() const = 0;

    /// Reads one element from a stream positioned at its type code. Returns null for an
    /// unknown type code (nothing after the code is consumed). Throws AgLuaTEReadError on a
    /// short read or a refused element.
    static std::unique_ptr<AgLuaTE> ReadElement(std::istream& in);

protected:
    explicit AgLuaTE(int32_t type) : fType(type) {}
    static std::unique_ptr<AgLuaTE> ReadElement(std::istream& in, int depth);
    static void WriteInt32(std::ostream& out, int32_t value);
    static int32_t ReadInt32(std::istream& in);

private:
    int32_t fType;
};

class AgLuaTENil : public AgLuaTE {
public:
    AgLuaTENil() : AgLuaTE(kAgLuaTENil) {}
    std::unique_ptr<AgLuaTE> Clone() const override;
    void Write(std::ostream& out) const override;
    bool LessThan(const AgLuaTE& other) const override;
};

class AgLuaTENumber : public AgLuaTE {
public:
    explicit AgLuaTENumber(double value) : AgLuaTE(kAgLuaTENumber), fValue(value) {}
    /// Reads the payload; the stream is positioned after the type code.
    explicit AgLuaTENumber(std::istream& in);
    std::unique_ptr<AgLuaTE> Clone() const override;
    void Write(std::ostream& out) const override;
    bool LessThan(const AgLuaTE& other) const override;
    double NumberValue() const override { return fValue; }

private:
    double fValue = 0;
};

class AgLuaTEString : public AgLuaTE {
public:
    /// The text is kept up to its first NUL byte.
    explicit AgLuaTEString(const std::string& text);
    explicit AgLuaTEString(const char* text);
    explicit AgLuaTEString(std::istream& in);
    std::unique_ptr<AgLuaTE> Clone() const override;
    void Write(std::ostream& out) const override;
    bool LessThan(const AgLuaTE& other) const override;
    std::string StringValue() const override { return fText; }

private:
    std::string fText;
};

class AgLuaTEData : public AgLuaTE {
public:
    /// Copies length bytes; a negative length gives an empty block. Throws the integer -1
    /// when the copy cannot be allocated.
    AgLuaTEData(const void* bytes, int32_t length);
    explicit AgLuaTEData(std::istream& in);
    std::unique_ptr<AgLuaTE> Clone() const override;
    void Write(std::ostream& out) const override;
    bool LessThan(const AgLuaTE& other) const override;

    const uint8_t* GetBytes() const { return fBuffer.data(); }
    int32_t GetLength() const { return static_cast<int32_t>(fBuffer.size()); }

private:
    std::vector<uint8_t> fBuffer;
};

class AgLuaTETable : public AgLuaTE {
public:
    struct sKeyLess {
        using is_transparent = void;
        bool operator()(const std::unique_ptr<AgLuaTE>& a, const std::unique_ptr<AgLuaTE>& b) const { return a->LessThan(*b); }
        bool operator()(const std::unique_ptr<AgLuaTE>& a, const AgLuaTE& b) const { return a->LessThan(b); }
        bool operator()(const AgLuaTE& a, const std::unique_ptr<AgLuaTE>& b) const { return a.LessThan(*b); }
    };
    using Map = std::map<std::unique_ptr<AgLuaTE>, std::unique_ptr<AgLuaTE>, sKeyLess>;

    AgLuaTETable() : AgLuaTE(kAgLuaTETable) {}
    explicit AgLuaTETable(std::istream& in) : AgLuaTETable(in, 0) {}
    AgLuaTETable(std::istream& in, int depth);
    std::unique_ptr<AgLuaTE> Clone() const override;
    void Write(std::ostream& out) const override;
    bool LessThan(const AgLuaTE& other) const override;

    /// Stores value under key, both now owned by the table; an equal key already present is
    /// replaced together with its value. A null key or value stores nothing.
    void SetValue(std::unique_ptr<AgLuaTE> key, std::unique_ptr<AgLuaTE> value);
    void SetValue(const char* key, std::unique_ptr<AgLuaTE> value);
    /// The value under a key equal to key, owned by the table; null when there is none.
    const AgLuaTE* GetValue(const AgLuaTE& key) const;
    const AgLuaTE* GetValue(const char* key) const;
    const AgLuaTE* GetValue(int32_t key) const;

    size_t GetCount() const { return fEntries.size(); }
    const Map& GetEntries() const { return fEntries; }

private:
    Map fEntries;
};
