/*
 * Keeps a bounded list of UTF-16 lines and a wrapping cursor; a cursor equal to the line count
 * means no selection.
 */
#include "core/foundation/CommandoStack.h"

#include "core/foundation/Strings.h"

#include <iterator>

CCommandoStack::CCommandoStack(size_t capacity) : capacity_(capacity) {}

CCommandoStack::~CCommandoStack() = default;

void CCommandoStack::Push(const std::string& line)
{
    if (capacity_ == 0)
        return;
    while (lines_.size() >= capacity_)
        lines_.pop_back();
    lines_.push_front(UTF8ToUnicode(line));
    // The push shifts each index, so the selection is dropped rather than left on another line.
    cursor_ = lines_.size();
}

void CCommandoStack::Older()
{
    if (lines_.empty())
        return;
    // With three lines: 3, 0, 1, 2, 0.
    cursor_ = cursor_ < lines_.size() - 1 ? cursor_ + 1 : 0;
}

void CCommandoStack::Newer()
{
    if (lines_.empty())
        return;
    cursor_ = cursor_ >= 1 && cursor_ <= lines_.size() - 1 ? cursor_ - 1 : lines_.size() - 1;
}

std::string CCommandoStack::Current() const
{
    if (cursor_ >= lines_.size())
        return {};
    return UnicodeToUTF8(*std::next(lines_.begin(), static_cast<std::ptrdiff_t>(cursor_)));
}
