#pragma once
// CRawImageFileData: the names and rules of the tags of a 3FR/FFF raw file header. The header
// (CRawTiffHeader) stores entries by slot and tag; this layer says which tag holds what, with
// which type and count, what a missing tag means, and computes the values derived from the
// tags: the data format of the pixel data, white and black levels, crops, gains, the 64-bit
// image id and the checksum table.
//
// Nearly every operation is a class-level operation over a header that may be null: a null
// header (or a missing tag) makes a getter return false, 0 or its stated default and a setter
// return false. "LONG by sign" below means LONG for values of 0 and above and SLONG when a
// value is negative.

#include "core/foundation/Geometry.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/Vector.h"
#include "core/rawfile/MakerNoteTags.h"

#include <cstdint>
#include <string>
#include <vector>

class CCameraData;
class CDateTime;
class CProgress;
class CQubrixQFCalibration;
class CRawTiffHeader;
class CSeamCorrection;
class CStream;

/// 16-bit samples for the raw reads: either memory of the caller (not owned, never freed or
/// written past its capacity) or a block the reads allocate, which the holder then owns.
class CRawSampleBuffer {
public:
    /// Empty: a read allocates what it needs.
    CRawSampleBuffer() = default;
    /// The caller's memory of capacity samples.
    CRawSampleBuffer(uint16_t* samples, uint64_t capacity) : data_(samples), capacity_(samples ? capacity : 0) {}
    CRawSampleBuffer(CRawSampleBuffer&&) = default;
    CRawSampleBuffer& operator=(CRawSampleBuffer&&) = default;

    uint16_t* Data() const { return data_; }
    uint64_t Capacity() const { return capacity_; }
    bool IsEmpty() const { return data_ == nullptr; }
    bool IsOwned() const { return owned_ != nullptr || !block_.IsEmpty(); }
    /// Replaces the contents by a new zeroed block of count samples (a large block, cheap to
    /// touch); false (empty) when it cannot be had.
    bool Allocate(uint64_t count);
    /// Takes over a block of count samples.
    void Adopt(std::unique_ptr<uint16_t[]> samples, uint64_t count);
    /// Frees an owned block, forgets the caller's memory.
    void Reset();
    /// The owned samples (null for the caller's memory); the buffer is empty afterwards. A
    /// block of Allocate is copied out, since its memory cannot change hands.
    std::unique_ptr<uint16_t[]> Release();

private:
    CLargeBuffer block_;                  // what Allocate gave
    std::unique_ptr<uint16_t[]> owned_;  // what Adopt took over
    uint16_t* data_ = nullptr;
    uint64_t capacity_ = 0;
};

/// The layout of the pixel data of an IFD. 0 is unknown; 6 can neither be read nor written;
/// 2 and 3 write the same tags and reading gives 3.
enum eRawDataFormat : int32_t {
    kDataFormatUnknown = 0,
    kDataFormatCfa16 = 1,              // uncompressed, 1 sample of 16 bits
    kDataFormatCfa16Lossless = 2,      // lossless JPEG, 1 sample
    kDataFormatCfa16Compressed = 3,    // lossless JPEG, 1 sample (the code reading gives)
    kDataFormatRgb8 = 4,
    kDataFormatRgb16 = 5,
    kDataFormatUndefined6 = 6,
    kDataFormatSixShot = 7,
    kDataFormatSixShotLossless = 8,
    kDataFormatFourShot = 9,
    kDataFormatFourShotLossless = 10,
    kDataFormatSixteenShot = 11,
    kDataFormatSixteenShotLossless = 12,
};

class CRawImageFileData {
public:
    /// Characters of the ImageUniqueID this layer writes.
    static constexpr size_t kImageUniqueIDChars = 32;
    /// Pairs the correction-info list can hold (64 values).
    static constexpr uint32_t kMaxCorrectionInfoPairs = 32;

    /// Over a header and the open stream of the same file, neither owned.
    CRawImageFileData(CRawTiffHeader* header, CStream* stream);
    virtual ~CRawImageFileData();
    CRawImageFileData(const CRawImageFileData&) = delete;
    CRawImageFileData& operator=(const CRawImageFileData&) = delete;

