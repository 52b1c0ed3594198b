/*
 * Tests content hashing from input bytes to text and JSON. The one-shot blake3_hash is checked
 * against stored vectors, and the incremental Blake3Hasher is checked against blake3_hash for many
 * ways of cutting the input. The tests also cover the "algorithm:hex" text form of ContentHash and
 * the exact refusals of its parser. Vector inputs are rebuilt from a length alone using the byte
 * pattern i % 251, so a vector needs only a length and the expected hex. Equality is checked
 * through both ct_eq and operator==. The JSON tests show that a ContentHash field is stored as its
 * text form and that parse errors gain a line and column.
 */
#include "keelstone/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {
namespace {

using error::CoreError;

// 64 lower-case hex digits, the text length of a 32-byte digest. Bytes 0, 10 and 31 decode to
// 0x00, 0xaa and 0xff, which FromStrReadsBothAlgorithmsAndEitherCase spot-checks.
const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using casewarden::test_support::bytes_of;

// ---- known answers ----

struct Blake3Vector {
  // Only the input length is stored; the test regenerates the input bytes from it.
  std::uint64_t input_len;
  std::string hash_hex;
  static constexpr std::string_view kJsonName = "Blake3Vector";
  // Pairs each JSON key with the member it fills, in the form the json library reads through
  // kJsonName and json_fields.
  static constexpr auto json_fields() {
    return std::tuple{json::required("input_len", &Blake3Vector::input_len),
                      json::required("hash_hex", &Blake3Vector::hash_hex)};
  }
};

// The top level of the vector file: a single object whose "vectors" array holds every case.
struct Blake3Vectors {
  std::vector<Blake3Vector> vectors;
  static constexpr std::string_view kJsonName = "Blake3Vectors";
  static constexpr auto json_fields() {
    return std::tuple{json::required("vectors", &Blake3Vectors::vectors)};
  }
};

TEST(Blake3HashTest, MatchesIndependentImplementation) {
  const auto file = casewarden::test_support::read_vectors<Blake3Vectors>("blake3.json");
  // An empty list fails here, so the loop below cannot pass without checking anything.
  ASSERT_FALSE(file.vectors.empty());
  for (const auto& v : file.vectors) {
    std::vector<std::uint8_t> input(v.input_len);
    // The pattern has period 251, which divides neither 64 nor 1024, so block and chunk edges see
    // varied bytes. For example, byte 251 is 0 again and byte 256 is 5.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const ContentHash hash = blake3_hash(input);
    // Each failure message carries the length, so a mismatch names its vector.
    EXPECT_EQ(hash.algorithm(), HashAlgorithm::kBlake3) << "input_len " << v.input_len;
    EXPECT_EQ(hash.to_hex(), v.hash_hex) << "input_len " << v.input_len;
  }
}

// Compares the incremental hasher with the one-shot hash for 14 lengths and 8 piece sizes, 111
// combinations once the one skipped pair is removed.
TEST(Blake3HasherTest, PiecesHashAsTheWholeHowEverTheyAreCut) {
  // Lengths around the block (64 bytes) and chunk (1024 bytes) boundaries, and inputs of many
  // chunks, where the hash is a tree of chunk hashes.
  const std::size_t lengths[] = {0,    1,    63,   64,   65,    1023,   1024,
                                 1025, 2048, 2049, 3072, 31744, 102400, (3 << 20) + 5};
  // Pieces of one byte, within a block, across block and chunk boundaries, and larger than most
  // inputs.
  const std::size_t piece_sizes[] = {1, 7, 64, 1000, 1024, 1025, 4096, 1 << 20};
  // The last length, (3 << 20) + 5, is three MiB plus five bytes, so the final chunk is partial.
  // For each length the one-shot hash is the reference that every cutting must reproduce.
  for (const std::size_t length : lengths) {
    std::vector<std::uint8_t> input(length);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const ContentHash whole = blake3_hash(input);
    for (const std::size_t piece : piece_sizes) {
      if (piece == 1 && length > 102400) continue;  // slow, and nothing new
      // The trace labels every failure below with its length and piece size, since the same checks
      // run for every combination.
      SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(piece));
      Blake3Hasher hasher;
      const std::span<const std::uint8_t> all(input);
      for (std::size_t at = 0; at < all.size(); at += piece) {
        // The last piece is clipped to what remains. For example, length 65 in pieces of 64 feeds
        // 64 bytes and then 1.
        hasher.update(all.subspan(at, std::min(piece, all.size() - at)));
        hasher.update({});  // an empty piece changes nothing
      }
      const ContentHash hash = hasher.finalize();
      EXPECT_EQ(hash.algorithm(), HashAlgorithm::kBlake3);
      EXPECT_EQ(hash, whole);
    }
  }
}

