/*
 * Collects output and source pairs in a map keyed by output path, ticks them off as they are
 * written, then formats the job file and deletes the sources from the same map. Deletion tests the
 * flag but not the done marks, so the caller has to consult IsComplete first. A separate generator
 * builds numbered names.
 */
#include "capture/ExportJob.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/records/TokenNameHandler.h"
#include "core/foundation/WholeFileWrite.h"

#include <cstdio>

namespace {

constexpr const char* kJobFileName = "job.inf";

// The text with every control character written as '_'; a change is logged, as it means
// the job's file does not hold the text as given.
std::string OneLine(const std::string& text, const char* what)
{
    std::string line = text;
    bool changed = false;
    for (char& c : line) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the < 0x20
        // test; the cast keeps them intact.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '_';
            changed = true;
        }
    }
    if (changed)
        DebugLog("Warning! CExportJob::WriteJobInfo() control characters of the %s written as '_': %s", what,
                 line.c_str());
    return line;
}

}  // namespace

bool CExportJob::sPathOrder::operator()(const CFileSpec& a, const CFileSpec& b) const
{
    const std::string lowerA = ToLowerUTF8(a.GetFullPath());
    const std::string lowerB = ToLowerUTF8(b.GetFullPath());
    if (lowerA != lowerB)
        return lowerA < lowerB;
    // For "A.tif" and "a.tif" the lowered paths are equal; without this tie-break the map would
    // merge them into one entry.
    return a.GetFullPath() < b.GetFullPath();
}

CExportJob::CExportJob(int32_t sortNumber, const CFileSpec& folder, int32_t deleteSources, const char* customerId,
                       const char* code)
    : fDeleteSources(deleteSources),
      sortNumber_(sortNumber),
      customerId_(customerId != nullptr ? customerId : ""),
      code_(code != nullptr ? code : ""),
      folder_(folder)
{
}

CExportJob::~CExportJob() = default;

void CExportJob::AddFile(const CFileSpec& source, const CFileSpec& output)
{
    // Replacing the whole entry is what clears an earlier done mark.
    entries_[output] = sEntry{source, false};
}

void CExportJob::MarkDone(const CFileSpec& output)
{
    auto it = entries_.find(output);
    if (it != entries_.end())
        it->second.done = true;
}

bool CExportJob::IsComplete() const
{
    for (const auto& [output, entry] : entries_) {
        if (!entry.done)
            return false;
    }
    return true;
}

std::string CExportJob::FormatJobInfo() const
{
    // Lines are built whole, whatever their length.
    std::string text = "CustomerID = " + OneLine(customerId_, "customer id") + "\r\n";
    text += "Code = " + OneLine(code_, "code") + "\r\n";
    char sort[32];
    // Sort number 42 gives "Sort = 000042"; even the longest int32_t fits the buffer.
    std::snprintf(sort, sizeof sort, "Sort = %06d\r\n", sortNumber_);
    text += sort;
    for (const auto& [output, entry] : entries_)
        text += OneLine(output.ActualName(true), "file name") + ":1:X\r\n";
    return text;
}

bool CExportJob::WriteJobInfo()
{
    if (entries_.empty())
        return true;
    // AppendName works on a copy, so folder_ stays the bare folder for a later call.
    CFileSpec file = folder_;
    file.AppendName(kJobFileName);
    return WriteFileWhole(file.GetFullPath(), FormatJobInfo());
}

CFileSpec* CExportJob::GetSourceFile(int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= entries_.size())
        return nullptr;
    // Walks the map from its start; the pointer refers to the stored entry, so it lasts no longer
    // than the job.
    return &std::next(entries_.begin(), index)->second.source;
}

void CExportJob::DeleteSourceFiles()
{
    if (fDeleteSources == 0 || gStreamFactory == nullptr)
        return;
    // Failures are logged by the stream factory; the other sources are still deleted.
    for (const auto& [output, entry] : entries_)
        gStreamFactory->DeleteFile(entry.source);
}

CJobInfo::~CJobInfo() = default;

std::u16string CJobInfo::MakeName(bool increment)
{
    // The name uses the counter before it moves: "Image", "_", 7 and 5 digits give Image_00007,
    // and the counter becomes 8 if asked.
    std::u16string name = fPrefix + fSeparator + UTF8ToUnicode(FormatCounterText(fCounter, fDigits));
    // The counter stops at INT32_MAX because signed overflow is undefined.
    if (increment && fCounter < INT32_MAX)
        ++fCounter;
    return name;
}
