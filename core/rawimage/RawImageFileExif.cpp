// Exif, maker note, XMP, IPTC and GPS of a raw file in directory trees: the maker-note tags the
// capture flow changes, the GPS position, copies into new files, the merge of one tree into
// another, the IPTC accessors, the back's serial number and model, and the text search.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawimage/RawImageFilePrivate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace TiffTags;

namespace {

// Source tags that a merge leaves alone: the image structure, the sub-directory pointers the
// tree rebuilds, and the maker's private records.
constexpr uint32_t kNotMerged[] = {254,   256,   257,   258,   259,   262,   271,   272,   273,   277,   278,
                                   279,   282,   283,   305,   330,   339,   340,   341,   34665, 46272, 46273,
                                   46274, 46275, 46276, 46277, 46279, 46281, 50457, 50458, 50459, 50460};

// Works byte by byte on its own copy, so the caller's text stays as it was.
std::string Lower(std::string text)
{
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which its
    // behaviour is undefined.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Lowers both sides for each call, so case does not count. An empty needle is found in any
// haystack, which is why MatchesText deals with empty text before it comes here.
bool Contains(const std::string& haystack, const std::string& needle)
{
    return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM" as "YYYY-MM-DD HH:MM:SS+HH:MM"; other texts as they are.
std::string NormalisedDate(const std::string& value)
{
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, zh = 0, zm = 0;
    char sign = 0;
    // n counts the fields read, and the choices below rest on it: "2021-03-04" gives 3,
    // "2021-03-04T10:20:30Z" gives 7 and "2021-03-04T10:20:30+01:00" gives 9. Fewer than three
    // means there is no full date, and the text goes back unchanged.
    int n = std::sscanf(value.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c%2u:%2u", &y, &mo, &d, &h, &mi, &s, &sign, &zh, &zm);
    if (n < 3)
        return value;
    char text[64];
    // A time without seconds is dropped: "2021-03-04T10:20" gives n = 5 and becomes "2021-03-04".
    if (n < 6) {
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", y, mo, d);
        return text;
    }
    // The remainders hold the year to four digits and the other numbers to two, so the text keeps
    // its fixed layout.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", y % 10000, mo % 100, d % 100, h % 100, mi % 100,
                  s % 100);
    std::string result = text;
    // %c takes whatever character follows the seconds, so the sign is tested too. A "Z" ends the
    // scan at 7 fields, and the result then carries no zone.
    if (n == 9 && (sign == '+' || sign == '-')) {
        std::snprintf(text, sizeof text, "%c%02u:%02u", sign, zh % 100, zm % 100);
        result += text;
    }
    return result;
}

// MergeDirectory asks this for the tags of each directory it enters, so the list holds at every
// depth and not just at the root.
bool IsNotMerged(uint32_t id)
{
    return std::find(std::begin(kNotMerged), std::end(kNotMerged), id) != std::end(kNotMerged);
}

// Values of the source replace those of the target, and tags found in the target alone stay. The
// first failure ends the merge, with the tags copied up to then left in the target.
ResultCode MergeDirectory(CImageFileDirectory& target, const CImageFileDirectory& source, uint32_t depth)
{
    // The source tree was read within the reader's depth; the merge never goes deeper.
    if (depth > CImageFileDirectory::kMaxDepth)
        return kVarERROR;
    for (uint32_t i = 0; i < source.GetNumberOfTags(); ++i) {
        const CTag* tag = source.GetTagAt(i);
        // The list is consulted before the look for a sub-directory. The Exif pointer 34665 is on
        // it, so the merge does not descend into the source's Exif directory.
        if (tag == nullptr || IsNotMerged(tag->id))
            continue;
        // A tag that names a sub-directory is merged level by level into the target's own one,
        // which is added first if it is absent. Copying the tag's field instead would carry over a
        // file position that means nothing in the target.
        if (const CImageFileDirectory* child = source.FindSubDirectory(tag->id)) {
            CImageFileDirectory* into = target.FindSubDirectory(tag->id);
            if (into == nullptr)
                into = target.AddSubDirectory(tag->id);
            if (into == nullptr || MergeDirectory(*into, *child, depth + 1) != kVarOK)
                return kVarERROR;
            continue;
        }
        const uint64_t size = tag->GetByteSize();
        // A value small enough to sit in the tag's field needs no read from the source file; the
        // field is passed on as it stands.
        if (!tag->IsOffset()) {
            if (target.SetInlineTag(tag->id, tag->count, tag->type, tag->GetField()) != 0)
                return kVarERROR;
            continue;
        }
        // Each value is copied within its tag: the buffer holds the tag's bytes, and what
        // the file does not hold reads as nothing.
        std::vector<uint8_t> buffer;
        try {
            // The size is rounded up to whole groups of four bytes: 5 becomes (5 + 3) / 4 * 4 = 8,
            // and 8 stays 8. The size comes from the file's tag and can be very large, so a failed
            // allocation ends the merge with an error instead of an exception.
            buffer.assign(static_cast<size_t>((size + 3) / 4 * 4), 0);
        } catch (const std::bad_alloc&) {
            DebugLog("CRawImageFile::UpdateMetadataFromImageFileDirectory buffer = NULL");
            return kVarERROR;
        }
        uint32_t count = 0;
        uint16_t type = 0;
        if (source.GetTagValues(tag->id, count, type, buffer.size(), buffer.data(), true) < 0)
            return kVarERROR;
        if (target.SetTag(tag->id, count, type, buffer.data(), true) != 0) {
            // A target that refuses the value may already hold the tag in another form, so its old
            // entry is removed and the value is set once more. A second refusal is final, and the
            // old entry is then gone.
            target.RemoveTag(tag->id);
            if (target.SetTag(tag->id, count, type, buffer.data(), true) != 0)
                return kVarERROR;
        }
    }
    return kVarOK;
}

}  // namespace

// Starts the recursion at depth 0. Neither this method nor MergeDirectory calls Flush on the
// target, so flushing is left to the caller.
ResultCode CRawImageFile::UpdateMetadataFromImageFileDirectory(CImageFileDirectory* target,
                                                               CImageFileDirectory* source)
{
    if (target == nullptr || source == nullptr)
        return kVarInvalidParam;
    return MergeDirectory(*target, *source, 0);
}

// ---------------------------------------------------------------------------------------
// Exif and the maker note

ResultCode CRawImageFile::UpdateExif(CImageFileDirectory* directory, int32_t width, int32_t height)
{
    // Files of another source kind count as done: the caller gets kVarOK although nothing was
    // written.
    if (GetSourceKind() != 1)
        return kVarOK;
    std::shared_ptr<const CCaptureMetadataService> metadata = GetCaptureMetadataService();
    if (metadata == nullptr)
        return kVarERROR;
    // With a directory given, the tags go there and the caller flushes it; this object's own file
    // is neither opened nor changed. Without one, the file's own directory is opened, checked,
    // written and flushed below.
    if (directory != nullptr)
        return metadata->WriteExifTags(*this, *directory, width, height) ? kVarOK : kVarERROR;
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "UpdateExif"))
        return kVarERROR;
    if (!metadata->WriteExifTags(*this, *fImageFileDirectory, width, height) || !fImageFileDirectory->FlushAll())
        return kVarERROR;
    return kVarOK;
}

