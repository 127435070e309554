#pragma once
// Services of later subsystems that the capture records call. Each subsystem registers its
// implementation at start-up; until then a getter gives none and the record logs that and
// takes the fallback its operation names.
//
// CStitchCorrectionService: the seam correction's stream form of a stitch recipe
// (CStitchInterface::SaveCorrection and ReadCorrection), which a capture info carries;
// without it the record uses the built-in form of StitchRecipeStream.h.
// CCameraPreferencesService: the camera preferences of the application shell.

#include <cstdint>
#include <memory>

class CStream;
struct sStitchRecipe;

class CStitchCorrectionService {
public:
    virtual ~CStitchCorrectionService() = default;
    /// Writes the recipe at the stream's position in the seam correction's own form; for a
    /// recipe it cannot write it writes the not-detected recipe and returns false.
    virtual bool SaveCorrection(CStream& stream, int32_t ccdType, const sStitchRecipe& recipe) = 0;
    /// Sets the recipe to "not detected" with zero values, then, for record versions above
    /// 13, reads what SaveCorrection wrote.
    virtual bool ReadCorrection(int32_t recordVersion, int32_t ccdType, CStream& stream, sStitchRecipe& recipe,
                                bool verbose) = 0;
};

void SetStitchCorrectionService(std::shared_ptr<CStitchCorrectionService> service);
std::shared_ptr<CStitchCorrectionService> GetStitchCorrectionService();

class CCameraPreferencesService {
public:
    /// The reference gain for ISO 50 when the stored preferences give none.
    static constexpr float kDefaultIso50ReferenceGain = 1.1f;

    virtual ~CCameraPreferencesService() = default;
    /// The gain that ISO 50 stands for; old capture records turn their green ISO gain into
    /// an ISO value with it.
    virtual float GetIso50ReferenceGain() const = 0;
};

void SetCameraPreferencesService(std::shared_ptr<const CCameraPreferencesService> service);
std::shared_ptr<const CCameraPreferencesService> GetCameraPreferencesService();
