/*
 * Tests the workspace store end to end: how PersistedState and its hex salt map to and from JSON,
 * how init_workspace, load_workspace and load_workspace_for_update create and open a workspace
 * directory, and how save_workspace and write_file_atomically replace files. Failures are injected
 * by subclassing FileSystem and overriding one call, so a test can check afterwards that the
 * previous file and the directory listing are unchanged. Process-level behaviour is tested in
 * forked children whose exit status carries the result back: the file size limit, the workspace
 * lock, and concurrent updates or inits. Each test works inside a TempDir that is removed, with
 * everything in it, when the test ends.
 */
#include "casewardenctl/store/workspace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "keelstone/json/json.hpp"
#include "sample_state.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
namespace json = keelstone::json;

// ---- helpers ----

class TempDir {
 public:
  // Makes a fresh directory under the system temp directory. mkdtemp rewrites the XXXXXX in place,
  // which is why the pattern is a mutable std::string passed through data(). A failure aborts the
  // test binary, since no test can run without its directory.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "workspace-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // Copying is deleted because each copy's destructor would remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Uses the error_code overload so the destructor never throws; anything that cannot be removed
  // is simply left behind.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads a whole file as raw bytes. A file that cannot be opened yields an empty string rather than
// an error, so a test comparing against expected text fails on that comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates, then writes the text byte for byte. Failures are not reported, so this helper suits
// test setup only.
void write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lists only the names directly inside dir, without recursing, as a sorted set. Tests can then
// compare whole directory contents regardless of iteration order; a directory that cannot be read
// throws.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The message without its " at line L column C" suffix, which must be there.
std::string without_position(const std::string& message) {
  // The pattern is anchored at the end, so only a trailing position is stripped. The EXPECT turns
  // a missing suffix into a test failure, while the message is still returned unchanged.
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+$");
  EXPECT_TRUE(std::regex_search(message, kSuffix)) << message;
  return std::regex_replace(message, kSuffix, "");
}

// Goes through the same JSON mapping the writer uses, giving a value tree that tests can edit
// member by member before reading it back.
json::Value to_value(const PersistedState& state) { return json::to_value(state); }

// Renders a value tree in the pretty style of workspace files, so an edited tree is fed back
// through the ordinary reader.
std::string pretty(const json::Value& v) {
  json::ByteWriter w(json::Style::kPretty);
  w.value(v);
  return w.take();
}

// Gives mutable access to an object's members. They form an ordered sequence of name/value pairs,
// so edits can change order and add duplicates.
json::Value::Object& members(json::Value& v) { return v.as<json::Value::Object>(); }

// Removes every member named key, duplicates included; a missing key leaves v as it was.
void erase_member(json::Value& v, std::string_view key) {
  auto& m = members(v);
  std::erase_if(m, [&](const json::Value::Member& e) { return e.first == key; });
}

// Replaces the first member named key in place, keeping its position. When no member has that
// name, the new one is appended at the end.
void set_member(json::Value& v, std::string_view key, json::Value value) {
  for (auto& [k, e] : members(v)) {
    if (k == key) {
      e = std::move(value);
      return;
    }
  }
  members(v).emplace_back(std::string(key), std::move(value));
}

// The names come from the value tree of the parsed state, not from the text itself. The list
// therefore reflects the order to_value produces.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  auto v = json::from_json<PersistedState>(text);
  // Read the member names through the value tree of a re-read state, in written order.
  json::Value tree = json::to_value(*v);
  for (const auto& [k, e] : tree.as<json::Value::Object>()) keys.push_back(k);
  return keys;
}

// A whole workspace on disk, written from a small sample state.
class WorkspaceDirTest : public ::testing::Test {
 protected:
  // Every test in this fixture starts from a sample state saved into tmp_/ws, beside an empty
  // objects directory. The Workspace is built directly rather than through init_workspace, so no
  // lock file is made. original_ keeps the exact bytes, so a test can check that a failed
  // operation left the file untouched.
  void SetUp() override {
    dir_ = tmp_.path() / "ws";
    fs::create_directories(dir_ / "objects");
    Workspace ws{testing::make_sample_state(), dir_ / "workspace.json", dir_ / "objects", {}};
    ASSERT_TRUE(save_workspace(ws));
    original_ = read_all(dir_ / "workspace.json");
  }

  [[nodiscard]] fs::path state_path() const { return dir_ / "workspace.json"; }

  // Destroyed after dir_ and original_, removing the whole workspace tree last.
  TempDir tmp_;
  fs::path dir_;
  std::string original_;
};

// ---- kdf_salt hex ----

