/*
 * Tests Ed25519 signing and verification: stored vectors, keys derived from a 32-byte seed, moves,
 * refusal of altered or non-canonical signatures, the hex and JSON forms of Signature, and
 * sign_canonical, which signs an object's canonical JSON bytes. OpenSSL's allocator is replaced
 * during static initialisation by one that fails on request, so a test can drive out-of-memory
 * behaviour. libsodium is used only to build a signature by hand whose R is the identity. seed_of
 * makes every key here reproducible.
 */
#include "keelstone/crypto/sign.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/crypto/canonical.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {
namespace {

using error::CoreError;

using casewarden::test_support::bytes_of;
using casewarden::test_support::from_hex;

// OpenSSL's allocations, made to fail on request. Installed before the library allocates
// anything (while this program starts), or OpenSSL keeps its own allocator.
std::atomic<bool> openssl_out_of_memory{false};

// Returns null while openssl_out_of_memory is set and plain malloc otherwise; file and line are
// unused.
void* openssl_malloc(std::size_t size, const char* /*file*/, int /*line*/) {
  return openssl_out_of_memory ? nullptr : std::malloc(size);
}
void* openssl_realloc(void* p, std::size_t size, const char* /*file*/, int /*line*/) {
  return openssl_out_of_memory ? nullptr : std::realloc(p, size);
}
// Always frees, so memory allocated before the flag was set can still be released.
void openssl_free(void* p, const char* /*file*/, int /*line*/) { std::free(p); }

// A namespace-scope initialiser runs before main, and so before any test calls OpenSSL. A return
// of 1 means the replacement took effect, which the out-of-memory test asserts.
const bool kFailingAllocatorInstalled =
    CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

// Seed bytes run first, first+1, … and wrap mod 256. For example, seed_of(7) gives 7 through 38.
std::array<std::uint8_t, 32> seed_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The same signature with S replaced by S + L: the group equation still holds, but S is no longer
// below L.
Signature with_s_plus_order(const Signature& signature) {
  // Adds the little-endian order to S, the second 32 bytes, one byte at a time with carry. A byte
  // sum of 0x10d stores 0x0d and carries 1 into the next byte. The carry out of the last byte is
  // dropped.
  std::array<std::uint8_t, 64> bytes = signature.bytes();
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + kGroupOrder[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return Signature::from_bytes(bytes);
}

// ---- known answers ----

struct Ed25519Vector {
  std::string seed_hex;
  std::string public_hex;
  std::string message_hex;
  std::string signature_hex;
  // false marks a signature that must be refused; for such vectors the key's own signature is not
  // compared.
  bool valid;
  static constexpr std::string_view kJsonName = "Ed25519Vector";
  static constexpr auto json_fields() {
    return std::tuple{json::required("seed_hex", &Ed25519Vector::seed_hex),
                      json::required("public_hex", &Ed25519Vector::public_hex),
                      json::required("message_hex", &Ed25519Vector::message_hex),
                      json::required("signature_hex", &Ed25519Vector::signature_hex),
                      json::required("valid", &Ed25519Vector::valid)};
  }
};

struct Ed25519Vectors {
  std::vector<Ed25519Vector> vectors;
  static constexpr std::string_view kJsonName = "Ed25519Vectors";
  static constexpr auto json_fields() {
    return std::tuple{json::required("vectors", &Ed25519Vectors::vectors)};
  }
};

// Checks each vector in turn: the public key derived from the seed, verification of the stored
// signature, and, for valid vectors, signing.
TEST(Ed25519Test, MatchesRfc8032Vectors) {
  const auto file = casewarden::test_support::read_vectors<Ed25519Vectors>("ed25519.json");
  ASSERT_FALSE(file.vectors.empty());
  int invalid_seen = 0;
  for (const auto& v : file.vectors) {
    const auto seed = from_hex(v.seed_hex);
    ASSERT_EQ(seed.size(), 32u);
    // The seed alone fixes the key, so the derived public key must match public_hex.
    const SigningKey key = SigningKey::from_bytes(std::span<const std::uint8_t, 32>(seed));
    EXPECT_EQ(key.verifying_key().to_hex(), v.public_hex);

    const auto message = from_hex(v.message_hex);
    const auto signature = Signature::from_hex(v.signature_hex);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    const auto verified = key.verifying_key().verify_bytes(message, *signature);
    if (v.valid) {
      // Signing is deterministic, so for a valid vector the produced signature must equal the
      // stored one byte for byte.
      EXPECT_EQ(key.sign_bytes(message).to_hex(), v.signature_hex);
      EXPECT_TRUE(verified.has_value()) << v.signature_hex;
    } else {
      ++invalid_seen;
      ASSERT_FALSE(verified.has_value()) << v.signature_hex;
      EXPECT_TRUE(verified.error().is<CoreError::SignatureInvalid>());
      EXPECT_EQ(verified.error().message(), "signature verification failed");
    }
  }
  // Requires at least one invalid vector, so the refusal branch is exercised.
  EXPECT_GE(invalid_seen, 1);
}

// ---- keys ----

TEST(SigningKeyTest, FromBytesIsDeterministic) {
  const auto seed = seed_of(7);
  const SigningKey a = SigningKey::from_bytes(seed);
  const SigningKey b = SigningKey::from_bytes(seed);
  EXPECT_EQ(a.verifying_key(), b.verifying_key());
  // The free function verifying_key(a) must agree with the member.
  EXPECT_EQ(verifying_key(a), a.verifying_key());
  EXPECT_EQ(a.sign_bytes(bytes_of("m")), b.sign_bytes(bytes_of("m")));
  EXPECT_NE(SigningKey::from_bytes(seed_of(8)).verifying_key(), a.verifying_key());
  // secret_bytes gives back the seed itself, not an expanded form.
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), a.secret_bytes().begin()));
}

