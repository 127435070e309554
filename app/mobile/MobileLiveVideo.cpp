// Live video for the companions: this server tells the live-video controller whether frames
// are wanted and how large, sends each frame to the clients that want it and keep up, and
// passes their zoom, sharpness-point and focus commands on.
#include "app/mobile/MobileController.h"

#include "app/mobile/MobileProtocol.h"
#include "camera/control/CameraProxy.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>

using namespace Mobile;
using PropertyList::Value;

namespace {

constexpr int32_t kZoomedScale = 100;
constexpr uint64_t kLogEveryFrames = 30;

}  // namespace

// Backlog plays no part here: a client that has fallen behind still counts as active, unlike in
// liveVideoNeeded.
bool MobileController::activeLiveVideoClients() const
{
    return std::any_of(_clients.begin(), _clients.end(),
                       [](const std::unique_ptr<MobileClient>& c) { return c->wantsLiveVideo; });
}

// Decides from the clients' queues whether another frame is worth making: one wanting client with
// room is enough. The loop doesn't stop at the first such client, because each wanting client must
// enter the skip statistics, which is also why the method isn't const.
bool MobileController::liveVideoNeeded()
{
    bool needed = false;
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        if (!c->wantsLiveVideo)
            continue;
        ++_liveVideoConsidered;
        if (c->pendingBytes() < kLiveVideoQueueLimit) {
            needed = true;
        } else {
            ++_liveVideoSkipped;
            // The divisor is at least 1, as this client was counted just above. With 200
            // considered and 50 skipped, the log reads 25%.
            DebugLog("Skipped %d%%", int(_liveVideoSkipped * 100 / _liveVideoConsidered));
        }
    }
    return needed;
}

// Takes the largest width and the largest height separately, so clients asking for 800 x 600 and
// 600 x 900 give 800 x 900, a size neither asked for. Without clients both results are 0.
void MobileController::maxLiveVideoDimensions(double& width, double& height) const
{
    width = height = 0;
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        width = std::max(width, c->maxLiveVideoWidth);
        height = std::max(height, c->maxLiveVideoHeight);
    }
    // Nothing larger than the frames themselves is asked of the encoder.
    if (_liveVideoController != nullptr) {
        const double fw = _liveVideoController->frameWidth(), fh = _liveVideoController->frameHeight();
        // A frame size that is zero, negative or not finite sets no cap; taking the minimum with 0
        // would wipe out the clients' request.
        if (std::isfinite(fw) && fw > 0)
            width = std::min(width, fw);
        if (std::isfinite(fh) && fh > 0)
            height = std::min(height, fh);
    }
}

void MobileController::jpegReady(const std::vector<uint8_t>& jpeg, double width, double height,
                                 const sLiveVideoFrameInfo& info)
{
    PropertyList::Dictionary message = Command(kCmdLiveVideo);
    message["Image"] = Value::Bytes(jpeg.data(), jpeg.size());
    // The check and the cap come before the cast, since converting NaN or an out-of-range double
    // to an integer is undefined. 1023.9 becomes 1023, and NaN or a negative size becomes 0.
    const auto whole = [](double v) { return std::isfinite(v) && v > 0 ? int64_t(std::min(v, 1e9)) : int64_t(0); };
    message[kWidth] = Value::Integer(whole(width));
    message[kHeight] = Value::Integer(whole(height));
    // Each optional entry is left out when the frame lacks it, so a receiver can tell a missing
    // value from a real 0.
    if (info.hasScale)
        message[kScale] = Value::Real(info.scale);
    if (info.hasSharpness)
        message["Sharpness"] = Value::Real(info.sharpness);
    if (info.hasPoint) {
        message["X"] = Value::Real(info.x);
        message["Y"] = Value::Real(info.y);
    }
    if (info.hasIndex)
        message[kVersion] = Value::Integer(info.index);
    // A client that is behind gets no further frame until it has caught up: its queue stays
    // bounded instead of growing by a frame each time a faster client asks for the next.
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        if (c->wantsLiveVideo && c->pendingBytes() < kLiveVideoQueueLimit)
            c->sendCommand(message);
    }
    // Counts frames handed in, whether or not a client took them; the 30th is the first to be
    // logged.
    if (++_liveVideoFrames % kLogEveryFrames == 0)
        DebugLog("LV data size %luk", static_cast<unsigned long>(jpeg.size() / 1024));
}

void MobileController::liveVideoEnded()
{
    PropertyList::Dictionary message = Command(kCmdLiveVideo);
    message["Activate"] = Value::Boolean(false);
    sendCommandToAll(message);
}

// Calls the controller only when the answer changes between no wanting client and at least one; a
// second client joining changes nothing. It has to run after a change to wantsLiveVideo, or the
// controller keeps acting on the old answer.
void MobileController::checkLiveVideoState()
{
    const bool active = activeLiveVideoClients();
    if (active == _hasLiveVideoClients)
        return;
    // Stored even when there is no controller, so the message below appears once per change and
    // not on each call.
    _hasLiveVideoClients = active;
    if (_liveVideoController != nullptr)
        _liveVideoController->neededByExternal(active);
    else if (active)
        DebugLog("MobileController: a companion wants live video; no live-video controller is built: no frames");
}

void MobileController::handleLiveVideoCommand(const PropertyList::Dictionary& command, MobileClient* client)
{
    // Activation and focus are handled before the controller check below, so both work without a
    // live-video controller.
    if (Has(command, "Activate")) {
        client->wantsLiveVideo = BoolOf(command, "Activate");
        checkLiveVideoState();
    }
    if (std::optional<int32_t> direction = IntIfNumber(command, kDirection)) {
        if (cameraControlAllowed() && cameraConnected())
            _proxy->AdjustFocus(*direction);
    }
    if (_liveVideoController == nullptr)
        return;
    const std::optional<double> x = FiniteRealOf(command, "X"), y = FiniteRealOf(command, "Y");
    if (Has(command, kScale)) {
        // A Scale of 100 asks for the zoomed view; another number, or a value that isn't a number
        // and so reads as 0, asks for the overview. Either request is ignored when that view is
        // already showing, and zooming also needs both coordinates.
        const bool zoom = IntOf(command, kScale) == kZoomedScale;
        if (zoom && !_liveVideoController->detailMode() && x && y)
            _liveVideoController->showZoomed(*x, *y);
        else if (!zoom && _liveVideoController->detailMode())
            _liveVideoController->showOverview();
    }
    if (std::optional<int32_t> index = IntIfNumber(command, kVersion)) {
        // Only an index above the current marker moves the point, so repeated or late commands are
        // dropped: with the marker at 5, index 5 is ignored and 6 is taken.
        if (_liveVideoController->detailMode() && _liveVideoController->markerIndex() < *index && x && y)
            _liveVideoController->updateSharpnessCenter(*x, *y, *index);
    }
}