TEST(HexBytesTest, ReadsPairsLikeAnIntegerParser) {
  struct Case {
    std::string text;  // the JSON string's content
    std::vector<std::uint8_t> bytes;
    std::string error;  // without position; empty when the read succeeds
  };
  // Each two characters are read as one byte, the way an integer parser reads text, so a leading +
  // counts as a sign: "+a+F" gives 0x0a, 0x0f. An odd count fails with the empty-string message,
  // as "a" and "abc" show. Pairs are cut by bytes, not characters, so a two- or three-byte UTF-8
  // character can be split across pairs or fill one.
  const Case cases[] = {
      {"", {}, ""},
      {"00ff7f", {0x00, 0xff, 0x7f}, ""},
      {"ABcdEf", {0xab, 0xcd, 0xef}, ""},
      {"+a+F", {0x0a, 0x0f}, ""},
      {"abc", {}, "cannot parse integer from empty string"},
      {"a", {}, "cannot parse integer from empty string"},
      {"0g", {}, "invalid digit found in string"},
      {"zzz", {}, "invalid digit found in string"},  // the first bad pair decides
      {"++", {}, "invalid digit found in string"},
      {"+", {}, "cannot parse integer from empty string"},
      {"-1", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
      {"0x", {}, "invalid digit found in string"},
      {"a\xc3\xa9", {}, "cannot parse integer from empty string"},  // pair cuts "é"
      {"\xc3\xa9"
       "00",
       {},
       "invalid digit found in string"},                                // "é" is a whole pair
      {"0\xe2\x82\xac", {}, "cannot parse integer from empty string"},  // pair cuts "€"
  };
  // The quotes are added without any escaping, so no case may contain a quote or a backslash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_json<HexBytes>("\"" + c.text + "\"");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->bytes, c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error + " at line 1 column 1");
    }
  }
}

TEST(HexBytesTest, WritesLowerCaseAndRefusesNonStrings) {
  // Four bytes become eight lower-case digits, with leading zeros kept; an empty salt becomes the
  // empty string.
  EXPECT_EQ(json::to_json(HexBytes{{0x0a, 0xff, 0x00, 0xb7}}), "\"0aff00b7\"");
  EXPECT_EQ(json::to_json(HexBytes{}), "\"\"");
  auto r = json::from_json<HexBytes>("[1,2]");
  ASSERT_FALSE(r);
  EXPECT_EQ(without_position(r.error().message), "invalid type: sequence, expected a string");
}

// ---- reading and writing PersistedState ----

class PersistedStateJsonTest : public ::testing::Test {
 protected:
  PersistedState state_ = testing::make_sample_state();
  std::string text_ = state_to_json(state_);
};

TEST_F(PersistedStateJsonTest, WritesAllMembersInOrderAndNoFinalNewline) {
  // Even a state with no items writes all 13 members. Empty lists are written as [], empty maps as
  // {}, and a missing ruleset as null, never omitted.
  PersistedState minimal = testing::make_sample_state({0, 0, 0, 1, 0, 0, 0, false});
  const std::string text = state_to_json(minimal);
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{
                               "tenant_id", "workspace_id", "owner_identity_id", "kdf_salt",
                               "signing_key_sealed", "cases", "sources", "evidence", "custody_logs",
                               "claims", "exports", "redaction_overlays", "policy_ruleset"}));
  // Pretty style: a two-space indent, a space after each colon, and one member per line.
  EXPECT_TRUE(text.starts_with("{\n  \"tenant_id\": \"" + minimal.tenant_id.to_string() + "\",\n"));
  // The salt is written as the lower-case hex of its bytes, in order.
  EXPECT_NE(text.find("\n  \"kdf_salt\": \"00017f80abcdefff1020304050607090\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"cases\": [],\n  \"sources\": [],\n  \"evidence\": [],\n"
                      "  \"custody_logs\": {},\n  \"claims\": [],\n  \"exports\": [],\n"
                      "  \"redaction_overlays\": {},\n  \"policy_ruleset\": null\n}"),
            std::string::npos);
  // The text ends at the closing brace, with no final newline.
  EXPECT_TRUE(text.ends_with("\"policy_ruleset\": null\n}"));
}

// Reading the writer's output and writing it again must give identical text. This is what lets a
// load followed by an unchanged save leave the file byte-for-byte as it was.
TEST_F(PersistedStateJsonTest, ReproducesItsOwnOutputByteForByte) {
  auto loaded = json::from_json<PersistedState>(text_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(state_to_json(*loaded), text_);
  // Non-ASCII text stays UTF-8, not escaped.
  EXPECT_NE(text_.find("Quelle Ü 東京 \\\\ \\\""), std::string::npos);
}

// Custody logs and redaction overlays are maps keyed by id. Each id's position in the text must
// rise in the order many.custody_logs iterates, in both sections.
TEST_F(PersistedStateJsonTest, WritesMapsInIdOrder) {
  PersistedState many = testing::make_sample_state({1, 0, 8, 1, 0, 0, 8, false});
  const std::string text = state_to_json(many);
  std::vector<std::size_t> log_positions;
  std::vector<std::size_t> overlay_positions;
  const std::size_t overlays_at = text.find("\"redaction_overlays\"");
  for (const auto& [id, log] : many.custody_logs) {
    log_positions.push_back(text.find("\"" + id.to_string() + "\": ["));
    overlay_positions.push_back(text.find("\"" + id.to_string() + "\": [", overlays_at));
  }
  EXPECT_TRUE(std::is_sorted(log_positions.begin(), log_positions.end()));
  EXPECT_TRUE(std::is_sorted(overlay_positions.begin(), overlay_positions.end()));
  // The last log id lies before the overlays member, so the first search cannot have matched
  // inside the overlays. The final check shows that every logged id also has an overlay entry.
  EXPECT_LT(log_positions.back(), overlays_at);
  EXPECT_EQ(std::count(overlay_positions.begin(), overlay_positions.end(), std::string::npos), 0);
}

// Only tenant_id, workspace_id, owner_identity_id, kdf_salt and signing_key_sealed are required.
// The other eight default to empty or absent, and writing again restores all 13 members.
TEST_F(PersistedStateJsonTest, FiveRequiredMembersAloneGiveEmptyState) {
  json::Value v = to_value(state_);
  for (auto key : {"cases", "sources", "evidence", "custody_logs", "claims", "exports",
                   "redaction_overlays", "policy_ruleset"}) {
    erase_member(v, key);
  }
  auto loaded = json::from_json<PersistedState>(pretty(v));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->cases.empty() && loaded->sources.empty() && loaded->evidence.empty() &&
              loaded->custody_logs.empty() && loaded->claims.empty() && loaded->exports.empty() &&
              loaded->redaction_overlays.empty());
  EXPECT_FALSE(loaded->policy_ruleset.has_value());
  EXPECT_EQ(loaded->kdf_salt, state_.kdf_salt);
  EXPECT_EQ(keys_of(state_to_json(*loaded)).size(), 13U);
}

