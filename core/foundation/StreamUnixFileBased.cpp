/*
 * Wraps one descriptor that the constructor opens with the requested access and the destructor
 * closes. Sequential reads and writes move the kernel's file offset, while ReadBytesAt and
 * ReadBytesConcurrently read at a given offset and leave it alone. Short reads are neither logged
 * nor reported, so a caller that must know compares its request with GetSize.
 */
#include "core/foundation/StreamUnixFileBased.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/FileStreamPrivate.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace FileStreamPrivate;

CStreamUnixFileBased::CStreamUnixFileBased(const CFileSpec& spec)
{
    int access = spec.GetAccess();
    int flags = spec.IsReadOnlyAccess() ? O_RDONLY : access == CFileSpec::kWriteOnly ? O_WRONLY : O_RDWR;
    fd_ = open(spec.GetFullPath().c_str(), flags | O_CLOEXEC);
}

CStreamUnixFileBased::~CStreamUnixFileBased()
{
    if (fd_ >= 0)
        close(fd_);
}

void CStreamUnixFileBased::ReadBytes(void* dst, size_t count)
{
    if (fd_ >= 0 && dst != nullptr)
        ReadFully(fd_, dst, count);
}

int32_t CStreamUnixFileBased::WriteBytes(const void* src, size_t count)
{
    // A stream that is not open gives the same 0 as a complete write; IsOpen tells the two apart.
    if (fd_ < 0)
        return 0;
    return WriteFully(fd_, src, count) ? 0 : -1;
}

void CStreamUnixFileBased::StartWriteBack(uint64_t offset, uint64_t length)
{
    FileStreamPrivate::StartWriteBack(fd_, offset, length);
}

void CStreamUnixFileBased::SetPosition(uint64_t offset)
{
    Seek(fd_, offset);
}

uint64_t CStreamUnixFileBased::GetPosition()
{
    return Tell(fd_);
}

void CStreamUnixFileBased::ReadBytesAt(void* dst, size_t count, uint64_t offset)
{
    if (fd_ >= 0 && dst != nullptr)
        ReadFullyAt(fd_, dst, count, offset);
}

bool CStreamUnixFileBased::ReadBytesConcurrently(void* dst, size_t count, uint64_t offset)
{
    // Unlike ReadBytesAt, this tells the caller when no read was attempted. A read cut short by
    // the end of the file still gives true.
    if (fd_ < 0 || (count > 0 && dst == nullptr))
        return false;
    if (count > 0)
        ReadFullyAt(fd_, dst, count, offset);
    return true;
}

uint64_t CStreamUnixFileBased::GetSize()
{
    return fd_ >= 0 ? FileSize(fd_) : 0;
}

void CStreamUnixFileBased::SetSize(uint64_t size)
{
    if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(size)) != 0)
        DebugLog("Error! CStreamUnixFileBased::SetSize(%llu) failed: errno %d", static_cast<unsigned long long>(size),
                 errno);
}
