#include "core/rawfile/LosslessStripReader.h"

#include "core/codecs/LosslessJpegReader.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Stream.h"
#include "core/foundation/TaskParallel.h"

#include <algorithm>

namespace {

/// The stream is read in pieces of this size: large enough for few reads, small enough to
/// stay in the caches while it is decoded.
constexpr uint64_t kPieceBytes = uint64_t(2) << 20;
/// The most bytes the headers of a stream may take (its tables and any application
/// segments before the scan).
constexpr uint64_t kHeaderBytes = 100000;

}  // namespace

CLosslessStripReader::CLosslessStripReader(CStream& stream, uint64_t rowSamples, uint64_t rows)
    : stream_(stream), mutex_(CMutexMac::Create()), rowSamples_(rowSamples), rows_(rows)
{
}

CLosslessStripReader::~CLosslessStripReader() = default;

void CLosslessStripReader::Read(uint64_t position, uint8_t* destination, size_t n)
{
    CMutexProtector lock(mutex_.get());
    stream_.SetPosition(position);
    stream_.ReadBytes(destination, n);
}

bool CLosslessStripReader::DecodeStrip(const sLosslessStrip& strip, const std::vector<uint8_t>& headers,
                                       uint16_t* image, uint16_t* end, CProgress* progress)
{
    // The decoder keeps what a row still needs between pieces, so no copy of the whole strip
    // is made (on large captures the memory of such a copy costs more than the decoding).
    const uint64_t pieceBytes = std::min(strip.length, kPieceBytes);
    std::unique_ptr<uint8_t[]> piece = std::make_unique_for_overwrite<uint8_t[]>(size_t(pieceBytes));
    CLosslessJpegReader reader;
    reader.SetProgress(progress);
    if (reader.BeginStrip(strip.firstRow, strip.endRow, headers.data(), uint32_t(headers.size())) < 0)
        return false;
    int32_t result = 0;
    for (uint64_t done = 0; done < strip.length && !reader.IsComplete();) {
        const uint32_t n = uint32_t(std::min(pieceBytes, strip.length - done));
        Read(strip.position + done, piece.get(), n);
        done += n;
        result = reader.DecodeBuffer(image, piece.get(), n, done == strip.length, end);
        // The frame must be the image the caller expects: rows as wide, and enough of them.
        const sJpegFrame* frame = reader.GetFrame();
        if (result < 0 ||
            (frame != nullptr && (reader.GetRowWidth() != rowSamples_ || uint64_t(frame->y) < rows_)))
            return false;
    }
    return result > 0 && uint64_t(result) >= uint64_t(strip.endRow) * rowSamples_;
}

bool CLosslessStripReader::DecodeStream(uint64_t position, uint64_t length, uint16_t* image, uint16_t* end,
                                        CProgress* progress)
{
    if (rows_ == 0 || rows_ > uint64_t(INT32_MAX) || length == 0)
        return false;
    sLosslessStrip whole{position, length, 0, int32_t(rows_)};
    return DecodeStrip(whole, {}, image, end, progress);
}

CLosslessStripReader::eStripsResult CLosslessStripReader::DecodeStrips(const std::vector<sLosslessStrip>& strips,
                                                                       uint16_t* image, uint16_t* end)
{
    if (strips.size() < 2 || strips[0].length == 0 || strips[0].firstRow != 0)
        return kNoRestartStrips;
    // Strip 0 begins with the stream's headers, which every other strip is decoded with.
    std::vector<uint8_t> headers(size_t(std::min(strips[0].length, kHeaderBytes)));
    Read(strips[0].position, headers.data(), headers.size());
    CLosslessJpegReader probe;
    probe.SetInputBuffer(headers.data(), uint32_t(headers.size()));
    const int32_t interval = probe.ReadHeaders() == 0 ? probe.GetRestartInterval() : 0;
    if (interval <= 0)
        return kNoRestartStrips;
    for (const sLosslessStrip& strip : strips)
        if (strip.firstRow % interval != 0 || strip.endRow <= strip.firstRow)
            return kNoRestartStrips;

    // Each reader writes only its strip's rows; progress is not shown, as the readers run on
    // several threads.
    std::vector<uint8_t> decoded(strips.size(), 0);
    RunParallel(uint32_t(strips.size()), 0, "Strip Decoder", [&](uint32_t k) {
        const sLosslessStrip& strip = strips[k];
        uint16_t* stripEnd = image + uint64_t(strip.endRow) * rowSamples_;
        decoded[k] = DecodeStrip(strip, headers, image, std::min(stripEnd, end), nullptr) ? 1 : 0;
    });
    for (size_t k = 0; k < strips.size(); ++k) {
        if (decoded[k] == 0) {
            DebugLog("Error! CLosslessStripReader::DecodeStrips() strip %zu of %zu (%llu bytes at %llu) does not decode",
                     k, strips.size(), (unsigned long long)strips[k].length, (unsigned long long)strips[k].position);
            return kStripsFailed;
        }
    }
    return kStripsDecoded;
}
