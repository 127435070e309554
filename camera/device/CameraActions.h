#pragma once
// The camera actions the camera object sends and asks about, and the argument records the
// devices read behind the action's pointer.

#include "camera/device/CameraDevice.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace CameraDevice {

inline constexpr uint32_t kTakePictureAction = 1;
inline constexpr uint32_t kSetTetheredAction = 4;
inline constexpr uint32_t kLiveVideoAction = 7;
inline constexpr uint32_t kUnlockAction = 9;
inline constexpr uint32_t kDeleteAction = 10;

/// Action 1's argument.
struct sTakePictureArgument {
    std::string option;  ///< "Count4", "Black", "Auto4B", ... or empty
    std::string type;
    sCameraDeviceImage* image = nullptr;
    int32_t remoteTriggerCount = 0;
    int32_t extraWait = 0;  ///< milliseconds, set by the device
    double interval = 0;    ///< seconds
};

/// Action 10's argument: '/', a volume name and the path of a file on that volume.
struct sDeleteArgument {
    std::string text;
};

/// Action 7's argument: the mode (0 off), a second byte, then two 32-bit words.
struct sLiveVideoArgument {
    uint8_t bytes[12] = {};
    explicit sLiveVideoArgument(uint8_t mode, uint8_t second = 0, uint32_t word1 = 0, uint32_t word2 = 0)
    {
        bytes[0] = mode;
        bytes[1] = second;
        std::memcpy(bytes + 4, &word1, sizeof word1);
        std::memcpy(bytes + 8, &word2, sizeof word2);
    }
};

/// Action 4's argument: a 16-bit tethered mode (0 off, 1 normal, 2 the remote-3FR mode)
/// followed by a byte flag (1 leaves or disables capture).
struct sTetherModeArgument {
    uint8_t bytes[3] = {};

    sTetherModeArgument(uint16_t mode, uint8_t flag)
    {
        std::memcpy(bytes, &mode, sizeof mode);
        bytes[2] = flag;
    }
    static uint16_t Mode(const void* argument)
    {
        uint16_t mode;
        std::memcpy(&mode, argument, sizeof mode);
        return mode;
    }
    static uint8_t Flag(const void* argument) { return static_cast<const uint8_t*>(argument)[2]; }
};

}  // namespace CameraDevice
