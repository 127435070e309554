/*
 * Gives typed access to one named parameter on top of the device's generic ReadParameter and
 * WriteParameter. A read fetches into a local sCameraParameter, then checks and converts it, so a
 * failed device read leaves the caller's output untouched. The scalar reads share ReadFirst and
 * differ in the conversion they pass; string and byte reads work on the whole parameter instead.
 * Writes wrap the value in a parameter and return the device's code.
 */
#include "camera/device/CameraParameter.h"

#include "camera/device/CameraDevice.h"

namespace CameraDevice {

namespace {

// Reads the device's parameter and hands its first element to the conversion.
template <typename Value, typename Convert>
ResultCode ReadFirst(CCameraDevice& device, const std::string& name, Value& out, Convert convert)
{
    sCameraParameter parameter;
    if (const ResultCode code = device.ReadParameter(name, parameter); code != kVarOK)
        return code;
    // Calling front() on an empty vector is undefined, so this test must stay ahead of the
    // conversion.
    if (parameter.values.empty())
        return kDeviceValueMissing;
    // Elements after the first are ignored.
    return convert(parameter.values.front(), parameter.type, out);
}

}  // namespace

ResultCode ReadParameterRational(CCameraDevice& device, const std::string& name, uint32_t& out)
{
    return ReadFirst(device, name, out, ConvertParameterToRational);
}

ResultCode ReadParameterDouble(CCameraDevice& device, const std::string& name, double& out)
{
    return ReadFirst(device, name, out, ConvertParameterToDouble);
}

ResultCode ReadParameterInt(CCameraDevice& device, const std::string& name, int32_t& out)
{
    return ReadFirst(device, name, out, ConvertParameterToInt);
}

ResultCode ReadParameterBool(CCameraDevice& device, const std::string& name, bool& out)
{
    return ReadFirst(device, name, out, ConvertParameterToBool);
}

ResultCode ReadParameterString(CCameraDevice& device, const std::string& name, std::string& out)
{
    sCameraParameter parameter;
    if (const ResultCode code = device.ReadParameter(name, parameter); code != kVarOK)
        return code;
    // Numbers are rejected here instead of being turned into text. An empty element list is not
    // tested, unlike in ReadFirst, and goes on to the conversion.
    if (parameter.type != kParameterString)
        return kDeviceFailed;
    return ConvertParameterToString(parameter, out);
}

ResultCode ReadParameterBytes(CCameraDevice& device, const std::string& name, uint8_t* buffer, uint32_t& length)
{
    sCameraParameter parameter;
    if (const ResultCode code = device.ReadParameter(name, parameter); code != kVarOK)
        return code;
    if (parameter.type != kParameterBytes)
        return kDeviceValueMissing;
    // On entry length is the buffer's capacity: with 10 elements and length 4, n is 4 and the call
    // still gives kVarOK. Taking the minimum as size_t before narrowing keeps the cast from losing
    // bits.
    const auto n = static_cast<uint32_t>(std::min<size_t>(parameter.values.size(), length));
    for (uint32_t i = 0; i < n; ++i)
        buffer[i] = static_cast<uint8_t>(parameter.values[i]);
    length = n;
    return kVarOK;
}

ResultCode WriteParameterRational(CCameraDevice& device, const std::string& name, uint32_t packed)
{
    return device.WriteParameter(name, MakeRationalParameter(packed));
}

ResultCode WriteParameterInt(CCameraDevice& device, const std::string& name, int32_t value)
{
    return device.WriteParameter(name, MakeIntParameter(value));
}

ResultCode WriteParameterDouble(CCameraDevice& device, const std::string& name, double value)
{
    return device.WriteParameter(name, MakeDoubleParameter(value));
}

ResultCode WriteParameterString(CCameraDevice& device, const std::string& name, std::string_view text)
{
    sCameraParameter parameter;
    parameter.SetString(text);
    return device.WriteParameter(name, parameter);
}

ResultCode WriteParameterBytes(CCameraDevice& device, const std::string& name, const uint8_t* bytes, uint32_t& length)
{
    const sCameraParameter parameter(bytes, length);
    const ResultCode code = device.WriteParameter(name, parameter);
    // A failed write leaves the caller's length as it was.
    if (code == kVarOK)
        length = static_cast<uint32_t>(parameter.values.size());
    return code;
}

}  // namespace CameraDevice
