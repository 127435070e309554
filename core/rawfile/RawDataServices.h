#pragma once
// Services that the raw data reading and the quick previews of CRawImageFileData call but
// that belong to subsystems built above the raw file layer: the calibration engine of the
// raw correction and its store of per-back calibration files, the capture data with its
// correction run, the raw preview decimator with its two line feeders, and the seam
// correction of split sensors. Each owner registers its implementation at start-up. Until it
// does, a call finds none: it logs that and returns null or false, never made-up data.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CRawTiffHeader;
class CStream;

// ---------------------------------------------------------------------------------------
// Raw correction: the calibration engine and the per-back calibration files

/// The calibration engine of one sensor family, built over a file's correction data record
/// or over a per-back calibration file.
class CQubrixQFCalibration {
public:
    virtual ~CQubrixQFCalibration() = default;
    /// Height (y) and width (x) of the black rows read above the image.
    virtual void SetTopBlackSize(CXPoint size) = 0;
    /// The 64-byte imprint of the capture, or 64 zero bytes when it has none.
    virtual void SetColorGains(const uint8_t imprint[64]) = 0;
    /// Corrects count samples of source into destination, the image (destinationCount
    /// samples). blackData marks the black rows read above the image, which begin a new
    /// image; the image follows them in row order, whole or in blocks, and each of its
    /// lines is placed in the destination once it is corrected. False on failure.
    virtual bool CorrectImage(const uint16_t* source, uint64_t count, bool blackData, uint16_t* destination,
                              uint64_t destinationCount, int32_t mode) = 0;
};

/// Builds a calibration from source, positioned at the calibration data of byteCount
/// bytes, with the correction flags and the black level; null when the data is unusable.
using tQFCalibrationMaker = std::function<std::unique_ptr<CQubrixQFCalibration>(
    CStream& source, uint32_t byteCount, uint64_t flags, int32_t blackLevel)>;
void SetQFCalibrationMaker(tQFCalibrationMaker maker);
/// The registered maker's calibration, or null (logged) while none is registered.
std::unique_ptr<CQubrixQFCalibration> NewQubrixQFCalibration(CStream& source, uint32_t byteCount, uint64_t flags,
                                                             int32_t blackLevel);

/// Keeps a copy of a per-back calibration file ("%d.CCD") in the calibration folder.
using tCcdCalibrationStore = std::function<bool(CStream& stream)>;
void SetCcdCalibrationStore(tCcdCalibrationStore store);
/// The registered store's result, or false (logged) while none is registered.
bool StoreCcdCalibrationFile(CStream& stream);

// ---------------------------------------------------------------------------------------
// Camera and capture control: the capture data of a raw file with its correction run

class CCameraData {
public:
    virtual ~CCameraData() = default;
    virtual void SetCalibration(std::unique_ptr<CQubrixQFCalibration> calibration) = 0;
    /// The raw samples of the file (not owned; they outlive the run): topBlackCount black
    /// samples, then the image, byteSize bytes of image in all.
    virtual void SetRawData(const uint16_t* samples, uint32_t topBlackCount, uint64_t byteSize) = 0;
    /// Runs the capture correction into a new buffer of width x height samples of the
    /// header's raw size, which it hands back in out. A negative code on failure.
    virtual ResultCode Reprocess(std::unique_ptr<uint16_t[]>& out, uint64_t wantedCorrections) = 0;
};

using tCameraDataMaker = std::function<std::unique_ptr<CCameraData>(CRawTiffHeader& header)>;
void SetCameraDataMaker(tCameraDataMaker maker);
/// Capture data for the header (not owned, it outlives the capture data), or null (logged)
/// while no maker is registered.
std::unique_ptr<CCameraData> NewCameraData(CRawTiffHeader& header);

// ---------------------------------------------------------------------------------------
// Image model: the raw preview decimator and its line feeders

/// Reduces raw Bayer lines by a factor into 16-bit RGB triples: the raw file layer's view
/// of the image library's preview decimator, filled in by whoever registers the maker.
class IRawPreviewDecimator {
public:
    virtual ~IRawPreviewDecimator() = default;
    /// The raw image, the corner of the region to reduce, the preview size, the factor (at
    /// least 2), the destination of width x height RGB triples (not owned), the rotation in
    /// degrees, the black level and whether the preview is the final one.
    virtual bool Setup(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t previewWidth,
                       int32_t previewHeight, int32_t factor, uint16_t* destination, int32_t orientation,
                       int32_t blackLevel, bool final) = 0;
    virtual void SetGain(double gain) = 0;
    virtual void SetBlackOffsets(const double offsets[3]) = 0;
};

using tPreviewDecimatorMaker = std::function<std::unique_ptr<IRawPreviewDecimator>()>;
void SetPreviewDecimatorMaker(tPreviewDecimatorMaker maker);
/// A new decimator, or null (logged) while no maker is registered.
std::unique_ptr<IRawPreviewDecimator> NewPreviewDecimator();

/// Feeds count raw samples, whole rows from the top, to a decimator.
using tPreviewLineFeeder = std::function<bool(IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count)>;
/// All lines in one block (the capture data's block builder); the line feeder while none is
/// registered (logged).
void SetMakePreviewBlock(tPreviewLineFeeder feeder);
bool MakePreviewBlock(IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count);
/// Line by line, honouring the decimator's black level.
void SetPreviewDecimatorAddLines(tPreviewLineFeeder feeder);
bool PreviewDecimatorAddLines(IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count);

/// One shot of a multi-shot buffer of `components` samples per pixel (3, 4 or 6) as a new
/// Bayer plane of width x height samples; null when the layout has none.
using tBayerExtractor = std::function<std::unique_ptr<uint16_t[]>(const uint16_t* buffer, int32_t width,
                                                                  int32_t height, int32_t components, int32_t shot)>;
void SetBayerExtractor(tBayerExtractor extractor);
/// The registered extractor's plane, or null (logged) while none is registered.
std::unique_ptr<uint16_t[]> ExtractBayerImage(const uint16_t* buffer, int32_t width, int32_t height,
                                              int32_t components, int32_t shot);

// ---------------------------------------------------------------------------------------
// Sensor seams

/// The values of the capture that the seam correction needs besides the raw data.
struct sStitchSensorValues {
    std::vector<double> blackStandardDeviations;
    double temperature = 0;
    double rawGain = 1;
    int32_t blackLevel = 0;
    int32_t sensorType = 0;
    int32_t backModel = 0;
};

/// The seam correction of split sensors as the raw previews apply it.
class CSeamCorrection {
public:
    virtual ~CSeamCorrection() = default;
    /// Corrects the seam of width x height raw samples in place; false when it did not run.
    virtual bool Apply(uint16_t* raw, int32_t width, int32_t height, int32_t flag,
                       const sStitchSensorValues& values) = 0;
};