// Carries one tag from fRawIFDs, the values held in memory, into the maker note inside the file's
// Exif directory. Both directories must exist already, since none is created here, and false is
// returned for each step that fails.
bool CRawImageFile::UpdateMakerNote(uint32_t tag)
{
    if (fRawIFDs == nullptr) {
        DebugLog("UpdateMakerNote() fRawIFDs NULL!");
        return false;
    }
    // The temporary open lasts until the method returns, so the directories found below stay
    // usable through the flushes. Methods that write pass false here, and the copy methods, which
    // just read this file, pass true.
    CTempOpen open(this, false);
    if (fImageFileDirectory == nullptr || !CanWriteDirectory(open, "UpdateMakerNote")) {
        DebugLog("UpdateMakerNote() fImageFileDirectory NULL!");
        return false;
    }
    CImageFileDirectory* exif = fImageFileDirectory->FindSubDirectory(kExifIFDOffset);
    if (exif == nullptr) {
        DebugLog("UpdateMakerNote() exif NULL!");
        return false;
    }
    CImageFileDirectory* note = exif->FindSubDirectory(kMakerNote);
    if (note == nullptr || note->GetNumberOfTags() == 0) {
        DebugLog("UpdateMakerNote() note NULL or number of taqgs=%d!", note == nullptr ? 0 : note->GetNumberOfTags());
        return false;
    }
    int32_t type = 0;
    uint32_t count = 0, value = 0;
    const void* data = nullptr;
    // Asked first for type and count alone, which decide whether the tag can be handled and how
    // large the value buffer has to be.
    if (!fRawIFDs->GetTagInfo(kMakerNoteIfd, tag, type, count, value, &data))
        return false;
    // Rationals and doubles are the types that can be carried over as doubles; for the others the
    // file is left unchanged.
    if (type != kTypeRational && type != kTypeSRational && type != kTypeDouble) {
        if (type >= 1 && type <= 12 && type != kTypeUndefined)
            DebugLog("type %d not implemented", type);
        else
            DebugLog("type %dnot implemented", type);
        return false;
    }
    std::vector<double> values(count);
    uint32_t got = count;
    // A count of 0 is refused before the empty vector's pointer is handed on.
    if (count == 0 || !fRawIFDs->GetMultiDoubleTag(kMakerNoteIfd, tag, values.data(), &got))
        return false;
    // The directory converts the doubles to its rational or double entries.
    const int32_t set = note->SetTag(tag, count, uint16_t(type), values.data(), false);
    if (set != 0) {
        DebugLog("UpdateMakerNote() SetTag() returned %d!", set);
        return false;
    }
    // The Exif directory is flushed before the note it contains. If the first flush fails the
    // second is not tried, and the tag is by then already set in the note.
    return exif->Flush(false) && note->Flush(false);
}

