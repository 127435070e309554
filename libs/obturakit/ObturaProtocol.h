#pragma once
// The shutter's serial protocol: frame layout, checksum, command codes, the kit's exposure-time
// and aperture tables, and the checked decoding of replies. Bytes in, bytes out: no I/O here,
// so the connection manager, the tests and the fuzz target share one implementation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ObturaKit {

// Every frame: u8 record byte, u8 command code, u8 status, u16 payload length, payload,
// u16 checksum; multi-byte fields big-endian.
constexpr size_t kHeaderLength = 5;
constexpr size_t kFrameOverhead = 7;

enum eCommandCode : uint8_t {
    kCommandReadInfo = 0,
    kCommandStandard = 1,
    kCommandWriteSetup = 2,
    kCommandReadSetup = 3,
    kCommandWriteApertureTable = 4,
    kCommandReadApertureTable = 5,
    kCommandResetShutterCounter = 10,
    kCommandResetApertureCounter = 11,
};

constexpr size_t kSimpleFrameLength = 7;
constexpr size_t kInfoReplyLength = 57;
constexpr size_t kStandardCommandLength = 27;
constexpr size_t kStandardReplyLength = 37;
constexpr size_t kSetupRecordLength = 187;
constexpr size_t kApertureTableLength = 165;
constexpr size_t kApertureTableEntries = 79;

// Control byte of the standard command (offset 5).
enum eControlBits : uint8_t {
    kControlShutterOpen = 0x01,
    kControlShutterClosed = 0x02,
    kControlApertureOpen = 0x04,
    kControlApertureStoppedDown = 0x08,
    kControlRelease = 0x10,
    kControlAbortExposure = 0x20,
};

// State byte of the standard reply (offset 5) and its busy byte (offset 8, bits 0 and 1).
constexpr uint8_t kStateReleaseActive = 0x10;
constexpr uint8_t kBusyBits = 0x03;

// Offsets in the setup record (command 3 reply, command 2 request).
namespace Setup {
constexpr size_t kManufacturer = 5, kManufacturerLength = 40;
constexpr size_t kType = 45, kTypeLength = 40;
constexpr size_t kArticleNo = 85, kArticleNoLength = 20;
constexpr size_t kSerialNo = 105, kSerialNoLength = 10;
constexpr size_t kPrintSerialNo = 115, kPrintSerialNoLength = 8;
constexpr size_t kShutterAssemblyDate = 123, kShutterAssemblyDateLength = 10;
constexpr size_t kLensAssemblyDate = 133, kLensAssemblyDateLength = 10;
constexpr size_t kFocalLength = 143;
constexpr size_t kImageCircle = 145;
constexpr size_t kShortestExposure = 147;
constexpr size_t kAddress = 148;
constexpr size_t kMinApertureIndex = 149;
constexpr size_t kMaxApertureIndex = 150;
constexpr size_t kDefaultShutterSpeed = 151;
constexpr size_t kDefaultApertureIndex = 153;
constexpr size_t kDefaultFlashMode = 154;
constexpr size_t kDefaultWakeUpTime = 155;
constexpr size_t kApertureOffset = 157;
constexpr size_t kShutterImpulseTime = 158;
constexpr size_t kShutterMinOpenTime = 159;
constexpr size_t kLevels = 160;  // level off, release, open, release-open, tolerance, min 48 V
constexpr size_t kFlags = 168;   // bit 0: wake up with a separate signal
}  // namespace Setup

/// The frame checksum: from 0xFFFF subtract every byte, adding 0xFFFF back whenever the
/// running value goes negative.
uint16_t ComputeChecksum(std::span<const uint8_t> bytes);

/// Writes the payload length (frame length minus 7) into bytes 3-4 of a whole frame.
void SetPayloadLength(std::span<uint8_t> frame);

/// Writes the checksum of all bytes but the last two into the last two, high byte first.
void SetChecksum(std::span<uint8_t> frame);

/// The 7-byte request {0, code, 0, 0, 0, checksum}.
std::array<uint8_t, kSimpleFrameLength> MakeSimpleRequest(uint8_t code);

/// The standard command as it stands before anything was set: code 1, payload 20, control
/// byte 0x0A (shutter closed, aperture stopped down), all else 0.
std::array<uint8_t, kStandardCommandLength> MakeInitialStandardCommand();

inline unsigned GetInt(uint8_t high, uint8_t low) { return high * 256u + low; }
inline uint32_t GetLong(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}
inline void SetInt(std::span<uint8_t> frame, unsigned value, size_t high, size_t low)
{
    frame[high] = static_cast<uint8_t>(value >> 8);
    frame[low] = static_cast<uint8_t>(value);
}

enum class eReplyCheck { kOK, kWrongLength, kWrongEcho, kBadStatus, kBadPayloadLength, kBadChecksum };

/// Judges the bytes that arrived as the reply to command `code`: exactly `expectedLength`
/// bytes, the command echoed, status 0 when `needStatusOK`, a payload length that matches and
/// a valid checksum. Nothing of a reply may be used before this says kOK.
eReplyCheck CheckReply(std::span<const uint8_t> reply, uint8_t code, size_t expectedLength,
                       bool needStatusOK = true);

/// Text of a check result, for diagnostics.
const char* ReplyCheckName(eReplyCheck check);

/// Information reply (command 0): firmware version and the two actuation counters.
struct sShutterInfo {
    unsigned firmwareVersion = 0;
    uint32_t shutterCount = 0;
    uint32_t apertureCount = 0;
};
sShutterInfo DecodeInfo(std::span<const uint8_t, kInfoReplyLength> reply);

/// What the kit takes from a setup record at connection.
struct sLensData {
    unsigned minApertureIndex = 0;
    unsigned maxApertureIndex = 0;
    unsigned shortestExposureMs = 0;
    unsigned defaultExposureMs = 0;
    unsigned defaultApertureIndex = 0;
    unsigned defaultFlashMode = 0;
    unsigned focalLength = 0;
    char manufacturer[Setup::kManufacturerLength + 1] = {};
    char type[Setup::kTypeLength + 1] = {};
    char articleNumber[Setup::kArticleNoLength + 1] = {};
    char serialNumber[Setup::kSerialNoLength + 1] = {};
};
sLensData DecodeLensData(std::span<const uint8_t, kSetupRecordLength> record);

/// One entry of the kit's tables: a label of at most 15 characters and its value.
struct sTableEntry {
    char label[16];
    double value;
};

constexpr int kExposureTimeEntries = 158;  // 157 times and the "-----" entry
constexpr int kApertureEntries = 90;
constexpr int kOneSecondIndex = 78;
constexpr unsigned kLongestExposureMs = 64000;  // "64s", the longest time the kit offers

/// Exposure times one sixth of a stop apart, 1/8000 s at index 0, 1 s at 78, 8192 s at 156.
extern const std::array<sTableEntry, kExposureTimeEntries> kExposureTimeList;
/// F-numbers one sixth of a stop apart, f/1.0 at index 0 to f/170 at index 89.
extern const std::array<sTableEntry, kApertureEntries> kApertureList;

/// Index of the exposure time nearest `milliseconds`; on a tie the longer one.
int GetExposureTime2Index(unsigned milliseconds);

/// Milliseconds of a table entry's seconds, halves going up.
unsigned ExposureIndexToMilliseconds(int index);

/// Longest the kit waits for the shutter to reach a state: 7000 ms, or for a release the
/// exposure time plus the wake-up delay plus 7000 ms.
long long PollLimitMs(bool release, unsigned exposureMs, unsigned wakeUpDelay);

}  // namespace ObturaKit
