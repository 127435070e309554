/*
 * Turns a password into a self-describing text and checks passwords against such a text. Hash and
 * Verify both go through Derive, so the same password, salt, iteration count and length give the
 * same bytes. Verify takes the last three from the text by way of ParseStored, not from the
 * constants here, so texts made with another count still verify. IsHashed uses the same parser, so
 * a text it rejects can't verify either.
 */
#include "app/mobile/MobilePassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace MobilePassword {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Bounds on what a stored text may ask for: a tampered file must not make a login spin.
constexpr uint32_t kMaxIterations = 10000000;

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Accepts digits of either case, but not an empty text, so a stored form with an empty salt or
// hash is refused.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text)
{
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        // from_chars stops at the first character that isn't a hex digit and still reports
        // success: "1g" yields 1 with the end one short. Comparing the end catches that.
        if (error != std::errc() || end != text.data() + 2 * i + 2)
            return std::nullopt;
        bytes[i] = uint8_t(value);
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> Derive(const std::string& password, const std::vector<uint8_t>& salt,
                                           uint32_t iterations, size_t length)
{
    std::vector<uint8_t> out(length);
    // The cast of the iterations to int keeps their value, because both callers hold them to at
    // most kMaxIterations.
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), int(iterations),
                          EVP_sha256(), int(out.size()), out.data()) != 1)
        return std::nullopt;
    return out;
}

struct sStored {
    uint32_t iterations = 0;
    std::vector<uint8_t> salt, hash;
};

std::optional<sStored> ParseStored(const std::string& stored)
{
    const std::string prefix = kPrefix;
    if (stored.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const size_t first = stored.find('$', prefix.size());
    if (first == std::string::npos)
        return std::nullopt;
    const size_t second = stored.find('$', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    sStored parsed;
    // The whole stretch between the prefix and the first '$' must be digits: "100x" stops early
    // and is refused, as is a number too large for 32 bits.
    auto [end, error] = std::from_chars(stored.data() + prefix.size(), stored.data() + first, parsed.iterations);
    if (error != std::errc() || end != stored.data() + first || parsed.iterations < 1 ||
        parsed.iterations > kMaxIterations)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> salt = FromHex(stored.substr(first + 1, second - first - 1));
    // The hash takes everything after the second '$', so a further '$' or a trailing newline fails
    // in FromHex.
    std::optional<std::vector<uint8_t>> hash = FromHex(stored.substr(second + 1));
    if (!salt || !hash || hash->size() > 64)
        return std::nullopt;
    parsed.salt = std::move(*salt);
    parsed.hash = std::move(*hash);
    return parsed;
}

}  // namespace

std::optional<std::string> Hash(const std::string& password, uint32_t iterations)
{
    // The same range that ParseStored enforces, so Hash doesn't produce a text that Verify would
    // refuse.
    if (iterations < 1 || iterations > kMaxIterations)
        return std::nullopt;
    std::vector<uint8_t> salt(kSaltBytes);
    // Going on after a failure would hash with a predictable salt.
    if (RAND_bytes(salt.data(), int(salt.size())) != 1)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> hash = Derive(password, salt, iterations, kHashBytes);
    if (!hash)
        return std::nullopt;
    return std::string(kPrefix) + std::to_string(iterations) + "$" + ToHex(salt) + "$" + ToHex(*hash);
}

bool IsHashed(const std::string& stored)
{
    return ParseStored(stored).has_value();
}

bool Verify(const std::string& password, const std::string& stored)
{
    std::optional<sStored> parsed = ParseStored(stored);
    if (!parsed)
        return false;
    // Deriving as many bytes as the stored hash has gives the comparison below two buffers of
    // equal length.
    std::optional<std::vector<uint8_t>> hash = Derive(password, parsed->salt, parsed->iterations, parsed->hash.size());
    return hash && CRYPTO_memcmp(hash->data(), parsed->hash.data(), hash->size()) == 0;
}

}  // namespace MobilePassword
