// Checking the credentials of requests against bcrypt hashes.
#include "http/basic_auth.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace {

// A bcrypt hash of `password` at the lowest cost, so that tests stay quick.
std::string Bcrypt(const std::string& password, const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof(salt)), nullptr);
  auto work = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, work.get());
  EXPECT_NE(hash, nullptr);
  return hash;
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Basic(const std::string& userAndPassword) { return "Basic " + Base64(userAndPassword); }

class BasicAuthTest : public ::testing::Test {
 protected:
  BasicAuthTest()
      : auth_({{"alice", Bcrypt("wonderland")},
               {"bob", Bcrypt("builder", "$2y$")},
               {"carol", Bcrypt("p:ss w0rd")}}) {}

  http::BasicAuth auth_;
};

TEST_F(BasicAuthTest, RightAndWrongCredentials) {
  const struct {
    std::string authorization;
    bool allowed;
  } cases[] = {
      {Basic("alice:wonderland"), true},
      {Basic("bob:builder"), true},
      // Only the first colon separates; the password may hold more.
      {Basic("carol:p:ss w0rd"), true},
      {"basic " + Base64("alice:wonderland"), true},
      {"BASIC   " + Base64("alice:wonderland") + " ", true},
      {Basic("alice:Wonderland"), false},
      {Basic("alice:wonderlan"), false},
      {Basic("alice:wonderland "), false},
      {Basic("alice:"), false},
      {Basic("Alice:wonderland"), false},
      {Basic("mallory:wonderland"), false},
      {Basic(":wonderland"), false},
      {Basic("alicewonderland"), false},
      // The NUL would end the password for bcrypt, leaving "wonderland".
      {Basic(std::string("alice:wonderland\0x", 18)), false},
      {"", false},
      {"Basic", false},
      {"Basic ", false},
      {"Bearer " + Base64("alice:wonderland"), false},
      {"Basic" + Base64("alice:wonderland"), false},
      {"Basic !!!!", false},
      {"Basic " + Base64("alice:wonderland").substr(1), false},
      {"Basic YWxp Y2U6d29uZGVybGFuZA==", false},
      {"Basic " + Base64("alice:wonderland") + "=", false},
      {"Basic " + std::string(8192, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    EXPECT_EQ(auth_.Allows(c.authorization), c.allowed);
  }
}

TEST_F(BasicAuthTest, UnknownUserCostsOneHashCheckLikeAWrongPassword) {
  auto before = auth_.HashChecks();
  EXPECT_FALSE(auth_.Allows(Basic("mallory:x")));
  EXPECT_EQ(auth_.HashChecks(), before + 1);
  EXPECT_FALSE(auth_.Allows(Basic("alice:x")));
  EXPECT_EQ(auth_.HashChecks(), before + 2);
}

TEST_F(BasicAuthTest, RepeatedSuccessSkipsBcryptButAWrongPasswordNever) {
  ASSERT_TRUE(auth_.Allows(Basic("alice:wonderland")));
  auto afterFirst = auth_.HashChecks();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(auth_.Allows(Basic("alice:wonderland")));
  EXPECT_EQ(auth_.HashChecks(), afterFirst);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(auth_.Allows(Basic("alice:wonderlanD")));
  EXPECT_EQ(auth_.HashChecks(), afterFirst + 3);
  // The remembered password still passes after the failures.
  EXPECT_TRUE(auth_.Allows(Basic("alice:wonderland")));
  EXPECT_EQ(auth_.HashChecks(), afterFirst + 3);
}

// The answer without bcrypt: sure only for malformed headers and remembered
// passwords; a known user's unremembered password and an unknown user are
// alike undecided, so the quick answer tells nothing about who exists.
TEST_F(BasicAuthTest, AnswerWithoutHashingDecidesOnlyWhatIsCertain) {
  EXPECT_EQ(auth_.AllowsWithoutHashing(""), false);
  EXPECT_EQ(auth_.AllowsWithoutHashing("Bearer x"), false);
  EXPECT_EQ(auth_.AllowsWithoutHashing(Basic("alicewonderland")), false);
  EXPECT_EQ(auth_.AllowsWithoutHashing(Basic("alice:wonderland")), std::nullopt);
  EXPECT_EQ(auth_.AllowsWithoutHashing(Basic("mallory:wonderland")), std::nullopt);
  ASSERT_TRUE(auth_.Allows(Basic("alice:wonderland")));
  const auto checks = auth_.HashChecks();
  EXPECT_EQ(auth_.AllowsWithoutHashing(Basic("alice:wonderland")), true);
  EXPECT_EQ(auth_.AllowsWithoutHashing(Basic("alice:wonderlanD")), std::nullopt);
  EXPECT_EQ(auth_.AllowsWithoutHashing(Basic("bob:wonderland")), std::nullopt);
  EXPECT_EQ(auth_.HashChecks(), checks);
  EXPECT_EQ(http::BasicAuth({}).AllowsWithoutHashing(""), true);
}

TEST(BasicAuth, SharedCacheFollowsTheHashNotTheUserName) {
  auto cache = std::make_shared<http::PasswordCache>();
  const std::string oldHash = Bcrypt("first");
  http::BasicAuth before({{"alice", oldHash}}, cache);
  ASSERT_TRUE(before.Allows(Basic("alice:first")));

  // The same hash in the next version of the file: no new bcrypt check.
  http::BasicAuth same({{"alice", oldHash}}, cache);
  EXPECT_TRUE(same.Allows(Basic("alice:first")));
  EXPECT_EQ(same.HashChecks(), 0u);

  // A new password for alice: the remembered old one no longer passes.
  http::BasicAuth changed({{"alice", Bcrypt("second")}}, cache);
  EXPECT_FALSE(changed.Allows(Basic("alice:first")));
  EXPECT_TRUE(changed.Allows(Basic("alice:second")));
  EXPECT_EQ(changed.HashChecks(), 2u);
}

TEST(BasicAuth, FullCacheForgetsAnEntryButStaysCorrect) {
  auto cache = std::make_shared<http::PasswordCache>(1);
  http::BasicAuth auth({{"a", Bcrypt("1")}, {"b", Bcrypt("2")}}, cache);
  EXPECT_TRUE(auth.Allows(Basic("a:1")));
  EXPECT_TRUE(auth.Allows(Basic("a:1")));
  EXPECT_EQ(auth.HashChecks(), 1u);
  EXPECT_TRUE(auth.Allows(Basic("b:2")));
  EXPECT_FALSE(auth.Allows(Basic("b:1")));
  // b took the only place: a is checked with bcrypt again.
  EXPECT_TRUE(auth.Allows(Basic("a:1")));
  EXPECT_EQ(auth.HashChecks(), 4u);
}

TEST(BasicAuth, NoUsersLetsEveryoneIn) {
  http::BasicAuth open({});
  EXPECT_TRUE(open.Open());
  EXPECT_TRUE(open.Allows(""));
  EXPECT_TRUE(open.Allows("Basic !!"));
}

TEST(BasicAuth, ConcurrentChecks) {
  http::BasicAuth auth({{"alice", Bcrypt("wonderland")}});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool good = (i + t) % 3 != 0;
        if (auth.Allows(Basic(good ? "alice:wonderland" : "alice:no")) != good) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
