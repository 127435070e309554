// The classic protocol object's status mirror: polling the short-status or system-status
// page, the status flags, the memory-card watch, and the queue of exposures that wait in
// the camera's memory slots.
#include "camera/link/CameraValueCodes.h"
#include "camera/link/LinkCamera.h"
#include "camera/link/HWInterface.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Strings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// While images are pending but the queue is empty, a ready camera's short status is left alone for
// this long after pendingSince_.
constexpr uint32_t kPendingRereadMs = 35000;
// Card information older than this is read again. WatchCard moves card_.readTime back against this
// limit to bring a reread forward.
constexpr uint32_t kCardRereadMs = 15000;
constexpr uint32_t kSlotRecordBytes = 20;

bool Bit(uint32_t word, int bit)
{
    return (word >> bit & 1) != 0;
}

}  // namespace

// Polling.

int CVarnelholmHW::ReadShortStatus(uint16_t& status)
{
    // The caller's status word changes only on success, so the zero that PollStatus starts with
    // survives a failed read.
    int result = ReadModePage(*shortStatus_, 0x21);
    if (result == 0)
        status = shortStatus_->GetStatusBits();
    return result;
}

// Keeps systemStatusMode_ in step with generation_: -1 means the system-status page is not used, 0
// that it is due for its first read, and 1, set by PollStatus, that a read has worked. The
// snapshot is filled with 0xFF so that the first status block counts as changed, unless it is
// itself all 0xFF.
void CVarnelholmHW::ApplyModeRule()
{
    if (systemStatusMode_ < 0 && generation_ == 4) {
        systemStatusMode_ = 0;
        std::memset(statusSnapshot_, 0xFF, sizeof statusSnapshot_);
        systemStatusChanged_ = false;
    } else if (systemStatusMode_ >= 0 && generation_ != 4) {
        systemStatusMode_ = -1;
    }
}

// Ends in the same state as ApplyModeRule. A mode of 0 or 1 is kept for generation 4, so a camera
// already being polled does not lose its snapshot.
void CVarnelholmHW::SetSystemStatusMode()
{
    if (generation_ == 4) {
        if (systemStatusMode_ < 0) {
            systemStatusMode_ = 0;
            std::memset(statusSnapshot_, 0xFF, sizeof statusSnapshot_);
            systemStatusChanged_ = false;
        }
    } else {
        systemStatusMode_ = -1;
    }
}

// One poll takes its status word from the system-status page or, without that, from the short
// status and the memory queue, then feeds it to the card watch and the change flags. Type 1
// ignores the interval and leaves the poll time alone. Types 0 and 2 differ inside the interval:
// with 200 ms gone of 500, type 0 returns 0 and type 2 returns -2, both without reading.
int CVarnelholmHW::PollStatus(int type, uint32_t interval)
{
    if (transport_ == nullptr)
        return -1;
    uint32_t now = Now();
    // A lastStatusPoll of zero means no poll has been stamped yet, so the interval does not apply.
    if (state_.lastStatusPoll != 0 && type != 1 && now - state_.lastStatusPoll < interval) {
        if (!transport_->IsOpen())
            return -18;
        return type == 2 ? -2 : 0;
    }
    uint16_t status = 0;
    int result = -1;
    // Set only where a status word was really read. On the untouched zero WatchCard would see bit
    // 12 clear and take the card for removed.
    bool watchCard = false;

    if (systemStatusMode_ >= 0 && systemStatus_) {
        result = ReadModePage(*systemStatus_, 0x33);
        if (result == 0) {
            // The first good read tells the page's real transfer length. Moving to mode 1 matters
            // elsewhere: the queue methods use this page only when the mode is above 0.
            if (systemStatusMode_ == 0) {
                systemStatus_->Reserve(systemStatus_->GetTransferLength());
                systemStatusMode_ = 1;
            }
            TranslateSystemStatus(status);
            TranslateSystemMemory(nullptr);
            watchCard = true;
        } else if (generation_ != 4) {
            systemStatusMode_ = -1;
        }
    }
    if (!watchCard && result != 0) {
        // True when the pending-memory branch has settled this poll, so the ordinary short-status
        // branch is skipped.
        bool tail = false;
        if (pendingMemory_) {
            if (PollForRemoteExposures(true, nullptr)) {
                if (ready_) {
                    pictureReady_ = remote_[0].readable != 0;
                    state_.remoteExposure = remote_[0].readable;
                    // With pendingSince_ cleared, the next poll that finds the queue empty reads
                    // the short status at once instead of waiting out the reread time.
                    pendingSince_ = 0;
                } else if (ReadShortStatus(status) == 0) {
                    ready_ = Bit(status, 0);
                    ApplyModeRule();
                }
                result = 0;
            } else {
                bool read = true;
                // With pendingSince_ at 10000, a ready camera is not asked at 40000, since 30000
                // is below the limit, but is asked at 45000. A camera that is not ready is asked
                // on each such poll.
                if (!ready_) {
                    pendingSince_ = 0;
                } else if (pendingSince_ != 0 && now - pendingSince_ < kPendingRereadMs) {
                    read = false;
                    result = 0;
                } else {
                    pendingSince_ = 0;
                }
                if (read) {
                    result = ReadShortStatus(status);
                    if (result == 0) {
                        ready_ = Bit(status, 0);
                        ApplyModeRule();
                        // Bits 1 and 2 alone do not keep the pending state: the queue must show an
                        // entry too. If it does not, pollShortStatus_ sends this same call into
                        // the short-status branch below.
                        pendingMemory_ = (Bit(status, 1) || Bit(status, 2)) && PollForRemoteExposures(true, nullptr);
                        pollShortStatus_ = true;
                    }
                }
            }
            tail = pendingMemory_;
        }
        if (!tail) {
            if (pollShortStatus_) {
                // -18 is the code for a transport that is not open, so no second read is tried.
                if (result != -18) {
                    result = ReadShortStatus(status);
                    if (result == 0) {
                        ready_ = Bit(status, 0);
                        // Once the camera is ready, later polls look at the memory queue instead.
                        // Live video overrides this, because its picture bit arrives in the short
                        // status.
                        pollShortStatus_ = !Bit(status, 0);
                        ApplyModeRule();
                        if (liveVideoRunning_)
                            pollShortStatus_ = true;
                        if (Bit(status, 1) && generation_ != 4) {
                            pendingMemory_ = true;
                            // Starts the reread time for the pending branch.
                            pendingSince_ = now;
                            capture_.pictureDueTime = now + 1000;
                        }
                        if (Bit(status, 2))
                            pictureReady_ = true;
                        watchCard = true;
                    }
                }
            } else if (generation_ != 4) {
                // An entry in the queue switches later polls to the pending branch, an empty queue
                // switches the next one back to the short status. Either way the poll counts as
                // successful.
                if (PollForRemoteExposures(true, nullptr)) {
                    pictureReady_ = remote_[0].readable != 0;
                    state_.remoteExposure = remote_[0].readable;
                    pendingSince_ = 0;
                    capture_.pictureDueTime = now + 1000;
                    pendingMemory_ = true;
                } else {
                    pollShortStatus_ = true;
                }
                result = 0;
            }
        }
    }
    if (watchCard) {
        bool stop = false;
        WatchCard(status, now, type, stop);
    }

    // From here on the change flags are only raised, so an event stays visible through later polls
    // that do not report it.
    if (Bit(status, 4))
        cameraSetupChanged_ = true;
    if (Bit(status, 5)) {
        liveVideoPicture_ = true;
        ++liveVideoPictureCount_;
        if (IsDebugKeySet("livevideotimer"))
            DebugTrace("CVarnelholmHW::PollStatus() LV picture Time=%.3f", Now() / 1000.0);
    }
    if (liveVideoRunning_)
        ++liveVideoPollCount_;
    // The end of a busy period counts as a settings change too. busy_ still holds the previous
    // poll's bit here, so it must be compared before it is overwritten.
    if (Bit(status, 13) || (busy_ && !Bit(status, 14)))
        settingsChanged_ = true;
    busy_ = Bit(status, 14);
    // Type 1 polls are not stamped, so they do not postpone the regular ones.
    if (type != 1)
        state_.lastStatusPoll = now;
    return result;
}

