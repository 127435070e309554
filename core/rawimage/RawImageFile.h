#pragma once
// CRawImageFile: the one object through which the system handles an image file: a 3FR or
// FFF raw capture on disk, a file of the partner firm's digital back, a capture that so far
// lives only in memory, and a raw video container; the platform subclass adds still images
// and movies that the raw engine does not decode.
//
// A file object is open only while it needs its file. Constructing it from a file opens the
// file, reads its directory tree and metadata (IPTC, XMP, source information, the picture
// header of a partner back) and closes it again; every later operation reopens it for its
// own duration through CTempOpen. The raw header (all IFDs of the capture in memory) stays
// with the object once read, so that metadata getters need no open file.
//
// Files are outside input. Open never writes: a read-only open asks for a read-only stream,
// and a file that is not a TIFF, is damaged, or is not one of the accepted makes is closed
// again with a failure result and a log line. Operations report failure by a false, empty
// or negative result and a log line; nothing throws.
//
// Writes into the file (rating, XMP, source information, calibration block) go through the
// directory tree in place: new data go into free space and the old directory stays linked
// until the new one is written. They are refused when the tree does not know every block of
// the file, since a block it does not know could be overwritten.
//
// Operations are grouped by theme over several files: RawImageFile.cpp (life of the object,
// opening and closing), RawImageFileMetadata.cpp (capture metadata), RawImageFileSource.cpp
// (source information, rating, IPTC and XMP). Operations of later layers of this class
// (raw data, recipes, settings, previews) answer kVarERROR with a log line until built.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "core/rawfile/RawFileValues.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/DngOpcode.h"
#include "core/rawimage/RawImageFileServices.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CGPSHelper;
class CImageCorrection;
class CImageData;
struct sCorrectionContext;
struct sPreviewHandOff;
class CImageFileDirectory;
class CImageSetting;
class CIPTCHandler;
class CKeyCoder;
class CKeyCoderMac;
class CTagIPTC;
struct sGPSCoordinate;
struct sRawLastBlock;
class CProgress;
class CRawCaptureInfo;
class CRawTiffHeader;
class IRawPreviewDecimator;
class CRawTiffIfd;
class CRawVideoFile;
class CSourceInfo;
class CStream;
class CXMPData;
struct sPictureHeader;
struct sSplitRecipe;
struct sStitchRecipe;

class CRawImageFile : public std::enable_shared_from_this<CRawImageFile>, public CRawFileValues {
public:
    /// File kinds (fKind).
    enum eKind : int32_t {
        kKindRawFile = 0,       // a 3FR/FFF file on disk
        kKindPartnerBack = 1,   // a file of the partner firm's digital back (IFD0 has tag 50721)
        kKindInMemory = 2,      // a capture held in memory, built from its raw header
        kKindPlatformImage = 4,
        kKindPlatformMovie = 5,
        kKindRawVideo = 6,      // a raw video container (".3FV")
    };
    /// The last step an open reached (fOpenState).
    enum eOpenState : uint32_t {
        kOpenNone = 0,
        kOpenRejected = 1,
        kOpenClosed = 2,
        kOpenDirectoryRead = 3,
        kOpenException = 4,
        kOpening = 5,
        kOpenAlready = 6,
        kOpenStreamObtained = 7,
    };
    /// Results of Open.
    static constexpr int32_t kOpenOK = 0;
    static constexpr int32_t kOpenNotTiff = -1;
    static constexpr int32_t kOpenNoStreamOrRejected = -2;
    /// Creator and type codes of a capture held in memory.
    static constexpr uint32_t kInMemoryCreator = uint32_t('Q') << 24 | uint32_t('b') << 16 | uint32_t('r') << 8 | 'x';
    static constexpr uint32_t kInMemoryType = uint32_t('R') << 24 | uint32_t('A') << 16 | uint32_t('W') << 8 | '0';
    static constexpr size_t kScratchBytes = 270004;
    /// Source kinds (fSourceKind).
    static constexpr int32_t kSourceCapture = 1;
    static constexpr int32_t kSourceOther = 2;

    /// Opens the file for one operation (read-only or read-write, as asked) when the object
    /// holds no open directory, and closes it again on destruction when it opened it. A
    /// read-only open that is asked for writing is closed and opened again for writing, and
    /// then stays open. Callers test Failed().
    class CTempOpen {
    public:
        CTempOpen(CRawImageFile* file, bool readOnly);
        virtual ~CTempOpen();
        CTempOpen(const CTempOpen&) = delete;
        CTempOpen& operator=(const CTempOpen&) = delete;

        bool Failed() const { return failed_; }
        bool Opened() const { return opened_; }
        bool Reopened() const { return reopened_; }

    private:
        bool opened_ = false;
        bool reopened_ = false;
        bool failed_ = false;
        CRawImageFile* file_;
    };

    /// Receives the cache key of a file whose background read is done.
    using tPreviewCacheListener = std::function<void(const std::string& cacheKey)>;

    // -------------------------------------------------------------------------------------
    // Construction

    /// From a file specification: kind 6 for a raw video name, else the given kind. Unless
    /// dontOpen is set (and unless the kind is 4 or 6) the file is opened read-only, read and
    /// closed again; IsOpenFailed tells whether that open failed.
    CRawImageFile(const CFileSpec& spec, bool dontOpen, int32_t kind = kKindRawFile);
    /// Over a stream given by the caller (owned from now on): opened, read and rewound; the
    /// stream is always accepted, whatever its make.
    explicit CRawImageFile(std::unique_ptr<CStream> stream);
    /// A capture held in memory: takes the raw header over. With platformImage set the file
    /// holds a platform image and may not be written. Nothing is opened.
    CRawImageFile(std::unique_ptr<CRawTiffHeader> header, const std::string& path, int32_t cameraImageIndex,
                  uint32_t platformImage);
    /// An entry of the browser's file index: the id and date are taken as given; nothing is
    /// opened.
    CRawImageFile(const CFileSpec& spec, uint64_t imageID, const CDateTime& date);
    ~CRawImageFile() override;
    CRawImageFile(const CRawImageFile&) = delete;
    CRawImageFile& operator=(const CRawImageFile&) = delete;

    /// The extension, upper-cased, is "3FV".
    static bool IsRawVideoName(const CFileSpec& spec);

    // -------------------------------------------------------------------------------------
    // Virtual operations, in the order the class declares them

