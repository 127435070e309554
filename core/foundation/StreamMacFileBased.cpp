/*
 * Each stream owns one POSIX descriptor, opened in the constructor and closed in the destructor.
 * The constructor also settles the read-only flag, which the writing, flushing and resizing
 * methods check before they touch the file. Sequential reads and writes share the descriptor's own
 * offset, while ReadBytesConcurrently passes its offset with the call and leaves the shared one
 * alone. After a failed open fd_ stays negative, and reads, writes and size calls return early.
 */
#include "core/foundation/StreamMacFileBased.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileStreamPrivate.h"
#include "platform/paths/Paths.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace FileStreamPrivate;

namespace {

// Atomic, so that streams made on different threads draw different numbers.
std::atomic<int> gTempCounter{0};

// A new file in the temporary folder, made with mkstemp so that no other program can have
// placed a file or a link under the name first.
int CreateTemporaryFile(bool numbered, std::string& path)
{
    std::string name = numbered ? "TWTemp " + std::to_string(gTempCounter++) : std::string("TW Temp");
    path = Paths::TemporaryFolder() + "/" + name + "-XXXXXX";
    // mkostemp overwrites the six X in place, so path holds the real name afterwards. O_CLOEXEC
    // keeps the descriptor from leaking into programs started with exec.
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        DebugLog("Error! CStreamMacFileBased could not create a temporary file %s: errno %d", path.c_str(), errno);
        // The caller stores path in its specification, which must not name a file that was never
        // made.
        path.clear();
    }
    return fd;
}

}  // namespace

CStreamMacFileBased::CStreamMacFileBased(const CFileSpec& spec) : spec_(spec)
{
    bool readOnly = spec_.IsReadOnlyAccess();
    if (spec_.IsTemporary()) {
        std::string path;
        fd_ = CreateTemporaryFile(spec_.GetFullPath() == CFileSpec::kTempIncPath, path);
        // From here on GetFileSpec and the log messages name the file really created, not the
        // placeholder path.
        spec_.SetFullPath(path);
        // mkostemp opens for reading and writing, so read-only access needs a second open of the
        // same file.
        if (fd_ >= 0 && readOnly) {
            close(fd_);
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    } else if (readOnly) {
        fd_ = open(spec_.GetFullPath().c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        const char* path = spec_.GetFullPath().c_str();
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            // A file that may be read but not written still opens. If this attempt fails too, the
            // stream is not open but is marked read-only all the same.
            fd_ = open(path, O_RDONLY | O_CLOEXEC);
            if (spec_.GetAccess() != CFileSpec::kReadOnlyNoMap)
                spec_.SetAccess(CFileSpec::kReadOnly);
            readOnly = true;
        }
    }
    SetReadOnly(readOnly);
}

CStreamMacFileBased::~CStreamMacFileBased()
{
    if (fd_ >= 0)
        close(fd_);
}

void CStreamMacFileBased::ReadBytes(void* dst, size_t count)
{
    if (fd_ < 0 || dst == nullptr || count == 0)
        return;
    size_t got = ReadFully(fd_, dst, count);
    if (got < count)
        DebugLog("Read only %lu bytes instead of %lu from %s", static_cast<unsigned long>(got),
                 static_cast<unsigned long>(count), spec_.GetFullPath().c_str());
}

bool CStreamMacFileBased::ReadBytesConcurrently(void* dst, size_t count, uint64_t offset)
{
    if (fd_ < 0 || (count > 0 && dst == nullptr))
        return false;
    if (count == 0)
        return true;
    size_t got = ReadFullyAt(fd_, dst, count, offset);
    if (got < count)
        DebugLog("Read only %lu bytes instead of %lu at %llu from %s", static_cast<unsigned long>(got),
                 static_cast<unsigned long>(count), static_cast<unsigned long long>(offset),
                 spec_.GetFullPath().c_str());
    // A short read still counts as success; false means a stream that is not open or a null
    // destination.
    return true;
}

int32_t CStreamMacFileBased::WriteBytes(const void* src, size_t count)
{
    if (fd_ < 0 || IsReadOnly())
        return -1;
    return WriteFully(fd_, src, count) ? 0 : -1;
}

void CStreamMacFileBased::StartWriteBack(uint64_t offset, uint64_t length)
{
    if (!IsReadOnly())
        FileStreamPrivate::StartWriteBack(fd_, offset, length);
}

void CStreamMacFileBased::SetPosition(uint64_t offset)
{
    Seek(fd_, offset);
}

uint64_t CStreamMacFileBased::GetPosition()
{
    return Tell(fd_);
}

void CStreamMacFileBased::Flush()
{
    if (fd_ >= 0 && !IsReadOnly())
        fsync(fd_);
}

uint64_t CStreamMacFileBased::GetSize()
{
    return fd_ >= 0 ? FileSize(fd_) : 0;
}

void CStreamMacFileBased::SetSize(uint64_t size)
{
    if (fd_ < 0 || IsReadOnly())
        return;
    // Growing the file fills the new part with zeros, and the descriptor's position does not move
    // in either direction.
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0)
        DebugLog("Error! CStreamMacFileBased::SetSize(%llu) failed for %s: errno %d",
                 static_cast<unsigned long long>(size), spec_.GetFullPath().c_str(), errno);
}
