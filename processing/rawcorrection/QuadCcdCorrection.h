#pragma once
// CQuadCcdCorrection: the calibration of the four-output CCD backs (sensor types 12, 14
// and 16): the sections of the calibration block that only these backs carry (gain,
// dark-current and offset planes, row defects, linearisation table), the ".CCD" cache of
// the block in the support folder, the 16-bit working form of samples and the noise table.
//
// Working form: a value >= -16384 is a signal in half raw units; a value below is a marker
// (0x8001 saturated, 0x8002 overflow, 0x8004 no interpolation; bit 13 set stands for 0).

#include "processing/rawcorrection/QFCalibrationHeader.h"

#include <array>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CStream;

/// The plane block's values.
struct sQuadCcdPlaneBlock {
    uint32_t planeCount = 0;
    uint32_t shift0 = 0, shift1 = 0;
    uint32_t stride0 = 0, stride1 = 0;
    uint32_t start0 = 0, start1 = 0, start2 = 0;
    uint32_t unused[2] = {0, 0};
    uint32_t stride2 = 0;
};

/// The pixel-correction descriptor (at the offset the header holds at 228).
struct sQuadCcdDescriptor {
    uint16_t kind = 0;
    uint16_t unused = 0;
    uint32_t dataOffset = 0;
    uint32_t dataBytes = 0;
    uint32_t reserved[9] = {};
};

/// The lists, planes and noise table, shared between a calibration and the cache entry it
/// was loaded from.
struct sQuadCcdData {
    std::vector<int16_t> rowDefectList;
    std::vector<int16_t> pixelCorrectionList;
    std::vector<uint16_t> gainPlane;
    std::vector<int16_t> darkCurrentPlane;
    std::vector<int8_t> offsetPlane;
    std::vector<int8_t> noiseTable;
    double noiseSigma = 0;
    uint32_t noisePosition = 0;
};

/// The camera's one-entry cache of a calibration loaded from a ".CCD" file.
struct sQuadCcdCacheEntry {
    sQFCalibrationHeader header{};
    sQuadCcdPlaneBlock planes;
    std::array<uint32_t, 6> diffusionBlock{};
    std::vector<uint32_t> diffusionTable;
    sQuadCcdDescriptor descriptor;
    std::shared_ptr<sQuadCcdData> data;
};
using tQuadCcdCache = std::unique_ptr<sQuadCcdCacheEntry>;

constexpr uint32_t kQuadCcdNoiseTableLength = 4194304;
constexpr size_t kQuadCcdKeyBytes = 512;

class CQuadCcdCorrection {
public:
    /// Reads the calibration at the stream's position (the stream's swap flag is cleared).
    explicit CQuadCcdCorrection(CStream& stream);
    ~CQuadCcdCorrection();
    CQuadCcdCorrection(const CQuadCcdCorrection&) = delete;
    CQuadCcdCorrection& operator=(const CQuadCcdCorrection&) = delete;

    /// Makes the calibration that of the back with the serial: from the cache entry when it
    /// holds that back, else from its ".CCD" file, which then becomes the entry. False
    /// without a cache holder, a file, or when the file does not check out.
    bool LoadCcdCalibration(uint32_t serial, tQuadCcdCache* cache);
    /// True when all four quadrant noise levels are above 0.
    bool GetNoiseLevels(double levels[4]) const;
    void SetNoiseLevels(const std::array<double, 4>& levels);
    /// Creates the noise table (sigma 16) when there is none, else refills it.
    void BuildNoiseTable();

    const sQFCalibrationHeader& GetHeader() const { return fHeader; }
    const sQuadCcdPlaneBlock& GetPlaneBlock() const { return fPlanes; }
    const sQuadCcdData& GetData() const { return *fData; }
    bool OwnsBuffers() const { return fOwnsBuffers; }
    const std::vector<int16_t>& GetColumnTable() const { return fColumnTable; }
    /// The linearisation table (segments x readout channels values), or empty.
    const std::vector<int16_t>& GetLinearisationTable() const { return fLinearisationTable; }
    int16_t GetLinearisationShift() const { return fLinearisationShift; }
    const std::vector<uint32_t>& GetDiffusionTable() const { return fDiffusionTable; }
    uint64_t GetCorrectionFlags() const { return fCorrectionFlags; }
    const sQuadCcdDescriptor& GetDescriptor() const { return fDescriptor; }
    /// The noise table and its moving position (shared with the cache entry it came from).
    sQuadCcdData& GetMutableData() { return *fData; }

    // Pixel corrections on an image in the working form, the calibration's width x height
    // samples row by row. Images shorter than that are left alone (logged).

