#pragma once
// A scripted reading device for the camera object's tests: the parameters it lists with
// their access and ranges, their values, the data of its locations (the calibration block),
// the answers of CanDoAction, and a log of the actions, parameter writes and data writes it
// received.

#include "camera/device/CameraActions.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/ParameterNames.h"
#include "support/TestCameraDevice.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lgtest {

class CTestPixelReadDevice : public CameraDevice::CCameraDevicePixelRead {
public:
    struct sAccess {
        bool canRead = true;
        bool canWrite = true;
        CameraDevice::sCameraParameterRange range;
    };
    struct sAction {
        uint32_t action = 0;
        std::vector<uint8_t> bytes;  ///< the first three argument bytes of action 4, two of action 5
        std::string option;          ///< action 1's option text, action 10's name
    };

    /// Lists a parameter (short name) with its access, optionally with a value.
    void AddParameter(const std::string& name, bool canRead, bool canWrite,
                      const CameraDevice::sCameraParameterRange& range = {})
    {
        const std::string full = CameraDevice::FullParameterName(name);
        if (std::find(listed.begin(), listed.end(), full) == listed.end())
            listed.push_back(full);
        access[full] = {canRead, canWrite, range};
    }
    void SetValue(const std::string& name, const CameraDevice::sCameraParameter& value)
    {
        values[CameraDevice::FullParameterName(name)] = value;
    }
    /// A readable and writable int parameter with its value.
    void AddInt(const std::string& name, int32_t value)
    {
        AddParameter(name, true, true);
        SetValue(name, CameraDevice::MakeIntParameter(value));
    }

    std::vector<std::string> listed;
    std::map<std::string, sAccess> access;
    std::map<std::string, CameraDevice::sCameraParameter> values;
    std::map<CameraDevice::Location, std::vector<uint8_t>> data;
    /// Results by location in place of reading its data.
    std::map<CameraDevice::Location, ResultCode> dataResults;
    /// Results of writes by location (kVarOK when absent).
    std::map<CameraDevice::Location, ResultCode> writeDataResults;
    /// One write of data: where, how many bytes and what they were.
    struct sDataWrite {
        CameraDevice::Location location = 0;
        std::vector<uint8_t> bytes;
    };
    /// When set, the length ReadData reports instead of the bytes it copied.
    std::optional<uint32_t> reportedLength;
    ResultCode listResult = kVarOK;
    /// CanDoAction answers by action (kVarOK when absent).
    std::map<uint32_t, ResultCode> canDo;
    ResultCode actionResult = kVarOK;
    /// The duration (ms) the take-picture action reports back.
    int32_t pictureWait = 0;
    /// Results of writes by full parameter name (kVarOK when absent); a failed write keeps
    /// the value.
    std::map<std::string, ResultCode> writeResults;
    int readDataCalls = 0;
    int clearCacheCalls = 0;
    int hostValue = -1;
    bool connected = false;

    std::vector<sAction> Actions()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return actions_;
    }
    std::vector<std::string> Writes()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return writes_;
    }

    ResultCode ListParameters(std::vector<std::string>& names) override
    {
        names = listed;
        return listResult;
    }
    ResultCode ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                CameraDevice::sCameraParameterRange& range) override
    {
        const auto it = access.find(StripArguments(name));
        if (it == access.end())
            return CameraDevice::kDeviceNotSupported;
        canRead = it->second.canRead;
        canWrite = it->second.canWrite;
        range = it->second.range;
        return kVarOK;
    }
    ResultCode ReadParameter(const std::string& name, CameraDevice::sCameraParameter& value) override
    {
        auto it = values.find(name);
        if (it == values.end())
            it = values.find(StripArguments(name));
        if (it == values.end())
            return CameraDevice::kDeviceValueMissing;
        value = it->second;
        return kVarOK;
    }
    ResultCode WriteParameter(const std::string& name, const CameraDevice::sCameraParameter& value) override
    {
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            writes_.push_back(name);
        }
        if (const auto result = writeResults.find(name); result != writeResults.end() && result->second != kVarOK)
            return result->second;
        values[name] = value;
        return kVarOK;
    }
    ResultCode ReadData(CameraDevice::Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override
    {
        ++readDataCalls;
        if (const auto result = dataResults.find(location); result != dataResults.end())
            return result->second;
        return ReadLocationData(data, reportedLength, location, offset, buffer, length);
    }
    ResultCode WriteData(CameraDevice::Location location, uint32_t offset, const uint8_t* bytes,
                         uint32_t& length) override
    {
        static_cast<void>(offset);
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            dataWrites_.push_back({location, std::vector<uint8_t>(bytes, bytes + (bytes ? length : 0))});
        }
        const auto result = writeDataResults.find(location);
        return result == writeDataResults.end() ? kVarOK : result->second;
    }
    std::vector<sDataWrite> DataWrites()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return dataWrites_;
    }
    ResultCode Action(uint32_t action, void* argument) override
    {
        sAction record;
        record.action = action;
        if ((action == 4 || action == 5) && argument) {
            const auto* bytes = static_cast<const uint8_t*>(argument);
            record.bytes.assign(bytes, bytes + (action == 4 ? 3 : 2));
        }
        if (action == CameraDevice::kTakePictureAction && argument) {
            auto* request = static_cast<CameraDevice::sTakePictureArgument*>(argument);
            record.option = request->option;
            request->extraWait = pictureWait;
        }
        if (action == CameraDevice::kDeleteAction && argument)
            record.option = static_cast<const CameraDevice::sDeleteArgument*>(argument)->text;
        std::lock_guard<std::mutex> lock(logMutex_);
        actions_.push_back(record);
        return actionResult;
    }
    ResultCode CanDoAction(uint32_t action, void* argument) override
    {
        if (action == CameraDevice::kTakePictureAction && argument)
            askedOptions.push_back(static_cast<CameraDevice::sTakePictureArgument*>(argument)->option);
        const auto it = canDo.find(action);
        return it == canDo.end() ? kVarOK : it->second;
    }
    void ClearParameterCache() override { ++clearCacheCalls; }
    void SetHostValue(int value) override { hostValue = value; }
    void OnConnected() override { connected = true; }

    void SetClassicLink(bool classic) { mClassicLink = classic; }
    /// Reports a changed value or range through the callbacks the camera installed; false
    /// when none is installed.
    bool EmitChanged(const std::string& name, const CameraDevice::sCameraParameter& value)
    {
        if (!mParameterChanged)
            return false;
        mParameterChanged(name, value);
        return true;
    }
    bool EmitRangeChanged(const std::string& name)
    {
        if (!mRangeChanged)
            return false;
        mRangeChanged(name);
        return true;
    }
    /// The option texts CanDoAction 1 was asked with.
    std::vector<std::string> askedOptions;

private:
    static std::string StripArguments(const std::string& name)
    {
        const size_t comma = name.find(',');
        return comma == std::string::npos ? name : name.substr(0, comma);
    }

    std::mutex logMutex_;  // guards actions_ and writes_: actions may come from other threads
    std::vector<sAction> actions_;
    std::vector<std::string> writes_;
    std::vector<sDataWrite> dataWrites_;
};

}  // namespace lgtest
