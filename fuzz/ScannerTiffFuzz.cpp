// The scanner TIFF reader over hostile files: the open with its checks, the output lines at
// scale 1.0 and through a resizer, and the preview, which must stay inside its buffer
// whatever the file claims. The bytes go to a file of this run alone, as the scanner reads
// files by their specification.
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/ScannerTIFF.h"
#include "core/records/ImageDescription.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/// Nearest-row resizer: every source line makes one output line of its first pixels, so
/// that the preview path runs past the preview height when the source has more rows.
class CNearest : public CScanResize {
public:
    explicit CNearest(uint32_t width) : width_(width) {}
    void Init(uint32_t, uint32_t, uint32_t width, uint32_t) override { width_ = width; }
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& ready) override
    {
        std::copy_n(source, size_t(width_) * 3, destination);
        consumed = ready = true;
    }

private:
    uint32_t width_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = [] {
        InitStreamFactory();
        return true;
    }();
    (void)initialised;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/scanner-fuzz-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return 0;
    const bool written = size == 0 || ::write(fd, data, size) == ssize_t(size);
    ::close(fd);
    if (written) {
        for (bool resizer : {false, true}) {
            // Without a resizer only scale 1.0 reads; with one every scale does.
            SetScanResizeMaker(resizer ? tScanResizeMaker([](uint32_t, uint32_t, uint32_t width, uint32_t) {
                return std::make_unique<CNearest>(width);
            })
                                       : tScanResizeMaker());
            CScannerTIFF scanner(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
            CImageDescription description;
            description.SetResolution(300);
            // Six by four output pixels at 300 pixels per inch.
            description.SetCrop(0, 0, 6 * 2.54 / 300, 4 * 2.54 / 300);
            const int32_t previewWidth = 5;
            std::vector<uint16_t> preview(size_t(previewWidth) * 64 * 3);
            if (scanner.Start(&description, false, preview.data(), previewWidth) != 0)
                continue;
            if (scanner.GetPreviewHeight() * uint64_t(previewWidth) * 3 > preview.size()) {
                scanner.Finish();
                continue;
            }
            std::vector<uint16_t> line(size_t(std::max<uint32_t>(description.GetOutputWidth(), 1)) * 3 + 3);
            uint16_t counter = 0;
            for (int n = 0; n < 64 && scanner.ReadLine(line.data(), counter) == 0; ++n) {
            }
            scanner.GetWidthCm();
            scanner.GetHeightCm();
            scanner.GetTargetResolution();
            scanner.Finish();
        }
    }
    ::unlink(path.c_str());
    SetScanResizeMaker(nullptr);
    return 0;
}
