#include "app/TetherService.h"

#include "app/ValueTransformers.h"
#include "core/foundation/DebugManager.h"

CTetherService::~CTetherService() = default;

namespace {

// Serves no request: the camera core behind the requests is not built yet. Each call says
// so in the log; the host gets no reply, as for a request the helper does not know.
class CTetherServiceUnbuilt : public CTetherService {
public:
#define LG_UNSERVED(method)                                                                                      \
    void method(int32_t messageId, const AgLuaTE*) override                                                    \
    {                                                                                                          \
        DebugLog("Warning! CTetherService::" #method "() message id %d not served: no camera core", messageId); \
    }
    LG_UNSERVED(listDevicesWithMessageId)
    LG_UNSERVED(getDeviceInfoWithMessageId)
    LG_UNSERVED(connectDeviceWithMessageId)
    LG_UNSERVED(disconnectDeviceWithMessageId)
    LG_UNSERVED(doCaptureWithMessageId)
    LG_UNSERVED(downloadThumbnailWithMessageId)
    LG_UNSERVED(getCaptureInfoWithMessageId)
    LG_UNSERVED(startDownloadWithMessageId)
    LG_UNSERVED(getCameraSettingsWithMessageId)
#undef LG_UNSERVED

    void cancelAllRemainingDownloads() override { DebugLog("CTetherService::cancelAllRemainingDownloads() nothing to cancel"); }
    void shutDown() override { DebugLog("CTetherService::shutDown() no camera core to shut down"); }
};

}  // namespace

std::unique_ptr<CTetherService> CreateTetherService()
{
    // The white-balance slider's binding names its transformer; it is there before any
    // service exists.
    static const bool registered = [] {
        RegisterValueTransformer("LinearColorTemp", std::make_shared<ColorTempTransformer>());
        return true;
    }();
    static_cast<void>(registered);
    return std::make_unique<CTetherServiceUnbuilt>();
}
