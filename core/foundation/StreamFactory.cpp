/*
 * Supplies the parts of the factory that need no platform code, with plain defaults that the
 * derived class replaces, and sets up the state shared by the process. InitStreamFactory fills the
 * special folders and then publishes gStreamFactory; the folder getters afterwards hand out
 * copies, so a caller can change its specification without touching the shared one. Before that
 * call the getters give empty specifications. Paths returned as plain C strings pass through one
 * buffer per thread, and creating a numbered folder builds on the directory listing of the derived
 * class.
 */
#include "core/foundation/StreamFactory.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileOperationsPrivate.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/Strings.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

// Does not own the factory; the static pointer inside InitStreamFactory does.
CStreamFactory* gStreamFactory = nullptr;

namespace {

// The special folders. Written once by InitStreamFactory before other threads start, read
// only afterwards.
struct sSpecialFolders {
    CFileSpec support;
    CFileSpec resources;
    CFileSpec resources2;
    CFileSpec colorProfiles;
};

sSpecialFolders& Folders()
{
    // Allocated on first use and not destroyed, so code running during static destruction can
    // still read the folders.
    static sSpecialFolders* folders = new sSpecialFolders;  // lives until exit
    return *folders;
}

// Each thread has its own buffer: the factory is called from workers as well as from the
// main thread, and one shared buffer would let one caller's path change under another.
thread_local char tPathBuffer[CStreamFactory::kPathBufferSize];

}  // namespace

// A null pointer gives an empty block whatever the length says.
CDataBlock::CDataBlock(const void* bytes, size_t length)
    : bytes_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + (bytes != nullptr ? length : 0))
{
}

CDataBlock::~CDataBlock() = default;

CStreamFactory::~CStreamFactory() = default;

const char* CStreamFactory::FillPathBuffer(const std::string& text)
{
    // At most 1023 bytes are taken, which leaves room for the terminating zero; a longer path is
    // cut without a log line.
    size_t n = std::min(text.size(), kPathBufferSize - 1);
    std::memcpy(tPathBuffer, text.data(), n);
    tPathBuffer[n] = 0;
    return tPathBuffer;
}

std::unique_ptr<CStream> CStreamFactory::NewMemoryStream(uint32_t size)
{
    return std::make_unique<CStreamDirectMemory>(nullptr, size != 0 ? size : kDefaultMemoryStreamSize);
}

const char* CStreamFactory::CopyPathToBuffer(const CFileSpec& spec)
{
    return FillPathBuffer(spec.GetFullPath());
}

const char* CStreamFactory::GetSupportFilePath(const char* name)
{
    return name;
}

std::string CStreamFactory::GetDumpFilePath(const std::string& name, int32_t folder)
{
    const std::string support = Paths::ApplicationSupportFolder();
    // Folder 1 returns before MakeFolders, so only folder 0 creates anything on disk.
    if (folder == 1)
        return support + "/" + name;
    if (folder != 0) {
        DebugLog("Error! CStreamFactory::GetDumpFilePath(%s) folder %d unknown", name.c_str(), folder);
        return {};
    }
    const std::string dumps = support + "/TWDumpDir";
    if (!Paths::MakeFolders(dumps)) {
        DebugLog("Error! CStreamFactory::GetDumpFilePath() cannot make %s", dumps.c_str());
        return {};
    }
    return dumps + "/" + name;
}

bool CStreamFactory::IsLocked(const CFileSpec&)
{
    return false;
}

bool CStreamFactory::IsTemporary(const CFileSpec& spec)
{
    return spec.IsTemporary();
}

bool CStreamFactory::VerifyFolder(const CFileSpec& spec, bool create)
{
    return VerifyFolderPath(spec, create);
}

