#pragma once
// ObturaKit: the lens shutter kit. A flat C interface over one process-wide connection manager
// that finds an electronic lens shutter on a serial link, keeps it awake and drives it.
//
// Call OBKInit once, then any other function from any thread, and OBKExit once at the end.
// Every function returns one of the result codes below; values come back through the pointers.
// Indices are positions in the kit's exposure-time and aperture tables; values are seconds and
// f-numbers. Texts are copied NUL-terminated into the caller's buffer.
//
// The shutter is looked for on the serial port named by the environment variable
// "OBTURAKIT_PORT" first, then on FTDI USB adapters and the USB serial ports of
// /dev/serial/by-id.

#ifdef __cplusplus
extern "C" {
#endif

#define OBK_EXPORT __attribute__((visibility("default")))

/// Result codes of every OBK function.
enum {
    kOBKSuccess = 0,
    kOBKBadArgument = 1,        ///< a missing out-parameter, a flash mode above 2
    kOBKNoTextBuffer = 2,
    kOBKTextBufferTooShort = 3, ///< a text buffer under 2 bytes
    kOBKNotConnected = 4,
    kOBKIndexOutOfRange = 5,
    kOBKNoAnswer = 6,           ///< the shutter did not answer as expected
    kOBKAlreadyConnected = 8,
    kOBKNotInitialised = 9
};

/// Version text of the kit.
OBK_EXPORT const char* OBKLibraryVersion(void);

/// Creates the manager, whose keep-alive thread begins looking for a shutter at once. A second
/// call while initialised keeps the running manager and returns 0.
OBK_EXPORT unsigned OBKInit(void);
/// Stops the keep-alive thread and waits for it, closes the link and destroys the manager.
/// 9 when not initialised.
OBK_EXPORT unsigned OBKExit(void);

OBK_EXPORT unsigned OBKGetConnected(unsigned* connected);

OBK_EXPORT unsigned OBKGetNumberOfApertureSteps(unsigned* steps);
OBK_EXPORT unsigned OBKGetMinApertureIndex(unsigned* index);
OBK_EXPORT unsigned OBKGetMaxApertureIndex(unsigned* index);
/// F-number of a table index; works without a shutter. 5 above 89.
OBK_EXPORT unsigned OBKGetApertureValue(int index, double* fNumber);
OBK_EXPORT unsigned OBKGetApertureString(int index, char* buffer, int length);
OBK_EXPORT unsigned OBKGetAperture(unsigned* index);
OBK_EXPORT unsigned OBKSetAperture(int index);

OBK_EXPORT unsigned OBKGetNumberOfExposureTimeSteps(unsigned* steps);
OBK_EXPORT unsigned OBKGetMinExposureTimeIndex(unsigned* index);
/// 114 (64 s); works without a shutter.
OBK_EXPORT unsigned OBKGetMaxExposureTimeIndex(unsigned* index);
/// Seconds of a table index; works without a shutter. 5 above 114.
OBK_EXPORT unsigned OBKGetExposureTimeValue(int index, double* seconds);
OBK_EXPORT unsigned OBKGetExposureTimeString(int index, char* buffer, int length);
OBK_EXPORT unsigned OBKGetExposureTime(unsigned* index);
OBK_EXPORT unsigned OBKSetExposureTime(int index);

OBK_EXPORT unsigned OBKGetFlashMode(unsigned* mode);
/// Mode 0 to 2; 1 for any other.
OBK_EXPORT unsigned OBKSetFlashMode(int mode);

/// Fires the shutter and waits until it is idle again (up to the exposure time plus the
/// wake-up delay plus 7 s).
OBK_EXPORT unsigned OBKRelease(void);
OBK_EXPORT unsigned OBKAbortExposure(void);
OBK_EXPORT unsigned OBKGetIsReleaseActive(int* active);

OBK_EXPORT unsigned OBKGetStopDown(int* stopDown);
OBK_EXPORT unsigned OBKSetStopDown(int stopDown);
/// 0 also without a shutter (then *open is 0).
OBK_EXPORT unsigned OBKGetShutterOpen(int* open);
OBK_EXPORT unsigned OBKSetShutterOpen(int open);

OBK_EXPORT unsigned OBKGetManufacturer(char* buffer, int length);
OBK_EXPORT unsigned OBKGetLensType(char* buffer, int length);
OBK_EXPORT unsigned OBKGetLensArticleNumber(char* buffer, int length);
OBK_EXPORT unsigned OBKGetLensSerialNumber(char* buffer, int length);
OBK_EXPORT unsigned OBKGetFocalLength(unsigned* focalLength);

OBK_EXPORT unsigned OBKGetWakeUpDelay(unsigned* delay);
/// Stored for the next standard command; 5 outside 0 to 65535.
OBK_EXPORT unsigned OBKSetWakeUpDelay(int delay);
OBK_EXPORT unsigned OBKGetWakeUpWithSeparateSignal(int* on);
/// Writes the shutter's setup record when the value changes.
OBK_EXPORT unsigned OBKSetWakeUpWithSeparateSignal(int on);

OBK_EXPORT unsigned OBKGetFirmwareVersion(unsigned* version);
OBK_EXPORT unsigned OBKGetShutterCount(unsigned long* count);
OBK_EXPORT unsigned OBKGetApertureCount(unsigned long* count);

#ifdef __cplusplus
}
#endif
