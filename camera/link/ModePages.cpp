/*
 * Implements the page accessors that need more than one plain field access: dates, memory slots,
 * multi-shot rows, display text, angles and packed bit groups. The methods work on the buffer and
 * transfer length of the CModePage base, so setters change only the local copy until the page is
 * written to the camera. Most rely on the base's bounds checks, under which a short page reads as
 * zeros and ignores stores; those that take a pointer or subtract from the transfer length check
 * it first. Both slot readers share one record decoder and then correct the decoded state by rules
 * of their own.
 */
#include "camera/link/ModePages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Shorter texts are zero-padded and longer ones cut at 9 bytes, with no terminator stored at full
// length. The ninth byte is offset 28, the one GetIdByte reads.
void CModePageDeviceID2::SetIdText(const char* text)
{
    uint8_t bytes[9] = {};
    if (text != nullptr)
        std::memcpy(bytes, text, strnlen(text, sizeof bytes));
    SetBytes(20, bytes, sizeof bytes);
}

CX12_Date CModePageStatus2::GetDateTime() const
{
    CX12_Date date;
    // The seven bytes are taken together or not at all, so a short page gives a default date,
    // never a partly filled one.
    if (!Has(16, 7))
        return date;
    date.year = Get16(16);
    date.month = Get8(18);
    date.day = Get8(19);
    date.hour = Get8(20);
    date.minute = Get8(21);
    date.second = Get8(22);
    return date;
}

void CModePageStatus2::SetDateTime(const CX12_Date& date)
{
    if (!Has(16, 7))
        return;
    Set16(16, date.year);
    Set8(18, date.month);
    Set8(19, date.day);
    Set8(20, date.hour);
    Set8(21, date.minute);
    Set8(22, date.second);
}

namespace {

// The caller checks that the whole record is present; otherwise missing fields would decode as 0.
// The record's last two bytes are not read.
void DecodeSlot(const CModePage& page, uint32_t offset, sMemorySlot& slot)
{
    slot.state = page.Get32(offset);
    slot.totalSize = page.Get32(offset + 4);
    slot.currentSize = page.Get32(offset + 8);
    slot.imageId = page.Get32(offset + 12);
    slot.slot = page.Get8(offset + 16);
    uint8_t flags = page.Get8(offset + 17);
    slot.final = (flags & 1) != 0;
    slot.preview = (flags & 2) != 0;
}

constexpr uint32_t kSlotRecord = 20;

}  // namespace

// The limit decides whether a slot in state 2 is complete. With a limit of 100, image 99 gets its
// full size and both flags; image 100 without the final flag goes back to state 1 with only the
// preview flag set, its sizes unchanged.
bool CModePageMemory2::GetMemorySlot(uint32_t index, uint32_t imageIdLimit, sMemorySlot& slot) const
{
    // The record must lie inside what the camera sent: a count or index beyond it is refused.
    if (index >= 0xFFFFFFFFu / kSlotRecord || !Has(14 + kSlotRecord * index, kSlotRecord))
        return false;
    DecodeSlot(*this, 14 + kSlotRecord * index, slot);
    if (slot.state == 2 && slot.imageId < imageIdLimit) {
        slot.currentSize = slot.totalSize;
        slot.final = true;
        slot.preview = true;
    } else if (slot.state == 2 || slot.final) {
        slot.preview = true;
        if (slot.state == 2 && !slot.final)
            slot.state = 1;
    }
    return true;
}

// These fields lie beyond the 59 bytes of the fixed page, where the calls store nothing.
void CModePageCapture2::SetCaptureRange(uint8_t selector, uint16_t value1, uint16_t value2)
{
    Set8(65, selector);
    Set16(66, value1);
    Set16(68, value2);
}

// Angles are not normalised: 90 gives 2, while -10 and 350 both give 0.
void CModePageCapture2::SetOrientationAngle(double degrees)
{
    if (!Has(76, 2))
        return;
    uint8_t quadrant = 0;
    if (degrees < 0)
        quadrant = 0;
    else if (degrees < 45)
        quadrant = 1;
    else if (degrees < 135)
        quadrant = 2;
    else if (degrees < 225)
        quadrant = 3;
    else if (degrees < 315)
        quadrant = 4;
    Set8(76, quadrant);
    // Clears the byte above the quadrant, so the two read as one little-endian word.
    Set8(77, 0);
}

// The pointer leads into the page's own buffer, so a later successful read or a growing
// reservation can invalidate it. The length leaves out capacity beyond the transfer.
const uint8_t* CModePageEEPROM::GetRawData(uint32_t& length) const
{
    length = 0;
    if (!Has(11, 1))
        return nullptr;
    length = GetTransferLength() - 11;
    return GetBuffer() + 11;
}

void CModePageEEPROM::GetDate(uint16_t& year, uint8_t& month, uint8_t& day) const
{
    year = Get16(19);
    month = Get8(21);
    day = Get8(22);
}

