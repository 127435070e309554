// The correction run of the camera data: the source's raw pixels are decoded when they are
// compressed, corrected chunk by chunk into the destination (or copied unchanged without a
// calibration engine), handed to the capture compressor as lines complete, and saved.
#include "camera/control/CameraData.h"

#include "camera/control/CameraDataPrivate.h"
#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/codecs/TaskJpegReader.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/TimeLine.h"
#include "core/image/GenImage.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace CameraControl {

using namespace CameraDataTags;
using Data = CRawImageFileData;

namespace {

// Takes a capture from the source buffer to a corrected, saved raw image. PreRun can decode and
// correct ahead while the capture is still arriving; RunAndSave goes on from there, sets up
// decoder, destination and encoder, and has CorrectAndCopy move the pixels. fPreRunDecoded and
// fPreRunPos carry the progress between them, with -1 for nothing done, and RunAndSave resets both
// at its end. RunAndSaveSubIfd calibrates on the current raw picture through DecodeSource and then
// runs on the third sub-IFD. The engine must get the opening block or first pixels before the
// later chunks, and those in order.
constexpr ResultCode kCorrectionFailed = MakeResultError(219, 12);
// Raw sizes beyond this many pixels are refused before any allocation.
constexpr uint64_t kMaxRawPixels = uint64_t(1) << 31;

// Swaps the two bytes of each sample in place: 0x1234 becomes 0x3412, as the cast drops the bits
// above 16. A second pass would undo the first, so callers track how far they have swapped,
// through fPreRunDecoded and swappedEnd.
void SwapSamples(uint16_t* pixels, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        pixels[i] = uint16_t(pixels[i] << 8 | pixels[i] >> 8);
}

// Gives null instead of throwing when memory runs out, so callers must test the result. The
// samples are uninitialised, and a caller that may not write them all has to fill the rest.
std::unique_ptr<uint16_t[]> NewPixels(uint64_t count)
{
    return std::unique_ptr<uint16_t[]>(new (std::nothrow) uint16_t[count]);
}

// Decoded pixels start at zero: rows a damaged stream never reaches read as black, never as
// whatever the memory held.
std::unique_ptr<uint16_t[]> NewZeroedPixels(uint64_t count)
{
    // The empty parentheses are what zero the array; without them the samples would be left
    // uninitialised.
    return std::unique_ptr<uint16_t[]>(new (std::nothrow) uint16_t[count]());
}

}  // namespace

// The task works on the decoder and the pixel buffer through plain pointers. RunAndSave therefore
// stops the task before it lets go of either one.
std::shared_ptr<CTask> CCameraData::MakeDecodeTask(CLosslessJpegReader* decoder, uint16_t* pixels)
{
    return std::make_shared<CTaskJpegReader>(decoder, pixels);
}

// Passes one chunk to the own line pipeline or to the engine. The result is a protocol that the
// callers rely on: zero or more is the number of lines finished so far, -1 means there is no
// correction and the pixels are to be copied, and anything lower is a failure.
int32_t CCameraData::CorrectChunk(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                                  uint64_t destinationCount)
{
    if (fConversion == nullptr)
        return -1;
    if (fOwnCorrection) {
        // The own pipeline cannot run without its header: that is a failure, not a copy.
        const int32_t lines = CorrectLines(pixels, count, first, destination);
        return lines < 0 ? -2 : lines;
    }
    return fConversion->CorrectImage(pixels, count, first, destination, destinationCount);
}

// Opens the image with the black block, so chunks that follow it must be sent with first false. A
// block of 800 bytes has 400 samples: a stated size of 100 by 4 is accepted, while one of 100 by 5
// is replaced by a single line of 400.
int32_t CCameraData::CorrectTopBlack(const uint16_t* block, uint32_t topBytes, uint16_t* destination,
                                     uint64_t destinationCount)
{
    if (fConversion == nullptr)
        return -1;
    // The block's size as the capture states it (height, width) when it agrees with the
    // block's bytes; otherwise the block is taken as one line of its samples, so that it
    // still opens the image rather than becoming lines of it.
    const uint64_t samples = topBytes / 2;
    CXPoint size;
    if (!Data::GetTopBlackSize(fSourceFileRaw, &size) || size.x <= 0 || size.y <= 0 ||
        uint64_t(size.x) * uint64_t(size.y) != samples) {
        DebugLog("Warning! CCameraData::CorrectTopBlack() no size of %d x %d for a top-black block of %llu samples: "
                 "taken as one line",
                 size.x, size.y, (unsigned long long)samples);
        size = CXPoint(int32_t(std::min<uint64_t>(samples, INT32_MAX)), 1);
    }
    // The engine has to know the block's size before the chunk arrives, since that size is how it
    // can tell black rows from image lines.
    fConversion->SetTopBlackSize(size);
    return CorrectChunk(block, samples, true, destination, destinationCount);
}

