// The capture flow's operations on files beside the capture road: preview videos of raw
// videos, the flow's IPTC datasets put into files, raw copies with standard IPTC data and
// the XMP record of a selection of files.

#include "capture/CaptureFlow.h"
#include "capture/TaskServerImport.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawfile/SafeFileRewrite.h"
#include "core/rawfile/StreamContainerTrack.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/CaptureNameHandler.h"
#include "core/records/Preferences.h"
#include "core/records/SourceInfo.h"
#include "core/records/TokenNameHandler.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/TaskManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Numbers the preview videos of the process; two names alternate per kind.
std::atomic<int32_t> gPreviewVideoCounter{0};

constexpr uint8_t kIPTCRecordVersion = 0;
constexpr uint8_t kIPTCDateCreated = 55;
constexpr uint8_t kIPTCByline = 80;
constexpr uint8_t kIPTCCopyright = 116;
constexpr uint8_t kIPTCCaption = 120;
constexpr uint32_t kTagSettings = 46277;
// Counts the characters of a copy's name without ".fff"; the leading "c" and the added letters are
// included.
constexpr uint32_t kCopyNameLimit = 26;
constexpr int32_t kXMPRating = 31;
constexpr int32_t kXMPKeywords = 2;
constexpr int32_t kXMPComparedCount = 34;
constexpr int32_t kRatingTrackingLimit = 100;
constexpr int32_t kMaxDifferingProperties = 31;

}  // namespace

// Copies track 1 of the container into a file in the temporary folder and notes its name for the
// compare or the shown image.
void CCaptureFlow::WritePreviewVideo(const CFileSpec& video, bool compare)
{
    CRawVideoFile container(video);
    // Only the container is needed: the movie track is copied as it stands.
    std::unique_ptr<CStreamContainerTrack> movie = container.OpenTrack(1);
    if (movie == nullptr || gStreamFactory == nullptr) {
        DebugLog("Error! CCaptureFlow::WritePreviewVideo() %s holds no movie", video.GetFullPath().c_str());
        return;
    }
    movie.reset();
    // One counter serves both kinds and its parity picks the name: 6 gives "_0" and 7 gives "_1".
    const int32_t n = gPreviewVideoCounter.fetch_add(1);
    char name[64];
    std::snprintf(name, sizeof name, compare ? "lgCompPreviewVideo_%d.mp4" : "lgShownPreviewVideo_%d.mp4",
                  int(n % 2));
    CFileSpec out = gStreamFactory->GetTempFolder();
    out.AppendName(name);
    // Written beside its name and renamed over it, so a movie being shown is never half new.
    const bool written = SafeReplaceFile(out.GetFullPath(), [&](CStream& stream) {
        stream.SetPosition(0);
        container.CopyTrack(1, stream);
        return true;
    });
    // After a failed write the field goes on naming the earlier preview.
    if (!written)
        return;
    (compare ? fCompPreviewVideo : fShownPreviewVideo) = out;
}

void CCaptureFlow::WritePreviewVideoForFile(CRawImageFile& file, bool compare)
{
    WritePreviewVideo(file.GetFileSpec(), compare);
}

// Puts the tags into the caller's directory without flushing it, unlike WriteIPTCToFile; the flush
// is left to the caller.
int32_t CCaptureFlow::WriteIPTCToDirectory(CImageFileDirectory* directory)
{
    if (fIPTC.GetTagCount() == 0 || directory == nullptr)
        return 0;
    return fIPTC.WriteToDirectory(directory);
}

void CCaptureFlow::WriteIPTCToFile(const CFileSpec& file)
{
    if (fIPTC.GetTagCount() == 0 || file.GetFullPath().empty())
        return;
    // The directory is changed on a copy of the file that is renamed over it.
    SafeRewriteFile(file.GetFullPath(), [this](CStream& stream) {
        CImageFileDirectory root(&stream, true, true);
        // An offset of 0 means no directory was found in the stream, so the rewrite is refused
        // before any tag is written.
        if (root.GetOffset() == 0)
            return false;
        fIPTC.WriteToDirectory(&root);
        return root.FlushAll();
    });
}

