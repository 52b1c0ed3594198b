#pragma once

// The question put to a policy. A policy input is never stored or read back: its only form is
// the canonical one, whose hash a decision records.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/enums.hpp"

namespace keelstone::policy {

// Which tenant and workspace, which product, what kind of resource and which one, which actor,
// which action, what facts and context, and when. Every field, `facts` and `context` included
// (as objects, even when empty), is part of the canonical form; maps are ordered by the bytes of
// their keys, one value per key. Build one with `create` and add facts with `with_fact`.
// The tenant and workspace are the core TenantId and WorkspaceId identifier types.
struct PolicyInput {
  static constexpr std::uint16_t kSchemaVersion = 1;

  contracts::TenantId tenant_id;
  contracts::WorkspaceId workspace_id;
  contracts::Slug product_id;
  std::string resource_type;
  std::string resource_id;
  PolicyActorType actor_type;
  std::string actor_id;
  std::string action;
  std::map<std::string, std::string> facts;
  // Named context values. Nothing in this system adds any, so it is normally empty.
  std::map<std::string, std::string> context;
  contracts::Timestamp requested_at;
  std::uint16_t schema_version;

  // An input holding the given values, with no facts, no context and schema version 1.
  // (This is the input's `new`; the name is taken by the language.) Cannot fail.
  [[nodiscard]] static PolicyInput create(contracts::TenantId tenant_id,
                                          contracts::WorkspaceId workspace_id,
                                          contracts::Slug product_id, std::string resource_type,
                                          std::string resource_id, PolicyActorType actor_type,
                                          std::string actor_id, std::string action,
                                          contracts::Timestamp requested_at);

  // Returns the input with `key` set to `value` in `facts`, replacing the value of an equal key.
  // Chains: PolicyInput::create(...).with_fact("a", "1").with_fact("b", "2"). Cannot fail.
  [[nodiscard]] PolicyInput with_fact(std::string key, std::string value) &&;
  [[nodiscard]] PolicyInput with_fact(std::string key, std::string value) const&;

  // BLAKE3 of the canonical bytes of all 12 fields. Inputs that differ in any field (one second
  // of `requested_at`, one fact) hash differently; the order in which facts were added and the
  // precomposed or decomposed spelling of the accented Latin letters that the canonical form
  // composes make no difference. Fails with CoreError::CanonicalSerialization ("duplicate object
  // key ... after Unicode normalisation") when two keys of `facts`, or of `context`, become equal
  // after that composition.
  [[nodiscard]] error::CoreResult<crypto::ContentHash> input_hash() const;

  // The writer behind the canonical form: every key always written.
  static constexpr std::string_view kJsonName = "PolicyInput";
  static constexpr auto json_fields() {
    return std::tuple{json::required("tenant_id", &PolicyInput::tenant_id),
                      json::required("workspace_id", &PolicyInput::workspace_id),
                      json::required("product_id", &PolicyInput::product_id),
                      json::required("resource_type", &PolicyInput::resource_type),
                      json::required("resource_id", &PolicyInput::resource_id),
                      json::required("actor_type", &PolicyInput::actor_type),
                      json::required("actor_id", &PolicyInput::actor_id),
                      json::required("action", &PolicyInput::action),
                      json::required("facts", &PolicyInput::facts),
                      json::required("context", &PolicyInput::context),
                      json::required("requested_at", &PolicyInput::requested_at),
                      json::required("schema_version", &PolicyInput::schema_version)};
  }
};

}  // namespace keelstone::policy