// Moves the pixels from raw to destination chunk by chunk, starting where PreRun stopped. An
// available count of 0 stands for the whole image, so a caller with no pixels at all must not come
// here. Returns false when the pixels run out early or the correction fails.
bool CCameraData::CorrectAndCopy(uint16_t* destination, uint16_t* raw, CXPoint rawSize, uint64_t available,
                                 bool first, CLosslessJpegReader* decoder, CTask* decoderTask, bool& decoderDone,
                                 const uint16_t* second, CTask* compressorTask, CLosslessJpegWriter* encoder,
                                 CProgress* progress, bool wholeIfd)
{
    const uint64_t width = uint64_t(std::max(0, rawSize.x));
    const uint64_t total = width * uint64_t(std::max(0, rawSize.y));
    const uint64_t end = available != 0 ? std::min(available, total) : total;
    uint64_t position = fPreRunPos > 0 ? std::min<uint64_t>(uint64_t(fPreRunPos), end) : 0;
    fChunkLog.clear();
    if (destination == nullptr || raw == nullptr || width == 0)
        return false;

    // Tells how many samples may be read at this moment. The poll does not block; once the
    // decoder's work reply has come, the whole image counts as ready.
    auto decoded = [&]() -> uint64_t {
        if (decoder == nullptr || decoderDone)
            return total;
        if (decoderTask != nullptr) {
            CThreadMessage reply;
            if (decoderTask->GetReply(reply, false) && reply.GetType() == CThreadMessage::kWork)
                decoderDone = true;
        }
        return decoderDone ? total : uint64_t(std::max(0, decoder->GetSafeSampleCount()));
    };
    // Blocks until the decoder reports its end or has made the whole image readable. It also gives
    // up when there is no task to ask or the queue yields nothing.
    auto waitForDecoder = [&]() {
        while (decoder != nullptr && !decoderDone && decoded() < total) {
            CThreadMessage reply;
            if (decoderTask == nullptr || !decoderTask->GetReply(reply, true))
                break;
            if (reply.GetType() == CThreadMessage::kWork)
                decoderDone = true;
        }
    };

    // Both calibrations below look at the picture as a whole, so the decoder has to be finished
    // first. Reading raw earlier would mix in samples that are not decoded yet.
    if (fCorrect && fConversion != nullptr) {
        waitForDecoder();
        if (fConversion->HasGainCalibration()) {
            // The mode comes out as 1 for a run on a whole sub-IFD and -1 for an ordinary run.
            // DecodeSource passes 0.
            RunGainCalibration(raw, second, 2 * int32_t(wholeIfd) - 1);
        } else {
            const CRawTiffHeader* timing = fSourceFile != nullptr || fRawFileRaw == nullptr ? fSourceFileRaw : fRawFileRaw;
            int32_t values[7] = {0};
            uint32_t count = 7;
            double iso = 0;
            const double ms = Data::GetExposureTimingVariables(timing, values, &count) && count > 0 ? values[0] : 0;
            Data::GetIsoSpeed(timing, &iso);
            // The gain is the ISO speed over 200, held between 1 and 16 together with the max
            // below: ISO 100 gives 0.5 and is raised to 1, ISO 800 gives 4, and ISO 6400 gives 32
            // and is cut to 16.
            const double gain = std::min(16.0, iso / 200);
            if (!fConversion->RunDarkPass(raw, rawSize.x, rawSize.y, ms / 1000, std::max(1.0, gain))) {
                DebugLog("CCameraData::CorrectAndCopy() the dark-current pass could not be set up");
                return false;
            }
        }
    }

    uint32_t linesAnnounced = 0;
    bool compressorBusy = false;
    // Announces finished lines as a running total, with one message outstanding at a time. If the
    // compressor has not yet answered for 100 lines when 200 are ready, nothing is posted, and a
    // later message for 300 covers both steps.
    auto tellCompressor = [&](uint32_t lines) {
        if (encoder == nullptr || compressorTask == nullptr || lines <= linesAnnounced)
            return;
        if (compressorBusy) {
            CThreadMessage reply;
            if (!compressorTask->GetReply(reply, false))
                return;
            compressorBusy = false;
        }
        CThreadMessage message(CThreadMessage::kWork);
        message.object = reinterpret_cast<uint64_t>(encoder);
        message.SetValue(lines);
        compressorTask->PostCommand(message);
        compressorBusy = true;
        linesAnnounced = lines;
    };

    // For uncompressed samples fPreRunDecoded is the point up to which PreRun swapped bytes.
    // Starting there keeps those samples from being swapped back.
    uint64_t swappedEnd = fPreRunDecoded > 0 ? uint64_t(fPreRunDecoded) : 0;
    bool timingRead = false;
    while (position < end) {
        if (progress != nullptr)
            progress->SetFraction(double(position) / double(total));
        uint64_t chunk = std::min<uint64_t>(kChunkPixels, end - position);
        if (decoder != nullptr && !decoderDone) {
            const uint64_t ready = decoded();
            // The chunk is cut to what the decoder has released, and becomes 0 when it has
            // released nothing beyond position. The test is repeated because the call to decoded
            // may just have seen the decoder end.
            if (!decoderDone)
                chunk = std::min(chunk, ready > position ? ready - position : 0);
            if (chunk == 0 && !fComplete && !timingRead)
                timingRead = true;
        }
        if (fChunkCallback)
            fChunkCallback(fChunkContext);
        // Nothing is readable yet, so the loop blocks for a decoder message instead of spinning. A
        // message other than the work reply just leads to another look at the released count.
        if (chunk == 0) {
            if (decoder == nullptr)
                return false;
            CThreadMessage reply;
            if (decoderTask == nullptr || !decoderTask->GetReply(reply, true))
                return false;  // no more pixels will come
            if (reply.GetType() == CThreadMessage::kWork)
                decoderDone = true;
            continue;
        }
        const uint32_t start = fTimeFunc ? fTimeFunc() : 0;
        // Samples from the decoder need no swap; those in the source buffer do. With position
        // 1000, a chunk of 1000 and swappedEnd at 1500, just samples 1500 to 1999 are swapped.
        // This has to happen before the correction reads them.
        if (fSwap && !fCompressed && position + chunk > swappedEnd) {
            const uint64_t from = std::max(swappedEnd, position);
            SwapSamples(raw + from, position + chunk - from);
            swappedEnd = position + chunk;
        }
        uint32_t lines = 0;
        if (fConversion != nullptr) {
            const int32_t done = CorrectChunk(raw + position, chunk, first, destination, total);
            if (done < -1) {
                DebugLog("Error! CCameraData::CorrectAndCopy() the correction failed at pixel %llu",
                         (unsigned long long)position);
                return false;
            }
            if (done < 0) {
                // The engine has no buffer correction: the pixels go on as they are.
                std::memcpy(destination + position, raw + position, chunk * 2);
                // Copied lines count once their last sample is in place: at a width of 100, an end
                // at sample 1050 gives 10 lines.
                lines = uint32_t((position + chunk) / width);
            } else {
                lines = uint32_t(done);
            }
        } else {
            std::memcpy(destination + position, raw + position, chunk * 2);
            lines = uint32_t((position + chunk) / width);
        }
        first = false;
        // While a decoder is still running the compressor is told nothing. No lines are lost by
        // that, because the next announcement carries the total.
        if (decoderDone || decoder == nullptr || fComplete)
            tellCompressor(lines);
        if (fTimeFunc)
            fTimeCorrect += int32_t(fTimeFunc() - start);
        fChunkLog.push_back(uint32_t(chunk));
        position += chunk;
    }
    // Needs the finished destination, hence its place after the loop.
    CalculateNoiseLevels(destination, rawSize);
    // Sends the full height if no earlier message did, so that the encoder can reach its end. An
    // outstanding reply is taken first, which leaves exactly one for WaitForCompressor to collect.
    if (encoder != nullptr && compressorTask != nullptr && linesAnnounced < uint32_t(rawSize.y)) {
        if (compressorBusy) {
            CThreadMessage reply;
            compressorTask->GetReply(reply, true);
            compressorBusy = false;
        }
        CThreadMessage message(CThreadMessage::kWork);
        message.object = reinterpret_cast<uint64_t>(encoder);
        message.SetValue(uint32_t(rawSize.y));
        compressorTask->PostCommand(message);
        linesAnnounced = uint32_t(rawSize.y);
    } else if (compressorBusy) {
        // The reply to the last step is the one the wait for the encoder takes.
    }
    return true;
}

