// A raw video frame's description from hostile recordings: the whole table of frame
// parameters (types, counts, imprints, correction header, masked areas, crop), the frame
// decode into the file object's buffer and crops read from it. The input is the recording,
// written to a file of its own because the raw file object tells a raw video by its name.
#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

bool Setup()
{
    InitStreamFactory();
    CameraDevice::RegisterRawImageInterpreter();
    CameraDevice::RegisterRawVideoCodec();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("lg-raw-video-parms-" + std::to_string(getpid()) + ".3fv")).string();
    (void)ready;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return 0;
    const bool written = std::fwrite(data, 1, size, out) == size;
    std::fclose(out);
    if (written) {
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        const int32_t frames = file.GetFrameCount();
        for (int32_t frame : {0, frames + 5}) {
            sRawDescription description;
            if (!file.GetRawVideoParms(frame, description, false, false, true))
                continue;
            CRawImageFile::sRawVideoCropRequest request;
            request.rect = CXRect(-3, -3, 9, 7);
            file.ReadRawVideoCrop(frame, description, request);
        }
        sRawDescription omitted;
        file.GetRawVideoParms(1, omitted, true, true, false);
    }
    std::remove(path.c_str());
    return 0;
}
