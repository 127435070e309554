#pragma once
// Two small logging aids beside the debug manager: CLogList, a list of rich entries for a log
// viewer (texts, time, a file and a thumbnail), and CDebugLogger, which records named values
// and writes them, as differences to the first, to a file in the support folder when it is
// destroyed.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CLogList {
public:
    struct sEntry {
        int32_t code = 0;
        std::string text;
        std::string secondText;
        CDateTime time;
        std::shared_ptr<const CFileSpec> file;             // shared with copies of the entry
        uint32_t width = 0;
        uint32_t height = 0;
        std::shared_ptr<const std::vector<uint8_t>> thumbnail;  // width x height x 3 bytes
    };

    CLogList() = default;
    virtual ~CLogList();

    /// Fills the working entry (time, code, text, file, thumbnail), appends a copy and returns
    /// its index. `pixels` holds width x height x 3 bytes when given.
    size_t Add(int32_t code, const std::string& text, const CFileSpec* file, uint32_t width, uint32_t height,
               const uint8_t* pixels);
    void SetCode(int32_t code) { working_.code = code; }
    void SetText(const std::string& text, bool second);
    void StampTime() { CurrentTime(working_.time); }
    /// A copy of the entry, or an empty entry for an index out of range.
    sEntry GetEntry(size_t index) const;
    size_t GetCount() const { return entries_.size(); }

protected:
    /// The clock of the entries; supplied by a subclass.
    virtual void CurrentTime(CDateTime& time) = 0;

private:
    sEntry working_;
    std::vector<sEntry> entries_;
};

class CDebugLogger {
public:
    explicit CDebugLogger(std::string fileName) : fileName_(std::move(fileName)) {}
    CDebugLogger(const CDebugLogger&) = delete;
    CDebugLogger& operator=(const CDebugLogger&) = delete;
    /// Writes "<text>: <value - first value>" per entry to the file in the support folder.
    virtual ~CDebugLogger();
    void Add(int32_t value, const std::string& text) { entries_.push_back({text, value}); }

private:
    struct sItem {
        std::string text;
        int32_t value;
    };
    std::string fileName_;
    std::vector<sItem> entries_;
};
