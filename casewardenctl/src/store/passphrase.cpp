#include "casewardenctl/store/passphrase.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "keelstone/json/utf8.hpp"

namespace casewardenctl::store {

namespace {

using keelstone::crypto::SecretBytes;

constexpr std::string_view kDerivationFailed = "passphrase key derivation failed: ";

CliError derivation_failed(std::string_view description) {
  return CliError::message_error(std::string(kDerivationFailed) + std::string(description));
}

// Neither library needs a non-null pointer for an empty input, but neither promises to accept
// one in every version either.
const std::uint8_t kEmpty[1] = {0};

const void* data_or_empty(const void* data, std::size_t size) {
  return size == 0 ? static_cast<const void*>(kEmpty) : data;
}

bool sodium_ready() {
  // sodium_init picks the fastest Argon2 code for this processor; without it libsodium uses its
  // portable code, which is correct but slower. It is safe to call from several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// 0 on success; libsodium gives no reason for a refusal.
int run_sodium(std::string_view passphrase, std::span<const std::uint8_t> salt, RootKey& out) {
  if (!sodium_ready()) return -1;
  return crypto_pwhash(
      out.span().data(), out.size(),
      static_cast<const char*>(data_or_empty(passphrase.data(), passphrase.size())),
      passphrase.size(), salt.data(), kArgon2Passes,
      static_cast<std::size_t>(kArgon2MemoryKib) * 1024U, crypto_pwhash_ALG_ARGON2ID13);
}

// An ARGON2_* code: ARGON2_OK on success.
int run_reference(std::string_view passphrase, std::span<const std::uint8_t> salt, RootKey& out) {
  return argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes,
                           data_or_empty(passphrase.data(), passphrase.size()), passphrase.size(),
                           data_or_empty(salt.data(), salt.size()), salt.size(), out.span().data(),
                           out.size());
}

bool sodium_takes(std::string_view passphrase, std::span<const std::uint8_t> salt) {
  return salt.size() == crypto_pwhash_SALTBYTES && passphrase.size() <= crypto_pwhash_PASSWD_MAX;
}

}  // namespace

Passphrase Passphrase::from_text(std::string_view text) {
  return Passphrase(
      SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

CliResult<Passphrase> read_passphrase() {
  const char* value = std::getenv(std::string(kPassphraseVariable).c_str());
  if (value == nullptr || !keelstone::json::is_valid_utf8(value)) {
    return std::unexpected(CliError::message_error(std::string(kPassphraseMissingMessage)));
  }
  return Passphrase::from_text(value);
}

CliResult<RootKey> derive_passphrase_key(std::string_view passphrase,
                                         std::span<const std::uint8_t> salt) {
  RootKey key;
  if (sodium_takes(passphrase, salt) && run_sodium(passphrase, salt, key) == 0) return key;
  // Anything libsodium turns down goes to the reference library, so that the outcome for a given
  // input never depends on which library was tried first.
  if (const int rc = run_reference(passphrase, salt, key); rc != ARGON2_OK) {
    return std::unexpected(derivation_failed(argon2_error_message(rc)));
  }
  return key;
}

namespace detail {

CliResult<RootKey> derive_passphrase_key_with(Argon2Backend backend, std::string_view passphrase,
                                              std::span<const std::uint8_t> salt) {
  RootKey key;
  switch (backend) {
    case Argon2Backend::kSodium:
      if (salt.size() != crypto_pwhash_SALTBYTES) {
        return std::unexpected(derivation_failed("libsodium takes only a 16-byte salt"));
      }
      if (run_sodium(passphrase, salt, key) != 0) {
        return std::unexpected(derivation_failed("libsodium refused the input"));
      }
      return key;
    case Argon2Backend::kReference:
      if (const int rc = run_reference(passphrase, salt, key); rc != ARGON2_OK) {
        return std::unexpected(derivation_failed(argon2_error_message(rc)));
      }
      return key;
  }
  return std::unexpected(derivation_failed("unknown Argon2 backend"));
}

}  // namespace detail

}  // namespace casewardenctl::store