// Reversing the members and inserting an unknown one at position 3 shows that the reader matches
// members by name. The unknown member is dropped silently, and the written text is the same
// canonical form as before.
TEST_F(PersistedStateJsonTest, MembersInAnyOrderAndUnknownOnesDropped) {
  json::Value v = to_value(state_);
  auto& m = members(v);
  std::reverse(m.begin(), m.end());
  m.emplace(m.begin() + 3, "legacy_notes", json::Value::Array{json::Value("x"), json::Value()});
  auto loaded = json::from_json<PersistedState>(pretty(v));
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::string saved = state_to_json(*loaded);
  EXPECT_EQ(saved, text_);
  EXPECT_EQ(saved.find("legacy_notes"), std::string::npos);
}

TEST_F(PersistedStateJsonTest, NullOrMissingRulesetIsAbsent) {
  ASSERT_TRUE(state_.policy_ruleset.has_value());
  // Covers both ways of leaving the ruleset out: a null member and no member at all.
  for (bool drop : {false, true}) {
    json::Value v = to_value(state_);
    if (drop) {
      erase_member(v, "policy_ruleset");
    } else {
      set_member(v, "policy_ruleset", json::Value());
    }
    auto loaded = json::from_json<PersistedState>(pretty(v));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(loaded->policy_ruleset.has_value());
  }
}

// The reader accepts upper-case hex, but the writer puts out lower case, so the text matches the
// original exactly.
TEST_F(PersistedStateJsonTest, UpperCaseSaltIsWrittenBackLowerCase) {
  json::Value v = to_value(state_);
  set_member(v, "kdf_salt", json::Value("00017F80ABCDEFFF1020304050607090"));
  auto loaded = json::from_json<PersistedState>(pretty(v));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(state_to_json(*loaded), text_);
}

// The reader also accepts an array of values in member order, with at least the five required
// values and at most 13.
TEST_F(PersistedStateJsonTest, ArrayFormOfFiveToThirteenValues) {
  json::Value object = to_value(state_);
  for (std::size_t n = 5; n <= 13; ++n) {
    SCOPED_TRACE(n);
    json::Value::Array values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(members(object)[i].second);
    auto loaded = json::from_json<PersistedState>(pretty(json::Value(values)));
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The members given are kept, the rest take their defaults.
    json::Value expected = object;
    // Positions past n take defaults: position 12, the ruleset, becomes null, and the others
    // become [] or {}, following the kind of the sample's own value at that slot.
    for (std::size_t i = n; i < 13; ++i) {
      json::Value& slot = members(expected)[i].second;
      slot = i == 12 ? json::Value()
                     : (slot.is<json::Value::Array>() ? json::Value(json::Value::Array{})
                                                      : json::Value(json::Value::Object{}));
    }
    EXPECT_EQ(json::to_value(*loaded), expected);
  }
}

TEST_F(PersistedStateJsonTest, RefusesWrongShapes) {
  json::Value object = to_value(state_);
  // Taking values by i % 13 lets lengths above 13 be built from the same 13 values.
  const auto array_of = [&](std::size_t n) {
    json::Value::Array values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(members(object)[i % 13].second);
    return pretty(json::Value(values));
  };
  const auto with = [&](std::string_view key, json::Value value) {
    json::Value v = object;
    set_member(v, key, std::move(value));
    return pretty(v);
  };
  const auto without = [&](std::string_view key) {
    json::Value v = object;
    erase_member(v, key);
    return pretty(v);
  };
  // A second claims member is appended after the first, so the reader meets that field twice.
  json::Value duplicated = object;
  members(duplicated).emplace_back("claims", json::Value::Array{});

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // without position
  };
  // Wrong lengths name the count found and 13. Wrong types name what was found and what was
  // expected. Missing required members and duplicates name the field. null is refused for every
  // list, map and the salt, although null is accepted for the ruleset.
  const Case cases[] = {
      {"four values", array_of(4),
       "invalid length 4, expected struct PersistedState with 13 elements"},
      {"fourteen values", array_of(14),
       "invalid length 14, expected struct PersistedState with 13 elements"},
      {"a string", "\"workspace\"",
       "invalid type: string \"workspace\", expected struct PersistedState"},
      {"null", "null", "invalid type: null, expected struct PersistedState"},
      {"no tenant", without("tenant_id"), "missing field `tenant_id`"},
      {"no salt", without("kdf_salt"), "missing field `kdf_salt`"},
      {"no sealed key", without("signing_key_sealed"), "missing field `signing_key_sealed`"},
      {"twice", pretty(duplicated), "duplicate field `claims`"},
      {"null cases", with("cases", json::Value()), "invalid type: null, expected a sequence"},
      {"null exports", with("exports", json::Value()), "invalid type: null, expected a sequence"},
      {"null logs", with("custody_logs", json::Value()), "invalid type: null, expected a map"},
      {"null overlays", with("redaction_overlays", json::Value()),
       "invalid type: null, expected a map"},
      {"null salt", with("kdf_salt", json::Value()), "invalid type: null, expected a string"},
      {"odd salt", with("kdf_salt", json::Value("abc")), "cannot parse integer from empty string"},
      {"bad salt", with("kdf_salt", json::Value("0g")), "invalid digit found in string"},
  };
  // Only the message without its position is compared, since the cases sit at different places in
  // the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_json<PersistedState>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(without_position(r.error().message), c.error);
  }
}

