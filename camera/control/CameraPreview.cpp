// The instant previews of captures: a capture's picture header and preview planes, with the
// calibration's preview tables and the white balance, go into a preview holder that the raw
// image buffer renders; the previews the capture fetcher holds, the capture manager's current
// capture, and the preview the raw buffer builds while a capture is saved.

#include "camera/control/Camera.h"
#include "camera/control/CameraProxyHelper.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureManager.h"
#include "camera/control/PreviewHolder.h"
#include "core/foundation/DebugManager.h"
#include "core/image/RawImageBuffer.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Passes only when all three gains lie strictly between 0.01 and 100, so one bad channel rejects
// the whole set; gains of {0, 0, 0} fail.
bool UsableGains(const double gains[3])
{
    for (int c = 0; c < 3; ++c) {
        // The negated form also rejects NaN, for which both comparisons are false.
        if (!(gains[c] > 0.01 && gains[c] < 100.0))
            return false;
    }
    return true;
}

// Appends to a NUL-terminated note of `size` bytes, cut at its end.
void AppendNote(char* note, size_t size, const char* format, ...)
{
    if (note == nullptr || size == 0)
        return;
    // The scan stops at size - 1, so size - used is at least 1 and the terminator has room. A note
    // that is already full stays as it is.
    const size_t used = strnlen(note, size - 1);
    va_list args;
    va_start(args, format);
    std::vsnprintf(note + used, size - used, format, args);
    va_end(args);
}

// What the capture flow's source information takes of a capture's picture header.
sCaptureDescription DescriptionOf(const sPictureHeader& picture, uint32_t serialNumber)
{
    sCaptureDescription description;
    description.shutterNumerator = uint16_t(picture.exposureNumerator);
    description.shutterDenominator = picture.exposureDenominator;
    description.fNumberTimes10 = uint16_t(picture.fNumberTimes10);
    description.focalLength = picture.focalLength;
    description.bodyType = int32_t(picture.cameraModelCode);
    description.serialNumber = serialNumber;
    // The gains go out as unity; the picture's own white balance is not handed on here.
    for (double& gain : description.gains)
        gain = 1.0;
    description.sensorType = int32_t(picture.sensorType);
    description.sensorUnitType = int32_t(picture.backType);
    description.aperture = uint32_t(picture.fNumberPacked);
    description.irType = int32_t(picture.irFilter);
    description.shotCount = picture.shotCount;
    return description;
}

}  // namespace

// Gives 0 only when both halves of the id are -1. Otherwise the low half alone is the id, and the
// high half serves just for this test.
int32_t CCamera::PictureImageId(const sPictureHeader& picture)
{
    return picture.imageIdLow == -1 && picture.imageIdHigh == -1 ? 0 : picture.imageIdLow;
}

// Without a holder, both steps run here on a local one. With the caller's holder only the first
// step runs: nothing is rendered until the caller passes that holder to ShowPreviewStep2, and the
// plane vectors must live until then.
void CCamera::ShowPreview(const std::shared_ptr<const sCaptureHeader>& header, int mode,
                          const std::vector<uint16_t>* preview, const std::vector<uint16_t>* secondPreview,
                          sPreviewHolder* holder, bool moreFollow, int sourceKind)
{
    const uint32_t start = GetMilliseconds();
    sPreviewHolder local;
    sPreviewHolder& used = holder != nullptr ? *holder : local;
    ShowPreviewStep1(sourceKind, header, mode, preview, secondPreview, moreFollow, used);
    if (holder == nullptr)
        ShowPreviewStep2(local, moreFollow);
    if (IsDebugKeySet("capturetiming"))
        DebugLog("ShowPreview(%d %s) Time=%.3f (%.3f)", header ? int(PictureImageId(header->picture)) : 0,
                 preview != nullptr && !preview->empty() ? "Real" : "Dummy", start / 1000.0,
                 (GetMilliseconds() - start) / 1000.0);
}