    /// The pixel-correction list with the dark levels of the four quadrants and the exposure
    /// in seconds, then (with correction flag 0x400) the defect interpolation of the row
    /// defect list. A list that is absent is skipped; list walks stop at a record that runs
    /// past the list.
    void ApplyPixelCorrections(std::span<int16_t> image, const double darkLevels[4], double seconds);
    /// Interpolates the defects of one row from its record of the row defect list.
    void InterpolateDefects(std::span<int16_t> image, int32_t row, std::span<const int16_t> record) const;
    /// The root mean square about zero of the central 80 % of each quadrant's dark region;
    /// false when a quadrant has no sample (quadrants measured before keep their levels).
    bool MeasureNoiseLevels(std::span<const int16_t> image);
    /// first less second wherever second lies outside its quadrant's +-threshold, both no
    /// marker; output (may be null) receives first in the output form. Under the debug key
    /// "DumpMulti" both frames go to the dump folder as "BlackSum_I.raw" and "BlackSum_B.raw".
    void SubtractDarkFrame(uint16_t* output, std::span<int16_t> first, std::span<const int16_t> second,
                           const double thresholds[4]) const;

    /// The statistics log of the multi-shot correction ("QuadCcdCorrection.txt" in the dump
    /// folder, opened under the debug key "DumpMulti"); null while none is open.
    std::FILE* GetLog() const { return fLog.get(); }
    void ReopenLog();

    /// The first frame of an exposure and dark-frame pair, empty between pairs.
    std::vector<int16_t>& StoredFrame() { return fStoredFrame; }
    /// The capture's raw-correction flags as last read by the capture correction.
    uint64_t GetRawCorrection() const { return fRawCorrection; }
    void SetRawCorrection(uint64_t flags) { fRawCorrection = flags; }

private:
    void ReadSections(std::span<const uint8_t> block, bool planes);

    sQFCalibrationHeader fHeader{};
    sQuadCcdPlaneBlock fPlanes;
    std::array<uint32_t, 6> fDiffusionBlock{};
    std::vector<uint32_t> fDiffusionTable;
    sQuadCcdDescriptor fDescriptor;
    std::shared_ptr<sQuadCcdData> fData = std::make_shared<sQuadCcdData>();
    bool fOwnsBuffers = true;
    std::vector<int16_t> fColumnTable;
    std::vector<int16_t> fLinearisationTable;
    int16_t fLinearisationShift = 0;
    double fNoiseLevels[4] = {0, 0, 0, 0};
    uint64_t fStreamBase = 0;
    uint64_t fCorrectionFlags = 0x5FE;
    std::vector<int16_t> fStoredFrame;
    uint64_t fRawCorrection = 0;
    struct sFileCloser {
        void operator()(std::FILE* f) const
        {
            if (f != nullptr)
                std::fclose(f);
        }
    };
    std::unique_ptr<std::FILE, sFileCloser> fLog;
};

/// A sample of the working form below -16384 is a marker.
inline bool IsWorkingMarker(int32_t v) { return v < -16384; }
/// The u16 (or, cast, s16) field of the calibration header at its stored byte offset.
uint16_t QuadHeaderValue(const sQFCalibrationHeader& header, size_t offset);
/// The weights of the 5 x 5 defect interpolation kernel, row-major from the top-left; they
/// add up to 8 over the twenty positions that are not 0.
extern const int8_t kQuadDefectKernel[25];
/// Writes working samples in the dump form to name in the dump folder (the debug key is
/// the caller's); false when the file cannot be written.
bool DumpWorkingFrame(const char* name, std::span<const int16_t> frame);

/// Writes the calibration block to its ".CCD" file in the support folder (through a
/// temporary file and a rename). False, nothing written, for an invalid header, a length
/// past the bytes given, or when the file already holds the same bytes.
bool StoreCcdCalibrationFile(std::span<const uint8_t> calibration);
/// The same for a block read from the stream's position (the position is kept). The raw
/// file layer reaches it through its StoreCcdCalibrationFile(CStream&).
bool StoreCcdCalibrationFileFromStream(CStream& stream);
/// The first 512 bytes of the serial's ".CCD" file; 512 zeros and false without the file.
bool ReadCcdCalibrationHeader(uint8_t buffer[kQuadCcdKeyBytes], uint32_t serial);
/// The path of the serial's ".CCD" file in the support folder.
std::string CcdCalibrationPath(uint32_t serial);

// Working-form conversions.
void RawToWorking(const uint16_t* raw, int16_t* working, size_t count);
void CompandedToWorking(int16_t* samples, size_t count);
/// Source and destination may be the same buffer.
void WorkingToOutput(const int16_t* working, uint16_t* output, size_t count);
void WorkingToDump(const int16_t* working, uint16_t* dump, size_t count);
