// The host's byte stream as the helper reads it: the message accumulator cuts the input,
// delivered in chunks whose size the first byte picks, into frames and elements. Every
// message it yields must go out and come back through the frame writer unchanged.
#include "app/RoduduMessageAccumulator.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The frame cap (64 MiB) stays well below the fuzzer's memory limit, and a longer claim
    // is skipped without buffering, so the input alone bounds what is allocated.
    const size_t chunk = 1 + data[0] % 16;
    std::span<const uint8_t> bytes(data + 1, size - 1);
    AgRCMessageAccumulator accumulator;
    for (size_t at = 0; at < bytes.size(); at += chunk)
        accumulator.formMessagesWithData(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    while (std::unique_ptr<CRCMessage> message = accumulator.getNextMessage()) {
        std::vector<uint8_t> frame = BuildRoduduFrame(*message->messageName, message->messageId, message->messageData.get());
        AgRCMessageAccumulator again;
        again.formMessagesWithData(frame);
        std::unique_ptr<CRCMessage> back = again.getNextMessage();
        if (!back || back->messageId != message->messageId ||
            BuildRoduduFrame(*back->messageName, back->messageId, back->messageData.get()) != frame)
            std::abort();
    }
    return 0;
}
