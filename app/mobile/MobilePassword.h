#pragma once
// The companion password as the user default "mpw" keeps it: never the password itself but
// a salted PBKDF2-HMAC-SHA256 hash, "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
// A value of any other form is a password stored in the clear by an older program; it is
// hashed and replaced the first time it is read.

#include <cstdint>
#include <optional>
#include <string>

namespace MobilePassword {

constexpr uint32_t kIterations = 100000;
constexpr const char* kPrefix = "pbkdf2-sha256$";

/// The stored form of a password: a new random salt each time; nothing when the system has
/// no random bytes or the hash fails.
std::optional<std::string> Hash(const std::string& password, uint32_t iterations = kIterations);
/// Whether the text has the stored form (it may still not verify).
bool IsHashed(const std::string& stored);
/// Whether the password hashes to the stored form; the hashes are compared in constant
/// time. False for a stored text that is not of the form.
bool Verify(const std::string& password, const std::string& stored);

}  // namespace MobilePassword