// ---- init_workspace ----

class InitWorkspaceTest : public ::testing::Test {
 protected:
  // These tests make the workspace themselves below tmp_, so unlike WorkspaceDirTest nothing
  // exists beforehand.
  TempDir tmp_;
};

TEST_F(InitWorkspaceTest, CreatesAWholeNewWorkspace) {
  // The missing parents a and b are created as well.
  const fs::path dir = tmp_.path() / "a" / "b" / "ws";
  auto ws = init_workspace(dir, "correct horse");
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->state_path, dir / "workspace.json");
  EXPECT_EQ(ws->objects_dir, dir / "objects");
  EXPECT_TRUE(ws->lock.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "objects"));
  // init leaves exactly these three entries. The lock file is there because the returned workspace
  // still holds the lock.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"objects", "workspace.json", "workspace.lock"}));

  const PersistedState& s = ws->state;
  EXPECT_EQ(s.kdf_salt.bytes.size(), kNewSaltSize);
  EXPECT_TRUE(s.cases.empty() && s.sources.empty() && s.evidence.empty() &&
              s.custody_logs.empty() && s.claims.empty() && s.exports.empty() &&
              s.redaction_overlays.empty());
  EXPECT_FALSE(s.policy_ruleset.has_value());
  // The tenant and workspace ids are generated separately, not derived from one another.
  EXPECT_NE(s.tenant_id.bytes(), s.workspace_id.bytes());
  EXPECT_EQ(read_all(ws->state_path), state_to_json(s));

  // The sealed key opens with the passphrase and with nothing else.
  EXPECT_TRUE(unlock_signing_key(s, "correct horse"));
  // Adding only a trailing newline is already enough to fail the unlock.
  EXPECT_FALSE(unlock_signing_key(s, "correct horse\n"));

  // What is on disk loads back to the same state.
  ws->lock.reset();
  // The lock was dropped just before, so init's lock does not get in the way. A plain load comes
  // back without a lock of its own.
  auto loaded = load_workspace(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(state_to_json(loaded->state), state_to_json(s));
  EXPECT_FALSE(loaded->lock.has_value());
}

TEST_F(InitWorkspaceTest, TwoWorkspacesGetDifferentSaltsAndIds) {
  // Even with the same empty passphrase, each init draws its own salt and workspace id.
  auto a = init_workspace(tmp_.path() / "a", "");
  auto b = init_workspace(tmp_.path() / "b", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->state.kdf_salt, b->state.kdf_salt);
  EXPECT_NE(a->state.workspace_id, b->state.workspace_id);
}

