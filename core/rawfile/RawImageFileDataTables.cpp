// The black noise, defect and multi-shot tables of the maker note: the black standard
// deviation with its process-wide cache and recalculation rule, the multi-shot and defect
// lists, dark and over-clock values, the top black rows and the correction data record.

#include "core/rawfile/RawImageFileData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

using namespace TiffTags;

namespace {

// Range limit for real-valued deviations. The integer tag has its own limits below, starting at 1,
// so a stored integer 0 is refused on reading while a real 0.0 is accepted.
constexpr double kMaxBlackSd = 10000;
constexpr int32_t kMinBlackSdInteger = 1;
constexpr int32_t kMaxBlackSdInteger = 9999;
constexpr uint32_t kHsMultiEntries = 192;
constexpr uint32_t kMaxDarkValues = 16;
constexpr uint32_t kMaxHostRevisionChars = 100;
constexpr uint64_t kLastRecalcRevision = 30399;  // host revisions up to 3.3.99
constexpr int32_t kEarlyCmosType = 17;
// Byte position of the length word inside a correction data record. The word takes 4 bytes, so a
// record needs at least 8 bytes before its length can be read.
constexpr uint32_t kCorrectionRecordLengthOffset = 4;

// ---------------------------------------------------------------------------------------
// kBlackSdCache: black standard deviations by image id, at most 1000, least recently used
// out first. Files are described on the task servers' threads as well as the main thread.

class CBlackSdCache {
public:
    static constexpr size_t kCapacity = 1000;

    CBlackSdCache() : mutex_(CMutexMac::Create()) {}

    // Id 0 is never stored; otherwise all images that yield 0 would share a single entry and
    // answer for each other. Storing a known id replaces its value and counts as a use.
    void Store(uint64_t id, double sd)
    {
        if (id == 0)
            return;
        CMutexProtector lock(mutex_.get());
        // One above the largest stamp present marks this entry as the most recent: with stamps 4,
        // 9 and 7 in the map the new one gets 10. The maximum is taken under the lock, so two
        // threads cannot draw the same number.
        uint32_t stamp = GetBlackSdCacheMaxUse() + 1;
        auto found = entries_.find(id);
        if (found != entries_.end()) {
            found->second = {stamp, sd};
            return;
        }
        // Only a new id gets this far, so refreshing an existing entry never pushes another one
        // out. Evicting before the insertion keeps the map at kCapacity entries at most.
        while (entries_.size() >= kCapacity) {
            // The smallest stamp goes; on equal stamps the smallest id (the map's order).
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.stamp < b.second.stamp;
            });
            entries_.erase(oldest);
        }
        entries_.emplace(id, sEntry{stamp, sd});
    }

    // On a miss *sd stays as it was. A hit changes the entry's stamp, so a lookup writes to the
    // map as well and needs the same lock as Store().
    bool Find(uint64_t id, double* sd)
    {
        if (id == 0)
            return false;
        CMutexProtector lock(mutex_.get());
        auto found = entries_.find(id);
        if (found == entries_.end())
            return false;
        // Renewing the stamp is what makes the eviction go by last use; without it the entry
        // stored longest ago would go first, however often it is read.
        found->second.stamp = GetBlackSdCacheMaxUse() + 1;
        *sd = found->second.value;
        return true;
    }

private:
    struct sEntry {
        uint32_t stamp;
        double value;
    };

    // The largest use stamp in the cache; 0 when it is empty. Called with the lock held.
    uint32_t GetBlackSdCacheMaxUse() const
    {
        // Starting from 0 gives the first entry of an empty cache the stamp 1. The scan visits the
        // whole map, which the capacity keeps short.
        uint32_t largest = 0;
        for (const auto& entry : entries_)
            largest = std::max(largest, entry.second.stamp);
        return largest;
    }

    std::unique_ptr<CXMutex> mutex_;  // guards entries_
    std::map<uint64_t, sEntry> entries_;
};

CBlackSdCache& kBlackSdCache()
{
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive at once.
    static CBlackSdCache cache;
    return cache;
}

