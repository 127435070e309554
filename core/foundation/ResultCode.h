/*
 * Gives operations one shared set of outcomes: two helpers pack a facility and an index into a
 * code, two readers take it apart, and the helpers produce the constants at compile time. A caller
 * first tests the sign to learn whether an operation failed, then compares with single constants
 * for the detail. The functions at the end tie codes to text through one name table, which has to
 * be filled before a lookup can find a name. A new constant therefore needs an unused index within
 * its facility and kind, and a name in that table.
 */
#pragma once
// ResultCode: the outcome of an operation as one 32-bit value.
//
// Bit 31 is the error flag (so every failure is negative), bits 16 to 28 the facility (the
// area of the system the code belongs to), bits 0 to 15 the index within the facility.
// Within a facility, error codes and status codes are numbered separately from 1. A status
// code is a success that carries information. Names below are kept letter for letter as
// logs and peers know them, irregular spellings included.

#include <cstdint>
#include <string>

using ResultCode = int32_t;

// The masks drop high bits without reporting them: facility 8192 and index 65536 both become 0, so
// a number out of range yields some other code. For facility 200 and index 1 the parts are
// 0x80000000, 0x00C80000 and 0x00000001, together 0x80C80001.
constexpr ResultCode MakeResultError(uint32_t facility, uint32_t index)
{
    // The parts are joined as unsigned because 0x80000000 is too large for a positive int32_t. The
    // final cast keeps the bit pattern and so makes the value negative: 0x80C80001 becomes
    // -2134376447.
    return static_cast<ResultCode>(0x80000000u | (facility & 0x1FFFu) << 16 | (index & 0xFFFFu));
}

// Uses the same masks as MakeResultError but leaves bit 31 clear, so even the largest result,
// 0x1FFFFFFF, stays positive. Facility 0 with index 0 would give the value of kVarOK.
constexpr ResultCode MakeResultStatus(uint32_t facility, uint32_t index)
{
    // Facility 200 and index 1 give 0x00C80001, which differs from error 1 of that facility only
    // in the flag. Facility and index alone therefore do not identify a code.
    return static_cast<ResultCode>((facility & 0x1FFFu) << 16 | (index & 0xFFFFu));
}

/// True for failures: exactly the codes with the error flag set.
constexpr bool IsResultError(ResultCode code)
{
    // Status codes and 0 both pass as success here. Comparing with kVarOK instead would treat
    // kVarPending or kVarTaskDone as a failure.
    return code < 0;
}

/// The facility number of a code (bits 16 to 28).
constexpr uint32_t GetResultFacility(ResultCode code)
{
    // The shift brings the error flag down to bit 15, where the 13-bit mask removes it, so
    // 0x80C80001 and 0x00C80001 both give 200. For kVarOK the result is 0.
    return (static_cast<uint32_t>(code) >> 16) & 0x1FFFu;
}

// Plain success without further information. No other constant here has the value 0, so using a
// code as a truth value gives true for errors and status codes alike.
inline constexpr ResultCode kVarOK = 0;

// facility 200 (0xC8), errors
inline constexpr ResultCode kVarERROR = MakeResultError(200, 1);
inline constexpr ResultCode kVarNOTSET = MakeResultError(200, 2);
// Cancelling travels as an error: code that branches on IsResultError alone cannot tell it from a
// real failure and has to compare with this value first.
inline constexpr ResultCode kVarCancel = MakeResultError(200, 3);
inline constexpr ResultCode kVarOperationHandled = MakeResultError(200, 4);
inline constexpr ResultCode kVarInvalidParam = MakeResultError(200, 5);
inline constexpr ResultCode kVarUnknownMessage = MakeResultError(200, 6);
inline constexpr ResultCode kVarBufferToSmall = MakeResultError(200, 7);
inline constexpr ResultCode kVarUnknownName = MakeResultError(200, 8);
inline constexpr ResultCode kVarBufferInUse = MakeResultError(200, 9);
// Indexes are decimal here but hexadecimal in a code printed as hex: 10 shows up as 0x80C8000A.
inline constexpr ResultCode kVarInvalidRaw = MakeResultError(200, 10);
inline constexpr ResultCode kVarFullCropFailed = MakeResultError(200, 11);
// The next free error index of this facility is 13. Adding at the end keeps the existing values,
// while inserting in between and moving the rest up would change them.
inline constexpr ResultCode kVarInvalidBSd = MakeResultError(200, 12);