// The target must already have an Exif directory, because the note is added beneath it. False also
// means that this file has no maker note to copy, so it need not be an error.
bool CRawImageFile::CopyMakerNoteTo(CImageFileDirectory* target)
{
    if (target == nullptr)
        return false;
    CTempOpen open(this, true);
    // Each lookup depends on the one before, and a missing level turns the rest into null, so a
    // single test below covers the whole chain.
    CImageFileDirectory* exif =
        fImageFileDirectory != nullptr ? fImageFileDirectory->FindSubDirectory(kExifIFDOffset) : nullptr;
    CImageFileDirectory* note = exif != nullptr ? exif->FindSubDirectory(kMakerNote) : nullptr;
    CImageFileDirectory* targetExif = target->FindSubDirectory(kExifIFDOffset);
    if (note == nullptr || note->GetNumberOfTags() == 0 || targetExif == nullptr)
        return false;
    CImageFileDirectory* copy = targetExif->AddSubDirectory(kMakerNote);
    if (copy == nullptr)
        return false;
    note->CopyTagsTo(*copy);
    // The Exif directory gained an entry for the note, so it is flushed as well as the copy.
    return targetExif->Flush(false) && copy->Flush(false);
}

// Works like CopyMakerNoteTo, except that the GPS directory hangs directly below the target's root
// and needs no Exif directory there.
bool CRawImageFile::CopyGPSTo(CImageFileDirectory* target)
{
    if (target == nullptr)
        return false;
    CTempOpen open(this, true);
    CImageFileDirectory* gps =
        fImageFileDirectory != nullptr ? fImageFileDirectory->FindSubDirectory(CGPSHelper::kGPSDirectoryTag) : nullptr;
    // Tested before anything is added, so a file without a position leaves no empty GPS directory
    // in the target.
    if (gps == nullptr || gps->GetNumberOfTags() == 0)
        return false;
    CImageFileDirectory* copy = target->AddSubDirectory(CGPSHelper::kGPSDirectoryTag);
    if (copy == nullptr)
        return false;
    gps->CopyTagsTo(*copy);
    // Just the new directory is flushed here; the flush of the target itself stays with the
    // caller.
    return copy->Flush(false);
}

