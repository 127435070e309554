/*
 * Keeps a list of image names, ids and sizes in memory, filled either from a live camera or from a
 * buffer of packed records. Both ways empty the list first and leave out names that
 * IsAcceptableName refuses, so it can hold fewer entries than capacity_ says. The volume label is
 * stored apart and supplies the name prefix, the display names and the volume ids used by the
 * lookups. ScanClassicDirectory touches none of this state: it turns raw device records into the
 * record layout that SetEntriesFromRecords reads. Indices are plain positions in the list, so a
 * removal shifts those behind it.
 */
#include "core/rawfile/X12ImageDirectory.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// One byte of the name array is held back for the terminating NUL.
constexpr size_t kMaxNameLength = sImageDirectoryEntry::kNameBytes - 1;
constexpr size_t kMaxLabelLength = CX12_ImageDirectory::kLabelBytes - 1;
// A record's name field in a directory buffer and in a classic record.
constexpr size_t kRecordNameOffset = 20;
constexpr size_t kRecordNameBytes = 28;
// Bounds on what the classic scan reads: record sizes and the directory itself.
constexpr uint64_t kMaxClassicRecordSize = 4096;
constexpr uint64_t kMaxClassicDirectoryBytes = uint64_t(256) << 20;

// Assembling the value from bytes reads little-endian data on any host and needs no alignment of
// p.
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The text of a field up to its first NUL, never past the field.
std::string FieldText(const uint8_t* p, size_t bytes)
{
    size_t n = 0;
    while (n < bytes && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool IsNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Clearing the array first terminates the name and removes the tail of a longer earlier one. A
// name above kMaxNameLength is cut without notice, so callers that must not lose characters check
// the length themselves.
void CopyName(sImageDirectoryEntry& entry, const std::string& name)
{
    std::memset(entry.name, 0, sizeof entry.name);
    std::memcpy(entry.name, name.data(), std::min(name.size(), kMaxNameLength));
}

// Position of the last '/' within the first 40 characters; npos when there is none.
size_t LastSlashWithin40(const std::string& name)
{
    const size_t at = name.substr(0, sImageDirectoryEntry::kNameBytes).rfind('/');
    return at;
}

// Whether a is greater than b in the folder listing's order: characters (a-z upper-cased)
// are compared while both lie before their name's last '/', the position where one folder
// part ends counting as '/'. A name without a '/' is never greater and nothing is greater
// than it.
bool FolderGreater(const std::string& a, const std::string& b)
{
    const size_t la = LastSlashWithin40(a), lb = LastSlashWithin40(b);
    if (la == std::string::npos || lb == std::string::npos)
        return false;
    size_t i = 0;
    while (i < la && i < lb && Upper(a[i]) == Upper(b[i]))
        ++i;
    // For "A/X" and "AB/X" the loop stops at i = 1 with '/' against 'B', so the shorter folder
    // sorts first. Folders that differ only in case end with '/' on both sides and compare as
    // equal. The signed type puts bytes from 0x80 up before ASCII whatever the platform's plain
    // char is.
    const signed char ca = i < la ? static_cast<signed char>(Upper(a[i])) : '/';
    const signed char cb = i < lb ? static_cast<signed char>(Upper(b[i])) : '/';
    return ca > cb;
}

}  // namespace

CX12_ImageDirectory::CX12_ImageDirectory(IImageDirectoryCamera* camera, const std::string& volumeLabel)
    : camera_(camera)
{
    // The given label serves as the fallback: ReadDirectory replaces it only when the camera
    // answers with one that fits.
    SetName(volumeLabel);
    ReadDirectory();
}

CX12_ImageDirectory::~CX12_ImageDirectory() = default;

// Leaves label_ and fReadFromCamera as they are.
void CX12_ImageDirectory::Clear()
{
    entries_.clear();
    allocated_ = false;
    capacity_ = 0;
}

bool CX12_ImageDirectory::IsAcceptableName(const std::string& name)
{
    bool dotDot = false;
    // Running while start <= size also visits the empty part after a trailing slash; the last part
    // sets start to size + 1, which ends the loop.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        // Only a whole part counts: "A/../B" is refused, while "A..B/C" passes.
        dotDot = dotDot || name.compare(start, end - start, "..") == 0;
        start = end + 1;
    }
    if (!name.empty() && name[0] != '/' && !dotDot)
        return true;
    DebugLog("Warning! CX12_ImageDirectory: the camera's image name \"%s\" is left out", name.c_str());
    return false;
}

