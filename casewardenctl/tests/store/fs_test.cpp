#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/target.hpp"
#include "casewardenctl/store/temp_name.hpp"
#include "casewardenctl/store/write.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
namespace support = casewarden::test_support;
using testing::entries;
using testing::TempDir;
using testing::write_all;

TEST(WriteFileAtomicallyTest, FollowsLinksAndKeepsThem) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> what it names
    std::string written;  // the file that ends up holding the bytes
  };
  const Case cases[] = {
      {"link to a file", {{"state", "real"}}, "real"},
      {"dangling link", {{"state", "missing"}}, "missing"},
      {"dangling link into a subdirectory", {{"state", "sub/missing"}}, "sub/missing"},
      {"chain of links", {{"state", "second"}, {"second", "sub/../third"}}, "third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory(tmp.path() / "sub");
    write_all(tmp.path() / "real", "old");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, tmp.path() / link);
    ASSERT_TRUE(write_file_atomically(tmp.path() / "state", std::string_view("new")));
    EXPECT_EQ(support::read_file(tmp.path() / c.written), "new");
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
    }
    EXPECT_EQ(entries(tmp.path() / "sub").count("missing"), c.written == "sub/missing" ? 1U : 0U);
  }

  TempDir tmp;
  fs::create_symlink("b", tmp.path() / "a");
  fs::create_symlink("a", tmp.path() / "b");
  auto looped = write_file_atomically(tmp.path() / "a", std::string_view("x"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "a"));
}

TEST(WriteFileAtomicallyTest, WritesBytesAndCreatesMissingFiles) {
  TempDir tmp;
  const fs::path path = tmp.path() / "blob.bin";
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 0};
  ASSERT_TRUE(write_file_atomically(path, bytes));
  const std::string back = support::read_file(path);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);
  ASSERT_TRUE(write_file_atomically(path, std::string_view()));
  EXPECT_EQ(fs::file_size(path), 0U);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"blob.bin"}));

  auto missing = write_file_atomically(tmp.path() / "no-dir" / "x", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The real calls, but for those told to fail, each with its error; `before_rename` changes the
// file system between the lookup of a path and the rename that ends its write, as another
// program could.
class ScriptedFileSystem : public FileSystem {
 public:
  std::optional<std::errc> check_writable_fails;
  std::optional<std::errc> rename_fails;
  std::optional<std::errc> sync_directory_fails;
  std::function<void()> before_rename;

  FsStatus check_writable(int dir, const std::string& name) override {
    if (check_writable_fails) return fail(*check_writable_fails);
    return FileSystem::check_writable(dir, name);
  }
  FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    if (rename_fails) return fail(*rename_fails);
    if (before_rename) before_rename();
    return FileSystem::rename(dir, from, to);
  }
  FsStatus sync_directory(int dir) override {
    if (sync_directory_fails) return fail(*sync_directory_fails);
    return FileSystem::sync_directory(dir);
  }

 private:
  static std::unexpected<std::error_code> fail(std::errc error) {
    return std::unexpected(std::make_error_code(error));
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The lookup and check_target, as write_file_atomically starts.
FsStatus look_up_and_check(const fs::path& path, FileSystem& fs) {
  auto target = look_up_target(path);
  if (!target) return std::unexpected(target.error());
  return check_target(*target, fs);
}

// An existing file this process may not write is refused before anything is written, and so are
// a new file in a directory it may not write and a directory.
TEST(WriteFileAtomicallyTest, RefusesWhatAWriteInPlaceWouldRefuse) {
  struct Case {
    std::string name;
    std::string path;  // in the temporary directory, which holds "file" and "link" to it
    bool refuse_writing;
    std::optional<std::errc> error;
  };
  const Case cases[] = {
      {"existing file not writable", "file", true, std::errc::permission_denied},
      {"through a link", "link", true, std::errc::permission_denied},
      {"a directory", "sub", false, std::errc::is_a_directory},
      {"a new file in a directory not writable", "new", true, std::errc::permission_denied},
      {"a new file", "new", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_all(tmp.path() / "file", "old");
    fs::create_symlink("file", tmp.path() / "link");
    fs::create_directory(tmp.path() / "sub");
    const auto before = entries(tmp.path());
    ScriptedFileSystem fs;
    if (c.refuse_writing) fs.check_writable_fails = std::errc::permission_denied;
    const fs::path path = tmp.path() / c.path;
    const auto checked = look_up_and_check(path, fs);
    const auto written = write_file_atomically(path, std::string_view("new"), fs);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.error);
      EXPECT_EQ(entries(tmp.path()), before);
    } else {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(written);
      EXPECT_EQ(support::read_file(path), "new");
    }
    EXPECT_EQ(support::read_file(tmp.path() / "file"), "old");
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link"));
  }
}

// Another program swaps a link or a directory in between the lookup of the path and the rename
// that ends the write: the rename still lands in the directory entry that was looked up, and
// what the planted link names is never touched.
TEST(WriteFileAtomicallyTest, ALinkOrDirectorySwappedInAfterTheLookupCannotRedirectTheWrite) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> swap;
    std::string written;  // under the root: the file that ends up holding the bytes
  };
  const Case cases[] = {
      {"the directory replaced by a link to another",
       [](const fs::path& root) {
         fs::rename(root / "ws", root / "ws-moved");
         fs::create_directory_symlink("elsewhere", root / "ws");
       },
       "ws-moved/state"},
      {"a link planted at the name",
       [](const fs::path& root) {
         fs::remove(root / "ws" / "state");
         fs::create_symlink(root / "victim", root / "ws" / "state");
       },
       "ws/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path& root = tmp.path();
    fs::create_directory(root / "ws");
    fs::create_directory(root / "elsewhere");
    write_all(root / "ws" / "state", "old");
    write_all(root / "elsewhere" / "state", "victim");
    write_all(root / "victim", "victim");
    ScriptedFileSystem fs;
    int swaps = 0;
    fs.before_rename = [&] {
      ++swaps;
      c.swap(root);
    };
    ASSERT_TRUE(write_file_atomically(root / "ws" / "state", std::string_view("new"), fs));
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(support::read_file(root / c.written), "new");
    EXPECT_FALSE(fs::is_symlink(root / c.written));
    EXPECT_EQ(entries(root / c.written.substr(0, c.written.find('/'))),
              std::set<std::string>{"state"});
    EXPECT_EQ(support::read_file(root / "elsewhere" / "state"), "victim");
    EXPECT_EQ(entries(root / "elsewhere"), std::set<std::string>{"state"});
    EXPECT_EQ(support::read_file(root / "victim"), "victim");
  }
}

