#pragma once

// The workspace directory: its state file `workspace.json`, the directory `objects/` of evidence
// files, the lock that orders the runs which change it, and the record of evidence files being
// placed (`workspace.pending`).
//
// A command that changes the workspace opens it with load_workspace_for_update (or creates it
// with init_workspace), which takes the workspace lock first and keeps it in the returned
// Workspace; it works on `state` in memory, saves it with save_workspace, and releases the lock
// by dropping the Workspace. Two such runs therefore follow one another instead of the later one
// overwriting the earlier one's changes. A command that only reads uses load_workspace and takes
// no lock: saves replace the file atomically, so a reader always sees one whole state.
//
// The directory, `objects/` and the state file are looked up once, when the workspace is opened;
// every later read and write goes through the descriptors held in the Workspace, so that a link
// planted or a directory swapped while a command runs cannot redirect a save.
//
// Under the lock, load_workspace_for_update and init_workspace remove what a run killed before
// its commit point left behind (regular files only, never following a link, never looking into
// a subdirectory; a file that cannot be removed stays, without an error):
//   - the temporary files of an interrupted write, by the exact names this program gives them
//     (".<name>.tmp-" and 16 lower-case hex digits): of "workspace.json" and "workspace.pending"
//     in the directory, of "staged" and of an evidence file in objects/;
//   - for load_workspace_for_update, the evidence files that this workspace's pending record
//     names and the state just read does not: an import records its evidence file there before
//     it places it, and removes the record once the state naming it is saved, so a run killed in
//     between leaves such a file. The record names the workspace it belongs to, and only a
//     record naming the workspace just read is acted on (and then removed): one naming another
//     workspace (whose state was moved away, say), one written by an earlier build (which names
//     none), and any file of that name that is not such a record are left as they are. An
//     evidence file that no such record names is never removed, whoever put it there (a file
//     kept by init_workspace, another workspace sharing objects/, a copy made by hand), and
//     nothing is removed on the strength of a state that could not be read, nor by
//     load_workspace. init_workspace removes no evidence file and no pending record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/claim.hpp"
#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/export.hpp"
#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/evidence.hpp"
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/target.hpp"
#include "casewardenctl/store/write.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/signed_envelope.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/redaction/marker.hpp"

namespace casewardenctl::store {

inline constexpr std::string_view kStateFileName = "workspace.json";
inline constexpr std::string_view kObjectsDirName = "objects";
inline constexpr std::string_view kLockFileName = "workspace.lock";
// Views of literals, so `.data()` is a C string: removing the record allocates nothing.
inline constexpr std::string_view kPendingFileName = "workspace.pending";
// The first line of a pending record names its workspace: this text, then the workspace id.
inline constexpr std::string_view kPendingWorkspacePrefix = "workspace ";
// The description inside the Json error of a save refused for a text that is not UTF-8.
inline constexpr std::string_view kNotUtf8Message = "the state holds text that is not valid UTF-8";
// The start of the description inside the Json error of a save refused for a value whose
// written text would not read back; the value's own reason follows ("a timestamp before the
// year 0000 (-0001-12-31T23:30:00Z), which has no RFC 3339 form").
inline constexpr std::string_view kUnreadableStatePrefix = "the state holds ";
// Length of the salt drawn for a new workspace. A loaded salt may have any length.
inline constexpr std::size_t kNewSaltSize = 16;

// A byte string whose JSON form is one string of two hex digits per byte, written in lower case.
// Reading takes the string two bytes at a time from its start, each pair read as a base-16
// number the way an integer parser does (digits of either case, or "+" and one digit); an empty
// string is an empty byte string. A bad pair fails the read with "cannot parse integer from
// empty string" when the string ends after its first character or the pair ends inside a
// multi-byte character, and with "invalid digit found in string" otherwise.
struct HexBytes {
  std::vector<std::uint8_t> bytes;

  // NOLINTNEXTLINE(google-explicit-constructor): usable wherever a byte span is taken.
  operator std::span<const std::uint8_t>() const { return bytes; }

