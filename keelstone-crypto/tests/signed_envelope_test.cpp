/*
 * Tests a signed envelope from end to end: a Note payload is signed, written to JSON and read
 * back, then verified against a key, a clock and an expected context list. The fixture holds one
 * fixed key, key id, creation time, verification time and context. stored() sends envelopes
 * through JSON so that verification sees what a reader rebuilds. The tests show that verification
 * checks the format version, then the associated data, then the signature over the canonical body,
 * then the expiry, and reports the first failure as a CoreError message. The JSON tests pin the
 * written object form, the accepted array form and the u16 limit on the version.
 */
#include "keelstone/crypto/signed_envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {
namespace {

using contracts::EnvelopeId;
using contracts::KeyId;
using contracts::Timestamp;
using Strings = std::vector<std::string>;

// Fixed identifiers, parsed into the envelope id and key id wherever a test compares exact
// canonical bytes or written JSON text.
constexpr std::string_view kEnvelopeIdText = "0b6f3c1e-2a4d-4e8f-9a1b-3c5d7e9f1a2b";
constexpr std::string_view kKeyIdText = "7d2e4f60-8a1b-4c3d-8e5f-6a7b8c9d0e1f";

// A small payload record: a required text and number, and a list left out when empty.
struct Note {
  std::string title;
  std::uint32_t level;
  // Declared defaulted, so an empty list is left out of both the written JSON and the canonical
  // body, as the expected texts below show.
  std::vector<std::string> tags;

  // Compares all three fields, so a payload equality check also catches reordered tags.
  friend bool operator==(const Note&, const Note&) = default;

  static constexpr std::string_view kJsonName = "Note";
  // The written form follows this order (title before level), while the canonical bytes sort keys
  // (level before title).
  static constexpr auto json_fields() {
    return std::tuple{json::required("title", &Note::title), json::required("level", &Note::level),
                      json::defaulted("tags", &Note::tags)};
  }
};

// A value written as a floating-point number, which has no canonical form.
struct Ratio {
  // Written divided by 1000, so 500 is written as 0.5.
  std::uint32_t per_mille;
};
// Reads an unsigned integer and narrows it to 32 bits; an input error is passed up unchanged.
json::Result<Ratio> json_read(json::Input& in, json::As<Ratio>) {
  auto v = in.get_unsigned();
  if (!v) return std::unexpected(std::move(v).error());
  return Ratio{static_cast<std::uint32_t>(*v)};
}
// Emits a floating-point value, which canonical serialization refuses; the refusal test below
// depends on this.
void json_write(json::Sink& out, const Ratio& r) { out.floating(r.per_mille / 1000.0); }

// Wraps Ratio in a field, so the refusal is reported at the path payload.ratio.
struct Weighted {
  Ratio ratio;

  static constexpr std::string_view kJsonName = "Weighted";
  static constexpr auto json_fields() {
    return std::tuple{json::required("ratio", &Weighted::ratio)};
  }
};

using NoteEnvelope = SignedEnvelope<Note>;

// Parses a UTC timestamp literal; value() throws on a malformed text, which fails the test.
Timestamp at(std::string_view text) { return Timestamp::from_str(text).value(); }

// Builds a deterministic key from the secret bytes first, first+1, …, first+31, wrapping at 256,
// so key_of(1) and key_of(2) are two distinct fixed keys.
SigningKey key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(first + i);
  return SigningKey::from_bytes(secret);
}

// Turns a verification result into one comparable string: "<verified>" on success, otherwise the
// error's display message.
std::string message_of(const CoreResult<void>& result) {
  return result ? "<verified>" : result.error().message();
}

// Round-trips the envelope through its JSON text, so verification runs on exactly what a reader of
// stored text would get; value() throws if reading fails.
NoteEnvelope stored(const NoteEnvelope& envelope) {
  return json::from_json<NoteEnvelope>(json::to_json(envelope)).value();
}

class SignedEnvelopeTest : public ::testing::Test {
 protected:
  // Goes through NoteEnvelope::sign, which fills in a fresh envelope id, version 1, and no expiry
  // or previous hash, as the first test checks.
  NoteEnvelope sign() const {
    return NoteEnvelope::sign(Note{"quarterly rules", 3, {"a", "b"}}, key_id_, key_, created_,
                              context_)
        .value();
  }

