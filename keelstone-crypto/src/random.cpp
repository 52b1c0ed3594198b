#include "keelstone/crypto/random.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace keelstone::crypto {

namespace {

// A function-local static is initialised exactly once even when several threads arrive
// together, so sodium_init runs once before the first draw.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: could not initialise libsodium's random source\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace keelstone::crypto