// The key is computed from the header on each call, so separate header objects that yield the same
// image id share one entry.
void StoreCachedBlackStandardDeviation(const CRawTiffHeader* header, double sd)
{
    kBlackSdCache().Store(CRawImageFileData::GetImageUniqueID(header), sd);
}

bool FindCachedBlackStandardDeviation(const CRawTiffHeader* header, double* sd)
{
    return kBlackSdCache().Find(CRawImageFileData::GetImageUniqueID(header), sd);
}

// ---------------------------------------------------------------------------------------
// Lists

enum class eList { kMissing, kNotLoaded, kRead };

// The values of a maker-note list, when the header holds them in memory: as 32-bit integers,
// or as 16-bit values with the bits of each stored element kept.
bool ReadElements(const CRawTiffTag& entry, int32_t* values, uint32_t& n)
{
    return GetMultiIntegerValue(entry.type, entry.count, entry.value.word, entry.data, values, n);
}

bool ReadElements(const CRawTiffTag& entry, int16_t* values, uint32_t& n)
{
    return GetMultiShortValue(entry.type, entry.count, entry.value.word, entry.data, values, n);
}

// The element type of the vector picks the ReadElements() overload. The vector is filled only for
// kRead; for a tag that is absent, not in memory or not convertible it comes back empty, and the
// returned state tells callers which of these to log.
template <typename T>
eList ReadList(const CRawTiffHeader* header, uint16_t tag, std::vector<T>& out)
{
    out.clear();
    const CRawTiffTag* entry = header != nullptr ? header->GetTag(kMakerNoteIfd, tag) : nullptr;
    if (entry == nullptr)
        return eList::kMissing;
    // Checked before the allocation below, so an entry whose values are not in memory does not
    // cost a buffer of its announced count.
    if (!entry->HasData())
        return eList::kNotLoaded;
    std::vector<T> values(entry->count);
    uint32_t n = entry->count;
    if (!ReadElements(*entry, values.data(), n))
        return eList::kNotLoaded;
    // The count after reading may differ from the room offered. Cutting to the smaller one drops
    // unread trailing zeros and cannot lengthen the list.
    values.resize(std::min<size_t>(n, values.size()));
    out = std::move(values);
    return eList::kRead;
}

// A dump file of the "TWDumpDir" folder of the support folder, opened for appending; null
// (logged) when the folder is unknown or cannot be made.
FILE* OpenDumpFile(const char* name)
{
    std::string support = GetApplicationSupportSpec().GetFullPath();
    if (support.empty()) {
        DebugLog("Warning! no support folder for the dump file %s", name);
        return nullptr;
    }
    std::string folder = support + "/TWDumpDir";
    // The result is not looked at because mkdir also fails when the folder already exists. A
    // folder that really is missing shows up when fopen fails.
    mkdir(folder.c_str(), 0755);
    std::string path = folder + "/" + name;
    // Appending keeps earlier dumps, so successive images follow one another in the same file. The
    // caller closes the file.
    FILE* file = std::fopen(path.c_str(), "a+");
    if (file == nullptr)
        DebugLog("Warning! cannot open the dump file %s", path.c_str());
    return file;
}

void DumpBlemishList(const std::vector<int16_t>& list)
{
    DebugLog("kBlemishListMaker has size %d", int(list.size()));
    FILE* file = OpenDumpFile("BlemishRead.txt");
    if (file == nullptr)
        return;
    for (size_t i = 0; i < list.size(); ++i)
        std::fprintf(file, "%6u %6d\n", unsigned(i), int(list[i]));
    std::fclose(file);
}

