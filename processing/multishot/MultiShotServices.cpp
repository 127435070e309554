// The services this folder registers: the Bayer extractor of the raw file layer and the
// capture manager's multi-shot merge, which feeds the shots of a group capture to a
// CMultiShot and hands the last shot's results to the camera.
#include "processing/multishot/MultiShot.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/RawDataServices.h"

#include <algorithm>
#include <limits>

namespace {

// What a finished sequence leaves for the raw buffer's record: the shot levels (entries 1
// to 16), the bad green count and the bad-pixel threshold factor.
CameraControl::sMultiShotSummary ShotSummary(const ::CMultiShot& merge)
{
    CameraControl::sMultiShotSummary summary;
    for (int32_t s = 1; s <= 16; ++s)
        for (int32_t ch = 0; ch < 3; ++ch)
            summary.levels[s - 1][ch] = merge.fShotLevels[s][ch];
    summary.badPixels = uint32_t(std::max(merge.GetBadGreenCount(), 0));
    summary.badPixelDivisor = uint32_t(std::max(merge.fMaxBadPixelThrFactor, 0));
    return summary;
}

// The last shot's results for the camera: its bad-column list, its level list and the
// multi-channel image of the merged shots. False when the record holds no image (a shot
// before the last).
bool TakeRecordResults(sShotRecord& record, std::vector<uint32_t>& list, std::vector<int16_t>& offsets,
                       std::unique_ptr<CGenImage>& image, bool& imageFlag)
{
    if (!record.hasImage)
        return false;
    list = record.badColumns;
    // The camera keeps the level list in 16-bit values: the levels are at most 32000 and the
    // offsets within the sample range's darkest part.
    offsets.clear();
    for (int32_t value : record.hsList)
        offsets.push_back(int16_t(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(),
                                                      std::numeric_limits<int16_t>::max())));
    image = std::move(record.image);
    imageFlag = record.hasImage;
    record.hasImage = false;
    return true;
}

class CCaptureMultiShot final : public CameraControl::CMultiShot {
public:
    explicit CCaptureMultiShot(int32_t type) : fMerge(type, true, false) {}

    void SetPixelPositions(const int8_t* xs, const int8_t* ys, int32_t count) override
    {
        fMerge.SetPixelPositions(xs, ys, int16_t(std::clamp<int32_t>(count, 0, 16)));
    }
    void AdjustPositionList(int8_t* xs, int8_t* ys, int32_t count) override
    {
        if (count >= 14)
            fMerge.AdjustPositionList(xs, ys);
    }
    bool AddShot(const CameraControl::sMultiShotRecord& shot, CProgress* progress, int32_t mode) override
    {
        fRecord = sShotRecord();
        fRecord.raw = shot.buffer;
        fRecord.calibration = shot.calibration;
        if (!fMerge.AddShotFromCapture(fRecord, progress, mode))
            return false;
        fComplete = fComplete || fRecord.hasImage;
        return true;
    }
    /// The capture manager copies it into the raw buffer once the group is merged.
    bool GetShotSummary(CameraControl::sMultiShotSummary& summary) const override
    {
        if (!fComplete)
            return false;
        summary = ShotSummary(fMerge);
        return true;
    }
    bool TakeResults(std::vector<uint32_t>& list, std::vector<int16_t>& offsets, std::unique_ptr<CGenImage>& image,
                     bool& imageFlag) override
    {
        return TakeRecordResults(fRecord, list, offsets, image, imageFlag);
    }

private:
    ::CMultiShot fMerge;
    sShotRecord fRecord;
    // The last shot is in: the merge's summary is final.
    bool fComplete = false;
};

// The camera object's shot sequence: the shots merged into the capture's RGB buffer (four
// shots, where the merged image has the shot's size) and into the multi-channel image, which
// the camera takes after the last shot with the level and bad-column lists; the shot levels
// and the bad green count go into the raw buffer's record after the last shot.
class CSequenceShotMerge final : public CameraControl::IShotMerge {
public:
    explicit CSequenceShotMerge(int32_t type) : fMerge(type, true, false) {}

