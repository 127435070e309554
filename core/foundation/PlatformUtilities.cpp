/*
 * Asks the system about folders, the user's locale and the processor, and traces non-zero system
 * result codes. The path form of the folder check goes through the spec form, and both locale
 * queries share one helper with a fallback. The mutable state is the vector switch, which does not
 * look at what the processor supports, so choosing a vector path takes both answers.
 */
#include "core/foundation/PlatformUtilities.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "platform/paths/Paths.h"
#include "LumigradeVersion.h"

#include <atomic>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

namespace {
std::atomic<bool> gSimdEnabled{true};
}

bool VerifyFolderPath(const CFileSpec& spec, bool create)
{
    const std::string& path = spec.GetFullPath();
    if (path.empty())
        return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder. Whatever else exists
    // here ends the call before anything is created.
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!create)
        return false;
    // Folders the user sees (capture folders, exports) get the usual permissions.
    if (!Paths::MakeFolders(path, 0777)) {
        DebugLog("Error! VerifyFolderPath() could not create %s", path.c_str());
        return false;
    }
    return true;
}

bool EnsureFolderExists(const std::string& path, bool create)
{
    return VerifyFolderPath(CFileSpec(path.c_str(), CFileSpec::kReadWrite), create);
}

void LogIOReturn(const char* text, int32_t code)
{
    if (code != 0)
        DebugTrace("%s IOReturn value: %x", text != nullptr ? text : "", static_cast<unsigned>(code));
}

void LogOSErr(const char* text, int32_t code)
{
    if (code != 0)
        DebugTrace("%s OSErr value: %xd", text != nullptr ? text : "", static_cast<unsigned>(code));
}

namespace {

// One item of the user's locale (from the environment), or the fallback when the locale
// cannot be loaded or the item is empty.
std::string LocaleItem(int categoryMask, nl_item item, const char* fallback)
{
    // A private locale object leaves the process-wide locale as it is, so number formatting
    // elsewhere does not change.
    locale_t locale = newlocale(categoryMask, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr))
        return fallback;
    // Copied into a string first, because the text belongs to the locale object and goes away with
    // freelocale.
    std::string value = nl_langinfo_l(item, locale);
    freelocale(locale);
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string GetLocaleDecimalSeparator()
{
    return LocaleItem(LC_NUMERIC_MASK, RADIXCHAR, ".");
}

std::string GetLocaleCodeset()
{
    return LocaleItem(LC_CTYPE_MASK, CODESET, "ASCII");
}

void SetSimdEnabled(bool enabled)
{
    gSimdEnabled = enabled;
}

bool GetSimdEnabled()
{
    return gSimdEnabled;
}

bool ProcessorHasAvx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

bool ProcessorHasAvx512()
{
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return available;
}

std::string GetProgramVersionText()
{
    return std::string(LUMIGRADE_VERSION).substr(0, 255) + " Linux";
}

bool IsPathInsideFolder(const std::string& path, const std::string& folder)
{
    if (path.empty() || folder.empty())
        return false;
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return false;
    const std::filesystem::path relative = file.lexically_relative(base);
    // Whole path components are compared: /a/b/c against /a gives b/c and is inside, while /ab
    // gives ../ab and is not, though the text starts alike. The folder itself gives a single dot.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}
