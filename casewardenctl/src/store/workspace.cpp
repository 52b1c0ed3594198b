#include "casewardenctl/store/workspace.hpp"

#include <dirent.h>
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

#include "casewardenctl/store/signing_key.hpp"
#include "hex_pair.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"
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

// Only a file that does not exist counts as absent. Any other failure to read the status (an
// I/O error, a stale network mount) may hide a workspace, which a new one must never replace.
CliResult<bool> state_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(CliError::io_errno(errno));
}

CliError already_exists(const std::filesystem::path& state_path) {
  return CliError::message_error("a workspace already exists at " + state_path.string() +
                                 "; nothing was changed");
}

CliError no_workspace(const std::filesystem::path& state_path) {
  return CliError::message_error("no workspace at " + state_path.string() +
                                 " — run `workspace init` first");
}

CliResult<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CliError::io(ec));
  return {};
}

// The evidence id in the name of an evidence file: exactly "<id>.bin", the id spelled as
// object_path spells it (36 characters, hyphenated, lower case). The id reader also takes other
// spellings, which name files this program never writes; those are not evidence files.
std::optional<casewarden::contracts::EvidenceId> evidence_file_id(std::string_view name) {
  static constexpr std::string_view kSuffix = ".bin";
  static constexpr std::size_t kIdLength = 36;
  if (name.size() != kIdLength + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view text = name.substr(0, kIdLength);
  auto id = casewarden::contracts::EvidenceId::parse(text);
  if (!id || id->to_string() != text) return std::nullopt;
  return *id;
}

// Calls `is_leftover` with each name in `dir`, read as the names come (objects/ holds a file per
// evidence item), and removes the regular files it picks. A link is never followed and a
// directory never entered; a failure to read the directory or to remove a file is ignored, since
// a leftover never stops a later write.
template <class IsLeftover>
void remove_files_in(const std::filesystem::path& dir, const IsLeftover& is_leftover) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (!is_leftover(name)) continue;
    const std::filesystem::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// What a run killed before its commit point leaves behind. Every write into the workspace
// directory and objects/ happens under the workspace lock, so once the lock is held such a file
// is a leftover and is removed, or it would pile up with every interrupted run:
//   - the temporary files of write_file_atomically (of the state file and of evidence files)
//     and staged evidence files, each a copy of the whole state or of a whole evidence file;
//   - given the state just read, the evidence files that no item of it names: an import places
//     its evidence file before it saves the state naming it, and a run killed between the two
//     leaves a full copy that nothing records. Only a state read whole tells which files are
//     recorded; without one no evidence file is touched.
void remove_leftovers(const std::filesystem::path& dir, const PersistedState* loaded) {
  // Appended piece by piece: "." + a temporary string inserts at the front, where g++ 12's
  // -Wrestrict sees an overlap that cannot happen.
  std::string state_prefix = ".";
  state_prefix.append(kStateFileName).append(".tmp-");
  remove_files_in(dir, [&](std::string_view name) { return name.starts_with(state_prefix); });

  std::vector<casewarden::contracts::EvidenceId> recorded;
  if (loaded != nullptr) {
    recorded.reserve(loaded->evidence.size());
    for (const auto& item : loaded->evidence) recorded.push_back(item.id);
    std::ranges::sort(recorded);
  }
  remove_files_in(objects_dir_of(dir), [&](std::string_view name) {
    if (name.starts_with('.')) {
      return name.starts_with(".staged.tmp-") || name.find(".bin.tmp-") != std::string_view::npos;
    }
    if (loaded == nullptr) return false;
    const auto id = evidence_file_id(name);
    return id && !std::ranges::binary_search(recorded, *id);
  });
}

CliResult<Workspace> read_workspace(const std::filesystem::path& dir) {
  std::filesystem::path state_path = state_path_of(dir);
  auto text = read_file(state_path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(no_workspace(state_path));
    }
    return std::unexpected(CliError::io(text.error()));
  }
  auto state = json::from_json<PersistedState>(*text);
  if (!state) return std::unexpected(CliError(std::move(state).error()));
  return Workspace{std::move(*state), std::move(state_path), objects_dir_of(dir)};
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

CliResult<WorkspaceLock> WorkspaceLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(CliError::io_errno(errno));
  WorkspaceLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(CliError::io_errno(errno));
  return lock;
}

WorkspaceLock::WorkspaceLock(WorkspaceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WorkspaceLock::~WorkspaceLock() { release(); }

void WorkspaceLock::release() noexcept {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

CliResult<Workspace> init_workspace(const std::filesystem::path& dir, std::string_view passphrase,
                                    FileSystem& fs) {
  std::filesystem::path state_path = state_path_of(dir);
  // Checked before the lock too, so that an existing workspace is refused without touching
  // anything in its directory, even a read-only one.
  KEELSTONE_TRY_ASSIGN(const bool exists, state_file_exists(state_path));
  if (exists) return std::unexpected(already_exists(state_path));
  KEELSTONE_TRY(make_directories(dir));
  KEELSTONE_TRY_ASSIGN(WorkspaceLock lock, WorkspaceLock::acquire(dir));
  // Another initialisation may have finished while this one waited for the lock.
  KEELSTONE_TRY_ASSIGN(const bool appeared, state_file_exists(state_path));
  if (appeared) return std::unexpected(already_exists(state_path));
  std::filesystem::path objects_dir = objects_dir_of(dir);
  KEELSTONE_TRY(make_directories(objects_dir));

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
                      std::move(state_path), std::move(objects_dir), std::move(lock)};
  // A writer that does not take the lock may still have put a workspace there meanwhile: the
  // final step never replaces one.
  bool placed = false;
  auto written =
      write_new_file_atomically(workspace.state_path, state_to_json(workspace.state), fs, &placed);
  if (!written) {
    if (placed) return std::unexpected(CliError::io(written.error()).with_note(kNotFlushedNote));
    if (written.error() == std::errc::file_exists) {
      return std::unexpected(already_exists(workspace.state_path));
    }
    return std::unexpected(CliError::io(written.error()));
  }
  // Only now that the new state is in place: an initialisation refused or failed removes
  // nothing. Evidence files found in objects/ stay: they are what is left of a workspace whose
  // state file is gone, and may be all that someone has to recover it from.
  remove_leftovers(dir, nullptr);
  return workspace;
}

CliResult<Workspace> load_workspace(const std::filesystem::path& dir) {
  return read_workspace(dir);
}

CliResult<Workspace> load_workspace_for_update(const std::filesystem::path& dir) {
  // Not a workspace: say so without leaving a lock file in someone else's directory.
  const std::filesystem::path state_path = state_path_of(dir);
  struct stat st {};
  if (::stat(state_path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(no_workspace(state_path));
  }
  // A state file the user made read-only is refused before any work, not found out at the save.
  if (auto replaceable = check_replaceable(state_path); !replaceable) {
    return std::unexpected(CliError::io(replaceable.error()));
  }
  KEELSTONE_TRY_ASSIGN(WorkspaceLock lock, WorkspaceLock::acquire(dir));
  auto workspace = read_workspace(dir);
  // Still under the lock, whether or not the state could be read: the temporary files go in
  // either case, the unrecorded evidence files only with a state read whole.
  remove_leftovers(dir, workspace ? &workspace->state : nullptr);
  if (workspace) workspace->lock.emplace(std::move(lock));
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
  auto pending = PendingWrite::prepare(workspace.state_path, std::as_bytes(std::span(text)), fs);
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
  return workspace.objects_dir / (id.to_string() + ".bin");
}

}  // namespace casewardenctl::store
