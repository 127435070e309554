#pragma once
// The reads and writes of one named camera parameter on a device; the value type and its
// conversions live with the raw file layer.

#include "core/rawfile/CameraParameter.h"

namespace CameraDevice {

class CCameraDevice;

// Reads and writes of one parameter by full name. The device's own ReadParameter or
// WriteParameter code is passed on unchanged; a read that comes back without an element
// gives kDeviceValueMissing.

ResultCode ReadParameterRational(CCameraDevice& device, const std::string& name, uint32_t& out);
ResultCode ReadParameterDouble(CCameraDevice& device, const std::string& name, double& out);
ResultCode ReadParameterInt(CCameraDevice& device, const std::string& name, int32_t& out);
ResultCode ReadParameterBool(CCameraDevice& device, const std::string& name, bool& out);
/// kDeviceFailed when the parameter is not a string.
ResultCode ReadParameterString(CCameraDevice& device, const std::string& name, std::string& out);
/// kDeviceValueMissing when the parameter is not a byte string; else copies
/// min(elements, length) bytes and sets `length` to that number.
ResultCode ReadParameterBytes(CCameraDevice& device, const std::string& name, uint8_t* buffer, uint32_t& length);

ResultCode WriteParameterRational(CCameraDevice& device, const std::string& name, uint32_t packed);
ResultCode WriteParameterInt(CCameraDevice& device, const std::string& name, int32_t value);
ResultCode WriteParameterDouble(CCameraDevice& device, const std::string& name, double value);
ResultCode WriteParameterString(CCameraDevice& device, const std::string& name, std::string_view text);
/// On success `length` becomes the number of bytes written.
ResultCode WriteParameterBytes(CCameraDevice& device, const std::string& name, const uint8_t* bytes,
                               uint32_t& length);

}  // namespace CameraDevice
