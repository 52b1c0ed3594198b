#pragma once

// The workspace passphrase and the root key derived from it. The passphrase reaches the program
// only through the environment; the root key is the input of every other key of the workspace
// and is never stored, printed or kept beyond the one store operation that needs it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "casewardenctl/store/error.hpp"
#include "keelstone/crypto/secret.hpp"

namespace casewardenctl::store {

inline constexpr std::string_view kPassphraseVariable = "CASEWARDEN_PASSPHRASE";

// The refusal of read_passphrase, for an unset variable and for one that is not UTF-8 alike.
inline constexpr std::string_view kPassphraseMissingMessage =
    "set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI argument, to "
    "keep it out of shell history and process listings)";

// Fixed Argon2id parameters (version 0x13); nothing stores or configures them.
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kRootKeySize = 32;

// 32 bytes, wiped when dropped or moved from; copied only through clone().
using RootKey = keelstone::crypto::SecretArray<kRootKeySize>;

// The passphrase text: exactly the bytes of the variable (valid UTF-8, possibly empty, never
// trimmed). Move-only; its bytes are wiped when it is dropped or moved from.
class Passphrase {
 public:
  // Takes a copy of `text`; the caller wipes its own copy if it needs to.
  [[nodiscard]] static Passphrase from_text(std::string_view text);

  [[nodiscard]] std::string_view text() const noexcept {
    const auto bytes = bytes_.span();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

 private:
  explicit Passphrase(keelstone::crypto::SecretBytes bytes) : bytes_(std::move(bytes)) {}

  keelstone::crypto::SecretBytes bytes_;
};

// Reads CASEWARDEN_PASSPHRASE from the process environment. Fails with the Message error
// kPassphraseMissingMessage when the variable is unset or its value is not valid UTF-8. An
// empty value is a valid passphrase; no length or strength check is made.
[[nodiscard]] CliResult<Passphrase> read_passphrase();

// Runs Argon2id once over `passphrase` (its bytes as they are) and `salt` with the fixed
// parameters above, and returns the 32-byte raw output. Deterministic. Fails, with nothing of
// the output left behind, with the Message error "passphrase key derivation failed: " followed
// by the Argon2 implementation's description when it refuses its input (a salt shorter than 8
// bytes, or a passphrase or salt longer than 2^32-1 bytes) or cannot get its memory.
[[nodiscard]] CliResult<RootKey> derive_passphrase_key(std::string_view passphrase,
                                                       std::span<const std::uint8_t> salt);

namespace detail {

// The two Argon2id implementations behind derive_passphrase_key, which picks libsodium for a
// 16-byte salt (the salt of every new workspace) and the reference library for any other length,
// falling back to the reference library whenever libsodium refuses. Both give the same bytes for
// the same input; they are exposed so that tests and benchmarks can hold them to that.
enum class Argon2Backend : std::uint8_t { kSodium, kReference };

// Runs exactly the given backend, without fallback. kSodium accepts only a 16-byte salt; its
// refusals read "passphrase key derivation failed: " and a description of the refusal.
[[nodiscard]] CliResult<RootKey> derive_passphrase_key_with(Argon2Backend backend,
                                                            std::string_view passphrase,
                                                            std::span<const std::uint8_t> salt);

}  // namespace detail

}  // namespace casewardenctl::store
