// The classic camera device: the camera-body page. Two pages are read alternately; the most
// recently read one is the page every body value comes from and every body write goes to.
// Writes are batched in that page and its write mask and sent before the next status read.
//
// Fields the device reads besides the link's own accessors: the focal length at 84, the step
// word at 116 with the word before it at 112, and the body's eight identity bytes at 124.

#include "camera/device/CameraDeviceClassic.h"

#include "camera/device/LensShutterAdapter.h"
#include "camera/device/ParameterNames.h"
#include "camera/link/CameraHW.h"
#include "camera/link/ModePages.h"
#include "camera/link/VarnelholmHW.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace CameraDevice {

namespace {

// Each poll picks one of two body pages by the low bit of a counter, reads it twice with a small
// write between, compares it with the other page and queues a parameter for what differs. Pending
// writes go out before the read, because the page that holds them is no longer the latest
// afterwards. A changed or still unknown body type leads to identification, which sets the body
// code and level. The level then decides which mask bits a later aperture or shutter write uses.
constexpr uint32_t kFocalLengthAt = 84;
constexpr uint32_t kStepAt = 116;
constexpr uint32_t kStepBeforeAt = 112;
constexpr uint32_t kIdentityAt = 124;
constexpr uint32_t kIdentityBytes = 8;
constexpr uint32_t kLensAt = 40;
constexpr uint32_t kLensBytes = 24;
constexpr uint16_t kFixedStepBody = 28;

// Process-wide diagnostics state of the body reads.
bool gStepLogged = false;
int gDumpReads = 0;

// The numerator is in the high 16 bits and the denominator in the low 16, so 1/250 is 0x000100FA.
// A zero in either half counts as no value, and ReadBodyMP then puts a default in its place.
bool ValidFraction(uint32_t value)
{
    return (value >> 16) != 0 && (value & 0xFFFF) != 0;
}

void CopyBytes(const CModePage& page, uint32_t at, uint32_t count, uint8_t* out)
{
    for (uint32_t i = 0; i < count; ++i)
        out[i] = page.Get8(at + i);
}

void DumpPage(const CModePageCameraBody2& page, bool firstLineOnly)
{
    uint32_t length = std::min<uint32_t>(page.GetTransferLength(), 256);
    for (uint32_t line = 0; line < length; line += 64) {
        char text[256];
        int n = std::snprintf(text, sizeof text, "Dmp %08x:", line);
        for (uint32_t i = line; i < std::min(length, line + 64) && n < 240; ++i)
            n += std::snprintf(text + n, sizeof text - n, "%s%02x", i % 4 == 0 ? " " : "", page.Get8(i));
        CCameraDevice::Log("%s", text);
        if (firstLineOnly)
            break;
    }
}

}  // namespace