    /// Flushes the directory unless the file was opened read-only, deletes it and the stream
    /// (not a caller's stream). Returns 0.
    virtual int32_t Close();
    /// 0 opened and accepted; -1 not a TIFF file or an exception; -2 no stream, or a file that
    /// is not accepted (the directory and stream are then dropped).
    virtual int32_t Open(bool readOnly);
    /// Whether the file holds usable content; cached.
    virtual bool CheckContents();
    /// Exif DateTimeOriginal and DateTimeDigitized texts; empty when absent.
    virtual std::string GetDateTimeOriginal();
    virtual std::string GetDateTimeDigitized();
    /// Exif ExposureTime, FNumber and FocalLength as packed rationals (numerator << 16 |
    /// denominator); 0 when absent.
    int32_t GetShutterRational() override;
    virtual int32_t GetApertureRational();
    int32_t GetFocalLengthRational() override;
    /// The 35 mm equivalent focal length; 0 or less when it cannot be told.
    virtual int32_t GetFocalLength35mm(int32_t lensId);
    /// The subject distance in metres; -1 when unknown.
    virtual double GetSubjectDistance();
    /// The APEX value of the lens's largest aperture; -1 when unknown.
    virtual double GetMaxApertureValue();
    virtual int32_t GetExposureProgram();
    virtual int32_t GetMeteringMode();
    virtual bool HasPlatformImageSource();
    virtual int32_t GetIso();
    /// Tells the preview-cache listener that the file's read is done; clears the pending flag.
    virtual void ReadDone();
    /// Reads the list of settings from the newest stored form the file holds: the keyed
    /// archive (tag 50457, the side file, or a raw video's "Ifd0:SettingsXML"), the streamed
    /// list (tag 46277), or the single setting (tag 46272). 0, or -1 when there is none or
    /// the archive does not parse (the list then holds one placeholder).
    virtual ResultCode ReadSettings();
    /// Writes the list as a keyed archive into the place the kind keeps it. 0, or -1.
    virtual ResultCode WriteSettings();
    /// The index of the current setting in the file's list of settings.
    int32_t GetCurrentSettingIndex() const { return fCurrentSetting; }
    /// The size of the stored 16-bit preview; false when ReadPreviewImage can report none.
    virtual bool GetStoredPreviewSize(int32_t& width, int32_t& height);
    /// The stored ungained preview corrected for the setting: width x height x 3 14-bit
    /// samples (width and height the limits in, the size out), or null when the preview
    /// cannot be read, the file has no capture info, no preview correction is registered
    /// (logged) or the correction gives no image.
    virtual std::unique_ptr<uint16_t[]> UpdatePreviewImage(CImageCorrection& correction,
                                                           const sCorrectionContext* context, CImageData* imageData,
                                                           int32_t& width, int32_t& height);
    /// Writes Make, Model and the Exif tags of the capture into directory (the file's main
    /// directory, flushed, when null), through the registered Exif writer; width and height
    /// become PixelXDimension and PixelYDimension when both are positive. 0, or kVarERROR
    /// (logged) while no Exif writer is registered or the file cannot be written.
    virtual ResultCode UpdateExif(CImageFileDirectory* directory, int32_t width, int32_t height);
    /// Creates the XMP data when missing and reads the file's packet into it.
    virtual void ReadXMP();
    /// Writes the XMP data into the file's packet (tag 700); with flush the directory is
    /// written at once. 0, or -1 when there is nothing to write into or the write failed.
    virtual ResultCode WriteXMP(bool flush);
    /// The file's XMP data as a packet text; empty when there is none or it cannot be made.
    virtual std::string GetXMPPacket(bool withMetadata);
    /// The GPS data of the file, read once from its GPS directory; null when it has none.
    virtual CGPSHelper* GetGPS();
    /// The back's serial number text from the high half of the image id.
    virtual std::string GetSerialNumber();
    /// The back model's name.
    virtual std::string GetModelName();
    /// Whether the platform subclass holds a decoded platform preview image; false here.
    virtual bool HasPlatformPreview() { return false; }
    virtual std::string GetLensModel();
    virtual bool GetAsShotTemperatureTint(int32_t* temperature, int32_t* tint);
    /// A new unique id text from the stream factory.
    virtual std::string NewGUID();
    virtual bool IsImageAvailable();
    virtual ResultCode ExportImage(const CFileSpec& spec);
    /// kVarERROR.
    virtual ResultCode NotSupported();

    // -------------------------------------------------------------------------------------
    // Identity and state

    /// A raw header valid for this program, a platform image (held in memory, or opened from
    /// disk with the size the platform read), or a raw video.
    bool IsValid();
    bool HasPlatformImage() const { return fHasPlatformImage != 0; }
    /// Kinds whose metadata and settings do not go into a TIFF directory of their own.
    bool IsForeignFormat() const;
    CFileSpec GetFileSpec() const { return fFileSpec; }
    /// The file name with its extension; valid until the next call.
    const char* GetFileName();
    /// The file name without its extension; valid until the next call.
    const char* GetBaseName() override;
    /// The key of the file (and frame) in preview caches.
    std::string GetCacheName() const;
    int32_t GetKind() const { return fKind; }
    uint32_t GetOpenState() const { return fOpenState; }
    bool IsOpenFailed() const { return fOpenFailed != 0; }
    bool IsReadOnly() const { return fReadOnly != 0; }
    void SetSelected(bool selected) { fSelected = selected; }
    bool IsSelected() const { return fSelected != 0; }
    void SetImported(bool imported) { fImported = imported; }
    bool IsImported() const { return fImported != 0; }
    uint8_t* ReadPendingFlag() { return &fReadPending; }
    bool IsSupported() const { return true; }
    static void SetPreviewCacheListener(tPreviewCacheListener listener);
    /// Deletes the program's preview cache controller and clears the global that holds it
    /// (at the end of the run); a caller still using it keeps it until it lets go.
    static void ReleasePreviewCacheController();
    bool EnsureScratchBuffer();
    uint8_t* GetScratchBuffer() const { return fScratch.get(); }
    bool HasDirectory() const { return fImageFileDirectory != nullptr; }
    CImageFileDirectory* GetDirectory() const { return fImageFileDirectory.get(); }
    uint32_t GetWidth() const { return fWidth; }
    uint32_t GetHeight() const { return fHeight; }
    int32_t GetPixelLayout() const { return fPixelLayout; }
    bool IsPreviewFullRange() const { return fPreviewFullRange != 0; }
    int32_t GetCameraImageIndex() const { return fCameraImageIndex; }
    bool IsFromIndex() const { return fFromIndex != 0; }
    int32_t GetFrameIndex() const { return fFrameIndex; }
    /// Selects a frame of a raw video (-1 none) and drops the cached frame data when the
    /// index changes.
    void SetFrameIndex(int32_t index);
    /// Stores the raw size in the raw header, or in the object when it has none.
    bool SetRawSize(const CXPoint& size);
    /// The side file's specification: the full path followed by ".lgrd".
    CFileSpec GetSidecarSpec(bool forReading) const;
    /// A stream on the side file, for the foreign kinds only; null otherwise.
    std::unique_ptr<CStream> GetSidecarStream(bool forReading);
    /// The side file's keyed archive, for the foreign kinds only; with create an empty one
    /// when the side file holds none. Null otherwise.
    std::unique_ptr<CKeyCoderMac> OpenSidecarArchive(bool create);
    /// The GUID the side file holds; empty without one.
    std::string GetGUID();
    /// Gives the side file a GUID when it has none, writing it whole (a new file renamed over
    /// it). A side file that cannot be written is logged once per run.
    void VerifyGUID();
    /// The capture size: a raw video's frame, the raw data's oriented crop, else the stored
    /// or displayed size.
    void GetCaptureSize(int32_t& width, int32_t& height);
    /// The displayed size after the current setting's rotation and keystone and, with crop,
    /// its relative crop. (0, 0) when the keystone is needed and none is registered.
    CXPoint GetOutputSize(bool crop);
    CXPoint GetCroppedOutputSize() { return GetOutputSize(true); }
    int32_t GetCroppedOutputWidth() { return GetOutputSize(true).x; }
    int32_t GetCroppedOutputHeight() { return GetOutputSize(true).y; }
    /// Replaces the setting at index (nothing when out of range); the current setting's cached
    /// image is dropped.
    void ReplaceSetting(int32_t index, std::shared_ptr<CImageSetting> setting);
    /// The name, or the name with " #n" for the smallest n no setting of the file shows.
    std::string MakeUniqueSettingName(const std::string& name);
    /// Whether the list has been read and holds an export history entry.
    bool HasExportHistoryEntry() const;
    /// Copies path, access, creator, type and the unresolved flag into the file's own spec.
    void SetFileSpec(const CFileSpec& spec);
    /// Drops the raw header's data block of the raw strip, which is read from the file again
    /// on demand; a capture held in memory keeps it.
    void ReleaseRawDataBuffer();
    /// Percent 0..100 while the save-from-raw server works on the file, or -1 and -2.
    void SetProgressMark(int32_t mark) { fProgressMark = mark; }
    int32_t GetProgressMark() const { return fProgressMark; }
    /// Reads settings, IPTC, XMP and the source information again. Returns 0.
    int32_t ReloadMetadata();
    /// Builds the raw header from the file when the object holds neither directory, stream nor
    /// header; the header reader's result (1 read, 0 not), else 0.
    int32_t ReadHeaderOnly();
    /// Keeps the file open read-write until the next Write.
    void KeepOpen();
    /// Opens the file read-write and gives the stream positioned at strip `index` of the
    /// first directory; null on failure.
    CStream* NewStripWriteStream(uint32_t index);
    /// Writes IPTC, XMP and the source information back into the directory and flushes it;
    /// returns the end of the directory tree's data (0 when the file cannot be opened).
    uint64_t Write();
    /// Writes the IPTC datasets into the directory; the handler's result, 0 when there is
    /// nothing to write into.
    int32_t WriteIPTCTags();