  // An envelope made here never carries an expiry or a previous hash; these are signed by hand
  // to see how verification treats them.
  NoteEnvelope sign_body(SignedEnvelopeBody<Note> body) const {
    // Signs the canonical body directly, without going through sign(), then copies each body field
    // into the envelope in aggregate order, with the signature last.
    Signature signature = sign_canonical(key_, body).value();
    return NoteEnvelope{body.format_version, body.envelope_id,   body.key_id,
                        body.created_at,     body.expires_at,    body.associated_data,
                        body.payload,        body.previous_hash, signature};
  }

  // The one correct signing key; key_of(2) plays the wrong key.
  const SigningKey key_ = key_of(1);
  const KeyId key_id_ = KeyId::parse(kKeyIdText).value();
  const Timestamp created_ = at("2024-05-01T09:30:00Z");
  // Half an hour after created_; sign() never sets an expiry, so verification at this time never
  // fails on expiry.
  const Timestamp now_ = at("2024-05-01T10:00:00Z");
  // Carried as associated data by sign(); verification compares it by count, order and bytes.
  const Strings context_ = {"policy-ruleset", "v1"};
};

TEST_F(SignedEnvelopeTest, SignedEnvelopeVerifiesOnlyUnderItsOwnKey) {
  const auto envelope = sign();
  EXPECT_EQ(envelope.format_version, 1);
  EXPECT_EQ(envelope.key_id, key_id_);
  EXPECT_EQ(envelope.created_at, created_);
  EXPECT_FALSE(envelope.expires_at.has_value());
  EXPECT_FALSE(envelope.previous_hash.has_value());
  EXPECT_EQ(envelope.associated_data, context_);
  EXPECT_EQ(envelope.payload, (Note{"quarterly rules", 3, {"a", "b"}}));

  // With the right key and context, verification succeeds even after a JSON round trip.
  EXPECT_EQ(message_of(stored(envelope).verify(key_.verifying_key(), now_, context_)),
            "<verified>");
  // The same envelope under another key gets past the version and context checks and fails only on
  // the signature.
  EXPECT_EQ(message_of(envelope.verify(key_of(2).verifying_key(), now_, context_)),
            "signature verification failed");
  // Each sign() call draws a new envelope id, so two envelopes with the same payload still differ.
  EXPECT_NE(sign().envelope_id, envelope.envelope_id);
}

TEST_F(SignedEnvelopeTest, SignatureCoversTheCanonicalBodyWithEveryField) {
  // Empty associated data, no expiry or previous hash, and a title whose é is written as an e
  // followed by a combining accent.
  auto body = sign_body({1,
                         EnvelopeId::parse(kEnvelopeIdText).value(),
                         key_id_,
                         created_,
                         std::nullopt,
                         {},
                         Note{"t\u0065\u0301", 3, {}},
                         std::nullopt})
                  .body();
  // The canonical bytes sort keys at every level, keep absent optionals as null and empty
  // associated data as [], drop the empty defaulted tags and leave out the signature. The title
  // comes out with é as one precomposed character.
  const Bytes canonical = to_canonical_bytes(body).value();
  EXPECT_EQ(std::string(canonical.begin(), canonical.end()),
            R"({"associated_data":[],"created_at":"2024-05-01T09:30:00Z","envelope_id":")" +
                std::string(kEnvelopeIdText) +
                R"(","expires_at":null,"format_version":1,"key_id":")" + std::string(kKeyIdText) +
                "\",\"payload\":{\"level\":3,\"title\":\"t\u00e9\"},\"previous_hash\":null}");

  // Signing the same payload with an empty context yields exactly the key's signature over these
  // canonical bytes; the equality below also shows that signing the same bytes with the same key
  // gives the same signature.
  const auto envelope = NoteEnvelope::sign(body.payload, key_id_, key_, created_, {}).value();
  const Bytes signed_bytes = to_canonical_bytes(envelope.body()).value();
  EXPECT_TRUE(key_.verifying_key().verify_bytes(signed_bytes, envelope.signature).has_value());
  EXPECT_EQ(key_.sign_bytes(signed_bytes), envelope.signature);
}

