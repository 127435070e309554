/*
 * Runs queued save tasks that turn camera source files into TIFF, PSD, JPEG or DNG outputs, and
 * keeps the file browser, the setting history and the export jobs in step with them. RunTask finds
 * the work item of the running client, and RunSave picks a writer from the extension and the
 * item's flags. TIFF files, PSD layers and JPEGs go through SaveTIFF, which renders with
 * GenerateImage and ProcessTiles, then writes rows and metadata. The server owns one correction
 * and one description for the render in progress, so fRenderMutex stays held until that TIFF is
 * complete. fSpanMutex guards the progress span and the camera calibration.
 */
#include "capture/TaskServerSaveFrom3f.h"

#include "capture/CaptureFlow.h"
#include "capture/DirectRows.h"
#include "capture/ExportJob.h"
#include "capture/NativeExport.h"
#include "capture/PSDWriter.h"
#include "capture/PreviewRotation.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/RotationCrop.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/TimeLine.h"
#include "core/image/BufferedImage.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageData.h"
#include "processing/core/LineHandler.h"
#include "processing/lens/Resize.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// Rounds half away from zero.
int32_t HalfAway(double value)
{
    return int32_t(std::lround(value));
}

// The extension of the last path component (3 to 5 characters), lower-cased; empty without.
std::string OutputExtension(const CFileSpec& spec)
{
    // Looking at the file name alone keeps a dot in a folder name from being taken for the start
    // of an extension.
    const std::string name = std::filesystem::path(spec.GetFullPath()).filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string extension = name.substr(dot + 1);
    // "photo.tiff" gives "tiff", while "photo.x" and "photo.backup" count as having no extension
    // and so match none of the format tests.
    if (extension.size() < 3 || extension.size() > 5)
        return {};
    // The lambda takes an unsigned char because std::tolower is undefined for negative char
    // values, which non-ASCII names can hold.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

bool IsJPEGExtension(const std::string& extension)
{
    return extension == "jpg" || extension == "jpeg";
}

// A render copies nothing but this: the work item of the client being run.
CTaskContextSaveFrom3f* ItemOf(CTask* client)
{
    // The dynamic_cast gives null for a context of another type, so a null result covers both a
    // missing client and a client that carries no save item.
    return client != nullptr ? dynamic_cast<CTaskContextSaveFrom3f*>(client->GetContext()) : nullptr;
}

}  // namespace

// Returns null instead of throwing when memory is short, and leaves the samples uninitialised.
// GenerateImage relies on the first by testing the pointer, and makes up for the second by
// zero-filling.
std::unique_ptr<uint16_t[]> NewRenderBuffer(size_t samples)
{
    std::unique_ptr<uint16_t[]> buffer(new (std::nothrow) uint16_t[samples]);
    // A save's render is hundreds of megabytes, touched once by the render and freed after
    // the write: on huge pages both its first touch and its release take one page operation
    // per 2 MiB instead of per 4 KiB (the release of a 600 MB render on small pages costs
    // about as much as writing a third of it).
    if (buffer != nullptr && samples * sizeof(uint16_t) >= CLargeBuffer::kMappedThreshold)
        AdviseHugePages(buffer.get(), samples * sizeof(uint16_t));
    return buffer;
}

// ---- thumbnails ------------------------------------------------------------------------------

int32_t ThumbnailFactor(int32_t width, int32_t height)
{
    // Finds the smallest whole divisor that brings both sides to 100 pixels or fewer. The division
    // truncates, so 201 by 100 needs a factor of just 2 (201 / 2 = 100), and 6000 by 4000 needs
    // 60.
    if (width <= 100 && height <= 100)
        return 1;
    int32_t f = 2;
    while (width / f > 100 || height / f > 100)
        ++f;
    return f;
}

// Averages each factor by factor block of RGB pixels into one. Columns and rows that don't fill a
// whole block are dropped: a width of 201 at factor 2 gives 100 pixels and ignores the last
// column. Null input, a factor below 1 or an image smaller than one block gives an empty vector
// and a size of 0 by 0.
std::vector<uint8_t> DownsampleBox(const uint8_t* rgb, int32_t width, int32_t height, int32_t factor,
                                   int32_t& outWidth, int32_t& outHeight)
{
    outWidth = outHeight = 0;
    if (rgb == nullptr || factor < 1 || width < factor || height < factor)
        return {};
    const int32_t w = width / factor;
    const int32_t h = height / factor;
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 3);
    // The sums are 32-bit: 255 times the area fits up to a factor of 4104, far above what
    // ThumbnailFactor gives for ordinary image sizes.
    const uint32_t area = uint32_t(factor) * uint32_t(factor);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint32_t sums[3] = {0, 0, 0};
            for (int32_t j = 0; j < factor; ++j) {
                // The row offset is computed in size_t, and a block's rows are a full source width
                // apart, not a block width.
                const uint8_t* p = rgb + (size_t(y) * factor + j) * size_t(width) * 3 + size_t(x) * factor * 3;
                for (int32_t i = 0; i < factor; ++i, p += 3) {
                    sums[0] += p[0];
                    sums[1] += p[1];
                    sums[2] += p[2];
                }
            }
            uint8_t* o = out.data() + (size_t(y) * w + x) * 3;
            for (int c = 0; c < 3; ++c)
                o[c] = uint8_t(sums[c] / area);
        }
    }
    outWidth = w;
    outHeight = h;
    return out;
}

// ---- construction ----------------------------------------------------------------------------

CTaskServerSaveFrom3f::CTaskServerSaveFrom3f(std::unique_ptr<CImageDataMacNG> renderData, CCaptureFlow* flow,
                                             void* cameraImage, std::unique_ptr<CXMutex> progressMutex,
                                             CTaskManager* cropTaskManager, int32_t flag,
                                             std::unique_ptr<CNativeExport> nativeExport)
    : CTaskServer(kKind, kName),
      fRenderData(std::move(renderData)),
      fFlow(flow),
      fCropTaskManager(cropTaskManager != nullptr ? cropTaskManager : flow != nullptr ? flow->GetTaskManager() : nullptr),
      fCameraImageRef(cameraImage),
      fOwnCorrection(std::make_unique<CImageCorrection>()),
      fOwnDescription(std::make_unique<CImageDescription>()),
      fProgressMutex(std::move(progressMutex)),
      fNativeExport(std::move(nativeExport))
{
    (void)flag;
    // A missing render data object is replaced by a default one, so the methods below use
    // fRenderData without testing it.
    if (fRenderData == nullptr)
        fRenderData = std::make_unique<CImageDataMacNG>();
    // The render data keeps working on the server's own correction and description. AdoptSetting
    // later fills these two with the values of each setting to be rendered, so the item's setting
    // isn't used directly by the tiles.
    fRenderData->SetCurrentCorrection(fOwnCorrection.get());
    fRenderData->SetCurrentDescription(fOwnDescription.get());
    // The render data takes ownership of the progress object and the server keeps a plain pointer
    // to it. fProgress is therefore valid just as long as fRenderData holds that object.
    auto progress = std::make_unique<CProgressBackground>(this);
    fProgress = progress.get();
    fRenderData->SetProgress(std::move(progress));
}

CTaskServerSaveFrom3f::~CTaskServerSaveFrom3f()
{
    // The worker reads every member below: it ends before any of them goes.
    StopThread();
}

void CTaskServerSaveFrom3f::SetCameraCalibration(std::span<const uint8_t> calibration, const std::string& serial)
{
    // Calibration and serial number change together under the lock, because RunDNG compares the
    // serial and copies the bytes as one step. A reader must not see the new serial with the old
    // bytes.
    std::lock_guard<std::mutex> lock(fSpanMutex);
    fCameraCalibration.assign(calibration.begin(), calibration.end());
    fCalibrationSerial = serial;
}

// A null group clears the status line by sending an empty text.
void CTaskServerSaveFrom3f::SetStatus(const char* group, int index)
{
    SendStatusText(group != nullptr ? GetLocalizedText(group, index) : std::string());
}

// The item of the client being run takes precedence; the one passed in counts just when no save
// client is running.
CTaskContextSaveFrom3f* CTaskServerSaveFrom3f::CurrentItem(CTaskContextSaveFrom3f* given) const
{
    CTaskContextSaveFrom3f* current = ItemOf(GetCurrentClient());
    return current != nullptr ? current : given;
}

