/*
 * Feeds a watched descriptor's bytes to a callback, one read per readiness event, and writes whole
 * buffers in a loop that waits when it must. A non-zero watch id means the reader is still
 * registered; end of input, a hard read error or destruction takes the watch away.
 */
#include "app/RoduduPipe.h"

#include "core/foundation/DebugManager.h"
#include "platform/runloop/RunLoop.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

CRoduduPipeReader::CRoduduPipeReader(CRunLoop& loop, int fd, DataCall onData, EndCall onEnd)
    : fLoop(loop), fFd(fd), fOnData(std::move(onData)), fOnEnd(std::move(onEnd))
{
    fWatch = fLoop.AddWatch(fFd, CRunLoop::kReadable, [this](int, unsigned) { ReadReady(); });
    if (fWatch == 0)
        DebugLog("Error! CRoduduPipeReader::CRoduduPipeReader() cannot watch descriptor %d", fd);
}

CRoduduPipeReader::~CRoduduPipeReader()
{
    if (fWatch != 0)
        fLoop.RemoveWatch(fWatch);
}

// Hang-up and errors are reported as readiness too; the read then tells what happened.
void CRoduduPipeReader::ReadReady()
{
    uint8_t chunk[64 * 1024];
    ssize_t n = read(fFd, chunk, sizeof chunk);
    if (n > 0) {
        fOnData(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        return;
    }
    // A signal came first or there is nothing to read after all: the watch stays and the loop will
    // call again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n < 0)
        DebugLog("Error! CRoduduPipeReader::ReadReady() read of descriptor %d failed: %s", fFd, std::strerror(errno));
    fLoop.RemoveWatch(fWatch);
    // Zero keeps the destructor from removing the watch a second time.
    fWatch = 0;
    // Last use of this object: the end call may destroy the reader.
    EndCall onEnd = std::move(fOnEnd);
    if (onEnd)
        onEnd();
}

bool WriteAllBytes(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        // A write of 0 bytes sets no errno, so the caller is given one.
        if (n == 0)
            errno = EIO;
        return false;
    }
    return true;
}

int TakeStandardOutputForFrames()
{
    // Asking for 3 or higher keeps the duplicate off the standard streams.
    int frames = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frames < 0)
        return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(frames);
        return -1;
    }
    return frames;
}
