// The services this folder registers: the Bayer extractor of the raw file layer and the
// capture manager's multi-shot merge, which feeds the shots of a group capture to a
// CMultiShot and hands the last shot's results to the camera.
#include "processing/multishot/MultiShot.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/rawfile/RawDataServices.h"

#include <algorithm>
#include <limits>

namespace {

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
        return fMerge.AddShotFromCapture(fRecord, progress, mode);
    }
    bool TakeResults(std::vector<uint32_t>& list, std::vector<int16_t>& offsets, std::unique_ptr<CGenImage>& image,
                     bool& imageFlag) override
    {
        if (!fRecord.hasImage)
            return false;
        list = fRecord.badColumns;
        // The camera keeps the level list in 16-bit values: the levels are at most 32000
        // and the offsets within the sample range's darkest part.
        offsets.clear();
        for (int32_t value : fRecord.hsList)
            offsets.push_back(int16_t(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(),
                                                          std::numeric_limits<int16_t>::max())));
        image = std::move(fRecord.image);
        imageFlag = fRecord.hasImage;
        fRecord.hasImage = false;
        return true;
    }

private:
    ::CMultiShot fMerge;
    sShotRecord fRecord;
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
}