// A path naming one of this program's descriptors is written into a duplicate of it, keeping its
// flags: the earlier content of a file opened for appending stays, and the bytes follow it.
TEST(WriteFileAtomicallyTest, AppendsToADescriptorOpenForAppending) {
  TempDir tmp;
  const fs::path log = tmp.path() / "log";
  write_all(log, "earlier\n");
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  const UniqueFd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending);
  const std::string path = "/proc/self/fd/" + std::to_string(appending.get());
  ASSERT_TRUE(write_file_atomically(path, std::string_view("appended\n")));
  EXPECT_EQ(support::read_file(log), "earlier\nappended\n");
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written into, not renamed over
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"log"});
}

// A FIFO (or a device) is written into, as a write in place would: it stays what it is, and no
// temporary file is made beside it.
TEST(WriteFileAtomicallyTest, WritesIntoFilesThatAreNotRegular) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe", tmp.path() / "link");
  for (const std::string name : {"pipe", "link"}) {
    SCOPED_TRACE(name);
    auto read = std::async(std::launch::async, [&] { return support::read_file(fifo); });
    ASSERT_TRUE(write_file_atomically(tmp.path() / name, std::string_view("through the pipe")));
    EXPECT_EQ(read.get(), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"link", "pipe"}));
  }
  ASSERT_TRUE(write_file_atomically("/dev/null", std::string_view("nothing")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Nothing is at the target before commit(): the new bytes wait beside it, and go when the write
// is dropped; commit() puts them in place with the replaced file's permissions, and says whether
// they are in place when it fails.
TEST(PendingWriteTest, TheTargetChangesOnlyOnCommit) {
  struct Case {
    std::string name;
    bool commit;
    std::optional<std::errc> rename_fails;
    std::optional<std::errc> sync_directory_fails;
    bool in_place;
  };
  const Case cases[] = {
      {"committed", true, std::nullopt, std::nullopt, true},
      {"dropped", false, std::nullopt, std::nullopt, false},
      {"rename fails", true, std::errc::read_only_file_system, std::nullopt, false},
      {"directory flush fails", true, std::nullopt, std::errc::io_error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp.path() / "pkg.json";
    write_all(target, "old");
    ::chmod(target.c_str(), 0640);
    ScriptedFileSystem fs;
    fs.rename_fails = c.rename_fails;
    fs.sync_directory_fails = c.sync_directory_fails;
    {
      auto found = look_up_target(target);
      ASSERT_TRUE(found);
      auto pending = PendingWrite::prepare(std::move(*found), bytes_of("new"), fs);
      ASSERT_TRUE(pending);
      EXPECT_EQ(support::read_file(target), "old");
      EXPECT_EQ(entries(tmp.path()).size(), 2U);  // the target and the staged bytes
      if (c.commit) {
        const auto committed = pending->commit();
        const auto error = c.rename_fails ? c.rename_fails : c.sync_directory_fails;
        if (error) {
          ASSERT_FALSE(committed);
          EXPECT_EQ(committed.error(), *error);
        } else {
          EXPECT_TRUE(committed);
        }
      }
      EXPECT_EQ(pending->in_place(), c.in_place);
    }
    EXPECT_EQ(support::read_file(target), c.in_place ? "new" : "old");
    EXPECT_EQ(mode_of(target), 0640U);
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"pkg.json"});
  }
}

// A FIFO is opened by prepare(), which waits for its reader then, so that commit() only writes;
// a socket, which cannot be opened at all, is refused by prepare().
TEST(PendingWriteTest, AFifoIsOpenedWhenPreparedAndWrittenOnCommit) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // Looked up before the reader starts: the lookup opens nothing for reading or writing, so a
    // failed one leaves no reader waiting for ever.
    auto found = look_up_target(fifo);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, WriteTarget::Kind::kSpecial);
    auto read = std::async(std::launch::async, [&] { return support::read_file(fifo); });
    auto pending = PendingWrite::prepare(std::move(*found), bytes_of("later"));
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->writes_in_place());
    EXPECT_FALSE(pending->in_place());
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"pipe"});
    EXPECT_TRUE(pending->commit());
    EXPECT_TRUE(pending->in_place());
    EXPECT_EQ(read.get(), "later");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));

  const fs::path socket_path = tmp.path() / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto socket_target = look_up_target(socket_path);
  ASSERT_TRUE(socket_target);
  const auto refused = PendingWrite::prepare(std::move(*socket_target), bytes_of("never"));
  ::close(sock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::no_such_device_or_address);
}

