#include "processing/rawcorrection/RawFileCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/RawDataServices.h"
#include "processing/rawcorrection/CorrectionStream.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

namespace {

// The raw file layer hands over the black rows read above the image in one call and the
// image after it, whole or in blocks in row order, with the image as destination: the
// correction stream lays them out as the engine takes them.
class CRawFileQFCalibration : public CQubrixQFCalibration {
public:
    explicit CRawFileQFCalibration(std::unique_ptr<RawCorrection::CQubrixQFCalibration> engine)
        : engine_(std::move(engine)), stream_(*engine_, "CRawFileQFCalibration", false)
    {
    }

    void SetTopBlackSize(CXPoint size) override { stream_.SetTopBlackSize(size); }

    // The engine has no colour gains of its own: the imprint is not needed for the samples.
    void SetColorGains(const uint8_t imprint[64]) override { static_cast<void>(imprint); }

    bool CorrectImage(const uint16_t* source, uint64_t count, bool blackData, uint16_t* destination,
                      uint64_t destinationCount, int32_t mode) override
    {
        // Black rows begin a new image.
        if (blackData)
            return stream_.HoldBlackRows(source, count);
        return stream_.Correct(source, count, destination, destinationCount, mode != 0) !=
               RawCorrection::CQubrixQFCalibration::kImageError;
    }

private:
    std::unique_ptr<RawCorrection::CQubrixQFCalibration> engine_;
    RawCorrection::CCorrectionStream stream_;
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
