/*
 * Tests signing a policy ruleset into the workspace state and verifying it again. The tests cover
 * the fixed associated data, the key derived from passphrase and salt, what install_ruleset
 * stores, and how verify_installed_ruleset answers for a missing, intact, tampered or wrongly
 * keyed ruleset. One ruleset is installed once for the whole suite. Each test that edits state
 * works on its own copy, so the shared state stays as installed. Every failed verification must
 * give the same message, whatever was changed.
 */
#include "casewardenctl/store/ruleset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/signed_envelope.hpp"
#include "keelstone/policy/enums.hpp"
#include "store_test_support.hpp"

namespace casewardenctl::store {
namespace {

using casewarden::contracts::PolicyAction;
using casewarden::contracts::PolicyRule;
using casewarden::contracts::PolicyRuleset;
using casewarden::contracts::Sensitivity;
using keelstone::contracts::Timestamp;
using keelstone::policy::Decision;
using testing::bytes_of;
using testing::kShortSaltMessage;
using testing::state_with_salt;

// Passphrase the suite's ruleset is installed under; the other tests vary it by a letter, a space
// or a whole word.
constexpr std::string_view kPassphrase = "policy passphrase";
// Expected text of every verification failure, whichever check failed.
constexpr std::string_view kVerificationMessage =
    "installed policy ruleset failed signature verification — refusing to evaluate against an "
    "unverifiable ruleset";

// Builds a ruleset with a fresh id, the given version and two rules, the first with an allow
// effect and the second with a deny effect. Two calls give different ruleset ids.
PolicyRuleset sample_ruleset(std::uint64_t version) {
  return PolicyRuleset{
      keelstone::contracts::PolicyId::new_id(),
      version,
      {PolicyRule{"allow-export", "Exports of low cases", PolicyAction::kCreateExport, std::nullopt,
                  Sensitivity::kInternal, std::nullopt, Decision::kAllow},
       PolicyRule{"deny-reveal", std::nullopt, PolicyAction::kRevealSourceIdentity,
                  Sensitivity::kSourceSensitive, std::nullopt,
                  keelstone::policy::PolicyActorType::kUser, Decision::kDeny}}};
}

TEST(RulesetAssociatedDataTest, IsProductAndPurpose) {
  EXPECT_EQ(ruleset_associated_data(),
            (std::vector<std::string>{"product:casewarden", "purpose:policy-ruleset"}));
}

// With nothing installed no key is derived: not even a salt Argon2 refuses is noticed.
TEST(VerifyInstalledRulesetTest, WithoutARulesetReturnsAFreshEmptyOne) {
  // Each passphrase, whether right, empty or wrong, is tried twice. Every call gives version 0, no
  // rules and a new ruleset id, so nothing is stored or reused between calls.
  const PersistedState state = state_with_salt(bytes_of("short"));
  for (const std::string_view passphrase :
       {kPassphrase, std::string_view(""), std::string_view("wrong")}) {
    SCOPED_TRACE(passphrase);
    const auto first = verify_installed_ruleset(state, passphrase);
    const auto second = verify_installed_ruleset(state, passphrase);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->version, 0U);
    EXPECT_TRUE(first->rules.empty());
    EXPECT_NE(first->ruleset_id, second->ruleset_id);
  }
}

class RulesetTest : public ::testing::Test {
 protected:
  // Installs sample ruleset version 7 once for the suite, into a state with a 16-byte salt.
  static void SetUpTestSuite() {
    installed_ = new PersistedState(state_with_salt(bytes_of("ruleset-salt-16b")));
    ruleset_ = new PolicyRuleset(sample_ruleset(7));
    install_ruleset(*installed_, kPassphrase, *ruleset_).value();
  }
  // Frees the shared state and ruleset after the suite's last test.
  static void TearDownTestSuite() {
    delete ruleset_;
    delete installed_;
  }

