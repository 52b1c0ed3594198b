#include "casewardenctl/store/workspace.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/target.hpp"
#include "casewardenctl/store/temp_name.hpp"
#include "casewardenctl/store/write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "hex_pair.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/utf8.hpp"

namespace casewardenctl::store {

namespace json = keelstone::json;

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Workspaces written by earlier builds were read by parsing each pair with a general integer
// parser, so that is the grammar accepted here, messages included: a "+" sign before a single
// digit passes, and a pair that cannot be cut out of the text reads as an empty number.
std::expected<std::uint8_t, std::string_view> parse_hex_pair(std::string_view text,
                                                             std::size_t at) {
  static constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  static constexpr std::string_view kInvalid = "invalid digit found in string";
  if (at + 2 > text.size()) return std::unexpected(kEmpty);
  if (at + 2 < text.size() && is_utf8_continuation(text[at + 2])) return std::unexpected(kEmpty);
  const auto value = detail::read_hex_pair(text[at], text[at + 1]);
  if (!value) return std::unexpected(kInvalid);
  return *value;
}

std::filesystem::path state_path_of(const std::filesystem::path& dir) {
  return dir / kStateFileName;
}

std::filesystem::path objects_dir_of(const std::filesystem::path& dir) {
  return dir / kObjectsDirName;
}

CliError already_exists(const std::filesystem::path& state_path) {
  return CliError::message_error("a workspace already exists at " + state_path.string() +
                                 "; nothing was changed");
}

CliError no_workspace(const std::filesystem::path& state_path) {
  return CliError::message_error("no workspace at " + state_path.string() +
                                 " — run `workspace init` first");
}

// Only a file that does not exist counts as absent: its status, links followed, reads ENOENT
// (a dangling link is no workspace, and the new state is written through it). Any other failure
// to read the status (an I/O error, a stale network mount) may hide a workspace, which a new one
// must never replace.
CliResult<bool> state_file_exists(int dir) {
  struct stat st {};
  const std::string name(kStateFileName);
  if (::fstatat(dir, name.c_str(), &st, 0) == 0) return true;
  if (errno != ENOENT) return std::unexpected(CliError::io_errno(errno));
  return false;
}

// Flushes into `parent` (a directory passed through) the directory just made in it, so that a
// new workspace directory, or its objects/, does not vanish at a power cut after its creation
// was reported. A directory is flushed through a descriptor open for reading, and a parent that
// this process may write but not read (mode 733, say) gives none: the kernel offers no other way
// to flush it, so the entry is left to the file system's own writeback.
CliResult<void> flush_made_into(int parent, FileSystem& fs) {
  auto readable = open_directory(".", parent);
  if (!readable) {
    if (readable.error() == std::errc::permission_denied ||
        readable.error() == std::errc::operation_not_permitted) {
      return {};
    }
    return std::unexpected(CliError::io(readable.error()));
  }
  if (auto flushed = fs.sync_directory(readable->get()); !flushed) {
    return std::unexpected(CliError::io(flushed.error()));
  }
  return {};
}

// Opens `dir` (relative to the directory `at`), making it and its missing parents first
// (permission bits 0777 less the umask), each flushed into its parent before the next step.
// Every step is taken relative to the directory held before it, so the kernel looks each name
// up once; the directories on the way are only passed through (O_PATH), so that, as for every
// other command, searching them is all the user needs: a shared tree whose members may not list
// one another's directories (mode 711) is no obstacle. Only `dir` itself is opened for reading.
CliResult<UniqueFd> make_directories(const std::filesystem::path& dir, FileSystem& fs,
                                     int at_dir = AT_FDCWD) {
  auto held = pass_through_directory(dir.is_absolute() ? "/" : ".", at_dir);
  if (!held) return std::unexpected(CliError::io(held.error()));
  UniqueFd at = std::move(*held);
  for (const std::filesystem::path& part : dir.relative_path()) {
    if (part.empty()) continue;  // a trailing "/"
    const bool made = ::mkdirat(at.get(), part.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return std::unexpected(CliError::io_errno(errno));
    auto next = pass_through_directory(part, at.get());
    if (!next) return std::unexpected(CliError::io(next.error()));
    if (made) KEELSTONE_TRY(flush_made_into(at.get(), fs));
    at = std::move(*next);
  }
  auto opened = open_directory(".", at.get());
  if (!opened) return std::unexpected(CliError::io(opened.error()));
  return std::move(*opened);
}

// The id `text` spells exactly as this program writes ids (36 characters, hyphenated, lower
// case). The id reader also takes other spellings, which this program never writes.
template <class Id>
std::optional<Id> exact_id(std::string_view text) {
  auto id = Id::parse(text);
  if (!id || id->to_string() != text) return std::nullopt;
  return *id;
}

// The evidence id in the name of an evidence file: exactly "<id>.bin", the id spelled as
// object_name spells it; other spellings name files this program never writes, which are not
// evidence files.
std::optional<casewarden::contracts::EvidenceId> evidence_file_id(std::string_view name) {
  static constexpr std::string_view kSuffix = ".bin";
  static constexpr std::size_t kIdLength = 36;
  if (name.size() != kIdLength + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  return exact_id<casewarden::contracts::EvidenceId>(name.substr(0, kIdLength));
}

// Removes the entry `name` of `dir` when it is a regular file: a link is never followed and a
// directory never entered. A failure is ignored, since a leftover never stops a later write.
// The file removed is added to `removed`, when given: a descriptor may still be open on it.
void remove_if_regular(int dir, const char* name, std::vector<struct stat>* removed) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      ::unlinkat(dir, name, 0) == 0 && removed != nullptr) {
    removed->push_back(st);
  }
}

// Removes the regular files in the directory `dir` whose names `is_leftover` picks.
template <class IsLeftover>
void remove_files_in(int dir, const IsLeftover& is_leftover, std::vector<struct stat>* removed) {
  for_each_name(dir, [&](std::string_view name, ino_t /*inode*/) {
    if (is_leftover(name)) remove_if_regular(dir, name.data(), removed);
    return true;
  });
}

// The temporary files a run killed before its commit point leaves behind, by the exact names
// this program gives them. Every write into the workspace directory and objects/ happens under
// the workspace lock, so once the lock is held such a file is a leftover and is removed, or it
// would pile up with every interrupted run: each is a copy of the whole state or of a whole
// evidence file.
void remove_temporary_files(int dir, int objects, std::vector<struct stat>* removed = nullptr) {
  remove_files_in(
      dir,
      [](std::string_view name) {
        return is_temp_name_of(name, kStateFileName) || is_temp_name_of(name, kPendingFileName);
      },
      removed);
  remove_files_in(
      objects,
      [](std::string_view name) {
        if (!name.starts_with('.')) return false;
        if (is_temp_name_of(name, "staged")) return true;
        // ".<id>.bin.tmp-<digits>", left by earlier builds, which wrote evidence files so.
        constexpr std::size_t kEvidenceName = 40;
        return name.size() > 1 + kEvidenceName &&
               evidence_file_id(name.substr(1, kEvidenceName)).has_value() &&
               is_temp_name_of(name, name.substr(1, kEvidenceName));
      },
      removed);
}

// What a `workspace.pending` holds, as far as this program is concerned.
struct PendingRecord {
  enum class Kind {
    kAbsent,   // there is none
    kOurs,     // written by this program, naming the workspace it belongs to
    kEarlier,  // written by an earlier build, naming no workspace: never acted on
    kForeign,  // anything else (a user's own file, a link, a directory): never removed or replaced
  };
  Kind kind = Kind::kAbsent;
  std::optional<keelstone::contracts::WorkspaceId> workspace;
  std::vector<casewarden::contracts::EvidenceId> ids;
  struct stat status {};  // the file read (kOurs, kEarlier), to remove only that one
};

// A record is a few lines; anything larger is not one.
constexpr std::size_t kMaxPendingRecord = std::size_t{64} * 1024;

// "workspace <id>\n" and then one evidence id a line, each exactly as this program writes it;
// an earlier build wrote the evidence ids alone.
PendingRecord parse_pending(std::string_view text) {
  PendingRecord record;
  record.kind = PendingRecord::Kind::kForeign;
  if (text.empty() || !text.ends_with('\n')) return record;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first && line.starts_with(kPendingWorkspacePrefix)) {
      record.workspace =
          exact_id<keelstone::contracts::WorkspaceId>(line.substr(kPendingWorkspacePrefix.size()));
      if (!record.workspace) return record;
    } else if (auto id = exact_id<casewarden::contracts::EvidenceId>(line)) {
      record.ids.push_back(*id);
    } else {
      return record;
    }
    first = false;
  }
  if (!record.workspace && record.ids.empty()) return record;
  record.kind = record.workspace ? PendingRecord::Kind::kOurs : PendingRecord::Kind::kEarlier;
  return record;
}