// Anything occupying workspace.json counts as an existing workspace, whether it parses or not, and
// even if it is empty, a directory or a link to a file. A dangling link is the exception, tested
// below.
TEST_F(InitWorkspaceTest, RefusesWhereSomethingNamedWorkspaceJsonExists) {
  struct Case {
    std::string name;
    void (*make)(const fs::path& state_path);
  };
  const Case cases[] = {
      {"a workspace", [](const fs::path& p) { write_all(p, "{\"not\": \"even valid\"}"); }},
      {"an empty file", [](const fs::path& p) { write_all(p, ""); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to a file",
       [](const fs::path& p) {
         write_all(p.parent_path() / "elsewhere", "x");
         // A relative target, resolved against the link's own directory.
         fs::create_symlink("elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TempDir per case, so leftovers from one case cannot affect the next.
    TempDir tmp;
    const fs::path dir = tmp.path() / "ws";
    fs::create_directory(dir);
    c.make(dir / "workspace.json");
    const auto before = entries(dir);
    auto ws = init_workspace(dir, "pw");
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Message>()) << ws.error();
    EXPECT_EQ(ws.error().message(), "a workspace already exists at " +
                                        (dir / "workspace.json").string() +
                                        "; nothing was changed");
    EXPECT_EQ(entries(dir), before);  // not even a lock file
  }
}

TEST_F(InitWorkspaceTest, SecondInitNamesThePathAsWrittenAndChangesNothing) {
  const fs::path dir = tmp_.path() / "ws";
  ASSERT_TRUE(init_workspace(dir, "pw"));
  const std::string first = read_all(dir / "workspace.json");
  // With a trailing slash, the message joins workspace.json onto the path as given, reading
  // .../ws/workspace.json.
  const fs::path written = tmp_.path().string() + "/ws/";
  auto again = init_workspace(written, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a workspace already exists at " + tmp_.path().string() +
                                         "/ws/workspace.json; nothing was changed");
  EXPECT_EQ(read_all(dir / "workspace.json"), first);
}

// A link whose target is missing is not a workspace. init writes through it: the target file is
// created and the link stays.
TEST_F(InitWorkspaceTest, DanglingLinkDoesNotCount) {
  const fs::path dir = tmp_.path() / "ws";
  fs::create_directory(dir);
  fs::create_symlink("missing-target", dir / "workspace.json");
  auto ws = init_workspace(dir, "pw");
  ASSERT_TRUE(ws) << ws.error().message();
  ws->lock.reset();
  EXPECT_TRUE(load_workspace(dir));
  // Written through the link, as a write in place would be: the link stays.
  EXPECT_TRUE(fs::is_symlink(dir / "workspace.json"));
  EXPECT_EQ(read_all(dir / "missing-target"), state_to_json(ws->state));
}

// Both the file itself and a path below it cannot be made into a directory. Either way the result
// is an Io error that starts with "io error: ".
TEST_F(InitWorkspaceTest, DirectoryThatCannotBeMadeIsIo) {
  const fs::path file = tmp_.path() / "plain-file";
  write_all(file, "x");
  for (const fs::path& dir : {file, file / "ws"}) {
    SCOPED_TRACE(dir.string());
    auto ws = init_workspace(dir, "pw");
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Io>()) << ws.error();
    EXPECT_TRUE(ws.error().message().starts_with("io error: ")) << ws.error().message();
  }
}

// The objects directory is made before the state file, so when it cannot be made, no
// workspace.json appears.
TEST_F(InitWorkspaceTest, ObjectsDirectoryThatCannotBeMadeIsIo) {
  const fs::path dir = tmp_.path() / "ws";
  fs::create_directory(dir);
  write_all(dir / "objects", "in the way");
  auto ws = init_workspace(dir, "pw");
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is<CliError::Io>()) << ws.error();
  EXPECT_FALSE(fs::exists(dir / "workspace.json"));
}

TEST_F(InitWorkspaceTest, FailedWriteLeavesNoWorkspaceBehind) {
  // Otherwise the next init would refuse with the already-exists message.
  class FailingRename : public FileSystem {
    // Both rename kinds fail, so the final step that puts the state file in place cannot succeed,
    // whichever kind init uses.
    FsStatus rename(const fs::path&, const fs::path&) override {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    FsStatus rename_no_replace(const fs::path&, const fs::path&) override {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
  } failing;
  const fs::path dir = tmp_.path() / "ws";
  auto ws = init_workspace(dir, "pw", failing);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(),
            "io error: " + std::make_error_code(std::errc::no_space_on_device).message());
  // The objects directory and lock file remain, but neither workspace.json nor any temporary file
  // does. That is why the plain init that follows succeeds.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"objects", "workspace.lock"}));
  EXPECT_TRUE(init_workspace(dir, "pw"));
}

TEST_F(InitWorkspaceTest, UnreadableStatusIsIoBeforeAnythingIsMade) {
  // A status that cannot be read may hide a workspace: only a missing file counts as absent.
  const fs::path dir = tmp_.path() / "ws";
  fs::create_directory(dir);
  fs::create_symlink("workspace.json", dir / "workspace.json");  // a loop: ELOOP
  const auto before = entries(dir);
  // The self-referencing link makes the status query fail with ELOOP. init reports it as an Io
  // error and makes nothing at all, not even the lock file.
  auto ws = init_workspace(dir, "pw");
  ASSERT_FALSE(ws);
  EXPECT_EQ(
      ws.error().message(),
      "io error: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  EXPECT_EQ(entries(dir), before);
}

TEST_F(InitWorkspaceTest, WorkspaceAppearingBeforeTheFinalWriteIsKept) {
  // Another writer, one that takes no lock, puts its workspace in place while this one writes.
  class RacingWriter : public FileSystem {
   public:
    explicit RacingWriter(fs::path state_path) : state_path_(std::move(state_path)) {}
    // Writes the competing file on the first temporary-file creation. That comes after init has
    // checked that no workspace exists, but before its own file is in place.
    FsResult<int> create_new(const fs::path& path, mode_t mode) override {
      write_all(state_path_, "theirs");
      return FileSystem::create_new(path, mode);
    }

   private:
    fs::path state_path_;
  };
  const fs::path dir = tmp_.path() / "ws";
  RacingWriter racing(dir / "workspace.json");
  auto ws = init_workspace(dir, "pw", racing);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is<CliError::Message>()) << ws.error();
  // The other writer's file is reported with the same message as one found at the first check.
  EXPECT_EQ(ws.error().message(), "a workspace already exists at " +
                                      (dir / "workspace.json").string() + "; nothing was changed");
  // The competing file is kept, not overwritten by init's own state.
  EXPECT_EQ(read_all(dir / "workspace.json"), "theirs");
  // init's temporary file is gone; only the objects directory and the lock file it made remain
  // beside the other writer's file.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"objects", "workspace.json", "workspace.lock"}));
}

// ---- load_workspace ----

TEST_F(WorkspaceDirTest, LoadsWhatWasSavedAndSavesItUnchanged) {
  // A plain load, then a save with no change, writes back exactly the bytes the fixture saved.
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->state_path, dir_ / "workspace.json");
  EXPECT_EQ(ws->objects_dir, dir_ / "objects");
  ASSERT_TRUE(save_workspace(*ws));
  EXPECT_EQ(read_all(state_path()), original_);
}

TEST_F(WorkspaceDirTest, MissingWorkspaceNamesThePath) {
  // Covers a directory that does not exist, and an existing directory (given with a trailing
  // slash) that holds no workspace.json. Each is tried with and without taking the lock.
  for (const std::string& dir : {(tmp_.path() / "nowhere").string(), tmp_.path().string() + "/"}) {
    SCOPED_TRACE(dir);
    for (bool for_update : {false, true}) {
      auto ws = for_update ? load_workspace_for_update(dir) : load_workspace(dir);
      ASSERT_FALSE(ws);
      EXPECT_TRUE(ws.error().is<CliError::Message>()) << ws.error();
      EXPECT_EQ(ws.error().message(), "no workspace at " +
                                          (fs::path(dir) / "workspace.json").string() +
                                          " — run `workspace init` first");
    }
  }
  // Refusing left nothing behind, not even a lock file.
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"ws"}));
}

