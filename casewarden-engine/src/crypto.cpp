#include "casewarden/engine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "keelstone/error/core_error.hpp"

namespace casewarden::engine {

namespace {

using keelstone::error::CoreError;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL takes its parameters through non-const pointers but does not write to them. It refuses
// an octet string whose pointer is null, as an empty span's may be, even when its length is 0.
void* param_data(std::span<const std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

EngineError derivation_failed() { return EngineError(CoreError::encryption_failed()); }

}  // namespace

EngineResult<DerivedKey> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                     std::optional<std::span<const std::uint8_t>> salt,
                                     std::span<const std::uint8_t> info) {
  const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(
      EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return std::unexpected(derivation_failed());
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(derivation_failed());

  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_data(ikm), ikm.size());
  // Leaving the salt out is RFC 5869's "not provided", which HMAC pads to 32 zero bytes.
  if (salt) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_data(*salt), salt->size());
  }
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_data(info), info.size());
  params[n] = OSSL_PARAM_construct_end();

  DerivedKey key;
  if (EVP_KDF_derive(ctx.get(), key.span().data(), key.size(), params.data()) != 1) {
    // `key` wipes whatever the failed expansion may have written when it goes out of scope.
    return std::unexpected(derivation_failed());
  }
  return key;
}

EngineResult<DerivedKey> derive_content_key(std::span<const std::uint8_t, kDerivedKeySize> ikm,
                                            std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info) {
  return hkdf_sha256(ikm, salt, info);
}

EngineResult<DerivedKey> derive_content_key(std::span<const std::uint8_t, kDerivedKeySize> ikm,
                                            std::span<const std::uint8_t> salt,
                                            std::string_view info) {
  return hkdf_sha256(ikm, salt, as_bytes(info));
}

EngineResult<DerivedKey> derive_stable_subkey(std::span<const std::uint8_t, kDerivedKeySize> ikm,
                                              std::span<const std::uint8_t> info) {
  return hkdf_sha256(ikm, std::nullopt, info);
}

EngineResult<DerivedKey> derive_stable_subkey(std::span<const std::uint8_t, kDerivedKeySize> ikm,
                                              std::string_view info) {
  return hkdf_sha256(ikm, std::nullopt, as_bytes(info));
}

}  // namespace casewarden::engine