// The workspace's `workspace.pending`, read without following a link and without waiting on a
// FIFO; a file larger than a record can hold is not read at all. Nothing for one that exists but
// cannot be read: it is never acted on, removed or replaced.
std::optional<PendingRecord> read_pending(int dir) {
  PendingRecord absent;
  const UniqueFd fd(
      ::openat(dir, kPendingFileName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return absent;
    if (errno == ELOOP) return PendingRecord{PendingRecord::Kind::kForeign, {}, {}, {}};
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxPendingRecord) {
    return PendingRecord{PendingRecord::Kind::kForeign, {}, {}, st};
  }
  auto text = read_open_file(fd.get());
  if (!text) return std::nullopt;
  PendingRecord record = parse_pending(text->view());
  record.status = st;
  return record;
}

// Removes the record `status` was read from, only if its name still holds that very file,
// unchanged: a file made there since may have been given the same inode number, but not also the
// same size and times.
void remove_pending_file(int dir, const struct stat& status) {
  struct stat now {};
  if (::fstatat(dir, kPendingFileName.data(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(now, status) && now.st_size == status.st_size &&
      now.st_mtim.tv_sec == status.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == status.st_mtim.tv_nsec &&
      now.st_ctim.tv_sec == status.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == status.st_ctim.tv_nsec) {
    ::unlinkat(dir, kPendingFileName.data(), 0);
  }
}

CliError foreign_pending(const std::filesystem::path& dir) {
  return CliError::message_error((dir / kPendingFileName).string() +
                                 " is not this program's record of an import in progress; move it "
                                 "elsewhere and try again; nothing was changed");
}

// Where the pending record is written: its own name in the held workspace directory, looked up
// there without following a link. The record is staged beside it and renamed over that entry,
// which replaces the entry itself, never what a link planted there meanwhile leads to: writing
// the record touches no file outside the workspace directory, whatever appears at its name.
CliResult<WriteTarget> pending_target(const Workspace& workspace) {
  WriteTarget target;
  target.path_text = workspace.state_path.parent_path() / kPendingFileName;
  struct stat st {};
  if (::fstatat(workspace.dir.get(), kPendingFileName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a record of this program's is replaced, and a record is a regular file.
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(foreign_pending(workspace.state_path.parent_path()));
    }
    target.kind = WriteTarget::Kind::kRegular;
    target.status = st;
  } else if (errno != ENOENT) {
    return std::unexpected(CliError::io_errno(errno));
  }
  const int dir = ::fcntl(workspace.dir.get(), F_DUPFD_CLOEXEC, 3);
  if (dir < 0) return std::unexpected(CliError::io_errno(errno));
  target.dir = UniqueFd(dir);
  target.name = kPendingFileName;
  target.dir_text = workspace.state_path.parent_path();
  return target;
}

// Refuses a directory whose `workspace.pending` this program may not replace.
CliResult<void> check_pending_replaceable(int dir, const std::filesystem::path& dir_text) {
  const auto record = read_pending(dir);
  if (!record || record->kind == PendingRecord::Kind::kForeign) {
    return std::unexpected(foreign_pending(dir_text));
  }
  return {};
}

// An import records its evidence file as pending before it places it, and clears the record once
// the state naming it is saved (or the file is removed again): a file the record names that the
// state does not is what a killed import left. Only a record that names this workspace counts,
// so a file that someone else put in objects/, or that another workspace's record names, is
// never touched.
void remove_unrecorded_pending(Workspace& workspace) {
  // Without objects/ the files cannot be removed now: the record stays for a later command.
  if (!workspace.objects) return;
  const auto pending = read_pending(workspace.dir.get());
  if (!pending || pending->kind != PendingRecord::Kind::kOurs ||
      *pending->workspace != workspace.state.workspace_id) {
    return;
  }
  for (const auto& id : pending->ids) {
    const bool recorded = std::ranges::any_of(workspace.state.evidence,
                                              [&](const auto& item) { return item.id == id; });
    if (recorded) continue;
    remove_if_regular(workspace.objects.get(), object_name(id).c_str(), &workspace.removed_files);
  }
  // The files are gone before their record: a run killed in between finds them named still.
  if (!pending->ids.empty()) {
    (void)system_file_system().sync_directory(workspace.objects.get());
  }
  // Still the workspace's own file while a descriptor is open on it, removed or not.
  workspace.removed_files.push_back(pending->status);
  remove_pending_file(workspace.dir.get(), pending->status);
}

// Opens objects/ of the held directory, keeping the reason when it cannot be.
void open_objects(Workspace& workspace) {
  auto objects = open_directory(kObjectsDirName, workspace.dir.get());
  if (objects) {
    workspace.objects = std::move(*objects);
  } else {
    workspace.objects_error = objects.error();
  }
}

CliResult<UniqueFd> open_workspace_directory(const std::filesystem::path& dir) {
  auto held = open_directory(dir);
  if (!held) {
    if (held.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(no_workspace(state_path_of(dir)));
    }
    return std::unexpected(CliError::io(held.error()));
  }
  return std::move(*held);
}

// A workspace directory held open, its state file looked up, before the state is read.
struct Found {
  std::filesystem::path state_path;
  std::filesystem::path objects_dir;
  UniqueFd dir;
  WriteTarget state_target;
};

// Reads the state file found by the lookup (the state's own entry when it is a regular file).
CliResult<PersistedState> read_state(const Found& found) {
  const WriteTarget& target = found.state_target;
  // A regular file is read only when it is still the file the lookup found, so that what is
  // read, checked and later replaced is one file.
  auto text = target.kind == WriteTarget::Kind::kRegular
                  ? read_entry_at(target.dir.get(), target.name, target.status)
                  : read_file_at(found.dir.get(), kStateFileName);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(no_workspace(found.state_path));
    }
    return std::unexpected(CliError::io(text.error()));
  }
  auto state = json::from_json<PersistedState>(*text);
  if (!state) return std::unexpected(CliError(std::move(state).error()));
  return std::move(*state);
}

// Whether reading the state failed because the file was replaced after it was looked up (a save
// of another command, say): the lookup is then made again.
bool replaced_meanwhile(const CliResult<PersistedState>& state) {
  if (state) return false;
  const auto* io = state.error().get_if<CliError::Io>();
  return io != nullptr && io->code == std::errc::resource_unavailable_try_again;
}

// Looks up the state file in the held workspace directory.
CliResult<WriteTarget> look_up_state(int dir, const std::filesystem::path& state_path) {
  auto target = look_up_target(kStateFileName, dir, false);
  if (!target) {
    if (target.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(no_workspace(state_path));
    }
    return std::unexpected(CliError::io(target.error()));
  }
  if (target->kind == WriteTarget::Kind::kNew) return std::unexpected(no_workspace(state_path));
  return std::move(*target);
}

// The workspace in `dir`, its directory held and its state file looked up, not yet read.
CliResult<Found> look_up_workspace(const std::filesystem::path& dir) {
  Found found{state_path_of(dir), objects_dir_of(dir), {}, {}};
  KEELSTONE_TRY_ASSIGN(found.dir, open_workspace_directory(dir));
  KEELSTONE_TRY_ASSIGN(found.state_target, look_up_state(found.dir.get(), found.state_path));
  return found;
}

// A save that replaces the state file between its lookup and its read makes the read fail; a
// few fresh lookups then reach the new file.
constexpr int kStateReadAttempts = 3;

Workspace workspace_of(Found&& found, PersistedState&& state) {
  Workspace workspace{std::move(state), std::move(found.state_path), std::move(found.objects_dir)};
  workspace.dir = std::move(found.dir);
  workspace.state_target = std::move(found.state_target);
  open_objects(workspace);
  return workspace;
}

// Writes the new workspace's state file. Where `workspace.json` is a dangling link, the kernel
// creates the file it names (as a write in place would) and the state replaces that empty
// file; otherwise the state is moved into place only where nothing is, a link included.
// `placed` is set once the file is in place, before the flush whose failure is still reported.
FsStatus write_new_state(const Workspace& workspace, FileSystem& fs, bool& placed) {
  const std::string text = state_to_json(workspace.state);
  struct stat st {};
  const bool link =
      ::fstatat(workspace.dir.get(), kStateFileName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode);
  if (!link)
    return write_new_file_atomically(workspace.dir.get(), kStateFileName, text, fs, &placed);
  auto target = look_up_target(kStateFileName, workspace.dir.get(), true, fs);
  if (!target) return std::unexpected(target.error());
  // Only the empty file made for the link is replaced: anything else there is a workspace.
  if (target->kind != WriteTarget::Kind::kRegular || target->status.st_size != 0) {
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  auto pending = PendingWrite::prepare(std::move(*target), std::as_bytes(std::span(text)), fs);
  if (!pending) return std::unexpected(pending.error());
  if (auto moved = pending->place(); !moved) return moved;
  placed = true;
  return pending->flush();
}

}  // namespace

json::Result<HexBytes> json_read(json::Input& in, json::As<HexBytes> /*unused*/) {
  auto text = in.get_string();
  if (!text) return std::unexpected(std::move(text).error());
  HexBytes out;
  out.bytes.reserve(text->size() / 2);
  for (std::size_t at = 0; at < text->size(); at += 2) {
    auto byte = parse_hex_pair(*text, at);
    if (!byte) return std::unexpected(in.error(byte.error()));
    out.bytes.push_back(*byte);
  }
  return out;
}

void json_write(json::Sink& out, const HexBytes& hex) {
  out.string(keelstone::crypto::hex_encode(hex.bytes));
}

CliResult<WorkspaceLock> WorkspaceLock::acquire(const UniqueFd& dir) {
  const auto lock = [](int fd) -> CliResult<void> {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(CliError::io_errno(errno));
    return {};
  };
  WorkspaceLock held;
  const std::string name(kLockFileName);
  int fd;
  do {
    // Never through a link: one planted there must not make this create a file elsewhere.
    fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(CliError::io_errno(errno));
  held.file_ = UniqueFd(fd);
  KEELSTONE_TRY(lock(fd));
  // An open file of its own: the lock lasts while this descriptor does, whatever the workspace
  // does with the descriptor it holds.
  do {
    fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(CliError::io_errno(errno));
  held.dir_ = UniqueFd(fd);
  KEELSTONE_TRY(lock(fd));
  return held;
}

CliResult<Workspace> init_workspace(const std::filesystem::path& dir, std::string_view passphrase,
                                    FileSystem& fs) {
  std::filesystem::path state_path = state_path_of(dir);
  // Checked before the lock too, so that an existing workspace is refused without touching
  // anything in its directory, even a read-only one.
  if (auto existing = open_directory(dir)) {
    KEELSTONE_TRY_ASSIGN(const bool exists, state_file_exists(existing->get()));
    if (exists) return std::unexpected(already_exists(state_path));
    KEELSTONE_TRY(check_pending_replaceable(existing->get(), dir));
  } else if (existing.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(CliError::io(existing.error()));
  }
  KEELSTONE_TRY_ASSIGN(UniqueFd dir_fd, make_directories(dir, fs));
  KEELSTONE_TRY_ASSIGN(WorkspaceLock lock, WorkspaceLock::acquire(dir_fd));
  // Another initialisation may have finished while this one waited for the lock.
  KEELSTONE_TRY_ASSIGN(const bool appeared, state_file_exists(dir_fd.get()));
  if (appeared) return std::unexpected(already_exists(state_path));
  KEELSTONE_TRY(check_pending_replaceable(dir_fd.get(), dir));
  KEELSTONE_TRY_ASSIGN(UniqueFd objects, make_directories(kObjectsDirName, fs, dir_fd.get()));

  HexBytes salt{std::vector<std::uint8_t>(kNewSaltSize)};
  keelstone::crypto::random_bytes(salt.bytes);
  KEELSTONE_TRY_ASSIGN(
      keelstone::crypto::EncryptedEnvelope sealed,
      seal_new_signing_key(passphrase, salt.bytes, keelstone::contracts::Timestamp::now()));
  auto tenant_id = keelstone::contracts::TenantId::new_id();
  auto workspace_id = keelstone::contracts::WorkspaceId::new_id();
  auto owner_identity_id = keelstone::contracts::IdentityId::new_id();

  Workspace workspace{PersistedState{tenant_id,
                                     workspace_id,
                                     owner_identity_id,
                                     std::move(salt),
                                     std::move(sealed),
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     std::nullopt},
                      std::move(state_path), objects_dir_of(dir), std::move(lock)};
  workspace.dir = std::move(dir_fd);
  workspace.objects = std::move(objects);
  // A writer that does not take the lock may still have put a workspace there meanwhile: the
  // final step never replaces one.
  bool placed = false;
  auto written = write_new_state(workspace, fs, placed);
  if (!written) {
    if (placed) return std::unexpected(CliError::io(written.error()).with_note(kNotFlushedNote));
    if (written.error() == std::errc::file_exists) {
      return std::unexpected(already_exists(workspace.state_path));
    }
    return std::unexpected(CliError::io(written.error()));
  }
  // Only now that the new state is in place: an initialisation refused or failed removes
  // nothing. Evidence files found in objects/ stay: they are what is left of a workspace whose
  // state file is gone, and may be all that someone has to recover it from; so does a pending
  // record of that workspace, which names it and so is never acted on here.
  remove_temporary_files(workspace.dir.get(), workspace.objects.get());
  auto target = look_up_target(kStateFileName, workspace.dir.get(), false);
  if (!target) {
    return std::unexpected(CliError::io(target.error()).with_note("the workspace is created"));
  }
  workspace.state_target = std::move(*target);
  return workspace;
}

CliResult<Workspace> load_workspace(const std::filesystem::path& dir) {
  for (int attempt = 1;; ++attempt) {
    KEELSTONE_TRY_ASSIGN(Found found, look_up_workspace(dir));
    auto state = read_state(found);
    if (replaced_meanwhile(state) && attempt < kStateReadAttempts) continue;
    if (!state) return std::unexpected(std::move(state).error());
    return workspace_of(std::move(found), std::move(*state));
  }
}

CliResult<Workspace> load_workspace_for_update(const std::filesystem::path& dir) {
  // Not a workspace: say so without leaving a lock file in someone else's directory.
  KEELSTONE_TRY_ASSIGN(Found found, look_up_workspace(dir));
  // A state file the user made read-only is refused before any work, not found out at the save.
  if (auto replaceable = check_target(found.state_target); !replaceable) {
    return std::unexpected(CliError::io(replaceable.error()));
  }
  KEELSTONE_TRY_ASSIGN(WorkspaceLock lock, WorkspaceLock::acquire(found.dir));
  // The command this one waited for may have saved a new state file since the lookup: it is
  // then looked up again, under the lock.
  auto state = read_state(found);
  for (int attempt = 1; replaced_meanwhile(state) && attempt < kStateReadAttempts; ++attempt) {
    KEELSTONE_TRY_ASSIGN(found.state_target, look_up_state(found.dir.get(), found.state_path));
    if (auto replaceable = check_target(found.state_target); !replaceable) {
      return std::unexpected(CliError::io(replaceable.error()));
    }
    state = read_state(found);
  }
  if (!state) {
    // Still under the lock: the temporary files go even so, the evidence files of an
    // interrupted import only with a state read whole.
    const auto objects = open_directory(kObjectsDirName, found.dir.get());
    remove_temporary_files(found.dir.get(), objects ? objects->get() : -1);
    return std::unexpected(std::move(state).error());
  }
  Workspace workspace = workspace_of(std::move(found), std::move(*state));
  workspace.lock.emplace(std::move(lock));
  remove_temporary_files(workspace.dir.get(), workspace.objects.get(), &workspace.removed_files);
  remove_unrecorded_pending(workspace);
  return workspace;
}

std::string state_to_json(const PersistedState& state) {
  return json::to_json(state, json::Style::kPretty, 128);
}

CliResult<void> save_workspace(const Workspace& workspace, FileSystem& fs) {
  bool state_replaced = false;
  return save_workspace_reporting(workspace, state_replaced, fs);
}

CliResult<void> save_workspace_reporting(const Workspace& workspace, bool& state_replaced,
                                         FileSystem& fs) {
  // A value the reader would refuse (a timestamp that loaded but has no text form) and text
  // that is not UTF-8 (the writer copies the bytes of every text as they are) would both lock
  // the user out of the whole workspace once written.
  auto written_text = json::to_readable_json(workspace.state, json::Style::kPretty, 128);
  if (!written_text) {
    return std::unexpected(CliError(json::Error{std::string(kUnreadableStatePrefix) +
                                                std::move(written_text).error().message}));
  }
  const std::string text = std::move(*written_text);
  if (!json::is_valid_utf8(text)) {
    return std::unexpected(CliError(json::Error{std::string(kNotUtf8Message)}));
  }
  // A workspace that was opened holds its state file's entry; one put together in memory (a
  // benchmark's, a test's) is looked up here, once.
  const bool opened = workspace.state_target.kind != WriteTarget::Kind::kNew ||
                      static_cast<bool>(workspace.state_target.dir);
  auto target = opened ? workspace.state_target.share() : look_up_target(workspace.state_path);
  if (!target) return std::unexpected(CliError::io(target.error()));
  auto pending = PendingWrite::prepare(std::move(*target), std::as_bytes(std::span(text)), fs);
  if (!pending) return std::unexpected(CliError::io(pending.error()));
  if (auto placed = pending->place(); !placed) return std::unexpected(CliError::io(placed.error()));
  // The commit point: from here on the state on disk is the new one.
  state_replaced = true;
  if (auto flushed = pending->flush(); !flushed) {
    return std::unexpected(CliError::io(flushed.error()));
  }
  return {};
}

std::filesystem::path object_path(const Workspace& workspace,
                                  const casewarden::contracts::EvidenceId& id) {
  return workspace.objects_dir / object_name(id);
}

std::string object_name(const casewarden::contracts::EvidenceId& id) {
  return id.to_string() + ".bin";
}

CliResult<int> objects_directory(const Workspace& workspace) {
  if (!workspace.objects) return std::unexpected(CliError::io(workspace.objects_error));
  return workspace.objects.get();
}

CliResult<void> check_pending_replaceable(const Workspace& workspace) {
  const std::filesystem::path dir = workspace.state_path.parent_path();
  return check_pending_replaceable(workspace.dir.get(), dir);
}

CliResult<void> record_pending(Workspace& workspace, const casewarden::contracts::EvidenceId& id,
                               FileSystem& fs) {
  // Checked again here, just before the record is written: whatever else put a file there, this
  // replaces only a record of its own.
  KEELSTONE_TRY(check_pending_replaceable(workspace));
  KEELSTONE_TRY_ASSIGN(WriteTarget target, pending_target(workspace));
  workspace.pending.push_back(id);
  std::string text(kPendingWorkspacePrefix);
  text.append(workspace.state.workspace_id.to_string()).push_back('\n');
  for (const auto& each : workspace.pending) text.append(each.to_string()).push_back('\n');
  auto pending = PendingWrite::prepare(std::move(target), std::as_bytes(std::span(text)), fs);
  if (!pending) return std::unexpected(CliError::io(pending.error()));
  if (auto placed = pending->place(); !placed) return std::unexpected(CliError::io(placed.error()));
  // What clear_pending removes: this file, and no other that may take its name.
  (void)::fstatat(workspace.dir.get(), kPendingFileName.data(), &workspace.pending_status,
                  AT_SYMLINK_NOFOLLOW);
  if (auto flushed = pending->flush(); !flushed) {
    return std::unexpected(CliError::io(flushed.error()));
  }
  return {};
}

void clear_pending(Workspace& workspace) {
  if (workspace.pending.empty()) return;
  remove_pending_file(workspace.dir.get(), workspace.pending_status);
  workspace.pending.clear();
}

}  // namespace casewardenctl::store