bool CTaskServerSaveFrom3f::IsPlatformAllowed(const CTaskContextSaveFrom3f* item, int32_t frame) const
{
    // Needs both a flow and a native export object, and then either an item marked as a platform
    // image or a video frame number. An ordinary still save, with frame -1, gets false.
    return fFlow != nullptr && fNativeExport != nullptr && ((item != nullptr && item->fPlatformImage) || frame >= 0);
}

// Missing raw data is reported through facts.hasRawData rather than through the return value, so
// callers test both. The size is read for still images (a negative frame) and becomes 0 by 0 when
// the file can't tell it; GenerateImage then falls back to its default size.
bool CTaskServerSaveFrom3f::InspectSource(CRawImageFile& file, int32_t frame, sSourceFacts& facts)
{
    uint64_t offset = 0, length = 0;
    facts.hasRawData = !file.IsOpenFailed() && file.GetRawDataPosition(offset, length) && length > 0;
    facts.sourceKind = file.GetSourceKind();
    facts.description = file.GetRawDescription();
    if (frame < 0 && !file.GetImageSize(facts.width, facts.height))
        facts.width = facts.height = 0;
    return true;
}

double CTaskServerSaveFrom3f::FreeSpace(const CFileSpec& destination)
{
    // Without a stream factory the free space counts as zero bytes.
    return gStreamFactory != nullptr ? gStreamFactory->GetFreeSpace(destination) : 0.0;
}

// ---- the run ---------------------------------------------------------------------------------

void CTaskServerSaveFrom3f::RunTask()
{
    CTaskContextSaveFrom3f* item = ItemOf(GetCurrentClient());
    // A client without a save item still gets a reply, reported as cancelled, so that the task
    // ends instead of staying open.
    if (item == nullptr) {
        DebugLog("Error! CTaskServerSaveFrom3f::RunTask() - catch context is NULL");
        SetStatus("TaskMessage", 3);
        SendDone(ResultCode(int32_t(kResultCancelled)));
        return;
    }
    RunSave(*item);
}

// Carries one item from its sources to the reply: prepare the sources, write the output, remove
// temporaries, put the finished file in place, then report. The writers return a result code and
// leave the cleanup of the destination to this method, which is why each path, including an
// exception, has to come back here before SendDone.
int16_t CTaskServerSaveFrom3f::RunSave(CTaskContextSaveFrom3f& item)
{
    CThumbnailHandler* browser = fFlow != nullptr ? fFlow->GetThumbnailHandler() : nullptr;
    // Whether a failure leaves a partial file at the destination itself: only when the stream
    // was opened on it rather than on a temporary file beside it.
    const bool streamOnDestination = item.fStream != nullptr && item.fTemporaryDestination.GetFullPath().empty();
    int16_t r = 0;

    // The browser may hand back another file to read in place of a source, and this has to be
    // settled before any writer asks for GetSource. A failure is kept in r and not reset by a
    // later source that succeeds, so one bad source stops the whole save.
    if (browser != nullptr) {
        for (int32_t i = 0; i < item.GetSourceCount(); ++i) {
            CFileSpec replacement;
            std::shared_ptr<CImageSetting> setting = size_t(i) < item.fSettings.size() ? item.fSettings[size_t(i)] : nullptr;
            const int32_t prepared = browser->PrepareSourceForSave(item.GetSource(i), setting, fProgress, &replacement);
            if (prepared != 0)
                r = int16_t(prepared);
            else if (!replacement.GetFullPath().empty())
                item.ReplaceSource(i, replacement, true);
        }
    }

    const CFileSpec destination = item.GetFileSpec();
    fProgress->Start(1000, std::string());
    fProgress->SetSubRange(0, 1);
    // The destination stays registered as being written until the matching RemoveWritingFile,
    // which sits after the catch so that a thrown error can't leave the entry behind.
    if (browser != nullptr)
        browser->AddWritingFile(destination);
    const std::string extension = OutputExtension(destination);
    // Outputs written through the work item's stream; the others write the destination
    // themselves (DNG, preview copies, movies).
    bool intoStream = true;

    try {
        // Each branch asks for r == 0, so a failure while preparing the sources skips all writers
        // and goes straight to the cleanup. The order of the tests matters: PSD comes before the
        // fast preview, and the fast preview before DNG, video and JPEG.
        if (r == 0 && item.GetSourceCount() < 1) {
            DebugLog("Error! CTaskServerSaveFrom3f::RunTask() no source for %s", destination.GetFullPath().c_str());
            r = kResultNoSource;
        } else if (r == 0 && extension == "psd") {
            r = RunPSD(item);
        } else if (r == 0) {
            const CFileSpec source = item.GetSource(0);
            if (item.fFastPreview) {
                // The preview is written straight to the destination path. Clearing intoStream
                // makes the cleanup remove the unused temporary file instead of renaming it over
                // the finished output.
                intoStream = false;
                SetStatus("TaskMessage", 2);
                if (!item.fPlatformImage) {
                    r = fFlow != nullptr ? fFlow->WritePreviewFile(source, destination, IsJPEGExtension(extension),
                                                                   item.fQuality)
                                         : kResultNoConverter;
                } else if (browser != nullptr) {
                    if (std::shared_ptr<CRawImageFile> file = browser->GetRawImageFile(source, false)) {
                        DebugLog("RunTask ExportFastPreview (%08X) %s", uint32_t(kVarERROR), source.GetFullPath().c_str());
                        r = kResultNoConverter;
                    }
                }
                SendStatusText(std::string());
            } else if (extension == "dng") {
                // WriteAsDNG gets the destination's file spec and not the item's stream, so the
                // temporary file must not replace the result.
                intoStream = false;
                r = RunDNG(item);
            } else if (CRawImageFile::IsRawVideoName(source)) {
                intoStream = false;
                r = RunVideo(item);
            } else if (IsJPEGExtension(extension) && !item.fPlatformImage) {
                r = RunJPEG(item);
            } else {
                // Any other extension is written as a TIFF, and so is a .jpg name when the item is
                // marked as a platform image. Frame -1 stands for a still image, and true asks for
                // the XMP packet.
                r = SaveTIFF(source, item.fSettings.empty() ? nullptr : item.fSettings[0], item.fStream.get(),
                             destination, -1, item.fSourceRawFile, true, nullptr);
            }
        }
    } catch (const std::exception& error) {
        // Any standard exception ends as a cancelled save. It is caught here so that the cleanup
        // below and the reply still take place.
        DebugLog("CTaskServerSaveFrom3f::RunTask() - catch %s (%s)",
                 item.GetSourceCount() > 0 ? item.GetSource(0).GetFullPath().c_str() : "context is NULL", error.what());
        r = kResultCancelled;
    }

    if (browser != nullptr)
        browser->RemoveWritingFile(destination);
    {
        // With the end of the span at zero, ProgressChanged returns early, so late progress calls
        // no longer touch the file of this save.
        std::lock_guard<std::mutex> lock(fSpanMutex);
        fProgressStart = fProgressEnd = 0;
    }

    // Temporary sources are deleted after success and failure alike, and not before the writers
    // are through with them.
    for (int32_t i = 0; i < item.GetSourceCount(); ++i) {
        if (item.IsTemporarySource(i) && gStreamFactory != nullptr)
            gStreamFactory->DeleteFile(item.GetSource(i));
    }

    // The output is completed (renamed over the destination) or dropped before the reply, so
    // that whoever hears of the end finds the destination as reported.
    const std::string temporary = item.fTemporaryDestination.GetFullPath();
    // The stream has to be closed before the rename, or buffered data could reach the file after
    // it was put in place. An item that keeps its stream gets a flush instead, which leaves the
    // stream usable for its holder.
    if (!item.fKeepStream)
        item.ReleaseStream();
    else if (item.fStream != nullptr)
        item.fStream->Flush();
    if (!temporary.empty()) {
        // The rename needs both a good result and an output that went through the stream. In the
        // other cases the temporary file is partial or unused and is removed.
        if (r == 0 && intoStream) {
            // mkstemp made the file readable by its owner alone; an output is an ordinary file.
            chmod(temporary.c_str(), 0644);
            // On POSIX systems rename replaces an existing destination in one step, so a reader
            // sees either the old file or the complete new one. This relies on the temporary file
            // being on the same file system.
            if (std::rename(temporary.c_str(), destination.GetFullPath().c_str()) != 0) {
                DebugLog("Error! CTaskServerSaveFrom3f::RunTask() %s cannot replace %s: %s", temporary.c_str(),
                         destination.GetFullPath().c_str(), std::strerror(errno));
                std::remove(temporary.c_str());
                r = kResultNoConverter;
            }
        } else {
            std::remove(temporary.c_str());
        }
        // Clearing the path keeps later code, such as ClientTaskRemoved, from acting on a name
        // that no longer belongs to this save.
        item.fTemporaryDestination = CFileSpec();
    } else if (r != 0 && streamOnDestination && gStreamFactory != nullptr) {
        // The stream was opened on the destination itself, so a failed save has left a partial
        // file there. The flag was taken at the start because ReleaseStream has run by now.
        gStreamFactory->DeleteFile(destination);
    }

    // This chooses the status text alone; the code sent to the client is r itself.
    switch (r) {
    case 0:
        break;
    case kResultCancelled:
        SetStatus("TaskMessage", 3);
        break;
    case kResultNoDiskSpace:
        SetStatus("Alert", 2);
        break;
    default:
        SetStatus("TaskMessage", 6);
        break;
    }
    SendDone(ResultCode(int32_t(r)));
    return r;
}

