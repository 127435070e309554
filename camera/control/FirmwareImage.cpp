/*
 * Reads and writes firmware images in memory, in two layouts told apart by their first bytes.
 * Parsing takes the header apart with bounds checks, records where the payload lies in the
 * caller's buffer and then hashes that range. Building uses the same byte order and scrambling, so
 * both directions must change together. A true result means only that the layout was readable;
 * confirmed tells whether the payload matched.
 */
#include "camera/control/FirmwareImage.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>

namespace {

constexpr char kMagic[] = "LGFWCIM2";
constexpr size_t kMagicSize = 8;
constexpr char kOlderMagic[] = "CIM ";
constexpr size_t kOlderMagicSize = 4;
/// Digits of an older header's version, at most.
constexpr size_t kMaxVersionDigits = 9;

// XOR with the same byte undoes itself, so parsing and building share this function. The cast
// keeps the low eight bits: index 13 gives 90 + 169 = 259, which becomes 3.
uint8_t ScrambleByte(size_t index)
{
    return static_cast<uint8_t>(0x5A + 13 * index);
}

bool Digest(const uint8_t* bytes, size_t length, std::array<uint8_t, sFirmwareImage::kDigestSize>& digest)
{
    unsigned int size = 0;
    return EVP_Digest(bytes, length, digest.data(), &size, EVP_sha256(), nullptr) == 1 && size == digest.size();
}

// A bounds-checked reader over the unscrambled header.
class CHeaderReader {
public:
    CHeaderReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool ReadU32(uint32_t& value)
    {
        if (bytes_.size() - position_ < 4)
            return false;
        value = static_cast<uint32_t>(bytes_[position_]) | static_cast<uint32_t>(bytes_[position_ + 1]) << 8 |
                static_cast<uint32_t>(bytes_[position_ + 2]) << 16 | static_cast<uint32_t>(bytes_[position_ + 3]) << 24;
        position_ += 4;
        return true;
    }
    bool Read(uint8_t* out, size_t count)
    {
        if (bytes_.size() - position_ < count)
            return false;
        std::memcpy(out, bytes_.data() + position_, count);
        position_ += count;
        return true;
    }

private:
    const std::vector<uint8_t>& bytes_;
    // Never passes the end of the vector, so size minus position cannot wrap; a read that fails
    // moves nothing.
    size_t position_ = 0;
};

void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Needs payloadOffset and payloadLength set and inside the image. A mismatch still returns true;
// false means that no digest could be computed.
bool CheckPayload(const uint8_t* image, const uint8_t* digest, sFirmwareImage& out)
{
    std::array<uint8_t, sFirmwareImage::kDigestSize> actual{};
    if (!Digest(image + out.payloadOffset, out.payloadLength, actual))
        return false;
    out.confirmed = std::memcmp(actual.data(), digest, actual.size()) == 0;
    return true;
}

bool ParseOlder(const uint8_t* image, size_t length, sFirmwareImage& out)
{
    size_t position = kOlderMagicSize;
    uint64_t version = 0;
    size_t digits = 0;
    // Nine digits keep the value within 32 bits; a tenth ends the loop and then fails the line
    // feed test. With version 123 the digest starts at byte 8 and the payload at byte 40.
    while (position < length && image[position] >= '0' && image[position] <= '9' && digits < kMaxVersionDigits) {
        version = version * 10 + (image[position] - '0');
        ++position;
        ++digits;
    }
    if (digits == 0 || position >= length || image[position] != '\n')
        return false;
    ++position;
    if (length - position < sFirmwareImage::kDigestSize)
        return false;
    out.older = true;
    out.version = static_cast<uint32_t>(version);
    out.payloadOffset = position + sFirmwareImage::kDigestSize;
    out.payloadLength = length - out.payloadOffset;
    return CheckPayload(image, image + position, out);
}

}  // namespace

bool ParseFirmwareImage(const uint8_t* image, size_t length, sFirmwareImage& out)
{
    // Clears an earlier result, since components are appended below. After a failure, fields read
    // so far may remain set.
    out = {};
    if (!image)
        return false;
    if (length >= kOlderMagicSize && std::memcmp(image, kOlderMagic, kOlderMagicSize) == 0)
        return ParseOlder(image, length, out);
    if (length < kMagicSize + 4 || std::memcmp(image, kMagic, kMagicSize) != 0)
        return false;
    const uint32_t headerLength = static_cast<uint32_t>(image[8]) | static_cast<uint32_t>(image[9]) << 8 |
                                  static_cast<uint32_t>(image[10]) << 16 | static_cast<uint32_t>(image[11]) << 24;
    const size_t start = kMagicSize + 4;
    // Compares with the remaining length instead of adding to headerLength, so a huge value cannot
    // overflow; length is at least 12 here.
    if (headerLength > length - start)
        return false;
    std::vector<uint8_t> header(image + start, image + start + headerLength);
    for (size_t i = 0; i < header.size(); ++i)
        header[i] ^= ScrambleByte(i);
    CHeaderReader reader(header);
    uint32_t count = 0;
    if (!reader.ReadU32(out.version) || !reader.ReadU32(out.mainComponent) || !reader.ReadU32(count) ||
        count > sFirmwareImage::kMaxComponents)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        sFirmwareComponent component;
        if (!reader.ReadU32(component.component) || !reader.ReadU32(component.version))
            return false;
        out.components.push_back(component);
    }
    std::array<uint8_t, sFirmwareImage::kDigestSize> digest{};
    if (!reader.Read(digest.data(), digest.size()))
        return false;
    // Uses the declared header length, not the reader's position, so extra header bytes after the
    // digest are skipped. Two components need 12 + 16 + 32 = 60 header bytes, which puts the
    // payload at byte 72.
    out.payloadOffset = start + headerLength;
    out.payloadLength = length - out.payloadOffset;
    return CheckPayload(image, digest.data(), out);
}

std::vector<uint8_t> BuildFirmwareImage(uint32_t version, uint32_t mainComponent,
                                        const std::vector<sFirmwareComponent>& components,
                                        const std::vector<uint8_t>& payload, bool older)
{
    std::array<uint8_t, sFirmwareImage::kDigestSize> digest{};
    Digest(payload.data(), payload.size(), digest);
    std::vector<uint8_t> image;
    // The older form has no place for mainComponent and components, so both are ignored.
    if (older) {
        const std::string head = std::string(kOlderMagic) + std::to_string(version) + "\n";
        image.assign(head.begin(), head.end());
        image.insert(image.end(), digest.begin(), digest.end());
        image.insert(image.end(), payload.begin(), payload.end());
        return image;
    }
    std::vector<uint8_t> header;
    PutU32(header, version);
    PutU32(header, mainComponent);
    PutU32(header, static_cast<uint32_t>(components.size()));
    for (const sFirmwareComponent& component : components) {
        PutU32(header, component.component);
        PutU32(header, component.version);
    }
    header.insert(header.end(), digest.begin(), digest.end());
    // Runs once the header is complete, so the index counts from the version's first byte, as
    // parsing expects.
    for (size_t i = 0; i < header.size(); ++i)
        header[i] ^= ScrambleByte(i);
    image.assign(kMagic, kMagic + kMagicSize);
    PutU32(image, static_cast<uint32_t>(header.size()));
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}
