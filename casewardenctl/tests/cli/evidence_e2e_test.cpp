// The evidence commands (import, list, verify, custody), run as a user runs the program.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "e2e_support.hpp"
#include "keelstone/crypto/hash.hpp"

// Table rows leave their trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;

// The exact line printed when CASEWARDEN_PASSPHRASE is unset, compared whole in the rows below.
const std::string kPassMissing =
    "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
    "argument, to keep it out of shell history and process listings)\n";
// Printed when the passphrase does not unlock the signing key; the tests pass "typo" to get it.
const std::string kUnlockFailed =
    "error: could not unlock the workspace signing key — wrong passphrase, or a "
    "pre-key-separation workspace this build cannot read\n";
// An id the tests expect to match no case and no evidence; verify and custody pass it as --case to
// show that the case given is not checked.
const std::string kUnknown = "99999999-9999-4999-8999-999999999999";

// Loads through the program's own store code; a load failure becomes an exception carrying its
// message, which fails the calling test.
store::Workspace open_ws(const fs::path& ws) {
  auto loaded = store::load_workspace(ws);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::move(*loaded);
}

// Returns a copy of the state; the workspace loaded for it is dropped.
store::PersistedState state_of(const fs::path& ws) { return open_ws(ws).state; }

// Changes the saved state the way someone editing workspace.json by hand would, through the
// program's own reader and writer.
void edit_state(const fs::path& ws, const std::function<void(store::PersistedState&)>& edit) {
  // The edited state is written back with save_workspace, so the file stays in the program's own
  // format; a failed save throws, so no test goes on with an unedited state.
  store::Workspace w = open_ws(ws);
  edit(w.state);
  if (auto saved = store::save_workspace(w); !saved) throw std::runtime_error("save failed");
}

// Linear search by id text; an id that is not present throws instead of yielding a reference to
// nothing.
const cc::EvidenceItem& item_in(const store::PersistedState& state, const std::string& id) {
  for (const cc::EvidenceItem& item : state.evidence) {
    if (item.id.to_string() == id) return item;
  }
  throw std::runtime_error("no evidence " + id);
}

// value() throws on a failed parse, so a bad id text stops the test.
cc::EvidenceId evidence_id(const std::string& text) { return cc::EvidenceId::parse(text).value(); }

// Truncating means a shorter rewrite keeps none of the old bytes; binary mode writes each byte as
// it is.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every byte value, then a pattern long enough to cross several pages without ending on one.
std::string binary_content(std::size_t size) {
  std::string out;
  out.reserve(size);
  // Byte i is (i * 131 + i / 7) mod 256: i = 0 gives 0, i = 1 gives 131, i = 7 gives 918 mod 256 =
  // 150; the i / 7 term stops the pattern from repeating every 256 bytes.
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((i * 131 + i / 7) % 256));
  return out;
}

