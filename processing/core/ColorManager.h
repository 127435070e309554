#pragma once
// The colour manager: the installed ICC profiles sorted into five kinds, the resolution of
// profile names (descriptions, file names, full paths and a few special names) into profile
// files, the current profile of each kind, the profile an output embeds, and the cache of
// colour transforms made for colour worlds. The platform work (finding profiles, reading
// their data, making and running transforms) is done by the subclass of the colour layer.

#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageFileDirectory;
class CStream;
/// A transform made by the colour layer; opaque here.
class CColorTransform;

enum eProfileKind : int32_t {
    kProfileKindInput = 0,
    kProfileKindRGB = 1,
    kProfileKindCMYK = 2,
    kProfileKindGray = 3,
    kProfileKindSpace = 4,
};
constexpr int32_t kProfileKindCount = 5;

/// The working (and factory) profile.
extern const char* const kWorkingProfileName;
extern const char* const kProfileDelimiter;

/// One installed profile.
struct sProfileInfo {
    static constexpr uint32_t kGuard = 0x9BA8CBE5;
    uint32_t fGuard1 = kGuard;
    std::string fDescription;
    CFileSpec fFile;
    std::string fFullPath;
    std::string fFileName;
    uint32_t fGuard2 = kGuard;

    bool IsValid() const { return fGuard1 == kGuard && fGuard2 == kGuard; }
};

/// The five profile lists of the process. A set is never changed once published: a refresh
/// builds a new one and swaps it in, and every lookup reads one set from start to end.
struct sProfileLists {
    std::array<std::vector<sProfileInfo>, kProfileKindCount> fLists;
};
std::shared_ptr<const sProfileLists> GetProfileLists();
void PublishProfileLists(std::shared_ptr<const sProfileLists> lists);

/// Resolves a profile name in a kind: the file named by `spec` becomes the profile file (empty
/// when nothing matches); name receives the display name. The index in the kind's list, or -1.
int16_t ResolveProfileName(int32_t kind, CFileSpec* spec, std::string* name);

/// A named conversion between profiles: each profile with its kind, rendering intent and step.
class CColorWorld {
public:
    CColorWorld() = default;
    CColorWorld(const CFileSpec& source, int32_t sourceKind, const CFileSpec& destination, int32_t destinationKind);
    virtual ~CColorWorld() = default;
    CColorWorld(const CColorWorld&) = default;
    CColorWorld& operator=(const CColorWorld&) = default;

    int16_t AddProfile(CFileSpec spec, int32_t kind, int32_t intent, int32_t step);
    bool IsValid() const { return !fProfiles.empty() && fValid; }
    size_t GetProfileCount() const { return fProfiles.size(); }
    CFileSpec GetProfile(size_t index) const;
    int32_t GetIntent(size_t index) const;
    int32_t GetStep(size_t index) const;
    bool operator==(const CColorWorld& other) const;

private:
    std::vector<CFileSpec> fProfiles;
    std::vector<int32_t> fIntents;
    std::vector<int32_t> fSteps;
    bool fValid = true;
};

/// One cached transform with the world it was made for.
class CCachedColorWorld {
public:
    CCachedColorWorld(const CColorWorld& world, CColorTransform* transform) : fWorld(world), fTransform(transform) {}
    virtual ~CCachedColorWorld() = default;

    CColorWorld fWorld;
    CColorTransform* fTransform;
    uint32_t fUseCount = 0;
};

/// The lookup tables of the 14-bit conversions, shared by every colour manager and built once
/// (by the first manager made). 14-bit samples run 0..16383; gamma-2 means that a stored v
/// stands for the linear (v / 16383)^2.
struct sColorTables {
    /// min(trunc(sqrt(i / 16383) x 16383), 16383): linear back to gamma 2.
    uint16_t sqrtTable[16384];
    /// (i / 16383)^2 in single precision; 16390 entries, the cube-root table's length.
    float floatSquare[16390];
    /// trunc((i / 16383)^2 x 16383), the square taken in single precision.
    uint16_t u16Square[16390];
    /// (i / 16383)^0.33333334 in single precision.
    float cubeRoot[16390];
};
const sColorTables& GetColorTables();

class CColorManager {
public:
    /// Builds the shared conversion tables when no manager has yet.
    CColorManager();
    virtual ~CColorManager() = default;
    CColorManager(const CColorManager&) = delete;
    CColorManager& operator=(const CColorManager&) = delete;