  friend bool operator==(const HexBytes&, const HexBytes&) = default;
};

[[nodiscard]] keelstone::json::Result<HexBytes> json_read(keelstone::json::Input& in,
                                                          keelstone::json::As<HexBytes>);
void json_write(keelstone::json::Sink& out, const HexBytes& hex);

// The installed policy ruleset, signed with the ruleset key of the workspace.
using SignedRuleset = keelstone::crypto::SignedEnvelope<casewarden::contracts::PolicyRuleset>;

// The whole state of a workspace, as kept in `workspace.json`.
//
// Written with all thirteen members in declaration order, `policy_ruleset` as null when absent,
// the maps in ascending order of their evidence ids. Read from an object (members in any order,
// undeclared ones skipped and so dropped by the next save; missing lists and maps empty, a
// missing or null `policy_ruleset` absent; null refused everywhere else) or from an array of
// five to thirteen values in declaration order, the missing trailing ones taking their defaults.
struct PersistedState {
  keelstone::contracts::TenantId tenant_id;
  keelstone::contracts::WorkspaceId workspace_id;
  keelstone::contracts::IdentityId owner_identity_id;
  // Argon2id salt of the passphrase root key; 16 bytes in a new workspace, never changed.
  HexBytes kdf_salt;
  // The workspace signing key's 32-byte secret, sealed under the passphrase; never changed.
  keelstone::crypto::EncryptedEnvelope signing_key_sealed;
  // The lists keep insertion order.
  std::vector<casewarden::contracts::Case> cases;
  std::vector<casewarden::contracts::Source> sources;
  std::vector<casewarden::contracts::EvidenceItem> evidence;
  std::map<casewarden::contracts::EvidenceId, casewarden::engine::CustodyLog> custody_logs;
  std::vector<casewarden::contracts::Claim> claims;
  std::vector<casewarden::contracts::ExportManifest> exports;
  std::map<casewarden::contracts::EvidenceId, keelstone::redaction::RedactionMarkers>
      redaction_overlays;
  std::optional<SignedRuleset> policy_ruleset;

  static constexpr std::string_view kJsonName = "PersistedState";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{
        json::required("tenant_id", &PersistedState::tenant_id),
        json::required("workspace_id", &PersistedState::workspace_id),
        json::required("owner_identity_id", &PersistedState::owner_identity_id),
        json::required("kdf_salt", &PersistedState::kdf_salt),
        json::required("signing_key_sealed", &PersistedState::signing_key_sealed),
        json::defaulted_written("cases", &PersistedState::cases),
        json::defaulted_written("sources", &PersistedState::sources),
        json::defaulted_written("evidence", &PersistedState::evidence),
        json::defaulted_written("custody_logs", &PersistedState::custody_logs),
        json::defaulted_written("claims", &PersistedState::claims),
        json::defaulted_written("exports", &PersistedState::exports),
        json::defaulted_written("redaction_overlays", &PersistedState::redaction_overlays),
        json::nullable("policy_ruleset", &PersistedState::policy_ruleset)};
  }
};

// The exclusive advisory lock of one workspace directory: flock(2) on the directory itself, held
// open, and on `workspace.lock` in it, which is created when missing (permission bits 0666 less
// the umask) and never deleted. The directory cannot be deleted while it holds a workspace, so a
// lock file removed or replaced while a command runs (as one removes a stale lock) cannot let a
// second command in; the lock file is still taken first, for earlier builds that lock only it.
// Held until the object is dropped; the operating system also releases it when the process ends,
// however it ends. Locks are per open file, so one process must not acquire the same workspace's
// lock twice (the second call would wait for ever).
class WorkspaceLock {
 public:
  // Waits until no other holder has the lock, then takes it. Fails with Io when the lock file
  // cannot be opened or created (the directory is not writable) or either cannot be locked.
  [[nodiscard]] static CliResult<WorkspaceLock> acquire(const UniqueFd& dir);

  WorkspaceLock(WorkspaceLock&& other) noexcept = default;
  WorkspaceLock& operator=(WorkspaceLock&& other) noexcept = default;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock() = default;

