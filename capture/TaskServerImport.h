#pragma once
// CTaskServerImport "Import server" (kind 9): copies a batch of files into a folder through
// the browser's import, one CTaskContextImport a job on its own worker thread. The outcome
// reaches the browser on the polling thread (FinishTask), and a finished group of imports
// has the capture flow reveal the files it wrote.

#include "core/foundation/FileReference.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskServer.h"

#include <cstdint>
#include <memory>
#include <vector>

class CCaptureFlow;
class CStreamable;
class CThumbnailHandler;
class CTokenNameHandler;

/// Kind 9: one import of a list of files into a folder.
class CTaskContextImport : public CTaskContext {
public:
    static constexpr int32_t kKind = 9;

    /// Takes the name handler and the record over.
    CTaskContextImport(std::vector<CFileSpec> sources, const CFileSpec& destination,
                       std::unique_ptr<CTokenNameHandler> nameHandler, std::shared_ptr<void> shared,
                       std::unique_ptr<CStreamable> record, int32_t completionValue, int32_t importOption);
    ~CTaskContextImport() override;

    std::vector<CFileSpec> fSources;
    /// The files the import wrote; filled by the server.
    std::vector<CFileSpec> fImported;
    CFileSpec fDestination;
    std::unique_ptr<CTokenNameHandler> fNameHandler;
    std::shared_ptr<void> fShared;
    std::unique_ptr<CStreamable> fRecord;
    int32_t fCompletionValue = 0;
    int32_t fImportOption = 0;
};

class CTaskServerImport : public CTaskServer {
public:
    static constexpr uint32_t kKind = 9;
    /// The status text of a missing calibration (-14), as it stands.
    static constexpr const char* kMissingCalibrationText = "Missing calibration data";

    /// Neither is owned; the flow (may be null) reveals the imported files.
    CTaskServerImport(CThumbnailHandler* handler, CCaptureFlow* flow);
    ~CTaskServerImport() override;

    /// The import of the current job: every source as a file object (a raw file, else the
    /// browser's image file, else an empty entry), the browser's import, the files written,
    /// the status text of a failure and the done reply with the import's own code.
    void RunTask() override;
    /// On the polling thread: the last imported file into a browser showing the folder, the
    /// completion for a job that ended well, and a refresh of every imported file.
    void FinishTask(CTask* client) override;
    /// With state 2, the capture flow reveals the files of every client that ended well.
    void HandleClientTasks(const std::vector<std::shared_ptr<CTask>>& clients, int action) override;

    CProgressBackground* GetProgress() { return &fProgress; }

private:
    CThumbnailHandler* fHandler;
    CCaptureFlow* fFlow;
    CProgressBackground fProgress{this};
};
