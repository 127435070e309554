// The classic protocol object's capture side: the capture page, the card and logical disk,
// the display text, the clock, the data channels that carry image data, the camera log,
// and taking a picture through to freeing its memory slot.
#include "camera/link/HWInterface.h"
#include "camera/link/LinkCamera.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// ReadImageBlocks rounds the last chunk of a transfer up to this many bytes, and ReadDataChannel
// advances its running offset in the same unit, so the two must stay in step.
constexpr uint32_t kTailUnit = 512;
// At this bound the directory table in ReadImageDirectoryEntries takes (65535 + 8) * 64 =
// 4,194,752 bytes.
constexpr uint32_t kMaxDirectoryEntries = 65535;
// This bit shares the 32-bit address word with the byte offset, which has bits 0 to 27 to itself.
constexpr uint32_t kOffsetContinue = 1u << 28;
constexpr uint32_t kReleasePollMs = 100;

// Builds the value from single bytes, so neither the alignment of p nor the byte order of the host
// matters. The caller must have checked that two bytes are there. The bytes 0x2A 0x00 give 42.
uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p)
{
    // The upper bytes are widened before the shift: as a plain int, a top byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Capture page.

bool CVarnelholmHW::PrepareCapturePage(CModePageCapture2& page)
{
    // The page is read first, so that a caller changes its own fields and writes the rest back as
    // the camera reported them. On false nothing has been cached, and the callers give up without
    // writing.
    if (ReadModePage(page, 0x23) != 0)
        return false;
    // A page of 71 bytes or less is left without a transfer code. The codes don't follow the order
    // of the sub modes: 2 gives 0x4000, 3 gives 0x2000, 4 gives 0x3000 and the rest 0x1000.
    if (page.GetTransferLength() > 71) {
        uint16_t word = subMode_ == 2 ? 0x4000 : subMode_ == 3 ? 0x2000 : subMode_ == 4 ? 0x3000 : 0x1000;
        page.SetTransferCode(word);
    }
    // The limits go in as zero here, so each write of a page prepared this way clears them unless
    // the caller sets them afterwards, as SetFocusBracket does.
    page.SetCaptureRange(bracketType_, 0, 0);
    capture_.maximumIso = page.GetMaximumIso();
    capture_.isoExtensionFactor = page.GetIsoExtensionFactor();
    return true;
}

void CVarnelholmHW::SetExposureTime(uint32_t milliseconds)
{
    // The base class is told first, on every path, so the early returns below skip just the write
    // to the camera.
    CCameraHW::SetExposureTime(milliseconds);
    // Only a body that takes its exposure time from the capture page is told here; the
    // others get the time with the next capture.
    if (body_.type == 250 || bodySettingsValid_ == 0 || (cCap_ >> 12 & 1) == 0)
        return;
    CModePageCapture2 page(SupportsFeature(0x100));
    if (!PrepareCapturePage(page))
        return;
    page.SetExposureTime(milliseconds);
    WriteModePage(page, 0x23, true);
}

int CVarnelholmHW::SetCaptureSubMode(int mode)
{
    // The accepted modes are 0, 2, 3 and 4.
    if (!SupportsFeature(0x80000) || mode > 4 || mode == 1 || mode < 0)
        return -3;
    uint32_t old = subMode_;
    // The member must change before PrepareCapturePage runs, because that method derives the
    // transfer code from it. The old value comes back if the page can't be read or written, which
    // keeps the member in step with the camera.
    subMode_ = mode >= 2 ? static_cast<uint32_t>(mode) : 0;
    CModePageCapture2 page(SupportsFeature(0x100));
    if (!PrepareCapturePage(page)) {
        subMode_ = old;
        return -3;
    }
    int result = WriteModePage(page, 0x23, false);
    if (result != 0)
        subMode_ = old;
    return result;
}

int CVarnelholmHW::WriteDebugFeatures(uint16_t selector, uint16_t value)
{
    CModePageDebugFeatures page;
    // Reading before writing keeps the other contents of the page. A failed read is reported as
    // -3, whatever the cause, while a failed write passes its own code on.
    if (ReadModePage(page, 0x2E) != 0)
        return -3;
    page.SetFeature(selector, value);
    return WriteModePage(page, 0x2E, false);
}

int CVarnelholmHW::SetLockTiltSensor(bool lock)
{
    if (!SupportsFeature(0x100000))
        return -3;
    CModePageCapture2 page(SupportsFeature(0x100));
    if (!PrepareCapturePage(page))
        return -3;
    // Locking pins the angle to 0; the negative angle is the value written for the unlocked state.
    page.SetOrientationAngle(lock ? 0.0 : -1.0);
    return WriteModePage(page, 0x23, false);
}

int CVarnelholmHW::SetFocusBracket(int type, int first, int second)
{
    if (!SupportsFeature(0x200000))
        return -3;
    uint8_t old = bracketType_;
    // Set ahead of PrepareCapturePage, which copies the type into the page, and put back if the
    // page can't be read or written.
    bracketType_ = static_cast<uint8_t>(type);
    // The limits are held to 15 bits: 40000 becomes 32767 and -5 becomes 0.
    bracketLimits_[0] = static_cast<uint16_t>(std::clamp(first, 0, 0x7FFF));
    bracketLimits_[1] = static_cast<uint16_t>(std::clamp(second, 0, 0x7FFF));
    CModePageCapture2 page(SupportsFeature(0x100));
    if (!PrepareCapturePage(page)) {
        bracketType_ = old;
        return -3;
    }
    // For another type the page keeps the zero limits that PrepareCapturePage gave it.
    if (type >= 0 && type <= 2)
        page.SetCaptureRange(bracketType_, bracketLimits_[0], bracketLimits_[1]);
    int result = WriteModePage(page, 0x23, false);
    if (result != 0)
        bracketType_ = old;
    return result;
}

int CVarnelholmHW::SelectCalibrationBlock(int index)
{
    CModePageCapture2 capturePage(true);
    // The capture page serves only as a test here: one of 77 bytes or less means the camera can't
    // select blocks. It is read directly, without PrepareCapturePage, since it isn't written back.
    if (ReadModePage(capturePage, 0x23) != 0 || capturePage.GetTransferLength() <= 77)
        return -3;
    // The product is formed in 64 bits so that it can't wrap before the range check. With a size
    // of 3 and a count of 4, the indexes 0 to 11 pass and 12 returns -4.
    uint64_t blocks = uint64_t{CalibrationBlockSize()} * CalibrationBlockCount();
    if (index < 0 || static_cast<uint64_t>(index) >= blocks)
        return -4;
    CModePageDebugFeatures page;
    if (ReadModePage(page, 0x2E) != 0)
        return -3;
    page.SetFeature(1, static_cast<uint16_t>(index));
    return WriteModePage(page, 0x2E, false);
}

// Status2 values.

void CVarnelholmHW::UpdateFromStatus2(const CModePageStatus2& page)
{
    UpdateFromStatusBits(page.GetStatusBits());
    status2Byte_ = page.GetStatusByte25();
    for (uint32_t channel = 0; channel < 2; ++channel) {
        uint16_t sample = page.GetTemperature(channel);
        // This generation's sample is shifted up into the 1/256 scale that GetTemperatures divides
        // by: a sample of 25 is stored as 6400 and comes out as 25.0.
        if (generation_ == 4)
            sample = static_cast<uint16_t>(sample << 8);
        // The first sample fills all three places, so a median taken right after it isn't drawn
        // towards unset entries. Later samples replace one place in turn.
        if (temperatureCount_ == 0)
            std::fill_n(temperatures_[channel], 3, sample);
        else
            temperatures_[channel][temperatureCount_ % 3] = sample;
    }
    // Counted once per page, after both channels, so that both write to the same place of their
    // rings.
    ++temperatureCount_;
    status2ReadTime_ = Now();
}

int CVarnelholmHW::ReadTemperatures(double* values, int* count)
{
    // A null count asks for no values, and a larger request is cut to the two channels there are.
    // The page is still read and still feeds the history.
    int asked = count != nullptr ? std::clamp(*count, 0, 2) : 0;
    if (systemStatusMode_ > 0) {
        // The mirror of the body keeps the temperature on these backs.
        if (count != nullptr)
            *count = 0;
        return -3;
    }
    CModePageStatus2 page(false);
    int result = ReadModePage(page, 0x21);
    if (result != 0)
        return result;
    UpdateFromStatus2(page);
    for (int i = 0; i < asked && values != nullptr; ++i)
        values[i] = page.GetTemperature(static_cast<uint32_t>(i)) / 256.0;
    if (count != nullptr)
        *count = asked;
    return 0;
}

int CVarnelholmHW::GetTemperatures(double* values, int* count)
{
    int asked = count != nullptr ? std::clamp(*count, 0, 2) : 0;
    // Until four samples are in, each call reads the camera; after that the history serves for ten
    // seconds at a time.
    if (temperatureCount_ < 4 || Now() - temperatureReadTime_ > 10000) {
        // The time is noted before the read, so a failed read also counts as an attempt and, once
        // four samples exist, isn't repeated at once.
        temperatureReadTime_ = Now();
        int read = asked;
        // Called for its side effect of adding a sample. The null array and the local count keep
        // the caller's arguments out of it.
        int result = ReadTemperatures(nullptr, &read);
        if (result != 0)
            return result;
    }
    if (temperatureCount_ == 0) {
        if (count != nullptr)
            *count = 0;
        return 0;
    }
    for (int i = 0; i < asked && values != nullptr; ++i) {
        uint16_t sorted[3];
        // A copy is sorted because the ring must keep its order for the next replacement.
        std::copy_n(temperatures_[i], 3, sorted);
        std::sort(sorted, sorted + 3);
        // The median drops a single outlier: samples of 6400, 12800 and 6656 sort to a middle
        // value of 6656, which gives 26.0.
        values[i] = sorted[1] / 256.0;
    }
    return 0;
}

int CVarnelholmHW::ReadStatusValues(double* values, int& count)
{
    int result = ReadStatusFlags(100, nullptr, nullptr);
    if (result != 0)
        return result;
    // In this mode the call succeeds with a count of zero, so callers must look at the count as
    // well as the result.
    if (systemStatusMode_ > 0) {
        count = 0;
        return 0;
    }
    CModePageStatus2 page(false);
    result = ReadModePage(page, 0x21);
    if (result != 0)
        return result;
    UpdateFromStatus2(page);
    // Eight is the most that is returned, and a negative request becomes zero.
    count = std::clamp(count, 0, 8);
    for (int i = 0; i < count && values != nullptr; ++i)
        values[i] = page.GetMonitorValue(static_cast<uint32_t>(i));
    return 0;
}

// Card and logical disk.

int CVarnelholmHW::ReadCardInfo()
{
    if (transport_ == nullptr)
        return -1;
    CModePageCard page;
    int result = ReadModePage(page, 0x27);
    if (result != 0)
        return result;
    // The page numbers its values from 1 and the array from 0, so values[0] holds card value 1 and
    // values[11] card value 12.
    for (uint32_t i = 0; i < 12; ++i)
        card_.values[i] = page.GetCardValue(i + 1);
    card_.flags[0] = page.GetCardFlag2();
    card_.flags[1] = page.GetCardFlag3();
    card_.flags[2] = page.GetCardFlag4();
    card_.flags[3] = page.GetCardByte16();
    card_.present = page.IsCardPresent() ? 1 : 0;
    card_.valid = 1;
    card_.readTime = Now();
    if (card_.readTime == 0)
        card_.readTime = 1;  // 0 means never read
    return 0;
}

bool CVarnelholmHW::GetCardInfo(sCardInfo& out, bool refresh)
{
    // The result is left aside on purpose of the test below: if a refresh fails after an earlier
    // success, the caller gets the earlier data. True therefore means the card has been read at
    // some time, not that this refresh worked.
    if (refresh || card_.readTime == 0)
        ReadCardInfo();
    if (card_.readTime == 0)
        return false;
    out = card_;
    return true;
}

int CVarnelholmHW::ReadLogicalDiskInfo(sDiskInfo* out, bool markDirty)
{
    // Without a target the member copy is updated. The page is read before any field is assigned,
    // so a failure leaves the target as it was.
    sDiskInfo& disk = out != nullptr ? *out : disk_;
    CModePageLogicalDisk page(0);
    int result = ReadModePage(page, 0x2B);
    if (result != 0)
        return result;
    disk.imageCount = page.GetDiskWord28();
    // Capacity is counted in 512-byte units, so 1,048,576 bytes give 2048.
    disk.capacity = page.GetDiskBytes() / 512;
    disk.imageBlockSize = page.GetDiskValue32();
    disk.furtherValue = page.GetDiskValue36();
    disk.blockUnit = 4096;
    // The transfer size never falls below 384000, even when the camera reports a small value or
    // zero.
    disk.transferSize = std::max<uint32_t>(disk.furtherValue, 384000);
    if (markDirty)
        disk.dirty = 1;
    return 0;
}

int CVarnelholmHW::GetCardImageCount(bool refresh)
{
    if (refresh) {
        // A local structure takes the answer so that the image count is the one field of disk_
        // that changes. A failed read sets the count to 0 rather than keeping an old one.
        sDiskInfo fresh;
        disk_.imageCount = ReadLogicalDiskInfo(&fresh, false) == 0 ? fresh.imageCount : 0;
    }
    return static_cast<int>(disk_.imageCount);
}

bool CVarnelholmHW::ReadImageDirectoryEntries(std::unique_ptr<uint8_t[]>& buffer, uint32_t& count)
{
    count = 0;
    // The outputs are emptied first and filled at the very end, so a false return leaves a null
    // buffer and a count of 0. The number of images comes from disk_ as last read; nothing here
    // refreshes it.
    buffer.reset();
    // The camera's count is bounded before it sizes anything; sizes are 64-bit.
    uint64_t images = disk_.imageCount;
    if (images > kMaxDirectoryEntries)
        return false;
    uint64_t entrySize = GetImageDirectoryEntrySize();
    uint64_t bytes = images * entrySize;
    // Each output entry takes 64 bytes whatever the camera's entry size, with eight zeroed entries
    // spare at the end. Even with no images the caller gets a buffer that isn't null.
    std::unique_ptr<uint8_t[]> out(new uint8_t[(images + 8) * 64]());
    if (bytes > 0) {
        std::vector<uint8_t> scratch(CCameraHW::RoundUpToMultiple(static_cast<uint32_t>(bytes), 2048));
        if (ReadDataChannel(80, scratch.data(), static_cast<uint32_t>(bytes), 0) != 0)
            return false;
        for (uint64_t i = 0; i < images; ++i) {
            const uint8_t* in = scratch.data() + i * entrySize;
            uint8_t* entry = out.get() + i * 64;
            // The copy needs camera entries of at least 48 bytes; byte 48 is taken over just when
            // the entry is longer than that.
            std::memcpy(entry, in, 48);
            entry[48] = entrySize > 48 ? in[48] : 0;
            uint32_t index = static_cast<uint32_t>(i);
            // The position in the directory is stored in the output entry itself. Entry 3 starts
            // at byte 192, so its index is at byte 244.
            std::memcpy(entry + 52, &index, 4);
        }
    }
    buffer = std::move(out);
    count = static_cast<uint32_t>(images);
    return true;
}

// Display.

int CVarnelholmHW::SetDisplayText(const char* text)
{
    // Cleared before the text is checked, so a refused text leaves the stored one empty.
    std::memset(displayText_, 0, sizeof displayText_);
    char lines[2][32] = {};
    int line = 0;
    size_t used = 0;
    for (const char* p = text != nullptr ? text : ""; *p != 0 && line < 2; ++p) {
        if (*p == '\n') {
            ++line;
            used = 0;
            continue;
        }
        // A line holds at most 29 characters, which leaves its 32-byte row ending in zeros. Text
        // after a second line break is ignored.
        if (used >= 29)
            return -4;  // a line too long is refused, nothing written
        lines[line][used++] = *p;
    }
    // Stored before the camera is reached, so the member holds the new text even if the page can't
    // be read or written.
    std::memcpy(displayText_, lines, sizeof lines);
    CModePageDisplaySetupCF page;
    int result = ReadModePage(page, 0x2C);
    if (result != 0)
        return result;
    page.SetDisplayText(lines[0], lines[1]);
    page.SetCommand(0);
    return WriteModePage(page, 0x2C, true);
}

int CVarnelholmHW::WriteDisplaySetup(uint8_t mode, uint16_t flags, int32_t a, int32_t b, const char* text)
{
    if (!SupportsFeature(0x40000))
        return -3;
    CModePageDisplaySetupCF page;
    int result = ReadModePage(page, 0x2C);
    if (result != 0)
        return result;
    bool changed = false;
    // The top bit of the flags means leave this field alone. A negative value and a null text do
    // the same for the other fields.
    if ((flags & 0x8000) == 0) {
        page.SetDisplayFlags(flags);
        changed = true;
    }
    // The low 16 bits alone decide, read as signed: -1 leaves the field alone and 32767 is the
    // highest value that can be set.
    if (static_cast<int16_t>(a) >= 0) {
        page.SetDisplayValue(static_cast<uint16_t>(a));
        changed = true;
    }
    if (b >= 0) {
        page.SetDisplayValue2(static_cast<uint32_t>(b));
        changed = true;
    }
    if (text != nullptr) {
        char lines[2][32] = {};
        int line = 0;
        size_t used = 0;
        size_t length = strnlen(text, 99);
        for (size_t i = 0; i < length && line < 2; ++i) {
            if (text[i] == '\n' || text[i] == '\r') {
                ++line;
                used = 0;
                continue;
            }
            // Characters past the 29th are dropped, where SetDisplayText would refuse the whole
            // text.
            if (used < 29)
                lines[line][used++] = text[i];
        }
        page.SetDisplayText(lines[0], lines[1]);
        changed = true;
    }
    // With every argument left out there is nothing to write, and the mode isn't sent either.
    if (!changed)
        return 0;
    page.SetCommand(mode);
    return WriteModePage(page, 0x2C, false);
}

// Clock.

int CVarnelholmHW::GetDateTime(CX12_Date& date)
{
    CModePageStatus2 page(false);
    if (ReadModePage(page, 0x21) != 0)
        return -8;
    // The page carries the temperatures and status bits too, so each clock read also adds to the
    // temperature history.
    UpdateFromStatus2(page);
    date = page.GetDateTime();
    return 0;
}

int CVarnelholmHW::SetDateTime(const CX12_Date& date)
{
    CModePageStatus2 page(false);
    if (ReadModePage(page, 0x21) != 0)
        return -8;
    // The page is taken from the camera and changed just in its date, so its other fields are
    // written back as read.
    UpdateFromStatus2(page);
    page.SetDateTime(date);
    return WriteModePage(page, 0x21, false);
}

int CVarnelholmHW::GetOrientation()
{
    // From mode 0 upwards the orientation comes from the member; the page is read only for a
    // negative mode.
    if (systemStatusMode_ >= 0)
        return orientation_;
    CModePageStatus2 page(false);
    if (ReadModePage(page, 0x21) != 0)
        return 0;
    UpdateFromStatus2(page);
    int32_t angle = page.GetAngle();
    int type = GetSensorType();
    // The angle is in 1/64 degree, so 5760 is a quarter turn and 23040 a full one. For these
    // sensor types 275 degrees is 17600; adding 5760 gives 23360, which wraps to 320, or 5
    // degrees.
    if (type == 4 || type == 6)
        angle = (angle + 5760) % 23040;
    return angle / 64;
}

// Data channels.

uint64_t CVarnelholmHW::TiffStripEnd(const uint8_t* data, uint64_t bytesRead, uint64_t expected)
{
    // Finds where the image data of a little-endian TIFF ends, judging from the first bytes read.
    // Whenever the header or directory can't be followed, the answer is the expected length, so
    // the caller reads everything it was asked for.
    if (data == nullptr || bytesRead < 8 || data[0] != 'I' || data[1] != 'I' || Le16(data + 2) != 42)
        return expected;
    uint64_t directory = Le32(data + 4);
    if (directory + 2 > bytesRead)
        return expected;
    uint64_t entries = Le16(data + directory);
    // The whole entry table must lie inside the bytes read: a directory at 8 with 10 entries needs
    // 8 + 2 + 120 = 130 bytes. The sums are 64-bit, so a huge offset in the file can't wrap past
    // the check.
    if (directory + 2 + entries * 12 > bytesRead)
        return expected;
    uint64_t offset = 0;
    uint64_t count = 0;
    bool haveOffset = false;
    bool haveCount = false;
    for (uint64_t i = 0; i < entries && !(haveOffset && haveCount); ++i) {
        const uint8_t* entry = data + directory + 2 + i * 12;
        uint16_t tag = Le16(entry);
        // Tag 273 holds the strip offsets and tag 279 the strip byte counts.
        if (tag != 273 && tag != 279)
            continue;
        // Type 4 with a count of 1 is a single 32-bit number, which TIFF stores in the entry
        // itself at byte 8. In other cases that field could be a pointer.
        if (Le16(entry + 2) != 4 || Le32(entry + 4) != 1)
            break;  // another type or count: the strips are not a single run
        (tag == 273 ? offset : count) = Le32(entry + 8);
        (tag == 273 ? haveOffset : haveCount) = true;
    }
    // The end is used only if it shortens the read, and it is never put before what has already
    // arrived. An offset of 8192 and a count of 1,000,000 with 1,200,000 expected give 1,008,192.
    if (haveOffset && haveCount && offset + count < expected)
        return std::max(offset + count, bytesRead);
    return expected;
}

int CVarnelholmHW::ReadImageBlocks(uint8_t index, uint8_t* buffer, uint32_t length, uint32_t offset, bool tiff)
{
    uint32_t block = MaxBlockSize();
    // A block size of zero would keep the loop below from advancing.
    if (block == 0)
        return -2;
    uint64_t total = length;
    uint64_t done = 0;
    bool continued = false;
    std::vector<uint8_t> bounce;
    while (done < total) {
        uint64_t want = std::min<uint64_t>(block, total - done);
        uint32_t size = static_cast<uint32_t>(want);
        bool last = done + want >= total;
        // Only the last chunk is rounded. With 65536-byte blocks and a length of 100000, the
        // second chunk wants 34464 bytes and asks for 34816.
        if (last)
            size = CCameraHW::RoundUpToMultiple(size, kTailUnit);
        // A tail rounded up past the caller's length goes through a buffer of its own.
        uint8_t* into = buffer + done;
        if (done + size > length) {
            bounce.assign(size, 0);
            into = bounce.data();
        }
        ReadyCheck();
        uint32_t address = static_cast<uint32_t>(offset + done);
        if (continued)
            address |= kOffsetContinue;
        int16_t status = SendRawCommand(index, address, size, into);
        // A command can fail in two ways, by its own status or by the top bit of the task status;
        // either ends the read, and earlier chunks stay in the buffer.
        if (status != 0 || (transport_->GetTaskStatus() & 0x8000) != 0)
            return -2;
        // The copy stays within the bounce buffer, which is used only when done + size passes the
        // length, so length - done is less than size.
        if (into != buffer + done)
            std::memcpy(buffer + done, into, static_cast<size_t>(length - done));
        uint64_t got = std::min<uint64_t>(size, length - done);
        // The first chunk may shorten the total, so the TIFF directory has to lie within it for
        // the saving to happen. The minimum keeps the total within the caller's buffer.
        if (tiff && done == 0) {
            total = std::min<uint64_t>(TiffStripEnd(buffer, got, total), length);
            index = 7;
        }
        done += got;
        // The newest generation reads the rest of an image as a continuation.
        if (index == 7 && generation_ == 4)
            continued = true;
    }
    return 0;
}

int CVarnelholmHW::ReadDataChannel(int channel, uint8_t* buffer, uint32_t length, uint32_t offset)
{
    if (buffer == nullptr || channel < 0 || channel > 255)
        return -2;
    uint32_t rounded = length;
    // The rounded length matters for the running offset alone; the transfer below is still given
    // the caller's length and rounds its own tail.
    if (channel == 8 || channel == 13)
        rounded = CCameraHW::RoundUpToMultiple(length, kTailUnit);
    if (channel == 8)
        state_.dataReadOffset = rounded;
    // Here the caller's offset is replaced by the point the previous read reached. After 1000
    // bytes on channel 8 the offset is 1024; 3000 bytes on channel 13 then start there and move it
    // to 4096.
    if (channel == 13 && (identity_.firmwareVersion >= 176 || generation_ == 4)) {
        offset = state_.dataReadOffset | kOffsetContinue;
        state_.dataReadOffset += rounded;
    }
    uint32_t done = 0;
    // This channel goes in steps of 1024 bytes whatever the block size. A read of 2500 takes two
    // steps and leaves 452 bytes at offset 2048 to ReadImageBlocks.
    if (channel == 80 && length > 1024) {
        for (; length - done >= 1024; done += 1024) {
            ReadyCheck();
            int16_t status = SendRawCommand(80, offset + done, 1024, buffer + done);
            if (status != 0 || (transport_->GetTaskStatus() & 0x8000) != 0)
                return -2;
        }
        if (done == length)
            return 0;
    }
    // Channel 15 is sent to the camera as channel 7, with the read cut short at the end of the
    // TIFF data.
    if (channel == 15)
        return ReadImageBlocks(7, buffer, length, offset, true);
    return ReadImageBlocks(static_cast<uint8_t>(channel), buffer + done, length - done, offset + done, false);
}

int CVarnelholmHW::WriteDataChannel(int channel, const uint8_t* buffer, uint32_t length, uint32_t offset)
{
    if (channel != 10 || length == 0 || buffer == nullptr)
        return -2;
    // The command is given a private copy, so the caller's const buffer isn't handed on as
    // writable memory.
    std::vector<uint8_t> copy(buffer, buffer + length);
    return SendRawWriteCommand(138, offset, length, copy.data()) != 0 ? -2 : 0;
}

std::unique_ptr<char[]> CVarnelholmHW::ReadCameraLog(uint32_t& length)
{
    return ReadCameraLogText(length, true);
}

std::unique_ptr<char[]> CVarnelholmHW::ReadCameraLogText(uint32_t& length, bool readyCheck)
{
    // The length works both ways: on entry it is the least the caller will accept, on return the
    // number of bytes read, or 0 together with a null result.
    uint32_t minimum = length;
    length = 0;
    if (!SupportsFeature(2048))
        return nullptr;
    CModePageStatus2 page(true);
    if (ReadModePage(page, 0x21) != 0)
        return nullptr;
    UpdateFromStatus2(page);
    // The camera's figure is capped: it sizes an allocation.
    length = std::min(CCameraHW::RoundDownToMultiple(page.GetDataLength(), 512), kCameraLogLimit);
    if (length == 0 || length < minimum) {
        length = 0;
        return nullptr;
    }
    // The extra zeroed bytes leave room for the terminator written at text[length].
    std::unique_ptr<char[]> text(new char[length + 520]());
    if (readyCheck)
        ReadyCheck();
    if (SendRawCommand(90, 0, length, reinterpret_cast<uint8_t*>(text.get())) != 0) {
        length = 0;
        return nullptr;
    }
    text[length] = 0;
    return text;
}

// Picture taking.

int CVarnelholmHW::TakePicture(int captureType, int blackValue, int startPosition, int shotCount, int interval,
                               bool noWait)
{
    // Types 3, 7 and 8 trigger like type 2, but type 3 must still be known later, since it makes
    // the expose command go out without waiting.
    int passedType = captureType;
    if (captureType == 3 || captureType == 7 || captureType == 8)
        captureType = 2;
    // The floor of 125 applies to host captures, except for body type 250, which gets the stored
    // time unchanged.
    uint32_t exposure = std::max<uint32_t>(capture_.exposureTime, 125);
    int result = 0;
    bool timing = IsDebugKeySet("capturetiming");
    if (captureType == 5) {
        if (timing)
            DebugTrace("TakePicture() remote Time=%.3f, slot: %d", Now() / 1000.0, static_cast<int>(remote_[0].memorySlot));
        if (remoteCount_ == 0) {
            captureRequested_ = false;
            return -2;
        }
        result = SendExposeCommand(true, static_cast<int32_t>(remote_[0].memorySlot));
        // In this case a size is given only if the first queued entry is marked final; otherwise
        // it stays 0.
        if (SupportsFeature(0x400000) && singleShot_)
            capture_.imageSize = remote_[0].final != 0 ? remote_[0].currentSize : 0;
        else
            capture_.imageSize = remote_[0].totalSize;
    } else {
        if (IsDebugKeySet("SynchCamera"))
            DebugLog("TakePicture");
        if (timing)
            DebugTrace("TakePicture() host Time=%.3f", Now() / 1000.0);
        CModePageCapture2 page(SupportsFeature(0x100));
        if (!PrepareCapturePage(page)) {
            result = -1;
        } else {
            page.SetExposureTime(GetBodyType() == 250 ? capture_.exposureTime : exposure);
            page.SetBlackValue(static_cast<uint16_t>(captureType == 0 ? blackValue : 0));
            SetShotFields(page, shotCount, interval, startPosition, captureType == 0);
            // Without a camera object the page keeps the ISO it was read with.
            auto setIso = [&] {
                if (camera_ != nullptr)
                    page.SetIso(static_cast<uint16_t>(std::lround(camera_->GetIso(0))));
            };
            switch (captureType) {
            case 0: break;
            case 2: page.SetTriggerWord(0); break;
            case 4: page.SetTriggerWord(0x8001); break;
            case 6: page.SetTriggerWord(2); setIso(); break;
            default: page.SetTriggerWord(1); setIso(); break;
            }
            // Clears this one flag and keeps the others as the camera reported them.
            page.SetCaptureFlags(page.GetCaptureFlags() & ~0x800u);
            result = WriteModePage(page, 0x23, true);
            // The exposure is sent only once the page has been accepted; otherwise the camera
            // would expose with its previous settings.
            if (result == 0)
                result = SendExposeCommand(passedType == 3 || noWait, -1);
        }
        progress_ = nullptr;
    }
    captureRequested_ = false;
    // A result of 1 counts as started, like 0. The times set here are what PictureReady measures
    // progress against.
    if (result == 0 || result == 1) {
        capture_.hostCaptureStart = Now();
        capture_.pictureDueTime = capture_.hostCaptureStart + 1000;
        capture_.dataKind = 1;
        state_.hostCaptureWord = 1;
    }
    return result;
}

void CVarnelholmHW::SetShotFields(CModePageCapture2& page, int shotCount, int interval, int startPosition,
                                  bool blackMode)
{
    uint32_t shotInterval = 0;
    if (shotCount >= 2 && interval >= 0) {
        uint32_t share = 0;
        // When the shots outnumber the memory slots, part of the interval is spread over them: 6
        // shots, 4 slots and an interval of 1000 give (6 - 4 + 1) * 1000 / 6 = 500. The minimum
        // delay still applies if it is larger.
        if (shotCount > memorySlotCount_)
            share = static_cast<uint32_t>((shotCount - memorySlotCount_ + 1) * interval / shotCount);
        shotInterval = std::max(capture_.minimumDelay, share);
    }
    page.SetShotInterval(static_cast<uint16_t>(std::min<uint32_t>(shotInterval, 0xFFFF)));
    // TakePicture reads this member on its remote path, so it reflects the last host capture
    // prepared here.
    singleShot_ = interval < 0 || shotCount < 4;
    uint8_t shotMode = 0;
    // For 4, 6 and 16 shots the sign of the interval picks between two modes, so 4 shots give 3
    // when it is negative and 6 otherwise. Other counts depend on the black mode alone.
    switch (shotCount) {
    case 4: shotMode = interval < 0 ? 3 : 6; break;
    case 6: shotMode = interval < 0 ? 8 : 9; break;
    case 16: shotMode = interval < 0 ? 4 : 7; break;
    default: shotMode = blackMode ? 2 : 1; break;
    }
    page.SetShotMode(shotMode);
    page.SetStartPosition(static_cast<uint8_t>(shotCount >= 2 ? startPosition : 0));
}

bool CVarnelholmHW::IsReadyForExposure(bool checkDelay)
{
    // The delay test comes first because it can answer without polling the camera. The short
    // status is looked at only after a poll that succeeded.
    if (checkDelay && !IsShotDelayElapsed())
        return false;
    if (PollStatus(1, 500) != 0)
        return false;
    return shortStatus_->GetCaptureState() == 1;
}

bool CVarnelholmHW::PictureReady(int& status, int& percent)
{
    // A status of 1 means the expose command is still running; once it is done the status becomes
    // 0 and the checks go on. Another nonzero status is an error and ends the call.
    if (status == 1) {
        if (transport_ != nullptr && !transport_->IsCommandDone()) {
            percent = 0;
            return false;
        }
        status = 0;
        percent = 0;
    } else if (status != 0) {
        percent = 0;
        return false;
    }
    uint32_t now = Now();
    // The signed difference stays right when the 32-bit clock wraps: with the due time at 0x10 and
    // now at 0xFFFFFFF0 it is -32, so the picture isn't due yet.
    if (static_cast<int32_t>(now - capture_.pictureDueTime) < 0) {
        if (state_.remoteExposure != 0)
            return false;
        PollStatus(0, 1000);
        now = Now();
        uint32_t span = capture_.pictureDueTime - capture_.hostCaptureStart;
        uint32_t passed = now - capture_.hostCaptureStart;
        // Progress is estimated from time: 250 ms into a span of 1000 gives 25. It stops at 99, as
        // 100 is kept for a picture that is ready, and a zero span skips the division.
        percent = span != 0 ? static_cast<int>(std::min<uint64_t>(uint64_t{passed} * 100 / span, 99)) : 99;
        int error = 0;
        // If the camera is idle before the estimate runs out, the due time is pulled back to now,
        // so the next call goes straight to reading the capture page.
        if (!QueryBusy(error, true)) {
            if (error != 0)
                status = error;
            percent = 99;
            capture_.pictureDueTime = now;
        }
        return false;
    }
    int error = 0;
    if (QueryBusy(error, true)) {
        percent = 99;
        return false;
    }
    CModePageCapture2 page(SupportsFeature(0x100));
    bool ready = false;
    if (ReadModePage(page, 0x23) == 0) {
        capture_.imageWidth = page.GetImageWidth();
        capture_.imageHeight = page.GetImageHeight();
        capture_.imageSize = page.GetImageSize();
        // Width, height and size must all be nonzero before the picture counts as ready.
        ready = capture_.imageWidth != 0 && capture_.imageHeight != 0 && capture_.imageSize != 0;
        if (!ready)
            DebugLog("CVarnelholmHW::PictureReady() %d %d %d\n", capture_.imageWidth, capture_.imageHeight,
                     static_cast<int>(capture_.imageSize));
    }
    // A failed read is not a picture: the caller asks again.
    capture_.dataKind = 1;
    state_.hostCaptureWord = 1;
    percent = ready ? 100 : percent;
    return ready;
}

bool CVarnelholmHW::WaitForFinishedSlot()
{
    uint32_t start = Now();
    for (;;) {
        // The findings start afresh in each round, so a slot seen in an earlier poll can't decide
        // a later one.
        bool finished = false;
        bool read = false;
        bool allFree = true;
        auto judge = [&](const sMemorySlot& slot) {
            if (slot.state != 0) {
                allFree = false;
                if (slot.final)
                    finished = true;
            }
        };
        // The system status is used when its poll works; in other modes, or when the poll fails,
        // the memory page is read instead.
        if (systemStatusMode_ == 1 && PollStatus(1, 500) == 0) {
            read = true;
            sMemorySlot slot;
            for (uint32_t i = 0; systemStatus_->GetMemorySlot(i, slot) && i < systemStatus_->GetMemorySlotCount(); ++i)
                judge(slot);
        } else {
            CModePageMemory2 page(memorySlotCount_);
            if (ReadModePage(page, 0x22) == 0) {
                read = true;
                sMemorySlot slot;
                for (uint32_t i = 0; i < page.GetMemorySlotCount() && page.GetMemorySlot(i, 0, slot); ++i)
                    judge(slot);
            }
        }
        // All slots free also ends the wait, as there is nothing left to finish. The read flag is
        // needed because allFree starts out true and would otherwise pass when neither source
        // could be read.
        if (read && (finished || allFree))
            return true;
        // Without a sleep function there is a single round, which avoids polling in a tight loop.
        if (Now() - start >= kReleaseWaitLimitMs || !sleep_)
            return false;
        sleep_(kReleasePollMs);
    }
}

void CVarnelholmHW::ReleaseImage()
{
    std::vector<uint8_t> scratch(4096);
    // A nonzero offset means image data has been read through ReadDataChannel, so the wait is
    // skipped. The release command below carries that same offset.
    if (state_.dataReadOffset == 0 && !WaitForFinishedSlot()) {
        // The image may still be being written: the slot is left as it is.
        DebugLog("CVarnelholmHW::ReleaseImage() no finished image after %u ms, slot kept", kReleaseWaitLimitMs);
        return;
    }
    SendRawCommand(9, state_.dataReadOffset, 0, scratch.data());
}
