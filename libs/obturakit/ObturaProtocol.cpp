/*
 * Builds request frames, judges replies, decodes the ones that passed, and holds the exposure-time
 * and aperture tables. A request gets its fields first, then its payload length, then its
 * checksum, because the checksum covers the length bytes. A reply has to pass CheckReply before a
 * decoder reads fixed offsets from it. The tables are filled once during static initialization and
 * are constant afterwards; the index and millisecond conversions read them, so static initializers
 * of other files must not rely on those.
 */
#include "ObturaProtocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace ObturaKit {

// An empty span gives 0xFFFF; the five leading bytes {0, 3, 0, 0, 0} of a read-setup request give
// 0xFFFC.
uint16_t ComputeChecksum(std::span<const uint8_t> bytes)
{
    // The shutter's own rule: it wraps by 0xFFFF, not by 0x10000.
    int32_t sum = 0xFFFF;
    for (uint8_t b : bytes) {
        sum -= b;
        // One addition is enough, as a byte takes off at most 255: 3 minus 5 gives -2, which
        // becomes 65533. A sum of exactly 0 stays 0.
        if (sum < 0)
            sum += 0xFFFF;
    }
    return static_cast<uint16_t>(sum);
}

void SetPayloadLength(std::span<uint8_t> frame)
{
    // The span must be the whole frame, at least 7 bytes, or the subtraction wraps. A 27-byte
    // standard command gets 20, a 187-byte setup record 180.
    SetInt(frame, static_cast<unsigned>(frame.size() - kFrameOverhead), 3, 4);
}

// Has to run last: a later change to any byte it covers leaves the stored sum wrong.
void SetChecksum(std::span<uint8_t> frame)
{
    const size_t n = frame.size() - 2;
    SetInt(frame, ComputeChecksum(frame.first(n)), n, n + 1);
}

std::array<uint8_t, kSimpleFrameLength> MakeSimpleRequest(uint8_t code)
{
    // The length bytes stay 0, which is already right for a frame without payload, so just the
    // checksum is missing.
    std::array<uint8_t, kSimpleFrameLength> frame{0, code, 0, 0, 0, 0, 0};
    SetChecksum(frame);
    return frame;
}

std::array<uint8_t, kStandardCommandLength> MakeInitialStandardCommand()
{
    std::array<uint8_t, kStandardCommandLength> frame{};
    frame[1] = kCommandStandard;
    frame[5] = kControlShutterClosed | kControlApertureStoppedDown;
    // Length before checksum: the non-zero bytes are then 1, 20 and 10, and the checksum becomes
    // 0xFFFF - 31 = 0xFFE0.
    SetPayloadLength(frame);
    SetChecksum(frame);
    return frame;
}

// The first test that fails names the result, so a reply with several defects reports the earliest
// one in this order.
eReplyCheck CheckReply(std::span<const uint8_t> reply, uint8_t code, size_t expectedLength, bool needStatusOK)
{
    // Length comes first because the tests below index up to the last expected byte. The lower
    // bound keeps the subtraction of the overhead from wrapping.
    if (expectedLength < kFrameOverhead || reply.size() != expectedLength)
        return eReplyCheck::kWrongLength;
    if (reply[1] != code)
        return eReplyCheck::kWrongEcho;
    if (needStatusOK && reply[2] != 0)
        return eReplyCheck::kBadStatus;
    // A 37-byte standard reply must announce 30 bytes here, a 7-byte acknowledgement 0.
    if (GetInt(reply[3], reply[4]) != expectedLength - kFrameOverhead)
        return eReplyCheck::kBadPayloadLength;
    const size_t n = expectedLength - 2;
    if (ComputeChecksum(reply.first(n)) != GetInt(reply[n], reply[n + 1]))
        return eReplyCheck::kBadChecksum;
    return eReplyCheck::kOK;
}

const char* ReplyCheckName(eReplyCheck check)
{
    switch (check) {
    case eReplyCheck::kOK: return "ok";
    case eReplyCheck::kWrongLength: return "wrong length";
    case eReplyCheck::kWrongEcho: return "wrong command echo";
    case eReplyCheck::kBadStatus: return "error status";
    case eReplyCheck::kBadPayloadLength: return "wrong payload length";
    case eReplyCheck::kBadChecksum: return "bad checksum";
    }
    // Reached just for a value outside the enumerators. Without a default case the compiler can
    // warn when a new enumerator has no text.
    return "?";
}

// The span type fixes the length but says nothing about the content; the caller must have checked
// the reply.
sShutterInfo DecodeInfo(std::span<const uint8_t, kInfoReplyLength> reply)
{
    sShutterInfo info;
    info.firmwareVersion = GetInt(reply[5], reply[6]);
    info.shutterCount = GetLong(&reply[7]);
    info.apertureCount = GetLong(&reply[11]);
    return info;
}