TEST(SigningKeyTest, GenerateGivesFreshUsableKeys) {
  const SigningKey a = SigningKey::generate();
  const SigningKey b = SigningKey::generate();
  // Two generated keys must differ, and a generated key must verify its own signature.
  EXPECT_NE(a.verifying_key(), b.verifying_key());
  const auto message = bytes_of("generated");
  EXPECT_TRUE(a.verifying_key().verify_bytes(message, a.sign_bytes(message)).has_value());
  // The secret rebuilds the same key, which is how a sealed key is unlocked again.
  EXPECT_EQ(SigningKey::from_bytes(a.secret_bytes()).verifying_key(), a.verifying_key());
}

TEST(SigningKeyTest, MovedKeyKeepsSigningAndSourceSecretIsWiped) {
  SigningKey source = SigningKey::from_bytes(seed_of(1));
  const VerifyingKey expected = source.verifying_key();
  SigningKey moved = std::move(source);
  const auto message = bytes_of("after move");
  EXPECT_TRUE(expected.verify_bytes(message, moved.sign_bytes(message)).has_value());
  // The moved-from key's secret must read as all zeros.
  for (std::uint8_t b : source.secret_bytes()) EXPECT_EQ(b, 0);  // NOLINT(bugprone-use-after-move)
}

// ---- verification ----

class VerifyTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so key_ and message_ exist before signature_ is
  // made from them.
  SigningKey key_ = SigningKey::from_bytes(seed_of(42));
  std::vector<std::uint8_t> message_ = bytes_of("{\"action\":\"import\",\"sequence\":1}");
  Signature signature_ = key_.sign_bytes(message_);
};

