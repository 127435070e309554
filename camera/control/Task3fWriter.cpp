/*
 * Puts a capture's raw data into a file that already exists, on the task's thread or on the
 * caller's. Run takes one job pointer per work command and passes it to Write, which opens the
 * job's file and hands the stream to WriteTo. WriteTo does the writing and decides which blocks
 * the job gives up. The outcome stays in the job's writeResult; the reply carries just time and
 * size, so a failed job is answered like a written one.
 */
#include "camera/control/Task3fWriter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawTiffHeader.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

int64_t sRawWriteJob::FirstBlockSize() const
{
    // Without raw data the length fields are ignored. With it a compressed length wins: 5000 gives
    // 5000, while a length of 0 with 1000 samples gives 2000, two bytes a sample.
    if (!last.HasRawData())
        return 0;
    if (last.precompressedLength > 0)
        return int64_t(last.precompressedLength);
    return int64_t(last.rawValueCount * 2);
}

int64_t sRawWriteJob::ReportedSize() const
{
    const int64_t first = FirstBlockSize();
    return first > 0 ? first + SecondBlockSize() : first;
}

bool sRawWriteJob::AppendEntry(const sEntry& entry)
{
    if (entryCount < 0 || entryCount >= int32_t(entries.size()))
        return false;
    entries[size_t(entryCount)] = entry;
    // Set after the copy, so it overrides whatever mark the caller's entry carried.
    entries[size_t(entryCount)].mark = kEntryInUse;
    ++entryCount;
    return true;
}

void sRawWriteJob::PlaceRawDataAfterFileEnd()
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(last.file.GetFullPath(), error);
    // When the size cannot be read, or the file ends at or before the raw position, the minimum
    // stays as it was.
    if (error || size <= last.rawPosition)
        return;
    // Rounds the file's end up to a multiple of 4: 1001 becomes 1004, 1000 stays. A higher minimum
    // set earlier is kept.
    last.minimumRawPosition = std::max(last.minimumRawPosition, (size + 3) / 4 * 4);
}

CTask3fWriter::CTask3fWriter(tClock clock) : fClock(clock)
{
    SetName("3f Writer");
}

CTask3fWriter::~CTask3fWriter() = default;

int CTask3fWriter::Run()
{
    SetCurrentThreadName(GetName());
    while (!fQuit) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTask3fWriter::Run() no command queue, ending");
            break;
        }
        if (command.GetType() == CThreadMessage::kQuit) {
            fQuit = true;
        } else if (command.GetType() == CThreadMessage::kWork) {
            auto* job = reinterpret_cast<sRawWriteJob*>(command.object);
            if (job == nullptr)
                continue;
            // The size is taken before the write, which may release the blocks.
            const int64_t size = job->ReportedSize();
            uint32_t elapsed = 0;
            Write(*job, elapsed);
            CThreadMessage reply(CThreadMessage::kWork);
            reply.object = elapsed;
            reply.SetValue(uint64_t(size));
            PostReply(reply);
        }
    }
    return 0;
}

ResultCode CTask3fWriter::Write(sRawWriteJob& job, uint32_t& elapsed)
{
    const uint32_t start = Now();
    if (!job.HasFirstBlock()) {
        DebugLog("Error! CTask3fWriter::Write( %s ) the job holds no raw data", job.File().GetFullPath().c_str());
        job.writeResult = kVarNOTSET;
    } else {
        // The header is on the disk already: the file is opened as it is, never created or
        // truncated (write access 2).
        CFileSpec spec = job.File();
        spec.SetAccess(CFileSpec::kWriteOnly);
        std::unique_ptr<CStream> stream = gStreamFactory != nullptr ? gStreamFactory->NewFileStream(spec) : nullptr;
        if (!stream) {
            DebugLog("Error! CTask3fWriter::Write( %s ) cannot open the file", spec.GetFullPath().c_str());
            job.writeResult = kVarERROR;
        } else {
            WriteTo(*stream, job);
        }
    }
    // Unsigned subtraction survives a wrap of the clock: a start of 4294967290 and an end of 10
    // give 16.
    elapsed = uint32_t(Now() - start);
    return job.writeResult;
}

ResultCode CTask3fWriter::WriteTo(CStream& stream, sRawWriteJob& job)
{
    if (!job.HasFirstBlock()) {
        job.writeResult = kVarNOTSET;
        return job.writeResult;
    }
    if (!CRawTiffHeader::WriteLast(stream, job.last, nullptr, 8, 1)) {
        // WriteLast logged where it failed; the blocks stay for another attempt.
        job.writeResult = kVarERROR;
        return job.writeResult;
    }
    stream.Flush();
    if (job.last.secondPart && job.last.secondPartLength > 0)
        job.last.secondPart.reset();
    // A first block that has a size and no release flag stays in the job even after a successful
    // write.
    if (job.FirstBlockSize() <= 0 || job.last.freePrecompressed)
        job.last.rawData.reset();
    for (sRawExtraBlock& extra : job.last.extra)
        extra.block.reset();
    job.last.extraCount = 0;
    job.writeResult = kVarOK;
    return job.writeResult;
}
