// Source information, rating, IPTC and XMP of a raw file object: where the records of a file
// are found, built, cached and written, how the rating stays consistent over its stores, how
// IPTC text moves into empty XMP data, and the picture header exchanged with the camera.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawfile/SafeFileRewrite.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

// Records of the file larger than this are refused before anything is allocated: a source
// information record takes a few hundred bytes.
constexpr uint64_t kMaxRecordBytes = uint64_t(1) << 20;
// Property numbers as CXMPData takes them. The merge from IPTC and the sync back to it both use
// them, so the two directions address the same properties.
constexpr int32_t kRatingProperty = 31;
constexpr int32_t kCreatorProperty = 0;
constexpr int32_t kDescriptionProperty = 1;
constexpr int32_t kSubjectProperty = 2;
constexpr int32_t kRightsProperty = 4;
constexpr int32_t kDateCreatedProperty = 21;
// Dataset numbers of IPTC-IIM record 2, so 80 stands for 2:80. MergeIPTCIntoXMP and
// SyncIPTCFromXMP must map them alike, or text would change its field on a round trip.
constexpr uint8_t kByLine = 80;
constexpr uint8_t kCopyrightNotice = 116;
constexpr uint8_t kCaption = 120;
constexpr uint8_t kKeywords = 25;
constexpr uint8_t kDateCreated = 55;
// IPTC-IIM keeps the time created in 2:60. Files this program wrote before used 2:56 (which
// IIM leaves unassigned); it is still read from there when 2:60 is missing.
constexpr uint8_t kTimeCreated = 60;
constexpr uint8_t kOldTimeCreated = 56;
// Calibration blocks: "GAIN", a 16-bit version at bytes 32..33 and the 32-bit length of the
// calibration data at bytes 92..95, both least significant byte first.
constexpr uint32_t kCalibrationMinimum = 512;

// Built by shifts, so neither the byte order of the machine nor the alignment of p matters. The
// bytes 10 02 00 00 (hex) give 0x210, which is 528. The caller must have checked that four bytes
// are there.
uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The record with its u32 length, big-endian as raw files keep it whatever their own byte
// order, so that every writer and reader of the record agree.
std::vector<uint8_t> StreamRecord(CStreamable& record)
{
    // The buffer is sized before writing because the memory stream works on storage it is handed.
    // ReadSourceInfo sets the same swap when it reads the record back; changing one side alone
    // would make stored records unreadable.
    std::vector<uint8_t> bytes(record.GetStreamedSize(true));
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    stream.SetSwap(true);
    record.WriteWithLength(stream);
    // Cuts the buffer to what was written. The minimum keeps a position past the buffer from
    // growing it with zero bytes.
    bytes.resize(size_t(std::min<uint64_t>(stream.GetPosition(), bytes.size())));
    return bytes;
}

// The text with the mark put in at each of the positions (of the marked text) that the text
// reaches past: "CCYYMMDD" with '-' at 4 and 7 gives "CCYY-MM-DD", "HHMMSS+HHMM" with ':' at
// 2, 5 and 11 gives "HH:MM:SS+HH:MM".
std::string Punctuate(const std::string& text, std::initializer_list<size_t> positions, char mark)
{
    std::string out;
    for (char c : text) {
        // The length of the output is tested, not that of the input, so marks already placed
        // count. For "20240315" the output reaches 4 and gets '-', reaches 7 with "2024-03" and
        // gets the second. A mark is placed only when another character follows, so "2024" stays
        // "2024".
        for (size_t at : positions)
            if (out.size() == at)
                out += mark;
        out += c;
    }
    return out;
}

// The digits of the text, and with signs its '+' and '-' too.
std::string Digits(const std::string& text, bool signs)
{
    std::string out;
    // The cast to unsigned char is needed because isdigit is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) || (signs && (c == '+' || c == '-')))
            out += c;
    return out;
}

// Movies carry no source information of their own.
bool IsMovieName(const CFileSpec& spec)
{
    // The extension is raised to upper case before the comparison, so "mp4" and "Mp4" match too.
    // The source information getters use this to avoid a read that could find no record.
    std::string extension = FileExtension(spec);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return extension == "MP4";
}

// Follows the link from the root to the Exif directory and from there to the maker note. Null if
// the root or either link is missing, so callers need a single check.
CImageFileDirectory* MakerNoteDirectory(CImageFileDirectory* root)
{
    CImageFileDirectory* exif = root != nullptr ? root->FindSubDirectory(kExifIFDOffset) : nullptr;
    return exif != nullptr ? exif->FindSubDirectory(kMakerNote) : nullptr;
}

// Whether the tree holds every block of the file: every image directory read as valid and
// every SubIFD read. A writer places new data in the gaps between the blocks it knows of, so
// data of a directory it could not read would be overwritten, and the link to an unread
// SubIFD lost.
bool TreeCoversFile(CImageFileDirectory* root, uint32_t& badOffset)
{
    // The tree is walked with a list of pending directories instead of recursion. The limit on
    // visits ends the walk when links run in a circle; null links are put on the list too and
    // count as visits.
    std::vector<CImageFileDirectory*> pending{root};
    uint32_t visited = 0;
    while (!pending.empty() && visited++ <= CImageFileDirectory::kMaxDirectories) {
        CImageFileDirectory* d = pending.back();
        pending.pop_back();
        if (d == nullptr)
            continue;
        // An offset of 0 means the directory has no place in the file, so it counts as not
        // covered, just like an image directory that is not valid.
        if ((d->IsImage() && !d->IsValid()) || d->GetOffset() == 0) {
            badOffset = d->GetOffset();
            return false;
        }
        pending.push_back(d->GetNext());
        for (uint32_t i = 0; i < d->GetSubIFDListSize(); ++i)
            pending.push_back(d->GetSubIFD(i));
        for (const auto& record : d->GetSubDirectories())
            pending.push_back(record.directory.get());
    }
    // Directories still pending mean that the limit ended the walk, and the tree counts as not
    // covered. badOffset then keeps the value the caller gave it.
    return pending.empty();
}

// The raw header's IFDs and entries as the file at stream holds them, with the directories
// that follow the first.
bool ReadHeaderLayout(CStream& stream, CRawTiffHeader& header)
{
    // The stream may stand anywhere after earlier reads, and the header is read from the start of
    // the file.
    stream.SetPosition(0);
    if (!header.ReadHeader(stream, false, false))
        return false;
    header.ReadNextIfds(stream);
    return true;
}

}  // namespace

