/*
 * Tests that a workspace signing key is sealed under a wrap key derived from the passphrase, and
 * that it unlocks back to the same key. One shared state is built for the whole suite in
 * SetUpTestSuite. Each test reads that state or edits a copy, so the sealed key stays as it was
 * sealed. wrap_key() repeats the derivation step by step, which lets tests open or reseal the
 * envelope directly. Almost every unlock failure must give one message; a secret of the wrong
 * length and a short salt each give their own.
 */
#include "casewardenctl/store/signing_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "casewarden/engine/crypto.hpp"
#include "casewardenctl/store/passphrase.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/sign.hpp"
#include "store_test_support.hpp"

namespace casewardenctl::store {
namespace {

using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;
using keelstone::crypto::SigningKey;
using testing::bytes_of;
using testing::kShortSaltMessage;
using testing::state_with_salt;

constexpr std::string_view kPassphrase = "signing passphrase";
// The single message expected for each case in UnlockFailsWithOneMessageWhateverTheCause, whatever
// was changed.
constexpr std::string_view kUnlockMessage =
    "could not unlock the workspace signing key — wrong passphrase, or a pre-key-separation "
    "workspace this build cannot read";

TEST(SigningKeyAssociatedDataTest, IsProductAndPurpose) {
  EXPECT_EQ(signing_key_associated_data(),
            (std::vector<std::string>{"product:casewarden", "purpose:signing-key"}));
}

class SigningKeyTest : public ::testing::Test {
 protected:
  // The salt "workspace-salt16" is 16 bytes long, well above the 8-byte minimum behind
  // kShortSaltMessage. The sealed key here is created once and shared by every test in the suite.
  static void SetUpTestSuite() {
    state_ = new PersistedState(state_with_salt(bytes_of("workspace-salt16")));
    state_->signing_key_sealed =
        seal_new_signing_key(kPassphrase, state_->kdf_salt, kCreatedAt).value();
  }
  static void TearDownTestSuite() { delete state_; }

  // The wrap key, derived here step by step: HKDF without salt over the root key.
  static casewarden::engine::DerivedKey wrap_key() {
    const auto root = derive_passphrase_key(kPassphrase, state_->kdf_salt).value();
    return casewarden::engine::derive_stable_subkey(root.span(), "casewarden/signing-key-wrap/v1")
        .value();
  }

  // A fixed creation time lets the test compare created_at exactly. The "expired" case sets
  // expires_at to one second after this, a time that has already passed.
  static inline const Timestamp kCreatedAt = Timestamp::from_unix_seconds(1'700'000'000);
  static PersistedState* state_;
};

// Allocated in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid only while the
// suite runs.
PersistedState* SigningKeyTest::state_ = nullptr;

TEST_F(SigningKeyTest, SealsTheSecretUnderTheWrapKey) {
  const EncryptedEnvelope& sealed = state_->signing_key_sealed;
  EXPECT_EQ(sealed.associated_data, signing_key_associated_data());
  EXPECT_EQ(sealed.created_at, kCreatedAt);
  EXPECT_FALSE(sealed.expires_at);

  // Opening with the independently derived key shows that sealing used exactly this derivation.
  // The envelope has no expiry, so the current time is accepted.
  const auto secret = sealed.open(wrap_key().span(), Timestamp::now(), sealed.associated_data);
  ASSERT_TRUE(secret) << secret.error();
  ASSERT_EQ(secret->size(), SigningKey::kSecretSize);

  const auto unlocked = unlock_signing_key(*state_, kPassphrase);
  ASSERT_TRUE(unlocked) << unlocked.error();
  // The extent of 32 matches kSecretSize asserted above. Comparing verifying keys ties the
  // decrypted bytes to the key that unlock returns.
  const SigningKey rebuilt =
      SigningKey::from_bytes(std::span<const std::uint8_t, 32>(secret->span().data(), 32));
  EXPECT_EQ(unlocked->verifying_key(), rebuilt.verifying_key());
}

TEST_F(SigningKeyTest, UnlocksTheSameKeyEveryTime) {
  const auto first = unlock_signing_key(*state_, kPassphrase);
  const auto second = unlock_signing_key(*state_, kPassphrase);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->verifying_key(), second->verifying_key());