// Collects in the holder what ShowPreviewStep2 renders. The planes are borrowed pointers, not
// copies. For the callers in this file they lie inside the header object, which the holder's
// shared reference keeps alive.
void CCamera::ShowPreviewStep1(int sourceKind, const std::shared_ptr<const sCaptureHeader>& header, int mode,
                               const std::vector<uint16_t>* preview, const std::vector<uint16_t>* secondPreview,
                               bool moreFollow, sPreviewHolder& holder)
{
    // Planes, tables and white balance are filled below only under conditions, so this code counts
    // on the reset to clear what an earlier capture left in a reused holder.
    holder.Reset();
    holder.header = header;
    holder.mode = mode;
    holder.moreFollow = moreFollow;
    const std::vector<uint16_t>* planes[2] = {preview, secondPreview};
    for (int p = 0; p < 2; ++p) {
        if (planes[p] != nullptr && !planes[p]->empty()) {
            holder.planes[p] = planes[p]->data();
            holder.planeValues[p] = planes[p]->size();
        }
    }
    // The holder stays without a header, which makes ShowPreviewStep2 skip the render.
    if (!header) {
        DebugLog("CCamera::ShowPreviewStep1 no picture header");
        return;
    }
    const sPictureHeader& picture = header->picture;
    const int kind = picture.shotMode;
    if (fCalibration && fCalibration->calibration) {
        CameraControl::CQubrixQFCalibration::sPreviewTables tables;
        if (fCalibration->calibration->GetPreviewTables(kind, picture.previewWidth, picture.previewHeight, tables)) {
            // For these kinds the tone table takes the place of an absent second plane. It is
            // moved into the holder first and its address taken afterwards, because the local
            // tables end with this block. A filled toneTable also tells ShowPreviewStep2 that the
            // second plane is not picture data.
            if ((kind == 16 || kind == 18 || kind == 20) && holder.planes[1] == nullptr && !tables.toneTable.empty()) {
                holder.toneTable = std::move(tables.toneTable);
                holder.planes[1] = holder.toneTable.data();
                holder.planeValues[1] = holder.toneTable.size();
            }
            holder.previewGains[0] = tables.gains[0];
            holder.previewGains[1] = tables.gains[1];
            holder.correctionTable = tables.correctionTable;
            // An absent table counts zero values, so the packet's byte length becomes 0 as well.
            holder.correctionValues = tables.correctionTable != nullptr ? tables.correctionValues : 0;
            holder.flatFieldMap = tables.flatFieldMap;
            holder.flatFieldValues = tables.flatFieldMap != nullptr ? tables.flatFieldValues : 0;
        }
    }
    for (int c = 0; c < 3; ++c)
        holder.channelGains[c] = GetCalibrationGain(c);
    const int32_t id = PictureImageId(picture);
    // Recorded before the render; ShowFetchedPreviews continues from this id plus one. Kinds 18
    // and 20 move this id but leave fLastFullPreviewId alone.
    fLastPreviewId = id;
    if (kind != 18 && kind != 20)
        fLastFullPreviewId = id;
    if (fImageData != nullptr) {
        if (fImageData->HasCaptureFlow())
            fImageData->UpdateCaptureSourceInfo(DescriptionOf(picture, fSerialNumber), sourceKind);
        else
            DebugLog("CCaptureFlow NULL in CCamera::ShowPreviewStep");
    }
    DebugLog("ShowPreview(%d) %d x %d (%d x %d)", int(id), int(picture.previewWidth), int(picture.previewHeight),
             int(picture.extraPreviewDarkSize[0]), int(picture.extraPreviewDarkSize[1]));
    // The gains already in fChannelGains win over the picture's. If they are unusable, the
    // picture's are used and also stored. With fChannelGains {0, 0, 0} and a picture at {2.1, 1.0,
    // 1.5}, both take the picture's values, and a later picture at {1.8, 1.0, 1.6} is still shown
    // with 2.1, 1.0, 1.5 while fChannelGains stays unchanged. The unity fallback is not stored, so
    // the next capture tries its own gains again.
    if (kind >= 16) {
        const double* chosen = nullptr;
        static const double kUnit[3] = {1.0, 1.0, 1.0};
        if (UsableGains(fChannelGains)) {
            chosen = fChannelGains;
        } else if (UsableGains(picture.whiteBalanceGains)) {
            std::copy(picture.whiteBalanceGains, picture.whiteBalanceGains + 3, fChannelGains);
            chosen = fChannelGains;
        } else {
            DebugLog("CCamera::ShowPreviewStep1 - cameraRGBGain");
            chosen = kUnit;
        }
        std::copy(chosen, chosen + 3, holder.whiteBalance);
    }
}

