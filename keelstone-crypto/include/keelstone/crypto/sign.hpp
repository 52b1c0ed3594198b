#pragma once

// Ed25519 (RFC 8032, pure, no context): keys, signatures and the one generic operation that
// signs a record's canonical JSON.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/secret.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/json.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace keelstone::crypto {

// 64 bytes: the encoding of R followed by the encoding of S. Holding one says nothing about its
// validity; only VerifyingKey::verify_bytes checks it.
class Signature {
 public:
  static constexpr std::size_t kSize = 64;

  // Any 64 bytes; their content is not checked.
  [[nodiscard]] static Signature from_bytes(const std::array<std::uint8_t, kSize>& bytes) {
    return Signature(bytes);
  }

  // Parses 128 hex digits (either case). Errors, all Validation, the first failing check
  // deciding: a length other than 128 bytes; a two-byte pair that is not valid UTF-8 on its own
  // ("signature is not ASCII"); a pair that is not two hex digits.
  [[nodiscard]] static error::CoreResult<Signature> from_hex(std::string_view text);

  [[nodiscard]] const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  // 128 lower-case hex digits.
  [[nodiscard]] std::string to_hex() const;

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  explicit Signature(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  std::array<std::uint8_t, kSize> bytes_;
};

// JSON: a string holding to_hex(); reading refuses what Signature::from_hex refuses, with the
// error's display message.
[[nodiscard]] json::Result<Signature> json_read(json::Input& in, json::As<Signature>);
void json_write(json::Sink& out, const Signature& signature);

// An Ed25519 public key (the 32-byte encoding of the point A). Obtained only from a SigningKey.
class VerifyingKey {
 public:
  static constexpr std::size_t kSize = 32;

  [[nodiscard]] const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::string to_hex() const;

  // Cofactorless RFC 8032 verification: S must be below the group order and the encoding of
  // [S]B - [k]A must equal R. Keys and R of small order are not refused for that alone. Every
  // failure, whatever its cause, is SignatureInvalid.
  [[nodiscard]] error::CoreResult<void> verify_bytes(std::span<const std::uint8_t> message,
                                                     const Signature& signature) const;

  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  friend class SigningKey;
  explicit VerifyingKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  std::array<std::uint8_t, kSize> bytes_;
};

namespace detail {
struct PkeyDeleter {
  void operator()(evp_pkey_st* pkey) const noexcept;
};
}  // namespace detail

// An Ed25519 signing key: the 32-byte secret (the RFC 8032 private key) and its verifying key.
// Move-only; the secret is wiped when the key is dropped or moved from. A moved-from key must
// not be used.
class SigningKey {
 public:
  static constexpr std::size_t kSecretSize = 32;

  // RFC 8032 key generation from `secret`. Fails only as an allocation does, with
  // std::bad_alloc when the library runs out of memory. The caller keeps ownership of (and
  // responsibility for wiping) its own copy of the bytes.
  [[nodiscard]] static SigningKey from_bytes(std::span<const std::uint8_t, kSecretSize> secret);
  // A key from 32 fresh bytes of the operating system's random source.
  [[nodiscard]] static SigningKey generate();

  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() = default;

  [[nodiscard]] VerifyingKey verifying_key() const { return verifying_key_; }

  // The 32-byte secret, for sealing it into storage. The view is valid while the key lives.
  [[nodiscard]] std::span<const std::uint8_t, kSecretSize> secret_bytes() const noexcept {
    return secret_.span();
  }

  // The deterministic Ed25519 signature of `message`. Fails only as an allocation does, with
  // std::bad_alloc when the library runs out of memory.
  [[nodiscard]] Signature sign_bytes(std::span<const std::uint8_t> message) const;

 private:
  SigningKey(SecretArray<kSecretSize> secret, VerifyingKey verifying_key,
             std::unique_ptr<evp_pkey_st, detail::PkeyDeleter> pkey)
      : secret_(std::move(secret)), verifying_key_(verifying_key), pkey_(std::move(pkey)) {}

  SecretArray<kSecretSize> secret_;
  VerifyingKey verifying_key_;
  // The library's own copy of the key (an EVP_PKEY), kept so that signing does not recompute
  // the public key each time; the library wipes it when it is freed.
  std::unique_ptr<evp_pkey_st, detail::PkeyDeleter> pkey_;
};

// The public half of `key`.
[[nodiscard]] inline VerifyingKey verifying_key(const SigningKey& key) {
  return key.verifying_key();
}

// Signs the canonical JSON bytes of `record`. Deterministic: the same key and record always give
// the same signature. Fails only when the canonical form fails (CanonicalSerialization).
template <class T>
[[nodiscard]] error::CoreResult<Signature> sign_canonical(const SigningKey& key, const T& record) {
  KEELSTONE_TRY_ASSIGN(const Bytes bytes, to_canonical_bytes(record));
  return key.sign_bytes(bytes);
}

}  // namespace keelstone::crypto
