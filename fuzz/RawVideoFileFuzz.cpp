// Raw video recordings over hostile bytes: the whole interpretation (meta track, companding
// record, frame count, per-frame blocks, extension block), every frame, both previews and an
// extension write. The input is the file; it lives in memory (memfd) so that the write can
// grow it.
#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawfile/StreamContainerTrack.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns true so that the function-local static in the target can hold the result. The
// registrations therefore run once per process, before the first input is opened, and not again
// for later inputs.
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
    (void)ready;
    int fd = memfd_create("recording", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        // Opening the descriptor through /proc gives the same memory file a file position of its
        // own, so the position left at the end by the write above does not matter.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        CRawVideoFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        file.GetParameter("MakerNote:ApprovalLevelMaker", 4);
        // Clamping comes before the cast, because a width of -1 would otherwise turn into a huge
        // unsigned factor.
        const uint64_t samples = uint64_t(std::max(file.GetFrameWidth(), 0)) * uint64_t(std::max(file.GetFrameHeight(), 0));
        // 2^22 samples bound the frame buffer at 8 MiB, whatever size the header claims.
        if (samples > 0 && samples <= (uint64_t(1) << 22)) {
            std::vector<uint16_t> frame(static_cast<size_t>(samples));
            for (int32_t i = -1; i <= std::min(file.GetFrameCount(), 3); ++i)
                file.ReadFrame(frame.data(), i);
        }
        int32_t width = 0, height = 0;
        // The null buffer asks for the size alone. The second call fills a buffer of three bytes
        // per pixel made from that answer.
        if (file.GetHeaderPreview(width, height, nullptr) && uint64_t(width) * uint64_t(height) <= (1u << 20)) {
            std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
            file.GetHeaderPreview(width, height, rgb.data());
        }
        std::vector<uint8_t> preview(1 << 16);
        file.GetExtensionPreview(preview.data(), preview.size());
        for (const char* key : {"Ifd0:SettingsXML", "Ifd0:XMP", "Ifd0:IPTC"})
            file.MetaParameterStream(key, true, false);
        CameraDevice::sCameraParameter text;
        CRawVideoFile::MakeTextParameter(text, "fuzz");
        file.SetExtensionParameter("Ifd0:XMP", text);
        if (auto block = file.MetaParameterStream("Ifd0:SettingsXML", true, true)) {
            block->WriteBytes("<plist/>", 8);
            file.WriteExtensionMetaData(block.get());
        }
    }
    close(fd);
    return 0;
}