void CVarnelholmHW::WatchCard(uint16_t status, uint32_t now, int type, bool& stop)
{
    bool present = Bit(status, 12);
    // The presence bit is compared with the last card read, so nothing is done here until there
    // has been one.
    if (card_.readTime != 0 && present != (card_.present != 0)) {
        if (!present) {
            cardDebounce_ = 0;
            // One millisecond past the reread limit, so a removal is followed up as soon as the
            // camera is quiet.
            card_.readTime = now - 15001;
        } else if (cardDebounce_ == 0) {
            // An insertion gets a little over 2000 ms to settle, as 13000 of the 15000 are already
            // used up. cardDebounce_ allows this once: setting the time back on each poll would
            // keep the reread from ever coming due.
            cardDebounce_ = 1;
            card_.readTime = now - 13000;
        }
    }
    // A type 1 poll may bring the reread forward but never reads the card itself.
    if (type == 1) {
        stop = true;
        return;
    }
    // The identity is fetched first and the card waits for a later poll.
    if (identity_.version22 == 0) {
        RefreshIdentity();
        stop = true;
        return;
    }
    // Card reads wait until no other change is outstanding and the camera is ready. For generation
    // 4 an outstanding settings change does not hold them back.
    bool quiet = !cardChanged_ && !cameraSetupChanged_ && !backInitialized_ && state_.remoteSetupChanged == 0 &&
                 state_.remoteExposure == 0 && (!settingsChanged_ || generation_ == 4) && ready_;
    if (!quiet || (card_.readTime != 0 && now - card_.readTime <= kCardRereadMs))
        return;
    cardDebounce_ = 0;
    // ReadCardInfo overwrites card_, so the old state is copied first. The first read has nothing
    // to be compared with and raises no change.
    sCardInfo old = card_;
    ReadCardInfo();
    if (old.readTime != 0 && card_.readTime != 0 &&
        (std::memcmp(old.values, card_.values, sizeof old.values) != 0 ||
         std::memcmp(old.flags, card_.flags, sizeof old.flags) != 0 || old.present != card_.present ||
         old.valid != card_.valid)) {
        cardChanged_ = true;
        ReadLogicalDiskInfo(nullptr, true);
    }
}

// Applies a status word the caller already has, with the same flag rules as PollStatus. It leaves
// the card watch, pollShortStatus_ and the poll time alone.
void CVarnelholmHW::UpdateFromStatusBits(uint16_t status)
{
    ready_ = Bit(status, 0);
    if (Bit(status, 1) && generation_ != 4) {
        pendingMemory_ = true;
        pendingSince_ = Now();
        capture_.pictureDueTime = pendingSince_ + 1000;
    }
    if (Bit(status, 2))
        pictureReady_ = true;
    if (Bit(status, 4))
        cameraSetupChanged_ = true;
    if (Bit(status, 5)) {
        liveVideoPicture_ = true;
        ++liveVideoPictureCount_;
        if (IsDebugKeySet("livevideotimer"))
            DebugTrace("CVarnelholmHW::UpdateFromStatusBits() LV picture Time=%.3f", Now() / 1000.0);
    }
    if (Bit(status, 13) || (busy_ && !Bit(status, 14)))
        settingsChanged_ = true;
    busy_ = Bit(status, 14);
}

