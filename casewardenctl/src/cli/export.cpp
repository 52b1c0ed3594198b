// The export commands: create and verify.

#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/export.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewarden/engine/evidence.hpp"
#include "casewarden/engine/export.hpp"
#include "casewardenctl/cli/gate.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/json.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;
namespace fs = std::filesystem;

namespace {

// The labels of every source of the case, in stored order, revoked ones and repeats included.
std::vector<cc::SourceLabel> case_source_labels(const std::vector<cc::Source>& sources,
                                                const cc::CaseId& case_id) {
  std::vector<cc::SourceLabel> labels;
  for (const cc::Source& source : sources) {
    if (source.case_id == case_id) labels.push_back(source.source_label);
  }
  return labels;
}

// Every id must name an evidence item of the case: the case's decision authorises its own
// evidence only, and a custody event must never be recorded for an item the export does not
// cover. A repeated id of the case is allowed.
CliResult<void> check_evidence_of_case(const store::PersistedState& state,
                                       const std::vector<cc::EvidenceId>& ids,
                                       const cc::CaseId& case_id) {
  for (const cc::EvidenceId& id : ids) {
    bool found = false;
    for (const cc::EvidenceItem& item : state.evidence) {
      if (item.id == id && item.case_id == case_id) {
        found = true;
        break;
      }
    }
    if (!found) {
      return std::unexpected(CliError::message_error(
          "evidence " + id.to_string() + " is not part of case " + case_id.to_string()));
    }
  }
  return {};
}

CliResult<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::unexpected(CliError::io(ec));
  return out;
}

// Whether `path` is `dir` or lies below it (both resolved).
bool within(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The package must never land on the workspace's own files: a later failure would leave the
// workspace destroyed. Links and ".." are resolved before comparing.
CliResult<void> check_out_path(const fs::path& out, const fs::path& dir,
                               const store::Workspace& workspace) {
  KEELSTONE_TRY_ASSIGN(const fs::path target, resolved(out));
  KEELSTONE_TRY_ASSIGN(const fs::path state_file, resolved(workspace.state_path));
  KEELSTONE_TRY_ASSIGN(const fs::path lock_file, resolved(dir / store::kLockFileName));
  KEELSTONE_TRY_ASSIGN(const fs::path objects, resolved(workspace.objects_dir));
  if (target == state_file || target == lock_file || within(target, objects)) {
    return std::unexpected(CliError::message_error(
        "refusing to write the export over the workspace's own file " + path_text(out)));
  }
  // A package that could not be put in place would leave an export recorded without its file;
  // a target the user protected is refused now, before any work.
  if (auto replaceable = store::check_replaceable(out); !replaceable) {
    return std::unexpected(CliError::io(replaceable.error()));
  }
  return {};
}

// Records one "evidence.exported" event per id, in order, each log appended where it is kept: a
// copy per id would make a long list of repeats cost the square of its length. Should an append
// fail, every log is put back as it was and an entry made here is removed.
CliResult<void> record_exported(store::PersistedState& state,
                                const std::vector<cc::EvidenceId>& ids,
                                const keelstone::audit::Actor& actor,
                                const keelstone::crypto::SigningKey& key) {
  struct Before {
    std::size_t events;
    bool added;
  };
  std::map<cc::EvidenceId, Before> before;
  for (const cc::EvidenceId& id : ids) {
    const auto [log, added] = state.custody_logs.try_emplace(id);
    before.try_emplace(id, Before{log->second.size(), added});
    auto appended = log->second.append(id, cc::CustodyAction::kExported, actor,
                                       keelstone::audit::AuditResult::kSuccess,
                                       keelstone::contracts::Timestamp::now(), key);
    if (appended) continue;
    for (const auto& [touched, was] : before) {
      const auto entry = state.custody_logs.find(touched);
      if (was.added) {
        state.custody_logs.erase(entry);
      } else if (entry->second.size() != was.events) {
        const auto& events = entry->second.events();
        entry->second = casewarden::engine::CustodyLog(
            {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(was.events)});
      }
    }
    return std::unexpected(CliError(std::move(appended).error()));
  }
  return {};
}

}  // namespace

