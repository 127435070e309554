#pragma once
// The records a camera-link object keeps about its camera. The protocol classes own them;
// the base reaches them only through its virtual getters, which give null in the base.

#include <cstddef>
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

/// What ReadEEPROM reports of the sensor unit's EEPROM and the controller: 312 bytes in the
/// host's byte order, every byte not named 0. Members sit at their byte's place.
struct sEepromSnapshot {
    uint32_t version = 0;             // 0: 2
    uint8_t raw[256] = {};            // 4: the EEPROM page's content from page byte 11 on
    uint32_t controllerSerial = 0;    // 260
    uint32_t unitSerial = 0;          // 264: EEPROM bytes 24-27
    uint32_t options = 0;             // 268: EEPROM bytes 12-13
    uint16_t sensorUnitWord = 0;      // 272: EEPROM bytes 29-30
    uint16_t value31 = 0;             // 274
    uint16_t value33 = 0;             // 276
    uint16_t gainValue = 0;           // 278: EEPROM bytes 35-36
    uint16_t value158 = 0;            // 280: 0 when the page is too short
    char identity[12] = {};           // 282: nine characters (eight on the newest) and a zero
    uint8_t manufacturingDate[8] = {};  // 294: EEPROM bytes 15-22
    uint8_t reserved302[2] = {};
    uint32_t sensorType = 0;          // 304
    uint8_t backType = 0;             // 308: EEPROM byte 23
    uint8_t value54 = 0;              // 309
    uint8_t reserved310[2] = {};
};
static_assert(sizeof(sEepromSnapshot) == 312, "the EEPROM snapshot is 312 bytes");
static_assert(offsetof(sEepromSnapshot, controllerSerial) == 260 && offsetof(sEepromSnapshot, identity) == 282 &&
                  offsetof(sEepromSnapshot, manufacturingDate) == 294 && offsetof(sEepromSnapshot, sensorType) == 304 &&
                  offsetof(sEepromSnapshot, value54) == 309,
              "the EEPROM snapshot keeps its byte places");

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
    uint16_t selectedOutput = 0;    // newer generations: the sensor output of the capture
};

/// The live-video request a client exchanges as 224 bytes of little-endian words (the host
/// byte order of every machine this runs on): up to three regions in, the camera's read-out
/// geometry and frame size out. Members sit at their word's place; the comments give it.
struct sLiveVideoSetup {
    int32_t regionCount = 0;         // 0: 1 to 3 (1 when sampled)
    int32_t regionStart[3] = {};     // 1-3: first row, relative to the sensor area's top row
    int32_t regionColumn[3] = {};    // 4-6: first column (sensor type 15)
    int32_t regionLength[3] = {};    // 7-9: rows
    int32_t regionColumns[3] = {};   // 10-12: columns (sensor type 15)
    int32_t bandCount = 0;           // 13
    int32_t bandStart[3] = {};       // 14-16
    int32_t bandEnd[3] = {};         // 17-19: exclusive
    int32_t cameraSampling = 0;      // 20: sampling the camera applies (type 15, sampled)
    int32_t subSampling = 1;         // 21: 1 every row, n every n-th row
    int32_t subSamplingCode = 0;     // 22
    int32_t word23 = 0;
    int32_t clientValue = 0;         // 24
    int32_t frameBytes = 0;          // 25
    int32_t pixels = 0;              // 26
    int32_t lines = 0;               // 27
    int32_t bitsWord = 0;            // 28: 16 on the newer generations
    int32_t darkLines = 0;           // 29
    uint8_t byte120 = 0;
    uint8_t sensor11Or13 = 0;        // byte 121
    uint8_t exposureFromValue = 0;   // byte 122: take the exposure from exposureValue
    uint8_t byte123 = 0;
    int32_t readoutMode = 0;         // 31: 1, 3, 5 or 7
    int32_t sampledDarkLines = 0;    // 32
    int32_t areaTop = 0;             // 33
    int32_t areaLeft = 0;            // 34
    int32_t areaBottom = 0;          // 35
    int32_t areaRight = 0;           // 36
    int32_t splitColumn = 0;         // 37: 0 when the sensor is not split
    int32_t readoutWidth = 0;        // 38
    int32_t splitRow = 0;            // 39: read-out mode 7
    int32_t word40 = 0;
    int32_t firstRowFlag = 0;        // 41: bit 1
    int32_t word42 = 0;
    int32_t widened = 0;             // 43: a band was widened around the split row
    int32_t word44 = 0;
    int32_t exposureMs = 0;          // 45
    double exposureValue = 0;        // byte 184
    int32_t tail[8] = {};
};
static_assert(sizeof(sLiveVideoSetup) == 224, "the live-video request is 224 bytes");
static_assert(offsetof(sLiveVideoSetup, exposureMs) == 180 && offsetof(sLiveVideoSetup, exposureValue) == 184,
              "the live-video request keeps its word places");