// Lets the engine measure the picture, then configures the correction with the word it returns.
// The output black level is read after that step, with a negative value taken as 0, and is kept
// both in fOutputBlack and in the raw file's tags so that the two agree.
void CCameraData::RunGainCalibration(const uint16_t* pixels, const uint16_t* second, int32_t mode)
{
    if (fConversion == nullptr)
        return;
    const uint64_t word = fConversion->RunGainCalibration(pixels, second, mode);
    fConversion->ConfigureCorrection(word);
    fOutputBlack = uint32_t(std::max(0, fConversion->GetOutputBlackLevel()));
    if (fRawFileRaw != nullptr)
        Data::SetBlackLevel(fRawFileRaw, int32_t(fOutputBlack));
}

// Brings the current raw picture into memory as a whole and calibrates on it. The samples are
// dropped on return; what stays is the engine's configuration and the output black level. Without
// an engine it still checks that the source can be read.
bool CCameraData::DecodeSource()
{
    if (fSourceFileRaw == nullptr || fSourceBuffer == nullptr)
        return false;
    uint16_t black = 0;
    Data::GetBlackLevel(fSourceFileRaw, &black);
    if (fConversion != nullptr)
        fConversion->SetInputBlackLevel(black);
    CXPoint size;
    uint32_t rawPos = 0, rawLen = 0;
    if (!Data::GetRawSize(fSourceFileRaw, &size) || size.x <= 0 || size.y <= 0 ||
        !Data::GetRawDataPosition(fSourceFileRaw, &rawPos, &rawLen) || rawPos > fSourceSize)
        return false;
    const uint64_t pixels = uint64_t(size.x) * uint64_t(size.y);
    if (pixels > kMaxRawPixels)
        return false;
    const uint16_t* raw = nullptr;
    std::unique_ptr<uint16_t[]> decoded;
    std::vector<uint16_t> aligned;
    // PreRun may have decoded the whole picture already, in which case its buffer is used as it
    // stands.
    if (fRawPixels != nullptr && fPreRunDecoded >= 0 && uint64_t(fPreRunDecoded) >= pixels) {
        raw = fRawPixels.get();
    } else if (!Data::IsRawDataCompressed(fSourceFileRaw) || fComplete) {
        // The strips in place, as far as the buffer holds them.
        const uint64_t held = std::min<uint64_t>(pixels, (fSourceSize - rawPos) / 2);
        // The copy gives 16-bit alignment whatever the strip offset is, and zeros where the source
        // is short. The offset was checked against the source size above, so the subtraction
        // cannot wrap.
        aligned.assign(pixels, 0);
        std::memcpy(aligned.data(), fSourceBuffer + rawPos, held * 2);
        raw = aligned.data();
    } else {
        decoded = NewPixels(pixels);
        if (decoded == nullptr)
            return false;
        CLosslessJpegReader decoder;
        decoder.SetInputBuffer(fSourceBuffer + rawPos, fSourceSize - rawPos);
        decoder.SetOutputEnd(decoded.get() + pixels);
        const int32_t samples = decoder.Decode(decoded.get(), CLosslessJpegReader::kDecodeAll, -1);
        // Less than one full line counts as a failure, and so does a negative result. A longer but
        // incomplete decode is accepted.
        if (samples < size.x)
            return false;
        // The buffer came uninitialised, so the part the stream did not reach has to be cleared
        // before the calibration reads it.
        if (uint64_t(samples) < pixels)
            std::fill(decoded.get() + samples, decoded.get() + pixels, uint16_t(0));
        raw = decoded.get();
    }
    // Checked ahead of the calibration, so that a destination too small for the picture leaves the
    // engine's configuration untouched.
    if (fCorrectedPixels != nullptr &&
        uint64_t(std::max(0, fDestSize.x)) * uint64_t(std::max(0, fDestSize.y)) < pixels)
        return false;
    RunGainCalibration(raw, nullptr, 0);
    return true;
}

