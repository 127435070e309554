#pragma once
// The colour manager of this platform: installed profiles from the profile folders, profile
// data, transforms and row conversions over the colour layer (platform/colorsync).

#include "processing/core/ColorManager.h"

#include "core/foundation/Mutex.h"

#include <memory>
#include <string>
#include <vector>

class CColorSyncManagerNG : public CColorManager {
public:
    CColorSyncManagerNG();
    ~CColorSyncManagerNG() override;

    bool IsAvailable() override { return true; }
    void Lock() override;
    void Unlock() override;
    void RefreshProfileLists() override;
    uint32_t CopyProfile(CStream* stream, const CFileSpec& spec, int32_t kind) override;
    void ReleaseTransform(CColorTransform* transform) override;
    CColorTransform* CreateTransform(const CColorWorld* world) override;
    void ConvertToGray(uint16_t* samples, uint32_t count) override;
    bool TransformToGray16(const CColorWorld* world, uint16_t* samples, uint32_t count) override;
    bool TransformToCMYK16(const CColorWorld* world, const uint16_t* source, uint16_t* destination,
                           uint32_t count) override;
    bool TransformToCMYK8(const CColorWorld* world, const uint16_t* source, uint8_t* destination,
                          uint32_t count) override;
    bool TransformRGB16(const CColorWorld* world, uint16_t* samples, uint32_t count) override;
    bool ApplyTransformRGB16(CColorTransform* transform, uint16_t* samples, uint32_t count) override;
    bool TransformRGB8(const CColorWorld* world, uint8_t* samples, uint32_t count) override;
    ResultCode InstallProfile(const CFileSpec& profile, CFileSpec* installed) override;
    ResultCode SetDisplayProfile(const CFileSpec& profile, uint32_t displayId) override;
    ResultCode GetDisplayProfileName(std::string& name, uint32_t displayId) override;

    /// Resolves a profile name in a kind (see ResolveProfileName).
    static int16_t VerifyProfile(int32_t kind, CFileSpec* spec, std::string* name);
    /// The ICC bytes of a profile name in a kind; empty (logged) when it does not verify.
    static std::vector<uint8_t> CopyProfileData(const CFileSpec& spec, int32_t kind);
    /// The working profile's ICC bytes, cached once found; null while it is not installed.
    static std::shared_ptr<const std::vector<uint8_t>> GetWorkingColorSpace();
    /// The kind a profile of that class and colour space is listed in, or -1.
    static int32_t KindOf(uint32_t profileClass, uint32_t colorSpace);

    /// The folders searched for profiles, in order; an empty list restores the default ones.
    static void SetProfileFolders(std::vector<std::string> folders);
    static std::vector<std::string> GetProfileFolders();

private:
    std::unique_ptr<CXMutex> fMutex;
};