// Lists the parent, takes the highest number already used with this name and lets mkdir claim the
// next free one. With "Job 001" and "Job 007" present, "Job" becomes "Job 008". The caller's name
// changes only on success.
CFileSpec CStreamFactory::CreateUniqueFolder(const CFileSpec& parent, std::string& name)
{
    if (!FileOperations::IsPlainName(name)) {
        DebugLog("Error! CStreamFactory::CreateUniqueFolder() invalid folder name \"%s\"", name.c_str());
        return CFileSpec();
    }
    if (!VerifyFolder(parent, true))
        return CFileSpec();
    int largest = 0;
    for (const CFileSpec& entry : DirectoryContents(parent, {}, false, nullptr))
        UpdateCounterFromName(entry.ActualName(true), name, largest);
    // Another program may take the same number between the listing and mkdir; then the next
    // number is tried, so the folder returned is always a new one.
    // The counter read from the names saturates at INT32_MAX; numbers are counted in 64 bits
    // so that the next one never wraps, and a folder already at the largest number leaves
    // none free.
    constexpr int64_t kTries = 1000;
    // With 7 as the largest number, 8 to 1007 are tried. With INT32_MAX the first number already
    // lies past the last, so the loop does not run and the call ends in the log line below.
    const int64_t last = std::min<int64_t>(int64_t(largest) + kTries, INT32_MAX);
    for (int64_t number = int64_t(largest) + 1; number <= last; ++number) {
        // Three digits are the minimum width, not a limit: 8 gives " 008" and 1200 gives " 1200".
        std::string candidate = name + FormatString(" %03lld", static_cast<long long>(number));
        CFileSpec folder(parent.GetFullPath().c_str(), CFileSpec::kReadWrite);
        folder.AppendName(candidate.c_str());
        if (mkdir(folder.GetFullPath().c_str(), 0777) == 0) {
            name = candidate;
            return folder;
        }
        // EEXIST means that something, a file or a folder, has taken the name, so the next number
        // may work. Other errors, such as a missing permission, would meet every number alike and
        // end the search at once.
        if (errno != EEXIST) {
            DebugLog("Error! CStreamFactory::CreateUniqueFolder() cannot create %s: %s", folder.GetFullPath().c_str(),
                     std::strerror(errno));
            return CFileSpec();
        }
    }
    DebugLog("Error! CStreamFactory::CreateUniqueFolder() no free number for %s in %s", name.c_str(),
             parent.GetFullPath().c_str());
    return CFileSpec();
}

ResultCode CStreamFactory::Copy(const CFileSpec&, const CFileSpec&, const std::string&, CFileSpec*)
{
    return kVarERROR;
}

ResultCode CStreamFactory::CopyFile(const CFileSpec&, const CFileSpec&, const std::string&, CFileSpec*, bool)
{
    return kVarERROR;
}

std::unique_ptr<CDataBlock> CStreamFactory::Cipher(bool, const CDataBlock& input, const uint8_t*)
{
    return std::make_unique<CDataBlock>(input.GetBytes());
}

void CStreamFactory::LogText(const std::string&) {}

void CStreamFactory::LogEvent(const std::string& name, int32_t value)
{
    DebugLog("Event: %s %d", name.c_str(), value);
}

void CStreamFactory::LogEvent(const std::string& name, const std::string& text)
{
    DebugLog("Event: %s %s", name.c_str(), text.c_str());
}

void CStreamFactory::ReservedHook() {}

void InitStreamFactory()
{
    static std::once_flag once;
    // If something in here throws, call_once leaves the flag unset and the next call to
    // InitStreamFactory runs the whole setup again.
    std::call_once(once, [] {
        static std::unique_ptr<CStreamFactory> factory = std::make_unique<CStreamFactoryMac>();  // lives until exit
        sSpecialFolders& folders = Folders();
        folders.support = CFileSpec(Paths::ApplicationSupportFolder().c_str(), CFileSpec::kReadWrite);
        folders.resources = CFileSpec(Paths::ResourcesFolder().c_str(), CFileSpec::kReadWrite);
        folders.resources2 = folders.resources;
        folders.colorProfiles = CFileSpec(Paths::ColorProfilesFolder().c_str(), CFileSpec::kReadWrite);
        // Published last, so the folders are already filled once the pointer is set.
        gStreamFactory = factory.get();
    });
}

CFileSpec GetSupportFolderSpec()
{
    return Folders().support;
}

CFileSpec GetResourcesFolderSpec()
{
    return Folders().resources;
}

CFileSpec GetApplicationResourcesSpec()
{
    return Folders().resources;
}

CFileSpec GetSecondResourcesFolderSpec()
{
    return Folders().resources2;
}

CFileSpec GetColorProfilesFolderSpec()
{
    return Folders().colorProfiles;
}

CFileSpec GetDevicesFolderSpec()
{
    CFileSpec devices = Folders().support;
    // Without this test an unset support folder would turn into the relative path "Devices"
    // instead of staying empty.
    if (!devices.GetFullPath().empty())
        devices.AppendName("Devices");
    return devices;
}