// The gate for methods that change the file's directory. They call it right after their CTempOpen
// and give up when it is false; the reason has then been logged under the operation's name.
bool CRawImageFile::CanWriteDirectory(const CTempOpen& open, const char* operation)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (open.Failed() || fImageFileDirectory == nullptr || fStream == nullptr || fStream->IsReadOnly()) {
        DebugLog("Error! CRawImageFile::%s() %s cannot be opened for writing", operation, path);
        return false;
    }
    uint32_t badOffset = 0;
    if (!TreeCoversFile(fImageFileDirectory.get(), badOffset)) {
        DebugLog("Error! CRawImageFile::%s() %s is not written: its directory at %u could not be read", operation,
                 path, badOffset);
        return false;
    }
    return true;
}

// The order of steps matters: flush what is only in memory, load the blocks of the raw header,
// close, compact, reopen if it was open before, and only then move the header's offsets. The
// result tells about the compaction; a failed re-read afterwards is only logged.
bool CRawImageFile::CompactFile()
{
    const std::string path = fFileSpec.GetFullPath();
    // These objects work on a caller's stream, on memory or on a video, so there is no file at the
    // path that could be rewritten and renamed for them.
    if (fCallerStream != 0 || fKind == kKindInMemory || fKind == kKindRawVideo) {
        DebugLog("Error! CRawImageFile::CompactFile() %s has no file of its own to compact", path.c_str());
        return false;
    }
    // The open state and its access are noted now because Close loses them; the file is reopened
    // the same way whether or not compaction succeeds.
    const bool held = fImageFileDirectory != nullptr;
    const bool heldReadOnly = fFileSpec.IsReadOnlyAccess();
    CRawTiffHeader before;
    {
        CTempOpen open(this, false);
        if (!CanWriteDirectory(open, "CompactFile"))
            return false;
        // What the directory holds only in memory goes into the file before it is copied.
        if (!fImageFileDirectory->FlushAll()) {
            DebugLog("Error! CRawImageFile::CompactFile() the directory of %s could not be written", path.c_str());
            return false;
        }
        // The raw header names its blocks by their offsets in the file, which compaction
        // changes: it takes them into memory while they are where it read them, and keeps
        // the file's own header to tell its changes since from the layout.
        if (fRawIFDs != nullptr && (!fRawIFDs->ReadAllData(*fStream) || !ReadHeaderLayout(*fStream, before))) {
            DebugLog("Error! CRawImageFile::CompactFile() the data of %s could not be read", path.c_str());
            return false;
        }
    }
    // A directory held open would still name the file the rename replaces.
    Close();
    // The callback puts the directory tree that CompactTiffFile passes to it through the same test
    // as CanWriteDirectory, so blocks of unread directories count against the copy as well.
    const bool ok = CompactTiffFile(path, [](CImageFileDirectory& root) {
        uint32_t badOffset = 0;
        return TreeCoversFile(&root, badOffset);
    });
    if (!ok) {
        DebugLog("Error! CRawImageFile::CompactFile() %s was not compacted; the file is as it was", path.c_str());
    }
    if (held)
        Open(heldReadOnly);
    if (ok && fRawIFDs != nullptr) {
        // The header's offsets move to the new layout; its values and blocks stay as they are.
        CTempOpen open(this, true);
        CRawTiffHeader after;
        if (open.Failed() || fStream == nullptr || !ReadHeaderLayout(*fStream, after)) {
            DebugLog("Error! CRawImageFile::CompactFile() the compacted %s does not read; the raw header keeps the "
                     "old offsets",
                     path.c_str());
        } else {
            // before and after are the layouts of the file on either side of the compaction, and
            // comparing them yields the new offsets. The size is renewed too, since the header was
            // last checked against the old file.
            fRawIFDs->Relocate(before, after);
            fRawIFDs->SetFileSize(ClampedFileSize(*fStream));
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------------------
// Source information

void CRawImageFile::ApplySourceInfoFacts()
{
    if (fSourceInfo == nullptr)
        return;
    // Copies the facts that the object also keeps in fields of its own, so they agree with the
    // record. It must run again whenever the record is read or replaced.
    fSourceKind = fSourceInfo->GetSourceType();
    // The serial number fills the upper 32 bits and the image number the lower. Serial 5 and image
    // 7 give 0x0000000500000007. The cast must come before the shift, which would otherwise drop
    // the serial number.
    if (const CRawCaptureInfo* info = fSourceInfo->GetRawCaptureInfo())
        fImageID = uint64_t(info->GetSerialNumber()) << 32 | info->GetImageNumber();
    CDateTime date = fSourceInfo->GetDateTime();
    // Year 0 marks a record without a date; the capture date already known is then kept.
    if (date.GetYear() != 0)
        fCaptureDate = date;
}

bool CRawImageFile::ReadSourceInfo()
{
    // The work has three stages: get a record from the file's tags, load the raw header if none is
    // held and build a record from it where one is lacking, then bring the buffer info into line
    // with the header. Apart from raw video, the result is false only when a stored source
    // information record does not read.
    bool result = true;
    bool version15 = false;
    const char* path = fFileSpec.GetFullPath().c_str();
    if (fKind == kKindRawVideo)
        return fRawDescription != nullptr || CreateRawDescription();
    if (fKind != kKindInMemory) {
        // An empty record is made before the tags are looked at, so that the reading branches can
        // fill it. Platform images and movies without a directory keep it empty.
        fSourceInfo = std::make_unique<CSourceInfo>();
        CTempOpen open(this, true);
        CImageFileDirectory* directory = fImageFileDirectory.get();
        if (directory != nullptr && fKind == kKindPartnerBack) {
            CreateSourceInfoFromHeader();
        } else if (directory != nullptr && directory->FindTag(kTagSourceInfo) != nullptr) {
            std::vector<uint8_t> bytes = TagBytes(*directory, kTagSourceInfo, kMaxRecordBytes, "ReadSourceInfo", path);
            CStreamDirectMemory stream(bytes.data(), bytes.size());
            stream.SetSwap(true);
            result = !bytes.empty() && fSourceInfo->ReadWithLength(stream);
            if (!result)
                DebugLog("Error! CRawImageFile::ReadSourceInfo() the source information of %s does not read", path);
            if (const CRawCaptureInfo* info = fSourceInfo->GetRawCaptureInfo())
                version15 = info->GetInfoVersion() == 15;
        } else if (directory != nullptr && directory->FindTag(kRawDataHeaderTag) != nullptr) {
            // Without a source information record the capture info comes from the raw data header
            // tag. Failing to read that tag only gives a warning, and the result stays true.
            fSourceInfo->SetSourceType(CSourceInfo::kCameraRaw);
            std::vector<uint8_t> bytes = TagBytes(*directory, kRawDataHeaderTag, kMaxRecordBytes, "ReadSourceInfo", path);
            CStreamDirectMemory stream(bytes.data(), bytes.size());
            // Old files keep this record in the byte order of the file.
            stream.SetSwap(fStream != nullptr ? fStream->GetSwap() : true);
            auto info = std::make_unique<CRawCaptureInfo>();
            if (bytes.empty() || !info->ReadCompatible(&stream, true))
                DebugLog("Warning! CRawImageFile::ReadSourceInfo() the raw data header of %s does not read", path);
            // The rating flag is bit 11 of the field: 0x0A00 has it set, 0x0200 does not.
            fSourceInfo->SetRatingFlag((info->GetFirstShortField() & 0x0800) != 0);
            // The shared copy has to be made first, because the next line moves info away and
            // leaves it null.
            fRawCaptureInfo = std::make_shared<CRawCaptureInfo>(*info);
            fSourceInfo->SetRawCaptureInfo(std::move(info));
        } else if (directory != nullptr || (fKind != kKindPlatformImage && fKind != kKindPlatformMovie)) {
            // Dropping the empty record makes the stages below build one from the raw header; left
            // in place, it would pass for information that had been read.
            fSourceInfo.reset();
        }
        if (fSourceInfo != nullptr) {
            ApplySourceInfoFacts();
            // No stored record has supplied a rating for these files, so the record takes the one
            // the object holds.
            if (fKind == kKindPlatformImage)
                fSourceInfo->SetRating(fRating);
        }
    }

    // A raw header already held is kept, since it may carry changes not yet in the file. A new one
    // is read only if the directory has SubIFDs.
    if (fRawIFDs == nullptr) {
        CTempOpen open(this, true);
        if (fImageFileDirectory != nullptr && fImageFileDirectory->GetSubIFDListSize() > 0 && fStream != nullptr) {
            auto header = std::make_unique<CRawTiffHeader>();
            fStream->SetPosition(0);
            bool read = header->ReadHeader(*fStream, false, false);
            // Where the raw data end before the header's size cuts them to the file.
            uint64_t end = read ? header->GetStripEnd(kRawIfd) : 0;
            header->SetFileSize(ClampedFileSize(*fStream));
            // A header that fails this check is dropped. Raw data that end past the file are only
            // reported: with an end at 1000 and a file of 900 bytes the header is still taken.
            if (read && header->CheckContents(true)) {
                if (end > fStream->GetSize())
                    DebugLog("Warning! CRawImageFile::ReadSourceInfo() the raw data of %s end at %llu, past the "
                             "end of the file (%llu bytes)",
                             path, static_cast<unsigned long long>(end),
                             static_cast<unsigned long long>(fStream->GetSize()));
                fRawIFDs = std::move(header);
                if (fSourceInfo == nullptr)
                    CreateSourceInfoFromHeader();
            } else {
                DebugLog("Warning! CRawImageFile::ReadSourceInfo() no usable raw header in %s", path);
            }
        }
    } else if (fSourceInfo == nullptr) {
        // The first setting from the current setup is added with the settings of the file.
        CreateSourceInfoFromHeader();
    }

    if (fSourceInfo != nullptr) {
        // The date is looked at again because the record may have been built from the header after
        // ApplySourceInfoFacts ran.
        CDateTime date = fSourceInfo->GetDateTime();
        if (date.GetYear() != 0)
            fCaptureDate = date;
    }
    CRawCaptureInfo* info = fSourceInfo != nullptr ? fSourceInfo->GetRawCaptureInfo() : nullptr;
    if (info != nullptr) {
        CRawImageBufferInfo& buffer = info->GetBufferInfo();
        uint16_t black = 0;
        // The black level of the raw header takes precedence over the stored one, which stays if
        // the header has none.
        if (fRawIFDs != nullptr && CRawImageFileData::GetBlackLevel(fRawIFDs.get(), &black))
            buffer.SetBlackLevel(black);
        // Only a stored record of version 15 is corrected. A record built from the header or from
        // the raw data header tag leaves version15 false.
        if (version15)
            buffer.FixMultiDimBug(GetSensorRelativeOrientation(), GetCCDType(), GetComponentCount());
        else if (GetDebugValue("LogMulti") > 9)
            DebugLog("CRawCaptureInfo->fInfoVersion = %d", int(info->GetInfoVersion()));
        buffer.SetComponentCount(GetComponentCount());
        // The shared copy is renewed last, so that it includes the black level, the correction and
        // the component count set above.
        fRawCaptureInfo = std::make_shared<CRawCaptureInfo>(*info);
    } else if (fKind == kKindRawFile) {
        DebugLog("rbi NULL in ReadSourceInfo() in %s", path);
    }
    return result;
}

// Reads the record on first use. While none can be found, each call tries again, except for raw
// video and MP4 files, which get whatever is held. The object owns the result, and a caller must
// not keep the pointer across calls that replace the record, such as Write or SetSourceInfo.
CSourceInfo* CRawImageFile::GetSourceInfo()
{
    if (fKind != kKindRawVideo && fSourceInfo == nullptr && !IsMovieName(fFileSpec)) {
        if (fKind != kKindPlatformImage)
            DebugLog("fSourceInfo==NULL in CRawImageFile! %s", fFileSpec.GetFullPath().c_str());
        ReadSourceInfo();
    }
    return fSourceInfo.get();
}

// Loads on demand like GetSourceInfo, but hands out the shared copy, which stays alive for its
// holder after the object has moved on to a newer record.
std::shared_ptr<CRawCaptureInfo> CRawImageFile::GetRawCaptureInfo()
{
    if (fKind != kKindRawVideo && fSourceInfo == nullptr && !IsMovieName(fFileSpec)) {
        DebugLog("fSourceInfo==NULL in GetRawCaptureInfo!) %s", fFileSpec.GetFullPath().c_str());
        ReadSourceInfo();
    }
    return fRawCaptureInfo;
}

bool CRawImageFile::CreateSourceInfoFromHeader()
{
    if (fRawIFDs == nullptr)
        return false;
    // The rating is taken before the record is replaced: a rating the file keeps only in its
    // source information would otherwise be lost.
    int32_t rating = GetRating();
    fSourceInfo = std::make_unique<CSourceInfo>();
    // GetRating may read the record that was held before, so its value is put back here; the new
    // record starts without it.
    fSourceInfo->SetRatingFlag(rating >= 0);
    fSourceInfo->SetRating(std::max(rating, 0));
    fSourceInfo->SetSourceType(CSourceInfo::kCameraRaw);
    fSourceKind = kSourceCapture;
    CDateTime date;
    // The date is set only if the header yields one; the same goes for the host revision below.
    if (GetDateTime(date))
        fSourceInfo->SetDateTime(date);
    std::string revision = GetHostRevision();
    if (!revision.empty())
        fSourceInfo->SetHostRevision(revision);
    // The capture info is filled from this object, whose getters answer from the header. As in
    // ReadSourceInfo, the shared copy is taken before the move.
    auto info = std::make_unique<CRawCaptureInfo>(*this);
    fRawCaptureInfo = std::make_shared<CRawCaptureInfo>(*info);
    fSourceInfo->SetRawCaptureInfo(std::move(info));
    // The record also goes into the main IFD of the header in memory. The file is not touched
    // here: WriteSourceInfo does that.
    std::vector<uint8_t> bytes = StreamRecord(*fSourceInfo);
    return fRawIFDs->SetTagBytes(kMainIfd, kTagSourceInfo, bytes.data(), uint32_t(bytes.size()), true, kTypeByte);
}

// Cheaper than GetSourceInfo: it does nothing without a header in memory and does not go to the
// file's tags.
void CRawImageFile::EnsureSourceInfo()
{
    if (fRawIFDs != nullptr && fSourceInfo == nullptr)
        CreateSourceInfoFromHeader();
}

// Replaces the record in memory only; WriteSourceInfo puts it into the file. For kinds other than
// raw files, or when given the object's own record, nothing changes and the held record is
// returned.
CSourceInfo* CRawImageFile::SetSourceInfo(const CSourceInfo& info)
{
    if (fKind == kKindRawFile && &info != fSourceInfo.get()) {
        fSourceInfo = std::make_unique<CSourceInfo>(info);
        // The shared copy follows the record, as every reader of the capture info expects.
        const CRawCaptureInfo* capture = fSourceInfo->GetRawCaptureInfo();
        fRawCaptureInfo = capture != nullptr ? std::make_shared<CRawCaptureInfo>(*capture) : nullptr;
        ApplySourceInfoFacts();
    }
    return fSourceInfo.get();
}

// With null the held record is written; another record is first copied and becomes the held one.
// Returns 0 on success and -1 on failure. Only raw files take this record.
int32_t CRawImageFile::WriteSourceInfo(const CSourceInfo* info)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if ((info == nullptr && fSourceInfo == nullptr) || fKind != kKindRawFile) {
        DebugLog("Error! CRawImageFile::WriteSourceInfo() nothing to write into %s", path);
        return -1;
    }
    if (info != nullptr && info != fSourceInfo.get())
        fSourceInfo = std::make_unique<CSourceInfo>(*info);
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "WriteSourceInfo"))
        return -1;
    std::vector<uint8_t> bytes = StreamRecord(*fSourceInfo);
    CStream* stream = fImageFileDirectory->NewTagStream(kTagSourceInfo, uint32_t(bytes.size()), kTypeByte);
    // The conditions run in order: the bytes are written only if the tag got its stream, and the
    // directory is flushed only if they were written whole, so a half-written record is not made
    // final here.
    if (stream == nullptr || stream->WriteBytes(bytes.data(), bytes.size()) != 0 ||
        !fImageFileDirectory->Flush(false)) {
        DebugLog("Error! CRawImageFile::WriteSourceInfo() the source information of %s could not be written", path);
        return -1;
    }
    ApplySourceInfoFacts();
    return 0;
}

