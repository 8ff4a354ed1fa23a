// Password hashes for downlink logins: "pbkdf2-sha256$ITERATIONS$SALT$HASH",
// with SALT and HASH in standard base64 (with padding) and HASH the
// PBKDF2-HMAC-SHA256 of the password over SALT, as long as a SHA-256 digest.
// A stored value that does not begin with "pbkdf2-sha256$" is a password
// kept in clear.
//
// Threads: every function is pure and safe from any thread. Callers wipe
// the password buffers they own; these functions wipe their own copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovacore {

inline constexpr std::string_view kPasswordHashScheme = "pbkdf2-sha256$";
inline constexpr uint32_t kPasswordHashDefaultIterations = 600000;
inline constexpr uint32_t kPasswordHashMinIterations = 1000;
inline constexpr uint32_t kPasswordHashMaxIterations = 100000000;

// True when `stored` is written in the hashed form (well formed or not).
bool IsPasswordHash(std::string_view stored);

// Empty when `stored` is a well-formed hash; otherwise what is wrong with it.
std::string CheckPasswordHash(std::string_view stored);

// A new hash of `password` with a random 16-byte salt; empty when the
// iteration count is out of range or no random bytes could be had.
std::string HashPassword(std::string_view password, uint32_t iterations = kPasswordHashDefaultIterations);

// True when `presented` matches `stored`, a hash or a password in clear.
// Comparisons take the same time wherever the inputs differ; a malformed
// hash matches nothing.
bool VerifyPassword(std::string_view stored, std::string_view presented);

// The iteration count of a well-formed hash; 0 for anything else (a
// password in clear, a malformed hash).
uint32_t PasswordHashIterations(std::string_view stored);

// A stored value to check a login against when it has no record of its own
// (an unknown ident, an account without a password), so that refusing it
// costs what refusing a wrong password costs: with `iterations` in range, a
// well-formed hash of that many iterations and a salt as long as
// HashPassword's; otherwise (0: the records are kept in clear) a password in
// clear. The value is fixed and public: a caller refuses such a login
// whatever VerifyPassword answers.
std::string DummyPasswordRecord(uint32_t iterations);

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void WipeSecret(std::string& secret);

}  // namespace kovacore
