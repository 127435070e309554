/*
 * Maps result codes to the text of their identifiers for logs. The table is filled once from one
 * long list, started by a static initialiser here or by a lookup, whichever comes first. A lookup
 * searches the table under its mutex and falls back to a generic text for codes in one range of
 * facilities. The filling has to be complete before a lookup takes the mutex, because adding a
 * name takes the same one.
 */
#include "core/foundation/ResultCode.h"

#include <map>
#include <mutex>

namespace {

// Built once at load (see the initialiser below) and only read afterwards. The mutex makes
// a late AddResultCodeName from a test or a plug-in safe; lookups take it too, which costs
// nothing measurable next to building a std::string.
struct sNameTable {
    std::mutex mutex;  // guards names
    // Keyed by value, so two constants with the same value would share one entry and one name.
    std::map<ResultCode, std::string> names;
};

// The local static is built on first use, so the table exists even when the static initialiser of
// another file asks for it before those here have run. The language makes that first construction
// thread-safe.
sNameTable& Table()
{
    static sNameTable* table = new sNameTable;  // lives until exit, so names work in atexit code
    return *table;
}

// The # operator takes the argument as written, so the logged text is the identifier letter for
// letter. Renaming a constant therefore also changes what the logs show for it.
#define LG_NAME(code) AddResultCodeName(code, #code)

// Runs inside call_once, so it must not call GetResultCodeName, which would enter the same
// call_once again and deadlock. The first name given for a value stays, so the order of the lines
// would matter only between constants of equal value. A constant left out of the list still
// compiles, but looking it up gives the generic text or an empty string.
void AddAllNames()
{
    LG_NAME(kVarOK);
    LG_NAME(kVarERROR);
    LG_NAME(kVarNOTSET);
    LG_NAME(kVarCancel);
    LG_NAME(kVarOperationHandled);
    LG_NAME(kVarInvalidParam);
    LG_NAME(kVarUnknownMessage);
    LG_NAME(kVarBufferToSmall);
    LG_NAME(kVarUnknownName);
    LG_NAME(kVarBufferInUse);
    LG_NAME(kVarInvalidRaw);
    LG_NAME(kVarFullCropFailed);
    LG_NAME(kVarInvalidBSd);
    LG_NAME(kVarAllOK);
    LG_NAME(kVarSomeOK);
    LG_NAME(kVarNoneOK);
    LG_NAME(kVarTrue);
    LG_NAME(kVarFalse);
    LG_NAME(kVarPending);
    LG_NAME(kInternalUnknownSysError);
    LG_NAME(kErrorOutOfMemory);
    LG_NAME(kErrorNULLPointer);
    LG_NAME(kErrorUninitialized);
    LG_NAME(kErrorTaskNotFound);
    LG_NAME(kErrorTaskActive);
    LG_NAME(kErrorTaskNotActive);
    LG_NAME(kErrorTaskQuitCmdExpected);
    LG_NAME(kErrorTaskTimeout);
    LG_NAME(kErrorTaskNoIconBuffer);
    LG_NAME(kErrorTaskExcetion);
    LG_NAME(kErrorTaskAlreadyRemoved);
    LG_NAME(kErrorTaskFailed);
    LG_NAME(kVarTaskDone);
    LG_NAME(kVarWaitingForCancel);
    LG_NAME(kErrorThumbnailFolderNotAdded);
    LG_NAME(kErrorThumbnailFolderAlreadyExist);
    LG_NAME(kErrorThumbnailFolderDontExist);
    LG_NAME(kErrorThumbnailInvalidRepresentation);
    LG_NAME(kErrorThumbnailVirtual);
    LG_NAME(kErrorNoNatchingThumbnail);
    LG_NAME(kStatusThumbnailRequested);
    LG_NAME(kStatusThumbnailUpdated);
    LG_NAME(kErrorNoKey);
    LG_NAME(kErrorUnexpectedKeyType);
    LG_NAME(kErrorWriteKeyException);
    LG_NAME(kErrorReadKeyException);
    LG_NAME(kErrorKeyNameExpected);
    LG_NAME(kErrorKeyTagExpected);
    LG_NAME(kErrorKeyTextExpected);
    LG_NAME(kErrorInvalidBase64);
    LG_NAME(kErrorBase64MemoryError);
    LG_NAME(kErrorUnknownKeyType);
    LG_NAME(kErrorEarlyEndOfFile);
    LG_NAME(kErrorNullValue);
    LG_NAME(kErrorInvalidPlist);
    LG_NAME(kErrorFileDontExist);
    LG_NAME(kErrorRenameFile);
    LG_NAME(kErrorCopyFile);
    LG_NAME(kErrorFileAccess);
    LG_NAME(kErrorFolderDontExist);
    LG_NAME(kErrorFolderNotSpecified);
    LG_NAME(kErrorFileNotSpecified);
    LG_NAME(kErrorFileFolderWatch);
    LG_NAME(kErrorFileQuickWatch);
    LG_NAME(kErrorFilesWithSameName);
    LG_NAME(kErrorNullController);
    LG_NAME(kErrorNullNameHandler);
    LG_NAME(kErrorCreatingKMLFile);
    LG_NAME(kVarNoNewNameAction);
    LG_NAME(kVarUnexpectedNewNameAction);
    LG_NAME(kVarWatchNotFound);
    LG_NAME(kErrorInvalidFileName);
    LG_NAME(kViewNoPreviewAvailable);
    LG_NAME(kViewInvalidFile);
    LG_NAME(kViewNoImageAvailable);
    LG_NAME(kViewRepaintAll);
    LG_NAME(kViewCleared);
    LG_NAME(kProcessSyncShutDown);
    LG_NAME(kProcessSyncTimeout);
    LG_NAME(kProcessSyncError);
    LG_NAME(kMemMapAbandoned);
    LG_NAME(kMemMapTimeout);
    LG_NAME(kMemMapError);
    LG_NAME(kErrorFetchRaw);
    LG_NAME(kErrorNoCamera);
    LG_NAME(kErrorFetchImage);
    LG_NAME(kErrorFetchPreview);
    LG_NAME(kErrorFetchTile);
    LG_NAME(kFlowPollCamera);
    LG_NAME(kFlowImportPending);
    LG_NAME(kSCSIScanUnknownCmd);
    LG_NAME(kSCSIScanUnexpectedSize);
    LG_NAME(kSCSIScanCmdFailed);
    LG_NAME(kSCSIScanErrorDataSizeMax);
    LG_NAME(kSCSIScanDataPending);
    LG_NAME(kSCSIScanWaitFailed);
    LG_NAME(kSCSIScanNoDevice);
    LG_NAME(kSCSIScanSenseSizeError);
    LG_NAME(kSCSIScanException);
    LG_NAME(kSCSIScanCMDSyncError);
    LG_NAME(kSCSIScanAsyncInProgress);
    LG_NAME(kSCSIScanServerClosing);
    LG_NAME(kSCSIScanCmdInProgress);
    LG_NAME(kSCSIScanNoCmdInProgress);
    LG_NAME(kSCSIScanDeviceNotOpen);
    LG_NAME(kSCSIScanDeviceAlreadyOpen);
    LG_NAME(kErrorDeviceNoSTIInstance);
    LG_NAME(kDXViewUnsupportedFormat);
    LG_NAME(kDXViewInvalidRotation);
    LG_NAME(kDXViewInvalidIndex);
    LG_NAME(kDXViewHighResCallBackException);
    LG_NAME(kDXViewTexturePoolFull);
    LG_NAME(kDXViewNotInitialized);
    LG_NAME(kDXViewInvalidOffscreenSurface);
    LG_NAME(kDXViewInvalidImageUID);
    LG_NAME(kDXViewInvalidDirectX);
    LG_NAME(kDXViewRawTileExpected);
    LG_NAME(kDXViewPreviewLargerThanTile);
    LG_NAME(kDXViewTileTooLarge);
    LG_NAME(kDXViewErrorInTile);
    LG_NAME(kDXViewUnsupportedAdapter);
    LG_NAME(kDXViewInsufficientMemory);
    LG_NAME(kDXViewTextureTooSmall);
    LG_NAME(kDXViewTexturePoolNewIndex);
    LG_NAME(kDXViewRawTilePending);
    LG_NAME(kDXViewHighResTilePending);
    LG_NAME(kDXViewHighResTileStillPending);
    LG_NAME(kDXViewInvalidRenderType);
    LG_NAME(kDXViewReleaseCountToHigh);
    LG_NAME(kDXView8BitResolution);
    LG_NAME(kDXViewDeviceRef);
    LG_NAME(kDXViewBackBufferSmall);
    LG_NAME(kDXViewUpdating);
    LG_NAME(kDXViewCompressedColor);
    LG_NAME(kDXViewNewImageWithSameSize);
    LG_NAME(kDXViewHighResTileCancelled);
    LG_NAME(kDXViewRecoveredFromLostDevice);
    LG_NAME(kDXViewMemoryDecreased);
    LG_NAME(kDXViewNotUsed);
    LG_NAME(kDXViewNoRawForThisImage);
    LG_NAME(kErrorInvalidDateTimeFormatString);
    LG_NAME(kErrorTimeManagement);
    LG_NAME(kErrorDateTimeString);
    LG_NAME(kErrorIntegerString);
    LG_NAME(kErrorFloatString);
    // Differs from kErrorNullNameHandler above only in letter case. They are separate identifiers,
    // and both texts are kept as long as their values differ.
    LG_NAME(kErrorNULLNameHandler);
    LG_NAME(kErrorUnknownPresetName);
    LG_NAME(kErrorPresetKindDontMatch);
    LG_NAME(kErrorNULLPresetManager);
    LG_NAME(kVarUnknownAdjustment);
    LG_NAME(kVarAdvancedAdjustment);
    LG_NAME(kVarAdjustmentChanged);
    LG_NAME(kErrorInvalidSetupName);
    LG_NAME(kIPCCreatePipeFailed);
    LG_NAME(kIPCOpenPipeFailed);
    LG_NAME(kIPCSetNamedPipeHandleState);
    LG_NAME(kIPCCouldNotCreatePipe);
    LG_NAME(kIPCOutOfMemory);
    LG_NAME(kIPCUnknownCommand);
    LG_NAME(kIPCInvalidRequest);
    LG_NAME(kIPCInvalidBufferLength);
    LG_NAME(kIPCClientWriteFailed);
    LG_NAME(kIPCClientReadFailed);
    LG_NAME(kIPCPipeNotOpen);
    LG_NAME(kIPCServerShutDown);
    LG_NAME(kIPCServerTimeout);
    LG_NAME(kIPCServerError);
    LG_NAME(kIPCServerConnectFailed);
    LG_NAME(kIPCSessionNotOpen);
    LG_NAME(kIPCWaitTimeout);
    LG_NAME(kIPCWaitError);
    LG_NAME(kIPCTransactionPending);
    LG_NAME(kIPCServerRunning);
    LG_NAME(kErrorNoVideoCamera);
    LG_NAME(kNot3frMode);
    LG_NAME(kBusyCaptureInProgress);
    LG_NAME(kNotAllowedIn3frMode);
    LG_NAME(kTaskStateErrorOccured);
    LG_NAME(kExportFailed);
    LG_NAME(kImportFailed);
    LG_NAME(kCannotExport);
    LG_NAME(kCannotImport);
    LG_NAME(kVarQubrixDetected);
    LG_NAME(kErrorCameraNotReady);
    LG_NAME(kNoCapturePending);
    LG_NAME(kCapturePending);
    LG_NAME(k3frCaptureDone);
    LG_NAME(kCaptureDone);
    LG_NAME(kStatusRemoteSetupChanged);
    LG_NAME(kStatusCameraOnline);
    LG_NAME(kStatusCameraOffline);
    LG_NAME(kImportDone);
    LG_NAME(kTaskStateWaiting);
    LG_NAME(kTaskStateActive);
    LG_NAME(kTaskStateFinishedOK);
    LG_NAME(kExportStarted);
    LG_NAME(kImportStarted);
    LG_NAME(k3frCaptureDoneFileUsed);
    LG_NAME(kErrorCalculatingColorMatrix);
    LG_NAME(kWarningSourceImageUnderExposed);
    LG_NAME(kWarningSourceImageOverExposed);
}

#undef LG_NAME

// Fills the table before main, as the program's logs may name codes from the first line on.
const bool kNamesLoaded = (InitResultCodeNames(), true);

}  // namespace