// Renders each source into a temporary TIFF and hands that to the PSD writer as one layer. The
// layer loop stops at the first failure and falls through to the removal of the temporary files.
int16_t CTaskServerSaveFrom3f::RunPSD(CTaskContextSaveFrom3f& item)
{
    if (item.fStream == nullptr) {
        DebugLog("Error! CTaskServerSaveFrom3f::RunTask() no stream for %s", item.GetFileSpec().GetFullPath().c_str());
        return kResultNoMemory;
    }
    if (gStreamFactory == nullptr) {
        DebugLog("Error! CTaskServerSaveFrom3f::RunTask() no stream factory for the layers of %s",
                 item.GetFileSpec().GetFullPath().c_str());
        return kResultNoMemory;
    }
    if (item.fPlatformImage) {
        DebugLog("Error! CTaskServerSaveFrom3f::RunTask() PSD layers of platform images are not supported (%s)",
                 item.GetFileSpec().GetFullPath().c_str());
        return kResultUnsupported;
    }
    int16_t r = 0;
    // The stream is emptied first so that a shorter PSD doesn't end with bytes of earlier content.
    item.fStream->SetPosition(0);
    item.fStream->SetSize(0);
    CPSDWriter writer(item.fStream.get(), fRenderData.get(), item.fSources);
    std::vector<std::unique_ptr<CStream>> layers;
    const int32_t n = item.GetSourceCount();
    for (int32_t i = 0; i < n && r == 0; ++i) {
        CFileSpec temporary(CFileSpec::kTempIncPath, false);
        temporary.SetAccess(CFileSpec::kReadWrite);
        std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(temporary);
        if (stream == nullptr) {
            DebugLog("Error! CTaskServerSaveFrom3f::RunTask() no temporary file for layer %d", i);
            r = kResultNoMemory;
            break;
        }
        // The name is taken from the opened stream, not from the spec that was passed in, since
        // the spec merely asked for a temporary file. SaveTIFF uses it for the disk space test.
        const CFileSpec layerSpec = stream->GetFileSpec();
        CStream* layer = stream.get();
        // The streams stay open in this vector until the loop is over. Moving the unique_ptr
        // doesn't move the stream, so the plain pointer in layer remains valid.
        layers.push_back(std::move(stream));
        // Each layer gets an equal share of the progress, half for its render and half for adding
        // it. With two layers, the second renders from 0.5 to 0.75 and is added from 0.75 to 1.
        fProgress->SetSubRange(double(i) / n, (i + 0.5) / n);
        const std::shared_ptr<CImageSetting> setting = size_t(i) < item.fSettings.size() ? item.fSettings[size_t(i)] : nullptr;
        // The layer TIFF is written without XMP; the packet goes into the PSD once, from the first
        // source. No file is passed, so the render opens the source itself.
        r = SaveTIFF(item.GetSource(i), setting, layer, layerSpec, -1, nullptr, false, nullptr);
        if (r != 0)
            break;
        // The first source alone supplies EXIF and XMP for the whole document, whatever the other
        // layers come from.
        if (i == 0) {
            std::shared_ptr<CRawImageFile> file = item.fSourceRawFile;
            if (file == nullptr)
                file = std::make_shared<CRawImageFile>(item.GetSource(0), false);
            if (file != nullptr && !file->IsOpenFailed()) {
                int32_t width = 100, height = 100;
                if (!file->GetImageSize(width, height))
                    width = height = 100;
                // The EXIF block is built in a fixed buffer of 5000 bytes. If building it throws,
                // the PSD is written without EXIF and the save goes on, with the XMP still set
                // afterwards.
                std::vector<uint8_t> exif(5000, 0);
                try {
                    CStreamDirectMemory memory(exif.data(), exif.size());
                    CImageFileDirectory directory(&memory, false, false);
                    file->UpdateExif(&directory, width, height);
                    file->CopyGPSTo(&directory);
                    if (directory.Flush(false)) {
                        // The end of data reported by the directory is capped at the buffer size,
                        // so SetEXIF is not told to read past it.
                        const uint64_t used = std::min<uint64_t>(directory.GetEndOfData(), exif.size());
                        writer.SetEXIF(exif.data(), size_t(used));
                    }
                } catch (const std::exception& error) {
                    DebugLog("Warning! CTaskServerSaveFrom3f::RunTask() the EXIF of %s does not fit: %s",
                             item.GetSource(0).GetFullPath().c_str(), error.what());
                }
                writer.SetXMP(file->GetXMPPacket(true));
            }
        }
        // SaveTIFF leaves the stream wherever the metadata ended, and the writer has to read the
        // layer from its start.
        layer->SetPosition(0);
        fProgress->SetSubRange((i + 0.5) / n, double(i + 1) / n);
        const int32_t added = writer.AddImage(layer, fProgress);
        if (added != 0) {
            DebugLog("Error! CTaskServerSaveFrom3f::RunTask() layer %d of %s was refused (%d)", i,
                     item.GetFileSpec().GetFullPath().c_str(), added);
            // The writer has its own code for a cancel. It is translated so that RunSave shows the
            // cancel message instead of the general failure text.
            r = added == CPSDWriter::kCancelled ? kResultCancelled : int16_t(added);
        }
    }
    // Runs after success and failure. The spec is copied before the stream is closed, since the
    // name is needed for the deletion and the stream that knew it is gone by then.
    for (std::unique_ptr<CStream>& layer : layers) {
        const CFileSpec spec = layer->GetFileSpec();
        layer.reset();
        gStreamFactory->DeleteFile(spec);
    }
    return r;
}

// Opens the source on its own and lets it write the DNG at the destination, without a render. A
// source without raw data ends as kResultNoRawData.
int16_t CTaskServerSaveFrom3f::RunDNG(CTaskContextSaveFrom3f& item)
{
    SetStatus("TaskMessage", 4);
    int16_t r = 0;
    CRawImageFile file(item.GetSource(0), false);
    sSourceFacts facts;
    if (!InspectSource(file, -1, facts) || !facts.hasRawData) {
        r = kResultNoRawData;
    } else {
        // The connected camera's calibration belongs to its own captures only.
        std::vector<uint8_t> calibration;
        {
            // The bytes are copied under the lock, so the long write below neither holds up
            // SetCameraCalibration nor sees a change halfway. Without a stored serial, or with a
            // different one, the calibration stays empty.
            std::lock_guard<std::mutex> lock(fSpanMutex);
            if (!fCameraCalibration.empty() && !fCalibrationSerial.empty() &&
                file.GetSerialNumber() == fCalibrationSerial)
                calibration = fCameraCalibration;
        }
        r = int16_t(file.WriteAsDNG(item.GetFileSpec(), fProgress, calibration));
    }
    SendStatusText(std::string());
    return r;
}

// Each debug key overrides its own half of the range. Otherwise a start of 10 and an end of 19
// give 10 frames from 10. A start of -5 and an end of 4 give first 0 but still count 10. With no
// end index stored, the count keeps the default of sFrameRange.
CTaskServerSaveFrom3f::sFrameRange CTaskServerSaveFrom3f::VideoFrameRange(const CImageCorrection& correction)
{
    sFrameRange range;
    range.first = IsDebugKeySet("rawVideoFrameStart") ? int32_t(GetDebugValue("rawVideoFrameStart"))
                                                      : std::max(correction.FrameStartIndex, 0);
    if (IsDebugKeySet("rawVideoFrameCount")) {
        range.count = int32_t(GetDebugValue("rawVideoFrameCount"));
    } else if (correction.FrameEndIndex >= 0) {
        // From the stored start, also when that is negative; an end before the start is none.
        const int64_t difference = int64_t(correction.FrameEndIndex) - correction.FrameStartIndex;
        // An end just before the start gives a difference of -1 and so a count of 0. The sum is
        // done in 64 bits and capped, because a large end with a negative start would overflow 32
        // bits.
        range.count = difference < -1 ? 0 : int32_t(std::min<int64_t>(difference + 1, INT32_MAX));
    }
    return range;
}

