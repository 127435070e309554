#pragma once
// Standard stream buffers over in-memory bytes, through which tether elements are written
// and read. Neither has a put or get area: writers and readers use bulk operations only.

#include <cstdint>
#include <span>
#include <streambuf>
#include <vector>

/// Appends everything written to a growable byte buffer that it owns.
class AgNSDataWriteStreamBuf : public std::streambuf {
public:
    /// capacity: bytes reserved up front (0 where frames are built).
    explicit AgNSDataWriteStreamBuf(size_t capacity);

    /// The bytes written so far.
    const std::vector<uint8_t>& GetData() const { return fData; }

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;
    int_type overflow(int_type c) override;

private:
    std::vector<uint8_t> fData;
};

/// Reads an immutable byte buffer that the caller keeps alive while the buffer is in use.
/// A bulk read that finds fewer bytes than asked copies what is left and returns its count,
/// so the istream above it enters its failed state.
class AgNSDataReadStreamBuf : public std::streambuf {
public:
    explicit AgNSDataReadStreamBuf(std::span<const uint8_t> source);

    /// Replaces the source and moves to its start.
    virtual void SetSourceData(std::span<const uint8_t> source);
    /// Copies min(count, bytes left) bytes to destination, advances and returns the count.
    virtual std::streamsize ReadBytes(char* destination, std::streamsize count);

    /// Bytes between the position and the end of the source.
    uint64_t GetRemaining() const;

protected:
    std::streamsize xsgetn(char* destination, std::streamsize count) override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    std::span<const uint8_t> fSource;
    uint64_t fLength = 0;
    uint64_t fPosition = 0;
};
