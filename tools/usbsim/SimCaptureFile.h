#pragma once
// The capture a simulated camera serves from its capture memory: a little-endian TIFF file as
// the maker's cameras send it, written here byte by byte with no code of the program's. IFD0
// is a 16-bit RGB preview with the camera's texts (Make, Model, software, date), a SubIFD
// holds the full-resolution CFA frame (16-bit samples, RGGB), the Exif IFD holds exposure,
// aperture, ISO and the image's unique id, and its maker note is an IFD with the capture's
// sensor, back and shot values. The frame's samples come last, so that everything before
// them is the capture's header and the samples are its data. A capture may carry the black
// rows the sensor reads above the image: they lie right before the frame, as one block that
// the maker note locates (tag 26, its bytes) and sizes (tag 27: height, width).

#include <cstdint>
#include <string>
#include <vector>

namespace usbsim {

struct SimCaptureInfo {
    std::string make = "Varnelholm";
    std::string model = "Simulated S1";
    std::string software = "Simulated camera 1.0";
    /// "YYYY:MM:DD HH:MM:SS".
    std::string dateTime = "2024:03:01 12:00:00";
    uint32_t width = 1200;
    uint32_t height = 800;
    uint32_t previewWidth = 150;
    uint32_t previewHeight = 100;
    /// Exposure time and f-number as numerator and denominator; the ISO speed.
    uint32_t exposure[2] = {1, 125};
    uint32_t fNumber[2] = {8, 1};
    uint32_t iso = 100;
    uint32_t focalLength[2] = {80, 1};
    uint16_t blackLevel = 256;
    uint16_t whiteLevel = 16383;
    uint16_t sensorType = 6;
    uint16_t backModel = 20;
    uint16_t irFilter = 105;
    /// Written into the low 32 bits of the unique id (32 hexadecimal digits).
    uint32_t imageId = 1;
    /// Black rows of the frame's width read above the image; 0: the capture has none.
    uint32_t topBlackRows = 0;
};

/// The default crop the raw SubIFD carries: origin (2, 4), and 4 x 6 pixels less than the
/// frame.
constexpr uint16_t kDefaultCropLeft = 2;
constexpr uint16_t kDefaultCropTop = 4;
constexpr uint16_t kDefaultCropShrinkX = 4;
constexpr uint16_t kDefaultCropShrinkY = 6;

/// The frame of capture `index`: width x height 16-bit samples in row order, below the
/// white level, different for every index.
std::vector<uint16_t> SimulatedFrame(const SimCaptureInfo& info, uint32_t index);

/// The top-black block of a capture: topBlackRows x width 16-bit samples near the black
/// level, in row order.
std::vector<uint16_t> SimulatedTopBlack(const SimCaptureInfo& info);

/// The whole capture: header (everything before the frame's samples, the top-black block
/// last when there is one) and the frame.
std::vector<uint8_t> MakeCaptureFile(const SimCaptureInfo& info, const std::vector<uint16_t>& frame);

/// The byte offset of the frame's samples in MakeCaptureFile's result (its raw strip).
uint32_t CaptureHeaderSize(const std::vector<uint8_t>& capture);

}  // namespace usbsim