bool CRawImageFile::CreateRawDescription()
{
    if (fKind != kKindRawVideo) {
        // A frame index has meaning only in a raw video; other kinds get -1.
        fFrameIndex = -1;
        return false;
    }
    // The old description goes first, so a failure further down leaves none instead of one for
    // another frame.
    fRawDescription.reset();
    if (fSourceInfo == nullptr)
        fSourceInfo = std::make_unique<CSourceInfo>();
    auto service = GetRawDescriptionService();
    if (service == nullptr) {
        DebugLog("Error! CRawImageFile::CreateRawDescription() no frame description for %s",
                 fFileSpec.GetFullPath().c_str());
        return false;
    }
    fRawDescription = service->NewRawDescription(*this, fFrameIndex);
    if (fRawDescription == nullptr)
        return false;
    sRawFrameValues values = service->GetFrameValues(*fRawDescription);
    fRawWidth = values.rawWidth;
    fRawHeight = values.rawHeight;
    if (std::unique_ptr<CRawCaptureInfo> info = service->NewCaptureInfo(*fRawDescription)) {
        fRawCaptureInfo = std::make_shared<CRawCaptureInfo>(*info);
        fSourceInfo->SetRawCaptureInfo(std::move(info));
    }
    // Here the date runs from the object into the record, the reverse of ApplySourceInfoFacts,
    // because a video frame has no stored record to take it from.
    fSourceInfo->SetDateTime(fCaptureDate);
    fWidth = fRawWidth;
    fHeight = fRawHeight;
    return true;
}