// Without memory, OpenSSL can neither import a key nor sign: that is an allocation failure like
// any other, which the program reports, never a signal.
TEST(SigningKeyTest, OutOfMemoryInTheLibraryIsABadAlloc) {
  // The flag acts only through the replaced allocator, so the test stops if the replacement did
  // not take.
  ASSERT_TRUE(kFailingAllocatorInstalled);
  const auto seed = seed_of(9);
  // The key is built while memory is available. Afterwards both signing and building a new key
  // must throw std::bad_alloc.
  const SigningKey key = SigningKey::from_bytes(seed);
  const std::vector<std::uint8_t> message = {1, 2, 3};
  openssl_out_of_memory = true;
  EXPECT_THROW((void)key.sign_bytes(message), std::bad_alloc);
  EXPECT_THROW((void)SigningKey::from_bytes(seed_of(10)), std::bad_alloc);
  // EXPECT_THROW does not return early, so this reset runs even if a check above fails, and later
  // OpenSSL calls get memory again. The final line shows the key still signs once memory is back.
  openssl_out_of_memory = false;
  EXPECT_TRUE(key.verifying_key().verify_bytes(message, key.sign_bytes(message)).has_value());
}

TEST_F(VerifyTest, AcceptsOwnSignature) {
  EXPECT_TRUE(key_.verifying_key().verify_bytes(message_, signature_).has_value());
  const std::vector<std::uint8_t> empty;
  // An empty message signs and verifies like any other.
  EXPECT_TRUE(key_.verifying_key().verify_bytes(empty, key_.sign_bytes(empty)).has_value());
}

TEST_F(VerifyTest, RefusesAnyChangedMessageByte) {
  // A single-bit change at any message position must fail verification with the same message.
  for (std::size_t i = 0; i < message_.size(); ++i) {
    auto changed = message_;
    changed[i] ^= 0x01;
    const auto r = key_.verifying_key().verify_bytes(changed, signature_);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().message(), "signature verification failed");
  }
}

TEST_F(VerifyTest, RefusesOtherKeyTamperedSignatureAndNonCanonicalS) {
  // Flips the top bit of one signature byte: byte 0 lies in R and byte 40 in S.
  auto flipped = [&](std::size_t i) {
    std::array<std::uint8_t, 64> bytes = signature_.bytes();
    bytes[i] ^= 0x80;
    return Signature::from_bytes(bytes);
  };
  struct Case {
    std::string name;
    VerifyingKey key;
    std::vector<std::uint8_t> message;
    Signature signature;
  };
  // The cases cover a wrong key, changes to R or S, S raised by the order, and a message with one
  // added space or no bytes at all. Each must give SignatureInvalid.
  const Case cases[] = {
      {"other key", SigningKey::from_bytes(seed_of(43)).verifying_key(), message_, signature_},
      {"R changed", key_.verifying_key(), message_, flipped(0)},
      {"S changed", key_.verifying_key(), message_, flipped(40)},
      {"S increased by L", key_.verifying_key(), message_, with_s_plus_order(signature_)},
      {"message extended", key_.verifying_key(),
       bytes_of("{\"action\":\"import\",\"sequence\":1} "), signature_},
      {"empty message", key_.verifying_key(), {}, signature_},
      {"all-zero signature", key_.verifying_key(), message_, Signature::from_bytes({})},
  };
  for (const auto& c : cases) {
    const auto r = c.key.verify_bytes(c.message, c.signature);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<CoreError::SignatureInvalid>()) << c.name;
  }
}

