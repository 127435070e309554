/*
 * Removes, copies, compares and renames files and folder trees with POSIX calls; removing and
 * copying treat links as links. RemoveTree walks down by folder descriptors through EmptyFolder,
 * while CopyTree walks by path names through CopyEntry, which hands regular files to CopyRegular.
 * When a copy fails, CopyTree calls RemoveTree on what was made and restores the first errno. To
 * make a copy appear whole, a caller takes a name from TemporaryNameBeside, copies to it and then
 * moves it with RenameNoReplace.
 */
#include "core/foundation/FileOperationsPrivate.h"

#include "core/foundation/FileStreamPrivate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileOperations {
namespace {

// Deeper trees than this are refused: each level holds an open descriptor.
constexpr int kMaxDepth = 128;
// 1048576 bytes per read, for copying and comparing; the buffers live on the heap because of this
// size.
constexpr size_t kCopyChunk = 1 << 20;

// unique_ptr skips the deleter for null, so a failed opendir needs no special case.
struct sDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, sDirCloser>;

// Sole owner of a descriptor, closed on every return path. Copying is deleted because two owners
// would close the same number twice; -1, as from a failed open, means nothing to close.
class CFd {
public:
    explicit CFd(int fd = -1) : fd_(fd) {}
    ~CFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return fd_; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Every entry of the folder behind dirFd, then nothing else; the folder itself stays.
bool EmptyFolder(int dirFd, int depth)
{
    // The top folder has depth 0, so depth 128 is still handled and 129 is refused.
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate;
    // dirFd belongs to the caller and is still needed below.
    int listFd = dup(dirFd);
    if (listFd < 0)
        return false;
    DirPtr dir(fdopendir(listFd));
    if (!dir) {
        close(listFd);
        return false;
    }
    // Names are collected before anything is deleted, because readdir need not give a consistent
    // listing while entries vanish.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that somebody else removed in the meantime counts as done.
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link since fstatat is not entered.
            CFd child(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.Get() < 0 || !EmptyFolder(child.Get(), depth + 1))
                return false;
            // AT_REMOVEDIR works on empty folders only, hence after the recursion.
            if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
                return false;
        } else if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

// Compares device and inode instead of the text, so other spellings such as "//" or "/tmp/.." are
// recognised too.
bool IsRootFolder(const struct stat& st)
{
    struct stat root {};
    return stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino;
}

bool CopyRegular(const std::string& source, const std::string& destination, const struct stat& st)
{
    CFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0)
        return false;
    // O_EXCL makes an existing destination an error, and returning here leaves that file alone.
    // The mode stays 0600 until the contents are complete.
    CFd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0)
        return false;
    std::vector<uint8_t> buffer(kCopyChunk);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!FileStreamPrivate::WriteFully(out.Get(), buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // Times are set after the last write, which would otherwise change the modification time
    // again.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ok && fchmod(out.Get(), st.st_mode & 07777) == 0 && futimens(out.Get(), times) == 0 && fsync(out.Get()) == 0;
    if (!ok) {
        // unlink may overwrite errno, and the caller needs the reason for the failed copy.
        int saved = errno;
        unlink(destination.c_str());
        errno = saved;
    }
    return ok;
}

bool CopyEntry(const std::string& source, const std::string& destination, int depth)
{
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return CopyRegular(source, destination, st);
    if (S_ISLNK(st.st_mode)) {
        // readlink adds no terminator, so one byte is kept for it: a target "a/b" with st_size 3
        // gets 4 bytes and the 0 goes to index 3. Some file systems report size 0 for links; 255
        // is assumed then.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(source.c_str(), target.data(), target.size() - 1);
        if (n < 0)
            return false;
        target[static_cast<size_t>(n)] = 0;
        return symlink(target.data(), destination.c_str()) == 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTSUP;  // devices, sockets and pipes are not copied
        return false;
    }
    // Owner access is needed to create the entries, even when the source folder is read-only; the
    // real mode follows at the end.
    if (mkdir(destination.c_str(), 0700) != 0)
        return false;
    DirPtr dir(opendir(source.c_str()));
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (!CopyEntry(source + "/" + entry->d_name, destination + "/" + entry->d_name, depth + 1))
            return false;
    }
    // Creating entries changes the folder's modification time, so mode and times come after the
    // loop.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return chmod(destination.c_str(), st.st_mode & 07777) == 0 &&
           utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool IsPlainName(const std::string& name)
{
    // A 0 byte would cut the name short at c_str(), turning "a\0b" into "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool RemoveTree(const std::string& path)
{
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0;
    if (IsRootFolder(st)) {
        errno = EPERM;
        return false;
    }
    CFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0 || !EmptyFolder(dir.Get(), 0))
        return false;
    return rmdir(path.c_str()) == 0;
}

bool CopyTree(const std::string& source, const std::string& destination)
{
    struct stat st {};
    // Without this check the cleanup below would delete a destination that existed before the
    // call. lstat also finds a dangling link.
    if (lstat(destination.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (CopyEntry(source, destination, 0))
        return true;
    int saved = errno;
    if (lstat(destination.c_str(), &st) == 0)
        RemoveTree(destination);
    errno = saved;
    return false;
}

bool SameContents(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    // stat follows links, so two links are compared by the files they lead to. Different sizes
    // settle the answer without reading.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size)
        return false;
    CFd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC));
    CFd fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.Get() < 0 || fb.Get() < 0)
        return false;
    std::vector<uint8_t> ba(kCopyChunk), bb(kCopyChunk);
    for (;;) {
        size_t na = FileStreamPrivate::ReadFully(fa.Get(), ba.data(), ba.size());
        size_t nb = FileStreamPrivate::ReadFully(fb.Get(), bb.data(), bb.size());
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0)
            return false;
        // A chunk that is not full is taken as the end. Files of exactly 1048576 bytes need a
        // second round, which compares 0 bytes.
        if (na < ba.size())
            return true;
    }
}

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two codes mean that the flag or the call is not supported; others, such as
    // EEXIST, are the real answer.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: a hard link cannot replace either, for files.
    struct stat st {};
    if (lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (link(from.c_str(), to.c_str()) != 0)
            return false;
        return unlink(from.c_str()) == 0;
    }
    // Folders cannot be hard-linked, and plain rename would replace an empty folder, so the
    // destination is looked up first.
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

std::string TemporaryNameBeside(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // One generator per thread, seeded once, so concurrent callers need no lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // The name is only a proposal: the copy is created with O_EXCL (or mkdir), which fails
    // rather than reuse a name that appeared in between.
    std::string candidate;
    for (int tries = 0; tries < 16; ++tries) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".lgtmp-%016llx", static_cast<unsigned long long>(random()));
        candidate = folder + "." + name + suffix;
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0)
            break;
    }
    return candidate;
}

}  // namespace FileOperations