// facility 200 (0xC8), status
inline constexpr ResultCode kVarAllOK = MakeResultStatus(200, 1);
inline constexpr ResultCode kVarSomeOK = MakeResultStatus(200, 2);
// Still a success to IsResultError, just like kVarAllOK. A caller that must tell all, some and
// none apart has to compare with the three codes.
inline constexpr ResultCode kVarNoneOK = MakeResultStatus(200, 3);
// This code and kVarFalse are 0x00C80004 and 0x00C80005, both positive, so neither a truth test
// nor IsResultError tells them apart; only a comparison does.
inline constexpr ResultCode kVarTrue = MakeResultStatus(200, 4);
inline constexpr ResultCode kVarFalse = MakeResultStatus(200, 5);
// Neither an error nor equal to kVarOK, so code that waits for completion has to test for this
// value itself.
inline constexpr ResultCode kVarPending = MakeResultStatus(200, 6);

// facility 201 (0xC9), errors
inline constexpr ResultCode kInternalUnknownSysError = MakeResultError(201, 1);
inline constexpr ResultCode kErrorOutOfMemory = MakeResultError(201, 2);
inline constexpr ResultCode kErrorNULLPointer = MakeResultError(201, 3);
inline constexpr ResultCode kErrorUninitialized = MakeResultError(201, 4);

// facility 202 (0xCA), errors
inline constexpr ResultCode kErrorTaskNotFound = MakeResultError(202, 1);
inline constexpr ResultCode kErrorTaskActive = MakeResultError(202, 2);
inline constexpr ResultCode kErrorTaskNotActive = MakeResultError(202, 3);
inline constexpr ResultCode kErrorTaskQuitCmdExpected = MakeResultError(202, 4);
// Timeouts have no common value or marker bit: kProcessSyncTimeout, kMemMapTimeout,
// kIPCServerTimeout and kIPCWaitTimeout are separate codes, and a test for this one misses them.
inline constexpr ResultCode kErrorTaskTimeout = MakeResultError(202, 5);
inline constexpr ResultCode kErrorTaskNoIconBuffer = MakeResultError(202, 6);
inline constexpr ResultCode kErrorTaskExcetion = MakeResultError(202, 7);
inline constexpr ResultCode kErrorTaskAlreadyRemoved = MakeResultError(202, 8);
inline constexpr ResultCode kErrorTaskFailed = MakeResultError(202, 9);

// facility 202 (0xCA), status
inline constexpr ResultCode kVarTaskDone = MakeResultStatus(202, 1);
// The value 0x00CA0002 differs from kErrorTaskActive, 0x80CA0002, only in the error flag, so
// masking that bit away would turn one into the other.
inline constexpr ResultCode kVarWaitingForCancel = MakeResultStatus(202, 2);

// facility 203 (0xCB), errors
inline constexpr ResultCode kErrorThumbnailFolderNotAdded = MakeResultError(203, 1);
inline constexpr ResultCode kErrorThumbnailFolderAlreadyExist = MakeResultError(203, 2);
inline constexpr ResultCode kErrorThumbnailFolderDontExist = MakeResultError(203, 3);
inline constexpr ResultCode kErrorThumbnailInvalidRepresentation = MakeResultError(203, 4);
inline constexpr ResultCode kErrorThumbnailVirtual = MakeResultError(203, 5);
inline constexpr ResultCode kErrorNoNatchingThumbnail = MakeResultError(203, 6);

// facility 203 (0xCB), status
inline constexpr ResultCode kStatusThumbnailRequested = MakeResultStatus(203, 1);
inline constexpr ResultCode kStatusThumbnailUpdated = MakeResultStatus(203, 2);