    /// Raw data a capture hands over to be written with its file at once: precompressed
    /// bytes (one or two parts) or 16-bit samples in host order. The data stay the caller's.
    struct sCaptureRawData {
        const void* data = nullptr;
        uint64_t length = 0;
        const void* secondPart = nullptr;
        uint64_t secondPartLength = 0;
        bool precompressed = false;
    };
    /// Writes the whole raw file from the raw header: settings, IPTC and the rating go into
    /// the file's first directory first, and the directory's tags the header's recorded
    /// main-IFD list does not hold are taken into the header. The file is written beside
    /// the old one, synced and renamed over it (the old file stays whole on failure).
    /// With record and no capture, the raw data is left out and moved into record for a
    /// later WriteLast on the file (compressed then unless "SAVEUNCOMPRESSED" is set); with
    /// record and capture, the capture's data is written as the raw data before the rename;
    /// without record everything is written. False, logged, on any failure.
    bool WriteAllBut(sRawLastBlock* record, bool halvePreview, bool deferPreview, const sCaptureRawData* capture,
                     uint32_t reserve);

    /// The end of the directory tree's data; 0 without directory.
    uint64_t FlushDirectory();
    /// Writes the whole raw file again from the raw header, into a copy beside it that is
    /// synced and renamed over it; false, with the file as it was, on failure.
    bool RewriteHeader();
    /// Moves the file's stored values down over the gaps between them and cuts the file after
    /// the last, in a copy beside it that is synced and renamed over it. Pending changes of
    /// the directory are written first; a directory the object held open is open again on the
    /// new file afterwards. False, with the file as it was, on failure.
    bool CompactFile();

    // -------------------------------------------------------------------------------------
    // The list of settings (RawImageFileSettings.cpp). The list is read on first use.

    /// Tag 50457 is given room in whole steps of this many bytes, so the archive can grow in
    /// place.
    static constexpr uint32_t kSettingsTagStep = 400000;
    /// The room tag 50457 is given for an archive of `encoded` bytes.
    static uint64_t SettingsTagRoom(uint64_t encoded) { return encoded / kSettingsTagStep * kSettingsTagStep + kSettingsTagStep; }
    int32_t GetSettingCount();
    /// The setting at index; empty when out of range.
    std::shared_ptr<CImageSetting> GetSetting(uint32_t index);
    /// The current setting; with an empty list a placeholder is made current; an index past
    /// the end gives the last setting.
    std::shared_ptr<CImageSetting> GetCurrentSetting();
    void SetCurrentSettingIndex(int32_t index);
    /// Adapts the setting to this image and appends it (index -1) or inserts it before index;
    /// the index used.
    int32_t SetSetting(std::shared_ptr<CImageSetting> setting, int32_t index);
    /// False when the index is out of range.
    bool RemoveSetting(int32_t index);
    /// The removed setting; empty when the index is out of range.
    std::shared_ptr<CImageSetting> TakeSetting(int32_t index);
    /// Edited: the current setting is not the first and differs from it.
    void UpdateEdited();
    bool IsEdited() const { return fEdited != 0; }
    int32_t GetSettingsVersion() const { return fSettingsVersion; }
    bool AreSettingsRead() const { return fSettingsRead != 0; }

    CDateTime GetFileDate() const { return fFileDate; }
    void SetFileDate(const CDateTime& date) { fFileDate = date; }
    CDateTime GetCaptureDate() const override { return fCaptureDate; }
    void SetCaptureDate(const CDateTime& date) { fCaptureDate = date; }

    // -------------------------------------------------------------------------------------
    // Capture metadata (RawImageFileMetadata.cpp). Without a raw header, values come from the
    // capture info, then from the defaults named.

    /// DateTime of IFD 0 parsed; false when absent or not a date.
    bool GetDateTime(CDateTime& date);
    std::string GetSoftware();
    bool SetSoftware(const char* text);
    /// Make of IFD 0 into the buffer (cut to size - 1); false when absent.
    bool GetMake(char* buffer, uint32_t size);
    std::string GetModel();
    std::string GetHostRevision();
    bool SetHostRevision(const char* text);
    /// Maker-note tag 74; 255 when absent.
    int32_t GetMakerNoteValue74();
    /// Maker-note tag 72 as a double; 0 when absent.
    double GetMakerNoteDouble72();
    int32_t GetCaptureSource() override;
    bool SetCaptureSource(int32_t source);
    int32_t GetCaptureFlags();
    bool SetCaptureFlags(int32_t flags);
    uint64_t GetRawCorrection() override;
    bool SetRawCorrection(uint64_t bits);
    /// The film curve; 6 when nothing gives one.
    int32_t GetFilmCurve() override;
    bool SetFilmCurve(int32_t curve);
    /// The standard imprint (17 bytes) followed by the lens imprint (17 bytes); true only when
    /// both tags hold exactly 17 bytes.
    bool GetImprint(uint8_t buffer[34]);
    bool SetImprint(const uint8_t buffer[34]);
    /// The seven exposure timing values; 7 when present, else 0.
    int32_t GetExposureTimingVariables(int32_t values[7]);
    /// Writes the seven values; the debug key "fakeIntegrationTime" replaces the first.
    bool SetExposureTimingVariables(const int32_t values[7]);
    /// Degrees from the seventh timing value; -274 when absent.
    double GetSensorTemperature();
    /// Size of the file the raw header describes; 0 without one.
    int32_t GetFileSize();
    bool GetCorrectionInfo(uint32_t key, int32_t& value) override;
    bool SetCorrectionInfo(int32_t value, int32_t key);

    bool SetFocalLengthRational(int32_t packed);
    bool SetApertureRational(int32_t packed);
    bool SetShutterRational(int32_t packed);
    bool SetIso(int32_t iso);
    /// Orientation of IFD 0 or of the raw IFD from a rotation in degrees.
    bool SetOrientation(int32_t degrees);
    bool SetRawOrientation(int32_t degrees);
    bool SetCCDType(int32_t type);
    bool SetBackModel(int32_t model);
    /// The Model text of IFD 0 from a camera body code.
    bool SetCameraBodyCode(int32_t code);
    bool SetIRFilter(int32_t filter);
    bool SetSensitivityGain(double gain);
    bool SetMainImageSize(int32_t width, int32_t height);
    bool SetAnalogBalance(const double balance[3]);
    /// AsShotNeutral as the reciprocals of the gains; false unless all three are above 0.
    bool SetAsShotNeutral(const double gains[3]);
    /// Gains from AsShotNeutral, each at least 1; false unless all three values are above 0.
    bool GetAsShotNeutral(double gains[3]);
    /// ColorMatrix1 (index 1) or ColorMatrix2 (index 2), nine values row by row.
    bool SetColorMatrix(int32_t index, const double matrix[9]);
    bool SetDutVariables(const double values[12]);
    bool SetDataFormat(int32_t format);

    double GetIsoGain() override;
    double GetIsoValueBasedIsoGain();
    double GetAnalogGain();
    double GetSensitivityGain() override;
    int32_t GetCCDType() override;
    int32_t GetBackModel() override;
    int32_t GetCameraBodyCode();
    double GetColorTemperature() override;
    int32_t GetIRFilter() override;
    /// 0, 90, 180 or 270; -1 when nothing gives an orientation.
    int32_t GetOrientation() override;
    int32_t GetSensorRelativeOrientation();
    bool GetRawSize(CXPoint& size) override;
    uint32_t GetOrientedRawWidth();
    uint32_t GetOrientedRawHeight();
    /// Width and height as displayed.
    bool GetImageSize(int32_t& width, int32_t& height);
    bool HasUserCrop();
    /// The crop code of maker-note tag 89 (0 when none), with the crop in displayed
    /// coordinates when out is given.
    int32_t GetUserCrop(CXRect* out);
    double GetAngleOfView();
    /// Integration time in seconds; -1 when unknown.
    double GetIntegrationSeconds();
    uint64_t GetImageUniqueID() override;
    bool SetImageUniqueID(uint64_t id);