// Runs on the third sub-IFD with a calibration taken from the current raw IFD. With two or fewer
// sub-IFDs it is an ordinary run. The raw IFD is exchanged for the duration of the run, and the
// first sub-IFD is read back afterwards.
ResultCode CCameraData::RunAndSaveSubIfd(int32_t mode, CProgress* progress)
{
    int32_t offsets[4] = {0, 0, 0, 0};
    uint32_t count = 4;
    if (fSourceBuffer == nullptr || fSourceFileRaw == nullptr ||
        !fSourceFileRaw->GetMultiIntegerTag(kMainIfd, kSubIfds, offsets, &count) || count <= 2)
        return RunAndSave(mode, progress, false, false);
    // The capture is the source buffer: its size bounds every strip, whichever sub-IFD
    // stands as the raw IFD.
    fSourceFileRaw->SetFileSize(int32_t(std::min<uint32_t>(fSourceSize, INT32_MAX)));
    if (!DecodeSource())
        return kVarERROR;
    // The first offset is checked as well as the third, because it is needed to restore the raw
    // IFD on the way out.
    if (offsets[2] <= 0 || uint32_t(offsets[2]) >= fSourceSize || offsets[0] <= 0 ||
        uint32_t(offsets[0]) >= fSourceSize) {
        DebugLog("Error! CCameraData::RunAndSaveSubIfd() sub-IFD offsets %d, %d outside the source of %u bytes",
                 offsets[0], offsets[2], unsigned(fSourceSize));
        return kVarERROR;
    }
    CStreamDirectMemory stream(fSourceBuffer, fSourceSize);
    // A TIFF starts with the letters MM for big-endian and II for little-endian order, so the
    // first byte decides whether values are swapped.
    stream.SetSwap(fSourceBuffer[0] == 'M');
    stream.SetPosition(uint32_t(offsets[2]));
    // A failed read may leave the raw IFD half replaced, so the first sub-IFD is read again before
    // the error is returned.
    if (!fSourceFileRaw->ReadIfd(kRawIfd, stream)) {
        stream.SetPosition(uint32_t(offsets[0]));
        fSourceFileRaw->ReadIfd(kRawIfd, stream);
        return kVarERROR;
    }
    // The first entry has to name the directory that now stands as the raw IFD: offsets of 1000,
    // 2000, 3000 are listed as 3000, 2000, 3000 during the run. Count limits what is written, so
    // an unused fourth slot is left out.
    int32_t listed[4] = {offsets[2], offsets[1], offsets[2], offsets[3]};
    fSourceFileRaw->SetMultiIntegerTag(kMainIfd, kSubIfds, listed, count, kTypeLong);
    const ResultCode result = RunAndSave(mode, progress, true, false);
    fSourceFileRaw->SetMultiIntegerTag(kMainIfd, kSubIfds, offsets, count, kTypeLong);
    stream.SetPosition(uint32_t(offsets[0]));
    fSourceFileRaw->ReadIfd(kRawIfd, stream);
    return result;
}

