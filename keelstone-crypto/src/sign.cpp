#include "keelstone/crypto/sign.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <new>
#include <utility>

#include "hex_pairs.hpp"
#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"

namespace keelstone::crypto {

using error::CoreError;
using error::CoreResult;

namespace detail {
void PkeyDeleter::operator()(evp_pkey_st* pkey) const noexcept { EVP_PKEY_free(pkey); }
}  // namespace detail

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, detail::PkeyDeleter>;

// Key generation and signing fail in OpenSSL only when memory runs out (or the library is
// broken), and a key or a signature has no error to return; the failure is the one that any
// allocation of the program reports, which ends the command with its error instead of the
// process with a signal.
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// OpenSSL reads the message through a pointer even when it is empty.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) {
  static constexpr std::uint8_t kEmpty = 0;
  return message.empty() ? &kEmpty : message.data();
}

}  // namespace

// ---- Signature ----

CoreResult<Signature> Signature::from_hex(std::string_view text) {
  if (text.size() != 2 * kSize) {
    return std::unexpected(CoreError::validation(
        "ed25519 signature must be 128 hex characters, got " + std::to_string(text.size())));
  }
  std::array<std::uint8_t, kSize> bytes{};
  if (auto r = detail::hex_decode_pairs(text, bytes, "signature is not ASCII",
                                        "invalid hex in signature: ");
      !r) {
    // Copied, not moved: GCC 12 reports a false maybe-uninitialized on the move when optimising.
    return std::unexpected(r.error());
  }
  return Signature(bytes);
}

std::string Signature::to_hex() const { return hex_encode(bytes_); }

json::Result<Signature> json_read(json::Input& in, json::As<Signature>) {
  auto text = in.get_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto signature = Signature::from_hex(*text);
  if (!signature) return std::unexpected(in.error(signature.error().message()));
  return *signature;
}

void json_write(json::Sink& out, const Signature& signature) { out.string(signature.to_hex()); }

// ---- VerifyingKey ----

std::string VerifyingKey::to_hex() const { return hex_encode(bytes_); }

// OpenSSL's Ed25519 verification is the cofactorless check of RFC 8032 (S < L, then the
// encoding of [S]B - [k]A compared with R), which is the rule stored signatures were made for.
CoreResult<void> VerifyingKey::verify_bytes(std::span<const std::uint8_t> message,
                                            const Signature& signature) const {
  const Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  const bool valid = pkey && ctx &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.bytes().data(), signature.bytes().size(),
                                      message_data(message), message.size()) == 1;
  // A refusal may leave entries in the thread's error queue; the caller only learns "invalid".
  ERR_clear_error();
  if (!valid) return std::unexpected(CoreError::signature_invalid());
  return {};
}

// ---- SigningKey ----

// OpenSSL derives the public key on import (SHA-512 of the secret, clamped scalar, [a]B) and
// wipes the expanded secret before returning; its own copy of the secret is wiped when freed.
SigningKey SigningKey::from_bytes(std::span<const std::uint8_t, kSecretSize> secret) {
  SecretArray<kSecretSize> own(secret);
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, own.span().data(),
                                         own.span().size()));
  if (!pkey) out_of_memory();
  std::array<std::uint8_t, VerifyingKey::kSize> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    out_of_memory();
  }
  return SigningKey(std::move(own), VerifyingKey(public_key), std::move(pkey));
}

SigningKey SigningKey::generate() {
  SecretArray<kSecretSize> seed;
  random_bytes(seed.span());
  return from_bytes(seed.span());
}

Signature SigningKey::sign_bytes(std::span<const std::uint8_t> message) const {
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) {
    out_of_memory();
  }
  std::array<std::uint8_t, Signature::kSize> bytes{};
  std::size_t length = bytes.size();
  if (EVP_DigestSign(ctx.get(), bytes.data(), &length, message_data(message), message.size()) !=
          1 ||
      length != bytes.size()) {
    out_of_memory();
  }
  return Signature::from_bytes(bytes);
}

}  // namespace keelstone::crypto
