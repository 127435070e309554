#pragma once
// sPictureHeader: the flat summary of one capture that the capture picture header reader
// (CKeltraPicture) fills from the TIFF tags of a capture: geometry of the image and its
// preview, exposure, date, white balance and colour matrix, sensor and back identification,
// the multi-shot layout and the places of the data blocks. "MN n" below is tag n of the
// maker-note directory.

#include <cstdint>

struct sPictureHeader {
    int32_t sharpnessCode = 0;    // 2 normal, 3 soft, 1 hard
    int32_t saturationCode = 0;   // MN 16, or the Exif Saturation mapped like sharpness
    int32_t contrastCode = 0;
    uint8_t compressionMaker = 0;  // MN 1
    uint8_t resolutionMaker = 0;   // MN 2
    int16_t iso = 0;
    bool moireFlag = false;        // MN 3 non-zero
    /// MN 5: a colour temperature in kelvin, or 0xA000 with a white-balance preset code.
    uint16_t lightCode = 0;
    uint32_t colorTemperature = 0;  // kelvin; the record's own default only
    int16_t manualColorTemperature = 0;  // MN 6
    /// The exposure time as a fraction with 16-bit terms (0/0 when unknown).
    int16_t exposureNumerator = 0;
    uint16_t exposureDenominator = 0;
    int16_t fNumberTimes10 = 0;
    uint32_t focalLength = 0;  // packed rational, numerator << 16 | denominator
    int16_t ev10Maker = 0;     // MN 7
    int16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint8_t meteringMode = 0;
    uint8_t autoLensMaker = 0;  // MN 8
    uint8_t profileMaker = 0;   // MN 10
    uint16_t width = 0, height = 0;  // the full-resolution image
    uint8_t shotMode = 0;            // MN 30; 16 and 18 8-bit previews, 20 a compressed one
    uint16_t previewWidth = 0, previewHeight = 0;
    int16_t rotation = 0;  // degrees
    int16_t cropLeft = 0, cropTop = 0, cropRight = 0, cropBottom = 0;
    uint32_t cameraModelCode = 0;  // body code, 99 when not recognised
    int32_t imageIdHigh = 0, imageIdLow = 0;
    int32_t sensorTemperature = 0;  // the seventh value of MN 15: degrees x 256
    double whiteBalanceGains[3] = {0, 0, 0};
    double colorMatrix[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    double whiteScale = 0;
    uint32_t sensorType = 0;  // MN 17
    uint32_t backType = 0;    // MN 18
    uint64_t rawCorrection = 0;  // MN 19, first value low, second high
    int32_t fNumberPacked = 0;   // packed rational
    uint8_t imprint[40] = {};    // MN 23 followed by MN 24
    bool imprintValid = false;
    uint32_t firstStripByteCount = 0;
    int16_t blackLevel = 0;
    int16_t topBlackSize[2] = {0, 0};             // MN 27: larger half, smaller half
    uint16_t extraPreviewDarkSize[2] = {0, 0};    // MN 29
    uint32_t exposureTiming[6] = {0, 0, 0, 0, 0, 0};  // MN 15 values 1 to 6 (exposure in ms first)
    bool lossless = false;          // full-resolution Compression 7
    bool compression65123 = false;  // full-resolution Compression 65123
    uint8_t approvalLevel = 0;      // MN 20
    uint32_t irFilter = 0;          // MN 22
    int32_t previewId = 0;          // MN 43
    uint32_t makerNoteValue74 = 0;  // MN 74, 255 when missing
    uint16_t shotCount = 0;         // MN 33
    uint16_t shotPositions[36] = {};
    uint32_t bitsPerSample = 0;
    int32_t rawOffset = 0, previewOffset = 0;  // first StripOffsets
    uint32_t correctionData[2] = {0, 0};       // MN 25: value field (offset), count
    int32_t topBlackData[2] = {0, 0};          // MN 26: value field (offset), count
    int32_t extraPreviewDarkData[2] = {0, 0};  // MN 28: offset, length in bytes
    uint32_t headerSize = 0;
    int16_t rotationCopy = 0;
    bool read = false;            // set once the header is filled
    bool rawPhotometric = false;  // full-resolution PhotometricInterpretation is not RGB
};
