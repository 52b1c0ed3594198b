// The export commands: create and verify.

#include <dirent.h>
#include <sys/stat.h>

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

// What two paths to one file share, whatever their text: a bind mount of the workspace
// directory, or a name that differs only in case on a file system that ignores case, reaches the
// same device and inode.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  nlink_t links;
  bool regular;
  bool special;  // neither a regular file nor a directory
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
  }
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_nlink, S_ISREG(st.st_mode),
                      !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)};
}

// Whether `file` is one of the files in `dir` (a hard link to it elsewhere included): the names
// are read as they come, and only the inode numbers compared.
bool is_file_in(const FileIdentity& file, const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    if (entry->d_ino != file.inode) continue;
    const auto named = identity_of(dir / entry->d_name);
    if (named && *named == file) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Whether the directory `dir`, or one above it, is `objects`.
bool is_below(const fs::path& dir, const FileIdentity& objects) {
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    if (identity_of(at) == objects) return true;
    if (at == at.root_path()) break;
  }
  return false;
}

// The package must never land on the workspace's own files: it is moved into place after the
// save, and would replace the state just saved or an evidence file it names. Compared by path
// (links and ".." resolved) and by identity, so that a second path to the same files is refused
// as well: the state file, the lock file, every evidence file, and any name in objects/.
CliResult<void> check_out_path(const fs::path& out, const fs::path& dir,
                               const store::Workspace& workspace) {
  const auto refused = [&] {
    return std::unexpected(CliError::message_error(
        "refusing to write the export over the workspace's own file " + path_text(out)));
  };
  const auto existing = identity_of(out);
  // A FIFO or a device (/dev/stdout, a pipe behind /proc/self/fd/N) is written into, never
  // replaced, and the workspace keeps none: only what a write into it would refuse remains.
  if (existing && existing->special) {
    if (auto writable = store::check_replaceable(out); !writable) {
      return std::unexpected(CliError::io(writable.error()));
    }
    return {};
  }
  KEELSTONE_TRY_ASSIGN(const fs::path target, resolved(out));
  KEELSTONE_TRY_ASSIGN(const fs::path state_file, resolved(workspace.state_path));
  KEELSTONE_TRY_ASSIGN(const fs::path lock_file, resolved(dir / store::kLockFileName));
  KEELSTONE_TRY_ASSIGN(const fs::path objects, resolved(workspace.objects_dir));
  if (target == state_file || target == lock_file || within(target, objects)) return refused();

  const auto objects_identity = identity_of(workspace.objects_dir);
  if (existing) {
    if (existing == identity_of(workspace.state_path) ||
        existing == identity_of(dir / store::kLockFileName)) {
      return refused();
    }
    // An evidence file with a second name outside objects/ has more than one link.
    if (objects_identity && existing->regular && existing->links > 1 &&
        existing->device == objects_identity->device &&
        is_file_in(*existing, workspace.objects_dir)) {
      return refused();
    }
  }
  if (objects_identity) {
    auto lands_in = store::write_target(out);
    if (!lands_in) return std::unexpected(CliError::io(lands_in.error()));
    KEELSTONE_TRY_ASSIGN(const fs::path parent, resolved(fs::path(*lands_in).parent_path()));
    if (is_below(parent, *objects_identity)) return refused();
  }
  // A package that could not be put in place would leave an export recorded without its file:
  // a target the user protected, or one that a rename cannot replace, is refused now, before
  // any work.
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

// What the error line of a failure after the save says of the package: the export is recorded
// by then, and the package must not be lost with the failure.
std::string kept_package(store::PendingWrite& package) {
  fs::path kept = package.keep();
  if (!kept.empty()) return "its package is at " + path_text(kept);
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
    return std::unexpected(CliError::io(flushed.error())
                               .with_note("the export is recorded; its package is at " +
                                          path_text(out) +
                                          " but could not be flushed to stable storage"));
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
  // For the same reason the package is only staged here, on stable storage beside --out (or,
  // for a FIFO or a device, the file is opened): it is put in place once the state that records
  // it is saved, and removed if that save fails.
  auto staged = store::PendingWrite::prepare(cmd.out, std::as_bytes(std::span(package)), ctx.fs());
  if (!staged) return std::unexpected(CliError::io(staged.error()));

  const keelstone::audit::Actor actor{keelstone::audit::ActorType::kUser,
                                      state.owner_identity_id.redacted(), std::nullopt};
  KEELSTONE_TRY(record_exported(state, cmd.evidence_ids, actor, key));

  KEELSTONE_TRY(ctx.print("export written to " + path_text(cmd.out) +
                          " manifest_hash=" + manifest->manifest_hash.to_string() + "\n"));
  auto package_file = std::make_shared<store::PendingWrite>(std::move(*staged));
  ctx.after_save({
      .commit = [package_file, out = cmd.out]() -> CliResult<void> {
        return put_in_place(*package_file, out);
      },
      .keep = [package_file]() -> std::string { return kept_package(*package_file); },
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
