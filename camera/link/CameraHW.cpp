/*
 * Drives a camera over a replaceable transport: it identifies the body, reads and writes mode
 * pages and raw blocks, and waits until the camera is ready. SetInterface() supplies the transport
 * and InitCamera() identifies the body through CheckDevice(), which sets the link protocol and
 * generation that later commands and feature queries depend on. Methods that send commands take a
 * CHWLock and give up when it is contended. Writes end in AwaitReady(), which polls QueryBusy()
 * and keeps the progress display moving. Identity, sensor, state and capture records come from
 * getters that may return null, so callers check them first.
 */
#include "camera/link/CameraHW.h"

#include "camera/catalogues/CatalogueData.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "camera/link/HWInterface.h"
#include "camera/link/LinkCamera.h"
#include "camera/link/ModePage.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Strings.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kInquiryLength = 96;
constexpr const char* kVendorText = "VARNELHO";
// Row 4 of the product table; rows 1 to 3 are catalogue data.
constexpr const char* kGeneration4Product = "Varnelho";
// Indexed by product row, so its order must match the rows: the second and third both give
// generation 3.
constexpr int kProductGenerations[4] = {1, 3, 3, 4};

// Milliseconds between busy queries in a quick wait, and also the settling time before and after a
// full one.
constexpr uint32_t kBusyPause = 35;

std::optional<std::array<std::string, 3>>& ProductRows()
{
    // One process-wide override, created on first use. While it is empty, LookupProductCode()
    // reads the catalogue's rows.
    static std::optional<std::array<std::string, 3>> rows;
    return rows;
}

}  // namespace

CCameraHW::CCameraHW(CLinkCamera* camera)
    : camera_(camera), clock_(GetTickMilliseconds), sleep_(SleepMilliseconds)
{
}

CCameraHW::~CCameraHW() = default;

void CCameraHW::SetClock(Clock clock)
{
    clock_ = std::move(clock);
}

void CCameraHW::SetSleep(Sleep sleep)
{
    sleep_ = std::move(sleep);
}

// Takes over the link state of another object, which loses its transport and progress and is
// marked as handed over, so that only one of the two goes on using the transport.
void CCameraHW::AdoptLink(CCameraHW& other)
{
    linkProtocol_ = other.linkProtocol_;
    generation_ = other.generation_;
    std::memcpy(inquiry_, other.inquiry_, sizeof inquiry_);
    camera_ = other.camera_;
    progress_ = other.progress_;
    progressStart_ = other.progressStart_;
    progressEnd_ = other.progressEnd_;
    identified_ = other.identified_;
    transport_ = other.transport_;
    std::memcpy(cdb_, other.cdb_, sizeof cdb_);
    clock_ = other.clock_;
    sleep_ = other.sleep_;
    orientation_ = other.orientation_;
    eepromWritten_ = other.eepromWritten_;
    other.handedOver_ = true;
    other.transport_ = nullptr;
    other.progress_ = nullptr;
}

uint32_t CCameraHW::Now() const
{
    return clock_ ? clock_() : 0;
}

void CCameraHW::Pause(uint32_t ms)
{
    // A single sleep is held to 1 to 5 ms whatever is asked for; callers that need longer loop on
    // Now().
    if (sleep_)
        sleep_(std::clamp<uint32_t>(ms, 1, 5));
}

void CCameraHW::SetProgress(CProgress* progress, uint32_t durationMs)
{
    progress_ = progress;
    if (progress != nullptr && durationMs != 0 && clock_) {
        progressStart_ = Now();
        progressEnd_ = progressStart_ + durationMs;
    } else {
        // Equal start and end values tell RefreshProgress() that there is no time span, so it
        // leaves the fraction alone.
        progressStart_ = progressEnd_ = 0;
    }
}

int CCameraHW::GetLinkProtocol(bool onlyWithTransport) const
{
    return onlyWithTransport && transport_ == nullptr ? 0 : linkProtocol_;
}

void CCameraHW::RefreshProgress()
{
    if (progress_ == nullptr)
        return;
    if (progressEnd_ > progressStart_) {
        // Elapsed time is mapped into the current subrange and held at its end. With a subrange of
        // 0.2 to 0.6 and 500 of 2000 ms gone, the fraction is 0.2 + 0.4 * 0.25 = 0.3.
        double fraction = std::min(1.0, static_cast<double>(Now() - progressStart_) / (progressEnd_ - progressStart_));
        double start = progress_->GetSubRangeStart();
        progress_->SetFraction(start + (progress_->GetSubRangeEnd() - start) * fraction);
    }
    progress_->IsCancelled();  // waits are not cut short
}

