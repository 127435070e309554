/*
 * Cuts messages into frames for a transmit callback and rebuilds messages from received packets,
 * in one of two framings fixed by the version given at construction. Outgoing data runs from
 * transmit through TransmitV1 or TransmitV2 to SendFrame, which holds mTransmitLock for one frame
 * at a time. Incoming packets run from receive_async to ReceiveV1, which collects fragments in a
 * slot per message id, or to ReceiveV2, which appends pieces to mPieces. Both hold mReceiveLock
 * until Deliver has returned, so the receive callback must not call receive_async or
 * change_receive_callback_context on the same tunnel.
 */
#include "cordexa/MessagingTunnel.h"

#include "cordexa/Debug.h"
#include "cordexa/Signals.h"
#include "Internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Version-1 frame layout.
constexpr size_t kFrameSize = sizeof(vnlm_sig_t);
// The index takes bytes 5 to 8, the message id byte 9 and the total bytes 10 to 13. Only the first
// fragment has a total, so later payloads start four bytes earlier.
constexpr size_t kIndexOffset = 5;
constexpr size_t kMessageIdOffset = 9;
constexpr size_t kTotalOffset = 10;
constexpr size_t kFirstPayloadOffset = 14;
constexpr size_t kLaterPayloadOffset = 10;
// Both limits fill the one-byte length field, which counts from byte 5: 14 + 246 - 5 = 255 and 10
// + 250 - 5 = 255.
constexpr uint32_t kFirstPayloadMax = 246;
constexpr uint32_t kLaterPayloadMax = 250;
// Version-2 pieces from the camera carry at most 255 bytes; length byte 0 means "255, more follow".
constexpr uint32_t kPieceMax = 255;
constexpr size_t kV2PayloadOffset = 5;

// Message ids of version 1 come from one counter shared by every tunnel of the process.
std::atomic<uint8_t> gMessageId{0};

const char* StateText(uint32_t state)
{
    switch (state) {
    case apps_messaging_tunnel::apps_messaging_package::OVERFLOW:
        return "overflow";
    case apps_messaging_tunnel::apps_messaging_package::BAD_INDEX:
        return "fragment out of order";
    default:
        return "incomplete";
    }
}

}  // namespace

apps_messaging_tunnel::apps_messaging_tunnel(receive_callback_t receive, void* receiveContext,
                                             transmit_callback_t transmit, void* transmitContext,
                                             tunnel_endpoint_t role, uint32_t value, int version)
    : mReceive(receive), mReceiveContext(receiveContext), mTransmit(transmit), mTransmitContext(transmitContext),
      mValue(value), mVersion(version)
{
    // The two roles mirror each other: what one end sends as its outgoing signal is the other
    // end's incoming signal, and origin and destination swap likewise.
    if (role == TUNNEL_ENDPOINT_HOST) {
        mOutgoingSignal = VNLM_SIG_HOSTD_RX_EVENT;
        mIncomingSignal = VNLM_SIG_HOSTD_TX_EVENT;
        mOrigin = VNLM_NODE_USBHOST;
        mDestination = VNLM_NODE_IMX;
    } else {
        mOutgoingSignal = VNLM_SIG_HOSTD_TX_EVENT;
        mIncomingSignal = VNLM_SIG_HOSTD_RX_EVENT;
        mOrigin = VNLM_NODE_IMX;
        mDestination = VNLM_NODE_USBHOST;
    }
}

apps_messaging_tunnel::~apps_messaging_tunnel()
{
    // Waits for a receive that is still running; half-built messages are then dropped without
    // delivery.
    std::lock_guard<std::mutex> lock(mReceiveLock);
    for (auto& slot : mSlots)
        slot.reset();
}

void apps_messaging_tunnel::change_receive_callback_context(void* context)
{
    // Waits for a delivery in progress, so once this returns the old context is no longer used.
    std::lock_guard<std::mutex> lock(mReceiveLock);
    mReceiveContext = context;
}

bool apps_messaging_tunnel::transmit(uint32_t length, const uint8_t* message)
{
    // A null message is accepted only with length 0.
    if (length > 0 && message == nullptr)
        return false;
    if (mVersion == 1)
        return TransmitV1(length, message);
    if (mVersion == 2)
        return TransmitV2(length, message);
    return false;
}

bool apps_messaging_tunnel::SendFrame(const uint8_t* frame, uint32_t length)
{
    std::lock_guard<std::mutex> lock(mTransmitLock);
    // Without a transmit callback a frame counts as sent, so transmit still succeeds.
    if (mTransmit == nullptr)
        return true;
    return mTransmit(frame, length, mTransmitContext);
}

