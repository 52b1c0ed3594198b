#include "casewardenctl/cli/run.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "../store/store_test_support.hpp"
#include "casewardenctl/store/fields.hpp"

namespace casewardenctl::cli {
namespace {

using keelstone::crypto::EncryptedEnvelope;

constexpr std::string_view kPass = "listing passphrase";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Fields of every kind a listing meets: ones that open (plain, non-ASCII, empty, not UTF-8) and
// ones that do not (another purpose, another passphrase, no salt entry), made once for all cases.
struct Fixture {
  store::PersistedState state = store::testing::state_with_salt(std::vector<std::uint8_t>(16, 7));
  std::vector<EncryptedEnvelope> fields;
  std::vector<std::string> expected;

  void add(std::string_view purpose, std::string_view pass, std::string_view text,
           std::string_view shown) {
    fields.push_back(store::seal_field(state, pass, purpose, text).value());
    expected.emplace_back(shown);
  }

  Fixture() {
    const std::string_view title = store::kPurposeCaseTitle;
    add(title, kPass, "Harbour contracts", "Harbour contracts");
    add(title, kPass, "Überprüfung — 検証", "Überprüfung — 検証");
    add(store::kPurposeClaimStatement, kPass, "sealed as another kind", kCannotDecrypt);
    add(title, kPass, "", "");
    add(title, "another passphrase", "someone else's", kCannotDecrypt);
    add(title, kPass, "bad \xff byte", std::string("bad ") + std::string(kReplacement) + " byte");
    add(title, kPass, "salt entry dropped", kCannotDecrypt);
    fields.back().associated_data.pop_back();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

TEST(DisplayTextsTest, EachRowInItsInputPlaceWhateverTheThreads) {
  struct Case {
    const char* name;
    std::vector<std::size_t> picks;  // indexes into the fixture's fields, in listing order
    std::size_t threads;
  };
  const std::vector<Case> cases = {
      {"none", {}, kListingThreads},
      {"one", {1}, kListingThreads},
      {"one unreadable", {4}, kListingThreads},
      {"all on one thread", {0, 1, 2, 3, 4, 5, 6}, 1},
      {"all on the default threads", {0, 1, 2, 3, 4, 5, 6}, kListingThreads},
      {"more threads than rows", {6, 0, 2}, 64},
      {"reversed with repeats", {5, 5, 3, 2, 1, 0, 0, 4}, 3},
  };
  const Fixture& f = fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const EncryptedEnvelope*> envelopes;
    std::vector<std::string> expected;
    for (const std::size_t i : c.picks) {
      envelopes.push_back(&f.fields[i]);
      expected.push_back(f.expected[i]);
    }
    EXPECT_EQ(display_texts(f.state, kPass, store::kPurposeCaseTitle, envelopes, c.threads),
              expected);
  }
}

TEST(ErrorOfCurrentExceptionTest, WhatLowerLibrariesThrowBecomesAnError) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
    bool io;
  };
  const std::vector<Case> cases = {
      {"allocation", [] { throw std::bad_alloc(); }, "io error: Cannot allocate memory", true},
      {"array length", [] { throw std::bad_array_new_length(); },
       "io error: Cannot allocate memory", true},
      {"container growth", [] { std::string().reserve(std::string().max_size() + 1); },
       "io error: Cannot allocate memory", true},
      {"thread start",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "io error: Resource temporarily unavailable", true},
      {"file system", [] { (void)std::filesystem::file_size("/nonexistent/casewarden-test-file"); },
       "io error: No such file or directory", true},
      {"logic", [] { throw std::out_of_range("index 3"); }, "internal error: index 3", false},
      {"not an exception", [] { throw 7; }, "internal error: an unknown exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.thrower();
      ADD_FAILURE() << "nothing was thrown";
    } catch (...) {
      const CliError error = error_of_current_exception();
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.is<CliError::Io>(), c.io);
    }
  }
}

}  // namespace
}  // namespace casewardenctl::cli