// The block is stored by column, not by row: row 3 takes a from 78, b from 110 and c from 139. The
// three extra words end at 157, so a transfer under 158 leaves the block zeroed and invalid.
void CModePageEEPROM::GetMultiShotBlock(sMultiShotBlock& block) const
{
    block = sMultiShotBlock{};
    if (shortForm_)
        return;
    block.valid = GetTransferLength() > 157;
    if (GetTransferLength() < 158)
        return;
    for (uint32_t i = 0; i < 16; ++i) {
        block.rows[i].a = Get16(72 + 2 * i);
        block.rows[i].b = Get16(104 + 2 * i);
        block.rows[i].c = Get8(136 + i);
    }
    for (uint32_t i = 0; i < 3; ++i)
        block.extra[i] = Get16(152 + 2 * i);
}

void CModePageCameraBody2::GetLensRanges(uint32_t ranges[6]) const
{
    for (uint32_t i = 0; i < 6; ++i)
        ranges[i] = Get32(40 + 4 * i);
}

void CModePageCameraBody2::SetLensRanges(const uint32_t ranges[6])
{
    for (uint32_t i = 0; i < 6; ++i)
        Set32(40 + 4 * i, ranges[i]);
}

uint32_t CModePageCameraBody2::GetCapabilities(uint32_t which) const
{
    switch (which) {
    case 0: return Get32(68);
    case 1: return Get32(72);
    case 2: return Get32(76);
    case 3: return Get32(118);
    default: return 0;
    }
}

double CModePageCameraBody2::GetEvAdjust() const
{
    if (GetTransferLength() < 104)
        return 0.0;
    // The cast restores the sign: a stored 0xFFFA is -6 twelfths, or -0.5 stops.
    return static_cast<int16_t>(Get16(102)) / 12.0;
}

// Rounds to the nearest twelfth, so 0.3 stops (3.6) is stored as 4.
void CModePageCameraBody2::SetEvAdjust(double stops)
{
    double twelfths = std::round(stops * 12.0);  // half away from zero
    // Written as a negated range test so that NaN is caught too; the conversion to a 16-bit
    // integer would be undefined for values out of range.
    if (!(twelfths >= -32768.0 && twelfths <= 32767.0))
        twelfths = twelfths < 0 ? -32768.0 : 32767.0;
    Set16(102, static_cast<uint16_t>(static_cast<int16_t>(twelfths)));
}

void CModePageLiveVideoCF::SetCrop(uint16_t left, uint16_t right, uint16_t top, uint16_t bottom, uint8_t step)
{
    Set16(13, left);
    Set16(15, right);
    SetCropRows(top, bottom, step);
}

// Callable alone to move the rows while the stored left and right stay as they are.
void CModePageLiveVideoCF::SetCropRows(uint16_t top, uint16_t bottom, uint8_t step)
{
    Set16(17, top);
    Set16(19, bottom);
    Set8(21, step);
}

void CModePageDisplaySetupCF::SetDisplayText(const char* line1, const char* line2)
{
    // Zeroed first, so a shorter text leaves nothing of the previous one; a 30-byte line has no
    // terminator.
    uint8_t lines[2][30] = {};
    const char* texts[2] = {line1, line2};
    for (int i = 0; i < 2; ++i)
        if (texts[i] != nullptr)
            std::memcpy(lines[i], texts[i], strnlen(texts[i], 30));
    Set16(108, 1);
    SetBytes(110, lines[0], 30);
    SetBytes(140, lines[1], 30);
}

// Bytes 1, 2 and 3 in page order give 0x030201.
uint32_t CModePageSystemStatus::GetExposureBits() const
{
    return Get8(15) | static_cast<uint32_t>(Get8(16)) << 8 | static_cast<uint32_t>(Get8(17)) << 16;
}

uint32_t CModePageSystemStatus::GetModeBits() const
{
    return Get8(18) | static_cast<uint32_t>(Get8(19)) << 8 | static_cast<uint32_t>(Get8(20)) << 16;
}

// The lower bound keeps the subtraction from wrapping. A transfer of 97 gives 62 / 20 = 3 records;
// the two bytes left over have room for the orientation word.
uint32_t CModePageSystemStatus::GetMemorySlotCapacity() const
{
    return GetTransferLength() >= 36 ? (GetTransferLength() - 35) / kSlotRecord : 0;
}

bool CModePageSystemStatus::GetMemorySlot(uint32_t index, sMemorySlot& slot) const
{
    if (index >= 0xFFFFFFFFu / kSlotRecord || !Has(35 + kSlotRecord * index, kSlotRecord))
        return false;
    DecodeSlot(*this, 35 + kSlotRecord * index, slot);
    // A current size above the total is cut to it and taken as a finished image.
    if (slot.currentSize > slot.totalSize) {
        slot.currentSize = slot.totalSize;
        slot.final = true;
    }
    return true;
}

int16_t CModePageSystemStatus::GetOrientation() const
{
    if (Get8(11) < 2)
        return 0;
    // The word's place depends on the slot count the camera reports: two slots put it at 75. A
    // count that points past the transfer reads as 0.
    return static_cast<int16_t>(Get16(35 + kSlotRecord * GetMemorySlotCount()));
}

uint32_t CModePageSystemStatus::CopyStatusBlock(uint8_t* buffer, uint32_t length) const
{
    if (buffer == nullptr || !Has(14, 1))
        return 0;
    // The 19 bytes run from 14 to 32 and stop just before the slot count at 33. The check above
    // keeps the subtraction from wrapping.
    uint32_t count = std::min<uint32_t>({19, length, GetTransferLength() - 14});
    std::memcpy(buffer, GetBuffer() + 14, count);
    return count;
}
