/*
 * Feeds an image to the calibration engine, black rows first, and delivers the corrected lines to
 * the caller's image. The first block picks the buffer: the caller's image itself, or work_ with
 * room for black rows and image, from which finished lines are copied out. After that an empty
 * work_ is what marks correction in place. Failures in Correct go through Refuse, which resets the
 * state with EndImage and remembers whether an image was already under way.
 */
#include "processing/rawcorrection/CorrectionStream.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <climits>

namespace RawCorrection {

void CCorrectionStream::SetTopBlackSize(CXPoint size)
{
    CRawCorrection& state = engine_.GetRawCorrection();
    // The product is taken in 64 bits because 65536 x 65536 would overflow 32.
    if (size.x > 0 && size.y > 0 && int64_t(size.x) * size.y <= INT32_MAX)
        state.SetBlackBlock(size.x, size.y);
    else
        state.SetBlackBlock(0, 0);
}

bool CCorrectionStream::HoldBlackRows(const uint16_t* source, uint64_t count)
{
    // Must come before the assignment below, since it empties black_; it also lifts the refusal
    // left by an image that was ended part way.
    EndImage();
    if (count > 0 && source == nullptr) {
        Refuse("black rows without a source", count);
        return false;
    }
    black_.assign(source, source + count);
    return true;
}

int32_t CCorrectionStream::Correct(const uint16_t* source, uint64_t count, uint16_t* destination,
                                   uint64_t destinationCount, bool allowSplitSource)
{
    if (count > 0 && source == nullptr)
        return Refuse("samples without a source", count);
    const sQFCalibrationHeader* header = engine_.GetHeader();
    if (header == nullptr)
        return Refuse("no calibration header", count);
    const uint64_t pixels = uint64_t(header->fRawWidth) * header->fRawHeight;
    // In place the caller's image must hold the calibration's; else it must be that image.
    if (destination == nullptr || pixels == 0 || destinationCount < pixels || (!inPlace_ && destinationCount != pixels))
        return Refuse("the calibration's image does not match the destination", destinationCount);
    // Refuse keeps failed_ set here, so further blocks are turned away too until EndImage or
    // HoldBlackRows.
    if (failed_)
        return Refuse("the image was ended before", count);
    if (!started_) {
        // The engine reads the black block it measures from the first samples it gets.
        CRawCorrection& state = engine_.GetRawCorrection();
        const uint64_t block = uint64_t(state.GetBlackBlockWidth()) * uint64_t(state.GetBlackBlockHeight());
        const uint64_t first = black_.empty() ? count : black_.size();
        // The block must lie wholly in the first samples handed over: a 100 x 4 block needs 400,
        // so 300 held black samples are refused even if the image follows. As started_ is still
        // false, the next block may begin a new image.
        if (block > first)
            return Refuse("fewer black samples than the black block", first);
        started_ = true;
        if (black_.empty() && inPlace_) {
            lines_ = engine_.CorrectImage(source, count, 0, 0, true, destination, destinationCount, allowSplitSource);
        } else {
            const uint64_t room = uint64_t(black_.size()) + pixels;
            if (room > uint64_t(INT32_MAX))
                return Refuse("more samples than one image holds", room);
            work_.assign(room, 0);
            if (!black_.empty()) {
                // The flag is true for the first call of an image and false for later ones, so the
                // image samples below continue the stream the black rows began.
                const int32_t begun = engine_.CorrectImage(black_.data(), black_.size(), 0, 0, true, work_.data(),
                                                           work_.size(), allowSplitSource);
                black_.clear();
                if (begun == CQubrixQFCalibration::kImageError)
                    return Refuse("the black rows were refused", 0);
                lines_ = engine_.CorrectImage(source, count, 0, 0, false, work_.data(), work_.size(), allowSplitSource);
            } else {
                lines_ = engine_.CorrectImage(source, count, 0, 0, true, work_.data(), work_.size(), allowSplitSource);
            }
        }
    } else if (work_.empty()) {
        lines_ = engine_.CorrectImage(source, count, 0, 0, false, destination, destinationCount, allowSplitSource);
    } else {
        lines_ = engine_.CorrectImage(source, count, 0, 0, false, work_.data(), work_.size(), allowSplitSource);
    }
    // Black rows are not counted, because fed_ is compared with the pixels of the image alone.
    fed_ += count;
    if (lines_ == CQubrixQFCalibration::kImageError)
        return Refuse("the engine ended the image", count);
    const int32_t H = header->fRawHeight, W = header->fRawWidth;
    // Keeps the copy below within both buffers. In place, started_ stays set even after the last
    // line, so the caller separates images with EndImage or HoldBlackRows.
    const int32_t finished = std::clamp(lines_, 0, H);
    // Corrected in place, the lines are where they belong.
    if (work_.empty())
        return finished;
    // The whole image has arrived but the engine did not finish it: nothing more of it is
    // copied out.
    if (fed_ >= pixels && finished < H)
        return Refuse("the correction did not finish the image", fed_);
    if (finished > copied_) {
        // Copies just the new lines: with 10 copied, 25 finished and a width of 100, samples 1000
        // to 2499. The destination must therefore be the same for every block of an image.
        std::copy(work_.begin() + int64_t(copied_) * W, work_.begin() + int64_t(finished) * W,
                  destination + int64_t(copied_) * W);
        copied_ = finished;
    }
    // Frees the buffer and resets lines_, which is why the local value is returned.
    if (copied_ >= H)
        EndImage();
    return finished;
}

CCorrectionStream::~CCorrectionStream()
{
    // Runs before the members are destroyed, so work_ still exists while the engine lets go of it.
    engine_.ReleaseBuffer();
}

void CCorrectionStream::EndImage()
{
    // The engine's worker may still hold lines of the buffer about to go.
    engine_.ReleaseBuffer();
    failed_ = false;
    black_.clear();
    work_.clear();
    work_.shrink_to_fit();
    started_ = false;
    fed_ = 0;
    copied_ = 0;
    lines_ = 0;
}

int32_t CCorrectionStream::Refuse(const char* why, uint64_t count)
{
    DebugLog("Error! %s::CorrectImage() %s (%llu samples)", owner_, why, (unsigned long long)count);
    // An image ended part way refuses its later blocks: they would begin another image.
    const bool partWay = started_ || failed_;
    // EndImage clears started_ and failed_, so partWay is taken before it and stored after it.
    EndImage();
    failed_ = partWay;
    return CQubrixQFCalibration::kImageError;
}

}  // namespace RawCorrection