// File system errors other than a missing file come back as CliError::Io, carrying the system's
// message for the error code.
TEST_F(WorkspaceDirTest, UnreadableStateIsIo) {
  struct Case {
    std::string name;
    fs::path dir;
    std::errc expected;
  };
  const fs::path file_dir = tmp_.path() / "file";
  write_all(file_dir, "not a directory");
  const fs::path dir_state = tmp_.path() / "dirstate";
  fs::create_directories(dir_state / "workspace.json");
  const Case cases[] = {
      {"a directory in its place", dir_state, std::errc::is_a_directory},
      {"the workspace path is a file", file_dir, std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = load_workspace(c.dir);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Io>()) << ws.error();
    EXPECT_EQ(ws.error().message(), "io error: " + std::make_error_code(c.expected).message());
  }
}

TEST_F(WorkspaceDirTest, MalformedStateIsJson) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[]",
       "could not read or write workspace state: invalid length 0, expected struct "
       "PersistedState with 13 elements at line 1 column 1"},
      {"{\n  \"tenant_id\": 5\n}",
       "could not read or write workspace state: invalid type: integer `5`, expected a string at "
       "line 2 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_all(state_path(), c.text);
    auto ws = load_workspace(dir_);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Json>()) << ws.error();
    EXPECT_EQ(ws.error().message(), c.message);
  }
  // Text cut off mid-value is still a Json error. Only the prefix is checked, so the reader's
  // wording for an unexpected end is not fixed by this test.
  write_all(state_path(), "{\"tenant_id\": ");
  auto ws = load_workspace(dir_);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is<CliError::Json>()) << ws.error();
  EXPECT_TRUE(ws.error().message().starts_with("could not read or write workspace state: "));
}

// object_path only computes objects/<id>.bin; it does not create the objects directory.
TEST_F(WorkspaceDirTest, OpensWithoutObjectsDirectory) {
  fs::remove_all(dir_ / "objects");
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  const auto id = ws->state.evidence.at(0).id;
  EXPECT_EQ(object_path(*ws, id), dir_ / "objects" / (id.to_string() + ".bin"));
  EXPECT_FALSE(fs::exists(dir_ / "objects"));
}

// ---- atomic save ----

// Fails one chosen call with `error`; a failing write first writes part of its bytes.
class FailingFileSystem : public FileSystem {
 public:
  // One enumerator for each call that can be made to fail.
  enum class Call { kCreate, kSetMode, kWrite, kSync, kClose, kRename, kSyncDirectory };

  FailingFileSystem(Call call, std::errc error) : call_(call), error_(error) {}

  FsResult<int> create_new(const fs::path& path, mode_t mode) override {
    if (call_ == Call::kCreate) return fail();
    return FileSystem::create_new(path, mode);
  }
  FsStatus set_mode(int fd, mode_t mode) override {
    if (call_ == Call::kSetMode) return fail();
    return FileSystem::set_mode(fd, mode);
  }
  FsResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) override {
    if (call_ == Call::kWrite) {
      // The first write passes on half of its bytes, so the temporary file holds partial content.
      // The save must then call again for the rest, and that call and any later one fail.
      if (!wrote_part_) {
        wrote_part_ = true;
        return FileSystem::write_some(fd, bytes.first(bytes.size() / 2));
      }
      return fail();
    }
    return FileSystem::write_some(fd, bytes);
  }
  FsStatus sync(int fd) override {
    if (call_ == Call::kSync) return fail();
    return FileSystem::sync(fd);
  }
  FsStatus close(int fd) override {
    // The descriptor is really closed before the failure is reported, so no open descriptor is
    // carried into the next case.
    auto closed = FileSystem::close(fd);
    if (call_ == Call::kClose) return fail();
    return closed;
  }
  FsStatus rename(const fs::path& from, const fs::path& to) override {
    if (call_ == Call::kRename) return fail();
    return FileSystem::rename(from, to);
  }
  FsStatus sync_directory(const fs::path& dir) override {
    if (call_ == Call::kSyncDirectory) return fail();
    return FileSystem::sync_directory(dir);
  }

 private:
  std::unexpected<std::error_code> fail() const {
    return std::unexpected(std::make_error_code(error_));
  }

  Call call_;
  std::errc error_;
  bool wrote_part_ = false;
};

