#pragma once

// Helpers shared by the store's tests.

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "casewarden/test_support.hpp"
#include "casewardenctl/store/file_stream.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"

namespace casewardenctl::store::testing {

// A state holding `kdf_salt` and nothing else of interest. Its signing_key_sealed is a stand-in
// sealed under an all-zero key, made without deriving anything from a passphrase.
inline PersistedState state_with_salt(std::vector<std::uint8_t> kdf_salt) {
  const std::array<std::uint8_t, keelstone::crypto::kEnvelopeKeySize> zero_key{};
  const std::array<std::uint8_t, 32> zero_secret{};
  auto sealed = keelstone::crypto::EncryptedEnvelope::seal(
      zero_secret, zero_key, keelstone::contracts::KeyId::new_id(),
      keelstone::contracts::Timestamp::now(), std::nullopt, {});
  return PersistedState{keelstone::contracts::TenantId::new_id(),
                        keelstone::contracts::WorkspaceId::new_id(),
                        keelstone::contracts::IdentityId::new_id(),
                        HexBytes{std::move(kdf_salt)},
                        std::move(sealed).value(),
                        {},
                        {},
                        {},
                        {},
                        {},
                        {},
                        {},
                        std::nullopt};
}

using casewarden::test_support::bytes_of;
using casewarden::test_support::from_hex;
using casewarden::test_support::text_of;

// The refusal of every derivation from a salt shorter than 8 bytes.
inline constexpr std::string_view kShortSaltMessage =
    "passphrase key derivation failed: Salt is too short";

// A way a thread start goes, for the StartThread seam: a thread, or one of the ways of having
// none, each of which leaves the work to the calling thread.
struct ThreadStart {
  std::string name;
  StartThread start;
  bool starts;  // whether the work runs on a thread of its own
};

inline std::vector<ThreadStart> thread_starts() {
  return {
      {"a thread", start_thread, true},
      {"no thread to be had",
       [](std::function<void()>) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "cannot start a thread");
       },
       false},
      {"no memory for a thread",
       [](std::function<void()>) -> std::thread { throw std::bad_alloc(); }, false},
      {"a start that throws something else",
       [](std::function<void()>) -> std::thread { throw std::runtime_error("start went wrong"); },
       false},
      {"a start that throws no std::exception",
       [](std::function<void()>) -> std::thread { throw 7; }, false},
      {"a start that gives a thread that is not joinable",
       [](std::function<void()>) { return std::thread(); }, false},
  };
}

}  // namespace casewardenctl::store::testing
