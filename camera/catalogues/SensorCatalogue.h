#pragma once
// The sensor catalogue: everything the program knows about a sensor from its sensor type
// code alone (the "SensorType" a camera reports and raw-file records keep as ccdType).
//
// Pure functions over constant tables: no state, no locking, no failure path. A code outside
// the range a function covers gets a neutral answer: 0 for a size or pitch, -1 for an offset
// or line, false for a predicate (except IsNotCmosSensor), 50 for the base ISO.

#include <cstdint>
#include <utility>

/// Sensor type codes 0 to 19 are catalogued.
constexpr int32_t kSensorTypeCount = 20;

// Sizes and physical values.

/// Active width and height in pixels; 0 outside types 4 to 19.
int32_t GetSensorWidth(int32_t type);
int32_t GetSensorHeight(int32_t type);
/// Raw frame width and height; 0 outside types 0 to 19.
int32_t GetSensorFrameWidth(int32_t type);
int32_t GetSensorFrameHeight(int32_t type);
/// Size of a capture as the camera transfers it; 0 outside types 4 to 19.
int32_t GetSensorTransferWidth(int32_t type);
int32_t GetSensorTransferHeight(int32_t type);
/// Pixels in one read-out row, dark columns included; -1 when the type has none.
int32_t GetSensorReadoutWidth(int32_t type);
/// Offset of the active area in the read-out that the seam correction uses; -1 when none.
int32_t GetSensorActiveLeft(int32_t type);
int32_t GetSensorActiveTop(int32_t type);
/// Pixel pitch in millimetres; the binned pitch when binned > 0 (types 15 and 17 only,
/// every other type ignores it). 0 outside the catalogue.
double GetSensorPixelPitchMm(int32_t type, int32_t binned = 0);
/// The same pitch in metres.
double GetSensorPixelPitchMeters(int32_t type, int32_t binned = 0);
/// The active-area diagonal as {millimetres, pixels}; {0, 0} without an active size.
std::pair<double, double> GetSensorDiagonal(int32_t type);
/// Mounting rotation in degrees: 90 for types 4 and 6, else 0.
int32_t GetSensorRotation(int32_t type);
/// Base ISO; sensor type 12 depends on the back type. 50 outside the catalogue.
double GetSensorBaseIso(int32_t type, int32_t backType);
/// Binning of the video frame: 3 for types 15 and 17, else 1.
int32_t GetSensorVideoBinning(int32_t type);
/// First sensor row of the binned video frame: 868 for type 15, 1218 for type 17, else 0.
int32_t GetSensorVideoTopRow(int32_t type);
/// 2 for the sensors read out through two outputs per row (types 11 and 13), else 1.
int32_t GetSensorReadoutFactor(int32_t type);

// Image area and layout. Right and bottom edges are exclusive.

/// Edges of the image area (full false) or of the full area (full true) in the raw frame.
int32_t GetSensorAreaTop(int32_t type, bool full);
int32_t GetSensorAreaLeft(int32_t type, bool full);
int32_t GetSensorAreaRight(int32_t type, bool full);
int32_t GetSensorAreaBottom(int32_t type, bool full);
/// Writes the image rectangle's edges and returns whether the rectangle is valid
/// (top >= 0, left >= 0, left < right, top < bottom).
bool GetSensorImageEdges(int32_t type, int32_t& left, int32_t& top, int32_t& right, int32_t& bottom);
/// The image rectangle into any rectangle with left, top, right and bottom members (CXRect).
template <class Rect>
bool GetSensorImageRect(int32_t type, Rect& rect)
{
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool valid = GetSensorImageEdges(type, left, top, right, bottom);
    rect.left = left;
    rect.top = top;
    rect.right = right;
    rect.bottom = bottom;
    return valid;
}
/// Columns trimmed at both sides of a CMOS frame: 42 for type 15, 58 for type 17, and true.
/// Other types return false and leave both outputs untouched.
bool GetCmosSensorSideTrim(int32_t type, int32_t& first, int32_t& second);
/// The four margins between frame and active area. Note the order: left, top, right, bottom.
/// Types outside 0 to 19 leave the outputs untouched; null outputs are skipped.
void GetSensorFrameMargins(int32_t type, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
/// Column where the two read-out halves meet; -1 for sensors that are not split that way.
int32_t GetSensorSplitColumn(int32_t type);
/// First and last row of the range that the split correction measures; -1 when none.
int32_t GetSensorSplitFirstRow(int32_t type);
int32_t GetSensorSplitLastRow(int32_t type);
/// Row where upper and lower read-out halves meet: 3398 for types 12 and 14, 3888 for 16.
int32_t GetSensorSplitRow(int32_t type);

// Family predicates.

/// 12, 14, 16: the sensors read in four quadrants.
bool IsSensorType12Or14Or16(int32_t type);
/// 15, 17, 18, 19.
bool IsCmosSensor(int32_t type);
/// Every code except 15, 17, 18 and 19 (true outside the catalogue too).
bool IsNotCmosSensor(int32_t type);
bool IsSensorType18Or19(int32_t type);
/// 15, 17.
bool IsSonySensor(int32_t type);
/// 4, 6, 8, 9, 11 to 19.
bool IsSensorType4To19Except5_7_10(int32_t type);
/// 7, 8, 12 to 19.
bool IsSensorType7To8Or12To19(int32_t type);
/// 8, 9, 11, 12, 13, 14, 16: sensors read out in two halves.
bool IsSplitSensor(int32_t type);
bool IsSensorType11Or13(int32_t type);
/// 11, 12, 13, 14, 16.
bool IsSensorType11To16Except15(int32_t type);

// The names other parts of the program call some of these by.

inline bool IsSensorType12Or14Or16Copy(int32_t type) { return IsSensorType12Or14Or16(type); }
inline bool IsSplitSensorForStitch(int32_t type) { return IsSplitSensor(type); }
inline bool IsSensorType7Or8Or12To19(int32_t type) { return IsSensorType7To8Or12To19(type); }
inline double GetBaseIso(int32_t type, int32_t backType) { return GetSensorBaseIso(type, backType); }
inline int32_t GetSensorActiveX0(int32_t type) { return GetSensorActiveLeft(type); }
inline int32_t GetSensorActiveY0(int32_t type) { return GetSensorActiveTop(type); }
inline int32_t GetSensorActiveBayerStartRow(int32_t type) { return GetSensorSplitFirstRow(type); }
inline int32_t GetSensorActiveBayerEndRow(int32_t type) { return GetSensorSplitLastRow(type); }
inline int32_t GetSensorRowKind(int32_t type) { return GetSensorReadoutFactor(type); }
inline int32_t GetVideoDecimation(int32_t type) { return GetSensorVideoBinning(type); }
inline int32_t GetVideoRowOffset(int32_t type) { return GetSensorVideoTopRow(type); }
inline int32_t GetSensorOverscanColumn(int32_t type) { return GetSensorReadoutWidth(type); }
inline void GetSensorBorders(int32_t type, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom)
{
    GetSensorFrameMargins(type, left, top, right, bottom);
}
template <class Rect>
bool GetSensorDarkArea(int32_t type, Rect& rect)
{
    return GetSensorImageRect(type, rect);
}
inline bool GetSensorDarkMargins(int32_t type, int32_t& first, int32_t& second)
{
    return GetCmosSensorSideTrim(type, first, second);
}
