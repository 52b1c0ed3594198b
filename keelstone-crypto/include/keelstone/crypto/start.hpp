#pragma once

// Setting up the primitives' libraries once, when the program starts.

#include "keelstone/error/start_error.hpp"

namespace keelstone::crypto {

// Initialises libsodium and OpenSSL's default library context, which every seal, open, random
// draw, signature and verification of the process then uses. Safe to call more than once and
// from several threads. Without it each primitive sets its library up on first use, which is
// correct but happens wherever that use is, possibly on a helper thread.
//
// Fails with StartError::Refused when libsodium refuses to initialise, and with
// StartError::OutOfMemory when OpenSSL cannot set up its default context, which in practice only a
// lack of memory causes. A random source that cannot be opened makes libsodium end the process.
[[nodiscard]] error::StartResult<void> start_primitives();

}  // namespace keelstone::crypto