// A message of 500 bytes goes out as payloads of 246, 250 and 4 bytes, in frames of 260, 260 and
// 14 bytes with length bytes 255, 255 and 9. One buffer serves all frames: signal, nodes and
// message id are written once and stay in place for the later fragments.
bool apps_messaging_tunnel::TransmitV1(uint32_t length, const uint8_t* message)
{
    uint8_t frame[kFrameSize] = {};
    uint32_t sent = 0;
    uint32_t index = 0;
    // The body runs at least once, so an empty message still sends a frame of 14 bytes with total
    // 0.
    do {
        uint32_t n = 0;
        uint32_t frameLength = 0;
        if (index == 0) {
            cordexa::WriteLE16(frame, mOutgoingSignal);
            frame[2] = mOrigin;
            frame[3] = mDestination;
            // The counter wraps from 255 to 0, so ids repeat after 256 messages.
            frame[kMessageIdOffset] = gMessageId.fetch_add(1);
            cordexa::WriteLE32(frame + kTotalOffset, length);
            n = std::min(length - sent, kFirstPayloadMax);
            if (n > 0)
                std::memcpy(frame + kFirstPayloadOffset, message + sent, n);
            frameLength = n + kFirstPayloadOffset;
        } else {
            n = std::min(length - sent, kLaterPayloadMax);
            // Overwrites the total field, which only the first fragment carries.
            std::memcpy(frame + kLaterPayloadOffset, message + sent, n);
            frameLength = n + kLaterPayloadOffset;
        }
        cordexa::WriteLE32(frame + kIndexOffset, index);
        frame[4] = static_cast<uint8_t>(frameLength - 5);
        if (!SendFrame(frame, frameLength))
            return false;
        sent += n;
        ++index;
    } while (sent < length);
    return true;
}

bool apps_messaging_tunnel::TransmitV2(uint32_t length, const uint8_t* message)
{
    // A message of up to 255 bytes is one frame whose length byte is the message length.
    // A longer one cannot be described by one length byte: it goes out in the camera's own
    // form, 255-byte pieces with length byte 0 and then a last piece of 1 to 255 bytes.
    uint8_t frame[kFrameSize] = {};
    cordexa::WriteLE16(frame, mOutgoingSignal);
    frame[2] = mOrigin;
    frame[3] = mDestination;
    uint32_t sent = 0;
    do {
        const uint32_t rest = length - sent;
        // Exactly 255 remaining bytes still make a last piece: 510 bytes go out as 255 with length
        // byte 0, then 255 with length byte 255.
        const bool last = rest <= kPieceMax;
        const uint32_t n = last ? rest : kPieceMax;
        frame[4] = last ? static_cast<uint8_t>(n) : 0;
        // Clears what the previous piece left behind, so a shorter last piece has zeros after it
        // in the buffer.
        std::memset(frame + kV2PayloadOffset, 0, kFrameSize - kV2PayloadOffset);
        if (n > 0)
            std::memcpy(frame + kV2PayloadOffset, message + sent, n);
        if (!SendFrame(frame, n + kV2PayloadOffset))
            return false;
        sent += n;
    } while (sent < length);
    return true;
}

void apps_messaging_tunnel::receive_async(const uint8_t* packet, uint32_t length)
{
    if (packet == nullptr)
        return;
    if (mVersion == 1)
        ReceiveV1(packet, length);
    else if (mVersion == 2)
        ReceiveV2(packet, length);
}

// Hands the callback a heap copy that is not freed here, so the block belongs to the receiver.
// Callers hold mReceiveLock, which keeps mReceiveContext stable during the call.
void apps_messaging_tunnel::Deliver(const uint8_t* bytes, uint32_t length)
{
    if (mReceive == nullptr)
        return;
    // malloc(0) may return null; a one-byte block keeps "a heap block" true for empty messages.
    auto* block = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
    if (block == nullptr) {
        Core::debug_print("apps_messaging_tunnel: out of memory for a message of %u bytes", length);
        return;
    }
    if (length > 0)
        std::memcpy(block, bytes, length);
    mReceive(block, length, mReceiveContext);
}