// The BLAKE3 digest in the text form that the program prints after "hash=" and records as the
// original hash.
std::string hash_text(const std::string& bytes) {
  return keelstone::crypto::blake3_hash(
             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
      .to_string();
}

// Files in objects/ other than the blobs: what a failed or interrupted write would leave.
std::vector<std::string> stray_files(const fs::path& ws) {
  std::vector<std::string> out;
  // A workspace with no objects directory has nothing stray in it.
  if (!fs::exists(ws / "objects")) return out;
  for (const auto& entry : fs::directory_iterator(ws / "objects")) {
    const std::string name = entry.path().filename().string();
    // Any name that does not end in ".bin", or that is hidden, counts as stray; the tests expect
    // none once their imports end.
    if (!name.ends_with(".bin") || name.starts_with(".")) out.push_back(name);
  }
  return out;
}

// Makes a case titled "c" and returns the id printed after "case created: "; a failure throws with
// the program's error text.
std::string create_case(const fs::path& ws) {
  const RunResult r = run_cli({"--dir", ws.string(), "case", "create", "--title", "c"});
  if (r.status != 0) throw std::runtime_error(r.err);
  return id_after(r.out, "case created: ");
}

// Imports with type "document" and title "t" unless told otherwise, and returns the result
// unchecked.
RunResult import(const fs::path& ws, const std::string& case_id, const fs::path& file,
                 const std::string& type = "document", const std::string& title = "t") {
  return run_cli({"--dir", ws.string(), "evidence", "import", "--case", case_id, "--file",
                  file.string(), "--type", type, "--title", title});
}

// Throws the error text when the import failed, so no later step uses an id that was never made.
std::string imported_id(const RunResult& r) {
  if (r.status != 0) throw std::runtime_error(r.err);
  return id_after(r.out, "evidence imported: ");
}

// --case defaults to kUnknown, so these runs also show that verify does not match the case against
// the item.
RunResult verify(const fs::path& ws, const std::string& id, const std::string& case_id = kUnknown,
                 const RunEnv& env = {}) {
  return run_cli({"--dir", ws.string(), "evidence", "verify", "--case", case_id, "--evidence", id},
                 env);
}

// Like verify, custody is given kUnknown as the case.
RunResult custody(const fs::path& ws, const std::string& id, const RunEnv& env = {}) {
  return run_cli(
      {"--dir", ws.string(), "evidence", "custody", "--case", kUnknown, "--evidence", id}, env);
}

// A FIFO fed by a thread: a file that cannot be mapped and must be read as it comes.
class Fifo {
 public:
  // The writer thread's open for writing blocks until a reader opens the FIFO, so the constructor
  // returns at once and bytes flow only while the program reads.
  Fifo(fs::path path, std::string content) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    writer_ = std::thread([this, content = std::move(content)] {
      const int fd = ::open(path_.c_str(), O_WRONLY);
      if (fd < 0) return;
      // A pipe write may take fewer bytes than asked, hence the loop; an error or a zero return
      // ends it, for instance when the reader has closed.
      for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo() {
    // A run that never opened the FIFO leaves the writer waiting for a reader: be that reader,
    // and take what it writes.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open succeeds even with no writer; clearing the flags makes each read wait,
    // so draining ends only at end of file, once the writer has closed.
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    }
    // The join comes after draining, since a writer still blocked in open or write would otherwise
    // never finish.
    writer_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path path_;
  std::thread writer_;
};

TEST(EvidenceImportTest, StoresTheBytesAndRecordsTheItemAndItsFirstEvent) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  // A case in any status takes evidence.
  const std::string deleted_case = create_case(ws);
  // The second case is advanced to deleted, and the last row imports into it.
  ASSERT_EQ(run_cli({"--dir", ws.string(), "case", "advance", "--case", deleted_case, "--to",
                     "deleted", "--confirm"})
                .status,
            0);
  // Rows may stop early and keep the defaults; `extra` options go after the title, and an empty
  // `target_case` means the first case.
  struct Row {
    std::string name;
    std::string content;
    bool fifo = false;
    std::string type = "document";
    cc::EvidenceType expected_type = cc::EvidenceType::kDocument;
    std::string title = "t";
    std::vector<std::string> extra;  // more options
    std::string target_case;         // empty: case_id
  };
  // "pages" is 12305 bytes, ending partway into a page, "large" is 5242883 bytes, one title mixes
  // a quote, a tab and non-ASCII bytes, and "pages" has an empty title.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"text", "hello, evidence\n", false, "note", cc::EvidenceType::kNote, "Ti\"tle\t\xC3\xBC"},
      {"pages", binary_content(3 * 4096 + 17), false, "interview-record",
       cc::EvidenceType::kInterviewRecord, ""},
      {"large", binary_content(5 * 1024 * 1024 + 3), false, "video", cc::EvidenceType::kVideo},
      {"fifo", binary_content(200 * 1024 + 5), true, "web-archive", cc::EvidenceType::kWebArchive},
      {"empty-fifo", "", true},
      {"sourced",
       "x",
       false,
       "system-export",
       cc::EvidenceType::kSystemExport,
       "t",
       {"--source", "ABCDEF01-2345-4678-9ABC-DEF012345678"}},
      {"deleted-case", "y", false, "image", cc::EvidenceType::kImage, "t", {}, deleted_case},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = tmp / row.name;
    // The FIFO must exist, with its writer waiting, before the import opens the path.
    std::optional<Fifo> fifo;
    if (row.fifo) {
      fifo.emplace(file, row.content);
    } else {
      write_bytes(file, row.content);
    }
    const std::string target = row.target_case.empty() ? case_id : row.target_case;
    std::vector<std::string> args{"--dir",  ws.string(), "evidence", "import",
                                  "--case", target,      "--file",   file.string(),
                                  "--type", row.type,    "--title",  row.title};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    // Counting before the run lets the check below require exactly one new item.
    const std::size_t before = state_of(ws).evidence.size();
    const RunResult r = run_cli(args);
    // Resetting drains and joins the FIFO's writer before the checks, whether or not the import
    // read every byte.
    fifo.reset();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string id = id_after(r.out, "evidence imported: ");
    EXPECT_EQ(r.out, "evidence imported: " + id + " hash=" + hash_text(row.content) + "\n");
    EXPECT_EQ(r.err, "");
    // The blob lives at objects/<id>.bin and holds exactly the source bytes.
    EXPECT_EQ(read_text(ws / "objects" / (id + ".bin")), row.content);
    // A FIFO's bytes were consumed by the import and cannot be read back, so only plain files are
    // compared.
    if (!row.fifo) {
      EXPECT_EQ(read_text(file), row.content);  // only read
    }

    const store::PersistedState state = state_of(ws);
    ASSERT_EQ(state.evidence.size(), before + 1);
    const cc::EvidenceItem& item = state.evidence.back();
    EXPECT_EQ(item.id.to_string(), id);
    EXPECT_EQ(item.case_id.to_string(), target);
    EXPECT_EQ(item.evidence_type, row.expected_type);
    EXPECT_EQ(item.original_hash.to_string(), hash_text(row.content));
    // The stored object reference is not the evidence id text.
    EXPECT_NE(item.object_reference.to_string(), id);
    EXPECT_EQ(item.imported_by, state.owner_identity_id);
    EXPECT_EQ(item.chain_of_custody_state, cc::CustodyState::kImported);
    EXPECT_EQ(item.redaction_state, cc::RedactionState::kUnredacted);
    EXPECT_EQ(item.retention_class, keelstone::retention::RetentionClass::kOperational);
    EXPECT_FALSE(item.description_encrypted.has_value());
    // Only the "sourced" row passes extra options; its --source, typed in upper case, is stored in
    // lower case.
    EXPECT_EQ(item.source_id.has_value(), !row.extra.empty());
    if (item.source_id) {
      EXPECT_EQ(item.source_id->to_string(), "abcdef01-2345-4678-9abc-def012345678");
    }
    // The title is stored encrypted; opening it with the test passphrase and the evidence-title
    // purpose must return the exact bytes typed, the empty title included.
    const auto title =
        store::open_field(state, kPassphrase, store::kPurposeEvidenceTitle, item.title_encrypted);
    ASSERT_TRUE(title);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(title->span().data()), title->span().size()),
        row.title);
    // Each import starts the item's custody log with one event, sequence 1, timestamped at the
    // item's import time.
    const auto& events = state.custody_logs.at(item.id).events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[0].event.action, "evidence.imported");
    EXPECT_EQ(events[0].event.occurred_at, item.imported_at);
  }
  // No staged or temporary file is left in objects/ after all eight imports.
  EXPECT_EQ(stray_files(ws), std::vector<std::string>{});
}

