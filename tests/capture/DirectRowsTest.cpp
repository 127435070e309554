// The direct TIFF rows: the plain conversion against known samples, the vector loops against
// the plain one, and the written bytes, in order and nothing after a failed or throwing
// write, for every thread count and piece size that changes how the pieces are shared out.
#include "capture/DirectRows.h"

#include "core/foundation/Stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using DirectRows::sFormat;

// Every format the direct path writes (the swap flag means nothing for 8 bits).
const sFormat kFormats[] = {{false, false, false}, {true, false, false}, {false, true, false},
                            {true, true, false},   {false, true, true},  {true, true, true}};

std::string Name(const sFormat& f)
{
    return std::string(f.sixteen ? "16" : "8") + (f.shift ? " shift" : "") + (f.swap ? " swap" : "");
}

// Samples of the whole 16-bit range, with the values where the conversions change their
// rule (0x3FFF, 0x4000, 0xFFFF) in every lane position.
std::vector<uint16_t> Samples(size_t count)
{
    std::vector<uint16_t> s(count);
    uint32_t x = 12345;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = uint16_t(x >> 16);
        if (i % 7 == 3)
            s[i] = 0x3FFF;
        else if (i % 11 == 5)
            s[i] = 0x4000;
        else if (i % 13 == 6)
            s[i] = 0xFFFF;
        else if (i % 5 == 1)
            s[i] &= 0x3FFF;
    }
    return s;
}

std::vector<uint8_t> Plain(const std::vector<uint16_t>& samples, const sFormat& format)
{
    std::vector<uint8_t> out(samples.size() * DirectRows::BytesPerSample(format));
    DirectRows::ConvertPlain(samples.data(), samples.size(), format, out.data());
    return out;
}

std::vector<int> Widths()
{
    std::vector<int> widths = {0};
    for (int w : {256, 512})
        if (DirectRows::ProcessorWidth() >= w)
            widths.push_back(w);
    return widths;
}

// Keeps every write; the write numbered failAt returns -7 (or throws), and so does every
// later one. It takes no lock: writes from two threads at once are counted as overlaps (and
// are a data race for the thread sanitizer).
class CRecordingStream : public CStream {
public:
    int64_t failAt = -1;
    bool throws = false;
    std::vector<size_t> calls;   // bytes of each write, failed ones included
    std::vector<uint8_t> bytes;  // what the successful writes wrote
    std::atomic<int> overlaps{0};

    void ReadBytes(void*, size_t) override {}
    int32_t WriteBytes(const void* src, size_t count) override
    {
        if (busy_.exchange(true))
            ++overlaps;
        calls.push_back(count);
        int32_t result = 0;
        if (failAt >= 0 && int64_t(calls.size()) > failAt) {
            result = -7;
        } else {
            const uint8_t* p = static_cast<const uint8_t*>(src);
            bytes.insert(bytes.end(), p, p + count);
        }
        busy_.store(false);
        if (result != 0 && throws)
            throw std::runtime_error("Writing past eof");
        return result;
    }
    void SetPosition(uint64_t) override {}
    uint64_t GetPosition() override { return bytes.size(); }
    void Flush() override {}
    uint64_t GetSize() override { return bytes.size(); }
    void SetSize(uint64_t) override {}

private:
    std::atomic<bool> busy_{false};
};

// The plain loop at the samples where its rules change: above 0x3FFF saturates to full white
// (0xFFFF, 0xFF), 0x3FFF itself scales to 0xFFFC, and without the shift 8 bits are the high byte.
TEST(DirectRows, PlainConversionOfKnownSamples)
{
    const struct {
        sFormat format;
        uint16_t sample;
        uint16_t want;  // the file's sample, before the byte order of swap
    } cases[] = {
        {{true, false, false}, 0, 0}, {{true, false, false}, 63, 0},
        {{true, false, false}, 64, 1}, {{true, false, false}, 0x3FBF, 0xFE},
        {{true, false, false}, 0x3FFF, 0xFF}, {{true, false, false}, 0x4000, 0xFF},
        {{true, false, false}, 0xFFFF, 0xFF}, {{false, false, false}, 0x00FF, 0},
        {{false, false, false}, 0x0100, 1}, {{false, false, false}, 0xFFFF, 0xFF},
        {{true, true, false}, 1, 4}, {{true, true, false}, 0x3FFF, 0xFFFC},
        {{true, true, false}, 0x4000, 0xFFFF}, {{true, true, false}, 0xFFFF, 0xFFFF},
        {{true, true, true}, 0x3FFF, 0xFFFC}, {{true, true, true}, 0x0123, 0x048C},
        {{true, true, true}, 0x8000, 0xFFFF}, {{false, true, true}, 0x1234, 0x1234},
        {{false, true, false}, 0xFEDC, 0xFEDC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Name(c.format) + " sample " + std::to_string(c.sample));
        for (int width : Widths()) {
            SCOPED_TRACE(width);
            // Enough copies to fill whole vectors and a tail.
            const std::vector<uint16_t> samples(70, c.sample);
            std::vector<uint8_t> out(samples.size() * 2, 0xA5);
            DirectRows::Convert(samples.data(), samples.size(), c.format, out.data(), width);
            for (size_t i : {size_t(0), size_t(33), size_t(69)}) {
                if (c.format.sixteen) {
                    uint16_t got;
                    std::memcpy(&got, out.data() + i * 2, 2);
                    const uint16_t want = c.format.swap ? uint16_t(c.want << 8 | c.want >> 8) : c.want;
                    EXPECT_EQ(got, want) << i;
                } else {
                    EXPECT_EQ(out[i], c.want) << i;
                }
            }
        }
    }
    // A swapped sample is the file's big-endian order on this little-endian processor.
    if constexpr (std::endian::native == std::endian::little) {
        const uint16_t sample = 0x0123;
        uint8_t out[2];
        DirectRows::ConvertPlain(&sample, 1, {true, true, true}, out);
        EXPECT_EQ(out[0], 0x04);
        EXPECT_EQ(out[1], 0x8C);
    }
}

