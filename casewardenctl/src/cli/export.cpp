// The export commands: create and verify.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/target.hpp"
#include "casewardenctl/store/temp_name.hpp"
#include "casewardenctl/store/write.hpp"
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

using store::same_file;

std::optional<struct stat> status_at(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, name.empty() ? AT_EMPTY_PATH : 0) != 0) {
    return std::nullopt;
  }
  return st;
}

// Whether `file` is one of the files in the directory `dir` (a hard link to it elsewhere
// included): the names are read as they come, and only the inode numbers compared.
bool is_file_in(const struct stat& file, int dir) {
  bool found = false;
  store::for_each_name(dir, [&](std::string_view name, ino_t inode) {
    if (inode != file.st_ino) return true;
    const auto named = status_at(dir, name);
    found = named && same_file(*named, file);
    return !found;
  });
  return found;
}

// Whether the directory `dir`, or one above it, is `objects`: walked up through "..", from the
// directory the lookup holds. The directories above are only passed through, so that one that
// may be searched but not listed does not end the walk early.
bool is_below(int dir, const struct stat& objects) {
  auto at = store::pass_through_directory(".", dir);
  // A path has at most PATH_MAX / 2 components.
  for (int depth = 0; at && depth < PATH_MAX / 2; ++depth) {
    const auto here = status_at(at->get(), "");
    if (!here) return false;
    if (same_file(*here, objects)) return true;
    auto up = store::pass_through_directory("..", at->get());
    if (!up) return false;
    const auto above = status_at(up->get(), "");
    if (!above || same_file(*above, *here)) return false;  // the root
    at = std::move(up);
  }
  return false;
}

// The package must never land on the workspace's own files: it is moved into place after the
// save, and would replace the state just saved or an evidence file it names. The target is
// looked up once and compared by identity, so that a second path to the same files is refused as
// well: the state file, the lock file, the pending record, every evidence file, any name in
// objects/, and a name in the workspace directory that the program clears as its own temporary
// file; the path's text is compared too (links and ".." resolved), which alone catches a name in
// an objects/ that is missing. Returns the target the package is then written to.
CliResult<store::WriteTarget> check_out_path(const fs::path& out, const fs::path& dir,
                                             const store::Workspace& workspace,
                                             store::FileSystem& file_system) {
  const auto refused = [&] {
    return std::unexpected(CliError::message_error(
        "refusing to write the export over the workspace's own file " + path_text(out)));
  };
  // By text: links and ".." resolved.
  const auto named_by_text = [&]() -> CliResult<bool> {
    KEELSTONE_TRY_ASSIGN(const fs::path resolved_out, resolved(out));
    KEELSTONE_TRY_ASSIGN(const fs::path state_file, resolved(workspace.state_path));
    KEELSTONE_TRY_ASSIGN(const fs::path lock_file, resolved(dir / store::kLockFileName));
    KEELSTONE_TRY_ASSIGN(const fs::path objects, resolved(workspace.objects_dir));
    return resolved_out == state_file || resolved_out == lock_file || within(resolved_out, objects);
  };
  auto found = store::look_up_target(out, AT_FDCWD, true, file_system);
  if (!found) {
    // objects/ itself, say, is a directory: the refusal says whose it is.
    KEELSTONE_TRY_ASSIGN(const bool own, named_by_text());
    if (own) return refused();
    return std::unexpected(CliError::io(found.error()));
  }
  store::WriteTarget& target = *found;
  using Kind = store::WriteTarget::Kind;
  const int ws_dir = workspace.dir.get();
  const auto objects = workspace.objects ? status_at(workspace.objects.get(), "") : std::nullopt;

  if (target.kind != Kind::kNew) {
    const struct stat& existing = target.status;
    for (const std::string_view own :
         {store::kStateFileName, store::kLockFileName, store::kPendingFileName}) {
      const auto named = status_at(ws_dir, own);
      if (named && same_file(*named, existing)) return refused();
    }
    // One that opening the workspace removed (the pending record of a killed import, say) is
    // reached by no name now, but a descriptor handed to the program may still be open on it.
    // Only a descriptor can be: a file reached by a name (the one made at a dangling link, say)
    // may have been given the number of a removed file, and is the user's.
    if (target.kind == Kind::kDescriptor) {
      for (const struct stat& removed : workspace.removed_files) {
        if (same_file(removed, existing)) return refused();
      }
    }
    // An evidence file with a second name outside objects/ has more than one link; one reached
    // through a descriptor may have any.
    if (objects && S_ISREG(existing.st_mode) && existing.st_dev == objects->st_dev &&
        (existing.st_nlink > 1 || target.kind == Kind::kDescriptor) &&
        is_file_in(existing, workspace.objects.get())) {
      return refused();
    }
  }
  if (target.kind == Kind::kNew || target.kind == Kind::kRegular) {
    if (objects && is_below(target.dir.get(), *objects)) return refused();
    // The names the workspace clears as its own leftovers, in its own directory.
    const auto held = status_at(target.dir.get(), "");
    const auto ws = status_at(ws_dir, "");
    if (held && ws && same_file(*held, *ws) &&
        (store::is_temp_name_of(target.name, store::kStateFileName) ||
         store::is_temp_name_of(target.name, store::kPendingFileName) ||
         target.name == store::kPendingFileName)) {
      return refused();
    }
    KEELSTONE_TRY_ASSIGN(const bool own, named_by_text());
    if (own) return refused();
  }
  // A package that could not be put in place would leave an export recorded without its file:
  // a target the user protected, or one that a rename cannot replace, is refused now, before
  // any work.
  if (auto replaceable = store::check_target(target, file_system); !replaceable) {
    return std::unexpected(CliError::io(replaceable.error()));
  }
  return std::move(target);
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

// What the error line of a failure after the save says of the package: the export is recorded
// by then, and the package must not be lost with the failure. Made before the save.
std::string kept_package(const store::PendingWrite& package) {
  if (!package.temp_path().empty()) return "its package is at " + path_text(package.temp_path());
  return "its package was not written to " + path_text(package.target());
}

// Moves the package into place after the save. A failure keeps the staged package where it is
// and names it, or says that a FIFO or device did not get it.
CliResult<void> put_in_place(store::PendingWrite& package, const fs::path& out) {
  auto placed = package.place();
  if (!placed) {
    if (package.writes_in_place()) {
      return std::unexpected(CliError::io(placed.error())
                                 .with_note("the export is recorded; its package could not be "
                                            "written to " +
                                            path_text(out)));
    }
    fs::path kept = package.keep();
    return std::unexpected(
        CliError::io(placed.error())
            .with_note("the export is recorded; its package is at " + path_text(kept)));
  }
  if (auto flushed = package.flush(); !flushed) {
    return std::unexpected(
        CliError::io(flushed.error())
            .with_note((package.writes_in_place() ? "the export is recorded; its package was "
                                                    "written to "
                                                  : "the export is recorded; its package is at ") +
                       path_text(out) + " but could not be flushed to stable storage"));
  }
  return {};
}

}  // namespace

