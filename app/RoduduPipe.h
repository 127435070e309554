#pragma once
// The standard streams of the helper: reading the host's bytes on the main run loop,
// writing frames whole, and keeping the real stdout for frames only.

#include <cstdint>
#include <functional>
#include <span>

class CRunLoop;

/// Reads a descriptor whenever the run loop finds it readable and hands each chunk on.
/// End of input (or a read error, logged) is reported once, and reading stops there.
class CRoduduPipeReader {
public:
    using DataCall = std::function<void(std::span<const uint8_t>)>;
    using EndCall = std::function<void()>;

    /// The reader does not own fd. Both calls run on the loop's thread.
    CRoduduPipeReader(CRunLoop& loop, int fd, DataCall onData, EndCall onEnd);
    CRoduduPipeReader(const CRoduduPipeReader&) = delete;
    CRoduduPipeReader& operator=(const CRoduduPipeReader&) = delete;
    ~CRoduduPipeReader();

    /// False when the descriptor could not be watched.
    bool IsValid() const { return fWatch != 0; }

private:
    void ReadReady();

    CRunLoop& fLoop;
    int fFd;
    uint64_t fWatch = 0;
    DataCall fOnData;
    EndCall fOnEnd;
};

/// Writes every byte to fd: interrupted and partial writes are continued, and a
/// non-blocking descriptor is waited for. False on failure, with errno kept (EPIPE when the
/// reader has gone; SIGPIPE must be ignored by the program).
bool WriteAllBytes(int fd, std::span<const uint8_t> bytes);

/// Keeps the real stdout for frames: returns a close-on-exec duplicate of descriptor 1 and
/// points descriptor 1 at descriptor 2, so that stray output of any library lands on stderr.
/// -1 on failure (nothing changed).
int TakeStandardOutputForFrames();
