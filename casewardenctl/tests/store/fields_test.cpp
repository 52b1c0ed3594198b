/*
 * Tests per-field sealing of workspace text. field_associated_data builds the three-entry
 * associated-data list of product, purpose and hex salt, and detail::find_field_salt reads the
 * salt back from such a list. seal_field and open_field encrypt and decrypt a field under a key
 * derived from the passphrase, the workspace kdf_salt and that per-field salt. The FieldsTest
 * fixture seals one envelope once for the suite, and its tests copy and alter it. The open tests
 * show that failures are told apart only in three ways: every failure after a key is derived gives
 * one decrypt message, a missing or malformed salt entry gives its own message, and a short
 * workspace salt gives another.
 */
#include "casewardenctl/store/fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "casewarden/contracts/ids.hpp"
#include "casewarden/engine/crypto.hpp"
#include "casewarden/engine/source.hpp"
#include "casewardenctl/store/passphrase.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/policy/enums.hpp"
#include "store_test_support.hpp"

namespace casewardenctl::store {
namespace {

using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;
using testing::bytes_of;
using testing::kShortSaltMessage;
using testing::state_with_salt;
using testing::text_of;

// The wrong-passphrase case below differs from this passphrase only by one trailing space.
constexpr std::string_view kPassphrase = "workspace passphrase";
// These texts are compared by exact equality, so any change to the wording produced by the store
// code must be made here too.
constexpr std::string_view kPreKeySeparation =
    "field was sealed under the pre-key-separation workspace format and cannot be opened by this "
    "build (see STATUS.md — GAP 2)";
constexpr std::string_view kIdentityPreKeySeparation =
    "source identity was sealed under the pre-key-separation workspace format and cannot be "
    "opened by this build (see STATUS.md — GAP 2)";
constexpr std::string_view kDecrypt = "could not decrypt field — wrong passphrase?";

// ---- field_associated_data and the salt entry ------------------------------------------------

TEST(FieldAssociatedDataTest, NamesProductPurposeAndSaltInLowerCaseHex) {
  // Each byte becomes two lower-case hex digits with zero padding: 0x00, 0x0f, 0xa0 and 0xff give
  // 00, 0f, a0 and ff, joined as 000fa0ff.
  EXPECT_EQ(
      field_associated_data("case-title", std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}),
      (std::vector<std::string>{"product:casewarden", "purpose:case-title", "salt:000fa0ff"}));
  // An empty purpose and an empty salt still give all three entries, with nothing after each
  // colon.
  EXPECT_EQ(field_associated_data("", {}),
            (std::vector<std::string>{"product:casewarden", "purpose:", "salt:"}));
}

TEST(FindFieldSaltTest, DecodesTheFirstSaltEntryOnly) {
  using Salt = std::optional<std::vector<std::uint8_t>>;
  struct Case {
    const char* name;
    std::vector<std::string> associated_data;
    Salt expected;
  };
  // Decoding accepts either case of hex digit, and a "+" in place of a pair's first digit, so
  // "+f+0" gives 0x0f then 0x00. Only the first entry beginning exactly "salt:" is read: a bare
  // "salt" is skipped, and a malformed first entry gives nullopt even when a later entry is good.
  const Case cases[] = {
      {"lower-case hex", {"product:casewarden", "purpose:p", "salt:00ff7a"}, Salt{{0, 255, 0x7a}}},
      {"upper-case hex", {"salt:ABcD"}, Salt{{0xab, 0xcd}}},
      {"plus and one digit", {"salt:+f+0"}, Salt{{0x0f, 0x00}}},
      {"empty hex part", {"salt:"}, Salt{std::vector<std::uint8_t>{}}},
      {"anywhere in the list", {"salt", "salt:01", "product:casewarden"}, Salt{{1}}},
      {"no entries", {}, std::nullopt},
      {"no salt entry", {"product:casewarden", "purpose:case-title"}, std::nullopt},
      {"prefix is case-sensitive", {"Salt:00", "SALT:00"}, std::nullopt},
      {"prefix must start the entry", {" salt:00"}, std::nullopt},
      {"odd length", {"salt:abc"}, std::nullopt},
      {"single digit", {"salt:0"}, std::nullopt},
      {"non-hex digit", {"salt:0g"}, std::nullopt},
      {"minus sign", {"salt:-1"}, std::nullopt},
      {"plus after a digit", {"salt:0+"}, std::nullopt},
      {"two plus signs", {"salt:++"}, std::nullopt},
      {"plus sign alone in the last pair", {"salt:00+"}, std::nullopt},
      {"space inside", {"salt: 0"}, std::nullopt},
      {"multi-byte character", {"salt:\xC3\xA9"}, std::nullopt},
      {"multi-byte character across pairs",
       {"salt:0\xC3\xA9"
        "0"},
       std::nullopt},
      {"malformed first entry hides a good second", {"salt:zz", "salt:00"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt stands both for no salt entry and for a malformed one, so a caller cannot tell the
    // two apart from the result.
    EXPECT_EQ(detail::find_field_salt(c.associated_data), c.expected);
  }
}

// ---- seal_field and open_field ---------------------------------------------------------------

class FieldsTest : public ::testing::Test {
 protected:
  // The state and one sealed envelope are built once per suite rather than per test. Tests that
  // alter the envelope copy sealed_ first.
  static void SetUpTestSuite() {
    // A 16-byte kdf_salt, long enough for key derivation, unlike the short salts used by the
    // refusal tests below.
    state_ = new PersistedState(state_with_salt(bytes_of("0123456789abcdef")));
    sealed_ = new EncryptedEnvelope(
        seal_field(*state_, kPassphrase, kPurposeCaseTitle, std::string_view("Title of case"))
            .value());
  }
  // Frees what SetUpTestSuite allocated, in the reverse order.
  static void TearDownTestSuite() {
    delete sealed_;
    delete state_;
  }

  static PersistedState* state_;
  // "Title of case", sealed under "case-title".
  static EncryptedEnvelope* sealed_;
};

PersistedState* FieldsTest::state_ = nullptr;
EncryptedEnvelope* FieldsTest::sealed_ = nullptr;

TEST_F(FieldsTest, SealsUnderAFreshSaltNamedInTheAssociatedData) {
  // Rebuilding the list from the decoded salt must give back the stored list exactly, which pins
  // the salt entry to lower-case hex.
  ASSERT_EQ(sealed_->associated_data.size(), 3U);
  EXPECT_EQ(sealed_->associated_data[0], "product:casewarden");
  EXPECT_EQ(sealed_->associated_data[1], "purpose:case-title");
  const auto salt = detail::find_field_salt(sealed_->associated_data);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), kFieldSaltSize);
  EXPECT_EQ(sealed_->associated_data, field_associated_data(kPurposeCaseTitle, *salt));
  // Fields are sealed with no expiry and at the current envelope format version.
  EXPECT_FALSE(sealed_->expires_at);
  EXPECT_EQ(sealed_->format_version, keelstone::crypto::kEnvelopeFormatVersion);
}

TEST_F(FieldsTest, OpensWhatItSealed) {
  const auto opened = open_field(*state_, kPassphrase, kPurposeCaseTitle, *sealed_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(opened->span()), "Title of case");
}

TEST_F(FieldsTest, SealsAnyTextAndAnyPurpose) {
  struct Case {
    const char* name;
    std::string_view purpose;
    std::string text;
  };
  // The purpose is written into the associated data as given, even one with no named constant. The
  // plaintext is bytes, so an empty text and non-UTF-8 bytes must round-trip too.
  const Case cases[] = {
      {"empty text", kPurposeCaseSummary, ""},
      {"unicode and newlines", kPurposeClaimStatement, "Zeugin sagt: \xE2\x80\x9Ej\xC3\xA4\"\n\t"},
      {"bytes that are not text", "custom-purpose", std::string("\0\xFF\x80", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sealed = seal_field(*state_, kPassphrase, c.purpose, bytes_of(c.text));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->associated_data[1], "purpose:" + std::string(c.purpose));
    const auto opened = open_field(*state_, kPassphrase, c.purpose, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(text_of(opened->span()), c.text);
  }
}

TEST_F(FieldsTest, SealingTheSameTextTwiceGivesUnrelatedEnvelopes) {
  const auto again =
      seal_field(*state_, kPassphrase, kPurposeCaseTitle, std::string_view("Title of case"));
  ASSERT_TRUE(again) << again.error();
  // Each seal draws a fresh salt, nonce, key id and envelope id, so the derived key, and with it
  // the ciphertext, differ as well.
  EXPECT_NE(again->associated_data[2], sealed_->associated_data[2]);  // the salt
  EXPECT_NE(again->ciphertext, sealed_->ciphertext);
  EXPECT_NE(again->nonce, sealed_->nonce);
  EXPECT_NE(again->key_id, sealed_->key_id);
  EXPECT_NE(again->envelope_id, sealed_->envelope_id);
  const auto opened = open_field(*state_, kPassphrase, kPurposeCaseTitle, *again);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(opened->span()), "Title of case");
}

TEST_F(FieldsTest, OpenFailsWithTheDecryptMessageWhateverTheCause) {
  using Edit = void (*)(EncryptedEnvelope&);
  struct Case {
    const char* name;
    std::string_view passphrase;
    std::string_view purpose;
    Edit edit;
  };
  // A wrong passphrase, wrong purpose, altered associated data, unsupported format version, past
  // expiry, short nonce, or flipped bit in the ciphertext or tag all give the same Message. A
  // caller cannot tell them apart.
  const Case cases[] = {
      {"wrong passphrase", "workspace passphrase ", kPurposeCaseTitle, [](EncryptedEnvelope&) {}},
      {"wrong purpose", kPassphrase, kPurposeCaseSummary, [](EncryptedEnvelope&) {}},
      {"extra fourth entry", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.associated_data.push_back("extra"); }},
      {"entries reordered", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { std::swap(e.associated_data[0], e.associated_data[1]); }},
      {"purpose entry changed", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.associated_data[1] = "purpose:case-summary"; }},
      {"unsupported format version", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.format_version = 2; }},
      {"expired", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.expires_at = Timestamp::from_unix_seconds(1'000'000'000); }},
      {"short nonce", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.nonce.pop_back(); }},
      {"tampered ciphertext", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.ciphertext[0] ^= 0x01; }},
      {"tampered tag", kPassphrase, kPurposeCaseTitle,
       [](EncryptedEnvelope& e) { e.ciphertext.back() ^= 0x80; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, leaving the shared sealed_ untouched for later tests.
    EncryptedEnvelope envelope = *sealed_;
    c.edit(envelope);
    const auto opened = open_field(*state_, c.passphrase, c.purpose, envelope);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<CliError::Message>()) << opened.error();
    EXPECT_EQ(opened.error().message(), kDecrypt);
  }
}

