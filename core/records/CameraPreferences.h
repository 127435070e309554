#pragma once
// CCameraPreferences: the process-wide tuning values of the camera, preview and
// raw-correction code. Never stored or loaded: every value comes from SetDefaults (class
// code 9, the stream version and both forms of CStreamable). Made once by the application's
// preference store, reset once by the core construction, then only read, from any thread.
//
// It also answers the capture records' camera-preferences service: the gain that stands
// for ISO 50 is isoGainDivisor.

#include "core/foundation/FileReference.h"
#include "core/foundation/Streamable.h"
#include "core/records/RecordServices.h"

#include <cstdint>
#include <memory>

class CStream;

class CCameraPreferences : public CStreamable, public CCameraPreferencesService {
public:
    static constexpr int16_t kClassCode = 9;

    CCameraPreferences();
    CCameraPreferences(const CCameraPreferences&) = delete;
    CCameraPreferences& operator=(const CCameraPreferences&) = delete;
    ~CCameraPreferences() override;

    int16_t GetClassNumber() const override { return kClassCode; }

    /// Every tuning value to its default, both debug files to empty paths with their flags
    /// off, the selection flag on.
    void SetDefaults();
    /// True when the record's tuning values equal those of a newly made record.
    bool IsDefault(const CCameraPreferences& record) const;

    /// Closes (flushing) an open debug stream, then opens the second debug file through the
    /// stream factory. False when it cannot be opened.
    bool OpenDebugStream();
    /// Nothing for a negative length or without an open stream.
    void WriteDebugStream(const void* data, int32_t length);
    void CloseDebugStream();

    /// The first debug flag is on, the first debug file has a name, and the kind is 0, 1, 2 or 7.
    bool IsDebugKindEnabled(int32_t kind) const;
    /// The second debug flag is on, the second debug file has a name, and the kind is below 3.
    bool IsSecondDebugKindEnabled(int32_t kind) const;
    /// The selection flag is on and the kind is 1 or 6.
    bool IsSelectedKind(int32_t kind) const;
    /// The selection flag is on and the level is 1, 2 or 7.
    bool IsSelectedLevel(int32_t level) const;

    void SetDebugFile(const CFileSpec& file, bool enabled);
    void SetSecondDebugFile(const CFileSpec& file, bool enabled);
    void SetSelection(bool on) { fSelection = on; }

    float GetIso50ReferenceGain() const override { return isoGainDivisor; }

    /// Turns a gain into an ISO value as gain × 50 ÷ this value.
    float isoGainDivisor;
    /// Bounds the relative differences between channel values of the raw capture buffer,
    /// used as a whole percentage (× 100 rounded).
    float rawBufferTolerance;
    /// The raw capture buffer's share, as a whole percentage.
    float rawBufferShare;
    /// The fast preview also writes its raw data to "HWPreview.raw".
    bool dumpHardwarePreview;
    /// Masks the raw-correction steps that a calibration asks for.
    uint32_t rawCorrectionMask;

private:
    CFileSpec fDebugFile;
    bool fDebugEnabled = false;
    CFileSpec fSecondDebugFile;
    bool fSecondDebugEnabled = false;
    bool fSelection = true;
    std::unique_ptr<CStream> fDebugStream;
};

/// The process-wide tuning record, set once by the preference store at start-up; none
/// before that. Setting it also fills the capture records' camera-preferences service.
std::shared_ptr<CCameraPreferences> GetCameraPreferences();
void SetCameraPreferences(std::shared_ptr<CCameraPreferences> preferences);
