/*
 * Finds installed ICC profiles in a list of folders, sorts them into kinds and converts rows of
 * pixels between them through the colour layer. A conversion asks GetTransform for the transform
 * of a colour world; CreateTransform builds one from two profile files, Usable checks its channel
 * counts, and the samples run through it at 16 bits, with 8-bit data widened before or narrowed
 * after. The folder list and the working profile's bytes are shared by the whole process, each
 * behind its own mutex. A changed folder list shows in the profile lists only after
 * RefreshProfileLists.
 */
#include "processing/color/ColorSyncManagerNG.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "platform/colorsync/ColorSync.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

/// A transform of the colour layer as the colour manager hands it out.
class CColorTransform {
public:
    // Takes ownership: deleting this object, as ReleaseTransform does, frees the wrapped transform
    // with it.
    explicit CColorTransform(std::unique_ptr<colorsync::CTransform> transform) : fTransform(std::move(transform)) {}
    std::unique_ptr<colorsync::CTransform> fTransform;
};

namespace {

// Guards gFolders and gFoldersSet, which have to change together.
std::mutex gFoldersMutex;
std::vector<std::string> gFolders;
bool gFoldersSet = false;

// Guards the cached bytes and the path they were read from; the pair must match, or a moved
// profile would go unnoticed.
std::mutex gWorkingMutex;
std::shared_ptr<const std::vector<uint8_t>> gWorkingSpace;
std::string gWorkingPath;

// Builds the search list anew on each call, so changes to HOME or XDG_DATA_DIRS count at the next
// refresh. The program's own folders come before those of the user and the system.
std::vector<std::string> DefaultFolders()
{
    std::vector<std::string> folders;
    CFileSpec resources = GetResourcesFolderSpec();
    if (!resources.GetFullPath().empty()) {
        resources.AppendName("Profiles");
        folders.push_back(resources.GetFullPath());
    }
    folders.push_back(GetColorProfilesFolderSpec().GetFullPath());
    const char* home = std::getenv("HOME");
    if (home && *home)
        folders.push_back(std::string(home) + "/.color/icc");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An unset and an empty variable both fall back to the two usual data folders.
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    // A trailing colon leaves start equal to the size, which substr still accepts, and the empty
    // entry is skipped: "/a::/b:" gives /a/color/icc and /b/color/icc.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!entry.empty())
            folders.push_back(entry + "/color/icc");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    folders.push_back("/var/lib/colord/icc");
    return folders;
}

/// The transform's channels must be what a conversion expects.
colorsync::CTransform* Usable(CColorTransform* transform, uint32_t in, uint32_t out)
{
    // Null stands for every reason not to convert, a missing transform as well as wrong channel
    // counts, so callers test one pointer. A mismatch must stop here, since Convert would
    // otherwise step through the buffers with the wrong pixel size.
    if (transform == nullptr || !transform->fTransform)
        return nullptr;
    colorsync::CTransform* t = transform->fTransform.get();
    return t->GetInputChannels() == in && t->GetOutputChannels() == out ? t : nullptr;
}

}  // namespace

CColorSyncManagerNG::CColorSyncManagerNG() : fMutex(CMutexMac::Create())
{
    // Lists that already hold input profiles are kept, which saves a scan of the folders. This
    // goes before GetWorkingColorSpace, which resolves its profile by name.
    if (GetProfileLists()->fLists[kProfileKindInput].empty())
        RefreshProfileLists();
    GetWorkingColorSpace();
}

CColorSyncManagerNG::~CColorSyncManagerNG()
{
    // Has to happen here and not in the base destructor, where virtual calls no longer reach this
    // class's ReleaseTransform.
    ClearTransformCache();
}

void CColorSyncManagerNG::Lock()
{
    fMutex->Lock(true);
}

void CColorSyncManagerNG::Unlock()
{
    fMutex->Unlock();
}

void CColorSyncManagerNG::SetProfileFolders(std::vector<std::string> folders)
{
    std::lock_guard<std::mutex> lock(gFoldersMutex);
    // Read before the move below empties the argument.
    gFoldersSet = !folders.empty();
    gFolders = std::move(folders);
}