// facility 204 (0xCC), errors
inline constexpr ResultCode kErrorNoKey = MakeResultError(204, 1);
inline constexpr ResultCode kErrorUnexpectedKeyType = MakeResultError(204, 2);
inline constexpr ResultCode kErrorWriteKeyException = MakeResultError(204, 3);
inline constexpr ResultCode kErrorReadKeyException = MakeResultError(204, 4);
inline constexpr ResultCode kErrorKeyNameExpected = MakeResultError(204, 5);
inline constexpr ResultCode kErrorKeyTagExpected = MakeResultError(204, 6);
inline constexpr ResultCode kErrorKeyTextExpected = MakeResultError(204, 7);
inline constexpr ResultCode kErrorInvalidBase64 = MakeResultError(204, 8);
inline constexpr ResultCode kErrorBase64MemoryError = MakeResultError(204, 9);
inline constexpr ResultCode kErrorUnknownKeyType = MakeResultError(204, 10);
inline constexpr ResultCode kErrorEarlyEndOfFile = MakeResultError(204, 11);
inline constexpr ResultCode kErrorNullValue = MakeResultError(204, 12);
inline constexpr ResultCode kErrorInvalidPlist = MakeResultError(204, 13);

// facility 205 (0xCD), errors
inline constexpr ResultCode kErrorFileDontExist = MakeResultError(205, 1);
inline constexpr ResultCode kErrorRenameFile = MakeResultError(205, 2);
inline constexpr ResultCode kErrorCopyFile = MakeResultError(205, 3);
inline constexpr ResultCode kErrorFileAccess = MakeResultError(205, 4);
inline constexpr ResultCode kErrorFolderDontExist = MakeResultError(205, 5);
inline constexpr ResultCode kErrorFolderNotSpecified = MakeResultError(205, 6);
inline constexpr ResultCode kErrorFileNotSpecified = MakeResultError(205, 7);
inline constexpr ResultCode kErrorFileFolderWatch = MakeResultError(205, 8);
inline constexpr ResultCode kErrorFileQuickWatch = MakeResultError(205, 9);
inline constexpr ResultCode kErrorFilesWithSameName = MakeResultError(205, 10);
inline constexpr ResultCode kErrorNullController = MakeResultError(205, 11);
// Differs from kErrorNULLNameHandler of facility 216 only in letter case. They are two constants
// with two values, 0x80CD000C and 0x80D80006, and the compiler accepts either one.
inline constexpr ResultCode kErrorNullNameHandler = MakeResultError(205, 12);
inline constexpr ResultCode kErrorCreatingKMLFile = MakeResultError(205, 13);
// This and the next two names carry the error flag despite their kVar prefix, which facility 200
// uses for errors and status codes alike. The helper that builds a code decides its kind, not the
// prefix.
inline constexpr ResultCode kVarNoNewNameAction = MakeResultError(205, 14);
inline constexpr ResultCode kVarUnexpectedNewNameAction = MakeResultError(205, 15);
inline constexpr ResultCode kVarWatchNotFound = MakeResultError(205, 16);
inline constexpr ResultCode kErrorInvalidFileName = MakeResultError(205, 17);

// facility 206 (0xCE), errors
inline constexpr ResultCode kViewNoPreviewAvailable = MakeResultError(206, 1);
inline constexpr ResultCode kViewInvalidFile = MakeResultError(206, 2);
inline constexpr ResultCode kViewNoImageAvailable = MakeResultError(206, 3);

// facility 206 (0xCE), status
inline constexpr ResultCode kViewRepaintAll = MakeResultStatus(206, 1);
inline constexpr ResultCode kViewCleared = MakeResultStatus(206, 2);

// facility 207 (0xCF), errors
inline constexpr ResultCode kProcessSyncShutDown = MakeResultError(207, 1);
inline constexpr ResultCode kProcessSyncTimeout = MakeResultError(207, 2);
inline constexpr ResultCode kProcessSyncError = MakeResultError(207, 3);

// facility 208 (0xD0), errors
inline constexpr ResultCode kMemMapAbandoned = MakeResultError(208, 1);
// Shares its index with kProcessSyncTimeout: the values are 0x80D00002 and 0x80CF0002. The low 16
// bits alone do not tell them apart; the facility or the whole value does.
inline constexpr ResultCode kMemMapTimeout = MakeResultError(208, 2);
inline constexpr ResultCode kMemMapError = MakeResultError(208, 3);

// facility 209 (0xD1), errors
inline constexpr ResultCode kErrorFetchRaw = MakeResultError(209, 1);
inline constexpr ResultCode kErrorNoCamera = MakeResultError(209, 2);
inline constexpr ResultCode kErrorFetchImage = MakeResultError(209, 3);
inline constexpr ResultCode kErrorFetchPreview = MakeResultError(209, 4);
inline constexpr ResultCode kErrorFetchTile = MakeResultError(209, 5);

