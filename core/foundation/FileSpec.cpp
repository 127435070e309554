/*
 * Builds a file reference from a path and access mode, taking a null path as an empty one.
 */
#include "core/foundation/FileSpec.h"

CFileSpec::CFileSpec(const char* path, int32_t access, uint32_t creator, uint32_t type)
    : path_(path != nullptr ? path : ""), access_(access), creator_(creator), type_(type)
{
}

CFileSpec::CFileSpec(const char* path, bool readOnly, uint32_t creator, uint32_t type)
    : CFileSpec(path, readOnly ? kReadOnly : kReadWrite, creator, type)
{
}