void CCaptureFlow::LoadIPTCFromCurrentFile()
{
    if (!HasCurrentImage())
        return;
    CRawImageFile file(fCurrentFile, false);
    if (file.IsOpenFailed() || !file.IsValid())
        return;
    file.ReloadMetadata();
    TakeIPTCOf(file);
}

// Replaces the flow's whole set of tags and does not merge the two. A file without an IPTC handler
// leaves the set alone.
void CCaptureFlow::TakeIPTCOf(CRawImageFile& file)
{
    if (const CIPTCHandler* iptc = file.GetIPTCHandler(); iptc != nullptr && iptc->GetTags() != fIPTC.GetTags())
        fIPTC = *iptc;
}

void CCaptureFlow::AddStandardIPTC(CRawImageFile& file)
{
    AddStandardIPTC(file, file.GetBaseName());
}

void CCaptureFlow::AddStandardIPTC(CRawImageFile& file, const std::string& baseName)
{
    CPreferences* preferences = Preferences();
    const CDateTime now = GetCurrentDateTime();
    char date[16];
    std::snprintf(date, sizeof date, "%04i%02i%02i", now.GetYear(), now.GetMonth(), now.GetDay());
    // The length is given because the value starts with a zero byte; built from the plain literal,
    // the string would end there and be empty.
    file.SetIPTCTag(CTagIPTC(kIPTCRecordVersion, std::string("\x00\x02", 2)));
    file.SetIPTCTag(CTagIPTC(kIPTCCopyright, preferences != nullptr ? preferences->GetCopyright() : std::string()));
    file.SetIPTCTag(CTagIPTC(kIPTCByline, preferences != nullptr ? preferences->GetByline() : std::string()));
    file.SetIPTCTag(CTagIPTC(kIPTCCaption, baseName));
    file.SetIPTCTag(CTagIPTC(kIPTCDateCreated, date));
}