std::vector<std::string> CColorSyncManagerNG::GetProfileFolders()
{
    {
        // The lock covers only the copy of the list; the inner block releases it before
        // DefaultFolders does its work.
        std::lock_guard<std::mutex> lock(gFoldersMutex);
        if (gFoldersSet)
            return gFolders;
    }
    return DefaultFolders();
}

// Sorts by colour space first and by class second: an RGB scanner profile is 0, an RGB monitor or
// printer profile 1, a CMYK printer profile 2, a grey monitor or printer profile 3. A colour-space
// class profile reaches 4 only if its data is not RGB, CMYK or GRAY, because those branches return
// before it. The result indexes sProfileLists::fLists, so a new kind needs a list there.
int32_t CColorSyncManagerNG::KindOf(uint32_t profileClass, uint32_t colorSpace)
{
    using colorsync::FourCC;
    const bool monitor = profileClass == FourCC("mntr");
    const bool printer = profileClass == FourCC("prtr");
    if (colorSpace == FourCC("RGB "))
        return profileClass == FourCC("scnr") ? 0 : (monitor || printer) ? 1 : -1;
    if (colorSpace == FourCC("CMYK"))
        return printer ? 2 : -1;
    if (colorSpace == FourCC("GRAY"))
        return monitor || printer ? 3 : -1;
    return profileClass == FourCC("spac") ? 4 : -1;
}

void CColorSyncManagerNG::RefreshProfileLists()
{
    // Filled aside and published as a whole at the end, so the current lists stay complete during
    // the scan.
    auto lists = std::make_shared<sProfileLists>();
    colorsync::IterateInstalledProfiles(GetProfileFolders(), [&](const colorsync::sInstalledProfile& found) {
        int32_t kind = KindOf(found.profileClass, found.colorSpace);
        // Leaves out this one profile; the scan goes on with the next.
        if (kind < 0)
            return;
        sProfileInfo info;
        info.fDescription = found.description;
        info.fFullPath = found.path;
        info.fFile.SetFullPath(found.path);
        info.fFileName = found.fileName;
        lists->fLists[size_t(kind)].push_back(std::move(info));
    });
    PublishProfileLists(std::move(lists));
}

int16_t CColorSyncManagerNG::VerifyProfile(int32_t kind, CFileSpec* spec, std::string* name)
{
    // A negative result means the name did not resolve. Callers that go on read the file path from
    // spec, which is updated in place.
    return ResolveProfileName(kind, spec, name);
}

std::vector<uint8_t> CColorSyncManagerNG::CopyProfileData(const CFileSpec& spec, int32_t kind)
{
    // Resolving rewrites the spec, so it works on a copy and the log below can still show the name
    // that was asked for.
    CFileSpec resolved = spec;
    if (VerifyProfile(kind, &resolved, nullptr) < 0) {
        DebugLog("CColorSyncManagerNG::CopyProfileData - %s profile didn't verify", spec.GetFullPath().c_str());
        return {};
    }
    return colorsync::ReadProfileFile(resolved.GetFullPath());
}

