#include "casewardenctl/cli/run.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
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

}  // namespace
}  // namespace casewardenctl::cli
