#pragma once
// CKeyCoder: a keyed archive of typed values, arrays, nested archives and the keyed forms of
// records. Missing keys read as 0, 0.0, false, empty text or empty array; a value of another
// kind than the getter expects leaves the output as it was.
//
// Array getters share one contract: `count` is in/out. With a null output pointer they
// return the stored element count (0 when absent). With an output pointer they fill at most
// *count elements, set *count to the number filled and return it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CStreamable;
namespace PropertyList {
class Value;
}

class CKeyCoder {
public:
    CKeyCoder() = default;
    CKeyCoder(const CKeyCoder&) = delete;
    CKeyCoder& operator=(const CKeyCoder&) = delete;
    virtual ~CKeyCoder();

    virtual void SetInt(const std::string& key, int32_t value) = 0;
    virtual void SetShort(const std::string& key, int value);
    virtual void SetLong(const std::string& key, int value);
    virtual void SetDouble(const std::string& key, double value) = 0;
    virtual void SetBool(const std::string& key, bool value) = 0;
    virtual void SetString(const std::string& key, const std::string& value) = 0;
    virtual void SetUString(const std::string& key, const std::u16string& value);
    /// Stores the record's keyed form as a nested dictionary; nothing for a null record.
    virtual void SetStreamable(const std::string& key, CStreamable* record) = 0;
    virtual void SetData(const std::string& key, const void* bytes, size_t length) = 0;

    virtual int32_t GetInt(const std::string& key) = 0;
    virtual int GetShort(const std::string& key);
    virtual int GetLong(const std::string& key);
    virtual double GetDouble(const std::string& key) = 0;
    virtual bool GetBool(const std::string& key) = 0;
    virtual std::string GetString(const std::string& key) = 0;
    virtual std::u16string GetUString(const std::string& key);
    /// Runs the record's ReadKeys on the nested dictionary; nothing when absent.
    virtual void GetStreamable(const std::string& key, CStreamable* record) = 0;
    /// `length` is in/out: with a null `out` returns the data's length; otherwise copies
    /// min(*length, data length) bytes and returns that count. 0 when absent.
    virtual size_t GetData(const std::string& key, void* out, size_t* length) = 0;

    virtual bool HasKey(const std::string& key) = 0;
    virtual void RemoveKey(const std::string& key) = 0;
    virtual void RemoveAllKeys();
    /// 0 integer, 1 real, 2 boolean, 3 text, 4 dictionary, 5 data, 6 absent or other.
    virtual int16_t GetValueType(const std::string& key);

    virtual void SetIntArray(const std::string& key, const int32_t* values, size_t count) = 0;
    virtual void SetDoubleArray(const std::string& key, const double* values, size_t count) = 0;
    virtual void SetBoolArray(const std::string& key, const bool* values, size_t count) = 0;
    virtual void SetStringArray(const std::string& key, const std::string* values, size_t count) = 0;
    virtual void SetUStringArray(const std::string& key, const std::u16string* values, size_t count);
    virtual void SetValueArray(const std::string& key, const PropertyList::Value* values, size_t count) = 0;
    virtual size_t GetDoubleArray(const std::string& key, double* out, size_t* count) = 0;
    virtual void SetStreamableArray(const std::string& key, CStreamable* const* records, size_t count) = 0;
    virtual void SetCoderArray(const std::string& key, const std::vector<CKeyCoder*>& coders);
    virtual void SetDataArray(const std::string& key, const std::vector<std::vector<uint8_t>>& blocks) = 0;
    virtual size_t GetBoolArray(const std::string& key, bool* out, size_t* count) = 0;
    virtual size_t GetIntArray(const std::string& key, int32_t* out, size_t* count) = 0;
    virtual size_t GetStringArray(const std::string& key, std::string* out, size_t* count) = 0;
    virtual size_t GetUStringArray(const std::string& key, std::u16string* out, size_t* count);
    /// Reads element i into records[i] (null records are skipped).
    virtual size_t GetStreamableArray(const std::string& key, CStreamable** records, size_t* count) = 0;
    /// One coder per nested dictionary of the array, each owning (sharing) its dictionary.
    virtual std::vector<std::unique_ptr<CKeyCoder>> GetCoderArray(const std::string& key);

    /// Writes the archive, with a u32 length first when asked. 0 on success, -1 when it
    /// cannot be serialised (nothing is written then).
    virtual int16_t WriteToStream(CStream& stream, bool withLength);
    /// The length of the serialised form plus 4; 0 when there is none.
    virtual uint32_t GetStreamedSize();
    virtual std::vector<std::vector<uint8_t>> GetDataArray(const std::string& key) = 0;
    virtual CKeyCoder* GetParentCoder();
    /// A coder on the nested dictionary under the key (shared, so changes show in this one);
    /// null when the key holds no dictionary.
    virtual std::unique_ptr<CKeyCoder> GetCoder(const std::string& key) = 0;
    /// Stores an independent copy of the other coder's dictionary.
    virtual void SetCoder(const std::string& key, const CKeyCoder* coder) = 0;
    virtual std::vector<std::string> GetKeys();
    /// Compares key by key: 0 equal, 1 a value differs, -1 a key is missing on one side,
    /// -2 a value that cannot be compared. Keys whose path is in `ignored` are skipped.
    /// With a difference list, "0:" + path is added for each differing value and "2:" + path
    /// for each key only the other coder has.
    virtual int16_t Compare(CKeyCoder& other, const std::vector<std::string>& ignored,
                            const std::string& thisName, const std::string& thatName,
                            std::vector<std::string>* differences, const std::string& prefix) = 0;

    /// Copies the text into the buffer with strncpy semantics: zero-filled to `length`, not
    /// terminated when the text fills it.
    void GetStringToBuffer(const std::string& key, char* buffer, size_t length);
    /// The paths of the list that begin with prefix + ".", with that beginning removed.
    static std::vector<std::string> GetKeysUnderPath(const std::string& prefix,
                                                     const std::vector<std::string>& paths);
};