// Groups of a count and that many columns, one group per sensor row; a group announcing more
// columns than the list still holds shows the ones there are.
void DumpBlackHotPixList(const std::vector<uint16_t>& list)
{
    DebugLog("kBlackHotPixMaker has size %d", int(list.size()));
    FILE* file = OpenDumpFile("blackImage.txt");
    if (file == nullptr)
        return;
    std::fprintf(file, "blackHotPixListSize=%u\n%6s %6s %6s\n", unsigned(list.size()), "numvals", "Y", "X");
    size_t i = 0;
    // The row number is the index of the group, not a stored value. The list 2, 10, 20, 0, 1, 7
    // prints row 0 with columns 10 and 20, row 1 with none and row 2 with column 7.
    for (int32_t row = 0; i < list.size(); ++row) {
        uint32_t count = list[i++];
        std::fprintf(file, "%6d %6d ", int(count), row);
        for (uint32_t c = 0; c < count && i < list.size(); ++c)
            std::fprintf(file, " %6d", int(list[i++]));
        std::fprintf(file, "\n");
    }
    std::fclose(file);
}

// *count is the room in values on entry and the number of values on success. On failure it keeps
// its old value. A negative room is refused because it would turn into a huge unsigned one.
bool ReadDoubles(const CRawTiffHeader* header, uint16_t tag, double* values, int32_t* count)
{
    if (header == nullptr || values == nullptr || count == nullptr || *count < 0)
        return false;
    uint32_t n = uint32_t(*count);
    if (!header->GetMultiDoubleTag(kMakerNoteIfd, tag, values, &n))
        return false;
    *count = int32_t(std::min<uint32_t>(n, uint32_t(*count)));
    return true;
}

// File offset and byte count of an UNDEFINED maker-note block; values of 4 bytes or fewer
// stand in the entry itself, 8 bytes into it.
bool BlockInfo(const CRawTiffHeader* header, uint16_t tag, uint32_t* offset, uint32_t* byteCount)
{
    if (header == nullptr || offset == nullptr || byteCount == nullptr)
        return false;
    int32_t type = 0;
    uint32_t count = 0, value = 0;
    const void* data = nullptr;
    if (!header->GetTagInfo(kMakerNoteIfd, tag, type, count, value, &data) || type != kTypeUndefined)
        return false;
    // In a TIFF entry the tag number, the type and the count take the first 8 bytes, and the value
    // field follows. For such a short block that field holds the bytes themselves, so the position
    // has to be derived from the entry; for a longer one it already is the file offset.
    if (count <= 4) {
        uint32_t entry = header->GetTagEntryOffset(kMakerNoteIfd, tag);
        if (entry == 0)
            return false;
        value = entry + 8;
    }
    *offset = value;
    *byteCount = count;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Black standard deviation

bool CRawImageFileData::GetBlackStandardDeviation(const CRawTiffHeader* header, double* sd)
{
    if (header == nullptr || sd == nullptr)
        return false;
    double value = 0;
    if (FindCachedBlackStandardDeviation(header, &value) ||
        header->GetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, value)) {
        *sd = value;
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(value >= 0 && value <= kMaxBlackSd)) {
            DebugLog("Warning! GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationRMaker) returned stdDev=%.2f", value);
            return false;
        }
        return true;
    }
    int32_t integer = 0;
    if (!header->GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, integer))
        return false;
    *sd = integer;
    if (integer < kMinBlackSdInteger || integer > kMaxBlackSdInteger) {
        DebugLog("Warning! GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker) returned stdDev=%d", integer);
        return false;
    }
    return true;
}

// Writes the integer tag and then the real one, and succeeds once the integer is written, even if
// the real one fails. A value out of range is logged but still written when it fits 32 bits. Only
// a value that is in range and reached the real tag enters the cache.
bool CRawImageFileData::SetBlackStandardDeviation(CRawTiffHeader* header, double sd)
{
    if (header == nullptr)
        return false;
    bool inRange = sd >= 0 && sd < kMaxBlackSd;
    if (!inRange)
        DebugLog("Warning! CRawImageFileData::SetBlackStandardDeviation() got stdDev=%g", sd);
    // The integer part must exist as a 32-bit value before it can be stored at all.
    if (!(std::fabs(sd) < 2147483648.0)) {
        DebugLog("Error! CRawImageFileData::SetBlackStandardDeviation() stdDev=%g cannot be stored", sd);
        return false;
    }
    // The conversion drops the fraction: 12.7 is stored as 12 here and in full in the real tag,
    // which readers prefer. A value such as -3.5 becomes -3 and needs the signed type.
    int32_t integer = int32_t(sd);
    bool written = header->SetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, integer,
                                         integer < 0 ? kTypeSLong : kTypeLong);
    if (!written)
        return false;
    bool realWritten = header->SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, sd);
    if (inRange && realWritten)
        StoreCachedBlackStandardDeviation(header, sd);
    return written;
}