    // -------------------------------------------------------------------------------------
    // The other values the capture records take from a file that has no records of its own

    CRawTiffHeader* GetRawTiffHeader() const override { return fRawIFDs.get(); }
    int32_t GetCameraBody() override { return GetCameraBodyCode(); }
    int32_t GetFNumberRational() override { return GetApertureRational(); }
    int32_t GetISOValue() override { return GetIso(); }
    /// The raw crop rectangle of the raw IFD; false when the file has none.
    bool GetRawCrop(CXRect& rect) override;
    /// Colour components per raw pixel: by the raw IFD's data format; without a header 1,
    /// or 3 for multi-shot captures.
    int32_t GetComponentCount() override;
    /// Three multipliers (R, G, B) recorded with the capture; 1, 1, 1 when none.
    void GetWhiteBalanceGains(double gains[3]) override;
    /// The first value of kMultiShotMaker; without a header the capture info's shot count; 1.
    int32_t GetShotCount() override;
    /// The input black level of the raw data; 0 when the file gives none.
    int32_t GetBlackLevel() override;
    bool GetBlackStandardDeviation(double& value) override;
    /// One black standard deviation per readout channel.
    virtual bool GetBlackStandardDeviations(std::vector<double>& values);
    bool GetStoredBlackStandardDeviations(std::vector<double>& values) override
    {
        return GetBlackStandardDeviations(values);
    }
    bool GetStitchRecipe(sStitchRecipe& recipe) override;

    // -------------------------------------------------------------------------------------
    // Seam recipes (RawImageFileRecipes.cpp). Strategy 25 asks the seam correction to detect
    // the recipe again.

    /// The stitch recipe; with a description its sensor type decides whether the sensor has
    /// a seam. True when the record is usable.
    bool GetStitchRecipe(sStitchRecipe& recipe, const sRawDescription* description);
    /// Stores the recipe in the maker note; false without a raw header or when the write fails.
    bool SetStitchRecipe(const sStitchRecipe& recipe);
    /// The split recipe; true when all three groups were read. With flag set (or with a
    /// capture info) a sensor without a seam gives strategies 0.
    bool GetSplitRecipe(sSplitRecipe* recipe, bool flag);
    bool SetSplitRecipe(const sSplitRecipe& recipe);
    /// The file's front to the seam correction.
    CStitchInterface& GetStitchInterface() { return fStitch; }
    /// Reads up to count doubles of a recipe tag into values; count becomes the number read.
    /// Recipes that older host versions stored wrongly come back as one 25 per group.
    bool ReadRecipeTag(int32_t slot, uint32_t tag, double* values, uint32_t& count);
    /// Whether the split recipe was stored by the faulty 2.9.0 host and not detected again.
    bool Has290SplitBug();
    /// The directory's flag that the split recipe was detected again.
    bool IsSplitBugFixDone();
    void SetSplitBugFixDone(bool done);
    /// A host version text as a * 1000000 + b * 1000 + c; -1 when it is not one ("2.9" is
    /// 2.9.0; three dots or numbers past 999999 are no version). This program's own text
    /// (ending " Linux") is none of the old versions either: -1.
    static int64_t ParseHostVersion(const std::string& text);

    // -------------------------------------------------------------------------------------
    // Raw data (RawImageFileRawData.cpp). Samples are 16-bit in host order once delivered;
    // counts are in samples. Counts above 2^31 - 1 are refused.

    static constexpr uint64_t kMaxSampleCount = 0x7FFFFFFF;

    /// File offset and byte length of the raw data: the raw strips with a raw header, else
    /// the private raw-data tag of the first directory.
    bool GetRawDataPosition(uint64_t& offset, uint64_t& length);
    /// File offset and byte length of the private raw-data tag of the first directory, with
    /// or without a raw header; false when the file has no such tag.
    bool GetRawDataTagPosition(uint64_t& offset, uint64_t& length);
    /// True when the raw IFD's Photometric is 2, when it has none, or without a raw header.
    bool IsRGBRaw();
    /// Whether samples read straight from the private raw-data tag must be byte-swapped.
    bool IsRawDataSwapped();
    /// Reads the raw data into buffer, whose capacity is count on entry (0: as much as the
    /// capture needs). Without a buffer, count becomes the samples the capture needs and the
    /// result is 0. With rowLimit the read stops after the whole rows that fit. Returns the
    /// samples delivered (never more than the capacity); 0 on failure.
    ///
    /// A full read of a capture of the early host whose defective columns were marked as
    /// repaired but were not is repaired after the read from its calibration block, or from
    /// the caller's correction block when the file has none; when the caller's block served,
    /// it is stored in the raw header and repaired is set.
    uint64_t ReadRawData(uint16_t* buffer, uint64_t& count, bool rowLimit, bool sizeFromTags, CProgress* progress,
                         std::span<const uint8_t> correction = {}, bool* repaired = nullptr);
    /// Copies rect of the raw data into destination (capacity samples, rows stride samples
    /// apart) through the raw header's cached block, which is read when it does not hold
    /// rect. With stitch set the seam correction runs on a newly read block and stitch
    /// receives its result. False when nothing was copied: no header, no readable size or
    /// block, a rectangle outside the raw data, or a destination too small for it.
    /// A newly read block is also handed to the custom white for its seam data.
    bool ReadCrop(uint16_t* destination, uint64_t capacity, int32_t stride, const CXRect& rect, bool* stitch,
                  std::span<const uint8_t> correction = {}, bool* repaired = nullptr);
    /// Reads the raw data of a capture of sensor 12 or 14, corrects its seam and hands it to
    /// the custom white for its seam data; false when any step fails.
    bool SeamLessCollectData(int32_t flag);
    /// The seam correction over a whole raw buffer of this capture, with the file's stored
    /// recipes (detecting anew when they do not hold); detected, when given, tells whether a
    /// detection ran whose recipes the file's stitch interface now holds.
    bool ApplySeamCorrection(uint16_t* raw, const CXPoint& size, bool* detected = nullptr);
    /// Measures the black standard deviation over the sensor areas of a whole raw buffer of
    /// stride samples a line through the registered raw correction and stores it (0 when
    /// nothing could be measured). The file is marked as measured again in every case. False
    /// when the areas are unknown or no raw correction is registered (logged).
    bool MeasureBlackStandardDeviation(const uint16_t* raw, int32_t stride);
    /// What CorrectBufferForLens takes from the image correction.
    struct sLensSettings {
        int32_t lensIndex = -1;
        double focalLength = 0;
        double subjectDistance = -1;
        double amounts[2] = {0, 0};
        double chromaticAmount = 0;
    };
    /// Corrects a 16-bit RGB buffer for the capture's lens through the registered lens
    /// correction; false without capture info or lens correction.
    bool CorrectBufferForLens(uint16_t* rgb, const sLensSettings& settings, int32_t width, int32_t height,
                              int32_t flag, double scale);
    /// Stores the black noise in the capture's buffer info and, with a raw header, in the
    /// maker note (integer and double forms).
    bool SetBlackStandardDeviation(double value);
    /// Reads or writes length bytes at position of the open stream; false without stream,
    /// outside the stream on reading, or when the transfer fails.
    bool AccessRawBytes(uint8_t* buffer, uint64_t position, int64_t length, bool write);

    // -------------------------------------------------------------------------------------
    // DNG export (RawImageFileDng.cpp, services in RawImageFileDngServices.h)

