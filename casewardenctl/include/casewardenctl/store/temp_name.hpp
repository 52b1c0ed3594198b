#pragma once

// The names of the temporary files this program makes, which it alone may remove.

#include <string>
#include <string_view>

namespace casewardenctl::store {

// The name of a temporary file that this program makes beside the file `name`:
// ".<name>.tmp-" and 16 lower-case hex digits. Only such exact names are ever removed as the
// program's own leftovers.

// ".<name>.tmp-", the start of every temporary name beside `name`.
[[nodiscard]] std::string temp_base(std::string_view name);
// `base` followed by 16 random lower-case hex digits, a fresh draw each call.
[[nodiscard]] std::string random_temp_name(std::string_view base);
// Whether `candidate` is exactly a temporary name beside `name`.
[[nodiscard]] bool is_temp_name_of(std::string_view candidate, std::string_view name);

}  // namespace casewardenctl::store
