/*
 * Checks an incremental Base64 coder by pushing texts through it in pieces of a chosen size and
 * comparing the joined result with fixed answers and with the command-line tool. One state object
 * is carried through all calls for a text, so a group of three bytes or four characters may be
 * split between calls. Encoding needs a closing EncodeEnd after the last block; decoding has no
 * such step.
 */
#include "core/foundation/Base64.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Encodes `chunk` bytes a call, then finishes the group.
std::string Encode(const std::string& bytes, size_t chunk)
{
    // Sized up front because the coder writes through a raw pointer. The 8 extra bytes are slack
    // beyond the padded length, and the final resize cuts off what was not used.
    std::string out(Base64::EncodedLength(bytes.size()) + 8, '\0');
    Base64::sEncodeState state;
    size_t written = 0;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        written += static_cast<size_t>(Base64::EncodeBlock(reinterpret_cast<const uint8_t*>(bytes.data() + at),
                                                           static_cast<int>(n), out.data() + written, state));
    }
    written += static_cast<size_t>(Base64::EncodeEnd(out.data() + written, state));
    out.resize(written);
    return out;
}

std::string Decode(const std::string& text, size_t chunk)
{
    std::vector<char> out;
    Base64::sDecodeState state;
    for (size_t at = 0; at < text.size(); at += chunk)
        Base64::DecodeBlock(text.data() + at, static_cast<int>(std::min(chunk, text.size() - at)), out, state);
    return {out.begin(), out.end()};
}

TEST(Base64Test, EncodesTheShortTexts)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.input, 100), c.expected) << c.input;
        EXPECT_EQ(Encode(c.input, 1), c.expected) << c.input;
    }
}

TEST(Base64Test, EncodeEndWritesOnlyThePadding)
{
    Base64::sEncodeState state;
    // Zero-filled, so the four characters written below end in a null when read as a string.
    char out[8] = {};
    const uint8_t a = 'a';
    EXPECT_EQ(Base64::EncodeBlock(&a, 1, out, state), 1);
    // The 8 bits of 'a' give 'Y' from the first 6 at once. The other 2 wait in the state until
    // this call writes them as 'Q', followed by "==".
    EXPECT_EQ(Base64::EncodeEnd(out + 1, state), 3);
    EXPECT_EQ(std::string(out), "YQ==");
    Base64::sEncodeState empty;
    EXPECT_EQ(Base64::EncodeEnd(out, empty), 0);
}

TEST(Base64Test, LengthsAndValues)
{
    EXPECT_EQ(Base64::EncodedLength(0), 0u);
    EXPECT_EQ(Base64::EncodedLength(1), 4u);
    EXPECT_EQ(Base64::EncodedLength(3), 4u);
    EXPECT_EQ(Base64::EncodedLength(4), 8u);
    EXPECT_EQ(Base64::EncodeValue(0), 'A');
    EXPECT_EQ(Base64::EncodeValue(63), '/');
    EXPECT_EQ(Base64::EncodeValue(64), '=');
    EXPECT_EQ(Base64::EncodeValue(-1), '=');
    EXPECT_EQ(Base64::DecodeValue('+'), 62);
    // Padding and foreign characters have separate negative codes, so neither can be taken for a
    // value from 0 to 63.
    EXPECT_EQ(Base64::DecodeValue('='), -2);
    EXPECT_EQ(Base64::DecodeValue('\n'), -1);
    EXPECT_EQ(Base64::DecodeValue('-'), -1);
}

TEST(Base64Test, DecodingSkipsForeignCharactersAndContinuesAcrossCalls)
{
    EXPECT_EQ(Decode("YW Jj\n", 100), "abc");
    // Pieces of two characters cut the group into "YW" and "Jj", so the state must hold the bits
    // left over from the first call.
    EXPECT_EQ(Decode("YWJj", 2), "abc");
    EXPECT_EQ(Decode("YWI=", 1), "ab");
}

// Our coder against the coreutils base64 tool, both directions, over bytes of every value.
TEST(Base64Test, AgreesWithTheBase64Tool)
{
    lgtest::TempFolder folder;
    std::mt19937 random(7);
    // Sizes 0 to 3 cover an empty input and each possible padding; 57 bytes make exactly 76
    // characters, one full line of the tool's wrapped output.
    for (size_t size : {0u, 1u, 2u, 3u, 57u, 1000u, 4099u}) {
        std::string bytes(size, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        const std::string file = folder / "data";
        lgtest::WriteFile(file, bytes);

        const auto tool = lgtest::RunCommand("base64 -w0 " + file);
        ASSERT_EQ(tool.status, 0);
        // 7 is not a multiple of 3, so groups run across the calls.
        EXPECT_EQ(Encode(bytes, 7), tool.output) << size;

        // The tool wraps at 76 characters; the line breaks are skipped.
        const auto wrapped = lgtest::RunCommand("base64 " + file);
        ASSERT_EQ(wrapped.status, 0);
        EXPECT_EQ(Decode(wrapped.output, 5), bytes) << size;

        lgtest::WriteFile(folder / "text", Encode(bytes, 1000));
        const auto decoded = lgtest::RunCommand("base64 -d " + (folder / "text"));
        ASSERT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, bytes) << size;
    }
}

}  // namespace
