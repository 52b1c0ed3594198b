#pragma once

// The record of one security-relevant event: who did what to which object, with what result,
// when, how severe, in which category, under which retention class and with which redaction
// markers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/redaction/marker.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace keelstone::audit {

using error::CoreError;
using error::CoreResult;

enum class ActorType : std::uint8_t {
  kUser,
  kAdministrator,
  kDevice,
  kService,
  kProduct,
  kFederationPeer,
  kSystem,
  kUnknown,
};

// Of the four enumerations here, the only one printed for people, by its display name ("Success",
// "Denied"; json::display_name).
enum class AuditResult : std::uint8_t {
  kSuccess,
  kFailure,
  kDenied,
  kCancelled,
  kExpired,
  kPartial,
  kUnknown,
};

enum class Severity : std::uint8_t {
  kInfo,
  kNotice,
  kWarning,
  kError,
  kCritical,
};

enum class AuditCategory : std::uint8_t {
  kAuthentication,
  kAuthorization,
  kConfiguration,
  kKeyManagement,
  kDeviceManagement,
  kDataAccess,
  kServiceLifecycle,
  kNetworkExposure,
  kBackup,
  kRestore,
  kFederation,
  kPolicy,
  kSecurity,
  kPrivacy,
  kSystem,
};

// JSON words, in declaration order. Reading matches them exactly, case included.
constexpr std::array<std::string_view, 8> json_words(ActorType /*unused*/) {
  return {"user",    "administrator",   "device", "service",
          "product", "federation_peer", "system", "unknown"};
}
constexpr std::array<std::string_view, 7> json_words(AuditResult /*unused*/) {
  return {"success", "failure", "denied", "cancelled", "expired", "partial", "unknown"};
}
constexpr std::array<std::string_view, 5> json_words(Severity /*unused*/) {
  return {"info", "notice", "warning", "error", "critical"};
}
constexpr std::array<std::string_view, 15> json_words(AuditCategory /*unused*/) {
  return {"authentication",    "authorization",     "configuration",
          "key_management",    "device_management", "data_access",
          "service_lifecycle", "network_exposure",  "backup",
          "restore",           "federation",        "policy",
          "security",          "privacy",           "system"};
}

using json::PrintTo;

// Who acted.
struct Actor {
  ActorType actor_type;
  std::optional<std::string> actor_id;
  std::optional<std::vector<std::uint8_t>> display_name_encrypted;

  friend bool operator==(const Actor&, const Actor&) = default;

  static constexpr std::string_view kJsonName = "Actor";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("actor_type", &Actor::actor_type),
        json::optional("actor_id", &Actor::actor_id),
        json::optional("display_name_encrypted", &Actor::display_name_encrypted),
    };
  }
};

// What was acted on.
struct Target {
  std::string target_type;
  std::optional<std::string> target_id;

  friend bool operator==(const Target&, const Target&) = default;

  static constexpr std::string_view kJsonName = "Target";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("target_type", &Target::target_type),
        json::optional("target_id", &Target::target_id),
    };
  }
};

// One event. Absent optional fields and an empty marker list are left out of the JSON and so
// of the canonical form: they leave no trace in the hash or the signature, and an event hashes
// the same whether built in memory or read back from a file.
struct AuditEvent {
  contracts::AuditEventId event_id;
  std::optional<contracts::TenantId> tenant_id;
  std::optional<contracts::WorkspaceId> workspace_id;
  contracts::Slug product_id;
  std::optional<contracts::NodeId> source_node_id;
  Actor actor;
  Target target;
  std::string action;
  AuditResult result;
  Severity severity;
  AuditCategory category;
  contracts::Timestamp occurred_at;
  std::optional<contracts::Timestamp> received_at;
  std::optional<std::string> correlation_id;
  std::optional<std::vector<std::uint8_t>> metadata_encrypted;
  retention::RetentionClass retention_class;
  redaction::RedactionMarkers redaction_markers;
  // The event_hash of the event before this one in its log; absent for the first.
  std::optional<crypto::ContentHash> previous_event_hash;

  // BLAKE3 of the canonical JSON of the whole event, previous_event_hash included. Fails only
  // where the canonical form fails (CanonicalSerialization).
  [[nodiscard]] CoreResult<crypto::ContentHash> event_hash() const;

  // Field by field; text is compared byte for byte, so two events that hash the same (a
  // precomposed against a decomposed accented letter) may still differ here.
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;

  static constexpr std::string_view kJsonName = "AuditEvent";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("event_id", &AuditEvent::event_id),
        json::optional("tenant_id", &AuditEvent::tenant_id),
        json::optional("workspace_id", &AuditEvent::workspace_id),
        json::required("product_id", &AuditEvent::product_id),
        json::optional("source_node_id", &AuditEvent::source_node_id),
        json::required("actor", &AuditEvent::actor),
        json::required("target", &AuditEvent::target),
        json::required("action", &AuditEvent::action),
        json::required("result", &AuditEvent::result),
        json::required("severity", &AuditEvent::severity),
        json::required("category", &AuditEvent::category),
        json::required("occurred_at", &AuditEvent::occurred_at),
        json::optional("received_at", &AuditEvent::received_at),
        json::optional("correlation_id", &AuditEvent::correlation_id),
        json::optional("metadata_encrypted", &AuditEvent::metadata_encrypted),
        json::required("retention_class", &AuditEvent::retention_class),
        json::defaulted("redaction_markers", &AuditEvent::redaction_markers),
        json::optional("previous_event_hash", &AuditEvent::previous_event_hash),
    };
  }
};

}  // namespace keelstone::audit
