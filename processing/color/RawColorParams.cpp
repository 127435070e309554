/*
 * Hands out a sensor's colour data from a process-wide cache of LUTs. The free functions fold
 * sensor type, variant and closed-loop flag into a key and pass it to the single instance, which
 * finds or loads the LUT and takes a matrix, vector or temperature from it. gInstanceLock covers
 * the instance pointer, the cache mutex the map of LUTs. Matrix work runs on a shared reference
 * after the cache mutex is released, so it holds up no other lookup.
 */
#include "processing/color/RawColorParams.h"

#include "core/foundation/DebugManager.h"

#include <mutex>

namespace {

// Guards the instance pointer: made once, released by the camera object.
std::mutex gInstanceLock;
CRawColorParams* gInstance = nullptr;

}  // namespace

// The lock covers fetching the pointer, not its use: Release must not run while a caller still
// works with the returned instance.
CRawColorParams* CRawColorParams::Instance()
{
    std::lock_guard<std::mutex> lock(gInstanceLock);
    if (gInstance == nullptr)
        gInstance = std::make_unique<CRawColorParams>().release();
    return gInstance;
}

void CRawColorParams::Release()
{
    // Declared outside the locked block, so the instance is destroyed after gInstanceLock is free
    // again.
    std::unique_ptr<CRawColorParams> instance;
    {
        std::lock_guard<std::mutex> lock(gInstanceLock);
        instance.reset(gInstance);
        gInstance = nullptr;
    }
}

CRawColorParams::CRawColorParams()
{
    // A lock from the start: lookups on render threads may come before the capture flow
    // installs its mutex.
    mutexes_.push_back(CMutexMac::Create());
    mutex_.store(mutexes_.back().get());
}

CRawColorParams::~CRawColorParams()
{
    luts_.clear();
    mutexes_.clear();
}

CXMutex* CRawColorParams::LockCurrent()
{
    for (;;) {
        CXMutex* m = mutex_.load();
        m->Lock(true);
        // SetMutex may swap the mutex between the load and the lock. Holding the old one would not
        // exclude threads that lock the new one, so it is given up and the loop tries again.
        if (m == mutex_.load())
            return m;
        m->Unlock();
    }
}

void CRawColorParams::SetMutex(std::unique_ptr<CXMutex> mutex)
{
    if (mutex == nullptr)
        return;
    CXMutex* old = LockCurrent();
    mutex_.store(mutex.get());
    mutexes_.push_back(std::move(mutex));
    old->Unlock();
}

std::shared_ptr<const CXMLLut> CRawColorParams::GetLut(uint32_t key)
{
    CXMutex* m = LockCurrent();
    const uint32_t low = key & 0xFFFFFF;
    auto it = luts_.find(low);
    // Built under the lock, so two threads asking for the same new key cannot both load it;
    // lookups of other keys wait meanwhile.
    if (it == luts_.end())
        it = luts_.emplace(low, std::make_shared<const CXMLLut>(int32_t(key))).first;
    std::shared_ptr<const CXMLLut> lut = it->second;
    m->Unlock();
    return lut;
}

void CRawColorParams::GetSensorMatrix(CMatrix3x3& out, int32_t kelvin, uint32_t key)
{
    const std::shared_ptr<const CXMLLut> lut = GetLut(key);
    if (kelvin == 0) {
        out = lut->GetDefaultMatrix();
        return;
    }
    double m[9];
    lut->GetMatrixForTemperature(m, kelvin);
    out.Set(m);
}

