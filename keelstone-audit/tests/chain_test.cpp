/*
 * Tests AuditChain::append and verify_chain on logs appended under one fixed test key. A fixture
 * builds logs from a chain, which can be resumed at a chosen sequence and last hash, and verifies
 * them with the matching verifying key. Each test compares verify_chain's error message with the
 * exact text the chain reports, or with the empty string for success. Table-driven cases do three
 * things: they edit a valid three-entry log by removing, swapping, repeating or renumbering
 * entries; they change single fields of a stored event to break its signature; and they rewrite
 * the stored JSON in ways the canonical form ignores, so the log must still verify.
 */
#include "keelstone/audit/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "keelstone/json/json.hpp"
#include "test_events.hpp"

namespace keelstone::audit {
namespace {

using testing::full_event;
using testing::minimal_event;
using Log = std::vector<SignedAuditEvent>;

// The value at which sequences saturate. Cases near it check that numbering stays there rather
// than wrapping to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The full message for a broken link, including the prefix that a validation error's message
// carries. `sequence` is the failing entry's own number, not its position.
std::string broken_at(std::uint64_t sequence) {
  return "validation failed: audit chain broken at sequence " + std::to_string(sequence) +
         ": previous-hash link does not match the preceding event";
}

// The full message for a sequence gap, with the same validation prefix as broken_at.
std::string gap(std::uint64_t expected, std::uint64_t found) {
  return "validation failed: audit chain sequence gap: expected " + std::to_string(expected) +
         ", found " + std::to_string(found);
}

// The message of verify_chain's result; empty when the log verifies.
std::string outcome(const CoreResult<void>& result) {
  return result.has_value() ? std::string() : result.error().message();
}

// Holds one signing key so that every log a test builds and verifies shares it.
class AuditChainTest : public ::testing::Test {
 protected:
  // A log of `n` distinct events appended to `chain`.
  Log build_log(std::size_t n, AuditChain chain = {}) {
    Log log;
    for (std::size_t i = 0; i < n; ++i) {
      // Distinct actions give each event distinct canonical bytes and hashes, so a swapped or
      // repeated entry cannot match the link it is checked against by chance.
      AuditEvent event = minimal_event("evidence.step_" + std::to_string(i));
      // value() is used because append fails only when the canonical form fails, which these
      // events are expected never to do.
      log.push_back(chain.append(std::move(event), key_).value());
    }
    return log;
  }

  [[nodiscard]] CoreResult<void> verify(const Log& log) const {
    return verify_chain(log, key_.verifying_key());
  }

