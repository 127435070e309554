#include "app/AppDelegate.h"

#include "app/AgLuaTE.h"
#include "app/RoduduFrame.h"
#include "app/RoduduMessageAccumulator.h"
#include "app/RoduduPipe.h"
#include "app/TetherService.h"
#include "core/foundation/DebugManager.h"
#include "platform/runloop/RunLoop.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

RoduduTask* gRoduduTask = nullptr;  // set when launching has finished; main thread only

// A request waits this long after its arrival was announced before it is dispatched.
constexpr uint32_t kDispatchDelayMs = 100;

using RequestMethod = void (CTetherService::*)(int32_t, const AgLuaTE*);

struct sRequest {
    const char* name;
    RequestMethod method;
};

// Exact, case-sensitive names. "shutdown" is handled by the delegate itself.
constexpr sRequest kRequests[] = {
    {"listDevices", &CTetherService::listDevicesWithMessageId},
    {"getDeviceInfo", &CTetherService::getDeviceInfoWithMessageId},
    {"connectDevice", &CTetherService::connectDeviceWithMessageId},
    {"disconnectDevice", &CTetherService::disconnectDeviceWithMessageId},
    {"doCapture", &CTetherService::doCaptureWithMessageId},
    {"downloadThumbnail", &CTetherService::downloadThumbnailWithMessageId},
    {"getCaptureInfo", &CTetherService::getCaptureInfoWithMessageId},
    {"startDownload", &CTetherService::startDownloadWithMessageId},
    {"getCameraSettings", &CTetherService::getCameraSettingsWithMessageId},
};

}  // namespace

RoduduTask::RoduduTask(CRunLoop& loop, std::unique_ptr<CTetherService> service, int inputFd, int outputFd)
    : _runLoop(loop), _roduduService(std::move(service)), _outputFileHandle(outputFd), _inputFileHandle(inputFd),
      _messageAccumulator(std::make_unique<AgRCMessageAccumulator>()), _alive(std::make_shared<int>(0))
{
    _messageAccumulator->SetObserver([this](const char* name) { notificationFromAccumulator(name); });
    _valid = _messageAccumulator->initWithSource(_inputFileHandle, _runLoop);
}

RoduduTask::~RoduduTask()
{
    if (gRoduduTask == this)
        gRoduduTask = nullptr;
}

void RoduduTask::applicationDidFinishLaunching()
{
    gRoduduTask = this;
}

void RoduduTask::notificationFromAccumulator(const char* name)
{
    if (std::strcmp(name, AgRCMessageAccumulator::kMessageIsAvailable) == 0) {
        std::weak_ptr<int> alive = _alive;
        _runLoop.AddTimer(kDispatchDelayMs, false, [this, alive] {
            if (alive.lock())
                dispatchMessages();
        });
    } else if (std::strcmp(name, AgRCMessageAccumulator::kReadHandleIsFinished) == 0) {
        // Requests that arrived just before the end of input are still served: the host may
        // write its last request and close the pipe at once.
        dispatchMessages();
        Terminate();
    }
}

void RoduduTask::dispatchMessages()
{
    while (std::unique_ptr<CRCMessage> message = _messageAccumulator->getNextMessage())
        dispatchMessage(*message);
}

void RoduduTask::dispatchMessage(const CRCMessage& message)
{
    if (!_roduduService)
        return;
    std::string name = message.messageName ? message.messageName->StringValue() : std::string();
    DebugLog("Received message: %s", name.c_str());
    if (name == "shutdown") {
        _roduduService->shutDown();
        _roduduService.reset();
        Terminate();
        return;
    }
    for (const sRequest& request : kRequests) {
        if (name == request.name) {
            (_roduduService.get()->*request.method)(message.messageId, message.messageData.get());
            return;
        }
    }
}

void RoduduTask::willShutdown()
{
    if (!_roduduService)
        return;
    _roduduService->cancelAllRemainingDownloads();
    _roduduService->shutDown();
}

bool RoduduTask::sendMessage(const AgLuaTE& name, int32_t messageId, const AgLuaTE* data)
{
    if (_outputBroken)
        return false;
    // One buffer for the whole frame, written to the end: a frame is never left half sent
    // while the program goes on.
    std::vector<uint8_t> frame = BuildRoduduFrame(name, messageId, data);
    if (WriteAllBytes(_outputFileHandle, frame))
        return true;
    int error = errno;
    _outputBroken = true;
    DebugLog("Error! RoduduTask::sendMessage() writing frame id %d failed: %s", messageId, std::strerror(error));
    // Without its output the helper cannot answer the host any more.
    Terminate();
    return false;
}

void RoduduTask::Terminate()
{
    if (_terminating)
        return;
    _terminating = true;
    _runLoop.Quit();
}

bool SendRoduduMessage(int32_t messageId, const char* name, const AgLuaTE* data)
{
    if (gRoduduTask == nullptr)
        return false;
    AgLuaTEString nameElement(name);
    return gRoduduTask->sendMessage(nameElement, messageId, data);
}