// Recasts the page's event flags as bits of the short-status word, so PollStatus can treat both
// sources alike. Bits are only added, so the caller must start from zero. Event flag 3, for
// example, gives 0x2010, bits 13 and 4, and thus raises both settingsChanged_ and
// cameraSetupChanged_.
void CVarnelholmHW::TranslateSystemStatus(uint16_t& status)
{
    const CModePageSystemStatus& page = *systemStatus_;
    uint16_t flags = page.GetEventFlags();
    if (Bit(flags, 0) || Bit(flags, 1) || Bit(flags, 7))
        status |= 0x4000;
    if (Bit(flags, 2))
        status |= 0x0001;
    if (Bit(flags, 3))
        status |= 0x2010;
    if (Bit(flags, 4))
        status |= 0x4020;
    if (Bit(flags, 5))
        status |= 0x0400;
    if (Bit(flags, 6))
        status |= 0x1000;
    ready_ = Bit(flags, 2);
    orientation_ = page.GetOrientation();

    uint8_t block[20] = {};
    uint32_t copied = page.CopyStatusBlock(block, 19);
    // An unchanged block needs no translation. A copy shorter than 19 bytes is never taken as
    // unchanged.
    if (copied == 19 && std::memcmp(block, statusSnapshot_, 19) == 0)
        return;
    bool counted = TranslateBodyStatus(page, status);
    systemStatusChanged_ = true;
    std::memcpy(statusSnapshot_, block, 19);
    if (counted && body_.tetheredState != (state_.tetherWord & 7)) {
        DebugLog("CVarnelholmHW::TranslateSystemStatus tethered = %d", body_.tetheredState);
        DebugLog("CVarnelholmHW::TranslateSystemStatus errorNo = %d", body_.errorNo);
    }
}

// Copies the page's values into the body record and the camera. A changed exposure, mode or focus
// value adds 0x2000, which PollStatus turns into settingsChanged_. The result tells only whether
// the tether state or the error number changed.
bool CVarnelholmHW::TranslateBodyStatus(const CModePageSystemStatus& page, uint16_t& status)
{
    const uint32_t exposure = page.GetExposureBits();
    const uint32_t modes = page.GetModeBits();

    // The shutter code is nine bits in two's complement: bit 0 of the exposure byte is its
    // sign, the next byte its low eight bits.
    int32_t shutterCode = static_cast<int32_t>(exposure >> 8 & 0xFF) | static_cast<int32_t>(exposure & 1) << 8;
    // With the sign bit set and a low byte of 0xFE the raw value is 510, which becomes -2.
    if (shutterCode >= 0x100)
        shutterCode -= 0x200;
    uint32_t shutter = ShutterCodeToExposureTime(shutterCode);
    // Without capability bit 14 the camera's value is ignored and shutter_ keeps what it had; the
    // aperture below depends on bit 13 in the same way. camera_ is told the value even when it is
    // unchanged.
    if (IsValidExposureTime(shutter) && Bit(cCap_, 14)) {
        if (shutter != shutter_)
            status |= 0x2000;
        shutter_ = shutter;
        if (camera_ != nullptr)
            camera_->SetCameraShutterValue(shutter, "TranslateSystemStatus");
    }
    uint32_t aperture = ApertureCodeToFNumber(static_cast<int32_t>(exposure >> 16 & 0xFF));
    if ((aperture & 0xFFFF) != 0 && Bit(cCap_, 13)) {
        if (aperture != aperture_)
            status |= 0x2000;
        aperture_ = aperture;
        if (camera_ != nullptr)
            camera_->SetCameraApertureValue(aperture, "TranslateSystemStatus");
    }
    if (camera_ != nullptr) {
        double iso = page.GetIso();
        // Differences up to 0.5 are taken as rounding and not as a new setting.
        if (std::fabs(iso - camera_->GetIso(0)) > 0.5) {
            camera_->SetISOValue("TranslateSystemStatus", iso);
            status |= 0x2000;
        }
    }

    // A mode word of 0x1A00 gives light-meter mode 3 and exposure mode 2.
    int32_t lightmeterMode = static_cast<int32_t>(modes >> 11 & 7);
    int32_t exposureMode = static_cast<int32_t>(modes >> 8 & 7);
    uint8_t focusIndex = static_cast<uint8_t>(modes >> 16 & 0xF);
    if (lightmeterMode != body_.lightmeterMode) {
        body_.SetLightmeterMode(lightmeterMode);
        status |= 0x2000;
    }
    if (exposureMode != body_.exposureMode) {
        body_.SetExposureMode(exposureMode);
        status |= 0x2000;
    }
    // Focus indexes 1, 2, 3 and 6 are the focus modes 1, 2, 0 and 3; others say nothing.
    int32_t focusMode = focusIndex == 1 ? 1 : focusIndex == 2 ? 2 : focusIndex == 3 ? 0 : focusIndex == 6 ? 3 : -1;
    if (focusMode >= 0 && focusMode != body_.focusMode) {
        body_.SetFocusMode(focusMode);
        status |= 0x2000;
        // Done only while bit 0 is clear, and it sets that bit itself. Modes 0 to 2 add 7, mode 3
        // adds 15.
        if ((focusModeWord_ & 1) == 0)
            focusModeWord_ |= 1u << focusMode | 7u;
    }
    // The order is not that of the bits: entry 3 takes exposure bit 5 and entry 4 takes bit 4.
    const uint8_t symbols[9] = {
        static_cast<uint8_t>(exposure >> 1 & 1), static_cast<uint8_t>(exposure >> 2 & 1),
        static_cast<uint8_t>(exposure >> 3 & 1), static_cast<uint8_t>(exposure >> 5 & 1),
        static_cast<uint8_t>(exposure >> 4 & 1), static_cast<uint8_t>(modes & 3),
        static_cast<uint8_t>(modes >> 2 & 3),    static_cast<uint8_t>(modes >> 4 & 1),
        focusIndex};
    body_.SetHSymbols(symbols);

    bool counted = false;
    uint8_t tethered = page.GetRoduduedState();
    if (tethered != body_.tetheredState) {
        // Leaving 255 is stored but not counted as a change.
        counted = body_.tetheredState != 255;
        body_.SetRoduduedState(tethered);
    }
    body_.SetButtonState(page.GetButtonState());
    body_.SetBatteryState(page.GetBatteryState());
    uint16_t errorNo = static_cast<uint16_t>(page.GetErrorNumber());
    // Compared before SetErrorNo replaces the old number.
    counted = counted || errorNo != body_.errorNo;
    body_.SetErrorNo(errorNo);
    body_.SetColorTemp(page.GetColorTemperature());
    body_.SetColorTint(page.GetColorTint());
    body_.SetTemperature(page.GetTemperature());
    return counted;
}

