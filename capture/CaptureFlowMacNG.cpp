/*
 * Connects a capture flow to the desktop it runs on. Construction builds the task manager first,
 * then the task servers, the caches and the optional viewer prefetch, which depend on it or on the
 * flow; destruction takes them down so that running tasks lose nothing they still use. Events from
 * the flow pass through null-checked delegate pointers, so an absent delegate costs nothing but
 * its answer. Desktop actions go through a few local helpers that start programs and collect their
 * exit status, while JPEG previews are first rendered as a temporary TIFF by the base class and
 * then converted.
 */
#include "capture/CaptureFlowMacNG.h"

#include "capture/NativeExport.h"
#include "capture/TaskServerSaveFrom3f.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/core/ImageData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawimage/TaskServerImageFileReader.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"
#include "platform/plist/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. Spawn passes it on, so each child inherits the
// environment of this process, including the PATH and the session settings.
extern char** environ;

// The answers here (empty string, 0, nullptr) equal what the flow's own forwarding methods return
// without a delegate, so a delegate that leaves an operation out behaves like none at all.
CCaptureFlowDelegate::~CCaptureFlowDelegate() = default;
void CCaptureFlowDelegate::rawFileWritten(const std::string&) {}
void CCaptureFlowDelegate::show(bool) {}
void CCaptureFlowDelegate::refresh(bool) {}
std::string CCaptureFlowDelegate::XMPPreset(const std::string&) { return {}; }
int32_t CCaptureFlowDelegate::refreshLoad(int32_t, int32_t) { return 0; }
void CCaptureFlowDelegate::previewNewFileShown(bool, bool) {}
void CCaptureFlowDelegate::previewDustGainMapAvailable(bool, uint32_t) {}
void CCaptureFlowDelegate::previewRawAvailable(CFileSpec*) {}
void CCaptureFlowDelegate::previewTileAvailable(CFileSpec*, CXRect*, uint32_t) {}
uint32_t CCaptureFlowDelegate::previewRowBytes() { return 0; }
void CCaptureFlowDelegate::previewWillSwitchToFile(const char*) {}
void CCaptureFlowDelegate::previewNewWindowName(const char*) {}
void* CCaptureFlowDelegate::previewOffscreenPixels() { return nullptr; }

