#pragma once
// Names and helpers shared by the two halves of the debug manager (keys and log, console).

#include "core/foundation/DebugManager.h"

namespace DebugManagerPrivate {

inline constexpr const char* kAutoSaveKey = "autosave";
inline constexpr const char* kNoAutoRefreshKey = "noautorefresh";
inline constexpr const char* kAutoLoadKey = "autoload";

/// The named file in the support folder with the given access; an empty path while the
/// support folder is unknown.
inline CFileSpec SupportFile(const char* name, int32_t access)
{
    CFileSpec spec = GetApplicationSupportSpec();
    if (spec.GetFullPath().empty())
        return CFileSpec("", access);
    spec.AppendName(name);
    spec.SetAccess(access);
    return spec;
}

}  // namespace DebugManagerPrivate
