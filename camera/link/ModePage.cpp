/*
 * Reads a mode page from a camera back into a byte buffer, gives bounded access to its fields and
 * sends it back. A fixed page has its zeroed buffer from construction; a variable one has none
 * until a read or a reservation sizes it. Reading fills a separate vector that replaces the buffer
 * only once data has arrived, while writing rebuilds the header in place and keeps the version
 * byte and fields. The transfer length links the parts: reads and reservations set it, field
 * accesses are checked against it, and a write sends that many bytes.
 */
#include "camera/link/ModePage.h"

#include "camera/link/HWInterface.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint32_t kHeaderLength = 8;

// The transport's result is signed, so it is compared with the second accepted code as an unsigned
// 16-bit value.
bool Accepted(int16_t result)
{
    return result == 0 || static_cast<uint16_t>(result) == kLinkResultAcceptedE112;
}

}  // namespace

// The mask keeps the length within the two bytes that the header has for it.
CModePage::CModePage(uint8_t pageCode, uint32_t dataLength) : pageCode_(pageCode), dataLength_(dataLength & 0xFFFF)
{
    if (dataLength_ != 0) {
        buffer_.assign(CapacityFor(dataLength_ + kHeaderLength), 0);
        transferLength_ = dataLength_ + kHeaderLength;
    }
}

uint32_t CModePage::CapacityFor(uint32_t n) const
{
    if (dataLength_ != 0)
        return dataLength_ + (dataLength_ & 1) + kHeaderLength;
    // Strictly above n, so an exact multiple gains a whole block: 2047 gives 2048, but 2048 gives
    // 4096.
    return ((n >> 11) + 1) * 2048;
}

uint16_t CModePage::GetMaxLength(uint32_t n) const
{
    return static_cast<uint16_t>(CapacityFor(n));
}

int CModePage::Reserve(uint32_t n)
{
    // A fixed page's capacity already holds its rounded transfer; anything larger follows the
    // variable rule so the buffer always holds n rounded up to even.
    uint32_t capacity = dataLength_ != 0 ? std::max(CapacityFor(n), n + (n & 1)) : CapacityFor(n);
    // The buffer only grows here; bytes already in it are kept and new ones are zero.
    if (capacity > buffer_.size())
        buffer_.resize(capacity, 0);
    transferLength_ = n;
    return 0;
}

void CModePage::SetLengthFromHeader()
{
    if (dataLength_ != 0)
        return;
    // Uses the header left by the last probe, low byte first. Without a probe the scratch is zero,
    // and the page then gets a transfer length of 8.
    uint32_t length = headerScratch_[0] + 256u * headerScratch_[1];
    buffer_.clear();
    Reserve(length + kHeaderLength);
    std::fill(buffer_.begin(), buffer_.end(), 0);
}

// One attempt, which leaves the page's buffer and transfer length alone. A variable page takes two
// commands: a 12-byte probe for the length, then the full read.
int16_t CModePage::ReadOnce(CHWInterface* transport, uint8_t subpage, std::vector<uint8_t>& into, uint32_t& transfer)
{
    // Page 0x21 with subpage 1 gives 0x21010000.
    uint32_t address = static_cast<uint32_t>(pageCode_) << 24 | static_cast<uint32_t>(subpage) << 16;  // CDB bytes 2, 3
    if (dataLength_ != 0) {
        transfer = dataLength_ + kHeaderLength;
    } else {
        std::memset(headerScratch_, 0, sizeof headerScratch_);
        int16_t result = transport->SendBlockCommand(kModeSense10, address, sizeof headerScratch_,
                                                     headerScratch_, 0);
        if (!Accepted(result))
            return result;
        // SCSI status 0 is good and 8 is busy; others end the attempt.
        if (transport->GetTaskStatus() != 0 && transport->GetTaskStatus() != 8)
            return -1;
        uint32_t length = headerScratch_[0] + 256u * headerScratch_[1];
        // An empty answer is no error: the zero transfer tells Read to try the other subpage.
        if (length == 0) {
            transfer = 0;
            return 0;
        }
        transfer = length + kHeaderLength;
    }
    // The camera is asked for an even count, but transfer keeps the true length: a 39-byte page
    // has transfer 47 and count 48, so the padding byte never counts as a field.
    uint32_t count = transfer + (transfer & 1);
    // Variable pages: the next multiple of 2048 above the need; fixed pages: the rounded size.
    uint32_t capacity = dataLength_ != 0 ? CapacityFor(transfer) : ((transfer >> 11) + 1) * 2048;
    // At least as large as the present buffer, so that swapping it in never shrinks the capacity.
    into.assign(std::max<size_t>(capacity, buffer_.size()), 0);
    return transport->SendBlockCommand(kModeSense10, address, count, into.data(), 0);
}

