// The camera's image directory over hostile directory buffers and classic directory records:
// the buffer check, every entry with and without its volume, folders and volumes; then the
// same bytes as a classic camera's raw directory, its geometry taken from the first bytes.
#include "core/rawfile/X12ImageDirectory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class CBytesCamera : public IClassicDirectoryHardware, public IClassicDirectoryDevice {
public:
    CBytesCamera(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t GetDirectoryRecordCount(int32_t) override { return size_ > 0 ? data_[0] : 0; }
    uint32_t GetDirectoryRecordSize() override { return size_ > 1 ? uint32_t(data_[1]) * 2 : 0; }
    uint32_t GetDirectoryNameOffset() override { return size_ > 2 ? data_[2] % 8 : 0; }
    ResultCode ReadData(int32_t, uint8_t* buffer, uint64_t size) override
    {
        std::memcpy(buffer, data_, size_t(std::min<uint64_t>(size, size_)));
        return 0;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CX12_ImageDirectory directory;
    if (directory.SetFromBuffer(data, size) == 0) {
        for (uint32_t i = 0; i <= directory.GetCount(); ++i) {
            directory.GetEntry(i, true);
            directory.GetEntry(i, false);
        }
        directory.ListFolders(nullptr);
        for (const std::string& name : directory.GetVolumeNames()) {
            directory.ListFolders(&name);
            directory.GetVolumeId(name);
        }
        directory.GetEntriesInFolder("100");
        directory.RemoveEntryAt(0);
    }
    CBytesCamera camera(data, size);
    uint32_t count = 0;
    std::vector<uint8_t> records = CX12_ImageDirectory::ScanClassicDirectory(camera, camera, count);
    directory.SetEntriesFromRecords(count, records.data());
    directory.ListFolders(nullptr);
    return 0;
}