// Polls, then builds the word from the collected flags without clearing them, so a change is
// reported again until it is reset elsewhere. Bit 1 is set in every word: a card change alone
// gives 0x1002. When the poll fails, its code is returned and the outputs stay untouched.
int CVarnelholmHW::GetStatusFlags(uint32_t interval, uint32_t* flags, uint32_t* remote)
{
    if (transport_ == nullptr)
        return -1;
    int result = PollStatus(0, interval);
    if (result != 0)
        return result;
    uint32_t word = state_.rebooted != 0 ? 3 : 2;
    if (state_.remoteSetupChanged != 0 || backInitialized_)
        word |= 0x400;
    if (cameraSetupChanged_ || settingsChanged_)
        word |= 0x2000;
    if (cardChanged_)
        word |= 0x1000;
    if (systemStatusChanged_)
        word |= 0x4000;
    if (flags != nullptr)
        *flags = word;
    if (remote != nullptr)
        *remote = state_.remoteExposure != 0 ? 1 : 0;
    return 0;
}

// Outside system-status mode the two switches are set so that PollStatus goes straight to the
// short status, then put back. Whatever the poll did to them is thereby discarded. The interval
// still applies.
int CVarnelholmHW::ReadStatusFlags(uint32_t interval, uint32_t* flags, uint32_t* remote)
{
    if (systemStatusMode_ > 0)
        return GetStatusFlags(interval, flags, remote);
    bool pending = pendingMemory_;
    bool pollShort = pollShortStatus_;
    pendingMemory_ = false;
    pollShortStatus_ = true;
    int result = GetStatusFlags(interval, flags, remote);
    pendingMemory_ = pending;
    pollShortStatus_ = pollShort;
    return result;
}

// The poll's result is not used, so after a failure the summary gives the last known state. Each
// part is widened to 64 bits before its shift. With only the ready and picture-ready flags set the
// value is 0x1010000000000.
uint64_t CVarnelholmHW::GetStatusSummary()
{
    ReadStatusFlags(100, nullptr, nullptr);
    return static_cast<uint64_t>(status2Byte_) | static_cast<uint64_t>(state_.rebooted) << 16 |
           static_cast<uint64_t>(state_.remoteExposure) << 24 | static_cast<uint64_t>(state_.remoteSetupChanged) << 32 |
           static_cast<uint64_t>(ready_ ? 1 : 0) << 40 | static_cast<uint64_t>(pictureReady_ ? 1 : 0) << 48;
}

// Zero also withdraws pictureReady_, but a nonzero value does not set it.
void CVarnelholmHW::SetRemoteExposure(uint8_t value)
{
    state_.remoteExposure = value;
    if (value == 0)
        pictureReady_ = false;
}

// The remote-exposure queue.

void CVarnelholmHW::InsertRemote(uint32_t position, const sRemoteExposure& entry)
{
    // Needs a free place in remote_, which AddRemoteExposure checks. Entries move from the back,
    // so none is overwritten before it has been copied; a position past the end appends.
    position = std::min(position, remoteCount_);
    for (uint32_t i = remoteCount_; i > position; --i)
        remote_[i] = remote_[i - 1];
    remote_[position] = entry;
    ++remoteCount_;
}

void CVarnelholmHW::AddRemoteExposure(uint32_t position, uint32_t slot, const sMemorySlot& record, bool first)
{
    // A full queue drops the entry without notice, so callers check for room before they count it
    // as added.
    if (position >= kQueueLength || remoteCount_ >= kQueueLength)
        return;
    sRemoteExposure entry;
    entry.totalSize = record.totalSize;
    entry.currentSize = record.currentSize;
    entry.imageId = record.imageId;
    entry.memorySlot = slot;
    entry.timeAdded = Now();
    bool sensor121416 = unit_.sensorType == 12 || unit_.sensorType == 14 || unit_.sensorType == 16;
    // For generation 3 with sensor types 12, 14 and 16 the preview flag decides; otherwise only
    // state 2 is readable.
    entry.readable = generation_ == 3 && sensor121416 ? record.preview : record.state == 2;
    entry.final = record.final ? 1 : 0;
    // The shutter value holds a numerator in its high half and a denominator in its low half:
    // 0x0001007D is 1/125 and gives 8 ms. A zero denominator leaves exposureMs as constructed.
    if (first && camera_ != nullptr) {
        uint32_t shutter = camera_->GetShutter();
        uint32_t denominator = shutter & 0xFFFF;
        if (denominator != 0)
            entry.exposureMs = static_cast<uint32_t>(static_cast<double>(shutter >> 16) / denominator * 1000 + 0.5);
    }
    InsertRemote(position, entry);
}

