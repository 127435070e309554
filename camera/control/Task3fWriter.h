#pragma once
// CTask3fWriter ("3f Writer"): writes the raw data block of a capture file whose header and
// tags are already on the disk, on a thread of its own, so that the next capture can be
// taken while the last one's data goes to the disk. Its maker sends one sRawWriteJob at a
// time (type-4 command, object = the job) and waits for the type-4 reply before it touches
// the job again; a type-2 command ends the thread.
//
// The reply carries the elapsed write time in ms in `object` and the data size in its value;
// the job itself carries the outcome (writeResult), set before the reply is posted. A job
// whose write failed keeps its data blocks, so the maker can report the capture as failed
// and write it again; only a written job has its blocks released.

#include "core/foundation/ResultCode.h"
#include "core/foundation/Task.h"
#include "core/rawfile/RawLastBlock.h"

#include <array>
#include <cstdint>

class CStream;

/// A pending raw write: a capture file written but for its raw data block, and that block.
/// The blocks are held as the raw file writer's last block: the first block is
/// `last.rawData` (compressed data, or the raw samples when not compressed), the second
/// `last.secondPart`, their sizes `last.precompressedLength` (0 when not compressed) and
/// `last.secondPartLength`, and the release flag `last.freePrecompressed`.
struct sRawWriteJob {
    /// An extra entry the raw-write caller appends; marked 256 when in use.
    struct sEntry {
        int32_t value = 0;
        uint32_t tag = 0;
        uint64_t data = 0;
        int16_t mark = 0;
    };
    static constexpr int16_t kEntryInUse = 256;

    /// The file (in last.file) and the raw data to write into it.
    sRawLastBlock last;
    /// The value published with the pending-write marker while the job is out.
    uint32_t markerValue = 0;
    /// The file's ImageUniqueID as a number; 0 when nothing is pending.
    uint64_t imageUniqueId = 0;
    std::array<sEntry, 2> entries{};
    int32_t entryCount = 0;
    int32_t writeFlag = 0;
    /// The writer's outcome of its last run of this job: kVarOK when the raw data is in the
    /// file, else the failure (the blocks then stay with the job).
    ResultCode writeResult = kVarOK;

    const CFileSpec& File() const { return last.file; }
    bool HasFirstBlock() const { return last.HasRawData(); }
    /// Bytes of the first block: the compressed size, else the raw samples' bytes.
    int64_t FirstBlockSize() const;
    /// Bytes of the second block (0 when not compressed).
    int64_t SecondBlockSize() const { return int64_t(last.secondPartLength); }
    /// What the writer's reply reports: the first size, plus the second when the first is
    /// positive.
    int64_t ReportedSize() const;
    /// Appends an entry (marked in use); false when both are taken.
    bool AppendEntry(const sEntry& entry);
    /// Called by the maker as it posts the job: what was added to the file since it was
    /// written but for its raw data (the capture flow's settings, metadata and previews) lies
    /// at or past the raw position, so the raw data, which end the file and are cut after,
    /// are to go past it (the minimum raw position).
    void PlaceRawDataAfterFileEnd();
};

class CTask3fWriter : public CTask {
public:
    /// Milliseconds of some clock; null reports 0 ms.
    using tClock = uint32_t (*)();

    explicit CTask3fWriter(tClock clock = nullptr);
    ~CTask3fWriter() override;

    /// The thread body: names the thread, then one command at a time until type 2.
    int Run() override;

    /// Writes one job on the calling thread: opens its file (existing, never truncated),
    /// writes the raw data with CRawTiffHeader::WriteLast and, once written, releases the
    /// blocks the job gives up (the second block when it has a size; the first when it has
    /// no size or its release flag is set). Sets and returns job.writeResult; `elapsed`
    /// receives the time taken.
    ResultCode Write(sRawWriteJob& job, uint32_t& elapsed);
    /// Write into a stream the caller opened (the file is not opened again).
    ResultCode WriteTo(CStream& stream, sRawWriteJob& job);

private:
    uint32_t Now() const { return fClock != nullptr ? fClock() : 0; }

    tClock fClock;
    bool fQuit = false;
};
