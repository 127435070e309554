/*
 * Converts bytes to Base64 text and back with small state machines whose step and carry live in
 * the caller's state, so a group may be split between calls. Encoding takes any number of
 * EncodeBlock calls and then one EncodeEnd for the unfinished group. Decoding needs no closing
 * call, since a byte is appended as soon as its eight bits are there.
 */
#include "core/foundation/Base64.h"

namespace Base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

size_t EncodedLength(size_t n)
{
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    return (n + 2) / 3 * 4;
}

char EncodeValue(int value)
{
    return value >= 0 && value < 64 ? kAlphabet[value] : '=';
}

int DecodeValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return c == '=' ? -2 : -1;
}

int EncodeBlock(const uint8_t* in, int length, char* out, sEncodeState& state)
{
    int written = 0;
    for (int i = 0; in != nullptr && i < length; ++i) {
        const uint8_t byte = in[i];
        // The bytes 4D 61 6E give the values 19, 16 | 6 = 22, 4 | 1 = 5 and 46, written as "TWFu".
        switch (state.step) {
        case 0:
            out[written++] = EncodeValue(byte >> 2);
            state.carry = static_cast<uint8_t>((byte & 0x03) << 4);
            state.step = 1;
            break;
        case 1:
            out[written++] = EncodeValue(state.carry | byte >> 4);
            state.carry = static_cast<uint8_t>((byte & 0x0F) << 2);
            state.step = 2;
            break;
        default:
            out[written++] = EncodeValue(state.carry | byte >> 6);
            out[written++] = EncodeValue(byte & 0x3F);
            state.carry = 0;
            state.step = 0;
            ++state.groups;
            break;
        }
    }
    return written;
}

int EncodeEnd(char* out, sEncodeState& state)
{
    int written = 0;
    // The carry is already shifted into place, with zeros below it: a lone 4D leaves 16, which
    // gives "TQ==".
    if (state.step == 1) {
        out[written++] = EncodeValue(state.carry);
        out[written++] = '=';
        out[written++] = '=';
    } else if (state.step == 2) {
        out[written++] = EncodeValue(state.carry);
        out[written++] = '=';
    }
    return written;
}

void DecodeBlock(const char* in, int length, std::vector<char>& out, sDecodeState& state)
{
    for (int i = 0; in != nullptr && i < length; ++i) {
        const int value = DecodeValue(in[i]);
        // A skipped character leaves step and carry alone, so a line break may fall inside a
        // group.
        if (value < 0)
            continue;
        const auto bits = static_cast<uint8_t>(value);
        switch (state.step) {
        case 0:
            state.carry = static_cast<uint8_t>(bits << 2);
            state.step = 1;
            break;
        case 1:
            out.push_back(static_cast<char>(state.carry | bits >> 4));
            // The cast drops the bits just written: 22 << 4 = 352 becomes 96, the upper half of
            // the next byte.
            state.carry = static_cast<uint8_t>(bits << 4);
            state.step = 2;
            break;
        case 2:
            out.push_back(static_cast<char>(state.carry | bits >> 2));
            state.carry = static_cast<uint8_t>(bits << 6);
            state.step = 3;
            break;
        default:
            out.push_back(static_cast<char>(state.carry | bits));
            state.carry = 0;
            state.step = 0;
            break;
        }
    }
}

}  // namespace Base64
