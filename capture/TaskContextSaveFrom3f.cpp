/*
 * Keeps the parallel source lists of a save work item in step. The constructor passes its first
 * source through AddSource like any later one, so an index means the same source in each list.
 * ReplaceSource changes the source to render and its temporary mark, which GetSource and
 * IsTemporarySource read back.
 */
#include "capture/TaskContextSaveFrom3f.h"

CTaskContextSaveFrom3f::CTaskContextSaveFrom3f(const CFileSpec& source, const CFileSpec& destination,
                                               std::unique_ptr<CStream> stream, std::shared_ptr<CImageSetting> setting,
                                               bool exportCrop, bool fastPreview, bool creatorFlag,
                                               bool recordHistory, bool preferenceFlag, CExportJob* exportJob,
                                               int32_t historyKind, int32_t batchKey)
    : CTaskContext(kContextKind),
      fStream(std::move(stream)),
      fDestination(destination),
      fCreatorFlag(creatorFlag),
      fRecordHistory(recordHistory),
      fPreferenceFlag(preferenceFlag),
      fExportCrop(exportCrop),
      fExportJob(exportJob),
      fHistoryKind(historyKind),
      fBatchKey(batchKey),
      fFastPreview(fastPreview)
{
    AddSource(source, std::move(setting));
}

CTaskContextSaveFrom3f::~CTaskContextSaveFrom3f() = default;

void CTaskContextSaveFrom3f::AddSource(const CFileSpec& source, std::shared_ptr<CImageSetting> setting)
{
    fSettings.push_back(std::move(setting));
    fSources.push_back(source);
    fGivenSources.push_back(source);
}

CFileSpec CTaskContextSaveFrom3f::GetSource(int32_t i) const
{
    if (i < 0 || i >= GetSourceCount())
        return CFileSpec();
    return fSources[static_cast<size_t>(i)];
}

void CTaskContextSaveFrom3f::ReplaceSource(int32_t i, const CFileSpec& source, bool temporary)
{
    if (i < 0 || i >= GetSourceCount())
        return;
    fSources[static_cast<size_t>(i)] = source;
    // The mark is overwritten each time, so a later replacement with temporary false clears an
    // earlier true.
    fTemporarySources[i] = temporary;
}

bool CTaskContextSaveFrom3f::IsTemporarySource(int32_t i) const
{
    // find leaves the map unchanged, and an index without an entry counts as not temporary.
    auto it = fTemporarySources.find(i);
    return it != fTemporarySources.end() && it->second;
}

void CTaskContextSaveFrom3f::ClearSettings()
{
    // The sources stay, so GetSourceCount no longer matches the size of fSettings and its indexes
    // must not be used after this.
    fSettings.clear();
    fPreviewBuffer.reset();
}
