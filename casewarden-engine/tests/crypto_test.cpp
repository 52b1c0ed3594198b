/*
 * Tests the HKDF-SHA-256 derivations: hkdf_sha256 with an explicit or absent salt,
 * derive_content_key with a 32-byte root and a salt, and derive_stable_subkey, which matches HKDF
 * with no salt. Expected outputs come from a JSON vector file, from fixed hex strings, and from a
 * second HKDF built on libsodium's HMAC-SHA-256. Each comparison is made on hex text, so a failed
 * derivation shows its error message. Other tests cover salt and info length, single-bit input
 * changes, text versus byte info, and derivation on several threads after start_key_derivation.
 */
#include "casewarden/engine/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <sodium.h>

#include "casewarden/test_support.hpp"
#include "keelstone/crypto/hex.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// One row of the vector file. Only the first 32 bytes of output are kept, since every derivation
// tested here yields 32 bytes.
struct HkdfVector {
  std::string ikm_hex;
  std::string salt_hex;
  std::string info_hex;
  std::string okm_first32_hex;

  static constexpr std::string_view kJsonName = "HkdfVector";
  // Every field is required, so a row that is missing one makes loading fail instead of comparing
  // against an empty string.
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("ikm_hex", &HkdfVector::ikm_hex),
                      json::required("salt_hex", &HkdfVector::salt_hex),
                      json::required("info_hex", &HkdfVector::info_hex),
                      json::required("okm_first32_hex", &HkdfVector::okm_first32_hex)};
  }
};

struct HkdfVectorFile {
  std::vector<HkdfVector> vectors;

  static constexpr std::string_view kJsonName = "HkdfVectorFile";
  static constexpr auto json_fields() {
    return std::tuple{keelstone::json::required("vectors", &HkdfVectorFile::vectors)};
  }
};

using casewarden::test_support::from_hex;
using keelstone::crypto::hex_encode;

std::vector<HkdfVector> load_vectors() {
  return casewarden::test_support::read_vectors<HkdfVectorFile>("hkdf_sha256.json").vectors;
}

