#pragma once
// A small camera device for the device layer's tests: parameters and data locations from
// maps the test fills, and a kept state bound to its serial string, as a device that can
// continue where it stopped would keep one.

#include "camera/device/CameraDevice.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lgtest {

/// ReadData over the bytes of each location: copies what lies at the offset, at most
/// `length`, and reports the copied count (or `reported` when given).
inline ResultCode ReadLocationData(const std::map<CameraDevice::Location, std::vector<uint8_t>>& data,
                                   const std::optional<uint32_t>& reported, CameraDevice::Location location,
                                   uint32_t offset, uint8_t* buffer, uint32_t& length)
{
    const auto it = data.find(location);
    if (it == data.end())
        return CameraDevice::kDeviceInvalidArgument;
    const std::vector<uint8_t>& bytes = it->second;
    const size_t available = offset < bytes.size() ? bytes.size() - offset : 0;
    const auto copied = static_cast<uint32_t>(std::min<size_t>(available, length));
    if (copied > 0)
        std::memcpy(buffer, bytes.data() + offset, copied);
    length = reported.value_or(copied);
    return kVarOK;
}

class CTestCameraDevice : public CameraDevice::CCameraDevice {
public:
    explicit CTestCameraDevice(std::string serial = {}) : serial_(std::move(serial)) {}

    /// Values ReadParameter gives by full name; other names come back untouched with 0.
    std::map<std::string, CameraDevice::sCameraParameter> parameters;
    /// Bytes ReadData gives per location.
    std::map<CameraDevice::Location, std::vector<uint8_t>> data;
    /// When set, the length ReadData reports instead of the bytes it copied.
    std::optional<uint32_t> reportedLength;
    ResultCode readParameterResult = kVarOK;
    int readDataCalls = 0;

    ResultCode ReadParameter(const std::string& name, CameraDevice::sCameraParameter& value) override
    {
        if (readParameterResult != kVarOK)
            return readParameterResult;
        if (const auto it = parameters.find(name); it != parameters.end())
            value = it->second;
        return kVarOK;
    }

    ResultCode WriteParameter(const std::string& name, const CameraDevice::sCameraParameter& value) override
    {
        parameters[name] = value;
        return kVarOK;
    }

    ResultCode ReadData(CameraDevice::Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override
    {
        ++readDataCalls;
        return ReadLocationData(data, reportedLength, location, offset, buffer, length);
    }

    /// The queued images under this device's serial string.
    std::unique_ptr<CameraDevice::sCameraDeviceState> GetDeviceState() override
    {
        auto state = std::make_unique<CameraDevice::sCameraDeviceState>();
        state->serial = serial_;
        CameraDevice::sCameraDeviceImage image;
        while (FetchNewImage(image, false))
            state->images.push_back(image);
        return state;
    }

    /// Takes only a state of its own serial string and queues its images again.
    bool SetDeviceState(std::unique_ptr<CameraDevice::sCameraDeviceState>& state) override
    {
        if (!state || state->serial != serial_)
            return false;
        for (const CameraDevice::sCameraDeviceImage& image : state->images)
            AddImage(image);
        state.reset();
        return true;
    }

    const std::string& Serial() const { return serial_; }

private:
    std::string serial_;
};

/// An image record as cameras report them.
inline CameraDevice::sCameraDeviceImage MakeImage(int32_t kind, uint32_t index, int32_t state = 3, uint32_t size = 0)
{
    CameraDevice::sCameraDeviceImage image;
    image.kind = kind;
    image.index = index;
    image.size = size;
    image.state = state;
    return image;
}

}  // namespace lgtest