// An envelope sealed under the right key whose salt entry is spelled other than in lower-case
// hex: the salt decodes to the right bytes, so the right key is derived, but the expected list
// is written back in lower case and no longer matches the stored one.
TEST_F(FieldsTest, OpenRequiresTheSaltEntryInLowerCaseHex) {
  const std::vector<std::uint8_t> salt = {0x0a, 0xbc, 0x01, 0xef};
  // Derives the key by hand: a root key from the passphrase and kdf_salt, then a content key from
  // the field salt and the purpose. Opening the lower-case entry below shows this matches what
  // open_field derives.
  const auto root = derive_passphrase_key(kPassphrase, state_->kdf_salt);
  ASSERT_TRUE(root) << root.error();
  const auto key = casewarden::engine::derive_content_key(root->span(), salt, kPurposeCaseTitle);
  ASSERT_TRUE(key) << key.error();
  const auto seal_with_salt_entry = [&](const std::string& entry) {
    return EncryptedEnvelope::seal(
               bytes_of("hand-sealed"), key->span(), keelstone::contracts::KeyId::new_id(),
               Timestamp::now(), std::nullopt, {"product:casewarden", "purpose:case-title", entry})
        .value();
  };

  const auto opened =
      open_field(*state_, kPassphrase, kPurposeCaseTitle, seal_with_salt_entry("salt:0abc01ef"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(opened->span()), "hand-sealed");

  // "+abc+1ef" decodes pair by pair as +a, bc, +1, ef, giving the same four bytes 0a bc 01 ef as
  // the lower-case spelling.
  for (const char* entry : {"salt:0ABC01EF", "salt:+abc+1ef", "salt:0aBc01eF"}) {
    SCOPED_TRACE(entry);
    const auto refused =
        open_field(*state_, kPassphrase, kPurposeCaseTitle, seal_with_salt_entry(entry));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kDecrypt);
  }
}