CliResult<void> run(const ExportCreate& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY_ASSIGN(cc::Case * found, find_case(state, cmd.case_id));
  const cc::Case case_record = *found;
  KEELSTONE_TRY(check_evidence_of_case(state, cmd.evidence_ids, case_record.id));
  KEELSTONE_TRY_ASSIGN(store::WriteTarget out_target,
                       check_out_path(cmd.out, ctx.dir(), ctx.workspace(), ctx.fs()));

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
  // For the same reason the package is only staged here, on stable storage beside --out (or,
  // for a FIFO or a device, the file is opened): it is put in place once the state that records
  // it is saved, and removed if that save fails.
  auto staged = store::PendingWrite::prepare(std::move(out_target),
                                             std::as_bytes(std::span(package)), ctx.fs());
  if (!staged) return std::unexpected(CliError::io(staged.error()));

  const keelstone::audit::Actor actor{keelstone::audit::ActorType::kUser,
                                      state.owner_identity_id.redacted(), std::nullopt};
  KEELSTONE_TRY(record_exported(state, cmd.evidence_ids, actor, key));

  KEELSTONE_TRY(ctx.print("export written to " + path_text(cmd.out) +
                          " manifest_hash=" + manifest->manifest_hash.to_string() + "\n"));
  auto package_file = std::make_shared<store::PendingWrite>(std::move(*staged));
  // From the rename of the state file on, the package is never removed, whatever fails after.
  package_file->keep_once(ctx.commit_flag());
  std::string kept_note = kept_package(*package_file);
  ctx.after_save({
      .commit = [package_file, out = cmd.out]() -> CliResult<void> {
        return put_in_place(*package_file, out);
      },
      .kept_note = std::move(kept_note),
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
