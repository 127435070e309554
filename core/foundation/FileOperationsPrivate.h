#pragma once
// File and folder operations under the stream factory, written to be safe against links
// and to leave no half-written destination behind.

#include <string>

namespace FileOperations {

/// A single path component: not empty, not "." or "..", without '/' or a 0 byte.
bool IsPlainName(const std::string& name);
/// Removes the file, link or folder tree at the path. Links are removed, never followed,
/// also when another program swaps a folder for a link while this runs. Refuses the root
/// folder. On failure errno says why.
bool RemoveTree(const std::string& path);
/// Copies a file, link or folder tree to a destination that must not exist, keeping
/// permissions and modification times. On failure errno says why and what was made of the
/// destination is removed.
bool CopyTree(const std::string& source, const std::string& destination);
/// True when both are regular files with the same bytes.
bool SameContents(const std::string& a, const std::string& b);
/// rename() that fails with EEXIST instead of replacing an existing destination.
bool RenameNoReplace(const std::string& from, const std::string& to);
/// A new unused hidden name beside the path, for a copy that is renamed into place.
std::string TemporaryNameBeside(const std::string& path);

}  // namespace FileOperations
