/*
 * Tests how a PersistedState is written as pretty JSON and read back. The tests cover member names
 * and order, the order of map keys, byte-for-byte round trips, which members may be left out,
 * unknown members, the array form, and the exact errors for malformed input. Most tests take the
 * JSON value tree of the fixture's sample state, edit it with the small helpers below, print it
 * with pretty and parse that text with from_json. Success is mostly judged by writing the loaded
 * state again with state_to_json and comparing the result with the fixture's text.
 */
#include "casewardenctl/store/workspace.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"
#include "sample_state.hpp"
#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace json = keelstone::json;
using casewarden::test_support::in_quotes;
using testing::without_position;

json::Value to_value(const PersistedState& state) { return json::to_value(state); }

// Prints an edited value tree as pretty JSON text, which is what from_json is given in these
// tests.
std::string pretty(const json::Value& v) {
  json::ByteWriter w(json::Style::kPretty);
  w.value(v);
  return w.take();
}

// Gives mutable access to an object's members, an ordered sequence of name and value pairs, so
// tests can reorder, insert and duplicate names freely.
json::Value::Object& members(json::Value& v) { return v.as<json::Value::Object>(); }

// Removes every member named key; a key that is absent leaves the object as it was.
void erase_member(json::Value& v, std::string_view key) {
  auto& m = members(v);
  std::erase_if(m, [&](const json::Value::Member& e) { return e.first == key; });
}

// Replaces the value of the first member named key, or appends the member at the end when there is
// none, so a new member follows all present ones.
void set_member(json::Value& v, std::string_view key, json::Value value) {
  for (auto& [k, e] : members(v)) {
    if (k == key) {
      e = std::move(value);
      return;
    }
  }
  members(v).emplace_back(std::string(key), std::move(value));
}

// Parses the text as a state and returns its member names; the parse result is dereferenced
// unchecked, so the text must hold a valid state.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  auto v = json::from_json<PersistedState>(text);
  // Read the member names through the value tree of a re-read state, in written order.
  json::Value tree = json::to_value(*v);
  for (const auto& [k, e] : tree.as<json::Value::Object>()) keys.push_back(k);
  return keys;
}

// Gives each test a fresh sample state and its JSON text. text_ is declared after state_ because
// its initializer reads state_, and members are initialized in declaration order.
class PersistedStateJsonTest : public ::testing::Test {
 protected:
  PersistedState state_ = testing::make_sample_state();
  std::string text_ = state_to_json(state_);
};

TEST_F(PersistedStateJsonTest, WritesAllMembersInOrderAndNoFinalNewline) {
  // SampleSize fields in order are cases, sources, evidence, events per log, claims, exports,
  // overlays and ruleset, so this state holds no records and no ruleset, and every collection
  // prints empty.
  PersistedState minimal = testing::make_sample_state({0, 0, 0, 1, 0, 0, 0, false});
  const std::string text = state_to_json(minimal);
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{
                               "tenant_id", "workspace_id", "owner_identity_id", "kdf_salt",
                               "signing_key_sealed", "cases", "sources", "evidence", "custody_logs",
                               "claims", "exports", "redaction_overlays", "policy_ruleset"}));
  EXPECT_TRUE(text.starts_with("{\n  \"tenant_id\": \"" + minimal.tenant_id.to_string() + "\",\n"));
  // The sample's fixed 16-byte salt, printed as lowercase hex on the salt member's own line.
  EXPECT_NE(text.find("\n  \"kdf_salt\": \"00017f80abcdefff1020304050607090\",\n"),
            std::string::npos);
  // Empty lists print as [], empty maps as {} and an absent ruleset as null, each on its member's
  // line.
  EXPECT_NE(text.find("\n  \"cases\": [],\n  \"sources\": [],\n  \"evidence\": [],\n"
                      "  \"custody_logs\": {},\n  \"claims\": [],\n  \"exports\": [],\n"
                      "  \"redaction_overlays\": {},\n  \"policy_ruleset\": null\n}"),
            std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_TRUE(text.ends_with("\"policy_ruleset\": null\n}"));
}

