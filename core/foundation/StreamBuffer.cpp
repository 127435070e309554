/*
 * Gathers small reads and writes on another stream in one buffer, which holds either read-ahead or
 * pending writes, as writing_ tells. When reading, start_ to end_ is the unread part and the
 * wrapped stream stands at the end of the buffered data; when writing, the first end_ bytes wait
 * and the wrapped stream stands where they belong. Positions are derived from this, so nothing
 * else may move the wrapped stream meanwhile. An empty buffer passes calls straight through.
 */
#include "core/foundation/StreamBuffer.h"

#include <algorithm>
#include <cstring>

CStreamBuffer::CStreamBuffer(CStream& wrapped, size_t capacity) : wrapped_(wrapped), buffer_(capacity)
{
    // Copied once; a later change of the flag on the wrapped stream is not followed.
    SetSwap(wrapped.GetSwap());
}

// Pending bytes are written here, so the wrapped stream must outlive this object.
CStreamBuffer::~CStreamBuffer()
{
    if (writing_) {
        WritePending();
        wrapped_.Flush();
    }
}

void CStreamBuffer::WritePending()
{
    if (end_ > 0)
        wrapped_.WriteBytes(buffer_.data(), end_);
    start_ = end_ = 0;
}

void CStreamBuffer::ReadBytes(void* dst, size_t count)
{
    if (buffer_.empty()) {
        wrapped_.ReadBytes(dst, count);
        return;
    }
    if (writing_) {
        // Pending bytes go out first, so reading continues right after them.
        WritePending();
        writing_ = false;
    }
    auto* out = static_cast<uint8_t*>(dst);
    size_t n = std::min(end_ - start_, count);
    std::memcpy(out, buffer_.data() + start_, n);
    start_ += n;
    out += n;
    count -= n;
    if (count == 0)
        return;
    if (count >= buffer_.size()) {
        // Larger than the buffer: read it directly, the read-ahead is used up anyway.
        start_ = end_ = 0;
        wrapped_.ReadBytes(out, count);
        return;
    }
    uint64_t size = wrapped_.GetSize();
    uint64_t position = wrapped_.GetPosition();
    uint64_t left = size > position ? size - position : 0;
    start_ = 0;
    // Limited to the bytes that exist, so end_ matches how far the wrapped stream advances, which
    // GetPosition relies on.
    end_ = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), left));
    if (end_ > 0)
        wrapped_.ReadBytes(buffer_.data(), end_);
    n = std::min(end_, count);
    std::memcpy(out, buffer_.data(), n);
    start_ = n;
    // Past the end of the wrapped stream: the rest reads as zeros.
    if (n < count)
        std::memset(out + n, 0, count - n);
}

int32_t CStreamBuffer::WriteBytes(const void* src, size_t count)
{
    if (buffer_.empty())
        return wrapped_.WriteBytes(src, count);
    if (!writing_) {
        // Drop the read-ahead; the wrapped stream must stand where the reader stood.
        if (end_ > 0) {
            // Must be asked before the indices and writing_ change, as GetPosition depends on
            // them.
            uint64_t logical = GetPosition();
            wrapped_.SetPosition(logical);
        }
        start_ = end_ = 0;
        writing_ = true;
    }
    const auto* in = static_cast<const uint8_t*>(src);
    if (count >= buffer_.size()) {
        // Earlier small writes have to reach the wrapped stream before this large one.
        WritePending();
        return wrapped_.WriteBytes(in, count);
    }
    // With capacity 8, 6 bytes pending and 5 new ones, 2 fill the buffer, 8 are written and 3 stay
    // pending.
    size_t fits = std::min(buffer_.size() - end_, count);
    std::memcpy(buffer_.data() + end_, in, fits);
    end_ += fits;
    if (fits < count) {
        WritePending();
        std::memcpy(buffer_.data(), in + fits, count - fits);
        end_ = count - fits;
    }
    return 0;
}

void CStreamBuffer::SetPosition(uint64_t offset)
{
    if (buffer_.empty()) {
        wrapped_.SetPosition(offset);
        return;
    }
    if (writing_) {
        WritePending();
        wrapped_.SetPosition(offset);
        return;
    }
    // Seeks within the buffered data only move start_. With the wrapped stream at 100, end_ 40 and
    // start_ 10, the position is 70 and the buffer covers 60 to 99: offset 65 sets start_ to 5,
    // while 100 drops the buffer.
    uint64_t current = GetPosition();
    if (offset <= current && current - offset <= start_) {
        start_ -= static_cast<size_t>(current - offset);
        return;
    }
    if (offset > current && offset - current < end_ - start_) {
        start_ += static_cast<size_t>(offset - current);
        return;
    }
    wrapped_.SetPosition(offset);
    start_ = end_ = 0;
}

uint64_t CStreamBuffer::GetPosition()
{
    if (buffer_.empty())
        return wrapped_.GetPosition();
    if (writing_)
        return wrapped_.GetPosition() + end_;
    return wrapped_.GetPosition() - end_ + start_;
}

void CStreamBuffer::Flush()
{
    if (buffer_.empty()) {
        wrapped_.Flush();
        return;
    }
    if (writing_) {
        WritePending();
        wrapped_.Flush();
    }
}

uint64_t CStreamBuffer::GetSize()
{
    uint64_t size = wrapped_.GetSize();
    // Pending bytes may reach past the wrapped end: size 100 with 10 bytes waiting at 95 gives
    // 105.
    if (writing_)
        size = std::max(size, GetPosition());
    return size;
}
