/*
 * Tests Case creation and its JSON form: status words, which keys are written, round trips in both
 * styles, tolerant object reads, refusals of broken objects, and the fixed length of the array
 * form. A fixture builds cases from new identifiers and a fixed time. Helpers turn a case into its
 * JSON object, so a test can edit members and read them back as compact text.
 */
#include "casewarden/contracts/case.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

namespace json = keelstone::json;
using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;
using keelstone::retention::RetentionClass;

// Builds a well-formed envelope whose nonce and ciphertext bytes all equal `fill`, so envelopes
// made with different fills differ in content.
EncryptedEnvelope envelope(std::uint8_t fill) {
  return EncryptedEnvelope{.format_version = 1,
                           .envelope_id = keelstone::contracts::EnvelopeId::new_id(),
                           .algorithm = keelstone::crypto::AeadAlgorithm::kXChaCha20Poly1305,
                           .key_id = keelstone::contracts::KeyId::new_id(),
                           .created_at = Timestamp::from_unix_seconds(1'700'000'000),
                           .expires_at = std::nullopt,
                           .associated_data = {"case-title"},
                           .nonce = std::vector<std::uint8_t>(24, fill),
                           .ciphertext = std::vector<std::uint8_t>(20, fill)};
}

class CaseTest : public ::testing::Test {
 protected:
  // Each call makes a different case, because every identifier is new. Only the sensitivity,
  // retention class, title fill and `now_` repeat.
  Case make() const {
    return Case::create(keelstone::contracts::TenantId::new_id(),
                        keelstone::contracts::WorkspaceId::new_id(), envelope(1),
                        Sensitivity::kSourceSensitive, keelstone::contracts::IdentityId::new_id(),
                        RetentionClass::kOperational, now_);
  }

  // The case's JSON object, with members in the order they were written.
  static json::Value::Object members(const Case& c) {
    return json::to_value(c).as<json::Value::Object>();
  }
  static std::vector<std::string> keys(const Case& c) {
    std::vector<std::string> out;
    for (const auto& [key, value] : members(c)) out.push_back(key);
    return out;
  }
  static std::string text(const json::Value& v) {
    json::ByteWriter w(json::Style::kCompact);
    w.value(v);
    return w.take();
  }
  // The values of the object form, in order, as the array form.
  static json::Value::Array values(const json::Value::Object& object) {
    json::Value::Array out;
    for (const auto& [key, value] : object) out.push_back(value);
    return out;
  }
  // Replaces the value of every member with that key, and leaves the object unchanged when no
  // member has it.
  static void replace(json::Value::Object& object, std::string_view key, json::Value v) {
    for (auto& [k, value] : object) {
      if (k == key) value = std::move(v);
    }
  }
  static void erase(json::Value::Object& object, std::string_view key) {
    // Removes every member with that key, so a duplicated key goes entirely.
    std::erase_if(object, [&](const json::Value::Member& m) { return m.first == key; });
  }

  // This time is written as 2024-05-01T09:30:00Z, the text the closed_at check expects.
  const Timestamp now_ = Timestamp::from_unix_seconds(1'714'555'800);
};

TEST_F(CaseTest, CreateMakesADraftWithoutSummaryOrClosingTime) {
  const auto tenant = keelstone::contracts::TenantId::new_id();
  const auto workspace = keelstone::contracts::WorkspaceId::new_id();
  const auto owner = keelstone::contracts::IdentityId::new_id();
  const EncryptedEnvelope title = envelope(7);
  const Case c = Case::create(tenant, workspace, title, Sensitivity::kHighRisk, owner,
                              RetentionClass::kLegalHold, now_);
  EXPECT_EQ(c.tenant_id, tenant);
  EXPECT_EQ(c.workspace_id, workspace);
  EXPECT_EQ(json::to_json(c.title_encrypted), json::to_json(title));
  EXPECT_FALSE(c.summary_encrypted.has_value());
  EXPECT_EQ(c.status, CaseStatus::kDraft);
  EXPECT_EQ(c.sensitivity, Sensitivity::kHighRisk);
  EXPECT_EQ(c.owner_user_id, owner);
  EXPECT_EQ(c.created_at, now_);
  EXPECT_EQ(c.updated_at, now_);
  EXPECT_FALSE(c.closed_at.has_value());
  EXPECT_EQ(c.retention_class, RetentionClass::kLegalHold);
  // Two calls to make give different ids, which shows Case::create draws a new one each time.
  EXPECT_NE(make().id, make().id);
}

TEST_F(CaseTest, StatusWordsFollowTheTable) {
  // The words in declaration order. The loop also checks that each status's numeric value equals
  // its place in this list.
  const char* words[] = {"draft", "active", "review", "reporting", "closed", "archived", "deleted"};
  const auto statuses = json::enum_values<CaseStatus>();
  ASSERT_EQ(std::size(words), statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(statuses[i]), i);
    EXPECT_EQ(json::json_word(statuses[i]), words[i]);
    EXPECT_EQ(json::to_json(statuses[i]), std::string("\"") + words[i] + "\"");
  }
}

TEST_F(CaseTest, WritesOptionalKeysOnlyWhenPresent) {
  Case c = make();
  // Absent optional fields leave no key at all, not a null. The keys come in field order.
  EXPECT_EQ(keys(c), (std::vector<std::string>{"id", "tenant_id", "workspace_id", "title_encrypted",
                                               "status", "sensitivity", "owner_user_id",
                                               "created_at", "updated_at", "retention_class"}));
  c.summary_encrypted = envelope(2);
  c.closed_at = now_;
  EXPECT_EQ(keys(c),
            (std::vector<std::string>{"id", "tenant_id", "workspace_id", "title_encrypted",
                                      "summary_encrypted", "status", "sensitivity", "owner_user_id",
                                      "created_at", "updated_at", "closed_at", "retention_class"}));
  // Enumerations are written as their plain JSON words, never as unit objects.
  EXPECT_EQ(*json::to_value(c).find("status"), json::Value("draft"));
  EXPECT_EQ(*json::to_value(c).find("sensitivity"), json::Value("source_sensitive"));
  EXPECT_EQ(*json::to_value(c).find("retention_class"), json::Value("operational"));
  EXPECT_EQ(*json::to_value(c).find("closed_at"), json::Value("2024-05-01T09:30:00Z"));
}

TEST_F(CaseTest, RoundTripsWithAndWithoutOptionalFields) {
  Case bare = make();
  Case full = make();
  full.summary_encrypted = envelope(3);
  full.status = CaseStatus::kClosed;
  full.closed_at = Timestamp::from_unix_seconds(1'714'600'000);
  for (const Case* c : {&bare, &full}) {
    for (auto style : {json::Style::kCompact, json::Style::kPretty}) {
      // Both the bare and the full case are written in compact and pretty style, giving four round
      // trips in all.
      const std::string written = json::to_json(*c, style);
      auto back = json::from_json<Case>(written);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      // Writing the read-back case again must give the same text, which checks every field and not
      // only the two compared below.
      EXPECT_EQ(json::to_json(*back, style), written);
      EXPECT_EQ(back->id, c->id);
      EXPECT_EQ(back->closed_at, c->closed_at);
    }
  }
}

TEST_F(CaseTest, ReadsObjectFormUnderTheCommonRules) {
  const Case c = make();
  // Optional keys given as null, an undeclared key, and the keys in reverse order.
  auto object = members(c);
  object.emplace_back("summary_encrypted", nullptr);
  object.emplace_back("closed_at", nullptr);
  object.emplace_back("colour", json::Value::Array{std::uint64_t{1}, "two", nullptr});
  std::reverse(object.begin(), object.end());
  auto back = json::from_json<Case>(text(object));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The read case writes the same text as the original. So the null optional keys read as absent,
  // and the undeclared key leaves no trace.
  EXPECT_EQ(json::to_json(*back), json::to_json(c));

  // The status given as its word in a unit object.
  object = members(c);
  replace(object, "status", json::Value::Object{{"closed", nullptr}});
  back = json::from_json<Case>(text(object));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // A unit object holding the exact word reads like the plain word.
  EXPECT_EQ(back->status, CaseStatus::kClosed);
}

TEST_F(CaseTest, RefusesBrokenObjects) {
  const Case c = make();
  // `message_start` must begin the error message. An empty one matches any message, as for the bad
  // identifier, whose wording comes from the identifier reader.
  struct Edit {
    const char* what;
    std::function<void(json::Value::Object&)> apply;
    std::string message_start;
  };
  const Edit edits[] = {
      {"first missing key in field order",
       [](auto& o) {
         // With both keys gone, the error names tenant_id, the earlier one in field order, even
         // though status was removed first.
         erase(o, "status");
         erase(o, "tenant_id");
       },
       "missing field `tenant_id`"},
      {"missing retention class", [](auto& o) { erase(o, "retention_class"); },
       "missing field `retention_class`"},
      {"duplicate key", [](auto& o) { o.emplace_back("status", "active"); },
       "duplicate field `status`"},
      {"status in capitals", [](auto& o) { replace(o, "status", "Draft"); },
       "unknown variant `Draft`, expected one of `draft`, `active`, `review`, `reporting`, "
       "`closed`, `archived`, `deleted`"},
      {"required key null", [](auto& o) { replace(o, "updated_at", nullptr); },
       "invalid type: null"},
      {"bad identifier", [](auto& o) { replace(o, "id", "case-1"); }, ""},
  };
  // Each edit starts from a fresh copy of the valid object, so the edits never combine.
  for (const auto& e : edits) {
    auto object = members(c);
    e.apply(object);
    auto r = json::from_json<Case>(text(object));
    ASSERT_FALSE(r.has_value()) << e.what;
    // rfind at position 0 succeeds only when the message starts with message_start.
    EXPECT_EQ(r.error().message.rfind(e.message_start, 0), 0u)
        << e.what << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << e.what;
  }
}

TEST_F(CaseTest, ArrayFormNeedsAllTwelveValues) {
  Case c = make();
  auto object = members(c);
  // The absent summary and closing time stand as null in places 5 and 11.
  object.insert(object.begin() + 4, {"summary_encrypted", nullptr});
  // Inserting at 4 first shifts later members, so index 10 falls after updated_at and before
  // retention_class, which is closed_at's place in field order.
  object.insert(object.begin() + 10, {"closed_at", nullptr});
  json::Value::Array twelve = values(object);
  ASSERT_EQ(twelve.size(), 12u);
  // An array of exactly 12 values reads, with the nulls standing for the absent optional fields.
  auto back = json::from_json<Case>(text(twelve));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_FALSE(back->summary_encrypted.has_value());
  EXPECT_FALSE(back->closed_at.has_value());
  EXPECT_EQ(json::to_json(*back), json::to_json(c));

  // Dropping the last value, retention_class, leaves 11. Unlike Claim's, this array form has no
  // optional trailing places.
  json::Value::Array eleven(twelve.begin(), twelve.end() - 1);
  auto short_read = json::from_json<Case>(text(eleven));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().message,
            "invalid length 11, expected struct Case with 12 elements at line 1 column 1");

  json::Value::Array thirteen = twelve;
  thirteen.push_back(nullptr);
  auto long_read = json::from_json<Case>(text(thirteen));
  ASSERT_FALSE(long_read.has_value());
  EXPECT_EQ(long_read.error().message,
            "invalid length 13, expected struct Case with 12 elements at line 1 column 1");
}

}  // namespace
}  // namespace casewarden::contracts