  // A key made from a fixed seed. RefusesASignatureOfAnotherKey makes a second key from 43 to
  // compare against it.
  crypto::SigningKey key_ = testing::key_from(42);
};

TEST_F(AuditChainTest, AppendLinksEachEventToTheOneBefore) {
  AuditChain chain;
  AuditEvent first = minimal_event();
  first.previous_event_hash = testing::hash_of("set by the caller");  // replaced by append
  const SignedAuditEvent one = chain.append(std::move(first), key_).value();
  EXPECT_EQ(one.sequence, 1U);
  // A fresh chain has no last_hash, so append clears the hash the caller set.
  EXPECT_FALSE(one.event.previous_event_hash.has_value());
  EXPECT_EQ(chain.sequence, 1U);
  // append hashes the same canonical bytes it signs, so last_hash equals event_hash of the
  // returned event.
  EXPECT_EQ(chain.last_hash, one.event.event_hash().value());
  EXPECT_EQ(key_.verifying_key().verify_bytes(crypto::to_canonical_bytes(one.event).value(),
                                              one.signature),
            CoreResult<void>{});

  const SignedAuditEvent two = chain.append(full_event(), key_).value();
  EXPECT_EQ(two.sequence, 2U);
  EXPECT_EQ(two.event.previous_event_hash, one.event.event_hash().value());
  EXPECT_EQ(chain.sequence, 2U);
  EXPECT_EQ(chain.last_hash, two.event.event_hash().value());
}

TEST_F(AuditChainTest, SignsDeterministically) {
  AuditChain a;
  AuditChain b;
  // Equal entries from two fresh chains require that full_event gives the same event on each call
  // and that signing the same bytes with one key gives the same signature.
  EXPECT_EQ(a.append(full_event(), key_).value(), b.append(full_event(), key_).value());
}

TEST_F(AuditChainTest, SequenceSaturatesAtTheLargestValue) {
  struct Case {
    std::uint64_t start;
    std::vector<std::uint64_t> expected;
  };
  // Traced for kMax - 2: the appends give kMax - 1, then kMax, then kMax again. verify_chain
  // applies the same saturating step, so the repeated kMax is not a gap.
  const Case cases[] = {
      {0, {1, 2, 3}},
      {kMax - 2, {kMax - 1, kMax, kMax}},
      {kMax, {kMax, kMax, kMax}},
  };
  for (const Case& c : cases) {
    // Resumed with no last hash, so that the first entry carries no link and the log verifies
    // on its own.
    const Log log = build_log(c.expected.size(), AuditChain{.sequence = c.start, .last_hash = {}});
    std::vector<std::uint64_t> sequences;
    for (const SignedAuditEvent& entry : log) sequences.push_back(entry.sequence);
    EXPECT_EQ(sequences, c.expected) << c.start;
    EXPECT_EQ(outcome(verify(log)), "") << c.start;
  }
}

TEST_F(AuditChainTest, VerifyChecksLinksAndSequence) {
  struct Case {
    std::string name;
    std::function<Log(Log)> edit;  // applied to a valid log of three entries numbered 1 to 3
    std::string message;           // empty when the edited log must verify
  };
  const Case cases[] = {
      {"unchanged", [](Log log) { return log; }, ""},
      {"empty", [](Log) { return Log{}; }, ""},
      {"single entry", [](Log log) { return Log{log[0]}; }, ""},
      {"single entry numbered 7",
       [](Log log) {
         // Only continuity is checked and the first entry's number is free, so a lone entry
         // verifies whatever its number.
         log[0].sequence = 7;
         return Log{log[0]};
       },
       ""},
      {"last entry removed",
       [](Log log) {
         // Every remaining link still holds, so a log cut short at its end is not detected.
         log.pop_back();
         return log;
       },
       ""},
      {"every entry renumbered by the same offset",
       [](Log log) {
         // A uniform offset keeps each number one more than the one before, so the log passes.
         for (auto& entry : log) entry.sequence += 1000;
         return log;
       },
       ""},
      {"renumbered up to the largest value",
       [](Log log) {
         // The sequence kMax - 1, kMax, kMax verifies because the expected value stays at kMax.
         log[0].sequence = kMax - 1;
         log[1].sequence = kMax;
         log[2].sequence = kMax;
         return log;
       },
       ""},
      {"first entry removed",
       [](Log log) {
         // Entry 2 becomes the first entry but still carries a link, and any link on the first
         // entry is broken. The error reports the entry's own sequence, 2.
         log.erase(log.begin());
         return log;
       },
       broken_at(2)},
      {"later entries swapped",
       [](Log log) {
         // The order becomes 1, 3, 2. Entry 3 cites entry 2's hash, not entry 1's, so the chain is
         // broken at 3.
         std::swap(log[1], log[2]);
         return log;
       },
       broken_at(3)},
      {"middle entry removed",
       [](Log log) {
         // Entry 3 now follows entry 1 but cites entry 2, so the chain is broken at 3.
         log.erase(log.begin() + 1);
         return log;
       },
       broken_at(3)},
      {"entry repeated",
       [](Log log) {
         // The log becomes 1, 2, 2, 3. The copy of entry 2 cites entry 1, not the entry before it,
         // so the third position fails with its sequence, 2.
         log.insert(log.begin() + 1, log[1]);
         return log;
       },
       broken_at(2)},
      {"gap in the numbering",
       [](Log log) {
         // The link from entry 2 to entry 1 is intact, and sequence is covered by neither
         // signature nor hash. Checking therefore reaches the sequence, which expects 2 and finds
         // 3.
         log[1].sequence = 3;
         return Log{log[0], log[1]};
       },
       gap(2, 3)},
      {"number repeated",
       [](Log log) {
         // The links all hold, and renumbering does not touch the signature. The failure is the
         // gap: 3 expected, 2 found.
         log[2].sequence = 2;
         return log;
       },
       gap(3, 2)},
      {"numbers wrap to zero",
       [](Log log) {
         // With the first entry at kMax, the expected value stays kMax. A following 0 is a gap,
         // not an accepted wrap.
         log[0].sequence = kMax;
         log[1].sequence = 0;
         return log;
       },
       gap(kMax, 0)},
      {"link broken and number wrong: the link is reported",
       [](Log log) {
         // The link is checked before the sequence, so the swapped entry, now numbered 9, is
         // reported as a broken link rather than as a gap.
         std::swap(log[1], log[2]);
         log[1].sequence = 9;
         return log;
       },
       broken_at(9)},
  };
  // Each edit takes the log by value, so every case starts from this same valid log.
  const Log valid = build_log(3);
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(verify(c.edit(valid))), c.message) << c.name;
  }
}

