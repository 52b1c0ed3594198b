#pragma once

#include <cstdint>
#include <span>

namespace keelstone::crypto {

// Fills `out` with bytes from the operating system's cryptographic random source. Cannot fail:
// if the random source cannot be set up, the process is aborted with a message on standard error,
// since nothing secure can be done without it. Safe to call from several threads.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace keelstone::crypto
