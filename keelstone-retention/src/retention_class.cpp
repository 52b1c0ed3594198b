#include "keelstone/retention/retention_class.hpp"

#include <cstddef>

namespace keelstone::retention {
namespace {

// The words are written into signed records, so a slip in the table (a word left out, one
// given twice) would silently change what old records mean; make it a build failure instead.
constexpr bool words_are_distinct() {
  constexpr auto words = json_words(RetentionClass{});
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].empty()) return false;
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      if (words[i] == words[j]) return false;
    }
  }
  return true;
}

static_assert(words_are_distinct());
static_assert(static_cast<std::size_t>(RetentionClass::kLegalHold) + 1 ==
              json_words(RetentionClass{}).size());

}  // namespace
}  // namespace keelstone::retention