int16_t CTaskServerSaveFrom3f::RunVideo(CTaskContextSaveFrom3f& item)
{
    {
        // A span with a nonzero end is what makes ProgressChanged pass progress on, here for the
        // video file itself.
        std::lock_guard<std::mutex> lock(fSpanMutex);
        fProgressStart = 0;
        fProgressEnd = 1;
        fProgressFile = item.GetSource(0);
    }
    const int32_t format = item.fOutputPreset.fOutputFormat;
    if (format < 1000 || format > 1006)
        return 0;
    sFrameRange range;
    if (!item.fSettings.empty() && item.fSettings[0] != nullptr && item.fSettings[0]->GetCorrection() != nullptr)
        range = VideoFrameRange(*item.fSettings[0]->GetCorrection());
    // Formats 1000 to 1006 end here with kResultUnsupported; the range worked out above serves the
    // log message.
    DebugLog("Error! CTaskServerSaveFrom3f::RunTask() the movie export of %s (format %d, %d frames from %d) is not "
             "available",
             item.GetSource(0).GetFullPath().c_str(), format, range.count, range.first);
    return kResultUnsupported;
}

// Renders to a temporary TIFF first and then converts that file, so the JPEG takes the same path
// through SaveTIFF as a TIFF save. The temporary TIFF is deleted whether or not the render and the
// conversion succeed.
int16_t CTaskServerSaveFrom3f::RunJPEG(CTaskContextSaveFrom3f& item)
{
    const std::shared_ptr<CImageSetting> setting = item.fSettings.empty() ? nullptr : item.fSettings[0];
    if (setting != nullptr) {
        // WriteTIFFImageData writes sixteen-bit rows for mode 1 and converts colours for modes
        // above 1; mode 0 avoids both for the intermediate TIFF. The change is made in the item's
        // own setting, so it remains visible to whatever uses that setting after the save.
        if (CImageCorrection* c = setting->GetCorrection(); c != nullptr && (c->GetMode() == 1 || c->GetMode() == 4))
            c->SetMode(0);
    }
    if (gStreamFactory == nullptr)
        return kResultNoMemory;
    CFileSpec temporary(CFileSpec::kTempIncPath, false);
    temporary.SetAccess(CFileSpec::kReadWrite);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(temporary);
    if (stream == nullptr) {
        DebugLog("Error! CTaskServerSaveFrom3f::RunTask() no temporary TIFF for %s", item.GetFileSpec().GetFullPath().c_str());
        return kResultNoMemory;
    }
    const CFileSpec tiff = stream->GetFileSpec();
    // The pixels go to the temporary stream, but the destination passed along is the final one.
    // The disk space test in GenerateImage thus looks at the volume of the JPEG, not at that of
    // the temporary TIFF.
    int16_t r = SaveTIFF(item.GetSource(0), setting, stream.get(), item.GetFileSpec(), -1, item.fSourceRawFile, true,
                         nullptr);
    // Closing the stream puts the complete TIFF on disk before the converter opens it by name.
    stream.reset();
    if (r == 0) {
        SetStatus("TaskMessage", 5);
        // The JPEG goes where the stream was made (the temporary file beside the destination,
        // renamed once complete), else to the destination.
        const bool besides = !item.fTemporaryDestination.GetFullPath().empty();
        const CFileSpec target = besides ? item.fTemporaryDestination : item.GetFileSpec();
        // The item's stream may be open on the very file the converter is about to write, so it is
        // released first. The target was worked out beforehand from the item's paths.
        item.ReleaseStream();
        // The flow's converter is preferred, and the callback serves a server that runs without a
        // flow.
        if (fFlow != nullptr)
            r = fFlow->ConvertToJPEG(tiff, target, item.fQuality, false);
        else if (fJPEGConverter != nullptr)
            r = fJPEGConverter(tiff, target, item.fQuality, false);
        else
            r = kResultNoConverter;
    }
    gStreamFactory->DeleteFile(tiff);
    SendStatusText(std::string());
    return r;
}

// ---- rendering -------------------------------------------------------------------------------

