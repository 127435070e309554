/*
 * Writes the bytes to a temporary file in the target's own folder and renames it into place as the
 * last step. The shared folder matters because rename cannot cross file systems. A single ok flag
 * carries the first failure past the remaining steps to the cleanup.
 */
#include "core/foundation/WholeFileWrite.h"

#include "core/foundation/DebugManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteFileWhole(const std::string& path, const std::string& bytes)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        DebugLog("Error! WriteFileWhole() no file name in %s", path.c_str());
        return false;
    }
    // mkostemp makes a name nobody else holds, so no file or link planted there is written.
    std::string temporary = folder + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        DebugLog("Error! WriteFileWhole() cannot create a file beside %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // mkostemp creates the file readable by its owner only; this opens it for reading by others.
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        // write may accept only part of the bytes, so the loop continues from done.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after an
    // earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        DebugLog("Error! WriteFileWhole() cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
    }
    return ok;
}
