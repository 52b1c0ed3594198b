#include "keelstone/crypto/envelope.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "keelstone/crypto/random.hpp"
#include "keelstone/error/try.hpp"

namespace keelstone::crypto {

static_assert(kEnvelopeKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kEnvelopeNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kEnvelopeTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

// libsodium asks to be initialised before use; open() can be the first call of a process, before
// anything has drawn random bytes.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

namespace detail {

CoreResult<void> check_format_version(std::uint16_t version) {
  if (version != kEnvelopeFormatVersion)
    return std::unexpected(CoreError::unsupported_version(version));
  return {};
}

CoreResult<void> check_associated_data(std::span<const std::string> stored,
                                       std::span<const std::string> expected) {
  if (!std::ranges::equal(stored, expected)) {
    return std::unexpected(
        CoreError::validation("envelope associated data does not match the expected context"));
  }
  return {};
}

CoreResult<void> check_not_expired(const std::optional<contracts::Timestamp>& expires_at,
                                   const contracts::Timestamp& now) {
  if (expires_at && now.is_after(*expires_at)) {
    return std::unexpected(CoreError::expired(expires_at->to_rfc3339()));
  }
  return {};
}

}  // namespace detail

CoreResult<EncryptedEnvelope> EncryptedEnvelope::seal(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, kEnvelopeKeySize> key,
    contracts::KeyId key_id, contracts::Timestamp created_at,
    std::optional<contracts::Timestamp> expires_at, std::vector<std::string> associated_data) {
  ensure_sodium();
  EnvelopeHeader header{
      kEnvelopeFormatVersion,
      contracts::EnvelopeId::new_id(),
      AeadAlgorithm::kXChaCha20Poly1305,
      key_id,
      created_at,
      expires_at,
      std::move(associated_data),
  };
  Bytes nonce(kEnvelopeNonceSize);
  random_bytes(nonce);
  KEELSTONE_TRY_ASSIGN(const Bytes aad, to_canonical_bytes(header));

  // The cipher reads the caller's key where it lies: no working copy of it is made here, so
  // there is none to wipe afterwards on any path.
  Bytes ciphertext(plaintext.size() + kEnvelopeTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &written, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0 ||
      written != ciphertext.size()) {
    return std::unexpected(CoreError::encryption_failed());
  }

  return EncryptedEnvelope{
      header.format_version,
      header.envelope_id,
      header.algorithm,
      header.key_id,
      header.created_at,
      header.expires_at,
      std::move(header.associated_data),
      std::move(nonce),
      std::move(ciphertext),
  };
}

CoreResult<SecretBytes> EncryptedEnvelope::open(
    std::span<const std::uint8_t, kEnvelopeKeySize> key, const contracts::Timestamp& now,
    std::span<const std::string> expected_associated_data) const {
  KEELSTONE_TRY(detail::check_format_version(format_version));
  KEELSTONE_TRY(detail::check_associated_data(associated_data, expected_associated_data));
  KEELSTONE_TRY(detail::check_not_expired(expires_at, now));
  if (nonce.size() != kEnvelopeNonceSize) return std::unexpected(CoreError::decryption_failed());
  KEELSTONE_TRY_ASSIGN(const Bytes aad, to_canonical_bytes(header()));
  // Too short to hold a tag is one more form of a forged envelope and must look like the rest.
  if (ciphertext.size() < kEnvelopeTagSize) return std::unexpected(CoreError::decryption_failed());

  ensure_sodium();
  // Decrypted straight into a wiping holder, so the plaintext never sits in ordinary memory;
  // libsodium writes nothing there unless the tag verifies.
  SecretBytes plaintext(ciphertext.size() - kEnvelopeTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.span().data(), &written, nullptr,
                                                 ciphertext.data(), ciphertext.size(), aad.data(),
                                                 aad.size(), nonce.data(), key.data()) != 0 ||
      written != plaintext.size()) {
    return std::unexpected(CoreError::decryption_failed());
  }
  return plaintext;
}

EnvelopeHeader EncryptedEnvelope::header() const {
  return EnvelopeHeader{format_version, envelope_id, algorithm,      key_id,
                        created_at,     expires_at,  associated_data};
}

}  // namespace keelstone::crypto
