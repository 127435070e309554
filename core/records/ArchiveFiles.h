#pragma once
// Keyed archives kept as files of their own (presets, name presets): one XML property list
// each, no length prefix. Files are written whole or not at all, and read only up to a size
// no settings file reaches, so that a stray large file is refused before it is parsed.

#include <cstdint>
#include <memory>
#include <string>

class CFileSpec;
class CKeyCoder;
class CStream;

namespace ArchiveFiles {

/// Settings archives are a few kilobytes; larger files are refused unread.
constexpr uint64_t kMaxArchiveBytes = 16 * 1024 * 1024;

/// The archive of the whole stream from its start; null (logged) when the stream is empty,
/// larger than kMaxArchiveBytes or no property list holding a dictionary.
std::unique_ptr<CKeyCoder> ReadArchive(CStream& stream);
/// Opens the file read-only (a file spec asking kReadOnlyNoMap keeps it, any other access
/// becomes kReadOnly) and reads its archive; null when it does not open or read.
std::unique_ptr<CKeyCoder> ReadArchiveFile(const CFileSpec& file);
/// Writes the archive as the file's whole content through a temporary file and a rename.
/// False (logged) when it cannot be serialised or written; the old file then stays.
bool WriteArchiveFile(const CFileSpec& file, CKeyCoder& archive);
/// A name given by the user as a name within its folder: every '/', '\' and ':' written '-'.
std::string PlainFileName(const std::string& name);

}  // namespace ArchiveFiles