TEST_F(AuditChainTest, FirstEntryMustNotCiteAPreviousEvent) {
  // Resumed from 4 with a last hash, the first appended entry is numbered 5 and links to that
  // hash. A link on the first entry fails verification even when that entry is alone.
  const Log log = build_log(2, AuditChain{.sequence = 4, .last_hash = testing::hash_of("lost")});
  EXPECT_EQ(log[0].sequence, 5U);
  EXPECT_EQ(outcome(verify(log)), broken_at(5));
  EXPECT_EQ(outcome(verify(Log{log[0]})), broken_at(5));
}

TEST_F(AuditChainTest, IgnoresEventIdentifiersAndTimes) {
  AuditChain chain;
  AuditEvent early = minimal_event("evidence.imported");
  early.occurred_at = testing::at("2024-05-01T10:00:00Z");
  AuditEvent late = minimal_event("evidence.hash_verified");  // same event_id
  late.occurred_at = testing::at("2024-05-01T09:00:00Z");     // earlier than the event before
  const Log log = {chain.append(std::move(early), key_).value(),
                   chain.append(std::move(late), key_).value()};
  EXPECT_EQ(log[0].event.event_id, log[1].event.event_id);
  // verify_chain compares neither event identifiers nor times, so a repeated event_id and an
  // earlier occurred_at still verify.
  EXPECT_EQ(outcome(verify(log)), "");
}

TEST_F(AuditChainTest, RefusesASignatureOfAnotherKey) {
  const Log log = build_log(2);
  const crypto::SigningKey other = testing::key_from(43);
  // The first entry's signature is checked before anything else, so the error is the bare
  // signature failure, without the validation prefix.
  EXPECT_EQ(outcome(verify_chain(log, other.verifying_key())), "signature verification failed");
}

TEST_F(AuditChainTest, ChangingAnyFieldOfAStoredEventBreaksItsSignature) {
  using Edit = std::function<void(AuditEvent&)>;
  struct Case {
    std::string name;
    Edit edit;
  };
  const auto other_hash = testing::hash_of("another event");
  // Each edit is applied to the second entry, built from full_event. The removals and byte edits
  // rely on its optional fields and markers being present.
  const Case cases[] = {
      {"event_id", [](AuditEvent& e) { e.event_id = contracts::AuditEventId::new_id(); }},
      {"tenant_id removed", [](AuditEvent& e) { e.tenant_id.reset(); }},
      {"workspace_id changed",
       [](AuditEvent& e) { e.workspace_id = contracts::WorkspaceId::new_id(); }},
      {"product_id",
       [](AuditEvent& e) { e.product_id = contracts::Slug::try_from("other").value(); }},
      {"source_node_id removed", [](AuditEvent& e) { e.source_node_id.reset(); }},
      {"actor type", [](AuditEvent& e) { e.actor.actor_type = ActorType::kUser; }},
      {"actor id", [](AuditEvent& e) { e.actor.actor_id = "someone else"; }},
      {"actor display name byte", [](AuditEvent& e) { (*e.actor.display_name_encrypted)[0] ^= 1; }},
      {"target type", [](AuditEvent& e) { e.target.target_type = "case"; }},
      {"target id removed", [](AuditEvent& e) { e.target.target_id.reset(); }},
      {"action", [](AuditEvent& e) { e.action += "."; }},
      {"result", [](AuditEvent& e) { e.result = AuditResult::kSuccess; }},
      {"severity", [](AuditEvent& e) { e.severity = Severity::kCritical; }},
      {"category", [](AuditEvent& e) { e.category = AuditCategory::kSystem; }},
      {"occurred_at one second later",
       [](AuditEvent& e) {
         e.occurred_at = contracts::Timestamp::from_unix_seconds(e.occurred_at.unix_seconds() + 1);
       }},
      {"received_at removed", [](AuditEvent& e) { e.received_at.reset(); }},
      {"correlation_id", [](AuditEvent& e) { e.correlation_id = "ref-42"; }},
      {"metadata byte", [](AuditEvent& e) { e.metadata_encrypted->back() ^= 0x80; }},
      {"metadata emptied", [](AuditEvent& e) { e.metadata_encrypted->clear(); }},
      {"retention class",
       [](AuditEvent& e) { e.retention_class = retention::RetentionClass::kEphemeral; }},
      {"redaction marker added",
       [](AuditEvent& e) { e.redaction_markers.push(testing::full_marker()); }},
      {"redaction markers removed", [](AuditEvent& e) { e.redaction_markers = {}; }},
      {"previous_event_hash replaced (signature checked before the link)",
       [&](AuditEvent& e) { e.previous_event_hash = other_hash; }},
      {"previous_event_hash removed", [](AuditEvent& e) { e.previous_event_hash.reset(); }},
  };
  AuditChain chain;
  const Log valid = {chain.append(minimal_event(), key_).value(),
                     chain.append(full_event(), key_).value()};
  ASSERT_EQ(outcome(verify(valid)), "");
  for (const Case& c : cases) {
    Log log = valid;
    // Any field change alters the canonical bytes, so the stored signature no longer matches. The
    // signature is checked before the link, so even edits to the link report a signature failure.
    c.edit(log[1].event);
    EXPECT_EQ(outcome(verify(log)), "signature verification failed") << c.name;
  }

  // A field added to the first entry, and a changed signature, fail the same way.
  Log added = valid;
  // The first entry has no predecessor to compare against, but adding a field still changes its
  // signed bytes.
  added[0].event.tenant_id = contracts::TenantId::new_id();
  EXPECT_EQ(outcome(verify(added)), "signature verification failed");
  Log resigned = valid;
  auto bytes = resigned[1].signature.bytes();
  // Flipping one bit of the stored signature, while the event is unchanged, must fail in the same
  // way.
  bytes[10] ^= 1;
  resigned[1].signature = crypto::Signature::from_bytes(bytes);
  EXPECT_EQ(outcome(verify(resigned)), "signature verification failed");
}

