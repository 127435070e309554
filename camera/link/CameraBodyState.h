#pragma once
// The mirror of a camera body's state that the classic protocol object keeps and the camera
// tool shows: the body code, what the system-status page reports, and the body's modes.
// Every setter logs its call under the debug key "SynchCamera".

#include <cstdint>

struct sCameraBodyState {
    sCameraBodyState();
    /// The body family's type (143) with the mode fields, the EV and the symbols unset.
    void Reset();

    void SetType(uint32_t type);
    void SetRoduduedState(uint8_t state);
    void SetButtonState(uint8_t state);
    void SetBatteryState(uint8_t state);
    void SetErrorNo(uint16_t number);
    void SetIso(uint16_t iso);
    void SetColorTemp(uint16_t kelvin);
    void SetColorTint(int16_t tint);
    void SetTemperature(uint16_t temperature);
    void SetExposureMode(int32_t mode);
    void SetExposureModeRange(int32_t range);
    void SetMirroPosition(int32_t position);
    void SetStep(int32_t step);
    void SetLightmeterMode(int32_t mode);
    void SetLightmeterModeRange(int32_t range);
    void SetFocusMode(int32_t mode);
    void SetEvAdjust(double stops);
    /// Five flags, two 2-bit values, a flag and the focus index.
    void SetHSymbols(const uint8_t symbols[9]);

    uint32_t type = 99;  // body code; 250 the black-box body, 99 none
    uint8_t tetheredState = 255;
    uint8_t buttonState = 0;
    uint8_t batteryState = 0;
    uint16_t errorNo = 0;
    uint16_t iso = 0;
    uint16_t colorTemp = 0;
    int16_t colorTint = 0;
    uint16_t temperature = 0;
    int32_t exposureMode = 255;
    int32_t exposureModeRange = 0;
    int32_t mirrorPosition = 255;
    int32_t step = 0;
    int32_t lightmeterMode = 255;
    int32_t lightmeterModeRange = 0;
    int32_t focusMode = 255;
    double evAdjust = 0;
    uint8_t symbols[9] = {0, 0, 0, 0, 0, 255, 255, 0, 255};

private:
    void ResetModes();
};