// Each vector loop gives the plain loop's bytes for counts around its vector lengths, from
// starts off any alignment, and writes nothing past the count.
TEST(DirectRows, VectorLoopsMatchThePlainLoop)
{
    const std::vector<uint16_t> samples = Samples(1100);
    for (const sFormat& format : kFormats) {
        const size_t unit = DirectRows::BytesPerSample(format);
        for (int width : Widths()) {
            for (size_t start : {0, 1, 3}) {
                for (size_t count : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1001}) {
                    SCOPED_TRACE(Name(format) + " width " + std::to_string(width) + " start " + std::to_string(start) +
                                 " count " + std::to_string(count));
                    std::vector<uint8_t> want(count * unit + 64, 0xA5), got(count * unit + 64 + 2, 0xA5);
                    DirectRows::ConvertPlain(samples.data() + start, count, format, want.data());
                    // Written one sample in, so that the output is off vector alignment too.
                    DirectRows::Convert(samples.data() + start, count, format, got.data() + 2, width);
                    EXPECT_EQ(got[0], 0xA5);
                    EXPECT_EQ(got[1], 0xA5);
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 2));
                }
            }
        }
    }
}

// The file holds the plain conversion of every sample, in order, in writes of at most one
// piece, whether one thread does all pieces or several share them out, with a last piece
// shorter than the others and a count below one piece.
TEST(DirectRows, WritesThePlainConversionInOrder)
{
    const struct {
        size_t count;
        size_t piece;
        uint32_t threads;
    } cases[] = {{1003, 7, 1},     {1003, 7, 2},      {1003, 7, 3},      {1003, 64, 2},      {1003, 5000, 2},
                 {1, 64, 2},       {100003, 1024, 2}, {100003, 1024, 3}, {100003, 333, 4},   {100003, 100002, 2}};
    for (const auto& c : cases) {
        const std::vector<uint16_t> samples = Samples(c.count);
        for (const sFormat& format : kFormats) {
            const std::vector<uint8_t> want = Plain(samples, format);
            for (int width : {0, DirectRows::ProcessorWidth()}) {
                SCOPED_TRACE(Name(format) + " count " + std::to_string(c.count) + " piece " + std::to_string(c.piece) +
                             " threads " + std::to_string(c.threads) + " width " + std::to_string(width));
                CRecordingStream stream;
                const int32_t result =
                    DirectRows::Write(samples.data(), samples.size(), format, &stream, {c.threads, c.piece, width});
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(stream.bytes == want);
                EXPECT_EQ(stream.overlaps.load(), 0);
                if (format.sixteen && !format.shift && !format.swap) {
                    EXPECT_EQ(stream.calls.size(), 1u);  // the samples as they are, in one write
                } else {
                    EXPECT_EQ(stream.calls.size(), (c.count + c.piece - 1) / c.piece);
                    for (size_t bytes : stream.calls)
                        EXPECT_LE(bytes, c.piece * DirectRows::BytesPerSample(format));
                }
            }
        }
    }
}

// A failed write ends the rows: its result comes back, no later write is tried, and what came
// before it is the start of the rows. A throwing stream's exception reaches the caller the
// same way.
TEST(DirectRows, NothingIsWrittenAfterAFailedWrite)
{
    const std::vector<uint16_t> samples = Samples(10007);
    const size_t piece = 500;
    for (const sFormat& format : kFormats) {
        const std::vector<uint8_t> want = Plain(samples, format);
        const bool copied = format.sixteen && !format.shift && !format.swap;  // one write of the samples
        for (uint32_t threads : {1u, 2u, 3u}) {
            for (int64_t failAt : {0, 1, 5, 20}) {
                if (copied && failAt > 0)
                    continue;
                for (bool throws : {false, true}) {
                    SCOPED_TRACE(Name(format) + " threads " + std::to_string(threads) + " fail at " +
                                 std::to_string(failAt) + (throws ? " throwing" : ""));
                    CRecordingStream stream;
                    stream.failAt = failAt;
                    stream.throws = throws;
                    const DirectRows::sWriteOptions options{threads, piece, DirectRows::ChosenWidth()};
                    if (throws) {
                        EXPECT_THROW(DirectRows::Write(samples.data(), samples.size(), format, &stream, options),
                                     std::runtime_error);
                    } else {
                        EXPECT_EQ(DirectRows::Write(samples.data(), samples.size(), format, &stream, options), -7);
                    }
                    EXPECT_EQ(stream.calls.size(), size_t(failAt + 1));
                    const size_t written = copied ? 0 : size_t(failAt) * piece * DirectRows::BytesPerSample(format);
                    ASSERT_EQ(stream.bytes.size(), written);
                    EXPECT_TRUE(std::equal(stream.bytes.begin(), stream.bytes.end(), want.begin()));
                }
            }
        }
    }
}

// No samples write nothing and succeed; samples without a stream fail.
TEST(DirectRows, NoSamplesOrNoStream)
{
    const std::vector<uint16_t> samples = Samples(10);
    for (const sFormat& format : kFormats) {
        SCOPED_TRACE(Name(format));
        CRecordingStream stream;
        EXPECT_EQ(DirectRows::Write(samples.data(), 0, format, &stream), 0);
        EXPECT_TRUE(stream.calls.empty());
        EXPECT_NE(DirectRows::Write(samples.data(), samples.size(), format, nullptr), 0);
    }
}

}  // namespace