namespace {

// N is the record field's width plus one, so the whole field is copied and a terminator added,
// even when the field is filled to its last byte. A 41-byte manufacturer array takes bytes 5 to
// 44. Padding inside the field is kept.
template <size_t N>
void CopyField(char (&out)[N], std::span<const uint8_t, kSetupRecordLength> record, size_t offset)
{
    static_assert(N >= 2);
    std::memcpy(out, &record[offset], N - 1);
    out[N - 1] = 0;
}

}  // namespace

sLensData DecodeLensData(std::span<const uint8_t, kSetupRecordLength> record)
{
    sLensData lens;
    lens.minApertureIndex = record[Setup::kMinApertureIndex];
    lens.maxApertureIndex = record[Setup::kMaxApertureIndex];
    // A single byte, so this limit is at most 255 ms, while the default exposure below has two
    // bytes.
    lens.shortestExposureMs = record[Setup::kShortestExposure];
    lens.defaultExposureMs = GetInt(record[Setup::kDefaultShutterSpeed], record[Setup::kDefaultShutterSpeed + 1]);
    lens.defaultApertureIndex = record[Setup::kDefaultApertureIndex];
    lens.defaultFlashMode = record[Setup::kDefaultFlashMode];
    lens.focalLength = GetInt(record[Setup::kFocalLength], record[Setup::kFocalLength + 1]);
    CopyField(lens.manufacturer, record, Setup::kManufacturer);
    CopyField(lens.type, record, Setup::kType);
    CopyField(lens.articleNumber, record, Setup::kArticleNo);
    CopyField(lens.serialNumber, record, Setup::kSerialNo);
    return lens;
}

