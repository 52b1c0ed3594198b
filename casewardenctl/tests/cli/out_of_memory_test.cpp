// Memory that runs out right after the commit point: the export is recorded by then, and its
// package must survive whatever the error handling can no longer allocate. Every allocation
// through operator new fails from the moment the test says so, which only a program of its own
// can arrange.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "casewardenctl/cli/output.hpp"
#include "casewardenctl/cli/parse.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "e2e_session.hpp"
#include "e2e_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CASEWARDEN_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CASEWARDEN_TEST_OWN_ALLOCATOR 0
#else
#define CASEWARDEN_TEST_OWN_ALLOCATOR 1
#endif
#else
#define CASEWARDEN_TEST_OWN_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> allocations_fail{false};

}  // namespace

#if CASEWARDEN_TEST_OWN_ALLOCATOR
// The sanitizers bring an allocator of their own; under them the test is skipped. g++ sees the
// library's inlined allocations paired with these replacements and takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (allocations_fail.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }
#endif

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
using casewarden::test_support::TempDir;

// Takes every allocation away after the save: from the rename of the state file itself on (the
// package is then placed and flushed with no memory at all), or from the flush that follows that
// rename, which then throws as an allocation would.
class MemoryGoneAfterTheSave : public store::FileSystem {
 public:
  enum class From { kStateRename, kStateFlush };
  explicit MemoryGoneAfterTheSave(From from) : from_(from) {}

  store::FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    const bool state = to == "workspace.json";
    if (state && from_ == From::kStateRename) allocations_fail = true;
    auto renamed = FileSystem::rename(dir, from, to);
    state_renamed_ = renamed && state;
    saved_ = saved_ || state_renamed_;
    return renamed;
  }
  store::FsStatus sync_directory(int dir) override {
    if (state_renamed_ && from_ == From::kStateFlush) {
      allocations_fail = true;
      throw std::bad_alloc();
    }
    return FileSystem::sync_directory(dir);
  }
  // Whether the state file was renamed through this file system, so that memory did run out.
  [[nodiscard]] bool saved() const { return saved_; }

 private:
  From from_;
  bool state_renamed_ = false;
  bool saved_ = false;
};

class Discarded : public Output {
 public:
  store::CliResult<void> write(std::string_view /*text*/) override { return {}; }
};

// The export is recorded before memory runs out, so its package must be where the saved state
// says it is going: placed at --out when nothing after the save needs memory, and kept where it
// was staged, named in the error line, when the flush fails as an allocation would.
TEST(OutOfMemoryTest, AnExportRecordedBeforeMemoryRanOutKeepsItsPackage) {
  if (!CASEWARDEN_TEST_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator is in use";
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  must(run_cli({"--dir", ws.string(), "workspace-init"}));
  const std::string case_id =
      id_after(must(run_cli({"--dir", ws.string(), "case", "create", "--title", "t",
                             "--sensitivity", "confidential"}))
                   .out,
               "case created: ");
  std::ofstream(tmp / "rules.json")
      << R"({"ruleset_id":"7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c","version":1,"rules":[)"
      << R"({"rule_id":"a","action":"create_export","min_sensitivity":"low",)"
      << R"("max_sensitivity":"legal_hold","effect":"allow"}]})";
  must(run_cli({"--dir", ws.string(), "policy", "install", "--file", (tmp / "rules.json").string(),
                "--confirm"}));
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  using From = MemoryGoneAfterTheSave::From;
  struct Row {
    std::string name;
    From from;
    bool placed;  // the package at out/pkg.json, and success; otherwise kept where it was staged
  };
  const std::vector<Row> rows = {
      {"from the rename of the state file on", From::kStateRename, true},
      {"from the flush after that rename on", From::kStateFlush, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = tmp / ("out-" + std::to_string(static_cast<int>(row.from)));
    fs::create_directories(out);
    const std::size_t exports_before = state_of(ws).exports.size();
    const std::vector<std::string> args{
        "--dir",    ws.string(), "export", "create",
        "--case",   case_id,     "--out",  (out / "pkg.json").string(),
        "--confirm"};
    auto parsed = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    Discarded discarded;
    MemoryGoneAfterTheSave failing(row.from);
    const auto result = run_command(std::get<Cli>(parsed), discarded, failing);
    allocations_fail = false;
    EXPECT_TRUE(failing.saved());

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(out)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1U);
    if (row.placed) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(kept[0], out / "pkg.json");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(kept[0].filename().string().starts_with(".pkg.json.tmp-"));
      EXPECT_EQ(result.error().message(),
                "io error: Cannot allocate memory (the change is saved; its package is at " +
                    kept[0].string() + ")");
    }
    // The export is recorded, and the file left is its package.
    const RunResult verified = run_cli({"export", "verify", "--file", kept[0].string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    const store::PersistedState after = state_of(ws);
    ASSERT_EQ(after.exports.size(), exports_before + 1);
    EXPECT_EQ(id_after(verified.out, "export "), after.exports.back().id.to_string());
  }
}

}  // namespace
}  // namespace casewardenctl::cli::testing