// ---------------------------------------------------------------------------------------
// Rating

int32_t CRawImageFile::GetRating()
{
    // The maker note keeps the rating plus one, so 0 or a missing tag means not rated: level 4 is
    // rating 3, level 1 is rating 0. A level above 0 wins over the other stores and is returned
    // without touching fRating.
    int32_t level = 0;
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, level) && level > 0)
        return level - 1;
    if (fKind == kKindRawVideo && fRawVideoFile != nullptr) {
        // The video's parameter uses the same offset of one. An empty or unconvertible value
        // leaves fRating as it was.
        const CameraDevice::sCameraParameter level = fRawVideoFile->GetParameter("MakerNote:ApprovalLevelMaker", -1);
        int32_t value = 0;
        if (!level.values.empty() &&
            CameraDevice::ConvertParameterToInt(level.values[0], level.type, value) == kVarOK && value > 0)
            fRating = value - 1;
    }
    // For raw files without a level in the maker note, the source information is the next store
    // and refreshes the cached value.
    if (fKind == kKindRawFile && fSourceInfo != nullptr)
        fRating = fSourceInfo->GetRating();
    return std::max(fRating, 0);
}

// Tells a rating of 0 apart from no rating, which GetRating cannot do: level 1 counts as rated,
// level 0 or a missing tag does not.
bool CRawImageFile::IsRated()
{
    int32_t level = 0;
    fRated = fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, level) && level > 0;
    return fRated != 0;
}

