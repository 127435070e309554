/*
 * Implements a file reference that can be saved and, in its persistent form, found again after a
 * rename within its folder. The plain form works on its UTF-8 path string, going through UTF-16 to
 * sort paths and split off names, and asks the stream factory whether the file exists. The
 * persistent form turns a stat of the file into a byte record when it is built from a plain one,
 * and carries that record through WriteKeys and ReadKeys. ReadKeys does not restore the path, so
 * Resolve must follow it: it decodes the record and compares it with what is on disk.
 */
#include "core/foundation/FileReference.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr char16_t kSeparator = u'/';
// Longer paths keep their extension in ActualName: the name is cut from a fixed buffer of
// this many bytes in the stored archives' writers.
constexpr size_t kMaxNamePath = 4095;

}  // namespace

CFileSpec::CFileSpec(const char* path, int32_t access, uint32_t creator, uint32_t type)
    : path_(path != nullptr ? path : ""), access_(access), creator_(creator), type_(type)
{
}

// A bool comes here, while an eAccess or int goes to the overload above: false gives kReadWrite
// (3), but a literal 0 would be stored as access 0.
CFileSpec::CFileSpec(const char* path, bool readOnly, uint32_t creator, uint32_t type)
    : CFileSpec(path, readOnly ? kReadOnly : kReadWrite, creator, type)
{
}

// The converted temporary lives until the delegated constructor returns, and path_ holds its own
// copy by then.
CFileSpec::CFileSpec(const std::u16string& path, bool readOnly, uint32_t creator, uint32_t type)
    : CFileSpec(UnicodeToUTF8(path).c_str(), readOnly, creator, type)
{
}

int16_t CFileSpec::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetString("Name", ActualName(true));
    coder.SetString("FullPath", path_);
    coder.SetBool("ReadOnly", IsReadOnlyAccess());
    coder.SetInt("Type", static_cast<int32_t>(type_));
    coder.SetInt("Creator", static_cast<int32_t>(creator_));
    return 0;
}

int16_t CFileSpec::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    // Older archives held only the name, or a "Path".
    if (coder.HasKey("FullPath")) {
        path_ = coder.GetString("FullPath");
    } else {
        path_ = coder.GetString("Name");
        if (path_.empty())
            path_ = coder.GetString("Path");
    }
    // Only the read-only property is archived, so the exact mode is not kept: kReadOnlyNoMap (4)
    // comes back as kReadOnly (1), and kWriteOnly (2) as kReadWrite (3).
    access_ = coder.GetBool("ReadOnly") ? kReadOnly : kReadWrite;
    type_ = static_cast<uint32_t>(coder.GetInt("Type"));
    creator_ = static_cast<uint32_t>(coder.GetInt("Creator"));
    return 0;
}

int32_t CFileSpec::Resolve()
{
    return 0;
}

bool CFileSpec::operator<(const CFileSpec& other) const
{
    // UTF-16 order differs from byte order above U+FFFF: U+1F600 starts with the unit D83D and
    // sorts before U+FF01, although its UTF-8 bytes (F0...) are greater than EF.... Sorted
    // containers depend on this order staying the same.
    return UTF8ToUnicode(path_) < UTF8ToUnicode(other.path_);
}

bool CFileSpec::IsTemporary() const
{
    return path_ == kTempPath || path_ == kTempIncPath;
}

void CFileSpec::AppendName(const char* name)
{
    if (name == nullptr)
        return;
    // The first component gets no "/" in front, so a relative name stays relative.
    if (path_.empty()) {
        path_ = name;
        return;
    }
    if (path_.back() != '/')
        path_.push_back('/');
    path_ += name;
}

std::string CFileSpec::ActualName(bool keepExtension) const
{
    std::u16string path = UTF8ToUnicode(path_);
    // The limit counts the UTF-8 bytes of the whole path, not the UTF-16 units of the name that is
    // cut below.
    if (!keepExtension && path_.size() > kMaxNamePath) {
        DebugLog("Invalid size %d of res in ActualName()", static_cast<int>(path_.size()));
        keepExtension = true;
    }
    size_t slash = path.rfind(kSeparator);
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    // "a.3fr" becomes "a". The size test keeps a bare ".3fr" whole, and "a.jpeg" also stays,
    // because the unit four from its end is "j" and not a dot.
    if (!keepExtension && name.size() > 4 && name[name.size() - 4] == u'.')
        name.resize(name.size() - 4);
    return UnicodeToUTF8(name);
}