// facility 209 (0xD1), status
inline constexpr ResultCode kFlowPollCamera = MakeResultStatus(209, 1);
inline constexpr ResultCode kFlowImportPending = MakeResultStatus(209, 2);

// facility 212 (0xD4), errors
inline constexpr ResultCode kSCSIScanUnknownCmd = MakeResultError(212, 1);
// Some facility numbers, such as 210 and 211, have no constants here but lie between 200 and 225,
// so GetResultCodeName still has its general text for unnamed codes that carry them.
inline constexpr ResultCode kSCSIScanUnexpectedSize = MakeResultError(212, 2);
inline constexpr ResultCode kSCSIScanCmdFailed = MakeResultError(212, 3);
inline constexpr ResultCode kSCSIScanErrorDataSizeMax = MakeResultError(212, 4);
// Unlike the status kVarPending, this is an error, 0x80D40005. Code that means to go on waiting
// has to compare with it before a general IsResultError check takes the failure branch.
inline constexpr ResultCode kSCSIScanDataPending = MakeResultError(212, 5);
inline constexpr ResultCode kSCSIScanWaitFailed = MakeResultError(212, 6);
inline constexpr ResultCode kSCSIScanNoDevice = MakeResultError(212, 7);
inline constexpr ResultCode kSCSIScanSenseSizeError = MakeResultError(212, 8);
inline constexpr ResultCode kSCSIScanException = MakeResultError(212, 9);
inline constexpr ResultCode kSCSIScanCMDSyncError = MakeResultError(212, 10);
inline constexpr ResultCode kSCSIScanAsyncInProgress = MakeResultError(212, 11);
inline constexpr ResultCode kSCSIScanServerClosing = MakeResultError(212, 12);
inline constexpr ResultCode kSCSIScanCmdInProgress = MakeResultError(212, 13);
inline constexpr ResultCode kSCSIScanNoCmdInProgress = MakeResultError(212, 14);
inline constexpr ResultCode kSCSIScanDeviceNotOpen = MakeResultError(212, 15);
inline constexpr ResultCode kSCSIScanDeviceAlreadyOpen = MakeResultError(212, 16);

// facility 214 (0xD6), errors
inline constexpr ResultCode kErrorDeviceNoSTIInstance = MakeResultError(214, 1);

// facility 215 (0xD7), errors
inline constexpr ResultCode kDXViewUnsupportedFormat = MakeResultError(215, 1);
inline constexpr ResultCode kDXViewInvalidRotation = MakeResultError(215, 2);
inline constexpr ResultCode kDXViewInvalidIndex = MakeResultError(215, 3);
inline constexpr ResultCode kDXViewHighResCallBackException = MakeResultError(215, 4);
inline constexpr ResultCode kDXViewTexturePoolFull = MakeResultError(215, 5);
inline constexpr ResultCode kDXViewNotInitialized = MakeResultError(215, 6);
inline constexpr ResultCode kDXViewInvalidOffscreenSurface = MakeResultError(215, 7);
inline constexpr ResultCode kDXViewInvalidImageUID = MakeResultError(215, 8);
inline constexpr ResultCode kDXViewInvalidDirectX = MakeResultError(215, 9);
inline constexpr ResultCode kDXViewRawTileExpected = MakeResultError(215, 10);
inline constexpr ResultCode kDXViewPreviewLargerThanTile = MakeResultError(215, 11);
inline constexpr ResultCode kDXViewTileTooLarge = MakeResultError(215, 12);
inline constexpr ResultCode kDXViewErrorInTile = MakeResultError(215, 13);
inline constexpr ResultCode kDXViewUnsupportedAdapter = MakeResultError(215, 14);
inline constexpr ResultCode kDXViewInsufficientMemory = MakeResultError(215, 15);
// The errors end at index 16, or 0x80D70010. The status group starts again from 1, so its own
// index 16, kDXViewNotUsed, is 0x00D70010.
inline constexpr ResultCode kDXViewTextureTooSmall = MakeResultError(215, 16);