// The entry of kApprovalLevelMaker in the maker note of the file, rewritten where it stands:
// the 12 bytes of one entry, so that nothing else of the file moves.
bool CRawImageFile::RewriteApprovalLevel(int32_t value)
{
    CImageFileDirectory* note = MakerNoteDirectory(fImageFileDirectory.get());
    CTag* tag = note != nullptr ? note->FindTag(kApprovalLevelMaker) : nullptr;
    // entry is the position of the tag's entry in the file, and 0 means it has none there. With a
    // count of 1 the value sits inside the entry, so rewriting the entry is enough.
    if (tag == nullptr || tag->entry == 0 || tag->count != 1 || fStream == nullptr || fStream->IsReadOnly())
        return false;
    // The value must be stored in the width of the entry's own type, because the type stays as the
    // file has it.
    if (tag->type == kTypeShort || tag->type == kTypeSShort)
        tag->value.shorts[0] = uint16_t(value);
    else if (tag->type == kTypeLong || tag->type == kTypeSLong)
        tag->value.word = uint32_t(value);
    else
        return false;
    fStream->SetPosition(tag->entry);
    tag->Write(*fStream);
    fStream->Flush();
    // A TIFF entry takes 2 bytes for the tag, 2 for the type, 4 for the count and 4 for the value.
    // A position that has not moved on by 12 shows that the write fell short.
    return fStream->GetPosition() == uint64_t(tag->entry) + 12;
}

// The rating goes to the fields in memory first, then to the maker note, and last to the file as a
// whole or to the settings of a foreign file. True also covers a rating that was already in place
// and needed no writing.
bool CRawImageFile::SetRating(int32_t rating)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (fReadOnly != 0) {
        DebugLog("Warning! CRawImageFile::SetRating() %s may not be written; rating %d not stored", path, rating);
        return false;
    }
    // A file whose header could not be read (junk, cut short or gone) has nowhere to keep
    // the rating: nothing is changed, and the caller learns that nothing was stored.
    if (fRawIFDs == nullptr && fSourceInfo == nullptr && !IsForeignFormat()) {
        DebugLog("Error! CRawImageFile::SetRating() %s has no readable header; rating %d not stored", path, rating);
        return false;
    }
    int32_t old = fRating;
    fRating = rating;
    if (fSourceInfo != nullptr)
        fSourceInfo->SetRating(rating);
    bool changed = false;
    bool ok = true;
    // Whether the new rating reached a place that keeps it: the file, or the header of a
    // capture held in memory.
    bool stored = false;
    if (fRawIFDs != nullptr) {
        int32_t level = 0;
        bool existed = fRawIFDs->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, level);
        // Rating 3 is kept as level 4. A missing entry counts as a change even for rating 0, which
        // makes the file rated.
        if (!existed || level != rating + 1) {
            fRawIFDs->SetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, rating + 1, kTypeLong);
            changed = true;
            if (fKind == kKindInMemory) {
                stored = true;
            } else if (existed && !IsForeignFormat()) {
                // Only an entry that the file already has can be rewritten in place. A new one
                // exists just in the header in memory, and does not count as stored by itself.
                CTempOpen open(this, false);
                if (open.Failed() || !RewriteApprovalLevel(rating + 1)) {
                    DebugLog("Error! CRawImageFile::SetRating() the maker note of %s could not be rewritten", path);
                    ok = false;
                } else {
                    stored = true;
                }
            }
        }
    } else {
        changed = rating != old;
    }
    // Refreshes fRated, since the level in the header may have changed just now.
    IsRated();
    if (fKind == kKindRawFile && fSourceInfo != nullptr) {
        // Write rebuilds the source information from GetRating, which asks the maker note first,
        // so the header must hold the new level before this call. Write returns the end of the
        // data, and 0 means failure, unlike WriteSettings below.
        if (Write() == 0)
            ok = false;
        else
            stored = true;
    }
    if (changed && IsForeignFormat()) {
        if (WriteSettings() != 0)
            ok = false;
        else
            stored = true;
    }
    // Catches the case where no step failed but none applied either; without it the caller would
    // take the rating for saved.
    if (ok && changed && !stored) {
        DebugLog("Error! CRawImageFile::SetRating() nothing of %s could be written; rating %d not stored", path,
                 rating);
        ok = false;
    }
    return ok;
}

int32_t CRawImageFile::GetXMPRating()
{
    if (fFromIndex != 0)
        return 0;
    CXMPData* data = GetXMPData();
    if (data == nullptr)
        return 0;
    std::string text = data->GetPropertyString(kRatingProperty);
    char* end = nullptr;
    // strtol stops at the first character that is no digit, so "4.5" gives 4. Text without a
    // leading number, a negative value or one above 5 gives 0: "abc", "-1" and "9" all count as no
    // rating.
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || value < 0 || value >= 6)
        return 0;
    return int32_t(value);
}

// A rating of 0 or less sets an empty text, and one above 5 is held at 5, so 7 is stored as "5".
// This keeps the text within what GetXMPRating accepts.
bool CRawImageFile::SetXMPRating(int32_t rating)
{
    std::string text = rating > 0 ? std::to_string(std::min(rating, 5)) : std::string();
    // The change holds the rating alone, so merging it leaves the other properties as they are.
    CXMPData change;
    change.SetPropertyString(kRatingProperty, text);
    SetXMPData(change);
    if (IsForeignFormat())
        return WriteXMP(true) == 0;
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "SetXMPRating"))
        return false;
    // The packet is placed in the directory without a flush, and the flush below runs once, only
    // if something changed.
    bool ok = WriteXMP(false) == 0;
    if (fImageFileDirectory->IsChanged() && !fImageFileDirectory->Flush(false))
        ok = false;
    return ok;
}

// ---------------------------------------------------------------------------------------
// XMP and IPTC

void CRawImageFile::ReadXMP()
{
    // An existing record is refilled in place, so a pointer handed out by GetXMPData stays valid
    // over a new read.
    if (fXMPData == nullptr)
        fXMPData = std::make_unique<CXMPData>();
    if (IsForeignFormat()) {
        ReadForeignXMP();
        return;
    }
    // A capture in memory has no directory to read, so the packet comes from the raw header. An
    // empty packet must clear the record, or properties from an earlier read would remain.
    if (fImageFileDirectory == nullptr && fRawIFDs != nullptr && fKind == kKindInMemory) {
        std::vector<uint8_t> packet = CRawImageFileData::CopyXMPPacket(fRawIFDs.get(), nullptr);
        if (packet.empty())
            fXMPData->ClearAllProperties();
        else
            fXMPData->ReadData(packet.data(), uint32_t(packet.size()));
        return;
    }
    CTempOpen open(this, true);
    if (fImageFileDirectory != nullptr)
        fXMPData->ReadFromDirectory(fImageFileDirectory.get());
}

