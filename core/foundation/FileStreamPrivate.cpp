/*
 * Wraps the descriptor calls so that the stream code sees whole transfers and plain values in
 * place of partial counts and errno. Both read functions share one loop and differ only in whether
 * the descriptor's offset moves. No state is kept between calls, and the caller owns the
 * descriptor.
 */
#include "core/foundation/FileStreamPrivate.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileStreamPrivate {

namespace {

// Reads at the descriptor's offset (advancing it), or at a given offset with pread.
size_t ReadLoop(int fd, void* dst, size_t count, const uint64_t* offset)
{
    auto* out = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < count) {
        ssize_t n = offset != nullptr ? pread(fd, out + done, count - done, static_cast<off_t>(*offset + done))
                                      : read(fd, out + done, count - done);
        // A signal before any byte was moved is no error, so the same transfer is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file and a negative value an error; both return what was read so
        // far, so the caller must compare the result with count.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

size_t ReadFully(int fd, void* dst, size_t count)
{
    return ReadLoop(fd, dst, count, nullptr);
}

size_t ReadFullyAt(int fd, void* dst, size_t count, uint64_t offset)
{
    return ReadLoop(fd, dst, count, &offset);
}

bool WriteFully(int fd, const void* src, size_t count)
{
    const auto* in = static_cast<const uint8_t*>(src);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, in + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Part of the data may already be written and the offset moved when this returns false.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void StartWriteBack(int fd, uint64_t offset, uint64_t length)
{
    // A length of 0 would mean "to the end of the file" to sync_file_range, so it is skipped.
    if (fd >= 0 && length > 0)
        sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void Seek(int fd, uint64_t offset)
{
    if (fd >= 0)
        lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

uint64_t Tell(int fd)
{
    if (fd < 0)
        return 0;
    // Seeking by 0 from the current position reports the offset without moving it; a pipe cannot
    // seek and gives 0.
    off_t position = lseek(fd, 0, SEEK_CUR);
    return position < 0 ? 0 : static_cast<uint64_t>(position);
}

uint64_t FileSize(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace FileStreamPrivate