    CRawTiffHeader* GetHeader() const { return header_; }
    CStream* GetStream() const { return stream_; }

    // ---------------------------------------------------------------------------------
    // Geometry.

    /// File offset and byte length of the raw data of IFD 1: one strip, or up to 500 strips
    /// taken to follow each other (offset of the first, sum of the byte counts). A length
    /// that runs past the end of the file the header knows is cut to end there. length may
    /// be null.
    static bool GetRawDataPosition(CRawTiffHeader* header, uint32_t* offset, uint32_t* length);
    /// ImageWidth and ImageLength of IFD 1; true only when both are present (the width is
    /// stored when only it is).
    static bool GetRawSize(const CRawTiffHeader* header, CXPoint* size);
    static bool SetRawSize(CRawTiffHeader* header, CXPoint size);
    /// The same for IFD 0.
    static bool SetMainImageSize(CRawTiffHeader* header, CXPoint size);
    /// DefaultCropOrigin and DefaultCropSize of IFD 1 as a rectangle, moved by the active
    /// area's left and top when ActiveArea holds four values. True only when origin and size
    /// were both read with two values.
    static bool GetRawCrop(const CRawTiffHeader* header, CXRect* rect);
    static bool SetRawCrop(CRawTiffHeader* header, const CXRect& rect);
    /// The raw crop's size as displayed: exchanged for 90 and 270 degrees (never for
    /// three-component multi-shot data). Returns GetRawCrop's result.
    static bool GetOrientedCropSize(const CRawTiffHeader* header, int32_t* width, int32_t* height);
    /// The crop the user set on the camera; parts that are missing stay 0.
    static void GetUserCrop(CXRect* out, const CRawTiffHeader* header);
    /// Rotation in degrees (0, 90, 180, 270) from the Orientation of IFD 0; a null header
    /// gives 0xFFFFFFFF.
    static uint32_t GetOrientation(const CRawTiffHeader* header);
    /// Degrees of a TIFF orientation code: 3 -> 180, 6 -> 90, 8 -> 270, anything else 0.
    static int32_t OrientationToDegrees(int32_t orientation);
    /// The TIFF orientation code of an angle: 6 for 45..134, 3 for 135..224, 8 for 225..314,
    /// 1 otherwise (the angle is first brought into 0..359).
    static int32_t DegreesToOrientation(int32_t degrees);
    /// The size of the 16-bit (large) or 8-bit preview; 0, 0 and false when there is none.
    static bool GetPreviewSize(const CRawTiffHeader* header, CXPoint* size, bool large);
    /// The dark reference area and the image area of the CMOS sensors (types 15, 17, 18,
    /// 19); true only for the types with dark margins (15 and 17).
    static bool GetSensorAreas(const CRawTiffHeader* header, CXRect* darkArea, CXRect* imageArea);

    // ---------------------------------------------------------------------------------
    // Data format.

    static int32_t GetDataFormat(const CRawTiffHeader* header, int32_t ifd);
    /// 16-bit values per pixel of the raw data of IFD 1 (1, 3, 4, 6 or 16); 1 when unknown.
    static int32_t GetComponentCount(const CRawTiffHeader* header);
    /// The components of a data format code; 1 for 0 or a code outside 1..12.
    static int32_t ComponentsOfFormat(int32_t format);
    /// Writes the tags of a data format into IFD 1 (IFD 0 with mainIfd). For format 1 with
    /// pixels given, also sizes StripByteCounts and creates the pixel block of StripOffsets,
    /// whose memory (owned by the header) is handed back: zeroed, unless overwritten says the
    /// caller writes all of it at once. False for 6 and unknown codes.
    static bool SetDataFormat(CRawTiffHeader* header, int32_t format, bool mainIfd, void** pixels = nullptr,
                              bool overwritten = false);
    static bool IsRawDataCompressed(const CRawTiffHeader* header);

    // ---------------------------------------------------------------------------------
    // Levels and gains.