void CCameraHW::RefreshProgressFor(uint32_t ms)
{
    uint32_t start = Now();
    RefreshProgress();
    // The unsigned difference stays right when the millisecond counter wraps round. If the clock
    // passes the end between the two reads, the remainder wraps to a huge number and the minimum
    // still limits the pause to 5 ms.
    while (Now() - start < ms) {
        Pause(std::min<uint32_t>(5, ms - (Now() - start)));
        RefreshProgress();
    }
}

void CCameraHW::WaitWithProgress(uint32_t ms, CProgress* progress)
{
    // Without a clock Now() stays 0 and the loop below would never end, so the wait is skipped
    // after one look at the progress.
    if (!clock_) {
        if (progress != nullptr)
            progress->IsCancelled();
        return;
    }
    uint32_t start = Now();
    while (Now() - start < ms) {
        if (progress != nullptr)
            progress->IsCancelled();
        Pause(std::min<uint32_t>(5, ms - (Now() - start)));
    }
}

// Identification.

bool CCameraHW::MatchFixedText(const uint8_t* field, const char* text, bool caseInsensitive, uint32_t width)
{
    if (field == nullptr || text == nullptr)
        return false;
    for (uint32_t i = 0; i < width; ++i) {
        uint8_t want = static_cast<uint8_t>(text[i]);
        // When the text ends early, the field must end there too. The signed comparison accepts
        // spaces, control bytes and bytes from 0x80 up as an end, so "ABC" matches "ABC  " but not
        // "ABCD".
        if (want == 0)
            return static_cast<int8_t>(field[i]) < 0x21;
        if (field[i] == want)
            continue;
        if (caseInsensitive && field[i] >= 'a' && field[i] <= 'z' && want == field[i] - 'a' + 'A')
            continue;
        return false;
    }
    return true;
}

// An empty optional goes back to the catalogue's rows.
void CCameraHW::SetProductRows(std::optional<std::array<std::string, 3>> rows)
{
    ProductRows() = std::move(rows);
}

// Returns the generation of the first matching row, or 0 for a null or unknown product. Empty rows
// are skipped, because an empty text would match a field that starts with a blank.
int CCameraHW::LookupProductCode(const uint8_t* product)
{
    if (product == nullptr)
        return 0;
    const auto& rows = ProductRows() ? *ProductRows() : GetCatalogueData().linkProducts;
    for (size_t i = 0; i < 4; ++i) {
        const char* text = i < rows.size() ? rows[i].c_str() : kGeneration4Product;
        if (*text != 0 && MatchFixedText(product, text, false, 16))
            return kProductGenerations[i];
    }
    return 0;
}

// Judges an inquiry answer: vendor text at byte 8, product at 16, revision digits from 32. An
// accepted answer sets protocol and generation and is kept in inquiry_ for later comparison; a
// refused one changes neither.
bool CCameraHW::CheckDeviceResponse(const uint8_t* data, uint32_t length, bool keep, bool* starting)
{
    // The answer's bytes stop at 493 characters; the buffer also holds the closing text.
    char text[512] = {};
    std::snprintf(text, sizeof text, "CheckDeviceResponse(%u \"", length);
    if (data != nullptr) {
        // Trailing zero bytes are left out of the logged text.
        uint32_t end = length;
        while (end > 0 && data[end - 1] == 0)
            --end;
        size_t used = std::strlen(text);
        if (used <= 492) {
            for (uint32_t i = 0; i < end && used < 493; ++i) {
                uint8_t c = data[i];
                if (c >= 0x20 && c <= 0x7E && c != '%' && c != '\\') {
                    text[used++] = static_cast<char>(c);
                } else {
                    // Each escape takes three characters. The last can start at 492 and end at
                    // 495, which leaves room for the closing text in the 512-byte buffer.
                    std::snprintf(text + used, sizeof text - used, "\\%02X", c);
                    used += 3;
                }
            }
            text[used] = 0;
        }
    }
    StrAppend(text, sizeof text, "\")");
    if (starting != nullptr)
        *starting = false;

    bool accepted = false;
    int product = 0;
    int link = 0;
    if (data != nullptr && length >= 32) {
        bool vendor = MatchFixedText(data + 8, kVendorText, true, 8);
        product = LookupProductCode(data + 16);
        uint32_t revision = 0;
        uint32_t i = 32;
        while (i < length && (data[i] < '0' || data[i] > '9'))
            ++i;
        // Only the first run of digits counts, so "1.15" gives 1. The cap keeps the next
        // multiplication by ten within 32 bits.
        for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i)
            revision = std::min<uint32_t>(revision * 10 + (data[i] - '0'), 100000000);
        if (vendor && (product == 1 || product == 3)) {
            accepted = true;
            // A revision of 100 or more selects link 1, a lower one link 2: "0243" gives 1 and
            // "0099" gives 2. Revision 0 also reports the camera as still starting, which makes
            // CheckDevice() ask again.
            link = revision > 99 ? 1 : 2;
            if (starting != nullptr)
                *starting = revision == 0;
        } else if (vendor && product == 4) {
            accepted = true;
            link = 1;
        }
    }
    if (accepted) {
        // With keep set, an unchanged camera skips SetProtocol(), which would invalidate the
        // cached sensor unit and identity.
        if (!(keep && link == linkProtocol_ && product == generation_)) {
            SetProtocol(link, product);
            std::memset(inquiry_, 0, sizeof inquiry_);
            std::memcpy(inquiry_, data, std::min<uint32_t>(length, sizeof inquiry_));
        }
    } else {
        StrAppend(text, sizeof text, " Not OK");
    }
    // The camera's bytes are data, never a format.
    DebugLog("%s", text);
    return accepted;
}