ResultCode CRawImageFile::WriteXMP(bool flush)
{
    // The stored properties are read before anything is written; otherwise a record that was not
    // yet loaded could not be told from an empty one, and the packet in the file would be lost.
    if (fXMPData == nullptr)
        ReadXMP();
    if (IsForeignFormat())
        return WriteForeignXMP();
    if (fKind == kKindInMemory) {
        if (fRawIFDs == nullptr)
            return -1;
        std::string packet = fXMPData->HasProperties() ? fXMPData->GetPacket() : std::string();
        // As for files below, no properties means no tag, and removing it is a success.
        if (packet.empty()) {
            fRawIFDs->DeleteTag(kMainIfd, CXMPData::kXMPTag);
            return 0;
        }
        return fRawIFDs->SetTagBytes(kMainIfd, CXMPData::kXMPTag, packet.data(), uint32_t(packet.size()), true,
                                     kTypeByte)
                   ? 0
                   : -1;
    }
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "WriteXMP"))
        return -1;
    int32_t result = 0;
    // A record without properties is written as no packet: the tag goes, which is a success.
    if (!fXMPData->HasProperties())
        fImageFileDirectory->RemoveTag(CXMPData::kXMPTag);
    else
        result = fXMPData->WriteToDirectory(fImageFileDirectory.get());
    if (result != 0)
        DebugLog("Error! CRawImageFile::WriteXMP() the XMP packet of %s could not be stored",
                 fFileSpec.GetFullPath().c_str());
    // With flush false the change stays in the directory, and the caller must flush it, as
    // SetXMPRating does.
    if (flush && fImageFileDirectory->IsChanged() && !fImageFileDirectory->Flush(false))
        result = -1;
    return result;
}

std::string CRawImageFile::GetXMPPacket(bool withMetadata)
{
    if (fXMPData == nullptr)
        ReadXMP();
    // The capture metadata is added to a copy, so it does not become part of the record that
    // WriteXMP stores.
    CXMPData copy(*fXMPData);
    if (withMetadata && GetSourceInfo() != nullptr) {
        // The capture metadata comes from the metadata collection; without it there is no
        // packet rather than one that silently lacks it.
        std::shared_ptr<const CCaptureMetadataService> metadata = GetCaptureMetadataService();
        if (metadata == nullptr || !metadata->AddCaptureMetadata(*this, copy))
            return std::string();
    }
    return copy.GetPacket();
}

CXMPData* CRawImageFile::GetXMPData()
{
    if (fXMPData == nullptr)
        ReadXMP();
    return fXMPData.get();
}

// The properties are merged into those held, not put in their place, and the IPTC data is brought
// into line. Only memory changes. The result tells whether any properties are held afterwards.
bool CRawImageFile::SetXMPData(const CXMPData& data)
{
    if (GetXMPData() == nullptr)
        fXMPData = std::make_unique<CXMPData>(data);
    else
        fXMPData->MergeFrom(data);
    SyncIPTCFromXMP();
    return fXMPData->HasProperties();
}

void CRawImageFile::ReadIPTCTags()
{
    if (IsForeignFormat())
        return;
    CTempOpen open(this, true);
    if (fImageFileDirectory != nullptr)
        fIPTC->ReadFromDirectory(fImageFileDirectory.get());
}

int32_t CRawImageFile::WriteIPTCTags()
{
    if (IsForeignFormat())
        return 0;
    // A file without datasets keeps its tags as they are: writing an empty list would add
    // IPTC tags and replace the file's image resources.
    if (fIPTC->GetTagCount() == 0)
        return 0;
    // An exception ends here and is logged, so that Write can go on to the XMP packet and the
    // source information.
    try {
        CTempOpen open(this, false);
        if (!CanWriteDirectory(open, "WriteIPTCTags"))
            return 0;
        return fIPTC->WriteToDirectory(fImageFileDirectory.get());
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteIPTCTags - catch %s", fFileSpec.GetFullPath().c_str());
    }
    return 0;
}

void CRawImageFile::MergeIPTCIntoXMP()
{
    // IPTC text moves only into a record without any properties, so existing XMP data wins as a
    // whole. The record must have been read before; this method does not load it.
    if (fIPTC->GetTagCount() == 0 || fXMPData == nullptr || fXMPData->HasProperties())
        return;
    struct sTextMapping {
        uint8_t dataset;
        int32_t property;
    };
    static constexpr sTextMapping kTexts[] = {
        {kByLine, kCreatorProperty}, {kCopyrightNotice, kRightsProperty}, {kCaption, kDescriptionProperty}};
    for (const sTextMapping& m : kTexts) {
        std::string text = fIPTC->GetText(m.dataset, 0);
        if (!text.empty())
            fXMPData->SetPropertyString(m.property, text);
    }
    std::vector<std::string> keywords;
    uint32_t index = 0;
    // The list is walked only to learn how many keyword datasets record 2 holds; the text comes
    // from GetText by its number. The index moves on for an empty keyword too, or the following
    // ones would be read from the wrong dataset.
    for (const CTagIPTC& tag : fIPTC->GetTags()) {
        if (tag.GetDataset() != kKeywords || tag.GetRecord() != 2)
            continue;
        std::string keyword = fIPTC->GetText(kKeywords, index++);
        if (!keyword.empty())
            keywords.push_back(keyword);
    }
    if (!keywords.empty())
        fXMPData->SetPropertyArray(kSubjectProperty, keywords.data(), int32_t(keywords.size()));
    // The date "20240315" with the time "143000+0100" becomes "2024-03-15T14:30:00+01:00". A time
    // without a date is not carried over.
    std::string date = fIPTC->GetText(kDateCreated, 0);
    if (!date.empty()) {
        std::string value = Punctuate(date, {4, 7}, '-');
        std::string time = fIPTC->GetText(kTimeCreated, 0);
        if (time.empty())
            time = fIPTC->GetText(kOldTimeCreated, 0);
        if (!time.empty()) {
            value += 'T';
            value += Punctuate(time, {2, 5, 11}, ':');
        }
        fXMPData->SetPropertyString(kDateCreatedProperty, value);
    }
}

