/*
 * Builds an export manifest for a case once the policy decision allows it and any non-empty
 * redaction entries are confirmed, then seals it with a BLAKE3 hash of its own canonical JSON
 * minus the hash key. body_hash turns the manifest into a canonical tree, drops the manifest_hash
 * member and hashes the canonical bytes, so build_export_manifest and verify_manifest compute the
 * same value for the same contents. The manifest is first built with a placeholder hash, which the
 * computed hash then replaces; verify_manifest recomputes the hash and compares it with ct_eq.
 */
#include "casewarden/engine/export.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::engine {

namespace {

using contracts::ExportManifest;
using keelstone::crypto::ContentHash;

// Must match the JSON key under which the manifest's hash field is written; if it did not,
// erase_if would remove nothing and the hash would cover its own placeholder.
constexpr std::string_view kHashKey = "manifest_hash";

// The body is the manifest's own JSON form without its hash, so that the hashed keys, values and
// omissions can never drift from what the package file holds.
EngineResult<ContentHash> body_hash(const ExportManifest& manifest) {
  KEELSTONE_TRY_ASSIGN(keelstone::json::Value tree, keelstone::crypto::canonical_tree(manifest));
  // The tree is treated as an object. Every member with the hash key is removed, so neither the
  // placeholder nor a stored hash can affect the bytes that get hashed.
  std::erase_if(tree.as<keelstone::json::Value::Object>(),
                [](const keelstone::json::Value::Member& m) { return m.first == kHashKey; });
  KEELSTONE_TRY_ASSIGN(auto bytes, keelstone::crypto::canonical_bytes(tree));
  return keelstone::crypto::blake3_hash(bytes);
}

}  // namespace

EngineResult<ExportManifest> build_export_manifest(
    const contracts::Case& case_record, std::vector<contracts::EvidenceId> evidence_ids,
    std::vector<contracts::SourceLabel> sources, contracts::RedactionManifest redactions,
    keelstone::policy::PolicyDecision decision, bool redactions_confirmed,
    const keelstone::contracts::IdentityId& created_by,
    const keelstone::contracts::Timestamp& created_at) {
  // Any decision other than kAllow is refused here, including the kNotApplicable that evaluate
  // returns when no rule matches.
  if (decision.decision != keelstone::policy::Decision::kAllow) {
    return std::unexpected(EngineError::ExportNotAllowed{case_record.id, case_record.sensitivity});
  }
  // Entries whose list is empty need no confirmation: a manifest in which every entry is empty
  // passes even with redactions_confirmed false.
  if (!redactions_confirmed &&
      std::ranges::any_of(redactions, [](const auto& entry) { return !entry.second.empty(); })) {
    return std::unexpected(EngineError::UnconfirmedRedactions{case_record.id});
  }

  // The id is fresh on each call, so two builds from the same inputs differ in id and therefore in
  // hash.
  ExportManifest manifest{
      .id = contracts::ExportId::new_id(),
      .case_id = case_record.id,
      .evidence_ids = std::move(evidence_ids),
      .sources = std::move(sources),
      .redaction_manifest = std::move(redactions),
      .case_sensitivity_at_export = case_record.sensitivity,
      .authorizing_decision = std::move(decision),
      .limitations = contracts::limitation_texts(),
      .created_at = created_at,
      .created_by = created_by,
      // Replaced below; the body never includes it.
      .manifest_hash = ContentHash::from_parts(keelstone::crypto::HashAlgorithm::kBlake3, {}),
  };
  // A failure in body_hash propagates, and no manifest is returned.
  KEELSTONE_TRY_ASSIGN(manifest.manifest_hash, body_hash(manifest));
  return manifest;
}

EngineResult<void> verify_manifest(const ExportManifest& manifest) {
  // Changing any field after the build, such as the limitations or the decision, changes the
  // recomputed hash and makes this check fail.
  KEELSTONE_TRY_ASSIGN(const ContentHash recomputed, body_hash(manifest));
  if (recomputed.ct_eq(manifest.manifest_hash)) return {};
  // A manifest names no item when it exported none; the error still needs one to name.
  return std::unexpected(EngineError::CustodyChainInvalid{
      manifest.evidence_ids.empty() ? contracts::EvidenceId::new_id() : manifest.evidence_ids[0],
      "export manifest hash does not match its contents"});
}

}  // namespace casewarden::engine