    /// BlackLevel of IFD 1 (values outside 1..65535 give 0); the debug key
    /// "ForceInputBlackLevel" replaces it. False (level 0) when the tag is missing.
    static bool GetBlackLevel(const CRawTiffHeader* header, uint16_t* level);
    static bool SetBlackLevel(CRawTiffHeader* header, int32_t level);
    static bool SetWhiteLevel(CRawTiffHeader* header, uint16_t level);
    /// The effective white level (see the .cpp); false when WhiteLevel is missing or the
    /// baseline exposure gives an unusable level.
    static bool GetWhiteLevel(const CRawTiffHeader* header, uint16_t* level, bool applyBaselineExposure);
    /// 65536 / (white level + 1); 1 when the white level cannot be computed.
    static double GetWhiteLevelGain(const CRawTiffHeader* header);
    /// The set of raw corrections already applied (kRawCorrectionMaker); 0 when absent.
    static uint64_t GetRawCorrection(const CRawTiffHeader* header);
    static bool SetRawCorrection(CRawTiffHeader* header, uint64_t bits);
    /// Multipliers from AsShotNeutral: gains[i] = max(1, values) / value i. False when the
    /// tag does not hold three positive values.
    static bool GetAsShotGains(const CRawTiffHeader* header, double gains[3]);
    static bool SetAnalogBalance(CRawTiffHeader* header, const double balance[3]);
    /// ColorMatrix1 of IFD 0, up to nine values.
    static bool GetColorMatrix(const CRawTiffHeader* header, double matrix[9]);
    /// kSensitivityGainMaker as one rational over 16384; a gain of 4 or more is reduced to a
    /// fraction with 15-bit terms so that no term wraps. False for a negative gain or one
    /// that is not a number.
    static bool SetSensitivityGain(CRawTiffHeader* header, double gain);
    /// Maker-note tags 70 and 69 as doubles; -1 when absent.
    static double GetAnalogGain(const CRawTiffHeader* header);
    static double GetIsoValue(const CRawTiffHeader* header);
    /// ISOSpeedRatings of the Exif IFD.
    static bool GetIsoSpeed(const CRawTiffHeader* header, double* iso);
    /// ExposureTime of the Exif IFD as a packed rational (numerator << 16 | denominator), or
    /// the time of ShutterSpeedValue; 0 when neither gives a time the packed form can hold.
    static int32_t GetExposureTime(const CRawTiffHeader* header);

    // ---------------------------------------------------------------------------------
    // Maker-note values.

    static int32_t GetCCDType(const CRawTiffHeader* header);
    static int32_t GetBackModel(const CRawTiffHeader* header);
    static bool SetIRFilter(CRawTiffHeader* header, int32_t filter);
    /// 6 when absent.
    static int32_t GetFilmCurve(const CRawTiffHeader* header);
    static bool SetFilmCurve(CRawTiffHeader* header, int32_t curve);
    /// Up to 7 values into the caller's array; *count is the capacity in, the number out.
    static bool GetExposureTimingVariables(const CRawTiffHeader* header, int32_t* values, uint32_t* count);
    static bool SetExposureTimingVariables(CRawTiffHeader* header, const int32_t values[7]);
    /// kMultiShotMaker into the caller's array; *count is the capacity in, the number out.
    static bool GetMultiShot(const CRawTiffHeader* header, int32_t* values, uint32_t* count);
    /// Twelve rationals by sign: the vector, then the matrix row by row.
    static bool SetDutVariables(CRawTiffHeader* header, const CVector3& vector, const CMatrix3x3& matrix);
    /// True only when exactly five values were read.
    static bool GetThumbnailCrop(const CRawTiffHeader* header, int32_t values[5]);
    /// Stores value under key in the (key, value) list of kCorrectionInfoMaker. False when
    /// the list is full (32 pairs) and the key is not in it, or when writing fails.
    static bool SetCorrectionInfo(CRawTiffHeader* header, int32_t value, int32_t key);
    /// The value stored under key; false when the list or the key is missing.
    static bool GetCorrectionInfo(const CRawTiffHeader* header, int32_t key, int32_t* value);
    /// A 64-bit checksum of the table kCheckSumsMaker at index 2..14.
    static bool GetCheckSum(const CRawTiffHeader* header, uint64_t* sum, int32_t index);
    static bool SetCheckSum(CRawTiffHeader* header, uint64_t sum, int32_t index);
    /// The standard imprint followed by the lens imprint in a 64-byte buffer; true when the
    /// lens imprint holds a non-zero byte after its first.
    static bool GetImprint(const CRawTiffHeader* header, uint8_t buffer[64]);

