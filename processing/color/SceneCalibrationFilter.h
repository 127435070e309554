#pragma once
// CSceneCalibrationFilter: the "SceneCalibration" stage. It applies a scene (custom-white)
// calibration to the 16-bit image passing through the chain: the flat-field gains of its
// custom white and, for the tile-grid variant, the seamless correction across the sensor's
// read-out seams. The stage owns copies of the custom white and of the raw file's small
// custom-white data, so it does not depend on the settings it was built from. It changes
// pixel values only: no margins, no coordinate transforms.

#include "core/foundation/Geometry.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CCustomWhite;
class CCustomWhiteValues;
struct sCwSmlData;

class CSceneCalibrationFilter : public CImageFilter {
public:
    /// The stage's values; the custom white and the small data are copied, not kept.
    struct sParams {
        const CCustomWhiteValues* customWhite = nullptr;  // a CCustomWhite or none
        const sCwSmlData* smallData = nullptr;
        int32_t strength = 100;  // percent
        int32_t sensorType = 0;
        int32_t shotCount = 1;
        int32_t componentCount = 1;
        int32_t orientation = 0;  // degrees
        int32_t blackLevel = 0;
        bool preview = false;  // the preview correction instead of the full one
        bool videoGeometry = false;
        CXPoint topLeft;  // Bayer phase of the first pixel
        int32_t rawWidth = 0;
        int32_t rawHeight = 0;
        bool mixGreens = false;
    };

    /// The seamless offsets (X, Y) of the tile-grid variant for an orientation.
    static CXPoint DefaultSeamlessOffsets(int32_t orientation);

    CSceneCalibrationFilter(const sParams& params, CTaskQueues* progress);
    ~CSceneCalibrationFilter() override;

    /// Corrects the source in place (the requested rectangle, from its pixel (0, 0)) and
    /// hands it on, or copies it into the output when one is given. Without a custom white
    /// the image passes unchanged, logged.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

    /// The stage's own custom white (for inspection), or none.
    const CCustomWhite* GetCustomWhite() const { return fCustomWhite.get(); }
    const sCwSmlData* GetSmallData() const { return fSmallData.get(); }

private:
    std::unique_ptr<CCustomWhite> fCustomWhite;
    std::unique_ptr<sCwSmlData> fSmallData;
    int32_t fStrength;
    int32_t fSensorType;
    int32_t fShotCount;
    int32_t fComponentCount;
    int32_t fOrientation;
    int32_t fBlackLevel;
    bool fPreview;
    CXPoint fTopLeft;
    bool fMixGreens;
};

/// Registers the "CSceneCalibrationFilter" stage constructor with the stage table.
void RegisterSceneCalibrationStage();
