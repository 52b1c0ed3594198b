/*
 * Tests that PolicyInput::create fills every field, that with_fact keeps one value per key, and
 * that input_hash is the BLAKE3 of the canonical bytes. base_input gives one fixed input, and the
 * other tests derive changed copies from it and compare hashes. Equivalent spellings and orders
 * must hash alike, every single-field change must hash differently, and keys that compose alike
 * must fail.
 */
#include "keelstone/policy/input.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/hash.hpp"

namespace keelstone::policy {
namespace {

// "e" followed by U+0301 COMBINING ACUTE ACCENT, and the precomposed U+00E9.
constexpr std::string_view kDecomposedE = "e\xCC\x81";
constexpr std::string_view kPrecomposedE = "\xC3\xA9";

// Joining separate pieces stops a hex escape from absorbing a following letter: in a single
// literal, the escape before "er" would read the e as one more hex digit.
std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

contracts::Timestamp at(std::string_view rfc3339) {
  return contracts::Timestamp::from_str(rfc3339).value();
}

// Facts and context start empty; each test adds to them or changes single fields of a fresh copy.
PolicyInput base_input() {
  return PolicyInput::create(
      contracts::TenantId::parse("11111111-1111-4111-8111-111111111111").value(),
      contracts::WorkspaceId::parse("22222222-2222-4222-8222-222222222222").value(),
      contracts::Slug::try_from("casewarden").value(), "source", "s-1", PolicyActorType::kUser,
      "3f2a9c41\xE2\x80\xA6", "reveal_identity", at("2024-05-01T09:30:00Z"));
}

std::string canonical_text(const PolicyInput& input) {
  const auto bytes = crypto::to_canonical_bytes(input).value();
  return std::string(bytes.begin(), bytes.end());
}

TEST(PolicyInputTest, CreateHashesEveryKeyWithEmptyMapsAndSchemaVersionOne) {
  const PolicyInput input = base_input();
  EXPECT_TRUE(input.facts.empty());
  EXPECT_TRUE(input.context.empty());
  EXPECT_EQ(input.schema_version, 1);

  // Every key is present, context and facts appear as empty objects, and the keys are in byte
  // order rather than declaration order.
  const std::string expected =
      "{\"action\":\"reveal_identity\",\"actor_id\":\"3f2a9c41\xE2\x80\xA6\","
      "\"actor_type\":\"user\",\"context\":{},\"facts\":{},\"product_id\":\"casewarden\","
      "\"requested_at\":\"2024-05-01T09:30:00Z\",\"resource_id\":\"s-1\","
      "\"resource_type\":\"source\",\"schema_version\":1,"
      "\"tenant_id\":\"11111111-1111-4111-8111-111111111111\","
      "\"workspace_id\":\"22222222-2222-4222-8222-222222222222\"}";
  EXPECT_EQ(canonical_text(input), expected);

  const std::vector<std::uint8_t> expected_bytes(expected.begin(), expected.end());
  const auto hash = input.input_hash();
  ASSERT_TRUE(hash.has_value()) << hash.error();
  // The hash equals BLAKE3 over exactly these bytes, so input_hash adds nothing around the
  // canonical form before hashing.
  EXPECT_EQ(*hash, crypto::blake3_hash(expected_bytes));
  EXPECT_EQ(hash->algorithm(), crypto::HashAlgorithm::kBlake3);
}

TEST(PolicyInputTest, WithFactKeepsTheLastValueOfAKeyAndWritesFactsAsAnObject) {
  const PolicyInput input =
      base_input().with_fact("case_sensitivity", "low").with_fact("case_sensitivity", "high");
  ASSERT_EQ(input.facts.size(), 1U);
  EXPECT_EQ(input.facts.at("case_sensitivity"), "high");
  // facts is written as a nested JSON object of key and value.
  EXPECT_NE(canonical_text(input).find("\"facts\":{\"case_sensitivity\":\"high\"}"),
            std::string::npos);

  // The const overload leaves the original as it was.
  const PolicyInput original = base_input();
  const PolicyInput extended = original.with_fact("k", "v");
  EXPECT_TRUE(original.facts.empty());
  EXPECT_EQ(extended.facts.size(), 1U);
}

TEST(PolicyInputTest, EquivalentInputsHashAlike) {
  struct Case {
    const char* name;
    PolicyInput left;
    PolicyInput right;
  };
  // Each pair must hash alike. Insertion order disappears because the map keeps its keys sorted,
  // and the accent cases show that composition applies to keys, to values and to plain fields such
  // as action.
  const Case cases[] = {
      {"facts added in a different order",
       base_input().with_fact("a", "1").with_fact("b", "2").with_fact("c", "3"),
       base_input().with_fact("c", "3").with_fact("a", "1").with_fact("b", "2")},
      {"a fact overwritten against set once",
       base_input().with_fact("a", "old").with_fact("a", "new"),
       base_input().with_fact("a", "new")},
      {"decomposed and precomposed fact key",
       base_input().with_fact(text({"caf", kDecomposedE}), "x"),
       base_input().with_fact(text({"caf", kPrecomposedE}), "x")},
      {"decomposed and precomposed fact value",
       base_input().with_fact("k", text({"r", kDecomposedE, "sum", kDecomposedE})),
       base_input().with_fact("k", text({"r", kPrecomposedE, "sum", kPrecomposedE}))},
      {"decomposed and precomposed action",
       [] {
         PolicyInput i = base_input();
         i.action = text({"cr", kDecomposedE, "er"});
         return i;
       }(),
       [] {
         PolicyInput i = base_input();
         i.action = text({"cr", kPrecomposedE, "er"});
         return i;
       }()},
      {"same instant from an offset text", base_input(),
       [] {
         PolicyInput i = base_input();
         i.requested_at = at("2024-05-01T11:30:00.75+02:00");
         return i;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto left = c.left.input_hash();
    const auto right = c.right.input_hash();
    ASSERT_TRUE(left.has_value()) << left.error();
    ASSERT_TRUE(right.has_value()) << right.error();
    EXPECT_EQ(*left, *right);
  }
}

// Each case changes exactly one of the twelve fields of a fresh base input, and any such change
// must move the hash.
TEST(PolicyInputTest, InputsDifferingInAnyFieldHashDifferently) {
  struct Case {
    const char* name;
    std::function<void(PolicyInput&)> change;
  };
  const Case cases[] = {
      {"tenant",
       [](PolicyInput& i) {
         i.tenant_id = contracts::TenantId::parse("11111111-1111-4111-8111-111111111112").value();
       }},
      {"workspace",
       [](PolicyInput& i) {
         i.workspace_id =
             contracts::WorkspaceId::parse("22222222-2222-4222-8222-222222222223").value();
       }},
      {"product",
       [](PolicyInput& i) { i.product_id = contracts::Slug::try_from("other").value(); }},
      {"resource type", [](PolicyInput& i) { i.resource_type = "export"; }},
      {"resource id", [](PolicyInput& i) { i.resource_id = "s-2"; }},
      {"actor type", [](PolicyInput& i) { i.actor_type = PolicyActorType::kAdministrator; }},
      {"actor id", [](PolicyInput& i) { i.actor_id = "00000000\xE2\x80\xA6"; }},
      {"action", [](PolicyInput& i) { i.action = "export_create"; }},
      {"one fact more",
       [](PolicyInput& i) { i = std::move(i).with_fact("case_sensitivity", "low"); }},
      {"a context value", [](PolicyInput& i) { i.context.emplace("case_sensitivity", "low"); }},
      {"one second later",
       [](PolicyInput& i) {
         // Adds one whole second through the unix-seconds form; this step is coarser than the
         // fraction the previous test shows being ignored.
         i.requested_at =
             contracts::Timestamp::from_unix_seconds(i.requested_at.unix_seconds() + 1);
       }},
      {"schema version", [](PolicyInput& i) { i.schema_version = 2; }},
  };
  // Computed once; each case starts again from base_input, so changes never accumulate across
  // cases.
  const auto base_hash = base_input().input_hash().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyInput changed = base_input();
    c.change(changed);
    const auto hash = changed.input_hash();
    ASSERT_TRUE(hash.has_value()) << hash.error();
    EXPECT_NE(*hash, base_hash);
  }

  // A fact and a context value of the same pair are not interchangeable.
  PolicyInput in_context = base_input();
  in_context.context.emplace("k", "v");
  EXPECT_NE(in_context.input_hash().value(), base_input().with_fact("k", "v").input_hash().value());
  // Neither is a changed fact value.
  EXPECT_NE(base_input().with_fact("k", "low").input_hash().value(),
            base_input().with_fact("k", "high").input_hash().value());
}

// std::map keeps both keys because their bytes differ; only the canonical writer composes them
// into one key and refuses. The message names the composed form.
TEST(PolicyInputTest, KeysEqualAfterCompositionFailWithTheDuplicateKeyError) {
  const std::string message = text({"canonical serialization failed: duplicate object key \"",
                                    kPrecomposedE, "\" after Unicode normalisation"});
  struct Case {
    const char* name;
    PolicyInput input;
  };
  const Case cases[] = {
      {"facts", base_input()
                    .with_fact(std::string(kDecomposedE), "1")
                    .with_fact(std::string(kPrecomposedE), "2")},
      {"context",
       [] {
         PolicyInput i = base_input();
         // emplace is used here because context has no with_fact-style helper.
         i.context.emplace(kDecomposedE, "1");
         i.context.emplace(kPrecomposedE, "2");
         return i;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hash = c.input.input_hash();
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().is<error::CoreError::CanonicalSerialization>());
    EXPECT_EQ(hash.error().message(), message);
  }
}

}  // namespace
}  // namespace keelstone::policy