// Renders a prepared holder once. The header is released at the end even if there was no raw
// buffer, so a second call with the same holder draws nothing.
void CCamera::ShowPreviewStep2(sPreviewHolder& holder, bool moreFollow)
{
    if (holder.header && fRawImageBuffer) {
        const sPictureHeader& picture = holder.header->picture;
        sCameraPreviewHeader header;
        header.type = picture.shotMode;
        header.width = picture.previewWidth;
        header.height = picture.previewHeight;
        header.orientation = uint16_t(picture.rotation);
        header.imageID = PictureImageId(picture);
        header.sensorType = int32_t(picture.sensorType);
        // An all-zero matrix counts as not given and leaves the one the new header started with.
        if (std::any_of(std::begin(picture.colorMatrix), std::end(picture.colorMatrix), [](double v) { return v != 0; }))
            std::copy(std::begin(picture.colorMatrix), std::end(picture.colorMatrix), header.colorMatrix);
        // The dark size describes a real second plane only; it is not set when the tone table
        // fills that slot.
        if (holder.planes[1] != nullptr && holder.toneTable.empty()) {
            header.darkWidth = picture.extraPreviewDarkSize[0];
            header.darkHeight = picture.extraPreviewDarkSize[1];
        }
        sCameraPreviewPacket packet;
        // The white balance is chosen for the 8-bit and compressed kinds; the others take the
        // calibration's channel gains.
        const double* gains = picture.shotMode >= 16 ? holder.whiteBalance : holder.channelGains;
        std::copy(gains, gains + 3, packet.gains);
        packet.header = &header;
        packet.data1 = holder.planes[0];
        // The holder counts values while the packet takes bytes: 1000 values of 16 bits give 2000.
        packet.data1Length = holder.planeValues[0] * sizeof(uint16_t);
        packet.data2 = holder.planes[1];
        packet.data2Length = holder.planeValues[1] * sizeof(uint16_t);
        packet.crosstalk = holder.correctionTable;
        packet.crosstalkLength = holder.correctionValues * sizeof(int16_t);
        packet.gainMap = holder.flatFieldMap;
        packet.gainMapLength = holder.flatFieldValues * sizeof(int16_t);
        packet.gainWords[0] = holder.previewGains[0];
        packet.gainWords[1] = holder.previewGains[1];
        packet.flag = uint8_t(holder.mode != 0 ? 1 : 0);
        fRawImageBuffer->ShowCameraPreview(packet, moreFollow);
        // Shares the header with the displayed preview, where GetPreviewGains later reads the
        // white balance.
        if (fProxyHelper && fProxyHelper->GetPreview() != nullptr)
            fProxyHelper->GetPreview()->capture = holder.header;
    }
    holder.header.reset();
    // Only the last preview of a run sets the time.
    if (!moreFollow)
        fLastPreviewTime = GetMilliseconds();
}

