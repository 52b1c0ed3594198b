#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/target.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../../src/cli/beside.hpp"
#include "../store/store_test_support.hpp"
#include "casewarden/test_support.hpp"

namespace casewardenctl::cli {
namespace {

using keelstone::crypto::EncryptedEnvelope;

constexpr std::string_view kPass = "listing passphrase";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Fields of every kind a listing meets: ones that open (plain, non-ASCII, empty, not UTF-8) and
// ones that do not (another purpose, another passphrase, no salt entry), made once for all cases.
struct Fixture {
  store::PersistedState state = store::testing::state_with_salt(std::vector<std::uint8_t>(16, 7));
  std::vector<EncryptedEnvelope> fields;
  std::vector<std::string> expected;

  void add(std::string_view purpose, std::string_view pass, std::string_view text,
           std::string_view shown) {
    fields.push_back(store::seal_field(state, pass, purpose, text).value());
    expected.emplace_back(shown);
  }

  Fixture() {
    const std::string_view title = store::kPurposeCaseTitle;
    add(title, kPass, "Harbour contracts", "Harbour contracts");
    add(title, kPass, "Überprüfung — 検証", "Überprüfung — 検証");
    add(store::kPurposeClaimStatement, kPass, "sealed as another kind", kCannotDecrypt);
    add(title, kPass, "", "");
    add(title, "another passphrase", "someone else's", kCannotDecrypt);
    add(title, kPass, "bad \xff byte", std::string("bad ") + std::string(kReplacement) + " byte");
    add(title, kPass, "salt entry dropped", kCannotDecrypt);
    fields.back().associated_data.pop_back();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

TEST(DisplayTextsTest, EachRowInItsInputPlaceWhateverTheThreads) {
  struct Case {
    const char* name;
    std::vector<std::size_t> picks;  // indexes into the fixture's fields, in listing order
    std::size_t threads;
  };
  const std::vector<Case> cases = {
      {"none", {}, kListingThreads},
      {"one", {1}, kListingThreads},
      {"one unreadable", {4}, kListingThreads},
      {"all on one thread", {0, 1, 2, 3, 4, 5, 6}, 1},
      {"all on the default threads", {0, 1, 2, 3, 4, 5, 6}, kListingThreads},
      {"more threads than rows", {6, 0, 2}, 64},
      {"reversed with repeats", {5, 5, 3, 2, 1, 0, 0, 4}, 3},
  };
  const Fixture& f = fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const EncryptedEnvelope*> envelopes;
    std::vector<std::string> expected;
    for (const std::size_t i : c.picks) {
      envelopes.push_back(&f.fields[i]);
      expected.push_back(f.expected[i]);
    }
    EXPECT_EQ(display_texts(f.state, kPass, store::kPurposeCaseTitle, envelopes, c.threads),
              expected);
  }
}

// However the helper threads' start fails (at the first start, or after some have started),
// the listing is whole and in order: the threads that did start and the calling thread share it.
TEST(DisplayTextsTest, AStartThatThrowsOnlyMeansFewerThreads) {
  const Fixture& f = fixture();
  std::vector<const EncryptedEnvelope*> envelopes;
  for (const EncryptedEnvelope& field : f.fields) envelopes.push_back(&field);
  for (const store::testing::ThreadStart& way : store::testing::thread_starts()) {
    for (const std::size_t started_first : {0, 1}) {
      SCOPED_TRACE(way.name + ", after " + std::to_string(started_first) + " started");
      std::size_t starts = 0;
      const store::StartThread start = [&](std::function<void()> work) {
        if (starts++ < started_first) return store::start_thread(std::move(work));
        return way.start(std::move(work));
      };
      EXPECT_EQ(display_texts(f.state, kPass, store::kPurposeCaseTitle, envelopes, 3, start),
                f.expected);
    }
  }
}

// The result of Beside's work, whichever way its thread starts: on a thread of its own when one
// starts, on the calling thread otherwise; and what the work throws reaches the caller of get()
// on the calling thread, never std::terminate.
TEST(BesideTest, GivesTheResultOrRethrowsWhatTheWorkThrew) {
  struct Case {
    std::string name;
    std::function<std::string()> work;
    std::string result;  // "" when the work throws
    std::string thrown;  // what get() rethrows, by its type
  };
  const std::vector<Case> cases = {
      {"a result", [] { return std::string("sealed"); }, "sealed", ""},
      {"out of memory", []() -> std::string { throw std::bad_alloc(); }, "", "bad_alloc"},
      {"some other exception", []() -> std::string { throw std::runtime_error("broken"); }, "",
       "runtime_error: broken"},
      {"no std::exception", []() -> std::string { throw 7; }, "", "7"},
  };
  for (const store::testing::ThreadStart& way : store::testing::thread_starts()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way.name + ", " + c.name);
      const std::thread::id caller = std::this_thread::get_id();
      std::optional<std::thread::id> ran_on;
      detail::Beside<std::string> beside(
          [&] {
            ran_on = std::this_thread::get_id();
            return c.work();
          },
          way.start);
      std::string result;
      std::string thrown;
      try {
        result = beside.get();
      } catch (const std::bad_alloc&) {
        thrown = "bad_alloc";
      } catch (const std::runtime_error& e) {
        thrown = std::string("runtime_error: ") + e.what();
      } catch (int n) {
        thrown = std::to_string(n);
      }
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(thrown, c.thrown);
      ASSERT_TRUE(ran_on.has_value());
      EXPECT_EQ(*ran_on != caller, way.starts);
    }
  }
}

// A Beside left without get(), as when the caller's other work throws: it waits for its thread,
// and what the work threw goes with it.
TEST(BesideTest, DroppedUnreadItWaitsForTheWorkAndEndsNothing) {
  std::atomic<bool> done = false;
  {
    detail::Beside<int> beside([&]() -> int {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
      throw std::bad_alloc();
    });
  }
  EXPECT_TRUE(done.load());
}

// Fails the rename or the directory flush of a save, as chosen.
class FailingSaves : public store::FileSystem {
 public:
  bool fail_rename = false;
  bool fail_sync_directory = false;
  bool throw_in_sync_directory = false;  // an allocation that fails right after the rename