// Verification is the cofactorless rule and nothing stricter: an R of small order is not refused
// for that alone. With R the identity point, [S]B - [k]A equals R exactly when S = k * a (mod L),
// a being the key's clamped secret scalar, so the holder of the secret can make such a signature
// and it must verify (a verifier that rejects small-order points, as some libraries do, would
// refuse it).
TEST_F(VerifyTest, AcceptsASignatureWhoseRHasSmallOrder) {
  // sodium_init returns a negative value only on failure; 0 and 1 both mean ready.
  ASSERT_GE(sodium_init(), 0);
  const auto seed = seed_of(42);  // the fixture's key
  std::array<std::uint8_t, 64> expanded{};
  // The secret scalar is the lower half of SHA-512 over the seed, clamped: the low three bits are
  // cleared, the top bit is cleared and the next bit is set.
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // The clamped half is zero-extended to 64 bytes because scalar_reduce takes 64 bytes; its output
  // is a reduced mod L.
  std::array<std::uint8_t, 64> wide_a{};
  std::copy_n(expanded.begin(), 32, wide_a.begin());
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide_a.data());

  std::array<std::uint8_t, 64> bytes{};
  bytes[0] = 0x01;  // R: the encoding of the identity point (y = 1)
  const VerifyingKey public_key = key_.verifying_key();
  // The transcript is R, then the public key, then the message. Its SHA-512 reduced mod L is the
  // challenge k that the verifier also computes.
  std::vector<std::uint8_t> transcript(bytes.begin(), bytes.begin() + 32);
  transcript.insert(transcript.end(), public_key.bytes().begin(), public_key.bytes().end());
  transcript.insert(transcript.end(), message_.begin(), message_.end());
  std::array<std::uint8_t, 64> k_wide{};
  crypto_hash_sha512(k_wide.data(), transcript.data(), transcript.size());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
  // S = k * a mod L goes into the second half, so [S]B equals [k]A and the equation holds with R
  // the identity.
  crypto_core_ed25519_scalar_mul(bytes.data() + 32, k.data(), a.data());

  const Signature small_order_r = Signature::from_bytes(bytes);
  EXPECT_TRUE(public_key.verify_bytes(message_, small_order_r).has_value());
  // The same signature over another message fails as usual.
  EXPECT_FALSE(public_key.verify_bytes(bytes_of("other"), small_order_r).has_value());
}

// ---- hex form ----

TEST(SignatureTest, HexRoundTripsAndReadsUpperCase) {
  const Signature signature = SigningKey::from_bytes(seed_of(3)).sign_bytes(bytes_of("hex"));
  const std::string hex = signature.to_hex();
  EXPECT_EQ(hex.size(), 128u);
  // to_hex writes lower case only: 64 bytes as 128 digits.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both the lower-case and upper-case text must parse back to an equal signature.
  for (const std::string& text : {hex, upper}) {
    const auto back = Signature::from_hex(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, signature);
  }
}

// The order of checks matches ContentHash: length in bytes first, then pairs left to right. A
// control character is shown escaped inside the quoted pair.
TEST(SignatureTest, FromHexRefusesWithExactMessage) {
  const std::string hex128(128, 'a');
  const std::string hex126(126, 'a');
  const std::string hex125(125, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"127 digits", hex128.substr(1),
       "validation failed: ed25519 signature must be 128 hex characters, got 127"},
      {"129 digits", hex128 + "a",
       "validation failed: ed25519 signature must be 128 hex characters, got 129"},
      {"empty", "", "validation failed: ed25519 signature must be 128 hex characters, got 0"},
      {"bad first pair", "zz" + hex126, "validation failed: invalid hex in signature: \"zz\""},
      {"plus sign and a digit", hex126 + "+f",
       "validation failed: invalid hex in signature: \"+f\""},
      {"control character", "\t1" + hex126,
       "validation failed: invalid hex in signature: \"\\t1\""},
      // 126 digits and one two-byte character: 128 bytes, so the length passes.
      {"two-byte character at an even offset", "\xc3\xa9" + hex126,
       "validation failed: invalid hex in signature: \"\xc3\xa9\""},
      {"two-byte character at an odd offset", "a\xc3\xa9" + hex125,
       "validation failed: signature is not ASCII"},
  };
  for (const auto& c : cases) {
    const auto signature = Signature::from_hex(c.text);
    ASSERT_FALSE(signature.has_value()) << c.name;
    EXPECT_EQ(signature.error().message(), c.message) << c.name;
    // Every refusal in this set is a Validation error.
    EXPECT_TRUE(signature.error().is<CoreError::Validation>()) << c.name;
  }
}

// ---- JSON ----

