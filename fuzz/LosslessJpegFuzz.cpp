// The lossless JPEG reader over hostile bytes: one-shot decoding, decoding resumed as the
// input grows, chunked decoding with chunk sizes taken from the input, and for small frames
// one-shot decoding with the row correction's debug key set.
#include "core/codecs/LosslessJpegReader.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Output is capped well below the fuzzer's memory budget: a frame that claims more gets
// this much and its rows past it end in the output-end error, the normal path.
constexpr uint64_t kMaxOutputSamples = 1u << 20;
// The row correction's bit search decodes up to 54 W^2 samples per damaged row; frames are
// kept this small for it so that one input runs in well under a second.
constexpr uint32_t kMaxCorrectedSide = 256;

std::vector<uint16_t> OutputFor(const CLosslessJpegReader& reader)
{
    const sJpegFrame* frame = reader.GetFrame();
    uint64_t samples = frame != nullptr ? static_cast<uint64_t>(reader.GetRowWidth()) * frame->y : 0;
    return std::vector<uint16_t>(std::min(samples, kMaxOutputSamples));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 24))
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    {
        // Whole input, then the same reader continued after the length grows.
        CLosslessJpegReader reader;
        reader.SetInputBuffer(data, length / 2);
        if (reader.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1) == 0) {
            std::vector<uint16_t> out = OutputFor(reader);
            reader.SetOutputEnd(out.data() + out.size());
            reader.Decode(out.data(), CLosslessJpegReader::kDecodeContinue, -1);
            reader.SetInputLength(length);
            reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
            reader.GetSafeSampleCount();
        }
    }
    {
        // The row correction over whatever the rows hold.
        CLosslessJpegReader reader;
        reader.SetInputBuffer(data, length);
        const sJpegFrame* frame = reader.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1) == 0
                                      ? reader.GetFrame()
                                      : nullptr;
        if (frame != nullptr && frame->x <= kMaxCorrectedSide && frame->y <= kMaxCorrectedSide) {
            std::vector<uint16_t> out = OutputFor(reader);
            reader.SetOutputEnd(out.data() + out.size());
            gDebugManager->SetValue("CorrectLossLessImage", false, 1);
            reader.Decode(out.data(), CLosslessJpegReader::kDecodeContinue, -1);
            gDebugManager->RemoveKey("CorrectLossLessImage", false);
        }
    }
    {
        // Chunks of a size chosen by the last byte, the headers in the first.
        CLosslessJpegReader probe;
        probe.SetInputBuffer(data, length);
        if (probe.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1) != 0)
            return 0;
        std::vector<uint16_t> out = OutputFor(probe);
        CLosslessJpegReader reader;
        uint32_t chunk = 1 + (size > 0 ? data[size - 1] : 0) * 7u;
        uint32_t at = 0;
        bool first = true;
        while (at < length) {
            uint32_t n = std::min(first ? std::max(chunk, probe.GetPosition()) : chunk, length - at);
            if (reader.DecodeBuffer(out.data(), data + at, n, at + n == length, out.data() + out.size()) < 0)
                break;
            at += n;
            first = false;
        }
    }
    return 0;
}
