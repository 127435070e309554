// The "3f Writer" task over files of the raw writer: a deferred write gives the same file as
// an immediate one (read back by our reader, exiftool and LibRaw); the reply's time and
// size; the release rules for the blocks; a job whose write fails keeps its data and a
// retry writes the same bytes; a job without data and the quit message.
#include "camera/control/Task3fWriter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace CaptureTest;

// Runs capture files through the two halves of a deferred write: the header side writes everything
// but the raw data and fills a sRawWriteJob, then the writer's thread adds the blocks which the
// job carries. Post hands the job over by address and blocks until the reply, so a test may look
// at the job again once Post returns. The results are compared with a file written in one go, and
// the job is checked for what it still owns after success or failure. This tick counter is read on
// the writer's thread as well as reachable from the test's, hence the atomic.
std::atomic<uint32_t> gTicks{1000};

// Each reading is 7 ms after the previous one: a write then takes 7 ms.
uint32_t SteppingClock()
{
    // fetch_add returns the value before the addition, so the readings are 1000, 1007, 1014 and so
    // on. Two readings in a row differ by 7 wherever the count stands, which lets a test expect an
    // exact elapsed time.
    return gTicks.fetch_add(7);
}

class Task3fWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The factory is a global that outlives each test, so it is made once and then found by
        // the tests that follow.
        if (gStreamFactory == nullptr)
            InitStreamFactory();
        // The log is shared by the whole process; without this a failure message could show lines
        // of an earlier test.
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT ended the test early, so the thread is stopped before
        // the fixture's members are destroyed. The pointer is still null when the test got no
        // further than making the fixture.
        if (writer)
            writer->StopThread();
    }

    void StartWriter()
    {
        writer = std::make_shared<CTask3fWriter>(&SteppingClock);
        // Both queues are in place before the thread is created, so its loop finds them from the
        // first moment.
        writer->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
        // A failed ASSERT leaves this helper but not the test that called it; the test goes on and
        // fails at its next step.
        ASSERT_EQ(manager.CreateThread(writer), 0);
    }

    /// Writes everything of a capture but its raw data into path and moves the raw data
    /// into the job.
    void WriteAllBut(const sCapture& c, const std::vector<uint16_t>& raw, const std::string& path, sRawWriteJob& job)
    {
        // The header is kept in the fixture and not in a local, so it lives on past this call and
        // through the writer's run.
        header = MakeCapture(c, raw);
        auto out = NewFile(path, true);
        // Passing the address of job.last is what makes the header leave its raw data out of the
        // file and put it into the job.
        ASSERT_TRUE(header->WriteAllButTo(*out, &job.last, false, false, 10240, false, false));
        // The job names its file by path because the writer opens it by itself. The stream used
        // here is gone when the helper returns, before a test can post the job.
        job.last.file = CFileSpec(path.c_str(), CFileSpec::kWriteOnly);
        ASSERT_TRUE(job.HasFirstBlock());
    }

    /// Posts the job and waits for the writer's reply.
    CThreadMessage Post(sRawWriteJob& job)
    {
        CThreadMessage work(CThreadMessage::kWork);
        // Only the job's address travels in the message. The job must therefore stay alive and
        // untouched until the reply, which Post ensures by waiting.
        work.object = reinterpret_cast<uint64_t>(&job);
        writer->PostCommand(work);
        CThreadMessage reply;
        EXPECT_TRUE(writer->GetReply(reply, true));
        return reply;
    }

    // Members are destroyed in reverse order, so the manager, declared first, goes after the
    // writer that uses its queues and thread.
    CTaskManagerMac manager;
    std::shared_ptr<CTask3fWriter> writer;
    std::unique_ptr<CRawTiffHeader> header;
    lgtest::TempFolder folder;
};