std::shared_ptr<const std::vector<uint8_t>> CColorSyncManagerNG::GetWorkingColorSpace()
{
    CFileSpec spec;
    spec.SetFullPath(kWorkingProfileName);
    // Resolved on every call and before the lock is taken; only the cached bytes need the mutex.
    if (VerifyProfile(kProfileKindInput, &spec, nullptr) < 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(gWorkingMutex);
    // The cache follows the installed file: a refresh that finds it elsewhere reads it again.
    if (!gWorkingSpace || gWorkingPath != spec.GetFullPath()) {
        std::vector<uint8_t> bytes = colorsync::ReadProfileFile(spec.GetFullPath());
        // An unreadable file leaves the earlier bytes in use, or null if there were none. The path
        // is not updated either, so the next call tries again.
        if (bytes.empty())
            return gWorkingSpace;
        gWorkingSpace = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        gWorkingPath = spec.GetFullPath();
    }
    // Callers share ownership, so bytes they hold stay valid when a later call replaces the cache.
    return gWorkingSpace;
}

// Returns the number of profile bytes, or 0 when the profile does not verify, is empty or cannot
// be written. With a null stream nothing is written and the result is just the size.
uint32_t CColorSyncManagerNG::CopyProfile(CStream* stream, const CFileSpec& spec, int32_t kind)
{
    Lock();
    std::vector<uint8_t> data = CopyProfileData(spec, kind);
    uint32_t length = uint32_t(data.size());
    if (stream != nullptr && length != 0 && stream->WriteBytes(data.data(), data.size()) < 0) {
        DebugLog("CColorSyncManagerNG::CopyProfile - writing %u bytes failed", length);
        length = 0;
    }
    Unlock();
    return length;
}

void CColorSyncManagerNG::ReleaseTransform(CColorTransform* transform)
{
    delete transform;
}

// Handles exactly two profiles whose steps are 0 or 4, and returns null for anything else. The
// object is allocated with new and must end in ReleaseTransform.
CColorTransform* CColorSyncManagerNG::CreateTransform(const CColorWorld* world)
{
    if (world == nullptr || world->GetProfileCount() != 2 || !world->IsValid())
        return nullptr;
    for (size_t i = 0; i < 2; ++i) {
        int32_t step = world->GetStep(i);
        if (step != 0 && step != 4) {
            DebugLog("CColorSyncManagerNG::CreateTransform - step %i has no transform here", int(step));
            return nullptr;
        }
    }
    CFileSpec source = world->GetProfile(0);
    CFileSpec destination = world->GetProfile(1);
    // For a grey destination the world's source profile is replaced by a grey one, so the
    // transform takes one channel in and gives one out. TransformToGray16 depends on this: it
    // accepts only 1 to 1.
    if (GetOutputProfileKind(destination.ActualName(true)) == kProfileKindGray) {
        source.SetFullPath("Generic Gray Gamma 2.2 Profile");
        if (VerifyProfile(kProfileKindGray, &source, nullptr) < 0)
            return nullptr;
    }
    std::vector<uint8_t> sourceBytes = colorsync::ReadProfileFile(source.GetFullPath());
    std::vector<uint8_t> destinationBytes = colorsync::ReadProfileFile(destination.GetFullPath());
    if (sourceBytes.empty() || destinationBytes.empty())
        return nullptr;
    auto transform =
        colorsync::CTransform::Create(sourceBytes, world->GetIntent(0), destinationBytes, world->GetIntent(1));
    return transform ? new CColorTransform(std::move(transform)) : nullptr;
}

// Expects one grey sample per pixel and converts in place from the current input profile to the
// current grey one. Without a valid world or a usable transform the samples stay as they are.
void CColorSyncManagerNG::ConvertToGray(uint16_t* samples, uint32_t count)
{
    CColorWorld world(GetCurrentProfile(kProfileKindInput), kProfileKindInput, GetCurrentProfile(kProfileKindGray),
                      kProfileKindGray);
    if (world.IsValid())
        TransformToGray16(&world, samples, count);
}

bool CColorSyncManagerNG::TransformToGray16(const CColorWorld* world, uint16_t* samples, uint32_t count)
{
    colorsync::CTransform* t = Usable(GetTransform(world), 1, 1);
    if (t == nullptr || samples == nullptr)
        return false;
    t->Convert(samples, samples, count);
    return true;
}

// Reads three samples per pixel and writes four, so destination needs room for 4 * count values.
// On failure it is left untouched.
bool CColorSyncManagerNG::TransformToCMYK16(const CColorWorld* world, const uint16_t* source, uint16_t* destination,
                                            uint32_t count)
{
    colorsync::CTransform* t = Usable(GetTransform(world), 3, 4);
    if (t == nullptr || source == nullptr || destination == nullptr) {
        DebugLog("CColorSyncManagerNG::TransformToCMYK16 - no CMYK transform; output refused");
        return false;
    }
    t->Convert(source, destination, count);
    return true;
}

bool CColorSyncManagerNG::TransformToCMYK8(const CColorWorld* world, const uint16_t* source, uint8_t* destination,
                                           uint32_t count)
{
    colorsync::CTransform* t = Usable(GetTransform(world), 3, 4);
    if (t == nullptr || source == nullptr || destination == nullptr) {
        DebugLog("CColorSyncManagerNG::TransformToCMYK8 - no CMYK transform; output refused");
        return false;
    }
    // The transform writes 16-bit samples, four per pixel, so they are collected here before being
    // narrowed.
    std::vector<uint16_t> wide(size_t(count) * 4);
    t->Convert(source, wide.data(), count);
    // Rounds to the nearest 8-bit value: 65535 gives 255 and 32768 gives 128. The largest product,
    // 65535 * 255 plus the rounding term, fits in 32 bits.
    for (size_t i = 0; i < wide.size(); ++i)
        destination[i] = uint8_t((uint32_t(wide[i]) * 255 + 32767) / 65535);
    return true;
}

bool CColorSyncManagerNG::TransformRGB16(const CColorWorld* world, uint16_t* samples, uint32_t count)
{
    return ApplyTransformRGB16(GetTransform(world), samples, count);
}

// Works on a transform the caller already holds, so converting many rows needs no lookup for each.
// The transform is neither kept nor released here.
bool CColorSyncManagerNG::ApplyTransformRGB16(CColorTransform* transform, uint16_t* samples, uint32_t count)
{
    colorsync::CTransform* t = Usable(transform, 3, 3);
    if (t == nullptr || samples == nullptr)
        return false;
    // Same pixel size on both sides: LittleCMS converts in place.
    t->Convert(samples, samples, count);
    return true;
}

bool CColorSyncManagerNG::TransformRGB8(const CColorWorld* world, uint8_t* samples, uint32_t count)
{
    colorsync::CTransform* t = Usable(GetTransform(world), 3, 3);
    if (t == nullptr || samples == nullptr)
        return false;
    std::vector<uint16_t> wide(size_t(count) * 3);
    // Multiplying by 257 spreads 0..255 exactly over 0..65535 (255 * 257 = 65535), and the
    // narrowing below undoes it without loss: 128 becomes 32896 and returns to 128.
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = uint16_t(samples[i] * 257);
    t->Convert(wide.data(), wide.data(), count);
    for (size_t i = 0; i < wide.size(); ++i)
        samples[i] = uint8_t((uint32_t(wide[i]) * 255 + 32767) / 65535);
    return true;
}

ResultCode CColorSyncManagerNG::InstallProfile(const CFileSpec& profile, CFileSpec* installed)
{
    // The profile is read and its kind checked before anything on disk is touched, so a refused
    // file leaves the folder unchanged.
    std::vector<uint8_t> bytes = colorsync::ReadProfileFile(profile.GetFullPath());
    colorsync::sInstalledProfile info;
    if (bytes.empty() || !colorsync::DescribeProfile(bytes, info) || KindOf(info.profileClass, info.colorSpace) < 0) {
        DebugLog("CColorSyncManagerNG::InstallProfile - %s is not a profile of a listed kind",
                 profile.GetFullPath().c_str());
        return kVarERROR;
    }
    CFileSpec folder = GetColorProfilesFolderSpec();
    if (folder.GetFullPath().empty())
        return kVarERROR;
    std::error_code ec;
    // The error code is not tested: if the folder cannot be made, opening the temporary file fails
    // and is reported below.
    std::filesystem::create_directories(folder.GetFullPath(), ec);
    CFileSpec target = folder;
    target.AppendName(profile.ActualName(true).c_str());
    const std::string path = target.GetFullPath();
    // A file with the same bytes is not rewritten, but the call still succeeds and refreshes the
    // lists.
    if (colorsync::ReadProfileFile(path) != bytes) {
        // Written beside the target and then renamed, so that a reader finds the old or the new
        // profile but not half of one. The same folder keeps the rename within one file system.
        const std::string temporary = path + ".tmp";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Closing flushes the last bytes, so a full disk shows in the stream state tested next.
        out.close();
        if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
            DebugLog("CColorSyncManagerNG::InstallProfile - cannot write %s", path.c_str());
            return kVarERROR;
        }
    }
    if (installed)
        installed->SetFullPath(path);
    // Makes the new profile available by name without a restart.
    RefreshProfileLists();
    return kVarOK;
}

// Both display calls fail whatever the display, and the name passed to GetDisplayProfileName stays
// unchanged.
ResultCode CColorSyncManagerNG::SetDisplayProfile(const CFileSpec&, uint32_t displayId)
{
    DebugLog("CColorSyncManagerNG::SetDisplayProfile - no display service (display %u)", displayId);
    return kVarERROR;
}

ResultCode CColorSyncManagerNG::GetDisplayProfileName(std::string&, uint32_t displayId)
{
    DebugLog("CColorSyncManagerNG::GetDisplayProfileName - no display service (display %u)", displayId);
    return kVarERROR;
}
