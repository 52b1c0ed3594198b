#include "casewarden/engine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "keelstone/error/core_error.hpp"

namespace casewarden::engine {

namespace {

using keelstone::error::CoreError;

struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

EngineError derivation_failed() { return EngineError(CoreError::encryption_failed()); }

// Fetching the algorithm searches OpenSSL's provider tables under a lock; it is done once, by
// start_key_derivation when the program calls it, else by the first derivation. The result is
// immutable and may be shared by every thread. A fetch that failed is not tried again.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

// Whether the errors OpenSSL queued on this thread include an allocation that failed. They are
// taken off the queue, so that they are not reported again by a later, unrelated call.
bool queued_allocation_failure() {
  bool found = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) found = true;
  }
  return found;
}

// HMAC-SHA-256 of the concatenated `parts` under `key`, into `out`. OpenSSL's HKDF refuses an
// info longer than 32 KiB; HMAC takes a message of any length, so both HKDF steps are built on
// it. An empty key is passed through a valid pointer, as OpenSSL reads a null key as "keep the
// previous key".
bool hmac_sha256(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, kDerivedKeySize> out) {
  static constexpr std::uint8_t kEmpty = 0;
  char digest[] = "SHA256";
  const std::array<OSSL_PARAM, 2> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params.data()) != 1) {
    return false;
  }
  for (const auto part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) return false;
  }
  std::size_t written = 0;
  return EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
}

}  // namespace

keelstone::error::StartResult<void> start_key_derivation() {
  using keelstone::error::StartError;
  // The fetch below would run into OpenSSL's default context; should setting that up have run
  // out of memory, the fetch crashes instead of failing.
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) {
    return std::unexpected(StartError::out_of_memory("OpenSSL"));
  }
  if (hmac_algorithm() == nullptr) {
    // The HMAC implementation is built into OpenSSL's default provider, so a fetch fails for
    // lack of memory or because a configuration left that provider out. OpenSSL does not mark
    // every allocation that failed as such; what it does mark is reported as one.
    if (queued_allocation_failure()) return std::unexpected(StartError::out_of_memory("OpenSSL"));
    return std::unexpected(
        StartError::refused("OpenSSL", "the HMAC algorithm could not be fetched"));
  }
  return {};
}

EngineResult<DerivedKey> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                     std::optional<std::span<const std::uint8_t>> salt,
                                     std::span<const std::uint8_t> info) {
  EVP_MAC* const mac = hmac_algorithm();
  if (mac == nullptr) return std::unexpected(derivation_failed());
  const MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return std::unexpected(derivation_failed());

  // Extract. A salt that is not provided is HashLen zero bytes; HMAC pads any shorter key with
  // zeros, so no salt, an empty salt and 32 zero bytes all give the same pseudorandom key.
  DerivedKey prk;
  if (!hmac_sha256(ctx.get(), salt.value_or(std::span<const std::uint8_t>()), {ikm}, prk.span())) {
    return std::unexpected(derivation_failed());
  }

  // Expand. The output is exactly one hash long, so it is the first block alone:
  // T(1) = HMAC(PRK, info || 0x01).
  static constexpr std::array<std::uint8_t, 1> kFirstBlock = {0x01};
  DerivedKey key;
  if (!hmac_sha256(ctx.get(), prk.span(), {info, kFirstBlock}, key.span())) {
    // `prk` and `key` wipe whatever was written when they go out of scope.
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
