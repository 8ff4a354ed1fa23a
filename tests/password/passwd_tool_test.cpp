// kova passwd: the printed line is a hash that verifies the password read
// from standard input, and the password never appears in the output.
#include <gtest/gtest.h>

#include "kovacore/password_hash.h"
#include "tests/tool/process.h"

namespace {

using kova_test::Result;
using kova_test::RunProgram;

const std::string kKova = kova_test::KovaPath();

TEST(KovaPasswd, PrintsAHashOfTheFirstInputLine) {
  for (const char* input : {"s3cret pass\n", "s3cret pass\r\n", "s3cret pass"}) {
    const Result r = RunProgram({kKova, "passwd", "--iterations", "1000"}, input);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const std::string hash = r.out.substr(0, r.out.size() - 1);
    EXPECT_TRUE(kovacore::CheckPasswordHash(hash).empty()) << hash;
    EXPECT_TRUE(kovacore::VerifyPassword(hash, "s3cret pass")) << hash;
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
  }
}

TEST(KovaPasswd, RefusesEmptyInputAndBadRounds) {
  for (const char* input : {"", "\n"}) {
    const Result r = RunProgram({kKova, "passwd"}, input);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("kova:"), std::string::npos) << r.err;
  }
  const Result r = RunProgram({kKova, "passwd", "--iterations", "10"}, "pw\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--iterations"), std::string::npos) << r.err;
}

}  // namespace
