/*
 * Builds log entries and writes value traces. A list entry is assembled in one working entry,
 * stamped by the subclass's clock and copied to the end of the list, so its index does not change
 * as more are added. The logger only collects in memory; its destructor does the file work and
 * returns silently when no file can be opened.
 */
#include "core/foundation/LogList.h"

#include "core/foundation/StreamFactory.h"
#include "platform/paths/Paths.h"

#include <cstdio>

CLogList::~CLogList() = default;

size_t CLogList::Add(int32_t code, const std::string& text, const CFileSpec* file, uint32_t width, uint32_t height,
                     const uint8_t* pixels)
{
    CurrentTime(working_.time);
    working_.code = code;
    working_.text = text;
    working_.secondText.clear();
    working_.file = file != nullptr ? std::make_shared<const CFileSpec>(*file) : nullptr;
    // Widened before multiplying, so large sizes do not wrap at 32 bits; a 4 x 2 thumbnail has
    // area 8 and copies 24 bytes.
    uint64_t area = static_cast<uint64_t>(width) * height;
    if (area == 0 || pixels != nullptr)
        working_.thumbnail.reset();
    working_.width = width;
    working_.height = height;
    if (area != 0 && pixels != nullptr)
        working_.thumbnail = std::make_shared<const std::vector<uint8_t>>(pixels, pixels + 3 * area);
    entries_.push_back(working_);
    // The new entry holds the file and thumbnail now; the working entry lets go of them.
    working_.file.reset();
    working_.thumbnail.reset();
    return entries_.size() - 1;
}

void CLogList::SetText(const std::string& text, bool second)
{
    (second ? working_.secondText : working_.text) = text;
}

CLogList::sEntry CLogList::GetEntry(size_t index) const
{
    return index < entries_.size() ? entries_[index] : sEntry{};
}

CDebugLogger::~CDebugLogger()
{
    if (fileName_.empty() || fileName_.find('/') != std::string::npos)
        return;
    const std::string folder = GetSupportFolderSpec().GetFullPath();
    if (folder.empty() || !Paths::MakeFolders(folder))
        return;
    FILE* file = std::fopen((folder + "/" + fileName_).c_str(), "w");
    if (file == nullptr)
        return;
    // Values 100, 130 and 90 are written as 0, 30 and -10; the 64-bit subtraction keeps far-apart
    // values from overflowing.
    for (const sItem& item : entries_)
        std::fprintf(file, "%s: %d\n", item.text.c_str(),
                     static_cast<int>(static_cast<int64_t>(item.value) - entries_.front().value));
    std::fclose(file);
}
