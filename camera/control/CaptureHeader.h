#pragma once
// sCaptureHeader: the capture fetcher's header record of one capture, shared between the
// fetcher, the capture buffer that receives the capture's data and the reader that takes it
// out. The picture header gives the image area; the decompressor's record gives the second
// area, whose 16-bit values precede the image in the data.

#include "core/codecs/TaskCaptureDecompressor.h"
#include "core/rawfile/PictureHeader.h"

#include <cstdint>
#include <memory>
#include <vector>

class CRawTiffIfd;

struct sCaptureHeader {
    sPictureHeader picture;
    /// The second area (width x height 16-bit values) as the decompressor reads it.
    sDecompressHeader decompress;
    /// The header bytes of the capture as the camera sent them.
    std::vector<uint8_t> data;
    /// The image area is one lossless JPEG stream behind the second area.
    bool compressed = false;
    bool hasPreview = false;
    uint32_t previewOffset = 0;  // within data
    uint32_t previewSize = 0;
    /// Two preview planes of 16-bit RGB.
    std::vector<uint16_t> previewPlanes[2];
    int32_t orientation = 0;
    std::shared_ptr<CRawTiffIfd> ifd;
    /// Set once a reader has used the header of its capture.
    bool headerUsed = false;
};