bool CRawImageFile::WriteGPS(const sGPSCoordinate& latitude, const sGPSCoordinate& longitude, double altitude)
{
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "WriteGPS"))
        return false;
    CImageFileDirectory* directory = fImageFileDirectory->AddSubDirectory(CGPSHelper::kGPSDirectoryTag);
    if (directory == nullptr)
        return false;
    CGPSHelper helper(directory);
    helper.SetLatitude(latitude);
    helper.SetLongitude(longitude);
    helper.SetAltitude(altitude);
    // The order runs from the inside out: the helper sets its tags in the GPS directory, that
    // directory is flushed, and then the root that refers to it. The cached position is dropped
    // only once all three have succeeded.
    if (!helper.WriteGPSTags() || !directory->Flush(false) || !fImageFileDirectory->Flush(false))
        return false;
    // The position read before is no longer the file's.
    fGPS.reset();
    // The flag has to go back with the pointer. A getter that works like CRawImageFileMac::GetGPS
    // gives up when it finds no position and a flag other than 0.
    fGPSRead = 0;
    return true;
}

// ---------------------------------------------------------------------------------------
// XMP and IPTC

bool CRawImageFile::SetXMPFromDirectory(CImageFileDirectory* directory)
{
    // The earlier record is destroyed here, so pointers to it must not be used afterwards. The
    // IPTC values are brought in line before the result tells whether the directory held any
    // properties.
    fXMPData = std::make_unique<CXMPData>(directory);
    SyncIPTCFromXMP();
    return fXMPData->HasProperties();
}

// Ownership passes both ways: this object takes the given record and the caller receives the
// previous one, for instance to put it back later. A null record is accepted. The IPTC values are
// not synchronised here, unlike in SetXMPFromDirectory.
std::unique_ptr<CXMPData> CRawImageFile::ExchangeXMPData(std::unique_ptr<CXMPData> record)
{
    std::unique_ptr<CXMPData> previous = std::move(fXMPData);
    fXMPData = std::move(record);
    return previous;
}

void CRawImageFile::ReplaceXMPKeywords(const std::string& oldKeywords, const std::string& newKeywords)
{
    if (GetXMPData() != nullptr && fXMPData->IsPropertySet(2)) {
        fXMPData->UpdateKeywords(newKeywords, oldKeywords);
    } else {
        if (fXMPData == nullptr)
            fXMPData = std::make_unique<CXMPData>();
        fXMPData->SetPropertyString(2, oldKeywords);
    }
    // Runs after either branch, so the IPTC values follow the changed record.
    SyncIPTCFromXMP();
}

// Builds the complete packet to measure it, so a call costs as much as GetXMPPacket. Pass the same
// withMetadata as for the later write, or the size may not fit it.
uint64_t CRawImageFile::GetXMPPacketSize(bool withMetadata)
{
    if (fXMPData == nullptr)
        return 0;
    return GetXMPPacket(withMetadata).size();
}

int32_t CRawImageFile::WriteXMPToDirectory(CImageFileDirectory* directory, bool withMetadata)
{
    if (directory == nullptr || GetXMPData() == nullptr)
        return -1;
    // Any result of WritePacket other than 0 is reported as -1.
    return CXMPData::WritePacket(directory, GetXMPPacket(withMetadata)) == 0 ? 0 : -1;
}

// This and the next three methods pass straight to fIPTC, which must exist by then. They change
// the IPTC record alone and leave the XMP record as it is.
CTagIPTC CRawImageFile::GetIPTCTag(uint8_t dataset, uint32_t index) const
{
    return fIPTC->GetTag(dataset, index);
}

void CRawImageFile::SetIPTCTag(const CTagIPTC& tag)
{
    fIPTC->SetTag(tag);
}

bool CRawImageFile::RemoveIPTCTag(uint8_t dataset)
{
    return fIPTC->RemoveTag(dataset);
}

void CRawImageFile::SetIPTCText(uint8_t dataset, const std::string& text)
{
    // Compares with the first entry of the dataset and leaves the record untouched when the text
    // is the same.
    if (fIPTC->GetText(dataset, 0) != text)
        fIPTC->SetText(dataset, text);
}

ResultCode CRawImageFile::ReadIPTCAndXMPFromDirectory(CImageFileDirectory* directory)
{
    if (directory == nullptr)
        return kVarInvalidParam;
    // IPTC is read first because SetXMPFromDirectory then synchronises it from the XMP record. In
    // the reverse order the directory's IPTC would be read over the synchronised values.
    fIPTC->ReadFromDirectory(directory);
    SetXMPFromDirectory(directory);
    return kVarOK;
}

// ---------------------------------------------------------------------------------------
// The back and the search