    // ---------------------------------------------------------------------------------
    // Identity, dates and packets.

    /// The 64-bit id of the Exif ImageUniqueID (the shared parser); 0 when it is missing or
    /// not well formed.
    static uint64_t GetImageUniqueID(const CRawTiffHeader* header);
    /// Writes the id as 16 "0" characters and its 16 upper-case hexadecimal digits.
    static bool SetImageUniqueID(CRawTiffHeader* header, uint64_t id);
    /// DateTime of IFD 0 in the EXIF text form.
    static bool SetDateTime(CRawTiffHeader* header, const CDateTime& dateTime);
    /// A copy of the XMP packet (tag 700 of IFD 0, BYTE or UNDEFINED). Values the header did
    /// not load (large packets) are read from the stream, bounded by the tag's count and the
    /// stream's size. Empty when the tag is missing, empty or out of the file.
    static std::vector<uint8_t> CopyXMPPacket(const CRawTiffHeader* header, CStream* stream);
    /// The packet of this object's header and stream.
    std::vector<uint8_t> CopyXMPPacket() const { return CopyXMPPacket(header_, stream_); }

    // ---------------------------------------------------------------------------------
    // Black noise, defect and multi-shot tables of the maker note (RawImageFileDataTables.cpp).
    // Lists whose data the header reader did not load (over 32768 bytes) read as empty.

    /// From the first of: the process-wide cache entry of the file's image id, tag 64 (a
    /// double, valid in 0..10000), tag 32 as one integer (valid in 1..9999). An invalid value
    /// is logged and gives false, with the rejected value in sd.
    static bool GetBlackStandardDeviation(const CRawTiffHeader* header, double* sd);
    /// Writes tag 32 (the integer part) and, when that succeeds, tag 64; a value in 0..9999.x
    /// also goes into the cache (others are logged). Returns the tag 32 write's result.
    static bool SetBlackStandardDeviation(CRawTiffHeader* header, double sd);
    /// Tag 32 as doubles, at most room of them; the list holds what was read (empty when the
    /// tag is missing). True when the tag was read.
    static bool GetBlackStandardDeviationList(const CRawTiffHeader* header, std::vector<double>& list, size_t room);
    /// Tag 32 as count SRATIONAL values.
    static bool SetBlackStandardDeviationList(CRawTiffHeader* header, const double* values, int32_t count);
    /// Whether the stored deviation of an early CMOS capture (CCD type 17, host revision up
    /// to 3.3.99) is too large for its exposure and must be measured again.
    static bool BlackStandardDeviationRecalcNeeded(const CRawTiffHeader* header);

    /// Tag 59; a count other than 192 is logged.
    static std::vector<int32_t> GetHsMulti(const CRawTiffHeader* header);
    static std::vector<int32_t> GetMsMultiCol(const CRawTiffHeader* header);
    /// Tag 61; the debug key "DumpBlemish" appends it to "BlemishRead.txt" of the dump folder.
    static std::vector<int16_t> GetBlemishList(const CRawTiffHeader* header);
    /// Tag 62: per sensor row a count and that many columns. The debug key "DumpBlackImage"
    /// appends it to "blackImage.txt" of the dump folder.
    static std::vector<uint16_t> GetBlackHotPixList(const CRawTiffHeader* header);
    static std::vector<int16_t> GetMultiShotPosList(const CRawTiffHeader* header);

    /// Tag 54 into values; *count is the capacity in, the number read out.
    static bool GetDarkCalculationValues(const CRawTiffHeader* header, double* values, int32_t* count);
    /// The third value of each triplet of tag 54 (0 when negative), at most *count and 5
    /// triplets; false unless whole triplets were read. *count becomes the triplet count.
    static bool GetDarkLevels(const CRawTiffHeader* header, double* levels, int32_t* count);
    /// Tag 56 (which 0) or 57 (which 1), as GetDarkCalculationValues.
    static bool GetOverClockValues(const CRawTiffHeader* header, double* values, int32_t* count, int32_t which);

