/*
 * Works out the program's folders from environment variables, with fallbacks under the home
 * folder, and creates folders and log files in them. The folder functions are built from a few
 * helpers: one accepts absolute environment values, one finds the home folder, and one joins the
 * two into an XDG base. Nothing is cached, so a changed environment shows on the next call. Asking
 * for a folder does not create it; WriteUniqueLogFile calls MakeFolders itself before it writes.
 */
#include "platform/paths/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Paths {
namespace {

// "/a//" becomes "/a", while "/" stays, since stripping it would leave an empty path.
std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Only absolute values count: the XDG rules say relative ones are to be ignored.
std::string AbsoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return StripTrailingSlashes(value);
}

// Tries $HOME, then the user database, then /tmp, so the result is never empty. getpwuid returns
// storage that a later call may overwrite, so the path is copied into a string at once.
std::string HomeFolder()
{
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return StripTrailingSlashes(pw->pw_dir);
    return "/tmp";
}

std::string XdgBase(const char* variable, const char* fallbackUnderHome)
{
    std::string base = AbsoluteEnv(variable);
    if (base.empty())
        base = HomeFolder() + "/" + fallbackUnderHome;
    return base;
}

std::string XdgFolder(const char* variable, const char* fallbackUnderHome)
{
    return XdgBase(variable, fallbackUnderHome) + "/Lumigrade";
}

// The pictures entry of the desktop's user-dirs.dirs: a line XDG_PICTURES_DIR="<path>" whose
// path is absolute or starts with $HOME. Empty when there is no such line, or it names the
// home folder itself (which the desktop writes for a folder the user switched off).
std::string UserDirsPictures()
{
    constexpr std::streamsize kMaxLine = 4096;
    constexpr int kMaxLines = 1000;
    std::ifstream file(XdgBase("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
    const std::string prefix = "XDG_PICTURES_DIR=\"";
    std::string line;
    for (int n = 0; n < kMaxLines && file && std::getline(file, line); ++n) {
        // compare() against the start of the line is a prefix test, so commented or indented
        // entries are passed over.
        if (static_cast<std::streamsize>(line.size()) > kMaxLine || line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The value ends at the first quote after the prefix; whatever follows it on the line is
        // ignored.
        size_t close = line.find('"', prefix.size());
        if (close == std::string::npos)
            continue;
        std::string value = line.substr(prefix.size(), close - prefix.size());
        // $HOME must be the whole value or be followed by a slash. "$HOMEWORK/x" is not expanded,
        // and since it does not start with a slash the next branch skips the line.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
            value = HomeFolder() + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue;
        // Stripped before the comparison, so that "$HOME/" is recognised as the home folder too.
        value = StripTrailingSlashes(value);
        return value == HomeFolder() ? std::string() : value;
    }
    return {};
}

}  // namespace

std::string PicturesFolder()
{
    std::string folder = UserDirsPictures();
    return folder.empty() ? HomeFolder() + "/Pictures" : folder;
}

std::string DataHomeFolder()
{
    return XdgBase("XDG_DATA_HOME", ".local/share");
}

std::string ApplicationSupportFolder()
{
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::string LogsFolder()
{
    return ApplicationSupportFolder() + "/Logs";
}

std::string ConfigFolder()
{
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

std::string ColorProfilesFolder()
{
    return XdgBase("XDG_DATA_HOME", ".local/share") + "/icc";
}

std::string TemporaryFolder()
{
    std::string tmp = AbsoluteEnv("TMPDIR");
    return tmp.empty() ? std::string("/tmp") : tmp;
}

std::string ResourcesFolder()
{
    std::string overridden = AbsoluteEnv("LUMIGRADE_RESOURCES");
    if (!overridden.empty())
        return overridden;
    char exe[PATH_MAX];
    // readlink adds no terminating 0, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "/usr/share/lumigrade";
    std::string path(exe, static_cast<size_t>(n));
    // <prefix>/bin/lumigrade -> <prefix>/share/lumigrade
    for (int up = 0; up < 2; ++up) {
        // Each pass drops one component: /usr/bin/lumigrade becomes /usr/bin, then /usr, giving
        // /usr/share/lumigrade. When the last slash is the leading one the prefix becomes empty,
        // so /bin/lumigrade gives /share/lumigrade.
        size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    return path + "/share/lumigrade";
}

bool MakeFolders(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    struct stat st {};
    // Ends the recursion at the deepest part that exists. Something there that is not a folder
    // makes the whole call fail.
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.rfind('/');
    // Parents come first, because mkdir creates a single level. A slash at position 0 is the root,
    // which needs no creating.
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), mode))
        return false;
    // EEXIST is accepted because another process may have made the folder since the check above;
    // the final stat confirms that it really is a folder.
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return false;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteUniqueLogFile(const std::string& name, const void* bytes, size_t length, std::string* written,
                        std::string* failure)
{
    const auto fail = [failure](std::string reason) {
        if (failure != nullptr)
            *failure = std::move(reason);
        return false;
    };
    const std::string folder = LogsFolder();
    if (!MakeFolders(folder))
        return fail("cannot make the folder " + folder);
    // Split at the last dot: "a.b.txt" gives the stem "a.b" and the extension ".txt".
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // The first try uses the name as given, then come "report 2.txt", "report 3.txt" and so on up
    // to 9999.
    for (int n = 1; n < 10000; ++n) {
        const std::string path = folder + "/" + (n == 1 ? name : stem + " " + std::to_string(n) + extension);
        // O_EXCL makes the existence check and the creation one step, so two processes cannot both
        // claim a name. Mode 0600 keeps the log private to the user.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            // Other errors, such as a missing permission, would recur for the next number as well,
            // so the search stops.
            break;
        }
        const auto* p = static_cast<const unsigned char*>(bytes);
        size_t left = length;
        // write may take fewer bytes than asked, so the loop moves on by what was taken. A
        // signal's interruption is retried; other errors and a count of 0 end it with bytes left
        // over.
        while (left > 0) {
            const ssize_t done = ::write(fd, p, left);
            if (done <= 0) {
                if (done < 0 && errno == EINTR)
                    continue;
                break;
            }
            p += done;
            left -= static_cast<size_t>(done);
        }
        // Closed whether or not the writing succeeded. A failing close counts as a failed write,
        // since some file systems report write errors only then.
        const bool closed = ::close(fd) == 0;
        if (left == 0 && closed) {
            if (written != nullptr)
                *written = path;
            return true;
        }
        ::unlink(path.c_str());
        return fail("cannot write " + path);
    }
    // Reached when opening failed for a reason other than an existing file, or when all the
    // numbers are taken.
    return fail("cannot create " + name + " in " + folder);
}

}  // namespace Paths