    /// Writes the file as a big-endian DNG at spec: IFD0 a copy of the stored 8-bit preview
    /// (the directory after the first) with the DNG, identity, colour and metadata tags, and
    /// one raw sub-IFD with the sensor data cut to the active area (a CFA image of one shot,
    /// compressed unless the IPTC by-line is "dngnocomp", or linear RGB of several). The file
    /// is written beside spec and renamed onto it when complete. 0, or -1 (logged, nothing
    /// at spec) when the file has no preview directory or sensor data, a service the capture
    /// needs is not registered, its values are out of bounds, or a write fails. The
    /// correction block and flag go to ReadRawData.
    int32_t WriteAsDNG(const CFileSpec& spec, CProgress* progress, std::span<const uint8_t> correction = {},
                       bool* corrected = nullptr);
    /// The Model written under the debug key "fakekeltradng" (Make is then "Keltra"); empty
    /// (the default) leaves Model as it is.
    static void SetFakeKeltraModelName(const std::string& model);
    static std::string GetFakeKeltraModelName();

    // -------------------------------------------------------------------------------------
    // Burnout and embedded maps (RawImageFileBitmaps.cpp)

    /// A new map read from the burnout record; null without one (the old form needs a map
    /// of the caller's).
    std::unique_ptr<CBitMap32Buffer> ReadBurnoutBuffer();
    /// Reads the burnout record, or the old form's words, into the caller's map; without
    /// either the map is cleared and the result is false.
    bool ReadBurnoutBuffer(CBitMap32Buffer& bitmap);
    /// Reads the crop of the burnout map into buffer, width words per crop row; without a
    /// map the buffer's rows are cleared and the result is false.
    bool ReadBurnoutCrop(uint32_t* buffer, int32_t width, const CXRect& crop);
    /// Writes the map as the burnout record: 0, or -1 without map or writable file.
    int32_t WriteBurnoutBuffer(CBitMap32Buffer* bitmap);
    /// The DNG opcode list of the raw IFD (tag 51022, OpcodeList3), decoded entry by entry;
    /// empty without the tag. Reading stops at the first opcode its bytes do not hold.
    std::vector<sDngOpcode> ReadEmbeddedBitMaps();

    // -------------------------------------------------------------------------------------
    // Raw buffers and multi-shot tables of a capture assembled in memory
    // (RawImageFileRawWrite.cpp). Each refuses without the raw header it writes into.

    /// DefaultCropOrigin and DefaultCropSize of the raw IFD.
    bool SetRawCrop(const CXRect& rect);
    /// kMultiShotMaker as the shot count, -1, then two values per shot (the given ones, or
    /// zeros); at most 16 shots.
    bool SetMultiShot(int32_t shots, const int32_t* positions);
    /// The raw IFD's raw-data tag: width * height samples of data as SHORT values.
    bool WriteRawStrip(int32_t width, int32_t height, const uint16_t* data);
    /// Places 16-bit RGB data (three components per pixel of the raw crop, or of twice its
    /// size with doubleSize) into the raw header and sets the raw size and crop to match,
    /// turned with the orientation. The data stay the caller's and must outlive the header's
    /// use of them. False without header, crop or data block.
    bool SetRgbRawBuffer(uint16_t* data, bool doubleSize);
    /// The tables of a multi-shot capture written with its data (empty tables are not written).
    struct sMultiShotTables {
        std::vector<int32_t> highSensitivity;
        std::vector<int32_t> colour;
        std::vector<int16_t> blemishes;
        std::vector<int16_t> blackHotPixels;
        std::vector<int16_t> shotPositions;
    };
    /// Places a merged multi-shot buffer (the caller's) into the raw header with its size;
    /// a six-shot capture also gets its raw crop doubled. Writes the tables; false when the
    /// crop cannot be read or rewritten or when a table write fails.
    bool SetSixShotBuffer(uint16_t* data, int32_t width, int32_t height, int32_t components,
                          const sMultiShotTables& tables);
    /// The size of a multi-shot capture's merged image as its merge reports it (the shot's
    /// size, or twice it each way for a merge at double resolution); (0, 0) until set. The
    /// object keeps it for the capture's write.
    void SetMultiShotOutputSize(int32_t width, int32_t height) { fMultiShotOutputSize = CXPoint(width, height); }
    CXPoint GetMultiShotOutputSize() const { return fMultiShotOutputSize; }
    /// Writes count samples into the private raw-data tag of the first directory, in the
    /// order the file's samples are read in; the caller's samples are left as they are.
    /// 0, or -1 when the file cannot be written.
    int32_t WriteRawData(const uint16_t* samples, uint64_t count);
    /// A stream positioned at a new private raw-data tag of count samples. The file stays
    /// open read-write until the next Write, and the stream is the directory's: valid until
    /// then. Null when the file cannot be written.
    CStream* NewRawDataStream(uint64_t count);
    /// Replaces the raw header by the given one, or by a new empty one; the header now held.
    CRawTiffHeader* SetRawTiffHeader(std::unique_ptr<CRawTiffHeader> header);

    // -------------------------------------------------------------------------------------
    // Previews and thumbnails (RawImageFilePreviews.cpp). Each read takes the room of its
    // destination (bytes for 8-bit data, samples for 16-bit data) and refuses a stored image
    // that does not fit it or the size its tags give.