TEST_F(PersistedStateJsonTest, ReproducesItsOwnOutputByteForByte) {
  // Loads the writer's own output and writes it again; the two texts must match exactly.
  auto loaded = json::from_json<PersistedState>(text_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(state_to_json(*loaded), text_);
  // Non-ASCII text stays UTF-8, not escaped.
  EXPECT_NE(text_.find("Quelle Ü 東京 \\\\ \\\""), std::string::npos);
}

TEST_F(PersistedStateJsonTest, WritesMapsInIdOrder) {
  // One case, eight evidence items and eight overlays, so there are eight custody logs and eight
  // overlays keyed by the same evidence ids.
  PersistedState many = testing::make_sample_state({1, 0, 8, 1, 0, 0, 8, false});
  const std::string text = state_to_json(many);
  std::vector<std::size_t> log_positions;
  std::vector<std::size_t> overlay_positions;
  const std::size_t overlays_at = text.find("\"redaction_overlays\"");
  // Each id appears twice: first as a key in custody_logs, which precedes redaction_overlays, and
  // again after overlays_at. Positions taken in the map's iteration order must rise through the
  // text.
  for (const auto& [id, log] : many.custody_logs) {
    log_positions.push_back(text.find(in_quotes(id.to_string()) + ": ["));
    overlay_positions.push_back(text.find(in_quotes(id.to_string()) + ": [", overlays_at));
  }
  EXPECT_TRUE(std::is_sorted(log_positions.begin(), log_positions.end()));
  EXPECT_TRUE(std::is_sorted(overlay_positions.begin(), overlay_positions.end()));
  // Together with the sorted check, this puts every log key before the overlays member, so none of
  // them is npos.
  EXPECT_LT(log_positions.back(), overlays_at);
  // Every overlay key must be found after the overlays member.
  EXPECT_EQ(std::count(overlay_positions.begin(), overlay_positions.end(), std::string::npos), 0);
}

TEST_F(PersistedStateJsonTest, FiveRequiredMembersAloneGiveEmptyState) {
  // Strips the eight collection members, leaving only tenant_id, workspace_id, owner_identity_id,
  // kdf_salt and signing_key_sealed.
  json::Value v = to_value(state_);
  for (auto key : {"cases", "sources", "evidence", "custody_logs", "claims", "exports",
                   "redaction_overlays", "policy_ruleset"}) {
    erase_member(v, key);
  }
  auto loaded = json::from_json<PersistedState>(pretty(v));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->cases.empty() && loaded->sources.empty() && loaded->evidence.empty() &&
              loaded->custody_logs.empty() && loaded->claims.empty() && loaded->exports.empty() &&
              loaded->redaction_overlays.empty());
  EXPECT_FALSE(loaded->policy_ruleset.has_value());
  EXPECT_EQ(loaded->kdf_salt, state_.kdf_salt);
  // Written again, the loaded state still has all 13 members, the defaulted ones included.
  EXPECT_EQ(keys_of(state_to_json(*loaded)).size(), 13U);
}

TEST_F(PersistedStateJsonTest, MembersInAnyOrderAndUnknownOnesDropped) {
  json::Value v = to_value(state_);
  auto& m = members(v);
  // Reversing puts policy_ruleset first and tenant_id last. The unknown member then goes in at
  // index 3, among known ones, holding an array with a string and a null.
  std::reverse(m.begin(), m.end());
  m.insert(m.begin() + 3, {"legacy_notes", json::Value::Array{json::Value("x"), json::Value()}});
  auto loaded = json::from_json<PersistedState>(pretty(v));
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::string saved = state_to_json(*loaded);
  // Reading ignored both the order and the unknown member: writing restores the usual order,
  // leaves the unknown member out and gives the fixture's text.
  EXPECT_EQ(saved, text_);
  EXPECT_EQ(saved.find("legacy_notes"), std::string::npos);
}

TEST_F(PersistedStateJsonTest, NullOrMissingRulesetIsAbsent) {
  ASSERT_TRUE(state_.policy_ruleset.has_value());
  // Runs once with the member set to null and once with it removed; both must load as no ruleset.
  for (bool drop : {false, true}) {
    json::Value v = to_value(state_);
    if (drop) {
      erase_member(v, "policy_ruleset");
    } else {
      set_member(v, "policy_ruleset", json::Value());
    }
    auto loaded = json::from_json<PersistedState>(pretty(v));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(loaded->policy_ruleset.has_value());
  }
}