// Brings the queue up to date from the system-status page already in memory, without reading the
// camera. Entries are added or updated here, never removed. The result tells whether headRecord
// was filled.
bool CVarnelholmHW::TranslateSystemMemory(sMemorySlot* headRecord)
{
    int verbosity = IsDebugKeySet("DebugMemorySlots") ? static_cast<int>(GetDebugValue("DebugMemorySlots")) : -1;
    const CModePageSystemStatus& page = *systemStatus_;
    uint32_t count = page.GetMemorySlotCount();
    memorySlotCount_ = static_cast<uint16_t>(count);
    // An impossible count leaves the queue alone. The capacity is stored instead, because
    // memorySlotCount_ sizes the memory pages built later.
    if (count > page.GetMemorySlotCapacity()) {
        DebugLog("TranslateSystemMemory() %d memory slots !", static_cast<int>(count));
        memorySlotCount_ = static_cast<uint16_t>(page.GetMemorySlotCapacity());
        return false;
    }
    bool copied = false;
    for (uint32_t index = 0; index < count; ++index) {
        sMemorySlot record;
        if (!page.GetMemorySlot(index, record))
            break;
        if (record.state == 1 || record.state == 2) {
            sRemoteExposure* found = nullptr;
            for (uint32_t i = remoteCount_; i-- > 0;)
                if (remote_[i].imageId == record.imageId) {
                    found = &remote_[i];
                    break;
                }
            if (found != nullptr) {
                // In state 1 only the size and the readable flag follow the camera; the final flag
                // is taken from state 2 alone.
                if (record.state == 1) {
                    if (verbosity > 0 && found->currentSize != record.currentSize)
                        DebugLog("TranslateSystemMemory() imageID=%u in slot %u now %u bytes\n", record.imageId, index,
                                 record.currentSize);
                    found->currentSize = record.currentSize;
                    found->readable = record.preview ? 1 : 0;
                } else {
                    if (verbosity >= 0 && found->final == 0)
                        DebugLog("TranslateSystemMemory() imageID=%u in slot %u %u bytes\n", record.imageId, index,
                                 record.currentSize);
                    found->readable = record.preview ? 1 : 0;
                    found->final = record.final ? 1 : 0;
                    found->currentSize = record.currentSize;
                }
            } else if (remoteCount_ < kQueueLength) {
                if (record.imageId == 0) {
                    if (!zeroIdReported_)
                        DebugLog("TranslateSystemMemory() got an image with ID=0 in slot %u\n", index);
                    zeroIdReported_ = true;
                } else if (record.imageId >= remoteNextId_) {
                    // An image dropped from the queue (below the next id) does not come back.
                    // The head never moves: later images are sorted in behind it.
                    uint32_t position = remoteCount_ > 0 ? 1 : 0;
                    // With ids 5 and 9 queued, id 7 goes to position 1. With only 9 queued it goes
                    // to position 1 as well, behind the larger head.
                    while (position < remoteCount_ && remote_[position].imageId < record.imageId)
                        ++position;
                    // Must be noted before the insertion raises the count.
                    bool first = remoteCount_ == 0;
                    AddRemoteExposure(position, index, record, first);
                    if (verbosity >= 0)
                        DebugLog("TranslateSystemMemory() new imageID=%u (%s) in slot %u %u bytes[%u]\n",
                                 record.imageId, record.state == 2 ? "Done" : "Pending", index, record.currentSize,
                                 position);
                    // The highest id is the largest ever queued, whatever the insertion order.
                    remoteHighestId_ = std::max(remoteHighestId_, record.imageId);
                }
            }
        }
        // Checked after the queue update, so a record that has just become the head is caught in
        // the same pass.
        if (headRecord != nullptr && remoteCount_ > 0 && index == remote_[0].memorySlot) {
            *headRecord = record;
            copied = true;
        }
    }
    return copied;
}