TEST(EvidenceImportTest, FailuresWriteNothing) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const fs::path file = tmp / "f";
  write_bytes(file, "content");
  // A second workspace without objects/, to show that an import fails there instead of creating
  // the directory.
  const fs::path bare = copy_workspace(tmp / "bare");
  fs::remove_all(bare / "objects");
  const std::string bare_case = create_case(bare);
  struct Row {
    std::string name;
    fs::path ws;
    std::string case_id;
    fs::path file;
    std::optional<std::string> passphrase;
    std::string err;
  };
  // Each row changes one thing from a good import; "/proc/self/mem" opens, but on Linux reading it
  // from its start fails with an I/O error.
  const std::vector<Row> rows = {
      {"no passphrase", ws, case_id, file, std::nullopt, kPassMissing},
      // The case is looked up before the file is read.
      {"unknown case", ws, kUnknown, tmp / "missing", std::string(kPassphrase),
       "error: no case " + kUnknown + "\n"},
      {"missing file", ws, case_id, tmp / "missing", std::string(kPassphrase),
       "error: io error: No such file or directory\n"},
      {"directory", ws, case_id, tmp.path(), std::string(kPassphrase),
       "error: io error: Is a directory\n"},
      {"wrong passphrase", ws, case_id, file, std::string("typo"), kUnlockFailed},
      // A file that cannot be opened or read is the error, under a wrong passphrase too: the
      // read is reported before the unlock that ran beside it.
      {"wrong passphrase, missing file", ws, case_id, tmp / "missing", std::string("typo"),
       "error: io error: No such file or directory\n"},
      {"wrong passphrase, unreadable file", ws, case_id, "/proc/self/mem", std::string("typo"),
       "error: io error: Input/output error\n"},
      // objects/ is never made by an import.
      {"no objects directory", bare, bare_case, file, std::string(kPassphrase),
       "error: io error: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken per row; each failure must leave workspace.json as it was.
    const std::string before = read_text(row.ws / "workspace.json");
    const RunResult r =
        run_cli({"--dir", row.ws.string(), "evidence", "import", "--case", row.case_id, "--file",
                 row.file.string(), "--type", "document", "--title", "t"},
                RunEnv{row.passphrase, {}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(read_text(row.ws / "workspace.json"), before);
  }
  // No row left a blob in the first workspace, and the bare one still has no objects directory.
  EXPECT_TRUE(fs::is_empty(ws / "objects"));
  EXPECT_FALSE(fs::exists(bare / "objects"));
}

// Runs an import under a file-size limit (in blocks of 512 bytes, as sh counts them), collecting
// standard output and error together in the order they were written.
std::string import_with_size_limit(const fs::path& ws, const std::string& case_id,
                                   const fs::path& file, int blocks, const fs::path& out) {
  // The limit applies only to the inner sh and to the program it execs; cat, which writes the
  // output file, runs outside it, so the captured text is never cut off.
  const std::string script = "ulimit -f " + std::to_string(blocks) +
                             "; exec \"$0\" --dir \"$1\" evidence import --case \"$2\" --file "
                             "\"$3\" --type document --title t";
  // The script reads its arguments as $0 to $3, each passed in single quotes; the passphrase goes
  // in the environment, not on the command line.
  const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' sh -c '" +
                          script + "' '" + binary_path().string() + "' '" + ws.string() + "' '" +
                          case_id + "' '" + file.string() + "' 2>&1 | cat > '" + out.string() + "'";
  // std::system gives the status of the pipeline, which is cat's, so the import's own exit status
  // is not seen here and only its text is returned.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sh failed");
  return read_text(out);
}

TEST(EvidenceImportTest, BlobIsWrittenWholeBeforeTheResultLineAndTheSave) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const std::string before = read_text(ws / "workspace.json");
  // Larger than the two blocks allowed below, however the shell counts a block.
  ASSERT_GT(before.size(), 2048u);

  // The blob itself cannot be written whole: nothing printed, nothing saved, no partial or
  // temporary file left in objects/. A source without end is read as it is written, in pieces,
  // until the copy meets the limit.
  const fs::path big = tmp / "big";
  write_bytes(big, binary_content(64 * 1024));
  // With 8 blocks the limit is 4096 or 8192 bytes, far below the 64 KiB file; with 16384 blocks
  // the endless /dev/zero is cut at 8 MiB or 16 MiB.
  for (const auto& [source, blocks] :
       std::vector<std::pair<fs::path, int>>{{big, 8}, {"/dev/zero", 16384}}) {
    SCOPED_TRACE(source.string());
    EXPECT_EQ(import_with_size_limit(ws, case_id, source, blocks, tmp / "out1"),
              "error: io error: File too large\n");
    // After each refused copy, objects/ stays empty and the state stays unchanged.
    EXPECT_TRUE(fs::is_empty(ws / "objects"));
    EXPECT_EQ(read_text(ws / "workspace.json"), before);
  }

  // The blob fits but the state does not: the blob was in place, the line printed, the save
  // reported after it; and as no state names the blob, it is gone again.
  const fs::path small = tmp / "small";
  write_bytes(small, "small");
  // Two blocks let the 5-byte blob through but not the state file, which the assertion above made
  // larger than 2048 bytes.
  const std::string out = import_with_size_limit(ws, case_id, small, 2, tmp / "out2");
  const std::string id = id_after(out, "evidence imported: ");
  // The result line comes before the save's error, so it was printed before the save was tried;
  // the blob is removed all the same and the state is unchanged.
  EXPECT_EQ(out, "evidence imported: " + id + " hash=" + hash_text("small") +
                     "\nerror: io error: File too large\n");
  EXPECT_TRUE(fs::is_empty(ws / "objects"));
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

// Runs an import from a shell with its standard output sent to `out_to`, and returns its exit
// status (or 128 + the signal that ended it) and its standard error.
RunResult import_with_output_to(const fs::path& ws, const std::string& case_id,
                                const fs::path& file, const std::string& out_to,
                                const fs::path& scratch) {
  const fs::path err = scratch / "err";
  const std::string script =
      "exec \"$0\" --dir \"$1\" evidence import --case \"$2\" --file \"$3\" --type document "
      "--title t >\"$4\" 2>\"$5\"";
  const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' sh -c '" +
                          script + "' '" + binary_path().string() + "' '" + ws.string() + "' '" +
                          case_id + "' '" + file.string() + "' '" + out_to + "' '" + err.string() +
                          "'";
  // `exec` makes the program the shell's own process, so this status is the program's; a run that
  // did not exit normally shows as -1, which fails the expected status of 1.
  const int rc = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  // `out` stays empty, because standard output went to `out_to`.
  r.err = read_text(err);
  return r;
}

TEST(EvidenceImportTest, AResultLineThatCannotBeWrittenTakesThePlacedBlobBack) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const std::string before = read_text(ws / "workspace.json");
  struct Row {
    std::string name;
    std::string content;
    bool full_device;  // standard output is /dev/full; otherwise a pipe with no reader
    std::string err;
  };
  // Every write to /dev/full fails with ENOSPC, including the single result line that an empty
  // file's import prints.
  const std::vector<Row> rows = {
      {"full device", binary_content(3 * 1024 * 1024), true,
       "error: io error: No space left on device\n"},
      {"full device, empty file", "", true, "error: io error: No space left on device\n"},
      {"reader gone", binary_content(3 * 1024 * 1024), false, "error: io error: Broken pipe\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = tmp / "f";
    write_bytes(file, row.content);
    RunResult r;
    if (row.full_device) {
      r = import_with_output_to(ws, case_id, file, "/dev/full", tmp.path());
    } else {
      r = run_cli({"--dir", ws.string(), "evidence", "import", "--case", case_id, "--file",
                   file.string(), "--type", "document", "--title", "t"},
                  RunEnv{std::string(kPassphrase), {}, {}, true});
    }
    // The import finished its work, yet an unwritable result line ends the run with status 1 and
    // that write's I/O error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    // No new file in objects/, not even a staged one, and no state that would name one.
    EXPECT_TRUE(fs::is_empty(ws / "objects"));
    EXPECT_EQ(read_text(ws / "workspace.json"), before);
  }
}

// Evidence files that this workspace did not leave behind are never removed: those a new
// workspace-init found in objects/ (all that may be left to recover a lost state from), and
// those of another workspace whose objects/ is the same directory.
TEST(EvidenceImportTest, EvidenceFilesThisWorkspaceDidNotLeaveStay) {
  TempDir tmp;
  const fs::path file = tmp / "f";
  write_bytes(file, "the only copy");
  // `second` builds the workspace whose commands run next and returns its directory, which may be
  // the first one.
  struct Row {
    std::string name;
    // Makes the second workspace from the first, whose evidence file must stay.
    std::function<fs::path(const fs::path& first)> second;
  };
  // In order: the state removed and remade in the same directory; the state moved away after a
  // pending record naming its workspace and last item; the same with the record in its older,
  // id-only form; and a new workspace whose objects/ is a link to the first's.
  const std::vector<Row> rows = {
      {"a new state over a lost one",
       [](const fs::path& first) {
         fs::remove(first / "workspace.json");
         must(run_cli({"--dir", first.string(), "workspace-init"}));
         return first;
       }},
      // An import of the first workspace killed after its save left its record; the state was
      // then moved away and a new one made in its place.
      {"a new state over a moved one, with the old one's record",
       [&](const fs::path& first) {
         const store::PersistedState old_state = state_of(first);
         write_bytes(first / "workspace.pending",
                     "workspace " + old_state.workspace_id.to_string() + "\n" +
                         old_state.evidence.back().id.to_string() + "\n");
         fs::rename(first / "workspace.json", tmp / "moved.json");
         must(run_cli({"--dir", first.string(), "workspace-init"}));
         return first;
       }},
      {"a new state over a moved one, with a record of an earlier build",
       [&](const fs::path& first) {
         write_bytes(first / "workspace.pending",
                     state_of(first).evidence.back().id.to_string() + "\n");
         fs::rename(first / "workspace.json", tmp / "moved.json");
         must(run_cli({"--dir", first.string(), "workspace-init"}));
         return first;
       }},
      {"another workspace sharing objects/ through a link",
       [&](const fs::path& first) {
         const fs::path other = tmp / "other";
         must(run_cli({"--dir", other.string(), "workspace-init"}));
         fs::remove(other / "objects");
         fs::create_directory_symlink(first / "objects", other / "objects");
         return other;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from fresh directories, since earlier rows leave changed or linked ones
    // behind.
    fs::remove_all(tmp / "ws");
    fs::remove_all(tmp / "other");
    const fs::path first = copy_workspace(tmp / "ws");
    // The blob that must stay: the only copy of the file's bytes, imported into a fresh case.
    const std::string id = imported_id(import(first, create_case(first), file));
    const fs::path blob = first / "objects" / (id + ".bin");
    const fs::path second = row.second(first);
    // Commands that change the second workspace, one of them an import there.
    const std::string case_id = create_case(second);
    (void)imported_id(import(second, case_id, file));
    // A case created, an import made and another case created in the second workspace: each change
    // gives it a chance to clean objects/, and the first blob must outlive them all.
    must(run_cli({"--dir", second.string(), "case", "create", "--title", "again"}));
    EXPECT_EQ(read_text(blob), "the only copy");
  }
}

// A workspace.pending that the program did not write is the user's: nothing removes or replaces
// it, so the commands that would write their record there refuse before any work, and the others
// leave it as it is.
TEST(EvidenceImportTest, AWorkspacePendingOfTheUsersIsNeverReplaced) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const fs::path file = tmp / "f";
  write_bytes(file, "bytes");
  const fs::path proj = tmp / "proj";
  fs::create_directory(proj);
  // The user's own text, which no program record holds.
  const std::string notes = "my own notes\n";
  // The common end of each refusal line, which starts with the full path of the refused file.
  const std::string refusal =
      " is not this program's record of an import in progress; move it "
      "elsewhere and try again; nothing was changed\n";
  struct Row {
    std::string name;
    fs::path dir;
    std::vector<std::string> args;  // after "--dir <dir>"
    int status;
    std::string err;
  };
  // workspace-init runs where no workspace exists yet, import writes a pending record and is
  // refused, and case create does not touch the file and succeeds.
  const std::vector<Row> rows = {
      {"workspace-init",
       proj,
       {"workspace-init"},
       1,
       "error: " + (proj / "workspace.pending").string() + refusal},
      {"evidence import",
       ws,
       {"evidence", "import", "--case", case_id, "--file", file.string(), "--type", "document",
        "--title", "t"},
       1,
       "error: " + (ws / "workspace.pending").string() + refusal},
      {"case create", ws, {"case", "create", "--title", "c"}, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written before every row, so each command meets the user's file.
    write_bytes(row.dir / "workspace.pending", notes);
    const std::set<std::string> before = names_in(row.dir);
    const std::set<std::string> objects_before =
        fs::exists(row.dir / "objects") ? names_in(row.dir / "objects") : std::set<std::string>{};
    const std::string state_before =
        fs::exists(row.dir / "workspace.json") ? read_text(row.dir / "workspace.json") : "";
    std::vector<std::string> args{"--dir", row.dir.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult r = run_cli(args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    // The user's file is unchanged by every row, refused or not.
    EXPECT_EQ(read_text(row.dir / "workspace.pending"), notes);
    // A refusal also adds no file, object or state change; proj has no objects/ or state, so those
    // checks are skipped there.
    if (row.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(names_in(row.dir), before);
      if (fs::exists(row.dir / "objects")) {
        EXPECT_EQ(names_in(row.dir / "objects"), objects_before);
      }
      if (!state_before.empty()) {
        EXPECT_EQ(read_text(row.dir / "workspace.json"), state_before);
      }
    }
  }
}

TEST(EvidenceImportTest, AnEvidenceFileLeftByAKilledImportGoesWithTheNextChange) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const fs::path file = tmp / "f";
  write_bytes(file, "recorded bytes");
  // The properly recorded item, whose blob and hash every row must leave alone.
  const std::string recorded = imported_id(import(ws, case_id, file));
  // What an import killed after placing its evidence file and before saving leaves: a whole
  // file under an evidence file's name, which no item names, and the workspace's pending record
  // naming it.
  const std::string stray = cc::EvidenceId::new_id().to_string();
  // The stray takes a fresh evidence id that no item holds.
  const fs::path stray_path = ws / "objects" / (stray + ".bin");
  const fs::path pending = ws / "workspace.pending";
  // One that no pending record names (copied in by hand, kept by workspace-init, another
  // workspace's) is never removed.
  const fs::path foreign = ws / "objects" / (cc::EvidenceId::new_id().to_string() + ".bin");
  // A blob that no pending record names.
  write_bytes(foreign, "not this workspace's to remove");
  struct Row {
    std::string name;
    std::vector<std::string> args;  // after "--dir <ws>"
    std::optional<std::string> passphrase;
    int status;
    std::string out_start;  // empty: nothing is printed
    std::string err;
    bool removed;
  };
  const std::string pass(kPassphrase);
  // Columns: passphrase, status, start of output, error text, and whether the stray and the
  // pending record are removed; read-only commands and a run refused before opening leave both,
  // while a change, a verify (which records an event) and an unlock failure remove both.
  const std::vector<Row> rows = {
      {"evidence list reads only",
       {"evidence", "list", "--case", case_id},
       pass,
       0,
       recorded + "  ",
       "",
       false},
      {"evidence custody reads only",
       {"evidence", "custody", "--case", case_id, "--evidence", recorded},
       pass,
       0,
       "seq=",
       "",
       false},
      // Refused before the workspace is opened.
      {"no passphrase",
       {"case", "create", "--title", "c"},
       std::nullopt,
       1,
       "",
       kPassMissing,
       false},
      {"case create", {"case", "create", "--title", "c"}, pass, 0, "case created: ", "", true},
      {"evidence verify",
       {"evidence", "verify", "--case", case_id, "--evidence", recorded},
       pass,
       0,
       "VERIFIED: evidence " + recorded,
       "",
       true},
      // Opened for a change, then refused: the workspace was opened whole all the same.
      {"wrong passphrase",
       {"case", "create", "--title", "c"},
       std::string("typo"),
       1,
       "",
       kUnlockFailed,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stray and the record are rewritten before each row, since an earlier row may have
    // removed them; the record names this workspace's id, then the stray.
    write_bytes(stray_path, "a whole copy that nothing records");
    write_bytes(pending,
                "workspace " + state_of(ws).workspace_id.to_string() + "\n" + stray + "\n");
    std::vector<std::string> args{"--dir", ws.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult r = run_cli(args, RunEnv{row.passphrase, {}, {}});
    EXPECT_EQ(r.status, row.status);
    if (row.out_start.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.starts_with(row.out_start)) << r.out;
    }
    EXPECT_EQ(r.err, row.err);
    // The stray blob and the pending record go or stay together.
    EXPECT_EQ(fs::exists(stray_path), !row.removed);
    EXPECT_EQ(fs::exists(pending), !row.removed);
    // The foreign blob, the recorded blob and that item's hash are the same after every row.
    EXPECT_EQ(read_text(foreign), "not this workspace's to remove");
    EXPECT_EQ(read_text(ws / "objects" / (recorded + ".bin")), "recorded bytes");
    EXPECT_EQ(item_in(state_of(ws), recorded).original_hash.to_string(),
              hash_text("recorded bytes"));
  }
}

// Changes a file over and over, on a thread of its own, from construction to destruction, as a
// program that is still writing (or rewriting) it would: `step` is called in a loop with the
// file open for writing and the number of the round.
class ChangingFile {
 public:
  // The file must exist, as it is opened without O_CREAT; the descriptor is open before the thread
  // starts in the body, so every step gets a valid descriptor.
  ChangingFile(const fs::path& path, std::function<void(int fd, std::size_t round)> step)
      : fd_(::open(path.c_str(), O_WRONLY)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
    thread_ = std::thread([this, step = std::move(step)] {
      // Steps run back to back until stop_ is set; `round` counts from 0.
      for (std::size_t round = 0; !stop_.load(); ++round) step(fd_, round);
    });
  }
  ChangingFile(const ChangingFile&) = delete;
  ChangingFile& operator=(const ChangingFile&) = delete;
  // Stopping and joining come before the close, so no step writes to a closed descriptor; a step
  // must return for the join to end.
  ~ChangingFile() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The file's current size, taken from the open descriptor.
std::size_t size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("fstat failed");
  return static_cast<std::size_t>(st.st_size);
}

// pwrite writes at an explicit offset and leaves the descriptor's own position unused.
void write_at(int fd, const std::string& bytes, std::size_t offset) {
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) < 0) {
    throw std::runtime_error("pwrite failed");
  }
}

// One mebibyte, 1048576 bytes.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// The ways a file may change under a reader, each repeated as long as the reader runs.
struct Change {
  std::string name;
  std::function<void(int fd, std::size_t round)> step;
};

// `content` is copied into the steps that rewrite it, so they never refer to the caller's string.
std::vector<Change> changes(const std::string& content) {
  return {
      // Appended to in pieces, up to a bound that keeps the read finite.
      {"grows",
       [](int fd, std::size_t round) {
         // From 32 MiB the file reaches the 96 MiB bound after 64 rounds of 1 MiB, each piece
         // filled with the round number as a byte; past the bound each step only waits 1 ms.
         if (size_of(fd) < 96 * kMiB) {
           write_at(fd, std::string(kMiB, static_cast<char>(round)), size_of(fd));
         } else {
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
       }},
      // Cut shorter and shorter, then written again whole.
      {"shrinks",
       [content](int fd, std::size_t) {
         // A 32 MiB file goes to 31, 30 and on down to 0 MiB; below 1 MiB the whole content is
         // written again at offset 0, and the cutting starts over.
         const std::size_t size = size_of(fd);
         if (size >= kMiB) {
           if (::ftruncate(fd, static_cast<off_t>(size - kMiB)) != 0) {
             throw std::runtime_error("ftruncate failed");
           }
         } else {
           write_at(fd, content, 0);
         }
       }},
      // Rewritten in place, the size kept.
      {"rewritten",
       [content](int fd, std::size_t round) {
         // A 64 KiB block at round * 7 * block modulo (size − block), so the block stays inside
         // the file: round 1 writes at 458752, and with the 32 MiB content the modulus is
         // 33488896, so round 100 writes at 45875200 − 33488896 = 12386304; each block is filled
         // with round + 1.
         const std::size_t block = 64 * 1024;
         const std::size_t offset = (round * 7 * block) % (content.size() - block);
         write_at(fd, std::string(block, static_cast<char>(round + 1)), offset);
       }},
  };
}

TEST(EvidenceImportTest, ASourceThatChangesDuringTheImportIsStoredAsHashedOrRefused) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  // 32 MiB, large enough that reading it overlaps many rounds of each change.
  const std::string content = binary_content(32 * kMiB);
  for (const Change& change : changes(content)) {
    SCOPED_TRACE(change.name);
    const fs::path file = tmp / "changing";
    write_bytes(file, content);
    // Taken for each change; a refused import must leave it unchanged.
    const std::string before = read_text(ws / "workspace.json");
    RunResult r;
    {
      // The ChangingFile is destroyed at the end of this block, so the file stops changing before
      // any check reads it.
      const ChangingFile changing(file, change.step);
      r = import(ws, case_id, file);
    }
    // Never a signal: either the bytes stored are the bytes hashed, or an Io error and nothing
    // saved.
    if (r.status != 0 && r.status != 1) {
      // Any status other than 0 or 1 ends this change's checks, since the run did not end through
      // the program's own result.
      ADD_FAILURE() << "status " << r.status << ": " << r.err;
      continue;
    }
    // Status 1 must be an I/O error with nothing saved.
    if (r.status == 1) {
      EXPECT_TRUE(r.err.starts_with("error: io error: ")) << r.err;
      EXPECT_EQ(read_text(ws / "workspace.json"), before);
      continue;
    }
    // Status 0: whatever bytes were stored, the printed hash, the recorded hash and a fresh verify
    // must all agree with them.
    const std::string id = imported_id(r);
    const std::string stored = read_text(ws / "objects" / (id + ".bin"));
    EXPECT_EQ(r.out, "evidence imported: " + id + " hash=" + hash_text(stored) + "\n");
    EXPECT_EQ(item_in(state_of(ws), id).original_hash.to_string(), hash_text(stored));
    const RunResult verified = verify(ws, id);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "VERIFIED: evidence " + id + " matches its recorded hash\n");
  }
  // No change left a staged or partial file in objects/.
  EXPECT_EQ(stray_files(ws), std::vector<std::string>{});
}

TEST(EvidenceListTest, ListsTheCasesItemsInStoredOrder) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string a = create_case(ws);
  const std::string b = create_case(ws);
  const fs::path file = tmp / "f";
  write_bytes(file, "abc");
  const std::string h = hash_text("abc");
  const std::string e1 = imported_id(import(ws, a, file, "interview-record"));
  const std::string e2 = imported_id(import(ws, b, file, "audio"));
  // The first case's two items are imported around the second case's, so its list shows only its
  // own items, in the order saved.
  const std::string e3 = imported_id(import(ws, a, file, "document"));
  // A longer custody state pushes the rest of its line to the right.
  edit_state(ws, [&](store::PersistedState& s) {
    for (cc::EvidenceItem& item : s.evidence) {
      if (item.id.to_string() == e3)
        item.chain_of_custody_state = cc::CustodyState::kTamperSuspected;
    }
  });
  struct Row {
    std::string case_id;
    std::optional<std::string> passphrase;
    int status;
    std::string out;
    std::string err;
  };
  // Columns are padded so that the hash starts at the same place whatever the type and custody
  // state; a wrong passphrase still lists, as nothing is unlocked.
  const std::vector<Row> rows = {
      {a, std::string(kPassphrase), 0,
       e1 + "  InterviewRecord Imported   " + h + "\n" + e3 + "  Document   TamperSuspected " + h +
           "\n",
       ""},
      {b, std::string(kPassphrase), 0, e2 + "  Audio      Imported   " + h + "\n", ""},
      // An unknown case is not an error: it has no items.
      {kUnknown, std::string(kPassphrase), 0, "", ""},
      // The passphrase is read, although nothing is opened with it.
      {a, std::nullopt, 1, "", kPassMissing},
      {a, std::string("typo"), 0,
       e1 + "  InterviewRecord Imported   " + h + "\n" + e3 + "  Document   TamperSuspected " + h +
           "\n",
       ""},
  };
  // Only a missing passphrase fails; "typo" gives the same listing as the real passphrase.
  for (const Row& row : rows) {
    const RunResult r = run_cli({"--dir", ws.string(), "evidence", "list", "--case", row.case_id},
                                RunEnv{row.passphrase, {}, {}});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST(EvidenceVerifyTest, VerdictOnTheStoredBlob) {
  TempDir tmp;
  const fs::path file = tmp / "f";
  const std::string content = binary_content(10000);
  write_bytes(file, content);
  // {id8} is filled with the first 8 characters of the id.
  const std::string tamper =
      "TAMPER DETECTED: evidence EvidenceId({id8}…) failed hash "
      "verification: recorded and recomputed hashes differ\n";
  struct Row {
    std::string name;
    std::function<void(const fs::path& blob, const fs::path& ws)> alter;
    int status;
    std::string out;
    std::string err;
    // The result of the hash_verified event the row must add; none means that no event is added
    // and nothing is saved.
    std::optional<keelstone::audit::AuditResult> recorded;  // the event added, if any
    std::optional<std::string> passphrase = std::string(kPassphrase);
  };
  using keelstone::audit::AuditResult;
  // tamper.substr(17) drops "TAMPER DETECTED: ", which is 17 characters, so standard error reads
  // "error: evidence EvidenceId(…) failed …"; a blob that cannot be read at all gives an io error
  // and records nothing.
  const std::vector<Row> rows = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 0,
       "VERIFIED: evidence {id} matches its recorded hash\n", "", AuditResult::kSuccess},
      {"one byte changed",
       [&](const fs::path& blob, const fs::path&) {
         std::string changed = content;
         changed[5000] = static_cast<char>(changed[5000] ^ 1);
         write_bytes(blob, changed);
       },
       1, tamper, "error: " + tamper.substr(17), AuditResult::kFailure},
      {"truncated",
       [&](const fs::path& blob, const fs::path&) { fs::resize_file(blob, content.size() - 1); }, 1,
       tamper, "error: " + tamper.substr(17), AuditResult::kFailure},
      {"extended", [&](const fs::path& blob, const fs::path&) { write_bytes(blob, content + "x"); },
       1, tamper, "error: " + tamper.substr(17), AuditResult::kFailure},
      {"emptied", [&](const fs::path& blob, const fs::path&) { write_bytes(blob, ""); }, 1, tamper,
       "error: " + tamper.substr(17), AuditResult::kFailure},
      {"deleted", [](const fs::path& blob, const fs::path&) { fs::remove(blob); }, 1, "",
       "error: io error: No such file or directory\n", std::nullopt},
      {"objects directory gone",
       [](const fs::path&, const fs::path& ws) { fs::remove_all(ws / "objects"); }, 1, "",
       "error: io error: No such file or directory\n", std::nullopt},
      {"blob is a directory",
       [](const fs::path& blob, const fs::path&) {
         fs::remove(blob);
         fs::create_directory(blob);
       },
       1, "", "error: io error: Is a directory\n", std::nullopt},
      {"wrong passphrase", [](const fs::path&, const fs::path&) {}, 1, "", kUnlockFailed,
       std::nullopt, std::string("typo")},
      {"no passphrase", [](const fs::path&, const fs::path&) {}, 1, "", kPassMissing, std::nullopt,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh workspace per row, so each item's log holds only its import event before the verify.
    TempDir dir;
    const fs::path ws = copy_workspace(dir / "ws");
    const std::string case_id = create_case(ws);
    const std::string id = imported_id(import(ws, case_id, file));
    const fs::path blob = ws / "objects" / (id + ".bin");
    // The alteration comes after the import and before the snapshot, so `before` already holds the
    // item and its first event.
    row.alter(blob, ws);
    const std::string before = read_text(ws / "workspace.json");
    const std::map<std::string, std::string> values{{"id", id}, {"id8", id.substr(0, 8)}};
    // Any --case is accepted; the id may be typed in upper case.
    std::string typed = id;
    // The id is typed in upper case.
    std::transform(typed.begin(), typed.end(), typed.begin(), ::toupper);
    const RunResult r = verify(ws, typed, kUnknown, RunEnv{row.passphrase, {}, {}});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, fill(row.out, values));
    EXPECT_EQ(r.err, fill(row.err, values));
    const store::PersistedState state = state_of(ws);
    const auto& events = state.custody_logs.at(evidence_id(id)).events();
    // With no event expected, the state file is unchanged byte for byte and the log still has only
    // the import event.
    if (!row.recorded) {
      EXPECT_EQ(read_text(ws / "workspace.json"), before);
      EXPECT_EQ(events.size(), 1u);
      continue;
    }
    // The verify's event is second, and its result records the verdict.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].sequence, 2u);
    EXPECT_EQ(events[1].event.action, "evidence.hash_verified");
    EXPECT_EQ(events[1].event.result, *row.recorded);
    // The item itself is not changed by a verification.
    EXPECT_EQ(item_in(state, id).chain_of_custody_state, cc::CustodyState::kImported);
    // The failure is part of an intact chain.
    const RunResult chain = custody(ws, id);
    // A failed verification is still a properly signed link, so the chain passes with 2 events.
    EXPECT_EQ(chain.status, 0) << chain.err;
    EXPECT_TRUE(chain.out.ends_with("chain verify: PASS (2 events)\n")) << chain.out;
  }
}

TEST(EvidenceVerifyTest, ABlobThatChangesDuringTheVerifyGivesAVerdict) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const fs::path file = tmp / "f";
  const std::string content = binary_content(32 * kMiB);
  write_bytes(file, content);
  const std::string tamper_prefix = "TAMPER DETECTED: evidence EvidenceId(";
  for (const Change& change : changes(content)) {
    SCOPED_TRACE(change.name);
    // A fresh import per change, from the unchanging source, so each log holds one event and the
    // verify must add the second.
    const std::string id = imported_id(import(ws, case_id, file));
    const fs::path blob = ws / "objects" / (id + ".bin");
    RunResult r;
    {
      // This time the stored blob changes while verify reads it.
      const ChangingFile changing(blob, change.step);
      r = verify(ws, id);
    }
    // Never a signal: the bytes read either match or do not, and the run is on record.
    if (r.status != 0 && r.status != 1) {
      // Any status other than 0 or 1 ends this change's checks.
      ADD_FAILURE() << "status " << r.status << ": " << r.err;
      continue;
    }
    if (r.status == 0) {
      EXPECT_EQ(r.out, "VERIFIED: evidence " + id + " matches its recorded hash\n");
    } else {
      EXPECT_TRUE(r.out.starts_with(tamper_prefix)) << r.out;
      // The error line is the verdict line with its first 17 characters, "TAMPER DETECTED: ",
      // replaced by "error: ".
      EXPECT_EQ("error: " + r.out.substr(17), r.err);
    }
    const store::PersistedState state = state_of(ws);
    const auto& events = state.custody_logs.at(evidence_id(id)).events();
    // Either way the run is recorded, as Success or Failure to match the status.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event.result, r.status == 0 ? keelstone::audit::AuditResult::kSuccess
                                                    : keelstone::audit::AuditResult::kFailure);
  }
}