// Does as much of the run as the bytes received so far allow, and can be called again as more
// arrive. Returning early is harmless to the result: work not done here is left to RunAndSave,
// which starts from the recorded progress.
void CCameraData::PreRun(uint32_t received)
{
    if (fSourceFileRaw == nullptr || fSourceBuffer == nullptr)
        return;
    received = std::min(received, fSourceSize);
    CXPoint size;
    uint32_t rawPos = 0, rawLen = 0;
    if (!Data::GetRawSize(fSourceFileRaw, &size) || size.x <= 0 || size.y <= 0 ||
        !Data::GetRawDataPosition(fSourceFileRaw, &rawPos, &rawLen) || rawPos > fSourceSize)
        return;
    const uint64_t width = uint64_t(size.x);
    const uint64_t pixels = width * uint64_t(size.y);
    if (pixels > kMaxRawPixels)
        return;
    // A run with fCorrect set calibrates on the whole picture first, so nothing can be done ahead
    // of it.
    if (!fCorrect && fPreRunDecoded == -1) {
        fCompressed = !fComplete && Data::IsRawDataCompressed(fSourceFileRaw);
        // Work ahead starts inside a window. With strips at 100000 and a width of 8000, more than
        // 100000 + 24000 + 32768 = 156768 bytes must be there, but fewer than one byte per pixel
        // past the strip offset. Outside the window the state stays at -1.
        fPreRunDecoded = received > rawPos + 3 * width + 32768 && received < rawPos + pixels ? 0 : -1;
    }
    if (fPreRunDecoded < 0)
        return;
    const uint64_t arrived = received > rawPos ? received - rawPos : 0;  // bytes of the strips
    uint64_t available = 0;
    if (fCompressed) {
        if (fPreRunDecoded == 0 && fRawPixels == nullptr) {
            fRawPixels = NewZeroedPixels(pixels);
            if (fRawPixels == nullptr) {
                DebugLog("CCameraData::PreRun, fRawPixels == NULL");
                // Back to -1, so RunAndSave does not take this as work begun.
                fPreRunDecoded = -1;
                return;
            }
            fJpegReader = std::make_unique<CLosslessJpegReader>();
            fJpegReader->SetInputBuffer(fSourceBuffer + rawPos, uint32_t(arrived));
            fJpegReader->SetOutputEnd(fRawPixels.get() + pixels);
            // The value 1 notes that the headers were read. It does not count as a row, since the
            // division by the width below still gives 0.
            fPreRunDecoded = fJpegReader->ReadHeaders() != 0 ? 1 : 0;
            return;
        }
        if (fJpegReader == nullptr)
            return;
        const uint64_t doneRows = uint64_t(fPreRunDecoded) / width;
        const uint64_t consumed = fJpegReader->GetPosition();
        // Estimates the rows that can be decoded by allowing 2.5 bytes a pixel, more than the 2
        // bytes of an uncompressed sample, so the decoder should not run into bytes that have yet
        // to arrive. At a width of 8000, 1500000 unread bytes give 375 / 5 = 75 rows.
        uint64_t rows = arrived > consumed ? ((arrived - consumed) * 2 / width) / 5 : 0;
        rows = std::min<uint64_t>(rows, uint64_t(size.y) - doneRows);
        // At that rate 50 rows at a width of 8000 need 1000000 unread bytes. Smaller amounts are
        // left to gather until a later call.
        if (rows >= 50) {
            // The decoder still has the input length of an earlier call and must be told of the
            // new bytes before it goes on. The row limit passed to it is counted from the top of
            // the image, not from the last stop.
            fJpegReader->SetInputLength(uint32_t(arrived));
            const int32_t decoded =
                fJpegReader->Decode(fRawPixels.get(), CLosslessJpegReader::kDecodeAll, int32_t(doneRows + rows));
            if (decoded > 0)
                fPreRunDecoded = int32_t(std::min<uint64_t>(uint64_t(decoded), pixels));
        }
        available = uint64_t(fPreRunDecoded);
    } else {
        // Only whole samples of the strips that arrived count.
        available = std::min<uint64_t>(arrived / 2, pixels);
    }
    // Correction ahead works on whole lines: at a width of 100, 1050 samples count as 1000.
    available = available / width * width;

    // Decoding ahead is useful without these, but correcting ahead needs an engine and a caller's
    // destination that holds the whole picture. The decoded rows stay in fRawPixels for the run.
    if (fConversion == nullptr || fCorrectedPixels == nullptr ||
        uint64_t(std::max(0, fDestSize.x)) * uint64_t(std::max(0, fDestSize.y)) < pixels)
        return;
    const uint64_t position = fPreRunPos > 0 ? uint64_t(fPreRunPos) : 0;
    if (available < position + 50 * width || (!fOwnCorrection && !fConversion->IsReady()))
        return;
    uint32_t topOffset = 0, topBytes = 0;
    // The black block must open the image, so nothing is corrected until it has arrived
    // completely. A source without one gets no correction ahead.
    if (!Data::GetTopBlackDataInfo(fSourceFileRaw, &topOffset, &topBytes) || topBytes == 0 ||
        uint64_t(topBytes) > 2 * available || uint64_t(topOffset) + topBytes > received || (topOffset & 1) != 0)
        return;
    uint16_t* raw = fCompressed ? fRawPixels.get() : reinterpret_cast<uint16_t*>(fSourceBuffer + rawPos);
    if (!fCompressed && (rawPos & 1) != 0)
        return;  // the run copies misaligned strips first; nothing is done ahead of it
    // Done once per image. From here on fPreRunPos is zero or more, which tells RunAndSave that
    // the image is open and the block must be neither swapped nor sent again.
    if (fPreRunPos < 0) {
        fPreRunPos = 0;
        auto* block = reinterpret_cast<uint16_t*>(fSourceBuffer + topOffset);
        if (fSwap) {
            SwapSamples(block, topBytes / 2);
            if (!fCompressed)
                fPreRunDecoded = 0;
        }
        CorrectTopBlack(block, topBytes, fCorrectedPixels, pixels);
    }
    const uint64_t end = available;
    if (end <= uint64_t(fPreRunPos))
        return;
    // Swaps just the samples that arrived since the last call and moves the mark with them.
    if (!fCompressed && fSwap && end > uint64_t(fPreRunDecoded)) {
        SwapSamples(raw + fPreRunDecoded, end - uint64_t(fPreRunDecoded));
        fPreRunDecoded = int32_t(end);
    } else if (!fCompressed) {
        fPreRunDecoded = std::max<int32_t>(fPreRunDecoded, int32_t(end));
    }
    const int32_t done =
        CorrectChunk(raw + fPreRunPos, end - uint64_t(fPreRunPos), false, fCorrectedPixels, pixels);
    // Result -1 means the engine does no correction of its own, so the samples are copied to the
    // same place in the destination.
    if (done == -1)
        std::memcpy(fCorrectedPixels + fPreRunPos, raw + fPreRunPos, (end - uint64_t(fPreRunPos)) * 2);
    // The swap mark keeps its new value on a failure while fPreRunPos stays behind, so the retry
    // reads samples that are already in host order.
    if (done < -1)
        return;  // failed here: the run corrects these pixels again
    fPreRunPos = int32_t(end);
}

// Gives the size of the compressed stream in bytes, or 0 when there is none. It blocks when the
// size is still unknown and both writer and task exist.
int32_t CCameraData::AwaitCompressor()
{
    if (fCompressedSize <= 0 && fJpegWriter != nullptr && fCompressorTask != nullptr)
        WaitForCompressor();
    return std::max(fCompressedSize, 0);
}

// Collects replies until the encoder reports its end, then records the stream's size and drops the
// task. A later call finds no task and returns false, so the true result can be had once per run.
bool CCameraData::WaitForCompressor()
{
    bool done = false;
    while (fCompressorTask != nullptr && fJpegWriter != nullptr) {
        CThreadMessage reply;
        if (!fCompressorTask->GetReply(reply, true))
            break;
        // Replies to partial steps are passed over; the one whose object equals its value is the
        // final one.
        if (reply.GetType() == CThreadMessage::kWork && reply.object == reply.GetValue()) {
            // When the stream outgrew its buffer the size is that of the saved part plus the
            // overflow; for instance 1000 and 200 bytes give 1200. Otherwise the write position is
            // the size.
            fCompressedSize = fJpegWriter->HasOverflow() && fJpegWriter->GetSavedLength() != 0
                                  ? int32_t(fJpegWriter->GetSavedLength() + fJpegWriter->GetOverflowLength())
                                  : int32_t(fJpegWriter->GetWritePosition());
            fCompressorTask.reset();
            done = true;
            break;
        }
        // Other messages are followed by a short pause, so that a run of them does not keep this
        // thread busy.
        if (reply.GetType() != CThreadMessage::kWork)
            SleepMilliseconds(20);
    }
    return done;
}