    // Platform operations; the base does nothing and reports failure.
    virtual bool IsAvailable() { return false; }
    virtual void Lock() {}
    virtual void Unlock() {}
    virtual CFileSpec GetDefaultProfile(int32_t kind);
    virtual void RefreshProfileLists() {}
    /// Mode 0 when a profile is to be embedded, -1 when none is.
    virtual int32_t GetProfileToEmbed(int32_t imageMode, CFileSpec& spec, int32_t& kind);
    /// The profile's byte length; with a stream the bytes are written to it (0 when that fails).
    virtual uint32_t CopyProfile(CStream* stream, const CFileSpec& spec, int32_t kind);
    virtual void ReleaseTransform(CColorTransform* transform);
    virtual CColorTransform* CreateTransform(const CColorWorld* world);
    virtual void ConvertToGray(uint16_t* samples, uint32_t count);
    virtual bool TransformToGray16(const CColorWorld* world, uint16_t* samples, uint32_t count);
    virtual bool TransformToCMYK16(const CColorWorld* world, const uint16_t* source, uint16_t* destination,
                                   uint32_t count);
    virtual bool TransformToCMYK8(const CColorWorld* world, const uint16_t* source, uint8_t* destination,
                                  uint32_t count);
    virtual bool TransformRGB16(const CColorWorld* world, uint16_t* samples, uint32_t count);
    virtual bool ApplyTransformRGB16(CColorTransform* transform, uint16_t* samples, uint32_t count);
    virtual bool TransformRGB8(const CColorWorld* world, uint8_t* samples, uint32_t count);
    // Conversions of count pixels (all re-entrant; they read only the shared tables).
    /// Y = 0.2125 R + 0.7154 G + 0.0721 B of 16-bit RGB triplets, truncated (as `Luminance`).
    /// luminance may be rgb itself (pixel i is read before value i is stored).
    virtual void ComputeLuminance(const uint16_t* rgb, uint16_t* luminance, size_t count);
    /// Four 14-bit samples a pixel to RGB triplets: channel c is 16383 - input c.
    virtual void InvertCMY(const uint16_t* cmyk, uint16_t* rgb, size_t count);
    /// The weights 0.299, 0.587, 0.114.
    virtual const float* GetLuminanceWeights();
    /// 14-bit gamma-2 RGB to 14-bit Lab (L x 163.84; a and b x 64 around 8192). The white
    /// point is not divided out: RGB white is (16383, 7509, 8986).
    virtual void RGBToLab(const uint16_t* rgb, uint16_t* lab, size_t count);
    virtual void LabToRGB(const uint16_t* lab, uint16_t* rgb, size_t count);
    /// 14-bit gamma-2 RGB to (I, r, b): the linear sum over 3 and the red and blue shares of
    /// it times 16383 (5461 each for a black pixel).
    virtual void RGBToIntensityChroma(const uint16_t* rgb, uint16_t* irb, size_t count);
    virtual void IntensityChromaToRGB(const uint16_t* irb, uint16_t* rgb, size_t count);
    /// Shifts the 14-bit RGB samples to 16 bits in place and sets bit 7 - (i mod 8) of mask
    /// byte i / 8 where the pixel's luminance has a high byte above the threshold, clearing it
    /// otherwise; the mask holds (count + 7) / 8 bytes.
    static void MakeLineArtMask(uint16_t* rgb, uint8_t* mask, size_t count, int threshold);
    /// (wR R + wG G + wB B) / 1000 with the weights times 1000, truncated in single precision
    /// (the default weights without any).
    static void WeightedLuminance(const float* weights, const uint16_t* rgb, uint16_t* luminance, size_t count);
    /// The integer weights WeightedLuminance multiplies by: each weight times 1000, truncated
    /// in single precision and kept within 0..65535 (the default weights without any).
    static std::array<uint32_t, 3> LuminanceWeightsPerMille(const float* weights);
    /// 14-bit RGB to (Y, r, b) triplets, Y of the stored samples with weights 299, 587, 114
    /// per 1000, and the intensity I into its own plane.
    static void SplitLumaChroma(const uint16_t* rgb, uint16_t* yrb, uint16_t* intensity, size_t count);
    /// The RGB of (I, r, b) with I from the plane; Y is not read.
    static void MergeLumaChroma(const uint16_t* yrb, const uint16_t* intensity, uint16_t* rgb, size_t count);

