/*
 * Tests for the sealed envelope: seal encrypts a plaintext under a key, key id, creation time,
 * optional expiry and a list of associated-data strings, and open checks, in the order the tests
 * pin down, the format version, the expected context, the expiry and then the nonce and tag. The
 * tag covers the canonical bytes of the envelope's header, which one test rebuilds by hand and
 * feeds to libsodium directly. EnvelopeTest fixes the key, key id, times and context, and `stored`
 * sends an envelope through its JSON form so that opening is checked on what a reader gets back.
 * EnvelopeJsonTest builds envelopes with fixed nonce and ciphertext bytes to pin the written field
 * order, the accepted read forms and the exact reader error texts.
 */
#include "keelstone/crypto/envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/canonical.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {
namespace {

using contracts::EnvelopeId;
using contracts::KeyId;
using contracts::Timestamp;
using Key = std::array<std::uint8_t, kEnvelopeKeySize>;
using Strings = std::vector<std::string>;

// Fixed identifiers so that expected JSON texts can be spelled out in full; the error columns in
// RefusesMalformedEnvelopes depend on their length, so a different-length id shifts those numbers.
constexpr std::string_view kEnvelopeIdText = "0b6f3c1e-2a4d-4e8f-9a1b-3c5d7e9f1a2b";
constexpr std::string_view kKeyIdText = "7d2e4f60-8a1b-4c3d-8e5f-6a7b8c9d0e1f";

Timestamp at(std::string_view text) { return Timestamp::from_str(text).value(); }

// Fills the key with first, first+1, … wrapping modulo 256 as uint8_t; key_of(1) and key_of(2)
// differ in every byte, so the wrong-key test changes the whole key.
Key key_of(std::uint8_t first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

using casewarden::test_support::bytes_of;
using casewarden::test_support::in_quotes;

// Copies the secret's bytes into a plain Bytes so that EXPECT_EQ can compare the opened result
// with the plaintext.
Bytes as_bytes(const SecretBytes& secret) {
  return Bytes(secret.span().begin(), secret.span().end());
}

std::string message_of(const CoreError& error) { return error.message(); }

// The same envelope after a trip through its stored form.
EncryptedEnvelope stored(const EncryptedEnvelope& envelope) {
  // A field that writing or reading drops or changes would make the later open fail, so tests that
  // open a stored envelope also cover the JSON mapping.
  return json::from_json<EncryptedEnvelope>(json::to_json(envelope)).value();
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // Seals with the fixture's key, key id, creation time and context; only the plaintext and expiry
  // vary between tests.
  EncryptedEnvelope seal(const Bytes& plaintext,
                         std::optional<Timestamp> expires_at = std::nullopt) const {
    return EncryptedEnvelope::seal(plaintext, key_, key_id_, created_, expires_at, context_)
        .value();
  }

  const Key key_ = key_of(1);
  const KeyId key_id_ = KeyId::parse(kKeyIdText).value();
  const Timestamp created_ = at("2024-05-01T09:30:00Z");
  // Thirty minutes after created_; with no expiry set, any time opens, and the expiry tests pick
  // their own times.
  const Timestamp now_ = at("2024-05-01T10:00:00Z");
  // Open must be given exactly this list: same count, order and bytes, as
  // AssociatedDataMustMatchInCountOrderAndBytes shows.
  const Strings context_ = {"case-title", "3f1c2d4e-0000-4000-8000-000000000001"};
};

TEST_F(EnvelopeTest, SealThenOpenReturnsThePlaintext) {
  // Size 0 is included: an empty plaintext still seals and opens, giving a ciphertext of just the
  // 16-byte tag.
  for (std::size_t size : {0, 1, 16, 100, 4096}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);

    const auto envelope = seal(plaintext);
    EXPECT_EQ(envelope.format_version, 1);
    EXPECT_EQ(envelope.algorithm, AeadAlgorithm::kXChaCha20Poly1305);
    EXPECT_EQ(envelope.key_id, key_id_);
    EXPECT_EQ(envelope.created_at, created_);
    EXPECT_FALSE(envelope.expires_at.has_value());
    EXPECT_EQ(envelope.associated_data, context_);
    // XChaCha20-Poly1305 takes a 24-byte nonce; the tag is appended, so 100 plaintext bytes give
    // 116 ciphertext bytes.
    EXPECT_EQ(envelope.nonce.size(), 24U);
    EXPECT_EQ(envelope.ciphertext.size(), size + 16);

    auto opened = stored(envelope).open(key_, now_, context_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(as_bytes(*opened), plaintext);
  }
}

// Sealing the same text twice must give different ids, nonces and ciphertexts, and both must still
// open.
TEST_F(EnvelopeTest, EverySealDrawsItsOwnIdentifierAndNonce) {
  const Bytes plaintext = bytes_of("same text");
  const auto first = seal(plaintext);
  const auto second = seal(plaintext);
  EXPECT_NE(first.envelope_id, second.envelope_id);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_EQ(as_bytes(first.open(key_, now_, context_).value()), plaintext);
  EXPECT_EQ(as_bytes(second.open(key_, now_, context_).value()), plaintext);
}

// The associated data is the canonical header, byte for byte: another implementation that
// builds this line and runs the plain cipher must open the envelope.
TEST_F(EnvelopeTest, TagAuthenticatesTheCanonicalHeaderLine) {
  struct Case {
    const char* name;
    std::optional<Timestamp> expires_at;
    Strings associated_data;
    std::string expires_json;
    std::string associated_json;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, {"a", "b"}, "null", R"(["a","b"])"},
      {"expiry, no context", at("2024-06-01T00:00:00Z"), {}, R"("2024-06-01T00:00:00Z")", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plaintext = bytes_of("hello");
    const auto envelope =
        EncryptedEnvelope::seal(plaintext, key_, key_id_, created_, c.expires_at, c.associated_data)
            .value();
    // Keys appear in byte order as the canonical writer sorts them; nonce and ciphertext are not
    // in the header, and a missing expiry is written as null here even though the stored JSON
    // leaves it out.
    const std::string expected =
        R"({"algorithm":"xchacha20-poly1305","associated_data":)" + c.associated_json +
        R"(,"created_at":"2024-05-01T09:30:00Z","envelope_id":")" +
        envelope.envelope_id.to_string() + R"(","expires_at":)" + c.expires_json +
        R"(,"format_version":1,"key_id":")" + std::string(kKeyIdText) + R"("})";

    const Bytes header = to_canonical_bytes(envelope.header()).value();
    EXPECT_EQ(std::string(header.begin(), header.end()), expected);

    // The plaintext length is the ciphertext length minus the 16-byte tag; the tag is checked by
    // the cipher itself.
    Bytes decrypted(envelope.ciphertext.size() - 16);
    unsigned long long length = 0;
    // Runs the plain libsodium cipher with the hand-built header text as associated data, so the
    // envelope's own code is not on this path.
    ASSERT_EQ(
        crypto_aead_xchacha20poly1305_ietf_decrypt(
            decrypted.data(), &length, nullptr, envelope.ciphertext.data(),
            envelope.ciphertext.size(), reinterpret_cast<const unsigned char*>(expected.data()),
            expected.size(), envelope.nonce.data(), key_.data()),
        0);
    EXPECT_EQ(decrypted, plaintext);
  }
}