// Shows waiting previews in a loop and writes a trace into the note. A detached fetcher leaves
// just " prv 0/0".
void CCamera::ShowFetchedPreviews(char* note, size_t size, bool firstOnly)
{
    CameraControl::CCaptureFetcher* fetcher = fFetcherDetached ? nullptr : Fetcher();
    const bool oneAtATime = fCaptureRequest.previewMode == 1;
    // -1 names no particular capture to start from. Otherwise the search starts after the last one
    // shown: 41 gives 42. Widening before the addition keeps the largest id from overflowing.
    int64_t request = oneAtATime || fLastPreviewId == -1 ? -1 : int64_t(fLastPreviewId) + 1;
    int32_t shown = 0, seen = 0;
    bool requestNoted = false;
    while (fetcher != nullptr) {
        const int64_t id = fetcher->FindPreviewCapture(request);
        if (id < 1)
            break;
        if (!requestNoted) {
            AppendNote(note, size, " ReqId=%d", int(request));
            requestNoted = true;
        }
        AppendNote(note, size, " (%d)", int(id));
        ++seen;
        const std::shared_ptr<sCaptureHeader> header = fetcher->PreviewHeaderForID(uint32_t(id));
        if (!header) {
            // A capture without a header ends the loop unmarked and counts as seen but not shown,
            // as in " prv 0/1".
            AppendNote(note, size, " B1");
            break;
        }
        ShowPreview(header, 1, &header->previewPlanes[0], &header->previewPlanes[1], nullptr, false, 5);
        fetcher->MarkPreviewShown(uint32_t(id));
        ++shown;
        if (oneAtATime) {
            AppendNote(note, size, " B2");
            break;
        }
        if (firstOnly) {
            AppendNote(note, size, " B3");
            break;
        }
        // Continues after the id found, not the id asked for: a request for 42 that finds 44 goes
        // on with 45.
        request = id + 1;
    }
    AppendNote(note, size, " prv %d/%d", int(shown), int(seen));
}

// Shows the manager's current instant preview, or with a holder only prepares it for a later
// ShowPreviewStep2. A negative id means there is none.
void CCamera::ShowCapturePreview(sPreviewHolder* holder)
{
    CameraControl::CCaptureManager* manager = Manager();
    CameraControl::CCaptureFetcher* fetcher = Fetcher();
    if (manager == nullptr || fetcher == nullptr || manager->GetInstantPreviewId() < 0)
        return;
    const uint32_t id = uint32_t(manager->GetInstantPreviewId());
    const std::shared_ptr<sCaptureHeader> header = fetcher->PreviewHeaderForID(id);
    if (!header)
        return;
    bool moreFollow = false;
    // Looks past this capture for one whose preview header is present. With id 7, capture 8
    // without a header and 9 with one, the result is true. An id not above the current one ends
    // the search.
    if (IsDebugKeySet("ShowDummyPreviews")) {
        for (int64_t next = fetcher->NextFetchedCapture(id); next > int64_t(id) && !moreFollow;
             next = fetcher->NextFetchedCapture(next))
            moreFollow = fetcher->PreviewHeaderForID(uint32_t(next)) != nullptr;
    }
    ShowPreview(header, 1, &header->previewPlanes[0], &header->previewPlanes[1], holder, moreFollow, 5);
    fetcher->MarkPreviewShown(id);
}

// Leaves the three outputs untouched when no capture is displayed, so callers should set them
// beforehand. The values are the picture's own and can differ from the fChannelGains used for
// rendering.
void CCamera::GetPreviewGains(double& red, double& green, double& blue)
{
    const sDisplayedPreview* shown = fProxyHelper ? fProxyHelper->GetPreview() : nullptr;
    if (shown == nullptr || !shown->capture)
        return;
    const double* gains = shown->capture->picture.whiteBalanceGains;
    red = gains[0];
    green = gains[1];
    blue = gains[2];
}

// An empty result is not always a failure: it also comes back when the buffer has its own preview
// pixels and is rendered in place. Only when it has a size but no pixels does the returned vector
// hold the image.
std::vector<uint16_t> CCamera::RenderCapturePreview(CCaptureInfo& info, bool withoutCallback)
{
    std::vector<uint16_t> own;
    CRawImageBuffer* buffer = info.GetRawBuffer();
    if (buffer == nullptr)
        return own;
    uint16_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    buffer->GetPreview(&pixels, &width, &height);
    if (width <= 0 || height <= 0)
        return own;
    if (pixels == nullptr) {
        // Three values per pixel: 400 x 300 needs 360000. Each factor is widened first so the
        // product is not computed in 32-bit int.
        own.assign(size_t(width) * size_t(height) * 3, 0);
        pixels = own.data();
    }
    // The size came from the buffer's own factor: the render takes the same one.
    buffer->BuildPreview(pixels, buffer->GetPreviewState().fFactor, withoutCallback, nullptr);
    return own;
}