// Asks the camera who it is and repeats about once a second while it reports that it is starting,
// until some 30 seconds have passed. With keep set, success also requires that the link protocol
// has not changed from the one at entry.
bool CCameraHW::CheckDevice(bool keep)
{
    if (transport_ == nullptr)
        return false;
    int linkAtStart = linkProtocol_;
    uint32_t start = Now();
    bool accepted = false;
    for (int pass = 0;; ++pass) {
        if (pass > 0) {
            uint32_t waitStart = Now();
            while (Now() - waitStart < 1000)
                Pause(5);
        }
        bool starting = false;
        accepted = false;
        // The lock lives for one pass only, so it is free during the pause between passes.
        CHWLock lock(*this);
        if (!lock.IsContended() && transport_ != nullptr) {
            uint8_t answer[kInquiryLength] = {};
            if (transport_->Inquiry(answer, sizeof answer))
                accepted = CheckDeviceResponse(answer, sizeof answer, keep, &starting);
            else
                DebugLog("CCameraHW::CheckDevice() inquiry failed");
        }
        if (!starting || Now() - start > 29999)
            break;
    }
    if (accepted && keep)
        return linkProtocol_ == linkAtStart;
    return accepted;
}

// Changes the protocol and drops the cached sensor unit and identity, which belonged to the camera
// identified before. Protocols 1 to 4 give the transport a minimum spacing of 2 and turn its busy
// read check off; 0 undoes both. Other values are stored without touching the transport.
void CCameraHW::SetProtocol(int linkProtocol, int generation)
{
    if (sSensorUnitInfo* unit = GetSensorUnitInfo())
        unit->valid = 0;
    if (sDeviceIdentity* identity = GetDeviceIdentity())
        identity->valid = 0;
    if (linkProtocol >= 1 && linkProtocol <= 4) {
        if (transport_ != nullptr) {
            transport_->SetMinimumSpacing(2);
            transport_->SetBusyReadCheckDisabled(true);
        }
    } else if (linkProtocol == 0) {
        if (transport_ != nullptr) {
            transport_->SetMinimumSpacing(0);
            transport_->SetBusyReadCheckDisabled(false);
        }
        if (sHWState* state = GetHWState())
            state->lastStatusPoll = 0;
        else
            DebugTrace("CCameraHW::SetProtocol() GetHWState() returned NULL");
    }
    linkProtocol_ = linkProtocol;
    generation_ = generation;
}

bool CCameraHW::IsSameCameraDevice(CHWInterface* transport, int* productCode)
{
    // With no transport or no stored inquiry there is nothing to compare, and the camera counts as
    // the same.
    if (transport == nullptr || inquiry_[0] == 0)
        return true;
    bool disappeared = transport->IsDeviceDisappeared();
    // The flag is cleared for the length of the probe and then put back, so the probe leaves the
    // transport's record of a disappearance as it was.
    transport->SetDeviceDisappeared(false);
    uint8_t answer[kInquiryLength] = {};
    bool ok = transport->Inquiry(answer, sizeof answer);
    transport->SetDeviceDisappeared(disappeared);
    // The first 36 bytes run from the header to the fourth revision byte. If they differ, the
    // camera still counts as the same when the product gives the same generation; a failed inquiry
    // also counts as the same. productCode is written only when the bytes differ.
    if (ok && std::memcmp(answer, inquiry_, 36) != 0) {
        int product = LookupProductCode(answer + 16);
        if (productCode != nullptr)
            *productCode = product;
        return product == generation_;
    }
    return true;
}

