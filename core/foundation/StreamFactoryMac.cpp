// The stream factory on Linux: POSIX files, OpenSSL's EVP cipher, libuuid and libjpeg-turbo.
#include "core/foundation/StreamFactory.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileOperationsPrivate.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/foundation/StreamMacMemoryMapped.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/foundation/Strings.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace {

// Takes the error as an argument so that a caller can save errno before its clean-up and still log
// the original cause.
std::string ErrorText(int error)
{
    return std::strerror(error);
}

// File systems whose files can vanish or stall under a reader: network and user-space ones.
bool IsRemoteFileSystem(int64_t type)
{
    // The CIFS and SMB2 values do not fit in a signed 32-bit number, so the comparison is made in
    // 64 bits.
    switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Whether the block device under the file is removable (a card reader, a USB stick): the
// "removable" attribute of the whole disk in sysfs.
bool IsOnRemovableDevice(const struct stat& st)
{
    char base[96];
    // Two 32-bit numbers of at most 10 digits each keep this well within the 96 bytes.
    std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    std::string disk = base;
    struct stat partition {};
    // Only a partition's directory has a "partition" entry, and "removable" belongs to the disk
    // one level above. The path goes through a link in sysfs, so the ".." must be left for the
    // kernel to resolve: shortening the text would drop the device instead of reaching its disk.
    if (stat((disk + "/partition").c_str(), &partition) == 0)
        disk += "/..";
    std::ifstream removable(disk + "/removable");
    int value = 0;
    // A missing or unreadable attribute counts as not removable, which also covers file systems
    // with no block device behind them.
    return removable >> value && value == 1;
}

// Decides whether a file may be memory-mapped. Every failed query answers false, so a doubtful
// file is read in the ordinary way.
bool IsLocalFixedVolume(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return false;
    struct statfs fs {};
    struct stat st {};
    if (statfs(resolved, &fs) != 0 || stat(resolved, &st) != 0)
        return false;
    return !IsRemoteFileSystem(static_cast<int64_t>(fs.f_type)) && !IsOnRemovableDevice(st);
}

// Adds a slash only where one is needed: "/a" and "b" give "/a/b", "/" and "b" give "/b". An empty
// folder leaves the name as a relative path.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

CFileSpec PlainSpec(const std::string& path)
{
    return CFileSpec(path.c_str(), CFileSpec::kReadWrite, 0, 0);
}

// As a unique_ptr deleter this frees the context on every return path of Cipher, including the
// failures.
struct sCipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The TurboJPEG handle is a plain void pointer, so unique_ptr needs this deleter to release it.
struct sJpegHandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::unique_ptr<CStream> CStreamFactoryMac::NewFileStream(CFileSpec& spec)
{
    std::unique_ptr<CStream> stream;
    int32_t access = spec.GetAccess();
    if (access == CFileSpec::kReadOnly && spec.GetCreator() == kMemoryMappedRequest) {
        // Cleared before the volume is examined, so the request is used up even when the file is
        // not mapped, and the stream is built from a specification without it.
        spec.SetCreator(0);
        // When a mapped file vanishes, touching its pages raises a signal that ends the process by
        // default, while an ordinary read returns an error. So only files on local, fixed volumes
        // are mapped.
        if (IsLocalFixedVolume(spec.GetFullPath()))
            stream = std::make_unique<CStreamMacMemoryMapped>(spec);
        else
            stream = std::make_unique<CStreamMacFileBased>(spec);
    } else if (access == CFileSpec::kWriteOnly) {
        stream = std::make_unique<CStreamUnixFileBased>(spec);
    } else {
        stream = std::make_unique<CStreamMacFileBased>(spec);
    }
    // A stream that failed to open is destroyed here, so callers need to test only for null.
    if (!stream->IsOpen())
        return nullptr;
    return stream;
}

const char* CStreamFactoryMac::GetSupportFilePath(const char* name)
{
    // The pointer refers to this thread's path buffer, which CopyPathToBuffer also uses, so copy
    // the text before the next call of either. A null name gives the folder with a trailing slash.
    return FillPathBuffer(JoinPath(GetSupportFolderSpec().GetFullPath(), name != nullptr ? name : ""));
}

int32_t CStreamFactoryMac::DeleteFile(const CFileSpec& spec)
{
    const std::string& path = spec.GetFullPath();
    if (!FileOperations::RemoveTree(path)) {
        DebugLog("Delete %s error: %s", path.c_str(), ErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Returns 0 when neither the path nor its parent can be measured, which a caller cannot tell from
// a full volume.
double CStreamFactoryMac::GetFreeSpace(const CFileSpec& spec)
{
    std::string path = spec.IsTemporary() ? Paths::TemporaryFolder() : spec.GetFullPath();
    struct statvfs vfs {};
    // A file that is still to be written: measure the folder it will go into.
    if (statvfs(path.c_str(), &vfs) != 0 && statvfs(PlainSpec(path).GetParentPath().c_str(), &vfs) != 0)
        return 0;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize: 1000 blocks of 4096 bytes give 4096000. Converting before multiplying avoids
    // integer overflow.
    return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
}

bool CStreamFactoryMac::FileExists(const CFileSpec& spec)
{
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as missing; a folder counts as
    // existing.
    return !spec.GetFullPath().empty() && stat(spec.GetFullPath().c_str(), &st) == 0;
}

bool CStreamFactoryMac::IsLocked(const CFileSpec& spec)
{
    // A missing file is not locked. access also fails with W_OK on a read-only file system, so
    // files there count as locked whatever their permission bits say.
    return FileExists(spec) && access(spec.GetFullPath().c_str(), W_OK) != 0;
}

// Works in two passes: first all visible names are collected and sorted, then each one is examined
// and filtered. The directory stays open through the second pass because fstatat resolves the
// names against it.
std::vector<CFileSpec> CStreamFactoryMac::DirectoryContents(const CFileSpec& folder,
                                                            const std::set<std::string>& extensions, bool filesOnly,
                                                            std::vector<CDateTime>* dates)
{
    std::vector<CFileSpec> result;
    if (dates != nullptr)
        dates->clear();
    DIR* dir = opendir(folder.GetFullPath().c_str());
    if (dir == nullptr) {
        DebugLog("DirectoryContents failed: %s %s", folder.GetFullPath().c_str(), ErrorText(errno).c_str());
        return result;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')  // hidden entries, "." and ".."
            names.emplace_back(entry->d_name);
    }
    // Sorted, so that listings are the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        // Links are judged as links: neither a folder nor a regular file, so skipped.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        CFileSpec spec = PlainSpec(JoinPath(folder.GetFullPath(), name));
        if (S_ISDIR(st.st_mode)) {
            if (filesOnly)
                continue;
            // Folders are marked and kept without looking at the extensions, which apply to
            // regular files only.
            spec.SetCreator(CFileSpec::kFolderCode);
            spec.SetType(CFileSpec::kFolderCode);
        } else if (!S_ISREG(st.st_mode)) {
            continue;
        } else if (!extensions.empty()) {
            std::string extension = GetShortExtension(spec.GetFullPath());
            // A file without an extension is dropped as soon as the set names any. Lowering the
            // extension lets "JPG" match "jpg", provided that the set itself is in lower case.
            if (extension.empty() || extensions.count(ToLowerUTF8(extension)) == 0)
                continue;
        }
        // Reached only after every filter, and the date is added in the same pass, so index i in
        // both vectors means the same entry.
        result.push_back(spec);
        if (dates != nullptr) {
            tm local {};
            localtime_r(&st.st_mtim.tv_sec, &local);
            // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The
            // time is the machine's local time.
            dates->emplace_back(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, CDateTime::kNoGMTOffset);
        }
    }
    closedir(dir);
    return result;
}

std::unique_ptr<CKeyCoder> CStreamFactoryMac::NewKeyCoder(CStream* stream, uint32_t length)
{
    if (stream == nullptr)
        return std::make_unique<CKeyCoderMac>();
    // The reading constructor reports bad data by throwing; the exception ends here, so callers
    // see only null. With a null stream the length is not used.
    try {
        return std::make_unique<CKeyCoderMac>(*stream, length);
    } catch (const std::exception&) {
        DebugLog("NewKeyCoder - unable to parse: %s", stream->GetFileSpec().GetFullPath().c_str());
        return nullptr;
    }
}

int16_t CStreamFactoryMac::Rename(const CFileSpec& spec, const std::string& newName, CFileSpec* result)
{
    const std::string& from = spec.GetFullPath();
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone can still be renamed. This
    // test comes before the name check: a missing source gives 1 even when the new name is
    // invalid.
    if (from.empty() || lstat(from.c_str(), &st) != 0)
        return 1;
    std::string to = JoinPath(spec.GetParentPath(), newName);
    if (!FileOperations::IsPlainName(newName)) {
        DebugLog("Rename %s to %s error: %s", from.c_str(), to.c_str(), "not a file name");
        return 2;
    }
    // The check for an existing target is left to the rename itself; a separate test beforehand
    // would leave a gap in which another program could create the file.
    if (!FileOperations::RenameNoReplace(from, to)) {
        DebugLog("Rename %s to %s error: %s", from.c_str(), to.c_str(), ErrorText(errno).c_str());
        return 2;
    }
    if (result != nullptr)
        *result = PlainSpec(to);
    return 0;
}

ResultCode CStreamFactoryMac::Move(const CFileSpec& spec, const CFileSpec& folder, CFileSpec* result)
{
    const std::string& from = spec.GetFullPath();
    std::string to = JoinPath(folder.GetFullPath(), spec.ActualName(true));
    bool moved = !from.empty() && FileOperations::RenameNoReplace(from, to);
    // rename cannot cross file systems and reports EXDEV, the one error that is answered with a
    // copy.
    if (!moved && errno == EXDEV) {
        // Another volume: copy whole, then remove the original.
        moved = FileOperations::CopyTree(from, to);
        // The copy is complete by now, so a source that cannot be removed is logged and the move
        // still succeeds, leaving both in place.
        if (moved && !FileOperations::RemoveTree(from))
            DebugLog("Move %s to %s error: %s", from.c_str(), to.c_str(), "the original could not be removed");
    }
    if (!moved) {
        DebugLog("Move %s to %s error: %s", from.c_str(), to.c_str(), ErrorText(errno).c_str());
        return kVarERROR;
    }
    if (result != nullptr)
        *result = PlainSpec(to);
    return kVarOK;
}

ResultCode CStreamFactoryMac::Copy(const CFileSpec& spec, const CFileSpec& folder, const std::string& newName,
                                   CFileSpec* result)
{
    std::string name = newName.empty() ? spec.ActualName(true) : newName;
    const std::string& from = spec.GetFullPath();
    std::string to = JoinPath(folder.GetFullPath(), name);
    if (!FileOperations::IsPlainName(name)) {
        DebugLog("Copy %s to %s error: %s", from.c_str(), to.c_str(), "not a file name");
        return kVarERROR;
    }
    // Copied under a hidden name and renamed into place, so the destination never shows a
    // partial copy.
    std::string temporary = FileOperations::TemporaryNameBeside(to);
    // The rename runs only after a complete copy. It also refuses an existing destination, so a
    // file that appears there during the copy is kept and this call fails.
    if (!FileOperations::CopyTree(from, temporary) || !FileOperations::RenameNoReplace(temporary, to)) {
        // Saved first, because removing the temporary copy can change errno and the log would then
        // name the wrong cause.
        int error = errno;
        FileOperations::RemoveTree(temporary);
        DebugLog("Copy %s to %s error: %s", from.c_str(), to.c_str(), ErrorText(error).c_str());
        return kVarERROR;
    }
    if (result != nullptr)
        *result = PlainSpec(to);
    return kVarOK;
}

ResultCode CStreamFactoryMac::CopyFile(const CFileSpec& spec, const CFileSpec& folder, const std::string& newName,
                                       CFileSpec* result, bool overwrite)
{
    std::string name = newName.empty() ? spec.ActualName(true) : newName;
    std::string to = JoinPath(folder.GetFullPath(), name);
    struct stat st {};
    // Any lstat failure is treated as no destination. That cannot overwrite anything, since Copy
    // itself refuses an existing one.
    if (lstat(to.c_str(), &st) != 0)
        return Copy(spec, folder, name, result);
    // The existing destination stays as it is, and the caller gets an error with no log line.
    if (!overwrite)
        return kVarERROR;
    // Equal contents skip the replacement and go straight to success, so the destination is not
    // rewritten.
    if (!FileOperations::SameContents(spec.GetFullPath(), to)) {
        // rename needs write permission on the folder only and would replace a write-protected
        // file, so the destination's own permission has to be tested here.
        if (!FileOperations::IsPlainName(name) || access(to.c_str(), W_OK) != 0)
            return kVarERROR;
        // The old destination stays until the new copy is complete beside it.
        std::string temporary = FileOperations::TemporaryNameBeside(to);
        if (!FileOperations::CopyTree(spec.GetFullPath(), temporary)) {
            DebugLog("Copy %s to %s error: %s", spec.GetFullPath().c_str(), to.c_str(), ErrorText(errno).c_str());
            return kVarERROR;
        }
        // rename replaces a file in one step but cannot replace a folder that has entries, so an
        // old folder is removed first.
        bool replaced = S_ISDIR(st.st_mode) ? FileOperations::RemoveTree(to) && rename(temporary.c_str(), to.c_str()) == 0
                                            : rename(temporary.c_str(), to.c_str()) == 0;
        if (!replaced) {
            int error = errno;
            FileOperations::RemoveTree(temporary);
            DebugLog("Copy %s to %s error: %s", spec.GetFullPath().c_str(), to.c_str(), ErrorText(error).c_str());
            return kVarERROR;
        }
    }
    if (result != nullptr)
        *result = PlainSpec(to);
    return kVarOK;
}

CFileSpec CStreamFactoryMac::GetTempFolder()
{
    return PlainSpec(Paths::TemporaryFolder());
}

std::string CStreamFactoryMac::NewUUIDString()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 32 hex digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::unique_ptr<CDataBlock> CStreamFactoryMac::Cipher(bool encipher, const CDataBlock& input, const uint8_t* key)
{
    // Failures are logged without the key or the data: both are secrets of the caller.
    auto fail = [encipher](const char* step) {
        DebugLog("Error! CStreamFactoryMac::Cipher() %s failed while %s", step, encipher ? "enciphering" : "deciphering");
        return nullptr;
    };
    if (key == nullptr)
        return fail("key check");
    // EVP takes and returns lengths as int. The margin keeps the cast below, and the output with
    // its padding, within that range.
    if (input.GetLength() > static_cast<uint64_t>(INT_MAX - 2 * EVP_MAX_BLOCK_LENGTH))
        return fail("length check");
    std::unique_ptr<EVP_CIPHER_CTX, sCipherContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return fail("context creation");
    // Both directions must use the same IV. Being fixed, it is not stored with the output;
    // changing it would garble the first 16 bytes of data enciphered earlier.
    const unsigned char iv[16] = {};
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encipher ? 1 : 0) != 1)
        return fail("initialisation");
    // Padding adds 1 to 16 bytes, so 20 bytes become 32, 16 also become 32 and an empty input
    // becomes 16. The extra block leaves room for this.
    std::vector<uint8_t> out(input.GetLength() + EVP_MAX_BLOCK_LENGTH);
    int updated = 0;
    // Produces whole blocks only. Enciphering 20 bytes gives 16 here and 16 in the final step;
    // deciphering those 32 gives 16 here and 4 at the end, because the last block is held back
    // until its padding is checked.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &updated, input.GetData(), static_cast<int>(input.GetLength())) != 1)
        return fail("update");
    int finished = 0;
    // When deciphering, this is where a wrong key or damaged data normally shows, as padding that
    // does not fit.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + updated, &finished) != 1)
        return fail("final step");
    out.resize(static_cast<size_t>(updated) + static_cast<size_t>(finished));
    return std::make_unique<CDataBlock>(std::move(out));
}

sDecodedImage CStreamFactoryMac::DecompressJpeg(const void* bytes, size_t length)
{
    // Filled in only at the very end, so each early return gives the empty 0 x 0 image.
    sDecodedImage image;
    if (bytes == nullptr || length == 0 || length > ULONG_MAX)
        return image;
    std::unique_ptr<void, sJpegHandleFree> handle(tjInitDecompress());
    if (!handle)
        return image;
    auto* data = static_cast<const unsigned char*>(bytes);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(length), &width, &height, &subsampling,
                            &colorspace) != 0) {
        DebugLog("Error! CStreamFactoryMac::DecompressJpeg() not a JPEG: %s", tjGetErrorStr2(handle.get()));
        return image;
    }
    // Widened before multiplying: 65535 x 65535 is 4294836225, too large for an int. The size
    // comes from the data itself, so it is checked before memory is requested. An image exactly at
    // the limit, such as 20000 x 15000 by default, is accepted.
    uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (width <= 0 || height <= 0 || pixels > maxJpegPixels_) {
        DebugLog("Error! CStreamFactoryMac::DecompressJpeg() image of %d x %d pixels refused", width, height);
        return image;
    }
    // Held locally until decoding succeeds, so an error frees it. An image of 4000 x 3000 takes
    // 36000000 bytes.
    auto rgb = std::make_unique<uint8_t[]>(static_cast<size_t>(pixels) * 3);
    // The pitch of 0 means rows of width x 3 bytes with no gap between them, which matches the
    // size allocated above.
    if (tjDecompress2(handle.get(), data, static_cast<unsigned long>(length), rgb.get(), width, 0, height, TJPF_RGB,
                      0) != 0) {
        // A warning (a truncated or slightly damaged file) still gives an image; the rest
        // of a truncated one is grey. Anything else gives nothing.
        if (tjGetErrorCode(handle.get()) != TJERR_WARNING) {
            DebugLog("Error! CStreamFactoryMac::DecompressJpeg() %s", tjGetErrorStr2(handle.get()));
            return image;
        }
        DebugLog("CStreamFactoryMac::DecompressJpeg() warning: %s", tjGetErrorStr2(handle.get()));
    }
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    image.rgb = std::move(rgb);
    return image;
}