TEST_F(SignedEnvelopeTest, AnyChangeToTheStoredEnvelopeBreaksTheSignature) {
  struct Case {
    const char* name;
    std::function<void(NoteEnvelope&)> tamper;
  };
  // Each case changes one signed field of the envelope, or flips one bit of the signature.
  const Case cases[] = {
      {"payload text", [](auto& e) { e.payload.title += "!"; }},
      {"payload number", [](auto& e) { e.payload.level = 4; }},
      {"payload list reordered", [](auto& e) { std::swap(e.payload.tags[0], e.payload.tags[1]); }},
      {"payload list emptied", [](auto& e) { e.payload.tags.clear(); }},
      {"envelope_id", [](auto& e) { e.envelope_id = EnvelopeId::new_id(); }},
      {"key_id", [](auto& e) { e.key_id = KeyId::new_id(); }},
      {"created_at", [](auto& e) { e.created_at = at("2024-05-01T09:30:01Z"); }},
      {"expires_at added", [](auto& e) { e.expires_at = at("2030-01-01T00:00:00Z"); }},
      {"previous_hash added",
       [](auto& e) {
         // Any hash differs from the null previous_hash that sign() produces.
         e.previous_hash = blake3_hash(std::vector<std::uint8_t>{1, 2, 3});
       }},
      {"signature first byte",
       [](auto& e) {
         auto bytes = e.signature.bytes();
         // Flips the lowest bit of the first signature byte.
         bytes[0] ^= 1;
         e.signature = Signature::from_bytes(bytes);
       }},
      {"signature last byte",
       [](auto& e) {
         auto bytes = e.signature.bytes();
         // Index 63 is the last byte of the 64-byte signature; 0x40 flips its second-highest bit.
         bytes[63] ^= 0x40;
         e.signature = Signature::from_bytes(bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a stored copy and is stored again after tampering, so the change is
    // checked after it has survived the JSON round trip.
    auto envelope = stored(sign());
    c.tamper(envelope);
    EXPECT_EQ(message_of(stored(envelope).verify(key_.verifying_key(), now_, context_)),
              "signature verification failed");
  }
}

TEST_F(SignedEnvelopeTest, ReorderedKeysInStoredJsonStillVerify) {
  const auto envelope = sign();
  // Keys come in reverse order with an unknown "ignored" member. Reading accepts both and rebuilds
  // the same canonical body, so the original signature still holds.
  const std::string text =
      R"({"signature":")" + envelope.signature.to_hex() +
      R"(","payload":{"tags":["a","b"],"level":3,"title":"quarterly rules"},"ignored":1,)"
      R"("associated_data":["policy-ruleset","v1"],"previous_hash":null,"expires_at":null,)"
      R"("created_at":"2024-05-01T09:30:00Z","key_id":")" +
      envelope.key_id.to_string() + R"(","envelope_id":")" + envelope.envelope_id.to_string() +
      R"(","format_version":1})";
  auto read = json::from_json<NoteEnvelope>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(message_of(read->verify(key_.verifying_key(), now_, context_)), "<verified>");
}

TEST_F(SignedEnvelopeTest, AssociatedDataMustMatchInCountOrderAndBytes) {
  // The lists differ from the signed context by order, a missing item, an extra item, being empty,
  // and the case of one byte; every one must fail with the same context message.
  const Strings expected_lists[] = {
      {"v1", "policy-ruleset"}, {"policy-ruleset"}, {"policy-ruleset", "v1", "x"}, {},
      {"policy-ruleset", "V1"},
  };
  const auto envelope = sign();
  for (const auto& expected : expected_lists) {
    SCOPED_TRACE(::testing::PrintToString(expected));
    EXPECT_EQ(message_of(envelope.verify(key_.verifying_key(), now_, expected)),
              "validation failed: envelope associated data does not match the expected context");
  }
}

