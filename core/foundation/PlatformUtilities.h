#pragma once
// Small bridges from the foundation to the operating system: the folder test, log lines for
// system result codes, the locale's decimal separator and the switch for vector code paths.

#include <cstdint>
#include <string>

class CFileSpec;

/// True when the path is a folder. When nothing exists there and `create` is set, creates it
/// with its missing parents and returns whether that worked. Something that is not a folder
/// gives false and is left alone.
bool VerifyFolderPath(const CFileSpec& spec, bool create);
/// VerifyFolderPath of a path: true when a folder is there, or was created on request.
bool EnsureFolderExists(const std::string& path, bool create);
/// True when the path, its links resolved, lies inside the folder (the folder itself is not
/// inside it); false when either is empty or cannot be resolved.
bool IsPathInsideFolder(const std::string& path, const std::string& folder);
/// Traces "<text> IOReturn value: <hex>" for a code other than 0.
void LogIOReturn(const char* text, int32_t code);
/// Traces "<text> OSErr value: <hex>d" for a code other than 0.
void LogOSErr(const char* text, int32_t code);
/// The decimal separator of the user's locale (from the environment), "." when it has none.
std::string GetLocaleDecimalSeparator();
/// The character set of the user's locale, the system's text encoding ("ASCII" without one).
std::string GetLocaleCodeset();
/// The program-wide switch that lets processing choose its vector code paths; on at start.
void SetSimdEnabled(bool enabled);
bool GetSimdEnabled();
/// Whether the processor runs AVX2.
bool ProcessorHasAvx2();
/// Whether the processor runs the AVX-512 subsets the 512-bit paths use (F, BW, DQ and VL).
bool ProcessorHasAvx512();

/// The program's version text as the camera and the capture flow report it: the build version
/// (at most 255 bytes) followed by " Linux".
std::string GetProgramVersionText();
