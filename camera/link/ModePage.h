#pragma once
// One mode-page exchange with a camera back: MODE SENSE(10) reads a page into the buffer,
// MODE SELECT(10) writes it back. The buffer holds the 8-byte mode parameter header, the page
// code, the page length and the page's version byte, then the page's fields, little-endian
// and packed. Offsets count from the start of the buffer, header included.
//
// Every field access is bounded by the transfer length (the bytes the camera actually gave
// or the page will send): a field beyond it reads as the accessor's default and is not
// written.

#include <cstdint>
#include <vector>

class CHWInterface;

class CModePage {
public:
    /// A page of a fixed data length (without the header); 0 makes it variable, learned from
    /// the camera at the first read.
    CModePage(uint8_t pageCode, uint32_t dataLength);
    virtual ~CModePage() = default;
    virtual void Dump() {}

    /// Makes room for n bytes by the capacity rule and sets the transfer length to n.
    int Reserve(uint32_t n);
    /// For a variable page: takes the data length from the probed header and makes room.
    void SetLengthFromHeader();
    /// MODE SENSE with the subpage (1 when 0 is given, then 2 on an empty answer). 0 on
    /// success; the transport's result, or -1 when a probe ended with a bad task status. A
    /// failed read leaves the buffer and the transfer length as they were.
    int16_t Read(CHWInterface* transport, uint8_t subpage);
    /// MODE SELECT of the whole transfer length with a rebuilt header; 1 when there is
    /// nothing to write (no buffer or fewer than 12 bytes).
    int16_t Write(CHWInterface* transport, uint8_t subpage, bool save);
    /// The capacity the rule gives for n bytes.
    uint16_t GetMaxLength(uint32_t n) const;

    uint8_t GetPageCode() const { return pageCode_; }
    uint32_t GetDataLength() const { return dataLength_; }
    uint32_t GetTransferLength() const { return transferLength_; }
    uint32_t GetCapacity() const { return static_cast<uint32_t>(buffer_.size()); }
    bool HasBuffer() const { return !buffer_.empty(); }
    uint8_t* GetBuffer() { return buffer_.empty() ? nullptr : buffer_.data(); }
    const uint8_t* GetBuffer() const { return buffer_.empty() ? nullptr : buffer_.data(); }

    // Bounded field access: the value when offset + width (or the given need) lies within the
    // transfer length, else the default; setters do nothing beyond it.
    bool Has(uint32_t offset, uint32_t width) const;
    uint8_t Get8(uint32_t offset, uint8_t fallback = 0) const;
    uint16_t Get16(uint32_t offset, uint16_t fallback = 0) const;
    uint32_t Get32(uint32_t offset, uint32_t fallback = 0) const;
    void Set8(uint32_t offset, uint8_t value);
    void Set16(uint32_t offset, uint16_t value);
    void Set32(uint32_t offset, uint32_t value);
    /// Copies count bytes at the offset out as a zero-terminated text (empty when beyond).
    void GetText(uint32_t offset, uint32_t count, char* out) const;
    void SetBytes(uint32_t offset, const void* data, uint32_t count);

protected:
    uint32_t CapacityFor(uint32_t n) const;
    int16_t ReadOnce(CHWInterface* transport, uint8_t subpage, std::vector<uint8_t>& into, uint32_t& transfer);

    uint8_t pageCode_;
    uint32_t dataLength_;
    uint32_t transferLength_ = 0;
    uint8_t headerScratch_[12] = {};
    std::vector<uint8_t> buffer_;
};
