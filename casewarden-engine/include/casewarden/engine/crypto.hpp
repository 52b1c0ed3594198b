#pragma once

// Keys below the passphrase root key. Every key the workspace uses is derived from the 32-byte
// root key by HKDF with HMAC-SHA-256 (RFC 5869), 32 bytes long; every stored envelope depends on
// exactly this algorithm, salt rule and length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "casewarden/engine/error.hpp"
#include "keelstone/crypto/secret.hpp"
#include "keelstone/error/start_error.hpp"

namespace casewarden::engine {

inline constexpr std::size_t kDerivedKeySize = 32;

// A derived key. Wiped when dropped or moved from; never printed; copied only through clone().
using DerivedKey = keelstone::crypto::SecretArray<kDerivedKeySize>;

// Fetches, now, the OpenSSL HMAC implementation that every later derivation of the process
// uses, so that the fetch happens on the calling thread instead of within the first derivation,
// which may run on a helper thread. Safe to call more than once and from several threads; the
// first call that fetches decides for the whole process, and a failed fetch is not retried.
// Without it the first derivation fetches.
//
// Fails with StartError::OutOfMemory when OpenSSL cannot set up its default context, or reports
// a failed allocation while fetching; with StartError::Refused when the fetch failed otherwise
// (a configuration that leaves out the default provider). Derivations would then all fail.
[[nodiscard]] keelstone::error::StartResult<void> start_key_derivation();

// A per-value key: HKDF-SHA-256 of the root key `ikm` with `salt` (any length; empty is the same
// as no salt) and `info` (any length, used as one string, raw bytes), 32 bytes of output.
// Fails only with EngineError::Core holding CoreError::EncryptionFailed, should the primitive
// refuse; no key material is then left behind.
[[nodiscard]] EngineResult<DerivedKey> derive_content_key(
    std::span<const std::uint8_t, kDerivedKeySize> ikm, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> info);

// The same with `info` given as text (its UTF-8 bytes), as the store's purposes are.
[[nodiscard]] EngineResult<DerivedKey> derive_content_key(
    std::span<const std::uint8_t, kDerivedKeySize> ikm, std::span<const std::uint8_t> salt,
    std::string_view info);

// A key that depends only on the root key and `info`: HKDF-SHA-256 with no salt (which RFC 5869
// makes 32 zero bytes), so the same passphrase and workspace always give the same key. Errors
// as derive_content_key.
[[nodiscard]] EngineResult<DerivedKey> derive_stable_subkey(
    std::span<const std::uint8_t, kDerivedKeySize> ikm, std::span<const std::uint8_t> info);

// The same with `info` given as text, such as "casewarden/signing-key-wrap/v1".
[[nodiscard]] EngineResult<DerivedKey> derive_stable_subkey(
    std::span<const std::uint8_t, kDerivedKeySize> ikm, std::string_view info);

// The primitive under both: the first 32 bytes of HKDF-SHA-256 over input key material of any
// length, with no salt (std::nullopt) or the given one. Exposed so that it can be checked against
// published vectors whose input key material is not 32 bytes long. Errors as derive_content_key.
[[nodiscard]] EngineResult<DerivedKey> hkdf_sha256(
    std::span<const std::uint8_t> ikm, std::optional<std::span<const std::uint8_t>> salt,
    std::span<const std::uint8_t> info);

}  // namespace casewarden::engine