 private:
  WorkspaceLock() = default;

  UniqueFd file_;
  UniqueFd dir_;
};

// An opened workspace, owned by the command runner for the life of one command.
struct Workspace {
  PersistedState state;
  // The directory joined with "workspace.json", as the user wrote the directory (for messages).
  std::filesystem::path state_path;
  // The directory joined with "objects" (for messages); opening a workspace does not check that
  // it exists.
  std::filesystem::path objects_dir;
  // Held by a workspace opened for a change (init_workspace, load_workspace_for_update) until
  // it is dropped; empty for one opened for reading.
  std::optional<WorkspaceLock> lock{};
  // The workspace directory, held open since it was opened.
  UniqueFd dir{};
  // objects/, held open since the workspace was opened; empty when it could not be opened, with
  // the reason in `objects_error`.
  UniqueFd objects{};
  std::error_code objects_error{};
  // Where the state file is saved: the entry found when the workspace was opened.
  WriteTarget state_target{};
  // The evidence files (ids) this command has recorded as being placed (record_pending), and
  // the record file it wrote, which alone clear_pending removes.
  std::vector<casewarden::contracts::EvidenceId> pending{};
  struct stat pending_status {};
  // The workspace's own files that opening it for a change removed: the temporary files of
  // killed runs, this workspace's pending record (as it was when read, removed or not) and the
  // evidence files it named. A descriptor the command was handed may still be open on one of
  // them, and is then open on one of the workspace's own files (same_file tells).
  std::vector<struct stat> removed_files{};
};

// Creates a new workspace in `dir` (made with its missing parents when needed, each flushed
// into its parent unless that parent cannot be opened for reading) and writes it: a new 16-byte
// salt, a new signing key sealed under `passphrase`, three new random ids, and empty lists and
// maps. The directories above `dir` are only passed through, so searching them is all it needs.
// The returned workspace holds the lock. Errors:
//   - Message "a workspace already exists at <dir>/workspace.json; nothing was changed" when the
//     status of that path can be read (any kind of file, a directory too; links are followed);
//     checked before anything is made and again under the lock, so that of two concurrent
//     creations only one succeeds; the file is finally moved into place without replacing one
//     that appeared meanwhile, with the same refusal. A dangling link of that name is no
//     workspace: the kernel creates the file it names, and the state is written there, so that
//     the workspace opens and saves through the link;
//   - the refusal of check_pending_replaceable when `dir` holds a `workspace.pending` that is not
//     a pending record of this program's, before anything is made;
//   - Io when the status of that path cannot be read for any reason but its absence, before
//     anything is made;
//   - Io when `dir`, its "objects" directory or the lock file cannot be created or flushed;
//   - the errors of sealing the signing key (Message for a failed key derivation, Engine, Core);
//   - the errors of save_workspace; a failure to flush the directory once the file is in place
//     says so (kNotFlushedNote), since the workspace then exists.
// Directories created before a failure stay; `workspace.json` is either written whole or absent
// (through a dangling link, the file the kernel created for it stays, empty, after a failed
// write). Once it is written (and only then), the temporary files described at the top are
// removed; evidence files already in `dir`/objects stay, since they may be all that is left to
// recover a lost state from, and so does a pending record found there, which names another
// workspace or none.
[[nodiscard]] CliResult<Workspace> init_workspace(const std::filesystem::path& dir,
                                                  std::string_view passphrase,
                                                  FileSystem& fs = system_file_system());

// Opens the workspace in `dir` for reading; takes no lock. Errors:
//   - Message "no workspace at <dir>/workspace.json — run `workspace init` first" when that file
//     does not exist;
//   - Io for any other failure to read it (permission, a directory in its place, ...);
//   - Json when its content is not a PersistedState; nothing is repaired or partly loaded.
[[nodiscard]] CliResult<Workspace> load_workspace(const std::filesystem::path& dir);