void CCameraHW::SetInterface(CHWInterface* transport)
{
    if (transport == transport_)
        return;
    CHWLock lock(*this);
    if (transport == nullptr) {
        // A plain detach keeps protocol and generation, unlike the link-down marker below, which
        // zeroes them.
        identified_ = false;
        transport_ = nullptr;
        return;
    }
    if (transport == LinkDownMarker()) {
        // This must come before the fields are cleared: the command goes out through the old
        // transport and needs link protocol 1.
        if (transport_ != nullptr && identified_)
            SetRodudued(0, false);
        linkProtocol_ = 0;
        generation_ = 0;
        identified_ = false;
        transport_ = nullptr;
        return;
    }
    // A different device behind the new transport has to be identified again; the same device
    // keeps its identification.
    if (transport_ == nullptr || !transport_->GetDeviceID().SameDevice(transport->GetDeviceID()))
        identified_ = false;
    transport_ = transport;
    transport_->SetDeviceDisappeared(false);
}

// Identifies the camera if that is still to be done and returns 0 when it can be used, -1
// otherwise. If device and sensor unit are both unchanged, the cached records stay valid;
// otherwise they are invalidated and the reboot and remote-exposure marks are reset.
int CCameraHW::InitCamera(uint32_t, int tetherMode, bool* sameDevice)
{
    if (transport_ == nullptr)
        return -1;
    if (!identified_) {
        identified_ = CheckDevice(false);
        if (tetherMode != 0 && identified_ && linkProtocol_ == 1)
            SetRodudued(tetherMode, true);
    }
    if (!identified_)
        return -1;
    if (sameDevice != nullptr)
        *sameDevice = false;
    if (IsSameDevice()) {
        bool same = IsSameSensorUnit();
        if (sameDevice != nullptr)
            *sameDevice = same;
        if (same)
            return 0;
    }
    if (sDeviceIdentity* identity = GetDeviceIdentity())
        identity->valid = 0;
    if (sSensorUnitInfo* unit = GetSensorUnitInfo())
        unit->valid = 0;
    if (sHWState* state = GetHWState()) {
        state->rebooted = 0;
        state->remoteExposure = 0;
    }
    return linkProtocol_ == 1 || linkProtocol_ == 2 ? 0 : -1;
}

int CCameraHW::SetRodudued(int mode, bool capture)
{
    // Live video is stopped before the lock is taken here.
    if (mode == 0 && camera_ != nullptr)
        camera_->StopLiveVideo();
    CHWLock lock(*this);
    if (linkProtocol_ != 1 || GetDeviceIdentity() == nullptr || lock.IsContended())
        return -1;
    uint8_t cdb[6] = {0xD1, 0, 0, static_cast<uint8_t>(mode), static_cast<uint8_t>(capture ? 1 : 0), 0};
    // Returns 0 when the command was sent, -2 when sending failed, and -1 when the link is not
    // protocol 1, the identity record is missing or the lock is contended.
    int result = transport_->SendCommand(cdb, 0, nullptr, false) != 0 ? -2 : 0;
    if (mode == 1)
        SetDisplayText("Controlled from Lumigrade");
    return result;
}

// Pages.

int CCameraHW::ReadModePage(CModePage& page, uint8_t pageCode)
{
    CHWLock lock(*this);
    if (lock.IsContended())
        return -1;
    int result = page.Read(transport_, 0) != 0 ? -2 : 0;
    // A device that went away during the read refuses the repeated attempt; that is still
    // the disappearance, not a plain failure.
    if (result != 0 && transport_->IsDeviceDisappeared())
        result = -18;
    if (result == 0) {
        int16_t status = transport_->GetTaskStatus();
        if (status == 0 || status == 8)
            result = page.HasBuffer() ? 0 : -2;
        else
            result = transport_->IsDeviceDisappeared() ? -18 : -2;
    }
    if ((pageCode == 0x21 || pageCode == 0x22) && generation_ == 4)
        std::fprintf(stderr, "ReadModePage(0x%02x) Reading obsolete mode page on Tarrow\n", pageCode);
    return result;
}

