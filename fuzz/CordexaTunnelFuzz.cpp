// Plays the fuzzer's bytes as the control packets a camera sends: byte 0 picks the
// framing version (odd: 1, even: 2), the rest is cut into 282-byte signal packets that
// go through the host's tunnel one by one, as the control-in endpoint delivers them.
// The last packet may be short: the tunnel must not read past any packet. Every message
// delivered is bounded by the tunnel's message limit.
#include "cordexa/MessagingTunnel.h"
#include "cordexa/Signals.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Receive(uint8_t* message, uint32_t length, void*)
{
    if (length > APPS_MESSAGING_MAX_MESSAGE)
        std::abort();
    // Touch every byte so that a bad block shows up under the sanitizers.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + message[i]);
    std::free(message);
}

bool Transmit(const uint8_t*, uint32_t, void*)
{
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int version = (data[0] & 1) != 0 ? 1 : 2;
    apps_messaging_tunnel tunnel(&Receive, nullptr, &Transmit, nullptr, apps_messaging_tunnel::TUNNEL_ENDPOINT_HOST, 42,
                                 version);
    size_t offset = 1;
    while (offset < size) {
        const size_t n = size - offset < sizeof(vnlm_sig_t) ? size - offset : sizeof(vnlm_sig_t);
        // A copy of exactly n bytes, so that any read beyond the packet is caught.
        auto* packet = static_cast<uint8_t*>(std::malloc(n));
        std::memcpy(packet, data + offset, n);
        tunnel.receive_async(packet, static_cast<uint32_t>(n));
        std::free(packet);
        offset += n;
    }
    return 0;
}