struct Signed {
  std::string body;
  Signature signature;
  static constexpr std::string_view kJsonName = "Signed";
  static constexpr auto json_fields() {
    return std::tuple{json::required("body", &Signed::body),
                      json::required("signature", &Signed::signature)};
  }
};

TEST(SignatureJsonTest, WritesHexAndReadsItBack) {
  const Signature signature = SigningKey::from_bytes(seed_of(5)).sign_bytes(bytes_of("json"));
  const Signed record{"b", signature};
  const std::string text = json::to_json(record);
  // The signature is stored as its to_hex text in a JSON string.
  EXPECT_EQ(text, "{\"body\":\"b\",\"signature\":\"" + signature.to_hex() + "\"}");
  const auto back = json::from_json<Signed>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->signature, signature);
}

TEST(SignatureJsonTest, ReadRefusesWithErrorDisplayText) {
  const auto r = json::from_json<Signed>(R"({"body":"b","signature":"abcd"})");
  ASSERT_FALSE(r.has_value());
  // Column 25 is the opening quote of the signature value, after {"body":"b","signature":.
  EXPECT_EQ(r.error().message,
            "validation failed: ed25519 signature must be 128 hex characters, got 4 at line 1 "
            "column 25");
}

// ---- canonical signing ----

struct Event {
  // b is declared before a, but the canonical bytes expected below put "a" first, so the canonical
  // form orders keys by name and not by declaration.
  std::uint64_t b;
  std::vector<std::string> a;
  static constexpr std::string_view kJsonName = "Event";
  static constexpr auto json_fields() {
    return std::tuple{json::required("b", &Event::b), json::required("a", &Event::a)};
  }
};

// A leaf whose JSON form is a floating-point number, which the canonical form refuses.
struct Ratio {
  double value;
};
// Always fails; these tests only write Ratio.
json::Result<Ratio> json_read(json::Input& in, json::As<Ratio>) {
  return std::unexpected(in.error("not read in these tests"));
}
// Writes the value as a floating-point JSON number, which the canonical form refuses.
void json_write(json::Sink& out, const Ratio& r) { out.floating(r.value); }

struct Weighted {
  Ratio weight;
  static constexpr std::string_view kJsonName = "Weighted";
  static constexpr auto json_fields() {
    return std::tuple{json::required("weight", &Weighted::weight)};
  }
};

TEST(SignCanonicalTest, SignsTheCanonicalBytesDeterministically) {
  const SigningKey key = SigningKey::from_bytes(seed_of(9));
  const Event event{1, {"x", "y"}};
  // Two calls with the same key and value must give the same signature.
  const auto first = sign_canonical(key, event);
  const auto second = sign_canonical(key, event);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);

  // The canonical form is compact, key-sorted JSON with no spaces. Signing these bytes directly
  // must give the same signature.
  const auto canonical = bytes_of(R"({"a":["x","y"],"b":1})");
  EXPECT_EQ(*first, key.sign_bytes(canonical));
  EXPECT_TRUE(key.verifying_key().verify_bytes(canonical, *first).has_value());

  const Event changed{2, {"x", "y"}};
  const auto changed_bytes = to_canonical_bytes(changed);
  ASSERT_TRUE(changed_bytes.has_value());
  // The signature covers the value, so changing b makes verification fail.
  EXPECT_FALSE(key.verifying_key().verify_bytes(*changed_bytes, *first).has_value());
}

TEST(SignCanonicalTest, PassesOnCanonicalFormFailure) {
  const SigningKey key = SigningKey::from_bytes(seed_of(9));
  // The canonical-form failure is passed through as CanonicalSerialization. Its message names the
  // field path "weight" and gives advice on what to use instead.
  const auto r = sign_canonical(key, Weighted{{0.5}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CoreError::CanonicalSerialization>());
  EXPECT_EQ(r.error().message(),
            "canonical serialization failed: floating-point number at weight cannot be "
            "canonicalised; use an integer or a decimal string in signed contracts");
}

}  // namespace
}  // namespace keelstone::crypto
