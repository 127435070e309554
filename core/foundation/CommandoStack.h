#pragma once
// CCommandoStack: the history of console command lines, newest first, with a cursor for
// recalling older and newer lines.

#include <cstddef>
#include <list>
#include <string>

class CCommandoStack {
public:
    explicit CCommandoStack(size_t capacity);
    virtual ~CCommandoStack();

    /// Adds the line as the newest (dropping the oldest when full); nothing is selected then.
    void Push(const std::string& line);
    /// Selects the next older line; from the oldest, or with nothing selected, the newest.
    void Older();
    /// Selects the next newer line; from the newest, or with nothing selected, the oldest.
    void Newer();
    /// The selected line, or empty when nothing is selected.
    std::string Current() const;
    size_t GetCount() const { return lines_.size(); }

private:
    size_t capacity_;
    size_t cursor_ = 0;  // 0 is the newest line; lines_.size() selects nothing
    std::list<std::u16string> lines_;
};
