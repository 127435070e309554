#pragma once
// Incremental Base64 (RFC 4648 alphabet, "=" padding). Both directions keep their state
// between calls, so data can be fed a little at a time. The encoder never inserts line
// breaks; the decoder skips every character outside the alphabet, so padding ends the data.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Base64 {

struct sEncodeState {
    int step = 0;          // input bytes of the current 3-byte group consumed: 0, 1 or 2
    uint8_t carry = 0;     // the 6-bit value carried over from the previous byte
    uint32_t groups = 0;   // completed 4-character groups (counted only)
};

struct sDecodeState {
    int step = 0;          // characters of the current 4-character group consumed: 0 to 3
    uint8_t carry = 0;     // the partial output byte
};

/// Characters for n bytes, padding included: (n + 2) / 3 * 4.
size_t EncodedLength(size_t n);
/// Encodes `length` bytes, writing four characters for every 3-byte group completed across
/// calls. Returns the characters written by this call (at most EncodedLength(length) + 4).
int EncodeBlock(const uint8_t* in, int length, char* out, sEncodeState& state);
/// Finishes a partial group: 3 characters after one pending byte ("X=="), 2 after two
/// ("X="), none otherwise. Writes no terminating 0 and no line break.
int EncodeEnd(char* out, sEncodeState& state);
/// Decodes the characters and appends every completed byte to `out`.
void DecodeBlock(const char* in, int length, std::vector<char>& out, sDecodeState& state);
/// The alphabet character for 0 to 63, "=" for anything else.
char EncodeValue(int value);
/// 0 to 63 for alphabet characters, -2 for "=", -1 for every other character.
int DecodeValue(char c);

}  // namespace Base64