    /// File offset and byte count of the top black data (tag 26); true only for UNDEFINED.
    static bool GetTopBlackDataInfo(const CRawTiffHeader* header, uint32_t* offset, uint32_t* byteCount);
    /// Tag 27: exactly two values, height then width.
    static bool GetTopBlackSize(const CRawTiffHeader* header, CXPoint* size);
    /// Deletes tags 26 and 27; true when tag 26 existed.
    static bool DeleteTopBlackData(CRawTiffHeader* header);
    /// File offset and byte count of the correction data record (tag 25); UNDEFINED only.
    static bool GetCorrectionDataInfo(const CRawTiffHeader* header, uint32_t* offset, uint32_t* byteCount);
    /// The in-memory bytes of tag 25; false when it is not UNDEFINED or not loaded.
    static bool GetCorrectionData(const CRawTiffHeader* header, const uint8_t** data, uint32_t* byteCount);
    /// Stores a correction data record as tag 25 (UNDEFINED, a copy the header owns). The
    /// record's length is its little-endian word at byte 4; it must lie within the
    /// recordBytes the caller holds, else nothing is stored (logged).
    static bool SetCorrectionData(CRawTiffHeader* header, const uint8_t* record, uint32_t recordBytes);

    // ---------------------------------------------------------------------------------
    // Raw data reading (RawImageFileDataRead.cpp). Samples are delivered in host order.

    /// Reads the raw data of IFD 1 into buffer (allocated when empty). size holds the pixel
    /// count wanted for a skipped read on entry and the raw width and height on success.
    /// skipPixels starts that many pixels into uncompressed data. With topBlackCount the
    /// top black samples (tag 26) go in front, in a new buffer, and their count is returned.
    /// A caller buffer that cannot hold the image is logged and receives the whole rows that
    /// fit. On failure, with failed given, the buffer is emptied and *failed set to 1.
    static bool ReadRaw(CRawTiffHeader* header, CStream* stream, CRawSampleBuffer& buffer, CXPoint& size,
                        uint64_t skipPixels, uint32_t* topBlackCount, CProgress* progress, int32_t* failed);
    /// ReadRaw plus the raw correction the file still needs. The buffer may come back holding
    /// a new block (owned by the holder). blackLevel 0 or less takes the file's own.
    bool ReadCorrectedRaw(CRawSampleBuffer& buffer, CXPoint& size, uint64_t skipPixels, CProgress* progress,
                          int32_t blackLevel, int32_t* failed);
    /// The same into the caller's buffer of capacity samples, which is never replaced.
    bool ReadCorrectedRawInto(uint16_t* buffer, uint64_t capacity, CXPoint& size, uint64_t skipPixels,
                              CProgress* progress, int32_t blackLevel, int32_t* failed);
    /// Where the raw samples lie when a corrected read delivers them as stored: one
    /// component, uncompressed, every sample in the file and no correction to run on
    /// reading. Then ReadSamplesAt from offset gives any of their rows exactly as
    /// ReadCorrectedRaw would, without a buffer of the whole image. False otherwise.
    bool GetUnchangedRawData(uint64_t& offset, CXPoint& size) const;
    /// count samples from offset of the stream, in host order (the stream's bytes past its
    /// end read as the stream kind leaves them).
    static void ReadSamplesAt(CStream& stream, uint64_t offset, uint16_t* destination, uint64_t count);
    /// The corrections applied at capture, those a corrected read still wants, and those it
    /// runs anew (only in "DataBaseMode").
    void GetRawCorrectionFlags(uint64_t* applied, uint64_t* extra, uint64_t* wanted) const;
    /// GetRawCorrectionFlags, and whether a corrected read has a correction to run (the
    /// flags' extra work or the CTE correction a CCD file still wants).
    bool CorrectsOnRead(uint64_t& applied, uint64_t& extra, uint64_t& wanted) const;
    /// A calibration over the file's correction data record, or, for CCD types 12, 14 and 16
    /// with folderHint (the file's path), over the per-back "%d.CCD" file of its folder or of
    /// the card's root. Null without a record or without a registered raw correction.
    std::unique_ptr<CQubrixQFCalibration> CreateQFCalibration(uint64_t flags, int32_t blackLevel,
                                                              const char* folderHint);
    /// Capture data of the header holding CreateQFCalibration's calibration; null without one.
    std::unique_ptr<CCameraData> CreateCameraData(uint64_t flags, int32_t blackLevel);