    bool HasBuffers() const override { return fHasBuffers; }
    void SetBuffers(uint16_t* buffer, int32_t width, int32_t height) override
    {
        fHasBuffers = true;
        // The buffer holds three samples per sensor pixel: only a merge of the sensor's own
        // size fits it. Larger merges keep to the multi-channel image.
        if (buffer == nullptr || width <= 0 || height <= 0 || fMerge.fScale != 1) {
            if (fMerge.fScale != 1)
                DebugLog("CSequenceShotMerge::SetBuffers() type %d merges into the multi-channel image only",
                         int(fMerge.fCaptureType));
            return;
        }
        std::fill(buffer, buffer + size_t(width) * size_t(height) * 3, ::CMultiShot::kEmpty);
        fMerge.SetBuffer(buffer, 3 * width, width, height);
    }
    void SetPositions(const std::vector<int16_t>& positions) override
    {
        int8_t xs[16] = {}, ys[16] = {};
        const size_t count = std::min<size_t>(positions.size() / 2, 16);
        for (size_t i = 0; i < count; ++i) {
            xs[i] = int8_t(std::clamp<int16_t>(positions[2 * i], -128, 127));
            ys[i] = int8_t(std::clamp<int16_t>(positions[2 * i + 1], -128, 127));
        }
        fMerge.SetPixelPositions(xs, ys, int16_t(count));
    }
    int32_t AddShot(CRawImageBuffer& buffer, bool classicLink, int32_t count) override
    {
        static_cast<void>(classicLink);
        fRecord = sShotRecord();
        fRecord.raw = &buffer;
        if (!fMerge.AddShotFromCapture(fRecord, nullptr, count))
            return -1;
        if (fRecord.hasImage) {
            ShotSummary(fMerge).ApplyTo(buffer);
            // The merged image: the multi-channel set at the shot's size, developed at the
            // merge's scale.
            if (fRecord.image != nullptr)
                fOutputSize = CXPoint(fRecord.image->fWidth * fMerge.fScale, fRecord.image->fHeight * fMerge.fScale);
        }
        return 0;
    }
    bool GetOutputSize(int32_t& width, int32_t& height) const override
    {
        if (fOutputSize.x <= 0 || fOutputSize.y <= 0)
            return false;
        width = fOutputSize.x;
        height = fOutputSize.y;
        return true;
    }
    /// The merged data stay in the capture's buffer and raw record: no stream.
    std::unique_ptr<CStream> TakeOutput() override { return nullptr; }
    bool TakeResults(std::vector<uint32_t>& list, std::vector<int16_t>& offsets, std::unique_ptr<CGenImage>& image,
                     bool& imageFlag) override
    {
        return TakeRecordResults(fRecord, list, offsets, image, imageFlag);
    }

private:
    ::CMultiShot fMerge;
    sShotRecord fRecord;
    bool fHasBuffers = false;
    CXPoint fOutputSize{0, 0};
};

}  // namespace

void RegisterMultiShotServices()
{
    SetBayerExtractor([](const uint16_t* buffer, int32_t width, int32_t height, int32_t components, int32_t shot) {
        std::unique_ptr<uint16_t[]> plane;
        if (components == 1 || buffer == nullptr)
            return plane;
        bool fresh = false;
        plane.reset(CMultiShot::ExtractBayerImage(const_cast<uint16_t*>(buffer), width, height, components, 0, 0, shot,
                                                  &fresh));
        return plane;
    });
    CameraControl::SetMultiShotMaker([](int32_t type, int32_t, CTaskManager*) -> std::unique_ptr<CameraControl::CMultiShot> {
        if (type != 1 && type != 2 && type != 7) {
            DebugLog("Error! the multi-shot merge has no capture type %d", int(type));
            return nullptr;
        }
        return std::make_unique<CCaptureMultiShot>(type);
    });
    CameraControl::SetShotMergeMaker([](int32_t type, int32_t) -> std::unique_ptr<CameraControl::IShotMerge> {
        if (type != 1 && type != 2 && type != 7) {
            DebugLog("Error! the multi-shot merge has no capture type %d", int(type));
            return nullptr;
        }
        return std::make_unique<CSequenceShotMerge>(type);
    });
}
