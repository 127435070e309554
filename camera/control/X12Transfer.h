#pragma once
// CX12Transfer: the transfer engine of the older backs. It copies the images listed in the
// camera's card directory into the program's raw files, reads their previews for browsing
// the card, and hands a card image's or a raw file's bytes to a caller. It works over a
// camera proxy (the form CreateTransfer makes), whose file reads, block size and busy flag
// it uses, or directly over a camera, whose device it reads itself.
//
// An imported capture is corrected by the camera data's run and written through a "3f
// Writer" task when a task manager is at hand: the file is written but for its raw data,
// which the writer adds once the caller notifies it (NotifyWriter), else before the next
// import or when the engine goes. Without a task manager the file is written whole at once.
//
// Everything the camera sends is untrusted: sizes, names and the bytes of previews are
// checked before use; no loop waits on the camera or the writer without a limit.
//
// The engine runs on the caller's thread; the writer runs on its own.

#include "camera/control/CameraProxy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CCamera;
class CCameraProxy;
class CProgress;
class CRawImageFile;
class CRawTiffHeader;
class CStream;
class CTask3fWriter;
class CTaskManager;
struct sRawWriteJob;

namespace CameraDevice {
class CCameraDevice;
}

class CX12Transfer : public ICameraTransferEngine {
public:
    /// Kinds of card images by the extension of their name.
    enum eImageKind : int32_t {
        kKindNone = 0,
        kKindRaw = 1,    // ".DNG", ".3FR"
        kKindJpeg = 2,   // ".JPG"
        kKindVideo = 3,  // ".3FV"
        kKindMovie = 4,  // ".MP4"
    };
    /// The load buffer holds this much beyond the data.
    static constexpr uint64_t kLoadSlackBytes = 0x200000;
    /// Blocks of a file source are read this large.
    static constexpr uint32_t kFileBlockBytes = 0x200000;
    /// Preview buffers larger than this are refused: the size comes from the camera.
    static constexpr uint32_t kMaxPreviewBytes = 0x10000000;
    /// The longest wait for the writer's answer to one file.
    static constexpr uint32_t kWriterReplyLimitMs = 120000;

    /// The camera data of one source, as LoadCameraData hands it out.
    struct sLoadedData {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t size = 0;
        uint64_t capacity = 0;
    };

    /// Over a proxy (not owned) and its camera.
    explicit CX12Transfer(CCameraProxy* proxy);
    /// Over a camera alone (not owned): the engine reads the camera's device itself.
    explicit CX12Transfer(CCamera* camera);
    /// Hands a file still waiting for the writer to it, waits for the writer and stops it,
    /// then lowers the busy flag a preview raised.
    ~CX12Transfer() override;
    CX12Transfer(const CX12Transfer&) = delete;
    CX12Transfer& operator=(const CX12Transfer&) = delete;

    bool TransferPreview(const sPreviewRequest& request) override;
    bool ReadPreviewFromBuffer(const sCameraPreviewRecord* record) override;
    int32_t TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                          const sTransferOptions* options, int32_t transferOption) override;
    void NotifyWriter(int32_t writer, int32_t value) override;
    int32_t TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress) override;

    /// Reads the source's data whole into a buffer of its size plus kLoadSlackBytes: a card
    /// image from the camera in blocks of the block size, any other source from its file.
    /// 0, -1 failure (logged), -2 cancelled, -3 out of memory; out is empty on failure.
    int32_t LoadCameraData(CRawImageFile* source, CProgress* progress, sLoadedData& out);
    /// One block of the camera file being read (kinds 7 and 8 start the file, 8 and 9 from
    /// its top, 13 continues it): 0, or -2 when the camera read failed or the kind is none
    /// of these. size is the bytes asked for in and read out.
    int32_t ReadBlock(int32_t kind, uint8_t* buffer, uint32_t& size, uint32_t flags);
    /// The largest block the camera reads at once; 0 when it cannot be told.
    uint32_t BlockSize();

    /// The identifier the next writer notification must carry.
    int32_t GetWriterId() const { return writerId; }
    /// The clock of the writer waits (milliseconds); the tick clock unless set.
    void SetClock(std::function<uint32_t()> clock) { clock_ = std::move(clock); }

    /// The kind of a card image from the four characters from the last '.' of its name
    /// (upper case only); kKindNone without a dot or for another extension.
    static int32_t ImageKindOfName(const std::string& name);
    /// The film curve of an imported capture from its back model and software text (null:
    /// none): 2 or 0.
    static int32_t FilmCurveCode(int32_t backModel, const char* software);
    /// One block of the camera file at location 5, read at the running offset: kinds 7 and
    /// 8 restart the offset at 0, kinds 8 and 9 set bit 31 of the flags, which go into the
    /// upper half of the location word; a read advances the offset by the bytes it gave.
    /// 0, or -2 when the device refused or the offset passed what the device can address.
    static int32_t ReadCameraFileBlock(CameraDevice::CCameraDevice& device, uint64_t& offset, int32_t kind,
                                       uint8_t* buffer, uint32_t& size, uint32_t flags);

    /// The file size of extraWriteSize plus this is left spare when a file is written.
    static constexpr uint32_t kSpareWriteBytes = 10240;

    // The engine's state, as its users and tests see it.
    int32_t extraWriteSize = 0;
    int32_t writerId = -1;
    bool waitingForWriter = false;
    bool cameraMarkedBusy = false;

private:
    bool SetBusy(bool on);
    bool ReadDeviceInt(const char* name, int32_t& value);
    CTaskManager* TaskManager() const;
    bool ReadMoviePreview(const std::string& name, std::unique_ptr<CRawTiffHeader>* header);
    bool ReadJpegExif(uint8_t* bytes, uint64_t length, std::unique_ptr<CRawTiffHeader>* header);
    int32_t Import(CRawImageFile& destination, CRawImageFile& source, CProgress* progress,
                   const sTransferOptions* options);
    int32_t RunImport(CRawImageFile& destination, CRawImageFile& source, sLoadedData& data, CProgress* progress);
    int32_t WriteDestination(CRawImageFile& destination, CTaskManager* taskManager, int32_t identifier);
    /// Posts a file written but for its raw data to the writer.
    void PostPendingJob(uint64_t value);
    /// Takes the writer's replies until it answers the job it holds or the wait passes its
    /// limit (logged); false then, with the job still the writer's.
    bool AwaitWriter();
    uint32_t Now() const;

    CCamera* camera = nullptr;
    CCameraProxy* proxy = nullptr;
    std::shared_ptr<CTask3fWriter> writer;
    /// The file the writer writes, or will write once notified; owned by the engine unless
    /// the writer keeps it after a stop that did not end in time.
    std::unique_ptr<sRawWriteJob> job;
    /// The job holds a file whose raw data is not yet posted to the writer.
    bool jobPending = false;
    /// The running offset of the camera file read without a proxy.
    uint64_t readOffset = 0;
    std::function<uint32_t()> clock_;
};
