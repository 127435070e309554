#pragma once
// The folders the program uses at run time, in the places a Linux desktop expects them.
// Every function returns an absolute path without a trailing slash.

#include <cstddef>
#include <string>

namespace Paths {

/// The application support folder: $XDG_DATA_HOME/Lumigrade, default ~/.local/share/Lumigrade.
std::string ApplicationSupportFolder();

/// The user's data folder the support folders go in: $XDG_DATA_HOME, default ~/.local/share.
std::string DataHomeFolder();

/// The "Logs" folder inside the application support folder.
std::string LogsFolder();

/// The settings folder that holds the user defaults: $XDG_CONFIG_HOME/Lumigrade,
/// default ~/.config/Lumigrade.
std::string ConfigFolder();

/// The temporary folder: $TMPDIR, default /tmp.
std::string TemporaryFolder();

/// Read-only resources (strings files, catalogue data, help files): $LUMIGRADE_RESOURCES
/// when set, else share/lumigrade beside the program's install prefix.
std::string ResourcesFolder();

/// The user's colour profiles folder: $XDG_DATA_HOME/icc, default ~/.local/share/icc.
std::string ColorProfilesFolder();

/// The user's pictures folder (not created): XDG_PICTURES_DIR of the desktop's
/// $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Pictures.
std::string PicturesFolder();

/// Creates the folder and every missing parent; new folders get `mode` (0700 by default,
/// for the program's private folders) less the umask. Returns false when the folder does not
/// exist afterwards.
bool MakeFolders(const std::string& path, unsigned mode = 0700);

/// Creates a new file in the Logs folder under `name`, or under the name with " 2", " 3", ...
/// before its extension when that exists (never replacing a file), and writes the bytes
/// whole. A file that cannot be written whole is removed again. On success the file's path
/// goes to *written; on failure a short reason to *failure.
bool WriteUniqueLogFile(const std::string& name, const void* bytes, size_t length, std::string* written = nullptr,
                        std::string* failure = nullptr);

}  // namespace Paths
