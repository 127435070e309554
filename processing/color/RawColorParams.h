#pragma once
// CRawColorParams: the process-wide cache of the sensors' colour LUTs. Each LUT file is read
// once, on first demand, and kept under the low 24 bits of its LUT key until the cache is
// released. Around it stand the entry points the rest of the system uses for a sensor's
// colour data, each naming the sensor by type, variant and closed-loop flag.

#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Vector.h"
#include "processing/color/XMLLut.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CRawColorParams {
public:
    /// The single instance, made (once, thread-safely) on the first call.
    static CRawColorParams* Instance();
    /// Deletes the instance with every cached LUT; LUTs that callers still hold stay valid.
    static void Release();

    CRawColorParams();
    virtual ~CRawColorParams();
    CRawColorParams(const CRawColorParams&) = delete;
    CRawColorParams& operator=(const CRawColorParams&) = delete;

    /// Installs the cache mutex (the cache then owns it); the switch happens under the
    /// mutex in use. Null is ignored.
    void SetMutex(std::unique_ptr<CXMutex> mutex);
    /// The LUT of the key's low 24 bits, read from its file on the first lookup.
    std::shared_ptr<const CXMLLut> GetLut(uint32_t key);
    /// kelvin 0: the LUT's default matrix; otherwise the matrix for that temperature.
    void GetSensorMatrix(CMatrix3x3& out, int32_t kelvin, uint32_t key);
    /// inverse(M x diag(v)) for illuminant 0 (flash), 1 (tungsten) or 2 (default matrix,
    /// flash neutral); the identity for other types, with "CCNC" set, or when the product
    /// is singular (logged).
    void GetNeutralMatrix(CMatrix3x3& out, uint32_t key, int32_t type);
    /// The tungsten temperature for which = 1, else the flash temperature.
    int32_t GetLutTemperature(int32_t which, uint32_t key);
    size_t GetCachedCount();

private:
    // The mutex in use; locked, then checked to be still the one installed.
    CXMutex* LockCurrent();

    std::atomic<CXMutex*> mutex_{nullptr};
    // Mutexes replaced by SetMutex: a lookup may still wait on one, so they live as long as
    // the cache. Guarded by the mutex in use.
    std::vector<std::unique_ptr<CXMutex>> mutexes_;
    // The cached LUTs by the low 24 bits of their key; guarded by the mutex in use.
    std::map<uint32_t, std::shared_ptr<const CXMLLut>> luts_;
};

/// The LUT key of a sensor: type (6 counts as 4) in byte 0, variant (1 to 3 count as 0) in
/// byte 1, 1 in byte 2 under "ClosedLoop". With the closed-loop flag: 0x10000 under
/// "ClosedLoop", else 0x20000.
uint32_t MakeColorLutKey(int32_t sensorType, int32_t variant, int32_t closedLoop);
void GetSensorColorMatrix(CMatrix3x3& out, int32_t kelvin, int32_t sensorType, int32_t variant, int32_t closedLoop);
CMatrix3x3 GetSensorColorMatrix(int32_t kelvin, int32_t sensorType, int32_t variant, int32_t closedLoop);
void GetNeutralColorMatrix(CMatrix3x3& out, int32_t sensorType, int32_t variant, int32_t illuminant,
                           int32_t closedLoop);
CMatrix3x3 GetNeutralColorMatrix(int32_t sensorType, int32_t variant, int32_t illuminant, int32_t closedLoop);
void GetSensorNeutralVector(CVector3& out, int32_t sensorType, int32_t variant, int32_t closedLoop);
int32_t GetSensorCalibrationTemperature(int32_t sensorType, int32_t variant, int32_t which, int32_t closedLoop);
std::shared_ptr<const CXMLLut> GetSensorColorLut(int32_t sensorType, int32_t variant, int32_t closedLoop);