// The way back from MergeIPTCIntoXMP. A property that is not set leaves its datasets alone, while
// one that is set but empty removes them, so that clearing a text in XMP clears it in IPTC too.
void CRawImageFile::SyncIPTCFromXMP()
{
    if (fXMPData == nullptr)
        return;
    struct sTextMapping {
        int32_t property;
        uint8_t dataset;
    };
    static constexpr sTextMapping kTexts[] = {
        {kCreatorProperty, kByLine}, {kRightsProperty, kCopyrightNotice}, {kDescriptionProperty, kCaption}};
    for (const sTextMapping& m : kTexts) {
        if (!fXMPData->IsPropertySet(m.property))
            continue;
        std::string text = fXMPData->GetPropertyString(m.property);
        if (text.empty())
            fIPTC->RemoveTag(m.dataset);
        else
            fIPTC->SetText(m.dataset, text);
    }
    if (fXMPData->IsPropertySet(kSubjectProperty)) {
        // RemoveTag is repeated until it finds no more, because a file can hold many keyword
        // datasets and those no longer in the list must go.
        while (fIPTC->RemoveTag(kKeywords)) {
        }
        for (const std::string& keyword : CXMPData::SplitList(fXMPData->GetPropertyString(kSubjectProperty)))
            if (!keyword.empty())
                fIPTC->SetText(kKeywords, keyword);
    }
    if (fXMPData->IsPropertySet(kDateCreatedProperty)) {
        std::string value = fXMPData->GetPropertyString(kDateCreatedProperty);
        // "2024-03-15T14:30:00+01:00" splits into "20240315" and "143000+0100". The date drops its
        // dashes, while the time keeps '+' and '-' because they give the direction of the zone.
        // Without a 'T' the whole text is the date.
        size_t t = value.find('T');
        std::string date = Digits(value.substr(0, t), false);
        std::string time = t == std::string::npos ? std::string() : Digits(value.substr(t + 1), true);
        // All three datasets go before the new values are set. A 2:56 left behind would be picked
        // up by MergeIPTCIntoXMP whenever the new value has no time.
        fIPTC->RemoveTag(kDateCreated);
        fIPTC->RemoveTag(kTimeCreated);
        fIPTC->RemoveTag(kOldTimeCreated);
        if (!date.empty())
            fIPTC->SetText(kDateCreated, date);
        if (!time.empty())
            fIPTC->SetText(kTimeCreated, time);
    }
}

// ---------------------------------------------------------------------------------------
// GPS, calibration blocks and the camera's picture header

void CRawImageFile::SetGPSIfd(const CRawTiffIfd& ifd)
{
    // The directory is copied, so the caller keeps its own, and the copy is given the GPS slot
    // whatever slot it came from. Without a raw header it waits in fPendingGPSIfd.
    auto copy = std::make_unique<CRawTiffIfd>(ifd);
    copy->slot = kGpsIfd;
    if (fRawIFDs != nullptr)
        fRawIFDs->SetIfd(kGpsIfd, std::move(copy));
    else
        fPendingGPSIfd = std::move(copy);
}

int32_t CRawImageFile::WriteSourceFileInfo(const uint8_t* buffer, uint32_t length, uint32_t position)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (buffer == nullptr || length == 0) {
        DebugLog("Error! CRawImageFile::WriteSourceFileInfo() no calibration data for %s", path);
        return -1;
    }
    // Works on a copy because the length field may be changed and the end cut off; the caller's
    // buffer stays as it is.
    std::vector<uint8_t> block(buffer, buffer + length);
    // Position 0 means that there is no block to look for. The sum is taken in 64 bits so that a
    // large position cannot wrap round, and the 512 bytes required make the reads up to byte 95 of
    // the block stay inside the buffer.
    if (position != 0 && uint64_t(position) + kCalibrationMinimum <= length &&
        std::memcmp(&block[position], "GAIN", 4) == 0) {
        uint32_t version = uint32_t(block[position + 32]) | uint32_t(block[position + 33]) << 8;
        if (version >= 11 && version <= 49) {
            uint32_t declared = ReadLE32(&block[position + 92]);
            // The declared length counts from the start of the block. With position 1000, a
            // declared length of 2000 and a buffer of 5000, the end is 3000: the rest is cut and
            // 2000 is written at byte 4 of the block. An end at or past the buffer changes
            // nothing.
            uint64_t end = uint64_t(position) + declared;
            if (end < length) {
                // The block is cut after the calibration data.
                WriteLE32(&block[position + 4], declared);
                block.resize(size_t(end));
            }
        }
    }
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "WriteSourceFileInfo"))
        return -1;
    CStream* stream = fImageFileDirectory->NewTagStream(kTagSourceFileInfo, uint32_t(block.size()), kTypeUndefined);
    if (stream == nullptr || stream->WriteBytes(block.data(), block.size()) != 0 ||
        !fImageFileDirectory->Flush(false)) {
        DebugLog("Error! CRawImageFile::WriteSourceFileInfo() the calibration data of %s could not be written", path);
        return -1;
    }
    return 0;
}

bool CRawImageFile::GetExtraPreviewDark(uint32_t& offset, uint32_t& length)
{
    // Both results are cleared first, so they are 0 whenever the method returns false.
    offset = length = 0;
    if (fRawIFDs == nullptr)
        return false;
    // The maker note's entry is preferred, and the preview directory's is used only when that is
    // missing.
    for (auto [slot, tag] : {std::pair<int32_t, uint32_t>(kMakerNoteIfd, kExtraPreviewDarkDataMaker),
                             std::pair<int32_t, uint32_t>(kPreviewIfd, kPreviewDarkTag)}) {
        const CRawTiffTag* entry = fRawIFDs->GetTag(slot, tag);
        if (entry == nullptr)
            continue;
        offset = entry->value.word;
        length = uint32_t(std::min<uint64_t>(entry->ByteSize(), UINT32_MAX));
        return true;
    }
    return false;
}

