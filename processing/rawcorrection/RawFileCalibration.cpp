#include "processing/rawcorrection/RawFileCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/RawDataServices.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// The raw file layer hands over the black rows read above the image in one call and the
// image after it, whole or in blocks in row order, with the image as destination. The
// engine takes one stream, black rows first, into a buffer that holds all of it: it
// measures a black block it knows of and drops it, but it takes black rows it does not
// measure (while it crops and corrects the black level line by line) as incoming lines
// ahead of the image. So the black rows are kept until the image begins, the stream goes
// into a buffer of its own, and the lines the engine has finished are copied to their
// place in the destination. A block refused at its start leaves the destination as it was.
class CRawFileQFCalibration : public CQubrixQFCalibration {
public:
    explicit CRawFileQFCalibration(std::unique_ptr<RawCorrection::CQubrixQFCalibration> engine)
        : engine_(std::move(engine))
    {
    }

    void SetTopBlackSize(CXPoint size) override
    {
        // The black block the engine measures at the image start: width x height samples.
        if (size.x > 0 && size.y > 0 && int64_t(size.x) * size.y <= INT32_MAX)
            engine_->GetRawCorrection().SetBlackBlock(size.x, size.y);
        else
            engine_->GetRawCorrection().SetBlackBlock(0, 0);
    }

    // The engine has no colour gains of its own: the imprint is not needed for the samples.
    void SetColorGains(const uint8_t imprint[64]) override { static_cast<void>(imprint); }

    bool CorrectImage(const uint16_t* source, uint64_t count, bool blackData, uint16_t* destination,
                      uint64_t destinationCount, int32_t mode) override
    {
        if (count > 0 && source == nullptr)
            return Refuse("samples without a source", count);
        if (blackData) {
            // A new image: its black rows wait for its first block.
            EndImage();
            black_.assign(source, source + count);
            return true;
        }
        const sQFCalibrationHeader* header = engine_->GetHeader();
        if (header == nullptr)
            return Refuse("no calibration header", count);
        const uint64_t pixels = uint64_t(header->fRawWidth) * header->fRawHeight;
        if (destination == nullptr || pixels == 0 || pixels != destinationCount)
            return Refuse("the calibration's image does not match the destination", destinationCount);
        const bool split = mode != 0;
        if (work_.empty()) {
            // The engine reads the black block it measures from the first samples it gets.
            CRawCorrection& state = engine_->GetRawCorrection();
            const uint64_t block = uint64_t(state.GetBlackBlockWidth()) * uint64_t(state.GetBlackBlockHeight());
            if (block > (black_.empty() ? count : black_.size()))
                return Refuse("fewer black samples than the black block", black_.empty() ? count : black_.size());
            const uint64_t room = uint64_t(black_.size()) + pixels;
            if (room > uint64_t(INT32_MAX))
                return Refuse("more samples than one image holds", room);
            work_.assign(room, 0);
            if (!black_.empty()) {
                const int32_t started =
                    engine_->CorrectImage(black_.data(), black_.size(), 0, 0, true, work_.data(), work_.size(), split);
                black_.clear();
                if (started == RawCorrection::CQubrixQFCalibration::kImageError)
                    return Refuse("the black rows were refused", 0);
                lines_ = engine_->CorrectImage(source, count, 0, 0, false, work_.data(), work_.size(), split);
            } else {
                lines_ = engine_->CorrectImage(source, count, 0, 0, true, work_.data(), work_.size(), split);
            }
        } else {
            lines_ = engine_->CorrectImage(source, count, 0, 0, false, work_.data(), work_.size(), split);
        }
        fed_ += count;
        if (lines_ == RawCorrection::CQubrixQFCalibration::kImageError)
            return Refuse("the engine ended the image", count);
        const int32_t H = header->fRawHeight, W = header->fRawWidth;
        const int32_t finished = std::clamp(lines_, 0, H);
        // The whole image has arrived but the engine did not finish it: nothing more of it
        // is copied out.
        if (fed_ >= pixels && finished < H)
            return Refuse("the correction did not finish the image", fed_);
        // Finished lines go to their place in the image.
        if (finished > copied_) {
            std::copy(work_.begin() + int64_t(copied_) * W, work_.begin() + int64_t(finished) * W,
                      destination + int64_t(copied_) * W);
            copied_ = finished;
        }
        if (copied_ >= H)
            EndImage();
        return true;
    }

private:
    void EndImage()
    {
        black_.clear();
        work_.clear();
        work_.shrink_to_fit();
        fed_ = 0;
        copied_ = 0;
        lines_ = 0;
    }

    bool Refuse(const char* why, uint64_t count)
    {
        DebugLog("Error! CRawFileQFCalibration::CorrectImage() %s (%llu samples)", why, (unsigned long long)count);
        EndImage();
        return false;
    }

    std::unique_ptr<RawCorrection::CQubrixQFCalibration> engine_;
    // The image being corrected: its black rows until its first block, the engine's buffer,
    // the image samples given, the lines copied out and the engine's last result.
    std::vector<uint16_t> black_;
    std::vector<uint16_t> work_;
    uint64_t fed_ = 0;
    int32_t copied_ = 0;
    int32_t lines_ = 0;
};

}  // namespace

std::unique_ptr<CQubrixQFCalibration> NewRawFileQFCalibration(CStream& source, uint32_t byteCount, uint64_t flags,
                                                              int32_t blackLevel)
{
    // The block is little-endian whatever the byte order of the file that carries it.
    const bool swap = source.GetSwap();
    source.SetSwap(false);
    auto engine = std::make_unique<RawCorrection::CQubrixQFCalibration>(source, byteCount, flags, nullptr, blackLevel);
    source.SetSwap(swap);
    if (engine->GetHeader() == nullptr) {
        DebugLog("Error! NewRawFileQFCalibration() %u bytes of calibration data hold no usable header", byteCount);
        return nullptr;
    }
    return std::make_unique<CRawFileQFCalibration>(std::move(engine));
}