int16_t CTaskServerSaveFrom3f::GenerateImage(CTimeLine* timeline, const CFileSpec& source,
                                             std::shared_ptr<CImageSetting> setting, CStream* stream,
                                             const CFileSpec& destination, int32_t frame,
                                             std::shared_ptr<CRawImageFile> file, CTaskContextSaveFrom3f* item,
                                             int32_t threads, int32_t& width, int32_t& height,
                                             std::unique_ptr<uint16_t[]>& buffer)
{
    // SaveTIFF already holds this lock when it calls here, which is why the mutex is recursive. A
    // direct caller gets the same protection for the duration of the render.
    std::lock_guard<std::recursive_mutex> renderLock(fRenderMutex);
    // The outputs are cleared before the first test, so each early return leaves a null buffer and
    // a size of 0 by 0.
    buffer.reset();
    width = height = 0;
    CTaskContextSaveFrom3f* work = CurrentItem(item);
    const bool platformAllowed = IsPlatformAllowed(work, frame);
    // A render without a stream is accepted just where platform rendering is allowed; otherwise
    // there would be nowhere to put the result.
    if (stream == nullptr && !platformAllowed)
        return kResultNoSource;
    if (frame >= 0) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() frame %d of %s: raw video frames are not rendered",
                 frame, source.GetFullPath().c_str());
        return kResultUnsupported;
    }
    if (work != nullptr && work->fPlatformImage) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() %s: platform renders are not available",
                 source.GetFullPath().c_str());
        return kResultPlatformRender;
    }
    // A file that the caller has already opened is reused, otherwise the source is opened here.
    if (file == nullptr)
        file = std::make_shared<CRawImageFile>(source, false);
    sSourceFacts facts;
    if (!InspectSource(*file, frame, facts) || !facts.hasRawData) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() %s holds no raw data", source.GetFullPath().c_str());
        return kResultNoSource;
    }
    // AdoptSetting draws on both the correction and the description, so a setting that lacks
    // either is refused before the server's own pair is touched.
    if (setting == nullptr || setting->GetCorrection() == nullptr || setting->GetDescription() == nullptr) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() no setting for %s", source.GetFullPath().c_str());
        return kResultNoSource;
    }

    // The server's correction and description take the setting's values. They serve one
    // generation at a time: a second caller (a video export thread) waits for the render lock.
    fRenderData->AdoptSetting(setting.get());
    CImageCorrection& c = *fOwnCorrection;
    CImageDescription& d = *fOwnDescription;

    int32_t outWidth = facts.width > 0 ? facts.width : 100;
    int32_t outHeight = facts.height > 0 ? facts.height : 100;
    // The full image size is kept apart, because outWidth and outHeight shrink to the crop further
    // down while the bounds test for the crop needs the whole image.
    const int32_t imageWidth = outWidth;
    const int32_t imageHeight = outHeight;

    // The estimate uses the uncropped size, since the crop isn't known yet, so a small crop can be
    // refused on a nearly full disk. An empty destination path skips the test.
    const double estimate = double(fRenderData->EstimateOutputBytes(outWidth, outHeight));
    if (!destination.GetFullPath().empty() && estimate > FreeSpace(destination) - kDiskReserve) {
        DebugLog("NoDiskSpace or invalid Directory specification %s", destination.GetFullPath().c_str());
        return kResultNoDiskSpace;
    }
    // Only camera captures are rendered here; anything else would give an empty output.
    if (facts.sourceKind != 1) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() %s is not a camera capture (source kind %d)",
                 source.GetFullPath().c_str(), facts.sourceKind);
        return kResultUnsupported;
    }
    {
        // Publishes the current span and file for ProgressChanged, which can be called while the
        // render runs and reads them under the same lock.
        std::lock_guard<std::mutex> lock(fSpanMutex);
        fProgressStart = fProgress->GetSubRangeStart();
        fProgressEnd = fProgress->GetSubRangeEnd();
        fProgressFile = file->GetFileSpec();
    }

    // Geometry: the relative crop (mirrored with the image) in output pixels.
    tRelativeRect relative = d.RelativeCrop;
    // The tiles are rendered unmirrored and the rows are flipped at the end, so the crop has to be
    // flipped beforehand. A crop from 0.1 to 0.4 becomes 0.6 to 0.9, and lands on the wanted part
    // once the rows are turned round.
    if (d.GetMirror())
        relative = tRelativeRect(1 - relative.right, relative.top, 1 - relative.left, relative.bottom);
    const bool keystone = c.ApplyKeystone && sKeystoneParams(&c, &d, 55.0).IsActive();
    if (keystone) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() %s: keystone renders are not available",
                 source.GetFullPath().c_str());
        return kResultUnsupported;
    }
    // With KeyCropOutside set, the crop may reach past the image and is left as it is. Otherwise a
    // crop of practically no width or height becomes the whole image, and the rest is limited to
    // the range 0 to 1.
    if (!c.KeyCropOutside) {
        if (relative.right - relative.left < 0.00001 || relative.bottom - relative.top < 0.00001)
            relative = tRelativeRect(0, 0, 1, 1);
        relative.left = std::clamp(relative.left, 0.0, 1.0);
        relative.right = std::clamp(relative.right, 0.0, 1.0);
        relative.top = std::clamp(relative.top, 0.0, 1.0);
        relative.bottom = std::clamp(relative.bottom, 0.0, 1.0);
    }
    const CTemplateRect<int> pixel = RelativeToPixelRect(outWidth, outHeight, relative, false, d.Rotation);
    CXRect crop(pixel.left, pixel.top, pixel.right, pixel.bottom);
    // A rotation of up to 0.01 degrees counts as none and is rendered upright.
    if (std::fabs(d.Rotation) > 0.01) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() %s: rotated renders (%.3f degrees) are not available",
                 source.GetFullPath().c_str(), d.Rotation);
        return kResultUnsupported;
    }
    // From here on the output has the size of the crop, and crop keeps its position within the
    // full image.
    if (!crop.IsEmpty()) {
        outWidth = crop.GetWidth();
        outHeight = crop.GetHeight();
    }
    if (c.ApplyEV && (c.HighlightRecovery > 0 || c.ShadowFill != 0 || c.Clarity != 0)) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() %s: highlight recovery, shadow fill and clarity "
                 "renders are not available",
                 source.GetFullPath().c_str());
        return kResultUnsupported;
    }

    // The factors are widened before multiplying: 30000 by 30000 pixels make 2.7 billion samples,
    // more than a 32-bit int holds.
    const size_t samples = size_t(outWidth) * size_t(outHeight) * 3;
    buffer = NewRenderBuffer(samples);
    if (buffer == nullptr || outWidth <= 0 || outHeight <= 0) {
        buffer.reset();
        DebugLog("CTaskServerSaveFrom3f::GenerateImage - tempProcessBuffer, Out of memory");
        return kResultNoMemory;
    }
    // The buffer comes uninitialised, and a crop that reaches beyond the image leaves margins no
    // tile writes to. Zeroing makes those margins black.
    std::fill_n(buffer.get(), samples, uint16_t(0));
    SetStatus("TaskMessage", 0);
    SetStatus("TaskMessage", 1);

    // The render parameters: the fields every render of a file shares, then the save's own.
    sProcessParams p;
    FillProcessParams(facts.description, &p, file.get(), &c, &d, nullptr);
    // The crop is given in pixels of the full image. ProcessTiles takes its tiles from this
    // rectangle and treats its corner as the origin of the output.
    p.fCrop = crop;
    p.fNoiseValue = d.GetZoom();
    p.fFrameIndex = frame;
    if (timeline != nullptr)
        timeline->AddStep("ProcessImageStart");
    // The tiles read the server's correction: its curve tables are built once, here.
    c.CalculateCurveLUTs();

    // The image works directly on the buffer's memory, so what the tiles write through it is what
    // the caller receives. The buffer must stay in place until the render is over.
    CBufferedImage image(uint32_t(outWidth), uint32_t(outHeight), 3, 0, buffer.get(), false);
    // A crop reaching beyond the image renders its inside part into the matching view.
    CXRect inside(std::max(crop.left, 0), std::max(crop.top, 0), std::min(crop.right, imageWidth),
                  std::min(crop.bottom, imageHeight));
    ResultCode rendered = kVarOK;
    if (inside.IsEmpty()) {
        rendered = kVarERROR;
    } else if (inside.left == crop.left && inside.top == crop.top && inside.right == crop.right &&
               inside.bottom == crop.bottom) {
        rendered = ProcessTiles(facts.description, file, p, image, fProgress, threads);
    } else {
        // The view is placed relative to the crop's corner. With an image 800 pixels wide and a
        // crop from -20 to 1000, the output is 1020 wide, columns 0 to 800 are rendered, and they
        // land in output columns 20 to 820.
        std::unique_ptr<CBufferedImage> view = image.CopyRect(
            CXRect(inside.left - crop.left, inside.top - crop.top, inside.right - crop.left, inside.bottom - crop.top),
            false);
        // The parameters have to name the smaller rectangle as well, because ProcessTiles
        // subtracts its corner to find each tile's place in the view.
        p.fCrop = inside;
        rendered = view != nullptr ? ProcessTiles(facts.description, file, p, *view, fProgress, threads) : kVarERROR;
    }
    if (timeline != nullptr)
        timeline->AddStep("ProcessImageEnd");
    if (rendered != kVarOK) {
        DebugLog("Error! CTaskServerSaveFrom3f::GenerateImage() the render of %s failed (%08X)",
                 source.GetFullPath().c_str(), uint32_t(rendered));
        // A half-rendered buffer isn't handed out, so the caller sees a null buffer together with
        // the error.
        buffer.reset();
        // The chain's codes are ResultCodes whose low half may well be 1, the cancel: a
        // failed render is reported as such.
        return fProgress->IsCancelled() ? kResultCancelled : kResultRenderFailed;
    }
    // Swaps whole pixels of three samples from both ends of the row towards the middle, so the
    // channel order stays as it was and the middle pixel of an odd width stays put.
    if (d.GetMirror()) {
        for (int32_t y = 0; y < outHeight; ++y) {
            uint16_t* row = buffer.get() + size_t(y) * outWidth * 3;
            for (int32_t a = 0, b = outWidth - 1; a < b; ++a, --b)
                std::swap_ranges(row + size_t(a) * 3, row + size_t(a) * 3 + 3, row + size_t(b) * 3);
        }
    }
    // The size is set on success alone, matching the zeros given at the start for the failure
    // paths.
    width = outWidth;
    height = outHeight;
    return 0;
}