    /// Size of the 8-bit (which 0) or 16-bit (which 1) preview: a raw video's frame size / 4
    /// (/ 1 with the debug key "VideofakePreview"), the raw header's preview, the third
    /// directory's size, or the object's own size.
    bool GetPreviewSizeInto(CXPoint& size, int32_t which, const sRawDescription* description);
    /// The sizes of the 8-bit RGB previews: the main preview, then the preview sub-IFD's.
    std::vector<CXPoint> GetPreviewSizes();
    /// Offset, length and compression (1 when absent) of the 8-bit or 16-bit preview's strip.
    bool GetPreviewStrip(uint64_t& offset, uint64_t& length, int32_t* compression, bool sixteenBit);
    /// The 8-bit preview, turned by rotation degrees; refused ("Invalid preview length")
    /// when the strip is longer than width * height * 3 or than capacity.
    bool ReadPreviewRGB8(uint8_t* destination, uint64_t capacity, int32_t rotation, int32_t width, int32_t height);
    /// The 16-bit preview in displayed orientation, width * height * 3 samples of the preview
    /// sub-IFD's size, in host order.
    bool ReadPreview16(uint16_t* destination, uint64_t capacity);
    bool ReadPreviewSubIFD16(uint16_t* destination, uint64_t capacity);
    /// Reads a 16-bit preview strip, plain or lossless JPEG (compression 7; -1 takes it from
    /// the preview sub-IFD), turned by the preview sub-IFD's Orientation.
    bool ReadPreviewStrip16(uint16_t* destination, uint64_t capacity, uint64_t offset, uint64_t length,
                            int32_t compression);
    /// Byte-swaps 16-bit values when the file's byte order is not the host's.
    void SwapShortsIfNeeded(uint16_t* values, uint64_t count);
    /// Writes a 16-bit RGB preview in displayed orientation over the stored 16-bit preview's
    /// strip, turned back into its stored orientation; refused for a compressed strip or a
    /// source shorter than the strip.
    bool WriteUngainedPreview(const uint16_t* source, uint64_t sourceSamples);
    /// Sets or clears the directory's ungained-preview flag; true when the first directory
    /// holds tags and a width.
    bool SetUngainedPreviewFlag(bool set);
    bool HasUngainedPreview();
    void SetNoPreviewGain(bool off) { fNoPreviewGain = off ? 1 : 0; }
    bool GetNoPreviewGain() const { return fNoPreviewGain != 0; }
    /// A 16-bit RGB preview of the 16-bit preview's size made again from the raw samples
    /// (seam corrected, black level and the noise layer's black deviation), in displayed
    /// orientation; width and height are the preview's size on return. With writeBack it also
    /// replaces the stored 16-bit preview and sets the ungained flag. Null (sizes 0) without
    /// raw header, preview size or decimator, or when the write fails.
    std::unique_ptr<uint16_t[]> NewUncorrectedPreviewImage(int32_t& width, int32_t& height, double scale,
                                                           bool writeBack);
    /// The multi-shot road of RecalcUngainedPreview: the raw buffer in bands of even rows, each
    /// band's Bayer plane fed to a decimator writing into destination.
    bool RecalcMultiShotPreview(uint16_t* destination, int32_t width, int32_t height, double isoGain,
                                int32_t blackLevel, bool writeBack);
    /// The road of files without raw header: the raw samples of the first directory (seam
    /// corrected, cut from the capture's raw crop and turned by its orientation for a single
    /// shot; unturned over the capture's size for several), written back into the third
    /// directory's strip.
    bool RecalcDirectoryPreview(uint16_t* destination, int32_t width, int32_t height, double isoGain,
                                int32_t blackLevel, bool writeBack);
    /// Feeds rows x columns raw pixels of `components` samples to the decimator in bands of
    /// even rows, each band as its Bayer plane (one shot of a multi-shot buffer).
    bool FeedPreviewBands(IRawPreviewDecimator& decimator, const uint16_t* raw, int32_t columns, int32_t rows,
                          int32_t components, int32_t blackLevel);
    /// Fills destination (capacity samples, width * height * 3 of them) with the ungained
    /// preview made again from the raw samples; unless fNoPreviewGain the ISO gain is then
    /// applied. resultFlag receives whether the preview was made. Multi-shot captures and
    /// files without raw header are reduced on a decimator holding the ISO gain (multi-shot
    /// ones from one shot's Bayer plane, unturned); the gain is then applied to the destination
    /// only when resultFlag was set on entry.
    bool RecalcUngainedPreview(uint16_t* destination, uint64_t capacity, int32_t width, int32_t height,
                               bool& resultFlag, bool writeBack);
    /// The thumbnail (tag 50458, else 46273) as 8-bit RGB: 0 when read (or, without buffer,
    /// when its size is known), -1 when there is none or it does not fit capacity bytes.
    /// A capture held in memory gives the thumbnail of its main preview (width x height is the
    /// room on entry).
    int32_t ReadThumbnail(int32_t& width, int32_t& height, uint8_t* buffer, uint64_t capacity, bool preferLarge);
    uint16_t GetThumbnailVersion() const { return fThumbnailVersion; }
    /// Room for a version-3 thumbnail of width x height in tag 50458; the stream positioned
    /// at it (valid until the next Write, which closes the file), or null on failure.
    CStream* ReserveThumbnailV3(int32_t width, int32_t height);
    /// Reserves the version-3 thumbnail and fills it with width x height 8-bit RGB pixels;
    /// false when it cannot be written.
    bool WriteThumbnailV3(int32_t width, int32_t height, const uint8_t* pixels);
    /// The partner back's files (their thumbnail, through ReadThumbnail, is the first
    /// directory's 8-bit image cut to the camera's crop and turned by its Orientation: 0 read
    /// or sizes only, 1 compressed; with preferLarge the large preview's size, 2 when
    /// compressed, when nothing was read and the thumbnail has the main preview's size).
    /// Turns a thumbnail of width x height in place by the first directory's Orientation.
    bool OrientThumbnail(int32_t& width, int32_t& height, uint8_t* data, uint64_t capacity);
    /// The stored bytes of the preview (the main 8-bit preview with preferLarge when the
    /// capture holds a large one, else the first directory's strip): size is the room in and
    /// the length out; 0 or -1. Without buffer only the length.
    int32_t ReadPreviewData(uint64_t& size, uint8_t* buffer, bool preferLarge);
    /// Turns preview bytes read by ReadPreviewData (cut in place to the camera's crop) into
    /// destination by the first directory's Orientation; width and height in and out.
    bool OrientPreview(uint8_t* destination, uint64_t capacity, uint8_t* source, uint64_t sourceBytes,
                       int32_t& width, int32_t& height);
    /// Cuts an 8-bit RGB image (or only its sizes, data null) to the camera's crop.
    bool CropToUserCrop(int32_t& width, int32_t& height, uint8_t* data);

    // -------------------------------------------------------------------------------------
    // Stored previews and thumbnails written and read through the directory tree
    // (RawImageFileStoredPreviews.cpp). In memory 16-bit previews hold 14-bit samples; the
    // third directory stores them as 4v + v/4096, or full range when it carries tag 340.

    /// The 16-bit (ungained) preview: width and height are the caller's limits in and the
    /// preview's size out; with a null buffer only the size. The buffer holds width x height
    /// x 3 samples of the limits. fullRange tells whether the stored samples were full range.
    /// recompute makes the preview again from the raw data, write stores it back. 0, or -1
    /// (logged) when there is none, it passes the limits or it does not read.
    int32_t ReadPreviewImage(bool ungained, uint16_t* buffer, int32_t& width, int32_t& height, bool& fullRange,
                             bool recompute, bool write);
    /// Renders the corrected preview (at most 2000 x 2000) and stores it as the file's preview.
    void UpdateStoredPreview(CImageCorrection& correction, const sCorrectionContext* context, CImageData* imageData);
    /// Writes a 16-bit RGB preview of width x height (14-bit samples, or full range): with
    /// ungained into the third directory, else as the 8-bit preview of the main directory
    /// and the second, followed by the thumbnail. With a hand-off record the 8-bit pixels are
    /// handed over instead of written. 0; -1 on failure or when the thumbnail could not be
    /// made; 255 without a directory tree.
    int32_t WritePreviewImage(bool ungained, const uint16_t* rgb, int32_t width, int32_t height, bool fullRange,
                              sPreviewHandOff* handOff);
    /// Makes the third directory's preview again as a full-range preview of the raw data
    /// when it is not full range or the seams of a split sensor still need correcting (for a
    /// preview already stitched, only while the seam recipe is not valid); after a seam
    /// correction the capture info's stitched flag is updated and written back. 0 (also when
    /// nothing was needed), or -1 (logged).
    int32_t RefreshUngainedPreview();
    /// WritePreviewImage of a full-range buffer brought to 14 bits, without hand-off.
    int32_t WritePreviewImage16(bool ungained, const uint16_t* rgb, int32_t width, int32_t height);
    /// A 16-bit RGB preview for a raw header that has none: from the raw data (fromRaw) or
    /// from the stored 8-bit preview; with writeBack also stored as the preview sub-IFD.
    /// Null (sizes 0) when the file has a 16-bit preview or it cannot be made.
    std::unique_ptr<uint16_t[]> CreateMissingPreview16(int32_t& width, int32_t& height, int32_t variant,
                                                       bool writeBack, bool fromRaw);
    /// Stores a 16-bit RGB preview as the raw header's preview sub-IFD, rewriting it in place.
    bool WritePreviewToHeader(const uint16_t* preview, const CXPoint& size);
    /// The stored 8-bit preview: with a null buffer only its size; capacity in bytes.
    bool ReadPreviewRGB(uint8_t* buffer, uint64_t capacity, int32_t& width, int32_t& height);
    /// The main directory's Compression when it is 2 or more, else 0.
    int32_t GetMainImageCompression();
    /// The thumbnail as 8-bit RGB: the decoded main image when it is compressed, else the
    /// stored thumbnail; empty when there is none.
    std::vector<uint8_t> GetThumbnailImage(int32_t& width, int32_t& height);
    /// Sets the main directory's image description and flushes it; whether it holds raw data.
    bool SetMainImageStructure(int32_t width, int32_t height, int32_t resolution);
    /// Appends bytes to the main directory's strip; the first chunk reserves width x height
    /// x 6 bytes. False when the strip cannot be reserved or the bytes pass it.
    bool WriteMainImageData(const uint8_t* bytes, uint64_t length, bool firstChunk);
    void SetImageWidth(uint32_t width);
    void SetImageHeight(uint32_t height);
    /// The main directory's strip-0 stream; null with a raw header or without strip.
    CStream* GetMainImageReadStream();
    /// Whether the global image cache holds the file's frame key.
    bool IsImageCached();
    /// The thumbnail size of a preview: 300 on the long side, the short side scaled down.
    static void ThumbnailSize(int32_t width, int32_t height, int32_t& thumbWidth, int32_t& thumbHeight);
    /// A 14-bit (or full-range) sample as 8 bits: v >> 6, and 255 for every value that passes
    /// it (above 0xBFFF as well).
    static uint8_t ToEightBit(uint16_t v) { return uint8_t(std::min<uint32_t>(uint32_t(v) >> 6, 255u)); }

