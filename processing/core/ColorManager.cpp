/*
 * Turns profile names into entries of published, per-kind profile lists and builds on that to
 * track current profiles, choose the one to embed and cache transforms. Lists are published as
 * shared read-only snapshots; ResolveProfileName searches them, and CColorWorld, the display names
 * and the embedding code all depend on its result. A world then serves as the key under which
 * GetTransform looks up or creates a transform. The operations that need a colour engine do no
 * conversion here and report failure through false, null, zero or kVarERROR, which their callers
 * handle.
 */
#include "processing/core/ColorManager.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TimeLine.h"

#include <mutex>

const char* const kWorkingProfileName = "Varnelholm RGB";
const char* const kProfileDelimiter = "-profileDelimeter-";

namespace {

// Protects only the pointer. The lists behind it are const, so a reader that has its copy can
// search without the lock, even while new lists are published.
std::mutex gListsMutex;
std::shared_ptr<const sProfileLists> gLists = std::make_shared<sProfileLists>();

// Indexed by profile kind, so the order has to follow the kind constants.
const char* const kDefaultProfiles[kProfileKindCount] = {
    kWorkingProfileName, "sRGB Profile.icc",
    // The CMYK default is a CMYK profile: Ghostscript's, where it is installed.
    "default_cmyk.icc", "Generic Gray Profile.icc", "Generic Lab Profile"};

std::string StemOf(const std::string& name)
{
    // Only the last extension is cut: "a.b.icc" gives "a.b".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

std::shared_ptr<const sProfileLists> GetProfileLists()
{
    std::lock_guard<std::mutex> lock(gListsMutex);
    return gLists;
}

void PublishProfileLists(std::shared_ptr<const sProfileLists> lists)
{
    // Null becomes a set of empty lists, so readers need no null check.
    if (!lists)
        lists = std::make_shared<sProfileLists>();
    std::lock_guard<std::mutex> lock(gListsMutex);
    // After the swap the old lists sit in the parameter, which outlives the lock guard; if this
    // was the last reference, they are freed without holding the mutex.
    gLists.swap(lists);
}

// Looks the name up among the profiles of one kind and returns its list index, or -1. On a match
// spec is rewritten to the path of the listed file, so callers that still need the original name
// must pass a copy.
int16_t ResolveProfileName(int32_t kind, CFileSpec* spec, std::string* name)
{
    if (spec == nullptr)
        return -1;
    const std::string requested = spec->GetFullPath();
    // Short placeholder names are replaced first. An empty input name means the working profile,
    // while placeholders that do not suit the kind are emptied and then fail the lookup.
    if (kind == kProfileKindInput && (requested == ".dp:" || requested.empty()))
        spec->SetFullPath(kWorkingProfileName);
    else if (kind == kProfileKindRGB && requested == ".dMonitor")
        spec->SetFullPath("sRGB Profile.icc");
    else if (requested == ".dfR:" || requested == ".dfC:" || requested == ".dfG:" || requested == ".dMonitor" ||
             requested == ".dp:")
        spec->SetFullPath("");
    if (kind < 0 || kind >= kProfileKindCount)
        return -1;
    const std::string fileName = spec->ActualName(true);
    if (fileName.empty())
        return -1;
    const std::string wanted = spec->GetFullPath();
    std::string stem = StemOf(fileName);
    // Two profile names occur with "-" where the list may have "/". The change affects only the
    // comparison of file stems below; the description is still compared with the name as given.
    if (stem == "Orvane 330% Skel.K.  75-30%")
        stem = "Orvane 330% Skel.K.  75/30%";
    else if (stem == "Orvane 350% Skel.K. 90-30%")
        stem = "Orvane 350% Skel.K. 90/30%";

    std::shared_ptr<const sProfileLists> lists = GetProfileLists();
    const std::vector<sProfileInfo>& list = lists->fLists[size_t(kind)];
    long fileMatch = -1;
    long descriptionMatch = -1;
    // The index is returned as int16_t, so entries beyond 32767 are not searched.
    for (size_t i = 0; i < list.size() && i <= size_t(INT16_MAX); ++i) {
        const sProfileInfo& info = list[i];
        if (!info.IsValid()) {
            DebugLog("CColorSyncManagerNG::VerifyProfile - Couldn't verify ColorSync profile! list: %i, index: %i",
                     int(kind), int(i));
            continue;
        }
        // A description match ends the search and beats a file match found earlier. With a file
        // match at index 2 and a description match at index 5, the result is 5; without the latter
        // it is 2, the first file match.
        if (wanted == info.fDescription) {
            descriptionMatch = long(i);
            break;
        }
        if (fileMatch < 0 && (fileName == info.fFileName || stem == StemOf(info.fFileName)))
            fileMatch = long(i);
    }
    if (descriptionMatch >= 0) {
        spec->SetFullPath(list[size_t(descriptionMatch)].fFile.GetFullPath());
        if (name)
            *name = wanted;
        return int16_t(descriptionMatch);
    }
    if (fileMatch >= 0) {
        const sProfileInfo& info = list[size_t(fileMatch)];
        spec->SetFullPath(info.fFile.GetFullPath());
        if (name)
            *name = info.fDescription.empty() ? info.fFileName : info.fDescription;
        return int16_t(fileMatch);
    }
    // An unknown name leaves spec empty, so no unresolved path is carried on as if it were a
    // profile.
    spec->SetFullPath("");
    return -1;
}

CColorWorld::CColorWorld(const CFileSpec& source, int32_t sourceKind, const CFileSpec& destination,
                         int32_t destinationKind)
{
    AddProfile(source, sourceKind, 4, 4);
    AddProfile(destination, destinationKind, 4, 4);
}

// Appends the profile even when its kind or name is bad, and only marks the world invalid. That
// keeps the three vectors the same length and the returned index usable; once false, fValid is not
// set back here.
int16_t CColorWorld::AddProfile(CFileSpec spec, int32_t kind, int32_t intent, int32_t step)
{
    if (kind < 0 || kind >= kProfileKindCount) {
        fValid = false;
    } else {
        // The placeholders are checked here against the name from ActualName, whereas
        // ResolveProfileName compares the full path.
        const std::string component = spec.ActualName(true);
        if (kind == kProfileKindInput && (component == ".dp:" || component.empty()))
            spec.SetFullPath(kWorkingProfileName);
        else if (kind == kProfileKindRGB && component == ".dMonitor")
            spec.SetFullPath("sRGB Profile.icc");
        if (ResolveProfileName(kind, &spec, nullptr) < 0)
            fValid = false;
    }
    fProfiles.push_back(spec);
    fIntents.push_back(intent);
    fSteps.push_back(step);
    return int16_t(fProfiles.size() - 1);
}

CFileSpec CColorWorld::GetProfile(size_t index) const
{
    return index < fProfiles.size() ? fProfiles[index] : CFileSpec();
}

int32_t CColorWorld::GetIntent(size_t index) const
{
    return index < fIntents.size() ? fIntents[index] : 4;
}

int32_t CColorWorld::GetStep(size_t index) const
{
    return index < fSteps.size() ? fSteps[index] : 4;
}

bool CColorWorld::operator==(const CColorWorld& other) const
{
    // GetTransform uses this as its cache key. Validity is not part of the comparison.
    return fProfiles == other.fProfiles && fIntents == other.fIntents && fSteps == other.fSteps;
}

CFileSpec CColorManager::GetDefaultProfile(int32_t kind)
{
    if (kind < 0 || kind >= kProfileKindCount)
        return CFileSpec();
    CFileSpec spec;
    spec.SetFullPath(kDefaultProfiles[kind]);
    return spec;
}

uint32_t CColorManager::CopyProfile(CStream*, const CFileSpec&, int32_t)
{
    DebugLog("CColorManager::CopyProfile - no colour layer");
    // Zero means that no bytes were copied; GetWorkingProfileData answers it with an empty vector.
    return 0;
}

void CColorManager::ReleaseTransform(CColorTransform*) {}

CColorTransform* CColorManager::CreateTransform(const CColorWorld*)
{
    // With a null transform GetTransform caches nothing, and GetProfileToEmbed stays with the
    // input profile.
    return nullptr;
}

void CColorManager::ConvertToGray(uint16_t*, uint32_t) {}

bool CColorManager::TransformToGray16(const CColorWorld*, uint16_t*, uint32_t)
{
    return false;
}

bool CColorManager::TransformToCMYK16(const CColorWorld*, const uint16_t*, uint16_t*, uint32_t)
{
    return false;
}

bool CColorManager::TransformToCMYK8(const CColorWorld*, const uint16_t*, uint8_t*, uint32_t)
{
    return false;
}

bool CColorManager::TransformRGB16(const CColorWorld*, uint16_t*, uint32_t)
{
    return false;
}

bool CColorManager::ApplyTransformRGB16(CColorTransform*, uint16_t*, uint32_t)
{
    return false;
}

bool CColorManager::TransformRGB8(const CColorWorld*, uint8_t*, uint32_t)
{
    return false;
}

ResultCode CColorManager::InstallProfile(const CFileSpec&, CFileSpec*)
{
    return kVarERROR;
}

ResultCode CColorManager::SetDisplayProfile(const CFileSpec&, uint32_t)
{
    return kVarERROR;
}

ResultCode CColorManager::GetDisplayProfileName(std::string&, uint32_t)
{
    return kVarERROR;
}

// True means the profile really changed. Setting the same profile again gives false, just like an
// invalid kind.
bool CColorManager::SetCurrent(int32_t kind, const CFileSpec& spec)
{
    if (kind < 0 || kind >= kProfileKindCount)
        return false;
    if (fCurrentProfiles[size_t(kind)] == spec)
        return false;
    fCurrentProfiles[size_t(kind)] = spec;
    return true;
}

bool CColorManager::SetCurrentProfileByName(int32_t kind, const std::string& name)
{
    CFileSpec spec;
    spec.SetFullPath(name);
    // The return value is not needed: a name that is not found leaves spec empty, and that empty
    // profile is passed to the setter.
    ResolveProfileName(kind, &spec, nullptr);
    switch (kind) {
    case 0: return SetInputProfile(spec);
    case 1: return SetRGBProfile(spec);
    case 2: return SetCMYKProfile(spec);
    case 3: return SetGrayProfile(spec);
    default: return false;
    }
}

CFileSpec CColorManager::GetCurrentProfile(int32_t kind) const
{
    return kind >= 0 && kind <= 3 ? fCurrentProfiles[size_t(kind)] : CFileSpec();
}

CFileSpec CColorManager::GetProfileDisplayName(int32_t kind, const CFileSpec& spec) const
{
    CFileSpec result;
    if (kind < 0 || kind > 3 || spec.GetFullPath().empty())
        return result;
    // Works on a copy because the lookup rewrites or empties the path it is given.
    CFileSpec probe = spec;
    std::string name;
    if (ResolveProfileName(kind, &probe, &name) >= 0)
        result.SetFullPath(name);
    return result;
}

CFileSpec CColorManager::GetCurrentProfileDisplayName(int32_t kind) const
{
    CFileSpec current = GetCurrentProfile(kind);
    // Starts from the current profile and replaces just its path with the display name; the path
    // becomes empty when the profile is not in the lists.
    CFileSpec result = current;
    result.SetFullPath(GetProfileDisplayName(kind, current).GetFullPath());
    return result;
}

sProfileInfo CColorManager::GetProfileInfo(int32_t kind, int32_t index) const
{
    // Holding the snapshot keeps the entry alive until it has been copied into the return value,
    // even if new lists are published meanwhile.
    std::shared_ptr<const sProfileLists> lists = GetProfileLists();
    long size = kind >= 0 && kind <= 3 ? long(lists->fLists[size_t(kind)].size()) : 0;
    int16_t index16 = int16_t(index);
    if (kind >= 0 && kind <= 3 && index16 >= 0 && index16 < size) {
        const sProfileInfo& info = lists->fLists[size_t(kind)][size_t(index16)];
        if (info.IsValid())
            return info;
    }
    DebugLog("CColorManager::GetProfileInfo - No info for profile: type %i, list size: %li, index: %i", int(kind),
             size, int(index16));
    return sProfileInfo();
}

CFileSpec CColorManager::GetProfileName(int32_t kind, int32_t index) const
{
    CFileSpec result;
    if (kind < 0 || kind > 3)
        return result;
    // A negative index asks for the current profile instead of a list entry.
    if (int16_t(index) >= 0) {
        result.SetFullPath(GetProfileInfo(kind, index).fDescription);
        return result;
    }
    // The display name is looked up again, normally matching by description. For the input kind an
    // empty display name resolves to the working profile, so an unset or unknown input profile
    // still yields a name if the working profile is listed. The shown text is saved first because
    // a failed lookup empties current.
    CFileSpec current = GetCurrentProfileDisplayName(kind);
    const std::string shown = current.GetFullPath();
    std::string name;
    if (ResolveProfileName(kind, &current, &name) >= 0) {
        result.SetFullPath(name);
    } else {
        DebugLog("CColorManager::GetProfileName - profile %s, type %i was not found", shown.c_str(), int(kind));
    }
    return result;
}

int32_t CColorManager::GetOutputProfileKind(const std::string& name) const
{
    // Kinds are tried in ascending order and the first hit wins, so a name listed under both 1 and
    // 3 gives 1. Kind 0, the input kind, is not searched and serves as "not found".
    for (int32_t kind = 1; kind <= 4; ++kind) {
        CFileSpec spec;
        spec.SetFullPath(name);
        if (ResolveProfileName(kind, &spec, nullptr) >= 0)
            return kind;
    }
    return 0;
}

int32_t CColorManager::OutputKindOfMode(int32_t imageMode)
{
    switch (imageMode) {
    case 0:
    case 1: return kProfileKindRGB;
    case 2:
    case 5: return kProfileKindGray;
    case 4:
    case 6: return kProfileKindCMYK;
    default: return -1;
    }
}

// Returns 0 when spec and kind name a profile to embed, otherwise -1. On -1 they may already hold
// the input profile, so the caller has to check the code and not the outputs.
int32_t CColorManager::GetProfileToEmbed(int32_t imageMode, CFileSpec& spec, int32_t& kind)
{
    if (imageMode == -1 || imageMode == 3)
        return -1;
    kind = kProfileKindInput;
    spec = GetProfileName(kProfileKindInput, -1);
    if (spec.ActualName(true).empty())
        return -1;
    if (fConvert == 0)
        return 0;
    int32_t outputKind = OutputKindOfMode(imageMode);
    if (outputKind < 0)
        return -1;
    CColorWorld world(GetCurrentProfile(kProfileKindInput), kProfileKindInput, GetCurrentProfile(outputKind),
                      outputKind);
    // The output profile is chosen only if a transform to it exists and its name resolves.
    // Otherwise the input profile chosen above stands, and the call still succeeds.
    if (world.IsValid() && GetTransform(&world) != nullptr) {
        CFileSpec output = GetProfileName(outputKind, -1);
        if (!output.ActualName(true).empty()) {
            spec = output;
            kind = outputKind;
        }
    }
    return 0;
}

uint32_t CColorManager::EmbedOrMeasure(CStream* stream, int32_t imageMode, bool write)
{
    std::unique_ptr<CTimeLine> timeline;
    if (IsDebugKeySet("TimeIcc"))
        timeline = std::make_unique<CTimeLine>();
    CFileSpec spec;
    int32_t kind = 0;
    // A mode that embeds nothing gives nothing, not the input profile.
    const int32_t code = GetProfileToEmbed(imageMode, spec, kind);
    if (timeline)
        timeline->AddStep("GetProfileToEmbed");
    const std::string embName = spec.ActualName(true);
    uint32_t bytes = 0;
    if (code == 0 && !embName.empty())
        bytes = write ? WriteProfile(stream, spec, kind) : GetProfileSize(spec, kind);
    // A code of 0 with no bytes means a profile was chosen but could not be written or measured,
    // which is logged. A code of -1 skips this block and returns 0 quietly, since nothing was to
    // be embedded.
    if (code == 0 && bytes == 0) {
        const std::string inp = GetCurrentProfile(kProfileKindInput).ActualName(true);
        if (fConvert != 0) {
            int32_t outputKind = OutputKindOfMode(imageMode);
            const std::string out = GetCurrentProfile(outputKind < 0 ? kProfileKindRGB : outputKind).ActualName(true);
            DebugLog("Failed to embed profile - image mode = %i, inpProfile = %s , facProfile = %s, outProfile = %s, "
                     "embProfile = %s",
                     int(imageMode), inp.c_str(), kWorkingProfileName, out.c_str(), embName.c_str());
        } else {
            DebugLog("Failed to embed profile - image mode = %i, inpProfile = %s , facProfile = %s, embProfile = %s",
                     int(imageMode), inp.c_str(), kWorkingProfileName, embName.c_str());
        }
        return 0;
    }
    if (timeline) {
        timeline->Stop();
        DebugLog(write ? "CColorManager::EmbedProfile %s" : "CColorManager::ProfileEmbeddedSize() %s",
                 timeline->Report().c_str());
    }
    return bytes;
}

uint32_t CColorManager::ProfileEmbeddedSize(int32_t imageMode)
{
    return EmbedOrMeasure(nullptr, imageMode, false);
}

uint32_t CColorManager::EmbedProfile(CStream* stream, int32_t imageMode)
{
    return EmbedOrMeasure(stream, imageMode, true);
}

// Returns the transform for an equal world, creating it on first use. The pointer is also held by
// the cache, so it must not be used after ClearTransformCache.
CColorTransform* CColorManager::GetTransform(const CColorWorld* world)
{
    if (world == nullptr)
        return nullptr;
    // Held during creation as well, so that two threads asking for the same world do not both
    // build it. Each way out has to call Unlock itself.
    Lock();
    for (auto& entry : fCache) {
        if (entry->fWorld == *world) {
            ++entry->fUseCount;
            if (entry->fTransform) {
                CColorTransform* found = entry->fTransform;
                Unlock();
                return found;
            }
            break;
        }
    }
    auto copy = std::make_unique<CColorWorld>(*world);
    CColorTransform* transform = CreateTransform(copy.get());
    // A failed creation is not stored, so the next request for this world tries again.
    if (transform)
        fCache.push_back(std::make_unique<CCachedColorWorld>(*copy, transform));
    Unlock();
    return transform;
}

void CColorManager::ClearTransformCache()
{
    Lock();
    // The entries hold plain pointers, so the transforms are handed to ReleaseTransform before the
    // list that records them is cleared.
    for (auto& entry : fCache)
        ReleaseTransform(entry->fTransform);
    fCache.clear();
    Unlock();
}

uint32_t CColorManager::ExactMultipleLuminance(uint32_t r, uint32_t g, uint32_t b)
{
    // These weights differ from the 0.299, 0.587 and 0.114 used by the other luminance code, so
    // results are not comparable. The fraction is dropped: (1000, 0, 0) gives 212.
    return uint32_t(0.2125 * r + 0.7154 * g + 0.0721 * b);
}

std::vector<uint8_t> CColorManager::GetWorkingProfileData()
{
    CFileSpec spec = GetCurrentProfile(kProfileKindInput);
    if (spec.ActualName(true).empty())
        spec = GetDefaultProfile(kProfileKindInput);
    // The first call, without a stream, only measures. The second must write exactly that many
    // bytes, or the result is empty rather than a partial profile.
    const uint32_t size = CopyProfile(nullptr, spec, kProfileKindInput);
    if (size == 0 || gStreamFactory == nullptr)
        return {};
    std::unique_ptr<CStream> stream = gStreamFactory->NewMemoryStream(size);
    if (stream == nullptr || CopyProfile(stream.get(), spec, kProfileKindInput) != size)
        return {};
    std::vector<uint8_t> bytes(size);
    // Writing left the position at the end of the data, so it is moved back before reading.
    stream->SetPosition(0);
    stream->ReadBytes(bytes.data(), bytes.size());
    return bytes;
}
