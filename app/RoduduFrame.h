#pragma once
// The frame that carries one tether message in either direction:
//   length   u32 LE  bytes that follow: 4 for the id plus the two elements (not itself)
//   id       i32 LE  a request's id; a reply carries its request's id, a notification 0
//   name     element (a string element with the message name)
//   params   element (normally a table; nil when the message has none)
// "listDevices" with id 7 and no parameters is 28, 7, the 20-byte string, the 4-byte nil.

#include "app/AgLuaTE.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

/// The smallest frame: the id and two elements of at least their 4-byte type code.
inline constexpr uint32_t kRoduduMinFrameLength = 12;
/// The largest frame accepted; longer ones are skipped unread, never buffered.
inline constexpr uint32_t kRoduduMaxFrameLength = 64u * 1024 * 1024;

/// One message being read or waiting in the queue. Owns its two elements.
struct CRCMessage {
    int32_t messageId = 0;
    std::unique_ptr<AgLuaTE> messageName;
    std::unique_ptr<AgLuaTE> messageData;
    int32_t messageLength = 0;
};

/// The element's wire form as a new byte buffer.
std::vector<uint8_t> luaTableElementToNSData(const AgLuaTE& element);

/// One whole frame; a missing parameter element goes out as nil.
std::vector<uint8_t> BuildRoduduFrame(const AgLuaTE& name, int32_t messageId, const AgLuaTE* data);

/// Parses the bytes that follow a frame's length field, exactly the length of them: the id,
/// then the name and the parameter element, which must fill the body to its last byte. On
/// failure returns false and says why in error; message is then left incomplete.
bool ParseRoduduFrameBody(std::span<const uint8_t> body, CRCMessage& message, std::string& error);

/// Little-endian 32-bit reads and writes of the frame's integer fields.
uint32_t ReadRoduduUInt32(const uint8_t* bytes);
void AppendRoduduUInt32(std::vector<uint8_t>& out, uint32_t value);