void CX12_ImageDirectory::ReadDirectory()
{
    Clear();
    if (camera_ == nullptr || !camera_->HasDevice())
        return;
    // Cleared before the first request, so a failed label or list query leaves an empty directory
    // that IsUsable rejects. It turns true only once the image list has arrived.
    fReadFromCamera = false;
    std::string label;
    if (camera_->ReadParameterString("Device:VolumeLabel", label) != kVarOK || label.size() > kMaxLabelLength)
        return;
    label_ = label;
    std::vector<sImageDirectoryItem> items;
    if (camera_->GetImageList(items, kStoredImagesKind) != kVarOK)
        return;
    fReadFromCamera = true;
    // Counts what the camera reported, including items dropped below. The limit keeps a longer
    // list from wrapping in 32 bits.
    capacity_ = uint32_t(std::min<size_t>(items.size(), std::numeric_limits<uint32_t>::max()));
    allocated_ = true;
    entries_.reserve(capacity_);
    for (size_t i = 0; i < items.size() && entries_.size() < capacity_; ++i) {
        const sImageDirectoryItem& item = items[i];
        std::string name;
        // A name that cannot be read costs only its own image, not the rest of the list.
        if (camera_->GetImageName(item.handle, name) != kVarOK)
            continue;
        // A name is taken only up to a NUL the camera may have sent with it.
        name = name.substr(0, name.find('\0'));
        // Overlong names are skipped here because CopyName would cut them, and a cut name no
        // longer matches the camera's.
        if (name.size() > kMaxNameLength || !IsAcceptableName(name))
            continue;
        sImageDirectoryEntry entry;
        // The upper half of the handle becomes the id: 0x500000002 gives 5.
        entry.id = uint32_t(item.handle >> 32);
        entry.size = item.size;
        CopyName(entry, name);
        entries_.push_back(entry);
    }
}

// Filling from a buffer leaves fReadFromCamera unchanged, so it does not by itself make a
// directory usable.
bool CX12_ImageDirectory::IsUsable() const
{
    if (!fReadFromCamera || camera_ == nullptr || !camera_->HasHardwareInterface())
        return false;
    return !camera_->HardwareReportsFault();
}

// Returns a copy, so changing the text for the caller leaves the stored entry intact. An index out
// of range gives a default entry instead of an error.
sImageDirectoryEntry CX12_ImageDirectory::GetEntry(int64_t index, bool withVolume) const
{
    sImageDirectoryEntry result;
    if (index < 0 || uint64_t(index) >= entries_.size())
        return result;
    const sImageDirectoryEntry& entry = entries_[size_t(index)];
    const std::string name = FieldText(reinterpret_cast<const uint8_t*>(entry.name), sizeof entry.name);
    std::string text;
    if (withVolume) {
        // The prefix ends at the first character that is no letter, digit or underscore, and the
        // name follows with no separator. Label "Cf1:x" and name "A/B.3FR" give "CF1A/B.3FR"; a
        // label starting with '/' adds nothing.
        for (char c : label_) {
            if (!IsNameCharacter(c))
                break;
            text += Upper(c);
        }
        text += name;
    } else {
        const size_t slash = name.rfind('/');
        text = slash == std::string::npos ? name : name.substr(slash + 1);
    }
    result.id = entry.id;
    result.size = entry.size;
    CopyName(result, text);
    return result;
}

// Splits at the last colon, unlike Components, which splits at the first: "a:b:c" gives "c".
std::string CX12_ImageDirectory::GetVolumeName() const
{
    const size_t colon = label_.rfind(':');
    return colon == std::string::npos ? label_ : label_.substr(colon + 1);
}

