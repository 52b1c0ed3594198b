#pragma once

// Sealed text fields: each field of a record that holds sensitive text is stored in its own
// encrypted envelope under a key of its own, derived from the root key, a fresh 16-byte salt and
// a purpose label naming what the field holds. The salt travels in clear inside the envelope's
// associated data, next to the product and the purpose, so that an envelope opens only as the
// kind of field it was sealed as.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/crypto.hpp"
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/product.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/secret.hpp"

namespace casewardenctl::store {

// The purposes of the fields the program seals. Any other label works as well; the one given to
// open a field must be the one it was sealed under.
inline constexpr std::string_view kPurposeCaseTitle = "case-title";
inline constexpr std::string_view kPurposeCaseSummary = "case-summary";
inline constexpr std::string_view kPurposeClaimStatement = "claim-statement";
inline constexpr std::string_view kPurposeEvidenceTitle = "evidence-title";
inline constexpr std::string_view kPurposeSourceIdentity = "source-identity";

inline constexpr std::size_t kFieldSaltSize = 16;

inline constexpr std::string_view kFieldPreKeySeparationMessage =
    "field was sealed under the pre-key-separation workspace format and cannot be opened by this "
    "build (see STATUS.md — GAP 2)";
inline constexpr std::string_view kIdentityPreKeySeparationMessage =
    "source identity was sealed under the pre-key-separation workspace format and cannot be "
    "opened by this build (see STATUS.md — GAP 2)";
inline constexpr std::string_view kFieldDecryptMessage =
    "could not decrypt field — wrong passphrase?";

// The associated data of a sealed field, exactly three texts in this order:
// kProductEntry, "purpose:" + `purpose`, "salt:" + `salt` in lower-case hex.
[[nodiscard]] std::vector<std::string> field_associated_data(std::string_view purpose,
                                                             std::span<const std::uint8_t> salt);

// Seals `plaintext` under the key of `purpose`, with a fresh salt, nonce, envelope id and key id,
// created now and without expiry. Reads only `state.kdf_salt`; the state is not changed. Never
// checks the passphrase: under a wrong one the field seals under another key. Errors: the root
// key derivation's Message error; Engine when the field key cannot be derived; Core when sealing
// fails. No key material survives the call.
[[nodiscard]] CliResult<keelstone::crypto::EncryptedEnvelope> seal_field(
    const PersistedState& state, std::string_view passphrase, std::string_view purpose,
    std::span<const std::uint8_t> plaintext);
// The same for a text (its UTF-8 bytes).
[[nodiscard]] CliResult<keelstone::crypto::EncryptedEnvelope> seal_field(
    const PersistedState& state, std::string_view passphrase, std::string_view purpose,
    std::string_view plaintext);

// Opens a field sealed by seal_field under `purpose` (the caller's, never one read from the
// envelope) and returns its plaintext in a holder that wipes it. Errors, in the order checked:
//   no usable salt entry (see detail::find_field_salt)  Message kFieldPreKeySeparationMessage,
//                                                       before any key is derived
//   the root key cannot be derived                      its Message error
//   the field key cannot be derived                     Engine
//   the envelope does not open, whatever the reason     Message kFieldDecryptMessage
// The state and the envelope are not changed.
[[nodiscard]] CliResult<keelstone::crypto::SecretBytes> open_field(
    const PersistedState& state, std::string_view passphrase, std::string_view purpose,
    const keelstone::crypto::EncryptedEnvelope& envelope);

// The content key of the source's sealed identity (purpose "source-identity"), for the engine's
// identity reveal; nothing is opened here. The caller owns the key (it wipes itself when
// dropped). Errors, in the order checked: Message "source <id> has no sealed identity" (the id
// in full) when there is none; Message kIdentityPreKeySeparationMessage when its envelope has no
// usable salt entry; the root key's Message error; Engine when the key cannot be derived.
[[nodiscard]] CliResult<casewarden::engine::DerivedKey> source_identity_key(
    const PersistedState& state, std::string_view passphrase,
    const casewarden::contracts::Source& source);

namespace detail {

// The field salt recorded in `associated_data`: the first entry that starts with "salt:"
// (case-sensitive) decides, later ones are never looked at. Its rest is read two bytes at a
// time, each pair two hex digits of either case or "+" and one hex digit; an empty rest is an
// empty salt. Nothing (std::nullopt) when there is no such entry, its rest has an odd length or a
// pair is anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> find_field_salt(
    std::span<const std::string> associated_data);

}  // namespace detail

}  // namespace casewardenctl::store
