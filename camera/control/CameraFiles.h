#pragma once
// Files of the camera object: whole reads and the application support folder.

#include "core/foundation/FileReference.h"

#include <cstdint>
#include <string>
#include <vector>

namespace CameraControl {

/// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(CFileSpec spec, std::vector<uint8_t>& bytes);
/// The path of a file in the application support folder; empty without that folder.
std::string SupportFilePath(const char* name);

}  // namespace CameraControl