// Past the caller's own commit point, dropping the write keeps its temporary file where
// temp_path() names it, with the bytes, for the caller to report; before it, the file goes.
TEST(PendingWriteTest, KeepsItsTemporaryFileOnceTheCallerHasCommitted) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    TempDir tmp;
    const fs::path target = tmp.path() / "pkg.json";
    write_all(target, "old");
    fs::path temp;
    {
      auto found = look_up_target(target);
      ASSERT_TRUE(found);
      auto pending = PendingWrite::prepare(std::move(*found), bytes_of("new"));
      ASSERT_TRUE(pending);
      pending->keep_once(&committed);
      temp = pending->temp_path();
    }
    EXPECT_EQ(temp.parent_path(), tmp.path());
    EXPECT_TRUE(is_temp_name_of(temp.filename().native(), "pkg.json")) << temp;
    EXPECT_EQ(support::read_file(target), "old");
    if (committed) {
      EXPECT_EQ(support::read_file(temp), "new");
      EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"pkg.json", temp.filename().string()}));
    } else {
      EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"pkg.json"});
    }
  }
}

// Whether `fd` is the directory at `path`.
bool is_directory_at(const UniqueFd& fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A descriptor of this process at a number of its own, well above the ones in use.
UniqueFd duplicate_high(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 100)); }

