#pragma once
// CFileSpec: names a file or folder: a UTF-8 path, the access mode it is to be opened in,
// and the creator and type codes used when the file is created.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>

class CFileSpec : public CStreamable {
public:
    enum eAccess : int32_t { kReadOnly = 1, kWriteOnly = 2, kReadWrite = 3, kReadOnlyNoMap = 4 };

    CFileSpec() = default;
    CFileSpec(const char* path, int32_t access, uint32_t creator = 0, uint32_t type = 0);
    CFileSpec(const char* path, bool readOnly, uint32_t creator = 0, uint32_t type = 0);

    const std::string& GetFullPath() const { return path_; }
    void SetFullPath(const std::string& path) { path_ = path; }
    int32_t GetAccess() const { return access_; }
    void SetAccess(int32_t access) { access_ = access; }
    uint32_t GetCreator() const { return creator_; }
    uint32_t GetType() const { return type_; }
    /// Two specifications name the same file when their paths are byte-equal.
    bool operator==(const CFileSpec& other) const { return path_ == other.path_; }

private:
    std::string path_;
    int32_t access_ = kReadWrite;
    uint32_t creator_ = 0;
    uint32_t type_ = 0;
};