// The expiry is trusted only once the signature holds, so a forged expiry reads as forgery.
TEST_F(SignedEnvelopeTest, ChecksRunInOrderVersionContextSignatureExpiry) {
  struct Case {
    const char* name;
    std::function<void(NoteEnvelope&)> tamper;
    bool other_key;
    Timestamp now;
    Strings expected_context;
    std::string message;
  };
  // One day after created_; after_expiry is one second past it.
  const Timestamp expiry = at("2024-05-02T09:30:00Z");
  const Timestamp after_expiry = at("2024-05-02T09:30:01Z");
  const Strings wrong = {"other"};
  // Each case removes one earlier failure to expose the next check. Version 2 hides both the wrong
  // context and the changed payload. A wrong context hides the changed payload and the expiry.
  // With the right context, a changed payload or another key fails as a signature error although
  // the envelope is also expired. The last two cases show that now equal to the expiry still
  // verifies, and that a now before created_at is not refused.
  const Case cases[] = {
      {"version 2 and wrong context", [](auto& e) { e.format_version = 2; }, false, after_expiry,
       wrong, "unsupported contract version: 2 (supported 1..=1)"},
      {"wrong context, expired, payload changed", [](auto& e) { e.payload.level = 9; }, false,
       after_expiry, wrong,
       "validation failed: envelope associated data does not match the expected context"},
      {"expired, payload changed", [](auto& e) { e.payload.level = 9; }, false, after_expiry,
       context_, "signature verification failed"},
      {"expired, other key", [](auto&) {}, true, after_expiry, context_,
       "signature verification failed"},
      {"expired", [](auto&) {}, false, after_expiry, context_,
       "envelope expired at 2024-05-02T09:30:00Z"},
      {"at the expiry second", [](auto&) {}, false, expiry, context_, "<verified>"},
      {"before creation", [](auto&) {}, false, at("2000-01-01T00:00:00Z"), context_, "<verified>"},
  };
  const auto key2 = key_of(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope is signed by hand for each case, since sign() cannot set an expiry.
    auto envelope = sign_body({1, EnvelopeId::new_id(), key_id_, created_, expiry, context_,
                               Note{"n", 1, {}}, std::nullopt});
    c.tamper(envelope);
    // Only the key used for verifying changes; the envelope is always signed with key_.
    const auto& key = c.other_key ? key2 : key_;
    EXPECT_EQ(message_of(stored(envelope).verify(key.verifying_key(), c.now, c.expected_context)),
              c.message);
  }
}

TEST_F(SignedEnvelopeTest, PreviousHashIsAuthenticatedButNotFollowed) {
  // The previous hash is the hash of empty input. Verification succeeds with only this envelope at
  // hand, so the hash is covered by the signature but not looked up.
  const auto envelope =
      sign_body({1, EnvelopeId::new_id(), key_id_, created_, std::nullopt, context_,
                 Note{"n", 1, {}}, blake3_hash(std::vector<std::uint8_t>{})});
  EXPECT_EQ(message_of(stored(envelope).verify(key_.verifying_key(), now_, context_)),
            "<verified>");
}

TEST_F(SignedEnvelopeTest, PayloadWithoutCanonicalFormIsRefused) {
  const std::string message =
      "canonical serialization failed: floating-point number at payload.ratio cannot be "
      "canonicalised; use an integer or a decimal string in signed contracts";
  // Signing stops at canonical serialization, before any signature exists.
  auto signed_envelope =
      SignedEnvelope<Weighted>::sign(Weighted{{500}}, key_id_, key_, created_, context_);
  ASSERT_FALSE(signed_envelope.has_value());
  EXPECT_EQ(signed_envelope.error().message(), message);

  // Assembled by hand with a signature taken from a Note envelope. Because the body has no
  // canonical bytes, verification reports the serialization error rather than a signature failure,
  // but only after the context has matched.
  const SignedEnvelope<Weighted> forged{
      1,        EnvelopeId::new_id(), key_id_,      created_,        std::nullopt,
      context_, Weighted{{500}},      std::nullopt, sign().signature};
  EXPECT_EQ(message_of(forged.verify(key_.verifying_key(), now_, context_)), message);
  // The context is still checked first.
  EXPECT_EQ(message_of(forged.verify(key_.verifying_key(), now_, {})),
            "validation failed: envelope associated data does not match the expected context");
}