  const std::vector<std::uint8_t> message = bytes_of("custody event");
  EXPECT_TRUE(second->verifying_key().verify_bytes(message, first->sign_bytes(message)));
}

TEST_F(SigningKeyTest, EveryNewWorkspaceGetsItsOwnKey) {
  // The copy keeps the same salt and passphrase. Different keys therefore show that each seal
  // makes a fresh secret rather than deriving it from the passphrase.
  PersistedState other = *state_;
  other.signing_key_sealed = seal_new_signing_key(kPassphrase, other.kdf_salt, kCreatedAt).value();
  const auto mine = unlock_signing_key(*state_, kPassphrase);
  const auto theirs = unlock_signing_key(other, kPassphrase);
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_NE(mine->verifying_key(), theirs->verifying_key());
}

TEST_F(SigningKeyTest, UnlockFailsWithOneMessageWhateverTheCause) {
  using Edit = void (*)(PersistedState&);
  struct Case {
    const char* name;
    std::string_view passphrase;
    Edit edit;
  };
  // Each case changes one thing. The wrong passphrase differs only by a trailing newline, and the
  // salt only by its lowest bit. The associated data is changed, swapped, extended or emptied, so
  // it must match as an exact ordered list. Other cases set format version 0, an expiry already
  // past, one extra nonce byte, or one flipped ciphertext bit.
  const Case cases[] = {
      {"wrong passphrase", "signing passphrase\n", [](PersistedState&) {}},
      {"empty passphrase", "", [](PersistedState&) {}},
      {"another workspace's salt", kPassphrase,
       [](PersistedState& s) { s.kdf_salt.bytes.back() ^= 0x01; }},
      {"associated data changed", kPassphrase,
       [](PersistedState& s) { s.signing_key_sealed.associated_data[1] = "purpose:other"; }},
      {"associated data reordered", kPassphrase,
       [](PersistedState& s) {
         auto& ad = s.signing_key_sealed.associated_data;
         std::swap(ad[0], ad[1]);
       }},
      {"associated data extended by a salt entry", kPassphrase,
       [](PersistedState& s) {
         s.signing_key_sealed.associated_data.push_back("salt:00112233445566778899aabbccddeeff");
       }},
      {"no associated data", kPassphrase,
       [](PersistedState& s) { s.signing_key_sealed.associated_data.clear(); }},
      {"unsupported format version", kPassphrase,
       [](PersistedState& s) { s.signing_key_sealed.format_version = 0; }},
      {"expired", kPassphrase,
       [](PersistedState& s) {
         s.signing_key_sealed.expires_at = Timestamp::from_unix_seconds(1'700'000'001);
       }},
      {"long nonce", kPassphrase,
       [](PersistedState& s) { s.signing_key_sealed.nonce.push_back(0); }},
      {"tampered ciphertext", kPassphrase,
       [](PersistedState& s) { s.signing_key_sealed.ciphertext[5] ^= 0x10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's edit never carries into the next.
    PersistedState state = *state_;
    c.edit(state);
    const auto key = unlock_signing_key(state, c.passphrase);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is<CliError::Message>()) << key.error();
    EXPECT_EQ(key.error().message(), kUnlockMessage);
  }
}

TEST_F(SigningKeyTest, UnlockRefusesSecretsOfAnotherLength) {
  const auto wrap = wrap_key();
  // Each secret is sealed under the real wrap key with the right associated data, so opening
  // succeeds and only the length check can refuse it. The sizes fall on both sides of 32.
  for (const std::size_t size : {0UL, 31UL, 33UL, 64UL}) {
    SCOPED_TRACE(size);
    PersistedState state = *state_;
    const std::vector<std::uint8_t> secret(size, 0x42);
    state.signing_key_sealed =
        EncryptedEnvelope::seal(secret, wrap.span(), keelstone::contracts::KeyId::new_id(),
                                Timestamp::now(), std::nullopt, signing_key_associated_data())
            .value();
    const auto key = unlock_signing_key(state, kPassphrase);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "corrupt signing key material");
  }
}

TEST(SigningKeyShortSaltTest, SealingAndUnlockingRefuseASaltArgon2Refuses) {
  const auto sealed = seal_new_signing_key(kPassphrase, bytes_of("short"), Timestamp::now());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), kShortSaltMessage);

  // The 5-byte salt fails key derivation before any envelope is opened. The derivation error comes
  // through, not the generic unlock message.
  const auto key = unlock_signing_key(state_with_salt(bytes_of("short")), kPassphrase);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), kShortSaltMessage);
}

}  // namespace
}  // namespace casewardenctl::store
