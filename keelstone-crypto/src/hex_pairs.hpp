#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keelstone/error/core_error.hpp"

namespace keelstone::crypto::detail {

// Reads `text`, which the caller has checked to be exactly 2 * out.size() bytes long, as
// out.size() two-byte pairs in order. A pair that is not valid UTF-8 on its own fails with
// Validation(`not_ascii`); a pair that is not two hex digits (either case) fails with
// Validation(`invalid_prefix` + the pair in quoted debug form). `out` is left unspecified on
// failure.
[[nodiscard]] error::CoreResult<void> hex_decode_pairs(std::string_view text,
                                                       std::span<std::uint8_t> out,
                                                       std::string_view not_ascii,
                                                       std::string_view invalid_prefix);

}  // namespace keelstone::crypto::detail