void CRawColorParams::GetNeutralMatrix(CMatrix3x3& out, uint32_t key, int32_t type)
{
    if (IsDebugKeySet("CCNC"))
        type = -1;
    const std::shared_ptr<const CXMLLut> lut = GetLut(key);
    CMatrix3x3 m;
    CVector3 v(1, 1, 1);
    switch (type) {
    case 0: m = lut->GetFlashMatrix(); v = lut->GetFlashNeutral(); break;
    case 1: m = lut->GetTungstenMatrix(); v = lut->GetTungstenNeutral(); break;
    case 2: m = lut->GetDefaultMatrix(); v = lut->GetFlashNeutral(); break;
    default: break;
    }
    m.ScaleColumns(v);
    bool ok = false;
    // The inverse takes M x v back to (1, 1, 1). With M the identity and v = (2, 1, 1) the result
    // is diag(0.5, 1, 1). A zero in v makes the product singular.
    out = m.SafeInverse(ok);
    if (!ok)
        DebugLog("Error! CRawColorParams::GetNeutralMatrix() singular matrix for LUT key 0x%x type %d; the identity "
                 "is used",
                 key, type);
}

int32_t CRawColorParams::GetLutTemperature(int32_t which, uint32_t key)
{
    const std::shared_ptr<const CXMLLut> lut = GetLut(key);
    return which == 1 ? lut->GetTungstenTemperature() : lut->GetFlashTemperature();
}

size_t CRawColorParams::GetCachedCount()
{
    CXMutex* m = LockCurrent();
    const size_t count = luts_.size();
    m->Unlock();
    return count;
}

uint32_t MakeColorLutKey(int32_t sensorType, int32_t variant, int32_t closedLoop)
{
    const bool closedLoopFile = IsDebugKeySet("ClosedLoop");
    // Type and variant drop out here, so all sensors share one closed-loop LUT.
    if (closedLoop != 0)
        return closedLoopFile ? 0x10000u : 0x20000u;
    // Type 6 with variant 2 gives 0x4; type 5 with variant 4 gives 0x405, or 0x10405 under the
    // debug key.
    const uint32_t type = uint32_t(sensorType == 6 ? 4 : sensorType) & 0xFF;
    const uint32_t v = variant >= 1 && variant <= 3 ? 0 : uint32_t(variant) & 0xFF;
    return type | (v << 8) | (closedLoopFile ? 0x10000u : 0u);
}

void GetSensorColorMatrix(CMatrix3x3& out, int32_t kelvin, int32_t sensorType, int32_t variant, int32_t closedLoop)
{
    CRawColorParams::Instance()->GetSensorMatrix(out, kelvin, MakeColorLutKey(sensorType, variant, closedLoop));
}

CMatrix3x3 GetSensorColorMatrix(int32_t kelvin, int32_t sensorType, int32_t variant, int32_t closedLoop)
{
    CMatrix3x3 m;
    GetSensorColorMatrix(m, kelvin, sensorType, variant, closedLoop);
    return m;
}

void GetNeutralColorMatrix(CMatrix3x3& out, int32_t sensorType, int32_t variant, int32_t illuminant,
                           int32_t closedLoop)
{
    CRawColorParams::Instance()->GetNeutralMatrix(out, MakeColorLutKey(sensorType, variant, closedLoop), illuminant);
}

CMatrix3x3 GetNeutralColorMatrix(int32_t sensorType, int32_t variant, int32_t illuminant, int32_t closedLoop)
{
    CMatrix3x3 m;
    GetNeutralColorMatrix(m, sensorType, variant, illuminant, closedLoop);
    return m;
}

void GetSensorNeutralVector(CVector3& out, int32_t sensorType, int32_t variant, int32_t closedLoop)
{
    // The temporary shared pointer lives to the end of the statement, so the LUT outlasts the
    // assignment.
    out = CRawColorParams::Instance()->GetLut(MakeColorLutKey(sensorType, variant, closedLoop))->GetFlashNeutral();
}

int32_t GetSensorCalibrationTemperature(int32_t sensorType, int32_t variant, int32_t which, int32_t closedLoop)
{
    return CRawColorParams::Instance()->GetLutTemperature(which, MakeColorLutKey(sensorType, variant, closedLoop));
}

std::shared_ptr<const CXMLLut> GetSensorColorLut(int32_t sensorType, int32_t variant, int32_t closedLoop)
{
    return CRawColorParams::Instance()->GetLut(MakeColorLutKey(sensorType, variant, closedLoop));
}
