#pragma once
// The small capture of the simulated camera that the flow's render tests show: 96 x 64 CFA
// samples (its default crop 92 x 58) with a 24 x 16 preview, written as the camera serves it.

#include "SimCaptureFile.h"
#include "support/Files.h"

#include <string>
#include <vector>

namespace lgtest {

inline usbsim::SimCaptureInfo SmallSimulatedCapture()
{
    usbsim::SimCaptureInfo info;
    info.width = 96;
    info.height = 64;
    info.previewWidth = 24;
    info.previewHeight = 16;
    return info;
}

/// Writes the capture of the frame (info.width x info.height samples) to path.
inline void WriteSimulatedCapture(const std::string& path, const usbsim::SimCaptureInfo& info,
                                  const std::vector<uint16_t>& frame)
{
    const std::vector<uint8_t> bytes = usbsim::MakeCaptureFile(info, frame);
    lgtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace lgtest
