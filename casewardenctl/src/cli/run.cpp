#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/signing_key.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "keelstone/error/try.hpp"

namespace casewardenctl::cli {

namespace {

namespace cc = casewarden::contracts;

template <class Leaf>
CliResult<void> confirmation(const Leaf& leaf) {
  if constexpr (requires { leaf.missing_confirmation(); }) {
    if (auto refusal = leaf.missing_confirmation()) {
      return std::unexpected(CliError::message_error(std::string(*refusal)));
    }
  }
  return {};
}

// The frame, written once: the leaf's declaration says which steps it takes.
template <class Leaf>
CliResult<void> run_leaf(const Leaf& leaf, Context& ctx) {
  constexpr Steps kSteps = Leaf::kSteps;
  static_assert(
      kSteps.confirm == ConfirmAt::kNone || requires { leaf.missing_confirmation(); },
      "a leaf with a confirmation step says when it is missing");
  if constexpr (kSteps.confirm == ConfirmAt::kFirst) KEELSTONE_TRY(confirmation(leaf));
  if constexpr (kSteps.passphrase) {
    KEELSTONE_TRY_ASSIGN(store::Passphrase passphrase, store::read_passphrase());
    ctx.passphrase_.emplace(std::move(passphrase));
  }
  if constexpr (kSteps.confirm == ConfirmAt::kAfterPassphrase) KEELSTONE_TRY(confirmation(leaf));
  if constexpr (kSteps.open != OpenFor::kNone) {
    KEELSTONE_TRY_ASSIGN(store::Workspace workspace, open_workspace(ctx.dir(), kSteps.open));
    ctx.workspace_.emplace(std::move(workspace));
  }
  if constexpr (kSteps.confirm == ConfirmAt::kAfterOpen) KEELSTONE_TRY(confirmation(leaf));
  auto done = [&]() -> CliResult<void> {
    // Caught here, before the undos run: a leaf cut short by an exception has placed files that
    // no saved state names.
    try {
      KEELSTONE_TRY(run(leaf, ctx));
      if constexpr (kSteps.save) {
        static_assert(kSteps.open == OpenFor::kUpdate, "a command that saves opens for a change");
        KEELSTONE_TRY(ctx.save());
      }
      return {};
    } catch (...) {
      return std::unexpected(ctx.error_of_exception());
    }
  }();
  return ctx.finish(std::move(done));
}

template <class T>
concept GroupCommand = requires(T t) {
  t.command;
};

template <class Record, class Id>
CliResult<Record*> find_by_id(std::vector<Record>& records, const Id& id, std::string_view what) {
  for (Record& record : records) {
    if (record.id == id) return &record;
  }
  return std::unexpected(CliError::message_error("no " + std::string(what) + " " + id.to_string()));
}

}  // namespace

CliResult<void> Context::save() {
  // Everything a failure after the commit point says is made now, while a failure to make it
  // can still undo everything.
  std::string kept;
  for (const AfterSave& step : after_save_) kept.append("; ").append(step.kept_note);
  not_flushed_note_.assign(store::kNotFlushedNote).append(kept);
  saved_note_.assign(store::kSavedNote).append(kept);
  if (!kept.empty()) kept_note_.assign(kept, 2);
  out_of_memory_after_save_.emplace(CliError::io_errno(ENOMEM).with_note(saved_note_));
  auto saved = store::save_workspace_reporting(*workspace_, state_in_place_, fs_);
  if (!saved && state_in_place_) flush_failed_ = true;
  return saved;
}

CliError Context::error_of_exception() {
  if (!state_in_place_ || !out_of_memory_after_save_) return error_of_current_exception();
  thrown_after_save_ = true;
  try {
    return error_of_current_exception();
  } catch (...) {
    // Not even the error could be made after the save: memory ran out, and the error made
    // before the save says so, with what is saved.
    error_noted_ = true;
    return std::move(*out_of_memory_after_save_);
  }
}

CliResult<void> Context::finish(CliResult<void> outcome) {
  // The record of evidence files being placed has served once the state naming them is saved,
  // or once the undos below have removed them.
  struct ClearPending {
    std::optional<store::Workspace>& workspace;
    ~ClearPending() {
      if (workspace) store::clear_pending(*workspace);
    }
  } clear_pending{workspace_};
  if (outcome) {
    try {
      for (AfterSave& step : after_save_) KEELSTONE_TRY(step.commit());
      return {};
    } catch (...) {
      // The state is saved by now: said below, with where the package is kept.
      outcome = std::unexpected(error_of_exception());
    }
  }
  if (!state_in_place_) {
    for (auto undo = undos_.rbegin(); undo != undos_.rend(); ++undo) {
      // One undo that cannot finish must not keep the others from running; the command's own
      // error is the one to report.
      try {
        (*undo)();
      } catch (...) {
      }
    }
    after_save_.clear();
    return outcome;
  }
  // Past the commit point nothing is undone and nothing the saved state names is removed; what
  // a commit would have put in place was kept where it is from the commit point on (after a
  // failed flush the saved state may yet be lost, and a placed file would then be recorded
  // nowhere), and the error says so, with the notes made before the save.
  // A leaf's own error after its save says itself what is saved; a failed flush, an exception
  // and a kept package are said here.
  if (error_noted_) return outcome;
  const std::string& note = flush_failed_        ? not_flushed_note_
                            : thrown_after_save_ ? saved_note_
                                                 : kept_note_;
  if (note.empty()) return outcome;
  try {
    return std::unexpected(outcome.error().with_note(note));
  } catch (...) {
    // Memory ran out for the note itself: the error made before the save says what is saved.
    if (!out_of_memory_after_save_) throw;
    return std::unexpected(std::move(*out_of_memory_after_save_));
  }
}

CliResult<void> run_command(const Cli& cli, Output& out, store::FileSystem& fs) {
  try {
    Context ctx(cli, out, fs);
    return std::visit(
        [&](const auto& command) -> CliResult<void> {
          using T = std::decay_t<decltype(command)>;
          if constexpr (GroupCommand<T>) {
            return std::visit([&](const auto& leaf) { return run_leaf(leaf, ctx); },
                              command.command);
          } else {
            return run_leaf(command, ctx);
          }
        },
        cli.command);
  } catch (...) {
    return std::unexpected(error_of_current_exception());
  }
}

CliError error_of_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return CliError::io_errno(ENOMEM);
  } catch (const std::length_error&) {
    // A container asked to grow past what it can address: the same lack of memory.
    return CliError::io_errno(ENOMEM);
  } catch (const std::system_error& e) {
    return CliError::io(e.code());
  } catch (const std::exception& e) {
    return CliError::message_error("internal error: " + std::string(e.what()));
  } catch (...) {
    return CliError::message_error("internal error: an unknown exception");
  }
}