void apps_messaging_tunnel::ReceiveV1(const uint8_t* packet, uint32_t length)
{
    // Makes the header reads below stay inside the packet and keeps length - offset from wrapping,
    // since neither payload offset exceeds 14.
    if (length < kFirstPayloadOffset) {
        Core::debug_print("apps_messaging_tunnel: dropping a packet of %u bytes, too short for a frame", length);
        return;
    }
    std::lock_guard<std::mutex> lock(mReceiveLock);
    const uint32_t index = cordexa::ReadLE32(packet + kIndexOffset);
    const uint8_t lengthByte = packet[4];
    const uint8_t id = packet[kMessageIdOffset];
    auto& slot = mSlots[id];

    uint32_t n = 0;
    size_t offset = 0;
    if (index == 0) {
        // A new first fragment replaces any unfinished message with the same id.
        slot.reset();
        const uint32_t total = cordexa::ReadLE32(packet + kTotalOffset);
        // The 9 counts index, id and total. Length bytes 0 to 8 wrap to 247 to 255 in the cast, so
        // the limit check below rejects them.
        n = static_cast<uint8_t>(lengthByte - 9);
        offset = kFirstPayloadOffset;
        // Checked before the payload is allocated. The slot stays empty, so the later fragments of
        // this message are ignored.
        if (total > APPS_MESSAGING_MAX_MESSAGE) {
            Core::debug_print("apps_messaging_tunnel: dropping message %u of %u bytes (limit %u)", id, total,
                              APPS_MESSAGING_MAX_MESSAGE);
            return;
        }
        if (n > kFirstPayloadMax) {
            Core::debug_print("apps_messaging_tunnel: dropping message %u, bad first length byte %u", id, lengthByte);
            return;
        }
        slot = std::make_unique<apps_messaging_package>();
        slot->total = total;
        slot->payload.resize(total);
    } else {
        if (!slot)
            return;
        // The 5 counts index and id. Length bytes 0 to 4 wrap to 251 to 255 and fail the check
        // below.
        n = static_cast<uint8_t>(lengthByte - 5);
        offset = kLaterPayloadOffset;
        if (n > kLaterPayloadMax) {
            Core::debug_print("apps_messaging_tunnel: dropping message %u, bad length byte %u in fragment %u", id,
                              lengthByte, index);
            slot.reset();
            return;
        }
    }
    if (n > length - offset) {
        Core::debug_print("apps_messaging_tunnel: dropping message %u, fragment %u runs past its %u-byte packet", id,
                          index, length);
        slot.reset();
        return;
    }

    apps_messaging_package& message = *slot;
    if (message.state == apps_messaging_package::FILLING) {
        // Fragments are not reordered: after index 0 only index 1 will do, and a repeated or
        // skipped one ends the message.
        if (index != message.next_index) {
            message.state = apps_messaging_package::BAD_INDEX;
        } else {
            // With a total of 300 and 246 bytes received, 54 are missing. A fragment of 60 marks
            // the message OVERFLOW, and the copy is cut to 54 to stay inside the payload.
            const uint32_t missing = message.total - message.received;
            if (n > missing) {
                message.state = apps_messaging_package::OVERFLOW;
                n = missing;
            }
            if (n > 0)
                std::memcpy(message.payload.data() + message.received, packet + offset, n);
            message.received += n;
            // The state test matters because a cut fragment also brings received up to total. An
            // empty message completes here with its first fragment.
            if (message.received == message.total && message.state == apps_messaging_package::FILLING)
                message.state = apps_messaging_package::COMPLETE;
            ++message.next_index;
        }
    }
    if (message.state == apps_messaging_package::FILLING)
        return;

    // Empties the slot before the callback runs, so the id is free again whether the message is
    // delivered or dropped.
    std::unique_ptr<apps_messaging_package> done = std::move(slot);
    if (done->state != apps_messaging_package::COMPLETE) {
        // Only whole messages go up: a cut message would be read as a different, shorter
        // one. The request that waits for it runs into its own timeout.
        Core::debug_print("apps_messaging_tunnel: dropping message %u (%s) after %u of %u bytes", id,
                          StateText(done->state), done->received, done->total);
        return;
    }
    Deliver(done->payload.data(), done->received);
}

// Pieces carry neither id nor index, so they are joined purely in arrival order, one message at a
// time.
void apps_messaging_tunnel::ReceiveV2(const uint8_t* packet, uint32_t length)
{
    if (length < kV2PayloadOffset || vnlm_signal_id(packet) != mIncomingSignal)
        return;
    std::lock_guard<std::mutex> lock(mReceiveLock);
    const uint8_t lengthByte = packet[4];
    const uint32_t n = lengthByte == 0 ? kPieceMax : lengthByte;
    const bool last = lengthByte != 0;
    if (n > length - kV2PayloadOffset) {
        Core::debug_print("apps_messaging_tunnel: dropping a message, piece of %u bytes runs past its %u-byte packet",
                          n, length);
        mPieces.clear();
        // If the bad piece was not the last, the rest of its message must be skipped too;
        // otherwise its tail would pass for a new message.
        mDiscarding = !last;
        return;
    }
    // Tested before appending, so mPieces never grows past the limit. If the piece that exceeds it
    // is also the last, the block below ends the skipping at once.
    if (!mDiscarding && mPieces.size() + n > APPS_MESSAGING_MAX_MESSAGE) {
        Core::debug_print("apps_messaging_tunnel: dropping a message longer than %u bytes", APPS_MESSAGING_MAX_MESSAGE);
        mPieces.clear();
        mDiscarding = true;
    }
    if (mDiscarding) {
        // Skip pieces up to the end of the oversized message, then start afresh.
        if (last)
            mDiscarding = false;
        return;
    }
    mPieces.insert(mPieces.end(), packet + kV2PayloadOffset, packet + kV2PayloadOffset + n);
    if (!last)
        return;
    std::vector<uint8_t> message;
    // Leaves mPieces empty for the next message before the callback runs.
    message.swap(mPieces);
    Deliver(message.data(), static_cast<uint32_t>(message.size()));
}