// facility 215 (0xD7), status
inline constexpr ResultCode kDXViewTexturePoolNewIndex = MakeResultStatus(215, 1);
inline constexpr ResultCode kDXViewRawTilePending = MakeResultStatus(215, 2);
inline constexpr ResultCode kDXViewHighResTilePending = MakeResultStatus(215, 3);
inline constexpr ResultCode kDXViewHighResTileStillPending = MakeResultStatus(215, 4);
// The error flag is clear here, unlike in kDXViewInvalidRotation or kDXViewInvalidIndex, so a
// caller that relies on IsResultError alone carries on as after a success.
inline constexpr ResultCode kDXViewInvalidRenderType = MakeResultStatus(215, 5);
inline constexpr ResultCode kDXViewReleaseCountToHigh = MakeResultStatus(215, 6);
inline constexpr ResultCode kDXView8BitResolution = MakeResultStatus(215, 7);
inline constexpr ResultCode kDXViewDeviceRef = MakeResultStatus(215, 8);
inline constexpr ResultCode kDXViewBackBufferSmall = MakeResultStatus(215, 9);
inline constexpr ResultCode kDXViewUpdating = MakeResultStatus(215, 10);
inline constexpr ResultCode kDXViewCompressedColor = MakeResultStatus(215, 11);
inline constexpr ResultCode kDXViewNewImageWithSameSize = MakeResultStatus(215, 12);
// A cancelled tile is a status while kVarCancel is an error, so code that handles cancelling has
// to look for both values.
inline constexpr ResultCode kDXViewHighResTileCancelled = MakeResultStatus(215, 13);
inline constexpr ResultCode kDXViewRecoveredFromLostDevice = MakeResultStatus(215, 14);
inline constexpr ResultCode kDXViewMemoryDecreased = MakeResultStatus(215, 15);
inline constexpr ResultCode kDXViewNotUsed = MakeResultStatus(215, 16);
inline constexpr ResultCode kDXViewNoRawForThisImage = MakeResultStatus(215, 17);

// facility 216 (0xD8), errors
inline constexpr ResultCode kErrorInvalidDateTimeFormatString = MakeResultError(216, 1);
inline constexpr ResultCode kErrorTimeManagement = MakeResultError(216, 2);
inline constexpr ResultCode kErrorDateTimeString = MakeResultError(216, 3);
inline constexpr ResultCode kErrorIntegerString = MakeResultError(216, 4);
inline constexpr ResultCode kErrorFloatString = MakeResultError(216, 5);
inline constexpr ResultCode kErrorNULLNameHandler = MakeResultError(216, 6);
inline constexpr ResultCode kErrorUnknownPresetName = MakeResultError(216, 7);
inline constexpr ResultCode kErrorPresetKindDontMatch = MakeResultError(216, 8);
inline constexpr ResultCode kErrorNULLPresetManager = MakeResultError(216, 9);
inline constexpr ResultCode kVarUnknownAdjustment = MakeResultError(216, 10);

// facility 216 (0xD8), status
inline constexpr ResultCode kVarAdvancedAdjustment = MakeResultStatus(216, 1);
inline constexpr ResultCode kVarAdjustmentChanged = MakeResultStatus(216, 2);

// facility 217 (0xD9), errors
inline constexpr ResultCode kErrorInvalidSetupName = MakeResultError(217, 1);

// facility 218 (0xDA), errors
inline constexpr ResultCode kIPCCreatePipeFailed = MakeResultError(218, 1);
inline constexpr ResultCode kIPCOpenPipeFailed = MakeResultError(218, 2);
inline constexpr ResultCode kIPCSetNamedPipeHandleState = MakeResultError(218, 3);
inline constexpr ResultCode kIPCCouldNotCreatePipe = MakeResultError(218, 4);
inline constexpr ResultCode kIPCOutOfMemory = MakeResultError(218, 5);
inline constexpr ResultCode kIPCUnknownCommand = MakeResultError(218, 6);
inline constexpr ResultCode kIPCInvalidRequest = MakeResultError(218, 7);
inline constexpr ResultCode kIPCInvalidBufferLength = MakeResultError(218, 8);
inline constexpr ResultCode kIPCClientWriteFailed = MakeResultError(218, 9);
inline constexpr ResultCode kIPCClientReadFailed = MakeResultError(218, 10);
inline constexpr ResultCode kIPCPipeNotOpen = MakeResultError(218, 11);
inline constexpr ResultCode kIPCServerShutDown = MakeResultError(218, 12);
inline constexpr ResultCode kIPCServerTimeout = MakeResultError(218, 13);
inline constexpr ResultCode kIPCServerError = MakeResultError(218, 14);
inline constexpr ResultCode kIPCServerConnectFailed = MakeResultError(218, 15);
inline constexpr ResultCode kIPCSessionNotOpen = MakeResultError(218, 16);
inline constexpr ResultCode kIPCWaitTimeout = MakeResultError(218, 17);
inline constexpr ResultCode kIPCWaitError = MakeResultError(218, 18);
inline constexpr ResultCode kIPCTransactionPending = MakeResultError(218, 19);

