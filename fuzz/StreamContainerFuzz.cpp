// The raw video container's tail, table and tracks over hostile bytes. The first byte picks
// where the rest goes: bit 0 clear as the whole file, set after zeros up to the camera's table
// offset,
// so that the rebuilt-tail path reads the input as the camera's table; the other bits are the
// length of an extension appended to a whole-file input. Every read and copy is bounded by the
// container's size, which the input fixes.
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/StreamContainerTrack.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void Exercise(const std::shared_ptr<CStreamDirectMemory>& container)
{
    sContainerTail tail;
    CStreamContainerTrack::ReadTail(tail, *container);
    CStreamContainerTrack::ReconstructTail(tail, *container);
    CStreamContainerTrack::GetExtensionOffset(*container);
    std::vector<uint8_t> buffer(4096);
    for (uint32_t index = 0; index <= 4; ++index) {
        auto track = CStreamContainerTrack::Open(container, index);
        if (!track)
            continue;
        // Whole, then across positions that meet extent ends and lie beyond the track.
        for (uint64_t done = 0; done < track->GetSize() && done < (uint64_t(1) << 24); done += buffer.size())
            track->ReadBytes(buffer.data(), buffer.size());
        for (uint64_t p : {uint64_t(0), track->GetSize() / 2, track->GetSize(), track->GetSize() + 1, ~uint64_t(0)}) {
            track->SetPosition(p);
            track->GetPosition();
            track->ReadBytes(buffer.data(), 37);
        }
        uint32_t records = std::min<uint32_t>(track->GetRecordCount(), 8);
        for (uint32_t i = 0; i < records; ++i)
            track->ReadRecord(i, false);
        track->ReadRecord(0, true);
    }
}

// Appending writes past the end, which a memory stream of fixed capacity cannot take: it runs
// on a file in memory.
void Append(const uint8_t* data, size_t size, uint8_t appendLength)
{
    int fd = memfd_create("container", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        auto file = std::make_shared<CStreamUnixFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        if (CStreamContainerTrack::AppendExtension(*file, appendLength)) {
            std::vector<uint8_t> extension(appendLength, 0x5A);
            file->WriteBytes(extension.data(), extension.size());
            std::vector<uint8_t> buffer(4096);
            if (auto track = CStreamContainerTrack::Open(file, 3))
                track->ReadBytes(buffer.data(), buffer.size());
        }
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint64_t prefix = (data[0] & 1) != 0 ? CStreamContainerTrack::kCameraTableOffset : 0;
    uint64_t total = prefix + size - 1;
    // An owning stream, so that appending can grow it.
    auto container = std::make_shared<CStreamDirectMemory>(nullptr, total);
    std::vector<uint8_t> zeros(static_cast<size_t>(prefix));
    container->WriteBytes(zeros.data(), zeros.size());
    container->WriteBytes(data + 1, size - 1);
    Exercise(container);
    if (prefix == 0)
        Append(data + 1, size - 1, static_cast<uint8_t>(data[0] >> 1));
    return 0;
}
