// The life of a raw file object: construction, opening, acceptance, the reading that follows
// an open, closing, the scope guard CTempOpen and the small operations of the object.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/KeltraPicture.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>

using namespace RawImageFilePrivate;

namespace {

// The "NewFileStream failed" line of a read-write open is written once per run.
std::atomic<bool> gNewFileStreamLogged{false};

// A function-local static is built on first use, so the mutex exists even when a listener is set
// while other static objects are still being constructed.
std::mutex& ListenerMutex()
{
    static std::mutex mutex;
    return mutex;
}

CRawImageFile::tPreviewCacheListener& Listener()
{
    static CRawImageFile::tPreviewCacheListener listener;  // guarded by ListenerMutex()
    return listener;
}

std::string Lower(std::string text)
{
    // tolower is defined only for unsigned char values and EOF. Without the cast, a byte above
    // 0x7F could reach it as a negative number.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The text of an ASCII tag: its bytes up to the first NUL.
std::string AsciiText(const std::string& bytes)
{
    // Without a NUL, find gives npos and substr keeps the whole text. The cut matters because
    // std::string compares embedded NULs too: "Quintara" with a trailing NUL would not equal
    // "Quintara".
    return bytes.substr(0, bytes.find('\0'));
}

// With needDigit the third character must be 1 to 9: "VN5" passes, "VN" and "VN0" do not. Without
// it the two letters are enough. The test is case-sensitive.
bool IsVnModel(const std::string& model, bool needDigit)
{
    if (model.size() < 2 || model[0] != 'V' || model[1] != 'N')
        return false;
    return !needDigit || (model.size() >= 3 && model[2] >= '1' && model[2] <= '9');
}

}  // namespace

namespace RawImageFilePrivate {

ResultCode NotYetSupported(const char* operation, const CFileSpec& spec)
{
    DebugLog("Error! CRawImageFile::%s() is not supported yet (%s)", operation, spec.GetFullPath().c_str());
    return kVarERROR;
}

// An absent tag, an empty tag and one above the limit all give an empty vector; only the last is
// logged, so a caller cannot tell them apart by the result.
std::vector<uint8_t> TagBytes(CImageFileDirectory& directory, uint32_t tag, uint64_t limit, const char* operation,
                              const char* path)
{
    uint64_t size = 0;
    CStream* stream = directory.GetTagStream(tag, &size);
    if (stream == nullptr || size == 0)
        return {};
    // The size comes from the file, so it is held against the limit before the vector is
    // allocated; a damaged count could otherwise ask for a huge block.
    if (size > limit) {
        DebugLog("Error! CRawImageFile::%s() tag %u of %s holds %llu bytes; not read", operation, tag, path,
                 static_cast<unsigned long long>(size));
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    stream->ReadBytes(bytes.data(), bytes.size());
    return bytes;
}

// Sizes past the signed 32-bit range stop at its maximum instead of wrapping to a negative number:
// a file of 3221225472 bytes gives 2147483647.
int32_t ClampedFileSize(CStream& stream)
{
    return int32_t(std::min<uint64_t>(stream.GetSize(), uint64_t(std::numeric_limits<int32_t>::max())));
}

// The text after the last dot, with its case kept: "a.b.3FR" gives "3FR". A name without a dot, or
// one that ends in a dot, gives an empty text.
std::string FileExtension(const CFileSpec& spec)
{
    std::string name = spec.ActualName(true);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace RawImageFilePrivate

// ---------------------------------------------------------------------------------------
// Construction

void CRawImageFile::InitFields()
{
    // Each constructor calls InitFields first, so the IPTC handler exists before an open reads any
    // metadata.
    fIPTC = std::make_unique<CIPTCHandler>();
}

CRawImageFile::CRawImageFile()
{
    InitFields();
}

// A raw video name overrides the kind passed in. Virtual calls made during construction, such as
// Open here and Close in ReadAfterOpen, run this class's versions, not those of a subclass.
CRawImageFile::CRawImageFile(const CFileSpec& spec, bool dontOpen, int32_t kind)
{
    InitFields();
    fKind = IsRawVideoName(spec) ? int32_t(kKindRawVideo) : kind;
    fFileSpec = spec;
    int32_t result = kOpenOK;
    // Kinds 4 and 6 skip the open and keep kOpenOK, so fOpenFailed stays 0 for them. Unless
    // dontOpen is set, ReadAfterOpen still runs and finds no directory.
    if (!dontOpen && fKind != kKindPlatformImage && fKind != kKindRawVideo)
        result = Open(true);
    // This undoes the layout Open took from the directory; ReadAfterOpen takes it again while the
    // directory is still open.
    fPixelLayout = 1;
    fSourceKind = kSourceOther;
    if (fKind == kKindRawVideo) {
        // A video that does not open is dropped at once, so a null fRawVideoFile is how its
        // failure shows; fOpenFailed is not set for it.
        fRawVideoFile = std::make_shared<CRawVideoFile>(fFileSpec);
        if (!fRawVideoFile->IsOpen())
            fRawVideoFile.reset();
        fSourceKind = kSourceCapture;
        fRawWidth = fRawHeight = fWidth = fHeight = 0;
        SetFrameIndex(0);
    }
    if (result < 0)
        fOpenFailed = 1;
    else if (!dontOpen)
        ReadAfterOpen();
}

CRawImageFile::CRawImageFile(std::unique_ptr<CStream> stream)
{
    InitFields();
    fKind = kKindRawFile;
    // This must be set before Open. It makes Open use the given stream instead of asking the
    // factory, makes AcceptFile pass any make, and keeps Close from deleting the stream.
    fCallerStream = 1;
    // The specification is taken before the move below, which leaves the parameter empty.
    if (stream != nullptr)
        fFileSpec = stream->GetFileSpec();
    fStream = std::move(stream);
    int32_t result = Open(true);
    fPixelLayout = 1;
    fSourceKind = kSourceOther;
    if (result < 0)
        fOpenFailed = 1;
    else
        ReadAfterOpen();
}

CRawImageFile::CRawImageFile(std::unique_ptr<CRawTiffHeader> header, const std::string& path, int32_t cameraImageIndex,
                             uint32_t platformImage)
{
    InitFields();
    fKind = kKindInMemory;
    fRawIFDs = std::move(header);
    fHasPlatformImage = platformImage;
    if (platformImage != 0)
        fReadOnly = 1;
    fCameraImageIndex = cameraImageIndex;
    fFileSpec.SetFullPath(path);
    fFileSpec.SetAccess(fFileSpec.GetAccess() == CFileSpec::kReadOnlyNoMap ? CFileSpec::kReadOnlyNoMap
                                                                            : CFileSpec::kReadOnly);
    // This code, not the kind, is what makes Open return without looking for a file at the path.
    // Replacing it would send a capture held in memory to the stream factory.
    fFileSpec.SetCreator(kInMemoryCreator);
    fFileSpec.SetType(kInMemoryType);
    // The buffer starts zeroed and the reader is offered one byte less than its size, so the text
    // handed to ParseExif ends with a NUL.
    char text[256] = {0};
    if (fRawIFDs != nullptr && fRawIFDs->GetStringTag(kMainIfd, kDateTimeTag, text, sizeof text - 1))
        fCaptureDate.ParseExif(text);
    // There is no file whose date could be read, so the capture date serves as file date too;
    // without the tag both keep their default.
    fFileDate = fCaptureDate;
}

CRawImageFile::CRawImageFile(const CFileSpec& spec, uint64_t imageID, const CDateTime& date)
{
    InitFields();
    fKind = IsRawVideoName(spec) ? int32_t(kKindRawVideo) : int32_t(kKindRawFile);
    fFileSpec = spec;
    fImageID = imageID;
    fCaptureDate = date;
    fFileDate = date;
    fFromIndex = 1;
}

// Pending directory changes are still flushed here when the file is open for writing, because
// Close runs as part of destruction.
CRawImageFile::~CRawImageFile()
{
    fSettings.clear();
    fEdited = 0;
    // The guard closes the file it keeps open; it must go while the object is whole.
    fKeepOpen.reset();
    CRawImageFile::Close();
    // Close leaves a caller's stream in place so that the object can be opened again. It is
    // released here, after the directory that reads through it has gone.
    if (fCallerStream != 0)
        fStream.reset();
}

bool CRawImageFile::IsRawVideoName(const CFileSpec& spec)
{
    std::string extension = Upper(FileExtension(spec));
    return extension.size() == 3 && extension == "3FV";
}

// ---------------------------------------------------------------------------------------
// Opening and closing

int32_t CRawImageFile::Open(bool readOnly)
{
    // A raw video is read through fRawVideoFile and gets neither stream nor directory. A result of
    // 0 therefore does not promise a directory, and code that needs one must test
    // fImageFileDirectory as well.
    if (fKind == kKindRawVideo)
        return kOpenOK;
    if (fImageFileDirectory != nullptr) {
        // Opening again with the same access is a no-op, so nested operations share one directory
        // and its unsaved changes.
        if (fFileSpec.IsReadOnlyAccess() == readOnly) {
            fOpenState = kOpenAlready;
            return kOpenOK;
        }
        // Another access needs another stream. Close first writes the changes of a read-write
        // open, then drops directory and stream, so pointers obtained from the old directory end
        // here.
        Close();
        fOpenState = kOpenAlready;
        if (fImageFileDirectory != nullptr)
            return kOpenOK;
    }
    // A capture in memory and a platform image succeed without a stream. FinishOpen still runs for
    // them, to settle the read-only flag.
    if (fFileSpec.GetCreator() == kInMemoryCreator || fKind == kKindPlatformImage)
        return FinishOpen(kOpenOK);

    fOpenState = kOpening;
    // The access goes into the file's own specification before the stream is requested. Later
    // calls rely on it too: Close decides by it whether to flush, and the next Open whether the
    // file must be reopened. An earlier wish for no memory mapping is kept.
    if (readOnly)
        fFileSpec.SetAccess(fFileSpec.GetAccess() == CFileSpec::kReadOnlyNoMap ? CFileSpec::kReadOnlyNoMap
                                                                                : CFileSpec::kReadOnly);
    else
        fFileSpec.SetAccess(CFileSpec::kReadWrite);
    const char* path = fFileSpec.GetFullPath().c_str();
    try {
        if (fCallerStream != 0) {
            if (fStream == nullptr) {
                fOpenState = kOpenStreamObtained;
                return FinishOpen(kOpenNoStreamOrRejected);
            }
            // The same caller's stream serves each open, and the last one may have left it at any
            // position.
            fStream->SetPosition(0);
        } else {
            fStream.reset();
            if (gStreamFactory == nullptr) {
                DebugLog("Error! CRawImageFile::Open() no stream factory for %s", path);
                return FinishOpen(kOpenNoStreamOrRejected);
            }
            // A read-write stream creates a missing file; a file that is gone is not made anew
            // as an empty file.
            if (!readOnly && !gStreamFactory->FileExists(fFileSpec)) {
                DebugLog("Error! CRawImageFile::Open() %s does not exist", path);
                fOpenState = kOpenStreamObtained;
                return FinishOpen(kOpenNoStreamOrRejected);
            }
            uint32_t creator = fFileSpec.GetCreator();
            // The memory-mapped kind for files on a local, fixed volume; the factory takes the
            // request back.
            if (readOnly && !IsRawVideoName(fFileSpec))
                fFileSpec.SetCreator(CStreamFactory::kMemoryMappedRequest);
            fStream = gStreamFactory->NewFileStream(fFileSpec);
            // The file's own code is put back because the next Open compares it with
            // kInMemoryCreator.
            fFileSpec.SetCreator(creator);
            if (fStream == nullptr) {
                if (readOnly)
                    DebugLog("Error! CRawImageFile::Open() no stream for %s", path);
                else if (!gNewFileStreamLogged.exchange(true))
                    DebugLog("CRawImageFile::Open() NewFileStream failed %s", path);
            }
        }
        fOpenState = kOpenStreamObtained;
        if (fStream == nullptr)
            return FinishOpen(kOpenNoStreamOrRejected);
        if (fImageFileDirectory != nullptr) {
            DebugLog("fImageFileDirectory non-null in CRawImageFile::Open()");
            fImageFileDirectory.reset();
        }
        // The directory holds a plain pointer to the stream, so wherever both are dropped the
        // directory must go first.
        fImageFileDirectory = std::make_unique<CImageFileDirectory>(fStream.get(), true, false);
        fOpenState = kOpenDirectoryRead;
        if (!fImageFileDirectory->IsValid()) {
            // Nothing of a file that is not a TIFF is kept open.
            DebugLog("Error! CRawImageFile::Open() %s is not a TIFF file", path);
            fImageFileDirectory.reset();
            if (fCallerStream == 0)
                fStream.reset();
            return FinishOpen(kOpenNotTiff);
        }
        if (!AcceptFile()) {
            DebugLog("Warning! CRawImageFile::Open() %s is not accepted: Make \"%s\" Model \"%s\"", path,
                     AsciiText(fImageFileDirectory->GetMake()).c_str(),
                     AsciiText(fImageFileDirectory->GetModel()).c_str());
            // The log line above takes Make and Model from the directory, so the directory can be
            // dropped only after it.
            fImageFileDirectory.reset();
            if (fCallerStream == 0)
                fStream.reset();
            fOpenState = kOpenRejected;
            return FinishOpen(kOpenNoStreamOrRejected);
        }
        fWidth = fImageFileDirectory->GetWidth();
        fHeight = fImageFileDirectory->GetHeight();
        // A directory that names no layout leaves the present value as it is.
        if (fImageFileDirectory->GetPixelLayout() != kPixelNone)
            fPixelLayout = fImageFileDirectory->GetPixelLayout();
        // The full-range flag comes from the third directory of the chain. With fewer than three
        // directories the flag keeps its earlier value.
        CImageFileDirectory* second = fImageFileDirectory->GetNext();
        CImageFileDirectory* third = second != nullptr ? second->GetNext() : nullptr;
        if (third != nullptr)
            fPreviewFullRange = third->FindTag(kFullRangeTag) != nullptr ? 1 : 0;
        // FinishOpen reads the GPS data from the file, so it runs inside the try block: an
        // exception there also drops the directory and ends as kOpenNotTiff.
        return FinishOpen(kOpenOK);
    } catch (const std::exception& e) {
        DebugLog("CRawImageFile::Open - catch %s (%s)", path, e.what());
    } catch (...) {
        DebugLog("CRawImageFile::Open - catch %s", path);
    }
    fImageFileDirectory.reset();
    fOpenState = kOpenException;
    if (fCallerStream == 0)
        fStream.reset();
    return FinishOpen(kOpenNotTiff);
}

// The tests run from the cheapest to the most specific: a caller's stream, then the extension,
// then Make and Model. A ".fff" or ".3fr" file passes even with an empty Make. The directory must
// already be read.
bool CRawImageFile::AcceptFile()
{
    if (fCallerStream != 0)
        return true;
    std::string extension = Lower(FileExtension(fFileSpec));
    if (extension == "fff" || extension == "3fr")
        return true;
    std::string make = AsciiText(fImageFileDirectory->GetMake());
    std::string model = AsciiText(fImageFileDirectory->GetModel());
    if (make.empty())
        return false;
    // Such a file is refused only when three things meet: its model is not "VN" with a digit from
    // 1 to 9, it has a DNG version tag, and it has the IPTC copy tag. Lacking either tag is enough
    // to pass.
    if (make == "Varnelholm")
        return IsVnModel(model, true) || fImageFileDirectory->FindTag(kDNGVersionTag) == nullptr ||
               fImageFileDirectory->FindTag(CIPTCHandler::kIPTCCopyTag) == nullptr;
    if (make == "Quintara")
        return IsVnModel(model, false);
    // A zero mask means the make is unknown. Otherwise the mask goes on to the second test, which
    // must agree as well.
    int32_t mask = CRawImageFileData::IsAcceptedMake(make.c_str(), model.c_str());
    return mask != 0 && CRawImageFileData::AcceptPartnerMake(mask, make.c_str(), model.c_str());
}

// Later assignments override earlier ones: the stream's own state, then the factory's lock for a
// file opened by path, then the platform image. For a file on disk fReadOnly thus tells whether it
// is locked, not how it was opened: an unlocked file opened for reading gives 0.
int32_t CRawImageFile::FinishOpen(int32_t result)
{
    fReadOnly = fStream != nullptr && fStream->IsReadOnly() ? 1 : 0;
    if (fCallerStream == 0 && gStreamFactory != nullptr)
        fReadOnly = gStreamFactory->IsLocked(fFileSpec) ? 1 : 0;
    // A platform image held in memory stays read-only, whatever the path says.
    if (fHasPlatformImage != 0)
        fReadOnly = 1;
    if (fImageFileDirectory != nullptr)
        GetGPS();
    return result;
}

int32_t CRawImageFile::Close()
{
    if (fImageFileDirectory != nullptr) {
        // A failed flush is logged but not returned; the directory is dropped all the same and its
        // unsaved changes are lost.
        if (!fFileSpec.IsReadOnlyAccess() && !fImageFileDirectory->Flush(false))
            DebugLog("Error! CRawImageFile::Close() the directory of %s could not be written",
                     fFileSpec.GetFullPath().c_str());
        fImageFileDirectory.reset();
        // The state changes only when a directory was open, so after a failed open a later Close
        // leaves values such as kOpenRejected readable.
        fOpenState = kOpenClosed;
    }
    if (fCallerStream == 0)
        fStream.reset();
    return 0;
}

bool CRawImageFile::CheckContents()
{
    // Only a positive answer is cached. A negative one is worked out again on each call, except
    // after a failed construction open.
    if (fContentsOK != 0)
        return true;
    if (fOpenFailed != 0)
        return false;
    fContentsOK = IsValid() ? 1 : 0;
    if (fContentsOK != 0)
        return true;
    if (fKind == kKindInMemory)
        return false;
    // When ReadAfterOpen calls this, the file is still open and the guard does nothing; at other
    // times it opens the file just for the two tests below.
    CTempOpen open(this, true);
    if (fImageFileDirectory != nullptr) {
        fContentsOK = fImageFileDirectory->FindTag(kThumbNailTag) != nullptr ||
                              fImageFileDirectory->FindTag(kThumbnailV3Tag) != nullptr
                          ? 1
                          : 0;
        // The raw-data tag must sit in the first directory. A file with sub-IFDs fails here
        // whatever its tags, and can pass only through IsValid above.
        if (fImageFileDirectory->FindTag(kRawDataTag) == nullptr || fImageFileDirectory->GetSubIFDListSize() > 0) {
            fContentsOK = 0;
            DebugLog("No raw data in %s", GetBaseName());
        }
    }
    return fContentsOK != 0;
}

void CRawImageFile::ReadAfterOpen()
{
    if (fImageFileDirectory != nullptr) {
        // This tag alone turns the object into a partner back, which then leads to
        // ReadPartnerBackHeader below.
        if (fImageFileDirectory->FindTag(kColorMatrix1Tag) != nullptr)
            fKind = kKindPartnerBack;
        fWidth = fImageFileDirectory->GetWidth();
        fHeight = fImageFileDirectory->GetHeight();
        if (fImageFileDirectory->GetPixelLayout() != kPixelNone)
            fPixelLayout = fImageFileDirectory->GetPixelLayout();
        ReadIPTCTags();
        ReadXMP();
        // The merge works on what the two reads before it stored, so it must follow both.
        MergeIPTCIntoXMP();
        ReadSourceInfo();
    } else {
        fPixelLayout = 1;
    }
    // The picture header is read from fStream, so this must come before the Close at the end.
    if (fKind == kKindPartnerBack)
        ReadPartnerBackHeader();
    if (fContentsOK == 0)
        CheckContents();
    Close();
}

// The picture header of a file of the partner firm's back gives the capture info, the date,
// the raw size and the rating. The rating goes into the object and its records only: reading
// a file never writes it.
void CRawImageFile::ReadPartnerBackHeader()
{
    if (fStream == nullptr)
        return;
    CKeltraPicture picture(fStream.get());
    if (!picture.ReadTiffHeader(false))
        return;
    const sPictureHeader& h = picture.GetHeader();
    if (fSourceInfo == nullptr)
        fSourceInfo = std::make_unique<CSourceInfo>();
    fSourceInfo->SetSourceType(CSourceInfo::kCameraRaw);
    fCaptureDate.Set(h.year, h.month, h.day, h.hour, h.minute, h.second, CDateTime::kNoGMTOffset);
    fSourceInfo->SetDateTime(fCaptureDate);
    auto info = std::make_unique<CRawCaptureInfo>(h, GetSensitivityGain());
    // The header's shutter time only fills a gap; a value the object can already give is not
    // replaced.
    if (info->GetShutterRational(false) != 0 && GetShutterRational() == 0)
        SetShutterRational(info->GetShutterRational(false));
    // The object and its source info each get a record of their own. The copy must be made before
    // info is moved away below.
    fRawCaptureInfo = std::make_shared<CRawCaptureInfo>(*info);
    fSourceInfo->SetRawCaptureInfo(std::move(info));
    // This comes after both records are in place, because SetRawSize sets the shot count to 1 only
    // when it finds them.
    SetRawSize(CXPoint(h.width, h.height));
    int32_t rating = 1;
    // Stored approval levels lie one above the rating: level 3 gives rating 2. At level 0 the
    // first letter of the file name decides, 'A' for 0 and 'C' for 2, and any other name gives 1.
    if (h.approvalLevel >= 1) {
        rating = h.approvalLevel - 1;
    } else {
        std::string name = fFileSpec.ActualName(true);
        if (!name.empty() && name[0] == 'A')
            rating = 0;
        else if (!name.empty() && name[0] == 'C')
            rating = 2;
    }
    fRating = rating;
    fSourceInfo->SetRating(rating);
    if (fRawIFDs != nullptr)
        fRawIFDs->SetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, rating + 1, kTypeLongTag);
    if (h.backType == 100 || h.backType == 67) {
        SetCCDType(int32_t(h.sensorType));
        SetCameraBodyCode(int32_t(h.cameraModelCode));
        SetBackModel(int32_t(h.backType));
    }
}

// ---------------------------------------------------------------------------------------
// CTempOpen

CRawImageFile::CTempOpen::CTempOpen(CRawImageFile* file, bool readOnly) : file_(file)
{
    if (file_ == nullptr) {
        failed_ = true;
        return;
    }
    // A file open for reading cannot serve a write, so it is closed and opened anew. The reverse
    // needs nothing: a read-only request uses a read-write open as it stands.
    if (file_->fImageFileDirectory != nullptr && file_->fFileSpec.IsReadOnlyAccess() && !readOnly) {
        file_->Close();
        reopened_ = true;
        DebugTrace("Reopen needed");
    }
    if (file_->fImageFileDirectory == nullptr) {
        if (file_->Open(readOnly) < 0)
            failed_ = true;
        // This is set even when Open failed; the destructor's Close then finds no directory to
        // flush.
        opened_ = true;
    }
}

// A guard that found the file open leaves it open, so an inner guard does not end the open of an
// outer one.
CRawImageFile::CTempOpen::~CTempOpen()
{
    if (file_ != nullptr && opened_ && !reopened_)
        file_->Close();
}

// ---------------------------------------------------------------------------------------
// Small operations

bool CRawImageFile::IsValid()
{
    if (fRawIFDs != nullptr && fRawIFDs->CheckContents(fKind != kKindInMemory))
        return true;
    // An image or movie of the platform opened from disk holds image data once the platform
    // read its size.
    if ((fKind == kKindPlatformImage || fKind == kKindPlatformMovie) && fRawWidth > 0 && fRawHeight > 0)
        return true;
    return fHasPlatformImage != 0 || fKind == kKindRawVideo;
}

bool CRawImageFile::IsForeignFormat() const
{
    return fKind == kKindPlatformImage || fKind == kKindPlatformMovie || fKind == kKindRawVideo ||
           (fKind == kKindInMemory && fHasPlatformImage != 0);
}

const char* CRawImageFile::GetFileName()
{
    fFileNameCache = fFileSpec.ActualName(true);
    return fFileNameCache.c_str();
}

const char* CRawImageFile::GetBaseName()
{
    fBaseNameCache = fFileSpec.ActualName(false);
    return fBaseNameCache.c_str();
}

std::string CRawImageFile::GetCacheName() const
{
    return fFileSpec.GetFrameKey(fFrameIndex);
}

void CRawImageFile::SetPreviewCacheListener(tPreviewCacheListener listener)
{
    std::lock_guard<std::mutex> lock(ListenerMutex());
    Listener() = std::move(listener);
}

bool CRawImageFile::EnsureScratchBuffer()
{
    if (fScratch == nullptr)
        fScratch = std::make_unique<uint8_t[]>(kScratchBytes);
    return true;
}

void CRawImageFile::SetFrameIndex(int32_t index)
{
    // Choosing the current frame again keeps its decoded buffers, which saves decoding it twice.
    if (index == fFrameIndex)
        return;
    fFrameIndex = index;
    fFrameBuffer.clear();
    fBufferedFrame = -1;
    fFrameBuffer2.clear();
    fFrameSize = CXPoint();
}

bool CRawImageFile::SetRawSize(const CXPoint& size)
{
    fSourceKind = kSourceCapture;
    // With a raw header the size goes there alone, and the object's own width and height stay as
    // they were.
    if (fRawIFDs != nullptr)
        return CRawImageFileData::SetRawSize(fRawIFDs.get(), size);
    // Negative sizes become 0 before the unsigned conversion, where -1 would turn into 4294967295.
    fWidth = uint32_t(std::max(size.x, 0));
    fHeight = uint32_t(std::max(size.y, 0));
    if (fSourceInfo != nullptr && fRawCaptureInfo != nullptr)
        fRawCaptureInfo->GetBufferInfo().SetShotCount(1);
    fRawWidth = fWidth;
    fRawHeight = fHeight;
    return true;
}

CFileSpec CRawImageFile::GetSidecarSpec(bool forReading) const
{
    CFileSpec spec = fFileSpec;
    // The ending is added to the whole name: "a.jpg" gets "a.jpg.lgrd", so files that differ only
    // in extension keep separate side files.
    spec.SetFullPath(fFileSpec.GetFullPath() + ".lgrd");
    if (forReading)
        spec.SetAccess(fFileSpec.GetAccess() == CFileSpec::kReadOnlyNoMap ? CFileSpec::kReadOnlyNoMap
                                                                           : CFileSpec::kReadOnly);
    else
        spec.SetAccess(CFileSpec::kReadWrite);
    // The copied specification still carries the image's codes; they are replaced so that they do
    // not apply to the side file.
    spec.SetCreator(0);
    spec.SetType(kSidecarType);
    return spec;
}

std::unique_ptr<CStream> CRawImageFile::GetSidecarStream(bool forReading)
{
    if (!IsForeignFormat() || gStreamFactory == nullptr)
        return nullptr;
    CFileSpec spec = GetSidecarSpec(forReading);
    return gStreamFactory->NewFileStream(spec);
}

int32_t CRawImageFile::ReloadMetadata()
{
    // One guard spans all the reads below, so they work on a single open of the file.
    CTempOpen open(this, true);
    ReadSettings();
    ReadIPTCTags();
    ReadXMP();
    MergeIPTCIntoXMP();
    ReadSourceInfo();
    fSourceKind = fSourceInfo != nullptr ? fSourceInfo->GetSourceType() : kSourceCapture;
    if (fKind == kKindRawVideo && (fRawDescription == nullptr || fRawCaptureInfo == nullptr))
        CreateRawDescription();
    return 0;
}

int32_t CRawImageFile::ReadHeaderOnly()
{
    if (fImageFileDirectory != nullptr || fStream != nullptr || fRawIFDs != nullptr)
        return 0;
    if (gStreamFactory == nullptr)
        return 0;
    // The request is made on a copy, so the access and creator in the object's own specification
    // stay unchanged.
    CFileSpec spec = fFileSpec;
    spec.SetAccess(CFileSpec::kReadOnly);
    spec.SetCreator(CStreamFactory::kMemoryMappedRequest);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (stream == nullptr) {
        DebugLog("Error! CRawImageFile::ReadHeaderOnly() no stream for %s", fFileSpec.GetFullPath().c_str());
        return 0;
    }
    auto header = std::make_unique<CRawTiffHeader>();
    stream->SetPosition(0);
    if (!header->ReadHeader(*stream, false, false)) {
        DebugLog("Error! CRawImageFile::ReadHeaderOnly() no raw header in %s", fFileSpec.GetFullPath().c_str());
        return 0;
    }
    header->SetFileSize(ClampedFileSize(*stream));
    // The header is taken over only after it was read in full, so a failure leaves fRawIFDs null
    // and a later call can try again. The local stream ends with this method and the object stays
    // closed.
    fRawIFDs = std::move(header);
    return 1;
}

void CRawImageFile::KeepOpen()
{
    // The guard lives in a member instead of a scope, so the file stays open after the return
    // until the guard is reset. An object that already has a directory is left as it is.
    if (fKeepOpen == nullptr && fImageFileDirectory == nullptr)
        fKeepOpen = std::make_unique<CTempOpen>(this, false);
}

CStream* CRawImageFile::NewStripWriteStream(uint32_t index)
{
    // Open is called directly, without a CTempOpen, whose destructor would close the file under
    // the returned stream. The directory is tested too, because Open also gives 0 for kinds that
    // have none.
    if (Open(false) != kOpenOK || fImageFileDirectory == nullptr)
        return nullptr;
    return fImageFileDirectory->GetStripWriteStream(fImageFileDirectory->GetStripByteCount(index), index);
}

// ---------------------------------------------------------------------------------------
// Virtual operations of this class

bool CRawImageFile::HasPlatformImageSource()
{
    return false;
}

void CRawImageFile::ReadDone()
{
    // The listener is copied under the lock and called outside it, so it may itself call
    // SetPreviewCacheListener without locking the mutex twice. The pending flag is cleared after
    // the call.
    tPreviewCacheListener listener;
    {
        std::lock_guard<std::mutex> lock(ListenerMutex());
        listener = Listener();
    }
    if (listener)
        listener(GetCacheName());
    fReadPending = 0;
}

std::string CRawImageFile::GetLensModel()
{
    return std::string();
}

bool CRawImageFile::GetAsShotTemperatureTint(int32_t* temperature, int32_t* tint)
{
    if (temperature != nullptr)
        *temperature = 0;
    if (tint != nullptr)
        *tint = 0;
    return false;
}

std::string CRawImageFile::NewGUID()
{
    return gStreamFactory != nullptr ? gStreamFactory->NewUUIDString() : std::string();
}

bool CRawImageFile::IsImageAvailable()
{
    return true;
}

ResultCode CRawImageFile::ExportImage(const CFileSpec&)
{
    return 0;
}

ResultCode CRawImageFile::NotSupported()
{
    return kVarERROR;
}

CGPSHelper* CRawImageFile::GetGPS()
{
    if (fGPSRead != 0)
        return fGPS.get();
    // Files on disk are opened for the lookup once; the lookup is marked done first, so the
    // open's own call returns at once and a file without a GPS directory is searched once.
    const bool onDisk = !IsForeignFormat() && fKind != kKindInMemory;
    // This return leaves the lookup unmarked, so a later call can still search once a directory is
    // there.
    if (fImageFileDirectory == nullptr && !onDisk)
        return nullptr;
    fGPSRead = 1;
    CTempOpen open(this, true);
    if (fImageFileDirectory == nullptr)
        return nullptr;
    if (CImageFileDirectory* gps = fImageFileDirectory->FindSubDirectory(CGPSHelper::kGPSDirectoryTag)) {
        // The values are copied into a helper of their own: the directory goes with the
        // next Close, and the helper must not point into it.
        CGPSHelper reader(gps);
        fGPS = std::make_unique<CGPSHelper>(nullptr);
        fGPS->SetLatitude(reader.GetLatitude());
        fGPS->SetLongitude(reader.GetLongitude());
        fGPS->SetAltitude(reader.GetAltitude());
        if (reader.IsTimeValid())
            fGPS->SetTime(reader.GetHours(), reader.GetMinutes(), reader.GetSeconds());
    }
    return fGPS.get();
}