// finalize neither consumes nor resets the hasher. Later updates continue from the same state, and
// each finalize covers everything fed so far.
TEST(Blake3HasherTest, FinalizeLeavesTheHasherToGoOnAndMovesKeepTheState) {
  Blake3Hasher hasher;
  // Finalising before any update must equal hashing empty input.
  EXPECT_EQ(hasher.finalize(), blake3_hash({}));
  hasher.update(bytes_of("evidence "));
  EXPECT_EQ(hasher.finalize(), blake3_hash(bytes_of("evidence ")));
  // Move construction and then move assignment must carry the buffered "evidence " across, so the
  // last digest covers both pieces.
  Blake3Hasher moved(std::move(hasher));
  moved.update(bytes_of("bytes"));
  EXPECT_EQ(moved.finalize(), blake3_hash(bytes_of("evidence bytes")));
  Blake3Hasher assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.finalize(), blake3_hash(bytes_of("evidence bytes")));
}

// The digest for zero-length input is fixed as literal text, so this check does not depend on the
// vector file.
TEST(Blake3HashTest, EmptyInputGivesPublishedDigest) {
  const ContentHash hash = blake3_hash({});
  EXPECT_EQ(hash.to_string(),
            "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// ---- text form ----

TEST(ContentHashTest, TextFormIsAlgorithmColonLowerHex) {
  const ContentHash hash = blake3_hash(bytes_of("abc"));
  const std::string text = hash.to_string();
  // 71 characters: "blake3:" is 7, plus 64 hex digits for a 32-byte digest.
  EXPECT_EQ(text.size(), 71u);
  EXPECT_EQ(text, "blake3:" + hash.to_hex());
  // Streaming a hash must give exactly its to_string text.
  std::ostringstream streamed;
  streamed << hash;
  EXPECT_EQ(streamed.str(), text);
  // json_word gives each algorithm's lower-case name, the same word used as the text prefix.
  EXPECT_EQ(json::json_word(HashAlgorithm::kBlake3), "blake3");
  EXPECT_EQ(json::json_word(HashAlgorithm::kSha256), "sha256");
}

TEST(ContentHashTest, FromStrReadsBothAlgorithmsAndEitherCase) {
  struct Case {
    std::string text;
    HashAlgorithm algorithm;
    std::string written;
  };
  // The case is mixed within the last bytes, showing that case is accepted digit by digit.
  // to_string still writes these bytes back in lower case.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AabBccDdEeFf";
  const Case cases[] = {
      {"blake3:" + kHex64, HashAlgorithm::kBlake3, "blake3:" + kHex64},
      {"sha256:" + kHex64, HashAlgorithm::kSha256, "sha256:" + kHex64},
      {"blake3:" + upper, HashAlgorithm::kBlake3, "blake3:" + kHex64},
  };
  for (const auto& c : cases) {
    const auto hash = ContentHash::from_str(c.text);
    ASSERT_TRUE(hash.has_value()) << c.text << ": " << hash.error();
    EXPECT_EQ(hash->algorithm(), c.algorithm);
    // Bytes 0, 10 and 31 show that hex pairs land in the digest in order.
    EXPECT_EQ(hash->digest()[0], 0x00);
    EXPECT_EQ(hash->digest()[10], 0xaa);
    EXPECT_EQ(hash->digest()[31], 0xff);
    EXPECT_EQ(hash->to_string(), c.written);
  }
}

TEST(ContentHashTest, FromStrRoundTripsComputedHash) {
  const ContentHash hash = blake3_hash(bytes_of("evidence bytes"));
  const auto back = ContentHash::from_str(hash.to_string());
  ASSERT_TRUE(back.has_value());
  // Parsing to_string's output must give a hash equal to the original.
  EXPECT_TRUE(back->ct_eq(hash));
}

// Which CoreError alternative a refusal case expects.
enum class Variant { kValidation, kUnknownAlgorithm };

// The cases fix the order of checks. The text is split at the first colon, and the name is looked
// up exactly as written, so case matters. Then the digest length is counted in bytes, and pairs
// are read left to right, with the first failing pair choosing the message. The name is checked
// before the digest, so "Sha256:zz" reports the name and not the length.
TEST(ContentHashTest, FromStrRefusesWithExactMessage) {
  struct Case {
    std::string name;
    std::string text;
    Variant variant;
    std::string message;
  };
  // hex62 and hex61 drop two or three leading digits, leaving room for multi-byte characters while
  // the total stays at 64 bytes.
  const std::string hex62 = kHex64.substr(2);
  const std::string hex61 = kHex64.substr(3);
  // A pair that is exactly one two-byte character is quoted as invalid hex. A pair that cuts a
  // multi-byte character in two, as at an odd offset or with a three-byte character, is reported
  // as not ASCII. Signs and spaces inside a pair are also refused.
  const Case cases[] = {
      {"no colon", "blake3", Variant::kValidation,
       "validation failed: content hash must be 'algorithm:hex', got \"blake3\""},
      {"empty", "", Variant::kValidation,
       "validation failed: content hash must be 'algorithm:hex', got \"\""},
      {"no colon, quoted in debug form", "a\"b\\c\n", Variant::kValidation,
       "validation failed: content hash must be 'algorithm:hex', got \"a\\\"b\\\\c\\n\""},
      {"unknown name", "md5:" + kHex64, Variant::kUnknownAlgorithm,
       "unknown or rejected algorithm: md5"},
      {"empty name", ":" + kHex64, Variant::kUnknownAlgorithm, "unknown or rejected algorithm: "},
      {"name in capitals", "BLAKE3:" + kHex64, Variant::kUnknownAlgorithm,
       "unknown or rejected algorithm: BLAKE3"},
      {"name checked before digest", "Sha256:zz", Variant::kUnknownAlgorithm,
       "unknown or rejected algorithm: Sha256"},
      {"name up to the first colon", "blake3x:" + kHex64, Variant::kUnknownAlgorithm,
       "unknown or rejected algorithm: blake3x"},
      {"63 digits", "blake3:" + kHex64.substr(1), Variant::kValidation,
       "validation failed: content hash digest must be 64 hex characters, got 63"},
      {"65 digits", "blake3:" + kHex64 + "0", Variant::kValidation,
       "validation failed: content hash digest must be 64 hex characters, got 65"},
      {"empty digest", "sha256:", Variant::kValidation,
       "validation failed: content hash digest must be 64 hex characters, got 0"},
      {"further colon, wrong length", "blake3:" + kHex64.substr(0, 32) + ":" + kHex64.substr(32),
       Variant::kValidation,
       "validation failed: content hash digest must be 64 hex characters, got 65"},
      {"further colon, right length", "blake3:" + hex62 + ":a", Variant::kValidation,
       "validation failed: invalid hex in content hash: \":a\""},
      {"length counted in bytes", "blake3:" + hex62 + "\xc3\xa9\xc3\xa9", Variant::kValidation,
       "validation failed: content hash digest must be 64 hex characters, got 66"},
      {"bad first pair", "blake3:g0" + hex62, Variant::kValidation,
       "validation failed: invalid hex in content hash: \"g0\""},
      {"plus sign and a digit", "blake3:" + kHex64.substr(0, 30) + "+f" + kHex64.substr(32),
       Variant::kValidation, "validation failed: invalid hex in content hash: \"+f\""},
      {"minus sign and a digit", "blake3:-1" + hex62, Variant::kValidation,
       "validation failed: invalid hex in content hash: \"-1\""},
      {"space in a pair", "blake3:" + hex62 + " 1", Variant::kValidation,
       "validation failed: invalid hex in content hash: \" 1\""},
      {"two-byte character at an even offset", "blake3:\xc3\xa9" + hex62, Variant::kValidation,
       "validation failed: invalid hex in content hash: \"\xc3\xa9\""},
      {"two-byte character at an odd offset", "blake3:a\xc3\xa9" + hex61, Variant::kValidation,
       "validation failed: content hash digest is not ASCII"},
      {"three-byte character", "blake3:\xe2\x82\xac" + hex61, Variant::kValidation,
       "validation failed: content hash digest is not ASCII"},
      {"first failing pair decides: hex", "blake3:zza\xc3\xa9" + kHex64.substr(5),
       Variant::kValidation, "validation failed: invalid hex in content hash: \"zz\""},
      {"first failing pair decides: not ASCII", "blake3:a\xc3\xa9zz" + kHex64.substr(5),
       Variant::kValidation, "validation failed: content hash digest is not ASCII"},
  };
  // Each case checks the display message and also which CoreError alternative was returned.
  for (const auto& c : cases) {
    const auto hash = ContentHash::from_str(c.text);
    ASSERT_FALSE(hash.has_value()) << c.name;
    EXPECT_EQ(hash.error().message(), c.message) << c.name;
    if (c.variant == Variant::kValidation) {
      EXPECT_TRUE(hash.error().is<CoreError::Validation>()) << c.name;
    } else {
      EXPECT_TRUE(hash.error().is<CoreError::UnknownAlgorithm>()) << c.name;
    }
  }
}

TEST(ContentHashTest, UnknownAlgorithmHoldsNameAsWritten) {
  const auto hash = ContentHash::from_str("Md5:" + kHex64);
  ASSERT_FALSE(hash.has_value());
  // get_if gives the UnknownAlgorithm payload. Its text keeps the name with its original case,
  // "Md5" and not "md5".
  const auto* unknown = hash.error().get_if<CoreError::UnknownAlgorithm>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->text, "Md5");
}

// ---- comparison ----

TEST(ContentHashTest, CtEqComparesAlgorithmAndEveryDigestByte) {
  const ContentHash base = blake3_hash(bytes_of("x"));
  // Flips the lowest bit of one digest byte and rebuilds a BLAKE3 hash from the parts, so exactly
  // one byte differs from base.
  auto changed_at = [&](std::size_t i) {
    ContentHash::Digest d = base.digest();
    d[i] ^= 0x01;
    return ContentHash::from_parts(HashAlgorithm::kBlake3, d);
  };
  struct Case {
    std::string name;
    ContentHash other;
    bool equal;
  };
  // The algorithm is part of equality, so an identical digest under sha256 is not equal.
  const Case cases[] = {
      {"same", ContentHash::from_parts(HashAlgorithm::kBlake3, base.digest()), true},
      {"other algorithm, same digest",
       ContentHash::from_parts(HashAlgorithm::kSha256, base.digest()), false},
      {"first byte differs", changed_at(0), false},
      {"middle byte differs", changed_at(16), false},
      {"last byte differs", changed_at(31), false},
  };
  // Each case is checked in both argument orders and through operator==, which must agree with
  // ct_eq.
  for (const auto& c : cases) {
    EXPECT_EQ(base.ct_eq(c.other), c.equal) << c.name;
    EXPECT_EQ(c.other.ct_eq(base), c.equal) << c.name;
    EXPECT_EQ(base == c.other, c.equal) << c.name;
  }
}

// ---- JSON ----

struct Holder {
  ContentHash hash;
  std::optional<ContentHash> previous;
  static constexpr std::string_view kJsonName = "Holder";
  static constexpr auto json_fields() {
    // previous is optional: it is left out when empty, and on reading it may be absent or null.
    return std::tuple{json::required("hash", &Holder::hash),
                      json::optional("previous", &Holder::previous)};
  }
};

TEST(ContentHashJsonTest, WritesTextFormAndReadsItBack) {
  const ContentHash a = blake3_hash(bytes_of("a"));
  const ContentHash b = blake3_hash(bytes_of("b"));
  const Holder with{a, b};
  const std::string text = json::to_json(with);
  // Output keys follow the json_fields order, and each hash is written as its to_string text
  // inside a JSON string.
  EXPECT_EQ(text, "{\"hash\":\"" + a.to_string() + "\",\"previous\":\"" + b.to_string() + "\"}");
  const auto back = json::from_json<Holder>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->hash, a);
  ASSERT_TRUE(back->previous.has_value());
  EXPECT_EQ(*back->previous, b);

  const Holder without{a, std::nullopt};
  // An empty optional is left out entirely, not written as null.
  EXPECT_EQ(json::to_json(without), "{\"hash\":\"" + a.to_string() + "\"}");
  const auto null_previous =
      json::from_json<Holder>("{\"hash\":\"" + a.to_string() + "\",\"previous\":null}");
  ASSERT_TRUE(null_previous.has_value()) << null_previous.error().message;
  // Reading an explicit null gives an empty optional.
  EXPECT_FALSE(null_previous->previous.has_value());
}

TEST(ContentHashJsonTest, ReadRefusesWithErrorDisplayText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"hash":"blake3:zz"})",
       "validation failed: content hash digest must be 64 hex characters, got 2 at line 1 column "
       "9"},
      {R"({"hash":"md5:)" + kHex64 + "\"}",
       "unknown or rejected algorithm: md5 at line 1 column 9"},
      {"{\n  \"hash\": \"nocolon\"\n}",
       "validation failed: content hash must be 'algorithm:hex', got \"nocolon\" at line 2 "
       "column 11"},
      {R"({"hash":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    const auto holder = json::from_json<Holder>(c.text);
    ASSERT_FALSE(holder.has_value()) << c.text;
    EXPECT_EQ(holder.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace keelstone::crypto