TEST_F(FieldsTest, OpenUnderAnotherWorkspaceSaltFails) {
  // A different workspace kdf_salt gives a different root key, so the field key no longer matches
  // the one that sealed the envelope.
  const PersistedState other = state_with_salt(bytes_of("fedcba9876543210"));
  const auto opened = open_field(other, kPassphrase, kPurposeCaseTitle, *sealed_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), kDecrypt);
}

// These fail before any key is derived, so the passphrase and kdf_salt play no part: the
// same message comes with a wrong passphrase and even with a salt Argon2 would refuse.
TEST_F(FieldsTest, OpenWithoutAUsableSaltEntryFailsBeforeAnyKeyIsDerived) {
  // The lists hold no salt entry, odd-length hex, a non-hex "x", and a malformed entry placed
  // ahead of the good one, which find_field_salt does not skip past.
  const PersistedState short_salt = state_with_salt({1, 2, 3});
  const std::vector<std::vector<std::string>> lists = {
      {"product:casewarden", "purpose:case-title"},
      {"product:casewarden", "purpose:case-title", "salt:abc"},
      {"product:casewarden", "purpose:case-title", "salt:0x00"},
      {"product:casewarden", "purpose:case-title", "salt:zz", sealed_->associated_data[2]},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(::testing::PrintToString(list));
    EncryptedEnvelope envelope = *sealed_;
    envelope.associated_data = list;
    const auto opened = open_field(short_salt, "wrong", kPurposeCaseTitle, envelope);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), kPreKeySeparation);
  }
}

