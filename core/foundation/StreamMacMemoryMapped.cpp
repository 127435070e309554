/*
 * Reads a file whose size is taken once at opening, sending large reads straight to the caller and
 * small ones through a block buffer. The position lives in the object and is passed with each file
 * read, so the descriptor's own offset plays no part. ReadBytes changes the position and the block
 * without a lock and so belongs to one thread at a time. ReadBytesConcurrently uses just the
 * members that stay fixed after construction.
 */
#include "core/foundation/StreamMacMemoryMapped.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileStreamPrivate.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace FileStreamPrivate;

namespace {
constexpr size_t kBlockSize = 65536;
}

CStreamMacMemoryMapped::CStreamMacMemoryMapped(const CFileSpec& spec) : spec_(spec)
{
    SetReadOnly(true);
    int fd = open(spec.GetFullPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    uint64_t size = FileSize(fd);
    if (size == 0) {
        close(fd);
        return;
    }
    // The whole file is read often and in order: let the kernel read ahead generously.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Set only after the checks above, so an empty file leaves IsOpen false and the destructor
    // nothing to close.
    fd_ = fd;
    size_ = size;
}

CStreamMacMemoryMapped::~CStreamMacMemoryMapped()
{
    if (fd_ >= 0)
        close(fd_);
}

void CStreamMacMemoryMapped::ReadBytes(void* dst, size_t count)
{
    if (fd_ < 0 || dst == nullptr || position_ >= size_)
        return;
    uint64_t left = size_ - position_;
    size_t wanted = count < left ? count : static_cast<size_t>(left);
    size_t got = 0;
    if (wanted >= kBlockSize) {
        got = ReadFullyAt(fd_, dst, wanted, position_);
    } else {
        // Both ends must lie in the block. With a full block starting at 1000, a 4-byte read at
        // 66532 ends exactly at its end, 66536, and is a hit; one at 66533 refills the block.
        bool inBlock = position_ >= blockStart_ && position_ - blockStart_ + wanted <= blockLength_;
        if (!inBlock) {
            block_.resize(kBlockSize);
            // The block starts at the position itself, so a fresh one covers the whole request
            // unless the file has shrunk.
            blockStart_ = position_;
            size_t ahead = left < kBlockSize ? static_cast<size_t>(left) : kBlockSize;
            blockLength_ = ReadFullyAt(fd_, block_.data(), ahead, blockStart_);
        }
        // Cannot go below zero: on a hit the position lies inside the block, and after a refill it
        // is the block's start.
        size_t available = static_cast<size_t>(blockStart_ + blockLength_ - position_);
        got = wanted < available ? wanted : available;
        std::memcpy(dst, block_.data() + (position_ - blockStart_), got);
    }
    // Logged once per stream, since later reads of a shortened file would repeat the message.
    if (got < wanted && !shrinkLogged_) {
        shrinkLogged_ = true;
        DebugLog("Error! CStreamMacMemoryMapped::ReadBytes() %s is shorter than when it was opened: %llu bytes read "
                 "of %llu at offset %llu",
                 spec_.GetFullPath().c_str(), static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(position_));
    }
    position_ += got;
}

bool CStreamMacMemoryMapped::ReadBytesConcurrently(void* dst, size_t count, uint64_t offset)
{
    if (fd_ < 0 || (count > 0 && dst == nullptr))
        return false;
    // Starting at or past the end is a success that leaves dst untouched.
    if (count == 0 || offset >= size_)
        return true;
    const uint64_t left = size_ - offset;
    const size_t wanted = count < left ? count : static_cast<size_t>(left);
    const size_t got = ReadFullyAt(fd_, dst, wanted, offset);
    if (got < wanted)
        DebugLog("Error! CStreamMacMemoryMapped::ReadBytesConcurrently() %s is shorter than when it was opened: %llu "
                 "bytes read of %llu at offset %llu",
                 spec_.GetFullPath().c_str(), static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(offset));
    return true;
}

int32_t CStreamMacMemoryMapped::WriteBytes(const void*, size_t)
{
    return -1;
}