// A failure at any step up to and including the rename must leave the old file byte-for-byte and
// the directory listing unchanged. So every failure path removes the temporary file.
TEST_F(WorkspaceDirTest, FailedSaveLeavesThePreviousFileWhole) {
  using Call = FailingFileSystem::Call;
  struct Case {
    std::string name;
    Call call;
    std::errc error;
  };
  const Case cases[] = {
      {"create", Call::kCreate, std::errc::permission_denied},
      {"set mode", Call::kSetMode, std::errc::operation_not_permitted},
      {"write part-way", Call::kWrite, std::errc::no_space_on_device},
      {"sync", Call::kSync, std::errc::io_error},
      {"close", Call::kClose, std::errc::io_error},
      {"rename", Call::kRename, std::errc::read_only_file_system},
  };
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();  // a change, so that the new file differs
  const auto before = entries(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingFileSystem failing(c.call, c.error);
    auto saved = save_workspace(*ws, failing);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is<CliError::Io>()) << saved.error();
    EXPECT_EQ(saved.error().message(), "io error: " + std::make_error_code(c.error).message());
    EXPECT_EQ(read_all(state_path()), original_);
    EXPECT_EQ(entries(dir_), before);
  }
}

// Once the rename has happened, the new file is in place and nothing is left behind. Still, a
// failed directory sync fails the save as an Io error.
TEST_F(WorkspaceDirTest, FailedDirectorySyncIsReportedAfterTheRename) {
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();
  FailingFileSystem failing(FailingFileSystem::Call::kSyncDirectory, std::errc::io_error);
  auto saved = save_workspace(*ws, failing);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<CliError::Io>()) << saved.error();
  EXPECT_EQ(read_all(state_path()), state_to_json(ws->state));
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));
}

TEST_F(WorkspaceDirTest, SaveCutShortByTheFileSizeLimitLeavesThePreviousFile) {
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  // Grow the state well past the old file's size, then let the child write only part of it.
  ws->state = testing::make_sample_state({2, 4, 6, 3, 4, 2, 2, true});
  const std::string next = state_to_json(ws->state);
  ASSERT_GT(next.size(), original_.size() + 4096);
  const rlim_t limit = original_.size() + 1024;

  // The limit and the signal setting are changed only in the child, so the test process keeps its
  // defaults. The child ends with _exit, skipping gtest teardown.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With an old file size of S, the limit is S+1024 while the new text is larger than S+4096, so
    // the write is cut off part-way. SIGXFSZ is ignored so that crossing the limit makes the write
    // fail with file_too_large instead of killing the child.
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    auto saved = save_workspace(*ws);
    // Exit 10 means setrlimit failed, 11 that the save succeeded, and 12 any other error; only an
    // Io error with file_too_large gives 0.
    if (saved) ::_exit(11);
    const auto* io = saved.error().get_if<CliError::Io>();
    ::_exit(io != nullptr && io->code == std::errc::file_too_large ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(state_path()), original_);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));

  // Without the limit the same save goes through.
  ASSERT_TRUE(save_workspace(*ws));
  EXPECT_EQ(read_all(state_path()), next);
}

// The existing mode 0600 is carried over to the replacement file.
TEST_F(WorkspaceDirTest, SaveKeepsPermissionsAndFollowsLinks) {
  ASSERT_EQ(::chmod(state_path().c_str(), 0600), 0);
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();
  ASSERT_TRUE(save_workspace(*ws));
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  // A workspace file kept elsewhere through a link: the link stays, its target is replaced.
  const fs::path real = tmp_.path() / "elsewhere.json";
  // The state file is moved outside the workspace directory, so the link crosses directories. No
  // temporary file is left beside the target afterwards.
  fs::rename(state_path(), real);
  fs::create_symlink(real, state_path());
  ws->state.claims.clear();
  ASSERT_TRUE(save_workspace(*ws));
  EXPECT_TRUE(fs::is_symlink(state_path()));
  EXPECT_EQ(read_all(real), state_to_json(ws->state));
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"elsewhere.json", "ws"}));
}

// Invalid UTF-8 anywhere in the state refuses the save with a Json error before anything is
// written: no temporary file, and the old file stays as it was.
TEST_F(WorkspaceDirTest, SaveRefusesTextThatIsNotUtf8) {
  struct Case {
    std::string name;
    std::string text;  // a field path of a redaction marker
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "summary", true},
      {"two to four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91 \xEF\xBF\xBF", true},
      {"lone byte", "title\xFF", false},
      {"lone continuation byte", "long enough to fill a word\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = load_workspace(dir_);
    ASSERT_TRUE(ws);
    // Appends a marker, whose first field is the case's text, to the first overlay; its remaining
    // optional fields are left empty.
    ws->state.redaction_overlays.begin()->second.push(
        {c.text, keelstone::redaction::RedactionReason::kSecret, std::nullopt, std::nullopt,
         std::nullopt});
    auto saved = save_workspace(*ws);
    if (c.valid) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(read_all(state_path()), state_to_json(ws->state));
      // Puts the original bytes back, so the next case, which reloads from disk, starts from the
      // same state.
      write_all(state_path(), original_);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is<CliError::Json>()) << saved.error();
    EXPECT_EQ(saved.error().message(),
              "could not read or write workspace state: the state holds text that is not valid "
              "UTF-8");
    EXPECT_EQ(read_all(state_path()), original_);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));
  }
}