CliResult<store::Workspace> open_workspace(const std::filesystem::path& dir, OpenFor mode) {
  if (mode == OpenFor::kUpdate) return store::load_workspace_for_update(dir);
  return store::load_workspace(dir);
}

CliResult<void> check_passphrase(const store::PersistedState& state, std::string_view passphrase) {
  auto key = store::unlock_signing_key(state, passphrase);
  if (!key) return std::unexpected(std::move(key).error());
  return {};
}

CliResult<cc::Case*> find_case(store::PersistedState& state, const cc::CaseId& id) {
  return find_by_id(state.cases, id, "case");
}

CliResult<cc::EvidenceItem*> find_evidence(store::PersistedState& state, const cc::EvidenceId& id) {
  return find_by_id(state.evidence, id, "evidence");
}

CliResult<cc::Source*> find_source(store::PersistedState& state, const cc::SourceId& id) {
  return find_by_id(state.sources, id, "source");
}

std::string display_text(const store::PersistedState& state, std::string_view passphrase,
                         std::string_view purpose,
                         const keelstone::crypto::EncryptedEnvelope& envelope) {
  auto opened = store::open_field(state, passphrase, purpose, envelope);
  if (!opened) return std::string(kCannotDecrypt);
  const auto bytes = opened->span();
  // The holder wipes the opened bytes when it goes out of scope; only the printed copy remains.
  return lossy_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::vector<std::string> display_texts(
    const store::PersistedState& state, std::string_view passphrase, std::string_view purpose,
    std::span<const keelstone::crypto::EncryptedEnvelope* const> envelopes, std::size_t max_threads,
    const store::StartThread& start) {
  std::vector<std::string> texts(envelopes.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  // Each worker takes the next index until none is left, so a slow field never holds up the
  // others; each writes only its own slots, and the joins below publish them to this thread.
  const auto work = [&]() noexcept {
    for (std::size_t i = next.fetch_add(1); i < envelopes.size(); i = next.fetch_add(1)) {
      try {
        texts[i] = display_text(state, passphrase, purpose, *envelopes[i]);
      } catch (...) {
        // Only an allocation can fail here, and a "<cannot decrypt>" would hide it: the first
        // failure is kept for the calling thread, and every worker stops at its next field.
        if (!failed.exchange(true)) failure = std::current_exception();
        next.store(envelopes.size());
        return;
      }
    }
  };
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({max_threads, hardware, envelopes.size()});
  // Nothing below throws between the first start and the joins (`work` keeps what it catches),
  // so no started helper is ever left joinable on the way out.
  std::vector<std::thread> helpers;
  if (threads > 1) {
    try {
      helpers.reserve(threads - 1);
      while (helpers.size() + 1 < threads) {
        std::thread helper = start(work);
        if (!helper.joinable()) break;
        helpers.push_back(std::move(helper));  // reserved: cannot throw
      }
    } catch (...) {
      // Whatever kept a thread from starting, fewer threads only make the listing slower; the
      // ones started and this one share the work.
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  return texts;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace casewardenctl::cli