TEST_F(FieldsTest, ShortWorkspaceSaltFailsEveryKeyedOperation) {
  // Seven bytes is too short for the workspace salt, and seal and open both report the
  // derivation's message.
  const PersistedState short_salt = state_with_salt(bytes_of("7 bytes"));
  const auto sealed = seal_field(short_salt, kPassphrase, kPurposeCaseTitle, std::string_view("t"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), kShortSaltMessage);
  // sealed_ carries a good salt entry here, so open gets as far as deriving a key and fails there,
  // unlike the test above.
  const auto opened = open_field(short_salt, kPassphrase, kPurposeCaseTitle, *sealed_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), kShortSaltMessage);
}

// ---- source_identity_key ---------------------------------------------------------------------

casewarden::contracts::Source source_with(std::optional<EncryptedEnvelope> identity) {
  // Registers a Source with a fixed label, type and ratings, so the tests vary only the sealed
  // identity. "Witness A" is a valid label, so value() does not throw.
  return casewarden::engine::register_source(
      casewarden::contracts::CaseId::new_id(),
      casewarden::contracts::SourceLabel::try_from("Witness A").value(),
      casewarden::contracts::SourceType::kHuman, std::move(identity),
      casewarden::contracts::ReliabilityRating::kUnknown, casewarden::contracts::RiskLevel::kHigh,
      Timestamp::now());
}

TEST_F(FieldsTest, SourceIdentityKeyOpensTheSealedIdentity) {
  const auto identity =
      seal_field(*state_, kPassphrase, kPurposeSourceIdentity, std::string_view("Jane Roe"));
  ASSERT_TRUE(identity) << identity.error();
  const auto source = source_with(*identity);

  // The key is derived for the identity purpose from the envelope's own salt entry.
  // reveal_identity then opens the envelope under that key, with the policy decision set to allow.
  const auto key = source_identity_key(*state_, kPassphrase, source);
  ASSERT_TRUE(key) << key.error();
  const auto revealed = casewarden::engine::reveal_identity(
      source, keelstone::policy::Decision::kAllow, key->span(), Timestamp::now(),
      source.identity_sealed->associated_data);
  ASSERT_TRUE(revealed) << revealed.error();
  EXPECT_EQ(text_of(revealed->span()), "Jane Roe");
}

TEST_F(FieldsTest, SourceIdentityKeyIsAlwaysThatOfTheIdentityPurpose) {
  // Sealed under another purpose, the identity gets a key that does not open it.
  const auto source = source_with(*sealed_);
  const auto key = source_identity_key(*state_, kPassphrase, source);
  ASSERT_TRUE(key) << key.error();
  // A wrong key makes open return a failed result, which the test checks without expecting a
  // throw.
  EXPECT_FALSE(sealed_->open(key->span(), Timestamp::now(), sealed_->associated_data));
}

TEST_F(FieldsTest, SourceIdentityKeyRefusals) {
  // An empty kdf_salt would be refused by key derivation, so the rows show the order of checks: a
  // missing identity first, then the salt entry, then derivation.
  const PersistedState short_salt = state_with_salt({});
  EncryptedEnvelope without_salt = *sealed_;
  // Dropping the last entry removes the salt entry and leaves product and purpose.
  without_salt.associated_data.pop_back();
  const auto bare = source_with(std::nullopt);

  struct Case {
    const char* name;
    // Held by reference: every row refers to short_salt, which outlives the table.
    const PersistedState& state;
    casewarden::contracts::Source source;
    std::string message;
  };
  const Case cases[] = {
      // Checked before anything else, so neither the passphrase nor the salt matters.
      {"no sealed identity", short_salt, bare,
       "source " + bare.id.to_string() + " has no sealed identity"},
      {"no salt entry", short_salt, source_with(without_salt),
       std::string(kIdentityPreKeySeparation)},
      {"salt Argon2 refuses", short_salt, source_with(*sealed_), std::string(kShortSaltMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = source_identity_key(c.state, "wrong", c.source);
    ASSERT_FALSE(key);
    // All three refusals are Message alternatives, the derivation failure included.
    EXPECT_TRUE(key.error().is<CliError::Message>()) << key.error();
    EXPECT_EQ(key.error().message(), c.message);
  }
}

}  // namespace
}  // namespace casewardenctl::store
