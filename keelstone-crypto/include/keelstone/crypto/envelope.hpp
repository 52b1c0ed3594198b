#pragma once

// A byte string sealed with XChaCha20-Poly1305 under a caller-supplied 32-byte key, together with
// the header that says how and in which context it was sealed. The whole header, associated-data
// texts included, is authenticated with the ciphertext: an envelope moved into another context
// or edited in storage no longer opens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/secret.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {

enum class AeadAlgorithm : std::uint8_t { kXChaCha20Poly1305 };

constexpr std::array<std::string_view, 1> json_words(AeadAlgorithm) {
  return {"xchacha20-poly1305"};
}
// The cipher's own capitals, which its word does not carry.
constexpr std::array<std::string_view, 1> display_names(AeadAlgorithm) {
  return {"XChaCha20Poly1305"};
}
using json::PrintTo;

// The only format version made and accepted by the envelopes of this library.
inline constexpr std::uint16_t kEnvelopeFormatVersion = 1;
inline constexpr std::size_t kEnvelopeKeySize = 32;
inline constexpr std::size_t kEnvelopeNonceSize = 24;
inline constexpr std::size_t kEnvelopeTagSize = 16;

// The authenticated part of an EncryptedEnvelope, never stored. Every field is always written
// (no expiry as null, no associated data as []), and its canonical bytes are the AEAD associated
// data, so adding, removing or changing any of them breaks the tag.
struct EnvelopeHeader {
  std::uint16_t format_version;
  contracts::EnvelopeId envelope_id;
  AeadAlgorithm algorithm;
  contracts::KeyId key_id;
  contracts::Timestamp created_at;
  std::optional<contracts::Timestamp> expires_at;
  std::vector<std::string> associated_data;

  static constexpr std::string_view kJsonName = "EnvelopeHeader";
  static constexpr auto json_fields() {
    return std::tuple{json::required("format_version", &EnvelopeHeader::format_version),
                      json::required("envelope_id", &EnvelopeHeader::envelope_id),
                      json::required("algorithm", &EnvelopeHeader::algorithm),
                      json::required("key_id", &EnvelopeHeader::key_id),
                      json::required("created_at", &EnvelopeHeader::created_at),
                      json::nullable("expires_at", &EnvelopeHeader::expires_at),
                      json::defaulted_written("associated_data", &EnvelopeHeader::associated_data)};
  }
};

struct EncryptedEnvelope {
  std::uint16_t format_version;
  contracts::EnvelopeId envelope_id;
  AeadAlgorithm algorithm;
  contracts::KeyId key_id;
  contracts::Timestamp created_at;
  std::optional<contracts::Timestamp> expires_at;
  std::vector<std::string> associated_data;
  Bytes nonce;       // 24 bytes in every envelope sealed here
  Bytes ciphertext;  // the encrypted bytes followed by the 16-byte tag

  // Seals `plaintext` under `key` with a fresh envelope identifier and a fresh random nonce.
  // `associated_data` names the context; the same texts, in the same order, must be given to
  // open(). The key is read in place and never copied. Fails with CanonicalSerialization when
  // the header has no canonical form, or EncryptionFailed when the cipher refuses.
  [[nodiscard]] static CoreResult<EncryptedEnvelope> seal(
      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, kEnvelopeKeySize> key,
      contracts::KeyId key_id, contracts::Timestamp created_at,
      std::optional<contracts::Timestamp> expires_at, std::vector<std::string> associated_data);

  // Checks and decrypts the envelope; the first failing check decides:
  //   format version other than 1     -> UnsupportedVersion
  //   associated data not exactly `expected_associated_data` (count, order, bytes) -> Validation
  //   `now` strictly after expires_at -> Expired (an envelope still opens at its expiry second)
  //   nonce not 24 bytes              -> DecryptionFailed
  //   wrong key, or any stored byte or header field changed -> DecryptionFailed
  // The creation time is never compared with `now`. The plaintext is returned in a holder that
  // wipes it; nothing is returned on failure.
  [[nodiscard]] CoreResult<SecretBytes> open(
      std::span<const std::uint8_t, kEnvelopeKeySize> key, const contracts::Timestamp& now,
      std::span<const std::string> expected_associated_data) const;

  // The header as stored (format version as stored, too).
  [[nodiscard]] EnvelopeHeader header() const;

  static constexpr std::string_view kJsonName = "EncryptedEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{json::required("format_version", &EncryptedEnvelope::format_version),
                      json::required("envelope_id", &EncryptedEnvelope::envelope_id),
                      json::required("algorithm", &EncryptedEnvelope::algorithm),
                      json::required("key_id", &EncryptedEnvelope::key_id),
                      json::required("created_at", &EncryptedEnvelope::created_at),
                      json::optional("expires_at", &EncryptedEnvelope::expires_at),
                      json::defaulted("associated_data", &EncryptedEnvelope::associated_data),
                      json::required("nonce", &EncryptedEnvelope::nonce),
                      json::required("ciphertext", &EncryptedEnvelope::ciphertext)};
  }
};

// Checks shared by the encrypted and the signed envelope.
namespace detail {

// UnsupportedVersion (requested `version`, supported 1..=1) unless `version` is 1.
[[nodiscard]] CoreResult<void> check_format_version(std::uint16_t version);

// Validation "envelope associated data does not match the expected context" unless both lists
// hold the same texts, byte for byte, in the same order.
[[nodiscard]] CoreResult<void> check_associated_data(std::span<const std::string> stored,
                                                     std::span<const std::string> expected);

// Expired (with the expiry's RFC 3339 text) when `now` is strictly after `expires_at`.
[[nodiscard]] CoreResult<void> check_not_expired(
    const std::optional<contracts::Timestamp>& expires_at, const contracts::Timestamp& now);

}  // namespace detail

}  // namespace keelstone::crypto