// Splits the crop into tiles, bundles them into groups and renders the groups in parallel, the
// first on the calling thread and each other one on a thread of its own. The output must have the
// size of params.fCrop. The groups hold pointers to params and to the server's correction, so the
// method joins the threads before it returns.
ResultCode CTaskServerSaveFrom3f::ProcessTiles(std::shared_ptr<sRawDescription> description,
                                               std::shared_ptr<CRawImageFile> file, const sProcessParams& params,
                                               CBufferedImage& output, CProgress* progress, int32_t threads)
{
    if (progress != nullptr) {
        const double start = progress->GetSubRangeStart();
        // The tiles get the first tenth of the span given by the caller: a span of 0 to 0.5
        // becomes 0 to 0.05. The remainder is left for the steps that follow.
        progress->SetSubRange(start, start + (progress->GetSubRangeEnd() - start) * 0.1);
    }
    const CXRect rect = params.fCrop;
    const bool noSmp = IsDebugKeySet("NoSmp");
    // NoSmp wins over Smp, and both win over the caller's number. A number of zero or less asks
    // for the task manager's count, or the hardware's if there is no manager.
    if (noSmp)
        threads = 1;
    else if (IsDebugKeySet("Smp"))
        threads = int16_t(GetDebugValue("Smp"));
    else if (threads <= 0)
        threads = fCropTaskManager != nullptr ? fCropTaskManager->GetThreadCount()
                                              : int32_t(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown, and a debug value may be
    // anything, so at least one thread is assured.
    threads = std::max(1, threads);
    // Sources with more than three components have their tiles split on multiples of 4 instead of
    // 2.
    const int32_t alignment = description != nullptr && description->componentCount > 3 ? 4 : 2;
    const std::vector<CXRect> tiles = SplitIntoTiles(rect, threads, noSmp ? 1 : 4, alignment);
    if (IsDebugKeySet("LogSmp"))
        DebugLog("Running on %d cores / %d tiles", threads, int32_t(tiles.size()));
    // Without this return, groups.front() below would be called on an empty vector, which is
    // undefined.
    if (tiles.empty())
        return kVarERROR;

    CCameraImage* cameraImage = nullptr;
    CCaptureFlowServices* services = nullptr;
    if (fFlow != nullptr) {
        services = fFlow->GetRenderServices();
        cameraImage = services->GetCameraImage();
    }
    // Matches the tiles per thread requested from SplitIntoTiles, so the two figures should change
    // together. Ten tiles, for instance, make groups of 4, 4 and 2.
    const size_t perGroup = noSmp ? 1 : 4;
    std::vector<std::shared_ptr<CTaskProcessCrop>> groups;
    for (size_t first = 0; first < tiles.size(); first += perGroup) {
        std::vector<CXRect> groupTiles(tiles.begin() + first, tiles.begin() + std::min(tiles.size(), first + perGroup));
        std::vector<std::unique_ptr<CBufferedImage>> images;
        // The tiles are in full-image coordinates and the output starts at the corner of the crop.
        // With a crop starting at column 1000, a tile at column 1200 is written from output column
        // 200.
        for (const CXRect& tile : groupTiles)
            images.push_back(output.CopyRect(
                CXRect(tile.left - rect.left, tile.top - rect.top, tile.right - rect.left, tile.bottom - rect.top),
                false));
        groups.push_back(std::make_shared<CTaskProcessCrop>(std::move(groupTiles), std::move(images), cameraImage,
                                                            description, file, &params, fOwnCorrection.get(),
                                                            fRenderData->GetColorManager(), services,
                                                            int32_t(groups.size()), fTileRenderer));
    }
    std::vector<std::thread> workers;
    // Starts at 1 because group 0 runs on the calling thread. Each lambda holds a shared_ptr of
    // its own, which keeps the task alive while its thread runs.
    for (size_t k = 1; k < groups.size(); ++k)
        workers.emplace_back([task = groups[k]] { task->Run(); });
    // Progress is reported by the first group alone and stands for the whole render, so the other
    // threads don't touch the progress object through this relay.
    CTaskQueues relay(progress);
    relay.SetTotal(1000);
    groups.front()->Render(progress != nullptr ? &relay : nullptr);
    // All threads are joined before any result is read: a result isn't final until its thread has
    // ended, and an early return would destroy joinable threads, which terminates the program.
    for (std::thread& worker : workers)
        worker.join();
    // If several groups failed, the result of the earliest one in tile order is returned.
    for (const std::shared_ptr<CTaskProcessCrop>& group : groups) {
        if (group->GetRenderResult() != kVarOK)
            return group->GetRenderResult();
    }
    return kVarOK;
}

// ---- TIFF output -----------------------------------------------------------------------------

int16_t CTaskServerSaveFrom3f::SaveTIFF(const CFileSpec& source, std::shared_ptr<CImageSetting> setting,
                                        CStream* stream, const CFileSpec& destination, int32_t frame,
                                        std::shared_ptr<CRawImageFile> file, bool metadata,
                                        CTaskContextSaveFrom3f* item)
{
    // Held from the render through the metadata. The row writer reads mode, zoom and conversion
    // from the server's correction and description, which another render would overwrite.
    std::lock_guard<std::recursive_mutex> renderLock(fRenderMutex);
    CTimeLine timeline;
    timeline.Start();
    const bool timed = IsDebugKeySet("exportTimer");
    // Each exit below goes through this helper, so with exportTimer set the timeline is logged for
    // failed saves too.
    auto done = [&](int16_t result) {
        if (timed) {
            timeline.Stop();
            DebugLog("SaveTIFF timeline. %s. File %s", timeline.Report().c_str(), source.GetFullPath().c_str());
        }
        return result;
    };
    int32_t width = 0, height = 0;
    std::unique_ptr<uint16_t[]> buffer;
    const int16_t generated =
        GenerateImage(&timeline, source, setting, stream, destination, frame, file, item, 0, width, height, buffer);
    if (generated != 0)
        return done(generated);
    if (buffer == nullptr)
        return done(0);
    // A cancel that arrives after the render is honoured here, before any pixels are written.
    if (fProgress->IsCancelled())
        return done(kResultCancelled);
    if (stream == nullptr)
        return done(kResultNoMemory);
    timeline.AddStep("TiffStart");
    SetStatus("TaskMessage", 2);
    const bool platformAllowed = IsPlatformAllowed(CurrentItem(item), frame);
    // The buffer is moved into the call and freed when it ends, so the large render is gone before
    // the metadata is read and written.
    const int16_t written = WriteTIFFImageData(std::move(buffer), stream, width, height, platformAllowed);
    if (written != 0)
        return done(written);
    // Comes after the pixels because the metadata is added to the directory of a TIFF that already
    // exists. It has no result code: a failure there is logged and the save still counts as done.
    WriteTIFFMetadata(source, file, stream, platformAllowed, width, height, metadata);
    SendStatusText(std::string());
    timeline.AddStep("TiffEnd");
    return done(0);
}

// Writes the header and then the rows in one of two ways. Colour conversion or a change of size
// goes line by line through a line handler; otherwise the whole buffer goes out in one DirectRows
// call. The settings come from the server's current correction, so the caller must hold the render
// lock and have rendered with that same setting.
int16_t CTaskServerSaveFrom3f::WriteTIFFImageData(std::unique_ptr<uint16_t[]> buffer, CStream* stream, int32_t width,
                                                  int32_t height, bool platformAllowed)
{
    CImageCorrection* c = fRenderData->GetCurrentCorrection();
    CImageDescription* d = fRenderData->GetCurrentDescription();
    if (buffer == nullptr || stream == nullptr || c == nullptr || width <= 0 || height <= 0) {
        DebugLog("Error! CTaskServerSaveFrom3f::WriteTIFFImageData() no pixels, stream or correction");
        return kResultNoMemory;
    }
    const double zoom = d != nullptr ? d->GetZoom() : 100.0;
    // Zoom is a percentage and halves round up: 6000 pixels at 50 become 3000, and 4001 become
    // 2001. A very small zoom can round to 0, which is refused next.
    const int32_t outWidth = HalfAway(width * zoom / 100.0);
    const int32_t outHeight = HalfAway(height * zoom / 100.0);
    if (outWidth <= 0 || outHeight <= 0) {
        DebugLog("CTaskServerSaveFrom3f::WriteTIFFImageData() : outWidth=%d", outWidth);
        return kResultUnsupported;
    }
    // The header carries the zoomed size and comes first, since the rows follow it in the stream.
    if (!fRenderData->WriteTIFFHeader(stream, outWidth, outHeight))
        return kResultNoMemory;
    const uint32_t mode = c->GetMode();
    const bool converting = mode > 1 || platformAllowed;
    CColorManager* manager = fRenderData->GetColorManager();

    if (converting || outWidth != width || outHeight != height) {
        std::unique_ptr<CLineHandler> handler = fRenderData->NewLineHandler(stream, uint32_t(outWidth));
        // The input is left unshifted in one case: mode 0 or 1, no platform image, and GetConvert
        // set. The resizer below is given exactly the opposite of this flag, so the two conditions
        // must be kept in step.
        handler->fShiftInput = !(mode <= 1 && !platformAllowed && c->GetConvert());
        handler->fConvertColor = converting;
        const size_t rowSamples = size_t(width) * 3;
        int32_t failed = 0;
        if (outWidth == width && outHeight == height) {
            for (int32_t y = 0; y < height && failed == 0; ++y)
                failed = handler->PutLine(buffer.get() + size_t(y) * rowSamples);
        } else {
            CResize resize(uint32_t(width), uint32_t(height), uint32_t(outWidth), uint32_t(outHeight),
                           mode <= 1 && !platformAllowed ? c->GetConvert() : false);
            std::vector<uint16_t> row(size_t(outWidth) * 3);
            int32_t in = 0;
            // A call may neither take nor give a line while the resizer steps through its
            // window at the bottom edge; more calls than this mean it has stopped.
            uint64_t calls = 4 * (uint64_t(height) + uint64_t(outHeight)) + 16;
            // The loop counts finished output rows, because input and output lines don't pair up:
            // shrinking takes several inputs per output and enlarging gives several outputs per
            // input. For 4000 rows reduced to 2000 the call limit is 4 * 6000 + 16 = 24016.
            for (int32_t out = 0; out < outHeight && failed == 0;) {
                bool consumed = false, produced = false;
                resize.ProcessLine(buffer.get() + size_t(in) * rowSamples, row.data(), consumed, produced);
                if (produced) {
                    failed = handler->PutLine(row.data());
                    ++out;
                }
                // The index stops at the last row, so the resizer is fed that row again at the
                // bottom edge and the pointer doesn't run past the buffer.
                if (consumed && in < height - 1)
                    ++in;
                if (--calls == 0) {
                    DebugLog("Error! CTaskServerSaveFrom3f::WriteTIFFImageData() the resizer stopped at row %d of %d",
                             out, outHeight);
                    // A negative value ends the loop and is reported below like a failed row
                    // write.
                    failed = -1;
                }
            }
        }
        // The handler is finished before the failure is examined, so this happens on both
        // outcomes.
        handler->Finish();
        if (failed != 0) {
            DebugLog("Error! CTaskServerSaveFrom3f::WriteTIFFImageData() the rows could not be written");
            return kResultNoMemory;
        }
        return 0;
    }

    // Reaching this point means mode 0 or 1, no platform image and an unchanged size, so the
    // samples can go out in one block without a line handler.
    const size_t n = size_t(width) * size_t(height) * 3;
    const bool shift = !c->GetConvert() || (manager != nullptr && manager->fConvert != 0 && platformAllowed);
    DirectRows::sFormat format;
    format.shift = shift;
    format.sixteen = mode == 1;
    // On a little-endian machine the bytes are swapped when GetSwap is true, on a big-endian one
    // when it is false. Rows that aren't sixteen-bit ask for no swap.
    format.swap = format.sixteen && stream->GetSwap() == (std::endian::native == std::endian::little);
    const int32_t result = DirectRows::Write(buffer.get(), n, format, stream);
    if (result != 0) {
        DebugLog("Error! CTaskServerSaveFrom3f::WriteTIFFImageData() %zu samples could not be written", n);
        return kResultNoMemory;
    }
    return 0;
}

// Adds EXIF, GPS, IPTC and, on request, XMP to the TIFF just written to the stream. A source that
// can't be opened leaves the file with its pixels and basic header.
void CTaskServerSaveFrom3f::WriteTIFFMetadata(const CFileSpec& source, std::shared_ptr<CRawImageFile> file,
                                              CStream* stream, bool platformAllowed, int32_t width, int32_t height,
                                              bool xmp)
{
    if (stream == nullptr)
        return;
    // For platform images the browser's file replaces the one passed in, and without a browser
    // there is no metadata to add.
    if (platformAllowed) {
        CThumbnailHandler* browser = fFlow != nullptr ? fFlow->GetThumbnailHandler() : nullptr;
        file = browser != nullptr ? browser->GetRawImageFile(source, false) : nullptr;
    } else if (file == nullptr) {
        file = std::make_shared<CRawImageFile>(source, false);
    }
    if (file == nullptr || file->IsOpenFailed())
        return;
    file->ReloadMetadata();
    // The row writer left the stream at the end of the pixels; the directory has to work from the
    // beginning of the TIFF.
    stream->SetPosition(0);
    CImageFileDirectory directory(stream, true, true);
    // EXIF is updated for camera captures alone, source kind 1, the same kind GenerateImage
    // accepts. GPS and IPTC are copied for other kinds too.
    if (file->GetSourceKind() == 1)
        file->UpdateExif(&directory, width, height);
    file->CopyGPSTo(&directory);
    file->ReadIPTCTags();
    // A source without IPTC tags adds nothing, so no empty IPTC entry is written.
    if (CIPTCHandler* iptc = file->GetIPTCHandler(); iptc != nullptr && iptc->GetTagCount() > 0)
        iptc->WriteToDirectory(&directory);
    if (xmp)
        file->WriteXMPToDirectory(&directory, true);
    if (!directory.FlushAll())
        DebugLog("Error! CTaskServerSaveFrom3f::WriteTIFFMetadata() the metadata of %s could not be written",
                 source.GetFullPath().c_str());
}

// ---- bookkeeping -----------------------------------------------------------------------------

void CTaskServerSaveFrom3f::ClientTaskAdded(CTask* client, bool addedAsFinished)
{
    // Gives a newly added task its small preview and marks the source in the browser. The pixels
    // come from the item's rendered preview if there is one, else from the preview stored in the
    // source; without either, the task simply has no picture.
    CTaskContextSaveFrom3f* w = ItemOf(client);
    if (w == nullptr)
        return;
    CThumbnailHandler* browser = fFlow != nullptr ? fFlow->GetThumbnailHandler() : nullptr;
    std::vector<uint8_t> rgb;
    int32_t width = 0, height = 0;
    bool keepUncropped = false;
    if (w->fPreviewBuffer != nullptr && w->fPreviewWidth > 0 && w->fPreviewHeight > 0) {
        width = w->fPreviewWidth;
        height = w->fPreviewHeight;
        const size_t n = size_t(width) * size_t(height) * 3;
        rgb.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t s = w->fPreviewBuffer[i];
            rgb[i] = s > 49151 ? 255 : uint8_t(s >> 6);
        }
        keepUncropped = w->fExportCrop;
    } else if (w->GetSourceCount() > 0) {
        std::shared_ptr<CRawImageFile> file = w->fSourceRawFile;
        if (file == nullptr && !w->fPlatformImage)
            file = std::make_shared<CRawImageFile>(w->GetSource(0), false);
        else if (file == nullptr && browser != nullptr)
            file = browser->GetRawImageFile(w->GetSource(0), true);
        if (file == nullptr) {
            DebugLog("CTaskServerSaveFrom3f::ClientTaskAdded(): GetRawImageFile() returned NULL index=%d", -1);
        } else if (!w->fPlatformImage && !file->IsOpenFailed()) {
            // A preview from such a file keeps its full area: the description's crop is left out
            // when the thumbnail is cut below.
            keepUncropped = file->HasUserCrop() && file->GetKind() != 0;
            int32_t w0 = 0, h0 = 0;
            // The first call passes no buffer and asks for the size; the second fills a buffer of
            // that size. If the second fails, the vector is cleared so that no thumbnail is made
            // from blank pixels.
            if (file->ReadPreviewRGB(nullptr, 0, w0, h0) && w0 > 0 && h0 > 0) {
                rgb.resize(size_t(w0) * size_t(h0) * 3);
                if (file->ReadPreviewRGB(rgb.data(), rgb.size(), w0, h0)) {
                    width = w0;
                    height = h0;
                } else {
                    rgb.clear();
                }
            }
        }
    }
    if (!rgb.empty()) {
        const CImageDescription* d =
            !w->fSettings.empty() && w->fSettings[0] != nullptr ? w->fSettings[0]->GetDescription() : nullptr;
        if (d != nullptr) {
            // The crop follows the same rules as in GenerateImage: practically no width or height
            // means the whole picture, and the edges are limited to the range 0 to 1.
            tRelativeRect crop = keepUncropped ? tRelativeRect(0, 0, 1, 1) : d->RelativeCrop;
            if (crop.right - crop.left < 0.00001 || crop.bottom - crop.top < 0.00001)
                crop = tRelativeRect(0, 0, 1, 1);
            crop.left = std::clamp(crop.left, 0.0, 1.0);
            crop.right = std::clamp(crop.right, 0.0, 1.0);
            crop.top = std::clamp(crop.top, 0.0, 1.0);
            crop.bottom = std::clamp(crop.bottom, 0.0, 1.0);
            // The picture is turned before it is cropped, and its new size is used for the crop.
            // If the rotation returns nothing, the upright picture is kept.
            if (std::fabs(d->Rotation) > 0.01) {
                int32_t rw = 0, rh = 0;
                std::vector<uint8_t> turned = RotateRGB(rgb.data(), width, height, rw, rh, d->Rotation);
                if (!turned.empty()) {
                    rgb = std::move(turned);
                    width = rw;
                    height = rh;
                }
            }
            if (!IsDebugKeySet("debugRotation")) {
                int32_t cw = width, ch = height;
                // The cropped pixels stay in the same buffer, so width and height must be updated
                // with them or the rows would be read at the wrong stride.
                CropRGB(rgb.data(), width, height, crop, cw, ch);
                width = cw;
                height = ch;
            }
        }
        int32_t tw = 0, th = 0;
        // A preview of 1600 by 1200 gets factor 16 and becomes 100 by 75.
        const std::vector<uint8_t> thumbnail = DownsampleBox(rgb.data(), width, height, ThumbnailFactor(width, height), tw, th);
        if (!thumbnail.empty())
            client->SetPreview(int16_t(tw), int16_t(th), thumbnail.data());
    }
    // A task added as already finished leaves the file's progress alone. For the others,
    // FinishTask or ClientTaskRemoved replaces this value with -1.
    if (!addedAsFinished && browser != nullptr && w->GetSourceCount() > 0)
        browser->SetFileProgress(w->GetSource(0), -2);
}

