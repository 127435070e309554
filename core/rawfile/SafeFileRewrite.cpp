/*
 * Makes a whole-file change on a temporary copy and puts it in place with one rename, so a failure
 * before that leaves the path as it was. The public functions differ in whether the copy starts
 * with the old bytes or empty, and in the callback that fills it.
 */
#include "core/rawfile/SafeFileRewrite.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class CFd {
public:
    explicit CFd(int fd) : fd_(fd) {}
    ~CFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return fd_; }
    bool Close()
    {
        // Cleared before closing, so the destructor cannot close the same number again after the
        // system has reused it.
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

bool CopyAll(int from, int to)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // A write may take fewer bytes than asked, so the rest is offered again; 0 counts as
        // failure, or this loop might never end.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a.tif" gives ".", "/a.tif" gives "/" and "/x/a.tif" gives "/x".
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The copy beside path, filled by edit (from the original's bytes with copyOriginal, else
// from nothing), synced and renamed over path.
bool WriteBeside(const std::string& path, bool copyOriginal, const std::function<bool(CStream&)>& edit,
                 const char* caller)
{
    CFd original(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    mode_t mode = 0;
    if (original.get() >= 0 && fstat(original.get(), &info) == 0) {
        mode = info.st_mode & 07777;
    } else if (copyOriginal || errno != ENOENT) {
        DebugLog("Error! %s() cannot open %s: %s", caller, path.c_str(), strerror(errno));
        return false;
    } else {
        // A new file gets the mode a plain creation would give it.
        const mode_t mask = umask(0);
        // Reading the mask also sets it, so the old value goes straight back; a mask of 022 gives
        // mode 0644.
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::string temp = path + ".lgtmp-XXXXXX";
    CFd copy(mkstemp(temp.data()));
    if (copy.get() < 0) {
        DebugLog("Error! %s() cannot make a file beside %s: %s", caller, path.c_str(), strerror(errno));
        return false;
    }
    // mkstemp creates the file with mode 0600, hence the fchmod.
    bool ok = fchmod(copy.get(), mode) == 0 && (!copyOriginal || CopyAll(original.get(), copy.get()));
    original.Close();
    if (ok) {
        // The stream is destroyed at the end of this block, before the fsync below, which covers
        // the file whichever descriptor wrote to it.
        CStreamUnixFileBased stream(CFileSpec(temp.c_str(), CFileSpec::kReadWrite));
        ok = stream.IsOpen() && edit(stream);
    }
    // The copy's data reaches the disk before the name does.
    ok = ok && fsync(copy.get()) == 0;
    // Close stands first so that it runs even after a failure; its own error also stops the
    // rename.
    ok = copy.Close() && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        DebugLog("Error! %s() rewrite of %s failed: %s", caller, path.c_str(), strerror(errno));
        unlink(temp.c_str());
        return false;
    }
    // The new file is already in place, so a folder that cannot be opened or synced does not
    // change the result.
    CFd folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        fsync(folder.get());
    return true;
}

}  // namespace

bool SafeRewriteFile(const std::string& path, const std::function<bool(CStream&)>& edit)
{
    return WriteBeside(path, true, edit, "SafeRewriteFile");
}

bool SafeReplaceFile(const std::string& path, const std::function<bool(CStream&)>& write)
{
    return WriteBeside(path, false, write, "SafeReplaceFile");
}

bool CompactTiffFile(const std::string& path, const std::function<bool(CImageFileDirectory&)>& accept)
{
    return SafeRewriteFile(path, [&accept](CStream& stream) {
        CImageFileDirectory root(&stream, true, true);
        // Returning false makes the rewrite drop the copy before any rename.
        if (root.GetOffset() == 0 || (accept && !accept(root)))
            return false;
        root.Compact();
        return true;
    });
}
