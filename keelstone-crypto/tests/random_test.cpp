/*
 * Checks that random_bytes fills a whole buffer of any length, including an empty one, and that
 * eight concurrent calls each get distinct bytes.
 */
#include "keelstone/crypto/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace keelstone::crypto {
namespace {

TEST(RandomBytesTest, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // Each half is drawn too: an all-zero 32-byte half would mean it was left untouched.
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), a.begin()));
  EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), a.begin() + 32));
  // An empty span must be accepted without failing.
  random_bytes({});
}

TEST(RandomBytesTest, IsSafeFromSeveralThreadsAtOnce) {
  std::vector<std::array<std::uint8_t, 32>> draws(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own array. The joins finish before any array is read.
  for (auto& draw : draws) threads.emplace_back([&draw] { random_bytes(draw); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    for (std::size_t j = i + 1; j < draws.size(); ++j) EXPECT_NE(draws[i], draws[j]);
  }
}

}  // namespace
}  // namespace keelstone::crypto