    // -------------------------------------------------------------------------------------
    // Source information, rating, IPTC and XMP (RawImageFileSource.cpp)

    bool ReadSourceInfo();
    CSourceInfo* GetSourceInfo();
    std::shared_ptr<CRawCaptureInfo> GetRawCaptureInfo();
    int32_t GetSourceKind() const { return fSourceKind; }
    /// Writes the record (or the current one) into the file: 0, or -1.
    int32_t WriteSourceInfo(const CSourceInfo* info);
    /// Replaces the source information by a copy (kind 0 only); returns the current one.
    CSourceInfo* SetSourceInfo(const CSourceInfo& info);
    bool CreateSourceInfoFromHeader();
    void EnsureSourceInfo();
    bool CreateRawDescription();
    /// The cached description; without one it is built from the file alone and cached.
    std::shared_ptr<sRawDescription> GetRawDescription();
    /// Caches the description; a cached one that compares equal to it stays in its place.
    void SetRawDescription(std::shared_ptr<sRawDescription> description);
    /// Fills the description of a raw video frame (a frame past the end: the last one) from
    /// the frame's parameters, keeps the video capture info up to date and, unless omitted,
    /// decodes the frame into the frame buffer, measures its black noise and builds the
    /// quarter-size preview. False without a raw video, when the video cannot be read, the
    /// frame cannot be decoded or its buffer cannot be allocated.
    bool GetRawVideoParms(int32_t frame, sRawDescription& description, bool omitBlackSd, bool noPreview, bool log);
    /// The model name of the maker's raw-video camera, whose frames take body code 149; a
    /// setting of the program, empty (no model matches) by default.
    static void SetRawVideoBodyModelName(const std::string& model);
    static std::string GetRawVideoBodyModelName();
    /// The serial text of a raw video's ImageUniqueID: the hexadecimal pairs after the leading
    /// zeros as characters, then the value of the last digits read as eight decimal digits.
    static std::string DecodeUniqueIdSerial(const std::string& text);
    /// A rectangle of a raw video frame, relative to the description's rawCrop; rows and
    /// columns outside the crop repeat the nearest one of the same Bayer phase.
    struct sRawVideoCropRequest {
        CXRect rect;
        /// Receives width x height x 2 samples, of which the first width x height are written.
        std::unique_ptr<uint16_t[]> pixels;
    };
    /// Reads the rectangle of frame; false (pixels unset) when the frame cannot be decoded.
    bool ReadRawVideoCrop(int32_t frame, const sRawDescription& description, sRawVideoCropRequest& request);
    /// The frame count of the raw video; 0 without one.
    int32_t GetFrameCount() const;
    /// The capture info of the raw video's frames (made by GetRawVideoParms); may be null.
    std::shared_ptr<CRawCaptureInfo> GetVideoCaptureInfo() const { return fVideoCaptureInfo; }
    /// The last frame's preview: its size and width x height x 3 16-bit RGB values.
    CXPoint GetVideoPreviewSize() const { return fVideoPreviewSize; }
    const std::vector<uint16_t>& GetVideoPreview() const { return fVideoPreview; }
    /// The frame the frame buffer holds; -1 when it holds none.
    int32_t GetBufferedFrame() const { return fFrameBuffer.empty() ? -1 : fBufferedFrame; }
    /// The horizon angle in degrees from the camera's tilt imprint: 720 without a raw header,
    /// 360 when the imprint is missing or of another format. Cached.
    double GetCameraHorizon();
    /// The source info's date; false without a source info.
    bool GetSourceInfoDate(CDateTime& date);
    /// The dark reference area and the image area of a CMOS sensor's raw data; true when
    /// both are known and lie within the raw data (logged when they do not).
    bool SensorAreas(CXRect& darkArea, CXRect& imageArea);
    /// Whether the stored black standard deviation must be measured again; false without a
    /// raw header.
    bool BlackStandardDeviationRecalcNeeded() const;
    /// Whether the black standard deviation was measured again for this file object.
    bool IsBlackSdRecalculated() const { return fBlackSDRecalculated != 0; }
    void SetBlackSdRecalculated() { fBlackSDRecalculated = 1; }
    int32_t GetRating();
    /// Stores the rating in every place the file keeps it; false when the file may not be
    /// written or a write failed (logged).
    bool SetRating(int32_t rating);
    bool IsRated();
    int32_t GetXMPRating();
    /// Writes the rating into the XMP data and the file's packet; false when that failed.
    bool SetXMPRating(int32_t rating);
    CXMPData* GetXMPData();
    /// Merges data into the XMP record and updates the IPTC list; true when the record then
    /// holds a property.
    bool SetXMPData(const CXMPData& data);
    void ReadIPTCTags();
    CIPTCHandler* GetIPTCHandler() const { return fIPTC.get(); }
    void MergeIPTCIntoXMP();
    /// Copies the XMP creator, rights, description, keywords and date into the IPTC datasets.
    void SyncIPTCFromXMP();
    void SetGPSIfd(const CRawTiffIfd& ifd);

    // -------------------------------------------------------------------------------------
    // Exif, maker note, XMP, IPTC and GPS in directory trees (RawImageFileExif.cpp)

    /// Copies one maker-note tag of the raw header (RATIONAL, SRATIONAL or DOUBLE) into the
    /// maker note of the file's directory tree; true when copied.
    bool UpdateMakerNote(uint32_t tag);
    /// Replaces the XMP record by the one of the directory's tag 700, then updates the IPTC
    /// list; true when the record holds a property.
    bool SetXMPFromDirectory(CImageFileDirectory* directory);
    /// Installs record and hands back the one held before.
    std::unique_ptr<CXMPData> ExchangeXMPData(std::unique_ptr<CXMPData> record);
    void ReplaceXMPKeywords(const std::string& oldKeywords, const std::string& newKeywords);
    uint64_t GetXMPPacketSize(bool withMetadata);
    /// 0, or -1 without a directory or an XMP record.
    int32_t WriteXMPToDirectory(CImageFileDirectory* directory, bool withMetadata);
    /// The XMP creator, rights, description, date and keywords as IPTC datasets.
    void UpdateIPTCFromXMP() { SyncIPTCFromXMP(); }
    CTagIPTC GetIPTCTag(uint8_t dataset, uint32_t index) const;
    void SetIPTCTag(const CTagIPTC& tag);
    bool RemoveIPTCTag(uint8_t dataset);
    /// Replaces the dataset's text when it differs.
    void SetIPTCText(uint8_t dataset, const std::string& text);
    /// kVarOK, or kVarInvalidParam for a null directory.
    ResultCode ReadIPTCAndXMPFromDirectory(CImageFileDirectory* directory);
    /// Writes GPSVersionID 2.2.0.0, latitude, longitude and altitude into the file's GPS
    /// directory; true when written.
    bool WriteGPS(const sGPSCoordinate& latitude, const sGPSCoordinate& longitude, double altitude);
    /// Copy the file's maker-note and GPS directories into another file's tree.
    bool CopyMakerNoteTo(CImageFileDirectory* target);
    bool CopyGPSTo(CImageFileDirectory* target);
    /// Case-insensitive: the base name, then the XMP properties 0 to 33; an empty text matches.
    bool MatchesText(const std::string& text);
    /// Merges the tags of source into target, sub-directories recursively, leaving out the
    /// image structure and the maker's private tags. kVarOK, kVarERROR, or kVarInvalidParam
    /// for a missing directory.
    static ResultCode UpdateMetadataFromImageFileDirectory(CImageFileDirectory* target,
                                                           CImageFileDirectory* source);
    const CRawTiffIfd* GetPendingGPSIfd() const { return fPendingGPSIfd.get(); }
    /// Stores a calibration block in the file: 0, or -1.
    int32_t WriteSourceFileInfo(const uint8_t* buffer, uint32_t length, uint32_t position);
    /// Fills the camera's picture header from the file; false without a raw header.
    bool FillPictureHeader(sPictureHeader& header);
    bool GetExtraPreviewDark(uint32_t& offset, uint32_t& length);
    void StripTransferTags(int32_t mode);

protected:
    /// An empty object of kind 0 that holds no file, for subclasses.
    CRawImageFile();

private:
    // The platform subclass sets the sizes, settings, XMP and GPS fields of its kinds.
    friend class CRawImageFileMac;

