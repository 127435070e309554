#pragma once
// The camera's signal packet and the exported tables of signal names, payload sizes and
// node names.

#include "cordexa/Cordexa.h"

#include <cstddef>
#include <cstdint>

/// One signal packet as it travels in a control packet (282 bytes, multi-byte fields
/// little-endian on the wire). `length` counts the valid bytes from `body` on.
struct vnlm_sig_t {
    uint8_t id[2];        ///< signal id, u16 little-endian (index into vnlm_signal_names)
    uint8_t origin;       ///< origin node id
    uint8_t destination;  ///< destination node id
    uint8_t length;       ///< valid bytes from offset 5 on
    uint8_t body[277];
};
static_assert(sizeof(vnlm_sig_t) == 282, "a signal packet is 282 bytes");

constexpr size_t VNLM_SIGNAL_COUNT = 788;
constexpr size_t VNLM_NODE_COUNT = 9;

// Signal ids the library itself uses.
constexpr uint16_t VNLM_SIG_HOSTD_TX_EVENT = 3;
constexpr uint16_t VNLM_SIG_HOSTD_RX_EVENT = 4;
constexpr uint16_t VNLM_SIG_TESTD_TX_EVENT = 9;
constexpr uint16_t VNLM_SIG_TESTD_RX_EVENT = 10;

// Node ids.
constexpr uint8_t VNLM_NODE_IMX = 5;
constexpr uint8_t VNLM_NODE_USBHOST = 8;

extern "C" {
/// Signal names indexed by signal id.
CORDEXA_EXPORT extern const char* const vnlm_signal_names[VNLM_SIGNAL_COUNT];
/// Size in bytes of each signal's payload record, indexed by signal id.
CORDEXA_EXPORT extern const uint32_t vnlm_sizes[VNLM_SIGNAL_COUNT];
/// Node names indexed by node id; ids 6 and 7 have none (null).
CORDEXA_EXPORT extern const char* const vnlm_node_names[VNLM_NODE_COUNT];
/// Version text of these tables.
CORDEXA_EXPORT const char* vnlm_apps_messaging_version();
}

/// Signal id of a packet (bytes 0-1, little-endian).
inline uint16_t vnlm_signal_id(const uint8_t* packet)
{
    return static_cast<uint16_t>(packet[0] | (packet[1] << 8));
}
