#pragma once
// CExportJob: the outputs of one batch export made for the Quelvane workflow, each with the
// raw file it comes from and a done mark. When every output is written the browser writes the
// job's "job.inf" into the export folder and, when the job says so, deletes the sources.
//
// job.inf is plain 8-bit text, every line ended by CR LF:
//   CustomerID = <customer id>
//   Code = <code>
//   Sort = <sort number, six digits>
//   <output file name>:1:X          one line per output, in the job's order
// Outputs are ordered by their full paths with letter case ignored, ties by the exact path:
// two outputs whose paths differ only in case are two files here, and two entries. CR, LF and
// the other control characters of the texts are written as '_', so that every entry stays one
// line.
//
// CJobInfo: a counter-based name generator for numbered file names (Image_00000, ...).

#include "core/foundation/FileReference.h"

#include <cstdint>
#include <map>
#include <string>

class CExportJob {
public:
    CExportJob(int32_t sortNumber, const CFileSpec& folder, int32_t deleteSources, const char* customerId,
               const char* code);
    virtual ~CExportJob();

    /// Stores the source under the output, not done; an output present already takes the
    /// new source and is no longer done.
    void AddFile(const CFileSpec& source, const CFileSpec& output);
    /// Marks the output done; an output never added is ignored.
    void MarkDone(const CFileSpec& output);
    /// True when every output is done, and for a job without outputs.
    bool IsComplete() const;
    /// Writes job.inf into the job's folder, whole or not at all; nothing for an empty job.
    /// False when the file cannot be written (logged).
    bool WriteJobInfo();
    /// The source of the index-th output in the job's order; null past the end.
    CFileSpec* GetSourceFile(int32_t index);
    /// Deletes every source file through the stream factory when the delete flag is set.
    void DeleteSourceFiles();
    /// The bytes WriteJobInfo writes.
    std::string FormatJobInfo() const;
    size_t GetFileCount() const { return entries_.size(); }

    /// Cleared by the save server when the user declines the deletion.
    int32_t fDeleteSources;

private:
    struct sEntry {
        CFileSpec source;
        bool done = false;
    };
    /// Case-blind order of the full paths, ties broken by the exact paths.
    struct sPathOrder {
        bool operator()(const CFileSpec& a, const CFileSpec& b) const;
    };

    int32_t sortNumber_;
    std::map<CFileSpec, sEntry, sPathOrder> entries_;
    std::string customerId_;
    std::string code_;
    CFileSpec folder_;
};

class CJobInfo {
public:
    CJobInfo() = default;
    virtual ~CJobInfo();

    /// Prefix, separator and the counter padded with '0' to fDigits (written in full when it
    /// has more digits); the counter then goes up by one when asked.
    std::u16string MakeName(bool increment);

    std::u16string fPrefix;
    std::u16string fSeparator;
    int32_t fCounter = 0;
    int32_t fDigits = 5;
    std::string fText;
    CFileSpec fFolder;
};
