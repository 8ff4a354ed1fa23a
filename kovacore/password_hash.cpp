// Password hashing and verification (password_hash.h).
#include "kovacore/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <vector>

namespace kovacore {

namespace {

// Salt length of the records written here; Parse also accepts other lengths, from 8 bytes up.
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;  // SHA-256

// The size is rounded up to whole groups of three bytes, four characters each: a 16-byte salt
// gives 24 characters, a 32-byte hash 44. EVP_EncodeBlock also writes a terminating NUL that its
// return value leaves out; it lands on the string's own terminator.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Strict base64 with padding; false for anything else.
bool Unbase64(std::string_view text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // EVP_DecodeBlock skips whitespace at the ends of its input, so the alphabet is checked here
  // first.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  out.assign(text.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // Each group of four decodes to three bytes, so a 16-byte salt (24 characters ending in "==")
  // comes back as 18 and loses two below.
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return true;
}

// Meaningful only after Parse has returned an empty string; a failed Parse may leave some fields
// filled.
struct Parsed {
  uint32_t iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// Returns the reason for refusal, or an empty string on success.
std::string Parse(std::string_view stored, Parsed& parsed) {
  if (!IsPasswordHash(stored)) return "it does not begin with \"pbkdf2-sha256$\"";
  std::string_view rest = stored.substr(kPasswordHashScheme.size());
  const size_t a = rest.find('$');
  // When the first '$' is missing, the search stops here, because npos + 1 would wrap to 0 and
  // restart from the beginning.
  const size_t b = a == std::string_view::npos ? a : rest.find('$', a + 1);
  if (b == std::string_view::npos || rest.find('$', b + 1) != std::string_view::npos) {
    return "expected pbkdf2-sha256$ITERATIONS$SALT$HASH";
  }
  const std::string_view count = rest.substr(0, a);
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), parsed.iterations);
  // A count too large for 32 bits fails through `ec`; trailing characters, as in "1000x", leave
  // `end` short of the field's end.
  if (ec != std::errc() || end != count.data() + count.size() || count.empty()) {
    return "the iteration count is not a number";
  }
  if (parsed.iterations < kPasswordHashMinIterations || parsed.iterations > kPasswordHashMaxIterations) {
    return "the iteration count is outside " + std::to_string(kPasswordHashMinIterations) + ".." +
           std::to_string(kPasswordHashMaxIterations);
  }
  if (!Unbase64(rest.substr(a + 1, b - a - 1), parsed.salt) || parsed.salt.size() < 8) {
    return "the salt is not base64 of at least 8 bytes";
  }
  // The exact length matters: VerifyPassword compares kHashBytes bytes of this vector without
  // checking its size again.
  if (!Unbase64(rest.substr(b + 1), parsed.hash) || parsed.hash.size() != kHashBytes) {
    return "the hash is not base64 of 32 bytes";
  }
  return {};
}

// `out` must hold kHashBytes bytes. Callers check the iteration count against the limits first,
// which also keeps it within an int.
bool Derive(std::string_view password, const unsigned char* salt, size_t salt_size, uint32_t iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(salt_size),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kHashBytes), out) == 1;
}

// "pbkdf2-sha256$ITERATIONS$SALT$HASH", SALT and HASH in standard base64.
std::string FormatRecord(uint32_t iterations, const unsigned char* salt, const unsigned char* hash) {
  std::string out(kPasswordHashScheme);
  out += std::to_string(iterations);
  out += '$';
  out += Base64(salt, kSaltBytes);
  out += '$';
  out += Base64(hash, kHashBytes);
  return out;
}

}  // namespace

bool IsPasswordHash(std::string_view stored) { return stored.substr(0, kPasswordHashScheme.size()) == kPasswordHashScheme; }

std::string CheckPasswordHash(std::string_view stored) {
  Parsed parsed;
  return Parse(stored, parsed);
}

// The fresh salt makes two hashes of one password differ, so check a password with VerifyPassword,
// not by comparing records. Test for an empty result before storing it: VerifyPassword would read
// it as a password in clear.
std::string HashPassword(std::string_view password, uint32_t iterations) {
  if (iterations < kPasswordHashMinIterations || iterations > kPasswordHashMaxIterations) return {};
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  if (!Derive(password, salt, sizeof salt, iterations, hash)) return {};
  std::string out = FormatRecord(iterations, salt, hash);
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

bool VerifyPassword(std::string_view stored, std::string_view presented) {
  if (IsPasswordHash(stored)) {
    Parsed parsed;
    // A malformed record ends here and never falls through to the comparison in clear.
    if (!Parse(stored, parsed).empty()) return false;
    unsigned char hash[kHashBytes];
    // Salt and count come from the record, so hashes made with another iteration count still
    // verify.
    if (!Derive(presented, parsed.salt.data(), parsed.salt.size(), parsed.iterations, hash)) return false;
    const bool equal = CRYPTO_memcmp(hash, parsed.hash.data(), kHashBytes) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    return equal;
  }
  // In clear: compare digests, so the time taken does not depend on where,
  // or whether by length, the two differ.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), b);
  const bool equal = CRYPTO_memcmp(a, b, sizeof a) == 0;
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  return equal;
}

// Zero cannot be mistaken for a real count, since Parse refuses anything below
// kPasswordHashMinIterations. DummyPasswordRecord takes that zero as its cue for a value in clear.
uint32_t PasswordHashIterations(std::string_view stored) {
  Parsed parsed;
  return Parse(stored, parsed).empty() ? parsed.iterations : 0;
}

std::string DummyPasswordRecord(uint32_t iterations) {
  // These are the limits Parse applies; a record outside them would be refused before any
  // derivation ran.
  if (iterations < kPasswordHashMinIterations || iterations > kPasswordHashMaxIterations) {
    // Any text will do: a comparison in clear hashes both sides first.
    return "no-login-is-checked-against-this";
  }
  const unsigned char salt[kSaltBytes] = {};
  const unsigned char hash[kHashBytes] = {};
  // Built by the same formatter as real records, so it passes Parse and VerifyPassword runs the
  // full derivation on it.
  return FormatRecord(iterations, salt, hash);
}

void WipeSecret(std::string& secret) {
  // The overwrite comes before clear(), which sets the size to zero without erasing the bytes.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kovacore
