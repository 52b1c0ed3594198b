/*
 * Builds fixed audit events, identifiers, timestamps, hashes and signing keys for the audit tests.
 * It also provides two helpers for comparing JSON: text_of renders a value tree compactly, and
 * at_column computes the position suffix of reader messages. full_event starts from minimal_event
 * and fills every optional field. The two events therefore differ in each field the JSON tests
 * inspect.
 */
#pragma once

// Events and keys shared by the audit tests. Everything is fixed (no random identifiers), so
// JSON texts and the positions in reader messages are the same on every run.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "keelstone/audit/chain.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/redaction/marker.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace keelstone::audit::testing {

// Fixed identifier texts, parsed on each use through id<>.
inline constexpr std::string_view kEventIdText = "3f6b2a1c-9d8e-4c7b-a6f5-e4d3c2b1a098";
inline constexpr std::string_view kTenantIdText = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kWorkspaceIdText = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr std::string_view kNodeIdText = "bbbbbbbb-cccc-4ddd-aeee-ffffffffffff";
inline constexpr std::string_view kIdentityIdText = "5e8c1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d";

// value() throws std::bad_expected_access on a parse failure, so a malformed fixture text stops
// the test instead of yielding an identifier.
template <class Id>
Id id(std::string_view text) {
  return Id::parse(text).value();
}

// Throws the same way if the timestamp text does not parse.
inline contracts::Timestamp at(std::string_view text) {
  return contracts::Timestamp::from_str(text).value();
}

// BLAKE3 over the text's raw bytes; different texts give different, fixed link hashes.
inline crypto::ContentHash hash_of(std::string_view text) {
  return crypto::blake3_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A custody-style event with every optional field absent and no markers.
inline AuditEvent minimal_event(std::string action = "evidence.imported") {
  return AuditEvent{
      .event_id = id<contracts::AuditEventId>(kEventIdText),
      .tenant_id = std::nullopt,
      .workspace_id = std::nullopt,
      .product_id = contracts::Slug::try_from("casewarden").value(),
      .source_node_id = std::nullopt,
      .actor = Actor{.actor_type = ActorType::kUser,
                     .actor_id = std::nullopt,
                     .display_name_encrypted = std::nullopt},
      .target = Target{.target_type = "evidence", .target_id = std::nullopt},
      .action = std::move(action),
      .result = AuditResult::kSuccess,
      .severity = Severity::kInfo,
      .category = AuditCategory::kDataAccess,
      .occurred_at = at("2024-05-01T09:30:00Z"),
      .received_at = std::nullopt,
      .correlation_id = std::nullopt,
      .metadata_encrypted = std::nullopt,
      .retention_class = retention::RetentionClass::kOperational,
      .redaction_markers = {},
      .previous_event_hash = std::nullopt,
  };
}

// The single marker full_event holds, with its own policy id, time and identity.
inline redaction::RedactionMarker full_marker() {
  return redaction::RedactionMarker{
      .field_path = "metadata.gps",
      .reason = redaction::RedactionReason::kLocation,
      .redaction_policy_id = id<contracts::PolicyId>("0b6f2c3e-8d4a-4f1e-9c2b-7a5d3e1f0a9b"),
      .applied_at = at("2024-05-01T09:31:00Z"),
      .applied_by = id<contracts::IdentityId>(kIdentityIdText),
  };
}

// An event with every field present. Its correlation id holds a precomposed "é" (U+00E9).
inline AuditEvent full_event() {
  // Overwrites every optional field of the base, so none is left absent.
  AuditEvent e = minimal_event("evidence.exported");
  e.tenant_id = id<contracts::TenantId>(kTenantIdText);
  e.workspace_id = id<contracts::WorkspaceId>(kWorkspaceIdText);
  e.source_node_id = id<contracts::NodeId>(kNodeIdText);
  // actor_id has the shape of a short form: 8 hex digits followed by U+2026.
  e.actor = Actor{.actor_type = ActorType::kAdministrator,
                  .actor_id = "5e8c1a2b\u2026",
                  .display_name_encrypted = std::vector<std::uint8_t>{1, 2, 3}};
  e.target = Target{.target_type = "evidence", .target_id = std::string(kNodeIdText)};
  e.result = AuditResult::kPartial;
  e.severity = Severity::kWarning;
  e.category = AuditCategory::kPrivacy;
  e.received_at = at("2024-05-01T09:30:05Z");
  e.correlation_id = "r\u00e9f-42";
  e.metadata_encrypted = std::vector<std::uint8_t>{0, 255, 7};
  e.retention_class = retention::RetentionClass::kLegalHold;
  // Adds one marker, so redaction_markers is non-empty and is written out.
  e.redaction_markers.push(full_marker());
  e.previous_event_hash = hash_of("the event before");
  return e;
}

// A 32-byte secret filled with one repeated byte, so each fill value gives a fixed key.
inline crypto::SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(fill);
  return crypto::SigningKey::from_bytes(secret);
}

// The compact JSON text of a value tree.
inline std::string text_of(const json::Value& value) {
  // The compact style keeps every text on one line, which is what at_column assumes.
  json::ByteWriter writer(json::Style::kCompact);
  writer.value(value);
  return writer.take();
}

// The column of the first occurrence of `needle` in `text`, as reader messages give positions.
inline std::string at_column(std::string_view text, std::string_view needle) {
  // Adding 1 turns the 0-based offset into a 1-based column: a needle at offset 0 is column 1.
  return " at line 1 column " + std::to_string(text.find(needle) + 1);
}

}  // namespace keelstone::audit::testing
