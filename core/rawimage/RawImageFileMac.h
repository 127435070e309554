#pragma once
// CRawImageFileMac: the file object for still images the raw engine does not decode itself
// (JPEG, PNG, TIFF, other makers' raw files), which the platform's image layer reads, and
// for movies, which the platform's movie layer reads. Its
// metadata getters answer from the image's property dictionaries; its editable metadata
// (XMP, the list of settings, the GUID, the cached preview's name) lives in the side file
// beside it, never in the image. Its preview comes from the browser's preview cache when one
// is installed, else from a thumbnail of the file of at most 1000 pixels; it exports its
// current setting (rotation and relative crop) as JPEG or TIFF.
//
// The class holds no lock; callers serialise the use of one object.

#include "core/foundation/ScreenGeometry.h"
#include "core/rawimage/RawImageFile.h"
#include "platform/imageio/RGB8Image.h"
#include "platform/imageprops/ImageProperties.h"

#include <memory>
#include <string>

class CImageSource;

class CRawImageFileMac : public CRawImageFile {
public:
    /// A platform image (kind 4): its properties and size are read at once, then its XMP.
    /// A movie (kind 5): the first video stream's size, and its frame at 6 seconds as the
    /// preview; no properties and no XMP are read.
    explicit CRawImageFileMac(const CFileSpec& spec, int32_t kind = kKindPlatformImage);
    ~CRawImageFileMac() override;

    int32_t Close() override { return 0; }
    int32_t Open(bool) override { return 0; }
    /// True when the raw width is above 0 (the platform could read the file).
    bool CheckContents() override { return fRawWidth > 0; }
    std::string GetDateTimeOriginal() override;
    std::string GetDateTimeDigitized() override;
    int32_t GetShutterRational() override;
    int32_t GetApertureRational() override;
    int32_t GetFocalLengthRational() override;
    int32_t GetFocalLength35mm(int32_t lensId) override;
    /// Metres; 0 for "infinity" (4294967295 or more), -1 when 0 or absent.
    double GetSubjectDistance() override;
    double GetMaxApertureValue() override;
    int32_t GetExposureProgram() override;
    int32_t GetMeteringMode() override;
    bool HasPlatformImageSource() override { return preview_ != nullptr; }
    int32_t GetIso() override;
    /// Drops the preview image; the read-pending flag stays set once a preview was made.
    void ReadDone() override;
    /// The side file's list; when it holds none, the initial setting ("Initial").
    ResultCode ReadSettings() override;
    /// The preview's size; false, outputs untouched, when none is held.
    bool GetStoredPreviewSize(int32_t& width, int32_t& height) override;
    /// The held preview as width x height x 3 16-bit values (8-bit components shifted left by
    /// 6); null, outputs untouched, when none is held. The first three arguments are unused.
    std::unique_ptr<uint16_t[]> UpdatePreviewImage(CImageCorrection& correction, const sCorrectionContext* context,
                                                   CImageData* imageData, int32_t& width, int32_t& height) override;
    /// The side file's XMP packet, or without a side file the image's IPTC dictionary.
    void ReadXMP() override;
    /// Writes the XMP packet into the side file, keeping its other keys. -1 without XMP data,
    /// without a side file, or when the side file holds data that does not parse (it is then
    /// kept as it is).
    ResultCode WriteXMP(bool flush) override;
    CGPSHelper* GetGPS() override;
    std::string GetSerialNumber() override;
    std::string GetModelName() override;
    bool HasPlatformPreview() override { return preview_ != nullptr; }
    std::string GetLensModel() override;
    bool GetAsShotTemperatureTint(int32_t* temperature, int32_t* tint) override;
    bool IsImageAvailable() override;
    /// Renders the preview with the current setting's rotation and relative crop into a JPEG
    /// (extension "jpg" or "jpeg" in any case) or a TIFF (any other); 0, or kVarERROR.
    ResultCode ExportImage(const CFileSpec& spec) override;

    /// The preview image, made on demand with create; null when there is none.
    const sRGB8Image* GetPreviewImage(bool create);
    /// The metadata an exported image is written with; null when there is none.
    std::unique_ptr<CPropertyDictionary> GetExportProperties(bool withGUID);
    /// The rectangle (y upward) of a relative crop (left, top, right, bottom, from the top
    /// left) of an extent, each value rounded half away from zero.
    static NSRect ExportCropRect(const NSRect& extent, const CTemplateRect<double>& crop);
    /// Whether an export to the path is written as JPEG: the extension "jpg" or "jpeg" in any
    /// case; anything else is written as TIFF.
    static bool IsJpegName(const std::string& path);

    // Readers over the image properties: a sub-dictionary key (empty: the top level) and a
    // key. Values of another kind give the default.
    const CPropertyDictionary* GetPropertyDictionary(const std::string& dictionary) const;
    std::string GetPropertyString(const std::string& dictionary, const std::string& key) const;
    double GetPropertyDouble(const std::string& dictionary, const std::string& key) const;
    int32_t GetPropertyInt(const std::string& dictionary, const std::string& key) const;

private:
    const sPropertyValue* FindProperty(const std::string& dictionary, const std::string& key) const;
    int32_t PackedRational(const char* key) const;
    /// The cached preview JPEG's specification when it lies inside the cache folder; empty
    /// otherwise (logged).
    CFileSpec CachedPreviewSpec();
    /// The source on the cached preview, dropped when its DocumentName is not the GUID.
    std::unique_ptr<CImageSource> OpenCachedPreview();

    std::unique_ptr<sRGB8Image> preview_;
    std::unique_ptr<CPropertyDictionary> properties_;
    int32_t asShotTemperature_ = 0;
    int32_t asShotTint_ = 0;
};