TEST_F(EnvelopeTest, AnyChangeToTheStoredEnvelopeFailsDecryption) {
  struct Case {
    const char* name;
    bool with_expiry;
    std::function<void(EncryptedEnvelope&)> tamper;
  };
  // with_expiry picks envelopes that already carry an expiry, needed to move or remove one; the
  // 2030 date is after now_, so expiry never triggers here.
  const Case cases[] = {
      {"envelope_id", false, [](auto& e) { e.envelope_id = EnvelopeId::new_id(); }},
      {"key_id", false, [](auto& e) { e.key_id = KeyId::new_id(); }},
      {"created_at", false, [](auto& e) { e.created_at = at("2024-05-01T09:30:01Z"); }},
      {"expires_at added", false, [](auto& e) { e.expires_at = at("2030-01-01T00:00:00Z"); }},
      {"expires_at moved", true, [](auto& e) { e.expires_at = at("2031-01-01T00:00:00Z"); }},
      {"expires_at removed", true, [](auto& e) { e.expires_at.reset(); }},
      {"nonce first byte", false, [](auto& e) { e.nonce.front() ^= 1; }},
      {"nonce last byte", false, [](auto& e) { e.nonce.back() ^= 0x80; }},
      {"nonce 23 bytes", false, [](auto& e) { e.nonce.pop_back(); }},
      {"nonce 25 bytes", false, [](auto& e) { e.nonce.push_back(0); }},
      {"nonce empty", false, [](auto& e) { e.nonce.clear(); }},
      {"ciphertext first byte", false, [](auto& e) { e.ciphertext.front() ^= 1; }},
      {"tag last byte", false, [](auto& e) { e.ciphertext.back() ^= 1; }},
      {"ciphertext one byte short", false, [](auto& e) { e.ciphertext.pop_back(); }},
      {"ciphertext one byte long", false, [](auto& e) { e.ciphertext.push_back(0); }},
      {"ciphertext shorter than a tag", false, [](auto& e) { e.ciphertext.resize(15); }},
      {"ciphertext exactly a tag", false, [](auto& e) { e.ciphertext.resize(16); }},
      {"ciphertext empty", false, [](auto& e) { e.ciphertext.clear(); }},
  };
  const Bytes plaintext = bytes_of("a sealed title");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope is stored before and after tampering, so each change also passes through the
    // JSON form.
    auto envelope = stored(
        seal(plaintext, c.with_expiry ? std::optional(at("2030-06-01T00:00:00Z")) : std::nullopt));
    // Confirms the untouched envelope opens, so a failure below is due only to the tampering.
    ASSERT_TRUE(envelope.open(key_, now_, context_).has_value());
    c.tamper(envelope);
    auto opened = stored(envelope).open(key_, now_, context_);
    ASSERT_FALSE(opened.has_value());
    // Header changes, nonce length changes and short ciphertexts all give the same generic
    // decryption failure, never a more specific reason.
    EXPECT_EQ(message_of(opened.error()), "decryption failed");
    EXPECT_TRUE(opened.error().is<CoreError::DecryptionFailed>());
  }
}

