#pragma once

// The workspace signing key: an Ed25519 key made at random when the workspace is created, which
// signs the custody logs. It is stored only sealed, in `PersistedState::signing_key_sealed`,
// under a wrap key derived from the passphrase and `kdf_salt`; a command unlocks it for its own
// duration.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/sign.hpp"

namespace casewardenctl::store {

// HKDF info of the wrap key (no HKDF salt: the same passphrase and kdf_salt give the same key).
inline constexpr std::string_view kSigningKeyWrapInfo = "casewarden/signing-key-wrap/v1";

inline constexpr std::string_view kSigningKeyUnlockMessage =
    "could not unlock the workspace signing key — wrong passphrase, or a pre-key-separation "
    "workspace this build cannot read";
inline constexpr std::string_view kCorruptSigningKeyMessage = "corrupt signing key material";

// The associated data of the sealed key: "product:casewarden", "purpose:signing-key".
[[nodiscard]] std::vector<std::string> signing_key_associated_data();

// Generates a new signing key and seals its 32-byte secret under the wrap key of `passphrase`
// and `kdf_salt` (the new workspace's salt), with a new key id, created at `created_at`, without
// expiry. The result is the new workspace's `signing_key_sealed`. Errors: the root key's Message
// error; Engine when the wrap key cannot be derived; Core when sealing fails. Neither the new
// key nor any derived key survives the call.
[[nodiscard]] CliResult<keelstone::crypto::EncryptedEnvelope> seal_new_signing_key(
    std::string_view passphrase, std::span<const std::uint8_t> kdf_salt,
    const keelstone::contracts::Timestamp& created_at);

// Opens `state.signing_key_sealed` with the wrap key of `passphrase` and `state.kdf_salt` and
// rebuilds the key; the caller owns it (it wipes itself when dropped). Errors, in order:
//   the root key cannot be derived                  its Message error
//   the wrap key cannot be derived                  Engine
//   the envelope does not open, whatever the reason Message kSigningKeyUnlockMessage
//   the opened secret is not 32 bytes               Message kCorruptSigningKeyMessage
// The state is not changed; the opened bytes are wiped before the call returns.
[[nodiscard]] CliResult<keelstone::crypto::SigningKey> unlock_signing_key(
    const PersistedState& state, std::string_view passphrase);

}  // namespace casewardenctl::store