// Fills the key with consecutive byte values, so key_of(7) holds 7 through 38.
Key32 key_of(std::uint8_t start) {
  Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

// An error becomes a readable string, so a failed derivation shows up in the mismatch output
// rather than aborting the comparison.
std::string hex_of(const EngineResult<DerivedKey>& key) {
  if (!key) return "error: " + key.error().message();
  return hex_encode(key->span());
}

TEST(HkdfTest, MatchesPublishedVectors) {
  const std::vector<HkdfVector> vectors = load_vectors();
  // Pinning the count stops a truncated or empty vector file from passing with nothing checked.
  ASSERT_EQ(vectors.size(), 6U);
  for (const HkdfVector& v : vectors) {
    const Bytes ikm = from_hex(v.ikm_hex);
    const Bytes salt = from_hex(v.salt_hex);
    const Bytes info = from_hex(v.info_hex);
    EXPECT_EQ(hex_of(hkdf_sha256(ikm, std::span<const std::uint8_t>(salt), info)),
              v.okm_first32_hex)
        << v.info_hex;
    // With an empty salt, an absent salt must give the same output.
    if (salt.empty()) {
      EXPECT_EQ(hex_of(hkdf_sha256(ikm, std::nullopt, info)), v.okm_first32_hex) << v.info_hex;
    }
    // Only a 32-byte ikm fits the fixed-size root span; the other vectors exercise hkdf_sha256
    // alone.
    if (ikm.size() != 32) continue;
    const std::span<const std::uint8_t, 32> root(ikm.data(), 32);
    EXPECT_EQ(hex_of(derive_content_key(root, salt, info)), v.okm_first32_hex) << v.info_hex;
    if (salt.empty()) {
      EXPECT_EQ(hex_of(derive_stable_subkey(root, info)), v.okm_first32_hex) << v.info_hex;
    }
  }
}

TEST(HkdfTest, StableSubkeysUseTheSystemLabelsAsText) {
  const Key32 root = key_of(0);
  struct Case {
    std::string_view label;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"casewarden/signing-key-wrap/v1",
       "9ca5f3c4be94f9449eedc41219b2814241a9e9c49993fef1bc40aac0c8e55d4f"},
      {"casewarden/policy-ruleset-signing/v1",
       "9a25c12a133482e09b9247df580bfb3801bb33f1c14267af3f135b56247d73bd"},
      {"case-title", "1d0ad54b08e0099e85c6a7303372e3dda445a6363d457d9d31dc896e378defd9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(hex_of(derive_stable_subkey(root, c.label)), c.expected) << c.label;
  }
}

// What the start fetches is what later derivations use, on the calling thread and on helper
// threads alike, and starting again changes nothing.
TEST(HkdfTest, DerivesOnEveryThreadAfterStartingTwice) {
  // Starting twice shows that a second start succeeds and does not disturb later derivations.
  for (int i = 0; i < 2; ++i) {
    const auto started = start_key_derivation();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  const Key32 root = key_of(0);
  const std::string_view expected =
      "1d0ad54b08e0099e85c6a7303372e3dda445a6363d457d9d31dc896e378defd9";
  // The vector is sized before any thread starts, so each thread's reference to its own slot stays
  // valid and no two threads write the same string.
  std::vector<std::string> derived(4);
  std::vector<std::thread> threads;
  for (std::string& out : derived) {
    threads.emplace_back([&root, &out] { out = hex_of(derive_stable_subkey(root, "case-title")); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& d : derived) EXPECT_EQ(d, expected);
  // The calling thread must get the same key as the helper threads.
  EXPECT_EQ(hex_of(derive_stable_subkey(root, "case-title")), expected);
}

TEST(HkdfTest, NoSaltEqualsAnEmptySaltAndThirtyTwoZeroBytes) {
  const Key32 root = key_of(7);
  // HMAC pads a key shorter than its block with zero bytes, so an empty salt and 32 zero bytes
  // give the same HMAC key and the same output.
  const Key32 zeros{};
  const std::string stable = hex_of(derive_stable_subkey(root, "case-summary"));
  EXPECT_EQ(hex_of(derive_content_key(root, zeros, "case-summary")), stable);
  EXPECT_EQ(hex_of(derive_content_key(root, {}, "case-summary")), stable);
}

TEST(HkdfTest, EveryInputByteMatters) {
  const Key32 root = key_of(1);
  const Bytes salt = from_hex("00112233445566778899aabbccddeeff");
  const std::string_view info = "claim-statement";
  const std::string base = hex_of(derive_content_key(root, salt, info));
  EXPECT_EQ(hex_of(derive_content_key(root, salt, info)), base);

  Key32 other_root = root;
  // Flips the lowest bit of the last root byte, and below it the top bit of the first salt byte,
  // so that changes at both ends of an input are covered.
  other_root[31] ^= 0x01;
  Bytes other_salt = salt;
  other_salt[0] ^= 0x80;
  // The info variants change only letter case or add one trailing space, and the salt variant
  // drops the last byte. Each must change the output.
  const std::string variants[] = {
      hex_of(derive_content_key(other_root, salt, info)),
      hex_of(derive_content_key(root, other_salt, info)),
      hex_of(derive_content_key(root, salt, "claim-statemenT")),
      hex_of(derive_content_key(root, Bytes(salt.begin(), salt.end() - 1), info)),
      hex_of(derive_content_key(root, salt, "claim-statement ")),
  };
  for (const std::string& v : variants) {
    // 64 hex characters means 32 bytes. An error rendered by hex_of would fail this check as well
    // as the inequality.
    EXPECT_EQ(v.size(), 64U) << v;
    EXPECT_NE(v, base);
  }
}

// A salt and an info of any length are taken whole, well past the 32 KiB at which OpenSSL's
// own HKDF refuses an info. Expected values computed with Python's hmac module.
TEST(HkdfTest, TakesSaltsAndInfoOfAnyLength) {
  const Key32 root = key_of(0);
  const Bytes salt = from_hex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* name;
    EngineResult<DerivedKey> key;
    std::string_view expected;
  };
  // Each key is derived while the table is built, and the loop below only compares the results.
  const Case kCases[] = {
      {"70 000-byte salt", derive_content_key(root, Bytes(70'000, 0x5a), std::string(1'000, 'i')),
       "566581322ebba2efdce9bfc8028939777f6dab6522988fbcb008dfc6af70f19f"},
      {"40 000-byte info, no salt", derive_stable_subkey(root, std::string(40'000, 'i')),
       "ff7b377b4e4d8bbc6c1f11ddda4878d06fa8ba6966a03f384f92bbdf48dbe1b9"},
      {"100 KiB info, no salt", derive_stable_subkey(root, std::string(100 * 1024, 'i')),
       "64c364965262e82db7c04ec44e724a47d8ddc317741f2a1fd7f9f75c1be87f48"},
      {"100 KiB info with salt", derive_content_key(root, salt, std::string(100 * 1024, 'p')),
       "a6ff47d7563b096c76f9be858aa2ab630d3e98cfd2b116cb7b57e627a2c77531"},
  };
  for (const Case& c : kCases) EXPECT_EQ(hex_of(c.key), c.expected) << c.name;
}

// HKDF-SHA-256 to 32 bytes computed a second way, on libsodium's HMAC-SHA-256: extract with the
// salt (32 zero bytes when there is none), then the single expansion block HMAC(PRK, info || 1).
std::string independent_hkdf_hex(std::span<const std::uint8_t> ikm,
                                 std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> info) {
  const Key32 zeros{};
  // An empty salt becomes 32 zero bytes, the HKDF default of one hash length of zeros.
  if (salt.empty()) salt = zeros;
  Key32 prk;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  Key32 okm;
  // With a 32-byte output, the first expansion block is the whole answer, so the counter is 1 and
  // there is no earlier block to chain.
  const std::uint8_t first_block = 0x01;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, info.data(), info.size());
  crypto_auth_hmacsha256_update(&state, &first_block, 1);
  crypto_auth_hmacsha256_final(&state, okm.data());
  return hex_encode(okm);
}

TEST(HkdfTest, LongInfoAgreesWithASecondImplementation) {
  const Key32 root = key_of(9);
  const Bytes salt(16, 0xa5);
  // The lengths straddle 32 * 1024 by one byte on each side, and also include empty and very long
  // info.
  const std::size_t kLengths[] = {0, 1, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 100 * 1024};
  for (const std::size_t length : kLengths) {
    Bytes info(length);
    // The bytes follow i * 7 + 3 truncated to 8 bits: i = 36 gives 255, and i = 37 wraps to 6.
    for (std::size_t i = 0; i < length; ++i) info[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(hex_of(derive_content_key(root, salt, info)), independent_hkdf_hex(root, salt, info))
        << length;
    // The stable subkey is checked against the second implementation with an empty salt.
    EXPECT_EQ(hex_of(derive_stable_subkey(root, info)), independent_hkdf_hex(root, {}, info))
        << length;
  }
}

TEST(HkdfTest, TextAndByteInfoAgree) {
  const Key32 root = key_of(3);
  const std::string_view label = "source-identity";
  // The same characters as bytes, with no terminator, so both calls must see identical info.
  const Bytes label_bytes(label.begin(), label.end());
  const Bytes salt = {1, 2, 3};
  EXPECT_EQ(hex_of(derive_content_key(root, salt, label)),
            hex_of(derive_content_key(root, salt, label_bytes)));
  EXPECT_EQ(hex_of(derive_stable_subkey(root, label)),
            hex_of(derive_stable_subkey(root, label_bytes)));
}

}  // namespace
}  // namespace casewarden::engine