// Opens the workspace in `dir` for a change: waits for and takes the workspace lock, reads the
// state as load_workspace does, then, still under the lock, removes the leftovers described at
// the top: the temporary files whether or not the state was read, the evidence files that the
// pending record names and no item of the state names only when it was read whole (the record
// goes with them). The lock is kept in the returned workspace. Errors as load_workspace (the
// no-workspace message comes before any lock file is created), Io when the lock cannot be taken,
// and Io before anything else (no lock file made, nothing removed) when the save would be
// refused: `workspace.json` exists but this process may not write it (check_target, "Permission
// denied" for a file made read-only, "Operation not permitted" for an immutable one).
[[nodiscard]] CliResult<Workspace> load_workspace_for_update(const std::filesystem::path& dir);

// Writes `workspace.state` to `workspace.state_path` in the pretty JSON form (two-space indent,
// no newline after the final brace), replacing the file atomically (write_file_atomically): on
// any failure the previous file is left as it was. Errors, before the file is touched, for a
// state whose file could not be read back: Json with kUnreadableStatePrefix and the writer's
// reason when a value has no text the reader takes (a timestamp before the year 0000), Json
// with kNotUtf8Message when a text of the state is not valid UTF-8. Io with the failing call's
// error. Does not take the lock: the caller holds it when it opened the workspace for a change.
[[nodiscard]] CliResult<void> save_workspace(const Workspace& workspace,
                                             FileSystem& fs = system_file_system());

// save_workspace, for a caller that undoes work when the save fails: it must not remove what a
// state file already in place names. `state_replaced` is set to true the moment the new state
// file is renamed into place, before anything that can fail or throw, so that it tells the
// truth whatever happens next: an error returned then (the flush of the directory failed) or an
// exception thrown comes after the state is saved.
[[nodiscard]] CliResult<void> save_workspace_reporting(const Workspace& workspace,
                                                       bool& state_replaced,
                                                       FileSystem& fs = system_file_system());

// The pretty JSON text that save_workspace writes.
[[nodiscard]] std::string state_to_json(const PersistedState& state);

// The evidence file of `id`: objects_dir joined with object_name(id). Pure; for messages, since
// evidence files are reached through the held objects/ (objects_directory).
[[nodiscard]] std::filesystem::path object_path(const Workspace& workspace,
                                                const casewarden::contracts::EvidenceId& id);
// "<id as 36-character text>.bin", the name of an evidence file in objects/.
[[nodiscard]] std::string object_name(const casewarden::contracts::EvidenceId& id);

// The descriptor of objects/, or Io with the reason it could not be opened.
[[nodiscard]] CliResult<int> objects_directory(const Workspace& workspace);

// Refuses, with nothing changed, a workspace whose `workspace.pending` is not a pending record
// in this program's form (a file of the user's, a link, a directory, a FIFO, or one that cannot
// be read): the Message "<dir>/workspace.pending is not this program's record of an import in
// progress; move it elsewhere and try again; nothing was changed". A command that will write its
// record checks this before any work.
[[nodiscard]] CliResult<void> check_pending_replaceable(const Workspace& workspace);

// Adds `id` to this workspace's pending record and writes the record ("workspace <workspace id>"
// on the first line, then one evidence id a line), flushed to stable storage, before its
// evidence file is placed: should the command be killed before its save, the next command that
// changes this workspace removes that file. The record replaces only a record of this program's
// (of this workspace, of another, or of an earlier build): it is staged in the held workspace
// directory and renamed over the entry `workspace.pending` itself, so that a link appearing there
// is replaced, never written through. Errors: the refusal of check_pending_replaceable (also for
// anything but a regular file found at the name just before the write); Io. Precondition: the
// workspace is opened for a change.
[[nodiscard]] CliResult<void> record_pending(Workspace& workspace,
                                             const casewarden::contracts::EvidenceId& id,
                                             FileSystem& fs = system_file_system());
// Removes the pending record once the state naming its files is saved, or once they are removed
// again by a command that failed before its save: the record this command wrote, and nothing
// that has taken its name since. Never fails: a record left behind names only files the state
// records, or files that are gone, and the next command that changes the workspace drops it.
void clear_pending(Workspace& workspace);

}  // namespace casewardenctl::store