  static PersistedState* installed_;  // holds *ruleset_, installed under kPassphrase
  // The ruleset as handed to install_ruleset, kept to compare against what is stored and verified.
  static PolicyRuleset* ruleset_;
};

PersistedState* RulesetTest::installed_ = nullptr;
PolicyRuleset* RulesetTest::ruleset_ = nullptr;

TEST_F(RulesetTest, SigningKeyIsDerivedTheSameEveryTime) {
  // Derives the key twice from the same passphrase and salt, and once from a passphrase that
  // differs only in the case of its last letter.
  const auto first = ruleset_signing_key(kPassphrase, installed_->kdf_salt);
  const auto second = ruleset_signing_key(kPassphrase, installed_->kdf_salt);
  const auto other = ruleset_signing_key("policy passphrasE", installed_->kdf_salt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(first->verifying_key(), second->verifying_key());
  EXPECT_NE(first->verifying_key(), other->verifying_key());
}

// Both keys come from the same root key; only their labels keep them apart.
TEST_F(RulesetTest, SigningKeyIsNotTheWorkspaceSigningKey) {
  PersistedState state = *installed_;
  // Replaces the sealed workspace key with one newly sealed under the same passphrase and salt, so
  // both keys come from identical inputs.
  state.signing_key_sealed =
      seal_new_signing_key(kPassphrase, state.kdf_salt, Timestamp::now()).value();
  const auto workspace_key = unlock_signing_key(state, kPassphrase);
  const auto ruleset_key = ruleset_signing_key(kPassphrase, state.kdf_salt);
  ASSERT_TRUE(workspace_key) << workspace_key.error();
  ASSERT_TRUE(ruleset_key) << ruleset_key.error();
  EXPECT_NE(workspace_key->verifying_key(), ruleset_key->verifying_key());
}

TEST_F(RulesetTest, InstallSignsTheRulesetAsGiven) {
  ASSERT_TRUE(installed_->policy_ruleset);
  // The stored envelope carries the ruleset unchanged and the fixed associated data, with no
  // expiry and no previous hash.
  const SignedRuleset& envelope = *installed_->policy_ruleset;
  EXPECT_EQ(envelope.payload, *ruleset_);
  EXPECT_EQ(envelope.associated_data, ruleset_associated_data());
  EXPECT_FALSE(envelope.expires_at);
  EXPECT_FALSE(envelope.previous_hash);

  const auto key = ruleset_signing_key(kPassphrase, installed_->kdf_salt);
  ASSERT_TRUE(key) << key.error();
  // The signature checks out under the key derived from the passphrase and the state's salt.
  EXPECT_TRUE(envelope.verify(key->verifying_key(), Timestamp::now(), ruleset_associated_data()));
}

TEST_F(RulesetTest, VerifyReturnsTheInstalledRulesetUnchanged) {
  const auto verified = verify_installed_ruleset(*installed_, kPassphrase);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, *ruleset_);
}

TEST_F(RulesetTest, VerifyFailsWithOneMessageWhateverTheCause) {
  using Edit = void (*)(SignedRuleset&);
  struct Case {
    const char* name;
    std::string_view passphrase;
    Edit edit;
  };
  // Each case copies the installed state and changes one thing: the passphrase (here only a
  // trailing space), a field of the ruleset, or a field of the envelope around it. The captureless
  // lambdas convert to the plain function pointer type Edit.
  const Case cases[] = {
      {"wrong passphrase", "policy passphrase ", [](SignedRuleset&) {}},
      {"rule identifier changed", kPassphrase,
       [](SignedRuleset& e) { e.payload.rules[0].rule_id[0] = 'A'; }},
      {"effect changed", kPassphrase,
       [](SignedRuleset& e) { e.payload.rules[1].effect = Decision::kAllow; }},
      {"rule removed", kPassphrase, [](SignedRuleset& e) { e.payload.rules.pop_back(); }},
      {"version changed", kPassphrase, [](SignedRuleset& e) { e.payload.version = 8; }},
      {"ruleset id changed", kPassphrase,
       [](SignedRuleset& e) { e.payload.ruleset_id = keelstone::contracts::PolicyId::new_id(); }},
      {"key id changed", kPassphrase,
       [](SignedRuleset& e) { e.key_id = keelstone::contracts::KeyId::new_id(); }},
      {"creation time changed", kPassphrase,
       [](SignedRuleset& e) { e.created_at = Timestamp::from_unix_seconds(0); }},
      {"associated data reordered", kPassphrase,
       [](SignedRuleset& e) { std::swap(e.associated_data[0], e.associated_data[1]); }},
      {"associated data extended", kPassphrase,
       [](SignedRuleset& e) { e.associated_data.push_back("x"); }},
      {"unsupported format version", kPassphrase, [](SignedRuleset& e) { e.format_version = 2; }},
      {"expiry added", kPassphrase,
       [](SignedRuleset& e) { e.expires_at = Timestamp::from_unix_seconds(1'000'000'000); }},
      {"signature changed", kPassphrase,
       [](SignedRuleset& e) {
         // Flips the lowest bit of byte 63 of the signature and leaves every other field as
         // signed.
         auto bytes = e.signature.bytes();
         bytes[63] ^= 0x01;
         e.signature = keelstone::crypto::Signature::from_bytes(bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedState state = *installed_;
    c.edit(*state.policy_ruleset);
    const auto verified = verify_installed_ruleset(state, c.passphrase);
    ASSERT_FALSE(verified);
    // The error is a plain message kind, and its text is the same for every case.
    EXPECT_TRUE(verified.error().is<CliError::Message>()) << verified.error();
    EXPECT_EQ(verified.error().message(), kVerificationMessage);
  }
}

TEST_F(RulesetTest, RulesetInstalledUnderAWrongPassphraseVerifiesOnlyUnderThatOne) {
  PersistedState state = *installed_;
  // Installing under a different passphrase succeeds and replaces the stored ruleset with version
  // 8.
  ASSERT_TRUE(install_ruleset(state, "typo", sample_ruleset(8)));

  // The right passphrase now derives a different key, so verification fails; only the passphrase
  // used to install verifies.
  const auto under_right = verify_installed_ruleset(state, kPassphrase);
  ASSERT_FALSE(under_right);
  EXPECT_EQ(under_right.error().message(), kVerificationMessage);
  const auto under_typo = verify_installed_ruleset(state, "typo");
  ASSERT_TRUE(under_typo) << under_typo.error();
  EXPECT_EQ(under_typo->version, 8U);

  // Installing again under the right passphrase mends it.
  ASSERT_TRUE(install_ruleset(state, kPassphrase, *ruleset_));
  const auto mended = verify_installed_ruleset(state, kPassphrase);
  ASSERT_TRUE(mended) << mended.error();
  EXPECT_EQ(*mended, *ruleset_);
}

TEST_F(RulesetTest, InstallReplacesTheEarlierRulesetWhole) {
  PersistedState state = *installed_;
  // A ruleset with no rules can be installed and verified like any other.
  const PolicyRuleset empty_rules{keelstone::contracts::PolicyId::new_id(), 1, {}};
  ASSERT_TRUE(install_ruleset(state, kPassphrase, empty_rules));
  ASSERT_TRUE(state.policy_ruleset);
  // Each install makes a new envelope id and a new key id rather than reusing the earlier
  // envelope's.
  EXPECT_NE(state.policy_ruleset->envelope_id, installed_->policy_ruleset->envelope_id);
  EXPECT_NE(state.policy_ruleset->key_id, installed_->policy_ruleset->key_id);

  const auto verified = verify_installed_ruleset(state, kPassphrase);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, empty_rules);
}

TEST_F(RulesetTest, ASaltArgon2RefusesLeavesTheStateAsItWas) {
  PersistedState state = *installed_;
  // Cuts the 16-byte salt to 7 bytes, which key derivation refuses.
  state.kdf_salt.bytes.resize(7);
  const SignedRuleset before = *state.policy_ruleset;

  // Install fails without touching the state: the envelope id and payload stay those of the
  // earlier ruleset.
  const auto installed = install_ruleset(state, kPassphrase, sample_ruleset(9));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), kShortSaltMessage);
  ASSERT_TRUE(state.policy_ruleset);
  EXPECT_EQ(state.policy_ruleset->envelope_id, before.envelope_id);
  EXPECT_EQ(state.policy_ruleset->payload, before.payload);

  // Verify reports the salt error rather than the verification message, so a salt problem is told
  // apart from a bad signature.
  const auto verified = verify_installed_ruleset(state, kPassphrase);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), kShortSaltMessage);
}

}  // namespace
}  // namespace casewardenctl::store
