/*
 * Signs a policy ruleset into the persisted state and checks it back with a signing key that is
 * never stored. The key is rebuilt on each call from the passphrase and the state's KDF salt: an
 * Argon2 root key, then a subkey under kRulesetSigningInfo. install_ruleset signs with a fresh key
 * id, the current time and associated data naming the product and purpose.
 * verify_installed_ruleset rebuilds the key, takes its public half and demands the same associated
 * data, so a changed passphrase or salt makes every installed ruleset fail to verify.
 */
#include "casewardenctl/store/ruleset.hpp"

#include <utility>

#include "casewarden/engine/crypto.hpp"
#include "casewardenctl/store/passphrase.hpp"
#include "casewardenctl/store/product.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"

namespace casewardenctl::store {

using casewarden::contracts::PolicyRuleset;
using keelstone::crypto::SigningKey;
using keelstone::crypto::VerifyingKey;

// The purpose entry is what keeps this signature apart from the sealed signing key, whose
// associated data says "purpose:signing-key" instead.
std::vector<std::string> ruleset_associated_data() {
  return {std::string(kProductEntry), "purpose:policy-ruleset"};
}

// Nothing is kept between calls: install and verify each rederive the key, and both depend on
// getting the same bytes back.
CliResult<SigningKey> ruleset_signing_key(std::string_view passphrase,
                                          std::span<const std::uint8_t> kdf_salt) {
  KEELSTONE_TRY_ASSIGN(const RootKey root, derive_passphrase_key(passphrase, kdf_salt));
  KEELSTONE_TRY_ASSIGN(const casewarden::engine::DerivedKey subkey,
                       casewarden::engine::derive_stable_subkey(root.span(), kRulesetSigningInfo));
  return SigningKey::from_bytes(subkey.span());
}

CliResult<void> install_ruleset(PersistedState& state, std::string_view passphrase,
                                PolicyRuleset ruleset) {
  KEELSTONE_TRY_ASSIGN(const SigningKey key, ruleset_signing_key(passphrase, state.kdf_salt));
  auto signed_ruleset =
      SignedRuleset::sign(std::move(ruleset), keelstone::contracts::KeyId::new_id(), key,
                          keelstone::contracts::Timestamp::now(), ruleset_associated_data());
  // On a signing failure the state is left as it was.
  if (!signed_ruleset) return std::unexpected(CliError(std::move(signed_ruleset).error()));
  // Any ruleset installed before is replaced.
  state.policy_ruleset = std::move(*signed_ruleset);
  return {};
}

CliResult<PolicyRuleset> verify_installed_ruleset(const PersistedState& state,
                                                  std::string_view passphrase) {
  // With no ruleset installed the passphrase is never checked and no key is derived.
  if (!state.policy_ruleset) return PolicyRuleset::empty();
  auto verifying_key = [&]() -> CliResult<VerifyingKey> {
    // The signing half is dropped, and so wiped, as soon as its public half is taken.
    KEELSTONE_TRY_ASSIGN(const SigningKey key, ruleset_signing_key(passphrase, state.kdf_salt));
    return key.verifying_key();
  }();
  if (!verifying_key) return std::unexpected(std::move(verifying_key).error());
  const std::vector<std::string> expected = ruleset_associated_data();
  // Whatever makes the check fail, the ruleset is not to be evaluated, and the reason stays
  // hidden from whoever tampered with it.
  if (!state.policy_ruleset->verify(*verifying_key, keelstone::contracts::Timestamp::now(),
                                    expected)) {
    return std::unexpected(CliError::message_error(std::string(kRulesetVerificationMessage)));
  }
  return state.policy_ruleset->payload;
}

}  // namespace casewardenctl::store