bool CX12_ImageDirectory::SetName(const std::string& label)
{
    // Cutting at the NUL comes before the length test, so padding behind the text does not count.
    // A refused label leaves the previous one in place.
    const std::string text = label.substr(0, label.find('\0'));
    if (text.size() > kMaxLabelLength) {
        DebugLog("Warning! CX12_ImageDirectory::SetName() a volume label of %zu characters is refused", text.size());
        return false;
    }
    label_ = text;
    return true;
}

// The caller must supply count * kRecordBytes readable bytes, since the size is not known here;
// SetFromBuffer checks it beforehand. A null pointer gives an empty directory that is still marked
// allocated.
void CX12_ImageDirectory::SetEntriesFromRecords(uint32_t count, const uint8_t* records)
{
    Clear();
    if (records == nullptr)
        count = 0;
    capacity_ = count;
    allocated_ = true;
    entries_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = records + size_t(i) * kRecordBytes;
        // A name may fill all 28 bytes without a NUL, because FieldText stops at the end of the
        // field.
        const std::string name = FieldText(r + kRecordNameOffset, kRecordNameBytes);
        if (!IsAcceptableName(name))
            continue;
        sImageDirectoryEntry entry;
        entry.id = Get32(r + 52);
        entry.size = Get32(r + 8);
        CopyName(entry, name);
        entries_.push_back(entry);
    }
}

// All checks come before the first change, so a refused buffer leaves the current label and
// entries untouched.
ResultCode CX12_ImageDirectory::SetFromBuffer(const uint8_t* buffer, uint64_t size)
{
    // A buffer too short for its header gives count 0, so the count field is not read past the end
    // and the log has a value. Otherwise the records must fill the rest exactly, with no partial
    // record or trailing bytes.
    const uint64_t count = buffer != nullptr && size >= kBufferHeaderBytes ? Get32(buffer + kBufferLabelBytes) : 0;
    // Sized in 64 bits: no count wraps the expected size around.
    if (buffer == nullptr || size < kBufferHeaderBytes || (size - kBufferHeaderBytes) / kRecordBytes != count ||
        (size - kBufferHeaderBytes) % kRecordBytes != 0) {
        DebugLog("CCameraProxyHelper::ImageDirectoryFromBuffer unexpected buffer size %ld, count: %ld", long(size),
                 long(count));
        return kVarERROR;
    }
    SetName(FieldText(buffer, kBufferLabelBytes));
    SetEntriesFromRecords(uint32_t(count), buffer + kBufferHeaderBytes);
    return kVarOK;
}

std::vector<uint32_t> CX12_ImageDirectory::GetEntriesInFolder(const std::string& folder) const
{
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const sImageDirectoryEntry e = GetEntry(i, true);
        std::string name = FieldText(reinterpret_cast<const uint8_t*>(e.name), sizeof e.name);
        const size_t last = name.rfind('/');
        if (last == std::string::npos)
            continue;
        // Only the innermost folder is compared, with case: "A/B/X.3FR" matches "B" and not "A".
        // With a single level the volume prefix is part of it, so label "CF" and name "A/X.3FR"
        // match "CFA".
        name.resize(last);
        const size_t before = name.rfind('/');
        if ((before == std::string::npos ? name : name.substr(before + 1)) == folder)
            indices.push_back(i);
    }
    return indices;
}