    // ---------------------------------------------------------------------------------
    // Thumbnails and raw previews (RawImageFileDataPreview.cpp).

    /// Copies an image rotated clockwise by 0, 90, 180 or 270 degrees (sizes exchanged for 90
    /// and 270; without a destination only the size changes). Bits per pixel that are a
    /// multiple of 8 copy whole pixels; 42 turns three 14-bit samples in 16-bit words into
    /// three bytes. False, with nothing copied, for other angles and bit counts.
    static bool RotateCopyPixels(void* destination, const void* source, int32_t* width, int32_t* height,
                                 int32_t bitsPerPixel, int32_t angle);
    /// Rows [first, last) of a width x height image of 3- or 6-byte pixels (rows holds row
    /// first onwards) turned by angle into their places in the whole turned destination, so
    /// that an image can be turned as its rows are read. False for other pixel sizes, angles
    /// or a row range outside the image.
    static bool RotateCopyRows(void* destination, const void* rows, int32_t width, int32_t height,
                               int32_t bytesPerPixel, int32_t angle, int32_t first, int32_t last);
    /// The thumbnail of an IFD's data block, turned by the orientation of IFD 0 and, for 8-bit
    /// RGB outside the preview sub-IFD, cut to the thumbnail crop. width x height is the room
    /// of the destination in pixels on entry and the thumbnail's size on return; without a
    /// destination only the size is given. Never writes past the room.
    static bool ReadThumbnail(const CRawTiffHeader* header, int32_t slot, uint8_t* destination, int32_t* width,
                              int32_t* height);
    /// Cuts an 8-bit RGB thumbnail in place to the thumbnail crop (tag 89, taken relative to
    /// the raw crop and scaled by thumbnail width / raw crop width). False, nothing changed,
    /// without a usable crop.
    static bool CropThumbnail(const CRawTiffHeader* header, int32_t* width, int32_t* height, uint8_t* rgb);
    /// A 16-bit RGB preview of the raw crop decimated by at least 2, about target pixels
    /// (250000 for 0); null when the raw data cannot be read or no decimator is registered.
    std::unique_ptr<uint16_t[]> MakeRawPreview(CXPoint* size, int32_t target);
    /// A preview of the given size, the seam correction applied to the raw samples first when
    /// one is given (inputs: the header giving the sensor temperature and back model).
    std::unique_ptr<uint16_t[]> MakeSeamCorrectedRawPreview(CXPoint size, int32_t target, CSeamCorrection* seam,
                                                            int32_t sensorType, int32_t blackLevel,
                                                            double blackStandardDeviation,
                                                            const CRawTiffHeader* inputs);
    /// An 8-bit RGB preview of width x height as 16-bit camera RGB through ColorMatrix1 of
    /// IFD 0; null without the matrix or when it gives no finite result.
    std::unique_ptr<uint16_t[]> PreviewToCameraRgb(CXPoint size, const uint8_t* rgb) const;
    /// The 16-bit linear value of each 8-bit code of the stored previews.
    static void BuildPreviewLinearTable(uint16_t table[256]);

    // ---------------------------------------------------------------------------------
    // Accepted makes of other firms.

    /// The model codes of the drone firm's camera and of the maker's camera built for that
    /// firm (settings; empty codes match nothing).
    static void SetPartnerModelCodes(const std::string& droneModel, const std::string& partnerCameraModel);
    /// Flags: 1 for the debug key "AcceptMakeZYQ", 2 for "AcceptMakeSony"; without keys, 4
    /// when the make is "ZYQ" or "VARNELHOLM" and the model one of the two partner codes.
    static int32_t IsAcceptedMake(const char* make, const char* model);
    static bool AcceptPartnerMake(int32_t flags, const char* make, const char* model);
    /// Registers the two tests above with the raw capture header's contents check, which
    /// consults them for makes other than the maker's own. Called once at start-up.
    static void RegisterMakeAcceptance();

private:
    CRawTiffHeader* header_;
    CStream* stream_;
};