int16_t CModePage::Read(CHWInterface* transport, uint8_t subpage)
{
    if (transport == nullptr)
        return -1;
    // Only a caller's 0 allows a second attempt, with subpage 2; it follows any unsuccessful first
    // one, refused commands included. An explicit subpage is tried once.
    uint8_t asked = subpage == 0 ? 1 : subpage;
    int16_t result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<uint8_t> into;
        uint32_t transfer = 0;
        result = ReadOnce(transport, asked, into, transfer);
        bool good = Accepted(result) && transfer != 0 && !into.empty() &&
                    (transport->GetTaskStatus() == 0 || transport->GetTaskStatus() == 8);
        // The header's own length must also be non-zero, which catches a fixed page that was
        // answered with zeros, since no probe has checked it.
        if (good && (into[0] | into[1]) != 0) {
            // Only a read that delivered replaces what the page held.
            buffer_ = std::move(into);
            transferLength_ = transfer;
            return result;
        }
        if (subpage != 0 || attempt == 1)
            break;
        asked = 2;
    }
    Dump();
    return result;
}

int16_t CModePage::Write(CHWInterface* transport, uint8_t subpage, bool save)
{
    // 12 bytes is the least that holds the header, page code, page length and version byte.
    if (transport == nullptr || buffer_.empty() || transferLength_ < 12 || transferLength_ > buffer_.size())
        return 1;
    // The two lengths count from different places: the mode length leaves out the 8-byte header,
    // the page length also the code and its own two bytes. A transfer of 47 gives 39 and 36.
    uint32_t modeLength = transferLength_ - kHeaderLength;
    uint32_t pageLength = transferLength_ - 11;
    std::memset(buffer_.data(), 0, kHeaderLength);
    buffer_[0] = static_cast<uint8_t>(modeLength);
    buffer_[1] = static_cast<uint8_t>(modeLength >> 8);
    buffer_[5] = 1;
    buffer_[8] = pageCode_;
    buffer_[9] = static_cast<uint8_t>(pageLength);
    buffer_[10] = static_cast<uint8_t>(pageLength >> 8);
    // The page code travels in the data, not in the command. The save flag shares byte 3 with the
    // subpage as 0x10, and the length is sent high byte first, unlike the page's fields.
    uint8_t cdb[10] = {kModeSelect10, 0x01, 0, static_cast<uint8_t>(subpage | (save ? 0x10 : 0)), 0, 0,
                       static_cast<uint8_t>(transferLength_ >> 16), static_cast<uint8_t>(transferLength_ >> 8),
                       static_cast<uint8_t>(transferLength_), 0};
    return transport->SendCommand(cdb, transferLength_, buffer_.data(), false);
}

// Subtracting from the limit avoids forming offset + width, which could wrap. With a transfer of
// 47, four bytes fit at 43 but not at 44.
bool CModePage::Has(uint32_t offset, uint32_t width) const
{
    uint32_t limit = std::min<uint32_t>(transferLength_, static_cast<uint32_t>(buffer_.size()));
    return offset <= limit && width <= limit - offset;
}

uint8_t CModePage::Get8(uint32_t offset, uint8_t fallback) const
{
    return Has(offset, 1) ? buffer_[offset] : fallback;
}

uint16_t CModePage::Get16(uint32_t offset, uint16_t fallback) const
{
    return Has(offset, 2) ? static_cast<uint16_t>(buffer_[offset] | buffer_[offset + 1] << 8) : fallback;
}

uint32_t CModePage::Get32(uint32_t offset, uint32_t fallback) const
{
    if (!Has(offset, 4))
        return fallback;
    return static_cast<uint32_t>(buffer_[offset]) | static_cast<uint32_t>(buffer_[offset + 1]) << 8 |
           static_cast<uint32_t>(buffer_[offset + 2]) << 16 | static_cast<uint32_t>(buffer_[offset + 3]) << 24;
}

void CModePage::Set8(uint32_t offset, uint8_t value)
{
    if (Has(offset, 1))
        buffer_[offset] = value;
}

void CModePage::Set16(uint32_t offset, uint16_t value)
{
    if (!Has(offset, 2))
        return;
    buffer_[offset] = static_cast<uint8_t>(value);
    buffer_[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void CModePage::Set32(uint32_t offset, uint32_t value)
{
    if (!Has(offset, 4))
        return;
    for (int i = 0; i < 4; ++i)
        buffer_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The output needs room for count + 1 bytes; it becomes an empty text before the bounds check.
void CModePage::GetText(uint32_t offset, uint32_t count, char* out) const
{
    if (out == nullptr)
        return;
    out[0] = 0;
    if (!Has(offset, count))
        return;
    std::memcpy(out, buffer_.data() + offset, count);
    out[count] = 0;
}

// All or nothing: a run that would cross the transfer length is not written in part.
void CModePage::SetBytes(uint32_t offset, const void* data, uint32_t count)
{
    if (data != nullptr && Has(offset, count))
        std::memcpy(buffer_.data() + offset, data, count);
}
