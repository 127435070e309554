#pragma once
// The raw file layer's calibration engine, filled by the QF calibration engine: raw files
// correct their stored samples (the top black rows, then the image) through it.

#include <cstdint>
#include <memory>

class CQubrixQFCalibration;
class CStream;

/// Builds the engine over the calibration data at the stream's position (byteCount bytes,
/// the correction flags as its disable mask, the black level as its black offset) behind
/// the raw file layer's interface. Null (logged) when the data holds no usable header.
std::unique_ptr<CQubrixQFCalibration> NewRawFileQFCalibration(CStream& source, uint32_t byteCount, uint64_t flags,
                                                              int32_t blackLevel);