// Records the history entry ahead of the run for fast previews and DNG outputs; the remaining
// formats get theirs in FinishTask. It returns 0 on each path, so a missing setting or flow
// doesn't stop the save.
int16_t CTaskServerSaveFrom3f::PrepareTask(CTask* client)
{
    CTaskContextSaveFrom3f* w = ItemOf(client);
    if (w == nullptr || fFlow == nullptr || !w->fRecordHistory || w->GetSourceCount() < 1 || w->IsTemporarySource(0) ||
        w->fSettings.empty() || w->fSettings[0] == nullptr)
        return 0;
    if (w->fFastPreview || OutputExtension(w->GetFileSpec()) == "dng") {
        CImageSetting& setting = *w->fSettings[0];
        setting.SetName(std::filesystem::path(w->GetFileSpec().GetFullPath()).filename().string());
        setting.SetHistoryKind(w->fHistoryKind);
        fFlow->AddSettingToFile(w->GetSource(0), setting, true, nullptr);
        // Cleared so that FinishTask doesn't add the same entry a second time.
        w->fRecordHistory = false;
    }
    return 0;
}

void CTaskServerSaveFrom3f::ProgressChanged(float)
{
    double end = 0;
    CFileSpec file;
    {
        // The span and file are copied under the lock and used after it is released, so the
        // browser and the callback aren't called with the lock held.
        std::lock_guard<std::mutex> lock(fSpanMutex);
        end = fProgressEnd;
        file = fProgressFile;
    }
    // An end of zero means that no save has published its span, as before the first run and after
    // RunSave's cleanup.
    if (end <= 0)
        return;
    CTask* client = GetCurrentClient();
    const double p = client != nullptr ? client->GetProgress() : 0.0;
    CThumbnailHandler* browser = fFlow != nullptr ? fFlow->GetThumbnailHandler() : nullptr;
    // The browser gets whole percent, so 0.426 is passed as 43. The callback is used when there is
    // no browser and gets the fraction itself.
    if (browser != nullptr)
        browser->SetFileProgress(file, HalfAway(p * 100));
    else if (fProgressCallback)
        fProgressCallback(p);
}