TEST_F(Task3fWriterTest, DeferredWriteGivesTheFileOfAnImmediateWrite)
{
    StartWriter();
    EXPECT_EQ(writer->GetName(), "3f Writer");
    for (bool compress : {false, true}) {
        SCOPED_TRACE(testing::Message() << "compress " << compress);
        sCapture c;
        c.width = 120;
        c.height = 80;
        c.compress = compress;
        const std::vector<uint16_t> raw = BayerImage(c.width, c.height, 3);
        const std::string immediate = folder / (compress ? "immediate-c.3fr" : "immediate.3fr");
        const std::string deferred = folder / (compress ? "deferred-c.3fr" : "deferred.3fr");
        {
            // The inner block destroys the stream before the file is compared, so everything
            // written has reached it.
            auto h = MakeCapture(c, raw);
            auto out = NewFile(immediate, true);
            ASSERT_TRUE(WriteCapture(*h, *out, false));
        }
        sRawWriteJob job;
        WriteAllBut(c, raw, deferred, job);
        // The size is taken before posting, to hold the writer's reply to what the job promised
        // while it still had its blocks.
        const int64_t size = job.ReportedSize();
        EXPECT_GT(size, 0);
        CThreadMessage reply = Post(job);
        ASSERT_EQ(reply.GetType(), CThreadMessage::kWork);
        EXPECT_EQ(job.writeResult, kVarOK);
        // On the way back the object field no longer carries the job's address but the time
        // between the two clock readings.
        EXPECT_EQ(reply.object, 7u) << "elapsed ms of the clock";
        EXPECT_EQ(int64_t(reply.GetValue()), size);

        EXPECT_EQ(TiffTest::ReadAll(deferred), TiffTest::ReadAll(immediate));
        sReadBack back = ReadCapture(deferred);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, raw);
        if (!compress) {
            LibRaw libraw;
            ASSERT_EQ(libraw.open_file(deferred.c_str()), LIBRAW_SUCCESS);
            ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
            EXPECT_EQ(libraw.imgdata.sizes.raw_width, c.width);
            EXPECT_EQ(libraw.imgdata.sizes.raw_height, c.height);
        }
        // The path is quoted for the shell, and the identifier is searched for instead of compared
        // because the tool ends its output with a newline.
        std::string id = TiffTest::RunTool("exiftool -s3 -ImageUniqueID '" + deferred + "'");
        EXPECT_NE(id.find(kImageId), std::string::npos) << id;
    }
}

// The raw file object writes a capture's file without its raw data and hands the data to the
// writer in the job: once the writer answers, the file is the immediate one.
TEST_F(Task3fWriterTest, RawFileLeavesItsRawDataToTheWriter)
{
    StartWriter();
    for (bool compress : {false, true}) {
        SCOPED_TRACE(testing::Message() << "compress " << compress);
        sCapture c;
        c.width = 128;
        c.height = 72;
        c.compress = compress;
        const std::vector<uint16_t> raw = BayerImage(c.width, c.height, 11);
        const std::string immediate = folder / (compress ? "file-immediate-c.3fr" : "file-immediate.3fr");
        const std::string deferred = folder / (compress ? "file-deferred-c.3fr" : "file-deferred.3fr");
        {
            auto h = MakeCapture(c, raw);
            auto out = NewFile(immediate, true);
            ASSERT_TRUE(WriteCapture(*h, *out, false));
        }
        CRawImageFile file(CFileSpec(deferred.c_str(), CFileSpec::kReadWrite), true);
        file.SetRawTiffHeader(MakeCapture(c, raw));
        sRawWriteJob job;
        // Here the test sets no file in the job, unlike the WriteAllBut helper: the raw file
        // object has to fill that in together with the data.
        ASSERT_TRUE(file.WriteAllBut(&job.last, false, false, nullptr, 10240));
        ASSERT_TRUE(job.HasFirstBlock());
        // The two files must differ at this point, or their equality after Post would say nothing
        // about the writer.
        EXPECT_NE(TiffTest::ReadAll(deferred), TiffTest::ReadAll(immediate));
        CThreadMessage reply = Post(job);
        ASSERT_EQ(reply.GetType(), CThreadMessage::kWork);
        EXPECT_EQ(job.writeResult, kVarOK);
        EXPECT_EQ(TiffTest::ReadAll(deferred), TiffTest::ReadAll(immediate));
        sReadBack back = ReadCapture(deferred);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, raw);
        // Standard error is joined to the output, as complaints of the tool may be printed there.
        std::string info = TiffTest::RunTool("tiffinfo -D '" + deferred + "' 2>&1");
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    }
}