TEST(LookUpTargetTest, HoldsWhatTheKernelFound) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directory(root / "sub");
  fs::create_directory(root / "other");
  write_all(root / "file", "x");
  write_all(root / "other" / "real", "x");
  fs::create_symlink(root / "other" / "real", root / "link");
  fs::create_symlink(root / "other" / "missing", root / "dangling");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);
  const UniqueFd writable = duplicate_high(write_end.get());
  const UniqueFd read_only = duplicate_high(read_end.get());
  // A descriptor on a file that no name reaches any more.
  write_all(root / "gone", "x");
  const UniqueFd gone_opened(::open((root / "gone").c_str(), O_WRONLY | O_CLOEXEC));
  const UniqueFd gone = duplicate_high(gone_opened.get());
  ASSERT_TRUE(gone);
  fs::remove(root / "gone");
  const std::string gone_number = std::to_string(gone.get());
  UniqueFd closed = duplicate_high(write_end.get());
  ASSERT_TRUE(writable && read_only && closed);
  const std::string closed_number = std::to_string(closed.get());
  closed.reset();
  const std::string writable_number = std::to_string(writable.get());
  const std::string read_only_number = std::to_string(read_only.get());

  using Kind = WriteTarget::Kind;
  struct Case {
    std::string name;
    fs::path path;
    bool create_at_dangling_link;
    std::optional<std::errc> error;
    Kind kind = Kind::kNew;
    fs::path dir = {};      // kNew, kRegular: the directory held
    std::string file = {};  // kNew, kRegular: the name in it
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"a new name", root / "new", true, none, Kind::kNew, root, "new"},
      {"a regular file", root / "file", true, none, Kind::kRegular, root, "file"},
      {"a link to a file in another directory", root / "link", true, none, Kind::kRegular,
       root / "other", "real"},
      {"a dangling link, not followed", root / "dangling", false, none, Kind::kNew, root,
       "dangling"},
      // Created by this row, and so no longer dangling after it.
      {"a dangling link", root / "dangling", true, none, Kind::kRegular, root / "other", "missing"},
      {"a directory", root / "sub", true, std::errc::is_a_directory},
      {"a path ending in /.", root / "sub" / ".", true, std::errc::is_a_directory},
      {"a path ending in /", root.string() + "/sub/", true, std::errc::is_a_directory},
      {"/proc/self/fd/N", "/proc/self/fd/" + writable_number, true, none, Kind::kDescriptor},
      {"/dev/fd/N", "/dev/fd/" + writable_number, true, none, Kind::kDescriptor},
      {"a descriptor open for reading only", "/dev/fd/" + read_only_number, true,
       std::errc::bad_file_descriptor},
      {"a closed descriptor", "/proc/self/fd/" + closed_number, true,
       std::errc::bad_file_descriptor},
      // The caller holds it, and reads the package back through it.
      {"a descriptor on a deleted file", "/dev/fd/" + gone_number, true, none, Kind::kDescriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = look_up_target(c.path, AT_FDCWD, c.create_at_dangling_link);
    if (c.error) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->kind, c.kind);
    if (c.kind == Kind::kDescriptor) {
      EXPECT_EQ(target->descriptor, std::stoi(c.path.filename().string()));
      EXPECT_EQ(target->display(), c.path);
    } else {
      EXPECT_TRUE(is_directory_at(target->dir, c.dir));
      EXPECT_EQ(target->name, c.file);
      // Named in messages as the kernel reached it.
      EXPECT_EQ(target->display(), c.dir / c.file);
    }
  }
  // The file made for the dangling link stays: nothing proves it is still the one made.
  EXPECT_EQ(entries(root / "other"), (std::set<std::string>{"missing", "real"}));
}

// The file a dangling link names is created by the lookup, so that the kernel says where it
// is; it stays whether or not it is then written, and the link stays too.
TEST(LookUpTargetTest, TheFileMadeForADanglingLinkStays) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    TempDir tmp;
    fs::create_directory(tmp.path() / "other");
    const fs::path missing = tmp.path() / "other" / "missing";
    fs::create_symlink(missing, tmp.path() / "link");
    {
      auto target = look_up_target(tmp.path() / "link");
      ASSERT_TRUE(target) << target.error().message();
      EXPECT_EQ(support::read_file(missing), "");
      auto pending = PendingWrite::prepare(std::move(*target), bytes_of("new"));
      ASSERT_TRUE(pending);
      if (commit) {
        ASSERT_TRUE(pending->commit());
      }
    }
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link"));
    EXPECT_EQ(entries(tmp.path() / "other"), std::set<std::string>{"missing"});
    EXPECT_EQ(support::read_file(missing), commit ? "new" : "");
  }
}

TEST(IsTempNameOfTest, TakesExactlySixteenLowerCaseHexDigits) {
  struct Case {
    std::string_view candidate;
    bool taken;
  };
  const Case cases[] = {
      {".workspace.json.tmp-0123456789abcdef", true},
      {".workspace.json.tmp-0123456789abcde", false},    // 15 digits
      {".workspace.json.tmp-0123456789abcdef0", false},  // 17 digits
      {".workspace.json.tmp-0123456789ABCDEF", false},   // upper case
      {".workspace.json.tmp-0123456789abcdeg", false},   // not a hex digit
      {".workspace.json.tmp-", false},
      {"workspace.json.tmp-0123456789abcdef", false},  // no leading dot
      {".workspace.jsonXtmp-0123456789abcdef", false},
      {".workspace.pending.tmp-0123456789abcdef", false},  // another file's
      {".workspace.jso.tmp-0123456789abcdef0", false},     // another file's, as long
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_temp_name_of(c.candidate, "workspace.json"), c.taken) << c.candidate;
  }
}