// Refreshes the queue through PollStatus in system-status mode and through memory page 0x22
// otherwise. With includePending one entry is enough for true, without it an entry must be
// readable. A failed read gives false and leaves the queue and countOut alone.
bool CVarnelholmHW::PollForRemoteExposures(bool includePending, uint32_t* countOut)
{
    if (systemStatusMode_ > 0) {
        if (PollStatus(1, 500) != 0)
            return false;
        if (countOut != nullptr) {
            // Only final images are counted on this path; the page 0x22 path reports the whole
            // queue.
            uint32_t finals = 0;
            for (uint32_t i = 0; i < remoteCount_; ++i)
                finals += remote_[i].final != 0;
            *countOut = finals;
        }
        return includePending ? remoteCount_ > 0 : std::any_of(remote_, remote_ + remoteCount_, [](const auto& e) {
            return e.readable != 0;
        });
    }
    if (identity_.firmwareVersion < 133)
        return false;
    CModePageMemory2 page(memorySlotCount_);
    if (ReadModePage(page, 0x22) != 0)
        return false;
    bool timing = IsDebugKeySet("capturetiming");
    bool added = false;
    uint32_t slots = page.GetMemorySlotCount();
    for (uint32_t index = 0; index < slots; ++index) {
        sMemorySlot record;
        if (!page.GetMemorySlot(index, 0, record))
            break;
        // A record with id 0 is treated as a free slot, whatever state it reports.
        uint32_t state = record.imageId == 0 ? 0 : record.state;
        bool queued = std::any_of(remote_, remote_ + remoteCount_,
                                  [&](const auto& e) { return e.imageId == record.imageId; });
        bool addedHere = false;
        // An id above the highest one seen is new and is simply appended.
        if ((state == 2 || (state == 1 && includePending)) && record.imageId > remoteHighestId_ &&
            remoteCount_ < kQueueLength) {
            AddRemoteExposure(remoteCount_, index, record, false);
            remoteHighestId_ = record.imageId;
            addedHere = true;
        } else if (state == 2 && record.imageId >= remoteNextId_) {
            sRemoteExposure* bySlot = nullptr;
            for (uint32_t i = 0; i < remoteCount_; ++i)
                if (remote_[i].memorySlot == index)
                    bySlot = &remote_[i];
            if (bySlot != nullptr) {
                bySlot->readable = 1;
            } else if (!queued && remoteCount_ < kQueueLength) {
                // An id already in the queue under another slot is the same image: never twice.
                uint32_t position = 0;
                while (position < remoteCount_ && remote_[position].imageId < record.imageId)
                    ++position;
                AddRemoteExposure(position, index, record, false);
                addedHere = true;
            }
        }
        if (addedHere && timing) {
            static const char* const kStates[] = {"Free", "Filling", "Holding"};
            char stateText[16];
            // The table covers states 0 to 2; any other is printed as a number.
            if (record.state <= 2)
                StrCopy(stateText, sizeof stateText, kStates[record.state]);
            else
                std::snprintf(stateText, sizeof stateText, "%u", record.state);
            char prefix[64] = {};
            if (!added)
                std::snprintf(prefix, sizeof prefix, "PollForRemoteExposures(%c): Time=%.3f ", includePending ? 'T' : 'F',
                              Now() / 1000.0);
            DebugTrace("%sslot %u: st=%s sz=%u/%u id=%u fin=%c prv=%c", prefix, index, stateText, record.currentSize,
                       record.totalSize, record.imageId, record.final ? 'T' : 'F', record.preview ? 'T' : 'F');
        }
        added = added || addedHere;
    }
    if (!added && remoteCount_ > 0 && timing) {
        std::string list;
        for (uint32_t i = 0; i < remoteCount_; ++i) {
            char piece[48];
            std::snprintf(piece, sizeof piece, "%s %u:%u%s", i == 0 ? " (" : "", remote_[i].memorySlot,
                          remote_[i].imageId, i + 1 == remoteCount_ ? ")" : "");
            list += piece;
        }
        DebugTrace("PollForRemoteExposures(%c) cnt=%u%s", includePending ? 'T' : 'F', remoteCount_, list.c_str());
    }
    if (countOut != nullptr)
        *countOut = remoteCount_;
    if (includePending)
        return remoteCount_ > 0;
    return std::any_of(remote_, remote_ + remoteCount_, [](const auto& e) { return e.readable != 0; });
}

// A negative id drops just the head, with dropped.empty() stopping the loop after one pass.
// Otherwise entries leave from the front while their id is not above imageId: from 5, 7 and 9,
// NextRemote(7) leaves 9.
void CVarnelholmHW::NextRemote(int64_t imageId)
{
    std::string dropped;
    while (remoteCount_ > 0 && (imageId < 0 ? dropped.empty() : remote_[0].imageId <= imageId)) {
        // Keeps an image that is still in a camera slot from being queued again.
        remoteNextId_ = remote_[0].imageId + 1;
        dropped += "," + std::to_string(remote_[0].imageId);
        std::copy(remote_ + 1, remote_ + remoteCount_, remote_);
        // The vacated place is reset, so no stale entry stays behind the count.
        remote_[--remoteCount_] = sRemoteExposure{};
    }
    if (IsDebugKeySet("capturetiming"))
        DebugTrace("NextRemote(%lld)%s", static_cast<long long>(imageId), dropped.c_str());
}

// With both id limits back at 0, images still held by the camera can be queued again on the next
// poll.
void CVarnelholmHW::ClearRemoteExposures()
{
    remoteCount_ = 0;
    remoteHighestId_ = 0;
    remoteNextId_ = 0;
    std::fill(remote_, remote_ + kQueueLength, sRemoteExposure{});
}

// Each image is requested from its slot and released before its entry is dropped. NextRemote
// removes one entry per pass, so the loop ends whatever the commands return.
void CVarnelholmHW::DeleteRemoteExposures()
{
    PollForRemoteExposures(true, nullptr);
    while (remoteCount_ > 0) {
        SendExposeCommand(true, static_cast<int32_t>(remote_[0].memorySlot));
        ReleaseImage();
        NextRemote(-1);
    }
}

// Returns 1 when the id was in the queue and 0 when it was not. The entries behind it close up, so
// the loop must not go on with its old index.
int CVarnelholmHW::DeleteRemoteExposure(uint32_t imageId)
{
    PollForRemoteExposures(true, nullptr);
    for (uint32_t i = 0; i < remoteCount_; ++i) {
        if (remote_[i].imageId != imageId)
            continue;
        SendExposeCommand(true, static_cast<int32_t>(remote_[i].memorySlot));
        ReleaseImage();
        std::copy(remote_ + i + 1, remote_ + remoteCount_, remote_ + i);
        remote_[--remoteCount_] = sRemoteExposure{};
        return 1;
    }
    return 0;
}

