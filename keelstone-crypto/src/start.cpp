#include "keelstone/crypto/start.hpp"

#include <openssl/crypto.h>
#include <sodium.h>

namespace keelstone::crypto {

error::StartResult<void> start_primitives() {
  // sodium_init returns 1 once the library is set up, so later calls, and the primitives' own
  // calls on first use, find it ready and do nothing.
  if (sodium_init() < 0) {
    return std::unexpected(error::StartError::refused("libsodium", "sodium_init() failed"));
  }
  // OpenSSL 3.0 sets its default context up on first use and, should that run out of memory,
  // goes on with a context that has no lock, so the next call crashes. This getter is the one
  // call that reports the failure instead.
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) {
    return std::unexpected(error::StartError::out_of_memory("OpenSSL"));
  }
  return {};
}

}  // namespace keelstone::crypto
