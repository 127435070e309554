// Clarity maps of the current and compare image: the fill-light map built from the image's
// low-resolution RGB, with highlight recovery and the white balance applied first so that the
// map sees the tones the render will have.

#include "capture/CaptureFlow.h"

#include "core/foundation/DebugManager.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/tone/fill_light/FillLight.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <algorithm>
#include <new>
#include <vector>

// Turns preview pixels of the current or compare image into a clarity map. ClarityMapFor takes the
// pixels from the raw preview cache, fills that cache on a miss and falls back on the caller's RGB
// if the filling fails. It hands a private buffer to BuildClarifyMap, which may balance it in
// place, so the pixels passed there must be writable and are changed afterwards. A finished map is
// kept in fCompareClarifyMap or fCurrentClarifyMap; a failure returns null and leaves the kept map
// as it was.
std::shared_ptr<CClarifyMap> CCaptureFlow::BuildClarifyMap(sClarityMapKey key, uint16_t* rgb, int32_t width,
                                                           int32_t height, const CAdjustmentLayerList* layers)
{
    if (rgb == nullptr || width < 1 || height < 1)
        return nullptr;
    // Recovery runs even at amount 0 unless the debug key "NoForcehrActive" is set. With that key,
    // no clarity layer and no recovery amount, the buffer stays unbalanced and key.fGains reach
    // CreateClarifyMap as they came.
    const bool layersUseClarity = layers != nullptr && !layers->IsUnused(kClarityLayerParameter);
    if (layersUseClarity || key.fHighlightRecovery > 0 || !IsDebugKeySet("NoForcehrActive")) {
        const double sensitivity = IsDebugKeySet("HRNosensitivityGain") ? 1.0 : key.fSensitivityGain;
        // The RGB pass of this recoverer takes no black level: "HrBayer" only matters to
        // recoveries of mosaics.
        CHighlightRecoverer recoverer(key.fGains, key.fHighlightRecovery, 0xFFFF, IsDebugKeySet("HrNoCurvegain"),
                                      true, key.fIsoGain, sensitivity, key.fEV, true, 0, false, false);
        if (layersUseClarity) {
            // The mask is made at the buffer's own size, so each pixel has its weight. The layer
            // amount is a percentage: 40 gives a strength of 0.4, where the branch without layers
            // uses 1.0.
            const std::vector<int16_t> mask = layers->CreateParameterMask16(kClarityLayerParameter, width, height,
                                                                            CXRect(0, 0, width, height));
            recoverer.ApplyHighLightRecovery2RgbImage(width, height, rgb, true,
                                                      layers->GetParameterAmount(kClarityLayerParameter) / 100.0,
                                                      mask);
        } else {
            recoverer.ApplyHighLightRecovery2RgbImage(width, height, rgb, true, 1.0);
        }
        // The buffer is balanced now.
        key.fGains[0] = key.fGains[1] = key.fGains[2] = 1.0;
    }
    // White balance is applied in one place only: after the recovery the gains are 1.0 here, so a
    // gain of 2.0 does not act twice. `key` is a copy, which leaves the caller's gains unchanged.
    return CreateClarifyMap(rgb, width, height, CVector3(key.fGains[0], key.fGains[1], key.fGains[2]),
                            double(key.fShadowFill), double(key.fClarity));
}

std::shared_ptr<CClarifyMap> CCaptureFlow::ClarityMapFor(bool compare, const sClarityMapKey& key,
                                                         const CAdjustmentLayerList* layers, const uint16_t* rgb,
                                                         int32_t width, int32_t height)
{
    const CFileSpec spec = compare ? fCompareFile : fCurrentFile;
    std::shared_ptr<CClarifyMap> map;
    auto keep = [&](std::shared_ptr<CClarifyMap> built) {
        (compare ? fCompareClarifyMap : fCurrentClarifyMap) = built;
        return built;
    };
    // An empty vector reports a failed allocation; the callers test for it with empty() before
    // they use the data.
    auto newBuffer = [](uint32_t w, uint32_t h) {
        std::vector<uint16_t> buffer;
        try {
            buffer.resize(size_t(w) * size_t(h) * 3);
        } catch (const std::bad_alloc&) {
            DebugLog("Error! CCaptureFlow::ClarityMapFor() no room for %ux%u pixels", w, h);
        }
        return buffer;
    };
    uint32_t cachedWidth = 0;
    uint32_t cachedHeight = 0;
    // The null buffer makes this a query for the size alone. A hit can still leave the size at 0 x
    // 0, which is handled below.
    bool present = !spec.GetFullPath().empty() &&
                   GetFromRawPreviewCache(spec, cachedWidth, cachedHeight, nullptr, 0, nullptr, compare);
    if (!present && !spec.GetFullPath().empty()) {
        present = FillRawPreviewCache(spec, compare);
        if (!present && rgb != nullptr && width >= 1 && height >= 1) {
            // The caller's pixels are const and BuildClarifyMap writes into its input, so it works
            // on a copy.
            std::vector<uint16_t> copy = newBuffer(uint32_t(width), uint32_t(height));
            if (!copy.empty()) {
                std::copy(rgb, rgb + copy.size(), copy.begin());
                if ((map = BuildClarifyMap(key, copy.data(), width, height, layers)) != nullptr)
                    return keep(map);
            }
        }
        if (present)
            GetFromRawPreviewCache(spec, cachedWidth, cachedHeight, nullptr, 0, nullptr, compare);
    }
    if (present) {
        // Without a size from the cache, the stored preview size of the file is used to allocate
        // the buffer; the read below must then return exactly that size.
        if (cachedWidth == 0 || cachedHeight == 0) {
            std::shared_ptr<CRawImageFile> file =
                fThumbnailHandler != nullptr ? fThumbnailHandler->GetRawImageFile(spec, false) : nullptr;
            int32_t w = 0;
            int32_t h = 0;
            if (file != nullptr && file->GetStoredPreviewSize(w, h) && w > 0 && h > 0) {
                cachedWidth = uint32_t(w);
                cachedHeight = uint32_t(h);
            }
        }
        if (cachedWidth != 0 && cachedHeight != 0) {
            std::vector<uint16_t> pixels = newBuffer(cachedWidth, cachedHeight);
            uint32_t w = cachedWidth;
            uint32_t h = cachedHeight;
            // A cached preview of another size than asked for is not read into the buffer.
            if (!pixels.empty() &&
                GetFromRawPreviewCache(spec, w, h, pixels.data(), pixels.size() * sizeof(uint16_t), nullptr,
                                       compare) &&
                w == cachedWidth && h == cachedHeight &&
                (map = BuildClarifyMap(key, pixels.data(), int32_t(w), int32_t(h), layers)) != nullptr)
                return keep(map);
        }
    }
    DebugLog("Failed to get ClarifyMap from FileSpec: %s width, height=%d,%d", spec.GetFullPath().c_str(),
             int32_t(cachedWidth), int32_t(cachedHeight));
    return nullptr;
}
