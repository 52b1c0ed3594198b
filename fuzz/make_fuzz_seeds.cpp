// Writes the seed inputs of the fuzz targets into a directory: a workspace built the way the
// commands build one (cases, sources, evidence with custody logs, claims, a redaction overlay, an
// installed ruleset and an export), the ruleset file that was installed, and the export package
// that was made. Usage: make_fuzz_seeds <directory>; the directory must exist.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewarden/engine/claim.hpp"
#include "casewarden/engine/evidence.hpp"
#include "casewarden/engine/export.hpp"
#include "casewarden/engine/policy.hpp"
#include "casewarden/engine/source.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/input.hpp"
#include "keelstone/redaction/marker.hpp"

namespace {

namespace cc = casewarden::contracts;
namespace ce = casewarden::engine;
namespace kc = keelstone::contracts;
namespace store = casewardenctl::store;

// The one passphrase for the whole run: it creates the workspace, unlocks the signing key, seals
// every encrypted field and installs the ruleset, so all of these must see the same text.
constexpr std::string_view kPassphrase = "seed passphrase";

// Prints "make_fuzz_seeds: <what>: <why>" to standard error and exits with status 1; being
// noreturn lets take() fall through after calling it.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "make_fuzz_seeds: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  std::exit(1);
}

// Errors that convert to a string view are copied as they are; any other error type must offer
// message().
template <class E>
std::string describe(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(error);
  } else {
    return error.message();
  }
}

// Unwraps a result that has value_type, error() and a boolean test, exiting through fail() on
// error; when value_type is void nothing is returned, so the same helper wraps calls that only
// report success.
template <class R>
auto take(std::string_view what, R result) {
  if (!result) fail(what, describe(result.error()));
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*result);
}

// A view of the text's own bytes, not a copy: it is valid only while the string lives, such as
// content inside the evidence loop.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Binary mode keeps the bytes exactly as given and trunc replaces any earlier file; the stream is
// checked once, after the write, so an open failure is caught there too.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) fail(path.string(), "cannot be written");
}

