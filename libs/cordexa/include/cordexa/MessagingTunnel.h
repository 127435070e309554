#pragma once
// The messaging tunnel: carries whole camera messages inside signal packets over the
// control endpoints, in the two framing versions cameras speak.

#include "cordexa/Cordexa.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/// Largest camera message the tunnel reassembles. A message that claims more is dropped
/// before anything is allocated and the stream resynchronises on the next message.
constexpr uint32_t APPS_MESSAGING_MAX_MESSAGE = 0x100000;

/// Framing layer of camera messages. Outgoing messages are cut into frames handed to the
/// transmit callback; incoming control packets are fed one at a time in arrival order
/// to `receive_async`, and each complete message goes to the receive callback.
class CORDEXA_EXPORT apps_messaging_tunnel {
public:
    enum tunnel_endpoint_t {
        TUNNEL_ENDPOINT_HOST = 0,    ///< sends signal 4 from node 8 to node 5, accepts signal 3
        TUNNEL_ENDPOINT_CAMERA = 1,  ///< sends signal 3 from node 5 to node 8, accepts signal 4
    };

    /// Receives one complete message: a block of the C heap of exactly `length` bytes that
    /// the callback owns and releases with free().
    using receive_callback_t = void (*)(uint8_t* message, uint32_t length, void* context);
    /// Sends one frame; false stops the rest of the message.
    using transmit_callback_t = bool (*)(const uint8_t* frame, uint32_t length, void* context);

    /// One version-1 message under reassembly.
    struct apps_messaging_package {
        enum state_t : uint32_t { COMPLETE = 0, OVERFLOW = 1, BAD_INDEX = 2, FILLING = 3 };
        uint32_t total = 0;
        uint32_t received = 0;
        uint32_t next_index = 0;
        std::vector<uint8_t> payload;
        state_t state = FILLING;
    };

    apps_messaging_tunnel(receive_callback_t receive, void* receiveContext, transmit_callback_t transmit,
                          void* transmitContext, tunnel_endpoint_t role, uint32_t value, int version);
    ~apps_messaging_tunnel();
    apps_messaging_tunnel(const apps_messaging_tunnel&) = delete;
    apps_messaging_tunnel& operator=(const apps_messaging_tunnel&) = delete;

    /// Frames and sends one message; false when the version is unknown or a frame could
    /// not be sent.
    bool transmit(uint32_t length, const uint8_t* message);
    /// Feeds one received control packet of `length` bytes. Bytes beyond `length` are
    /// never read; malformed, overflowing and out-of-order messages are dropped and logged.
    void receive_async(const uint8_t* packet, uint32_t length);
    /// Replaces the context handed to the receive callback.
    void change_receive_callback_context(void* context);

    int version() const { return mVersion; }
    uint32_t value() const { return mValue; }

private:
    bool TransmitV1(uint32_t length, const uint8_t* message);
    bool TransmitV2(uint32_t length, const uint8_t* message);
    void ReceiveV1(const uint8_t* packet, uint32_t length);
    void ReceiveV2(const uint8_t* packet, uint32_t length);
    void Deliver(const uint8_t* bytes, uint32_t length);
    bool SendFrame(const uint8_t* frame, uint32_t length);

    receive_callback_t mReceive;
    void* mReceiveContext;
    transmit_callback_t mTransmit;
    void* mTransmitContext;
    uint32_t mValue;
    int mVersion;
    uint16_t mOutgoingSignal;
    uint16_t mIncomingSignal;
    uint8_t mOrigin;
    uint8_t mDestination;

    std::mutex mTransmitLock;  // guards one frame's hand-over to the transmit callback
    std::mutex mReceiveLock;   // guards the reassembly state below and the receive callback
    std::unique_ptr<apps_messaging_package> mSlots[256];  // version 1, by message id
    std::vector<uint8_t> mPieces;                         // version 2 message so far
    bool mDiscarding = false;                             // version 2: skipping an oversized message
};
