/*
 * Seals a freshly generated signing key under a wrapping key and opens it again. The wrapping key
 * comes from the passphrase and KDF salt: an Argon2 root key, then a subkey under
 * kSigningKeyWrapInfo. seal_new_signing_key encrypts the new key's secret bytes with a fresh key
 * id, the creation time, an empty optional and associated data naming product and purpose.
 * unlock_signing_key rebuilds the wrapping key from state.kdf_salt and must present the same
 * associated data, so the passphrase and salt must match those used when sealing.
 */
#include "casewardenctl/store/signing_key.hpp"

#include <optional>
#include <utility>

#include "casewarden/engine/crypto.hpp"
#include "casewardenctl/store/passphrase.hpp"
#include "casewardenctl/store/product.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/error/try.hpp"

namespace casewardenctl::store {

namespace {

using casewarden::engine::DerivedKey;
using keelstone::crypto::EncryptedEnvelope;
using keelstone::crypto::SigningKey;

// Its info label differs from the ruleset key's, so the same root gives a different wrapping key.
CliResult<DerivedKey> wrap_key(std::string_view passphrase,
                               std::span<const std::uint8_t> kdf_salt) {
  KEELSTONE_TRY_ASSIGN(const RootKey root, derive_passphrase_key(passphrase, kdf_salt));
  KEELSTONE_TRY_ASSIGN(DerivedKey key,
                       casewarden::engine::derive_stable_subkey(root.span(), kSigningKeyWrapInfo));
  return key;
}

}  // namespace

std::vector<std::string> signing_key_associated_data() {
  return {std::string(kProductEntry), "purpose:signing-key"};
}

CliResult<EncryptedEnvelope> seal_new_signing_key(
    std::string_view passphrase, std::span<const std::uint8_t> kdf_salt,
    const keelstone::contracts::Timestamp& created_at) {
  KEELSTONE_TRY_ASSIGN(const DerivedKey key, wrap_key(passphrase, kdf_salt));
  // Generated, not derived: the passphrase alone cannot rebuild this key, only the sealed envelope
  // holds it.
  const SigningKey signing_key = SigningKey::generate();
  auto sealed = EncryptedEnvelope::seal(signing_key.secret_bytes(), key.span(),
                                        keelstone::contracts::KeyId::new_id(), created_at,
                                        std::nullopt, signing_key_associated_data());
  if (!sealed) return std::unexpected(CliError(std::move(sealed).error()));
  return std::move(*sealed);
}

CliResult<SigningKey> unlock_signing_key(const PersistedState& state, std::string_view passphrase) {
  KEELSTONE_TRY_ASSIGN(const DerivedKey key, wrap_key(passphrase, state.kdf_salt));
  const std::vector<std::string> expected = signing_key_associated_data();
  // The reason a sealed key does not open is never told apart: a wrong passphrase and an
  // envelope of another format look the same to the user, and to an attacker.
  const auto secret =
      state.signing_key_sealed.open(key.span(), keelstone::contracts::Timestamp::now(), expected);
  if (!secret) {
    return std::unexpected(CliError::message_error(std::string(kSigningKeyUnlockMessage)));
  }
  // An envelope that opens but holds a secret of the wrong length is reported as corrupt rather
  // than as a bad passphrase.
  if (secret->size() != SigningKey::kSecretSize) {
    return std::unexpected(CliError::message_error(std::string(kCorruptSigningKeyMessage)));
  }
  // The fixed-extent span is sound only because the length was checked just above.
  return SigningKey::from_bytes(std::span<const std::uint8_t, SigningKey::kSecretSize>(
      secret->span().data(), SigningKey::kSecretSize));
}

}  // namespace casewardenctl::store