std::string CRawImageFile::GetSerialNumber()
{
    // The parsed directories take precedence over the stored fImageID, which serves when there are
    // none.
    const uint64_t id = fRawIFDs != nullptr ? CRawImageFileData::GetImageUniqueID(fRawIFDs.get()) : fImageID;
    // The serial number is the upper half of the 64-bit id: 0x0000ABCD00000012 gives 0xABCD, which
    // is 43981.
    const uint32_t serial = uint32_t(id >> 32);
    // Zero-filled and passed with a length of 255, so the last byte stays a terminator.
    char buffer[256] = {};
    FormatSerialNumber(buffer, 255, serial, serial, GetBackModel(), GetCCDType());
    return buffer;
}

std::string CRawImageFile::GetModelName()
{
    return GetBackModelName(GetBackModel(), GetCCDType());
}

// Looks at the file name first and fetches the XMP record only if that fails. The first property
// that contains the text ends the search.
bool CRawImageFile::MatchesText(const std::string& text)
{
    if (text.empty())
        return true;
    // Only the last part of the path counts; otherwise a folder's name would make each file in it
    // match.
    if (Contains(std::filesystem::path(fFileSpec.GetFullPath()).filename().string(), text))
        return true;
    CXMPData* xmp = GetXMPData();
    if (xmp == nullptr)
        return false;
    for (int32_t property = 0; property <= 33; ++property) {
        if (!xmp->IsPropertySet(property))
            continue;
        std::string value = xmp->GetPropertyString(property);
        // Property 21 is searched in its normalised form, so "2021-03-04 10:20" finds a stored
        // "2021-03-04T10:20:30+01:00".
        if (property == 21)
            value = NormalisedDate(value);
        if (!value.empty() && Contains(value, text))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// XMP of files without a directory of their own

namespace RawImageFilePrivate {

// Gives null for no data, for more than kMaxSidecarBytes and for bytes that do not parse, so
// callers need a single test. The size is checked before the copy is made.
std::unique_ptr<CKeyCoderMac> ReadArchive(const uint8_t* data, uint64_t size)
{
    if (data == nullptr || size == 0 || size > kMaxSidecarBytes)
        return nullptr;
    // The stream takes writable memory while data is const, hence the copy. Copy and stream both
    // end with this function.
    std::vector<uint8_t> copy(data, data + size);
    CStreamDirectMemory stream(copy.data(), copy.size());
    try {
        return std::make_unique<CKeyCoderMac>(stream, uint32_t(size));
    } catch (const std::exception& e) {
        DebugLog("Warning! CRawImageFile: a metadata archive of %llu bytes is not readable: %s",
                 static_cast<unsigned long long>(size), e.what());
        return nullptr;
    }
}

// An empty result means that writing failed, and the callers treat it that way. The length is the
// stream's position after writing, which marks the end of the archive.
std::vector<uint8_t> ArchiveBytes(CKeyCoder& archive)
{
    CStreamDirectMemory stream(nullptr, 4096);
    if (archive.WriteToStream(stream, false) != 0)
        return {};
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetPosition());
}

// Replaces the file in one step: the bytes go to a temporary file in the same folder, which is
// then renamed over the path. A reader sees the old or the new content, and a failure leaves the
// old file in place.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string temporary = path + ".XXXXXX";
    // mkstemp needs the six X at the end and overwrites them in the string, so temporary holds the
    // real name afterwards.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        DebugLog("Error! CRawImageFile: no temporary file beside %s", path.c_str());
        return false;
    }
    // mkstemp makes the file private; an archive is as readable as the file it describes.
    fchmod(fd, 0644);
    size_t done = 0;
    // write may take fewer bytes than asked: of 10000 bytes it may take 6000, and the next round
    // then offers the remaining 4000. An error or a result of 0 ends the loop, and the count below
    // shows the shortfall.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The data is forced out before the rename, so that the final name is not given to content
    // still waiting to be written.
    const bool written = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        DebugLog("Error! CRawImageFile: %s could not be written", path.c_str());
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace RawImageFilePrivate

using namespace RawImageFilePrivate;

// Fills the existing fXMPData from the archive in a raw video's metadata block or in the sidecar.
// The record must have been created before the call, and it stays as it is when there is nothing
// to read.
void CRawImageFile::ReadForeignXMP()
{
    std::vector<uint8_t> bytes;
    if (fKind == kKindRawVideo) {
        if (fRawVideoFile == nullptr)
            return;
        std::unique_ptr<CStream> value = fRawVideoFile->MetaParameterStream(kRawVideoXMPKey, false, false);
        // A null stream and a stream of another kind both give null here. bytes then stays empty,
        // and ReadArchive answers with null.
        auto* memory = dynamic_cast<CStreamDirectMemory*>(value.get());
        if (memory != nullptr)
            bytes.assign(memory->GetData(), memory->GetData() + memory->GetSize());
    } else {
        std::unique_ptr<CStream> sidecar = GetSidecarStream(true);
        if (sidecar == nullptr)
            return;
        const uint64_t size = sidecar->GetSize();
        // The limit is tested before the buffer is sized from the file's length.
        if (size == 0 || size > kMaxSidecarBytes)
            return;
        bytes.resize(size_t(size));
        sidecar->SetPosition(0);
        sidecar->ReadBytes(bytes.data(), bytes.size());
        // The position after the read tells how many bytes arrived, so a short read trims the
        // buffer instead of leaving zeros at its end.
        bytes.resize(size_t(std::min<uint64_t>(sidecar->GetPosition(), size)));
    }
    std::unique_ptr<CKeyCoderMac> archive = ReadArchive(bytes.data(), bytes.size());
    if (archive == nullptr)
        return;
    const std::string packet = archive->GetString(kXMPDataKey);
    if (!packet.empty())
        fXMPData->ReadData(packet.data(), uint32_t(std::min<size_t>(packet.size(), UINT32_MAX)));
}

int32_t CRawImageFile::WriteForeignXMP()
{
    const std::string packet = fXMPData->HasProperties() ? GetXMPPacket(false) : std::string();
    // Without a packet nothing is written, and what the file or sidecar already stores is kept.
    if (packet.empty())
        return -1;
    if (fKind == kKindRawVideo) {
        CKeyCoderMac archive;
        archive.SetString(kXMPDataKey, packet);
        const std::vector<uint8_t> bytes = ArchiveBytes(archive);
        // Write access is set on a copy, so fFileSpec keeps the access it had.
        CFileSpec spec = fFileSpec;
        spec.SetAccess(CFileSpec::kReadWrite);
        CRawVideoFile video(spec);
        if (!video.IsOpen() || bytes.empty())
            return -1;
        video.SetExtensionParameter(kRawVideoXMPKey, CameraDevice::sCameraParameter(bytes.data(), bytes.size()));
        std::unique_ptr<CStream> block = video.MetaParameterStream(kRawVideoXMPKey, true, true);
        if (block == nullptr)
            return -1;
        block->WriteBytes(bytes.data(), bytes.size());
        if (video.WriteExtensionMetaData(block.get()) != 0)
            return -1;
        // The file object reads the recording again to see its new block.
        fRawVideoFile = std::make_shared<CRawVideoFile>(fFileSpec);
        // The write has succeeded by now, so the result is 0 even if reopening fails. The pointer
        // is then cleared, a state that ReadForeignXMP tests for.
        if (!fRawVideoFile->IsOpen())
            fRawVideoFile.reset();
        return 0;
    }
    // The sidecar keeps its other keys: its archive is read, changed and written whole.
    std::unique_ptr<CKeyCoderMac> archive;
    // The stream belongs to this if statement and is gone before WriteWhole replaces the file.
    if (std::unique_ptr<CStream> existing = GetSidecarStream(true)) {
        const uint64_t size = existing->GetSize();
        if (size > 0 && size <= kMaxSidecarBytes) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            existing->SetPosition(0);
            existing->ReadBytes(bytes.data(), bytes.size());
            archive = ReadArchive(bytes.data(), bytes.size());
        }
    }
    // With no sidecar yet, the archive starts empty and holds the XMP key alone.
    if (archive == nullptr)
        archive = std::make_unique<CKeyCoderMac>();
    archive->SetString(kXMPDataKey, packet);
    const std::vector<uint8_t> bytes = ArchiveBytes(*archive);
    // An archive that could not be written gives no bytes and stops here, so it does not replace
    // the sidecar with an empty file.
    return !bytes.empty() && WriteWhole(GetSidecarSpec(false).GetFullPath(), bytes) ? 0 : -1;
}