// Closes the books on a task that has run, in an order that matters: history and thumbnails first,
// then the completion callback, the browser's batch, the export job, and last the release of the
// item's settings.
void CTaskServerSaveFrom3f::FinishTask(CTask* client)
{
    CTaskContextSaveFrom3f* w = ItemOf(client);
    if (w == nullptr)
        return;
    const bool finished = client->GetState() == CTask::kFinished;
    const CFileSpec d = w->GetFileSpec();
    CThumbnailHandler* browser = fFlow != nullptr ? fFlow->GetThumbnailHandler() : nullptr;
    if (finished) {
        for (int32_t i = 0; i < w->GetSourceCount(); ++i) {
            // Temporary sources were deleted by RunSave, so there is no file left to receive a
            // history entry or a new thumbnail.
            if (w->IsTemporarySource(i))
                continue;
            if (w->fRecordHistory && !w->fSettings.empty() && w->fSettings[0] != nullptr && fFlow != nullptr) {
                CImageSetting& setting = *w->fSettings[0];
                setting.SetName(std::filesystem::path(d.GetFullPath()).filename().string());
                setting.SetHistoryKind(w->fHistoryKind);
                // The preview borrows the item's buffer and lives on the stack, so it is meant for
                // the duration of this call.
                CCaptureFlow::sRenderedPreview preview{w->fPreviewBuffer.get(), w->fPreviewWidth, w->fPreviewHeight};
                fFlow->AddSettingToFile(w->GetSource(i), setting, true, w->fPreviewBuffer ? &preview : nullptr);
            } else if (browser != nullptr) {
                browser->UpdateThumbnail(w->GetSource(i), true, true, -1);
            }
        }
    } else if (browser != nullptr) {
        for (int32_t i = 0; i < w->GetSourceCount(); ++i)
            browser->UpdateThumbnail(w->GetSource(i), true, true, -1);
    }
    // The callback runs while the item still has its settings and before the export job may be
    // handed on.
    if (w->fCompletion)
        w->fCompletion(*w, finished ? kVarOK : kVarERROR);
    if (browser != nullptr) {
        for (int32_t i = 0; i < w->GetSourceCount(); ++i)
            browser->SetFileProgress(w->GetSource(i), -1);
        const CFileSpec shown = browser->GetShownFolder();
        // The output counts as arriving when its parent folder is the one shown in the browser.
        // The entry is set around ExportBatchItemDone, so it exists just while that call runs.
        const bool arriving = !shown.GetFullPath().empty() &&
                              std::filesystem::path(d.GetFullPath()).parent_path() == std::filesystem::path(shown.GetFullPath());
        if (arriving)
            browser->AddArrivingFile(d);
        browser->ExportBatchItemDone(w->fSources, d, w->fBatchKey, finished);
        if (arriving)
            browser->RemoveArrivingFile(d);
    }
    if (CExportJob* job = w->fExportJob) {
        // Failed outputs are marked as done too, otherwise one failure would keep the job from
        // completing. fFailedJobs remembers the failure until the job's last output has ended.
        job->MarkDone(d);
        if (!finished)
            fFailedJobs.insert(job);
        if (job->IsComplete()) {
            if (job->fDeleteSources != 0) {
                // The raw files go only when every output of the job was written and the user
                // agrees.
                const bool failed = fFailedJobs.count(job) != 0;
                // After a failure the question isn't asked at all, and without a question callback
                // the answer counts as no. In both cases fDeleteSources is reset and the sources
                // stay.
                const bool agreed =
                    !failed && fDeleteQuestion && fDeleteQuestion("Quelvane export job completed - delete associated 3f files?");
                if (!agreed)
                    job->fDeleteSources = 0;
            }
            // The entry is removed before the job is handed to the browser. The set is keyed by
            // address, and a later job at the same address would otherwise count as failed from
            // the start.
            fFailedJobs.erase(job);
            if (browser != nullptr)
                browser->FinishExportJob(job);
        }
    }
    // Comes last, since the history entry and the callback above still read the settings.
    w->ClearSettings();
}

// Cleans up for a task that is taken out of the queue while still waiting. In any other state
// RunSave and FinishTask look after the files and the browser.
void CTaskServerSaveFrom3f::ClientTaskRemoved(CTask* client)
{
    CTaskContextSaveFrom3f* w = ItemOf(client);
    if (w == nullptr || client->GetState() != CTask::kWaiting)
        return;
    // Worked out before ReleaseStream, because the stream pointer is needed to tell that the
    // destination was opened directly.
    const bool streamOnDestination = w->fStream != nullptr && w->fTemporaryDestination.GetFullPath().empty();
    w->ReleaseStream();
    // A task that never ran made nothing at the destination: only the file its stream wrote goes.
    if (!w->fTemporaryDestination.GetFullPath().empty())
        std::remove(w->fTemporaryDestination.GetFullPath().c_str());
    else if (streamOnDestination && gStreamFactory != nullptr)
        gStreamFactory->DeleteFile(w->GetFileSpec());
    CThumbnailHandler* browser = fFlow != nullptr ? fFlow->GetThumbnailHandler() : nullptr;
    if (browser != nullptr) {
        // The batch is told that this output ended without success, so that it doesn't go on
        // waiting for it.
        browser->ExportBatchItemDone(w->fSources, w->GetFileSpec(), w->fBatchKey, false);
        if (w->GetSourceCount() > 0)
            browser->SetFileProgress(w->GetSource(0), -1);
    }
}

// Applies a user action to the outputs of the chosen tasks: 1 opens them in an application and 2
// reveals them. Tasks that aren't finished, or that carry no save item, are passed over, and with
// nothing left the flow isn't called.
void CTaskServerSaveFrom3f::HandleClientTasks(const std::vector<std::shared_ptr<CTask>>& clients, int action)
{
    if ((action != 1 && action != 2) || fFlow == nullptr)
        return;
    std::vector<CFileSpec> files;
    for (const std::shared_ptr<CTask>& client : clients) {
        if (client != nullptr && client->GetState() == CTask::kFinished) {
            if (CTaskContextSaveFrom3f* w = ItemOf(client.get()))
                files.push_back(w->GetFileSpec());
        }
    }
    if (files.empty())
        return;
    if (action == 1)
        fFlow->OpenWithApplication(files);
    else
        fFlow->RevealFiles(files);
}