int CCameraHW::WriteModePage(CModePage& page, uint8_t pageCode, bool retry)
{
    CHWLock lock(*this);
    if (lock.IsContended())
        return -2;
    int result = 0;
    for (;;) {
        if (page.Write(transport_, 0, false) != 0) {
            result = -2;
            break;
        }
        int16_t status = transport_->GetTaskStatus();
        if (status != 0 && status != 8) {
            std::fprintf(stderr, "WriteModePage(0x%02x) failed stt=%d\n", pageCode, status);
            // The camera did not take the page: that is a failed write, never a success.
            result = -2;
        } else {
            // A page that was taken may keep the camera busy, so the write waits up to five
            // seconds, and once more if that wait ends in -2.
            result = AwaitReady(5000, false);
            if (result == -2) {
                std::fprintf(stderr, "WriteModePage(0x%02x) retry AwaitReady()\n", pageCode);
                result = AwaitReady(5000, false);
            }
        }
        // Status 5 earns one more attempt, and clearing retry keeps it to one. The result of the
        // second attempt replaces the first.
        if (retry && status == 5) {
            retry = false;
            continue;
        }
        break;
    }
    if (result != 0)
        std::fprintf(stderr, "WriteModePage(0x%02x) failed %d\n", pageCode, result);
    return result;
}

// Busy and ready.

