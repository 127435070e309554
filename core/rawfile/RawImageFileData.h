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
#include "core/foundation/Vector.h"
#include "core/rawfile/MakerNoteTags.h"

#include <cstdint>
#include <string>
#include <vector>

class CDateTime;
class CRawTiffHeader;
class CStream;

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
    /// whose memory (owned by the header) is handed back. False for 6 and unknown codes.
    static bool SetDataFormat(CRawTiffHeader* header, int32_t format, bool mainIfd, void** pixels = nullptr);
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
