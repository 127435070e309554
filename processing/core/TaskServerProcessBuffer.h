#pragma once
// CTaskServerProcessBuffer "Process Buffer" (kind 10): removes one dust spot from an image
// buffer per work item (CTaskContextProcessBuffer) on its own worker thread, through the dust
// removal that the raw correction registers, and reports each finished removal to its owner.

#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/TaskServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CCaptureFlowServices;
class CDustPointValues;

/// Kind 10: one dust spot to remove from a buffer of 3 interleaved 16-bit channels.
class CTaskContextProcessBuffer : public CTaskContext {
public:
    CTaskContextProcessBuffer(const CFileSpec& file, std::shared_ptr<CDustPointValues> point, int32_t value,
                              std::vector<uint16_t> buffer, int32_t width, int32_t height)
        : CTaskContext(10),
          fFileSpec(file),
          fDustPoint(std::move(point)),
          fValue(value),
          fBuffer(std::move(buffer)),
          fWidth(width),
          fHeight(height)
    {
    }
    CFileSpec fFileSpec;
    /// The removal may update the spot (its sampled data) in place.
    std::shared_ptr<CDustPointValues> fDustPoint;
    int32_t fValue;
    std::vector<uint16_t> fBuffer;
    int32_t fWidth;
    int32_t fHeight;
};

/// The dust removal over buffers of width x height pixels of channels samples each; it may
/// update the points.
using DustRemovalService =
    std::function<ResultCode(std::vector<uint16_t*>& buffers, int32_t width, int32_t height,
                             std::vector<std::shared_ptr<CDustPointValues>>& points, int32_t channels)>;
/// Registers (empty: removes) the dust removal.
void SetDustRemovalService(DustRemovalService service);
DustRemovalService GetDustRemovalService();

class CTaskServerProcessBuffer : public CTaskServer {
public:
    static constexpr uint32_t kKind = 10;

    /// The owner is not owned and may be null (nothing is reported).
    explicit CTaskServerProcessBuffer(CCaptureFlowServices* owner);
    ~CTaskServerProcessBuffer() override;

    void RunTask() override;
    /// A finished removal goes to the owner with the spot and the item's value.
    void FinishTask(CTask* client) override;
    /// A task removed while still waiting ends as cancelled.
    void ClientTaskRemoved(CTask* client) override;

private:
    CCaptureFlowServices* fOwner;
};