// facility 218 (0xDA), status
inline constexpr ResultCode kIPCServerRunning = MakeResultStatus(218, 1);

// facility 219 (0xDB), errors
inline constexpr ResultCode kErrorNoVideoCamera = MakeResultError(219, 1);
inline constexpr ResultCode kNot3frMode = MakeResultError(219, 2);
inline constexpr ResultCode kBusyCaptureInProgress = MakeResultError(219, 3);
inline constexpr ResultCode kNotAllowedIn3frMode = MakeResultError(219, 4);
// The other kTaskState names, waiting, active and finished, are status codes. Among the four, the
// sign alone therefore picks out the failed state.
inline constexpr ResultCode kTaskStateErrorOccured = MakeResultError(219, 5);
inline constexpr ResultCode kExportFailed = MakeResultError(219, 6);
inline constexpr ResultCode kImportFailed = MakeResultError(219, 7);
inline constexpr ResultCode kCannotExport = MakeResultError(219, 8);
inline constexpr ResultCode kCannotImport = MakeResultError(219, 9);
inline constexpr ResultCode kVarQubrixDetected = MakeResultError(219, 10);
/// The camera is not ready to capture now; the caller tries again.
inline constexpr ResultCode kErrorCameraNotReady = MakeResultError(219, 11);

// facility 219 (0xDB), status
inline constexpr ResultCode kNoCapturePending = MakeResultStatus(219, 1);
inline constexpr ResultCode kCapturePending = MakeResultStatus(219, 2);
inline constexpr ResultCode k3frCaptureDone = MakeResultStatus(219, 3);
inline constexpr ResultCode kCaptureDone = MakeResultStatus(219, 4);
inline constexpr ResultCode kStatusRemoteSetupChanged = MakeResultStatus(219, 5);
inline constexpr ResultCode kStatusCameraOnline = MakeResultStatus(219, 6);
// Offline is a status just as online is, so IsResultError does not notice the change; a comparison
// with this value does.
inline constexpr ResultCode kStatusCameraOffline = MakeResultStatus(219, 7);
inline constexpr ResultCode kImportDone = MakeResultStatus(219, 8);
inline constexpr ResultCode kTaskStateWaiting = MakeResultStatus(219, 9);
inline constexpr ResultCode kTaskStateActive = MakeResultStatus(219, 10);
inline constexpr ResultCode kTaskStateFinishedOK = MakeResultStatus(219, 11);
inline constexpr ResultCode kExportStarted = MakeResultStatus(219, 12);
inline constexpr ResultCode kImportStarted = MakeResultStatus(219, 13);
inline constexpr ResultCode k3frCaptureDoneFileUsed = MakeResultStatus(219, 14);

// facility 225 (0xE1), errors
inline constexpr ResultCode kErrorCalculatingColorMatrix = MakeResultError(225, 1);

// facility 225 (0xE1), status
inline constexpr ResultCode kWarningSourceImageUnderExposed = MakeResultStatus(225, 3);
// The status indexes of this group are 3 and 4, giving 0x00E10003 and 0x00E10004. Both warnings
// leave the error flag clear, so a caller sees a success unless it compares with them.
inline constexpr ResultCode kWarningSourceImageOverExposed = MakeResultStatus(225, 4);

/// Fills the name table with every named code above. It runs once while the program loads;
/// calling it again changes nothing.
void InitResultCodeNames();
/// Adds one name; a code that has a name already keeps its first one.
void AddResultCodeName(ResultCode code, const std::string& name);
/// The name of a code; "Varnelholm Result" for an unnamed code of facilities 200 to 225,
/// an empty text for any other unnamed code.
std::string GetResultCodeName(ResultCode code);