// The label holds ids before the first colon and display names after it; without a colon the whole
// label serves as both. "/c1/c2:/Card/Disk" gives ids "/c1", "/c2" and names "/Card", "/Disk".
// Parts keep their leading slash, and text before the first slash is dropped.
std::vector<std::string> CX12_ImageDirectory::Components(bool displayNames) const
{
    const size_t colon = label_.find(':');
    std::string part;
    if (displayNames)
        part = colon == std::string::npos ? label_ : label_.substr(colon + 1);
    else
        part = label_.substr(0, colon);
    std::vector<std::string> list;
    for (size_t at = part.find('/'); at != std::string::npos;) {
        const size_t next = part.find('/', at + 1);
        list.push_back(part.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return list;
}

// Counts the slashes among the ids, "/c1/c2" giving 2; a label without any still stands for one
// volume.
uint32_t CX12_ImageDirectory::GetVolumeCount() const
{
    const std::string ids = label_.substr(0, label_.find(':'));
    return std::max<uint32_t>(1, uint32_t(std::count(ids.begin(), ids.end(), '/')));
}

std::vector<std::string> CX12_ImageDirectory::GetVolumeNames() const
{
    return Components(true);
}

std::string CX12_ImageDirectory::GetVolumeId(const std::string& displayName) const
{
    const std::vector<std::string> names = Components(true), ids = Components(false);
    // Names and ids pair up by position, so a surplus on either side finds no partner. A repeated
    // display name gives the first id, and the argument must include the leading slash.
    for (size_t i = 0; i < names.size() && i < ids.size(); ++i) {
        if (names[i] == displayName)
            return ids[i];
    }
    return std::string();
}

std::vector<std::string> CX12_ImageDirectory::ListFolders(const std::string* volume) const
{
    std::string prefix;
    if (volume != nullptr) {
        prefix = GetVolumeId(*volume);
        // An unknown volume lists nothing, rather than falling back to an unfiltered listing.
        if (prefix.empty())
            return {};
        // The closing slash keeps an id from matching a longer one that begins with it.
        prefix += '/';
    }
    // One representative per folder, in entry order.
    std::vector<std::string> listed;
    for (const sImageDirectoryEntry& e : entries_) {
        const std::string name = FieldText(reinterpret_cast<const uint8_t*>(e.name), sizeof e.name);
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const size_t slash = LastSlashWithin40(name);
        if (slash == std::string::npos)
            continue;
        // This comparison respects case, so "a/1" and "A/2" are both kept here and are merged only
        // by the ordering below.
        const bool known = std::any_of(listed.begin(), listed.end(), [&](const std::string& other) {
            return LastSlashWithin40(other) == slash && other.compare(0, slash + 1, name, 0, slash + 1) == 0;
        });
        if (!known)
            listed.push_back(name);
    }
    // Repeatedly the smallest name greater than the last one taken: folders that compare
    // equal appear once.
    std::vector<std::string> ordered;
    // Points into listed, which no longer changes, so it stays valid while ordered grows.
    const std::string* last = nullptr;
    for (;;) {
        const std::string* best = nullptr;
        for (const std::string& name : listed) {
            if (LastSlashWithin40(name) == std::string::npos)
                continue;
            if (last != nullptr && !FolderGreater(name, *last))
                continue;
            // Replacing only on strictly greater keeps the earliest of equal folders. Each round
            // must then exceed the last pick, so its equals drop out and the loop ends.
            if (best == nullptr || FolderGreater(*best, name))
                best = &name;
        }
        if (best == nullptr)
            break;
        ordered.push_back(*best);
        last = best;
    }
    // The strings are whole image names, each standing for its folder.
    return ordered;
}

int64_t CX12_ImageDirectory::FindImage(const std::string&, bool& found) const
{
    found = false;
    return -1;
}

// Compares the stored name exactly, with case and without the volume prefix. Only the first match
// is removed; a later duplicate stays.
void CX12_ImageDirectory::RemoveEntryByName(const std::string& name)
{
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        if (FieldText(reinterpret_cast<const uint8_t*>(entries_[i].name), sizeof entries_[i].name) == name) {
            RemoveEntryAt(i);
            return;
        }
    }
}

void CX12_ImageDirectory::RemoveEntryAt(uint32_t index)
{
    if (index < entries_.size())
        entries_.erase(entries_.begin() + index);
}

std::vector<uint8_t> CX12_ImageDirectory::ScanClassicDirectory(IClassicDirectoryDevice& device,
                                                               IClassicDirectoryHardware& hardware, uint32_t& count)
{
    count = 0;
    const uint64_t records = hardware.GetDirectoryRecordCount(1);
    const uint64_t recordSize = hardware.GetDirectoryRecordSize();
    // The hardware gives the name offset in units of 8 bytes counted from byte 20, so 2 means byte
    // 36.
    const uint64_t nameAt = kRecordNameOffset + 8 * uint64_t(hardware.GetDirectoryNameOffset());
    if (records == 0)
        return {};
    // The zero test must come first because recordSize is the divisor. Dividing the limit instead
    // of multiplying the counts avoids overflow.
    if (recordSize == 0 || recordSize > kMaxClassicRecordSize || records > kMaxClassicDirectoryBytes / recordSize) {
        DebugLog("Error! CX12_ImageDirectory::ScanClassicDirectory() %llu records of %llu bytes are refused",
                 static_cast<unsigned long long>(records), static_cast<unsigned long long>(recordSize));
        return {};
    }
    // Rounds up to whole 512-byte blocks: 6 records of 100 bytes read 1024.
    const uint64_t bytes = (records * recordSize + 511) / 512 * 512;
    std::vector<uint8_t> directory(static_cast<size_t>(bytes), 0);
    if (device.ReadData(kDirectoryDataType, directory.data(), bytes) != kVarOK)
        return {};

    std::vector<uint8_t> out;
    std::vector<std::string> names;
    for (uint64_t i = 0; i < records; ++i) {
        const uint8_t* r = directory.data() + i * recordSize;
        // A record with any of bits 1 to 4 set in its first byte is passed over, but still uses up
        // its index i.
        if ((r[0] & 0x1E) != 0)
            continue;
        // The name, within the record; bytes past its end count as NUL.
        auto at = [&](uint64_t p) -> uint8_t { return nameAt + p < recordSize ? r[nameAt + p] : 0; };
        std::string name, extension;
        bool usable = true, inExtension = false;
        for (uint64_t p = 0; p < kRecordNameBytes && usable; ++p) {
            const char c = char(at(p));
            if (c == 0)
                break;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
                name += Upper(c);
            } else if (c == '/' || c == '\\') {
                // A folder separator is not allowed once the extension has begun; a backslash is
                // stored as '/'.
                usable = !inExtension;
                name += '/';
            } else if (c == '.') {
                // A dot with four or more characters after it belongs to the name. In "A.B.TIF"
                // the dot at 1 is followed by "B.TI" and stays plain, while the dot at 3 has only
                // "TIF" behind it and starts the extension. The bound of 23 keeps p + 4 within the
                // 28 name bytes.
                const bool inside = p <= 23 && at(p + 1) != 0 && at(p + 2) != 0 && at(p + 3) != 0 && at(p + 4) != 0;
                if (!inside) {
                    usable = !inExtension;
                    inExtension = true;
                    extension.clear();
                }
                name += '.';
            } else {
                usable = false;
            }
            // Runs after the dot has set inExtension, so the extension includes its dot, as the
            // comparison below expects.
            if (inExtension)
                extension += Upper(c);
        }
        // Names are already upper-cased, so "a.tif" and "A.TIF" are duplicates and the first one
        // wins.
        if (!usable || !inExtension || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        if (extension != ".TIF" && extension != ".DNG" && extension != ".3FR")
            continue;
        names.push_back(name);
        uint8_t record[kRecordBytes] = {};
        // The first 20 bytes carry over unchanged, which puts bytes 8 to 11 where
        // SetEntriesFromRecords reads the size. A shorter raw record leaves the rest zero.
        std::memcpy(record, r, static_cast<size_t>(std::min<uint64_t>(recordSize, 20)));
        std::memcpy(record + kRecordNameOffset, name.data(), std::min(name.size(), kRecordNameBytes));
        // Takes the raw record's last byte, or 0 when the record is shorter than 49 bytes.
        record[48] = recordSize >= 49 ? r[recordSize - 1] : 0;
        // The id is the position in the raw directory with skipped records counted: if record 0 is
        // dropped, record 1 still gets id 1.
        Put32(record + 52, uint32_t(i));
        out.insert(out.end(), record, record + kRecordBytes);
        ++count;
    }
    return out;
}
