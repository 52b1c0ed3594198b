/*
 * Checks the JSON words of the three policy enumerations, the display names of Decision and
 * PolicyActorType, and that other spellings are refused. expect_words_and_names runs the same
 * checks for every listed value of one enumeration. A table of function pointers lets one refusal
 * loop cover two enumerations.
 */
#include "keelstone/policy/enums.hpp"

#include <gtest/gtest.h>

#include <string>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::policy {
namespace {

using casewarden::test_support::in_quotes;

// One value with its JSON word and its display name.
template <class E>
struct Named {
  E value;
  std::string_view word;
  std::string_view display;
};

template <class E>
void expect_words_and_names(std::initializer_list<Named<E>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    // quoted is the JSON string of the word. The value must write as it, read back from it, and
    // also read from the unit-object form with the word as its only key and null as its value.
    const std::string quoted = in_quotes(c.word);
    EXPECT_EQ(json::to_json(c.value), quoted);
    const auto read = json::from_json<E>(quoted);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, c.value);
    const auto unit = json::from_json<E>("{" + quoted + ":null}");
    ASSERT_TRUE(unit.has_value()) << unit.error().message;
    EXPECT_EQ(*unit, c.value);
    // Display names are checked apart from JSON, because reading and writing never use them.
    EXPECT_EQ(json::display_name(c.value), c.display);
  }
}

TEST(DecisionTest, HasItsWordsAndDisplayNames) {
  expect_words_and_names<Decision>({
      {Decision::kAllow, "allow", "Allow"},
      {Decision::kDeny, "deny", "Deny"},
      {Decision::kWarn, "warn", "Warn"},
      {Decision::kRequireApproval, "require_approval", "RequireApproval"},
      {Decision::kRequireReauthentication, "require_reauthentication", "RequireReauthentication"},
      {Decision::kRequireException, "require_exception", "RequireException"},
      {Decision::kPass, "pass", "Pass"},
      {Decision::kFail, "fail", "Fail"},
      {Decision::kNotApplicable, "not_applicable", "NotApplicable"},
      {Decision::kUnknown, "unknown", "Unknown"},
  });
}

TEST(PolicyActorTypeTest, HasItsWordsAndDisplayNames) {
  expect_words_and_names<PolicyActorType>({
      {PolicyActorType::kUser, "user", "User"},
      {PolicyActorType::kAdministrator, "administrator", "Administrator"},
      {PolicyActorType::kDevice, "device", "Device"},
      {PolicyActorType::kService, "service", "Service"},
      {PolicyActorType::kProduct, "product", "Product"},
      {PolicyActorType::kFederationPeer, "federation_peer", "FederationPeer"},
      {PolicyActorType::kSystem, "system", "System"},
      {PolicyActorType::kUnknown, "unknown", "Unknown"},
  });
}

// Severity has no display name to check, so only the plain word is written and read here.
TEST(PolicySeverityTest, HasItsWords) {
  struct Case {
    PolicySeverity value;
    std::string_view word;
  };
  const Case cases[] = {{PolicySeverity::kInfo, "info"},
                        {PolicySeverity::kLow, "low"},
                        {PolicySeverity::kMedium, "medium"},
                        {PolicySeverity::kHigh, "high"},
                        {PolicySeverity::kCritical, "critical"}};
  for (const auto& c : cases) {
    const std::string quoted = in_quotes(c.word);
    EXPECT_EQ(json::to_json(c.value), quoted);
    EXPECT_EQ(json::from_json<PolicySeverity>(quoted).value(), c.value);
  }
}

TEST(DecisionTest, RefusesDisplayNamesAndOtherSpellingsAsWords) {
  const std::string decisions =
      "expected one of `allow`, `deny`, `warn`, `require_approval`, `require_reauthentication`, "
      "`require_exception`, `pass`, `fail`, `not_applicable`, `unknown`";
  const std::string actors =
      "expected one of `user`, `administrator`, `device`, `service`, `product`, "
      "`federation_peer`, `system`, `unknown`";
  struct Case {
    std::string text;
    // Both enumerations are read through a function returning int, so one Case type and one loop
    // serve both; the captureless lambdas below convert to this pointer type.
    json::Result<int> (*read)(std::string_view);
    std::string message;
  };
  auto decision = [](std::string_view t) -> json::Result<int> {
    auto r = json::from_json<Decision>(t);
    if (!r) return std::unexpected(r.error());
    return static_cast<int>(*r);
  };
  auto actor = [](std::string_view t) -> json::Result<int> {
    auto r = json::from_json<PolicyActorType>(t);
    if (!r) return std::unexpected(r.error());
    return static_cast<int>(*r);
  };
  // Only the exact snake_case word is accepted. The display name, other capitalisation and a
  // hyphen are all unknown variants. So is a display name used as a unit-object key, which is
  // reported at column 10, the null after the key.
  const Case cases[] = {
      {R"("NotApplicable")", decision,
       "unknown variant `NotApplicable`, " + decisions + " at line 1 column 1"},
      {R"("Not_Applicable")", decision,
       "unknown variant `Not_Applicable`, " + decisions + " at line 1 column 1"},
      {R"("not-applicable")", decision,
       "unknown variant `not-applicable`, " + decisions + " at line 1 column 1"},
      {R"({"Allow":null})", decision,
       "unknown variant `Allow`, " + decisions + " at line 1 column 10"},
      {R"("FederationPeer")", actor,
       "unknown variant `FederationPeer`, " + actors + " at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = c.read(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace keelstone::policy