// Three rules with fixed ids and texts, so every run writes the same ruleset; between them the
// optional fields appear both set and empty, and one description holds an em dash and double
// quotes that JSON has to carry.
cc::PolicyRuleset seed_ruleset() {
  using keelstone::policy::Decision;
  using keelstone::policy::PolicyActorType;
  return cc::PolicyRuleset{
      take("ruleset id", kc::PolicyId::parse("0b6f7c9e-1d2a-4c3b-8e5f-6a7b8c9d0e1f")),
      7,
      {{"allow-exports", "Exports up to high risk", cc::PolicyAction::kCreateExport,
        cc::Sensitivity::kLow, cc::Sensitivity::kHighRisk, PolicyActorType::kUser,
        Decision::kAllow},
       {"deny-reveal-legal-hold", std::nullopt, cc::PolicyAction::kRevealSourceIdentity,
        cc::Sensitivity::kLegalHold, std::nullopt, std::nullopt, Decision::kDeny},
       {"reveal-needs-approval", "Ask first \u2014 \"quoted\"",
        cc::PolicyAction::kRevealSourceIdentity, std::nullopt, cc::Sensitivity::kHighRisk,
        PolicyActorType::kAdministrator, Decision::kRequireApproval}}};
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output directory; the workspace goes into a "workspace" directory
  // under it.
  if (argc != 2) fail("usage", "make_fuzz_seeds <directory>");
  const std::filesystem::path out_dir = argv[1];
  const std::filesystem::path workspace_dir = out_dir / "workspace";

  // state refers into workspace, so every record pushed below lands in what save_workspace writes
  // at the end.
  auto workspace = take("workspace init", store::init_workspace(workspace_dir, kPassphrase));
  store::PersistedState& state = workspace.state;
  // The unlocked key signs the custody entries of import, verify and export.
  const auto key = take("signing key", store::unlock_signing_key(state, kPassphrase));
  const auto owner = state.owner_identity_id;
  // One fixed timestamp for every record, so the seeds come out the same on each run.
  const auto t0 = kc::Timestamp::from_unix_seconds(1'714'555'800);
  // Seals the text under the given purpose with the run's passphrase; a failure ends the program.
  auto seal = [&](std::string_view purpose, std::string_view text) {
    return take("seal", store::seal_field(state, kPassphrase, purpose, text));
  };

  // Two cases, one with a summary and a later lifecycle step.
  for (int i = 0; i < 2; ++i) {
    // The first case is confidential and the second under legal hold; titles such as Case "0"
    // carry quotes into the sealed text.
    auto c = cc::Case::create(state.tenant_id, state.workspace_id,
                              seal(store::kPurposeCaseTitle, "Case \"" + std::to_string(i) + "\""),
                              i == 0 ? cc::Sensitivity::kConfidential : cc::Sensitivity::kLegalHold,
                              owner, keelstone::retention::RetentionClass::kOperational, t0);
    if (i == 0)
      c.summary_encrypted = seal(store::kPurposeCaseSummary, "Zusammenfassung \u00fc\t\u6771");
    state.cases.push_back(std::move(c));
  }
  // This reference stays valid only because nothing is added to state.cases after this point.
  const cc::Case& first_case = state.cases[0];

  std::set<cc::SourceId> source_ids;
  // The first source is human with a sealed identity and a non-ASCII label; the second is a
  // website with no identity.
  for (int i = 0; i < 2; ++i) {
    std::optional<keelstone::crypto::EncryptedEnvelope> identity;
    if (i == 0) identity = seal(store::kPurposeSourceIdentity, "Jane Q. Informant");
    auto label =
        take("label", cc::SourceLabel::try_from(i == 0 ? "HUMINT-\u00c5-1" : "OSINT feed"));
    auto s = ce::register_source(
        first_case.id, std::move(label), i == 0 ? cc::SourceType::kHuman : cc::SourceType::kWebsite,
        std::move(identity), cc::ReliabilityRating::kUsuallyReliable, cc::RiskLevel::kHigh, t0);
    source_ids.insert(s.id);
    state.sources.push_back(std::move(s));
  }

  std::set<cc::EvidenceId> evidence_ids;
  std::vector<cc::EvidenceId> exported;
  // Each item is verified against the same bytes right after import, then its log is stored under
  // its id and the item joins both the id set and the export list.
  for (int i = 0; i < 2; ++i) {
    const std::string content = "evidence bytes " + std::to_string(i);
    auto imported = take(
        "import",
        ce::import_evidence(
            first_case.id, bytes_of(content), cc::EvidenceType::kDocument, kc::ObjectId::new_id(),
            seal(store::kPurposeEvidenceTitle, "Scan " + std::to_string(i)), std::nullopt,
            state.sources[0].id, owner, keelstone::retention::RetentionClass::kSecurity, t0, key));
    take("verify",
         ce::verify_evidence(imported.item, bytes_of(content), owner, t0, key, imported.log));
    evidence_ids.insert(imported.item.id);
    exported.push_back(imported.item.id);
    state.custody_logs.emplace(imported.item.id, std::move(imported.log));
    state.evidence.push_back(std::move(imported.item));
  }

  // One marker with every optional field set and one with none; only the first evidence item gets
  // this overlay.
  keelstone::redaction::RedactionMarkers markers;
  markers.push(
      {"title", keelstone::redaction::RedactionReason::kPersonalData, std::nullopt, t0, owner});
  markers.push({"body.page[2]", keelstone::redaction::RedactionReason::kLocation, std::nullopt,
                std::nullopt, std::nullopt});
  state.redaction_overlays.emplace(exported[0], markers);

  // The claim refers to the first item, the second item and the second source, and is given the
  // full sets of known evidence and source ids.
  state.claims.push_back(take(
      "claim",
      ce::create_claim(first_case.id, seal(store::kPurposeClaimStatement, "It happened"),
                       cc::ClaimType::kObservation, cc::Confidence::kHigh, {exported[0]},
                       {exported[1]}, {state.sources[1].id}, evidence_ids, source_ids, owner, t0)));

  // The ruleset is written out before it is installed, so the file holds exactly the installed
  // rules.
  const cc::PolicyRuleset ruleset = seed_ruleset();
  write_file(out_dir / "ruleset.json",
             keelstone::json::to_json(ruleset, keelstone::json::Style::kPretty));
  take("install", store::install_ruleset(state, kPassphrase, ruleset));

  // The request asks to create an export of the first case, with the owner in redacted form as the
  // actor.
  auto input = keelstone::policy::PolicyInput::create(
      state.tenant_id, state.workspace_id, take("slug", kc::Slug::try_from("casewarden")), "export",
      first_case.id.to_string(), keelstone::policy::PolicyActorType::kUser, owner.redacted(),
      "export.create", t0);
  auto decision = take("evaluate", ce::evaluate(ruleset, input, cc::PolicyAction::kCreateExport,
                                                first_case.sensitivity, t0));
  // Every exported item gets an entry, empty when it has no overlay, so the second item appears
  // with no markers.
  cc::RedactionManifest redactions;
  for (const auto& id : exported) {
    auto found = state.redaction_overlays.find(id);
    redactions.emplace(id, found == state.redaction_overlays.end()
                               ? keelstone::redaction::RedactionMarkers{}
                               : found->second);
  }
  std::vector<cc::SourceLabel> labels;
  for (const auto& s : state.sources) labels.push_back(s.source_label);
  auto manifest = take("export", ce::build_export_manifest(first_case, exported, std::move(labels),
                                                           std::move(redactions),
                                                           std::move(decision), true, owner, t0));
  // Checking here means the export.json seed is one that passes verification.
  take("verify manifest", ce::verify_manifest(manifest));
  // operator[] would create an empty log for an unknown id, but every exported id had its log
  // stored during import.
  for (const auto& id : exported) {
    keelstone::audit::Actor actor{keelstone::audit::ActorType::kUser, owner.redacted(),
                                  std::nullopt};
    take("custody",
         state.custody_logs[id].append(id, cc::CustodyAction::kExported, std::move(actor),
                                       keelstone::audit::AuditResult::kSuccess, t0, key));
  }
  write_file(out_dir / "export.json",
             keelstone::json::to_json(manifest, keelstone::json::Style::kPretty));
  state.exports.push_back(std::move(manifest));

  // The saved state file is copied out as workspace.json, replacing any earlier copy.
  take("save", store::save_workspace(workspace));
  std::filesystem::copy_file(workspace.state_path, out_dir / "workspace.json",
                             std::filesystem::copy_options::overwrite_existing);
  return 0;
}