TEST_F(EnvelopeTest, WrongKeyFailsDecryption) {
  const auto envelope = seal(bytes_of("x"));
  // key_of(2) differs from the sealing key in every byte.
  auto opened = envelope.open(key_of(2), now_, context_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(message_of(opened.error()), "decryption failed");
}

// "ab" against {"a","b"} and {"a",""} against {"a","b"} fail, so the lists are compared element by
// element, not as joined text.
TEST_F(EnvelopeTest, AssociatedDataMustMatchInCountOrderAndBytes) {
  const Strings sealed_with = {"a", "b"};
  const Strings expected_lists[] = {
      {"b", "a"}, {"a"}, {"a", "b", "c"}, {}, {"a", "b "}, {"A", "b"}, {"ab"}, {"a", ""},
  };
  const auto envelope =
      EncryptedEnvelope::seal(bytes_of("x"), key_, key_id_, created_, std::nullopt, sealed_with)
          .value();
  ASSERT_TRUE(envelope.open(key_, now_, sealed_with).has_value());
  for (const auto& expected : expected_lists) {
    SCOPED_TRACE(::testing::PrintToString(expected));
    auto opened = envelope.open(key_, now_, expected);
    ASSERT_FALSE(opened.has_value());
    // This is a validation error, not a decryption failure: the context is compared before any
    // decryption is tried.
    EXPECT_EQ(message_of(opened.error()),
              "validation failed: envelope associated data does not match the expected context");
  }
}

// Each check runs before the next, so an envelope broken in several ways reports the first.
TEST_F(EnvelopeTest, ChecksRunInOrderVersionContextExpiryNonceTag) {
  struct Case {
    const char* name;
    std::function<void(EncryptedEnvelope&)> tamper;
    Timestamp now;
    Strings expected_context;
    std::string message;
  };
  const Timestamp expiry = at("2024-05-02T09:30:00Z");
  const Timestamp after_expiry = at("2024-05-02T09:30:01Z");
  const Strings wrong = {"other"};
  const std::string expired = "envelope expired at 2024-05-02T09:30:00Z";
  // Each case breaks one check and every later one, and the message names the earliest: the
  // version beats a wrong context and expiry, the context beats expiry, expiry beats a bad nonce
  // or ciphertext, and only then does decryption fail.
  const Case cases[] = {
      {"version 2 and wrong context", [](auto& e) { e.format_version = 2; }, after_expiry, wrong,
       "unsupported contract version: 2 (supported 1..=1)"},
      {"version 0", [](auto& e) { e.format_version = 0; }, now_, context_,
       "unsupported contract version: 0 (supported 1..=1)"},
      {"version 65535", [](auto& e) { e.format_version = 65535; }, now_, context_,
       "unsupported contract version: 65535 (supported 1..=1)"},
      {"wrong context, expired", [](auto&) {}, after_expiry, wrong,
       "validation failed: envelope associated data does not match the expected context"},
      {"expired, 23-byte nonce", [](auto& e) { e.nonce.pop_back(); }, after_expiry, context_,
       expired},
      {"expired, ciphertext changed", [](auto& e) { e.ciphertext[0] ^= 1; }, after_expiry, context_,
       expired},
      {"expired", [](auto&) {}, after_expiry, context_, expired},
      {"23-byte nonce, ciphertext changed",
       [](auto& e) {
         e.nonce.pop_back();
         e.ciphertext[0] ^= 1;
       },
       now_, context_, "decryption failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expiry is a day after created_; after_expiry is one second past it.
    auto envelope = seal(bytes_of("x"), expiry);
    c.tamper(envelope);
    auto opened = envelope.open(key_, c.now, c.expected_context);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(message_of(opened.error()), c.message);
  }
}

TEST_F(EnvelopeTest, ExpiryIsInclusiveAndCreationTimeIsNotChecked) {
  const Timestamp expiry = at("2024-05-02T09:30:00Z");
  const auto envelope = seal(bytes_of("x"), expiry);
  // A time equal to the expiry still opens: the bound is inclusive.
  EXPECT_TRUE(envelope.open(key_, expiry, context_).has_value());
  // Opened before it was created: only the expiry bounds an envelope in time.
  EXPECT_TRUE(envelope.open(key_, at("2000-01-01T00:00:00Z"), context_).has_value());

  auto late = envelope.open(key_, at("2024-05-02T09:30:01Z"), context_);
  ASSERT_FALSE(late.has_value());
  ASSERT_TRUE(late.error().is<CoreError::Expired>());
  // The error carries the expiry as RFC 3339 text in UTC.
  EXPECT_EQ(late.error().get_if<CoreError::Expired>()->expired_at, "2024-05-02T09:30:00Z");
}

class EnvelopeJsonTest : public ::testing::Test {
 protected:
  // Builds an envelope field by field with made-up nonce and ciphertext bytes; it never opens, and
  // is used only to check the JSON shape.
  static EncryptedEnvelope fixed(std::optional<Timestamp> expires_at, Strings associated_data) {
    return EncryptedEnvelope{1,
                             EnvelopeId::parse(kEnvelopeIdText).value(),
                             AeadAlgorithm::kXChaCha20Poly1305,
                             KeyId::parse(kKeyIdText).value(),
                             at("2024-05-01T09:30:00Z"),
                             std::move(expires_at),
                             std::move(associated_data),
                             Bytes{1, 2, 255},
                             Bytes{0, 16}};
  }

  // Returns "<read>" when the text parses, so a case that should fail but reads shows up as a
  // mismatched message.
  static std::string read_error(const std::string& text) {
    auto read = json::from_json<EncryptedEnvelope>(text);
    return read ? "<read>" : read.error().message;
  }

  const std::string eid_ = in_quotes(kEnvelopeIdText);
  const std::string kid_ = in_quotes(kKeyIdText);
};

TEST_F(EnvelopeJsonTest, WritesFieldsInOrderLeavingOutAbsentExpiryAndEmptyContext) {
  // Absent expiry and empty associated data are left out; when present, they sit between
  // created_at and nonce.
  EXPECT_EQ(json::to_json(fixed(std::nullopt, {})),
            R"({"format_version":1,"envelope_id":)" + eid_ +
                R"(,"algorithm":"xchacha20-poly1305","key_id":)" + kid_ +
                R"(,"created_at":"2024-05-01T09:30:00Z","nonce":[1,2,255],"ciphertext":[0,16]})");
  EXPECT_EQ(json::to_json(fixed(at("2024-06-01T00:00:00Z"), {"a"})),
            R"({"format_version":1,"envelope_id":)" + eid_ +
                R"(,"algorithm":"xchacha20-poly1305","key_id":)" + kid_ +
                R"(,"created_at":"2024-05-01T09:30:00Z","expires_at":"2024-06-01T00:00:00Z",)"
                R"("associated_data":["a"],"nonce":[1,2,255],"ciphertext":[0,16]})");
}

TEST_F(EnvelopeJsonTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* name;
    std::string text;
    EncryptedEnvelope expected;
  };
  // Readers take keys in any order, skip unknown keys, take null expiry and [] context, the
  // algorithm as a one-key object, and a nine-value array in the written field order.
  const Case cases[] = {
      {"keys reordered, unknown key skipped",
       R"({"ciphertext":[0,16],"nonce":[1,2,255],"extra":{"x":[1]},)"
       R"("created_at":"2024-05-01T09:30:00Z","key_id":)" +
           kid_ + R"(,"algorithm":"xchacha20-poly1305","envelope_id":)" + eid_ +
           R"(,"format_version":1})",
       fixed(std::nullopt, {})},
      {"explicit null expiry and empty context",
       R"({"format_version":1,"envelope_id":)" + eid_ +
           R"(,"algorithm":"xchacha20-poly1305","key_id":)" + kid_ +
           R"(,"created_at":"2024-05-01T09:30:00Z","expires_at":null,"associated_data":[],)"
           R"("nonce":[1,2,255],"ciphertext":[0,16]})",
       fixed(std::nullopt, {})},
      {"algorithm as a unit variant object",
       R"({"format_version":1,"envelope_id":)" + eid_ +
           R"(,"algorithm":{"xchacha20-poly1305":null},"key_id":)" + kid_ +
           R"(,"created_at":"2024-05-01T09:30:00Z","associated_data":["a","b"],)"
           R"("nonce":[1,2,255],"ciphertext":[0,16]})",
       fixed(std::nullopt, {"a", "b"})},
      {"array form",
       "[1," + eid_ + R"(,"xchacha20-poly1305",)" + kid_ +
           R"(,"2024-05-01T09:30:00Z","2024-06-01T00:00:00Z",["a"],[1,2,255],[0,16]])",
       fixed(at("2024-06-01T00:00:00Z"), {"a"})},
      {"array form with null expiry and empty context",
       "[1," + eid_ + R"(,"xchacha20-poly1305",)" + kid_ +
           R"(,"2024-05-01T09:30:00Z",null,[],[1,2,255],[0,16]])",
       fixed(std::nullopt, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::from_json<EncryptedEnvelope>(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Compares the re-written JSON of both envelopes, so every field, including nonce and
    // ciphertext, must match.
    EXPECT_EQ(json::to_json(*read), json::to_json(c.expected));
  }
}

TEST_F(EnvelopeJsonTest, RefusesMalformedEnvelopes) {
  // head stops just before the algorithm value and tail closes the object, so each case changes
  // only the part between them.
  const std::string head = R"({"format_version":1,"envelope_id":)" + eid_ + R"(,"algorithm":)";
  const std::string tail = ",\"key_id\":" + kid_ +
                           R"(,"created_at":"2024-05-01T09:30:00Z","nonce":[1],"ciphertext":[2]})";
  const std::string array_head =
      "[1," + eid_ + R"(,"xchacha20-poly1305",)" + kid_ + R"(,"2024-05-01T09:30:00Z",)";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The algorithm name must match exactly in case; the column counts the characters of the spliced
  // text up to the point of failure.
  const Case cases[] = {
      {"algorithm in capitals", head + R"("XCHACHA20-POLY1305")" + tail,
       "unknown variant `XCHACHA20-POLY1305`, expected `xchacha20-poly1305` at line 1 column 86"},
      {"other algorithm", head + R"("aes-256-gcm")" + tail,
       "unknown variant `aes-256-gcm`, expected `xchacha20-poly1305` at line 1 column 86"},
      {"array of 8 values", array_head + R"(null,[],[1]])",
       "invalid length 8, expected struct EncryptedEnvelope with 9 elements at line 1 column 1"},
      {"array of 7 values", array_head + R"(null,[]])",
       "invalid length 7, expected struct EncryptedEnvelope with 9 elements at line 1 column 1"},
      {"array of 10 values", array_head + R"(null,[],[1],[2],3])",
       "invalid length 10, expected struct EncryptedEnvelope with 9 elements at line 1 column 1"},
      {"format version above 65535",
       R"({"format_version":65536,"envelope_id":)" + eid_ + R"(,"algorithm":"xchacha20-poly1305")" +
           tail,
       "invalid value: integer `65536`, expected u16 at line 1 column 19"},
      {"null associated data", head + R"("xchacha20-poly1305","associated_data":null)" + tail,
       "invalid type: null, expected a sequence at line 1 column 125"},
      {"missing nonce",
       head + R"("xchacha20-poly1305","key_id":)" + kid_ +
           R"(,"created_at":"2024-05-01T09:30:00Z","ciphertext":[2]})",
       "missing field `nonce` at line 1 column 1"},
      {"key given twice", head + R"("xchacha20-poly1305","key_id":)" + kid_ + tail,
       "duplicate field `key_id` at line 1 column 164"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.message);
  }
}

}  // namespace
}  // namespace keelstone::crypto