TEST(EvidenceVerifyTest, EveryRunIsRecordedAndAFailedSavePrintsNoVerdict) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  const fs::path file = tmp / "f";
  write_bytes(file, "abc");
  const std::string id = imported_id(import(ws, case_id, file));
  // The import plus two verifies give a log of 3 events.
  for (int i = 0; i < 2; ++i) {
    const RunResult r = verify(ws, id, case_id);
    EXPECT_EQ(r.out, "VERIFIED: evidence " + id + " matches its recorded hash\n");
  }
  EXPECT_EQ(state_of(ws).custody_logs.at(evidence_id(id)).size(), 3u);

  // An item whose log entry is gone starts a new log.
  edit_state(ws, [&](store::PersistedState& s) { s.custody_logs.clear(); });
  // With the logs cleared, verify starts a new log whose first event, at sequence 1, is its own.
  EXPECT_EQ(verify(ws, id).status, 0);
  const store::PersistedState restarted = state_of(ws);
  const auto& events = restarted.custody_logs.at(evidence_id(id)).events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[0].event.action, "evidence.hash_verified");

  // Unknown evidence.
  const RunResult unknown = verify(ws, kUnknown);
  // An unknown evidence id fails before anything is recorded.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no evidence " + kUnknown + "\n");

  // The save comes before the verdict: when it fails, no verdict is printed.
  const std::string before = read_text(ws / "workspace.json");
  // One block, 512 or 1024 bytes, is smaller than the saved state, so the save fails; the id fills
  // both --case and --evidence, since any case is accepted.
  const std::string script =
      "ulimit -f 1; exec \"$0\" --dir \"$1\" evidence verify --case \"$2\" --evidence \"$2\"";
  const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' sh -c '" +
                          script + "' '" + binary_path().string() + "' '" + ws.string() + "' '" +
                          id + "' 2>&1 | cat > '" + (tmp / "out").string() + "'";
  // The status is cat's and is 0 whenever the pipeline runs.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Only the save's error appears: no VERIFIED line and no event saved.
  EXPECT_EQ(read_text(tmp / "out"), "error: io error: File too large\n");
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