// Reads at most room values from the tag that SetBlackStandardDeviation() uses for its single
// integer. The list is cleared first, so it is empty after any failure.
bool CRawImageFileData::GetBlackStandardDeviationList(const CRawTiffHeader* header, std::vector<double>& list,
                                                      size_t room)
{
    list.clear();
    if (header == nullptr || header->GetTag(kMakerNoteIfd, kBlackStandardDeviationMaker) == nullptr)
        return false;
    std::vector<double> values(std::min<size_t>(room, UINT32_MAX));
    uint32_t n = uint32_t(values.size());
    if (!header->GetMultiDoubleTag(kMakerNoteIfd, kBlackStandardDeviationMaker, values.data(), &n))
        return false;
    values.resize(std::min<size_t>(n, values.size()));
    list = std::move(values);
    return true;
}

// Replaces the content of the same tag that holds the single integer value, as signed rationals.
// The real-valued tag and the cache are not touched.
bool CRawImageFileData::SetBlackStandardDeviationList(CRawTiffHeader* header, const double* values, int32_t count)
{
    return header != nullptr && count >= 0 &&
           header->SetMultiDoubleTag(kMakerNoteIfd, kBlackStandardDeviationMaker, values, uint32_t(count),
                                     kTypeSRational);
}

// Answers whether the stored deviation is too large for the image's gain and exposure timing. Any
// missing input gives false, so the stored value stands. The value comes from the real tag
// directly, not from the cache.
bool CRawImageFileData::BlackStandardDeviationRecalcNeeded(const CRawTiffHeader* header)
{
    double s = 0;
    if (header == nullptr || !header->GetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, s))
        return false;
    // The extra byte, zeroed in advance, keeps room for a terminator beyond the characters asked
    // for, which the scan below relies on to stop.
    char revision[kMaxHostRevisionChars + 1] = {0};
    if (!header->GetStringTag(kMakerNoteIfd, kHostRevisionMaker, revision, kMaxHostRevisionChars))
        return false;
    // Digits and dots: a digit appends itself, a dot a 0 (3.3.1 gives 30301). The number only
    // grows, so the scan stops once it is past the last revision that needs the rule.
    uint64_t r = 0;
    // 3.4.0 gives 30400 and is past the limit. Any other character ends the number, so 3.3.1b
    // counts as 30301. Stopping early also keeps r far from overflow for a long run of digits.
    for (const char* p = revision; *p != 0 && r <= kLastRecalcRevision; ++p) {
        if (*p >= '0' && *p <= '9')
            r = r * 10 + uint64_t(*p - '0');
        else if (*p == '.')
            r *= 10;
        else
            break;
    }
    if (r > kLastRecalcRevision)
        return false;
    int32_t type = 0;
    if (!header->GetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, type) || type != kEarlyCmosType)
        return false;
    double g = GetAnalogGain(header);
    // A negative gain is replaced by 1, which leaves the limit unscaled. Zero and NaN fail the
    // next test and give no recalculation.
    if (g < 0)
        g = 1;
    if (!(g > 0))
        return false;
    int32_t timing[7] = {0};
    uint32_t count = 7;
    // Only the first timing value enters the rule; values above 500 are outside its reach.
    if (!GetExposureTimingVariables(header, timing, &count) || count < 1 || timing[0] > 500)
        return false;
    double t = timing[0];
    // The limit grows with the square root of the gain and linearly with the time value. Gain 1
    // and time 100 give 0.02 * 3.873 * 60, about 4.65; gain 4 doubles that to about 9.3.
    double limit = std::sqrt(g) * 0.02 * 3.872983346207417 * (t * 0.1 + 50);  // sqrt(15)
    bool needed = s > limit;
    if (needed && IsDebugKeySet("logbsd"))
        DebugLog("BlackStandardDeviationRecalcNeeded() Standard deviation %.2f > %.2f", s, limit);
    return needed;
}