// The read replaces the page's content, so the bytes that must survive are copied out first and
// put back afterwards. Without withLens the page keeps its earlier lens bytes and the comparison
// is skipped, so newLens becomes true only with withLens set and another page given.
bool CCameraDeviceClassic::ReadBodyMP(CModePageCameraBody2& page, bool withLens, CModePageCameraBody2* other,
                                      bool& newLens)
{
    if (!mHW)
        return false;
    newLens = false;
    uint8_t identity[kIdentityBytes] = {};
    uint8_t lens[kLensBytes] = {};
    CopyBytes(page, kIdentityAt, kIdentityBytes, identity);
    CopyBytes(page, kLensAt, kLensBytes, lens);
    uint16_t previousStep = page.GetStep();
    if (mHW->ReadModePage(page, 0x25) != 0)
        return false;
    // Identity bytes stick once nonzero: PollBody zeroes them in a fresh page, so the first bytes
    // read are taken and later reads of that page get the kept ones back.
    if (std::any_of(identity, identity + kIdentityBytes, [](uint8_t b) { return b != 0; }))
        page.SetBytes(kIdentityAt, identity, kIdentityBytes);

    // This comes before the step is overridden below, so it logs the value as read. The first such
    // read dumps up to four lines, the second one line, and later ones nothing.
    if (page.GetStep() < 256 && gDumpReads < 2) {
        ++gDumpReads;
        Log("ReadBodyMP(): %d %d step = 0x%x 0x%x 0x%x %c", static_cast<int>(mBodyCounter), page.GetBodyType(),
            page.GetStep(), previousStep, other ? other->GetStep() : 0x10000u,
            page.GetBodyType() == kFixedStepBody ? 'T' : 'F');
        DumpPage(page, gDumpReads == 2);
    }
    if (page.GetBodyType() == kFixedStepBody) {
        page.Set16(kStepAt, 0x406);
        page.Set16(kStepBeforeAt, 76);
    }
    if (!withLens) {
        page.SetBytes(kLensAt, lens, kLensBytes);
        return true;
    }
    uint32_t values[6];
    page.GetLensRanges(values);
    if (other != nullptr) {
        uint32_t before[6];
        other->GetLensRanges(before);
        if (!std::equal(values, values + 6, before)) {
            newLens = true;
            std::fprintf(stderr, "ReadBodyMP(): New lens\n");
        }
    }
    // The order matters: the first aperture falls back to the reported one, then to 8/1, and the
    // second falls back to the first once that is usable. The shutter pair has its own defaults,
    // 1/250 and 32/1.
    if (!ValidFraction(values[0]))
        values[0] = ValidFraction(page.GetApertureReported()) ? page.GetApertureReported() : (8u << 16 | 1);
    if (!ValidFraction(values[1]))
        values[1] = values[0];
    if (!ValidFraction(values[2]))
        values[2] = 1u << 16 | 250;
    if (!ValidFraction(values[3]))
        values[3] = 32u << 16 | 1;
    page.SetLensRanges(values);
    return true;
}

// The level starts at 0, so a body that meets no condition below stays there. False means only
// that there is no classic link; a catalogue that fails to load still leads to a body code lookup.
bool CCameraDeviceClassic::IdentifyBody(CModePageCameraBody2& page)
{
    mBodyLevel = 0;
    CVarnelholmHW* classic = GetCameraHW();
    if (classic == nullptr)
        return false;
    uint32_t adapters = page.GetAdapterListCount();
    uint32_t bodies = page.GetBodyListCount();
    int loaded = classic->LoadBodyCatalogue(adapters, bodies);
    // Retries 25 ms apart while less than 2500 ms have passed since mReadyTime, so about a hundred
    // at most. With mReadyTime at 0 there is no retry.
    while (loaded != 0 && mReadyTime != 0 && Now() - mReadyTime < 2500) {
        Pause(25);
        loaded = classic->LoadBodyCatalogue(adapters, bodies);
    }
    if (loaded != 0) {
        bool newLens = false;
        ReadBodyMP(page, true, nullptr, newLens);
        classic->LoadBodyCatalogue(page.GetAdapterListCount(), page.GetBodyListCount());
    }
    mBodyCode = classic->GetBodyCode(page.GetBodyType());
    // Code 99 makes PollBody identify the body again at each full poll. Mapping this type to the
    // tested family ends that and lets CheckBodyLevel accept it.
    if (mBodyCode == 99 && page.GetBodyType() == kFixedStepBody)
        mBodyCode = kTestedBodyFamily;
    if (mBodyCode == CLensShutterAdapter::kLensShutterLensCode && GetLensShutter() != nullptr)
        GetLensShutter()->Init();
    if (mBodyCode >= 100) {
        mBodyLevel = CheckBodyLevel(0) ? 1 : 0;
        if (mBodyLevel != 0)
            mBodyLevel = CheckBodyLevel(3) ? 3 : CheckBodyLevel(2) ? 2 : 1;
    }
    return true;
}

