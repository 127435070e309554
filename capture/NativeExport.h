#pragma once
// The native export: a platform image file (a JPEG, TIFF, PNG or another maker's raw file)
// rendered with an image setting's own tools and written as JPEG or TIFF, or as 16-bit RGB
// samples into a stream. The file is decoded to 16-bit linear RGB (the RAW filter); the
// setting's gradation, selective colour, sharpening and grey-scale filters come from the
// image filter registry by name; scaling (Lanczos), mirroring, rotation about the centre with
// its bounds crop, keystone and the relative crop follow; the colour mode's bitmap is made
// with LittleCMS from the colour manager's profile data.
//
// CNativeExport is the interface the save-from-raw server calls, CNativeExportMac the one
// implementation; NativeExport holds the filters and does the work. Calls on one NativeExport
// must not overlap: its filters hold the parameters of the render in hand.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/ScreenGeometry.h"
#include "core/records/ImageCorrection.h"
#include "platform/imageio/ImageDestination.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CColorSyncManagerNG;
class CFileSpec;
class CImageDescription;
class CImageSetting;
class CProgress;
class CPropertyDictionary;
class CRawImageFile;
class CStream;
class CXRect;
namespace cimg {
class Filter;
class Image;
}  // namespace cimg

/// The colour layer's selective colour tables: count entries by hue of a hue shift in degrees
/// (neutral 0), a saturation factor (neutral 1) and a lightness offset in percent (neutral 0)
/// from the control points; false when they cannot be made.
using tSelectiveColorTableBuilder = std::function<bool(const std::vector<sSelectiveColor>& points, float* hueShift,
                                                       float* saturation, float* lightness, size_t count)>;
/// Registers (empty: removes) the builder; until then a render with selective control points
/// fails (logged).
void SetSelectiveColorTableBuilder(tSelectiveColorTableBuilder builder);

class CNativeExport {
public:
    virtual ~CNativeExport();
    /// Renders the file with the setting into destination (JPEG for "jpg" and "jpeg" in any
    /// case, else TIFF) at the quality (0..1023). The base writes nothing and returns 0.
    virtual ResultCode Export(std::shared_ptr<CRawImageFile> file, std::shared_ptr<CImageSetting> setting,
                              const CFileSpec& destination, int32_t qualityFactor, int32_t frameIndex);
    /// Renders the file with the setting (its relative crop included; progress and crop are
    /// not used) and writes the width x height x 3 16-bit samples of the working space into
    /// the stream. The base returns kVarERROR.
    virtual ResultCode Process(CStream* destination, CRawImageFile* file, CProgress* progress, CImageSetting* setting,
                               const CXRect& crop);
};

class NativeExport;

class CNativeExportMac : public CNativeExport {
public:
    /// The colour manager is not owned and may be null (then every render fails).
    explicit CNativeExportMac(CColorSyncManagerNG* colorManager);
    ~CNativeExportMac() override;

    /// kVarERROR for an absent file, a file the platform does not decode (not a
    /// CRawImageFileMac), a missing setting or destination, or a render that fails.
    ResultCode Export(std::shared_ptr<CRawImageFile> file, std::shared_ptr<CImageSetting> setting,
                      const CFileSpec& destination, int32_t qualityFactor, int32_t frameIndex) override;
    ResultCode Process(CStream* destination, CRawImageFile* file, CProgress* progress, CImageSetting* setting,
                       const CXRect& crop) override;

    NativeExport* GetNativeExport() const { return fExport.get(); }

private:
    std::unique_ptr<NativeExport> fExport;
    CColorSyncManagerNG* fColorManager;
};

class NativeExport {
public:
    /// A rendered bitmap: rows top down, channels (1 grey, 3 RGB, 4 CMYK) of bits (8 or 16,
    /// 16-bit samples in the host's order), as the image writers take it.
    using sBitmap = imageio::sBitmap;

    NativeExport();
    ~NativeExport();
    NativeExport(const NativeExport&) = delete;
    NativeExport& operator=(const NativeExport&) = delete;

    /// Renders on the GPU devices when there are any (the default), else on the CPU.
    void SetUseGpu(bool useGpu) { fUseGpu = useGpu; }