int CVarnelholmHW::GetRemoteExposureCount(bool cachedOnly, uint32_t* idInOut, uint32_t* remainingInOut)
{
    int count = 0;
    if (cachedOnly)
        count = static_cast<int>(remoteCount_);
    else
        count = PollForRemoteExposures(true, nullptr) ? static_cast<int>(remoteCount_) : 0;
    if (remainingInOut != nullptr) {
        // The incoming value is the shortest exposure worth reporting, saved here because the same
        // variable carries the answer.
        uint32_t minimum = *remainingInOut;
        *remainingInOut = 0;
        // Cameras that report body events, or whose body says the exposure time is known,
        // tell how long the last exposure still runs.
        if (remoteCount_ > 0) {
            const sRemoteExposure& last = remote_[remoteCount_ - 1];
            // The signed result lets an exposure that is over come out negative. Added at 10000
            // with 8000 ms to run, it has 6000 left at 12000.
            int32_t remaining = static_cast<int32_t>(last.timeAdded + last.exposureMs - Now());
            if (remaining > 0 && last.exposureMs >= minimum &&
                (GetCameraEventSupport(0) || Bit(cCap_, 10) || Bit(cCap_, 12)))
                *remainingInOut = static_cast<uint32_t>(remaining);
        }
    }
    // Given an id, the count covers only newer images: with 5, 7 and 9 queued, 6 gives a count of
    // 2 and comes back as 9.
    if (idInOut != nullptr) {
        count = 0;
        uint32_t largest = *idInOut;
        for (uint32_t i = 0; i < remoteCount_; ++i)
            if (remote_[i].imageId > *idInOut) {
                ++count;
                largest = std::max(largest, remote_[i].imageId);
            }
        *idInOut = largest;
    }
    return count;
}

// The first place is copied even when the queue is empty, so head is meaningful only when the
// result is true.
bool CVarnelholmHW::GetRemoteHead(sRemoteExposure& head)
{
    head = remote_[0];
    return remoteCount_ > 0;
}

bool CVarnelholmHW::ReadHeadMemorySlot(sMemorySlot& record, bool* newerOut)
{
    if (systemStatusMode_ > 0) {
        // Taken before the poll, since the poll itself queues the new images that newerOut
        // reports.
        uint32_t before = remoteCount_;
        if (PollStatus(1, 500) == 0) {
            // PollStatus has already translated the page once; this second pass only fetches the
            // head's record from it.
            bool copied = TranslateSystemMemory(&record);
            if (newerOut != nullptr)
                *newerOut = remoteCount_ > before;
            return copied;
        }
    }
    CModePageMemory2 page(memorySlotCount_);
    if (ReadModePage(page, 0x22) != 0)
        return false;
    page.GetMemorySlot(remote_[0].memorySlot, 0, record);
    if (newerOut != nullptr) {
        *newerOut = false;
        for (uint32_t i = 0; i < page.GetMemorySlotCount(); ++i) {
            sMemorySlot other;
            if (i == remote_[0].memorySlot || !page.GetMemorySlot(i, 0, other))
                continue;
            // Newer means pending or finished with an id above the highest ever queued, so an
            // older image in another slot does not count.
            if ((other.state == 1 || other.state == 2) && other.imageId > remoteHighestId_)
                *newerOut = true;
        }
    }
    return true;
}

// A page that was read can still describe an empty slot, hence the check of the size.
bool CVarnelholmHW::IsHeadSlotFilled()
{
    sMemorySlot record;
    return ReadHeadMemorySlot(record, nullptr) && record.currentSize != 0;
}

// Sends a capture page with zero times and shot mode 16, collects the images that still arrive,
// discards them and then writes a freshly prepared page.
int CVarnelholmHW::FlushExposures()
{
    CModePageCapture2 page(SupportsFeature(0x100));
    if (!PrepareCapturePage(page))
        return -2;
    // Both times are read before they are zeroed, because the wait depends on them: 2000 and 500
    // give a first limit of 5500 ms.
    uint32_t exposure = page.GetExposureTime();
    uint32_t delay = page.GetShotInterval();
    page.SetShotInterval(0);
    page.SetExposureTime(0);
    page.SetShotMode(16);
    int result = WriteModePage(page, 0x23, false);
    if (result != 0)
        return result;
    uint32_t limit = exposure + delay + 3000;
    uint32_t start = Now();
    for (;;) {
        uint32_t before = remoteCount_;
        if (sleep_)
            sleep_(150);
        PollForRemoteExposures(true, nullptr);
        // Each arrival starts a new window of 3000 ms, so the wait ends only after a quiet spell.
        if (remoteCount_ > before) {
            start = Now();
            limit = 3000;
        }
        // Without a sleep function there is one check only, which avoids spinning on the camera.
        if (Now() - start >= limit || !sleep_)
            break;
    }
    while (remoteCount_ > 0) {
        SendExposeCommand(true, static_cast<int32_t>(remote_[0].memorySlot));
        ReleaseImage();
        NextRemote(-1);
    }
    CModePageCapture2 again(SupportsFeature(0x100));
    if (!PrepareCapturePage(again))
        return 0;
    return WriteModePage(again, 0x23, false);
}

// False means only that the camera is not ready and nothing was changed. True also covers the
// cases in which there is nothing to switch.
bool CVarnelholmHW::SetPendingMemoryCheck(bool on)
{
    if (transport_ == nullptr || identity_.firmwareVersion < 133)
        return true;
    if (!ready_)
        return false;
    if (systemStatusMode_ > 0)
        return true;
    pendingMemory_ = on && generation_ != 4;
    pollShortStatus_ = !pendingMemory_;
    // Zero lets the first poll that finds an empty queue read the short status at once.
    pendingSince_ = pendingMemory_ ? 0 : Now();
    return true;
}