// False only when there is no raw header. Values that the header lacks either keep what h held or
// get the defaults set below.
bool CRawImageFile::FillPictureHeader(sPictureHeader& h)
{
    CRawTiffHeader* header = fRawIFDs.get();
    if (header == nullptr)
        return false;
    int32_t pair[2] = {0, 0};
    // count carries the room in pair into the call and the number of values out of it, which is
    // why it is set to 2 again before the second use.
    uint32_t count = 2;
    if (header->GetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, pair, &count) && count >= 2) {
        // The two values change places here, so a tag of {12, 4000} is stored as {4000, 12}. The
        // preview dark size further down keeps its order.
        h.topBlackSize[0] = int16_t(pair[1]);
        h.topBlackSize[1] = int16_t(pair[0]);
    }
    uint16_t black = 0;
    CRawImageFileData::GetBlackLevel(header, &black);
    h.blackLevel = int16_t(black);
    CXPoint size;
    if (CRawImageFileData::GetPreviewSize(header, &size, true)) {
        h.previewWidth = uint16_t(size.x);
        h.previewHeight = uint16_t(size.y);
    }
    if (CRawImageFileData::GetRawSize(header, &size)) {
        h.width = uint16_t(size.x);
        h.height = uint16_t(size.y);
    }
    count = 2;
    pair[0] = pair[1] = 0;
    if (header->GetMultiIntegerTag(kMakerNoteIfd, kExtraPreviewDarkSizeMaker, pair, &count) && count >= 2) {
        h.extraPreviewDarkSize[0] = uint16_t(pair[0]);
        h.extraPreviewDarkSize[1] = uint16_t(pair[1]);
    } else if (header->GetTag(kMakerNoteIfd, kExtraPreviewDarkDataMaker) != nullptr) {
        // Dark data without a size tag get the size 3 by 256; without dark data the field is left
        // alone.
        h.extraPreviewDarkSize[0] = 3;
        h.extraPreviewDarkSize[1] = 256;
    }
    int32_t value = 3;
    if (!header->GetIntegerTag(kMakerNoteIfd, kPreviewTypeMaker, value))
        value = 3;
    h.shotMode = uint8_t(value);
    h.rotation = int16_t(GetOrientation());
    uint64_t id = GetImageUniqueID();
    // The halves of the 64-bit ID go into separate fields: 0x0000000500000007 gives 7 for the low
    // one and 5 for the high one.
    h.imageIdLow = int32_t(uint32_t(id));
    h.imageIdHigh = int32_t(uint32_t(id >> 32));
    h.whiteScale = GetIsoGain();
    h.iso = int16_t(GetIso());
    h.sensorType = uint32_t(GetCCDType());
    h.irFilter = uint32_t(GetIRFilter());
    h.rawCorrection = GetRawCorrection();
    h.fNumberPacked = GetApertureRational();
    int32_t shutter = GetShutterRational();
    // The rational packs the numerator in the upper 16 bits and the denominator in the lower:
    // 0x0001007D is 1/125. The cast to unsigned keeps the shift from dragging a sign along.
    h.exposureNumerator = int16_t(uint32_t(shutter) >> 16);
    h.exposureDenominator = uint16_t(uint32_t(shutter) & 0xFFFF);
    h.makerNoteValue74 = uint32_t(GetMakerNoteValue74());
    h.focalLength = uint32_t(GetFocalLengthRational());
    uint8_t imprint[34] = {};
    h.imprintValid = GetImprint(imprint);
    std::memcpy(h.imprint, imprint, sizeof imprint);
    int32_t timing[7];
    int32_t n = GetExposureTimingVariables(timing);
    for (int32_t i = 0; i < 6; ++i)
        h.exposureTiming[i] = uint32_t(timing[i]);
    // The temperature is the seventh timing value and is used only if that many were delivered;
    // otherwise 6400 stands in.
    h.sensorTemperature = n >= 7 ? timing[6] : 6400;
    // The indices divisible by 4 are 0, 4 and 8, the diagonal of a 3 by 3 matrix, so this sets the
    // identity.
    for (int32_t i = 0; i < 9; ++i)
        h.colorMatrix[i] = i % 4 == 0 ? 1.0 : 0.0;
    h.backType = uint32_t(GetBackModel());
    return true;
}

// Mode 0 leaves the header alone, other modes drop the correction data and shift the raw data
// offset, and mode 2 also removes the main strip and preview dark entries. Only the header in
// memory changes.
void CRawImageFile::StripTransferTags(int32_t mode)
{
    CRawTiffHeader* header = fRawIFDs.get();
    if (header == nullptr || mode == 0)
        return;
    header->DeleteTag(kMakerNoteIfd, kCorrectionDataMaker);
    uint32_t offset = 0;
    if (CRawImageFileData::GetRawDataPosition(header, &offset, nullptr)) {
        uint64_t topBlack = 0;
        if (CRawTiffTag* tag = header->GetTag(kMakerNoteIfd, kTopBlackDataMaker)) {
            topBlack = tag->ByteSize();
            tag->value.word = 0;
        }
        // The raw offset moves back by the size of the top black data, whose own offset becomes 0:
        // 9000 with 1000 bytes of top black gives 8000. If the top black is larger than the offset
        // the result is 0, since the unsigned subtraction would wrap.
        uint32_t moved = topBlack <= offset ? uint32_t(offset - topBlack) : 0;
        header->SetIntegerTag(kRawIfd, kStripOffsets, int32_t(moved), kTypeLong);
    }
    if (mode == 2) {
        header->DeleteTag(kMainIfd, kStripOffsets);
        header->DeleteTag(kMainIfd, kStripByteCounts);
        header->DeleteTag(kMakerNoteIfd, kExtraPreviewDarkDataMaker);
        header->DeleteTag(kMakerNoteIfd, kExtraPreviewDarkSizeMaker);
        header->DeleteTag(kMakerNoteIfd, kPreviewTypeMaker);
    }
}

// ---------------------------------------------------------------------------------------
// Writing back

bool CRawImageFile::WriteImageStructure()
{
    // The first directory describes the image its strip holds: a raw file's stored 8-bit
    // preview (the main one, else the reduced one), otherwise the oriented raw image in the
    // layout the directory was read with.
    int32_t width = int32_t(GetOrientedRawWidth());
    int32_t height = int32_t(GetOrientedRawHeight());
    // The caller must make sure that the directory is there, as Write does. Its own layout is
    // preferred, and fPixelLayout serves when it has none.
    int32_t layout = fImageFileDirectory->GetPixelLayout() != kPixelNone ? fImageFileDirectory->GetPixelLayout()
                                                                          : fPixelLayout;
    const std::vector<CXPoint> previews = GetPreviewSizes();
    if (!previews.empty()) {
        width = previews.front().x;
        height = previews.front().y;
        layout = kPixelRGB8;
    }
    // SetImageStructure takes the height before the width, the reverse of the order used above.
    return fImageFileDirectory->SetImageStructure(height, width, layout, 72, 1, 0, 0, 0);
}

// Writes the settings, IPTC, XMP, source information and image structure in turn. One failure does
// not stop the rest, but it makes the result 0. Otherwise the result is the end of the data in the
// directory, or 0 if no directory is open.
uint64_t CRawImageFile::Write()
{
    const char* path = fFileSpec.GetFullPath().c_str();
    uint64_t end = 0;
    {
        // One open spans all the parts, and its block ends before fKeepOpen is released below.
        CTempOpen open(this, false);
        if (!IsForeignFormat() && (open.Failed() || fImageFileDirectory == nullptr)) {
            DebugLog("CRawImageFile::Write open failed");
        } else {
            bool ok = true;
            // Settings that were not read are left as the file has them; writing the list in
            // memory would replace them with what was never loaded.
            if (fSettingsRead != 0 && fKind != kKindPlatformMovie && WriteSettings() != 0)
                ok = false;
            WriteIPTCTags();
            if (WriteXMP(false) != 0)
                ok = false;
            if (!IsForeignFormat()) {
                // The record is rebuilt first so that it carries the current values of the header.
                // Without a raw header this call does nothing, and the record already held is
                // written.
                CreateSourceInfoFromHeader();
                if (WriteSourceInfo(nullptr) != 0)
                    ok = false;
                if (fImageFileDirectory != nullptr && !WriteImageStructure())
                    ok = false;
            }
            if (!ok)
                DebugLog("Error! CRawImageFile::Write() %s was not written whole", path);
            else if (fImageFileDirectory != nullptr)
                end = fImageFileDirectory->GetEndOfData();
        }
    }
    fKeepOpen.reset();
    return end;
}
