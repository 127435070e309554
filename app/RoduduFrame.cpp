/*
 * Converts tether messages to and from their byte frames. Building serializes both elements first,
 * because their sizes go into the length field in front. Parsing starts behind that field, on a
 * body the caller has already cut to length, and reads both elements from one stream in order.
 */
#include "app/RoduduFrame.h"

#include "app/AgNSDataStreamBuf.h"

#include <istream>
#include <new>
#include <ostream>

// Shifting single bytes makes the result independent of the machine's byte order and of alignment.
// The caller must provide four readable bytes.
uint32_t ReadRoduduUInt32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[3]) << 24;
}

void AppendRoduduUInt32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

std::vector<uint8_t> luaTableElementToNSData(const AgLuaTE& element)
{
    AgNSDataWriteStreamBuf buffer(0);
    std::ostream out(&buffer);
    element.Write(out);
    return buffer.GetData();
}

std::vector<uint8_t> BuildRoduduFrame(const AgLuaTE& name, int32_t messageId, const AgLuaTE* data)
{
    std::vector<uint8_t> nameBytes = luaTableElementToNSData(name);
    const AgLuaTENil nil;
    std::vector<uint8_t> dataBytes = luaTableElementToNSData(data != nullptr ? *data : nil);
    std::vector<uint8_t> frame;
    frame.reserve(8 + nameBytes.size() + dataBytes.size());
    // Counts the id but not the length field itself: elements of 30 and 100 bytes give 134, in a
    // frame of 138 bytes.
    AppendRoduduUInt32(frame, static_cast<uint32_t>(nameBytes.size() + dataBytes.size() + 4));
    AppendRoduduUInt32(frame, static_cast<uint32_t>(messageId));
    frame.insert(frame.end(), nameBytes.begin(), nameBytes.end());
    frame.insert(frame.end(), dataBytes.begin(), dataBytes.end());
    return frame;
}

bool ParseRoduduFrameBody(std::span<const uint8_t> body, CRCMessage& message, std::string& error)
{
    if (body.size() < 4) {
        error = "frame too short for its id";
        return false;
    }
    // Length and id are set before the elements are read, so a caller can still name the frame in
    // its log when parsing fails further on.
    message.messageLength = static_cast<int32_t>(body.size());
    message.messageId = static_cast<int32_t>(ReadRoduduUInt32(body.data()));
    // The elements are read from the frame's own bytes only: an element that claims more
    // than its frame holds ends in a short read instead of eating the next frame.
    AgNSDataReadStreamBuf buffer(body.subspan(4));
    std::istream in(&buffer);
    try {
        message.messageName = AgLuaTE::ReadElement(in);
        if (!message.messageName) {
            error = "unknown element type of the name";
            return false;
        }
        message.messageData = AgLuaTE::ReadElement(in);
        if (!message.messageData) {
            error = "unknown element type of the parameters";
            return false;
        }
    } catch (const AgLuaTEReadError& e) {
        error = e.what();
        return false;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    } catch (int) {
        error = "out of memory for a data element";
        return false;
    }
    // Leftover bytes mean that the declared length and the elements disagree. A body of 30 bytes
    // with a 20-byte name and 4-byte parameters leaves 30 - 4 - 24 = 2, and the message is refused
    // although both elements were readable.
    if (buffer.GetRemaining() != 0) {
        error = std::to_string(buffer.GetRemaining()) + " bytes after the parameters";
        return false;
    }
    return true;
}