std::string CFileSpec::GetParentPath() const
{
    std::u16string path = UTF8ToUnicode(path_);
    size_t slash = path.rfind(kSeparator);
    if (slash == std::u16string::npos)
        return {};
    // A file directly under the root, such as "/a.tif", also gives an empty string, so the result
    // alone does not tell it from a bare name.
    return UnicodeToUTF8(path.substr(0, slash));
}

std::string CFileSpec::GetFrameKey(int32_t frame) const
{
    // Frame 0 is a real frame: "/m.mov" gives "/m.movFrame:0", while a negative frame gives the
    // plain path as the key of the whole file.
    if (frame < 0)
        return path_;
    return path_ + "Frame:" + std::to_string(frame);
}

bool CFileSpec::Exists() const
{
    return gStreamFactory != nullptr && gStreamFactory->FileExists(*this);
}

// ---------------------------------------------------------------------------------------
// Persistent specifications

namespace {

// The bookmark record, all fields little-endian:
//   "LGBM"  magic
//   u8      version (1)
//   u64     device, u64 inode, u64 size
//   i64     modification time, seconds; u32 nanoseconds
//   u32     path length, then the UTF-8 path bytes
// A bookmark comes from a settings file and is parsed as untrusted bytes.
constexpr char kBookmarkMagic[4] = {'L', 'G', 'B', 'M'};
constexpr uint8_t kBookmarkVersion = 1;
// The sum is 45 bytes, the offset at which the path starts and the size below which a record is
// refused.
constexpr size_t kBookmarkFixedSize = 4 + 1 + 8 + 8 + 8 + 8 + 4 + 4;
constexpr uint32_t kMaxBookmarkPath = 65536;

struct sBookmark {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;
    std::string path;
};

void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    // The lowest byte goes first: 0x0102 in 2 bytes is written as 02 01. Bits above the given byte
    // count are dropped.
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetLE(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    // Each byte is widened before the shift; as a plain int, a shift by 32 or more would be
    // undefined.
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

sBookmark FromStat(const std::string& path, const struct stat& st)
{
    sBookmark b;
    b.device = st.st_dev;
    b.inode = st.st_ino;
    b.size = static_cast<uint64_t>(st.st_size);
    b.mtimeSeconds = st.st_mtim.tv_sec;
    b.mtimeNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    b.path = path;
    return b;
}

std::vector<uint8_t> EncodeBookmark(const sBookmark& b)
{
    std::vector<uint8_t> out(kBookmarkMagic, kBookmarkMagic + 4);
    out.push_back(kBookmarkVersion);
    PutLE(out, b.device, 8);
    PutLE(out, b.inode, 8);
    PutLE(out, b.size, 8);
    // A time before 1970 is negative; it travels as its two's complement bits and is cast back in
    // DecodeBookmark.
    PutLE(out, static_cast<uint64_t>(b.mtimeSeconds), 8);
    PutLE(out, b.mtimeNanoseconds, 4);
    PutLE(out, b.path.size(), 4);
    out.insert(out.end(), b.path.begin(), b.path.end());
    return out;
}

// Reads the fields in the order EncodeBookmark writes them. On false, b may be partly filled and
// must not be used.
bool DecodeBookmark(const std::vector<uint8_t>& bytes, sBookmark& b)
{
    // The size is tested first, since it covers all the fixed reads below: the last one ends at
    // byte 5 + 36 + 4 = 45. It also keeps the subtraction in the length check from wrapping.
    if (bytes.size() < kBookmarkFixedSize || std::memcmp(bytes.data(), kBookmarkMagic, 4) != 0 ||
        bytes[4] != kBookmarkVersion)
        return false;
    const uint8_t* p = bytes.data() + 5;
    b.device = GetLE(p, 8);
    b.inode = GetLE(p + 8, 8);
    b.size = GetLE(p + 16, 8);
    b.mtimeSeconds = static_cast<int64_t>(GetLE(p + 24, 8));
    b.mtimeNanoseconds = static_cast<uint32_t>(GetLE(p + 32, 4));
    uint64_t length = GetLE(p + 36, 4);
    // The length must account for exactly the bytes after the fixed part: a 55-byte record needs a
    // length of 10, and trailing bytes make it invalid.
    if (length > kMaxBookmarkPath || length != bytes.size() - kBookmarkFixedSize)
        return false;
    b.path.assign(reinterpret_cast<const char*>(bytes.data() + kBookmarkFixedSize), length);
    // A path must be absolute and hold no 0 byte, or it names something other than it says.
    return !b.path.empty() && b.path[0] == '/' && b.path.find('\0') == std::string::npos;
}

bool SameFile(const sBookmark& b, const struct stat& st)
{
    // Size and time are left out on purpose of identity, so a file edited in place still matches.
    // An inode number is unique only within its device, hence both are compared.
    return static_cast<uint64_t>(st.st_dev) == b.device && static_cast<uint64_t>(st.st_ino) == b.inode;
}

// A file replaced by a copy that keeps its size and time (a restore, a sync tool writing
// through a temporary file) has a new inode but is still the file the user chose.
bool SameContentsStamp(const sBookmark& b, const struct stat& st)
{
    // Only regular files qualify; a folder has to match by inode.
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == b.size &&
           st.st_mtim.tv_sec == b.mtimeSeconds && static_cast<uint32_t>(st.st_mtim.tv_nsec) == b.mtimeNanoseconds;
}

// Looks for the file under a new name in its old folder.
std::string FindInFolder(const sBookmark& b)
{
    size_t slash = b.path.rfind('/');
    // For "/a.tif" the part before the slash is empty, so the root is named explicitly. A slash is
    // always found, because DecodeBookmark accepts only absolute paths.
    std::string folder = slash == 0 ? "/" : b.path.substr(0, slash);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return {};
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st {};
        // The name is looked up relative to the open folder. Flag 0 follows symbolic links, so a
        // link to the file matches too; subfolders are not searched.
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && SameFile(b, st)) {
            // The root is dropped here to give "/a" and not "//a". The name is copied before
            // closedir, which ends the life of entry.
            found = (folder == "/" ? "" : folder) + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

CFileSpecPersistentMac::CFileSpecPersistentMac(const CFileSpec& spec)
    : CFileSpec(spec.GetFullPath().c_str(), spec.GetAccess(), spec.GetCreator(), spec.GetType())
{
    const std::string& path = spec.GetFullPath();
    if (path.empty())
        return;
    struct stat st {};
    // Relative paths are refused because DecodeBookmark would reject them later. On failure the
    // path is kept but bookmark_ stays empty, which makes WriteKeys and Resolve return -1.
    if (path[0] != '/' || stat(path.c_str(), &st) != 0) {
        DebugLog("Unable to create URL for bookmark: %s", path.c_str());
        return;
    }
    bookmark_ = EncodeBookmark(FromStat(path, st));
}

int16_t CFileSpecPersistentMac::WriteKeys(CKeyCoder& coder)
{
    if (bookmark_.empty())
        return -1;
    coder.SetData("Bookmark", bookmark_.data(), bookmark_.size());
    if (!alias_.empty())
        coder.SetData("Alias", alias_.data(), alias_.size());
    return 0;
}

int16_t CFileSpecPersistentMac::ReadKeys(CKeyCoder& coder)
{
    auto readData = [&coder](const char* key) {
        // The first call, without a buffer, asks for the size; the second fills the buffer and is
        // given the length by address, so the vector is then cut to what it reports.
        size_t length = coder.GetData(key, nullptr, nullptr);
        std::vector<uint8_t> bytes(length);
        if (length > 0)
            coder.GetData(key, bytes.data(), &length);
        bytes.resize(length);
        return bytes;
    };
    bool hasAlias = coder.HasKey("Alias");
    if (hasAlias)
        alias_ = readData("Alias");
    if (coder.HasKey("Bookmark")) {
        bookmark_ = readData("Bookmark");
    } else if (hasAlias) {
        // An alias record carries the same identity as a bookmark here.
        bookmark_ = alias_;
    } else {
        return -1;
    }
    return 0;
}

int32_t CFileSpecPersistentMac::Resolve()
{
    if (bookmark_.empty())
        return -1;
    sBookmark b;
    std::string found;
    if (DecodeBookmark(bookmark_, b)) {
        struct stat st {};
        // The stored path is tried first, by inode or by size and time. Only the inode counts in
        // the folder search, so an unrelated file with an equal size and time is not picked up
        // there.
        if (stat(b.path.c_str(), &st) == 0 && (SameFile(b, st) || SameContentsStamp(b, st)))
            found = b.path;
        else
            found = FindInFolder(b);
    }
    if (found.empty()) {
        // A record that does not decode ends here as well, just like a file that is gone.
        SetUnresolved(true);
        SetFullPath("");
        return -1;
    }
    SetUnresolved(false);
    // The record itself is not rewritten, so a renamed file is searched for again on the next
    // Resolve.
    SetFullPath(found);
    return 0;
}
