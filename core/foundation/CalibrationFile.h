#pragma once
// The calibration text file "Calibration.txt" of the application support folder: a byte
// text of 1 to 99,999 bytes whose lines (ending in CR, LF or both) each begin with a name
// and carry that name's text or numbers.
//
//   - A backslash directly followed by CR or LF joins the next line.
//   - "@NAME@replacement" defines a text macro; in a later entry "@NAME@" (or "@NAME" at
//     the line's end) is replaced by it, and "\b" in a replacement deletes the character
//     copied last. An "@" that starts no known macro stays.
//   - Names are capitals without digits: the number reader reads the whole line, name
//     included, so a digit or a lower-case "e" in a name would read as a number.
//
// Nothing is cached: every lookup without a caller's buffer reads the file again.

#include <cstddef>
#include <string>
#include <vector>

inline constexpr const char* kCalibrationFileName = "Calibration.txt";
inline constexpr size_t kMaxCalibrationFileSize = 99999;

/// The file a calibration path names: none or empty for "Calibration.txt" in the support
/// folder, ":../name" for a file beside the support folder (reading only), ":name" for a
/// file inside it, anything else as it stands. Empty (nothing to open) when a ":" form holds
/// an absolute path or a ".." component, or when a ":../" path exceeds 255 bytes.
std::string CalibrationFilePath(const char* path, bool write);

/// Joins the continuation lines of the raw bytes into buffer (size + 1000 bytes, zero after
/// the text) and sets length to the joined length. False, with an empty buffer and length
/// set to size, for a text of under 1 or over 99,999 bytes.
bool PrepareCalibrationText(const char* data, size_t size, std::vector<char>& buffer, size_t& length);

/// Writing: writes length bytes of buffer to the file (whole or not at all). Reading: reads
/// and prepares the file as PrepareCalibrationText does. False when the file cannot be
/// opened, read or written, or its size is out of range.
bool ReadCalibrationFile(std::vector<char>& buffer, size_t& length, bool write, const char* path);

/// Looks for a line that begins with the name (and, without prefix matching, has a blank,
/// tab, CR, LF, zero or the end right after it). With an out text, copies the line with its
/// macros expanded; a line that does not fit into textSize with its terminating zero counts
/// as not found. Without a buffer the file is read for this call only; with an empty buffer
/// it is read into it and the scan starts at 0; otherwise the scan goes on from the cursor.
/// The cursor ends after the matched line; a caller's buffer is emptied (length 0) once the
/// scan has reached the end of the data.
bool FindNamedValue(std::vector<char>* buffer, size_t& length, size_t& cursor, const char* name, char* text,
                    size_t textSize, const char* path, bool prefixMatch);

/// FindNamedValue on a fresh read of the file.
bool GetCalibrationText(const char* name, char* text, size_t textSize, const char* path, bool prefixMatch);

/// The numbers of the line named `name` (at most count): -1 when the name is not found, else
/// the count read. Reads the default file with prefix matching.
int GetCalibrationNumbers(const char* name, double* numbers, int count);

/// GetCalibrationNumbers with the file, buffer, cursor and matching of FindNamedValue.
int ReadCalibrationNumbers(const char* name, double* numbers, int count, const char* path, std::vector<char>* buffer,
                           size_t& length, size_t& cursor, bool prefixMatch);