CliResult<void> run(const ExportCreate& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY_ASSIGN(cc::Case * found, find_case(state, cmd.case_id));
  const cc::Case case_record = *found;
  KEELSTONE_TRY(check_evidence_of_case(state, cmd.evidence_ids, case_record.id));
  KEELSTONE_TRY(check_out_path(cmd.out, ctx.dir(), ctx.workspace()));

  std::vector<cc::SourceLabel> labels = case_source_labels(state.sources, case_record.id);
  cc::RedactionManifest redactions;
  for (const cc::EvidenceId& id : cmd.evidence_ids) {
    const auto overlay = state.redaction_overlays.find(id);
    redactions.insert_or_assign(id, overlay == state.redaction_overlays.end()
                                        ? keelstone::redaction::RedactionMarkers{}
                                        : overlay->second);
  }

  KEELSTONE_TRY_ASSIGN(
      auto decision,
      authorise_by_policy(ctx, state, ctx.passphrase(), cc::PolicyAction::kCreateExport, "export",
                          case_record.id.to_string(), case_record.sensitivity));
  const auto now = keelstone::contracts::Timestamp::now();
  auto manifest = casewarden::engine::build_export_manifest(
      case_record, cmd.evidence_ids, std::move(labels), std::move(redactions), std::move(decision),
      cmd.preview_confirmed, state.owner_identity_id, now);
  if (!manifest) return std::unexpected(CliError(std::move(manifest).error()));

  // The key is unlocked before anything is written: a package on disk without its custody
  // events and its manifest in the workspace would be a hole in the chain of custody.
  KEELSTONE_TRY_ASSIGN(const auto key, store::unlock_signing_key(state, ctx.passphrase()));
  const std::string package = keelstone::json::to_json(*manifest, keelstone::json::Style::kPretty);
  // For the same reason the package is only staged here, on stable storage beside --out: it is
  // moved into place once the state that records it is saved, and removed if that save fails.
  // A move that fails after the save leaves the export recorded without its file, never a
  // package that nothing records.
  auto staged = store::PendingWrite::prepare(cmd.out, std::as_bytes(std::span(package)));
  if (!staged) return std::unexpected(CliError::io(staged.error()));

  const keelstone::audit::Actor actor{keelstone::audit::ActorType::kUser,
                                      state.owner_identity_id.redacted(), std::nullopt};
  KEELSTONE_TRY(record_exported(state, cmd.evidence_ids, actor, key));

  KEELSTONE_TRY(ctx.print("export written to " + path_text(cmd.out) +
                          " manifest_hash=" + manifest->manifest_hash.to_string() + "\n"));
  ctx.after_save([package_file = std::move(*staged)]() mutable -> CliResult<void> {
    if (auto placed = package_file.commit(); !placed) {
      return std::unexpected(CliError::io(placed.error()));
    }
    return {};
  });
  state.exports.push_back(std::move(*manifest));
  return {};
}

CliResult<void> run(const ExportVerify& cmd, Context& ctx) {
  auto text = store::read_file(cmd.file);
  if (!text) return std::unexpected(CliError::io(text.error()));
  auto manifest = keelstone::json::from_json<cc::ExportManifest>(*text);
  if (!manifest) return std::unexpected(CliError(std::move(manifest).error()));
  if (auto verified = casewarden::engine::verify_manifest(*manifest); !verified) {
    return std::unexpected(CliError(std::move(verified).error()));
  }
  return ctx.print("export " + manifest->id.to_string() +
                   " verifies: manifest_hash=" + manifest->manifest_hash.to_string() + "\n");
}

}  // namespace casewardenctl::cli