class SignedEnvelopeJsonTest : public SignedEnvelopeTest {
 protected:
  // Every field is fixed and signing the same bytes with the same key gives the same signature, so
  // the written JSON can be compared as literal text.
  NoteEnvelope fixed() const {
    return sign_body({1,
                      EnvelopeId::parse(kEnvelopeIdText).value(),
                      key_id_,
                      created_,
                      std::nullopt,
                      {},
                      Note{"t", 3, {}},
                      std::nullopt});
  }
  // Returns "<read>" on success, otherwise the reader's message with its line and column.
  static std::string read_error(const std::string& text) {
    auto read = json::from_json<NoteEnvelope>(text);
    return read ? "<read>" : read.error().message;
  }
};

TEST_F(SignedEnvelopeJsonTest, WritesFieldsInOrderLeavingOutAbsentAndEmptyOnes) {
  const auto envelope = fixed();
  const std::string eid = std::string(kEnvelopeIdText);
  const std::string kid = std::string(kKeyIdText);
  const std::string sig = envelope.signature.to_hex();
  // The object form keeps declaration order and leaves out the null expiry and previous hash and
  // the empty associated data and tags.
  EXPECT_EQ(json::to_json(envelope),
            R"({"format_version":1,"envelope_id":")" + eid + R"(","key_id":")" + kid +
                R"(","created_at":"2024-05-01T09:30:00Z","payload":{"title":"t","level":3},)"
                R"("signature":")" +
                sig + R"("})");

  auto with_all = envelope;
  with_all.expires_at = at("2024-06-01T00:00:00Z");
  with_all.associated_data = {"a"};
  with_all.previous_hash = blake3_hash(std::vector<std::uint8_t>{});
  // Once present, each optional field appears in its declared place, with the previous hash in its
  // text form.
  EXPECT_EQ(json::to_json(with_all),
            R"({"format_version":1,"envelope_id":")" + eid + R"(","key_id":")" + kid +
                R"(","created_at":"2024-05-01T09:30:00Z","expires_at":"2024-06-01T00:00:00Z",)"
                R"("associated_data":["a"],"payload":{"title":"t","level":3},"previous_hash":")" +
                with_all.previous_hash->to_string() + R"(","signature":")" + sig + R"("})");
}

TEST_F(SignedEnvelopeJsonTest, ReadsTheArrayFormWithAllNineValues) {
  const auto envelope = fixed();
  // The first six positional values: version, envelope id, key id, created_at, a null expiry and
  // empty associated data.
  const std::string head = "[1,\"" + std::string(kEnvelopeIdText) + "\",\"" +
                           std::string(kKeyIdText) + R"(","2024-05-01T09:30:00Z",null,[],)";
  // The Note payload is also given as an array, with its defaulted tags left off, followed by a
  // null previous hash and the signature.
  auto read = json::from_json<NoteEnvelope>(head + R"(["t",3],null,")" +
                                            envelope.signature.to_hex() + "\"]");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The envelope read from the array writes the same JSON as fixed() and verifies with an empty
  // context.
  EXPECT_EQ(json::to_json(*read), json::to_json(envelope));
  EXPECT_EQ(message_of(read->verify(key_.verifying_key(), now_, {})), "<verified>");

  // Without the signature the array has 8 values; the error points at the opening bracket.
  EXPECT_EQ(read_error(head + R"(["t",3],null])"),
            "invalid length 8, expected struct SignedEnvelope with 9 elements at line 1 column 1");
}

TEST_F(SignedEnvelopeJsonTest, RefusesAFormatVersionAbove65535) {
  auto text = json::to_json(fixed());
  // 18 is the length of "\"format_version\":1". The error's column 19 is where the number starts,
  // after the 18 characters {"format_version":.
  text.replace(text.find("\"format_version\":1"), 18, "\"format_version\":65536");
  EXPECT_EQ(read_error(text), "invalid value: integer `65536`, expected u16 at line 1 column 19");
}

}  // namespace
}  // namespace keelstone::crypto
