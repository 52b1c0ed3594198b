#include "keelstone/crypto/start.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "keelstone/crypto/random.hpp"
#include "keelstone/crypto/sign.hpp"

namespace keelstone::crypto {
namespace {

// Starting twice is harmless, and both libraries it sets up work afterwards: libsodium draws
// random bytes, OpenSSL signs and verifies.
TEST(StartPrimitivesTest, SucceedsAgainAndThePrimitivesWorkAfter) {
  for (int i = 0; i < 2; ++i) {
    const auto started = start_primitives();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  std::array<std::uint8_t, 32> drawn{};
  random_bytes(drawn);
  EXPECT_NE(drawn, (std::array<std::uint8_t, 32>{}));

  const SigningKey key = SigningKey::generate();
  std::array<std::uint8_t, 3> message = {1, 2, 3};
  const Signature signature = key.sign_bytes(message);
  EXPECT_TRUE(key.verifying_key().verify_bytes(message, signature).has_value());
  message[0] ^= 1;
  EXPECT_FALSE(key.verifying_key().verify_bytes(message, signature).has_value());
}

}  // namespace
}  // namespace keelstone::crypto