TEST(EvidenceCustodyTest, PrintsEveryEventThenTheChainVerdict) {
  TempDir tmp;
  const fs::path base = copy_workspace(tmp / "base");
  const std::string case_id = create_case(base);
  const fs::path file = tmp / "f";
  write_bytes(file, "abc");
  // Base history: the import, a verify that passes, the blob changed to "abd", then a verify that
  // fails, giving events Success, Success, Failure.
  const std::string id = imported_id(import(base, case_id, file));
  ASSERT_EQ(verify(base, id).status, 0);
  write_bytes(base / "objects" / (id + ".bin"), "abd");
  ASSERT_EQ(verify(base, id).status, 1);
  const store::PersistedState state = state_of(base);
  const auto& events = state.custody_logs.at(evidence_id(id)).events();
  ASSERT_EQ(events.size(), 3u);
  // Timestamps are taken from the saved events, since the program sets them.
  const std::map<std::string, std::string> values{{"t1", events[0].event.occurred_at.to_rfc3339()},
                                                  {"t2", events[1].event.occurred_at.to_rfc3339()},
                                                  {"t3", events[2].event.occurred_at.to_rfc3339()},
                                                  {"id8", id.substr(0, 8)}};
  const std::string l1 = "seq=1    evidence.imported                result=Success at={t1}\n";
  const std::string l2 = "seq=2    evidence.hash_verified           result=Success at={t2}\n";
  const std::string l3 = "seq=3    evidence.hash_verified           result=Failure at={t3}\n";
  // The start of each failing verdict line; the reason of the row follows it.
  const std::string fail =
      "chain verify: FAIL — chain of custody for evidence EvidenceId({id8}…) "
      "does not verify: ";

  using Events = std::vector<keelstone::audit::SignedAuditEvent>;
  struct Row {
    std::string name;
    std::function<void(Events&)> alter;  // null: the entry is removed
    std::string out;
    std::string reason;  // empty: the chain verifies
  };
  // A changed signed field or signature fails the signature check, removed or reordered events
  // break the previous-hash link at the first event out of place, a changed sequence number is a
  // gap, and an item with no log passes with 0 events.
  const std::vector<Row> rows = {
      {"untouched", [](Events&) {}, l1 + l2 + l3 + "chain verify: PASS (3 events)\n", ""},
      {"entry removed", nullptr, "chain verify: PASS (0 events)\n", ""},
      {"field changed",
       [](Events& e) { e[1].event.result = keelstone::audit::AuditResult::kFailure; },
       l1 + "seq=2    evidence.hash_verified           result=Failure at={t2}\n" + l3 + fail,
       "signature verification failed"},
      {"action changed", [](Events& e) { e[0].event.action = "evidence.exported"; },
       "seq=1    evidence.exported                result=Success at={t1}\n" + l2 + l3 + fail,
       "signature verification failed"},
      {"first event removed", [](Events& e) { e.erase(e.begin()); }, l2 + l3 + fail,
       "validation failed: audit chain broken at sequence 2: previous-hash link does not match "
       "the preceding event"},
      {"middle event removed", [](Events& e) { e.erase(e.begin() + 1); }, l1 + l3 + fail,
       "validation failed: audit chain broken at sequence 3: previous-hash link does not match "
       "the preceding event"},
      {"last event removed", [](Events& e) { e.pop_back(); },
       l1 + l2 + "chain verify: PASS (2 events)\n", ""},
      {"two swapped", [](Events& e) { std::swap(e[1], e[2]); }, l1 + l3 + l2 + fail,
       "validation failed: audit chain broken at sequence 3: previous-hash link does not match "
       "the preceding event"},
      {"signature changed", [](Events& e) { e[2].signature = e[1].signature; }, l1 + l2 + l3 + fail,
       "signature verification failed"},
      {"sequence changed", [](Events& e) { e[1].sequence = 7; },
       l1 + "seq=7    evidence.hash_verified           result=Success at={t2}\n" + l3 + fail,
       "validation failed: audit chain sequence gap: expected 2, found 7"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row edits its own copy of the base workspace, so edits never build on one another.
    const fs::path ws = tmp / ("ws" + std::to_string(n++));
    fs::copy(base, ws, fs::copy_options::recursive);
    edit_state(ws, [&](store::PersistedState& s) {
      const cc::EvidenceId key = evidence_id(id);
      // A null `alter` removes the item's log entry entirely.
      if (!row.alter) {
        s.custody_logs.erase(key);
        return;
      }
      Events altered = s.custody_logs.at(key).events();
      row.alter(altered);
      // The altered events are put back as a new log in place of the old one.
      s.custody_logs.insert_or_assign(key, casewarden::engine::CustodyLog(std::move(altered)));
    });
    const std::string before = read_text(ws / "workspace.json");
    const RunResult r = custody(ws, id);
    const bool passes = row.reason.empty();
    EXPECT_EQ(r.status, passes ? 0 : 1);
    // On failure the reason ends the verdict line on standard output.
    EXPECT_EQ(r.out, fill(row.out + (passes ? "" : row.reason + "\n"), values));
    // fail.substr(23) drops "chain verify: FAIL — ": 19 bytes, then the dash, which is 3 bytes in
    // UTF-8, then a space, so standard error begins "error: chain of custody …".
    EXPECT_EQ(r.err, passes ? "" : fill("error: " + fail.substr(23) + row.reason + "\n", values));
    // Custody only reads: the state file is unchanged.
    EXPECT_EQ(read_text(ws / "workspace.json"), before);
  }

  // The chain is checked with the key the passphrase unlocks; without one nothing is shown.
  struct Refusal {
    std::string evidence;
    std::optional<std::string> passphrase;
    std::string err;
  };
  // Wrong passphrase, no passphrase and unknown evidence each give status 1 with nothing on
  // standard output.
  for (const Refusal& row : std::vector<Refusal>{
           {id, std::string("typo"), kUnlockFailed},
           {id, std::nullopt, kPassMissing},
           {kUnknown, std::string(kPassphrase), "error: no evidence " + kUnknown + "\n"}}) {
    const RunResult r = custody(base, row.evidence, RunEnv{row.passphrase, {}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
}

TEST(EvidenceConcurrencyTest, ConcurrentImportsAllLand) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws);
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 6; ++i) {
    // Appended, not "…" + a temporary, which an optimised g++ 12 takes for an overlapping copy.
    const fs::path file = tmp / std::string("f").append(std::to_string(i));
    // Each run reads its own file with distinct content.
    write_bytes(file, std::string("content ").append(std::to_string(i)));
    // The lambda copies `file`; `ws` and `case_id` are taken by reference and outlive every run,
    // as all are waited for below in this scope.
    runs.push_back(std::async(std::launch::async, [&, file] { return import(ws, case_id, file); }));
  }
  std::set<std::string> imported;
  // Every import must succeed and print its id.
  for (auto& run : runs) imported.insert(imported_id(run.get()));
  const store::PersistedState state = state_of(ws);
  std::set<std::string> stored;
  for (const cc::EvidenceItem& item : state.evidence) {
    stored.insert(item.id.to_string());
    EXPECT_EQ(state.custody_logs.at(item.id).size(), 1u);
  }
  // Six distinct ids, and the saved items are exactly those printed: no run's save replaced
  // another's, and each item has a log of one event.
  EXPECT_EQ(imported.size(), 6u);
  EXPECT_EQ(stored, imported);
}

}  // namespace
}  // namespace casewardenctl::cli::testing
