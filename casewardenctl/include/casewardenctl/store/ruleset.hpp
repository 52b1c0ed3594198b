#pragma once

// The installed policy ruleset: kept in clear in `PersistedState::policy_ruleset`, signed with a
// key derived from the passphrase and `kdf_salt` each time it is needed and stored nowhere. A
// ruleset therefore verifies only under the passphrase that installed it, and any change to the
// stored envelope breaks its signature.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casewarden/contracts/policy.hpp"
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/crypto/sign.hpp"

namespace casewardenctl::store {

// HKDF info of the ruleset signing key (no HKDF salt).
inline constexpr std::string_view kRulesetSigningInfo = "casewarden/policy-ruleset-signing/v1";

inline constexpr std::string_view kRulesetVerificationMessage =
    "installed policy ruleset failed signature verification — refusing to evaluate against an "
    "unverifiable ruleset";

// The associated data of the signed ruleset: "product:casewarden", "purpose:policy-ruleset".
[[nodiscard]] std::vector<std::string> ruleset_associated_data();

// The ruleset signing key of `passphrase` and `kdf_salt`: the same key on every call for the
// same inputs, independent of the workspace signing key. The caller owns it (it wipes itself
// when dropped). Errors: the root key's Message error; Engine when the subkey cannot be derived.
[[nodiscard]] CliResult<keelstone::crypto::SigningKey> ruleset_signing_key(
    std::string_view passphrase, std::span<const std::uint8_t> kdf_salt);

// Signs `ruleset` (taken over, unchanged) with the ruleset signing key under a new key id, now,
// without expiry, and makes it the installed ruleset, replacing any earlier one whole. Does not
// save the state, and does not check the passphrase: under a wrong one the ruleset is installed
// but will not verify under the right one. Errors, with the state untouched: the key's errors;
// Core when the ruleset cannot be signed.
[[nodiscard]] CliResult<void> install_ruleset(PersistedState& state, std::string_view passphrase,
                                              casewarden::contracts::PolicyRuleset ruleset);

// The installed ruleset, once its signature holds under `passphrase`: a copy of its payload.
// With none installed, PolicyRuleset::empty() (a new id on every call), without deriving any key
// or using the passphrase. Errors: the key's errors; Message kRulesetVerificationMessage for any
// failure of the verification (wrong passphrase, changed envelope, other associated data, other
// format version, expired). The state is not changed.
[[nodiscard]] CliResult<casewarden::contracts::PolicyRuleset> verify_installed_ruleset(
    const PersistedState& state, std::string_view passphrase);

}  // namespace casewardenctl::store