// With no other page yet, a poll only fills its page and advances the counter. A failed first read
// returns without finish, so the counter stays and the next poll tries the same page again.
void CCameraDeviceClassic::PollBody()
{
    uint32_t index = mBodyCounter & 1;
    if (!mBody[index]) {
        mBody[index] = std::make_unique<CModePageCameraBody2>(true);
        uint8_t zero[kIdentityBytes] = {};
        mBody[index]->SetBytes(kIdentityAt, zero, kIdentityBytes);
    } else {
        ApplyBodyChanges();
    }
    CModePageCameraBody2& page = *mBody[index];
    CModePageCameraBody2* other = mBody[index ^ 1].get();
    bool newLens = false;
    if (!ReadBodyMP(page, false, other, newLens))
        return;
    auto finish = [this] {
        ++mBodyCounter;
        mBodyPollRequested = false;
    };
    if (other == nullptr) {
        finish();
        return;
    }
    // The event bits must be taken now, because the second read replaces them. Mask 0x20 is meant
    // for this one write and is cleared on both outcomes, or a later write of the page would carry
    // it too.
    uint32_t changeFlags = page.GetEventBits();
    page.SetWriteMask(0x20);
    if (mHW->WriteModePage(page, 0x25, false) != 0) {
        page.SetWriteMask(0);
        finish();
        return;
    }
    bool read = ReadBodyMP(page, true, other, newLens);
    page.SetWriteMask(0);
    if (!read) {
        finish();
        return;
    }
    if (page.GetStep() < 256 && !gStepLogged) {
        gStepLogged = true;
        Log("PollBody step = %d", page.GetStep());
    }
    if (page.GetBodyType() != other->GetBodyType() || mBodyCode == 99) {
        IdentifyBody(page);
        Queue(kParamBodyType);
    }
    bool isoDue = false;
    // ISO is not compared between pages: flag 8, or a counter of 1, asks for the separate read of
    // page 0x23 at the end.
    if (mShortStatus) {
        if (page.GetShutter() != other->GetShutter())
            Queue(kParamShutter);
        if (page.GetAperture() != other->GetAperture())
            Queue(kParamAperture);
        isoDue = (changeFlags & 8) != 0 || mBodyCounter == 1;
        if ((changeFlags & 0x200) != 0)
            Queue(kParamMirroPosition);
    }
    if (page.GetLightmeterMode() != other->GetLightmeterMode())
        Queue(kParamLightmeterMode);
    if (page.GetEvAdjust() != other->GetEvAdjust())
        Queue(kParamEvAdjust);
    if (page.GetMirrorPosition() != other->GetMirrorPosition() || mMirrorChanged) {
        Queue(kParamMirroPosition);
        mMirrorChanged = false;
    }
    if (page.GetFocusMode() != other->GetFocusMode())
        Queue(kParamFocusModeParam);
    if (page.GetExposureMode() != other->GetExposureMode())
        Queue(kParamExposureMode);
    if (page.Get32(kFocalLengthAt) != other->Get32(kFocalLengthAt) || newLens)
        Queue(kParamFocalLength);
    if (isoDue) {
        CModePageCapture2 capture(true);
        if (mHW->ReadModePage(capture, 0x23) == 0) {
            mStoredIso = capture.GetIso();
            Queue(kParamIso);
        }
    }
    finish();
}

// While tethered capture is disabled nothing is sent and the pending flags stay set for a later
// call. Otherwise all four are cleared after one pass, whatever the writes return.
void CCameraDeviceClassic::ApplyBodyChanges()
{
    CModePageCameraBody2* page = LatestBodyPage();
    if (!mHW || page == nullptr || !(mBodyChanged || mAperturePending || mShutterPending || mOtherBodyPending) ||
        TetheredCaptureDisabled())
        return;
    if (mBodyChanged) {
        page->SetWriteMask(1);
        mHW->WriteModePage(*page, 0x25, false);
    }
    if (mBodyLevel >= 1 && mOtherBodyPending) {
        mHW->WriteModePage(*page, 0x25, false);
        page->SetWriteMask(0);
    }
    if (mAperturePending || mShutterPending) {
        // Below level 1, aperture and shutter share mask 6, added to the bits already set. From
        // level 1 on each has its own bit and the mask is replaced: aperture alone gives 0x8000,
        // both give 0xC000.
        uint32_t mask = 6;
        if (mBodyLevel >= 1)
            mask = (mAperturePending ? 0x8000u : 0) | (mShutterPending ? 0x4000u : 0);
        page->SetWriteMask(mBodyLevel >= 1 ? mask : page->GetWriteMask() | mask);
        std::fprintf(stderr, "ApplyBodyChanges() 0x%x %d/%d %d/%d\n", page->GetWriteMask(), page->GetAperture() >> 16,
                     page->GetAperture() & 0xFFFF, page->GetShutter() >> 16, page->GetShutter() & 0xFFFF);
        mHW->WriteModePage(*page, 0x25, false);
        page->SetWriteMask(0);
    }
    mBodyChanged = mAperturePending = mShutterPending = mOtherBodyPending = false;
}

