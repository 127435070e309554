#pragma once
// sPreviewHolder: what the raw image buffer renders a capture's instant preview from. The
// camera fills it from a capture's picture header, its preview planes and the calibration's
// preview tables; a caller that passes its own holder renders (and releases) it later.
//
// The planes and the calibration's tables are borrowed: they must outlive the render. The
// header is shared with the capture it came from; the tone table belongs to the holder.

#include "camera/control/CaptureHeader.h"

#include <cstdint>
#include <memory>
#include <vector>

struct sPreviewHolder {
    /// The capture's header record, released once the preview is rendered.
    std::shared_ptr<const sCaptureHeader> header;
    /// Handed to the raw image buffer's render: 1 previews of fetched captures, 0 a host
    /// capture's header preview.
    int32_t mode = 0;
    /// The two preview planes (16-bit RGB; 8-bit previews hold bytes at the start) and their
    /// sizes in 16-bit values.
    const uint16_t* planes[2] = {nullptr, nullptr};
    size_t planeValues[2] = {0, 0};
    bool moreFollow = false;
    /// The calibration's preview gain pair, 0x8000 = 1.0.
    uint16_t previewGains[2] = {0x8000, 0x8000};
    /// The calibration's preview correction table and flat-field map (borrowed; null when
    /// the calibration has none) with their sizes in 16-bit values.
    const int16_t* correctionTable = nullptr;
    size_t correctionValues = 0;
    const int16_t* flatFieldMap = nullptr;
    size_t flatFieldValues = 0;
    /// The tone table of 8-bit and compressed previews, when the calibration made one; it
    /// takes the place of the second plane.
    std::vector<uint16_t> toneTable;
    double channelGains[3] = {1.0, 1.0, 1.0};
    double whiteBalance[3] = {1.0, 1.0, 1.0};

    /// Back to the state before a fill: no header, no planes, no tables, unit gains.
    void Reset() { *this = sPreviewHolder{}; }
};
