#pragma once

// The command runner: carries out one parsed command against the workspace directory through
// the steps every command shares (read the passphrase, open the workspace, save it), each leaf
// taking the steps its declaration names (commands.hpp), and the helpers the leaves share:
// lookups by id, the display of sealed fields, the passphrase check and the output of result
// lines. A command's result lines are written before its save, each template in one write.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewardenctl/cli/commands.hpp"
#include "casewardenctl/cli/output.hpp"
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/file_stream.hpp"
#include "casewardenctl/store/passphrase.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "casewardenctl/store/write.hpp"
#include "keelstone/crypto/envelope.hpp"

namespace casewardenctl::cli {

using store::CliError;
using store::CliResult;

// What one command works with, owned by run_command for the life of the command: the command
// line, the passphrase and the opened workspace (when the leaf's steps read and open them), and
// where result lines go.
class Context {
 public:
  // `fs` is where the workspace is saved (tests inject failures there).
  Context(const Cli& cli, Output& out, store::FileSystem& fs = store::system_file_system())
      : cli_(cli), out_(out), fs_(fs) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return cli_.dir; }
  [[nodiscard]] bool json() const { return cli_.json; }
  // Where the command's whole-file writes go (tests inject failures there).
  [[nodiscard]] store::FileSystem& fs() { return fs_; }

  // The passphrase read by the frame. Precondition: the leaf's steps read it.
  [[nodiscard]] std::string_view passphrase() const { return passphrase_->text(); }
  // The opened workspace. Precondition: the leaf's steps open it.
  [[nodiscard]] store::Workspace& workspace() { return *workspace_; }
  [[nodiscard]] store::PersistedState& state() { return workspace_->state; }

  // Writes one line template (one or more whole lines) in one write; a failed write is the
  // command's Io error.
  [[nodiscard]] CliResult<void> print(std::string_view text) { return out_.write(text); }

  // Saves the opened workspace (the frame's save step, for a leaf that saves at its own time).
  // The rename of the state file is the commit point: the context knows the state is in place
  // from that moment on, whatever fails or throws afterwards, and a failure after it (the
  // flush of the directory) is reported with kNotFlushedNote.
  [[nodiscard]] CliResult<void> save();

  // Registers what undoes a file the leaf put in place before the save: when the command then
  // fails (a result line that cannot be written, a failed save), the frame runs `undo`, latest
  // first, so that no file outlives a command that saved nothing. Never run once a save has put
  // the new state file in place, whatever happens afterwards: the state on disk names the file.
  void on_failure(std::move_only_function<void()> undo) { undos_.push_back(std::move(undo)); }

  // What the leaf finishes only once the state that records it is saved (an export package
  // moved into place).
  struct AfterSave {
    // Run, in order, after a successful save step; the first failure is the command's error,
    // which says itself what the saved state records and where what it made is.
    std::move_only_function<CliResult<void>()> commit;
    // What the error line adds when the state was put in place but the command failed all the
    // same (the directory flush after the rename, an exception): where what `commit` would have
    // put in place is kept. Made before the save, so that saying it allocates nothing then; the
    // thing itself is kept from the commit point on (PendingWrite::keep_once(commit_flag())).
    std::string kept_note;
  };
  // Dropped unrun when the command fails before its state is in place, so that whatever it owns
  // (a staged file) is released then.
  void after_save(AfterSave step) { after_save_.push_back(std::move(step)); }
  // Set at the commit point, the rename of the state file, and never cleared: what the leaf
  // staged is kept from that moment on, whatever fails or throws afterwards.
  [[nodiscard]] const bool* commit_flag() const { return &state_in_place_; }

  // Used by the frame: the error of the exception being handled (error_of_current_exception),
  // noted as coming after the save when the state is already in place. Call it only inside a
  // catch handler. Should memory run out while the error is made after the save, it is the
  // out-of-memory error with its note, made before the save.
  [[nodiscard]] CliError error_of_exception();

  // Used by the frame: ends the command with the outcome of its work and save step. On success
  // runs the commits, returning the first failure. On failure before the state is in place runs
  // the undos and drops the commits; after it, undoes nothing, keeps what the commits would have
  // placed, and adds to the error what was saved and kept. Either way the pending record of the
  // evidence files the command placed is dropped. Returns the command's outcome.
  [[nodiscard]] CliResult<void> finish(CliResult<void> outcome);

 private:
  // Declared before what the leaf registers, so that it outlives it: a staged file reads it when
  // it is dropped. Set by the save at the rename of the state file, before anything that can
  // throw.
  bool state_in_place_ = false;

 public:
  // Used by the frame.
  std::optional<store::Passphrase> passphrase_;
  std::optional<store::Workspace> workspace_;
  std::vector<std::move_only_function<void()>> undos_;
  std::vector<AfterSave> after_save_;

 private:
  const Cli& cli_;
  Output& out_;
  store::FileSystem& fs_;
  // What the error line says was saved, when the command fails after the commit point, made
  // before the save: after a failed flush, after anything else.
  std::string not_flushed_note_;
  std::string saved_note_;
  std::string kept_note_;  // what is kept, alone: for a leaf's own error after the save
  bool flush_failed_ = false;
  bool thrown_after_save_ = false;
  // The error of memory running out after the save, with its note, made before the save.
  std::optional<CliError> out_of_memory_after_save_;
  bool error_noted_ = false;  // the error already says what is saved
};