    /// The RAW filter of a platform image file: its decoded 16-bit linear RGB (turned by its
    /// orientation) as the filter's output, with inputEV (stops), inputNeutralTemperature and
    /// inputNeutralTint; null (logged) when the file does not decode.
    static std::shared_ptr<cimg::Filter> NewRawFilter(const CRawImageFile& file);

    /// The ICC data of the working space, "Varnelholm RGB"; empty without the profile.
    static std::vector<uint8_t> WorkingSpace(CColorSyncManagerNG* colorManager);
    /// The output profile of a colour mode: 0 and 1 the correction's RGB profile (kind 1), 2
    /// and 5 its grey profile (kind 3), 4 its CMYK profile (kind 2); other modes none. The
    /// kind, or -1 when the mode has none; spec receives the profile's name.
    static int32_t ProfileForMode(uint32_t mode, const CImageCorrection& correction, CFileSpec& spec);
    /// The ICC data a file of the correction's mode is written in: the mode's profile, else
    /// the default RGB profile ("sRGB Profile.icc").
    static std::vector<uint8_t> OutputProfileData(const CImageCorrection& correction,
                                                  CColorSyncManagerNG* colorManager);

    /// The selective colour filter's parameters from the correction: false (nothing set) unless
    /// ApplyCC is on and vibrancy, saturation or a control point asks for it. failed is set when
    /// the control points' tables cannot be made.
    static bool UpdateSelectiveColor(cimg::Filter& filter, const CImageCorrection& correction, bool& failed);
    /// The 512 x 32 RGBA float table image of the selective colour filter, rows top first.
    static std::vector<float> SelectiveColorTable(const float* hueShift, const float* saturation,
                                                  const float* lightness);
    static constexpr size_t kSelectiveColorEntries = 16384;

    /// The sharpening table: 64 x 64 RGBA floats, rows top first; entry k (level 4k) sits at
    /// column k mod 64 of row k div 64 counted from the bottom. Red the amount curve, green
    /// the threshold ramp.
    static std::vector<float> USMTable(float amount, float threshold, float darkLimit);
    /// The sharpening filter's parameters; tile borders are never drawn into an export.
    static void UpdateUSMFilter(cimg::Filter& filter, float amount, float radius, float threshold, float darkLimit,
                                int32_t imageWidth);

    /// The keystone parameters of a render: the correction's keystone values, the
    /// description's rotation and mirror, the angle of view.
    static sKeystoneParams KeystoneParamsFromCorr(const CImageCorrection* correction,
                                                  const CImageDescription* description, double fov);

    /// The relative crop (left, top, right, bottom from the top left) on an outer rectangle
    /// (y up), each value rounded.
    static NSRect CropRect(const NSRect& outer, const CTemplateRect<double>& crop);

    /// Renders the RAW filter's image with the setting into a bitmap of the colour mode in the
    /// colour space of the ICC data. kVarERROR (logged) when a filter the setting needs is not
    /// registered, a step cannot be done or nothing is rendered.
    ResultCode NewExportImage(cimg::Filter& raw, CImageSetting& setting, const std::vector<uint8_t>& icc,
                              int32_t colorMode, double fov, sBitmap& bitmap);
    /// Writes the rendered file: the mode's profile, the description's OutputPPI, the
    /// properties' metadata; JPEG at qualityFactor / 1023 for "jpg" and "jpeg" names, else TIFF.
    ResultCode Export(cimg::Filter& raw, CImageSetting& setting, const std::string& path,
                      CColorSyncManagerNG* colorManager, int32_t qualityFactor,
                      const CPropertyDictionary* properties, double fov);
    /// Writes the render in the working space as 16-bit RGB samples, row by row.
    ResultCode ProcessImage(cimg::Filter& raw, CImageSetting& setting, CColorSyncManagerNG* colorManager,
                            CStream* destination, double fov);

private:
    /// The registered filter of the name, made once; null (logged) when none is registered.
    std::shared_ptr<cimg::Filter> Registered(const char* name);

    bool fUseGpu = true;
    std::shared_ptr<cimg::Filter> fGradationFilter;
    std::shared_ptr<cimg::Filter> fUSMFilter;
    std::shared_ptr<cimg::Filter> fSelectiveColorFilter;
    std::shared_ptr<cimg::Filter> fGrayscaleFilter;
    std::shared_ptr<cimg::Filter> fRotationFilter;
    std::shared_ptr<cimg::Filter> fKeystoneFilter;
};
