#pragma once
// CStreamable: the base of every persisted record.
//
// Stream form: a version byte, then the class's fields; optionally preceded by a u32 length
// of the body, which lets an older reader skip fields that a newer writer appended.
// Keyed form: a dictionary whose key "streamableVersion" holds the version, next to the
// class's own keys.

#include <cstdint>
#include <string>

class CStream;
class CKeyCoder;

class CStreamable {
public:
    CStreamable() = default;
    CStreamable(const CStreamable&) = default;
    CStreamable& operator=(const CStreamable&) = default;

    /// Reads the version byte into the stored version. Subclasses read the base first.
    virtual bool Read(CStream& stream);
    /// Writes GetVersion as one byte. Subclasses write the base first.
    virtual void Write(CStream& stream);
    /// The current format version of the class.
    virtual int8_t GetVersion() const;
    virtual int16_t GetClassNumber() const;
    virtual ~CStreamable();
    virtual int16_t WriteKeys(CKeyCoder& coder);
    virtual int16_t ReadKeys(CKeyCoder& coder);

    /// The version last read by Read or ReadKeys; subclasses branch on it while reading.
    uint8_t GetStoredVersion() const { return version_; }
    /// The size of the stream form, plus 4 with the length field.
    uint32_t GetStreamedSize(bool withLength);
    void WriteWithLength(CStream& stream);
    /// Reads a length-framed record and leaves the stream at the end of the body, whatever
    /// Read consumed, so that the next record can follow. The length is trusted only as far
    /// as the stream holds bytes.
    bool ReadWithLength(CStream& stream);

private:
    uint8_t version_ = 0;
};

/// A record with a GUID text in its keyed form (the stream form is the base's).
class CStreamableWithGUID : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    const std::string& GetGUID() const { return guid_; }
    void SetGUID(const std::string& guid) { guid_ = guid; }

private:
    std::string guid_;
};