// ---------------------------------------------------------------------------------------
// Multi-shot and defect lists

std::vector<int32_t> CRawImageFileData::GetHsMulti(const CRawTiffHeader* header)
{
    std::vector<int32_t> list;
    const CRawTiffTag* entry = header != nullptr ? header->GetTag(kMakerNoteIfd, kMultiHsMaker) : nullptr;
    uint32_t stored = entry != nullptr ? entry->count : 0;
    // An unexpected count, including 0 for a missing tag, is only logged. The list is still
    // returned as read, so callers must check its size before indexing.
    if (stored != kHsMultiEntries)
        DebugLog("Warning: GetHsMulti() found %d entries (expected %d)", int(stored), int(kHsMultiEntries));
    ReadList(header, kMultiHsMaker, list);
    return list;
}

std::vector<int32_t> CRawImageFileData::GetMsMultiCol(const CRawTiffHeader* header)
{
    std::vector<int32_t> list;
    ReadList(header, kMsMultiColMaker, list);
    return list;
}

std::vector<int16_t> CRawImageFileData::GetBlemishList(const CRawTiffHeader* header)
{
    std::vector<int16_t> list;
    if (ReadList(header, kBlemishListMaker, list) == eList::kRead && IsDebugKeySet("DumpBlemish"))
        DumpBlemishList(list);
    return list;
}

std::vector<uint16_t> CRawImageFileData::GetBlackHotPixList(const CRawTiffHeader* header)
{
    std::vector<int16_t> values;
    eList state = ReadList(header, kBlackHotPixMaker, values);
    if (state == eList::kNotLoaded)
        DebugLog("kBlackHotPixMaker Tag incorrectly read by CRawTiffTag::ReadFrom(maxBytes =32768)!! ");
    // The elements are read as signed 16-bit values and converted back to unsigned here, which
    // keeps their bits: a stored 40000 arrives as -25536 and becomes 40000 again.
    std::vector<uint16_t> list(values.begin(), values.end());
    if (state == eList::kRead && IsDebugKeySet("DumpBlackImage"))
        DumpBlackHotPixList(list);
    return list;
}

std::vector<int16_t> CRawImageFileData::GetMultiShotPosList(const CRawTiffHeader* header)
{
    std::vector<int16_t> list;
    if (ReadList(header, kMultiShotPosMaker, list) == eList::kNotLoaded)
        DebugLog("kMultiShotPosMaker Tag incorrectly read");
    return list;
}

// ---------------------------------------------------------------------------------------
// Dark and over-clock values

bool CRawImageFileData::GetDarkCalculationValues(const CRawTiffHeader* header, double* values, int32_t* count)
{
    return ReadDoubles(header, kDarkCalculationValuesMaker, values, count);
}

// The dark values come in groups of three, and the third of each group is the level. *count is the
// number of levels there is room for on entry and the number delivered on success.
bool CRawImageFileData::GetDarkLevels(const CRawTiffHeader* header, double* levels, int32_t* count)
{
    if (header == nullptr || levels == nullptr || count == nullptr || *count <= 0)
        return false;
    double values[kMaxDarkValues];
    // The product is formed in 64 bits because three times a large count would overflow 32 bits.
    // Room for 2 levels asks for 6 values.
    int32_t n = int32_t(std::min<int64_t>(3 * int64_t(*count), kMaxDarkValues));
    if (!GetDarkCalculationValues(header, values, &n) || n % 3 != 0)
        return false;
    *count = n / 3;
    for (int32_t i = 0; i < *count; ++i)
        levels[i] = std::max(0.0, values[3 * i + 2]);
    return true;
}

