/*
 * Carries bytes between the standard streams and memory: the write side appends to a vector, the
 * read side copies out of a span and keeps a position in it. As neither sets up a buffer area, the
 * stream calls arrive directly at the virtual functions here.
 */
#include "app/AgNSDataStreamBuf.h"

#include <algorithm>
#include <cstring>

AgNSDataWriteStreamBuf::AgNSDataWriteStreamBuf(size_t capacity)
{
    fData.reserve(capacity);
}

std::streamsize AgNSDataWriteStreamBuf::xsputn(const char* bytes, std::streamsize count)
{
    if (count <= 0)
        return 0;
    fData.insert(fData.end(), reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + count);
    return count;
}

// Single characters (put by a formatted write) go the same way as bulk writes.
AgNSDataWriteStreamBuf::int_type AgNSDataWriteStreamBuf::overflow(int_type c)
{
    // An eof argument brings no character to store. not_eof reports success, since returning eof
    // would mean failure to the stream.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    fData.push_back(static_cast<uint8_t>(traits_type::to_char_type(c)));
    return c;
}

AgNSDataReadStreamBuf::AgNSDataReadStreamBuf(std::span<const uint8_t> source)
{
    AgNSDataReadStreamBuf::SetSourceData(source);
}

void AgNSDataReadStreamBuf::SetSourceData(std::span<const uint8_t> source)
{
    fSource = source;
    fLength = source.size();
    fPosition = 0;
}

std::streamsize AgNSDataReadStreamBuf::ReadBytes(char* destination, std::streamsize count)
{
    if (count <= 0)
        return 0;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), GetRemaining());
    // An empty span can have a null data pointer, which memcpy must not be given even for 0 bytes.
    if (n > 0)
        std::memcpy(destination, fSource.data() + fPosition, n);
    fPosition += n;
    return static_cast<std::streamsize>(n);
}

uint64_t AgNSDataReadStreamBuf::GetRemaining() const
{
    return fPosition < fLength ? fLength - fPosition : 0;
}

std::streamsize AgNSDataReadStreamBuf::xsgetn(char* destination, std::streamsize count)
{
    return ReadBytes(destination, count);
}

std::streamsize AgNSDataReadStreamBuf::showmanyc()
{
    uint64_t left = GetRemaining();
    // in_avail passes this number on, and ReadBlock uses it to size its block once. -1 says that
    // no more bytes will come.
    return left > 0 ? static_cast<std::streamsize>(left) : -1;
}

AgNSDataReadStreamBuf::pos_type AgNSDataReadStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                               std::ios_base::openmode)
{
    // Computed in signed 64 bits and clamped to 0..length, so no offset moves outside.
    int64_t base = 0;
    if (direction == std::ios_base::cur)
        base = static_cast<int64_t>(fPosition);
    else if (direction == std::ios_base::end)
        base = static_cast<int64_t>(fLength);
    int64_t target = base;
    // The offset is compared with the room left before it is added, so the sum cannot overflow.
    // With length 100 and position 40, +80 from cur exceeds 60 and gives 100, -50 is below -40 and
    // gives 0, and +10 gives 50.
    if (offset > 0 && static_cast<int64_t>(offset) > static_cast<int64_t>(fLength) - base)
        target = static_cast<int64_t>(fLength);
    else if (offset < 0 && static_cast<int64_t>(offset) < -base)
        target = 0;
    else
        target = base + static_cast<int64_t>(offset);
    fPosition = static_cast<uint64_t>(target);
    return pos_type(static_cast<off_type>(fPosition));
}

AgNSDataReadStreamBuf::pos_type AgNSDataReadStreamBuf::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}