void CCameraDeviceClassic::FlushPendingSettings()
{
    // Reading page 0x23 first and changing only the ISO keeps its other settings as the camera has
    // them. The flag drops even if that read fails.
    if (mHW && mIsoPending && !TetheredCaptureDisabled()) {
        CModePageCapture2 capture(true);
        if (mHW->ReadModePage(capture, 0x23) == 0) {
            CModePageSystemStatus* status = LatestStatusPage();
            capture.SetIso(status ? status->GetIso() : static_cast<uint16_t>(mStoredIso));
            mHW->WriteModePage(capture, 0x23, false);
        }
        mIsoPending = false;
    }
    ApplyBodyChanges();
}

// Levels 0 and 1 ask the same; level 2 also needs feature 0x4000, and level 3 needs 0x8000 and a
// version above 0x20000 on top of that. A parameter that cannot be read or converted gives false.
bool CCameraDeviceClassic::CheckBodyLevel(int level)
{
    if (mBodyCode != kTestedBodyFamily || !mHW || !mHW->SupportsFeature(0x2000))
        return false;
    sCameraParameter real;
    if (ReadParameter(FullParameterName(kParamRealBodyType), real) != 0 || real.values.size() < 2)
        return false;
    int32_t family = 0;
    int32_t word = 0;
    if (ConvertParameterToInt(real.values[0], real.type, family) != 0 || ConvertParameterToInt(real.values[1], real.type, word) != 0)
        return false;
    uint32_t version = static_cast<uint32_t>(word) & 0x7FFFFF;
    bool result;
    // Family 144 is tested first because it also lies within 100 to 200, where the rule is
    // stricter. There 0x6FFFF passes, 0x70000 to 0x902FF fail, and 0x90300 passes again.
    if (family == 144)
        result = version > 0xFFFF;
    else if (family >= 100 && family <= 200)
        result = version > 0x902FF || (version >= 0x10100 && version <= 0x6FFFF);
    else
        result = false;
    if (level >= 2 && result)
        result = mHW->SupportsFeature(0x4000);
    if (level >= 3 && result)
        result = version > 0x20000 && mHW->SupportsFeature(0x8000);
    return result;
}

// Once a real aperture range and capabilities are known, a page with equal ends changes nothing.
// ReadBodyMP produces such a page when the second aperture is unusable: with 4/1 and 5/1 kept, 4/1
// twice is ignored.
void CCameraDeviceClassic::UpdateLensData(const CModePageCameraBody2& page)
{
    uint32_t values[6];
    page.GetLensRanges(values);
    if (mLens.aperture[1] != mLens.aperture[0] && values[0] == values[1] && mLens.aperture[1] != 0 &&
        mLens.capabilities != 0)
        return;
    mLens.aperture[0] = values[0];
    mLens.aperture[1] = values[1];
    mLens.shutter[0] = values[2];
    mLens.shutter[1] = values[3];
    mLens.focal[0] = values[4];
    mLens.focal[1] = values[5];
    mLens.capabilities = page.GetCapabilities(0);
    mLens.capabilities2 = page.GetCapabilities(1);
    mLens.word3 = page.GetCapabilities(2);
    mLens.focusCapabilities = static_cast<uint8_t>(page.GetCapabilities(3));
}

}  // namespace CameraDevice