    int32_t ReadPartnerBackThumbnail(int32_t& width, int32_t& height, uint8_t* buffer, uint64_t capacity,
                                     bool preferLarge);
    void InitFields();
    bool WriteImageStructure();
    bool CopyDirectoryTagsToHeader();
    void ReadAfterOpen();
    void ReadPartnerBackHeader();
    bool AcceptFile();
    int32_t FinishOpen(int32_t result);
    bool IsVideo() const { return fKind == kKindRawVideo; }
    /// The values of the raw video frame description, built on first use; false without one.
    bool GetFrameValues(sRawFrameValues& values);
    void ApplySourceInfoFacts();
    void ApplyBufferInfoFacts(bool version15);
    bool RewriteApprovalLevel(int32_t value);
    /// Whether the file is open for writing and its directory tree knows every block of it,
    /// so that a write through the tree cannot overwrite what it does not know; logged when
    /// not.
    bool CanWriteDirectory(const CTempOpen& open, const char* operation);
    /// The XMP record of files without a directory of their own: from the sidecar's keyed
    /// archive, or from a raw video recording's "Ifd0:XMP" value.
    void ReadForeignXMP();
    /// 0, or -1 when the packet is empty or cannot be stored.
    int32_t WriteForeignXMP();
    int32_t GetIsoValueOfCapture() const;
    // A strip of width x height pixels of 3 or 6 bytes (16-bit samples swapped to the
    // host's order) turned by rotation (0, 90, 180, 270) into destination as its rows are
    // read, bands of rows on several threads; turned, rows past a short strip are zero,
    // unturned only the strip's bytes are written. False (logged) for a strip past the end
    // of the stream.
    bool ReadTurnedStrip(uint64_t offset, uint64_t length, void* destination, int32_t width, int32_t height,
                         int32_t bytesPerPixel, int32_t rotation);
    // Settings (RawImageFileSettings.cpp).
    /// The bytes of the keyed archive of settings the kind keeps; found tells whether one
    /// exists.
    std::vector<uint8_t> ReadSettingsArchiveBytes(bool& found);
    /// The side file's bytes; found tells whether it holds any.
    std::vector<uint8_t> ReadSidecarBytes(bool& found);
    bool ReadStreamedSettings();
    void ApplySidecarApproval(CKeyCoder& archive);
    /// Fills the archive's "GUID", "ImageSettings", "CurrentIx" and "Version".
    void FillSettingsArchive(CKeyCoder& archive);
    /// Marks as references the calibrations that an earlier setting holds in full with the
    /// same identity, so that the archive stores each once.
    void MarkSharedCalibrations();
    void ClearSharedCalibrationMarks();
    /// Puts a copy of the full calibration read earlier in place of each reference.
    void ResolveSharedCalibrations();
    ResultCode WriteRawVideoSettings(const std::vector<uint8_t>& bytes);
    std::shared_ptr<CImageSetting> RemoveSettingAt(int32_t index);
    std::shared_ptr<CImageSetting> NewPlaceholderSetting(const std::string& name);

    /// The raw samples of the current raw video frame (count: needed without buffer).
    uint64_t ReadFrameData(uint16_t* buffer, uint64_t requested, uint64_t& count);
    /// Whether the capture is one of the early host's with unrepaired marked columns.
    bool NeedsLegacyColumnRepair();
    bool RepairLegacyColumns(uint16_t* buffer, const CXPoint& size, std::span<const uint8_t> callerBlock,
                             bool* repaired);
    /// Reads the burnout map into bitmap, or into a new map put into created.
    bool ReadBurnoutInto(CBitMap32Buffer* bitmap, std::unique_ptr<CBitMap32Buffer>* created);

    CStitchInterface fStitch{this};
    std::unique_ptr<CRawTiffHeader> fRawIFDs;
    uint32_t fHasPlatformImage = 0;
    std::unique_ptr<CRawTiffIfd> fPendingGPSIfd;
    CFileSpec fFileSpec;
    std::string fFileNameCache;
    int32_t fCameraImageIndex = -1;
    std::unique_ptr<CStream> fStream;
    std::unique_ptr<CImageFileDirectory> fImageFileDirectory;
    uint32_t fOpenState = kOpenNone;
    int32_t fPixelLayout = 1;
    uint8_t fSettingsRead = 0;
    uint8_t fSelected = 0;
    uint8_t fImported = 1;
    uint8_t fReadPending = 0;
    CDateTime fFileDate;
    CDateTime fCaptureDate;
    std::unique_ptr<CIPTCHandler> fIPTC;
    int32_t fSourceKind = kSourceOther;
    uint64_t fImageID = 0;
    uint8_t fRated = 0;
    int32_t fKind = kKindRawFile;
    std::unique_ptr<CSourceInfo> fSourceInfo;
    std::shared_ptr<CRawCaptureInfo> fRawCaptureInfo;
    std::unique_ptr<CXMPData> fXMPData;
    std::unique_ptr<CGPSHelper> fGPS;
    uint8_t fGPSRead = 0;
    uint8_t fPreviewFullRange = 0;
    uint16_t fThumbnailVersion = 0;
    int32_t fRating = 1;
    uint8_t fContentsOK = 0;
    uint8_t fOpenFailed = 0;
    uint8_t fEdited = 0;
    // The stored archive of settings did not parse: it is kept in the file until a setting
    // is set or removed explicitly, so the placeholder never replaces it.
    uint8_t fSettingsArchiveKept = 0;
    uint8_t fFromIndex = 0;
    uint8_t fReadOnly = 0;
    std::vector<std::shared_ptr<CImageSetting>> fSettings;
    int32_t fCurrentSetting = 0;
    int32_t fSettingsVersion = 0;
    uint32_t fRawWidth = 0;
    uint32_t fRawHeight = 0;
    int32_t fFrameIndex = -1;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    double fHorizon = 720;
    std::string fBaseNameCache;
    uint8_t fCallerStream = 0;
    uint8_t fNoPreviewGain = 0;
    std::unique_ptr<CTempOpen> fKeepOpen;
    std::shared_ptr<CRawVideoFile> fRawVideoFile;
    std::shared_ptr<sRawDescription> fRawDescription;
    std::vector<uint16_t> fFrameBuffer;
    int32_t fBufferedFrame = -1;
    std::shared_ptr<CRawCaptureInfo> fVideoCaptureInfo;
    CXPoint fVideoPreviewSize;
    std::vector<uint16_t> fVideoPreview;
    CXPoint fFrameSize;
    CXPoint fMultiShotOutputSize{0, 0};
    std::vector<uint8_t> fFrameBuffer2;
    uint8_t fBlackSDRecalculated = 0;
    // The write position of the main image written in chunks (WriteMainImageData).
    uint64_t fMainImageWritten = 0;
    uint64_t fMainImageReserved = 0;
    std::unique_ptr<uint8_t[]> fScratch;
    int32_t fProgressMark = 0;
};
