/*
 * Runs file imports and passes their outcome on through the job's context. RunTask opens the
 * sources, lets the thumbnail handler import them and stores the written files in fImported before
 * it replies. FinishTask uses that list to update the browser, and HandleClientTasks uses it to
 * have the capture flow reveal the files.
 */
#include "capture/TaskServerImport.h"

#include "capture/CaptureFlow.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/Streamable.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/TokenNameHandler.h"

namespace {

constexpr int16_t kMissingCalibration = -14;
constexpr int16_t kCancelled = -2;

// The cast gives null for a task without a context or with one of another type, so callers need a
// single null check to recognise a job that is not an import.
CTaskContextImport* ImportOf(CTask* task)
{
    return task != nullptr ? dynamic_cast<CTaskContextImport*>(task->GetContext()) : nullptr;
}

}  // namespace

CTaskContextImport::CTaskContextImport(std::vector<CFileSpec> sources, const CFileSpec& destination,
                                       std::unique_ptr<CTokenNameHandler> nameHandler, std::shared_ptr<void> shared,
                                       std::unique_ptr<CStreamable> record, int32_t completionValue,
                                       int32_t importOption)
    : CTaskContext(kKind),
      fSources(std::move(sources)),
      fDestination(destination),
      fNameHandler(std::move(nameHandler)),
      fShared(std::move(shared)),
      fRecord(std::move(record)),
      fCompletionValue(completionValue),
      fImportOption(importOption)
{
}

CTaskContextImport::~CTaskContextImport() = default;

CTaskServerImport::CTaskServerImport(CThumbnailHandler* handler, CCaptureFlow* flow)
    : CTaskServer(kKind, "Import server"), fHandler(handler), fFlow(flow)
{
}

CTaskServerImport::~CTaskServerImport()
{
    // The worker reads the handler and the progress: it ends before they go.
    StopThread();
}

void CTaskServerImport::RunTask()
{
    CTask* client = GetCurrentClient();
    CTaskContextImport* job = ImportOf(client);
    // A job that cannot run still gets a done reply, with code -1, so its client is not left
    // without an answer.
    if (job == nullptr || fHandler == nullptr) {
        DebugLog("Error! CTaskServerImport::RunTask() a job without an import context or browser");
        SendDone(ResultCode(int32_t(-1)));
        return;
    }
    std::vector<std::shared_ptr<CRawImageFile>> files;
    for (const CFileSpec& source : std::vector<CFileSpec>(job->fSources)) {
        CFileSpec spec = source;
        // The no-map access is itself read-only and is kept; any other access is replaced by
        // read-only. Only the local copy changes, not the job's source list.
        if (spec.GetAccess() != CFileSpec::kReadOnlyNoMap)
            spec.SetAccess(CFileSpec::kReadOnly);
        std::shared_ptr<CRawImageFile> file = std::make_shared<CRawImageFile>(spec, false);
        // A source that does not open as a raw file is offered to the browser. Whatever comes back
        // is appended, even null, so that files keeps the order and length of the sources.
        if (!file->IsValid())
            file = fHandler->CreateImageFile(spec, 1);
        files.push_back(std::move(file));
    }
    std::vector<CFileSpec> written;
    const int16_t result =
        fHandler->ImportFiles(files, job->fDestination, job->fNameHandler.get(), job->fShared, job->fRecord.get(),
                              &fProgress, 1, nullptr, &written, client, job->fImportOption);
    // Stored before the done reply, because FinishTask reads it on another thread, and stored for
    // a failed import too, so files written before the failure are still refreshed.
    job->fImported = written;
    // The two special codes are negative as well, so they are tested before the general failure
    // text. Zero and positive results send no text.
    if (result == kMissingCalibration)
        SendStatusText(kMissingCalibrationText);
    else if (result == kCancelled)
        SendStatusText(CancelText());
    else if (result < 0)
        SendStatusText(GetLocalizedText("TaskMessage", 6));
    // The import's own code, widened with its sign: not a code of this server's facility.
    SendDone(ResultCode(int32_t(result)));
}

void CTaskServerImport::FinishTask(CTask* client)
{
    CTaskContextImport* job = ImportOf(client);
    if (job == nullptr || fHandler == nullptr)
        return;
    // The browser gets a new entry only while it shows the destination folder, and only for the
    // last file written.
    if (!job->fImported.empty() && fHandler->GetShownFolder() == job->fDestination) {
        const CFileSpec& last = job->fImported.back();
        std::shared_ptr<CRawImageFile> file = std::make_shared<CRawImageFile>(last, false);
        if (!file->IsValid())
            file = fHandler->CreateImageFile(last, 1);
        if (file != nullptr) {
            fHandler->AddRawImageFile(file);
            fHandler->UpdateThumbnail(last, false, true, -1);
        }
    }
    // The completion is tied to the finished state, while the refresh below covers the written
    // files of a job that ended in any way.
    if (client->GetState() == CTask::kFinished)
        fHandler->FinishedImporting(job->fDestination, std::vector<CFileSpec>(job->fImported), job->fCompletionValue);
    for (const CFileSpec& file : job->fImported)
        fHandler->RefreshFile(file);
}

void CTaskServerImport::HandleClientTasks(const std::vector<std::shared_ptr<CTask>>& clients, int action)
{
    if (action != int(CTask::kFinished) || fFlow == nullptr)
        return;
    // The action applies to the whole group, so each client's context and state are checked again
    // before its files are revealed.
    for (const std::shared_ptr<CTask>& client : clients) {
        CTaskContextImport* job = client != nullptr ? ImportOf(client.get()) : nullptr;
        if (job != nullptr && client->GetState() == CTask::kFinished)
            fFlow->RevealFiles(std::vector<CFileSpec>(job->fImported));
    }
}