// The write follows links to their final target and replaces only that target, creating it if it
// is missing; the links themselves are never replaced. Each link target is relative to its own
// directory, so sub/../third names third beside the links.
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
    EXPECT_EQ(read_all(tmp.path() / c.written), "new");
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
    }
    // Only the case whose dangling link points into sub may create sub/missing.
    EXPECT_EQ(entries(tmp.path() / "sub").count("missing"), c.written == "sub/missing" ? 1U : 0U);
  }

  // Two links that name each other: the write fails with too_many_symbolic_link_levels and creates
  // nothing, leaving both links.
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
  const std::string back = read_all(path);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);
  // An empty write leaves a zero-byte file, and no temporary file remains beside it.
  ASSERT_TRUE(write_file_atomically(path, std::string_view()));
  EXPECT_EQ(fs::file_size(path), 0U);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"blob.bin"}));

  // A missing parent directory is returned as the error code; it is not created.
  auto missing = write_file_atomically(tmp.path() / "no-dir" / "x", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadFileTest, ReadsWholeFilesAndReportsErrors) {
  TempDir tmp;
  // 300 KiB of bytes from i * 31 cast to char, a pattern that includes zero bytes, so any text
  // conversion or lost chunk shows up as a mismatch.
  std::string big(std::size_t{300} * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_all(tmp.path() / "big", big);
  EXPECT_EQ(read_file(tmp.path() / "big"), big);
  write_all(tmp.path() / "empty", "");
  EXPECT_EQ(read_file(tmp.path() / "empty"), "");
  EXPECT_EQ(read_file(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(tmp.path()).error(), std::errc::is_a_directory);
}

// ---- the workspace lock ----

// Whether another process could take the lock right now.
bool lock_is_free(const fs::path& dir) {
  // A child opens the lock file anew and tries a non-blocking exclusive flock. Any lock the child
  // gets ends when it exits, so probing never leaves the lock held.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((dir / "workspace.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A missing lock file (exit 2), a held lock (exit 1) or a child that did not exit normally all
  // count as not free.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(WorkspaceDirTest, LockIsHeldUntilDroppedAndItsFileStays) {
  {
    auto lock = WorkspaceLock::acquire(dir_);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(lock_is_free(dir_));
    // The lock is still held after the move, so the move transfers it without releasing it.
    WorkspaceLock moved = std::move(*lock);
    EXPECT_FALSE(lock_is_free(dir_));
  }
  EXPECT_TRUE(lock_is_free(dir_));
  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_FALSE(lock_is_free(dir_));
  }
  EXPECT_TRUE(lock_is_free(dir_));
  // Releasing drops only the flock; the lock file itself stays in the directory.
  EXPECT_TRUE(fs::exists(dir_ / "workspace.lock"));

  // Taking the lock in a directory that does not exist fails as an Io error.
  auto missing = WorkspaceLock::acquire(tmp_.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CliError::Io>()) << missing.error();
}

// Two children each add one case while holding the lock. Each one reads the state only after
// taking the lock, so the second sees the first's addition and both cases survive.
TEST_F(WorkspaceDirTest, ConcurrentUpdatesKeepBothChanges) {
  const auto base = load_workspace(dir_);
  ASSERT_TRUE(base);
  const std::size_t cases_before = base->state.cases.size();
  // Two extra cases from a second sample; child i adds extra[i].
  const auto extra = testing::make_sample_state({2, 0, 0, 1, 0, 0, 0, false}).cases;

  std::vector<pid_t> children;
  for (std::size_t i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto ws = load_workspace_for_update(dir_);
      if (!ws) ::_exit(10);
      ws->state.cases.push_back(extra[i]);
      // Hold the lock across a pause, as a slow command would: without the lock the other
      // process would read the same old state in this window.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::_exit(save_workspace(*ws) ? 0 : 11);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto after = load_workspace(dir_);
  ASSERT_TRUE(after) << after.error().message();
  // Exactly two more cases than before: neither update was lost or applied twice.
  ASSERT_EQ(after->state.cases.size(), cases_before + 2);
  std::set<std::string> ids;
  for (const auto& c : after->state.cases) ids.insert(c.id.to_string());
  EXPECT_TRUE(ids.contains(extra[0].id.to_string()));
  EXPECT_TRUE(ids.contains(extra[1].id.to_string()));
}

// Three processes race to init the same directory. Exit 0 is success, 1 the expected refusal, and
// 2 any other failure.
TEST_F(InitWorkspaceTest, ConcurrentInitsLetExactlyOneSucceed) {
  const fs::path dir = tmp_.path() / "ws";
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child uses its own passphrase, so the winner can be told apart afterwards.
      auto ws = init_workspace(dir, "pw-" + std::to_string(i));
      if (ws) ::_exit(0);
      const bool refused = ws.error().message() == "a workspace already exists at " +
                                                       (dir / "workspace.json").string() +
                                                       "; nothing was changed";
      ::_exit(refused ? 1 : 2);
    }
    children.push_back(child);
  }
  int succeeded = 0;
  int refused = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    succeeded += WEXITSTATUS(status) == 0 ? 1 : 0;
    refused += WEXITSTATUS(status) == 1 ? 1 : 0;
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(refused, 2);
  auto ws = load_workspace(dir);
  ASSERT_TRUE(ws) << ws.error().message();
  // Counts how many of the three passphrases open the sealed key on disk; only the winner's
  // should.
  int unlocks = 0;
  for (int i = 0; i < 3; ++i) {
    unlocks += unlock_signing_key(ws->state, "pw-" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(unlocks, 1);  // the file on disk is the winner's, whole
}

}  // namespace
}  // namespace casewardenctl::store