TEST_F(PersistedStateJsonTest, UpperCaseSaltIsWrittenBackLowerCase) {
  json::Value v = to_value(state_);
  // The sample's salt in upper case. Reading accepts it and the writer prints lowercase, so the
  // output equals text_.
  set_member(v, "kdf_salt", json::Value("00017F80ABCDEFFF1020304050607090"));
  auto loaded = json::from_json<PersistedState>(pretty(v));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(state_to_json(*loaded), text_);
}

TEST_F(PersistedStateJsonTest, ArrayFormOfFiveToThirteenValues) {
  json::Value object = to_value(state_);
  // Builds arrays holding the values of the first n members in written order, from the five
  // required ones up to all 13.
  for (std::size_t n = 5; n <= 13; ++n) {
    SCOPED_TRACE(n);
    json::Value::Array values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(members(object)[i].second);
    auto loaded = json::from_json<PersistedState>(pretty(json::Value(values)));
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The members given are kept, the rest take their defaults.
    json::Value expected = object;
    // Members from index n on are expected at their defaults. Index 12 is policy_ruleset, which
    // becomes null; the others become an empty array or an empty object, matching the kind of
    // value the sample has there. For n = 5, members 5 to 12 are reset: cases to [], custody_logs
    // to {}, and so on.
    for (std::size_t i = n; i < 13; ++i) {
      json::Value& slot = members(expected)[i].second;
      slot = i == 12 ? json::Value()
                     : (slot.is<json::Value::Array>() ? json::Value(json::Value::Array{})
                                                      : json::Value(json::Value::Object{}));
    }
    EXPECT_EQ(json::to_value(*loaded), expected);
  }
}

TEST_F(PersistedStateJsonTest, RefusesWrongShapes) {
  json::Value object = to_value(state_);
  // Builds an array of n member values, wrapping the index modulo 13, so an array of 14 repeats
  // tenant_id's value at the end.
  const auto array_of = [&](std::size_t n) {
    json::Value::Array values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(members(object)[i % 13].second);
    return pretty(json::Value(values));
  };
  const auto with = [&](std::string_view key, json::Value value) {
    json::Value v = object;
    set_member(v, key, std::move(value));
    return pretty(v);
  };
  const auto without = [&](std::string_view key) {
    json::Value v = object;
    erase_member(v, key);
    return pretty(v);
  };
  json::Value duplicated = object;
  // Appends a second claims member after the first, so the object names claims twice.
  members(duplicated).emplace_back("claims", json::Value::Array{});

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // without position
  };
  // The first four cases reject the top-level shape, the next four a missing or duplicated member,
  // and the rest a member of the wrong type or a salt that is not pairs of hex digits.
  const Case cases[] = {
      {"four values", array_of(4),
       "invalid length 4, expected struct PersistedState with 13 elements"},
      {"fourteen values", array_of(14),
       "invalid length 14, expected struct PersistedState with 13 elements"},
      {"a string", "\"workspace\"",
       "invalid type: string \"workspace\", expected struct PersistedState"},
      {"null", "null", "invalid type: null, expected struct PersistedState"},
      {"no tenant", without("tenant_id"), "missing field `tenant_id`"},
      {"no salt", without("kdf_salt"), "missing field `kdf_salt`"},
      {"no sealed key", without("signing_key_sealed"), "missing field `signing_key_sealed`"},
      {"twice", pretty(duplicated), "duplicate field `claims`"},
      {"null cases", with("cases", json::Value()), "invalid type: null, expected a sequence"},
      {"null exports", with("exports", json::Value()), "invalid type: null, expected a sequence"},
      {"null logs", with("custody_logs", json::Value()), "invalid type: null, expected a map"},
      {"null overlays", with("redaction_overlays", json::Value()),
       "invalid type: null, expected a map"},
      {"null salt", with("kdf_salt", json::Value()), "invalid type: null, expected a string"},
      {"odd salt", with("kdf_salt", json::Value("abc")), "cannot parse integer from empty string"},
      {"bad salt", with("kdf_salt", json::Value("0g")), "invalid digit found in string"},
  };
  // Each case must fail to parse and give exactly the expected message once its position is
  // stripped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_json<PersistedState>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(without_position(r.error().message), c.error);
  }
}

}  // namespace
}  // namespace casewardenctl::store