// A log as the workspace file stores it, rewritten in ways the canonical form does not see.
TEST_F(AuditChainTest, StoredFormsWithTheSameCanonicalFormStillVerify) {
  AuditChain chain;
  AuditEvent decomposed = full_event();
  // Writes e followed by a combining acute accent. The cases below swap this form with the
  // precomposed letter in the stored text.
  decomposed.action = "evidence.re\u0301viewed";
  const Log valid = {chain.append(minimal_event(), key_).value(),
                     chain.append(full_event(), key_).value(),
                     chain.append(std::move(decomposed), key_).value()};

  // Reverses member order at every level of objects and arrays. Verification then depends on the
  // canonical form not following key order.
  std::function<void(json::Value&)> reverse_keys = [&](json::Value& v) {
    if (auto* object = std::get_if<json::Value::Object>(&v.storage())) {
      std::reverse(object->begin(), object->end());
      for (auto& member : *object) reverse_keys(member.second);
    } else if (auto* array = std::get_if<json::Value::Array>(&v.storage())) {
      for (auto& element : *array) reverse_keys(element);
    }
  };
  auto event_of = [](json::Value& log, std::size_t i) -> json::Value::Object& {
    auto& entry = log.as<json::Value::Array>()[i].as<json::Value::Object>();
    return entry[0].second.as<json::Value::Object>();  // "event" is written first
  };
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // matched again.
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
    return text;
  };

  struct Case {
    std::string name;
    std::string text;
  };
  json::Value reversed = json::to_value(valid);
  reverse_keys(reversed);
  // Writes explicit nulls for the optional fields and an empty marker list into the first event.
  // These must read back as the same event, with the same hash.
  json::Value with_nulls = json::to_value(valid);
  for (const char* key : {"tenant_id", "workspace_id", "source_node_id", "received_at",
                          "correlation_id", "metadata_encrypted", "previous_event_hash"}) {
    event_of(with_nulls, 0).emplace_back(key, nullptr);
  }
  event_of(with_nulls, 0).emplace_back("redaction_markers", json::Value::Array{});
  const std::string compact = json::to_json(valid);
  const Case cases[] = {
      {"as written", compact},
      {"pretty", json::to_json(valid, json::Style::kPretty)},
      {"keys in reverse order at every level", testing::text_of(reversed)},
      {"absent fields as null, no markers as []", testing::text_of(with_nulls)},
      {"precomposed letters decomposed", replace_all(compact, "\u00e9", "e\u0301")},
      {"decomposed letters precomposed", replace_all(compact, "e\u0301", "\u00e9")},
  };
  for (const Case& c : cases) {
    auto log = json::from_json<Log>(c.text);
    ASSERT_TRUE(log.has_value()) << c.name << ": " << log.error().message;
    EXPECT_EQ(outcome(verify(*log)), "") << c.name;
    for (std::size_t i = 0; i < valid.size(); ++i) {
      // Comparing each entry's event_hash with the original shows that reading the rewritten text
      // gives the same canonical form, not merely a log that verifies.
      EXPECT_EQ((*log)[i].event.event_hash().value(), valid[i].event.event_hash().value())
          << c.name << " entry " << i;
    }
  }
}

}  // namespace
}  // namespace keelstone::audit