// Commands 0xE1 and 0xE2.

int CVarnelholmHW::SendExposeCommand(bool noWait, int32_t slot)
{
    CHWLock lock(*this);
    if (lock.IsContended())
        return -8;
    // A negative slot sends the command without one: byte 4 tells whether the slot number in byte
    // 2 counts, which sets slot 0 apart from no slot.
    uint8_t cdb[10] = {0xE1, 0, static_cast<uint8_t>(slot < 0 ? 0 : slot), 0, static_cast<uint8_t>(slot >= 0 ? 1 : 0),
                       0, 0, 0, 0, 0};
    state_.dataReadOffset = 0;
    if (slot < 0)
        pictureReady_ = false;
    int16_t sent = transport_->SendCommand(cdb, 0, nullptr, false);
    int16_t status = transport_->GetTaskStatus();
    // Task status 8, which is BUSY in SCSI, is accepted like 0; unless noWait is set, the wait
    // below follows.
    if (sent != 0 || (status != 0 && status != 8))
        return -2;
    if (!noWait) {
        uint32_t exposure = capture_.exposureTime;
        // For body type 250 long exposures stretch the wait: 60000 gives 60000 + 6000 + 10000 =
        // 76000. Up to 30000 it stays at 40000.
        uint32_t wait = GetBodyType() == 250 && exposure >= 30001 ? exposure + exposure / 10 + 10000 : 40000;
        AwaitReady(wait, false);
    }
    state_.lastStatusPoll = Now();
    return 0;
}

// The value goes out high byte first: 0x0123 becomes 0x01, 0x23. If the lock is contended, the
// step is dropped.
void CVarnelholmHW::SendStepCommand(uint16_t value)
{
    CHWLock lock(*this);
    if (lock.IsContended())
        return;
    uint8_t cdb[10] = {0xE2, 0, 0, 0, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0, 0, 0, 0};
    DebugTrace("SendStepCommand(%u)", value);
    if (transport_->SendCommand(cdb, 0, nullptr, false) == 0)
        AwaitReady(5000, false);
}

// Returns 0 once the command is sent, -8 when the body cannot be released remotely, 2 when the
// camera is busy, its status cannot be read or the lock stays taken, and -2 when the command
// fails. With skipChecks the busy test uses the flag from the last poll.
int CVarnelholmHW::TakePictureFromCamera(bool skipChecks)
{
    if (!skipChecks) {
        if (!SupportsRemoteRelease())
            return -8;
        if (ReadStatusFlags(100, nullptr, nullptr) != 0)
            return 2;
    }
    if (busy_)
        return 2;
    if (IsDebugKeySet("SynchCamera"))
        DebugLog("TakePictureFromCamera");
    int result = 2;
    const char* text = "hwProtect was locked";
    int attempt = 0;
    for (; attempt < 10; ++attempt) {
        CHWLock lock(*this);
        if (lock.IsContended()) {
            // Ten tries have nine pauses between them; after the last there is nothing to wait
            // for.
            if (attempt < 9 && sleep_)
                sleep_(10);
            continue;
        }
        uint8_t cdb[10] = {0xE1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        result = transport_->SendCommand(cdb, 0, nullptr, false) == 0 ? 0 : -2;
        text = "OK";
        break;
    }
    // When all tries fail attempt ends at 10, so it is cut to the index of the last one.
    if (IsDebugKeySet("capturetiming"))
        DebugTrace("TakePictureFromCamera %s, retry: %d", text, std::min(attempt, 9));
    return result;
}

bool CVarnelholmHW::SupportsRemoteRelease()
{
    // The ranges block: aperture, shutter, six range values, then the camera capability word.
    uint32_t ranges[14] = {};
    // Two values and six ranges put the capability word at index 8; its top bit decides.
    return GetBodyRanges(ranges) && (ranges[8] & 0x80000000u) != 0;
}

// The checks run in order and the first that fails ends the call, so text lists only the checks
// reached. It is appended to and must hold a terminated string on entry.
bool CVarnelholmHW::AbleToShoot(int captureType, bool checkLens, char* text, uint32_t textSize, bool checkBusy)
{
    bool explain = text != nullptr && textSize > 0;
    if (explain)
        StrAppend(text, textSize, "AbleToShoot() ");
    // Hands the condition back unchanged, so a check can be noted and tested in one expression.
    auto note = [&](const char* name, bool ok) {
        if (explain) {
            char piece[16];
            std::snprintf(piece, sizeof piece, "%s=%c ", name, ok ? 'T' : 'F');
            StrAppend(text, textSize, piece);
        }
        return ok;
    };
    if (transport_ == nullptr || !transport_->IsOpen())
        return false;
    if ((captureType == 1 || captureType == 2 || captureType == 7) && !note("MS", SupportsMultiShotPositions()))
        return false;
    // The lens is looked at only with valid body settings and a type other than 250. With
    // checkLens false the check passes and is still noted.
    if (body_.type != 250 && bodySettingsValid_ != 0 && !note("L", !checkLens || Bit(cCap_, 1)))
        return false;
    if (GetCameraEventSupport(0) && !note("S", (shutter_ & 0xFFFF) != 0))
        return false;
    if (busy_ && checkBusy) {
        // The busy flag may be out of date, so the status is read again before the camera is
        // refused.
        if (ReadStatusFlags(100, nullptr, nullptr) != 0)
            return false;
        return note("D", !busy_);
    }
    return true;
}