TEST(ReadFileTest, ReadsWholeFilesAndReportsErrors) {
  TempDir tmp;
  std::string big(std::size_t{300} * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_all(tmp.path() / "big", big);
  EXPECT_EQ(read_file(tmp.path() / "big"), big);
  // Large enough to be read in slices at once: each must land in its place.
  std::string huge((std::size_t{9} << 20) + 3, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 31 + (i >> 12));
  write_all(tmp.path() / "huge", huge);
  const auto huge_text = read_file(tmp.path() / "huge");
  ASSERT_TRUE(huge_text);
  EXPECT_TRUE(*huge_text == huge);
  EXPECT_EQ(
      std::string_view(huge_text->data() + huge.size(), keelstone::json::PaddedText::kPadding),
      std::string(keelstone::json::PaddedText::kPadding, '\0'));
  write_all(tmp.path() / "empty", "");
  EXPECT_EQ(read_file(tmp.path() / "empty"), "");
  EXPECT_EQ(read_file(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(tmp.path()).error(), std::errc::is_a_directory);
}

// A large file is read on several threads. Whatever a thread start throws, or wherever among
// the starts it first throws, the part that thread would have read is read on the calling
// thread, and the file comes back whole and in order.
TEST(ReadFileTest, ReadsLargeFilesWholeWhenThreadsCannotBeStarted) {
  TempDir tmp;
  std::string huge((std::size_t{9} << 20) + 5, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 7 + (i >> 13));
  const auto path = tmp.path() / "huge";
  write_all(path, huge);

  struct Case {
    std::string_view name;
    int started_before_failing;  // threads started normally before the starts fail
    std::function<void()> fail;  // throws what the failing starts throw
  };
  const Case cases[] = {
      {"no memory for any thread", 0, [] { throw std::bad_alloc(); }},
      {"no memory once one thread runs", 1, [] { throw std::bad_alloc(); }},
      {"no thread once two run", 2,
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       }},
      {"something else thrown", 1, [] { throw 42; }},
      {"no thread and no exception", 0, [] {}},
  };
  for (const Case& c : cases) {
    int starts = 0;
    const StartThread start = [&](std::function<void()> work) {
      if (starts++ < c.started_before_failing) return std::thread(std::move(work));
      c.fail();
      return std::thread();
    };
    const auto text = read_file(path, start);
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(*text == huge) << c.name;
    // A start failed: the read went through the calling thread's fallback.
    EXPECT_GT(starts, c.started_before_failing) << c.name;
  }
}

// Files of every size come back whole with zeroed room after them, including when the file ends
// just before a page boundary or right on one.
TEST(ReadFileTest, LeavesZeroedRoomAfterTheBytesWhateverTheFileAndItsSize) {
  TempDir tmp;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (const std::size_t size : {std::size_t{5000}, kMiB + 4096 - 10, kMiB + 3 * 4096}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const auto path = tmp.path() / std::to_string(size);
    write_all(path, bytes);
    files.emplace_back(path, std::move(bytes));
  }
  // A file whose size says nothing (zero), so that the buffer grows while it is read.
  files.emplace_back("/proc/self/maps", "");
  for (const auto& [path, bytes] : files) {
    const auto text = read_file(path);
    ASSERT_TRUE(text) << path;
    ASSERT_GT(text->size(), 0U) << path;
    if (!bytes.empty()) {
      EXPECT_TRUE(*text == bytes) << path;
    }
    const std::string_view after(text->data() + text->size(),
                                 keelstone::json::PaddedText::kPadding);
    EXPECT_EQ(after, std::string(keelstone::json::PaddedText::kPadding, '\0')) << path;
  }
}

// Another program may rewrite or truncate a file in place at any time. The text read before
// stays as it was read: a mapped file would now show the new bytes, or end the process with
// SIGBUS on the pages past the new end.
TEST(ReadFileTest, KeepsTheTextReadWhenTheFileChangesAfterwards) {
  TempDir tmp;
  const auto path = tmp.path() / "workspace.json";
  std::string bytes(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_all(path, bytes);
  const auto text = read_file(path);
  ASSERT_TRUE(text);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("rewritten", f), 0);
    ASSERT_EQ(std::fclose(f), 0);
  }
  fs::resize_file(path, 100);
  EXPECT_TRUE(*text == bytes);
}

}  // namespace
}  // namespace casewardenctl::store
