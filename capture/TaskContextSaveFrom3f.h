#pragma once
// CTaskContextSaveFrom3f: the work item of the save-from-raw server (context kind 4): one
// output file, the source file or files it is made from with one setting each, where the
// output goes and how. The browser's export batch builds one per output and queues it; from
// then on the task owns it. The server reads it on its worker thread and, for its
// bookkeeping, on the main thread.
//
// fSettings, fSources and fGivenSources always have the same length and index order: the
// constructor puts the first source in all three, AddSource appends to all three. A source
// of fSources may be replaced by a temporary raw copy (ReplaceSource), which the server
// deletes after the run; fGivenSources keeps the names the creator gave.

#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Stream.h"
#include "core/foundation/Task.h"
#include "core/records/OutputPreset.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CExportJob;
class CImageSetting;
class CRawImageFile;

class CTaskContextSaveFrom3f : public CTaskContext {
public:
    static constexpr int32_t kContextKind = 4;
    using Completion = std::function<void(CTaskContextSaveFrom3f& item, ResultCode result)>;

    /// `stream` may be null; the work item owns it from now on. `exportJob` may be null and
    /// is not owned.
    CTaskContextSaveFrom3f(const CFileSpec& source, const CFileSpec& destination, std::unique_ptr<CStream> stream,
                           std::shared_ptr<CImageSetting> setting, bool exportCrop, bool fastPreview,
                           bool creatorFlag, bool recordHistory, bool preferenceFlag, CExportJob* exportJob,
                           int32_t historyKind, int32_t batchKey);
    ~CTaskContextSaveFrom3f() override;

    /// Appends one source with its setting.
    void AddSource(const CFileSpec& source, std::shared_ptr<CImageSetting> setting);
    int32_t GetSourceCount() const { return static_cast<int32_t>(fSources.size()); }
    /// A copy of source i as rendered; an empty spec when i is out of range.
    CFileSpec GetSource(int32_t i) const;
    /// Source i takes the file specification and its temporary mark; nothing for an index out of range.
    void ReplaceSource(int32_t i, const CFileSpec& source, bool temporary);
    /// Whether source i was replaced by a temporary copy; false when never recorded.
    bool IsTemporarySource(int32_t i) const;
    CFileSpec GetFileSpec() const { return fDestination; }
    /// Closes and drops the destination stream.
    void ReleaseStream() { fStream.reset(); }
    /// Drops the settings and the preview.
    void ClearSettings();

    std::vector<std::shared_ptr<CImageSetting>> fSettings;
    std::vector<CFileSpec> fSources;
    std::vector<CFileSpec> fGivenSources;
    std::map<int32_t, bool> fTemporarySources;
    /// The destination's stream, or null; deleting it closes it.
    std::unique_ptr<CStream> fStream;
    CFileSpec fDestination;
    /// The first source's open raw file when the creator has one.
    std::shared_ptr<CRawImageFile> fSourceRawFile;
    /// Leave fStream open after the run.
    bool fKeepStream = false;
    /// Passed by the creator (the export batch: false); the server does not read it.
    bool fCreatorFlag;
    /// Record the export as a history entry of the source's setting; cleared once recorded.
    bool fRecordHistory;
    /// Taken from a preference of the export batch; the server does not read it.
    bool fPreferenceFlag;
    /// The export replaces the setting's crop.
    bool fExportCrop;
    /// JPEG quality for the preview writer and the JPEG converters; -1 unset.
    int16_t fQuality = -1;
    /// The job the output belongs to, or null; the browser finishes and deletes it.
    CExportJob* fExportJob;
    /// Stored into the setting when the export is recorded in the history (5 or 0).
    int32_t fHistoryKind;
    /// Key of the browser's export batch that counts this output.
    int32_t fBatchKey;
    /// Write the source's stored preview instead of rendering.
    bool fFastPreview;
    /// RGB preview of the source (16-bit samples) for the queued task's thumbnail.
    std::unique_ptr<uint16_t[]> fPreviewBuffer;
    int32_t fPreviewWidth = 0;
    int32_t fPreviewHeight = 0;
    /// Degrees (0, 90, 180, 270), -1 when the file records none.
    int32_t fPreviewOrientation = 0;
    /// The source is a platform-decoded (non-raw) image.
    bool fPlatformImage = false;
    /// Cleared with the preview fields; the server does not read it.
    bool fPreviewFlag = false;
    /// Let the capture flow's save launch open fStream.
    bool fOpenStream = true;
    /// The file fStream writes when the save launch opened it: a new file beside fDestination,
    /// renamed over it once the output is complete (removed when it fails). Empty otherwise.
    CFileSpec fTemporaryDestination;
    COutputPreset fOutputPreset;
    /// Called once after the task ended; empty unless the creator sets it.
    Completion fCompletion;
};