  store::FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    if (fail_rename) return std::unexpected(std::make_error_code(std::errc::io_error));
    return FileSystem::rename(dir, from, to);
  }
  store::FsStatus sync_directory(int dir) override {
    if (fail_sync_directory) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (throw_in_sync_directory) throw std::bad_alloc();
    return FileSystem::sync_directory(dir);
  }
};

class NoOutput : public Output {
 public:
  store::CliResult<void> write(std::string_view /*text*/) override { return {}; }
};

// What the frame does after a leaf's work and save. Before the rename of the state file the
// undos run and the commits are dropped; after it nothing is undone, whatever fails or throws,
// what a commit would have placed is kept, and the error says what was saved and kept. The
// commits run only after a successful save, and the first failure among them is the command's.
TEST(ContextTest, TheRenameOfTheStateFileIsTheCommitPoint) {
  struct Case {
    std::string name;
    bool leaf_fails;  // before the save
    bool fail_rename;
    bool fail_sync_directory;
    bool throw_in_sync_directory;
    bool commit_fails;
    bool undone;
    bool committed;
    bool in_place;      // the commit flag, which keeps what the leaf staged from then on
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"saved", false, false, false, false, false, false, true, true, ""},
      {"saved, commit fails", false, false, false, false, true, false, true, true,
       "io error: File exists"},
      {"leaf fails", true, false, false, false, false, true, false, false, "no case x"},
      {"rename fails", false, true, false, false, false, true, false, false,
       "io error: Input/output error"},
      {"state in place, directory flush fails", false, false, true, false, false, false, false,
       true,
       "io error: Input/output error (the change is in place but could not be flushed to stable "
       "storage; the package is at P)"},
      {"state in place, then an allocation fails", false, false, false, true, false, false, false,
       true, "io error: Cannot allocate memory (the change is saved; the package is at P)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    casewarden::test_support::TempDir tmp;
    const std::filesystem::path state_path = tmp / "workspace.json";
    store::Workspace ws{fixture().state, state_path, tmp / "objects", std::nullopt};
    ws.dir = std::move(*store::open_directory(tmp.path()));
    ws.state_target = std::move(*store::look_up_target("workspace.json", ws.dir.get()));
    const Cli cli{tmp.path(), false, {}};
    NoOutput out;
    FailingSaves fs;
    fs.fail_rename = c.fail_rename;
    fs.fail_sync_directory = c.fail_sync_directory;
    fs.throw_in_sync_directory = c.throw_in_sync_directory;
    Context ctx(cli, out, fs);
    ctx.workspace_.emplace(std::move(ws));
    bool undone = false;
    bool committed = false;
    ctx.on_failure([&] { undone = true; });
    ctx.after_save({
        .commit = [&]() -> CliResult<void> {
          committed = true;
          if (c.commit_fails) return std::unexpected(CliError::io_errno(EEXIST));
          return {};
        },
        .kept_note = "the package is at P",
    });
    // As the frame runs the save step: what it throws is the command's error.
    CliResult<void> outcome;
    if (c.leaf_fails) {
      outcome = std::unexpected(CliError::message_error("no case x"));
    } else {
      try {
        outcome = ctx.save();
      } catch (...) {
        outcome = std::unexpected(ctx.error_of_exception());
      }
    }
    const CliResult<void> finished = ctx.finish(outcome);
    EXPECT_EQ(finished ? "" : finished.error().message(), c.error);
    EXPECT_EQ(undone, c.undone);
    EXPECT_EQ(committed, c.committed);
    EXPECT_EQ(*ctx.commit_flag(), c.in_place);
  }
}

TEST(ErrorOfCurrentExceptionTest, WhatLowerLibrariesThrowBecomesAnError) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
    bool io;
  };
  const std::vector<Case> cases = {
      {"allocation", [] { throw std::bad_alloc(); }, "io error: Cannot allocate memory", true},
      {"array length", [] { throw std::bad_array_new_length(); },
       "io error: Cannot allocate memory", true},
      {"container growth", [] { std::string().reserve(std::string().max_size() + 1); },
       "io error: Cannot allocate memory", true},
      {"thread start",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "io error: Resource temporarily unavailable", true},
      {"file system", [] { (void)std::filesystem::file_size("/nonexistent/casewarden-test-file"); },
       "io error: No such file or directory", true},
      {"logic", [] { throw std::out_of_range("index 3"); }, "internal error: index 3", false},
      {"not an exception", [] { throw 7; }, "internal error: an unknown exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.thrower();
      ADD_FAILURE() << "nothing was thrown";
    } catch (...) {
      const CliError error = error_of_current_exception();
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.is<CliError::Io>(), c.io);
    }
  }
}

}  // namespace
}  // namespace casewardenctl::cli