namespace {

// The position of a label is its index, six entries to a doubling: "1s" is 78, "2s" is 84. These
// texts are not the source of the values: index 0 reads "1/8000" but stands for 1/8192 s.
constexpr const char* kExposureLabels[] = {
    "1/8000", "1/7200", "1/6400", "1/6000", "1/5000", "1/4500", "1/4000", "1/3649", "1/3200", "1/3000",
    "1/2580", "1/2300", "1/2000", "1/1800", "1/1600", "1/1500", "1/1250", "1/1125", "1/1000", "1/900",
    "1/800",  "1/720",  "1/640",  "1/560",  "1/500",  "1/450",  "1/400",  "1/360",  "1/320",  "1/280",
    "1/250",  "1/220",  "1/200",  "1/180",  "1/160",  "1/140",  "1/125",  "1/110",  "1/100",  "1/90",
    "1/80",   "1/70",   "1/60",   "1/55",   "1/50",   "1/45",   "1/40",   "1/35",   "1/30",   "1/28",
    "1/25",   "1/22",   "1/20",   "1/17",   "1/15",   "1/14",   "1/13",   "1/11",   "1/10",   "1/9",
    "1/8",    "1/7.1",  "1/6.3",  "1/5.6",  "1/5",    "1/4.5",  "1/4",    "1/3.6",  "1/3.2",  "1/2.8",
    "1/2.5",  "1/2.2",  "1/2",    "1/1.8",  "1/1.6",  "1/1.4",  "1/1.3",  "1/1.1",  "1s",     "1.1s",
    "1.3s",   "1.4s",   "1.6s",   "1.8s",   "2s",     "2.2s",   "2.5s",   "2.8s",   "3.2s",   "3.6s",
    "4s",     "4.5s",   "5.0s",   "5.6s",   "6.3s",   "7.1s",   "8s",     "9s",     "10s",    "11s",
    "13s",    "14s",    "16s",    "18s",    "20s",    "23s",    "25s",    "29s",    "32s",    "36s",
    "40s",    "45s",    "51s",    "57s",    "64s",    "72s",    "81s",    "91s",    "102s",   "114s",
    "128s",   "144s",   "161s",   "181s",   "203s",   "228s",   "256s",   "287s",   "322s",   "362s",
    "406s",   "456s",   "512s",   "575s",   "645s",   "724s",   "813s",   "912s",   "1024s",  "1150s",
    "1290s",  "1448s",  "1625s",  "1825s",  "2048s",  "2300s",  "2580s",  "2896s",  "3251s",  "3649s",
    "4096s",  "4598s",  "5160s",  "5793s",  "6502s",  "7298s",  "8192s",  "-----",
};

// These texts are also parsed for the table's values, so each must stay a plain number. Twelve
// entries double the f-number: "2.0" is 12, "4.0" is 24.
constexpr const char* kApertureLabels[] = {
    "1.0", "1.05", "1.1", "1.2", "1.25", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "2.0",
    "2.1", "2.2",  "2.4", "2.5", "2.7",  "2.8", "3.0", "3.2", "3.4", "3.5", "3.8", "4.0", "4.2",
    "4.5", "4.8",  "5.0", "5.3", "5.6",  "5.9", "6.3", "6.7", "7.1", "7.5", "8.0", "8.5", "9.0",
    "9.5", "10",   "10.5", "11", "12",   "13",  "13.5", "14", "15",  "16",  "17",  "18",  "19",
    "20",  "21",   "22",  "23",  "25",   "26",  "28",  "30",  "32",  "34",  "36",  "38",  "40",
    "42",  "45",   "47",  "50",  "52",   "55",  "60",  "64",  "68",  "72",  "76",  "80",  "85",
    "90",  "94",   "100", "106", "114",  "120", "128", "136", "145", "152", "160", "170",
};

// A lost or extra label stops the build instead of shifting the indexes after it; a wrong order
// would still pass.
static_assert(std::size(kExposureLabels) == kExposureTimeEntries);
static_assert(std::size(kApertureLabels) == kApertureEntries);

// The stored times are the rule's values written out as the shutter's tables give them: four
// significant digits below one second, two decimals from one second up.
double RoundedExposure(int index)
{
    const double exact = std::exp2((index - kOneSecondIndex) / 6.0);
    char text[32];
    // Printing and parsing back does the decimal rounding: index 80 is 2^(1/3) = 1.2599 and
    // becomes 1.26, index 77 is 0.890899 and becomes 0.8909.
    std::snprintf(text, sizeof text, exact < 1.0 ? "%.4g" : "%.2f", exact);
    return std::strtod(text, nullptr);
}

void SetLabel(sTableEntry& entry, const char* label)
{
    // Clearing first keeps the last byte zero, which strncpy alone would not do for a label of 15
    // characters or more.
    std::memset(entry.label, 0, sizeof entry.label);
    std::strncpy(entry.label, label, sizeof entry.label - 1);
}

std::array<sTableEntry, kExposureTimeEntries> BuildExposureTimeList()
{
    std::array<sTableEntry, kExposureTimeEntries> list{};
    for (int i = 0; i < kExposureTimeEntries; ++i) {
        SetLabel(list[i], kExposureLabels[i]);
        // The "-----" entry gets a value above the 8192 s before it, which keeps the list
        // ascending.
        list[i].value = i == kExposureTimeEntries - 1 ? 10000.0 : RoundedExposure(i);
    }
    return list;
}

std::array<sTableEntry, kApertureEntries> BuildApertureList()
{
    std::array<sTableEntry, kApertureEntries> list{};
    for (int i = 0; i < kApertureEntries; ++i) {
        SetLabel(list[i], kApertureLabels[i]);
        list[i].value = std::strtod(kApertureLabels[i], nullptr);
    }
    return list;
}

}  // namespace

const std::array<sTableEntry, kExposureTimeEntries> kExposureTimeList = BuildExposureTimeList();
const std::array<sTableEntry, kApertureEntries> kApertureList = BuildApertureList();

int GetExposureTime2Index(unsigned milliseconds)
{
    const double seconds = milliseconds / 1000.0;
    // The "-----" entry is no time; searching stops before it.
    const int last = kExposureTimeEntries - 2;
    // The list ascends, so the first entry above the wanted time and the one before it enclose it.
    // 1100 ms lies between 1.00 (index 78) and 1.12 (index 79) and gives 79; 0 ms gives 0, and
    // 8192 s or more falls through to 156.
    for (int i = 0; i <= last; ++i) {
        if (kExposureTimeList[i].value > seconds) {
            if (i == 0)
                return 0;
            const double above = kExposureTimeList[i].value - seconds;
            const double below = seconds - kExposureTimeList[i - 1].value;
            return above <= below ? i : i - 1;
        }
    }
    return last;
}

unsigned ExposureIndexToMilliseconds(int index)
{
    // The index is not checked here and must lie inside the table. Index 114 gives 64000, index 79
    // gives 1120, and index 0 gives 0 since 0.1221 ms rounds down.
    return static_cast<unsigned>(std::floor(kExposureTimeList[index].value * 1000.0 + 0.5));
}

long long PollLimitMs(bool release, unsigned exposureMs, unsigned wakeUpDelay)
{
    // The LL constant makes the sum 64 bits wide, so large unsigned inputs cannot wrap. A release
    // of 1000 ms with a delay of 200 may take 8200 ms.
    return release ? 7000LL + exposureMs + wakeUpDelay : 7000LL;
}

}  // namespace ObturaKit
