// Writes the seed corpus of the raw video container fuzz target:
//   lg_container_seeds <corpus folder>  ->  <folder>/StreamContainerFuzz/<seed>
// Each seed is the target's mode byte and a small container. The camera's table and tail are
// laid out here; the extension table and tail are written by the container's own AppendExtension.
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/StreamContainerTrack.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Record(Bytes& b, uint64_t offset, uint64_t length, uint16_t track)
{
    Put(b, offset, 8);
    Put(b, length, 8);
    Put(b, track, 2);
    Put(b, 0, 2);
}

void Save(const std::filesystem::path& folder, const std::string& name, uint8_t mode, const uint8_t* bytes,
          size_t size)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.put(static_cast<char>(mode));
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// A camera-like file: head region [0, 64), records of track 2 in [64, 320), frames of track 0
// in [320, 576) and [704, 832) around an MP4 piece of track 1, then the table and the tail.
Bytes SmallContainer()
{
    Bytes b;
    for (int i = 0; i < 832; ++i)
        b.push_back(static_cast<uint8_t>(i * 7));
    Bytes table;
    Record(table, 64, 256, 2);
    Record(table, 320, 256, 0);
    Record(table, 576, 128, 1);
    Record(table, 704, 128, 0);
    b.insert(b.end(), table.begin(), table.end());
    Put(b, 1, 4);        // version
    Put(b, 4, 8);        // allocInfoCount
    Put(b, 832, 8);      // allocInfoOffset
    Put(b, 0, 8);        // headOffset
    Put(b, 384, 8);      // track 0
    Put(b, 128, 8);      // track 1
    Put(b, 256, 8);      // track 2
    Put(b, 3, 4);        // frameCount
    Put(b, 64, 4);       // recordSize
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "StreamContainerFuzz";

    Bytes small = SmallContainer();
    Save(folder, "camera.bin", 0, small.data(), small.size());

    // The same with extension data appended by the container's own writer, in a file.
    std::filesystem::path scratch = folder / "extended.tmp";
    std::ofstream(scratch, std::ios::binary)
        .write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
    {
        CStreamUnixFileBased file(CFileSpec(scratch.c_str(), CFileSpec::kReadWrite));
        if (!CStreamContainerTrack::AppendExtension(file, 24))
            return 1;
        Bytes extension(24, 0x5A);
        file.WriteBytes(extension.data(), extension.size());
    }
    std::ifstream in(scratch, std::ios::binary);
    Bytes extended((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(scratch);
    Save(folder, "extended.bin", 0, extended.data(), extended.size());

    // A recording cut off before its tail: the table at the camera's offset (the target puts
    // this seed after zeros up to it), extents after it, and no tail.
    const uint64_t t = CStreamContainerTrack::kCameraTableOffset;
    Bytes cut;
    Record(cut, t + 128, 64, 0);
    Record(cut, t + 192, 32, 2);
    Record(cut, t + 224, 0, 1);
    Record(cut, t + 224, 64, 0);
    Record(cut, 0, 0, 9);
    cut.resize(128 + 160 + 60, 0);
    for (size_t i = 128; i < 288; ++i)
        cut[i] = static_cast<uint8_t>(i);
    Save(folder, "rebuilt.bin", 1, cut.data(), cut.size());
    return 0;
}
