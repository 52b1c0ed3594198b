/*
 * Builds, extends and hashes policy inputs. create moves each argument into place and leaves facts
 * and context empty with the current schema version. with_fact does its work in the rvalue
 * overload, and the const overload reaches it through a copy. input_hash turns the whole input
 * into canonical bytes and hashes those bytes, returning early with the serialisation error if the
 * canonical form cannot be built.
 */
#include "keelstone/policy/input.hpp"

#include <utility>

#include "keelstone/crypto/canonical.hpp"
#include "keelstone/error/try.hpp"

namespace keelstone::policy {

PolicyInput PolicyInput::create(contracts::TenantId tenant_id, contracts::WorkspaceId workspace_id,
                                contracts::Slug product_id, std::string resource_type,
                                std::string resource_id, PolicyActorType actor_type,
                                std::string actor_id, std::string action,
                                contracts::Timestamp requested_at) {
  return PolicyInput{std::move(tenant_id),
                     std::move(workspace_id),
                     std::move(product_id),
                     std::move(resource_type),
                     std::move(resource_id),
                     actor_type,
                     std::move(actor_id),
                     std::move(action),
                     {},
                     {},
                     std::move(requested_at),
                     kSchemaVersion};
}

PolicyInput PolicyInput::with_fact(std::string key, std::string value) && {
  // insert_or_assign replaces the value of a key that is already present, so the last with_fact
  // for a key wins; plain insert would keep the first value.
  facts.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

PolicyInput PolicyInput::with_fact(std::string key, std::string value) const& {
  PolicyInput copy = *this;
  return std::move(copy).with_fact(std::move(key), std::move(value));
}

error::CoreResult<crypto::ContentHash> PolicyInput::input_hash() const {
  KEELSTONE_TRY_ASSIGN(const crypto::Bytes bytes, crypto::to_canonical_bytes(*this));
  return crypto::blake3_hash(bytes);
}

}  // namespace keelstone::policy
