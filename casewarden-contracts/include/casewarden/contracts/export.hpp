#pragma once

// The export manifest: the one record an export package holds, listing what left the workspace,
// under which decision and with which redactions, sealed by a hash over all of it. Building and
// verifying manifests is the engine's (engine/export.hpp).

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/contracts/source.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/decision.hpp"
#include "keelstone/redaction/marker.hpp"

namespace casewarden::contracts {

// The fixed statements every manifest carries, in this order.
inline constexpr std::array<std::string_view, 4> kLimitations = {
    "AI-generated content, if any, is labelled and is never itself evidence.",
    "Redactions are disclosed in redaction_manifest below; original evidence hashes are "
    "unaffected by redaction.",
    "Confidence and reliability labels reflect analyst judgement, not a computed or automated "
    "score.",
    "Human source identities are never included in this export, regardless of what was recorded "
    "internally.",
};

// kLimitations as owned texts, the form a manifest holds.
[[nodiscard]] std::vector<std::string> limitation_texts();

// The redaction markers that apply to each exported item, ordered by evidence identifier.
using RedactionManifest = std::map<EvidenceId, keelstone::redaction::RedactionMarkers>;

struct ExportManifest {
  ExportId id;
  CaseId case_id;
  std::vector<EvidenceId> evidence_ids;  // in the order given; duplicates kept
  std::vector<SourceLabel> sources;      // labels only, never identities
  RedactionManifest redaction_manifest;
  Sensitivity case_sensitivity_at_export;
  keelstone::policy::PolicyDecision authorizing_decision;
  std::vector<std::string> limitations;
  keelstone::contracts::Timestamp created_at;
  keelstone::contracts::IdentityId created_by;
  // BLAKE3 of the canonical JSON of the body: the ten fields above, under the same keys, every
  // key present (empty lists as [], an empty map as {}), nested records with their own omissions.
  keelstone::crypto::ContentHash manifest_hash;

  // Written with all eleven keys, none ever left out. Read from an object (a missing `sources`
  // is an empty list and a missing `redaction_manifest` an empty map; every other key is
  // required) or from an array of exactly eleven values. Source labels are checked as they are
  // read, and map keys must be evidence identifiers.
  static constexpr std::string_view kJsonName = "ExportManifest";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{
        json::required("id", &ExportManifest::id),
        json::required("case_id", &ExportManifest::case_id),
        json::required("evidence_ids", &ExportManifest::evidence_ids),
        json::defaulted_written("sources", &ExportManifest::sources),
        json::defaulted_written("redaction_manifest", &ExportManifest::redaction_manifest),
        json::required("case_sensitivity_at_export", &ExportManifest::case_sensitivity_at_export),
        json::required("authorizing_decision", &ExportManifest::authorizing_decision),
        json::required("limitations", &ExportManifest::limitations),
        json::required("created_at", &ExportManifest::created_at),
        json::required("created_by", &ExportManifest::created_by),
        json::required("manifest_hash", &ExportManifest::manifest_hash)};
  }
};

}  // namespace casewarden::contracts