// Between the raw file's write and the writer's run the capture flow adds to the file (its
// settings, at the end of the data). What it adds stays clear of the deferred preview strip,
// and the raw data, which end the file and are cut after, go past it.
TEST_F(Task3fWriterTest, WhatIsAddedBeforeTheWriterRunsSurvivesTheDeferredBlocks)
{
    StartWriter();
    constexpr uint32_t kSettingsTag = 50457;
    for (bool compress : {false, true}) {
        SCOPED_TRACE(testing::Message() << "compress " << compress);
        sCapture c;
        c.width = 128;
        c.height = 72;
        c.compress = compress;
        const std::vector<uint16_t> raw = BayerImage(c.width, c.height, 5);
        const std::string path = folder / (compress ? "added-c.3fr" : "added.3fr");
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
        file.SetRawTiffHeader(MakeCapture(c, raw));
        sRawWriteJob job;
        // With the third argument true the preview strip is deferred too, so the job holds an
        // extra block beside the raw data.
        ASSERT_TRUE(file.WriteAllBut(&job.last, false, true, nullptr, 10240));
        ASSERT_EQ(job.last.extraCount, 1u) << "the preview strip is left to the writer";
        // The preview has 16-bit samples, so its length in bytes is twice its element count: 900
        // samples for 20 by 15 RGB end 1800 bytes after the strip's position.
        const uint64_t previewEnd = job.last.extra[0].position + job.last.extra[0].elementCount * 2;

        std::vector<uint8_t> added(4000);
        // The pattern runs 1, 8, 15 and on through all 256 byte values before it repeats, so zeros
        // or shifted data would not pass for it.
        for (size_t i = 0; i < added.size(); ++i)
            added[i] = uint8_t(i * 7 + 1);
        uint64_t addedAt = 0;
        {
            // The stream lives only in this block, so the added tag is in the file before the
            // writer opens it.
            CStreamUnixFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
            stream.SetSwap(true);
            CImageFileDirectory root(&stream, true, false);
            CStream* to = root.NewTagStream(kSettingsTag, uint32_t(added.size()), 1);
            ASSERT_NE(to, nullptr);
            ASSERT_EQ(to->WriteBytes(added.data(), added.size()), 0);
            ASSERT_TRUE(root.Flush(false));
            // 4000 bytes do not fit into a TIFF directory entry, so the entry's value is the
            // offset at which they were stored.
            addedAt = root.FindTag(kSettingsTag)->value.word;
        }
        EXPECT_GE(addedAt, previewEnd) << "clear of the preview strip still to come";
        EXPECT_EQ(addedAt, job.last.rawPosition) << "the raw data's room is not kept: they follow what is added";

        // This has to come after the addition and before Post. The position recorded by
        // WriteAllBut is now where the added bytes start, and raw data written there would
        // overwrite them.
        job.PlaceRawDataAfterFileEnd();
        EXPECT_GE(job.last.minimumRawPosition, addedAt + added.size()) << "the raw data follow what was added";
        ASSERT_EQ(Post(job).GetType(), CThreadMessage::kWork);
        ASSERT_EQ(job.writeResult, kVarOK) << lgtest::LogText();

        auto in = OpenForReading(path);
        CImageFileDirectory root(in.get(), true, false);
        std::vector<uint8_t> back(added.size());
        uint32_t count = 0;
        uint16_t type = 0;
        root.GetTagValues(kSettingsTag, count, type, back.size(), back.data(), false);
        EXPECT_EQ(back, added);
        sReadBack written = ReadCapture(path);
        ASSERT_TRUE(written.rawRead);
        EXPECT_EQ(written.raw, raw);
        // The preview strip is loaded explicitly before its buffer is looked up. The temporary
        // stream lives to the end of the statement, which covers the read.
        ASSERT_TRUE(written.header->ReadImageData(kPreviewIfd, *OpenForReading(path), 0, nullptr));
        const std::vector<uint16_t> preview = Rgb16(20, 15, 100);
        EXPECT_EQ(std::memcmp(written.header->FindBuffer(kPreviewIfd, TiffTags::kStripOffsets)->data, preview.data(),
                              preview.size() * 2),
                  0);
        const std::string info = TiffTest::RunTool("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    }
}

TEST_F(Task3fWriterTest, BlocksReleasedAfterTheWriteByTheirRules)
{
    StartWriter();
    // Precompressed data in caller memory (as a compression buffer of the manager): kept by
    // the job unless its release flag is set; the second block always goes.
    for (bool release : {false, true}) {
        SCOPED_TRACE(testing::Message() << "release " << release);
        sCapture c;
        const std::vector<uint16_t> raw = BayerImage(c.width, c.height, 4);
        sRawWriteJob job;
        WriteAllBut(c, raw, folder / (release ? "r1.3fr" : "r0.3fr"), job);
        // The samples stand in for precompressed bytes: the writer copies them as they are.
        std::vector<uint8_t> first(reinterpret_cast<const uint8_t*>(raw.data()),
                                   reinterpret_cast<const uint8_t*>(raw.data()) + 1000);
        // The samples are cut at byte 1000, and the two parts together make raw.size() * 2 bytes,
        // the total the reply must give.
        std::vector<uint8_t> second(reinterpret_cast<const uint8_t*>(raw.data()) + 1000,
                                    reinterpret_cast<const uint8_t*>(raw.data()) + raw.size() * 2);
        // This replaces the block that WriteAllBut left in the job. The two vectors stay in scope
        // until Post has returned, so their memory is there while the writer copies it.
        job.last.rawData = std::make_unique<CRawTiffBuffer>(1, 273, uint32_t(first.size()), false, 1, first.data());
        job.last.secondPart =
            std::make_unique<CRawTiffBuffer>(1, 273, uint32_t(second.size()), false, 1, second.data());
        job.last.precompressedLength = first.size();
        job.last.secondPartLength = second.size();
        job.last.compress = true;
        job.last.freePrecompressed = release;
        CThreadMessage reply = Post(job);
        EXPECT_EQ(job.writeResult, kVarOK) << [] { std::string t; for (auto& l : gDebugManager->GetLogLines()) t += l + "\n"; return t; }();
        EXPECT_EQ(reply.GetValue(), raw.size() * 2) << "both sizes";
        EXPECT_EQ(job.last.secondPart, nullptr);
        EXPECT_EQ(job.last.rawData != nullptr, !release);
    }
}

TEST_F(Task3fWriterTest, FailedWriteKeepsTheDataAndARetryWritesTheSameBytes)
{
    StartWriter();
    sCapture c;
    c.width = 200;
    c.height = 120;
    const std::vector<uint16_t> raw = BayerImage(c.width, c.height, 9);
    const std::string path = folder / "capture.3fr";
    const std::string immediate = folder / "immediate.3fr";
    {
        auto h = MakeCapture(c, raw);
        auto out = NewFile(immediate, true);
        ASSERT_TRUE(WriteCapture(*h, *out, false));
    }
    sRawWriteJob job;
    WriteAllBut(c, raw, path, job);
    // The loop below overwrites the job's file, so the real one is kept here for the retry.
    const CFileSpec target = job.last.file;
    // The first entry fails when the file is opened. The second can be opened, but the system
    // refuses each write to it with a "no space" error.
    struct {
        const char* name;
        std::string file;
    } const failures[] = {
        {"the file is gone", folder / "gone.3fr"},
        {"the disk is full", "/dev/full"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        job.last.file = CFileSpec(f.file.c_str(), CFileSpec::kWriteOnly);
        Post(job);
        EXPECT_NE(job.writeResult, kVarOK);
        ASSERT_TRUE(job.HasFirstBlock()) << "the capture's data is kept";
        // These passes point the job at other files, so the capture's own file must still be
        // without its raw data.
        EXPECT_FALSE(ReadCapture(path).rawRead);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "gone.3fr")) << "nothing is created for a missing file";

    // A stream that fails part way through the raw data.
    {
        auto file = std::make_unique<CStreamUnixFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        file->SetSwap(true);
        struct CFailingStream : CStream {
            // The byte order setting is taken over from the inner stream, so that numbers written
            // through the wrapper come out in the same order.
            explicit CFailingStream(CStream& inner) : inner(inner) { SetSwap(inner.GetSwap()); }
            void ReadBytes(void* dst, size_t count) override { inner.ReadBytes(dst, count); }
            int32_t WriteBytes(const void* src, size_t count) override
            {
                // Comparing before subtracting keeps the unsigned budget from wrapping. A write
                // that does not fit puts nothing into the file.
                if (count > budget)
                    return -1;
                budget -= count;
                return inner.WriteBytes(src, count);
            }
            void SetPosition(uint64_t offset) override { inner.SetPosition(offset); }
            uint64_t GetPosition() override { return inner.GetPosition(); }
            void Flush() override { inner.Flush(); }
            uint64_t GetSize() override { return inner.GetSize(); }
            void SetSize(uint64_t size) override { inner.SetSize(size); }
            CStream& inner;
            // The raw data takes 200 * 120 * 2 = 48000 bytes, so 2000 cannot be enough to finish
            // it.
            uint64_t budget = 2000;
        } failing(*file);
        // This writer has no thread or queues; WriteTo runs on the test's own thread, so a stream
        // can be handed to it directly.
        CTask3fWriter direct;
        EXPECT_NE(direct.WriteTo(failing, job), kVarOK);
        ASSERT_TRUE(job.HasFirstBlock());
    }

    // The broken attempt may have left some bytes in this file. The retry writes over them, and
    // the comparison below shows that no trace is left.
    job.last.file = target;
    CThreadMessage reply = Post(job);
    EXPECT_EQ(job.writeResult, kVarOK);
    EXPECT_EQ(reply.GetValue(), raw.size() * 2);
    EXPECT_EQ(TiffTest::ReadAll(path), TiffTest::ReadAll(immediate));
}

TEST_F(Task3fWriterTest, JobWithoutDataAndQuit)
{
    StartWriter();
    sRawWriteJob empty;
    // The job has a valid target, so the lack of data is the only thing that can make it fail.
    empty.last.file = CFileSpec((folder / "none.3fr").c_str(), CFileSpec::kWriteOnly);
    CThreadMessage reply = Post(empty);
    EXPECT_EQ(reply.GetType(), CThreadMessage::kWork) << "answered all the same";
    EXPECT_EQ(reply.GetValue(), 0u);
    EXPECT_NE(empty.writeResult, kVarOK) << "nothing written is not a written capture";
    EXPECT_FALSE(std::filesystem::exists(folder / "none.3fr"));

    writer->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    ASSERT_TRUE(writer->StopThread());
    // Without waiting: the thread has ended, so its last reply is already in the queue and the
    // next call must find nothing.
    ASSERT_TRUE(writer->GetReply(reply, false));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kQuit) << "only the framework's end-of-thread reply";
    EXPECT_FALSE(writer->GetReply(reply, false));
}

TEST(RawWriteJob, EntriesAndSizes)
{
    sRawWriteJob job;
    EXPECT_EQ(job.ReportedSize(), 0);
    EXPECT_TRUE(job.AppendEntry({1, 2, 3, 0}));
    EXPECT_TRUE(job.AppendEntry({4, 5, 6, 0}));
    // The refused entry must leave the count at two and the second entry as it was, with its tag
    // still 5.
    EXPECT_FALSE(job.AppendEntry({7, 8, 9, 0})) << "two at most";
    EXPECT_EQ(job.entryCount, 2);
    EXPECT_EQ(job.entries[1].mark, sRawWriteJob::kEntryInUse);
    EXPECT_EQ(job.entries[1].tag, 5u);
}

}  // namespace
