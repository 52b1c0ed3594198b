#pragma once

#include <string_view>

namespace casewardenctl::store {

// The first associated-data text of everything the store seals or signs (sealed fields, the
// signing key, the installed ruleset), so that nothing made by this product opens or verifies as
// another's.
inline constexpr std::string_view kProductEntry = "product:casewarden";

}  // namespace casewardenctl::store
