#pragma once
// Rewrites of whole files that a crash cannot lose: the change is made on a copy beside the
// original, the copy is flushed to the disk and then renamed over the original, so that the
// path always names either the old whole file or the new one.

#include <functional>
#include <string>

class CImageFileDirectory;
class CStream;

/// Copies the file to a temporary file in the same folder, runs edit on a read-write stream
/// of the copy, flushes the copy with fsync and renames it over the original (then syncs the
/// folder). When any step fails or edit returns false, the copy is removed, the original is
/// left as it was and the result is false (logged).
bool SafeRewriteFile(const std::string& path, const std::function<bool(CStream&)>& edit);

/// Writes a new file at path: write fills an empty file beside it, which is flushed with
/// fsync and renamed over path (an existing file keeps its mode), so that path names either
/// the old whole file or the new one. On failure the file beside is removed, path is left as
/// it was and the result is false (logged).
bool SafeReplaceFile(const std::string& path, const std::function<bool(CStream&)>& write);

/// Compacts the TIFF file at path (see CImageFileDirectory::Compact) through SafeRewriteFile.
/// When accept is given it sees the tree read from the copy first; a false from it leaves the
/// file as it was (the result is false then).
bool CompactTiffFile(const std::string& path, const std::function<bool(CImageFileDirectory&)>& accept = {});