    virtual ResultCode InstallProfile(const CFileSpec& profile, CFileSpec* installed);
    virtual ResultCode SetDisplayProfile(const CFileSpec& profile, uint32_t displayId);
    virtual ResultCode GetDisplayProfileName(std::string& name, uint32_t displayId);
    virtual bool SetInputProfile(const CFileSpec& spec) { return SetCurrent(0, spec); }
    virtual bool SetRGBProfile(const CFileSpec& spec) { return SetCurrent(1, spec); }
    virtual bool SetCMYKProfile(const CFileSpec& spec) { return SetCurrent(2, spec); }
    virtual bool SetGrayProfile(const CFileSpec& spec) { return SetCurrent(3, spec); }
    virtual bool SetSpaceProfile(const CFileSpec& spec) { return SetCurrent(4, spec); }

    bool SetCurrentProfileByName(int32_t kind, const std::string& name);
    CFileSpec GetCurrentProfile(int32_t kind) const;
    CFileSpec GetCurrentProfileDisplayName(int32_t kind) const;
    CFileSpec GetProfileDisplayName(int32_t kind, const CFileSpec& spec) const;
    sProfileInfo GetProfileInfo(int32_t kind, int32_t index) const;
    CFileSpec GetProfileName(int32_t kind, int32_t index) const;
    int32_t GetOutputProfileKind(const std::string& name) const;
    uint32_t ProfileEmbeddedSize(int32_t imageMode);
    uint32_t EmbedProfile(CStream* stream, int32_t imageMode);
    uint32_t GetProfileSize(const CFileSpec& spec, int32_t kind) { return CopyProfile(nullptr, spec, kind); }
    uint32_t WriteProfile(CStream* stream, const CFileSpec& spec, int32_t kind)
    {
        return CopyProfile(stream, spec, kind);
    }
    /// The cached transform of an equal world, else a new one (cached); null when none can be
    /// made. The cache keeps the transform.
    CColorTransform* GetTransform(const CColorWorld* world);

    /// The output profile kind of an image mode, or -1 when that mode embeds none.
    static int32_t OutputKindOfMode(int32_t imageMode);

    /// The luminance of one pixel as ComputeLuminance gives it: 0.2125 R + 0.7154 G + 0.0721 B
    /// in double precision, truncated, at most 65535.
    static uint16_t Luminance(uint32_t r, uint32_t g, uint32_t b)
    {
        // The weights are 2125, 7154 and 721 ten-thousandths. A sum that is not a multiple of
        // 10000 lies at least 1e-4 from an integer, far beyond the rounding of the double
        // products, so its integer quotient is their truncation; at a multiple the double
        // form decides, as it may land just below. The quotient is taken by the multiply
        // with ceil(2^45 / 10000): its low 45 bits are 1168 q for a multiple (below 2^31
        // for any 16-bit q) and at least the multiplier (above 2^31) otherwise.
        const uint32_t n = 2125u * r + 7154u * g + 721u * b;
        const uint64_t product = uint64_t(n) * 3518437209u;
        uint32_t y = uint32_t(product >> 45);
        // Rare (about one sum in 10000): a branch, so the double products are not computed
        // for every pixel.
        if (__builtin_expect((product & ((uint64_t(1) << 45) - 1)) < (uint64_t(1) << 31), 0))
            y = ExactMultipleLuminance(r, g, b);
        return y >= 65535u ? uint16_t(65535) : uint16_t(y);
    }
    /// The double form of the luminance, for sums that are multiples of 10000.
    static uint32_t ExactMultipleLuminance(uint32_t r, uint32_t g, uint32_t b);
    /// The ICC bytes of the current working profile (the default one when none is set), as
    /// CopyProfile gives them; empty when it gives none.
    virtual std::vector<uint8_t> GetWorkingProfileData();

    /// Outputs are converted to the output profile of their image mode.
    uint8_t fConvert = 0;
    /// Non-zero switches every conversion off.
    uint8_t fConversionOff = 0;
    /// Rendered files embed the working space's profile rather than their output profile.
    bool fEmbedWorkingSpace = false;

protected:
    bool SetCurrent(int32_t kind, const CFileSpec& spec);
    uint32_t EmbedOrMeasure(CStream* stream, int32_t imageMode, bool write);
    /// Releases every cached transform; the subclass calls it while it can still release them.
    void ClearTransformCache();

    std::array<CFileSpec, kProfileKindCount> fCurrentProfiles;
    std::vector<std::unique_ptr<CCachedColorWorld>> fCache;
};
