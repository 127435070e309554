#pragma once
// The stitch log: one text file, "Stitch_diff.txt" in the debug dump folder, that every seam
// correction of the process appends to while the debug key "LogStitch" is above 2. One
// appender serves all of them: the file is opened once, at the first line, and each line is
// written whole under a lock, so the lines of corrections on different threads never mix.

#include "core/foundation/DebugManager.h"

#include <string>

class CStitchLog {
public:
    /// The name of the log file inside the dump folder.
    static constexpr const char* kFileName = "Stitch_diff.txt";

    /// Opens the file for appending when it is not open yet; false (logged once) when the
    /// dump folder or the file cannot be had.
    static bool Open();
    /// Appends the text as it stands (no line end is added); false when the file is not open
    /// and cannot be opened.
    static bool Append(const std::string& text);
    /// Append of a printf-style text, cut at 1000 bytes like the log's lines.
    static bool Printf(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
    /// The full path of the file; empty while it is not open.
    static std::string GetPath();
};
