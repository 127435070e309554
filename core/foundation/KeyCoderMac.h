#pragma once
// CKeyCoderMac: the keyed archive on a mutable property-list dictionary, written to and
// read from streams as an XML property list.
//
// A second mode has no dictionary and reads and writes the user defaults of one domain
// directly; WriteToStream then writes the domain's defaults file.

#include "core/foundation/KeyCoder.h"
#include "platform/plist/PropertyList.h"

#include <memory>
#include <optional>
#include <string>

class CUserDefaults;

class CKeyCoderMac : public CKeyCoder {
public:
    /// Wraps a dictionary, which the coder shares with whoever else holds it; with a null
    /// one it creates an empty dictionary of its own.
    explicit CKeyCoderMac(PropertyList::DictionaryPtr dictionary = nullptr);
    /// User-defaults mode for the given domain.
    explicit CKeyCoderMac(const std::string& applicationDomain);
    /// Reads an XML (or binary) property list of `length` bytes from the stream; with
    /// length 0 a u32 length is read first. Throws std::runtime_error("Unable to decode XML
    /// stream!") when the length is 0 or more than the stream holds, or the bytes are not a
    /// property list holding a dictionary.
    CKeyCoderMac(CStream& stream, uint32_t length);
    ~CKeyCoderMac() override;

    void SetInt(const std::string& key, int32_t value) override;
    void SetDouble(const std::string& key, double value) override;
    void SetBool(const std::string& key, bool value) override;
    void SetString(const std::string& key, const std::string& value) override;
    void SetUString(const std::string& key, const std::u16string& value) override;
    void SetStreamable(const std::string& key, CStreamable* record) override;
    void SetData(const std::string& key, const void* bytes, size_t length) override;

    int32_t GetInt(const std::string& key) override;
    double GetDouble(const std::string& key) override;
    bool GetBool(const std::string& key) override;
    std::string GetString(const std::string& key) override;
    std::u16string GetUString(const std::string& key) override;
    void GetStreamable(const std::string& key, CStreamable* record) override;
    size_t GetData(const std::string& key, void* out, size_t* length) override;

    bool HasKey(const std::string& key) override;
    void RemoveKey(const std::string& key) override;
    int16_t GetValueType(const std::string& key) override;

    void SetIntArray(const std::string& key, const int32_t* values, size_t count) override;
    void SetDoubleArray(const std::string& key, const double* values, size_t count) override;
    void SetBoolArray(const std::string& key, const bool* values, size_t count) override;
    void SetStringArray(const std::string& key, const std::string* values, size_t count) override;
    void SetUStringArray(const std::string& key, const std::u16string* values, size_t count) override;
    void SetValueArray(const std::string& key, const PropertyList::Value* values, size_t count) override;
    size_t GetDoubleArray(const std::string& key, double* out, size_t* count) override;
    void SetStreamableArray(const std::string& key, CStreamable* const* records, size_t count) override;
    void SetCoderArray(const std::string& key, const std::vector<CKeyCoder*>& coders) override;
    void SetDataArray(const std::string& key, const std::vector<std::vector<uint8_t>>& blocks) override;
    size_t GetBoolArray(const std::string& key, bool* out, size_t* count) override;
    size_t GetIntArray(const std::string& key, int32_t* out, size_t* count) override;
    size_t GetStringArray(const std::string& key, std::string* out, size_t* count) override;
    size_t GetUStringArray(const std::string& key, std::u16string* out, size_t* count) override;
    size_t GetStreamableArray(const std::string& key, CStreamable** records, size_t* count) override;
    std::vector<std::unique_ptr<CKeyCoder>> GetCoderArray(const std::string& key) override;

    int16_t WriteToStream(CStream& stream, bool withLength) override;
    uint32_t GetStreamedSize() override;
    std::vector<std::vector<uint8_t>> GetDataArray(const std::string& key) override;
    std::unique_ptr<CKeyCoder> GetCoder(const std::string& key) override;
    void SetCoder(const std::string& key, const CKeyCoder* coder) override;
    std::vector<std::string> GetKeys() override;
    int16_t Compare(CKeyCoder& other, const std::vector<std::string>& ignored, const std::string& thisName,
                    const std::string& thatName, std::vector<std::string>* differences,
                    const std::string& prefix) override;
    /// A quiet coder's comparisons log no differences, whatever "debugKeyCoder" says.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    /// Stores a value (in user-defaults mode: into the domain's defaults).
    virtual void SetValue(const std::string& key, const PropertyList::Value& value);
    /// The value under the key, or nothing.
    virtual std::optional<PropertyList::Value> CopyValue(const std::string& key);

    /// The dictionary (null in user-defaults mode).
    PropertyList::DictionaryPtr GetDictionary() const { return dictionary_; }

private:
    bool quiet_ = false;
    // Array elements of one kind, shared by the typed array getters.
    template <typename T, typename Convert>
    size_t GetArray(const std::string& key, T* out, size_t* count, Convert convert);

    PropertyList::DictionaryPtr dictionary_;
    std::shared_ptr<CUserDefaults> defaults_;
};