bool CCameraHW::QueryBusy(int& error, bool forced)
{
    sHWState* state = GetHWState();
    if (transport_ == nullptr || state == nullptr) {
        error = -8;
        return false;
    }
    uint32_t now = Now();
    // An unforced call within 35 ms of the last query sends nothing and answers busy, so a polling
    // loop carries on without flooding the camera.
    if (!forced && state->lastBusyQuery != 0 && now - state->lastBusyQuery < kBusyPause)
        return true;
    state->lastBusyQuery = now;
    uint8_t answer[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    int16_t result = transport_->SendCommand(cdb, sizeof answer, answer, false);
    if (result != 0) {
        if (result < 0)
            error = -2;
        return false;
    }
    if (transport_->GetTaskStatus() != 0)
        error = -2;
    return answer[0] == 8;
}

void CCameraHW::ReadyCheck()
{
    int error = 0;
    QueryBusy(error, true);
}

// Waits until the camera is no longer busy. Returns 0 when ready, -5 on timeout, 2 without a state
// record, or the error from QueryBusy(). A full wait settles for 35 ms before and after the
// queries; a quick one skips both pauses and limits its query rate instead.
int CCameraHW::AwaitReady(uint32_t timeoutMs, bool quick)
{
    sHWState* state = GetHWState();
    if (state == nullptr) {
        DebugTrace("CCameraHW::AwaitReady() GetHWState returned NULL!");
        return 2;
    }
    // Zero lets the first query through even in a quick wait; otherwise a recent query would make
    // it answer busy unasked.
    state->lastBusyQuery = 0;
    uint32_t start = Now();
    uint32_t last = start;
    if (quick)
        RefreshProgress();
    else
        RefreshProgressFor(kBusyPause);
    int error = 0;
    bool noted = false;
    bool queried = false;
    while (QueryBusy(error, !quick)) {
        queried = true;
        RefreshProgress();
        last = Now();
        uint32_t passed = last - start;
        if (passed > timeoutMs && error == 0)
            return -5;
        // This note can only appear for timeouts longer than a minute, since shorter ones have
        // already returned above.
        if (passed > 60000 && error == 0 && !noted) {
            noted = true;
            DebugLog("CCameraHW::AwaitReady(%u %c) one minute!", timeoutMs, quick ? 'T' : 'F');
        }
        if (error != 0)
            break;
        // Quick waits are rate-limited to one query per 35 ms; sleep between the looks.
        Pause(quick ? 5 : 1);
    }
    if (error != 0)
        return error;
    // A quick wait whose first query finds the camera ready leaves last equal to start and adds
    // nothing to the total.
    if (!quick || queried)
        last = Now();
    if (!quick && state->lastBusyQuery != 0) {
        RefreshProgressFor(kBusyPause);
        last = Now();
    }
    state->readyWaitTotal += last - start;
    return 0;
}

// Raw blocks and control.

namespace {

// Packs the command bytes with the high byte first. The 32-bit address is split: bits 24 to 28 go
// into byte 1 and the top three bits into byte 9. Address 0xE1234567 gives 0x01 in byte 1, 0x23,
// 0x45 and 0x67 in bytes 3 to 5, and 7 in byte 9. The length field holds 24 bits.
void BuildRawCdb(uint8_t* cdb, uint8_t opcode, uint8_t index, uint32_t address, uint32_t length)
{
    cdb[0] = opcode;
    cdb[1] = static_cast<uint8_t>((address >> 24) & 0x1F);
    cdb[2] = index;
    cdb[3] = static_cast<uint8_t>(address >> 16);
    cdb[4] = static_cast<uint8_t>(address >> 8);
    cdb[5] = static_cast<uint8_t>(address);
    cdb[6] = static_cast<uint8_t>(length >> 16);
    cdb[7] = static_cast<uint8_t>(length >> 8);
    cdb[8] = static_cast<uint8_t>(length);
    cdb[9] = static_cast<uint8_t>(address >> 29);
}

}  // namespace

int16_t CCameraHW::SendRawCommand(uint8_t index, uint32_t address, uint32_t length, uint8_t* buffer)
{
    CHWLock lock(*this);
    if ((linkProtocol_ != 1 && linkProtocol_ != 2) || lock.IsContended())
        return -1;
    BuildRawCdb(cdb_, 0x28, index, address, length);
    int16_t result = transport_->SendCommand(cdb_, length, buffer, false);
    if (result != 0)
        return result;
    int16_t status = transport_->GetTaskStatus();
    // A read accepts task status 8 as well as 0, while the raw write below accepts only 0.
    if (transport_->IsDeviceDisappeared() || (status != 0 && status != 8))
        return -1;
    return 0;
}

int16_t CCameraHW::SendRawWriteCommand(uint8_t index, uint32_t address, uint32_t length, uint8_t* buffer)
{
    CHWLock lock(*this);
    if ((linkProtocol_ != 1 && linkProtocol_ != 2) || lock.IsContended())
        return -1;
    BuildRawCdb(cdb_, 0x2A, index, address, length);
    uint32_t start = Now();
    int16_t result = transport_->SendCommand(cdb_, length, buffer, false);
    if (result != 0)
        return result;
    // A write of under 1000 bytes that took more than five seconds counts as failed, even though
    // the transport reported success.
    if (length < 1000 && Now() - start > 5000)
        return -2;
    return transport_->GetTaskStatus() != 0 ? -3 : 0;
}

int16_t CCameraHW::SendRawWriteCommandAndWait(uint8_t index, uint32_t address, uint32_t length, uint8_t* buffer)
{
    int16_t result = SendRawWriteCommand(index, address, length, buffer);
    // Indexes below 5 return without waiting for the camera to be ready.
    if (result != 0 || index < 5)
        return result;
    if (index >= 10)
        WaitWithProgress(kBusyPause, progress_);
    // Just this one block, on generation 3 with these sensor types, uses the quick wait; the
    // others get the full one with its settling pauses.
    bool quick = index == 138 && generation_ == 3 && IsSensorType12Or14Or16(GetSensorType());
    return AwaitReady(15000, quick) != 0 ? -1 : 0;
}

int CCameraHW::SendControlCommand(uint8_t value)
{
    CHWLock lock(*this);
    if ((linkProtocol_ != 1 && linkProtocol_ != 2) || lock.IsContended())
        return -1;
    uint8_t cdb[6] = {0xD0, 0, 0, value, 0, 0};
    return transport_->SendCommand(cdb, 0, nullptr, false);
}

bool CCameraHW::IsCommandPending()
{
    CHWLock lock(*this);
    if (!identified_ || lock.IsContended())
        return false;
    return !transport_->IsCommandDone();
}

// Queries.

bool CCameraHW::SupportsFeature(uint32_t bit)
{
    sDeviceIdentity* identity = GetDeviceIdentity();
    if (!identified_ || identity == nullptr || identity->valid == 0)
        return false;
    uint32_t fw = identity->firmwareVersion;
    bool p1 = linkProtocol_ == 1;
    int g = generation_;
    switch (bit) {
    case 0x10: return p1 && fw >= 230 && g != 4;
    case 0x20: return p1 && fw >= 166 && g != 4;
    case 0x40: return p1 && fw >= 165 && g != 4;
    case 0x80: return fw > 161 || g == 4;
    case 0x100: return fw > 161 || g == 4;
    case 0x200: return p1 && fw < 160 && g != 4;
    case 0x800: return g == 4 && fw > 204799;
    case 0x1000: return fw >= 183 && g != 4;
    case 0x2000: return (p1 && fw > 211) || g == 4;
    case 0x4000: return (p1 && fw > 237) || g == 4;
    case 0x8000: return (p1 && fw > 243) || g == 4;
    // Generation 3 has its own, higher threshold: firmware 300 gives false there but true on
    // generation 1, which needs only 258. Generation 4 passes with any version.
    case 0x10000: return (p1 && g == 3 && fw > 344) || g == 4 || (g != 3 && g != 4 && fw > 257);
    case 0x20000: return fw > 233 || g == 4;
    case 0x40000: return fw > 167 || g != 4;
    case 0x80000: return fw > 161 || g != 4;
    case 0x100000: return fw > 161 || g == 4;
    case 0x200000: return fw > 161 || g == 4;
    case 0x400000: return fw > 167 || g == 4;
    case 0x800000: return fw > 143 || g == 4;
    case 0x1000000: return g == 4 && fw > 204799;
    case 0x2000000: return p1 && g == 4 && fw > 204287;
    case 0x4000000: return p1 && g == 4 && fw > 204287;
    case 0x8000000: return p1 && g == 4 && fw > 204543;
    case 0x10000000: return g == 4;
    default: return false;
    }
}

uint32_t CCameraHW::GetControllerSerialNo()
{
    sDeviceIdentity* identity = GetDeviceIdentity();
    if (identified_ && identity != nullptr && identity->valid != 0)
        return identity->serialNumber;
    DebugLog("GetControllerSerialNo() %c %p %c", identified_ ? 'T' : 'F', static_cast<void*>(identity),
             identity == nullptr ? '-' : identity->valid != 0 ? 'T' : 'F');
    return 0;
}

uint32_t CCameraHW::GetBackType()
{
    sSensorUnitInfo* unit = GetSensorUnitInfo();
    return unit != nullptr && unit->valid != 0 ? unit->backType : 0;
}

void CCameraHW::SetExposureTimeMs(uint32_t ms)
{
    if (sCaptureSettings* settings = GetCaptureSettings())
        settings->exposureTime = ms;
}

uint32_t CCameraHW::GetExposureTimeMs()
{
    sCaptureSettings* settings = GetCaptureSettings();
    return settings != nullptr ? settings->exposureTime : 0;
}

void CCameraHW::SetShotDelay(double seconds)
{
    if (sCaptureSettings* settings = GetCaptureSettings()) {
        // The upper bound keeps the product at 4294967000, just inside 32 bits, so the conversion
        // cannot overflow; negative delays become 0.
        double ms = std::clamp(seconds, 0.0, 4294967.0) * 1000;
        settings->minimumDelay = static_cast<uint32_t>(ms);
    }
}

bool CCameraHW::IsShotDelayElapsed()
{
    sCaptureSettings* settings = GetCaptureSettings();
    // A start of 0 means no capture has been recorded, so there is nothing to wait for.
    if (settings == nullptr || settings->hostCaptureStart == 0)
        return true;
    return Now() >= settings->hostCaptureStart + settings->minimumDelay;
}

int CCameraHW::ReadTemperatureRounded(int16_t& value)
{
    double temperature = 0;
    int count = 1;
    int result = ReadTemperatures(&temperature, &count);
    // Adding a half before the cut rounds 21.6 to 22. The value is written even when the read
    // fails, so callers must check the result.
    value = static_cast<int16_t>(static_cast<int32_t>(temperature + 0.5));
    return result;
}

int32_t CCameraHW::GetTransferWidth()
{
    return GetSensorTransferWidth(GetSensorType());
}

int32_t CCameraHW::GetTransferHeight()
{
    return GetSensorTransferHeight(GetSensorType());
}

int32_t CCameraHW::GetAreaTop(bool full)
{
    return GetSensorAreaTop(GetSensorType(), full);
}

int32_t CCameraHW::GetAreaLeft(bool full)
{
    return GetSensorAreaLeft(GetSensorType(), full);
}

int32_t CCameraHW::GetAreaRight(bool full)
{
    return GetSensorAreaRight(GetSensorType(), full);
}

int32_t CCameraHW::GetReadoutWidth()
{
    return GetSensorReadoutWidth(GetSensorType());
}

int32_t CCameraHW::GetLinkFrameWidth(int32_t type, bool fromCatalogue)
{
    // Types 4 and 6 have fixed frame sizes on the link, used unless the caller asks for the
    // catalogue's figure.
    if (!fromCatalogue && (type == 4 || type == 6))
        return 4090;
    return GetSensorFrameWidth(type);
}

int32_t CCameraHW::GetLinkFrameHeight(int32_t type, bool fromCatalogue)
{
    if (!fromCatalogue && type == 4)
        return 4090;
    if (!fromCatalogue && type == 6)
        return 5450;
    return GetSensorFrameHeight(type);
}

int32_t CCameraHW::GetAreaBottom(bool full)
{
    int32_t type = GetSensorType();
    if (linkProtocol_ == 1)
        return GetSensorAreaBottom(type, full);
    // On other links the bottom edge is the full-area top plus the link frame height, less a
    // margin per sensor type unless the full area is wanted. For type 6 that is top + 5450, then 8
    // less.
    int32_t bottom = GetSensorAreaTop(type, true) + GetLinkFrameHeight(type, false);
    if (full)
        return bottom;
    switch (type) {
    case 4: case 6: return bottom - 8;
    case 7: case 15: return bottom - 4;
    case 8: case 9: return bottom - 24;
    case 11: case 13: return bottom - 92;
    case 12: case 14: case 16: return bottom - 12;
    default: return bottom;
    }
}

uint32_t CCameraHW::RoundDownToMultiple(uint32_t n, uint32_t m)
{
    return m == 0 ? n : n - n % m;
}

uint32_t CCameraHW::RoundUpToMultiple(uint32_t n, uint32_t m)
{
    // Adding m - 1 before rounding down carries any remainder to the next multiple: 10 with 4
    // becomes 13, then 12, while 12 becomes 15 and stays 12.
    return m == 0 ? n : RoundDownToMultiple(n + m - 1, m);
}

// Limits a fraction held as numerator in the high 16 bits and denominator in the low 16, so
// 0x00010002 is 1/2. The bounds may come in either order. The chosen word is returned as it
// stands, not reduced.
uint32_t CCameraHW::clamp(uint32_t low, uint32_t high, uint32_t value)
{
    auto denominator = [](uint32_t word) { return word & 0xFFFF; };
    auto number = [](uint32_t word) { return static_cast<double>(word >> 16) / (word & 0xFFFF); };
    if (denominator(low) != 0 && denominator(high) != 0 && denominator(value) != 0) {
        uint32_t smaller = number(low) <= number(high) ? low : high;
        uint32_t larger = smaller == low ? high : low;
        if (number(value) > number(larger))
            return larger;
        if (number(value) < number(smaller))
            return smaller;
        return value;
    }
    // Reached when a denominator is 0. A lone usable bound is returned whatever the value; with
    // two usable bounds and an unusable value the result is high; with no usable bound a usable
    // value is returned unchanged.
    uint32_t bound = denominator(low) != 0 && denominator(high) == 0 ? low : high;
    if (denominator(bound) == 0 && denominator(value) != 0)
        return value;
    return bound;
}

// Joins up to three regions into the fewest bands that cover them, in ascending order. Starts 100,
// 120 and 400 with lengths 50, 100 and 10 give the bands 100 to 220 and 400 to 410.
bool CCameraHW::MergeLiveVideoRegions(sLiveVideoSetup& setup)
{
    // With subsampling only the first region makes a band, and the result is true only if it was
    // the sole region.
    if (setup.subSampling > 1) {
        setup.bandCount = 1;
        setup.bandStart[0] = setup.regionStart[0];
        setup.bandEnd[0] = setup.regionStart[0] + setup.regionLength[0];
        return setup.regionCount == 1;
    }
    setup.bandCount = 0;
    if (setup.regionCount < 1 || setup.regionCount > 3)
        return false;
    int order[3] = {0, 1, 2};
    // Sorting indexes leaves the caller's regions in their order, and ascending starts mean each
    // region need only be compared with the last band.
    std::stable_sort(order, order + setup.regionCount,
                     [&](int a, int b) { return setup.regionStart[a] < setup.regionStart[b]; });
    for (int k = 0; k < setup.regionCount; ++k) {
        int i = order[k];
        int32_t end = setup.regionStart[i] + setup.regionLength[i];
        // Regions that merely touch are joined too: one starting at 150 extends a band that ends
        // at 150.
        if (setup.bandCount > 0 && setup.regionStart[i] <= setup.bandEnd[setup.bandCount - 1]) {
            // A region inside the band must not cut the band short.
            setup.bandEnd[setup.bandCount - 1] = std::max(setup.bandEnd[setup.bandCount - 1], end);
        } else {
            setup.bandStart[setup.bandCount] = setup.regionStart[i];
            setup.bandEnd[setup.bandCount] = end;
            ++setup.bandCount;
        }
    }
    return true;
}