// Later calls return at once, and a thread that arrives during the filling waits until it is
// complete. The flag has a constexpr constructor, so it is ready even while other static objects
// are being initialised.
void InitResultCodeNames()
{
    static std::once_flag once;
    std::call_once(once, AddAllNames);
}

// emplace does nothing when the key exists, so a later call cannot rename a code. The filling is
// not triggered from here, because AddAllNames calls this from inside call_once; a name added
// before the filling therefore wins over the listed one.
void AddResultCodeName(ResultCode code, const std::string& name)
{
    sNameTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.names.emplace(code, name);
}

std::string GetResultCodeName(ResultCode code)
{
    (void)kNamesLoaded;
    // A static initialiser elsewhere can get here before kNamesLoaded has been set, so the filling
    // is requested again; once done, this is only a flag check. It has to stay ahead of the lock
    // below, as the filling locks the same non-recursive mutex and would deadlock.
    InitResultCodeNames();
    sNameTable& table = Table();
    {
        // The scope releases the lock before the fallback, which does not use the table. On a hit
        // the string is copied into the result while the lock is still held.
        std::lock_guard lock(table.mutex);
        auto it = table.names.find(code);
        if (it != table.names.end())
            return it->second;
    }
    uint32_t facility = GetResultFacility(code);
    // Both ends count: an unnamed code of facility 200 or 225 gets the generic text, one of 199 or
    // 226 an empty string.
    if (facility >= 200 && facility <= 225)
        return "Varnelholm Result";
    return {};
}
