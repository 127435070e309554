#pragma once
// The records a camera-link object keeps about its camera. The protocol classes own them;
// the base reaches them only through its virtual getters, which give null in the base.

#include <cstdint>

/// Link-side state of the camera hardware.
struct sHWState {
    uint32_t lastStatusPoll = 0;      // ms of the link clock
    uint32_t dataReadOffset = 0;
    uint32_t lastBusyQuery = 0;       // ms; 0 = the next busy query is not rate-limited
    uint32_t readyWaitTotal = 0;      // ms spent in ready waits
    uint8_t rebooted = 0;
    uint8_t remoteExposure = 0;
    uint8_t remoteSetupChanged = 0;
    uint32_t tetherWord = 0;          // bits 0-2 tether mode, bit 3 tethered capture enabled
    uint32_t hostCaptureWord = 0;
};

/// The device identity as the device-ID page reports it (the fields the base reads).
struct sDeviceIdentity {
    uint8_t valid = 0;
    uint32_t serialNumber = 0;
    uint32_t deviceType = 0;
    uint32_t firmwareVersion = 0;
    uint32_t reserved = 0;
    uint32_t version20 = 0;
    uint32_t version21 = 0;
    uint32_t version22 = 0;
    uint32_t version23 = 0;
    uint32_t version24 = 0;
    uint32_t version26 = 0;  // the value command 0xF0 reports
    uint32_t version34 = 0;
    uint8_t version35to39[5] = {};
    char productText[10] = {};  // nine characters and a terminating zero
};

/// The sensor unit as its EEPROM reports it (the fields the base reads).
struct sSensorUnitInfo {
    uint8_t valid = 0;
    uint32_t serialNumber = 0;
    uint32_t backType = 0;
    uint16_t options = 0;
    uint32_t firmwareVersion = 0;
    uint16_t unitSerial = 0;
    uint16_t value33 = 0;       // EEPROM byte 33
    uint16_t gainValue = 0;     // EEPROM byte 35
    uint8_t positionsLayout = 0;
    uint32_t sensorType = 0;
    uint32_t irType = 0;
    uint16_t sensorUnitWord = 0;  // EEPROM byte 29
    uint16_t multiShotRows[16][3] = {};
    uint16_t multiShotExtra[3] = {};
    uint8_t multiShotValid = 0;
    uint8_t longCapturePage = 0;
    uint8_t sensor12As14 = 0;
};

/// Settings of the next capture (the fields the base reads).
struct sCaptureSettings {
    uint32_t exposureTime = 0;      // ms
    uint32_t hostCaptureStart = 0;  // ms of the link clock; 0 = none
    uint32_t minimumDelay = 0;      // ms
    uint32_t pictureDueTime = 0;    // ms of the link clock
    uint32_t imageSize = 0;         // bytes of the picture taken last
    uint16_t imageWidth = 0;
    uint16_t imageHeight = 0;
    uint16_t maximumIso = 0;
    uint16_t isoExtensionFactor = 0;
    uint16_t captureValue = 0;
    uint8_t dataKind = 0;           // 1 = a picture
};

/// The live-video request: up to three row regions in, the merged bands out.
struct sLiveVideoSetup {
    int32_t regionCount = 0;
    int32_t regionStart[3] = {};
    int32_t regionLength[3] = {};
    int32_t bandCount = 0;
    int32_t bandStart[3] = {};
    int32_t bandEnd[3] = {};
    int32_t subSampling = 1;
};