// Carries out `cli.command`: its steps in order, the first failure ending it. Returns success or
// the one error the entry point prints; never prints an error itself. An exception that a lower
// library lets escape (an allocation that failed, a thread that could not start) ends the
// command the same way, as error_of_current_exception() says, after the leaf's undos have run
// and before its save; nothing throws out of it.
[[nodiscard]] CliResult<void> run_command(const Cli& cli, Output& out,
                                          store::FileSystem& fs = store::system_file_system());

// The error of the exception being handled; call it only inside a catch handler. An allocation
// that failed (std::bad_alloc, std::length_error) is the Io error of ENOMEM ("io error: Cannot
// allocate memory"); a std::system_error (a thread that could not start, a throwing file-system
// call) the Io error of its code; any other exception the Message "internal error: " and its
// what() text.
[[nodiscard]] CliError error_of_current_exception();

// Opens the workspace in `dir` as `mode` says: load_workspace for reading (no lock, nothing
// created), load_workspace_for_update for a change (the workspace lock held by the returned
// workspace until it is dropped). Precondition: mode is not kNone.
[[nodiscard]] CliResult<store::Workspace> open_workspace(const std::filesystem::path& dir,
                                                         OpenFor mode);

// Checks the passphrase before anything is sealed or signed under it, by unlocking the
// workspace signing key (the key is dropped at once). A wrong passphrase fails with
// unlock_signing_key's message, so that nothing is ever sealed under a mistyped one.
[[nodiscard]] CliResult<void> check_passphrase(const store::PersistedState& state,
                                               std::string_view passphrase);

// The first record in stored order with the id (the 16 bytes compared); otherwise the Message
// error "no case <id>", "no evidence <id>", "no source <id>" with the id in full.
[[nodiscard]] CliResult<casewarden::contracts::Case*> find_case(
    store::PersistedState& state, const casewarden::contracts::CaseId& id);
[[nodiscard]] CliResult<casewarden::contracts::EvidenceItem*> find_evidence(
    store::PersistedState& state, const casewarden::contracts::EvidenceId& id);
[[nodiscard]] CliResult<casewarden::contracts::Source*> find_source(
    store::PersistedState& state, const casewarden::contracts::SourceId& id);

inline constexpr std::string_view kCannotDecrypt = "<cannot decrypt>";

// The text of a sealed field for a listing: the opened bytes with ill-formed UTF-8 replaced by
// U+FFFD (the opened buffer wiped before it is released), or "<cannot decrypt>" when the field
// does not open for any reason. Never fails.
[[nodiscard]] std::string display_text(const store::PersistedState& state,
                                       std::string_view passphrase, std::string_view purpose,
                                       const keelstone::crypto::EncryptedEnvelope& envelope);

// The threads a listing uses to open its sealed fields. Each field costs one Argon2id run of
// about 19 MiB; the runs are bound by memory bandwidth, so past a few threads they only wait on
// one another (bench/listing_bench.cpp measures it).
inline constexpr std::size_t kListingThreads = 4;

// display_text for each envelope, in the order given, computed on up to `max_threads` threads
// (the calling thread among them), never more than the envelopes or the hardware's threads.
// Every key and every opened buffer is made and wiped inside the thread that used it; peak
// memory is one Argon2id run per thread. Never fails: the extra threads are started through
// `start`, and should one not start (whatever `start` throws), the threads already started and
// the calling thread do all the work. An allocation that fails in any thread is rethrown on the
// calling thread once every thread has joined (the runner makes it the command's error).
// Precondition: no pointer is null; `state`, `passphrase` and the envelopes are not changed while
// it runs.
[[nodiscard]] std::vector<std::string> display_texts(
    const store::PersistedState& state, std::string_view passphrase, std::string_view purpose,
    std::span<const keelstone::crypto::EncryptedEnvelope* const> envelopes,
    std::size_t max_threads = kListingThreads,
    const store::StartThread& start = store::start_thread);

// A path as typed, with bytes that are not UTF-8 shown as U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The message of the "not built yet" refusal of a command this build does not carry out.
inline constexpr std::string_view kNotBuiltMessage = "not built yet";

// The work of each leaf after the frame's common steps, up to (not including) the save step.
// Defined in the file of the leaf's group.
[[nodiscard]] CliResult<void> run(const WorkspaceInit& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const CaseCreate& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const CaseList& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const CaseAdvance& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const CaseReclassify& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const SourceAdd& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const SourceList& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const SourceReveal& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const EvidenceImport& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const EvidenceList& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const EvidenceVerify& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const EvidenceCustody& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const ClaimAdd& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const ClaimList& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const RedactionPreview& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const RedactionApply& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const ExportCreate& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const ExportVerify& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const PolicyInstall& cmd, Context& ctx);
[[nodiscard]] CliResult<void> run(const PolicyShow& cmd, Context& ctx);

}  // namespace casewardenctl::cli
