#pragma once
// CPassLog: the text log of a noise pass ("GrayLog.txt", "BayerLog.txt"), appended to in the
// Logs folder of the support folder.
//
// Tiles and strips of one image run on threads of their own, each with its own pass object,
// and their logs share one file: every object that opens the same name gets the same log, and
// each Print reaches the file as one whole line under the log's lock, so lines of different
// threads never interleave.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#define LG_PASSLOG_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

class CPassLog {
public:
    /// The log of that name in the Logs folder, opened for appending; shared with every
    /// other holder of the same name. Null (logged) when the file cannot be opened.
    static std::shared_ptr<CPassLog> Open(const std::string& fileName);

    ~CPassLog();
    CPassLog(const CPassLog&) = delete;
    CPassLog& operator=(const CPassLog&) = delete;

    /// Formats the text and appends it as one line (a newline is added when the text has
    /// none) and flushes it. An empty text writes an empty line.
    void Print(const char* format, ...) LG_PASSLOG_FORMAT(2, 3);

    const std::string& GetPath() const { return path_; }

private:
    struct sOpenKey {};

public:
    /// Only Open makes logs; the key keeps other callers out.
    CPassLog(sOpenKey, std::string path, FILE* file) : path_(std::move(path)), file_(file) {}

private:

    std::string path_;
    std::mutex lock_;  // guards file_ and the order of the lines written to it
    FILE* file_ = nullptr;
};
