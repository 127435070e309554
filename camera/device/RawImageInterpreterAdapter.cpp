// The raw file layer's view of CRawImageInterpreter: its maker hook is filled at start-up so
// that raw files' embedded previews are listed and read by the camera device layer.
#include "camera/device/RawImageInterpreter.h"

#include "core/rawfile/RawImageInterpreter.h"

#include <algorithm>
#include <limits>

namespace CameraDevice {

namespace {

// Presents mInterpreter through the raw file layer's interface. GetImageList turns the
// interpreter's records into descriptors and keeps the records in mFormats; ReadImage looks a
// descriptor up there before it asks for the bytes. A list must therefore be taken before an image
// is read, and taken again after SetReader, which empties mFormats. RegisterRawImageInterpreter
// installs the maker that builds one adapter for each call.
class CRawImageInterpreterAdapter final : public IRawImageInterpreter {
public:
    explicit CRawImageInterpreterAdapter(tRawImageReadCallback reader) : mInterpreter(Wrap(std::move(reader))) {}

    bool GetImageList(std::vector<sRawImageDescriptor>& list, bool includeReduced, uint32_t maximumCount) override
    {
        list.clear();
        if (!mInterpreter.InterpretImageFormats(mFormats, includeReduced))
            return false;
        // Cutting mFormats itself, not just the output, means that ReadImage cannot find an image
        // past maximumCount either.
        if (mFormats.size() > maximumCount)
            mFormats.resize(maximumCount);
        for (const sCameraDeviceImageFormat& f : mFormats) {
            sRawImageDescriptor d;
            d.bitsPerSample = f.bits;
            d.samplesPerPixel = f.components;
            d.compressed = f.compressed;
            d.width = uint32_t(std::max(f.width, 0));
            d.height = uint32_t(std::max(f.height, 0));
            d.offset = uint32_t(f.offset);
            // A negative size is listed as 0. ReadImage applies the same floor, and the same cut
            // of the offset to 32 bits, so that its comparison matches.
            d.size = uint32_t(std::max(f.size, 0));
            list.push_back(d);
        }
        return true;
    }

    bool ReadImage(const sRawImageDescriptor& image, void* destination, uint64_t capacity) override
    {
        // The listed record that the descriptor came from; its stored bytes are wanted.
        for (sCameraDeviceImageFormat f : mFormats) {
            if (uint32_t(f.offset) == image.offset && uint64_t(std::max(f.size, 0)) == image.size) {
                // f is a copy, so setting the flag leaves the listed record as it was.
                f.compressed = true;
                return mInterpreter.ReadImageBytes(static_cast<uint8_t*>(destination), capacity, f);
            }
        }
        return false;
    }

    bool ReadMetadata(tParameterMap& map) override { return mInterpreter.ReadMetadata(map); }
    int StreamFormat() const override { return mInterpreter.StreamFormat(); }
    void SetReader(tRawImageReadCallback reader) override
    {
        // Records listed through the old reader must not match once the bytes come from another.
        mFormats.clear();
        mInterpreter.SetReader(Wrap(std::move(reader)));
    }

private:
    static RawStreamReader Wrap(tRawImageReadCallback reader)
    {
        return [reader = std::move(reader)](uint64_t offset, uint64_t& size, uint8_t* buffer) -> int {
            // The count passed on has 32 bits: a request for 5,000,000,000 bytes goes out as
            // 4,294,967,295, and size comes back no larger than that.
            uint32_t n = uint32_t(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
            if (!reader || reader(offset, n, buffer) != 0)
                return -1;
            size = std::min<uint64_t>(n, size);
            return 0;
        };
    }

    CRawImageInterpreter mInterpreter;
    std::vector<sCameraDeviceImageFormat> mFormats;
};

}  // namespace

void RegisterRawImageInterpreter()
{
    SetRawImageInterpreterMaker([](tRawImageReadCallback reader) -> std::unique_ptr<IRawImageInterpreter> {
        return std::make_unique<CRawImageInterpreterAdapter>(std::move(reader));
    });
}

}  // namespace CameraDevice
