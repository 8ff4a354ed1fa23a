// Downlink password hashes: the stored form, verification of hashed and
// plain passwords, and the malformed forms that must match nothing.
#include "kovacore/password_hash.h"

#include <gtest/gtest.h>

namespace {

using kovacore::CheckPasswordHash;
using kovacore::HashPassword;
using kovacore::VerifyPassword;

// Computed independently (PBKDF2-HMAC-SHA256, 1000 rounds, salt
// "0123456789abcdef"), so the form is the standard one other tools make.
constexpr const char* kKnown =
    "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=";

// The near misses are one character short, one space too long and different in case. The last
// entry presents the stored text itself, which must not work as a password.
TEST(PasswordHash, KnownHashVerifiesOnlyItsPassword) {
  EXPECT_TRUE(CheckPasswordHash(kKnown).empty());
  EXPECT_TRUE(VerifyPassword(kKnown, "correct horse"));
  for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse", kKnown}) {
    EXPECT_FALSE(VerifyPassword(kKnown, wrong)) << wrong;
  }
}

TEST(PasswordHash, NewHashesAreSaltedAndVerify) {
  const std::string a = HashPassword("pw", 1000);
  const std::string b = HashPassword("pw", 1000);
  // A search that may only match at position 0, so this tests that the hash starts with the scheme
  // and the requested count.
  ASSERT_EQ(a.rfind("pbkdf2-sha256$1000$", 0), 0u) << a;
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_TRUE(CheckPasswordHash(a).empty()) << CheckPasswordHash(a);
  EXPECT_TRUE(VerifyPassword(a, "pw"));
  EXPECT_TRUE(VerifyPassword(b, "pw"));
  EXPECT_FALSE(VerifyPassword(a, "pW"));
  // One round below the minimum of 1000 gives an empty string instead of a weaker hash.
  EXPECT_TRUE(HashPassword("pw", 999).empty());
}

// A stored text without the scheme prefix is compared as it stands. The wrong inputs include a
// shorter prefix and a longer repetition, so a comparison that stops at the shorter length would
// fail here.
TEST(PasswordHash, PlainPasswordsCompareWhole) {
  EXPECT_TRUE(VerifyPassword("secret", "secret"));
  for (const char* wrong : {"", "secre", "secret\n", "secreT", "secretsecret"}) {
    EXPECT_FALSE(VerifyPassword("secret", wrong)) << wrong;
  }
}

TEST(PasswordHash, MalformedHashesAreNamedAndMatchNothing) {
  struct Case {
    const char* stored;
    const char* problem;
  };
  // Each row breaks one part, so the problem text is unambiguous. The count 1 is a number but
  // below the range, while 99999999999 exceeds 32 bits and is reported as no number at all. The
  // salt MDEy is valid base64 but yields three bytes, fewer than the required 8.
  const Case cases[] = {
      {"pbkdf2-sha256$", "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
      {"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==", "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
      {"pbkdf2-sha256$1000$a$b$c", "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
      {"pbkdf2-sha256$x1000$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=",
       "the iteration count is not a number"},
      {"pbkdf2-sha256$$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=",
       "the iteration count is not a number"},
      {"pbkdf2-sha256$1$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=",
       "the iteration count is outside 1000..100000000"},
      {"pbkdf2-sha256$99999999999$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=",
       "the iteration count is not a number"},
      {"pbkdf2-sha256$1000$MDEy$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=",
       "the salt is not base64 of at least 8 bytes"},
      {"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg=$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=",
       "the salt is not base64 of at least 8 bytes"},
      {"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4",
       "the hash is not base64 of 32 bytes"},
      {"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M*",
       "the hash is not base64 of 32 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPasswordHash(c.stored), c.problem) << c.stored;
    EXPECT_FALSE(VerifyPassword(c.stored, "correct horse")) << c.stored;
    // A broken hash still begins with the scheme, so it must not fall back to the plain
    // comparison, where its own text would match.
    EXPECT_FALSE(VerifyPassword(c.stored, c.stored)) << c.stored;
  }
}

// What a login without a record of its own is checked against: a hash of
// the same cost as the configured ones, or text in clear when those are.
TEST(PasswordHash, DummyRecordsCostWhatARealOneCostsAndAreWellFormed) {
  EXPECT_EQ(kovacore::PasswordHashIterations(kKnown), 1000u);
  // Plain text, empty text and a hash with a count out of range all report 0 iterations, the last
  // one despite its scheme prefix.
  for (const char* other : {"secret", "", "pbkdf2-sha256$1$MDEyMzQ1Njc4OWFiY2RlZg==$AAAA"}) {
    EXPECT_EQ(kovacore::PasswordHashIterations(other), 0u) << other;
  }
  // Cuts out the salt, which lies between the '$' after the count and the last '$'. The search
  // starts behind the scheme, so this relies on kPasswordHashScheme including its own '$'. For the
  // known hash the result has 24 characters.
  const auto salt_of = [](const std::string& stored) {
    const size_t a = stored.find('$', kovacore::kPasswordHashScheme.size());
    return stored.substr(a + 1, stored.rfind('$') - a - 1);
  };
  for (uint32_t iterations : {1000u, 600000u}) {
    const std::string dummy = kovacore::DummyPasswordRecord(iterations);
    EXPECT_TRUE(CheckPasswordHash(dummy).empty()) << dummy;
    EXPECT_EQ(kovacore::PasswordHashIterations(dummy), iterations);
    // The salt length is measured against a freshly made hash, so the two must change together.
    EXPECT_EQ(salt_of(dummy).size(), salt_of(HashPassword("pw", 1000)).size()) << dummy;
  }
  const std::string cheap = kovacore::DummyPasswordRecord(1000);
  for (const char* presented : {"", "correct horse", "pw"}) EXPECT_FALSE(VerifyPassword(cheap, presented));
  // Not even the dummy's own text logs in.
  EXPECT_FALSE(VerifyPassword(cheap, cheap));
  // Counts below 1000 cannot make a valid hash, so the dummy is then a plain record: 0, as
  // PasswordHashIterations reports for clear text, and 999, just under the limit.
  for (uint32_t iterations : {0u, 999u}) {
    EXPECT_FALSE(kovacore::IsPasswordHash(kovacore::DummyPasswordRecord(iterations))) << iterations;
  }
}

}  // namespace
