#pragma once
// CFileSpec, a file reference: names a file or folder: a UTF-8 path, the access mode it is to
// be opened in, and the creator and type codes used when the file is created.
//
// The paths "*temp*" and "*tempinc*" are markers: the file-handle stream replaces them by a
// new file in the temporary folder. CFileSpecPersistentMac also keeps a bookmark that finds
// the file again in a later run.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>
#include <vector>

class CFileSpec : public CStreamable {
public:
    enum eAccess : int32_t { kReadOnly = 1, kWriteOnly = 2, kReadWrite = 3, kReadOnlyNoMap = 4 };

    /// Folder listings mark folders with this creator and type code.
    static constexpr uint32_t kFolderCode = 4711;
    static constexpr const char* kTempPath = "*temp*";
    static constexpr const char* kTempIncPath = "*tempinc*";

    CFileSpec() = default;
    CFileSpec(const char* path, int32_t access, uint32_t creator = 0, uint32_t type = 0);
    CFileSpec(const char* path, bool readOnly, uint32_t creator = 0, uint32_t type = 0);
    /// A UTF-16 path, converted to UTF-8.
    CFileSpec(const std::u16string& path, bool readOnly, uint32_t creator = 0, uint32_t type = 0);

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// Finds the file of a persistent specification again; 0 here, as a plain specification
    /// has nothing to resolve.
    virtual int32_t Resolve();

    const std::string& GetFullPath() const { return path_; }
    void SetFullPath(const std::string& path) { path_ = path; }
    int32_t GetAccess() const { return access_; }
    void SetAccess(int32_t access) { access_ = access; }
    bool IsReadOnlyAccess() const { return access_ == kReadOnly || access_ == kReadOnlyNoMap; }
    uint32_t GetCreator() const { return creator_; }
    void SetCreator(uint32_t creator) { creator_ = creator; }
    uint32_t GetType() const { return type_; }
    void SetType(uint32_t type) { type_ = type; }
    bool IsUnresolved() const { return unresolved_; }

    /// Two specifications name the same file when their paths are byte-equal.
    bool operator==(const CFileSpec& other) const { return path_ == other.path_; }
    /// Orders by the UTF-16 form of the paths, code unit by code unit.
    bool operator<(const CFileSpec& other) const;

    /// True when the path is one of the temporary markers.
    bool IsTemporary() const;
    /// Appends a path component, adding "/" unless the path is empty or ends with it.
    void AppendName(const char* name);
    /// The last path component; without keepExtension a four-character extension
    /// (".3fr") is removed first.
    std::string ActualName(bool keepExtension) const;
    /// The path before the last "/", empty when there is none.
    std::string GetParentPath() const;
    /// The path followed by "Frame:" and the frame when it is 0 or more: the cache key of
    /// one frame of a movie.
    std::string GetFrameKey(int32_t frame) const;
    /// Asks the stream factory whether the file exists; false without a factory.
    bool Exists() const;

protected:
    void SetUnresolved(bool unresolved) { unresolved_ = unresolved; }

private:
    std::string path_;
    int32_t access_ = kReadWrite;
    uint32_t creator_ = 0;
    uint32_t type_ = 0;
    bool unresolved_ = false;
};

/// A specification that finds its file again in a later run. Its bookmark is a small
/// record of the path and the file's identity (device, inode, size, modification time);
/// Resolve finds the file at its path, or under a new name in the same folder.
class CFileSpecPersistentMac : public CFileSpec {
public:
    CFileSpecPersistentMac() = default;
    /// Copies path, access and codes and makes the bookmark at once (none for an empty
    /// path or a file that cannot be found).
    explicit CFileSpecPersistentMac(const CFileSpec& spec);

    /// Writes only "Bookmark" (and "Alias" when one is held); -1 without a bookmark.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Reads "Alias" and "Bookmark"; -1 when neither is present. The path stays as it was
    /// until Resolve.
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// 0 with the path set to the file found; -1 with the unresolved flag set and an empty
    /// path when there is no bookmark or the file is not found.
    int32_t Resolve() override;

    const std::vector<uint8_t>& GetBookmark() const { return bookmark_; }

private:
    std::vector<uint8_t> bookmark_;
    std::vector<uint8_t> alias_;
};
