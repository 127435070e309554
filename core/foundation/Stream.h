#pragma once
// CStream: the byte stream through which every format of the system is read and written.
//
// The swap flag fixes the byte order of every multi-byte value: set (the default) means
// most significant byte first, clear means least significant byte first. Typed reads do
// not report short data; the destination of a read that finds too few bytes holds what
// the stream kind leaves there (every kind of this folder leaves zeros).

#include <cstddef>
#include <cstdint>
#include <string>

class CFileSpec;

class CStream {
public:
    CStream() = default;
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    virtual void ReadBytes(void* dst, size_t count) = 0;
    /// Writes count bytes at the position and advances. The status is informational.
    virtual int32_t WriteBytes(const void* src, size_t count) = 0;
    virtual void SetPosition(uint64_t offset) = 0;
    virtual uint64_t GetPosition() = 0;
    virtual void Flush() = 0;
    /// Asks for the length bytes written at offset to go to the device now, without waiting
    /// for them, so that a later Flush or sync finds less left to write. Only a hint: it
    /// changes no data and makes nothing durable; kinds without a device do nothing.
    virtual void StartWriteBack(uint64_t offset, uint64_t length);
    /// The file specification the stream was opened with; empty for memory streams.
    virtual CFileSpec GetFileSpec() const;
    // Hooks kept for callers that bracket appends with them; every kind answers 6.
    virtual int32_t ReservedOpA();
    virtual int32_t ReservedOpB(int32_t value);
    virtual int32_t ReservedOpC(int32_t value);
    virtual bool GetReservedFlag() const;
    virtual void ReadBytesAt(void* dst, size_t count, uint64_t offset);
    /// Reads count bytes at offset without using or moving the position, so that several
    /// threads may read one stream at once this way. False, with nothing read, for kinds
    /// that can only read at the position (the caller then reads one thread at a time);
    /// with count 0 it only tells which. Bytes past the end of the data are left as they were.
    virtual bool ReadBytesConcurrently(void* dst, size_t count, uint64_t offset);
    virtual void ReadShortArray(uint16_t* dst, uint32_t count);
    virtual void WriteShortArray(const uint16_t* src, uint32_t count);
    virtual uint64_t GetSize() = 0;
    virtual void SetSize(uint64_t size) = 0;
    virtual ~CStream();
    virtual bool IsOpen() const;
    virtual bool IsReadOnly() const;

    bool ReadBool();
    int8_t ReadChar();
    uint8_t ReadUChar();
    int16_t ReadShort();
    uint16_t ReadUShort();
    uint32_t ReadULong();
    float ReadFloat();
    /// A standard IEEE double: all 8 bytes in the stream's byte order.
    double ReadDouble();
    /// The double form written by WriteDouble: two 32-bit words, low word first when the
    /// swap flag is set, high word first when it is clear.
    double ReadDoubleSwappedWords();
    /// Reads bytes up to and including a 0 byte, at most maxLen bytes. The buffer is not
    /// terminated when maxLen bytes hold no 0.
    void ReadCString(char* buf, int16_t maxLen);
    /// Reads bytes up to a 0 byte (consumed, not stored).
    std::string ReadString();
    void ReadULongArray(uint32_t* dst, uint32_t count);

    void WriteChar(int value);
    void WriteUChar(unsigned value);
    void WriteShort(int16_t value);
    void WriteUShort(uint16_t value);
    void WriteULong(uint32_t value);
    void WriteFloat(float value);
    void WriteDouble(double value);
    void WriteCString(const char* text);
    void WriteString(const std::string& text);
    void WriteULongArray(const uint32_t* src, uint32_t count);

    /// Copies count bytes from the source's position into this stream; 0, or more than the
    /// source holds, copies everything up to the source's end.
    void CopyFrom(CStream& src, uint64_t count);

    bool GetSwap() const { return swap_; }
    void SetSwap(bool swap) { swap_ = swap; }

protected:
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

private:
    bool swap_ = true;
    bool reserved_ = false;
    bool readOnly_ = false;
};
