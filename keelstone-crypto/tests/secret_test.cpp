/*
 * Tests the handling rules of SecretBytes and SecretArray. Compile-time checks forbid copying,
 * conversion to string types and streaming, so the bytes are reached only through span() or an
 * explicit clone(). Runtime tests show that copy_of takes its own copy, that a move empties a
 * SecretBytes and zeroes a SecretArray source, and that equality needs equal size and every byte.
 */
#include "keelstone/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace keelstone::crypto {
namespace {

// True when os << v compiles, so !Streamable asserts that no stream operator exists for the type.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
// Moves must not throw.
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(!std::is_convertible_v<SecretBytes, std::string>);
static_assert(!std::is_convertible_v<SecretBytes, std::string_view>);
static_assert(!Streamable<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretArray<32>>);
static_assert(!std::is_convertible_v<SecretArray<32>, std::string_view>);
static_assert(!Streamable<SecretArray<32>>);

const std::vector<std::uint8_t> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Also true for an empty span.
bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBytesTest, HoldsACopyAndClonesOnRequest) {
  std::vector<std::uint8_t> source = kKey;
  const SecretBytes secret = SecretBytes::copy_of(source);
  // Changing the source after copy_of must not reach the secret.
  source[0] = 99;
  ASSERT_EQ(secret.size(), kKey.size());
  EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), secret.span().begin()));
  const SecretBytes copy = secret.clone();
  EXPECT_TRUE(copy == secret);
  // clone gives separate storage, not a second view of the same bytes.
  EXPECT_NE(copy.span().data(), secret.span().data());

  // A size-only constructor gives that many zero bytes.
  SecretBytes zeros(4);
  EXPECT_EQ(zeros.size(), 4u);
  EXPECT_TRUE(all_zero(zeros.span()));
}

TEST(SecretBytesTest, MoveLeavesSourceEmpty) {
  SecretBytes source = SecretBytes::copy_of(kKey);
  SecretBytes target = std::move(source);
  // A moved-from SecretBytes reports empty. A SecretArray has a fixed size, so its moved-from form
  // is zeroed instead.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.size(), kKey.size());

  SecretBytes assigned = SecretBytes::copy_of(std::vector<std::uint8_t>{9});
  assigned = std::move(target);
  EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), assigned.span().begin()));

  assigned.clear();
  EXPECT_TRUE(assigned.empty());
}

TEST(SecretBytesTest, EqualityComparesSizeAndEveryByte) {
  auto changed_at = [](std::size_t i) {
    std::vector<std::uint8_t> bytes = kKey;
    bytes[i] ^= 0x01;
    return SecretBytes::copy_of(bytes);
  };
  struct Case {
    std::string name;
    SecretBytes other;
    bool equal;
  };
  // The prefix and empty cases differ from base in size, so equality must compare size as well as
  // bytes.
  Case cases[] = {
      {"same bytes", SecretBytes::copy_of(kKey), true},
      {"first byte differs", changed_at(0), false},
      {"last byte differs", changed_at(kKey.size() - 1), false},
      {"prefix", SecretBytes::copy_of(std::span(kKey).first(4)), false},
      {"empty", SecretBytes(), false},
  };
  const SecretBytes base = SecretBytes::copy_of(kKey);
  for (const auto& c : cases) EXPECT_EQ(base == c.other, c.equal) << c.name;
  // Default-constructed and zero-size values compare equal.
  EXPECT_TRUE(SecretBytes() == SecretBytes(0));
}

TEST(SecretArrayTest, MoveWipesSourceAndKeepsBytes) {
  std::array<std::uint8_t, 4> bytes = {0xde, 0xad, 0xbe, 0xef};
  SecretArray<4> source(bytes);
  SecretArray<4> target = std::move(source);
  EXPECT_TRUE(all_zero(source.span()));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), target.span().begin()));

  SecretArray<4> assigned;
  // A default SecretArray starts as all zeros.
  EXPECT_TRUE(all_zero(assigned.span()));
  assigned = std::move(target);
  EXPECT_TRUE(all_zero(target.span()));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(assigned == SecretArray<4>(bytes));
  EXPECT_TRUE(assigned.clone() == assigned);

  bytes[3] = 0xee;
  // Changing only the last source byte breaks equality, so all four bytes are compared.
  EXPECT_FALSE(assigned == SecretArray<4>(bytes));
}

}  // namespace
}  // namespace keelstone::crypto
