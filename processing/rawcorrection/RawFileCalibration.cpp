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
// image in a second one, with a destination the size of the image. The engine takes one
// stream, black rows first, into a buffer that holds all of it: it measures a black block
// it knows of and drops it, but it takes black rows it does not measure (while it crops
// and corrects the black level line by line) as incoming lines ahead of the image. So the
// black rows are kept until the image arrives, both go to the engine as one image into a
// buffer of the stream's length, and only a complete image of the destination's size is copied out:
// a refused or incomplete correction leaves the destination as it was.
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
            // Kept until the image arrives: the caller may hand the image over on its own.
            black_.assign(source, source + count);
            return true;
        }
        const sQFCalibrationHeader* header = engine_->GetHeader();
        if (header == nullptr)
            return Refuse("no calibration header", count);
        const uint64_t pixels = uint64_t(header->fRawWidth) * header->fRawHeight;
        if (destination == nullptr || pixels == 0 || pixels != destinationCount)
            return Refuse("the calibration's image does not match the destination", destinationCount);
        const uint64_t total = uint64_t(black_.size()) + count;
        if (total > uint64_t(INT32_MAX))
            return Refuse("more samples than one image holds", total);
        // The engine reads the black block it measures from the first samples it is given.
        CRawCorrection& state = engine_->GetRawCorrection();
        const uint64_t block = uint64_t(state.GetBlackBlockWidth()) * uint64_t(state.GetBlackBlockHeight());
        if (block > (black_.empty() ? count : black_.size()))
            return Refuse("fewer black samples than the black block", black_.empty() ? count : black_.size());

        // The black rows open the stream and the image follows them, both into a buffer of
        // the stream's length.
        std::vector<uint16_t> work(std::max<uint64_t>(total, pixels));
        const bool split = mode != 0;
        int32_t lines = RawCorrection::CQubrixQFCalibration::kImageError;
        if (black_.empty()) {
            lines = engine_->CorrectImage(source, count, 0, 0, true, work.data(), work.size(), split);
        } else {
            lines = engine_->CorrectImage(black_.data(), black_.size(), 0, 0, true, work.data(), work.size(), split);
            if (lines != RawCorrection::CQubrixQFCalibration::kImageError)
                lines = engine_->CorrectImage(source, count, 0, 0, false, work.data(), work.size(), split);
        }
        black_.clear();
        if (lines < int32_t(header->fRawHeight)) {
            DebugLog("Error! CRawFileQFCalibration::CorrectImage() the correction finished %d of %u lines", lines,
                     unsigned(header->fRawHeight));
            return false;
        }
        std::copy(work.begin(), work.begin() + int64_t(pixels), destination);
        return true;
    }

private:
    bool Refuse(const char* why, uint64_t count)
    {
        DebugLog("Error! CRawFileQFCalibration::CorrectImage() %s (%llu samples)", why, (unsigned long long)count);
        black_.clear();
        return false;
    }

    std::unique_ptr<RawCorrection::CQubrixQFCalibration> engine_;
    // The black rows of the image to come.
    std::vector<uint16_t> black_;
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
