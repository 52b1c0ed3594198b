/*
 * Seals and opens per-field secrets of the workspace state. Sealing derives a root key from the
 * passphrase and the state's KDF salt, then draws a fresh random field salt. It derives a content
 * key from the root key, that salt and the purpose, and writes product, purpose and hex salt into
 * the envelope's associated data. Opening a field and source_identity_key both read that salt back
 * from the associated data, so a field reopens from the passphrase alone. An envelope with no
 * readable salt entry is refused before any key is derived.
 */
#include "casewardenctl/store/fields.hpp"

#include <array>
#include <utility>

#include "casewardenctl/store/passphrase.hpp"
#include "hex_pair.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"
#include "keelstone/error/try.hpp"

namespace casewardenctl::store {

namespace {

using keelstone::crypto::EncryptedEnvelope;
using keelstone::crypto::SecretBytes;

constexpr std::string_view kSaltPrefix = "salt:";
constexpr std::string_view kPurposePrefix = "purpose:";

std::span<const std::uint8_t> kdf_salt_of(const PersistedState& state) { return state.kdf_salt; }

}  // namespace

// The order is fixed: product entry, then "purpose:" with the purpose, then "salt:" with
// hex_encode of the salt. Sealing and opening both build the list here, so the two match only when
// purpose and salt agree.
std::vector<std::string> field_associated_data(std::string_view purpose,
                                               std::span<const std::uint8_t> salt) {
  std::vector<std::string> entries;
  entries.reserve(3);
  entries.emplace_back(kProductEntry);
  entries.push_back(std::string(kPurposePrefix) + std::string(purpose));
  entries.push_back(std::string(kSaltPrefix) + keelstone::crypto::hex_encode(salt));
  return entries;
}

CliResult<EncryptedEnvelope> seal_field(const PersistedState& state, std::string_view passphrase,
                                        std::string_view purpose,
                                        std::span<const std::uint8_t> plaintext) {
  KEELSTONE_TRY_ASSIGN(const RootKey root, derive_passphrase_key(passphrase, kdf_salt_of(state)));
  // A new salt on each call, so the same plaintext sealed twice under one passphrase gets two
  // different content keys.
  std::array<std::uint8_t, kFieldSaltSize> salt{};
  keelstone::crypto::random_bytes(salt);
  KEELSTONE_TRY_ASSIGN(const casewarden::engine::DerivedKey key,
                       casewarden::engine::derive_content_key(root.span(), salt, purpose));
  auto envelope = EncryptedEnvelope::seal(
      plaintext, key.span(), keelstone::contracts::KeyId::new_id(),
      keelstone::contracts::Timestamp::now(), std::nullopt, field_associated_data(purpose, salt));
  if (!envelope) return std::unexpected(CliError(std::move(envelope).error()));
  return std::move(*envelope);
}

// Views the text's bytes as they are; no encoding check is made and no terminator is added.
CliResult<EncryptedEnvelope> seal_field(const PersistedState& state, std::string_view passphrase,
                                        std::string_view purpose, std::string_view plaintext) {
  return seal_field(state, passphrase, purpose,
                    std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

CliResult<SecretBytes> open_field(const PersistedState& state, std::string_view passphrase,
                                  std::string_view purpose, const EncryptedEnvelope& envelope) {
  // Checked before any key is derived: an envelope with no usable salt entry gets the fixed
  // pre-key-separation message.
  const auto salt = detail::find_field_salt(envelope.associated_data);
  if (!salt) {
    return std::unexpected(CliError::message_error(std::string(kFieldPreKeySeparationMessage)));
  }
  KEELSTONE_TRY_ASSIGN(const RootKey root, derive_passphrase_key(passphrase, kdf_salt_of(state)));
  KEELSTONE_TRY_ASSIGN(const casewarden::engine::DerivedKey key,
                       casewarden::engine::derive_content_key(root.span(), *salt, purpose));
  // The expected list is rebuilt from the decoded salt rather than copied from the envelope, so
  // an entry spelled other than in lower-case hex, or any extra entry, fails to open.
  const std::vector<std::string> expected = field_associated_data(purpose, *salt);
  auto plaintext = envelope.open(key.span(), keelstone::contracts::Timestamp::now(), expected);
  // Every failure of open gets the same fixed message, whatever its cause.
  if (!plaintext) {
    return std::unexpected(CliError::message_error(std::string(kFieldDecryptMessage)));
  }
  return std::move(*plaintext);
}

// Only derives the key and never decrypts; with the same passphrase and the identity purpose it
// gives the key that sealed the identity, and the caller opens the envelope with it.
CliResult<casewarden::engine::DerivedKey> source_identity_key(
    const PersistedState& state, std::string_view passphrase,
    const casewarden::contracts::Source& source) {
  if (!source.identity_sealed) {
    return std::unexpected(
        CliError::message_error("source " + source.id.to_string() + " has no sealed identity"));
  }
  const auto salt = detail::find_field_salt(source.identity_sealed->associated_data);
  if (!salt) {
    return std::unexpected(CliError::message_error(std::string(kIdentityPreKeySeparationMessage)));
  }
  KEELSTONE_TRY_ASSIGN(const RootKey root, derive_passphrase_key(passphrase, kdf_salt_of(state)));
  KEELSTONE_TRY_ASSIGN(
      casewarden::engine::DerivedKey key,
      casewarden::engine::derive_content_key(root.span(), *salt, kPurposeSourceIdentity));
  return key;
}

namespace detail {

// Takes the first entry that starts with "salt:" and decodes the rest two characters at a time;
// later salt entries are never read. An odd length, a pair that read_hex_pair rejects, or no salt
// entry at all gives nullopt. So "salt:0a1" gives nothing, while "salt:" with nothing after it
// gives an empty salt rather than nullopt.
std::optional<std::vector<std::uint8_t>> find_field_salt(
    std::span<const std::string> associated_data) {
  for (const std::string& entry : associated_data) {
    if (!entry.starts_with(kSaltPrefix)) continue;
    const std::string_view hex = std::string_view(entry).substr(kSaltPrefix.size());
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> salt;
    salt.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const auto byte = read_hex_pair(hex[i], hex[i + 1]);
      if (!byte) return std::nullopt;
      salt.push_back(*byte);
    }
    return salt;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace casewardenctl::store
