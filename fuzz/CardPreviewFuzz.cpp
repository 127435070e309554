// Previews of card images from hostile card bytes: the older-back transfer reads a card
// file whose bytes are the input after its first, which chooses the image's kind (raw or
// JPEG), through a proxy that serves them as the camera would, block by block. A raw
// preview's header is then decoded again from the same bytes as a preview record.
#include "camera/control/X12Transfer.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/X12ImageDirectory.h"
#include "tests/camera_control/FakeCameraProxy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/// One card file behind a proxy without a camera: the transfer's default sizes apply.
class CCardProxy : public lgtest::CBaseProxy {
public:
    CCardProxy(const std::string& name, const uint8_t* data, size_t size) : file_(data, data + size)
    {
        // A directory buffer: the label, the count, one record (size at 8, a name of up to 27
        // characters at 20).
        std::vector<uint8_t> buffer(CX12_ImageDirectory::kBufferHeaderBytes + CX12_ImageDirectory::kRecordBytes, 0);
        buffer[0] = '/';
        buffer[CX12_ImageDirectory::kBufferLabelBytes] = 1;
        uint8_t* record = buffer.data() + CX12_ImageDirectory::kBufferHeaderBytes;
        const auto length = uint32_t(file_.size());
        std::memcpy(record + 8, &length, sizeof length);
        std::memcpy(record + 20, name.data(), std::min<size_t>(name.size(), 27));
        directory_.SetFromBuffer(buffer.data(), buffer.size());
    }
    CX12_ImageDirectory* ReadImageDirectory() override { return &directory_; }
    bool SetLiveVideo(bool) override { return true; }
    int32_t ReadFile(int32_t kind, uint8_t* buffer, uint32_t& size, uint32_t) override
    {
        if (kind == 7 || kind == 8)
            offset_ = 0;
        const size_t available = offset_ < file_.size() ? file_.size() - offset_ : 0;
        size = uint32_t(std::min<size_t>(size, available));
        if (size > 0)
            std::memcpy(buffer, file_.data() + offset_, size);
        offset_ += size;
        return 0;
    }

private:
    std::vector<uint8_t> file_;
    size_t offset_ = 0;
    CX12_ImageDirectory directory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (gStreamFactory == nullptr)
        InitStreamFactory();
    const bool jpeg = (data[0] & 1) != 0;
    CCardProxy proxy(jpeg ? "B0000001.JPG" : "B0000001.3FR", data + 1, size - 1);
    {
        CX12Transfer transfer(&proxy);
        std::unique_ptr<CRawTiffHeader> header;
        std::shared_ptr<std::vector<uint8_t>> holder;
        uint32_t reported = 0;
        sPreviewRequest request{&header, nullptr, &reported, 0, nullptr, jpeg ? &holder : nullptr, nullptr};
        transfer.TransferPreview(request);
    }
    if (!jpeg) {
        // The record's decoding over the bytes its header was read from.
        auto bytes = std::make_shared<std::vector<uint8_t>>(data + 1, data + size);
        CStreamDirectMemory stream(bytes->data(), bytes->size());
        auto header = std::make_unique<CRawTiffHeader>();
        if (!bytes->empty() && header->ReadHeader(stream, false, false)) {
            sCameraPreviewRecord record{header.get(), uint32_t(bytes->size()), bytes};
            CX12Transfer transfer(&proxy);
            transfer.ReadPreviewFromBuffer(&record);
        }
    }
    return 0;
}
