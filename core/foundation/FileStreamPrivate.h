#pragma once
// Helpers shared by the file stream kinds: whole reads and writes over a descriptor, which
// the kernel may split into partial transfers or interrupt.

#include <cstddef>
#include <cstdint>

namespace FileStreamPrivate {

/// Reads up to count bytes at the descriptor's offset; returns the bytes read (fewer at the
/// end of the file or on an error).
size_t ReadFully(int fd, void* dst, size_t count);
/// The same at a given offset, without moving the descriptor's offset.
size_t ReadFullyAt(int fd, void* dst, size_t count, uint64_t offset);
/// Writes all count bytes; false when any could not be written.
bool WriteFully(int fd, const void* src, size_t count);
/// Starts the device write of the given range of the file without waiting for it
/// (sync_file_range with SYNC_FILE_RANGE_WRITE); a failure is of no consequence, since the
/// data stay in the page cache for the next sync.
void StartWriteBack(int fd, uint64_t offset, uint64_t length);
/// Moves the descriptor's offset; only the offset, never the size (nothing for -1).
void Seek(int fd, uint64_t offset);
/// The descriptor's offset, 0 when not open.
uint64_t Tell(int fd);
/// The file's current size, 0 when it cannot be read.
uint64_t FileSize(int fd);

}  // namespace FileStreamPrivate
