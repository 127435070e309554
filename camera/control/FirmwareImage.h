#pragma once
// The firmware image ("*.CIM") a camera is updated with, as the firmware check reads it.
//
// Current form, little-endian:
//   0   8 bytes  "LGFWCIM2"
//   8   4        header length h (bytes 12 .. 12 + h), scrambled
//   12  h        scrambled header: u32 image version, u32 main component, u32 entry count n
//                (at most 10), n × {u32 component, u32 required version}, 32 bytes SHA-256
//                of the payload
//   12 + h       payload
// Each header byte i (counted from byte 12) is stored XOR (0x5A + 13 × i) mod 256.
//
// Older form: the text "CIM " and the image version in decimal, a line feed, then 32 bytes
// SHA-256 of the payload and the payload. It names no components.
//
// An image whose payload does not match its digest is not confirmed, whatever its header
// says, and must not be sent to a camera.

#include <cstddef>
#include <cstdint>
#include <vector>

struct sFirmwareComponent {
    uint32_t component = 0;
    uint32_t version = 0;
};

struct sFirmwareImage {
    static constexpr size_t kMaxComponents = 10;
    static constexpr size_t kDigestSize = 32;

    bool older = false;
    uint32_t version = 0;
    uint32_t mainComponent = 0;
    std::vector<sFirmwareComponent> components;
    /// Where the payload starts and its length.
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
    /// The payload's SHA-256 equals the digest the header carries.
    bool confirmed = false;
};

/// Reads the header of either form and checks the payload's digest: false when the header
/// is cut short, has an unknown magic, claims more than the image holds or more than ten
/// components. A readable image whose digest differs comes back true with confirmed false.
bool ParseFirmwareImage(const uint8_t* image, size_t length, sFirmwareImage& out);

/// Writes an image of the current form (the older one with `older`) around the payload.
std::vector<uint8_t> BuildFirmwareImage(uint32_t version, uint32_t mainComponent,
                                        const std::vector<sFirmwareComponent>& components,
                                        const std::vector<uint8_t>& payload, bool older = false);
