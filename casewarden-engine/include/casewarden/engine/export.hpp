#pragma once

// Building and verifying export manifests.

#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/export.hpp"
#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/policy/decision.hpp"

namespace casewarden::engine {

// A new manifest of `case_record` (only its id and sensitivity are read) with a fresh ExportId,
// the four limitation texts and the hash of its body. The lists, the redaction map and the
// decision are taken over. Refusals, in this order:
//   `decision` is not allow (not_applicable included)    EngineError ExportNotAllowed
//   a marker anywhere in `redactions` and not
//   `redactions_confirmed` (empty lists do not count)    EngineError UnconfirmedRedactions
//   the body has no canonical form (a value whose text
//   would not read back: a timestamp before 0000)       EngineError Core
// Nothing else is checked: the evidence list may be empty, and whether the identifiers and the
// decision belong to this case is the caller's concern.
[[nodiscard]] EngineResult<contracts::ExportManifest> build_export_manifest(
    const contracts::Case& case_record, std::vector<contracts::EvidenceId> evidence_ids,
    std::vector<contracts::SourceLabel> sources, contracts::RedactionManifest redactions,
    keelstone::policy::PolicyDecision decision, bool redactions_confirmed,
    const keelstone::contracts::IdentityId& created_by,
    const keelstone::contracts::Timestamp& created_at);

// Recomputes the hash of the manifest's body and compares it with `manifest_hash` in constant
// time. A mismatch is EngineError CustodyChainInvalid with the reason "export manifest hash does
// not match its contents", naming the first exported evidence item, or a fresh random evidence
// identifier when there is none; a body without a canonical form is EngineError Core. Nothing
// else (decision, limitations, custody) is looked at.
[[nodiscard]] EngineResult<void> verify_manifest(const contracts::ExportManifest& manifest);

}  // namespace casewarden::engine