// The whole run: checks the source, chooses where the raw samples come from, provides a
// destination, corrects, waits for the encoder and saves. Errors after the first check are kept in
// result instead of returned, so that the clean-up at the end takes place on those paths too.
ResultCode CCameraData::RunAndSave(int32_t mode, CProgress* progress, bool wholeIfd, bool reprocess)
{
    // Compression needs mode 3, so forcing mode 1 turns it off. A reprocessing run does not save
    // either.
    if (reprocess || IsDebugKeySet("FFFNoCompression"))
        mode = 1;
    // A missing engine is acceptable when no correction bits are set: the pixels are then copied.
    if (fRawFileRaw == nullptr || fSourceFileRaw == nullptr || fSourceBuffer == nullptr ||
        (fConversion == nullptr && fRawCorrectionBits != 0)) {
        DebugLog("CCameraData::RunAndSave(...), Initial condition failed fRawFileRaw %p, fSourceFileRaw %p, "
                 "fSourceBuffer %p, fConversion %p, fRawCorrectionBits %x ",
                 static_cast<void*>(fRawFileRaw), static_cast<void*>(fSourceFileRaw),
                 static_cast<void*>(fSourceBuffer), static_cast<void*>(fConversion), unsigned(fRawCorrectionBits));
        return kVarERROR;
    }
    fTimeStitchPreview = fTimeStitch = fTimeCorrect = fTimeRead = fTimeStore = fTimeDecode = 0;
    std::string timingLine;
    const uint32_t startTime = fTimeFunc ? fTimeFunc() : 0;
    if (fTimeFunc) {
        fTimeRun = startTime;
        char text[200];
        std::snprintf(text, sizeof text, "CCameraData::RunAndSave(): start Time=%.3f PreRunPos=%d(%d)",
                      startTime / 1000.0, fPreRunPos, fPreRunDecoded);
        timingLine = text;
    }

    ResultCode result = kVarOK;
    uint32_t topOffset = 0, topBytes = 0;
    if (!Data::GetTopBlackDataInfo(fSourceFileRaw, &topOffset, &topBytes))
        topOffset = topBytes = 0;
    uint16_t inputBlack = 0;
    Data::GetBlackLevel(fSourceFileRaw, &inputBlack);
    if (fConversion != nullptr) {
        fConversion->SetInputBlackLevel(inputBlack);
        fConversion->SetOutputBlackLevel(int32_t(fOutputBlack));
    }

    CXPoint size;
    uint32_t rawPos = 0, rawLen = 0;
    const bool sized = Data::GetRawSize(fSourceFileRaw, &size) && size.x > 0 && size.y > 0;
    // CorrectLines compares the calibration header's geometry with this size, so it has to be set
    // before the first chunk.
    fRawSize = size;
    const bool placed = Data::GetRawDataPosition(fSourceFileRaw, &rawPos, &rawLen);
    const uint64_t pixels = sized ? uint64_t(size.x) * uint64_t(size.y) : 0;
    if (reprocess) {
        rawPos = topBytes;  // the buffer holds the top-black block, then the pixels
        topOffset = 0;
        rawLen = rawPos <= fSourceSize ? fSourceSize - rawPos : 0;
    }
    if (!sized || !placed || pixels > kMaxRawPixels || rawPos > fSourceSize) {
        DebugLog("CCameraData::RunAndSave(...), RawDataSize %ld, %ld, rawPos %ld, rawLen %ld", long(size.x),
                 long(size.y), long(rawPos), long(rawLen));
        result = kVarERROR;
    }
    // The top-black block must lie inside the source buffer and cannot overlap the pixels.
    if (topBytes != 0 && (uint64_t(topOffset) + topBytes > fSourceSize || (topBytes & 1) != 0)) {
        DebugLog("Error! CCameraData::RunAndSave(...) top black %u bytes at %u outside the source of %u bytes",
                 unsigned(topBytes), unsigned(topOffset), unsigned(fSourceSize));
        // A block that does not fit is dropped and the run goes on; the image then opens with its
        // own first pixels.
        topBytes = 0;
    }

    bool shortSource = false;
    uint64_t available = 0;
    uint16_t* raw = nullptr;
    bool ownsRaw = false;
    bool decoderDone = true;
    std::unique_ptr<CLosslessJpegReader> decoder;
    std::shared_ptr<CTask> decoderTask;
    // Threads are used from two upwards and with a task manager; otherwise the count is 0 and the
    // decoding and correction stay on this thread, unless a decode task is already at hand.
    int32_t workers = fTaskManager != nullptr && fThreads >= 2 ? fThreads : 0;
    if (result == kVarOK) {
        SetNoiseFromTopBlack();
        rawLen = uint32_t(std::min<uint64_t>(rawLen, fSourceSize - rawPos));
        // Everything was decoded ahead. No decoder is made, and decoderDone keeps its initial
        // true, so the whole image counts as ready.
        if (fRawPixels != nullptr && fPreRunDecoded >= 0 && uint64_t(fPreRunDecoded) >= pixels) {
            raw = fRawPixels.get();
            ownsRaw = true;
        } else if (!fComplete && Data::IsRawDataCompressed(fSourceFileRaw)) {
            fCompressed = true;
            decoderTask = std::move(fDecodeTask);
            if (fRawPixels == nullptr)
                fRawPixels = NewZeroedPixels(pixels);
            if (fRawPixels == nullptr) {
                DebugLog("CCameraData::RunAndSave(...), rawPixels==NULL");
                result = kErrorOutOfMemory;
            } else {
                raw = fRawPixels.get();
                ownsRaw = true;
                if (fJpegReader != nullptr) {
                    // The decoder PreRun started: it goes on over the whole strips.
                    decoder = std::move(fJpegReader);
                    decoder->SetInputLength(fSourceSize - rawPos);
                } else {
                    decoder = std::make_unique<CLosslessJpegReader>();
                    decoder->SetInputBuffer(fSourceBuffer + rawPos, fSourceSize - rawPos);
                }
                decoder->SetOutputEnd(raw + pixels);
                decoderDone = false;
                // Decoding on its own thread lets the correction follow close behind. That thread
                // uses up one worker: of 4 there are 3 left for the engine. If the thread cannot
                // be started the task is dropped, and the decoding is done in place below.
                if (workers >= 2) {
                    if (decoderTask == nullptr) {
                        decoderTask = MakeDecodeTask(decoder.get(), raw);
                        decoderTask->SetQueues(fTaskManager->CreateMessageQueue(), fTaskManager->CreateMessageQueue());
                        if (fTaskManager->CreateThread(decoderTask) != 0)
                            decoderTask.reset();
                    }
                    --workers;
                }
                if (decoderTask == nullptr) {
                    const uint32_t start = fTimeFunc ? fTimeFunc() : 0;
                    const int32_t decodedSamples = decoder->Decode(raw, CLosslessJpegReader::kDecodeAll, -1);
                    if (fTimeFunc)
                        fTimeRead += int32_t(fTimeFunc() - start);
                    if (decodedSamples < size.x) {
                        DebugLog("CCameraData::RunAndSave(...), llRead->Read");
                        result = kVarERROR;
                    }
                    // A stream that ends early leaves the rest of the image unset: zero.
                    if (decodedSamples >= 0 && uint64_t(decodedSamples) < pixels)
                        std::fill(raw + decodedSamples, raw + pixels, uint16_t(0));
                    // The decoding is complete at this point, so CorrectAndCopy gets no decoder
                    // and has nothing to wait for.
                    decoder.reset();
                    decoderDone = true;
                }
            }
        } else {
            // The uncompressed path: the pixels lie at the strip offset. They are read only
            // as far as the source buffer holds them.
            const uint64_t held = rawLen / 2;
            // A short source is still used as far as it goes. For 1000 pixels with 1500 bytes
            // held, 750 samples are available.
            if (held < pixels) {
                if (fCheckRawLength && !fComplete)
                    DebugLog("CCameraData::RunAndSave(...) rawLen = %d < %d * %d * sizeof(unsigned short)",
                             int(rawLen), size.x, size.y);
                else
                    DebugLog("Error! CCameraData::RunAndSave(...) the source holds %u of %llu pixels",
                             unsigned(held), (unsigned long long)pixels);
                shortSource = true;
                available = held;
            }
            // Samples are used in place when their address is even, which 16-bit access needs. The
            // byte swap then changes the source buffer itself. At an odd address they are copied
            // first.
            if ((reinterpret_cast<uintptr_t>(fSourceBuffer + rawPos) & 1) == 0) {
                raw = reinterpret_cast<uint16_t*>(fSourceBuffer + rawPos);
            } else {
                fRawPixels = NewPixels(pixels);
                if (fRawPixels == nullptr) {
                    DebugLog("CCameraData::RunAndSave(...), rawPixels==NULL");
                    result = kErrorOutOfMemory;
                } else {
                    std::memset(fRawPixels.get(), 0, pixels * 2);
                    std::memcpy(fRawPixels.get(), fSourceBuffer + rawPos, std::min<uint64_t>(held, pixels) * 2);
                    raw = fRawPixels.get();
                    ownsRaw = true;
                }
            }
            // Has to fail here, because CorrectAndCopy reads an available count of 0 as the whole
            // image and would run past the source.
            if (shortSource && available == 0)
                result = kImportFailed;
        }
    }

    // The engine's own buffer correction hands the middle stages of its lines to the run's
    // server while the run lasts.
    const bool engineWorkers = result == kVarOK && fConversion != nullptr && !fOwnCorrection && workers > 0 &&
                               fServerCount > 0 && fServers[0] != nullptr;
    if (engineWorkers)
        fConversion->SetWorkerTask(fTaskManager, fServers, workers);

    // The destination.
    uint16_t* destination = nullptr;
    std::unique_ptr<uint16_t[]> ownDestination;
    if (result == kVarOK) {
        if (fCorrectedPixels != nullptr) {
            const uint64_t destPixels = uint64_t(std::max(0, fDestSize.x)) * uint64_t(std::max(0, fDestSize.y));
            // Refused whether or not the pixels are corrected: the run writes every pixel.
            if (destPixels < pixels) {
                DebugLog("CCameraData::RunAndSave(...), nRawPixels %ld, nDestPixels  %ld", long(pixels),
                         long(destPixels));
                DebugLog("CCameraData::RunAndSave(...), correctedPixels==NULL");
                result = kErrorOutOfMemory;
            } else {
                destination = fCorrectedPixels;
            }
        } else {
            // Without a caller's buffer the run makes its own. It is left uninitialised for a
            // complete source, whose pixels are all to be written.
            ownDestination = NewPixels(pixels);
            if (ownDestination == nullptr) {
                DebugLog("CCameraData::RunAndSave(...), correctedPixels==NULL");
                result = kErrorOutOfMemory;
            } else if (shortSource) {
                // What the short source never held is stored as black.
                std::fill(ownDestination.get() + available, ownDestination.get() + pixels, uint16_t(0));
            }
            destination = ownDestination.get();
        }
    }

    // Work done ahead has started the engine's image already.
    bool first = fPreRunPos < 0;
    // Skipped when PreRun has sent the block already. A block at an odd address is passed over
    // too, and the image then opens with its first pixels.
    if (result == kVarOK && topBytes != 0 && fPreRunPos < 0) {
        auto* block = reinterpret_cast<uint16_t*>(fSourceBuffer + topOffset);
        if ((reinterpret_cast<uintptr_t>(block) & 1) == 0) {
            if (fSwap)
                SwapSamples(block, topBytes / 2);
            CorrectTopBlack(block, topBytes, destination, pixels);
            first = false;
        }
    }
    // The image opens with its first pixels.
    if (first && fConversion != nullptr)
        fConversion->SetTopBlackSize(CXPoint(0, 0));

    if (result == kVarOK) {
        // A lent buffer is the caller's ask for a compressed run; the run's own buffer is made
        // only for runs that make no preview.
        fLentHoldsStream = false;
        const bool lent = fLentCompression != nullptr && fLentCompressionSize > 0;
        if (fCompressorTask != nullptr && mode == 3 && (!fMakePreview || lent)) {
            // The writer encodes straight from the destination, which is why it may be told of a
            // line only after its correction has finished.
            fJpegWriter = std::make_unique<CLosslessJpegWriter>(uint16_t(size.x), uint16_t(size.y), destination, 8, 1);
            if (lent) {
                fJpegWriter->BeginEncode(fLentCompression, fLentCompressionSize, true);
            } else {
                // Sized for the uncompressed samples at two bytes each. A stream that grows beyond
                // that is put together from two parts after the wait.
                fCompressionBuffer.assign(size_t(pixels) * 2, 0);
                fJpegWriter->BeginEncode(fCompressionBuffer.data(), uint32_t(fCompressionBuffer.size()), true);
            }
        }
        if (!CorrectAndCopy(destination, raw, size, available, first, decoder.get(), decoderTask.get(), decoderDone,
                            nullptr, fCompressorTask.get(), fJpegWriter.get(), progress, wholeIfd)) {
            // A failure on a short source is reported as an import problem, since the missing
            // pixels are the likelier cause.
            result = shortSource ? kImportFailed : kCorrectionFailed;
        } else {
            // The imported pixels are whole and in host order once the run has read them: a
            // decoder may still be filling them before, and big-endian samples are swapped as
            // they are corrected.
            if (raw != nullptr && IsDebugKeySet("Dump3FRImport"))
                CGenImage::DumpRawBuffer(size.x, size.y, raw, "Import3Fr");
            if (fTimeFunc) {
                // Until now fTimeRun held the start time; here it becomes the duration. fTimeSave
                // goes through the same two steps around the save.
                fTimeRun = fTimeFunc() - fTimeRun;
                fTimeSave = fTimeFunc();
            }
            if (IsDebugKeySet("LowResIt"))
                LowResIt(destination, size.x, size.y);
            if (fNeedBlackNoise) {
                double noise = 50;
                EstimateBlackNoise(noise, destination, size.x, size.y);
                Data::SetBlackStandardDeviation(fRawFileRaw, noise);
            }
            if (!reprocess) {
                const uint8_t* encoded = nullptr;
                // If the encoder does not confirm its end, encoded stays null and the save gets a
                // compressed size of 0 along with the plain pixels.
                if (fJpegWriter != nullptr && WaitForCompressor()) {
                    if (fJpegWriter->HasOverflow() && fJpegWriter->GetSavedLength() != 0) {
                        // The stream outgrew its buffer: the first part, then the rest.
                        std::vector<uint8_t> whole(fJpegWriter->GetSavedBuffer(),
                                                   fJpegWriter->GetSavedBuffer() + fJpegWriter->GetSavedLength());
                        std::vector<uint8_t> rest = fJpegWriter->TakeOverflowBuffer();
                        // The overflow buffer can be larger than what was written to it, so just
                        // the written length is appended.
                        whole.insert(whole.end(), rest.begin(), rest.begin() + std::min<size_t>(rest.size(), fJpegWriter->GetOverflowLength()));
                        // The joined stream lives in the run's own buffer even when the caller
                        // lent one. fLentHoldsStream then stays false, which shows that the lent
                        // buffer does not hold the complete stream.
                        fCompressionBuffer = std::move(whole);
                        fCompressedSize = int32_t(fCompressionBuffer.size());
                    } else if (lent) {
                        fLentHoldsStream = true;
                    }
                    encoded = fLentHoldsStream ? fLentCompression : fCompressionBuffer.data();
                }
                // When source and target are the same file object there is no separate header to
                // take tags from, and null says so.
                CRawTiffHeader* sourceHeader = fSourceFile != nullptr && fSourceFile == fRawFile ? nullptr : fSourceFileRaw;
                if (!SaveCorrectedPixels(destination, encoded, encoded != nullptr ? uint32_t(fCompressedSize) : 0,
                                         sourceHeader, mode, progress)) {
                    DebugLog("CCameraData::RunAndSave(...), SaveCorrectedPixels");
                    result = kErrorOutOfMemory;
                }
            }
            if (fTimeFunc)
                fTimeSave = fTimeFunc() - fTimeSave;
            if (progress != nullptr)
                progress->SetFraction(1.0);
        }
    }

    // A destination made here is kept for the caller when it has none and no preview is
    // made from it later; else it goes.
    if (ownDestination != nullptr && fCorrectedPixels == nullptr && !fMakePreview && result == kVarOK) {
        fOwnedCorrected = std::move(ownDestination);
        // This is a plain pointer into fOwnedCorrected and is valid for as long as that keeps the
        // buffer.
        fCorrectedPixels = fOwnedCorrected.get();
        fDestSize = size;
    }
    if (decoderTask != nullptr) {
        // After a failed run the decoder may still be writing into the raw buffer. Its work reply
        // is awaited first, then the thread is stopped, and the decoder and the buffer go last.
        if (!decoderDone) {
            CThreadMessage reply;
            while (decoderTask->GetReply(reply, true) && reply.GetType() != CThreadMessage::kWork) {
            }
        }
        decoderTask->StopThread();
        decoderTask.reset();
    }
    decoder.reset();
    // Frees the samples decoded or copied for this run. Samples used in place belong to the source
    // buffer and are left alone.
    if (ownsRaw)
        fRawPixels.reset();

    if (fTimeFunc) {
        char text[200];
        const uint32_t now = fTimeFunc();
        std::snprintf(text, sizeof text, " JRC=%.3f(%.3f %.3f %.3f) SC=%.3f(%.3f %.3f) %.3fs", fTimeRun / 1000.0,
                      fTimeCorrect / 1000.0, fTimeDecode / 1000.0, fTimeRead / 1000.0, fTimeSave / 1000.0,
                      fTimeStitchPreview / 1000.0, fTimeStore / 1000.0, (now - startTime) / 1000.0);
        timingLine += text;
        if (IsDebugKeySet("capturetiming"))
            DebugLog("%s", timingLine.c_str());
    }
    // Takes the run's servers away from the engine again, so that it does not hand work to them
    // after the run.
    if (engineWorkers)
        fConversion->SetWorkerTask(nullptr, nullptr, 0);
    // Clears the progress of the work ahead. Left in place, it would make the next run skip its
    // first pixels and its black block.
    fPreRunDecoded = -1;
    fPreRunPos = -1;
    return result;
}

}  // namespace CameraControl
