/*
 * Tests the JSON form of audit events and their enumerations, and the hash and signed-entry forms
 * built on them. Enumerations are written as lower-case words in declaration order. Events are
 * written as objects that drop absent fields, and they are read back from objects or from
 * positional arrays. Malformed input must yield an exact reader message ending in a column
 * position. The helpers below build inputs by editing the compact JSON of the fixture events, so
 * the expected columns depend on those fixtures staying fixed.
 */
#include "keelstone/audit/event.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/audit/chain.hpp"
#include "keelstone/json/json.hpp"
#include "test_events.hpp"

namespace keelstone::audit {
namespace {

using casewarden::test_support::in_quotes;
using testing::at_column;
using testing::full_event;
using testing::minimal_event;
using testing::text_of;

// Edits only the first occurrence and records a failure when `from` is missing, so a case whose
// edit no longer matches the fixture fails instead of quietly testing the unedited text.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const std::size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Adds a member at the end of the outermost object of `text`.
std::string with_member(std::string text, std::string_view member) {
  // Precondition: `text` is compact JSON ending in the object's closing brace with at least one
  // member, so the comma and member land just before that brace.
  text.insert(text.size() - 1, "," + std::string(member));
  return text;
}

// The event's fields by position, as the array form holds them: absent ones as null.
json::Value::Array positional(const AuditEvent& e) {
  // Writes the event to an object tree and looks each declared field up by name; keys that to_json
  // left out, such as absent optionals and an empty marker list, become null.
  const json::Value tree = json::to_value(e);
  json::Value::Array out;
  // The comma fold pushes in tuple order, so index i of the result is the i-th declared field.
  std::apply(
      [&](const auto&... field) {
        ((out.push_back(tree.find(field.name) != nullptr ? *tree.find(field.name) : json::Value())),
         ...);
      },
      AuditEvent::json_fields());
  return out;
}

// Resizing cuts trailing fields or pads with null values: for the 18 fields, a length of 16 drops
// redaction_markers and previous_event_hash, and 19 appends one null.
std::string array_text(json::Value::Array values, std::size_t length) {
  values.resize(length);
  return text_of(json::Value(std::move(values)));
}

// Returns the keys in the order the object yields them, which the declaration-order test compares
// against.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as<json::Value::Object>()) keys.push_back(key);
  return keys;
}

// The i-th listed word is paired with static_cast<E>(i), so the list must follow the enumerators
// in order with values 0, 1, 2 and so on; each word must be written as itself in quotes and must
// read back to the same value.
template <class E>
void expect_words(std::initializer_list<std::string_view> words) {
  // Stopping here keeps the loop from casting indices beyond the listed enumerators.
  ASSERT_EQ(json_words(E{}).size(), words.size());
  std::size_t i = 0;
  for (std::string_view word : words) {
    const auto value = static_cast<E>(i++);
    const std::string quoted = in_quotes(word);
    EXPECT_EQ(json::to_json(value), quoted);
    auto read = json::from_json<E>(quoted);
    ASSERT_TRUE(read.has_value()) << word << ": " << read.error().message;
    EXPECT_EQ(*read, value) << word;
  }
}

TEST(AuditEnumTest, WordsFollowDeclarationOrder) {
  expect_words<ActorType>({"user", "administrator", "device", "service", "product",
                           "federation_peer", "system", "unknown"});
  expect_words<AuditResult>(
      {"success", "failure", "denied", "cancelled", "expired", "partial", "unknown"});
  expect_words<Severity>({"info", "notice", "warning", "error", "critical"});
  expect_words<AuditCategory>({"authentication", "authorization", "configuration", "key_management",
                               "device_management", "data_access", "service_lifecycle",
                               "network_exposure", "backup", "restore", "federation", "policy",
                               "security", "privacy", "system"});
}

// The display names are capitalised and differ from the lower-case words used in JSON.
TEST(AuditEnumTest, ResultDisplayNames) {
  struct Case {
    AuditResult result;
    std::string_view name;
  };
  const Case cases[] = {
      {AuditResult::kSuccess, "Success"}, {AuditResult::kFailure, "Failure"},
      {AuditResult::kDenied, "Denied"},   {AuditResult::kCancelled, "Cancelled"},
      {AuditResult::kExpired, "Expired"}, {AuditResult::kPartial, "Partial"},
      {AuditResult::kUnknown, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::display_name(c.result), c.name);
}

// The object form {"word": null} reads as the same variant but is written back as a plain string;
// a capitalised word is refused, the message lists every accepted word, and column 1 is reported
// because the whole text is the value.
TEST(AuditEnumTest, WordsMatchExactlyCaseIncluded) {
  auto system = json::from_json<AuditCategory>(R"({"system": null})");
  ASSERT_TRUE(system.has_value()) << system.error().message;
  EXPECT_EQ(*system, AuditCategory::kSystem);
  EXPECT_EQ(json::to_json(*system), R"("system")");

  auto capitalised = json::from_json<AuditCategory>(R"("System")");
  ASSERT_FALSE(capitalised.has_value());
  EXPECT_EQ(capitalised.error().message,
            "unknown variant `System`, expected one of `authentication`, `authorization`, "
            "`configuration`, `key_management`, `device_management`, `data_access`, "
            "`service_lifecycle`, `network_exposure`, `backup`, `restore`, `federation`, "
            "`policy`, `security`, `privacy`, `system` at line 1 column 1");
}

// Null optionals and the empty marker list are both left out of the text entirely.
TEST(AuditEventJsonTest, LeavesOutAbsentFieldsAndAnEmptyMarkerList) {
  EXPECT_EQ(json::to_json(minimal_event()),
            R"({"event_id":"3f6b2a1c-9d8e-4c7b-a6f5-e4d3c2b1a098","product_id":"casewarden",)"
            R"("actor":{"actor_type":"user"},"target":{"target_type":"evidence"},)"
            R"("action":"evidence.imported","result":"success","severity":"info",)"
            R"("category":"data_access","occurred_at":"2024-05-01T09:30:00Z",)"
            R"("retention_class":"operational"})");
}

// Nested objects keep declaration order too, byte vectors are written as arrays of numbers, and
// the hash is written as a string starting with its algorithm prefix (the first 8 characters
// include the opening quote).
TEST(AuditEventJsonTest, WritesEveryPresentFieldInDeclarationOrder) {
  const json::Value tree = json::to_value(full_event());
  EXPECT_EQ(keys_of(tree),
            (std::vector<std::string>{"event_id", "tenant_id", "workspace_id", "product_id",
                                      "source_node_id", "actor", "target", "action", "result",
                                      "severity", "category", "occurred_at", "received_at",
                                      "correlation_id", "metadata_encrypted", "retention_class",
                                      "redaction_markers", "previous_event_hash"}));
  EXPECT_EQ(keys_of(*tree.find("actor")),
            (std::vector<std::string>{"actor_type", "actor_id", "display_name_encrypted"}));
  EXPECT_EQ(keys_of(*tree.find("target")), (std::vector<std::string>{"target_type", "target_id"}));
  EXPECT_EQ(text_of(*tree.find("metadata_encrypted")), "[0,255,7]");
  EXPECT_EQ(text_of(*tree.find("previous_event_hash")).substr(0, 8), "\"blake3:");
}

// Both styles must read back equal, so the reader must accept the whitespace of the pretty style.
TEST(AuditEventJsonTest, ReadsBackWhatItWrites) {
  for (const AuditEvent& e : {minimal_event(), full_event()}) {
    for (json::Style style : {json::Style::kCompact, json::Style::kPretty}) {
      auto read = json::from_json<AuditEvent>(json::to_json(e, style));
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, e) << e.action;
    }
  }
}

TEST(AuditEventJsonTest, AcceptsEveryAllowedForm) {
  // A 16-element array leaves the last two fields unset, so it reads as an empty marker list and
  // no previous hash.
  AuditEvent full_without_tail = full_event();
  full_without_tail.redaction_markers = {};
  full_without_tail.previous_event_hash.reset();
  // Index 16 is redaction_markers; an empty array there makes lengths 17 and 18 valid, while index
  // 17 (previous_event_hash) stays null.
  json::Value::Array minimal_fields = positional(minimal_event());
  minimal_fields[16] = json::Value::Array{};  // markers written as an empty array

  struct Case {
    std::string name;
    std::string text;
    AuditEvent expected;
  };
  // The array form accepts 16, 17 or 18 elements. The object form accepts explicit nulls for
  // optional fields and ignores undeclared keys, whatever their nesting.
  const Case cases[] = {
      {"array of 16 ending at retention_class", array_text(positional(minimal_event()), 16),
       minimal_event()},
      {"array of 16 cut from a full event", array_text(positional(full_event()), 16),
       full_without_tail},
      {"array of 17 with an empty marker list", array_text(minimal_fields, 17), minimal_event()},
      {"array of 18 with null for every absent field", array_text(minimal_fields, 18),
       minimal_event()},
      {"array of 18 with every field", array_text(positional(full_event()), 18), full_event()},
      {"object with absent fields as null and an undeclared key",
       replace_once(json::to_json(minimal_event()), R"("product_id")",
                    R"("tenant_id":null,"received_at":null,"previous_event_hash":null,)"
                    R"("extra":{"nested":[1,null]},"product_id")"),
       minimal_event()},
      {"object with an explicit empty marker list",
       with_member(json::to_json(minimal_event()), R"("redaction_markers":[])"), minimal_event()},
      {"enumerations as objects with null",
       replace_once(json::to_json(minimal_event()), R"("result":"success")",
                    R"("result":{"success":null})"),
       minimal_event()},
  };
  for (const Case& c : cases) {
    auto read = json::from_json<AuditEvent>(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
    // Whatever was null or empty is written back without its key and leaves no trace in the
    // hash.
    EXPECT_EQ(json::to_json(*read), json::to_json(c.expected)) << c.name;
    // Equal hashes show that nulls, empty lists and ignored keys do not enter the hash input.
    EXPECT_EQ(read->event_hash().value(), c.expected.event_hash().value()) << c.name;
  }
}

TEST(AuditEventJsonTest, RefusesMalformedRecords) {
  const std::string minimal = json::to_json(minimal_event());
  // Left null at index 16, which the reader must refuse, because markers may be empty but never
  // null.
  json::Value::Array null_markers = positional(minimal_event());  // index 16 is null
  const std::string accepted_categories =
      ", expected one of `authentication`, `authorization`, `configuration`, `key_management`, "
      "`device_management`, `data_access`, `service_lifecycle`, `network_exposure`, `backup`, "
      "`restore`, `federation`, `policy`, `security`, `privacy`, `system`";

  struct Case {
    std::string name;
    std::string text;
    std::string message;
    std::string_view at;  // first occurrence in the text of where the reader points
  };
  // Array lengths outside 16..18 are reported against the full count of 18 at the opening bracket.
  // A missing field is reported at the object's opening brace. A duplicate is reported at its
  // second value.
  const Case cases[] = {
      {"array of 15", array_text(positional(minimal_event()), 15),
       "invalid length 15, expected struct AuditEvent with 18 elements", "["},
      {"array of 19", array_text(positional(full_event()), 19),
       "invalid length 19, expected struct AuditEvent with 18 elements", "["},
      {"empty array", "[]", "invalid length 0, expected struct AuditEvent with 18 elements", "["},
      {"markers null in the object form", with_member(minimal, R"("redaction_markers":null)"),
       "invalid type: null, expected a sequence", "null"},
      {"markers null in the array form", array_text(null_markers, 17),
       "invalid type: null, expected a sequence", "null]"},
      {"product id that breaks the slug rules",
       replace_once(minimal, R"("casewarden")", R"("Casewarden")"),
       "invalid Slug identifier: may contain only lowercase ASCII letters, digits and hyphens",
       R"("Casewarden")"},
      {"category in capitals", replace_once(minimal, R"("data_access")", R"("System")"),
       "unknown variant `System`" + accepted_categories, R"("System")"},
      {"missing action", replace_once(minimal, R"("action":"evidence.imported",)", ""),
       "missing field `action`", "{"},
      {"action given twice", with_member(minimal, R"("action":"again")"),
       "duplicate field `action`", R"("again")"},
      {"actor as an empty array", replace_once(minimal, R"({"actor_type":"user"})", "[]"),
       "invalid length 0, expected struct Actor with 3 elements", "[]"},
      {"target as an empty array", replace_once(minimal, R"({"target_type":"evidence"})", "[]"),
       "invalid length 0, expected struct Target with 2 elements", "[]"},
      {"target as a string", replace_once(minimal, R"({"target_type":"evidence"})", R"("x")"),
       "invalid type: string \"x\", expected struct Target", R"("x")"},
      {"event as a string", R"("evidence.imported")",
       "invalid type: string \"evidence.imported\", expected struct AuditEvent", "\""},
  };
  // at_column uses the first occurrence, so each `at` is chosen to be unique: "null]" picks out
  // the final null, because the earlier absent fields are also null.
  for (const Case& c : cases) {
    auto read = json::from_json<AuditEvent>(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.message + at_column(c.text, c.at)) << c.name;
  }
}

TEST(SignedAuditEventJsonTest, ReadsExactlyThreeValues) {
  // A fresh chain numbers its first appended entry 1, which the expected texts below rely on.
  const crypto::SigningKey key = testing::key_from(7);
  AuditChain chain;
  const SignedAuditEvent entry = chain.append(minimal_event(), key).value();
  const std::string event = json::to_json(entry.event);
  const std::string signature = in_quotes(entry.signature.to_hex());

  EXPECT_EQ(json::to_json(entry),
            R"({"event":)" + event + R"(,"sequence":1,"signature":)" + signature + "}");

  // Both the 3-element array and the object with keys in any order must read back as the same
  // entry.
  const std::string accepted[] = {
      "[" + event + ",1," + signature + "]",
      R"({"sequence":1,"signature":)" + signature + R"(,"event":)" + event + "}",
  };
  for (const std::string& text : accepted) {
    auto read = json::from_json<SignedAuditEvent>(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, entry);
  }

  struct Case {
    std::string text;
    std::string message;
  };
  // Unlike the event, the signed entry has no optional tail, so only exactly 3 elements are
  // accepted; every refusal here is reported at column 1.
  const Case refused[] = {
      {"[" + event + ",1]", "invalid length 2, expected struct SignedAuditEvent with 3 elements"},
      {"[" + event + ",1," + signature + ",null]",
       "invalid length 4, expected struct SignedAuditEvent with 3 elements"},
      {R"({"event":)" + event + R"(,"sequence":1})", "missing field `signature`"},
  };
  for (const Case& c : refused) {
    auto read = json::from_json<SignedAuditEvent>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message + " at line 1 column 1");
  }
}

// The link to the previous event must change the hash. The decomposed é (e plus U+0301) must hash
// the same as the precomposed é in full_event. Y plus U+0308 must hash differently from U+0178.
TEST(EventHashTest, CoversTheLinkAndIgnoresOnlyWhatTheCanonicalFormIgnores) {
  AuditEvent linked = minimal_event();
  linked.previous_event_hash = testing::hash_of("earlier");
  AuditEvent decomposed = full_event();
  decomposed.correlation_id = "re\u0301f-42";
  AuditEvent not_composed = full_event();
  not_composed.correlation_id = "Y\u0308";
  AuditEvent precomposed_y = full_event();
  precomposed_y.correlation_id = "\u0178";

  struct Case {
    std::string name;
    AuditEvent a;
    AuditEvent b;
    bool same;
  };
  const Case cases[] = {
      {"previous_event_hash is covered", minimal_event(), linked, false},
      {"precomposed and decomposed accented letter", full_event(), decomposed, true},
      {"Y with diaeresis is not composed", not_composed, precomposed_y, false},
  };
  for (const Case& c : cases) {
    auto a = c.a.event_hash();
    auto b = c.b.event_hash();
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.name;
    // Every event hash checked here is expected to be BLAKE3.
    EXPECT_EQ(a->algorithm(), crypto::HashAlgorithm::kBlake3) << c.name;
    EXPECT_EQ(*a == *b, c.same) << c.name;
  }
}

}  // namespace
}  // namespace keelstone::audit