namespace {

// Starts a program with an argument vector (looked up in PATH when it has no '/'); no shell
// sees the arguments. The child's pid, or -1 (errno kept in error).
pid_t Spawn(const std::vector<std::string>& args, int& error)
{
    // The vector only borrows the characters of args, which must therefore stay unchanged until
    // the spawn call returns. args needs at least one entry, because argv[0] names the program.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument vector must end with a null pointer; without it the callee would read past the
    // last argument.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, so callers must format error
    // and not errno.
    error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    return error == 0 ? pid : -1;
}

// The program keeps running on its own (an editor, a file manager); only its exit status must
// be collected. A detached thread waits for it, so the main thread never blocks on a program
// the user may keep open for hours.
void ReapInBackground(pid_t pid)
{
    // The pid is captured by value because the thread outlives this call. Without the wait, each
    // closed program would stay behind as a zombie until this process ends.
    std::thread([pid] {
        pthread_setname_np(pthread_self(), "Reap program");
        int status = 0;
        // A signal can interrupt the wait, which is then repeated. Any other failure ends the
        // loop, since there is nothing left to collect.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Waits for a short-lived helper (gdbus) and tells whether it succeeded.
bool WaitSucceeded(pid_t pid)
{
    int status = 0;
    // This blocks the calling thread until the child ends, so it suits only programs that finish
    // by themselves.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // WEXITSTATUS has a meaning only after a normal exit. A child killed by a signal therefore
    // counts as failed, as does a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file URL of an absolute path, every byte outside the unreserved set and '/' escaped, so
// that it can stand inside a quoted GVariant string as it is.
std::string FileURL(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The unsigned type matters: a negative char would be invalid for isalnum and would give a
    // negative index into kHex below.
    for (unsigned char c : path) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// "file://" URLs name a local path (percent escapes decoded); anything else stands as it is.
std::string PathOfApplication(const std::string& value)
{
    constexpr const char kScheme[] = "file://";
    if (value.rfind(kScheme, 0) != 0)
        return value;
    std::string out;
    const std::string rest = value.substr(sizeof kScheme - 1);
    for (size_t i = 0; i < rest.size(); ++i) {
        // Both hex digits must exist and be valid before stoi runs, since stoi throws when it
        // finds no digit. A stray '%' is copied as it stands.
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            out += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    // A trailing '/' of a bundle-like folder URL is not part of the program's path.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

}  // namespace

CCaptureFlowMacNG::CCaptureFlowMacNG(std::shared_ptr<CCaptureFlowDelegate> previewDelegate,
                                     std::shared_ptr<CCaptureFlowDelegate> viewDelegate,
                                     std::shared_ptr<CCaptureFlowDelegate> presetDelegate,
                                     std::shared_ptr<CCaptureFlowDelegate> loadDelegate,
                                     std::shared_ptr<CProgressDelegate> progressDelegate, CImageData* imageData,
                                     CDeviceManager* deviceManager, CCameraProxy* cameraProxy,
                                     CThumbnailHandler* thumbnailHandler, RawPreviewCallback previewCallback,
                                     void* previewContext, FileCallback fileCallback, void* fileContext)
    : CCaptureFlow(imageData, deviceManager, cameraProxy, thumbnailHandler, previewCallback, previewContext,
                   fileCallback, fileContext),
      fPreviewDelegate(std::move(previewDelegate))
{
    // fOwnProgress holds the object and fProgress is the plain pointer the base works with, so the
    // two must be set and cleared together.
    fOwnProgress = std::make_unique<CProgressMacNG>(std::move(progressDelegate));
    fProgress = fOwnProgress.get();
    fViewDelegate = std::move(viewDelegate);
    fPresetDelegate = std::move(presetDelegate);
    fLoadDelegate = std::move(loadDelegate);
    fTaskManager = std::make_unique<CTaskManagerMac>();
    // The reader (whose "Read raw" tasks fill the raw image cache), the render servers and
    // the moire-mask server.
    SetUpTaskServers();
    // The save-from-raw server renders with image data and a colour manager of its own.
    {
        auto renderData = std::make_unique<CImageDataMacNG>();
        renderData->SetColorManager(std::make_unique<CColorSyncManagerNG>().release(), true);
        auto save = std::make_shared<CTaskServerSaveFrom3f>(std::move(renderData), this, nullptr,
                                                           fTaskManager->CreateMutex(), nullptr, 0, nullptr);
        // A result of 0 means the server was not added. That is only logged, and construction goes
        // on without it.
        if (fTaskManager->AddTask(save) == 0)
            DebugLog("Error! CCaptureFlowMacNG::CCaptureFlowMacNG() the save server did not start");
    }
    // Each cache gets a mutex of its own from the task manager, which must therefore exist by now.
    fImageCache = std::make_unique<CImageCacheTemplate<unsigned short>>("", 1, kImageCacheBytes,
                                                                        fTaskManager->CreateMutex());
    fRawPreviewCache = std::make_unique<CImageCacheTemplate<unsigned short>>("", 3, kRawPreviewCacheBytes,
                                                                             fTaskManager->CreateMutex());
    // No factory and a factory that returns null end the same way: fViewerPrefetch stays null and
    // the flow is still constructed.
    if (const ViewerPrefetchFactory factory = GetViewerPrefetchFactory())
        fViewerPrefetch = factory(*this, kPrefetchTileSize);
    if (fViewerPrefetch == nullptr)
        DebugLog("CCaptureFlowMacNG::CCaptureFlowMacNG() no viewer prefetch");
}

CCaptureFlowMacNG::~CCaptureFlowMacNG()
{
    // The prefetch was made with a reference to this flow, so it goes while everything else in the
    // flow still exists.
    fViewerPrefetch.reset();
    // The base's task manager may still run tasks reporting progress: it stops first.
    fCaptureSequencer.reset();
    // Leaving this to the base destructor would be too late, because the members of this class,
    // fOwnProgress among them, are destroyed before the base's own.
    fTaskManager.reset();
    fProgress = nullptr;
    fOwnProgress.reset();
}

std::string CCaptureFlowMacNG::UserDefaultString(const char* key)
{
    std::shared_ptr<CUserDefaults> defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    if (!defaults)
        return {};
    // An unset key and a value of another kind both give an empty string, so callers cannot tell
    // these from a stored empty string.
    std::optional<PropertyList::Value> value = defaults->CopyValue(key);
    if (!value || value->GetKind() != PropertyList::Kind::String)
        return {};
    return value->AsString();
}

CDateTime CCaptureFlowMacNG::GetCurrentDateTime()
{
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return {};
    // struct tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
    // tm_gmtoff is the offset from UTC in seconds, positive to the east.
    return CDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(local.tm_gmtoff));
}

void CCaptureFlowMacNG::RawFileWritten(const std::vector<CFileSpec>& files)
{
    // The base handles the whole batch first, whether or not a preview delegate exists; the
    // delegate is then told file by file in the same order.
    CCaptureFlow::RawFileWritten(std::vector<CFileSpec>(files));
    if (fPreviewDelegate == nullptr)
        return;
    for (const CFileSpec& file : files)
        fPreviewDelegate->rawFileWritten(file.GetFullPath());
}

CNativeExport* CCaptureFlowMacNG::GetNativeExport()
{
    if (fNativeExport == nullptr) {
        // The exporter receives a plain pointer to this manager. fExportColorManager is declared
        // before fNativeExport, so it is destroyed after it; keep that order.
        fExportColorManager = std::make_unique<CColorSyncManagerNG>();
        fNativeExport = std::make_unique<CNativeExportMac>(fExportColorManager.get());
    }
    return fNativeExport.get();
}

int16_t CCaptureFlowMacNG::WritePreviewFile(const CFileSpec& raw, const CFileSpec& out, bool asJPEG, int32_t quality)
{
    if (!asJPEG)
        return CCaptureFlow::WritePreviewFile(raw, out, false, quality);
    // The temporary TIFF lives in a folder only this user can enter, under a name made by
    // mkstemps, so no one can place a file or link there beforehand.
    std::string folder = (std::filesystem::temp_directory_path() / "lumigrade-preview-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it needs the string's writable
    // buffer. From here on each return must remove the folder.
    if (mkdtemp(folder.data()) == nullptr) {
        DebugTrace("Error! CCaptureFlowMacNG::WritePreviewFile() no temporary folder: %s", std::strerror(errno));
        return -1;
    }
    std::string name = folder + "/" + raw.ActualName(false) + "_prv-XXXXXX.tif";
    // The 4 is the length of ".tif", the suffix behind the X characters; it has to change along
    // with the suffix.
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) {
        DebugTrace("Error! CCaptureFlowMacNG::WritePreviewFile() no temporary file: %s", std::strerror(errno));
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return -1;
    }
    // Only the reserved name is needed, since the base class writes to the file by its path.
    close(fd);
    CFileSpec temporary(name.c_str(), false);
    // If rendering fails, the conversion is skipped and its code is returned, with out not touched
    // by the conversion. The folder and whatever is left in it go either way.
    int16_t result = CCaptureFlow::WritePreviewFile(raw, temporary, false, quality);
    if (result == 0)
        result = ConvertToJPEG(temporary, out, quality, true);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}

void CCaptureFlowMacNG::Show(bool on)
{
    if (fViewDelegate)
        fViewDelegate->show(on);
}

int16_t CCaptureFlowMacNG::OpenWithApplication(const std::vector<CFileSpec>& files)
{
    const std::string application = PathOfApplication(UserDefaultString(kOpenWithApplicationKey));
    // Having no files or no configured program is not an error: nothing is started and the answer
    // is 0.
    if (files.empty() || application.empty())
        return 0;
    int16_t result = 0;
    for (const CFileSpec& file : files) {
        int error = 0;
        pid_t pid = Spawn({application, file.GetFullPath()}, error);
        // One failed start does not stop the others. If the second of three files fails, the first
        // and third are still started and the result is -1.
        if (pid < 0) {
            DebugTrace("Could not launch %s: %s", application.c_str(), std::strerror(error));
            result = -1;
            continue;
        }
        ReapInBackground(pid);
    }
    return result;
}

int16_t CCaptureFlowMacNG::RevealFiles(const std::vector<CFileSpec>& files)
{
    if (files.empty())
        return -1;
    std::string list;
    std::string folder;
    for (const CFileSpec& file : files) {
        const std::string& path = file.GetFullPath();
        // A file URL needs an absolute path, so other entries are skipped. When none remain, the
        // list stays empty and the call fails below.
        if (path.empty() || path[0] != '/')
            continue;
        list += (list.empty() ? "['" : ", '") + FileURL(path) + "'";
        if (folder.empty())
            folder = file.GetParentPath().empty() ? "/" : file.GetParentPath();
    }
    if (list.empty())
        return -1;
    list += "]";
    int error = 0;
    // ShowItems takes two arguments, the array of URIs and a startup id, so the last entry must
    // stay even though it is empty.
    pid_t pid = Spawn({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", list, ""},
                      error);
    // gdbus exits with a failure when the call is not answered properly, so its status decides
    // whether the fallback is needed. The caller waits for it.
    if (pid >= 0 && WaitSucceeded(pid))
        return 0;
    pid = Spawn({"xdg-open", folder}, error);
    if (pid < 0) {
        DebugTrace("Error! CCaptureFlowMacNG::RevealFiles() no file manager for %s: %s", folder.c_str(),
                   std::strerror(error));
        return -1;
    }
    // A result of 0 here means only that xdg-open was started; its exit status is collected but
    // not examined.
    ReapInBackground(pid);
    return 0;
}

int32_t CCaptureFlowMacNG::RefreshLoad(int32_t first, int32_t second)
{
    return fLoadDelegate ? fLoadDelegate->refreshLoad(first, second) : 0;
}

int16_t CCaptureFlowMacNG::ConvertToJPEG(const CFileSpec& source, const CFileSpec& dest, int32_t quality,
                                         bool deleteSource)
{
    const std::string& from = source.GetFullPath();
    const std::string& to = dest.GetFullPath();
    // Failure is assumed, and only a completed write below changes it to 0.
    int16_t result = -1;
    if (from.empty() || to.empty()) {
        DebugTrace("Unable to convert to JPEG - %d %d - sourceSpec %s destSpec %s", from.empty() ? 0 : 1,
                   to.empty() ? 0 : 1, from.c_str(), to.c_str());
    } else {
        std::unique_ptr<CImageSource> image = CImageSource::CreateWithFile(from);
        sRGB8Image pixels;
        // Adding 511, half of 1023, rounds to the nearest step: 1023 gives 102811 / 1023 = 100 and
        // 512 gives 51711 / 1023 = 50. Quality 0 computes to 0 and is raised to 1.
        imageio::sJpegOptions options;
        // 0..1023 onto libjpeg's 1..100.
        options.quality = std::clamp(static_cast<int>((int64_t(std::clamp(quality, 0, 1023)) * 100 + 511) / 1023), 1, 100);
        // The order matters: the null check protects CreateImage, and the metadata blocks must be
        // in options before the writer receives it.
        if (image == nullptr || !image->CreateImage(pixels) ||
            !imageio::ReadTiffMetadataBlocks(from, options.xmpPacket, options.iptcBlock)) {
            DebugTrace("Error! CCaptureFlowMacNG::ConvertToJPEG() %s is not a TIFF that can be read", from.c_str());
        } else if (imageio::WriteJpegFile(to, pixels, image->GetProperties(), options)) {
            result = 0;
        }
    }
    // Standing outside the branches, this runs after the reader is gone and also when the
    // destination path was empty, so a caller that passes deleteSource cannot retry from the same
    // file.
    if (deleteSource && !from.empty())
        unlink(from.c_str());
    return result;
}

void CCaptureFlowMacNG::PreviewNewFileShown(bool delayLoad)
{
    if (fPreviewDelegate)
        fPreviewDelegate->previewNewFileShown(delayLoad, true);
}

void CCaptureFlowMacNG::PreviewDustGainMapAvailable(bool compare, uint32_t pointIndex)
{
    if (fPreviewDelegate)
        fPreviewDelegate->previewDustGainMapAvailable(compare, pointIndex);
}

void CCaptureFlowMacNG::PreviewRawAvailable(CFileSpec* file, int32_t result)
{
    // A negative result marks a failed task, and the delegate hears nothing of it.
    if (result >= 0 && fPreviewDelegate)
        fPreviewDelegate->previewRawAvailable(file);
}

void CCaptureFlowMacNG::PreviewTileAvailable(CFileSpec* file, CXRect* crop, uint32_t taskId, int32_t result)
{
    if (result >= 0 && fPreviewDelegate)
        fPreviewDelegate->previewTileAvailable(file, crop, taskId);
}

std::string CCaptureFlowMacNG::GetXMPPreset(bool forImport)
{
    if (!fPresetDelegate)
        return {};
    if (forImport) {
        // The default holds a preset's name, and the delegate turns it into a packet. An import
        // without a packet falls back to the capture preset. The name may be empty, so delegates
        // must cope with that.
        std::string packet = fPresetDelegate->XMPPreset(UserDefaultString(kImportXMPDataKey));
        if (!packet.empty())
            return packet;
    }
    return fPresetDelegate->XMPPreset(UserDefaultString(kCaptureXMPDataKey));
}

std::string CCaptureFlowMacNG::ImportAdjustment()
{
    return UserDefaultString(kImportAdjustmentKey);
}

uint32_t CCaptureFlowMacNG::PreviewRowBytes()
{
    return fPreviewDelegate ? fPreviewDelegate->previewRowBytes() : 0;
}

std::string CCaptureFlowMacNG::GetVersionString()
{
    return GetProgramVersionText();
}

void CCaptureFlowMacNG::PreviewWillSwitchToFile(const char* path)
{
    if (fPreviewDelegate)
        fPreviewDelegate->previewWillSwitchToFile(path);
}

void CCaptureFlowMacNG::ShowCurrentInScratch()
{
    CCaptureFlow::ShowCurrentInScratch();
}

void CCaptureFlowMacNG::Refresh()
{
    // The task manager is asked only when a view delegate is there to receive the answer.
    if (fViewDelegate)
        fViewDelegate->refresh(fTaskManager != nullptr && fTaskManager->TakeTasksChanged());
}

void CCaptureFlowMacNG::PreviewNewWindowName(const std::string& name)
{
    // The pointer is valid only as long as name lives, so a delegate that keeps the text must copy
    // it.
    if (fPreviewDelegate)
        fPreviewDelegate->previewNewWindowName(name.c_str());
}

void* CCaptureFlowMacNG::PreviewOffscreenPixels()
{
    return fPreviewDelegate ? fPreviewDelegate->previewOffscreenPixels() : nullptr;
}

bool CCaptureFlowMacNG::FileExists(const CFileSpec& file)
{
    struct stat info {};
    // stat follows symbolic links, so a dangling link counts as missing while a directory counts
    // as existing. Any other stat error, such as a folder that may not be searched, also gives
    // false.
    return !file.GetFullPath().empty() && stat(file.GetFullPath().c_str(), &info) == 0;
}