// Writes a new raw file into the output folder and returns its spec, or an empty one on failure.
// `samples` and `preview` must each hold preview width x height x 3 values. The steps are: claim a
// free name, build the file under a temporary name, rename it over the claimed one.
CFileSpec CCaptureFlow::WriteRawCopy(CRawImageFile& source, int32_t thumbnailWidth, int32_t thumbnailHeight,
                                     const uint8_t* thumbnail, const uint16_t* samples, const uint8_t* preview)
{
    const int32_t width = GetPreviewWidth();
    const int32_t height = GetPreviewHeight();
    // Negative sizes become 0 before the unsigned casts, so they end in the check below and not in
    // a huge count. A preview of 3000 x 2000 gives 18,000,000 samples.
    const uint64_t count = uint64_t(std::max(0, width)) * uint64_t(std::max(0, height)) * 3;
    if (samples == nullptr || preview == nullptr || thumbnail == nullptr || count == 0 ||
        count > CRawImageFile::kMaxSampleCount || thumbnailWidth <= 0 || thumbnailHeight <= 0 ||
        fOutputFolder.GetFullPath().empty()) {
        DebugLog("Error! CCaptureFlow::WriteRawCopy() nothing to write for %s (%d x %d)", source.GetFileName(),
                 int(width), int(height));
        return CFileSpec();
    }

    // The name is taken by creating it: a name another writer holds is never overwritten.
    std::string name = std::string("c") + source.GetBaseName();
    CFileSpec target;
    // Tries names until one is free. From "A0012" come "cA0012", "cA0012a", "cA0012b" and so on to
    // "cA0012z", then "cA0012za". A base name of more than 25 characters gets no try at all and
    // ends in the error below.
    while (name.size() <= kCopyNameLimit) {
        CFileSpec spec = fOutputFolder;
        spec.AppendName((name + ".fff").c_str());
        // A negative result ends the search, 0 means the name is now ours, and a positive one
        // moves on to the next name.
        const int32_t taken = CreateFileExclusively(spec, "CCaptureFlow::WriteRawCopy()");
        if (taken < 0)
            return CFileSpec();
        if (taken == 0) {
            target = spec;
            break;
        }
        char& last = name.back();
        if (last < 'a' || last == 'z')
            name += 'a';
        else
            ++last;
    }
    if (target.GetFullPath().empty()) {
        DebugLog("Error! CCaptureFlow::WriteRawCopy() no free name for a copy of %s", source.GetFileName());
        return CFileSpec();
    }

    // The copy is built beside the name and renamed over it once whole.
    std::string building = fOutputFolder.GetFullPath() + "/." + name + ".lgtmp-XXXXXX.fff";
    // The 4 is the length of the ".fff" suffix, and the six X before it are replaced inside
    // `building`. The file lies in the output folder, so the later rename stays within one file
    // system.
    const int fd = mkstemps(building.data(), 4);
    if (fd < 0) {
        DebugLog("Error! CCaptureFlow::WriteRawCopy() cannot make a file beside %s: %s", target.GetFullPath().c_str(),
                 std::strerror(errno));
        // The claimed name is an empty file by now and has to go on each failure, or it would stay
        // behind as a copy without content.
        unlink(target.GetFullPath().c_str());
        return CFileSpec();
    }
    close(fd);
    bool ok = true;
    {
        // The main directory and the second hold the 8-bit preview.
        CStreamUnixFileBased stream(CFileSpec(building.c_str(), CFileSpec::kReadWrite));
        // Height comes before width here. The samples are 8-bit, so the strip has as many bytes as
        // `count` has samples. The enclosing block ends stream and directory before the file is
        // opened again as a raw image.
        CImageFileDirectory root(&stream, height, width, kPixelRGB8, 72, 1, 3, 0, 0);
        const size_t bytes = size_t(count);
        CStream* strip = root.GetStripWriteStream(bytes, 0);
        ok = stream.IsOpen() && root.IsValid() && strip != nullptr && strip->WriteBytes(preview, bytes) == 0;
        if (ok) {
            CImageFileDirectory* second = root.AppendNextDirectory();
            ok = second != nullptr && second->WriteDirectory(&root, true) && root.FlushAll();
        }
    }
    if (ok) {
        CRawImageFile copy(CFileSpec(building.c_str(), false), false);
        ok = !copy.IsOpenFailed();
        if (ok) {
            CRawImageFile::CTempOpen open(&copy, false);
            ok = !open.Failed() && copy.GetDirectory() != nullptr;
            if (ok && source.GetSourceInfo() != nullptr) {
                copy.SetSourceInfo(*source.GetSourceInfo());
                ok = copy.WriteSourceInfo(nullptr) == 0;
            }
            copy.SetImageWidth(uint32_t(width));
            copy.SetImageHeight(uint32_t(height));
            if (ok) {
                std::vector<uint16_t> scaled(static_cast<size_t>(count));
                // Samples are scaled by 4 and clipped at 65535: 16383 becomes 65532, while 16384
                // would be 65536 and becomes 65535. The 32-bit product keeps it from wrapping
                // round.
                for (uint64_t i = 0; i < count; ++i)
                    scaled[i] = uint16_t(std::min<uint32_t>(uint32_t(samples[i]) * 4, 65535));
                ok = copy.WriteRawData(scaled.data(), count) == 0;
            }
            ok = ok && copy.WriteThumbnailV3(thumbnailWidth, thumbnailHeight, thumbnail);
            // The streamed settings of the source, byte for byte.
            CRawImageFile::CTempOpen sourceOpen(&source, true);
            const CTag* settings = source.GetDirectory() != nullptr ? source.GetDirectory()->FindTag(kTagSettings)
                                                                    : nullptr;
            // Only a tag of one-byte elements is copied, so its byte size is also its element
            // count. Missing or empty settings do not fail the copy.
            if (ok && settings != nullptr && CTag::TypeSize(settings->type) == 1) {
                uint64_t size = 0;
                CStream* from = source.GetDirectory()->GetTagStream(kTagSettings, &size);
                std::vector<uint8_t> bytes(static_cast<size_t>(size));
                if (from != nullptr && size > 0 && size <= UINT32_MAX) {
                    from->ReadBytes(bytes.data(), bytes.size());
                    CStream* to = copy.GetDirectory()->NewTagStream(kTagSettings, uint32_t(size), settings->type);
                    ok = to != nullptr && to->WriteBytes(bytes.data(), bytes.size()) == 0;
                }
            }
            // The copy is built under another name: the IPTC names the file it becomes.
            AddStandardIPTC(copy, name);
        }
        // Runs after the block above has ended both temporary opens; a result of 0 or less counts
        // as failure.
        ok = ok && copy.Write() > 0;
    }
    if (ok && rename(building.c_str(), target.GetFullPath().c_str()) != 0) {
        DebugLog("Error! CCaptureFlow::WriteRawCopy() cannot rename the copy to %s: %s", target.GetFullPath().c_str(),
                 std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        DebugLog("Error! CCaptureFlow::WriteRawCopy() the copy %s was not written", target.GetFullPath().c_str());
        unlink(building.c_str());
        unlink(target.GetFullPath().c_str());
        return CFileSpec();
    }
    return target;
}

// Fills `xmp` with what the selected files have in common, starting from the first one and putting
// the "mixed" text where others differ. Returns -1 with no properties set if there is no selection
// or the first file is not a valid raw or foreign file.
int32_t CCaptureFlow::MergeSelectedXMP(CXMPData& xmp, int32_t, int32_t, int32_t, int32_t)
{
    xmp.ClearAllProperties();
    if (fThumbnailHandler == nullptr)
        return -1;
    const int32_t first = fThumbnailHandler->GetFirstSelectedIndex();
    if (first < 0)
        return -1;
    const int32_t last = fThumbnailHandler->GetLastSelectedIndex();
    const std::string mixed = gMessageFactory != nullptr ? gMessageFactory->GetMessage("Label", 12) : "<mixed>";
    std::shared_ptr<CRawImageFile> file = fThumbnailHandler->GetFileAtIndex(first);
    int32_t result = -1;
    if (file != nullptr && file->IsValid() &&
        (file->GetKind() == CRawImageFile::kKindRawFile || file->IsForeignFormat())) {
        if (const CXMPData* data = file->GetXMPData()) {
            for (int32_t p = 0; p < CXMPHandler::kPropertyCount; ++p)
                if (data->IsPropertySet(p))
                    xmp.SetPropertyString(p, data->GetPropertyString(p));
        }
        result = 0;
    }
    if (result != 0)
        return result;

    // Text without a number reads as 0, so a missing rating equals "0"; values outside -1 to 5 are
    // clamped, and "7" counts as 5.
    auto rating = [](const std::string& text) { return std::clamp(std::atoi(text.c_str()), -1, 5); };
    int32_t minimum = rating(xmp.GetPropertyString(kXMPRating));
    int32_t maximum = minimum;
    std::vector<std::string> common = CXMPData::SplitList(xmp.GetPropertyString(kXMPKeywords));
    const size_t commonAtStart = common.size();
    bool compared[kXMPComparedCount] = {};
    // Properties 29 and 30 are not compared and keep the first file's value.
    for (int32_t p = 0; p < kXMPComparedCount; ++p)
        compared[p] = p != 29 && p != 30;
    compared[kXMPRating] = false;    // followed as minimum and maximum
    compared[kXMPKeywords] = false;  // followed as the common list
    bool followKeywords = true;
    int32_t differing = 0;
    int32_t ratingsSeen = 1;
    for (int32_t index = first + 1; index <= last && differing <= kMaxDifferingProperties; ++index) {
        std::shared_ptr<CRawImageFile> other = fThumbnailHandler->GetFileAtIndex(index);
        // The range from first to last can hold unselected files, which are passed over here.
        if (other == nullptr || !other->IsSelected() || !other->IsValid())
            continue;
        const CXMPData* data = other->GetXMPData();
        CXMPData empty;
        if (data == nullptr)
            data = &empty;
        for (int32_t p = 0; p < kXMPComparedCount; ++p) {
            // A property found to differ leaves the comparison, since later files would otherwise
            // be held against the "mixed" text. A file without XMP data compares as all empty.
            if (compared[p] && data->GetPropertyString(p) != xmp.GetPropertyString(p)) {
                xmp.SetPropertyString(p, mixed);
                compared[p] = false;
                ++differing;
            }
        }
        if (ratingsSeen < kRatingTrackingLimit) {
            const int32_t r = rating(data->GetPropertyString(kXMPRating));
            minimum = std::min(minimum, r);
            maximum = std::max(maximum, r);
            ++ratingsSeen;
        }
        if (followKeywords) {
            const std::vector<std::string> own = CXMPData::SplitList(data->GetPropertyString(kXMPKeywords));
            // The common list can only shrink. With "a,b,c" in the first file and "b,c,d" in the
            // next, "b" and "c" remain. Once nothing is left, the property becomes "mixed" and
            // keywords are no longer followed.
            std::erase_if(common, [&own](const std::string& k) { return std::find(own.begin(), own.end(), k) == own.end(); });
            if (common.empty() && commonAtStart > 0) {
                xmp.SetPropertyString(kXMPKeywords, mixed);
                followKeywords = false;
                ++differing;
            }
        }
    }
    // Ratings that differ read as the "mixed" text like any other differing property: two
    // numbers written one after the other (1 and 5 as "15") would read as another rating.
    if (minimum != maximum)
        xmp.SetPropertyString(kXMPRating, mixed);
    else
        xmp.SetPropertyString(kXMPRating, std::to_string(minimum));
    // Some of the first file's keywords were lost but not all: "b" and "c" left of three give
    // "b,c," followed by the "mixed" text.
    if (followKeywords && common.size() < commonAtStart) {
        std::string text;
        for (const std::string& k : common)
            text += k + ",";
        xmp.SetPropertyString(kXMPKeywords, text + mixed);
    }
    return result;
}

// Packs the import into a task context, which takes over the name handler and the record, and
// launches it. The task is named after the file if there is just one, otherwise after the number
// of files.
int32_t CCaptureFlow::LaunchImport(const std::vector<CFileSpec>& files, const CFileSpec& folder,
                                   std::unique_ptr<CTokenNameHandler> nameHandler, std::shared_ptr<void> shared,
                                   std::unique_ptr<CStreamable> record, int32_t completionValue,
                                   int32_t importOption)
{
    std::string name;
    if (gMessageFactory != nullptr)
        name = files.size() == 1 ? gMessageFactory->GetScriptMessage(15, files.front().ActualName(true))
                                 : gMessageFactory->GetScriptMessage(16, std::to_string(files.size()));
    auto context = std::make_unique<CTaskContextImport>(files, folder, std::move(nameHandler), std::move(shared),
                                                        std::move(record), completionValue, importOption);
    const int32_t id = LaunchTask(std::move(context), name.c_str(), 0);
    if (id != 0 && fTaskManager != nullptr) {
        // The weight is the number of files, capped to fit 32 bits. The lookup can come back
        // empty, so the task is tested first.
        if (std::shared_ptr<CTask> task = fTaskManager->GetTask(id))
            task->SetWeight(int32_t(std::min<size_t>(files.size(), INT32_MAX)));
    }
    return 0;
}