// The two over-clock lists lie under consecutive tag numbers, so which is added to the first one.
// Other values are refused because they would address an unrelated tag.
bool CRawImageFileData::GetOverClockValues(const CRawTiffHeader* header, double* values, int32_t* count,
                                           int32_t which)
{
    if (which != 0 && which != 1)
        return false;
    return ReadDoubles(header, uint16_t(kVerticalOverClockLevelMaker + which), values, count);
}

// ---------------------------------------------------------------------------------------
// Top black data and correction data

bool CRawImageFileData::GetTopBlackDataInfo(const CRawTiffHeader* header, uint32_t* offset, uint32_t* byteCount)
{
    return BlockInfo(header, kTopBlackDataMaker, offset, byteCount);
}

bool CRawImageFileData::GetTopBlackSize(const CRawTiffHeader* header, CXPoint* size)
{
    if (header == nullptr || size == nullptr)
        return false;
    const CRawTiffTag* entry = header->GetTag(kMakerNoteIfd, kTopBlackSizeMaker);
    int32_t values[2] = {0, 0};
    uint32_t n = 2;
    if (entry == nullptr || entry->count != 2 || !header->GetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, values, &n))
        return false;
    // The tag stores the vertical size first: values 12 and 4000 give x = 4000 and y = 12.
    size->x = values[1];
    size->y = values[0];
    return true;
}

// The data tag alone decides the result. The size describes that data, so both go together; a size
// tag that is already absent does not change the answer.
bool CRawImageFileData::DeleteTopBlackData(CRawTiffHeader* header)
{
    if (header == nullptr || header->GetTag(kMakerNoteIfd, kTopBlackDataMaker) == nullptr)
        return false;
    header->DeleteTag(kMakerNoteIfd, kTopBlackDataMaker);
    header->DeleteTag(kMakerNoteIfd, kTopBlackSizeMaker);
    return true;
}

bool CRawImageFileData::GetCorrectionDataInfo(const CRawTiffHeader* header, uint32_t* offset, uint32_t* byteCount)
{
    return BlockInfo(header, kCorrectionDataMaker, offset, byteCount);
}

// No copy is made: *data points into the header's entry, so it must not be used after that tag is
// replaced or deleted or the header is gone. Blocks of up to 4 bytes stand in the value field
// itself.
bool CRawImageFileData::GetCorrectionData(const CRawTiffHeader* header, const uint8_t** data, uint32_t* byteCount)
{
    if (header == nullptr || data == nullptr || byteCount == nullptr)
        return false;
    const CRawTiffTag* entry = header->GetTag(kMakerNoteIfd, kCorrectionDataMaker);
    if (entry == nullptr || entry->type != kTypeUndefined || !entry->HasData())
        return false;
    *data = entry->count <= 4 ? entry->value.bytes : static_cast<const uint8_t*>(entry->data);
    *byteCount = entry->count;
    return true;
}

bool CRawImageFileData::SetCorrectionData(CRawTiffHeader* header, const uint8_t* record, uint32_t recordBytes)
{
    if (header == nullptr || record == nullptr)
        return false;
    if (recordBytes < kCorrectionRecordLengthOffset + 4) {
        DebugLog("Error! CRawImageFileData::SetCorrectionData() record of %u bytes holds no length", recordBytes);
        return false;
    }
    const uint8_t* word = record + kCorrectionRecordLengthOffset;
    // Assembled byte by byte, lowest first, so neither the machine's byte order nor the alignment
    // of the record matters. The bytes 0, 1, 0, 0 give 256.
    uint32_t length = uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24;
    // The length counts from the start of the record, so it must cover the 8 bytes up to and
    // including itself and must not reach past the buffer.
    if (length < kCorrectionRecordLengthOffset + 4 || length > recordBytes) {
        DebugLog("Error! CRawImageFileData::SetCorrectionData() record claims %u bytes, %u are there", length,
                 recordBytes);
        return false;
    }
    // The record's own length is stored rather than recordBytes: a 300-byte buffer whose record
    // claims 256 loses its last 44 bytes.
    return header->SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, record, length, true, kTypeUndefined);
}
