#pragma once
// Writes the ICC profiles that the program ships (the working profile, sRGB, Adobe RGB, the
// two grey profiles and Lab) with LittleCMS, for the resources and for test fixtures.

#include <cstdint>
#include <string>
#include <vector>

namespace standardprofiles {

/// The profile names, as descriptions; the files are the names with ".icc" where missing.
std::vector<std::string> Names();
/// Writes one profile into the folder; false when the name is unknown or the write fails.
bool Write(const std::string& folder, const std::string& name);
/// Writes all of them.
bool WriteAll(const std::string& folder);
/// The file name of a profile name.
std::string FileNameOf(const std::string& name);

/// A matrix-shaper RGB profile of that class ('scnr', 'mntr', 'spac', ...) from a linear
/// RGB to D50 XYZ matrix (row-major) and a gamma; the bytes of the profile.
std::vector<uint8_t> MakeRgbProfile(const std::string& description, uint32_t profileClass, const double matrix[9],
                                    double gamma);
/// A grey profile of that class and gamma.
std::vector<uint8_t> MakeGrayProfile(const std::string& description, uint32_t profileClass, double gamma);

}  // namespace standardprofiles
